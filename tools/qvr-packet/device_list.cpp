/*
 * Reads the device description text line by line into a DeviceList. A small state machine tracks
 * whether the current line is outside any section, in [timing] or in a [device] section. Each
 * [device] header appends an entry that the following keys fill. Its required keys are checked by
 * finish_device when the next header arrives or the text ends. Numeric keys are matched through
 * tables of member pointers. parse_update_flags turns flag names and numbers into a bit mask, and
 * update_flag_names turns a mask back into names.
 */
#include "tools/qvr-packet/device_list.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/number.h"
#include "platform/folders.h"

namespace qvr::tool {

namespace {

struct FlagName {
    const char* name;
    std::uint32_t bit;
};

// Each name is matched without its UPDATE_FLAG_ prefix. The table's order is also the order in
// which update_flag_names prints names.
constexpr FlagName kFlags[] = {
    {"FLASH", UPDATE_FLAG_FLASH},
    {"EEPROM", UPDATE_FLAG_EEPROM},
    {"ERASE", UPDATE_FLAG_ERASE},
    {"EEPROM_TRIM", UPDATE_FLAG_EEPROM_TRIM},
    {"VERIFY", UPDATE_FLAG_VERIFY},
    {"REBOOT", UPDATE_FLAG_REBOOT},
    {"REBOOT_DEV", UPDATE_FLAG_REBOOT_DEV},
    {"REBOOT_READ", UPDATE_FLAG_REBOOT_READ},
    {"CHECKSUM_CMD", UPDATE_FLAG_CHECKSUM_CMD},
    {"CHECKSUM_WORD", UPDATE_FLAG_CHECKSUM_WORD},
    {"CHECKSUM_VERIFY", UPDATE_FLAG_CHECKSUM_VERIFY},
    {"TRAILER", UPDATE_FLAG_TRAILER},
    {"BLOCK16", UPDATE_FLAG_BLOCK16},
    {"BLOCK256", UPDATE_FLAG_BLOCK256},
    {"NO_READBACK", UPDATE_FLAG_NO_READBACK},
    {"KEEP_OPEN", UPDATE_FLAG_KEEP_OPEN},
    {"INFO_DEVNUM", UPDATE_FLAG_INFO_DEVNUM},
    {"INFO", UPDATE_FLAG_INFO},
    {"PROG_IN_BOOT", UPDATE_FLAG_PROG_IN_BOOT},
    {"VALIDATE_APP", UPDATE_FLAG_VALIDATE_APP},
    {"VALIDATE_REBOOT", UPDATE_FLAG_VALIDATE_REBOOT},
    {"RECONNECT", UPDATE_FLAG_RECONNECT},
    {"NO_DOWNLOAD_TIME", UPDATE_FLAG_NO_DOWNLOAD_TIME},
    {"PROBE_OPEN", UPDATE_FLAG_PROBE_OPEN},
    {"FULL_LENGTH", UPDATE_FLAG_FULL_LENGTH},
};

// Removes '\r' as well as blanks, so files with CRLF line endings parse the same as files with
// plain newlines.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

/// Decimal, or hexadecimal with 0x; 32 bits at most.
bool parse_number(std::string_view s, std::uint32_t* v) {
    s = trim(s);
    // "0x" must be followed by at least one digit to count as hexadecimal. "0x" on its own is
    // handed to the decimal parser, which fails on it.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const auto value = parse_uint(s, hex ? 16 : 10, 0xFFFFFFFFu);
    if (!value)
        return false;
    *v = static_cast<std::uint32_t>(*value);
    return true;
}

bool set_text(char (&field)[kDevNameSize], std::string_view value) {
    // The value must be strictly shorter than the field, so at least one zero byte always remains
    // after memset and memcpy.
    if (value.size() >= kDevNameSize)
        return false;
    std::memset(field, 0, kDevNameSize);
    std::memcpy(field, value.data(), value.size());
    return true;
}

} // namespace

bool parse_update_flags(std::string_view value, bool second, std::uint32_t* flags,
                        std::string* error) {
    std::uint32_t result = 0;
    std::size_t i = 0;
    // Words are separated by any run of blanks, tabs, '|' or ','. "FLASH|0x10, VERIFY" yields the
    // FLASH bit, 0x10 and the VERIFY bit ORed together. An empty value yields 0.
    while (i < value.size()) {
        while (i < value.size() &&
               (value[i] == ' ' || value[i] == '\t' || value[i] == '|' || value[i] == ','))
            ++i;
        std::size_t e = i;
        while (e < value.size() && value[e] != ' ' && value[e] != '\t' && value[e] != '|' &&
               value[e] != ',')
            ++e;
        if (e == i)
            break;
        std::string_view word = value.substr(i, e - i);
        i = e;
        std::uint32_t n = 0;
        // A word that parses as a number is ORed in as it is, so bits without a name can still be
        // set.
        if (parse_number(word, &n)) {
            result |= n;
            continue;
        }
        // The prefix is optional, so "UPDATE_FLAG_ERASE" and "ERASE" give the same bit. In the
        // second set, REBOOT_NO_ANSWER is the only name accepted.
        const std::string_view prefix = second ? "UPDATE_FLAG2_" : "UPDATE_FLAG_";
        if (word.substr(0, prefix.size()) == prefix)
            word.remove_prefix(prefix.size());
        bool found = false;
        if (second) {
            if (word == "REBOOT_NO_ANSWER") {
                result |= UPDATE_FLAG2_REBOOT_NO_ANSWER;
                found = true;
            }
        } else {
            for (const FlagName& f : kFlags)
                if (word == f.name) {
                    result |= f.bit;
                    found = true;
                }
        }
        if (!found) {
            *error = "unknown flag " + std::string(word);
            return false;
        }
    }
    *flags = result;
    return true;
}

std::string update_flag_names(std::uint32_t flags) {
    std::string out;
    for (const FlagName& f : kFlags) {
        if (flags & f.bit) {
            if (!out.empty())
                out += ' ';
            out += f.name;
            // Each named bit is cleared once printed. Whatever bits remain afterwards have no name
            // and are shown together as one hexadecimal number.
            flags &= ~f.bit;
        }
    }
    if (flags) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%X", flags);
        if (!out.empty())
            out += ' ';
        out += buf;
    }
    // A mask of 0 prints as "0" rather than as an empty string.
    return out.empty() ? "0" : out;
}

