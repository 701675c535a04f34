// Mutexes, events, wait_any and critical sections, in one process and across
// processes (named objects held, set and abandoned by the peer process).
#include "platform/sync.h"

#include "ipc_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

using namespace qvr::platform;
using ipc_test::finish;
using ipc_test::start_peer;
using ipc_test::unique_name;

namespace {

// Upper bound in milliseconds for waits that are expected to succeed, so a lost wake-up fails the
// check with a Timeout instead of hanging the test; waiters_arrive also uses it as its polling
// limit.
constexpr std::uint32_t kLong = 10000; // bound for waits that must succeed

using Clock = std::chrono::steady_clock;

// duration_cast truncates, so a wait of 59.9 ms reads as 59; that is why the timed checks accept
// one millisecond less than the requested timeout.
long long elapsed_ms(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs the wait on a fresh thread and joins it, so the result is that of a thread that does not
// own anything here. `r` is captured by reference and read only after the join. If the wait takes
// a mutex, that thread ends while owning it, which the abandonment checks rely on.
WaitResult wait_in_other_thread(const Waitable& w, std::uint32_t timeout_ms) {
    WaitResult r = WaitResult::Failed;
    std::thread([&] { r = w.wait(timeout_ms); }).join();
    return r;
}

// The mutex kinds: unnamed, and named (shared memory under it).
struct MutexKind {
    // Shown by SCOPED_TRACE, so a failure names the kind of mutex that failed.
    const char* label;
    // Builds a mutex from a test-unique name; the unnamed kind ignores the name.
    Mutex (*make)(const std::string& name);
};
const MutexKind kMutexKinds[] = {
    {"unnamed", [](const std::string&) { return Mutex::create(); }},
    {"named", [](const std::string& name) { return Mutex::create(name); }},
};

// ---- mutexes --------------------------------------------------------------------

TEST(Mutex, OwnerReentersAndOthersWaitUntilTheLastRelease) {
    // Every mutex test runs the same steps once per kind, so unnamed and named mutexes must behave
    // the same.
    for (const MutexKind& kind : kMutexKinds) {
        SCOPED_TRACE(kind.label);
        Mutex m = kind.make(unique_name("mutex.reenter"));
        ASSERT_TRUE(m.valid());
        // Three waits by the owner that do not block leave it holding three levels.
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(m.wait(0), WaitResult::Signaled);
        }
        EXPECT_EQ(wait_in_other_thread(m, 0), WaitResult::Timeout);
        bool other_released = true;
        // A release from a non-owner must return false and leave all three levels in place.
        std::thread([&] { other_released = m.release(); }).join();
        EXPECT_FALSE(other_released) << "a thread that does not own it cannot release it";
        EXPECT_TRUE(m.release());
        EXPECT_TRUE(m.release());
        // The two releases above took the count from 3 to 1; one level still keeps the other
        // thread out.
        EXPECT_EQ(wait_in_other_thread(m, 0), WaitResult::Timeout); // one level left
        EXPECT_TRUE(m.release());
        // The count is now 0, so a release past zero is refused.
        EXPECT_FALSE(m.release());
        // The other thread gets it now (and leaves it abandoned when it ends).
        EXPECT_EQ(wait_in_other_thread(m, 0), WaitResult::Signaled);
        // Abandoned also makes this thread the owner, hence the release that follows.
        EXPECT_EQ(m.wait(0), WaitResult::Abandoned);
        EXPECT_TRUE(m.release());
    }
}

TEST(Mutex, TimedWaitGivesUpAfterItsTime) {
    for (const MutexKind& kind : kMutexKinds) {
        SCOPED_TRACE(kind.label);
        Mutex m = kind.make(unique_name("mutex.timed"));
        ASSERT_EQ(m.wait(0), WaitResult::Signaled);
        auto start = Clock::now();
        // The clock starts before the thread is created, so only a lower bound on the elapsed time
        // is checked.
        EXPECT_EQ(wait_in_other_thread(m, 60), WaitResult::Timeout);
        EXPECT_GE(elapsed_ms(start), 59);
        EXPECT_TRUE(m.release());
    }
}

TEST(Mutex, ThreadEndingWhileOwningAbandonsIt) {
    for (const MutexKind& kind : kMutexKinds) {
        SCOPED_TRACE(kind.label);
        Mutex m = kind.make(unique_name("mutex.thread"));
        std::thread([&] {
            m.wait(0);
            // The second wait re-enters, so the thread ends holding two levels.
            m.wait(0); // owned twice: abandonment drops every level
        }).join();
        EXPECT_EQ(m.wait(kLong), WaitResult::Abandoned);
        EXPECT_EQ(wait_in_other_thread(m, 0), WaitResult::Timeout) << "the waiter owns it now";
        // Exactly one release succeeds, so the waiter that took it over as abandoned holds one
        // level, not the two left behind.
        EXPECT_TRUE(m.release());
        EXPECT_FALSE(m.release());
        // The abandoned state is reported to one wait only; later waits see a normal Signaled.
        EXPECT_EQ(m.wait(0), WaitResult::Signaled) << "abandoned only once";
        EXPECT_TRUE(m.release());
    }
}

TEST(Mutex, WaiterIsWokenByTheRelease) {
    for (const MutexKind& kind : kMutexKinds) {
        SCOPED_TRACE(kind.label);
        Mutex m = kind.make(unique_name("mutex.wake"));
        ASSERT_EQ(m.wait(0), WaitResult::Signaled);
        std::atomic<int> got{-1};
        std::thread waiter([&] {
            got = static_cast<int>(m.wait(kLong));
            // Released before the thread ends, so the next kind does not start with an abandoned
            // mutex.
            m.release();
        });
        // A yield does not make sure the waiter is blocked yet. Either order passes: if the
        // release comes first, the waiter takes the free mutex with Signaled.
        std::this_thread::yield();
        EXPECT_TRUE(m.release());
        waiter.join();
        EXPECT_EQ(got.load(), static_cast<int>(WaitResult::Signaled));
    }
}

TEST(Mutex, NamedHandlesOfOneProcessShareOneMutex) {
    const std::string name = unique_name("mutex.handles");
    EXPECT_FALSE(Mutex::open_existing(name).valid());
    // A name that was never created gives an invalid handle whose error() is ENOENT.
    EXPECT_EQ(Mutex::open_existing(name).error(), ENOENT);
    Mutex a = Mutex::create(name);
    ASSERT_TRUE(a.valid());
    EXPECT_FALSE(a.existed());
    Mutex b = Mutex::create(name);
    EXPECT_TRUE(b.existed());
    Mutex c = Mutex::open_existing(name);
    ASSERT_TRUE(c.valid());
    ASSERT_EQ(a.wait(0), WaitResult::Signaled);
    // Ownership belongs to the thread, not the handle: `b` re-enters the level taken through `a`,
    // giving two levels.
    EXPECT_EQ(b.wait(0), WaitResult::Signaled); // same owner: re-entry through another handle
    EXPECT_TRUE(c.release());
    EXPECT_TRUE(a.release());
    // `c` and `a` already dropped both levels, so a third release through `b` is refused.
    EXPECT_FALSE(b.release());
}

TEST(Mutex, OwnershipOutlivesAClosedHandleButNotTheThread) {
    const std::string name = unique_name("mutex.close");
    // `keeper` holds the name for the whole test, so every open_existing below reaches the same
    // mutex even after a handle closes.
    Mutex keeper = Mutex::create(name);
    {
        Mutex m = Mutex::open_existing(name);
        std::thread([&] {
            Mutex local = Mutex::open_existing(name);
            ASSERT_EQ(local.wait(0), WaitResult::Signaled);
            // `local` closes here while this thread owns it. The process keeps
            // holding the name through `keeper`, so the same mutex goes on.
        }).join();
        EXPECT_EQ(m.wait(0), WaitResult::Abandoned) << "a thread that ended owning it abandons it";
        m.release();
    }
    Mutex unnamed = Mutex::create();
    ASSERT_EQ(unnamed.wait(0), WaitResult::Signaled);
    // After close() the handle is invalid and any wait through it returns Failed.
    unnamed.close(); // released, destroyed: nothing left that a thread could trip over
    EXPECT_FALSE(unnamed.valid());
    EXPECT_EQ(unnamed.wait(0), WaitResult::Failed);
}

// ---- events ---------------------------------------------------------------------

TEST(Event, ManualResetStaysSetUntilReset) {
    // The arguments read as (manual reset, initially set); this one is manual reset and starts
    // clear.
    Event e = Event::create(true, false);
    EXPECT_EQ(e.wait(0), WaitResult::Timeout);
    EXPECT_TRUE(e.set());
    EXPECT_EQ(e.wait(0), WaitResult::Signaled);
    // A set manual-reset event returns at once even with the long bound, and stays set for the
    // other thread's wait too.
    EXPECT_EQ(e.wait(kLong), WaitResult::Signaled);
    EXPECT_EQ(wait_in_other_thread(e, 0), WaitResult::Signaled);
    EXPECT_TRUE(e.reset());
    EXPECT_EQ(e.wait(0), WaitResult::Timeout);
    // An event created as set is signalled before any set() call.
    EXPECT_EQ(Event::create(true, true).wait(0), WaitResult::Signaled);
}

TEST(Event, AutoResetReleasesOneWaitPerSet) {
    Event e = Event::create(false, true);
    EXPECT_EQ(e.wait(0), WaitResult::Signaled);
    EXPECT_EQ(e.wait(0), WaitResult::Timeout);
    e.set();
    // Setting an event that is already set adds nothing, so only one wait succeeds below.
    e.set(); // not counted: still one
    EXPECT_EQ(e.wait(0), WaitResult::Signaled);
    EXPECT_EQ(e.wait(0), WaitResult::Timeout);
    e.set();
    // A reset clears a pending set before any wait can consume it.
    e.reset();
    EXPECT_EQ(e.wait(0), WaitResult::Timeout);
}

TEST(Event, AutoResetSetWakesExactlyOneOfTwoWaiters) {
    Event e = Event::create(false, false);
    std::atomic<int> signaled{0};
    std::atomic<int> timed_out{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            // The 1500 ms bound makes the second waiter time out rather than hang.
            WaitResult r = e.wait(1500);
            (r == WaitResult::Signaled ? signaled : timed_out)++;
        });
    }
    // This set may come before either waiter has started waiting. The auto-reset event then stays
    // set until one wait consumes it, so in every order exactly one waiter succeeds.
    e.set();
    for (auto& w : waiters) {
        w.join();
    }
    EXPECT_EQ(signaled.load(), 1);
    EXPECT_EQ(timed_out.load(), 1);
}

