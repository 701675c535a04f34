// The control command transport against a simulated camera on a grabber port
// of the device-control object's tables: refused requests, the exchange on
// the port, the answer checks, port failures and the device-not-available
// flag, long answers and the learnt read mode, range checks on what the port
// and the camera say, the command mutex across threads and processes, the
// timeouts and the ARM_CAMERA hook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "clhs/api/control_command.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "tests/clhs/api/library_fixture.h"

namespace qvr::test {
namespace {

using clhs::ENTRY_NOT_AVAILABLE;

// Fill byte for answer buffers: any byte still 0x55 after a call was never written by
// control_command.
constexpr std::uint8_t kUntouched = 0x55;

// An answer telegram: command word, length, zeros, a correct checksum.
std::vector<std::uint8_t> answer_telegram(std::uint16_t command, std::uint16_t length) {
    // Layout used throughout: command word at offset 0, length word at 2, checksum in the last
    // byte over all bytes before it. For a length of 23, bytes 0 to 21 are summed into byte 22.
    // The length must be at least 4 so that both words fit.
    std::vector<std::uint8_t> a(length, 0);
    t::put_u16(a.data(), command);
    t::put_u16(a.data() + 2, length);
    a[length - 1] = t::checksum(std::span<const std::uint8_t>(a.data(), length - 1u));
    return a;
}

// A 9-byte answer with the error code at offsets 4 to 7.
std::vector<std::uint8_t> error_telegram(std::uint16_t command, std::uint32_t code) {
    std::vector<std::uint8_t> a = answer_telegram(command, 9);
    t::put_u32(a.data() + 4, code);
    // The checksum from answer_telegram covered zeros where the code now is, so it is computed
    // again.
    a[8] = t::checksum(std::span<const std::uint8_t>(a.data(), 8));
    return a;
}

// Checks only the tail from `from` to the end, so a caller can allow the first `from` bytes to
// have been copied.
bool untouched(const std::vector<std::uint8_t>& buffer, std::size_t from) {
    return std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(from), buffer.end(),
                       [](std::uint8_t b) { return b == kUntouched; });
}

// Another thread can take the mutex at once: the exchange gave it back.
bool mutex_free(const platform::Mutex& mutex) {
    // wait(0) does not block, so a mutex that is still held gives a quick false instead of
    // stalling the test. The thread releases whatever it took, so the next exchange can take the
    // mutex again.
    bool free = false;
    std::thread other([&] {
        free = mutex.wait(0) == platform::WaitResult::Signaled;
        if (free)
            mutex.release();
    });
    other.join();
    return free;
}

using ControlCommand = LibraryFixture;

// ---- requests the transport refuses -------------------------------------------

TEST_F(ControlCommand, RequestsOutOfRangeAreRefusedBeforeTheCameraIsAsked) {
    // Each case breaks one rule: size_in must be above 4 and below 512, the command word must not
    // be 0, the length word must be above 4 and below 512 and no larger than size_in, and the
    // handle must be known. An unknown handle gives 0x80332006 instead of 0xA0332001.
    struct Case {
        const char* name;
        std::uint16_t command;
        std::uint16_t length_word;
        std::uint32_t size_in;
        bool known_handle;
        ErrorWord expected;
        const char* log;
    };
    const Case cases[] = {
        {"size_in 4", t::GET_CAMERA_TYPE, 5, 4, true, 0xA0332001, "wrongvalue size_in 4"},
        {"size_in 512", t::GET_CAMERA_TYPE, 5, 512, true, 0xA0332001, "wrongvalue size_in 512"},
        {"command word 0", 0, 5, 5, true, 0xA0332001, "wrongvalue command 0"},
        {"length word 4", t::GET_CAMERA_TYPE, 4, 5, true, 0xA0332001, "wrongvalue command size 4"},
        {"length word 512", t::GET_CAMERA_TYPE, 512, 511, true, 0xA0332001,
         "wrongvalue command size 512"},
        {"length word beyond size_in", t::SET_BIT_ALIGNMENT, 7, 5, true, 0xA0332001,
         "wrongvalue command size 7"},
        {"unknown handle", t::GET_CAMERA_TYPE, 5, 5, false, 0x80332006,
         "Control_Command: No entry found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so the empty-access check covers only this call.
        port().clear_accesses();
        // Filled with 0x11 and copied, so a checksum written before the refusal would show as a
        // difference.
        std::vector<std::uint8_t> request(512, 0x11);
        t::put_u16(request.data(), c.command);
        t::put_u16(request.data() + 2, c.length_word);
        const std::vector<std::uint8_t> before = request;
        std::vector<std::uint8_t> answer(64, kUntouched);
        EXPECT_EQ(clhs::control_command(library, c.known_handle ? entry->handle : 0x9999,
                                        request.data(), c.size_in, answer.data(), 64),
                  c.expected);
        EXPECT_TRUE(logged(c.log)) << c.log;
        EXPECT_TRUE(port().accesses().empty());
        EXPECT_EQ(request, before) << "no checksum written";
        EXPECT_TRUE(untouched(answer, 0));
    }
}

// ---- one exchange -------------------------------------------------------------

TEST_F(ControlCommand, ExchangeSealsTheCallersRequestAndCopiesTheAnswerWithoutItsChecksum) {
    // Length word 7 in a 9-byte buffer: 7 bytes go out, byte 6 becomes the
    // checksum, bytes 7 and 8 stay the caller's.
    std::uint8_t request[9] = {0x15, 0x0A, 7, 0, 1, 0, 0xEE, 0xEE, 0xEE};
    // The checksum is the byte sum truncated to 8 bits: 0x15 + 0x0A + 7 + 0 + 1 + 0 = 0x27,
    // written at offset length-1 = 6.
    std::vector<std::uint8_t> answer(16, kUntouched);
    ASSERT_EQ(clhs::control_command(library, entry->handle, request, 9, answer.data(), 16),
              QVR_NOERROR);
    EXPECT_EQ(request[6], static_cast<std::uint8_t>(0x15 + 0x0A + 7 + 1));
    EXPECT_EQ(request[7], 0xEE);
    EXPECT_EQ(request[8], 0xEE);
    // The answer word is the request's command with the answer bit 0x80 added to its low byte:
    // 0x0A15 becomes 0x0A95.
    EXPECT_EQ(t::get_u16(answer.data()), 0x0A95);
    EXPECT_EQ(t::get_u16(answer.data() + 2), 7);
    // The 7-byte answer gives 6 copied bytes; from offset 6 on, the buffer keeps its fill.
    EXPECT_TRUE(untouched(answer, 6)) << "the checksum byte and the rest are not copied";
    EXPECT_TRUE(camera->camera().lsb_aligned(0)) << "the camera took the telegram";

    // Exactly one write of the 7 sealed bytes and one read of 40 bytes at the same window address.
    // The 7-byte answer fits in that first read, so no further read follows.
    const std::vector<PortAccess> seen = port().accesses();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].write);
    EXPECT_EQ(seen[0].address, 0x40000u);
    EXPECT_EQ(seen[0].length, 7u);
    EXPECT_FALSE(seen[1].write);
    EXPECT_EQ(seen[1].address, 0x40000u);
    EXPECT_EQ(seen[1].length, 40u);
    // With no set_timeouts call, the port gets the default first timeout of 200 ms.
    EXPECT_EQ(port().camera_cmd_timeout_ms, 200);

