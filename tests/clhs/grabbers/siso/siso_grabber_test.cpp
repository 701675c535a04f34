// The Silicon Software board and port through the grabber interface against
// the simulated runtime: opening and closing as master, a slave in a second
// process, the link wait, register access and the command window.
#include <cstring>
#include <vector>

#include "common/qvr_telegram.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "tests/clhs/grabbers/siso/siso_fixture.h"

namespace qvr::test {
namespace {

namespace t = qvr::telegram;
using clhs::CCLHS_grabber;
using clhs::CCLHS_grabber_port;
using sim::testing::eventually;

// Folds eight bytes into one value with the first byte most significant, so bytes 00 00 00 00 00
// 00 00 01 give 1; the register test compares it with read_mem_uint64 to show that the 64-bit read
// is big-endian too.
std::uint64_t be64(const std::uint8_t* b) {
    std::uint64_t v = 0;
    // Each step shifts the bytes read so far up by 8 bits, so b[0] ends up in the top byte after
    // the eighth step.
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | b[i];
    return v;
}

// ---------------------------------------------------------------------------
// Opening and closing

TEST_F(SisoBackend, OpenAsMasterReadsTheBoardAndCloseGivesItBack) {
    // One-port configuration, so the camera uses only board port 0 while Open still builds both
    // board ports.
    start(camera_rig("mono8", 1));
    // The second argument carries the port count: 2 here gives two ports, and the 1 at the end of
    // the test gives one.
    ASSERT_EQ(grabber().Open(0, 2, kDualApplet), QVR_NOERROR);
    EXPECT_TRUE(
        log().has("Csiso_grabber::Open: call first Fg_Init(Acq_DualCLHSx1AreaRAW,0,FALSE)"));
    // The runtime's DMA count and board serial are logged together and copied into dma_count and
    // serial_number, which the next lines check.
    EXPECT_TRUE(log().has("dma_num 2 sernum 4711"));
    EXPECT_EQ(grabber().serial_number, 4711);
    EXPECT_EQ(grabber().dma_count, 2);
    EXPECT_EQ(grabber().board_number, 0);
    EXPECT_EQ(grabber().master, 1);
    EXPECT_STREQ(grabber().applet, kDualApplet);
    CCLHS_grabber& board = grabber();
    EXPECT_EQ(board.port_count(), 2);
    // The dual applet with two DMAs needs one port; the SisoRequiredPorts table traces the other
    // cases.
    EXPECT_EQ(board.required_ports(), 1);
    EXPECT_EQ(port(1).act_bufnum, 5);
    EXPECT_EQ(port(1).port_index, 1);
    // The rig's status shows a role only while some process holds the board open, so it tells
    // whether Close really returned it.
    EXPECT_NE(rig().status().find("\"role\": \"master\""), std::string::npos);

    // A second Open on an open board is accepted without touching the runtime, which only the log
    // line reveals.
    EXPECT_EQ(grabber().Open(0, 2, kDualApplet), QVR_NOERROR);
    EXPECT_TRUE(log().has("Csiso_grabber::Open: grabber already opened return"));
    EXPECT_EQ(board.Close(), QVR_NOERROR);
    EXPECT_FALSE(grabber().is_open());
    EXPECT_TRUE(log().has("Csiso_grabber::Close: Fg_FreeGrabber done"));
    // Closing an already closed board must also report no error.
    EXPECT_EQ(board.Close(), QVR_NOERROR) << "a closed board closes at once";
    EXPECT_EQ(rig().status().find("\"role\""), std::string::npos) << "the open went back";
    // Open again after a close: new ports.
    ASSERT_EQ(grabber().Open(0, 1, kDualApplet), QVR_NOERROR);
    // The port list is rebuilt from the new Open's port count, so a board reopened with 1 has one
    // port.
    EXPECT_EQ(board.port_count(), 1);
}

// Each refusal must leave the grabber closed and log its reason, and after all of them the same
// object must still open normally.
TEST_F(SisoBackend, OpenRefusalsLeaveTheGrabberUsable) {
    start(camera_rig("mono8", 1));
    const struct {
        const char* name;
        int board;
        int flags;
        const char* applet;
        ErrorWord result;
        const char* log_text;
    } cases[] = {
        {"no such board", 5, 2, kDualApplet, QVR_ERROR_DRIVER_NOTINIT,
         "Csiso_grabber::Open: Fg_Init(Acq_DualCLHSx1AreaRAW,5) failed"},
        {"no applet", 0, 2, nullptr, kWrongValue, "not usable"},
        {"empty applet", 0, 2, "", kWrongValue, "not usable"},
        {"three ports", 0, 3, kDualApplet, kWrongValue, "ports 3"},
        {"negative board", -1, 2, kDualApplet, kWrongValue, "board -1"},
    };
    // The grabber is not rebuilt between cases, so a refusal that left anything half open would
    // show up in the next case's is_open or result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(grabber().Open(c.board, c.flags, c.applet), c.result);
        EXPECT_FALSE(grabber().is_open());
        EXPECT_TRUE(log().has(c.log_text)) << log().text();
    }
    EXPECT_EQ(grabber().Open(0, 2, kDualApplet), QVR_NOERROR);

