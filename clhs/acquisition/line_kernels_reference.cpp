// The reference kernels: each output pixel computed on its own, straight from
// the definition of the format. Slow, portable, and the oracle of every
// faster version.
#include "clhs/acquisition/line_kernels.h"

namespace qvr::clhs::kernels {

namespace {

// Writes value as a little-endian 16-bit word at pixel i; bits above 15 are dropped, which gives
// shift16 its header-defined loss of the top bits.
void put16(std::uint8_t* out, std::size_t i, unsigned value) {
    out[2 * i] = static_cast<std::uint8_t>(value & 0xFFu);
    out[2 * i + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFFu);
}

// A plain byte loop; every reference kernel ignores the stream flag and uses regular stores.
void copy(std::uint8_t* out, const std::uint8_t* in, std::size_t bytes, bool) {
    for (std::size_t i = 0; i < bytes; ++i) {
        out[i] = in[i];
    }
}
void shift16(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift, bool) {
    shift16_reference(out, in, pixels, shift);
}
void widen8(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift, bool) {
    widen8_reference(out, in, pixels, shift);
}
void unpack10(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift, bool) {
    unpack_reference(out, in, pixels, 10, shift);
}
void unpack12(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift, bool) {
    unpack_reference(out, in, pixels, 12, shift);
}
void unpack14(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift, bool) {
    unpack_reference(out, in, pixels, 14, shift);
}
// Empty, since no reference kernel issues non-temporal stores that would need ordering.
void fence() {}

} // namespace

void unpack_reference(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned bits,
                      unsigned shift) {
    // bits is 10, 12 or 14 here, so the mask fits and the shift stays in range.
    const unsigned mask = (1u << bits) - 1u;
    for (std::size_t i = 0; i < pixels; ++i) {
        // Pixel i holds stream bits [bits * i, bits * i + bits); gather only
        // the bytes that carry them.
        const std::size_t first_bit = i * bits;
        const std::size_t first = first_bit / 8;
        // A pixel spans two or three bytes. For example, 14 bits at i = 1 gives first_bit 14 and
        // bytes 1..3, so no byte past ceil(pixels x bits / 8) is read.
        const std::size_t last = (first_bit + bits - 1) / 8;
        std::uint32_t window = 0;
        for (std::size_t b = first; b <= last; ++b) {
            window |= static_cast<std::uint32_t>(in[b]) << (8 * (b - first));
        }
        // In that example, the window shifts right by 14 % 8 = 6 and keeps 14 bits.
        const unsigned value = (window >> (first_bit % 8)) & mask;
        put16(out, i, value << shift);
    }
}

void shift16_reference(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels,
                       unsigned shift) {
    for (std::size_t i = 0; i < pixels; ++i) {
        // Input words are assembled little-endian byte by byte, whatever the host order.
        const unsigned value = in[2 * i] | (static_cast<unsigned>(in[2 * i + 1]) << 8);
        put16(out, i, value << shift);
    }
}

void widen8_reference(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels,
                      unsigned shift) {
    for (std::size_t i = 0; i < pixels; ++i) {
        // A shift of at most 8 keeps an 8-bit value within 16 bits.
        put16(out, i, static_cast<unsigned>(in[i]) << shift);
    }
}

// Initialisers must follow LineKernels field order: copy, shift16, widen8, the three unpackers,
// then fence.
const LineKernels reference = {Isa::reference, "reference", copy,     shift16, widen8,
                               unpack10,       unpack12,    unpack14, fence};

} // namespace qvr::clhs::kernels
