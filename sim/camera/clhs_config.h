// What makes a simulated camera a Camera Link HS camera: its bootstrap
// register texts, camera ports and link configurations, image geometry and
// format, the settings behind the telegrams the library sends while opening
// it, and its frame and link timing. A rig file's [camera] section with
// `interface = jov_clhs` produces one; tests build them directly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/image/frame_settings.h"

namespace qvr::sim {

inline constexpr std::uint32_t kClhsMaxCameraPorts = 4;
inline constexpr std::uint32_t kClhsConfigEntries = 32;

// Pixel type codes (register 0x30008).
namespace pixel_type {
inline constexpr std::uint32_t Mono8 = 0x01080001;
inline constexpr std::uint32_t Mono8s = 0x01080002;
inline constexpr std::uint32_t BayerRGB8 = 0x0108000A;
inline constexpr std::uint32_t Mono10p = 0x010A0046;
inline constexpr std::uint32_t BayerRGB10p = 0x010A0054;
inline constexpr std::uint32_t Mono12p = 0x010C0047;
inline constexpr std::uint32_t BayerRGB12p = 0x010C0059;
inline constexpr std::uint32_t Mono14p = 0x010E0FF0;
inline constexpr std::uint32_t BayerRGB14p = 0x010E0FF2;
inline constexpr std::uint32_t Mono10 = 0x01100003;
inline constexpr std::uint32_t Mono12 = 0x01100005;
inline constexpr std::uint32_t Mono14 = 0x01100025;
inline constexpr std::uint32_t Mono16 = 0x01100007;
} // namespace pixel_type

/// A configuration list entry for `ports` camera ports (0 to ports - 1), one
/// lane each, single split mode.
constexpr std::uint64_t clhs_config_entry(std::uint32_t ports) {
    std::uint64_t entry = ports == 0 ? 0 : (ports - 1) & 7u;
    for (std::uint32_t k = 0; k < ports && k < 8; ++k)
        entry |= std::uint64_t{1} << (32 + 4 * k);
    return entry;
}

/// Camera ports a configuration list entry uses (bits 0-2 plus one).
constexpr std::uint32_t clhs_config_ports(std::uint64_t entry) {
    return static_cast<std::uint32_t>(entry & 7u) + 1;
}

struct ClhsConfig {
    // Bootstrap register texts (64 bytes each on the wire; the serial text is
    // the camera's serial number in decimal).
    std::string vendor = "QVR";
    std::string model; // empty: the camera name
    std::string device_version = "1.0";

    // Camera ports and link configurations.
    std::uint32_t camera_ports = 1;           // SBRM_AVAIL_PORT
    std::vector<std::uint32_t> port_ids;      // SBRM_PORT_ID per camera port; missing: k
    std::vector<std::uint64_t> configs;       // SBRM_CONFIG_LIST (at most 32 entries)
    std::uint32_t actual_config = 0;          // SBRM_ACTUAL_DEVICE_CONFIG at power-up
    std::optional<std::uint32_t> num_configs; // SBRM_NUM_DEVICE_CONFIG; default: non-zero entries

    // Image geometry and format (the sensor size is the camera's width and
    // height, its bits per pixel register the camera's bits_per_pixel).
    std::uint32_t image_width = 0;  // register 0x30000; 0: the sensor width
    std::uint32_t image_height = 0; // image lines without meta lines; 0: the sensor height
    std::uint32_t pixel_type = pixel_type::Mono16;
    bool lsb_aligned = false; // bit alignment at power-up
    std::uint32_t bin_h = 1, bin_v = 1, dec_h = 1, dec_v = 1;
    std::uint32_t width_max = 0, height_max = 0; // 0: the sensor size

    // Settings behind the library's telegrams.
    std::uint16_t meta_mode = 0; // 1: meta data lines follow the image
    std::uint16_t meta_size = 0; // bytes of meta data
    std::uint16_t timestamp_mode = 0;
    std::uint16_t double_image = 0;
    std::uint16_t setup_type = 0;
    std::optional<std::array<std::uint16_t, 4>> roi; // x0, y0, x1, y1 from 1; default: whole image
    std::vector<std::string> hwio;                   // hardware IO signal names
    bool trigger_enabled = false;                    // GET_HWIO_SIGNAL
    std::uint16_t trigger_mode = 0;                  // GET_TRIGGER_MODE
    std::uint32_t status = 0x2;                      // GET_CAMERA_STATUS bits
    std::vector<std::uint16_t> unsupported;          // commands answered "not supported"

    // Frames.
    std::uint32_t frame_period_us = 10000;
    Readout readout = Readout::Linear;
    std::uint32_t lanes = 1;
    Pattern pattern = Pattern::Moving;
    std::vector<StuckPixel> stuck;

    // Timing (scaled by the rig's time scale).
    std::uint32_t link_up_ms = 50; // a link connects this long before it is up
    std::uint32_t register_us = 0; // every register access
};

} // namespace qvr::sim
