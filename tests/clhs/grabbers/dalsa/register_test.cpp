// Camera registers through the DALSA port: byte order and lengths of the raw
// transport, the words of failed accesses, the command window through the
// "CntrlCmd" and "CntrlCom" features and without one (made-up answers while
// the camera erases or changes its validation), the runtime's command timeout
// and the port mutex.
#include "dalsa_fixture.h"

#include "common/qvr_telegram.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace qvr::test {
namespace {

namespace t = qvr::telegram;
using namespace qvr::clhs;

// Servers 1-4: the command window through CntrlCmd (512), CntrlCom, neither,
// and CntrlCmd of 64 bytes; camera 600k on server k.
const char* kRig = R"(
[rig]
time_scale = 0

[board]
name = cmd
vendor = dalsa
ports = 1
command_feature = CntrlCmd:512

[board]
name = com
vendor = dalsa
ports = 1
command_feature = CntrlCom

[board]
name = raw
vendor = dalsa
ports = 1
command_feature = none

[board]
name = short
vendor = dalsa
ports = 1
command_feature = CntrlCmd:64

[camera]
serial = 6001
interface = jov_clhs
cable0 = cmd:0

[camera]
serial = 6002
interface = jov_clhs
cable0 = com:0

[camera]
serial = 6003
interface = jov_clhs
cable0 = raw:0

[camera]
serial = 6004
interface = jov_clhs
cable0 = short:0
)";

constexpr std::uint64_t kWindow = 0x40000;

std::vector<std::uint8_t> telegram(std::uint16_t command) {
    t::Request r(command, 5);
    r.seal();
    return {r.data(), r.data() + r.size()};
}

class DalsaRegisters : public DalsaRig {
protected:
    void SetUp() override { serve(kRig); }

    // The master port of server `server`, with its command-window feature looked up.
    Cdalsa_grabber_port& port_of(int server) { return *scanned_board(server, 1).dalsa_port(0); }

    std::vector<std::uint8_t> read(Cdalsa_grabber_port& port, std::uint64_t address,
                                   std::uint32_t n, ErrorWord expect = QVR_NOERROR) {
        std::vector<std::uint8_t> bytes(n, 0xEE);
        std::uint32_t length = n;
        EXPECT_EQ(port.read_mem(address, &length, bytes.data()), expect);
        EXPECT_EQ(length, n);
        return bytes;
    }
};

TEST_F(DalsaRegisters, BytesComeAsTheCameraHoldsThemAndWordsAreSwapped) {
    Cdalsa_grabber_port& port = port_of(3);
    ASSERT_EQ(port.write_mem_dword(0x10000, 0x00010002), QVR_NOERROR); // LL device id
    EXPECT_EQ(read(port, 0x10000, 4), (std::vector<std::uint8_t>{0, 1, 0, 2}));
    std::int32_t dword = 0;
    ASSERT_EQ(port.read_mem_dword(0x10000, &dword), QVR_NOERROR);
    EXPECT_EQ(dword, 0x00010002);
    std::uint64_t qword = 0;
    ASSERT_EQ(port.read_mem_uint64(0x10000, &qword), QVR_NOERROR); // LL device id, port id
    EXPECT_EQ(qword, 0x0001000200000000u);

    // Long reads arrive whole: a text register and the largest access.
    const std::vector<std::uint8_t> vendor = read(port, 0x0004, 64);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vendor.data()), 3), "QVR");
    const std::vector<std::uint8_t> block = read(port, 0x10000, 512);
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.begin() + 4),
              (std::vector<std::uint8_t>{0, 1, 0, 2}));
    EXPECT_EQ(block[11], 1); // SBRM_AVAIL_PORT at 0x10008
}

