// Acquisition through the DALSA port against the simulated runtime: the
// caller's buffer holds the camera's picture for each pixel format, the
// buffer protocol (pairs, cancel, stop), short images, overruns, and what a
// port without acquisition objects answers.
#include "dalsa_fixture.h"

#include "clhs/acquisition/image_copy.h"

#include <chrono>
#include <thread>

namespace qvr::test {
namespace {

using namespace qvr::clhs;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 24;

// Board dalsa0 (server 1): Mono16, Mono12p and Mono8 cameras on ports 0-2, a
// Mono16 camera with a timestamp on port 3. Board dalsa1 (server 2): a
// 2-port camera.
const char* kRig = R"(
[rig]
time_scale = 0

[board]
name = dalsa0
vendor = dalsa
device = 0xF811
ports = 4

[board]
name = dalsa1
vendor = dalsa
device = 0xF816
ports = 2

[camera]
serial = 5001
interface = jov_clhs
cable0 = dalsa0:0
width = 64
height = 24
pixel_type = mono16
bits_per_pixel = 16

[camera]
serial = 5002
interface = jov_clhs
cable0 = dalsa0:1
width = 64
height = 24
pixel_type = mono12p
bits_per_pixel = 12

[camera]
serial = 5003
interface = jov_clhs
cable0 = dalsa0:2
width = 64
height = 24
pixel_type = mono8
bits_per_pixel = 8

[camera]
serial = 5004
interface = jov_clhs
cable0 = dalsa0:3
width = 64
height = 24
pixel_type = mono16
bits_per_pixel = 16
timestamp_mode = 1

[camera]
serial = 5005
interface = jov_clhs
cable0 = dalsa1:0
cable1 = dalsa1:1
camera_ports = 2
configs = 2
width = 64
height = 24
)";

class DalsaAcquisition : public DalsaRig {
protected:
    void SetUp() override { serve(kRig); }

    // Port p of dalsa0, scanned, sized for its camera and acquiring.
    Cdalsa_grabber_port& acquiring(int p, std::uint32_t type, std::uint32_t format, int bpp) {
        Cdalsa_grabber& board = scanned_board(1, 4);
        Cdalsa_grabber_port& port = *board.dalsa_port(p);
        port.pixel_type = type;
        port.format_code = format;
        port.bits_per_pixel = bpp;
        EXPECT_EQ(port.set_acquire_size(kWidth, kHeight, 1), QVR_NOERROR);
        EXPECT_EQ(port.begin_acquire_thread(), QVR_NOERROR);
        EXPECT_EQ(port.start_acquisition(), QVR_NOERROR);
        return port;
    }

    // Frame k of the camera behind dalsa0 port p, as the camera sent it.
    sim::Frame frame(std::uint32_t p, std::uint64_t k) {
        auto f = sim::generate_frame(frame_settings(0, p), k);
        EXPECT_TRUE(f.has_value());
        return f ? std::move(*f) : sim::Frame{};
    }
};

// The copy's output for a frame: 16-bit words (8-bit bytes for a plain Mono8 copy).
std::vector<std::uint8_t> expected_output(const sim::Frame& f, int shift, bool bytes) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint16_t v : row_values(f, 0, y)) {
            if (bytes) {
                out.push_back(static_cast<std::uint8_t>(v));
            } else {
                const auto w = static_cast<std::uint16_t>(v << shift);
                out.push_back(static_cast<std::uint8_t>(w));
                out.push_back(static_cast<std::uint8_t>(w >> 8));
            }
        }
    }
    return out;
}

