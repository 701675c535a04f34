// Small helpers of the named-object tests: unique names, the peer process,
// and counting our open file descriptors.
#pragma once

#include "platform/process.h"
#include "platform/sync.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ipc_test {

// Names unique to this test process, so parallel test runs never meet.
inline std::string unique_name(const std::string& what) {
    return "qvrtest-" + std::to_string(qvr::platform::current_process_id()) + "-" + what;
}

inline std::string peer_path() {
    return qvr::platform::executable_dir() + "/platform_helper_ipc_peer";
}

inline qvr::platform::ChildProcess start_peer(const std::vector<std::string>& args) {
    return qvr::platform::ChildProcess::start(peer_path(), args);
}

// Exit code of the peer, or -1 when it did not end within the (generous) limit.
inline int finish(qvr::platform::ChildProcess& peer, std::uint32_t timeout_ms = 20000) {
    int code = -1;
    return peer.wait(timeout_ms, &code) ? code : -1;
}

// A peer that holds something until told to quit: ready and quit are named
// events the test creates before the peer starts.
struct HoldingPeer {
    qvr::platform::Event ready;
    qvr::platform::Event quit;
    std::string ready_name;
    std::string quit_name;
    qvr::platform::ChildProcess process;

    explicit HoldingPeer(const std::string& tag)
        : ready_name(unique_name(tag + ".ready")), quit_name(unique_name(tag + ".quit")) {
        ready = qvr::platform::Event::create(ready_name, true, false);
        quit = qvr::platform::Event::create(quit_name, true, false);
    }
    // Starts `command` with its arguments followed by the ready and quit names,
    // and waits until the peer says it holds what it was asked to.
    bool start(std::vector<std::string> args) {
        args.push_back(ready_name);
        args.push_back(quit_name);
        process = start_peer(args);
        return process.valid() && ready.wait(20000) == qvr::platform::WaitResult::Signaled;
    }
};

inline std::size_t open_descriptor_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

} // namespace ipc_test
