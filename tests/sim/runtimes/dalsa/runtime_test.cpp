// The simulated Sapera runtime through its exported calls alone: what the
// manager says about the machine, the raw register transport and its
// records, lane statistics, the command-window feature, the transfer's
// buffers and frames, image faults, vendor-call faults, and two processes
// sharing a server.
#include "tests/sim/runtimes/dalsa/sapera_binding.h"

#include "common/qvr_telegram.h"
#include "platform/process.h"
#include "sim/image/delivery.h"
#include "sim/image/frame_generator.h"
#include "sim/rig/machine_client.h"
#include "tests/sim/rig_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace qvr::test {
namespace {

namespace t = qvr::telegram;
using sim::testing::eventually;

// PCI order: a Silicon Software device, dalsaA (server 1), a DALSA board
// with a problem (no server), a Silicon Software board, dalsaB (server 2).
const char* kRig = R"(
[rig]
time_scale = 0

[pci]
vendor = 0x1AE8
device = 0xA40

[board]
name = dalsaA
vendor = dalsa
device = 0xF811
ports = 4
serial = 11
server_name = Xtium2-CLHS_FX8_A
video_lanes = 4
pci_lanes = 8
pci_generation = 3
runtime_version = 8.71.2
command_feature = CntrlCmd:64

[board]
name = broken
vendor = dalsa
problem = yes

[board]
name = siso0
vendor = siso

[board]
name = dalsaB
vendor = dalsa
ports = 2
serial = 22
server_name = Xtium2-CLHS_FX8_B
acq_resources = 3
command_feature = CntrlCom

[camera]
serial = 8101
interface = jov_clhs
cable0 = dalsaA:0
width = 40
height = 12
pixel_type = mono16

[camera]
serial = 8102
interface = jov_clhs
cable0 = dalsaA:1
width = 40
height = 12
pixel_type = mono12p
bits_per_pixel = 12
meta_mode = 1
meta_size = 50
timestamp_mode = 1

[camera]
serial = 8103
interface = jov_clhs
cable0 = dalsaB:0
link_up_ms = 60000
)";

// The image size of the test cameras as set in kRig; a Mono16 frame is 40 × 12 × 2 = 960 bytes.
constexpr int kWidth = 40;
constexpr int kHeight = 12;

// Copies up to the first zero byte so that results compare as strings.
std::string text(const char* buffer) {
    return buffer;
}

// Every test gets the runtime loaded, a rig served at time scale 0 from its own temporary folder,
// and the Sapera manager opened. TearDown closes the manager only if serve got that far.
class SaperaRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rt.load(), "");
        serve(0.0);
    }
    void TearDown() override {
        if (opened_) {
            rt.SapManager_Close();
        }
    }
    // The manager is closed and the old ServedRig destroyed before the new one is made. Both use
    // the same socket file in folder_, so the old server thread must stop first. QVR_SIM_SOCKET is
    // set before SapManager_Open runs.
    void serve(double scale) {
        if (opened_) {
            rt.SapManager_Close();
        }
        rig_.reset();
        rig_ = std::make_unique<sim::testing::ServedRig>(folder_, scale, kRig);
        ASSERT_TRUE(platform::set_env("QVR_SIM_SOCKET", rig_->socket_path));
        ASSERT_TRUE(rt.SapManager_Open());
        opened_ = true;
    }
    // Applies a rig control command directly on the in-process Rig, not through the socket. A
    // refused command fails the test with the rig's message.
    void ctl(const std::string& command) {
        std::string message;
        ASSERT_EQ(rig_->rig->control(command, message), sim::rig::Status::Ok) << message;
    }

    // Connect and disconnect both go through PORT_CONTROL with no output buffer; request chooses
    // SAP_REQ_PORT_CONNECT or SAP_REQ_PORT_DISCONNECT.
    SapStatus connect(SapServerHandle sh, std::uint32_t port, std::uint32_t request) {
        SapPortConnectRequest r;
        r.port = port;
        r.request = request;
        return rt.CorManControl(sh, SAP_CTRL_PORT_CONTROL, &r, sizeof r, nullptr, 0);
    }
    // length is how many bytes to read and out_size is the room declared for out. The runtime
    // checks the two against each other, as the tests below rely on.
    SapStatus raw_read(SapServerHandle sh, std::uint32_t port, std::uint64_t address, void* out,
                       std::uint32_t length, std::uint32_t out_size) {
        SapPortReadRequest r;
        r.port = port;
        r.address = address;
        r.length = length;
        return rt.CorManControl(sh, SAP_CTRL_PORT_QUERY, &r, sizeof r, out, out_size);
    }
    // The data travels as an address inside the record, so it has to stay valid for the whole
    // call.
    SapStatus raw_write(SapServerHandle sh, std::uint32_t port, std::uint64_t address,
                        const void* data, std::uint32_t length) {
        SapPortWriteRequest r;
        r.port = port;
        r.address = address;
        r.data = reinterpret_cast<std::uintptr_t>(data);
        r.length = length;
        return rt.CorManControl(sh, SAP_CTRL_PORT_CONTROL, &r, sizeof r, nullptr, 0);
    }
    // value starts at 0xABCD so a caller can tell when the runtime wrote nothing. The status comes
    // back only through the optional pointer.
    std::uint32_t lanes(SapServerHandle sh, std::uint32_t port, std::uint32_t item,
                        SapStatus* status = nullptr) {
        SapLaneStatsRequest r;
        r.port = port;
        r.item = item;
        std::uint32_t value = 0xABCD;
        const SapStatus s = rt.CorManInternalCmd(sh, SAP_CTRL_PORT_QUERY, &r, sizeof r, &value, 4);
        if (status != nullptr) {
            *status = s;
        }
        return value;
    }

    SaperaRuntime rt;
    test_support::TempFolder folder_{"sapera-rt"};
    std::unique_ptr<sim::testing::ServedRig> rig_;
    bool opened_ = false;
};

