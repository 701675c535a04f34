// The simulated Silicon Software runtime alone, through its exported calls:
// board numbering, a table of calls and their results, the DMA ring and its
// frames, image, link and vendor-call faults, and a master and a slave
// process on one board.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/number.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "sim/image/delivery.h"
#include "tests/sim/runtimes/siso/siso_test_rig.h"

namespace qvr::test {
namespace {

using sim::testing::eventually;

// The applet every open in these tests asks for; the numbering test and the "applet of board 1"
// case expect findApplet to report this name for boards whose rig section names no applet.
constexpr const char* kApplet = "Acq_DualCLHSx1AreaRAW";

// Board number 0 is a Camera Link board the rig does not simulate (0xA40
// counts first); siso0 is board number 1. A 1-port Mono8 camera on siso0:0.
const char* kRig = R"(
[rig]
time_scale = 0

[pci]
vendor = 0x1AE8
device = 0xA40

[board]
name = siso0
vendor = siso
device = 0x752
serial = 4711

[camera]
serial = 5001
interface = jov_clhs
cable0 = siso0:0
width = 64
height = 16
pixel_type = mono8
bits_per_pixel = 8
)";

// One Mono8 frame of the rig camera: 64 x 16 pixels at 8 bits is one byte per pixel, so 1024
// bytes. The rings below hold four frames, 4 * kFrameBytes.
constexpr std::uint32_t kFrameBytes = 64 * 16;

// Joins four bytes most significant first, so {0, 1, 0, 3} gives 0x00010003, as the LL device id
// case expects. The caller must supply at least four bytes.
std::uint32_t be32(const std::uint8_t* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
}

// The Mono8 picture of frame f as the camera sends it.
std::vector<std::uint8_t> mono8_frame(const sim::FrameSettings& s, std::uint64_t frame) {
    // Widening to size_t before multiplying keeps width * height from wrapping in 32 bits. Each
    // pixel is reference_pixel at depth 8, cut to one byte, in row-major order.
    std::vector<std::uint8_t> out(std::size_t{s.width} * s.height);
    for (std::uint32_t y = 0; y < s.height; ++y)
        for (std::uint32_t x = 0; x < s.width; ++x)
            out[std::size_t{y} * s.width + x] =
                static_cast<std::uint8_t>(reference_pixel(s, x, y, frame, 8));
    return out;
}

// Each test starts with the kRig rig running, the runtime loaded and a master grabber open on
// board 1 (siso0). rig is declared before rt, so it is built first and destroyed after it.
class SisoRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT here ends the test before any call reaches an unloaded runtime.
        ASSERT_TRUE(rt.loaded());
        // Board 1, because the unsimulated 0xA40 board counts as 0. The last argument 0 opens as
        // master, as the peer process uses it.
        fg = rt.InitEx(kApplet, 1, 0);
        ASSERT_NE(fg, nullptr);
    }
    // The board handle is freed before the grabber it was opened from.
    void TearDown() override {
        if (sgc != nullptr) {
            EXPECT_EQ(rt.freeBoard(sgc), 0);
        }
        if (fg != nullptr) {
            EXPECT_EQ(rt.FreeGrabber(fg), 0);
        }
    }
    // Opens the board handle for fg. With detection on, port 0 reports connected.
    // CallsAndTheirResults passes false so it can first read the undefined state.
    void init_sgc(bool detection = true) {
        ASSERT_EQ(rt.initBoardEx(fg, 0, &sgc, 0, 0), 0);
        if (detection) {
            ASSERT_EQ(rt.detection(sgc, 0, true), 0);
        }
    }
    // Reads four bytes from camera port 0 and returns them as one big-endian word. On failure the
    // buffer stays zeroed, so the result is 0, and only rc tells a failure from a zero register.
    std::uint32_t read32(std::uint64_t address, int* rc = nullptr) {
        std::uint8_t b[4] = {};
        unsigned int n = 4;
        const int r = rt.readMem(sgc, 0, address, b, &n);
        if (rc != nullptr)
            *rc = r;
        return be32(b);
    }

    SisoRig rig{kRig};
    SisoRuntime rt;
    Fg_Struct* fg = nullptr;
    SgcBoardHandle* sgc = nullptr;
};

