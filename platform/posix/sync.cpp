#define QVR_PLATFORM_INTERNAL
#include "platform/sync.h"

#include "platform/posix/named_object.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <map>
#include <pthread.h>
#include <sched.h>
#include <span>
#include <sys/syscall.h>
#include <unistd.h>

// Older kernel headers name the futex_waitv size flag FUTEX_32 only.
#ifndef FUTEX2_SIZE_U32
#define FUTEX2_SIZE_U32 0x02
#endif
#ifndef FUTEX2_PRIVATE
#define FUTEX2_PRIVATE FUTEX_PRIVATE_FLAG
#endif
#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace qvr::platform {

namespace detail {

// Object layouts, the same in every process that maps a named object. Every
// state change a waiter may be sleeping for bumps `seq`, the futex word the
// waiters sleep on; `waiters` lets a setter skip the wake-up system call when
// nobody sleeps. A waiter counts itself in `waiters` before it reads `seq`,
// and a setter bumps `seq` before it reads `waiters` (all sequentially
// consistent), so either the setter sees the waiter or the waiter sees the
// new `seq` and the new state: no wake-up is lost.
struct SyncHeader {
    std::atomic<std::uint32_t> seq;
    std::atomic<std::uint32_t> waiters;
    std::uint32_t magic;
    std::uint32_t flags;
};

constexpr std::uint32_t kMutexMagic = 0x51564D31; // "QVM1"
constexpr std::uint32_t kEventMagic = 0x51564531; // "QVE1"
constexpr std::uint32_t kManualReset = 0x1;

struct MutexState {
    SyncHeader header;
    // Robust (a dead owner's death is reported to the next locker) and
    // recursive (the owner may lock again); the owner's thread id lives in
    // the lock word, where the kernel clears it when the owner dies.
    pthread_mutex_t mutex;
};

struct EventState {
    SyncHeader header;
    std::atomic<std::uint32_t> signaled;
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

struct SyncObject {
    posix::ObjectKind kind = posix::ObjectKind::Event;
    bool shared = false; // named: its futex words are shared between processes
    SyncHeader* header = nullptr;
    posix::NamedBlock block;                 // named objects
    std::unique_ptr<MutexState> local_mutex; // unnamed ones
    std::unique_ptr<EventState> local_event;
    std::string registry_key; // set once the object is in the registry

    MutexState* mutex() const { return reinterpret_cast<MutexState*>(header); }
    EventState* event() const { return reinterpret_cast<EventState*>(header); }

