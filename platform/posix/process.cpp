// Child processes on POSIX: posix_spawn to start (it reports a failed exec to
// the caller, so start() can say "could not start" instead of handing back a
// child that dies at once), a process descriptor (pidfd) to wait with a
// timeout without polling, and waitpid to collect the exit status.
#include "platform/process.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The current environment, which child_environment copies as the base of each child's environment.
extern char** environ;

namespace qvr::platform {

namespace {

constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
    // Gives -1 when the call is not available or fails; wait then falls back to sleeping in steps.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

// Copies the current environment without the names that extra_env sets, then appends the extra
// entries, so each given name appears once with its given value.
std::vector<std::string>
child_environment(const std::vector<std::pair<std::string, std::string>>& extra_env) {
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool overridden = false;
        for (const auto& [key, value] : extra_env) {
            if (key == name) {
                overridden = true;
                break;
            }
        }
        if (!overridden) {
            env.emplace_back(text);
        }
    }
    for (const auto& [key, value] : extra_env) {
        // A later duplicate of the same name wins, as with repeated set_env calls.
        std::erase_if(env, [&key](const std::string& e) {
            // Matches "KEY=" exactly, so "A" never removes "AB=..."; with extra_env {A=1, A=2}
            // only "A=2" remains.
            return e.size() > key.size() && e[key.size()] == '=' &&
                   e.compare(0, key.size(), key) == 0;
        });
        env.push_back(key + "=" + value);
    }
    return env;
}

// The pointers point into `strings`, which must stay alive and unchanged until the spawn; the
// final null ends the list as exec expects.
std::vector<char*> pointers_of(std::vector<std::string>& strings) {
    std::vector<char*> ptrs;
    ptrs.reserve(strings.size() + 1);
    for (auto& s : strings) {
        ptrs.push_back(s.data());
    }
    ptrs.push_back(nullptr);
    return ptrs;
}

} // namespace

ChildProcess
ChildProcess::start(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& extra_env) {
    ChildProcess child;
    if (path.empty()) {
        return child;
    }
    // A bad extra name returns the child unstarted rather than spawning with a broken environment.
    for (const auto& [key, value] : extra_env) {
        if (key.empty() || key.find('=') != std::string::npos) {
            return child;
        }
    }

    std::vector<std::string> argv_strings;
    argv_strings.reserve(args.size() + 1);
    argv_strings.push_back(path);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers_of(argv_strings);
    std::vector<std::string> env_strings = child_environment(extra_env);
    std::vector<char*> envp = pointers_of(env_strings);

    // The child starts with no blocked signals and default handlers, whatever
    // the starting thread had set up; otherwise terminate() could be ignored.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        return child;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Without these flags the mask and the default set above are not applied.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // A path with a slash is run as given; a bare name is searched for by posix_spawnp.
    const bool has_folder = path.find('/') != std::string::npos;
    const int rc = has_folder
                       ? posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), envp.data())
                       : posix_spawnp(&pid, path.c_str(), nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0 || pid <= 0) {
        return child;
    }
    child.pid_ = pid;
    // The pidfd may be -1 here; wait then sleeps in steps instead of polling it.
    child.pidfd_ = open_pidfd(pid);
    return child;
}

// The source is left with pid -1 and no pidfd, so its destructor touches no process.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)),
      ended_(std::exchange(other.ended_, false)), exit_code_(std::exchange(other.exit_code_, 0)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped before the other one is taken over.
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        ended_ = std::exchange(other.ended_, false);
        exit_code_ = std::exchange(other.exit_code_, 0);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release();
}

// A child still running is killed and reaped with a blocking wait, so dropping a ChildProcess
// leaves neither a running child nor a zombie; then every field returns to its empty value.
void ChildProcess::release() {
    if (pid_ > 0 && !ended_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
    pid_ = -1;
    pidfd_ = -1;
    ended_ = false;
    exit_code_ = 0;
}

// Returns true once the child has ended, storing its exit code; with block false, a child still
// running gives false at once.
bool ChildProcess::reap(bool block) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        return false;
    }
    if (r == pid_) {
        if (WIFEXITED(status)) {
            exit_code_ = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            // A signal death maps to 128 plus the signal number: SIGKILL (9) gives 137.
            exit_code_ = 128 + WTERMSIG(status);
        } else {
            return false; // stopped or continued: still alive
        }
    } else {
        // ECHILD: someone else reaped it (SIGCHLD ignored process-wide); the
        // child is gone but its exit code is lost.
        exit_code_ = -1;
    }
    // Once ended, the pidfd is closed, and terminate and kill do nothing more.
    ended_ = true;
    if (pidfd_ >= 0) {
        ::close(pidfd_);
        pidfd_ = -1;
    }
    return true;
}

