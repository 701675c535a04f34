// The timestamp in the image: the BCD image number and time at the start of
// line 0, the text area, what a static picture keeps from frame to frame, and
// restamping a pre-generated frame.
#include <gtest/gtest.h>

#include "image_test_util.h"
#include "sim/image/frame_generator.h"
#include "sim/image/timestamp.h"

namespace qvr::test {
namespace {

using sim::FrameSettings;
using sim::Pattern;

Bytes port0(const FrameSettings& s, std::uint64_t frame) {
    std::string error;
    std::optional<sim::Frame> f = sim::generate_frame(s, frame, &error);
    EXPECT_TRUE(f.has_value()) << error;
    return f ? f->ports[0].bytes : Bytes{};
}

FrameSettings stamped(std::uint32_t type, std::uint32_t width, std::uint32_t height,
                      std::uint32_t mode) {
    FrameSettings s = small(type, width, height);
    s.timestamp_mode = mode;
    s.pattern = Pattern::Static;
    return s;
}

TEST(TimestampTest, NumberAreaCarriesImageNumberAndTimeAsBcd) {
    struct Case {
        const char* name;
        FrameSettings settings;
        std::uint64_t frame;
        Bytes expected;
    };
    FrameSettings timed = stamped(kMono16, 14, 1, 1);
    timed.frame_period_us = 1000; // frame 12345677 at 12345677000 us
    const Case cases[] = {
        {"Mono16, image 12345678", timed, 12345677,
         rows({bytes({0x12, 0, 0x34, 0, 0x56, 0, 0x78, 0}), bytes({0, 0, 0, 0, 0, 0, 0, 0}),
               bytes({0x01, 0, 0x23, 0, 0x45, 0, 0x67, 0, 0x70, 0, 0x00, 0})})},
        {"number wraps after 8 digits", stamped(kMono8, 4, 1, 1), 99999999,
         bytes({0x00, 0x00, 0x00, 0x00})},
        {"largest number", stamped(kMono8, 4, 1, 1), 99999998, bytes({0x99, 0x99, 0x99, 0x99})},
        // pixels 14 and 15 and line 1 keep the picture
        {"Mono8, mode 1", stamped(kMono8, 16, 2, 1), 41,
         rows({bytes({0, 0, 0, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0E, 0x0F}),
               bytes({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C,
                      0x1D, 0x1E, 0x1F})})},
        {"cut at a narrow image", stamped(kMono8, 2, 1, 2), 41, bytes({0x00, 0x00})},
        // the pairs stay in the low byte of an MSB container, the picture after them is
        // shifted (pixel 14: 14 << 4); packed, the pairs are the values
        {"Mono10 MSB", stamped(kMono10, 4, 1, 1), 41, bytes({0, 0, 0, 0, 0, 0, 0x42, 0})},
        {"Mono12 MSB", stamped(kMono12, 15, 1, 1), 41,
         rows({bytes({0, 0, 0, 0, 0, 0, 0x42, 0}), Bytes(20, 0), bytes({0xE0, 0x00})})},
        {"Mono12p", stamped(kMono12p, 4, 1, 1), 11, bytes({0, 0, 0, 0, 0x20, 0x01})},
        // mode 2: both areas on line 0; pixels 14-19 keep the picture
        {"Mono8, mode 2", stamped(kMono8, 30, 1, 2), 0,
         rows({bytes({0, 0, 0, 0x01}), bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
               bytes({0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13}),
               bytes({0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00}), bytes({0x00, 0x00})})},
        {"mode 3 has no number", stamped(kMono8, 4, 1, 3), 41, bytes({0x00, 0x01, 0x02, 0x03})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(port0(c.settings, c.frame)), hex(c.expected)) << c.name;
}

TEST(TimestampTest, TextAreaIsEightLinesOfGlyphsFromPixel20) {
    // 28 pixels: the text area holds the first character, '#'
    const Bytes frame = port0(stamped(kMono8, 28, 9, 3), 0);
    ASSERT_EQ(frame.size(), 28u * 9);
    auto line = [&](int y) { return hex(std::span(frame).subspan(28 * y, 28)); };
    auto picture = [](int y) {
        Bytes b;
        for (int x = 0; x < 20; ++x)
            b.push_back(static_cast<std::uint8_t>(16 * y + x));
        return b;
    };
    EXPECT_EQ(line(0), hex(rows({picture(0), bytes({0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0})})));
    EXPECT_EQ(line(2),
              hex(rows({picture(2), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})})));
    EXPECT_EQ(line(7), hex(rows({picture(7), bytes({0, 0, 0, 0, 0, 0, 0, 0})})));
    EXPECT_EQ(line(8),
              hex(rows({picture(8), bytes({0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B})})));

