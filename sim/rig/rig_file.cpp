/*
 * Parses a rig file's line-based `key = value` text into a RigConfig: the cameras with their
 * memory devices and initial device content, plus a machine of PCI devices, grabber boards,
 * services and cables. Parser reads the text line by line and passes each key to the handler of
 * the section being read. A section is checked, given its defaults and appended only when the next
 * header appears or the text ends, and each [device] belongs to the [camera] above it. Cables name
 * boards that may appear later, so they wait until the whole text is read. Parsing stops at the
 * first error, which is reported as name:line: message.
 */
#include "sim/rig/rig_file.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "platform/file.h"
#include "platform/folders.h"
#include "sim/camera/camera.h"
#include "sim/camera/clhs_camera.h"
#include "sim/camera/faults.h"
#include "sim/camera/version_record.h"
#include "sim/image/frame_generator.h"

namespace qvr::sim {

namespace {

// Limits checked while reading: 64 cameras, 64 devices per camera, 64 PCI entries ([pci] and
// [board] together, since each board adds one), 64 MiB per device, names of 15 (device) and 31
// (camera) characters, 39 for info, and durations up to one hour in milliseconds.
constexpr std::size_t kMaxCameras = 64;
constexpr std::size_t kMaxDevices = 64;
constexpr std::uint32_t kMaxDeviceSize = 64u * 1024u * 1024u;
constexpr std::size_t kMaxNameLength = 15;
constexpr std::size_t kMaxCameraName = 31;
constexpr std::size_t kMaxInfoLength = 39;
constexpr std::uint32_t kMaxDurationMs = 3600u * 1000u;
constexpr std::size_t kMaxPciDevices = 64;
// Only cameras of this interface type may use the Camera Link HS keys and have cables.
constexpr std::uint16_t kClhsInterface = 7; // jov_clhs
// A Camera Link HS camera's restart answer stays readable in its command
// window this long (not scaled) before it goes away.
constexpr std::uint32_t kClhsRestartDelayUs = 100'000;

// Links an interface type number to the library name used for it in the rig file and in messages.
struct LibraryName {
    std::uint16_t type;
    const char* name;
};
// Some library names appear twice (2 and 5, 6 and 9): parsing a name gives the first type listed,
// and two cameras of one library name on one board collide whatever their type numbers.
constexpr LibraryName kLibraries[] = {
    {1, "jov_1394"}, {2, "jov_cl_ser"}, {3, "jov_usb"},  {4, "jov_gige"}, {5, "jov_cl_ser"},
    {6, "jov_usb3"}, {7, "jov_clhs"},   {8, "jov_coax"}, {9, "jov_usb3"}, {256, "jov_libusb"},
};

// Strips spaces, tabs and carriage returns, so CRLF files read like LF ones; an all-blank text
// gives an empty string.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Matches exactly and case-sensitively, so "Yes" is nullopt and the caller reports "expected yes
// or no".
std::optional<bool> parse_bool(const std::string& text) {
    if (text == "yes" || text == "true" || text == "1")
        return true;
    if (text == "no" || text == "false" || text == "0")
        return false;
    return std::nullopt;
}

// A comma-separated list, each item trimmed; empty for an empty text.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    // A blank text gives no items at all rather than one empty item.
    if (trim(text).empty())
        return items;
    std::size_t pos = 0;
    while (true) {
        const auto comma = text.find(',', pos);
        // Empty items between commas are kept: "a,,b" gives "a", "" and "b". With no comma left,
        // npos as the length takes the rest of the text.
        items.push_back(trim(text.substr(pos, comma == std::string::npos ? comma : comma - pos)));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return items;
}

// Pixel type names as the rig file spells them; matching is exact, so "Mono8" falls through to
// number parsing.
struct PixelTypeName {
    const char* name;
    std::uint32_t code;
};
constexpr PixelTypeName kPixelTypes[] = {
    {"mono8", pixel_type::Mono8},
    {"mono8s", pixel_type::Mono8s},
    {"bayerrgb8", pixel_type::BayerRGB8},
    {"mono10p", pixel_type::Mono10p},
    {"bayerrgb10p", pixel_type::BayerRGB10p},
    {"mono12p", pixel_type::Mono12p},
    {"bayerrgb12p", pixel_type::BayerRGB12p},
    {"mono14p", pixel_type::Mono14p},
    {"bayerrgb14p", pixel_type::BayerRGB14p},
    {"mono10", pixel_type::Mono10},
    {"mono12", pixel_type::Mono12},
    {"mono14", pixel_type::Mono14},
    {"mono16", pixel_type::Mono16},
};

// A board name: letters, digits, '_' and '-'.
bool valid_board_name(const std::string& name) {
    // The unsigned char parameter keeps bytes above 127 from reaching isalnum as negative values.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-';
    });
}

// "V02.10", "2.10" or "02.10": major and minor, each 0 to 255.
std::optional<std::pair<std::uint8_t, std::uint8_t>> parse_version(std::string text) {
    // A leading 'v' of either case is dropped; a text without a dot, or with either part above
    // 255, is rejected.
    if (!text.empty() && (text[0] == 'V' || text[0] == 'v'))
        text.erase(0, 1);
    const auto dot = text.find('.');
    if (dot == std::string::npos)
        return std::nullopt;
    const auto major = parse_number(text.substr(0, dot));
    const auto minor = parse_number(text.substr(dot + 1));
    if (!major || !minor || *major > 255 || *minor > 255)
        return std::nullopt;
    return std::make_pair(static_cast<std::uint8_t>(*major), static_cast<std::uint8_t>(*minor));
}

// 64-bit FNV-1a over the bytes. Camera fingerprints and default device seeds both come from it, so
// changing it changes every fingerprint and every generated device content.
std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Per-device settings that only shape the initial content.
struct ImageSpec {
    std::string file; // empty: generated
    std::optional<std::uint32_t> image_size;
    bool trailer = false;
    std::optional<std::uint32_t> seed;
    // Line of the [device] header, for errors about the image file found only when the camera
    // ends.
    int line = 0;
};

