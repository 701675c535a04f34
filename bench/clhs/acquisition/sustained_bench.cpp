// Sustained acquisition through the library's image path: a 4096 x 3072
// Mono12p camera on 1 or 4 ports of a KAYA board at time scale 0 (4 ports
// merged into one stream, each port's acquire thread copying its share), the
// caller keeping four buffers queued with Set_Image_Buffer and queuing each
// again as soon as it is done; the driver thread hands each buffer to every
// port, the ports unpack the runtime's frame to 16 bit into it. The simulated
// runtime cycles frames from memory (throughput mode: a runtime buffer that
// holds its frame already is not written again, as a DMA engine's writes cost
// the host no processor time).
//
// Baseline, in the same run: the copy routine alone on the same frame - the
// ports' line copies of the runtime's buffers (each holding the cycled
// picture, taken in turn as the path takes them) into the caller's buffers in
// turn, one port after the other in one thread (for 4 ports: the whole frame,
// as one copy routine would unpack it).
//
// The two alternate in blocks of kBlock frames: a library block runs from one
// finished frame to the kBlock-th after it; a copy block copies kBlock frames.
//   ratio       the library's frames per second over the copy's (medians of
//               the blocks; goal >= 0.8)
//   ms_per_frame, copy_ms   medians of the blocks, per frame
//   fps         frames per second through the library
//   cpu_ms_per_frame        processor time of the whole process per frame
//                           during the library's blocks
//   allocs_per_frame        heap allocations of the process per frame during
//                           the library's blocks
#include "clhs/acquisition/image_queue.h"
#include "clhs/api/clhs_library.h"
#include "clhs/grabbers/kaya/Ckaya_grabber.h"
#include "platform/app_event.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "sim/rig/machine_client.h"
#include "tests/support/alloc_count.h"
#include "tests/support/temp_folder.h"

#include "bench/sim/runtimes/kaya/kaya_bench_rig.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace qvr;
using namespace qvr::clhs;

