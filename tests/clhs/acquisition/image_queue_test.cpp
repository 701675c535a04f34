// The caller's side of the image path: queueing buffers and their order,
// the checks of Set_Image_Buffer, the full queue, cancelling, counting,
// the synchronous grab of Get_Image_Queued with its timeout and retries, and
// the image size of Set_Image_Parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "tests/clhs/acquisition/image_rig.h"

namespace qvr::test {
namespace {

using namespace qvr::clhs;

// Error words the refusals and the timeout below are checked against.
constexpr ErrorWord kWrongValue = 0xA0332001;
constexpr ErrorWord kNoMemory = 0xA0332003;
constexpr ErrorWord kTimedOut = 0xA0332005;

std::int32_t pending(ImageRig& rig, driver_entry& entry) {
    // Starting at -1 shows whether the call wrote the count at all.
    std::int32_t n = -1;
    EXPECT_EQ(rig.queue().Get_Pending_Buffer(ImageRig::handle(entry), &n), QVR_NOERROR);
    return n;
}

// 4 x 4 pixels of 16 bits.
constexpr std::size_t kImage = 4 * 4 * 2;

// ---- queue and wait ----------------------------------------------------------------

TEST(ImageQueue, ManyBuffersAreFilledInTheOrderTheyWereQueued) {
    // Twenty buffers are queued before any frame arrives; each reads as pending until a frame
    // fills it.
    ImageRig rig;
    driver_entry& cam = rig.open_camera(0, {0});
    constexpr int kBuffers = 20;
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < kBuffers; ++i) {
        slots.push_back(std::make_unique<Slot>(kImage));
        ASSERT_EQ(queue(rig, cam, *slots.back()), QVR_NOERROR) << i;
        EXPECT_EQ(slots.back()->status, QVR_ERROR_DRIVER_BUFFER_PENDING);
    }
    EXPECT_EQ(pending(rig, cam), kBuffers);
    EXPECT_TRUE(rig.port(0).acquiring); // started by the first buffer
    for (int i = 0; i < kBuffers; ++i) {
        // Frames arrive in the order 0, 100, 200, …, so each slot must hold the frame of its own
        // queue position.
        rig.port(0).push_frame(rig.frame(0, static_cast<std::uint16_t>(100 * i), true));
    }
    for (int i = 0; i < kBuffers; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(slots[i]->done());
        EXPECT_EQ(slots[i]->status, QVR_NOERROR);
        for (std::size_t px = 0; px < 16; ++px) {
            // Slot 3 holds 300 to 315: the frame's base value plus the pixel index.
            ASSERT_EQ(slots[i]->pixel(px), 100 * i + px);
        }
    }
    EXPECT_EQ(pending(rig, cam), 0);
    EXPECT_EQ(rig.port(0).frames_taken(), kBuffers);
}

TEST(ImageQueue, AnEventTheApplicationMadeIsResetWhenQueuedAndSetWhenDone) {
    // Made with eventfd(0, 0) as a C application does (blocking reads), and
    // still set from the buffer it signalled before: queueing resets it
    // without blocking, and only the new image sets it again.
    ImageRig rig;
    driver_entry& cam = rig.open_camera(0, {0});
    Slot slot(kImage);
    slot.event = platform::AppEvent::create_unlisted();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The event is set before each queueing, as the previous round leaves it.
        ASSERT_TRUE(slot.event.set());
        ASSERT_EQ(queue(rig, cam, slot), QVR_NOERROR);
        // Right after queueing the event is no longer set, so the queue reset it.
        EXPECT_FALSE(slot.done(0));
        EXPECT_EQ(slot.status, QVR_ERROR_DRIVER_BUFFER_PENDING);
        rig.port(0).push_frame(rig.frame(0, static_cast<std::uint16_t>(7 + round)));
        ASSERT_TRUE(slot.done());
        EXPECT_EQ(slot.status, QVR_NOERROR);
        EXPECT_EQ(slot.pixel(0), 7 + round);
    }
}

