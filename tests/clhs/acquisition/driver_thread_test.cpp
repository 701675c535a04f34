// The driver thread: split images over 2 and 4 ports and their first frame,
// port statuses reaching the caller, a start that fails, the camera lost while
// acquiring (master: link polls; other processes: the PowerDownEvent), the
// image-number check, the correction on the thread, two cameras each with
// their own thread, and the thread priority from the parameter file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/thread.h"
#include "tests/clhs/acquisition/image_rig.h"

#include <fstream>

namespace qvr::test {
namespace {

using namespace qvr::clhs;

// Calls `done` every 2 ms until it holds, or until more than `limit_ms` of platform ticks have
// passed since the first call. It returns false only on that timeout, so a test can wait for work
// done by the driver thread without a fixed sleep. With the default 10000 ms, a condition that
// never holds gives false after roughly 5000 polls.
bool eventually(const std::function<bool()>& done, std::uint32_t limit_ms = 10000) {
    const std::uint32_t start = platform::tick_count();
    while (!done()) {
        if (platform::ticks_since(start) > limit_ms) {
            return false;
        }
        platform::sleep_ms(2);
    }
    return true;
}

// Port numbers 0 to n-1, e.g. {0, 1, 2, 3} for n = 4, so a camera can be opened on its first n
// ports.
std::vector<int> first_ports(int n) {
    std::vector<int> ports;
    for (int k = 0; k < n; ++k) {
        ports.push_back(k);
    }
    return ports;
}

// ---- split images --------------------------------------------------------------------

TEST(DriverThread, SplitImagesAreAssembledFromEveryPortStartingWithTheFirstFrame) {
    // The same checks run for a camera split over 2 and over 4 ports. Each round builds a new rig,
    // so frame counts and log counts start at zero.
    for (int ports : {2, 4}) {
        SCOPED_TRACE(ports);
        ImageRig rig; // KAYA_CHANNEL_MERGED off
        const Geometry g{8, 8, 16, PT_MONO16, 0};
        // The checks below expect pixel px of image i to be 1000 * i + px once every port's share
        // has been put in place. An 8x8 image of 16-bit pixels needs 8 * 8 * 2 = 128 bytes per
        // slot.
        driver_entry& cam = rig.open_camera(0, first_ports(ports), g);
        // Exactly one frame per port and image: the empty first hand-over
        // must not use one up.
        for (int image = 0; image < 2; ++image) {
            // Two frames per port are waiting before any buffer is queued: image 0 from base 0 and
            // image 1 from base 1000.
            for (int k = 0; k < ports; ++k) {
                rig.port(k).push_frame(
                    rig.frame(k, static_cast<std::uint16_t>(1000 * image), true));
            }
        }
        // Both buffers are queued only after every frame waits on its port. The thread must
        // therefore take exactly one frame per port and image, and a frames_taken of 2 on every
        // port shows that the first, empty hand-over used none up.
        Slot a(8 * 8 * 2), b(8 * 8 * 2);
        ASSERT_EQ(queue(rig, cam, a), QVR_NOERROR);
        ASSERT_EQ(queue(rig, cam, b), QVR_NOERROR);
        ASSERT_TRUE(a.done());
        ASSERT_TRUE(b.done());
        EXPECT_EQ(a.status, QVR_NOERROR);
        EXPECT_EQ(b.status, QVR_NOERROR);
        // 64 = 8 * 8 pixels, checked for each image.
        for (std::size_t px = 0; px < 64; ++px) {
            ASSERT_EQ(a.pixel(px), px) << px;
            ASSERT_EQ(b.pixel(px), 1000 + px) << px;
        }
        for (int k = 0; k < ports; ++k) {
            EXPECT_EQ(rig.port(k).frames_taken(), 2) << k;
        }
        // Once per start of the acquisition.
        EXPECT_EQ(rig.log_count("driver_thread: first image wait until images from all ports " +
                                std::to_string(ports)),
                  1);
    }
}

// With KAYA_CHANNEL_MERGED in the rig options, the same two-port start must deliver a whole image
// without the first-image wait that the split test expects once per start.
TEST(DriverThread, MergedKayaChannelsSkipTheFirstFrameWait) {
    ImageRig rig(RigOptions::bits(KAYA_CHANNEL_MERGED));
    driver_entry& cam = rig.open_camera(0, {0, 1}, Geometry{8, 8, 16, PT_MONO16, 0});
    rig.port(0).push_frame(rig.frame(0, 0, true));
    rig.port(1).push_frame(rig.frame(1, 0, true));
    Slot a(8 * 8 * 2);
    ASSERT_EQ(queue(rig, cam, a), QVR_NOERROR);
    ASSERT_TRUE(a.done());
    EXPECT_EQ(a.status, QVR_NOERROR);
    EXPECT_FALSE(rig.logged("driver_thread: first image wait"));
}

// ---- port statuses -----------------------------------------------------------------

TEST(DriverThread, AFailedPortShareFailsTheWholeBuffer) {
    // Each case spoils only port 1's share in one way and names the error word the whole buffer
    // must carry. Port 0's share stays good, so the status shows that one bad share fails the
    // buffer.
    struct Case {
        const char* name;
        std::function<void(ScriptedFrame&)> spoil;
        ErrorWord expected;
    };
    const Case cases[] = {
        {"short image", [](ScriptedFrame& f) { f.length = 4; }, QVR_ERROR_DRIVER_BUFFER_DMASIZE},
        {"queue overrun", [](ScriptedFrame& f) { f.status = QVR_ERROR_DRIVER_BUFFER_OVERRUN; },
         QVR_ERROR_DRIVER_BUFFER_OVERRUN},
        {"failed poll", [](ScriptedFrame& f) { f.fail = QVR_ERROR_DRIVER_IOFAILURE; },
         QVR_ERROR_DRIVER_IOFAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageRig rig;
        driver_entry& cam = rig.open_camera(0, {0, 1}, Geometry{8, 8, 16, PT_MONO16, 0});
        // Both ports get frames from base 7. The spoiled copy keeps its pixels but gets a short
        // length, a queue status, or a failing poll.
        ScriptedFrame bad = rig.frame(1, 7);
        c.spoil(bad);
        rig.port(0).push_frame(rig.frame(0, 7));
        rig.port(1).push_frame(bad);
        Slot slot(8 * 8 * 2);
        ASSERT_EQ(queue(rig, cam, slot), QVR_NOERROR);
        ASSERT_TRUE(slot.done());
        EXPECT_EQ(slot.status, c.expected);
        // The log line naming port[1] ties the failure to the port whose share went wrong.
        EXPECT_TRUE(rig.logged("from port[1]"));
        // The next image is whole again.
        rig.port(0).push_frame(rig.frame(0, 8));
        rig.port(1).push_frame(rig.frame(1, 8));
        Slot next(8 * 8 * 2);
        ASSERT_EQ(queue(rig, cam, next), QVR_NOERROR);
        ASSERT_TRUE(next.done());
        EXPECT_EQ(next.status, QVR_NOERROR);
    }
}

// Clearing DC_GRABBER_PORT_FLAG_CONNECTED on port 1's record in the shared block makes its start
// fail. The test expects the buffer back with the failing word, port 0 stopped again after its
// start, QVR_JOV_CL_STARTED cleared, and nothing left pending.
TEST(DriverThread, AStartThatFailsOnOnePortGivesTheBufferBackAndStopsTheOthers) {
    ImageRig rig;
    driver_entry& cam = rig.open_camera(0, {0, 1});
    // Port 1 has lost its camera: its record is no longer connected.
    rig.block().grabber[0].port[1].flags &= ~DC_GRABBER_PORT_FLAG_CONNECTED;
    Slot slot(4 * 4 * 2);
    // The queue call and the slot report the same word, so the caller sees the failure either way.
    EXPECT_EQ(queue(rig, cam, slot), 0xA0332003u);
    EXPECT_EQ(slot.status, 0xA0332003u);
    EXPECT_TRUE(slot.done(0));
    EXPECT_FALSE(rig.port(0).acquiring); // started, then stopped again
    EXPECT_FALSE(rig.port(1).acquiring);
    EXPECT_EQ(cam.aquire_flag & QVR_JOV_CL_STARTED, 0u);
    EXPECT_TRUE(rig.logged("driver_thread: port[1] DC_GRABBER_PORT_FLAG_CONNECTED not set  break"));
    std::int32_t n = -1;
    // A count of zero shows the failed start gave the buffer back instead of leaving it queued.
    EXPECT_EQ(rig.queue().Get_Pending_Buffer(ImageRig::handle(cam), &n), QVR_NOERROR);
    EXPECT_EQ(n, 0);
}

// No frame is ever pushed, so the thread is still polling port 0 when the entry is reset. The test
// expects the thread handle invalid afterwards and the slot given back as cancelled.
TEST(DriverThread, FreeingTheEntryEndsItsThreadEvenWhileItWaitsForThePorts) {
    ImageRig rig;
    driver_entry& cam = rig.open_camera(0, {0});
    Slot slot(4 * 4 * 2);
    ASSERT_EQ(queue(rig, cam, slot), QVR_NOERROR); // no frame comes: the thread polls the port
    {
        // As the library's detach frees an entry it still has open.
        std::lock_guard<platform::CriticalSection> hold(rig.library().entries().lock());
        // The entries lock is held across the reset, as during a detach; the thread must still end
        // with this lock held by the caller.
        cam.reset();
    }
    EXPECT_FALSE(cam.driver_thread.valid());
    EXPECT_TRUE(slot.done(0));
    EXPECT_EQ(slot.status, QVR_ERROR_DRIVER_BUFFER_CANCELLED);
}

// ---- the camera lost while acquiring --------------------------------------------------

TEST(DriverThread, MasterFindsTheLinkLostAndGivesBackEveryBuffer) {
    // Three buffers wait when the scripted link reading turns disconnected. Every one must come
    // back as not available, the entry must be marked ENTRY_NOT_AVAILABLE, the camera's
    // connected_ports must drop to 0, and a later queue must be refused.
    ImageRig rig;
    driver_entry& cam = rig.open_camera(0, {0});
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < 3; ++i) {
        slots.push_back(std::make_unique<Slot>(4 * 4 * 2));
        ASSERT_EQ(queue(rig, cam, *slots.back()), QVR_NOERROR);
    }
    rig.port(0).script_link({disconnected()}); // the cable is pulled: no frame comes
    for (const auto& s : slots) {
        ASSERT_TRUE(s->done());
        EXPECT_EQ(s->status, QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE);
    }
    EXPECT_NE(cam.entry_flags & ENTRY_NOT_AVAILABLE, 0u);
    EXPECT_EQ(rig.block().camera[0].connected_ports, 0);
    EXPECT_TRUE(rig.logged("driver_thread: LinkState_Connected FALSE on port 0"));
    EXPECT_TRUE(rig.logged("driver_thread: valid_status[0] 3"));
    EXPECT_TRUE(rig.logged("driver_thread: any Link lost set connection lost flag for camera 0"));
    // The three re-reads were paced by the thread's clock.
    EXPECT_GE(rig.waits().pauses(), 3u);
    Slot late(4 * 4 * 2);
    EXPECT_EQ(queue(rig, cam, late), QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE);
}

// A single disconnected reading followed by connected ones must not lose the camera. The thread
// logs that it keeps the old status, and the buffer is then filled by the next frame.
TEST(DriverThread, MasterKeepsTheCameraWhenOnlyOneLinkReadingWasBad) {
    ImageRig rig;
    driver_entry& cam = rig.open_camera(0, {0});
    Slot slot(4 * 4 * 2);
    ASSERT_EQ(queue(rig, cam, slot), QVR_NOERROR);
    // Link queries are counted from here, so the wait below covers the bad reading plus its three
    // re-reads: before + 4.
    const int before = rig.port(0).link_queries();
    rig.port(0).script_link({disconnected(), connected()});
    // One reading, then three re-reads that disagree with it.
    ASSERT_TRUE(eventually([&] { return rig.port(0).link_queries() >= before + 4; }));
    ASSERT_TRUE(eventually([&] { return rig.logged("status changing keep old status 1"); }));
    // The frame is pushed only after the re-reads, so the buffer can be filled only if the camera
    // was kept.
    rig.port(0).push_frame(rig.frame(0, 9));
    ASSERT_TRUE(slot.done());
    EXPECT_EQ(slot.status, QVR_NOERROR);
    EXPECT_EQ(cam.entry_flags & ENTRY_NOT_AVAILABLE, 0u);
    EXPECT_FALSE(rig.logged("any Link lost"));
}

// As a slave, the rig's process never polls links (link_queries stays 0). It learns of the loss
// from CAMERA_LOST in the shared camera record, together with the named event QVR_CLHS_LOST_00.
TEST(DriverThread, OtherProcessesLearnAboutTheLostCameraFromThePowerDownEvent) {
    ImageRig rig(RigOptions::as_slave());
    driver_entry& cam = rig.open_camera(0, {0});
    ASSERT_NE(cam.entry_flags & ENTRY_PORTS_ASSIGNED, 0u);
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < 2; ++i) {
        slots.push_back(std::make_unique<Slot>(4 * 4 * 2));
        ASSERT_EQ(queue(rig, cam, *slots.back()), QVR_NOERROR);
    }
    // The process that watches the links marks the camera lost and tells.
    platform::Event power_down = platform::Event::open_existing("QVR_CLHS_LOST_00");
    // open_existing finds the event only if opening the camera created it.
    ASSERT_TRUE(power_down.valid());
    camera_struct& record = rig.block().camera[0];
    // CAMERA_LOST is set before the event fires, so the thread finds the camera lost when it
    // wakes.
    record.cam_flags |= CAMERA_LOST;
    power_down.set();
    for (const auto& s : slots) {
        ASSERT_TRUE(s->done());
        EXPECT_EQ(s->status, QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE);
    }
    EXPECT_NE(cam.entry_flags & ENTRY_NOT_AVAILABLE, 0u);
    EXPECT_EQ(rig.port(0).link_queries(), 0); // no link polls outside the master
    Slot refused(4 * 4 * 2);
    EXPECT_EQ(queue(rig, cam, refused), QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE);

