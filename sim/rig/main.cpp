// qvr-camsim: runs a simulated camera rig and controls a running one.
//
//   qvr-camsim serve --rig FILE [--socket PATH] [--state DIR] [--time-scale F]
//   qvr-camsim ctl [--socket PATH] status
//   qvr-camsim ctl [--socket PATH] unplug SERIAL | plug SERIAL | reset
//   qvr-camsim ctl [--socket PATH] fault SERIAL KIND [ARGS...]
//   qvr-camsim ctl [--socket PATH] link down|up BOARD:PORT | link flap BOARD:PORT MS
//   qvr-camsim ctl [--socket PATH] cable SERIAL CAMERA_PORT BOARD:PORT|none
//   qvr-camsim ctl [--socket PATH] callfault BOARD|any CALL rc=N [nth=N|times=T] | callfault clear
//   qvr-camsim ctl [--socket PATH] imagefault BOARD:PORT short|drop|burst at=N [count=C]
//                                  [bytes=B] | imagefault BOARD:PORT clear
//
// serve prints the environment a client needs, one "export NAME=VALUE" line
// per variable, on standard output (eval-able); everything else goes to
// standard error.
//
// Exit codes: 0 done, 1 the rig refused the request, 2 wrong command line or
// rig file, 3 no rig reachable (ctl) or the socket is taken (serve).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/folders.h"
#include "platform/signals.h"
#include "sim/camera/faults.h"
#include "sim/rig/client.h"
#include "sim/rig/protocol.h"
#include "sim/rig/rig.h"
#include "sim/rig/rig_file.h"
#include "sim/rig/server.h"

namespace {

using namespace qvr::sim;
using qvr::sim::rig::Op;
using qvr::sim::rig::Status;

// Exit codes that serve and ctl return and main passes straight on, so a script can tell a refused
// request (1) from bad arguments or a bad rig file (2) and from a missing or occupied socket (3).
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoRig = 3;

// Prints the whole synopsis to standard error, with the fallback socket path worked out at that
// moment, and returns the usage exit code so that every caller can simply write "return usage();".
int usage() {
    std::fprintf(stderr,
                 "usage: qvr-camsim serve --rig FILE [--socket PATH] [--state DIR] "
                 "[--time-scale F]\n"
                 "       qvr-camsim ctl [--socket PATH] status\n"
                 "       qvr-camsim ctl [--socket PATH] unplug SERIAL | plug SERIAL | reset\n"
                 "       qvr-camsim ctl [--socket PATH] fault SERIAL KIND [ARGS...]\n"
                 "       qvr-camsim ctl [--socket PATH] link down|up BOARD:PORT | "
                 "link flap BOARD:PORT MS\n"
                 "       qvr-camsim ctl [--socket PATH] cable SERIAL CAMERA_PORT BOARD:PORT|none\n"
                 "       qvr-camsim ctl [--socket PATH] callfault BOARD|any CALL rc=N "
                 "[nth=N|times=T] | callfault clear\n"
                 "       qvr-camsim ctl [--socket PATH] imagefault BOARD:PORT short|drop|burst "
                 "at=N [count=C] [bytes=B] | imagefault BOARD:PORT clear\n"
                 "fault kinds: noanswer cmd=0xWORD|nth=N [times=T]; checksum cmd=|nth= "
                 "[times=]; error word=0x8... cmd=|nth= [times=]; powerloss write=N; clear;\n"
                 "  Camera Link HS cameras also: regfail addr=A [port=K] [op=read|write] "
                 "[nth=|times=]; regvalue addr=A value=V [port=K] [nth=|times=]; regignore "
                 "addr=A [port=K] [nth=|times=]\n"
                 "the socket defaults to $QVR_SIM_SOCKET, then %s\n",
                 qvr::sim::rig::socket_path().c_str());
    return kExitUsage;
}

// The whole string must be consumed by strtod, and the value must lie from 0 to 1000 inclusive:
// "1.5x" fails on its trailing character. Writing the test as !(v >= 0) also rejects NaN, which
// compares false with everything. On failure, out is left untouched.
bool parse_scale(const std::string& text, double& out) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !(v >= 0) || v > 1000)
        return false;
    out = v;
    return true;
}

