// Acquisition through KAYA ports: a frame in the caller's buffer against the
// camera's picture for each pixel format and port split (merged and single),
// the image size, cancel, stop, short images, queue overrun, the open flags,
// two merged cameras on one board, and the vendor-call faults of the stream.
#include "tests/clhs/grabbers/kaya/kaya_fixture.h"

#include "clhs/acquisition/image_copy.h"

#include <cstring>
#include <functional>

namespace qvr::test {
namespace {

using namespace qvr::clhs;
using namespace qvr::kaya;
using sim::testing::eventually;

constexpr int kWait = 10000; // generous: images come at once at time scale 0

struct Format {
    const char* rig;
    std::uint32_t type;
    int bits;
};
constexpr Format kMono8{"mono8", PT_MONO8, 8};
constexpr Format kMono12p{"mono12p", PT_MONO12P, 12};
constexpr Format kMono16{"mono16", PT_MONO16, 16};

// The camera's static picture as the caller's buffer holds it: (x + 16 y +
// serial) in the pixel's value bits, 8-bit output for Mono8, 16-bit output
// otherwise, shifted to the top bits with the MSB format code.
std::vector<std::uint8_t> expected_picture(const Format& f, std::uint32_t format_code, int w, int h,
                                           std::uint32_t seed) {
    const bool bytes = f.bits == 8;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * (bytes ? 1 : 2));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::uint32_t v =
                (static_cast<std::uint32_t>(x + 16 * y) + seed) & ((1u << f.bits) - 1);
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            if (bytes) {
                out[i] = static_cast<std::uint8_t>(v);
            } else {
                const std::uint32_t word = format_code == FORMAT_MSB ? v << (16 - f.bits) : v;
                out[2 * i] = static_cast<std::uint8_t>(word);
                out[2 * i + 1] = static_cast<std::uint8_t>(word >> 8);
            }
        }
    }
    return out;
}

// The acquire ports of one camera, driven as the driver thread drives them.
struct Acquisition {
    std::vector<CCLHS_grabber_port*> ports;
    int divisor = 1;
    bool split_first = false; // split image without merging: first image without data

    void prepare(const Format& f, std::uint32_t format_code, int w, int h) {
        for (CCLHS_grabber_port* p : ports) {
            p->pixel_type = f.type;
            p->format_code = format_code;
            p->bits_per_pixel = f.bits;
            ASSERT_EQ(p->set_acquire_size(w, h, divisor), QVR_NOERROR);
        }
        for (CCLHS_grabber_port* p : ports) {
            ASSERT_EQ(p->begin_acquire_thread(), QVR_NOERROR);
        }
        for (CCLHS_grabber_port* p : ports) {
            ASSERT_EQ(p->start_acquisition(), QVR_NOERROR);
        }
    }
    // One image into `buffer`: the last non-zero status of the ports.
    ErrorWord grab(void* buffer) {
        if (split_first) {
            split_first = false;
            for (auto it = ports.rbegin(); it != ports.rend(); ++it) {
                EXPECT_EQ((*it)->set_acquire_buffer(nullptr), QVR_NOERROR);
            }
            for (CCLHS_grabber_port* p : ports) {
                EXPECT_EQ(p->wait_acquire_buffer(kWait), QVR_NOERROR);
            }
        }
        for (auto it = ports.rbegin(); it != ports.rend(); ++it) {
            EXPECT_EQ((*it)->set_acquire_buffer(buffer), QVR_NOERROR);
        }
        ErrorWord status = QVR_NOERROR;
        for (CCLHS_grabber_port* p : ports) {
            EXPECT_EQ(p->wait_acquire_buffer(kWait), QVR_NOERROR) << p->port_name;
            if (p->get_acquire_status() != QVR_NOERROR) {
                status = p->get_acquire_status();
            }
        }
        return status;
    }
    void finish() {
        for (CCLHS_grabber_port* p : ports) {
            EXPECT_EQ(p->stop_acquisition(), QVR_NOERROR);
        }
        for (CCLHS_grabber_port* p : ports) {
            EXPECT_EQ(p->end_acquire_thread(), QVR_NOERROR);
        }
    }
};

