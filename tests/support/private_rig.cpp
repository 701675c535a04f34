/*
 * Runs programs through /bin/sh with their output captured in files, and on that runs a qvr-camsim
 * server for one test. PrivateRig starts the server for a rig file (or for text it first writes)
 * with a socket and state in its own temp folder. It waits until `ctl status` answers, then drives
 * it with ctl commands and reads one camera's fields out of the status JSON by text search. Start,
 * or StartText, must come before Ctl, Status or Fault. UseHere points this process at the socket,
 * and Stop ends the server.
 */
#include "tests/support/private_rig.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/folders.h"

namespace qvr::test_support {

namespace {

// Returns an empty string when the file cannot be opened.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The part of the status JSON that belongs to one camera.
std::string CameraPart(const std::string& json, std::uint32_t serial) {
    // Returns the text from this camera's serial key up to the next serial key, or to the end;
    // empty when the serial is absent.
    const std::string key = "\"serial\": " + std::to_string(serial);
    const std::size_t at = json.find(key);
    if (at == std::string::npos)
        return {};
    const std::size_t next = json.find("\"serial\": ", at + key.size());
    return json.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

// Every string value of `key` in `text`, in order.
std::vector<std::string> Values(const std::string& text, const std::string& key) {
    std::vector<std::string> values;
    const std::string pattern = "\"" + key + "\": \"";
    // Steps one byte past each match, so every occurrence is found; stops at a value with no
    // closing quote.
    for (std::size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, at + 1)) {
        const std::size_t start = at + pattern.size();
        const std::size_t end = text.find('"', start);
        if (end == std::string::npos)
            break;
        values.push_back(text.substr(start, end - start));
    }
    return values;
}

} // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, const EnvList& env,
                         std::uint32_t timeout_ms, const std::string& scratch) {
    // A per-process counter gives each call its own output file names, so calls sharing a scratch
    // folder never read each other's output.
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(counter++);
    const std::string out_path = platform::join_path(scratch, "cmd" + tag + ".out");
    const std::string err_path = platform::join_path(scratch, "cmd" + tag + ".err");
    // The shell only redirects; the arguments reach the program untouched.
    std::vector<std::string> args = {"-c", "exec \"$@\" >\"$QVR_TEST_OUT\" 2>\"$QVR_TEST_ERR\"",
                                     "sh"};
    args.insert(args.end(), argv.begin(), argv.end());
    EnvList all = env;
    all.emplace_back("QVR_TEST_OUT", out_path);
    all.emplace_back("QVR_TEST_ERR", err_path);
    CommandResult r;
    platform::ChildProcess child = platform::ChildProcess::start("/bin/sh", args, all);
    // If the shell cannot start, the result is returned with its defaults.
    if (!child.valid())
        return r;
    r.finished = child.wait(timeout_ms, &r.exit_code);
    // On timeout the child is killed, and whatever it wrote so far is still read.
    if (!r.finished) {
        child.kill();
        child.wait(5000);
    }
    r.out = ReadFile(out_path);
    r.err = ReadFile(err_path);
    platform::remove_file(out_path);
    platform::remove_file(err_path);
    return r;
}

// qvr-camsim is looked for in the parent of the test executable's folder.
std::string CamsimPath() {
    return platform::join_path(platform::parent_folder(platform::executable_dir()), "qvr-camsim");
}

PrivateRig::PrivateRig(const std::string& tag)
    : folder_("qvr-" + tag), socket_(folder_.file("rig.sock")) {}

bool PrivateRig::StartText(const std::string& rig_text, double time_scale, std::string* error) {
    const std::string path = folder_.file("rig.ini");
    if (!platform::write_file_atomic(path, rig_text)) {
        *error = "cannot write " + path;
        return false;
    }
    return Start(path, time_scale, error);
}

bool PrivateRig::Start(const std::string& rig_file, double time_scale, std::string* error) {
    // Stops any running server first, so a second Start replaces it.
    Stop();
    server_ = platform::ChildProcess::start(
        CamsimPath(), {"serve", "--rig", rig_file, "--socket", socket_, "--state", StateFolder(),
                       "--time-scale", std::to_string(time_scale)});
    if (!server_.valid()) {
        *error = "cannot start " + CamsimPath();
        return false;
    }
    // Ready when it answers; a rig that ended on its own never will.
    const std::uint32_t start = platform::tick_count();
    // Each round runs `ctl status` and then waits 50 on the server; a server that has exited
    // reports its code at once instead of using up the 20000.
    while (platform::ticks_since(start) < 20000) {
        if (Ctl({"status"}).exit_code == 0)
            return true;
        int code = 0;
        if (server_.wait(50, &code)) {
            *error = "qvr-camsim ended with " + std::to_string(code) + " serving " + rig_file;
            return false;
        }
    }
    *error = "qvr-camsim does not answer at " + socket_;
    return false;
}

int PrivateRig::Stop() {
    if (!server_.valid())
        return -1;
    int code = -1;
    // Asks the server to end and gives it 10000; if it is still running, it is killed and -1 is
    // returned.
    server_.terminate();
    if (!server_.wait(10000, &code)) {
        server_.kill();
        server_.wait(5000);
        code = -1;
    }
    // Resets to an empty process, so a second Stop returns -1.
    server_ = platform::ChildProcess();
    return code;
}

bool PrivateRig::UseHere() const {
    return platform::set_env("QVR_SIM_SOCKET", socket_);
}

CommandResult PrivateRig::Ctl(const std::vector<std::string>& args, const EnvList& env) const {
    std::vector<std::string> argv = {CamsimPath(), "ctl", "--socket", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    // Generous: under a sanitizer on a busy machine a control command takes
    // seconds.
    return RunCommand(argv, env, 30000, folder_.path());
}

std::string PrivateRig::Status() const {
    const CommandResult r = Ctl({"status"});
    // Returns an empty string on timeout or failure, so the searches below find nothing.
    return r.finished && r.exit_code == 0 ? r.out : std::string();
}

bool PrivateRig::Fault(std::uint32_t serial, const std::vector<std::string>& kind_and_args) const {
    std::vector<std::string> args = {"fault", std::to_string(serial)};
    args.insert(args.end(), kind_and_args.begin(), kind_and_args.end());
    const CommandResult r = Ctl(args);
    return r.finished && r.exit_code == 0;
}

std::vector<std::string> PrivateRig::Versions(std::uint32_t serial) const {
    // Every version string in this camera's part of the status, in order.
    return Values(CameraPart(Status(), serial), "version");
}

std::string PrivateRig::Mode(std::uint32_t serial) const {
    const auto modes = Values(CameraPart(Status(), serial), "mode");
    // The first mode value in the camera's part, or empty when there is none.
    return modes.empty() ? std::string() : modes.front();
}

} // namespace qvr::test_support
