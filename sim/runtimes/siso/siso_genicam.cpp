// The simulated siso_genicam of Silicon Software: the Camera Link HS links
// of a board opened with fglib5 and the GenCP register space of the cameras
// behind them, over the rig's machine. Built as libsiso_genicam.so; its
// exports are the siso_genicam entry points of
// clhs/grabbers/siso/siso_runtime.h (checked at compile time below).
//
// Link detection is a board value per port ("port<p>.LinkDetection"), so it
// is machine-wide like the link itself: a slave sees what the master
// switched on. A port without detection reads SGC_PLS_UNDEFINED.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "sim/runtimes/siso/siso_sim.h"

// Gives the entry points C linkage and default visibility, so they stay exported from a library
// whose shared code is linked with hidden symbols.
#define QVR_EXPORT extern "C" __attribute__((visibility("default")))

// One per successful init. The shared session keeps that session alive even after session() has
// replaced the library's current one.
struct SgcBoardHandle {
    std::uint32_t rig_board = 0;
    std::uint32_t ports = 0;
    bool slave = false;
    std::shared_ptr<qvr::sim::siso::Session> session;
};

namespace {

using namespace qvr::sim;
using namespace qvr::sim::siso;

// A write is acknowledged when the camera has its answer ready; this is how
// long the runtime waits for that at time scale 1 (a lost request fails
// after it). At time scale 0 the cameras answer at once, so 200 ms is plenty.
constexpr double kAckLimitMs = 60000;
// The floor for the write acknowledgement wait. With time scale 0 the scaled limit is 0 ms, which
// this raises to 200 ms.
constexpr std::uint32_t kMinAckLimitMs = 200;

// Registry of every open board handle. The map owns each handle, so a caller's pointer is checked
// by key lookup without ever being dereferenced. After Sgc_freeBoard erases it, the same pointer
// fails with kInvalidHandle.
struct Boards {
    std::mutex lock;
    std::unordered_map<const SgcBoardHandle*, std::unique_ptr<SgcBoardHandle>> live;
};

Boards& boards() {
    static Boards b;
    return b;
}

// Returns the registered handle for the pointer, or nullptr when it was never issued or has
// already been freed.
SgcBoardHandle* find(const SgcBoardHandle* handle) {
    Boards& b = boards();
    std::lock_guard lock(b.lock);
    const auto it = b.live.find(handle);
    return it != b.live.end() ? it->second.get() : nullptr;
}

// Board value key of a port's link detection; port 2 gives "port2.LinkDetection".
std::string detection_key(unsigned int port) {
    return "port" + std::to_string(port) + ".LinkDetection";
}

// Checks run in order: the fglib5 handle and its magic (a freed one has it cleared), a reachable
// machine, a board index within the machine, an armed call fault, then the optional PHY reset. Any
// failure returns before a handle exists, so nothing leaks. The handle is registered only at the
// end.
int init_board(Fg_Struct* fg, unsigned int flags, SgcBoardHandle** out, unsigned int slave) {
    if (fg == nullptr || out == nullptr || fg->magic != kFgMagic)
        return kInvalidHandle;
    std::shared_ptr<Session> s = session();
    const machine::MachineInfo* info = s->machine();
    if (info == nullptr)
        return kRigFailed;
    if (fg->rig_board >= info->boards.size())
        return kInvalidHandle;
    if (auto rc = call_fault(*s, fg->rig_board, "Sgc_initBoardEx"))
        return *rc;
    // The reset goes to the rig board itself. If it fails, init returns that code and no handle is
    // made.
    if ((flags & SGC_INIT_FLAG_FORCE_PHY_RESET) != 0) {
        const machine::Result r = s->client().phy_reset(fg->rig_board);
        if (!r.ok())
            return code_of(r);
    }
    auto board = std::make_unique<SgcBoardHandle>();
    board->rig_board = fg->rig_board;
    board->ports = info->boards[fg->rig_board].ports;
    board->slave = slave != 0;
    board->session = std::move(s);
    *out = board.get();
    Boards& b = boards();
    std::lock_guard lock(b.lock);
    b.live.emplace(board.get(), std::move(board));
    return 0;
}

} // namespace

