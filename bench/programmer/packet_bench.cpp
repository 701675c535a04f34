// Packet and image reading speed, each against a baseline measured in the
// same run: CheckPacketFile on a 64 MB packet against reading that file once,
// the vector byte sum against the plain loop, Intel HEX reading in bytes of
// text per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "programmer/packet/CImageFile.h"
#include "programmer/packet/CProgrammerPacket.h"
#include "programmer/packet/byte_sum.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace qvr;

/// Files made once per run in the temporary folder, removed at exit.
struct Files {
    test_support::TempFolder folder{"qvr-packet-bench"};
    std::string packet = folder.file("big.qpk");
    std::string hex = folder.file("big.hex");
    std::uint32_t hex_size = 0; // buffer the hex file needs

    Files() {
        MakePacket();
        MakeHex();
    }

    static std::vector<std::uint8_t> Noise(std::size_t n, std::uint32_t seed) {
        std::vector<std::uint8_t> b(n);
        std::uint32_t x = seed | 1;
        for (auto& c : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<std::uint8_t>(x);
        }
        return b;
    }

    void MakePacket() {
        const std::string def = folder.file("big.def");
        platform::File f = platform::File::create(def);
        f.write(std::string("QVR Packet Define File V01.00\n// benchmark packet of two 32 MB images"
                            "..........................................\nCAM_TYPE=1\nIFDESC=1\n"));
        f.close();
        CProgrammerPacket p;
        CamDevDesc d[2];
        for (int i = 0; i < 2; ++i) {
            d[i].DevCode = 0x100u + static_cast<std::uint32_t>(i);
            d[i].end_addr = 0x1FFFFFF;
        }
        p.SetDeviceTable(d, 2);
        for (std::uint32_t i = 0; i < 2; ++i) {
            const auto data = Noise(32u << 20, i + 1);
            p.AllocDeviceBuffer(i, static_cast<std::uint32_t>(data.size()));
            std::memcpy(p.GetDeviceBuffer(i), data.data(), data.size());
            p.SetDataLength(i, static_cast<std::uint32_t>(data.size()));
        }
        const std::int32_t list[] = {0, 1, -1};
        if (p.WritePacketFile(list, packet.c_str(), def.c_str()) != 0)
            std::fprintf(stderr, "packet not written\n");
    }

    void MakeHex() {
        // 8 MB of data, about 23 MB of Intel HEX text.
        const auto data = Noise(8u << 20, 7);
        CImageFile w;
        if (w.WriteImageFile(hex, data.data(), static_cast<std::uint32_t>(data.size()), 0,
                             static_cast<std::uint32_t>(data.size())) != 0)
            std::fprintf(stderr, "hex not written\n");
        CImageFile r;
        r.GetImageFileSize(hex, &hex_size);
    }
};

Files& files() {
    static Files f;
    return f;
}

std::uint64_t ReadWhole(const std::string& path) {
    platform::File f = platform::File::open_read_shared(path);
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t total = 0;
    std::uint32_t x = 0;
    for (;;) {
        const auto n = f.read(buf.data(), buf.size());
        if (!n || *n == 0)
            break;
        total += *n;
        x += buf[0];
    }
    benchmark::DoNotOptimize(x);
    return total;
}

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// CheckPacketFile of a 64 MB packet against one plain read of the same file,
// both timed in every iteration, one after the other, on the processor time
// of this process (other programs on a shared machine do not count).
// Goal: ratio <= 1.3.
void BM_CheckPacketFile(benchmark::State& state) {
    const std::string& path = files().packet;
    const auto size = platform::file_size(path).value_or(0);
    CProgrammerPacket p;
    double read_s = 0;
    double check_s = 0;
    for (auto _ : state) {
        std::clock_t t = std::clock();
        benchmark::DoNotOptimize(ReadWhole(path));
        read_s += static_cast<double>(std::clock() - t) / CLOCKS_PER_SEC;
        t = std::clock();
        if (p.CheckPacketFile(path.c_str(), CHECK_OPTION_V2_ONLY) != 0)
            state.SkipWithError("check failed");
        check_s += static_cast<double>(std::clock() - t) / CLOCKS_PER_SEC;
    }
    if (read_s > 0)
        state.counters["ratio"] = check_s / read_s;
    state.counters["read_ms"] = 1000 * read_s / static_cast<double>(state.iterations());
    state.counters["check_ms"] = 1000 * check_s / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
}
BENCHMARK(BM_CheckPacketFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The byte sum alone, on data in the cache: the vector kernel against the
// plain loop it replaces (and is tested against).
void BM_ByteSum(benchmark::State& state) {
    const std::vector<std::uint8_t> data = Files::Noise(256 * 1024, 3);
    double vector_s = 0;
    double scalar_s = 0;
    std::uint32_t sum = 0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        sum += packet::add_bytes(0, data);
        vector_s += Seconds(t);
        t = std::chrono::steady_clock::now();
        sum += packet::add_bytes_scalar(0, data);
        scalar_s += Seconds(t);
    }
    benchmark::DoNotOptimize(sum);
    if (vector_s > 0)
        state.counters["speedup"] = scalar_s / vector_s;
    state.SetLabel(packet::avx2_available() ? "avx2" : "sse2");
    state.SetBytesProcessed(static_cast<std::int64_t>(data.size() * state.iterations()));
}
BENCHMARK(BM_ByteSum)->UseRealTime();

// Intel HEX reading in bytes of text per second (about 23 MB of text for
// 8 MB of data), on the processor time of this process, so that other
// programs on a shared machine do not count. Goal: text_GBps >= 1. The raw
// read of the same file is timed beside it for comparison.
void BM_IntelHexRead(benchmark::State& state) {
    Files& f = files();
    const auto size = platform::file_size(f.hex).value_or(0);
    std::vector<std::uint8_t> buffer(f.hex_size);
    double read_s = 0;
    double hex_s = 0;
    for (auto _ : state) {
        std::clock_t t = std::clock();
        benchmark::DoNotOptimize(ReadWhole(f.hex));
        read_s += static_cast<double>(std::clock() - t) / CLOCKS_PER_SEC;
        t = std::clock();
        CImageFile image;
        if (image.ReadImageFile(f.hex, buffer.data(), f.hex_size) != 0)
            state.SkipWithError("read failed");
        hex_s += static_cast<double>(std::clock() - t) / CLOCKS_PER_SEC;
    }
    if (hex_s > 0) {
        state.counters["text_GBps"] =
            static_cast<double>(size) * static_cast<double>(state.iterations()) / hex_s / 1e9;
        state.counters["ratio_to_raw_read"] = hex_s / read_s;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
}
BENCHMARK(BM_IntelHexRead)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
