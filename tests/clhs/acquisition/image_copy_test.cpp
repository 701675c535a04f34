// The image_copy dispatchers: which routine a pixel type and format code get,
// where each port's lines land (simple step and lane geometry), meta lines,
// and the refusals and stops that leave the caller's lines outside alone.
// Expected pictures are written out by hand; packed input comes from the
// test's own bit packer.
#include <gtest/gtest.h>

#include <cstring>

#include "clhs/acquisition/image_copy.h"
#include "clhs/acquisition/line_kernels.h"
#include "copy_test_util.h"

#include <random>

namespace qvr::test {
namespace {

using namespace qvr::clhs;

// kWrongValue is the status every refusal and every early stop below is checked against; kShortDma
// is the status expected when the DMA buffer ends before a line the copy still needs.
constexpr std::uint32_t kWrongValue = 0xA0332001;
constexpr std::uint32_t kShortDma = 0x80332028;
// Output bytes start as this value wherever the copy must not write, so any byte still equal to it
// afterwards shows that the routine left that byte alone.
constexpr std::uint8_t kCanary = 0xA5;

// Mono16 lines of `width` pixels; line tag t gives the pixels t, t + 1, ...
Bytes lines16(const std::vector<std::uint16_t>& tags, int width) {
    // Words are pushed line by line, so tags {0xA000, 0xA100} with width 2 give 0xA000, 0xA001,
    // 0xA100, 0xA101; each line's first pixel is its tag, which lets an expected picture name
    // lines by their tags.
    std::vector<std::uint16_t> words;
    for (std::uint16_t t : tags) {
        for (int x = 0; x < width; ++x) {
            // The cast wraps modulo 2^16 if a tag plus x passes 0xFFFF; the tags used here stay
            // well below that.
            words.push_back(static_cast<std::uint16_t>(t + x));
        }
    }
    return bytes_of(words);
}

// `lines` lines of `line_bytes` canary bytes.
Bytes canaries(int lines, std::size_t line_bytes) {
    // The product is taken in std::size_t, so a large line count times the line length is not
    // first formed as an int.
    return Bytes(static_cast<std::size_t>(lines) * line_bytes, kCanary);
}

// Builds plain 16-bit parameters: line_width is 2 bytes a pixel, and dma_length covers only
// dma_lines such lines, which can be fewer than height when an image is split over ports; width 2
// and 3 DMA lines give 12 bytes.
CopyParams mono16(int width, int height, std::size_t dma_lines) {
    CopyParams p;
    p.pixel_type = PT_MONO16;
    p.format_code = FORMAT_LSB;
    p.act_width = width;
    p.act_height = height;
    p.line_width = 2 * width;
    p.dma_length = static_cast<std::int64_t>(dma_lines) * 2 * width;
    // The dispatch and error log lines carry this name, and the tests search for it.
    p.port_name = "port[0.0] m_port_id[0]";
    return p;
}

// ---------------------------------------------------------------------------
// Simple line step: routine choice

struct Choice {
    const char* name;
    std::uint32_t pixel_type;
    std::uint32_t code;
    int width;
    // Bytes of one input line; together with the format code it separates word input from packed
    // input, e.g. five 12-bit pixels are 10 bytes as 16-bit words but 8 bytes packed.
    int line_width;
    Bytes line;      // one input line
    Bytes expected;  // one output line
    // Only the tail of the detail log line; the test prepends the routine prefix and the port name
    // before searching.
    const char* log; // the dispatch line names the routine
};

std::vector<Choice> step_choices() {
    const std::vector<std::uint16_t> v12 = {0xABC, 0x001, 0xFFF, 0x123, 0x456};
    // The same packed line feeds the extract, pass-through and packed-in-16 rows, so those rows
    // differ only in code and expectation.
    const Bytes p12 = pack_bits(v12, 12, 8); // 5 pixels: 7.5 bytes, padded to 8
    // In the MSB rows a value moves to the top of 16 bits: 8-bit 0x01 gives 0x0100, 10-bit 0x3FF
    // gives 0xFFC0 (shift 6), 12-bit 0xABC gives 0xABC0 (shift 4) and 14-bit 0x3FFF gives 0xFFFC
    // (shift 2); the LSB rows keep the value as it is.
    return {
        {"mono8 to 16 MSB",
         PT_MONO8,
         16,
         3,
         3,
         {0x01, 0xFF, 0x80},
         bytes_of({0x0100, 0xFF00, 0x8000}),
         "8Bit call copy_lines_8_16_MSB"},
        {"mono8 to 16 LSB",
         PT_MONO8,
         17,
         3,
         3,
         {0x01, 0xFF, 0x80},
         bytes_of({0x0001, 0x00FF, 0x0080}),
         "8Bit call copy_lines_8_16_LSB"},
        {"mono8 as bytes",
         PT_MONO8,
         0,
         3,
         3,
         {0x01, 0xFF, 0x80},
         {0x01, 0xFF, 0x80},
         "8Bit call copy_lines_8 "},
        {"bayer8 to 16 LSB",
         PT_BAYERRGB8,
         17,
         2,
         2,
         {0x12, 0x34},
         bytes_of({0x0012, 0x0034}),
         "8Bit call copy_lines_8_16_LSB"},
        {"mono8s as bytes",
         PT_MONO8S,
         1,
         2,
         2,
         {0x80, 0x7F},
         {0x80, 0x7F},
         "8Bit call copy_lines_8 "},
        // 16-bit data (line_width = 2 x width): five pixels, the fifth beyond
        // the last multiple of 4 is shifted too.
        {"12p words to MSB", PT_MONO12P, 0, 5, 10, bytes_of(v12),
         bytes_of({0xABC0, 0x0010, 0xFFF0, 0x1230, 0x4560}), "call copy_lines_12_16_MSB"},
        {"10p words to MSB", PT_MONO10P, 0, 5, 10, bytes_of({0x3FF, 0x001, 0x200, 0x155, 0x2AA}),
         bytes_of({0xFFC0, 0x0040, 0x8000, 0x5540, 0xAA80}), "call copy_lines_10_16_MSB"},
        {"14p words to MSB", PT_BAYERRGB14P, 0, 5, 10,
         bytes_of({0x3FFF, 0x0001, 0x2000, 0x1555, 0x2AAA}),
         bytes_of({0xFFFC, 0x0004, 0x8000, 0x5554, 0xAAA8}), "call copy_lines_14_16_MSB"},
        {"12p words LSB", PT_MONO12P, 1, 5, 10, bytes_of(v12), bytes_of(v12), "call copy_lines "},
        // Packed lines.
        {"12p packed to MSB", PT_MONO12P, 0, 5, 8, p12,
         bytes_of({0xABC0, 0x0010, 0xFFF0, 0x1230, 0x4560}), "call extract_lines_MSB12"},
        {"12p packed to LSB", PT_BAYERRGB12P, 1, 5, 8, p12, bytes_of(v12),
         "call extract_lines_LSB12"},
        {"10p packed to MSB", PT_BAYERRGB10P, 0, 3, 4, pack_bits({0x3FF, 0x001, 0x2AA}, 10),
         bytes_of({0xFFC0, 0x0040, 0xAA80}), "call extract_lines_MSB10"},
        {"14p packed to LSB", PT_MONO14P, 1, 3, 8, pack_bits({0x3FFF, 0x0001, 0x2AAA}, 14, 8),
         bytes_of({0x3FFF, 0x0001, 0x2AAA}), "call extract_lines_LSB14"},
        {"12p passed packed", PT_MONO12P, 2, 5, 8, p12, p12, "call copy_lines_raw "},
        // The packed line at the start of a 16-bit line, the rest zero.
        {"12p packed in 16", PT_MONO12P, 18, 5, 8, p12,
         [&] {
             Bytes b = p12;
             // Ten bytes is the 16-bit line of five pixels, so the 8 packed bytes are followed by
             // two zero bytes.
             b.resize(10, 0);
             return b;
         }(),
         "call copy_lines_raw_16"},
        {"mono16", PT_MONO16, 0, 2, 4, bytes_of({0xFFFF, 0x0001}), bytes_of({0xFFFF, 0x0001}),
         "16Bit call copy_lines "},
        {"mono12 in 16-bit words", PT_MONO12, 0, 2, 4, bytes_of({0x0FFF, 0x0001}),
         bytes_of({0x0FFF, 0x0001}), "16Bit call copy_lines "},
    };
}

// Each row copies one line with height 1 and a dma_length of exactly that line, so the routine has
// no spare input to read.
TEST(ImageCopyStepTest, EachPixelTypeAndCodeGetsItsRoutine) {
    for (const Choice& c : step_choices()) {
        CopyParams p;
        p.pixel_type = c.pixel_type;
        p.format_code = c.code;
        p.act_width = c.width;
        p.act_height = 1;
        p.line_width = c.line_width;
        p.dma_length = static_cast<std::int64_t>(c.line.size());
        p.port_name = "port[1.2] m_port_id[0]";
        // Four canary bytes past the expected line catch a routine that writes beyond the line it
        // was given.
        Bytes out(c.expected.size() + 4, kCanary);
        RecordingLog log;
        // addoutline 1 and addinline 0 describe a single port that writes every output line in
        // order.
        EXPECT_EQ(image_copy(p, c.line.data(), out.data(), 1, 0, &log), 0u) << c.name;
        Bytes want = c.expected;
        want.resize(out.size(), kCanary);
        EXPECT_EQ(out, want) << c.name;
        // The detail log line joins the routine prefix, the port name and the routine the
        // dispatcher chose.
        EXPECT_TRUE(
            log.has(std::string("CCLHS_grabber_port::image_copy: port[1.2] m_port_id[0] ") + c.log,
                    COPY_LOG_DETAIL))
            << c.name << "\n"
            << log.all();
    }
}

// Bits 0-9 of 0x00300801 are 1, bits 10-19 are 2 and bits 20-29 are 3; the remaining bits and byte
// 4 are zero, so the fourth pixel is 0. MSB shifts each value by 6, giving 64, 128 and 192.
TEST(ImageCopyStepTest, PackedWordExample) {
    // A 10-bit stream whose first 32-bit word is 0x00300801.
    const Bytes line = {0x01, 0x08, 0x30, 0x00, 0x00};
    struct Case {
        std::uint32_t code;
        std::vector<std::uint16_t> first;
    };
    for (const Case& c : {Case{FORMAT_LSB, {1, 2, 3}}, Case{FORMAT_MSB, {64, 128, 192}}}) {
        CopyParams p;
        p.pixel_type = PT_MONO10P;
        p.format_code = c.code;
        p.act_width = 4;
        p.act_height = 1;
        // Four 10-bit pixels are 40 bits, exactly the 5 bytes given as line_width and dma_length.
        p.line_width = 5;
        p.dma_length = 5;
        Bytes out(8);
        // A null log is accepted; the call must still succeed and write the same pixels.
        ASSERT_EQ(image_copy(p, line.data(), out.data(), 1, 0, nullptr), 0u);
        EXPECT_EQ(words_of(out),
                  (std::vector<std::uint16_t>{c.first[0], c.first[1], c.first[2], 0}));
    }
}

// For every case the call returns kWrongValue, all 64 output bytes keep their canary value and an
// error line is logged, so each refusal happens before any write.
TEST(ImageCopyStepTest, RefusalsLeaveTheBufferAlone) {
    struct Case {
        const char* name;
        std::uint32_t pixel_type;
        std::uint32_t code;
        int width;
        int line_width;
        int addoutline;
        int port_id;
        const char* log;
    };
    // Four 12-bit pixels need 6 bytes, so line_width 5 is too short; codes 16 and 3 are refused
    // for packed types; an output step of 0, and a port_id of -1 with step 1, are refused as well.
    const Case cases[] = {
        {"unknown pixel type", 0x01100099, 0, 4, 8, 1, 0,
         "image_copy: p default act_pixeltype 0x1100099 no copy_lines to 0x"},
        {"packed type, code 16", PT_MONO12P, 16, 4, 6, 1, 0,
         "image_copy: p 12Bit no valid align found 0x10"},
        {"packed type, code 3", PT_BAYERRGB14P, 3, 4, 7, 1, 0,
         "image_copy: p 14Bit no valid align found 0x3"},
        {"packed line too short", PT_MONO12P, 0, 4, 5, 1, 0,
         "line_width shorter than the packed pixels"},
        {"no width", PT_MONO16, 0, 0, 0, 1, 0, "no image size"},
        {"packed pass-through of no bytes", PT_MONO10P, 2, 4, 0, 1, 0, "no line width"},
        {"output step 0", PT_MONO16, 0, 4, 8, 0, 0, "cannot step addoutline 0"},
        {"port id not read", PT_MONO16, 0, 4, 8, 1, -1, "cannot step addoutline 1 port_id -1"},
    };
    // 64 input bytes and a dma_length of 64 cover two lines in every case, so a refusal comes from
    // the parameters and never from a short input.
    const Bytes in(64, 0x11);
    for (const Case& c : cases) {
        CopyParams p;
        p.pixel_type = c.pixel_type;
        p.format_code = c.code;
        p.act_width = c.width;
        p.act_height = 2;
        p.line_width = c.line_width;
        p.port_id = c.port_id;
        p.dma_length = static_cast<std::int64_t>(in.size());
        p.port_name = "p";
        Bytes out(64, kCanary);
        RecordingLog log;
        EXPECT_EQ(image_copy(p, in.data(), out.data(), c.addoutline, 0, &log), kWrongValue)
            << c.name;
        EXPECT_EQ(out, Bytes(64, kCanary)) << c.name;
        EXPECT_TRUE(log.has(c.log, COPY_LOG_ERROR)) << c.name << "\n" << log.all();
    }
}

// ---------------------------------------------------------------------------
// Simple line step: line placement

TEST(ImageCopyStepTest, TwoPortsInterleaveTheirLines) {
    // Port 0 fills lines 0, 2, 4, port 1 lines 1, 3, 5; the line after the
    // image stays as it was.
    const int w = 2;
    // Seven canary lines for a six-line image: the seventh must still be canary after both ports
    // have run.
    Bytes out = canaries(7, 2 * w);
    CopyParams p = mono16(w, 6, 3);
    const Bytes port0 = lines16({0xA000, 0xA100, 0xA200}, w);
    const Bytes port1 = lines16({0xB000, 0xB100, 0xB200}, w);
    ASSERT_EQ(image_copy(p, port0.data(), out.data(), 2, 0, nullptr), 0u);
    // Only port_id changes between the two calls, and both write into the same out buffer.
    p.port_id = 1;
    ASSERT_EQ(image_copy(p, port1.data(), out.data(), 2, 0, nullptr), 0u);
    Bytes want = lines16({0xA000, 0xB000, 0xA100, 0xB100, 0xA200, 0xB200}, w);
    want.resize(out.size(), kCanary);
    EXPECT_EQ(out, want);
}

TEST(ImageCopyStepTest, LastPortStopsAtTheImageEnd) {
    // Five lines over two ports: port 1 has lines 1 and 3 only, and its
    // DMA buffer holds three lines like port 0's.
    const int w = 1;
    Bytes out = canaries(6, 2 * w);
    CopyParams p = mono16(w, 5, 3);
    p.pixel_type = PT_MONO12P; // 16-bit data shifted: the line-by-line path
    p.format_code = FORMAT_MSB;
    p.port_id = 1;
    const Bytes port1 = lines16({0x0010, 0x0020, 0x0030}, w);
    ASSERT_EQ(image_copy(p, port1.data(), out.data(), 2, 0, nullptr), 0u);
    // c is one canary line; the expected picture is canary, 0x0100, canary, 0x0200, canary,
    // canary, where 0x0010 shifted by 4 gives 0x0100.
    const Bytes c = Bytes(2 * w, kCanary);
    Bytes want = c;
    for (const Bytes& line : {lines16({0x0100}, w), c, lines16({0x0200}, w), c, c}) {
        want.insert(want.end(), line.begin(), line.end());
    }
    EXPECT_EQ(out, want);
}

TEST(ImageCopyStepTest, InputStepAndStart) {
    // One merged stream of six lines copied by two ports: with addinline 2
    // each port starts at its own line; with 0 both start at line 0.
    const int w = 1;
    const Bytes merged = lines16({0x10, 0x11, 0x12, 0x13, 0x14, 0x15}, w);
    struct Case {
        int addinline;
        std::vector<std::uint16_t> picture;
    };
    const Case cases[] = {
        {2, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15}},
        {0, {0x10, 0x10, 0x11, 0x11, 0x12, 0x12}},
    };
    for (const Case& c : cases) {
        Bytes out = canaries(6, 2);
        for (int port = 0; port < 2; ++port) {
            // dma_length covers all six merged lines, so each port may read anywhere in the
            // stream.
            CopyParams p = mono16(w, 6, 6);
            p.port_id = port;
            ASSERT_EQ(image_copy(p, merged.data(), out.data(), 2, c.addinline, nullptr), 0u);
        }
        EXPECT_EQ(words_of(out), c.picture) << "addinline " << c.addinline;
    }
}

TEST(ImageCopyStepTest, MasterPortAppendsItsMetaLinesAfterTheImage) {
    // Four image lines over two ports, two meta lines: they follow the image
    // at lines 4 and 5, not every second line; port 1 copies none.
    const int w = 2;
    Bytes out = canaries(7, 2 * w);
    // Four DMA lines per port: two image lines (4 lines over 2 ports) plus the 2 meta lines.
    CopyParams p = mono16(w, 4, 4);
    p.meta_mode = 1;
    p.meta_lines = 2;
    const Bytes port0 = lines16({0xA000, 0xA100, 0xE000, 0xE100}, w);
    const Bytes port1 = lines16({0xB000, 0xB100, 0xF000, 0xF100}, w);
    ASSERT_EQ(image_copy(p, port0.data(), out.data(), 2, 0, nullptr), 0u);
    p.port_id = 1;
    ASSERT_EQ(image_copy(p, port1.data(), out.data(), 2, 0, nullptr), 0u);
    Bytes want = lines16({0xA000, 0xB000, 0xA100, 0xB100, 0xE000, 0xE100}, w);
    want.resize(out.size(), kCanary);
    EXPECT_EQ(out, want);
}

// With one port, the three image lines and one meta line are written as four consecutive lines,
// and the fifth output line stays canary.
TEST(ImageCopyStepTest, SinglePortMetaLinesInOneBlock) {
    const int w = 3;
    Bytes out = canaries(5, 2 * w);
    CopyParams p = mono16(w, 3, 4);
    p.meta_mode = 1;
    p.meta_lines = 1;
    const Bytes in = lines16({0x100, 0x200, 0x300, 0xE00}, w);
    ASSERT_EQ(image_copy(p, in.data(), out.data(), 1, 0, nullptr), 0u);
    Bytes want = in;
    want.resize(out.size(), kCanary);
    EXPECT_EQ(out, want);
}

// Both cases must stop at the same place, whether the routine copies a block or shifts line by
// line.
TEST(ImageCopyStepTest, ShortDmaBufferStopsBeforeTheMissingLine) {
    // The DMA buffer ends inside line 2: lines 0 and 1 are copied, the rest
    // of the image is left alone and the status says the data was short.
    struct Case {
        const char* name;
        std::uint32_t pixel_type;
        std::uint32_t code;
        const char* routine;
    };
    for (const Case& c : {Case{"block copy", PT_MONO16, 0, "copy_lines"},
                          Case{"line by line", PT_MONO14P, 0, "copy_lines_14_16_MSB"}}) {
        const int w = 2;
        CopyParams p = mono16(w, 4, 2);
        p.pixel_type = c.pixel_type;
        p.format_code = c.code;
        p.dma_length += 3;
        const Bytes in = lines16({0x100, 0x200, 0x300, 0x400}, w);
        Bytes out = canaries(4, 2 * w);
        RecordingLog log;
        EXPECT_EQ(image_copy(p, in.data(), out.data(), 1, 0, &log), kShortDma) << c.name;
        EXPECT_EQ(Bytes(out.begin() + 8, out.end()), canaries(2, 2 * w)) << c.name;
        EXPECT_NE(Bytes(out.begin(), out.begin() + 8), canaries(2, 2 * w)) << c.name;
        // The error comes from the chosen routine, not from the dispatcher, and names the input
        // address.
        EXPECT_TRUE(log.has(std::string("CCLHS_grabber_port::") + c.routine +
                                ": port[0.0] m_port_id[0] wrong address in",
                            COPY_LOG_ERROR))
            << c.name << "\n"
            << log.all();
    }
}

// One call must log both the dispatcher line with the step values and the copy routine's own line
// with its output address.
TEST(ImageCopyStepTest, RoutineLogsItsCall) {
    const int w = 2;
    CopyParams p = mono16(w, 2, 2);
    const Bytes in = lines16({0x100, 0x200}, w);
    Bytes out(8);
    RecordingLog log;
    ASSERT_EQ(image_copy(p, in.data(), out.data(), 1, 0, &log), 0u);
    EXPECT_TRUE(log.has("CCLHS_grabber_port::image_copy: port[0.0] m_port_id[0] addoutline 1 "
                        "addinline 0",
                        COPY_LOG_DETAIL));
    EXPECT_TRUE(log.has("CCLHS_grabber_port::copy_lines: port[0.0] m_port_id[0] bufout 0x",
                        COPY_LOG_DETAIL));
    EXPECT_TRUE(log.has("addoutline 1 addinline 0", COPY_LOG_DETAIL));
}

// ---------------------------------------------------------------------------
// Lane geometry

line_struct one_lane(int offset_out, int inc_out, int offset_in, int inc_in, int lines_in,
                     int inc_count) {
    // One lane, one output start and step; every wrap slot is -1, which the no-wrap case below
    // depends on, so a lane that runs past the image stops.
    line_struct l{};
    l.out_valid = 1;
    l.offset_out[0] = offset_out;
    l.inc_off_out[0] = inc_out;
    for (int& w : l.wrap_out) {
        w = -1;
    }
    l.offset_in = offset_in;
    l.increment_in = inc_in;
    l.lines_in = lines_in;
    l.increment_count = inc_count;
    return l;
}

// one_lane(port, 2, port, 2, 6, 2) sends stream lines p, p + 2, p + 4 to the same output lines, so
// running both ports must rebuild the stream unchanged.
TEST(ImageCopyLanesTest, MergedStreamCopiedByEachPort) {
    // Two ports' lines in one stream: port p takes lines p, p + 2, ... of the
    // stream into the same lines of the image.
    const int w = 2;
    const Bytes merged = lines16({0x100, 0x200, 0x300, 0x400, 0x500, 0x600}, w);
    Bytes out = canaries(6, 2 * w);
    // Port 1 runs first to show that the result does not depend on the order of the ports.
    for (int port = 1; port >= 0; --port) {
        CopyParams p = mono16(w, 6, 6);
        p.port_id = port;
        ASSERT_EQ(
            image_copy(p, merged.data(), out.data(), one_lane(port, 2, port, 2, 6, 2), nullptr),
            0u);
    }
    EXPECT_EQ(out, merged);
}

TEST(ImageCopyLanesTest, TwoLanesFromTheCentreOut) {
    // Lane 0 runs up from the line above the middle, lane 1 down from the
    // middle; the camera alternates between them.
    const int w = 2;
    const Bytes in = lines16({0x100, 0x200, 0x300, 0x400, 0x500, 0x600}, w);
    line_struct l = one_lane(2, -1, 0, 1, 6, 1);
    l.out_valid = 2;
    l.offset_out[1] = 3;
    l.inc_off_out[1] = 1;
    Bytes out = canaries(6, 2 * w);
    ASSERT_EQ(image_copy(mono16(w, 6, 6), in.data(), out.data(), l, nullptr), 0u);
    EXPECT_EQ(out, lines16({0x500, 0x300, 0x100, 0x200, 0x400, 0x600}, w));
}

TEST(ImageCopyLanesTest, StopsAndWraps) {
    struct Case {
        const char* name;
        line_struct layout;
        std::vector<std::uint16_t> picture; // line tags, 0 = untouched
        std::uint32_t result;
        const char* log;
    };
    // out starts zeroed, so a 0 word marks a line that was not written.
    const std::uint16_t u = 0;
    line_struct wrap_to_top = one_lane(4, 1, 0, 1, 6, 1);
    wrap_to_top.wrap_out[0] = 0;
    wrap_to_top.inc_wrap_out[0] = 1;
    line_struct wrap_outside = wrap_to_top;
    wrap_outside.wrap_out[0] = 6;
    line_struct wrap_once = wrap_to_top; // a second pass past the end stops
    wrap_once.inc_wrap_out[0] = 3;
    line_struct bad_lanes = one_lane(0, 1, 0, 1, 6, 1);
    bad_lanes.out_valid = 7; // counts as one lane
    // Input cases: lines_in 3 stops after three lines; offset 1 with step -1 copies inputs 1 and 0
    // and then needs input -1; offset 2 copies inputs 2 to 5 and then needs input 6;
    // increment_count 0 is refused before any line.
    const Case cases[] = {
        {"no wrap past the end",
         one_lane(4, 1, 0, 1, 6, 1),
         {u, u, u, u, 0x100, 0x200},
         kWrongValue,
         "CCLHS_grabber_port::copy_lines: L wrong address out 0x"},
        {"wrap to the top", wrap_to_top, {0x300, 0x400, 0x500, 0x600, 0x100, 0x200}, 0, nullptr},
        {"wrap outside the image",
         wrap_outside,
         {u, u, u, u, 0x100, 0x200},
         kWrongValue,
         "wrong address out"},
        {"only one wrap",
         wrap_once,
         {0x300, u, u, 0x400, 0x100, 0x200},
         kWrongValue,
         "wrong address out"},
        {"start above the image",
         one_lane(-1, 1, 0, 1, 6, 1),
         {u, u, u, u, u, u},
         kWrongValue,
         "wrong address out"},
        {"input lines end",
         one_lane(0, 1, 0, 1, 3, 1),
         {0x100, 0x200, 0x300, u, u, u},
         kWrongValue,
         "CCLHS_grabber_port::copy_lines: L wrong address in 0x"},
        {"input before the buffer",
         one_lane(0, 1, 1, -1, 6, 1),
         {0x200, 0x100, u, u, u, u},
         kWrongValue,
         "wrong address in"},
        {"input offset skips lines",
         one_lane(0, 1, 2, 1, 6, 1),
         {0x300, 0x400, 0x500, 0x600, u, u},
         kWrongValue,
         "wrong address in"},
        {"counter that never moves",
         one_lane(0, 1, 0, 1, 6, 0),
         {u, u, u, u, u, u},
         kWrongValue,
         "wrong increment_count 0"},
        {"lane count out of range",
         bad_lanes,
         {0x100, 0x200, 0x300, 0x400, 0x500, 0x600},
         0,
         nullptr},
    };
    const int w = 1;
    const Bytes in = lines16({0x100, 0x200, 0x300, 0x400, 0x500, 0x600}, w);
    for (const Case& c : cases) {
        CopyParams p = mono16(w, 6, 6);
        p.port_name = "L";
        // Twelve bytes are six lines of one 16-bit pixel.
        Bytes out(12, 0);
        RecordingLog log;
        EXPECT_EQ(image_copy(p, in.data(), out.data(), c.layout, &log), c.result) << c.name;
        EXPECT_EQ(words_of(out), c.picture) << c.name;
        // Only the failing cases have an error line to look for.
        if (c.log != nullptr) {
            EXPECT_TRUE(log.has(c.log, COPY_LOG_ERROR)) << c.name << "\n" << log.all();
        }
    }
}

TEST(ImageCopyLanesTest, ShortDmaBufferStops) {
    const int w = 2;
    const Bytes in = lines16({0x100, 0x200, 0x300, 0x400}, w);
    CopyParams p = mono16(w, 4, 2);
    Bytes out = canaries(4, 2 * w);
    RecordingLog log;
    EXPECT_EQ(image_copy(p, in.data(), out.data(), one_lane(0, 1, 0, 1, 4, 1), &log), kShortDma);
    Bytes want = lines16({0x100, 0x200}, w);
    want.resize(out.size(), kCanary);
    EXPECT_EQ(out, want);
    EXPECT_TRUE(log.has("wrong address in", COPY_LOG_ERROR));
}

TEST(ImageCopyLanesTest, MetaLinesFollowTheImageAndAreZeroFilledInSixteenBitLines) {
    // Packed lines in 16-bit lines: 4 pixels of 12 bits are 6 bytes of an
    // 8-byte line; the master port copies its meta line after the image, the
    // other port none.
    const Bytes l0 = pack_bits({0x111, 0x222, 0x333, 0x444}, 12);
    const Bytes l1 = pack_bits({0x555, 0x666, 0x777, 0x888}, 12);
    const Bytes meta = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02};
    Bytes in = l0;
    in.insert(in.end(), l1.begin(), l1.end());
    in.insert(in.end(), meta.begin(), meta.end());
    CopyParams p;
    p.pixel_type = PT_MONO12P;
    p.format_code = FORMAT_PACKED_IN_16;
    p.act_width = 4;
    p.act_height = 2;
    // line_width is the packed size (4 x 12 bits = 6 bytes), while each output line is 8 bytes, 2
    // per pixel.
    p.line_width = 6;
    p.meta_mode = 1;
    p.meta_lines = 1;
    p.dma_length = static_cast<std::int64_t>(in.size());
    Bytes out = canaries(4, 8);
    RecordingLog log;
    // lines_in counts only the two image lines; the meta line is still copied after them by the
    // master port.
    ASSERT_EQ(image_copy(p, in.data(), out.data(), one_lane(0, 1, 0, 1, 2, 1), &log), 0u);
    Bytes want;
    for (const Bytes* line : {&l0, &l1, &meta}) {
        want.insert(want.end(), line->begin(), line->end());
        want.insert(want.end(), {0, 0});
    }
    want.resize(out.size(), kCanary);
    EXPECT_EQ(out, want);
    EXPECT_TRUE(log.has("12Bit rawto16 call copy_lines_raw_16", COPY_LOG_DETAIL)) << log.all();

