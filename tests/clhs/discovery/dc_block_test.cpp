/*
 * Tests the shared-memory device-control block behind Cclhs_shmem. It covers who creates the block
 * and becomes master, how the open counts per object and per block move, and what happens when
 * processes close, are destroyed or are killed. It also checks how the table readers answer while
 * discovery flags are set. Each Dc pairs the object with its own general bits and a ManualWaits,
 * so waits are counted instead of slept. Cross-process cases start a peer executable that opens
 * the block with given arguments, signals a named ready event and runs until the test sets a quit
 * event. The DcTables fixture fills one grabber and one camera record by hand, so lookups are
 * checked without running discovery.
 */
#include "clhs/discovery/Cclhs_shmem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/sync.h"
#include "tests/clhs/grabbers/scripted_grabber.h"
#include "tests/support/manual_waits.h"

namespace qvr::clhs {
namespace {

// A device-control object whose close does not pause.
struct Dc {
    // Driver flags set through the object are ORed in here; DriverFlagsAccumulate reads the value
    // back.
    std::atomic<std::uint32_t> general_bits{0};
    test::ManualWaits waits;
    // Declared after general_bits and waits because it is constructed with references to both, so
    // they must already exist.
    Cclhs_shmem dc{general_bits, waits};
};

// Opens the block by name without creating it, so the tests can see whether the last close removed
// it.
bool block_exists() {
    return platform::SharedMemory::open_existing(kDcBlockName, kDcBlockSize).valid();
}

// ---- life cycle ------------------------------------------------------------------

TEST(DcBlockLifeCycle, FirstOpenCreatesAndIsMasterLaterOnesAttach) {
    // Precondition: no block is left from an earlier test, otherwise this object would attach as
    // slave instead of creating the block.
    ASSERT_FALSE(block_exists());
    Dc a;
    // Before open the shared count reads -1, not 0, so "not attached" is told apart from an empty
    // block.
    EXPECT_EQ(a.dc.get_open_count(), -1);
    ASSERT_EQ(a.dc.open(), QVR_NOERROR);
    EXPECT_EQ(a.dc.is_master(), 1);
    EXPECT_EQ(a.dc.get_open_count(), 1);
    const dc_block* b = a.dc.block();
    // The first opener sets the master bit and also marks the tables as being built; readers in
    // other objects wait until that bit is cleared.
    EXPECT_EQ(b->header.dc_flags, DC_FLAG_MASTER | DC_FLAG_TABLES_BUILDING);
    EXPECT_EQ(b->header.master_process_id, platform::current_process_id());
    for (const camera_struct& c : b->camera) {
        EXPECT_EQ(c.qvr_number, kNoQvrNumber);
        EXPECT_EQ(c.selected_config, kNoConfig);
        EXPECT_EQ(c.grabber_port_assign[0].grabber, -1); // no port: 0/0 would name one
    }

    Dc s;
    ASSERT_EQ(s.dc.open(), QVR_NOERROR);
    EXPECT_EQ(s.dc.is_master(), 0);
    // The count goes up once per attached object, so master plus slave gives 2.
    EXPECT_EQ(s.dc.get_open_count(), 2);

    // The master leaves: its flag goes, the block stays with its slave and
    // nobody takes the master role over.
    EXPECT_EQ(a.dc.close(), QVR_NOERROR);
    // The master's close goes through exactly one wait, counted on its own ManualWaits.
    EXPECT_EQ(a.waits.pauses(), 1u);
    EXPECT_EQ(s.dc.get_open_count(), 1);
    // Only the master bit goes; the block keeps its other flags.
    EXPECT_EQ(s.dc.block()->header.dc_flags & DC_FLAG_MASTER, 0u);
    Dc late;
    ASSERT_EQ(late.dc.open(), QVR_NOERROR);
    // The block still exists, so a newcomer attaches to it as slave instead of creating a new
    // block as master.
    EXPECT_EQ(late.dc.is_master(), 0);
    late.dc.close();
    s.dc.close();
    // The last close removes the block, so the next test starts without one.
    EXPECT_FALSE(block_exists());
}

TEST(DcBlockLifeCycle, NestedOpensOfOneObjectAreCounted) {
    Dc a;
    ASSERT_EQ(a.dc.open(), QVR_NOERROR);
    Dc other;
    ASSERT_EQ(other.dc.open(), QVR_NOERROR);
    // A second open of an object that is already attached nests on the object and does not attach
    // again.
    ASSERT_EQ(a.dc.open(), QVR_NOERROR);
    EXPECT_EQ(a.dc.get_instance_open_count(), 2);
    // The instance count is 2 while the block count stays 2, one each for a and other.
    EXPECT_EQ(a.dc.get_open_count(), 2); // one per object, not per open

    a.dc.close();
    EXPECT_NE(a.dc.block(), nullptr);
    // The first of two closes only drops the instance count; the object stays mapped and the block
    // count is unchanged.
    EXPECT_EQ(a.dc.get_open_count(), 2);
    a.dc.close();
    // The matching second close detaches: block() turns null and the block count drops for a.
    EXPECT_EQ(a.dc.block(), nullptr);
    EXPECT_EQ(a.dc.get_instance_open_count(), 0);
    EXPECT_EQ(other.dc.get_open_count(), 1);
    // A close too many changes nothing of the block.
    a.dc.close();
    EXPECT_EQ(other.dc.get_open_count(), 1);
}

TEST(DcBlockLifeCycle, DestructorReleasesWithoutClose) {
    Dc keeper;
    ASSERT_EQ(keeper.dc.open(), QVR_NOERROR);
    {
        Dc slave;
        ASSERT_EQ(slave.dc.open(), QVR_NOERROR);
        ASSERT_EQ(keeper.dc.get_open_count(), 2);
    }
    EXPECT_EQ(keeper.dc.get_open_count(), 1);
    keeper.dc.close();
}

TEST(DcBlockLifeCycle, DecrementOpenCountStopsAtOne) {
    Dc a;
    // An object that is not open answers -1.
    EXPECT_EQ(a.dc.decrement_open_count(), -1);
    ASSERT_EQ(a.dc.open(), QVR_NOERROR);
    Dc b;
    ASSERT_EQ(b.dc.open(), QVR_NOERROR);
    // With two openers the count goes from 2 to 1, and a second decrement leaves it at 1 instead
    // of going to 0.
    EXPECT_EQ(a.dc.decrement_open_count(), 1);
    EXPECT_EQ(a.dc.decrement_open_count(), 1);
    b.dc.close();
    a.dc.close();
}

// ---- across processes --------------------------------------------------------------

std::string peer_path() {
    // The peer program is looked up beside the test executable.
    return platform::executable_dir() + "/clhs_dc_peer";
}

struct Peer {
    // The event names carry this process's id, so two test runs at once do not share events.
    std::string tag = std::to_string(platform::current_process_id());
    platform::Event ready = platform::Event::create("dcpeer.ready." + tag, true, false);
    platform::Event quit = platform::Event::create("dcpeer.quit." + tag, true, false);
    platform::ChildProcess process;

