/*
 * Starts a simulated camera rig (qvr-camsim) as a child process, controls it through its `ctl`
 * command, builds firmware packets with qvr-packet, and runs commands with their output captured.
 * RunCommand does the work for Status, Fault and packet building, leaving numbered `.out`/`.err`
 * files in the scratch folder it is given. TestRig::Start must succeed before Status, Versions,
 * Mode or Fault mean anything, and the destructor stops the rig. The rig's status JSON is searched
 * as plain text rather than parsed.
 */
#include "rig_helper.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/clock.h"
#include "platform/folders.h"

namespace qvr::test {

namespace fs = std::filesystem;

// Both paths are compile-time definitions supplied by the build, so they carry no trailing slash
// of their own and callers append "/name".
std::string BinDir() { return QVR_TEST_BIN_DIR; }
std::string SourceDir() { return QVR_TEST_SOURCE_DIR; }

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// Names join the tag, the process id and a counter shared by every folder of the process.
// create_directory returns false for a name that already exists, so taken names are skipped. After
// 1000 failed attempts path_ stays empty and the destructor removes nothing.
ScratchFolder::ScratchFolder(const std::string& tag) {
    static std::atomic<int> counter{0};
    const fs::path base = fs::path(platform::temp_folder());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const fs::path p = base / ("qvr-" + tag + "-" +
                                   std::to_string(platform::current_process_id()) + "-" +
                                   std::to_string(counter++));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            path_ = p.string();
            return;
        }
    }
}

ScratchFolder::~ScratchFolder() {
    if (!path_.empty()) {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
}

CommandResult RunCommand(const std::vector<std::string>& argv, const EnvList& env,
                         std::uint32_t timeout_ms, const std::string& scratch) {
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(counter++);
    // The atomic counter gives each call its own pair of files, so successive or concurrent
    // commands in one scratch folder do not overwrite each other's output.
    const std::string out_path = scratch + "/cmd" + tag + ".out";
    const std::string err_path = scratch + "/cmd" + tag + ".err";
    // The shell only redirects; the arguments reach the program untouched.
    std::vector<std::string> args = {"-c", "exec \"$@\" >\"$QVR_TEST_OUT\" 2>\"$QVR_TEST_ERR\"",
                                     "sh"};
    // "sh" becomes $0 of the shell script, so the caller's argv lands in $1 onward and "$@" passes
    // it on word for word.
    args.insert(args.end(), argv.begin(), argv.end());
    EnvList all = env;
    all.emplace_back("QVR_TEST_OUT", out_path);
    all.emplace_back("QVR_TEST_ERR", err_path);
    CommandResult r;
    platform::ChildProcess child = platform::ChildProcess::start("/bin/sh", args, all);
    // A child that cannot start leaves the result at finished=false, exit_code -1 and empty
    // output.
    if (!child.valid()) {
        return r;
    }
    r.finished = child.wait(timeout_ms, &r.exit_code);
    // A timed-out command is killed, with a bounded wait for it to end. Whatever it wrote before
    // the kill is still read back below.
    if (!r.finished) {
        child.kill();
        child.wait(5000);
    }
    r.out = ReadFile(out_path);
    r.err = ReadFile(err_path);
    return r;
}

// Trailing CR/LF is skipped before searching. For example, "a\nb\n\n" gives end=3, rfind finds the
// '\n' at 1, and the result is "b". An empty text, or one made only of newlines, gives "". A text
// with no newline is returned whole.
std::string LastLine(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) {
        --end;
    }
    const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1));
}

// The socket and the state folder both lie inside folder_, so each TestRig is isolated from other
// rigs.
bool TestRig::Start(double time_scale, std::string* error) {
    const std::vector<std::string> args = {
        "serve", "--rig", SourceDir() + "/sim/rigs/sample.ini", "--socket", Socket(),
        "--state", folder_ + "/rig-state", "--time-scale", std::to_string(time_scale)};
    rig_ = platform::ChildProcess::start(BinDir() + "/qvr-camsim", args);
    if (!rig_.valid()) {
        *error = "cannot start " + BinDir() + "/qvr-camsim";
        return false;
    }
    // Ready when it answers; a rig that ended on its own will not.
    const std::uint32_t start = platform::tick_count();
    // The deadline is checked only between rounds, and each Status call may take up to 10000 ms,
    // so the whole wait can run past 20000 ms.
    while (platform::ticks_since(start) < 20000) {
        if (!Status().empty()) {
            return true;
        }
        int code = 0;
        if (rig_.wait(50, &code)) {
            *error = "qvr-camsim ended with " + std::to_string(code);
            return false;
        }
    }
    *error = "qvr-camsim does not answer";
    return false;
}

// Resetting rig_ to an empty ChildProcess makes a later Stop, including the one in the destructor,
// do nothing.
void TestRig::Stop() {
    if (rig_.valid()) {
        rig_.terminate();
        if (!rig_.wait(10000)) {
            rig_.kill();
            rig_.wait(5000);
        }
        rig_ = platform::ChildProcess();
    }
}