    // The smallest request, and the camera's type in its answer.
    std::vector<std::uint8_t> type(t::kAnswerCameraType, kUntouched);
    ASSERT_EQ(send(t::Request(t::GET_CAMERA_TYPE, 5), type), QVR_NOERROR);
    EXPECT_EQ(t::get_u16(type.data() + 4), 0x1340);
    EXPECT_EQ(t::get_u32(type.data() + 8), 20250003u);
    EXPECT_EQ(type.back(), kUntouched);
    EXPECT_TRUE(mutex_free(entry->command_mutex));
}

// The order comes from which failures still copy bytes. A foreign command word (0x0191 & 0xFF3F =
// 0x0111, not 0x0111's request 0x0110) or a bad checksum copies nothing. Error answers copy their
// 8 bytes before the checksum. An echo without the answer bit copies 22 bytes and then fails. An
// answer longer than size_out is refused without a copy. With size_out 0, a 7-byte answer succeeds
// and copies nothing.
TEST_F(ControlCommand, AnswersAreCheckedInOrder) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> answer; // what the port returns from the window
        std::uint32_t size_out;
        ErrorWord expected;
        std::size_t copied; // bytes of the caller's buffer written
        const char* log;
    };
    std::vector<std::uint8_t> bad_checksum = answer_telegram(0x0190, 23);
    bad_checksum[22] ^= 0x01;
    std::vector<std::uint8_t> bad_error = error_telegram(0x01D0, 0x80001005);
    bad_error[8] ^= 0x01;
    const Case cases[] = {
        {"good answer", answer_telegram(0x0190, 23), 23, 0, 22,
         "Control_Command: com_out 0x0190 data 0x0000 err 0x0"},
        {"another command's answer", answer_telegram(0x0191, 23), 23, 0x80332007, 0,
         "com_in  0x0110 != com_out&0xFF3F 0x0111"},
        {"error answer", error_telegram(0x01D0, 0x80001005), 23, 0x80001005, 8,
         "Control_Command: com 0x110 RESPONSE_ERROR_CODE 0x80001005"},
        {"not supported", error_telegram(0x01D0, 0x80331020), 23, 0x80331020, 8,
         "Control_Command: com 0x110 FIRMWARE_NOT_SUPPORTED"},
        {"echo without the answer flag", answer_telegram(0x0110, 23), 23, 0x8033200C, 22,
         "Data mismatch com_out 0x0110 should be 0x0190"},
        {"checksum wrong", bad_checksum, 23, 0x80332008, 0, "test_checksum value 0x"},
        {"answer longer than the caller's buffer", answer_telegram(0x0190, 23), 8, 0x80332008, 0,
         "test_checksum size"},
        {"error answer with a wrong checksum", bad_error, 23, 0x80332008, 0,
         "test_checksum value 0x"},
        {"nothing wanted, short answer", answer_telegram(0x0190, 7), 0, 0, 0,
         "Control_Command: com_out 0x0190"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker value that no case produces, so the check below can tell whether the exchange
        // wrote the last camera error.
        library.last_camera_error().store(0x1234);
        // Replaces what the port returns from the window, whatever the simulated camera would
        // answer.
        port().forced_answer = c.answer;
        std::vector<std::uint8_t> answer(64, kUntouched);
        EXPECT_EQ(send(t::Request(t::GET_CAMERA_TYPE, 5), answer, c.size_out), c.expected);
        EXPECT_TRUE(logged(c.log)) << c.log;
        EXPECT_TRUE(untouched(answer, c.copied));
        if (c.copied > 0) {
            EXPECT_TRUE(std::equal(answer.begin(), answer.begin() + static_cast<long>(c.copied),
                                   c.answer.begin()));
        }
        // An error answer has both 0xC0 bits set in the low byte of its word: 0x01D0 & 0xC0 =
        // 0xC0, while 0x0190 & 0xC0 = 0x80. The check expects every such answer to store its code,
        // even the one with a bad checksum.
        const bool error_answer = (t::get_u16(c.answer.data()) & 0xC0) == 0xC0;
        EXPECT_EQ(library.last_camera_error().load(),
                  error_answer ? t::get_u32(c.answer.data() + 4) : 0x1234u)
            << "only error answers set the last camera error";
        // Answer faults never mark the entry unavailable; only port failures can.
        EXPECT_EQ(entry->entry_flags & ENTRY_NOT_AVAILABLE, 0u);
    }
}