    ~SyncObject();
};

} // namespace detail

using detail::EventState;
using detail::MutexState;
using detail::SyncHeader;
using detail::SyncObject;

namespace {

// ---- futex words ----------------------------------------------------------

std::uint32_t* word(std::atomic<std::uint32_t>& a) {
    return reinterpret_cast<std::uint32_t*>(&a);
}

void wake_all(SyncHeader& header, bool shared) {
    header.seq.fetch_add(1);
    if (header.waiters.load() != 0) {
        syscall(SYS_futex, word(header.seq), FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG),
                INT_MAX, nullptr, nullptr, 0);
    }
}

timespec now_monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

timespec add_ms(timespec ts, std::uint32_t ms) {
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Sleeps until one of the objects' seq words differs from its expected value
// or is woken, or until `until` (absolute, monotonic; null = no limit).
// Spurious returns are fine: the caller looks again.
void sleep_on(std::span<SyncObject* const> objects, const std::uint32_t* expected,
              const timespec* until) {
    static std::atomic<bool> no_waitv{false};
    if (objects.size() == 1) {
        SyncObject* o = objects[0];
        int op = FUTEX_WAIT_BITSET | (o->shared ? 0 : FUTEX_PRIVATE_FLAG);
        syscall(SYS_futex, word(o->header->seq), op, expected[0], until, nullptr,
                FUTEX_BITSET_MATCH_ANY);
        return;
    }
    if (!no_waitv.load(std::memory_order_relaxed)) {
        futex_waitv waiters[kMaxWaitObjects]{};
        for (std::size_t i = 0; i < objects.size(); ++i) {
            waiters[i].val = expected[i];
            waiters[i].uaddr = reinterpret_cast<std::uintptr_t>(word(objects[i]->header->seq));
            waiters[i].flags = FUTEX2_SIZE_U32 | (objects[i]->shared ? 0 : FUTEX2_PRIVATE);
        }
        long rc = syscall(SYS_futex_waitv, waiters, objects.size(), 0, until, CLOCK_MONOTONIC);
        if (rc >= 0 || errno != ENOSYS) {
            return;
        }
        no_waitv.store(true, std::memory_order_relaxed);
    }
    // Kernels before 5.16 cannot sleep on several words: look again shortly.
    timespec slice = add_ms(now_monotonic(), 1);
    if (until != nullptr && before(*until, slice)) {
        slice = *until;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &slice, nullptr);
}

// ---- taking one object without waiting --------------------------------------

enum class Take { Taken, Abandoned, Busy, Failed };

Take try_take(SyncObject& o) {
    if (o.kind == posix::ObjectKind::Mutex) {
        int rc = pthread_mutex_trylock(&o.mutex()->mutex);
        if (rc == 0) {
            return Take::Taken;
        }
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(&o.mutex()->mutex);
            return Take::Abandoned;
        }
        return rc == EBUSY ? Take::Busy : Take::Failed;
    }
    EventState* e = o.event();
    if (e->header.flags & detail::kManualReset) {
        return e->signaled.load() != 0 ? Take::Taken : Take::Busy;
    }
    std::uint32_t one = 1;
    return e->signaled.compare_exchange_strong(one, 0) ? Take::Taken : Take::Busy;
}

// A mutex whose owner dies changes only its pthread lock word, on which we do
// not sleep; waiters that include a mutex look again at this interval.
constexpr std::uint32_t kAbandonPollMs = 10;

bool is_manual_event(const SyncObject& o) {
    return o.kind == posix::ObjectKind::Event && (o.header->flags & detail::kManualReset) != 0;
}

WaitAnyResult wait_objects(std::span<SyncObject* const> objects, std::uint32_t timeout_ms) {
    // A manual-reset event releases every thread that waits at the moment of
    // a set, even when it is reset before the thread looks: only set() moves
    // an event's seq, so a seq other than the one read here (before counting
    // ourselves as a waiter, so that whoever sees us counted set after this
    // read) means a set happened during our wait.
    std::uint32_t start_seq[kMaxWaitObjects];
    bool has_mutex = false;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        start_seq[i] = objects[i]->header->seq.load();
        objects[i]->header->waiters.fetch_add(1);
        has_mutex = has_mutex || objects[i]->kind == posix::ObjectKind::Mutex;
    }
    const bool limited = timeout_ms != kWaitInfinite;
    const timespec deadline = add_ms(now_monotonic(), limited ? timeout_ms : 0);
    std::uint32_t expected[kMaxWaitObjects];
    WaitAnyResult result{WaitResult::Timeout, -1};
    for (;;) {
        for (std::size_t i = 0; i < objects.size(); ++i) {
            expected[i] = objects[i]->header->seq.load();
        }
        bool done = false;
        for (std::size_t i = 0; i < objects.size() && !done; ++i) {
            Take take = try_take(*objects[i]);
            if (take == Take::Busy && expected[i] != start_seq[i] && is_manual_event(*objects[i])) {
                take = Take::Taken;
            }
            switch (take) {
            case Take::Taken:
                result = {WaitResult::Signaled, static_cast<int>(i)};
                done = true;
                break;
            case Take::Abandoned:
                result = {WaitResult::Abandoned, static_cast<int>(i)};
                done = true;
                break;
            case Take::Failed:
                result = {WaitResult::Failed, -1};
                done = true;
                break;
            case Take::Busy:
                break;
            }
        }
        if (done) {
            break;
        }
        timespec now = now_monotonic();
        if (limited && !before(now, deadline)) {
            break;
        }
        const timespec* until = limited ? &deadline : nullptr;
        timespec slice{};
        if (has_mutex) {
            slice = add_ms(now, kAbandonPollMs);
            if (until == nullptr || before(slice, *until)) {
                until = &slice;
            }
        }
        sleep_on(objects, expected, until);
    }
    for (SyncObject* o : objects) {
        o->header->waiters.fetch_sub(1);
    }
    return result;
}

