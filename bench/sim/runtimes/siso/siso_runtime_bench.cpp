// The simulated Silicon Software runtime, at time scale 0:
//
//   BM_SisoRegisterRoundTrip  Sgc_DirectRegisterReadMem64 of 4 bytes (window:0),
//                             or a 5-byte telegram written to the command window
//                             and its 40-byte answer read (window:1), against
//                             the rig protocol frames of the same operations
//                             written straight to a rig socket, interleaved in
//                             one run; "ratio" = median runtime / median raw.
//   BM_SisoFrameDelivery      the producers of both DMAs of a board delivering
//                             a 4096 x 3072 Mono12p frame split over the two
//                             ports (cycled pictures), taken and given back
//                             without a copy: "GBps" of link data, and "ratio"
//                             against memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench/sim/round_trips.h"
#include "bench/sim/runtimes/siso/siso_bench_rig.h"
#include "clhs/grabbers/siso/siso_runtime.h"
#include "common/qvr_telegram.h"
#include "platform/library.h"
#include "platform/local_socket.h"
#include "sim/rig/machine_client.h"
#include "sim/rig/protocol.h"

namespace {

using namespace qvr;
namespace t = qvr::telegram;
using bench::Clock;
using bench::elapsed_ns;
using bench::median;
using bench::raw_round_trip;
using sim::rig::Op;

// Both libraries are loaded in member initializers. fg and sgc are declared first, so they are
// loaded before the function pointers resolved from them. ok() checks only that the libraries
// loaded.
struct Runtime {
    platform::SharedLibrary fg = platform::SharedLibrary::load("fglib5.dll");
    platform::SharedLibrary sgc = platform::SharedLibrary::load("siso_genicam.dll");
    Fg_InitEx_t InitEx = fg.function<Fg_InitEx_t>("Fg_InitEx");
    Fg_FreeGrabber_t FreeGrabber = fg.function<Fg_FreeGrabber_t>("Fg_FreeGrabber");
    Fg_setParameterWithType_t setParameter =
        fg.function<Fg_setParameterWithType_t>("Fg_setParameterWithType");
    Fg_AllocMemEx_t AllocMemEx = fg.function<Fg_AllocMemEx_t>("Fg_AllocMemEx");
    Fg_AcquireEx_t AcquireEx = fg.function<Fg_AcquireEx_t>("Fg_AcquireEx");
    Fg_stopAcquireEx_t stopAcquireEx = fg.function<Fg_stopAcquireEx_t>("Fg_stopAcquireEx");
    Fg_getImageEx_t getImageEx = fg.function<Fg_getImageEx_t>("Fg_getImageEx");
    Fg_getParameterEx_t getParameterEx = fg.function<Fg_getParameterEx_t>("Fg_getParameterEx");
    Fg_setStatusEx_t setStatusEx = fg.function<Fg_setStatusEx_t>("Fg_setStatusEx");
    Sgc_initBoardEx_t initBoardEx = sgc.function<Sgc_initBoardEx_t>("Sgc_initBoardEx");
    Sgc_freeBoard_t freeBoard = sgc.function<Sgc_freeBoard_t>("Sgc_freeBoard");
    Sgc_DirectRegisterReadMem64_t readMem =
        sgc.function<Sgc_DirectRegisterReadMem64_t>("Sgc_DirectRegisterReadMem64");
    Sgc_DirectRegisterWriteMem64_t writeMem =
        sgc.function<Sgc_DirectRegisterWriteMem64_t>("Sgc_DirectRegisterWriteMem64");
    bool ok() const { return fg.valid() && sgc.valid(); }
};

constexpr const char* kApplet = "Acq_DualCLHSx1AreaRAW";

void BM_SisoRegisterRoundTrip(benchmark::State& state) {
    bench::BenchRig rig(R"(
[board]
name = siso0
vendor = siso
[camera]
serial = 1
interface = jov_clhs
cable0 = siso0:0
)");
    Runtime rt;
    if (!rig.ok() || !rt.ok()) {
        state.SkipWithError(rig.ok() ? "runtime missing" : rig.error().c_str());
        return;
    }
    // Opens board 0 with the applet. The GenICam board handle below is opened on top of the
    // resulting Fg_Struct.
    Fg_Struct* fg = rt.InitEx(kApplet, 0, 0);
    SgcBoardHandle* board = nullptr;
    if (fg == nullptr) {
        state.SkipWithError("board did not open");
        return;
    }
    // On failure the grabber already opened is freed before returning.
    if (rt.initBoardEx(fg, 0, &board, 0, 0) != 0) {
        state.SkipWithError("GenICam part did not open");
        rt.FreeGrabber(fg);
        return;
    }
    const bool window = state.range(0) == 1;
    t::Request type(t::GET_CAMERA_TYPE, 5);
    type.seal();
    const std::vector<std::uint8_t> telegram(type.data(), type.data() + type.size());
    // The writers live only inside this block; only their finished payloads, with empty call-name
    // text, are kept for the timed calls.
    std::vector<std::uint8_t> read_payload, write_payload;
    {
        sim::rig::Writer r;
        r.u8(static_cast<std::uint8_t>(Op::RegRead)).u32(0).u32(0);
        r.u64(window ? 0x40000 : 0x10004).u32(window ? 40 : 4).text(std::string());
        read_payload = r.take();
        sim::rig::Writer w;
        w.u8(static_cast<std::uint8_t>(Op::RegWrite)).u32(0).u32(0).u64(0x40000).u32(200);
        w.text(telegram).text(std::string());
        write_payload = w.take();
    }
    platform::LocalSocket raw = platform::LocalSocket::connect(rig.socket(), 1000);
    std::vector<std::uint8_t> in;
    std::uint8_t out[40];
    auto raw_once = [&] {
        const bool ok = (!window || raw_round_trip(raw, write_payload, in)) &&
                        raw_round_trip(raw, read_payload, in);
        return ok;
    };
    auto runtime_once = [&] {
        // n is in/out for the read and is set afresh on every call: 40 for the window, 4
        // otherwise. The write sends the 5 telegram bytes.
        unsigned int n = window ? 40 : 4;
        const bool ok = (!window || rt.writeMem(board, 0, 0x40000, telegram.data(), 5) == 0) &&
                        rt.readMem(board, 0, window ? 0x40000 : 0x10004, out, &n) == 0;
        return ok;
    };
    // The result is not checked, since a failure already sets the benchmark's error. The GenICam
    // board is freed before the grabber it was opened on.
    bench::time_against_raw(state, raw_once, runtime_once, "runtime_us");
    raw.close();
    rt.freeBoard(board);
    rt.FreeGrabber(fg);
}
BENCHMARK(BM_SisoRegisterRoundTrip)->Arg(0)->Arg(1)->ArgName("window")->UseRealTime();

// A 4096 x 3072 Mono12p camera split over both ports of one board.
constexpr const char* kFrameRig = R"(
[board]
name = siso0
vendor = siso
[camera]
serial = 2
interface = jov_clhs
cable0 = siso0:0
cable1 = siso0:1
camera_ports = 2
configs = 2
width = 4096
height = 3072
pixel_type = mono12p
bits_per_pixel = 12
timestamp_mode = 1
)";
// 4096 * 12 / 8 = 6,144 bytes per packed line and 3072 / 2 = 1,536 lines per port, so each port
// frame is 9,437,184 bytes.
constexpr std::uint32_t kLineBytes = 4096 * 12 / 8;
constexpr std::uint32_t kPortLines = 3072 / 2;
constexpr std::uint64_t kPortBytes = std::uint64_t{kLineBytes} * kPortLines;
constexpr int kBuffers = 4;

