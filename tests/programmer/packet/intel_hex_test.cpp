// The Intel HEX readers that work on blocks of text against the line-by-line
// readers they replace: the same buffer, positions, entry address, problem
// text and error word for well-formed files, for every way a line can be
// malformed, and for many damaged copies of a real file.
#include "programmer/packet/intel_hex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "programmer/packet/CImageFile.h"
#include "tests/support/temp_folder.h"

namespace qvr::packet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds one Intel HEX record line without a line end: colon, count, 16-bit address, type, data
// digits, then a checksum that makes all record bytes sum to zero modulo 256. Example: type 1,
// address 0, no data gives a sum of 1 and a checksum of (0x100 - 1) & 0xFF = 0xFF, so the result
// is ":00000001FF".
std::string Record(std::uint8_t type, std::uint16_t address, const Bytes& data) {
    // The sum starts from the count, both address bytes and the type; the loop below adds each
    // data byte.
    std::uint32_t sum =
        static_cast<std::uint32_t>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    // The header ":%02X%04X%02X" needs 10 characters including the terminator; the same buffer is
    // then reused for each two-digit piece.
    char buf[16];
    std::snprintf(buf, sizeof buf, ":%02X%04X%02X", static_cast<unsigned>(data.size()), address,
                  type);
    std::string s = buf;
    for (std::uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
        sum += b;
    }
    // The outer & 0xFF turns a sum that is already 0 modulo 256 into checksum 00 instead of 0x100.
    std::snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return s + buf;
}

// Holds everything one reader pair produces for a text: the size step's word and size, the read
// step's word, the whole buffer and the state the read step leaves.
struct Outcome {
    ErrorWord size_error = 0;
    std::uint64_t size = 0;
    ErrorWord read_error = 0;
    Bytes buffer;
    HexState state;

    // Compares only the four HexState fields the tests look at, not the whole state.
    bool operator==(const Outcome& o) const {
        return size_error == o.size_error && size == o.size && read_error == o.read_error &&
               buffer == o.buffer && state.lowest == o.state.lowest &&
               state.highest == o.state.highest && state.entry_address == o.state.entry_address &&
               state.problem == o.state.problem;
    }
};

// Runs the size step and then the read step on the same text. Each step gets its own SpanSource so
// the read starts again at the first byte. reference selects the line-by-line pair instead of the
// block pair. The size step's state is discarded.
Outcome Read(const std::string& text, bool reference, std::uint32_t buffer_size = 0x30000) {
    Outcome o;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    SpanSource size_src({p, text.size()});
    HexState size_state;
    o.size_error = reference ? hex_image_size_reference(size_src, &o.size, &size_state)
                             : hex_image_size(size_src, &o.size, &size_state);
    SpanSource read_src({p, text.size()});
    // Prefilling the buffer makes bytes that one reader writes and the other leaves alone show up
    // in the comparison.
    o.buffer.assign(buffer_size, 0xEE);
    o.read_error = reference ? hex_read_reference(read_src, o.buffer.data(), buffer_size, &o.state)
                             : hex_read(read_src, o.buffer.data(), buffer_size, &o.state);
    return o;
}

// Reads the text with both reader pairs and expects every field to match. Each failure is tagged
// with name so one case can be found among the many runs.
void ExpectSame(const std::string& text, const std::string& name,
                std::uint32_t buffer_size = 0x30000) {
    const Outcome ref = Read(text, true, buffer_size);
    const Outcome fast = Read(text, false, buffer_size);
    EXPECT_EQ(fast.size_error, ref.size_error) << name;
    EXPECT_EQ(fast.size, ref.size) << name;
    EXPECT_EQ(fast.read_error, ref.read_error) << name;
    EXPECT_EQ(fast.state.lowest, ref.state.lowest) << name;
    EXPECT_EQ(fast.state.highest, ref.state.highest) << name;
    EXPECT_EQ(fast.state.entry_address, ref.state.entry_address) << name;
    EXPECT_EQ(fast.state.problem, ref.state.problem) << name;
    EXPECT_TRUE(fast.buffer == ref.buffer) << name;
}

// Builds a file from a type 4 record with upper address 0x0001, then `records` data records, a
// type 5 start address and an end record. Record r starts at r*16; every fifth one (r % 5 == 4)
// holds 7 bytes instead of 16, which leaves gaps. Data comes from an xorshift generator.
std::string WellFormed(std::uint32_t records, std::uint32_t seed, const char* eol = "\n") {
    std::string s = Record(4, 0, {0x00, 0x01}) + eol;
    // seed | 1 keeps the state odd and so nonzero; an xorshift state of 0 would stay 0 forever.
    std::uint32_t x = seed | 1;
    for (std::uint32_t r = 0; r < records; ++r) {
        Bytes data(r % 5 == 4 ? 7 : 16);
        for (auto& b : data) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<std::uint8_t>(x);
        }
        s += Record(0, static_cast<std::uint16_t>(r * 16), data) + eol;
    }
    return s + Record(5, 0, {0x08, 0x00, 0x01, 0x23}) + eol + ":00000001FF" + eol;
}

