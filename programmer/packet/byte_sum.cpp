/*
 * Computes the wrapping 32-bit sum of a byte span with three kernels that must agree: a plain
 * loop, an SSE2 kernel and an AVX2 kernel. add_bytes takes AVX2 when the processor reports it, a
 * check made once and cached. The vector kernels add whole blocks into 64-bit lanes, fold the
 * lanes and truncate the total to 32 bits. They hand the remainder, shorter than one vector, to
 * the plain loop.
 */
#include "programmer/packet/byte_sum.h"

#include <immintrin.h>

namespace qvr::packet {

std::uint32_t add_bytes_scalar(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes)
        sum += b;
    return sum;
}

// psadbw against zero adds eight bytes into a 64-bit lane; 64-bit lanes
// cannot overflow for any buffer that fits in memory.
std::uint32_t add_bytes_sse2(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    const __m128i zero = _mm_setzero_si128();
    // Four accumulators keep the four adds of one step independent of each other.
    __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    for (; n >= 64; n -= 64, p += 64) {
        a0 = _mm_add_epi64(
            a0, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero));
        a1 = _mm_add_epi64(
            a1, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), zero));
        a2 = _mm_add_epi64(
            a2, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), zero));
        a3 = _mm_add_epi64(
            a3, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), zero));
    }
    // Fewer than 64 bytes are left here. For 100 bytes, one 64-byte step runs, then two 16-byte
    // pieces, and 4 bytes go to the scalar loop.
    for (; n >= 16; n -= 16, p += 16)
        a0 = _mm_add_epi64(
            a0, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero));
    const __m128i all = _mm_add_epi64(_mm_add_epi64(a0, a1), _mm_add_epi64(a2, a3));
    // Each 128-bit accumulator holds two 64-bit lanes, so both the low and the high lane are
    // added.
    const std::uint64_t total =
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(all)) +
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(all, all)));
    // Adding the truncated total gives the same result as adding byte by byte, since both are sums
    // modulo 2^32.
    return add_bytes_scalar(sum + static_cast<std::uint32_t>(total),
                            std::span<const std::uint8_t>(p, n));
}

__attribute__((target("avx2"))) std::uint32_t add_bytes_avx2(std::uint32_t sum,
                                                             std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    const __m256i zero = _mm256_setzero_si256();
    __m256i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    // For 300 bytes, two 128-byte steps run, then one 32-byte piece, and 12 bytes go to the scalar
    // loop.
    for (; n >= 128; n -= 128, p += 128) {
        a0 = _mm256_add_epi64(
            a0, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), zero));
        a1 = _mm256_add_epi64(
            a1,
            _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), zero));
        a2 = _mm256_add_epi64(
            a2,
            _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64)), zero));
        a3 = _mm256_add_epi64(
            a3,
            _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96)), zero));
    }
    for (; n >= 32; n -= 32, p += 32)
        a0 = _mm256_add_epi64(
            a0, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), zero));
    const __m256i all = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
    // First the two 128-bit halves are added, then the two 64-bit lanes of the result.
    const __m128i half =
        _mm_add_epi64(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
    const std::uint64_t total =
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(half)) +
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
    // Leave the upper halves clean: SSE code running after AVX code with
    // dirty upper halves is slowed down, here and anywhere in the program.
    _mm256_zeroupper();
    return add_bytes_scalar(sum + static_cast<std::uint32_t>(total),
                            std::span<const std::uint8_t>(p, n));
}

bool avx2_available() {
    // The static local is initialised once, on first call, so the CPU query runs only then.
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

std::uint32_t add_bytes(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
    // SSE2 needs no check, as every x86-64 processor has it.
    return avx2_available() ? add_bytes_avx2(sum, bytes) : add_bytes_sse2(sum, bytes);
}

} // namespace qvr::packet