// Holds one parse: the section being read, the camera and device in progress, the pending machine,
// and the first error. The have_ flags record which keys appeared, because a zero value cannot
// tell "not given" from "given as 0", and several defaults and checks depend on that.
class Parser {
public:
    Parser(std::string name, std::string folder)
        : name_(std::move(name)), folder_(std::move(folder)) {}

    RigFileResult parse(const std::string& text) {
        std::size_t pos = 0;
        // `pos <= size` reads a last line without a newline; a text ending in '\n' gives one more
        // empty line, which handle_line skips. The loop stops at the first error.
        while (pos <= text.size() && error_.empty()) {
            const auto nl = text.find('\n', pos);
            const std::string raw =
                text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            ++line_;
            handle_line(raw);
            if (nl == std::string::npos)
                break;
            pos = nl + 1;
        }
        // The section open at the end of the text still has to be finished, then cables resolved;
        // each runs only while no error was recorded, so the reported error is the first one.
        if (error_.empty())
            finish_section();
        if (error_.empty())
            resolve_cables();
        if (error_.empty() && rig_.cameras.empty())
            fail_at(0, "no [camera] section");
        RigFileResult result;
        if (error_.empty())
            result.rig = std::move(rig_);
        else
            result.error = error_;
        return result;
    }

private:
    enum class Section { None, Rig, Camera, Device, Pci, Board, Service };

    void fail(const std::string& message) { fail_at(line_, message); }
    void fail_at(int line, const std::string& message) {
        // Only the first failure is kept, so the errors that follow from it cannot replace the
        // cause.
        if (error_.empty())
            error_ =
                name_ + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + message;
    }

    void handle_line(const std::string& raw) {
        std::string s = raw;
        // Comments: a whole line, or '#'/';' after a blank.
        for (std::size_t i = 0; i < s.size(); ++i) {
            // A '#' or ';' counts only at the start of the line or after a blank, so "name = a;b"
            // keeps ";b" in the value.
            if ((s[i] == '#' || s[i] == ';') && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) {
                s.erase(i);
                break;
            }
        }
        s = trim(s);
        if (s.empty())
            return;
        if (s.front() == '[') {
            if (s.back() != ']') {
                fail("section header without ']'");
                return;
            }
            // The name inside the brackets is trimmed: "[ camera ]" is a camera section.
            start_section(trim(s.substr(1, s.size() - 2)));
            return;
        }
        const auto eq = s.find('=');
        if (eq == std::string::npos) {
            fail("expected 'key = value'");
            return;
        }
        const std::string key = trim(s.substr(0, eq));
        const std::string value = trim(s.substr(eq + 1));
        if (key.empty()) {
            fail("empty key");
            return;
        }
        // seen_keys_ is cleared at every header, so a key may repeat across sections but not
        // within one; a [device] has its own key set, apart from its camera's.
        if (!seen_keys_.insert(key).second) {
            fail("key '" + key + "' given twice in this section");
            return;
        }
        // The keys of the camera being read and of its devices are already trimmed and free of
        // comments here, so reformatting or commenting the file keeps the fingerprint, while
        // reordering keys or changing a value changes it.
        if (have_camera_)
            camera_text_ += key + "=" + value + "\n";
        switch (section_) {
        case Section::None:
            fail("'" + key + "' outside a section");
            break;
        case Section::Rig:
            rig_key(key, value);
            break;
        case Section::Camera:
            camera_key(key, value);
            break;
        case Section::Device:
            device_key(key, value);
            break;
        case Section::Pci:
            pci_key(key, value);
            break;
        case Section::Board:
            board_key(key, value);
            break;
        case Section::Service:
            service_key(key, value);
            break;
        }
    }

    // Ends the section being read (a camera ends with its last device).
    void finish_section() {
        // Both [camera] and [device] finish the whole camera; the [device] header itself does not
        // call this, so devices join the camera above them.
        switch (section_) {
        case Section::Pci:
            finish_pci();
            break;
        case Section::Board:
            finish_board();
            break;
        case Section::Service:
            finish_service();
            break;
        case Section::Camera:
        case Section::Device:
            finish_camera();
            break;
        default:
            break;
        }
    }

    void start_section(const std::string& name) {
        seen_keys_.clear();
        // Every header except [device] closes the section before it.
        if (name != "device")
            finish_section();
        if (!error_.empty())
            return;
        // [rig] is accepted only as the first header of the file; seen_section_ turns true even
        // when the header fails.
        const bool first = !seen_section_;
        seen_section_ = true;
        if (name == "rig") {
            if (!first) {
                fail("[rig] must come first");
                return;
            }
            section_ = Section::Rig;
        } else if (name == "pci" || name == "board") {
            // [board] sections count against this limit too, because finish_board appends a PCI
            // entry for each board.
            if (machine_.pci.size() >= kMaxPciDevices) {
                fail("more than 64 PCI devices");
                return;
            }
            section_ = name == "pci" ? Section::Pci : Section::Board;
            section_line_ = line_;
            pci_ = PciConfig{};
            board_ = BoardConfig{};
            board_raw_.clear();
            // The vendor and device flags are shared by [pci] and [board], so both kinds of
            // section start from cleared flags.
            have_vendor_ = have_device_id_ = have_ports_ = have_board_serial_ = false;
        } else if (name == "service") {
            section_ = Section::Service;
            section_line_ = line_;
            service_ = ServiceConfig{};
            have_service_state_ = false;
        } else if (name == "camera") {
            if (rig_.cameras.size() >= kMaxCameras) {
                fail("more than 64 cameras");
                return;
            }
            section_ = Section::Camera;
            // A new camera clears every per-camera state, including its Camera Link HS settings
            // and its pending cables.
            camera_ = CameraConfig{};
            have_camera_ = true;
            camera_line_ = line_;
            have_serial_ = false;
            images_.clear();
            camera_text_.clear();
            clhs_ = ClhsConfig{};
            clhs_key_.clear();
            have_camera_ports_ = have_restart_delay_ = false;
            camera_cables_.clear();
        } else if (name == "device") {
            if (!have_camera_) {
                fail("[device] before any [camera]");
                return;
            }
            // A [device] header closes the previous device of the same camera before the new one
            // starts.
            finish_device();
            if (camera_.devices.size() >= kMaxDevices) {
                fail("more than 64 devices in one camera");
                return;
            }
            section_ = Section::Device;
            device_ = DeviceConfig{};
            have_device_ = true;
            device_line_ = line_;
            have_devcode_ = have_size_ = false;
            image_ = ImageSpec{};
            image_.line = line_;
        } else {
            fail("unknown section [" + name + "]");
        }
        // Appended after the clear at [camera], so a camera's fingerprint text starts with its own
        // header; text added for later non-camera sections is dropped at the next [camera].
        camera_text_ += "[" + name + "]\n";
    }

