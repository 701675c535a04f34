// The tunables of the library's parameter file "jov_clhs_param.ini": their
// defaults, the limits applied to them and the texts that report them. The
// reading itself is pure (a ParamText in, values and report lines out), so
// the frame, its tests and the back-ends share one definition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clhs/api/param_text.h"

namespace qvr::clhs {

// Process-wide values of the library read from the parameter file.
struct ParamValues {
    std::int32_t bufferentry_count = 32;     // buffer entries per open camera
    std::int32_t image_wait_time = 2;        // Silicon Software image wait; at least 2
    std::int32_t thread_priority = 0;        // driver thread
    std::uint64_t maxmem_cont = 64ull << 20; // bytes (the file gives MB)
    std::int32_t minbuf_cont = 4;            // DMA buffers per port, least
    std::int32_t maxbuf_cont = 512;          // DMA buffers per port, most
    std::int32_t acquire_waittime = 100;     // ms; 100 or less becomes 100
    std::int32_t init_mutex_waittime = 100;
    std::int32_t port_mutex_waittime = 50;
    std::int32_t acq_mutex_waittime = 200;
    std::int32_t acq_mutex_retry = 3;
    std::int32_t testimage = 0;
};

// The transfer parameters of an open camera: DataFormat, then Transmit.
struct transferpar {
    std::uint32_t DataFormat;
    std::uint32_t Transmit;
};
static_assert(sizeof(transferpar) == 8);

// Applies every key found in `text` to `values` and `general_bits` (keys that
// are absent leave theirs), and with a `transfer` destination also the
// DataFormat and Transmit keys. Returns the report line of each value read,
// in reading order.
std::vector<std::string> apply_param_text(const ParamText& text, ParamValues& values,
                                          std::uint32_t& general_bits, transferpar* transfer);

} // namespace qvr::clhs
