// One Silicon Software port's full acquire path at time scale 0 for a
// 4096 x 3072 Mono12p frame (one port, MSB): a caller buffer handed over,
// the acquire thread taking the image from the runtime's ring, the line copy
// unpacking it into the caller's buffer, the image given back and the buffer
// returned; against the copy routine alone on the same frame (copies of it
// as many as the ring has buffers, as cold in memory as the ring's), the two
// interleaved frame by frame in one run.
//
// The simulated board fills its ring with a memcpy per frame on this
// machine's own cores; before each timed frame the ring is let fill up, so
// the figures measure the back-end, not the simulation. The camera stamps
// nothing into its frames, so the simulated board does no per-frame work
// that allocates: every allocation counted is the back-end's or the
// runtime's path for one image.
//
//   overhead          fastest path / fastest copy - 1: what the back-end adds
//                     per frame. The path hands the buffer to the acquire
//                     thread and back (two thread wake-ups); on a machine whose
//                     cores are all busy those wake-ups wait for a core, which
//                     the fastest frames are spared, so they show the cost.
//   overhead_median   the same with medians, wake-ups included as they came
//   us_beyond_copy    fastest path - fastest copy, in microseconds
//   thread_round_trip_us  a hand-over to another thread and back with the
//                     platform's events alone (median), measured in the same
//                     loop: what the two wake-ups cost on this machine now
//   allocs_per_frame  heap allocations of the whole process per frame on the path
//                     (operator new replaced for the program:
//                     tests/clhs/acquisition/gs_alloc_count.cpp)
//   fps, path_ms, copy_ms  (medians)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/sim/runtimes/siso/siso_bench_rig.h"
#include "clhs/acquisition/image_copy.h"
#include "clhs/grabbers/siso/Csiso_grabber.h"
#include "clhs/grabbers/siso/Csiso_grabber_port.h"
#include "clhs/grabbers/siso/Csiso_lib.h"
#include "platform/sync.h"
#include "sim/rig/machine_client.h"
#include "tests/clhs/acquisition/gs_alloc_count.h"

namespace {

using namespace qvr;
using Clock = std::chrono::steady_clock;

constexpr const char* kRig = R"(
[board]
name = siso0
vendor = siso
[camera]
serial = 3
interface = jov_clhs
cable0 = siso0:0
width = 4096
height = 3072
pixel_type = mono12p
bits_per_pixel = 12
)";
constexpr int kWidth = 4096;
constexpr int kHeight = 3072;

