// Packet define files (the packet author's text) and the packet writer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/number.h"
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
// Every search on DefineText returns this value when the key or separator is not found.
constexpr std::size_t kNpos = std::string::npos;

// A null path gives an empty string, which then fails to open and yields QVR_PROG_FILE_OPEN.
std::string path_of(const char16_t* p) {
    return p ? platform::utf16_to_utf8(std::u16string_view(p)) : std::string();
}

/// The cleaned text of a define file: comment lines ("//" at the start)
/// dropped, empty lines dropped, every line ended by a line feed.
class DefineText {
public:
    // Both appended line feeds guarantee that find('\n') from any non-break position succeeds.
    // Runs of CR and LF between lines are skipped, so blank lines vanish, but a CR directly before
    // an LF stays at the end of its line. Only lines that start with "//" in their very first
    // column are dropped.
    explicit DefineText(std::string_view raw) {
        std::string in(raw);
        in += "\n\n";
        std::size_t i = 0;
        while (i < in.size()) {
            while (i < in.size() && (in[i] == '\r' || in[i] == '\n'))
                ++i;
            if (i >= in.size())
                break;
            std::size_t e = in.find('\n', i);
            if (e == kNpos)
                e = in.size();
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
        // The scan stops at the line feed, so a missing separator is never found on a following
        // line.
        for (std::size_t i = pos; i < t_.size() && t_[i] != '\n'; ++i)
            if (t_[i] == sep)
                return i;
        return kNpos;
    }

    /// A number whose prefix gives the base (0x: 16, 0: 8, else 10), with an
    /// optional sign, after blanks of the same line. No digits give 0 and
    /// leave *end at pos. Values saturate at 64 bits; the caller stores them
    /// at its field's width.
    std::int64_t number(std::size_t pos, std::size_t* end, int base = 0) const {
        // Example: " 0x1F," read from its blank gives 31 with *end just after the F; "-5" gives
        // -5; a negative magnitude above INT64_MAX gives INT64_MIN.
        std::size_t i = pos;
        while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\t'))
            ++i;
        const NumberScan n = scan_int(std::string_view(t_).substr(i), base);
        // Callers take std::max(end, sep + 1) afterwards, so a field with no digits still moves
        // the cursor past its separator.
        if (n.used == 0) {
            *end = pos;
            return 0;
        }
        *end = i + n.used;
        if (n.negative)
            return n.value > static_cast<std::uint64_t>(INT64_MAX)
                       ? INT64_MIN
                       : -static_cast<std::int64_t>(n.value);
        return static_cast<std::int64_t>(n.value);
    }

private:
    std::string t_;
};

/// Cuts a UTF-8 text to at most max bytes without splitting a character.
std::size_t utf8_cut(std::string_view s, std::size_t max) {
    if (s.size() <= max)
        return s.size();
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

} // namespace

ErrorWord CProgrammerPacket::ReadPacketDefineFile(const char16_t* path, FHext* fh, IF_FHext* iffh) {
    // The UTF-16 path is converted to UTF-8 and handled by the narrow overload.
    return ReadPacketDefineFile(path_of(path).c_str(), fh, iffh);
}

ErrorWord CProgrammerPacket::ReadPacketDefineFile(const char* path_in, FHext* fh, IF_FHext* iffh) {
    // Output pointers are checked before the file is opened, so a null target never opens the
    // file.
    if (!fh || !iffh)
        return QVR_PROG_WRONGVALUE;
    const std::string path = path_in ? path_in : "";
    FileSource src(path);
    if (!src.valid())
        return QVR_PROG_FILE_OPEN;
    Log(kLogInfo, "packet define file %s ", path.c_str());
    return ReadPacketDefine(src, fh, iffh);
}

// Checks the fixed header, reads the whole text, cleans it with DefineText and then fills fh and
// iffh key by key. Both are reset before parsing, so keys missing from the file leave their
// defaults.
ErrorWord CProgrammerPacket::ReadPacketDefine(ByteSource& src, FHext* fh, IF_FHext* iffh) {
    if (!fh || !iffh)
        return QVR_PROG_WRONGVALUE;
    {
        char head[kPacketHeaderProbe];
        // A file shorter than kPacketHeaderProbe bytes fails here with QVR_PROG_FILE_READ.
        if (!src.read_exact_at(0, reinterpret_cast<std::uint8_t*>(head), sizeof head))
            return QVR_PROG_FILE_READ;
        const std::string_view h(head, sizeof head);
        if (h.substr(0, kDefineMagic.size()) != kDefineMagic)
            return QVR_PROG_FILE_FORMAT;
        // After the magic, " V" must follow with digits at offsets 2, 3, 5 and 6; " V01.00" gives
        // (0*10+1)*100 + 0*10 + 0 = 100, the only value accepted. The character at offset 4 is not
        // checked.
        const std::string_view ver = h.substr(kDefineMagic.size(), 20);
        auto digit = [&](std::size_t i) {
            return ver[i] >= '0' && ver[i] <= '9' ? ver[i] - '0' : -1;
        };
        if (ver.substr(0, 2) != " V")
            return QVR_PROG_FILE_FORMAT;
        const int d[4] = {digit(2), digit(3), digit(5), digit(6)};
        if (std::any_of(std::begin(d), std::end(d), [](int x) { return x < 0; }))
            return QVR_PROG_FILE_FORMAT;
        if ((d[0] * 10 + d[1]) * 100 + d[2] * 10 + d[3] != 100)
            return QVR_PROG_FILE_FORMAT;
    }

    // An unknown size gives QVR_PROG_FILEACCESS; the size is checked against kMaxDefineFile before
    // any buffer is sized by it.
    const auto size = src.size();
    if (!size)
        return QVR_PROG_FILEACCESS;
    if (*size > kMaxDefineFile) {
        Log(kLogInfo, "allocate buffer failed");
        return QVR_PROG_NOMEMORY;
    }
    std::string raw(static_cast<std::size_t>(*size), '\0');
    if (!src.read_exact_at(0, reinterpret_cast<std::uint8_t*>(raw.data()), raw.size())) {
        Log(kLogInfo, "read file failed");
        return QVR_PROG_FILEACCESS;
    }
    // The text ends at its first zero byte, as a C string would.
    if (const auto z = raw.find('\0'); z != kNpos)
        raw.resize(z);
    // All later searches run on the cleaned text, so a key inside a comment line is never seen.
    const DefineText t(raw);

    *fh = FHext{};
    *iffh = IF_FHext{};
    ErrorWord result = QVR_NOERROR;

    // INFO "text": the format requires the two quotes. A key without them
    // is refused rather than taking the rest of the file (or nothing) as text.
    if (const std::size_t key = t.find("INFO", 0); key != kNpos) {
        // Only the first INFO is used, and the key also matches inside longer words. The quotes
        // are searched across line feeds, so the text may span several lines.
        const std::size_t q1 = t.text().find('"', key + 4);
        const std::size_t q2 = q1 == kNpos ? kNpos : t.text().find('"', q1 + 1);
        if (q2 == kNpos) {
            Log(kLogInfo, "INFO text must stand between two double quotes");
            return QVR_PROG_FILE_FORMAT;
        }
        const std::string_view text = std::string_view(t.text()).substr(q1 + 1, q2 - q1 - 1);
        // One byte is kept free for the terminating zero; longer text is cut at a character
        // boundary.
        const std::size_t n = utf8_cut(text, kInfoTextSize - 1);
        std::memcpy(fh->infotxt, text.data(), n);
        fh->infotxt[n] = 0;
        Log(kLogInfo, "FHext->infotxt is %s", fh->infotxt);
    }

    if (const std::size_t key = t.find("SERIALNUMBER", 0); key != kNpos) {
        // 12 is the length of "SERIALNUMBER"; without an '=' on the same line the serial number
        // stays 0, and the value is stored truncated to 32 bits.
        const std::size_t eq = t.separator(key + 12, '=');
        if (eq != kNpos) {
            std::size_t end = 0;
            fh->serialnumber = static_cast<std::int32_t>(t.number(eq + 1, &end));
            Log(kLogInfo, "FHext->serialnumber set to %d", fh->serialnumber);
        }
    }

    std::uint32_t camtypes = 0;
    // Every CAM_TYPE counts as an entry, even one without '='; skipping the 8 key bytes makes the
    // next find start behind it. Example: "CAM_TYPE = 0x0102, 3" gives camtype 0x0102 and subtype
    // 3.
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
            Log(kLogInfo, "FHext->cam_types[%d].camtype set to 0x%04x", static_cast<int>(camtypes),
                pair.camtype);
            if (const std::size_t comma = t.separator(pos, ','); comma != kNpos) {
                pair.subtype = static_cast<std::uint16_t>(t.number(comma + 1, &end));
                pos = std::max(end, comma + 1);
            }
        }
        // Also logged when no comma was found, in which case the subtype keeps the 0 from the
        // reset.
        Log(kLogInfo, "FHext->cam_types[%d].subtype set to 0x%04x", static_cast<int>(camtypes),
            pair.subtype);
        ++camtypes;
    }

    for (std::size_t pos = t.find("DEV_", 0); pos != kNpos; pos = t.find("DEV_", pos)) {
        const std::size_t num = pos + 4;
        // pos moves to the end of the line, so each line holds at most one device entry and the
        // next search starts on the following line.
        pos = t.line_end(pos);
        std::size_t end = 0;
        // The number stands directly after the key; "DEV_" without one is
        // ordinary text (it could never name a device).
        if (num >= t.text().size() || t.text()[num] < '0' || t.text()[num] > '9')
            continue;
        // Base 10 is forced, so "DEV_08" reads as device 8 rather than stopping at an octal
        // prefix. The digit check before it means nn is never negative.
        const std::int64_t nn = t.number(num, &end, 10);
        Log(kLogInfo, "Version information for device DEV_%02d found",
            static_cast<int>(std::min<std::int64_t>(nn, INT32_MAX)));
        // Entries at or above kMaxPacketDevices are logged and skipped rather than written outside
        // camversion_list.
        if (nn >= static_cast<std::int64_t>(kMaxPacketDevices)) {
            Log(kLogInfo, "Device DEV_%02d exceeds max list entries %d, search for next",
                static_cast<int>(std::min<std::int64_t>(nn, INT32_MAX)),
                static_cast<int>(kMaxPacketDevices - 1));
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
        // The first four fields are "major.minor" pairs stored as major*100+minor, e.g. "= 1.5,
        // 2.10" gives 105 and 210. The last two are plain numbers whose prefix sets their base.
        // Each value is truncated to 16 bits.
        for (int i = 0; i < 6; ++i) {
            const std::size_t sep = t.separator(cur, i == 0 ? '=' : ',');
            if (sep == kNpos)
                break;
            // A version without a dot is stored as major*100 and ends the parsing of this line.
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
                if (dot == kNpos)
                    break; // the line ended: later fields keep their defaults
            } else {
                *fields[i] = static_cast<std::uint16_t>(t.number(sep + 1, &end));
                cur = std::max(end, sep + 1);
                Log(kLogInfo, kFieldLog[i], static_cast<int>(nn), *fields[i]);
            }
        }
    }

    std::uint32_t ifcount = 0;
    // As with CAM_TYPE, each occurrence counts as an entry up to kMaxIfDesc, and the 6 skipped
    // bytes are the key's length.
    for (std::size_t pos = t.find("IFDESC", 0); pos != kNpos; pos = t.find("IFDESC", pos)) {
        if (ifcount == kMaxIfDesc) {
            Log(kLogInfo, "break because max entry num %d is done", static_cast<int>(kMaxIfDesc));
            break;
        }
        PacketIfDesc& d = iffh->ifdesc[ifcount];
        // d and values start from the same defaults, so fields after the last comma keep these
        // values; given only decides whether interfacetype is logged.
        d = PacketIfDesc{0xFFFF, 0, 1, 0, 0, 0xFFFFFFFFu, 0};
        std::uint32_t values[7] = {0xFFFF, 0, 1, 0, 0, 0xFFFFFFFFu, 0};
        pos += 6;
        bool given[7] = {};
        for (int i = 0; i < 7; ++i) {
            const std::size_t sep = t.separator(pos, i == 0 ? '=' : ',');
            if (sep == kNpos)
                break;
            std::size_t end = 0;
            // Numbers are truncated to 32 bits; interfacetype and boardtype lose a further 16 bits
            // when they are stored.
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
        if (given[0])
            Log(kLogInfo, "IF_FHext->ifdesc[%d].interfacetype set to 0x%04x", j, d.interfacetype);
        Log(kLogInfo, "IF_FHext->ifdesc[%d].boardtype set to 0x%04x", j, d.boardtype);
        Log(kLogInfo, "IF_FHext->ifdesc[%d].boardmask set to 0x%08x", j, d.boardmask);
        Log(kLogInfo, "IF_FHext->ifdesc[%d].AuxBoardNumFlag set to 0x%08x", j, d.AuxBoardNumFlag);
        Log(kLogInfo, "IF_FHext->ifdesc[%d].OpenStructVal set to 0x%08x", j, d.OpenStructVal);
        Log(kLogInfo, "IF_FHext->ifdesc[%d].Flag_AND_mask set to 0x%08x", j, d.Flag_AND_mask);
        Log(kLogInfo, "IF_FHext->ifdesc[%d].Flag_OR_mask set to 0x%08x", j, d.Flag_OR_mask);
        ++ifcount;
    }
    // The interface block carries its own copy of the serial number taken from the main header.
    iffh->ifdesc_count = ifcount;
    iffh->serialnumber = fh->serialnumber;

    // Both checks run, so a file lacking both entries logs both problems; fh and iffh keep what
    // was parsed even when an error is returned.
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

} // namespace qvr