// Manual reset keeps the event set, so waiters that start late also pass.
TEST(Event, ManualResetSetWakesEveryWaiter) {
    Event e = Event::create(true, false);
    std::atomic<int> signaled{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (e.wait(kLong) == WaitResult::Signaled) {
                ++signaled;
            }
        });
    }
    e.set();
    for (auto& w : waiters) {
        w.join();
    }
    EXPECT_EQ(signaled.load(), 4);
}

// Waits until `count` threads wait on the event (bounded).
bool waiters_arrive(const Event& e, std::uint32_t count) {
    // Polls waiting() once a millisecond and gives up after kLong ms, so a stuck peer cannot hang
    // the caller.
    auto start = Clock::now();
    while (e.waiting() < count) {
        if (elapsed_ms(start) > kLong) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A set followed at once by a reset must still release every thread that was already blocked, even
// though the event is clear again when they run.
TEST(Event, ManualResetSetReleasesEveryWaiterAlsoWhenResetAtOnce) {
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        Event e = named ? Event::create(unique_name("event.pulse"), true, false)
                        : Event::create(true, false);
        Event never = Event::create(true, false);
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&, i] {
                // Thread 0 waits through wait_any with an event that is never set in front of it;
                // index 1 means `e` released it.
                bool ok = i == 0 ? wait_any({&never, &e}, kLong).index == 1
                                 : e.wait(kLong) == WaitResult::Signaled;
                released += ok ? 1 : 0;
            });
        }
        // Waiting until all three are counted, the wait_any thread included, makes sure the pulse
        // hits blocked waiters rather than racing with them.
        ASSERT_TRUE(waiters_arrive(e, 3));
        e.set();
        e.reset();
        for (auto& w : waiters) {
            w.join();
        }
        EXPECT_EQ(released.load(), 3);
        // The waiting count must drop back to 0 once every waiter has left.
        EXPECT_EQ(e.waiting(), 0u);
        EXPECT_EQ(e.wait(0), WaitResult::Timeout)
            << "a wait that begins after the reset finds it reset";
    }
}

