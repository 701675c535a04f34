// `qvr-clhs list` on a device-control block filled here: what it shows of
// grabbers, ports and cameras in text and JSON, and how it reads the block
// through the device-control object (discovery when it created the block,
// waiting out another process's discovery).
#include "tools/qvr-clhs/device_list.h"

#include <cstring>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/qvr_error.h"
#include "platform/shared_memory.h"
#include "tests/tools/qvr-clhs/fake_clhs.h"

namespace qvr::clhs_tool {
namespace {

using namespace qvr::clhs;
using ::testing::HasSubstr;
using ::testing::Not;

// Writes text into a fixed char field: the field is cleared first and at most size - 1 bytes are
// copied, so the result always ends in a zero byte and longer text is cut; size must be at least
// 1.
void set_text(char* field, std::size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(size - 1, text.size()));
}

// Builds a configuration-list entry for `ports` ports: the low three bits hold ports - 1 and one
// bit is set at 32 + 4k for each port k. For 2 ports that is 1 | bit 32 | bit 36 =
// 0x0000001100000001; the list test expects collect_devices to read 1, 2 and 4 back from entries
// built here.
std::uint64_t config_entry(std::uint32_t ports) {
    std::uint64_t e = (ports - 1) & 7u;
    for (std::uint32_t k = 0; k < ports; ++k)
        e |= std::uint64_t{1} << (32 + 4 * k);
    return e;
}

// Fills port record p of grabber record g as discovery would for a camera port: the flags, both
// indices, the camera's port id, and fixed vendor and model text with the given serial; ports of
// one camera share the serial.
void camera_port(dc_block& b, int g, int p, int port_id, const char* serial, std::uint32_t flags) {
    grabber_port_struct& r = b.grabber[g].port[p];
    r.flags = flags;
    r.port_index = p;
    r.grabber_index = g;
    r.port_id = port_id;
    set_text(r.vendor, sizeof r.vendor, "QVR");
    set_text(r.model, sizeof r.model, "qvr.edge 4.2 CLHS");
    set_text(r.serial, sizeof r.serial, serial);
}

// The flags a port carries to be listed as connected; port 1 of grabber 0 lacks CONNECTED and is
// shown as not connected with no camera.
constexpr std::uint32_t kUsable =
    DC_GRABBER_PORT_FLAG_PRESENT | DC_GRABBER_PORT_FLAG_ENABLE | DC_GRABBER_PORT_FLAG_CONNECTED;

// The machine of the sample rig as discovery leaves it: a Silicon Software
// board with a 1-port camera (open in process 4242), a KAYA board with a
// 4-port camera running 2 of its ports, a DALSA board whose camera was lost,
// and a free record between them that the list skips.
std::unique_ptr<dc_block> sample_block() {
    // Starting from all-zero records means every field not set below reads 0, including the free
    // grabber record 1 and the camera records after 2.
    auto b = std::make_unique<dc_block>();
    std::memset(b.get(), 0, sizeof(dc_block));
    // MASTER is a block flag that lets the camera tables be shown; the JSON test expects it as
    // "block_flags": 1, and WithoutMasterOrAssignedPorts clears it.
    b->header.dc_flags = DC_FLAG_MASTER;
    // Every camera record first gets no number, no selected configuration and no grabber ports, so
    // records left unfilled below hold no camera and the list shows three cameras.
    for (camera_struct& c : b->camera) {
        c.qvr_number = kNoQvrNumber;
        c.selected_config = kNoConfig;
        for (auto& p : c.grabber_port_assign)
            p = {-1, -1};
    }

    grabber_struct& siso = b->grabber[0];
    siso.grabber_type = GRABBER_SISO_AF2;
    siso.port_num = 2;
    siso.board_number = 0;
    set_text(siso.name, sizeof siso.name, "SISO ME5 Marathon AF2  SNr.:     51001");
    camera_port(*b, 0, 0, 0, "20250011",
                kUsable | DC_GRABBER_PORT_FLAG_MASTER | DC_GRABBER_PORT_FLAG_ASSIGNED |
                    DC_GRABBER_PORT_FLAG_USED | DC_GRABBER_PORT_FLAG_SINGLE);
    // One port available and one configuration, of 1 port, for the camera on grabber 0.
    siso.port[0].avail_ports = 1;
    siso.port[0].num_configs = 1;
    siso.port[0].config_list[0] = config_entry(1);
    // Port 1 is present, enabled and single but not CONNECTED, so the list must report camera -1
    // and port id -1 for it rather than the stale 3.
    siso.port[1].flags =
        DC_GRABBER_PORT_FLAG_PRESENT | DC_GRABBER_PORT_FLAG_ENABLE | DC_GRABBER_PORT_FLAG_SINGLE;
    siso.port[1].port_id = 3; // stale: not connected, so not shown

    // Grabber record 2 (record 1 stays free): one 4-port camera on all four ports, port 0 its
    // master, ports 0 and 1 assigned.
    grabber_struct& kaya = b->grabber[2];
    kaya.grabber_type = GRABBER_KAYA_II;
    kaya.port_num = 4;
    kaya.board_number = 0;
    set_text(kaya.name, sizeof kaya.name, "Komodo CLHS II");
    for (int p = 0; p < 4; ++p)
        camera_port(*b, 2, p, p, "20250012",
                    kUsable | DC_GRABBER_PORT_FLAG_SAME_GRABBER |
                        (p == 0 ? DC_GRABBER_PORT_FLAG_MASTER : 0u) |
                        (p < 2 ? DC_GRABBER_PORT_FLAG_ASSIGNED : 0u));
    // Three configurations of 1, 2 and 4 ports with configuration 1 active, which matches the 2
    // acquiring ports of camera 1 below.
    kaya.port[0].avail_ports = 4;
    kaya.port[0].num_configs = 3;
    kaya.port[0].actual_config = 1;
    kaya.port[0].config_list[0] = config_entry(1);
    kaya.port[0].config_list[1] = config_entry(2);
    kaya.port[0].config_list[2] = config_entry(4);

    grabber_struct& dalsa = b->grabber[3];
    dalsa.grabber_type = GRABBER_DALSA;
    dalsa.port_num = 1;
    set_text(dalsa.name, sizeof dalsa.name, "Xtium2-CLHS_FX8_1  SNr.:     53001");
    // Present and enabled only: the port of the lost camera 2.
    camera_port(*b, 3, 0, 0, "20250013",
                DC_GRABBER_PORT_FLAG_PRESENT | DC_GRABBER_PORT_FLAG_ENABLE);

    // Camera 0 is used by the application in process 4242, which the text shows as "open by
    // process 4242" and the JSON as open_by_process.
    camera_struct& c0 = b->camera[0];
    c0.cam_flags = CAMERA_USED_FROM_APP;
    c0.qvr_number = 0;
    c0.user_process_id = 4242;
    c0.selected_config = 0;
    c0.connected_ports = 1;
    c0.acquire_ports = 1;
    c0.sensor_width = 2048;
    c0.sensor_height = 2048;
    c0.bits_per_pixel = 16;
    c0.grabber_port_assign[0] = {0, 0};

    // Camera 1 has no cam_flags, so its state is shown as free; its four camera ports map to the
    // ports of grabber 2 in order.
    camera_struct& c1 = b->camera[1];
    c1.qvr_number = 1;
    c1.selected_config = 1;
    c1.connected_ports = 4;
    c1.acquire_ports = 2;
    c1.sensor_width = 4096;
    c1.sensor_height = 3072;
    c1.bits_per_pixel = 12;
    for (int k = 0; k < 4; ++k)
        c1.grabber_port_assign[k] = {2, k};

    // Camera 2 is lost with no connected ports; the expected text shows its state as "lost, master
    // port lost".
    camera_struct& c2 = b->camera[2];
    c2.cam_flags = CAMERA_LOST | CAMERA_MASTER_LOST;
    c2.qvr_number = 2;
    c2.selected_config = 0;
    c2.connected_ports = 0;
    c2.grabber_port_assign[0] = {3, 0};
    return b;
}

// Grabbers keep their record index, so the second one listed is 2 because record 1 is free. A name
// ending in a serial after "SNr.:" is split into the text before it and the number 51001; a name
// without it gets no serial.
TEST(ClhsDeviceList, CollectsGrabbersPortsAndCamerasOfTheBlock) {
    const DeviceList list = collect_devices(*sample_block());
    ASSERT_EQ(list.grabbers.size(), 3u);
    EXPECT_EQ(list.grabbers[0].vendor, "Silicon Software");
    EXPECT_EQ(list.grabbers[0].name, "SISO ME5 Marathon AF2");
    EXPECT_EQ(list.grabbers[0].serial, 51001u);
    EXPECT_EQ(list.grabbers[1].index, 2);
    EXPECT_EQ(list.grabbers[1].vendor, "KAYA");
    EXPECT_FALSE(list.grabbers[1].serial.has_value());
    EXPECT_EQ(list.grabbers[2].vendor, "Teledyne DALSA");

    // Every port up to port_num is listed, connected or not; ports that are not connected carry -1
    // for camera and port id.
    ASSERT_EQ(list.grabbers[0].ports.size(), 2u);
    EXPECT_EQ(list.grabbers[0].ports[0].camera, 0);
    EXPECT_EQ(list.grabbers[0].ports[0].port_id, 0);
    EXPECT_EQ(list.grabbers[0].ports[1].camera, -1);
    EXPECT_EQ(list.grabbers[0].ports[1].port_id, -1);
    ASSERT_EQ(list.grabbers[1].ports.size(), 4u);
    EXPECT_EQ(list.grabbers[1].ports[3].camera, 1);
    EXPECT_EQ(list.grabbers[1].ports[3].port_id, 3);

    ASSERT_EQ(list.cameras.size(), 3u);
    // The configuration list becomes port counts 1, 2 and 4, and available ports and the actual
    // configuration come from the master port record.
    const CameraEntry& kaya_cam = list.cameras[1];
    EXPECT_EQ(kaya_cam.number, 1);
    EXPECT_EQ(kaya_cam.serial, "20250012");
    EXPECT_EQ(kaya_cam.available_ports, 4);
    EXPECT_EQ(kaya_cam.actual_config, 1);
    EXPECT_EQ(kaya_cam.config_ports, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(list.cameras[2].number, 2);
    // A lost camera is still listed, with 0 connected ports.
    EXPECT_EQ(list.cameras[2].connected_ports, 0);
}

// Each expected line is checked as a substring, so the order between them is not tested; the free
// grabber record must leave no "grabber 1 " line.
TEST(ClhsDeviceList, TextShowsEveryGrabberPortAndCamera) {
    const std::string text = format_devices_text(collect_devices(*sample_block()));
    // Ports are written camera port->grabber.port, so 0->2.0 is camera port 0 on port 0 of grabber
    // 2; flags appear in hex with their names.
    const char* lines[] = {
        "3 grabbers\n",
        "  grabber 0  Silicon Software  SISO ME5 Marathon AF2  serial 51001\n",
        "    port 0  connected      camera 0, camera port 0   flags 0x0bf (present enabled "
        "connected master assigned used single)\n",
        "    port 1  not connected                            flags 0x083 (present enabled "
        "single)\n",
        "  grabber 2  KAYA  Komodo CLHS II  not opened\n",
        "    port 3  connected      camera 1, camera port 3   flags 0x107 (present enabled "
        "connected same-grabber)\n",
        "  grabber 3  Teledyne DALSA  Xtium2-CLHS_FX8_1  serial 53001\n",
        "3 cameras\n",
        "  camera 0  QVR qvr.edge 4.2 CLHS  serial 20250011\n",
        "    ports          0->0.0 (camera port->grabber.port), 1 acquiring of 1\n",
        "    configuration  actual 0 (1 port), selected 0 (1 port), list 0:1 "
        "(configuration:ports)\n",
        "    geometry       2048 x 2048 sensor, 16 bits per pixel\n",
        "    state          open by process 4242\n",
        "    ports          0->2.0, 1->2.1, 2->2.2, 3->2.3 (camera port->grabber.port), 2 "
        "acquiring of 4\n",
        "    configuration  actual 1 (2 ports), selected 1 (2 ports), list 0:1, 1:2, 2:4 "
        "(configuration:ports)\n",
        "    geometry       4096 x 3072 sensor, 12 bits per pixel\n",
        "    state          free\n",
        "  camera 2  QVR qvr.edge 4.2 CLHS  serial 20250013\n",
        "    state          lost, master port lost\n",
    };
    for (const char* line : lines)
        EXPECT_THAT(text, HasSubstr(line));
    EXPECT_THAT(text, Not(HasSubstr("grabber 1 ")));
}

// The same sample in JSON: flags are decimal (191 and 131 are the 0x0bf and 0x083 of the text), a
// port with no camera gets null for camera and camera_port, and a grabber without a serial gets
// "serial": null.
TEST(ClhsDeviceList, JsonCarriesTheSameFacts) {
    const std::string json = format_devices_json(collect_devices(*sample_block()));
    const char* pieces[] = {
        "\"block_flags\": 1",
        "{\"index\": 0, \"vendor\": \"Silicon Software\", \"type\": 1, \"name\": \"SISO ME5 "
        "Marathon AF2\", \"serial\": 51001, \"board\": 0, \"ports\": [",
        "{\"index\": 0, \"connected\": true, \"flags\": 191, \"flag_names\": [\"present\", "
        "\"enabled\", \"connected\", \"master\", \"assigned\", \"used\", \"single\"], \"camera\": "
        "0, "
        "\"camera_port\": 0}",
        "{\"index\": 1, \"connected\": false, \"flags\": 131, \"flag_names\": [\"present\", "
        "\"enabled\", \"single\"], \"camera\": null, \"camera_port\": null}",
        "\"name\": \"Komodo CLHS II\", \"serial\": null",
        "{\"number\": 1, \"record\": 1, \"vendor\": \"QVR\", \"model\": \"qvr.edge 4.2 CLHS\", "
        "\"serial\": \"20250012\"",
        "\"ports\": [{\"grabber\": 2, \"port\": 0}, {\"grabber\": 2, \"port\": 1}, {\"grabber\": "
        "2, "
        "\"port\": 2}, {\"grabber\": 2, \"port\": 3}], \"connected_ports\": 4, \"acquire_ports\": "
        "2",
        "\"actual_config\": 1, \"selected_config\": 1, \"config_ports\": [1, 2, 4]",
        "\"open_by_process\": 4242",
        "\"lost\": true",
    };
    for (const char* piece : pieces)
        EXPECT_THAT(json, HasSubstr(piece));
    // Balanced brackets: the pieces above sit in one well-formed document.
    int depth = 0;
    bool in_string = false;
    // Counts nesting outside strings only; inside a string the character after a backslash is
    // skipped, so an escaped quote does not end it. Depth must never drop below 0 and must end at
    // 0 with no string left open.
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '{' || c == '[')
            ++depth;
        else if (c == '}' || c == ']') {
            EXPECT_GE(--depth, 0) << "at " << i;
        }
    }
    EXPECT_EQ(depth, 0);
    EXPECT_FALSE(in_string);
}