TEST_F(DalsaAcquisition, CallerBufferHoldsTheCamerasPictureForEachFormat) {
    struct Case {
        const char* name;
        int port;
        std::uint32_t type;
        std::uint32_t format;
        int bpp;
        int shift;  // of the value in the caller's 16-bit word
        bool bytes; // 8-bit output
    };
    const Case cases[] = {
        {"Mono16", 0, PT_MONO16, FORMAT_MSB, 16, 0, false},
        {"Mono12p LSB", 1, PT_MONO12P, FORMAT_LSB, 12, 0, false},
        {"Mono12p MSB", 1, PT_MONO12P, FORMAT_MSB, 12, 4, false},
        {"Mono8 widened MSB", 2, PT_MONO8, FORMAT_8_TO_16_MSB, 8, 8, false},
        {"Mono8", 2, PT_MONO8, FORMAT_PACKED, 8, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cdalsa_grabber_port& port = acquiring(c.port, c.type, c.format, c.bpp);
        EXPECT_EQ(port.dma_length, static_cast<int>(kWidth * kHeight * (c.bpp == 8 ? 1 : 2)));
        // Two frames in a row: the first and the second the camera sent.
        for (std::uint64_t k = 0; k < 2; ++k) {
            std::vector<std::uint8_t> buffer(kWidth * kHeight * 2, 0xEE);
            ASSERT_EQ(port.set_acquire_buffer(buffer.data()), QVR_NOERROR);
            ASSERT_EQ(port.wait_acquire_buffer(10000), QVR_NOERROR);
            ASSERT_EQ(port.get_acquire_status(), QVR_NOERROR);
            const std::vector<std::uint8_t> want =
                expected_output(frame(static_cast<std::uint32_t>(c.port), k), c.shift, c.bytes);
            buffer.resize(want.size());
            EXPECT_EQ(buffer, want) << "frame " << k;
        }
        EXPECT_EQ(port.stop_acquisition(), QVR_NOERROR);
        EXPECT_EQ(port.end_acquire_thread(), QVR_NOERROR);
        boards_.clear(); // frees the port for the next case
    }
}

TEST_F(DalsaAcquisition, UnchangedSizeIsNotRebuiltAndDivisorIsStillStored) {
    Cdalsa_grabber& board = scanned_board(1, 4);
    Cdalsa_grabber_port& port = *board.dalsa_port(0);
    const std::string created = "set_acquire_size: Buffers->Create() done";
    ASSERT_EQ(port.set_acquire_size(kWidth, kHeight, 1), QVR_NOERROR);
    EXPECT_EQ(log_.count(created), 1);
    EXPECT_EQ(port.allocated_buffers, 10);
    EXPECT_EQ(port.line_width, static_cast<int>(kWidth * 2));
    ASSERT_EQ(port.set_acquire_size(kWidth, kHeight, 2), QVR_NOERROR);
    EXPECT_EQ(log_.count(created), 1);
    EXPECT_EQ(port.port_divisor, 2);
    // Another size, or another buffer count, builds them again.
    ASSERT_EQ(port.set_acquire_size(kWidth, kHeight / 2, 1), QVR_NOERROR);
    EXPECT_EQ(log_.count(created), 2);
    EXPECT_EQ(port.dma_length, static_cast<int>(kWidth * 2 * kHeight / 2));
    port.act_bufnum = 4;
    ASSERT_EQ(port.set_acquire_size(kWidth, kHeight / 2, 1), QVR_NOERROR);
    EXPECT_EQ(log_.count(created), 3);
    EXPECT_EQ(port.allocated_buffers, 4);
}

TEST_F(DalsaAcquisition, MetaLinesAreAddedToEachBufferAndLeftOutOfTheHeight) {
    Cdalsa_grabber& board = scanned_board(1, 4);
    Cdalsa_grabber_port& port = *board.dalsa_port(0);
    port.meta_mode = 1;
    port.meta_size = 100; // two lines of 64 pixels
    ASSERT_EQ(port.set_acquire_size(kWidth, kHeight, 1), QVR_NOERROR);
    EXPECT_EQ(port.meta_lines, 2);
    EXPECT_EQ(port.act_height, static_cast<int>(kHeight) - 2);
    EXPECT_EQ(port.dma_length, static_cast<int>(kWidth * 2 * kHeight));
    EXPECT_TRUE(log_.has("meta is enabled height 24 calculated height 24"));
}

TEST_F(DalsaAcquisition, BufferProtocolWaitsCancelsAndStops) {
    Cdalsa_grabber& board = scanned_board(1, 4);
    Cdalsa_grabber_port& port = *board.dalsa_port(0);
    port.pixel_type = PT_MONO16;
    ASSERT_EQ(port.set_acquire_size(kWidth, kHeight, 1), QVR_NOERROR);
    std::vector<std::uint8_t> buffer(kWidth * kHeight * 2);

    // Before the acquire thread every hand-over answers 0.
    EXPECT_EQ(port.set_acquire_buffer(buffer.data()), QVR_NOERROR);
    EXPECT_EQ(port.wait_acquire_buffer(10), QVR_NOERROR);
    EXPECT_EQ(port.cancel_acquire_buffer(10), QVR_NOERROR);

    ASSERT_EQ(port.begin_acquire_thread(), QVR_NOERROR);
    EXPECT_EQ(port.wait_acquire_buffer(10), QVR_ERROR_DRIVER_NOBUFFER_PENDING);
    EXPECT_EQ(port.cancel_acquire_buffer(10), QVR_ERROR_DRIVER_NOBUFFER_PENDING);

    // Not started: nothing comes, the buffer stays until it is cancelled.
    ASSERT_EQ(port.set_acquire_buffer(buffer.data()), QVR_NOERROR);
    EXPECT_EQ(port.get_acquire_status(), QVR_ERROR_DRIVER_BUFFER_PENDING);
    EXPECT_EQ(port.wait_acquire_buffer(50), clhs_error(QVR_ERROR_TIMEOUT));
    EXPECT_EQ(port.cancel_acquire_buffer(0), QVR_NOERROR); // returns at once
    EXPECT_EQ(port.wait_acquire_buffer(10000), QVR_NOERROR);
    EXPECT_EQ(port.get_acquire_status(), QVR_ERROR_DRIVER_BUFFER_CANCELLED);
    ASSERT_EQ(port.set_acquire_buffer(buffer.data()), QVR_NOERROR);
    EXPECT_EQ(port.cancel_acquire_buffer(10000), QVR_NOERROR);
    EXPECT_EQ(port.get_acquire_status(), QVR_ERROR_DRIVER_BUFFER_CANCELLED);

    // Started: buffer pairs.
    ASSERT_EQ(port.start_acquisition(), QVR_NOERROR);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(port.set_acquire_buffer(buffer.data()), QVR_NOERROR);
        ASSERT_EQ(port.wait_acquire_buffer(10000), QVR_NOERROR);
        EXPECT_EQ(port.get_acquire_status(), QVR_NOERROR);
    }

    // The stop gives a waiting buffer back. With the link down, what was on
    // its way still arrives, then nothing.
    ctl("link down dalsa0:0");
    // (the runtime looks at the link again after 20 ms)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ErrorWord waited = QVR_NOERROR;
    for (int i = 0; i < 20 && waited == QVR_NOERROR; ++i) {
        ASSERT_EQ(port.set_acquire_buffer(buffer.data()), QVR_NOERROR);
        waited = port.wait_acquire_buffer(100);
    }
    ASSERT_EQ(waited, clhs_error(QVR_ERROR_TIMEOUT));
    EXPECT_EQ(port.stop_acquisition(), QVR_NOERROR);
    EXPECT_EQ(port.wait_acquire_buffer(10000), QVR_NOERROR);
    EXPECT_EQ(port.get_acquire_status(), QVR_ERROR_DRIVER_BUFFER_CANCELLED);
    EXPECT_TRUE(log_.has("grabbing is stopped empty queue and return"));

    EXPECT_EQ(port.end_acquire_thread(), QVR_NOERROR);
    EXPECT_EQ(port.set_acquire_buffer(buffer.data()), QVR_NOERROR);
    EXPECT_EQ(port.get_acquire_status(), QVR_NOERROR);

    // Started again after the link is back: images come again.
    ctl("link up dalsa0:0");
    ASSERT_EQ(port.begin_acquire_thread(), QVR_NOERROR);
    ASSERT_EQ(port.start_acquisition(), QVR_NOERROR);
    ASSERT_EQ(port.set_acquire_buffer(buffer.data()), QVR_NOERROR);
    ASSERT_EQ(port.wait_acquire_buffer(10000), QVR_NOERROR);
    EXPECT_EQ(port.get_acquire_status(), QVR_NOERROR);
}

