// The simulated KAYA runtime through its exported calls, against a rig served
// by the test: the device numbering, a table of calls and their results, a
// stream delivering the camera's lines, vendor-call, link and image faults,
// and a second process on the same boards.
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/process.h"
#include "sim/rig/machine_client.h"
#include "tests/sim/rig_fixture.h"
#include "tests/sim/runtimes/kaya/kaya_exports.h"

namespace qvr::test {
namespace {

using namespace qvr::kaya;
using sim::testing::eventually;
using sim::testing::ServedRig;
using sim::testing::TempFolder;

// Devices of the scan, in PCI order: 0 a KAYA device that is no simulated
// board, 1 kaya0, 2 kaya2 (kaya1 shows a problem and is left out).
const char* kRig = R"(
[rig]
time_scale = 0

[pci]
vendor = 0x1D2A
device = 0x0100

[board]
name = kaya0
vendor = kaya
serial = 52001
display_name = Komodo II CLHS
generation = 2
runtime_version = 6.3.1-rc2

[board]
name = kaya1
vendor = kaya
problem = yes

[board]
name = kaya2
vendor = kaya
max_links = 2
second_open = refuse

[camera]
serial = 9001
interface = jov_clhs
cable0 = kaya0:0
cable1 = kaya0:1
camera_ports = 2
configs = 2
width = 64
height = 16
pixel_type = mono8
pattern = static

[camera]
serial = 9002
interface = jov_clhs
cable0 = kaya2:0
)";

constexpr std::uint32_t kSeed = 9001; // the static picture's seed is the serial number

// Fixture for the runtime tests: each test gets its own temporary folder and a rig served from
// kRig, with the runtime library bound and the devices scanned before the test body runs.
class KayaRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        // The socket goes into the environment before the library is bound and scanned, the same
        // order the peer process follows, so the runtime talks to this test's rig.
        platform::set_env("QVR_SIM_SOCKET", rig.socket_path);
        std::string missing;
        ASSERT_TRUE(k.bind("KYFGLib.dll", &missing)) << missing;
        int count = 0;
        ASSERT_EQ(k.KY_DeviceScan(&count), FGSTATUS_OK);
        // Three devices, numbered as kRig's comment lists them; if the count differs, every test
        // stops here before opening anything.
        ASSERT_EQ(count, 3);
    }
    // Closes every handle that open() recorded; a test that closes a handle itself must clear
    // `opened`, as the frame_cycle test does, or the handle is closed a second time here.
    void TearDown() override {
        for (FGHANDLE h : opened) {
            k.KYFG_Close(h);
        }
    }
    // Only valid handles are recorded, so TearDown never passes kInvalidGrabber to KYFG_Close.
    FGHANDLE open(int device) {
        const FGHANDLE h = k.KYFG_Open(device);
        if (h != kInvalidGrabber) {
            opened.push_back(h);
        }
        return h;
    }
    // A refused command counts as a non-fatal failure that carries the rig's message; the test
    // goes on and gets the message back either way.
    std::string control(const std::string& command) {
        std::string message;
        EXPECT_EQ(rig.rig->control(command, message), sim::rig::Status::Ok) << message;
        return message;
    }
    // Camera 9001 as one manual camera over links 0 and 1, opened.
    CAMHANDLE two_link_camera(FGHANDLE h) {
        // The settings go in this order: camera selector, manual mode, connection config, then for
        // each channel i (0 and 1) the grabber link i, so the camera's two channels land on links
        // 0 and 1.
        EXPECT_EQ(k.KYFG_SetGrabberValueInt(h, "CameraSelector", 0), FGSTATUS_OK);
        EXPECT_EQ(k.KYFG_SetGrabberValueInt(h, "ManualCameraMode", 1), FGSTATUS_OK);
        EXPECT_EQ(k.KYFG_SetGrabberValueInt(h, "ManualCameraConnectionConfig", 0x20046),
                  FGSTATUS_OK);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(k.KYFG_SetGrabberValueInt(h, "ManualCameraChannelSelector", i), FGSTATUS_OK);
            EXPECT_EQ(k.KYFG_SetGrabberValueInt(h, "ManualCameraFGLink", i), FGSTATUS_OK);
        }
        // n carries the array's capacity (4) in and the number of cameras found out; the manual
        // setup must yield exactly one camera.
        CAMHANDLE cams[4] = {};
        int n = 4;
        EXPECT_EQ(k.KYFG_CameraScan(h, cams, &n), FGSTATUS_OK);
        EXPECT_EQ(n, 1);
        EXPECT_EQ(k.KYFG_CameraOpen2(cams[0], nullptr), FGSTATUS_OK);
        return cams[0];
    }

    TempFolder folder{"qvr-kaya-rt"};
    ServedRig rig{folder, 0.0, kRig};
    KayaExports k;
    std::vector<FGHANDLE> opened;
};

