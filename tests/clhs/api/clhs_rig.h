// The simulated Camera Link HS machine of a test: a rig served from a thread
// of the test process (sim/rigs/sample.ini unless another rig file is named:
// one board of each vendor with a camera each), the environment through
// which the vendor runtimes, the PCI list and the service states reach it,
// and a common application data folder of the test's own with the library's
// parameter file and log. Processes the test starts inherit all of it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/folders.h"
#include "platform/process.h"
#include "sim/rig/rig.h"
#include "sim/rig/rig_file.h"
#include "sim/rig/server.h"
#include "tests/support/temp_folder.h"

#include <thread>

#ifndef QVR_SOURCE_DIR
#error "QVR_SOURCE_DIR must name the source tree"
#endif

namespace qvr::test {

// Serials of the Camera Link HS cameras of the sample rig, in camera number
// order (grabber records: Silicon Software, KAYA, DALSA).
inline constexpr std::uint32_t kSisoCamera = 20250011;
inline constexpr std::uint32_t kKayaCamera = 20250012;
inline constexpr std::uint32_t kDalsaCamera = 20250013;

// general_bits 0x00800000: short link waits after a grabber is opened, so a
// discovery of the machine's unconnected ports takes a fraction of a second.
inline constexpr const char* kShortLinkWaits = "GENERAL=0x00800000\r\n";

class ClhsRig {
public:
    explicit ClhsRig(double time_scale = 0.0,
                     const std::string& rig_file = std::string(QVR_SOURCE_DIR) +
                                                   "/sim/rigs/sample.ini") {
        std::ifstream in(rig_file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        sim::RigFileResult parsed = sim::parse_rig_text(text.str(), rig_file, "");
        EXPECT_TRUE(parsed.rig.has_value()) << parsed.error;
        if (!parsed.rig)
            return;
        rig_ =
            std::make_unique<sim::Rig>(std::move(*parsed.rig), time_scale, folder_.file("state"));
        const std::string machine = folder_.file("machine");
        EXPECT_TRUE(rig_->write_machine_tree(machine));
        server_ = std::make_unique<sim::RigServer>(*rig_);
        std::string error;
        socket_ = folder_.file("rig.sock");
        EXPECT_TRUE(server_->listen(socket_, error)) << error;
        thread_ = std::thread([this] { server_->run(); });

        platform::set_env("QVR_SIM_SOCKET", socket_);
        platform::set_env("QVR_SYSFS_ROOT", platform::join_path(machine, "sysfs"));
        platform::set_env("QVR_SERVICE_ROOT", platform::join_path(machine, "services"));
        platform::set_env("QVR_COMMON_APPDATA", folder_.file("appdata"));
        base_ = folder_.file("appdata/qvr");
        platform::create_folders(base_);
        std::ofstream(log_file()).flush(); // the library logs into an existing file only
        set_parameters(kShortLinkWaits);
    }

    ~ClhsRig() {
        if (server_) {
            server_->stop();
            thread_.join();
        }
    }

    ClhsRig(const ClhsRig&) = delete;
    ClhsRig& operator=(const ClhsRig&) = delete;

    bool ready() const { return server_ != nullptr; }
    sim::Rig& rig() { return *rig_; }

    // The library's parameter file: the log keys (errors, information, the
    // set-up lines) and `lines`.
    void set_parameters(const std::string& lines) {
        std::ofstream(base_ + "/jov_clhs_param.ini") << "LOGGING=0x23\r\nLOGTHREAD=0\r\n" << lines;
    }

    // A camera fault (`qvr-camsim ctl fault SERIAL ...`).
    bool fault(std::uint32_t serial, const std::string& text) {
        std::string message;
        const bool ok = rig_->fault(serial, text, message) == sim::rig::Status::Ok;
        EXPECT_TRUE(ok) << text << ": " << message;
        return ok;
    }
    // A machine command (link, cable, callfault, imagefault).
    bool control(const std::string& command) {
        std::string message;
        const bool ok = rig_->control(command, message) == sim::rig::Status::Ok;
        EXPECT_TRUE(ok) << command << ": " << message;
        return ok;
    }

    std::string log_file() const { return base_ + "/jov_clhs.log"; }
    std::string log_text() const {
        std::ifstream in(log_file(), std::ios::binary);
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
    const std::string& folder() const { return folder_.path(); }

private:
    test_support::TempFolder folder_{"qvr-clhs-rig"};
    std::unique_ptr<sim::Rig> rig_;
    std::unique_ptr<sim::RigServer> server_;
    std::thread thread_;
    std::string socket_;
    std::string base_;
};

} // namespace qvr::test
