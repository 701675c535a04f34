// The image exports of jov_clhs: the buffer queue of an open camera
// (clhs/acquisition/image_queue.h) behind the C interface.
#define JOV_CLHS_NO_ERROR_WORDS // the words come from common/qvr_error.h here
#include "clhs/include/jov_clhs.h"

#include "clhs/acquisition/image_queue.h"
#include "clhs/api/clhs_library.h"

using namespace qvr;
using namespace qvr::clhs;

extern "C" {

// Each export builds a temporary Cimage_queue over the library for one call and forwards its
// arguments unchanged, so anything that must last between calls cannot live in that object.
uint32_t Set_Image_Buffer(void* handle, void* event, uint32_t mode, uint32_t first, uint32_t last,
                          uint32_t unused, void* buffer, uint32_t length, uint32_t* status) {
    ClhsLibrary* library = clhs_library();
    // The library is checked before the queue is built, because Cimage_queue needs a library
    // reference.
    if (library == nullptr)
        return QVR_ERROR_DRIVER_NODRIVER;
    return Cimage_queue(*library).Set_Image_Buffer(handle, event, mode, first, last, unused, buffer,
                                                   length, status);
}

uint32_t Get_Image_Queued(void* handle, uint32_t timeout_ms, uint32_t mode, uint32_t first,
                          uint32_t last, uint32_t unused, void* buffer, uint32_t length) {
    ClhsLibrary* library = clhs_library();
    if (library == nullptr)
        return QVR_ERROR_DRIVER_NODRIVER;
    // The unused argument is passed through as well, in the same position as in Set_Image_Buffer.
    return Cimage_queue(*library).Get_Image_Queued(handle, timeout_ms, mode, first, last, unused,
                                                   buffer, length);
}

uint32_t Cancel_Images(void* handle) {
    ClhsLibrary* library = clhs_library();
    if (library == nullptr)
        return QVR_ERROR_DRIVER_NODRIVER;
    return Cimage_queue(*library).Cancel_Images(handle);
}

// The count is a signed 32-bit pointer handed to the queue as is.
uint32_t Get_Pending_Buffer(void* handle, int32_t* count) {
    ClhsLibrary* library = clhs_library();
    if (library == nullptr)
        return QVR_ERROR_DRIVER_NODRIVER;
    return Cimage_queue(*library).Get_Pending_Buffer(handle, count);
}

// The parameter block is read-only, and its size goes with it unchanged.
uint32_t Set_Image_Parameters(void* handle, const void* parameters, uint32_t size) {
    ClhsLibrary* library = clhs_library();
    if (library == nullptr)
        return QVR_ERROR_DRIVER_NODRIVER;
    return Cimage_queue(*library).Set_Image_Parameters(handle, parameters, size);
}

} // extern "C"
