// The offset image file: its bytes, a round trip, and files that must not load.
#include "clhs/acquisition/gs_offset_file.h"

#include "platform/file.h"
#include "platform/folders.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace qvr;
using namespace qvr::clhs;

namespace {

// Empty string when the file cannot be read.
std::string read_all(const std::string& path) {
    return platform::read_file(path).value_or("");
}

// Writes v as four little-endian bytes starting at at; the string must already reach that far.
void put_u32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        s[at + i] = static_cast<char>(v >> (8 * i));
    }
}

// Reads four little-endian bytes back, starting from the most significant byte so each shift moves
// it up.
std::uint32_t get_u32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | static_cast<unsigned char>(s[at + i]);
    }
    return v;
}

// Deterministic values that differ from index to index, so a shifted or swapped pixel shows up.
std::vector<std::uint16_t> pattern(std::size_t n) {
    std::vector<std::uint16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint16_t>(i * 2654435761u >> 9);
    }
    return v;
}

TEST(GsOffsetFile, WriterLaysOutHeaderAndLittleEndianPixels) {
    test_support::TempFolder dir("gs-file");
    const std::string path = dir.file("calcima.b16");
    const std::vector<std::uint16_t> pixels = {0x0102, 0xA0B0, 0xFFFF, 0x0000, 0x1234, 0x8001};
    ASSERT_EQ(write_offset_image(path, 3, 2, pixels), QVR_NOERROR);

    const std::string bytes = read_all(path);
    // A 128-byte header plus 3 x 2 pixels of two bytes each.
    ASSERT_EQ(bytes.size(), 128u + 12u);
    EXPECT_EQ(bytes.substr(0, 4), "QVR-");
    // The file size field includes the header: 128 + 12 = 140.
    EXPECT_EQ(get_u32(bytes, 4), 140u);
    EXPECT_EQ(get_u32(bytes, 8), 128u);
    EXPECT_EQ(get_u32(bytes, 12), 3u);
    EXPECT_EQ(get_u32(bytes, 16), 2u);
    EXPECT_EQ(bytes.substr(20, 108), std::string(108, '\0'));
    // Each pixel is stored low byte first, so 0x0102 becomes 02 01.
    EXPECT_EQ(static_cast<unsigned char>(bytes[128]), 0x02);
    EXPECT_EQ(static_cast<unsigned char>(bytes[129]), 0x01);
    EXPECT_EQ(static_cast<unsigned char>(bytes[130]), 0xB0);
    EXPECT_EQ(static_cast<unsigned char>(bytes[131]), 0xA0);
}

TEST(GsOffsetFile, RoundTripAndReplace) {
    test_support::TempFolder dir("gs-file");
    const std::string path = dir.file("image.b16");
    ASSERT_TRUE(
        platform::write_file_atomic(path, std::string(5000, 'x'))); // replaced, not appended

    const auto pixels = pattern(64 * 48);
    ASSERT_EQ(write_offset_image(path, 64, 48, pixels), QVR_NOERROR);
    // 128 + 6144 = 6272 bytes, so none of the earlier 5000 bytes remain.
    EXPECT_EQ(platform::file_size(path), 128u + 64u * 48u * 2u);

    OffsetImageHeader header;
    ASSERT_EQ(read_offset_image_header(path, &header), QVR_NOERROR);
    EXPECT_TRUE(header.magic_ok);
    EXPECT_EQ(header.width, 64u);
    EXPECT_EQ(header.height, 48u);
    std::vector<std::uint16_t> back(64 * 48);
    ASSERT_EQ(read_offset_image_pixels(path, 64, 48, back), QVR_NOERROR);
    EXPECT_EQ(back, pixels);
}

TEST(GsOffsetFile, WriteFailuresLeaveNoFile) {
    test_support::TempFolder dir("gs-file");
    const auto pixels = pattern(16);
    // The target folder does not exist, so the write fails with the access word.
    EXPECT_EQ(write_offset_image(dir.file("missing/folder/x.b16"), 4, 4, pixels),
              QVR_ERROR_PLAIN_FILEACCESS);
    // Fewer pixels than the size names: nothing is created.
    EXPECT_NE(write_offset_image(dir.file("short.b16"), 5, 4, pixels), QVR_NOERROR);
    EXPECT_FALSE(platform::file_exists(dir.file("short.b16")));
}

