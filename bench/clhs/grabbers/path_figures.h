// Figures of one port's acquire path against the copy routine alone, shared
// by the vendor benchmarks.
//
// Each frame gives a pair: the path (set_acquire_buffer + wait_acquire_buffer
// of one frame: the back-end's calls, its threads, the copy) and the copy
// routine alone on an equivalent frame of the same runtime, timed right before
// or after it (the order alternates), each started under the same conditions.
// Every sample has a wall time and a processor time: the path's is the calling
// thread's plus the port's acquire thread's (the back-ends copy in one of the
// two), the copy's the calling thread's. A runtime's own threads (the
// simulated board's producer, a delivery callback) are not counted.
//
//   overhead          median over the frames of (path processor time - copy
//                     processor time), over the copy's median processor time:
//                     the back-end's own work per frame in units of the copy
//                     (the goal: at most 0.10). Time a thread spends waiting
//                     for a processor that another program holds is nobody's
//                     work, so a busy machine does not move it.
//   overhead_wall     the same with wall times: the wake-ups of the back-end's
//                     threads as they came, waiting for a processor included.
//   overhead_fastest  fastest path / fastest copy - 1 (the undisturbed frames).
//   path_ms, copy_ms, path_cpu_ms, copy_cpu_ms   medians; fps of the path.
//   allocs_per_frame  heap allocations per frame during the path by the threads
//                     that run it: the calling thread (the back-end's calls and
//                     the runtime's calls they make) and the port's acquire
//                     thread (goal 0).
//   process_allocs_per_frame   the same for every thread of the process: also
//                     what a simulated runtime's own threads allocate (for
//                     example a producer asking the rig for the camera's
//                     state), which a real grabber's runtime would not do in
//                     this process's heap.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/thread.h"
#include "tests/support/alloc_count.h"

namespace qvr::bench {

class PathRecorder {
public:
    explicit PathRecorder(std::size_t frames) {
        path_wall_.reserve(frames);
        path_cpu_.reserve(frames);
        copy_wall_.reserve(frames);
        copy_cpu_.reserve(frames);
    }

    // Times one frame through the path; `worker` is the thread id of the
    // port's acquire thread (0: none). False when `frame` failed.
    template <typename Frame> bool path(Frame&& frame, int worker) {
        const std::uint64_t cpu0 = cpu(self_) + cpu(worker);
        const long process = test_support::heap_allocations();
        const long threads =
            test_support::thread_allocations(self_) + test_support::thread_allocations(worker);
        const auto t0 = Clock::now();
        const bool ok = frame();
        const auto t1 = Clock::now();
        allocations_ += test_support::thread_allocations(self_) +
                        test_support::thread_allocations(worker) - threads;
        process_allocations_ += test_support::heap_allocations() - process;
        const std::uint64_t cpu1 = cpu(self_) + cpu(worker);
        path_wall_.push_back(ns(t0, t1));
        path_cpu_.push_back(static_cast<double>(cpu1 - cpu0));
        return ok;
    }

    // Times the copy routine alone.
    template <typename Copy> void copy(Copy&& routine) {
        const std::uint64_t cpu0 = cpu(self_);
        const auto t0 = Clock::now();
        routine();
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        const std::uint64_t cpu1 = cpu(self_);
        copy_wall_.push_back(ns(t0, t1));
        copy_cpu_.push_back(static_cast<double>(cpu1 - cpu0));
    }

    void report(benchmark::State& state) const {
        const std::size_t n = std::min(path_wall_.size(), copy_wall_.size());
        if (n == 0) {
            return;
        }
        std::vector<double> wall_diff(n), cpu_diff(n);
        for (std::size_t i = 0; i < n; ++i) {
            wall_diff[i] = path_wall_[i] - copy_wall_[i];
            cpu_diff[i] = path_cpu_[i] - copy_cpu_[i];
        }
        const double copy_wall = median(copy_wall_);
        const double copy_cpu = median(copy_cpu_);
        const double path_wall = median(path_wall_);
        if (copy_wall <= 0 || copy_cpu <= 0) {
            return;
        }
        state.counters["overhead"] = median(cpu_diff) / copy_cpu;
        state.counters["overhead_wall"] = median(wall_diff) / copy_wall;
        state.counters["overhead_fastest"] =
            *std::min_element(path_wall_.begin(), path_wall_.end()) /
                *std::min_element(copy_wall_.begin(), copy_wall_.end()) -
            1.0;
        state.counters["path_ms"] = path_wall / 1e6;
        state.counters["copy_ms"] = copy_wall / 1e6;
        state.counters["path_cpu_ms"] = median(path_cpu_) / 1e6;
        state.counters["copy_cpu_ms"] = copy_cpu / 1e6;
        state.counters["fps"] = 1e9 / path_wall;
        state.counters["allocs_per_frame"] =
            static_cast<double>(allocations_) / static_cast<double>(path_wall_.size());
        state.counters["process_allocs_per_frame"] =
            static_cast<double>(process_allocations_) / static_cast<double>(path_wall_.size());
    }

private:
    using Clock = std::chrono::steady_clock;

    static double ns(Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::nano>(b - a).count();
    }
    static std::uint64_t cpu(int thread) {
        return thread > 0 ? platform::thread_cpu_time_ns(thread) : 0;
    }
    static double median(std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    }

    const int self_ = platform::current_thread_id();
    std::vector<double> path_wall_, path_cpu_, copy_wall_, copy_cpu_;
    long allocations_ = 0;
    long process_allocations_ = 0;
};

} // namespace qvr::bench