// Board numbers come from the vendor's device-id order, not PCI order. Each listed board must open
// by number and report its own serial and applet.
TEST(SisoRuntimeNumbering, FollowsTheVendorsOrderOfDeviceIds) {
    // PCI order: VF2 (0x758), 0xA55, a problem 0xA41, AF2 (0x752), 0xA40.
    // Vendor order: 0xA40 (first group; the problem device has no driver),
    // then VF2, 0xA55, AF2 in PCI order.
    SisoRig rig(R"(
[rig]
time_scale = 0
[board]
name = vf2
vendor = siso
device = 0x758
serial = 22
applet = Acq_SingleCLHSx2AreaRAW
[pci]
vendor = 0x1AE8
device = 0xA55
[pci]
vendor = 0x1AE8
device = 0xA41
problem = yes
[board]
name = af2
vendor = siso
device = 0x752
serial = 11
[pci]
vendor = 0x1AE8
device = 0xA40
[camera]
serial = 5004
interface = jov_clhs
cable0 = af2:0
)");
    SisoRuntime rt;
    ASSERT_TRUE(rt.loaded());
    // serial 0 marks numbers the runtime cannot open: for those, InitEx gives null and findApplet
    // a nonzero code.
    const struct {
        unsigned board;
        int serial; // 0: no board the runtime can open
        const char* applet;
    } cases[] = {
        {0, 0, ""}, {1, 22, "Acq_SingleCLHSx2AreaRAW"}, {2, 0, ""}, {3, 11, kApplet}, {4, 0, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.board);
        // Every board is opened with kApplet. vf2 (board 1) still opens, yet findApplet reports
        // its own Acq_SingleCLHSx2AreaRAW.
        Fg_Struct* fg = rt.InitEx(kApplet, c.board, 0);
        char applet[260] = {};
        const int found = rt.findApplet(c.board, applet, sizeof applet);
        if (c.serial == 0) {
            EXPECT_EQ(fg, nullptr);
            EXPECT_NE(found, 0);
            continue;
        }
        ASSERT_NE(fg, nullptr);
        // The size passes in the buffer length and may come back changed. A 49-byte buffer holds
        // either serial.
        char text[49] = {};
        unsigned int size = sizeof text;
        EXPECT_EQ(rt.getSystemInformation(fg, INFO_BOARDSERIALNO, 0, static_cast<int>(c.board),
                                          text, &size),
                  0);
        EXPECT_EQ(std::string(text), std::to_string(c.serial));
        EXPECT_EQ(found, 0);
        EXPECT_STREQ(applet, c.applet);
        // Freed inside the loop, so each number is opened on its own.
        EXPECT_EQ(rt.FreeGrabber(fg), 0);
    }
}

