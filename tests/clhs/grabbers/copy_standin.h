// Stands in for the line copy routines while they are not part of the build:
// records what the port passed, so the tests see the port's side of the copy.
#pragma once

#include "clhs/acquisition/image_copy.h"

#include <string>

namespace qvr::test {

struct CopyCall {
    int calls = 0;
    clhs::CopyParams params;
    std::string port_name;
    const void* in = nullptr;
    void* out = nullptr;
    int addoutline = 0;
    int addinline = 0;
    std::string ini_path;
    clhs::CameraIdent camera;
    std::uint32_t result = 0; // what the stand-in answers
};

CopyCall& copy_calls();

} // namespace qvr::test
