// Caller events: only eventfds of this process count as events, and set,
// reset and wait behave as a manual-reset event, for the events this process
// made and for those an application made itself.
#include "platform/app_event.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

// The test acts as an application written in C: it makes, closes and reuses
// descriptor numbers with the system's own calls.
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/thread.h"

namespace qvr::platform {
namespace {

void* number(std::intptr_t n) {
    return reinterpret_cast<void*>(n);
}

TEST(AppEvent, OnlyAnEventfdOfThisProcessIsAValidHandle) {
    AppEvent event = AppEvent::create();
    ASSERT_TRUE(event.valid());
    EXPECT_TRUE(app_event_valid(event.handle()));
    // Standard output and error are descriptors, but no events: a wrong
    // handle must never make anyone write into them.
    for (std::intptr_t n : {std::intptr_t{0}, std::intptr_t{1}, std::intptr_t{2}, std::intptr_t{-1},
                            std::intptr_t{1} << 40}) {
        EXPECT_FALSE(app_event_valid(number(n))) << n;
    }
    // What cannot be a descriptor at all is refused by every operation.
    for (void* bad : {number(0), number(-1)}) {
        EXPECT_FALSE(app_event_set(bad));
        EXPECT_FALSE(app_event_reset(bad));
        EXPECT_EQ(app_event_wait(bad, 0), WaitResult::Failed);
    }
    void* closed = event.handle();
    event.close();
    EXPECT_FALSE(app_event_valid(closed));
    EXPECT_FALSE(event.valid());
}

TEST(AppEvent, SetStaysSetUntilReset) {
    // Made here, and made by an application (blocking reads): the same.
    for (bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "made by this library" : "made by the application");
        AppEvent event = listed ? AppEvent::create() : AppEvent::create_unlisted();
        ASSERT_TRUE(app_event_valid(event.handle()));
        EXPECT_EQ(event.wait(0), WaitResult::Timeout);
        ASSERT_TRUE(event.set());
        ASSERT_TRUE(event.set()); // twice is still just set
        EXPECT_EQ(event.wait(0), WaitResult::Signaled);
        EXPECT_EQ(event.wait(0), WaitResult::Signaled); // a wait does not reset it
        ASSERT_TRUE(event.reset());
        EXPECT_EQ(event.wait(0), WaitResult::Timeout);
        // Resetting a reset event returns at once, even from a descriptor
        // whose reads block. Should it block, a set from here frees it.
        void* handle = event.handle();
        Thread resetter = Thread::start([handle] { return app_event_reset(handle) ? 0u : 1u; });
        std::uint32_t code = 1;
        const bool returned = resetter.join(5000, &code);
        if (!returned) {
            event.set();
            resetter.join(kWaitInfinite);
        }
        EXPECT_TRUE(returned);
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(event.wait(0), WaitResult::Timeout);
    }
}

TEST(AppEvent, TheEventsMadeHereAreKnownExactlyWhileAnObjectHoldsThem) {
    AppEvent first = AppEvent::create();
    void* number = first.handle();
    AppEvent moved = std::move(first);
    first.close(); // holds nothing any more: the descriptor stays known
    EXPECT_TRUE(app_event_valid(number));
    ASSERT_TRUE(moved.set());
    EXPECT_EQ(app_event_wait(number, 0), WaitResult::Signaled);

    AppEvent other = AppEvent::create();
    void* replaced = other.handle();
    other = std::move(moved); // closes what `other` held
    EXPECT_FALSE(app_event_valid(replaced));
    EXPECT_EQ(other.handle(), number);
    EXPECT_TRUE(app_event_valid(number));
    other.close();
    EXPECT_FALSE(app_event_valid(number));
    // An application's eventfd at the number is checked like any handle.
    AppEvent foreign = AppEvent::create_unlisted();
    EXPECT_TRUE(app_event_valid(foreign.handle()));
    void* foreign_number = foreign.handle();
    foreign.close();
    EXPECT_FALSE(app_event_valid(foreign_number));
}

// An application's eventfd is looked up by the system once and then known by
// its open file: its number closed and reused for a pipe is refused, reused
// for another eventfd accepted, without a check in between each time.
TEST(AppEvent, AnApplicationsEventfdIsKnownByItsOpenFileNotItsNumber) {
    const int fd = ::eventfd(0, 0);
    ASSERT_GT(fd, 2);
    void* handle = number(fd);
    EXPECT_TRUE(app_event_valid(handle));
    EXPECT_TRUE(app_event_valid(handle));
    ASSERT_TRUE(app_event_set(handle));
    EXPECT_EQ(app_event_wait(handle, 0), WaitResult::Signaled);
    ASSERT_TRUE(app_event_reset(handle));

    ASSERT_EQ(::close(fd), 0);
    int pipe_ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ASSERT_EQ(pipe_ends[0], fd); // the lowest free number comes back
    EXPECT_FALSE(app_event_valid(handle));
    EXPECT_FALSE(app_event_valid(number(pipe_ends[1])));
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);

    const int again = ::eventfd(0, 0);
    ASSERT_EQ(again, fd);
    EXPECT_TRUE(app_event_valid(handle));
    ::close(again);
    EXPECT_FALSE(app_event_valid(handle));
}

// A child made by fork() checks against its own descriptors, not against
// those of the parent that checked the number first.
TEST(AppEvent, AForkedChildChecksItsOwnDescriptors) {
    const int fd = ::eventfd(0, 0);
    ASSERT_GT(fd, 2);
    void* handle = number(fd);
    ASSERT_TRUE(app_event_valid(handle)); // checked
    ASSERT_TRUE(app_event_valid(handle)); // and known again
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // In the parent the number still names the eventfd; here a pipe.
        ::close(fd);
        int pipe_ends[2] = {-1, -1};
        if (::pipe(pipe_ends) != 0 || pipe_ends[0] != fd) {
            ::_exit(2);
        }
        ::_exit(app_event_valid(handle) ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the pipe passed for an event; 2: no pipe there";
    EXPECT_TRUE(app_event_valid(handle)) << "still the eventfd in the parent";
    ::close(fd);
}

TEST(AppEvent, AWaiterWakesWhenAnotherThreadSetsIt) {
    AppEvent event = AppEvent::create();
    void* handle = event.handle();
    Thread setter = Thread::start([handle] {
        sleep_ms(50);
        return app_event_set(handle) ? 0u : 1u;
    });
    const std::uint32_t start = tick_count();
    EXPECT_EQ(app_event_wait(handle, 10000), WaitResult::Signaled);
    EXPECT_GE(ticks_since(start), 40u);
    std::uint32_t code = 1;
    ASSERT_TRUE(setter.join(10000, &code));
    EXPECT_EQ(code, 0u);
    const std::uint32_t again = tick_count();
    EXPECT_EQ(AppEvent::create().wait(100), WaitResult::Timeout);
    EXPECT_GE(ticks_since(again), 90u);
}

} // namespace
} // namespace qvr::platform
