/*
 * Supplies the Waits clocks: a shared pass-through one on the platform clock, and ScaledWaits,
 * which shortens pauses and limits by a factor but keeps the real tick.
 */
#include "common/waits.h"

#include <algorithm>
#include <cmath>

#include "platform/clock.h"

namespace qvr {
namespace {

class RealWaits final : public Waits {
public:
    void pause_ms(std::uint32_t ms) override { platform::sleep_ms(ms); }
    std::uint32_t limit_ms(std::uint32_t ms) const override { return ms; }
    std::uint32_t tick_ms() const override { return platform::tick_count(); }
};

} // namespace

Waits& real_waits() {
    static RealWaits waits;
    return waits;
}

ScaledWaits::ScaledWaits(double factor)
    : factor_(std::isfinite(factor) ? std::clamp(factor, 0.0, 1.0) : 1.0) {}

std::uint32_t ScaledWaits::scaled(std::uint32_t ms) const {
    if (factor_ >= 1.0 || ms == 0)
        return ms;
    // Rounding up keeps short pauses alive: 5 ms at factor 0.1 gives 0.5, hence 1 ms; only factor
    // 0 yields 0.
    return static_cast<std::uint32_t>(std::ceil(ms * factor_));
}

void ScaledWaits::pause_ms(std::uint32_t ms) {
    if (const std::uint32_t s = scaled(ms); s > 0)
        platform::sleep_ms(s);
}

std::uint32_t ScaledWaits::limit_ms(std::uint32_t ms) const {
    return factor_ == 0.0 ? ms : scaled(ms);
}

std::uint32_t ScaledWaits::tick_ms() const {
    return platform::tick_count();
}

} // namespace qvr