bool ChildProcess::wait(std::uint32_t timeout_ms, int* exit_code) {
    if (!valid()) {
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int backoff_ms = 1;
    // Each round first tries a non-blocking reap, then sleeps until the pidfd turns readable (the
    // child ended) or the time left runs out.
    while (!ended_) {
        if (reap(false)) {
            break;
        }
        int remaining = -1;
        if (timeout_ms != kWaitForever) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            // A timeout of 0 still makes one reap attempt before failing.
            if (left <= 0) {
                return false;
            }
            remaining = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        // The poll result is not checked: an interruption or early wake just leads to another reap
        // attempt.
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            ::poll(&p, 1, remaining);
        } else {
            // Without a pidfd it sleeps 1, 2, ... 10 ms and then 10 ms each round, never past the
            // time left.
            const int step = remaining < 0 || backoff_ms < remaining ? backoff_ms : remaining;
            ::usleep(static_cast<useconds_t>(step) * 1000u);
            backoff_ms = backoff_ms < 10 ? backoff_ms + 1 : 10;
        }
    }
    // The exit code is written only when the child has ended; it is -1 when the status was
    // collected elsewhere.
    if (exit_code != nullptr) {
        *exit_code = exit_code_;
    }
    return true;
}

void ChildProcess::terminate() {
    // An ended child's pid may already belong to another process: never signal it.
    if (valid() && !ended_) {
        ::kill(pid_, SIGTERM);
    }
}

// Sends SIGKILL without reaping; wait or release collects the child afterwards.
void ChildProcess::kill() {
    if (valid() && !ended_) {
        ::kill(pid_, SIGKILL);
    }
}

bool process_exists(int pid) {
    if (pid <= 0) {
        return false;
    }
    // EPERM means the process exists but may not be signalled by us, so it still counts.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) {
        return false;
    }
    // A zombie still answers the signal test; its state in /proc says it has ended.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Any failure other than ENOENT keeps the signal test's answer: alive.
        return errno != ENOENT;
    }
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) {
        return true;
    }
    text[n] = '\0';
    // "pid (name) S ...": the name may hold blanks and parentheses; the state
    // follows the last ')'.
    const char* close = std::strrchr(text, ')');
    if (close == nullptr || close[1] != ' ' || close[2] == '\0') {
        return true;
    }
    // Z is a zombie and X a dead process; any other state counts as alive.
    return close[2] != 'Z' && close[2] != 'X';
}

bool request_process_stop(int pid) {
    // True only when SIGTERM could be sent; it does not wait for the process to end.
    return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

bool detach_from_terminal() {
    // Buffered output is flushed first, so the fork does not leave it to be written by both
    // processes.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    // The parent ends here with _exit, skipping atexit handlers and destructors; only the child
    // returns, as leader of a new session with its standard streams on /dev/null.
    if (pid > 0) {
        ::_exit(0);
    }
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // When the descriptor is itself 0, 1 or 2 it is one of the streams just set, so it stays
        // open; dup2 does not carry O_CLOEXEC over, so the streams survive exec.
        if (null > 2) {
            ::close(null);
        }
    }
    return true;
}

std::string executable_path() {
    std::string buffer(256, '\0');
    for (;;) {
        // readlink writes no terminator and truncates silently, so a result that fills the buffer
        // may be cut: the buffer doubles and the call repeats.
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            return {};
        }
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string executable_dir() {
    const std::string path = executable_path();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    // "/usr/bin/app" gives "/usr/bin" and "/app" gives "/"; a path without a slash gives an empty
    // folder.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

int current_process_id() {
    return static_cast<int>(::getpid());
}

std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

bool set_env(const std::string& name, const std::string& value) {
    // Names that are empty or hold '=' are refused before setenv sees them.
    if (name.empty() || name.find('=') != std::string::npos) {
        return false;
    }
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool unset_env(const std::string& name) {
    if (name.empty() || name.find('=') != std::string::npos) {
        return false;
    }
    return ::unsetenv(name.c_str()) == 0;
}

} // namespace qvr::platform
