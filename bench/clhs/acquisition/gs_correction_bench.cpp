// The per-image cost of the global shutter correction.
//
// BM_OffsetSubtraction: the driver thread's correction of a 4096 x 3072
// frame with a valid offset image (subtract, add the offset, limit), timed
// against memcpy of the same frame in the same iterations; "ratio" is the
// memcpy time over the correction time. BM_ScalarOffsetSubtraction shows the
// plain loop that defines the results, for comparison.
//
// BM_DefectCorrectionScaling: the same defect pixels corrected in a small and
// a large image, with a short and a long list, all in one run: "list_ratio"
// (long list over short list) grows with the pixels listed, "size_ratio"
// (large image over small image) stays near 1.
#include "clhs/acquisition/gs_correction.h"
#include "clhs/acquisition/gs_defects.h"
#include "clhs/acquisition/gs_lines.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "tests/support/temp_folder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace qvr;
using namespace qvr::clhs;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 4096;
constexpr int kHeight = 3072;
constexpr std::size_t kPixels = static_cast<std::size_t>(kWidth) * kHeight;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::vector<std::uint16_t> frame(std::uint32_t seed) {
    std::vector<std::uint16_t> image(kPixels);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& p : image) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p = static_cast<std::uint16_t>(1000 + (x & 0x3FFF));
    }
    return image;
}

// A correction with a valid offset image of the frame size, averaged from
// two frames as the driver thread would.
struct PreparedOffset {
    test_support::TempFolder dir{"gs-bench"};
    std::uint32_t action_flag = GS_OFFSET | GS_AVERAGE | GS_SUBTRACT;
    gs_entry entry;
    Cgs_correction gs;

    PreparedOffset() {
        platform::create_folders(dir.file("clhs"));
        platform::write_file_atomic(dir.file("clhs/1_calcpar.ini"), "AVG_NUMBER=2\n");
        entry.action_flag = &action_flag;
        entry.act_width = kWidth;
        entry.act_height = kHeight;
        entry.serial = 1;
        entry.roi_x1 = kWidth;
        entry.roi_y1 = kHeight;
        entry.timestamp_mode = 1;
        entry.base_folder = dir.path();
        gs.set_image_size(entry, kWidth, kHeight);
        gs.grabber_action_actual_size(entry, kWidth, kHeight);
        for (std::uint32_t k = 0; k < 3; ++k) {
            auto image = frame(k);
            gs.correct_image(entry, image);
        }
    }
    bool ready() const { return (action_flag & GS_OFFSET_VALID) != 0; }
};

void BM_OffsetSubtraction(benchmark::State& state) {
    PreparedOffset prepared;
    if (!prepared.ready()) {
        state.SkipWithError("no offset image");
        return;
    }
    auto image = frame(7);
    const auto source = frame(8);
    std::vector<std::uint16_t> copy(kPixels);
    Clock::duration copying{};
    Clock::duration correcting{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::memcpy(copy.data(), source.data(), kPixels * sizeof(std::uint16_t));
        benchmark::DoNotOptimize(copy.data());
        const auto t1 = Clock::now();
        prepared.gs.correct_image(prepared.entry, image);
        benchmark::DoNotOptimize(image.data());
        const auto t2 = Clock::now();
        copying += t1 - t0;
        correcting += t2 - t1;
        state.SetIterationTime(seconds(t2 - t1));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPixels * 2));
    state.counters["memcpy_ms"] = seconds(copying) * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = seconds(copying) / seconds(correcting);
    state.SetLabel(gs_lines_vectorised() ? "avx2" : "scalar");
}
BENCHMARK(BM_OffsetSubtraction)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ScalarOffsetSubtraction(benchmark::State& state) {
    auto image = frame(7);
    const auto source = frame(8);
    std::vector<std::uint16_t> copy(kPixels);
    std::vector<std::uint32_t> sums(kPixels, 1000);
    Clock::duration copying{};
    Clock::duration correcting{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::memcpy(copy.data(), source.data(), kPixels * sizeof(std::uint16_t));
        benchmark::DoNotOptimize(copy.data());
        const auto t1 = Clock::now();
        reference::sub_lines(kWidth, kWidth, kHeight, 300, image, image, sums);
        benchmark::DoNotOptimize(image.data());
        const auto t2 = Clock::now();
        copying += t1 - t0;
        correcting += t2 - t1;
        state.SetIterationTime(seconds(t2 - t1));
    }
    state.counters["ratio"] = seconds(copying) / seconds(correcting);
}
BENCHMARK(BM_ScalarOffsetSubtraction)->UseManualTime()->Unit(benchmark::kMillisecond);

// Defect pixels every third column and line of the top-left 1024 x 768
// pixels, all with four usable neighbours.
std::vector<std::uint32_t> defect_list(std::size_t count) {
    std::vector<std::uint32_t> list;
    for (std::uint32_t y = 1; y < 767 && list.size() < count; y += 3) {
        for (std::uint32_t x = 1; x < 1023 && list.size() < count; x += 3) {
            list.push_back(defect_entry(x, y));
        }
    }
    return list;
}

struct DefectCase {
    int width, height;
    std::vector<std::uint16_t> image;
    std::vector<std::uint32_t> listed;
    std::array<std::span<const std::uint32_t>, DEFECT_LISTS> lists{};
    Clock::duration spent{};

    DefectCase(int w, int h, std::size_t count)
        : width(w), height(h), image(static_cast<std::size_t>(w) * h, 500) {
        listed = defect_list(count);
        lists[DEFECT_ALL] = listed;
    }
    void run() {
        const auto t0 = Clock::now();
        correct_defects(image, width, height, DefectRegion::from_stored(0, width, 0, height),
                        lists);
        benchmark::DoNotOptimize(image.data());
        spent += Clock::now() - t0;
    }
};

void BM_DefectCorrectionScaling(benchmark::State& state) {
    DefectCase small_short(1024, 768, 1000);
    DefectCase small_long(1024, 768, 16000);
    DefectCase large_short(kWidth, kHeight, 1000);
    DefectCase large_long(kWidth, kHeight, 16000);
    for (auto _ : state) {
        small_short.run();
        small_long.run();
        large_short.run();
        large_long.run();
    }
    const double n = static_cast<double>(state.iterations());
    auto per_pixel_ns = [&](const DefectCase& c) {
        return seconds(c.spent) * 1e9 / n / static_cast<double>(c.listed.size());
    };
    state.counters["ns_per_pixel_1024x768_1000"] = per_pixel_ns(small_short);
    state.counters["ns_per_pixel_1024x768_16000"] = per_pixel_ns(small_long);
    state.counters["ns_per_pixel_4096x3072_1000"] = per_pixel_ns(large_short);
    state.counters["ns_per_pixel_4096x3072_16000"] = per_pixel_ns(large_long);
    state.counters["list_ratio"] = seconds(small_long.spent + large_long.spent) /
                                   seconds(small_short.spent + large_short.spent);
    state.counters["size_ratio"] = seconds(large_short.spent + large_long.spent) /
                                   seconds(small_short.spent + small_long.spent);
}
BENCHMARK(BM_DefectCorrectionScaling)->Unit(benchmark::kMicrosecond);

} // namespace
