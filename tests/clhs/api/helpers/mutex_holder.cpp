// The other process of the command mutex tests: it holds a camera's command
// mutex the way another application's command in flight does.
//
//   mutex_holder MUTEX READY QUIT   take MUTEX, set READY, wait for QUIT,
//                                   release MUTEX
// Exit code 0; 2 when the mutex cannot be had; 4 when QUIT never came; 100
// for bad arguments. A test that kills it leaves the mutex abandoned.
#include <string>

#include "platform/sync.h"

using namespace qvr;

int main(int argc, char** argv) {
    if (argc != 4)
        return 100;
    platform::Mutex mutex = platform::Mutex::create(argv[1]);
    platform::Event ready = platform::Event::open_existing(argv[2]);
    platform::Event quit = platform::Event::open_existing(argv[3]);
    if (!mutex.valid() || !ready.valid() || !quit.valid())
        return 2;
    const platform::WaitResult got = mutex.wait(10000);
    if (got != platform::WaitResult::Signaled && got != platform::WaitResult::Abandoned)
        return 2;
    ready.set();
    const bool quit_came = quit.wait(60000) == platform::WaitResult::Signaled;
    mutex.release();
    return quit_came ? 0 : 4;
}
