/*
 * Tests for the platform thread wrapper, which runs a body returning a 32-bit exit code and joins
 * it with a timeout. Other tests here cover moves, destruction, thread ids, per-thread processor
 * time and priority levels. Bodies that must stay alive block on a Gate that the test opens, so
 * "still running" checks never race a sleep. Each such test opens the gate before its final join;
 * without that, the join would run into its 20-second limit.
 */
#include "platform/thread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace p = qvr::platform;

namespace {

// A gate the test opens to let a thread finish: no sleeps racing the thread.
class Gate {
public:
    // The flag is set under the lock, so a waiter cannot check it and then sleep between the store
    // and the notify. The notify comes after the lock is released, so woken threads do not block
    // on it at once.
    void open() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            open_ = true;
        }
        signal_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> guard(lock_);
        // The predicate form re-checks open_ after every wakeup. A spurious wakeup keeps waiting,
        // and a gate opened before wait() returns at once.
        signal_.wait(guard, [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable signal_;
    // Nothing resets the flag, so a Gate opens only once and stays open.
    bool open_ = false;
};

} // namespace

TEST(Thread, JoinTimesOutWhileRunningThenGetsExitCode) {
    Gate gate;
    p::Thread t = p::Thread::start([&gate] {
        gate.wait();
        return 0xC0FFEEu;
    });
    ASSERT_TRUE(t.valid());
    std::uint32_t code = 0;
    // A zero timeout only polls, and the body is still blocked on the gate. A failed join leaves
    // `code` untouched, which is why it still reads 0 below.
    EXPECT_FALSE(t.join(0, &code));
    const std::uint32_t before = p::tick_count();
    EXPECT_FALSE(t.join(30, &code)); // still running
    // A 30 ms limit must really wait. The check allows 29 ticks, one tick less, for rounding in
    // the tick clock.
    EXPECT_GE(p::ticks_since(before), 29u);
    EXPECT_EQ(code, 0u);
    // There is no exit code while the body runs, so the optional is empty rather than 0.
    EXPECT_FALSE(t.exit_code().has_value());

    gate.open();
    ASSERT_TRUE(t.join(20000, &code));
    EXPECT_EQ(code, 0xC0FFEEu);
    EXPECT_EQ(t.exit_code(), 0xC0FFEEu);
    code = 0;
    // Joining an ended thread succeeds at once with a zero timeout and returns the same code
    // again.
    EXPECT_TRUE(t.join(0, &code)); // again after the end
    EXPECT_EQ(code, 0xC0FFEEu);
}

TEST(Thread, WaitWithoutLimitAndExceptionExit) {
    p::Thread plain = p::Thread::start([] { return 7u; });
    std::uint32_t code = 0;
    // 0xFFFFFFFF as the timeout is the wait without a limit that the test name refers to.
    ASSERT_TRUE(plain.join(0xFFFFFFFFu, &code));
    EXPECT_EQ(code, 7u);

    p::Thread throwing = p::Thread::start([]() -> std::uint32_t { throw std::runtime_error("x"); });
    ASSERT_TRUE(throwing.join(20000, &code));
    // An exception escaping the body still ends the thread. The join then reports
    // kThreadExceptionExit in place of a returned value.
    EXPECT_EQ(code, p::kThreadExceptionExit);
}

TEST(Thread, InvalidAndMoved) {
    p::Thread none;
    EXPECT_FALSE(none.valid());
    // A default-constructed Thread has no thread: join, exit_code and set_priority all fail. A
    // null body likewise gives an invalid Thread.
    EXPECT_FALSE(none.join(0));
    EXPECT_FALSE(none.exit_code().has_value());
    EXPECT_FALSE(none.set_priority(p::ThreadPriority::Lowest));
    EXPECT_FALSE(p::Thread::start(nullptr).valid());

    Gate gate;
    p::Thread a = p::Thread::start(
        [&gate] {
            gate.wait();
            return 1u;
        },
        "qvr-moved");
    const int id = a.id();
    EXPECT_GT(id, 0);
    // Moving hands the running thread to b: the source turns invalid and the id moves with it.
    p::Thread b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.id(), id);
    gate.open();
    std::uint32_t code = 0;
    ASSERT_TRUE(b.join(20000, &code));
    EXPECT_EQ(code, 1u);
}

TEST(Thread, DestructorWaitsForTheBody) {
    std::atomic<bool> finished{false};
    {
        p::Thread t = p::Thread::start([&finished] {
            p::sleep_ms(20);
            finished = true;
            return 0u;
        });
        // Leaving the block destroys t, and the destructor waits for the body. Its 20 ms sleep
        // therefore finishes before `finished` is read.
        ASSERT_TRUE(t.valid());
    }
    EXPECT_TRUE(finished.load());
}