TEST(Event, TimedWaitGivesUpAfterItsTime) {
    Event e = Event::create(false, false);
    auto start = Clock::now();
    EXPECT_EQ(e.wait(40), WaitResult::Timeout);
    EXPECT_GE(elapsed_ms(start), 39);
}

TEST(Event, NamedEventExistsWhileHeldAndKeepsItsFirstSettings) {
    const std::string name = unique_name("event.named");
    EXPECT_EQ(Event::open_existing(name).error(), ENOENT);
    // Auto-reset and initially set.
    Event first = Event::create(name, false, true); // auto-reset, set
    ASSERT_TRUE(first.valid());
    EXPECT_FALSE(first.existed());
    Event second = Event::create(name, true, false); // settings ignored: it exists
    EXPECT_TRUE(second.existed());
    Event opened = Event::open_existing(name);
    ASSERT_TRUE(opened.valid());
    // The first wait through any handle consumes the set state, whichever handle it uses.
    EXPECT_EQ(opened.wait(0), WaitResult::Signaled);
    EXPECT_EQ(second.wait(0), WaitResult::Timeout) << "auto-reset: the first wait took it";
    first.close();
    second.close();
    // The name exists while any handle is open, in this process or any other.
    EXPECT_TRUE(Event::open_existing(name).valid()); // `opened` still holds it
    opened.close();
    EXPECT_FALSE(Event::open_existing(name).valid());
}