struct FrameCase {
    const char* name;
    Format format;
    std::uint32_t format_code;
    int ports;
    bool merged;
    std::uint32_t open_flags;
};

class KayaFrames : public KayaTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(KayaFrames, TheCallersBufferHoldsTheCamerasPicture) {
    const FrameCase& c = GetParam();
    constexpr int kWidth = 64, kHeight = 32;
    CameraSpec camera{9301, "kaya0", 0, c.ports, c.format.rig, kWidth, kHeight, ""};
    start_rig(kaya_rig({camera}));
    Ckaya_grabber& g = open_board(0, 4 | c.open_flags);
    std::vector<int> ports;
    for (int p = 0; p < c.ports; ++p) {
        ports.push_back(p);
    }
    set_up_camera(g, 0, ports, c.merged);
    Acquisition a;
    for (int p : ports) {
        a.ports.push_back(g.port(p));
    }
    a.divisor = c.ports;
    a.split_first = !c.merged && c.ports > 1;
    a.prepare(c.format, c.format_code, kWidth, kHeight);
    const std::vector<std::uint8_t> expected =
        expected_picture(c.format, c.format_code, kWidth, kHeight, camera.serial);
    for (int image = 0; image < 3; ++image) {
        std::vector<std::uint8_t> buffer(expected.size(), 0xEE);
        ASSERT_EQ(a.grab(buffer.data()), QVR_NOERROR);
        ASSERT_EQ(buffer, expected) << "image " << image;
    }
    a.finish();
}

