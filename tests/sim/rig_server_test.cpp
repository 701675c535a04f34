// The rig server and its client, in one process: opening, telegrams with the
// simulated timing, control operations, robustness against bad clients, and
// the state folder.
#include <cstring>
#include <random>

#include "common/qvr_telegram.h"
#include "sim/camera/firmware_errors.h"
#include "sim/rig/client.h"
#include "tests/sim/rig_fixture.h"

namespace qvr::sim::testing {
namespace {

namespace t = qvr::telegram;
using rig::Op;
using rig::RigClient;
using rig::Status;

// Interface-type lists that a library hands to open and available. The cases in OpenExchangeClose
// show kUsb reaching the jov_usb cameras, kClSer the jov_cl_ser camera, and kGige the camera
// declared with interface = 4.
constexpr std::uint16_t kUsb[] = {3};
constexpr std::uint16_t kClSer[] = {2, 5};
constexpr std::uint16_t kGige[] = {4};

// Takes the request by value so seal can finish it, then copies the sealed bytes into the vector
// form that RigClient::telegram and Rig::telegram take.
std::vector<std::uint8_t> request(t::Request r) {
    r.seal();
    return {r.data(), r.data() + r.size()};
}

std::vector<std::uint8_t> type_request() {
    return request(t::Request(t::GET_CAMERA_TYPE, 5));
}

// A failed connect is recorded with EXPECT rather than ASSERT, so the test goes on with the client
// as connect left it.
RigClient connected(const ServedRig& served) {
    RigClient c;
    EXPECT_TRUE(c.connect(served.socket_path));
    return c;
}

TEST(RigServer, OpenExchangeClose) {
    TempFolder folder;
    ServedRig served(folder);
    RigClient a = connected(served);
    std::uint32_t serial = 0;
    // kUsb board 1 is camera 1002 in the rig text, and open reports that serial through the
    // optional pointer.
    ASSERT_EQ(a.open(kUsb, 1, &serial), Status::Ok);
    EXPECT_EQ(serial, 1002u);
    std::vector<std::uint8_t> answer;
    ASSERT_EQ(a.telegram(type_request(), 200, answer), Status::Ok);
    // The camera-type answer is 23 bytes long and carries the serial as a u32 at offset 8, which
    // is why 1002 is expected there.
    ASSERT_EQ(answer.size(), 23u);
    EXPECT_EQ(t::get_u32(&answer[8]), 1002u);
    EXPECT_EQ(a.open(kUsb, 0), Status::BadRequest); // one camera per connection
    EXPECT_EQ(a.close(), Status::Ok);
    // A second close, and a telegram after closing, both give NotOpen: the connection stays usable
    // but holds no camera.
    EXPECT_EQ(a.close(), Status::NotOpen);
    EXPECT_EQ(a.telegram(type_request(), 200, answer), Status::NotOpen);

    // Which library reaches which camera.
    struct Case {
        std::span<const std::uint16_t> types;
        std::uint32_t board;
        Status status;
        std::uint32_t serial;
    } cases[] = {{kUsb, 0, Status::Ok, 1001},   {kUsb, 2, Status::NoCamera, 0},
                 {kClSer, 2, Status::Ok, 1003}, {kClSer, 0, Status::NoCamera, 0},
                 {kGige, 0, Status::Ok, 1004},  {kGige, 1, Status::NoCamera, 0}};
    // Each case uses a new connection because one connection opens at most one camera. available
    // and open must agree, and s stays 0 when no camera is reached.
    for (const Case& c : cases) {
        RigClient k = connected(served);
        std::uint32_t s = 0;
        EXPECT_EQ(k.available(c.types, c.board), c.status) << c.board;
        EXPECT_EQ(k.open(c.types, c.board, &s), c.status) << c.board;
        EXPECT_EQ(s, c.serial);
    }
}

TEST(RigServer, ACameraIsOpenThroughOneConnectionAtATime) {
    TempFolder folder;
    ServedRig served(folder);
    RigClient a = connected(served);
    RigClient b = connected(served);
    ASSERT_EQ(a.open(kUsb, 0), Status::Ok);
    // Busy is reported by open only; available still says Ok because the camera exists.
    EXPECT_EQ(b.open(kUsb, 0), Status::Busy);
    EXPECT_EQ(b.available(kUsb, 0), Status::Ok); // present, only taken
    a.disconnect();                              // a process that dies releases its camera
    // The server notices the disconnect on its own thread, so b retries until the release has gone
    // through.
    EXPECT_TRUE(eventually([&] { return b.open(kUsb, 0) == Status::Ok; }));
}

TEST(RigServer, AnswersKeepTheSimulatedTimingAndTimeouts) {
    TempFolder folder;
    ServedRig served(folder, 0.01); // reboot 3000 ms -> 30 ms
    RigClient c = connected(served);
    ASSERT_EQ(c.open(kUsb, 0), Status::Ok);
    std::vector<std::uint8_t> answer;

    // A lost request is answered with NoAnswer once the timeout has passed.
    RigClient ctl = connected(served);
    rig::Writer w;
    // The fault is set through a second, control connection on camera 1001, the one c opened at
    // kUsb board 0. The first type request after it goes unanswered, and the next one is answered
    // again.
    w.u32(1001).text(std::string("noanswer cmd=0x0110"));
    ASSERT_EQ(ctl.call(Op::Fault, w.bytes(), 1000).status, Status::Ok);
    std::uint32_t start = platform::tick_count();
    EXPECT_EQ(c.telegram(type_request(), 60, answer), Status::NoAnswer);
    // 59 rather than 60 leaves one tick of slack for the millisecond tick counter.
    EXPECT_GE(platform::ticks_since(start), 59u);
    EXPECT_EQ(c.telegram(type_request(), 200, answer), Status::Ok);

    // After REBOOT_CAMERA the camera is gone until it has restarted, and the
    // old open is void.
    ASSERT_EQ(c.telegram(request(t::Request(t::REBOOT_CAMERA, 5)), 200, answer), Status::Ok);
    // REBOOT_CAMERA itself is answered (272 bytes). Only then does the camera go away, so the next
    // telegram on the old open is Unreachable.
    EXPECT_EQ(answer.size(), 272u);
    EXPECT_EQ(c.telegram(type_request(), 200, answer), Status::Unreachable);
    // The void open is closed before a new connection retries. At scale 0.01 the restart takes
    // about 30 ms, well inside the 5000 ms limit.
    c.close();
    RigClient again = connected(served);
    EXPECT_TRUE(eventually([&] { return again.open(kUsb, 0) == Status::Ok; }, 5000));
    EXPECT_EQ(again.telegram(type_request(), 200, answer), Status::Ok);

    // An erase longer than the timeout: NoAnswer, and the camera is busy meanwhile.
    t::Request open(0x0403, 13);
    // The request the test names open is sent before ERASE_EEPROM. The 10 ms erase outruns the 2
    // ms timeout, and the type request that follows, given 500 ms, waits out the busy camera and
    // gets Ok.
    ASSERT_EQ(again.telegram(request(open), 200, answer), Status::Ok);
    // eeprom erase_ms defaults to 1000 -> 10 ms at this scale
    EXPECT_EQ(again.telegram(request(t::Request(t::ERASE_EEPROM, 13)), 2, answer),
              Status::NoAnswer);
    EXPECT_EQ(again.telegram(type_request(), 500, answer), Status::Ok);
}

TEST(RigServer, ControlOperations) {
    TempFolder folder;
    ServedRig served(folder);
    RigClient ctl = connected(served);
    // Reset and Status carry no serial and only Fault carries a text, so the lambda builds just
    // the body each operation parses; the serial argument is ignored for the first two.
    auto call = [&](Op op, std::uint32_t serial, const std::string& text = {}) {
        rig::Writer w;
        if (op != Op::Reset && op != Op::Status)
            w.u32(serial);
        if (op == Op::Fault)
            w.text(text);
        return ctl.call(op, w.bytes(), 2000);
    };

    // Status returns one JSON text, and each listed fragment must appear in it. Together they
    // cover a serial, the usb interface, a board number, application mode, the fpga version and
    // variant, the numeric interface 4, and d11, the last of the twelve generated devices.
    const rig::Response status = call(Op::Status, 0);
    ASSERT_EQ(status.status, Status::Ok);
    rig::Reader in(status.body);
    const std::string json = in.text_string(rig::kMaxResponseFrame);
    for (const char* part : {"\"serial\": 1001", "\"interface\": \"jov_usb\"", "\"board\": 1",
                             "\"mode\": \"application\"", "\"version\": \"V02.10\"",
                             "\"variant\": 3", "\"interface_type\": 4", "\"name\": \"d11\""})
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;

    // An unknown serial gives UnknownSerial, while a known camera with a fault text that does not
    // parse gives Refused and a message naming the cause.
    EXPECT_EQ(call(Op::Unplug, 9999).status, Status::UnknownSerial);
    const rig::Response bad = call(Op::Fault, 1001, "explode");
    EXPECT_EQ(bad.status, Status::Refused);
    EXPECT_NE(bad.message.find("unknown fault kind"), std::string::npos);

    RigClient cam = connected(served);
    // After Unplug, camera 1002 (kUsb board 1) is Unreachable for both available and open, not
    // NoCamera.
    ASSERT_EQ(call(Op::Unplug, 1002).status, Status::Ok);
    EXPECT_EQ(cam.available(kUsb, 1), Status::Unreachable);
    EXPECT_EQ(cam.open(kUsb, 1), Status::Unreachable);
    ASSERT_EQ(call(Op::Plug, 1002).status, Status::Ok);
    EXPECT_EQ(cam.open(kUsb, 1), Status::Ok); // time scale 0: back at once

    // Reset brings back the rig file's content.
    std::vector<std::uint8_t> answer;
    ASSERT_EQ(cam.telegram(request(t::Request(0x0403, 13)), 200, answer), Status::Ok);
    // Writes the one byte 0x5A at eeprom address 0 of camera 1002. Start and end addresses are
    // both 0 at offsets 4 and 8, the data sits at 12, and the request length is 13 + 1 = 14.
    t::Request write(t::WRITE_EEPROM, 14);
    write.u32(4, 0).u32(8, 0).u8(12, 0x5A);
    ASSERT_EQ(cam.telegram(request(write), 200, answer), Status::Ok);
    // Reset rebuilds the cameras from the rig file, so cam's open refers to a replaced camera and
    // is Unreachable; a fresh connection has to open again.
    ASSERT_EQ(call(Op::Reset, 0).status, Status::Ok);
    EXPECT_EQ(cam.telegram(type_request(), 200, answer), Status::Unreachable); // replaced
    RigClient fresh = connected(served);
    ASSERT_EQ(fresh.open(kUsb, 1), Status::Ok);
    ASSERT_EQ(fresh.telegram(request(t::Request(0x0403, 13)), 200, answer), Status::Ok);
    t::Request read(t::READ_EEPROM, 13);
    read.u32(4, 0).u32(8, 0);
    ASSERT_EQ(fresh.telegram(request(read), 200, answer), Status::Ok);
    // The read data starts at offset 12 of the answer. Any value but 0x5A shows that Reset
    // discarded the write.
    EXPECT_NE(answer[12], 0x5A);
}

TEST(RigServer, SurvivesMalformedFrames) {
    TempFolder folder;
    ServedRig served(folder);
    // Raw local sockets bypass RigClient, so the test can send frames the client would never
    // build.
    auto raw = [&] { return platform::LocalSocket::connect(served.socket_path, 1000); };

    // Fields that do not parse get BadRequest and the connection stays usable.
    {
        platform::LocalSocket s = raw();
        const std::vector<std::vector<std::uint8_t>> payloads = {
            {},                                   // no operation byte
            {0x01},                               // open without fields
            {0x01, 9, 0, 0},                      // too many interface types
            {0x03, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0}, // telegram text longer than the frame
            {0x13, 1, 0, 0},                      // fault without text
            {0x7E},                               // unknown operation
            {0x10, 0},                            // status with a stray byte
        };
        for (const auto& p : payloads) {
            // Each payload goes out as a well-formed frame, so only its content is malformed. The
            // server must answer each one with BadRequest and keep reading on the same socket.
            ASSERT_EQ(rig::send_frame(s, p, 1000), platform::IoResult::Ok);
            std::vector<std::uint8_t> in;
            ASSERT_EQ(rig::recv_frame(s, in, rig::kMaxResponseFrame, 2000), platform::IoResult::Ok);
            rig::Reader r(in);
            // The response's first byte is skipped; the status follows it as a u32.
            r.u8();
            EXPECT_EQ(static_cast<Status>(r.u32()), Status::BadRequest);
        }
    }
    // A frame longer than any request ends the connection.
    {
        platform::LocalSocket s = raw();
        // The first four bytes form the frame's length prefix, as the random loop below also
        // writes it, and announce far more than any request may hold. The server closes rather
        // than wait for that many bytes, which shows as Closed on the next receive.
        const std::uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0x7F, 0x10};
        ASSERT_EQ(s.send_all(huge, sizeof huge, 1000), platform::IoResult::Ok);
        std::uint8_t byte = 0;
        EXPECT_EQ(s.recv_exact(&byte, 1, 2000), platform::IoResult::Closed);
    }
    // Random garbage, and connections that stop mid-frame.
    std::mt19937 gen(12345);
    for (int i = 0; i < 100; ++i) {
        platform::LocalSocket s = raw();
        // Junk lengths run from 0 to 63 bytes.
        std::vector<std::uint8_t> junk(gen() % 64);
        for (auto& b : junk)
            b = static_cast<std::uint8_t>(gen());
        // On even iterations with at least 4 bytes, the prefix is set to the remaining length plus
        // 0, 1 or 2. For 20 bytes it says 16, 17 or 18, so the frame is either complete or leaves
        // the server waiting for bytes that never come. Odd iterations send plain noise.
        if (junk.size() >= 4 && (i % 2) == 0)
            t::put_u32(junk.data(), static_cast<std::uint32_t>(junk.size() - 4 + gen() % 3));
        // The send result is ignored because the server may already have dropped the connection.
        s.send_all(junk.data(), junk.size(), 1000);
    }
    // The rig still serves.
    RigClient c = connected(served);
    ASSERT_EQ(c.open(kUsb, 0), Status::Ok);
    std::vector<std::uint8_t> answer;
    EXPECT_EQ(c.telegram(type_request(), 200, answer), Status::Ok);
}

TEST(RigServer, ClientsOfDifferentCamerasRunAtOnce) {
    TempFolder folder;
    ServedRig served(folder);
    constexpr int kRounds = 200;
    std::atomic<int> failures{0};
    // Each worker opens its own camera (board 0 or 1) on its own connection. It counts every
    // failed step in the shared atomic instead of asserting, and the main thread checks the total
    // after both threads join.
    auto worker = [&](std::uint32_t board, std::uint8_t pattern) {
        RigClient c;
        if (!c.connect(served.socket_path) || c.open(kUsb, board) != Status::Ok) {
            ++failures;
            return;
        }
        std::vector<std::uint8_t> answer;
        if (c.telegram(request(t::Request(0x0403, 13)), 200, answer) != Status::Ok)
            ++failures;
        for (int i = 0; i < kRounds; ++i) {
            // Addresses cycle through 0, 16, …, 112, so each worker keeps rewriting the same eight
            // blocks of its own eeprom. pattern + i wraps in a byte, so the data changes every
            // round.
            const std::uint32_t addr = static_cast<std::uint32_t>(i % 8) * 16;
            // 13 + 16 = 29 bytes: the fixed part plus 16 data bytes. Start and end addresses are
            // inclusive, addr to addr + 15.
            t::Request w(t::WRITE_EEPROM, 13 + 16);
            std::vector<std::uint8_t> data(16, static_cast<std::uint8_t>(pattern + i));
            w.u32(4, addr).u32(8, addr + 15).bytes(12, data);
            t::Request r(t::READ_EEPROM, 13);
            r.u32(4, addr).u32(8, addr + 15);
            // A read answer is 269 bytes with the data from offset 12, and it must hold exactly
            // the bytes written in the same round.
            if (c.telegram(request(w), 200, answer) != Status::Ok ||
                c.telegram(request(r), 200, answer) != Status::Ok || answer.size() != 269 ||
                !std::equal(data.begin(), data.end(), answer.begin() + 12))
                ++failures;
        }
    };
    std::thread a(worker, 0, 0x10);
    std::thread b(worker, 1, 0x80);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}

// Drives Rig directly, without a server, to check save_state and load_state across two Rig objects
// that share one state file.
TEST(RigState, ContentModeAndVersionsOutliveTheRig) {
    TempFolder folder;
    const std::string state = folder.file("state");
    std::vector<std::uint8_t> written;
    {
        Rig rig(parse_test_rig(), 0.0, state);
        // There is no state file yet, so nothing is restored.
        EXPECT_EQ(rig.load_state(), 0u);
        OpenCamera cam;
        ASSERT_EQ(rig.open(kUsb, 0, 1, cam), Status::Ok);
        auto send = [&](t::Request r) {
            const Outcome o = rig.telegram(cam, 1, request(std::move(r)), rig_now_us());
            EXPECT_EQ(o.kind, Outcome::Kind::Answer);
            return o.answer;
        };
        t::Request sw(t::SWITCH_BOOT_MODE, 41);
        // The guard at offset 36 is computed from the same two values written at offsets 32 and 4.
        // The camera restarts on the switch, so it is opened again before the next telegram.
        sw.u32(4, 0x100).u32(32, 7).u32(36, t::boot_switch_guard(7, 0x100));
        send(sw);
        ASSERT_EQ(rig.open(kUsb, 0, 1, cam), Status::Ok); // it restarted
        // The 0x0203 request comes before the flash erase and write.
        send(t::Request(0x0203, 13));
        send(t::Request(t::ERASEFLASH, 13));
        // Fifteen bytes are written at flash address 0x20. After reloading, the status must report
        // version V03.04 and variant 9 from this image.
        written = {'Q', 'V', 'R', 'V', 4, 3, 9, 0, 0, 0, 0, 0, 0, 0, 0x42};
        // 13 + 15 = 28 bytes, and the end address 0x20 + 14 is inclusive.
        t::Request w(t::WRITE_FLASH, 13 + written.size());
        w.u32(4, 0x20)
            .u32(8, 0x20 + static_cast<std::uint32_t>(written.size()) - 1)
            .bytes(12, written);
        send(w);
        send(t::Request(t::CLOSE_DEVICE, 13));
        send(t::Request(t::REBOOT_CAMERA, 5)); // unvalidated: comes back in the boot loader
        // save_state has to run before the block ends and the Rig is destroyed.
        ASSERT_TRUE(rig.save_state());
    }
    Rig again(parse_test_rig(), 0.0, state);
    // All four cameras of the rig file match their saved entries and are restored.
    EXPECT_EQ(again.load_state(), 4u);
    const std::string json = again.status_json();
    EXPECT_NE(json.find("\"mode\": \"bootloader\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"version\": \"V03.04\", \"variant\": 9"), std::string::npos) << json;
    OpenCamera cam;
    ASSERT_EQ(again.open(kUsb, 0, 1, cam), Status::Ok);
    // The same 0x0203 request comes before the flash read; its outcome is not checked.
    again.telegram(cam, 1, request(t::Request(0x0203, 13)), rig_now_us());
    t::Request r(t::READ_FLASH, 13);
    r.u32(4, 0x20).u32(8, 0x20 + static_cast<std::uint32_t>(written.size()) - 1);
    const Outcome o = again.telegram(cam, 1, request(r), rig_now_us());
    // The data at offset 12 of the 269-byte answer must match what was written before the save.
    ASSERT_EQ(o.answer.size(), 269u);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), o.answer.begin() + 12));

    // A camera described differently in the rig file starts afresh.
    std::string changed = rig_with_many_devices();
    // Replacing the 12 characters "name = first" makes camera 1001's description differ from the
    // saved one. Only three cameras are restored, and 1001 is back at the rig file's fpga version
    // V02.10.
    changed.replace(changed.find("name = first"), 12, "name = other");
    Rig replaced(parse_test_rig(changed), 0.0, state);
    EXPECT_EQ(replaced.load_state(), 3u);
    EXPECT_NE(replaced.status_json().find("\"version\": \"V02.10\""), std::string::npos);
}

} // namespace
} // namespace qvr::sim::testing