// With general bits 0 every cancelled buffer's event is set; with ONLY_VALID_IMA_EVENT none is. In
// both cases the status becomes cancelled and the bytes keep their 0xEE.
TEST(ImageQueue, CancelGivesBackEveryQueuedBufferAndStopsTheAcquisition) {
    struct Case {
        const char* name;
        std::uint32_t general_bits;
        bool events_set;
    };
    for (const Case& c : {Case{"every event set", 0, true},
                          Case{"ONLY_VALID_IMA_EVENT", ONLY_VALID_IMA_EVENT, false}}) {
        SCOPED_TRACE(c.name);
        ImageRig rig(RigOptions::bits(c.general_bits));
        driver_entry& cam = rig.open_camera(0, {0});
        std::vector<std::unique_ptr<Slot>> slots;
        for (int i = 0; i < 5; ++i) {
            slots.push_back(std::make_unique<Slot>(kImage));
            ASSERT_EQ(queue(rig, cam, *slots.back()), QVR_NOERROR);
        }
        ASSERT_EQ(rig.queue().Cancel_Images(ImageRig::handle(cam)), QVR_NOERROR);
        EXPECT_EQ(pending(rig, cam), 0);
        EXPECT_FALSE(rig.port(0).acquiring);
        // Both the started and the stop-pending bits are cleared by the cancel.
        EXPECT_EQ(cam.aquire_flag & (QVR_JOV_CL_STARTED | QVR_JOV_CL_STOP_PENDING), 0u);
        for (const auto& s : slots) {
            EXPECT_EQ(s->status, QVR_ERROR_DRIVER_BUFFER_CANCELLED);
            EXPECT_EQ(s->done(0), c.events_set);
            EXPECT_TRUE(std::all_of(s->bytes.begin(), s->bytes.end(),
                                    [](std::uint8_t b) { return b == 0xEE; }));
        }
        // The next buffer starts the acquisition again and is filled.
        Slot again(kImage);
        ASSERT_EQ(queue(rig, cam, again), QVR_NOERROR);
        rig.port(0).push_frame(rig.frame(0, 42));
        ASSERT_TRUE(again.done());
        EXPECT_EQ(again.status, QVR_NOERROR);
        EXPECT_EQ(again.pixel(15), 42);
    }
}

TEST(ImageQueue, CancelWithNothingQueuedClearsTheCountersAtOnce) {
    ImageRig rig;
    driver_entry& cam = rig.open_camera(0, {0});
    // A non-zero counter shows that the cancel clears it.
    cam.out_count = 9;
    const std::uint32_t start = platform::tick_count();
    EXPECT_EQ(rig.queue().Cancel_Images(ImageRig::handle(cam)), QVR_NOERROR);
    // Must return in under 2000 ticks, since no buffer is queued to wait for.
    EXPECT_LT(platform::ticks_since(start), 2000u); // no wait for buffers that are not there
    EXPECT_EQ(cam.out_count, 0u);
    EXPECT_EQ(pending(rig, cam), 0);
}

// The entry has 32 places; the 33rd buffer is refused while the first 32 stay queued and are
// filled in order.
TEST(ImageQueue, TheBufferAfterTheLastFreeEntryIsRefused) {
    ImageRig rig;
    driver_entry& cam = rig.open_camera(0, {0});
    ASSERT_EQ(cam.image_path.entry_count, 32u);
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < 32; ++i) {
        slots.push_back(std::make_unique<Slot>(kImage));
        ASSERT_EQ(queue(rig, cam, *slots.back()), QVR_NOERROR) << i;
    }
    Slot extra(kImage);
    EXPECT_EQ(queue(rig, cam, extra), QVR_ERROR_DRIVER_SYSERROR);
    EXPECT_EQ(extra.status, 0xDEADBEEFu); // never queued, never touched
    EXPECT_FALSE(extra.done(0));
    EXPECT_EQ(pending(rig, cam), 32);
    // The first 32 stay queued and are filled in order.
    for (int i = 0; i < 32; ++i) {
        rig.port(0).push_frame(rig.frame(0, static_cast<std::uint16_t>(i)));
    }
    for (int i = 0; i < 32; ++i) {
        ASSERT_TRUE(slots[i]->done()) << i;
        EXPECT_EQ(slots[i]->status, QVR_NOERROR);
        EXPECT_EQ(slots[i]->pixel(0), i);
    }
}

