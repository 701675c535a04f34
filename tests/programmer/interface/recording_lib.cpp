// A stand-in interface library that records every call. Built twice: with
// all exports, and with REC_NO_TRANSFER without the two optional transfer
// exports; libqvr_test_noexport lacks Set_Timeouts (REC_NO_TIMEOUTS).
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "tests/programmer/interface/recording_lib.h"

namespace {

// Read and changed by the exports below and handed whole to the tests by Rec_State; answers the
// test stores here are what later calls return.
RecState g_state{};
// Opens hand out the address of entry board & 63, so boards 1 and 65 get the same handle.
int g_handles[64]; // camera handles point into this

// Guards the four block fields below; every wait on g_block_changed holds it.
std::mutex g_block_lock;
std::condition_variable g_block_changed;
std::uint16_t g_block_command = 0;
int g_blocked = 0;
unsigned g_release_round = 0;

// Parks a Control_Command call whose command word equals the armed one. The release round is read
// before waiting so that Rec_Release wakes exactly the calls waiting at that moment, and a later
// Rec_Block of the same word cannot hold them again; the predicate also absorbs spurious wakeups.
// Both count changes notify, so Rec_Blocked sees them.
void block_if_asked(std::uint16_t command) {
    std::unique_lock<std::mutex> lock(g_block_lock);
    if (g_block_command == 0 || command != g_block_command)
        return;
    const unsigned round = g_release_round;
    ++g_blocked;
    g_block_changed.notify_all();
    g_block_changed.wait(lock, [round] { return g_release_round != round; });
    --g_blocked;
    g_block_changed.notify_all();
}

RecCall* record(const char* fn) {
    RecState& s = g_state;
    // Slots fill in call order; from the 128th call on, ncalls stays at 127 and every call
    // overwrites slot 127.
    RecCall* c = &s.calls[s.ncalls < 127 ? s.ncalls++ : 127];
    // Clears the slot so fields an export does not set read as zero.
    std::memset(c, 0, sizeof(*c));
    std::strncpy(c->fn, fn, sizeof(c->fn) - 1);
    return c;
}

// A nonzero open_result fails the open without writing the handle or counting a camera.
std::uint32_t open_common(std::uint32_t board, void** handle) {
    if (g_state.open_result != 0)
        return g_state.open_result;
    *handle = &g_handles[board & 63];
    ++g_state.open_cameras;
    return 0;
}

} // namespace

// C linkage keeps the export names unmangled, and default visibility exports them from the shared
// library.
#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT RecState* Rec_State() {
    return &g_state;
}

EXPORT void Rec_Block(std::uint16_t command) {
    std::lock_guard<std::mutex> lock(g_block_lock);
    g_block_command = command;
}

EXPORT void Rec_Release() {
    std::lock_guard<std::mutex> lock(g_block_lock);
    g_block_command = 0;
    ++g_release_round;
    g_block_changed.notify_all();
}

// Returns the count after waiting, whether or not it reached want within limit_ms, so the caller
// compares it itself.
EXPORT int Rec_Blocked(int want, std::uint32_t limit_ms) {
    std::unique_lock<std::mutex> lock(g_block_lock);
    g_block_changed.wait_for(lock, std::chrono::milliseconds(limit_ms),
                             [want] { return g_blocked == want; });
    return g_blocked;
}

EXPORT std::uint32_t Open_Cam_Ext(std::uint32_t board, void** handle, void* open_block) {
    RecCall* c = record("Open_Cam_Ext");
    c->board = board;
    // The block must hold at least 64 bytes; its first pointer-sized bytes are read as a pointer
    // to the name text.
    if (open_block) {
        std::memcpy(c->block, open_block, 64);
        const char* name = nullptr;
        std::memcpy(&name, open_block, sizeof(name));
        if (name)
            std::strncpy(c->open_name, name, sizeof(c->open_name) - 1);
    }
    return open_common(board, handle);
}

