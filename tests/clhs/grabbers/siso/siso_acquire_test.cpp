// Acquisition through a Silicon Software port against the simulated
// runtime: the image size and DMA memory, the buffer protocol (pairs,
// cancel, stop), short images, overflow, the camera's frames in the
// caller's buffer for each pixel format and port split, and the trigger.
#include <cstring>
#include <vector>

#include "tests/clhs/grabbers/siso/siso_fixture.h"

namespace qvr::test {
namespace {

using clhs::CCLHS_grabber_port;
using clhs::Csiso_grabber_port;
using sim::testing::eventually;

constexpr int kWait = 10000; // generous: at time scale 0 images are there at once
// Status a buffer gets when it is cancelled or when the DMA stops while it waits.
constexpr ErrorWord kCancelled = 0x80332010;
// Status of a port image that arrived with fewer bytes than the DMA length.
constexpr ErrorWord kShort = 0x80332028;
// set_trigger's answer when the runtime refuses one of its steps.
constexpr ErrorWord kRefused = 0x8033200C;

// Pairs the pixel type the rig gives the camera with the three port settings that configure()
// copies. bits also sets the caller's pixel size: 8 bits use one byte, every other depth uses two.
struct Format {
    const char* rig_type; // the camera's pixel type in the rig file
    std::uint32_t pixel_type;
    std::uint32_t format_code;
    int bits;
};

constexpr Format kMono8{"mono8", clhs::PT_MONO8, clhs::FORMAT_MSB, 8};
// The two Mono12p entries share one rig type and differ only in format_code, so the same camera
// frames check both placements of the bits.
constexpr Format kMono12pMsb{"mono12p", clhs::PT_MONO12P, clhs::FORMAT_MSB, 12};
constexpr Format kMono12pLsb{"mono12p", clhs::PT_MONO12P, clhs::FORMAT_LSB, 12};
constexpr Format kMono16{"mono16", clhs::PT_MONO16, clhs::FORMAT_MSB, 16};

// Sets only the pixel description; the size and the DMA memory come later from set_acquire_size.
void configure(CCLHS_grabber_port& p, const Format& f) {
    p.pixel_type = f.pixel_type;
    p.format_code = f.format_code;
    p.bits_per_pixel = f.bits;
}

// The caller's image of frame `frame` as the camera's picture gives it: 8-bit
// pixels as bytes, the others as 16-bit words, packed values in the high bits
// (MSB) or the low bits (LSB).
std::vector<std::uint8_t> expected_image(const sim::FrameSettings& s, std::uint64_t frame,
                                         const Format& f) {
    const std::size_t pixels = std::size_t{s.width} * s.height;
    // A 64 x 32 image needs 2048 bytes at 8 bits and 4096 at 12 or 16 bits.
    std::vector<std::uint8_t> out(pixels * (f.bits == 8 ? 1 : 2));
    for (std::uint32_t y = 0; y < s.height; ++y) {
        for (std::uint32_t x = 0; x < s.width; ++x) {
            const std::uint32_t v = reference_pixel(s, x, y, frame, static_cast<unsigned>(f.bits));
            const std::size_t i = std::size_t{y} * s.width + x;
            if (f.bits == 8) {
                out[i] = static_cast<std::uint8_t>(v);
                continue;
            }
            // MSB shifts the value to the top of the word: a 12-bit 0xABC becomes 0xABC0, while
            // LSB keeps 0x0ABC. For 16 bits the shift is 0, so both give the same word.
            const std::uint32_t word = f.format_code == clhs::FORMAT_MSB ? v << (16 - f.bits) : v;
            // The low byte comes first in each 16-bit word.
            out[2 * i] = static_cast<std::uint8_t>(word);
            out[2 * i + 1] = static_cast<std::uint8_t>(word >> 8);
        }
    }
    return out;
}

class SisoAcquire : public SisoBackend {
protected:
    // The board open, the ports of a `ports`-port configuration set for
    // `format` and sized 64 x 32; acquire threads running, DMA started.
    void acquire(const Format& format, int ports, const std::string& extra = "") {
        // start(), open_master(), port(), rig() and log() all come from SisoBackend.
        start(camera_rig(format.rig_type, ports, extra));
        open_master();
        for (int i = 0; i < ports; ++i) {
            Csiso_grabber_port& p = port(i);
            ASSERT_EQ(p.read_port_id(), QVR_NOERROR);
            configure(p, format);
            // The port count given here splits the lines: with 2 ports, each port's DMA carries 16
            // of the 32 lines.
            ASSERT_EQ(p.set_acquire_size(64, 32, ports), QVR_NOERROR);
            ASSERT_EQ(p.begin_acquire_thread(), QVR_NOERROR);
            ASSERT_EQ(p.start_acquisition(), QVR_NOERROR);
        }
        // Every port's frames share these settings, which expected_image uses to rebuild the
        // picture.
        settings_ = rig().frame_info(0, 0).settings;
        ports_ = ports;
    }
    // One caller buffer through every port: the status of each.
    std::vector<ErrorWord> take(std::vector<std::uint8_t>& buffer) {
        std::vector<ErrorWord> status;
        // All ports get the same buffer before any wait, so with two ports each one fills its own
        // share of one frame. The waits then run in port order, giving one status per port.
        for (int i = 0; i < ports_; ++i) {
            EXPECT_EQ(port(i).set_acquire_buffer(buffer.data()), QVR_NOERROR);
        }
        for (int i = 0; i < ports_; ++i) {
            EXPECT_EQ(port(i).wait_acquire_buffer(kWait), QVR_NOERROR);
            status.push_back(port(i).get_acquire_status());
        }
        return status;
    }
    void finish() {
        for (int i = 0; i < ports_; ++i) {
            // The DMA is stopped before the thread ends on each port, as in
            // BufferPairsCancelAndStop.
            EXPECT_EQ(port(i).stop_acquisition(), QVR_NOERROR);
            EXPECT_EQ(port(i).end_acquire_thread(), QVR_NOERROR);
        }
    }

