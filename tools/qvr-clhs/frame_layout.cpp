/*
 * Computes where one image lies in the acquisition buffer for each DataFormat, and converts such a
 * buffer into a GreyImage for writing. frame_layout checks the size and bit depth, picks the
 * storage kind, the packed width and the shift a narrower value may carry, and checks the whole
 * buffer against a 32-bit length. to_grey_image then copies or unpacks the image lines by that
 * layout. stamped_image_number reads the camera's BCD stamp from the converted image and undoes
 * the shift only when the stamp looks moved.
 */
#include "tools/qvr-clhs/frame_layout.h"

#include <cstring>

namespace qvr::clhs_tool {

namespace {

constexpr std::uint64_t kMaxBufferBytes = 0xFFFFFFFFull; // the library takes a 32-bit length

std::optional<FrameLayout> refuse(std::string* error, std::string text) {
    if (error != nullptr)
        *error = std::move(text);
    return std::nullopt;
}

// Two BCD digits of a pixel value moved up by `shift` bits; none when the
// other bits are set or a digit is above 9.
std::optional<std::uint32_t> bcd_pair(std::uint16_t pixel, std::uint32_t shift) {
    // Bits below the shift must be zero, or the value was not simply moved up. For example, shift
    // 6 and pixel 0x0940 leave 0x25 after the shift, digits 2 and 5, giving 25.
    if (shift > 0 && (pixel & ((1u << shift) - 1)) != 0)
        return std::nullopt;
    const std::uint32_t v = static_cast<std::uint32_t>(pixel) >> shift;
    // Anything left above the low byte, or a nibble above 9, means the pixel holds no BCD pair.
    if (v > 0xFF || (v >> 4) > 9 || (v & 0xF) > 9)
        return std::nullopt;
    return (v >> 4) * 10 + (v & 0xF);
}

std::optional<std::uint32_t> stamp_with_shift(const GreyImage& image, std::uint32_t shift) {
    std::uint32_t number = 0;
    // Four pixels of two digits each give eight decimal digits, first pixel highest: pairs 12, 34,
    // 56, 78 give 12345678. The largest result, 99999999, fits in 32 bits.
    for (std::uint32_t x = 0; x < 4; ++x) {
        const auto pair = bcd_pair(image.at(x, 0), shift);
        if (!pair)
            return std::nullopt;
        number = number * 100 + *pair;
    }
    return number;
}

} // namespace

std::optional<FrameLayout> frame_layout(std::uint32_t data_format, std::uint32_t pixel_bits,
                                        bool lsb_aligned, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t meta_lines, std::string* error) {
    if (width == 0 || height == 0)
        return refuse(error, "the camera reports an image size of 0");
    if (pixel_bits < 8 || pixel_bits > 16)
        return refuse(error,
                      "the camera reports " + std::to_string(pixel_bits) + " bits per pixel");
    FrameLayout l;
    l.width = width;
    l.height = height;
    l.meta_lines = meta_lines;
    l.data_format = data_format;
    l.pixel_bits = pixel_bits;
    const bool eight_bit_camera = pixel_bits <= 8;
    switch (data_format) {
    case 0x000:
        l.storage = eight_bit_camera ? Storage::Bytes8 : Storage::Words16;
        // For a 12-bit camera that is not LSB-aligned, format 0 gives a shift of 16 - 12 = 4. A
        // 16-bit or 8-bit camera never gets a shift.
        l.value_shift =
            (!eight_bit_camera && pixel_bits < 16 && !lsb_aligned) ? 16 - pixel_bits : 0;
        break;
    case 0x001:
    case 0x002:
        if (!eight_bit_camera)
            return refuse(error, "DataFormat " + std::to_string(data_format) +
                                     " is for 8-bit cameras; this one has " +
                                     std::to_string(pixel_bits) + " bits per pixel");
        l.storage = data_format == 0x001 ? Storage::Bytes8 : Storage::Words16;
        // Format 2 widens an 8-bit value to a 16-bit word and moves it up by 8 unless the camera
        // is LSB-aligned.
        l.value_shift = (data_format == 0x002 && !lsb_aligned) ? 8 : 0;
        break;
    case 0x100:
    case 0x101:
    case 0x102:
        l.storage = Storage::Packed;
        // 0x100, 0x101 and 0x102 give 10, 12 and 14 bits. pixel_bits is replaced by the stream
        // width, so the depth the camera reports plays no further part for packed formats.
        l.packed_bits = 10 + 2 * (data_format - 0x100);
        l.pixel_bits = l.packed_bits;
        break;
    case 0x200:
    case 0x201:
    case 0x202:
        // The packed stream at the start of a line of 16-bit size, the rest
        // of the line zero.
        l.storage = Storage::Packed;
        l.packed_bits = 10 + 2 * (data_format - 0x200);
        l.pixel_bits = l.packed_bits;
        l.packed_in_words = true;
        break;
    default:
        return refuse(error, "unknown DataFormat " + std::to_string(data_format));
    }
    // Example for width 1000: 10p needs (1000*10 + 7) / 8 = 1250 bytes per line, while the
    // 0x200-0x202 formats always take 2000 bytes, whatever the packed width.
    const std::uint64_t line = l.storage == Storage::Bytes8 ? std::uint64_t{width}
                               : l.storage == Storage::Words16 || l.packed_in_words
                                   ? 2ull * width
                                   : (std::uint64_t{width} * l.packed_bits + 7) / 8;
    // The product is taken in 64 bits and counts the meta lines, so buffer_bytes() always fits the
    // 32-bit length passed to the library.
    if (line * (std::uint64_t{height} + meta_lines) > kMaxBufferBytes)
        return refuse(error, "an image of " + std::to_string(width) + " x " +
                                 std::to_string(height) + " pixels does not fit one buffer");
    l.line_bytes = static_cast<std::uint32_t>(line);
    return l;
}

// Unpacked layouts are copied byte for byte, so 16-bit values keep any shift the library applied.
// Meta lines after the image are never read.
GreyImage to_grey_image(const FrameLayout& layout, const std::uint8_t* buffer) {
    GreyImage image;
    image.width = layout.width;
    image.height = layout.height;
    image.bits = layout.file_bits();
    if (layout.storage != Storage::Packed) {
        image.pixels.assign(buffer, buffer + layout.image_bytes());
        return image;
    }
    image.pixels.resize(image.expected_bytes());
    const std::uint32_t n = layout.packed_bits;
    const std::uint32_t mask = (1u << n) - 1;
    std::uint8_t* out = image.pixels.data();
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        // Each line starts at its own line_bytes offset and the bit accumulator restarts there.
        // This skips the zero rest of 0x200-0x202 lines and any partial byte left by rounding up.
        const std::uint8_t* in = buffer + std::size_t{y} * layout.line_bytes;
        std::uint32_t acc = 0; // bits not yet used, lowest first
        std::uint32_t have = 0;
        std::size_t next = 0;
        for (std::uint32_t x = 0; x < layout.width; ++x) {
            // Bits are taken lowest first. For 10 bits, pixel 0 is byte 0 plus the low 2 bits of
            // byte 1, and pixel 1 starts at bit 2 of byte 1. At most n - 1 + 8 = 21 bits are held,
            // within 32.
            while (have < n) {
                acc |= static_cast<std::uint32_t>(in[next++]) << have;
                have += 8;
            }
            const auto v = static_cast<std::uint16_t>(acc & mask);
            acc >>= n;
            have -= n;
            // memcpy stores the 16-bit value in host byte order into a byte buffer that may not be
            // aligned.
            std::memcpy(out, &v, 2);
            out += 2;
        }
    }
    return image;
}

std::optional<std::uint32_t> stamped_image_number(const GreyImage& image,
                                                  const FrameLayout& layout) {
    // An image narrower than four pixels, or with no lines, cannot carry the four-pixel stamp.
    if (image.width < 4 || image.height < 1)
        return std::nullopt;
    // A stamp moved up shows in bits above the low byte; one that stayed in
    // the low bytes is read as it is.
    bool moved = false;
    // If any of the four pixels is above 0xFF, the library moved values up and the layout's shift
    // is undone. Otherwise the low byte is read unshifted, even when value_shift is nonzero.
    for (std::uint32_t x = 0; x < 4; ++x)
        moved = moved || image.at(x, 0) > 0xFF;
    return stamp_with_shift(image, moved ? layout.value_shift : 0);
}

} // namespace qvr::clhs_tool