    // Passes the master argument, the expected count, the flags to set and both event names, then
    // returns true only when the child started and signalled ready within 20 s.
    bool start(int master, int count, std::uint32_t flags) {
        process = platform::ChildProcess::start(
            peer_path(), {std::to_string(master), std::to_string(count), std::to_string(flags),
                          "dcpeer.ready." + tag, "dcpeer.quit." + tag});
        return process.valid() && ready.wait(20000) == platform::WaitResult::Signaled;
    }
    // Asks the peer to quit and returns its exit code, or -1 when it has not ended within 20 s.
    int finish() {
        quit.set();
        int code = -1;
        return process.wait(20000, &code) ? code : -1;
    }
};

TEST(DcBlockProcesses, SecondProcessAttachesAsSlave) {
    Dc a;
    ASSERT_EQ(a.dc.open(), QVR_NOERROR);
    Peer peer;
    // The peer attaches as a non-master (0) expecting a count of 2 and sets PORTS_ASSIGNED, which
    // shows in the master's flags.
    ASSERT_TRUE(peer.start(0, 2, DC_FLAG_PORTS_ASSIGNED));
    EXPECT_EQ(a.dc.get_open_count(), 2);
    EXPECT_EQ(a.dc.block()->header.dc_flags,
              DC_FLAG_MASTER | DC_FLAG_TABLES_BUILDING | DC_FLAG_PORTS_ASSIGNED);
    EXPECT_EQ(peer.finish(), 0);
    // After the peer exits its count is given back.
    EXPECT_EQ(a.dc.get_open_count(), 1);
    a.dc.close();
}

TEST(DcBlockProcesses, KilledMasterLeavesNoBlockBehind) {
    Peer peer;
    ASSERT_TRUE(peer.start(1, 1, DC_FLAG_PORTS_ASSIGNED));
    ASSERT_TRUE(block_exists());
    // The peer is the only opener and is killed, so no close runs in it.
    peer.process.kill();
    int code = 0;
    ASSERT_TRUE(peer.process.wait(20000, &code));

    Dc next;
    ASSERT_EQ(next.dc.open(), QVR_NOERROR);
    EXPECT_EQ(next.dc.is_master(), 1);
    EXPECT_EQ(next.dc.get_open_count(), 1);
    // Fresh flags show the killed master's PORTS_ASSIGNED is gone, so the block was created again
    // instead of reused.
    EXPECT_EQ(next.dc.block()->header.dc_flags,
              DC_FLAG_MASTER | DC_FLAG_TABLES_BUILDING); // a fresh block
    EXPECT_EQ(next.dc.block()->header.master_process_id, platform::current_process_id());
    next.dc.close();
}

TEST(DcBlockProcesses, KilledMasterWithSurvivingSlaveKeepsTheTables) {
    Peer peer;
    ASSERT_TRUE(peer.start(1, 1, DC_FLAG_PORTS_ASSIGNED));
    Dc slave;
    ASSERT_EQ(slave.dc.open(), QVR_NOERROR);
    EXPECT_EQ(slave.dc.is_master(), 0);
    peer.process.kill();
    // The test's slave keeps the block mapped across the kill, so the block and its tables
    // survive.
    ASSERT_TRUE(peer.process.wait(20000));
    // The slave still reads the tables; a newcomer attaches to them.
    EXPECT_NE(slave.dc.block()->header.dc_flags & DC_FLAG_PORTS_ASSIGNED, 0u);
    Dc next;
    ASSERT_EQ(next.dc.open(), QVR_NOERROR);
    // The block still exists, so the newcomer attaches and is not master.
    EXPECT_EQ(next.dc.is_master(), 0);
    next.dc.close();
    slave.dc.close();
}

// A fresh block's tables are not an answer for the other processes until the
// master's first discovery has ended or the master has left.
TEST(DcBlockProcesses, OthersCountCamerasOnlyOnceTheMasterHasBuiltTheTables) {
    Dc master;
    ASSERT_EQ(master.dc.open(), QVR_NOERROR);
    Dc reader;
    ASSERT_EQ(reader.dc.open(), QVR_NOERROR);
    ASSERT_EQ(reader.dc.is_master(), 0);
    int n = -1;
    EXPECT_EQ(master.dc.cameracount(&n), QVR_NOERROR);
    EXPECT_EQ(master.dc.mastercount(&n), QVR_NOERROR);
    // The master is never made to wait on its own building mark.
    EXPECT_EQ(master.dc.wait_for_tables(100), QVR_NOERROR);
    EXPECT_EQ(reader.dc.cameracount(&n), QVR_ERROR_DRIVER_DEVICEBUSY);
    EXPECT_EQ(reader.dc.mastercount(&n), QVR_ERROR_DRIVER_DEVICEBUSY);
    // While TABLES_BUILDING is set a non-master reader answers busy, and wait_for_tables gives up
    // after its timeout.
    EXPECT_EQ(reader.dc.wait_for_tables(100), QVR_ERROR_DRIVER_DEVICEBUSY);
    // wait_for_tables waits in 20 ms steps: 100 ms / 20 = 5 counted pauses before it answers busy.
    EXPECT_EQ(reader.waits.pauses(), 100u / 20u);

    // A discovery elsewhere is waited for too.
    master.dc.clear_block_flags(DC_FLAG_TABLES_BUILDING); // as the master's discovery ends
    EXPECT_EQ(reader.dc.cameracount(&n), QVR_NOERROR);
    master.dc.set_block_flags(DC_FLAG_CAMERA_CONFIG);
    // A CAMERA_CONFIG flag set by another object also makes wait_for_tables time out busy.
    EXPECT_EQ(reader.dc.wait_for_tables(100), QVR_ERROR_DRIVER_DEVICEBUSY);
    master.dc.clear_block_flags(DC_FLAG_CAMERA_CONFIG);
    const std::uint32_t pauses = reader.waits.pauses();
    EXPECT_EQ(reader.dc.wait_for_tables(100), QVR_NOERROR);
    // With no busy flag set, wait_for_tables returns at once and adds no pause.
    EXPECT_EQ(reader.waits.pauses(), pauses);

    // A master that leaves before its discovery ends takes the mark with it.
    Dc next_master;
    reader.dc.close();
    master.dc.close();
    ASSERT_EQ(next_master.dc.open(), QVR_NOERROR);
    ASSERT_EQ(next_master.dc.is_master(), 1);
    ASSERT_EQ(reader.dc.open(), QVR_NOERROR);
    // The reopened reader sees the new master's building mark and answers busy.
    EXPECT_EQ(reader.dc.cameracount(&n), QVR_ERROR_DRIVER_DEVICEBUSY);
    next_master.dc.close();
    // The master's close clears the building mark it set, so the remaining reader can count
    // cameras again.
    EXPECT_EQ(reader.dc.block()->header.dc_flags & DC_FLAG_TABLES_BUILDING, 0u);
    EXPECT_EQ(reader.dc.cameracount(&n), QVR_NOERROR);
    reader.dc.close();
}

// ---- tables ------------------------------------------------------------------------

// A master with one two-port grabber and a camera on both of its ports.
class DcTables : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m.dc.open(), QVR_NOERROR);
        b = m.dc.block();
        // Cleared as a finished discovery would clear it, so every reader answers from these
        // tables.
        b->header.dc_flags &= ~DC_FLAG_TABLES_BUILDING; // as after the master's discovery
        grabber_struct& g = b->grabber[0];
        g.grabber_type = GRABBER_SISO_AF2;
        g.port_num = 2;
        // The name field is 40 characters (GrabberAndPortReaders fills it completely).
        std::strcpy(g.name, "SISO ME5 Marathon AF2  SNr.:     12345");
        for (int p = 0; p < 2; ++p) {
            grabber_port_struct& port = g.port[p];
            // Both ports look found, enabled, cabled and assigned to a camera.
            port.flags = DC_GRABBER_PORT_FLAG_PRESENT | DC_GRABBER_PORT_FLAG_ENABLE |
                         DC_GRABBER_PORT_FLAG_CONNECTED | DC_GRABBER_PORT_FLAG_ASSIGNED;
            port.port_index = p;
            port.grabber_index = 0;
            port.port_id = p;
        }
        grabber_port_struct& master = g.port[0];
        // Port 0 holds the camera's data (identity, configs, actual config); port 1 carries only
        // its flags and ids.
        master.flags |= DC_GRABBER_PORT_FLAG_MASTER;
        std::strcpy(master.vendor, "QVR");
        std::strcpy(master.model, "CLHS-2");
        std::strcpy(master.serial, "20250001");
        master.avail_ports = 2;
        master.LLDeviceID = 0x1234;
        master.num_configs = 2;
        master.config_list[0] = 0x00300800; // one port
        master.config_list[1] = 0x00300801; // two ports
        // Index 1 selects 0x00300801, so acquire_ports = (0x801 & 7) + 1 = 2.
        master.actual_config = 1;

