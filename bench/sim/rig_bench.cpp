// Telegram round trips to the simulated rig at time scale 0: the base figure
// the programmer's own overhead is measured against later.
//
//   raw socket ping-pong   the floor: one framed message each way, no rig
//   camera model           one telegram through the firmware model alone
//   stand-in round trip    Control_Command of jov_usb.dll to a rig served
//                          from this process (socket, server thread, model)
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/jov_interface.h"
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

// Three layers of telegram latency are measured separately. The first is a bare framed echo over a
// local socket, served by a thread. The second calls SimCamera::execute directly. The third goes
// through jov_usb.dll's Control_Command to a RigServer running on a thread in this process, whose
// socket is named in QVR_SIM_SOCKET. kRig describes one camera with a 1 MB device. bench_rig
// parses it afresh for each caller. Socket benchmarks use a folder keyed by process id, created
// empty and removed at the end.
constexpr const char* kRig = R"(
[camera]
serial = 1
interface = jov_usb
board = 0
[device]
name = fpga
devcode = 0x0203
size = 0x100000
)";

// Removes anything left under the same name, then creates the folder empty. The caller deletes it
// when done.
std::string bench_folder() {
    const std::string f = platform::join_path(
        platform::temp_folder(), "qvr-simbench-" + std::to_string(platform::current_process_id()));
    std::filesystem::remove_all(f);
    platform::create_folders(f);
    return f;
}

sim::RigConfig bench_rig() {
    // Moves the parsed config out of the parse result, so each caller gets its own RigConfig.
    return std::move(*sim::parse_rig_text(kRig, "bench", "").rig);
}

// Takes the request by value, so sealing never touches the caller's copy, then returns the sealed
// bytes.
std::vector<std::uint8_t> sealed(t::Request r) {
    r.seal();
    return {r.data(), r.data() + r.size()};
}

void BM_RawSocketPingPong(benchmark::State& state) {
    const std::string folder = bench_folder();
    const std::string path = platform::join_path(folder, "echo.sock");
    platform::LocalListener listener = platform::LocalListener::listen(path);
    std::atomic<bool> stop{false};
    // Accepts one connection, with a 5 s limit, and echoes frames of up to 4096 bytes back. It
    // stops when stop is set or a receive does not return Ok.
    std::thread echo([&] {
        platform::LocalSocket s = listener.accept(5000);
        std::vector<std::uint8_t> frame;
        while (!stop && sim::rig::recv_frame(s, frame, 4096, 1000) == platform::IoResult::Ok)
            sim::rig::send_frame(s, frame, 1000);
    });
    platform::LocalSocket c = platform::LocalSocket::connect(path, 1000);
    // A fixed 20-byte frame, echoed back on every iteration.
    const std::vector<std::uint8_t> ping(20, 0x11);
    std::vector<std::uint8_t> pong;
    for (auto _ : state) {
        sim::rig::send_frame(c, ping, 1000);
        sim::rig::recv_frame(c, pong, 4096, 1000);
    }
    // stop is set and the client closed before join, so the echo loop ends.
    stop = true;
    c.close();
    echo.join();
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RawSocketPingPong)->UseRealTime();

void BM_CameraModel(benchmark::State& state) {
    // No socket or server here: the request goes straight into the camera model at time scale 0.
    sim::SimCamera camera(bench_rig().cameras[0], 0.0);
    const auto req = sealed(t::Request(t::GET_CAMERA_TYPE, 5));
    for (auto _ : state)
        benchmark::DoNotOptimize(camera.execute(req, 0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CameraModel);

void BM_StandInRoundTrip(benchmark::State& state) {
    const std::string folder = bench_folder();
    const std::string socket = platform::join_path(folder, "rig.sock");
    sim::Rig rig(bench_rig(), 0.0, "");
    sim::RigServer server(rig);
    std::string error;
    if (!server.listen(socket, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::thread serving([&] { server.run(); });
    // Set before the library is loaded and the camera opened below, so the library can find this
    // in-process server.
    platform::set_env("QVR_SIM_SOCKET", socket);

    platform::SharedLibrary lib = platform::SharedLibrary::load("jov_usb.dll");
    auto open = lib.function<JOV_Open_Cam_t>(jov::kOpenCam);
    auto close = lib.function<JOV_Close_Cam_t>(jov::kCloseCam);
    auto command = lib.function<JOV_Control_Command_t>(jov::kControlCommand);
    void* h = nullptr;
    // When skipping, the code still falls through to stop the server, join its thread and remove
    // the folder.
    if (!open || !close || !command || open(0, &h) != 0) {
        state.SkipWithError("jov_usb.dll not loaded or camera not opened");
    } else {
        // range(0) selects the exchange: 0 GET_CAMERA_TYPE (23-byte answer),
        // 1 READ_FLASH of 256 bytes (269-byte answer).
        std::vector<std::uint8_t> req;
        std::vector<std::uint8_t> answer(t::kAnswerRead);
        if (state.range(0) == 0) {
            req = sealed(t::Request(t::GET_CAMERA_TYPE, 5));
        } else {
            // Sent once, untimed, before the reads, with 0x0203 (the devcode in kRig) as the
            // command and a 17-byte answer length. Its result is not checked.
            auto o = sealed(t::Request(0x0203, 13));
            command(h, o.data(), static_cast<std::uint32_t>(o.size()), answer.data(), 17);
            t::Request r(t::READ_FLASH, 13);
            // Reads addresses 0..255, i.e. 256 bytes of the device.
            r.u32(4, 0).u32(8, 255);
            req = sealed(r);
        }
        for (auto _ : state) {
            const std::uint32_t e =
                command(h, req.data(), static_cast<std::uint32_t>(req.size()), answer.data(),
                        static_cast<std::uint32_t>(answer.size()));
            if (e != 0) {
                state.SkipWithError("telegram failed");
                break;
            }
        }
        // The camera handle is closed before the server stops, while the socket is still served.
        close(&h);
    }
    state.SetItemsProcessed(state.iterations());
    server.stop();
    serving.join();
    std::filesystem::remove_all(folder);
}
// Arg 0 times GET_CAMERA_TYPE and Arg 1 times a 256-byte READ_FLASH. Both use the same server
// setup.
BENCHMARK(BM_StandInRoundTrip)->Arg(0)->Arg(1)->ArgName("read256")->UseRealTime();

} // namespace