TEST(IntelHexBlocks, LinesAndRecordsAsTheReferenceReadsThem) {
    const std::string good = WellFormed(40, 1);
    const std::string data16 = Record(0, 0x20, Bytes(16, 0xAB));
    std::string bad_digit = data16;
    // The data digits start at index 9, after the colon and eight header digits, so index 20 lies
    // inside the data.
    bad_digit[20] = 'g';
    std::string bad_sum = data16;
    // Replaces the last checksum digit with a different digit, so the checksum no longer matches.
    bad_sum[bad_sum.size() - 1] = bad_sum.back() == '0' ? '1' : '0';
    const std::string long_tail = data16 + std::string(3 << 20, 'x'); // longer than a block
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"well formed", good},
        {"windows line ends", WellFormed(40, 2, "\r\n")},
        {"no line feed at the end", good.substr(0, good.size() - 1)},
        {"lower-case digits", ":0100000001fe\n:00000001FF\n"},
        {"empty line", data16 + "\n\n" + good},
        {"empty file", ""},
        {"only a line feed", "\n"},
        {"only a carriage return", "\r"},
        {"line feed instead of the colon", "\n" + data16.substr(1) + "\n"},
        {"line feed inside a record", data16.substr(0, 20) + "\n" + data16.substr(20) + "\n"},
        {"carriage return inside a record", data16.substr(0, 20) + "\r" + data16.substr(21) + "\n"},
        {"carriage return before the line feed of a record",
         data16.substr(0, data16.size() - 1) + "\r\n"},
        {"not a hex digit in the data", bad_digit + "\n"},
        {"wrong checksum", bad_sum + "\n" + good},
        {"count longer than the line", ":10000000010203\n"},
        {"more text after the record", data16 + "trailing words\n" + good},
        {"a line longer than a block", long_tail + "\n" + good},
        {"start segment address",
         good.substr(0, 40) + "\n" + Record(3, 0, {0x10, 0, 0, 0x20}) + "\n"},
        {"type 6", Record(6, 0, {0, 0, 0, 0}) + "\n"},
        {"end record with an address", Record(1, 0x10, {}) + "\n" + good},
        {"records after the end record", ":00000001FF\n" + good},
        {"segment base without digits", Record(2, 0, {}) + "\n" + data16 + "\n"},
        {"segment base from the checksum onwards", Record(2, 0, {}) + "12\n" + data16 + "\n"},
        {"linear base with bit 31", Record(4, 0, {0x80, 0x02}) + "\n" + data16 + "\n"},
        {"start address too short", Record(5, 0, {1, 2}) + "\n"},
        {"data beyond the buffer", Record(4, 0, {0x00, 0x05}) + "\n" + data16 + "\n"},
    };
    // Each case must give the same words, positions, entry address, problem text and buffer from
    // both reader pairs.
    for (const Case& c : cases)
        ExpectSame(c.text, c.name);
    // The problem of a refused record names its line, as before.
    const Outcome o =
        Read(Record(0, 0, {1}) + "\n" + Record(3, 0, {0x10, 0, 0, 0x20}) + "\n", false);
    EXPECT_EQ(o.read_error, QVR_PROG_FILE_FORMAT);
    EXPECT_EQ(o.state.problem, "line 2: Intel HEX record type 03 is not supported");
}

// Damaged copies of a well-formed file: every single byte changed to each
// of the characters that matter, at positions spread over the file.
TEST(IntelHexBlocks, DamagedFilesGiveTheReferenceResults) {
    // 12 data records with CRLF ends make 555 bytes: 17 for the type 4 line, 10 × 45 for the full
    // records, 2 × 27 for the two 7-byte ones, 21 for type 5 and 13 for the end record.
    const std::string good = WellFormed(12, 3, "\r\n");
    const char replacements[] = {'\n', '\r', '0', 'F', 'f', 'g', ':', ' ', '\0', '9'};
    int runs = 0;
    // Every third position gets each of the ten replacements: ceil(555 / 3) = 185 positions × 10 =
    // 1850 runs.
    for (std::size_t at = 0; at < good.size(); at += 3) {
        for (const char r : replacements) {
            std::string text = good;
            text[at] = r;
            // std::to_string(r) prints the character's numeric code, since a char converts to an
            // integer here.
            ExpectSame(text, "byte " + std::to_string(at) + " set to " + std::to_string(r),
                       0x10200);
            ++runs;
        }
    }
    EXPECT_GT(runs, 1000);
}

// A real file through CImageFile: the same bytes as the reference gives.
TEST(IntelHexBlocks, ImageFileReadsTheSampleMicrocontrollerImage) {
    const std::string path = std::string(QVR_SAMPLES_DIR) + "/mcu_3_V01.08.hex";
    CImageFile image;
    std::uint32_t size = 0;
    // The size step gives the buffer size that both reads below use.
    ASSERT_EQ(image.GetImageFileSize(path, &size), 0u);
    Bytes fast(size, 0xFF);
    ASSERT_EQ(image.ReadImageFile(path, fast.data(), size), 0u);
    FileSource src(path);
    Bytes ref(size, 0xFF);
    HexState state;
    // The reference reader reads the same file through a FileSource into its own buffer with the
    // same fill, so the buffers can be compared byte by byte.
    ASSERT_EQ(hex_read_reference(src, ref.data(), size, &state), 0u);
    EXPECT_TRUE(fast == ref);
    EXPECT_EQ(image.HighestPosition(), state.highest);
    EXPECT_EQ(image.LowestPosition(), state.lowest);
}

} // namespace
} // namespace qvr::packet
