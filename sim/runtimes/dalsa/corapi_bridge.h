// How libcorapi.so reaches the simulated runtime: the runtime lives in
// libSapClassBasic86.so (one state per process for both libraries), which
// hands libcorapi.so the table of its corapi calls through one export of its
// own. libcorapi.so needs libSapClassBasic86.so beside it.
#pragma once

#include "clhs/grabbers/dalsa/sapera_runtime.h"

struct QvrSimSaperaCorApi {
#define QVR_SIM_COR_MEMBER(name) name##_t name;
    QVR_SAPERA_CORAPI_ENTRY_POINTS(QVR_SIM_COR_MEMBER)
#undef QVR_SIM_COR_MEMBER
};

extern "C" const QvrSimSaperaCorApi* QvrSimSaperaCorApiTable();
