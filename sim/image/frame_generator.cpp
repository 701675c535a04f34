/*
 * Validates FrameSettings and produces each camera port's link bytes for a frame. create lets the
 * private constructor run only after check_frame_settings accepts; the constructor caches layout,
 * row size and meta line count and sorts the stuck pixels. send_index_line and position map
 * between image lines and send order in both directions. image_row computes pixel values,
 * encode_image_row and encode_row turn them into link bytes, meta_row builds meta lines, and
 * generate_port, restamp_port and generate assemble port streams from these.
 */
#include "sim/image/frame_generator.h"

#include <algorithm>
#include <cstdio>

#include "sim/image/timestamp.h"

namespace qvr::sim {

namespace {

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

std::uint32_t meta_line_count(const FrameSettings& s) {
    // Meta lines exist only in meta mode 1; the count is meta_size divided by width and rounded up
    // in 64 bits, so meta_size 100 at width 32 gives 4 lines.
    if (s.meta_mode != 1 || s.width == 0)
        return 0;
    return static_cast<std::uint32_t>((std::uint64_t{s.meta_size} + s.width - 1) / s.width);
}

constexpr char kMetaMagic[4] = {'M', 'E', 'T', 'A'};

} // namespace

// Checks run in a fixed order and the first failure is returned; the pixel layout is looked up
// before the stuck-pixel and size checks because both need it.
std::string check_frame_settings(const FrameSettings& s) {
    if (s.width == 0 || s.width > kMaxFrameWidth)
        return "width " + std::to_string(s.width) + " outside 1.." + std::to_string(kMaxFrameWidth);
    if (s.height == 0 || s.height > kMaxFrameHeight)
        return "height " + std::to_string(s.height) + " outside 1.." +
               std::to_string(kMaxFrameHeight);
    const std::optional<PixelLayout> layout = pixel_layout(s.pixel_type);
    if (!layout)
        return "pixel type " + hex(s.pixel_type) + " not supported";
    if (s.ports < 1 || s.ports > 4)
        return "ports " + std::to_string(s.ports) + " outside 1..4";
    switch (s.readout) {
    case Readout::Linear:
    case Readout::BottomUp:
        break;
    case Readout::CentreOut:
        if (s.lanes != 2)
            return "centre-out readout needs 2 lanes, not " + std::to_string(s.lanes);
        break;
    default:
        return "unknown readout order " + std::to_string(static_cast<unsigned>(s.readout));
    }
    if (s.pattern != Pattern::Moving && s.pattern != Pattern::Static)
        return "unknown pattern " + std::to_string(static_cast<unsigned>(s.pattern));
    if (s.meta_mode > 1)
        return "meta data mode " + std::to_string(s.meta_mode) + " not supported";
    if (s.timestamp_mode > 3)
        return "timestamp mode " + std::to_string(s.timestamp_mode) + " not supported";
    for (const StuckPixel& p : s.stuck) {
        if (p.x >= s.width || p.y >= s.height)
            return "stuck pixel (" + std::to_string(p.x) + ", " + std::to_string(p.y) +
                   ") outside the image";
        if (p.value > layout->max_value())
            return "stuck pixel value " + std::to_string(p.value) + " beyond " +
                   std::to_string(layout->value_bits) + " bits";
    }
    // Every port sends the full set of meta lines, so they count once per port; the product with
    // the row size is taken in 64 bits before comparing with the limit.
    const std::uint64_t lines =
        std::uint64_t{s.height} + std::uint64_t{s.ports} * meta_line_count(s);
    if (lines * layout->row_bytes(s.width) > kMaxFrameBytes)
        return "frame larger than " + std::to_string(kMaxFrameBytes >> 20) + " MiB";
    return {};
}

std::optional<FrameGenerator> FrameGenerator::create(const FrameSettings& settings,
                                                     std::string* error) {
    std::string problem = check_frame_settings(settings);
    // Validation must come first, because the constructor dereferences pixel_layout without
    // checking it.
    if (!problem.empty()) {
        if (error)
            *error = std::move(problem);
        return std::nullopt;
    }
    return FrameGenerator(settings);
}

FrameGenerator::FrameGenerator(const FrameSettings& settings)
    : settings_(settings), layout_(*pixel_layout(settings.pixel_type)),
      row_bytes_(static_cast<std::uint32_t>(layout_.row_bytes(settings.width))),
      meta_lines_(meta_line_count(settings)) {
    // Sorting by line, then column, lets image_row find a line's stuck pixels by binary search.
    // The stable sort keeps duplicates in their given order, so the last entry for a pixel wins.
    std::stable_sort(settings_.stuck.begin(), settings_.stuck.end(),
                     [](const StuckPixel& a, const StuckPixel& b) {
                         return a.y != b.y ? a.y < b.y : a.x < b.x;
                     });
}

std::uint32_t FrameGenerator::image_lines(std::uint32_t port) const {
    if (port >= settings_.ports)
        return 0;
    // Ceiling of (height - port) / ports: height 10 on 4 ports gives 3, 3, 2 and 2 lines.
    return (settings_.height + settings_.ports - 1 - port) / settings_.ports;
}

std::uint64_t FrameGenerator::port_bytes(std::uint32_t port) const {
    if (port >= settings_.ports)
        return 0;
    return std::uint64_t{image_lines(port) + meta_lines_} * row_bytes_;
}

std::uint32_t FrameGenerator::send_index_line(std::uint32_t s) const {
    const std::uint32_t h = settings_.height;
    switch (settings_.readout) {
    case Readout::BottomUp:
        return h - 1 - s;
    case Readout::CentreOut: {
        const std::uint32_t top = h / 2; // lane 0: top-1 .. 0; lane 1: top .. h-1
        if (s >= 2 * top)
            return s; // lane 1 alone
        return s % 2 == 0 ? top - 1 - s / 2 : top + s / 2;
    }
    case Readout::Linear:
    default:
        return s;
    }
}

std::uint32_t FrameGenerator::image_line(std::uint32_t port, std::uint32_t index) const {
    // Send index s carries line s div D of port s mod D, so the send index is index * ports +
    // port.
    return send_index_line(index * settings_.ports + port);
}

FrameGenerator::Position FrameGenerator::position(std::uint32_t y) const {
    const std::uint32_t h = settings_.height;
    std::uint32_t s = y;
    switch (settings_.readout) {
    case Readout::BottomUp:
        s = h - 1 - y;
        break;
    case Readout::CentreOut: {
        const std::uint32_t top = h / 2;
        // Inverts send_index_line: at height 6, y 1 gives s 2. The leftover last line of an odd
        // height keeps s = y.
        if (y < top)
            s = 2 * (top - 1 - y);
        else if (y - top < top)
            s = 2 * (y - top) + 1;
        break;
    }
    case Readout::Linear:
    default:
        break;
    }
    return {s % settings_.ports, s / settings_.ports};
}

void FrameGenerator::image_row(std::uint32_t y, std::uint64_t picture, std::uint64_t number,
                               std::uint16_t* values) const {
    // mask is the largest value of the value bits, for example 0xFFF for 12 bits, so the AND keeps
    // the value modulo 2^n.
    const std::uint32_t mask = layout_.max_value();
    const std::uint64_t frame_term = settings_.pattern == Pattern::Moving ? picture : 0;
    // Only the value modulo 2^n matters, so 32-bit wrap-around is harmless.
    const auto base =
        static_cast<std::uint32_t>(16 * std::uint64_t{y} + frame_term + settings_.seed);
    const std::uint32_t width = settings_.width;
    for (std::uint32_t x = 0; x < width; ++x)
        values[x] = static_cast<std::uint16_t>((base + x) & mask);

    // The stuck list is sorted by line, so lower_bound finds the first entry of line y and the
    // loop stops at the next line.
    const auto first =
        std::lower_bound(settings_.stuck.begin(), settings_.stuck.end(), y,
                         [](const StuckPixel& p, std::uint32_t line) { return p.y < line; });
    for (auto it = first; it != settings_.stuck.end() && it->y == y; ++it)
        values[it->x] = it->value;

    // The stamp is applied last, so it overwrites stuck pixels on the stamped lines.
    if (y < stamped_lines(settings_.timestamp_mode, settings_.height))
        stamp_line(settings_.timestamp_mode, number, settings_.frame_period_us, y, width,
                   static_cast<std::uint16_t>(mask), values);
}

void FrameGenerator::encode_image_row(std::uint32_t y, const std::uint16_t* values,
                                      std::uint8_t* out) const {
    encode_row(layout_, settings_.lsb_aligned, values, settings_.width, out);
    // The number area's words carry the BCD pairs unshifted, so a host finds
    // them in the low bytes whatever the alignment.
    if (y != 0 || layout_.link_bits != 16 || settings_.lsb_aligned)
        return;
    // The first n pixels form the number area; their words are rewritten little-endian from the
    // raw values.
    const std::uint32_t n = number_area_pixels(settings_.timestamp_mode, settings_.width);
    for (std::uint32_t x = 0; x < n; ++x) {
        out[2 * x] = static_cast<std::uint8_t>(values[x]);
        out[2 * x + 1] = static_cast<std::uint8_t>(values[x] >> 8);
    }
}

void FrameGenerator::meta_row(std::uint32_t port, std::uint32_t line, std::uint64_t number,
                              std::uint16_t* values) const {
    const std::uint32_t width = settings_.width;
    // The image number is the frame number + 1 truncated to 32 bits, so number 0x1FF gives bytes
    // 4-7 as 00 02 00 00.
    const auto image_number = static_cast<std::uint32_t>(number + 1);
    // k is the meta data byte index, continuing from the earlier meta lines of width bytes each.
    const std::uint64_t first = std::uint64_t{line} * width;
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint64_t k = first + x;
        std::uint16_t byte = 0;
        // Bytes beyond meta_size pad the last meta line with zero; from byte 10 on, each byte is
        // its index modulo 256.
        if (k >= settings_.meta_size)
            byte = 0;
        else if (k < 4)
            byte = static_cast<std::uint8_t>(kMetaMagic[k]);
        else if (k < 8)
            byte = static_cast<std::uint8_t>(image_number >> (8 * (k - 4)));
        else if (k == 8)
            byte = static_cast<std::uint16_t>(port);
        else if (k == 9)
            byte = static_cast<std::uint16_t>(settings_.ports);
        else
            byte = static_cast<std::uint8_t>(k);
        values[x] = byte;
    }
}

