#include "common/waits.h"

#include <gtest/gtest.h>

#include "tests/support/manual_waits.h"

namespace qvr {
namespace {

TEST(Waits, ScaledPausesAndLimits) {
    ScaledWaits quarter(0.25);
    EXPECT_EQ(quarter.limit_ms(1000), 250u);
    EXPECT_EQ(quarter.limit_ms(1), 1u); // rounded up: still a wait
    ScaledWaits none(0.0);
    EXPECT_EQ(none.limit_ms(3000), 3000u); // limits kept when nothing pauses
    const std::uint32_t start = none.tick_ms();
    none.pause_ms(60000); // returns at once
    EXPECT_LT(none.since(start), 5000u);
    ScaledWaits odd(-3.0);
    EXPECT_EQ(odd.factor(), 0.0);
    EXPECT_EQ(real_waits().limit_ms(1234), 1234u);
}

TEST(Waits, ManualClockCountsPolls) {
    test::ManualWaits w(0xFFFFFF00u); // across the wrap
    const std::uint32_t start = w.tick_ms();
    int polls = 0;
    while (w.since(start) < 3000) {
        ++polls;
        w.pause_ms(200);
    }
    EXPECT_EQ(polls, 15);
    EXPECT_EQ(w.pauses(), 15u);
}

} // namespace
} // namespace qvr
