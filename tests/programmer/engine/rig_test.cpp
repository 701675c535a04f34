// The channel, the device commands and CProgrammer's camera operations
// against simulated cameras: a private qvr-camsim serving rigs/channel.ini,
// reached through the jov_usb stand-in library found by its default name.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "common/qvr_telegram.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "programmer/engine/CCamUpdate_if.h"
#include "programmer/engine/CProgrammer.h"
#include "programmer/engine/DeviceCommands.h"
#include "programmer/interface/CInterfaceDllList.h"
#include "tests/support/private_rig.h"

using namespace qvr;
namespace tg = qvr::telegram;

namespace {

// Runs the device command functions, the CCamUpdate_if channel and CProgrammer's camera queries
// against three simulated cameras served by one test_support::PrivateRig, started once for the
// whole suite from channel.ini. Connect opens one board through a one-entry CInterfaceDllList and
// hands it to a fresh channel, and Fault arms a camera error by serial through the rig. The serial
// constants name the camera on each board, and each command here uses kTimeout. SetUp fails every
// test with the rig's start error when the rig is not ready.
constexpr std::uint32_t kTimeout = 1000;
constexpr std::uint32_t kFifteen = 1001; // board 0
constexpr std::uint32_t kClassic = 1002; // board 1, older firmware
constexpr std::uint32_t kInBoot = 1003;  // board 2

// DevCode of device k of the fifteen-device camera: OPEN_DEVICE word 0x(k+1)03.
constexpr std::uint32_t DevCode(std::uint32_t k) {
    // Sets the second byte to k + 1: DevCode(3) = 0x01500403 and DevCode(14) = 0x01500F03. k must
    // stay below 255, or the value spills into the next byte.
    return 0x01500003u | ((k + 1) << 8);
}

class RigTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Started once and held by a raw pointer until TearDownTestSuite. A failure is kept in
        // ready_ and error_ for SetUp to report in each test, and UseHere runs only after a
        // successful Start.
        rig_ = new test_support::PrivateRig("channel-rig");
        std::string error;
        ready_ = rig_->Start(QVR_TEST_RIG_DIR "/channel.ini", 0.0, &error) && rig_->UseHere();
        error_ = error;
    }
    static void TearDownTestSuite() {
        delete rig_;
        rig_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ready_) << error_; }

    // The three boards through the default library of interface type 3.
    struct Connection {
        CInterfaceDllList list{1};
        CCamUpdate_if channel;
    };
    // The Connection lives on the heap, so the channel's pointer to the list entry stays valid
    // while both live. EXPECT is used because ASSERT cannot return from a function that returns a
    // value.
    std::unique_ptr<Connection> Connect(int board) {
        auto c = std::make_unique<Connection>();
        InterfaceDlldesc& d = c->list.Descriptors()[0];
        d.interfacetype = 3;
        d.boardmask = 0x7;
        // Mask 0x7 selects boards 0 to 2, which must yield three entries.
        EXPECT_EQ(c->list.Build(c->list.Descriptors(), 1), QVR_NOERROR);
        EXPECT_EQ(c->list.Count(), 3);
        EXPECT_EQ(c->list.Open(board), QVR_NOERROR) << "board " << board;
        c->channel.SetInterfaceDll(c->list.Get(board));
        return c;
    }

    // Arms a camera fault through the rig's control command.
    static void Fault(std::uint32_t serial, const std::vector<std::string>& args) {
        // ASSERT here leaves only Fault; the calling test goes on.
        ASSERT_TRUE(rig_->Fault(serial, args));
    }

    static inline test_support::PrivateRig* rig_ = nullptr;
    static inline bool ready_ = false;
    static inline std::string error_;
};

TEST_F(RigTest, IdentityAndVersionsOfFifteenDevices) {
    auto c = Connect(0);
    EXPECT_STREQ(c->list.DisplayName(0), "jov_usb Port0");
    EXPECT_EQ(c->list.Get(0)->CameraSerial(), static_cast<std::int32_t>(kFifteen));
    CProgrammer prog;
    prog.SetCamera(&c->channel);
    EXPECT_EQ(prog.GetCamType(), 0x1340);
    EXPECT_EQ(prog.GetCamSubtype(), 7);
    EXPECT_EQ(prog.GetCamSerial(), kFifteen);

    struct Case {
        std::uint32_t dev;
        ErrorWord result;
        std::uint8_t major, minor;
        std::uint16_t variant;
    } cases[] = {
        {0, 0, 1, 20, 0x40},   {9, 0, 10, 29, 0x49},
        {12, 0, 13, 32, 0x4C}, // entry 2 of block 1
        {14, 0, 15, 34, 0x4E}, {15, QVR_ERROR_PROG_DEVICE_NOT_FOUND, 0, 0, 0xFFFF},
    };
    for (const Case& k : cases) {
        DeviceVersion v;
        // The cases fit major = dev + 1, minor = dev + 20 and variant = 0x40 + dev. Device 15 lies
        // beyond the fifteen devices (0..14), and its failed lookup still leaves 0, 0, 0xFFFF in
        // v.
        EXPECT_EQ(prog.GetCameraDeviceVersion(k.dev, &v), k.result) << k.dev;
        EXPECT_EQ(v.bMajorRev, k.major) << k.dev;
        EXPECT_EQ(v.bMinorRev, k.minor) << k.dev;
        EXPECT_EQ(v.wVariant, k.variant) << k.dev;
    }
}

