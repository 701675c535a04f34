// Pixel conversion of one line, in one version per instruction set. The
// reference version converts pixel by pixel and is the oracle of the others;
// the dispatchers take the best version the processor runs, chosen once.
//
// Every kernel reads exactly the input bytes that hold its pixels (for
// packed lines ceil(pixels x bits / 8) bytes) and writes exactly pixels x 2
// output bytes: nothing before or after. Pointers may have any alignment.
// Output words are little-endian (the host order of the machines we run on).
//
// The instruction-set files are compiled with their own target options; this
// header holds declarations only (no inline functions, no class with inline
// members), so no shared inline code is ever compiled for a target the
// processor may lack. Their tables are data, read only after the processor
// was found to run them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvr::clhs {

struct CopyParams;
struct line_struct;
class CopyLog;

enum class Isa : std::uint8_t {
    reference, // one pixel at a time, portable; never streams
    sse2,      // x86-64 baseline: SSE2 shifts, unpacking on 64-bit words; never streams
    avx2,      // AVX2, streaming to 32-byte aligned output
    avx512,    // AVX-512 F and BW, streaming to 64-byte aligned output
};
inline constexpr Isa kAllIsas[] = {Isa::reference, Isa::sse2, Isa::avx2, Isa::avx512};

// Every kernel takes `stream`: true asks for non-temporal stores (written
// past the caches) where the version has them and the output address allows
// them; large images are written so, since they would only push everything
// else out of the caches. After a streamed image, `fence` orders those stores
// before whatever tells another thread that the image is there.

// out[i] = in[i] << shift (16-bit words, bits above 15 dropped), shift 0..15.
using ShiftFn = void (*)(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels,
                         unsigned shift, bool stream);
// out[i] = in[i] << shift (bytes widened to 16-bit words), shift 0..8.
using WidenFn = void (*)(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels,
                         unsigned shift, bool stream);
// out[i] = (bits [n i, n i + n) of the little-endian stream at `in`) << shift,
// n = 10, 12 or 14; shift 0 (LSB aligned) or 16 - n (MSB aligned).
using UnpackFn = void (*)(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels,
                          unsigned shift, bool stream);
// out[0, bytes) = in[0, bytes).
using CopyFn = void (*)(std::uint8_t* out, const std::uint8_t* in, std::size_t bytes, bool stream);
using FenceFn = void (*)();

struct LineKernels {
    Isa isa;
    const char* name;
    CopyFn copy;
    ShiftFn shift16;
    WidenFn widen8;
    UnpackFn unpack10;
    UnpackFn unpack12;
    UnpackFn unpack14;
    FenceFn fence;
};

// The kernels of `isa`, or nullptr when this processor (or this build) lacks it.
const LineKernels* line_kernels(Isa isa);
// The best kernels this processor runs; chosen on the first call.
const LineKernels& best_line_kernels();

// The dispatchers with a given kernel set (benchmarks and tests compare sets).
std::uint32_t image_copy_with(const LineKernels& kernels, const CopyParams& port, const void* in,
                              void* out, int addoutline, int addinline, CopyLog* log);
std::uint32_t image_copy_with(const LineKernels& kernels, const CopyParams& port, const void* in,
                              void* out, const line_struct& layout, CopyLog* log);

// Per-version kernel tables, defined in their own files; the x86 ones exist
// in x86-64 builds only.
namespace kernels {
extern const LineKernels reference;
extern const LineKernels sse2;
extern const LineKernels avx2;
extern const LineKernels avx512;

// Reference and 64-bit-word kernels (regular stores) that the vector
// versions use for the pixels before and after their whole steps.
void unpack_reference(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned bits,
                      unsigned shift);
void shift16_reference(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels,
                       unsigned shift);
void widen8_reference(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels,
                      unsigned shift);
void unpack10_words(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift);
void unpack12_words(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift);
void unpack14_words(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels, unsigned shift);
} // namespace kernels

} // namespace qvr::clhs
