// The frame generator against memcpy of the same link data, for the frame the
// producers of the simulated grabbers deliver fastest: 4096 x 3072 Mono12p over
// 4 camera ports (18.9 MB of link data).
//
//   memcpy             the baseline: copy one frame's link data
//   generate           generate every port of a frame (timestamp mode 2, meta)
//   cycle              a producer at time scale 0: take a pre-generated frame,
//                      restamp it with the next frame number and copy each port
//                      into a DMA buffer (what limits frame delivery)
//   unpacked delivery  a port stream unpacked to 16-bit words (KAYA "Unpacked",
//                      DALSA), for producers that pre-deliver their frames
//
// Every benchmark measures memcpy of one frame's link data itself, right
// after its own loop, and reports its time per frame as a ratio to that
// (lower is better) and the link data rate in GB/s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "sim/image/delivery.h"
#include "sim/image/frame_generator.h"

namespace {

using namespace qvr::sim;
using Clock = std::chrono::steady_clock;

FrameSettings bench_settings() {
    FrameSettings s;
    s.width = 4096;
    s.height = 3072;
    s.pixel_type = 0x010C0047; // Mono12p
    s.ports = 4;
    s.timestamp_mode = 2;
    s.meta_mode = 1;
    s.meta_size = 256;
    s.frame_period_us = 10000;
    return s;
}

const FrameGenerator& generator() {
    static const FrameGenerator g = *FrameGenerator::create(bench_settings());
    return g;
}

std::uint64_t frame_bytes(const FrameGenerator& g) {
    std::uint64_t n = 0;
    for (std::uint32_t p = 0; p < g.ports(); ++p)
        n += g.port_bytes(p);
    return n;
}

// Nanoseconds memcpy takes for `bytes` (mean of some rounds after a warm-up).
double memcpy_ns(std::uint64_t bytes) {
    constexpr int kRounds = 20;
    std::vector<std::uint8_t> from(bytes, 0x5A), to(bytes);
    std::memcpy(to.data(), from.data(), bytes);
    const auto t0 = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kRounds;
}

void report(benchmark::State& state, double loop_ns, std::uint64_t bytes_per_iteration) {
    if (state.iterations() == 0)
        return;
    const double per_iteration = loop_ns / static_cast<double>(state.iterations());
    const double base = memcpy_ns(bytes_per_iteration);
    state.counters["ms_per_frame"] = per_iteration / 1e6;
    state.counters["memcpy_ms"] = base / 1e6;
    state.counters["ratio"] = per_iteration / base;
    state.counters["GBps"] = static_cast<double>(bytes_per_iteration) / per_iteration;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
}

void BM_Memcpy(benchmark::State& state) {
    const std::uint64_t bytes = frame_bytes(generator());
    std::vector<std::uint8_t> from(bytes, 0x5A), to(bytes);
    double ns = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
    report(state, ns, bytes);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GenerateFrame(benchmark::State& state) {
    const FrameGenerator& g = generator();
    std::vector<std::vector<std::uint8_t>> ports(g.ports());
    for (std::uint32_t p = 0; p < g.ports(); ++p)
        ports[p].resize(g.port_bytes(p));
    std::uint64_t frame = 0;
    double ns = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (std::uint32_t p = 0; p < g.ports(); ++p)
            g.generate_port(frame, frame, p, ports[p]);
        benchmark::ClobberMemory();
        ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        ++frame;
    }
    report(state, ns, frame_bytes(g));
}
BENCHMARK(BM_GenerateFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CycleFrames(benchmark::State& state) {
    const FrameGenerator& g = generator();
    constexpr std::uint32_t kPool = 2; // pre-generated frames
    constexpr std::uint32_t kRing = 2; // DMA buffers per port
    std::vector<Frame> pool;
    for (std::uint32_t k = 0; k < kPool; ++k)
        pool.push_back(g.generate(k));
    std::vector<std::vector<std::uint8_t>> dma(kRing * g.ports());
    for (std::uint32_t i = 0; i < dma.size(); ++i)
        dma[i].resize(g.port_bytes(i % g.ports()));
    std::uint64_t frame = kPool;
    double ns = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        Frame& f = pool[frame % kPool];
        for (std::uint32_t p = 0; p < g.ports(); ++p) {
            std::vector<std::uint8_t>& link = f.ports[p].bytes;
            g.restamp_port(f.picture, frame, p, link);
            std::memcpy(dma[(frame % kRing) * g.ports() + p].data(), link.data(), link.size());
        }
        benchmark::ClobberMemory();
        ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        ++frame;
    }
    report(state, ns, frame_bytes(g));
}
BENCHMARK(BM_CycleFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeliverUnpacked(benchmark::State& state) {
    const FrameGenerator& g = generator();
    const Frame f = g.generate(0);
    GrabberBuffer out;
    double ns = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (std::uint32_t p = 0; p < g.ports(); ++p)
            deliver(f, p, 1, Delivery::Unpacked, out);
        benchmark::ClobberMemory();
        ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
    report(state, ns, frame_bytes(g));
}
BENCHMARK(BM_DeliverUnpacked)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
