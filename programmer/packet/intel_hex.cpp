/*
 * Turns Intel HEX text into a device buffer image, or into the buffer size that image needs, with
 * two implementations that must give the same results and error words. The reference readers take
 * lines from BufferedReader and decode every hex pair with hex_at. The block readers take lines
 * from LineBlocks, which scans a large buffer, and decode each record with parse_record through a
 * digit table, plus an SSE2 path for 16-byte records. Both keep a base from type 2 and 4 records
 * and add it to each data record's 16-bit address.
 */
#include "programmer/packet/intel_hex.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <emmintrin.h>
#include <memory>
#include <string_view>
#include <vector>

#include "common/number.h"
#include "programmer/packet/packet_io.h"

namespace qvr::packet {

namespace {

// The message carries the 1-based line number the caller counts; snprintf cuts it to fit the
// 80-byte array.
std::string refused_type(std::uint64_t line, std::uint32_t type) {
    char text[80];
    std::snprintf(text, sizeof text, "line %llu: Intel HEX record type %02X is not supported",
                  static_cast<unsigned long long>(line), type);
    return text;
}

// ---------------------------------------------------------------------------
// Reference: one line at a time, every field read on its own.

/// n hex digits at line[pos]; false when the line is too short or a digit is not hex.
bool hex_at(std::string_view line, std::size_t pos, std::size_t n, std::uint32_t* v) {
    // Checking pos against the size first keeps the subtraction from wrapping when pos lies past
    // the end.
    if (pos > line.size() || line.size() - pos < n)
        return false;
    std::uint32_t r = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int d = hex_digit(line[pos + i]);
        if (d < 0)
            return false;
        // Each digit shifts the value one nibble up: "1A" gives 0x1, then 0x1A (26).
        r = (r << 4) | static_cast<std::uint32_t>(d);
    }
    *v = r;
    return true;
}

// ---------------------------------------------------------------------------
// Blocks of text: lines found in a large buffer, hex pairs through a table.

// Value of a hex digit, 0x80 for every other character.
constexpr std::array<std::uint8_t, 256> kHexTable = [] {
    // Every non-hex byte maps to 0x80 while digits stay 0 to 15, so OR-ing the entries of several
    // characters and testing bit 7 finds any bad digit at once.
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t)
        v = 0x80;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
        t[c] = static_cast<std::uint8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c)
        t[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    return t;
}();

/// Lines of a source as the reference reads them: the bytes up to each line
/// feed, one carriage return before it dropped, a last line without line feed
/// included. Lines longer than the buffer are given as their first
/// kLongLineKeep bytes (no record needs more than 521).
class LineBlocks {
public:
    static constexpr std::size_t kBlock = 1024 * 1024;
    static constexpr std::size_t kLongLineKeep = 1024;

    // cap_ is declared before buf_, so it is set before the array of that size is allocated;
    // reordering the members would break this.
    explicit LineBlocks(ByteSource& src)
        : src_(src), cap_(capacity(src)), buf_(new std::uint8_t[cap_]) {}

