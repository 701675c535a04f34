// A simulated camera rig of a test's own: qvr-camsim serving a rig file on a
// socket in a temporary folder, its state folder beside it, stopped and
// removed with the object. Every test and benchmark that needs a rig server
// process uses this one; programs started by the test reach it through
// Env(), interface libraries loaded by the test itself after UseHere().
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "tests/support/temp_folder.h"

namespace qvr::test_support {

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct CommandResult {
    bool finished = false; // false: could not start, or timed out (then killed)
    int exit_code = -1;
    std::string out;
    std::string err;
};

/// Runs `argv` (argv[0] a path) with extra environment, waiting up to
/// timeout_ms, and returns its exit code and captured output (kept in files
/// of `scratch` while it runs).
CommandResult RunCommand(const std::vector<std::string>& argv, const EnvList& env,
                         std::uint32_t timeout_ms, const std::string& scratch);

/// qvr-camsim of this build (tests live in build/bin/tests, benchmarks in
/// build/bin/bench, the programs in build/bin).
std::string CamsimPath();

class PrivateRig {
public:
    explicit PrivateRig(const std::string& tag = "rig");
    ~PrivateRig() { Stop(); }
    PrivateRig(const PrivateRig&) = delete;
    PrivateRig& operator=(const PrivateRig&) = delete;

    /// Starts serving the rig file `rig_file` and waits (bounded) until the
    /// rig answers. False with the reason in *error otherwise.
    bool Start(const std::string& rig_file, double time_scale, std::string* error);
    /// The same for a rig given as text (written to rig.ini in the folder).
    bool StartText(const std::string& rig_text, double time_scale, std::string* error);
    /// Asks the rig to stop and waits for it; its exit code, or -1 when it
    /// had to be killed or was not running. The state folder stays.
    int Stop();

    const std::string& Socket() const { return socket_; }
    std::string StateFolder() const { return folder_.file("state"); }
    const TempFolder& Folder() const { return folder_; }
    /// QVR_SIM_SOCKET for the programs that talk to the rig.
    EnvList Env() const { return {{"QVR_SIM_SOCKET", socket_}}; }
    /// Points the interface libraries of this process at the rig.
    bool UseHere() const;

    /// "qvr-camsim ctl --socket <socket> args..."
    CommandResult Ctl(const std::vector<std::string>& args, const EnvList& env = {}) const;
    /// The rig's status JSON; empty when it does not answer.
    std::string Status() const;
    /// Arms a fault of one camera ("ctl fault SERIAL KIND ARGS").
    bool Fault(std::uint32_t serial, const std::vector<std::string>& kind_and_args) const;
    /// "V02.10"-style versions of the devices of one camera, in order.
    std::vector<std::string> Versions(std::uint32_t serial) const;
    /// "application" or "bootloader".
    std::string Mode(std::uint32_t serial) const;

private:
    TempFolder folder_;
    std::string socket_;
    platform::ChildProcess server_;
};

} // namespace qvr::test_support
