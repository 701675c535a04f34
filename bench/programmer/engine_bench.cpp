// Programming a 4 MB flash device through the whole stack (engine, command
// channel, interface library entry, stand-in library, rig server) with the
// simulated camera at time factor 0, against the raw round trips of the same
// telegrams through the same library measured in the same run. The ratio
// counter is the programmer's own overhead: the goal is at most 1.3.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/qvr_telegram.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "programmer/engine/CCamUpdate_if.h"
#include "programmer/engine/CProgrammer.h"
#include "programmer/interface/CInterfaceDll.h"
#include "tests/support/private_rig.h"

namespace {

using namespace qvr;

// Measures how long it takes to program a 4 MB flash image through CProgrammer, compared with
// sending the same telegrams straight through CInterfaceDll. BenchRig is built once, on first use.
// It starts a private rig server from inline config text, loads and opens jov_usb.dll, and wraps
// the library in a CCamUpdate_if. CountingChannel sits between the engine and that channel and
// counts telegrams. Each iteration erases the device untimed, then times ProgWrite. After the
// loop, RawRoundTripNs supplies the per-telegram floor that the ratio counter divides by.
constexpr std::uint32_t kFlashSize = 0x400000;
constexpr std::uint32_t kDevCode = 0x01340203;

// Counts the telegrams the engine sends.
class CountingChannel : public CCamUpdate {
public:
    // Every call is forwarded to inner, and only SendCommand bumps count. The inner channel must
    // outlive this wrapper.
    explicit CountingChannel(CCamUpdate& inner) : inner_(inner) {}
    ErrorWord SendCommand(const void* request, int request_length, void* answer, int answer_length,
                          std::uint32_t timeout_ms) override {
        ++count;
        return inner_.SendCommand(request, request_length, answer, answer_length, timeout_ms);
    }
    ErrorWord CloseCamera() override { return inner_.CloseCamera(); }
    void MarkLost() override { inner_.MarkLost(); }
    ErrorWord Reconnect() override { return inner_.Reconnect(); }
    std::uint64_t count = 0;

private:
    CCamUpdate& inner_;
};

// One rig server with a single camera holding one 4 MB flash device.
class BenchRig {
public:
    BenchRig() {
        std::string error;
        const bool started =
            rig_.StartText("[rig]\ntime_scale = 0\n\n"
                           "[camera]\nserial = 7\nname = bench\ntype = 0x1340\nsubtype = 2\n"
                           "interface = jov_usb\nboard = 0\nlatency_us = 0\nread_us = 0\n\n"
                           "[device]\nname = flash\ndevcode = 0x01340203\nkind = flash\n"
                           "size = 0x400000\nerase_ms = 0\nwrite_us = 0\nversion = V01.00\n"
                           "image_size = 0\n",
                           0.0, &error);
        // If the rig fails to start, dll_ and channel_ stay null and ok_ stays false. dll() and
        // channel() dereference them, so callers must check ok() first.
        if (!started || !rig_.UseHere()) {
            std::fprintf(stderr, "rig: %s\n", error.c_str());
            return;
        }
        dll_ = std::make_unique<CInterfaceDll>("jov_usb.dll", "jov_usb");
        // ok_ needs the library loaded and Open returning 0. channel_ is still built when this
        // fails, so ok() is the only guard.
        ok_ = dll_->IsLoaded() && dll_->Open() == 0;
        channel_ = std::make_unique<CCamUpdate_if>(dll_.get());
    }
    // channel_ is handed a raw pointer to dll_, so it is released first. rig_ outlives both as the
    // last member destroyed.
    ~BenchRig() {
        channel_.reset();
        dll_.reset();
    }
    bool ok() const { return ok_; }
    CInterfaceDll& dll() { return *dll_; }
    CCamUpdate& channel() { return *channel_; }

private:
    test_support::PrivateRig rig_{"engine-bench"};
    std::unique_ptr<CInterfaceDll> dll_;
    std::unique_ptr<CCamUpdate_if> channel_;
    bool ok_ = false;
};

// A function-local static, so the rig server and library start once per run and are reused by
// every iteration.
BenchRig& Rig() {
    static BenchRig rig;
    return rig;
}

// The same write and read-back telegrams as the engine's, straight through
// the library; returns nanoseconds per telegram.
double RawRoundTripNs(CInterfaceDll& dll, const std::vector<std::uint8_t>& image,
                      std::uint32_t blocks) {
    namespace tg = telegram;
    // One answer buffer serves both telegrams. The write passes kAnswerWrite as its answer length,
    // while the read passes the full kAnswerRead size.
    std::vector<std::uint8_t> answer(tg::kAnswerRead);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t b = 0; b < blocks; ++b) {
        // Block b covers addresses a to a + 255. For example, b = 3 gives 768..1023, taken from
        // the same offset of the image.
        const std::uint32_t a = b * 256;
        tg::Request w(tg::WRITE_FLASH, tg::kDataOffset + 256 + 1);
        w.u32(4, a).u32(8, a + 255).bytes(tg::kDataOffset, {image.data() + a, 256});
        dll.Command(w.data(), static_cast<std::uint32_t>(w.size()), answer.data(),
                    tg::kAnswerWrite);
        tg::Request r(tg::READ_FLASH, 13);
        r.u32(4, a).u32(8, a + 255);
        dll.Command(r.data(), static_cast<std::uint32_t>(r.size()), answer.data(),
                    static_cast<std::uint32_t>(answer.size()));
    }
    const auto ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    // Each block costs two telegrams (write and read-back). For 4 MB that is 16384 blocks, so the
    // total time is divided by 32768.
    return ns / (2.0 * blocks);
}

