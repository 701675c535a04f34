// Each Sapera call the back-end relies on, failing once: the word the
// operation gives (or what it leaves), and the same operation working right
// after, on the same objects.
#include "dalsa_fixture.h"

#include "common/qvr_telegram.h"

namespace qvr::test {
namespace {

namespace t = qvr::telegram;
using namespace qvr::clhs;

// One single-port board with serial 4242, which the serial-number case expects once the fault is
// spent. Its command feature CntrlCmd has length 128; those eight characters and the 128 are what
// the scan cases read back. The 32x8 camera matches the set_acquire_size(32, 8, 1) calls below.
const char* kRig = R"(
[rig]
time_scale = 0

[board]
name = dalsa0
vendor = dalsa
ports = 1
serial = 4242
command_feature = CntrlCmd:128

[camera]
serial = 9101
interface = jov_clhs
cable0 = dalsa0:0
width = 32
height = 8
)";

// prepare relies on the order of these values: Sized and Running both pass the stage >=
// Stage::Sized test.
enum class Stage { None, Opened, Scanned, Sized, Running };

class DalsaFaults : public DalsaRig {
protected:
    void SetUp() override { serve(kRig); }

    Cdalsa_grabber& board() { return *boards_.back(); }
    Cdalsa_grabber_port& port() { return *board().dalsa_port(0); }

    // Every case starts from no board, so an earlier case's objects or leftover state cannot leak
    // in. With None the action builds its own board, so the armed fault hits that board's Open.
    void prepare(Stage stage) {
        boards_.clear();
        if (stage == Stage::None) {
            return;
        }
        if (stage == Stage::Opened) {
            open_board(1, 1);
            return;
        }
        scanned_board(1, 1);
        if (stage >= Stage::Sized) {
            ASSERT_EQ(port().set_acquire_size(32, 8, 1), QVR_NOERROR);
            ASSERT_EQ(port().begin_acquire_thread(), QVR_NOERROR);
        }
        if (stage == Stage::Running) {
            ASSERT_EQ(port().start_acquisition(), QVR_NOERROR);
        }
    }

    // A fresh board opened on server 1.
    Cdalsa_grabber& reopen() {
        // open_board numbers a board by boards_.size(), so clearing first makes the fresh board
        // number 0, which is the 0 in the logged "port[0.0]".
        boards_.clear();
        return open_board(1, 1);
    }

    // A fresh board through discovery's steps: open, link waits, port ids, scan.
    Cdalsa_grabber_port& fresh_scan() {
        Cdalsa_grabber& b = reopen();
        b.start_connection();
        b.wait_connection();
        // The result is ignored because several cases fault a scan step on purpose and then
        // inspect what the port was left with.
        b.ScanCamera();
        return *b.dalsa_port(0);
    }