INSTANTIATE_TEST_SUITE_P(
    PixelFormatsAndSplits, KayaFrames,
    ::testing::Values(FrameCase{"Mono8_1Port", kMono8, FORMAT_MSB, 1, false, 0},
                      FrameCase{"Mono8_4PortsMerged", kMono8, FORMAT_MSB, 4, true, 0},
                      FrameCase{"Mono12pMsb_4PortsMerged", kMono12p, FORMAT_MSB, 4, true, 0},
                      FrameCase{"Mono12pLsb_2PortsSingle", kMono12p, FORMAT_LSB, 2, false, 0},
                      FrameCase{"Mono12pMsb_2PortsMergedUnpacked", kMono12p, FORMAT_MSB, 2, true,
                                KAYA_OPEN_UNPACKED},
                      FrameCase{"Mono12pLsb_1PortUnpacked", kMono12p, FORMAT_LSB, 1, false,
                                KAYA_OPEN_UNPACKED},
                      FrameCase{"Mono16_4PortsSingle", kMono16, FORMAT_MSB, 4, false, 0},
                      FrameCase{"Mono16_2PortsMergedPlainCopy", kMono16, FORMAT_MSB, 2, true,
                                KAYA_OPEN_PLAIN_COPY}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// One 1-port Mono8 camera (64 x 16) on kaya1, port 0.
class KayaAcquire : public KayaTest {
protected:
    static constexpr std::uint32_t kSerial = 9401;
    void SetUp() override {
        start_rig(kaya_rig({CameraSpec{kSerial, "kaya1", 0, 1, "mono8", 64, 16, ""}}));
    }

    Ckaya_grabber_port* open_port(std::uint32_t flags = 0) {
        Ckaya_grabber& g = open_board(1, 1 | flags);
        set_up_camera(g, 0, {0}, false);
        return g.kaya_port(0);
    }
    void prepare(Ckaya_grabber_port* p) {
        a.ports = {p};
        a.prepare(kMono8, FORMAT_MSB, 64, 16);
    }
    bool good_picture() const {
        return buffer == expected_picture(kMono8, FORMAT_MSB, 64, 16, kSerial);
    }

    Acquisition a;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(64 * 16, 0xEE);
};

TEST_F(KayaAcquire, AnUnchangedSizeIsNotProgrammedAgain) {
    Ckaya_grabber_port* p = open_port();
    p->pixel_type = PT_MONO8;
    p->bits_per_pixel = 8;
    const auto streams = [&] { return log.count("buffer allocated and announced"); };
    ASSERT_EQ(p->set_acquire_size(64, 16, 1), QVR_NOERROR);
    EXPECT_EQ(streams(), 1);
    EXPECT_EQ(p->announced_buffers(), 10);
    EXPECT_EQ(p->allocated_buffers, 10);
    EXPECT_EQ(p->dma_length, 64 * 16);
    const STREAM_HANDLE stream = p->stream_handle();
    ASSERT_EQ(p->set_acquire_size(64, 16, 1), QVR_NOERROR);
    EXPECT_EQ(streams(), 1);
    EXPECT_EQ(p->stream_handle(), stream);
    ASSERT_EQ(p->set_acquire_size(64, 8, 1), QVR_NOERROR);
    EXPECT_EQ(streams(), 2);
    EXPECT_EQ(p->dma_length, 64 * 8);
    // A row the runtime pads to 32 bits is not the length the port computed:
    // the port is left without a stream, and starts nothing.
    p->pixel_type = PT_MONO12P;
    p->bits_per_pixel = 12;
    ASSERT_EQ(p->set_acquire_size(10, 16, 1), QVR_NOERROR);
    EXPECT_TRUE(log.has("wrong payload retry"));
    EXPECT_EQ(p->stream_handle(), 0);
    EXPECT_EQ(p->start_acquisition(), QVR_NOERROR);
    EXPECT_EQ(p->acquire_flags() & KAYA_ACQ_STARTED, 0u);
}

TEST_F(KayaAcquire, CancelWithAndWithoutWaiting) {
    Ckaya_grabber_port* p = open_port();
    control("imagefault kaya1:0 drop at=1 count=1000000"); // no image arrives
    prepare(p);
    EXPECT_EQ(p->wait_acquire_buffer(100), QVR_ERROR_DRIVER_NOBUFFER_PENDING);
    ASSERT_EQ(p->set_acquire_buffer(buffer.data()), QVR_NOERROR);
    EXPECT_EQ(p->wait_acquire_buffer(100), 0xA0332005u); // still pending
    EXPECT_EQ(p->cancel_acquire_buffer(0), QVR_NOERROR);
    EXPECT_EQ(p->wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_EQ(p->get_acquire_status(), QVR_ERROR_DRIVER_BUFFER_CANCELLED);
    ASSERT_EQ(p->set_acquire_buffer(buffer.data()), QVR_NOERROR);
    EXPECT_EQ(p->cancel_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_EQ(p->get_acquire_status(), QVR_ERROR_DRIVER_BUFFER_CANCELLED);
    // Images again: the next buffer is filled.
    control("imagefault kaya1:0 clear");
    EXPECT_EQ(p->stop_acquisition(), QVR_NOERROR);
    EXPECT_EQ(p->start_acquisition(), QVR_NOERROR);
    EXPECT_EQ(a.grab(buffer.data()), QVR_NOERROR);
    EXPECT_TRUE(good_picture());
    a.finish();
}

TEST_F(KayaAcquire, StopGivesThePendingBufferBackAndTheEndClosesTheStream) {
    Ckaya_grabber_port* p = open_port();
    control("imagefault kaya1:0 drop at=1 count=1000000");
    prepare(p);
    ASSERT_EQ(p->set_acquire_buffer(buffer.data()), QVR_NOERROR);
    EXPECT_EQ(p->stop_acquisition(), QVR_NOERROR);
    EXPECT_EQ(p->wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_EQ(p->get_acquire_status(), QVR_ERROR_DRIVER_BUFFER_CANCELLED);
    EXPECT_TRUE(log.has("Acquisition Stopped"));
    EXPECT_EQ(p->end_acquire_thread(), QVR_NOERROR);
    EXPECT_EQ(p->stream_handle(), 0);
    EXPECT_EQ(p->announced_buffers(), 0);
    // Without the thread the buffer calls answer 0, as before the start.
    EXPECT_EQ(p->set_acquire_buffer(buffer.data()), QVR_NOERROR);
    EXPECT_EQ(p->wait_acquire_buffer(10), QVR_NOERROR);
    EXPECT_EQ(p->cancel_acquire_buffer(10), QVR_NOERROR);
    // A new size brings a new stream.
    control("imagefault kaya1:0 clear");
    prepare(p);
    EXPECT_NE(p->stream_handle(), 0);
    EXPECT_EQ(a.grab(buffer.data()), QVR_NOERROR);
    EXPECT_TRUE(good_picture());
    a.finish();
}

TEST_F(KayaAcquire, AShortImageIsReportedAndTheNextOneIsWhole) {
    Ckaya_grabber_port* p = open_port();
    control("imagefault kaya1:0 short at=1 bytes=64");
    prepare(p);
    EXPECT_EQ(a.grab(buffer.data()), QVR_ERROR_DRIVER_BUFFER_DMASIZE);
    EXPECT_EQ(a.grab(buffer.data()), QVR_NOERROR);
    EXPECT_TRUE(good_picture());
    a.finish();
}

TEST_F(KayaAcquire, AFullQueueOverrunsAndTheOldestImagesGoBack) {
    Ckaya_grabber_port* p = open_port();
    // Frames 3 to 22 come at once: the ten buffers fill up before anyone takes one.
    control("imagefault kaya1:0 burst at=3 count=20");
    prepare(p);
    ASSERT_TRUE(eventually([&] { return p->queued_buffers() == 10; }));
    EXPECT_EQ(a.grab(buffer.data()), QVR_ERROR_DRIVER_BUFFER_OVERRUN);
    EXPECT_TRUE(good_picture()); // the image still came
    EXPECT_EQ(a.grab(buffer.data()), QVR_NOERROR);
    a.finish();
}

TEST_F(KayaAcquire, OnlyTheFirstBufferIsQueuedWithFlag0x400) {
    Ckaya_grabber_port* p = open_port(KAYA_OPEN_QUEUE_FIRST_ONLY);
    prepare(p);
    EXPECT_EQ(a.grab(buffer.data()), QVR_NOERROR);
    EXPECT_TRUE(good_picture());
    ASSERT_EQ(p->set_acquire_buffer(buffer.data()), QVR_NOERROR);
    EXPECT_EQ(p->wait_acquire_buffer(300), 0xA0332005u); // no buffer left to fill
    EXPECT_EQ(p->cancel_acquire_buffer(kWait), QVR_NOERROR);
    a.finish();
}

TEST_F(KayaAcquire, StreamCallFaults) {
    Ckaya_grabber_port* p = open_port();
    p->pixel_type = PT_MONO8;
    p->bits_per_pixel = 8;
    // No stream: the size is set, nothing starts.
    control("callfault kaya1 KYFG_StreamCreate rc=0x3008");
    EXPECT_EQ(p->set_acquire_size(64, 16, 1), QVR_NOERROR);
    EXPECT_EQ(p->stream_handle(), 0);
    // One buffer refused: nine announced.
    control("callfault kaya1 KYFG_BufferAnnounce rc=0x3002 nth=4");
    EXPECT_EQ(p->set_acquire_size(64, 16, 1), QVR_NOERROR);
    EXPECT_EQ(p->announced_buffers(), 9);
    // A refused start is only logged: nothing is started.
    ASSERT_EQ(p->begin_acquire_thread(), QVR_NOERROR);
    control("callfault kaya1 KYFG_CameraStart rc=0x3004");
    EXPECT_EQ(p->start_acquisition(), QVR_NOERROR);
    EXPECT_EQ(p->acquire_flags() & KAYA_ACQ_STARTED, 0u);
    EXPECT_TRUE(log.has("KYFG_CameraStart failed 0x3004"));
    EXPECT_EQ(p->start_acquisition(), QVR_NOERROR);
    EXPECT_NE(p->acquire_flags() & KAYA_ACQ_STARTED, 0u);
    // A camera that does not stop keeps its size.
    control("callfault kaya1 KYFG_CameraStop rc=0x3004");
    EXPECT_EQ(p->set_acquire_size(64, 8, 1), QVR_ERROR_DRIVER_NOBUFFER_PENDING);
    EXPECT_EQ(p->dma_length, 64 * 16); // unchanged
    EXPECT_EQ(p->set_acquire_size(64, 8, 1), QVR_NOERROR);
    EXPECT_EQ(p->announced_buffers(), 10);
    EXPECT_EQ(p->dma_length, 64 * 8);
    a.ports = {p};
    EXPECT_EQ(p->start_acquisition(), QVR_NOERROR);
    std::vector<std::uint8_t> half(64 * 8, 0xEE);
    EXPECT_EQ(a.grab(half.data()), QVR_NOERROR);
    a.finish();
}

TEST_F(KayaAcquire, ThePortMutexHeldElsewhereTimesOut) {
    Ckaya_grabber_port* p = open_port();
    prepare(p);
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        p->request_port_mutex(0);
        held = true;
        while (!release) {
            platform::sleep_ms(5);
        }
        p->release_port_mutex();
    });
    while (!held) {
        platform::sleep_ms(1);
    }
    std::int32_t v = 0;
    EXPECT_EQ(p->read_mem_dword(0x10008, &v), 0xA0332005u); // PORT_MUTEX_WAITTIME, 2 retries
    EXPECT_EQ(p->start_acquisition(), 0xA0332005u);
    release = true;
    holder.join();
    EXPECT_EQ(p->read_mem_dword(0x10008, &v), QVR_NOERROR);
    a.finish();
}

// Two merged 2-port cameras on one board: each master port gets its own
// camera's handle, and each camera's images reach only its own ports.
TEST_F(KayaTest, TwoMergedCamerasOnOneBoardKeepTheirHandlesAndImages) {
    const CameraSpec first{9501, "kaya0", 0, 2, "mono12p", 64, 32, ""};
    const CameraSpec second{9502, "kaya0", 2, 2, "mono12p", 64, 32, ""};
    start_rig(kaya_rig({first, second}));
    Ckaya_grabber& g = open_board(0);
    const int a_ports[] = {0, 1}, b_ports[] = {2, 3};
    ASSERT_EQ(g.set_camera_merged_ports(0, 2, a_ports), QVR_NOERROR);
    ASSERT_EQ(g.set_camera_merged_ports(1, 2, b_ports), QVR_NOERROR);
    ASSERT_EQ(g.camera_count, 2);
    ASSERT_EQ(g.scan_camera_merged(), QVR_NOERROR);
    EXPECT_NE(g.kaya_port(0)->camera_handle(), 0);
    EXPECT_NE(g.kaya_port(2)->camera_handle(), 0);
    EXPECT_NE(g.kaya_port(0)->camera_handle(), g.kaya_port(2)->camera_handle());
    // Commands reach the right camera: its serial number text.
    for (const auto& [port, serial] : {std::pair{0, "9501"}, std::pair{2, "9502"}}) {
        char text[64] = {};
        std::uint32_t n = sizeof text;
        ASSERT_EQ(g.port(port)->read_mem(0x144, &n, text), QVR_NOERROR);
        EXPECT_STREQ(text, serial);
    }
    Acquisition a{{g.port(0), g.port(1)}, 2};
    Acquisition b{{g.port(2), g.port(3)}, 2};
    a.prepare(kMono12p, FORMAT_MSB, 64, 32);
    b.prepare(kMono12p, FORMAT_MSB, 64, 32);
    std::vector<std::uint8_t> buffer_a(64 * 32 * 2, 0xEE), buffer_b(64 * 32 * 2, 0xEE);
    // Both cameras at once: every port gets its buffer before any wait.
    for (CCLHS_grabber_port* p : {g.port(3), g.port(2)}) {
        ASSERT_EQ(p->set_acquire_buffer(buffer_b.data()), QVR_NOERROR);
    }
    for (CCLHS_grabber_port* p : {g.port(1), g.port(0)}) {
        ASSERT_EQ(p->set_acquire_buffer(buffer_a.data()), QVR_NOERROR);
    }
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(g.port(p)->wait_acquire_buffer(kWait), QVR_NOERROR);
        EXPECT_EQ(g.port(p)->get_acquire_status(), QVR_NOERROR);
    }
    EXPECT_EQ(buffer_a, expected_picture(kMono12p, FORMAT_MSB, 64, 32, first.serial));
    EXPECT_EQ(buffer_b, expected_picture(kMono12p, FORMAT_MSB, 64, 32, second.serial));
    a.finish();
    b.finish();
}

} // namespace
} // namespace qvr::test
