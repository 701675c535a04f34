// A rig served from a thread of a benchmark at time scale 0, its socket in
// QVR_SIM_SOCKET where the simulated Silicon Software runtime looks for it.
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

class BenchRig {
public:
    explicit BenchRig(const char* text) {
        // A socket of its own each time: the runtime connects to a new rig
        // when the socket changes.
        static int instance = 0;
        folder_ =
            platform::join_path(platform::temp_folder(),
                                "qvr-sisobench-" + std::to_string(platform::current_process_id()) +
                                    "-" + std::to_string(instance++));
        std::filesystem::remove_all(folder_);
        platform::create_folders(folder_);
        socket_ = platform::join_path(folder_, "rig.sock");
        sim::RigFileResult parsed = sim::parse_rig_text(text, "bench", "");
        if (!parsed.rig) {
            error_ = parsed.error;
            return;
        }
        rig_ = std::make_unique<sim::Rig>(std::move(*parsed.rig), 0.0, "");
        server_ = std::make_unique<sim::RigServer>(*rig_);
        if (!server_->listen(socket_, error_)) {
            return;
        }
        serving_ = std::thread([this] { server_->run(); });
        platform::set_env("QVR_SIM_SOCKET", socket_);
    }
    ~BenchRig() {
        if (serving_.joinable()) {
            server_->stop();
            serving_.join();
        }
        std::filesystem::remove_all(folder_);
    }
    BenchRig(const BenchRig&) = delete;
    BenchRig& operator=(const BenchRig&) = delete;

    bool ok() const { return serving_.joinable(); }
    const std::string& error() const { return error_; }
    const std::string& socket() const { return socket_; }
    sim::Rig& rig() { return *rig_; }

private:
    std::string folder_;
    std::string socket_;
    std::string error_;
    std::unique_ptr<sim::Rig> rig_;
    std::unique_ptr<sim::RigServer> server_;
    std::thread serving_;
};

} // namespace qvr::bench
