// Caller events as eventfd descriptors.
#include "platform/app_event.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace qvr::platform {

namespace {

// Descriptors that an AppEvent of this process holds now. A descriptor is
// listed after eventfd() made it and taken off before it is closed, so a
// listed number is always an open eventfd, and checking one costs no system
// call. Numbers from kListedLimit up are not listed (checked the slow way).
constexpr int kListedLimit = 4096;
constinit std::atomic<std::uint64_t> g_listed[kListedLimit / 64] = {};

bool list_fd(int fd) {
    if (fd < 0 || fd >= kListedLimit) {
        return false;
    }
    g_listed[fd / 64].fetch_or(std::uint64_t{1} << (fd % 64));
    return true;
}

void unlist_fd(int fd) {
    if (fd >= 0 && fd < kListedLimit) {
        g_listed[fd / 64].fetch_and(~(std::uint64_t{1} << (fd % 64)));
    }
}

bool is_listed(int fd) {
    return fd >= 0 && fd < kListedLimit &&
           (g_listed[fd / 64].load(std::memory_order_acquire) & (std::uint64_t{1} << (fd % 64))) !=
               0;
}

// The descriptor number carried by a handle; -1 for anything that cannot be one.
int fd_of(void* handle) {
    const auto value = reinterpret_cast<std::intptr_t>(handle);
    if (value <= 0 || value > INT_MAX) {
        return -1;
    }
    return static_cast<int>(value);
}

std::uint64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000u +
           static_cast<std::uint64_t>(t.tv_nsec) / 1000000u;
}

// poll() for readability, through interruptions, within timeout_ms.
WaitResult poll_readable(int fd, std::uint32_t timeout_ms) {
    const std::uint64_t start = now_ms();
    for (;;) {
        int wait = -1;
        if (timeout_ms != kWaitInfinite) {
            const std::uint64_t spent = now_ms() - start;
            wait = spent >= timeout_ms ? 0 : static_cast<int>(timeout_ms - spent);
        }
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, wait);
        if (n > 0) {
            return (p.revents & POLLIN) != 0 ? WaitResult::Signaled : WaitResult::Failed;
        }
        if (n == 0) {
            return WaitResult::Timeout;
        }
        if (errno != EINTR) {
            return WaitResult::Failed;
        }
    }
}

} // namespace

namespace {

// The slow check: the kernel names the file behind an eventfd
// "anon_inode:[eventfd]"; nothing else carries that name.
bool is_eventfd(int fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char target[64];
    const ssize_t n = ::readlink(path, target, sizeof target - 1);
    if (n <= 0) {
        return false;
    }
    target[n] = '\0';
    return std::strcmp(target, "anon_inode:[eventfd]") == 0;
}

// This process's id without a system call per check: taken once, and again
// in a child after fork().
std::atomic<pid_t> g_pid{0};

void forget_pid() {
    g_pid.store(0, std::memory_order_relaxed);
}

pid_t own_pid() {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const int registered = ::pthread_atfork(nullptr, nullptr, forget_pid);
        (void)registered;
        pid = ::getpid();
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// Application eventfds checked before, each with a duplicate descriptor of
// ours that keeps its open file alive: a number that still names the same
// open file as our duplicate (kcmp, one cheap system call) is still that
// eventfd, whatever the application closed and opened meanwhile. A number
// that names another file now is checked again the slow way.
class CheckedEvents {
public:
    CheckedEvents() = default;
    CheckedEvents(const CheckedEvents&) = delete;
    CheckedEvents& operator=(const CheckedEvents&) = delete;
    // Runs when the library that holds this table is unloaded (or the
    // process ends): the duplicates go with it, so loading and unloading the
    // library again and again leaves no descriptor behind.
    ~CheckedEvents() {
        std::lock_guard<std::mutex> hold(lock_);
        for (Entry& e : entries_) {
            drop(e);
        }
        disabled_ = true;
    }
    // 1: still the eventfd checked before; 0: not known; -1: known and now
    // another file or closed.
    int lookup(int fd) {
        std::lock_guard<std::mutex> hold(lock_);
        if (disabled_) {
            return 0;
        }
        for (Entry& e : entries_) {
            if (e.fd != fd) {
                continue;
            }
            const pid_t self = own_pid();
            const long same = ::syscall(SYS_kcmp, self, self, KCMP_FILE, fd, e.copy);
            if (same == 0) {
                return 1;
            }
            if (same < 0 && errno != EBADF) {
                disabled_ = true; // no kcmp here: always the slow way
            }
            drop(e);
            return -1;
        }
        return 0;
    }
    void remember(int fd) {
        std::lock_guard<std::mutex> hold(lock_);
        if (disabled_) {
            return;
        }
        // Far above the numbers an application opens next.
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, kCopyFloor);
        if (copy < 0) {
            return;
        }
        Entry* slot = &entries_[next_++ % kEntries];
        for (Entry& e : entries_) {
            if (e.fd < 0) {
                slot = &e;
                break;
            }
        }
        drop(*slot);
        *slot = Entry{fd, copy};
    }

private:
    struct Entry {
        int fd = -1;
        int copy = -1;
    };
    static constexpr std::size_t kEntries = 64;
    static constexpr int kCopyFloor = 1000;

    static void drop(Entry& e) {
        if (e.copy >= 0) {
            ::close(e.copy);
        }
        e = Entry{};
    }

    std::mutex lock_;
    Entry entries_[kEntries];
    std::size_t next_ = 0;
    bool disabled_ = false;
};

CheckedEvents& checked_events() {
    static CheckedEvents instance;
    return instance;
}

} // namespace