// Faults injected in the camera go through the real exchange. An error word reaches the caller and
// is kept as the last camera error. A checksum fault gives 0x80332008, and a missing answer gives
// 0x80332007.
TEST_F(ControlCommand, CameraFaultsReachTheCaller) {
    // The simulated camera's own faults, through the whole exchange.
    std::vector<std::uint8_t> answer(t::kAnswerCameraType, 0);
    camera->fault("error word=0x80001007 cmd=0x0110");
    EXPECT_EQ(send(t::Request(t::GET_CAMERA_TYPE, 5), answer), 0x80001007u);
    EXPECT_EQ(library.last_camera_error().load(), 0x80001007u);
    camera->fault("checksum cmd=0x0110");
    EXPECT_EQ(send(t::Request(t::GET_CAMERA_TYPE, 5), answer), 0x80332008u);
    camera->fault("noanswer cmd=0x0110");
    EXPECT_EQ(send(t::Request(t::GET_CAMERA_TYPE, 5), answer), 0x80332007u);
    // A good command leaves the last camera error as it was.
    EXPECT_EQ(send(t::Request(t::GET_CAMERA_TYPE, 5), answer), QVR_NOERROR);
    EXPECT_EQ(library.last_camera_error().load(), 0x80001007u);
}

// ---- port failures ------------------------------------------------------------