    template <typename T>
    bool number(const std::string& key, const std::string& value, T& out, std::uint64_t max) {
        // The bound is checked on the full value before the cast, so a value too large is rejected
        // instead of cut down: bits_per_pixel = 65 fails. The result lets callers set a have_ flag
        // only on success.
        const auto v = parse_number(value);
        if (!v || *v > max) {
            fail(key + ": expected a number up to " + std::to_string(max));
            return false;
        }
        out = static_cast<T>(*v);
        return true;
    }

    bool boolean(const std::string& key, const std::string& value, bool& out) {
        const auto b = parse_bool(value);
        if (!b) {
            fail(key + ": expected yes or no");
            return false;
        }
        out = *b;
        return true;
    }

    void rig_key(const std::string& key, const std::string& value) {
        if (key == "time_scale") {
            char* end = nullptr;
            // The whole value must parse as a double, so "2x" fails; `!(f >= 0)` rejects both
            // negatives and NaN.
            const double f = std::strtod(value.c_str(), &end);
            if (value.empty() || end != value.c_str() + value.size() || !(f >= 0) || f > 1000)
                fail("time_scale: expected a number from 0 to 1000");
            else
                rig_.time_scale = f;
        } else {
            fail("unknown key '" + key + "' in [rig]");
        }
    }

    void camera_key(const std::string& key, const std::string& value) {
        CameraConfig& c = camera_;
        if (key == "serial") {
            // have_serial_ stays false when the value does not parse, so finish_camera reports the
            // missing serial too.
            have_serial_ = number(key, value, c.serial, 0xFFFFFFFFu);
        } else if (key == "type") {
            number(key, value, c.type, 0xFFFF);
        } else if (key == "subtype") {
            number(key, value, c.subtype, 0xFFFF);
        } else if (key == "variant") {
            number(key, value, c.variant, 0xFFFF);
        } else if (key == "name") {
            if (value.size() > kMaxCameraName)
                fail("name: at most 31 characters");
            c.name = value;
        } else if (key == "interface") {
            // Accepts a library name from kLibraries or a type number listed there.
            const auto type = parse_interface(value);
            if (!type)
                fail("interface: expected a library name (jov_usb, ...) or type number");
            else
                c.interface_type = *type;
        } else if (key == "board") {
            number(key, value, c.board, 0xFF);
        } else if (key == "older_firmware") {
            boolean(key, value, c.older_firmware);
        } else if (key == "reboot_no_answer") {
            boolean(key, value, c.reboot_no_answer);
        } else if (key == "mode") {
            if (value == "application")
                c.initial_mode = CameraMode::Application;
            else if (value == "bootloader")
                c.initial_mode = CameraMode::Bootloader;
            else
                fail("mode: expected application or bootloader");
        } else if (key == "validated") {
            boolean(key, value, c.initially_validated);
        } else if (key == "width") {
            number(key, value, c.width, 0xFFFF);
        } else if (key == "height") {
            number(key, value, c.height, 0xFFFF);
        } else if (key == "bits_per_pixel") {
            number(key, value, c.bits_per_pixel, 64);
        } else if (key == "latency_us") {
            number(key, value, c.timing.latency_us, 1000000);
        } else if (key == "read_us") {
            number(key, value, c.timing.read_us, 1000000);
        } else if (key == "reboot_ms") {
            number(key, value, c.timing.reboot_ms, kMaxDurationMs);
        } else if (key == "switch_ms") {
            number(key, value, c.timing.switch_ms, kMaxDurationMs);
        } else if (key == "restart_delay_ms") {
            // Given in milliseconds and stored in microseconds; the 60000 cap keeps ms * 1000 at
            // 60,000,000 at most, inside 32 bits. have_restart_delay_ keeps finish_clhs from
            // putting its default over it.
            std::uint32_t ms = 0;
            if (number(key, value, ms, 60000)) {
                c.timing.restart_delay_us = ms * 1000;
                have_restart_delay_ = true;
            }
        } else if (clhs_camera_key(key, value)) {
            if (clhs_key_.empty()) {
                clhs_key_ = key;
                clhs_key_line_ = line_;
            }
        } else {
            fail("unknown key '" + key + "' in [camera]");
        }
    }

