// Mutexes, events, waiting for any of several of them, and critical sections,
// with the semantics of the kernel objects the library was designed around.
//
// Mutex: owned by a thread and re-entrant for its owner (each wait that got
// it needs one release). When the owning thread or its process dies while
// holding it, the next waiter gets it with WaitResult::Abandoned.
// Event: manual-reset (stays set until reset; a set releases every thread
// waiting at that moment, also when the event is reset right after) or
// auto-reset (a successful wait resets it, so one set releases one waiter).
//
// Both exist unnamed (this process only) or named (shared by all processes of
// the user that use the name; see shared_memory.h for the namespace, its
// isolation between users and handles inherited through fork()). A named object lives while any
// process holds a handle of it; open_existing fails (error ENOENT) when none does. Creating a named
// object that exists already opens it (existed() tells) and ignores the initial settings, as the
// kernel objects did.
//
// Handles are movable, not copyable; closing a handle never changes the
// object for other holders, except that a mutex owned by the closing thread is
// released first. Closing never takes a mutex: one abandoned by a dead owner
// stays abandoned for its next waiter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace qvr::platform {

inline constexpr std::uint32_t kWaitInfinite = 0xFFFFFFFFu;
inline constexpr std::size_t kMaxWaitObjects = 64;

enum class WaitResult {
    Signaled,  // event taken, or mutex now owned
    Abandoned, // mutex now owned; its previous owner died holding it
    Timeout,
    Failed, // invalid handle or a system failure
};

namespace detail {
struct SyncObject;
}

// Common part of mutexes and events: what wait and wait_any need.
class Waitable {
public:
    bool valid() const { return object_ != nullptr; }
    // A named object that was there already when this handle was made.
    bool existed() const { return existed_; }
    // errno value of a failed create or open, else 0.
    int error() const { return error_; }
    // Waits up to timeout_ms (0 = just test, kWaitInfinite = no limit). A
    // signalled auto-reset event is reset by the wait; a mutex becomes owned.
    WaitResult wait(std::uint32_t timeout_ms) const;
    void close();

protected:
    Waitable() = default;
    Waitable(Waitable&&) noexcept = default;
    Waitable& operator=(Waitable&&) noexcept = default;
    ~Waitable();

    std::shared_ptr<detail::SyncObject> object_;
    bool existed_ = false;
    int error_ = 0;

    friend struct WaitAccess;
};

class Mutex : public Waitable {
public:
    Mutex() = default;                            // invalid
    static Mutex create();                        // unnamed, not owned
    static Mutex create(const std::string& name); // named, opened or created, not owned
    static Mutex open_existing(const std::string& name);

    // Gives up one level of ownership. False when the calling thread does not own it.
    bool release() const;
};

class Event : public Waitable {
public:
    Event() = default;                                          // invalid
    static Event create(bool manual_reset, bool initially_set); // unnamed
    static Event create(const std::string& name, bool manual_reset, bool initially_set);
    static Event open_existing(const std::string& name);

    bool set() const;
    bool reset() const;
    // Threads (of every process) waiting on the event right now; a diagnostic
    // that tells, for example, whether a set would release anyone.
    std::uint32_t waiting() const;
};

struct WaitAnyResult {
    WaitResult result;
    int index; // the object that was signalled or abandoned; -1 on timeout or failure
};

// Waits until any of the objects is signalled (wait-any): the object with the
// lowest index among those signalled is taken, as a single wait would take it,
// and the others are left alone. At most kMaxWaitObjects objects; an invalid
// one fails the call.
WaitAnyResult wait_any(std::span<const Waitable* const> objects, std::uint32_t timeout_ms);
WaitAnyResult wait_any(std::initializer_list<const Waitable*> objects, std::uint32_t timeout_ms);
// As wait_any, but first looks at the objects for up to `spin_us`
// microseconds without sleeping, giving the processor to other threads
// between looks (not with a timeout of 0, and not on a machine with one
// processor): a thread that expects a set within microseconds saves its
// setter the wake-up and itself the trip through the scheduler, for some
// processor time.
WaitAnyResult wait_any_spinning(std::span<const Waitable* const> objects, std::uint32_t timeout_ms,
                                std::uint32_t spin_us);

// A re-entrant lock for the threads of one process.
class CriticalSection {
public:
    void enter() { mutex_.lock(); }
    bool try_enter() { return mutex_.try_lock(); }
    void leave() { mutex_.unlock(); }

    // Lets the standard lock guards take it.
    void lock() { enter(); }
    bool try_lock() { return try_enter(); }
    void unlock() { leave(); }

private:
    std::recursive_mutex mutex_;
};

} // namespace qvr::platform