TEST(ClhsDeviceList, NamesWithQuotesStayValidJson) {
    auto block = sample_block();
    set_text(block->grabber[0].name, sizeof block->grabber[0].name, "board \"A\\1\"\x01");
    const std::string json = format_devices_json(collect_devices(*block));
    EXPECT_THAT(json, HasSubstr("\"name\": \"board \\\"A\\\\1\\\"\\u0001\""));
}

// With neither MASTER nor PORTS_ASSIGNED in the block flags the camera records are not read:
// cameras_valid is false and the list has no cameras, while grabbers are still listed; the text
// says "cameras unknown" and the JSON gives null. PORTS_ASSIGNED alone is enough to read them
// again.
TEST(ClhsDeviceList, WithoutMasterOrAssignedPortsTheCameraTablesAreNotShown) {
    auto block = sample_block();
    block->header.dc_flags = 0;
    const DeviceList list = collect_devices(*block);
    EXPECT_FALSE(list.cameras_valid);
    EXPECT_TRUE(list.cameras.empty());
    EXPECT_EQ(list.grabbers.size(), 3u);
    EXPECT_THAT(format_devices_text(list), HasSubstr("cameras unknown"));
    EXPECT_THAT(format_devices_json(list), HasSubstr("\"cameras\": null"));

    block->header.dc_flags = DC_FLAG_PORTS_ASSIGNED;
    EXPECT_TRUE(collect_devices(*block).cameras_valid);
}

