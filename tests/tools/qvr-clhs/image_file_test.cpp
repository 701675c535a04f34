// The image files qvr-clhs writes, read back with the format's own reader
// (libtiff, libpng) or, for PGM, a reader of the format written here: every
// writer at 8 and 16 bits, an odd size so rows cannot hide behind padding,
// values that use both bytes of a 16-bit sample.
#include "tools/qvr-clhs/image_file.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/qvr-clhs/image_readers.h"

namespace qvr::clhs_tool {
namespace {

// The default 37 x 5 is 185 pixels, the count the short-buffer failure case below expects in its
// error.
GreyImage test_image(std::uint32_t bits, std::uint32_t width = 37, std::uint32_t height = 5) {
    GreyImage image;
    image.width = width;
    image.height = height;
    image.bits = bits;
    image.pixels.resize(image.expected_bytes());
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t i = std::size_t{y} * width + x;
            if (bits == 8) {
                // The sum wraps modulo 256.
                image.pixels[i] = static_cast<std::uint8_t>(x * 7 + y * 31);
            } else {
                // High and low byte differ and change independently.
                const auto v = static_cast<std::uint16_t>(0x0102 + x * 0x0301 + y * 0x1700);
                // memcpy stores the value in host byte order, the form at() reads back.
                std::memcpy(&image.pixels[2 * i], &v, 2);
            }
        }
    return image;
}

// Values are collected row by row in the same order as ReadBack.values, so the two vectors compare
// directly.
std::vector<std::uint16_t> values(const GreyImage& image) {
    std::vector<std::uint16_t> v;
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x)
            v.push_back(image.at(x, y));
    return v;
}

// Each format is written at 8 and 16 bits and read back with its own reader. Size, depth and every
// sample must match, and no file named path plus .part may remain after a successful write.
TEST(ClhsImageFile, EveryWriterAtBothDepthsReadsBackEqual) {
    test_support::TempFolder folder("clhs-image");
    struct Writer {
        ImageFormat format;
        ReadBack (*read)(const std::string&);
    };
    const Writer writers[] = {
        {ImageFormat::Tiff, read_tiff}, {ImageFormat::Png, read_png}, {ImageFormat::Pgm, read_pgm}};
    for (const Writer& w : writers) {
        for (std::uint32_t bits : {8u, 16u}) {
            const std::string path = folder.file(std::string("image") + std::to_string(bits) +
                                                 image_format_extension(w.format));
            SCOPED_TRACE(path);
            const GreyImage image = test_image(bits);
            std::string error;
            ASSERT_TRUE(write_image(path, image, w.format, &error)) << error;
            EXPECT_FALSE(platform::file_exists(path + ".part"));
            const ReadBack r = w.read(path);
            ASSERT_TRUE(r.error.empty()) << r.error;
            EXPECT_EQ(r.width, image.width);
            EXPECT_EQ(r.height, image.height);
            EXPECT_EQ(r.bits, bits);
            EXPECT_EQ(r.values, values(image));
        }
    }
}

TEST(ClhsImageFile, ALargeSixteenBitTiffKeepsEveryRow) {
    // A full-size camera image: many strips, every row in its place.
    test_support::TempFolder folder("clhs-image");
    // 2048 x 1024 16-bit samples are 4,194,304 bytes.
    const GreyImage image = test_image(16, 2048, 1024);
    std::string error;
    ASSERT_TRUE(write_tiff(folder.file("big.tif"), image, &error)) << error;
    const ReadBack r = read_tiff(folder.file("big.tif"));
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.values, values(image));
}

// A path inside a folder that does not exist must fail, name that folder in the error, and leave
// neither the file nor its .part file.
TEST(ClhsImageFile, FailuresLeaveNoFileBehind) {
    test_support::TempFolder folder("clhs-image");
    const std::string missing = folder.file("no-such-folder");
    for (ImageFormat f : {ImageFormat::Tiff, ImageFormat::Png, ImageFormat::Pgm}) {
        std::string error;
        const std::string path =
            platform::join_path(missing, std::string("x") + image_format_extension(f));
        EXPECT_FALSE(write_image(path, test_image(16), f, &error));
        EXPECT_NE(error.find("no-such-folder"), std::string::npos) << error;
        EXPECT_FALSE(platform::file_exists(path));
        EXPECT_FALSE(platform::file_exists(path + ".part"));
    }

    struct Bad {
        GreyImage image;
        const char* says;
    };
    // twelve has a pixel buffer sized for 16 bits but claims 12. empty has no size. short_pixels
    // holds 184 bytes where 37 x 5 at 8 bits needs 185.
    GreyImage twelve = test_image(16);
    twelve.bits = 12;
    GreyImage empty;
    GreyImage short_pixels = test_image(8);
    short_pixels.pixels.pop_back();
    const Bad bad[] = {
        {twelve, "8-bit and 16-bit"}, {empty, "empty"}, {short_pixels, "instead of 185"}};
    for (const Bad& b : bad) {
        for (ImageFormat f : {ImageFormat::Tiff, ImageFormat::Png, ImageFormat::Pgm}) {
            std::string error;
            const std::string path = folder.file(std::string("bad") + image_format_extension(f));
            EXPECT_FALSE(write_image(path, b.image, f, &error));
            EXPECT_NE(error.find(b.says), std::string::npos) << error;
            EXPECT_FALSE(platform::file_exists(path));
        }
    }
}

// A 64 x 64 16-bit file is overwritten by a 3 x 2 8-bit one. read_pgm requires the exact sample
// count, so any bytes left over from the older file would show as an error.
TEST(ClhsImageFile, AnImageReplacesAnOlderFileOfTheSameName) {
    test_support::TempFolder folder("clhs-image");
    const std::string path = folder.file("again.pgm");
    std::string error;
    ASSERT_TRUE(write_pgm(path, test_image(16, 64, 64), &error)) << error;
    const GreyImage second = test_image(8, 3, 2);
    ASSERT_TRUE(write_pgm(path, second, &error)) << error;
    const ReadBack r = read_pgm(path);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.width, 3u);
    EXPECT_EQ(r.values, values(second));
}

} // namespace
} // namespace qvr::clhs_tool
