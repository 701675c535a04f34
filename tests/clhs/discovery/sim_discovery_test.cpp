// Discovery, configuration and port assignment through the library's own
// back-ends against the simulated machine: a private rig per test, served
// from a thread, with its PCI tree and services, at time scale 0.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "clhs/discovery/Cclhs_shmem.h"
#include "clhs/discovery/dc_dump.h"
#include "common/waits.h"
#include "platform/process.h"
#include "sim/rig/rig_file.h"
#include "tests/sim/rig_fixture.h"

namespace qvr::clhs {
namespace {

std::string rig_file_text(const std::string& name) {
    std::ifstream in(std::string(QVR_SOURCE_DIR) + "/sim/rigs/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A served rig whose machine the platform layer sees.
class Machine {
public:
    explicit Machine(const std::string& text)
        : config_(sim::parse_rig_text(text, "rig", QVR_SOURCE_DIR "/sim/rigs")),
          served_(std::make_unique<sim::testing::ServedRig>(folder_, 0.0, text)) {
        EXPECT_TRUE(served_->rig->write_machine_tree(folder_.file("machine")));
        platform::set_env("QVR_SIM_SOCKET", served_->socket_path);
        platform::set_env("QVR_SYSFS_ROOT", folder_.file("machine") + "/sysfs");
        platform::set_env("QVR_SERVICE_ROOT", folder_.file("machine") + "/services");
    }
    const sim::RigConfig& config() const { return *config_.rig; }
    sim::Rig& rig() { return *served_->rig; }
    bool control(const std::string& command) {
        std::string message;
        const bool ok = rig().control(command, message) == sim::rig::Status::Ok;
        EXPECT_TRUE(ok) << command << ": " << message;
        return ok;
    }

private:
    sim::testing::TempFolder folder_{"qvr-dc-rig"};
    sim::RigFileResult config_;
    std::unique_ptr<sim::testing::ServedRig> served_;
};

struct Library {
    explicit Library(std::uint32_t general = 0) : bits(general) {
        EXPECT_EQ(dc.open(), QVR_NOERROR);
    }
    ~Library() { dc.close(); }
    ErrorWord discover() {
        ErrorWord e = dc.find_clhs_grabber();
        if (e == QVR_NOERROR)
            e = dc.find_clhs_camera();
        if (e == QVR_NOERROR)
            e = dc.config_autoselect();
        if (e == QVR_NOERROR)
            e = dc.config_clhs_camera();
        return e;
    }
    std::atomic<std::uint32_t> bits;
    ScaledWaits waits{0.0};
    Cclhs_shmem dc{bits, waits};
};

std::string text(const char (&field)[64]) {
    return std::string(field, strnlen(field, sizeof field));
}

// The grabber record of a rig board, found by the serial number discovery
// appends to its name; -1 when it has none.
int record_of(const dc_block& b, std::uint32_t serial) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "SNr.:%10u", serial);
    for (int g = 0; g < MAX_GRABBER_NUM; ++g)
        if (b.grabber[g].grabber_type != 0 && std::strstr(b.grabber[g].name, tag) != nullptr)
            return g;
    return -1;
}

// Every cable of the rig shows up in the block: the port record of its board
// port holds the camera's texts and port id, and every camera has a record
// with its master port, a number and its LL device id.
void expect_block_matches_rig(const dc_block& b, const sim::RigConfig& rig) {
    for (const sim::CableConfig& cable : rig.machine.cables) {
        const sim::BoardConfig& board = rig.machine.boards[cable.board];
        const sim::CameraConfig& camera = rig.cameras[cable.camera];
        SCOPED_TRACE(board.name + ":" + std::to_string(cable.board_port));
        const int g = record_of(b, board.serial);
        ASSERT_GE(g, 0);
        const grabber_port_struct& port = b.grabber[g].port[cable.board_port];
        EXPECT_NE(port.flags & DC_GRABBER_PORT_FLAG_CONNECTED, 0u);
        EXPECT_NE(port.flags & DC_GRABBER_PORT_FLAG_ASSIGNED, 0u);
        EXPECT_EQ(text(port.serial), std::to_string(camera.serial));
        EXPECT_EQ(port.port_id, static_cast<int>(cable.camera_port));
        if (cable.camera_port != 0)
            continue;
        int found = -1;
        for (int c = 0; c < MAX_CAMERA_NUM; ++c)
            if (b.camera[c].grabber_port_assign[0].grabber == g &&
                b.camera[c].grabber_port_assign[0].port == static_cast<int>(cable.board_port))
                found = c;
        ASSERT_GE(found, 0);
        const camera_struct& rec = b.camera[found];
        EXPECT_NE(rec.qvr_number, kNoQvrNumber);
        EXPECT_EQ(port.LLDeviceID & 0xFFFF, static_cast<std::uint32_t>(rec.qvr_number + 1));
        EXPECT_EQ(port.LLDeviceID >> 16, static_cast<std::uint32_t>(port.actual_config));
        EXPECT_EQ(rec.sensor_width, camera.width);
    }
}

TEST(SimDiscovery, DalsaBoardsOfEveryLaneCount) {
    Machine m(rig_file_text("clhs-dalsa.ini"));
    Library lib;
    ASSERT_EQ(lib.discover(), QVR_NOERROR);
    const dc_block& b = *lib.dc.block();
    int n = 0;
    ASSERT_EQ(lib.dc.grabbercount(&n), QVR_NOERROR);
    EXPECT_EQ(n, 3);
    for (int g = 0; g < 3; ++g) {
        EXPECT_EQ(b.grabber[g].grabber_type, GRABBER_DALSA);
        EXPECT_EQ(b.grabber[g].board_number, g + 1); // Sapera server index
        EXPECT_EQ(b.grabber[g].port[0].flags & DC_GRABBER_PORT_FLAG_SAME_GRABBER,
                  DC_GRABBER_PORT_FLAG_SAME_GRABBER);
    }
    EXPECT_EQ(b.grabber[0].port_num, 4);
    EXPECT_EQ(b.grabber[1].port_num, 2);
    EXPECT_EQ(b.grabber[2].port_num, 1);
    ASSERT_EQ(lib.dc.cameracount(&n), QVR_NOERROR);
    EXPECT_EQ(n, 4);
    expect_block_matches_rig(b, m.config());
    // The 2-port camera: one record with its slave port on the same board.
    const camera_struct& dual = b.camera[1];
    EXPECT_EQ(dual.connected_ports, 2);
    EXPECT_EQ(dual.grabber_port_assign[1].grabber, 0);
    EXPECT_EQ(dual.grabber_port_assign[1].port, 3);
    EXPECT_EQ(lib.dc.scan_camera(), QVR_NOERROR);
}

TEST(SimDiscovery, DalsaCameraUnpluggedAndReturningOnAnotherPort) {
    Machine m(rig_file_text("clhs-dalsa.ini"));
    Library lib;
    ASSERT_EQ(lib.discover(), QVR_NOERROR);
    const dc_block& b = *lib.dc.block();
    ASSERT_EQ(b.camera[0].grabber_port_assign[0].grabber, 0);
    ASSERT_EQ(b.camera[0].grabber_port_assign[0].port, 0);
    const int number = b.camera[0].qvr_number;
    ASSERT_TRUE(m.control("cable 30000061 0 none"));
    ASSERT_EQ(lib.discover(), QVR_NOERROR);
    EXPECT_NE(b.camera[0].cam_flags & CAMERA_LOST, 0u);
    EXPECT_EQ(b.camera[0].qvr_number, number);
    ASSERT_TRUE(m.control("cable 30000061 0 dalsa4:1"));
    ASSERT_TRUE(sim::testing::eventually([&] {
        return lib.discover() == QVR_NOERROR && (b.camera[0].cam_flags & CAMERA_LOST) == 0;
    }));
    EXPECT_EQ(b.camera[0].grabber_port_assign[0].port, 1);
    EXPECT_EQ(b.camera[0].qvr_number, number);
    int n = 0;
    ASSERT_EQ(lib.dc.cameracount(&n), QVR_NOERROR);
    EXPECT_EQ(n, 4);
}

// A second process sees the master's records; DALSA boards take no second
// process.
TEST(SimDiscovery, SlaveProcessSeesTheRecordsAndIsRefusedDalsaPorts) {
    Machine m(rig_file_text("clhs-dalsa.ini"));
    Library lib;
    ASSERT_EQ(lib.discover(), QVR_NOERROR);
    sim::testing::TempFolder out_dir{"qvr-dc-slave"};
    const std::string out_file = out_dir.file("slave.txt");
    platform::ChildProcess child = platform::ChildProcess::start(
        platform::executable_dir() + "/../qvr-clhs-dc", {"--assign", "0", "--out", out_file});
    ASSERT_TRUE(child.valid());
    int rc = -1;
    ASSERT_TRUE(child.wait(60000, &rc));
    EXPECT_EQ(rc, 0);
    std::ifstream in(out_file);
    std::stringstream s;
    s << in.rdbuf();
    const std::string out = s.str();
    EXPECT_EQ(out.rfind("role slave\n", 0), 0u) << out;
    // The slave prints the master's tables (its header line differs in the
    // open count only).
    const std::string tables = describe_dc_block(*lib.dc.block());
    EXPECT_NE(out.find(tables.substr(tables.find('\n') + 1)), std::string::npos) << out;
    EXPECT_NE(out.find("assign camera 0: 0xa0332007"), std::string::npos) << out;
}

TEST(SimDiscovery, SampleRigMachineIsDescribedByTheBlock) {
    Machine m(rig_file_text("sample.ini"));
    Library lib;
    ASSERT_EQ(lib.discover(), QVR_NOERROR);
    const dc_block& b = *lib.dc.block();
    // Records in vendor order: Silicon Software, KAYA, DALSA.
    EXPECT_EQ(b.grabber[0].grabber_type, GRABBER_SISO_AF2);
    EXPECT_EQ(b.grabber[1].grabber_type & GRABBER_MASK_KAYA, b.grabber[1].grabber_type);
    EXPECT_EQ(b.grabber[2].grabber_type, GRABBER_DALSA);
    expect_block_matches_rig(b, m.config());
    int cameras = 0;
    ASSERT_EQ(lib.dc.cameracount(&cameras), QVR_NOERROR);
    EXPECT_EQ(cameras, 3);
    std::printf("%s", describe_dc_block(b).c_str());
}

TEST(SimDiscovery, ScenarioRigs) {
    const struct {
        const char* file;
        int cameras;
        int records;
    } cases[] = {
        {"clhs-smaller-config.ini", 1, 1}, {"clhs-two-cameras.ini", 2, 1},
        {"clhs-two-boards.ini", 1, 2},     {"clhs-single-applet.ini", 1, 1},
        {"clhs-mixed.ini", 3, 3},          {"clhs-unsupported.ini", 2, 2},
        {"clhs-dalsa.ini", 4, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Machine m(rig_file_text(c.file));
        Library lib;
        ASSERT_EQ(lib.discover(), QVR_NOERROR);
        const dc_block& b = *lib.dc.block();
        int n = 0;
        ASSERT_EQ(lib.dc.grabbercount(&n), QVR_NOERROR);
        EXPECT_EQ(n, c.records);
        ASSERT_EQ(lib.dc.cameracount(&n), QVR_NOERROR);
        EXPECT_EQ(n, c.cameras);
        expect_block_matches_rig(b, m.config());
    }
}

// The 2-port camera in its 1-port configuration: the 2-port configuration is
// chosen, written, the camera restarts its links in it.
TEST(SimDiscovery, SmallerConfigurationIsWidenedOnTheCamera) {
    Machine m(rig_file_text("clhs-smaller-config.ini"));
    Library lib;
    ASSERT_EQ(lib.discover(), QVR_NOERROR);
    const dc_block& b = *lib.dc.block();
    EXPECT_EQ(b.camera[0].selected_config, 1);
    EXPECT_EQ(b.grabber[0].port[0].actual_config, 1);
    EXPECT_EQ(b.camera[0].acquire_ports, 2);
    EXPECT_EQ(b.grabber[0].port[1].LLDeviceID, 0x00010001u);
    EXPECT_NE(m.rig().status_json().find("\"actual_config\": 1"), std::string::npos)
        << m.rig().status_json();
}

// A list whose first entry needs more ports than are cabled: the camera is
// told the number of the configuration it can run.
TEST(SimDiscovery, FirstConfigurationWiderThanTheCablesIsSkippedByNumber) {
    std::string text = rig_file_text("clhs-smaller-config.ini");
    text.replace(text.find("cable1 = siso0:1\n"), 17, "");
    text.replace(text.find("configs = 1, 2"), 14, "configs = 2, 1");
    Machine m(text);
    Library lib;
    ASSERT_EQ(lib.discover(), QVR_NOERROR);
    const dc_block& b = *lib.dc.block();
    EXPECT_EQ(b.camera[0].selected_config, 1);
    EXPECT_EQ(b.grabber[0].port[0].actual_config, 1);
    EXPECT_EQ(b.camera[0].acquire_ports, 1);
    EXPECT_EQ(b.camera[0].qvr_number, 0);
}

TEST(SimDiscovery, CameraUnpluggedAndReturningOnAnotherPort) {
    Machine m(rig_file_text("clhs-two-cameras.ini"));
    Library lib;
    ASSERT_EQ(lib.discover(), QVR_NOERROR);
    const dc_block& b = *lib.dc.block();
    const std::string serial = text(b.grabber[0].port[0].serial);
    ASSERT_TRUE(m.control("cable " + serial + " 0 none"));
    ASSERT_EQ(lib.discover(), QVR_NOERROR);
    EXPECT_NE(b.camera[0].cam_flags & CAMERA_LOST, 0u);
    EXPECT_EQ(b.camera[1].cam_flags & CAMERA_LOST, 0u);
    // Back on the other board port, after the second camera moved away.
    const std::string other = text(b.grabber[0].port[1].serial);
    ASSERT_TRUE(m.control("cable " + other + " 0 none"));
    ASSERT_TRUE(m.control("cable " + serial + " 0 siso0:1"));
    ASSERT_TRUE(sim::testing::eventually([&] {
        return lib.discover() == QVR_NOERROR && (b.camera[0].cam_flags & CAMERA_LOST) == 0;
    }));
    EXPECT_EQ(b.camera[0].grabber_port_assign[0].port, 1);
    EXPECT_EQ(b.camera[0].qvr_number, 0);
    EXPECT_NE(b.camera[1].cam_flags & CAMERA_LOST, 0u);
}

TEST(SimDiscovery, SlaveProcessAttachesToSisoAndKayaPorts) {
    Machine m(rig_file_text("clhs-mixed.ini"));
    Library lib;
    ASSERT_EQ(lib.discover(), QVR_NOERROR);
    sim::testing::TempFolder out_dir{"qvr-dc-slave"};
    const std::string out_file = out_dir.file("slave.txt");
    platform::ChildProcess child = platform::ChildProcess::start(
        platform::executable_dir() + "/../qvr-clhs-dc",
        {"--assign", "0", "--assign", "1", "--assign", "2", "--out", out_file});
    ASSERT_TRUE(child.valid());
    int rc = -1;
    ASSERT_TRUE(child.wait(60000, &rc));
    EXPECT_EQ(rc, 0);
    std::ifstream in(out_file);
    std::stringstream s;
    s << in.rdbuf();
    const std::string out = s.str();
    EXPECT_EQ(out.rfind("role slave\n", 0), 0u) << out;
    // The slave prints the master's tables (its header line differs in the
    // open count only).
    const std::string tables = describe_dc_block(*lib.dc.block());
    EXPECT_NE(out.find(tables.substr(tables.find('\n') + 1)), std::string::npos) << out;
    // Silicon Software and KAYA ports are attached, DALSA boards refuse.
    EXPECT_NE(out.find("assign camera 0: 0x00000000"), std::string::npos) << out;
    EXPECT_NE(out.find("assign camera 1: 0x00000000"), std::string::npos) << out;
    EXPECT_NE(out.find("assign camera 2: 0xa0332007"), std::string::npos) << out;
}

} // namespace
} // namespace qvr::clhs
