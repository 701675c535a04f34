// Images through jov_clhs loaded by name and each vendor's simulated runtime,
// with the exports an application uses: the pictures of 1, 2 and 4-port
// cameras in every DataFormat the library takes for Mono8, Mono12p and
// Mono16, with meta data and timestamps; many buffers queued and returned in
// order; a buffer too small; on cameras that send no frame, a cancel while
// buffers are queued, a wait that times out, and the camera unplugged while
// buffers are queued, found by the link polls of the process that is master
// of the shared block and, in a process that is not, told by the
// PowerDownEvent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "clhs/discovery/dc_block.h"
#include "common/qvr_telegram.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/sync.h"
#include "tests/clhs/api/grab_machine.h"

namespace qvr::test {
namespace {

using clhs::camera_struct;
using clhs::dc_block;

constexpr std::uint32_t kManagerStart = 0x00200000;

template <typename F> bool eventually(F condition, std::uint32_t limit_ms = 30000) {
    const std::uint32_t start = platform::tick_count();
    while (!condition()) {
        if (platform::ticks_since(start) > limit_ms)
            return false;
        platform::sleep_ms(5);
    }
    return true;
}

// The frame (searched from `from` on) whose picture image `index` of `buffer`
// shows, with every byte of the image as the DataFormat lays it out and the
// rest of its slot untouched; nothing when no frame up to `from` + 4096 fits.
std::optional<std::uint64_t> frame_shown(GrabMachine& m, const sim::FrameSettings& s,
                                         const std::vector<std::uint8_t>& buffer, std::size_t index,
                                         std::uint32_t format, std::uint64_t from) {
    const std::size_t slot = m.image_bytes(format);
    const std::uint8_t* image = buffer.data() + index * slot;
    for (std::uint64_t f = from; f < from + 4096; ++f) {
        const std::vector<std::uint8_t> want =
            expected_image(s, f, format, delivery_of(m.spec().vendor));
        if (want.empty() || want.size() > slot)
            return std::nullopt;
        if (!std::equal(want.begin(), want.end(), image))
            continue;
        for (std::size_t i = want.size(); i < slot; ++i)
            if (image[i] != 0xEE)
                return std::nullopt;
        return f;
    }
    return std::nullopt;
}

std::string bytes_near(const std::uint8_t* p, std::size_t size, std::size_t at) {
    std::string out;
    const std::size_t from = at >= 8 ? at - 8 : 0;
    for (std::size_t i = from; i < std::min(size, at + 8); ++i)
        out += (i == at ? "[" : " ") + std::to_string(p[i]) + (i == at ? "]" : "");
    return out;
}

// Where image `index` of `buffer` first differs from frame `frame`.
std::string difference(GrabMachine& m, const sim::FrameSettings& s,
                       const std::vector<std::uint8_t>& buffer, std::size_t index,
                       std::uint32_t format, std::uint64_t frame) {
    const std::size_t slot = m.image_bytes(format);
    const std::uint8_t* image = buffer.data() + index * slot;
    const std::vector<std::uint8_t> want =
        expected_image(s, frame, format, delivery_of(m.spec().vendor));
    for (std::size_t i = 0; i < slot; ++i) {
        const int expected = i < want.size() ? want[i] : 0xEE;
        if (image[i] != expected)
            return "frame " + std::to_string(frame) + " byte " + std::to_string(i) + " of " +
                   std::to_string(want.size()) + "/" + std::to_string(slot) + " is " +
                   std::to_string(image[i]) + ", expected " + std::to_string(expected) +
                   " (near: " + bytes_near(image, slot, i) + " / " +
                   bytes_near(want.data(), want.size(), i) + ")";
    }
    return "frame " + std::to_string(frame) + " matches";
}

// Image `index` of `buffer` as a multi-port camera in real time may deliver
// it right after its ports were started: each port's share from frame
// `frame` or a neighbour (ports started on either side of a frame boundary
// take frames one apart). Empty when every byte is one of those frames' and
// the rest of the slot is untouched, else where it is neither.
std::string mismatch_with_neighbours(GrabMachine& m, const sim::FrameSettings& s,
                                     const std::vector<std::uint8_t>& buffer, std::size_t index,
                                     std::uint32_t format, std::uint64_t frame) {
    const std::size_t slot = m.image_bytes(format);
    const std::uint8_t* image = buffer.data() + index * slot;
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::uint64_t f = frame > 0 ? frame - 1 : 0; f <= frame + 1; ++f)
        frames.push_back(expected_image(s, f, format, delivery_of(m.spec().vendor)));
    for (std::size_t i = 0; i < slot; ++i) {
        const bool fits = std::any_of(frames.begin(), frames.end(), [&](const auto& want) {
            return image[i] == (i < want.size() ? want[i] : 0xEE);
        });
        if (!fits)
            return "byte " + std::to_string(i) + " of " + std::to_string(slot) +
                   " is in no frame next to " + std::to_string(frame) + ": " +
                   difference(m, s, buffer, index, format, frame);
    }
    return "";
}

// ---- pictures -------------------------------------------------------------------------

struct PictureCase {
    const char* name;
    CameraSpec camera;
    std::vector<std::uint32_t> formats;
};

void PrintTo(const PictureCase& c, std::ostream* os) {
    *os << c.name;
}

class Pictures : public ::testing::TestWithParam<PictureCase> {};

// Three images per DataFormat with Get_Image_Queued: each one is a whole
// frame of the camera, later images show later frames.
TEST_P(Pictures, EqualTheCamerasFramesInEveryDataFormat) {
    const PictureCase& c = GetParam();
    GrabMachine m(c.camera);
    ASSERT_EQ(m.open(), 0u) << m.machine().log_text();
    ASSERT_TRUE(m.ready());
    const sim::FrameSettings settings = m.frame_settings();
    ASSERT_EQ(settings.ports, c.camera.ports);
    ASSERT_EQ(settings.meta_mode, c.camera.meta_mode);
    ASSERT_EQ(settings.timestamp_mode, c.camera.timestamp_mode);
    for (std::uint32_t format : c.formats) {
        char trace[32];
        std::snprintf(trace, sizeof trace, "DataFormat 0x%03x", format);
        SCOPED_TRACE(trace);
        ASSERT_EQ(m.set_format(format), 0u) << m.machine().log_text();
        constexpr std::size_t kImages = 3;
        std::vector<std::uint8_t> buffer(kImages * m.image_bytes(format), 0xEE);
        ASSERT_EQ(m.jov().Get_Image_Queued(m.handle(), 10000, 0, 0, 0, 0, buffer.data(),
                                           static_cast<std::uint32_t>(buffer.size())),
                  0u)
            << m.machine().log_text();
        std::uint64_t next = 0;
        for (std::size_t i = 0; i < kImages; ++i) {
            const std::optional<std::uint64_t> f =
                frame_shown(m, settings, buffer, i, format, next);
            ASSERT_TRUE(f.has_value()) << "image " << i << " is no frame after " << next << ": "
                                       << difference(m, settings, buffer, i, format, next);
            next = *f + 1;
        }
        EXPECT_EQ(m.pending(), 0);
    }
    EXPECT_EQ(m.close(), 0u);
}

CameraSpec camera(const char* vendor, std::uint32_t ports, const char* type, std::uint32_t bits,
                  std::uint32_t meta, std::uint32_t stamp) {
    CameraSpec c;
    c.vendor = vendor;
    c.ports = ports;
    c.pixel_type = type;
    c.bits = bits;
    c.meta_mode = meta;
    c.timestamp_mode = stamp;
    return c;
}

const std::vector<std::uint32_t> kMono8Formats = {kFormat1x8, kFormat1x16, kFormat8to16};
const std::vector<std::uint32_t> kMono12pFormats = {kFormat1x16, kFormat12p, kFormat12pIn16};
const std::vector<std::uint32_t> kMono16Formats = {kFormat1x16};

INSTANTIATE_TEST_SUITE_P(
    EachVendor, Pictures,
    ::testing::Values(
        PictureCase{"Siso_Mono8_1Port", camera("siso", 1, "mono8", 8, 1, 1), kMono8Formats},
        PictureCase{"Siso_Mono12p_2Ports", camera("siso", 2, "mono12p", 12, 1, 2), kMono12pFormats},
        PictureCase{"Siso_Mono16_2Ports", camera("siso", 2, "mono16", 16, 0, 1), kMono16Formats},
        PictureCase{"Kaya_Mono8_2Ports", camera("kaya", 2, "mono8", 8, 0, 2), kMono8Formats},
        PictureCase{"Kaya_Mono12p_4Ports", camera("kaya", 4, "mono12p", 12, 1, 1), kMono12pFormats},
        PictureCase{"Kaya_Mono16_1Port", camera("kaya", 1, "mono16", 16, 1, 3), kMono16Formats},
        PictureCase{"Dalsa_Mono8_1Port", camera("dalsa", 1, "mono8", 8, 1, 3), kMono8Formats},
        // The DALSA runtime unpacks: the packed DataFormats are refused (below).
        PictureCase{"Dalsa_Mono12p_1Port", camera("dalsa", 1, "mono12p", 12, 0, 1), {kFormat1x16}},
        PictureCase{"Dalsa_Mono16_1Port", camera("dalsa", 1, "mono16", 16, 1, 2), kMono16Formats}),
    [](const ::testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

// The DALSA runtime hands packed pixels over as 16-bit words: a packed
// DataFormat, asked for by the caller or by the parameter file, would give
// the caller words where it expects packed data, so it is refused and the
// camera keeps DataFormat 0 (other vendors: the pictures above).
TEST(DalsaDataFormats, PackedOnesAreRefusedAndTheCameraKeepsItsFormat) {
    CameraSpec spec = camera("dalsa", 1, "mono12p", 12, 0, 1);
    spec.camera_status = 0x1; // default state: the open applies the file's DataFormat
    GrabMachine m(spec);
    m.machine().set_parameters(std::string(kShortLinkWaits) + "CLDATAFORMAT=0X101\r\n");
    ASSERT_EQ(m.open(), 0u) << m.machine().log_text();
    EXPECT_TRUE(m.machine().logged("DataFormat 0x101 of the parameter file not served"))
        << m.machine().log_text();
    for (std::uint32_t format : {kFormat12p, kFormat12pIn16}) {
        EXPECT_EQ(m.set_format(format), kWrongValue) << format;
        EXPECT_TRUE(m.machine().logged("not served: the grabber's runtime unpacks the pixels"));
    }
    std::uint32_t transfer[2] = {0xFFFF, 0xFFFF};
    ASSERT_EQ(m.jov().Get_Transfer_Parameters(m.handle(), transfer, sizeof transfer), 0u);
    EXPECT_EQ(transfer[0], kFormat1x16);
    std::vector<std::uint8_t> buffer(m.image_bytes(kFormat1x16), 0xEE);
    ASSERT_EQ(m.jov().Get_Image_Queued(m.handle(), 10000, 0, 0, 0, 0, buffer.data(),
                                       static_cast<std::uint32_t>(buffer.size())),
              0u);
    EXPECT_TRUE(frame_shown(m, m.frame_settings(), buffer, 0, kFormat1x16, 0).has_value());
}

// The frame whose image number a timestamped 16-bit image carries: 8 BCD
// digits, a pair in the low byte of each of its first four pixels.
std::uint64_t stamped_frame(const std::vector<std::uint8_t>& data, std::size_t offset) {
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint8_t pair = data[offset + 2 * i];
        number = number * 100 + (pair >> 4) * 10 + (pair & 0x0F);
    }
    return number > 0 ? number - 1 : 0;
}

// ---- the buffer queue -------------------------------------------------------------------

// A camera of the vendor whose images come split over its ports where the
// vendor takes more than one, timestamped.
CameraSpec queue_camera(const char* vendor) {
    return camera(vendor, std::string(vendor) == "dalsa" ? 1 : 2, "mono16", 16, 0, 1);
}

// A camera that sends no frame once an acquisition starts: the rig runs in
// real time and drops every frame, one per frame period.
class SilentCamera {
public:
    explicit SilentCamera(const char* vendor) : SilentCamera(queue_camera(vendor)) {}
    explicit SilentCamera(const CameraSpec& spec) : m(spec, 1.0) {}
    void start(std::uint32_t mode = 0) {
        m.drop_frames();
        ASSERT_EQ(m.open(mode), 0u) << m.machine().log_text();
    }
    void speak() {
        for (std::uint32_t k = 0; k < m.spec().ports; ++k)
            m.machine().control("imagefault " + std::string(m.spec().vendor) +
                                "0:" + std::to_string(k) + " clear");
    }
    GrabMachine m;
};

class Queue : public ::testing::TestWithParam<const char*> {};
class SilentQueue : public ::testing::TestWithParam<const char*> {};

TEST_P(Queue, ManyBuffersComeBackFilledInTheOrderTheyWereQueued) {
    GrabMachine m(queue_camera(GetParam()));
    ASSERT_EQ(m.open(), 0u) << m.machine().log_text();
    const sim::FrameSettings settings = m.frame_settings();
    constexpr int kBuffers = 24;
    std::vector<std::unique_ptr<Queued>> buffers;
    for (int i = 0; i < kBuffers; ++i) {
        buffers.push_back(std::make_unique<Queued>(m.image_bytes(kFormat1x16)));
        ASSERT_EQ(m.queue(*buffers.back()), 0u) << "buffer " << i;
    }
    std::uint64_t next = 0;
    for (int i = 0; i < kBuffers; ++i) {
        Queued& q = *buffers[i];
        ASSERT_TRUE(q.done()) << "buffer " << i;
        EXPECT_EQ(q.status, 0u) << "buffer " << i;
        const std::optional<std::uint64_t> f =
            frame_shown(m, settings, q.data, 0, kFormat1x16, next);
        ASSERT_TRUE(f.has_value()) << "buffer " << i << " holds no frame after " << next;
        next = *f + 1;
    }
    EXPECT_EQ(m.pending(), 0);
    EXPECT_EQ(m.jov().Cancel_Images(m.handle()), 0u);
}

TEST_P(SilentQueue, CancelGivesBackEveryQueuedBufferAndTheNextOneIsFilled) {
    SilentCamera silent(GetParam());
    ASSERT_NO_FATAL_FAILURE(silent.start());
    GrabMachine& m = silent.m;
    constexpr int kBuffers = 8;
    std::vector<std::unique_ptr<Queued>> buffers;
    for (int i = 0; i < kBuffers; ++i) {
        buffers.push_back(std::make_unique<Queued>(m.image_bytes(kFormat1x16)));
        ASSERT_EQ(m.queue(*buffers.back()), 0u) << "buffer " << i;
    }
    platform::sleep_ms(100); // the first buffer is with the ports
    EXPECT_EQ(m.pending(), kBuffers) << m.machine().log_text();
    for (const auto& q : buffers) {
        EXPECT_EQ(q->event.wait(0), platform::WaitResult::Timeout);
        EXPECT_EQ(q->status, kPending) << bytes_near(q->data.data(), q->data.size(), 8);
    }
    ASSERT_EQ(m.jov().Cancel_Images(m.handle()), 0u) << m.machine().log_text();
    for (int i = 0; i < kBuffers; ++i) {
        ASSERT_TRUE(buffers[i]->done(0)) << "buffer " << i;
        EXPECT_EQ(buffers[i]->status, kCancelled) << "buffer " << i;
        EXPECT_TRUE(std::all_of(buffers[i]->data.begin(), buffers[i]->data.end(),
                                [](std::uint8_t b) { return b == 0xEE; }))
            << "buffer " << i << " was written";
    }
    EXPECT_EQ(m.pending(), 0);

    // The acquisition starts again with the next buffer.
    silent.speak();
    Queued again(m.image_bytes(kFormat1x16));
    ASSERT_EQ(m.queue(again), 0u);
    ASSERT_TRUE(again.done());
    EXPECT_EQ(again.status, 0u);
    // In real time the camera's frames count from its link coming up; its
    // ports started again one after the other.
    const std::uint64_t f = stamped_frame(again.data, 0);
    EXPECT_EQ(mismatch_with_neighbours(m, m.frame_settings(), again.data, 0, kFormat1x16, f), "");
}

TEST_P(Queue, ABufferTooSmallForTheImageIsRefused) {
    GrabMachine m(queue_camera(GetParam()));
    ASSERT_EQ(m.open(), 0u) << m.machine().log_text();
    Queued small(m.image_bytes(kFormat1x16) - 1);
    small.status = 0x5A5A5A5A;
    EXPECT_EQ(m.queue(small), kWrongValue);
    EXPECT_EQ(small.status, 0x5A5A5A5Au);
    EXPECT_EQ(small.event.wait(0), platform::WaitResult::Timeout);
    EXPECT_EQ(m.pending(), 0);
    EXPECT_TRUE(m.machine().logged("Set_Image_Buffer: wrong parameter len is"));
    // Get_Image_Queued takes as many images as fit: none is refused too.
    EXPECT_EQ(m.jov().Get_Image_Queued(m.handle(), 1000, 0, 0, 0, 0, small.data.data(),
                                       static_cast<std::uint32_t>(small.data.size())),
              kWrongValue);
    EXPECT_TRUE(std::all_of(small.data.begin(), small.data.end(),
                            [](std::uint8_t b) { return b == 0xEE; }));
}

TEST_P(SilentQueue, AGrabThatGetsNoImageTimesOutAndLeavesNothingQueued) {
    SilentCamera silent(GetParam());
    ASSERT_NO_FATAL_FAILURE(silent.start());
    GrabMachine& m = silent.m;
    std::vector<std::uint8_t> buffer(2 * m.image_bytes(kFormat1x16), 0xEE);
    const std::uint32_t start = platform::tick_count();
    EXPECT_EQ(m.jov().Get_Image_Queued(m.handle(), 300, 0, 0, 0, 0, buffer.data(),
                                       static_cast<std::uint32_t>(buffer.size())),
              kTimeout);
    EXPECT_GE(platform::ticks_since(start), 290u);
    EXPECT_TRUE(m.machine().logged("Get_Image_Queued_x: WAIT_TIMEOUT"));
    EXPECT_EQ(m.pending(), 0);

    silent.speak();
    EXPECT_EQ(m.jov().Get_Image_Queued(m.handle(), 10000, 0, 0, 0, 0, buffer.data(),
                                       static_cast<std::uint32_t>(buffer.size())),
              0u)
        << m.machine().log_text();
    const std::uint64_t f = stamped_frame(buffer, m.image_bytes(kFormat1x16));
    EXPECT_EQ(mismatch_with_neighbours(m, m.frame_settings(), buffer, 1, kFormat1x16, f), "");
}

INSTANTIATE_TEST_SUITE_P(EachVendor, Queue, ::testing::Values("siso", "kaya", "dalsa"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });
INSTANTIATE_TEST_SUITE_P(EachVendor, SilentQueue, ::testing::Values("siso", "kaya", "dalsa"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// ---- the camera unplugged while buffers are queued ------------------------------------

// The device-control block as the library's processes share it.
class SharedBlock {
public:
    SharedBlock()
        : memory_(platform::SharedMemory::open_existing(clhs::kDcBlockName, clhs::kDcBlockSize)) {}
    dc_block* block() const {
        return memory_.valid() ? static_cast<dc_block*>(memory_.data()) : nullptr;
    }
    camera_struct* camera(int number) const {
        if (block() == nullptr)
            return nullptr;
        for (camera_struct& c : block()->camera)
            if (c.qvr_number == number)
                return &c;
        return nullptr;
    }

private:
    platform::SharedMemory memory_;
};

// Every queued buffer comes back with the lost word; the camera refuses
// images and commands from then on.
void expect_lost(GrabMachine& m, std::vector<std::unique_ptr<Queued>>& buffers) {
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        ASSERT_TRUE(buffers[i]->done()) << "buffer " << i << "\n" << m.machine().log_text();
        EXPECT_EQ(buffers[i]->status, kLost) << "buffer " << i;
    }
    EXPECT_EQ(m.pending(), 0);
    Queued late(m.image_bytes(kFormat1x16));
    EXPECT_EQ(m.queue(late), kLost);
    EXPECT_EQ(m.jov().Get_Image_Queued(m.handle(), 1000, 0, 0, 0, 0, late.data.data(),
                                       static_cast<std::uint32_t>(late.data.size())),
              kLost);
    telegram::Request request(telegram::GET_FIRMWARE_VERSIONS, 5);
    std::uint8_t answer[telegram::kAnswerFirmwareVersions] = {};
    EXPECT_EQ(m.jov().Control_Command(m.handle(), request.data(),
                                      static_cast<std::uint32_t>(request.size()), answer,
                                      sizeof answer),
              kLost);
}

std::vector<std::unique_ptr<Queued>> queue_buffers(GrabMachine& m, int count) {
    std::vector<std::unique_ptr<Queued>> buffers;
    for (int i = 0; i < count; ++i) {
        buffers.push_back(std::make_unique<Queued>(m.image_bytes(kFormat1x16)));
        EXPECT_EQ(m.queue(*buffers.back()), 0u) << "buffer " << i << "\n" << m.machine().log_text();
    }
    return buffers;
}

class Unplugged : public ::testing::TestWithParam<const char*> {};

// The master of the shared block polls the camera's links.
TEST_P(Unplugged, TheMastersLinkPollFindsTheCameraLost) {
    SilentCamera silent(GetParam());
    ASSERT_NO_FATAL_FAILURE(silent.start());
    GrabMachine& m = silent.m;
    SharedBlock shared;
    ASSERT_NE(shared.block(), nullptr);
    EXPECT_EQ(shared.block()->header.master_process_id, platform::current_process_id());
    std::vector<std::unique_ptr<Queued>> buffers = queue_buffers(m, 4);
    platform::sleep_ms(100);
    m.unplug();
    ASSERT_NO_FATAL_FAILURE(expect_lost(m, buffers));
    EXPECT_TRUE(m.machine().logged("driver_thread: LinkState_Connected FALSE on port 0"));
    EXPECT_TRUE(m.machine().logged("driver_thread: any Link lost set connection lost flag"));
    camera_struct* record = shared.camera(0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->connected_ports, 0);
    EXPECT_EQ(m.close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EachVendor, Unplugged, ::testing::Values("siso", "kaya", "dalsa"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// Stops the manager process and waits until it has ended.
bool stop_manager(int pid) {
    if (pid <= 0 || pid == platform::current_process_id() || !platform::request_process_stop(pid))
        return false;
    return eventually([pid] { return !platform::process_exists(pid); });
}

// Elsewhere the manager process, master of the block, watches the links: it
// marks the camera lost and sets its PowerDownEvent, and the driver thread of
// the application gives its buffers back; when the camera is plugged in
// again the manager clears the mark and sets the event once more. DALSA
// boards are opened by the master only, so a second process has no DALSA
// camera; a KAYA camera's images belong to the process that scanned it (the
// manager here), so a second process cannot start an acquisition on it.
class UnpluggedInSlave : public ::testing::TestWithParam<const char*> {};

TEST_P(UnpluggedInSlave, TheManagerTellsThroughThePowerDownEvent) {
    CameraSpec spec = queue_camera(GetParam());
    spec.reboot_ms = 200; // back soon after it is plugged in again
    SilentCamera silent(spec);
    ASSERT_NO_FATAL_FAILURE(silent.start(kManagerStart));
    GrabMachine& m = silent.m;
    SharedBlock shared;
    ASSERT_NE(shared.block(), nullptr);
    const int manager = shared.block()->header.master_process_id;
    ASSERT_NE(manager, platform::current_process_id());
    std::vector<std::unique_ptr<Queued>> buffers = queue_buffers(m, 3);
    platform::sleep_ms(100);
    m.unplug();
    ASSERT_TRUE(eventually([&] {
        return std::all_of(buffers.begin(), buffers.end(),
                           [](const std::unique_ptr<Queued>& b) { return b->done(); });
    })) << m.machine().log_text();
    ASSERT_NO_FATAL_FAILURE(expect_lost(m, buffers));
    camera_struct* record = shared.camera(0);
    ASSERT_NE(record, nullptr);
    EXPECT_NE(std::atomic_ref<std::uint32_t>(record->cam_flags).load() & clhs::CAMERA_LOST, 0u);
    EXPECT_TRUE(m.machine().logged("qvr_clhs_mgr: camera 0 lost: 0 of 2 links up, "
                                   "QVR_CLHS_LOST_00 set"))
        << m.machine().log_text();
    EXPECT_TRUE(m.machine().logged("driver_thread: PowerDownEvent cam_flags"));
    EXPECT_FALSE(m.machine().logged("driver_thread: LinkState_Connected"));

    m.plug();
    ASSERT_TRUE(eventually([&] {
        return (std::atomic_ref<std::uint32_t>(record->cam_flags).load() & clhs::CAMERA_LOST) == 0;
    })) << m.machine().log_text();
    EXPECT_TRUE(eventually([&] {
        return m.machine().logged("driver_thread: PowerDownEvent camera was lost");
    })) << m.machine().log_text();
    EXPECT_TRUE(m.machine().logged("qvr_clhs_mgr: camera 0 back: 2 of 2 links up"));
    EXPECT_EQ(m.close(), 0u);
    EXPECT_TRUE(stop_manager(manager));
}

INSTANTIATE_TEST_SUITE_P(EachVendor, UnpluggedInSlave, ::testing::Values("siso"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

} // namespace
} // namespace qvr::test