    // This library never had LoadLib_fg called, so Open on a grabber built on it must report
    // NODRIVER instead of calling into the runtime.
    clhs::Csiso_lib unloaded(waits());
    clhs::Csiso_grabber without(1, &unloaded, waits());
    EXPECT_EQ(without.Open(0, 2, kDualApplet), QVR_ERROR_DRIVER_NODRIVER);
}

// Required ports depend on both applet and DMA count: the single x2 applet needs two ports with
// one DMA and one with two, and the dual applet needs one even with one DMA.
TEST(SisoRequiredPorts, TwoForASingleAppletWithOneDma) {
    const struct {
        const char* applet;
        int dma_count;
        int required;
    } cases[] = {
        {"Acq_SingleCLHSx2AreaRAW", 1, 2},
        {"Acq_SingleCLHSx2AreaRAW", 2, 1},
        {kDualApplet, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.applet) + " " + std::to_string(c.dma_count));
        // Each case builds its own rig, library and grabber, so no fixture state carries over;
        // only the fg part is loaded, which Open alone needs.
        SisoRig rig(
            "[board]\nname = siso0\nvendor = siso\ndma_count = " + std::to_string(c.dma_count) +
            "\n[camera]\nserial = 6201\ninterface = jov_clhs\ncable0 = siso0:0\n");
        ManualWaits waits;
        clhs::Csiso_lib lib(waits);
        ASSERT_EQ(lib.LoadLib_fg(), QVR_NOERROR);
        clhs::Csiso_grabber board(0, &lib, waits);
        ASSERT_EQ(board.Open(0, 2, c.applet), QVR_NOERROR);
        EXPECT_EQ(board.dma_count, c.dma_count);
        // The cast makes the call go through the CCLHS_grabber interface that callers use.
        EXPECT_EQ(static_cast<CCLHS_grabber&>(board).required_ports(), c.required);
    }
}

TEST_F(SisoBackend, CloseWaitsForOtherCamerasButTheDestructorFreesTheBoard) {
    start(camera_rig("mono8", 1));
    open_master();
    // A use_count of 1 stands for another camera on the board: Close then refuses with DEVICEBUSY
    // and the board stays open, as the rig's role shows.
    grabber().use_count = 1;
    EXPECT_EQ(grabber().Close(), QVR_ERROR_DRIVER_DEVICEBUSY);
    EXPECT_TRUE(log().has("Csiso_grabber::Close: use_count 1 return QVR_ERROR_DRIVER_DEVICEBUSY"));
    EXPECT_TRUE(grabber().is_open());
    EXPECT_NE(rig().status().find("\"role\": \"master\""), std::string::npos);
    // Nothing could free the handles once the object is gone.
    drop_grabber();
    // The destructor runs the full close regardless of use_count, and the rig's role disappears.
    EXPECT_TRUE(log().has("Csiso_grabber::Close: Fg_FreeGrabber done"));
    EXPECT_EQ(rig().status().find("\"role\""), std::string::npos);
}

// ---------------------------------------------------------------------------
// A second process

