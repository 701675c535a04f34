// Clocks and sleeping with the semantics the rest of the system was designed
// around: a high-resolution counter with its frequency, and a 32-bit
// millisecond tick that wraps like GetTickCount.
#pragma once

#include <cstdint>

namespace qvr::platform {

// Monotonic high-resolution counter; counts performance_frequency() per second.
std::uint64_t performance_counter();
std::uint64_t performance_frequency();

// Milliseconds since an arbitrary start, wrapping at 2^32 (about 49.7 days).
// Compare ticks only by difference: `tick_count() - start >= timeout` is right
// across the wrap, `tick_count() >= start + timeout` is not.
std::uint32_t tick_count();

// Milliseconds from `start` (an earlier tick_count()) to now, right across the wrap.
inline std::uint32_t ticks_since(std::uint32_t start) { return tick_count() - start; }

// Moves tick_count() by `bias` milliseconds so tests can run code across the
// wrap. The environment variable QVR_TICK_BIAS (decimal) sets the starting bias
// of a process, so whole programs can be started just before the wrap.
void set_tick_bias(std::uint32_t bias);

// Sleeps at least `ms` milliseconds (0 gives up the rest of the time slice).
void sleep_ms(std::uint32_t ms);

}  // namespace qvr::platform