std::string TestRig::Status() const {
    const CommandResult r =
        RunCommand({BinDir() + "/qvr-camsim", "ctl", "--socket", Socket(), "status"}, {}, 10000,
                   folder_);
    // A timeout, a non-zero exit or a failed start all give "", which Start reads as "not ready
    // yet".
    return r.finished && r.exit_code == 0 ? r.out : std::string();
}

bool TestRig::Fault(std::uint32_t serial, const std::vector<std::string>& kind_and_args) const {
    std::vector<std::string> argv = {BinDir() + "/qvr-camsim", "ctl", "--socket", Socket(),
                                     "fault", std::to_string(serial)};
    argv.insert(argv.end(), kind_and_args.begin(), kind_and_args.end());
    const CommandResult r = RunCommand(argv, {}, 10000, folder_);
    return r.finished && r.exit_code == 0;
}

namespace {

// The part of the status JSON that belongs to one camera.
std::string CameraPart(const std::string& json, std::uint32_t serial) {
    // Depends on the rig writing exactly one space after the colon. The part runs from this
    // camera's key to the next "serial" key, or to the end of the JSON.
    const std::string key = "\"serial\": " + std::to_string(serial);
    const std::size_t at = json.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t next = json.find("\"serial\": ", at + key.size());
    return json.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

// Every string value of `key` in `text`, in order.
std::vector<std::string> Values(const std::string& text, const std::string& key) {
    std::vector<std::string> values;
    const std::string pattern = "\"" + key + "\": \"";
    // Each value ends at the next double quote. A value with no closing quote ends the scan.
    for (std::size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, at + 1)) {
        const std::size_t start = at + pattern.size();
        const std::size_t end = text.find('"', start);
        if (end == std::string::npos) {
            break;
        }
        values.push_back(text.substr(start, end - start));
    }
    return values;
}

}  // namespace

// Returns an empty vector when the camera is absent or the rig does not answer.
std::vector<std::string> TestRig::Versions(std::uint32_t serial) const {
    return Values(CameraPart(Status(), serial), "version");
}

std::string TestRig::Mode(std::uint32_t serial) const {
    const auto modes = Values(CameraPart(Status(), serial), "mode");
    // Only the first "mode" inside the camera's part counts. The result is empty when there is
    // none.
    return modes.empty() ? std::string() : modes.front();
}

namespace {

bool BuildPacket(const std::string& define, const std::string& out, const std::string& scratch,
                 std::string* error) {
    const CommandResult r = RunCommand({BinDir() + "/qvr-packet", "build", "--define", define,
                                        "--devices", SourceDir() + "/samples/sample.devices",
                                        "--out", out},
                                       {}, 60000, scratch);
    // The exit code is -1 when the tool did not start or timed out. Both captured streams are
    // appended so the failure message shows the tool's own output.
    if (!r.finished || r.exit_code != 0) {
        *error = "qvr-packet build " + define + " failed (" + std::to_string(r.exit_code) +
                 "): " + r.out + r.err;
        return false;
    }
    return true;
}

}  // namespace

bool BuildSamplePacket(const std::string& out, const std::string& scratch, std::string* error) {
    return BuildPacket(SourceDir() + "/samples/sample.def", out, scratch, error);
}

bool BuildChangedSamplePacket(const std::string& out, const std::string& scratch,
                              const std::string& from, const std::string& to, std::string* error) {
    // Only the first occurrence of `from` is replaced. The edited definition is written beside
    // `out` with ".def" appended.
    std::string define = ReadFile(SourceDir() + "/samples/sample.def");
    const std::size_t at = define.find(from);
    if (at == std::string::npos) {
        *error = "samples/sample.def has no " + from;
        return false;
    }
    define.replace(at, from.size(), to);
    const std::string path = out + ".def";
    std::ofstream(path, std::ios::binary) << define;
    return BuildPacket(path, out, scratch, error);
}

bool BuildWrongCameraPacket(const std::string& out, const std::string& scratch,
                            std::string* error) {
    // The sample packet, made for the rig's Camera Link camera model instead.
    return BuildChangedSamplePacket(out, scratch, "CAM_TYPE=0x1340,0x0002",
                                    "CAM_TYPE=0x1210,0x0001", error);
}

std::vector<std::string> SamplePacketVersions() {
    return {"V02.11", "V01.08", "V01.03", "V01.01"};
}

bool CorruptPacket(const std::string& from, const std::string& to, std::string* error) {
    std::string bytes = ReadFile(from);
    // With at least 1024 bytes, the byte changed below lies 100 bytes before the end, far from the
    // header. XOR with 0x5A always changes that byte.
    if (bytes.size() < 1024) {
        *error = "packet " + from + " is too small to corrupt";
        return false;
    }
    // Far behind the header, inside the firmware images the checksum covers.
    bytes[bytes.size() - 100] ^= 0x5A;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Checks the stream state once, after the single write.
    if (!out) {
        *error = "cannot write " + to;
        return false;
    }
    return true;
}

}  // namespace qvr::test