// The cases run in order on one grabber and board handle, so state one case sets is seen by later
// ones. The link-state cases depend on detection being switched on between them.
TEST_F(SisoRuntimeTest, CallsAndTheirResults) {
    init_sgc(false);
    // Every call returns int64, so return codes, parameter values, register words and true/false
    // checks (compared as 1) share one expected column.
    const struct {
        const char* name;
        std::function<std::int64_t()> call;
        std::int64_t expected;
    } cases[] = {
        {"DMA count", [&] { return rt.get(fg, FG_NR_OF_DMAS); }, 2},
        {"FG_FORMAT of the board", [&] { return rt.get(fg, FG_FORMAT); }, 0},
        {"FG_FORMAT cannot be set", [&] { return rt.set(fg, FG_FORMAT, 1); }, kSimReadOnly},
        {"FG_WIDTH set and read back",
         [&] { return rt.set(fg, FG_WIDTH, 96, 1) == 0 ? rt.get(fg, FG_WIDTH, 1) : -1; }, 96},
        {"FG_WIDTH 0 refused", [&] { return rt.set(fg, FG_WIDTH, 0); }, kSimInvalidValue},
        {"no third DMA", [&] { return rt.set(fg, FG_HEIGHT, 8, 2); }, kSimInvalidParameter},
        {"wrong parameter type",
         [&] {
             // The value is a valid uint32, but the type argument 7 is refused with
             // kSimInvalidParameter.
             std::uint32_t v = 8;
             return rt.setParameterWithType(fg, FG_HEIGHT, &v, 0, 7);
         },
         kSimInvalidParameter},
        {"no FG_LINE_PAYLOAD_SIZE in this applet",
         [&] { return rt.getParameterIdByName(fg, "FG_LINE_PAYLOAD_SIZE"); }, kSimInvalidParameter},
        {"FG_WIDTH by name", [&] { return rt.getParameterIdByName(fg, "FG_WIDTH"); }, FG_WIDTH},
        {"out select 41", [&] { return rt.set(fg, FG_TRIGGERCAMERA_OUT_SELECT, 41, 1); }, 0},
        {"out select 23 refused", [&] { return rt.set(fg, FG_TRIGGERCAMERA_OUT_SELECT, 23); },
         kSimInvalidValue},
        {"pulse width", [&] { return rt.set(fg, FG_CLHS_TRIGGER_PULSE_MESSAGE, FG_PULSE_WIDTH); },
         0},
        {"trigger state 2 refused", [&] { return rt.set(fg, FG_TRIGGERSTATE, 2); },
         kSimInvalidValue},
        {"serial number text",
         [&] {
             char text[49] = {};
             unsigned int size = sizeof text;
             const int rc = rt.getSystemInformation(fg, INFO_BOARDSERIALNO, 0, 1, text, &size);
             // A failed call returns its code. A successful one parses the text, and unparsable
             // text gives -1, so only the rig serial 4711 matches.
             return rc != 0 ? rc : parse_int(text).value_or(-1);
         },
         4711},
        {"serial number buffer too small",
         [&] {
             // Three bytes cannot hold "4711" and its terminator, so the call reports
             // kSimBufferTooSmall.
             char text[3] = {};
             unsigned int size = sizeof text;
             return rt.getSystemInformation(fg, INFO_BOARDSERIALNO, 0, 1, text, &size);
         },
         kSimBufferTooSmall},
        {"applet of board 1",
         [&] {
             char applet[260] = {};
             return rt.findApplet(1, applet, sizeof applet) == 0 && std::string(applet) == kApplet;
         },
         1},
        {"runtime version", [&] { return std::string(rt.getSWVersion()) == "5.7.0"; }, 1},
        {"memory size not a multiple of the count",
         [&] { return rt.AllocMemEx(fg, 1001, 2) == nullptr; }, 1},
        {"image without an acquisition",
         [&] {
             // getImageEx is asked for before any AcquireEx, so it reports kSimNotAcquiring. The
             // memory is freed before returning so later cases start without it.
             dma_mem* m = rt.AllocMemEx(fg, 4096, 4);
             const frameindex_t r = rt.getImageEx(fg, SEL_NEXT_IMAGE, 0, 0, 1, m);
             rt.FreeMemEx(fg, m);
             return r;
         },
         kSimNotAcquiring},
        {"link state without detection", [&] { return rt.link_state(sgc, 0); }, SGC_PLS_UNDEFINED},
        {"link detection on", [&] { return rt.detection(sgc, 0, true); }, 0},
        {"link state with detection", [&] { return rt.link_state(sgc, 0); }, SGC_PLS_CONNECTED},
        {"port id of camera port 0", [&] { return read32(0x10004); }, 0},
        {"available ports", [&] { return read32(0x10008); }, 1},
        {"a read longer than one answer comes back short",
         [&] {
             // Asks for 600 bytes. n comes back as the count delivered, capped at 512. A failed
             // read returns 0, which cannot match.
             std::vector<std::uint8_t> b(600);
             unsigned int n = 600;
             return rt.readMem(sgc, 0, 0x40000, b.data(), &n) == 0 ? n : 0u;
         },
         512},
        {"read of 0 bytes",
         [&] {
             // A zero length is refused before any register is touched.
             std::uint8_t b[4];
             unsigned int n = 0;
             return rt.readMem(sgc, 0, 0x10004, b, &n);
         },
         kSimInvalidParameter},
        {"no cable on port 1",
         [&] {
             // kRig cables only port 0 (cable0), so port 1 reports kSimLinkDown.
             std::uint8_t b[4];
             unsigned int n = 4;
             return rt.readMem(sgc, 1, 0x10004, b, &n);
         },
         kSimLinkDown},
        {"no register there",
         [&] {
             // 0x20000 is not a register the camera answers, so only the return code is checked.
             int rc = 0;
             read32(0x20000, &rc);
             return rc;
         },
         kSimRegisterRefused},
        {"port id is read-only",
         [&] {
             // The port id register at 0x10004 refuses writes, whatever the value.
             const std::uint8_t b[4] = {0, 0, 0, 1};
             return rt.writeMem(sgc, 0, 0x10004, b, 4);
         },
         kSimRegisterRefused},
        {"write longer than one packet",
         [&] {
             // 513 bytes is one more than a single write may carry.
             std::vector<std::uint8_t> b(513);
             return rt.writeMem(sgc, 0, 0x40000, b.data(), 513);
         },
         kSimInvalidParameter},
        {"LL device id written and read back",
         [&] {
             // A written word is read back through read32, so {0, 1, 0, 3} returns 0x00010003. A
             // failed write yields 0, which cannot match.
             const std::uint8_t b[4] = {0, 1, 0, 3};
             return rt.writeMem(sgc, 0, 0x10000, b, 4) == 0 ? read32(0x10000) : 0u;
         },
         0x00010003},
        {"unknown board property",
         [&] {
             // Reading an unknown property by name returns -2014.
             std::uint32_t v = 0;
             return rt.getBoardProperty(sgc, "CLHSFrequency", &v, SGC_PROPERTY_TYPE_UINT, 0);
         },
         -2014},
    };
    // EXPECT rather than ASSERT, so every failing case is reported with its name.
    for (const auto& c : cases)
        EXPECT_EQ(c.call(), c.expected) << c.name;
}

