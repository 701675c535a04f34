// Threads with the shape the rest of the system was designed around: a body
// that returns a 32-bit exit code, a join with a timeout that can report
// "still running", the exit code readable afterwards, and Windows-style
// priority levels applied best effort.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qvr::platform {

// Windows priority levels (THREAD_PRIORITY_*), the values callers configure.
enum class ThreadPriority : int {
    Idle = -15,
    Lowest = -2,
    BelowNormal = -1,
    Normal = 0,
    AboveNormal = 1,
    Highest = 2,
    TimeCritical = 15,
};

// Exit code of a thread whose body ended with an exception (the code Windows
// reports for an uncaught C++ exception); the exception goes no further.
inline constexpr std::uint32_t kThreadExceptionExit = 0xE06D7363u;

class Thread { // movable, not copyable
public:
    Thread() = default; // invalid

    // Starts `body` on a new thread; `name` (at most 15 bytes are kept) shows
    // in debuggers. Returns an invalid object when no thread could be started.
    static Thread start(std::function<std::uint32_t()> body, const std::string& name = {});

    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Waits for the thread to end: the owner must have asked it to stop.
    ~Thread();

    bool valid() const { return state_ != nullptr; }
    // Waits up to timeout_ms (0xFFFFFFFF: without limit) for the body to
    // return; false while it still runs. True (with the exit code) once it
    // ended; can be called again after that.
    bool join(std::uint32_t timeout_ms, std::uint32_t* exit_code = nullptr);
    // The exit code once the body returned; empty while it runs (or invalid).
    std::optional<std::uint32_t> exit_code() const;
    // Lets the thread run on without an owner, for a body that may stay blocked
    // in a call that never returns; this object becomes invalid. The body must
    // not use anything its starter may free meanwhile.
    void detach();
    // The system thread id (as current_thread_id() reports inside the thread).
    int id() const;

    // Best effort: levels above normal need privileges the process may lack;
    // false when the level could not be applied.
    bool set_priority(ThreadPriority priority);
    // The level nearest to the thread's current scheduling priority.
    std::optional<ThreadPriority> priority() const;

    struct State;

private:
    explicit Thread(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release();

    std::shared_ptr<State> state_;
};

// The same for the calling thread.
bool set_current_thread_priority(ThreadPriority priority);
std::optional<ThreadPriority> current_thread_priority();
// Whether a configured number is one of the levels above.
bool is_thread_priority(int value);

int current_thread_id();
// Processor time (user and system) that a thread of this process has used so
// far, in nanoseconds, by its system id (Thread::id(), current_thread_id());
// 0 when the thread is gone or its time cannot be read.
std::uint64_t thread_cpu_time_ns(int thread_id);
int current_processor(); // the processor the caller runs on now; -1 when unknown
void yield_thread();

} // namespace qvr::platform