// A stream with `count` announced buffers whose callback records the buffers.
struct Stream {
    // Set by KYFG_StreamCreate in make_stream.
    STREAM_HANDLE handle = 0;
    // Bytes per frame as the stream reports it; every announced buffer is this size.
    std::uint64_t payload = 0;
    // Owns the storage of the announced buffers. The outer vector may reallocate as buffers are
    // added, but moving an inner vector keeps its heap block, so the pointers given to
    // KYFG_BufferAnnounce stay valid.
    std::vector<std::vector<std::uint8_t>> memory;
    std::vector<STREAM_BUFFER_HANDLE> buffers;
    std::mutex lock;
    // Buffers in the order the callback received them; the callback runs on the runtime's thread,
    // so this is guarded by `lock`.
    std::vector<STREAM_BUFFER_HANDLE> filled;
    // Counts callbacks with a null buffer; the tests expect exactly one after KYFG_CameraStop.
    std::atomic<int> stops{0};

    static void callback(STREAM_BUFFER_HANDLE b, void* context) {
        auto* s = static_cast<Stream*>(context);
        if (b == 0) {
            ++s->stops;
            return;
        }
        std::lock_guard guard(s->lock);
        s->filled.push_back(b);
    }
    // Takes the lock, so the tests' polling loops can read the count while the callback is still
    // appending.
    std::size_t filled_count() {
        std::lock_guard guard(lock);
        return filled.size();
    }
};

// Order matters: create the stream, ask its payload size, announce `count` buffers of that size,
// register the callback, then move all unqueued buffers to the input queue so the next start has
// somewhere to write. A failed ASSERT returns early and leaves the stream half built.
void make_stream(KayaExports& k, CAMHANDLE cam, int count, Stream& s) {
    ASSERT_EQ(k.KYFG_StreamCreate(cam, &s.handle, 0), FGSTATUS_OK);
    // Byte size of the std::uint64_t that receives the payload.
    std::uint64_t size = 8;
    ASSERT_EQ(k.KYFG_StreamGetInfo(s.handle, KY_STREAM_INFO_PAYLOAD_SIZE, &s.payload, &size),
              FGSTATUS_OK);
    for (int i = 0; i < count; ++i) {
        // Each buffer starts filled with 0xEE, so bytes the runtime does not write keep that
        // value.
        s.memory.emplace_back(s.payload, 0xEE);
        STREAM_BUFFER_HANDLE b = 0;
        ASSERT_EQ(k.KYFG_BufferAnnounce(s.handle, s.memory.back().data(), s.payload, nullptr, &b),
                  FGSTATUS_OK);
        s.buffers.push_back(b);
    }
    ASSERT_EQ(k.KYFG_StreamBufferCallbackRegister(s.handle, &Stream::callback, &s), FGSTATUS_OK);
    ASSERT_EQ(k.KYFG_BufferQueueAll(s.handle, KY_ACQ_QUEUE_UNQUEUED, KY_ACQ_QUEUE_INPUT),
              FGSTATUS_OK);
}

