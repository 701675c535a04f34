// The hand-over of one frame through the image path: Set_Image_Buffer queues
// a caller buffer, the driver thread hands it to the port, the port's acquire
// thread takes a frame that is ready at once and copies it with the line copy
// routine, the driver thread sets the caller's event.
//
// Baselines, measured in the same run: the copy routine alone on the same
// frame into the same buffers ("copy_us"), and the least a hand-over to
// another thread and back costs with the platform's events
// ("thread_round_trip_us"; the port protocol needs one per frame).
// "us_beyond_copy" is the median time per frame minus the median copy: the
// library's cost of a frame, which the 64 x 64 frame shows almost alone;
// "us_beyond_round_trip" takes the thread round trip off that too.
// "queue_call_us" is the median time of one Set_Image_Buffer call,
// "cpu_us_per_frame" the process's processor time per frame (all threads).
// "allocs_per_frame" counts every heap allocation of the process while the
// frames flow (operator new is replaced for the whole program).
//
// BM_FrameHandOver keeps four buffers queued, as an application that streams
// does: the figure is the time between two finished frames. BM_FrameRoundTrip
// queues one buffer and waits for it before the next, so every frame also
// pays for waking the caller's, the driver's and the port's threads in turn.
#include "clhs/acquisition/image_copy.h"
#include "clhs/acquisition/image_queue.h"
#include "clhs/api/clhs_library.h"
#include "clhs/grabbers/clhs_grabber.h"
#include "platform/app_event.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "tests/clhs/acquisition/gs_alloc_count.h"
#include "tests/support/temp_folder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

using namespace qvr;
using namespace qvr::clhs;

namespace {

// Far from the records a discovery would fill first, in case another process
// of the user holds the device-control block.
constexpr int kGrabber = 15;
constexpr int kCamera = 63;

// A port whose grabber always has the next frame ready.
class BenchPort final : public CCLHS_grabber_port {
public:
    BenchPort() : CCLHS_grabber_port(kGrabber, 0, "Cbench_port", LinkWaitRules{}) {}
    ~BenchPort() override { end_acquire_thread(); }

    std::vector<std::uint8_t> frame;

    ErrorWord start_acquisition() override { return QVR_NOERROR; }
    ErrorWord stop_acquisition() override {
        if (events_ready()) {
            cancel_event().set();
        }
        return QVR_NOERROR;
    }
    ErrorWord set_trigger(int, std::uint32_t) override { return QVR_NOERROR; }

protected:
    bool board_open() const override { return true; }
    ErrorWord query_link_state(LinkReading* reading) override {
        reading->state = LinkClass::Connected;
        reading->name = "CONNECTED";
        return QVR_NOERROR;
    }
    ErrorWord raw_read(std::uint64_t, std::uint32_t*, void*) override {
        return QVR_ERROR_DRIVER_IOFAILURE;
    }
    ErrorWord raw_write(std::uint64_t, std::uint32_t, const void*) override {
        return QVR_ERROR_DRIVER_IOFAILURE;
    }
    ErrorWord program_size(int width, int) override {
        line_width = width * 2;
        return QVR_NOERROR;
    }
    ErrorWord allocate_buffers() override {
        allocated_buffers = act_bufnum;
        return QVR_NOERROR;
    }
    PollResult poll_image(AcquiredImage* image) override {
        image->data = frame.data();
        image->length = static_cast<std::uint32_t>(frame.size());
        image->number = ++number_;
        return {PollOutcome::Image, QVR_NOERROR};
    }
    void release_image(const AcquiredImage&) override {}

private:
    std::int64_t number_ = 0;
};

class BenchGrabber final : public CCLHS_grabber {
public:
    BenchGrabber() : CCLHS_grabber(kGrabber, "Cbench_grabber") {
        port_ = static_cast<BenchPort*>(add_port(std::make_unique<BenchPort>()));
    }
    ~BenchGrabber() override { Close(); }
    ErrorWord Close() override {
        end_port_threads();
        return QVR_NOERROR;
    }
    BenchPort* bench_port() const { return port_; }

private:
    BenchPort* port_ = nullptr;
};

// One open Mono16 camera on the bench port, with its driver thread running.
class BenchCamera {
public:
    BenchCamera(int width, int height) {
        platform::set_env("QVR_COMMON_APPDATA", appdata_.path()); // no log file: no log lines
        ok_ = library_.attach(nullptr) == QVR_NOERROR && library_.dc()->open() == QVR_NOERROR;
        if (!ok_) {
            return;
        }
        auto grabber = std::make_unique<BenchGrabber>();
        port_ = grabber->bench_port();
        library_.dc()->set_grabber(kGrabber, std::move(grabber));
        dc_block& block = *library_.dc()->block();
        block.grabber[kGrabber].port[0].flags |= DC_GRABBER_PORT_FLAG_CONNECTED;

        port_->pixel_type = PT_MONO16;
        port_->port_id = 0;
        port_->camera_index = kCamera;
        ok_ = port_->set_acquire_size(width, height, 1) == QVR_NOERROR &&
              port_->begin_acquire_thread() == QVR_NOERROR;
        port_->frame.assign(static_cast<std::size_t>(port_->dma_length), 0x5A);

        entry_ = &library_.entries().at(kCamera);
        {
            std::lock_guard<platform::CriticalSection> hold(library_.entries().lock());
            entry_->camera_number = kCamera;
            entry_->handle = 0x1000 + kCamera;
            entry_->open_count = 1;
            entry_->act_width = static_cast<std::uint32_t>(width);
            entry_->act_height = static_cast<std::uint32_t>(height);
            entry_->bits_per_pixel = 16;
            entry_->pixel_type = PT_MONO16;
            entry_->camera_assignment[0] = {kGrabber, 0};
            entry_->acquire_port_count = 1;
            entry_->entry_flags = library_.dc()->is_master() ? 0 : ENTRY_PORTS_ASSIGNED;
        }
        ok_ = ok_ && queue_.allocate_buffer_entries(*entry_, 32) &&
              queue_.create_driver_objects(*entry_) == QVR_NOERROR &&
              queue_.start_driver_thread(*entry_) == QVR_NOERROR;
    }
    ~BenchCamera() {
        if (entry_ != nullptr) {
            queue_.stop_driver_thread(*entry_);
            queue_.close_driver_objects(*entry_);
            queue_.free_buffer_entries(*entry_);
            std::lock_guard<platform::CriticalSection> hold(library_.entries().lock());
            entry_->reset();
        }
        if (library_.attached()) {
            library_.dc()->close();
            library_.detach();
        }
    }

