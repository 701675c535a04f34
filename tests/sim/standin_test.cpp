// The stand-in interface libraries, loaded by their ".dll" names through the
// platform layer and talking to a rig served from this process.
#include <cstring>

#include "common/qvr_telegram.h"
#include "sim/camera/firmware_errors.h"
#include "sim/rig/client.h"
#include "tests/sim/jov_binding.h"
#include "tests/sim/rig_fixture.h"

namespace qvr::sim::testing {
namespace {

namespace t = qvr::telegram;

// The error words the tests compare results against; programmer_message_class and is_device_lost
// interpret them.
constexpr ErrorWord kNoDriver = 0x805A2006u;
constexpr ErrorWord kNotInit = 0x805A2001u;
constexpr ErrorWord kDeviceLost = 0x805A2015u;
constexpr ErrorWord kTimeout = 0xA05A2005u;
constexpr ErrorWord kWrongValue = 0xA05A2001u;
constexpr ErrorWord kChecksum = 0x805A2008u;

// Each test builds a ServedRig in its own TempFolder and calls use_rig before opening, so the
// loaded library finds that rig through QVR_SIM_SOCKET.
class StandIn : public ::testing::Test {
protected:
    void use_rig(const ServedRig& rig) {
        ASSERT_TRUE(platform::set_env("QVR_SIM_SOCKET", rig.socket_path));
    }
    // Ends the test with the library's reason when loading fails.
    void load(JovLibrary& lib, const std::string& name) {
        std::string reason;
        ASSERT_TRUE(lib.load(name, &reason)) << name << ": " << reason;
    }
    /// GET_CAMERA_TYPE with its checksum byte left unset, as the programmer sends it.
    static ErrorWord camera_type(const JovLibrary& lib, void* handle, std::uint8_t* answer,
                                 std::uint32_t size = 23) {
        // Without a size argument the answer buffer is 23 bytes; the first test shows the checksum
        // would land at index 22 and is left untouched.
        std::uint8_t req[5] = {0x10, 0x01, 0x05, 0x00, 0xEE};
        return lib.command(handle, req, 5, answer, size);
    }
    // Uses its own RigClient connection to the rig's socket and sends Op::Fault with the serial,
    // then the text. The tests below show that such a fault hits one matching command only.
    void fault(const ServedRig& rig, std::uint32_t serial, const std::string& text) {
        rig::RigClient ctl;
        ASSERT_TRUE(ctl.connect(rig.socket_path));
        rig::Writer w;
        w.u32(serial).text(text);
        ASSERT_EQ(ctl.call(rig::Op::Fault, w.bytes(), 2000).status, rig::Status::Ok);
    }

