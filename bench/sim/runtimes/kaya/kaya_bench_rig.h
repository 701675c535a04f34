// A rig for the KAYA benchmarks, served from a thread of the benchmark at
// time scale 0: board kaya0 with `camera_text` cabled to it. The runtime
// (and the back-end) find it through QVR_SIM_SOCKET.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/folders.h"
#include "platform/process.h"
#include "sim/rig/rig.h"
#include "sim/rig/rig_file.h"
#include "sim/rig/server.h"

namespace qvr::bench {

class KayaBenchRig {
public:
    explicit KayaBenchRig(const std::string& camera_text) {
        static int serial = 0;
        folder_ =
            platform::join_path(platform::temp_folder(),
                                "qvr-kayabench-" + std::to_string(platform::current_process_id()) +
                                    "-" + std::to_string(serial++));
        std::filesystem::remove_all(folder_);
        platform::create_folders(folder_);
        socket_ = platform::join_path(folder_, "rig.sock");
        const std::string text =
            "[rig]\ntime_scale = 0\n[board]\nname = kaya0\nvendor = kaya\n" + camera_text;
        auto parsed = sim::parse_rig_text(text, "bench", "");
        if (!parsed.rig) {
            error_ = parsed.error;
            return;
        }
        rig_ = std::make_unique<sim::Rig>(std::move(*parsed.rig), 0.0, "");
        server_ = std::make_unique<sim::RigServer>(*rig_);
        if (!server_->listen(socket_, error_)) {
            return;
        }
        thread_ = std::thread([this] { server_->run(); });
        platform::set_env("QVR_SIM_SOCKET", socket_);
    }
    ~KayaBenchRig() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
        std::filesystem::remove_all(folder_);
    }
    // Empty when the rig serves, else why not.
    const std::string& error() const { return error_; }

private:
    std::string folder_;
    std::string socket_;
    std::string error_;
    std::unique_ptr<sim::Rig> rig_;
    std::unique_ptr<sim::RigServer> server_;
    std::thread thread_;
};

} // namespace qvr::bench