TEST(GsOffsetFile, BadFilesAreRefusedWithAWord) {
    test_support::TempFolder dir("gs-file");
    const std::string good_path = dir.file("good.b16");
    ASSERT_EQ(write_offset_image(good_path, 10, 10, pattern(100)), QVR_NOERROR);
    const std::string good = read_all(good_path);

    struct Case {
        const char* name;
        std::string bytes;
        bool exists;           // false: no file at all
        ErrorWord header_word; // from read_offset_image_header
        ErrorWord pixel_word;  // from read_offset_image_pixels(10 x 10)
    };
    // Copy of the good file with one header field overwritten.
    auto with = [&](std::size_t at, std::uint32_t v) {
        std::string s = good;
        put_u32(s, at, v);
        return s;
    };
    std::string bad_magic = good;
    bad_magic[3] = '+';
    // In these cases the header read fails only when the file is missing or cut to 199 bytes.
    // Every other fault surfaces in the pixel read as kOffsetImageFormatError. For instance, a
    // file size of 327 is one byte short of 128 + 200, and a header length of 130 puts the pixels
    // two bytes past the 328-byte file.
    const Case cases[] = {
        {"missing", "", false, QVR_ERROR_PLAIN_FILEACCESS, QVR_ERROR_PLAIN_FILEACCESS},
        {"199 bytes", good.substr(0, 199), true, QVR_ERROR_PLAIN_FILEACCESS,
         QVR_ERROR_PLAIN_FILEACCESS},
        {"no magic", bad_magic, true, QVR_NOERROR, kOffsetImageFormatError},
        {"other width", with(12, 11), true, QVR_NOERROR, kOffsetImageFormatError},
        {"file size too small for the pixels", with(4, 127 + 200), true, QVR_NOERROR,
         kOffsetImageFormatError},
        {"file size below the header length", with(4, 100), true, QVR_NOERROR,
         kOffsetImageFormatError},
        {"header length past the pixels", with(8, 130), true, QVR_NOERROR, kOffsetImageFormatError},
        {"cut short of its file size", good.substr(0, good.size() - 1), true, QVR_NOERROR,
         kOffsetImageFormatError},
        {"file size far beyond the real file", with(4, 0xFFFFFF00u), true, QVR_NOERROR,
         kOffsetImageFormatError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("case.b16");
        // Removed first, so no earlier case's file lingers and the missing case really finds
        // nothing.
        platform::remove_file(path);
        if (c.exists) {
            ASSERT_TRUE(platform::write_file_atomic(path, c.bytes));
        }
        OffsetImageHeader header;
        EXPECT_EQ(read_offset_image_header(path, &header), c.header_word);
        std::vector<std::uint16_t> pixels(100, 0x5555);
        EXPECT_EQ(read_offset_image_pixels(path, 10, 10, pixels), c.pixel_word);
    }
}

TEST(GsOffsetFile, PixelsFollowTheHeaderLengthFound) {
    // A reader takes the pixels from the header length on, whatever it is.
    test_support::TempFolder dir("gs-file");
    const auto pixels = pattern(100);
    // A 256-byte header: magic, file size 456, header length 256, width 10 and height 10, with the
    // rest zero.
    std::string bytes(256, '\0');
    std::memcpy(bytes.data(), "QVR-", 4);
    put_u32(bytes, 4, 256 + 200);
    put_u32(bytes, 8, 256);
    put_u32(bytes, 12, 10);
    put_u32(bytes, 16, 10);
    // The 200 pixel bytes follow right after the header, copied from memory as they are.
    bytes.append(reinterpret_cast<const char*>(pixels.data()), 200);
    const std::string path = dir.file("long-header.b16");
    ASSERT_TRUE(platform::write_file_atomic(path, bytes));
    std::vector<std::uint16_t> back(100);
    ASSERT_EQ(read_offset_image_pixels(path, 10, 10, back), QVR_NOERROR);
    EXPECT_EQ(back, pixels);
}

} // namespace
