/*
 * Turns the per-port link streams of a generated Frame into the bytes of a grabber buffer.
 * delivered_line_bytes fixes one line length for the whole buffer. deliver sizes the buffer from
 * the fed ports' line counts, then writes image lines interleaved across ports followed by each
 * port's meta lines. Each line goes through deliver_row, which converts or pads it.
 */
#include "sim/image/delivery.h"

#include <algorithm>
#include <cstring>

namespace qvr::sim {

namespace {

// Converts one link row into one delivered line (line_bytes bytes).
void deliver_row(const Frame& frame, Delivery how, const std::uint8_t* row, std::uint32_t row_bytes,
                 std::uint32_t line_bytes, std::uint16_t* scratch, std::uint8_t* out) {
    // Packed values are expanded to one value per pixel and written as little-endian 16-bit words,
    // two bytes per pixel; scratch must hold frame.width values.
    if (how == Delivery::Unpacked && frame.layout.packed) {
        unpack_row(frame.layout, row, frame.width, scratch);
        for (std::uint32_t x = 0; x < frame.width; ++x) {
            out[2 * x] = static_cast<std::uint8_t>(scratch[x]);
            out[2 * x + 1] = static_cast<std::uint8_t>(scratch[x] >> 8);
        }
        return;
    }
    // Unpacked 8-bit and 16-bit rows are the link rows; row alignment pads.
    std::memcpy(out, row, row_bytes);
    // Pads up to line_bytes, which must be at least row_bytes; for LinkBytes the pad is empty.
    std::memset(out + row_bytes, 0, line_bytes - row_bytes);
}

} // namespace

std::uint32_t delivered_line_bytes(const PixelLayout& layout, std::uint32_t width, Delivery how) {
    const auto row = static_cast<std::uint32_t>(layout.row_bytes(width));
    switch (how) {
    case Delivery::RowAligned32:
        // Rounds up to whole 32-bit words: a 10-byte row becomes 12 bytes.
        return (row + 3) / 4 * 4;
    case Delivery::Unpacked:
        return layout.link_bits == 8 ? width : 2 * width;
    case Delivery::LinkBytes:
    default:
        return row;
    }
}

bool deliver(const Frame& frame, std::uint32_t first, std::uint32_t count, Delivery how,
             GrabberBuffer& out) {
    // Compares count with the ports left instead of forming first + count, so a huge count cannot
    // wrap; out is untouched on failure.
    if (count == 0 || first >= frame.ports.size() || count > frame.ports.size() - first)
        return false;
    const std::uint32_t line_bytes = delivered_line_bytes(frame.layout, frame.width, how);
    std::uint32_t image_lines = 0;
    std::uint32_t meta_lines = 0;
    std::uint32_t longest = 0;
    for (std::uint32_t p = first; p < first + count; ++p) {
        image_lines += frame.ports[p].image_lines;
        meta_lines += frame.ports[p].meta_lines;
        longest = std::max(longest, frame.ports[p].image_lines);
    }
    out.line_bytes = line_bytes;
    out.image_lines = image_lines;
    out.meta_lines = meta_lines;
    out.bytes.resize(std::uint64_t{image_lines + meta_lines} * line_bytes);

    std::vector<std::uint16_t> scratch(frame.width);
    std::uint8_t* line = out.bytes.data();
    for (std::uint32_t i = 0; i < longest; ++i) {
        for (std::uint32_t p = first; p < first + count; ++p) {
            const LinkStream& s = frame.ports[p];
            if (i >= s.image_lines)
                continue;
            deliver_row(frame, how, s.bytes.data() + std::uint64_t{i} * s.row_bytes, s.row_bytes,
                        line_bytes, scratch.data(), line);
            line += line_bytes;
        }
    }
    // Together the two loops write exactly image_lines + meta_lines lines, which is the size
    // resized above.
    for (std::uint32_t p = first; p < first + count; ++p) {
        const LinkStream& s = frame.ports[p];
        for (std::uint32_t m = 0; m < s.meta_lines; ++m, line += line_bytes)
            deliver_row(frame, how, s.bytes.data() + std::uint64_t{s.image_lines + m} * s.row_bytes,
                        s.row_bytes, line_bytes, scratch.data(), line);
    }
    return true;
}

std::optional<GrabberBuffer> deliver(const Frame& frame, std::uint32_t first, std::uint32_t count,
                                     Delivery how) {
    GrabberBuffer out;
    if (!deliver(frame, first, count, how, out))
        return std::nullopt;
    return out;
}

} // namespace qvr::sim