bool parse_device_list(std::string_view text, const std::string& base_dir, DeviceList* out,
                       std::string* error) {
    DeviceList list;
    enum { kNone, kTiming, kDevice } section = kNone;
    struct Required {
        bool name = false, devcode = false, end = false, image = false;
    } req;
    auto fail = [&](int line, const std::string& what) {
        *error = "line " + std::to_string(line) + ": " + what;
        return false;
    };
    // Errors are reported at the device's [device] line, not at the line where the problem was
    // found. Outside a [device] section there is nothing to check.
    auto finish_device = [&](int line) {
        if (section != kDevice)
            return true;
        const DeviceEntry& d = list.devices.back();
        if (!req.name)
            return fail(d.line, "device without name");
        if (!req.devcode)
            return fail(d.line, "device without devcode");
        if (!req.end)
            return fail(d.line, "device without end_addr");
        if (!req.image)
            return fail(d.line, "device without image");
        if (d.desc.end_addr < d.desc.start_addr)
            return fail(d.line, "end_addr below start_addr");
        (void)line;
        return true;
    };

    int line_no = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t e = text.find('\n', pos);
        if (e == std::string_view::npos)
            e = text.size();
        std::string_view line = text.substr(pos, e - pos);
        pos = e + 1;
        ++line_no;
        // Comments: a line starting with # or ;, or " #" after a value.
        if (const auto c = line.find(" #"); c != std::string_view::npos)
            line = line.substr(0, c);
        if (const auto c = line.find("\t#"); c != std::string_view::npos)
            line = line.substr(0, c);
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;

        if (line.front() == '[') {
            // A new header closes the previous device, so its required keys are checked before the
            // new section begins.
            if (!finish_device(line_no))
                return false;
            if (line == "[timing]") {
                section = kTiming;
            } else if (line == "[device]") {
                // The limit is reached two entries below CProgrammerPacket::kEntrySlots. The
                // device that would go over the limit is refused at its own header line.
                if (list.devices.size() == CProgrammerPacket::kEntrySlots - 2)
                    return fail(line_no, "more than 30 devices do not fit a packet");
                section = kDevice;
                // Clears the required-key marks, so keys of the previous device do not count for
                // the new one.
                req = Required{};
                DeviceEntry d;
                d.line = line_no;
                list.devices.push_back(d);
            } else {
                return fail(line_no, "unknown section " + std::string(line));
            }
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos)
            return fail(line_no, "expected key = value");
        const std::string key(trim(line.substr(0, eq)));
        const std::string_view value = trim(line.substr(eq + 1));
        std::uint32_t n = 0;

        if (section == kTiming) {
            std::uint32_t CProgrammerPacket::TimingValues::*field = nullptr;
            using T = CProgrammerPacket::TimingValues;
            // Maps each key name to a TimingValues member, so a single parse-and-store path serves
            // all eight values. Timing keys that never appear keep the defaults of list.timing.
            static const std::pair<const char*, std::uint32_t T::*> kTiming[] = {
                {"reboot_prewait", &T::reboot_prewait},
                {"reconnect_timeout", &T::reconnect_timeout},
                {"open_timeout", &T::open_timeout},
                {"close_timeout", &T::close_timeout},
                {"flash_write_timeout", &T::flash_write_timeout},
                {"flash_read_timeout", &T::flash_read_timeout},
                {"eeprom_write_timeout", &T::eeprom_write_timeout},
                {"eeprom_read_timeout", &T::eeprom_read_timeout},
            };
            for (const auto& [name, member] : kTiming)
                if (key == name)
                    field = member;
            if (!field)
                return fail(line_no, "unknown timing value " + key);
            if (!parse_number(value, &n))
                return fail(line_no, "not a number: " + std::string(value));
            list.timing.*field = n;
            continue;
        }
        if (section != kDevice)
            return fail(line_no, "key outside a [device] or [timing] section");

        // Keys always apply to the most recently opened device, which is the back of the list.
        CamDevDesc& d = list.devices.back().desc;
        if (key == "name") {
            if (value.empty() || !set_text(d.name, value))
                return fail(line_no, "name must have 1 to 15 characters");
            req.name = true;
        } else if (key == "text1" || key == "text2") {
            if (!set_text(key == "text1" ? d.text1 : d.text2, value))
                return fail(line_no, key + " must have at most 15 characters");
        } else if (key == "image") {
            if (value.empty())
                return fail(line_no, "image without file name");
            const std::string v(value);
            list.devices.back().image =
                v.front() == '/' || base_dir.empty() ? v : platform::join_path(base_dir, v);
            req.image = true;
        } else if (key == "flags" || key == "flags2") {
            std::string why;
            // The flags key fills UpdateFlags and the flags2 key fills UpdateFlags2. The parser's
            // own message becomes the line's error.
            if (!parse_update_flags(value, key == "flags2",
                                    key == "flags" ? &d.UpdateFlags : &d.UpdateFlags2, &why))
                return fail(line_no, why);
        } else {
            static const std::pair<const char*, std::uint32_t CamDevDesc::*> kWords[] = {
                {"dev_index", &CamDevDesc::dev_index},     {"devcode", &CamDevDesc::DevCode},
                {"reserved", &CamDevDesc::reserved},       {"erase_time", &CamDevDesc::erase_time},
                {"start_addr", &CamDevDesc::start_addr},   {"end_addr", &CamDevDesc::end_addr},
                {"addr_offset", &CamDevDesc::addr_offset},
            };
            std::uint32_t CamDevDesc::*field = nullptr;
            for (const auto& [name, member] : kWords)
                if (key == name)
                    field = member;
            if (!field)
                return fail(line_no, "unknown key " + key);
            if (!parse_number(value, &n))
                return fail(line_no, "not a number: " + std::string(value));
            d.*field = n;
            // Of the numeric keys, only devcode and end_addr are required. The others may be left
            // at the values they were created with.
            if (key == "devcode")
                req.devcode = true;
            if (key == "end_addr")
                req.end = true;
        }
    }
    if (!finish_device(line_no))
        return false;
    if (list.devices.empty())
        return fail(line_no, "no [device] section");
    *out = std::move(list);
    return true;
}

} // namespace qvr::tool