// Server 0 is the system entry, and the DALSA boards that have a server follow in PCI order. The
// broken board and the Silicon Software devices get no number.
TEST_F(SaperaRuntimeTest, ManagerNumbersTheBoardsOfTheMachine) {
    char buffer[200] = {};
    auto name = [&](int server, int size = 200) {
        // The 0x7F fill exposes any byte the runtime did not write.
        std::memset(buffer, 0x7F, sizeof buffer);
        return rt.SapManager_GetServerName(server, buffer, size) ? text(buffer) : "(failed)";
    };
    auto serial = [&](int server) {
        return rt.SapManager_GetServerSerialNumber(server, buffer, 200) ? text(buffer) : "(failed)";
    };
    auto lanes_info = [&](int server, const char* what) {
        return rt.SapManager_ReadDeviceInfoValue(server, what, buffer, 200) ? text(buffer)
                                                                            : "(failed)";
    };
    // Three servers: System, dalsaA and dalsaB.
    EXPECT_EQ(rt.SapManager_GetServerCount(), 3);
    EXPECT_EQ(name(0), "System");
    EXPECT_EQ(name(1), "Xtium2-CLHS_FX8_A");
    EXPECT_EQ(name(2), "Xtium2-CLHS_FX8_B");
    // With room for 6 bytes, the name is cut to five characters plus a terminator.
    EXPECT_EQ(name(1, 6), "Xtium");
    EXPECT_EQ(name(3), "(failed)");
    // The failed name query for server 3 leaves NOT_AVAILABLE as the last status.
    EXPECT_EQ(rt.SapManager_GetLastStatus(), SAP_STATUS_NOT_AVAILABLE);
    EXPECT_EQ(serial(1), "11");
    EXPECT_EQ(serial(2), "22");
    EXPECT_EQ(serial(0), "(failed)");
    EXPECT_EQ(lanes_info(1, "Video Lanes"), "4");
    EXPECT_EQ(lanes_info(2, "Video Lanes"), "2"); // the board's ports
    // ReadDeviceInfoValue does not serve "Serial Number"; the serial comes from
    // GetServerSerialNumber instead.
    EXPECT_EQ(lanes_info(1, "Serial Number"), "(failed)");
    EXPECT_EQ(rt.SapManager_GetResourceCount(1, SAP_RESOURCE_ACQ), 8);
    // dalsaB's 3 comes from acq_resources. The ACQDEVICE counts equal the boards' ports, 4 and 2,
    // and an unknown server name counts 0.
    EXPECT_EQ(rt.SapManager_GetResourceCount(2, SAP_RESOURCE_ACQ), 3);
    EXPECT_EQ(rt.SapManager_GetResourceCount(1, SAP_RESOURCE_ACQDEVICE), 4);
    EXPECT_EQ(rt.SapManager_GetResourceCountByName("Xtium2-CLHS_FX8_B", SAP_RESOURCE_ACQDEVICE), 2);
    EXPECT_EQ(rt.SapManager_GetResourceCountByName("nobody", SAP_RESOURCE_ACQ), 0);

    SapVersionInfo version;
    ASSERT_TRUE(rt.SapManager_GetVersionInfo(&version));
    // These numbers come from dalsaA's runtime_version = 8.71.2.
    EXPECT_EQ(version.major, 8);
    EXPECT_EQ(version.minor, 71);
    EXPECT_EQ(version.revision, 2);

    EXPECT_NE(rt.SapManager_GetServerHandle(1), nullptr);
    EXPECT_NE(rt.SapManager_GetServerHandle(2), rt.SapManager_GetServerHandle(1));
    // The system server, and any server past the last board, has no handle.
    EXPECT_EQ(rt.SapManager_GetServerHandle(0), nullptr);
    EXPECT_EQ(rt.SapManager_GetServerHandle(3), nullptr);

    SapPcieRequest pcie;
    std::uint32_t value = 0;
    pcie.request = SAP_REQ_PCIE_LANES;
    // The 12-byte request selects a PCIe parameter. dalsaA reports pci_lanes = 8 and
    // pci_generation = 3 from kRig, and an unknown request value fails with INVALID_PARAMETER.
    ASSERT_TRUE(rt.SapManager_InternalCommand(1, SAP_CTRL_DEVICE_PARAMETER, &pcie, 12, &value, 4));
    EXPECT_EQ(value, 8u);
    pcie.request = SAP_REQ_PCIE_GENERATION;
    ASSERT_TRUE(rt.SapManager_InternalCommand(1, SAP_CTRL_DEVICE_PARAMETER, &pcie, 12, &value, 4));
    EXPECT_EQ(value, 3u);
    pcie.request = 0x32;
    EXPECT_FALSE(rt.SapManager_InternalCommand(1, SAP_CTRL_DEVICE_PARAMETER, &pcie, 12, &value, 4));
    EXPECT_EQ(rt.SapManager_GetLastStatus(), SAP_STATUS_INVALID_PARAMETER);

    // One command timeout for the process.
    EXPECT_EQ(rt.SapManager_GetCommandTimeout(), SAP_DEFAULT_COMMAND_TIMEOUT_MS);
    EXPECT_TRUE(rt.SapManager_SetCommandTimeout(700));
    EXPECT_EQ(rt.SapManager_GetCommandTimeout(), 700);
    // A zero timeout is refused, and the earlier 700 ms stays in force for the process.
    EXPECT_FALSE(rt.SapManager_SetCommandTimeout(0));
    EXPECT_EQ(rt.SapManager_GetCommandTimeout(), 700);
}

