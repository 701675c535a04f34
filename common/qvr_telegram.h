// Command telegrams: the request/answer format spoken with the camera.
//
//   offset 0  u16 command word
//   offset 2  u16 total length, checksum included (5 to 511)
//   offset 4  parameters
//   last      u8 checksum: plain sum modulo 256 of every byte before it
//
// Every multi-byte field is little-endian, whatever the host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/qvr_error.h"

namespace qvr::telegram {

inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kMinLength = 5;
inline constexpr std::size_t kMaxLength = 511;

// Bits 6 and 7 of an answer's command word.
inline constexpr std::uint16_t kAnswerGood = 0x0080;
inline constexpr std::uint16_t kAnswerError = 0x00C0;
inline constexpr std::uint16_t kAnswerFlags = 0x00C0;

// Commands sent by the programmer. OPEN_DEVICE has no fixed word: it is the
// low 16 bits of the device's DevCode.
inline constexpr std::uint16_t GET_CAMERA_TYPE = 0x0110;
inline constexpr std::uint16_t GET_CAMERA_DESCRIPTION = 0x0111;
inline constexpr std::uint16_t GET_BOOT_STATE = 0x0F04;
inline constexpr std::uint16_t GET_FIRMWARE_VERSIONS_EXT = 0x0D10;
inline constexpr std::uint16_t GET_FIRMWARE_VERSIONS = 0x0810;
inline constexpr std::uint16_t GET_INFO_STRING = 0x0A10;
inline constexpr std::uint16_t PROBE_DEVICE_ACCESS = 0x0614;
inline constexpr std::uint16_t CLOSE_DEVICE = 0x0003;
inline constexpr std::uint16_t ERASEFLASH = 0x1003;
inline constexpr std::uint16_t ERASE_EEPROM = 0x1503;
inline constexpr std::uint16_t WRITE_FLASH = 0x1103;
inline constexpr std::uint16_t WRITE_EEPROM = 0x1703;
inline constexpr std::uint16_t READ_FLASH = 0x1403;
inline constexpr std::uint16_t READ_EEPROM = 0x1603;
inline constexpr std::uint16_t WRITE_CHECKSUM = 0x1B03;
inline constexpr std::uint16_t READ_CHECKSUM = 0x1C03;
inline constexpr std::uint16_t REBOOT_CAMERA = 0x1704;
inline constexpr std::uint16_t SWITCH_BOOT_MODE = 0x1804;
inline constexpr std::uint16_t SET_FW_VALIDATION_STATUS = 0x1104;

// Commands sent by the CLHS library itself.
inline constexpr std::uint16_t GET_HWIO_SIGNALS = 0x2511;
inline constexpr std::uint16_t GET_HWIO_SIGNAL_DESCRIPTION = 0x2611;
inline constexpr std::uint16_t GET_BIT_ALIGNMENT = 0x0915;
inline constexpr std::uint16_t SET_BIT_ALIGNMENT = 0x0A15;
inline constexpr std::uint16_t GET_CAMERA_STATUS = 0x0210;
inline constexpr std::uint16_t GET_DOUBLE_IMAGE_MODE = 0x0A11;
inline constexpr std::uint16_t GET_CAMERA_SETUP = 0x1110;
inline constexpr std::uint16_t GET_ROI = 0x0211;
inline constexpr std::uint16_t GET_TIMESTAMP_MODE = 0x0C14;
inline constexpr std::uint16_t GET_METADATA_MODE = 0x0E15;
inline constexpr std::uint16_t GET_HWIO_SIGNAL = 0x1912;
inline constexpr std::uint16_t GET_TRIGGER_MODE = 0x0312;
/// Recognised by the library in callers' telegrams: its good answer (0x0A94)
/// starts the post-arm setup.
inline constexpr std::uint16_t ARM_CAMERA = 0x0A14;

// Answer lengths the senders expect (checksum included).
inline constexpr std::size_t kAnswerCameraType = 23;
inline constexpr std::size_t kAnswerCameraDescription = 153;
inline constexpr std::size_t kAnswerBootState = 9;
inline constexpr std::size_t kAnswerFirmwareVersions = 207;
inline constexpr std::size_t kAnswerInfoString = 45;
inline constexpr std::size_t kAnswerDeviceCommand = 17; // open, close, erase, checksums
inline constexpr std::size_t kAnswerProbe = 7;
inline constexpr std::size_t kAnswerWrite = 15;
inline constexpr std::size_t kAnswerRead = 269;
inline constexpr std::size_t kAnswerReboot = 272;
inline constexpr std::size_t kAnswerSwitchBootMode = 33;
inline constexpr std::size_t kAnswerValidation = 19;

/// Largest data block of one WRITE_/READ_ telegram, and its data offset.
inline constexpr std::size_t kMaxDataBlock = 256;
inline constexpr std::size_t kDataOffset = 12;

// Firmware version answers: a device count, then ten 20-byte entries.
inline constexpr std::size_t kVersionsPerBlock = 10;
inline constexpr std::size_t kVersionEntrySize = 20;
inline constexpr std::size_t kVersionEntriesOffset = 6;
inline constexpr std::size_t kVersionNameSize = 16;

// GET_BOOT_STATE: bit 0 of the answer's u32 means "boot loader runs".
inline constexpr std::uint32_t kBootStateBootloaderBit = 0x1;

// SWITCH_BOOT_MODE targets and the states its answer reports.
inline constexpr std::uint32_t kSwitchTargetBootloader = 0x100;
inline constexpr std::uint32_t kSwitchTargetApplication = 0x10;
inline constexpr std::uint32_t kSwitchTargetEither = 0x1;
inline constexpr std::uint32_t kSwitchStateBootloader = 0x1000000;
inline constexpr std::uint32_t kSwitchStateApplication = 0x100000;

// Guard values of the two commands that change what the camera starts. The
// camera firmware knows the same values; both sides take them from here.
inline constexpr std::uint16_t kValidationGuard = 0xA55Au;
inline constexpr std::uint32_t kBootSwitchGuardConstant = 0x5C4D3E2Fu;
inline constexpr std::uint16_t kValidationStatusValid = 1;

/// Guard word of SWITCH_BOOT_MODE for a tick value and a target.
constexpr std::uint32_t boot_switch_guard(std::uint32_t tick, std::uint32_t target) {
    return tick ^ target ^ kBootSwitchGuardConstant;
}

// Little-endian field access; callers check bounds first.
constexpr std::uint16_t get_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
constexpr std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
constexpr void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
constexpr void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

/// Plain sum modulo 256 of a byte range.
std::uint8_t checksum(std::span<const std::uint8_t> bytes);

/// Command word and length field of a telegram of at least 4 bytes.
inline std::uint16_t command_of(std::span<const std::uint8_t> t) {
    return get_u16(t.data());
}
inline std::uint16_t length_of(std::span<const std::uint8_t> t) {
    return get_u16(t.data() + 2);
}

/// Stores the checksum of a telegram in its last byte (the byte at its
/// length field minus one). Returns false, changing nothing, when the length
/// field is out of 5..511 or beyond the buffer.
bool seal(std::span<std::uint8_t> t);

/// The checksum byte of a telegram whose length field is `m` matches.
/// Fails when m is below 5 or beyond the buffer.
bool checksum_ok(std::span<const std::uint8_t> t);

/// A request under construction: command word, length, zeroed parameters.
class Request {
public:
    /// `length` is the total length (5 to 511), checksum included; values out
    /// of range are clamped so the object never overruns its storage.
    Request(std::uint16_t command, std::size_t length);

