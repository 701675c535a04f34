// Clocks on POSIX: CLOCK_MONOTONIC in nanoseconds for both the counter and
// the tick, so the two never disagree and neither jumps with the wall clock.
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <sched.h>
#include <time.h>

namespace qvr::platform {

namespace {

std::uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// Added to every tick_count() value; 0 until QVR_TICK_BIAS or set_tick_bias() gives one.
std::atomic<std::uint32_t> g_tick_bias{0};
std::once_flag g_tick_bias_from_env;

void load_tick_bias_from_env() {
    std::call_once(g_tick_bias_from_env, [] {
        const char* text = std::getenv("QVR_TICK_BIAS");
        if (text == nullptr || *text == '\0') {
            return;
        }
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(text, &end, 10);
        // Taken only when the whole text is a decimal number that fits 64 bits; a larger value
        // keeps its low 32 bits, e.g. 4294967297 becomes 1.
        if (errno == 0 && end != nullptr && *end == '\0') {
            g_tick_bias.store(static_cast<std::uint32_t>(value), std::memory_order_relaxed);
        }
    });
}

DateTime from_tm(const std::tm& t, int millisecond) {
    DateTime d;
    // tm counts years from 1900 and months from 0, so both are shifted; weekday keeps tm's 0 for
    // Sunday.
    d.year = t.tm_year + 1900;
    d.month = t.tm_mon + 1;
    d.day = t.tm_mday;
    d.hour = t.tm_hour;
    d.minute = t.tm_min;
    d.second = t.tm_sec;
    d.millisecond = millisecond;
    d.weekday = t.tm_wday;
    return d;
}

DateTime broken_down(std::int64_t seconds, int millisecond, bool local) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm parts{};
    // The _r forms: the plain ones share one buffer across threads.
    const bool ok =
        local ? ::localtime_r(&t, &parts) != nullptr : ::gmtime_r(&t, &parts) != nullptr;
    // A time the C library cannot break down yields a default DateTime.
    return ok ? from_tm(parts, millisecond) : DateTime{};
}

DateTime now(bool local) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return broken_down(ts.tv_sec, static_cast<int>(ts.tv_nsec / 1000000), local);
}

} // namespace

DateTime utc_now() {
    return now(false);
}
DateTime local_now() {
    return now(true);
}
DateTime utc_from_epoch(std::int64_t seconds) {
    return broken_down(seconds, 0, false);
}
DateTime local_from_epoch(std::int64_t seconds) {
    return broken_down(seconds, 0, true);
}

std::uint64_t performance_counter() {
    return monotonic_ns();
}

std::uint64_t performance_frequency() {
    return 1000000000u;
}

std::uint32_t tick_count() {
    load_tick_bias_from_env();
    // Monotonic milliseconds cut to 32 bits, so the count wraps after about 49.7 days; adding the
    // bias wraps the same way, as unsigned arithmetic.
    const auto ms = static_cast<std::uint32_t>(monotonic_ns() / 1000000u);
    return ms + g_tick_bias.load(std::memory_order_relaxed);
}

void set_tick_bias(std::uint32_t bias) {
    load_tick_bias_from_env(); // so a later first tick_count() cannot overwrite this
    g_tick_bias.store(bias, std::memory_order_relaxed);
}

void sleep_ms(std::uint32_t ms) {
    // A zero wait still gives up the processor once instead of returning at once.
    if (ms == 0) {
        ::sched_yield();
        return;
    }
    timespec left{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
    // nanosleep writes the time still left into left, so after a signal the loop sleeps only the
    // remainder.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace qvr::platform
