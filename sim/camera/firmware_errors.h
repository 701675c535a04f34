// Error words the simulated camera firmware puts into its error answers.
// All are camera firmware words: device 0x00, layer 1 (0x80001xxx), so the
// programmer sees them exactly as a real camera would send them.
#pragma once

#include "common/qvr_error.h"

namespace qvr::sim {

// The request's length field disagrees with the bytes received, or the
// command's parameters need another length.
inline constexpr ErrorWord kFwErrorLength = 0x80001001u;
// The request's checksum byte is wrong.
inline constexpr ErrorWord kFwErrorChecksum = 0x80001002u;
// A parameter is out of its range (boot mode target, info selector, version
// block, validation status, data block of 0 or more than 256 bytes).
inline constexpr ErrorWord kFwErrorParameter = 0x80001003u;
// A device command came while no device is open.
inline constexpr ErrorWord kFwErrorNoDeviceOpen = 0x80001010u;
// OPEN_DEVICE for a device while another device is still open.
inline constexpr ErrorWord kFwErrorOtherDeviceOpen = 0x80001011u;
// The device may be worked on only while the boot loader runs.
inline constexpr ErrorWord kFwErrorWrongMode = 0x80001012u;
// An address of the request lies outside the open device.
inline constexpr ErrorWord kFwErrorAddressRange = 0x80001013u;
// A flash command for an EEPROM device or the other way round.
inline constexpr ErrorWord kFwErrorDeviceKind = 0x80001014u;
// WRITE_CHECKSUM: the sum the host sent differs from the device content.
inline constexpr ErrorWord kFwErrorChecksumMismatch = 0x80001015u;
// The guard word of SWITCH_BOOT_MODE or SET_FW_VALIDATION_STATUS is wrong.
inline constexpr ErrorWord kFwErrorGuard = 0x80001016u;
// READ_CHECKSUM before any WRITE_CHECKSUM since the device was opened.
inline constexpr ErrorWord kFwErrorNoChecksumRange = 0x80001017u;
// The command is unknown to this firmware (also: older firmware).
inline constexpr ErrorWord kFwErrorNotSupported = QVR_ERROR_FIRMWARE_NOT_SUPPORTED;
// PROBE_DEVICE_ACCESS: no device is accessible (nothing open).
inline constexpr ErrorWord kFwErrorProbeRefused = QVR_ERROR_FIRMWARE_PROBE_REFUSED;

} // namespace qvr::sim
