// AVX2 kernels (this file is compiled with -mavx2). Sixteen pixels per step;
// a step runs only while its loads stay inside the packed line, the rest of
// the line goes to the 64-bit-word unpackers.
//
// Unpacking gathers, with a byte shuffle inside each 128-bit lane, the bytes
// of every pixel into its 16-bit (or, for 14 bits, 32-bit) element, then
// moves each element's field to its place: a multiply by 2^k shifts each
// 16-bit element left by its own k (bits above 15 drop out), after which one
// common right shift (LSB aligned) or mask (MSB aligned) finishes the pixel.
//
// Streamed lines start with the pixels before the first 32-byte aligned
// output address (regular stores), so that every vector store is aligned.
#include "clhs/acquisition/line_kernels.h"

#include <cstring>
#include <immintrin.h>

namespace qvr::clhs::kernels {

namespace {

__m256i load_lanes(const std::uint8_t* lo, const std::uint8_t* hi) {
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(l), h, 1);
}

template <bool Stream> void store(std::uint8_t* out, __m256i v) {
    if constexpr (Stream) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out), v);
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    }
}

constexpr std::size_t kNoStream = ~std::size_t{0};

// Pixels before the first 32-byte aligned output address, or kNoStream when
// the address cannot reach one in whole groups of `group` pixels (the pixel
// count whose packed bits end on a byte).
std::size_t stream_head(const std::uint8_t* out, std::size_t group) {
    const auto address = reinterpret_cast<std::uintptr_t>(out);
    if (address % (2 * group) != 0) {
        return kNoStream;
    }
    return ((32 - address % 32) % 32) / 2;
}

std::size_t in_bytes(std::size_t pixels, unsigned bits) {
    return (pixels * bits + 7) / 8;
}

// 12 bits: 8 pixels from 12 bytes per lane. Pixel 2j is bytes (3j, 3j+1) & 0xFFF,
// pixel 2j+1 is bytes (3j+1, 3j+2) >> 4.
template <bool Msb, bool Stream>
void unpack12_lanes(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels,
                    std::size_t head) {
    const __m256i gather = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11, //
                                            0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
    const __m256i scale = _mm256_set1_epi32(0x00010010); // words 16, 1
    const __m256i high = _mm256_set1_epi16(static_cast<short>(0xFFF0));
    const std::size_t end = in_bytes(pixels, 12);
    std::size_t i = 0;
    std::size_t at = 0;
    if constexpr (Stream) {
        i = head < pixels ? head : pixels;
        at = i * 12 / 8;
        unpack12_words(out, in, i, Msb ? 4 : 0);
    }
    for (; i + 16 <= pixels && at + 28 <= end; i += 16, at += 24) {
        const __m256i w = _mm256_mullo_epi16(
            _mm256_shuffle_epi8(load_lanes(in + at, in + at + 12), gather), scale);
        store<Stream>(out + 2 * i, Msb ? _mm256_and_si256(w, high) : _mm256_srli_epi16(w, 4));
    }
    unpack12_words(out + 2 * i, in + at, pixels - i, Msb ? 4 : 0);
}

// 10 bits: 8 pixels from 10 bytes per lane. Pixel j is bytes
// (b_j, b_j + 1) >> 2 (j mod 4), b_j = 10 j / 8.
template <bool Msb, bool Stream>
void unpack10_lanes(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels,
                    std::size_t head) {
    const __m256i gather = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9, //
                                            0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9);
    const __m256i scale = _mm256_set1_epi64x(0x0001000400100040LL); // words 64, 16, 4, 1
    const __m256i high = _mm256_set1_epi16(static_cast<short>(0xFFC0));
    const std::size_t end = in_bytes(pixels, 10);
    std::size_t i = 0;
    std::size_t at = 0;
    if constexpr (Stream) {
        i = head < pixels ? head : pixels;
        at = i * 10 / 8;
        unpack10_words(out, in, i, Msb ? 6 : 0);
    }
    for (; i + 16 <= pixels && at + 26 <= end; i += 16, at += 20) {
        const __m256i w = _mm256_mullo_epi16(
            _mm256_shuffle_epi8(load_lanes(in + at, in + at + 10), gather), scale);
        store<Stream>(out + 2 * i, Msb ? _mm256_and_si256(w, high) : _mm256_srli_epi16(w, 6));
    }
    unpack10_words(out + 2 * i, in + at, pixels - i, Msb ? 6 : 0);
}

