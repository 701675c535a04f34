// Exports of opening and closing cameras: Open_Cam, Open_Cam_Ext, Close_Cam,
// Check_Device_Availability, Get_Generation_Count.
#define JOV_CLHS_NO_ERROR_WORDS // the words come from common/qvr_error.h here
#include "clhs/include/jov_clhs.h"

#include <cstdint>

#include "clhs/api/camera_open.h"
#include "clhs/api/clhs_library.h"

using namespace qvr;
using namespace qvr::clhs;

extern "C" {

uint32_t Open_Cam_Ext(uint32_t number_and_mode, void** handle, void* open_block) {
    ClhsLibrary* library = clhs_library();
    // The out handle is cleared on this failure when the caller gave one, so afterwards it holds
    // no value from before the call.
    if (library == nullptr) {
        if (handle != nullptr)
            *handle = nullptr;
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    return open_cam_ext(*library, number_and_mode, handle, open_block);
}

// Open_Cam is Open_Cam_Ext without an open block.
uint32_t Open_Cam(uint32_t number_and_mode, void** handle) {
    return Open_Cam_Ext(number_and_mode, handle, nullptr);
}

uint32_t Close_Cam(void** handle) {
    ClhsLibrary* library = clhs_library();
    // As in Open_Cam_Ext, a given handle is set to null when no library is loaded; otherwise
    // close_cam decides what it holds.
    if (library == nullptr) {
        if (handle != nullptr)
            *handle = nullptr;
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    return close_cam(*library, handle);
}

// Takes a camera number rather than a handle.
uint32_t Check_Device_Availability(uint32_t number) {
    ClhsLibrary* library = clhs_library();
    if (library == nullptr)
        return QVR_ERROR_DRIVER_NODRIVER;
    return check_device_availability(*library, number);
}

// The count pointer goes on to get_generation_count without a check here.
uint32_t Get_Generation_Count(void* handle, uint32_t* count) {
    ClhsLibrary* library = clhs_library();
    if (library == nullptr)
        return QVR_ERROR_DRIVER_NODRIVER;
    return get_generation_count(*library, reinterpret_cast<std::uintptr_t>(handle), count);
}

} // extern "C"
