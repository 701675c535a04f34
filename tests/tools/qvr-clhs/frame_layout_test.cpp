// How qvr-clhs reads the library's image buffer for each DataFormat: line
// sizes, the packed bit stream turned into 16-bit values (checked against a
// packer written here and the known 10-bit example), and the image number a
// camera stamps into its images.
#include "tools/qvr-clhs/frame_layout.h"

#include <cstring>

#include <gtest/gtest.h>

namespace qvr::clhs_tool {
namespace {

// Each row is one DataFormat and camera depth at 100 pixels per line, with the layout frame_layout
// must report. Packed widths round the bit count to bytes: 100 x 10 bits = 1000 bits = 125 bytes,
// 12 bits give 150, 14 bits give 175. Rows of format 0x200 and 0x202 are Packed yet take 200
// bytes, two per pixel. The MSB rows shift by the unused top bits, 16 - 12 = 4 and 16 - 8 = 8, and
// the LSB rows do not shift.
TEST(ClhsFrameLayout, EachDataFormatItsBufferLineAndFile) {
    struct Case {
        std::uint32_t data_format, pixel_bits;
        bool lsb;
        Storage storage;
        // line_bytes is bytes per buffer line, file_bits the depth of the written file,
        // value_shift how far values sit above bit 0, values_bits the depth the layout reports as
        // pixel_bits.
        std::uint32_t line_bytes, file_bits, value_shift, values_bits;
    };
    // 100 pixels per line.
    const Case cases[] = {
        {0x000, 16, false, Storage::Words16, 200, 16, 0, 16},
        {0x000, 12, false, Storage::Words16, 200, 16, 4, 12},
        {0x000, 12, true, Storage::Words16, 200, 16, 0, 12},
        {0x000, 8, false, Storage::Bytes8, 100, 8, 0, 8},
        {0x001, 8, false, Storage::Bytes8, 100, 8, 0, 8},
        {0x002, 8, false, Storage::Words16, 200, 16, 8, 8},
        {0x002, 8, true, Storage::Words16, 200, 16, 0, 8},
        {0x100, 10, false, Storage::Packed, 125, 16, 0, 10},
        {0x101, 12, false, Storage::Packed, 150, 16, 0, 12},
        {0x102, 14, true, Storage::Packed, 175, 16, 0, 14},
        {0x200, 10, false, Storage::Packed, 200, 16, 0, 10},
        {0x202, 14, false, Storage::Packed, 200, 16, 0, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.data_format) + "/" + std::to_string(c.pixel_bits) +
                     (c.lsb ? " LSB" : " MSB"));
        std::string error;
        // The 2 adds lines after the 30 image lines. For a packed 10-bit line image_bytes is 125 x
        // 30 = 3750 and buffer_bytes is 125 x 32 = 4000.
        const auto l = frame_layout(c.data_format, c.pixel_bits, c.lsb, 100, 30, 2, &error);
        ASSERT_TRUE(l.has_value()) << error;
        EXPECT_EQ(l->storage, c.storage);
        EXPECT_EQ(l->line_bytes, c.line_bytes);
        EXPECT_EQ(l->file_bits(), c.file_bits);
        EXPECT_EQ(l->value_shift, c.value_shift);
        EXPECT_EQ(l->pixel_bits, c.values_bits);
        EXPECT_EQ(l->image_bytes(), std::size_t{c.line_bytes} * 30);
        EXPECT_EQ(l->buffer_bytes(), std::size_t{c.line_bytes} * 32); // meta lines too
    }
    // A packed line that ends inside a byte takes the whole byte.
    const auto odd = frame_layout(0x100, 10, false, 3, 1, 0, nullptr);
    ASSERT_TRUE(odd.has_value());
    // 3 pixels of 10 bits are 30 bits, rounded up to 4 bytes rather than down to 3.
    EXPECT_EQ(odd->line_bytes, 4u);
}

// Every case must fail, and the error text must contain the given phrase. 0x001 and 0x002 accept
// only 8-bit cameras, and a zero width or height, 4 or 24 bits, or a 65535 x 65535 16-bit buffer
// of about 8.6 billion bytes is refused.
TEST(ClhsFrameLayout, RefusedLayouts) {
    struct Case {
        std::uint32_t data_format, pixel_bits, width, height;
        const char* says;
    };
    const Case cases[] = {
        {0x003, 16, 10, 10, "unknown DataFormat"}, {0x001, 12, 10, 10, "for 8-bit cameras"},
        {0x002, 16, 10, 10, "for 8-bit cameras"},  {0x000, 16, 0, 10, "size of 0"},
        {0x000, 16, 10, 0, "size of 0"},           {0x000, 4, 10, 10, "4 bits per pixel"},
        {0x000, 24, 10, 10, "24 bits per pixel"},  {0x000, 16, 65535, 65535, "does not fit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::string error;
        // The layout is refused with no value, but the error string must still be filled.
        EXPECT_FALSE(frame_layout(c.data_format, c.pixel_bits, false, c.width, c.height, 0, &error)
                         .has_value());
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

// The reference packer: value i occupies bits [n*i, n*i+n) of a
// little-endian bit stream, set bit by bit.
std::vector<std::uint8_t> pack(const std::vector<std::uint16_t>& v, std::uint32_t n) {
    // The size rounds up to whole bytes, so 3 values of 10 bits give (30 + 7) / 8 = 4. Bit b of
    // value i lands at stream bit i*n + b: bit 0 of value 1 at 10 bits goes to byte 1, bit 2.
    std::vector<std::uint8_t> out((v.size() * n + 7) / 8, 0);
    for (std::size_t i = 0; i < v.size(); ++i)
        for (std::uint32_t b = 0; b < n; ++b)
            if (v[i] >> b & 1)
                out[(i * n + b) / 8] |= static_cast<std::uint8_t>(1u << ((i * n + b) % 8));
    return out;
}

TEST(ClhsFrameLayout, PackedLinesUnpackToTheirValues) {
    // The known example: a 10-bit stream starting with the word 0x00300801.
    {
        const auto l = frame_layout(0x100, 10, false, 3, 1, 0, nullptr);
        ASSERT_TRUE(l.has_value());
        // The bytes read little-endian give 0x00300801. Its bits 0 to 9 are 1, bits 10 to 19 give
        // 0xC02 & 0x3FF = 2, and bits 20 to 29 give 3.
        const std::uint8_t line[4] = {0x01, 0x08, 0x30, 0x00};
        const GreyImage image = to_grey_image(*l, line);
        EXPECT_EQ(image.at(0, 0), 1);
        EXPECT_EQ(image.at(1, 0), 2);
        EXPECT_EQ(image.at(2, 0), 3);
    }
    // Every width from 1 to 19 (no group of pixels ends where a byte ends for
    // all of them), several lines, values that use every bit.
    for (std::uint32_t n : {10u, 12u, 14u}) {
        for (std::uint32_t width = 1; width < 20; ++width) {
            SCOPED_TRACE(std::to_string(n) + " bits, width " + std::to_string(width));
            const std::uint32_t height = 3;
            // (n - 10) / 2 maps 10, 12 and 14 bits to formats 0x100, 0x101 and 0x102, the packed
            // formats of the table above.
            const auto l = frame_layout(0x100 + (n - 10) / 2, n, false, width, height, 0, nullptr);
            ASSERT_TRUE(l.has_value());
            std::vector<std::uint8_t> buffer;
            std::vector<std::uint16_t> expected;
            for (std::uint32_t y = 0; y < height; ++y) {
                std::vector<std::uint16_t> row;
                for (std::uint32_t x = 0; x < width; ++x)
                    row.push_back(static_cast<std::uint16_t>((x * 2654435761u + y * 40503u) &
                                                             ((1u << n) - 1)));
                const auto packed = pack(row, n);
                // Each packed row must be exactly line_bytes long, so concatenated rows form the
                // buffer the layout describes, with no meta lines since the layout was made with
                // 0.
                ASSERT_EQ(packed.size(), l->line_bytes);
                buffer.insert(buffer.end(), packed.begin(), packed.end());
                expected.insert(expected.end(), row.begin(), row.end());
            }
            const GreyImage image = to_grey_image(*l, buffer.data());
            // Packed values of any width come out as a 16-bit image.
            ASSERT_EQ(image.bits, 16u);
            std::vector<std::uint16_t> got;
            for (std::uint32_t y = 0; y < height; ++y)
                for (std::uint32_t x = 0; x < width; ++x)
                    got.push_back(image.at(x, y));
            EXPECT_EQ(got, expected);
        }
    }
}

TEST(ClhsFrameLayout, WordAndByteImagesKeepOnlyTheImageLines) {
    // This layout is 4 x 2 at 16 bits with one meta line. The buffer therefore holds 12 words, and
    // the last four, 0xEEEE, must not appear in the image.
    const auto l = frame_layout(0x000, 16, false, 4, 2, 1, nullptr);
    ASSERT_TRUE(l.has_value());
    std::vector<std::uint16_t> buffer = {1, 2, 3, 4, 5, 6, 7, 8, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
    const GreyImage image = to_grey_image(*l, reinterpret_cast<const std::uint8_t*>(buffer.data()));
    // 8 pixels of 2 bytes each; at(3, 1) is index 1*4 + 3 = 7, the eighth word.
    EXPECT_EQ(image.pixels.size(), 16u);
    EXPECT_EQ(image.at(3, 1), 8);

    const auto l8 = frame_layout(0x001, 8, false, 3, 2, 0, nullptr);
    ASSERT_TRUE(l8.has_value());
    const std::uint8_t bytes[] = {9, 8, 7, 6, 5, 4};
    const GreyImage image8 = to_grey_image(*l8, bytes);
    EXPECT_EQ(image8.bits, 8u);
    // At 3 pixels per line, at(0, 1) is byte index 3, which holds 6.
    EXPECT_EQ(image8.at(0, 1), 6);
}

// Builds a zeroed 6 x 2 image whose first pixels are the given values: 16-bit ones are copied in
// host byte order, 8-bit ones are cut to their low byte.
GreyImage stamped(std::vector<std::uint16_t> first_pixels, std::uint32_t bits = 16) {
    GreyImage image;
    image.width = 6;
    image.height = 2;
    image.bits = bits;
    image.pixels.resize(image.expected_bytes());
    for (std::size_t x = 0; x < first_pixels.size(); ++x) {
        if (bits == 8)
            image.pixels[x] = static_cast<std::uint8_t>(first_pixels[x]);
        else
            std::memcpy(&image.pixels[2 * x], &first_pixels[x], 2);
    }
    return image;
}

// The expected numbers show the first four pixels each carrying two decimal digits as hexadecimal
// nibbles, so 0x12 0x34 0x56 0x78 read as 12345678. Under the 12-bit MSB layout the same digits
// stand 4 bits higher, and under the widened 8-bit layout 8 bits higher. A nibble above 9, bits
// outside the digit byte, or stray low bits under a shift give no number.
TEST(ClhsFrameLayout, StampedImageNumbers) {
    const auto plain = frame_layout(0x000, 16, false, 6, 2, 0, nullptr);
    const auto msb12 = frame_layout(0x000, 12, false, 6, 2, 0, nullptr);
    const auto widened = frame_layout(0x002, 8, false, 6, 2, 0, nullptr);
    const auto bytes = frame_layout(0x001, 8, false, 6, 2, 0, nullptr);
    ASSERT_TRUE(plain && msb12 && widened && bytes);
    struct Case {
        const char* what;
        GreyImage image;
        // The reference points at the values of the optionals above, which outlive the array.
        const FrameLayout& layout;
        std::optional<std::uint32_t> number;
    };
    const Case cases[] = {
        {"low bytes", stamped({0x12, 0x34, 0x56, 0x78}), *plain, 12345678},
        {"first image", stamped({0x00, 0x00, 0x00, 0x01}), *plain, 1},
        {"moved up by the library", stamped({0x120, 0x340, 0x560, 0x780}), *msb12, 12345678},
        {"a camera container stamp under MSB", stamped({0x00, 0x00, 0x00, 0x10}), *msb12, 10},
        {"widened 8-bit", stamped({0x9900, 0x9900, 0x0000, 0x0100}), *widened, 99990001},
        {"8-bit pixels", stamped({0x20, 0x25, 0x00, 0x42}, 8), *bytes, 20250042},
        {"a digit above 9", stamped({0x00, 0x0A, 0x00, 0x01}), *plain, std::nullopt},
        {"picture, not a stamp", stamped({0x1234, 0x0000, 0x0000, 0x0001}), *plain, std::nullopt},
        {"moved but not aligned", stamped({0x121, 0x340, 0x560, 0x780}), *msb12, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(stamped_image_number(c.image, c.layout), c.number);
    }
}

} // namespace
} // namespace qvr::clhs_tool