        camera_struct& c = b->camera[0];
        c.qvr_number = 0;
        c.connected_ports = 2;
        c.selected_config = 1;
        // The camera's ports 0 and 1 map to grabber 0 ports 0 and 1; {-1, -1} marks an unused
        // slot.
        c.grabber_port_assign[0] = {0, 0};
        c.grabber_port_assign[1] = {0, 1};
        c.grabber_port_assign[2] = {-1, -1};
        c.grabber_port_assign[3] = {-1, -1};
    }
    // The master is the last opener here, so its close removes the block for the next test.
    void TearDown() override { m.dc.close(); }

    Dc m;
    dc_block* b = nullptr;
};

TEST_F(DcTables, CountsAndBusyBits) {
    int n = -1;
    ASSERT_EQ(m.dc.grabbercount(&n), QVR_NOERROR);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(m.dc.portcount(&n), QVR_NOERROR);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(m.dc.mastercount(&n), QVR_NOERROR);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(m.dc.cameracount(&n), QVR_NOERROR);
    EXPECT_EQ(n, 1);

    // GRABBER_DISCOVERY makes the grabber and port readers busy but leaves camera readers
    // answering.
    m.dc.set_block_flags(DC_FLAG_GRABBER_DISCOVERY);
    EXPECT_EQ(m.dc.grabbercount(&n), QVR_ERROR_DRIVER_DEVICEBUSY);
    EXPECT_EQ(m.dc.portcount(&n), QVR_ERROR_DRIVER_DEVICEBUSY);
    EXPECT_EQ(m.dc.cameracount(&n), QVR_NOERROR);
    m.dc.clear_block_flags(DC_FLAG_GRABBER_DISCOVERY);

    // CAMERA_DISCOVERY makes the camera readers and config access busy but not the grabber count.
    m.dc.set_block_flags(DC_FLAG_CAMERA_DISCOVERY);
    char text[64];
    EXPECT_EQ(m.dc.cameracount(&n), QVR_ERROR_DRIVER_DEVICEBUSY);
    EXPECT_EQ(m.dc.mastercount(&n), QVR_ERROR_DRIVER_DEVICEBUSY);
    EXPECT_EQ(m.dc.get_camera_info(0, 0, text, sizeof text), QVR_ERROR_DRIVER_DEVICEBUSY);
    EXPECT_EQ(m.dc.get_actual_config(0), QVR_ERROR_DRIVER_DEVICEBUSY);
    EXPECT_EQ(m.dc.set_selected_config(0, 0), QVR_ERROR_DRIVER_DEVICEBUSY);
    EXPECT_EQ(m.dc.grabbercount(&n), QVR_NOERROR);
    // clear_block_flags returns the flags left: only MASTER, since SetUp already cleared
    // TABLES_BUILDING.
    EXPECT_EQ(m.dc.clear_block_flags(DC_FLAG_CAMERA_DISCOVERY), DC_FLAG_MASTER);
}

