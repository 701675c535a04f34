// Telegram round trips through the control command transport against the raw
// round trip of the same telegram on the same port, measured interleaved in
// one run:
//
//   raw        write_mem of the telegram at 0x40000, read_mem of its answer
//              (40 bytes; for a long answer also the whole answer once more)
//   transport  control_command with the same telegram (entry lookup, command
//              mutex, checksum, reads, answer checks and copy)
//
// Arg "port": 0 = a port that reaches a simulated camera in the same process
// (time scale 0: the cheapest round trip there is, so the transport's fixed
// cost shows fully); 1 = a port over the simulated machine's client to a rig
// server, as the simulated vendor runtimes reach their cameras.
// Arg "long": 0 = GET_CAMERA_TYPE (23-byte answer, one 40-byte read); 1 =
// GET_FIRMWARE_VERSIONS (207 bytes: after the first read the transport reads
// pieces of 64 once it has learnt the port's read mode; the raw side reads
// the first 40 bytes and then the whole answer at once).
//
// Each sample times a batch of round trips of one side, so the clock's own
// cost and resolution do not decide the figure; the sides alternate. The
// counter "ratio" is the median transport time over the median raw time;
// "overhead_ns" their difference per round trip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "clhs/api/clhs_library.h"
#include "clhs/api/control_command.h"
#include "common/qvr_telegram.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "sim/rig/machine_client.h"
#include "sim/rig/rig.h"
#include "sim/rig/rig_file.h"
#include "sim/rig/server.h"
#include "tests/clhs/api/camera_port.h"

namespace {

using namespace qvr;
namespace t = qvr::telegram;
using Clock = std::chrono::steady_clock;

constexpr int kCamera = 63;
constexpr int kBatch = 16;

constexpr const char* kRig = R"(
[board]
name = siso0
vendor = siso
[camera]
serial = 1
interface = jov_clhs
cable0 = siso0:0
)";

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// A port of board 0 of the simulated machine, reached through its client.
class RigPort final : public clhs::CCLHS_grabber_port {
public:
    explicit RigPort(sim::machine::MachineClient& client)
        : CCLHS_grabber_port(0, 0, "Crig_port", clhs::LinkWaitRules{}), client_(client) {}
    ~RigPort() override { end_acquire_thread(); }

    ErrorWord start_acquisition() override { return QVR_NOERROR; }
    ErrorWord stop_acquisition() override { return QVR_NOERROR; }
    ErrorWord set_trigger(int, std::uint32_t) override { return QVR_NOERROR; }

protected:
    bool board_open() const override { return true; }
    ErrorWord query_link_state(clhs::LinkReading* reading) override {
        reading->state = clhs::LinkClass::Connected;
        return QVR_NOERROR;
    }
    ErrorWord raw_read(std::uint64_t address, std::uint32_t* length, void* buffer) override {
        const auto r = client_.read(
            0, 0, address, std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer), *length));
        return r.ok() ? QVR_NOERROR : QVR_ERROR_DRIVER_IOFAILURE;
    }
    ErrorWord raw_write(std::uint64_t address, std::uint32_t length, const void* buffer) override {
        const auto r = client_.write(
            0, 0, address,
            std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buffer), length), 1000);
        return r.ok() ? QVR_NOERROR : QVR_ERROR_DRIVER_IOFAILURE;
    }
    ErrorWord program_size(int, int) override { return QVR_NOERROR; }
    ErrorWord allocate_buffers() override { return QVR_NOERROR; }
    clhs::PollResult poll_image(clhs::AcquiredImage*) override { return {}; }
    void release_image(const clhs::AcquiredImage&) override {}

private:
    sim::machine::MachineClient& client_;
};

class RigGrabber final : public clhs::CCLHS_grabber {
public:
    explicit RigGrabber(sim::machine::MachineClient& client) : CCLHS_grabber(0, "Crig_grabber") {
        add_port(std::make_unique<RigPort>(client));
    }
    ~RigGrabber() override { Close(); }
    ErrorWord Close() override {
        end_port_threads();
        return QVR_NOERROR;
    }
};

// The simulated machine of the rig arm: a server thread and a client.
struct RigMachine {
    std::string socket;
    sim::Rig rig;
    sim::RigServer server;
    std::thread serving;
    std::unique_ptr<sim::machine::MachineClient> client;

    explicit RigMachine(const std::string& folder)
        : socket(platform::join_path(folder, "rig.sock")),
          rig(std::move(*sim::parse_rig_text(kRig, "bench", "").rig), 0.0, ""), server(rig) {}
    bool start(std::string& error) {
        if (!server.listen(socket, error))
            return false;
        serving = std::thread([this] { server.run(); });
        client = std::make_unique<sim::machine::MachineClient>(socket);
        return true;
    }
    ~RigMachine() {
        client.reset();
        if (serving.joinable()) {
            server.stop();
            serving.join();
        }
    }
};

