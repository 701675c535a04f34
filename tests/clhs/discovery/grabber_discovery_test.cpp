/*
 * Each test builds a FakeMachine of boards, and sometimes settings, runs the grabber search
 * through a Process from the fixture and checks the grabber records left in the shared block. The
 * cases cover runtime positions, vendor order, port counts and port flags, missing runtimes and
 * unsupported boards, DALSA lane checks, the record limit, the KAYA log keys in the settings
 * store, and which calls only the master process may make. The vendor calls that FakeBackends
 * makes are recorded as text lines, and called() checks for them.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/settings.h"
#include "tests/clhs/discovery/discovery_fixture.h"
#include "tests/support/temp_folder.h"

namespace qvr::test {
namespace {

using namespace qvr::clhs;

// Builds a PCI entry with only vendor and device set, for extra_pci, whose devices the machine
// lists in front of its boards.
platform::PciDevice pci(std::uint16_t vendor, std::uint16_t device) {
    platform::PciDevice d;
    d.vendor = vendor;
    d.device = device;
    return d;
}

// Copies the fixed-size name up to its first NUL, or the whole field when there is none, so a name
// that fills the field still compares.
std::string name_of(const grabber_struct& g) {
    return std::string(g.name, strnlen(g.name, sizeof g.name));
}

// The non-CLHS board listed first takes runtime position 0, so the three boards get positions 1 to
// 3 and board_number follows that position rather than the record index.
TEST(GrabberDiscovery, SisoBoardsGetTheirRuntimePositionAndUnsupportedOnesNoRecord) {
    FakeMachine m;
    m.extra_pci.push_back(pci(0x1AE8, 0xA40)); // a Camera Link board: position 0
    m.add_board(GrabberVendor::Siso, 1).device = 0x758;
    m.add_board(GrabberVendor::Siso, 2).device = 0x752;
    m.add_board(GrabberVendor::Siso, 3).device = 0xA55;
    Process p(m);
    ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
    const dc_block& b = p.block();
    EXPECT_EQ(b.grabber[0].grabber_type, GRABBER_SISO_VF2);
    EXPECT_EQ(b.grabber[0].board_number, 1);
    EXPECT_EQ(name_of(b.grabber[0]), "SISO ME5 Marathon VF2");
    EXPECT_EQ(b.grabber[1].grabber_type, GRABBER_SISO_AF2);
    EXPECT_EQ(b.grabber[1].board_number, 2);
    EXPECT_EQ(b.grabber[2].grabber_type, 0u); // 0xA55: recognised, not supported
    for (int g = 0; g < 2; ++g) {
        EXPECT_EQ(b.grabber[g].port_num, 2);
        for (int port = 0; port < 2; ++port) {
            // By default every port of a supported board is present, enabled and marked single,
            // while port 2, past port_num, stays empty.
            EXPECT_EQ(b.grabber[g].port[port].flags, kPresentEnable | DC_GRABBER_PORT_FLAG_SINGLE);
            EXPECT_EQ(b.grabber[g].port[port].grabber_index, g);
            EXPECT_EQ(b.grabber[g].port[port].port_index, port);
        }
        EXPECT_EQ(b.grabber[g].port[2].flags, 0u);
    }
    EXPECT_TRUE(p.backends.called("service Siso Generic Service"));
    // The busy bit for discovery must be clear again once the search returns, or readers in other
    // processes would keep getting busy results.
    EXPECT_EQ(b.header.dc_flags & DC_FLAG_GRABBER_DISCOVERY, 0u);

    // Without the single-port rule.
    p.dc.set_driver_flags(GENERAL_SISO_NO_SINGLE);
    // The search runs again on the same block, and b still refers to it, so the records are
    // rewritten in place and the single bit disappears.
    ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
    EXPECT_EQ(b.grabber[0].port[1].flags, kPresentEnable);
}

TEST(GrabberDiscovery, OnlyUnsupportedOrMissingRuntimesGiveNoRecordsAndSucceed) {
    const struct {
        const char* name;
        GrabberVendor vendor;
        std::uint16_t device;
        bool runtime;
    } cases[] = {
        {"only a 0xA55", GrabberVendor::Siso, 0xA55, true},
        {"Silicon Software runtime missing", GrabberVendor::Siso, 0x752, false},
        {"KAYA runtime missing", GrabberVendor::Kaya, 0x1000, false},
        {"KAYA board that is no CLHS board", GrabberVendor::Kaya, 0x2000, true},
        {"Sapera missing", GrabberVendor::Dalsa, 0xF811, false},
        {"DALSA board that is no CLHS board", GrabberVendor::Dalsa, 0x1234, true},
    };
    // Each case uses a fresh machine with one board, so switching all three runtimes off together
    // only affects that board's vendor. The search still succeeds with no records.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m;
        m.add_board(c.vendor, 0).device = c.device;
        Process p(m);
        if (!c.runtime) {
            p.backends.siso_fg = QVR_ERROR_DRIVER_NODRIVER;
            p.backends.kaya_runtime = QVR_ERROR_DRIVER_NODRIVER;
            p.backends.sapera = false;
        }
        EXPECT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
        // The count starts at -1, so the check fails if grabbercount returns without writing it.
        int count = -1;
        EXPECT_EQ(p.dc.grabbercount(&count), QVR_NOERROR);
        EXPECT_EQ(count, 0);
    }
}

TEST(GrabberDiscovery, VendorOrderMasksAndPortFlags) {
    FakeMachine m;
    // PCI order DALSA, KAYA, Silicon Software; records come in vendor order.
    m.add_board(GrabberVendor::Dalsa, 1, 2);
    m.add_board(GrabberVendor::Kaya, 0);
    m.add_board(GrabberVendor::Siso, 0);
    m.extra_pci.push_back(pci(0x1AC2, 0x0001)); // Gidel: counted only
    Process p(m);
    ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
    const dc_block& b = p.block();
    EXPECT_EQ(b.grabber[0].grabber_type, GRABBER_SISO_AF2);
    EXPECT_EQ(b.grabber[1].grabber_type, GRABBER_KAYA_II); // its name holds "II"
    EXPECT_EQ(name_of(b.grabber[1]), "KAYA Komodo II CLHS");
    // The record takes its port count from the search, not from the board's two cabled ports.
    EXPECT_EQ(b.grabber[1].port_num, 4);
    EXPECT_EQ(b.grabber[1].port[3].flags, kPresentEnable | DC_GRABBER_PORT_FLAG_SAME_GRABBER);
    EXPECT_EQ(b.grabber[2].grabber_type, GRABBER_DALSA);
    EXPECT_EQ(b.grabber[2].board_number, 1); // the Sapera server index
    EXPECT_EQ(b.grabber[2].port_num, 2);     // its video lanes
    EXPECT_EQ(b.grabber[2].port[1].flags, kPresentEnable | DC_GRABBER_PORT_FLAG_SAME_GRABBER);
    EXPECT_EQ(b.grabber[2].port[2].flags, 0u);
    EXPECT_FALSE(p.backends.called("sap_close")); // open while DALSA records exist
}

// KAYA alone: its records start at 0. Single-port mode (bit 24 without bit 25)
// drops the same-grabber rule.
TEST(GrabberDiscovery, KayaMaskAloneAndSinglePortMode) {
    // The mask 0x4 selects only KAYA, so the Silicon Software board is skipped, the KAYA record
    // lands at index 0 and record 1 stays empty. A name without "II" gives GRABBER_KAYA.
    FakeMachine m2;
    m2.add_board(GrabberVendor::Siso, 0);
    m2.add_board(GrabberVendor::Kaya, 0).name = "KAYA Komodo CLHS";
    Process q(m2, 1, GENERAL_KAYA_BIT24);
    ASSERT_EQ(q.dc.find_clhs_grabber(0x4), QVR_NOERROR);
    EXPECT_EQ(q.block().grabber[0].grabber_type, GRABBER_KAYA);
    EXPECT_EQ(q.block().grabber[0].port[0].flags, kPresentEnable);
    EXPECT_EQ(q.block().grabber[1].grabber_type, 0u);
}

TEST(GrabberDiscovery, DalsaServersWhoseLanesDoNotFitGetNoRecord) {
    const struct {
        const char* name;
        std::string lanes;
        int acq_resources;
        bool record;
    } cases[] = {
        {"lanes match the acquisitions", "4", 8, true},
        {"lanes differ from the acquisitions", "4", 4, false},
        {"more lanes than port records", "6", 12, false},
        {"no lanes", "0", 0, false},
        {"lanes no number", "many", 8, false},
    };
    // A record needs a numeric lane count with twice as many acquisition resources. Six lanes fail
    // even at that ratio because the record has fewer port slots, and "0" or a non-number fails
    // too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m;
        FakeBoard& d = m.add_board(GrabberVendor::Dalsa, 1);
        d.video_lanes = c.lanes;
        d.acq_resources = c.acq_resources;
        Process p(m);
        ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
        EXPECT_EQ(p.block().grabber[0].grabber_type, c.record ? GRABBER_DALSA : 0u);
        // Without a record the Sapera manager is closed again.
        EXPECT_EQ(p.backends.called("sap_close"), !c.record);
    }
}

// Eighteen boards are more than the records can hold, so the search fills MAX_GRABBER_NUM of them
// in board order and leaves out the rest without an error.
TEST(GrabberDiscovery, MoreBoardsThanRecordsAreLeftOut) {
    FakeMachine m;
    for (int i = 0; i < 18; ++i)
        m.add_board(GrabberVendor::Siso, i);
    Process p(m);
    ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
    int count = 0;
    ASSERT_EQ(p.dc.grabbercount(&count), QVR_NOERROR);
    EXPECT_EQ(count, MAX_GRABBER_NUM);
    EXPECT_EQ(p.block().grabber[15].board_number, 15);
    EXPECT_EQ(p.block().camera[0].qvr_number, kNoQvrNumber); // the camera table is untouched
}

TEST(GrabberDiscovery, KayaLogKeysInTheSettingsStore) {
    constexpr const char* kVision = "Software\\KAYA Software\\Vision Point";
    constexpr const char* kChannel =
        "Software\\KAYA Instruments\\public\\KYFGLib\\_conf\\LogChannel";
    const struct {
        const char* name;
        bool keys;
        const char* channel; // default value before
        std::uint32_t general;
        const char* expected; // default value after
        bool dwords;
    } cases[] = {
        {"values written", true, "1 file", 0, "0 file", true},
        {"already 0 is not written", true, "0x", 0, "0x", true},
        {"one character", true, "2", 0, "0", true},
        {"keys missing: nothing created", false, nullptr, 0, nullptr, false},
        {"switched off", true, "1 file", GENERAL_KAYA_NO_REGKEYS, "1 file", false},
    };
    // LogLevel becomes 3 when the keys exist. In LogChannel only the first character is set to '0'
    // ("1 file" becomes "0 file", "2" becomes "0"), and a value already starting with 0 is left
    // alone. Missing keys are not created, and GENERAL_KAYA_NO_REGKEYS stops all writes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, so keys written by an earlier case cannot be seen by the
        // next one.
        test_support::TempFolder dir("kaya-keys");
        FakeMachine m;
        m.settings_file = dir.file("settings.ini");
        // The test reads and writes through its own store on the same file that the machine names,
        // both before and after the search.
        platform::SettingsStore store(m.settings_file);
        if (c.keys) {
            ASSERT_EQ(store.create_key(kVision), platform::SettingsStatus::Ok);
            ASSERT_EQ(store.write_string(kChannel, "", c.channel), platform::SettingsStatus::Ok);
        }
        m.add_board(GrabberVendor::Kaya, 0);
        Process p(m, 1, c.general);
        ASSERT_EQ(p.dc.find_clhs_grabber(), QVR_NOERROR);
        // The level starts at 0, so expecting 3 passes only when read_dword has actually filled
        // it.
        std::uint32_t level = 0;
        EXPECT_EQ(store.read_dword(kVision, "LogLevel", level) == platform::SettingsStatus::Ok,
                  c.dwords);
        if (c.dwords) {
            EXPECT_EQ(level, 3u);
        }
        std::string channel;
        if (c.expected != nullptr) {
            ASSERT_EQ(store.read_string(kChannel, "", channel), platform::SettingsStatus::Ok);
            EXPECT_EQ(channel, c.expected);
        } else {
            EXPECT_EQ(store.key_exists(kChannel), platform::SettingsStatus::Missing);
            EXPECT_EQ(store.key_exists(kVision), platform::SettingsStatus::Missing);
        }
    }
}

TEST(GrabberDiscovery, MasterOnlyAndBusyBit) {
    FakeMachine m;
    m.add_board(GrabberVendor::Siso, 0);
    // The first Process to open the block becomes master, and the one tagged 2 opens second as a
    // slave. Only the master may start a search.
    Process master(m);
    Process slave(m, 2);
    EXPECT_EQ(slave.dc.find_clhs_grabber(), kDcNotAllowed);
    EXPECT_EQ(slave.dc.find_clhs_camera(), kDcNotAllowed);
    int connected = 0;
    // Before any record exists the slave gets kDcNotInitialized. Once the master has searched, the
    // same call gives kDcNotAllowed.
    EXPECT_EQ(slave.dc.check_port_connection(0, 0, &connected), kDcNotInitialized); // no record yet
    ASSERT_EQ(master.dc.find_clhs_grabber(), QVR_NOERROR);
    EXPECT_EQ(slave.dc.check_port_connection(0, 0, &connected), kDcNotAllowed);
    // Readers in other processes wait while a search runs.
    master.dc.set_block_flags(DC_FLAG_GRABBER_DISCOVERY);
    int count = 0;
    EXPECT_EQ(slave.dc.grabbercount(&count), QVR_ERROR_DRIVER_DEVICEBUSY);
    master.dc.clear_block_flags(DC_FLAG_GRABBER_DISCOVERY);

    // A Cclhs_shmem built with the machine's waits but never opened answers every search and
    // configuration call with kDcNotInitialized.
    std::atomic<std::uint32_t> bits{0};
    FakeBackends be(m);
    Cclhs_shmem closed(bits, be, m.waits);
    EXPECT_EQ(closed.find_clhs_grabber(), kDcNotInitialized);
    EXPECT_EQ(closed.find_clhs_camera(), kDcNotInitialized);
    EXPECT_EQ(closed.config_clhs_camera(), kDcNotInitialized);
    EXPECT_EQ(closed.assign_camera_ports(0), kDcNotInitialized);
}

} // namespace
} // namespace qvr::test
