// What a simulated Camera Link HS camera's next frame looks like: everything
// the frame generator needs to produce the link data of every camera port.
// The camera model fills it from its registers and settings; the generator
// (a pure function of these settings and the frame number) turns it into
// bytes; the simulated grabber runtimes then deliver those bytes in their
// vendor's layout. What the generator accepts: check_frame_settings() in
// frame_generator.h; the exact layouts: sim/README.md, "Frame generator".
#pragma once

#include <cstdint>
#include <vector>

namespace qvr::sim {

// Order in which the camera sends its image lines. The n-th line sent goes to
// camera port n mod ports, as that port's (n div ports)-th line.
enum class Readout : std::uint8_t {
    Linear,    // lines 0, 1, ..., height-1
    CentreOut, // two lanes from the middle outwards: with T = height/2, lines
               // T-1, T, T-2, T+1, ..., 0, height-1 (lane 0 climbs from T-1 to
               // 0, lane 1 descends from T to the bottom; once lane 0 is done
               // the rest of lane 1 follows). Needs lanes = 2.
    BottomUp,  // lines height-1, height-2, ..., 0
};

// Picture content.
enum class Pattern : std::uint8_t {
    Moving, // changes with the frame number (every frame differs)
    Static, // identical frames except the timestamp area (correction tests)
};

struct StuckPixel {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint16_t value = 0; // the raw value it always shows (in the pixel type's bits)
};

struct FrameSettings {
    std::uint32_t width = 0;      // pixels per line
    std::uint32_t height = 0;     // image lines, meta lines excluded
    std::uint32_t pixel_type = 0; // pixel format code (Mono8 0x01080001, Mono12p 0x010C0047, ...)
    bool lsb_aligned = false;     // 16-bit containers: value in the low bits
    std::uint32_t ports = 1;      // camera ports the lines are split over (1..4)
    Readout readout = Readout::Linear;
    std::uint32_t lanes = 1;          // CentreOut: number of lanes (2)
    std::uint32_t meta_mode = 0;      // 1 = meta data appended (0 or 1)
    std::uint32_t meta_size = 0;      // bytes of meta data
    std::uint32_t timestamp_mode = 0; // 0 none, 1 BCD number, 2 number + text area, 3 text area
    Pattern pattern = Pattern::Moving;
    std::uint32_t seed = 0;            // varies the picture between cameras
    std::vector<StuckPixel> stuck;     // applied after the pattern, before the timestamp
    std::uint64_t frame_period_us = 0; // time between frames; gives the time in the timestamp
};

} // namespace qvr::sim