TEST_F(SisoRuntimeTest, RingDeliversTheCamerasFramesAndBlocksTakenBuffers) {
    // The rig's frame settings, used to build the expected picture of each frame.
    const sim::FrameSettings s = rig.frame_info(0, 0).settings;
    // Four buffers of one whole frame each.
    dma_mem* mem = rt.AllocMemEx(fg, 4 * kFrameBytes, 4);
    ASSERT_NE(mem, nullptr);
    // The DMA is set to the camera's own size, so each buffer takes a complete frame.
    ASSERT_EQ(rt.set(fg, FG_WIDTH, 64), 0);
    ASSERT_EQ(rt.set(fg, FG_HEIGHT, 16), 0);
    ASSERT_EQ(rt.AcquireEx(fg, 0, GRAB_INFINITE, ACQ_BLOCK, mem), 0);
    // At time scale 0 the camera sends as fast as buffers come back: image n
    // is frame n - 1, every one complete.
    for (frameindex_t n = 1; n <= 6; ++n) {
        // Image numbers count from 1 per acquisition. Each buffer is given back below, so the ring
        // never fills in this loop.
        ASSERT_EQ(rt.getImageEx(fg, SEL_NEXT_IMAGE, 0, 0, 5, mem), n);
        std::uint64_t length = 0;
        // FG_TRANSFER_LEN is read for image n, and a complete frame is kFrameBytes.
        ASSERT_EQ(rt.getParameterEx(fg, FG_TRANSFER_LEN, &length, 0, mem, n), 0);
        EXPECT_EQ(length, kFrameBytes);
        const auto* image = static_cast<const std::uint8_t*>(rt.getImagePtrEx(fg, n, 0, mem));
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(std::vector<std::uint8_t>(image, image + kFrameBytes),
                  mono8_frame(s, static_cast<std::uint64_t>(n - 1)))
            << "image " << n;
        // Unblocking image n returns its buffer to the ring for the camera's next frame.
        EXPECT_EQ(rt.setStatusEx(fg, FG_UNBLOCK, n, 0, mem), 0);
    }
    // Image 6 was already given back, so a second unblock returns -2010.
    EXPECT_EQ(rt.setStatusEx(fg, FG_UNBLOCK, 6, 0, mem), -2010) << "given back twice";
    // Four images taken and kept: the ring is full and nothing more comes.
    for (frameindex_t n = 7; n <= 10; ++n)
        ASSERT_EQ(rt.getImageEx(fg, SEL_NEXT_IMAGE, 0, 0, 5, mem), n);
    // Four images are held, so no buffer is free and a short wait gives kSimTimeout.
    EXPECT_EQ(rt.getImageEx(fg, SEL_NEXT_IMAGE, 0, 0, 1, mem), kSimTimeout);
    // All four buffers held reads as 100. At time scale 0 the camera waits for a free buffer, so
    // no frame is counted lost.
    EXPECT_EQ(rt.get(fg, FG_FILLLEVEL), 100u);
    EXPECT_EQ(rt.get(fg, FG_OVERFLOW), 0u);
    // Releasing all held buffers lets the camera run again, and numbering carries on at 11.
    EXPECT_EQ(rt.setStatusEx(fg, FG_UNBLOCK_ALL, 4, 0, mem), 0);
    EXPECT_EQ(rt.getImageEx(fg, SEL_NEXT_IMAGE, 0, 0, 5, mem), 11);

    // Stopped: waiting is over at once; a new start counts from 1 again.
    EXPECT_EQ(rt.stopAcquireEx(fg, 0, mem, STOP_ASYNC), 0);
    // After a stop, getImageEx does not wait its 5 out: it reports kSimNotAcquiring.
    EXPECT_EQ(rt.getImageEx(fg, SEL_NEXT_IMAGE, 0, 0, 5, mem), kSimNotAcquiring);
    EXPECT_EQ(rt.stopAcquireEx(fg, 0, mem, STOP_ASYNC), kSimNotAcquiring);
    ASSERT_EQ(rt.AcquireEx(fg, 0, GRAB_INFINITE, ACQ_BLOCK, mem), 0);
    // A second start on a running DMA is refused with kSimBusy.
    EXPECT_EQ(rt.AcquireEx(fg, 0, GRAB_INFINITE, ACQ_BLOCK, mem), kSimBusy);
    EXPECT_EQ(rt.getImageEx(fg, SEL_NEXT_IMAGE, 0, 0, 5, mem), 1);
    // Freeing the memory ends its acquisition.
    EXPECT_EQ(rt.FreeMemEx(fg, mem), 0);
    // The rig's JSON status no longer shows an acquisition once the memory is freed.
    EXPECT_EQ(rig.status().find("\"acquiring\": true"), std::string::npos);
}

