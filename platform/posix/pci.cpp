// PCI devices from sysfs.
#include "platform/pci.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace qvr::platform {

namespace {

// A sysfs id file: "0x1ae8" and a line end.
std::optional<std::uint16_t> read_id(const std::string& path) {
    // A missing or unreadable file yields no id, and pci_devices then skips the device.
    const auto text = read_file(path, 64);
    if (!text) {
        return std::nullopt;
    }
    std::string_view s = *text;
    // Trailing line ends and blanks are cut first, because from_chars stops at them and the end
    // check below would then reject the id.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
        s.remove_suffix(1);
    }
    // The prefix is dropped only when something follows it, so a bare "0x" stays and fails to
    // parse.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
    // Empty text, trailing junk and values over 16 bits all fail: "0x1ae8\n" gives 0x1AE8, while
    // "0x10000" gives nothing.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || value > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool entry_exists(const std::string& path) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a driver link counts even when its target
    // cannot be followed; a status error reads as absent.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

} // namespace

std::string sysfs_root() {
    if (const auto root = get_env(kSysfsRootEnvironment); root && !root->empty()) {
        return *root;
    }
    return "/sys";
}

std::vector<PciDevice> pci_devices() {
    return pci_devices(sysfs_root());
}

std::vector<PciDevice> pci_devices(const std::string& root) {
    std::vector<PciDevice> out;
    const std::string folder = join_path(root, "bus/pci/devices");
    std::error_code ec;
    // A missing or unreadable devices folder gives an empty list.
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        return out;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const std::string name = it->path().filename().string();
        const std::string dir = join_path(folder, name);
        const auto vendor = read_id(join_path(dir, "vendor"));
        const auto device = read_id(join_path(dir, "device"));
        if (!vendor || !device) {
            continue;
        }
        PciDevice d;
        d.address = name;
        d.vendor = *vendor;
        d.device = *device;
        // A device with no driver entry is flagged as a problem.
        d.problem = !entry_exists(join_path(dir, "driver"));
        out.push_back(std::move(d));
    }
    // Directory order is unspecified, so the list is sorted by address text for a stable result.
    std::sort(out.begin(), out.end(),
              [](const PciDevice& a, const PciDevice& b) { return a.address < b.address; });
    return out;
}

std::string pci_hardware_id(const PciDevice& device) {
    char text[32];
    // Ids print as four upper-case hex digits: vendor 0x1ae8 and device 0x0001 give
    // "PCI\VEN_1AE8&DEV_0001", whose 21 characters fit the buffer.
    std::snprintf(text, sizeof text, "PCI\\VEN_%04X&DEV_%04X", unsigned{device.vendor},
                  unsigned{device.device});
    return text;
}

} // namespace qvr::platform