double elapsed_ns(Clock::time_point since) {
    return std::chrono::duration<double, std::nano>(Clock::now() - since).count();
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// One hand-over to another thread and back with the platform's events, as
// the port protocol makes one per frame (ImageSetEvent, ImageDoneEvent).
class RoundTrip {
public:
    RoundTrip() {
        there_ = platform::Event::create(false, false);
        back_ = platform::Event::create(false, false);
        peer_ = std::thread([this] {
            while (there_.wait(platform::kWaitInfinite) == platform::WaitResult::Signaled &&
                   !stop_.load()) {
                back_.set();
            }
        });
    }
    ~RoundTrip() {
        stop_.store(true);
        there_.set();
        peer_.join();
    }
    double once_ns() {
        const auto t0 = Clock::now();
        there_.set();
        back_.wait(platform::kWaitInfinite);
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }

private:
    platform::Event there_, back_;
    std::atomic<bool> stop_{false};
    std::thread peer_;
};

void BM_SisoAcquirePath(benchmark::State& state) {
    bench::BenchRig rig(kRig);
    if (!rig.ok()) {
        state.SkipWithError(rig.error().c_str());
        return;
    }
    // Cycled pictures: the simulated camera costs a copy per frame, not a picture.
    sim::machine::MachineClient control(rig.socket());
    control.set_board_value(0, "frame_cycle", "4");

    clhs::Csiso_lib lib;
    if (lib.LoadLib_fg() != QVR_NOERROR || lib.LoadLib_sgc() != QVR_NOERROR) {
        state.SkipWithError("runtime missing");
        return;
    }
    clhs::Csiso_grabber grabber(0, &lib);
    if (grabber.Open(0, 1, "Acq_DualCLHSx1AreaRAW") != QVR_NOERROR ||
        grabber.SgcInitMaster(0) != QVR_NOERROR) {
        state.SkipWithError("board did not open");
        return;
    }
    clhs::Csiso_grabber_port& port = *grabber.siso_port(0);
    port.read_port_id();
    port.pixel_type = clhs::PT_MONO12P;
    port.format_code = clhs::FORMAT_MSB;
    port.bits_per_pixel = 12;
    std::vector<std::uint16_t> out(std::size_t{kWidth} * kHeight);
    auto one_frame = [&] {
        return port.set_acquire_buffer(out.data()) == QVR_NOERROR &&
               port.wait_acquire_buffer(10000) == QVR_NOERROR &&
               port.get_acquire_status() == QVR_NOERROR;
    };
    if (port.set_acquire_size(kWidth, kHeight, 1) != QVR_NOERROR ||
        port.begin_acquire_thread() != QVR_NOERROR || port.start_acquisition() != QVR_NOERROR) {
        state.SkipWithError("acquisition did not start");
        return;
    }
    // Warm up (every cycled picture made), then keep one frame of the ring
    // as the copy routine's own input.
    for (int i = 0; i < 10; ++i) {
        if (!one_frame()) {
            state.SkipWithError("no image");
            return;
        }
    }
    port.stop_acquisition();
    // As many copies of the frame as the ring has buffers, taken in turn like
    // the ring's: the copy alone reads memory as cold as the path does.
    std::vector<std::vector<std::uint8_t>> frames(static_cast<std::size_t>(port.allocated_buffers));
    const auto* ring = static_cast<const std::uint8_t*>(
        lib.Fg_getImagePtrEx(grabber.fg_handle(), 1, 0, port.memory()));
    for (auto& f : frames) {
        f.assign(ring, ring + port.dma_length);
    }
    port.start_acquisition();
    for (int i = 0; i < 10; ++i) {
        one_frame();
    }
    const clhs::CopyParams params = port.copy_params();

    std::vector<double> path_ns, copy_ns, trip_ns;
    path_ns.reserve(4096);
    copy_ns.reserve(4096);
    trip_ns.reserve(4096);
    RoundTrip trip;
    std::uint64_t allocations = 0;
    auto ring_full = [&] {
        std::uint32_t fill = 0;
        for (int i = 0; i < 20000 && fill < 100; ++i) {
            lib.Fg_getParameterWithType(grabber.fg_handle(), FG_FILLLEVEL, &fill, 0,
                                        FG_PARAM_TYPE_UINT32);
            if (fill < 100) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
    };
    for (auto _ : state) {
        ring_full();
        const std::uint64_t before = static_cast<std::uint64_t>(test_support::heap_allocations());
        const auto t0 = Clock::now();
        const bool ok = one_frame();
        path_ns.push_back(elapsed_ns(t0));
        allocations += static_cast<std::uint64_t>(test_support::heap_allocations()) - before;
        if (!ok) {
            state.SkipWithError("image failed");
            break;
        }
        const std::vector<std::uint8_t>& frame = frames[path_ns.size() % frames.size()];
        const auto t1 = Clock::now();
        const std::uint32_t copied =
            clhs::image_copy(params, frame.data(), out.data(), 1, 0, nullptr);
        copy_ns.push_back(elapsed_ns(t1));
        benchmark::DoNotOptimize(copied);
        benchmark::ClobberMemory();
        trip_ns.push_back(trip.once_ns());
    }
    port.stop_acquisition();
    port.end_acquire_thread();
    grabber.Close();
    const double path = median(path_ns);
    const double copy = median(copy_ns);
    const double fastest_path = *std::min_element(path_ns.begin(), path_ns.end());
    const double fastest_copy = *std::min_element(copy_ns.begin(), copy_ns.end());
    if (copy > 0 && fastest_copy > 0 && state.iterations() > 0) {
        state.counters["overhead"] = fastest_path / fastest_copy - 1.0;
        state.counters["overhead_median"] = path / copy - 1.0;
        state.counters["us_beyond_copy"] = (fastest_path - fastest_copy) / 1e3;
        state.counters["thread_round_trip_us"] = median(trip_ns) / 1e3;
        state.counters["path_ms"] = path / 1e6;
        state.counters["copy_ms"] = copy / 1e6;
        state.counters["fps"] = 1e9 / path;
        state.counters["allocs_per_frame"] =
            static_cast<double>(allocations) / static_cast<double>(state.iterations());
    }
}
BENCHMARK(BM_SisoAcquirePath)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The counter sees the runtime's allocations too: opening a board allocates.
void BM_SisoAllocationsAreCounted(benchmark::State& state) {
    bench::BenchRig rig(kRig);
    clhs::Csiso_lib lib;
    if (!rig.ok() || lib.LoadLib_fg() != QVR_NOERROR) {
        state.SkipWithError("no rig or runtime");
        return;
    }
    std::uint64_t seen = 0;
    for (auto _ : state) {
        const std::uint64_t before = static_cast<std::uint64_t>(test_support::heap_allocations());
        Fg_Struct* fg = lib.Fg_InitEx("Acq_DualCLHSx1AreaRAW", 0, 0);
        seen += static_cast<std::uint64_t>(test_support::heap_allocations()) - before;
        if (fg == nullptr) {
            state.SkipWithError("board did not open");
            break;
        }
        lib.Fg_FreeGrabber(fg);
    }
    state.counters["allocs_per_open"] =
        state.iterations() > 0 ? static_cast<double>(seen) / state.iterations() : 0;
}
BENCHMARK(BM_SisoAllocationsAreCounted)->Iterations(20);

} // namespace
