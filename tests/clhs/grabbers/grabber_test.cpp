// The board and port bases: the port's data at construction, log channels,
// programming the image size, the board's ports and Close, and the port's
// side of the line copy.
#include "scripted_grabber.h"
#include "test_log.h"
#include "tests/support/manual_waits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#ifdef QVR_TEST_COPY_STANDIN
#include "copy_standin.h"
#endif

namespace qvr::test {
namespace {

using namespace qvr::clhs;

TEST(PortTest, DataAtConstruction) {
    ManualWaits waits;
    ScriptedPort p(6, 2, kaya_rules(), waits);
    EXPECT_EQ(p.link_timeout_ms, 3000);
    EXPECT_EQ(p.link_poll_ms, 200);
    EXPECT_EQ(p.camera_index, -1);
    EXPECT_EQ(p.camera_cmd_timeout_ms, 0);
    const line_struct zero{};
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
    p.set_camera_cmd_timeout(4500);
    EXPECT_EQ(p.camera_cmd_timeout_ms, 4500);
}

TEST(PortTest, LinesGoToTheCameraOrThePortChannel) {
    TestLog log(LOG_ERROR | LOG_INFO);
    ManualWaits waits;
    ScriptedGrabber board(2, 2, kaya_rules(), waits);
    board.set_log(&log.log());
    ScriptedPort& port = *board.scripted(1);
    EXPECT_EQ(port.log_mask, static_cast<std::int32_t>(LOG_ERROR | LOG_INFO | LOG_ID));

    port.writelog(LOG_INFO, "no camera %d", 1);
    port.camera_index = 5;
    port.writelog(LOG_ERROR, "camera %d", 5);
    port.writelog(kLogDetail, "filtered by the mask");
    board.writelog(LOG_INFO, "board %d", 2);
    EXPECT_EQ(log.lines_with("no camera 1"), std::vector<std::string>{"0x0401 no camera 1"});
    EXPECT_EQ(log.lines_with("camera 5"), std::vector<std::string>{"0x1005 ERROR: camera 5"});
    EXPECT_FALSE(log.has("filtered by the mask"));
    EXPECT_EQ(log.lines_with("board 2"), std::vector<std::string>{"0x0802 board 2"});

    // Without a log object nothing is written and nothing breaks.
    ScriptedPort alone(0, 0, kaya_rules(), waits);
    alone.log_mask = -1;
    alone.writelog(LOG_ERROR, "nowhere");
    EXPECT_FALSE(log.has("nowhere"));
}

struct SizeStep {
    const char* name;
    std::function<void(ScriptedPort&)> before;
    int width, height, divisor;
    ErrorWord result;
    int program_calls, allocate_calls;
    int lines; // per port, as programmed (checked when the call succeeded)
    int act_height;
};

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
        if (s.result == QVR_NOERROR) {
            EXPECT_EQ(port.programmed_lines, s.lines);
            EXPECT_EQ(port.dma_length, port.line_width * s.lines);
            EXPECT_EQ(port.act_width, s.width);
            EXPECT_EQ(port.act_height, s.act_height);
            EXPECT_EQ(port.port_divisor, s.divisor);
            EXPECT_EQ(port.allocated_buffers, port.act_bufnum);
        }
    }
    EXPECT_STREQ(port.port_name, "port[1.0] m_port_id[-1]");
}

TEST(GrabberTest, PortsAreFoundByIndexAndShareTheLog) {
    TestLog log(LOG_ERROR);
    ManualWaits waits;
    ScriptedGrabber board(5, 3, kaya_rules(), waits);
    EXPECT_EQ(board.port_count(), 3);
    EXPECT_EQ(board.required_ports(), 1);
    EXPECT_EQ(board.port(3), nullptr);
    EXPECT_EQ(board.port(-1), nullptr);
    board.set_log(&log.log());
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(board.port(i), nullptr);
        EXPECT_EQ(board.port(i)->grabber_index, 5);
        EXPECT_EQ(board.port(i)->port_index, i);
        EXPECT_EQ(board.port(i)->log_object, &log.log());
    }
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
    EXPECT_EQ(board.Close(), QVR_ERROR_DRIVER_DEVICEBUSY);
    EXPECT_TRUE(board.is_open());
    EXPECT_TRUE(board.scripted(0)->acquire_thread_running());
    EXPECT_TRUE(log.has("Cscripted_grabber::Close: use_count 2 return error"));
    board.use_count = 0;
    EXPECT_EQ(board.Close(), QVR_NOERROR);
    EXPECT_FALSE(board.is_open());
    EXPECT_FALSE(board.scripted(0)->acquire_thread_running());
    EXPECT_EQ(board.Close(), QVR_NOERROR);
}