TEST_F(RigTest, OlderFirmwareFallsBackForBootStateVersionsAndProbe) {
    auto c = Connect(1);
    int in_boot = -1;
    // Board 1 answers the boot-state query too, and it runs its application.
    EXPECT_EQ(IsBootloader(&c->channel, &in_boot), QVR_NOERROR);
    EXPECT_EQ(in_boot, 0);

    CProgrammer prog;
    prog.SetCamera(&c->channel);
    EXPECT_EQ(prog.GetCamType(), 0x1210);
    EXPECT_EQ(prog.GetCamSerial(), kClassic);
    DeviceVersion v;
    ASSERT_EQ(prog.GetCameraDeviceVersion(1, &v), QVR_NOERROR);
    EXPECT_EQ(v.bMajorRev, 1);
    EXPECT_EQ(v.bMinorRev, 3);

    // The open is refused for probing, and the firmware knows no probe: go on.
    Fault(kClassic, {"error", "word=0x80001052", "cmd=0x0203", "times=1"});
    EXPECT_EQ(ProbeOpenDevice(&c->channel, 0x01210203, kTimeout), QVR_NOERROR);
    // An accepted open is never a successful probe.
    EXPECT_EQ(ProbeOpenDevice(&c->channel, 0x01210203, kTimeout), QVR_ERROR_PROG_PROBE_FAILED);
    // The close succeeds because the accepted probe left the device open.
    EXPECT_EQ(CloseDevice(&c->channel, kTimeout), QVR_NOERROR);
}

TEST_F(RigTest, ProbeOpenOnCurrentFirmware) {
    auto c = Connect(0);
    // A device code the camera does not know: "not supported" is success.
    EXPECT_EQ(ProbeOpenDevice(&c->channel, 0x0150EE03, kTimeout), QVR_NOERROR);
    // Refused open, then a probe with nothing open: refused again.
    Fault(kFifteen, {"error", "word=0x80001052", "cmd=0x0203", "times=1"});
    // Unlike on the older firmware, a refused open on current firmware is a failed probe.
    EXPECT_EQ(ProbeOpenDevice(&c->channel, DevCode(1), kTimeout), QVR_ERROR_PROG_PROBE_FAILED);
    EXPECT_EQ(CloseDevice(&c->channel, kTimeout), 0x80001010u); // nothing was opened
}

