// The board and port bases: the port's data at construction, log channels,
// programming the image size, the board's ports and Close, and the port's
// side of the line copy.
#include "scripted_grabber.h"
#include "test_log.h"
#include "tests/support/manual_waits.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>

namespace qvr::test {
namespace {

using namespace qvr::clhs;

// A new port holds fixed defaults. The size fields agree with each other: 512 pixels at 16 bits
// make the 1024-byte line_width, and 1024 × 512 gives the dma_length of 0x80000.
TEST(PortTest, DataAtConstruction) {
    ManualWaits waits;
    ScriptedPort p(6, 2, kaya_rules(), waits);
    EXPECT_EQ(p.link_timeout_ms, 3000);
    EXPECT_EQ(p.link_poll_ms, 200);
    EXPECT_EQ(p.camera_index, -1);
    EXPECT_EQ(p.camera_cmd_timeout_ms, 0);
    const line_struct zero{};
    // memcmp compares every byte of the struct, so copy_param must start as all-zero bytes, not
    // just hold zero members.
    EXPECT_EQ(std::memcmp(&p.copy_param, &zero, sizeof zero), 0);
    EXPECT_EQ(p.grabber_index, 6);
    EXPECT_EQ(p.port_index, 2);
    EXPECT_EQ(p.port_id, -1);
    EXPECT_STREQ(p.port_name, "");
    EXPECT_STREQ(p.path, "");
    EXPECT_EQ(p.act_width, 512);
    EXPECT_EQ(p.act_height, 512);
    EXPECT_EQ(p.line_width, 1024);
    EXPECT_EQ(p.dma_length, 0x80000);
    EXPECT_EQ(p.pixel_type, 0u);
    EXPECT_EQ(p.format_code, 0u);
    EXPECT_EQ(p.meta_mode, 0);
    EXPECT_EQ(p.meta_size, 0);
    EXPECT_EQ(p.meta_lines, 0);
    EXPECT_EQ(p.allocated_buffers, 0);
    EXPECT_EQ(p.bits_per_pixel, 16);
    EXPECT_EQ(p.port_divisor, 1);
    EXPECT_EQ(p.copy_thread_count, 1);
    EXPECT_EQ(p.camera_type, 0);
    EXPECT_EQ(p.camera_subtype, 0);
    EXPECT_EQ(p.camera_serial, 0u);
    EXPECT_EQ(p.log_mask, 1);
    EXPECT_EQ(p.log_object, nullptr);
    // The setter stores the value as given, with no rounding or limit at 4500.
    p.set_camera_cmd_timeout(4500);
    EXPECT_EQ(p.camera_cmd_timeout_ms, 4500);
}

TEST(PortTest, LinesGoToTheCameraOrThePortChannel) {
    TestLog log(LOG_ERROR | LOG_INFO);
    ManualWaits waits;
    ScriptedGrabber board(2, 2, kaya_rules(), waits);
    board.set_log(&log.log());
    ScriptedPort& port = *board.scripted(1);
    // set_log on the board reaches each port: the port's mask becomes the board's mask with LOG_ID
    // added.
    EXPECT_EQ(port.log_mask, static_cast<std::int32_t>(LOG_ERROR | LOG_INFO | LOG_ID));

    port.writelog(LOG_INFO, "no camera %d", 1);
    port.camera_index = 5;
    port.writelog(LOG_ERROR, "camera %d", 5);
    // kLogDetail is not in the mask, so this line must never reach the log.
    port.writelog(kLogDetail, "filtered by the mask");
    board.writelog(LOG_INFO, "board %d", 2);
    // The line's prefix changes once camera_index is set, LOG_ERROR lines gain "ERROR: ", and
    // board lines carry their own prefix.
    EXPECT_EQ(log.lines_with("no camera 1"), std::vector<std::string>{"0x0401 no camera 1"});
    EXPECT_EQ(log.lines_with("camera 5"), std::vector<std::string>{"0x1005 ERROR: camera 5"});
    EXPECT_FALSE(log.has("filtered by the mask"));
    EXPECT_EQ(log.lines_with("board 2"), std::vector<std::string>{"0x0802 board 2"});

    // Without a log object nothing is written and nothing breaks.
    ScriptedPort alone(0, 0, kaya_rules(), waits);
    // -1 turns on every mask bit, so the only thing that stops the write is the null log_object.
    alone.log_mask = -1;
    alone.writelog(LOG_ERROR, "nowhere");
    EXPECT_FALSE(log.has("nowhere"));
}

// One step of a single port's history: `before` changes the port, then set_acquire_size runs.
// program_calls and allocate_calls are running totals over all steps so far.
struct SizeStep {
    const char* name;
    std::function<void(ScriptedPort&)> before;
    int width, height, divisor;
    ErrorWord result;
    int program_calls, allocate_calls;
    int lines; // per port, as programmed (checked when the call succeeded)
    int act_height;
};

// Expected lines are image lines per port plus meta lines. In "meta data on", act_height 107 = 110
// − 3, and 107 / 2 rounds down to 53, giving 53 + 3. With meta_size 450: 105 / 2 = 52, plus 5. Two
// copy threads count the meta lines twice: 52 + 10. A rejected size leaves both counters
// unchanged. A changed act_bufnum with an unchanged size reallocates without reprogramming.
TEST(PortTest, SetAcquireSizeProgramsOnlyWhatChanged) {
    auto none = [](ScriptedPort&) {};
    const SizeStep steps[] = {
        {"first size", none, 100, 110, 1, 0, 1, 1, 110, 110},
        {"unchanged", none, 100, 110, 1, 0, 1, 1, 110, 110},
        {"more buffers", [](ScriptedPort& p) { p.act_bufnum = 7; }, 100, 110, 1, 0, 1, 2, 110, 110},
        {"two ports", none, 100, 110, 2, 0, 2, 3, 55, 110},
        {"meta data on", [](ScriptedPort& p) { p.meta_mode = 1, p.meta_size = 250; }, 100, 110, 2,
         0, 3, 4, 53 + 3, 107},
        {"meta unchanged", none, 100, 110, 2, 0, 3, 4, 56, 107},
        {"more meta data", [](ScriptedPort& p) { p.meta_size = 450; }, 100, 110, 2, 0, 4, 5, 52 + 5,
         105},
        {"merged copy threads", [](ScriptedPort& p) { p.copy_thread_count = 2; }, 100, 110, 2, 0, 5,
         6, 52 + 5 * 2, 105},
        {"width 0", none, 0, 110, 1, 0xA0332001, 5, 6, 0, 0},
        {"height 0", none, 100, 0, 1, 0xA0332001, 5, 6, 0, 0},
        {"no ports", none, 100, 110, 0, 0xA0332001, 5, 6, 0, 0},
        {"meta above the image", none, 100, 4, 1, 0xA0332001, 5, 6, 0, 0},
        {"grabber refuses",
         [](ScriptedPort& p) {
             // Makes the next programming call fail. Meta data and copy threads are reset so that
             // only the refusal decides this step.
             p.program_result = 0x80332020;
             p.meta_mode = 0;
             p.copy_thread_count = 1;
         },
         64, 64, 1, 0x80332020, 6, 6, 0, 0},
        {"sent again after a refusal", [](ScriptedPort& p) { p.program_result = 0; }, 64, 64, 1, 0,
         7, 7, 64, 64},
        {"no memory", [](ScriptedPort& p) { p.allocate_result = 0xA0332003, p.act_bufnum = 3; }, 64,
         64, 1, 0xA0332003, 7, 8, 0, 0},
        {"memory tried again", [](ScriptedPort& p) { p.allocate_result = 0; }, 64, 64, 1, 0, 7, 9,
         64, 64},
    };
    ManualWaits waits;
    ScriptedPort port(1, 0, kaya_rules(), waits);
    for (const SizeStep& s : steps) {
        SCOPED_TRACE(s.name);
        s.before(port);
        EXPECT_EQ(port.set_acquire_size(s.width, s.height, s.divisor), s.result);
        EXPECT_EQ(port.program_calls, s.program_calls);
        EXPECT_EQ(port.allocate_calls, s.allocate_calls);
        // Failing rows hold zeros for the geometry, so it is checked only after a success.
        if (s.result == QVR_NOERROR) {
            EXPECT_EQ(port.programmed_lines, s.lines);
            // In "two ports", for example, dma_length is line_width × 55.
            EXPECT_EQ(port.dma_length, port.line_width * s.lines);
            EXPECT_EQ(port.act_width, s.width);
            EXPECT_EQ(port.act_height, s.act_height);
            EXPECT_EQ(port.port_divisor, s.divisor);
            EXPECT_EQ(port.allocated_buffers, port.act_bufnum);
        }
    }
    // The name records the board and port indexes and the port_id, which is still -1 because no
    // step set it.
    EXPECT_STREQ(port.port_name, "port[1.0] m_port_id[-1]");
}

TEST(GrabberTest, PortsAreFoundByIndexAndShareTheLog) {
    TestLog log(LOG_ERROR);
    ManualWaits waits;
    ScriptedGrabber board(5, 3, kaya_rules(), waits);
    EXPECT_EQ(board.port_count(), 3);
    EXPECT_EQ(board.required_ports(), 1);
    // Indexes outside 0 to port_count − 1 give null, not a port.
    EXPECT_EQ(board.port(3), nullptr);
    EXPECT_EQ(board.port(-1), nullptr);
    board.set_log(&log.log());
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(board.port(i), nullptr);
        EXPECT_EQ(board.port(i)->grabber_index, 5);
        EXPECT_EQ(board.port(i)->port_index, i);
        EXPECT_EQ(board.port(i)->log_object, &log.log());
    }
    // Only port 2 is scripted as disconnected. Port 0 still reports a link, and waiting on port 2
    // fails with NOTINIT.
    board.scripted(2)->script_link({disconnected()});
    EXPECT_EQ(board.LinkState_Connected(0), 1);
    EXPECT_EQ(board.LinkState_Connected(2), 0);
    EXPECT_EQ(board.Wait_Port_Connection(2), QVR_ERROR_DRIVER_NOTINIT);
}

TEST(GrabberTest, CloseIsRefusedWhileAnotherCameraUsesTheBoard) {
    TestLog log(LOG_ERROR);
    ManualWaits waits;
    ScriptedGrabber board(0, 2, kaya_rules(), waits);
    board.set_log(&log.log());
    ASSERT_EQ(board.scripted(0)->begin_acquire_thread(), QVR_NOERROR);
    board.use_count = 2;
    // A use_count above zero refuses Close and leaves the board and the port's acquire thread
    // untouched.
    EXPECT_EQ(board.Close(), QVR_ERROR_DRIVER_DEVICEBUSY);
    EXPECT_TRUE(board.is_open());
    EXPECT_TRUE(board.scripted(0)->acquire_thread_running());
    EXPECT_TRUE(log.has("Cscripted_grabber::Close: use_count 2 return error"));
    board.use_count = 0;
    EXPECT_EQ(board.Close(), QVR_NOERROR);
    EXPECT_FALSE(board.is_open());
    EXPECT_FALSE(board.scripted(0)->acquire_thread_running());
    // Closing a board that is already closed still returns no error.
    EXPECT_EQ(board.Close(), QVR_NOERROR);
}

TEST(GrabberTest, DestructorDeletesThePortsEvenWhileTheBoardIsUsed) {
    ManualWaits waits;
    // Counting relative to `before` keeps ports left by other tests from changing the result.
    const int before = ScriptedPort::live_ports();
    {
        ScriptedGrabber board(0, 4, kaya_rules(), waits);
        EXPECT_EQ(ScriptedPort::live_ports(), before + 4);
        ASSERT_EQ(board.scripted(3)->begin_acquire_thread(), QVR_NOERROR);
        // The board is destroyed with use_count 1 and a running thread. All four ports must still
        // be deleted.
        board.use_count = 1;
    }
    EXPECT_EQ(ScriptedPort::live_ports(), before);
}

// The port's own copy: its fields and divisor decide where its lines land.
TEST(PortCopyTest, DeliveredLinesLandOnThePortsOutputLines) {
    ManualWaits waits;
    ScriptedPort port(1, 1, kaya_rules(), waits);
    port.own_copy = false;
    port.pixel_type = PT_MONO16;
    port.port_id = 1; // the second of two ports: output lines 1 and 3
    // At divisor 2 each port gets 2 of the 4 lines. Each line is 4 pixels × 2 bytes = 8 bytes, so
    // dma_length is 2 × 8 = 16.
    ASSERT_EQ(port.set_acquire_size(4, 4, 2), QVR_NOERROR);
    ASSERT_EQ(port.dma_length, 16);
    ASSERT_EQ(port.begin_acquire_thread(), QVR_NOERROR);

    std::vector<std::uint8_t> image(16, 0x11);
    std::fill(image.begin() + 8, image.end(), 0x22);
    std::vector<std::uint8_t> out(32, 0xEE);
    // The frame is queued before the buffer exists, and it is taken once set_acquire_buffer
    // supplies the buffer.
    port.push_frame({image});
    ASSERT_EQ(port.set_acquire_buffer(out.data()), QVR_NOERROR);
    // The wait succeeds even when the copy fails. The outcome is read separately from
    // get_acquire_status.
    ASSERT_EQ(port.wait_acquire_buffer(10000), QVR_NOERROR);
    EXPECT_EQ(port.get_acquire_status(), QVR_NOERROR);
    const std::vector<std::uint8_t> expected = [] {
        std::vector<std::uint8_t> e(32, 0xEE);
        std::fill(e.begin() + 8, e.begin() + 16, 0x11);
        std::fill(e.begin() + 24, e.end(), 0x22);
        return e;
    }();
    EXPECT_EQ(out, expected);

    // A pixel type that no routine copies fails the buffer instead of
    // reporting an image that was never copied.
    port.pixel_type = 0x01200001;
    std::fill(out.begin(), out.end(), 0xEE);
    port.push_frame({image});
    ASSERT_EQ(port.set_acquire_buffer(out.data()), QVR_NOERROR);
    ASSERT_EQ(port.wait_acquire_buffer(10000), QVR_NOERROR);
    EXPECT_EQ(port.get_acquire_status(), 0xA0332001u);
    // The failed copy leaves every output byte as it was.
    EXPECT_EQ(out, std::vector<std::uint8_t>(32, 0xEE));
}

TEST(PortCopyTest, LaneGeometryComesFromTheParameterFileOfTheCamera) {
    test_support::TempFolder folder("qvr-grabber-lanes");
    const std::string ini = folder.file("jov_clhs_param.ini");
    // Section names follow the test's settings: camera_type and camera_subtype in hex, then the
    // CAMNAME followed by "LANE_" and the port_id.
    std::ofstream(ini) << "[1234_0002]\nCAMNAME=TESTCAM\n"
                          "[TESTCAMLANE_1]\nOUT_VALID=2\nOFFSET_OUT_0=C+0\nOFFSET_OUT_1=T-1\n";
    ManualWaits waits;
    ScriptedPort port(0, 1, kaya_rules(), waits);
    port.port_id = 1;
    port.camera_type = 0x1234;
    port.camera_subtype = 0x0002;
    // Height 8 gives the C and T offsets their 8 lines to count from.
    ASSERT_EQ(port.set_acquire_size(4, 8, 1), QVR_NOERROR);

    line_struct layout{};
    // No path is set, so the call fails but still fills in a default one-output layout.
    EXPECT_EQ(port.get_lane_struct_from_ini(&layout), QVR_ERROR_LINE_STRUCTURE_FILE); // no file
    EXPECT_EQ(layout.out_valid, 1);
    EXPECT_EQ(layout.offset_out[0], 1); // the port id's line

    std::snprintf(port.path, sizeof port.path, "%s", ini.c_str());
    // The layout is cleared first, so values left by the failed call cannot make the next checks
    // pass.
    layout = line_struct{};
    ASSERT_EQ(port.get_lane_struct_from_ini(&layout), QVR_NOERROR);
    EXPECT_EQ(layout.out_valid, 2);
    EXPECT_EQ(layout.offset_out[0], 4); // the middle of 8 lines
    EXPECT_EQ(layout.offset_out[1], 7); // the last line
}

} // namespace
} // namespace qvr::test
