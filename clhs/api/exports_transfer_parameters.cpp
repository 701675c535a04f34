// Exports of the transfer parameters: Get_Transfer_Parameters,
// Set_Transfer_Parameters.
#define JOV_CLHS_NO_ERROR_WORDS // the words come from common/qvr_error.h here
#include "clhs/include/jov_clhs.h"

#include <cstdint>

#include "clhs/api/clhs_library.h"
#include "clhs/api/transfer_parameters.h"

using namespace qvr;
using namespace qvr::clhs;

extern "C" {

// Handle, buffer and size are forwarded unchanged; the buffer is written only by
// get_transfer_parameters, and with no library it is left untouched.
uint32_t Get_Transfer_Parameters(void* handle, void* buffer, uint32_t size) {
    ClhsLibrary* library = clhs_library();
    if (library == nullptr)
        return QVR_ERROR_DRIVER_NODRIVER;
    return get_transfer_parameters(*library, reinterpret_cast<std::uintptr_t>(handle), buffer,
                                   size);
}

// The source buffer is const, so setting reads the caller's bytes and never changes them; with no
// library nothing is read.
uint32_t Set_Transfer_Parameters(void* handle, const void* buffer, uint32_t size) {
    ClhsLibrary* library = clhs_library();
    if (library == nullptr)
        return QVR_ERROR_DRIVER_NODRIVER;
    return set_transfer_parameters(*library, reinterpret_cast<std::uintptr_t>(handle), buffer,
                                   size);
}

} // extern "C"