TEST_F(SaperaRuntimeTest, RawTransportNeedsItsConnectionAndKeepsToTheDeclaredSize) {
    SapServerHandle sh = rt.SapManager_GetServerHandle(1);
    std::uint8_t out[64];
    std::memset(out, 0xEE, sizeof out);
    // Reads on a port fail until that port has been connected.
    EXPECT_EQ(raw_read(sh, 0, 0x10004, out, 4, 4), SAP_STATUS_PORT_NOT_CONNECTED);
    ASSERT_EQ(connect(sh, 0, SAP_REQ_PORT_CONNECT), SAP_STATUS_OK);
    ASSERT_EQ(raw_read(sh, 0, 0x10008, out, 4, 4), SAP_STATUS_OK);
    // Only the requested 4 bytes are written; the fifth keeps its 0xEE fill.
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 5),
              (std::vector<std::uint8_t>{0, 0, 0, 1, 0xEE}));

    // A length beyond the declared room is refused, nothing written.
    std::memset(out, 0xEE, sizeof out);
    // The declared out_size of 8 is smaller than the 40 asked for, so the call fails without
    // touching out. A length of 0 is refused as well.
    EXPECT_EQ(raw_read(sh, 0, 0x0004, out, 40, 8), SAP_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 64), std::vector<std::uint8_t>(64, 0xEE));
    EXPECT_EQ(raw_read(sh, 0, 0x0004, out, 0, 8), SAP_STATUS_INVALID_PARAMETER);
    std::vector<std::uint8_t> big(600);
    // 512 bytes is the largest read accepted: 513 fails even with 600 bytes of room.
    EXPECT_EQ(raw_read(sh, 0, 0x10000, big.data(), 513, 600), SAP_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(raw_read(sh, 0, 0x10000, big.data(), 512, 600), SAP_STATUS_OK);

    // A telegram through the window, its answer read from any offset.
    t::Request request(t::GET_CAMERA_TYPE, 5);
    request.seal();
    // Writing a sealed telegram at window address 0x40000 sends it to the camera. Reading the
    // window returns the answer, whose first u16 is the command with kAnswerGood set.
    ASSERT_EQ(raw_write(sh, 0, 0x40000, request.data(), 5), SAP_STATUS_OK);
    std::uint8_t answer[40] = {};
    ASSERT_EQ(raw_read(sh, 0, 0x40000, answer, 40, 40), SAP_STATUS_OK);
    EXPECT_EQ(t::get_u16(answer), t::GET_CAMERA_TYPE | t::kAnswerGood);
    // A read at 0x40002 starts two bytes into the same answer and yields its second u16.
    ASSERT_EQ(raw_read(sh, 0, 0x40002, out, 2, 2), SAP_STATUS_OK);
    EXPECT_EQ(t::get_u16(out), t::kAnswerCameraType);

    // Records the runtime does not know, other servers and ports.
    SapPortReadRequest r;
    r.address = 0x10004;
    r.length = 4;
    // Records carry their own size. A size the runtime does not know, the size-16 record sent as
    // PORT_CONTROL, and a record length argument of 24 that differs from sizeof r all fail with
    // INVALID_PARAMETER.
    r.size = 12;
    EXPECT_EQ(rt.CorManControl(sh, SAP_CTRL_PORT_QUERY, &r, sizeof r, out, 4),
              SAP_STATUS_INVALID_PARAMETER);
    r.size = 16;
    EXPECT_EQ(rt.CorManControl(sh, SAP_CTRL_PORT_CONTROL, &r, sizeof r, out, 4),
              SAP_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(rt.CorManControl(sh, SAP_CTRL_PORT_QUERY, &r, 24, out, 4),
              SAP_STATUS_INVALID_PARAMETER);
    // dalsaA has ports 0 to 3, so port 4 is invalid. A pointer that is not a server handle gives
    // INVALID_HANDLE.
    EXPECT_EQ(raw_read(sh, 4, 0x10004, out, 4, 4), SAP_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(raw_read(reinterpret_cast<SapServerHandle>(out), 0, 0x10004, out, 4, 4),
              SAP_STATUS_INVALID_HANDLE);

    // Failures of the camera side.
    EXPECT_EQ(raw_read(sh, 0, 0x20000, out, 4, 4), SAP_STATUS_DEVICE_ERROR);
    // A link taken down by a rig command makes reads fail with NO_LINK. Bringing it up again
    // restores reads before the disconnect is tested.
    ctl("link down dalsaA:0");
    EXPECT_EQ(raw_read(sh, 0, 0x10004, out, 4, 4), SAP_STATUS_NO_LINK);
    ctl("link up dalsaA:0");
    // After the disconnect the port needs a new connect, just as at the start.
    ASSERT_EQ(connect(sh, 0, SAP_REQ_PORT_DISCONNECT), SAP_STATUS_OK);
    EXPECT_EQ(raw_read(sh, 0, 0x10004, out, 4, 4), SAP_STATUS_PORT_NOT_CONNECTED);
}

TEST_F(SaperaRuntimeTest, LaneStatisticsReadZeroOnlyWhileTheLinkIsUp) {
    serve(1.0); // real time: a link trains for the camera's link_up_ms
    SapServerHandle a = rt.SapManager_GetServerHandle(1);
    SapServerHandle b = rt.SapManager_GetServerHandle(2);
    // At time scale 1 the link of camera 8101 trains in real time, so the test waits until dalsaA
    // port 0 reads alignment 0 before the cases run.
    ASSERT_TRUE(eventually([&] { return lanes(a, 0, SAP_LANE_ITEM_ALIGN) == 0; }));
    // An up link reads 0 for both items. Each case's commands run before its reads, and their
    // effects carry over into later cases.
    struct Case {
        const char* name;
        SapServerHandle server;
        std::uint32_t port;
        std::vector<std::string> commands; // applied first
        std::uint32_t lock, align;
    };
    // dalsaB:0's camera has link_up_ms = 60000, so once its link comes back it is still training
    // during the test. Lock already reads 0 while align still reads 1.
    const Case cases[] = {
        {"up", a, 0, {}, 0, 0},
        {"no cable", a, 2, {}, 1, 1},
        {"down", a, 0, {"link down dalsaA:0"}, 1, 1},
        {"training (60 s)", b, 0, {"link down dalsaB:0", "link up dalsaB:0"}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& command : c.commands) {
            ctl(command);
        }
        SapStatus status = 1;
        EXPECT_EQ(lanes(c.server, c.port, SAP_LANE_ITEM_LOCK, &status), c.lock);
        EXPECT_EQ(status, SAP_STATUS_OK);
        EXPECT_EQ(lanes(c.server, c.port, SAP_LANE_ITEM_ALIGN), c.align);
    }
    SapStatus status = 0;
    EXPECT_EQ(lanes(a, 0, 6, &status), 0xABCDu); // no such item: nothing written
    EXPECT_EQ(status, SAP_STATUS_INVALID_PARAMETER);
}

TEST_F(SaperaRuntimeTest, FeatureReadsTheWindowFromItsFirstByte) {
    // Location {1, 0} is dalsaA port 0, cabled to camera 8101, which gives the label.
    SapAcqDeviceObj* device = rt.SapAcqDevice_New(SapLocation{1, 0}, 0);
    ASSERT_TRUE(rt.SapAcqDevice_Create(device));
    SapDeviceHandle h = rt.SapAcqDevice_GetHandle(device);
    ASSERT_NE(h, nullptr);
    char label[64] = {};
    ASSERT_TRUE(rt.SapAcqDevice_GetLabel(device, label, sizeof label));
    EXPECT_EQ(text(label), "camera 8101");
    SapBool available = 0;
    // dalsaA declares command_feature CntrlCmd:64, so its devices have only CntrlCmd; CntrlCom is
    // dalsaB's feature.
    ASSERT_EQ(rt.CorAcqDeviceIsFeatureAvailable(h, "CntrlCmd", &available), SAP_STATUS_OK);
    EXPECT_EQ(available, 1);
    ASSERT_EQ(rt.CorAcqDeviceIsFeatureAvailable(h, "CntrlCom", &available), SAP_STATUS_OK);
    EXPECT_EQ(available, 0);

    SapFeatureObj* feature = rt.SapFeature_New(SapLocation{1, 0});
    int type = 0, length = 0;
    EXPECT_FALSE(rt.SapFeature_GetType(feature, &type)); // not described yet
    ASSERT_TRUE(rt.SapFeature_Create(feature));
    // GetFeatureInfo fills the feature object with the array type and the length 64 from kRig. For
    // a feature the device lacks, it fails.
    ASSERT_TRUE(rt.SapAcqDevice_GetFeatureInfo(device, "CntrlCmd", feature));
    ASSERT_TRUE(rt.SapFeature_GetType(feature, &type));
    ASSERT_TRUE(rt.SapFeature_GetArrayLength(feature, &length));
    EXPECT_EQ(type, SAP_FEATURE_TYPE_ARRAY);
    EXPECT_EQ(length, 64);
    EXPECT_FALSE(rt.SapAcqDevice_GetFeatureInfo(device, "CntrlCom", feature));
    rt.SapFeature_Delete(feature);

    t::Request request(t::GET_CAMERA_TYPE, 5);
    request.seal();
    // Setting the feature sends the telegram, and getting it reads the answer from byte 0 of the
    // window. Up to 64 bytes may be read and 65 is refused; reading a feature the device lacks
    // gives NOT_AVAILABLE.
    ASSERT_EQ(rt.CorAcqDeviceSetFeatureValueByName(h, "CntrlCmd", request.data(), 5),
              SAP_STATUS_OK);
    std::uint8_t answer[64] = {};
    ASSERT_EQ(rt.CorAcqDeviceGetFeatureValueByName(h, "CntrlCmd", answer, 40), SAP_STATUS_OK);
    EXPECT_EQ(t::get_u16(answer), t::GET_CAMERA_TYPE | t::kAnswerGood);
    EXPECT_EQ(rt.CorAcqDeviceGetFeatureValueByName(h, "CntrlCmd", answer, 65),
              SAP_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(rt.CorAcqDeviceGetFeatureValueByName(h, "CntrlCom", answer, 40),
              SAP_STATUS_NOT_AVAILABLE);

    // A device needs its camera; a destroyed one's handle is gone.
    SapAcqDeviceObj* nobody = rt.SapAcqDevice_New(SapLocation{1, 3}, 0);
    // No camera is cabled to port 3 of dalsaA, so creating a device there fails with NO_LINK.
    EXPECT_FALSE(rt.SapAcqDevice_Create(nobody));
    EXPECT_EQ(rt.SapManager_GetLastStatus(), SAP_STATUS_NO_LINK);
    rt.SapAcqDevice_Delete(nobody);
    // After Destroy, the old handle h no longer resolves; Delete then frees the object.
    ASSERT_TRUE(rt.SapAcqDevice_Destroy(device));
    EXPECT_EQ(rt.CorAcqDeviceGetFeatureValueByName(h, "CntrlCmd", answer, 40),
              SAP_STATUS_INVALID_HANDLE);
    rt.SapAcqDevice_Delete(device);
}

// One grabbing transfer with a callback that records what it saw.
struct Grab {
    // The three objects below are created in the constructor and deleted in the destructor.
    SaperaRuntime& rt;
    SapAcquisitionObj* acq = nullptr;
    SapBufferObj* buffers = nullptr;
    SapAcqToBufObj* xfer = nullptr;
    // Guards filled and times, which the callback fills while the test reads them through the
    // helpers below.
    std::mutex lock;
    std::vector<int> filled; // GetIndex at each callback while grabbing
    std::vector<std::chrono::steady_clock::time_point> times;
    int stopped_callbacks = 0; // callbacks with IsGrabbing false

    // Only IsGrabbing tells frame callbacks apart from the stop callback. While grabbing, it
    // records the buffer index current at that moment and when the callback came; afterwards it
    // only counts.
    static void callback(void* context) {
        auto* g = static_cast<Grab*>(context);
        std::lock_guard l(g->lock);
        if (g->rt.SapAcqToBuf_IsGrabbing(g->xfer)) {
            g->filled.push_back(g->rt.SapBuffer_GetIndex(g->buffers));
            g->times.push_back(std::chrono::steady_clock::now());
        } else {
            ++g->stopped_callbacks;
        }
    }
    Grab(SaperaRuntime& r, int port, int count, int height, std::uint32_t format) : rt(r) {
        // The acquisition is made at {0, 0} and moved to server 1 with SetLocation before Create.
        acq = rt.SapAcquisition_New(SapLocation{0, 0});
        EXPECT_TRUE(rt.SapAcquisition_SetLocation(acq, SapLocation{1, port}));
        EXPECT_TRUE(rt.SapAcquisition_Create(acq));
        // The buffers are kWidth wide with the caller's height and format. The height has to
        // include any meta lines the camera sends.
        buffers = rt.SapBuffer_New(count, kWidth, height, format, SAP_BUFFER_TYPE_DEFAULT,
                                   SapLocation{0, 0});
        EXPECT_TRUE(rt.SapBuffer_Create(buffers));
        xfer = rt.SapAcqToBuf_New(acq, buffers, nullptr, nullptr);
        // The callback and its context are set before Create. The context points at this Grab, so
        // the Grab has to outlive the transfer.
        EXPECT_TRUE(rt.SapAcqToBuf_SetCallbackInfo(xfer, &Grab::callback, this));
        EXPECT_TRUE(rt.SapAcqToBuf_Create(xfer));
    }
    // The transfer is deleted first because it was built from both the buffers and the
    // acquisition.
    ~Grab() {
        rt.SapAcqToBuf_Delete(xfer);
        rt.SapBuffer_Delete(buffers);
        rt.SapAcquisition_Delete(acq);
    }
    // These helpers lock because the callback writes the same vectors. at() throws if asked for a
    // fill that has not happened yet.
    std::size_t fills() {
        std::lock_guard l(lock);
        return filled.size();
    }
    double span_ms(std::size_t from, std::size_t to) {
        std::lock_guard l(lock);
        return std::chrono::duration<double, std::milli>(times.at(to) - times.at(from)).count();
    }
    int index_of_fill(std::size_t n) {
        std::lock_guard l(lock);
        return filled.at(n);
    }
    // Returns only the bytes reported as used, so a short frame yields a shorter image.
    std::vector<std::uint8_t> image(int index) {
        void* address = nullptr;
        EXPECT_TRUE(rt.SapBuffer_GetAddress(buffers, index, &address));
        int used = 0;
        EXPECT_TRUE(rt.SapBuffer_GetSpaceUsed(buffers, index, &used));
        const auto* p = static_cast<const std::uint8_t*>(address);
        return {p, p + used};
    }
};

// What a DALSA grabber delivers of frame k of dalsaA port p's camera.
std::vector<std::uint8_t> delivered(const sim::FrameSettings& s, std::uint64_t picture,
                                    std::uint64_t number) {
    const auto g = sim::FrameGenerator::create(s);
    sim::Frame f = g->generate(picture);
    // Picture and frame number are separate inputs: generate builds the picture's content, then
    // port 0's bytes are regenerated with number as the frame number.
    g->generate_port(picture, number, 0, f.ports[0].bytes);
    // dalsa_buffer turns the frame into the bytes a DALSA buffer holds, which is what the tests
    // compare against.
    return sim::dalsa_buffer(f, 0, 1)->bytes;
}

sim::FrameSettings settings_of(const std::string& socket, std::uint32_t board, std::uint32_t port) {
    // Asks the rig over its machine socket for the frame settings of a board and port, so the
    // expected bytes are built from the rig's own settings.
    sim::machine::MachineClient client(socket);
    sim::machine::FrameInfo info;
    EXPECT_TRUE(client.frame_info(board, port, info).ok());
    return info.settings;
}

TEST_F(SaperaRuntimeTest, TransferFillsBuffersInTurnAsFastAsTheyAreTaken) {
    // Board 0 port 1 here is the camera at dalsaA:1 (8102), which the Grab on server 1 port 1
    // reaches.
    const sim::FrameSettings s = settings_of(rig_->socket_path, 0, 1); // Mono12p, meta, stamp
    ASSERT_EQ(s.meta_mode, 1u);
    const int lines = kHeight + 2; // two meta lines
    // Buffers of 14 lines, the 12 image lines plus two meta lines, at two bytes a pixel.
    Grab g(rt, 1, 3, lines, SAP_FORMAT_MONO16);
    // Buffers that a created transfer uses cannot be destroyed; the call fails with
    // RESOURCE_IN_USE.
    EXPECT_FALSE(rt.SapBuffer_Destroy(g.buffers)); // a created transfer fills them
    EXPECT_EQ(rt.SapManager_GetLastStatus(), SAP_STATUS_RESOURCE_IN_USE);

    ASSERT_TRUE(rt.SapBuffer_SetIndex(g.buffers, 0));
    ASSERT_TRUE(rt.SapAcqToBuf_Grab(g.xfer));
    EXPECT_TRUE(rt.SapAcqToBuf_IsGrabbing(g.xfer));
    // Nothing taken: two of three buffers fill, then the transfer waits.
    ASSERT_TRUE(eventually([&] { return g.fills() == 2; }));
    // The 100 ms pause shows that the transfer really stops at two fills rather than being slow.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g.fills(), 2u);
    for (std::size_t n = 0; n < 2; ++n) {
        EXPECT_EQ(g.index_of_fill(n), static_cast<int>(n));
        // Fill n went into buffer n and holds picture n with frame number n.
        EXPECT_EQ(g.image(static_cast<int>(n)), delivered(s, n, n)) << "frame " << n;
    }
    // Taking buffer 1 lets two more in: buffer 2, then round to buffer 0.
    ASSERT_TRUE(eventually([&] {
        void* address = nullptr;
        // GetAddress on buffer 1 is what counts as taking it. Calling it inside the poll repeats
        // the take until both new frames have arrived.
        rt.SapBuffer_GetAddress(g.buffers, 1, &address);
        return g.fills() == 4;
    }));
    EXPECT_EQ(g.index_of_fill(2), 2);
    EXPECT_EQ(g.index_of_fill(3), 0);
    // Buffer 0 now holds the fourth frame (k = 3) and reads FULL.
    EXPECT_EQ(g.image(0), delivered(s, 3, 3));
    std::uint32_t state = 0;
    ASSERT_TRUE(rt.SapBuffer_GetState(g.buffers, 0, &state));
    EXPECT_EQ(state, SAP_BUFFER_STATE_FULL);
    // SAP_FORMAT_MONO16 buffers hold two bytes a pixel even though the camera's own format is
    // packed Mono12p.
    EXPECT_EQ(rt.SapBuffer_GetBytesPerPixel(g.buffers), 2);

    // Freeze: one more callback, not grabbing.
    ASSERT_TRUE(rt.SapAcqToBuf_Freeze(g.xfer));
    // Wait returns once the transfer has stopped after Freeze. Exactly one callback must have come
    // while not grabbing, and then the transfer and the buffers are destroyed, in that order.
    ASSERT_TRUE(rt.SapAcqToBuf_Wait(g.xfer, 10000));
    EXPECT_FALSE(rt.SapAcqToBuf_IsGrabbing(g.xfer));
    EXPECT_EQ(g.stopped_callbacks, 1);
    ASSERT_TRUE(rt.SapAcqToBuf_Destroy(g.xfer));
    EXPECT_TRUE(rt.SapBuffer_Destroy(g.buffers));
}

TEST_F(SaperaRuntimeTest, AtARealPeriodFramesComeOnTimeWhetherTakenOrNot) {
    serve(1.0); // camera 8101: a frame every 10 ms
    Grab g(rt, 0, 3, kHeight, SAP_FORMAT_MONO16);
    ASSERT_TRUE(rt.SapAcqToBuf_Grab(g.xfer));
    // Nothing is taken, yet more frames come than there are buffers: the
    // transfer goes round and overwrites, as the hardware does.
    ASSERT_TRUE(eventually([&] { return g.fills() >= 7; }));
    // Fills 3 and 6 both land in buffer 0, since 3 mod 3 and 6 mod 3 are both 0.
    EXPECT_EQ(g.index_of_fill(3), 0);
    EXPECT_EQ(g.index_of_fill(6), 0);
    ASSERT_TRUE(rt.SapAcqToBuf_Freeze(g.xfer));
    // The timing check below allows 2 ms less than six 10 ms periods, that is 58 ms.
    ASSERT_TRUE(rt.SapAcqToBuf_Wait(g.xfer, 10000));
    // Never faster than the camera: six periods between the first and the seventh.
    EXPECT_GE(g.span_ms(0, 6), 6 * 10 - 2);
}

TEST_F(SaperaRuntimeTest, ImageFaultsShortenDropAndBurstFrames) {
    const sim::FrameSettings s = settings_of(rig_->socket_path, 0, 0); // Mono16
    // A full Mono16 frame is 40 × 12 × 2 = 960 bytes. The short fault takes off 100, so buffer 1
    // expects 860.
    const int full = kWidth * kHeight * 2;
    {
        // Faults count frames from 1: at=2 shortens the second frame (buffer 1) and at=3 drops the
        // third. In zero-based numbering the three fills therefore hold frames 0, 1 and 3.
        ctl("imagefault dalsaA:0 short at=2 bytes=100");
        ctl("imagefault dalsaA:0 drop at=3");
        Grab g(rt, 0, 4, kHeight, SAP_FORMAT_MONO16);
        ASSERT_TRUE(rt.SapAcqToBuf_Grab(g.xfer));
        ASSERT_TRUE(eventually([&] { return g.fills() == 3; }));
        std::uint32_t state = 0;
        int used = 0;
        ASSERT_TRUE(rt.SapBuffer_GetState(g.buffers, 1, &state));
        ASSERT_TRUE(rt.SapBuffer_GetSpaceUsed(g.buffers, 1, &used));
        // A short frame is still marked FULL, with INCOMPLETE added.
        EXPECT_EQ(state, SAP_BUFFER_STATE_FULL | SAP_BUFFER_STATE_INCOMPLETE);
        EXPECT_EQ(used, full - 100);
        // The third frame was lost: the third buffer holds the fourth.
        EXPECT_EQ(g.image(2), delivered(s, 3, 3));
        // The first transfer is frozen before its Grab is destroyed at the end of the block, and
        // the faults are cleared before the second Grab.
        ASSERT_TRUE(rt.SapAcqToBuf_Freeze(g.xfer));
        ASSERT_TRUE(rt.SapAcqToBuf_Wait(g.xfer, 10000));
    }
    ctl("imagefault dalsaA:0 clear");
    // The burst delivers seven frames at once starting with the first. Unlike frames at the normal
    // pace, untaken buffers do not hold them back: they go round buffers 0 to 3 and then 0, 1, 2.
    ctl("imagefault dalsaA:0 burst at=1 count=7");
    Grab g(rt, 0, 4, kHeight, SAP_FORMAT_MONO16);
    ASSERT_TRUE(rt.SapAcqToBuf_Grab(g.xfer));
    // Seven at once into four buffers, nothing taken.
    ASSERT_TRUE(eventually([&] { return g.fills() == 7; }));
    // The pause shows that no eighth frame follows the burst while no buffer is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g.fills(), 7u);
    EXPECT_EQ(g.image(0), delivered(s, 4, 4)); // overwritten by the fifth
}

TEST_F(SaperaRuntimeTest, CycledPicturesKeepCountingTheirFrames) {
    // Pictures repeat every two frames while frame numbers keep rising, so frame k shows picture k
    // mod 2 with number k.
    ASSERT_TRUE(platform::set_env("QVR_SIM_CYCLE_FRAMES", "2"));
    const sim::FrameSettings s = settings_of(rig_->socket_path, 0, 1);
    Grab g(rt, 1, 3, kHeight + 2, SAP_FORMAT_MONO16);
    ASSERT_TRUE(rt.SapAcqToBuf_Grab(g.xfer));
    for (int k = 0; k < 6; ++k) {
        // Frame k into buffer k mod 3; taking it lets frame k + 2 in.
        ASSERT_TRUE(eventually([&] { return g.fills() >= static_cast<std::size_t>(k + 1); }));
        // image() calls GetAddress, which also takes the buffer.
        const std::vector<std::uint8_t> got = g.image(k % 3);
        EXPECT_EQ(got,
                  delivered(s, static_cast<std::uint64_t>(k % 2), static_cast<std::uint64_t>(k)))
            << "frame " << k;
    }
    // Unset so the setting does not reach later tests in this process.
    platform::unset_env("QVR_SIM_CYCLE_FRAMES");
}

TEST_F(SaperaRuntimeTest, VendorCallFaultsFailTheNamedCall) {
    // Each case gives the fault target as scope and call, the call to run, what that call must
    // return under the fault, and the last status expected (0 skips that check).
    struct Case {
        const char* fault;
        std::function<std::int64_t()> call;
        std::int64_t result;
        SapStatus last_status; // 0: not checked
    };
    std::uint8_t out[8] = {};
    SapServerHandle sh = rt.SapManager_GetServerHandle(1);
    // Port 0 is connected first, so the raw read cases would succeed if it were not for the fault.
    ASSERT_EQ(connect(sh, 0, SAP_REQ_PORT_CONNECT), SAP_STATUS_OK);
    // With rc=0, CorManControl still fails, with DEVICE_ERROR rather than success. Without an rc,
    // it returns the injected 0x77.
    const Case cases[] = {
        {"any SapManager::Open",
         [&] {
             const SapBool opened = rt.SapManager_Open();
             if (opened) {
                 rt.SapManager_Close(); // as many closes as opens
             }
             return std::int64_t{opened};
         },
         0, 0x77},
        {"any SapManager::GetServerCount rc=1",
         [&] { return std::int64_t{rt.SapManager_GetServerCount()}; }, 1, 0},
        {"dalsaA SapManager::GetResourceCount rc=9",
         [&] { return std::int64_t{rt.SapManager_GetResourceCount(1, 0)}; }, 9, 0},
        {"dalsaA SapManager::GetServerHandle",
         [&] { return std::int64_t{rt.SapManager_GetServerHandle(1) != nullptr}; }, 0, 0x77},
        {"dalsaA CorManControl", [&] { return std::int64_t{raw_read(sh, 0, 0x10004, out, 4, 4)}; },
         0x77, 0},
        {"dalsaA CorManControl rc=0",
         [&] { return std::int64_t{raw_read(sh, 0, 0x10004, out, 4, 4)}; }, SAP_STATUS_DEVICE_ERROR,
         0},
        {"dalsaA CorManInternalCmd",
         [&] {
             SapStatus status = 0;
             lanes(sh, 0, SAP_LANE_ITEM_LOCK, &status);
             return std::int64_t{status};
         },
         0x77, 0},
        {"dalsaA SapAcquisition::Create",
         [&] {
             SapAcquisitionObj* acq = rt.SapAcquisition_New(SapLocation{1, 2});
             const SapBool created = rt.SapAcquisition_Create(acq);
             rt.SapAcquisition_Delete(acq);
             return std::int64_t{created};
         },
         0, 0x77},
        {"any SapBuffer::SapBuffer",
         [&] {
             // Under the SapBuffer::SapBuffer fault, SapBuffer_New returns null; Delete is called
             // on whatever came back.
             SapBufferObj* b = rt.SapBuffer_New(1, 8, 8, SAP_FORMAT_MONO8, -1, SapLocation{});
             rt.SapBuffer_Delete(b);
             return std::int64_t{b != nullptr};
         },
         0, 0x77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // A fault with no rc gets rc=0x77, which is why several cases expect 0x77 as their return
        // value or last status.
        std::string command = std::string("callfault ") + c.fault;
        if (command.find(" rc=") == std::string::npos) {
            command += " rc=0x77";
        }
        // Each fault fires once: the first call fails as set, and the second call below runs
        // normally and must return something else.
        ctl(command);
        EXPECT_EQ(c.call(), c.result);
        if (c.last_status != 0) {
            EXPECT_EQ(rt.SapManager_GetLastStatus(), c.last_status);
        }
        // Once: the next call is carried out.
        EXPECT_NE(c.call(), c.result);
    }
}

TEST_F(SaperaRuntimeTest, ProcessesShareServersButNotAPortsAcquisition) {
    // sim_sapera_peer is looked up next to this test binary. Each child gets QVR_SIM_SOCKET set to
    // this test's rig.
    const std::string peer = platform::join_path(platform::executable_dir(), "sim_sapera_peer");
    const std::vector<std::pair<std::string, std::string>> env = {
        {"QVR_SIM_SOCKET", rig_->socket_path}};
    // Waits up to 60 s for the peer and returns its exit code, or -1 if it never finished. 0 means
    // the register read worked and acquisition was refused as in use; 1 means both worked.
    auto run = [&](const std::vector<std::string>& args) {
        platform::ChildProcess p = platform::ChildProcess::start(peer, args, env);
        int code = -1;
        EXPECT_TRUE(p.wait(60000, &code));
        return code;
    };
    // This process acquires from port 0; another one reads its registers but
    // cannot acquire from it, only from a free port.
    SapAcquisitionObj* mine = rt.SapAcquisition_New(SapLocation{1, 0});
    ASSERT_TRUE(rt.SapAcquisition_Create(mine));
    // Port 0 is held here, so the peer reads it but is refused (0). Port 1 is free (1), and once
    // mine is destroyed, port 0 is free too.
    EXPECT_EQ(run({"probe", "1", "0"}), 0);
    EXPECT_EQ(run({"probe", "1", "1"}), 1);
    ASSERT_TRUE(rt.SapAcquisition_Destroy(mine));
    EXPECT_EQ(run({"probe", "1", "0"}), 1);

    // A process that dies holding a port gives it up.
    platform::ChildProcess holder = platform::ChildProcess::start(peer, {"hold", "1", "1"}, env);
    // The holder takes port 1 some time after starting, so this process retries until its own
    // Create fails. The Destroy first undoes a Create that beat the peer.
    ASSERT_TRUE(holder.valid());
    SapAcquisitionObj* other = rt.SapAcquisition_New(SapLocation{1, 1});
    ASSERT_TRUE(eventually([&] {
        rt.SapAcquisition_Destroy(other);
        return !rt.SapAcquisition_Create(other);
    }));
    // RESOURCE_IN_USE comes from the last failed Create.
    EXPECT_EQ(rt.SapManager_GetLastStatus(), SAP_STATUS_RESOURCE_IN_USE);
    // Killing the holder, rather than letting it exit cleanly, must still release the port.
    holder.kill();
    EXPECT_TRUE(holder.wait(10000));
    EXPECT_TRUE(eventually([&] { return rt.SapAcquisition_Create(other) != 0; }));
    // mine was already destroyed above; both objects are only deleted here.
    rt.SapAcquisition_Delete(other);
    rt.SapAcquisition_Delete(mine);
}

} // namespace
} // namespace qvr::test
