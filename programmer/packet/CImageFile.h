// Firmware image files as the devices' build tools produce them, chosen by
// the file name's extension (compared exactly: ".HEX" is raw data):
//
//   ".hex" ".eep"   Intel HEX
//   ".rom"          one "address:word" line per 16-bit word
//   ".jed"          JEDEC fuse map of 41 words (164 bytes)
//   ".txt"          clock-chip register map profiles (2240-byte image)
//   ".rmp"          raw with an 18-byte header (magic, size, version)
//   ".xml"          raw; written up to the first byte of 0x80 or more
//   anything else   raw
//
// One object per operation: it records the lowest and highest byte position
// written by a read, and the entry address (Intel HEX start address when
// reading, the device's address offset when writing).
//
// Every reader trusts nothing in the file: positions are checked against the
// caller's buffer, and a malformed file gives an error word.
#pragma once

#include <cstdint>
#include <string>

#include "common/qvr_error.h"
#include "programmer/packet/byte_source.h"
#include "programmer/packet/packet_types.h"

namespace qvr {

class CImageFile {
public:
    /// Size of the image of a register map profile file (".txt").
    static constexpr std::uint32_t kProfileImageSize = 2240;
    static constexpr std::uint32_t kProfileRecordSize = 1088;
    static constexpr std::uint32_t kProfileRecordOffset = 64;
    static constexpr std::uint32_t kProfileMarker = 0xA0CC5681u;
    static constexpr std::uint32_t kProfileTableEntries = 350;
    static constexpr std::uint32_t kJedecImageSize = 164;
    static constexpr std::uint32_t kRmpMagic = 0x5BC345FEu;
    static constexpr std::uint32_t kRmpHeaderSize = 18;

    /// Buffer size a file needs (".hex": highest data address + 1; see the
    /// table above for the others).
    ErrorWord GetImageFileSize(const std::string& path, std::uint32_t* size);
    /// Reads the file into buffer[0 .. buffer_size).
    ErrorWord ReadImageFile(const std::string& path, std::uint8_t* buffer,
                            std::uint32_t buffer_size);
    /// Writes positions start .. length - 1 (Intel HEX, ".rom") or the first
    /// `length` bytes (raw, ".xml") of a buffer of buffer_size bytes; bytes
    /// a format reads past the buffer count as 0xFF.
    ErrorWord WriteImageFile(const std::string& path, const std::uint8_t* buffer,
                             std::uint32_t buffer_size, std::uint32_t start, std::uint32_t length);
    /// The same on bytes of any source: `ext` selects the format (as the file
    /// name's extension would), `version` is the image version the ".txt" and
    /// ".rmp" images carry (GetImageFileVersion of the file's name and time).
    ErrorWord GetImageSize(packet::ByteSource& src, const std::string& ext, std::uint32_t* size);
    ErrorWord ReadImage(packet::ByteSource& src, const std::string& ext,
                        const DeviceVersion& version, std::uint8_t* buffer,
                        std::uint32_t buffer_size);
    /// Version from the file name ("..._<variant>_Vmm.nn") and time fields
    /// from the modification time (UTC). False when the name carries no
    /// version: the version numbers are then zero, the time fields still set.
    static bool GetImageFileVersion(const std::string& path, DeviceVersion* v);
    /// The version numbers of a file name alone (GetImageFileVersion's rule);
    /// the time fields are left as they are.
    static bool VersionFromName(const std::string& path, DeviceVersion* v);

    /// The extension as the formats see it: from the last "." of the file
    /// name (not of a folder); empty when there is none.
    static std::string Extension(const std::string& path);

    /// What the last failed read found and where, for messages ("line 2:
    /// Intel HEX record type 03 is not supported"); empty when a reader did
    /// not say more than its error word.
    const std::string& Problem() const { return problem_; }

    std::uint32_t LowestPosition() const { return lowest_; }
    std::uint32_t HighestPosition() const { return highest_; }
    std::uint32_t EntryAddress() const { return entry_address_; }
    void SetEntryAddress(std::uint32_t a) { entry_address_ = a; }

    /// The clock chip's default register table (350 entries of address low
    /// byte, value, write mask).
    static const std::uint8_t* DefaultRegisterTable();

private:
    ErrorWord ReadRom(packet::ByteSource& src, std::uint8_t* buffer, std::uint32_t size);
    ErrorWord ReadJedec(packet::ByteSource& src, std::uint8_t* buffer, std::uint32_t size);
    ErrorWord ReadProfiles(packet::ByteSource& src, const DeviceVersion& version,
                           std::uint8_t* buffer, std::uint32_t size);
    ErrorWord ReadRaw(packet::ByteSource& src, const DeviceVersion& version, std::uint8_t* buffer,
                      std::uint32_t size, bool wrapped);
    ErrorWord WriteHex(const std::string& path, const std::uint8_t* buffer,
                       std::uint32_t buffer_size, std::uint32_t start, std::uint32_t length);

    std::uint32_t highest_ = 0;
    std::uint32_t lowest_ = 0xFFFFFFFFu;
    std::uint32_t entry_address_ = 0;
    std::string problem_;
};

} // namespace qvr