TEST_F(ControlCommand, PortFailuresAndWhichOfThemMarkTheDeviceUnavailable) {
    // A firmware-version answer is longer than 40 bytes, so every stage can be failed on its own.
    // The stages are write 1, read 1 (40 bytes), read 2 (the first 20-byte probe) and read 4 (the
    // whole answer). Device-lost words on the write or the first read mark the entry unavailable,
    // even 0x80002015. The same device-lost word on a probe or on the long read does not, and
    // neither does an i/o failure at any stage.
    enum class Where { Write, FirstRead, ProbeRead, LongRead };
    struct Case {
        const char* name;
        Where where;
        ErrorWord word;
        bool unavailable;
    };
    const Case cases[] = {
        {"write, device lost", Where::Write, 0x80332015, true},
        {"write, other device code", Where::Write, 0x80002015, true},
        {"write, i/o failure", Where::Write, 0x80332007, false},
        {"first read, device lost", Where::FirstRead, 0x80332015, true},
        {"first read, i/o failure", Where::FirstRead, 0x80332007, false},
        {"probe read, device lost", Where::ProbeRead, 0x80332015, false},
        {"long read, device lost", Where::LongRead, 0x80332015, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_camera(test_camera_config());
        // A long answer: write, 40 bytes, two 20-byte probes, the whole answer.
        switch (c.where) {
        case Where::Write:
            port().fail_write(1, c.word);
            break;
        case Where::FirstRead:
            port().fail_read(1, c.word);
            break;
        case Where::ProbeRead:
            port().fail_read(2, c.word);
            break;
        case Where::LongRead:
            port().fail_read(4, c.word);
            break;
        }
        // Every failure must leave the caller's buffer untouched, whatever bytes were read before
        // it.
        std::vector<std::uint8_t> answer(t::kAnswerFirmwareVersions, kUntouched);
        EXPECT_EQ(send(t::Request(t::GET_FIRMWARE_VERSIONS, 5), answer), c.word);
        EXPECT_TRUE(untouched(answer, 0));
        EXPECT_TRUE(logged(c.where == Where::Write ? "grabber_port_class->write_mem 0x"
                                                   : "grabber_port_class->read_mem 0x"));
        EXPECT_EQ((entry->entry_flags & ENTRY_NOT_AVAILABLE) != 0, c.unavailable);
        // The mutex is given back on every failure path.
        EXPECT_TRUE(mutex_free(entry->command_mutex));

        // Afterwards: refused at once while unavailable, otherwise as before.
        port().clear_accesses();
        // An unavailable entry is refused before the port is touched; otherwise the same request
        // now succeeds, because the injected failure was used up.
        EXPECT_EQ(send(t::Request(t::GET_FIRMWARE_VERSIONS, 5), answer),
                  c.unavailable ? QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE : QVR_NOERROR);
        EXPECT_EQ(port().accesses().empty(), c.unavailable);
    }
    EXPECT_TRUE(logged("Control_Command: device not avaiable"));
}

// The first write fails with the device-lost word and sets the flag. The second call returns the
// same word without reaching the port, so only one access is recorded.
TEST_F(ControlCommand, UnpluggedCameraMakesTheEntryUnavailable) {
    camera->camera().unplug();
    std::vector<std::uint8_t> answer(t::kAnswerCameraType, 0);
    EXPECT_EQ(send(t::Request(t::GET_CAMERA_TYPE, 5), answer), 0x80332015u);
    EXPECT_NE(entry->entry_flags & ENTRY_NOT_AVAILABLE, 0u);
    EXPECT_EQ(send(t::Request(t::GET_CAMERA_TYPE, 5), answer), 0x80332015u);
    EXPECT_EQ(port().accesses().size(), 1u) << "only the first write reached the port";
}

// Port 3 of kGrabber does not exist, so the entry has no port object for assignment 0. The command
// fails with 0x80332006 and still releases the mutex.
TEST_F(ControlCommand, MissingFirstPortObject) {
    entry->camera_assignment[0] = {kGrabber, 3}; // a port the board does not have
    std::vector<std::uint8_t> answer(t::kAnswerCameraType, 0);
    EXPECT_EQ(send(t::Request(t::GET_CAMERA_TYPE, 5), answer), 0x80332006u);
    EXPECT_TRUE(logged("Control_Command: port[0] grabber_port_class==NULL"));
    EXPECT_TRUE(mutex_free(entry->command_mutex));
}

// ---- long answers -------------------------------------------------------------

struct Read {
    std::uint64_t address;
    std::uint32_t length;
};

// Only the reads matter for the read-mode checks; the write of the request is dropped.
std::vector<Read> window_reads(const std::vector<PortAccess>& seen) {
    std::vector<Read> reads;
    for (const PortAccess& a : seen)
        if (!a.write)
            reads.push_back({a.address, a.length});
    return reads;
}

// Compares after casting, so integer literals of any type match the recorded address and length.
MATCHER_P2(IsRead, address, length, "") {
    return arg.address == static_cast<std::uint64_t>(address) &&
           arg.length == static_cast<std::uint32_t>(length);
}

// The version list the camera holds: three devices, their names in order.
void expect_version_list(const std::vector<std::uint8_t>& answer) {
    // Answer word 0x0890 with length 207 and three 20-byte name slots from offset 6. Since the
    // checksum is not copied, 206 bytes arrive, and byte 206 keeps its fill.
    EXPECT_EQ(t::get_u16(answer.data()), 0x0890);
    EXPECT_EQ(t::get_u16(answer.data() + 2), 207);
    EXPECT_EQ(t::get_u16(answer.data() + 4), 3);
    const char* names[] = {"fpga", "mcu", "eeprom"};
    for (int i = 0; i < 3; ++i)
        EXPECT_STREQ(reinterpret_cast<const char*>(answer.data() + 6 + 20 * i), names[i]);
    EXPECT_EQ(answer[206], kUntouched) << "206 bytes copied";
}

// First call: the 40-byte read shows the length 207, then two 20-byte probes at offsets 0 and 20
// (0x40014) differ, so tele_off becomes pieces, and 208 bytes are read from the window start.
// Second call, already learnt: 64-byte pieces at 0x40000, 0x40040, 0x40080 and 0x400C0, with 64 *
// 3 + 16 = 208. When offsets are ignored, the probes match, tele_off becomes whole, and later
// calls read 208 at once. An answer of up to 40 bytes needs only the first read and leaves
// tele_off unknown.
TEST_F(ControlCommand, LongAnswersArriveWholeInEveryReadMode) {
    using ::testing::ElementsAre;
    // An offset-honouring port: the first long answer probes and learns
    // pieces; the second comes in pieces of 64 at increasing addresses.
    std::vector<std::uint8_t> answer(t::kAnswerFirmwareVersions + 1, kUntouched);
    ASSERT_EQ(send(t::Request(t::GET_FIRMWARE_VERSIONS, 5), answer, 207), QVR_NOERROR);
    expect_version_list(answer);
    EXPECT_EQ(entry->tele_off, clhs::TELE_OFF_PIECES);
    EXPECT_TRUE(logged("check offset some different set entry->tele_off 1"));
    EXPECT_THAT(window_reads(port().accesses()),
                ElementsAre(IsRead(0x40000, 40), IsRead(0x40000, 20), IsRead(0x40014, 20),
                            IsRead(0x40000, 208)));

    port().clear_accesses();
    std::fill(answer.begin(), answer.end(), kUntouched);
    ASSERT_EQ(send(t::Request(t::GET_FIRMWARE_VERSIONS, 5), answer, 207), QVR_NOERROR);
    expect_version_list(answer);
    EXPECT_THAT(window_reads(port().accesses()),
                ElementsAre(IsRead(0x40000, 40), IsRead(0x40000, 64), IsRead(0x40040, 64),
                            IsRead(0x40080, 64), IsRead(0x400C0, 16)));

    // A port that ignores the offset: the probe sees the same bytes twice and
    // learns one read from the window start.
    use_camera(test_camera_config());
    // Set after use_camera, which starts a fresh entry with tele_off unknown, so this call probes
    // again.
    port().ignore_offsets = true;
    std::fill(answer.begin(), answer.end(), kUntouched);
    ASSERT_EQ(send(t::Request(t::GET_FIRMWARE_VERSIONS, 5), answer, 207), QVR_NOERROR);
    expect_version_list(answer);
    EXPECT_EQ(entry->tele_off, clhs::TELE_OFF_WHOLE);
    EXPECT_TRUE(logged("check offset all equal set entry->tele_off 2"));
    port().clear_accesses();
    std::fill(answer.begin(), answer.end(), kUntouched);
    ASSERT_EQ(send(t::Request(t::GET_FIRMWARE_VERSIONS, 5), answer, 207), QVR_NOERROR);
    expect_version_list(answer);
    EXPECT_THAT(window_reads(port().accesses()),
                ElementsAre(IsRead(0x40000, 40), IsRead(0x40000, 208)));

    // An answer of 40 bytes or less needs no more than the first read, and
    // learns nothing.
    use_camera(test_camera_config());
    std::vector<std::uint8_t> type(t::kAnswerCameraType, 0);
    ASSERT_EQ(send(t::Request(t::GET_CAMERA_TYPE, 5), type), QVR_NOERROR);
    EXPECT_EQ(entry->tele_off, clhs::TELE_OFF_UNKNOWN);
    EXPECT_THAT(window_reads(port().accesses()), ElementsAre(IsRead(0x40000, 40)));
}

// The first read returns 30 bytes instead of 40. The 23-byte answer is complete within them, so no
// second read follows.
TEST_F(ControlCommand, ShortFirstReadTakesTheBytesThePortReturned) {
    // 23 bytes of a GET_CAMERA_TYPE answer delivered by a first read that
    // returns 30: the answer length is what came, no second read.
    port().short_read(1, 30);
    std::vector<std::uint8_t> type(t::kAnswerCameraType, 0);
    ASSERT_EQ(send(t::Request(t::GET_CAMERA_TYPE, 5), type), QVR_NOERROR);
    EXPECT_EQ(t::get_u32(type.data() + 8), 20250003u);
    EXPECT_EQ(window_reads(port().accesses()).size(), 1u);
}

// ---- range checks on what the port and the camera say -----------------------

TEST_F(ControlCommand, PieceWithoutDataEndsTheReadAsAFailure) {
    // Preset to pieces, so no probe runs: read 1 is the 40-byte read, read 2 is the piece at
    // offset 0, and read 3 is the piece at offset 64.
    entry->tele_off = clhs::TELE_OFF_PIECES;
    port().short_read(3, 0); // the second piece of the answer
    std::vector<std::uint8_t> answer(t::kAnswerFirmwareVersions, kUntouched);
    EXPECT_EQ(send(t::Request(t::GET_FIRMWARE_VERSIONS, 5), answer), 0x80332007u);
    EXPECT_TRUE(logged("Control_Command: read answer off 64 returned no data"));
    // An empty piece is an i/o failure (0x80332007) that stops the reading. It copies nothing and
    // does not mark the entry unavailable.
    EXPECT_EQ(window_reads(port().accesses()).size(), 3u) << "no read after the empty piece";
    EXPECT_TRUE(untouched(answer, 0));
    EXPECT_EQ(entry->entry_flags & ENTRY_NOT_AVAILABLE, 0u);
}

// In whole mode, the second read takes at most the 512-byte window. The length word 4096 is then
// compared with what was read and refused as 0x80332008, even though the 8192-byte caller buffer
// could hold it.
TEST_F(ControlCommand, AnswerLengthWordBeyondTheWindowIsRefused) {
    // A length word of 4096 in a window of 512 bytes: 512 bytes are read and
    // the answer is refused, whatever the caller's buffer could take.
    std::vector<std::uint8_t> window(512, 0x01);
    t::put_u16(window.data(), 0x0890);
    t::put_u16(window.data() + 2, 4096);
    port().forced_answer = window;
    entry->tele_off = clhs::TELE_OFF_WHOLE;
    std::vector<std::uint8_t> answer(8192, kUntouched);
    EXPECT_EQ(send(t::Request(t::GET_FIRMWARE_VERSIONS, 5), answer), 0x80332008u);
    EXPECT_TRUE(logged("Control_Command: answer length 4096 beyond 512 bytes"));
    const std::vector<Read> reads = window_reads(port().accesses());
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].length, 512u);
    EXPECT_TRUE(untouched(answer, 0));
}

