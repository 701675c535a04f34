/*
 * Tests the device-control steps that switch a camera to its selected configuration, number new
 * cameras, set up Kaya ports, and assign or release camera ports, all on a simulated machine of
 * boards, cameras and cables. Each test wires the machine and advances its wait clock, then
 * creates a Process. It runs find_clhs_grabber, find_clhs_camera and config_autoselect in that
 * order before the step under test, or discover() for the whole sequence. A first Process acts as
 * master; a later Process on the same machine reads the master's records and attaches as a slave.
 * Results are read from the process's records, the shared block header, the fake hardware and the
 * backend call log.
 */
#include <gtest/gtest.h>

#include <string>

#include "clhs/grabbers/clhs_grabber.h"
#include "tests/clhs/discovery/discovery_fixture.h"

namespace qvr::test {
namespace {

using namespace qvr::clhs;

// A 2-port camera in its 1-port configuration on a Silicon Software board.
struct Widening {
    // Declared first, because the members below are initialised from it in declaration order.
    FakeMachine m;
    FakeBoard& siso = m.add_board(GrabberVendor::Siso, 0);
    FakeCamera& cam = m.add_camera("30000001", 2, {config_entry(1), config_entry(2)}, 0);
    // Both camera ports are cabled to board ports 0 and 1, and the wait clock is advanced before
    // any process starts.
    Widening() {
        m.cable(cam, 0, siso, 0);
        m.cable(cam, 1, siso, 1);
        m.waits.advance(100);
    }
};

// Each row makes the configuration fail one way. The first two fail before the camera restarts, so
// no hotplug happens; the last two fail after it. In every row the camera keeps no QVR number, its
// lldevice_id stays 0 and the configuration flag is not set in the shared header.
TEST(CameraConfig, FailuresLeaveTheCameraInItsOldConfigurationWithoutNumber) {
    const struct {
        const char* name;
        bool ignore_next;
        std::uint32_t master_link_ms; // after the hotplug
        bool pull_slave_cable;
        bool fail_next_read;
        ErrorWord result;
        int hotplugs;
    } cases[] = {
        {"next configuration not taken", true, 50, false, false, kDcWrongValue, 0},
        {"next configuration cannot be read back", false, 50, false, true,
         QVR_ERROR_DRIVER_IOFAILURE, 0},
        {"master link does not come back", false, 10000, false, false, QVR_ERROR_DRIVER_IOFAILURE,
         1},
        {"slave link does not come back", false, 50, true, false, QVR_ERROR_DRIVER_NOTINIT, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Widening w;
        w.cam.ignore_next = c.ignore_next;
        Process p(w.m);
        ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
        ASSERT_EQ(p.dc.find_clhs_camera(), QVR_NOERROR);
        ASSERT_EQ(p.dc.config_autoselect(), QVR_NOERROR);
        ASSERT_EQ(p.camera(0).selected_config, 1);
        // A link time of 50 lets the master link come back in time; 10000 does not.
        w.cam.link_up_ms = c.master_link_ms;
        if (c.pull_slave_cable)
            w.m.unplug_cable(w.siso, 1);
        if (c.fail_next_read) {
            // Only the next read of this register fails.
            w.cam.failing_reads = {SBRM_NEXT_DEVICE_CONFIG};
            w.cam.failing_reads_left = 1;
        }
        EXPECT_EQ(p.dc.config_clhs_camera(), c.result);
        EXPECT_EQ(w.cam.hotplugs, c.hotplugs);
        EXPECT_EQ(p.camera(0).qvr_number, kNoQvrNumber);
        EXPECT_EQ(w.cam.lldevice_id, 0u);
        EXPECT_EQ(p.block().header.dc_flags & DC_FLAG_CAMERA_CONFIG, 0u);
    }
}

// Other cameras are still configured when one fails, and the last failure is
// the result.
TEST(CameraConfig, OneFailingCameraDoesNotStopTheOthers) {
    // The first camera ignores its new configuration and fails. The second is still configured,
    // and as no number is in use it gets 0 and lldevice_id 1.
    FakeMachine m;
    FakeBoard& kaya = m.add_board(GrabberVendor::Kaya, 0);
    FakeCamera& bad = m.add_camera("1", 1, {config_entry(1), config_entry(1)}, 0);
    FakeCamera& good = m.add_camera("2", 1, {config_entry(1)}, 0);
    bad.ignore_next = true;
    m.cable(bad, 0, kaya, 0);
    m.cable(good, 0, kaya, 1);
    m.waits.advance(100);
    Process p(m);
    ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
    ASSERT_EQ(p.dc.find_clhs_camera(), QVR_NOERROR);
    ASSERT_EQ(p.dc.config_autoselect(), QVR_NOERROR);
    p.camera(0).selected_config = 1; // a configuration the camera will not take
    EXPECT_EQ(p.dc.config_clhs_camera(), kDcWrongValue);
    EXPECT_EQ(p.camera(0).qvr_number, kNoQvrNumber);
    EXPECT_EQ(p.camera(1).qvr_number, 0);
    EXPECT_EQ(good.lldevice_id, 0x00000001u);
}

// A new number is the highest number in use plus one, whatever the record order, and 0 when none
// is in use. The lldevice_id written to the camera is the number plus one: numbers 5 and 1 give 6
// and id 7.
TEST(CameraConfig, NewNumbersFollowTheHighestNumberInUse) {
    const struct {
        const char* name;
        int first, second; // numbers of records 0 and 1
        int expected;
    } cases[] = {
        {"numbers 0 and 2", 0, 2, 3},
        {"numbers out of record order", 5, 1, 6},
        {"none yet", kNoQvrNumber, kNoQvrNumber, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m;
        FakeBoard& kaya = m.add_board(GrabberVendor::Kaya, 0);
        for (int i = 0; i < 3; ++i) {
            FakeCamera& cam = m.add_camera(std::to_string(100 + i), 1, {config_entry(1)});
            m.cable(cam, 0, kaya, i);
        }
        m.waits.advance(100);
        Process p(m);
        ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
        ASSERT_EQ(p.dc.find_clhs_camera(), QVR_NOERROR);
        ASSERT_EQ(p.dc.config_autoselect(), QVR_NOERROR);
        p.camera(0).qvr_number = c.first;
        p.camera(1).qvr_number = c.second;
        // Only record 2 is configured, so records 0 and 1 keep the numbers set above.
        ASSERT_EQ(p.dc.config_clhs_camera(2), QVR_NOERROR);
        EXPECT_EQ(p.camera(2).qvr_number, c.expected);
        EXPECT_EQ(m.cameras[2]->lldevice_id, static_cast<std::uint32_t>(c.expected + 1));
    }
}

// The general bits choose between merged and single port set-up; either way, all four ports are
// acquired.
TEST(CameraConfig, KayaPortsAreSetUpMergedOrSingleAroundALaserRestart) {
    const struct {
        const char* name;
        std::uint32_t general;
        const char* set_up;
        const char* scan;
    } cases[] = {
        {"merged", GENERAL_KAYA_MERGED, "set_camera_merged_ports 0 camera 0 count 4 ports 0,1,2,3",
         "scan_camera_merged 0"},
        {"single", GENERAL_KAYA_BIT24, "set_camera_single_ports 0 camera 0 count 4 ports 0,1,2,3",
         "scan_camera_linear 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m;
        FakeBoard& kaya = m.add_board(GrabberVendor::Kaya, 0);
        FakeCamera& cam =
            m.add_camera("4242", 4, {config_entry(1), config_entry(2), config_entry(4)}, 0);
        for (int k = 0; k < 4; ++k)
            m.cable(cam, k, kaya, k);
        m.waits.advance(100);
        Process p(m, 1, c.general);
        ASSERT_EQ(p.discover(), QVR_NOERROR);
        EXPECT_EQ(cam.actual, 2);
        EXPECT_EQ(p.camera(0).acquire_ports, 4);
        // Every port's laser goes off, then on again.
        const std::vector<std::string>& calls = p.backends.calls;
        // first_on starts at the end of the list so that it marks only the first "laser on", and
        // rfind at position 0 tests a prefix. The check passes only if every "laser off" comes
        // before the first "laser on".
        std::size_t last_off = 0, first_on = calls.size();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].rfind("laser off", 0) == 0)
                last_off = i;
            if (calls[i].rfind("laser on", 0) == 0 && first_on == calls.size())
                first_on = i;
        }
        EXPECT_EQ(p.backends.count_calls("laser off 0."), 4);
        EXPECT_EQ(p.backends.count_calls("laser on 0."), 4);
        EXPECT_LT(last_off, first_on);
        EXPECT_TRUE(p.backends.called(c.set_up));
        // The later scan follows the same choice: merged set-up gives a merged scan, and single
        // set-up a linear scan.
        ASSERT_EQ(p.dc.scan_camera(), QVR_NOERROR);
        EXPECT_TRUE(p.backends.called(c.scan));
    }
}

// ---- port assignment ---------------------------------------------------------------

TEST(CameraConfig, AssignAndReleaseInTheMaster) {
    // Two one-port cameras on one board, so the board's grabber object is shared between them.
    FakeMachine m;
    FakeBoard& siso = m.add_board(GrabberVendor::Siso, 0);
    FakeCamera& a = m.add_camera("1", 1, {config_entry(1)});
    FakeCamera& b = m.add_camera("2", 1, {config_entry(1)});
    m.cable(a, 0, siso, 0);
    m.cable(b, 0, siso, 1);
    m.waits.advance(100);
    Process p(m, 1, GENERAL_SISO_NO_SINGLE);
    ASSERT_EQ(p.discover(), QVR_NOERROR);
    // Record 5 has no ports, so nothing is opened.
    EXPECT_EQ(p.dc.assign_camera_ports(5), QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE); // no ports

    ASSERT_EQ(p.dc.assign_camera_ports(0), QVR_NOERROR);
    ASSERT_EQ(p.dc.assign_camera_ports(1), QVR_NOERROR);
    CCLHS_grabber* g = p.dc.get_grabber(0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->use_count, 2);
    EXPECT_TRUE(p.backends.called("init_slave 0"));
    EXPECT_NE(p.block().header.dc_flags & DC_FLAG_PORTS_ASSIGNED, 0u);

    // Releasing one of two cameras on the board leaves it open for the other.
    const grabber_port_pair first[] = {{0, 0}};
    // Releasing one of two cameras returns DEVICEBUSY. The grabber stays with use_count 1, only
    // the released port leaves the table, and the ports-assigned flag stays set.
    EXPECT_EQ(p.dc.release_camera_ports(1, first), QVR_ERROR_DRIVER_DEVICEBUSY);
    EXPECT_EQ(p.dc.get_grabber(0), g);
    EXPECT_EQ(g->use_count, 1);
    EXPECT_EQ(p.dc.get_grabber_port(0, 0), nullptr);
    EXPECT_NE(p.block().header.dc_flags & DC_FLAG_PORTS_ASSIGNED, 0u);
    // The last release closes and deletes the grabber object of this process.
    const grabber_port_pair second[] = {{0, 1}};
    // The last release deletes the grabber object, clears the flag and closes the board.
    EXPECT_EQ(p.dc.release_camera_ports(1, second), QVR_NOERROR);
    EXPECT_EQ(p.dc.get_grabber(0), nullptr);
    EXPECT_EQ(p.block().header.dc_flags & DC_FLAG_PORTS_ASSIGNED, 0u);
    EXPECT_TRUE(siso.opens.empty());

    const grabber_port_pair free_record[] = {{7, 0}};
    // A record that holds no grabber returns kDcNotInitialized.
    EXPECT_EQ(p.dc.release_camera_ports(1, free_record), kDcNotInitialized);
}

// A second process sees the master's records, attaches to the ports of a
// camera as a slave and is refused what the vendors refuse.
TEST(CameraConfig, SlaveProcessAttachesToTheMastersCameras) {
    FakeMachine m;
    FakeBoard& siso = m.add_board(GrabberVendor::Siso, 0);
    FakeBoard& kaya = m.add_board(GrabberVendor::Kaya, 0);
    FakeBoard& dalsa = m.add_board(GrabberVendor::Dalsa, 1);
    FakeCamera& s2 = m.add_camera("30000001", 2, {config_entry(1), config_entry(2)}, 0);
    FakeCamera& k1 = m.add_camera("2", 1, {config_entry(1)});
    FakeCamera& d1 = m.add_camera("3", 1, {config_entry(1)});
    m.cable(s2, 0, siso, 0);
    m.cable(s2, 1, siso, 1);
    m.cable(k1, 0, kaya, 2);
    m.cable(d1, 0, dalsa, 0);
    m.waits.advance(100);
    // Process ids 1 and 2 make the master and the slave; the board's opens are counted by that id.
    Process master(m, 1);
    ASSERT_EQ(master.discover(), QVR_NOERROR);
    ASSERT_EQ(master.camera(0).qvr_number, 0);
    ASSERT_EQ(master.camera(2).qvr_number, 2);

    Process slave(m, 2);
    EXPECT_EQ(slave.dc.is_master(), 0);
    camera_struct* c = slave.dc.get_camera_from_qvrnumber(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->acquire_ports, 2);

    // Silicon Software: opened with the slave flag, GenICam as slave.
    ASSERT_EQ(slave.dc.assign_camera_ports(0), QVR_NOERROR);
    // The two-port camera gets two init_slave calls and a use_count of 2, and the board is now
    // open twice.
    EXPECT_TRUE(
        slave.backends.called("open siso 0 board 0 flags 0x102 applet Acq_DualCLHSx1AreaRAW"));
    EXPECT_EQ(slave.backends.count_calls("init_slave 0"), 2);
    EXPECT_EQ(slave.dc.get_grabber(0)->use_count, 2);
    EXPECT_EQ(siso.opens.size(), 2u); // master and slave hold it
    EXPECT_NE(slave.dc.get_grabber_port(0, 1), nullptr);

    // KAYA: the runtime's own open, without a slave flag.
    ASSERT_EQ(slave.dc.assign_camera_ports(1), QVR_NOERROR);
    // The Kaya open carries no slave flag, and only port 2, the camera's own port, enters the
    // table.
    EXPECT_TRUE(slave.backends.called("kaya_device_scan"));
    EXPECT_TRUE(slave.backends.called("open kaya 1 board 0 flags 0x4 applet "));
    EXPECT_EQ(slave.dc.get_grabber_port(1, 0), nullptr); // only the camera's port enters the table
    EXPECT_NE(slave.dc.get_grabber_port(1, 2), nullptr);

    // DALSA boards take no second process.
    EXPECT_EQ(slave.dc.assign_camera_ports(2), kDcNotInitialized);
    EXPECT_EQ(slave.dc.get_grabber(2), nullptr);

    // Pairs are (grabber, port): releasing both Siso ports deletes the slave's grabber and leaves
    // only the master's open.
    const grabber_port_pair pairs[] = {{0, 0}, {0, 1}};
    EXPECT_EQ(slave.dc.release_camera_ports(2, pairs), QVR_NOERROR);
    EXPECT_EQ(slave.dc.get_grabber(0), nullptr);
    EXPECT_EQ(siso.opens.size(), 1u);
    const grabber_port_pair kaya_pair[] = {{1, 2}};
    EXPECT_EQ(slave.dc.release_camera_ports(1, kaya_pair), QVR_NOERROR);
    EXPECT_EQ(slave.dc.get_grabber(1), nullptr);
}

TEST(CameraConfig, KayaBoardForOneProcessRefusesTheSlave) {
    FakeMachine m;
    FakeBoard& kaya = m.add_board(GrabberVendor::Kaya, 0);
    // The board opens for one process only, so the slave's assignment fails and leaves no grabber
    // or port behind.
    kaya.refuse_second_open = true;
    FakeCamera& cam = m.add_camera("2", 1, {config_entry(1)});
    m.cable(cam, 0, kaya, 0);
    m.waits.advance(100);
    Process master(m, 1);
    ASSERT_EQ(master.discover(), QVR_NOERROR);
    Process slave(m, 2);
    EXPECT_EQ(slave.dc.assign_camera_ports(0), QVR_ERROR_DRIVER_NOTINIT);
    EXPECT_EQ(slave.dc.get_grabber(0), nullptr);
    EXPECT_EQ(slave.dc.get_grabber_port(0, 0), nullptr);
    EXPECT_EQ(kaya.opens.size(), 1u);
}

// A slave process ending its device-control object gives back its boards
// before the runtimes go.
TEST(CameraConfig, SlaveCloseEndsItsGrabberObjectsBeforeTheRuntimes) {
    FakeMachine m;
    FakeBoard& siso = m.add_board(GrabberVendor::Siso, 0);
    FakeCamera& cam = m.add_camera("1", 1, {config_entry(1)});
    m.cable(cam, 0, siso, 0);
    m.waits.advance(100);
    Process master(m, 1);
    ASSERT_EQ(master.discover(), QVR_NOERROR);
    {
        Process slave(m, 2);
        ASSERT_EQ(slave.dc.assign_camera_ports(0), QVR_NOERROR);
        ASSERT_EQ(siso.opens.count(2), 1u);
        // close ends the slave's grabber objects, so the board loses the slave's open before
        // free_loaders, the last backend call.
        EXPECT_EQ(slave.dc.close(), QVR_NOERROR);
        EXPECT_EQ(slave.dc.get_grabber(0), nullptr);
        EXPECT_EQ(siso.opens.count(2), 0u);
        const std::vector<std::string>& calls = slave.backends.calls;
        EXPECT_EQ(calls.back(), "free_loaders");
    }
    // The master's grabber object is its own; its use_count stays 0, since the master never called
    // assign_camera_ports.
    EXPECT_EQ(master.dc.get_grabber(0)->use_count, 0);
}

} // namespace
} // namespace qvr::test
