// The two image_copy dispatchers: choose the routine for the port's pixel
// type and format code, check that its lines fit the buffers, and walk the
// lines (simple step or lane geometry), converting each with the kernels of
// line_kernels.h.
#include "clhs/acquisition/image_copy.h"

#include "clhs/acquisition/line_kernels.h"
#include "common/qvr_error.h"

#include <algorithm>
#include <cstring>

namespace qvr::clhs {

// Variadic front end for vwritelog: the va_list is opened and closed around one forwarded call.
void CopyLog::writelog(std::uint32_t mask, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    vwritelog(mask, format, args);
    va_end(args);
}

namespace {

// kWrongValue answers settings that cannot describe a copy; kShortBuffer answers a DMA buffer
// holding fewer input lines than the copy needs.
constexpr std::uint32_t kWrongValue = clhs_error(QVR_ERROR_WRONGVALUE); // 0xA0332001
constexpr std::uint32_t kShortBuffer = QVR_ERROR_DRIVER_BUFFER_DMASIZE; // 0x80332028

// The printf format attribute makes the compiler check each log call's arguments against its
// format string.
void logf(CopyLog* log, std::uint32_t mask, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A null log drops every message, so the dispatchers and walkers can log without checking for one.
void logf(CopyLog* log, std::uint32_t mask, const char* format, ...) {
    if (log == nullptr) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    log->vwritelog(mask, format, args);
    va_end(args);
}

// Address `line` lines of `bytes` from `base`, for log texts only (the line
// may lie outside the buffer, so no pointer arithmetic).
const void* line_address(const void* base, std::int64_t line, std::size_t bytes) {
    // The line goes through uintptr_t, so a negative line wraps to an address below base instead
    // of forming a pointer.
    return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(base) +
                                         static_cast<std::uintptr_t>(line) * bytes);
}

// copy moves out_line bytes per line; widen8, shift16 and unpack hand the pixel count and the
// shift to the matching kernel; raw16 copies the packed bytes and zero-fills the rest of the line.
enum class Op : std::uint8_t { copy, widen8, shift16, unpack, raw16 };

// One routine: the conversion of one line and its line units.
struct Routine {
    const char* name = ""; // the routine's name in the log texts
    Op op = Op::copy;
    // Only read for unpack: it picks the 10-, 12- or 14-bit kernel and sets the minimum line width
    // in geometry_ok.
    unsigned bits = 16;       // packed bits of the input (unpack)
    unsigned shift = 0;       // left shift of each output value
    // Also the distance between lines: input line i starts at i * in_line, output line j at j *
    // out_line.
    std::size_t in_line = 0;  // bytes of one input line
    std::size_t out_line = 0; // bytes of one output line
};

bool is_8bit(std::uint32_t type) {
    return type == PT_MONO8 || type == PT_MONO8S || type == PT_BAYERRGB8;
}
// 16-bit containers: Mono16, and Mono10/12/14 whose values the camera
// already placed in 16-bit words.
bool is_16bit(std::uint32_t type) {
    return type == PT_MONO16 || type == PT_MONO10 || type == PT_MONO12 || type == PT_MONO14;
}
// 0 marks a type that is not packed; the dispatchers test for it to pick the packed branch.
unsigned packed_bits(std::uint32_t type) {
    switch (type) {
    case PT_MONO10P:
    case PT_BAYERRGB10P:
        return 10;
    case PT_MONO12P:
    case PT_BAYERRGB12P:
        return 12;
    case PT_MONO14P:
    case PT_BAYERRGB14P:
        return 14;
    default:
        return 0;
    }
}

// Images whose output is at least this large are written past the caches
// (non-temporal stores): they would only push everything else out, and the
// writes skip reading the destination lines first.
constexpr std::size_t kStreamBytes = std::size_t{8} << 20;

// State of one copy shared by the walkers and convert_line; run sets stream before the walk
// starts, and every line is then converted with that one setting.
struct Copy {
    const LineKernels& kernels;
    const CopyParams& port;
    const std::uint8_t* in;
    std::uint8_t* out;
    CopyLog* log;
    const char* name; // port name for "%s"
    // act_width, or 0 when that is not positive; geometry_ok refuses such a port before any line
    // is converted.
    std::size_t width;
    bool stream = false;
};

Routine make(const char* name, Op op, unsigned bits, unsigned shift, std::size_t in_line,
             std::size_t out_line) {
    Routine r;
    r.name = name;
    r.op = op;
    r.bits = bits;
    r.shift = shift;
    r.in_line = in_line;
    r.out_line = out_line;
    return r;
}

// out and in point at line starts that the walkers computed as line index times out_line and
// in_line.
void convert_line(const Copy& c, const Routine& r, std::uint8_t* out, const std::uint8_t* in) {
    switch (r.op) {
    case Op::copy:
        c.kernels.copy(out, in, r.out_line, c.stream);
        break;
    case Op::widen8:
        c.kernels.widen8(out, in, c.width, r.shift, c.stream);
        break;
    case Op::shift16:
        c.kernels.shift16(out, in, c.width, r.shift, c.stream);
        break;
    case Op::unpack: {
        // bits is 10, 12 or 14 here, from packed_bits; any value other than 10 or 12 gets
        // unpack14.
        const UnpackFn fn = r.bits == 10   ? c.kernels.unpack10
                            : r.bits == 12 ? c.kernels.unpack12
                                           : c.kernels.unpack14;
        fn(out, in, c.width, r.shift, c.stream);
        break;
    }
    case Op::raw16: {
        // The packed line at the start of the 16-bit line, the rest zero; a
        // packed line longer than the 16-bit line is cut at its end.
        const std::size_t n = std::min(r.in_line, r.out_line);
        c.kernels.copy(out, in, n, c.stream);
        std::memset(out + n, 0, r.out_line - n);
        break;
    }
    }
}

// Geometry every routine needs; false (logged) when the port's fields cannot
// describe a copy.
bool geometry_ok(const Copy& c, const Routine& r) {
    const CopyParams& p = c.port;
    const char* problem = nullptr;
    // The checks run in order, and only the first problem found is logged.
    if (p.act_width < 1 || p.act_height < 1) {
        problem = "no image size";
    } else if (r.in_line == 0 || r.out_line == 0) {
        problem = "no line width";
    } else if (r.op == Op::unpack &&
               r.in_line < (static_cast<std::size_t>(p.act_width) * r.bits + 7) / 8) {
        problem = "line_width shorter than the packed pixels";
    }
    if (problem == nullptr) {
        return true;
    }
    logf(c.log, COPY_LOG_ERROR,
         "CCLHS_grabber_port::image_copy: %s %s act_width %d act_height %d line_width %d", c.name,
         problem, p.act_width, p.act_height, p.line_width);
    return false;
}

std::int64_t meta_lines_of(const CopyParams& p) {
    // Only port 0 with meta mode on copies meta lines; every other port copies image lines only.
    return (p.meta_mode != 0 && p.port_id == 0 && p.meta_lines > 0) ? p.meta_lines : 0;
}

// Full input lines inside the DMA buffer.
std::int64_t dma_lines(const CopyParams& p, std::size_t in_line) {
    // Only whole lines count: dma_length 10000 with in_line 3000 gives 3 lines. A non-positive
    // dma_length gives 0, so the walkers find no input line at all.
    return p.dma_length > 0
               ? static_cast<std::int64_t>(static_cast<std::uint64_t>(p.dma_length) / in_line)
               : 0;
}

// ---- simple line step -------------------------------------------------------

std::uint32_t walk_step(const Copy& c, const Routine& r, int addoutline, int addinline) {
    const CopyParams& p = c.port;
    // addoutline is the distance between this port's output lines and port_id its first output
    // line; neither may be below its limit.
    if (addoutline < 1 || p.port_id < 0) {
        logf(c.log, COPY_LOG_ERROR,
             "CCLHS_grabber_port::%s: %s cannot step addoutline %d port_id %d", r.name, c.name,
             addoutline, p.port_id);
        return kWrongValue;
    }
    const std::int64_t height = p.act_height;
    const std::int64_t step_in = std::max(addinline, 1);
    const std::int64_t first_in = addinline != 0 ? p.port_id : 0;
    // Port p fills lines p, p + step, ... of the image; the master's meta
    // lines follow the image directly.
    const std::int64_t image_lines =
        p.port_id < height ? (height - 1 - p.port_id) / addoutline + 1 : 0;
    const std::int64_t total = image_lines + meta_lines_of(p);
    const std::int64_t in_lines = dma_lines(p, r.in_line);

    logf(c.log, COPY_LOG_DETAIL,
         "CCLHS_grabber_port::%s: %s bufout %p lineout %p line_in %p addoutline %d addinline %d",
         r.name, c.name, static_cast<void*>(c.out), line_address(c.out, p.port_id, r.out_line),
         line_address(c.in, first_in, r.in_line), addoutline, addinline);

    // Lines that need no conversion and lie back to back in both buffers go
    // in one block copy.
    const bool block = r.op == Op::copy && addoutline == 1 && step_in == 1;
    std::int64_t done = 0;
    if (block) {
        // Limited to the lines the DMA buffer holds past first_in, so a short buffer copies what
        // is there and is reported below.
        done = std::clamp<std::int64_t>(in_lines - first_in, 0, total);
        if (done > 0) {
            c.kernels.copy(c.out + static_cast<std::size_t>(p.port_id) * r.out_line,
                           c.in + static_cast<std::size_t>(first_in) * r.in_line,
                           static_cast<std::size_t>(done) * r.out_line, c.stream);
        }
    } else {
        for (; done < total; ++done) {
            const std::int64_t in_line = first_in + done * step_in;
            // The first input line past the DMA buffer ends the loop with done below total.
            if (in_line >= in_lines) {
                break;
            }
            const std::int64_t out_line =
                done < image_lines ? p.port_id + done * addoutline : height + (done - image_lines);
            convert_line(c, r, c.out + static_cast<std::size_t>(out_line) * r.out_line,
                         c.in + static_cast<std::size_t>(in_line) * r.in_line);
        }
    }
    // The lines before done stay written in the output.
    if (done < total) {
        logf(c.log, COPY_LOG_ERROR, "CCLHS_grabber_port::%s: %s wrong address in %p end %p", r.name,
             c.name, line_address(c.in, first_in + done * step_in, r.in_line),
             line_address(c.in, in_lines, r.in_line));
        return kShortBuffer;
    }
    return 0;
}

// ---- lane geometry ------------------------------------------------------------

std::uint32_t walk_lanes(const Copy& c, const Routine& r, const line_struct& l) {
    const CopyParams& p = c.port;
    // out_valid outside 1 to 4 is taken as a single lane.
    const int count = (l.out_valid >= 1 && l.out_valid <= 4) ? l.out_valid : 1;
    const std::int64_t height = p.act_height;
    const std::int64_t in_lines = dma_lines(p, r.in_line);

    logf(c.log, COPY_LOG_DETAIL,
         "CCLHS_grabber_port::%s: %s bufout %p line_in %p lanes %d inc_in %d inc_count %d", r.name,
         c.name, static_cast<void*>(c.out), line_address(c.in, l.offset_in, r.in_line), count,
         l.increment_in, l.increment_count);
    if (l.increment_count < 1) {
        // The line counter would never reach the image end.
        logf(c.log, COPY_LOG_ERROR, "CCLHS_grabber_port::%s: %s wrong increment_count %d", r.name,
             c.name, l.increment_count);
        return kWrongValue;
    }

    // Next output line of each lane and whether it has jumped to its wrap line; only the first
    // count entries are used.
    std::int64_t lane[4] = {};
    bool wrapped[4] = {};
    for (int k = 0; k < count; ++k) {
        lane[k] = l.offset_out[k];
    }
    std::int64_t in_line = l.offset_in;
    const void* out_end = line_address(c.out, height, r.out_line);
    // Lanes take turns by y % count: with two lanes and increment_count 1, y 0, 2, 4 write lane 0
    // and y 1, 3, 5 lane 1; with increment_count 2 y stays even, so only lane 0 is used.
    for (std::int64_t y = 0; y < height; y += l.increment_count) {
        const int k = static_cast<int>(y % count);
        // A lane that leaves the image jumps once to a non-negative wrap_out line and steps by
        // inc_wrap_out from then on; leaving the image a second time is an error.
        if (lane[k] < 0 || lane[k] >= height) {
            if (!wrapped[k] && l.wrap_out[k] >= 0) {
                lane[k] = l.wrap_out[k];
                wrapped[k] = true;
            }
            if (lane[k] < 0 || lane[k] >= height) {
                logf(c.log, COPY_LOG_ERROR,
                     "CCLHS_grabber_port::%s: %s wrong address out %p end %p start %p", r.name,
                     c.name, line_address(c.out, lane[k], r.out_line), out_end,
                     static_cast<void*>(c.out));
                return kWrongValue;
            }
        }
        // The input line must lie inside both lines_in and the DMA buffer: inside lines_in but
        // past the DMA data is a short buffer, anything else is a wrong value.
        if (in_line < 0 || in_line >= l.lines_in || in_line >= in_lines) {
            const bool short_dma = in_line >= 0 && in_line < l.lines_in;
            logf(c.log, COPY_LOG_ERROR, "CCLHS_grabber_port::%s: %s wrong address in %p end %p",
                 r.name, c.name, line_address(c.in, in_line, r.in_line),
                 line_address(c.in, short_dma ? in_lines : l.lines_in, r.in_line));
            return short_dma ? kShortBuffer : kWrongValue;
        }
        convert_line(c, r, c.out + static_cast<std::size_t>(lane[k]) * r.out_line,
                     c.in + static_cast<std::size_t>(in_line) * r.in_line);
        // Each lane steps by its own increment, while the input steps by increment_in for every
        // converted line, whichever lane took it.
        lane[k] += wrapped[k] ? l.inc_wrap_out[k] : l.inc_off_out[k];
        in_line += l.increment_in;
    }

    // Meta lines: one after another from the input, right after the image.
    const std::int64_t meta = meta_lines_of(p);
    // Meta lines continue from the input line after the last image line and go to output lines
    // height onward; they are checked against the DMA buffer only, not lines_in.
    for (std::int64_t i = 0; i < meta; ++i, ++in_line) {
        if (in_line < 0 || in_line >= in_lines) {
            logf(c.log, COPY_LOG_ERROR, "CCLHS_grabber_port::%s: %s wrong address in %p end %p",
                 r.name, c.name, line_address(c.in, in_line, r.in_line),
                 line_address(c.in, in_lines, r.in_line));
            return in_line < 0 ? kWrongValue : kShortBuffer;
        }
        convert_line(c, r, c.out + static_cast<std::size_t>(height + i) * r.out_line,
                     c.in + static_cast<std::size_t>(in_line) * r.in_line);
    }
    return 0;
}

Copy make_copy(const LineKernels& kernels, const CopyParams& port, const void* in, void* out,
               CopyLog* log) {
    // A null port_name becomes an empty string for the %s of the log texts.
    return Copy{kernels,
                port,
                static_cast<const std::uint8_t*>(in),
                static_cast<std::uint8_t*>(out),
                log,
                port.port_name != nullptr ? port.port_name : "",
                port.act_width > 0 ? static_cast<std::size_t>(port.act_width) : 0};
}

// Checks the geometry, then walks the lines; streamed images end with the
// fence that orders their stores before the port reports the image.
template <typename Walk> std::uint32_t run(Copy c, const Routine& r, Walk walk) {
    if (!geometry_ok(c, r)) {
        return kWrongValue;
    }
    // Decided from the whole output, meta lines included: 2048 lines of 4096 bytes give exactly 8
    // MiB and are streamed.
    const auto lines = static_cast<std::uint64_t>(c.port.act_height + meta_lines_of(c.port));
    c.stream = lines * r.out_line >= kStreamBytes;
    const std::uint32_t result = walk(c);
    // The fence also runs after a failed walk, because the lines before the failure were already
    // stored.
    if (c.stream) {
        c.kernels.fence();
    }
    return result;
}

// Only called with the 10, 12 or 14 that packed_bits returns.
const char* bits_name(unsigned bits) {
    return bits == 10 ? "10Bit" : bits == 12 ? "12Bit" : "14Bit";
}

} // namespace

// Picks the routine by pixel type, then by format code; a combination it does not handle returns
// kWrongValue before any buffer is touched.
std::uint32_t image_copy_with(const LineKernels& kernels, const CopyParams& port, const void* in,
                              void* out, int addoutline, int addinline, CopyLog* log) {
    const Copy c = make_copy(kernels, port, in, out, log);
    logf(log, COPY_LOG_DETAIL, "CCLHS_grabber_port::image_copy: %s addoutline %d addinline %d",
         c.name, addoutline, addinline);
    const std::size_t w = c.width;
    const std::size_t lw = port.line_width > 0 ? static_cast<std::size_t>(port.line_width) : 0;
    const std::uint32_t code = port.format_code;
    Routine r;
    const char* kind = "";
    if (is_8bit(port.pixel_type)) {
        kind = "8Bit ";
        if (code == FORMAT_8_TO_16_MSB) {
            // 8-bit input of w bytes per line widened to 2w bytes; the MSB form shifts each value
            // by 8, the LSB form by 0.
            r = make("copy_lines_8_16_MSB", Op::widen8, 8, 8, w, 2 * w);
        } else if (code == FORMAT_8_TO_16_LSB) {
            r = make("copy_lines_8_16_LSB", Op::widen8, 8, 0, w, 2 * w);
        } else {
            r = make("copy_lines_8", Op::copy, 8, 0, w, w);
        }
    } else if (const unsigned n = packed_bits(port.pixel_type); n != 0) {
        // 16-bit data: the grabber already unpacked the values (LSB aligned).
        const bool words = lw == 2 * w;
        static const char* const kShiftNames[] = {"copy_lines_10_16_MSB", "copy_lines_12_16_MSB",
                                                  "copy_lines_14_16_MSB"};
        static const char* const kMsbNames[] = {"extract_lines_MSB10", "extract_lines_MSB12",
                                                "extract_lines_MSB14"};
        static const char* const kLsbNames[] = {"extract_lines_LSB10", "extract_lines_LSB12",
                                                "extract_lines_LSB14"};
        // Maps 10, 12 and 14 to 0, 1 and 2 for the name tables.
        const unsigned at = (n - 10) / 2;
        if (code == FORMAT_MSB) {
            // The shift is 16 - n: 12-bit values move up by 4, so their top bit lands in bit 15.
            r = words ? make(kShiftNames[at], Op::shift16, 16, 16 - n, 2 * w, 2 * w)
                      : make(kMsbNames[at], Op::unpack, n, 16 - n, lw, 2 * w);
        } else if (code == FORMAT_LSB) {
            r = words ? make("copy_lines", Op::copy, 16, 0, 2 * w, 2 * w)
                      : make(kLsbNames[at], Op::unpack, n, 0, lw, 2 * w);
        } else if (code == FORMAT_PACKED) {
            // The packed bytes stay as they are, one line_width per line on both sides.
            r = make("copy_lines_raw", Op::copy, n, 0, lw, lw);
        } else if (code == FORMAT_PACKED_IN_16) {
            r = make("copy_lines_raw_16", Op::raw16, n, 0, lw, 2 * w);
        } else {
            logf(log, COPY_LOG_ERROR,
                 "CCLHS_grabber_port::image_copy: %s %s no valid align found 0x%x", c.name,
                 bits_name(n), code);
            return kWrongValue;
        }
    } else if (is_16bit(port.pixel_type)) {
        kind = "16Bit ";
        r = make("copy_lines", Op::copy, 16, 0, 2 * w, 2 * w);
    } else {
        logf(log, COPY_LOG_ERROR,
             "CCLHS_grabber_port::image_copy: %s default act_pixeltype 0x%x no copy_lines to %p",
             c.name, port.pixel_type, out);
        return kWrongValue;
    }
    logf(log, COPY_LOG_DETAIL, "CCLHS_grabber_port::image_copy: %s %scall %s to %p", c.name, kind,
         r.name, out);
    // walk_step receives the copy after run has set stream.
    return run(c, r, [&](const Copy& s) { return walk_step(s, r, addoutline, addinline); });
}

// Makes the same choice as the step dispatcher, except that 8-bit data delivered as 16-bit words
// (line_width twice the width) is shifted by 8 or copied instead of widened.
std::uint32_t image_copy_with(const LineKernels& kernels, const CopyParams& port, const void* in,
                              void* out, const line_struct& layout, CopyLog* log) {
    const Copy c = make_copy(kernels, port, in, out, log);
    logf(log, COPY_LOG_DETAIL, "CCLHS_grabber_port::image_copy: %s line_struct off_in %d inc_in %d",
         c.name, layout.offset_in, layout.increment_in);
    const std::size_t w = c.width;
    const std::size_t lw = port.line_width > 0 ? static_cast<std::size_t>(port.line_width) : 0;
    const std::uint32_t code = port.format_code;
    // Computed for every type, but only the 8-bit and packed branches read it.
    const bool words = lw == 2 * w;
    Routine r;
    const char* what = "";
    unsigned shown_bits = 16;
    if (is_8bit(port.pixel_type)) {
        shown_bits = 8;
        // 8-bit data widened here unless the grabber delivered 16-bit words.
        if (code == FORMAT_8_TO_16_MSB) {
            what = "MSB to 16";
            r = words ? make("copy_lines_bp_16_MSB", Op::shift16, 16, 8, 2 * w, 2 * w)
                      : make("copy_lines_8_16_MSB", Op::widen8, 8, 8, w, 2 * w);
        } else if (code == FORMAT_8_TO_16_LSB) {
            what = "LSB to 16";
            r = words ? make("copy_lines", Op::copy, 16, 0, 2 * w, 2 * w)
                      : make("copy_lines_8_16_LSB", Op::widen8, 8, 0, w, 2 * w);
        } else {
            what = "copy";
            r = make("copy_lines_8", Op::copy, 8, 0, w, w);
        }
    } else if (const unsigned n = packed_bits(port.pixel_type); n != 0) {
        shown_bits = n;
        if (code == FORMAT_MSB) {
            what = words ? "MSB unpack" : "MSB packed";
            r = words ? make("copy_lines_bp_16_MSB", Op::shift16, 16, 16 - n, 2 * w, 2 * w)
                      : make("extract_lines_MSB", Op::unpack, n, 16 - n, lw, 2 * w);
        } else if (code == FORMAT_LSB) {
            what = words ? "LSB unpack" : "LSB packed";
            r = words ? make("copy_lines", Op::copy, 16, 0, 2 * w, 2 * w)
                      : make("extract_lines_LSB", Op::unpack, n, 0, lw, 2 * w);
        } else if (code == FORMAT_PACKED) {
            what = "raw";
            r = make("copy_lines_raw", Op::copy, n, 0, lw, lw);
        } else if (code == FORMAT_PACKED_IN_16) {
            // Only the log text differs between 14 bits and the other widths; the routine is the
            // same.
            what = n == 14 ? "raw to 16" : "rawto16";
            r = make("copy_lines_raw_16", Op::raw16, n, 0, lw, 2 * w);
        } else {
            logf(log, COPY_LOG_ERROR,
                 "CCLHS_grabber_port::image_copy: %s %s no valid align found 0x%x", c.name,
                 bits_name(n), code);
            return kWrongValue;
        }
    } else if (is_16bit(port.pixel_type)) {
        what = "copy";
        r = make("copy_lines", Op::copy, 16, 0, 2 * w, 2 * w);
    } else {
        logf(log, COPY_LOG_ERROR,
             "CCLHS_grabber_port::image_copy: %s default act_pixeltype 0x%x no copy_lines defined",
             c.name, port.pixel_type);
        return kWrongValue;
    }
    logf(log, COPY_LOG_DETAIL, "CCLHS_grabber_port::image_copy: %s %dBit %s call %s to %p", c.name,
         shown_bits, what, r.name, out);
    return run(c, r, [&](const Copy& s) { return walk_lanes(s, r, layout); });
}

// Binds the kernels that best_line_kernels returns; apart from that, identical to image_copy_with.
std::uint32_t image_copy(const CopyParams& port, const void* in, void* out, int addoutline,
                         int addinline, CopyLog* log) {
    return image_copy_with(best_line_kernels(), port, in, out, addoutline, addinline, log);
}

std::uint32_t image_copy(const CopyParams& port, const void* in, void* out,
                         const line_struct& layout, CopyLog* log) {
    return image_copy_with(best_line_kernels(), port, in, out, layout, log);
}

} // namespace qvr::clhs