    Request& u8(std::size_t offset, std::uint8_t v);
    Request& u16(std::size_t offset, std::uint16_t v);
    Request& u32(std::size_t offset, std::uint32_t v);
    Request& bytes(std::size_t offset, std::span<const std::uint8_t> data);

    std::uint16_t command() const { return get_u16(buf_.data()); }
    std::size_t size() const { return length_; }
    std::uint8_t* data() { return buf_.data(); }
    const std::uint8_t* data() const { return buf_.data(); }
    std::span<std::uint8_t> span() { return {buf_.data(), length_}; }
    std::span<const std::uint8_t> span() const { return {buf_.data(), length_}; }

    /// Fills in the checksum byte (the transport does it too).
    Request& seal();

private:
    std::array<std::uint8_t, kMaxLength + 1> buf_{};
    std::size_t length_;
};

/// How an answer relates to the request it should belong to.
enum class AnswerKind {
    Good,     // request's word with 0x0080
    Error,    // request's word with 0x00C0; camera error word at bytes 4-7
    Mismatch, // some other command word: not an answer to this request
    NoAck,    // the request's word, without the answer flags
};

/// Classifies an answer command word against the request's command word.
AnswerKind classify_answer(std::uint16_t request, std::uint16_t answer);

/// The camera error word of an error answer, 0 for anything else or a
/// buffer too short to hold it.
ErrorWord answer_error_word(std::uint16_t request, std::span<const std::uint8_t> answer);

} // namespace qvr::telegram