// at counts frames from 1. at=2 cuts the second frame (frame 1) 100 bytes short, and at=3 drops
// the third (frame 2). So images 1 to 3 show frames 0, 1 and 3.
TEST_F(SisoRuntimeTest, ImageFaultsAndTheTransferSize) {
    const sim::FrameSettings s = rig.frame_info(0, 0).settings;
    // The faults are armed before the acquisition starts, so they hit its first frames.
    ASSERT_TRUE(rig.control("imagefault siso0:0 short at=2 bytes=100"));
    ASSERT_TRUE(rig.control("imagefault siso0:0 drop at=3"));
    dma_mem* mem = rt.AllocMemEx(fg, 4 * kFrameBytes, 4);
    ASSERT_NE(mem, nullptr);
    ASSERT_EQ(rt.set(fg, FG_WIDTH, 64), 0);
    ASSERT_EQ(rt.set(fg, FG_HEIGHT, 16), 0);
    ASSERT_EQ(rt.AcquireEx(fg, 0, GRAB_INFINITE, ACQ_BLOCK, mem), 0);
    const struct {
        std::uint64_t length;
        std::uint64_t frame; // the frame the image shows
    } expected[] = {{kFrameBytes, 0}, {kFrameBytes - 100, 1}, {kFrameBytes, 3}};
    for (frameindex_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(rt.getImageEx(fg, SEL_NEXT_IMAGE, 0, 0, 5, mem), n);
        std::uint64_t length = 0;
        ASSERT_EQ(rt.getParameterEx(fg, FG_TRANSFER_LEN, &length, 0, mem, n), 0);
        EXPECT_EQ(length, expected[n - 1].length);
        // Only full-length images are compared by content; the short one is checked by length
        // alone.
        if (length == kFrameBytes) {
            const auto* image = static_cast<const std::uint8_t*>(rt.getImagePtrEx(fg, n, 0, mem));
            EXPECT_EQ(std::vector<std::uint8_t>(image, image + kFrameBytes),
                      mono8_frame(s, expected[n - 1].frame));
        }
        // The unblock result is not checked here; the ring test covers it.
        rt.setStatusEx(fg, FG_UNBLOCK, n, 0, mem);
    }
    // A DMA set for fewer lines than the camera sends takes only those.
    EXPECT_EQ(rt.stopAcquireEx(fg, 0, mem, STOP_ASYNC), 0);
    // Faults are cleared, so the next acquisition receives whole frames.
    ASSERT_TRUE(rig.control("imagefault siso0:0 clear"));
    // With a 10-line DMA, the 16-line frame is cut to 64 * 10 = 640 bytes.
    ASSERT_EQ(rt.set(fg, FG_HEIGHT, 10), 0);
    ASSERT_EQ(rt.AcquireEx(fg, 0, GRAB_INFINITE, ACQ_BLOCK, mem), 0);
    ASSERT_EQ(rt.getImageEx(fg, SEL_NEXT_IMAGE, 0, 0, 5, mem), 1);
    std::uint64_t length = 0;
    EXPECT_EQ(rt.getParameterEx(fg, FG_TRANSFER_LEN, &length, 0, mem, 1), 0);
    EXPECT_EQ(length, 64u * 10);
    EXPECT_EQ(rt.FreeMemEx(fg, mem), 0);
}

