// How a component pauses and how long it waits for something outside it (a
// camera coming back, a link coming up). Components take a Waits object
// instead of calling the clock themselves, so tests can run the real code
// paths on a scaled or made-up clock (as the simulated camera takes its time
// in).
#pragma once

#include <cstdint>

namespace qvr {

class Waits {
public:
    virtual ~Waits() = default;

    // A fixed pause: a settle time, the step between two polls.
    virtual void pause_ms(std::uint32_t ms) = 0;
    // The limit of a wait for something outside to happen, as this object
    // wants it waited. Measured with tick_ms().
    virtual std::uint32_t limit_ms(std::uint32_t ms) const = 0;
    // Millisecond tick, wrapping at 2^32 like platform::tick_count(); compare
    // by difference only.
    virtual std::uint32_t tick_ms() const = 0;

    // Milliseconds from `start` (an earlier tick_ms()) to now.
    std::uint32_t since(std::uint32_t start) const { return tick_ms() - start; }
};

// The platform's clock; nothing scaled. Shared, stateless, thread-safe.
Waits& real_waits();

// Pauses multiplied by `factor` (0 to 1), rounded up so that a pause stays a
// pause for any factor above 0. Limits scaled the same way, except that a
// factor of 0 keeps them: with no pauses at all the limits still have to leave
// the other side time to act. Thread-safe.
class ScaledWaits final : public Waits {
public:
    explicit ScaledWaits(double factor);
    double factor() const { return factor_; }

    void pause_ms(std::uint32_t ms) override;
    std::uint32_t limit_ms(std::uint32_t ms) const override;
    std::uint32_t tick_ms() const override;

private:
    std::uint32_t scaled(std::uint32_t ms) const;
    double factor_;
};

} // namespace qvr