// ---- what Set_Image_Buffer refuses --------------------------------------------------

TEST(ImageQueue, BufferLengthMustHoldWhatThePortsWrite) {
    struct Case {
        const char* name;
        Geometry geometry;
        std::uint32_t packed_line; // the ports' delivered line, 0 = as programmed
        std::size_t length;
        ErrorWord expected;
    };
    // Geometry here is width 8, height 4, bit depth, pixel type and DataFormat; an 8 x 4 image is
    // 64 bytes at 16 bits, 32 at 8 bits and 48 packed at 12 bits (6 bytes a line).
    const Geometry mono16{8, 4, 16, PT_MONO16, 0};
    const Geometry mono12p_16{8, 4, 12, PT_MONO12P, 0};
    const Geometry mono12p_packed{8, 4, 12, PT_MONO12P, 0x101};
    const Geometry mono12p_unpacked{8, 4, 12, PT_MONO12P, 0x201};
    const Geometry mono8_16{8, 4, 8, PT_MONO8, 2};
    const Geometry mono8{8, 4, 8, PT_MONO8, 1};
    // For 0x101 the length is checked against the ports' delivered line: 12 bytes x 4 = 48 fits,
    // 16 x 4 = 64 does not; 0x201 and DataFormat 2 need the 16-bit size of 64 bytes.
    const Case cases[] = {
        {"DataFormat 0, full", mono16, 0, 64, QVR_NOERROR},
        {"DataFormat 0, one byte short", mono16, 0, 63, kWrongValue},
        {"DataFormat 0, Mono12p, packed size", mono12p_16, 0, 48, kWrongValue},
        {"DataFormat 0x101, packed size", mono12p_packed, 12, 48, QVR_NOERROR},
        {"DataFormat 0x101, padded lines", mono12p_packed, 16, 48, kWrongValue},
        {"DataFormat 0x201, packed size", mono12p_unpacked, 0, 48, kWrongValue},
        {"DataFormat 0x201, 16-bit size", mono12p_unpacked, 0, 64, QVR_NOERROR},
        {"DataFormat 1, 8-bit size", mono8, 0, 32, QVR_NOERROR},
        {"DataFormat 2, 8-bit size", mono8_16, 0, 32, kWrongValue},
        {"DataFormat 2, 16-bit size", mono8_16, 0, 64, QVR_NOERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageRig rig;
        driver_entry& cam = rig.open_camera(0, {0}, c.geometry);
        // 0 keeps the line width the port was opened with.
        if (c.packed_line != 0) {
            rig.port(0).line_width = static_cast<std::int32_t>(c.packed_line);
        }
        Slot slot(c.length);
        EXPECT_EQ(queue(rig, cam, slot), c.expected);
        // A refused buffer is logged, nothing is queued and the acquisition is not started.
        if (c.expected != QVR_NOERROR) {
            EXPECT_TRUE(rig.logged("Set_Image_Buffer: wrong parameter len is"));
            EXPECT_EQ(pending(rig, cam), 0);
            EXPECT_FALSE(rig.port(0).acquiring);
        }
    }
}

TEST(ImageQueue, ArgumentsRefusedBeforeAnythingIsQueued) {
    ImageRig rig;
    driver_entry& cam = rig.open_camera(0, {0});
    Slot slot(kImage);
    void* h = ImageRig::handle(cam);
    // Descriptor 2 is a valid descriptor but not an event, so it must be refused.
    const auto stderr_handle = reinterpret_cast<void*>(std::intptr_t{2});
    struct Case {
        const char* name;
        void* handle;
        void* event;
        std::uint32_t first, last;
        std::uint32_t* status;
        ErrorWord expected;
    };
    const Case cases[] = {
        {"no event", h, nullptr, 0, 0, &slot.status, kWrongValue},
        {"a descriptor that is no event", h, stderr_handle, 0, 0, &slot.status, kWrongValue},
        {"first and last differ", h, slot.event.handle(), 3, 4, &slot.status, kWrongValue},
        {"no status word", h, slot.event.handle(), 0, 0, nullptr, kWrongValue},
        {"unknown handle", reinterpret_cast<void*>(std::intptr_t{0x7777}), slot.event.handle(), 0,
         0, &slot.status, QVR_ERROR_DRIVER_NODRIVER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rig.queue().Set_Image_Buffer(c.handle, c.event, 0, c.first, c.last, 0,
                                               slot.bytes.data(), kImage, c.status),
                  c.expected);
    }
    EXPECT_TRUE(rig.logged("Set_Image_Buffer: Wrong Handle for hEvent"));
    EXPECT_TRUE(rig.logged("Set_Image_Buffer: Wrong values start must be equal to end"));
    EXPECT_TRUE(rig.logged("Set_Image_Buffer: No entry found"));
    // No refusal wrote the status word.
    EXPECT_EQ(slot.status, 0xDEADBEEFu);
    EXPECT_EQ(pending(rig, cam), 0);
    // The same image number as first and last is fine.
    EXPECT_EQ(rig.queue().Set_Image_Buffer(h, slot.event.handle(), 0, 5, 5, 0, slot.bytes.data(),
                                           kImage, &slot.status),
              QVR_NOERROR);
}

// The three image calls are refused and logged, while the pending count and the cancel still work
// on the unavailable entry.
TEST(ImageQueue, AnEntryMarkedUnavailableRefusesImageCallsButCountsAndCancels) {
    ImageRig rig;
    driver_entry& cam = rig.open_camera(0, {0});
    cam.entry_flags |= ENTRY_NOT_AVAILABLE;
    void* h = ImageRig::handle(cam);
    Slot slot(kImage);
    const std::uint32_t size[2] = {8, 8};
    EXPECT_EQ(queue(rig, cam, slot), QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(rig.queue().Get_Image_Queued(h, 100, 0, 0, 0, 0, slot.bytes.data(), kImage),
              QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(rig.queue().Set_Image_Parameters(h, size, sizeof size),
              QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(rig.log_count("device not avaiable"), 3);
    EXPECT_EQ(pending(rig, cam), 0);
    EXPECT_EQ(rig.queue().Cancel_Images(h), QVR_NOERROR);
}

// ---- Get_Image_Queued ---------------------------------------------------------------

TEST(ImageQueue, GrabFillsEveryImageOfTheBufferInOrderAndStopsAfterwards) {
    ImageRig rig;
    driver_entry& cam = rig.open_camera(0, {0});
    // Five frames are pushed before the call, and the buffer holds five images.
    std::vector<std::uint8_t> buffer(5 * kImage, 0xEE);
    for (int i = 0; i < 5; ++i) {
        rig.port(0).push_frame(rig.frame(0, static_cast<std::uint16_t>(1000 * (i + 1)), true));
    }
    ASSERT_EQ(rig.queue().Get_Image_Queued(ImageRig::handle(cam), 0, 0, 0, 0, 0, buffer.data(),
                                           static_cast<std::uint32_t>(buffer.size())),
              QVR_NOERROR);
    for (int i = 0; i < 5; ++i) {
        for (std::size_t px = 0; px < 16; ++px) {
            const std::size_t at = i * kImage + 2 * px;
            // Each pixel is read low byte first; image i pixel px holds 1000 x (i + 1) + px.
            ASSERT_EQ(buffer[at] | (buffer[at + 1] << 8), 1000 * (i + 1) + px) << i;
        }
    }
    EXPECT_FALSE(rig.port(0).acquiring);
    EXPECT_EQ(pending(rig, cam), 0);
    // picsize 32 and len 160 give 160 / 32 = 5 images.
    EXPECT_TRUE(rig.logged("Get_Image_Queued_x: picsize 32 len 160 nr_of_buffer 5"));
}

// First 7 and last 10 are 4 images for a 3-image buffer; 9 to 7 is reversed; kImage - 1 cannot
// hold one image. No refusal takes a frame or writes the buffer.
TEST(ImageQueue, GrabCountsImagesFromFirstToLastAndNeedsRoomForThem) {
    ImageRig rig;
    driver_entry& cam = rig.open_camera(0, {0});
    void* h = ImageRig::handle(cam);
    std::vector<std::uint8_t> buffer(3 * kImage, 0xEE);
    // Images 7 to 9 fit; 7 to 10 do not (the buffer holds three).
    EXPECT_EQ(rig.queue().Get_Image_Queued(h, 500, 0, 7, 10, 0, buffer.data(), 3 * kImage),
              kWrongValue);
    EXPECT_EQ(rig.queue().Get_Image_Queued(h, 500, 0, 9, 7, 0, buffer.data(), 3 * kImage),
              kWrongValue);
    EXPECT_EQ(rig.queue().Get_Image_Queued(h, 500, 0, 0, 0, 0, buffer.data(), kImage - 1),
              kWrongValue);
    EXPECT_EQ(rig.port(0).frames_taken(), 0);
    EXPECT_TRUE(
        std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0xEE; }));
    for (int i = 0; i < 3; ++i) {
        rig.port(0).push_frame(rig.frame(0, static_cast<std::uint16_t>(i + 1)));
    }
    EXPECT_EQ(rig.queue().Get_Image_Queued(h, 0, 0, 7, 9, 0, buffer.data(), 3 * kImage),
              QVR_NOERROR);
    // Byte 2 x kImage is the low byte of pixel 0 of the third image, whose frame is tagged 3.
    EXPECT_EQ(buffer[2 * kImage], 3);
}

TEST(ImageQueue, GrabWithoutImagesTimesOutAndLeavesNothingQueued) {
    struct Case {
        const char* name;
        std::uint32_t timeout;
        std::uint32_t image_wait; // the entry's image wait timeout
        std::uint32_t at_least;
    };
    // With timeout 0 and an image wait of 150, the grab waits at least twice that, 300 ticks.
    for (const Case& c : {Case{"given timeout", 300, 3000, 300},
                          Case{"0 means twice the image wait", 0, 150, 300}}) {
        SCOPED_TRACE(c.name);
        ImageRig rig;
        driver_entry& cam = rig.open_camera(0, {0});
        cam.timeouts[1] = c.image_wait;
        std::vector<std::uint8_t> buffer(kImage);
        const std::uint32_t start = platform::tick_count();
        EXPECT_EQ(rig.queue().Get_Image_Queued(ImageRig::handle(cam), c.timeout, 0, 0, 0, 0,
                                               buffer.data(), kImage),
                  kTimedOut);
        EXPECT_GE(platform::ticks_since(start), c.at_least);
        EXPECT_TRUE(rig.logged("Get_Image_Queued_x: WAIT_TIMEOUT"));
        EXPECT_EQ(pending(rig, cam), 0);
        EXPECT_FALSE(rig.port(0).acquiring);
        // A frame that comes late goes to nobody's buffer.
        rig.port(0).push_frame(rig.frame(0, 5));
        Slot next(kImage);
        ASSERT_EQ(queue(rig, cam, next), QVR_NOERROR);
        ASSERT_TRUE(next.done());
        EXPECT_EQ(next.status, QVR_NOERROR);
    }
}

TEST(ImageQueue, ShortImagesAreTriedThreeTimesAndReportedWhenTheyStayShort) {
    auto short_frame = [](ImageRig& rig) {
        ScriptedFrame f = rig.frame(0, 1);
        // The frame reports 8 bytes fewer than an image, 4 pixels short.
        f.length = static_cast<std::uint32_t>(f.bytes.size() - 8);
        return f;
    };
    {
        SCOPED_TRACE("three short images");
        ImageRig rig;
        driver_entry& cam = rig.open_camera(0, {0});
        for (int i = 0; i < 3; ++i) {
            rig.port(0).push_frame(short_frame(rig));
        }
        std::vector<std::uint8_t> buffer(kImage);
        EXPECT_EQ(rig.queue().Get_Image_Queued(ImageRig::handle(cam), 0, 0, 0, 0, 0, buffer.data(),
                                               kImage),
                  QVR_ERROR_DRIVER_BUFFER_DMASIZE);
        EXPECT_EQ(rig.port(0).frames_taken(), 3);
        EXPECT_EQ(rig.log_count("Get_Image_Queued_x: DMASIZE status 0x80332028"), 3);
    }
    {
        SCOPED_TRACE("two short images, then a whole one");
        ImageRig rig;
        driver_entry& cam = rig.open_camera(0, {0});
        rig.port(0).push_frame(short_frame(rig));
        rig.port(0).push_frame(short_frame(rig));
        rig.port(0).push_frame(rig.frame(0, 300, true));
        std::vector<std::uint8_t> buffer(kImage);
        EXPECT_EQ(rig.queue().Get_Image_Queued(ImageRig::handle(cam), 0, 0, 0, 0, 0, buffer.data(),
                                               kImage),
                  QVR_NOERROR);
        // Bytes 30 and 31 are pixel 15 of the whole frame tagged 300, so 315.
        EXPECT_EQ(buffer[30] | (buffer[31] << 8), 315);
    }
}

// ---- Set_Image_Parameters -----------------------------------------------------------

TEST(ImageParameters, NewSizeReprogramsEveryPortAndTheEntry) {
    // Two ports, and a size array of four words, of which only width and height are read.
    ImageRig rig;
    driver_entry& cam = rig.open_camera(0, {0, 1});
    void* h = ImageRig::handle(cam);
    const std::uint32_t size[4] = {16, 8, 99, 99}; // the last two are not sizes
    ASSERT_EQ(rig.queue().Set_Image_Parameters(h, size, sizeof size), QVR_NOERROR);
    EXPECT_EQ(cam.act_width, 16u);
    EXPECT_EQ(cam.act_height, 8u);
    for (int p : {0, 1}) {
        EXPECT_EQ(rig.port(p).programmed_width, 16);
        // Eight lines over two ports give 4 lines per port.
        EXPECT_EQ(rig.port(p).programmed_lines, 4); // split over two ports
        EXPECT_EQ(rig.port(p).act_bufnum, 512);     // 64 MB hold far more than the maximum
    }
    EXPECT_TRUE(rig.logged("Set_Image_Parameters: new calculated bufnum 512"));
    EXPECT_EQ(cam.correction.line_stride(), 16);

    // 0 keeps a value; four bytes change only the width.
    const std::uint32_t keep_width[2] = {0, 2};
    // Width 0 keeps 16, while height becomes 2.
    ASSERT_EQ(rig.queue().Set_Image_Parameters(h, keep_width, sizeof keep_width), QVR_NOERROR);
    EXPECT_EQ(cam.act_width, 16u);
    EXPECT_EQ(cam.act_height, 2u);
    const std::uint32_t width_only[2] = {6, 1000};
    // A length of 4 bytes reads only the width, so 1000 is ignored and the height stays 2.
    ASSERT_EQ(rig.queue().Set_Image_Parameters(h, width_only, 4), QVR_NOERROR);
    EXPECT_EQ(cam.act_width, 6u);
    EXPECT_EQ(cam.act_height, 2u);

    // Not while the acquisition runs.
    Slot slot(6 * 2 * 2);
    // Queueing starts the acquisition, so the next size change is refused and the width stays 6.
    ASSERT_EQ(queue(rig, cam, slot), QVR_NOERROR);
    EXPECT_EQ(rig.queue().Set_Image_Parameters(h, size, sizeof size),
              QVR_ERROR_DRIVER_ACQUIRE_RUNNING);
    EXPECT_EQ(cam.act_width, 6u);
}

TEST(ImageParameters, OffsetCorrectionIsPreparedForTheNewSize) {
    for (std::uint16_t meta_mode : {0, 1}) {
        SCOPED_TRACE(meta_mode);
        ImageRig rig;
        driver_entry& cam = rig.open_camera(0, {0});
        cam.meta_mode = meta_mode;
        cam.action_flag = GS_OFFSET;
        const std::uint32_t size[2] = {8, 6};
        ASSERT_EQ(rig.queue().Set_Image_Parameters(ImageRig::handle(cam), size, sizeof size),
                  QVR_NOERROR);
        EXPECT_TRUE(cam.correction.has_calc_buffer());
        EXPECT_EQ(cam.correction.calc_width(), 8);
        // With meta_mode 1 the correction buffer has 5 lines for a 6-line image.
        EXPECT_EQ(cam.correction.calc_height(),
                  meta_mode == 1 ? 5 : 6); // the meta line is left out
    }
}

TEST(ImageParameters, DmaBufferCountStaysWithinItsBounds) {
    ParamValues params; // 64 MB, 4 to 512 buffers
    struct Case {
        std::uint32_t bits, width, height, ports, expected;
    };
    // For the 12-bit case, 4096 x 3072 x 2 bytes over 4 ports is 6 MiB a port, and 64 MiB / 6 MiB
    // = 10.67, kept as 10.
    const Case cases[] = {
        {16, 512, 512, 1, 128},  // 64 MB / 512 KB
        {16, 512, 512, 2, 256},  // half an image per port
        {8, 16, 16, 1, 512},     // capped at MAXBUF_CONT
        {16, 4096, 3072, 1, 4},  // 2 fit: MINBUF_CONT
        {16, 4096, 3072, 0, 4},  // no ports: no division
        {16, 0, 3072, 1, 4},     // no bytes: no division
        {12, 4096, 3072, 4, 10}, // (12+7)/8 = 2 bytes a pixel
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dma_buffer_count(params, c.bits, c.width, c.height, c.ports), c.expected)
            << c.bits << " bits " << c.width << "x" << c.height << " ports " << c.ports;
    }
}

// ---- Get_Pending_Buffer -------------------------------------------------------------

TEST(ImageQueue, PendingCountNeedsAKnownHandleAndAPlaceForTheCount) {
    ImageRig rig;
    driver_entry& cam = rig.open_camera(0, {0});
    std::int32_t n = -1;
    // Handle 5 belongs to no entry, so the call gives NODRIVER and logs it.
    EXPECT_EQ(rig.queue().Get_Pending_Buffer(reinterpret_cast<void*>(std::intptr_t{5}), &n),
              QVR_ERROR_DRIVER_NODRIVER);
    EXPECT_TRUE(rig.logged("Get_Pending_Buffer: No entry found"));
    // A null count pointer is refused with kWrongValue.
    EXPECT_EQ(rig.queue().Get_Pending_Buffer(ImageRig::handle(cam), nullptr), kWrongValue);
    Slot slot(kImage);
    ASSERT_EQ(queue(rig, cam, slot), QVR_NOERROR);
    EXPECT_EQ(pending(rig, cam), 1);
}

} // namespace
} // namespace qvr::test