// Refuses whatever parse_number refuses and anything above 32 bits, such as 4294967296, so the
// narrowing cast below cannot wrap.
bool parse_serial(const std::string& text, std::uint32_t& out) {
    const auto v = parse_number(text);
    if (!v || *v > 0xFFFFFFFFull)
        return false;
    out = static_cast<std::uint32_t>(*v);
    return true;
}

// A value for `eval` in a POSIX shell: single-quoted.
std::string shell_quoted(const std::string& value) {
    // Inside single quotes only the quote itself needs handling: each one becomes '\'' (close,
    // escaped quote, reopen), so it's comes out as 'it'\''s'.
    std::string out = "'";
    for (char c : value)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int serve(const std::vector<std::string>& args) {
    std::string rig_path, socket, state;
    std::optional<double> scale;
    // Options come strictly in name and value pairs. A name with nothing after it, or an unknown
    // name, ends in the usage text. A repeated option overwrites its earlier value.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (i + 1 >= args.size())
            return usage();
        const std::string& v = args[++i];
        if (a == "--rig")
            rig_path = v;
        else if (a == "--socket")
            socket = v;
        else if (a == "--state")
            state = v;
        else if (a == "--time-scale") {
            double f = 0;
            if (!parse_scale(v, f)) {
                std::fprintf(stderr, "qvr-camsim: --time-scale wants a number from 0 to 1000\n");
                return kExitUsage;
            }
            scale = f;
        } else
            return usage();
    }
    if (rig_path.empty())
        return usage();
    RigFileResult loaded = load_rig_file(rig_path);
    if (!loaded.rig) {
        std::fprintf(stderr, "qvr-camsim: %s\n", loaded.error.c_str());
        return kExitUsage;
    }
    // Precedence: the command-line scale first, then the rig file's own time_scale, then 1.0.
    const double time_scale = scale.value_or(loaded.rig->time_scale.value_or(1.0));
    if (state.empty())
        state = default_state_folder();
    if (!qvr::platform::create_folders(state)) {
        std::fprintf(stderr, "qvr-camsim: cannot create state folder %s\n", state.c_str());
        return kExitUsage;
    }
    // Resolved only after the rig file has loaded. An empty --socket falls back to QVR_SIM_SOCKET,
    // then to the per-user default.
    socket = rig::socket_path(socket);

    // Saved camera state is restored before the server exists, so the first client already sees
    // the restored cameras.
    Rig the_rig(std::move(*loaded.rig), time_scale, state);
    const std::size_t restored = the_rig.load_state();
    RigServer server(the_rig);
    qvr::platform::install_stop_handlers();
    std::string error;
    // Failing to listen means the socket cannot be used, which is reported with exit code 3 rather
    // than as a usage error.
    if (!server.listen(socket, error)) {
        std::fprintf(stderr, "qvr-camsim: %s\n", error.c_str());
        return kExitNoRig;
    }
    // The machine's PCI devices and services, where the library's platform
    // layer looks for them when pointed there.
    const std::string machine_folder = qvr::platform::join_path(state, "machine");
    if (!the_rig.write_machine_tree(machine_folder)) {
        std::fprintf(stderr, "qvr-camsim: cannot write the machine tree in %s\n",
                     machine_folder.c_str());
        return kExitUsage;
    }
    std::fprintf(stderr,
                 "qvr-camsim: serving %zu cameras and %zu boards at %s (time scale %g, state %s, "
                 "%zu restored)\n",
                 the_rig.camera_count(), the_rig.board_count(), socket.c_str(), time_scale,
                 state.c_str(), restored);
    // These are the only lines written to standard output. Each value is single-quoted, so
    // eval-ing the output sets the variables even when a path holds spaces or quotes.
    const std::pair<const char*, std::string> exports[] = {
        {qvr::sim::rig::kSocketEnvironment, socket},
        {"QVR_SYSFS_ROOT", qvr::platform::join_path(machine_folder, "sysfs")},
        {"QVR_SERVICE_ROOT", qvr::platform::join_path(machine_folder, "services")},
    };
    for (const auto& [name, value] : exports)
        std::printf("export %s=%s\n", name, shell_quoted(value).c_str());
    // Flushed before run blocks, so a parent reading a pipe gets the exports while the server is
    // running, not only when it exits.
    std::fflush(stdout);
    // run keeps serving until this predicate sees the stop request recorded by the handlers
    // installed above.
    server.run([] { return qvr::platform::stop_requested(); });
    std::fprintf(stderr, "qvr-camsim: stopped\n");
    return 0;
}

