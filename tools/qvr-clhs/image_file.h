// Grey images as files: 8-bit and 16-bit TIFF (libtiff), PNG (libpng) and
// PGM (written here). A file is written under a temporary name beside its
// final one and renamed when complete, so an interrupted or failed write
// never leaves a partial image under the final name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qvr-clhs/command_line.h"

namespace qvr::clhs_tool {

struct GreyImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bits = 16; // 8 or 16 bits per pixel
    // Row-major, no padding: one byte per pixel (8 bits) or one 16-bit word
    // per pixel in the machine's byte order (16 bits).
    std::vector<std::uint8_t> pixels;

    std::uint32_t bytes_per_pixel() const { return bits == 8 ? 1 : 2; }
    std::size_t expected_bytes() const { return std::size_t{width} * height * bytes_per_pixel(); }
    // Pixel value at (x, y); callers stay inside the image.
    std::uint16_t at(std::uint32_t x, std::uint32_t y) const;
};

// Writes `image` to `path` in `format`; false with the reason in *error (the
// image's shape is checked first: 8 or 16 bits, a size above 0, pixels of the
// expected length).
bool write_image(const std::string& path, const GreyImage& image, ImageFormat format,
                 std::string* error);

bool write_tiff(const std::string& path, const GreyImage& image, std::string* error);
bool write_png(const std::string& path, const GreyImage& image, std::string* error);
bool write_pgm(const std::string& path, const GreyImage& image, std::string* error);

} // namespace qvr::clhs_tool
