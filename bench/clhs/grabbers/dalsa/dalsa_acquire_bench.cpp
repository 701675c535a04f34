// One DALSA port's full acquire path against the copy routine alone, in the
// same run: a 4096 x 3072 Mono12p camera at time scale 0 on the simulated
// Sapera runtime, whose producer cycles one pre-delivered picture (so the
// simulator, not rewriting its buffers, never hides the library's speed).
//
//   path   set_acquire_buffer + wait_acquire_buffer of one frame: the queued
//          buffer index, its address and length from the runtime, the copy
//          routine (12-bit values in 16-bit words shifted to MSB) into the
//          caller's buffer, the completion
//   copy   the same copy routine on the same frame, nothing else
//
// Counters: path_ms and copy_ms (medians), "overhead" = (path - copy) / copy
// (the back-end's share per frame; goal <= 0.10), fps of the path, and
// allocs_per_frame: heap allocations in the calling thread during the path,
// where the whole path runs while an image is queued (goal 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "bench/clhs/grabbers/dalsa/alloc_count.h"
#include "clhs/acquisition/image_copy.h"
#include "clhs/grabbers/dalsa/Cdalsa_grabber.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "sim/rig/rig.h"
#include "sim/rig/rig_file.h"
#include "sim/rig/server.h"

namespace {

using namespace qvr;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 4096;
constexpr int kHeight = 3072;

constexpr const char* kRig = R"(
[rig]
time_scale = 0
[board]
name = dalsa0
vendor = dalsa
ports = 1
[camera]
serial = 1
interface = jov_clhs
cable0 = dalsa0:0
width = 4096
height = 3072
pixel_type = mono12p
bits_per_pixel = 12
)";

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

double elapsed_ns(Clock::time_point since) {
    return std::chrono::duration<double, std::nano>(Clock::now() - since).count();
}

void BM_DalsaAcquirePath(benchmark::State& state) {
    const std::string folder =
        platform::join_path(platform::temp_folder(),
                            "qvr-dalsabench-" + std::to_string(platform::current_process_id()));
    std::filesystem::remove_all(folder);
    platform::create_folders(folder);
    const std::string socket = platform::join_path(folder, "rig.sock");
    sim::Rig rig(std::move(*sim::parse_rig_text(kRig, "bench", "").rig), 0.0, "");
    sim::RigServer server(rig);
    std::string error;
    if (!server.listen(socket, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::thread serving([&] { server.run(); });
    platform::set_env("QVR_SIM_SOCKET", socket);
    platform::set_env("QVR_SIM_CYCLE_FRAMES", "1");
    if (!clhs::sapera::SapManager::Open()) {
        state.SkipWithError("no Sapera runtime");
        server.stop();
        serving.join();
        return;
    }
    {
        clhs::Cdalsa_grabber board(0);
        board.Open(1, 1);
        board.start_connection();
        board.wait_connection();
        board.ScanCamera();
        clhs::Cdalsa_grabber_port& port = *board.dalsa_port(0);
        port.pixel_type = clhs::PT_MONO12P;
        port.format_code = clhs::FORMAT_MSB;
        port.bits_per_pixel = 12;
        port.act_bufnum = 4;
        std::vector<std::uint8_t> out(static_cast<std::size_t>(kWidth) * kHeight * 2);
        std::vector<std::uint8_t> out_copy(out.size());
        // The copy routine's inputs: as many frames as the runtime has
        // buffers, taken in turn like the path takes them.
        std::vector<std::vector<std::uint8_t>> images(4);
        bool ok = port.set_acquire_size(kWidth, kHeight, 1) == 0 &&
                  port.begin_acquire_thread() == 0 && port.start_acquisition() == 0;
        auto frame = [&] {
            return port.set_acquire_buffer(out.data()) == 0 &&
                   port.wait_acquire_buffer(10000) == 0 && port.get_acquire_status() == 0;
        };
        // Warm up: the runtime delivers its picture once.
        for (int i = 0; ok && i < 8; ++i) {
            ok = frame();
        }
        if (!ok) {
            state.SkipWithError("acquisition failed");
        } else {
            // As the runtime delivers them: 12-bit values in 16-bit words.
            for (std::size_t k = 0; k < images.size(); ++k) {
                std::vector<std::uint8_t>& image = images[k];
                image.resize(static_cast<std::size_t>(port.dma_length));
                for (std::size_t i = 0; i + 1 < image.size(); i += 2) {
                    const auto v = static_cast<std::uint16_t>((i / 2 * 7 + k) & 0xFFF);
                    image[i] = static_cast<std::uint8_t>(v);
                    image[i + 1] = static_cast<std::uint8_t>(v >> 8);
                }
            }
        }
        std::vector<double> path_ns, copy_ns;
        path_ns.reserve(state.max_iterations);
        copy_ns.reserve(state.max_iterations);
        long allocations = 0;
        long frames = 0;
        long queued = 0;
        for (auto _ : state) {
            if (!ok) {
                break;
            }
            queued += port.queued_buffers() > 0 ? 1 : 0;
            const long before = bench::thread_allocations();
            const auto t0 = Clock::now();
            ok = frame();
            const double took = elapsed_ns(t0);
            allocations += bench::thread_allocations() - before;
            path_ns.push_back(took);
            const auto t1 = Clock::now();
            port.image_copy(images[static_cast<std::size_t>(frames) % images.size()].data(),
                            out_copy.data(), 1, 0);
            benchmark::ClobberMemory();
            copy_ns.push_back(elapsed_ns(t1));
            ++frames;
        }
        if (!ok) {
            state.SkipWithError("acquisition failed");
        } else if (frames > 0) {
            const double path = median(path_ns);
            const double copy = median(copy_ns);
            state.counters["path_ms"] = path / 1e6;
            state.counters["copy_ms"] = copy / 1e6;
            state.counters["overhead"] = (path - copy) / copy;
            state.counters["fps"] = 1e9 / path;
            state.counters["allocs_per_frame"] =
                static_cast<double>(allocations) / static_cast<double>(frames);
            state.counters["queued"] = static_cast<double>(queued) / static_cast<double>(frames);
        }
        port.stop_acquisition();
        port.end_acquire_thread();
    }
    clhs::sapera::SapManager::Close();
    server.stop();
    serving.join();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DalsaAcquirePath)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

} // namespace