// ---- creating and opening ---------------------------------------------------

bool init_mutex(pthread_mutex_t* mutex, bool shared) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        return false;
    }
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_setpshared(&attr, shared ? PTHREAD_PROCESS_SHARED
                                                         : PTHREAD_PROCESS_PRIVATE) == 0 &&
              pthread_mutex_init(mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// Named objects are held once per process: every handle of a name in this
// process shares one mapping, so a mutex has one address per process (its
// robust-list entry stays valid whichever handle releases it) and a process
// needs one descriptor per name. Never destroyed, since handles in static
// objects may be closed after static destruction has begun.
struct Registry {
    std::mutex lock;
    std::map<std::string, std::weak_ptr<SyncObject>> objects;
};

Registry& registry() {
    static Registry* const instance = new Registry();
    return *instance;
}

struct Opened {
    std::shared_ptr<SyncObject> object;
    bool existed = false;
    int error = 0;
};

Opened open_named(posix::ObjectKind kind, const std::string& name, bool create, bool manual_reset,
                  bool initially_set) {
    if (name.empty()) {
        return {nullptr, false, EINVAL};
    }
    const std::string key = (kind == posix::ObjectKind::Mutex ? "m:" : "e:") + name;
    Registry& reg = registry();
    std::lock_guard guard(reg.lock);
    auto it = reg.objects.find(key);
    if (it != reg.objects.end()) {
        // An object inherited through fork() is the parent's: the child
        // opens the name for itself (and becomes a holder of its own).
        if (auto held = it->second.lock(); held && held->block.opened_here()) {
            return {held, true, 0};
        }
    }
    auto object = std::make_shared<SyncObject>();
    object->kind = kind;
    object->shared = true;
    const std::size_t size =
        kind == posix::ObjectKind::Mutex ? sizeof(MutexState) : sizeof(EventState);
    bool init_ok = true;
    auto init = [&](void* view) {
        if (kind == posix::ObjectKind::Mutex) {
            auto* m = static_cast<MutexState*>(view);
            init_ok = init_mutex(&m->mutex, true);
            m->header.magic = detail::kMutexMagic;
        } else {
            auto* e = static_cast<EventState*>(view);
            e->header.flags = manual_reset ? detail::kManualReset : 0;
            e->signaled.store(initially_set ? 1 : 0);
            e->header.magic = detail::kEventMagic;
        }
    };
    int error = object->block.open(kind, name, size, create, init);
    if (error != 0) {
        return {nullptr, false, error};
    }
    object->header = static_cast<SyncHeader*>(object->block.view());
    const std::uint32_t magic =
        kind == posix::ObjectKind::Mutex ? detail::kMutexMagic : detail::kEventMagic;
    if (!init_ok || object->header->magic != magic) {
        object->header = nullptr; // not ours to touch
        return {nullptr, false, init_ok ? EINVAL : ENOMEM};
    }
    object->registry_key = key;
    reg.objects[key] = object;
    return {object, !object->block.created(), 0};
}

} // namespace