    // The camera comes back (on its port again); the entry takes it back.
    rig.block().grabber[0].port[0].flags &= ~DC_GRABBER_PORT_FLAG_USED;
    // The camera is made free again: CAMERA_LOST, CAMERA_USED_FROM_APP, the port's USED flag and
    // the entry's assignment are all cleared. After the second event, the entry must claim the
    // camera back and set all of them again.
    record.cam_flags &= ~(CAMERA_LOST | CAMERA_USED_FROM_APP);
    // {-1, -1} stands for no grabber and no port.
    cam.camera_assignment[0] = {-1, -1};
    power_down.set();
    // The entry takes the camera back on its own thread, so the test polls for it instead of
    // checking once.
    ASSERT_TRUE(eventually([&] { return (cam.entry_flags & ENTRY_NOT_AVAILABLE) == 0; }));
    EXPECT_TRUE(rig.logged("driver_thread: PowerDownEvent camera was lost"));
    EXPECT_NE(record.cam_flags & CAMERA_USED_FROM_APP, 0u);
    EXPECT_NE(rig.block().grabber[0].port[0].flags & DC_GRABBER_PORT_FLAG_USED, 0u);
    EXPECT_EQ(cam.camera_assignment[0].grabber, 0);
    EXPECT_EQ(cam.camera_assignment[0].port, 0);
    Slot again(4 * 4 * 2);
    // The queue is cancelled first; after that, a new buffer must be filled by the next frame
    // without error.
    ASSERT_EQ(rig.queue().Cancel_Images(ImageRig::handle(cam)), QVR_NOERROR);
    ASSERT_EQ(queue(rig, cam, again), QVR_NOERROR);
    rig.port(0).push_frame(rig.frame(0, 3));
    ASSERT_TRUE(again.done());
    EXPECT_EQ(again.status, QVR_NOERROR);
}

// ---- image number ---------------------------------------------------------------------

TEST(DriverThread, AGapInTheCameraImageNumbersIsLogged) {
    // The test runs with and without IMAGE_NUMBER_CHECK. Only with the check must the gap from 3
    // to 5 be logged, and only once, since 5, 6, 7 and 8 follow each other.
    for (bool check : {true, false}) {
        SCOPED_TRACE(check ? "check on" : "check off");
        ImageRig rig(RigOptions::bits(check ? IMAGE_NUMBER_CHECK : 0u));
        driver_entry& cam = rig.open_camera(0, {0}, Geometry{8, 2, 16, PT_MONO16, 0});
        // timestamp_mode 1 makes the image number come from the first pixels of each frame, in the
        // BCD form written below.
        cam.timestamp_mode = 1;
        // Seven numbers, seven buffers; the only gap is between 3 and 5.
        const std::uint32_t numbers[] = {1, 2, 3, 5, 6, 7, 8};
        std::vector<std::unique_ptr<Slot>> slots;
        for (std::size_t i = 0; i < std::size(numbers); ++i) {
            slots.push_back(std::make_unique<Slot>(8 * 2 * 2));
            ASSERT_EQ(queue(rig, cam, *slots.back()), QVR_NOERROR);
        }
        for (std::uint32_t number : numbers) {
            // Eight BCD digits, two in the low byte of each of the first four pixels.
            ScriptedFrame f = rig.frame(0, 0x4400);
            for (int px = 0; px < 4; ++px) {
                // The digit pair for pixel px: number 5 gives 00, 00, 00 and 05; 1234 would give
                // 00, 00, 12 and 34.
                const std::uint32_t pair = number /
                                           (px == 0   ? 1000000
                                            : px == 1 ? 10000
                                            : px == 2 ? 100
                                                      : 1) %
                                           100;
                // The tens digit goes in the high nibble and the units in the low one, so pair 34
                // becomes 0x34.
                f.bytes[2 * px] = static_cast<std::uint8_t>((pair / 10) << 4 | (pair % 10));
            }
            rig.port(0).push_frame(std::move(f));
        }
        for (const auto& s : slots) {
            ASSERT_TRUE(s->done());
        }
        EXPECT_EQ(rig.log_count("act_imanr 5 !=prev_imanr+1 4"), check ? 1 : 0);
        // Counting every "act_imanr" line shows that 6, 7 and 8 were not reported as gaps.
        EXPECT_EQ(rig.log_count("act_imanr"), check ? 1 : 0);
    }
}

// ---- correction -----------------------------------------------------------------------

TEST(DriverThread, TheImageIsCorrectedBeforeTheCallerIsTold) {
    // The camera's 7_calcpar.ini in the rig's clhs folder asks for an average of 2 images and an
    // offset of 300. With GS_OFFSET, GS_AVERAGE and GS_SUBTRACT set, each image must be corrected
    // before its slot is done.
    ImageRig rig;
    const std::string folder = rig.base_folder() + "/clhs";
    ASSERT_TRUE(platform::create_folders(folder));
    { std::ofstream(folder + "/7_calcpar.ini") << "AVG_NUMBER=2\nOFFSET=300\n"; }
    driver_entry& cam = rig.open_camera(0, {0});
    cam.action_flag = GS_OFFSET | GS_AVERAGE | GS_SUBTRACT;
    const std::uint32_t size[2] = {4, 4};
    // A 4x4 size prepares the correction, and the file must already have been read by the time the
    // call returns, as calc_average_num shows.
    ASSERT_EQ(rig.queue().Set_Image_Parameters(ImageRig::handle(cam), size, sizeof size),
              QVR_NOERROR);
    ASSERT_EQ(cam.correction.calc_average_num(), 2);
    // Two images averaged (1000 and 1002), then every image minus the average plus 300.
    rig.port(0).push_frame(rig.frame(0, 1000));
    rig.port(0).push_frame(rig.frame(0, 1002));
    // This frame finishes the average. Flat frames of 1000 and 1002 give an offset image of 1001
    // everywhere.
    rig.port(0).push_frame(rig.frame(0, 5000)); // ends the average: shows it
    rig.port(0).push_frame(rig.frame(0, 1001, true));
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < 4; ++i) {
        slots.push_back(std::make_unique<Slot>(4 * 4 * 2));
        ASSERT_EQ(queue(rig, cam, *slots.back()), QVR_NOERROR);
    }
    for (const auto& s : slots) {
        ASSERT_TRUE(s->done());
        EXPECT_EQ(s->status, QVR_NOERROR);
    }
    // Flat frames pass unchanged while they are summed.
    EXPECT_EQ(slots[0]->pixel(5), 1000);
    EXPECT_EQ(slots[1]->pixel(5), 1002);
    // Image 2 finished the average and comes out at 300 everywhere. Image 3 holds 1001 + px, so
    // 1001 + px - 1001 + 300 = 300 + px.
    for (std::size_t px = 0; px < 16; ++px) {
        EXPECT_EQ(slots[2]->pixel(px), 300) << px;
        EXPECT_EQ(slots[3]->pixel(px), 300 + px) << px;
    }
}

