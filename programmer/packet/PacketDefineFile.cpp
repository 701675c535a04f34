// Packet define files (the packet author's text) and the packet writer.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/text.h"
#include "programmer/log/CProgrammerLog.h"
#include "programmer/packet/CProgrammerPacket.h"
#include "programmer/packet/packet_io.h"

namespace qvr {

using namespace packet;
using platform::File;

namespace {

/// Define files are a few kilobytes of text; anything larger is refused
/// before a buffer is sized by it.
constexpr std::uint64_t kMaxDefineFile = 16u * 1024u * 1024u;
constexpr std::size_t kNpos = std::string::npos;

std::string path_of(const char16_t* p) {
    return p ? platform::utf16_to_utf8(std::u16string_view(p)) : std::string();
}

/// The cleaned text of a define file: comment lines ("//" at the start)
/// dropped, empty lines dropped, every line ended by a line feed.
class DefineText {
public:
    explicit DefineText(std::string_view raw) {
        std::string in(raw);
        in += "\n\n";
        std::size_t i = 0;
        while (i < in.size()) {
            while (i < in.size() && (in[i] == '\r' || in[i] == '\n')) ++i;
            if (i >= in.size()) break;
            std::size_t e = in.find('\n', i);
            if (e == kNpos) e = in.size();
            if (in.compare(i, 2, "//") != 0) {
                t_.append(in, i, e - i);
                t_ += '\n';
            }
            i = e;
        }
    }

    const std::string& text() const { return t_; }
    std::size_t find(std::string_view key, std::size_t from) const { return t_.find(key, from); }
    std::size_t line_end(std::size_t pos) const {
        const std::size_t e = t_.find('\n', pos);
        return e == kNpos ? t_.size() : e;
    }
    /// The next `sep` at or after pos on the same line; npos at the line end.
    std::size_t separator(std::size_t pos, char sep) const {
        for (std::size_t i = pos; i < t_.size() && t_[i] != '\n'; ++i)
            if (t_[i] == sep) return i;
        return kNpos;
    }