// ---- the command mutex --------------------------------------------------------

// A second process holding a camera's command mutex.
struct MutexHolder {
    // The process id makes the event names unique to this test process, so parallel test runs do
    // not signal each other.
    std::string tag = std::to_string(platform::current_process_id());
    platform::Event ready = platform::Event::create("cmdmutex.ready." + tag, true, false);
    platform::Event quit = platform::Event::create("cmdmutex.quit." + tag, true, false);
    platform::ChildProcess process;

    // Starts the helper with the mutex name and both event names. start only succeeds once the
    // helper signals ready within 20 s, which means it holds the mutex.
    bool start(const std::string& mutex) {
        process =
            platform::ChildProcess::start(platform::executable_dir() + "/clhs_command_mutex_holder",
                                          {mutex, "cmdmutex.ready." + tag, "cmdmutex.quit." + tag});
        return process.valid() && ready.wait(20000) == platform::WaitResult::Signaled;
    }
    // Signals quit and returns the helper's exit code, or -1 if it does not end within 20 s.
    int finish() {
        quit.set();
        int code = -1;
        return process.wait(20000, &code) ? code : -1;
    }
};

// Camera number 5 gives the mutex name QVR_CLHS_COM_5, which another process can open. With the
// first timeout set to 50 ms, the command gives up with 0xA0332005 while the helper holds it.
// Nothing is written to the port and no checksum is written into the request.
TEST_F(ControlCommand, MutexHeldByAnotherProcessTimesTheCommandOut) {
    EXPECT_EQ(clhs::command_mutex_name(kCamera), "QVR_CLHS_COM_5");
    MutexHolder holder;
    ASSERT_TRUE(holder.start("QVR_CLHS_COM_5"));
    const std::uint32_t timeouts[] = {50};
    ASSERT_EQ(clhs::set_timeouts(library, entry->handle, timeouts, sizeof timeouts), QVR_NOERROR);
    std::vector<std::uint8_t> answer(t::kAnswerCameraType, kUntouched);
    t::Request request(t::GET_CAMERA_TYPE, 5);
    ASSERT_EQ(clhs::control_command(library, entry->handle, request.data(), 5, answer.data(), 23),
              0xA0332005u);
    EXPECT_TRUE(logged("Control_Command: com_in 0x0110 Timeout waiting for Mutex"));
    EXPECT_TRUE(port().accesses().empty()) << "nothing sent";
    // A 5-byte request's checksum would go into byte 4, which is still 0.
    EXPECT_EQ(request.data()[4], 0) << "no checksum written";

    // Once the helper has released the mutex and exited cleanly, the same command goes through.
    EXPECT_EQ(holder.finish(), 0);
    EXPECT_EQ(send(t::Request(t::GET_CAMERA_TYPE, 5), answer), QVR_NOERROR);
}

