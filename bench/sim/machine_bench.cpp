// Register round trips of the machine client against the rig's raw socket
// round trip, measured interleaved in the same run at time scale 0:
//
//   raw      the rig protocol frames of the same operation written straight
//            to a socket of the rig server (nothing but framing)
//   client   MachineClient::read / write, as a simulated runtime calls them
//
// Arg 0: a 4-byte register read. Arg 1: a command-window telegram: a 5-byte
// GET_CAMERA_TYPE written to 0x40000 (acknowledged when the answer is
// ready) and its answer read back with one 40-byte read. The counter "ratio"
// is the median client time over the median raw time: on a shared machine a
// few scheduling stalls of milliseconds would otherwise decide the figure.
// The simulated runtimes are held to the same figure against this raw round
// trip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "bench/sim/round_trips.h"
#include "common/qvr_telegram.h"
#include "platform/folders.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "sim/rig/machine_client.h"
#include "sim/rig/rig.h"
#include "sim/rig/rig_file.h"
#include "sim/rig/server.h"

namespace {

using namespace qvr;
namespace t = qvr::telegram;
using sim::rig::Op;

constexpr const char* kRig = R"(
[board]
name = siso0
vendor = siso
[camera]
serial = 1
interface = jov_clhs
cable0 = siso0:0
)";

using bench::Clock;
using bench::elapsed_ns;
using bench::median;
using bench::raw_round_trip;

void BM_MachineClientRoundTrip(benchmark::State& state) {
    const std::string folder =
        platform::join_path(platform::temp_folder(),
                            "qvr-machinebench-" + std::to_string(platform::current_process_id()));
    std::filesystem::remove_all(folder);
    platform::create_folders(folder);
    const std::string socket = platform::join_path(folder, "rig.sock");
    sim::Rig rig(std::move(*sim::parse_rig_text(kRig, "bench", "").rig), 0.0, "");
    sim::RigServer server(rig);
    std::string error;
    if (!server.listen(socket, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::thread serving([&] { server.run(); });

    const bool window = state.range(0) == 1;
    t::Request type(t::GET_CAMERA_TYPE, 5);
    type.seal();
    const std::vector<std::uint8_t> telegram(type.data(), type.data() + type.size());
    std::vector<std::uint8_t> read_payload;
    std::vector<std::uint8_t> write_payload;
    {
        // The operation byte, its fields and an empty vendor-call name.
        sim::rig::Writer r;
        r.u8(static_cast<std::uint8_t>(Op::RegRead)).u32(0).u32(0);
        r.u64(window ? 0x40000 : 0x10004).u32(window ? 40 : 4).text(std::string());
        read_payload = r.take();
        sim::rig::Writer w;
        w.u8(static_cast<std::uint8_t>(Op::RegWrite)).u32(0).u32(0).u64(0x40000).u32(1000);
        w.text(telegram).text(std::string());
        write_payload = w.take();
    }

    platform::LocalSocket raw = platform::LocalSocket::connect(socket, 1000);
    sim::machine::MachineClient client(socket);
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out(window ? 40 : 4);
    auto raw_once = [&] {
        const bool ok = (!window || raw_round_trip(raw, write_payload, in)) &&
                        raw_round_trip(raw, read_payload, in);
        return ok;
    };
    auto client_once = [&] {
        const bool ok = (!window || client.write(0, 0, 0x40000, telegram, 1000).ok()) &&
                        client.read(0, 0, window ? 0x40000 : 0x10004, out).ok();
        return ok;
    };
    bench::time_against_raw(state, raw_once, client_once, "client_us");
    raw.close();
    server.stop();
    serving.join();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_MachineClientRoundTrip)->Arg(0)->Arg(1)->ArgName("window")->UseRealTime();

} // namespace