    /// A number whose prefix gives the base (0x: 16, 0: 8, else 10), with an
    /// optional sign, after blanks of the same line. No digits give 0 and
    /// leave *end at pos. Values saturate at 64 bits; the caller stores them
    /// at its field's width.
    std::int64_t number(std::size_t pos, std::size_t* end, int base = 0) const {
        std::size_t i = pos;
        while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\t')) ++i;
        bool neg = false;
        if (i < t_.size() && (t_[i] == '+' || t_[i] == '-')) {
            neg = t_[i] == '-';
            ++i;
        }
        if (base == 0) {
            if (i + 1 < t_.size() && t_[i] == '0' && (t_[i + 1] == 'x' || t_[i + 1] == 'X') &&
                i + 2 < t_.size() && std::isxdigit(static_cast<unsigned char>(t_[i + 2]))) {
                base = 16;
                i += 2;
            } else if (i < t_.size() && t_[i] == '0') {
                base = 8;
            } else {
                base = 10;
            }
        }
        std::uint64_t v = 0;
        std::size_t digits = 0;
        for (; i < t_.size(); ++i, ++digits) {
            const char c = t_[i];
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0 || d >= base) break;
            v = v > (UINT64_MAX >> 5) ? UINT64_MAX : v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        }
        if (digits == 0) {
            *end = pos;
            return 0;
        }
        *end = i;
        const std::int64_t s = v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
        return neg ? -s : s;
    }

private:
    std::string t_;
};

/// Cuts a UTF-8 text to at most max bytes without splitting a character.
std::size_t utf8_cut(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s.size();
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace

ErrorWord CProgrammerPacket::ReadPacketDefineFile(const char16_t* path, FHext* fh, IF_FHext* iffh) {
    return ReadPacketDefineFile(path_of(path).c_str(), fh, iffh);
}

ErrorWord CProgrammerPacket::ReadPacketDefineFile(const char* path_in, FHext* fh, IF_FHext* iffh) {
    if (!fh || !iffh) return QVR_PROG_WRONGVALUE;
    const std::string path = path_in ? path_in : "";
    {
        File f = File::open_read_shared(path);
        if (!f.valid()) return QVR_PROG_FILE_OPEN;
        char head[kPacketHeaderProbe];
        if (!f.read_exact(head, sizeof head)) return QVR_PROG_FILE_READ;
        const std::string_view h(head, sizeof head);
        if (h.substr(0, kDefineMagic.size()) != kDefineMagic) return QVR_PROG_FILE_FORMAT;
        const std::string_view ver = h.substr(kDefineMagic.size(), 20);
        auto digit = [&](std::size_t i) { return ver[i] >= '0' && ver[i] <= '9' ? ver[i] - '0' : -1; };
        if (ver.substr(0, 2) != " V") return QVR_PROG_FILE_FORMAT;
        const int d[4] = {digit(2), digit(3), digit(5), digit(6)};
        if (std::any_of(std::begin(d), std::end(d), [](int x) { return x < 0; })) return QVR_PROG_FILE_FORMAT;
        if ((d[0] * 10 + d[1]) * 100 + d[2] * 10 + d[3] != 100) return QVR_PROG_FILE_FORMAT;
    }

    File f = File::open_read_shared(path);
    if (!f.valid()) return QVR_PROG_FILEACCESS;
    Log(kLogInfo, "packet define file %s ", path.c_str());
    const auto size = f.size();
    if (!size) return QVR_PROG_FILEACCESS;
    if (*size > kMaxDefineFile) {
        Log(kLogInfo, "allocate buffer failed");
        return QVR_PROG_NOMEMORY;
    }
    std::string raw(static_cast<std::size_t>(*size), '\0');
    if (!f.read_exact(raw.data(), raw.size())) {
        Log(kLogInfo, "read file failed");
        return QVR_PROG_FILEACCESS;
    }
    // The text ends at its first zero byte, as a C string would.
    if (const auto z = raw.find('\0'); z != kNpos) raw.resize(z);
    const DefineText t(raw);

    *fh = FHext{};
    *iffh = IF_FHext{};
    ErrorWord result = QVR_NOERROR;

    // INFO "text": the format requires the two quotes. A key without them
    // is refused rather than taking the rest of the file (or nothing) as text.
    if (const std::size_t key = t.find("INFO", 0); key != kNpos) {
        const std::size_t q1 = t.text().find('"', key + 4);
        const std::size_t q2 = q1 == kNpos ? kNpos : t.text().find('"', q1 + 1);
        if (q2 == kNpos) {
            Log(kLogInfo, "INFO text must stand between two double quotes");
            return QVR_PROG_FILE_FORMAT;
        }
        const std::string_view text = std::string_view(t.text()).substr(q1 + 1, q2 - q1 - 1);
        const std::size_t n = utf8_cut(text, kInfoTextSize - 1);
        std::memcpy(fh->infotxt, text.data(), n);
        fh->infotxt[n] = 0;
        Log(kLogInfo, "FHext->infotxt is %s", fh->infotxt);
    }

    if (const std::size_t key = t.find("SERIALNUMBER", 0); key != kNpos) {
        const std::size_t eq = t.separator(key + 12, '=');
        if (eq != kNpos) {
            std::size_t end = 0;
            fh->serialnumber = static_cast<std::int32_t>(t.number(eq + 1, &end));
            Log(kLogInfo, "FHext->serialnumber set to %d", fh->serialnumber);
        }
    }

    std::uint32_t camtypes = 0;
    for (std::size_t pos = t.find("CAM_TYPE", 0); pos != kNpos; pos = t.find("CAM_TYPE", pos)) {
        if (camtypes == kMaxCamTypes) {
            Log(kLogInfo, "break because max entry num %d is done", static_cast<int>(kMaxCamTypes));
            break;
        }
        CamTypePair& pair = fh->cam_types[camtypes];
        pos += 8;
        if (const std::size_t eq = t.separator(pos, '='); eq != kNpos) {
            std::size_t end = 0;
            pair.camtype = static_cast<std::uint16_t>(t.number(eq + 1, &end));
            pos = std::max(end, eq + 1);
            Log(kLogInfo, "FHext->cam_types[%d].camtype set to 0x%04x", static_cast<int>(camtypes), pair.camtype);
            if (const std::size_t comma = t.separator(pos, ','); comma != kNpos) {
                pair.subtype = static_cast<std::uint16_t>(t.number(comma + 1, &end));
                pos = std::max(end, comma + 1);
            }
        }
        Log(kLogInfo, "FHext->cam_types[%d].subtype set to 0x%04x", static_cast<int>(camtypes), pair.subtype);
        ++camtypes;
    }

    for (std::size_t pos = t.find("DEV_", 0); pos != kNpos; pos = t.find("DEV_", pos)) {
        const std::size_t num = pos + 4;
        pos = t.line_end(pos);
        std::size_t end = 0;
        // The number stands directly after the key; "DEV_" without one is
        // ordinary text (it could never name a device).
        if (num >= t.text().size() || t.text()[num] < '0' || t.text()[num] > '9') continue;
        const std::int64_t nn = t.number(num, &end, 10);
        Log(kLogInfo, "Version information for device DEV_%02d found", static_cast<int>(std::min<std::int64_t>(nn, INT32_MAX)));
        if (nn >= static_cast<std::int64_t>(kMaxPacketDevices)) {
            Log(kLogInfo, "Device DEV_%02d exceeds max list entries %d, search for next",
                static_cast<int>(std::min<std::int64_t>(nn, INT32_MAX)), static_cast<int>(kMaxPacketDevices - 1));
            continue;
        }
        CamVersionLimits& l = fh->camversion_list[static_cast<std::size_t>(nn)];
        std::uint16_t* fields[6] = {&l.min_version_up,   &l.max_version_up, &l.min_version_down,
                                    &l.max_version_down, &l.min_variant,    &l.max_variant};
        static const char* const kFieldLog[6] = {
            "FHext->camversion_list[%d].min_version_up set to %d",
            "FHext->camversion_list[%d].max_version_up set to %d",
            "FHext->camversion_list[%d].min_version_down set to %d",
            "FHext->camversion_list[%d].max_version_down set to %d",
            "FHext->camversion_list[%d].min_variant set to %d",
            "FHext->camversion_list[%d].max_variant set to %d",
        };
        std::size_t cur = end;
        for (int i = 0; i < 6; ++i) {
            const std::size_t sep = t.separator(cur, i == 0 ? '=' : ',');
            if (sep == kNpos) break;
            if (i < 4) {
                const std::int64_t major = t.number(sep + 1, &end, 10);
                cur = std::max(end, sep + 1);
                const std::size_t dot = t.separator(cur, '.');
                std::int64_t minor = 0;
                if (dot != kNpos) {
                    minor = t.number(dot + 1, &end, 10);
                    cur = std::max(end, dot + 1);
                }
                *fields[i] = static_cast<std::uint16_t>(major * 100 + minor);
                Log(kLogInfo, kFieldLog[i], static_cast<int>(nn), *fields[i]);
                if (dot == kNpos) break;  // the line ended: later fields keep their defaults
            } else {
                *fields[i] = static_cast<std::uint16_t>(t.number(sep + 1, &end));
                cur = std::max(end, sep + 1);
                Log(kLogInfo, kFieldLog[i], static_cast<int>(nn), *fields[i]);
            }
        }
    }

    std::uint32_t ifcount = 0;
    for (std::size_t pos = t.find("IFDESC", 0); pos != kNpos; pos = t.find("IFDESC", pos)) {
        if (ifcount == kMaxIfDesc) {
            Log(kLogInfo, "break because max entry num %d is done", static_cast<int>(kMaxIfDesc));
            break;
        }
        PacketIfDesc& d = iffh->ifdesc[ifcount];
        d = PacketIfDesc{0xFFFF, 0, 1, 0, 0, 0xFFFFFFFFu, 0};
        std::uint32_t values[7] = {0xFFFF, 0, 1, 0, 0, 0xFFFFFFFFu, 0};
        pos += 6;
        bool given[7] = {};
        for (int i = 0; i < 7; ++i) {
            const std::size_t sep = t.separator(pos, i == 0 ? '=' : ',');
            if (sep == kNpos) break;
            std::size_t end = 0;
            values[i] = static_cast<std::uint32_t>(t.number(sep + 1, &end));
            pos = std::max(end, sep + 1);
            given[i] = true;
        }
        d.interfacetype = static_cast<std::uint16_t>(values[0]);
        d.boardtype = static_cast<std::uint16_t>(values[1]);
        d.boardmask = values[2];
        d.AuxBoardNumFlag = values[3];
        d.OpenStructVal = values[4];
        d.Flag_AND_mask = values[5];
        d.Flag_OR_mask = values[6];
        const int j = static_cast<int>(ifcount);
        if (given[0]) Log(kLogInfo, "IF_FHext->ifdesc[%d].interfacetype set to 0x%04x", j, d.interfacetype);
        Log(kLogInfo, "IF_FHext->ifdesc[%d].boardtype set to 0x%04x", j, d.boardtype);
        Log(kLogInfo, "IF_FHext->ifdesc[%d].boardmask set to 0x%08x", j, d.boardmask);
        Log(kLogInfo, "IF_FHext->ifdesc[%d].AuxBoardNumFlag set to 0x%08x", j, d.AuxBoardNumFlag);
        Log(kLogInfo, "IF_FHext->ifdesc[%d].OpenStructVal set to 0x%08x", j, d.OpenStructVal);
        Log(kLogInfo, "IF_FHext->ifdesc[%d].Flag_AND_mask set to 0x%08x", j, d.Flag_AND_mask);
        Log(kLogInfo, "IF_FHext->ifdesc[%d].Flag_OR_mask set to 0x%08x", j, d.Flag_OR_mask);
        ++ifcount;
    }
    iffh->ifdesc_count = ifcount;
    iffh->serialnumber = fh->serialnumber;

    if (ifcount == 0) {
        Log(kLogInfo, "At least one IFDESC must be defined");
        result = QVR_PROG_FILE_FORMAT;
    }
    if (camtypes == 0) {
        Log(kLogInfo, "At least one CAM_TYPE must be defined");
        result = QVR_PROG_FILE_FORMAT;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Writer

ErrorWord CProgrammerPacket::WritePacketFile(const std::int32_t* device_list, const char16_t* out_path,
                                             const char16_t* define_path) {
    return WritePacketFile(device_list, path_of(out_path).c_str(), path_of(define_path).c_str());
}

ErrorWord CProgrammerPacket::WritePacketFile(const std::int32_t* device_list, const char* out_path_in,
                                             const char* define_path) {
    auto fh = std::make_unique<FHext>();
    IF_FHext iff;
    if (const ErrorWord err = ReadPacketDefineFile(define_path, fh.get(), &iff)) return err;

    // Every listed device must have an image; checked before anything is written.
    std::vector<std::uint32_t> devices;
    for (std::uint32_t i = 0; device_list && i < kMaxDevices && device_list[i] != -1; ++i) {
        const std::int32_t k = device_list[i];
        const CamDevDesc* d = k >= 0 ? GetDeviceDesc(static_cast<std::uint32_t>(k)) : nullptr;
        if (!d || static_cast<std::uint32_t>(k) >= kMaxDevices || !device_buffers[k].data ||
            device_buffers[k].data_length > device_buffers[k].size) {
            Log(kLogError, "WritePacketFile device %d has no image to write", k);
            return QVR_PROG_WRONGVALUE;
        }
        devices.push_back(static_cast<std::uint32_t>(k));
    }
    // A reader keeps two extension blocks and at most 30 images per packet.
    if (devices.size() > kEntrySlots - 2) {
        Log(kLogError, "WritePacketFile %u devices, at most %u fit a packet",
            static_cast<unsigned>(devices.size()), static_cast<unsigned>(kEntrySlots - 2));
        return QVR_PROG_WRONGVALUE;
    }

    const platform::DateTime now = platform::utc_now();
    DeviceVersion packet_version;
    packet_version.bMinorRev = 0;
    packet_version.bMajorRev = 2;
    packet_version.wVariant = 0;
    packet_version.bHour = static_cast<std::uint8_t>(now.hour);
    packet_version.bMinute = static_cast<std::uint8_t>(now.minute);
    packet_version.bDay = static_cast<std::uint8_t>(now.day);
    packet_version.bMonth = static_cast<std::uint8_t>(now.month);
    packet_version.wYear = static_cast<std::uint16_t>(now.year);

    // The device block lists every image's position, which follows from the
    // lengths alone, so the file is written front to back in one go.
    std::uint64_t pos = kPacketDataOffset + kEntryHeaderSize + kFHextSize + kEntryHeaderSize + kIFHextSize;
    fh->device_count = static_cast<std::uint32_t>(devices.size());
    for (std::size_t n = 0; n < devices.size(); ++n) {
        const std::uint32_t k = devices[n];
        fh->camdev[n] = device_table[k];
        fh->entry_pos[n] = static_cast<std::int64_t>(pos);
        const std::uint32_t len = device_buffers[k].data_length;
        pos += kEntryHeaderSize + len + padding_of(len);
    }
    fh->reboot_prewait = reboot_prewait;
    fh->reconnect_timeout = reconnect_timeout;
    fh->open_timeout = open_timeout;
    fh->close_timeout = close_timeout;
    fh->flash_write_timeout = flash_write_timeout;
    fh->flash_read_timeout = flash_read_timeout;
    fh->eeprom_write_timeout = eeprom_write_timeout;
    fh->eeprom_read_timeout = eeprom_read_timeout;

    const std::string out_path = out_path_in ? out_path_in : "";
    File f = File::create(out_path);
    if (!f.valid()) {
        Log(kLogError, "WritePacketFile open file %s failed", out_path.c_str());
        return QVR_PROG_FILE_OPEN;
    }
    BufferedWriter out(f, 1024 * 1024);

    std::uint8_t header[kPacketDataOffset];
    std::memset(header, 0xFF, sizeof header);
    std::memcpy(header, "QVR Binary Update File V2.00 O: 64", 34);
    header[34] = 0;
    header[35] = 0;
    out.write(header, sizeof header);

    std::uint32_t sum = 0;
    auto emit = [&](const std::uint8_t* p, std::size_t n) {
        sum = add_bytes(sum, std::span<const std::uint8_t>(p, n));
        out.write(p, n);
    };
    auto emit_header = [&](std::uint32_t length, std::uint32_t start, std::uint32_t type, const DeviceVersion& v) {
        std::uint8_t raw[kEntryHeaderSize];
        encode(PacketEntryHeader{length, start, type, v}, std::span<std::uint8_t, kEntryHeaderSize>(raw));
        emit(raw, sizeof raw);
    };

    {
        emit_header(kFHextSize, 0, DEVICE_NUM_FH_EXT, packet_version);
        std::vector<std::uint8_t> body(kFHextSize);
        encode(*fh, std::span<std::uint8_t, kFHextSize>(body.data(), kFHextSize));
        emit(body.data(), body.size());
    }
    {
        emit_header(kIFHextSize, 0, IFSTRUCT_NUM_FH_EXT, packet_version);
        std::uint8_t body[kIFHextSize];
        encode(iff, std::span<std::uint8_t, kIFHextSize>(body));
        emit(body, sizeof body);
    }
    static const std::uint8_t kPad[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (const std::uint32_t k : devices) {
        const DeviceBuffer& b = device_buffers[k];
        emit_header(b.data_length, device_table[k].start_addr, device_table[k].DevCode, b.buffer_version);
        emit(b.data.get(), b.data_length);
        emit(kPad, padding_of(b.data_length));
    }
    {
        std::uint8_t raw[kEntryHeaderSize];
        encode(PacketEntryHeader{sum, 0, PACKET_END_MARKER, DeviceVersion{}},
               std::span<std::uint8_t, kEntryHeaderSize>(raw));
        out.write(raw, sizeof raw);
    }
    // A packet that did not reach the disk whole must not look written.
    if (!out.flush()) {
        Log(kLogError, "WritePacketFile write file %s failed", out_path.c_str());
        return QVR_PROG_FILE_WRITE;
    }
    return QVR_NOERROR;
}

}  // namespace qvr
