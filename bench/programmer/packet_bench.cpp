// Packet and image reading speed, each against a baseline measured in the
// same run: CheckPacketFile on a 64 MB packet against reading that file once,
// Intel HEX reading in MB/s of text against reading the same file raw.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "programmer/packet/CImageFile.h"
#include "programmer/packet/CProgrammerPacket.h"

namespace {

using namespace qvr;

/// Files made once per run in the temporary folder, removed at exit.
struct Files {
    std::string folder;
    std::string packet;
    std::string hex;
    std::uint32_t hex_size = 0;  // buffer the hex file needs

    Files() {
        folder = platform::join_path(platform::temp_folder(),
                                     "qvr_bench_" + std::to_string(platform::current_process_id()));
        platform::create_folders(folder);
        packet = platform::join_path(folder, "big.qpk");
        hex = platform::join_path(folder, "big.hex");
        MakePacket();
        MakeHex();
    }
    ~Files() {
        platform::remove_file(packet);
        platform::remove_file(hex);
        platform::remove_file(platform::join_path(folder, "big.def"));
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
        const std::string def = platform::join_path(folder, "big.def");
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
        if (p.WritePacketFile(list, packet.c_str(), def.c_str()) != 0) std::fprintf(stderr, "packet not written\n");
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
        if (!n || *n == 0) break;
        total += *n;
        x += buf[0];
    }
    benchmark::DoNotOptimize(x);
    return total;
}

void BM_ReadPacketOnce(benchmark::State& state) {
    const std::string& path = files().packet;
    std::uint64_t bytes = 0;
    for (auto _ : state) bytes += ReadWhole(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReadPacketOnce)->Unit(benchmark::kMillisecond);

void BM_CheckPacketFile(benchmark::State& state) {
    const std::string& path = files().packet;
    const auto size = platform::file_size(path).value_or(0);
    CProgrammerPacket p;
    for (auto _ : state) {
        if (p.CheckPacketFile(path.c_str(), CHECK_OPTION_V2_ONLY) != 0) state.SkipWithError("check failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
}
BENCHMARK(BM_CheckPacketFile)->Unit(benchmark::kMillisecond);

void BM_ReadHexFileRaw(benchmark::State& state) {
    const std::string& path = files().hex;
    std::uint64_t bytes = 0;
    for (auto _ : state) bytes += ReadWhole(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReadHexFileRaw)->Unit(benchmark::kMillisecond);

void BM_IntelHexRead(benchmark::State& state) {
    Files& f = files();
    const auto size = platform::file_size(f.hex).value_or(0);
    std::vector<std::uint8_t> buffer(f.hex_size);
    for (auto _ : state) {
        CImageFile image;
        if (image.ReadImageFile(f.hex, buffer.data(), f.hex_size) != 0) state.SkipWithError("read failed");
    }
    // MB/s of Intel HEX text.
    state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
}
BENCHMARK(BM_IntelHexRead)->Unit(benchmark::kMillisecond);

}  // namespace
