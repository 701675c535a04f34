// One KAYA port's whole acquire path against the copy routine alone, in the
// same run: a 4096 x 3072 Mono12p camera on one port at time scale 0, frames
// from the simulated runtime's buffers (runtime buffer -> copy routine ->
// caller buffer through set_acquire_buffer / wait_acquire_buffer), and the
// port's own line copy of the runtime's newest buffer into the same caller
// buffer, the two interleaved frame by frame (figures: path_figures.h). Each
// timing starts when the runtime has two frames queued and its producer is
// idle, so that neither the simulated camera's frame time nor its memory
// traffic is counted as the back-end's, and with the caches flushed, so that
// both copies read the frame from memory.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench/clhs/grabbers/path_figures.h"
#include "bench/sim/runtimes/kaya/kaya_bench_rig.h"
#include "clhs/acquisition/image_copy.h"
#include "clhs/grabbers/kaya/Ckaya_grabber.h"
#include "platform/thread.h"

namespace {

using namespace qvr;
using namespace qvr::clhs;

// No pauses: the set-up's link waits need none at time scale 0.
class NoPauses final : public Waits {
public:
    void pause_ms(std::uint32_t ms) override { now_ += ms; }
    std::uint32_t limit_ms(std::uint32_t ms) const override { return ms; }
    std::uint32_t tick_ms() const override { return now_.load(); }

private:
    std::atomic<std::uint32_t> now_{0};
};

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
    bench::PathRecorder recorder(static_cast<std::size_t>(state.max_iterations));
    bool ok = true;
    // Time the back-end, not the simulated camera: start once the runtime
    // has its frames ready and its producer is idle.
    const auto ready = [&] {
        while (port->queued_buffers() < 2) {
            std::this_thread::yield();
        }
        evict();
    };
    const auto time_path = [&] {
        ready();
        ok = ok && recorder.path(path_once, port->acquire_thread_id());
    };
    const auto time_copy = [&] {
        ready();
        const void* in = last_frame();
        recorder.copy([&] { port->image_copy(in, out.data(), port->copy_param); });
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
    if (ok) {
        recorder.report(state);
    }
    port->end_acquire_thread();
    grabber.Close();
}
BENCHMARK(BM_KayaAcquirePath)->Iterations(100)->UseRealTime();

} // namespace