// The killed helper never released the mutex. The next command takes it over and logs this once,
// then releases it normally, so the second command logs nothing new.
TEST_F(ControlCommand, MutexAbandonedByADeadProcessIsTakenOver) {
    MutexHolder holder;
    ASSERT_TRUE(holder.start("QVR_CLHS_COM_5"));
    holder.process.kill();
    ASSERT_TRUE(holder.process.wait(20000));
    std::vector<std::uint8_t> answer(t::kAnswerCameraType, 0);
    EXPECT_EQ(send(t::Request(t::GET_CAMERA_TYPE, 5), answer), QVR_NOERROR);
    EXPECT_EQ(log_count("Control_Command: Mutex abandoned"), 1);
    EXPECT_TRUE(mutex_free(entry->command_mutex));
    EXPECT_EQ(send(t::Request(t::GET_CAMERA_TYPE, 5), answer), QVR_NOERROR);
    EXPECT_EQ(log_count("Control_Command: Mutex abandoned"), 1);
}

// With the mutex handle closed, the command is still sent and only logs that it did not wait.
TEST_F(ControlCommand, WithoutAMutexTheCommandRunsUnserialised) {
    entry->command_mutex.close();
    std::vector<std::uint8_t> answer(t::kAnswerCameraType, 0);
    EXPECT_EQ(send(t::Request(t::GET_CAMERA_TYPE, 5), answer), QVR_NOERROR);
    EXPECT_TRUE(logged("Control_Command: No Mutex no wait"));
}

