// x86-64 baseline kernels: shifts and widening with SSE2, unpacking on 64-bit
// words (four pixels per load and per store). The 64-bit-word unpackers also
// finish the lines of the wider versions.
#include "clhs/acquisition/line_kernels.h"

#include <cstring>
#include <emmintrin.h>

namespace qvr::clhs::kernels {

namespace {

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store64(std::uint8_t* p, std::uint64_t v) {
    std::memcpy(p, &v, sizeof v);
}

// Four `Bits`-bit fields of the low 4 x Bits bits of w, one per 16-bit word.
template <unsigned Bits> std::uint64_t spread4(std::uint64_t w) {
    constexpr std::uint64_t mask = (1u << Bits) - 1u;
    return (w & mask) | ((w >> Bits) & mask) << 16 | ((w >> (2 * Bits)) & mask) << 32 |
           ((w >> (3 * Bits)) & mask) << 48;
}

// Four pixels (Bits / 2 bytes) per step; each step loads 8 bytes, so the last
// pixels whose load would reach past the packed line go to the reference.
template <unsigned Bits>
void unpack_words(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift) {
    constexpr std::size_t group_bytes = Bits / 2;
    const std::size_t in_bytes = (pixels * Bits + 7) / 8;
    std::size_t i = 0;
    std::size_t at = 0;
    while (i + 4 <= pixels && at + 8 <= in_bytes) {
        // Each field is below 2^Bits and shift <= 16 - Bits: no field spills
        // into its neighbour.
        store64(out + 2 * i, spread4<Bits>(load64(in + at)) << shift);
        i += 4;
        at += group_bytes;
    }
    unpack_reference(out + 2 * i, in + at, pixels - i, Bits, shift);
}

void shift16(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift, bool) {
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
    std::size_t i = 0;
    for (; i + 8 <= pixels; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_sll_epi16(v, count));
    }
    shift16_reference(out + 2 * i, in + 2 * i, pixels - i, shift);
}

void widen8(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift, bool) {
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i lo = _mm_sll_epi16(_mm_unpacklo_epi8(v, zero), count);
        const __m128i hi = _mm_sll_epi16(_mm_unpackhi_epi8(v, zero), count);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), hi);
    }
    widen8_reference(out + 2 * i, in + i, pixels - i, shift);
}

void copy(std::uint8_t* out, const std::uint8_t* in, std::size_t bytes, bool) {
    std::memcpy(out, in, bytes);
}
void unpack10(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift, bool) {
    unpack_words<10>(out, in, pixels, shift);
}
void unpack12(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift, bool) {
    unpack_words<12>(out, in, pixels, shift);
}
void unpack14(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift, bool) {
    unpack_words<14>(out, in, pixels, shift);
}
void fence() {}

} // namespace

void unpack10_words(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift) {
    unpack_words<10>(out, in, pixels, shift);
}
void unpack12_words(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift) {
    unpack_words<12>(out, in, pixels, shift);
}
void unpack14_words(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift) {
    unpack_words<14>(out, in, pixels, shift);
}

const LineKernels sse2 = {Isa::sse2, "sse2",   copy,     shift16, widen8,
                          unpack10,  unpack12, unpack14, fence};

} // namespace qvr::clhs::kernels