TEST_F(DcTables, ClosedObjectAnswersNotInitialized) {
    Dc closed;
    int n = 0;
    char text[8];
    EXPECT_EQ(closed.dc.grabbercount(&n), kDcNotInitialized);
    EXPECT_EQ(closed.dc.get_port_flags(0, 0, &n), kDcNotInitialized);
    EXPECT_EQ(closed.dc.get_camera_info(0, 0, text, sizeof text), kDcNotInitialized);
    EXPECT_EQ(closed.dc.enable_port(0, 0, 1), kDcNotInitialized);
    EXPECT_EQ(closed.dc.reset_clhs_camera(), kDcNotInitialized);
    EXPECT_EQ(closed.dc.get_camera(0), nullptr);
    // With no block, set_block_flags sets nothing and returns 0.
    EXPECT_EQ(closed.dc.set_block_flags(0x10), 0u);
}

TEST_F(DcTables, GrabberAndPortReaders) {
    int n = 0;
    ASSERT_EQ(m.dc.get_grabber_ports(0, &n), QVR_NOERROR);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(m.dc.get_grabber_ports(1, &n), kDcWrongValue);  // free record
    EXPECT_EQ(m.dc.get_grabber_ports(16, &n), kDcWrongValue); // beyond the table
    EXPECT_EQ(m.dc.get_grabber_ports(-1, &n), kDcWrongValue);

    ASSERT_EQ(m.dc.get_port_flags(0, 1, &n), QVR_NOERROR);
    // The port's flag word is returned as an int.
    EXPECT_EQ(static_cast<std::uint32_t>(n), b->grabber[0].port[1].flags);
    EXPECT_EQ(m.dc.get_port_flags(0, 2, &n), kDcWrongValue); // not present
    // Index 4 is past the four port records.
    EXPECT_EQ(m.dc.get_port_flags(0, 4, &n), kDcWrongValue);

    char name[12];
    // Pre-filled with 'x' so a missing terminator would show up in the comparison.
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(m.dc.get_grabber_name(0, name, sizeof name), QVR_NOERROR);
    EXPECT_STREQ(name, "SISO ME5 Ma"); // cut, and still terminated
    char full[64];
    ASSERT_EQ(m.dc.get_grabber_name(0, full, sizeof full), QVR_NOERROR);
    EXPECT_STREQ(full, b->grabber[0].name);
    // A name that fills its field without a terminator is still read safely.
    std::memset(b->grabber[0].name, 'N', sizeof b->grabber[0].name);
    ASSERT_EQ(m.dc.get_grabber_name(0, full, sizeof full), QVR_NOERROR);
    // The read stops at the 40-character field, so the copy is 40 'N's and is then terminated.
    EXPECT_EQ(std::string(full), std::string(40, 'N'));
}

