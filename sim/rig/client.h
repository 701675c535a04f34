// Client side of the rig protocol: one connection to the rig server. The
// stand-in interface libraries hold one per open camera; `qvr-camsim ctl`
// one per command. Not thread-safe: callers serialise the use of one client.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/local_socket.h"
#include "sim/rig/protocol.h"

namespace qvr::sim::rig {

struct Response {
    Status status = Status::Transport;
    std::vector<std::uint8_t> body; // fields after the status
    std::string message;            // failed operations: why
};

class RigClient {
public:
    /// Connects to the rig at `path`; false when no rig listens there.
    bool connect(const std::string& path, std::uint32_t timeout_ms = 1000);
    bool connected() const { return socket_.valid(); }
    void disconnect() { socket_.close(); }

    /// One request and its response. A transport failure (rig gone, response
    /// malformed or late beyond `timeout_ms`) gives Status::Transport and
    /// closes the connection.
    Response call(Op op, std::span<const std::uint8_t> fields, std::uint32_t timeout_ms);

    // The operations, with their fields decoded.
    Status open(std::span<const std::uint16_t> types, std::uint32_t board,
                std::uint32_t* serial = nullptr);
    Status close();
    Status available(std::span<const std::uint16_t> types, std::uint32_t board);
    /// Exchanges one telegram. The rig answers within `timeout_ms` (Ok with
    /// the answer, or NoAnswer).
    Status telegram(std::span<const std::uint8_t> request, std::uint32_t timeout_ms,
                    std::vector<std::uint8_t>& answer);

private:
    platform::LocalSocket socket_;
};

/// How much longer than a camera timeout a client waits for the rig itself
/// before it counts the rig as gone.
inline constexpr std::uint32_t kRigGraceMs = 5000;

} // namespace qvr::sim::rig
