/*
 * Holds the row kernels of the offset correction. avg_lines adds image lines to 32-bit sums.
 * sub_lines and sub_lines16 write the input minus an offset image plus a constant, clamped to 0
 * ... 65535, taking the offset image as 32-bit sums or as a 16-bit copy, and average_pixels
 * divides sums back into 16-bit pixels. Input lines lie stride pixels apart, while sums and output
 * hold width pixels per line with no gap. Each public call checks its span sizes before writing
 * and returns false untouched when one is too small. The dispatching versions use AVX2 kernels
 * when the processor has them, and the reference versions always run the scalar loops the vector
 * ones must match.
 */
#include "clhs/acquisition/gs_lines.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Without this definition #if reads QVR_GS_X86 as 0, so only the portable paths are compiled.
#define QVR_GS_X86 1
#endif

namespace qvr::clhs {

namespace {

// Pixels needed by `lines` lines of `width` pixels, `stride` apart; -1 when
// the arguments cannot describe lines in memory.
std::int64_t extent(int stride, int width, int lines) {
    // An empty plane needs nothing, whatever the stride. Otherwise the last line starts (lines -
    // 1) strides in and takes width pixels: stride 1024, width 1000 and 3 lines need 2 * 1024 +
    // 1000 = 3048 pixels.
    if (lines <= 0 || width <= 0) {
        return 0;
    }
    if (stride < 0) {
        return -1;
    }
    return static_cast<std::int64_t>(lines - 1) * stride + width;
}

// A negative need, such as the -1 for a negative stride, never fits.
bool fits(std::int64_t need, std::size_t have) {
    return need >= 0 && static_cast<std::uint64_t>(need) <= have;
}

inline std::uint16_t sub_pixel(std::uint16_t in, std::uint32_t sum, int offset) {
    // Wrapping 32-bit arithmetic, then read as signed: what the vector code computes.
    const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(in) - sum +
                                             static_cast<std::uint32_t>(offset));
    // Example: input 400, offset pixel 150 and offset 300 give 550; input 100 with offset pixel
    // 500 gives -100, which is clamped to 0.
    return static_cast<std::uint16_t>(std::clamp<std::int32_t>(v, 0, 0xFFFF));
}

// Unsigned addition, so a sum wraps past 2^32 instead of failing, the same as the 32-bit vector
// add.
void avg_row_scalar(const std::uint16_t* in, std::uint32_t* sums, int n) {
    for (int x = 0; x < n; ++x) {
        sums[x] += in[x];
    }
}

// Offset is std::uint32_t for the summed offset image and std::uint16_t for its 16-bit copy; both
// widen to 32 bits in sub_pixel.
template <typename Offset>
void sub_row_scalar(std::uint16_t* out, const std::uint16_t* in, const Offset* sums, int n,
                    int offset) {
    for (int x = 0; x < n; ++x) {
        out[x] = sub_pixel(in[x], sums[x], offset);
    }
}

#if QVR_GS_X86
// Sixteen pixels per step: one unaligned 256-bit load, whose low and high eight are widened to 32
// bits and added to their eight sums each; the remaining n % 16 pixels take the scalar loop.
__attribute__((target("avx2"))) void avg_row_avx2(const std::uint16_t* in, std::uint32_t* sums,
                                                  int n) {
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + x));
        const __m256i lo = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(p));
        const __m256i hi = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(p, 1));
        auto* s = reinterpret_cast<__m256i*>(sums + x);
        _mm256_storeu_si256(s, _mm256_add_epi32(_mm256_loadu_si256(s), lo));
        _mm256_storeu_si256(s + 1, _mm256_add_epi32(_mm256_loadu_si256(s + 1), hi));
    }
    avg_row_scalar(in + x, sums + x, n - x);
}

// Sixteen results of in - offset_image + offset from two vectors of eight
// 32-bit differences: packus saturates exactly to 0 ... 0xFFFF, and the lane
// permutation undoes its per-128-bit interleave.
__attribute__((target("avx2"))) inline __m256i pack_clamped(__m256i lo, __m256i hi) {
    // With lo holding pixels 0-7 and hi pixels 8-15, packus yields the 64-bit blocks lo0-3, hi0-3,
    // lo4-7, hi4-7; 0xD8 selects blocks 0, 2, 1, 3, giving lo0-7 then hi0-7.
    return _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
}

