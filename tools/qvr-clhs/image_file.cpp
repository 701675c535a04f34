/*
 * Turns a GreyImage into a TIFF, PNG or PGM file and gives pixel access to it. Each writer first
 * checks the image's shape with check_shape, then writes its bytes under the final path plus
 * ".part". finish then renames that file to the final path, or deletes it if anything failed.
 * libtiff writes straight into the part file, and its error text is captured by a thread-local
 * handler that is installed for the length of one write. PNG and PGM bytes are built completely in
 * memory first and then stored in one go by write_bytes.
 */
#include "tools/qvr-clhs/image_file.h"

#include <bit>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <png.h>
#include <tiffio.h>

#include "platform/file.h"
#include "platform/folders.h"

namespace qvr::clhs_tool {

std::uint16_t GreyImage::at(std::uint32_t x, std::uint32_t y) const {
    // The index is computed in size_t, so large images do not wrap at 32 bits. For example, width
    // 640 and (x 3, y 2) give i = 1283. In an 8-bit image that is byte 1283; in a 16-bit image it
    // is bytes 2566 and 2567.
    const std::size_t i = std::size_t{y} * width + x;
    if (bits == 8)
        return pixels[i];
    std::uint16_t v;
    // memcpy reads the 16-bit word in machine byte order, without assuming the byte vector is
    // aligned for uint16_t.
    std::memcpy(&v, pixels.data() + 2 * i, 2);
    return v;
}

namespace {

bool check_shape(const GreyImage& image, std::string* error) {
    if (image.bits != 8 && image.bits != 16) {
        *error = "only 8-bit and 16-bit grey images can be written";
        return false;
    }
    if (image.width == 0 || image.height == 0) {
        *error = "the image is empty";
        return false;
    }
    // A 640 by 480 16-bit image must hold exactly 614400 bytes. Any other size is refused before a
    // file is touched.
    if (image.pixels.size() != image.expected_bytes()) {
        *error = "the image holds " + std::to_string(image.pixels.size()) + " bytes instead of " +
                 std::to_string(image.expected_bytes());
        return false;
    }
    return true;
}

std::string part_name(const std::string& path) {
    return path + ".part";
}

// Moves a complete temporary file to its final name, or removes it.
bool finish(const std::string& path, bool written, std::string* error) {
    const std::string part = part_name(path);
    // The part file is renamed only when its writing succeeded. When writing failed, the caller
    // has already set *error and it is left as it is.
    if (written && platform::rename_file(part, path))
        return true;
    if (written)
        *error = "cannot rename " + part + " to " + path;
    // Reached on any failure, including a failed rename, so a leftover part file is removed and
    // never stays beside the final name.
    platform::remove_file(part);
    return false;
}

bool write_bytes(const std::string& path, const std::uint8_t* data, std::size_t size,
                 std::string* error) {
    platform::File f = platform::File::create(part_name(path));
    if (!f.valid()) {
        *error = "cannot create " + part_name(path) + ": " + std::strerror(f.last_error());
        return false;
    }
    const bool ok = f.write(data, size);
    if (!ok)
        *error = "cannot write " + part_name(path) + ": " + std::strerror(f.last_error());
    // The file is closed before finish renames it, so every written byte is in the file under its
    // new name.
    f.close();
    return finish(path, ok, error);
}

// libtiff reports through process-wide handlers; the message of the write
// running on this thread is kept here.
thread_local std::string tiff_message;

void tiff_handler(const char* module, const char* format, va_list args) {
    char text[512];
    // Messages longer than the buffer are cut to 511 characters by vsnprintf.
    std::vsnprintf(text, sizeof text, format, args);
    tiff_message = (module != nullptr ? std::string(module) + ": " : std::string()) + text;
}

void tiff_ignore(const char*, const char*, va_list) {}

// Installs tiff_handler for errors and silences warnings for as long as one write lasts, then puts
// back whichever handlers were set before. It clears tiff_message so that only text from this
// write can reach *error.
struct TiffHandlers {
    TiffHandlers()
        : old_error(TIFFSetErrorHandler(tiff_handler)),
          old_warning(TIFFSetWarningHandler(tiff_ignore)) {
        tiff_message.clear();
    }
    ~TiffHandlers() {
        TIFFSetErrorHandler(old_error);
        TIFFSetWarningHandler(old_warning);
    }
    TIFFErrorHandler old_error;
    TIFFErrorHandler old_warning;
};

struct PngOutput {
    std::vector<std::uint8_t> bytes;
    char message[256] = {};
};

// Appends each chunk libpng produces to the in-memory buffer set by png_set_write_fn. Because
// nothing goes to a file here, png_no_flush has nothing to do.
void png_append(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<PngOutput*>(png_get_io_ptr(png));
    out->bytes.insert(out->bytes.end(), data, data + size);
}
void png_no_flush(png_structp) {}

// libpng must not return from its error handler. This one keeps the message and jumps back to the
// setjmp in encode_png.
void png_fail(png_structp png, png_const_charp message) {
    auto* out = static_cast<PngOutput*>(png_get_error_ptr(png));
    std::snprintf(out->message, sizeof out->message, "%s", message);
    png_longjmp(png, 1);
}
void png_no_warning(png_structp, png_const_charp) {}

// The whole PNG file in memory. Nothing with a destructor lives in this
// function's frame, so libpng's long jump out of a failure leaves nothing
// behind.
bool encode_png(const GreyImage& image, png_bytep* rows, PngOutput* out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, out, png_fail, png_no_warning);
    if (png == nullptr) {
        std::snprintf(out->message, sizeof out->message, "libpng could not start");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(out->message, sizeof out->message, "libpng could not start");
        return false;
    }
    // A non-zero return means png_fail jumped here. out->message already holds the reason, and
    // both structs are freed.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, png_append, png_no_flush);
    png_set_IHDR(png, info, image.width, image.height, static_cast<int>(image.bits),
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1); // grabbing is about speed, not size
    png_write_info(png, info);
    if (image.bits == 16 && std::endian::native == std::endian::little)
        png_set_swap(png); // PNG stores 16-bit samples big-endian
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

bool write_tiff(const std::string& path, const GreyImage& image, std::string* error) {
    if (!check_shape(image, error))
        return false;
    // The handlers stay installed from TIFFOpen through TIFFClose, so an error at any step is
    // captured.
    TiffHandlers handlers;
    TIFF* tif = TIFFOpen(part_name(path).c_str(), "w");
    if (tif == nullptr) {
        *error =
            "cannot create " + part_name(path) + (tiff_message.empty() ? "" : ": " + tiff_message);
        return false;
    }
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width) == 1 &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height) == 1 &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, image.bits) == 1 &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) == 1 &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) == 1 &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) == 1 &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0)) == 1 &&
              TIFFSetField(tif, TIFFTAG_SOFTWARE, "qvr-clhs") == 1;
    const std::size_t row_bytes = std::size_t{image.width} * image.bytes_per_pixel();
    for (std::uint32_t y = 0; ok && y < image.height; ++y) {
        // libtiff takes a non-const row but does not change it without compression.
        auto* row = const_cast<std::uint8_t*>(image.pixels.data() + y * row_bytes);
        ok = TIFFWriteScanline(tif, row, y, 0) == 1;
    }
    // The flush runs only after every field and scanline succeeded. The file is closed either way
    // before finish decides its fate.
    if (ok)
        ok = TIFFFlush(tif) == 1;
    TIFFClose(tif);
    if (!ok)
        *error =
            "cannot write " + part_name(path) + (tiff_message.empty() ? "" : ": " + tiff_message);
    return finish(path, ok, error);
}