// ---- wait_any ---------------------------------------------------------------------

// Each case runs with wait_any and with wait_any_spinning, which looks at the
// objects for a while before it sleeps and must take the same ones.
class WaitAny : public ::testing::TestWithParam<bool> {
protected:
    // The parameter chooses the variant, so each wait_any test runs once plain and once with the
    // spinning variant, passing 200 as its extra argument.
    WaitAnyResult any(std::span<const Waitable* const> objects, std::uint32_t timeout_ms) const {
        return GetParam() ? wait_any_spinning(objects, timeout_ms, 200)
                          : wait_any(objects, timeout_ms);
    }
    WaitAnyResult any(std::initializer_list<const Waitable*> objects,
                      std::uint32_t timeout_ms) const {
        // The initializer list lives until the end of the full expression, so the span stays valid
        // for the whole call.
        return any(std::span<const Waitable* const>(objects.begin(), objects.size()), timeout_ms);
    }
};

INSTANTIATE_TEST_SUITE_P(PlainAndSpinning, WaitAny, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Gives the parameterised cases readable names with Plain or Spinning
                             // suffixes.
                             return std::string(info.param ? "Spinning" : "Plain");
                         });

TEST_P(WaitAny, TakesTheLowestSignalledObjectOnly) {
    Event a = Event::create(false, false);
    Event b = Event::create(false, false);
    Event manual = Event::create(true, false);
    b.set();
    manual.set();
    // `b` and `manual` are both set; the lowest signalled index, 1, wins and only `b` is consumed.
    WaitAnyResult r = any({&a, &b, &manual}, 0);
    EXPECT_EQ(r.result, WaitResult::Signaled);
    EXPECT_EQ(r.index, 1);
    a.set();
    // Now `a` is set again and comes first, so it is taken; after that `a` and `b` are clear.
    EXPECT_EQ(any({&a, &b, &manual}, 0).index, 0);
    EXPECT_EQ(any({&a, &b, &manual}, 0).index, 2);
    EXPECT_EQ(any({&a, &b, &manual}, 0).index, 2) << "manual reset: still set";
    manual.reset();
    // With nothing set, a timed wait returns Timeout with index -1.
    r = any({&a, &b, &manual}, 30);
    EXPECT_EQ(r.result, WaitResult::Timeout);
    EXPECT_EQ(r.index, -1);
}

