// The hand-over of one frame through the image path: Set_Image_Buffer queues
// a caller buffer, the driver thread hands it to the port, the grabber has
// the next frame ready, so the port copies it with the line copy routine at
// once in the driver thread, and the driver thread sets the caller's event.
// BM_FrameHandOverLateFrames: the grabber never has a frame ready when the
// buffer comes, so the port's acquire thread takes and copies each one (the
// path of a camera slower than the application: one more thread hop there
// and back per frame).
//
// What is measured. Frames are timed in blocks of 64 in a steady stream: a
// block runs from one finished frame to the 64th after it (the caller waits
// for the oldest buffer and queues it again), so frames that finish in a
// burst and the gap before them both count. The time per frame is a block's
// wall time over 64; "us_per_frame" is the median block, "_p10" and "_p90"
// the spread over the blocks.
//
//   us_beyond_copy    library time beyond the copy: us_per_frame minus the
//                     copy routine alone on the same frame into the same
//                     buffers ("copy_us", median), measured in the same run
//                     (the goal); with _p10, _p90 and "_mean" (all frames).
//   floor_us          the same stream through the bare thread chain of the
//                     late-frame path, with the platform's events and the
//                     caller's eventfds and nothing of the library: the caller
//                     waits for its event and queues the buffer again (a reset
//                     and a set), a middle thread hands it to a worker and
//                     waits for it, the worker copies, the middle thread sets
//                     the caller's event. What this machine charges for the
//                     wake-ups alone; its blocks alternate with the library's,
//                     so both see the same load.
//   us_beyond_floor   us_per_frame - floor_us: what the library's own code adds.
//   wake_round_trip_us   one wake-up round trip between two threads with the
//                     platform's events (one sets, the other wakes, resets and
//                     sets another, the first wakes), median of blocks of 64
//                     alternating with the others. A late frame in a stream
//                     needs about one and a half of them (the driver thread
//                     wakes the port's thread and is woken by it, then wakes
//                     the caller); a ready frame at most half of one (the
//                     driver thread looks for the next buffer a moment before
//                     it sleeps, so a caller that queues at once wakes nobody).
//   cpu_us_per_frame  processor time of the whole process (all threads) per
//                     frame during the library's blocks; "floor_cpu_us" the
//                     same for the chain.
//   queue_call_us     median time of one Set_Image_Buffer call.
//   allocs_per_frame  heap allocations of the process per frame during the
//                     library's blocks (operator new is replaced for the whole
//                     program).
//
// BM_FrameHandOver keeps four buffers queued, as an application that streams
// does; its third argument 1 uses events the application made itself
// (checked by the system at every queue) instead of events made by
// platform::AppEvent. BM_FrameRoundTrip queues one buffer and waits for it
// before the next, so every frame also pays for waking the caller's, the
// driver's and the port's threads in turn.
#include "clhs/acquisition/image_copy.h"
#include "clhs/acquisition/image_queue.h"
#include "clhs/api/clhs_library.h"
#include "clhs/grabbers/clhs_grabber.h"
#include "platform/app_event.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "tests/support/alloc_count.h"
#include "tests/support/temp_folder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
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
    // False: the grabber says no frame is ready when a buffer comes, so the
    // port's acquire thread takes every frame (the path of a grabber whose
    // frames arrive after the buffers).
    bool ready_at_once = true;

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
    // The next frame is always there already, also without a wait.
    PollResult take_ready_image(AcquiredImage* image) override {
        return ready_at_once ? poll_image(image) : PollResult{PollOutcome::None, QVR_NOERROR};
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
    platform::AppEvent event;
    std::vector<std::uint8_t> bytes;
    std::uint32_t status = 0;
};

