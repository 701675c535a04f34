/*
 * Renders a dc_block as readable text, one header line followed by lines for each grabber record
 * in use, each present port and each camera record in use. describe_dc_block skips grabber records
 * whose grabber_type is 0 and ports without PRESENT. It adds the camera identity line only for
 * CONNECTED ports, and the configuration line only for the port whose port_id is 0. Fixed text
 * fields are read through field, and every formatted piece goes through append, so a field without
 * a terminator cannot run past its end.
 */
#include "clhs/discovery/dc_dump.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qvr::clhs {
namespace {

// Stops at the first zero or after size bytes, whichever comes first, so a field filled to its
// last byte without a terminator still yields at most size characters.
std::string field(const char* text, std::size_t size) {
    return std::string(text, strnlen(text, size));
}

// The printf format attribute lets GCC and Clang check each call's arguments against its format
// string.
void append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& out, const char* format, ...) {
    // Each formatted piece is cut to 511 characters plus the terminator; vsnprintf truncates
    // longer output instead of writing past the buffer.
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    out += line;
}

} // namespace

// Names follow the order of kNames, which is bit order; bits not in the table are ignored and 0
// gives an empty string. Example: 0x00B = 0x001+0x002+0x008 gives "PRESENT ENABLE MASTER".
std::string port_flag_names(std::uint32_t flags) {
    static constexpr struct {
        std::uint32_t bit;
        const char* name;
    } kNames[] = {{DC_GRABBER_PORT_FLAG_PRESENT, "PRESENT"},
                  {DC_GRABBER_PORT_FLAG_ENABLE, "ENABLE"},
                  {DC_GRABBER_PORT_FLAG_CONNECTED, "CONNECTED"},
                  {DC_GRABBER_PORT_FLAG_MASTER, "MASTER"},
                  {DC_GRABBER_PORT_FLAG_ASSIGNED, "ASSIGNED"},
                  {DC_GRABBER_PORT_FLAG_USED, "USED"},
                  {DC_GRABBER_PORT_FLAG_LOCKED, "LOCKED"},
                  {DC_GRABBER_PORT_FLAG_SINGLE, "SINGLE"},
                  {DC_GRABBER_PORT_FLAG_SAME_GRABBER, "SAME_GRABBER"}};
    std::string out;
    for (const auto& n : kNames) {
        if ((flags & n.bit) == 0)
            continue;
        // The blank goes only between names, so there is none at the start or end.
        if (!out.empty())
            out += ' ';
        out += n.name;
    }
    return out;
}

std::string describe_dc_block(const dc_block& b) {
    std::string out;
    append(out, "block open_count %u dc_flags 0x%02x master_process_id %d\n", b.header.open_count,
           b.header.dc_flags, b.header.master_process_id);
    for (int g = 0; g < MAX_GRABBER_NUM; ++g) {
        const grabber_struct& r = b.grabber[g];
        if (r.grabber_type == 0)
            continue;
        append(out, "grabber[%d] type %u board_number %d ports %d name \"%s\"\n", g, r.grabber_type,
               r.board_number, r.port_num, field(r.name, sizeof r.name).c_str());
        for (int p = 0; p < MAX_GRABBER_PORTS; ++p) {
            const grabber_port_struct& s = r.port[p];
            if ((s.flags & DC_GRABBER_PORT_FLAG_PRESENT) == 0)
                continue;
            append(out, "  port[%d.%d] flags 0x%03x %s\n", g, p, s.flags,
                   port_flag_names(s.flags).c_str());
            if ((s.flags & DC_GRABBER_PORT_FLAG_CONNECTED) == 0)
                continue;
            append(out, "    camera \"%s\" \"%s\" serial %s port_id %d lldevice_id 0x%08x\n",
                   field(s.vendor, sizeof s.vendor).c_str(), field(s.model, sizeof s.model).c_str(),
                   field(s.serial, sizeof s.serial).c_str(), s.port_id, s.LLDeviceID);
            // Slave ports (port_id other than 0) stop after the identity line; the counts and
            // configuration list are printed for the master port only.
            if (s.port_id != 0)
                continue;
            append(out, "    avail_ports %d num_configs %d actual %d next %d configs",
                   s.avail_ports, s.num_configs, s.actual_config, s.next_config);
            // Zero entries mean no configuration and are skipped; the printed index keeps gaps
            // visible, e.g. " [0]... [3]..." when entries 1 and 2 are empty.
            for (int k = 0; k < MAX_CAMERA_CONFIGS; ++k)
                if (s.config_list[k] != 0)
                    append(out, " [%d]0x%016llx", k,
                           static_cast<unsigned long long>(s.config_list[k]));
            out += '\n';
        }
    }
    for (int c = 0; c < MAX_CAMERA_NUM; ++c) {
        const camera_struct& r = b.camera[c];
        // A camera record is printed when it has at least one connected port or holds a qvr number
        // other than kNoQvrNumber.
        if (r.connected_ports <= 0 && r.qvr_number == kNoQvrNumber)
            continue;
        append(out,
               "camera[%d] qvr_number %d flags 0x%02x selected_config %d connected %d "
               "acquire %d sensor %ux%u %u bits ports",
               c, r.qvr_number, r.cam_flags, r.selected_config, r.connected_ports, r.acquire_ports,
               r.sensor_width, r.sensor_height, r.bits_per_pixel);
        for (const grabber_port_pair& pair : r.grabber_port_assign) {
            // A negative grabber or port prints "-", so all four entries always appear and
            // position k stays the port with port_id k.
            if (pair.grabber < 0 || pair.port < 0)
                out += " -";
            else
                append(out, " %d.%d", pair.grabber, pair.port);
        }
        out += '\n';
    }
    return out;
}

} // namespace qvr::clhs
