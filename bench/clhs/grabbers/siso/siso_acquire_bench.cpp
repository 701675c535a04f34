// One Silicon Software port's full acquire path at time scale 0 for a
// 4096 x 3072 Mono12p frame (one port, MSB): a caller buffer handed over,
// the port taking the image from the runtime's ring (it is there already, so
// in the caller's thread), the line copy unpacking it into the caller's
// buffer, the image given back and the buffer returned; against the copy
// routine alone on a frame of the same ring, the two interleaved frame by
// frame in one run (figures: path_figures.h).
//
// The simulated board fills its ring with streaming stores on this machine's
// own cores, as a DMA engine leaves frames in memory and not in a cache.
// Before each timing the ring is let fill up, so neither timing shares the
// processor or the memory with the simulated board. Both read the oldest
// image of the full ring, each an image nobody has read before: the path
// takes it, the copy alone copies it and then lets it go through the path
// untimed. (Reading the newest image instead, as this benchmark once did,
// made the copy alone 5-30 % faster on this machine, the same kernel on an
// image in another state of the memory system.) The
// camera stamps nothing into its frames, so the simulated board does no
// per-frame work that allocates: every allocation counted is the back-end's
// or the runtime's path for one image.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/clhs/grabbers/path_figures.h"
#include "bench/sim/runtimes/siso/siso_bench_rig.h"
#include "clhs/acquisition/image_copy.h"
#include "clhs/grabbers/siso/Csiso_grabber.h"
#include "clhs/grabbers/siso/Csiso_grabber_port.h"
#include "clhs/grabbers/siso/Csiso_lib.h"
#include "sim/rig/machine_client.h"

namespace {

using namespace qvr;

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
    // All buffers of the ring hold a frame that is not taken yet.
    auto ring_full = [&] {
        std::uint32_t fill = 0;
        for (int i = 0; i < 20000 && fill < 100; ++i) {
            lib.Fg_getParameterWithType(grabber.fg_handle(), FG_FILLLEVEL, &fill, 0,
                                        FG_PARAM_TYPE_UINT32);
            if (fill < 100) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        return fill >= 100;
    };
    // Warm up: every cycled picture made, the caches and threads warm.
    frameindex_t taken = 0;
    for (int i = 0; i < 10; ++i, ++taken) {
        if (!ring_full() || !one_frame()) {
            state.SkipWithError("no image");
            return;
        }
    }
    const clhs::CopyParams params = port.copy_params();
    bench::PathRecorder recorder(static_cast<std::size_t>(state.max_iterations));
    bool ok = true;
    auto time_path = [&] {
        ok = ok && ring_full();
        ok = ok && recorder.path(one_frame, port.acquire_thread_id());
        ++taken;
    };
    auto time_copy = [&] {
        ok = ok && ring_full();
        // Images count from 1; the full ring holds taken + 1 and the ones after:
        // the copy reads the oldest, as the path would.
        const auto* oldest = static_cast<const std::uint8_t*>(
            lib.Fg_getImagePtrEx(grabber.fg_handle(), taken + 1, 0, port.memory()));
        ok = ok && oldest != nullptr;
        if (ok) {
            recorder.copy([&] { clhs::image_copy(params, oldest, out.data(), 1, 0, nullptr); });
        }
        // That image leaves the ring untimed: the path never reads a frame
        // the copy alone has just brought into the caches.
        ok = ok && one_frame();
        ++taken;
    };
    bool path_first = true;
    for (auto _ : state) {
        if (path_first) {
            time_path();
            time_copy();
        } else {
            time_copy();
            time_path();
        }
        path_first = !path_first;
        if (!ok) {
            state.SkipWithError("image failed");
            break;
        }
    }
    port.stop_acquisition();
    port.end_acquire_thread();
    grabber.Close();
    if (ok) {
        recorder.report(state);
    }
}
BENCHMARK(BM_SisoAcquirePath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(400);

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
        const std::uint64_t before = static_cast<std::uint64_t>(
            test_support::thread_allocations(platform::current_thread_id()));
        Fg_Struct* fg = lib.Fg_InitEx("Acq_DualCLHSx1AreaRAW", 0, 0);
        seen += static_cast<std::uint64_t>(
                    test_support::thread_allocations(platform::current_thread_id())) -
                before;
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
