// The library of a test process: attached as a process that loads jov_clhs
// (shared information block, log, parameter file in a folder of the test's
// own), a simulated camera on a grabber board in the device-control object's
// tables, and a driver entry filled the way the open fills it. The log file
// exists, so every line the library writes can be read back.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clhs/api/clhs_library.h"
#include "clhs/api/control_command.h"
#include "common/qvr_telegram.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "tests/clhs/api/camera_port.h"
#include "tests/support/temp_folder.h"

namespace qvr::test {

namespace t = qvr::telegram;

// Log levels the tests read: errors, information, the transport's trace and
// set-up lines, command and correction details.
inline constexpr std::uint32_t kTestLogBits = 0x1 | 0x2 | 0x8 | 0x20 | 0x40 | 0x10000 | 0x40000;

class LibraryFixture : public ::testing::Test {
protected:
    static constexpr int kCamera = 5;
    static constexpr int kGrabber = 3;

    LibraryFixture() {
        platform::set_env("QVR_COMMON_APPDATA", appdata.path());
        base = appdata.path() + "/qvr";
        platform::create_folders(base);
        std::ofstream(base + "/jov_clhs.log").flush();
        std::ofstream(base + "/jov_clhs_param.ini")
            << "LOGGING=0x" << std::hex << kTestLogBits << "\r\nLOGTHREAD=0\r\n";
    }

    void SetUp() override {
        ASSERT_EQ(library.attach(nullptr), QVR_NOERROR);
        use_camera(test_camera_config());
    }

    void TearDown() override { library.detach(); }

    // A new camera on a new board with `ports` ports (all of them acquire
    // ports of the entry), and the entry opened anew for it.
    void use_camera(sim::CameraConfig config, int ports = 2) {
        auto next = std::make_unique<SharedCamera>(std::move(config));
        auto board = std::make_unique<CameraGrabber>(kGrabber, ports, *next);
        grabber = board.get();
        ASSERT_TRUE(library.dc()->set_grabber(kGrabber, std::move(board)));
        camera = std::move(next); // the old board, which used the old camera, is gone
        entry = &open_entry(kCamera, ports);
    }

    // An entry as the open leaves it: number, handle, ports, command mutex,
    // open count 1, the camera's geometry and pixel type.
    clhs::driver_entry& open_entry(int number, int acquire_ports) {
        clhs::driver_entry& e = library.entries().at(number);
        e.reset();
        e.camera_number = number;
        e.handle = 0x1000u + static_cast<unsigned>(number);
        e.open_count = 1;
        e.acquire_port_count = static_cast<std::uint32_t>(acquire_ports);
        for (int k = 0; k < acquire_ports; ++k)
            e.camera_assignment[k] = {kGrabber, k};
        const sim::CameraConfig& c = camera->camera().config();
        e.act_width = c.clhs->image_width;
        e.act_height = c.clhs->image_height;
        e.pixel_type = c.clhs->pixel_type;
        e.bit_alignment = c.clhs->lsb_aligned ? 1 : 0;
        e.camera_serial = c.serial;
        EXPECT_TRUE(clhs::create_command_mutex(library, e));
        return e;
    }

    CameraPort& port(int k = 0) { return *grabber->camera_port(k); }

    // Sends a request (its checksum byte left to the transport); the answer
    // goes to `answer`, at most `size_out` bytes (default: all of `answer`).
    ErrorWord send(t::Request request, std::vector<std::uint8_t>& answer,
                   std::optional<std::uint32_t> size_out = std::nullopt) {
        return clhs::control_command(library, entry->handle, request.data(),
                                     static_cast<std::uint32_t>(request.size()), answer.data(),
                                     size_out.value_or(static_cast<std::uint32_t>(answer.size())));
    }

    std::string log_text() const {
        std::ifstream in(base + "/jov_clhs.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool logged(const std::string& what) const {
        return log_text().find(what) != std::string::npos;
    }
    int log_count(const std::string& what) const {
        const std::string text = log_text();
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + what.size()))
            ++n;
        return n;
    }

    test_support::TempFolder appdata{"clhs-api"};
    std::string base;
    std::unique_ptr<SharedCamera> camera;
    clhs::ClhsLibrary library;
    CameraGrabber* grabber = nullptr;
    clhs::driver_entry* entry = nullptr;
};

} // namespace qvr::test
