// The other process of the library load tests. QVR_COMMON_APPDATA comes from
// the test.
//
//   load_peer hold READY QUIT   load jov_clhs, set READY, wait for QUIT, unload
//   load_peer exit READY QUIT   load jov_clhs, open its device-control object,
//                               set READY and leave the process with both
//                               still open (the library detaches at exit)
// Exit code 0; 2 when the library does not load or lacks its object; 4 when
// QUIT never came; 100 for bad arguments.
#include <cstdlib>
#include <string>

#include "clhs/discovery/Cqvr_clhs_dc.h"
#include "platform/library.h"
#include "platform/sync.h"

using namespace qvr;

int main(int argc, char** argv) {
    if (argc != 4)
        return 100;
    const std::string mode = argv[1];
    platform::Event ready = platform::Event::open_existing(argv[2]);
    platform::Event quit = platform::Event::open_existing(argv[3]);
    platform::LibraryHandle library = platform::load_library("jov_clhs.dll");
    if (library == nullptr)
        return 2;
    auto get_dc = reinterpret_cast<void* (*)()>(platform::library_symbol(library, "Get_CLHS_dc"));
    auto* dc = get_dc != nullptr ? static_cast<clhs::Cqvr_clhs_dc*>(get_dc()) : nullptr;
    if (dc == nullptr)
        return 2;
    if (mode == "exit") {
        if (dc->open() != QVR_NOERROR)
            return 2;
        ready.set();
        std::exit(0);
    }
    if (mode != "hold")
        return 100;
    ready.set();
    const bool quit_came = quit.wait(30000) == platform::WaitResult::Signaled;
    platform::free_library(library);
    return quit_came ? 0 : 4;
}