    // Strokes take the highest value of the pixel bits, aligned like any value;
    // the area is cut at the right edge (pixels 20-23 of '#', row 1: 0 1 1 0).
    const Bytes mono12 = port0(stamped(kMono12, 24, 2, 3), 0);
    EXPECT_EQ(hex(std::span(mono12).subspan(48 + 40, 8)),
              hex(bytes({0, 0, 0xF0, 0xFF, 0xF0, 0xFF, 0, 0})));
    // '0', row 1 = 0x66: the second character starts at pixel 28.
    const Bytes wide = port0(stamped(kMono8, 36, 2, 3), 0);
    EXPECT_EQ(hex(std::span(wide).subspan(36 + 28, 8)),
              hex(bytes({0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0})));
}

TEST(TimestampTest, TextSaysImageNumberAndTime) {
    const std::string blank(9, ' ');
    EXPECT_EQ(sim::timestamp_text(1, 1500000), "#00000002 00:00:01.500000" + blank);
    EXPECT_EQ(sim::timestamp_text(1, 3725000250), "#00000002 01:02:05.000250" + blank);
    // 3599999.999 s: hours modulo 100, image number modulo 10^8
    EXPECT_EQ(sim::timestamp_text(3599999999, 1000), "#00000000 99:59:59.999000" + blank);
    EXPECT_EQ(sim::timestamp_text(0, 0).size(), 34u);
}

// A static picture keeps every pixel outside the timestamp areas, which change.
TEST(TimestampTest, StaticFramesDifferOnlyInTheTimestampAreas) {
    for (std::uint32_t mode : {0u, 1u, 2u, 3u}) {
        const std::uint32_t width = 300;
        FrameSettings s = stamped(kMono16, width, 10, mode);
        s.frame_period_us = 40000;
        const Bytes a = port0(s, 3);
        const Bytes b = port0(s, 4);
        ASSERT_EQ(a.size(), b.size());
        bool area_changed = false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const std::size_t x = i / 2 % width;
            const std::size_t y = i / 2 / width;
            const bool number = (mode == 1 || mode == 2) && y == 0 && x < 14;
            const bool text = (mode == 2 || mode == 3) && y < 8 && x >= 20 && x < 292;
            if (number || text)
                area_changed |= a[i] != b[i];
            else
                ASSERT_EQ(a[i], b[i]) << "mode " << mode << " x " << x << " y " << y;
        }
        EXPECT_EQ(area_changed, mode != 0) << "mode " << mode;
    }
}

// A producer cycling pre-generated frames rewrites only the stamped rows; the
// result is the frame it would have generated with that number.
TEST(TimestampTest, RestampEqualsAFreshFrameWithTheNewNumber) {
    for (std::uint32_t mode : {1u, 2u, 3u}) {
        for (sim::Readout r :
             {sim::Readout::Linear, sim::Readout::CentreOut, sim::Readout::BottomUp}) {
            FrameSettings s = small(kMono12p, 300, 12);
            s.timestamp_mode = mode;
            s.readout = r;
            s.lanes = 2;
            s.ports = 2;
            s.meta_mode = 1;
            s.meta_size = 700;
            s.frame_period_us = 1234;
            const auto g = sim::FrameGenerator::create(s);
            ASSERT_TRUE(g.has_value());
            for (std::uint32_t p = 0; p < 2; ++p) {
                Bytes cycled(g->port_bytes(p));
                ASSERT_TRUE(g->generate_port(5, 5, p, cycled));
                ASSERT_TRUE(g->restamp_port(5, 123, p, cycled));
                Bytes fresh(g->port_bytes(p));
                ASSERT_TRUE(g->generate_port(5, 123, p, fresh));
                EXPECT_TRUE(cycled == fresh) << "mode " << mode << " port " << p;
                Bytes old(g->port_bytes(p));
                ASSERT_TRUE(g->generate_port(5, 5, p, old));
                EXPECT_FALSE(old == fresh) << "mode " << mode << " port " << p;
            }
        }
    }
}

} // namespace
} // namespace qvr::test