__attribute__((target("avx2"))) void sub_row_avx2(std::uint16_t* out, const std::uint16_t* in,
                                                  const std::uint32_t* sums, int n, int offset) {
    // The constant is added in 32-bit lanes before packing, so a negative result clamps to 0 and
    // one above 65535 clamps to 65535 in a single step.
    const __m256i off = _mm256_set1_epi32(offset);
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + x));
        __m256i lo = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(p));
        __m256i hi = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(p, 1));
        const auto* s = reinterpret_cast<const __m256i*>(sums + x);
        lo = _mm256_add_epi32(_mm256_sub_epi32(lo, _mm256_loadu_si256(s)), off);
        hi = _mm256_add_epi32(_mm256_sub_epi32(hi, _mm256_loadu_si256(s + 1)), off);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), pack_clamped(lo, hi));
    }
    sub_row_scalar(out + x, in + x, sums + x, n - x, offset);
}

// Works like sub_row_avx2, but widens sixteen 16-bit offset pixels per step instead of loading
// 32-bit sums.
__attribute__((target("avx2"))) void sub16_row_avx2(std::uint16_t* out, const std::uint16_t* in,
                                                    const std::uint16_t* offs, int n, int offset) {
    const __m256i off = _mm256_set1_epi32(offset);
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + x));
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offs + x));
        __m256i lo = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(p));
        __m256i hi = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(p, 1));
        const __m256i qlo = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(q));
        const __m256i qhi = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(q, 1));
        lo = _mm256_add_epi32(_mm256_sub_epi32(lo, qlo), off);
        hi = _mm256_add_epi32(_mm256_sub_epi32(hi, qhi), off);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), pack_clamped(lo, hi));
    }
    sub_row_scalar(out + x, in + x, offs + x, n - x, offset);
}

bool have_avx2() {
    // A function-local static is initialised once, even with concurrent callers, so the processor
    // is queried only on the first call; __builtin_cpu_init prepares the data
    // __builtin_cpu_supports reads.
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}
#else
// Off x86, the dispatching calls never reach a vector kernel.
bool have_avx2() {
    return false;
}
#endif

// A line whose output starts inside its own input, behind the input's start,
// overwrites input pixels before the scalar loop reads them; a vector step
// would read them first. Such lines run the scalar loop, so the results stay
// those of the reference.
bool output_runs_ahead(const std::uint16_t* out, const std::uint16_t* in, int width) {
    // out == in, the in-place case, is false here: each vector step reads its sixteen pixels
    // before writing the same sixteen, so it matches the scalar loop. Example: out three pixels
    // after in, with width 100, is true.
    const auto o = reinterpret_cast<std::uintptr_t>(out);
    const auto i = reinterpret_cast<std::uintptr_t>(in);
    return o > i && o < i + static_cast<std::uintptr_t>(width) * sizeof(std::uint16_t);
}

// Row is a function pointer; a null one sends every line to the scalar loop, which is how the
// reference versions share this code.
template <typename Offset, typename Row>
bool sub_lines_with(int stride, int width, int lines, int offset, std::span<std::uint16_t> out,
                    std::span<const std::uint16_t> in, std::span<const Offset> sums, Row row) {
    // plane is the pixel count needed in out and in the offset image; empty or negative sizes make
    // it 0 and succeed without work.
    const std::int64_t plane =
        lines > 0 && width > 0 ? static_cast<std::int64_t>(lines) * width : 0;
    if (!fits(extent(stride, width, lines), in.size()) || !fits(plane, out.size()) ||
        !fits(plane, sums.size())) {
        return false;
    }
    if (plane == 0) {
        return true;
    }
    for (int y = 0; y < lines; ++y) {
        std::uint16_t* o = out.data() + static_cast<std::size_t>(y) * width;
        // Output and offset lines are packed at y * width, input lines at y * stride.
        const std::uint16_t* i = in.data() + static_cast<std::size_t>(y) * stride;
        const Offset* s = sums.data() + static_cast<std::size_t>(y) * width;
        if (row != nullptr && !output_runs_ahead(o, i, width)) {
            row(o, i, s, width, offset);
        } else {
            sub_row_scalar(o, i, s, width, offset);
        }
    }
    return true;
}

