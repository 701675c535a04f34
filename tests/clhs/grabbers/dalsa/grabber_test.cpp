// The DALSA board: open and close, the connection threads and port ids, the
// camera scan that gives master ports their objects, and a second process.
#include "dalsa_fixture.h"

#include "platform/process.h"

namespace qvr::test {
namespace {

using namespace qvr::clhs;

// Server 1: a 4-lane board with a 1-port camera on port 0 and a 2-port camera
// on ports 2 and 3 (port 1 has no cable). Server 2: a 1-lane board.
const char* kRig = R"(
[rig]
time_scale = 0

[board]
name = dalsa0
vendor = dalsa
device = 0xF811
ports = 4
serial = 53017
video_lanes = 4

[board]
name = dalsa1
vendor = dalsa
ports = 1
pci_lanes = 4
pci_generation = 2

[camera]
serial = 7001
interface = jov_clhs
cable0 = dalsa0:0

[camera]
serial = 7002
interface = jov_clhs
cable0 = dalsa0:2
cable1 = dalsa0:3
camera_ports = 2
configs = 2
)";

class DalsaBoard : public DalsaRig {
protected:
    void SetUp() override { serve(kRig); }

    int peer(const std::vector<std::string>& args) {
        const std::string path = platform::join_path(platform::executable_dir(), "clhs_dalsa_peer");
        platform::ChildProcess p =
            platform::ChildProcess::start(path, args, {{"QVR_SIM_SOCKET", rig_->socket_path}});
        EXPECT_TRUE(p.valid()) << path;
        int code = -1;
        EXPECT_TRUE(p.wait(60000, &code));
        return code;
    }
};

TEST_F(DalsaBoard, OpenReadsTheServerAndMakesItsPorts) {
    Cdalsa_grabber& board = open_board(1, 4);
    EXPECT_TRUE(board.is_open());
    EXPECT_EQ(board.server_index, 1);
    EXPECT_EQ(board.serial_number, 53017);
    EXPECT_EQ(board.m_acq_count, 8);
    EXPECT_EQ(board.m_cam_count, 4);
    EXPECT_EQ(board.port_count(), 4);
    EXPECT_EQ(board.required_ports(), 1);
    EXPECT_STREQ(board.port(3)->port_name, "port[0.3]");
    EXPECT_TRUE(log_.has("Cdalsa_grabber::Open: At 1 Server Serialnumber 53017"));
    EXPECT_TRUE(log_.has("Cdalsa_grabber::Open: At 1 ServerInfo 'Video Lanes': 4"));
    EXPECT_TRUE(log_.has("Cdalsa_grabber::Open: DevicePciLanes           8"));
    EXPECT_TRUE(log_.has("Cdalsa_grabber::Open: DevicePciGeneration   Gen3"));
    EXPECT_TRUE(log_.has("Cdalsa_grabber::Open: CommandTimeout: "));

    // A second open changes nothing.
    CCLHS_grabber_port* first = board.port(0);
    EXPECT_EQ(board.Open(2, 1), QVR_NOERROR);
    EXPECT_TRUE(log_.has("Cdalsa_grabber::Open: grabber already opened return"));
    EXPECT_EQ(board.server_index, 1);
    EXPECT_EQ(board.port(0), first);

    // At most four ports; the other server's values.
    Cdalsa_grabber& other = open_board(2, 6);
    EXPECT_EQ(other.port_count(), 4);
    EXPECT_TRUE(log_.has("DevicePciGeneration   Gen2"));
}

TEST_F(DalsaBoard, SlaveOpenIsRefusedWithoutTouchingTheRuntime) {
    Cdalsa_grabber board(0, clock_);
    board.set_log(&log_.log());
    EXPECT_EQ(board.Open(1, 0x100 | 4), QVR_ERROR_DRIVER_NOTINIT);
    EXPECT_TRUE(log_.has("slave open not allowed with Dalsa grabber return NOTINIT"));
    EXPECT_FALSE(board.is_open());
    EXPECT_EQ(board.port_count(), 0);
    EXPECT_EQ(board.server_index, -1);
    EXPECT_EQ(board.Close(), QVR_NOERROR);
    // From another process it is the same.
    EXPECT_EQ(peer({"slave", "1"}), 0);
}

TEST_F(DalsaBoard, ConnectionReadsPortIdsAndScanEquipsOnlyMasterPorts) {
    Cdalsa_grabber& board = open_board(1, 4);
    board.start_connection();
    board.wait_connection();
    EXPECT_EQ(board.dalsa_port(0)->port_id, 0);
    EXPECT_STREQ(board.port(0)->port_name, "port[0.0] port_id[0]");
    EXPECT_EQ(board.dalsa_port(1)->port_id, -1);
    EXPECT_EQ(board.dalsa_port(2)->port_id, 0);
    EXPECT_EQ(board.dalsa_port(3)->port_id, 1);
    EXPECT_TRUE(log_.has("Cdalsa_grabber::wait_connection: port[0.1] not connected"));
    EXPECT_TRUE(log_.has("Cdalsa_grabber::wait_connection: port[0.3] port_id is 1"));
    EXPECT_TRUE(log_.has("read_port_id: port[0.3] read port_id done value: 1"));

    ASSERT_EQ(board.ScanCamera(), QVR_NOERROR);
    EXPECT_TRUE(board.dalsa_port(0)->has_acquisition_objects());
    EXPECT_FALSE(board.dalsa_port(1)->has_acquisition_objects());
    EXPECT_TRUE(board.dalsa_port(2)->has_acquisition_objects());
    EXPECT_FALSE(board.dalsa_port(3)->has_acquisition_objects());
    EXPECT_TRUE(log_.has("Cdalsa_grabber::ScanCamera: Port 1 not connected"));
    EXPECT_TRUE(log_.has("Cdalsa_grabber::ScanCamera: port[3] setup_Acq() failed"));
    EXPECT_TRUE(log_.has("m_ControlCommand CntrlCmd available Length 512"));
    EXPECT_TRUE(log_.has("setup_acquire: CONFIGURATION set to MANUAL_ACQ_START_STOP"));
    EXPECT_EQ(acq_parameter(1, 0, CORACQ_PRM_CONFIGURATION), 8);

    // A scan again keeps what the ports have.
    ASSERT_EQ(board.ScanCamera(), QVR_NOERROR);
    EXPECT_EQ(log_.count("setup_Acq: port[0.0] port_id[0] create SapAcquisition"), 1);
}

TEST_F(DalsaBoard, CloseWaitsForOtherCamerasThenFreesEverything) {
    Cdalsa_grabber& board = scanned_board(1, 4);
    Cdalsa_grabber_port& port = *board.dalsa_port(0);
    ASSERT_EQ(port.set_acquire_size(64, 32, 1), QVR_NOERROR);
    ASSERT_EQ(port.begin_acquire_thread(), QVR_NOERROR);
    ASSERT_EQ(port.start_acquisition(), QVR_NOERROR);

    board.use_count = 1;
    EXPECT_EQ(board.Close(), QVR_ERROR_DRIVER_DEVICEBUSY);
    EXPECT_TRUE(log_.has("Cdalsa_grabber::Close: use_count 1 return error"));
    EXPECT_TRUE(board.is_open());
    EXPECT_EQ(board.LinkState_Connected(0), 1);

    board.use_count = 0;
    EXPECT_EQ(board.Close(), QVR_NOERROR);
    EXPECT_FALSE(board.is_open());
    EXPECT_FALSE(port.has_acquisition_objects());
    EXPECT_FALSE(port.acquire_thread_running());
    EXPECT_TRUE(log_.has("Cdalsa_grabber_port::Free_Port: m_Xfer->Destroy ok "));
    EXPECT_TRUE(log_.has("Cdalsa_grabber_port::Free_Port: m_Acq->Destroy ok "));
    EXPECT_EQ(board.LinkState_Connected(0), 0);
    EXPECT_EQ(board.Wait_Port_Connection(0), clhs_error(QVR_ERROR_WRONGVALUE));
    EXPECT_EQ(board.Close(), QVR_NOERROR);

    // The port is free for another process, and the board opens again.
    EXPECT_EQ(peer({"scan", "1"}), 10);
    EXPECT_EQ(board.Open(1, 4), QVR_NOERROR);
    EXPECT_EQ(board.LinkState_Connected(0), 1);
}

TEST_F(DalsaBoard, SecondProcessReachesTheCameraButNotTheAcquisition) {
    Cdalsa_grabber& board = scanned_board(1, 4);
    ASSERT_TRUE(board.dalsa_port(0)->has_acquisition_objects());
    // The other process opens the server and reads the port ids; the port
    // this process acquires from stays this process's.
    EXPECT_EQ(peer({"scan", "1"}), 11);
    EXPECT_EQ(peer({"scan", "2"}), 12); // a board without a camera
}

} // namespace
} // namespace qvr::test