// Bytes the runtime actually wrote into buffer b; smaller than the payload when a frame arrives
// short.
std::uint64_t filled_bytes(KayaExports& k, STREAM_BUFFER_HANDLE b) {
    std::uint64_t filled = 0, size = 8;
    EXPECT_EQ(k.KYFG_BufferGetInfo(b, KY_STREAM_BUFFER_INFO_SIZE_FILLED, &filled, &size),
              FGSTATUS_OK);
    return filled;
}

TEST_F(KayaRuntime, DevicesAreNumberedInPciOrderWithTheirInformation) {
    KY_DEVICE_INFO info{};
    // The struct version goes in before the call; device 0 is asked with version 3 and device 1
    // with version 4.
    info.version = 3;
    ASSERT_EQ(k.KY_DeviceInfo(0, &info), FGSTATUS_OK);
    EXPECT_EQ(info.m_Protocol, KY_DEVICE_PROTOCOL_CXP); // not a Camera Link HS board
    info = {};
    info.version = 4;
    ASSERT_EQ(k.KY_DeviceInfo(1, &info), FGSTATUS_OK);
    EXPECT_STREQ(info.szDeviceDisplayName, "Komodo II CLHS");
    EXPECT_EQ(info.m_Protocol, KY_DEVICE_PROTOCOL_CLHS);
    EXPECT_EQ(info.DeviceGeneration, 2);
    EXPECT_EQ(info.DevicePID, 0x1000u);

    std::uint32_t pids[4] = {};
    // With a null array the call still returns the device count, 3.
    EXPECT_EQ(k.KYFG_Scan(nullptr, 0), 3);
    EXPECT_EQ(k.KYFG_Scan(pids, 4), 3);
    EXPECT_EQ(pids[0], 0x100u);
    EXPECT_EQ(pids[2], 0x1000u);
    char name[64] = {};
    EXPECT_EQ(k.KYFG_Pid2Name(0x1000, name, sizeof name), FGSTATUS_OK);
    EXPECT_STREQ(name, "Komodo II CLHS");

    KY_SOFTWARE_VERSION v{};
    v.struct_version = 1;
    ASSERT_EQ(k.KY_GetSoftwareVersion(&v), FGSTATUS_OK);
    // runtime_version 6.3.1-rc2 in kRig becomes Major 6, Minor 3, SubMinor 1, so 6*100 + 3*10 + 1
    // = 631, and RC 2.
    EXPECT_EQ(v.Major * 100 + v.Minor * 10 + v.SubMinor, 631);
    EXPECT_EQ(v.RC, 2);

    EXPECT_EQ(open(0), kInvalidGrabber); // no board behind it
    EXPECT_NE(open(1), kInvalidGrabber);
    EXPECT_NE(open(2), kInvalidGrabber);
    // Index 3 lies past the three scanned devices.
    EXPECT_EQ(open(3), kInvalidGrabber);
}

