// One KAYA port's whole acquire path against the copy routine alone, in the
// same run: a 4096 x 3072 Mono12p camera on one port at time scale 0, frames
// from the simulated runtime's buffers (runtime buffer -> copy routine ->
// caller buffer through set_acquire_buffer / wait_acquire_buffer), and the
// port's own line copy of the same runtime buffer into the same caller
// buffer, timed interleaved. Each timing starts when the runtime has two
// frames queued and its producer is idle, so that neither the simulated
// camera's frame time nor its memory traffic is counted as the back-end's,
// and with the caches flushed, so that both copies read the frame from
// memory.
//
// Counters: "overhead" = fastest path time over fastest copy time, less 1
// (goal: at most 0.10): on a shared two-core machine the simulated camera's
// producer and other processes take the processor in the middle of many
// frames, so the undisturbed runs show what the back-end adds;
// "overhead_median" is the same of the medians, for the record.
// "allocs_per_frame" = heap allocations of the whole process (back-end and
// runtime) per frame through the path (goal: 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "bench/sim/runtimes/kaya/kaya_bench_rig.h"
#include "clhs/acquisition/image_copy.h"
#include "clhs/grabbers/kaya/Ckaya_grabber.h"
#include "platform/thread.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
} // namespace

// Every allocation of the process is counted; the pairs below are malloc and
// free underneath, which the compiler cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n != 0 ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace qvr;
using namespace qvr::clhs;
using Clock = std::chrono::steady_clock;

// No pauses: the set-up's link waits need none at time scale 0.
class NoPauses final : public Waits {
public:
    void pause_ms(std::uint32_t ms) override { now_ += ms; }
    std::uint32_t limit_ms(std::uint32_t ms) const override { return ms; }
    std::uint32_t tick_ms() const override { return now_.load(); }

private:
    std::atomic<std::uint32_t> now_{0};
};

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void BM_KayaAcquirePath(benchmark::State& state) {
    constexpr int kWidth = 4096, kHeight = 3072;
    bench::KayaBenchRig rig("[camera]\nserial = 3\ninterface = jov_clhs\nwidth = 4096\n"
                            "height = 3072\npixel_type = mono12p\nbits_per_pixel = 12\n"
                            "pattern = static\ncable0 = kaya0:0\n");
    Ckaya_lib lib;
    NoPauses waits;
    if (!rig.error().empty() || lib.LoadLib_fg() != QVR_NOERROR || lib.scan_devices() < 1) {
        state.SkipWithError(("no rig or runtime " + rig.error()).c_str());
        return;
    }
    Ckaya_grabber grabber(0, &lib, {}, waits);
    const int ports[] = {0};
    if (grabber.Open(0, 1) != QVR_NOERROR || grabber.start_connection() != QVR_NOERROR ||
        grabber.wait_connection() != QVR_NOERROR ||
        grabber.set_camera_single_ports(0, 1, ports) != QVR_NOERROR ||
        grabber.scan_camera_linear() != QVR_NOERROR) {
        state.SkipWithError("board not set up");
        return;
    }
    Ckaya_grabber_port* port = grabber.kaya_port(0);
    port->pixel_type = PT_MONO12P;
    port->format_code = FORMAT_MSB;
    port->bits_per_pixel = 12;
    if (port->set_acquire_size(kWidth, kHeight, 1) != QVR_NOERROR || port->stream_handle() == 0 ||
        port->begin_acquire_thread() != QVR_NOERROR || port->start_acquisition() != QVR_NOERROR) {
        state.SkipWithError("acquisition not started");
        return;
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(kWidth) * kHeight * 2);
    const auto path_once = [&] {
        return port->set_acquire_buffer(out.data()) == QVR_NOERROR &&
               port->wait_acquire_buffer(10000) == QVR_NOERROR &&
               port->get_acquire_status() == QVR_NOERROR;
    };
    // Both timings start with the frame out of the caches, as a frame the
    // grabber wrote a while ago is.
    std::vector<std::uint8_t> scratch(std::size_t{96} << 20);
    std::uint8_t fill = 0;
    const auto evict = [&] {
        std::fill(scratch.begin(), scratch.end(), ++fill);
        benchmark::DoNotOptimize(scratch.data());
    };
    // Warm up; the runtime's first buffer then serves as the copy's input.
    for (int i = 0; i < 4; ++i) {
        if (!path_once()) {
            state.SkipWithError("no image");
            return;
        }
    }
    // The copy alone reads the frame the runtime filled last, as fresh from
    // the producer as the one the path takes.
    const auto last_frame = [&] {
        const int index = lib.KYFG_StreamGetFrameIndex(port->stream_handle());
        return lib.KYFG_StreamGetPtr(port->stream_handle(),
                                     static_cast<std::uint32_t>(index < 0 ? 0 : index));
    };
    // The host thread above the simulated producer and the machine's other
    // work, where the process may raise itself (best effort).
    platform::set_current_thread_priority(platform::ThreadPriority::Highest);
    std::vector<double> path_ns, copy_ns;
    std::uint64_t allocations = 0;
    std::uint64_t frames = 0;
    bool path_first = false;
    for (auto _ : state) {
        path_first = !path_first;
        for (int turn = 0; turn < 2; ++turn) {
            // Time the back-end, not the simulated camera: start once the
            // runtime has its frames ready and its producer is idle.
            while (port->queued_buffers() < 2) {
                std::this_thread::yield();
            }
            evict();
            const auto t0 = Clock::now();
            if ((turn == 0) == path_first) {
                const std::uint64_t before = g_allocations.load();
                if (!path_once()) {
                    state.SkipWithError("image failed");
                    break;
                }
                allocations += g_allocations.load() - before;
                ++frames;
                path_ns.push_back(
                    std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
            } else {
                const void* in = last_frame();
                const auto c0 = Clock::now();
                benchmark::DoNotOptimize(port->image_copy(in, out.data(), port->copy_param));
                copy_ns.push_back(
                    std::chrono::duration<double, std::nano>(Clock::now() - c0).count());
                continue;
            }
        }
    }
    const double copy = median(copy_ns);
    if (copy > 0 && frames > 0) {
        const double fastest_copy = *std::min_element(copy_ns.begin(), copy_ns.end());
        const double fastest_path = *std::min_element(path_ns.begin(), path_ns.end());
        state.counters["path_ms"] = median(path_ns) / 1e6;
        state.counters["copy_ms"] = copy / 1e6;
        state.counters["overhead_median"] = median(path_ns) / copy - 1.0;
        state.counters["overhead"] = fastest_path / fastest_copy - 1.0;
        state.counters["allocs_per_frame"] =
            static_cast<double>(allocations) / static_cast<double>(frames);
    }
    port->end_acquire_thread();
    grabber.Close();
}
BENCHMARK(BM_KayaAcquirePath)->Iterations(100)->UseRealTime();

} // namespace
