/*
 * Checks the platform clock: the high-resolution counter and its frequency, the 32-bit millisecond
 * tick, its bias, and sleep. Counter readings become milliseconds by multiplying by 1000 and
 * dividing by performance_frequency. Tick readings are compared through unsigned 32-bit
 * differences, so a wrap through zero still yields the elapsed time. A test that moves the bias
 * sets it back to zero at its end, and a child given QVR_TICK_BIAS reports through its exit code
 * whether it saw the same shift.
 */
#include "platform/clock.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace p = qvr::platform;

TEST(Clock, CounterAndTickFollowSleep) {
    ASSERT_GT(p::performance_frequency(), 1000u);
    const std::uint64_t c0 = p::performance_counter();
    const std::uint32_t t0 = p::tick_count();
    p::sleep_ms(30);
    const std::uint64_t c1 = p::performance_counter();
    const std::uint32_t t1 = p::tick_count();
    // Sleeping lasts at least the asked time; only a loose upper bound, the
    // machine may be busy.
    const std::uint64_t elapsed_ms = (c1 - c0) * 1000u / p::performance_frequency();
    EXPECT_GE(elapsed_ms, 30u);
    EXPECT_LT(elapsed_ms, 10000u);
    // The cast keeps the difference in 32 bits, so it stays right across a wrap; 29 allows for the
    // 1 ms tick step falling just after t0.
    EXPECT_GE(static_cast<std::uint32_t>(t1 - t0), 29u); // tick has 1 ms resolution
    EXPECT_LT(static_cast<std::uint32_t>(t1 - t0), 10000u);
}

TEST(Clock, CounterNeverGoesBack) {
    std::uint64_t previous = p::performance_counter();
    for (int i = 0; i < 10000; ++i) {
        const std::uint64_t now = p::performance_counter();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(Clock, TickWrapsAt32Bits) {
    // With bias zero the tick reads raw, so a bias of 0u - raw - 10u gives a tick of 2^32 - 10;
    // for example, raw 5000 gives a bias of 4294962286.
    p::set_tick_bias(0);
    const std::uint32_t raw = p::tick_count();
    // Put the tick 10 ms before the wrap.
    p::set_tick_bias(0u - raw - 10u);
    const std::uint32_t start = p::tick_count();
    EXPECT_GE(start, 0xFFFFFFFFu - 20u);
    p::sleep_ms(30);
    const std::uint32_t now = p::tick_count();
    // Thirty milliseconds later the tick has passed zero and is small, yet ticks_since still
    // yields about 30.
    EXPECT_LT(now, start); // wrapped through zero
    EXPECT_GE(p::ticks_since(start), 30u - 1u);
    EXPECT_LT(p::ticks_since(start), 10000u);
    p::set_tick_bias(0);
}

TEST(Clock, TickBiasFromEnvironmentReachesChild) {
    // The child compares its biased and raw ticks and exits 0 when they differ by the given amount
    // to within 1000 ms.
    const std::string child = p::executable_dir() + "/platform_helper_core_child";
    auto proc = p::ChildProcess::start(child, {"tick-bias", "4294901000"},
                                       {{"QVR_TICK_BIAS", "4294901000"}});
    ASSERT_TRUE(proc.valid());
    int exit_code = -1;
    ASSERT_TRUE(proc.wait(20000, &exit_code));
    EXPECT_EQ(exit_code, 0) << "5 = the child's tick did not carry the bias";
}

TEST(Clock, SleepZeroReturns) {
    const std::uint64_t c0 = p::performance_counter();
    p::sleep_ms(0);
    // The bound is five seconds' worth of counts.
    EXPECT_LT(p::performance_counter() - c0, p::performance_frequency() * 5);
}