    // Keys of Camera Link HS cameras; false for a key that is not one.
    bool clhs_camera_key(const std::string& key, const std::string& value) {
        ClhsConfig& h = clhs_;
        // Matches exactly cable0 to cable7; the digit is the camera port.
        if (key.rfind("cable", 0) == 0 && key.size() == 6 && key[5] >= '0' && key[5] <= '7') {
            // "siso0:1" gives board "siso0" and port 1. colon == 0 rejects an empty board name;
            // whether the board exists is checked only in resolve_cables.
            const auto colon = value.find(':');
            const auto port =
                colon == std::string::npos ? std::nullopt : parse_number(value.substr(colon + 1));
            if (!port || *port > 255 || colon == 0) {
                fail(key + ": expected BOARD:PORT, for example siso0:1");
                return true;
            }
            // The camera's index is filled in by finish_clhs.
            camera_cables_.push_back({static_cast<std::uint32_t>(key[5] - '0'),
                                      value.substr(0, colon), static_cast<std::uint32_t>(*port),
                                      line_});
        } else if (key == "abrm_vendor" || key == "abrm_model" || key == "device_version") {
            if (value.size() > 63)
                fail(key + ": at most 63 characters");
            (key == "abrm_vendor"  ? h.vendor
             : key == "abrm_model" ? h.model
                                   : h.device_version) = value;
        } else if (key == "camera_ports") {
            if (number(key, value, h.camera_ports, 8) && h.camera_ports == 0)
                fail("camera_ports: 1 to 8");
            have_camera_ports_ = true;
        } else if (key == "port_ids") {
            h.port_ids.clear();
            for (const std::string& item : split_list(value)) {
                std::uint32_t id = 0;
                if (!number(key, item, id, 0xFFFFFFFFu))
                    return true;
                h.port_ids.push_back(id);
            }
        } else if (key == "configs") {
            h.configs.clear();
            for (const std::string& item : split_list(value)) {
                // An item starting with 0x is a raw entry of any size; other items are port counts
                // of 1 to 8 turned into entries by clhs_config_entry, and 0 stays 0 as an empty
                // place. "2, 0" gives the entry for two ports and then 0.
                const bool raw =
                    item.size() > 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X');
                const auto v = parse_number(item);
                if (!v || (!raw && *v > 8)) {
                    fail("configs: expected port counts (1 to 8, 0 for an empty place) or 0x "
                         "entries, comma-separated");
                    return true;
                }
                h.configs.push_back(
                    raw || *v == 0 ? *v : clhs_config_entry(static_cast<std::uint32_t>(*v)));
            }
            // The count is checked once the whole list is read.
            if (h.configs.size() > kClhsConfigEntries)
                fail("configs: at most 32 entries");
        } else if (key == "actual_config") {
            // actual_config must be a position of the configuration table.
            number(key, value, h.actual_config, kClhsConfigEntries - 1);
        } else if (key == "num_configs") {
            std::uint32_t n = 0;
            if (number(key, value, n, 0xFFFFFFFFu))
                h.num_configs = n;
        } else if (key == "image_width") {
            number(key, value, h.image_width, 0xFFFF);
        } else if (key == "image_height") {
            number(key, value, h.image_height, 0xFFFF);
        } else if (key == "pixel_type") {
            // A named pixel type wins; anything else must be a plain number.
            const auto named =
                std::find_if(std::begin(kPixelTypes), std::end(kPixelTypes),
                             [&](const PixelTypeName& p) { return value == p.name; });
            if (named != std::end(kPixelTypes))
                h.pixel_type = named->code;
            else
                number(key, value, h.pixel_type, 0xFFFFFFFFu);
        } else if (key == "alignment") {
            if (value == "msb" || value == "lsb")
                h.lsb_aligned = value == "lsb";
            else
                fail("alignment: expected msb or lsb");
        } else if (key == "bin_h" || key == "bin_v" || key == "dec_h" || key == "dec_v" ||
                   key == "width_max" || key == "height_max") {
            // The reference is chosen by key, so all six keys share one number check.
            std::uint32_t& field = key == "bin_h"       ? h.bin_h
                                   : key == "bin_v"     ? h.bin_v
                                   : key == "dec_h"     ? h.dec_h
                                   : key == "dec_v"     ? h.dec_v
                                   : key == "width_max" ? h.width_max
                                                        : h.height_max;
            number(key, value, field, 0xFFFFFFFFu);
        } else if (key == "meta_mode") {
            number(key, value, h.meta_mode, 1);
        } else if (key == "meta_size") {
            number(key, value, h.meta_size, 0xFFFF);
        } else if (key == "timestamp_mode") {
            number(key, value, h.timestamp_mode, 3);
        } else if (key == "double_image") {
            number(key, value, h.double_image, 0xFFFF);
        } else if (key == "setup_type") {
            number(key, value, h.setup_type, 0xFFFF);
        } else if (key == "roi") {
            const auto items = split_list(value);
            std::array<std::uint16_t, 4> roi{};
            // Exactly four items are needed, and h.roi changes only once all four parse.
            if (items.size() != 4) {
                fail("roi: expected x0, y0, x1, y1");
                return true;
            }
            for (std::size_t i = 0; i < 4; ++i)
                if (!number(key, items[i], roi[i], 0xFFFF))
                    return true;
            h.roi = roi;
        } else if (key == "hwio") {
            h.hwio = split_list(value);
            // Each signal name is checked after the whole list is stored.
            for (const std::string& name : h.hwio)
                if (name.size() > 23)
                    fail("hwio: signal names of at most 23 characters");
        } else if (key == "trigger_enabled") {
            boolean(key, value, h.trigger_enabled);
        } else if (key == "trigger_mode") {
            number(key, value, h.trigger_mode, 0xFFFF);
        } else if (key == "camera_status") {
            number(key, value, h.status, 0xFFFFFFFFu);
        } else if (key == "unsupported") {
            h.unsupported.clear();
            for (const std::string& item : split_list(value)) {
                std::uint16_t word = 0;
                if (!number(key, item, word, 0xFFFF))
                    return true;
                h.unsupported.push_back(word);
            }
        } else if (key == "frame_period_us") {
            number(key, value, h.frame_period_us, 60'000'000);
        } else if (key == "link_up_ms") {
            number(key, value, h.link_up_ms, kMaxDurationMs);
        } else if (key == "register_us") {
            number(key, value, h.register_us, 1'000'000);
        } else if (key == "readout") {
            if (value == "linear")
                h.readout = Readout::Linear;
            else if (value == "centre-out")
                h.readout = Readout::CentreOut;
            else if (value == "bottom-up")
                h.readout = Readout::BottomUp;
            else
                fail("readout: expected linear, centre-out or bottom-up");
        } else if (key == "lanes") {
            if (number(key, value, h.lanes, 8) && h.lanes == 0)
                fail("lanes: 1 to 8");
        } else if (key == "pattern") {
            if (value == "moving" || value == "static")
                h.pattern = value == "static" ? Pattern::Static : Pattern::Moving;
            else
                fail("pattern: expected moving or static");
        } else if (key == "stuck") {
            h.stuck.clear();
            for (const std::string& item : split_list(value)) {
                // "10:20:4095" gives x 10, y 20, value 4095. c2 is npos whenever either colon is
                // missing, so "10:20" is rejected.
                const auto c1 = item.find(':');
                const auto c2 = c1 == std::string::npos ? c1 : item.find(':', c1 + 1);
                StuckPixel px;
                if (c2 == std::string::npos || !number(key, item.substr(0, c1), px.x, 0xFFFF) ||
                    !number(key, item.substr(c1 + 1, c2 - c1 - 1), px.y, 0xFFFF) ||
                    !number(key, item.substr(c2 + 1), px.value, 0xFFFF)) {
                    fail("stuck: expected x:y:value, comma-separated");
                    return true;
                }
                h.stuck.push_back(px);
            }
        } else {
            return false;
        }
        return true;
    }

