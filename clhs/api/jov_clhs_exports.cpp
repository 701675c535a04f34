// The exported functions of jov_clhs (C linkage; the version script made from
// jov_clhs.exports keeps every other symbol hidden). Opening and closing
// cameras, the command transport, transfer parameters and the image queue
// join with their components; until then their exports answer
// QVR_ERROR_DRIVER_NODRIVER and log it at level 1.
#define JOV_CLHS_NO_ERROR_WORDS // the words come from common/qvr_error.h here
#include "clhs/include/jov_clhs.h"

#include "clhs/api/clhs_library.h"

using namespace qvr;
using namespace qvr::clhs;

namespace {

ErrorWord not_available(const char* export_name) {
    if (ClhsLibrary* library = clhs_library())
        library->log().log_print(LOG_ERROR, 0, "%s: not available in this build", export_name);
    return QVR_ERROR_DRIVER_NODRIVER;
}

} // namespace

extern "C" {

uint32_t Open_Cam(uint32_t, void** handle) {
    if (handle != nullptr)
        *handle = nullptr;
    return not_available("Open_Cam");
}

uint32_t Close_Cam(void** handle) {
    if (handle != nullptr)
        *handle = nullptr;
    return not_available("Close_Cam");
}

uint32_t Check_Device_Availability(uint32_t) {
    return not_available("Check_Device_Availability");
}

uint32_t Open_Cam_Ext(uint32_t, void** handle, void*) {
    if (handle != nullptr)
        *handle = nullptr;
    return not_available("Open_Cam_Ext");
}

uint32_t Get_Generation_Count(void*, uint32_t*) {
    return not_available("Get_Generation_Count");
}

void QVR_GetVersion(int32_t* major, int32_t* minor, int32_t* patch, int32_t* build) {
    if (major != nullptr)
        *major = kVersionMajor;
    if (minor != nullptr)
        *minor = kVersionMinor;
    if (patch != nullptr)
        *patch = kVersionPatch;
    if (build != nullptr)
        *build = kVersionBuild;
}

void* Get_CLHS_dc(void) {
    ClhsLibrary* library = clhs_library();
    Cqvr_clhs_dc* dc = library != nullptr ? library->dc() : nullptr;
    return dc;
}

} // extern "C"