void BM_ProgramFlash4MB(benchmark::State& state) {
    BenchRig& rig = Rig();
    if (!rig.ok()) {
        state.SkipWithError("rig server or stand-in library not available");
        return;
    }
    CountingChannel counting(rig.channel());
    CProgrammer engine;
    ScaledWaits no_pauses(0.0); // the erase's fixed pauses are not what is measured
    engine.SetWaits(no_pauses);
    CamDevDesc d{};
    std::snprintf(d.name, sizeof d.name, "flash");
    d.DevCode = kDevCode;
    d.erase_time = 1;
    d.UpdateFlags = UPDATE_FLAG_FLASH | UPDATE_FLAG_ERASE;
    // The device spans 0 to 0x3FFFFF, matching the size = 0x400000 in the rig text and the buffer
    // allocated below.
    d.end_addr = kFlashSize - 1;
    engine.SetDeviceTable(&d, 1);
    engine.AllocDeviceBuffer(0, kFlashSize);
    std::vector<std::uint8_t> image(kFlashSize);
    // A fixed-seed xorshift, so every run programs the same pseudo-random image. Each byte takes
    // the top 8 bits of the state.
    std::uint32_t x = 0x12345678;
    for (auto& b : image) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    std::memcpy(engine.GetDeviceBuffer(0), image.data(), kFlashSize);
    engine.SetDataLength(0, kFlashSize);
    engine.SetCamera(&counting);

    double engine_ns = 0;
    std::uint64_t telegrams = 0;
    for (auto _ : state) {
        // The erase runs outside the timed region. count is reset after it, so telegrams holds
        // only ProgWrite's traffic.
        state.PauseTiming();
        if (engine.ProgErase(0) != 0) {
            state.SkipWithError("erase failed");
            break;
        }
        counting.count = 0;
        state.ResumeTiming();
        // engine_ns is timed separately from the framework's clock because the counters need the
        // write time alone, per telegram.
        const auto t0 = std::chrono::steady_clock::now();
        const ErrorWord err = engine.ProgWrite(0);
        engine_ns +=
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        telegrams += counting.count;
        if (err) {
            state.SkipWithError("programming failed");
            break;
        }
    }
    // Detaches the engine from counting, which is a local that goes out of scope at return.
    engine.SetCamera(nullptr);
    if (state.iterations() == 0 || telegrams == 0)
        return;
    // The raw floor is measured after the timed loop, on the same image, using kFlashSize / 256 =
    // 16384 blocks.
    const double raw_ns = RawRoundTripNs(rig.dll(), image, kFlashSize / 256);
    const double per_run = static_cast<double>(telegrams) / static_cast<double>(state.iterations());
    state.counters["telegrams"] = per_run;
    state.counters["raw_us_per_telegram"] = raw_ns / 1000.0;
    state.counters["engine_us_per_telegram"] = engine_ns / static_cast<double>(telegrams) / 1000.0;
    // Engine time per run over raw time for the same number of telegrams. For example, 100 ms per
    // run against 2 µs × 40000 telegrams (80 ms) gives 1.25.
    state.counters["ratio"] =
        (engine_ns / static_cast<double>(state.iterations())) / (raw_ns * per_run);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFlashSize);
}
// Two fixed iterations, each a complete 4 MB write after an untimed erase.
BENCHMARK(BM_ProgramFlash4MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

} // namespace