    void pci_key(const std::string& key, const std::string& value) {
        // Both vendor and device are required; finish_pci checks the flags.
        if (key == "vendor")
            have_vendor_ = number(key, value, pci_.vendor, 0xFFFF);
        else if (key == "device")
            have_device_id_ = number(key, value, pci_.device, 0xFFFF);
        else if (key == "problem")
            boolean(key, value, pci_.problem);
        else
            fail("unknown key '" + key + "' in [pci]");
    }

    void board_key(const std::string& key, const std::string& value) {
        BoardConfig& b = board_;
        if (key == "name") {
            if (!valid_board_name(value))
                fail("name: letters, digits, '_' and '-'");
            b.name = value;
        } else if (key == "vendor") {
            const auto v = parse_vendor(value);
            if (!v)
                fail("vendor: expected siso, kaya or dalsa");
            else
                b.vendor = *v;
            // A vendor that fails to parse leaves have_vendor_ false, so finish_board also reports
            // it as missing.
            have_vendor_ = v.has_value();
        } else if (key == "device") {
            have_device_id_ = number(key, value, b.device, 0xFFFF);
        } else if (key == "problem") {
            boolean(key, value, b.problem);
        } else if (key == "ports") {
            have_ports_ = number(key, value, b.ports, 8);
            if (have_ports_ && b.ports == 0)
                fail("ports: 1 to 8");
        } else if (key == "serial") {
            have_board_serial_ = number(key, value, b.serial, 0xFFFFFFFFu);
        } else {
            // Other keys depend on the vendor, which may come later in the section, so they are
            // kept with their lines and checked in finish_board.
            board_raw_.push_back({key, value, line_});
        }
    }

    void service_key(const std::string& key, const std::string& value) {
        if (key == "name") {
            // The name must be non-empty, contain no '/' and not be "." or "..".
            if (value.empty() || value.find('/') != std::string::npos || value == "." ||
                value == "..")
                fail("name: a service name without '/'");
            service_.name = value;
        } else if (key == "state") {
            if (value == "running" || value == "stopped")
                service_.state = value == "running" ? ServiceRun::Running : ServiceRun::Stopped;
            else
                fail("state: expected running or stopped");
            have_service_state_ = true;
        } else {
            fail("unknown key '" + key + "' in [service]");
        }
    }

    void finish_pci() {
        section_ = Section::None;
        // Errors about a whole section point at its header line.
        if (!have_vendor_ || !have_device_id_)
            return fail_at(section_line_, "[pci] needs vendor and device");
        machine_.pci.push_back(pci_);
    }

    void finish_board() {
        section_ = Section::None;
        BoardConfig& b = board_;
        if (b.name.empty())
            return fail_at(section_line_, "[board] without name");
        if (!have_vendor_)
            return fail_at(section_line_, "board " + b.name + ": vendor missing");
        for (const BoardConfig& other : machine_.boards)
            if (other.name == b.name)
                return fail_at(section_line_, "board name " + b.name + " used twice");
        // Without a device key each vendor gets its own default device id; the ports default is 2
        // for Siso boards and 4 for the others.
        if (!have_device_id_)
            b.device = b.vendor == Vendor::Siso   ? 0x0752
                       : b.vendor == Vendor::Kaya ? 0x1000
                                                  : 0xF811;
        if (!have_ports_)
            b.ports = b.vendor == Vendor::Siso ? 2 : 4;
        if (!have_board_serial_)
            b.serial = 1000 + static_cast<std::uint32_t>(machine_.boards.size());
        // Each kept key must be one of board_keys() for this vendor, and must match its kind
        // before it is stored.
        for (const RawValue& raw : board_raw_) {
            const auto& keys = board_keys();
            const auto known = std::find_if(keys.begin(), keys.end(), [&](const BoardKey& k) {
                return k.vendor == b.vendor && raw.key == k.key;
            });
            if (known == keys.end())
                return fail_at(raw.line, "unknown key '" + raw.key + "' for a " +
                                             vendor_name(b.vendor) + " board");
            if (known->kind == BoardKey::Kind::Number && !parse_number(raw.value))
                return fail_at(raw.line, raw.key + ": expected a number");
            // command_feature takes CntrlCom, none, or CntrlCmd:<length> with a length from 1 to
            // 0xFFFF; value_or(0) makes an unparsable or zero length fail the same way.
            if (raw.key == "command_feature" && raw.value != "CntrlCom" && raw.value != "none" &&
                (raw.value.rfind("CntrlCmd:", 0) != 0 ||
                 !parse_number(raw.value.substr(9)).value_or(0) ||
                 *parse_number(raw.value.substr(9)) > 0xFFFF))
                return fail_at(raw.line, "command_feature: expected CntrlCmd:<length>, CntrlCom "
                                         "or none");
            // Wrapping both sides in '|' makes the match cover a whole choice: with choices
            // "a|bc", the value "b" is not found.
            if (known->kind == BoardKey::Kind::Choice &&
                ("|" + std::string(known->choices) + "|").find("|" + raw.value + "|") ==
                    std::string::npos)
                return fail_at(raw.line, raw.key + ": expected one of " + known->choices);
        }
        // Every key of the vendor gets a value, in board_keys() order: the one given, else its
        // fallback, else one derived from the board.
        for (const BoardKey& k : board_keys()) {
            if (k.vendor != b.vendor)
                continue;
            const auto given = std::find_if(board_raw_.begin(), board_raw_.end(),
                                            [&](const RawValue& r) { return r.key == k.key; });
            std::string value;
            if (given != board_raw_.end())
                value = given->value;
            else if (k.fallback)
                value = k.fallback;
            else if (std::string(k.key) == "acq_resources")
                value = std::to_string(2 * b.ports);
            else if (std::string(k.key) == "pid")
                value = std::to_string(b.device);
            else
                value = std::to_string(b.ports); // max_links, video_lanes, cam_resources
            b.values.emplace_back(k.key, value);
        }
        // Board and PCI entry point at each other by index: pci_index is this entry's place in
        // machine_.pci, pci.board the board's place in machine_.boards.
        b.pci_index = machine_.pci.size();
        PciConfig pci;
        pci.vendor = vendor_pci_id(b.vendor);
        pci.device = b.device;
        pci.problem = b.problem;
        pci.board = machine_.boards.size();
        machine_.pci.push_back(pci);
        machine_.boards.push_back(std::move(b));
    }

