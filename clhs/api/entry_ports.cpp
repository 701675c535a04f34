/*
 * Maps an open driver entry's acquire ports to grabber port objects through the library's
 * device-control object, clamping the count to MAX_CAMERA_PORTS, and logs each missing port as an
 * error under the entry's camera number.
 */
#include "clhs/api/entry_ports.h"

#include <algorithm>

#include "clhs/api/clhs_library.h"
#include "clhs/grabbers/clhs_grabber.h"

namespace qvr::clhs {

int acquire_port_count(const driver_entry& entry) {
    return static_cast<int>(std::min<std::uint32_t>(entry.acquire_port_count, MAX_CAMERA_PORTS));
}

CCLHS_grabber_port* acquire_port(ClhsLibrary& library, const driver_entry& entry, int k) {
    // A bad index or no device-control object gives nullptr, which for_each_acquire_port logs and
    // skips.
    if (k < 0 || k >= MAX_CAMERA_PORTS || library.dc() == nullptr)
        return nullptr;
    const grabber_port_pair& pair = entry.camera_assignment[k];
    return library.dc()->get_grabber_port(pair.grabber, pair.port);
}

void log_missing_port(ClhsLibrary& library, const driver_entry& entry, const char* missing_format,
                      int k) {
    library.log().log_print(LOG_ERROR, entry_log_id(entry), missing_format, k);
}

std::uint16_t entry_log_id(const driver_entry& entry) {
    // A negative camera number logs under id 0 instead of wrapping to a large 16-bit value.
    return static_cast<std::uint16_t>(entry.camera_number >= 0 ? entry.camera_number : 0);
}

} // namespace qvr::clhs
