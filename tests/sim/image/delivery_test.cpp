// What each vendor's grabber makes of the link data: Silicon Software's link
// bytes, KAYA's 32-bit row alignment and unpacked words, DALSA's 8/16-bit
// buffers, merged streams and the line counts per buffer.
#include <gtest/gtest.h>

#include "image_test_util.h"
#include "sim/image/delivery.h"

namespace qvr::test {
namespace {

using sim::Delivery;
using sim::FrameSettings;

// On refused settings this records a failure with the generator's reason and returns an empty
// Frame, so the test goes on and reports its own mismatch.
sim::Frame make(const FrameSettings& s, std::uint64_t frame = 0) {
    std::string error;
    std::optional<sim::Frame> f = sim::generate_frame(s, frame, &error);
    EXPECT_TRUE(f.has_value()) << error;
    return f ? std::move(*f) : sim::Frame{};
}

FrameSettings seeded(std::uint32_t type, std::uint32_t width, std::uint32_t height) {
    FrameSettings s = small(type, width, height);
    s.seed = 1;
    return s;
}

// Row alignment pads each line to whole 32-bit words: 12p at 3 pixels is 36 bits, padded to 64, so
// 5 bytes become 8, while 10p at 3 pixels is 30 bits and fits in 4. Unpacking widens packed values
// to little-endian 16-bit words, while 8-bit and container formats keep the bytes they were sent
// with.
TEST(DeliveryTest, OnePortInEveryLayout) {
    struct Case {
        const char* name;
        FrameSettings settings;
        Delivery how;
        std::uint32_t line_bytes;
        Bytes expected;
    };
    // Low-aligned Mono12, so the last case shows that unpacking keeps 0x0001 where the MSB-aligned
    // frame sends 1 << 4 = 0x0010.
    FrameSettings lsb12 = seeded(kMono12, 2, 1);
    lsb12.lsb_aligned = true;
    const Case cases[] = {
        // values 1, 2, 3 on line 0 and 17, 18, 19 on line 1
        {"link bytes, 12p", seeded(kMono12p, 3, 2), Delivery::LinkBytes, 5,
         rows({bytes({0x01, 0x20, 0x00, 0x03, 0x00}), bytes({0x11, 0x20, 0x01, 0x13, 0x00})})},
        {"row aligned, 12p: 36 bits to 64", seeded(kMono12p, 3, 2), Delivery::RowAligned32, 8,
         rows({bytes({0x01, 0x20, 0x00, 0x03, 0x00, 0, 0, 0}),
               bytes({0x11, 0x20, 0x01, 0x13, 0x00, 0, 0, 0})})},
        {"row aligned, 10p: 40 bits to 64", seeded(kMono10p, 4, 1), Delivery::RowAligned32, 8,
         bytes({0x01, 0x08, 0x30, 0x00, 0x01, 0, 0, 0})},
        {"row aligned, 10p: 30 bits fit 32", seeded(kMono10p, 3, 1), Delivery::RowAligned32, 4,
         bytes({0x01, 0x08, 0x30, 0x00})},
        {"row aligned, Mono8", seeded(kMono8, 5, 1), Delivery::RowAligned32, 8,
         bytes({1, 2, 3, 4, 5, 0, 0, 0})},
        {"row aligned, Mono16", seeded(kMono16, 3, 1), Delivery::RowAligned32, 8,
         bytes({1, 0, 2, 0, 3, 0, 0, 0})},
        {"unpacked, 12p", seeded(kMono12p, 3, 2), Delivery::Unpacked, 6,
         rows({bytes({1, 0, 2, 0, 3, 0}), bytes({0x11, 0, 0x12, 0, 0x13, 0})})},
        {"unpacked, 10p high values",
         [] {
             // Seed 0x3FF puts the largest 10-bit value in pixel 0, sent as FF 03, and pixel 1
             // wraps to 0x400 mod 2^10 = 0.
             FrameSettings s = small(kMono10p, 2, 1);
             s.seed = 0x3FF;
             return s;
         }(),
         Delivery::Unpacked, 4, bytes({0xFF, 0x03, 0x00, 0x00})},
        {"unpacked, 14p", seeded(kMono14p, 5, 1), Delivery::Unpacked, 10,
         bytes({1, 0, 2, 0, 3, 0, 4, 0, 5, 0})},
        {"unpacked, Mono8 stays 8-bit", seeded(kMono8, 3, 1), Delivery::Unpacked, 3,
         bytes({1, 2, 3})},
        {"unpacked, MSB container as sent", seeded(kMono12, 2, 1), Delivery::Unpacked, 4,
         bytes({0x10, 0x00, 0x20, 0x00})},
        {"unpacked, LSB container as sent", lsb12, Delivery::Unpacked, 4,
         bytes({0x01, 0x00, 0x02, 0x00})},
    };
    // A line count equal to the height shows that no case adds meta or padding lines.
    for (const Case& c : cases) {
        const std::optional<sim::GrabberBuffer> b = sim::deliver(make(c.settings), 0, 1, c.how);
        ASSERT_TRUE(b.has_value()) << c.name;
        EXPECT_EQ(b->line_bytes, c.line_bytes) << c.name;
        EXPECT_EQ(b->lines(), c.settings.height) << c.name;
        EXPECT_EQ(hex(b->bytes), hex(c.expected)) << c.name;
    }
}

TEST(DeliveryTest, MergedStreamIsSendOrderThenMetaPortByPort) {
    FrameSettings s = small(kMono8, 4, 4);
    s.ports = 2;
    s.meta_mode = 1;
    s.meta_size = 10; // 3 meta lines per port
    const sim::Frame f = make(s);
    const Bytes meta_head = rows({bytes({'M', 'E', 'T', 'A'}), bytes({1, 0, 0, 0})});
    const std::optional<sim::GrabberBuffer> merged = sim::kaya_buffer(f, 0, 2, false);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(hex(merged->bytes),
              hex(rows({bytes({0x00, 0x01, 0x02, 0x03}), bytes({0x10, 0x11, 0x12, 0x13}),
                        bytes({0x20, 0x21, 0x22, 0x23}), bytes({0x30, 0x31, 0x32, 0x33}), meta_head,
                        bytes({0, 2, 0, 0}), meta_head, bytes({1, 2, 0, 0})})));
    EXPECT_EQ(merged->image_lines, 4u);
    EXPECT_EQ(merged->meta_lines, 6u);

    // One port alone: its own lines and meta lines (Silicon Software, DALSA single).
    const std::optional<sim::GrabberBuffer> second = sim::siso_buffer(f, 1);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(hex(second->bytes),
              hex(rows({bytes({0x10, 0x11, 0x12, 0x13}), bytes({0x30, 0x31, 0x32, 0x33}), meta_head,
                        bytes({1, 2, 0, 0})})));
}

TEST(DeliveryTest, MergingSomePortsOrUnevenPorts) {
    struct Case {
        const char* name;
        std::uint32_t height;
        std::uint32_t ports;
        sim::Readout readout;
        std::uint32_t first;
        std::uint32_t count;
        Bytes expected; // one pixel per line: 16 y
    };
    const Case cases[] = {
        {"ports 2 and 3 of 4", 8, 4, sim::Readout::Linear, 2, 2, bytes({0x20, 0x30, 0x60, 0x70})},
        {"uneven ports", 3, 2, sim::Readout::Linear, 0, 2, bytes({0x00, 0x10, 0x20})},
        {"centre-out back in send order", 8, 2, sim::Readout::CentreOut, 0, 2,
         bytes({0x30, 0x40, 0x20, 0x50, 0x10, 0x60, 0x00, 0x70})},
        {"bottom-up over 4", 8, 4, sim::Readout::BottomUp, 0, 4,
         bytes({0x70, 0x60, 0x50, 0x40, 0x30, 0x20, 0x10, 0x00})},
    };
    for (const Case& c : cases) {
        FrameSettings s = small(kMono8, 1, c.height);
        s.ports = c.ports;
        s.readout = c.readout;
        // Centre-out is refused with one lane, so every case sets two.
        s.lanes = 2;
        const std::optional<sim::GrabberBuffer> b = sim::dalsa_buffer(make(s), c.first, c.count);
        ASSERT_TRUE(b.has_value()) << c.name;
        EXPECT_EQ(hex(b->bytes), hex(c.expected)) << c.name;
    }
}

// Lines per buffer: Silicon Software height/D + M per DMA; KAYA and DALSA
// height/(D/C) + M*C per stream of C merged ports.
TEST(DeliveryTest, LinesPerBuffer) {
    struct Case {
        std::uint32_t ports;
        std::uint32_t merged;
        std::uint32_t lines;
    };
    // With 4 ports and 2 merged, 12 / (4 / 2) = 6 image lines plus 2 meta lines from each merged
    // port make 10 in all.
    const Case cases[] = {{1, 1, 12 + 2}, {2, 1, 6 + 2}, {2, 2, 12 + 4},
                          {4, 1, 3 + 2},  {4, 2, 6 + 4}, {4, 4, 12 + 8}};
    for (const Case& c : cases) {
        FrameSettings s = small(kMono12p, 8, 12);
        s.ports = c.ports;
        s.meta_mode = 1;
        // Each meta byte takes one pixel, so 9 bytes on 8-pixel lines fill ceil(9/8) = 2 lines.
        s.meta_size = 9; // 2 meta lines
        const sim::Frame f = make(s);
        // The count is the same for every layout, and the buffer holds exactly lines × line_bytes
        // with nothing between or after the lines.
        for (Delivery how : {Delivery::LinkBytes, Delivery::RowAligned32, Delivery::Unpacked}) {
            const std::optional<sim::GrabberBuffer> b = sim::deliver(f, 0, c.merged, how);
            ASSERT_TRUE(b.has_value());
            EXPECT_EQ(b->lines(), c.lines) << c.ports << " ports, " << c.merged << " merged";
            EXPECT_EQ(b->bytes.size(), std::size_t{c.lines} * b->line_bytes);
        }
    }
}

// The frame has only ports 0 and 1. These are refused: port 2, ports 1..2, a count of 0, and first
// 1 with count 0xFFFFFFFF, whose end 1 + 0xFFFFFFFF wraps to 0 in 32 bits.
TEST(DeliveryTest, PortsThatDoNotExistAreRefused) {
    FrameSettings s = small(kMono8, 4, 4);
    s.ports = 2;
    const sim::Frame f = make(s);
    EXPECT_FALSE(sim::deliver(f, 2, 1, Delivery::LinkBytes).has_value());
    EXPECT_FALSE(sim::deliver(f, 1, 2, Delivery::LinkBytes).has_value());
    EXPECT_FALSE(sim::deliver(f, 0, 0, Delivery::LinkBytes).has_value());
    EXPECT_FALSE(sim::deliver(f, 1, 0xFFFFFFFF, Delivery::LinkBytes).has_value());

    // The overload that fills a caller's buffer returns false on a refused port and leaves the
    // buffer's old bytes in place.
    sim::GrabberBuffer kept;
    kept.bytes = bytes({0xEE});
    EXPECT_FALSE(sim::deliver(f, 3, 1, Delivery::Unpacked, kept));
    EXPECT_EQ(hex(kept.bytes), hex(bytes({0xEE})));
}

} // namespace
} // namespace qvr::test