    void finish_service() {
        section_ = Section::None;
        // Service names must be unique, and both name and state must be given.
        if (service_.name.empty() || !have_service_state_)
            return fail_at(section_line_, "[service] needs name and state");
        for (const ServiceConfig& other : machine_.services)
            if (other.name == service_.name)
                return fail_at(section_line_, "service " + service_.name + " given twice");
        machine_.services.push_back(service_);
    }

    // Cables name boards that may come later in the file: resolved at the end.
    void resolve_cables() {
        // Runs once after all sections, when every board is known; the first bad cable ends the
        // parse.
        for (const PendingCable& p : cables_) {
            const auto board =
                std::find_if(machine_.boards.begin(), machine_.boards.end(),
                             [&](const BoardConfig& b) { return b.name == p.board; });
            if (board == machine_.boards.end())
                return fail_at(p.line,
                               "cable" + std::to_string(p.camera_port) + ": no board " + p.board);
            // Reports the board's range, for example "board siso0 has ports 0 to 1".
            if (p.board_port >= board->ports)
                return fail_at(p.line, "cable" + std::to_string(p.camera_port) + ": board " +
                                           p.board + " has ports 0 to " +
                                           std::to_string(board->ports - 1));
            CableConfig c;
            c.camera = p.camera;
            c.camera_port = p.camera_port;
            c.board = static_cast<std::size_t>(board - machine_.boards.begin());
            c.board_port = p.board_port;
            // A board port takes one cable across all cameras.
            for (const CableConfig& other : machine_.cables)
                if (other.board == c.board && other.board_port == c.board_port)
                    return fail_at(p.line,
                                   "two cables on " + p.board + ":" + std::to_string(p.board_port));
            machine_.cables.push_back(c);
        }
        // The machine joins the rig only after every cable resolves, so this must stay the last
        // step.
        rig_.machine = std::move(machine_);
    }

    void device_key(const std::string& key, const std::string& value) {
        DeviceConfig& d = device_;
        if (key == "name") {
            // The name is still stored after a length error, but the first error already ends the
            // parse.
            if (value.empty() || value.size() > kMaxNameLength)
                fail("name: 1 to 15 characters");
            d.name = value;
        } else if (key == "devcode") {
            have_devcode_ = number(key, value, d.devcode, 0xFFFFFFFFu);
        } else if (key == "kind") {
            if (value == "flash")
                d.kind = DeviceKind::Flash;
            else if (value == "eeprom")
                d.kind = DeviceKind::Eeprom;
            else
                fail("kind: expected flash or eeprom");
        } else if (key == "size") {
            have_size_ = number(key, value, d.size, kMaxDeviceSize);
            if (have_size_ && d.size == 0) {
                fail("size: must not be 0");
                have_size_ = false;
            }
        } else if (key == "offset") {
            number(key, value, d.addr_offset, 0xFFFFFFFFu);
        } else if (key == "erase_ms") {
            number(key, value, d.erase_ms, kMaxDurationMs);
        } else if (key == "write_us") {
            number(key, value, d.write_us, 1000000);
        } else if (key == "bootloader_only") {
            boolean(key, value, d.bootloader_only);
        } else if (key == "needs_validation") {
            boolean(key, value, d.needs_validation);
        } else if (key == "listed") {
            boolean(key, value, d.listed);
        } else if (key == "version") {
            const auto v = parse_version(value);
            if (!v)
                fail("version: expected V<major>.<minor>, for example V01.05");
            else {
                d.version.major = v->first;
                d.version.minor = v->second;
            }
        } else if (key == "variant") {
            number(key, value, d.version.variant, 0xFFFF);
        } else if (key == "version_record") {
            if (value == "marker")
                d.version_source = VersionSource::Marker;
            else if (value == "none")
                d.version_source = VersionSource::None;
            else if (value.rfind("offset:", 0) == 0) {
                d.version_source = VersionSource::Offset;
                number(key, value.substr(7), d.version_offset, 0xFFFFFFFFu);
            } else
                fail("version_record: expected marker, none or offset:<number>");
        } else if (key == "info") {
            if (value.size() > kMaxInfoLength)
                fail("info: at most 39 characters");
            d.info = value;
        } else if (key == "image") {
            // "generate" and an empty file both mean generated content; any other value is a path
            // read in build_content.
            image_.file = value == "generate" ? std::string() : value;
        } else if (key == "image_size") {
            std::uint32_t n = 0;
            if (number(key, value, n, kMaxDeviceSize))
                image_.image_size = n;
        } else if (key == "trailer") {
            boolean(key, value, image_.trailer);
        } else if (key == "seed") {
            std::uint32_t n = 0;
            if (number(key, value, n, 0xFFFFFFFFu))
                image_.seed = n;
        } else {
            fail("unknown key '" + key + "' in [device]");
        }
    }

