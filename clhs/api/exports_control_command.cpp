// Exports of the control command transport: Control_Command, Set_Timeouts,
// Get_Camera_Error.
#define JOV_CLHS_NO_ERROR_WORDS // the words come from common/qvr_error.h here
#include "clhs/include/jov_clhs.h"

#include <cstdint>

#include "clhs/api/clhs_library.h"
#include "clhs/api/control_command.h"

using namespace qvr;
using namespace qvr::clhs;

extern "C" {

// The handle is passed on as an integer value and is never dereferenced here; with no library
// loaded the call ends with QVR_ERROR_DRIVER_NODRIVER before anything else runs.
uint32_t Control_Command(void* handle, void* telegram, uint32_t size_in, void* answer,
                         uint32_t size_out) {
    ClhsLibrary* library = clhs_library();
    if (library == nullptr)
        return QVR_ERROR_DRIVER_NODRIVER;
    return control_command(*library, reinterpret_cast<std::uintptr_t>(handle), telegram, size_in,
                           answer, size_out);
}

// The timeout array and its size go on unchanged; set_timeouts judges them.
uint32_t Set_Timeouts(void* handle, const uint32_t* timeouts, uint32_t size) {
    ClhsLibrary* library = clhs_library();
    if (library == nullptr)
        return QVR_ERROR_DRIVER_NODRIVER;
    return set_timeouts(*library, reinterpret_cast<std::uintptr_t>(handle), timeouts, size);
}

// Reads the library's last camera error with an atomic load; with no library it returns 0 rather
// than QVR_ERROR_DRIVER_NODRIVER.
uint32_t Get_Camera_Error(void) {
    ClhsLibrary* library = clhs_library();
    return library != nullptr ? library->last_camera_error().load() : 0;
}

} // extern "C"
