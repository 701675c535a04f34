// Records of a firmware packet file (extension qpk) and their byte layouts.
//
// The structs are the in-memory form; files are never read or written by
// copying a struct. Every record has an explicit little-endian encoder and a
// decoder that takes a span of exactly the record's size, so a short or
// hostile file can only produce an error word, never an overread.
//
//   file header      64 bytes: magic, " V2.00", " O: 64", two zeros, 0xFF
//   entry            PacketEntryHeader (32) + body + 0xFF padding to 16
//   order            FHext entry, IF_FHext entry, one image entry per
//                    device, end marker (header only, length = checksum)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qvr {

// ---------------------------------------------------------------------------
// Sizes and magic values

inline constexpr std::string_view kPacketMagic = "QVR Binary Update File"; // 22 characters
inline constexpr std::string_view kDefineMagic = "QVR Packet Define File"; // 22 characters
inline constexpr std::size_t kPacketHeaderProbe = 100; // bytes every reader looks at first
inline constexpr std::uint32_t kPacketDataOffset = 64; // where format 2.00 puts the first entry
inline constexpr std::uint32_t kPacketDataOffsetV0 = 23;
inline constexpr std::uint32_t kPacketDataOffsetV1 = 32;

inline constexpr std::size_t kDeviceVersionSize = 10;
inline constexpr std::size_t kCamDevDescSize = 84;
inline constexpr std::size_t kEntryHeaderSize = 32;
inline constexpr std::size_t kEntryHeaderSizeV0 = 24;
inline constexpr std::size_t kFHextSize = 7280;
inline constexpr std::size_t kIFHextSize = 272;
inline constexpr std::size_t kPacketIfDescSize = 32;

inline constexpr std::size_t kDevNameSize = 16;
inline constexpr std::size_t kMaxPacketDevices = 64; // camdev / camversion_list slots
inline constexpr std::size_t kMaxCamTypes = 16;
inline constexpr std::size_t kMaxIfDesc = 8;
inline constexpr std::size_t kInfoTextSize = 512; // 511 bytes of text + terminator

// Entry types. Any other value is an image entry and names the device's DevCode.
inline constexpr std::uint32_t DEVICE_NUM_FH_EXT = 0x038E0000u;
inline constexpr std::uint32_t IFSTRUCT_NUM_FH_EXT = 0x038F0000u;
inline constexpr std::uint32_t PACKET_END_MARKER = 0xFFFFFFFFu;

// "Not set" values of FHext / IF_FHext fields: their checks are skipped.
inline constexpr std::uint16_t kUnset16 = 0xFFFF;
inline constexpr std::uint32_t kUnset32 = 0xFFFFFFFFu;
/// dev_index values from here on: the camera reports no version for the device.
inline constexpr std::uint32_t kNoCameraVersionIndex = 100;

// Options of CheckPacketFile.
inline constexpr std::uint32_t CHECK_OPTION_CAMTYPE = 0x1;
inline constexpr std::uint32_t CHECK_OPTION_VERSION = 0x2;
inline constexpr std::uint32_t CHECK_OPTION_DEVCODE = 0x4;
inline constexpr std::uint32_t CHECK_OPTION_CAMERA = 0x8;
inline constexpr std::uint32_t CHECK_OPTION_V2_ONLY = 0x100;

