// Line arithmetic of the offset correction: summing images into 32-bit sums
// and subtracting an offset image. The vectorised forms are chosen at run
// time by the processor; the scalar forms in `reference` define the results
// and are what the tests compare against.
//
// Every function checks that the lines it touches lie inside the spans it is
// given and does nothing (returns false) otherwise.
#pragma once

#include <cstdint>
#include <span>

namespace qvr::clhs {

// For each of `lines` lines: sums[x] += image[x] for x below `width`. The
// image advances by `stride` pixels per line, the sums by `width` values.
bool avg_lines(int stride, int width, int lines, std::span<const std::uint16_t> image,
               std::span<std::uint32_t> sums);

// For each of `lines` lines: out[x] = in[x] - sums[x] + offset, computed as a
// signed 32-bit value and limited to 0 ... 0xFFFF. `out` and `sums` advance by
// `width` per line, `in` by `stride`. `out` and `in` may be the same image.
bool sub_lines(int stride, int width, int lines, int offset, std::span<std::uint16_t> out,
               std::span<const std::uint16_t> in, std::span<const std::uint32_t> sums);

// sub_lines with the offset image held as 16-bit values: the same results as
// sub_lines whenever every offset value fits 16 bits, with half the memory
// traffic for the offset image.
bool sub_lines16(int stride, int width, int lines, int offset, std::span<std::uint16_t> out,
                 std::span<const std::uint16_t> in, std::span<const std::uint16_t> offsets);

// Sets each of the `count` first pixels to min(sums[i] / divisor, 0xFFFF)
// (divisor above 0); the running average of an image being summed.
bool average_pixels(std::span<std::uint16_t> out, std::span<const std::uint32_t> sums,
                    std::uint32_t divisor, std::size_t count);

namespace reference {
bool avg_lines(int stride, int width, int lines, std::span<const std::uint16_t> image,
               std::span<std::uint32_t> sums);
bool sub_lines(int stride, int width, int lines, int offset, std::span<std::uint16_t> out,
               std::span<const std::uint16_t> in, std::span<const std::uint32_t> sums);
bool sub_lines16(int stride, int width, int lines, int offset, std::span<std::uint16_t> out,
                 std::span<const std::uint16_t> in, std::span<const std::uint16_t> offsets);
} // namespace reference

// True when the vectorised forms run on this processor (for the benchmarks'
// labels; results never depend on it).
bool gs_lines_vectorised();

} // namespace qvr::clhs