TEST_F(DcTables, EnablePortOnSinglePortGrabber) {
    // With SINGLE set on the ports, only one port of the grabber may be enabled at a time.
    for (grabber_port_struct& p : b->grabber[0].port)
        p.flags |= DC_GRABBER_PORT_FLAG_SINGLE;
    grabber_port_struct& port1 = b->grabber[0].port[1];
    port1.flags &= ~DC_GRABBER_PORT_FLAG_ENABLE;
    // Port 0 is enabled, connected and assigned: port 1 may not join.
    EXPECT_EQ(m.dc.enable_port(0, 1, 1), kDcWrongValue);
    // The refused call leaves port 1 disabled.
    EXPECT_EQ(port1.flags & DC_GRABBER_PORT_FLAG_ENABLE, 0u);
    // Once port 0 is given up, it may.
    EXPECT_EQ(m.dc.enable_port(0, 0, 0), QVR_NOERROR);
    EXPECT_EQ(m.dc.enable_port(0, 1, 1), QVR_NOERROR);
    EXPECT_NE(port1.flags & DC_GRABBER_PORT_FLAG_ENABLE, 0u);
    // Without the single flag any port may be enabled.
    b->grabber[0].port[0].flags &= ~DC_GRABBER_PORT_FLAG_SINGLE;
    EXPECT_EQ(m.dc.enable_port(0, 0, 1), QVR_NOERROR);
    EXPECT_EQ(m.dc.enable_port(1, 0, 1), kDcNotInitialized); // free record
}

