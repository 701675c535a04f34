// The simulated KAYA runtime's exports, bound by name the way a host binds
// them, for the tests that call the runtime directly.
#pragma once

#include "clhs/grabbers/kaya/kaya_runtime.h"
#include "platform/library.h"

#include <string>

namespace qvr::test {

struct KayaExports {
    platform::SharedLibrary lib;
#define KAYA_EXPORT_FIELD(name) kaya::name##_t name = nullptr;
// A list of names, one per line (the formatter does not keep it stable).
// clang-format off
#define KAYA_TEST_EXPORTS(X)                \
    X(KY_DeviceScan)                        \
    X(KY_DeviceInfo)                        \
    X(KYFG_Scan)                            \
    X(KYFG_Pid2Name)                        \
    X(KY_GetSoftwareVersion)                \
    X(KYFG_Open)                            \
    X(KYFG_Close)                           \
    X(KYFG_GetPortStatus)                   \
    X(KYFG_ReadPortBlock)                   \
    X(KYFG_WritePortBlock)                  \
    X(KYFG_GetGrabberValue)                 \
    X(KYFG_SetGrabberValueInt)              \
    X(KYFG_SetGrabberValueEnum_ByValueName) \
    X(KYFG_GetGrabberValueStringCopy)       \
    X(KYFG_CameraScan)                      \
    X(KYFG_CameraOpen2)                     \
    X(KYFG_CameraClose)                     \
    X(KYFG_CameraReadReg)                   \
    X(KYFG_CameraWriteReg)                  \
    X(KYFG_StreamCreate)                    \
    X(KYFG_StreamDelete)                    \
    X(KYFG_StreamGetInfo)                   \
    X(KYFG_BufferAnnounce)                  \
    X(KYFG_BufferQueueAll)                  \
    X(KYFG_BufferToQueue)                   \
    X(KYFG_BufferGetInfo)                   \
    X(KYFG_StreamBufferCallbackRegister)    \
    X(KYFG_CameraStart)                     \
    X(KYFG_CameraStop)                      \
    X(KYFG_GrabberReadReg)                  \
    X(KYFG_GrabberWriteReg)
    // clang-format on
    KAYA_TEST_EXPORTS(KAYA_EXPORT_FIELD)
#undef KAYA_EXPORT_FIELD

    // False (and `missing` named) when the library or an export is not there.
    bool bind(const std::string& name, std::string* missing) {
        lib = platform::SharedLibrary::load(name, missing);
        if (!lib.valid()) {
            return false;
        }
#define KAYA_BIND(name)                                                                            \
    if (!(name = lib.function<kaya::name##_t>(#name))) {                                           \
        *missing = #name;                                                                          \
        return false;                                                                              \
    }
        KAYA_TEST_EXPORTS(KAYA_BIND)
#undef KAYA_BIND
        return true;
    }
};

} // namespace qvr::test