detail::SyncObject::~SyncObject() {
    bool keep_memory = false;
    // In a child forked from the opener the object is the parent's: nothing
    // in it is ours to change.
    const bool ours = !shared || block.opened_here();
    if (kind == posix::ObjectKind::Mutex && header != nullptr && ours) {
        pthread_mutex_t* m = &mutex()->mutex;
        // Release what the closing thread still owns (bounded: the owner's
        // levels, then EPERM).
        for (int i = 0; i < 1 << 20 && pthread_mutex_unlock(m) == 0; ++i) {
            wake_all(*header, shared);
        }
        if (!shared) {
            // Nobody else can reach an unnamed mutex any more: destroy it,
            // unless another thread of this process still owns it.
            int rc = pthread_mutex_trylock(m);
            if (rc == EOWNERDEAD) {
                pthread_mutex_consistent(m);
            }
            if (rc == 0 || rc == EOWNERDEAD) {
                pthread_mutex_unlock(m);
                pthread_mutex_destroy(m);
            } else {
                keep_memory = true;
            }
        } else {
            // A shared mutex is never locked here: taking one that a dead
            // owner abandoned would clear that state for the next waiter of
            // every process. Its owner is read from the lock instead. If that
            // is a live thread of this process, the mutex sits in the
            // thread's robust list, which the kernel walks when the thread
            // ends: its memory must stay mapped. (Another process's ownership
            // does not concern our mapping.)
            const int owner = m->__data.__owner;
            keep_memory = owner > 0 && syscall(SYS_tgkill, getpid(), owner, 0) == 0;
        }
    }
    if (shared) {
        if (!registry_key.empty()) {
            Registry& reg = registry();
            std::lock_guard guard(reg.lock);
            auto it = reg.objects.find(registry_key);
            if (it != reg.objects.end() && it->second.expired()) {
                reg.objects.erase(it);
            }
        }
        block.close(keep_memory);
    } else if (keep_memory) {
        (void)local_mutex.release(); // deliberately left: a live thread still references it
    }
}

// ---- Waitable ----------------------------------------------------------------

Waitable::~Waitable() = default;

void Waitable::close() {
    object_.reset();
    existed_ = false;
    error_ = 0;
}

WaitResult Waitable::wait(std::uint32_t timeout_ms) const {
    if (!object_) {
        return WaitResult::Failed;
    }
    if (object_->kind == posix::ObjectKind::Mutex) {
        pthread_mutex_t* m = &object_->mutex()->mutex;
        int rc;
        if (timeout_ms == 0) {
            rc = pthread_mutex_trylock(m);
        } else if (timeout_ms == kWaitInfinite) {
            rc = pthread_mutex_lock(m);
        } else {
            timespec until = add_ms(now_monotonic(), timeout_ms);
            rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until);
        }
        switch (rc) {
        case 0:
            return WaitResult::Signaled;
        case EOWNERDEAD:
            pthread_mutex_consistent(m);
            return WaitResult::Abandoned;
        case EBUSY:
        case ETIMEDOUT:
            return WaitResult::Timeout;
        default:
            return WaitResult::Failed;
        }
    }
    SyncObject* one[1] = {object_.get()};
    return wait_objects(one, timeout_ms).result;
}

// ---- Mutex --------------------------------------------------------------------

Mutex Mutex::create() {
    Mutex result;
    auto object = std::make_shared<SyncObject>();
    object->kind = posix::ObjectKind::Mutex;
    object->local_mutex = std::make_unique<MutexState>();
    if (!init_mutex(&object->local_mutex->mutex, false)) {
        result.error_ = ENOMEM;
        object->local_mutex.reset();
        return result;
    }
    object->header = &object->local_mutex->header;
    result.object_ = std::move(object);
    return result;
}

Mutex Mutex::create(const std::string& name) {
    Mutex result;
    Opened opened = open_named(posix::ObjectKind::Mutex, name, true, false, false);
    result.object_ = std::move(opened.object);
    result.existed_ = opened.existed;
    result.error_ = opened.error;
    return result;
}

Mutex Mutex::open_existing(const std::string& name) {
    Mutex result;
    Opened opened = open_named(posix::ObjectKind::Mutex, name, false, false, false);
    result.object_ = std::move(opened.object);
    result.existed_ = opened.existed;
    result.error_ = opened.error;
    return result;
}

bool Mutex::release() const {
    if (!object_) {
        return false;
    }
    if (pthread_mutex_unlock(&object_->mutex()->mutex) != 0) {
        return false;
    }
    wake_all(*object_->header, object_->shared);
    return true;
}

// ---- Event --------------------------------------------------------------------

Event Event::create(bool manual_reset, bool initially_set) {
    Event result;
    auto object = std::make_shared<SyncObject>();
    object->kind = posix::ObjectKind::Event;
    object->local_event = std::make_unique<EventState>();
    object->local_event->header.flags = manual_reset ? detail::kManualReset : 0;
    object->local_event->header.magic = detail::kEventMagic;
    object->local_event->signaled.store(initially_set ? 1 : 0);
    object->header = &object->local_event->header;
    result.object_ = std::move(object);
    return result;
}