    void finish_device() {
        // Runs at each [device] header and when the camera ends; clearing have_device_ makes a
        // second call do nothing, and an earlier error skips all checks.
        if (!have_device_ || !error_.empty())
            return;
        have_device_ = false;
        DeviceConfig& d = device_;
        const int at = device_line_;
        if (d.name.empty())
            return fail_at(at, "[device] without name");
        if (!have_devcode_)
            return fail_at(at, "device " + d.name + ": devcode missing");
        if (!have_size_)
            return fail_at(at, "device " + d.name + ": size missing");
        const std::uint16_t word = static_cast<std::uint16_t>(d.devcode & 0xFFFFu);
        // The low word must be free as a command: devcode 0x12340081 has low word 0x0081 with bit
        // 7 set and is rejected.
        if (word == 0 || (word & 0x00C0u) != 0 || is_firmware_command(word))
            return fail_at(at, "device " + d.name +
                                   ": the low 16 bits of devcode must be a free command word "
                                   "(not 0, bits 6 and 7 clear, not a firmware command)");
        // Computed in 64 bits so the sum cannot wrap: offset 0xFFFF0000 with size 0x20000 reaches
        // 0x100010000 and fails.
        if (std::uint64_t{d.addr_offset} + d.size > 0x100000000ull)
            return fail_at(at, "device " + d.name + ": offset + size beyond 4 GiB");
        for (const DeviceConfig& other : camera_.devices) {
            if (other.name == d.name)
                return fail_at(at, "device name " + d.name + " used twice in this camera");
            if ((other.devcode & 0xFFFFu) == word)
                return fail_at(at, "device " + d.name + ": devcode low word used twice");
        }
        // version_offset <= size is checked first, so the subtraction cannot wrap; four bytes must
        // fit, so size 0x100 with offset 0xFD fails.
        if (d.version_source == VersionSource::Offset &&
            (d.version_offset > d.size || d.size - d.version_offset < 4))
            return fail_at(at, "device " + d.name + ": version record offset beyond the device");
        if (image_.trailer && d.size < kTrailerSumOffset + 4)
            return fail_at(at, "device " + d.name + ": a trailer needs at least 0xF7FF8 bytes");
        // A device without info gets its name plus " flash" or " eeprom".
        if (d.info.empty())
            d.info = d.name + (d.kind == DeviceKind::Flash ? " flash" : " eeprom");
        camera_.devices.push_back(d);
        // images_ stays index for index with camera_.devices; build_content relies on that.
        images_.push_back(image_);
    }

    void finish_camera() {
        // have_camera_ turns false on the first call, so a second call does nothing.
        if (!have_camera_ || !error_.empty())
            return;
        // The camera's last device is closed here, since no [device] header follows it.
        finish_device();
        if (!error_.empty())
            return;
        have_camera_ = false;
        CameraConfig& c = camera_;
        if (!have_serial_)
            return fail_at(camera_line_, "[camera] without serial");
        // A camera without a name is called "camera <serial>".
        if (c.name.empty())
            c.name = "camera " + std::to_string(c.serial);
        const bool clhs = c.interface_type == kClhsInterface;
        // The error points at the first Camera Link HS key, since it is that key and not the
        // header that is wrong.
        if (!clhs && !clhs_key_.empty())
            return fail_at(clhs_key_line_, clhs_key_ + ": a key of Camera Link HS cameras "
                                                       "(interface = jov_clhs)");
        if (clhs && !finish_clhs(c))
            return;
        for (const CameraConfig& other : rig_.cameras) {
            if (other.serial == c.serial)
                return fail_at(camera_line_, "serial " + std::to_string(c.serial) + " used twice");
            // Camera Link HS cameras skip the board check. The comparison is by library name, so
            // types that share a library conflict on the same board.
            if (!clhs &&
                interface_library_name(other.interface_type) ==
                    interface_library_name(c.interface_type) &&
                other.board == c.board)
                return fail_at(camera_line_, "two cameras on " +
                                                 interface_library_name(c.interface_type) +
                                                 " board " + std::to_string(c.board));
        }
        // Device content is built after all checks, so image files are read only for a camera that
        // passed them.
        for (std::size_t i = 0; i < c.devices.size(); ++i)
            if (!build_content(c, i))
                return;
        char hex[17];
        // 16 lowercase hex digits of the normalised camera text; the text holds the image key but
        // not the bytes of the file it names.
        std::snprintf(hex, sizeof hex, "%016llx",
                      static_cast<unsigned long long>(fnv1a(camera_text_)));
        c.fingerprint = hex;
        rig_.cameras.push_back(std::move(camera_));
    }

    // Defaults and checks of a Camera Link HS camera.
    bool finish_clhs(CameraConfig& c) {
        ClhsConfig& h = clhs_;
        // highest is one past the highest cabled camera port: cable0 and cable2 give 3, which
        // becomes camera_ports when none is given.
        std::uint32_t highest = 0;
        for (const PendingCable& p : camera_cables_)
            highest = std::max(highest, p.camera_port + 1);
        if (!have_camera_ports_)
            h.camera_ports = std::max<std::uint32_t>(1, highest);
        // With no configs key, the table gets one entry for all camera ports, capped at
        // kClhsMaxCameraPorts.
        if (h.configs.empty())
            h.configs.push_back(clhs_config_entry(std::min(h.camera_ports, kClhsMaxCameraPorts)));
        if (h.port_ids.size() > h.camera_ports) {
            fail_at(camera_line_, "port_ids: more ids than camera ports");
            return false;
        }
        std::set<std::uint32_t> cabled;
        for (const PendingCable& p : camera_cables_) {
            // A cable must land on a camera port that exists, within the same cap.
            if (p.camera_port >= std::min(h.camera_ports, kClhsMaxCameraPorts)) {
                fail_at(p.line,
                        "cable" + std::to_string(p.camera_port) +
                            ": the camera has camera ports 0 to " +
                            std::to_string(std::min(h.camera_ports, kClhsMaxCameraPorts) - 1));
                return false;
            }
            cabled.insert(p.camera_port);
            PendingCable q = p;
            // The index this camera will get when finish_camera appends it; any later failure ends
            // the parse, so no cable can keep a wrong index.
            q.camera = rig_.cameras.size();
            cables_.push_back(q);
        }
        // The default is not scaled by time_scale.
        if (!have_restart_delay_)
            c.timing.restart_delay_us = kClhsRestartDelayUs;
        // Copied into c before the frame check, since clhs_frame_settings reads the settings from
        // c.
        c.clhs = h;
        // The frames must be ones the frame generator can make, in every
        // configuration the camera can be switched to.
        std::set<std::uint32_t> reachable = {h.actual_config};
        // actual_config is checked even if its place is empty or beyond the table; empty places
        // are not checked. check_frame_settings returns an empty text when the settings are
        // usable.
        for (std::uint32_t k = 0; k < h.configs.size(); ++k)
            if (h.configs[k] != 0)
                reachable.insert(k);
        for (std::uint32_t k : reachable) {
            const std::string why = check_frame_settings(clhs_frame_settings(c, k, h.lsb_aligned));
            if (!why.empty()) {
                fail_at(camera_line_, "camera " + std::to_string(c.serial) + ": frames: " + why);
                return false;
            }
        }
        return true;
    }

