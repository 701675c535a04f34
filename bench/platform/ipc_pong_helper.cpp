// Answers every set of the named event PING by setting PONG, until QUIT is
// set or nothing comes for ten seconds.
#include "platform/sync.h"

using namespace qvr::platform;

int main(int argc, char** argv) {
    if (argc < 4) {
        return 100;
    }
    Event ping = Event::create(argv[1], false, false);
    Event pong = Event::create(argv[2], false, false);
    Event quit = Event::create(argv[3], true, false);
    if (!ping.valid() || !pong.valid() || !quit.valid()) {
        return 1;
    }
    for (;;) {
        WaitAnyResult r = wait_any({&quit, &ping}, 10000);
        if (r.result != WaitResult::Signaled || r.index == 0) {
            return 0;
        }
        pong.set();
    }
}