// ---- two cameras ------------------------------------------------------------------------

TEST(DriverThread, TwoCamerasOnOneGrabberHaveTheirOwnThreadsAndCounters) {
    // Camera a on port 0 and camera b on port 1 each get their own driver thread and pending
    // count. So b's buffer fills while a's three still wait, and cancelling a stops only port 0.
    ImageRig rig;
    driver_entry& a = rig.open_camera(0, {0});
    driver_entry& b = rig.open_camera(1, {1});
    EXPECT_NE(a.driver_thread.id(), b.driver_thread.id());
    std::vector<std::unique_ptr<Slot>> on_a, on_b;
    for (int i = 0; i < 3; ++i) {
        on_a.push_back(std::make_unique<Slot>(4 * 4 * 2));
        ASSERT_EQ(queue(rig, a, *on_a.back()), QVR_NOERROR);
    }
    on_b.push_back(std::make_unique<Slot>(4 * 4 * 2));
    ASSERT_EQ(queue(rig, b, *on_b.back()), QVR_NOERROR);
    std::int32_t na = -1, nb = -1;
    EXPECT_EQ(rig.queue().Get_Pending_Buffer(ImageRig::handle(a), &na), QVR_NOERROR);
    EXPECT_EQ(rig.queue().Get_Pending_Buffer(ImageRig::handle(b), &nb), QVR_NOERROR);
    EXPECT_EQ(na, 3);
    EXPECT_EQ(nb, 1);

    // Camera b's image arrives while camera a still waits for its own.
    rig.port(1).push_frame(rig.frame(1, 222));
    ASSERT_TRUE(on_b[0]->done());
    EXPECT_EQ(on_b[0]->pixel(0), 222);
    // Camera a's first buffer is still not done after b's frame has been delivered.
    EXPECT_FALSE(on_a[0]->done(0));

    // Cancelling a leaves b acquiring.
    ASSERT_EQ(rig.queue().Cancel_Images(ImageRig::handle(a)), QVR_NOERROR);
    for (const auto& s : on_a) {
        EXPECT_EQ(s->status, QVR_ERROR_DRIVER_BUFFER_CANCELLED);
    }
    EXPECT_FALSE(rig.port(0).acquiring);
    EXPECT_TRUE(rig.port(1).acquiring);
    Slot more(4 * 4 * 2);
    ASSERT_EQ(queue(rig, b, more), QVR_NOERROR);
    rig.port(1).push_frame(rig.frame(1, 223));
    ASSERT_TRUE(more.done());
    EXPECT_EQ(more.pixel(0), 223);
}

