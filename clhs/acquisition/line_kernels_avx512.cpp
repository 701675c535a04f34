// AVX-512 kernels (this file is compiled with -mavx512f -mavx512bw). Thirty-two
// pixels per step; the first (when streaming) and last steps of a line use
// masked loads and stores, which touch no byte outside the mask, so a line
// needs no second routine.
//
// Unpacking first moves each 128-bit lane's share of the packed bytes into
// that lane (a 32-bit or 16-bit permute), then works as the AVX2 version:
// a byte shuffle per lane, a per-element shift by multiply or variable shift,
// and a common shift or mask.
#include "clhs/acquisition/line_kernels.h"

// GCC 12's AVX-512 headers build their "undefined" vectors from
// uninitialised locals, which -Wuninitialized reports inside the headers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

#include <cstring>

namespace qvr::clhs::kernels {

namespace {

__mmask64 first_bytes(std::size_t n) {
    return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}
__mmask32 first_words(std::size_t n) {
    return n >= 32 ? ~__mmask32{0} : (__mmask32{1} << n) - 1;
}

// The `group` bytes of one step at `in`, of which `available` may be read.
__m512i load_group(const std::uint8_t* in, std::size_t available, std::size_t group) {
    if (available >= 64) {
        return _mm512_loadu_si512(in);
    }
    return _mm512_maskz_loadu_epi8(first_bytes(available < group ? available : group), in);
}

// Stores the first `pixels` words of v (all 32: one full store).
void store_words(std::uint8_t* out, __m512i v, std::size_t pixels) {
    if (pixels >= 32) {
        _mm512_storeu_si512(out, v);
    } else {
        _mm512_mask_storeu_epi16(out, first_words(pixels), v);
    }
}

// Runs a line in steps of 32 pixels: `step(i, n)` gives the words of pixels
// i .. i + n - 1 (n <= 32). With `stream`, and when the output address
// reaches a 64-byte boundary in whole groups of `group` pixels (the pixel
// count whose packed bits end on a byte), the pixels before that boundary
// are one masked step and every full step after it is a streaming store.
template <typename Step>
void line_steps(std::uint8_t* out, std::size_t pixels, bool stream, std::size_t group, Step step) {
    std::size_t i = 0;
    const auto address = reinterpret_cast<std::uintptr_t>(out);
    if (stream && address % (2 * group) == 0) {
        std::size_t head = ((64 - address % 64) % 64) / 2;
        head = head < pixels ? head : pixels;
        if (head > 0) {
            store_words(out, step(0, head), head);
        }
        for (i = head; i + 32 <= pixels; i += 32) {
            _mm512_stream_si512(reinterpret_cast<__m512i*>(out + 2 * i), step(i, 32));
        }
    }
    for (; i < pixels; i += 32) {
        const std::size_t n = pixels - i < 32 ? pixels - i : 32;
        store_words(out + 2 * i, step(i, n), n);
    }
}

// Unpacking steps: the group of 32 pixels at pixel i (a multiple of the
// byte-aligned group) starts at byte i x Bits / 8.
template <unsigned Bits, typename Convert>
void unpack_line(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, bool stream,
                 Convert convert) {
    constexpr std::size_t group = 4 * Bits;
    const std::size_t end = (pixels * Bits + 7) / 8;
    line_steps(out, pixels, stream, Bits == 12 ? 2 : 4, [&](std::size_t i, std::size_t) {
        const std::size_t at = i * Bits / 8;
        return convert(load_group(in + at, end - at, group));
    });
}

alignas(64) const std::uint16_t kSpread10[32] = {0,  1,  2,  3,  4,  5,  6,  7,  5,  6,  7,
                                                 8,  9,  10, 11, 12, 10, 11, 12, 13, 14, 15,
                                                 16, 17, 15, 16, 17, 18, 19, 20, 21, 22};

template <bool Msb>
void unpack10_steps(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, bool stream) {
    // Lane k takes bytes 10 k .. 10 k + 9 (words 5 k ..).
    const __m512i spread = _mm512_load_si512(kSpread10);
    const __m512i gather =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9));
    const __m512i scale = _mm512_set1_epi64(0x0001000400100040LL); // words 64, 16, 4, 1
    const __m512i high = _mm512_set1_epi16(static_cast<short>(0xFFC0));
    unpack_line<10>(out, in, pixels, stream, [&](__m512i v) {
        const __m512i w = _mm512_mullo_epi16(
            _mm512_shuffle_epi8(_mm512_permutexvar_epi16(spread, v), gather), scale);
        return Msb ? _mm512_and_si512(w, high) : _mm512_srli_epi16(w, 6);
    });
}

template <bool Msb>
void unpack12_steps(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, bool stream) {
    // Lane k takes bytes 12 k .. 12 k + 11.
    const __m512i spread = _mm512_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11, 12);
    const __m512i gather =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11));
    const __m512i scale = _mm512_set1_epi32(0x00010010); // words 16, 1
    const __m512i high = _mm512_set1_epi16(static_cast<short>(0xFFF0));
    unpack_line<12>(out, in, pixels, stream, [&](__m512i v) {
        const __m512i w = _mm512_mullo_epi16(
            _mm512_shuffle_epi8(_mm512_permutexvar_epi32(spread, v), gather), scale);
        return Msb ? _mm512_and_si512(w, high) : _mm512_srli_epi16(w, 4);
    });
}

