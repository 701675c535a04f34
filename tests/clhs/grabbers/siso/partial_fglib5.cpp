// A stand-in "fglib5" that lacks most entry points: the loader must refuse
// it and free it again.
#include "clhs/grabbers/siso/siso_runtime.h"

extern "C" __attribute__((visibility("default"))) Fg_Struct* Fg_Init(const char*, unsigned int) {
    return nullptr;
}

extern "C" __attribute__((visibility("default"))) Fg_Struct* Fg_InitEx(const char*, unsigned int,
                                                                       int) {
    return nullptr;
}