TEST_F(DalsaAcquisition, ShortImageIsReportedAndTheNextOneCopied) {
    ctl("imagefault dalsa0:3 short at=1");
    Cdalsa_grabber_port& port = acquiring(3, PT_MONO16, FORMAT_MSB, 16);
    std::vector<std::uint8_t> buffer(kWidth * kHeight * 2, 0xEE);
    ASSERT_EQ(port.set_acquire_buffer(buffer.data()), QVR_NOERROR);
    ASSERT_EQ(port.wait_acquire_buffer(10000), QVR_NOERROR);
    EXPECT_EQ(port.get_acquire_status(), QVR_ERROR_DRIVER_BUFFER_DMASIZE);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(buffer.size(), 0xEE)); // nothing copied

    ASSERT_EQ(port.set_acquire_buffer(buffer.data()), QVR_NOERROR);
    ASSERT_EQ(port.wait_acquire_buffer(10000), QVR_NOERROR);
    EXPECT_EQ(port.get_acquire_status(), QVR_NOERROR);
    EXPECT_EQ(buffer, expected_output(frame(3, 1), 0, false));
}

TEST_F(DalsaAcquisition, OverrunDropsTheOverwrittenBuffersAndSaysSo) {
    // Twelve images at once into ten buffers: the first two are overwritten.
    ctl("imagefault dalsa0:3 burst at=1 count=12");
    Cdalsa_grabber_port& port = acquiring(3, PT_MONO16, FORMAT_MSB, 16);
    const auto start = std::chrono::steady_clock::now();
    while (port.queued_buffers() < 12 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(port.queued_buffers(), 12u);

    // A hand-over without a buffer takes nothing and reports the overrun.
    EXPECT_EQ(port.set_acquire_buffer(nullptr), QVR_ERROR_DRIVER_BUFFER_OVERRUN);
    EXPECT_EQ(port.get_acquire_status(), QVR_ERROR_DRIVER_BUFFER_OVERRUN);
    EXPECT_EQ(port.queued_buffers(), 12u);

    // The oldest image still intact is frame 3: it is copied, with the overrun.
    std::vector<std::uint8_t> buffer(kWidth * kHeight * 2);
    ASSERT_EQ(port.set_acquire_buffer(buffer.data()), QVR_NOERROR);
    ASSERT_EQ(port.wait_acquire_buffer(10000), QVR_NOERROR);
    EXPECT_EQ(port.get_acquire_status(), QVR_ERROR_DRIVER_BUFFER_OVERRUN);
    EXPECT_EQ(buffer, expected_output(frame(3, 3), 0, false));
    EXPECT_TRUE(log_.has("set_acquire_buffer: port[0.3] port_id[0] overrun qbuf_queue.size 12"));

    // The next ones follow in order.
    ASSERT_EQ(port.set_acquire_buffer(buffer.data()), QVR_NOERROR);
    ASSERT_EQ(port.wait_acquire_buffer(10000), QVR_NOERROR);
    EXPECT_EQ(port.get_acquire_status(), QVR_NOERROR);
    EXPECT_EQ(buffer, expected_output(frame(3, 4), 0, false));
}

TEST_F(DalsaAcquisition, SplitImageIsRefused) {
    Cdalsa_grabber& board = scanned_board(1, 4);
    Cdalsa_grabber_port& port = *board.dalsa_port(0);
    ASSERT_EQ(port.set_acquire_size(kWidth, kHeight, 2), QVR_NOERROR);
    EXPECT_EQ(port.dma_length, static_cast<int>(kWidth * 2 * kHeight / 2));
    ASSERT_EQ(port.begin_acquire_thread(), QVR_NOERROR);
    std::vector<std::uint8_t> buffer(kWidth * kHeight * 2);
    EXPECT_EQ(port.set_acquire_buffer(buffer.data()), QVR_ERROR_DRIVER_BUFFER_OVERRUN);
    EXPECT_EQ(port.wait_acquire_buffer(10), QVR_ERROR_DRIVER_NOBUFFER_PENDING);
}

TEST_F(DalsaAcquisition, PortWithoutAcquisitionObjectsRefusesToAcquire) {
    // The 2-port camera's second port, and a port of a board that was not scanned.
    Cdalsa_grabber& dual = scanned_board(2, 2);
    ASSERT_EQ(dual.dalsa_port(1)->port_id, 1);
    EXPECT_TRUE(dual.dalsa_port(0)->has_acquisition_objects());
    EXPECT_FALSE(dual.dalsa_port(1)->has_acquisition_objects());
    Cdalsa_grabber_port& slave = *dual.dalsa_port(1);
    EXPECT_EQ(slave.set_acquire_size(kWidth, kHeight, 2), QVR_ERROR_DRIVER_NOTINIT);
    EXPECT_EQ(slave.start_acquisition(), clhs_error(QVR_ERROR_NOMEMORY));
    EXPECT_EQ(slave.stop_acquisition(), clhs_error(QVR_ERROR_NOMEMORY));

    Cdalsa_grabber& plain = open_board(1, 4);
    EXPECT_EQ(plain.dalsa_port(0)->start_acquisition(), clhs_error(QVR_ERROR_NOMEMORY));
}

} // namespace
} // namespace qvr::test
