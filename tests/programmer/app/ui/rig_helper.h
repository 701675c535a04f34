// What the programmer's end-to-end tests share: a private simulated rig
// (qvr-camsim with its own socket and state folder), packets built from
// samples/ with qvr-packet, and running a program with its output captured.
// Toolkit-free, so the console tests and the dialog tests use the same rig.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace qvr::test {

using EnvList = std::vector<std::pair<std::string, std::string>>;

/// build/bin of this build, and the source tree.
std::string BinDir();
std::string SourceDir();

/// A fresh folder below the temporary folder, removed with its content.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& tag);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct CommandResult {
    bool finished = false;  // false: could not start, or timed out (then killed)
    int exit_code = -1;
    std::string out;
    std::string err;
};

/// Runs `argv` (argv[0] a path) with extra environment, waiting up to
/// timeout_ms, and returns its exit code and captured output.
CommandResult RunCommand(const std::vector<std::string>& argv, const EnvList& env,
                         std::uint32_t timeout_ms, const std::string& scratch);

/// The last non-empty line of a text.
std::string LastLine(const std::string& text);

/// A rig of the sample cameras (sim/rigs/sample.ini) on a socket of its own.
class TestRig {
public:
    explicit TestRig(std::string folder) : folder_(std::move(folder)) {}
    ~TestRig() { Stop(); }
    TestRig(const TestRig&) = delete;
    TestRig& operator=(const TestRig&) = delete;

    /// Starts the rig and waits (bounded) until it answers.
    bool Start(double time_scale, std::string* error);
    void Stop();

    std::string Socket() const { return folder_ + "/rig.sock"; }
    /// QVR_SIM_SOCKET for the programs and libraries that talk to the rig.
    EnvList Env() const { return {{"QVR_SIM_SOCKET", Socket()}}; }
    /// The rig's status JSON; empty when it does not answer.
    std::string Status() const;
    /// "V02.10"-style versions of the devices of one camera, in order.
    std::vector<std::string> Versions(std::uint32_t serial) const;
    std::string Mode(std::uint32_t serial) const;
    /// Arms a fault of one camera ("qvr-camsim ctl fault SERIAL KIND ARGS").
    bool Fault(std::uint32_t serial, const std::vector<std::string>& kind_and_args) const;

private:
    std::string folder_;
    platform::ChildProcess rig_;
};

/// Serial number of the camera the sample packet is made for.
inline constexpr std::uint32_t kSampleSerial = 20250001;

/// Builds the sample packet from samples/ into `out`.
bool BuildSamplePacket(const std::string& out, const std::string& scratch, std::string* error);
/// Builds the sample packet with one text of samples/sample.def replaced.
bool BuildChangedSamplePacket(const std::string& out, const std::string& scratch,
                              const std::string& from, const std::string& to, std::string* error);
/// Builds a packet for a camera model that is not on the rig.
bool BuildWrongCameraPacket(const std::string& out, const std::string& scratch,
                            std::string* error);
/// Copies `from` to `to` with one byte of the packet's content changed, so
/// that the packet check reports a checksum error.
bool CorruptPacket(const std::string& from, const std::string& to, std::string* error);

/// Versions the sample packet brings, in the device order of the rig.
std::vector<std::string> SamplePacketVersions();

}  // namespace qvr::test