// A table of calls on kaya0 (device 1): each case runs its call and compares the status; its check
// runs only when the expected status is FGSTATUS_OK.
TEST_F(KayaRuntime, CallsAndResults) {
    const FGHANDLE h = open(1);
    ASSERT_NE(h, kInvalidGrabber);
    const auto port_status = [&](int port, int* state) {
        return k.KYFG_GetPortStatus(h, port, state);
    };
    const auto read_port = [&](int port, std::uint64_t address, std::uint32_t size,
                               std::vector<std::uint8_t>* out) {
        out->assign(size, 0);
        std::uint32_t n = size;
        const FGSTATUS s = k.KYFG_ReadPortBlock(h, port, address, out->data(), &n);
        out->resize(n);
        return s;
    };
    int state = -1;
    std::vector<std::uint8_t> bytes;
    std::int64_t value = 0;
    char text[32] = {};
    std::uint32_t text_size = sizeof text;
    struct Case {
        const char* what;
        std::function<FGSTATUS()> call;
        FGSTATUS expected;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"link of a cabled port", [&] { return port_status(1, &state); }, FGSTATUS_OK,
         [&] { EXPECT_EQ(state, PORT_CONNECTED); }},
        {"link of a port without cable", [&] { return port_status(2, &state); }, FGSTATUS_OK,
         [&] { EXPECT_EQ(state, PORT_DISCONNECTED); }},
        {"link of no port", [&] { return port_status(9, &state); }, FGSTATUS_INVALID_PARAMETER,
         [] {}},
        {"port id through port 1", [&] { return read_port(1, 0x10004, 4, &bytes); }, FGSTATUS_OK,
         [&] {
             // Read through port 1, the register's last byte is 1; through the camera's own handle
             // the same register ends in 0 (see the stream test).
             EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 0, 0, 1}));
         }},
        {"register behind no cable", [&] { return read_port(2, 0x10004, 4, &bytes); },
         FGSTATUS_CAMERA_UNREACHABLE, [] {}},
        {"no such register", [&] { return read_port(0, 0x20000, 4, &bytes); },
         FGSTATUS_REGISTER_ERROR, [] {}},
        {"a read moves at most 512 bytes", [&] { return read_port(0, 0x0, 600, &bytes); },
         FGSTATUS_OK, [&] { EXPECT_EQ(bytes.size(), 512u); }},
        {"MaxLinks", [&] { return k.KYFG_GetGrabberValue(h, "MaxLinks", &value); }, FGSTATUS_OK,
         [&] { EXPECT_EQ(value, 4); }},
        {"SerialNumber", [&] { return k.KYFG_GetGrabberValue(h, "SerialNumber", &value); },
         FGSTATUS_OK, [&] { EXPECT_EQ(value, 52001); }},
        {"firmware text",
         [&] {
             return k.KYFG_GetGrabberValueStringCopy(h, "DeviceFirmwareVersion", text, &text_size);
         },
         FGSTATUS_OK, [&] { EXPECT_STREQ(text, "2.4.1"); }},
        {"enumeration by name",
         [&] { return k.KYFG_SetGrabberValueEnum_ByValueName(h, "PulseMessageMode", "Advanced"); },
         FGSTATUS_OK, [] {}},
        {"unknown entry",
         [&] { return k.KYFG_SetGrabberValueEnum_ByValueName(h, "PulseMessageMode", "Fast"); },
         FGSTATUS_UNKNOWN_VALUE, [] {}},
        {"selector beyond the ports",
         [&] { return k.KYFG_SetGrabberValueInt(h, "ConnectionChannelSelector", 4); },
         FGSTATUS_INVALID_PARAMETER, [] {}},
        {"read-only value", [&] { return k.KYFG_SetGrabberValueInt(h, "MaxLinks", 2); },
         FGSTATUS_UNKNOWN_VALUE, [] {}},
        {"unknown value", [&] { return k.KYFG_GetGrabberValue(h, "NoSuchThing", &value); },
         FGSTATUS_UNKNOWN_VALUE, [] {}},
        {"closed handle", [&] { return k.KYFG_GetGrabberValue(0x7777, "MaxLinks", &value); },
         FGSTATUS_INVALID_HANDLE, [] {}},
    };
    for (const Case& c : cases) {
        // Names the case in any failure message from this iteration.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.expected);
        if (c.expected == FGSTATUS_OK) {
            c.check();
        }
    }
}