// Indices read from the block are checked before use: a port_num of 9 lists only the 4 port
// records a grabber holds, and assign pairs naming grabber 16 or port 4 come back as grabber -1
// and are left out of the ports text.
TEST(ClhsDeviceList, OutOfRangeRecordFieldsAreNotFollowed) {
    auto block = sample_block();
    block->grabber[0].port_num = 9;                    // more than the record holds
    block->camera[1].grabber_port_assign[2] = {16, 0}; // no such grabber record
    block->camera[1].grabber_port_assign[3] = {2, 4};  // no such port record
    const DeviceList list = collect_devices(*block);
    EXPECT_EQ(list.grabbers[0].ports.size(), 4u);
    EXPECT_EQ(list.cameras[1].ports[2].grabber, -1);
    EXPECT_EQ(list.cameras[1].ports[3].grabber, -1);
    EXPECT_THAT(format_devices_text(list), HasSubstr("0->2.0, 1->2.1 (camera port"));
}

// The named block the library would hold, made by the test.
struct NamedBlock {
    // Opens or creates the shared memory under the block name and size the tool reads; each test
    // copies the sample into it, so what an earlier test left there does not matter.
    platform::SharedMemory shm = platform::SharedMemory::open_or_create(kDcBlockName, kDcBlockSize);
    dc_block* block() { return static_cast<dc_block*>(shm.data()); }
};

