// The rig server: serves one Rig to every process on the machine through a
// local socket, one thread per connection. A connection that breaks the
// protocol (oversized or truncated frames) is dropped; malformed fields get
// a BadRequest answer. Answers are sent when the camera model says they leave
// the camera, so clients see the simulated timing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "platform/local_socket.h"
#include "sim/rig/protocol.h"
#include "sim/rig/rig.h"

namespace qvr::sim {

class RigServer {
public:
    explicit RigServer(Rig& rig) : rig_(rig) {}
    ~RigServer();
    RigServer(const RigServer&) = delete;
    RigServer& operator=(const RigServer&) = delete;

    /// Listens at `path`; false with a message when that is not possible
    /// (path too long, another rig already serving there).
    bool listen(const std::string& path, std::string& error);

    /// Serves until stop() is called or `should_stop` returns true (polled
    /// about ten times a second); then ends every connection and saves the
    /// rig's state. State is also saved about twice a second while running.
    void run(const std::function<bool()>& should_stop = {});
    /// Makes run() return; callable from any thread.
    void stop();

    static constexpr std::size_t kMaxConnections = 256;

private:
    struct Connection {
        std::uint64_t id = 0;
        platform::LocalSocket socket;
        std::thread thread;
        std::atomic<bool> done{false};
        std::optional<OpenCamera> open;
    };

    void serve(Connection& c);
    std::vector<std::uint8_t> handle(std::span<const std::uint8_t> payload, Connection& c);
    std::vector<std::uint8_t> exchange(rig::Reader& in, Connection& c);
    std::vector<std::uint8_t> machine(std::uint8_t op, rig::Reader& in, Connection& c);
    /// Sleeps until `t` (rig clock); false when the server is stopping.
    bool sleep_until(Micros t);
    void reap(bool all);

    Rig& rig_;
    platform::LocalListener listener_;
    std::atomic<bool> stopping_{false};
    std::mutex wait_lock_;
    std::condition_variable wait_cv_;
    std::mutex connections_lock_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::uint64_t next_id_ = 1;
};

} // namespace qvr::sim
