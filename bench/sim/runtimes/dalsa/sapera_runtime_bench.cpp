// The simulated Sapera runtime against the rig it runs on, in the same run:
//
// BM_SaperaRegisterRoundTrip: the raw register transport (CorManControl) of
// a connected port against the rig's raw socket round trip of the same
// machine operations, measured interleaved. Arg 0: a 4-byte read. Arg 1: a
// 5-byte GET_CAMERA_TYPE written into the command window, its answer read
// back with one 40-byte read. "ratio" = median runtime time / median raw
// time (goal <= 1.3).
//
// BM_SaperaFrameDelivery: the producers of four grabbing transfers at time
// scale 0, one per port of a 4-lane board carrying a 4-port 4096 x 3072
// Mono12p camera. The producers cycle two pre-delivered pictures into three
// buffers each, so every frame is written in full (a buffer never holds the
// picture it gets next); the callback takes each buffer at once. "GBps" =
// link data of the delivered frames per second (goal >= 2); "ratio" = time
// per frame over memcpy of its delivered bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "bench/sim/round_trips.h"
#include "clhs/grabbers/dalsa/sapera_runtime.h"
#include "common/qvr_telegram.h"
#include "platform/folders.h"
#include "platform/library.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "sim/rig/protocol.h"
#include "sim/rig/rig.h"
#include "sim/rig/rig_file.h"
#include "sim/rig/server.h"

namespace {

using namespace qvr;
namespace t = qvr::telegram;
using bench::Clock;
using bench::elapsed_ns;
using bench::median;
using bench::raw_round_trip;
using sim::rig::Op;

// The runtime's entry points this benchmark calls.
struct Runtime {
    // Both libraries live as long as the Runtime, so the function pointers resolved from them
    // below stay callable for that long; every pointer comes from classes except CorManControl,
    // which comes from cor.
    platform::SharedLibrary classes, cor;
    SapManager_Open_t Open = nullptr;
    SapManager_Close_t Close = nullptr;
    SapManager_GetServerHandle_t GetServerHandle = nullptr;
    SapAcquisition_New_t AcqNew = nullptr;
    SapAcquisition_Create_t AcqCreate = nullptr;
    SapAcquisition_Delete_t AcqDelete = nullptr;
    SapBuffer_New_t BufNew = nullptr;
    SapBuffer_Create_t BufCreate = nullptr;
    SapBuffer_Delete_t BufDelete = nullptr;
    SapBuffer_GetIndex_t BufIndex = nullptr;
    SapBuffer_GetAddress_t BufAddress = nullptr;
    SapAcqToBuf_New_t XferNew = nullptr;
    SapAcqToBuf_Create_t XferCreate = nullptr;
    SapAcqToBuf_Grab_t Grab = nullptr;
    SapAcqToBuf_Freeze_t Freeze = nullptr;
    SapAcqToBuf_Wait_t Wait = nullptr;
    SapAcqToBuf_Delete_t XferDelete = nullptr;
    CorManControl_t CorManControl = nullptr;