namespace {

// Far from the records a discovery would fill first, in case another process
// of the user holds the device-control block.
constexpr int kGrabber = 15;
constexpr int kCamera = 63;
constexpr int kWidth = 4096;
constexpr int kHeight = 3072;
constexpr int kQueued = 4;
constexpr int kBlock = 16;

// No pauses: the set-up's link waits need none at time scale 0.
class NoPauses final : public Waits {
public:
    void pause_ms(std::uint32_t ms) override { now_ += ms; }
    std::uint32_t limit_ms(std::uint32_t ms) const override { return ms; }
    std::uint32_t tick_ms() const override { return now_.load(); }

private:
    std::atomic<std::uint32_t> now_{0};
};

std::string rig_camera(int ports) {
    std::string text = "[camera]\nserial = 3\ninterface = jov_clhs\nwidth = 4096\nheight = 3072\n"
                       "pixel_type = mono12p\nbits_per_pixel = 12\npattern = static\n"
                       "camera_ports = " +
                       std::to_string(ports) + "\nconfigs = " + std::to_string(ports) + "\n";
    for (int p = 0; p < ports; ++p) {
        text += "cable" + std::to_string(p) + " = kaya0:" + std::to_string(p) + "\n";
    }
    return text;
}

double ms(std::uint64_t ticks) {
    return static_cast<double>(ticks) * 1e3 /
           static_cast<double>(platform::performance_frequency());
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// One open camera on `ports` ports of a KAYA board, its driver thread running.
class KayaCamera {
public:
    explicit KayaCamera(int ports) : ports_(ports), rig_(rig_camera(ports)) {
        platform::set_env("QVR_COMMON_APPDATA", appdata_.path()); // no log file: no log lines
        if (!rig_.error().empty()) {
            error_ = "rig: " + rig_.error();
            return;
        }
        // Frames cycled from memory.
        sim::machine::MachineClient(platform::get_env("QVR_SIM_SOCKET").value_or(""))
            .set_board_value(0, "frame_cycle", "1");
        if (library_.attach(nullptr) != QVR_NOERROR || library_.dc()->open() != QVR_NOERROR) {
            error_ = "library did not attach";
            return;
        }
        if (ports > 1) {
            library_.general_bits().fetch_or(KAYA_CHANNEL_MERGED);
        }
        if (lib_.LoadLib_fg() != QVR_NOERROR || lib_.scan_devices() < 1) {
            error_ = "no KAYA runtime";
            return;
        }
        auto owned = std::make_unique<Ckaya_grabber>(kGrabber, &lib_, KayaMutexTimes{}, waits_);
        Ckaya_grabber& g = *owned;
        std::vector<int> list;
        for (int p = 0; p < ports; ++p) {
            list.push_back(p);
        }
        const ErrorWord scanned =
            g.Open(0, 4) != QVR_NOERROR || g.start_connection() != QVR_NOERROR ||
                    g.wait_connection() != QVR_NOERROR
                ? QVR_ERROR_DRIVER_IOFAILURE
            : ports > 1 ? (g.set_camera_merged_ports(0, ports, list.data()) == QVR_NOERROR
                               ? g.scan_camera_merged()
                               : QVR_ERROR_DRIVER_IOFAILURE)
                        : (g.set_camera_single_ports(0, 1, list.data()) == QVR_NOERROR
                               ? g.scan_camera_linear()
                               : QVR_ERROR_DRIVER_IOFAILURE);
        if (scanned != QVR_NOERROR) {
            error_ = "board not set up";
            return;
        }
        grabber_ = owned.get();
        library_.dc()->set_grabber(kGrabber, std::move(owned));
        dc_block& block = *library_.dc()->block();
        for (int p = 0; p < ports; ++p) {
            Ckaya_grabber_port& port = *grabber_->kaya_port(p);
            block.grabber[kGrabber].port[p].flags |= DC_GRABBER_PORT_FLAG_CONNECTED;
            port.camera_index = 0;
            port.pixel_type = PT_MONO12P;
            port.format_code = FORMAT_MSB;
            port.bits_per_pixel = 12;
            if (port.set_acquire_size(kWidth, kHeight, ports) != QVR_NOERROR ||
                port.begin_acquire_thread() != QVR_NOERROR) {
                error_ = "port not set up";
                return;
            }
        }
        entry_ = &library_.entries().at(kCamera);
        {
            std::lock_guard<platform::CriticalSection> hold(library_.entries().lock());
            entry_->camera_number = kCamera;
            entry_->handle = 0x1000 + kCamera;
            entry_->open_count = 1;
            entry_->act_width = kWidth;
            entry_->act_height = kHeight;
            entry_->bits_per_pixel = 12;
            entry_->pixel_type = PT_MONO12P;
            for (int p = 0; p < ports; ++p) {
                entry_->camera_assignment[p] = {kGrabber, p};
            }
            entry_->acquire_port_count = static_cast<std::uint32_t>(ports);
            entry_->entry_flags = library_.dc()->is_master() ? 0 : ENTRY_PORTS_ASSIGNED;
        }
        if (!queue_.allocate_buffer_entries(*entry_, 32) ||
            queue_.create_driver_objects(*entry_) != QVR_NOERROR ||
            queue_.start_driver_thread(*entry_) != QVR_NOERROR) {
            error_ = "driver thread not started";
        }
    }
    ~KayaCamera() {
        if (entry_ != nullptr) {
            queue_.stop_driver_thread(*entry_);
            queue_.close_driver_objects(*entry_);
            queue_.free_buffer_entries(*entry_);
            std::lock_guard<platform::CriticalSection> hold(library_.entries().lock());
            entry_->reset();
        }
        if (grabber_ != nullptr) {
            for (int p = 0; p < ports_; ++p) {
                grabber_->kaya_port(p)->stop_acquisition();
            }
        }
        if (library_.attached()) {
            library_.dc()->close();
            library_.detach();
        }
    }

    const std::string& error() const { return error_; }
    void* handle() const {
        return reinterpret_cast<void*>(static_cast<std::uintptr_t>(entry_->handle));
    }
    Cimage_queue& queue() { return queue_; }
    Ckaya_grabber_port& port(int k) { return *grabber_->kaya_port(k); }
    int ports() const { return ports_; }
    // The runtime's buffers of the camera's stream (the master port's).
    int runtime_buffers() { return port(0).allocated_buffers; }
    const void* runtime_buffer(int index) {
        return lib_.KYFG_StreamGetPtr(port(0).stream_handle(), static_cast<std::uint32_t>(index));
    }

private:
    int ports_;
    bench::KayaBenchRig rig_;
    test_support::TempFolder appdata_{"clhs-sustained-bench"};
    NoPauses waits_;
    Ckaya_lib lib_;
    ClhsLibrary library_;
    Cimage_queue queue_{library_};
    Ckaya_grabber* grabber_ = nullptr;
    driver_entry* entry_ = nullptr;
    std::string error_;
};

struct Buffer {
    platform::AppEvent event = platform::AppEvent::create();
    std::vector<std::uint8_t> bytes;
    std::uint32_t status = 0;
};

void BM_SustainedAcquisition(benchmark::State& state) {
    const int ports = static_cast<int>(state.range(0));
    KayaCamera camera(ports);
    if (!camera.error().empty()) {
        state.SkipWithError(camera.error().c_str());
        return;
    }
    std::vector<Buffer> buffers(kQueued);
    for (Buffer& b : buffers) {
        b.bytes.assign(std::size_t{kWidth} * kHeight * 2, 0);
    }
    bool failed = false;
    auto queue = [&](Buffer& b) {
        failed |= camera.queue().Set_Image_Buffer(
                      camera.handle(), b.event.handle(), 0, 0, 0, 0, b.bytes.data(),
                      static_cast<std::uint32_t>(b.bytes.size()), &b.status) != QVR_NOERROR;
    };
    // kBlock + 1 frames, timed from the first finished one to the last;
    // nothing queued before or left queued after.
    struct Block {
        double ms_per_frame;
        double cpu_ms_per_frame;
        long allocations;
    };
    auto library_block = [&] {
        const long allocations = test_support::heap_allocations();
        int queued = 0;
        for (; queued < kQueued; ++queued) {
            queue(buffers[static_cast<std::size_t>(queued)]);
        }
        std::uint64_t first = 0;
        std::clock_t cpu_first = 0;
        for (int done = 0; done <= kBlock; ++done) {
            Buffer& b = buffers[static_cast<std::size_t>(done % kQueued)];
            failed |= b.event.wait(20000) != platform::WaitResult::Signaled || b.status != 0;
            if (done == 0) {
                first = platform::performance_counter();
                cpu_first = std::clock();
            }
            if (queued <= kBlock) {
                queue(b);
                ++queued;
            }
        }
        return Block{ms(platform::performance_counter() - first) / kBlock,
                     static_cast<double>(std::clock() - cpu_first) * 1e3 / CLOCKS_PER_SEC / kBlock,
                     test_support::heap_allocations() - allocations};
    };
    // The runtime buffers in turn, as the path reads them: every one holds
    // the cycled picture, and each is as far out of the caches as the path
    // finds it.
    int next_frame = 0;
    auto copy_block = [&] {
        const std::uint64_t t0 = platform::performance_counter();
        for (int i = 0; i < kBlock; ++i) {
            const void* frame = camera.runtime_buffer(next_frame);
            next_frame = (next_frame + 1) % camera.runtime_buffers();
            std::uint8_t* out = buffers[static_cast<std::size_t>(i % kQueued)].bytes.data();
            for (int k = 0; k < ports; ++k) {
                Ckaya_grabber_port& port = camera.port(k);
                port.image_copy(frame, out, port.copy_param);
            }
            benchmark::ClobberMemory();
        }
        return ms(platform::performance_counter() - t0) / kBlock;
    };

    library_block(); // the acquisition starts; caches and threads warm up
    bool frames = camera.runtime_buffers() > 0;
    for (int i = 0; i < camera.runtime_buffers(); ++i) {
        frames = frames && camera.runtime_buffer(i) != nullptr;
    }
    if (failed || !frames) {
        state.SkipWithError("no image");
        return;
    }
    std::vector<double> frame_ms, copy_ms, cpu_ms;
    long allocations = 0;
    for (auto _ : state) {
        const Block b = library_block();
        frame_ms.push_back(b.ms_per_frame);
        cpu_ms.push_back(b.cpu_ms_per_frame);
        allocations += b.allocations;
        copy_ms.push_back(copy_block());
        state.SetIterationTime(b.ms_per_frame * 1e-3);
        if (failed) {
            break;
        }
    }
    camera.queue().Cancel_Images(camera.handle());
    if (failed) {
        state.SkipWithError("a frame failed");
        return;
    }
    const double frame = median(frame_ms);
    const double copy = median(copy_ms);
    state.counters["ms_per_frame"] = frame;
    state.counters["copy_ms"] = copy;
    state.counters["fps"] = frame > 0 ? 1e3 / frame : 0;
    state.counters["ratio"] = frame > 0 ? copy / frame : 0;
    state.counters["cpu_ms_per_frame"] = median(cpu_ms);
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * (kBlock + 1));
    // Per iteration (one frame of manual time): one frame's caller bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(buffers[0].bytes.size()));
}

} // namespace

// Argument: the camera's ports.
BENCHMARK(BM_SustainedAcquisition)
    ->ArgName("ports")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(12)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
