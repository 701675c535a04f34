// One 4096 x 3072 frame through image_copy (all ports of the camera in turn),
// against memcpy of the frame's output size, both timed in every iteration.
// "ratio" = memcpy time / image_copy time of the fastest iteration of each
// (above 1: faster than memcpy), "mean_ratio" the same over all iterations;
// "reference_ratio" (the one-pixel-at-a-time reference kernels) and the
// ratios of the other kernel versions this processor runs ("avx2_ratio",
// ...) are timed after the loop on a few frames; the label names the kernel
// version in use.
//
// Both sides work through rings of frames larger than the last-level cache,
// and each side's iteration pushes the other's data out, so neither finds its
// frame in the cache.
#include "clhs/acquisition/image_copy.h"
#include "clhs/acquisition/line_kernels.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace qvr::clhs;

namespace {

constexpr int kWidth = 4096;
constexpr int kHeight = 3072;
constexpr int kRing = 2;

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Frames {
    std::vector<std::vector<std::uint8_t>> in;      // the ports' DMA buffers, per frame
    std::vector<std::vector<std::uint8_t>> out;     // caller buffers
    std::vector<std::vector<std::uint8_t>> copy_in; // memcpy sources of the output size
};

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t r = rng();
        std::memcpy(&v[i], &r, 8);
    }
    return v;
}

Frames make_frames(std::size_t in_bytes, std::size_t out_bytes) {
    Frames f;
    for (int i = 0; i < kRing; ++i) {
        f.in.push_back(random_bytes(in_bytes, 1 + i));
        f.out.emplace_back(out_bytes, 0);
        f.copy_in.push_back(random_bytes(out_bytes, 100 + i));
    }
    return f;
}

// One camera: its ports' parameters and how a frame is copied.
struct Camera {
    CopyParams port;    // port 0; the others differ in port_id
    int ports = 1;      // simple step: the ports in turn, addoutline = ports
    bool lanes = false; // line structure instead of the simple step
    line_struct layout{};
    std::size_t in_bytes = 0; // one port's DMA buffer
    std::size_t out_bytes = 0;
};

std::uint32_t copy_frame(const LineKernels& k, const Camera& cam, const std::uint8_t* in,
                         std::uint8_t* out) {
    std::uint32_t r = 0;
    if (cam.lanes) {
        return image_copy_with(k, cam.port, in, out, cam.layout, nullptr);
    }
    for (int p = 0; p < cam.ports; ++p) {
        CopyParams port = cam.port;
        port.port_id = p;
        // Each port has its own DMA buffer: consecutive parts of `in`.
        r |= image_copy_with(k, port, in + p * cam.in_bytes, out, cam.ports, 0, nullptr);
    }
    return r;
}

void run(benchmark::State& state, const Camera& cam) {
    const std::size_t all_in = cam.lanes ? cam.in_bytes : cam.in_bytes * cam.ports;
    Frames f = make_frames(all_in, cam.out_bytes);
    const LineKernels& best = best_line_kernels();
    if (copy_frame(best, cam, f.in[0].data(), f.out[0].data()) != 0) {
        state.SkipWithError("image_copy refused the frame");
        return;
    }
    // Sums give the mean ratio; the fastest iteration of each side gives the
    // ratio least disturbed by other processes on the machine.
    Clock::duration memcpy_time{}, copy_time{};
    Clock::duration memcpy_best = Clock::duration::max(), copy_best = Clock::duration::max();
    int i = 0;
    for (auto _ : state) {
        const int at = i++ % kRing;
        const auto t0 = Clock::now();
        std::memcpy(f.out[at].data(), f.copy_in[at].data(), cam.out_bytes);
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        copy_frame(best, cam, f.in[at].data(), f.out[at].data());
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        memcpy_time += t1 - t0;
        copy_time += t2 - t1;
        memcpy_best = std::min(memcpy_best, t1 - t0);
        copy_best = std::min(copy_best, t2 - t1);
        state.SetIterationTime(seconds(t2 - t1));
    }
    // The other kernel versions the processor runs, on fewer frames (the
    // reference is slow); their ratios take the loop's fastest memcpy, so
    // fewer samples can only make them look slower, never faster.
    for (const Isa isa : kAllIsas) {
        const LineKernels* k = line_kernels(isa);
        if (k == nullptr || k == &best) {
            continue;
        }
        Clock::duration fastest = Clock::duration::max();
        const int frames = isa == Isa::reference ? 3 : 16;
        for (int r = 0; r < frames; ++r) {
            const int at = r % kRing;
            std::memcpy(f.out[at].data(), f.copy_in[at].data(), cam.out_bytes); // evicts
            benchmark::ClobberMemory();
            const auto t0 = Clock::now();
            copy_frame(*k, cam, f.in[at].data(), f.out[at].data());
            benchmark::ClobberMemory();
            fastest = std::min(fastest, Clock::now() - t0);
        }
        state.counters[std::string(k->name) + "_ratio"] = seconds(memcpy_best) / seconds(fastest);
    }
    state.counters["ratio"] = seconds(memcpy_best) / seconds(copy_best);
    state.counters["mean_ratio"] = seconds(memcpy_time) / seconds(copy_time);
    state.counters["memcpy_ms"] = seconds(memcpy_best) * 1e3;
    state.counters["copy_ms"] = seconds(copy_best) * 1e3;
    state.SetBytesProcessed(static_cast<std::int64_t>(cam.out_bytes) * state.iterations());
    state.SetLabel(best.name);
}