TEST_P(WaitAny, WakesWhenAnotherThreadSetsOne) {
    Event a = Event::create(false, false);
    Event b = Event::create(true, false);
    Mutex idle = Mutex::create();
    ASSERT_EQ(idle.wait(0), WaitResult::Signaled); // owned here: the waiter cannot take it
    WaitAnyResult r{WaitResult::Failed, -1};
    // `idle` is owned by this thread, so the waiter can never take it; with no timeout only `b`
    // can end the wait.
    std::thread waiter([&] { r = any({&a, &idle, &b}, kWaitInfinite); });
    // `b` is manual reset, so it also works if it is set before the waiter begins.
    b.set();
    waiter.join();
    EXPECT_EQ(r.result, WaitResult::Signaled);
    EXPECT_EQ(r.index, 2);
    idle.release();
}

TEST_P(WaitAny, TakesAMutexWhenItsOwnerReleasesOrAbandonsIt) {
    Event never = Event::create(true, false);
    Mutex m = Mutex::create();
    Event owned = Event::create(true, false);
    Event give_back = Event::create(true, false);
    for (bool abandon : {false, true}) {
        SCOPED_TRACE(abandon ? "abandoned" : "released");
        // Both events are manual reset and stay set from the previous pass, so they are cleared
        // before the new owner thread starts.
        owned.reset();
        give_back.reset();
        std::thread owner([&] {
            m.wait(kLong);
            owned.set();
            give_back.wait(kLong);
            if (!abandon) {
                m.release();
            }
        });
        ASSERT_EQ(owned.wait(kLong), WaitResult::Signaled);
        // While the other thread owns `m`, a zero-timeout wait_any must not take it.
        EXPECT_EQ(any({&never, &m}, 0).result, WaitResult::Timeout);
        give_back.set();
        WaitAnyResult r = any({&never, &m}, kLong);
        owner.join();
        EXPECT_EQ(r.result, abandon ? WaitResult::Abandoned : WaitResult::Signaled);
        EXPECT_EQ(r.index, 1);
        // The release hands `m` back, so the next pass's owner thread can take it.
        EXPECT_TRUE(m.release()) << "wait_any made this thread the owner";
    }
}

TEST_P(WaitAny, RefusesBadArgumentLists) {
    Event e = Event::create(true, true);
    Event invalid;
    // One invalid entry, a null entry, an empty list or more than kMaxWaitObjects entries all make
    // the whole call return Failed.
    EXPECT_EQ(any({&e, &invalid}, 0).result, WaitResult::Failed);
    EXPECT_EQ(any({&e, nullptr}, 0).result, WaitResult::Failed);
    EXPECT_EQ(any({}, 0).result, WaitResult::Failed);
    std::vector<const Waitable*> many(kMaxWaitObjects + 1, &e);
    EXPECT_EQ(any(many, 0).result, WaitResult::Failed);
    many.resize(kMaxWaitObjects);
    // Exactly kMaxWaitObjects entries are accepted, even when all are the same set manual-reset
    // event.
    EXPECT_EQ(any(many, 0).index, 0);
    EXPECT_EQ(invalid.wait(0), WaitResult::Failed);
    EXPECT_FALSE(invalid.set());
}