    /// The next line; false at the end of the text or on a read failure.
    bool next(const std::uint8_t** line, std::size_t* length) {
        for (;;) {
            const std::uint8_t* begin = buf_.get() + head_;
            const std::size_t avail = tail_ - head_;
            // Most lines are records whose count says where they end: look
            // there first. A line feed (or a carriage return before the line
            // feed) earlier in the record is a character that is not a hex
            // digit, which the record's parse refuses as the shorter line
            // would be refused; only the colon's place is not parsed.
            if (avail >= 3 && begin[0] != '\n') {
                // For a count byte of 0x10, end is 2 * 16 + 11 = 43: a colon, 8 header digits, 32
                // data digits and 2 checksum digits, so begin[43] must be the line feed.
                const std::uint32_t hi = kHexTable[begin[1]];
                const std::uint32_t lo = kHexTable[begin[2]];
                const std::size_t end = 2 * static_cast<std::size_t>(hi << 4 | lo) + 11;
                // end < avail keeps begin[end] inside the bytes read. A line ending in a carriage
                // return fails here and is found by the search below, which drops that return.
                if (((hi | lo) & 0x80) == 0 && end < avail && begin[end] == '\n') {
                    head_ += end + 1;
                    *line = begin;
                    *length = end;
                    return true;
                }
            }
            // This slow path takes every line whose count does not place its line feed, among them
            // empty lines and lines with a bad count.
            const void* lf = avail ? std::memchr(begin, '\n', avail) : nullptr;
            if (lf) {
                std::size_t n = static_cast<const std::uint8_t*>(lf) - begin;
                head_ += n + 1;
                // Only the one carriage return just before the line feed is dropped.
                if (n > 0 && begin[n - 1] == '\r')
                    --n;
                *line = begin;
                *length = n;
                return true;
            }
            // Once the source has ended or failed, what is left without a line feed is the last
            // line; a read failure is still reported through failed().
            if (eof_ || failed_) {
                if (avail == 0)
                    return false;
                // The last line has no line feed.
                std::size_t n = avail;
                head_ = tail_;
                if (begin[n - 1] == '\r')
                    --n;
                *line = begin;
                *length = n;
                return true;
            }
            // A buffer filled from its start with no line feed cannot grow, so the line goes to
            // long_line.
            if (head_ == 0 && tail_ == cap_)
                return long_line(line, length);
            // Move the started line to the front and read on behind it.
            if (head_ > 0) {
                std::memmove(buf_.get(), begin, avail);
                tail_ = avail;
                head_ = 0;
            }
            // Returned pointers point into buf_ and stay valid only until the next call, since the
            // move and the fill overwrite it.
            fill();
        }
    }

    bool failed() const { return failed_; }

private:
    // A text smaller than a block gets a buffer of its size (the fuzz
    // targets read many small texts); never less than a long line keeps.
    static std::size_t capacity(ByteSource& src) {
        // One byte more than the text lets the whole text fit without filling the buffer, so it is
        // never taken for a long line and the next fill sees the end. For example, 200 bytes get
        // max(201, 1024) = 1024. The floor is what long_line copies out.
        const auto size = src.size();
        if (!size || *size >= kBlock)
            return kBlock;
        return std::max<std::size_t>(static_cast<std::size_t>(*size) + 1, kLongLineKeep);
    }

    void fill() {
        // read_at may return fewer bytes than the free space; next() calls again as needed.
        const auto n = src_.read_at(pos_, buf_.get() + tail_, cap_ - tail_);
        if (!n) {
            failed_ = true;
            return;
        }
        // A zero count marks the end of the source, as read_at promises.
        if (*n == 0) {
            eof_ = true;
            return;
        }
        tail_ += *n;
        pos_ += *n;
    }

    // A line that fills the whole buffer: keep its start, drop the rest.
    bool long_line(const std::uint8_t** line, std::size_t* length) {
        // The kept prefix is returned with no carriage return removed; the rest of the line is
        // read and discarded buffer by buffer until its line feed.
        std::memcpy(keep_.data(), buf_.get(), kLongLineKeep);
        for (;;) {
            head_ = tail_ = 0;
            fill();
            if (failed_ || eof_)
                break;
            const void* lf = std::memchr(buf_.get(), '\n', tail_);
            if (lf) {
                // Reading resumes just after the line feed, and the bytes after it in this fill
                // stay for the next call. At the end of the source, the prefix is still returned
                // and the next call finds nothing.
                head_ =
                    static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - buf_.get()) + 1;
                break;
            }
        }
        *line = keep_.data();
        *length = kLongLineKeep;
        return true;
    }

    ByteSource& src_;
    std::uint64_t pos_ = 0;
    std::size_t cap_;
    std::unique_ptr<std::uint8_t[]> buf_; // not cleared: only what was read is looked at
    std::array<std::uint8_t, kLongLineKeep> keep_{};
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    bool eof_ = false;
    bool failed_ = false;
};

