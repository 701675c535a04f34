// Local sockets on POSIX: Unix domain stream sockets, kept non-blocking so
// every wait is a poll() with a deadline.
#include "platform/local_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qvr::platform {

namespace {

// The monotonic clock keeps deadlines steady when the wall clock is changed.
std::uint64_t now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// Milliseconds left until `deadline`, as poll() wants them.
int remaining(std::uint64_t deadline) {
    const std::uint64_t now = now_ms();
    if (now >= deadline)
        return 0;
    const std::uint64_t left = deadline - now;
    // A passed deadline gives 0, so poll only checks and returns; spans beyond the int range are
    // clamped to INT_MAX milliseconds.
    return left > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(left);
}

bool make_address(const std::string& path, sockaddr_un& addr, socklen_t& len) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating NUL, which the memset already supplies; an
    // empty path is refused.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // The length counts the header before sun_path, the path and its terminating NUL.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

int new_socket() {
    // Non-blocking and close-on-exec are set atomically at creation, with no window for a
    // fork/exec to inherit the descriptor.
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// Waits for `events` on fd until the deadline. Ok, Timeout or Error.
IoResult wait_for(int fd, short events, std::uint64_t deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        // After EINTR the loop recomputes the remaining time, so interruptions never stretch the
        // deadline.
        const int r = ::poll(&p, 1, remaining(deadline));
        if (r > 0)
            return IoResult::Ok; // readiness, hang-up or error: the transfer tells which
        if (r == 0)
            return IoResult::Timeout;
        if (errno != EINTR)
            return IoResult::Error;
    }
}

} // namespace