// FakeDc reports master (1) by default, so read_devices runs discovery itself. The count calls all
// give 2, and the expected list configures cameras 0 and 1; camera 1, whose master port has
// LLDeviceID set beforehand, goes through lldevice_select instead of autoselect so that setting is
// kept.
TEST(ClhsDeviceList, TheCreatorOfTheBlockRunsTheDiscoveryOfAnOpen) {
    NamedBlock named;
    ASSERT_TRUE(named.shm.valid());
    std::memcpy(named.block(), sample_block().get(), sizeof(dc_block));
    named.block()->grabber[2].port[0].LLDeviceID = 0x00010002; // configured before: keep it
    FakeDc dc;
    dc.block = named.block();
    DeviceList list;
    ASSERT_EQ(read_devices(dc, &list), 0u);
    EXPECT_EQ(dc.calls,
              (std::vector<std::string>{"open", "find_clhs_grabber", "grabbercount", "portcount",
                                        "find_clhs_camera", "mastercount", "autoselect 0",
                                        "config 0", "lldevice_select 1", "config 1", "cameracount",
                                        "scan_camera", "close"}));
    EXPECT_EQ(list.cameras.size(), 3u);
    EXPECT_EQ(list.grabbers.size(), 3u);
}

// With is_master 0 another process created the block, so read_devices only opens, reads the
// records and closes.
TEST(ClhsDeviceList, AnotherProcessesBlockIsOnlyRead) {
    NamedBlock named;
    ASSERT_TRUE(named.shm.valid());
    std::memcpy(named.block(), sample_block().get(), sizeof(dc_block));
    FakeDc dc;
    dc.block = named.block();
    dc.master = 0;
    DeviceList list;
    ASSERT_EQ(read_devices(dc, &list), 0u);
    EXPECT_EQ(dc.calls, (std::vector<std::string>{"open", "close"}));
    EXPECT_EQ(list.cameras.size(), 3u);
}

