// Child processes and facts about the running process.
//
// A ChildProcess owns one started program: it can be waited for with a
// timeout, asked to stop or killed, and a child that still runs when its owner
// goes away is killed and reaped, so no zombie or stray program outlives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvr::platform {

class ChildProcess { // movable, not copyable
public:
    ChildProcess() = default; // invalid
    // Starts `path` with `args` (argv[1..]); extra_env entries are added to / override the
    // environment of the child. Returns an invalid object when it cannot start.
    static ChildProcess
    start(const std::string& path, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& extra_env = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool valid() const { return pid_ > 0; }
    int id() const { return pid_; }
    // Waits up to timeout_ms for the end; true with the exit code when it ended
    // (a child ended by a signal reports 128 + signal number). Can be called again after true.
    bool wait(std::uint32_t timeout_ms, int* exit_code = nullptr);
    void terminate(); // polite stop request (SIGTERM)
    void kill();      // hard kill (SIGKILL)
    ~ChildProcess();  // kills and reaps a child that still runs

private:
    void release();
    bool reap(bool block);

    int pid_ = -1;
    int pidfd_ = -1; // -1 where the kernel has no process descriptors: wait polls then
    bool ended_ = false;
    int exit_code_ = 0;
};

// Processes that are not children of this one (a holder named in a shared
// block, a server started by another program).
//
// Whether process `pid` runs now. A process that has ended but was not yet
// collected by its parent (a zombie) no longer runs. A pid that is reused by
// a later process counts as running: callers use this to detect holders that
// are gone, and erring on "still there" only refuses.
bool process_exists(int pid);
// Asks process `pid` to stop (SIGTERM); false when it cannot be signalled.
bool request_process_stop(int pid);

// Turns the running program into a background one: the process that called
// it ends at once with exit status 0 (its starter sees it end), and the
// program goes on in a new process in a session of its own, with standard
// input, output and error on the null device. Call it before any thread is
// started. False (the program goes on in the foreground, unchanged) when the
// new process cannot be made.
bool detach_from_terminal();

std::string executable_path(); // absolute path of the running program
std::string executable_dir();  // its folder
int current_process_id();
std::optional<std::string> get_env(const std::string& name);
bool set_env(const std::string& name, const std::string& value); // for tests
bool unset_env(const std::string& name);                         // for tests

} // namespace qvr::platform