// 14 bits: 4 pixels from 7 bytes; pixel j lies in the 32-bit word at byte
// 0, 1, 3, 5 shifted right by 0, 6, 4, 2. One 32-byte load is spread so that
// the low lane holds bytes 0..15 and the high lane bytes 12..27; two shuffles
// then build pixels 0-3 / 8-11 and 4-7 / 12-15, which the final pack puts in
// order.
template <bool Msb, bool Stream>
void unpack14_lanes(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels,
                    std::size_t head) {
    constexpr char z = -128; // shuffle index that yields 0
    const __m256i spread = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
    const __m256i even = _mm256_setr_epi8(0, 1, z, z, 1, 2, 3, z, 3, 4, 5, z, 5, 6, z, z, //
                                          2, 3, z, z, 3, 4, 5, z, 5, 6, 7, z, 7, 8, z, z);
    const __m256i odd = _mm256_setr_epi8(7, 8, z, z, 8, 9, 10, z, 10, 11, 12, z, 12, 13, z, z, //
                                         9, 10, z, z, 10, 11, 12, z, 12, 13, 14, z, 14, 15, z, z);
    const __m256i shifts = _mm256_setr_epi32(0, 6, 4, 2, 0, 6, 4, 2);
    const __m256i mask = _mm256_set1_epi32(0x3FFF);
    const std::size_t end = in_bytes(pixels, 14);
    std::size_t i = 0;
    std::size_t at = 0;
    if constexpr (Stream) {
        i = head < pixels ? head : pixels;
        at = i * 14 / 8;
        unpack14_words(out, in, i, Msb ? 2 : 0);
    }
    for (; i + 16 <= pixels && at + 32 <= end; i += 16, at += 28) {
        const __m256i v = _mm256_permutevar8x32_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + at)), spread);
        const __m256i a =
            _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(v, even), shifts), mask);
        const __m256i b =
            _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(v, odd), shifts), mask);
        const __m256i r = _mm256_packus_epi32(a, b);
        store<Stream>(out + 2 * i, Msb ? _mm256_slli_epi16(r, 2) : r);
    }
    unpack14_words(out + 2 * i, in + at, pixels - i, Msb ? 2 : 0);
}

using Words = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t, unsigned);
using Lanes = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t, std::size_t);

// The instance of an unpacker for the shift and the output address: `lanes`
// holds LSB, LSB streamed, MSB, MSB streamed; other shifts go to `words`.
void unpack_with(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift,
                 bool stream, unsigned msb_shift, std::size_t group, Words words,
                 const Lanes (&lanes)[4]) {
    if (shift != 0 && shift != msb_shift) {
        words(out, in, pixels, shift);
        return;
    }
    const std::size_t head = stream ? stream_head(out, group) : kNoStream;
    const int which = (shift != 0 ? 2 : 0) + (head != kNoStream ? 1 : 0);
    lanes[which](out, in, pixels, head != kNoStream ? head : 0);
}

void unpack10(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift,
              bool stream) {
    static constexpr Lanes lanes[4] = {unpack10_lanes<false, false>, unpack10_lanes<false, true>,
                                       unpack10_lanes<true, false>, unpack10_lanes<true, true>};
    unpack_with(out, in, pixels, shift, stream, 6, 4, unpack10_words, lanes);
}
void unpack12(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift,
              bool stream) {
    static constexpr Lanes lanes[4] = {unpack12_lanes<false, false>, unpack12_lanes<false, true>,
                                       unpack12_lanes<true, false>, unpack12_lanes<true, true>};
    unpack_with(out, in, pixels, shift, stream, 4, 2, unpack12_words, lanes);
}
void unpack14(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift,
              bool stream) {
    static constexpr Lanes lanes[4] = {unpack14_lanes<false, false>, unpack14_lanes<false, true>,
                                       unpack14_lanes<true, false>, unpack14_lanes<true, true>};
    unpack_with(out, in, pixels, shift, stream, 2, 4, unpack14_words, lanes);
}

template <bool Stream>
void shift16_steps(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift,
                   std::size_t head) {
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
    std::size_t i = 0;
    if constexpr (Stream) {
        i = head < pixels ? head : pixels;
        shift16_reference(out, in, i, shift);
    }
    for (; i + 16 <= pixels; i += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i));
        store<Stream>(out + 2 * i, _mm256_sll_epi16(v, count));
    }
    shift16_reference(out + 2 * i, in + 2 * i, pixels - i, shift);
}

void shift16(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift,
             bool stream) {
    const std::size_t head = stream ? stream_head(out, 1) : kNoStream;
    head != kNoStream ? shift16_steps<true>(out, in, pixels, shift, head)
                      : shift16_steps<false>(out, in, pixels, shift, 0);
}

template <bool Stream>
void widen8_steps(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift,
                  std::size_t head) {
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
    std::size_t i = 0;
    if constexpr (Stream) {
        i = head < pixels ? head : pixels;
        widen8_reference(out, in, i, shift);
    }
    for (; i + 16 <= pixels; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        store<Stream>(out + 2 * i, _mm256_sll_epi16(_mm256_cvtepu8_epi16(v), count));
    }
    widen8_reference(out + 2 * i, in + i, pixels - i, shift);
}

void widen8(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift,
            bool stream) {
    const std::size_t head = stream ? stream_head(out, 1) : kNoStream;
    head != kNoStream ? widen8_steps<true>(out, in, pixels, shift, head)
                      : widen8_steps<false>(out, in, pixels, shift, 0);
}

void copy(std::uint8_t* out, const std::uint8_t* in, std::size_t bytes, bool stream) {
    if (!stream || bytes < 128) {
        std::memcpy(out, in, bytes);
        return;
    }
    const std::size_t head = (32 - reinterpret_cast<std::uintptr_t>(out) % 32) % 32;
    std::memcpy(out, in, head);
    std::size_t i = head;
    for (; i + 32 <= bytes; i += 32) {
        store<true>(out + i, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
    }
    std::memcpy(out + i, in + i, bytes - i);
}

void fence() {
    _mm_sfence();
}

} // namespace

const LineKernels avx2 = {Isa::avx2, "avx2",   copy,     shift16, widen8,
                          unpack10,  unpack12, unpack14, fence};

} // namespace qvr::clhs::kernels
