// Rig files: the text description of a simulated camera rig.
//
// An INI-like text: `key = value` lines grouped by sections, comments start
// with '#' or ';' (a whole line, or after a blank). Sections, in order:
//
//   [rig]      optional, once, first: time_scale
//   [pci]      a PCI device that is no grabber board (order: file order)
//   [board]    a frame grabber board (also a PCI device, in file order)
//   [service]  a system service and its state
//   [camera]   starts a camera; the [device] sections after it belong to it
//   [device]   one programmable device of the camera above
//
// Numbers are decimal or 0x-hexadecimal; yes/no, true/false and 1/0 are
// booleans. The keys and their defaults are listed in sim/README.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/camera/camera_config.h"
#include "sim/rig/machine_config.h"

namespace qvr::sim {

struct RigConfig {
    std::vector<CameraConfig> cameras;
    MachineConfig machine;
    std::optional<double> time_scale; // from [rig]; the command line overrides it
};

struct RigFileResult {
    std::optional<RigConfig> rig;
    std::string error; // "FILE:LINE: message" when rig is empty
};

/// Reads and checks a rig file. Image files named in it are read relative to
/// the rig file's folder.
RigFileResult load_rig_file(const std::string& path);

/// The same for a text in memory; `name` prefixes error messages and
/// `folder` resolves image file names.
RigFileResult parse_rig_text(const std::string& text, const std::string& name,
                             const std::string& folder);

/// Default interface library name of an interface type ("jov_usb" for 3),
/// empty for a type without one.
std::string interface_library_name(std::uint16_t interface_type);

/// Interface type of a library name or a number ("jov_usb" or "3"); the
/// first type of a library that serves several (jov_cl_ser: 2, jov_usb3: 6).
std::optional<std::uint16_t> parse_interface(const std::string& text);

} // namespace qvr::sim
