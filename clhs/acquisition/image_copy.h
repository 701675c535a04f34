// Moving one port's share of an image from its DMA buffer into the caller's
// image buffer: line placement (a simple line step, or the lane geometry of a
// line structure) and pixel conversion (widen 8 to 16 bits, align to the most
// or least significant bits, unpack 10/12/14-bit packed values, or pass
// packed lines through).
//
// The port class of the grabber abstraction owns the fields these routines
// read; it hands them over as a CopyParams and forwards its log. Everything
// here is free of grabber and vendor code, so the routines are tested and
// benchmarked alone.
//
// Bounds: nothing is read outside the first `dma_length` bytes at `in`, and
// nothing is written outside the caller's image of act_height lines plus, on
// the master port with meta data, meta_lines lines right after it. Line units
// are those of the routine: 16-bit output act_width x 2 bytes, 8-bit output
// act_width bytes, packed output line_width bytes (likewise for the input).
#pragma once

#include <cstdarg>
#include <cstdint>

namespace qvr::clhs {

// Lane geometry of one port (84 bytes, the port's copy parameter block).
struct line_struct {
    std::int32_t out_valid;       // output lanes, 1..4 (any other value counts as 1)
    std::int32_t offset_out[4];   // first output line of each lane
    std::int32_t inc_off_out[4];  // output line step of each lane before it wraps
    std::int32_t wrap_out[4];     // where a lane continues past the image end; -1 = no wrap
    std::int32_t inc_wrap_out[4]; // output line step after the wrap
    std::int32_t offset_in;       // first input line
    std::int32_t increment_in;    // input line step
    std::int32_t lines_in;        // input lines in the DMA buffer
    std::int32_t increment_count; // output line counter step per copied line
};
static_assert(sizeof(line_struct) == 84);

// Pixel types (GenICam pixel format codes) the routines know.
inline constexpr std::uint32_t PT_MONO8 = 0x01080001;
inline constexpr std::uint32_t PT_MONO8S = 0x01080002;
inline constexpr std::uint32_t PT_BAYERRGB8 = 0x0108000A;
inline constexpr std::uint32_t PT_MONO10P = 0x010A0046;
inline constexpr std::uint32_t PT_BAYERRGB10P = 0x010A0054;
inline constexpr std::uint32_t PT_MONO12P = 0x010C0047;
inline constexpr std::uint32_t PT_BAYERRGB12P = 0x010C0059;
inline constexpr std::uint32_t PT_MONO14P = 0x010E0FF0;
inline constexpr std::uint32_t PT_BAYERRGB14P = 0x010E0FF2;
inline constexpr std::uint32_t PT_MONO10 = 0x01100003;
inline constexpr std::uint32_t PT_MONO12 = 0x01100005;
inline constexpr std::uint32_t PT_MONO14 = 0x01100025;
inline constexpr std::uint32_t PT_MONO16 = 0x01100007;

// Format codes of a port's transfer.
inline constexpr std::uint32_t FORMAT_MSB = 0;    // 16-bit, value in the high bits
inline constexpr std::uint32_t FORMAT_LSB = 1;    // 16-bit, value in the low bits
inline constexpr std::uint32_t FORMAT_PACKED = 2; // packed lines passed through
inline constexpr std::uint32_t FORMAT_8_TO_16_MSB = 16;
inline constexpr std::uint32_t FORMAT_8_TO_16_LSB = 17;
// Packed line at the start of a 16-bit line.
inline constexpr std::uint32_t FORMAT_PACKED_IN_16 = 18;

// Log levels of the copy routines' lines.
inline constexpr std::uint32_t COPY_LOG_ERROR = 0x1;      // refused or stopped copies
inline constexpr std::uint32_t COPY_LOG_DETAIL = 0x10000; // every dispatch and routine call

// The port fields the copy routines read. The caller keeps them unchanged
// while an acquisition runs.
struct CopyParams {
    std::uint32_t pixel_type = 0;
    std::uint32_t format_code = 0;
    std::int32_t act_width = 0;  // pixels
    std::int32_t act_height = 0; // full image height in lines, meta lines excluded
    std::int32_t line_width = 0; // bytes of one delivered line
    std::int32_t port_id = 0;    // 0 = the camera's master port
    std::int32_t meta_mode = 0;  // not 0: the master port also copies its meta lines
    std::int32_t meta_lines = 0;
    std::int32_t port_divisor = 1;
    std::int32_t copy_thread_count = 1;
    std::int64_t dma_length = 0; // bytes readable at `in` (the port's dma_length)
    const char* port_name = "";  // "%s" of the log texts
};

// Where the routines log (the port's writelog); may be absent.
class CopyLog {
public:
    virtual ~CopyLog() = default;
    virtual void vwritelog(std::uint32_t mask, const char* format, std::va_list args) = 0;
    void writelog(std::uint32_t mask, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
};

// Results of both dispatchers: 0 when every line of the port's share (and its
// meta lines) was copied; otherwise a word for the port's buffer status (the
// image is incomplete, and the status must not stay 0):
//   0xA0332001  pixel type or format code that no routine copies, a geometry
//               that cannot be copied (widths, steps), or a lane or input
//               line outside its bounds (the copy stops at that line);
//   0x80332028  the DMA buffer (dma_length) ends before the lines to copy.

// Simple line step: addoutline = output line step (the port divisor, at least
// 1), addinline = input line step in lines (0 = 1, and the input starts at
// line 0 instead of the port id's line). Port p fills output lines p, p +
// addoutline, ... below act_height; meta lines follow the image directly.
std::uint32_t image_copy(const CopyParams& port, const void* in, void* out, int addoutline,
                         int addinline, CopyLog* log);

// Lane geometry of a line structure.
std::uint32_t image_copy(const CopyParams& port, const void* in, void* out,
                         const line_struct& layout, CopyLog* log);

// Camera identity used to find the lane sections of the parameter file.
struct CameraIdent {
    std::uint16_t type = 0;
    std::uint16_t subtype = 0;
    std::uint32_t serial = 0;
};

// Fills `layout` from the lane section of the parameter file `ini_path` and
// the defaults (by copy_thread_count and port_divisor); returns 0, or
// 0x80002024 when no file was named or it could not be read (the defaults
// then apply).
std::uint32_t get_lane_struct_from_ini(const CopyParams& port, const char* ini_path,
                                       const CameraIdent& camera, line_struct* layout,
                                       CopyLog* log);

} // namespace qvr::clhs