bool avg_lines_with(int stride, int width, int lines, std::span<const std::uint16_t> image,
                    std::span<std::uint32_t> sums,
                    void (*row)(const std::uint16_t*, std::uint32_t*, int)) {
    const std::int64_t plane =
        lines > 0 && width > 0 ? static_cast<std::int64_t>(lines) * width : 0;
    if (!fits(extent(stride, width, lines), image.size()) || !fits(plane, sums.size())) {
        return false;
    }
    if (plane == 0) {
        return true;
    }
    for (int y = 0; y < lines; ++y) {
        row(image.data() + static_cast<std::size_t>(y) * stride,
            sums.data() + static_cast<std::size_t>(y) * width, width);
    }
    return true;
}

using Sub32Row = void (*)(std::uint16_t*, const std::uint16_t*, const std::uint32_t*, int, int);
using Sub16Row = void (*)(std::uint16_t*, const std::uint16_t*, const std::uint16_t*, int, int);

} // namespace

namespace reference {

bool avg_lines(int stride, int width, int lines, std::span<const std::uint16_t> image,
               std::span<std::uint32_t> sums) {
    return avg_lines_with(stride, width, lines, image, sums, avg_row_scalar);
}

bool sub_lines(int stride, int width, int lines, int offset, std::span<std::uint16_t> out,
               std::span<const std::uint16_t> in, std::span<const std::uint32_t> sums) {
    // The cast gives Row a function pointer type; a bare nullptr would deduce std::nullptr_t, and
    // the call row(...) in the line loop would not compile.
    return sub_lines_with<std::uint32_t>(stride, width, lines, offset, out, in, sums,
                                         static_cast<Sub32Row>(nullptr));
}

bool sub_lines16(int stride, int width, int lines, int offset, std::span<std::uint16_t> out,
                 std::span<const std::uint16_t> in, std::span<const std::uint16_t> offsets) {
    return sub_lines_with<std::uint16_t>(stride, width, lines, offset, out, in, offsets,
                                         static_cast<Sub16Row>(nullptr));
}

} // namespace reference

// True when the dispatching calls below run the AVX2 kernels.
bool gs_lines_vectorised() {
    return have_avx2();
}

bool avg_lines(int stride, int width, int lines, std::span<const std::uint16_t> image,
               std::span<std::uint32_t> sums) {
#if QVR_GS_X86
    if (have_avx2()) {
        return avg_lines_with(stride, width, lines, image, sums, avg_row_avx2);
    }
#endif
    return reference::avg_lines(stride, width, lines, image, sums);
}

bool sub_lines(int stride, int width, int lines, int offset, std::span<std::uint16_t> out,
               std::span<const std::uint16_t> in, std::span<const std::uint32_t> sums) {
#if QVR_GS_X86
    if (have_avx2()) {
        return sub_lines_with<std::uint32_t>(stride, width, lines, offset, out, in, sums,
                                             static_cast<Sub32Row>(sub_row_avx2));
    }
#endif
    return reference::sub_lines(stride, width, lines, offset, out, in, sums);
}

bool sub_lines16(int stride, int width, int lines, int offset, std::span<std::uint16_t> out,
                 std::span<const std::uint16_t> in, std::span<const std::uint16_t> offsets) {
#if QVR_GS_X86
    if (have_avx2()) {
        return sub_lines_with<std::uint16_t>(stride, width, lines, offset, out, in, offsets,
                                             static_cast<Sub16Row>(sub16_row_avx2));
    }
#endif
    return reference::sub_lines16(stride, width, lines, offset, out, in, offsets);
}

bool average_pixels(std::span<std::uint16_t> out, std::span<const std::uint32_t> sums,
                    std::uint32_t divisor, std::size_t count) {
    // A zero divisor, or a count beyond either span, fails before any pixel is written. Example: a
    // sum of 1,500,000 over divisor 500 gives 3000; 40,000,000 / 500 = 80000 is capped at 65535.
    if (divisor == 0 || count > out.size() || count > sums.size()) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(sums[i] / divisor, 0xFFFF));
    }
    return true;
}

} // namespace qvr::clhs
