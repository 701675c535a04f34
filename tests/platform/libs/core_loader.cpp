// A library that loads another library by name, to show that a library's
// own folder is searched for the libraries it loads.
#include <string>

#include "platform/library.h"

extern "C" __attribute__((visibility("default"))) int core_loader_load_id(const char* name) {
    std::string reason;
    qvr::platform::SharedLibrary lib = qvr::platform::SharedLibrary::load(name, &reason);
    if (!lib.valid()) {
        return -1;
    }
    auto id = lib.function<int (*)()>("core_testlib_id");
    return id != nullptr ? id() : -2;
}