TEST_F(SisoBackend, SlaveInASecondProcessBesideTheMaster) {
    // Two-port configuration, so the connection threads can read a port id on both board ports.
    start(camera_rig("mono8", 2));
    open_master();
    ASSERT_EQ(grabber().start_connection(), QVR_NOERROR);
    ASSERT_EQ(grabber().wait_connection(), QVR_NOERROR);
    EXPECT_EQ(port(1).port_id, 1);
    // The master acquires on port 0.
    port(0).bits_per_pixel = 8;
    port(0).pixel_type = clhs::PT_MONO8;
    // The master acquires on port 0 while the peers run, so a slave asking for the same port meets
    // a busy DMA.
    ASSERT_EQ(port(0).set_acquire_size(64, 32, 2), QVR_NOERROR);
    ASSERT_EQ(port(0).start_acquisition(), QVR_NOERROR);

    // A helper process writes one line of result words per peer: a slave on port 1 gets through to
    // an image, a slave on port 0 fails its start with the runtime's -2008, and a second master
    // cannot even open.
    const struct {
        const char* role;
        const char* port;
        const char* expected;
        const char* log_text;
    } peers[] = {
        {"slave", "1", "open=0x0 sgc=0x0 port_id=0 link=1 wait=0x0 start=0x0 image=0x0",
         "Csiso_grabber::Open: call slave Fg_Init(Acq_DualCLHSx1AreaRAW,0,TRUE)"},
        {"slave", "0", "open=0x0 sgc=0x0 port_id=0 link=1 wait=0x0 start=0x80332020",
         "Fg_AcquireEx failed with -2008"},
        {"master", "-1", "open=0x80332001", "Fg_Init(Acq_DualCLHSx1AreaRAW,0) failed"},
    };
    // The helper executable is looked up next to the test executable.
    const std::string helper = platform::join_path(platform::executable_dir(), "siso_backend_peer");
    for (const auto& p : peers) {
        SCOPED_TRACE(std::string(p.role) + " port " + p.port);
        const std::string base = rig().folder().file(std::string("peer-") + p.role + p.port);
        const std::string logs = base + "-log";
        ASSERT_TRUE(platform::create_folders(logs));
        // The child reaches the same rig through QVR_SIM_SOCKET; its arguments are role, board,
        // port, output file, stop file and log folder.
        platform::ChildProcess child = platform::ChildProcess::start(
            helper, {p.role, "0", p.port, base + ".out", base + ".stop", logs},
            {{"QVR_SIM_SOCKET", rig().socket()}});
        ASSERT_TRUE(child.valid());
        // The output file appears once the child has its results; the test then writes the stop
        // file and expects a clean exit within 20000 ms.
        ASSERT_TRUE(eventually([&] { return platform::file_exists(base + ".out"); }));
        EXPECT_EQ(platform::read_file(base + ".out").value_or(""), std::string(p.expected) + "\n");
        ASSERT_TRUE(platform::write_file_atomic(base + ".stop", "stop"));
        int code = -1;
        ASSERT_TRUE(child.wait(20000, &code));
        EXPECT_EQ(code, 0);
        const std::string peer_log =
            platform::read_file(platform::join_path(logs, "sisopeer.log")).value_or("");
        EXPECT_NE(peer_log.find(p.log_text), std::string::npos) << peer_log;
        // A slave must run SgcInitSlave and must never call Set_Detection, which is left to the
        // master.
        if (std::string(p.role) == "slave") {
            EXPECT_NE(peer_log.find("Csiso_grabber::SgcInitSlave: Sgc_initBoardEx done"),
                      std::string::npos)
                << peer_log;
            EXPECT_EQ(peer_log.find("Set_Detection"), std::string::npos)
                << "a slave leaves the detection alone";
        }
    }
    // The master's acquisition on port 0 survived all three peers.
    EXPECT_EQ(port(0).stop_acquisition(), QVR_NOERROR);
}

// ---------------------------------------------------------------------------
// Link wait