// content means a short line or a non-hex digit, and checksum means record bytes that do not sum
// to 0 mod 256; parse_error maps them to error words.
enum class Parse { ok, content, checksum };

struct Record {
    std::uint32_t count = 0;
    std::uint32_t address = 0;
    std::uint32_t type = 0;
    std::uint8_t bytes[260]; // count, address (2), type, data, checksum
};

/// 32 hex digits into 16 bytes, and whether all of them were hex digits.
inline bool decode_32_digits(const std::uint8_t* text, std::uint8_t* out) {
    // Reads 32 bytes from text, so the caller must have that much line. Output from non-hex input
    // is meaningless, and only the returned flag says so.
    const __m128i zero = _mm_setzero_si128();
    bool ok = true;
    for (int half = 0; half < 2; ++half) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16 * half));
        // '0'-'9' give 0-9; 'A'-'F' and 'a'-'f' (and only they) give 0-5
        // after setting the lower-case bit.
        const __m128i digit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
        const __m128i letter =
            _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
        // min(x, 9) == x holds exactly for unsigned x <= 9; characters below '0' wrap to large
        // values and fail.
        const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
        const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
        ok = ok && _mm_movemask_epi8(_mm_or_si128(is_digit, is_letter)) == 0xFFFF;
        // Digits keep their value; other lanes take letter + 10, which is 10 to 15 for a valid
        // letter.
        const __m128i value =
            _mm_or_si128(_mm_and_si128(is_digit, digit),
                         _mm_andnot_si128(is_digit, _mm_add_epi8(letter, _mm_set1_epi8(10))));
        // Even characters are the high nibbles: per 16-bit lane low byte << 4 | high byte.
        const __m128i pairs =
            _mm_or_si128(_mm_and_si128(_mm_slli_epi16(value, 4), _mm_set1_epi16(0x00F0)),
                         _mm_srli_epi16(value, 8));
        // Each 16-bit lane holds at most 0xFF, so the saturating pack only narrows. The characters
        // "1A" give lane 0x0A01, then 0x10 | 0x0A = 0x1A.
        const __m128i bytes = _mm_packus_epi16(pairs, zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * half), bytes);
    }
    return ok;
}

inline std::uint32_t sum_16(const std::uint8_t* p) {
    const __m128i s =
        _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    // Summing against zero leaves each 8-byte half's sum, at most 2040, in its 64-bit lane; word 4
    // is the low word of the high lane.
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4));
}