// Slave status is taken from the argument, not from the fglib5 handle's slave field.
QVR_EXPORT int Sgc_initBoardEx(Fg_Struct* fg, unsigned int flags, SgcBoardHandle** board,
                               unsigned int port_mask, unsigned int slave) {
    (void)port_mask; // every port of the board
    return init_board(fg, flags, board, slave);
}

// Always opens as master; negative flags are reinterpreted as unsigned bits.
QVR_EXPORT int Sgc_initBoard(Fg_Struct* fg, int flags, SgcBoardHandle** board) {
    return init_board(fg, static_cast<unsigned int>(flags), board, 0);
}

// An armed call fault returns its code and leaves the handle registered and usable. Erasing the
// entry destroys the handle and drops its session reference.
QVR_EXPORT int Sgc_freeBoard(SgcBoardHandle* board) {
    SgcBoardHandle* b = find(board);
    if (b == nullptr)
        return kInvalidHandle;
    if (auto rc = call_fault(*b->session, b->rig_board, "Sgc_freeBoard"))
        return *rc;
    Boards& all = boards();
    std::lock_guard lock(all.lock);
    all.live.erase(board);
    return 0;
}

// Only 32-bit unsigned values on an existing port are accepted. LinkState gives kReadOnly, and
// every other name except LinkDetection gives kNotSupported. Four bytes are read from value, and
// any nonzero value is stored as "1".
QVR_EXPORT int Sgc_setBoardPropertyWithType(SgcBoardHandle* board, const char* name,
                                            const void* value, unsigned int type,
                                            unsigned int port) {
    SgcBoardHandle* b = find(board);
    if (b == nullptr)
        return kInvalidHandle;
    if (name == nullptr || value == nullptr || type != SGC_PROPERTY_TYPE_UINT || port >= b->ports)
        return kInvalidParameter;
    if (std::strcmp(name, SGC_PROP_LINK_STATE) == 0)
        return kReadOnly;
    if (std::strcmp(name, SGC_PROP_LINK_DETECTION) != 0)
        return kNotSupported;
    std::uint32_t on = 0;
    std::memcpy(&on, value, sizeof on);
    // Stored as a board value on the rig, so every handle and process on this board sees the
    // change.
    const machine::Result r = b->session->client().set_board_value(
        b->rig_board, detection_key(port), on != 0 ? "1" : "0", "Sgc_setBoardPropertyWithType");
    return code_of(r);
}

// Both properties first read the port's detection value. LinkDetection returns 1 only when that
// read succeeds with "1"; otherwise it returns 0. LinkState is SGC_PLS_UNDEFINED without
// detection. With detection, Up maps to CONNECTED, Connecting to CONNECTING, and any other state
// to DISCONNECTED.
QVR_EXPORT int Sgc_getBoardPropertyWithType(SgcBoardHandle* board, const char* name, void* value,
                                            unsigned int type, unsigned int port) {
    SgcBoardHandle* b = find(board);
    if (b == nullptr)
        return kInvalidHandle;
    if (name == nullptr || value == nullptr || type != SGC_PROPERTY_TYPE_UINT || port >= b->ports)
        return kInvalidParameter;
    const bool state = std::strcmp(name, SGC_PROP_LINK_STATE) == 0;
    if (!state && std::strcmp(name, SGC_PROP_LINK_DETECTION) != 0)
        return kNotSupported;
    machine::MachineClient& client = b->session->client();
    std::string detection;
    const machine::Result d = client.board_value(b->rig_board, detection_key(port), detection,
                                                 "Sgc_getBoardPropertyWithType");
    // Only an armed call fault aborts here. Any other failed read, such as a missing value, counts
    // as detection off.
    if (d.status == rig::Status::CallFault)
        return code_of(d);
    const bool detecting = d.ok() && detection == "1";
    std::uint32_t v = detecting ? 1 : 0;
    if (state) {
        v = SGC_PLS_UNDEFINED;
        if (detecting) {
            LinkState link = LinkState::Down;
            const machine::Result r = client.link_state(b->rig_board, port, link);
            if (!r.ok())
                return code_of(r);
            v = link == LinkState::Up           ? SGC_PLS_CONNECTED
                : link == LinkState::Connecting ? SGC_PLS_CONNECTING
                                                : SGC_PLS_DISCONNECTED;
        }
    }
    // Always writes exactly four bytes into the caller's buffer.
    std::memcpy(value, &v, sizeof v);
    return 0;
}