Camera packed_camera(std::uint32_t type, unsigned bits, std::uint32_t code, int ports) {
    Camera c;
    c.ports = ports;
    c.port.pixel_type = type;
    c.port.format_code = code;
    c.port.act_width = kWidth;
    c.port.act_height = kHeight;
    c.port.line_width = static_cast<int>(kWidth * bits / 8);
    c.port.port_divisor = ports;
    c.in_bytes = static_cast<std::size_t>(c.port.line_width) * (kHeight / ports);
    c.port.dma_length = static_cast<std::int64_t>(c.in_bytes);
    c.out_bytes = std::size_t{2} * kWidth * kHeight;
    return c;
}

Camera plain_camera(std::uint32_t type, int bytes_per_pixel, int ports) {
    Camera c;
    c.ports = ports;
    c.port.pixel_type = type;
    c.port.format_code = 0;
    c.port.act_width = kWidth;
    c.port.act_height = kHeight;
    c.port.line_width = kWidth * bytes_per_pixel;
    c.port.port_divisor = ports;
    c.in_bytes = static_cast<std::size_t>(c.port.line_width) * (kHeight / ports);
    c.port.dma_length = static_cast<std::int64_t>(c.in_bytes);
    c.out_bytes = static_cast<std::size_t>(c.port.line_width) * kHeight;
    return c;
}

// KAYA lane layout: one stream, two lanes from the centre out.
Camera centre_out_camera(std::uint32_t code) {
    Camera c = packed_camera(PT_MONO12P, 12, code, 1);
    c.lanes = true;
    c.layout.out_valid = 2;
    c.layout.offset_out[0] = kHeight / 2 - 1;
    c.layout.inc_off_out[0] = -1;
    c.layout.offset_out[1] = kHeight / 2;
    c.layout.inc_off_out[1] = 1;
    for (int& w : c.layout.wrap_out) {
        w = -1;
    }
    c.layout.offset_in = 0;
    c.layout.increment_in = 1;
    c.layout.lines_in = kHeight;
    c.layout.increment_count = 1;
    return c;
}

void add(const std::string& name, const Camera& cam) {
    benchmark::RegisterBenchmark(name.c_str(), [cam](benchmark::State& s) { run(s, cam); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
}

int register_all() {
    struct Packed {
        const char* name;
        std::uint32_t type;
        unsigned bits;
    };
    for (const Packed& p : {Packed{"Mono10p", PT_MONO10P, 10}, Packed{"Mono12p", PT_MONO12P, 12},
                            Packed{"Mono14p", PT_MONO14P, 14}}) {
        for (const std::uint32_t code : {FORMAT_MSB, FORMAT_LSB}) {
            for (const int ports : {1, 2, 4}) {
                add(std::string("BM_Unpack/") + p.name + (code == FORMAT_MSB ? "/MSB" : "/LSB") +
                        "/ports:" + std::to_string(ports),
                    packed_camera(p.type, p.bits, code, ports));
            }
        }
    }
    for (const int ports : {1, 2}) {
        add("BM_Copy/Mono16/ports:" + std::to_string(ports), plain_camera(PT_MONO16, 2, ports));
        add("BM_Copy/Mono8/ports:" + std::to_string(ports), plain_camera(PT_MONO8, 1, ports));
    }
    add("BM_LaneCopy/Mono12p/MSB/centre_out", centre_out_camera(FORMAT_MSB));
    add("BM_LaneCopy/Mono12p/LSB/centre_out", centre_out_camera(FORMAT_LSB));
    return 0;
}

const int registered = register_all();

} // namespace