// One row of the get_camera_info table. what selects the text, length is the buffer size passed,
// result is the expected code, and text is the expected contents, or null when they are not
// checked.
struct InfoCase {
    const char* name;
    int what;
    int length;
    ErrorWord result;
    const char* text;
};

TEST_F(DcTables, CameraInfoTexts) {
    // For two ports the per-port texts are 21 characters, so 19 is too short and 21 leaves no room
    // for the terminating zero. The serial "20250001" needs 9 bytes, so 8 fails.
    const InfoCase cases[] = {
        {"vendor", 0, 64, QVR_NOERROR, "QVR"},
        {"model", 1, 64, QVR_NOERROR, "CLHS-2"},
        {"serial", 2, 64, QVR_NOERROR, "20250001"},
        {"serial does not fit with its zero", 2, 8, kDcWrongValue, nullptr},
        {"port ids", 3, 64, QVR_NOERROR, "   0000       0001   "},
        {"device ids, one port unassigned", 4, 64, QVR_NOERROR, "0x00001234    xxxx   "},
        {"grabber.port", 5, 64, QVR_NOERROR, "  00.00      00.01   "},
        {"shorter than ten per port", 3, 19, kDcWrongValue, nullptr},
        {"room for the pieces but not the zero", 3, 21, kDcWrongValue, nullptr},
        {"unknown what", 9, 64, QVR_NOERROR, ""},
    };
    // Port 1 is unassigned by default so the device-id row shows an xxxx placeholder for it; the
    // port-id and grabber.port rows mark it assigned again.
    b->grabber[0].port[1].flags &= ~DC_GRABBER_PORT_FLAG_ASSIGNED;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.what == 3 || c.what == 5) {
            b->grabber[0].port[1].flags |= DC_GRABBER_PORT_FLAG_ASSIGNED;
        } else {
            b->grabber[0].port[1].flags &= ~DC_GRABBER_PORT_FLAG_ASSIGNED;
        }
        char text[64] = {};
        EXPECT_EQ(m.dc.get_camera_info(0, c.what, text, c.length), c.result);
        if (c.text != nullptr) {
            EXPECT_STREQ(text, c.text);
        }
    }
    char text[64];
    EXPECT_EQ(m.dc.get_camera_info(1, 0, text, 64), kDcWrongValue); // no master port
    // Index 64 is past the camera table and answers kDcNotInitialized rather than kDcWrongValue.
    EXPECT_EQ(m.dc.get_camera_info(64, 0, text, 64), kDcNotInitialized);
    // A camera claiming more ports than a camera can have gets placeholders.
    b->grabber[0].port[0].avail_ports = 6;
    char wide[80];
    // Six ports make the text 65 characters, and the last slot is a placeholder.
    ASSERT_EQ(m.dc.get_camera_info(0, 3, wide, sizeof wide), QVR_NOERROR);
    EXPECT_EQ(std::string(wide).size(), 65u);
    EXPECT_EQ(std::string(wide).substr(55), "   xxxx   ");
}