// UpdateFlags bits of a device descriptor.
inline constexpr std::uint32_t UPDATE_FLAG_FLASH = 0x00000001u;
inline constexpr std::uint32_t UPDATE_FLAG_EEPROM = 0x00000002u;
inline constexpr std::uint32_t UPDATE_FLAG_ERASE = 0x00000004u;
inline constexpr std::uint32_t UPDATE_FLAG_EEPROM_TRIM = 0x00000008u;
inline constexpr std::uint32_t UPDATE_FLAG_VERIFY = 0x00000010u;
inline constexpr std::uint32_t UPDATE_FLAG_REBOOT = 0x00000020u;
inline constexpr std::uint32_t UPDATE_FLAG_REBOOT_DEV = 0x00000040u;
inline constexpr std::uint32_t UPDATE_FLAG_REBOOT_READ = 0x00000080u;
inline constexpr std::uint32_t UPDATE_FLAG_CHECKSUM_CMD = 0x00000100u;
inline constexpr std::uint32_t UPDATE_FLAG_CHECKSUM_WORD = 0x00000200u;
inline constexpr std::uint32_t UPDATE_FLAG_CHECKSUM_VERIFY = 0x00000800u;
inline constexpr std::uint32_t UPDATE_FLAG_TRAILER = 0x00002000u;
inline constexpr std::uint32_t UPDATE_FLAG_BLOCK16 = 0x00004000u;
inline constexpr std::uint32_t UPDATE_FLAG_BLOCK256 = 0x00008000u;
inline constexpr std::uint32_t UPDATE_FLAG_NO_READBACK = 0x00010000u;
inline constexpr std::uint32_t UPDATE_FLAG_KEEP_OPEN = 0x00020000u;
inline constexpr std::uint32_t UPDATE_FLAG_INFO_DEVNUM = 0x00040000u;
inline constexpr std::uint32_t UPDATE_FLAG_INFO = 0x00080000u;
inline constexpr std::uint32_t UPDATE_FLAG_PROG_IN_BOOT = 0x00100000u;
inline constexpr std::uint32_t UPDATE_FLAG_VALIDATE_APP = 0x00200000u;
inline constexpr std::uint32_t UPDATE_FLAG_VALIDATE_REBOOT = 0x00400000u;
inline constexpr std::uint32_t UPDATE_FLAG_RECONNECT = 0x00800000u;
inline constexpr std::uint32_t UPDATE_FLAG_NO_DOWNLOAD_TIME = 0x01000000u;
inline constexpr std::uint32_t UPDATE_FLAG_PROBE_OPEN = 0x02000000u;
inline constexpr std::uint32_t UPDATE_FLAG_FULL_LENGTH = 0x04000000u;
/// Bit of UpdateFlags2.
inline constexpr std::uint32_t UPDATE_FLAG2_REBOOT_NO_ANSWER = 0x00000001u;

// Fixed trailer positions of UPDATE_FLAG_TRAILER images (the trailer is the
// last 48 bytes before 0xF8000 of the microcontroller flash).
inline constexpr std::uint32_t kTrailerVersionPos = 0xF7FE0;
inline constexpr std::uint32_t kTrailerSumEnd = 0xF7FF0; // sum covers start_addr .. this - 1
inline constexpr std::uint32_t kTrailerSumPos = 0xF7FF4;
inline constexpr std::uint32_t kTrailerSize = 48;

// ---------------------------------------------------------------------------
// Records

/// Version of a device image (10 bytes).
struct DeviceVersion {
    std::uint8_t bMinorRev = 0;
    std::uint8_t bMajorRev = 0;
    std::uint16_t wVariant = 0;
    std::uint8_t bHour = 0;
    std::uint8_t bMinute = 0;
    std::uint8_t bDay = 0;
    std::uint8_t bMonth = 0;
    std::uint16_t wYear = 0;

    bool operator==(const DeviceVersion&) const = default;
};

/// Versions compare as major x 100 + minor, as a 16-bit number.
constexpr std::uint16_t version_number(const DeviceVersion& v) {
    return static_cast<std::uint16_t>(v.bMajorRev * 100u + v.bMinorRev);
}

/// One device of a camera (84 bytes): packet descriptor and engine table entry.
struct CamDevDesc {
    char text1[kDevNameSize] = {}; // carried unchanged
    char name[kDevNameSize] = {};  // shown to the operator, used in log texts
    char text2[kDevNameSize] = {}; // carried unchanged
    std::uint32_t dev_index = 0;   // number in the camera's version list; >= 100: none
    std::uint32_t DevCode = 0;     // low 16 bits: command word that opens the device
    std::uint32_t reserved = 0;
    std::uint32_t erase_time = 0; // seconds
    std::uint32_t UpdateFlags = 0;
    std::uint32_t UpdateFlags2 = 0;
    std::uint32_t start_addr = 0;  // first buffer position of the image
    std::uint32_t end_addr = 0;    // last buffer position of the image
    std::uint32_t addr_offset = 0; // buffer position + addr_offset = device address
};

/// Header of every packet entry (32 bytes; 24 in format 0).
struct PacketEntryHeader {
    std::uint32_t length = 0;     // body bytes without padding; end marker: checksum
    std::uint32_t start_addr = 0; // image entries; older formats: start offset in the buffer
    std::uint32_t type = 0;       // DEVICE_NUM_FH_EXT, IFSTRUCT_NUM_FH_EXT, end marker or DevCode
    DeviceVersion version;
};

struct CamTypePair {
    std::uint16_t camtype = kUnset16;
    std::uint16_t subtype = kUnset16; // 0xFFFF: any subtype
};