TEST_F(DalsaRegisters, FailedAccessesGiveTheLinkOrTheIoWordAndAZeroedBuffer) {
    struct Case {
        const char* name;
        std::function<void()> arm;
        std::uint64_t address;
        ErrorWord word;
    };
    const Case cases[] = {
        {"link down", [&] { ctl("link down raw:0"); }, 0x10004,
         QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE},
        {"register fault", [&] { fault(6003, "regfail addr=0x10004"); }, 0x10004,
         QVR_ERROR_DRIVER_IOFAILURE},
        {"no such register", [] {}, 0x20000, QVR_ERROR_DRIVER_IOFAILURE},
        {"runtime call fails", [&] { ctl("callfault raw CorManControl rc=0x80001 nth=2"); },
         0x10004, QVR_ERROR_DRIVER_IOFAILURE},
    };
    Cdalsa_grabber_port& port = port_of(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arm();
        EXPECT_EQ(read(port, c.address, 8, c.word), std::vector<std::uint8_t>(8, 0));
        ctl("link up raw:0");
        fault(6003, "clear");
        ctl("callfault clear");
        // The port is usable again at once.
        std::int32_t id = -1;
        EXPECT_EQ(port.read_mem_dword(0x10004, &id), QVR_NOERROR);
        EXPECT_EQ(id, 0);
    }
    ctl("link down raw:0");
    std::int32_t value = 7;
    EXPECT_EQ(port.read_mem_dword(0x10004, &value), QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(value, 0);
    std::uint64_t qword = 7;
    EXPECT_EQ(port.read_mem_uint64(0x10000, &qword), QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(qword, 0u);
    EXPECT_EQ(port.write_mem_dword(0x10000, 1), QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE);
    EXPECT_TRUE(log_.has("read_mem_dword: port[0.0] port_id[0] TD_Read failed with 0x10006"));
}

TEST_F(DalsaRegisters, CntrlCmdWindowIgnoresOffsetsAndEndsAtItsLength) {
    Cdalsa_grabber_port& port = port_of(1);
    EXPECT_STREQ(port.control_command(), "CntrlCmd");
    EXPECT_EQ(port.command_window_length(), 512);
    const std::vector<std::uint8_t> request = telegram(t::GET_CAMERA_TYPE);
    ASSERT_EQ(port.write_mem(kWindow, 5, request.data()), QVR_NOERROR);
    EXPECT_EQ(port.last_com(), t::GET_CAMERA_TYPE);

    const std::vector<std::uint8_t> answer = read(port, kWindow, 40);
    EXPECT_EQ(t::get_u16(answer.data()), t::GET_CAMERA_TYPE | t::kAnswerGood);
    EXPECT_EQ(t::get_u16(answer.data() + 2), t::kAnswerCameraType);
    EXPECT_TRUE(t::checksum_ok(answer));
    // An offset read returns the window from its first byte.
    EXPECT_EQ(read(port, kWindow + 20, 20),
              std::vector<std::uint8_t>(answer.begin(), answer.begin() + 20));

    // Past the window the raw transport carries the access (the camera has no
    // register there); the last telegram word stays.
    const std::uint8_t word[4] = {0x10, 0x02, 0, 0};
    EXPECT_EQ(port.write_mem(kWindow + 512, 4, word), QVR_ERROR_DRIVER_IOFAILURE);
    EXPECT_EQ(port.last_com(), t::GET_CAMERA_TYPE);
    EXPECT_TRUE(log_.has("Camera Port Write Addr 0x40200 Error status"));

    // A feature of 64 bytes: a read at 0x40040 goes raw, one at 0x4003C does not.
    Cdalsa_grabber_port& small = port_of(4);
    EXPECT_EQ(small.command_window_length(), 64);
    ASSERT_EQ(small.write_mem(kWindow, 5, request.data()), QVR_NOERROR);
    read(small, kWindow + 0x3C, 4);
    read(small, kWindow + 0x40, 4);
    EXPECT_FALSE(log_.has("Camera Port Read Addr 0x4003c"));
    EXPECT_TRUE(log_.has("Camera Port Read Addr 0x40040 done"));
}

TEST_F(DalsaRegisters, CntrlComWindowCarriesTelegrams) {
    Cdalsa_grabber_port& port = port_of(2);
    EXPECT_STREQ(port.control_command(), "CntrlCom");
    EXPECT_EQ(port.command_window_length(), 512);
    const std::vector<std::uint8_t> request = telegram(t::GET_CAMERA_STATUS);
    ASSERT_EQ(port.write_mem(kWindow, 5, request.data()), QVR_NOERROR);
    const std::vector<std::uint8_t> answer = read(port, kWindow, 40);
    EXPECT_EQ(t::get_u16(answer.data()), t::GET_CAMERA_STATUS | t::kAnswerGood);
    EXPECT_TRUE(log_.has("Write to GenCP_CntrlCom 0x0210 done"));

    // A failing feature access is an I/O failure, and the port goes on.
    ctl("callfault com CorAcqDeviceGetFeatureValueByName rc=0x10008");
    EXPECT_EQ(read(port, kWindow, 40, QVR_ERROR_DRIVER_IOFAILURE),
              std::vector<std::uint8_t>(40, 0));
    ctl("callfault com CorAcqDeviceSetFeatureValueByName rc=0x10008");
    EXPECT_EQ(port.write_mem(kWindow, 5, request.data()), QVR_ERROR_DRIVER_IOFAILURE);
    EXPECT_EQ(t::get_u16(read(port, kWindow, 40).data()), t::GET_CAMERA_STATUS | t::kAnswerGood);
}

TEST_F(DalsaRegisters, RawWindowServesOffsetsAndMakesUpBusyAnswers) {
    Cdalsa_grabber_port& port = port_of(3);
    EXPECT_STREQ(port.control_command(), "");
    const std::vector<std::uint8_t> request = telegram(t::GET_CAMERA_TYPE);
    ASSERT_EQ(port.write_mem(kWindow, 5, request.data()), QVR_NOERROR);
    const std::vector<std::uint8_t> answer = read(port, kWindow, 40);
    EXPECT_EQ(t::get_u16(answer.data()), t::GET_CAMERA_TYPE | t::kAnswerGood);
    EXPECT_EQ(read(port, kWindow + 20, 20),
              std::vector<std::uint8_t>(answer.begin() + 20, answer.end()));

    // After ERASEFLASH and SET_FW_VALIDATION_STATUS the window is not read:
    // the reads succeed although every camera read of it would fail now.
    fault(6003, "regfail addr=0x40000 op=read times=0");
    struct Busy {
        std::uint16_t command;
        std::vector<std::uint8_t> answer;
    };
    const Busy busy[] = {
        {t::ERASEFLASH, {0x83, 0x10, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA4}},
        {t::SET_FW_VALIDATION_STATUS,
         {0x84, 0x11, 19, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA9}},
    };
    for (const Busy& b : busy) {
        const std::vector<std::uint8_t> r = telegram(b.command);
        ASSERT_EQ(port.write_mem(kWindow, 5, r.data()), QVR_NOERROR);
        std::vector<std::uint8_t> want = b.answer;
        EXPECT_TRUE(t::checksum_ok(want));
        want.resize(40, 0);
        EXPECT_EQ(read(port, kWindow, 40), want);
        EXPECT_EQ(read(port, kWindow, 40), want); // until the next telegram
        // A short read gets what fits.
        EXPECT_EQ(read(port, kWindow, 4),
                  std::vector<std::uint8_t>(want.begin(), want.begin() + 4));
    }
    // Another telegram reads the camera again.
    ASSERT_EQ(port.write_mem(kWindow, 5, request.data()), QVR_NOERROR);
    read(port, kWindow, 40, QVR_ERROR_DRIVER_IOFAILURE);
}

TEST_F(DalsaRegisters, FailedRawWindowWriteOfABusyTelegramWaitsAndSucceeds) {
    Cdalsa_grabber_port& port = port_of(3);
    port.set_camera_cmd_timeout(1500);
    fault(6003, "regfail addr=0x40000 op=write times=0");
    const std::uint32_t before = clock_.tick_ms();
    const std::vector<std::uint8_t> erase = telegram(t::ERASEFLASH);
    EXPECT_EQ(port.write_mem(kWindow, 5, erase.data()), QVR_NOERROR);
    EXPECT_EQ(clock_.tick_ms() - before, 1500u);
    EXPECT_TRUE(log_.has("ERASEFLASH found wait 1500ms and return QVR_NOERROR"));
    const std::vector<std::uint8_t> validation = telegram(t::SET_FW_VALIDATION_STATUS);
    EXPECT_EQ(port.write_mem(kWindow, 5, validation.data()), QVR_NOERROR);

    // Any other telegram fails; so does a busy one once the link is down.
    const std::vector<std::uint8_t> other = telegram(t::GET_CAMERA_TYPE);
    EXPECT_EQ(port.write_mem(kWindow, 5, other.data()), QVR_ERROR_DRIVER_IOFAILURE);
    ctl("link down raw:0");
    EXPECT_EQ(port.write_mem(kWindow, 5, erase.data()), QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE);
    // Outside the window a failed write is never taken for a busy camera.
    ctl("link up raw:0");
    ASSERT_EQ(port.write_mem(kWindow, 5, erase.data()), QVR_NOERROR);
    fault(6003, "regfail addr=0x10000 op=write");
    const std::uint8_t id[4] = {0, 1, 0, 1};
    EXPECT_EQ(port.write_mem(0x10000, 4, id), QVR_ERROR_DRIVER_IOFAILURE);
}

TEST_F(DalsaRegisters, RuntimeCommandTimeoutIsOnlyRaised) {
    Cdalsa_grabber_port& port = port_of(1);
    ASSERT_TRUE(sap::SapManager::SetCommandTimeout(1000));
    port.set_camera_cmd_timeout(500);
    EXPECT_EQ(port.camera_cmd_timeout_ms, 500);
    EXPECT_EQ(sap::SapManager::GetCommandTimeout(), 1000);
    port.set_camera_cmd_timeout(30000);
    EXPECT_EQ(sap::SapManager::GetCommandTimeout(), 30000);
    EXPECT_TRUE(log_.has("increase grabber timeout to 30000ms"));
    port.set_camera_cmd_timeout(2000);
    EXPECT_EQ(sap::SapManager::GetCommandTimeout(), 30000);
}

TEST_F(DalsaRegisters, WindowFeatureWaitsForThePortMutexHeldElsewhere) {
    Cdalsa_grabber_port& port = port_of(1);
    std::atomic<int> stage{0};
    std::thread holder([&] {
        EXPECT_EQ(port.request_port_mutex(0), QVR_NOERROR);
        stage = 1;
        while (stage.load() != 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(port.release_port_mutex(), QVR_NOERROR);
    });
    while (stage.load() != 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Three waits of 50 ms, then the timeout word.
    read(port, kWindow, 40, clhs_error(QVR_ERROR_TIMEOUT));
    EXPECT_EQ(log_.count("Timeout waiting for m_Port_Mutex"), 4);
    stage = 2;
    holder.join();

    // The thread that holds it reads on without waiting again.
    ASSERT_EQ(port.request_port_mutex(0), QVR_NOERROR);
    read(port, kWindow, 40);
    EXPECT_EQ(port.release_port_mutex(), QVR_NOERROR);
}

TEST_F(DalsaRegisters, ConnectedTransportIsKeptBetweenReads) {
    Cdalsa_grabber& board = scanned_board(3, 1);
    Cdalsa_grabber_port& port = *board.dalsa_port(0);
    const std::string connect = "Camera Port Connect done";
    const int before = log_.count(connect);
    read(port, 0x10004, 4);
    read(port, 0x10008, 4);
    EXPECT_EQ(log_.count(connect), before + 2); // each read connects and disconnects
    EXPECT_FALSE(port.transport_connected());

    ASSERT_EQ(board.PortConnect(0), SAP_STATUS_OK);
    EXPECT_TRUE(port.transport_connected());
    read(port, 0x10004, 4);
    read(port, 0x10008, 4);
    EXPECT_EQ(log_.count(connect), before + 3);
    ASSERT_EQ(board.PortDisconnect(0), SAP_STATUS_OK);
    EXPECT_FALSE(port.transport_connected());
    EXPECT_EQ(board.PortConnect(5), SAP_STATUS_INVALID_PARAMETER);

    // A failed connect is returned without an access.
    ctl("callfault raw CorManControl rc=0x10005");
    read(port, 0x10004, 4, QVR_ERROR_DRIVER_IOFAILURE);
    EXPECT_TRUE(log_.has("TD_Read: port[0.0] PortConnect failed"));
}

} // namespace
} // namespace qvr::test