// Link and register faults set through the rig show up both in link states and in register reads.
TEST_F(SisoRuntimeTest, LinkFaultsReachRegistersAndLinkStates) {
    init_sgc();
    // With the link down, the port reads disconnected and register reads fail with kSimLinkDown
    // until it is brought up again.
    ASSERT_TRUE(rig.control("link down siso0:0"));
    EXPECT_EQ(rt.link_state(sgc, 0), SGC_PLS_DISCONNECTED);
    int rc = 0;
    read32(0x10004, &rc);
    EXPECT_EQ(rc, kSimLinkDown);
    ASSERT_TRUE(rig.control("link up siso0:0"));
    EXPECT_EQ(rt.link_state(sgc, 0), SGC_PLS_CONNECTED);
    read32(0x10004, &rc);
    EXPECT_EQ(rc, 0);
    // A register fault of the camera.
    ASSERT_TRUE(rig.fault(5001, "regfail addr=0x10008"));
    read32(0x10008, &rc);
    EXPECT_EQ(rc, kSimRegisterFault);
    read32(0x10008, &rc);
    EXPECT_EQ(rc, 0);
}

// Runs in real time (time_scale = 1) so the camera's 400 ms training can be seen as a connecting
// state.
TEST(SisoRuntimeLinks, PhyResetRetrainsEveryLinkOfTheBoard) {
    SisoRig rig(R"(
[rig]
time_scale = 1
[board]
name = siso0
vendor = siso
[camera]
serial = 5002
interface = jov_clhs
cable0 = siso0:0
link_up_ms = 400
)",
                1.0);
    SisoRuntime rt;
    // The test waits for the link to come up before opening, so the forced reset has a trained
    // link to drop.
    ASSERT_TRUE(eventually([&] { return rig.link(0, 0) == sim::LinkState::Up; }));
    Fg_Struct* fg = rt.InitEx(kApplet, 0, 0);
    ASSERT_NE(fg, nullptr);
    SgcBoardHandle* sgc = nullptr;
    // SGC_INIT_FLAG_FORCE_PHY_RESET makes opening the board handle reset the links.
    ASSERT_EQ(rt.initBoardEx(fg, SGC_INIT_FLAG_FORCE_PHY_RESET, &sgc, 0, 0), 0);
    ASSERT_EQ(rt.detection(sgc, 0, true), 0);
    // The reset drops the link; it trains for 400 ms (unless this machine
    // stalled that long, which only makes the first reading connected).
    const std::uint32_t first = rt.link_state(sgc, 0);
    EXPECT_TRUE(first == SGC_PLS_CONNECTING || first == SGC_PLS_CONNECTED) << first;
    EXPECT_TRUE(eventually([&] { return rt.link_state(sgc, 0) == SGC_PLS_CONNECTED; }));
    EXPECT_EQ(rt.freeBoard(sgc), 0);
    EXPECT_EQ(rt.FreeGrabber(fg), 0);
}

// In real time, with nobody giving buffers back, frames beyond the ring's four buffers are counted
// in FG_OVERFLOW.
TEST(SisoRuntimeOverflow, FramesFasterThanBuffersComeBackAreLost) {
    SisoRig rig(R"(
[rig]
time_scale = 1
[board]
name = siso0
vendor = siso
[camera]
serial = 5003
interface = jov_clhs
cable0 = siso0:0
width = 64
height = 16
pixel_type = mono8
bits_per_pixel = 8
frame_period_us = 100000
link_up_ms = 0
)",
                1.0);
    SisoRuntime rt;
    ASSERT_TRUE(eventually([&] { return rig.link(0, 0) == sim::LinkState::Up; }));
    // Starting at frame 1, six frames arrive at once instead of one per 100000 us period.
    ASSERT_TRUE(rig.control("imagefault siso0:0 burst at=1 count=6"));
    Fg_Struct* fg = rt.InitEx(kApplet, 0, 0);
    ASSERT_NE(fg, nullptr);
    dma_mem* mem = rt.AllocMemEx(fg, 4 * kFrameBytes, 4);
    ASSERT_NE(mem, nullptr);
    ASSERT_EQ(rt.AcquireEx(fg, 0, GRAB_INFINITE, ACQ_BLOCK, mem), 0);
    // Six frames at once into four buffers nobody gives back: two are lost.
    ASSERT_TRUE(eventually([&] { return rt.get(fg, FG_FILLLEVEL) == 100; }));
    std::uint32_t lost = 0; // each read gives the frames lost since the one before
    EXPECT_TRUE(eventually([&] {
        lost += rt.get(fg, FG_OVERFLOW);
        return lost >= 2;
    }));
    // The held buffers keep the first frames, so the first image taken is still number 1.
    EXPECT_EQ(rt.getImageEx(fg, SEL_NEXT_IMAGE, 0, 0, 5, mem), 1);
    EXPECT_EQ(rt.FreeGrabber(fg), 0);
}