    // Returns false before any lookup when either library failed to load, leaving every pointer
    // null. Otherwise it resolves each entry point by its exported name and returns true only when
    // all of them resolved, so callers may call any pointer after a true result.
    bool load() {
        classes = platform::SharedLibrary::load(kSaperaClassLibrary);
        cor = platform::SharedLibrary::load(kSaperaCorApi);
        if (!classes.valid() || !cor.valid()) {
            return false;
        }
        Open = classes.function<SapManager_Open_t>("SapManager_Open");
        Close = classes.function<SapManager_Close_t>("SapManager_Close");
        GetServerHandle =
            classes.function<SapManager_GetServerHandle_t>("SapManager_GetServerHandle");
        AcqNew = classes.function<SapAcquisition_New_t>("SapAcquisition_New");
        AcqCreate = classes.function<SapAcquisition_Create_t>("SapAcquisition_Create");
        AcqDelete = classes.function<SapAcquisition_Delete_t>("SapAcquisition_Delete");
        BufNew = classes.function<SapBuffer_New_t>("SapBuffer_New");
        BufCreate = classes.function<SapBuffer_Create_t>("SapBuffer_Create");
        BufDelete = classes.function<SapBuffer_Delete_t>("SapBuffer_Delete");
        BufIndex = classes.function<SapBuffer_GetIndex_t>("SapBuffer_GetIndex");
        BufAddress = classes.function<SapBuffer_GetAddress_t>("SapBuffer_GetAddress");
        XferNew = classes.function<SapAcqToBuf_New_t>("SapAcqToBuf_New");
        XferCreate = classes.function<SapAcqToBuf_Create_t>("SapAcqToBuf_Create");
        Grab = classes.function<SapAcqToBuf_Grab_t>("SapAcqToBuf_Grab");
        Freeze = classes.function<SapAcqToBuf_Freeze_t>("SapAcqToBuf_Freeze");
        Wait = classes.function<SapAcqToBuf_Wait_t>("SapAcqToBuf_Wait");
        XferDelete = classes.function<SapAcqToBuf_Delete_t>("SapAcqToBuf_Delete");
        CorManControl = cor.function<CorManControl_t>("CorManControl");
        return Open && Close && GetServerHandle && AcqNew && AcqCreate && AcqDelete && BufNew &&
               BufCreate && BufDelete && BufIndex && BufAddress && XferNew && XferCreate && Grab &&
               Freeze && Wait && XferDelete && CorManControl;
    }
};

// A rig served from a thread of the benchmark, the runtime pointed at it.
class ServedRig {
public:
    // The folder name carries the process id, so separate benchmark processes get separate
    // folders. Any folder left with the same name is removed first. rig_ is declared before
    // server_, so it is built first and destroyed last, and server_ is built from it.
    explicit ServedRig(const char* text)
        : folder_(platform::join_path(platform::temp_folder(),
                                      "qvr-saperabench-" +
                                          std::to_string(platform::current_process_id()))),
          rig_(std::move(*sim::parse_rig_text(text, "bench", "").rig), 0.0, ""), server_(rig_) {
        std::filesystem::remove_all(folder_);
        platform::create_folders(folder_);
        // listen fills error_ on failure. The serving thread is started and QVR_SIM_SOCKET is set
        // only after listen succeeds, so the runtime, which finds the rig through that variable,
        // is only pointed at a socket that is already listening.
        socket_ = platform::join_path(folder_, "rig.sock");
        ok_ = server_.listen(socket_, error_);
        if (ok_) {
            serving_ = std::thread([this] { server_.run(); });
            platform::set_env("QVR_SIM_SOCKET", socket_);
        }
    }
    // stop comes before join so that the thread running server_.run() can finish and join returns.
    // The folder, socket file included, goes last.
    ~ServedRig() {
        if (ok_) {
            server_.stop();
            serving_.join();
        }
        std::filesystem::remove_all(folder_);
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& socket() const { return socket_; }

private:
    std::string folder_;
    std::string socket_;
    std::string error_;
    sim::Rig rig_;
    sim::RigServer server_;
    std::thread serving_;
    // Stays false unless listen succeeded; the destructor relies on it to know whether there is a
    // serving thread to stop and join.
    bool ok_ = false;
};

// One single-port board with one camera cabled to its port 0, which is all a register round trip
// needs.
constexpr const char* kRegisterRig = R"(
[board]
name = dalsa0
vendor = dalsa
ports = 1
[camera]
serial = 1
interface = jov_clhs
cable0 = dalsa0:0
)";

// rig is declared before rt: its constructor sets QVR_SIM_SOCKET before the runtime loads, and it
// is destroyed after rt at scope end.
void BM_SaperaRegisterRoundTrip(benchmark::State& state) {
    ServedRig rig(kRegisterRig);
    Runtime rt;
    // Short-circuiting keeps rt.Open from being called when load failed and Open is still null.
    if (!rig.ok() || !rt.load() || !rt.Open()) {
        state.SkipWithError(rig.ok() ? "no Sapera runtime" : rig.error().c_str());
        return;
    }
    const bool window = state.range(0) == 1;
    // The sealed GET_CAMERA_TYPE request is copied into a vector so that the raw write payload and
    // the runtime's write request carry the same bytes.
    t::Request type(t::GET_CAMERA_TYPE, 5);
    type.seal();
    const std::vector<std::uint8_t> telegram(type.data(), type.data() + type.size());
    // For example, window = 1 writes the telegram at 0x40000 and reads 40 bytes back from 0x40000,
    // while window = 0 reads 4 bytes at 0x10004 and writes nothing.
    const std::uint64_t address = window ? 0x40000 : 0x10004;
    const std::uint32_t length = window ? 40 : 4;

    // The same machine operations as raw frames, with the runtime's call name.
    sim::rig::Writer r;
    // Both frames are built once, outside the timed calls. Each is the op byte, two zero u32
    // fields, the address and a length; the write frame then adds the telegram bytes.
    r.u8(static_cast<std::uint8_t>(Op::RegRead)).u32(0).u32(0).u64(address).u32(length);
    r.text(std::string("CorManControl"));
    const std::vector<std::uint8_t> read_payload = r.take();
    sim::rig::Writer w;
    w.u8(static_cast<std::uint8_t>(Op::RegWrite)).u32(0).u32(0).u64(0x40000).u32(20000);
    w.text(telegram).text(std::string("CorManControl"));
    const std::vector<std::uint8_t> write_payload = w.take();

    // The port connect must succeed before any read or write request. Its failure path closes the
    // manager that rt.Open opened.
    SapServerHandle sh = rt.GetServerHandle(1);
    SapPortConnectRequest connect;
    if (sh == nullptr ||
        rt.CorManControl(sh, SAP_CTRL_PORT_CONTROL, &connect, sizeof connect, nullptr, 0) != 0) {
        state.SkipWithError("no server");
        rt.Close();
        return;
    }
    // The requests are filled once and reused, so each timed call only issues CorManControl.
    // write_request.data holds the address of telegram's buffer as an integer, so telegram must
    // stay alive and unchanged for every call.
    SapPortReadRequest read_request;
    read_request.address = address;
    read_request.length = length;
    SapPortWriteRequest write_request;
    write_request.address = 0x40000;
    write_request.data = reinterpret_cast<std::uintptr_t>(telegram.data());
    write_request.length = static_cast<std::uint32_t>(telegram.size());
    std::vector<std::uint8_t> out(length);

    // This is a second connection to the same rig, separate from the runtime's own, so raw frames
    // never interleave with the runtime's traffic on one socket.
    platform::LocalSocket raw = platform::LocalSocket::connect(rig.socket(), 1000);
    std::vector<std::uint8_t> in;
    // With window false, the short-circuit skips the write and only the read is timed, which
    // matches runtime_once. `in` is reused for every answer.
    auto raw_once = [&] {
        const bool ok = (!window || raw_round_trip(raw, write_payload, in)) &&
                        raw_round_trip(raw, read_payload, in);
        return ok;
    };
    // The same two operations through the runtime. The read answer lands in out, which is sized to
    // length (4 or 40).
    auto runtime_once = [&] {
        const bool ok = (!window || rt.CorManControl(sh, SAP_CTRL_PORT_CONTROL, &write_request,
                                                     sizeof write_request, nullptr, 0) == 0) &&
                        rt.CorManControl(sh, SAP_CTRL_PORT_QUERY, &read_request,
                                         sizeof read_request, out.data(), length) == 0;
        return ok;
    };
    // The result is not checked: on failure time_against_raw has already set the benchmark's
    // error, and the cleanup below still runs.
    bench::time_against_raw(state, raw_once, runtime_once, "runtime_us");
    raw.close();
    rt.Close();
}
// UseRealTime reports wall time, which includes the work done on the rig's serving thread and not
// only the CPU time of the benchmark thread.
BENCHMARK(BM_SaperaRegisterRoundTrip)->Arg(0)->Arg(1)->ArgName("window")->UseRealTime();

// A 4-port camera with each camera port cabled to its own port of a 4-port board, so each board
// port carries a quarter of every 4096 x 3072 frame.
constexpr const char* kFrameRig = R"(
[board]
name = dalsa0
vendor = dalsa
ports = 4
[camera]
serial = 1
interface = jov_clhs
cable0 = dalsa0:0
cable1 = dalsa0:1
cable2 = dalsa0:2
cable3 = dalsa0:3
camera_ports = 4
configs = 4
width = 4096
height = 3072
pixel_type = mono12p
bits_per_pixel = 12
)";