// Window writes are slowed to 200 µs to give the other thread room to interleave. Two threads each
// send 100 long commands; every answer must come back whole with its device count 3, and the port
// must record no interleaved exchange.
TEST_F(ControlCommand, ThreadsSharingACameraNeverMixTheirExchanges) {
    constexpr int kPerThread = 100;
    port().window_write_us = 200; // room for the other thread's telegram
    std::atomic<int> failures{0};
    auto run = [&] {
        std::vector<std::uint8_t> answer(t::kAnswerFirmwareVersions, 0);
        for (int i = 0; i < kPerThread; ++i) {
            t::Request request(t::GET_FIRMWARE_VERSIONS, 5);
            if (clhs::control_command(library, entry->handle, request.data(), 5, answer.data(),
                                      207) != QVR_NOERROR ||
                t::get_u16(answer.data() + 4) != 3)
                failures.fetch_add(1);
        }
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(port().interleaved(), 0);
}

// ---- timeouts -----------------------------------------------------------------

TEST_F(ControlCommand, SetTimeoutsTakesAsManyValuesAsTheSizeHolds) {
    // The size is in bytes, and size / 4 values are taken, at most three. Sizes 0 and 3 change
    // nothing, 4 sets the first, 16 ignores the fourth value 44. The defaults are 200, 3000 and
    // 200. An unknown handle gives 0x80332006, and null values with a nonzero size give
    // 0xA0332001.
    struct Case {
        std::uint32_t size;
        std::uint32_t expected[3];
    };
    const Case cases[] = {
        {0, {200, 3000, 200}}, {3, {200, 3000, 200}}, {4, {11, 3000, 200}},
        {8, {11, 22, 200}},    {12, {11, 22, 33}},    {16, {11, 22, 33}},
    };
    const std::uint32_t values[4] = {11, 22, 33, 44};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // A fresh camera per case, so each starts from the defaults instead of the previous case's
        // values.
        use_camera(test_camera_config());
        EXPECT_EQ(clhs::set_timeouts(library, entry->handle, values, c.size), QVR_NOERROR);
        EXPECT_EQ(entry->timeouts[0], c.expected[0]);
        EXPECT_EQ(entry->timeouts[1], c.expected[1]);
        EXPECT_EQ(entry->timeouts[2], c.expected[2]);
    }
    EXPECT_EQ(clhs::set_timeouts(library, 0x9999, values, 12), 0x80332006u);
    EXPECT_TRUE(logged("Set_Timeouts: No entry found"));
    EXPECT_EQ(clhs::set_timeouts(library, entry->handle, nullptr, 4), 0xA0332001u);

    // The port gets the command timeout with every command.
    std::vector<std::uint8_t> answer(t::kAnswerCameraType, 0);
    ASSERT_EQ(send(t::Request(t::GET_CAMERA_TYPE, 5), answer), QVR_NOERROR);
    // The first timeout is what the port gets as its command timeout.
    EXPECT_EQ(port().camera_cmd_timeout_ms, 11);
}