Event Event::create(const std::string& name, bool manual_reset, bool initially_set) {
    Event result;
    Opened opened = open_named(posix::ObjectKind::Event, name, true, manual_reset, initially_set);
    result.object_ = std::move(opened.object);
    result.existed_ = opened.existed;
    result.error_ = opened.error;
    return result;
}

Event Event::open_existing(const std::string& name) {
    Event result;
    Opened opened = open_named(posix::ObjectKind::Event, name, false, false, false);
    result.object_ = std::move(opened.object);
    result.existed_ = opened.existed;
    result.error_ = opened.error;
    return result;
}

bool Event::set() const {
    if (!object_) {
        return false;
    }
    object_->event()->signaled.store(1);
    wake_all(*object_->header, object_->shared);
    return true;
}

bool Event::reset() const {
    if (!object_) {
        return false;
    }
    object_->event()->signaled.store(0);
    return true;
}

std::uint32_t Event::waiting() const {
    return object_ ? object_->header->waiters.load() : 0;
}

// ---- wait_any -------------------------------------------------------------------

struct WaitAccess {
    static SyncObject* object(const Waitable& w) { return w.object_.get(); }
};

namespace {

// The objects behind `objects` into `list`; false for an empty or too long
// list or an invalid object.
bool object_list(std::span<const Waitable* const> objects, SyncObject** list) {
    if (objects.empty() || objects.size() > kMaxWaitObjects) {
        return false;
    }
    for (std::size_t i = 0; i < objects.size(); ++i) {
        list[i] = objects[i] != nullptr ? WaitAccess::object(*objects[i]) : nullptr;
        if (list[i] == nullptr) {
            return false;
        }
    }
    return true;
}

} // namespace

WaitAnyResult wait_any(std::span<const Waitable* const> objects, std::uint32_t timeout_ms) {
    SyncObject* list[kMaxWaitObjects];
    if (!object_list(objects, list)) {
        return {WaitResult::Failed, -1};
    }
    return wait_objects(std::span<SyncObject* const>(list, objects.size()), timeout_ms);
}

WaitAnyResult wait_any(std::initializer_list<const Waitable*> objects, std::uint32_t timeout_ms) {
    return wait_any(std::span<const Waitable* const>(objects.begin(), objects.size()), timeout_ms);
}

WaitAnyResult wait_any_spinning(std::span<const Waitable* const> objects, std::uint32_t timeout_ms,
                                std::uint32_t spin_us) {
    static const bool several_processors = ::sysconf(_SC_NPROCESSORS_ONLN) > 1;
    if (spin_us == 0 || timeout_ms == 0 || !several_processors) {
        return wait_any(objects, timeout_ms);
    }
    SyncObject* list[kMaxWaitObjects];
    if (!object_list(objects, list)) {
        return {WaitResult::Failed, -1};
    }
    const timespec start = now_monotonic();
    const std::uint64_t start_ns = static_cast<std::uint64_t>(start.tv_sec) * 1000000000u +
                                   static_cast<std::uint64_t>(start.tv_nsec);
    for (unsigned round = 0;; ++round) {
        for (std::size_t i = 0; i < objects.size(); ++i) {
            switch (try_take(*list[i])) {
            case Take::Taken:
                return {WaitResult::Signaled, static_cast<int>(i)};
            case Take::Abandoned:
                return {WaitResult::Abandoned, static_cast<int>(i)};
            case Take::Failed:
                return {WaitResult::Failed, -1};
            case Take::Busy:
                break;
            }
        }
        if (round % 32 == 31) {
            const timespec now = now_monotonic();
            const std::uint64_t now_ns = static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
                                         static_cast<std::uint64_t>(now.tv_nsec);
            if (now_ns - start_ns >= std::uint64_t{spin_us} * 1000u) {
                break;
            }
            // The thread that will set the object may wait for this
            // processor: let it run.
            ::sched_yield();
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return wait_objects(std::span<SyncObject* const>(list, objects.size()), timeout_ms);
}

} // namespace qvr::platform
