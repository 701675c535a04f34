// The second process of the log tests. QVR_COMMON_APPDATA comes from the test.
//
//   log_writer MODULE lines N GO      start the log, wait for the named event GO,
//                                     write N lines "B line %d", end the log
//   log_writer MODULE delta B1 A1     start the log, write "b1", set B1, wait
//                                     for A1, write "b2", end the log
// Exit code 0, or 4 when a wait ran out, 2 when the log had no file.
#include "clhs/log/clhs_log.h"

#include "platform/sync.h"

#include <cstdlib>
#include <string>

using namespace qvr;

int main(int argc, char** argv) {
    if (argc < 5) {
        return 100;
    }
    const std::string module = argv[1];
    const std::string mode = argv[2];
    clhs::Cclhs_log log;
    log.init_logging(module.c_str());
    if (!log.file_open()) {
        return 2;
    }
    int rc = 0;
    if (mode == "lines") {
        const int lines = std::atoi(argv[3]);
        platform::Event go = platform::Event::create(argv[4], true, false);
        if (go.wait(20000) != platform::WaitResult::Signaled) {
            rc = 4;
        }
        for (int i = 0; i < lines; ++i) {
            log.log_print(clhs::LOG_INFO, 0x42, "B line %d", i);
        }
    } else if (mode == "delta") {
        platform::Event b1 = platform::Event::create(argv[3], true, false);
        platform::Event a1 = platform::Event::create(argv[4], true, false);
        log.log_print(clhs::LOG_INFO, 0, "b1");
        b1.set();
        if (a1.wait(20000) != platform::WaitResult::Signaled) {
            rc = 4;
        }
        log.log_print(clhs::LOG_INFO, 0, "b2");
    } else {
        rc = 100;
    }
    log.exit_logging();
    return rc;
}
