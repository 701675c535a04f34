// The simulated KAYA runtime, measured in the same run as its baselines:
//
// BM_KayaRegisterRoundTrip: KYFG_CameraReadReg (arg 0: 4 bytes) and a
// command-window telegram (arg 1: KYFG_CameraWriteReg of a 5-byte
// GET_CAMERA_TYPE, then KYFG_CameraReadReg of 40 bytes) against the same rig
// operations as raw frames on a socket of the rig; "ratio" = median runtime
// time over median raw time (goal: at most 1.3).
//
// BM_KayaFrameDelivery: the producer of a merged stream of a 4096 x 3072
// Mono12p camera over 4 ports at time scale 0, the consumer giving each
// buffer back at once; "GBps" = link data delivered per second (goal: at
// least 2), "memcpy_GBps" the same amount copied with memcpy in this run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench/sim/round_trips.h"
#include "bench/sim/runtimes/kaya/kaya_bench_rig.h"
#include "common/qvr_telegram.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "sim/rig/protocol.h"
#include "tests/sim/runtimes/kaya/kaya_exports.h"

namespace {

using namespace qvr;
using namespace qvr::kaya;
namespace t = qvr::telegram;
using bench::Clock;
using bench::elapsed_ns;
using bench::median;
using bench::raw_round_trip;

// A camera of `links` links on ports 0.., opened, through the runtime.
CAMHANDLE open_camera(test::KayaExports& k, FGHANDLE* board, int links) {
    // Returns 0 whenever any step fails: no device found, the grabber did not open, the camera
    // scan did not find exactly one camera, or the camera did not open.
    int count = 0;
    if (k.KY_DeviceScan(&count) != FGSTATUS_OK || count < 1) {
        return 0;
    }
    *board = k.KYFG_Open(0);
    if (*board == kInvalidGrabber) {
        return 0;
    }
    k.KYFG_SetGrabberValueInt(*board, "CameraSelector", 0);
    k.KYFG_SetGrabberValueInt(*board, "ManualCameraMode", 1);
    // Shifts the link count into the upper half of the value; for example links = 4 gives 0x40046
    // and links = 1 gives 0x10046.
    k.KYFG_SetGrabberValueInt(*board, "ManualCameraConnectionConfig", (links << 16) | 0x46);
    // Maps camera channel i to grabber link i, so the camera uses ports 0 to links - 1.
    for (int i = 0; i < links; ++i) {
        k.KYFG_SetGrabberValueInt(*board, "ManualCameraChannelSelector", i);
        k.KYFG_SetGrabberValueInt(*board, "ManualCameraFGLink", i);
    }
    CAMHANDLE cam = 0;
    // Passed as the room for one handle, and checked afterwards to be exactly one camera found.
    int n = 1;
    if (k.KYFG_CameraScan(*board, &cam, &n) != FGSTATUS_OK || n != 1 ||
        k.KYFG_CameraOpen2(cam, nullptr) != FGSTATUS_OK) {
        return 0;
    }
    return cam;
}

void BM_KayaRegisterRoundTrip(benchmark::State& state) {
    // The rig is built before the exports are bound, because its constructor sets QVR_SIM_SOCKET,
    // which both the runtime and the raw socket below read.
    bench::KayaBenchRig rig("[camera]\nserial = 1\ninterface = jov_clhs\ncable0 = kaya0:0\n");
    test::KayaExports k;
    std::string missing;
    if (!rig.error().empty() || !k.bind("KYFGLib.dll", &missing)) {
        state.SkipWithError(("no rig or runtime: " + rig.error() + missing).c_str());
        return;
    }
    FGHANDLE board = 0;
    const CAMHANDLE cam = open_camera(k, &board, 1);
    if (cam == 0) {
        state.SkipWithError("camera not opened");
        return;
    }
    const bool window = state.range(0) == 1;
    t::Request type(t::GET_CAMERA_TYPE, 5);
    type.seal();
    const std::vector<std::uint8_t> telegram(type.data(), type.data() + type.size());
    sim::rig::Writer r;
    r.u8(static_cast<std::uint8_t>(sim::rig::Op::RegRead)).u32(0).u32(0);
    // The same layout as the Sapera frames, but the call-name text is empty.
    r.u64(window ? 0x40000 : 0x10004).u32(window ? 40 : 4).text(std::string());
    const std::vector<std::uint8_t> read_payload = r.take();
    sim::rig::Writer w;
    w.u8(static_cast<std::uint8_t>(sim::rig::Op::RegWrite)).u32(0).u32(0).u64(0x40000).u32(1000);
    w.text(telegram).text(std::string());
    const std::vector<std::uint8_t> write_payload = w.take();

    platform::LocalSocket raw =
        platform::LocalSocket::connect(*platform::get_env("QVR_SIM_SOCKET"), 1000);
    std::vector<std::uint8_t> in;
    // 40 bytes hold the answer of either read length.
    std::uint8_t out[40];
    auto raw_once = [&] {
        const bool ok = (!window || raw_round_trip(raw, write_payload, in)) &&
                        raw_round_trip(raw, read_payload, in);
        return ok;
    };
    auto runtime_once = [&] {
        // n is passed by pointer, so it is set again to the read length before the read rather
        // than reusing whatever the write left in it.
        std::uint32_t n = 5;
        bool ok =
            !window || k.KYFG_CameraWriteReg(cam, 0x40000, telegram.data(), &n) == FGSTATUS_OK;
        n = window ? 40 : 4;
        ok = ok && k.KYFG_CameraReadReg(cam, window ? 0x40000 : 0x10004, out, &n) == FGSTATUS_OK;
        return ok;
    };
    // The result is not checked, since a failure already sets the benchmark's error. The raw
    // socket and the board are closed either way.
    bench::time_against_raw(state, raw_once, runtime_once, "runtime_us");
    raw.close();
    k.KYFG_Close(board);
}
BENCHMARK(BM_KayaRegisterRoundTrip)->Arg(0)->Arg(1)->ArgName("window")->UseRealTime();

// The callback puts each buffer straight back into the input queue and counts it. A null buffer
// handle is neither requeued nor counted.
struct Consumer {
    test::KayaExports* k = nullptr;
    std::atomic<std::uint64_t> frames{0};
    static void callback(STREAM_BUFFER_HANDLE b, void* context) {
        auto* c = static_cast<Consumer*>(context);
        if (b != 0) {
            c->k->KYFG_BufferToQueue(b, KY_ACQ_QUEUE_INPUT);
            c->frames.fetch_add(1);
        }
    }
};

void BM_KayaFrameDelivery(benchmark::State& state) {
    // 4096 * 3072 * 12 / 8 = 18,874,368 bytes. The payload check below requires the stream to
    // deliver the whole merged frame as packed 12-bit data.
    constexpr std::uint64_t kLinkBytes = 4096ull * 3072 * 12 / 8;
    bench::KayaBenchRig rig("[camera]\nserial = 2\ninterface = jov_clhs\ncamera_ports = 4\n"
                            "configs = 4\nwidth = 4096\nheight = 3072\npixel_type = mono12p\n"
                            "bits_per_pixel = 12\ncable0 = kaya0:0\ncable1 = kaya0:1\n"
                            "cable2 = kaya0:2\ncable3 = kaya0:3\n");
    test::KayaExports k;
    std::string missing;
    if (!rig.error().empty() || !k.bind("KYFGLib.dll", &missing)) {
        state.SkipWithError(("no rig or runtime: " + rig.error() + missing).c_str());
        return;
    }
    FGHANDLE board = 0;
    const CAMHANDLE cam = open_camera(k, &board, 4);
    STREAM_HANDLE stream = 0;
    std::uint64_t payload = 0, size = 8;
    if (cam == 0 || k.KYFG_StreamCreate(cam, &stream, 0) != FGSTATUS_OK ||
        k.KYFG_StreamGetInfo(stream, KY_STREAM_INFO_PAYLOAD_SIZE, &payload, &size) != FGSTATUS_OK ||
        payload != kLinkBytes) {
        state.SkipWithError("stream not made");
        return;
    }
    // Ten buffers of payload bytes each. Their handles are not kept, because the callback receives
    // them, and the vectors outlive the stream, which is deleted before the function returns.
    std::vector<std::vector<std::uint8_t>> memory(10, std::vector<std::uint8_t>(payload));
    for (auto& m : memory) {
        STREAM_BUFFER_HANDLE b = 0;
        k.KYFG_BufferAnnounce(stream, m.data(), payload, nullptr, &b);
    }
    Consumer consumer;
    consumer.k = &k;
    // The callback is registered before the buffers are queued and the camera starts, so every
    // delivered buffer can be requeued.
    k.KYFG_StreamBufferCallbackRegister(stream, &Consumer::callback, &consumer);
    k.KYFG_BufferQueueAll(stream, KY_ACQ_QUEUE_UNQUEUED, KY_ACQ_QUEUE_INPUT);
    if (k.KYFG_CameraStart(cam, stream, 0) != FGSTATUS_OK) {
        state.SkipWithError("no start");
        return;
    }
    // Warm up: the two pictures the producer cycles are generated first.
    while (consumer.frames.load() < 4) {
        std::this_thread::yield();
    }
    const std::uint64_t first = consumer.frames.load();
    const auto t0 = Clock::now();
    // Each iteration waits until at least one new frame has arrived. More may come during the
    // wait, and the final count takes the true total.
    for (auto _ : state) {
        const std::uint64_t seen = consumer.frames.load();
        while (consumer.frames.load() == seen) {
            std::this_thread::yield();
        }
    }
    const double seconds = elapsed_ns(t0) / 1e9;
    const std::uint64_t frames = consumer.frames.load() - first;
    // The camera is stopped before the memcpy timing, so the copies do not compete with the
    // producer.
    k.KYFG_CameraStop(cam);
    // The same amount of data copied with memcpy.
    std::vector<std::uint8_t> from(payload, 1), to(payload);
    const auto m0 = Clock::now();
    for (int i = 0; i < 10; ++i) {
        std::memcpy(to.data(), from.data(), payload);
        benchmark::DoNotOptimize(to.data());
    }
    const double memcpy_seconds = elapsed_ns(m0) / 1e9;
    // Bytes per second divided by 1e9; for example 200 frames of 18,874,368 bytes in 1.887 s give
    // 2.0.
    state.counters["GBps"] = static_cast<double>(frames * kLinkBytes) / seconds / 1e9;
    // Ten copies of payload bytes over their measured time, on the same GB/s scale as GBps.
    state.counters["memcpy_GBps"] = 10.0 * static_cast<double>(payload) / memcpy_seconds / 1e9;
    k.KYFG_StreamDelete(stream);
    k.KYFG_Close(board);
}
BENCHMARK(BM_KayaFrameDelivery)->Iterations(200)->UseRealTime();

} // namespace
