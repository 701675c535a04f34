/*
 * Reads device images from files of several formats, chosen by the case-sensitive extension: Intel
 * hex (.hex, .eep), address:word lines (.rom), JEDEC fuse maps (.jed), clock-chip profiles (.txt),
 * raw data with a header (.rmp), and raw data for anything else. Callers size the buffer with
 * GetImageFileSize and then fill it with ReadImageFile. Each reader records the lowest and highest
 * byte positions it filled in lowest_ and highest_, and the hex reader also sets entry_address_
 * and problem_. Version data taken from the file name and modification time goes into profile and
 * .rmp images. The writers produce hex, .rom, .xml or raw files from a buffer; hex output is based
 * at entry_address_.
 */
#include "programmer/packet/CImageFile.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/number.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "programmer/packet/intel_hex.h"
#include "programmer/packet/packet_io.h"

namespace qvr {

using namespace packet;
using platform::File;

namespace {

// A size above this is reported as QVR_PROG_NOMEMORY.
constexpr std::uint32_t kMaxImageFile = 0xFFFFFF00u; // what a device buffer can be

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

/// Unsigned number of the given base after optional blanks (read as the
/// common scanner reads numbers); at least one digit; a value that does not
/// fit 64 bits saturates. *end is set after it.
bool parse_unsigned(std::string_view s, std::size_t pos, int base, std::uint64_t* v,
                    std::size_t* end) {
    // *v and *end are set even when no digit follows; only the return value tells.
    while (pos < s.size() && is_blank(s[pos]))
        ++pos;
    const NumberScan n = scan_uint(s.substr(std::min(pos, s.size())), base);
    if (end)
        *end = pos + n.used;
    *v = n.value;
    return n.used > 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (is_blank(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back())))
        s.remove_suffix(1);
    return s;
}

/// A clock chip's register table: page 0 registers 0 to 252 without the
/// reserved 246 (252 entries), the page select 255 = 1, page 1 registers 0
/// to 94, the page select 255 = 0, and a zero entry. Values are the chip's
/// reset defaults as our clock chips ship them: all bits writable, value 0,
/// except the few registers that reset to a different value.
std::array<std::uint8_t, CImageFile::kProfileTableEntries * 3> make_default_table() {
    // Triples of register, value and mask. Entries 0..251 are page 0, entry 252 selects page 1,
    // entries 253..347 are page 1 registers 0..94, and entry 348 selects page 0 again. Registers
    // not listed in the switch keep value 0 and mask 0xFF.
    std::array<std::uint8_t, CImageFile::kProfileTableEntries * 3> t{};
    std::size_t e = 0;
    auto add = [&](std::uint8_t reg, std::uint8_t value, std::uint8_t mask) {
        t[3 * e] = reg;
        t[3 * e + 1] = value;
        t[3 * e + 2] = mask;
        ++e;
    };
    for (int r = 0; r <= 252; ++r) {
        if (r == 246)
            continue;
        std::uint8_t value = 0x00;
        std::uint8_t mask = 0xFF;
        switch (r) {
        case 6:
            value = 0x08;
            mask = 0x1D;
            break; // interrupt mask
        case 27:
            value = 0x70;
            mask = 0x80;
            break; // I2C configuration
        case 28:
            value = 0x0B;
            mask = 0xFF;
            break; // input selection
        case 30:
            value = 0xB0;
            mask = 0xFF;
            break;
        case 48:
            value = 0x3D;
            mask = 0xFF;
            break; // PLL feedback
        case 241:
            value = 0x65;
            mask = 0xFF;
            break; // lock control
        case 242:
            value = 0x02;
            mask = 0x02;
            break;
        case 247:
            value = 0x00;
            mask = 0xFF;
            break; // sticky status
        default:
            break;
        }
        add(static_cast<std::uint8_t>(r), value, mask);
    }
    add(255, 1, 0xFF); // entry 252: page select 1
    for (int r = 0; r <= 94; ++r)
        add(static_cast<std::uint8_t>(r), 0x00, 0xFF);
    add(255, 0, 0xFF); // entry 348: page select 0
    // entry 349 stays zero
    return t;
}

const std::array<std::uint8_t, CImageFile::kProfileTableEntries * 3>& default_table() {
    // A function-local static, so it is built once, on the first call, with its initialisation
    // synchronised by the language.
    static const auto table = make_default_table();
    return table;
}

} // namespace

