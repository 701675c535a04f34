// A made-up clock for tests: pauses return at once and move the clock by
// their length, so code that polls "every 200 ms for 3 s" runs its exact
// number of polls without sleeping. Other threads may read the clock.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/waits.h"

namespace qvr::test {

class ManualWaits final : public Waits {
public:
    explicit ManualWaits(std::uint32_t start = 0) : now_(start) {}

    void pause_ms(std::uint32_t ms) override {
        now_.fetch_add(ms);
        pauses_.fetch_add(1);
    }
    std::uint32_t limit_ms(std::uint32_t ms) const override { return ms; }
    std::uint32_t tick_ms() const override { return now_.load(); }

    // Moves the clock without a pause (time spent elsewhere).
    void advance(std::uint32_t ms) { now_.fetch_add(ms); }
    // How many pauses were taken, and their total.
    std::uint32_t pauses() const { return pauses_.load(); }

private:
    std::atomic<std::uint32_t> now_;
    std::atomic<std::uint32_t> pauses_{0};
};

} // namespace qvr::test