TEST_F(DcTables, CameraLookups) {
    camera_struct* c = m.dc.get_camera(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->acquire_ports, 2);           // (config_list[actual] & 7) + 1
    b->grabber[0].port[0].actual_config = 40; // outside the list: left as it was
    EXPECT_EQ(m.dc.get_camera(0)->acquire_ports, 2);
    b->grabber[0].port[0].actual_config = 0;
    // Config 0 is 0x00300800: (0x800 & 7) + 1 = 1 port.
    EXPECT_EQ(m.dc.get_camera(0)->acquire_ports, 1);
    EXPECT_EQ(m.dc.get_camera(1), nullptr); // no connected ports
    EXPECT_EQ(m.dc.get_camera(64), nullptr);

    EXPECT_EQ(m.dc.get_camera_from_qvrnumber(0), &b->camera[0]);
    EXPECT_EQ(m.dc.get_camera_from_qvrnumber(5), nullptr);
    // Free records carry kNoQvrNumber, yet asking for it finds none of them.
    EXPECT_EQ(m.dc.get_camera_from_qvrnumber(kNoQvrNumber), nullptr);

    EXPECT_EQ(m.dc.get_camera_port(0, 1), &b->grabber[0].port[1]);
    // Camera port 2 has no assignment ({-1, -1}).
    EXPECT_EQ(m.dc.get_camera_port(0, 2), nullptr);
    EXPECT_EQ(m.dc.get_camera_port(0, 4), nullptr);

    // Follows the master port's actual_config, which was set to 0 above.
    EXPECT_EQ(m.dc.get_actual_config(0), 0u);
    EXPECT_EQ(m.dc.get_selected_config(0), 1u);
    EXPECT_EQ(m.dc.set_selected_config(0, 0), QVR_NOERROR);
    EXPECT_EQ(b->camera[0].selected_config, 0);
    // Camera 1 is a free record, so both reading and setting its selection fail.
    EXPECT_EQ(m.dc.get_selected_config(1), kDcWrongValue);
    EXPECT_EQ(m.dc.set_selected_config(1, 0), kDcWrongValue);

    // Readers accept the tables only while a master holds them or ports were assigned.
    m.dc.clear_block_flags(DC_FLAG_MASTER);
    EXPECT_EQ(m.dc.get_camera(0), nullptr);
    EXPECT_EQ(m.dc.get_camera_from_qvrnumber(0), nullptr);
    m.dc.set_block_flags(DC_FLAG_PORTS_ASSIGNED);
    EXPECT_NE(m.dc.get_camera(0), nullptr);
}