// PulseMessagePulseMode is kept per PulseMessageSelector value: selector 4 is given Mode2 and
// selector 5 Mode3, and after selecting 4 again the read gives Mode2, not the last value written.
TEST_F(KayaRuntime, ValuesFollowTheirSelectors) {
    const FGHANDLE h = open(1);
    ASSERT_NE(h, kInvalidGrabber);
    for (int p : {4, 5}) {
        ASSERT_EQ(k.KYFG_SetGrabberValueInt(h, "PulseMessageSelector", p), FGSTATUS_OK);
        ASSERT_EQ(k.KYFG_SetGrabberValueEnum_ByValueName(h, "PulseMessagePulseMode",
                                                         p == 4 ? "Mode2" : "Mode3"),
                  FGSTATUS_OK);
    }
    char mode[16] = {};
    std::uint32_t size = sizeof mode;
    ASSERT_EQ(k.KYFG_SetGrabberValueInt(h, "PulseMessageSelector", 4), FGSTATUS_OK);
    ASSERT_EQ(k.KYFG_GetGrabberValueStringCopy(h, "PulseMessagePulseMode", mode, &size),
              FGSTATUS_OK);
    EXPECT_STREQ(mode, "Mode2");

    // The laser control word belongs to the machine: switching it off drops the link.
    std::uint32_t port = 1, status = KY_CONTROL_STATUS_LASER_OFF, n = 4;
    // The port is chosen first with KY_REG_PORT_SELECT; the control-status write that follows
    // applies to port 1. n is 4 bytes for both.
    ASSERT_EQ(k.KYFG_GrabberWriteReg(h, KY_REG_PORT_SELECT, &port, &n), FGSTATUS_OK);
    ASSERT_EQ(k.KYFG_GrabberWriteReg(h, KY_REG_PORT_CONTROL_STATUS, &status, &n), FGSTATUS_OK);
    int state = -1;
    EXPECT_EQ(k.KYFG_GetPortStatus(h, 1, &state), FGSTATUS_OK);
    EXPECT_EQ(state, PORT_DISCONNECTED);
    status = 0;
    // The written control word reads back unchanged.
    ASSERT_EQ(k.KYFG_GrabberReadReg(h, KY_REG_PORT_CONTROL_STATUS, &status, &n), FGSTATUS_OK);
    EXPECT_EQ(status, KY_CONTROL_STATUS_LASER_OFF);
    status = 0;
    ASSERT_EQ(k.KYFG_GrabberWriteReg(h, KY_REG_PORT_CONTROL_STATUS, &status, &n), FGSTATUS_OK);
    EXPECT_EQ(k.KYFG_GetPortStatus(h, 1, &state), FGSTATUS_OK);
    EXPECT_EQ(state, PORT_CONNECTED); // time scale 0: trained at once
}

TEST_F(KayaRuntime, AStreamDeliversTheCameraLinesInTheirOrder) {
    const FGHANDLE h = open(1);
    ASSERT_NE(h, kInvalidGrabber);
    const CAMHANDLE cam = two_link_camera(h);
    std::uint8_t id[4] = {};
    std::uint32_t n = 4;
    // The register is read through the camera handle, not the grabber, and the last byte tells
    // which port answers.
    ASSERT_EQ(k.KYFG_CameraReadReg(cam, 0x10004, id, &n), FGSTATUS_OK);
    EXPECT_EQ(id[3], 0); // the camera's first link is its master port

    Stream s;
    make_stream(k, cam, 3, s);
    // 64 * 16 = 1024 bytes.
    ASSERT_EQ(s.payload, 64u * 16u); // both links merged: 16 lines of 64 bytes
    ASSERT_EQ(k.KYFG_CameraStart(cam, s.handle, 0), FGSTATUS_OK);
    // Period 0: frames as fast as taken, at most two ahead of the consumer.
    ASSERT_TRUE(eventually([&] { return s.filled_count() == 2; }));
    const STREAM_BUFFER_HANDLE first = s.filled[0];
    void* at = nullptr;
    std::uint64_t size = 8;
    ASSERT_EQ(k.KYFG_BufferGetInfo(first, KY_STREAM_BUFFER_INFO_BASE, &at, &size), FGSTATUS_OK);
    EXPECT_EQ(filled_bytes(k, first), s.payload);
    const auto* bytes = static_cast<const std::uint8_t*>(at);
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            // Static pattern: byte (x, y) is (x + 16y + 9001) % 256; for example x = 0, y = 1
            // gives 9017 % 256 = 57.
            ASSERT_EQ(bytes[y * 64 + x], (x + 16 * y + kSeed) % 256) << x << "," << y;
        }
    }
    // Returning the first buffer to the input queue lets the runtime fill a third frame.
    ASSERT_EQ(k.KYFG_BufferToQueue(first, KY_ACQ_QUEUE_INPUT), FGSTATUS_OK);
    ASSERT_TRUE(eventually([&] { return s.filled_count() == 3; }));
    ASSERT_EQ(k.KYFG_CameraStop(cam), FGSTATUS_OK);
    EXPECT_EQ(s.stops.load(), 1);
    std::int64_t frames = 0;
    // The frame counter is read through the camera handle: three frames delivered.
    EXPECT_EQ(k.KYFG_GetGrabberValue(cam, "RXFrameCounter", &frames), FGSTATUS_OK);
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(k.KYFG_StreamDelete(s.handle), FGSTATUS_OK);
}