/// Decodes the count + 5 bytes of a record line.
inline Parse parse_record(const std::uint8_t* line, std::size_t length, Record* r) {
    // Fewer than 9 characters cannot hold count, address and type. After that, the count fixes the
    // length needed, 2 * count + 11.
    if (length < 9)
        return Parse::content;
    const std::uint8_t c0 = kHexTable[line[1]];
    const std::uint8_t c1 = kHexTable[line[2]];
    if ((c0 | c1) & 0x80)
        return Parse::content;
    const std::uint32_t count = static_cast<std::uint32_t>(c0 << 4 | c1);
    const std::size_t need = 2 * static_cast<std::size_t>(count) + 11;
    if (length < need)
        return Parse::content;
    const std::uint8_t* p = line + 1;
    std::uint32_t bad = 0;
    std::uint32_t sum = 0;
    // Byte indices 0 to 3 are count, address and type, and index 20 is the checksum. The 16 data
    // bytes in between come from the 32 digits at line + 9. Content errors are tested before the
    // checksum, as in the general loop, so both give the same error word.
    if (count == 16) {
        // The common data record: its 16 data bytes at once.
        for (std::uint32_t i : {0u, 1u, 2u, 3u, 20u}) {
            const std::uint32_t hi = kHexTable[p[2 * i]];
            const std::uint32_t lo = kHexTable[p[2 * i + 1]];
            bad |= hi | lo;
            r->bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
            sum += r->bytes[i];
        }
        if (!decode_32_digits(line + 9, r->bytes + 4))
            return Parse::content;
        if (bad & 0x80)
            return Parse::content;
        sum += sum_16(r->bytes + 4);
        // The checksum makes all record bytes sum to 0 mod 256. For count 02, address 0000, type
        // 00 and data 01 02, the bytes sum to 5, so the checksum is FB and the total is 0x100.
        if (sum & 0xFF)
            return Parse::checksum;
        r->count = count;
        r->address = static_cast<std::uint32_t>(r->bytes[1]) << 8 | r->bytes[2];
        r->type = r->bytes[3];
        return Parse::ok;
    }
    // The record holds the count, two address bytes, type, data and checksum: at most 255 + 5 =
    // 260 bytes, the size of Record::bytes.
    const std::uint32_t n = count + 5;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t hi = kHexTable[p[2 * i]];
        const std::uint32_t lo = kHexTable[p[2 * i + 1]];
        bad |= hi | lo;
        const std::uint32_t b = hi << 4 | lo;
        r->bytes[i] = static_cast<std::uint8_t>(b);
        sum += b;
    }
    if (bad & 0x80)
        return Parse::content;
    if (sum & 0xFF)
        return Parse::checksum;
    r->count = count;
    r->address = static_cast<std::uint32_t>(r->bytes[1]) << 8 | r->bytes[2];
    r->type = r->bytes[3];
    return Parse::ok;
}

/// Hex digits 9 to 12 of a line (the base of types 2 and 4), which may
/// reach past the record's own bytes.
inline bool base_digits(const std::uint8_t* line, std::size_t length, std::uint32_t* value) {
    // With count 0, the record ends after 11 characters, so only this length test keeps the read
    // inside the line.
    if (length < 13)
        return false;
    std::uint32_t v = 0;
    std::uint32_t bad = 0;
    for (int i = 9; i < 13; ++i) {
        const std::uint32_t d = kHexTable[line[i]];
        bad |= d;
        v = v << 4 | d;
    }
    if (bad & 0x80)
        return false;
    *value = v;
    return true;
}

// Reads the eight digits 9 to 16 of a type 5 record in the same way, matching hex_at(line, 9, 8)
// in the reference.
inline bool entry_digits(const std::uint8_t* line, std::size_t length, std::uint32_t* value) {
    if (length < 17)
        return false;
    std::uint32_t v = 0;
    std::uint32_t bad = 0;
    for (int i = 9; i < 17; ++i) {
        const std::uint32_t d = kHexTable[line[i]];
        bad |= d;
        v = v << 4 | d;
    }
    if (bad & 0x80)
        return false;
    *value = v;
    return true;
}

ErrorWord parse_error(Parse p) {
    return p == Parse::checksum ? QVR_PROG_FILE_CHECKSUM : QVR_PROG_FILE_CONTENT;
}

} // namespace

// ---------------------------------------------------------------------------
// Reference readers

