// The KAYA back-end's tests run against the simulated runtime libKYFGLib.so
// and a rig served by the test process: rig files made of KAYA boards and
// Camera Link HS cameras, the runtime loaded and scanned, boards opened on a
// made-up clock.
#pragma once

#include "clhs/grabbers/kaya/Ckaya_grabber.h"
#include "platform/process.h"
#include "tests/clhs/grabbers/test_log.h"
#include "tests/sim/rig_fixture.h"
#include "tests/support/manual_waits.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qvr::test {

// A camera of the test rigs: `ports` camera ports cabled to consecutive
// ports of one board from `first_port`, all of them in its one configuration,
// a static picture (so every frame is the same) seeded with the serial.
struct CameraSpec {
    std::uint32_t serial = 9101;
    std::string board = "kaya0";
    int first_port = 0;
    int ports = 4;
    std::string pixel = "mono12p";
    int width = 64;
    int height = 32;
    std::string extra; // more rig-file lines
};

inline std::string camera_section(const CameraSpec& c) {
    static const std::pair<const char*, int> kBits[] = {
        {"mono8", 8}, {"mono10p", 10}, {"mono12p", 12}, {"mono14p", 14}, {"mono16", 16}};
    int bits = 16;
    for (const auto& [name, b] : kBits) {
        if (c.pixel == name) {
            bits = b;
        }
    }
    std::string s =
        "\n[camera]\nserial = " + std::to_string(c.serial) +
        "\ninterface = jov_clhs\ncamera_ports = " + std::to_string(c.ports) +
        "\nconfigs = " + std::to_string(c.ports) + "\nwidth = " + std::to_string(c.width) +
        "\nheight = " + std::to_string(c.height) + "\nbits_per_pixel = " + std::to_string(bits) +
        "\npixel_type = " + c.pixel + "\npattern = static\n";
    for (int k = 0; k < c.ports; ++k) {
        s += "cable" + std::to_string(k) + " = " + c.board + ":" +
             std::to_string(c.first_port + k) + "\n";
    }
    return s + c.extra;
}

// Boards kaya0 (4 links) and kaya1 (2 links), board numbers 0 and 1, and the cameras.
inline std::string kaya_rig(const std::vector<CameraSpec>& cameras, const std::string& boards = {},
                            double time_scale = 0) {
    std::string s = "[rig]\ntime_scale = " + std::to_string(time_scale) +
                    "\n\n[board]\nname = kaya0\nvendor = kaya\nserial = 52001\n"
                    "\n[board]\nname = kaya1\nvendor = kaya\nserial = 52002\nmax_links = 2\n" +
                    boards;
    for (const CameraSpec& c : cameras) {
        s += camera_section(c);
    }
    return s;
}

class KayaTest : public ::testing::Test {
protected:
    void TearDown() override {
        grabbers_.clear();
        lib.FreeLib_fg();
    }

    void start_rig(const std::string& text, double scale = 0) {
        folder = std::make_unique<sim::testing::TempFolder>("qvr-kaya");
        rig = std::make_unique<sim::testing::ServedRig>(*folder, scale, text);
        platform::set_env("QVR_SIM_SOCKET", rig->socket_path);
        lib.set_log(&log.log());
        ASSERT_EQ(lib.LoadLib_fg(), QVR_NOERROR);
        ASSERT_GE(lib.scan_devices(), 2);
    }
    std::string control(const std::string& command) {
        std::string message;
        EXPECT_EQ(rig->rig->control(command, message), sim::rig::Status::Ok) << message;
        return message;
    }
    clhs::Ckaya_grabber& make_grabber(int index = 0, Waits* clock = nullptr) {
        grabbers_.push_back(std::make_unique<clhs::Ckaya_grabber>(
            index, &lib, clhs::KayaMutexTimes{}, clock != nullptr ? *clock : waits));
        grabbers_.back()->set_log(&log.log());
        return *grabbers_.back();
    }
    // Board `number` opened and its links brought up, port ids read.
    clhs::Ckaya_grabber& open_board(int number, std::uint32_t flags = 4) {
        clhs::Ckaya_grabber& g = make_grabber(number);
        EXPECT_EQ(g.Open(number, flags), QVR_NOERROR);
        g.start_connection();
        g.wait_connection();
        return g;
    }
    // The camera on `ports` of board g, merged into one stream or one per port.
    void set_up_camera(clhs::Ckaya_grabber& g, int camera, std::vector<int> ports, bool merged) {
        if (merged) {
            ASSERT_EQ(
                g.set_camera_merged_ports(camera, static_cast<int>(ports.size()), ports.data()),
                QVR_NOERROR);
            ASSERT_EQ(g.scan_camera_merged(), QVR_NOERROR);
        } else {
            ASSERT_EQ(
                g.set_camera_single_ports(camera, static_cast<int>(ports.size()), ports.data()),
                QVR_NOERROR);
            ASSERT_EQ(g.scan_camera_linear(), QVR_NOERROR);
        }
        for (int p : ports) {
            g.kaya_port(p)->camera_index = camera;
        }
    }

    TestLog log{clhs::LOG_ERROR | clhs::LOG_INFO | clhs::kLogDetail};
    ManualWaits waits;
    std::unique_ptr<sim::testing::TempFolder> folder;
    std::unique_ptr<sim::testing::ServedRig> rig;
    clhs::Ckaya_lib lib;

private:
    std::vector<std::unique_ptr<clhs::Ckaya_grabber>> grabbers_;
};

} // namespace qvr::test