double us(std::uint64_t ticks) {
    return static_cast<double>(ticks) * 1e6 /
           static_cast<double>(platform::performance_frequency());
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

double quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

// The thread chain the hand-over protocol needs, with nothing of the
// library: queue() resets the caller's event and wakes the middle thread,
// which hands the oldest buffer to the worker (an event), waits until the
// worker has copied the frame into it (another event), writes the status and
// sets the caller's event.
class BareChain {
public:
    explicit BareChain(BenchPort& port) : frame_(port.frame), params_(port.copy_params()) {
        middle_ = platform::Thread::start([this] { return middle(); }, "bench-middle");
        worker_ = platform::Thread::start([this] { return worker(); }, "bench-worker");
    }
    ~BareChain() {
        run_.store(false);
        new_buffer_.set();
        stop_.set();
        middle_.join(platform::kWaitInfinite);
        worker_.join(platform::kWaitInfinite);
    }

    ErrorWord queue(Buffer& b) {
        b.status = QVR_ERROR_DRIVER_BUFFER_PENDING;
        platform::app_event_reset(b.event.handle());
        {
            std::lock_guard<std::mutex> hold(lock_);
            queued_.push_back(&b);
        }
        new_buffer_.set();
        return QVR_NOERROR;
    }

private:
    std::uint32_t middle() {
        while (new_buffer_.wait(platform::kWaitInfinite) == platform::WaitResult::Signaled &&
               run_.load()) {
            new_buffer_.reset();
            for (;;) {
                Buffer* b = nullptr;
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    if (!queued_.empty()) {
                        b = queued_.front();
                        queued_.pop_front();
                    }
                }
                if (b == nullptr) {
                    break;
                }
                out_.store(b->bytes.data());
                done_.reset();
                work_.set();
                done_.wait(platform::kWaitInfinite);
                b->status = QVR_NOERROR;
                platform::app_event_set(b->event.handle());
            }
        }
        return 0;
    }

    std::uint32_t worker() {
        for (;;) {
            const platform::WaitAnyResult r =
                platform::wait_any({&work_, &stop_}, platform::kWaitInfinite);
            if (r.result != platform::WaitResult::Signaled || r.index != 0) {
                return 0;
            }
            work_.reset();
            image_copy(params_, frame_.data(), out_.load(), 1, 0, nullptr);
            done_.set();
        }
    }

    const std::vector<std::uint8_t>& frame_;
    const CopyParams params_;
    std::mutex lock_;
    std::deque<Buffer*> queued_;
    std::atomic<void*> out_{nullptr};
    std::atomic<bool> run_{true};
    const platform::Event new_buffer_ = platform::Event::create(true, false);
    const platform::Event work_ = platform::Event::create(true, false);
    const platform::Event done_ = platform::Event::create(true, false);
    const platform::Event stop_ = platform::Event::create(true, false);
    platform::Thread middle_;
    platform::Thread worker_;
};

// Two threads handing a token back and forth with the platform's events.
class PingPong {
public:
    PingPong() {
        peer_ = platform::Thread::start(
            [this] {
                while (go_.wait(platform::kWaitInfinite) == platform::WaitResult::Signaled &&
                       run_.load()) {
                    go_.reset();
                    back_.set();
                }
                return 0u;
            },
            "bench-pong");
    }
    ~PingPong() {
        run_.store(false);
        go_.set();
        peer_.join(platform::kWaitInfinite);
    }
    // Microseconds per round trip over `n` of them.
    double round_trips(int n) {
        const std::uint64_t t0 = platform::performance_counter();
        for (int i = 0; i < n; ++i) {
            go_.set();
            back_.wait(platform::kWaitInfinite);
            back_.reset();
        }
        return static_cast<double>(platform::performance_counter() - t0) * 1e6 /
               static_cast<double>(platform::performance_frequency()) / n;
    }

private:
    const platform::Event go_ = platform::Event::create(true, false);
    const platform::Event back_ = platform::Event::create(true, false);
    std::atomic<bool> run_{true};
    platform::Thread peer_;
};

constexpr int kBlock = 64;

struct Block {
    double us_per_frame = 0;
    double cpu_us_per_frame = 0;
    long allocations = 0;
    bool failed = false;
};

// kBlock + 1 frames through `queue` with `depth` buffers in the stream,
// timed from the first finished frame to the last: nothing is queued before
// the block or left queued after it.
Block run_block(std::vector<Buffer>& buffers, int depth,
                const std::function<ErrorWord(Buffer&)>& queue) {
    Block block;
    const long allocations_before = test_support::heap_allocations();
    constexpr int kFrames = kBlock + 1;
    int queued = 0;
    for (; queued < depth; ++queued) {
        block.failed |= queue(buffers[static_cast<std::size_t>(queued)]) != QVR_NOERROR;
    }
    std::uint64_t first = 0;
    std::clock_t cpu_first = 0;
    for (int done = 0; done < kFrames; ++done) {
        Buffer& b = buffers[static_cast<std::size_t>(done % depth)];
        block.failed |= b.event.wait(10000) != platform::WaitResult::Signaled || b.status != 0;
        if (done == 0) {
            first = platform::performance_counter();
            cpu_first = std::clock();
        }
        if (queued < kFrames) {
            block.failed |= queue(b) != QVR_NOERROR;
            ++queued;
        }
    }
    block.us_per_frame = us(platform::performance_counter() - first) / kBlock;
    block.cpu_us_per_frame =
        static_cast<double>(std::clock() - cpu_first) * 1e6 / CLOCKS_PER_SEC / kBlock;
    block.allocations = test_support::heap_allocations() - allocations_before;
    return block;
}