    p.port_id = 1;
    Bytes other = canaries(4, 8);
    ASSERT_EQ(image_copy(p, in.data(), other.data(), one_lane(0, 1, 0, 1, 2, 1), nullptr), 0u);
    EXPECT_EQ(Bytes(other.begin() + 16, other.end()), canaries(2, 8));
}

// Same choices through the lane path: for 8-bit data, line_width 4 for width 2 means 16-bit words
// and 2 means bytes; for 14p data, 6 bytes are words and 8 bytes are packed.
TEST(ImageCopyLanesTest, EachPixelTypeAndCodeGetsItsRoutine) {
    const std::vector<std::uint16_t> v14 = {0x3FFF, 0x0001, 0x2AAA};
    const Bytes p14 = pack_bits(v14, 14, 8);
    struct Case {
        const char* name;
        std::uint32_t pixel_type;
        std::uint32_t code;
        int width;
        int line_width;
        Bytes line;
        Bytes expected; // nullopt-like: empty = refused
        const char* log;
    };
    const Case cases[] = {
        {"8-bit words MSB", PT_MONO8, 16, 2, 4, bytes_of({0x0012, 0x00FF}),
         bytes_of({0x1200, 0xFF00}), "8Bit MSB to 16 call copy_lines_bp_16_MSB"},
        {"8-bit words LSB", PT_MONO8, 17, 2, 4, bytes_of({0x0012, 0x00FF}),
         bytes_of({0x0012, 0x00FF}), "8Bit LSB to 16 call copy_lines "},
        // 8-bit bytes are widened, not read as words.
        {"8-bit bytes MSB",
         PT_MONO8,
         16,
         2,
         2,
         {0x12, 0xFF},
         bytes_of({0x1200, 0xFF00}),
         "8Bit MSB to 16 call copy_lines_8_16_MSB"},
        {"8-bit bytes LSB",
         PT_BAYERRGB8,
         17,
         2,
         2,
         {0x12, 0xFF},
         bytes_of({0x0012, 0x00FF}),
         "8Bit LSB to 16 call copy_lines_8_16_LSB"},
        {"8-bit copy",
         PT_MONO8,
         0,
         2,
         2,
         {0x12, 0xFF},
         {0x12, 0xFF},
         "8Bit copy call copy_lines_8"},
        {"14p words MSB", PT_MONO14P, 0, 3, 6, bytes_of(v14), bytes_of({0xFFFC, 0x0004, 0xAAA8}),
         "14Bit MSB unpack call copy_lines_bp_16_MSB"},
        {"14p packed MSB", PT_MONO14P, 0, 3, 8, p14, bytes_of({0xFFFC, 0x0004, 0xAAA8}),
         "14Bit MSB packed call extract_lines_MSB"},
        {"14p words LSB", PT_MONO14P, 1, 3, 6, bytes_of(v14), bytes_of(v14),
         "14Bit LSB unpack call copy_lines "},
        {"14p packed LSB", PT_BAYERRGB14P, 1, 3, 8, p14, bytes_of(v14),
         "14Bit LSB packed call extract_lines_LSB"},
        {"10p raw", PT_MONO10P, 2, 3, 4, pack_bits({1, 2, 3}, 10), pack_bits({1, 2, 3}, 10),
         "10Bit raw call copy_lines_raw"},
        {"14p raw to 16", PT_MONO14P, 18, 3, 8, p14,
         [&] {
             Bytes b = p14;
             // Three pixels make a 6-byte output line, so only the first 6 of the 8 packed bytes
             // are kept.
             b.resize(6); // a packed line longer than the 16-bit line is cut
             return b;
         }(),
         "14Bit raw to 16 call copy_lines_raw_16"},
        {"mono16", PT_MONO16, 5, 2, 4, bytes_of({0x1234, 0x5678}), bytes_of({0x1234, 0x5678}),
         "16Bit copy call copy_lines"},
        {"10p code 17",
         PT_MONO10P,
         17,
         3,
         4,
         pack_bits({1, 2, 3}, 10),
         {},
         "10Bit no valid align found 0x11"},
        {"unknown type",
         0x02180014,
         0,
         3,
         9,
         Bytes(9, 1),
         {},
         "default act_pixeltype 0x2180014 no copy_lines defined"},
    };
    for (const Case& c : cases) {
        CopyParams p;
        p.pixel_type = c.pixel_type;
        p.format_code = c.code;
        p.act_width = c.width;
        p.act_height = 1;
        p.line_width = c.line_width;
        p.dma_length = static_cast<std::int64_t>(c.line.size());
        p.port_name = "k";
        // Sixteen canary bytes exceed every expected line, so writes past the line show up.
        Bytes out(16, kCanary);
        RecordingLog log;
        const std::uint32_t r =
            image_copy(p, c.line.data(), out.data(), one_lane(0, 1, 0, 1, 1, 1), &log);
        Bytes want = c.expected;
        want.resize(out.size(), kCanary);
        // An empty expected line marks a refusal; then out must stay all canary.
        EXPECT_EQ(r, c.expected.empty() ? kWrongValue : 0u) << c.name;
        EXPECT_EQ(out, want) << c.name;
        EXPECT_TRUE(log.has(std::string("CCLHS_grabber_port::image_copy: k ") + c.log))
            << c.name << "\n"
            << log.all();
    }
}