    // Writes a sealed 5-byte GET_CAMERA_TYPE request at 0x40000 and reads up to 40 bytes back from
    // the same place. It returns the first nonzero error word, or else 0 when the answer's first
    // 16 bits echo the command with kAnswerGood set, and 1 otherwise.
    ErrorWord window_round_trip() {
        const t::Request request = t::Request(t::GET_CAMERA_TYPE, 5).seal();
        if (const ErrorWord e = port().write_mem(0x40000, 5, request.data())) {
            return e;
        }
        std::uint8_t answer[40] = {};
        std::uint32_t length = sizeof answer;
        if (const ErrorWord e = port().read_mem(0x40000, &length, answer)) {
            return e;
        }
        return t::get_u16(answer) == (t::GET_CAMERA_TYPE | t::kAnswerGood) ? 0 : 1;
    }
};

TEST_F(DalsaFaults, EachCallFailingOnceGivesItsWordAndLeavesAUsableObject) {
    const ErrorWord io = QVR_ERROR_DRIVER_IOFAILURE;
    const ErrorWord setup = QVR_ERROR_DRIVER_NOTINIT;
    const ErrorWord xfer = QVR_ERROR_DRIVER_SYSERROR;
    struct Case {
        const char* call;
        Stage stage;
        std::function<std::uint32_t()> action;
        std::uint32_t first;
        std::uint32_t then;
    };
    // Each action runs twice: the armed fault should hit only the first run, giving `first`, and
    // the second run on the same objects should give `then`.
    const Case cases[] = {
        // Open never fails for these; the handle is asked for again when needed.
        {"SapManager::GetServerHandle", Stage::None,
         [&] { return static_cast<std::uint32_t>(reopen().LinkState_Connected(0)); }, 1, 1},
        {"SapManager::GetServerSerialNumber", Stage::None,
         [&] { return static_cast<std::uint32_t>(reopen().serial_number); }, 0, 4242},
        {"SapManager::InternalCommand", Stage::None,
         [&] {
             reopen();
             // The count is over the whole log, so 1 after both runs means the second Open logged
             // no new NB_LANES error.
             return static_cast<std::uint32_t>(log_.count("NB_LANES Error status"));
         },
         1, 1},
        // Link and registers.
        {"CorManInternalCmd", Stage::Opened,
         [&] { return static_cast<std::uint32_t>(board().LinkState_Connected(0)); }, 0, 1},
        {"CorManControl", Stage::Opened,
         [&] {
             std::int32_t id = 0;
             // The port has not been scanned at this stage; the read goes to the board register at
             // 0x10004.
             return port().read_mem_dword(0x10004, &id);
         },
         io, 0},
        {"CorAcqDeviceGetFeatureValueByName", Stage::Scanned, [&] { return window_round_trip(); },
         io, 0},
        {"CorAcqDeviceSetFeatureValueByName", Stage::Scanned, [&] { return window_round_trip(); },
         io, 0},
        // Camera scan: what a port is left with.
        {"SapAcquisition::Create", Stage::None,
         [&] { return fresh_scan().has_acquisition_objects() ? 0u : 1u; }, 1, 0},
        {"SapAcqDevice::Create", Stage::None,
         [&] {
             // Without the device the window goes through the raw transport.
             const auto name = std::string(fresh_scan().control_command());
             // Adds the command name length to the round-trip word. 0 on the first run means an
             // empty name with a working window, and 8 means "CntrlCmd" plus a successful round
             // trip.
             return static_cast<std::uint32_t>(name.size()) + window_round_trip();
         },
         0, 8},
        {"CorAcqDeviceIsFeatureAvailable", Stage::None,
         [&] {
             return static_cast<std::uint32_t>(std::string(fresh_scan().control_command()).size());
         },
         0, 8},
        {"SapFeature::Create", Stage::None,
         [&] { return static_cast<std::uint32_t>(fresh_scan().command_window_length()); }, 512,
         128},
        {"SapAcqDevice::GetFeatureInfo", Stage::None,
         [&] { return static_cast<std::uint32_t>(fresh_scan().command_window_length()); }, 512,
         128},
        // Buffers and transfer.
        {"SapBuffer::SapBuffer", Stage::Scanned, [&] { return port().set_acquire_size(32, 8, 1); },
         setup, 0},
        {"SapBuffer::Create", Stage::Scanned, [&] { return port().set_acquire_size(32, 8, 1); },
         setup, 0},
        {"SapAcqToBuf::SapAcqToBuf", Stage::Scanned,
         [&] { return port().set_acquire_size(32, 8, 1); }, setup, 0},
        {"SapAcqToBuf::SetCallbackInfo", Stage::Scanned,
         [&] { return port().set_acquire_size(32, 8, 1); }, setup, 0},
        {"SapAcqToBuf::Create", Stage::Scanned, [&] { return port().set_acquire_size(32, 8, 1); },
         setup, 0},
        {"SapAcqToBuf::Grab", Stage::Sized, [&] { return port().start_acquisition(); }, xfer, 0},
        {"SapAcqToBuf::Freeze", Stage::Running, [&] { return port().stop_acquisition(); }, xfer, 0},
        {"SapAcqToBuf::Wait", Stage::Running, [&] { return port().stop_acquisition(); }, xfer, 0},
        // Freeing: logged, the board closes and opens again.
        {"SapAcqToBuf::Destroy", Stage::Running,
         [&] {
             // Close's word is returned if it is nonzero; otherwise Open's is. Both runs expect 0,
             // so a failing Destroy only shows up in the Free_Port log line checked below.
             const ErrorWord closed = board().Close();
             return closed != 0 ? closed : board().Open(1, 1);
         },
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Faults are cleared before prepare so the setup steps cannot trip over a fault left from
        // the previous case. The new fault is armed only afterwards, so it lands in the action.
        ctl("callfault clear");
        prepare(c.stage);
        // Buffers belong to no board: their faults are armed for any.
        const bool boardless = std::string(c.call).rfind("SapBuffer", 0) == 0;
        ctl(std::string("callfault ") + (boardless ? "any " : "dalsa0 ") + c.call + " rc=0x10008");
        EXPECT_EQ(c.action(), c.first);
        EXPECT_EQ(c.action(), c.then);
    }
    // These are checked once after the loop because log_ collects the lines of every case.
    EXPECT_TRUE(log_.has("set_acquire_size: new SapBuffer failed"));
    EXPECT_TRUE(log_.has("set_acquire_size: Buffers->Create() failed"));
    EXPECT_TRUE(log_.has("set_acquire_size: Xfer->SetCallbackInfo() failed"));
    EXPECT_TRUE(log_.has("set_acquire_size: Xfer->Create() failed"));
    EXPECT_TRUE(log_.has("start_acquisition: port[0.0] port_id[0] Xfer->Grab() failed"));
    EXPECT_TRUE(log_.has("stop_acquisition: port[0.0] port_id[0] Xfer->Freeze() failed "));
    EXPECT_TRUE(log_.has("stop_acquisition: port[0.0] port_id[0] Xfer->Wait() failed "));
    EXPECT_TRUE(log_.has("Cdalsa_grabber::ScanCamera: port[0] setup_AcqDevice() failed"));
    EXPECT_TRUE(log_.has("Cdalsa_grabber_port::Free_Port: m_Xfer->Destroy failed "));
    // With the runtime's own code.
    EXPECT_TRUE(
        log_.has("start_acquisition: port[0.0] port_id[0] SapManager::GetLastStatus 0x10008"));
    // Logged by the GetServerHandle case, whose fault makes Open find no handle for server 1.
    EXPECT_TRUE(log_.has("Cdalsa_grabber::Open: At 1 no server handle, status 0x10008"));
}

TEST_F(DalsaFaults, RefusedCommandTimeoutIsRaisedNextTime) {
    // A board that is only opened is enough, since the command timeout goes through SapManager and
    // needs no acquisition objects.
    prepare(Stage::Opened);
    // Sets the baseline that the refused raise must leave in place.
    ASSERT_TRUE(sap::SapManager::SetCommandTimeout(1000));
    ctl("callfault any SapManager::SetCommandTimeout rc=0x10008");
    port().set_camera_cmd_timeout(5000);
    EXPECT_EQ(sap::SapManager::GetCommandTimeout(), 1000);
    // The port tries the raise again instead of treating 5000 as already set, so this time it
    // takes effect.
    port().set_camera_cmd_timeout(5000);
    EXPECT_EQ(sap::SapManager::GetCommandTimeout(), 5000);
}

TEST_F(DalsaFaults, ImageAfterAFailedRebuildIsNotTakenForTheOldOne) {
    // A failed set_acquire_size leaves no buffers to skip a rebuild for: the
    // same size asked again builds them.
    prepare(Stage::Scanned);
    ASSERT_EQ(port().set_acquire_size(32, 8, 1), QVR_NOERROR);
    ctl("callfault any SapBuffer::Create rc=0x10009");
    // 32x4 differs from the current size, so buffers are rebuilt; the faulted Create leaves the
    // count at 0.
    EXPECT_EQ(port().set_acquire_size(32, 4, 1), QVR_ERROR_DRIVER_NOTINIT);
    EXPECT_EQ(port().allocated_buffers, 0);
    // This is the size that was built before, yet with no buffers left it must be built again
    // rather than skipped.
    EXPECT_EQ(port().set_acquire_size(32, 8, 1), QVR_NOERROR);
    ASSERT_EQ(port().begin_acquire_thread(), QVR_NOERROR);
    EXPECT_EQ(port().start_acquisition(), QVR_NOERROR);
}

} // namespace
} // namespace qvr::test
