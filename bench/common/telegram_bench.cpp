// Checksum of a full-size telegram, against a plain byte copy of the same
// size measured in the same run.
#include "common/qvr_telegram.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

void BM_Checksum511(benchmark::State& state) {
    std::vector<std::uint8_t> t(qvr::telegram::kMaxLength);
    for (std::size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<std::uint8_t>(i * 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(qvr::telegram::checksum(t));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_Checksum511);

void BM_Memcpy511Baseline(benchmark::State& state) {
    std::vector<std::uint8_t> src(qvr::telegram::kMaxLength, 1), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_Memcpy511Baseline);

} // namespace