constexpr char z = -128; // shuffle index that yields 0
// Lane k of a 14-bit half starts at byte 7 k, inside the 32-bit words from
// 0, 1, 3, 5 (first half) or 7, 8, 10, 12 (second half): 0, 3, 2, 1 bytes in.
alignas(64) const char kGather14[64] = {0, 1, z, z, 1, 2, 3, z, 3, 4, 5, z, 5, 6, z, z, //
                                        3, 4, z, z, 4, 5, 6, z, 6, 7, 8, z, 8, 9, z, z, //
                                        2, 3, z, z, 3, 4, 5, z, 5, 6, 7, z, 7, 8, z, z, //
                                        1, 2, z, z, 2, 3, 4, z, 4, 5, 6, z, 6, 7, z, z};

template <bool Msb>
void unpack14_steps(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, bool stream) {
    const __m512i first = _mm512_setr_epi32(0, 1, 2, 3, 1, 2, 3, 4, 3, 4, 5, 6, 5, 6, 7, 8);
    const __m512i second = _mm512_add_epi32(first, _mm512_set1_epi32(7));
    const __m512i gather = _mm512_load_si512(kGather14);
    const __m512i shifts = _mm512_setr_epi32(0, 6, 4, 2, 0, 6, 4, 2, 0, 6, 4, 2, 0, 6, 4, 2);
    const __m512i mask = _mm512_set1_epi32(0x3FFF);
    unpack_line<14>(out, in, pixels, stream, [&](__m512i v) {
        const __m512i a = _mm512_and_si512(
            _mm512_srlv_epi32(_mm512_shuffle_epi8(_mm512_permutexvar_epi32(first, v), gather),
                              shifts),
            mask);
        const __m512i b = _mm512_and_si512(
            _mm512_srlv_epi32(_mm512_shuffle_epi8(_mm512_permutexvar_epi32(second, v), gather),
                              shifts),
            mask);
        const __m512i r = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi32_epi16(a)),
                                             _mm512_cvtepi32_epi16(b), 1);
        return Msb ? _mm512_slli_epi16(r, 2) : r;
    });
}

void unpack10(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift,
              bool stream) {
    if (shift == 0) {
        unpack10_steps<false>(out, in, pixels, stream);
    } else if (shift == 6) {
        unpack10_steps<true>(out, in, pixels, stream);
    } else {
        unpack10_words(out, in, pixels, shift);
    }
}

void unpack12(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift,
              bool stream) {
    if (shift == 0) {
        unpack12_steps<false>(out, in, pixels, stream);
    } else if (shift == 4) {
        unpack12_steps<true>(out, in, pixels, stream);
    } else {
        unpack12_words(out, in, pixels, shift);
    }
}

void unpack14(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift,
              bool stream) {
    if (shift == 0) {
        unpack14_steps<false>(out, in, pixels, stream);
    } else if (shift == 2) {
        unpack14_steps<true>(out, in, pixels, stream);
    } else {
        unpack14_words(out, in, pixels, shift);
    }
}

void shift16(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift,
             bool stream) {
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
    line_steps(out, pixels, stream, 1, [&](std::size_t i, std::size_t n) {
        const __m512i v = n == 32 ? _mm512_loadu_si512(in + 2 * i)
                                  : _mm512_maskz_loadu_epi16(first_words(n), in + 2 * i);
        return _mm512_sll_epi16(v, count);
    });
}

void widen8(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift,
            bool stream) {
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
    line_steps(out, pixels, stream, 1, [&](std::size_t i, std::size_t n) {
        const __m256i v =
            n == 32 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i))
                    : _mm512_castsi512_si256(_mm512_maskz_loadu_epi8(first_bytes(n), in + i));
        return _mm512_sll_epi16(_mm512_cvtepu8_epi16(v), count);
    });
}

void copy(std::uint8_t* out, const std::uint8_t* in, std::size_t bytes, bool stream) {
    if (!stream || bytes < 256) {
        std::memcpy(out, in, bytes);
        return;
    }
    const std::size_t head = (64 - reinterpret_cast<std::uintptr_t>(out) % 64) % 64;
    std::memcpy(out, in, head);
    std::size_t i = head;
    for (; i + 64 <= bytes; i += 64) {
        _mm512_stream_si512(reinterpret_cast<__m512i*>(out + i), _mm512_loadu_si512(in + i));
    }
    std::memcpy(out + i, in + i, bytes - i);
}

void fence() {
    _mm_sfence();
}

} // namespace

const LineKernels avx512 = {Isa::avx512, "avx512", copy,     shift16, widen8,
                            unpack10,    unpack12, unpack14, fence};

} // namespace qvr::clhs::kernels
