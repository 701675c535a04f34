// qvr-camsim as a process: several client processes at once, state across a
// restart of the rig, the control command line and a clean stop.
#include <filesystem>

#include "common/qvr_telegram.h"
#include "platform/file.h"
#include "sim/rig/client.h"
#include "tests/sim/jov_binding.h"
#include "tests/sim/rig_fixture.h"
#include "tests/support/private_rig.h"

namespace qvr::sim::testing {
namespace {

namespace t = qvr::telegram;
using rig::Status;

// qvr-camsim is looked for in the parent of the folder that holds the test executable.
std::string camsim() {
    return platform::join_path(platform::parent_folder(platform::executable_dir()), "qvr-camsim");
}
// The helper client lives in the same folder as the test executable.
std::string helper() {
    return platform::join_path(platform::executable_dir(), "sim_helper_standin_client");
}

class CamsimProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // Every telegram takes 2 ms of simulated time, so concurrent clients overlap.
        std::string text = kTestRig;
        // The 21 characters are exactly "[rig]\ntime_scale = 0\n". Removing time_scale lets
        // serve's scale take effect; if kTestRig lacked the text, find would return npos and
        // replace would throw.
        text.replace(text.find("[rig]\ntime_scale = 0\n"), 21, "[rig]\n");
        std::size_t pos = 0;
        while ((pos = text.find("[camera]\n", pos)) != std::string::npos) {
            // Adds latency_us after each camera header. Advancing pos by 9 moves past that header,
            // so it is not found and extended again.
            text.insert(pos + 9, "latency_us = 2000\n");
            pos += 9;
        }
        ASSERT_TRUE(platform::write_file_atomic(folder.file("rig.ini"), text));
        // The socket and state folder come from PrivateRig and are used by serve, ctl and the
        // second-rig check.
        socket = rig.Socket();
        state = rig.StateFolder();
    }

    void serve(double scale = 1.0) {
        std::string error;
        EXPECT_TRUE(rig.Start(folder.file("rig.ini"), scale, &error)) << error;
    }

    void stop() { EXPECT_EQ(rig.Stop(), 0); }

    // Runs "qvr-camsim ctl" with the given arguments and environment, and returns its exit code,
    // or -1 if it does not finish within the wait.
    int ctl(const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
        std::vector<std::string> all = {"ctl"};
        all.insert(all.end(), args.begin(), args.end());
        platform::ChildProcess p = platform::ChildProcess::start(camsim(), all, env);
        int code = -1;
        EXPECT_TRUE(p.wait(10000, &code));
        return code;
    }

    // Sends a Status request with an empty body and reads the reply as text, bounded by
    // kMaxResponseFrame.
    std::string status() {
        rig::RigClient c;
        EXPECT_TRUE(c.connect(socket));
        const rig::Response r = c.call(rig::Op::Status, {}, 5000);
        rig::Reader in(r.body);
        return in.text_string(rig::kMaxResponseFrame);
    }

    TempFolder folder;
    test_support::PrivateRig rig;
    std::string socket;
    std::string state;
};

TEST_F(CamsimProcess, TwoProcessesTalkToTwoCamerasAtOnce) {
    serve();
    const std::vector<std::pair<std::string, std::string>> env = {{"QVR_SIM_SOCKET", socket}};
    // Both helpers run at the same time against the rig served at scale 1.0, where each telegram
    // takes 2 ms, so their exchanges overlap. Both must exit with code 0.
    platform::ChildProcess a =
        platform::ChildProcess::start(helper(), {"jov_usb.dll", "0", "150", "0x10"}, env);
    platform::ChildProcess b =
        platform::ChildProcess::start(helper(), {"jov_usb.dll", "1", "150", "0x80"}, env);
    ASSERT_TRUE(a.valid());
    ASSERT_TRUE(b.valid());
    int code_a = -1, code_b = -1;
    ASSERT_TRUE(a.wait(30000, &code_a));
    ASSERT_TRUE(b.wait(30000, &code_b));
    EXPECT_EQ(code_a, 0);
    EXPECT_EQ(code_b, 0);
    stop();
}