TEST(KayaRuntimeClock, FramesFollowTheFrameClockAndAreDroppedWithoutABuffer) {
    // Time scale 1, a frame every 20 ms: frames come at their time, and with
    // no buffer given back the frames after the second are dropped.
    TempFolder folder{"qvr-kaya-rt"};
    // A test of its own rather than the fixture, since it needs kRig changed: 14 and 16 are the
    // lengths of the two searched strings, and only camera 9001's section has a pattern line, so
    // only it gets the 20 ms frame period.
    std::string text = kRig;
    text.replace(text.find("time_scale = 0"), 14, "time_scale = 1");
    text.replace(text.find("pattern = static"), 16, "pattern = static\nframe_period_us = 20000");
    ServedRig rig{folder, 1.0, text};
    platform::set_env("QVR_SIM_SOCKET", rig.socket_path);
    KayaExports k;
    std::string missing;
    ASSERT_TRUE(k.bind("KYFGLib.dll", &missing)) << missing;
    int count = 0;
    ASSERT_EQ(k.KY_DeviceScan(&count), FGSTATUS_OK);
    const FGHANDLE h = k.KYFG_Open(1);
    ASSERT_NE(h, kInvalidGrabber);
    // One link only: manual mode with camera 9001 on link 0, without the selector and channel
    // settings two_link_camera uses.
    ASSERT_EQ(k.KYFG_SetGrabberValueInt(h, "ManualCameraMode", 1), FGSTATUS_OK);
    ASSERT_EQ(k.KYFG_SetGrabberValueInt(h, "ManualCameraFGLink", 0), FGSTATUS_OK);
    CAMHANDLE cam = 0;
    int n = 1;
    ASSERT_EQ(k.KYFG_CameraScan(h, &cam, &n), FGSTATUS_OK);
    ASSERT_EQ(k.KYFG_CameraOpen2(cam, nullptr), FGSTATUS_OK);
    Stream s;
    make_stream(k, cam, 2, s);
    std::vector<std::uint64_t> at;
    std::mutex at_lock;
    // Bundles the stream and the timestamp list, since the callback gets a single context pointer.
    struct Timed {
        Stream* s;
        std::vector<std::uint64_t>* at;
        std::mutex* lock;
    } timed{&s, &at, &at_lock};
    ASSERT_EQ(k.KYFG_StreamBufferCallbackRegister(
                  s.handle,
                  [](STREAM_BUFFER_HANDLE b, void* context) {
                      auto* t = static_cast<Timed*>(context);
                      if (b != 0) {
                          std::lock_guard guard(*t->lock);
                          t->at->push_back(sim::machine::MachineClient::now_us());
                      }
                      Stream::callback(b, t->s);
                  },
                  &timed),
              FGSTATUS_OK);
    ASSERT_EQ(k.KYFG_CameraStart(cam, s.handle, 0), FGSTATUS_OK);
    // Two buffers and none given back: after two fills the runtime has nowhere to write, and the
    // test waits for the drop counter to reach two.
    ASSERT_TRUE(eventually([&] {
        std::int64_t dropped = 0;
        k.KYFG_GetGrabberValue(cam, "DropFrameCounter", &dropped);
        return dropped >= 2;
    }));
    ASSERT_EQ(k.KYFG_CameraStop(cam), FGSTATUS_OK);
    std::lock_guard guard(at_lock);
    ASSERT_EQ(at.size(), 2u);
    // The bound is 15000 us, below the 20000 us period, so timing jitter does not fail the test.
    EXPECT_GE(at[1] - at[0], 15000u); // never sooner than the frame clock
    // Closed here because this test has no fixture teardown.
    k.KYFG_Close(h);
}

