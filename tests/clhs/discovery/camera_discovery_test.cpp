/*
 * Tests for discovering CLHS cameras. Each test builds a FakeMachine out of boards, cameras,
 * cables and a fake clock (`waits`), then drives a Process's `dc` through the steps in order:
 * find_clhs_grabber, find_clhs_camera, then config_autoselect or config_lldevice_select, then
 * config_clhs_camera. p.discover() is used where a test needs the whole run and not the single
 * steps. The checks read the shared block's port, camera and grabber records, the master and
 * camera counts, and the log of backend calls. Some tests run discovery again on the same Process,
 * so camera records, numbers and lost flags are checked as they carry over between runs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/clhs/discovery/discovery_fixture.h"

namespace qvr::test {
namespace {

using namespace qvr::clhs;

// Builds a string from a fixed 64-char record field. It stops at the first NUL, or takes all 64
// chars if the field has none, so an unterminated field is never read past its end.
std::string text(const char (&field)[64]) {
    return std::string(field, strnlen(field, sizeof field));
}

// True when a grabber/port assignment names board g and port p. The pair (-1, -1) marks an empty
// slot.
bool same_pair(const grabber_port_pair& pair, int g, int p) {
    return pair.grabber == g && pair.port == p;
}

// One one-port camera, shaped by `shape`, cabled to port 0 of a Silicon
// Software board: after a discovery its port is connected and it counts as a
// master exactly when `taken`.
void expect_single_camera_taken(const std::function<void(FakeCamera&)>& shape, bool taken) {
    // Advancing the clock 100 ms before the Process exists lets the link come up, so the fake
    // camera's state alone decides the outcome.
    FakeMachine m;
    FakeBoard& siso = m.add_board(GrabberVendor::Siso, 0);
    FakeCamera& cam = m.add_camera("8008", 1, {config_entry(1)});
    shape(cam);
    m.cable(cam, 0, siso, 0);
    m.waits.advance(100);
    Process p(m);
    ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
    ASSERT_EQ(p.dc.find_clhs_camera(), QVR_NOERROR);
    EXPECT_EQ((p.port(0, 0).flags & DC_GRABBER_PORT_FLAG_CONNECTED) != 0, taken);
    // Starts at -1 so the check fails if mastercount leaves the value unwritten.
    int masters = -1;
    ASSERT_EQ(p.dc.mastercount(&masters), QVR_NOERROR);
    EXPECT_EQ(masters, taken ? 1 : 0);
}

// ---- one camera --------------------------------------------------------------------

TEST(CameraDiscovery, OnePortCameraFillsItsRecordsAndIsConfigured) {
    // Walks one camera through every stage. Its records fill during find_clhs_camera, it is
    // counted as a camera only after a configuration is chosen, and its number and LL device id
    // are written by config_clhs_camera.
    FakeMachine m;
    FakeBoard& siso = m.add_board(GrabberVendor::Siso, 0);
    FakeCamera& cam = m.add_camera("20250011", 1, {config_entry(1)});
    cam.width = 1024;
    cam.height = 512;
    cam.bits_per_pixel = 12;
    m.cable(cam, 0, siso, 0);
    Process p(m);
    ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
    ASSERT_EQ(p.dc.find_clhs_camera(), QVR_NOERROR);

    // The exact backend line shows how the Silicon Software board was opened, and start_connection
    // shows that the link wait ran through a connection thread.
    EXPECT_TRUE(p.backends.called("open siso 0 board 0 flags 0x2 applet Acq_DualCLHSx1AreaRAW"));
    EXPECT_TRUE(p.backends.called("start_connection 0"));
    const grabber_port_struct& r = p.port(0, 0);
    // A one-port camera's master port carries kFoundMaster plus the single-port flag and nothing
    // else.
    EXPECT_EQ(r.flags, kFoundMaster | DC_GRABBER_PORT_FLAG_SINGLE);
    EXPECT_EQ(text(r.vendor), "QVR");
    EXPECT_EQ(text(r.serial), "20250011");
    EXPECT_EQ(r.port_id, 0);
    EXPECT_EQ(r.avail_ports, 1);
    EXPECT_EQ(r.num_configs, 1);
    EXPECT_EQ(r.config_list[0], config_entry(1));
    // The uncabled neighbour port on the same board stays unconnected.
    EXPECT_EQ(p.port(0, 1).flags & DC_GRABBER_PORT_FLAG_CONNECTED, 0u);
    EXPECT_NE(std::strstr(p.block().grabber[0].name, "  SNr.:     51001"), nullptr);

    const camera_struct& c = p.camera(0);
    EXPECT_EQ(c.connected_ports, 1);
    EXPECT_TRUE(same_pair(c.grabber_port_assign[0], 0, 0));
    // Slot 1 is empty because the camera has only one port.
    EXPECT_TRUE(same_pair(c.grabber_port_assign[1], -1, -1));
    EXPECT_EQ(c.sensor_width, 1024u);
    EXPECT_EQ(c.sensor_height, 512u);
    EXPECT_EQ(c.bits_per_pixel, 12u);
    int n = 0;
    ASSERT_EQ(p.dc.mastercount(&n), QVR_NOERROR);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(p.dc.cameracount(&n), QVR_NOERROR);
    EXPECT_EQ(n, 0); // no configuration chosen yet

    ASSERT_EQ(p.dc.config_autoselect(), QVR_NOERROR);
    EXPECT_EQ(c.selected_config, 0);
    EXPECT_EQ(c.camera_index, 0);
    ASSERT_EQ(p.dc.config_clhs_camera(), QVR_NOERROR);
    // The camera's actual configuration already equals the chosen one, so configuring writes
    // nothing that forces a hotplug.
    EXPECT_EQ(cam.hotplugs, 0); // already in its configuration
    EXPECT_EQ(c.qvr_number, 0);
    EXPECT_EQ(c.acquire_ports, 1);
    // The same id lands both in the camera and in its port record. Across these tests the asserted
    // ids fit the selected configuration in the upper 16 bits and the camera index plus one in the
    // lower 16.
    EXPECT_EQ(cam.lldevice_id, 0x00000001u);
    EXPECT_EQ(r.LLDeviceID, 0x00000001u);
    EXPECT_EQ(p.dc.get_grabber_port(0, 0)->camera_index, 0);
    ASSERT_EQ(p.dc.cameracount(&n), QVR_NOERROR);
    EXPECT_EQ(n, 1);
}

// A camera whose actual configuration uses fewer ports than are cabled: the
// wider configuration is chosen, written, the links restart and the slave
// link is waited for.
TEST(CameraDiscovery, SmallerActualConfigurationIsWidened) {
    FakeMachine m;
    FakeBoard& siso = m.add_board(GrabberVendor::Siso, 0);
    // The trailing 0 starts the camera in its one-port configuration, although two ports are
    // cabled.
    FakeCamera& cam = m.add_camera("30000001", 2, {config_entry(1), config_entry(2)}, 0);
    cam.link_up_ms = 1500;
    cam.slave_link_extra_ms = 1000; // the slave link is still training after the master came up
    m.cable(cam, 0, siso, 0);
    m.cable(cam, 1, siso, 1);
    m.waits.advance(2000);
    Process p(m);
    ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
    ASSERT_EQ(p.dc.find_clhs_camera(), QVR_NOERROR);
    const camera_struct& c = p.camera(0);
    EXPECT_EQ(c.connected_ports, 2);
    EXPECT_TRUE(same_pair(c.grabber_port_assign[1], 0, 1));
    // The second port is assigned to the camera but is not a master, so the master count stays
    // one.
    EXPECT_EQ(p.port(0, 1).flags & (DC_GRABBER_PORT_FLAG_MASTER | DC_GRABBER_PORT_FLAG_ASSIGNED),
              DC_GRABBER_PORT_FLAG_ASSIGNED);

    ASSERT_EQ(p.dc.config_autoselect(), QVR_NOERROR);
    // Index 1, the two-port entry, wins because both cabled ports can carry it.
    EXPECT_EQ(c.selected_config, 1);
    const std::uint32_t before = m.waits.tick_ms();
    ASSERT_EQ(p.dc.config_clhs_camera(), QVR_NOERROR);
    EXPECT_EQ(cam.hotplugs, 1);
    EXPECT_EQ(cam.actual, 1);
    EXPECT_GE(m.waits.tick_ms() - before, 1200u); // 200 + 2 x 500 ms after the hotplug
    EXPECT_EQ(p.port(0, 0).actual_config, 1);     // read again after the restart
    EXPECT_EQ(c.acquire_ports, 2);
    EXPECT_EQ(cam.lldevice_id, 0x00010001u);
    EXPECT_EQ(p.port(0, 1).LLDeviceID, 0x00010001u); // read through every port
    EXPECT_NE(p.port(0, 1).flags & DC_GRABBER_PORT_FLAG_CONNECTED, 0u);
    EXPECT_EQ(p.dc.get_grabber_port(0, 1)->camera_index, 0);
    EXPECT_EQ(p.dc.get_grabber_port(0, 1)->link_timeout_ms, 3050); // the slave link was waited for
}

// The configuration written is the camera's own configuration number, not the
// place of the choice among the valid ones: a list whose first entry needs
// more ports than are cabled shows the difference.
TEST(CameraDiscovery, SelectedConfigIsTheCamerasConfigurationNumber) {
    FakeMachine m;
    FakeBoard& siso = m.add_board(GrabberVendor::Siso, 0);
    FakeCamera& cam = m.add_camera("30000002", 2, {config_entry(2), config_entry(1)}, 0);
    m.cable(cam, 0, siso, 0); // camera port 1 is not cabled
    m.waits.advance(100);
    Process p(m);
    ASSERT_EQ(p.discover(), QVR_NOERROR);
    EXPECT_EQ(p.camera(0).selected_config, 1);
    EXPECT_EQ(cam.actual, 1);
    EXPECT_EQ(p.camera(0).qvr_number, 0);
    EXPECT_EQ(p.camera(0).acquire_ports, 1);
}

// Each case builds a camera with `cabled` ports, cables port k to KAYA port k, and checks which
// list index config_autoselect picks. The case names read config_entry(n) as an n-port
// configuration.
TEST(CameraDiscovery, ConfigurationChoice) {
    const struct {
        const char* name;
        std::vector<std::uint64_t> configs;
        // Used both as the camera's port count and as the number of one-to-one cables.
        int cabled;
        // The camera's actual configuration when discovery starts. The second case shows it does
        // not sway the choice between equal entries.
        int actual;
        // Expected index into the configuration list, or kNoConfig.
        int selected;
    } cases[] = {
        {"both valid, the wider wins", {config_entry(1), config_entry(2)}, 2, 0, 1},
        {"two one-port configurations: the first", {config_entry(1), config_entry(1)}, 2, 1, 0},
        {"wider than the first, the last of them wins",
         {config_entry(1), config_entry(4), config_entry(2)},
         4,
         0,
         2},
        {"nothing fits", {config_entry(2)}, 1, 0, kNoConfig},
        {"empty places are skipped", {0, config_entry(1), 0, config_entry(2)}, 2, 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m;
        FakeBoard& kaya = m.add_board(GrabberVendor::Kaya, 0);
        // Case three: with four ports cabled, the list 1, 4, 2 has entries 1 and 2 both wider than
        // the first, and index 2, the later one, is picked over the wider 4-port entry. Case five:
        // zero entries at indexes 0 and 2 are passed over, and index 3 is picked.
        FakeCamera& cam = m.add_camera("30000003", c.cabled, c.configs, c.actual);
        for (int k = 0; k < c.cabled; ++k)
            m.cable(cam, k, kaya, k);
        m.waits.advance(100);
        Process p(m);
        ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
        ASSERT_EQ(p.dc.find_clhs_camera(), QVR_NOERROR);
        ASSERT_EQ(p.dc.config_autoselect(0), QVR_NOERROR);
        EXPECT_EQ(p.camera(0).selected_config, c.selected);
    }
}

// ---- several cameras, several boards ------------------------------------------------------

TEST(CameraDiscovery, TwoCamerasOnOneBoardAreNumberedInOrder) {
    // Cameras are cabled in reverse order, so the check proves that records and numbers follow
    // grabber port order and not the order the cameras were added.
    FakeMachine m;
    FakeBoard& siso = m.add_board(GrabberVendor::Siso, 0);
    FakeCamera& a = m.add_camera("1001", 1, {config_entry(1)});
    FakeCamera& b = m.add_camera("1002", 1, {config_entry(1)});
    m.cable(a, 0, siso, 1);
    m.cable(b, 0, siso, 0);
    m.waits.advance(100);
    Process p(m);
    ASSERT_EQ(p.discover(), QVR_NOERROR);
    EXPECT_TRUE(same_pair(p.camera(0).grabber_port_assign[0], 0, 0));
    EXPECT_EQ(text(p.port(0, 0).serial), "1002");
    EXPECT_EQ(p.camera(0).qvr_number, 0);
    EXPECT_EQ(p.camera(1).qvr_number, 1);
    // Camera a sits on port 1 and gets the second record, hence the low half 2.
    EXPECT_EQ(a.lldevice_id, 0x00000002u);
    // Both ports of the board carry the single-port rule.
    EXPECT_NE(p.port(0, 1).flags & DC_GRABBER_PORT_FLAG_SINGLE, 0u);
    EXPECT_EQ(p.dc.enable_port(0, 0, 0), QVR_NOERROR);
    EXPECT_EQ(p.dc.enable_port(0, 0, 1), kDcWrongValue); // port 1 is enabled, connected, assigned
}

// A four-port camera is split over two boards of the same vendor, two ports on each. Slot 3 is
// assigned to board 1, port 1 for both vendors, even where those ports end up locked.
TEST(CameraDiscovery, CameraOverTwoBoards) {
    const struct {
        const char* name;
        GrabberVendor vendor;
        int selected;
        std::uint32_t slave_locked;
    } cases[] = {
        // Silicon Software slave ports may lie on another board.
        {"Silicon Software", GrabberVendor::Siso, 2, 0},
        // KAYA slave ports must share the master's board: the ports on the
        // other board are locked, the 2-port configuration is left.
        {"KAYA", GrabberVendor::Kaya, 1, DC_GRABBER_PORT_FLAG_LOCKED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m;
        FakeBoard& b0 = m.add_board(c.vendor, 0);
        FakeBoard& b1 = m.add_board(c.vendor, 1);
        FakeCamera& cam =
            m.add_camera("4004", 4, {config_entry(1), config_entry(2), config_entry(4)}, 0);
        m.cable(cam, 0, b0, 0);
        m.cable(cam, 1, b0, 1);
        m.cable(cam, 2, b1, 0);
        m.cable(cam, 3, b1, 1);
        m.waits.advance(100);
        Process p(m);
        ASSERT_EQ(p.discover(), QVR_NOERROR);
        const camera_struct& cr = p.camera(0);
        EXPECT_EQ(cr.connected_ports, 4);
        EXPECT_TRUE(same_pair(cr.grabber_port_assign[3], 1, 1));
        // Only ports on the second board can be locked. The master board's port 1 never is.
        EXPECT_EQ(p.port(1, 0).flags & DC_GRABBER_PORT_FLAG_LOCKED, c.slave_locked);
        EXPECT_EQ(p.port(0, 1).flags & DC_GRABBER_PORT_FLAG_LOCKED, 0u);
        EXPECT_EQ(cr.selected_config, c.selected);
        EXPECT_EQ(cam.actual, c.selected);
        EXPECT_EQ(cr.qvr_number, 0);
        int masters = 0;
        ASSERT_EQ(p.dc.mastercount(&masters), QVR_NOERROR);
        EXPECT_EQ(masters, 1);
    }
}

// A board whose applet needs two links of one camera.
TEST(CameraDiscovery, SingleAppletNeedsTwoLinksOfOneCamera) {
    // With required_ports = 2 the camera counts only when both board ports carry links of one and
    // the same camera. One link, or links from two cameras, leave the master port unconnected and
    // the master count zero.
    const struct {
        const char* name;
        bool second_link;
        bool other_camera;
        int cameras;
    } cases[] = {
        {"both links of one camera", true, false, 1},
        {"one link", false, false, 0},
        {"links of two cameras", true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m;
        FakeBoard& siso = m.add_board(GrabberVendor::Siso, 0);
        siso.required_ports = 2;
        FakeCamera& cam = m.add_camera("5005", 2, {config_entry(2)});
        FakeCamera& other = m.add_camera("5006", 2, {config_entry(2)});
        m.cable(cam, 0, siso, 0);
        if (c.second_link)
            m.cable(c.other_camera ? other : cam, 1, siso, 1);
        m.waits.advance(100);
        Process p(m);
        ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
        ASSERT_EQ(p.dc.find_clhs_camera(), QVR_NOERROR);
        int masters = -1;
        ASSERT_EQ(p.dc.mastercount(&masters), QVR_NOERROR);
        EXPECT_EQ(masters, c.cameras);
        EXPECT_EQ(p.port(0, 0).flags & DC_GRABBER_PORT_FLAG_CONNECTED,
                  c.cameras == 1 ? DC_GRABBER_PORT_FLAG_CONNECTED : 0u);
        if (c.cameras == 1) {
            EXPECT_EQ(p.camera(0).connected_ports, 2);
        }
    }
}

// The camera's port 2 reports id 5, which lies outside the camera's port slots, so no slot takes
// it. Grabber port 3, which reports id 2, fills slot 2 and grabber port 2 stays unassigned, which
// leaves three connected ports.
TEST(CameraDiscovery, PortIdsBeyondTheCameraTableGiveNoSlaveEntry) {
    FakeMachine m;
    FakeBoard& kaya = m.add_board(GrabberVendor::Kaya, 0);
    FakeCamera& cam = m.add_camera("6006", 4, {config_entry(1)});
    cam.port_ids = {0, 1, 5, 2};
    for (int k = 0; k < 4; ++k)
        m.cable(cam, k, kaya, k);
    m.waits.advance(100);
    Process p(m);
    ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
    ASSERT_EQ(p.dc.find_clhs_camera(), QVR_NOERROR);
    const camera_struct& c = p.camera(0);
    EXPECT_EQ(c.connected_ports, 3);
    EXPECT_TRUE(same_pair(c.grabber_port_assign[1], 0, 1));
    EXPECT_TRUE(same_pair(c.grabber_port_assign[2], 0, 3)); // the port reporting id 2
    EXPECT_EQ(p.port(0, 2).flags & DC_GRABBER_PORT_FLAG_ASSIGNED, 0u);
    char info[80];
    // Reads the info text for grabber 0, port 3 into an 80-byte buffer. Only its first 32
    // characters are compared.
    ASSERT_EQ(p.dc.get_camera_info(0, 3, info, sizeof info), QVR_NOERROR);
    EXPECT_EQ(std::string(info).substr(0, 32), "   0000       0001       0002   ");
}

// The cases mark the accepted limits: one to four ports, up to 32 configurations, and an actual
// configuration from 0 to 31. Zero, five, 33, 32 and -1 each leave the port unconnected.
TEST(CameraDiscovery, CameraNumbersBeyondTheTablesAreRefused) {
    // A camera whose bootstrap numbers would index beyond the port or
    // configuration tables is refused: its port stays unconnected.
    const struct {
        const char* name;
        int avail_ports, num_configs, actual;
        bool taken;
    } cases[] = {
        {"four ports", 4, -1, 0, true},
        {"no port", 0, -1, 0, false},
        {"five ports", 5, -1, 0, false},
        {"32 configurations", 1, 32, 0, true},
        {"33 configurations", 1, 33, 0, false},
        {"actual configuration 31", 1, -1, 31, true},
        {"actual configuration 32", 1, -1, 32, false},
        {"negative actual configuration", 1, -1, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_single_camera_taken(
            [&](FakeCamera& cam) {
                // Sets both `actual` and `next` on the fake, so the value still holds if it would
                // be read again after a restart.
                cam.actual = cam.next = c.actual;
                cam.avail_ports = c.avail_ports;
                cam.num_configs = c.num_configs;
            },
            c.taken);
    }
}

// ---- registers -------------------------------------------------------------------

TEST(CameraDiscovery, BootRegisterReadsRetryOnceAndFailuresLeaveThePortUnconnected) {
    // Each case makes reads at one boot-register address fail a number of times. One failure of
    // the first read is absorbed by a retry but two are not. A failing serial read or last
    // configuration entry refuses the camera, while a failing middle entry does not.
    const struct {
        const char* name;
        std::uint64_t address;
        int failures;
        bool connected;
    } cases[] = {
        {"first read fails once", 0x0000, 1, true},
        {"first read fails twice", 0x0000, 2, false},
        {"serial read fails", 0x0144, -1, false},
        {"last configuration entry fails", 0x1001C + 8 * 31, -1, false},
        {"one middle configuration entry fails", 0x1001C + 8 * 3, -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_single_camera_taken(
            [&](FakeCamera& cam) {
                cam.failing_reads = {c.address};
                cam.failing_reads_left = c.failures;
            },
            c.connected);
    }
}

// ---- lost and returning cameras ------------------------------------------------------------

TEST(CameraDiscovery, LostCameraKeepsItsRecordAndComesBackOnAnotherPort) {
    // Runs discovery again after unplugging. The camera keeps its record and number but is flagged
    // lost, loses its chosen configuration, and cannot be found by number.
    FakeMachine m;
    FakeBoard& siso = m.add_board(GrabberVendor::Siso, 0);
    FakeCamera& cam = m.add_camera("8008", 1, {config_entry(1)});
    m.cable(cam, 0, siso, 0);
    m.waits.advance(100);
    Process p(m);
    ASSERT_EQ(p.discover(), QVR_NOERROR);
    ASSERT_EQ(p.camera(0).qvr_number, 0);

    m.unplug_cable(siso, 0);
    ASSERT_EQ(p.discover(), QVR_NOERROR);
    const camera_struct& c = p.camera(0);
    EXPECT_EQ(c.cam_flags & (CAMERA_LOST | CAMERA_MASTER_LOST), CAMERA_LOST | CAMERA_MASTER_LOST);
    EXPECT_EQ(c.selected_config, kNoConfig);
    EXPECT_EQ(c.qvr_number, 0);
    EXPECT_EQ(p.dc.get_camera_from_qvrnumber(0), nullptr); // its master port is not connected
    int cameras = -1;
    ASSERT_EQ(p.dc.cameracount(&cameras), QVR_NOERROR);
    EXPECT_EQ(cameras, 0);

    // A new camera meanwhile does not take the lost camera's record.
    FakeCamera& other = m.add_camera("8009", 1, {config_entry(1)});
    // The new camera on the freed port gets a fresh record 1 and number 1 instead of reusing
    // record 0.
    m.cable(other, 0, siso, 0);
    m.waits.advance(100);
    ASSERT_EQ(p.discover(), QVR_NOERROR);
    EXPECT_EQ(text(p.port(0, 0).serial), "8009");
    EXPECT_TRUE(same_pair(p.camera(1).grabber_port_assign[0], 0, 0));
    EXPECT_EQ(p.camera(1).qvr_number, 1);
    EXPECT_NE(c.cam_flags & CAMERA_LOST, 0u);

    // The lost camera returns on port 1: its old record and number.
    m.cable(cam, 0, siso, 1);
    m.waits.advance(100);
    ASSERT_EQ(p.discover(), QVR_NOERROR);
    EXPECT_EQ(c.cam_flags & (CAMERA_LOST | CAMERA_MASTER_LOST), 0u);
    EXPECT_TRUE(same_pair(c.grabber_port_assign[0], 0, 1));
    EXPECT_TRUE(same_pair(p.camera(1).grabber_port_assign[0], 0, 0));
    EXPECT_EQ(p.camera(2).connected_ports, 0);
    EXPECT_EQ(c.qvr_number, 0);
    EXPECT_EQ(c.selected_config, 0);
    EXPECT_EQ(cam.lldevice_id, 0x00000001u);
    EXPECT_EQ(p.dc.get_camera_from_qvrnumber(0), &c);
    EXPECT_EQ(p.dc.get_camera_from_qvrnumber(1), &p.camera(1));
    int masters = -1;
    ASSERT_EQ(p.dc.mastercount(&masters), QVR_NOERROR);
    EXPECT_EQ(masters, 2);
}

// A camera held open (or only numbered) keeps its record through every new
// discovery, and its port is never given a second record.
TEST(CameraDiscovery, CamerasInUseAreNotFoundTwice) {
    // Camera b on port 0 gets record 0 and the two-port camera a gets record 1. Marking record 1
    // as used from the application must survive three further discoveries without a duplicate
    // record or a lost flag.
    FakeMachine m;
    FakeBoard& kaya = m.add_board(GrabberVendor::Kaya, 0);
    FakeCamera& a = m.add_camera("9001", 2, {config_entry(2)});
    FakeCamera& b = m.add_camera("9002", 1, {config_entry(1)});
    m.cable(a, 0, kaya, 2);
    m.cable(a, 1, kaya, 3);
    m.cable(b, 0, kaya, 0);
    m.waits.advance(100);
    Process p(m);
    ASSERT_EQ(p.discover(), QVR_NOERROR);
    ASSERT_EQ(p.camera(0).qvr_number, 0);
    ASSERT_EQ(p.camera(1).qvr_number, 1);
    p.camera(1).cam_flags |= CAMERA_USED_FROM_APP;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(p.discover(), QVR_NOERROR);
        int masters = -1;
        ASSERT_EQ(p.dc.mastercount(&masters), QVR_NOERROR);
        EXPECT_EQ(masters, 2);
        EXPECT_EQ(p.camera(0).connected_ports, 1);
        EXPECT_EQ(p.camera(1).connected_ports, 2);
        EXPECT_EQ(p.camera(2).connected_ports, 0);
        EXPECT_NE(p.camera(1).cam_flags & CAMERA_USED_FROM_APP, 0u);
    }
}

// A camera that reboots while discovery runs: its links are down (not found),
// and the next discovery finds it again under its number.
TEST(CameraDiscovery, CameraRebootingDuringDiscoveryIsFoundByTheNextOne) {
    FakeMachine m;
    FakeBoard& siso = m.add_board(GrabberVendor::Siso, 0);
    FakeCamera& cam = m.add_camera("1111", 1, {config_entry(1)});
    m.cable(cam, 0, siso, 0);
    m.waits.advance(100);
    Process p(m);
    ASSERT_EQ(p.discover(), QVR_NOERROR);
    // Puts the link's next rise 5000 ms ahead, so the second discovery sees the port down and
    // flags the camera lost.
    cam.link_up_at[0] = m.waits.tick_ms() + 5000; // rebooting
    ASSERT_EQ(p.discover(), QVR_NOERROR);
    EXPECT_NE(p.camera(0).cam_flags & CAMERA_LOST, 0u);
    // 6000 ms passes the link-up time, so the third discovery finds the camera again on its old
    // record with all flags cleared.
    m.waits.advance(6000);
    ASSERT_EQ(p.discover(), QVR_NOERROR);
    EXPECT_EQ(p.camera(0).cam_flags, 0u);
    EXPECT_EQ(p.camera(0).qvr_number, 0);
    EXPECT_EQ(p.camera(1).connected_ports, 0);
}

// ---- configuration from the LL device id ---------------------------------------------------

TEST(CameraDiscovery, LlDeviceSelectFollowsAConfiguredCamera) {
    // A four-port camera with all ports cabled starts in configuration 2, and
    // config_lldevice_select is then driven through three LL device id states.
    FakeMachine m;
    FakeBoard& kaya = m.add_board(GrabberVendor::Kaya, 0);
    FakeCamera& cam =
        m.add_camera("1212", 4, {config_entry(1), config_entry(2), config_entry(4)}, 2);
    for (int k = 0; k < 4; ++k)
        m.cable(cam, k, kaya, k);
    m.waits.advance(100);
    Process p(m);
    ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
    ASSERT_EQ(p.dc.find_clhs_camera(), QVR_NOERROR);

    // Not configured before (LL device id 0): the actual configuration stays.
    p.camera(0).selected_config = kNoConfig;
    ASSERT_EQ(p.dc.config_lldevice_select(), QVR_NOERROR);
    EXPECT_EQ(p.camera(0).selected_config, 2);

    // Configured as camera 0 in configuration 1: the walk stops there.
    p.port(0, 0).LLDeviceID = (1u << 16) | 1u;
    ASSERT_EQ(p.dc.config_lldevice_select(0), QVR_NOERROR);
    EXPECT_EQ(p.camera(0).selected_config, 1);

    // A camera claiming more configurations than the list holds.
    p.port(0, 0).num_configs = 40;
    p.port(0, 0).LLDeviceID = (2u << 16) | 1u;
    ASSERT_EQ(p.dc.config_lldevice_select(0), QVR_NOERROR);
    EXPECT_EQ(p.camera(0).selected_config, 2);
}

// ---- check_port_connection ------------------------------------------------------------------

TEST(CameraDiscovery, CheckPortConnection) {
    // Grabber 0 is the Silicon Software board with the camera on its port 1. Grabber 1 is the KAYA
    // board with nothing cabled.
    FakeMachine m;
    FakeBoard& siso = m.add_board(GrabberVendor::Siso, 0);
    m.add_board(GrabberVendor::Kaya, 0);
    FakeCamera& cam = m.add_camera("1313", 1, {config_entry(1)});
    cam.lldevice_id = 0x00020003;
    m.cable(cam, 0, siso, 1);
    m.waits.advance(100);
    Process p(m);
    ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);

    // No grabber object yet: opened and initialised without a reset.
    int connected = 0;
    ASSERT_EQ(p.dc.check_port_connection(0, 1, &connected), QVR_NOERROR);
    EXPECT_EQ(connected, 1);
    EXPECT_TRUE(p.backends.called("init_master 0 flags 0"));
    // Checking the connection also reads the camera's LL device id into the port record.
    EXPECT_EQ(p.port(0, 1).LLDeviceID, 0x00020003u);
    connected = 0;
    ASSERT_EQ(p.dc.check_port_connection(0, 0, &connected), QVR_NOERROR);
    EXPECT_EQ(connected, 0);

    // With the reset request: closed, opened again, the physical layer reset.
    connected = 0xABCD;
    const int opens = p.backends.count_calls("open siso 0");
    ASSERT_EQ(p.dc.check_port_connection(0, 1, &connected), QVR_NOERROR);
    // The call log must hold exactly one more open line than before, proving the board was opened
    // again.
    EXPECT_EQ(p.backends.count_calls("open siso 0"), opens + 1);
    EXPECT_TRUE(p.backends.called("init_master 0 flags 1"));
    EXPECT_EQ(connected, 0); // the link trains again after the reset
    m.waits.advance(100);
    connected = 0;
    ASSERT_EQ(p.dc.check_port_connection(0, 1, &connected), QVR_NOERROR);
    EXPECT_EQ(connected, 1);

    // KAYA without a camera: opened without the slave flag, not connected.
    connected = 1;
    ASSERT_EQ(p.dc.check_port_connection(1, 0, &connected), QVR_NOERROR);
    EXPECT_EQ(connected, 0);
    EXPECT_TRUE(p.backends.called("open kaya 1 board 0 flags 0x4 applet "));
}

TEST(CameraDiscovery, CheckPortConnectionMarksADalsaBoardThatCannotBeOpened) {
    // A DALSA board whose open fails: the call hands back the open error, zeroes `connected`, and
    // marks the grabber record as open-failed. Port index 4 is refused with kDcWrongValue.
    FakeMachine m;
    m.add_board(GrabberVendor::Dalsa, 1).open_result = QVR_ERROR_DRIVER_NOTINIT;
    Process p(m);
    ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
    int connected = 1;
    EXPECT_EQ(p.dc.check_port_connection(0, 0, &connected), QVR_ERROR_DRIVER_NOTINIT);
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(p.block().grabber[0].grabber_type, GRABBER_DALSA_OPEN_FAILED);
    EXPECT_EQ(p.dc.check_port_connection(0, 4, &connected), kDcWrongValue);
}

// find_clhs_grabber lists both boards. find_clhs_camera then clears the Silicon Software record,
// which could not be opened, marks the DALSA record open-failed, and leaves neither reachable
// through get_grabber. The discovery flag in the header is cleared once the run ends.
TEST(CameraDiscovery, GrabbersThatCannotBeOpenedAreDropped) {
    FakeMachine m;
    m.add_board(GrabberVendor::Siso, 0).open_result = QVR_ERROR_DRIVER_NOTINIT;
    FakeBoard& dalsa = m.add_board(GrabberVendor::Dalsa, 1);
    dalsa.open_result = QVR_ERROR_DRIVER_NOTINIT;
    Process p(m);
    ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
    ASSERT_EQ(p.block().grabber[1].grabber_type, GRABBER_DALSA);
    ASSERT_EQ(p.dc.find_clhs_camera(), QVR_NOERROR);
    EXPECT_EQ(p.block().grabber[0].grabber_type, 0u); // the record is cleared
    EXPECT_EQ(p.dc.get_grabber(0), nullptr);
    EXPECT_EQ(p.block().grabber[1].grabber_type, GRABBER_DALSA_OPEN_FAILED);
    EXPECT_EQ(p.dc.get_grabber(1), nullptr);
    EXPECT_EQ(p.block().header.dc_flags & DC_FLAG_CAMERA_DISCOVERY, 0u);
}

TEST(CameraDiscovery, ShortLinkTimingAndNoConnectionThreads) {
    FakeMachine m;
    m.add_board(GrabberVendor::Kaya, 0);
    // With GENERAL_SHORT_LINK_WAIT and find_clhs_camera(1), the links are waited for in one
    // wait_connection call with no start_connection. The port records get a 400 ms timeout and a
    // 25 ms poll.
    Process p(m, 1, GENERAL_SHORT_LINK_WAIT);
    ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
    ASSERT_EQ(p.dc.find_clhs_camera(1), QVR_NOERROR);
    EXPECT_EQ(p.backends.count_calls("start_connection"), 0);
    EXPECT_EQ(p.backends.count_calls("wait_connection"), 1);
    EXPECT_TRUE(p.backends.called("open kaya 0 board 0 flags 0x4 applet "));
    ASSERT_NE(p.dc.get_grabber_port(0, 3), nullptr);
    EXPECT_EQ(p.dc.get_grabber_port(0, 3)->link_timeout_ms, 400);
    EXPECT_EQ(p.dc.get_grabber_port(0, 3)->link_poll_ms, 25);
}

TEST(CameraDiscovery, DalsaBootRegisterReadsAreBracketedByThePortConnect) {
    FakeMachine m;
    FakeBoard& dalsa = m.add_board(GrabberVendor::Dalsa, 1, 2);
    FakeCamera& cam = m.add_camera("1414", 1, {config_entry(1)});
    m.cable(cam, 0, dalsa, 1);
    m.waits.advance(100);
    Process p(m);
    ASSERT_EQ(p.discover(), QVR_NOERROR);
    const auto& calls = p.backends.calls;
    // Returns the index of the first log line equal to `line`, or -1 when no line matches.
    auto at = [&](const std::string& line) {
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i] == line)
                return static_cast<int>(i);
        return -1;
    };
    EXPECT_GE(at("dalsa connect 0.1"), 0);
    // The connect line was found first, so a missing disconnect (-1) fails here. The disconnect
    // must come after the connect.
    EXPECT_GT(at("dalsa disconnect 0.1"), at("dalsa connect 0.1"));
    EXPECT_EQ(at("dalsa connect 0.0"), -1); // no link there
    EXPECT_EQ(p.camera(0).qvr_number, 0);
    // After discovery, scan_camera drives the DALSA backend scan for grabber 0.
    ASSERT_EQ(p.dc.scan_camera(), QVR_NOERROR);
    EXPECT_TRUE(p.backends.called("dalsa scan 0"));
}

} // namespace
} // namespace qvr::test