TEST_F(SisoBackend, LinkWaitPollsAsTheVendorRulesSay) {
    // link_up_ms delays the link after training starts, so the cases below can see CONNECTING
    // readings.
    start(camera_rig("mono8", 1, "link_up_ms = 1200\n"), 1.0);
    CCLHS_grabber& board = grabber();
    ASSERT_EQ(grabber().Open(0, 2, kDualApplet), QVR_NOERROR);
    // Before SgcInitMaster no link query works: the wait returns kWrongValue, LinkState_Connected
    // reads 0 and Set_Detection returns kNoEntryPoint.
    EXPECT_EQ(board.Wait_Port_Connection(0), kWrongValue) << "no GenICam part yet";
    EXPECT_EQ(board.LinkState_Connected(0), 0);
    EXPECT_EQ(port(0).Set_Detection(1), kNoEntryPoint) << "0xA0332007 without the GenICam part";
    ASSERT_EQ(grabber().SgcInitMaster(0), QVR_NOERROR);
    // SgcInitMaster switched detection on, so asking for it again only logs that it is already
    // enabled.
    EXPECT_TRUE(port(0).detection_enabled());
    EXPECT_EQ(port(0).Set_Detection(1), QVR_NOERROR);
    EXPECT_TRUE(log().has("port[0.0] detection already enabled"));

    // A link that trains again from now.
    auto retrain = [&] {
        // Taking the link down and up restarts training, so it comes up only after link_up_ms.
        rig().control("link down siso0:0");
        rig().control("link up siso0:0");
    };
    // Waits in real time for the rig to report Up; it does not use the scripted clock.
    auto link_up_now = [&] {
        return eventually([&] { return rig().link(0, 0) == sim::LinkState::Up; });
    };
    // The readings and times fit 200 ms pauses: in the slow case the link comes up during pause 2,
    // reading 3 sees it, and the clock stands at 400 ms; never up gives 15 readings and 3000 ms.
    const struct {
        const char* name;
        std::function<void()> before;
        std::function<void(int)> on_pause;
        ErrorWord result;
        int l1, l2; // readings per phase
        std::uint32_t paused_ms;
        const char* log_text;
    } cases[] = {
        {"up at once", [&] { ASSERT_TRUE(link_up_now()); }, nullptr, QVR_NOERROR, 1, 1, 0,
         "L1 LinkState: SGC_PLS_CONNECTED"},
        {"never up", [&] { rig().control("link down siso0:0"); }, nullptr, QVR_ERROR_DRIVER_NOTINIT,
         15, 0, 3000, "LinkState disconnected after 3000.0 ms"},
        {"training longer than the wait", retrain, nullptr, QVR_ERROR_DRIVER_NOTINIT, 15, 15, 6000,
         "LinkState != connected after 3000.0 ms"},
        {"slow: up after the second pause", retrain,
         [&](int n) {
             if (n == 2) {
                 link_up_now();
             }
         },
         QVR_NOERROR, 3, 1, 400, "L1 LinkState: SGC_PLS_CONNECTING"},
        {"flapping", retrain,
         [&](int n) { rig().control(n % 2 == 1 ? "link down siso0:0" : "link up siso0:0"); },
         QVR_ERROR_DRIVER_NOTINIT, 15, 1, 3000, "L2 LinkState: SGC_PLS_DISCONNECTED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestLog case_log(LOG_ERROR | LOG_INFO | clhs::kLogDetail);
        grabber().set_log(&case_log.log());
        // The hook is cleared during setup and installed only after the clock restarts, so tick_ms
        // and the pause numbers count just the wait's own pauses.
        waits().on_pause = nullptr;
        c.before();
        waits().restart();
        waits().on_pause = c.on_pause;
        EXPECT_EQ(board.Wait_Port_Connection(0), c.result);
        waits().on_pause = nullptr;
        // Per-phase readings are counted in a log kept only for this case, so earlier cases do not
        // add to the counts.
        EXPECT_EQ(case_log.count("Wait_Port_Connection: port[0.0] L1 LinkState:"), c.l1);
        EXPECT_EQ(case_log.count("Wait_Port_Connection: port[0.0] L2 LinkState:"), c.l2);
        EXPECT_EQ(waits().tick_ms(), c.paused_ms);
        EXPECT_TRUE(case_log.has(c.log_text)) << case_log.text();
    }
    // Later checks read the fixture's log again.
    grabber().set_log(&log().log());

    // LinkState_Connected reads once, logging the reading.
    rig().control("link up siso0:0");
    ASSERT_TRUE(link_up_now());
    EXPECT_EQ(board.LinkState_Connected(0), 1);
    EXPECT_TRUE(log().has("Csiso_grabber_port::LinkState_Connected: port[0.0] SGC_PLS_CONNECTED"));
    // A failing query.
    rig().control("callfault siso0 Sgc_getBoardPropertyWithType rc=-55 times=2");
    EXPECT_EQ(board.Wait_Port_Connection(0), QVR_ERROR_DRIVER_NODRIVER);
    EXPECT_EQ(board.LinkState_Connected(0), 0);
    EXPECT_TRUE(log().has("Sgc_getBoardPropertyWithType failed -55"));
    EXPECT_TRUE(log().has("Wait_Port_Connection: port[0.0] GetLinkState failed"));
    EXPECT_EQ(board.LinkState_Connected(0), 1);

    // A physical-layer reset drops the links; they train again.
    ASSERT_EQ(grabber().Close(), QVR_NOERROR);
    ASSERT_EQ(grabber().Open(0, 2, kDualApplet), QVR_NOERROR);
    // Forcing a physical-layer reset drops the link to Connecting right after init, and it trains
    // up again without further calls.
    ASSERT_EQ(grabber().SgcInitMaster(SGC_INIT_FLAG_FORCE_PHY_RESET), QVR_NOERROR);
    EXPECT_EQ(rig().link(0, 0), sim::LinkState::Connecting);
    EXPECT_TRUE(link_up_now());
}

TEST_F(SisoBackend, ASlaveWithoutDetectionNeverSeesALink) {
    start(camera_rig("mono8", 1));
    // kSlaveOpen in the flags opens the board as slave, so master is 0.
    ASSERT_EQ(grabber().Open(0, 2 | clhs::Csiso_grabber::kSlaveOpen, kDualApplet), QVR_NOERROR);
    EXPECT_EQ(grabber().master, 0);
    ASSERT_EQ(grabber().SgcInitSlave(), QVR_NOERROR);
    // A second SgcInitSlave only logs that it is already done.
    EXPECT_EQ(grabber().SgcInitSlave(), QVR_NOERROR);
    EXPECT_TRUE(log().has("Csiso_grabber::SgcInitSlave: already done"));
    // No master switched detection on: every reading is undefined.
    EXPECT_EQ(grabber().Wait_Port_Connection(0), QVR_ERROR_DRIVER_NOTINIT);
    // With detection off every reading is undefined: 15 in the first phase until the 3000 ms
    // break, then one in the second.
    EXPECT_EQ(log().count("L1 LinkState: SGC_PLS_UNDEFINED"), 15);
    EXPECT_EQ(log().count("L2 LinkState: SGC_PLS_UNDEFINED"), 1);
    EXPECT_TRUE(log().has("L1 break after 3000.0 ms"));
    EXPECT_FALSE(port(0).detection_enabled());
}

TEST_F(SisoBackend, ConnectionThreadsReadThePortIdsOfConnectedPorts) {
    start(camera_rig("mono8", 2));
    ASSERT_EQ(grabber().Open(0, 2, kDualApplet), QVR_NOERROR);
    // Port 1 has no link when the threads start, so only port 0 can read its id.
    rig().control("link down siso0:1");
    ASSERT_EQ(grabber().start_connection(), QVR_NOERROR);
    EXPECT_TRUE(log().has("Csiso_grabber::start_connection: start port threads"));
    ASSERT_EQ(grabber().wait_connection(), QVR_NOERROR);
    EXPECT_EQ(port(0).port_id, 0);
    // A port without a link keeps port_id -1 and its thread's result is NOTINIT.
    EXPECT_EQ(port(1).port_id, -1) << "no link, no port id";
    EXPECT_EQ(port(0).connection_result(), QVR_NOERROR);
    EXPECT_EQ(port(1).connection_result(), QVR_ERROR_DRIVER_NOTINIT);
    EXPECT_TRUE(log().has("Csiso_grabber::wait_connection: port[0.0] port_id = 0"));
    // After a good connection the port's name also carries the id it read.
    EXPECT_STREQ(port(0).port_name, "port[0.0] m_port_id[0]");
    // Without the GenICam part no thread starts.
    ASSERT_EQ(grabber().Close(), QVR_NOERROR);
    ASSERT_EQ(grabber().Open(0, 2, kDualApplet), QVR_NOERROR);
    // The reopened board has no GenICam part, so start_connection runs Sgc_initBoardEx itself; the
    // one-shot fault stops it before any thread starts, and the retry succeeds.
    rig().control("callfault siso0 Sgc_initBoardEx rc=-9");
    EXPECT_EQ(grabber().start_connection(), QVR_ERROR_DRIVER_NODRIVER);
    EXPECT_TRUE(log().has("Sgc_initBoardEx(0x0) failed with -9"));
    EXPECT_EQ(grabber().start_connection(), QVR_NOERROR) << "usable again";
    EXPECT_EQ(grabber().wait_connection(), QVR_NOERROR);
}

// ---------------------------------------------------------------------------
// Registers

TEST_F(SisoBackend, RegistersAreBigEndianAndMoveUnchanged) {
    start(camera_rig("mono8", 2));
    open_master();
    CCLHS_grabber_port& p0 = port(0);
    CCLHS_grabber_port& p1 = port(1);
    std::int32_t v = -1;
    // The same address reads 0 through port 0 and 1 through port 1, the camera port behind each
    // board port.
    EXPECT_EQ(p0.read_mem_dword(0x10004, &v), QVR_NOERROR);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(p1.read_mem_dword(0x10004, &v), QVR_NOERROR);
    EXPECT_EQ(v, 1) << "camera port 1 behind board port 1";

    std::uint8_t raw[8] = {};
    std::uint32_t n = 4;
    // read_mem passes bytes unchanged (0 0 0 2) while read_mem_dword turns the same bytes into 2,
    // so registers are big-endian.
    ASSERT_EQ(p0.read_mem(0x10008, &n, raw), QVR_NOERROR);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(raw, raw + 4), (std::vector<std::uint8_t>{0, 0, 0, 2}));
    EXPECT_EQ(p0.read_mem_dword(0x10008, &v), QVR_NOERROR);
    EXPECT_EQ(v, 2);

    // Written through port 0 and read through port 1, so both ports reach the same register;
    // 0x00030001 comes back as 0 3 0 1.
    ASSERT_EQ(p0.write_mem_dword(0x10000, 0x00030001), QVR_NOERROR);
    n = 4;
    ASSERT_EQ(p1.read_mem(0x10000, &n, raw), QVR_NOERROR);
    EXPECT_EQ(std::vector<std::uint8_t>(raw, raw + 4), (std::vector<std::uint8_t>{0, 3, 0, 1}));
    const std::uint8_t bytes[4] = {0x00, 0x02, 0x00, 0x07};
    // Bytes written raw with write_mem read back as the big-endian dword 0x00020007.
    ASSERT_EQ(p0.write_mem(0x10000, 4, bytes), QVR_NOERROR);
    EXPECT_EQ(p0.read_mem_dword(0x10000, &v), QVR_NOERROR);
    EXPECT_EQ(v, 0x00020007);

    std::uint64_t entry = 0;
    n = 8;
    // The same eight bytes read raw and as uint64 must agree once be64 folds the raw ones.
    ASSERT_EQ(p0.read_mem(0x1001C + 8, &n, raw), QVR_NOERROR);
    ASSERT_EQ(p0.read_mem_uint64(0x1001C + 8, &entry), QVR_NOERROR);
    EXPECT_EQ(entry, be64(raw));
    EXPECT_EQ(entry & 7, 1u) << "the second entry has two ports";

    // A read longer than one GenCP answer comes back short.
    std::vector<std::uint8_t> window(516, 0xEE);
    n = 516;
    ASSERT_EQ(p0.read_mem(0x40000, &n, window.data()), QVR_NOERROR);
    EXPECT_EQ(n, 512u);
    EXPECT_EQ(window[512], 0xEE);
}