TEST_F(RigTest, FlashAndEepromBlocksRoundTrip) {
    auto c = Connect(0);
    CCamUpdate* cam = &c->channel;
    std::vector<std::uint8_t> data(256);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 13 + 5);
    // The uint32 sum of the 256 bytes, which the camera's checksum must match.
    const std::uint32_t sum = std::accumulate(data.begin(), data.end(), 0u);

    ASSERT_EQ(CheckOpenDevice(cam, DevCode(3), kTimeout), QVR_NOERROR);
    EXPECT_EQ(EraseFlash(cam, kTimeout), QVR_NOERROR);
    EXPECT_EQ(WriteFlash(cam, 0x200, 256, data.data(), kTimeout), QVR_NOERROR);
    std::vector<std::uint8_t> back(256, 0);
    EXPECT_EQ(ReadFlash(cam, 0x200, 256, back.data(), kTimeout), QVR_NOERROR);
    EXPECT_EQ(back, data);
    std::uint8_t sixteen[16] = {};
    // A shorter read inside the written range returns bytes 16..31 of the data.
    EXPECT_EQ(ReadFlash(cam, 0x210, 16, sixteen, kTimeout), QVR_NOERROR);
    EXPECT_TRUE(std::equal(sixteen, sixteen + 16, data.begin() + 16));
    EXPECT_EQ(WriteChecksum(cam, 0x200, 0x2FF, sum + 1, kTimeout), 0x80001015u); // mismatch
    EXPECT_EQ(WriteChecksum(cam, 0x200, 0x2FF, sum, kTimeout), QVR_NOERROR);
    std::uint32_t a = 0, b = 0, s = 0;
    // The read-back returns the range and sum just accepted: 0x200..0x2FF inclusive.
    EXPECT_EQ(ReadChecksum(cam, &a, &b, &s, kTimeout), QVR_NOERROR);
    EXPECT_EQ(a, 0x200u);
    EXPECT_EQ(b, 0x2FFu);
    EXPECT_EQ(s, sum);
    // The wrong kind of command for a flash device is the camera's error.
    EXPECT_EQ(EraseEEprom(cam, kTimeout), 0x80001014u);
    EXPECT_EQ(CloseDevice(cam, kTimeout), QVR_NOERROR);

    ASSERT_EQ(CheckOpenDevice(cam, DevCode(14), kTimeout), QVR_NOERROR);
    EXPECT_EQ(EraseEEprom(cam, kTimeout), QVR_NOERROR);
    EXPECT_EQ(WriteEEprom(cam, 0x10, 7, data.data(), kTimeout), QVR_NOERROR);
    std::uint8_t seven[7] = {};
    EXPECT_EQ(ReadEEprom(cam, 0x10, 7, seven, kTimeout), QVR_NOERROR);
    EXPECT_TRUE(std::equal(seven, seven + 7, data.begin()));
    std::uint8_t untouched[4] = {1, 2, 3, 4};
    EXPECT_EQ(ReadEEprom(cam, 0xFFE, 4, untouched, kTimeout), 0x80001013u); // beyond the device
    // A failed read leaves the caller's buffer as it was.
    EXPECT_EQ(untouched[0], 1);
    EXPECT_EQ(CloseDevice(cam, kTimeout), QVR_NOERROR);
}

TEST_F(RigTest, BootModeSwitchesValidationRebootAndReconnect) {
    auto c = Connect(2);
    CCamUpdate_if& ch = c->channel;
    int in_boot = -1;
    ASSERT_EQ(IsBootloader(&ch, &in_boot), QVR_NOERROR);
    EXPECT_EQ(in_boot, 1);
    EXPECT_EQ(SetFWValidationStatus(&ch, 1, kTimeout), QVR_NOERROR);

    // The camera checks the guard word; its answer's state must fit the target.
    ASSERT_EQ(SwitchBootMode(&ch, tg::kSwitchTargetApplication), QVR_NOERROR);
    ASSERT_EQ(ch.CloseCamera(), QVR_NOERROR);
    std::uint8_t answer[23];
    const tg::Request req(tg::GET_CAMERA_TYPE, 5);
    // After CloseCamera, commands fail with CHANNEL_CLOSED instead of reaching the camera.
    EXPECT_EQ(ch.SendCommand(req.data(), 5, answer, 23, 200), QVR_ERROR_PROG_CHANNEL_CLOSED);

    // Retries every 20 ms for up to 10 s, since the camera needs time to come back after a mode
    // switch or reboot.
    auto reconnect = [&ch] {
        const std::uint32_t start = platform::tick_count();
        ErrorWord r = ch.Reconnect();
        while (r != QVR_NOERROR && platform::ticks_since(start) < 10000) {
            platform::sleep_ms(20);
            r = ch.Reconnect();
        }
        return r;
    };
    ASSERT_EQ(reconnect(), QVR_NOERROR);
    EXPECT_EQ(ch.SendCommand(req.data(), 5, answer, 23, 200), QVR_NOERROR);
    ASSERT_EQ(IsBootloader(&ch, &in_boot), QVR_NOERROR);
    EXPECT_EQ(in_boot, 0);

    ASSERT_EQ(SwitchBootMode(&ch, tg::kSwitchTargetBootloader), QVR_NOERROR);
    ch.CloseCamera();
    ASSERT_EQ(reconnect(), QVR_NOERROR);
    ASSERT_EQ(IsBootloader(&ch, &in_boot), QVR_NOERROR);
    EXPECT_EQ(in_boot, 1);

    EXPECT_EQ(SendRebootCamera(&ch), QVR_NOERROR);
    ch.CloseCamera();
    ASSERT_EQ(reconnect(), QVR_NOERROR);
    CProgrammer prog;
    prog.SetCamera(&ch);
    // After the reboot the same board is reached again: the serial is still kInBoot.
    EXPECT_EQ(prog.GetCamSerial(), kInBoot);
}

} // namespace