// Points into that static table, valid for the life of the process.
const std::uint8_t* CImageFile::DefaultRegisterTable() {
    return default_table().data();
}

// Includes the dot and keeps its case: "fw.HEX" gives ".HEX", which no reader compares equal, so
// it is read as raw. A name without a dot gives "".
std::string CImageFile::Extension(const std::string& path) {
    const std::string name = platform::file_name_of(path);
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// ---------------------------------------------------------------------------
// Version from name and time

bool CImageFile::GetImageFileVersion(const std::string& path, DeviceVersion* v) {
    *v = DeviceVersion{};
    // The time fields are in UTC and stay zero when no time is available.
    if (const auto t = platform::file_modification_time_utc(path)) {
        v->bHour = static_cast<std::uint8_t>(t->hour);
        v->bMinute = static_cast<std::uint8_t>(t->minute);
        v->bDay = static_cast<std::uint8_t>(t->day);
        v->bMonth = static_cast<std::uint8_t>(t->month);
        v->wYear = static_cast<std::uint16_t>(t->year);
    }
    // The result reflects only whether the name held a version.
    return VersionFromName(path, v);
}

// "cam_12_V01_02.hex" gives major 1, minor 2 and variant 12, read from the number after the
// underscore before "_V". The character between the two fields is not checked. Without an earlier
// underscore the variant is read from the start of the name, so "cam_V01_02" gives variant 0.
bool CImageFile::VersionFromName(const std::string& path, DeviceVersion* v) {
    v->bMinorRev = 0;
    v->bMajorRev = 0;
    v->wVariant = 0;
    std::string name = platform::file_name_of(path);
    if (const auto dot = name.rfind('.'); dot != std::string::npos)
        name.resize(dot);
    const auto vpos = name.rfind("_V");
    // At least five characters must follow "_V".
    if (vpos == std::string::npos || name.size() - (vpos + 2) < 5)
        return false;
    auto two_digits = [&](std::size_t pos) {
        std::uint64_t n = 0;
        std::size_t end = 0;
        // Only two characters are scanned, and blanks may lead: "1x" gives 1.
        const std::string_view field = std::string_view(name).substr(pos, 2);
        parse_unsigned(field, 0, 10, &n, &end);
        return static_cast<std::uint8_t>(n);
    };
    v->bMajorRev = two_digits(vpos + 2);
    v->bMinorRev = two_digits(vpos + 5);
    const auto under = vpos == 0 ? std::string::npos : name.rfind('_', vpos - 1);
    const std::size_t vstart = under == std::string::npos ? 0 : under + 1;
    std::uint64_t variant = 0;
    std::size_t end = 0;
    parse_unsigned(name, vstart, 10, &variant, &end);
    // The cast keeps 16 bits: variant 70000 becomes 4464.
    v->wVariant = static_cast<std::uint16_t>(variant);
    return true;
}

// ---------------------------------------------------------------------------
// Size

ErrorWord CImageFile::GetImageFileSize(const std::string& path, std::uint32_t* size) {
    problem_.clear();
    FileSource src(path);
    if (!src.valid())
        return QVR_PROG_FILE_OPEN;
    return GetImageSize(src, Extension(path), size);
}

ErrorWord CImageFile::GetImageSize(ByteSource& src, const std::string& ext, std::uint32_t* size) {
    // No extension is a format error here, while ReadImageFile returns success for it without
    // reading.
    if (ext.empty())
        return QVR_PROG_FILE_FORMAT;
    const auto file_size = src.size();
    // A source whose size cannot be told is a read error.
    if (!file_size)
        return QVR_PROG_FILE_READ;

    // 0xFFFFFF01 bytes is QVR_PROG_NOMEMORY; 0xFFFFFF00 is accepted.
    auto fits = [&](std::uint64_t n) -> ErrorWord {
        if (n > kMaxImageFile)
            return QVR_PROG_NOMEMORY;
        *size = static_cast<std::uint32_t>(n);
        return QVR_NOERROR;
    };

    if (ext == ".hex") {
        HexState state;
        std::uint64_t top = 0;
        // The size is the top address the hex records reach, not the file's length.
        if (const ErrorWord err = hex_image_size(src, &top, &state))
            return err;
        return fits(top);
    }
    if (ext == ".rom") {
        BufferedReader in(src);
        std::string line;
        std::uint64_t lines = 0;
        // Two bytes per line: 100 lines give 200. ReadRom places words by their address, so an
        // address of 100 or more then fails with QVR_PROG_FILE_CONTENT.
        while (in.read_line(line)) {
            if (line.find(':') == std::string::npos)
                return QVR_PROG_FILE_FORMAT;
            ++lines;
        }
        if (in.failed())
            return QVR_PROG_FILE_READ;
        return fits(2 * lines);
    }
    if (ext == ".jed")
        return fits(kJedecImageSize);
    // Room for the header that ReadRaw puts in front of the file's bytes.
    if (ext == ".rmp")
        return fits(*file_size + kRmpHeaderSize);
    // A profile image is 2240 bytes whatever the file's size, so the buffer
    // must hold that much even for a short file.
    if (ext == ".txt")
        return fits(std::max<std::uint64_t>(*file_size, kProfileImageSize));
    // .eep also lands here and is sized by its file length, although ReadImage parses it as hex.
    return fits(*file_size);
}

// ---------------------------------------------------------------------------
// Readers

ErrorWord CImageFile::ReadImageFile(const std::string& path, std::uint8_t* buffer,
                                    std::uint32_t buffer_size) {
    problem_.clear();
    const std::string ext = Extension(path);
    // The buffer is left untouched.
    if (ext.empty())
        return QVR_NOERROR;
    if (!buffer)
        return QVR_PROG_NOMEMORY;
    // The JEDEC reader refuses a small buffer before it looks at the file.
    if (ext == ".jed" && buffer_size <= kJedecImageSize - 1)
        return QVR_ERROR_PROG_IMAGE_CONTENT;
    FileSource src(path);
    if (!src.valid())
        return QVR_PROG_FILE_OPEN;
    DeviceVersion version;
    // Only the profile and .rmp readers store a version; the other readers ignore it.
    if (ext == ".txt" || ext == ".rmp")
        GetImageFileVersion(path, &version); // time fields also without a version
    return ReadImage(src, ext, version, buffer, buffer_size);
}

ErrorWord CImageFile::ReadImage(ByteSource& src, const std::string& ext,
                                const DeviceVersion& version, std::uint8_t* buffer,
                                std::uint32_t buffer_size) {
    if (ext.empty())
        return QVR_NOERROR;
    if (!buffer)
        return QVR_PROG_NOMEMORY;
    if (ext == ".hex" || ext == ".eep") {
        HexState state;
        // hex_read starts from the object's current range and entry address. Its results, along
        // with its problem text, are copied back even when it fails.
        state.lowest = lowest_;
        state.highest = highest_;
        state.entry_address = entry_address_;
        const ErrorWord err = hex_read(src, buffer, buffer_size, &state);
        lowest_ = state.lowest;
        highest_ = state.highest;
        entry_address_ = state.entry_address;
        problem_ = std::move(state.problem);
        return err;
    }
    if (ext == ".rom")
        return ReadRom(src, buffer, buffer_size);
    if (ext == ".jed")
        return ReadJedec(src, buffer, buffer_size);
    if (ext == ".txt")
        return ReadProfiles(src, version, buffer, buffer_size);
    // Every other extension, unknown ones included, is copied raw; only .rmp gets the header.
    return ReadRaw(src, version, buffer, buffer_size, ext == ".rmp");
}

ErrorWord CImageFile::ReadRom(ByteSource& src, std::uint8_t* buffer, std::uint32_t size) {
    BufferedReader in(src);
    std::string line;
    // Starting at size lets the first word lower it; a file without lines leaves lowest_ = size
    // and highest_ = 0.
    lowest_ = size;
    highest_ = 0;
    while (in.read_line(line)) {
        // The last colon splits a line. "0010:ABCD" puts 0xCD at byte 0x20 and 0xAB at byte 0x21,
        // low byte first. Only blanks may follow either hex number.
        const auto colon = line.rfind(':');
        if (colon == std::string::npos)
            return QVR_PROG_FILE_FORMAT;
        std::uint64_t address = 0;
        std::uint64_t value = 0;
        std::size_t end = 0;
        const std::string_view l(line);
        if (!parse_unsigned(l.substr(0, colon), 0, 16, &address, &end) ||
            !trim(l.substr(end, colon - end)).empty())
            return QVR_PROG_FILE_CONTENT;
        if (!parse_unsigned(l, colon + 1, 16, &value, &end) || !trim(l.substr(end)).empty())
            return QVR_PROG_FILE_CONTENT;
        if (value > 0xFFFF)
            return QVR_PROG_FILE_CONTENT;
        // The first test keeps 2 * address from overflowing. With size 200, address 99 (bytes
        // 198..199) fits and address 100 does not. Bytes no line names keep their earlier
        // contents.
        if (address > (UINT64_MAX >> 2) || 2 * address + 2 > size)
            return QVR_PROG_FILE_CONTENT;
        const auto pos = static_cast<std::uint32_t>(2 * address);
        buffer[pos] = static_cast<std::uint8_t>(value);
        buffer[pos + 1] = static_cast<std::uint8_t>(value >> 8);
        lowest_ = std::min(lowest_, pos);
        // Both bytes of the word count, also for a word at position 0.
        highest_ = std::max(highest_, pos + 1);
    }
    return in.failed() ? QVR_PROG_FILE_READ : QVR_NOERROR;
}

ErrorWord CImageFile::ReadJedec(ByteSource& src, std::uint8_t* buffer, std::uint32_t size) {
    // The whole buffer is zeroed, so bytes past the 41 words are 0.
    if (size <= kJedecImageSize - 1)
        return QVR_ERROR_PROG_IMAGE_CONTENT;
    std::memset(buffer, 0, size);
    // Words 0..39 hold the fuses, word 40 the U line; they are stored at byte 4 * i.
    std::uint32_t words[41] = {};
    // w moves back one word for each 32 fuses of a line, then forward eight. A 128-fuse line with
    // w at 4 fills words 3, 2, 1 and 0 and leaves w at 8, so the next such line fills words 7 to
    // 4. Any word index outside 0..39 fails the file.
    int w = 4;
    BufferedReader in(src);
    std::string line;
    while (in.read_line(line)) {
        if (line.empty())
            continue;
        if (line[0] == 'L') {
            const auto space = line.find(' ');
            if (space == std::string::npos)
                return QVR_PROG_FILE_CONTENT;
            auto stop = line.find('*', space + 1);
            if (stop == std::string::npos)
                stop = line.size();
            for (std::size_t n = 0; space + 1 + n < stop; ++n) {
                if (n % 32 == 0) {
                    --w;
                    if (w < 0 || w > 39)
                        return QVR_PROG_FILE_CONTENT;
                }
                // Fuse character n sets bit n % 32; any other character leaves it 0.
                if (line[space + 1 + n] == '1')
                    words[w] |= 1u << (n % 32);
            }
            // Lines without fuses move on too; past the image every further
            // fuse line fails, so w need not grow without bound.
            w = std::min(w + 8, 48);
        } else if (line[0] == 'U') {
            auto stop = line.find('*', 1);
            if (stop == std::string::npos)
                stop = line.size();
            // At most 32 characters; character i sets bit 32 - i, so the first one is bit 31.
            for (std::size_t i = 1; i < stop && i <= 32; ++i)
                if (line[i] == '1')
                    words[40] |= 1u << (32 - i);
        }
    }
    if (in.failed())
        return QVR_PROG_FILE_READ;
    for (int i = 0; i < 41; ++i)
        put_u32(buffer + 4 * i, words[i]);
    lowest_ = 0;
    highest_ = kJedecImageSize - 1;
    return QVR_NOERROR;
}

ErrorWord CImageFile::ReadProfiles(ByteSource& src, const DeviceVersion& v, std::uint8_t* buffer,
                                   std::uint32_t size) {
    const auto file_size = src.size();
    if (!file_size)
        return QVR_PROG_FILE_READ;
    // The file must fit the buffer, and the buffer must hold a full profile image even for a short
    // file.
    if (*file_size > size || size < kProfileImageSize)
        return QVR_PROG_NOMEMORY;

    // The version goes at the start and the image size at offset 28. Each profile record then
    // holds the register triples, the marker and four frequencies.
    encode(v, std::span<std::uint8_t, kDeviceVersionSize>(buffer, kDeviceVersionSize));
    put_u32(buffer + 28, kProfileImageSize);
    lowest_ = 0;
    highest_ = kProfileImageSize - 1;

    const auto& defaults = default_table();
    // Each profile starts from the default table; map lines change values only, never registers or
    // masks.
    std::array<std::uint8_t, kProfileTableEntries* 3> table = defaults;
    std::uint32_t freq[4] = {};
    std::uint32_t k = 0;
    std::uint32_t profile = 0;
    std::uint32_t m = 0;
    // k is the frequency slot named by the last "#Output Clock" line. m counts the values placed
    // in this profile and is where the register search starts.
    bool in_map = false;
    BufferedReader in(src);
    std::string line;
    auto after_last_space = [](const std::string& s) {
        const auto sp = s.rfind(' ');
        return std::string_view(s).substr(sp == std::string::npos ? 0 : sp + 1);
    };
    while (in.read_line(line)) {
        if (line.rfind("#END_PROFILE", 0) == 0) {
            // Two profiles fill the image; a third has no room.
            if (profile >= 2)
                return QVR_PROG_FILE_CONTENT;
            std::uint8_t* rec = buffer + kProfileRecordOffset + kProfileRecordSize * profile;
            std::memcpy(rec, table.data(), table.size());
            put_u32(rec + table.size(), kProfileMarker);
            for (int i = 0; i < 4; ++i)
                put_u32(rec + table.size() + 4 + 4 * i, freq[i]);
            ++profile;
            table = defaults;
            std::fill(std::begin(freq), std::end(freq), 0u);
            m = 0;
            in_map = false;
        } else if (in_map) {
            const auto comma = line.find(',');
            // A map line without a comma or number ends the whole read loop, not just the map; the
            // result is still success unless reading failed.
            if (comma == std::string::npos)
                break;
            std::uint64_t address = 0;
            std::uint64_t value = 0;
            std::size_t end = 0;
            if (!parse_unsigned(line, 0, 10, &address, &end))
                break;
            if (!parse_unsigned(line, comma + 1, 16, &value, &end))
                break;
            // Addresses 252 to 255 are skipped.
            if (address >= 252 && address <= 255)
                continue;
            // Only the low 8 bits count: address 300 is matched as register 44.
            const std::uint8_t key = static_cast<std::uint8_t>(address & 0xFF);
            // The search starts at entry m, so a register number that occurs on both pages is
            // matched on page 1 once enough page-0 values have been placed. A key not found from m
            // on is ignored.
            for (std::uint32_t e = m; e < kProfileTableEntries; ++e) {
                if (table[3 * e] == key) {
                    table[3 * e + 1] = static_cast<std::uint8_t>(value);
                    ++m;
                    break;
                }
            }
        } else if (line.rfind("#Output Clock", 0) == 0) {
            std::uint64_t n = 0;
            std::size_t end = 0;
            // A clock number above 3 or without digits ends the read loop.
            if (!parse_unsigned(after_last_space(line), 0, 10, &n, &end) || n > 3)
                break;
            k = static_cast<std::uint32_t>(n);
        } else if (line.rfind("# Output Frequency (MHz)", 0) == 0) {
            // The number after the last space is split at a comma, else at a dot. "156.250000"
            // gives 156 * 1000000 + 250000 / 1000 = 156000250.
            const std::string_view num = after_last_space(line);
            auto sep = num.find(',');
            if (sep == std::string_view::npos)
                sep = num.find('.');
            if (sep == std::string_view::npos)
                break;
            std::uint64_t whole = 0;
            std::uint64_t frac = 0;
            std::size_t end = 0;
            // A missing part counts as 0.
            parse_unsigned(num.substr(0, sep), 0, 10, &whole, &end);
            parse_unsigned(num, sep + 1, 10, &frac, &end);
            freq[k] = static_cast<std::uint32_t>(whole * 1000000u + frac / 1000u);
        } else if (line.rfind("#REGISTER_MAP", 0) == 0) {
            in_map = true;
        }
    }
    // Profiles without "#END_PROFILE" are dropped. Record space for profiles that were not read
    // keeps its earlier contents.
    return in.failed() ? QVR_PROG_FILE_READ : QVR_NOERROR;
}

ErrorWord CImageFile::ReadRaw(ByteSource& src, const DeviceVersion& v, std::uint8_t* buffer,
                              std::uint32_t size, bool wrapped) {
    const auto file_size = src.size();
    if (!file_size)
        return QVR_PROG_FILE_READ;
    // Header layout: the magic at 0, the file length at 4, the version at 8, and the data after
    // it.
    const std::uint64_t header = wrapped ? kRmpHeaderSize : 0;
    // The wrapped form needs room for its header too.
    if (*file_size + header > size)
        return QVR_PROG_NOMEMORY;
    std::uint8_t* dst = buffer + header;
    if (!src.read_exact_at(0, dst, static_cast<std::size_t>(*file_size)))
        return QVR_PROG_FILE_READ;
    if (wrapped) {
        put_u32(buffer, kRmpMagic);
        put_u32(buffer + 4, static_cast<std::uint32_t>(*file_size));
        encode(v, std::span<std::uint8_t, kDeviceVersionSize>(buffer + 8, kDeviceVersionSize));
    }
    lowest_ = 0;
    // A 1000-byte file gives highest_ = 999, plus the header size for .rmp.
    highest_ = static_cast<std::uint32_t>(*file_size + header - 1);
    return QVR_NOERROR;
}

// ---------------------------------------------------------------------------
// Writers

ErrorWord CImageFile::WriteImageFile(const std::string& path, const std::uint8_t* buffer,
                                     std::uint32_t buffer_size, std::uint32_t start,
                                     std::uint32_t length) {
    const std::string ext = Extension(path);
    if (ext.empty())
        return QVR_NOERROR;
    if (ext == ".hex" || ext == ".eep")
        return WriteHex(path, buffer, buffer_size, start, length);
    // Bytes past the buffer are written as 0xFF.
    auto byte_at = [&](std::uint64_t i) -> std::uint8_t {
        return i < buffer_size ? buffer[i] : 0xFF;
    };

    File f = File::create(path);
    if (!f.valid())
        return QVR_PROG_FILE_OPEN;
    BufferedWriter out(f);
    if (ext == ".rom") {
        char text[32];
        // One line per word, taken from the buffer's start while the printed word address counts
        // from start / 2. Bytes 0x34 and 0x12 with start 0 give "000000:1234". An odd length takes
        // one byte past length for its last word.
        for (std::uint64_t i = 0; i < length; i += 2) {
            const unsigned word = byte_at(i) | (byte_at(i + 1) << 8);
            const int n = std::snprintf(text, sizeof text, "%06X:%04X\n",
                                        static_cast<unsigned>((start + i) / 2), word);
            out.write(text, static_cast<std::size_t>(n));
        }
    } else {
        // Raw output starts at the buffer's start and ignores start. For .xml it ends before the
        // first byte of 0x80 or more.
        std::uint32_t n = std::min(length, buffer_size);
        if (ext == ".xml") {
            const auto* stop =
                std::find_if(buffer, buffer + n, [](std::uint8_t b) { return b >= 0x80; });
            n = static_cast<std::uint32_t>(stop - buffer);
        }
        out.write(buffer, n);
    }
    return out.flush() ? QVR_NOERROR : QVR_PROG_FILE_WRITE;
}

ErrorWord CImageFile::WriteHex(const std::string& path, const std::uint8_t* buffer,
                               std::uint32_t buffer_size, std::uint32_t start,
                               std::uint32_t length) {
    File f = File::create(path);
    if (!f.valid())
        return QVR_PROG_FILE_OPEN;
    BufferedWriter out(f);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string rec;
    auto record = [&](std::uint8_t count, std::uint16_t address, std::uint8_t type,
                      const std::uint8_t* data) {
        // Each record is ':' followed by the count, the address high and low, the type, the data
        // and a checksum, all as hex pairs.
        rec.assign(1, ':');
        std::uint32_t sum = 0;
        auto put = [&](std::uint8_t b) {
            rec.push_back(kDigits[b >> 4]);
            rec.push_back(kDigits[b & 15]);
            sum += b;
        };
        put(count);
        put(static_cast<std::uint8_t>(address >> 8));
        put(static_cast<std::uint8_t>(address));
        put(type);
        for (int i = 0; i < count; ++i)
            put(data[i]);
        // The checksum is the two's complement of the byte sum. A sum of 1 gives 0xFF; a sum whose
        // low byte is 0 gives 0, since 0x100 truncates.
        put(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
        rec.push_back('\n');
        out.write(rec);
    };
    std::uint8_t block[16];
    // Here length is the end position: blocks of 16 run from start while p < length.
    for (std::uint64_t p = start; p < length; p += 16) {
        if (p == start || (p & 0xFFFF) == 0) {
            // A type 4 record carries the upper 16 bits of entry_address_ + p. It is written
            // before the first block and at each 64 KiB boundary that p meets: entry_address_
            // 0x08000000 with p 0 gives 0x0800.
            const std::uint32_t ela = static_cast<std::uint32_t>(entry_address_ + p) >> 16;
            const std::uint8_t d[2] = {static_cast<std::uint8_t>(ela >> 8),
                                       static_cast<std::uint8_t>(ela)};
            record(2, 0, 4, d);
        }
        bool all_ff = true;
        for (int i = 0; i < 16; ++i) {
            block[i] = p + i < buffer_size ? buffer[p + i] : 0xFF;
            all_ff = all_ff && block[i] == 0xFF;
        }
        // Blocks that are all 0xFF, including those wholly past the buffer, are left out.
        if (!all_ff)
            record(16, static_cast<std::uint16_t>(p & 0xFFFF), 0, block);
    }
    // A type 5 record gives start + entry_address_, high byte first.
    const std::uint32_t sla = start + entry_address_;
    const std::uint8_t d[4] = {static_cast<std::uint8_t>(sla >> 24),
                               static_cast<std::uint8_t>(sla >> 16),
                               static_cast<std::uint8_t>(sla >> 8), static_cast<std::uint8_t>(sla)};
    record(4, 0, 5, d);
    // The end-of-file record; its checksum is 0xFF because the byte sum is 1.
    out.write(":00000001FF\n");
    return out.flush() ? QVR_NOERROR : QVR_PROG_FILE_WRITE;
}

} // namespace qvr
