#include "sim/rig/rig_file.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "platform/file.h"
#include "platform/folders.h"
#include "sim/camera/camera.h"
#include "sim/camera/faults.h"
#include "sim/camera/version_record.h"

namespace qvr::sim {

namespace {

constexpr std::size_t kMaxCameras = 64;
constexpr std::size_t kMaxDevices = 64;
constexpr std::uint32_t kMaxDeviceSize = 64u * 1024u * 1024u;
constexpr std::size_t kMaxNameLength = 15;
constexpr std::size_t kMaxCameraName = 31;
constexpr std::size_t kMaxInfoLength = 39;
constexpr std::uint32_t kMaxDurationMs = 3600u * 1000u;

struct LibraryName {
    std::uint16_t type;
    const char* name;
};
constexpr LibraryName kLibraries[] = {
    {1, "jov_1394"}, {2, "jov_cl_ser"}, {3, "jov_usb"},  {4, "jov_gige"}, {5, "jov_cl_ser"},
    {6, "jov_usb3"}, {7, "jov_clhs"},   {8, "jov_coax"}, {9, "jov_usb3"}, {256, "jov_libusb"},
};

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::optional<bool> parse_bool(const std::string& text) {
    if (text == "yes" || text == "true" || text == "1")
        return true;
    if (text == "no" || text == "false" || text == "0")
        return false;
    return std::nullopt;
}

// "V02.10", "2.10" or "02.10": major and minor, each 0 to 255.
std::optional<std::pair<std::uint8_t, std::uint8_t>> parse_version(std::string text) {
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
    int line = 0;
};

class Parser {
public:
    Parser(std::string name, std::string folder)
        : name_(std::move(name)), folder_(std::move(folder)) {}

