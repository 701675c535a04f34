// Readers of the image files qvr-clhs writes, for the tests: libtiff and
// libpng read their own formats; PGM is read here from its definition.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <png.h>
#include <tiffio.h>

namespace qvr::clhs_tool {

// values holds every sample row by row, widened to 16 bits. error is empty on success and
// otherwise names the reason; the fields read before it stay filled.
struct ReadBack {
    std::uint32_t width = 0, height = 0, bits = 0;
    std::vector<std::uint16_t> values;
    std::string error;
};

inline ReadBack read_tiff(const std::string& path) {
    ReadBack r;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) {
        r.error = "libtiff cannot open it";
        return r;
    }
    // A missing tag leaves its field at 0, and a samples or photometric value of 0 fails the grey
    // check below.
    std::uint16_t bits = 0, samples = 0, photometric = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &r.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &r.height);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    r.bits = bits;
    if (samples != 1 || photometric != PHOTOMETRIC_MINISBLACK)
        r.error = "not a grey image";
    // One buffer of libtiff's scanline size is reused for every row.
    std::vector<std::uint8_t> row(TIFFScanlineSize(tif));
    for (std::uint32_t y = 0; y < r.height && r.error.empty(); ++y) {
        // TIFFReadScanline returns 1 on success, so any other result ends the loop with the
        // failing row named.
        if (TIFFReadScanline(tif, row.data(), y, 0) != 1) {
            r.error = "row " + std::to_string(y) + " unreadable";
            break;
        }
        for (std::uint32_t x = 0; x < r.width; ++x) {
            // At 8 bits this byte is the sample. At 16 bits it is replaced by both bytes taken in
            // host byte order.
            std::uint16_t v = row[x];
            if (bits == 16)
                std::memcpy(&v, &row[2 * x], 2);
            r.values.push_back(v);
        }
    }
    TIFFClose(tif);
    return r;
}

// libpng's own reader, samples as stored (16-bit ones big-endian).
inline ReadBack read_png(const std::string& path) {
    ReadBack r;
    FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        r.error = "cannot open it";
        return r;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng jumps back here on any read error, and this branch frees the read structures and
    // closes the file.
    if (setjmp(png_jmpbuf(png))) {
        r.error = "libpng cannot read it";
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(in);
        return r;
    }
    png_init_io(png, in);
    png_read_info(png, info);
    r.width = png_get_image_width(png, info);
    r.height = png_get_image_height(png, info);
    r.bits = png_get_bit_depth(png, info);
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_GRAY)
        r.error = "not a grey PNG";
    std::vector<std::uint8_t> row(png_get_rowbytes(png, info));
    for (std::uint32_t y = 0; y < r.height && r.error.empty(); ++y) {
        // No transforms are set, so rows arrive as stored, and 16-bit samples are assembled from
        // big-endian byte pairs.
        png_read_row(png, row.data(), nullptr);
        for (std::uint32_t x = 0; x < r.width; ++x)
            r.values.push_back(r.bits == 16
                                   ? static_cast<std::uint16_t>(row[2 * x] << 8 | row[2 * x + 1])
                                   : row[x]);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(in);
    return r;
}

// PGM ("P5"): header words separated by white space, one white-space byte,
// then the samples, 16-bit ones most significant byte first.
inline ReadBack read_pgm(const std::string& path) {
    ReadBack r;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    std::uint32_t maxval = 0;
    in >> magic >> r.width >> r.height >> maxval;
    in.get();
    if (!in || magic != "P5") {
        r.error = "not a binary PGM";
        return r;
    }
    // A maxval above 255 means 2-byte samples, as the PGM format defines.
    r.bits = maxval > 255 ? 16 : 8;
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    const std::size_t n = std::size_t{r.width} * r.height;
    // Both a short file and trailing bytes fail, because the sample bytes must equal width x
    // height x bytes per sample.
    if (data.size() != n * (r.bits / 8)) {
        r.error = "sample bytes " + std::to_string(data.size());
        return r;
    }
    for (std::size_t i = 0; i < n; ++i)
        r.values.push_back(
            r.bits == 8 ? data[i] : static_cast<std::uint16_t>(data[2 * i] << 8 | data[2 * i + 1]));
    return r;
}

} // namespace qvr::clhs_tool