TEST(GrabberTest, DestructorDeletesThePortsEvenWhileTheBoardIsUsed) {
    ManualWaits waits;
    const int before = ScriptedPort::live_ports();
    {
        ScriptedGrabber board(0, 4, kaya_rules(), waits);
        EXPECT_EQ(ScriptedPort::live_ports(), before + 4);
        ASSERT_EQ(board.scripted(3)->begin_acquire_thread(), QVR_NOERROR);
        board.use_count = 1;
    }
    EXPECT_EQ(ScriptedPort::live_ports(), before);
}

#ifdef QVR_TEST_COPY_STANDIN
TEST(PortCopyTest, TheCopyGetsThePortsFieldsAndDivisor) {
    ManualWaits waits;
    ScriptedPort port(1, 1, kaya_rules(), waits);
    port.own_copy = false;
    port.pixel_type = PT_MONO12P;
    port.format_code = FORMAT_LSB;
    port.port_id = 1;
    port.meta_mode = 1;
    port.meta_size = 16;
    port.copy_thread_count = 1;
    ASSERT_EQ(port.set_acquire_size(8, 8, 2), QVR_NOERROR); // 2 meta lines, 5 lines per port
    ASSERT_EQ(port.begin_acquire_thread(), QVR_NOERROR);

    for (std::uint32_t answer : {0u, 0xA0332001u}) {
        copy_calls() = CopyCall{};
        copy_calls().result = answer;
        port.push_frame({std::vector<std::uint8_t>(static_cast<std::size_t>(port.dma_length), 1)});
        std::vector<std::uint8_t> out(256);
        ASSERT_EQ(port.set_acquire_buffer(out.data()), QVR_NOERROR);
        ASSERT_EQ(port.wait_acquire_buffer(10000), QVR_NOERROR);
        EXPECT_EQ(port.get_acquire_status(), answer);
        const CopyCall& c = copy_calls();
        ASSERT_EQ(c.calls, 1);
        EXPECT_EQ(c.out, out.data());
        EXPECT_NE(c.in, nullptr);
        EXPECT_EQ(c.addoutline, 2);
        EXPECT_EQ(c.addinline, 0);
        EXPECT_EQ(c.params.pixel_type, PT_MONO12P);
        EXPECT_EQ(c.params.format_code, FORMAT_LSB);
        EXPECT_EQ(c.params.act_width, 8);
        EXPECT_EQ(c.params.act_height, 6);
        EXPECT_EQ(c.params.line_width, 16);
        EXPECT_EQ(c.params.port_id, 1);
        EXPECT_EQ(c.params.meta_mode, 1);
        EXPECT_EQ(c.params.meta_lines, 2);
        EXPECT_EQ(c.params.port_divisor, 2);
        EXPECT_EQ(c.params.copy_thread_count, 1);
        EXPECT_EQ(c.port_name, "port[1.1] m_port_id[1]");
    }

    copy_calls() = CopyCall{};
    std::strcpy(port.path, "/some/jov_clhs_param.ini");
    port.camera_type = 0x1234;
    port.camera_subtype = 0x0002;
    port.camera_serial = 20250001;
    line_struct layout{};
    EXPECT_EQ(port.get_lane_struct_from_ini(&layout), QVR_NOERROR);
    EXPECT_EQ(copy_calls().ini_path, "/some/jov_clhs_param.ini");
    EXPECT_EQ(copy_calls().camera.type, 0x1234);
    EXPECT_EQ(copy_calls().camera.subtype, 0x0002);
    EXPECT_EQ(copy_calls().camera.serial, 20250001u);
}
#endif

} // namespace
} // namespace qvr::test