// On success, *length is set to the bytes actually read. On failure it is set to 0 before the code
// returns.
QVR_EXPORT int Sgc_DirectRegisterReadMem64(SgcBoardHandle* board, unsigned int port,
                                           uint64_t address, void* buffer, unsigned int* length) {
    SgcBoardHandle* b = find(board);
    if (b == nullptr)
        return kInvalidHandle;
    if (buffer == nullptr || length == nullptr || *length == 0 || port >= b->ports)
        return kInvalidParameter;
    // One GenCP read moves at most the camera's largest answer: a longer read
    // comes back short, with the length received.
    const unsigned int n =
        std::min<unsigned int>(*length, static_cast<unsigned int>(machine::kMaxRegisterBytes));
    const machine::Result r = b->session->client().read(
        b->rig_board, port, address, std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer), n),
        "Sgc_DirectRegisterReadMem64");
    if (!r.ok()) {
        *length = 0;
        return code_of(r);
    }
    *length = n;
    return 0;
}

QVR_EXPORT int Sgc_DirectRegisterWriteMem64(SgcBoardHandle* board, unsigned int port,
                                            uint64_t address, const void* buffer,
                                            unsigned int length) {
    SgcBoardHandle* b = find(board);
    if (b == nullptr)
        return kInvalidHandle;
    // A write longer than one GenCP transfer is rejected whole rather than split.
    if (buffer == nullptr || length == 0 || length > machine::kMaxRegisterBytes || port >= b->ports)
        return kInvalidParameter;
    // The limit is 60000 ms times the time scale, capped at one hour and floored at
    // kMinAckLimitMs. Scale 1 gives 60000 ms, scale 100 is capped to 3600000 ms, and scale 0.001
    // gives 60 ms, raised to 200 ms.
    const double scaled = kAckLimitMs * b->session->time_scale();
    const std::uint32_t limit =
        std::max(kMinAckLimitMs, static_cast<std::uint32_t>(std::min(scaled, 3600000.0)));
    const machine::Result r = b->session->client().write(
        b->rig_board, port, address,
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buffer), length), limit,
        "Sgc_DirectRegisterWriteMem64");
    return code_of(r);
}

// These checks make a signature drift from the runtime header's function pointer types fail the
// build rather than misbehave at load.
static_assert(std::is_same_v<decltype(&Sgc_initBoard), Sgc_initBoard_t>);
static_assert(std::is_same_v<decltype(&Sgc_initBoardEx), Sgc_initBoardEx_t>);
static_assert(std::is_same_v<decltype(&Sgc_freeBoard), Sgc_freeBoard_t>);
static_assert(
    std::is_same_v<decltype(&Sgc_getBoardPropertyWithType), Sgc_getBoardPropertyWithType_t>);
static_assert(
    std::is_same_v<decltype(&Sgc_setBoardPropertyWithType), Sgc_setBoardPropertyWithType_t>);
static_assert(
    std::is_same_v<decltype(&Sgc_DirectRegisterWriteMem64), Sgc_DirectRegisterWriteMem64_t>);
static_assert(
    std::is_same_v<decltype(&Sgc_DirectRegisterReadMem64), Sgc_DirectRegisterReadMem64_t>);