TEST_F(CamsimProcess, StateSurvivesARestartOfTheRig) {
    serve(0.0);
    // After the reboot, the status must report V05.06 and variant 4 from this record.
    const std::vector<std::uint8_t> record = {'Q', 'V', 'R', 'V', 6, 5, 4, 0, 0, 0, 0, 0, 0, 0};
    {
        rig::RigClient c;
        ASSERT_TRUE(c.connect(socket));
        const std::uint16_t usb[] = {3};
        ASSERT_EQ(c.open(usb, 1), Status::Ok);
        std::vector<std::uint8_t> answer;
        // send seals each request before it goes out, so callers can chain setters on it first.
        auto send = [&](t::Request r) {
            r.seal();
            return c.telegram({r.data(), r.size()}, 500, answer);
        };
        ASSERT_EQ(send(t::Request(0x0403, 13)), Status::Ok);
        // The range runs from 0x40 to 0x40 + 14 - 1 = 0x4D, which is inclusive, and the record
        // bytes start at offset 12 of the telegram.
        t::Request w(t::WRITE_EEPROM, 13 + record.size());
        w.u32(4, 0x40)
            .u32(8, 0x40 + static_cast<std::uint32_t>(record.size()) - 1)
            .bytes(12, record);
        ASSERT_EQ(send(w), Status::Ok);
        ASSERT_EQ(send(t::Request(t::CLOSE_DEVICE, 13)), Status::Ok);
        // Rebooting makes the camera report the version now stored in its EEPROM, as the status
        // check below shows.
        ASSERT_EQ(send(t::Request(t::REBOOT_CAMERA, 5)), Status::Ok);
    }
    ASSERT_NE(status().find("\"version\": \"V05.06\", \"variant\": 4"), std::string::npos);
    ASSERT_EQ(ctl({"--socket", socket, "unplug", "1001"}), 0);
    stop();
    EXPECT_FALSE(std::filesystem::exists(socket)); // a clean stop removes its socket

    // The restarted rig reloads from the state folder both the stored version and the unplugged
    // state that ctl set.
    serve(0.0);
    const std::string json = status();
    EXPECT_NE(json.find("\"version\": \"V05.06\", \"variant\": 4"), std::string::npos) << json;
    EXPECT_NE(json.find("\"plugged\": false"), std::string::npos) << json;
    rig::RigClient c;
    ASSERT_TRUE(c.connect(socket));
    const std::uint16_t usb[] = {3};
    ASSERT_EQ(c.open(usb, 1), Status::Ok);
    std::vector<std::uint8_t> answer;
    t::Request open(0x0403, 13);
    open.seal();
    ASSERT_EQ(c.telegram({open.data(), open.size()}, 500, answer), Status::Ok);
    // The same range is read back, and the reply carries the record from offset 12.
    t::Request r(t::READ_EEPROM, 13);
    r.u32(4, 0x40).u32(8, 0x40 + static_cast<std::uint32_t>(record.size()) - 1).seal();
    ASSERT_EQ(c.telegram({r.data(), r.size()}, 500, answer), Status::Ok);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), answer.begin() + 12));

    // Reset goes back to the rig file, also in the state folder.
    ASSERT_EQ(ctl({"--socket", socket, "reset"}), 0);
    EXPECT_NE(status().find("\"version\": \"V01.01\""), std::string::npos);
    stop();
}

TEST_F(CamsimProcess, CommandLine) {
    serve(0.0);
    // Exit codes seen here: 0 for success, 1 when the rig refuses (unknown serial 42 or fault
    // kind), 2 for a malformed command, and 3 when no rig answers on the socket.
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"--socket", socket, "status"}, 0},
        {{"--socket", socket, "unplug", "1002"}, 0},
        {{"--socket", socket, "plug", "1002"}, 0},
        {{"--socket", socket, "fault", "1002", "noanswer", "cmd=0x0110", "times=2"}, 0},
        {{"--socket", socket, "fault", "1002", "clear"}, 0},
        {{"--socket", socket, "unplug", "42"}, 1},
        {{"--socket", socket, "fault", "1002", "explode"}, 1},
        {{"--socket", socket, "unplug", "many"}, 2},
        {{"--socket", socket, "fly"}, 2},
        {{"--socket", folder.file("nobody.sock"), "status"}, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ctl(c.args), c.code) << c.args.back();
    // The socket comes from QVR_SIM_SOCKET when not given.
    EXPECT_EQ(ctl({"status"}, {{"QVR_SIM_SOCKET", socket}}), 0);
    EXPECT_EQ(ctl({"status"}, {{"QVR_SIM_SOCKET", folder.file("nobody.sock")}}), 3);

    // A second rig on the same socket is refused; a bad rig file too.
    platform::ChildProcess second = platform::ChildProcess::start(
        camsim(), {"serve", "--rig", folder.file("rig.ini"), "--socket", socket, "--state", state});
    int code = -1;
    ASSERT_TRUE(second.wait(10000, &code));
    EXPECT_EQ(code, 3);
    ASSERT_TRUE(platform::write_file_atomic(folder.file("bad.ini"), "[camera]\nserial=x\n"));
    platform::ChildProcess bad = platform::ChildProcess::start(
        camsim(), {"serve", "--rig", folder.file("bad.ini"), "--socket", folder.file("b.sock")});
    ASSERT_TRUE(bad.wait(10000, &code));
    EXPECT_EQ(code, 2);
    stop();
}

} // namespace
} // namespace qvr::sim::testing