bool write_png(const std::string& path, const GreyImage& image, std::string* error) {
    if (!check_shape(image, error))
        return false;
    const std::size_t row_bytes = std::size_t{image.width} * image.bytes_per_pixel();
    // Each row pointer points into the image's own pixels, so the rows are not copied.
    std::vector<png_bytep> rows(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y)
        rows[y] = const_cast<png_bytep>(image.pixels.data() + y * row_bytes);
    PngOutput out;
    // Encoding finishes before any file is created, so a libpng failure leaves nothing on disk.
    if (!encode_png(image, rows.data(), &out)) {
        *error = std::string("cannot encode PNG: ") + out.message;
        return false;
    }
    return write_bytes(path, out.bytes.data(), out.bytes.size(), error);
}

bool write_pgm(const std::string& path, const GreyImage& image, std::string* error) {
    if (!check_shape(image, error))
        return false;
    // For a 640 by 480 8-bit image the header is "P5\n640 480\n255\n", which is 15 bytes, followed
    // by 307200 pixel bytes.
    const std::string header = "P5\n" + std::to_string(image.width) + " " +
                               std::to_string(image.height) + "\n" +
                               (image.bits == 8 ? "255" : "65535") + "\n";
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.reserve(header.size() + image.pixels.size());
    if (image.bits == 8) {
        bytes.insert(bytes.end(), image.pixels.begin(), image.pixels.end());
    } else {
        // PGM stores 16-bit samples most significant byte first.
        const std::size_t n = std::size_t{image.width} * image.height;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t v;
            std::memcpy(&v, image.pixels.data() + 2 * i, 2);
            // v was read in machine order, so shifting it writes the high byte first on any
            // machine.
            bytes.push_back(static_cast<std::uint8_t>(v >> 8));
            bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
        }
    }
    return write_bytes(path, bytes.data(), bytes.size(), error);
}

bool write_image(const std::string& path, const GreyImage& image, ImageFormat format,
                 std::string* error) {
    switch (format) {
    case ImageFormat::Png:
        return write_png(path, image, error);
    case ImageFormat::Pgm:
        return write_pgm(path, image, error);
    case ImageFormat::Tiff:
        break;
    }
    // Tiff, and any value that is neither Png nor Pgm, ends up here.
    return write_tiff(path, image, error);
}

} // namespace qvr::clhs_tool
