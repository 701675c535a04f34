// What the simulated Sapera runtime tells tests beyond the Sapera interface:
// libSapClassBasic86.so exports this call besides the class library's.
#pragma once

#include <cstdint>

#include "clhs/grabbers/dalsa/sapera_runtime.h"

extern "C" {
// The value an acquisition object of this process set last for `parameter`
// on port `port` of server `server` (SapAcquisition_SetParameter); 0 when none
// did.
using QvrSimSaperaAcqParameter_t = SapBool (*)(int server, int port, std::uint32_t parameter,
                                               std::int32_t* value);
}

inline constexpr const char* kQvrSimSaperaAcqParameter = "QvrSimSaperaAcqParameter";