// ---- ARM_CAMERA ---------------------------------------------------------------

sim::CameraConfig armed_camera() {
    // A format that differs from the default test camera, so the post-arm setup has something new
    // to read back.
    sim::CameraConfig c = test_camera_config();
    c.clhs->pixel_type = sim::pixel_type::Mono12p;
    c.clhs->timestamp_mode = 1;
    return c;
}

TEST_F(ControlCommand, ArmCameraAnswerRunsThePostArmSetup) {
    use_camera(armed_camera());
    // A stale pixel type, so the check below can only pass if the setup read it again from the
    // camera.
    entry->pixel_type = 0x01100007; // as opened before the camera changed its format
    std::vector<std::uint8_t> answer(7, 0);
    ASSERT_EQ(send(t::Request(t::ARM_CAMERA, 5), answer), QVR_NOERROR);
    EXPECT_TRUE(logged("Control_Command: ARM_CAMERA successfull do grabber_post_arm()"));
    // The post-arm setup updates pixel type, bits per pixel (12 for this format) and timestamp
    // mode in the entry. It also gives the new pixel type to port(1), and its nested commands
    // release the mutex as well.
    EXPECT_EQ(entry->pixel_type, 0x010C0047u) << "pixel type read again";
    EXPECT_EQ(entry->bits_per_pixel, 12u);
    EXPECT_EQ(entry->timestamp_mode, 1);
    EXPECT_EQ(port(1).pixel_type, 0x010C0047u);
    EXPECT_TRUE(mutex_free(entry->command_mutex)) << "the nested commands gave it back too";
}

// The 15-byte ARM_CAMERA answer fails the size check with 0x80332008 and copies nothing. The
// post-arm setup still runs, shown by more writes than the arm request itself.
TEST_F(ControlCommand, ArmCameraRunsThePostArmSetupEvenWhenTheCallersBufferIsTooSmall) {
    // A 15-byte answer to ARM_CAMERA for a caller that takes 2 bytes.
    port().forced_answer = answer_telegram(0x0A94, 15);
    std::vector<std::uint8_t> answer(2, kUntouched);
    EXPECT_EQ(send(t::Request(t::ARM_CAMERA, 5), answer), 0x80332008u);
    EXPECT_TRUE(untouched(answer, 0));
    EXPECT_TRUE(logged("Control_Command: ARM_CAMERA successfull do grabber_post_arm()"));
    int writes = 0;
    for (const PortAccess& a : port().accesses())
        writes += a.write ? 1 : 0;
    EXPECT_GT(writes, 1) << "the post-arm setup sent its commands";
}

// A camera error in the setup's GET_BIT_ALIGNMENT is logged and kept as the last camera error. The
// arm still returns no error.
TEST_F(ControlCommand, FailingPostArmSetupDoesNotChangeTheArmResult) {
    use_camera(armed_camera());
    camera->fault("error word=0x80001005 cmd=0x0915"); // GET_BIT_ALIGNMENT
    std::vector<std::uint8_t> answer(7, 0);
    EXPECT_EQ(send(t::Request(t::ARM_CAMERA, 5), answer), QVR_NOERROR);
    EXPECT_TRUE(logged("Control_Command: ARM_CAMERA grabber_post_arm() returned err 0x80001005"));
    EXPECT_EQ(library.last_camera_error().load(), 0x80001005u);
}

} // namespace
} // namespace qvr::test