    RigFileResult parse(const std::string& text) {
        std::size_t pos = 0;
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
        if (error_.empty())
            finish_camera();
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
    enum class Section { None, Rig, Camera, Device };

    void fail(const std::string& message) { fail_at(line_, message); }
    void fail_at(int line, const std::string& message) {
        if (error_.empty())
            error_ =
                name_ + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + message;
    }

    void handle_line(const std::string& raw) {
        std::string s = raw;
        // Comments: a whole line, or '#'/';' after a blank.
        for (std::size_t i = 0; i < s.size(); ++i) {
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
        if (!seen_keys_.insert(key).second) {
            fail("key '" + key + "' given twice in this section");
            return;
        }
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
        }
    }

    void start_section(const std::string& name) {
        seen_keys_.clear();
        if (name == "rig") {
            if (section_ != Section::None) {
                fail("[rig] must come first");
                return;
            }
            section_ = Section::Rig;
        } else if (name == "camera") {
            finish_camera();
            if (rig_.cameras.size() >= kMaxCameras) {
                fail("more than 64 cameras");
                return;
            }
            section_ = Section::Camera;
            camera_ = CameraConfig{};
            have_camera_ = true;
            camera_line_ = line_;
            have_serial_ = false;
            images_.clear();
            camera_text_.clear();
        } else if (name == "device") {
            if (!have_camera_) {
                fail("[device] before any [camera]");
                return;
            }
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
        camera_text_ += "[" + name + "]\n";
    }

    template <typename T>
    bool number(const std::string& key, const std::string& value, T& out, std::uint64_t max) {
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
        } else {
            fail("unknown key '" + key + "' in [camera]");
        }
    }

    void device_key(const std::string& key, const std::string& value) {
        DeviceConfig& d = device_;
        if (key == "name") {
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
        if (word == 0 || (word & 0x00C0u) != 0 || is_firmware_command(word))
            return fail_at(at, "device " + d.name +
                                   ": the low 16 bits of devcode must be a free command word "
                                   "(not 0, bits 6 and 7 clear, not a firmware command)");
        if (std::uint64_t{d.addr_offset} + d.size > 0x100000000ull)
            return fail_at(at, "device " + d.name + ": offset + size beyond 4 GiB");
        for (const DeviceConfig& other : camera_.devices) {
            if (other.name == d.name)
                return fail_at(at, "device name " + d.name + " used twice in this camera");
            if ((other.devcode & 0xFFFFu) == word)
                return fail_at(at, "device " + d.name + ": devcode low word used twice");
        }
        if (d.version_source == VersionSource::Offset &&
            (d.version_offset > d.size || d.size - d.version_offset < 4))
            return fail_at(at, "device " + d.name + ": version record offset beyond the device");
        if (image_.trailer && d.size < kTrailerSumOffset + 4)
            return fail_at(at, "device " + d.name + ": a trailer needs at least 0xF7FF8 bytes");
        if (d.info.empty())
            d.info = d.name + (d.kind == DeviceKind::Flash ? " flash" : " eeprom");
        camera_.devices.push_back(d);
        images_.push_back(image_);
    }

    void finish_camera() {
        if (!have_camera_ || !error_.empty())
            return;
        finish_device();
        if (!error_.empty())
            return;
        have_camera_ = false;
        CameraConfig& c = camera_;
        if (!have_serial_)
            return fail_at(camera_line_, "[camera] without serial");
        if (c.name.empty())
            c.name = "camera " + std::to_string(c.serial);
        for (const CameraConfig& other : rig_.cameras) {
            if (other.serial == c.serial)
                return fail_at(camera_line_, "serial " + std::to_string(c.serial) + " used twice");
            if (interface_library_name(other.interface_type) ==
                    interface_library_name(c.interface_type) &&
                other.board == c.board)
                return fail_at(camera_line_, "two cameras on " +
                                                 interface_library_name(c.interface_type) +
                                                 " board " + std::to_string(c.board));
        }
        for (std::size_t i = 0; i < c.devices.size(); ++i)
            if (!build_content(c, i))
                return;
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx",
                      static_cast<unsigned long long>(fnv1a(camera_text_)));
        c.fingerprint = hex;
        rig_.cameras.push_back(std::move(camera_));
    }

    bool build_content(CameraConfig& c, std::size_t i) {
        DeviceConfig& d = c.devices[i];
        const ImageSpec& img = images_[i];
        if (img.file.empty()) {
            const std::uint32_t seed = img.seed.value_or(
                static_cast<std::uint32_t>(fnv1a(std::to_string(c.serial) + d.name)));
            const std::uint32_t size = img.image_size.value_or(d.size / 2);
            d.initial = std::make_shared<const std::vector<std::uint8_t>>(
                make_sample_content(d, size, seed, img.trailer));
            return true;
        }
        const std::string path =
            img.file.front() == '/' ? img.file : platform::join_path(folder_, img.file);
        const auto data = platform::read_file(path, d.size);
        if (!data) {
            fail_at(img.line, "device " + d.name + ": image " + path +
                                  " cannot be read or is larger than the device");
            return false;
        }
        auto content = std::make_shared<std::vector<std::uint8_t>>(d.size, 0xFF);
        std::copy(data->begin(), data->end(), content->begin());
        d.initial = std::move(content);
        return true;
    }

    std::string name_;
    std::string folder_;
    int line_ = 0;
    std::string error_;
    Section section_ = Section::None;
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
    const auto text = platform::read_file(path, 1024 * 1024);
    if (!text) {
        RigFileResult r;
        r.error = path + ": cannot be read";
        return r;
    }
    return parse_rig_text(*text, path, platform::parent_folder(path));
}

RigFileResult parse_rig_text(const std::string& text, const std::string& name,
                             const std::string& folder) {
    return Parser(name, folder).parse(text);
}

std::string interface_library_name(std::uint16_t interface_type) {
    for (const auto& l : kLibraries)
        if (l.type == interface_type)
            return l.name;
    return {};
}

std::optional<std::uint16_t> parse_interface(const std::string& text) {
    for (const auto& l : kLibraries)
        if (text == l.name)
            return l.type;
    const auto v = parse_number(text);
    if (v && *v <= 0xFFFF && !interface_library_name(static_cast<std::uint16_t>(*v)).empty())
        return static_cast<std::uint16_t>(*v);
    return std::nullopt;
}

} // namespace qvr::sim