// Each named call is failed once with the armed code -777, and the same call succeeds on the next
// try.
TEST_F(SisoRuntimeTest, EachCallFailsWithTheFaultArmedForIt) {
    init_sgc();
    dma_mem* mem = rt.AllocMemEx(fg, 4 * kFrameBytes, 4);
    ASSERT_NE(mem, nullptr);
    // Calls that need an acquisition (and its first image) run inside one.
    auto acquiring = [&](bool first_image, const std::function<std::int64_t()>& call) {
        if (rt.AcquireEx(fg, 0, GRAB_INFINITE, ACQ_BLOCK, mem) != 0)
            return std::int64_t{1};
        if (first_image && rt.getImageEx(fg, SEL_NEXT_IMAGE, 0, 0, 5, mem) != 1)
            return std::int64_t{2};
        const std::int64_t r = call();
        rt.stopAcquireEx(fg, 0, mem, STOP_ASYNC);
        return r;
    };
    std::uint8_t b[4] = {};
    unsigned int n = 4;
    std::uint64_t length = 0;
    const struct {
        const char* call;
        std::function<std::int64_t()> run; // the call's result, or 1/0 for a handle or none
    } cases[] = {
        {"Fg_InitEx",
         [&] {
             // Opens board 1 a second time as slave (flag 1) beside the fixture's master. A
             // success frees it at once and yields 1.
             Fg_Struct* other = rt.InitEx(kApplet, 1, 1);
             return other != nullptr && rt.FreeGrabber(other) == 0;
         }},
        {"Fg_AllocMemEx",
         [&] {
             dma_mem* other = rt.AllocMemEx(fg, kFrameBytes, 1);
             return other != nullptr && rt.FreeMemEx(fg, other) == 0;
         }},
        {"Fg_getSystemInformation",
         [&] {
             char text[49];
             unsigned int size = sizeof text;
             return rt.getSystemInformation(fg, INFO_BOARDSERIALNO, 0, 1, text, &size);
         }},
        {"Fg_findApplet",
         [&] {
             char applet[260];
             return rt.findApplet(1, applet, sizeof applet);
         }},
        {"Fg_setParameterWithType", [&] { return rt.set(fg, FG_HEIGHT, 16); }},
        {"Fg_getParameterWithType",
         [&] {
             int rc = 0;
             rt.get(fg, FG_HEIGHT, 0, &rc);
             return rc;
         }},
        {"Fg_AcquireEx",
         [&] {
             const int r = rt.AcquireEx(fg, 0, GRAB_INFINITE, ACQ_BLOCK, mem);
             if (r == 0)
                 rt.stopAcquireEx(fg, 0, mem, STOP_ASYNC);
             return r;
         }},
        {"Fg_stopAcquireEx",
         [&] {
             // The first stop is the one measured. The second makes sure the DMA is idle when the
             // first was failed by the fault; its own result is ignored.
             rt.AcquireEx(fg, 0, GRAB_INFINITE, ACQ_BLOCK, mem);
             const int r = rt.stopAcquireEx(fg, 0, mem, STOP_ASYNC);
             rt.stopAcquireEx(fg, 0, mem, STOP_ASYNC);
             return r;
         }},
        {"Fg_getImageEx",
         [&] {
             return acquiring(false, [&] {
                 const frameindex_t r = rt.getImageEx(fg, SEL_NEXT_IMAGE, 0, 0, 5, mem);
                 // Image number 1 is mapped to 0, so a success matches the expected 0.
                 return r == 1 ? 0 : r; // the first image, or the failure
             });
         }},
        {"Fg_getParameterEx",
         [&] {
             // length is shared from outside the lambda; only the return code is compared.
             return acquiring(
                 true, [&] { return rt.getParameterEx(fg, FG_TRANSFER_LEN, &length, 0, mem, 1); });
         }},
        {"Fg_setStatusEx",
         [&] {
             return acquiring(true, [&] { return rt.setStatusEx(fg, FG_UNBLOCK, 1, 0, mem); });
         }},
        {"Sgc_getBoardPropertyWithType",
         [&] {
             // link_state reads through Sgc_getBoardPropertyWithType, so a fault on that call
             // arrives in rc.
             int rc = 0;
             rt.link_state(sgc, 0, &rc);
             return rc;
         }},
        {"Sgc_setBoardPropertyWithType", [&] { return rt.detection(sgc, 1, true); }},
        {"Sgc_DirectRegisterReadMem64",
         [&] {
             // n is reset each run because readMem overwrites it with the count read.
             n = 4;
             return rt.readMem(sgc, 0, 0x10004, b, &n);
         }},
        {"Sgc_DirectRegisterWriteMem64", [&] { return rt.writeMem(sgc, 0, 0x10000, b, 4); }},
        {"Sgc_initBoardEx",
         [&] {
             SgcBoardHandle* other = nullptr;
             // The second board handle is opened as slave (last argument 1), beside the fixture's
             // handle, and freed if it opened.
             const int r = rt.initBoardEx(fg, 0, &other, 0, 1);
             if (r == 0)
                 rt.freeBoard(other);
             return r;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // Arms the fault for exactly the call named in this case on board siso0, with return code
        // -777.
        ASSERT_TRUE(rig.control(std::string("callfault siso0 ") + c.call + " rc=-777"));
        const std::int64_t failed = c.run();
        // A handle call gives none; the others return the fault's code.
        const bool handle =
            std::string(c.call) == "Fg_InitEx" || std::string(c.call) == "Fg_AllocMemEx";
        // A faulted handle call returns no handle, so its run yields 0 (false).
        EXPECT_EQ(failed, handle ? 0 : -777);
        // Once: the same call works again.
        const std::int64_t again = c.run();
        EXPECT_EQ(again, handle ? 1 : 0);
    }
    // The result is not checked; the fixture's TearDown frees the board and grabber either way.
    rig.control("callfault clear");
    // Handles that the cases made are freed with the board.
}

// A master and a slave process on one board: the slave opens beside the
// master, reaches the same camera and links, but cannot become a second
// master or take a DMA the master acquires; another DMA is its to take.
TEST_F(SisoRuntimeTest, MasterAndSlaveProcessesShareOneBoard) {
    // The fixture process is the master and acquires DMA 0 before any peer starts, so the peers
    // meet a board already in use.
    init_sgc();
    dma_mem* mem = rt.AllocMemEx(fg, 4 * kFrameBytes, 4);
    ASSERT_NE(mem, nullptr);
    ASSERT_EQ(rt.AcquireEx(fg, 0, GRAB_INFINITE, ACQ_BLOCK, mem), 0);

    // The peer program is expected next to this test's executable.
    const std::string helper = platform::join_path(platform::executable_dir(), "siso_runtime_peer");
    // The slave on DMA 0 is refused with -2008 because the master acquires it. The slave on DMA 1
    // acquires it (0). A second master does not open at all and reports only init=0.
    struct Peer {
        const char* role;
        const char* dma;
        const char* expected;
    } peers[] = {
        {"slave", "0", "init=1 sgc=0 port_id=0 link=1 acquire=-2008"},
        {"slave", "1", "init=1 sgc=0 port_id=0 link=1 acquire=0"},
        {"master", "-1", "init=0"},
    };
    for (const Peer& p : peers) {
        SCOPED_TRACE(std::string(p.role) + " dma " + p.dma);
        // Each peer writes to its own file, so an earlier peer's report cannot satisfy the wait.
        const std::string out = rig.folder().file(std::string("peer-") + p.role + p.dma);
        const std::string stop = out + ".stop";
        platform::ChildProcess child = platform::ChildProcess::start(
            helper, {p.role, "1", p.dma, out, stop}, {{"QVR_SIM_SOCKET", rig.socket()}});
        ASSERT_TRUE(child.valid());
        // The peer writes its report atomically, so once the file exists it holds the whole line.
        ASSERT_TRUE(eventually([&] { return platform::file_exists(out); }))
            << "peer did not report";
        EXPECT_EQ(platform::read_file(out).value_or(""), std::string(p.expected) + "\n");
        // A peer that did not open holds nothing, so no slave role shows for it.
        if (std::string(p.expected) != "init=0") {
            // While it holds its open, the rig shows both processes on the board.
            const std::string json = rig.status();
            EXPECT_NE(json.find("\"role\": \"slave\""), std::string::npos) << json;
            EXPECT_NE(json.find("\"role\": \"master\""), std::string::npos) << json;
        }
        // Creating the stop file releases the peer; otherwise it holds the board for up to 60 s.
        ASSERT_TRUE(platform::write_file_atomic(stop, "stop"));
        int code = -1;
        // Waits up to 10000 ms for the peer to free the board and exit with 0.
        ASSERT_TRUE(child.wait(10000, &code));
        EXPECT_EQ(code, 0);
    }
    // Its opens went with it.
    EXPECT_EQ(rig.status().find("\"role\": \"slave\""), std::string::npos);
}

} // namespace
} // namespace qvr::test
