// The simulated Sapera runtime as its tests reach it: both libraries loaded by
// name from build/lib and every entry point of sapera_runtime.h bound.
#pragma once

#include "clhs/grabbers/dalsa/sapera_runtime.h"
#include "platform/library.h"
#include "sim/runtimes/dalsa/diagnostics.h"

#include <string>

namespace qvr::test {

struct SaperaRuntime {
#define QVR_SAPERA_TEST_MEMBER(name) name##_t name = nullptr;
    QVR_SAPERA_CLASS_ENTRY_POINTS(QVR_SAPERA_TEST_MEMBER)
    QVR_SAPERA_CORAPI_ENTRY_POINTS(QVR_SAPERA_TEST_MEMBER)
#undef QVR_SAPERA_TEST_MEMBER
    QvrSimSaperaAcqParameter_t AcqParameter = nullptr;

    platform::SharedLibrary classes;
    platform::SharedLibrary cor;

    // Empty when every entry point is bound, else what is missing.
    std::string load() {
        std::string reason;
        classes = platform::SharedLibrary::load(kSaperaClassLibrary, &reason);
        if (!classes.valid()) {
            return reason;
        }
        cor = platform::SharedLibrary::load(kSaperaCorApi, &reason);
        if (!cor.valid()) {
            return reason;
        }
        std::string missing;
#define QVR_SAPERA_TEST_BIND(lib, name)                                                            \
    name = lib.function<name##_t>(#name);                                                          \
    if (name == nullptr)                                                                           \
        missing += std::string(" ") + #name;
#define QVR_SAPERA_TEST_CLASS(name) QVR_SAPERA_TEST_BIND(classes, name)
#define QVR_SAPERA_TEST_COR(name) QVR_SAPERA_TEST_BIND(cor, name)
        QVR_SAPERA_CLASS_ENTRY_POINTS(QVR_SAPERA_TEST_CLASS)
        QVR_SAPERA_CORAPI_ENTRY_POINTS(QVR_SAPERA_TEST_COR)
#undef QVR_SAPERA_TEST_CLASS
#undef QVR_SAPERA_TEST_COR
#undef QVR_SAPERA_TEST_BIND
        AcqParameter = classes.function<QvrSimSaperaAcqParameter_t>(kQvrSimSaperaAcqParameter);
        return missing;
    }
};

} // namespace qvr::test
