// What the register round-trip benchmarks of the simulated machine share:
// the rig's own protocol spoken on a raw socket (the baseline), medians of
// timed calls, and the paired timing of a candidate against that baseline.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/qvr_telegram.h"
#include "platform/local_socket.h"
#include "sim/rig/protocol.h"

namespace qvr::bench {

using Clock = std::chrono::steady_clock;

inline double elapsed_ns(Clock::time_point since) {
    return std::chrono::duration<double, std::nano>(Clock::now() - since).count();
}

inline double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// One rig operation as raw frames: true when the rig answered Ok.
inline bool raw_round_trip(platform::LocalSocket& s, const std::vector<std::uint8_t>& payload,
                           std::vector<std::uint8_t>& in) {
    return sim::rig::send_frame(s, payload, 5000) == platform::IoResult::Ok &&
           sim::rig::recv_frame(s, in, sim::rig::kMaxResponseFrame, 5000) ==
               platform::IoResult::Ok &&
           in.size() >= 5 && telegram::get_u32(in.data() + 1) == 0;
}

// Times `candidate` against `raw` (each a call returning true on success):
// both warmed up first (connections, server threads, caches), then one of
// each per iteration in alternating order, so neither always runs warm.
// Sets the counters raw_us, `candidate_counter` (microseconds, medians) and
// ratio (candidate over raw). False, with the benchmark's error set, when a
// call failed.
template <typename Raw, typename Candidate>
bool time_against_raw(benchmark::State& state, Raw&& raw, Candidate&& candidate,
                      const std::string& candidate_counter) {
    std::vector<double> raw_ns, candidate_ns;
    auto timed = [](auto& call, std::vector<double>& times) {
        const auto t0 = Clock::now();
        const bool ok = call();
        times.push_back(elapsed_ns(t0));
        return ok;
    };
    for (int i = 0; i < 200; ++i) {
        if (!raw() || !candidate()) {
            state.SkipWithError("round trip failed");
            return false;
        }
    }
    bool candidate_first = false;
    for (auto _ : state) {
        candidate_first = !candidate_first;
        const bool ok = candidate_first ? timed(candidate, candidate_ns) && timed(raw, raw_ns)
                                        : timed(raw, raw_ns) && timed(candidate, candidate_ns);
        if (!ok) {
            state.SkipWithError("round trip failed");
            return false;
        }
    }
    const double raw_median = median(raw_ns);
    const double candidate_median = median(candidate_ns);
    if (raw_median > 0) {
        state.counters["raw_us"] = raw_median / 1000.0;
        state.counters[candidate_counter] = candidate_median / 1000.0;
        state.counters["ratio"] = candidate_median / raw_median;
    }
    return true;
}

} // namespace qvr::bench
