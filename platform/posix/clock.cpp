// Clocks on POSIX: CLOCK_MONOTONIC in nanoseconds for both the counter and
// the tick, so the two never disagree and neither jumps with the wall clock.
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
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
        if (errno == 0 && end != nullptr && *end == '\0') {
            g_tick_bias.store(static_cast<std::uint32_t>(value), std::memory_order_relaxed);
        }
    });
}

}  // namespace

std::uint64_t performance_counter() { return monotonic_ns(); }

std::uint64_t performance_frequency() { return 1000000000u; }

std::uint32_t tick_count() {
    load_tick_bias_from_env();
    const auto ms = static_cast<std::uint32_t>(monotonic_ns() / 1000000u);
    return ms + g_tick_bias.load(std::memory_order_relaxed);
}

void set_tick_bias(std::uint32_t bias) {
    load_tick_bias_from_env();  // so a later first tick_count() cannot overwrite this
    g_tick_bias.store(bias, std::memory_order_relaxed);
}

void sleep_ms(std::uint32_t ms) {
    if (ms == 0) {
        ::sched_yield();
        return;
    }
    timespec left{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace qvr::platform