    TempFolder folder;
};

TEST_F(StandIn, OpensACameraByDllNameAndExchangesATelegram) {
    ServedRig rig(folder);
    use_rig(rig);
    JovLibrary lib;
    load(lib, "jov_usb.dll");
    void* handle = nullptr;
    ASSERT_EQ(lib.open(0, &handle), 0u);
    ASSERT_NE(handle, nullptr);
    std::uint8_t answer[32];
    // Fills with 0xCC so that bytes the library did not write can be spotted afterwards.
    std::memset(answer, 0xCC, sizeof answer);
    ASSERT_EQ(camera_type(lib, handle, answer), 0u);
    EXPECT_EQ(t::get_u16(answer), 0x0190);
    EXPECT_EQ(t::get_u16(answer + 4), 0x1340);
    EXPECT_EQ(t::get_u32(answer + 8), 1001u);
    EXPECT_EQ(answer[22], 0xCC); // the checksum byte is not handed over
    ASSERT_EQ(lib.close(&handle), 0u);
    EXPECT_EQ(handle, nullptr);
    // With a pointer the library never handed out, command returns kNoDriver.
    EXPECT_EQ(camera_type(lib, reinterpret_cast<void*>(0x10), answer), kNoDriver);
}

TEST_F(StandIn, WithoutARigOpeningFailsLikeMissingHardware) {
    // No server listens on this path in the test's folder.
    ASSERT_TRUE(platform::set_env("QVR_SIM_SOCKET", folder.file("nobody.sock")));
    JovLibrary lib;
    load(lib, "jov_usb.dll");
    // Starts non-null so the check below proves that a failed open clears the handle.
    void* handle = reinterpret_cast<void*>(0x1234);
    const ErrorWord e = lib.open(0, &handle);
    EXPECT_EQ(e, kNoDriver);
    EXPECT_EQ(programmer_message_class(e), 6000); // "Cannot open camera interface"
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(lib.available(0), kNoDriver);
    // A null handle pointer is an argument error (kWrongValue), not kNoDriver.
    EXPECT_EQ(lib.open(0, nullptr), kWrongValue);
    void* none = nullptr;
    EXPECT_EQ(lib.close(&none), kNoDriver);
}

TEST_F(StandIn, EachLibraryReachesItsOwnInterface) {
    ServedRig rig(folder);
    use_rig(rig);
    // Each case names the library, the interface number passed to available and open, the error
    // both must return, and the serial the opened camera must report. Both 1 and 0x3101 reach
    // serial 1002, and the name without ".dll" fails.
    struct Case {
        const char* dll;
        std::uint32_t number;
        ErrorWord open;
        std::uint32_t serial;
    } cases[] = {
        {"jov_usb.dll", 1, 0, 1002},         {"jov_usb.dll", 0x3101, 0, 1002}, // mode bits ignored
        {"jov_usb.dll", 2, kNoDriver, 0},    {"jov_cl_ser.dll", 2, 0, 1003},
        {"jov_gige.dll", 0, 0, 1004},        {"jov_1394.dll", 0, kNoDriver, 0},
        {"jov_usb3", 0, kNoDriver, 0},       {"jov_coax.dll", 0, kNoDriver, 0},
        {"jov_libusb.dll", 0, kNoDriver, 0},
    };
    for (const Case& c : cases) {
        JovLibrary lib;
        load(lib, c.dll);
        void* handle = nullptr;
        EXPECT_EQ(lib.available(c.number), c.open) << c.dll << " " << c.number;
        ASSERT_EQ(lib.open(c.number, &handle), c.open) << c.dll << " " << c.number;
        // A failed open leaves no handle to close.
        if (c.open != 0)
            continue;
        std::uint8_t answer[23];
        ASSERT_EQ(camera_type(lib, handle, answer), 0u);
        EXPECT_EQ(t::get_u32(answer + 8), c.serial);
        EXPECT_EQ(lib.close(&handle), 0u);
    }
}

TEST_F(StandIn, OneOpenPerCameraAndOpenBlockValue) {
    ServedRig rig(folder);
    use_rig(rig);
    JovLibrary lib;
    load(lib, "jov_cl_ser.dll");
    void* first = nullptr;
    void* second = nullptr;
    char name[] = "comport";
    JOV_OpenStruct block{};
    block.open_name = name;
    block.OpenStructVal = 115200;
    // The block's OpenStructVal becomes the transfer value read back below.
    ASSERT_EQ(lib.open_ext(0x3102, &first, &block), 0u);
    // A second open of the same camera is refused with kNotInit while the first is open.
    EXPECT_EQ(lib.open(2, &second), kNotInit);
    std::uint32_t value = 0;
    ASSERT_EQ(lib.get_transfer(first, &value, 4), 0u);
    EXPECT_EQ(value, 115200u);
    value = 9600;
    ASSERT_EQ(lib.set_transfer(first, &value, 4), 0u);
    std::uint32_t back[2] = {};
    // A buffer larger than four bytes is accepted; the value lands in its first word.
    ASSERT_EQ(lib.get_transfer(first, back, sizeof back), 0u);
    EXPECT_EQ(back[0], 9600u);
    EXPECT_EQ(lib.get_transfer(first, nullptr, 4), kWrongValue);
    EXPECT_EQ(lib.get_transfer(nullptr, back, 4), kNoDriver);
    ASSERT_EQ(lib.close(&first), 0u);
    // Once the first handle is closed, the camera opens again.
    EXPECT_EQ(lib.open(2, &second), 0u);
    EXPECT_EQ(lib.close(&second), 0u);
}

TEST_F(StandIn, ControlCommandChecksItsArgumentsAndTheAnswer) {
    ServedRig rig(folder);
    use_rig(rig);
    JovLibrary lib;
    load(lib, "jov_usb.dll");
    void* h = nullptr;
    ASSERT_EQ(lib.open(0, &h), 0u);
    std::uint8_t answer[300];

    // Each combination of command word, length word and input size must be refused with
    // kWrongValue.
    struct Bad {
        std::uint16_t command, length;
        std::uint32_t size_in;
    } bad[] = {{0x0110, 5, 4}, {0x0110, 5, 512}, {0x0000, 5, 5}, {0x0614, 7, 5}, {0x0110, 4, 5}};
    for (const Bad& b : bad) {
        // Zero-filled and 600 bytes long, so that even a size_in of 512 stays inside the array.
        std::uint8_t req[600] = {};
        t::put_u16(req, b.command);
        t::put_u16(req + 2, b.length);
        EXPECT_EQ(lib.command(h, req, b.size_in, answer, sizeof answer), kWrongValue)
            << b.command << "/" << b.length << "/" << b.size_in;
    }
    std::uint8_t type_req[5] = {0x10, 0x01, 0x05, 0x00, 0x00};
    EXPECT_EQ(lib.command(h, nullptr, 5, answer, 23), kWrongValue);
    EXPECT_EQ(lib.command(h, type_req, 5, nullptr, 23), kWrongValue);

    // A length word shorter than the buffer: only that many bytes are sent,
    // and the camera's error answer passes its word through.
    std::uint8_t probe[9] = {0x14, 0x06, 0x07, 0x00, 0x00, 0x00, 0x77, 0x77, 0x77};
    std::memset(answer, 0xCC, sizeof answer);
    // The length word says seven bytes, so the two trailing 0x77 bytes are never sent.
    EXPECT_EQ(lib.command(h, probe, 9, answer, sizeof answer), kFwErrorProbeRefused);
    EXPECT_EQ(t::get_u16(answer), 0x06D4);
    EXPECT_EQ(t::get_u32(answer + 4), kFwErrorProbeRefused);
    // The error answer is eight bytes long; index 8 keeps its fill.
    EXPECT_EQ(answer[8], 0xCC);

    // An answer longer than the caller's buffer is refused and not copied.
    std::memset(answer, 0xCC, sizeof answer);
    // A 10-byte buffer cannot hold the answer, so the call returns kChecksum and index 0 keeps its
    // fill.
    EXPECT_EQ(camera_type(lib, h, answer, 10), kChecksum);
    EXPECT_EQ(answer[0], 0xCC);
    // With room for all but the checksum byte it is delivered.
    EXPECT_EQ(camera_type(lib, h, answer, 22), 0u);

    // Only the next matching command is hit: the first camera_type fails with kChecksum and the
    // second succeeds.
    fault(rig, 1001, "checksum cmd=0x0110");
    EXPECT_EQ(camera_type(lib, h, answer), kChecksum);
    EXPECT_EQ(camera_type(lib, h, answer), 0u);
    lib.close(&h);
}

TEST_F(StandIn, CommandTimeoutIsHonoured) {
    ServedRig rig(folder);
    use_rig(rig);
    JovLibrary lib;
    load(lib, "jov_usb.dll");
    void* h = nullptr;
    ASSERT_EQ(lib.open(0, &h), 0u);
    const std::uint32_t timeouts[3] = {80, 1000, 1000};
    // A size of 0 is accepted and returns success.
    EXPECT_EQ(lib.set_timeouts(h, timeouts, 0), 0u);
    EXPECT_EQ(lib.set_timeouts(h, nullptr, 4), kWrongValue);
    EXPECT_EQ(lib.set_timeouts(reinterpret_cast<void*>(0x4), timeouts, 4), kNoDriver);
    // Sets the 80 that the timing check below relies on; 79 as the lower bound allows one tick of
    // rounding.
    ASSERT_EQ(lib.set_timeouts(h, timeouts, 4), 0u);
    // The next camera_type goes unanswered, so the call can only end by its timeout.
    fault(rig, 1001, "noanswer cmd=0x0110");
    std::uint8_t answer[23];
    const std::uint32_t start = platform::tick_count();
    EXPECT_EQ(camera_type(lib, h, answer), kTimeout);
    const std::uint32_t waited = platform::ticks_since(start);
    EXPECT_GE(waited, 79u);
    // The upper bound catches a wait that ignored the 80 it was given.
    EXPECT_LT(waited, 5000u);
    EXPECT_EQ(camera_type(lib, h, answer), 0u);
    lib.close(&h);
}

TEST_F(StandIn, ARebootingCameraIsLostUntilReopened) {
    ServedRig rig(folder, 0.01); // reboot 3000 ms -> 30 ms
    use_rig(rig);
    JovLibrary lib;
    load(lib, "jov_usb.dll");
    void* h = nullptr;
    ASSERT_EQ(lib.open(0, &h), 0u);
    std::uint8_t reboot[5] = {0x04, 0x17, 0x05, 0x00, 0x00};
    std::uint8_t answer[272];
    // The reboot command itself is answered with success; the loss shows only on the next command.
    ASSERT_EQ(lib.command(h, reboot, 5, answer, sizeof answer), 0u);
    const ErrorWord lost = camera_type(lib, h, answer);
    EXPECT_EQ(lost, kDeviceLost);
    EXPECT_TRUE(is_device_lost(lost));
    // Closing a lost camera still succeeds, and closing is needed before it can be reopened.
    ASSERT_EQ(lib.close(&h), 0u);
    // Back after its reboot time: available, and it opens again.
    EXPECT_TRUE(eventually([&] { return lib.available(0) == 0; }, 5000));
    ASSERT_EQ(lib.open(0, &h), 0u);
    EXPECT_EQ(camera_type(lib, h, answer), 0u);
    lib.close(&h);
}

} // namespace
} // namespace qvr::sim::testing