bool app_event_valid(void* handle) {
    const int fd = fd_of(handle);
    if (fd < 0) {
        return false;
    }
    if (is_listed(fd)) {
        return true;
    }
    CheckedEvents& checked = checked_events();
    if (checked.lookup(fd) == 1) {
        return true;
    }
    if (!is_eventfd(fd)) {
        return false;
    }
    checked.remember(fd);
    return true;
}

bool app_event_set(void* handle) {
    const int fd = fd_of(handle);
    if (fd < 0) {
        return false;
    }
    const std::uint64_t one = 1;
    for (;;) {
        const ssize_t n = ::write(fd, &one, sizeof one);
        if (n == static_cast<ssize_t>(sizeof one)) {
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // EAGAIN: the counter is at its limit, so the event is set anyway.
        return n < 0 && errno == EAGAIN;
    }
}

bool app_event_reset(void* handle) {
    const int fd = fd_of(handle);
    if (fd < 0) {
        return false;
    }
    // One read that never blocks, even on a descriptor the application made
    // blocking: 8 bytes read (it was set) or EAGAIN (it was not) both leave it
    // reset.
    static std::atomic<bool> no_nowait{false};
    std::uint64_t value = 0;
    if (!no_nowait.load(std::memory_order_relaxed)) {
        iovec io{&value, sizeof value};
        for (;;) {
            const ssize_t n = ::preadv2(fd, &io, 1, -1, RWF_NOWAIT);
            if (n == static_cast<ssize_t>(sizeof value) || (n < 0 && errno == EAGAIN)) {
                return true;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)) {
                break; // a kernel without non-blocking reads of eventfds
            }
            return false;
        }
        no_nowait.store(true, std::memory_order_relaxed);
    }
    for (;;) {
        const WaitResult r = poll_readable(fd, 0);
        if (r == WaitResult::Timeout) {
            return true; // already reset
        }
        if (r != WaitResult::Signaled) {
            return false;
        }
        const ssize_t n = ::read(fd, &value, sizeof value);
        if (n == static_cast<ssize_t>(sizeof value)) {
            return true;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue; // someone else read it meanwhile: look again
        }
        return false;
    }
}

WaitResult app_event_wait(void* handle, std::uint32_t timeout_ms) {
    const int fd = fd_of(handle);
    if (fd < 0) {
        return WaitResult::Failed;
    }
    return poll_readable(fd, timeout_ms);
}

namespace {

// An eventfd at a number above 0 (0 cannot be passed: it means none).
int make_eventfd(int flags) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | flags);
    if (fd != 0) {
        return fd > 0 ? fd : -1;
    }
    const int other = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    ::close(fd);
    return other > 0 ? other : -1;
}

} // namespace

AppEvent AppEvent::create() {
    AppEvent e;
    e.fd_ = make_eventfd(EFD_NONBLOCK);
    e.listed_ = list_fd(e.fd_);
    return e;
}

AppEvent AppEvent::create_unlisted() {
    AppEvent e;
    e.fd_ = make_eventfd(0); // blocking, as eventfd(0, 0) makes it
    return e;
}

AppEvent::AppEvent(AppEvent&& other) noexcept : fd_(other.fd_), listed_(other.listed_) {
    other.fd_ = -1;
    other.listed_ = false;
}

AppEvent& AppEvent::operator=(AppEvent&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        listed_ = other.listed_;
        other.fd_ = -1;
        other.listed_ = false;
    }
    return *this;
}

AppEvent::~AppEvent() {
    close();
}

void* AppEvent::handle() const {
    return fd_ > 0 ? reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_)) : nullptr;
}

void AppEvent::close() {
    if (fd_ > 0) {
        if (listed_) {
            unlist_fd(fd_); // first: the number may be reused once it is closed
        }
        ::close(fd_);
    }
    fd_ = -1;
    listed_ = false;
}

} // namespace qvr::platform
