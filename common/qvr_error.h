// Error words: the 32-bit result of every operation of the programmer, the
// CLHS library and the camera firmware. 0 is success.
//
// Layout: bit 31 error flag, bit 30 second flag (never set by us), bit 29
// common flag (bits 0-11 hold a code of the common table), bits 16-23 device
// code, bits 12-15 layer code, bits 0-11 code.
#pragma once

#include <cstdint>

namespace qvr {

using ErrorWord = std::uint32_t;

inline constexpr ErrorWord QVR_NOERROR = 0;

inline constexpr ErrorWord kErrorFlag = 0x80000000u;
inline constexpr ErrorWord kSecondFlag = 0x40000000u;
inline constexpr ErrorWord kCommonFlag = 0x20000000u;

// Device codes (bits 16-23).
enum ErrorDevice : std::uint32_t {
    kDeviceNone = 0x00,       // camera firmware and component-free words
    kDeviceParamFile = 0x0A,  // parameter-file reader of the CLHS library
    kDeviceProgrammer = 0x11, // the programmer
    kDeviceClhs = 0x33,       // the CLHS library
};

// Layer codes (bits 12-15).
enum ErrorLayer : std::uint32_t {
    kLayerNone = 0,
    kLayerFirmware = 1,
    kLayerDriver = 2,
    kLayerParamFile = 3,
    kLayerApplication = 4,
};

// Codes of the common table. These are codes, not words: compose them with
// common_error() (or use the ready-made words below).
inline constexpr std::uint32_t QVR_ERROR_WRONGVALUE = 0x001;
inline constexpr std::uint32_t QVR_ERROR_NOT_ALLOWED = 0x002;
inline constexpr std::uint32_t QVR_ERROR_NOMEMORY = 0x003;
inline constexpr std::uint32_t QVR_ERROR_FILEACCESS = 0x004;
inline constexpr std::uint32_t QVR_ERROR_TIMEOUT = 0x005;
inline constexpr std::uint32_t QVR_ERROR_EXCEPTION = 0x006;
inline constexpr std::uint32_t QVR_ERROR_NOT_INITIALIZED = 0x007;
inline constexpr std::uint32_t QVR_ERROR_COMPARE_MISMATCH = 0x010;
inline constexpr std::uint32_t QVR_ERROR_VERSION_MISMATCH = 0x012;
inline constexpr std::uint32_t QVR_ERROR_NOT_AVAILABLE = 0x013;
inline constexpr std::uint32_t QVR_ERROR_FILE_OPEN = 0x018;
inline constexpr std::uint32_t QVR_ERROR_FILE_READ = 0x019;
inline constexpr std::uint32_t QVR_ERROR_FILE_WRITE = 0x01A;
inline constexpr std::uint32_t QVR_ERROR_FILE_FORMAT = 0x01B;
inline constexpr std::uint32_t QVR_ERROR_FILE_CHECKSUM = 0x01C;
inline constexpr std::uint32_t QVR_ERROR_FILE_CONTENT = 0x01D;
inline constexpr std::uint32_t QVR_ERROR_FILE_VERSION = 0x01E;

/// Composes a failure word from its fields.
constexpr ErrorWord make_error(std::uint32_t device, std::uint32_t layer, std::uint32_t code,
                               bool common = false) {
    return kErrorFlag | (common ? kCommonFlag : 0u) | ((device & 0xFFu) << 16) |
           ((layer & 0xFu) << 12) | (code & 0xFFFu);
}

/// A failure word carrying a code of the common table.
constexpr ErrorWord common_error(std::uint32_t device, std::uint32_t layer, std::uint32_t code) {
    return make_error(device, layer, code, true);
}

constexpr std::uint32_t error_device(ErrorWord w) {
    return (w >> 16) & 0xFFu;
}
constexpr std::uint32_t error_layer(ErrorWord w) {
    return (w >> 12) & 0xFu;
}
constexpr std::uint32_t error_code(ErrorWord w) {
    return w & 0xFFFu;
}
constexpr bool is_error(ErrorWord w) {
    return (w & kErrorFlag) != 0;
}
constexpr bool is_common(ErrorWord w) {
    return (w & kCommonFlag) != 0;
}

/// Common words of the programmer (device 0x11, layer 4): 0xA0114001 and on.
constexpr ErrorWord prog_error(std::uint32_t common_code) {
    return common_error(kDeviceProgrammer, kLayerApplication, common_code);
}
/// Common words of the CLHS library (device 0x33, layer 2): 0xA0332001 and on.
constexpr ErrorWord clhs_error(std::uint32_t common_code) {
    return common_error(kDeviceClhs, kLayerDriver, common_code);
}

// The programmer's common words (device 0x11, layer 4), named once for every
// component of the programmer.
inline constexpr ErrorWord QVR_PROG_WRONGVALUE = prog_error(QVR_ERROR_WRONGVALUE);   // 0xA0114001
inline constexpr ErrorWord QVR_PROG_NOT_ALLOWED = prog_error(QVR_ERROR_NOT_ALLOWED); // 0xA0114002
inline constexpr ErrorWord QVR_PROG_NOMEMORY = prog_error(QVR_ERROR_NOMEMORY);       // 0xA0114003
inline constexpr ErrorWord QVR_PROG_FILEACCESS = prog_error(QVR_ERROR_FILEACCESS);   // 0xA0114004
inline constexpr ErrorWord QVR_PROG_TIMEOUT = prog_error(QVR_ERROR_TIMEOUT);         // 0xA0114005
inline constexpr ErrorWord QVR_PROG_COMPARE_MISMATCH =
    prog_error(QVR_ERROR_COMPARE_MISMATCH); // 0xA0114010
inline constexpr ErrorWord QVR_PROG_VERSION_MISMATCH =
    prog_error(QVR_ERROR_VERSION_MISMATCH); // 0xA0114012
inline constexpr ErrorWord QVR_PROG_NOT_AVAILABLE =
    prog_error(QVR_ERROR_NOT_AVAILABLE);                                             // 0xA0114013
inline constexpr ErrorWord QVR_PROG_FILE_OPEN = prog_error(QVR_ERROR_FILE_OPEN);     // 0xA0114018
inline constexpr ErrorWord QVR_PROG_FILE_READ = prog_error(QVR_ERROR_FILE_READ);     // 0xA0114019
inline constexpr ErrorWord QVR_PROG_FILE_WRITE = prog_error(QVR_ERROR_FILE_WRITE);   // 0xA011401A
inline constexpr ErrorWord QVR_PROG_FILE_FORMAT = prog_error(QVR_ERROR_FILE_FORMAT); // 0xA011401B
inline constexpr ErrorWord QVR_PROG_FILE_CHECKSUM =
    prog_error(QVR_ERROR_FILE_CHECKSUM);                                               // 0xA011401C
inline constexpr ErrorWord QVR_PROG_FILE_CONTENT = prog_error(QVR_ERROR_FILE_CONTENT); // 0xA011401D
inline constexpr ErrorWord QVR_PROG_FILE_VERSION = prog_error(QVR_ERROR_FILE_VERSION); // 0xA011401E

// Camera firmware words that the system tests.
inline constexpr ErrorWord QVR_ERROR_FIRMWARE_NOT_SUPPORTED = 0x80001020u;
/// Answer of the probe-open that some firmware gives for devices it cannot probe.
inline constexpr ErrorWord QVR_ERROR_FIRMWARE_PROBE_REFUSED = 0x80001052u;
/// Port register access failed at the vendor level: the camera link is lost.
inline constexpr ErrorWord QVR_ERROR_PORT_DEVICE_LOST = 0x80002015u;

// Words of the CLHS library (device 0x33, layer 2, common flag clear).
inline constexpr ErrorWord QVR_ERROR_DRIVER_NOTINIT = 0x80332001u;
inline constexpr ErrorWord QVR_ERROR_DRIVER_NODRIVER = 0x80332006u;
inline constexpr ErrorWord QVR_ERROR_DRIVER_IOFAILURE = 0x80332007u;
inline constexpr ErrorWord QVR_ERROR_DRIVER_CHECKSUMERROR = 0x80332008u;
inline constexpr ErrorWord QVR_ERROR_DRIVER_NOBUFFER_PENDING = 0x80332009u;
inline constexpr ErrorWord QVR_ERROR_DRIVER_DEVICEBUSY = 0x8033200Bu;
inline constexpr ErrorWord QVR_ERROR_DRIVER_DATAERROR = 0x8033200Cu;
inline constexpr ErrorWord QVR_ERROR_DRIVER_BUFFER_CANCELLED = 0x80332010u;
inline constexpr ErrorWord QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE = 0x80332015u;
inline constexpr ErrorWord QVR_ERROR_DRIVER_BUFFER_OVERRUN = 0x80332018u;
inline constexpr ErrorWord QVR_ERROR_DRIVER_SYSERROR = 0x80332020u;
inline constexpr ErrorWord QVR_ERROR_DRIVER_BUFFER_DMASIZE = 0x80332028u;
inline constexpr ErrorWord QVR_ERROR_DRIVER_ACQUIRE_RUNNING = 0x80332032u;
inline constexpr ErrorWord QVR_ERROR_DRIVER_BUFFER_PENDING = 0x80332033u;

// Other CLHS library words.
inline constexpr ErrorWord QVR_ERROR_PARAMFILE_NOMEMORY = 0xA00A3003u;
inline constexpr ErrorWord QVR_ERROR_PARAMFILE_FILEACCESS = 0xA00A3004u;
inline constexpr ErrorWord QVR_ERROR_PLAIN_NOMEMORY = 0xA0000003u;
inline constexpr ErrorWord QVR_ERROR_PLAIN_FILEACCESS = 0xA0000004u;
inline constexpr ErrorWord QVR_ERROR_PLAIN_TIMEOUT = 0xA0000005u;
inline constexpr ErrorWord QVR_ERROR_LINE_STRUCTURE_FILE = 0x80002024u;

// Programmer words (device 0x11, layer 4, common flag clear).
inline constexpr ErrorWord QVR_ERROR_PROG_IMAGE_CONTENT = 0x80114005u;
inline constexpr ErrorWord QVR_ERROR_PROG_CAMERA_TYPE = 0x80114010u;
inline constexpr ErrorWord QVR_ERROR_PROG_CAMERA_VERSION = 0x80114011u;
inline constexpr ErrorWord QVR_ERROR_PROG_CAMERA_VARIANT = 0x80114012u;
inline constexpr ErrorWord QVR_ERROR_PROG_CAMERA_SERIAL = 0x80114013u;
inline constexpr ErrorWord QVR_ERROR_PROG_DEVICE_NOT_FOUND = 0x80114014u;
inline constexpr ErrorWord QVR_ERROR_PROG_DEVCODE_MISSING = 0x80114015u;
/// The camera's answer to a guarded command was not as expected.
inline constexpr ErrorWord QVR_ERROR_PROG_GUARD_ANSWER = 0xA0000001u;
/// The programmer's command channel is marked closed.
inline constexpr ErrorWord QVR_ERROR_PROG_CHANNEL_CLOSED = 0x8000200Bu;
/// The probe-open of a device failed for any reason but "not supported".
inline constexpr ErrorWord QVR_ERROR_PROG_PROBE_FAILED = 0x80004015u;

// Tests of a word against a code. Every test needs the error flag, so 0
// never matches, and the second flag (kept by every mask) makes a word match
// nothing.

/// Mask 0xC000FFFF: device code ignored (camera "not supported" answers).
constexpr bool matches_ignoring_device_and_common(ErrorWord w, ErrorWord code) {
    return is_error(w) && (w & 0xC000FFFFu) == code;
}
/// Mask 0xFF00FFFF: only the device code is ignored.
constexpr bool matches_ignoring_device(ErrorWord w, ErrorWord code) {
    return is_error(w) && (w & 0xFF00FFFFu) == code;
}
/// Mask 0x8000FFFF: error flag, layer and code (programmer's message choice).
constexpr bool matches_layer_and_code(ErrorWord w, ErrorWord code) {
    return is_error(w) && (w & 0x8000FFFFu) == code;
}
/// Mask 0xA000FFFF: error and common flags, layer and code.
constexpr ErrorWord common_layer_and_code(ErrorWord w) {
    return w & 0xA000FFFFu;
}

/// The camera does not know the command (any device byte).
constexpr bool is_firmware_not_supported(ErrorWord w) {
    return matches_ignoring_device_and_common(w, QVR_ERROR_FIRMWARE_NOT_SUPPORTED);
}
/// Every bit of `bits` is set in `w` (the version reader's older test).
constexpr bool has_all_bits(ErrorWord w, ErrorWord bits) {
    return (w & bits) == bits;
}
/// Port register access lost the camera (0x80002015 from any device).
constexpr bool is_device_lost(ErrorWord w) {
    return matches_ignoring_device(w, QVR_ERROR_PORT_DEVICE_LOST);
}

/// Text number of the class of user message the programmer shows when
/// loading a packet fails: 6000, 6013, 6012, 6014, 6015, 6016 or 6001.
int programmer_message_class(ErrorWord w);

} // namespace qvr