// ---- thread priority ----------------------------------------------------------------------

TEST(DriverThread, ThreadPriorityFromTheParameterFileIsAppliedWhenTheAcquisitionStarts) {
    // Each case gives a THREAD_PRIORITY value, whether the thread should take it when acquisition
    // starts, and the log text expected then.
    struct Case {
        int value;
        bool applied; // else the priority stays as it was
        const char* log;
    };
    const Case cases[] = {
        {-15, true, "SetThreadPriority -15"},
        {-2, true, "SetThreadPriority -2"},
        {-1, true, "SetThreadPriority -1"},
        {1, true, "SetThreadPriority 1"},
        {0, false, nullptr},
        {3, false, "SetThreadPriority wrong thread_priority value 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ImageRig rig(RigOptions::params("THREAD_PRIORITY=" + std::to_string(c.value)));
        ASSERT_EQ(rig.library().params().thread_priority, c.value);
        driver_entry& cam = rig.open_camera(0, {0});
        // The priority is read before any buffer is queued, so a change seen afterwards comes from
        // the start of acquisition.
        const auto before = cam.driver_thread.priority();
        ASSERT_TRUE(before.has_value());
        Slot slot(4 * 4 * 2);
        ASSERT_EQ(queue(rig, cam, slot), QVR_NOERROR);
        const auto after = cam.driver_thread.priority();
        ASSERT_TRUE(after.has_value());
        // If the system refuses the priority, it logs that, and the thread keeps its old priority
        // even for an accepted value; the test then expects it unchanged.
        if (c.applied && !rig.logged("refused by the system")) {
            EXPECT_EQ(*after, static_cast<platform::ThreadPriority>(c.value));
        } else {
            EXPECT_EQ(*after, *before);
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(rig.logged(std::string("driver_thread: NEWBUFFER_EV ") + c.log));
        } else {
            // Value 0 leaves the priority alone and logs nothing about it, while 3 is rejected
            // with its own log line.
            EXPECT_FALSE(rig.logged("SetThreadPriority"));
        }
    }
}

} // namespace
} // namespace qvr::test