// ---------------------------------------------------------------------------
// Large images: written past the caches, same pictures

TEST(ImageCopyStreamTest, LargeImagesMatchTheReferenceKernels) {
    // 8 MiB of output and more are streamed. Widths that make odd line
    // strides put the lines at changing alignments.
    struct Case {
        const char* name;
        std::uint32_t pixel_type;
        std::uint32_t code;
        int width;
        int height;
        int line_width;
        int ports;
        bool lanes;
    };
    // Output is 2 bytes a pixel in every case, at least 8 MiB (2048 x 2048 x 2 is exactly 8 MiB);
    // each line_width is at least the packed size, e.g. 2051 x 14 bits are 3589.25 bytes, given as
    // 3592.
    const Case cases[] = {
        {"12p packed MSB, one port", PT_MONO12P, FORMAT_MSB, 2048, 2048, 3072, 1, false},
        {"10p packed LSB, odd stride, two ports", PT_MONO10P, FORMAT_LSB, 2047, 2050, 2560, 2,
         false},
        {"14p packed MSB, centre-out lanes", PT_MONO14P, FORMAT_MSB, 2051, 2048, 3592, 1, true},
        {"mono16, two ports", PT_MONO16, FORMAT_MSB, 2049, 2048, 4098, 2, false},
        {"mono8 widened", PT_MONO8, FORMAT_8_TO_16_MSB, 4095, 1100, 4095, 1, false},
        {"12p in 16-bit lines", PT_MONO12P, FORMAT_PACKED_IN_16, 2048, 2048, 3072, 1, true},
    };
    // A fixed seed makes the random input the same on every run.
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        CopyParams p;
        p.pixel_type = c.pixel_type;
        p.format_code = c.code;
        p.act_width = c.width;
        p.act_height = c.height;
        p.line_width = c.line_width;
        // Each port gets height / ports lines, e.g. 2050 / 2 = 1025.
        const std::size_t port_lines = static_cast<std::size_t>(c.height / c.ports);
        p.dma_length = static_cast<std::int64_t>(port_lines) * c.line_width;
        Bytes in(static_cast<std::size_t>(p.dma_length) * c.ports);
        for (auto& b : in) {
            b = static_cast<std::uint8_t>(rng());
        }
        const std::size_t out_bytes = std::size_t{2} * c.width * c.height;
        ASSERT_GE(out_bytes, std::size_t{8} << 20) << c.name;
        // The centre-out layout of TwoLanesFromTheCentreOut, scaled to the image height.
        line_struct layout = one_lane(c.height / 2 - 1, -1, 0, 1, c.height, 1);
        layout.out_valid = 2;
        layout.offset_out[1] = c.height / 2;
        layout.inc_off_out[1] = 1;
        // Both buffers are written from byte 16 on and start zeroed, so the 16 bytes before and 48
        // after the image are compared as well.
        Bytes want(out_bytes + 64, 0);
        Bytes got(out_bytes + 64, 0);
        for (int port = 0; port < c.ports; ++port) {
            p.port_id = port;
            // The ports' DMA buffers lie back to back in `in`, so port p starts p x dma_length
            // bytes in.
            const std::uint8_t* port_in = in.data() + port * p.dma_length;
            // The reference kernels give the expected picture for the same parameters and layout.
            const LineKernels& ref = kernels::reference;
            if (c.lanes) {
                ASSERT_EQ(image_copy_with(ref, p, port_in, want.data() + 16, layout, nullptr), 0u);
                ASSERT_EQ(image_copy(p, port_in, got.data() + 16, layout, nullptr), 0u);
            } else {
                ASSERT_EQ(image_copy_with(ref, p, port_in, want.data() + 16, c.ports, 0, nullptr),
                          0u);
                ASSERT_EQ(image_copy(p, port_in, got.data() + 16, c.ports, 0, nullptr), 0u);
            }
        }
        // One comparison of the whole buffers, guard bytes included.
        EXPECT_TRUE(got == want) << c.name;
    }
}

} // namespace
} // namespace qvr::test
