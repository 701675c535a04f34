// The exported functions of jov_clhs that belong to the frame itself (C
// linkage; the version script made from jov_clhs.exports keeps every other
// symbol hidden). The other exports live beside the work they do: opening and
// closing cameras, the command transport, transfer parameters, the image
// queue.
#define JOV_CLHS_NO_ERROR_WORDS // the words come from common/qvr_error.h here
#include "clhs/include/jov_clhs.h"

#include "clhs/api/clhs_library.h"

using namespace qvr;
using namespace qvr::clhs;

extern "C" {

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
