// The line kernels: the reference against an independent bit packer, every
// faster version bit-exact against the reference (all widths 1..130, odd
// alignments, MSB and LSB), and every version inside its lines when the
// buffers end at an inaccessible page.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <random>
#include <string>

#include "clhs/acquisition/line_kernels.h"
#include "copy_test_util.h"
#include "platform/guarded_memory.h"

namespace qvr::test {
namespace {

using clhs::Isa;
using clhs::LineKernels;
using platform::GuardedMemory;

// One kernel call as the tests vary it.
struct Kind {
    const char* name;
    unsigned in_bits; // bits per input pixel: 8, 16 or packed 10/12/14
    unsigned shift;
};
const Kind kKinds[] = {
    {"unpack10 LSB", 10, 0}, {"unpack10 MSB", 10, 6}, {"unpack12 LSB", 12, 0},
    {"unpack12 MSB", 12, 4}, {"unpack14 LSB", 14, 0}, {"unpack14 MSB", 14, 2},
    {"shift16 2", 16, 2},    {"shift16 4", 16, 4},    {"shift16 6", 16, 6},
    {"shift16 8", 16, 8},    {"widen8 LSB", 8, 0},    {"widen8 MSB", 8, 8},
    {"copy", 0, 0},
};

// Input bytes of a line; a copy "pixel" is a byte.
std::size_t in_size(const Kind& k, std::size_t pixels) {
    return k.in_bits == 0 ? pixels : (pixels * k.in_bits + 7) / 8;
}
std::size_t out_size(const Kind& k, std::size_t pixels) {
    return k.in_bits == 0 ? pixels : 2 * pixels;
}

void run(const LineKernels& lk, const Kind& k, std::uint8_t* out, const std::uint8_t* in,
         std::size_t pixels, bool stream) {
    switch (k.in_bits) {
    case 0:
        lk.copy(out, in, pixels, stream);
        break;
    case 8:
        lk.widen8(out, in, pixels, k.shift, stream);
        break;
    case 10:
        lk.unpack10(out, in, pixels, k.shift, stream);
        break;
    case 12:
        lk.unpack12(out, in, pixels, k.shift, stream);
        break;
    case 14:
        lk.unpack14(out, in, pixels, k.shift, stream);
        break;
    default:
        lk.shift16(out, in, pixels, k.shift, stream);
        break;
    }
    if (stream) {
        lk.fence();
    }
}

std::string isa_name(Isa isa) {
    switch (isa) {
    case Isa::reference:
        return "reference";
    case Isa::sse2:
        return "sse2";
    case Isa::avx2:
        return "avx2";
    case Isa::avx512:
        return "avx512";
    }
    return "unknown";
}

// Offset of the first 64-byte boundary at or after p.
std::size_t aligned_start(const std::uint8_t* p) {
    return (64 - reinterpret_cast<std::uintptr_t>(p) % 64) % 64;
}

// ---------------------------------------------------------------------------
// The oracle itself

TEST(LineKernelsReferenceTest, UnpacksWhatThePackerPacked) {
    std::mt19937 rng(7);
    for (const unsigned bits : {10u, 12u, 14u}) {
        for (std::size_t width = 1; width <= 70; ++width) {
            std::vector<std::uint16_t> values(width);
            for (auto& v : values) {
                v = static_cast<std::uint16_t>(rng() & ((1u << bits) - 1));
            }
            const Bytes packed = pack_bits(values, bits);
            for (const bool msb : {false, true}) {
                Bytes out(2 * width);
                clhs::kernels::unpack_reference(out.data(), packed.data(), width, bits,
                                                msb ? 16 - bits : 0);
                for (std::size_t i = 0; i < width; ++i) {
                    const unsigned want = msb ? values[i] << (16 - bits) : values[i];
                    ASSERT_EQ(word_at(out, i), want)
                        << bits << " bits, width " << width << ", pixel " << i;
                }
            }
        }
    }
}

TEST(LineKernelsReferenceTest, ShiftAndWidenPerPixel) {
    // Bits shifted past bit 15 drop out of their own pixel.
    const Bytes words = bytes_of({0x0001, 0x03FF, 0xFFFF, 0x8001});
    Bytes out(8);
    clhs::kernels::shift16_reference(out.data(), words.data(), 4, 6);
    EXPECT_EQ(words_of(out), (std::vector<std::uint16_t>{0x0040, 0xFFC0, 0xFFC0, 0x0040}));
    const Bytes bytes = {0x00, 0x01, 0x7F, 0xFF};
    clhs::kernels::widen8_reference(out.data(), bytes.data(), 4, 8);
    EXPECT_EQ(words_of(out), (std::vector<std::uint16_t>{0x0000, 0x0100, 0x7F00, 0xFF00}));
    clhs::kernels::widen8_reference(out.data(), bytes.data(), 4, 0);
    EXPECT_EQ(words_of(out), (std::vector<std::uint16_t>{0x0000, 0x0001, 0x007F, 0x00FF}));
}

// ---------------------------------------------------------------------------
// Every version against the reference

class LineKernelsTest : public ::testing::TestWithParam<Isa> {
protected:
    void SetUp() override {
        kernels_ = clhs::line_kernels(GetParam());
        if (kernels_ == nullptr) {
            GTEST_SKIP() << "this processor (or build) has no " << isa_name(GetParam());
        }
    }
    const LineKernels* kernels_ = nullptr;
};

TEST_P(LineKernelsTest, BitExactAgainstTheReference) {
    // Output offsets from a 64-byte boundary: odd ones, and even ones that
    // do or do not allow whole groups before the first aligned vector store.
    constexpr std::size_t kSlack = 80; // canary bytes on both sides of the output
    const std::size_t out_offsets[] = {0, 1, 2, 3, 4, 6, 8, 24, 40, 62};
    std::mt19937 rng(0x5EED);
    for (const Kind& k : kKinds) {
        for (std::size_t width = 1; width <= 130; ++width) {
            // Random bytes everywhere, so 16-bit input words carry bits above
            // the value and packed lines carry a random tail.
            Bytes source(in_size(k, width) + 8);
            for (auto& b : source) {
                b = static_cast<std::uint8_t>(rng());
            }
            for (const std::size_t in_at : {0u, 1u, 3u}) {
                Bytes in(in_at + source.size());
                std::memcpy(in.data() + in_at, source.data(), source.size());
                for (const std::size_t out_at : out_offsets) {
                    for (const bool stream : {false, true}) {
                        // Canaries around the output catch writes outside the line.
                        Bytes expected(2 * kSlack + 128 + out_size(k, width), 0xA5);
                        Bytes got = expected;
                        const std::size_t base = aligned_start(expected.data()) + kSlack + out_at;
                        const std::size_t got_base = aligned_start(got.data()) + kSlack + out_at;
                        run(clhs::kernels::reference, k, expected.data() + base, in.data() + in_at,
                            width, false);
                        run(*kernels_, k, got.data() + got_base, in.data() + in_at, width, stream);
                        ASSERT_EQ(Bytes(got.begin() + got_base - kSlack,
                                        got.begin() + got_base + out_size(k, width) + kSlack),
                                  Bytes(expected.begin() + base - kSlack,
                                        expected.begin() + base + out_size(k, width) + kSlack))
                            << k.name << ", width " << width << ", in +" << in_at << ", out +"
                            << out_at << (stream ? ", streamed" : "");
                    }
                }
            }
        }
    }
}

TEST_P(LineKernelsTest, StaysInsideItsLines) {
    // Input and output end (then start) at an inaccessible page: one byte
    // read or written outside stops the test. Ending at a page puts the
    // output at every alignment as the width changes.
    std::mt19937 rng(11);
    for (const Kind& k : kKinds) {
        for (std::size_t width = 1; width <= 130; ++width) {
            for (const auto flush : {GuardedMemory::Flush::end, GuardedMemory::Flush::start}) {
                for (const bool stream : {false, true}) {
                    GuardedMemory in(in_size(k, width), flush);
                    GuardedMemory out(out_size(k, width), flush);
                    for (std::size_t i = 0; i < in.size(); ++i) {
                        in.data()[i] = static_cast<std::uint8_t>(rng());
                    }
                    run(*kernels_, k, out.data(), in.data(), width, stream);
                    Bytes want(out.size());
                    run(clhs::kernels::reference, k, want.data(), in.data(), width, false);
                    ASSERT_EQ(0, std::memcmp(out.data(), want.data(), want.size()))
                        << k.name << ", width " << width;
                }
            }
        }
    }
}

TEST_P(LineKernelsTest, LongLinesMatchTheReference) {
    // A frame-wide line, so the main loops run many steps in a row.
    std::mt19937 rng(3);
    const std::size_t width = 4096 + 13;
    for (const Kind& k : kKinds) {
        Bytes in(in_size(k, width));
        for (auto& b : in) {
            b = static_cast<std::uint8_t>(rng());
        }
        Bytes want(out_size(k, width) + 64);
        run(clhs::kernels::reference, k, want.data(), in.data(), width, false);
        for (const bool stream : {false, true}) {
            Bytes got(want.size());
            const std::size_t at = aligned_start(got.data()) + 8;
            run(*kernels_, k, got.data() + at, in.data(), width, stream);
            ASSERT_EQ(0, std::memcmp(got.data() + at, want.data(), out_size(k, width)))
                << k.name << (stream ? ", streamed" : "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllVersions, LineKernelsTest, ::testing::ValuesIn(clhs::kAllIsas),
                         [](const ::testing::TestParamInfo<Isa>& info) {
                             return isa_name(info.param);
                         });

TEST(LineKernelsChoiceTest, DispatchTakesTheWidestVersionThisProcessorRuns) {
    std::string runs;
    Isa widest = Isa::reference;
    for (const Isa isa : clhs::kAllIsas) {
        if (const LineKernels* k = clhs::line_kernels(isa)) {
            EXPECT_EQ(k->isa, isa);
            EXPECT_EQ(std::string(k->name), isa_name(isa));
            runs += " " + isa_name(isa);
            widest = isa;
        }
    }
    std::cout << "kernel versions this processor runs:" << runs << "\n";
    RecordProperty("versions", runs);
    EXPECT_EQ(clhs::best_line_kernels().isa, widest);
}

} // namespace
} // namespace qvr::test