int ctl(const std::vector<std::string>& all) {
    std::vector<std::string> args = all;
    std::string socket;
    // --socket is recognised only as the very first two arguments; anywhere else it is treated as
    // part of the command.
    if (args.size() >= 2 && args[0] == "--socket") {
        socket = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty())
        return usage();
    socket = rig::socket_path(socket);

    const std::string& cmd = args[0];
    rig::Writer w;
    Op op;
    // Each command checks its exact argument count, so "status extra" or "plug" without a serial
    // falls through to the usage text.
    if (cmd == "status" && args.size() == 1) {
        op = Op::Status;
    } else if (cmd == "reset" && args.size() == 1) {
        op = Op::Reset;
    } else if ((cmd == "unplug" || cmd == "plug") && args.size() == 2) {
        std::uint32_t serial = 0;
        if (!parse_serial(args[1], serial))
            return usage();
        op = cmd == "unplug" ? Op::Unplug : Op::Plug;
        w.u32(serial);
    } else if ((cmd == "link" || cmd == "cable" || cmd == "callfault" || cmd == "imagefault") &&
               args.size() >= 2) {
        // These commands are parsed by the rig, not here: the words are rejoined with single
        // spaces into one text, so the arguments "a b" and "c" arrive the same as "a", "b", "c".
        std::string text = args[0];
        for (std::size_t i = 1; i < args.size(); ++i)
            text += " " + args[i];
        op = Op::Control;
        w.text(text);
    } else if (cmd == "fault" && args.size() >= 3) {
        std::uint32_t serial = 0;
        if (!parse_serial(args[1], serial))
            return usage();
        std::string text = args[2];
        for (std::size_t i = 3; i < args.size(); ++i)
            text += " " + args[i];
        op = Op::Fault;
        // A fault request is the u32 serial, then one text holding the kind and its arguments,
        // e.g. "noanswer nth=3".
        w.u32(serial).text(text);
    } else {
        return usage();
    }

    rig::RigClient client;
    if (!client.connect(socket)) {
        std::fprintf(stderr, "qvr-camsim: no rig at %s\n", socket.c_str());
        return kExitNoRig;
    }
    // Waits up to 10000 ms for the rig's answer.
    const rig::Response r = client.call(op, w.bytes(), 10000);
    // Transport is the client's own status for an unreachable or broken connection, so it maps to
    // "no rig" (3). Any status that came from the rig itself counts as a refusal (1).
    if (r.status == Status::Transport) {
        std::fprintf(stderr, "qvr-camsim: %s\n", r.message.c_str());
        return kExitNoRig;
    }
    if (r.status != Status::Ok) {
        std::fprintf(stderr, "qvr-camsim: %s\n", r.message.c_str());
        return kExitRefused;
    }
    // Status JSON is written as is, since it already ends in a newline. A Control answer gets a
    // newline added, and every other operation just prints "ok". A malformed body reads as empty
    // text.
    if (op == Op::Status) {
        rig::Reader in(r.body);
        const std::string json = in.text_string(rig::kMaxResponseFrame);
        std::fwrite(json.data(), 1, json.size(), stdout);
    } else if (op == Op::Control) {
        rig::Reader in(r.body);
        std::printf("%s\n", in.text_string(rig::kMaxResponseFrame).c_str());
    } else {
        std::printf("ok\n");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The mode word must come first. It is removed so that serve and ctl each see only their own
    // arguments.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage();
    const std::string mode = args[0];
    args.erase(args.begin());
    if (mode == "serve")
        return serve(args);
    if (mode == "ctl")
        return ctl(args);
    return usage();
}
