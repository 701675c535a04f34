// How jov_clhs lays out one image in the caller's buffer for each DataFormat,
// and how qvr-clhs turns such a buffer into a grey image for a file.
//
//   DataFormat        buffer line                      file
//   1x16 (0)          8-bit camera: 1 byte per pixel   8-bit
//                     else: one 16-bit word per pixel  16-bit, as delivered
//   1x8 (1)           1 byte per pixel                 8-bit
//   8_16 (2)          one 16-bit word per pixel        16-bit, as delivered
//   10p, 12p, 14p     the packed bit stream: pixel i   16-bit, the values
//   (0x100-0x102)     in bits [n*i, n*i+n), rounded    unpacked (low bits)
//                     up to whole bytes
//   10p_16 ... 14p_16 the packed bit stream at the      16-bit, the values
//   (0x200-0x202)     start of a line of 2 bytes per   unpacked (low bits)
//                     pixel, the rest of the line 0
//
// Meta data lines (the camera's metadata mode 1) follow the image lines in
// the buffer; they are counted into the buffer, not into the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/qvr-clhs/image_file.h"

namespace qvr::clhs_tool {

enum class Storage { Bytes8, Words16, Packed };

struct FrameLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;     // image lines
    std::uint32_t meta_lines = 0; // lines of meta data after the image
    std::uint32_t data_format = 0;
    std::uint32_t pixel_bits = 16; // bits of a pixel value
    Storage storage = Storage::Words16;
    std::uint32_t packed_bits = 0; // Packed: bits per pixel in the stream
    bool packed_in_words = false;  // Packed: lines of 2 bytes per pixel (0x200-0x202)
    std::uint32_t line_bytes = 0;
    // Bits by which the library may have moved a value up in its 16-bit word
    // (MSB alignment of a narrower value); 0 when values stay in the low bits.
    std::uint32_t value_shift = 0;

    std::uint32_t file_bits() const { return storage == Storage::Bytes8 ? 8 : 16; }
    std::size_t image_bytes() const { return std::size_t{line_bytes} * height; }
    std::size_t buffer_bytes() const { return std::size_t{line_bytes} * (height + meta_lines); }
};

// The layout of a width x height image with `pixel_bits` bits per pixel
// (8 to 16) in `data_format`; lsb_aligned is the camera's bit alignment.
// None, with the reason in *error, for an unknown DataFormat, an 8-bit format
// for a wider camera, a size of 0 or a buffer above 4 GiB.
std::optional<FrameLayout> frame_layout(std::uint32_t data_format, std::uint32_t pixel_bits,
                                        bool lsb_aligned, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t meta_lines, std::string* error);

// The image lines of a buffer of layout.buffer_bytes() bytes as a grey image.
GreyImage to_grey_image(const FrameLayout& layout, const std::uint8_t* buffer);

// The image number a camera stamps into the first four pixels of line 0
// (timestamp modes 1 and 2): two BCD digits in each pixel's low byte, first
// pixel most significant. None when those pixels hold no valid BCD.
std::optional<std::uint32_t> stamped_image_number(const GreyImage& image,
                                                  const FrameLayout& layout);

} // namespace qvr::clhs_tool