// ---- critical sections ---------------------------------------------------------

TEST(CriticalSection, ReentrantForTheOwnerOnly) {
    CriticalSection cs;
    cs.enter();
    // The owner re-enters, so two leaves are needed before another thread can get in.
    EXPECT_TRUE(cs.try_enter());
    bool other = true;
    std::thread([&] { other = cs.try_enter(); }).join();
    EXPECT_FALSE(other);
    cs.leave();
    cs.leave();
    std::thread([&] {
        other = cs.try_enter();
        if (other) {
            cs.leave();
        }
    }).join();
    EXPECT_TRUE(other);
}

// ---- several processes ---------------------------------------------------------

TEST(SyncProcesses, MutexOfAKilledOwnerIsAbandonedToTheNextWaiter) {
    // The next waiter waits plainly, or through wait_any.
    for (bool through_wait_any : {false, true}) {
        SCOPED_TRACE(through_wait_any ? "wait_any" : "wait");
        // A different name and peer label on each pass keep the two passes from sharing the held
        // mutex.
        const std::string name = unique_name(through_wait_any ? "mutex.kill2" : "mutex.kill");
        ipc_test::HoldingPeer peer(through_wait_any ? "mutex.kill2" : "mutex.kill");
        ASSERT_TRUE(peer.start({"mutex-hold", name}));
        Mutex m = Mutex::open_existing(name);
        ASSERT_TRUE(m.valid());
        // The peer owns the mutex, so a zero-timeout wait here must fail.
        EXPECT_EQ(m.wait(0), WaitResult::Timeout);
        WaitResult r = WaitResult::Failed;
        Event never = Event::create(true, false);
        std::thread waiter([&] {
            r = through_wait_any ? wait_any({&never, &m}, kLong).result : m.wait(kLong);
            m.release();
        });
        // Killing the owner process must hand the mutex to the blocked waiter as Abandoned.
        peer.process.kill();
        waiter.join();
        EXPECT_EQ(r, WaitResult::Abandoned);
        // Only checks that the killed peer was reaped; its exit code is not fixed.
        EXPECT_NE(finish(peer.process), -1);
        EXPECT_EQ(m.wait(0), WaitResult::Signaled) << "abandoned once, then a mutex like any";
        m.release();
    }
}

TEST(SyncProcesses, PeerReleasingAtItsEndIsNoAbandonment) {
    const std::string name = unique_name("mutex.quit");
    ipc_test::HoldingPeer peer("mutex.quit");
    ASSERT_TRUE(peer.start({"mutex-hold", name}));
    Mutex m = Mutex::open_existing(name);
    ASSERT_TRUE(m.valid());
    EXPECT_EQ(m.wait(0), WaitResult::Timeout);
    // Ending the peer through its quit event, rather than killing it, must count as a normal
    // release and not as abandonment.
    peer.quit.set(); // the peer closes its handle while owning it: released
    EXPECT_EQ(m.wait(kLong), WaitResult::Signaled);
    EXPECT_EQ(finish(peer.process), 0);
    m.release();
}

