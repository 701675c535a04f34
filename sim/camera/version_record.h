// The version convention of the simulated cameras: which version a device
// reports after a boot is read from the image programmed into it.
//
//   Marker: the first occurrence of the four bytes "QVRV" in the content,
//           followed by a 10-byte DeviceVersion record (minor, major,
//           variant u16 little-endian, hour, minute, day, month, year u16).
//   Offset: a DeviceVersion record at a fixed content offset (for example
//           0xF7FE0 of a trailer image, 0 of a clock-chip register map).
//
// Only the first four bytes of the record (minor, major, variant) are
// reported. A record counts as absent when the marker is missing, the record
// does not fit the content or its four bytes are all 0xFF (erased flash); the
// device then reports its rig-file version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/camera/camera_config.h"

namespace qvr::sim {

inline constexpr std::uint8_t kVersionMarker[4] = {'Q', 'V', 'R', 'V'};
inline constexpr std::size_t kDeviceVersionSize = 10;

/// The version record the device's content carries, if any.
std::optional<VersionTag> find_version_record(std::span<const std::uint8_t> content,
                                              VersionSource source, std::uint32_t offset);

/// The version the device reports after a boot: its record, else `fallback`.
VersionTag reported_version(std::span<const std::uint8_t> content, const DeviceConfig& device);

/// Writes a 10-byte DeviceVersion record (time fields zero) at `out`.
void put_device_version(std::uint8_t* out, VersionTag version);

/// Sample content for a device of `size` bytes: `image_size` bytes of
/// deterministic pseudo-random data from `seed`, then 0xFF (erased flash).
/// The version record is placed as the device's version source says (marker
/// mode: "QVRV" and the record at content offset 0x100); with `trailer` a
/// 32-bit byte sum of content bytes 0 to 0xF7FEF is stored little-endian at
/// 0xF7FF4, as the trailer of a microcontroller image.
std::vector<std::uint8_t> make_sample_content(const DeviceConfig& device, std::uint32_t image_size,
                                              std::uint32_t seed, bool trailer);

inline constexpr std::uint32_t kTrailerVersionOffset = 0xF7FE0;
inline constexpr std::uint32_t kTrailerSumEnd = 0xF7FF0;
inline constexpr std::uint32_t kTrailerSumOffset = 0xF7FF4;
inline constexpr std::uint32_t kMarkerRecordOffset = 0x100;

} // namespace qvr::sim