TEST_F(SisoBackend, EveryRegisterFailureIsAnIoFailureAndThePortStaysUsable) {
    start(camera_rig("mono8", 1));
    ASSERT_EQ(grabber().Open(0, 2, kDualApplet), QVR_NOERROR);
    CCLHS_grabber_port& p = port(0);
    std::uint8_t buffer[4];
    std::uint32_t n = 4;
    // Filled with 0xEE so the check below can see that a failed read zeroes the caller's bytes.
    std::memset(buffer, 0xEE, sizeof buffer);
    // Before SgcInitMaster any register read fails with IOFAILURE.
    EXPECT_EQ(p.read_mem(0x10004, &n, buffer), QVR_ERROR_DRIVER_IOFAILURE) << "not opened";
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 4), std::vector<std::uint8_t>(4, 0));
    ASSERT_EQ(grabber().SgcInitMaster(0), QVR_NOERROR);

    const std::uint8_t one[4] = {0, 0, 0, 1};
    // Each case arms one fault, makes one failing read or write, finds the runtime's code in the
    // log, then disarms and needs a good read at 0x10004.
    const struct {
        const char* name;
        std::function<void()> arm;
        bool write;
        std::uint64_t address;
        const char* log_text;
        std::function<void()> disarm;
    } cases[] = {
        {"register fault", [&] { rig().fault(6001, "regfail addr=0x10008"); }, false, 0x10008,
         "Sgc_DirectRegisterReadMem failed with -2018", nullptr},
        {"link down", [&] { rig().control("link down siso0:0"); }, false, 0x10004,
         "Sgc_DirectRegisterReadMem failed with -2016", [&] { rig().control("link up siso0:0"); }},
        {"no register there", nullptr, false, 0x20000,
         "Sgc_DirectRegisterReadMem failed with -2017", nullptr},
        {"vendor call fails",
         [&] { rig().control("callfault siso0 Sgc_DirectRegisterReadMem64 rc=-31"); }, false,
         0x10004, "Sgc_DirectRegisterReadMem failed with -31", nullptr},
        {"read-only register", nullptr, true, 0x10004,
         "Sgc_DirectRegisterWriteMem failed with -2017 0x10004", nullptr},
        {"write through a lost link", [&] { rig().control("link down siso0:0"); }, true, 0x10000,
         "Sgc_DirectRegisterWriteMem failed with -2016 0x10000",
         [&] { rig().control("link up siso0:0"); }},
        {"write call fails",
         [&] { rig().control("callfault siso0 Sgc_DirectRegisterWriteMem64 rc=-32"); }, true,
         0x10000, "Sgc_DirectRegisterWriteMem failed with -32", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arm) {
            c.arm();
        }
        // Preset to 77 so the closing read must store the register's 0.
        std::int32_t v = 77;
        if (c.write) {
            EXPECT_EQ(p.write_mem(c.address, 4, one), QVR_ERROR_DRIVER_IOFAILURE);
        } else {
            std::memset(buffer, 0xEE, sizeof buffer);
            n = 4;
            EXPECT_EQ(p.read_mem(c.address, &n, buffer), QVR_ERROR_DRIVER_IOFAILURE);
            EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 4),
                      std::vector<std::uint8_t>(4, 0));
        }
        EXPECT_TRUE(log().has(c.log_text)) << log().text();
        if (c.disarm) {
            c.disarm();
        }
        // The port reads again.
        EXPECT_EQ(p.read_mem_dword(0x10004, &v), QVR_NOERROR);
        EXPECT_EQ(v, 0);
    }
    // A lasting fault on the very register the loop read back: the dword read fails and leaves 0
    // in v, not 77.
    rig().fault(6001, "regfail addr=0x10004");
    std::int32_t v = 77;
    EXPECT_EQ(p.read_mem_dword(0x10004, &v), QVR_ERROR_DRIVER_IOFAILURE);
    EXPECT_EQ(v, 0);
}