    bool ok() const { return ok_; }
    void* handle() const {
        return reinterpret_cast<void*>(static_cast<std::uintptr_t>(entry_->handle));
    }
    Cimage_queue& queue() { return queue_; }
    BenchPort& port() { return *port_; }

private:
    test_support::TempFolder appdata_{"clhs-acquire-bench"};
    ClhsLibrary library_;
    Cimage_queue queue_{library_};
    BenchPort* port_ = nullptr;
    driver_entry* entry_ = nullptr;
    bool ok_ = false;
};

struct Buffer {
    platform::AppEvent event = platform::AppEvent::create();
    std::vector<std::uint8_t> bytes;
    std::uint32_t status = 0;
};

double us(std::uint64_t ticks) {
    return static_cast<double>(ticks) * 1e6 /
           static_cast<double>(platform::performance_frequency());
}

double median(std::vector<double>& values) {
    if (values.empty()) {
        return 0;
    }
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The copy routine alone on the port's frame, as its acquire thread runs it,
// into the same caller buffers in turn (so the caches see what they see in
// the hand-over).
double copy_us(BenchPort& port, std::vector<Buffer>& buffers) {
    const CopyParams params = port.copy_params();
    std::vector<double> times;
    times.reserve(200);
    for (int i = 0; i < 230; ++i) {
        std::vector<std::uint8_t>& out =
            buffers[static_cast<std::size_t>(i) % buffers.size()].bytes;
        const std::uint64_t t0 = platform::performance_counter();
        image_copy(params, port.frame.data(), out.data(), 1, 0, nullptr);
        const std::uint64_t t1 = platform::performance_counter();
        benchmark::DoNotOptimize(out.data());
        if (i >= 30) {
            times.push_back(us(t1 - t0));
        }
    }
    return median(times);
}

// The least a hand-over to another thread and back costs on this machine:
// one thread sets an event, a second wakes, resets it and sets another, the
// first wakes. The port protocol needs one such round trip per frame.
double round_trip_us() {
    const platform::Event go = platform::Event::create(true, false);
    const platform::Event back = platform::Event::create(true, false);
    std::atomic<bool> run{true};
    platform::Thread peer = platform::Thread::start([&] {
        while (go.wait(platform::kWaitInfinite) == platform::WaitResult::Signaled && run.load()) {
            go.reset();
            back.set();
        }
        return 0u;
    });
    std::vector<double> times;
    times.reserve(2000);
    for (int i = 0; i < 2300; ++i) {
        const std::uint64_t t0 = platform::performance_counter();
        go.set();
        back.wait(platform::kWaitInfinite);
        back.reset();
        const std::uint64_t t1 = platform::performance_counter();
        if (i >= 300) {
            times.push_back(us(t1 - t0));
        }
    }
    run.store(false);
    go.set();
    peer.join(platform::kWaitInfinite);
    return median(times);
}

void run_frames(benchmark::State& state, int depth) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    BenchCamera camera(width, height);
    if (!camera.ok()) {
        state.SkipWithError("camera could not be set up");
        return;
    }
    const std::size_t size = static_cast<std::size_t>(width) * height * 2;
    std::vector<Buffer> buffers(static_cast<std::size_t>(depth));
    for (Buffer& b : buffers) {
        b.bytes.assign(size, 0);
    }
    const double copy = copy_us(camera.port(), buffers);
    const double floor = round_trip_us();

    std::vector<double> queue_times;
    queue_times.reserve(static_cast<std::size_t>(state.max_iterations) + 512);
    auto queue = [&](Buffer& b) {
        const std::uint64_t t0 = platform::performance_counter();
        const ErrorWord e = camera.queue().Set_Image_Buffer(
            camera.handle(), b.event.handle(), 0, 0, 0, 0, b.bytes.data(),
            static_cast<std::uint32_t>(b.bytes.size()), &b.status);
        if (queue_times.size() < queue_times.capacity()) {
            queue_times.push_back(us(platform::performance_counter() - t0));
        }
        return e;
    };
    // One frame: wait for the oldest buffer and queue it again.
    std::size_t next = 0;
    bool failed = false;
    auto frame = [&] {
        Buffer& b = buffers[next];
        if (depth == 1) {
            failed |= queue(b) != QVR_NOERROR;
        }
        failed |= b.event.wait(10000) != platform::WaitResult::Signaled || b.status != 0;
        if (depth > 1) {
            failed |= queue(b) != QVR_NOERROR;
        }
        next = (next + 1) % buffers.size();
    };
    if (depth > 1) {
        for (Buffer& b : buffers) {
            failed |= queue(b) != QVR_NOERROR;
        }
    }
    for (int i = 0; i < 200; ++i) { // warm-up: the acquisition has started, caches are warm
        frame();
    }

    std::vector<double> per_frame;
    per_frame.reserve(static_cast<std::size_t>(state.max_iterations) + 1);
    const long allocations_before = test_support::heap_allocations();
    const std::clock_t cpu_before = std::clock();
    std::uint64_t last = platform::performance_counter();
    for (auto _ : state) {
        frame();
        const std::uint64_t now = platform::performance_counter();
        per_frame.push_back(us(now - last));
        last = now;
    }
    const std::clock_t cpu_after = std::clock();
    const long allocations = test_support::heap_allocations() - allocations_before;
    camera.queue().Cancel_Images(camera.handle());
    if (failed) {
        state.SkipWithError("a frame failed");
        return;
    }
    const double frame_us = median(per_frame);
    const double cpu_us = static_cast<double>(cpu_after - cpu_before) * 1e6 / CLOCKS_PER_SEC /
                          static_cast<double>(state.iterations());
    state.counters["cpu_us_per_frame"] = cpu_us;
    state.counters["copy_us"] = copy;
    state.counters["us_per_frame"] = frame_us;
    state.counters["us_beyond_copy"] = frame_us - copy;
    state.counters["thread_round_trip_us"] = floor;
    state.counters["queue_call_us"] = median(queue_times);
    state.counters["us_beyond_round_trip"] = frame_us - copy - floor;
    state.counters["ratio"] = copy > 0 ? frame_us / copy : 0;
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
}

void BM_FrameHandOver(benchmark::State& state) {
    run_frames(state, 4);
}

void BM_FrameRoundTrip(benchmark::State& state) {
    run_frames(state, 1);
}

} // namespace

BENCHMARK(BM_FrameHandOver)
    ->Args({64, 64})
    ->Args({512, 512})
    ->Args({2048, 2048})
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_FrameRoundTrip)->Args({64, 64})->UseRealTime()->MinTime(1.0);
