/*
 * Converts between 16-bit pixel values and the bytes of one link row. pixel_layout() maps a format
 * code to its layout by checking the packed table first, then the code's upper 16 bits, with the
 * container table giving the value bits of 16-bit codes. encode_row() uses the layout's link bits
 * to choose a byte copy, little-endian 16-bit words or bit packing, and unpack_row() reverses only
 * the packing.
 */
#include "sim/image/pixel_format.h"

namespace qvr::sim {

namespace {

// 16-bit containers whose value has fewer than 16 bits: Mono10, Mono12,
// Mono14 and the Bayer GR/RG/GB/BG 10 and 12-bit codes.
struct ContainerBits {
    std::uint32_t code;
    std::uint32_t bits;
};
// Codes with upper bits 0x0110 that are not listed here are taken as full 16-bit values.
constexpr ContainerBits kContainers[] = {
    {0x01100003, 10}, {0x0110000C, 10}, {0x0110000D, 10}, {0x0110000E, 10},
    {0x0110000F, 10}, {0x01100005, 12}, {0x01100010, 12}, {0x01100011, 12},
    {0x01100012, 12}, {0x01100013, 12}, {0x01100025, 14},
};

struct PackedCode {
    std::uint32_t code;
    std::uint32_t bits;
};
constexpr PackedCode kPacked[] = {
    {0x010A0046, 10}, // Mono10p
    {0x010A0054, 10}, // BayerRGB10p
    {0x010C0047, 12}, // Mono12p
    {0x010C0059, 12}, // BayerRGB12p
    {0x010E0FF0, 14}, // Mono14p
    {0x010E0FF2, 14}, // BayerRGB14p
};

// Packed rows go in groups of four pixels (4n bits = n/2 whole bytes); the
// rest of a row through a bit accumulator.
template <unsigned N>
void pack_row(const std::uint16_t* v, std::uint32_t width, std::uint8_t* out) {
    // Four N-bit pixels take 4N bits, for example 48 bits = 6 bytes for N = 12; because N is even
    // this is always whole bytes, and the largest case, 56 bits, fits the 64-bit word.
    constexpr unsigned kGroupBytes = N / 2;
    std::uint32_t x = 0;
    for (; x + 4 <= width; x += 4, v += 4, out += kGroupBytes) {
        const std::uint64_t bits = std::uint64_t{v[0]} | std::uint64_t{v[1]} << N |
                                   std::uint64_t{v[2]} << (2 * N) | std::uint64_t{v[3]} << (3 * N);
        for (unsigned b = 0; b < kGroupBytes; ++b)
            out[b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    // The remaining 1 to 3 pixels go through the accumulator, which writes a byte as soon as 8
    // bits are gathered. Example with N = 10 and width 5: the group loop writes 5 bytes, the fifth
    // pixel writes one byte here and leaves 2 bits, and the final store writes those bits
    // zero-padded, giving row_bytes(5) = 7.
    std::uint64_t acc = 0;
    unsigned filled = 0;
    for (; x < width; ++x, ++v) {
        acc |= std::uint64_t{*v} << filled;
        filled += N;
        while (filled >= 8) {
            *out++ = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            filled -= 8;
        }
    }
    if (filled > 0)
        *out = static_cast<std::uint8_t>(acc);
}

template <unsigned N>
void unpack_row_n(const std::uint8_t* in, std::uint32_t width, std::uint16_t* out) {
    constexpr unsigned kGroupBytes = N / 2;
    constexpr std::uint64_t kMask = (1u << N) - 1;
    std::uint32_t x = 0;
    for (; x + 4 <= width; x += 4, in += kGroupBytes, out += 4) {
        std::uint64_t bits = 0;
        for (unsigned b = 0; b < kGroupBytes; ++b)
            bits |= std::uint64_t{in[b]} << (8 * b);
        out[0] = static_cast<std::uint16_t>(bits & kMask);
        out[1] = static_cast<std::uint16_t>(bits >> N & kMask);
        out[2] = static_cast<std::uint16_t>(bits >> (2 * N) & kMask);
        out[3] = static_cast<std::uint16_t>(bits >> (3 * N) & kMask);
    }
    std::uint64_t acc = 0;
    unsigned filled = 0;
    for (; x < width; ++x) {
        // Only as many bytes as the next value needs are read, so the tail never reads past
        // row_bytes(width); for N = 10 and width 5 it reads 2 bytes after the group's 5.
        while (filled < N) {
            acc |= std::uint64_t{*in++} << filled;
            filled += 8;
        }
        *out++ = static_cast<std::uint16_t>(acc & kMask);
        acc >>= N;
        filled -= N;
    }
}

} // namespace

std::optional<PixelLayout> pixel_layout(std::uint32_t pixel_type) {
    for (const PackedCode& p : kPacked)
        if (p.code == pixel_type)
            return PixelLayout{p.bits, p.bits, true};
    // Example: Mono12p (0x010C0047) matches the packed table and gets 12 link and value bits; a
    // code with upper bits 0x0110 that is not in the container table gets 16 and 16.
    switch (pixel_type >> 16) {
    case 0x0108:
        return PixelLayout{8, 8, false};
    case 0x0110:
        for (const ContainerBits& c : kContainers)
            if (c.code == pixel_type)
                return PixelLayout{16, c.bits, false};
        return PixelLayout{16, 16, false};
    default:
        return std::nullopt;
    }
}

void encode_row(const PixelLayout& layout, bool lsb_aligned, const std::uint16_t* values,
                std::uint32_t width, std::uint8_t* out) {
    switch (layout.link_bits) {
    case 8:
        for (std::uint32_t x = 0; x < width; ++x)
            out[x] = static_cast<std::uint8_t>(values[x]);
        return;
    case 16: {
        // MSB alignment moves the value to the top of the word: a 12-bit value 0xABC becomes
        // 0xABC0 and is written as C0, AB, low byte first.
        const unsigned shift = lsb_aligned ? 0 : 16 - layout.value_bits;
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto v = static_cast<std::uint16_t>(values[x] << shift);
            out[2 * x] = static_cast<std::uint8_t>(v);
            out[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        return;
    }
    case 10:
        pack_row<10>(values, width, out);
        return;
    case 12:
        pack_row<12>(values, width, out);
        return;
    case 14:
        pack_row<14>(values, width, out);
        return;
    default:
        return;
    }
}

void unpack_row(const PixelLayout& layout, const std::uint8_t* in, std::uint32_t width,
                std::uint16_t* out) {
    switch (layout.link_bits) {
    case 10:
        unpack_row_n<10>(in, width, out);
        return;
    case 12:
        unpack_row_n<12>(in, width, out);
        return;
    case 14:
        unpack_row_n<14>(in, width, out);
        return;
    // For 8 and 16-bit layouts `out` is left untouched.
    default:
        return;
    }
}

} // namespace qvr::sim
