// Line arithmetic of the offset correction: the exact results of the scalar
// forms, and the vectorised forms against them on awkward shapes.
#include "clhs/acquisition/gs_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace qvr::clhs;

namespace {

// Pixels over the whole 16-bit range, drawn from the caller's generator so each test's sequence
// stays fixed.
std::vector<std::uint16_t> random_pixels(std::size_t n, std::mt19937& rng) {
    std::uniform_int_distribution<int> d(0, 0xFFFF);
    std::vector<std::uint16_t> v(n);
    for (auto& p : v) {
        p = static_cast<std::uint16_t>(d(rng));
    }
    return v;
}

TEST(GsLines, SubtractionClampsTheSigned32BitResult) {
    struct Case {
        const char* name;
        std::uint16_t in;
        std::uint32_t sum;
        int offset;
        std::uint16_t expected;
    };
    // sub_lines gives in - sum + offset, with the difference taken modulo 2^32 and read as a
    // signed 32-bit value, then clamped to 0..0xFFFF. Traces: 10 - 0x80000000 is -2147483638, so
    // 0. 10 - 0xFFF00000 wraps to 1048586, so 0xFFFF. 10 - 0xFFFFFFFF wraps to 11.
    const Case cases[] = {
        {"plain", 1000, 900, 300, 400},
        {"exactly the offset", 777, 777, 300, 300},
        {"below zero", 100, 500, 300, 0},
        {"above 0xFFFF", 0xFFFF, 0, 300, 0xFFFF},
        {"negative offset", 1000, 100, -500, 400},
        {"sum of 2^31 stays negative", 10, 0x80000000u, 0, 0},
        {"sum near 2^32 wraps to a large positive value", 10, 0xFFF00000u, 0, 0xFFFF},
        {"largest sum", 10, 0xFFFFFFFFu, 0, 11},
        {"large sum stays negative", 10, 0x7FFFFFF0u, 300, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 40 pixels: the vector steps and the scalar tail both see the case.
        std::vector<std::uint16_t> image(40, c.in);
        std::vector<std::uint32_t> sums(40, c.sum);
        // Arguments are stride, width, lines, offset, output, input and sums; here the image is
        // both input and output.
        ASSERT_TRUE(sub_lines(40, 40, 1, c.offset, image, image, sums));
        EXPECT_EQ(image, std::vector<std::uint16_t>(40, c.expected));
        std::vector<std::uint16_t> ref(40, c.in);
        ASSERT_TRUE(reference::sub_lines(40, 40, 1, c.offset, ref, ref, sums));
        EXPECT_EQ(ref, image);
        // sub_lines16 takes its offsets as 16-bit pixels, so only sums that fit in 16 bits can be
        // compared with it.
        if (c.sum <= 0xFFFF) {
            std::vector<std::uint16_t> img16(40, c.in);
            std::vector<std::uint16_t> off16(40, static_cast<std::uint16_t>(c.sum));
            ASSERT_TRUE(sub_lines16(40, 40, 1, c.offset, img16, img16, off16));
            EXPECT_EQ(img16, image);
        }
    }
}

TEST(GsLines, StrideAndWidthAdvanceAsDescribed) {
    // 3 lines of width 4 read from an image with stride 6; sums and output
    // advance by the width.
    std::vector<std::uint16_t> in(6 * 3);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<std::uint16_t>(100 * i);
    }
    std::vector<std::uint32_t> sums(12, 1);
    ASSERT_TRUE(avg_lines(6, 4, 3, in, sums));
    const std::vector<std::uint32_t> summed = {1,   101, 201,  301,  601,  701,
                                               801, 901, 1201, 1301, 1401, 1501};
    EXPECT_EQ(sums, summed);

    std::vector<std::uint16_t> out(12, 0);
    std::vector<std::uint32_t> zero(12, 0);
    ASSERT_TRUE(sub_lines(6, 4, 3, 5, out, in, zero));
    const std::vector<std::uint16_t> expected = {5,   105, 205,  305,  605,  705,
                                                 805, 905, 1205, 1305, 1405, 1505};
    EXPECT_EQ(out, expected);
}

TEST(GsLines, VectorisedFormsEqualTheReference) {
    struct Shape {
        int stride, width, lines, offset;
    };
    // Widths around 16 cover full vector steps, a scalar tail and widths below one step. A stride
    // above the width leaves gaps, and offset 70000 lies outside 16 bits.
    const Shape shapes[] = {
        {1, 1, 1, 300},   {15, 15, 3, 300}, {16, 16, 2, 0},       {17, 17, 5, -20},
        {33, 31, 4, 300}, {100, 97, 3, 7},  {2048, 2048, 2, 300}, {64, 40, 6, 70000},
    };
    std::mt19937 rng(1234);
    for (const Shape& s : shapes) {
        SCOPED_TRACE(::testing::Message() << s.stride << "/" << s.width << "x" << s.lines);
        // The last line needs only width pixels, not a full stride, so this is the smallest input
        // the call must accept.
        const std::size_t in_size = static_cast<std::size_t>(s.lines - 1) * s.stride + s.width;
        const std::size_t plane = static_cast<std::size_t>(s.lines) * s.width;
        const auto in = random_pixels(in_size, rng);

        std::vector<std::uint32_t> sums(plane), sums_ref(plane);
        std::uniform_int_distribution<std::uint32_t> d(0, 0xFFFFFFFFu);
        for (std::size_t i = 0; i < plane; ++i) {
            sums[i] = sums_ref[i] = d(rng) >> (i % 17); // large and small sums alike
        }
        ASSERT_TRUE(avg_lines(s.stride, s.width, s.lines, in, sums));
        ASSERT_TRUE(reference::avg_lines(s.stride, s.width, s.lines, in, sums_ref));
        EXPECT_EQ(sums, sums_ref);

        std::vector<std::uint16_t> out(plane), out_ref(plane);
        ASSERT_TRUE(sub_lines(s.stride, s.width, s.lines, s.offset, out, in, sums));
        ASSERT_TRUE(reference::sub_lines(s.stride, s.width, s.lines, s.offset, out_ref, in, sums));
        EXPECT_EQ(out, out_ref);

        const auto offsets = random_pixels(plane, rng);
        ASSERT_TRUE(sub_lines16(s.stride, s.width, s.lines, s.offset, out, in, offsets));
        // The reference takes 32-bit sums, so widening the 16-bit offsets gives the result
        // sub_lines16 must match.
        std::vector<std::uint32_t> widened(offsets.begin(), offsets.end());
        ASSERT_TRUE(
            reference::sub_lines(s.stride, s.width, s.lines, s.offset, out_ref, in, widened));
        EXPECT_EQ(out, out_ref);
    }
}

TEST(GsLines, InPlaceWithOverlapGivesTheScalarResult) {
    // The library passes the image as input and output. With a stride below
    // the width each output line starts inside the input ahead of it; the
    // results must still be those of the plain loop.
    std::mt19937 rng(99);
    // Stride 40 equals the width, while 37 and 20 make consecutive lines overlap in the buffer.
    for (const int stride : {40, 37, 20}) {
        SCOPED_TRACE(stride);
        const int width = 40;
        const int lines = 4;
        const auto start = random_pixels(static_cast<std::size_t>(width) * lines, rng);
        std::vector<std::uint32_t> sums(static_cast<std::size_t>(width) * lines);
        for (std::size_t i = 0; i < sums.size(); ++i) {
            sums[i] = static_cast<std::uint32_t>(i * 37 % 5000);
        }
        auto image = start;
        auto ref = start;
        ASSERT_TRUE(sub_lines(stride, width, lines, 300, image, image, sums));
        ASSERT_TRUE(reference::sub_lines(stride, width, lines, 300, ref, ref, sums));
        EXPECT_EQ(image, ref);
    }
    // Output one pixel behind the input within the same buffer: the output
    // runs ahead of what the loop still has to read.
    auto buffer = random_pixels(80, rng);
    auto ref = buffer;
    std::vector<std::uint32_t> sums(40, 3);
    std::span<std::uint16_t> b(buffer);
    std::span<std::uint16_t> r(ref);
    ASSERT_TRUE(sub_lines(40, 40, 1, 0, b.subspan(1), b.subspan(0), sums));
    ASSERT_TRUE(reference::sub_lines(40, 40, 1, 0, r.subspan(1), r.subspan(0), sums));
    EXPECT_EQ(buffer, ref);
}

TEST(GsLines, LinesOutsideTheSpansAreRefusedUntouched) {
    std::vector<std::uint16_t> image(100, 7);
    std::vector<std::uint32_t> sums(100, 1);
    struct Case {
        const char* name;
        int stride, width, lines;
        std::size_t image_size, sums_size;
    };
    // A call needs (lines - 1) * stride + width input pixels and lines * width sums, e.g. stride
    // 20 with 6 lines needs 110 input pixels but finds 100. A refused call returns false and
    // writes nothing.
    const Case cases[] = {
        {"input one pixel short", 10, 10, 10, 99, 100},
        {"sums one value short", 10, 10, 10, 100, 99},
        {"stride beyond the image", 20, 10, 6, 100, 100},
        {"negative stride", -10, 10, 2, 100, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::span<std::uint16_t> in(image.data(), c.image_size);
        std::span<std::uint32_t> s(sums.data(), c.sums_size);
        EXPECT_FALSE(avg_lines(c.stride, c.width, c.lines, in, s));
        EXPECT_FALSE(sub_lines(c.stride, c.width, c.lines, 0, in, in, s));
        EXPECT_EQ(image, std::vector<std::uint16_t>(100, 7));
        EXPECT_EQ(sums, std::vector<std::uint32_t>(100, 1));
    }
    // Nothing to do is not a failure.
    EXPECT_TRUE(avg_lines(10, 0, 5, {}, {}));
    EXPECT_TRUE(sub_lines(10, 10, 0, 0, {}, {}, std::span<const std::uint32_t>()));
}

TEST(GsLines, RunningAverageDividesAndLimits) {
    std::vector<std::uint32_t> sums = {0, 9, 10, 655350, 655360, 0xFFFFFFFFu};
    std::vector<std::uint16_t> out(6, 1);
    // The first 5 sums are divided by 10 and clamped to 65535: 655360 / 10 is 65536, which becomes
    // 65535. The sixth value keeps its starting 1 because only 5 pixels are written.
    ASSERT_TRUE(average_pixels(out, sums, 10, 5));
    EXPECT_EQ(out, (std::vector<std::uint16_t>{0, 0, 1, 65535, 65535, 1}));
    // Divisor 0 is refused, and a count of 7 is more than the 6 slots.
    EXPECT_FALSE(average_pixels(out, sums, 0, 5));
    EXPECT_FALSE(average_pixels(out, sums, 1, 7));
}

} // namespace
