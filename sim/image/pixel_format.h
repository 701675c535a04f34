// How the pixels of one line travel over a Camera Link HS link: one byte per
// pixel, one little-endian 16-bit container per pixel (value in the high or the
// low bits), or a little-endian bit stream of 10, 12 or 14-bit values without
// gaps (pixel i in bits [n*i, n*i+n), bit 0 = bit 0 of byte 0; a row that does
// not end on a byte boundary is padded with zero bits).
#pragma once

#include <cstdint>
#include <optional>

namespace qvr::sim {

struct PixelLayout {
    std::uint32_t link_bits = 0;  // bits one pixel takes on the link: 8, 10, 12, 14 or 16
    std::uint32_t value_bits = 0; // bits of the value (a 16-bit container holds 10..16)
    bool packed = false;          // 10, 12 or 14-bit values packed without gaps

    // Bytes of one link row of `width` pixels (the bit stream rounded up to bytes).
    std::uint64_t row_bytes(std::uint32_t width) const {
        return (std::uint64_t{width} * link_bits + 7) / 8;
    }
    std::uint32_t max_value() const { return (1u << value_bits) - 1; }
};

// The layout of a pixel format code: Mono8, Mono8s, the 8-bit Bayer codes,
// Mono10p/12p/14p and their Bayer variants, and every 16-bit container code
// (Mono10, Mono12, Mono14, Mono16 and the Bayer 10/12/16 variants; other
// 16-bit codes count as 16-bit values). Nothing for any other code.
std::optional<PixelLayout> pixel_layout(std::uint32_t pixel_type);

// Writes `width` values as one link row (row_bytes(width) bytes). Values must
// fit the value bits; `lsb_aligned` matters only for 16-bit containers.
void encode_row(const PixelLayout& layout, bool lsb_aligned, const std::uint16_t* values,
                std::uint32_t width, std::uint8_t* out);

// Reads the values of one packed link row back as 16-bit words, value in the
// low bits (what a grabber that unpacks delivers). `layout` must be packed.
void unpack_row(const PixelLayout& layout, const std::uint8_t* in, std::uint32_t width,
                std::uint16_t* out);

} // namespace qvr::sim