// A discovery failure is returned as is and close still runs; a failed open is returned with no
// close call after it.
TEST(ClhsDeviceList, FailuresComeBackAndTheObjectIsClosedAgain) {
    NamedBlock named;
    ASSERT_TRUE(named.shm.valid());
    std::memcpy(named.block(), sample_block().get(), sizeof(dc_block));
    {
        FakeDc dc;
        dc.block = named.block();
        dc.grabber_word = QVR_ERROR_DRIVER_NODRIVER;
        DeviceList list;
        EXPECT_EQ(read_devices(dc, &list), QVR_ERROR_DRIVER_NODRIVER);
        EXPECT_EQ(dc.calls.back(), "close");
    }
    {
        FakeDc dc;
        dc.open_word = clhs_error(QVR_ERROR_NOMEMORY);
        DeviceList list;
        EXPECT_EQ(read_devices(dc, &list), clhs_error(QVR_ERROR_NOMEMORY));
        EXPECT_EQ(dc.calls, (std::vector<std::string>{"open"}));
    }
    {
        // Another process's discovery keeps the block busy past the wait.
        named.block()->header.dc_flags |= DC_FLAG_CAMERA_DISCOVERY;
        FakeDc dc;
        dc.block = named.block();
        dc.master = 0;
        DeviceList list;
        // With CAMERA_DISCOVERY set and no discovery of its own, read_devices waits for the limit
        // given (250), then gives DEVICEBUSY, closes, and leaves the list empty.
        EXPECT_EQ(read_devices(dc, &list, 250), QVR_ERROR_DRIVER_DEVICEBUSY);
        EXPECT_EQ(dc.calls.back(), "close");
        EXPECT_TRUE(list.grabbers.empty());
    }
}

} // namespace
} // namespace qvr::clhs_tool
