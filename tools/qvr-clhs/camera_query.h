// Talking to an open camera through jov_clhs: one telegram at a time, and
// what the camera tells about itself (type, description, status, image
// geometry and modes) plus the library's transfer parameters.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/qvr-clhs/clhs_api.h"

namespace qvr::clhs_tool {

// The answer of one telegram as the library hands it over.
struct TelegramAnswer {
    std::uint32_t word = 0; // Control_Command's result
    // The answer without its checksum byte, as far as the library copied it;
    // empty when it copied nothing.
    std::vector<std::uint8_t> bytes;
};

// Sends `request` (its checksum byte is written by the library, also into
// `request`) and collects the answer.
TelegramAnswer exchange(ClhsApi& api, void* handle, std::span<std::uint8_t> request);

// A value the camera answered, or the word it failed with.
template <typename T> struct Answered {
    std::optional<T> value;
    std::uint32_t word = 0;
    bool known() const { return value.has_value(); }
};

struct Roi {
    std::uint16_t x0 = 0, y0 = 0, x1 = 0, y1 = 0; // first pixel is 1
    std::uint32_t width() const { return x1 >= x0 ? x1 - x0 + 1u : 0u; }
    std::uint32_t height() const { return y1 >= y0 ? y1 - y0 + 1u : 0u; }
};

struct CameraType {
    std::uint16_t type = 0;
    std::uint16_t subtype = 0;
    std::uint32_t serial = 0;
};

struct MetadataMode {
    std::uint16_t mode = 0;
    std::uint16_t size = 0; // bytes
};

struct TransferParameters {
    std::uint32_t data_format = 0;
    std::uint32_t transmit = 0;
};

// What qvr-clhs learns about an open camera.
struct CameraFacts {
    std::uint32_t number = 0;
    Answered<CameraType> type;
    Answered<std::vector<std::uint8_t>> description; // the answer without its checksum
    Answered<std::uint32_t> status;
    Answered<Roi> roi;
    Answered<std::uint32_t> pixel_bits; // from the camera's pixel format setup
    Answered<bool> lsb_aligned;
    Answered<std::uint16_t> timestamp_mode;
    Answered<MetadataMode> metadata;
    Answered<std::uint16_t> double_image;
    Answered<TransferParameters> transfer;
    // From the device-control block's camera record (sensor registers).
    std::optional<std::array<std::uint32_t, 3>> sensor; // width, height, bits per pixel
};

CameraFacts query_camera(ClhsApi& api, void* handle, std::uint32_t number);

// Image size and pixel bits for grabbing: the camera's region of interest,
// else the sensor size of its record; the camera's pixel format, else the
// record's bits per pixel. False with the reason when neither is known.
bool image_geometry(const CameraFacts& facts, std::uint32_t* width, std::uint32_t* height,
                    std::uint32_t* pixel_bits, std::string* error);
// Meta data lines after the image (metadata mode 1): size / width rounded up.
std::uint32_t meta_lines(const CameraFacts& facts, std::uint32_t width);

// The readable texts of a description answer: runs of at least four
// printable characters, in order, joined by " / ".
std::string description_text(std::span<const std::uint8_t> description);

// `info`: the facts as text.
std::string format_info(const CameraFacts& facts);

// Bytes as "10 01 05 00 16".
std::string hex_bytes(std::span<const std::uint8_t> bytes);

} // namespace qvr::clhs_tool
