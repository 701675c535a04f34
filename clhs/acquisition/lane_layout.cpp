// get_lane_struct_from_ini: the lane geometry of a port from the lane section
// of the library's parameter file, and the defaults for whatever the file
// does not give.
//
// The section is found through the camera's name: CAMNAME in the section of
// the camera type and subtype ("%04x_%04x"), else of the type alone ("%04x"),
// replaced by CAMNAME of the camera's serial number section when there is
// one; the lane section is that name followed by "LANE_" and the port id.
#include "clhs/acquisition/image_copy.h"

#include "clhs/api/param_text.h"
#include "common/number.h"
#include "common/qvr_error.h"
#include "platform/file.h"

#include <cstdio>
#include <optional>
#include <string>

namespace qvr::clhs {

namespace {

constexpr const char* kFunction = "CCLHS_grabber_port::get_lane_struct_from_ini";
constexpr std::size_t kCamNameMax = 20;
constexpr std::size_t kMaxFileSize = 16u << 20; // a parameter file, not an image

void logf(CopyLog* log, std::uint32_t mask, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void logf(CopyLog* log, std::uint32_t mask, const char* format, ...) {
    if (log == nullptr) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    log->vwritelog(mask, format, args);
    va_end(args);
}

// The whole file, or empty with the system's error number.
std::optional<std::string> read_text(const std::string& path, int* error) {
    platform::File file = platform::File::open_read_shared(path);
    if (!file.valid()) {
        *error = file.last_error();
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const std::optional<std::size_t> n = file.read(buffer, sizeof buffer);
        if (!n) {
            *error = file.last_error();
            return std::nullopt;
        }
        if (*n == 0) {
            return text;
        }
        if (text.size() + *n > kMaxFileSize) {
            *error = 27; // EFBIG: no parameter file is this large
            return std::nullopt;
        }
        text.append(buffer, *n);
    }
}

// A decimal value, or for OFFSET_OUT and WRAP_OUT (`lines` true) a value
// that counts from the image end ("T", act_height) or its middle ("C",
// act_height / 2): base plus the number in the text, "T-1" being the last
// line. Empty when the text holds no such value.
std::optional<std::int64_t> read_value(std::string text, bool lines, std::int32_t height) {
    std::int64_t base = 0;
    if (lines) {
        const std::size_t t = text.find_first_of("Tt");
        const std::size_t c = text.find_first_of("Cc");
        const std::size_t letter = t != std::string::npos ? t : c;
        if (letter != std::string::npos) {
            base = t != std::string::npos ? height : height / 2;
            text.erase(letter, 1);
        }
        const std::size_t first = text.find_first_not_of(" \t");
        text = first == std::string::npos
                   ? ""
                   : text.substr(first, text.find_last_not_of(" \t") - first + 1);
        if (text.empty() && letter != std::string::npos) {
            return base;
        }
    }
    const std::optional<std::int64_t> n = parse_int(text, 10, INT32_MIN, INT32_MAX);
    if (!n) {
        return std::nullopt;
    }
    const std::int64_t value = base + *n;
    if (value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return value;
}

// What the file gave; unset fields get the defaults.
struct Given {
    std::optional<std::int32_t> offset_out[4];
    std::optional<std::int32_t> inc_off_out[4];
    std::optional<std::int32_t> offset_in;
    std::optional<std::int32_t> increment_in;
    std::optional<std::int32_t> increment_count;
};

class LaneSection {
public:
    LaneSection(const IniText& ini, std::string section, const CopyParams& port, const char* name,
                CopyLog* log)
        : ini_(ini), section_(std::move(section)), port_(port), name_(name), log_(log) {}

    // The value of `key`, logged as line_struct-><label>; a text that is no
    // value is logged and counts as absent.
    std::optional<std::int32_t> get(const std::string& key, bool lines,
                                    const std::string& label) const {
        const std::optional<std::string> text = ini_.value(section_, key);
        if (!text) {
            return std::nullopt;
        }
        const std::optional<std::int64_t> v = read_value(*text, lines, port_.act_height);
        if (!v) {
            logf(log_, COPY_LOG_ERROR, "%s: %s %s=%s in [%s] is no value, not used", kFunction,
                 name_, key.c_str(), text->c_str(), section_.c_str());
            return std::nullopt;
        }
        const auto value = static_cast<std::int32_t>(*v);
        logf(log_, COPY_LOG_DETAIL, "%s: %s line_struct->%s %d", kFunction, name_, label.c_str(),
             value);
        return value;
    }

private:
    const IniText& ini_;
    std::string section_;
    const CopyParams& port_;
    const char* name_;
    CopyLog* log_;
};

// Reads the lane section into `layout` (the fields read) and `given`.
void read_lanes(const IniText& ini, const CopyParams& port, const CameraIdent& camera,
                const char* name, CopyLog* log, line_struct* layout, Given* given) {
    char type_subtype[16];
    char type_only[8];
    char serial[16];
    std::snprintf(type_subtype, sizeof type_subtype, "%04x_%04x", camera.type, camera.subtype);
    std::snprintf(type_only, sizeof type_only, "%04x", camera.type);
    std::snprintf(serial, sizeof serial, "%u", camera.serial);
    std::string cam_name;
    const char* named = ini.has_section(type_subtype) ? type_subtype : type_only;
    if (const auto v = ini.value(named, "CAMNAME")) {
        cam_name = *v;
    }
    if (ini.has_section(serial)) {
        if (const auto v = ini.value(serial, "CAMNAME")) {
            cam_name = *v;
        }
    }
    cam_name = cam_name.substr(0, kCamNameMax);

    char lane_name[64];
    std::snprintf(lane_name, sizeof lane_name, "%sLANE_%1d", cam_name.c_str(), port.port_id);
    logf(log, COPY_LOG_DETAIL, "%s: %s lane_name is %s", kFunction, name, lane_name);

    const LaneSection lanes(ini, lane_name, port, name, log);
    if (const auto v = lanes.get("OUT_VALID", false, "out_valid")) {
        layout->out_valid = *v;
    }
    // Lanes beyond the fourth have no place in the layout.
    const int count = layout->out_valid < 4 ? layout->out_valid : 4;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        const std::string at = "[" + n + "]";
        given->offset_out[i] = lanes.get("OFFSET_OUT_" + n, true, "offset_out" + at);
        given->inc_off_out[i] = lanes.get("INC_OFF_OUT_" + n, false, "inc_off_out" + at);
        if (const auto v = lanes.get("WRAP_OUT_" + n, true, "wrap_out" + at)) {
            layout->wrap_out[i] = *v;
        }
        if (const auto v = lanes.get("INC_WRAP_OUT_" + n, false, "inc_wrap_out" + at)) {
            layout->inc_wrap_out[i] = *v;
        }
    }
    given->offset_in = lanes.get("OFFSET_IN", false, "offset_in");
    if (given->offset_in && *given->offset_in < 0) {
        given->offset_in.reset(); // a negative start line asks for the default
    }
    given->increment_in = lanes.get("INCREMENT_IN", false, "increment_in");
    given->increment_count = lanes.get("INCREMENT_COUNT", false, "increment_count");
}

} // namespace

std::uint32_t get_lane_struct_from_ini(const CopyParams& port, const char* ini_path,
                                       const CameraIdent& camera, line_struct* layout,
                                       CopyLog* log) {
    if (layout == nullptr) {
        return clhs_error(QVR_ERROR_WRONGVALUE);
    }
    const char* name = port.port_name != nullptr ? port.port_name : "";
    *layout = line_struct{};
    layout->out_valid = 1;
    for (int i = 0; i < 4; ++i) {
        layout->wrap_out[i] = -1;
        layout->inc_wrap_out[i] = 0;
    }
    Given given;

    std::uint32_t result = QVR_ERROR_LINE_STRUCTURE_FILE;
    const std::string path = ini_path != nullptr ? ini_path : "";
    if (!path.empty()) {
        logf(log, COPY_LOG_DETAIL, "%s: %s Load ini file %s", kFunction, name, path.c_str());
        int error = 0;
        if (const std::optional<std::string> text = read_text(path, &error)) {
            read_lanes(IniText(*text), port, camera, name, log, layout, &given);
            result = 0;
        } else {
            logf(log, COPY_LOG_ERROR, "%s: %s loading file %s failed %d", kFunction, name,
                 path.c_str(), error);
        }
    }

    // Defaults: C copy threads merge the ports' streams in one buffer, D
    // ports share the image (a divisor below 1 counts as 1).
    const std::int32_t c = port.copy_thread_count;
    const std::int32_t d = port.port_divisor > 1 ? port.port_divisor : 1;
    const bool merged = c >= 2;
    if (layout->out_valid > 4) {
        layout->out_valid = 4;
    }
    layout->offset_in = given.offset_in.value_or(merged ? port.port_id : 0);
    layout->increment_in = given.increment_in.value_or(merged ? c : 1);
    layout->increment_count = given.increment_count.value_or(merged ? c : d);
    layout->lines_in = merged ? port.act_height : port.act_height / d;
    for (int i = 0; i < 4; ++i) {
        layout->offset_out[i] = given.offset_out[i].value_or(port.port_id);
        layout->inc_off_out[i] = given.inc_off_out[i].value_or(merged ? c : d);
    }
    return result;
}

} // namespace qvr::clhs
