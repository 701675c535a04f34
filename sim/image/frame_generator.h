// The frame generator of a simulated Camera Link HS camera: a pure function of
// the camera's FrameSettings and a frame number that gives the bytes every
// camera port sends for that frame. It runs in the process that simulates the
// grabber (frames never cross the rig socket); the grabber's own layout is a
// separate step (delivery.h).
//
// Picture. The value of image pixel (x, y) of frame f, in the pixel type's
// value bits (n):
//     Moving:  (x + 16*y + f + seed) mod 2^n
//     Static:  (x + 16*y + seed) mod 2^n          (the same in every frame)
// then the stuck pixels replace their values, then the timestamp (timestamp.h)
// overwrites its areas. Each value is placed on the link as pixel_format.h
// says (16-bit containers shifted left by 16 - n unless LSB aligned), except
// the timestamp's number area, whose container words hold the BCD pairs as
// they are.
//
// Port streams. The image lines go out in the readout order (frame_settings.h);
// the s-th line sent is line s div D of camera port s mod D (D = ports), so a
// port carries ceil((height - p) / D) image lines. After its image lines every
// port sends M = ceil(meta_size / width) meta lines (meta_mode 1). Meta data
// byte k is the value of pixel k mod width of meta line k div width (encoded
// like an image pixel; the rest of the last meta line is 0). The meta data of
// port p of frame f, meta_size bytes:
//     0-3  "META"   4-7  image number f + 1 (u32, little-endian)
//     8    p        9    D        10..  byte k = k mod 256
// Every row is row_bytes(width) bytes; a port stream is its rows back to back.
//
// Image numbers: the generator counts nothing itself; frame f is the (f+1)-th
// frame the camera produced (dropped ones included), so the producer passes
// every frame's number and gaps show.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/image/frame_settings.h"
#include "sim/image/pixel_format.h"

namespace qvr::sim {

// Limits of what the generator accepts.
inline constexpr std::uint32_t kMaxFrameWidth = 65535;
inline constexpr std::uint32_t kMaxFrameHeight = 65535;
inline constexpr std::uint64_t kMaxFrameBytes = std::uint64_t{1} << 30; // all ports together

// Empty when the generator can produce frames of these settings, else what is
// wrong ("pixel type 0x... not supported", ...).
std::string check_frame_settings(const FrameSettings& settings);

// One camera port's link data of one frame.
struct LinkStream {
    std::vector<std::uint8_t> bytes; // rows back to back
    std::uint32_t row_bytes = 0;
    std::uint32_t image_lines = 0;
    std::uint32_t meta_lines = 0;
    std::uint32_t lines() const { return image_lines + meta_lines; }
};

struct Frame {
    std::uint64_t picture = 0; // frame number the picture shows
    std::uint64_t number = 0;  // frame number in the timestamp and meta data
    std::uint32_t width = 0;
    PixelLayout layout;
    std::vector<LinkStream> ports; // by camera port
};

class FrameGenerator {
public:
    // Nothing (and `error` set, when given) for settings check_frame_settings() refuses.
    static std::optional<FrameGenerator> create(const FrameSettings& settings,
                                                std::string* error = nullptr);

    const FrameSettings& settings() const { return settings_; }
    const PixelLayout& layout() const { return layout_; }
    std::uint32_t ports() const { return settings_.ports; }
    std::uint32_t row_bytes() const { return row_bytes_; }
    std::uint32_t meta_lines() const { return meta_lines_; }
    std::uint32_t image_lines(std::uint32_t port) const;
    std::uint64_t port_bytes(std::uint32_t port) const;

    // The image line sent as image line `index` of camera port `port`.
    std::uint32_t image_line(std::uint32_t port, std::uint32_t index) const;
    // Where image line y travels.
    struct Position {
        std::uint32_t port = 0;
        std::uint32_t index = 0;
    };
    Position position(std::uint32_t y) const;

    // The whole frame f (picture and stamp of frame f).
    Frame generate(std::uint64_t frame) const;

    // One port's stream: the picture of frame `picture` stamped with frame
    // `number`. `out` must hold port_bytes(port) bytes; false when it does not
    // or the port does not exist.
    bool generate_port(std::uint64_t picture, std::uint64_t number, std::uint32_t port,
                       std::span<std::uint8_t> out) const;

    // Rewrites only the rows of a generated port stream that carry the frame
    // number (timestamp lines, meta lines) for frame `number`, keeping the
    // picture of frame `picture`: a producer that cycles pre-generated frames
    // keeps its image numbers counting at the cost of a few rows.
    bool restamp_port(std::uint64_t picture, std::uint64_t number, std::uint32_t port,
                      std::span<std::uint8_t> out) const;

private:
    explicit FrameGenerator(const FrameSettings& settings);
    void image_row(std::uint32_t y, std::uint64_t picture, std::uint64_t number,
                   std::uint16_t* values) const;
    void encode_image_row(std::uint32_t y, const std::uint16_t* values, std::uint8_t* out) const;
    void meta_row(std::uint32_t port, std::uint32_t line, std::uint64_t number,
                  std::uint16_t* values) const;
    std::uint32_t send_index_line(std::uint32_t s) const;

    FrameSettings settings_; // stuck pixels sorted by line, then column
    PixelLayout layout_;
    std::uint32_t row_bytes_ = 0;
    std::uint32_t meta_lines_ = 0;
};

// A FrameGenerator never changes after create(): producer threads may share one.

// The pure form: frame f of these settings, or nothing for refused settings.
std::optional<Frame> generate_frame(const FrameSettings& settings, std::uint64_t frame,
                                    std::string* error = nullptr);

} // namespace qvr::sim
