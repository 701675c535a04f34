// The offset image file of the global shutter correction: a 128-byte header
// ("QVR-", file size, header length, width, height, zeros) followed by the
// pixels as little-endian 16-bit values, line after line.
#pragma once

#include "common/qvr_error.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qvr::clhs {

inline constexpr std::uint32_t kOffsetImageHeaderLength = 128;
// A reader looks at this many bytes first; shorter files are refused.
inline constexpr std::size_t kOffsetImageProbeSize = 200;
// The file is not an offset image or its header does not fit its size.
inline constexpr ErrorWord kOffsetImageFormatError =
    common_error(kDeviceNone, kLayerNone, QVR_ERROR_FILE_FORMAT); // 0xA000001B

struct OffsetImageHeader {
    bool magic_ok = false;
    std::uint32_t file_size = 0;
    std::uint32_t header_length = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Creates (or replaces) the file with width x height pixels from `pixels`:
// 0, or QVR_ERROR_PLAIN_FILEACCESS when it cannot be created or written (a
// partly written file is removed). Too few pixels for the size: nothing is
// written, common word WRONGVALUE.
ErrorWord write_offset_image(const std::string& path, int width, int height,
                             std::span<const std::uint16_t> pixels);

// Reads the header from the first kOffsetImageProbeSize bytes: 0, or
// QVR_ERROR_PLAIN_FILEACCESS when the file cannot be opened or is shorter.
ErrorWord read_offset_image_header(const std::string& path, OffsetImageHeader* header);

// Reads width x height pixels into `pixels` from a file whose header names
// that size: 0; QVR_ERROR_PLAIN_FILEACCESS when the file cannot be opened or
// read; kOffsetImageFormatError when the magic is missing, the header names
// another size, or the file size (header or real) leaves too few pixel bytes
// behind the header length. After a failure `pixels` may hold part of the file.
ErrorWord read_offset_image_pixels(const std::string& path, int width, int height,
                                   std::span<std::uint16_t> pixels);

} // namespace qvr::clhs
