// Local stream sockets: the channel between processes of one machine and one
// user (the simulated camera rig and its clients). A listener owns a socket
// file that only its user may reach (mode 0600); connections carry bytes in
// both directions with bounded waits, so no caller blocks forever on a peer
// that hangs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvr::platform {

// Result of one transfer or wait.
enum class IoResult {
    Ok,
    Timeout, // the wait ran out (data may be partly transferred: see recv_exact)
    Closed,  // the peer closed its end (or shut it down) before everything arrived
    Error,   // any other failure; the connection is unusable
};

class LocalSocket { // one connection; movable, not copyable
public:
    LocalSocket() = default; // invalid

    // Connects to the listener at `path`, waiting at most timeout_ms for it to
    // accept. Invalid when nobody listens there (or the path is too long).
    static LocalSocket connect(const std::string& path, std::uint32_t timeout_ms);

    LocalSocket(LocalSocket&& other) noexcept;
    LocalSocket& operator=(LocalSocket&& other) noexcept;
    LocalSocket(const LocalSocket&) = delete;
    LocalSocket& operator=(const LocalSocket&) = delete;
    ~LocalSocket();

    bool valid() const { return fd_ >= 0; }
    void close();

    // Sends all `size` bytes; never raises a signal when the peer is gone.
    IoResult send_all(const void* data, std::size_t size, std::uint32_t timeout_ms);
    // Receives exactly `size` bytes within timeout_ms (one bound for the whole
    // transfer). After Timeout some bytes may have been consumed: a framed
    // protocol should treat it as fatal for the connection unless nothing was
    // read, which wait_readable() can tell beforehand.
    IoResult recv_exact(void* data, std::size_t size, std::uint32_t timeout_ms);
    // Waits until at least one byte can be read or the peer closed its end
    // (Ok), or timeout_ms passed (Timeout).
    IoResult wait_readable(std::uint32_t timeout_ms);
    // Ends both directions without giving up the handle: a thread blocked in
    // a transfer on this connection returns Closed. Safe to call from another
    // thread than the one transferring.
    void shutdown();

private:
    explicit LocalSocket(int fd) : fd_(fd) {}
    friend class LocalListener;
    int fd_ = -1;
};

class LocalListener { // listening socket file; movable, not copyable
public:
    LocalListener() = default; // invalid

    // Listens at `path`. A socket file left behind by a listener that is gone
    // is replaced; a path where another listener still accepts is refused
    // (invalid result, in_use() true on the returned object). The socket file
    // gets mode 0600.
    static LocalListener listen(const std::string& path);

    LocalListener(LocalListener&& other) noexcept;
    LocalListener& operator=(LocalListener&& other) noexcept;
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;
    // Closes the socket and removes its file.
    ~LocalListener();

    bool valid() const { return fd_ >= 0; }
    bool in_use() const { return in_use_; }
    const std::string& path() const { return path_; }
    void close();

    // Waits at most timeout_ms for a connection; an invalid socket when none came.
    LocalSocket accept(std::uint32_t timeout_ms);

private:
    int fd_ = -1;
    bool in_use_ = false;
    std::string path_;
};

// Longest path a local socket can have on this system (bytes, without terminator).
std::size_t local_socket_max_path();

// A per-user path for a socket called `name`: <XDG_RUNTIME_DIR>/<name>.sock
// when XDG_RUNTIME_DIR names an absolute folder, else /tmp/<name>-<uid>.sock.
std::string per_user_socket_path(const std::string& name);

// The numeric id of the user running the process.
std::uint32_t current_user_id();

} // namespace qvr::platform