// Throughput mode (board value frame_cycle): a buffer that holds its frame's
// picture already is not written again; otherwise every frame is. A marker
// written into the first buffer between its two fills tells the two apart.
TEST_F(KayaRuntime, CycledFramesLeaveABufferThatHoldsThePictureAsItIs) {
    // Runs the same sequence with frame_cycle off (an empty value) and on, comparing what happens
    // to a marked byte.
    for (const bool cycled : {false, true}) {
        SCOPED_TRACE(cycled ? "frame_cycle 1" : "no frame_cycle");
        sim::machine::MachineClient machine(rig.socket_path);
        // Sets the value on the rig's board 0 before the grabber opens.
        ASSERT_TRUE(machine.set_board_value(0, "frame_cycle", cycled ? "1" : "").ok());
        const FGHANDLE h = open(1);
        ASSERT_NE(h, kInvalidGrabber);
        const CAMHANDLE cam = two_link_camera(h);
        Stream s;
        make_stream(k, cam, 1, s);
        ASSERT_EQ(k.KYFG_CameraStart(cam, s.handle, 0), FGSTATUS_OK);
        ASSERT_TRUE(eventually([&] { return s.filled_count() == 1; }));
        std::vector<std::uint8_t>& memory = s.memory[0];
        const std::uint8_t pixel = memory[5];
        EXPECT_EQ(pixel, (5 + kSeed) % 256);
        memory[5] = static_cast<std::uint8_t>(pixel + 1);
        ASSERT_EQ(k.KYFG_BufferToQueue(s.buffers[0], KY_ACQ_QUEUE_INPUT), FGSTATUS_OK);
        ASSERT_TRUE(eventually([&] { return s.filled_count() == 2; }));
        EXPECT_EQ(filled_bytes(k, s.buffers[0]), s.payload);
        // With frame_cycle the second fill leaves the marker 47 in place; without it the byte is
        // written back to 46. The filled size is the full payload in both runs.
        EXPECT_EQ(memory[5], cycled ? pixel + 1 : pixel);
        ASSERT_EQ(k.KYFG_CameraStop(cam), FGSTATUS_OK);
        EXPECT_EQ(k.KYFG_StreamDelete(s.handle), FGSTATUS_OK);
        EXPECT_EQ(k.KYFG_CameraClose(cam), FGSTATUS_OK);
        k.KYFG_Close(h);
        // The handle was closed above, so it is dropped from `opened` before the next run or
        // TearDown.
        opened.clear();
    }
}

TEST_F(KayaRuntime, ImageFaults) {
    const FGHANDLE h = open(1);
    ASSERT_NE(h, kInvalidGrabber);
    const CAMHANDLE cam = two_link_camera(h);
    Stream s;
    make_stream(k, cam, 3, s);
    // Frame 1 arrives 100 bytes short, frame 2 is lost, frames 3-7 come in a
    // burst that three buffers cannot hold.
    control("imagefault kaya0:0 short at=1 bytes=100");
    // Frame numbers in these commands start at 1, so filled[0] below is the short frame.
    control("imagefault kaya0:0 drop at=2");
    control("imagefault kaya0:0 burst at=3 count=5");
    ASSERT_EQ(k.KYFG_CameraStart(cam, s.handle, 0), FGSTATUS_OK);
    // Waits for the drop counter to reach exactly three; then exactly three buffers must be
    // filled, the first 100 bytes short and the second complete.
    ASSERT_TRUE(eventually([&] {
        std::int64_t dropped = 0;
        k.KYFG_GetGrabberValue(cam, "DropFrameCounter", &dropped);
        return dropped == 3;
    }));
    ASSERT_EQ(s.filled_count(), 3u);
    EXPECT_EQ(filled_bytes(k, s.filled[0]), s.payload - 100);
    EXPECT_EQ(filled_bytes(k, s.filled[1]), s.payload);
    ASSERT_EQ(k.KYFG_CameraStop(cam), FGSTATUS_OK);
}

