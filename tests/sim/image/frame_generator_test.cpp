// Frames of a few pixels, their expected link bytes written out by hand: the
// picture in every pixel format, the split of lines over the camera ports in
// every readout order, meta lines, stuck pixels, settings that are refused.
#include <gtest/gtest.h>

#include <set>

#include "image_test_util.h"
#include "sim/image/frame_generator.h"

namespace qvr::test {
namespace {

using sim::FrameSettings;
using sim::Pattern;
using sim::Readout;

// On refused settings this records a failure with the generator's reason and returns an empty
// Frame, so the test reports a mismatch instead of stopping. The frame number is added to every
// pixel value.
sim::Frame make(const FrameSettings& s, std::uint64_t frame) {
    std::string error;
    std::optional<sim::Frame> f = sim::generate_frame(s, frame, &error);
    EXPECT_TRUE(f.has_value()) << error;
    return f ? std::move(*f) : sim::Frame{};
}

// What every port of a frame carries, as printable text.
std::vector<std::string> port_texts(const sim::Frame& f) {
    // Builds one hex string per port in port order, so a whole frame compares as one vector and a
    // failure prints every port.
    std::vector<std::string> t;
    for (const sim::LinkStream& s : f.ports)
        t.push_back(hex(s.bytes));
    return t;
}

// Builds the expected side in the same form that port_texts produces.
std::vector<std::string> texts(std::initializer_list<Bytes> ports) {
    std::vector<std::string> t;
    for (const Bytes& b : ports)
        t.push_back(hex(b));
    return t;
}

TEST(FramePictureTest, EveryPixelFormat) {
    struct Case {
        const char* name;
        FrameSettings settings;
        std::uint64_t frame;
        Bytes expected; // one port, rows back to back
    };
    // Copies the settings, applies one change and returns the copy, so a case can be built inline
    // from small().
    auto with = [](FrameSettings s, auto change) {
        change(s);
        return s;
    };
    const Case cases[] = {
        // value = x + 16 y + frame + seed, modulo 2^bits
        {"Mono8 frame 0", small(kMono8, 4, 2), 0,
         rows({bytes({0x00, 0x01, 0x02, 0x03}), bytes({0x10, 0x11, 0x12, 0x13})})},
        {"Mono8 frame 5", small(kMono8, 4, 2), 5,
         rows({bytes({0x05, 0x06, 0x07, 0x08}), bytes({0x15, 0x16, 0x17, 0x18})})},
        {"Mono8 seed wraps", with(small(kMono8, 4, 1), [](auto& s) { s.seed = 0xFE; }), 0,
         bytes({0xFE, 0xFF, 0x00, 0x01})},
        {"Mono8s", small(0x01080002, 2, 1), 1, bytes({0x01, 0x02})},
        {"BayerRGB8", small(kBayerRGB8, 2, 2), 0, rows({bytes({0x00, 0x01}), bytes({0x10, 0x11})})},
        {"Mono10 MSB", small(kMono10, 2, 2), 0,
         rows({bytes({0x00, 0x00, 0x40, 0x00}), bytes({0x00, 0x04, 0x40, 0x04})})},
        {"Mono12 MSB", small(kMono12, 2, 2), 0,
         rows({bytes({0x00, 0x00, 0x10, 0x00}), bytes({0x00, 0x01, 0x10, 0x01})})},
        {"Mono12 LSB", with(small(kMono12, 2, 2), [](auto& s) { s.lsb_aligned = true; }), 0,
         rows({bytes({0x00, 0x00, 0x01, 0x00}), bytes({0x10, 0x00, 0x11, 0x00})})},
        {"Mono12 wraps at 12 bits",
         with(small(kMono12, 2, 1),
              [](auto& s) {
                  s.lsb_aligned = true;
                  s.seed = 0xFFF;
              }),
         0, bytes({0xFF, 0x0F, 0x00, 0x00})},
        {"Mono14 MSB", small(kMono14, 2, 1), 3, bytes({0x0C, 0x00, 0x10, 0x00})},
        {"Mono16", with(small(kMono16, 3, 1), [](auto& s) { s.seed = 0xFFFE; }), 0,
         bytes({0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00})},
        // seed 1: 1, 2, 3, 4 on line 0; 17, 18, 19, 20 on line 1
        {"Mono10p", with(small(kMono10p, 4, 2), [](auto& s) { s.seed = 1; }), 0,
         rows({bytes({0x01, 0x08, 0x30, 0x00, 0x01}), bytes({0x11, 0x48, 0x30, 0x01, 0x05})})},
        {"BayerRGB10p 3 wide", with(small(kBayerRGB10p, 3, 1), [](auto& s) { s.seed = 1; }), 0,
         bytes({0x01, 0x08, 0x30, 0x00})},
        {"Mono12p", with(small(kMono12p, 2, 1), [](auto& s) { s.seed = 0xABC; }), 0,
         bytes({0xBC, 0xDA, 0xAB})},
        {"BayerRGB12p two lines", small(kBayerRGB12p, 2, 2), 0,
         rows({bytes({0x00, 0x10, 0x00}), bytes({0x10, 0x10, 0x01})})},
        {"Mono14p", with(small(kMono14p, 4, 1), [](auto& s) { s.seed = 1; }), 0,
         bytes({0x01, 0x80, 0x00, 0x30, 0x00, 0x10, 0x00})},
        {"BayerRGB14p 1 wide", small(kBayerRGB14p, 1, 2), 0,
         rows({bytes({0x00, 0x00}), bytes({0x10, 0x00})})},
    };
    // Every case has one port, and row_bytes times height matching the whole stream shows that no
    // meta lines or padding were added.
    for (const Case& c : cases) {
        const sim::Frame f = make(c.settings, c.frame);
        ASSERT_EQ(f.ports.size(), 1u) << c.name;
        EXPECT_EQ(hex(f.ports[0].bytes), hex(c.expected)) << c.name;
        EXPECT_EQ(f.ports[0].image_lines, c.settings.height) << c.name;
        EXPECT_EQ(f.ports[0].row_bytes * c.settings.height, c.expected.size()) << c.name;
    }
}

// Mono8, one pixel per line, so every line is its byte 16 y.
TEST(FrameSplitTest, LinesOverPortsInEveryReadoutOrder) {
    struct Case {
        const char* name;
        std::uint32_t height;
        std::uint32_t ports;
        Readout readout;
        std::vector<std::string> expected;
    };
    // A port that gets no line still exists with an empty stream, as with 3 lines over 4 ports.
    const Case cases[] = {
        {"linear 1", 8, 1, Readout::Linear,
         texts({bytes({0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70})})},
        {"linear 2", 8, 2, Readout::Linear,
         texts({bytes({0x00, 0x20, 0x40, 0x60}), bytes({0x10, 0x30, 0x50, 0x70})})},
        {"linear 3, uneven", 8, 3, Readout::Linear,
         texts({bytes({0x00, 0x30, 0x60}), bytes({0x10, 0x40, 0x70}), bytes({0x20, 0x50})})},
        {"linear 4", 8, 4, Readout::Linear,
         texts(
             {bytes({0x00, 0x40}), bytes({0x10, 0x50}), bytes({0x20, 0x60}), bytes({0x30, 0x70})})},
        {"fewer lines than ports", 3, 4, Readout::Linear,
         texts({bytes({0x00}), bytes({0x10}), bytes({0x20}), bytes({})})},
        {"bottom-up 1", 8, 1, Readout::BottomUp,
         texts({bytes({0x70, 0x60, 0x50, 0x40, 0x30, 0x20, 0x10, 0x00})})},
        {"bottom-up 2", 8, 2, Readout::BottomUp,
         texts({bytes({0x70, 0x50, 0x30, 0x10}), bytes({0x60, 0x40, 0x20, 0x00})})},
        {"centre-out 1", 8, 1, Readout::CentreOut,
         texts({bytes({0x30, 0x40, 0x20, 0x50, 0x10, 0x60, 0x00, 0x70})})},
        {"centre-out 2: one lane per port", 8, 2, Readout::CentreOut,
         texts({bytes({0x30, 0x20, 0x10, 0x00}), bytes({0x40, 0x50, 0x60, 0x70})})},
        {"centre-out 4", 8, 4, Readout::CentreOut,
         texts(
             {bytes({0x30, 0x10}), bytes({0x40, 0x60}), bytes({0x20, 0x00}), bytes({0x50, 0x70})})},
        {"centre-out odd height", 5, 1, Readout::CentreOut,
         texts({bytes({0x10, 0x20, 0x00, 0x30, 0x40})})},
        {"centre-out odd height 2", 7, 2, Readout::CentreOut,
         texts({bytes({0x20, 0x10, 0x00, 0x60}), bytes({0x30, 0x40, 0x50})})},
        {"centre-out 1 line", 1, 1, Readout::CentreOut, texts({bytes({0x00})})},
    };
    for (const Case& c : cases) {
        FrameSettings s = small(kMono8, 1, c.height);
        s.ports = c.ports;
        s.readout = c.readout;
        // Only centre-out needs two lanes, because the settings check refuses it with one.
        s.lanes = c.readout == Readout::CentreOut ? 2 : 1;
        EXPECT_EQ(port_texts(make(s, 0)), c.expected) << c.name;
    }
}

TEST(FrameSplitTest, PackedRowsTravelWhole) {
    FrameSettings s = small(kMono12p, 2, 2);
    s.ports = 2;
    // line 0: 0, 1; line 1: 16, 17
    EXPECT_EQ(port_texts(make(s, 0)),
              texts({bytes({0x00, 0x10, 0x00}), bytes({0x10, 0x10, 0x01})}));
}

// Every image line is sent exactly once, and position() finds it where it went.
TEST(FrameSplitTest, PositionIsTheInverseOfTheSplit) {
    // The loops cover every readout order over 1 to 4 ports and heights 1 to 11, including odd
    // heights and more ports than lines. Two lanes are set throughout because centre-out requires
    // them and the other orders accept them.
    for (Readout r : {Readout::Linear, Readout::BottomUp, Readout::CentreOut}) {
        for (std::uint32_t ports = 1; ports <= 4; ++ports) {
            for (std::uint32_t height = 1; height <= 11; ++height) {
                FrameSettings s = small(kMono8, 1, height);
                s.ports = ports;
                s.readout = r;
                s.lanes = 2;
                const auto g = sim::FrameGenerator::create(s);
                ASSERT_TRUE(g.has_value());
                std::set<std::uint32_t> seen;
                for (std::uint32_t p = 0; p < ports; ++p) {
                    for (std::uint32_t i = 0; i < g->image_lines(p); ++i) {
                        const std::uint32_t y = g->image_line(p, i);
                        ASSERT_LT(y, height);
                        EXPECT_TRUE(seen.insert(y).second) << "line " << y << " sent twice";
                        const auto at = g->position(y);
                        EXPECT_EQ(at.port, p) << static_cast<int>(r) << " y " << y;
                        EXPECT_EQ(at.index, i) << static_cast<int>(r) << " y " << y;
                    }
                }
                // With every y below the height and none seen twice, a set as large as the height
                // proves that no line is missing.
                EXPECT_EQ(seen.size(), height);
            }
        }
    }
}

// Linear readout over 2 ports gives each port one image line, 0x33 and 0x43 at frame 0x1233. 13
// meta bytes on 4-pixel lines take ceil(13/4) = 4 meta lines per port, the last padded with 3 zero
// bytes. Both ports carry the same first two meta lines, and the third starts with the port index,
// 0 or 1.
TEST(FrameMetaTest, MetaLinesFollowEachPortsImageLines) {
    FrameSettings s = small(kMono8, 4, 2);
    s.ports = 2;
    s.meta_mode = 1;
    s.meta_size = 13; // 4 lines of 4
    const sim::Frame f = make(s, 0x1233);
    const Bytes meta_head = rows({bytes({'M', 'E', 'T', 'A'}), bytes({0x34, 0x12, 0x00, 0x00})});
    EXPECT_EQ(port_texts(f),
              texts({rows({bytes({0x33, 0x34, 0x35, 0x36}), meta_head,
                           bytes({0x00, 0x02, 0x0A, 0x0B}), bytes({0x0C, 0x00, 0x00, 0x00})}),
                     rows({bytes({0x43, 0x44, 0x45, 0x46}), meta_head,
                           bytes({0x01, 0x02, 0x0A, 0x0B}), bytes({0x0C, 0x00, 0x00, 0x00})})}));
    for (const sim::LinkStream& p : f.ports) {
        EXPECT_EQ(p.image_lines, 1u);
        EXPECT_EQ(p.meta_lines, 4u);
    }
}

// Each meta byte is encoded like a pixel value, so on MSB-aligned Mono12 'M' = 0x4D becomes 0x4D0,
// sent as D0 04. 3 meta bytes on 2-pixel lines take 2 lines, with the last pixel zero.
TEST(FrameMetaTest, MetaBytesArePixelValues) {
    FrameSettings s = small(kMono12, 2, 1); // MSB aligned: byte << 4
    s.meta_mode = 1;
    s.meta_size = 3;
    EXPECT_EQ(port_texts(make(s, 0)),
              texts({rows({bytes({0x00, 0x00, 0x10, 0x00}), bytes({0xD0, 0x04, 0x50, 0x04}),
                           bytes({0x40, 0x05, 0x00, 0x00})})}));

    s = small(kMono10p, 4, 1);
    s.meta_mode = 1;
    s.meta_size =
        4; // 'M' 'E' 'T' 'A' as 10-bit values: 0x4D | 0x45 << 10 | 0x54 << 20 | 0x41 << 30
    const sim::Frame f = make(s, 0);
    // Skipping the 5-byte image row leaves only the single packed meta line.
    EXPECT_EQ(hex(std::span(f.ports[0].bytes).subspan(5)),
              hex(bytes({0x4D, 0x14, 0x41, 0x45, 0x10})));
}

// Meta lines need both mode 1 and a nonzero size; if either is missing, only the 4 × 2 = 8 image
// bytes remain.
TEST(FrameMetaTest, NoMetaLinesUnlessModeOneWithData) {
    for (auto [mode, size] : {std::pair{0u, 100u}, std::pair{1u, 0u}}) {
        FrameSettings s = small(kMono8, 4, 2);
        s.meta_mode = mode;
        s.meta_size = size;
        const sim::Frame f = make(s, 0);
        EXPECT_EQ(f.ports[0].meta_lines, 0u);
        EXPECT_EQ(f.ports[0].bytes.size(), 8u);
    }
}

// Each stuck entry is x, y, value. With the static pattern the picture does not change with the
// frame number, so frames 0 and 977 match. A stuck value is given in pixel bits and aligned like
// any pixel, so 0xABC on MSB-aligned Mono12 becomes 0xABC0, sent as C0 AB.
TEST(FramePatternTest, StuckPixelsInTheirBitsStaticFramesAlike) {
    FrameSettings s = small(kMono8, 4, 2);
    s.pattern = Pattern::Static;
    s.stuck = {{3, 1, 0x00}, {1, 0, 0xAA}};
    const Bytes expected = rows({bytes({0x00, 0xAA, 0x02, 0x03}), bytes({0x10, 0x11, 0x12, 0x00})});
    EXPECT_EQ(hex(make(s, 0).ports[0].bytes), hex(expected));
    EXPECT_EQ(hex(make(s, 977).ports[0].bytes), hex(expected));

    s = small(kMono12, 2, 1);
    s.stuck = {{1, 0, 0xABC}};
    EXPECT_EQ(hex(make(s, 0).ports[0].bytes), hex(bytes({0x00, 0x00, 0xC0, 0xAB})));
}

// Each refused change must name its reason in the error, and check_frame_settings must return
// exactly the text that generate_frame reported. An accepted frame gives an empty string.
TEST(FrameSettingsTest, RefusedSettingsSayWhy) {
    struct Case {
        const char* name;
        void (*change)(FrameSettings&);
        const char* message;
    };
    const Case cases[] = {
        {"no width", [](FrameSettings& s) { s.width = 0; }, "width 0 outside 1..65535"},
        {"too wide", [](FrameSettings& s) { s.width = 65536; }, "width 65536"},
        {"no height", [](FrameSettings& s) { s.height = 0; }, "height 0 outside"},
        {"RGB8", [](FrameSettings& s) { s.pixel_type = 0x02180014; },
         "pixel type 0x02180014 not supported"},
        {"no port", [](FrameSettings& s) { s.ports = 0; }, "ports 0 outside 1..4"},
        {"5 ports", [](FrameSettings& s) { s.ports = 5; }, "ports 5 outside 1..4"},
        {"centre-out with 1 lane",
         [](FrameSettings& s) {
             s.readout = Readout::CentreOut;
             s.lanes = 1;
         },
         "centre-out readout needs 2 lanes, not 1"},
        {"unknown readout", [](FrameSettings& s) { s.readout = static_cast<Readout>(7); },
         "unknown readout order 7"},
        {"unknown pattern", [](FrameSettings& s) { s.pattern = static_cast<Pattern>(2); },
         "unknown pattern 2"},
        {"meta mode 2", [](FrameSettings& s) { s.meta_mode = 2; }, "meta data mode 2"},
        {"timestamp mode 4", [](FrameSettings& s) { s.timestamp_mode = 4; }, "timestamp mode 4"},
        {"stuck pixel outside",
         [](FrameSettings& s) {
             // y 4 on a 4-line frame is one past the last line, 3.
             s.stuck = {{0, 4, 1}};
         },
         "stuck pixel (0, 4) outside the image"},
        {"stuck value beyond the bits",
         [](FrameSettings& s) {
             s.pixel_type = kMono10p;
             // 0x400 = 1024 needs 11 bits, one more than 10p carries.
             s.stuck = {{0, 0, 0x400}};
         },
         "stuck pixel value 1024 beyond 10 bits"},
        {"too large",
         [](FrameSettings& s) {
             // 65535 × 65535 pixels at 2 bytes each come to about 8 GiB, far over the limit.
             s.width = 65535;
             s.height = 65535;
             s.pixel_type = kMono16;
         },
         "frame larger than 1024 MiB"},
        {"meta lines make it too large",
         [](FrameSettings& s) {
             // At width 1 each meta byte takes a line of its own, so 0xFFFFFFFF bytes would add
             // about 4.3 billion lines.
             s.width = 1;
             s.meta_mode = 1;
             s.meta_size = 0xFFFFFFFF;
         },
         "frame larger than"},
    };
    for (const Case& c : cases) {
        FrameSettings s = small(kMono8, 4, 4);
        c.change(s);
        std::string error;
        EXPECT_FALSE(sim::generate_frame(s, 0, &error).has_value()) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(sim::check_frame_settings(s), error) << c.name;
    }
    EXPECT_EQ(sim::check_frame_settings(small(kMono8, 4, 4)), "");
}

TEST(FrameGeneratorTest, PortBufferMustFit) {
    FrameSettings s = small(kMono8, 4, 2);
    s.ports = 2;
    const auto g = sim::FrameGenerator::create(s);
    ASSERT_TRUE(g.has_value());
    Bytes out(4, 0xEE);
    EXPECT_FALSE(g->generate_port(0, 0, 2, out)); // no port 2
    EXPECT_FALSE(g->generate_port(0, 0, 0, std::span(out).first(3)));
    EXPECT_EQ(hex(out), hex(bytes({0xEE, 0xEE, 0xEE, 0xEE})));
    EXPECT_TRUE(g->generate_port(0, 0, 1, out));
    EXPECT_EQ(hex(out), hex(bytes({0x10, 0x11, 0x12, 0x13})));
}

} // namespace
} // namespace qvr::test
