// The PCI devices of the machine, for finding frame grabber boards.
//
// Read from sysfs: every folder below <root>/bus/pci/devices is one device,
// named by its bus address ("0000:03:00.0"), with its ids in the text files
// "vendor" and "device" ("0x1ae8"). The list comes in bus address order,
// which is the order the bus enumerates the devices.
//
// Problem flag: a device counts as having a problem when no driver is bound
// to it (its folder has no "driver" entry). That is the case in which Windows
// shows a device with a problem status (no working driver), and a board
// without its vendor's driver cannot be used. A fake tree marks a healthy
// device with a "driver" folder or link and leaves it out for a device with
// a problem.
//
// The root is "/sys", or the folder the environment variable QVR_SYSFS_ROOT
// names (tests and the simulated machine point it at a fake tree).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvr::platform {

struct PciDevice {
    std::string address; // bus address, the device's folder name
    std::uint16_t vendor = 0;
    std::uint16_t device = 0;
    bool problem = false; // no driver bound: the device cannot be used
};

inline constexpr const char* kSysfsRootEnvironment = "QVR_SYSFS_ROOT";

// QVR_SYSFS_ROOT when set and not empty, else "/sys".
std::string sysfs_root();

// The PCI devices below the sysfs root in effect, in bus address order.
// Folders whose vendor or device file is missing or not a 16-bit hexadecimal
// id are left out. Empty when the folder cannot be read.
std::vector<PciDevice> pci_devices();
std::vector<PciDevice> pci_devices(const std::string& sysfs_root);

// The hardware id text of a device as Windows spells it, upper-case:
// "PCI\VEN_1AE8&DEV_0752".
std::string pci_hardware_id(const PciDevice& device);

} // namespace qvr::platform