bool FrameGenerator::generate_port(std::uint64_t picture, std::uint64_t number, std::uint32_t port,
                                   std::span<std::uint8_t> out) const {
    // A buffer smaller than the stream is refused; a larger one is accepted and its tail is left
    // unchanged.
    if (port >= settings_.ports || out.size() < port_bytes(port))
        return false;
    std::vector<std::uint16_t> values(settings_.width);
    std::uint8_t* row = out.data();
    const std::uint32_t lines = image_lines(port);
    // Image rows are written in send order, so row i holds image_line(port, i); meta rows follow
    // directly and skip the number-area rewrite.
    for (std::uint32_t i = 0; i < lines; ++i, row += row_bytes_) {
        const std::uint32_t y = image_line(port, i);
        image_row(y, picture, number, values.data());
        encode_image_row(y, values.data(), row);
    }
    for (std::uint32_t m = 0; m < meta_lines_; ++m, row += row_bytes_) {
        meta_row(port, m, number, values.data());
        encode_row(layout_, settings_.lsb_aligned, values.data(), settings_.width, row);
    }
    return true;
}

bool FrameGenerator::restamp_port(std::uint64_t picture, std::uint64_t number, std::uint32_t port,
                                  std::span<std::uint8_t> out) const {
    if (port >= settings_.ports || out.size() < port_bytes(port))
        return false;
    std::vector<std::uint16_t> values(settings_.width);
    const std::uint32_t stamped = stamped_lines(settings_.timestamp_mode, settings_.height);
    // Visits only the stamped lines and keeps those that travel on this port, writing each at the
    // row index position() gives; all other image rows stay as generated.
    for (std::uint32_t y = 0; y < stamped; ++y) {
        const Position at = position(y);
        if (at.port != port)
            continue;
        // The whole row is rebuilt, so picture must be the one the stream already shows, or these
        // rows change picture.
        image_row(y, picture, number, values.data());
        encode_image_row(y, values.data(), out.data() + std::uint64_t{at.index} * row_bytes_);
    }
    std::uint8_t* meta = out.data() + std::uint64_t{image_lines(port)} * row_bytes_;
    for (std::uint32_t m = 0; m < meta_lines_; ++m, meta += row_bytes_) {
        meta_row(port, m, number, values.data());
        encode_row(layout_, settings_.lsb_aligned, values.data(), settings_.width, meta);
    }
    return true;
}

Frame FrameGenerator::generate(std::uint64_t frame) const {
    Frame f;
    f.picture = frame;
    f.number = frame;
    f.width = settings_.width;
    f.layout = layout_;
    f.ports.resize(settings_.ports);
    for (std::uint32_t p = 0; p < settings_.ports; ++p) {
        LinkStream& s = f.ports[p];
        s.row_bytes = row_bytes_;
        s.image_lines = image_lines(p);
        s.meta_lines = meta_lines_;
        // Each stream is sized to exactly port_bytes, so generate_port's size check passes and its
        // result can be ignored.
        s.bytes.resize(port_bytes(p));
        generate_port(frame, frame, p, s.bytes);
    }
    return f;
}

std::optional<Frame> generate_frame(const FrameSettings& settings, std::uint64_t frame,
                                    std::string* error) {
    // Builds and validates a new generator on every call.
    const std::optional<FrameGenerator> g = FrameGenerator::create(settings, error);
    if (!g)
        return std::nullopt;
    return g->generate(frame);
}

} // namespace qvr::sim
