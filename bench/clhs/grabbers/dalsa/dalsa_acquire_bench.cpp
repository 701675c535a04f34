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
// The two are interleaved frame by frame, in alternating order, with
// wall and processor times per frame (figures: path_figures.h).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "bench/clhs/grabbers/path_figures.h"
#include "clhs/acquisition/image_copy.h"
#include "clhs/grabbers/dalsa/Cdalsa_grabber.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "sim/rig/rig.h"
#include "sim/rig/rig_file.h"
#include "sim/rig/server.h"

namespace {

using namespace qvr;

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
        bench::PathRecorder recorder(static_cast<std::size_t>(state.max_iterations));
        std::size_t copies = 0;
        const auto time_path = [&] { ok = ok && recorder.path(frame, port.acquire_thread_id()); };
        const auto time_copy = [&] {
            const std::vector<std::uint8_t>& image = images[copies++ % images.size()];
            recorder.copy([&] { port.image_copy(image.data(), out_copy.data(), 1, 0); });
        };
        bool path_first = true;
        for (auto _ : state) {
            if (!ok) {
                break;
            }
            if (path_first) {
                time_path();
                time_copy();
            } else {
                time_copy();
                time_path();
            }
            path_first = !path_first;
        }
        if (!ok) {
            state.SkipWithError("acquisition failed");
        } else {
            recorder.report(state);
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
