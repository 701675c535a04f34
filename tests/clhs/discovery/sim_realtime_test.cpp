// The library's own waits around a camera's link restart, on the real clock:
// laser off 200 ms, twice 500 ms, then the master link poll. Few and slow on
// purpose; everything else runs at time scale 0.
#include <gtest/gtest.h>

#include <atomic>

#include "clhs/discovery/Cclhs_shmem.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tests/sim/rig_fixture.h"

namespace qvr::clhs {
namespace {

// A 2-port camera in its 1-port configuration on a 2-lane DALSA board.
constexpr const char* kRig = R"(
[rig]
time_scale = 0

[board]
name = dalsa2
vendor = dalsa
device = 0xF816
ports = 2
server_name = Xtium2-CLHS_FX8_1

[camera]
serial = 30000071
name = qvr.dual CLHS
interface = jov_clhs
cable0 = dalsa2:0
cable1 = dalsa2:1
camera_ports = 2
configs = 1, 2
actual_config = 0

[device]
name = mcu
devcode = 0x01350303
size = 0x10000
)";

TEST(SimDiscoveryRealWaits, HotplugTakesTheLibrarysPauses) {
    sim::testing::TempFolder folder{"qvr-dc-realtime"};
    sim::testing::ServedRig served(folder, 0.0, kRig);
    ASSERT_TRUE(served.rig->write_machine_tree(folder.file("machine")));
    platform::set_env("QVR_SIM_SOCKET", served.socket_path);
    platform::set_env("QVR_SYSFS_ROOT", folder.file("machine") + "/sysfs");
    platform::set_env("QVR_SERVICE_ROOT", folder.file("machine") + "/services");

    std::atomic<std::uint32_t> bits{0};
    Cclhs_shmem dc(bits); // the library's back-ends and the real clock
    ASSERT_EQ(dc.open(), QVR_NOERROR);
    ASSERT_EQ(dc.find_clhs_grabber(), QVR_NOERROR);
    ASSERT_EQ(dc.find_clhs_camera(), QVR_NOERROR);
    ASSERT_EQ(dc.config_autoselect(), QVR_NOERROR);
    ASSERT_EQ(dc.block()->camera[0].selected_config, 1);
    const std::uint32_t start = platform::tick_count();
    ASSERT_EQ(dc.config_clhs_camera(), QVR_NOERROR);
    const std::uint32_t took = platform::ticks_since(start);
    EXPECT_GE(took, 1200u); // 200 + 2 x 500 ms before the link is polled
    EXPECT_LT(took, 1200u + 16 * 200u + 10000u);
    EXPECT_EQ(dc.block()->grabber[0].port[0].actual_config, 1);
    EXPECT_EQ(dc.block()->camera[0].acquire_ports, 2);
    EXPECT_EQ(dc.block()->grabber[0].port[1].LLDeviceID, 0x00010001u);
    dc.close();
}

} // namespace
} // namespace qvr::clhs