LocalSocket LocalSocket::connect(const std::string& path, std::uint32_t timeout_ms) {
    sockaddr_un addr{};
    socklen_t len = 0;
    if (!make_address(path, addr, len))
        return {};
    // The deadline covers all attempts; with a timeout of 0 only one attempt is made.
    const std::uint64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        const int fd = new_socket();
        if (fd < 0)
            return {};
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0)
            return LocalSocket(fd);
        const int err = errno;
        if (err == EINPROGRESS) {
            // Not expected for local sockets, but handle it like any stream socket.
            if (wait_for(fd, POLLOUT, deadline) == IoResult::Ok) {
                int so_error = 0;
                socklen_t so_len = sizeof so_error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) == 0 &&
                    so_error == 0)
                    return LocalSocket(fd);
            }
            ::close(fd);
            return {};
        }
        ::close(fd);
        // A full backlog (EAGAIN) clears as the listener accepts; anything else
        // (no such file, nobody listening) is final.
        if ((err != EAGAIN && err != EINTR) || remaining(deadline) == 0)
            return {};
        // A 2 ms pause between attempts while the listener's backlog drains.
        timespec pause{0, 2 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

// The moved-from object gets -1, so its destructor closes nothing.
LocalSocket::LocalSocket(LocalSocket&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

LocalSocket& LocalSocket::operator=(LocalSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

LocalSocket::~LocalSocket() {
    close();
}

// Safe to call repeatedly; the descriptor is closed once and then marked -1.
void LocalSocket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Ends both directions and wakes a peer waiting on this connection while the descriptor stays
// open; close is still needed to release it.
void LocalSocket::shutdown() {
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

// The deadline covers the whole transfer, not each chunk. MSG_NOSIGNAL turns a vanished peer into
// EPIPE, reported as Closed, instead of a SIGPIPE.
IoResult LocalSocket::send_all(const void* data, std::size_t size, std::uint32_t timeout_ms) {
    if (fd_ < 0)
        return IoResult::Error;
    const auto* p = static_cast<const std::uint8_t*>(data);
    const std::uint64_t deadline = now_ms() + timeout_ms;
    while (size > 0) {
        const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const IoResult w = wait_for(fd_, POLLOUT, deadline);
            if (w != IoResult::Ok)
                return w;
            continue;
        }
        // A send that returns 0 for a non-empty buffer also ends up as Error.
        return (n < 0 && (errno == EPIPE || errno == ECONNRESET)) ? IoResult::Closed
                                                                  : IoResult::Error;
    }
    return IoResult::Ok;
}

// On Closed or Timeout the bytes received so far are already in the buffer but their count is not
// returned.
IoResult LocalSocket::recv_exact(void* data, std::size_t size, std::uint32_t timeout_ms) {
    if (fd_ < 0)
        return IoResult::Error;
    auto* p = static_cast<std::uint8_t*>(data);
    const std::uint64_t deadline = now_ms() + timeout_ms;
    while (size > 0) {
        const ssize_t n = ::recv(fd_, p, size, MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        // recv returning 0 is an orderly close by the peer, reported as Closed even after partial
        // data.
        if (n == 0)
            return IoResult::Closed;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const IoResult w = wait_for(fd_, POLLIN, deadline);
            if (w != IoResult::Ok)
                return w;
            continue;
        }
        return errno == ECONNRESET ? IoResult::Closed : IoResult::Error;
    }
    return IoResult::Ok;
}

IoResult LocalSocket::wait_readable(std::uint32_t timeout_ms) {
    if (fd_ < 0)
        return IoResult::Error;
    // Ok also covers hang-up and error, which the next recv then reports.
    return wait_for(fd_, POLLIN, now_ms() + timeout_ms);
}

// On failure the result has no descriptor; in_use_ tells whether another listener already owns the
// path, found by probing or by EADDRINUSE.
LocalListener LocalListener::listen(const std::string& path) {
    LocalListener result;
    sockaddr_un addr{};
    socklen_t len = 0;
    if (!make_address(path, addr, len))
        return result;

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        // Never remove something that is not a socket; a socket still accepting
        // belongs to a running listener.
        if (!S_ISSOCK(st.st_mode))
            return result;
        // A live listener answers within 200 ms; a refused connection means a stale socket file,
        // which is then removed.
        LocalSocket probe = LocalSocket::connect(path, 200);
        if (probe.valid()) {
            result.in_use_ = true;
            return result;
        }
        ::unlink(path.c_str());
    }

    const int fd = new_socket();
    if (fd < 0)
        return result;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        if (errno == EADDRINUSE)
            result.in_use_ = true;
        ::close(fd);
        return result;
    }
    ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
    // Backlog 64; on failure the file bind just created is removed.
    if (::listen(fd, 64) != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return result;
    }
    result.fd_ = fd;
    result.path_ = path;
    return result;
}

// The moved-from listener keeps no descriptor and no path, so its destructor unlinks nothing.
LocalListener::LocalListener(LocalListener&& other) noexcept
    : fd_(other.fd_), in_use_(other.in_use_), path_(std::move(other.path_)) {
    other.fd_ = -1;
    other.path_.clear();
}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        in_use_ = other.in_use_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
        other.path_.clear();
    }
    return *this;
}

LocalListener::~LocalListener() {
    close();
}

// The file is unlinked only when a descriptor was open, so a failed or moved-from listener never
// removes a file.
void LocalListener::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
    }
    path_.clear();
}

LocalSocket LocalListener::accept(std::uint32_t timeout_ms) {
    if (fd_ < 0)
        return {};
    const std::uint64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        // Accepted sockets are non-blocking and close-on-exec like connected ones.
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            return LocalSocket(fd);
        // ECONNABORTED means a client gave up before being accepted; the next pending one is
        // tried.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return {};
        if (wait_for(fd_, POLLIN, deadline) != IoResult::Ok)
            return {};
    }
}

std::size_t local_socket_max_path() {
    // Maximum path length: the size of sun_path minus the terminating NUL.
    return sizeof(sockaddr_un{}.sun_path) - 1;
}

std::uint32_t current_user_id() {
    return static_cast<std::uint32_t>(::getuid());
}

// With XDG_RUNTIME_DIR "/run/user/1000/" and name "app" this gives "/run/user/1000/app.sock"; when
// the variable is missing, relative or not a folder, it gives "/tmp/app-1000.sock" for user id
// 1000.
std::string per_user_socket_path(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        struct stat st {};
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) {
            std::string folder(runtime);
            while (folder.size() > 1 && folder.back() == '/')
                folder.pop_back();
            return folder + "/" + name + ".sock";
        }
    }
    return "/tmp/" + name + "-" + std::to_string(current_user_id()) + ".sock";
}

} // namespace qvr::platform