EXPORT std::uint32_t Open_Cam(std::uint32_t board, void** handle) {
    record("Open_Cam")->board = board;
    return open_common(board, handle);
}

// A nonzero close_result leaves the handle and the open count untouched; a null handle is only
// reset to null without lowering the count.
EXPORT std::uint32_t Close_Cam(void** handle) {
    record("Close_Cam");
    if (g_state.close_result != 0)
        return g_state.close_result;
    if (*handle)
        --g_state.open_cameras;
    *handle = nullptr;
    return 0;
}

EXPORT std::uint32_t Control_Command(void* handle, void* telegram, std::uint32_t size_in,
                                     void* answer, std::uint32_t size_out) {
    RecCall* c = record("Control_Command");
    c->value = size_in;
    c->size = size_out;
    // A null handle is recorded but fails before the request is touched.
    if (!handle)
        return 0x80332006u;
    auto* t = static_cast<std::uint8_t*>(telegram);
    // Like the real transports: store the checksum in the request.
    std::uint8_t sum = 0;
    // Sums every byte but the last into the last byte: request 10 01 00 becomes 10 01 11.
    for (std::uint32_t i = 0; i + 1 < size_in; ++i)
        sum = static_cast<std::uint8_t>(sum + t[i]);
    t[size_in - 1] = sum;
    std::memcpy(g_state.last_request, t, size_in < 512 ? size_in : 512);
    // Blocking comes after the request is saved, so a test can read last_request while the call is
    // held, and before command_result is read, so a released call answers with the result current
    // at release.
    block_if_asked(static_cast<std::uint16_t>(t[0] | (t[1] << 8)));
    if (g_state.command_result != 0)
        return g_state.command_result;
    auto* a = static_cast<std::uint8_t*>(answer);
    std::memset(a, 0, size_out);
    const std::uint16_t cmd = static_cast<std::uint16_t>(t[0] | (t[1] << 8));
    // The answer echoes the command word with 0x80 set, then size_out as a little-endian word:
    // command 0x0110 with size_out 16 starts 90 01 10 00.
    if (size_out >= 4) {
        const std::uint16_t word = static_cast<std::uint16_t>(cmd | 0x80);
        a[0] = static_cast<std::uint8_t>(word);
        a[1] = static_cast<std::uint8_t>(word >> 8);
        a[2] = static_cast<std::uint8_t>(size_out);
        a[3] = static_cast<std::uint8_t>(size_out >> 8);
    }
    // For that command the test's serial is placed at byte 8.
    if (cmd == 0x0110 && size_out >= 12)
        std::memcpy(a + 8, &g_state.serial, 4);
    return 0;
}

#ifndef REC_NO_TIMEOUTS
EXPORT std::uint32_t Set_Timeouts(void*, const std::uint32_t* timeouts, std::uint32_t size) {
    RecCall* c = record("Set_Timeouts");
    // Records the first timeout, or 0 when no array is given.
    c->value = timeouts ? timeouts[0] : 0;
    c->size = size;
    return 0;
}
#endif

EXPORT std::uint32_t Check_Device_Availability(std::uint32_t board) {
    record("Check_Device_Availability")->board = board;
    return g_state.check_result;
}

#ifndef REC_NO_TRANSFER
EXPORT std::uint32_t Get_Transfer_Parameters(void*, void* buffer, std::uint32_t size) {
    RecCall* c = record("Get_Transfer_Parameters");
    c->size = size;
    // Shorter buffers are recorded but neither read nor written.
    if (size >= 4)
        std::memcpy(buffer, &g_state.transfer_value, 4);
    return 0;
}

EXPORT std::uint32_t Set_Transfer_Parameters(void*, void* buffer, std::uint32_t size) {
    RecCall* c = record("Set_Transfer_Parameters");
    c->size = size;
    if (size >= 4) {
        std::memcpy(&g_state.transfer_value, buffer, 4);
        c->value = g_state.transfer_value;
    }
    return 0;
}
#endif