void run_frames(benchmark::State& state, int depth, bool ready_at_once = true) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const bool application_events = state.range(2) != 0;
    BenchCamera camera(width, height);
    if (!camera.ok()) {
        state.SkipWithError("camera could not be set up");
        return;
    }
    camera.port().ready_at_once = ready_at_once;
    const std::size_t size = static_cast<std::size_t>(width) * height * 2;
    std::vector<Buffer> buffers(static_cast<std::size_t>(depth));
    for (Buffer& b : buffers) {
        b.event = application_events ? platform::AppEvent::create_unlisted()
                                     : platform::AppEvent::create();
        b.bytes.assign(size, 0);
    }
    BareChain chain(camera.port());
    PingPong ping;

    std::vector<double> queue_times;
    queue_times.reserve(static_cast<std::size_t>(state.max_iterations) * (kBlock + 1));
    auto library = [&](Buffer& b) {
        const std::uint64_t t0 = platform::performance_counter();
        const ErrorWord e = camera.queue().Set_Image_Buffer(
            camera.handle(), b.event.handle(), 0, 0, 0, 0, b.bytes.data(),
            static_cast<std::uint32_t>(b.bytes.size()), &b.status);
        if (queue_times.size() < queue_times.capacity()) {
            queue_times.push_back(us(platform::performance_counter() - t0));
        }
        return e;
    };
    auto bare = [&](Buffer& b) { return chain.queue(b); };
    // The copy routine alone on the port's frame, as its acquire thread runs
    // it, into the same caller buffers in turn.
    const CopyParams params = camera.port().copy_params();
    std::vector<double> copies;
    auto time_copies = [&](int n) {
        for (int i = 0; i < n; ++i) {
            std::vector<std::uint8_t>& out =
                buffers[static_cast<std::size_t>(i) % buffers.size()].bytes;
            const std::uint64_t t0 = platform::performance_counter();
            image_copy(params, camera.port().frame.data(), out.data(), 1, 0, nullptr);
            const std::uint64_t t1 = platform::performance_counter();
            benchmark::DoNotOptimize(out.data());
            copies.push_back(us(t1 - t0));
        }
    };

    // Warm-up: the acquisition has started, caches and both chains are warm.
    bool failed = run_block(buffers, depth, library).failed;
    failed |= run_block(buffers, depth, bare).failed;
    time_copies(8);
    copies.clear();
    queue_times.clear();

    ping.round_trips(kBlock);
    std::vector<double> frame_blocks, floor_blocks, frame_cpu, floor_cpu, wake_blocks;
    double frames_total_us = 0;
    long allocations = 0;
    for (auto _ : state) {
        const Block lib = run_block(buffers, depth, library);
        const Block floor = run_block(buffers, depth, bare);
        time_copies(4);
        wake_blocks.push_back(ping.round_trips(kBlock));
        failed |= lib.failed || floor.failed;
        frame_blocks.push_back(lib.us_per_frame);
        floor_blocks.push_back(floor.us_per_frame);
        frame_cpu.push_back(lib.cpu_us_per_frame);
        floor_cpu.push_back(floor.cpu_us_per_frame);
        frames_total_us += lib.us_per_frame;
        allocations += lib.allocations;
        state.SetIterationTime(lib.us_per_frame * 1e-6);
    }
    camera.queue().Cancel_Images(camera.handle());
    if (failed) {
        state.SkipWithError("a frame failed");
        return;
    }
    const double rounds = static_cast<double>(state.iterations());
    const double copy = median(copies);
    const double frame_us = median(frame_blocks);
    const double floor_us = median(floor_blocks);
    state.counters["us_per_frame"] = frame_us;
    state.counters["copy_us"] = copy;
    state.counters["us_beyond_copy"] = frame_us - copy;
    state.counters["us_beyond_copy_p10"] = quantile(frame_blocks, 0.1) - copy;
    state.counters["us_beyond_copy_p90"] = quantile(frame_blocks, 0.9) - copy;
    state.counters["us_beyond_copy_mean"] = frames_total_us / rounds - copy;
    state.counters["floor_us"] = floor_us;
    state.counters["us_beyond_floor"] = frame_us - floor_us;
    state.counters["wake_round_trip_us"] = median(wake_blocks);
    state.counters["cpu_us_per_frame"] = median(frame_cpu);
    state.counters["floor_cpu_us"] = median(floor_cpu);
    state.counters["queue_call_us"] = median(queue_times);
    state.counters["ratio"] = copy > 0 ? frame_us / copy : 0;
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / (rounds * (kBlock + 1));
    state.SetBytesProcessed(static_cast<std::int64_t>(rounds * kBlock) *
                            static_cast<std::int64_t>(size));
}

void BM_FrameHandOver(benchmark::State& state) {
    run_frames(state, 4);
}

void BM_FrameRoundTrip(benchmark::State& state) {
    run_frames(state, 1);
}

void BM_FrameHandOverLateFrames(benchmark::State& state) {
    run_frames(state, 4, false);
}

} // namespace

// Arguments: width, height, events the application made itself (1) or not (0).
BENCHMARK(BM_FrameHandOver)->Args({64, 64, 0})->Args({64, 64, 1})->Iterations(300)->UseManualTime();
BENCHMARK(BM_FrameHandOver)->Args({512, 512, 0})->Iterations(60)->UseManualTime();
BENCHMARK(BM_FrameHandOver)->Args({2048, 2048, 0})->Iterations(8)->UseManualTime();
BENCHMARK(BM_FrameRoundTrip)->Args({64, 64, 0})->Iterations(150)->UseManualTime();
BENCHMARK(BM_FrameHandOverLateFrames)->Args({64, 64, 0})->Iterations(300)->UseManualTime();