/// Version window of one device number; 0xFFFF = limit not set.
struct CamVersionLimits {
    std::uint16_t min_version_up = kUnset16;
    std::uint16_t max_version_up = kUnset16;
    std::uint16_t min_version_down = kUnset16;
    std::uint16_t max_version_down = kUnset16;
    std::uint16_t min_variant = kUnset16;
    std::uint16_t max_variant = kUnset16;
};

/// Device extension block (body of the DEVICE_NUM_FH_EXT entry, 7280 bytes).
/// Default-constructed it is a freshly defined block: every field "not set"
/// (0xFF bytes) and an empty info text.
struct FHext {
    std::uint32_t device_count = kUnset32;      // at most 64
    std::int32_t serialnumber = -1;             // -1: any camera
    std::int32_t camera_variant = -1;           // -1: no check
    std::uint32_t reboot_prewait = kUnset32;    // s
    std::uint32_t reconnect_timeout = kUnset32; // s
    std::uint32_t open_timeout = kUnset32;      // ms
    std::uint32_t close_timeout = kUnset32;
    std::uint32_t flash_write_timeout = kUnset32;
    std::uint32_t flash_read_timeout = kUnset32;
    std::uint32_t eeprom_write_timeout = kUnset32;
    std::uint32_t eeprom_read_timeout = kUnset32;
    std::array<CamTypePair, kMaxCamTypes> cam_types{};
    std::array<std::int64_t, kMaxPacketDevices> entry_pos; // written, never read
    std::array<CamDevDesc, kMaxPacketDevices> camdev;
    std::array<CamVersionLimits, kMaxPacketDevices> camversion_list{};
    char infotxt[kInfoTextSize] = {}; // UTF-8, zero-terminated

    FHext();
};

/// The numeric part of an interface descriptor as a packet stores it (32 bytes).
struct PacketIfDesc {
    std::uint16_t interfacetype = kUnset16;
    std::uint16_t boardtype = kUnset16;
    std::uint32_t boardmask = kUnset32;
    std::uint32_t AuxBoardNumFlag = kUnset32;
    std::uint32_t OpenStructVal = kUnset32;
    std::uint32_t Flag_AND_mask = kUnset32;
    std::uint32_t Flag_OR_mask = kUnset32;
};

/// Interface extension block (body of the IFSTRUCT_NUM_FH_EXT entry, 272 bytes).
/// Default-constructed it is all 0xFF, as a freshly defined block.
struct IF_FHext {
    std::uint32_t ifdesc_count = kUnset32; // 1 to 8
    std::int32_t serialnumber = -1;        // copy of FHext::serialnumber
    std::array<PacketIfDesc, kMaxIfDesc> ifdesc{};
};

// ---------------------------------------------------------------------------
// Encoders and decoders. Decoders accept exactly the record's size, so the
// caller's buffer bounds are checked at the call.

namespace packet {

std::uint16_t get_u16(const std::uint8_t* p);
std::uint32_t get_u32(const std::uint8_t* p);
std::uint64_t get_u64(const std::uint8_t* p);
void put_u16(std::uint8_t* p, std::uint16_t v);
void put_u32(std::uint8_t* p, std::uint32_t v);
void put_u64(std::uint8_t* p, std::uint64_t v);

void encode(const DeviceVersion& v, std::span<std::uint8_t, kDeviceVersionSize> out);
DeviceVersion decode_version(std::span<const std::uint8_t, kDeviceVersionSize> in);

void encode(const CamDevDesc& d, std::span<std::uint8_t, kCamDevDescSize> out);
CamDevDesc decode_camdev(std::span<const std::uint8_t, kCamDevDescSize> in);

/// 32-byte form: bytes 22-31 are 0xFF.
void encode(const PacketEntryHeader& h, std::span<std::uint8_t, kEntryHeaderSize> out);
PacketEntryHeader decode_entry_header(std::span<const std::uint8_t, kEntryHeaderSize> in);
/// Format 0 header (24 bytes): length, start offset, type, version, two
/// bytes that are not read.
PacketEntryHeader decode_entry_header_v0(std::span<const std::uint8_t, kEntryHeaderSizeV0> in);

void encode(const FHext& b, std::span<std::uint8_t, kFHextSize> out);
FHext decode_fhext(std::span<const std::uint8_t, kFHextSize> in);

void encode(const IF_FHext& b, std::span<std::uint8_t, kIFHextSize> out);
IF_FHext decode_if_fhext(std::span<const std::uint8_t, kIFHextSize> in);

/// Bytes of 0xFF that follow a body of `length` bytes (0 to 15).
constexpr std::uint32_t padding_of(std::uint32_t length) {
    return (16u - (length & 15u)) & 15u;
}

} // namespace packet
} // namespace qvr
