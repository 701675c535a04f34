// What a simulated camera is: identity, interface attachment, programmable
// devices with their initial content, timing and firmware options. A rig file
// (sim/rig/rig_file.h) produces these; tests build them directly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/camera/clhs_config.h"

namespace qvr::sim {

enum class DeviceKind { Flash, Eeprom };

enum class CameraMode { Application, Bootloader };

/// The four bytes of a device version the camera reports (the first four
/// bytes of a DeviceVersion record: minor, major, variant).
struct VersionTag {
    std::uint8_t minor = 0;
    std::uint8_t major = 0;
    std::uint16_t variant = 0;
    bool operator==(const VersionTag&) const = default;
};

/// Where a device finds the version it reports after a boot.
enum class VersionSource {
    Marker, // the first "QVRV" in the content, followed by a DeviceVersion record
    Offset, // a DeviceVersion record at a fixed content offset
    None,   // always the rig-file version
};

struct DeviceConfig {
    std::string name;          // up to 15 characters (16 with terminator on the wire)
    std::uint32_t devcode = 0; // low 16 bits: the OPEN_DEVICE command word
    DeviceKind kind = DeviceKind::Flash;
    std::uint32_t size = 0;        // bytes
    std::uint32_t addr_offset = 0; // device address of content byte 0
    std::uint32_t erase_ms = 1000;
    std::uint32_t write_us = 700;  // programming time of one write block
    bool bootloader_only = false;  // open only while the boot loader runs
    bool needs_validation = false; // erasing or writing it invalidates the application
    bool listed = true;            // has an entry in the firmware version list
    VersionTag version;            // rig-file version (fallback of the version record)
    VersionSource version_source = VersionSource::Marker;
    std::uint32_t version_offset = 0; // for VersionSource::Offset
    std::string info;                 // device text of GET_INFO_STRING
    /// Content at first power-on, exactly `size` bytes (shared, never changed).
    std::shared_ptr<const std::vector<std::uint8_t>> initial;
};

struct Timing {
    std::uint32_t latency_us = 400; // every command
    std::uint32_t read_us = 150;    // one read block, on top of the latency
    std::uint32_t reboot_ms = 3000; // REBOOT_CAMERA, power loss, plugging in
    std::uint32_t switch_ms = 2000; // SWITCH_BOOT_MODE restart
    /// The answer of a command that restarts the camera (REBOOT_CAMERA,
    /// SWITCH_BOOT_MODE) stays readable this long before the camera goes
    /// away. Not scaled: a host reading the answer from a register window
    /// needs real time for it. 0 for cameras whose transport hands the
    /// answer over with the telegram.
    std::uint32_t restart_delay_us = 0;
};

struct CameraConfig {
    std::uint32_t serial = 0;
    std::uint16_t type = 0;
    std::uint16_t subtype = 0;
    std::uint16_t variant = 0;
    std::string name;                 // GET_INFO_STRING selector 1
    std::uint16_t interface_type = 3; // 1..9, 256: which stand-in library reaches it
    std::uint32_t board = 0;          // board / port number of that library
    bool older_firmware = false;      // no GET_BOOT_STATE, no GET_FIRMWARE_VERSIONS_EXT
    bool reboot_no_answer = false;    // REBOOT_CAMERA restarts without answering
    CameraMode initial_mode = CameraMode::Application;
    bool initially_validated = true;
    std::uint16_t width = 2048;
    std::uint16_t height = 2048;
    std::uint16_t bits_per_pixel = 16;
    Timing timing;
    std::vector<DeviceConfig> devices;
    /// A Camera Link HS camera (interface jov_clhs): its register space and
    /// link side. Such a camera is reached through the rig's machine (boards,
    /// cables), not through `board`.
    std::optional<ClhsConfig> clhs;
    /// Identifies this description; stored state of another description is not reused.
    std::string fingerprint;
};

} // namespace qvr::sim