TEST(Thread, IdsAndProcessor) {
    std::atomic<int> inside{0};
    p::Thread t = p::Thread::start([&inside] {
        // The id seen inside the body matches t.id() seen outside, and differs from the test
        // thread's own id.
        inside = p::current_thread_id();
        p::yield_thread();
        return 0u;
    });
    ASSERT_TRUE(t.join(20000));
    EXPECT_EQ(inside.load(), t.id());
    EXPECT_NE(inside.load(), p::current_thread_id());
    EXPECT_GE(p::current_processor(), 0);
}

TEST(Thread, ProcessorTimeCountsOnlyWhileAThreadRuns) {
    Gate stop_busy, stop_idle;
    std::atomic<bool> busy_done{false};
    p::Thread busy = p::Thread::start([&] {
        // volatile keeps the increments from being optimised away, so the loop really consumes
        // processor time.
        volatile std::uint64_t n = 0;
        while (!busy_done.load()) {
            n = n + 1;
        }
        // After spinning, the busy thread stays alive on its gate, so its processor time can still
        // be read.
        stop_busy.wait();
        return 0u;
    });
    p::Thread idle = p::Thread::start([&] {
        stop_idle.wait();
        return 0u;
    });
    const std::uint64_t idle_start = p::thread_cpu_time_ns(idle.id());
    const std::uint64_t busy_start = p::thread_cpu_time_ns(busy.id());
    // 50 ms of processor for the busy thread, however long a busy machine
    // takes to give them.
    const std::uint32_t t0 = p::tick_count();
    // The loop waits for 50,000,000 ns, that is 50 ms of processor time. It gives up after 60000
    // ticks of wall time, so an overloaded machine only fails the check below instead of hanging.
    while (p::thread_cpu_time_ns(busy.id()) - busy_start < 50000000u &&
           p::ticks_since(t0) < 60000) {
        p::sleep_ms(5);
    }
    busy_done.store(true);
    EXPECT_GE(p::thread_cpu_time_ns(busy.id()) - busy_start, 50000000u);
    // The idle thread, blocked on its gate, must use under 10 ms in the same span.
    EXPECT_LT(p::thread_cpu_time_ns(idle.id()) - idle_start, 10000000u);
    EXPECT_GT(p::thread_cpu_time_ns(p::current_thread_id()), 0u);
    // Id 0 names no thread and reads as 0 ns.
    EXPECT_EQ(p::thread_cpu_time_ns(0), 0u);
    stop_busy.open();
    stop_idle.open();
    ASSERT_TRUE(busy.join(20000));
    ASSERT_TRUE(idle.join(20000));
}

TEST(Thread, PriorityBestEffort) {
    // Valid levels are -2 to 2 plus -15 and 15. Values next to these, such as -3, 3, 14 and 16,
    // are rejected.
    for (int v : {-15, -2, -1, 0, 1, 2, 15}) {
        EXPECT_TRUE(p::is_thread_priority(v)) << v;
    }
    for (int v : {-3, 3, 14, 16, 100}) {
        EXPECT_FALSE(p::is_thread_priority(v)) << v;
    }

    Gate gate;
    p::Thread t = p::Thread::start([&gate] {
        gate.wait();
        return 0u;
    });
    ASSERT_TRUE(t.valid());
    // The suite may run niced (nice -n 10 ctest): a new thread starts at the
    // level of its creator, whatever that is.
    const std::optional<p::ThreadPriority> start = p::current_thread_priority();
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(t.priority(), start);
    // Lowering is always allowed and reads back; it affects that thread only.
    // The levels strictly below the starting one are lower than the process's
    // niceness, whichever level it was nearest to.
    for (p::ThreadPriority level :
         {p::ThreadPriority::BelowNormal, p::ThreadPriority::Lowest, p::ThreadPriority::Idle}) {
        // Comparing enum integer values means only levels numerically below the starting one are
        // tried. A niced suite may already start at or below some of them.
        if (static_cast<int>(level) >= static_cast<int>(*start)) {
            continue;
        }
        SCOPED_TRACE(static_cast<int>(level));
        ASSERT_TRUE(t.set_priority(level));
        EXPECT_EQ(t.priority(), level);
    }
    // Changing t's priority leaves the calling thread's level as it was.
    EXPECT_EQ(p::current_thread_priority(), start);
    const std::optional<p::ThreadPriority> after_lowering = t.priority();
    // Raising needs a privilege; when granted it must read back too.
    if (t.set_priority(p::ThreadPriority::Highest)) {
        EXPECT_EQ(t.priority(), p::ThreadPriority::Highest);
    } else {
        // A refused raise must leave the level set by the lowering loop.
        EXPECT_EQ(t.priority(), after_lowering);
    }
    gate.open();
    ASSERT_TRUE(t.join(20000));
    // Once the thread has ended and been joined, setting its priority fails.
    EXPECT_FALSE(t.set_priority(p::ThreadPriority::Normal)); // ended
}
