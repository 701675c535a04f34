// Intel HEX against independent implementations: files made by srec_cat and
// objcopy load to the same bytes, and srec_cat reads our files back to the
// bytes they were written from.
#include <gtest/gtest.h>

#include "packet_test_util.h"
#include "platform/process.h"
#include "programmer/packet/CImageFile.h"

namespace qvr::test {
namespace {

/// Runs a program to its end; -1 when it cannot be started.
int run(const std::string& program, const std::vector<std::string>& args) {
    platform::ChildProcess child = platform::ChildProcess::start(program, args);
    if (!child.valid())
        return -1;
    int code = -1;
    if (!child.wait(60000, &code))
        return -2;
    return code;
}

/// The program is somewhere on PATH.
bool available(const std::string& program) {
    const auto path = platform::get_env("PATH");
    std::size_t from = 0;
    while (path && from <= path->size()) {
        std::size_t to = path->find(':', from);
        if (to == std::string::npos)
            to = path->size();
        if (to > from &&
            platform::file_exists(platform::join_path(path->substr(from, to - from), program)))
            return true;
        from = to + 1;
    }
    return false;
}

Bytes random_image(std::size_t n, std::uint32_t seed) {
    Bytes b = pattern(n, seed);
    // Runs of 0xFF, as erased flash has, so blank blocks occur too.
    for (std::size_t i = 0; i + 64 < n; i += 997)
        std::fill(b.begin() + static_cast<std::ptrdiff_t>(i),
                  b.begin() + static_cast<std::ptrdiff_t>(i + 40), 0xFF);
    return b;
}

/// Loads a .hex with the size step and the reader, as LoadImageFile does.
Bytes load_hex(const std::string& path, std::uint32_t* size) {
    CImageFile f;
    EXPECT_EQ(f.GetImageFileSize(path, size), 0u);
    Bytes buf(*size, 0xFF);
    EXPECT_EQ(f.ReadImageFile(path, buf.data(), *size), 0u);
    return buf;
}

struct Layout {
    std::size_t size;
    std::uint32_t offset; // where the image starts in the address space
};
const Layout kLayouts[] = {{1, 0}, {4093, 0}, {70000, 0x1F000}, {200000, 0x100}};

TEST(IntelHexToolsTest, SrecCatFilesLoadToTheSameBytes) {
    if (!available("srec_cat"))
        GTEST_SKIP() << "srec_cat is not installed";
    TempDir dir;
    std::uint32_t seed = 1;
    for (const Layout& l : kLayouts) {
        const Bytes img = random_image(l.size, seed++);
        write_bytes(dir.file("in.bin"), img);
        ASSERT_EQ(run("srec_cat", {dir.file("in.bin"), "-Binary", "-offset",
                                   std::to_string(l.offset), "-o", dir.file("out.hex"), "-Intel"}),
                  0);
        std::uint32_t size = 0;
        const Bytes got = load_hex(dir.file("out.hex"), &size);
        ASSERT_EQ(size, l.offset + l.size) << l.size;
        EXPECT_TRUE(std::equal(img.begin(), img.end(), got.begin() + l.offset)) << l.size;
    }
}

TEST(IntelHexToolsTest, ObjcopyFilesLoadToTheSameBytes) {
    if (!available("objcopy"))
        GTEST_SKIP() << "objcopy is not installed";
    TempDir dir;
    std::uint32_t seed = 10;
    for (const Layout& l : kLayouts) {
        const Bytes img = random_image(l.size, seed++);
        write_bytes(dir.file("in.bin"), img);
        // A start address above 1 MiB: objcopy then writes a start linear
        // address (type 5), not a start segment address (type 3, refused).
        ASSERT_EQ(run("objcopy", {"-I", "binary", "-O", "ihex", "--set-start", "0x10000000",
                                  "--change-addresses", std::to_string(l.offset),
                                  dir.file("in.bin"), dir.file("out.hex")}),
                  0);
        std::uint32_t size = 0;
        const Bytes got = load_hex(dir.file("out.hex"), &size);
        ASSERT_EQ(size, l.offset + l.size) << l.size;
        EXPECT_TRUE(std::equal(img.begin(), img.end(), got.begin() + l.offset)) << l.size;
    }
}

TEST(IntelHexToolsTest, SrecCatReadsOurFilesBack) {
    if (!available("srec_cat"))
        GTEST_SKIP() << "srec_cat is not installed";
    TempDir dir;
    std::uint32_t seed = 20;
    for (const Layout& l : kLayouts) {
        // Buffer positions as a device buffer holds them: the image at its offset.
        Bytes buf(l.offset + l.size + 256, 0xFF);
        const Bytes img = random_image(l.size, seed++);
        std::copy(img.begin(), img.end(), buf.begin() + l.offset);
        const auto end = static_cast<std::uint32_t>(l.offset + l.size);
        CImageFile w;
        ASSERT_EQ(w.WriteImageFile(dir.file("ours.hex"), buf.data(),
                                   static_cast<std::uint32_t>(buf.size()), l.offset, end),
                  0u);
        // srec_cat writes what it read as a flat binary from address 0;
        // the blocks we left out (all 0xFF) are filled with 0xFF.
        ASSERT_EQ(run("srec_cat", {dir.file("ours.hex"), "-Intel", "-fill", "0xFF", "0",
                                   std::to_string(end), "-o", dir.file("back.bin"), "-Binary"}),
                  0);
        const Bytes back = read_bytes(dir.file("back.bin"));
        ASSERT_GE(back.size(), end) << l.size;
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + end, back.begin())) << l.size;
        // The last block is always 16 bytes: nothing but 0xFF follows the image.
        EXPECT_TRUE(
            std::all_of(back.begin() + end, back.end(), [](std::uint8_t b) { return b == 0xFF; }));
    }
}

} // namespace
} // namespace qvr::test
