// PCI devices read from a fake sysfs tree.
#include "platform/pci.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "tests/support/temp_folder.h"

namespace p = qvr::platform;

namespace {

// Builds a fake sysfs tree inside a temporary folder, with one folder per device under
// root_/bus/pci/devices. root_ and devices_ are initialised from folder_ in declaration order, so
// these three members must keep their order.
class PciTest : public ::testing::Test {
protected:
    // One device folder; `driver` false leaves the device without a driver.
    void add(const std::string& address, const std::string& vendor, const std::string& device,
             bool driver = true) {
        const std::string dir = p::join_path(devices_, address);
        ASSERT_TRUE(p::create_folders(dir));
        // An empty vendor or device string writes no file at all, which is how the tests model a
        // missing file.
        if (!vendor.empty()) {
            ASSERT_TRUE(p::write_file_atomic(p::join_path(dir, "vendor"), vendor));
        }
        if (!device.empty()) {
            ASSERT_TRUE(p::write_file_atomic(p::join_path(dir, "device"), device));
        }
        // The driver folder's presence is what decides the problem flag: a device without it is
        // reported with problem true.
        if (driver) {
            ASSERT_TRUE(p::create_folders(p::join_path(dir, "driver")));
        }
    }

    qvr::test_support::TempFolder folder_{"qvr_pci_test"};
    const std::string root_ = folder_.path();
    const std::string devices_ = p::join_path(root_, "bus/pci/devices");
};

TEST_F(PciTest, DevicesComeInBusOrderWithIdsAndProblemFlag) {
    // Created out of order: the list follows the bus addresses.
    add("0000:05:00.0", "0x11ec\n", "0xf811\n");
    add("0000:02:00.0", "0x1ae8\n", "0x0a40\n");
    add("0000:03:00.1", "0x1d2a\n", "0x1000\n", /*driver=*/false);
    // This entry has no trailing newline, upper-case hex and only three digits. It is still
    // parsed, and its id is printed as four upper-case digits (0x752 becomes DEV_0752).
    add("0000:03:00.0", "0x1AE8", "0x752");
    // The bus number "10" sorts after "05", so the list follows the address strings, not the
    // creation order.
    add("0000:10:00.0", "0x12ec\n", "0x0001\n");

    const auto list = p::pci_devices(root_);
    ASSERT_EQ(list.size(), 5u);
    const struct {
        const char* address;
        std::uint16_t vendor, device;
        bool problem;
        const char* id;
    } expected[] = {
        {"0000:02:00.0", 0x1AE8, 0x0A40, false, "PCI\\VEN_1AE8&DEV_0A40"},
        {"0000:03:00.0", 0x1AE8, 0x0752, false, "PCI\\VEN_1AE8&DEV_0752"},
        {"0000:03:00.1", 0x1D2A, 0x1000, true, "PCI\\VEN_1D2A&DEV_1000"},
        {"0000:05:00.0", 0x11EC, 0xF811, false, "PCI\\VEN_11EC&DEV_F811"},
        {"0000:10:00.0", 0x12EC, 0x0001, false, "PCI\\VEN_12EC&DEV_0001"},
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(expected[i].address);
        EXPECT_EQ(list[i].address, expected[i].address);
        EXPECT_EQ(list[i].vendor, expected[i].vendor);
        EXPECT_EQ(list[i].device, expected[i].device);
        EXPECT_EQ(list[i].problem, expected[i].problem);
        // The hardware id has the form PCI\VEN_xxxx&DEV_xxxx, built from the parsed numbers rather
        // than copied from the files.
        EXPECT_EQ(p::pci_hardware_id(list[i]), expected[i].id);
    }
}

TEST_F(PciTest, FoldersWithoutUsableIdsAreLeftOut) {
    add("0000:01:00.0", "0x1ae8\n", "0x0752\n");
    add("0000:01:00.1", "", "0x0752\n");          // no vendor file
    add("0000:01:00.2", "0x1ae8\n", "");          // no device file
    add("0000:01:00.3", "0x1ae8x\n", "0x0752\n"); // not a number
    add("0000:01:00.4", "0x1ae8\n", "0x10752\n"); // more than 16 bits
    add("0000:01:00.5", "\n", "0x0752\n");        // empty
    // Each rejected folder is simply skipped, so only the one well-formed device remains.
    const auto list = p::pci_devices(root_);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].address, "0000:01:00.0");

    // A root with no devices folder yields an empty list, not an error.
    EXPECT_TRUE(p::pci_devices(p::join_path(root_, "missing")).empty());
}

TEST_F(PciTest, RootFollowsEnvironment) {
    add("0000:07:00.0", "0x1d2a\n", "0x1000\n");
    const std::optional<std::string> old = p::get_env(p::kSysfsRootEnvironment);
    // pci_devices() without an argument uses sysfs_root(), which reads this variable. An empty
    // value falls back to "/sys".
    p::set_env(p::kSysfsRootEnvironment, root_);
    EXPECT_EQ(p::sysfs_root(), root_);
    const auto list = p::pci_devices();
    p::set_env(p::kSysfsRootEnvironment, "");
    EXPECT_EQ(p::sysfs_root(), "/sys");
    // The old value is restored before the ASSERT below, so a failing assertion cannot leave the
    // variable changed for later tests.
    if (old) {
        p::set_env(p::kSysfsRootEnvironment, *old);
    } else {
        p::unset_env(p::kSysfsRootEnvironment);
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].vendor, 0x1D2A);
}

} // namespace
