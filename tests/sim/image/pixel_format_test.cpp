// Link encodings of one row: which codes the generator knows, 8-bit bytes,
// 16-bit containers aligned high or low, and the packed bit streams with the
// tails of rows that are not a whole number of 4-pixel groups.
#include <gtest/gtest.h>

#include <random>

#include "image_test_util.h"
#include "sim/image/pixel_format.h"

namespace qvr::test {
namespace {

using sim::PixelLayout;

// link_bits is what a pixel takes on the link and value_bits how many of those bits hold the
// value. The unpacked 10-, 12- and 14-bit formats travel in 16-bit containers, and only the p
// formats are packed.
TEST(PixelLayoutTest, KnownCodes) {
    struct Case {
        std::uint32_t code;
        std::uint32_t link_bits;
        std::uint32_t value_bits;
        bool packed;
    };
    const Case cases[] = {
        {kMono8, 8, 8, false},        {0x01080002, 8, 8, false}, // Mono8s
        {kBayerRGB8, 8, 8, false},    {kMono10p, 10, 10, true},
        {kBayerRGB10p, 10, 10, true}, {kMono12p, 12, 12, true},
        {kBayerRGB12p, 12, 12, true}, {kMono14p, 14, 14, true},
        {kBayerRGB14p, 14, 14, true}, {kMono10, 16, 10, false},
        {kMono12, 16, 12, false},     {kMono14, 16, 14, false},
        {kMono16, 16, 16, false},     {0x0110000D, 16, 10, false}, // a 10-bit Bayer container
        {0x01100011, 16, 12, false},  {0x0110002F, 16, 16, false},
    };
    // Each known code must match its link bits, value bits and packing, while the codes after this
    // loop must be refused outright.
    for (const Case& c : cases) {
        const std::optional<PixelLayout> l = sim::pixel_layout(c.code);
        ASSERT_TRUE(l.has_value()) << std::hex << c.code;
        EXPECT_EQ(l->link_bits, c.link_bits) << std::hex << c.code;
        EXPECT_EQ(l->value_bits, c.value_bits) << std::hex << c.code;
        EXPECT_EQ(l->packed, c.packed) << std::hex << c.code;
    }
    // RGB8, the GigE Vision 12-bit packing, a 24-bit code, nothing.
    for (std::uint32_t code : {0x02180014u, 0x010C0006u, 0x01180000u, 0u})
        EXPECT_FALSE(sim::pixel_layout(code).has_value()) << std::hex << code;
}

// row_bytes is width × link_bits rounded up to whole bytes: 3 × 10 = 30 bits gives 4 bytes, 5 × 14
// = 70 bits gives 9, and 4096 × 12 bits gives 6144.
TEST(PixelLayoutTest, RowBytesRoundUpToWholeBytes) {
    const PixelLayout p10 = *sim::pixel_layout(kMono10p);
    const PixelLayout p14 = *sim::pixel_layout(kMono14p);
    EXPECT_EQ(p10.row_bytes(4), 5u);
    EXPECT_EQ(p10.row_bytes(3), 4u); // 30 bits
    EXPECT_EQ(p14.row_bytes(5), 9u); // 70 bits
    EXPECT_EQ(sim::pixel_layout(kMono16)->row_bytes(4096), 8192u);
    EXPECT_EQ(sim::pixel_layout(kMono12p)->row_bytes(4096), 6144u);
}

// Containers are little-endian 16-bit words with the value shifted to the top unless lsb is set,
// so Mono10 0x3FF becomes 0xFFC0, sent as C0 FF. Packed formats write values low bits first into
// one bit stream: whole 4-pixel groups, then a tail rounded up to whole bytes. 10p with 6 pixels
// is a 5-byte group for 1 to 4, then 5 | 6 << 10 = 0x1805 in 3 bytes. 14p values 0x3FFF and 0x2001
// pack to 0x8007FFF, sent as FF 7F 00 08. The lsb flag does not change packed output.
TEST(EncodeRowTest, EveryEncoding) {
    struct Case {
        const char* name;
        std::uint32_t code;
        bool lsb;
        std::vector<std::uint16_t> values;
        Bytes expected;
    };
    const Case cases[] = {
        {"8-bit", kMono8, false, {0x00, 0x7F, 0xFF}, bytes({0x00, 0x7F, 0xFF})},
        {"Mono10 MSB", kMono10, false, {1, 0x3FF}, bytes({0x40, 0x00, 0xC0, 0xFF})},
        {"Mono10 LSB", kMono10, true, {1, 0x3FF}, bytes({0x01, 0x00, 0xFF, 0x03})},
        {"Mono12 MSB", kMono12, false, {0xABC}, bytes({0xC0, 0xAB})},
        {"Mono12 LSB", kMono12, true, {0xABC}, bytes({0xBC, 0x0A})},
        {"Mono14 MSB", kMono14, false, {1, 0x3FFF}, bytes({0x04, 0x00, 0xFC, 0xFF})},
        {"Mono16 either way", kMono16, false, {0x1234}, bytes({0x34, 0x12})},
        // 1, 2, 3, 4 as 10 bits: 0x1_0030_0801
        {"10p group", kMono10p, false, {1, 2, 3, 4}, bytes({0x01, 0x08, 0x30, 0x00, 0x01})},
        {"10p 3 pixels", kMono10p, false, {1, 2, 3}, bytes({0x01, 0x08, 0x30, 0x00})},
        // 5, 6 after a group: 0x1805 in 20 bits
        {"10p 6 pixels",
         kMono10p,
         false,
         {1, 2, 3, 4, 5, 6},
         bytes({0x01, 0x08, 0x30, 0x00, 0x01, 0x05, 0x18, 0x00})},
        {"10p high bits",
         kMono10p,
         false,
         {0x3FF, 0, 0, 0x3FF},
         bytes({0xFF, 0x03, 0x00, 0xC0, 0xFF})},
        // 0xABC, 0xABD: 0xABD_ABC
        {"12p pair", kMono12p, false, {0xABC, 0xABD}, bytes({0xBC, 0xDA, 0xAB})},
        {"12p group", kMono12p, false, {1, 2, 3, 4}, bytes({0x01, 0x20, 0x00, 0x03, 0x40, 0x00})},
        {"12p 5 pixels",
         kMono12p,
         false,
         {1, 2, 3, 4, 5},
         bytes({0x01, 0x20, 0x00, 0x03, 0x40, 0x00, 0x05, 0x00})},
        {"12p 3 pixels", kMono12p, false, {1, 2, 3}, bytes({0x01, 0x20, 0x00, 0x03, 0x00})},
        // 1, 2, 3, 4 as 14 bits: 0x1000_3000_8001
        {"14p group",
         kMono14p,
         false,
         {1, 2, 3, 4},
         bytes({0x01, 0x80, 0x00, 0x30, 0x00, 0x10, 0x00})},
        {"14p 5 pixels",
         kMono14p,
         false,
         {1, 2, 3, 4, 5},
         bytes({0x01, 0x80, 0x00, 0x30, 0x00, 0x10, 0x00, 0x05, 0x00})},
        {"14p 2 pixels", kMono14p, false, {0x3FFF, 0x2001}, bytes({0xFF, 0x7F, 0x00, 0x08})},
        {"14p alignment ignored", kMono14p, true, {1}, bytes({0x01, 0x00})},
    };
    for (const Case& c : cases) {
        const PixelLayout layout = *sim::pixel_layout(c.code);
        const auto width = static_cast<std::uint32_t>(c.values.size());
        // Two 0xEE guard bytes sit behind the row, and the first of them must survive, showing
        // that encode_row stops at row_bytes.
        Bytes out(layout.row_bytes(width) + 2, 0xEE); // guard bytes behind the row
        sim::encode_row(layout, c.lsb, c.values.data(), width, out.data());
        EXPECT_EQ(hex(std::span(out).first(out.size() - 2)), hex(c.expected)) << c.name;
        EXPECT_EQ(out[out.size() - 2], 0xEE) << c.name << ": wrote past the row";
    }
}

// unpack_row turns a packed stream back into low-aligned 16-bit values and writes only width of
// them, so out[3] keeps its 0xEEEE.
TEST(UnpackRowTest, PackedStreamsReadBackLowAligned) {
    // The library's own example: a 10-bit stream starting 0x00300801 is 1, 2, 3.
    std::uint16_t out[4] = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
    const Bytes in = bytes({0x01, 0x08, 0x30, 0x00});
    sim::unpack_row(*sim::pixel_layout(kMono10p), in.data(), 3, out);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(out[2], 3);
    EXPECT_EQ(out[3], 0xEEEE);

    // This is the 14p 5-pixel stream from the encode test, read past the end of its 4-pixel group.
    const Bytes in14 = bytes({0x01, 0x80, 0x00, 0x30, 0x00, 0x10, 0x00, 0x05, 0x00});
    std::uint16_t out14[5] = {};
    sim::unpack_row(*sim::pixel_layout(kMono14p), in14.data(), 5, out14);
    EXPECT_EQ((std::vector<std::uint16_t>(out14, out14 + 5)),
              (std::vector<std::uint16_t>{1, 2, 3, 4, 5}));
}

// A fixed seed repeats the same values on each run. Widths 1 to 13 cover tails of 0 to 3 pixels
// past whole groups several times. Values are masked to max_value so they fit the format, and one
// extra 0xEEEE element catches any write past the row.
TEST(UnpackRowTest, RoundTripOverEveryTailLength) {
    std::mt19937 rng(7);
    for (std::uint32_t code : {kMono10p, kMono12p, kMono14p}) {
        const PixelLayout layout = *sim::pixel_layout(code);
        for (std::uint32_t width = 1; width <= 13; ++width) {
            std::vector<std::uint16_t> values(width);
            for (auto& v : values)
                v = static_cast<std::uint16_t>(rng() & layout.max_value());
            Bytes packed(layout.row_bytes(width));
            sim::encode_row(layout, false, values.data(), width, packed.data());
            std::vector<std::uint16_t> back(width + 1, 0xEEEE);
            sim::unpack_row(layout, packed.data(), width, back.data());
            EXPECT_EQ(back.back(), 0xEEEE) << std::hex << code << " width " << width;
            back.pop_back();
            EXPECT_EQ(back, values) << std::hex << code << " width " << width;
        }
    }
}

} // namespace
} // namespace qvr::test
