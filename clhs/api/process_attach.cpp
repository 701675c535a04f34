// Load and unload of jov_clhs: the library attaches to a process when it is
// loaded and detaches when it is unloaded (dlclose) or the process ends.
// Part of the shared library only, so the static targets that tests link
// attach nothing by themselves.
#include "clhs/api/clhs_library.h"

namespace {

__attribute__((constructor)) void jov_clhs_attach() {
    qvr::clhs::clhs_process_attach(reinterpret_cast<const void*>(&jov_clhs_attach));
}

// At process exit this runs after the static objects of every module are
// gone; the detach touches only what the attach made (the platform layer's
// own registries are never destroyed).
__attribute__((destructor)) void jov_clhs_detach() {
    qvr::clhs::clhs_process_detach();
}

} // namespace