TEST(SyncProcesses, ThirdProcessClosingItsHandleLeavesTheMutexAbandoned) {
    const std::string name = unique_name("mutex.third");
    ipc_test::HoldingPeer owner("mutex.third.owner");
    ASSERT_TRUE(owner.start({"mutex-hold", name}));
    Mutex next = Mutex::open_existing(name);
    ASSERT_TRUE(next.valid());
    ipc_test::HoldingPeer third("mutex.third.closer");
    // A third process keeps a handle to the same name without owning it.
    ASSERT_TRUE(third.start({"mutex-open", name}));
    owner.process.kill();
    ASSERT_NE(finish(owner.process), -1);
    // A non-owner closing its handle after the owner died must not clear the abandoned state.
    third.quit.set(); // closes its handle after the owner died
    EXPECT_EQ(finish(third.process), 0);
    EXPECT_EQ(next.wait(kLong), WaitResult::Abandoned);
    EXPECT_TRUE(next.release());
}

TEST(SyncProcesses, ManualResetEventSetAndResetReleasesWaitersOfOtherProcesses) {
    const std::string name = unique_name("event.pulse.peers");
    Event e = Event::create(name, true, false);
    ASSERT_TRUE(e.valid());
    ChildProcess a = start_peer({"event-wait", name});
    ChildProcess b = start_peer({"event-wait", name});
    // The waiter count is shared across processes, so this confirms that both peers are blocked
    // before the pulse.
    ASSERT_TRUE(waiters_arrive(e, 2));
    e.set();
    e.reset();
    EXPECT_EQ(finish(a), 0);
    EXPECT_EQ(finish(b), 0);
}

TEST(SyncProcesses, NamedEventSetInOneProcessWakesWaitAnyInAnother) {
    const std::string name = unique_name("event.cross");
    Event local = Event::create(true, false);
    Event named = Event::create(name, false, false);
    ASSERT_TRUE(named.valid());
    ChildProcess peer = start_peer({"event-set", name});
    ASSERT_TRUE(peer.valid());
    // `local` is never set, so only the peer's set of `named` can end the wait, at index 1.
    WaitAnyResult r = wait_any({&local, &named}, kLong);
    EXPECT_EQ(r.result, WaitResult::Signaled);
    EXPECT_EQ(r.index, 1);
    EXPECT_EQ(finish(peer), 0);
    EXPECT_EQ(named.wait(0), WaitResult::Timeout) << "auto-reset: taken by the wait";
}

TEST(SyncProcesses, OpenExistingEventFailsOnceItsLastHolderIsGone) {
    // The way a camera close learns whether other cameras are open anywhere:
    // by counting the per-camera events that still exist.
    const std::string prefix = unique_name("QVR_CLHS_LOST_");
    ipc_test::HoldingPeer quits("event.lost.a");
    ipc_test::HoldingPeer killed("event.lost.b");
    // Only the suffixes 01 and 02 are held; the 00 and 03 checked below never exist.
    ASSERT_TRUE(quits.start({"event-hold", prefix + "01"}));
    ASSERT_TRUE(killed.start({"event-hold", prefix + "02"}));
    auto count_existing = [&] {
        int n = 0;
        for (int i = 0; i < 4; ++i) {
            // With i from 0 to 3 this builds "00" to "03"; the third byte ends the string.
            char number[3] = {static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10), 0};
            if (Event::open_existing(prefix + number).valid()) {
                ++n;
            }
        }
        return n;
    };
    EXPECT_EQ(count_existing(), 2);
    ChildProcess setter = start_peer({"event-set", prefix + "02"});
    EXPECT_EQ(finish(setter), 0) << "the peer's event is there for other processes";
    quits.quit.set();
    EXPECT_EQ(finish(quits.process), 0);
    EXPECT_EQ(count_existing(), 1);
    // A killed holder never closes its handle, yet its event must also disappear.
    killed.process.kill();
    EXPECT_NE(finish(killed.process), -1);
    EXPECT_EQ(count_existing(), 0);
    ChildProcess late = start_peer({"event-set", prefix + "02"});
    // The message ties exit code 2 of the event-set peer to its open failing.
    EXPECT_EQ(finish(late), 2) << "open-existing of a dead holder's event must fail";
}

} // namespace