ErrorWord hex_image_size_reference(ByteSource& src, std::uint64_t* size, HexState* /*state*/) {
    // Types other than 0, 2 and 4, the end record among them, are checked and then passed over, so
    // the whole text is read.
    BufferedReader in(src);
    std::string line;
    std::uint64_t base = 0;
    std::uint64_t top = 0;
    while (in.read_line(line)) {
        std::uint32_t count = 0, address = 0, type = 0;
        if (!hex_at(line, 1, 2, &count) || !hex_at(line, 3, 4, &address) ||
            !hex_at(line, 7, 2, &type))
            return QVR_PROG_FILE_CONTENT;
        std::uint32_t sum = 0;
        for (std::uint32_t i = 0; i < count + 5; ++i) {
            std::uint32_t b = 0;
            if (!hex_at(line, 1 + 2 * i, 2, &b))
                return QVR_PROG_FILE_CONTENT;
            sum += b;
        }
        if ((sum & 0xFF) != 0)
            return QVR_PROG_FILE_CHECKSUM;
        std::uint32_t value = 0;
        if (type == 0) {
            // top is one past the last byte: base 0x10000, address 0xFFF0 and count 16 give
            // 0x20000.
            top = std::max<std::uint64_t>(top, base + address + count);
        } else if (type == 2) {
            if (!hex_at(line, 9, 4, &value))
                return QVR_PROG_FILE_CONTENT;
            // A type 2 value of 0x1000 gives base 0x10000.
            base = static_cast<std::uint64_t>(value) * 16;
        } else if (type == 4) {
            if (!hex_at(line, 9, 4, &value))
                return QVR_PROG_FILE_CONTENT;
            // A type 4 value is shifted up 16 bits and kept to 31 bits: 0x8001 gives 0x80010000,
            // masked to 0x10000.
            base = (static_cast<std::uint64_t>(value) << 16) & 0x7FFFFFFFu;
        }
    }
    if (in.failed())
        return QVR_PROG_FILE_READ;
    *size = top;
    return QVR_NOERROR;
}

ErrorWord hex_read_reference(ByteSource& src, std::uint8_t* buffer, std::uint32_t size,
                             HexState* state) {
    BufferedReader in(src);
    std::string line;
    std::uint64_t base = 0;
    std::uint64_t line_no = 0;
    while (in.read_line(line)) {
        ++line_no;
        std::uint32_t count = 0, address = 0, type = 0;
        if (!hex_at(line, 1, 2, &count) || !hex_at(line, 3, 4, &address) ||
            !hex_at(line, 7, 2, &type))
            return QVR_PROG_FILE_CONTENT;
        std::uint8_t bytes[260];
        std::uint32_t sum = 0;
        for (std::uint32_t i = 0; i < count + 5; ++i) {
            std::uint32_t b = 0;
            if (!hex_at(line, 1 + 2 * i, 2, &b))
                return QVR_PROG_FILE_CONTENT;
            bytes[i] = static_cast<std::uint8_t>(b);
            sum += b;
        }
        if ((sum & 0xFF) != 0)
            return QVR_PROG_FILE_CHECKSUM;
        const std::uint8_t* data = bytes + 4;
        switch (type) {
        case 0: {
            const std::uint64_t p = base + address;
            // base stays below 2^31 and address below 2^16, so this sum cannot overflow. Passing
            // the test keeps p and p + count - 1 within 32 bits for the casts below.
            if (p + count > size)
                return QVR_PROG_FILE_FORMAT;
            std::memcpy(buffer + p, data, count);
            if (count > 0) {
                state->lowest = std::min(state->lowest, static_cast<std::uint32_t>(p));
                state->highest =
                    std::max(state->highest, static_cast<std::uint32_t>(p + count - 1));
            }
            break;
        }
        case 1:
            if (count != 0 || address != 0)
                return QVR_PROG_FILE_FORMAT;
            // The end record stops reading at once; text after it is never looked at.
            return in.failed() ? QVR_PROG_FILE_READ : QVR_NOERROR;
        case 2:
        case 4: {
            std::uint32_t value = 0;
            if (!hex_at(line, 9, 4, &value))
                return QVR_PROG_FILE_CONTENT;
            base = type == 2 ? static_cast<std::uint64_t>(value) * 16
                             : (static_cast<std::uint64_t>(value) << 16) & 0x7FFFFFFFu;
            break;
        }
        case 5:
            if (!hex_at(line, 9, 8, &state->entry_address))
                return QVR_PROG_FILE_CONTENT;
            break;
        default:
            state->problem = refused_type(line_no, type);
            return QVR_PROG_FILE_FORMAT;
        }
    }
    return in.failed() ? QVR_PROG_FILE_READ : QVR_NOERROR;
}