    bool build_content(CameraConfig& c, std::size_t i) {
        DeviceConfig& d = c.devices[i];
        const ImageSpec& img = images_[i];
        if (img.file.empty()) {
            // The default seed hashes serial and device name, so each device of each camera gets
            // its own stable content.
            const std::uint32_t seed = img.seed.value_or(
                static_cast<std::uint32_t>(fnv1a(std::to_string(c.serial) + d.name)));
            // Without image_size, generated content fills half the device: size 0x100000 gives
            // 0x80000 bytes.
            const std::uint32_t size = img.image_size.value_or(d.size / 2);
            d.initial = std::make_shared<const std::vector<std::uint8_t>>(
                make_sample_content(d, size, seed, img.trailer));
            return true;
        }
        // Relative paths are taken from the rig file's folder.
        const std::string path =
            img.file.front() == '/' ? img.file : platform::join_path(folder_, img.file);
        // The device size is passed as the read limit; a file larger than the device gives no data
        // and fails.
        const auto data = platform::read_file(path, d.size);
        if (!data) {
            fail_at(img.line, "device " + d.name + ": image " + path +
                                  " cannot be read or is larger than the device");
            return false;
        }
        // Content always fills the whole device, and bytes past the file are 0xFF.
        auto content = std::make_shared<std::vector<std::uint8_t>>(d.size, 0xFF);
        std::copy(data->begin(), data->end(), content->begin());
        d.initial = std::move(content);
        return true;
    }

    // A board key kept until the board's vendor is known.
    struct RawValue {
        std::string key;
        std::string value;
        int line = 0;
    };
    // A cable as written; camera is filled in by finish_clhs, the board index in resolve_cables.
    struct PendingCable {
        std::uint32_t camera_port = 0;
        std::string board;
        std::uint32_t board_port = 0;
        int line = 0;
        std::size_t camera = 0;
    };

    // name_ starts every error message; folder_ is where relative image paths start.
    std::string name_;
    std::string folder_;
    int line_ = 0;
    int section_line_ = 0;
    bool seen_section_ = false;
    MachineConfig machine_;
    PciConfig pci_;
    BoardConfig board_;
    std::vector<RawValue> board_raw_;
    // Shared by [pci] and [board] sections.
    bool have_vendor_ = false;
    bool have_device_id_ = false;
    bool have_ports_ = false;
    bool have_board_serial_ = false;
    ServiceConfig service_;
    bool have_service_state_ = false;
    std::vector<PendingCable> cables_;        // every camera's, resolved at the end
    std::vector<PendingCable> camera_cables_; // the camera being read
    ClhsConfig clhs_;
    std::string clhs_key_; // the first CLHS key of the camera being read
    int clhs_key_line_ = 0;
    bool have_camera_ports_ = false;
    bool have_restart_delay_ = false;
    std::string error_;
    Section section_ = Section::None;
    // Keys of the current section, to reject one given twice.
    std::set<std::string> seen_keys_;
    RigConfig rig_;

    CameraConfig camera_;
    bool have_camera_ = false;
    bool have_serial_ = false;
    int camera_line_ = 0;
    std::vector<ImageSpec> images_;
    std::string camera_text_; // normalised text of the camera, for its fingerprint

    DeviceConfig device_;
    bool have_device_ = false;
    bool have_devcode_ = false;
    bool have_size_ = false;
    int device_line_ = 0;
    ImageSpec image_;
};

} // namespace

RigFileResult load_rig_file(const std::string& path) {
    // The rig file is read up to 1 MiB.
    const auto text = platform::read_file(path, 1024 * 1024);
    if (!text) {
        RigFileResult r;
        r.error = path + ": cannot be read";
        return r;
    }
    // The file's own folder is the base for its relative image paths.
    return parse_rig_text(*text, path, platform::parent_folder(path));
}

RigFileResult parse_rig_text(const std::string& text, const std::string& name,
                             const std::string& folder) {
    return Parser(name, folder).parse(text);
}

std::string interface_library_name(std::uint16_t interface_type) {
    // An unknown type gives an empty name, which parse_interface treats as not a library.
    for (const auto& l : kLibraries)
        if (l.type == interface_type)
            return l.name;
    return {};
}

std::optional<std::uint16_t> parse_interface(const std::string& text) {
    // Names are tried first and the first type listed wins, so "jov_cl_ser" gives 2; the number
    // "5" is accepted as 5 because the table lists it.
    for (const auto& l : kLibraries)
        if (text == l.name)
            return l.type;
    const auto v = parse_number(text);
    if (v && *v <= 0xFFFF && !interface_library_name(static_cast<std::uint16_t>(*v)).empty())
        return static_cast<std::uint16_t>(*v);
    return std::nullopt;
}

} // namespace qvr::sim