constexpr int kPorts = 4;
constexpr int kWidth = 4096;
// 3072 / 4 = 768 lines per port.
constexpr int kLinesPerPort = 3072 / kPorts;
constexpr int kBuffers = 3;
// Packed 12-bit link data per port: 4096 * 12 / 8 * 768 = 4,718,592 bytes. Delivered 16-bit data
// per port: 4096 * 2 * 768 = 6,291,456 bytes, which matches the MONO16 buffers.
constexpr std::uint64_t kLinkBytesPerPort = std::uint64_t{kWidth} * 12 / 8 * kLinesPerPort;
constexpr std::uint64_t kDeliveredBytesPerPort = std::uint64_t{kWidth} * 2 * kLinesPerPort;

// One port's transfer; its callback takes every buffer at once.
struct PortGrab {
    Runtime* rt = nullptr;
    SapAcquisitionObj* acq = nullptr;
    SapBufferObj* buffers = nullptr;
    SapAcqToBufObj* xfer = nullptr;
    // Incremented by the transfer's callback while the benchmark thread polls it through total(),
    // hence atomic.
    std::atomic<long> frames{0};

    // Asks for the address of the buffer at the index the runtime reports as current, which stands
    // for the consumer taking the frame, and then counts it. Nothing is copied.
    static void callback(void* context) {
        auto* g = static_cast<PortGrab*>(context);
        void* address = nullptr;
        g->rt->BufAddress(g->buffers, g->rt->BufIndex(g->buffers), &address);
        g->frames.fetch_add(1);
    }
    // The context passed to XferNew is this, so the PortGrab must keep its address for as long as
    // the transfer exists. On an early false, the objects already made stay set for stop() to
    // delete.
    bool start(Runtime& r, int port) {
        rt = &r;
        acq = rt->AcqNew(SapLocation{1, port});
        buffers = rt->BufNew(kBuffers, kWidth, kLinesPerPort, SAP_FORMAT_MONO16, -1, SapLocation{});
        if (acq == nullptr || buffers == nullptr || !rt->AcqCreate(acq) ||
            !rt->BufCreate(buffers)) {
            return false;
        }
        xfer = rt->XferNew(acq, buffers, &PortGrab::callback, this);
        return xfer != nullptr && rt->XferCreate(xfer) && rt->Grab(xfer);
    }
    // The transfer is frozen and waited on before it is deleted. Buffers and acquisition are then
    // deleted in the reverse order of their creation, and each step is skipped for an object start
    // never made.
    void stop() {
        if (xfer != nullptr) {
            rt->Freeze(xfer);
            rt->Wait(xfer, 10000);
            rt->XferDelete(xfer);
        }
        if (buffers != nullptr) {
            rt->BufDelete(buffers);
        }
        if (acq != nullptr) {
            rt->AcqDelete(acq);
        }
    }
};