TEST_F(DcTables, ResetCamerasIsForTheMasterOnly) {
    // Port 1 is marked used, so the reset must also clear that bit.
    b->grabber[0].port[1].flags |= DC_GRABBER_PORT_FLAG_USED;
    Dc slave;
    ASSERT_EQ(slave.dc.open(), QVR_NOERROR);
    EXPECT_EQ(slave.dc.reset_clhs_camera(), kDcNotAllowed);
    // The refused reset leaves the camera record untouched.
    EXPECT_EQ(b->camera[0].qvr_number, 0);
    slave.dc.close();

    ASSERT_EQ(m.dc.reset_clhs_camera(), QVR_NOERROR);
    EXPECT_EQ(b->grabber[0].port[0].flags & DC_GRABBER_PORT_FLAG_ASSIGNED, 0u);
    EXPECT_EQ(b->grabber[0].port[1].flags &
                  (DC_GRABBER_PORT_FLAG_ASSIGNED | DC_GRABBER_PORT_FLAG_USED),
              0u);
    // The reset drops assignment and use but keeps the cabling bit.
    EXPECT_NE(b->grabber[0].port[1].flags & DC_GRABBER_PORT_FLAG_CONNECTED, 0u);
    EXPECT_EQ(b->camera[0].qvr_number, kNoQvrNumber);
    EXPECT_EQ(b->camera[0].connected_ports, 0);
    // The camera record is freed, so its selection can no longer be read.
    EXPECT_EQ(m.dc.get_selected_config(0), kDcWrongValue);
}

TEST_F(DcTables, DriverFlagsAccumulate) {
    // set_driver_flags ORs into general_bits and returns the new value: 0x10000 | 0x2 = 0x10002.
    EXPECT_EQ(m.dc.set_driver_flags(0x10000), 0x10000u);
    EXPECT_EQ(m.dc.set_driver_flags(0x2), 0x10002u);
    EXPECT_EQ(m.general_bits.load(), 0x10002u);
}

// Grabber objects: the table owns them, the port table follows them, and the
// master's close ends (Close) and deletes every grabber up to the first free
// record, so no port pointer outlives its board.
TEST_F(DcTables, GrabberTableOwnsObjectsAndMasterCloseEndsThem) {
    auto object = std::make_unique<test::ScriptedGrabber>(0, 2, test::siso_rules(), m.waits);
    test::ScriptedGrabber* g = object.get();
    // The table takes ownership; g stays usable only until the master's close deletes the object.
    ASSERT_TRUE(m.dc.set_grabber(0, std::move(object)));
    EXPECT_EQ(m.dc.get_grabber(0), g);
    EXPECT_EQ(m.dc.get_grabber_port(0, 1), g->port(1));
    EXPECT_EQ(m.dc.get_grabber_port(0, 2), nullptr); // the board has two ports

    m.dc.set_grabber_port(0, 1, nullptr);
    EXPECT_EQ(m.dc.get_grabber_port(0, 1), nullptr);
    test::ScriptedGrabber other(1, 2, test::siso_rules(), m.waits);
    m.dc.set_grabber_port(0, 1, other.port(1)); // not this record's object: refused
    EXPECT_EQ(m.dc.get_grabber_port(0, 1), nullptr);
    m.dc.set_grabber_port(0, 1, g->port(1));
    EXPECT_EQ(m.dc.get_grabber_port(0, 1), g->port(1));

    // Index 16 is past the grabber table, so the object is refused and dropped.
    EXPECT_FALSE(m.dc.set_grabber(
        16, std::make_unique<test::ScriptedGrabber>(16, 2, test::siso_rules(), m.waits)));

    // The fixture's TearDown closes again afterwards; an extra close leaves the block alone (see
    // NestedOpensOfOneObjectAreCounted).
    ASSERT_EQ(m.dc.close(), QVR_NOERROR);
    EXPECT_EQ(m.dc.get_grabber(0), nullptr);
    EXPECT_EQ(m.dc.get_grabber_port(0, 0), nullptr);
}

} // namespace
} // namespace qvr::clhs
