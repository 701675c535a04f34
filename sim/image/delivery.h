// What a frame grabber makes of the link data of a frame: the bytes one of its
// DMA or stream buffers holds afterwards. Pure functions of a generated Frame.
//
// A buffer is fed by one camera port, or by `count` consecutive camera ports
// merged into one stream (KAYA's merged mode: the copy threads of port ids
// 1..C-1 read the master port's stream). A merged stream holds the ports'
// image lines in the order the camera sent them (image line i of every port,
// first port first, then line i+1, ...; a port that has run out is skipped),
// then the meta lines of the first port, then those of the next, and so on:
// so the master port's meta lines follow the image directly.
//
// Lines per buffer: the fed ports' image lines plus count x meta lines, which
// for a height divisible by the ports D is
//     Silicon Software (one port per DMA):   height/D + M
//     KAYA, Teledyne DALSA (C merged ports): height/(D/C) + M*C
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/image/frame_generator.h"

namespace qvr::sim {

enum class Delivery : std::uint8_t {
    LinkBytes,    // the link rows as they came (Silicon Software)
    RowAligned32, // each link row padded with zero bytes to a multiple of 32 bits
                  // (KAYA "Packed_RowAligned32")
    Unpacked,     // 8-bit pixels one byte each, all others one 16-bit little-endian
                  // word each: packed values unpacked into the low bits, 16-bit
                  // containers as the camera sent them (KAYA "Unpacked",
                  // Teledyne DALSA)
};

struct GrabberBuffer {
    std::vector<std::uint8_t> bytes; // lines back to back
    std::uint32_t line_bytes = 0;
    std::uint32_t image_lines = 0; // over all fed ports
    std::uint32_t meta_lines = 0;  // over all fed ports
    std::uint32_t lines() const { return image_lines + meta_lines; }
};

// Bytes of one delivered line of a frame `width` pixels wide.
std::uint32_t delivered_line_bytes(const PixelLayout& layout, std::uint32_t width, Delivery how);

// Fills `out` (its memory reused) with camera ports [first, first + count) of
// `frame` delivered as `how`. False, and `out` left alone, when the ports do
// not exist or count is 0.
bool deliver(const Frame& frame, std::uint32_t first, std::uint32_t count, Delivery how,
             GrabberBuffer& out);
std::optional<GrabberBuffer> deliver(const Frame& frame, std::uint32_t first, std::uint32_t count,
                                     Delivery how);

// The three vendors by name.
inline std::optional<GrabberBuffer> siso_buffer(const Frame& frame, std::uint32_t port) {
    return deliver(frame, port, 1, Delivery::LinkBytes);
}
inline std::optional<GrabberBuffer> kaya_buffer(const Frame& frame, std::uint32_t first,
                                                std::uint32_t count, bool unpacked) {
    return deliver(frame, first, count, unpacked ? Delivery::Unpacked : Delivery::RowAligned32);
}
inline std::optional<GrabberBuffer> dalsa_buffer(const Frame& frame, std::uint32_t first,
                                                 std::uint32_t count) {
    return deliver(frame, first, count, Delivery::Unpacked);
}

} // namespace qvr::sim