// One untimed copy touches the pages of both vectors first. The result is then the mean of 20
// timed copies, and ClobberMemory keeps the compiler from dropping the repeated copies.
double memcpy_ns(std::uint64_t bytes) {
    std::vector<std::uint8_t> from(bytes, 0x5A), to(bytes);
    std::memcpy(to.data(), from.data(), bytes);
    constexpr int kRounds = 20;
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    return elapsed_ns(t0) / kRounds;
}

void BM_SaperaFrameDelivery(benchmark::State& state) {
    ServedRig rig(kFrameRig);
    // Set after the rig is serving but before the runtime is loaded and opened, so opening sees
    // it.
    platform::set_env("QVR_SIM_CYCLE_FRAMES", "2");
    Runtime rt;
    if (!rig.ok() || !rt.load() || !rt.Open()) {
        state.SkipWithError(rig.ok() ? "no Sapera runtime" : rig.error().c_str());
        return;
    }
    std::vector<std::unique_ptr<PortGrab>> grabs;
    bool ok = true;
    // The loop stops at the first port that fails to start. Ports started before it are still
    // stopped in the loop at the end.
    for (int p = 0; p < kPorts && ok; ++p) {
        // Held by unique_ptr so that each PortGrab, whose address the transfer holds as callback
        // context, keeps that address while the vector grows.
        grabs.push_back(std::make_unique<PortGrab>());
        ok = grabs.back()->start(rt, p);
    }
    auto total = [&] {
        long n = 0;
        for (const auto& g : grabs) {
            n += g->frames.load();
        }
        return n;
    };
    // Past the pictures' first delivery.
    const auto warm = Clock::now();
    // Waits for 8 frames per port in total (8 * 4 = 32), or for 30 seconds to pass, polling every
    // millisecond.
    while (ok && total() < 8 * kPorts && Clock::now() - warm < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!ok || total() < 8 * kPorts) {
        state.SkipWithError("frames did not come");
    } else {
        // Each iteration: the next 4 port frames, one camera frame's link data.
        const long start_frames = total();
        const auto t0 = Clock::now();
        long target = start_frames;
        for (auto _ : state) {
            target += kPorts;
            while (total() < target) {
                std::this_thread::yield();
            }
        }
        const double ns = elapsed_ns(t0);
        // Port frames divided by 4 gives camera frames; for example 800 port frames give 200
        // camera frames.
        const double frames = static_cast<double>(total() - start_frames) / kPorts;
        if (frames > 0) {
            const double per_frame = ns / frames;
            // Bytes per nanosecond equal GB per second: 18,874,368 link bytes per camera frame at
            // 9,437,184 ns per frame gives 2.0.
            state.counters["GBps"] = static_cast<double>(kLinkBytesPerPort * kPorts) / per_frame;
            state.counters["ms_per_frame"] = per_frame / 1e6;
            // memcpy is timed over 4 * 6,291,456 = 25,165,824 bytes, the delivered 16-bit size of
            // one camera frame.
            state.counters["ratio"] = per_frame / memcpy_ns(kDeliveredBytesPerPort * kPorts);
        }
    }
    // Every grab is stopped, including ones that failed partway through start, before the manager
    // is closed.
    for (auto& g : grabs) {
        g->stop();
    }
    rt.Close();
    platform::unset_env("QVR_SIM_CYCLE_FRAMES");
}
BENCHMARK(BM_SaperaFrameDelivery)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

} // namespace
