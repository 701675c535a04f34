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
inline std::uint32_t ticks_since(std::uint32_t start) {
    return tick_count() - start;
}

// Moves tick_count() by `bias` milliseconds so tests can run code across the
// wrap. The environment variable QVR_TICK_BIAS (decimal) sets the starting bias
// of a process, so whole programs can be started just before the wrap.
void set_tick_bias(std::uint32_t bias);

// A broken-down calendar time (month 1-12, day 1-31, weekday 0 = Sunday).
struct DateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int weekday = 0;
};

// Wall-clock time now, in UTC and in the local time zone.
DateTime utc_now();
DateTime local_now();
// Seconds since 1970-01-01 00:00:00 UTC as a calendar time; millisecond 0.
DateTime utc_from_epoch(std::int64_t seconds);
DateTime local_from_epoch(std::int64_t seconds);

// Sleeps at least `ms` milliseconds (0 gives up the rest of the time slice).
void sleep_ms(std::uint32_t ms);

} // namespace qvr::platform