void BM_ControlCommandRoundTrip(benchmark::State& state) {
    const bool on_rig = state.range(0) == 1;
    const bool long_answer = state.range(1) == 1;
    const std::string folder = platform::join_path(
        platform::temp_folder(), "qvr-cmdbench-" + std::to_string(platform::current_process_id()));
    std::filesystem::remove_all(folder);
    platform::create_folders(folder);
    platform::set_env("QVR_COMMON_APPDATA", folder); // no log file: the library logs nothing

    {
        clhs::ClhsLibrary library;
        if (library.attach(nullptr) != QVR_NOERROR) {
            state.SkipWithError("library attach failed");
            return;
        }
        test::SharedCamera camera;
        std::unique_ptr<RigMachine> machine;
        std::unique_ptr<clhs::CCLHS_grabber> board;
        if (on_rig) {
            machine = std::make_unique<RigMachine>(folder);
            std::string error;
            if (!machine->start(error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            board = std::make_unique<RigGrabber>(*machine->client);
        } else {
            board = std::make_unique<test::CameraGrabber>(0, 1, camera);
        }
        clhs::CCLHS_grabber_port& port = *board->port(0);
        library.dc()->set_grabber(0, std::move(board));
        clhs::driver_entry& entry = library.entries().at(0); // the first free entry
        entry.camera_number = kCamera;
        entry.handle = 0x1000 + kCamera;
        entry.open_count = 1;
        entry.acquire_port_count = 1;
        entry.camera_assignment[0] = {0, 0};
        clhs::create_command_mutex(library, entry);

        const std::uint16_t command = long_answer ? t::GET_FIRMWARE_VERSIONS : t::GET_CAMERA_TYPE;
        const std::uint32_t answer_size = long_answer ? 207 : 23;
        t::Request sealed(command, 5);
        sealed.seal();
        std::vector<std::uint8_t> answer(512);
        std::vector<t::Request> requests(kBatch, t::Request(command, 5));

        auto raw_batch = [&] {
            bool ok = true;
            const auto t0 = Clock::now();
            for (int i = 0; i < kBatch; ++i) {
                ok = ok && port.write_mem(0x40000, 5, sealed.data()) == QVR_NOERROR;
                std::uint32_t length = 40;
                ok = ok && port.read_mem(0x40000, &length, answer.data()) == QVR_NOERROR;
                if (long_answer) {
                    length = 208;
                    ok = ok && port.read_mem(0x40000, &length, answer.data()) == QVR_NOERROR;
                }
            }
            return std::pair(
                ok, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kBatch);
        };
        auto transport_batch = [&] {
            bool ok = true;
            const auto t0 = Clock::now();
            for (t::Request& request : requests)
                ok = ok && clhs::control_command(library, entry.handle, request.data(), 5,
                                                 answer.data(), answer_size) == QVR_NOERROR;
            return std::pair(
                ok, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kBatch);
        };
        auto clear_record = [&] {
            if (!on_rig)
                static_cast<test::CameraPort&>(port).clear_accesses();
        };
        // Warm up both sides (and learn the read mode) before timing.
        for (int i = 0; i < 50; ++i) {
            if (!raw_batch().first || !transport_batch().first) {
                state.SkipWithError("round trip failed");
                return;
            }
        }
        clear_record();
        std::vector<double> raw_ns, transport_ns;
        bool transport_first = false;
        for (auto _ : state) {
            transport_first = !transport_first;
            const auto a = transport_first ? transport_batch() : raw_batch();
            const auto b = transport_first ? raw_batch() : transport_batch();
            if (!a.first || !b.first) {
                state.SkipWithError("round trip failed");
                break;
            }
            (transport_first ? transport_ns : raw_ns).push_back(a.second);
            (transport_first ? raw_ns : transport_ns).push_back(b.second);
            if (raw_ns.size() % 256 == 0)
                clear_record(); // the test port's record of accesses must not grow without end
        }
        const double raw_median = median(raw_ns);
        const double transport_median = median(transport_ns);
        if (raw_median > 0) {
            state.counters["raw_us"] = raw_median / 1000.0;
            state.counters["transport_us"] = transport_median / 1000.0;
            state.counters["overhead_ns"] = transport_median - raw_median;
            state.counters["ratio"] = transport_median / raw_median;
        }
        library.detach();
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ControlCommandRoundTrip)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"port", "long"})
    ->UseRealTime();

} // namespace