TEST_F(SisoBackend, CommandWindowAnswersAFortyByteReadAndOffsetReads) {
    start(camera_rig("mono8", 1));
    open_master();
    CCLHS_grabber_port& p = port(0);
    // A five-byte GET_CAMERA_TYPE request, sealed, then written to the command window.
    t::Request request(t::GET_CAMERA_TYPE, 5);
    request.seal();
    ASSERT_EQ(p.write_mem(0x40000, 5, request.data()), QVR_NOERROR);
    std::uint8_t answer[40] = {};
    std::uint32_t n = 40;
    ASSERT_EQ(p.read_mem(0x40000, &n, answer), QVR_NOERROR);
    EXPECT_EQ(n, 40u);
    // The answer echoes the command with 0x80 set; its length field is 23, and the checksum covers
    // those 23 bytes, not the 40 read.
    EXPECT_EQ(t::get_u16(answer), t::GET_CAMERA_TYPE | 0x80);
    const std::uint16_t length = t::get_u16(answer + 2);
    ASSERT_EQ(length, 23);
    EXPECT_TRUE(t::checksum_ok(std::span<const std::uint8_t>(answer, length)));
    // The window answers a read at 0x40000 + offset from that answer byte.
    for (std::uint32_t offset : {4u, 20u}) {
        std::uint8_t part[20] = {};
        n = 20;
        ASSERT_EQ(p.read_mem(0x40000 + offset, &n, part), QVR_NOERROR);
        EXPECT_EQ(std::vector<std::uint8_t>(part, part + 20),
                  std::vector<std::uint8_t>(answer + offset, answer + offset + 20))
            << offset;
    }
}

} // namespace
} // namespace qvr::test
