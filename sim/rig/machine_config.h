// The machine around the simulated Camera Link HS cameras, as a rig file
// describes it: PCI devices in enumeration order, frame grabber boards of
// three vendors with their vendor-specific values, cables from camera ports
// to board ports, and the system services the library asks about.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvr::sim {

enum class Vendor : std::uint8_t { Siso = 1, Kaya = 2, Dalsa = 3 };

/// "siso", "kaya", "dalsa".
const char* vendor_name(Vendor vendor);
std::optional<Vendor> parse_vendor(const std::string& text);
/// The vendor's PCI vendor id (0x1AE8, 0x1D2A, 0x11EC).
std::uint16_t vendor_pci_id(Vendor vendor);

/// One PCI device; boards are PCI devices too.
struct PciConfig {
    std::uint16_t vendor = 0;
    std::uint16_t device = 0;
    bool problem = false;             // the device shows a problem status
    std::optional<std::size_t> board; // the board it is, if any
};

/// A vendor-specific value of a board: key and text, in the order the
/// vendor's key table lists them (defaults filled in).
using BoardValue = std::pair<std::string, std::string>;

struct BoardConfig {
    std::string name; // unique; cables and ctl commands name boards by it
    Vendor vendor = Vendor::Siso;
    std::uint16_t device = 0; // PCI device id
    bool problem = false;
    std::uint32_t ports = 0; // board ports (CLHS links)
    std::uint32_t serial = 0;
    std::size_t pci_index = 0; // position in the PCI enumeration
    std::vector<BoardValue> values;

    /// The value of `key`, empty when the board has none.
    std::string value(const std::string& key) const;
};

struct CableConfig {
    std::size_t camera = 0; // index in RigConfig::cameras
    std::uint32_t camera_port = 0;
    std::size_t board = 0; // index in MachineConfig::boards
    std::uint32_t board_port = 0;
};

enum class ServiceRun : std::uint8_t { Stopped, Running };

struct ServiceConfig {
    std::string name;
    ServiceRun state = ServiceRun::Stopped;
};

struct MachineConfig {
    std::vector<PciConfig> pci; // enumeration order
    std::vector<BoardConfig> boards;
    std::vector<CableConfig> cables;
    std::vector<ServiceConfig> services;
};

/// The vendor-specific keys a board takes, with their defaults, as the rig
/// file and sim/README.md describe them. `number` keys hold a decimal or
/// 0x-hexadecimal number, `choice` keys one of the words in `choices`
/// (separated by '|'), the others any text.
struct BoardKey {
    Vendor vendor;
    const char* key;
    enum class Kind { Text, Number, Choice } kind;
    const char* fallback; // default; nullptr: derived from the board (see the .cpp)
    const char* choices = nullptr;
};
const std::vector<BoardKey>& board_keys();

} // namespace qvr::sim