// One untimed copy touches the pages of both vectors first. The result is the median of 15 single
// timed copies, so one slow copy does not move it.
double memcpy_ns(std::uint64_t bytes) {
    std::vector<std::uint8_t> from(bytes, 0x5A), to(bytes);
    std::memcpy(to.data(), from.data(), bytes);
    std::vector<double> ns;
    for (int round = 0; round < 15; ++round) {
        const auto t0 = Clock::now();
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        ns.push_back(elapsed_ns(t0));
    }
    return median(ns);
}

void BM_SisoFrameDelivery(benchmark::State& state) {
    bench::BenchRig rig(kFrameRig);
    Runtime rt;
    if (!rig.ok() || !rt.ok()) {
        state.SkipWithError(rig.ok() ? "runtime missing" : rig.error().c_str());
        return;
    }
    // Cycled pictures: what limits delivery is moving the bytes.
    sim::machine::MachineClient control(rig.socket());
    // Set on board 0 through the rig's control connection before the board is opened. The warm-up
    // below takes three times this cycle.
    control.set_board_value(0, "frame_cycle", "4");
    Fg_Struct* fg = rt.InitEx(kApplet, 0, 0);
    if (fg == nullptr) {
        state.SkipWithError("board did not open");
        return;
    }
    dma_mem* mem[2] = {};
    for (unsigned dma = 0; dma < 2; ++dma) {
        // Width is given in bytes of packed line (6,144), not in pixels, and height in lines per
        // port.
        const std::uint32_t width = kLineBytes, height = kPortLines;
        rt.setParameter(fg, FG_WIDTH, &width, dma, FG_PARAM_TYPE_UINT32);
        rt.setParameter(fg, FG_HEIGHT, &height, dma, FG_PARAM_TYPE_UINT32);
        // 9,437,184 * 4 = 37,748,736 bytes per DMA, split into 4 buffers.
        mem[dma] = rt.AllocMemEx(fg, kPortBytes * kBuffers, kBuffers);
        if (mem[dma] == nullptr || rt.AcquireEx(fg, dma, GRAB_INFINITE, ACQ_BLOCK, mem[dma]) != 0) {
            state.SkipWithError("acquisition did not start");
            rt.FreeGrabber(fg);
            return;
        }
    }
    std::uint64_t bytes = 0;
    // Waits for the next image on this DMA and adds its transfer length to bytes. It then gives
    // the buffer back with FG_UNBLOCK, since acquisition runs with ACQ_BLOCK. Returns false when
    // no image came or any call failed.
    auto take = [&](unsigned dma) {
        const frameindex_t n = rt.getImageEx(fg, SEL_NEXT_IMAGE, 0, dma, 5, mem[dma]);
        std::uint64_t length = 0;
        if (n <= 0 || rt.getParameterEx(fg, FG_TRANSFER_LEN, &length, dma, mem[dma], n) != 0)
            return false;
        bytes += length;
        return rt.setStatusEx(fg, FG_UNBLOCK, n, dma, mem[dma]) == 0;
    };
    // Warm up: every cycled picture generated.
    for (int i = 0; i < 12; ++i) {
        if (!take(0) || !take(1)) {
            state.SkipWithError("no images");
            rt.FreeGrabber(fg);
            return;
        }
    }
    // Reset so that warm-up frames are not counted in GBps.
    bytes = 0;
    const auto t0 = Clock::now();
    // One frame from each DMA per iteration, which is one whole camera frame.
    for (auto _ : state) {
        if (!take(0) || !take(1)) {
            state.SkipWithError("image missing");
            break;
        }
    }
    const double ns = elapsed_ns(t0);
    // The grabber is freed right after timing, so the memcpy measurement does not compete with the
    // producers.
    rt.FreeGrabber(fg);
    if (state.iterations() > 0 && ns > 0) {
        const double per_frame = ns / static_cast<double>(state.iterations());
        // Bytes per nanosecond equal GB per second: 2 * 9,437,184 = 18,874,368 bytes in 9.437 ms
        // gives 2.0.
        state.counters["GBps"] = static_cast<double>(bytes) / ns;
        state.counters["ms_per_frame"] = per_frame / 1e6;
        state.counters["ratio"] = per_frame / memcpy_ns(2 * kPortBytes);
        state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    }
}
// No fixed iteration count: the library runs iterations until at least 2 seconds have passed.
BENCHMARK(BM_SisoFrameDelivery)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace
