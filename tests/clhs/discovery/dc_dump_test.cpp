/*
 * Checks the text dump of a block after a full discovery on the in-process machine. One SISO board
 * is cabled to both ports of a two-port camera, and a KAYA board has nothing cabled. Below the
 * first line the whole dump is pinned; for the header line, which carries the open count and block
 * flags, only the start is compared.
 */
#include "clhs/discovery/dc_dump.h"

#include <gtest/gtest.h>

#include "tests/clhs/discovery/discovery_fixture.h"

namespace qvr::test {
namespace {

using namespace qvr::clhs;

TEST(DcDump, ShowsBoardsPortsAndCamerasAfterDiscovery) {
    FakeMachine m;
    FakeBoard& siso = m.add_board(GrabberVendor::Siso, 0);
    m.add_board(GrabberVendor::Kaya, 0);
    // The camera offers a one-port and a two-port config and starts on index 0; the dump shows
    // discovery chose index 1.
    FakeCamera& cam = m.add_camera("30000001", 2, {config_entry(1), config_entry(2)}, 0);
    m.cable(cam, 0, siso, 0);
    m.cable(cam, 1, siso, 1);
    // Moves the manual clock past the cabling time before discovery runs, so the links can come
    // up.
    m.waits.advance(100);
    Process p(m);
    ASSERT_EQ(p.discover(), QVR_NOERROR);
    const std::string text = describe_dc_block(p.block());
    // Drops the header line; its later fields are not pinned.
    const std::string body = text.substr(text.find('\n') + 1);
    EXPECT_EQ(body,
              "grabber[0] type 1 board_number 0 ports 2 name \"SISO ME5 Marathon AF2  SNr.:     "
              "51001\"\n"
              "  port[0.0] flags 0x09f PRESENT ENABLE CONNECTED MASTER ASSIGNED SINGLE\n"
              "    camera \"QVR\" \"qvr.test CLHS\" serial 30000001 port_id 0 lldevice_id "
              "0x00010001\n"
              "    avail_ports 2 num_configs 2 actual 1 next 1 configs [0]0x0000000100000000 "
              "[1]0x0000001100000001\n"
              "  port[0.1] flags 0x097 PRESENT ENABLE CONNECTED ASSIGNED SINGLE\n"
              "    camera \"QVR\" \"qvr.test CLHS\" serial 30000001 port_id 1 lldevice_id "
              "0x00010001\n"
              "grabber[1] type 32 board_number 0 ports 4 name \"KAYA Komodo II CLHS  SNr.:     "
              "52002\"\n"
              "  port[1.0] flags 0x103 PRESENT ENABLE SAME_GRABBER\n"
              "  port[1.1] flags 0x103 PRESENT ENABLE SAME_GRABBER\n"
              "  port[1.2] flags 0x103 PRESENT ENABLE SAME_GRABBER\n"
              "  port[1.3] flags 0x103 PRESENT ENABLE SAME_GRABBER\n"
              "camera[0] qvr_number 0 flags 0x00 selected_config 1 connected 2 acquire 2 sensor "
              "2048x2048 16 bits ports 0.0 0.1 - -\n");
    // Only the start of the header is checked, here the open count of the single process and the
    // flags left after discovery.
    EXPECT_EQ(text.rfind("block open_count 1 dc_flags 0x01 ", 0), 0u);
}

} // namespace
} // namespace qvr::test
