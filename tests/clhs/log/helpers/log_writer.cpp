// The other processes of the log tests. QVR_COMMON_APPDATA comes from the test.
//
//   log_writer MODULE lines N GO      start the log, wait for the named event GO,
//                                     write N lines "B line %d", end the log
//   log_writer MODULE delta B1 A1     start the log, write "b1", set B1, wait
//                                     for A1, write "b2", end the log
//   log_writer MODULE numbered PARAMS TAG N GO
//                                     read the parameter file PARAMS ("-": none),
//                                     start the log and its log thread, wait for
//                                     GO ("-": no wait), write N lines
//                                     "TAG n=%d ...", end the thread and the log
//   log_writer MODULE hold NAME READY QUIT
//                                     own the named mutex NAME, set READY, and
//                                     keep it until QUIT is set
//   log_writer --as-user UID GID MODULE ...
//                                     the same as another user (7 when not permitted)
// Exit code 0, or 4 when a wait ran out, 2 when the log had no file.
#include "clhs/log/clhs_log.h"

#include "platform/shared_memory.h"
#include "platform/sync.h"

#include <cstdlib>
#include <string>
#include <vector>

using namespace qvr;

namespace {

constexpr std::uint32_t kWaitMs = 20000;
// Numbered lines are padded to fill a small log quickly.
constexpr const char* kPadding = "..................................................";

int hold(const std::string& name, const std::string& ready_name, const std::string& quit_name) {
    platform::Mutex mutex = platform::Mutex::create(name);
    platform::Event ready = platform::Event::create(ready_name, true, false);
    platform::Event quit = platform::Event::create(quit_name, true, false);
    if (mutex.wait(kWaitMs) != platform::WaitResult::Signaled) {
        return 4;
    }
    ready.set();
    int rc = quit.wait(60000) == platform::WaitResult::Signaled ? 0 : 4;
    mutex.release();
    return rc;
}

int numbered(const std::string& module, const std::string& params, const std::string& tag,
             int lines, const std::string& go_name) {
    clhs::Cclhs_log log;
    if (params != "-") {
        log.get_logparam(params.c_str());
    }
    log.init_logging(module.c_str());
    if (!log.file_open()) {
        return 2;
    }
    log.init_logthread(0);
    int rc = 0;
    if (go_name != "-") {
        platform::Event go = platform::Event::create(go_name, true, false);
        if (go.wait(kWaitMs) != platform::WaitResult::Signaled) {
            rc = 4;
        }
    }
    for (int i = 0; i < lines; ++i) {
        log.log_print(clhs::LOG_INFO, 0, "%s n=%d %s", tag.c_str(), i, kPadding);
    }
    log.exit_logthread_t(kWaitMs);
    log.exit_logging();
    return rc;
}

int run(std::vector<std::string> args) {
    if (args.size() >= 3 && args[0] == "--as-user") {
        if (!platform::become_user(static_cast<std::uint32_t>(std::atoi(args[1].c_str())),
                                   static_cast<std::uint32_t>(std::atoi(args[2].c_str())))) {
            return 7;
        }
        args.erase(args.begin(), args.begin() + 3);
    }
    if (args.size() < 4) {
        return 100;
    }
    const std::string module = args[0];
    const std::string mode = args[1];
    if (mode == "hold") {
        return hold(args[2], args[3], args.size() > 4 ? args[4] : "");
    }
    if (mode == "numbered" && args.size() >= 6) {
        return numbered(module, args[2], args[3], std::atoi(args[4].c_str()), args[5]);
    }
    clhs::Cclhs_log log;
    log.init_logging(module.c_str());
    if (!log.file_open()) {
        return 2;
    }
    int rc = 0;
    if (mode == "lines") {
        const int lines = std::atoi(args[2].c_str());
        platform::Event go = platform::Event::create(args[3], true, false);
        if (go.wait(kWaitMs) != platform::WaitResult::Signaled) {
            rc = 4;
        }
        for (int i = 0; i < lines; ++i) {
            log.log_print(clhs::LOG_INFO, 0x42, "B line %d", i);
        }
    } else if (mode == "delta") {
        platform::Event b1 = platform::Event::create(args[2], true, false);
        platform::Event a1 = platform::Event::create(args[3], true, false);
        log.log_print(clhs::LOG_INFO, 0, "b1");
        b1.set();
        if (a1.wait(kWaitMs) != platform::WaitResult::Signaled) {
            rc = 4;
        }
        log.log_print(clhs::LOG_INFO, 0, "b2");
    } else {
        rc = 100;
    }
    log.exit_logging();
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