TEST_F(KayaRuntime, VendorCallFaultsAndLinkFaults) {
    // "any" aims the fault at every device; the rig's code comes back from KY_DeviceScan as
    // FGSTATUS_NOT_SUPPORTED.
    control("callfault any KY_DeviceScan rc=0x3FFF");
    int count = 0;
    EXPECT_EQ(k.KY_DeviceScan(&count), FGSTATUS_NOT_SUPPORTED);
    EXPECT_EQ(k.KYFG_Scan(nullptr, 0), 3); // the older scan still works

    // Aimed at kaya0 only, and without nth it refuses the next open; the open after it succeeds.
    control("callfault kaya0 KYFG_Open rc=1");
    EXPECT_EQ(open(1), kInvalidGrabber);
    const FGHANDLE h = open(1);
    ASSERT_NE(h, kInvalidGrabber); // the fault fired once

    // nth=2: the first read passes, the second returns the given code as it is and reports zero
    // bytes moved.
    control("callfault kaya0 KYFG_ReadPortBlock rc=0x3006 nth=2");
    std::uint8_t b[4];
    std::uint32_t n = 4;
    EXPECT_EQ(k.KYFG_ReadPortBlock(h, 0, 0x10004, b, &n), FGSTATUS_OK);
    EXPECT_EQ(k.KYFG_ReadPortBlock(h, 0, 0x10004, b, &n), 0x3006u);
    EXPECT_EQ(n, 0u);

    const CAMHANDLE cam = two_link_camera(h);
    Stream s;
    make_stream(k, cam, 2, s);
    // Only the first start fails, as FGSTATUS_TIMEOUT; the retry on the same camera and stream
    // succeeds.
    control("callfault kaya0 KYFG_CameraStart rc=0x3005");
    EXPECT_EQ(k.KYFG_CameraStart(cam, s.handle, 0), FGSTATUS_TIMEOUT);
    EXPECT_EQ(k.KYFG_CameraStart(cam, s.handle, 0), FGSTATUS_OK);
    ASSERT_EQ(k.KYFG_CameraStop(cam), FGSTATUS_OK);

    // With link 0 down, reads through the camera fail as unreachable.
    control("link down kaya0:0");
    n = 4;
    EXPECT_EQ(k.KYFG_CameraReadReg(cam, 0x10004, b, &n), FGSTATUS_CAMERA_UNREACHABLE);
}

TEST_F(KayaRuntime, SecondProcess) {
    // Starts sim_kaya_runtime_peer from the test's own folder with the rig socket, a device index
    // and a mode, waits up to 30 seconds, and returns its exit code: 10 when KYFG_Open is refused,
    // 11 when KYFG_CameraStart is refused.
    const auto peer = [&](int device, const char* mode) {
        platform::ChildProcess p = platform::ChildProcess::start(
            platform::join_path(platform::executable_dir(), "sim_kaya_runtime_peer"),
            {rig.socket_path, std::to_string(device), mode});
        int code = -1;
        EXPECT_TRUE(p.wait(30000, &code));
        return code;
    };
    const FGHANDLE h = open(1);
    ASSERT_NE(h, kInvalidGrabber);
    ASSERT_NE(open(2), kInvalidGrabber);
    // kaya0 lets a second process in, kaya2 does not.
    EXPECT_EQ(peer(1, "open"), 0);
    // kaya2 is configured with second_open = refuse, so the peer's open fails even though this
    // process holds it open.
    EXPECT_EQ(peer(2, "open"), 10);
    // A stream's links belong to the process that acquires from them.
    const CAMHANDLE cam = two_link_camera(h);
    Stream s;
    make_stream(k, cam, 2, s);
    ASSERT_EQ(k.KYFG_CameraStart(cam, s.handle, 0), FGSTATUS_OK);
    // While this process acquires over links 0 and 1, the peer's start on the same links is
    // refused; after the stop the peer acquires.
    EXPECT_EQ(peer(1, "acquire"), 11);
    ASSERT_EQ(k.KYFG_CameraStop(cam), FGSTATUS_OK);
    EXPECT_EQ(peer(1, "acquire"), 0);
}

} // namespace
} // namespace qvr::test
