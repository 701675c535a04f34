// What a simulated Camera Link HS camera's next frame looks like: everything
// the frame generator needs to produce the link data of every camera port.
// The camera model fills it from its registers and settings; the generator
// (a pure function of these settings and the frame number) turns it into
// bytes; the simulated grabber runtimes then deliver those bytes in their
// vendor's layout.
#pragma once

#include <cstdint>
#include <vector>

namespace qvr::sim {

// Order in which the camera sends its image lines.
enum class Readout : std::uint8_t {
    Linear,       // line y goes to camera port y mod ports, as its (y div ports)-th line
    CentreOut,    // lanes from the middle outwards (lane tests); see the generator
    BottomUp,     // last line first
};

// Picture content.
enum class Pattern : std::uint8_t {
    Moving,  // changes with the frame number (every frame differs)
    Static,  // identical frames except the timestamp area (correction tests)
};

struct StuckPixel {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint16_t value = 0;  // the raw value it always shows (in the pixel type's bits)
};

struct FrameSettings {
    std::uint32_t width = 0;          // pixels per line
    std::uint32_t height = 0;         // image lines, meta lines excluded
    std::uint32_t pixel_type = 0;     // pixel format code (Mono8 0x01080001, Mono12p 0x010C0047, ...)
    bool lsb_aligned = false;         // 16-bit containers: value in the low bits
    std::uint32_t ports = 1;          // camera ports the lines are split over (1..4)
    Readout readout = Readout::Linear;
    std::uint32_t lanes = 1;          // CentreOut: number of lanes
    std::uint32_t meta_mode = 0;      // 1 = meta data appended
    std::uint32_t meta_size = 0;      // bytes of meta data
    std::uint32_t timestamp_mode = 0; // 0 none, 1 BCD number, 2 number + text area, 3 text area
    Pattern pattern = Pattern::Moving;
    std::uint32_t seed = 0;           // varies the picture between cameras
    std::vector<StuckPixel> stuck;    // applied after the pattern
};

}  // namespace qvr::sim