    sim::FrameSettings settings_;
    int ports_ = 1;
};

TEST_F(SisoAcquire, SizeIsProgrammedOnceAndMemoryFollowsTheBufferCount) {
    start(camera_rig("mono12p", 1));
    open_master();
    Csiso_grabber_port& p = port(0);
    configure(p, kMono12pMsb);
    // Without set_acquire_size there is no memory, so both start and stop answer kNoMemory.
    EXPECT_EQ(p.start_acquisition(), kNoMemory);
    EXPECT_EQ(p.stop_acquisition(), kNoMemory);
    EXPECT_TRUE(log().has("Csiso_grabber_port::start_acquisition:  no memory allocated"));

    ASSERT_EQ(p.set_acquire_size(64, 32, 1), QVR_NOERROR);
    // 64 pixels at 12 bits take 96 bytes, so one port image is 96 * 32 = 3072 bytes.
    EXPECT_EQ(p.line_width, 96);
    EXPECT_EQ(p.dma_length, 96 * 32);
    EXPECT_EQ(p.allocated_buffers, 5);
    EXPECT_EQ(runtime_value(FG_WIDTH), 96u) << "bytes at FG_FORMAT 0";
    EXPECT_EQ(runtime_value(FG_HEIGHT), 32u);
    EXPECT_EQ(runtime_value(FG_TIMEOUT), 100000u);
    // 15360 = 3072 * 5: the allocation is the DMA length times the buffer count. The same rule
    // gives 18432 = 3072 * 6 below.
    EXPECT_TRUE(log().has("Fg_AllocMemEx(...,15360,5) done pMem ="));
    EXPECT_TRUE(log().has("FG_WIDTH set 96 read 96"));

    // The same size again: nothing is sent, nothing allocated.
    ASSERT_EQ(p.set_acquire_size(64, 32, 1), QVR_NOERROR);
    // Because the size is unchanged, the logs still hold exactly one programming and one
    // allocation.
    EXPECT_EQ(log().count("FG_WIDTH set"), 1);
    EXPECT_EQ(log().count("done pMem ="), 1);
    // Another buffer count: new memory, the grabber is not programmed again.
    p.act_bufnum = 6;
    ASSERT_EQ(p.set_acquire_size(64, 32, 1), QVR_NOERROR);
    EXPECT_EQ(log().count("FG_WIDTH set"), 1);
    EXPECT_TRUE(log().has("Fg_AllocMemEx(...,18432,6) done"));
    EXPECT_TRUE(log().has("Free_Port: Fg_FreeMemEx"));
    // Half the lines over two ports.
    ASSERT_EQ(p.set_acquire_size(64, 32, 2), QVR_NOERROR);
    EXPECT_EQ(runtime_value(FG_HEIGHT), 16u);
    EXPECT_EQ(p.dma_length, 96 * 16);
    // Fewer buffers than the parameter file's least: no memory at all.
    p.act_bufnum = 3;
    // The refused allocation leaves no memory at all, so start_acquisition answers kNoMemory as it
    // did before any size was set.
    EXPECT_EQ(p.set_acquire_size(64, 32, 2), kNoMemory);
    EXPECT_EQ(p.allocated_buffers, 0);
    EXPECT_EQ(p.start_acquisition(), kNoMemory);
}

TEST_F(SisoAcquire, GrabberWidthFollowsTheAppletsFormat) {
    const struct {
        int fg_format;
        int bits;
        std::uint32_t width;
    } cases[] = {{1, 16, 2048}, {50, 16, 512}, {0, 12, 3072}, {1, 12, 1536}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fg_format);
        // Each case tears down the previous rig and board and starts a new one with its own
        // fg_format.
        TearDown();
        start("[board]\nname = siso0\nvendor = siso\nfg_format = " + std::to_string(c.fg_format) +
              "\n[camera]\nserial = 6301\ninterface = jov_clhs\ncable0 = siso0:0\n");
        open_master();
        port(0).bits_per_pixel = c.bits;
        ASSERT_EQ(port(0).set_acquire_size(2048, 8, 1), QVR_NOERROR);
        EXPECT_EQ(runtime_value(FG_WIDTH), c.width);
        // line_width stays in bytes at every format: 2048 * 12 / 8 = 3072.
        EXPECT_EQ(port(0).line_width, 2048 * c.bits / 8);
    }
}

TEST_F(SisoAcquire, BufferPairsCancelAndStop) {
    acquire(kMono8, 1);
    grabber().image_wait_time = 1;
    Csiso_grabber_port& p = port(0);
    // With no buffer set, both wait and cancel answer NOBUFFER_PENDING.
    EXPECT_EQ(p.wait_acquire_buffer(0), QVR_ERROR_DRIVER_NOBUFFER_PENDING);
    EXPECT_EQ(p.cancel_acquire_buffer(0), QVR_ERROR_DRIVER_NOBUFFER_PENDING);
    std::vector<std::uint8_t> buffer(64 * 32);
    for (std::uint64_t frame = 0; frame < 3; ++frame) {
        // Refilling with 0xEE before each take means a stale copy of an earlier frame cannot pass.
        std::fill(buffer.begin(), buffer.end(), 0xEE);
        EXPECT_EQ(take(buffer), std::vector<ErrorWord>{QVR_NOERROR});
        EXPECT_EQ(buffer, expected_image(settings_, frame, kMono8)) << "frame " << frame;
        // Images count from 1, so frame 0 is image 1.
        EXPECT_EQ(p.last_image(), static_cast<frameindex_t>(frame + 1));
    }
    finish();

    // Board port 1 carries no camera port in the 1-port configuration: its
    // buffers stay pending until they are cancelled or the DMA stops.
    Csiso_grabber_port& idle = port(1);
    ASSERT_EQ(idle.read_port_id(), QVR_NOERROR);
    configure(idle, kMono8);
    ASSERT_EQ(idle.set_acquire_size(64, 32, 1), QVR_NOERROR);
    EXPECT_EQ(idle.set_acquire_buffer(buffer.data()), QVR_ERROR_DRIVER_NOTINIT)
        << "no acquire thread yet";
    ASSERT_EQ(idle.begin_acquire_thread(), QVR_NOERROR);
    ASSERT_EQ(idle.start_acquisition(), QVR_NOERROR);

    ASSERT_EQ(idle.set_acquire_buffer(buffer.data()), QVR_NOERROR);
    // A timed-out wait leaves the buffer pending, so the cancel below still has a buffer to
    // cancel.
    EXPECT_EQ(idle.wait_acquire_buffer(50), 0xA0332005u) << "nothing came";
    EXPECT_EQ(idle.cancel_acquire_buffer(0), QVR_NOERROR) << "returns at once";
    EXPECT_EQ(idle.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_EQ(idle.get_acquire_status(), kCancelled);

    ASSERT_EQ(idle.set_acquire_buffer(buffer.data()), QVR_NOERROR);
    // A cancel with a timeout waits for the buffer to come back, so no separate wait is needed.
    EXPECT_EQ(idle.cancel_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_EQ(idle.get_acquire_status(), kCancelled);

    // A stop gives a waiting buffer back at once.
    ASSERT_EQ(idle.set_acquire_buffer(buffer.data()), QVR_NOERROR);
    ASSERT_EQ(idle.stop_acquisition(), QVR_NOERROR);
    EXPECT_EQ(idle.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_EQ(idle.get_acquire_status(), kCancelled);
    EXPECT_EQ(idle.end_acquire_thread(), QVR_NOERROR);
    EXPECT_TRUE(log().has("Csiso_grabber_port::stop_acquisition: port[0.1] m_port_id[1] "
                          "Fg_stopAcquireEx(STOP_ASNC) done"));
    EXPECT_FALSE(idle.acquire_thread_running());
}

// An image already in the ring is taken and copied by set_acquire_buffer
// itself; on a port whose ring is empty the buffer goes to the acquire
// thread, and the empty ring is no failure (nothing is unblocked).
TEST_F(SisoAcquire, AnImageAlreadyInTheRingIsCopiedInTheCallersThread) {
    acquire(kMono8, 1);
    grabber().image_wait_time = 10; // the thread's own poll would wait long
    Csiso_grabber_port& p = port(0);
    // Waiting until the runtime reports a fill level of 100 makes sure an image is in the ring
    // before the buffer is given.
    ASSERT_TRUE(eventually([&] { return runtime_value(FG_FILLLEVEL) == 100; }));
    std::vector<std::uint8_t> buffer(64 * 32, 0xEE);
    ASSERT_EQ(p.set_acquire_buffer(buffer.data()), QVR_NOERROR);
    EXPECT_EQ(buffer, expected_image(settings_, 0, kMono8)) << "copied before the call returned";
    EXPECT_TRUE(log().has("Csiso_grabber_port::set_acquire_buffer: port[0.0] m_port_id[0] image 1 "
                          "ready, copy to"))
        << log().text();
    // The copy is already done, so a zero-timeout wait succeeds.
    ASSERT_EQ(p.wait_acquire_buffer(0), QVR_NOERROR);
    EXPECT_EQ(p.get_acquire_status(), QVR_NOERROR);
    EXPECT_EQ(p.last_image(), 1);
    finish();

    Csiso_grabber_port& idle = port(1); // no camera port on it
    ASSERT_EQ(idle.read_port_id(), QVR_NOERROR);
    configure(idle, kMono8);
    ASSERT_EQ(idle.set_acquire_size(64, 32, 1), QVR_NOERROR);
    ASSERT_EQ(idle.begin_acquire_thread(), QVR_NOERROR);
    ASSERT_EQ(idle.start_acquisition(), QVR_NOERROR);
    ASSERT_EQ(idle.set_acquire_buffer(buffer.data()), QVR_NOERROR);
    // The empty ring hands the buffer to the acquire thread, and it stays pending until the stop
    // below.
    EXPECT_EQ(idle.get_acquire_status(), QVR_ERROR_DRIVER_BUFFER_PENDING);
    EXPECT_FALSE(log().has("UNBLOCK_ALL")) << log().text();
    ASSERT_EQ(idle.stop_acquisition(), QVR_NOERROR);
    EXPECT_EQ(idle.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_EQ(idle.get_acquire_status(), kCancelled);
    EXPECT_EQ(idle.end_acquire_thread(), QVR_NOERROR);
}

TEST_F(SisoAcquire, ShortImageIsReportedAndNotCopied) {
    acquire(kMono8, 1);
    // The second image after the start is cut short; the first and third arrive whole.
    rig().control("imagefault siso0:0 short at=2");
    // The fault counts from the start of an acquisition.
    ASSERT_EQ(port(0).stop_acquisition(), QVR_NOERROR);
    ASSERT_EQ(port(0).start_acquisition(), QVR_NOERROR);
    std::vector<std::uint8_t> buffer(64 * 32, 0xEE);
    EXPECT_EQ(take(buffer), std::vector<ErrorWord>{QVR_NOERROR});
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_EQ(take(buffer), std::vector<ErrorWord>{kShort});
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(64 * 32, 0xEE)) << "nothing copied";
    // The DMA expects 64 * 32 = 2048 bytes and got 1024, which is 16 lines of 64 bytes missing.
    EXPECT_TRUE(log().has("dmalenght 1024 < 2048 set error on this buffer"));
    EXPECT_TRUE(log().has("missing bytes 1024 lines 16 (64 bytes)"));
    EXPECT_TRUE(log().has("fill level")) << "a short image logs the fill level";
    EXPECT_EQ(take(buffer), std::vector<ErrorWord>{QVR_NOERROR});
    // The short image used up frame 1, so the third take holds frame 2.
    EXPECT_EQ(buffer, expected_image(settings_, 2, kMono8));
    finish();
}

TEST_F(SisoAcquire, CameraSendingLessThanTheGrabberExpectsGivesShortImages) {
    // A Mono12p camera taken for 16 bits per pixel: the DMA waits for 4096
    // bytes a port image, the camera sends 3072.
    start(camera_rig("mono12p", 1));
    open_master();
    Csiso_grabber_port& p = port(0);
    ASSERT_EQ(p.read_port_id(), QVR_NOERROR);
    configure(p, kMono16);
    ASSERT_EQ(p.set_acquire_size(64, 32, 1), QVR_NOERROR);
    ASSERT_EQ(p.begin_acquire_thread(), QVR_NOERROR);
    ASSERT_EQ(p.start_acquisition(), QVR_NOERROR);
    std::vector<std::uint8_t> buffer(64 * 32 * 2, 0xEE);
    ASSERT_EQ(p.set_acquire_buffer(buffer.data()), QVR_NOERROR);
    ASSERT_EQ(p.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_EQ(p.get_acquire_status(), kShort);
    EXPECT_TRUE(log().has("dmalenght 3072 < 4096 set error on this buffer"));
    // The short image leaves the caller's buffer exactly as it was filled.
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(64 * 32 * 2, 0xEE));
    EXPECT_EQ(p.stop_acquisition(), QVR_NOERROR);
}

TEST_F(SisoAcquire, OverflowIsLoggedWithTheFillLevel) {
    // A time scale of 1.0 makes frames come at the real 100 ms period, unlike the other tests.
    start(camera_rig("mono8", 1, "frame_period_us = 100000\nlink_up_ms = 0\n"), 1.0);
    open_master();
    // The link must be up before the burst is set, so the frames reach the ring.
    ASSERT_TRUE(eventually([&] { return rig().link(0, 0) == sim::LinkState::Up; }));
    // Starting at image 1, twenty frames come at once into five buffers.
    rig().control("imagefault siso0:0 burst at=1 count=20");
    Csiso_grabber_port& p = port(0);
    ASSERT_EQ(p.read_port_id(), QVR_NOERROR);
    configure(p, kMono8);
    ASSERT_EQ(p.set_acquire_size(64, 32, 1), QVR_NOERROR);
    ASSERT_EQ(p.begin_acquire_thread(), QVR_NOERROR);
    ASSERT_EQ(p.start_acquisition(), QVR_NOERROR);
    // Twenty frames at once into five buffers.
    ASSERT_TRUE(eventually([&] { return runtime_value(FG_FILLLEVEL) == 100; }));
    std::vector<std::uint8_t> buffer(64 * 32);
    ASSERT_EQ(p.set_acquire_buffer(buffer.data()), QVR_NOERROR);
    ASSERT_EQ(p.wait_acquire_buffer(kWait), QVR_NOERROR);
    // The overflow is only logged; the image handed over still has no error status.
    EXPECT_EQ(p.get_acquire_status(), QVR_NOERROR);
    EXPECT_TRUE(log().has("Overflow detected")) << log().text();
    EXPECT_TRUE(log().has("port[0.0] m_port_id[0] fill level 80"));
    EXPECT_EQ(p.stop_acquisition(), QVR_NOERROR);
}

TEST_F(SisoAcquire, CallerBufferHoldsTheCamerasFrame) {
    const struct {
        const char* name;
        Format format;
        int ports;
    } cases[] = {
        {"Mono8, 1 port", kMono8, 1},
        {"Mono8, 2 ports", kMono8, 2},
        {"Mono12p MSB, 1 port", kMono12pMsb, 1},
        {"Mono12p LSB, 1 port", kMono12pLsb, 1},
        {"Mono12p MSB, 2 ports", kMono12pMsb, 2},
        {"Mono12p LSB, 2 ports", kMono12pLsb, 2},
        {"Mono16, 1 port", kMono16, 1},
        {"Mono16, 2 ports", kMono16, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        acquire(c.format, c.ports);
        // Two bytes per pixel for every format but Mono8, matching expected_image.
        std::vector<std::uint8_t> buffer(64 * 32 * (c.format.bits == 8 ? 1 : 2));
        for (std::uint64_t frame = 0; frame < 2; ++frame) {
            std::fill(buffer.begin(), buffer.end(), 0xEE);
            // Each port reports its own status, so two ports give two NOERROR entries.
            EXPECT_EQ(take(buffer), std::vector<ErrorWord>(c.ports, QVR_NOERROR));
            EXPECT_EQ(buffer, expected_image(settings_, frame, c.format)) << "frame " << frame;
        }
        finish();
    }
}

TEST_F(SisoAcquire, TriggerModesAndTheirSettings) {
    start(camera_rig("mono8", 1));
    open_master();
    const struct {
        int mode;
        std::uint32_t flags;
        int port;
        ErrorWord result;
        // The expected FG_TRIGGERSTATE, FG_CLHS_TRIGGER_PULSE_MESSAGE and
        // FG_TRIGGERCAMERA_OUT_SELECT after the call.
        std::uint32_t state, pulse, select;
        const char* log_text;
    } cases[] = {
        {0, 0, 0, QVR_NOERROR, TS_ASYNC_STOP, 0, 0, "port0 FG_TRIGGERSTATE  TS_ASYNC_STOP done"},
        {1, 0, 0, QVR_NOERROR, TS_ACTIVE, FG_PULSE_IMMEDIATE, 30,
         "port0 FG_TRIGGERCAMERA_OUT_SELECT  BYPASS_FRONT_GPI_0 done"},
        {2, 0x10, 1, QVR_NOERROR, TS_ACTIVE, FG_PULSE_WIDTH, 41,
         "port1 FG_TRIGGERCAMERA_OUT_SELECT  NOT_BYPASS_FRONT_GPI_1 done"},
        {1, 0x30, 0, QVR_NOERROR, TS_ACTIVE, FG_PULSE_IMMEDIATE, 20,
         "port0 FG_TRIGGERCAMERA_OUT_SELECT  NOT_BYPASS_GPI_0 done"},
        {2, 0x20, 1, QVR_NOERROR, TS_ACTIVE, FG_PULSE_WIDTH, 11,
         "port1 FG_TRIGGERCAMERA_OUT_SELECT  BYPASS_GPI_1 done"},
        // flags & 0xF names the input itself.
        {1, 0x01, 0, QVR_NOERROR, TS_ACTIVE, FG_PULSE_IMMEDIATE, 31,
         "port0 FG_TRIGGERCAMERA_OUT_SELECT  BYPASS_FRONT_GPI_1 done"},
        {1, 0x08, 1, QVR_NOERROR, TS_ACTIVE, FG_PULSE_IMMEDIATE, 30,
         "port1 FG_TRIGGERCAMERA_OUT_SELECT  BYPASS_FRONT_GPI_0 done"},
        // The board has no input 3: refused, and the trigger stays off.
        {1, 0x13, 0, kRefused, TS_ASYNC_STOP, FG_PULSE_IMMEDIATE, 0,
         "port0 FG_TRIGGERCAMERA_OUT_SELECT  NOT_BYPASS_FRONT_GPI_3 failed -2003"},
        {7, 0, 1, QVR_NOERROR, TS_ASYNC_STOP, 0, 0, "port1 FG_TRIGGERSTATE  TS_ASYNC_STOP done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " flags " + std::to_string(c.flags));
        EXPECT_EQ(port(c.port).set_trigger(c.mode, c.flags), c.result);
        // The runtime's values are read on the DMA whose index equals the port number.
        const unsigned dma = static_cast<unsigned>(c.port);
        EXPECT_EQ(runtime_value(FG_TRIGGERSTATE, dma), c.state);
        // A zero in the case means that parameter is not checked.
        if (c.pulse != 0) {
            EXPECT_EQ(runtime_value(FG_CLHS_TRIGGER_PULSE_MESSAGE, dma), c.pulse);
        }
        if (c.select != 0) {
            EXPECT_EQ(runtime_value(FG_TRIGGERCAMERA_OUT_SELECT, dma), c.select);
        }
        EXPECT_TRUE(log().has(c.log_text)) << log().text();
    }
    // A step the runtime refuses ends the sequence; the next call works.
    rig().control("callfault siso0 Fg_setParameterWithType rc=-9 nth=2");
    EXPECT_EQ(port(0).set_trigger(2, 0), kRefused);
    EXPECT_TRUE(log().has("port0 FG_CLHS_TRIGGER_PULSE_MESSAGE  FG_PULSE_WIDTH failed -9"));
    EXPECT_EQ(runtime_value(FG_TRIGGERSTATE), static_cast<std::uint32_t>(TS_ASYNC_STOP));
    EXPECT_EQ(port(0).set_trigger(2, 0), QVR_NOERROR);
    EXPECT_EQ(runtime_value(FG_TRIGGERSTATE), static_cast<std::uint32_t>(TS_ACTIVE));
    ASSERT_EQ(grabber().Close(), QVR_NOERROR);
    // Once the board is closed, set_trigger answers kWrongValue.
    EXPECT_EQ(port(0).set_trigger(1, 0), kWrongValue) << "closed board";
}

} // namespace
} // namespace qvr::test
