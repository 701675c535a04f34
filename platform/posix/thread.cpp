// Threads on POSIX. std::thread does the starting and joining; a shared state
// carries the end and the exit code so a join can wait with a timeout.
// Priorities map to per-thread nice values (Linux schedules threads, not
// processes, so setpriority on a thread id affects that thread only).
#include "platform/thread.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qvr::platform {

// Shared by the handle and the running thread; lock guards every field but `thread`, and
// ended_signal announces both the start and the end.
struct Thread::State {
    std::mutex lock;
    std::condition_variable ended_signal;
    bool ended = false;
    bool started = false;
    std::uint32_t exit_code = 0;
    // Kernel thread id from gettid, 0 until the thread has recorded it.
    int tid = 0;
    std::thread thread;
};

namespace {

struct Level {
    ThreadPriority priority;
    int nice;
};

// Lower nice values mean more processor time; setting one below the current value may need
// privileges, so set_nice can fail.
constexpr Level kLevels[] = {
    {ThreadPriority::Idle, 19},          {ThreadPriority::Lowest, 10},
    {ThreadPriority::BelowNormal, 5},    {ThreadPriority::Normal, 0},
    {ThreadPriority::AboveNormal, -5},   {ThreadPriority::Highest, -10},
    {ThreadPriority::TimeCritical, -20},
};

int nice_of(ThreadPriority priority) {
    for (const Level& level : kLevels) {
        if (level.priority == priority) {
            return level.nice;
        }
    }
    // A priority missing from the table gets 0, the value of Normal.
    return 0;
}

bool set_nice(int tid, ThreadPriority priority) {
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_of(priority)) == 0;
}

std::optional<ThreadPriority> nearest_level(int tid) {
    // -1 is a legal nice value, so only -1 with errno set means failure.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice == -1 && errno != 0) {
        return std::nullopt;
    }
    ThreadPriority best = ThreadPriority::Normal;
    // Larger than any distance within -20 to 19. Strict < keeps the first of two equal levels:
    // nice -15 is 5 from both Highest and TimeCritical and maps to Highest; nice 3 maps to
    // BelowNormal.
    int best_distance = 1000;
    for (const Level& level : kLevels) {
        const int distance = level.nice > nice ? level.nice - nice : nice - level.nice;
        if (distance < best_distance) {
            best_distance = distance;
            best = level.priority;
        }
    }
    return best;
}

} // namespace

Thread Thread::start(std::function<std::uint32_t()> body, const std::string& name) {
    // An empty function yields an invalid Thread.
    if (!body) {
        return Thread();
    }
    auto state = std::make_shared<State>();
    try {
        // The thread holds the state too, so a detached thread outlives its
        // Thread object safely.
        state->thread = std::thread([state_ptr = state, body = std::move(body), name] {
            {
                std::lock_guard<std::mutex> guard(state_ptr->lock);
                state_ptr->tid = current_thread_id();
                state_ptr->started = true;
            }
            // Wakes start(), which waits on this same condition variable for `started`.
            state_ptr->ended_signal.notify_all();
            // Linux thread names hold at most 15 characters plus the terminator, hence the cut.
            if (!name.empty()) {
                ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
            }
            std::uint32_t code;
            try {
                // An exception escaping the thread would call std::terminate; it becomes
                // kThreadExceptionExit instead.
                code = body();
            } catch (...) {
                code = kThreadExceptionExit;
            }
            {
                std::lock_guard<std::mutex> guard(state_ptr->lock);
                state_ptr->exit_code = code;
                // exit_code and ended change together under the lock, so join and exit_code never
                // see one without the other.
                state_ptr->ended = true;
            }
            state_ptr->ended_signal.notify_all();
        });
    } catch (...) {
        // std::thread throws std::system_error when no thread can be started.
        return Thread(); // no resources for another thread
    }
    // id() and set_priority() need the thread's id: wait until it is known.
    std::unique_lock<std::mutex> guard(state->lock);
    // The predicate covers a notify that came before this wait and spurious wake-ups.
    state->ended_signal.wait(guard, [&] { return state->started; });
    guard.unlock();
    return Thread(std::move(state));
}

Thread::Thread(Thread&& other) noexcept : state_(std::move(other.state_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // release joins the old thread first, so this assignment blocks until that body returns.
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

Thread::~Thread() {
    release();
}

// Blocks until the body returns unless the thread was joined or detached.
void Thread::release() {
    if (state_ && state_->thread.joinable()) {
        state_->thread.join();
    }
    state_.reset();
}

bool Thread::join(std::uint32_t timeout_ms, std::uint32_t* exit_code) {
    if (!state_) {
        return false;
    }
    {
        std::unique_lock<std::mutex> guard(state_->lock);
        const auto ended = [this] { return state_->ended; };
        // 0xFFFFFFFF waits without limit. On timeout the state is kept, so join can be called
        // again.
        if (timeout_ms == 0xFFFFFFFFu) {
            state_->ended_signal.wait(guard, ended);
        } else if (!state_->ended_signal.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                                  ended)) {
            return false;
        }
        if (exit_code != nullptr) {
            *exit_code = state_->exit_code;
        }
    }
    // The body has returned; what is left of the thread ends at once.
    if (state_->thread.joinable()) {
        // A second successful join finds the thread no longer joinable and still returns true.
        state_->thread.join();
    }
    return true;
}

void Thread::detach() {
    if (state_ && state_->thread.joinable()) {
        // The thread keeps the state alive through its own pointer; this handle becomes invalid.
        state_->thread.detach();
    }
    state_.reset();
}

// nullopt covers both an invalid handle and a body still running.
std::optional<std::uint32_t> Thread::exit_code() const {
    if (!state_) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> guard(state_->lock);
    if (!state_->ended) {
        return std::nullopt;
    }
    return state_->exit_code;
}

int Thread::id() const {
    if (!state_) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->tid;
}

bool Thread::set_priority(ThreadPriority priority) {
    // Refused once the body has returned.
    if (!state_ || exit_code().has_value()) {
        return false;
    }
    return set_nice(id(), priority);
}

std::optional<ThreadPriority> Thread::priority() const {
    if (!state_ || exit_code().has_value()) {
        return std::nullopt;
    }
    return nearest_level(id());
}

bool set_current_thread_priority(ThreadPriority priority) {
    return set_nice(current_thread_id(), priority);
}

std::optional<ThreadPriority> current_thread_priority() {
    return nearest_level(current_thread_id());
}

bool is_thread_priority(int value) {
    for (const Level& level : kLevels) {
        if (static_cast<int>(level.priority) == value) {
            return true;
        }
    }
    return false;
}

int current_thread_id() {
    // The kernel thread id, which is what setpriority and the per-thread clock take.
    return static_cast<int>(::syscall(SYS_gettid));
}

std::uint64_t thread_cpu_time_ns(int thread_id) {
    // 0 is also the answer to a failed clock read, so callers cannot tell the two apart.
    if (thread_id <= 0) {
        return 0;
    }
    // The kernel's clock id of one thread's processor time (what
    // pthread_getcpuclockid hands out): the id inverted, shifted, with the
    // per-thread and scheduler-time bits.
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(thread_id) << 3) | 6u);
    timespec t{};
    if (::clock_gettime(clock, &t) != 0) {
        return 0;
    }
    // For example 2 s and 500 ns give 2000000500.
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(t.tv_nsec);
}

int current_processor() {
    return ::sched_getcpu();
}

void yield_thread() {
    ::sched_yield();
}

} // namespace qvr::platform
