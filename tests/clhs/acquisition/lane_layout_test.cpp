// get_lane_struct_from_ini: the camera's name, its lane section, the T and C
// notation, the defaults, and a missing or unreadable file; then a layout
// read from a file driving image_copy.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "clhs/acquisition/image_copy.h"
#include "copy_test_util.h"
#include "tests/support/temp_folder.h"

namespace qvr::test {
namespace {

using namespace qvr::clhs;

// The word returned when no lane file is used, whether no name was given or the file failed to
// load.
constexpr std::uint32_t kNoFile = 0x80002024;

// The expected layout, written out: lanes, then the rest.
struct Layout {
    // The field order matches the brace lists in the cases: out_valid, the four per-lane arrays,
    // then the input fields.
    std::int32_t out_valid;
    std::int32_t offset_out[4];
    std::int32_t inc_off_out[4];
    std::int32_t wrap_out[4];
    std::int32_t inc_wrap_out[4];
    std::int32_t offset_in;
    std::int32_t increment_in;
    std::int32_t lines_in;
    std::int32_t increment_count;
};

// Each mismatch is tagged with the case name and, for the arrays, the lane index.
void expect_layout(const line_struct& got, const Layout& want, const char* name) {
    EXPECT_EQ(got.out_valid, want.out_valid) << name;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(got.offset_out[i], want.offset_out[i]) << name << " offset_out " << i;
        EXPECT_EQ(got.inc_off_out[i], want.inc_off_out[i]) << name << " inc_off_out " << i;
        EXPECT_EQ(got.wrap_out[i], want.wrap_out[i]) << name << " wrap_out " << i;
        EXPECT_EQ(got.inc_wrap_out[i], want.inc_wrap_out[i]) << name << " inc_wrap_out " << i;
    }
    EXPECT_EQ(got.offset_in, want.offset_in) << name;
    EXPECT_EQ(got.increment_in, want.increment_in) << name;
    EXPECT_EQ(got.lines_in, want.lines_in) << name;
    EXPECT_EQ(got.increment_count, want.increment_count) << name;
}

// Width 64 and height 1000 by default; port_name is the text the log lines checked below carry.
CopyParams port(int port_id, int divisor, int copy_threads, int height = 1000) {
    CopyParams p;
    p.act_width = 64;
    p.act_height = height;
    p.port_id = port_id;
    p.port_divisor = divisor;
    p.copy_thread_count = copy_threads;
    p.port_name = "port[0.1] m_port_id[1]";
    return p;
}

// Type 0x0123, subtype 0x0004 and serial 12345, which the files name as sections [0123_0004],
// [0123] and [12345].
const CameraIdent kCamera{0x0123, 0x0004, 12345};

class LaneLayoutTest : public ::testing::Test {
protected:
    std::string write(const std::string& text) {
        const std::string path = dir_.file("jov_clhs_param.ini");
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    test_support::TempFolder dir_{"qvr-lanes"};
};

TEST_F(LaneLayoutTest, DefaultsWithoutAFile) {
    // No file name: the defaults, and the word that says the file was not used.
    struct Case {
        const char* name;
        CopyParams port;
        Layout want;
    };
    // Defaults traced: each lane starts at port_id with step divisor, and increment_count equals
    // the divisor. With one copy thread, lines_in is height/divisor (1000/2 = 500). With several
    // threads, lines_in keeps the full 1000, offset_in becomes port_id and increment_in becomes
    // the thread count. Wraps default to -1 with wrap step 0.
    const Case cases[] = {
        {"one port",
         port(0, 1, 1),
         {1, {0, 0, 0, 0}, {1, 1, 1, 1}, {-1, -1, -1, -1}, {0, 0, 0, 0}, 0, 1, 1000, 1}},
        {"second of two ports",
         port(1, 2, 1),
         {1, {1, 1, 1, 1}, {2, 2, 2, 2}, {-1, -1, -1, -1}, {0, 0, 0, 0}, 0, 1, 500, 2}},
        {"second of two merged streams",
         port(1, 2, 2),
         {1, {1, 1, 1, 1}, {2, 2, 2, 2}, {-1, -1, -1, -1}, {0, 0, 0, 0}, 1, 2, 1000, 2}},
        {"fourth of four merged streams",
         port(3, 4, 4),
         {1, {3, 3, 3, 3}, {4, 4, 4, 4}, {-1, -1, -1, -1}, {0, 0, 0, 0}, 3, 4, 1000, 4}},
        {"port divisor 0 counts as 1",
         port(0, 0, 1),
         {1, {0, 0, 0, 0}, {1, 1, 1, 1}, {-1, -1, -1, -1}, {0, 0, 0, 0}, 0, 1, 1000, 1}},
    };
    for (const Case& c : cases) {
        line_struct l;
        // Filling with 0x5A means each field checked must have been written by the call itself.
        std::memset(&l, 0x5A, sizeof l);
        RecordingLog log;
        EXPECT_EQ(get_lane_struct_from_ini(c.port, "", kCamera, &l, &log), kNoFile) << c.name;
        expect_layout(l, c.want, c.name);
        // An empty name skips the loading step entirely, so no load line is logged.
        EXPECT_FALSE(log.has("Load ini file")) << c.name;
    }
}

TEST_F(LaneLayoutTest, UnreadableFileLeavesTheDefaults) {
    const std::string path = dir_.file("missing.ini");
    line_struct l{};
    RecordingLog log;
    // A file that fails to load still leaves the full default layout and returns the same no-file
    // word.
    EXPECT_EQ(get_lane_struct_from_ini(port(1, 2, 1), path.c_str(), kCamera, &l, &log), kNoFile);
    expect_layout(l, {1, {1, 1, 1, 1}, {2, 2, 2, 2}, {-1, -1, -1, -1}, {0, 0, 0, 0}, 0, 1, 500, 2},
                  "missing");
    EXPECT_TRUE(log.has("CCLHS_grabber_port::get_lane_struct_from_ini: port[0.1] m_port_id[1] "
                        "Load ini file " +
                        path));
    EXPECT_TRUE(log.has("CCLHS_grabber_port::get_lane_struct_from_ini: port[0.1] m_port_id[1] "
                        "loading file " +
                            path + " failed 2",
                        COPY_LOG_ERROR))
        << log.all();
}

TEST_F(LaneLayoutTest, SectionsAndValues) {
    struct Case {
        const char* name;
        const char* file;
        CopyParams port;
        Layout want;
        const char* log; // a line the reading writes
    };
    // The camera name comes from [0123_0004], else [0123], and a CAMNAME in [12345] replaces it;
    // the lane section is the name, cut to 20 characters, then LANE_ and port_id. With height
    // 1000, C is 500 and T is 1000, so C-1 = 499 and T-1 = 999. Keys and letters ignore case. Only
    // out_valid lanes are read, and out_valid is capped at 4 though the log shows 6. A negative
    // OFFSET_IN and text that is no number keep the defaults.
    const Case cases[] = {
        {"centre-out lanes of the type and subtype's camera",
         "[0123_0004]\nCAMNAME=edge\n[0123]\nCAMNAME=other\n"
         "[edgeLANE_0]\nOUT_VALID=2\nOFFSET_OUT_0=C-1\nINC_OFF_OUT_0=-1\n"
         "OFFSET_OUT_1=C+0\nINC_OFF_OUT_1=1\nINCREMENT_COUNT=1\n",
         port(0, 1, 1),
         {2, {499, 500, 0, 0}, {-1, 1, 1, 1}, {-1, -1, -1, -1}, {0, 0, 0, 0}, 0, 1, 1000, 1},
         "lane_name is edgeLANE_0"},
        {"type section when the subtype has none",
         "[0123_0005]\nCAMNAME=wrong\n[0123]\nCAMNAME=edge\n[edgeLANE_1]\nOFFSET_OUT_0=T-1\n"
         "INC_OFF_OUT_0=-2\n",
         port(1, 2, 1),
         {1, {999, 1, 1, 1}, {-2, 2, 2, 2}, {-1, -1, -1, -1}, {0, 0, 0, 0}, 0, 1, 500, 2},
         "line_struct->offset_out[0] 999"},
        {"serial number section replaces the name",
         "[0123_0004]\nCAMNAME=edge\n[12345]\nCAMNAME=mine\n[mineLANE_0]\nOFFSET_OUT_0=7\n"
         "[edgeLANE_0]\nOFFSET_OUT_0=8\n",
         port(0, 1, 1),
         {1, {7, 0, 0, 0}, {1, 1, 1, 1}, {-1, -1, -1, -1}, {0, 0, 0, 0}, 0, 1, 1000, 1},
         "lane_name is mineLANE_0"},
        {"serial section without a name keeps the name",
         "[0123_0004]\nCAMNAME=edge\n[12345]\nX=1\n[edgeLANE_0]\nOFFSET_OUT_0=8\n",
         port(0, 1, 1),
         {1, {8, 0, 0, 0}, {1, 1, 1, 1}, {-1, -1, -1, -1}, {0, 0, 0, 0}, 0, 1, 1000, 1},
         "lane_name is edgeLANE_0"},
        {"wraps, input, comments and letter case",
         "; lanes\n[0123_0004]\ncamname=edge\n[EDGElane_0]\n# wrap at the end\nwrap_out_0 = t\n"
         "Inc_Wrap_Out_0=3\nOFFSET_IN=2\nINCREMENT_IN=4\nINCREMENT_COUNT=2\n",
         port(0, 1, 2),
         {1, {0, 0, 0, 0}, {2, 2, 2, 2}, {1000, -1, -1, -1}, {3, 0, 0, 0}, 2, 4, 1000, 2},
         "line_struct->wrap_out[0] 1000"},
        {"negative input offset asks for the default",
         "[0123_0004]\nCAMNAME=e\n[eLANE_1]\nOFFSET_IN=-1\nWRAP_OUT_0=c\n",
         port(1, 2, 2),
         {1, {1, 1, 1, 1}, {2, 2, 2, 2}, {500, -1, -1, -1}, {0, 0, 0, 0}, 1, 2, 1000, 2},
         "line_struct->offset_in -1"},
        {"more than four lanes",
         "[0123_0004]\nCAMNAME=e\n[eLANE_0]\nOUT_VALID=6\nOFFSET_OUT_3=3\nOFFSET_OUT_4=4\n"
         "INC_OFF_OUT_5=9\n",
         port(0, 1, 1),
         {4, {0, 0, 0, 3}, {1, 1, 1, 1}, {-1, -1, -1, -1}, {0, 0, 0, 0}, 0, 1, 1000, 1},
         "line_struct->out_valid 6"},
        {"lanes beyond out_valid are not read",
         "[0123_0004]\nCAMNAME=e\n[eLANE_0]\nOFFSET_OUT_1=5\n",
         port(0, 1, 1),
         {1, {0, 0, 0, 0}, {1, 1, 1, 1}, {-1, -1, -1, -1}, {0, 0, 0, 0}, 0, 1, 1000, 1},
         "lane_name is eLANE_0"},
        {"a text that is no number",
         "[0123_0004]\nCAMNAME=e\n[eLANE_0]\nOFFSET_OUT_0=middle\nINCREMENT_IN=2x\n",
         port(0, 1, 1),
         {1, {0, 0, 0, 0}, {1, 1, 1, 1}, {-1, -1, -1, -1}, {0, 0, 0, 0}, 0, 1, 1000, 1},
         "OFFSET_OUT_0=middle in [eLANE_0] is no value, not used"},
        {"no camera name",
         "[LANE_0]\nOFFSET_OUT_0=6\n",
         port(0, 1, 1),
         {1, {6, 0, 0, 0}, {1, 1, 1, 1}, {-1, -1, -1, -1}, {0, 0, 0, 0}, 0, 1, 1000, 1},
         "lane_name is LANE_0"},
        {"name cut at 20 characters",
         "[0123_0004]\nCAMNAME=abcdefghijklmnopqrstuvwxyz\n[abcdefghijklmnopqrstLANE_0]\n"
         "OFFSET_OUT_0=6\n",
         port(0, 1, 1),
         {1, {6, 0, 0, 0}, {1, 1, 1, 1}, {-1, -1, -1, -1}, {0, 0, 0, 0}, 0, 1, 1000, 1},
         "lane_name is abcdefghijklmnopqrstLANE_0"},
    };
    for (const Case& c : cases) {
        const std::string path = write(c.file);
        line_struct l{};
        RecordingLog log;
        // A file that loads returns 0 even when some of its values are rejected.
        EXPECT_EQ(get_lane_struct_from_ini(c.port, path.c_str(), kCamera, &l, &log), 0u) << c.name;
        expect_layout(l, c.want, c.name);
        EXPECT_TRUE(log.has(c.log)) << c.name << "\n" << log.all();
    }
}

TEST_F(LaneLayoutTest, MiddleOffsetDrivesTheCopy) {
    // OFFSET_OUT_0=C+0 starts lane 0 at the middle line; it wraps to the top
    // and fills the upper half after the lower one.
    const std::string path =
        write("[0123_0004]\nCAMNAME=mid\n[midLANE_0]\nOFFSET_OUT_0=C+0\nWRAP_OUT_0=0\n"
              "INC_WRAP_OUT_0=1\n");
    CopyParams p = port(0, 1, 1, 6);
    p.pixel_type = PT_MONO16;
    p.act_width = 1;
    p.line_width = 2;
    p.dma_length = 12;
    line_struct l{};
    // A null log is accepted.
    ASSERT_EQ(get_lane_struct_from_ini(p, path.c_str(), kCamera, &l, nullptr), 0u);
    EXPECT_EQ(l.offset_out[0], 3);
    const Bytes in = bytes_of({0x10, 0x11, 0x12, 0x13, 0x14, 0x15});
    Bytes out(12, 0);
    ASSERT_EQ(image_copy(p, in.data(), out.data(), l, nullptr), 0u);
    EXPECT_EQ(words_of(out), (std::vector<std::uint16_t>{0x13, 0x14, 0x15, 0x10, 0x11, 0x12}));
}

} // namespace
} // namespace qvr::test