// ---------------------------------------------------------------------------
// Block readers

ErrorWord hex_image_size(ByteSource& src, std::uint64_t* size, HexState* /*state*/) {
    // Each step mirrors hex_image_size_reference record by record, so a change to one belongs in
    // the other.
    LineBlocks lines(src);
    const std::uint8_t* line = nullptr;
    std::size_t length = 0;
    std::uint64_t base = 0;
    std::uint64_t top = 0;
    Record r;
    while (lines.next(&line, &length)) {
        const Parse p = parse_record(line, length, &r);
        if (p != Parse::ok)
            return parse_error(p);
        std::uint32_t value = 0;
        if (r.type == 0) {
            top = std::max<std::uint64_t>(top, base + r.address + r.count);
        } else if (r.type == 2 || r.type == 4) {
            if (!base_digits(line, length, &value))
                return QVR_PROG_FILE_CONTENT;
            base = r.type == 2 ? static_cast<std::uint64_t>(value) * 16
                               : (static_cast<std::uint64_t>(value) << 16) & 0x7FFFFFFFu;
        }
    }
    if (lines.failed())
        return QVR_PROG_FILE_READ;
    *size = top;
    return QVR_NOERROR;
}

ErrorWord hex_read(ByteSource& src, std::uint8_t* buffer, std::uint32_t size, HexState* state) {
    LineBlocks lines(src);
    const std::uint8_t* line = nullptr;
    std::size_t length = 0;
    std::uint64_t base = 0;
    std::uint64_t line_no = 0;
    // The range is kept in locals and written back after the loop, even after a failure, so state
    // covers every record written before it.
    std::uint32_t lowest = state->lowest;
    std::uint32_t highest = state->highest;
    Record r;
    ErrorWord result = QVR_NOERROR;
    while (lines.next(&line, &length)) {
        ++line_no;
        const Parse p = parse_record(line, length, &r);
        if (p != Parse::ok) {
            result = parse_error(p);
            break;
        }
        if (r.type == 0) {
            const std::uint64_t pos = base + r.address;
            if (pos + r.count > size) {
                result = QVR_PROG_FILE_FORMAT;
                break;
            }
            // A zero-count record writes nothing and leaves the range as it was.
            if (r.count > 0) {
                std::memcpy(buffer + pos, r.bytes + 4, r.count);
                lowest = std::min(lowest, static_cast<std::uint32_t>(pos));
                highest = std::max(highest, static_cast<std::uint32_t>(pos + r.count - 1));
            }
            continue;
        }
        if (r.type == 1) {
            if (r.count != 0 || r.address != 0)
                result = QVR_PROG_FILE_FORMAT;
            else if (lines.failed())
                result = QVR_PROG_FILE_READ;
            break;
        }
        if (r.type == 2 || r.type == 4) {
            std::uint32_t value = 0;
            if (!base_digits(line, length, &value)) {
                result = QVR_PROG_FILE_CONTENT;
                break;
            }
            base = r.type == 2 ? static_cast<std::uint64_t>(value) * 16
                               : (static_cast<std::uint64_t>(value) << 16) & 0x7FFFFFFFu;
            continue;
        }
        if (r.type == 5) {
            if (!entry_digits(line, length, &state->entry_address)) {
                result = QVR_PROG_FILE_CONTENT;
                break;
            }
            continue;
        }
        state->problem = refused_type(line_no, r.type);
        result = QVR_PROG_FILE_FORMAT;
        break;
    }
    state->lowest = lowest;
    state->highest = highest;
    // A read failure is reported only when no parse or format error came first.
    if (result == QVR_NOERROR && lines.failed())
        result = QVR_PROG_FILE_READ;
    return result;
}

} // namespace qvr::packet
