// The acquire ports of an open driver entry: the grabber ports its camera
// assignment names, reached through the process's device-control object.
#pragma once

#include "clhs/api/driver_entry.h"

namespace qvr::clhs {

class ClhsLibrary;
class CCLHS_grabber_port;

// Number of acquire ports of the entry, never more than the four pairs of its
// camera assignment hold.
int acquire_port_count(const driver_entry& entry);

// The port object of acquire port `k` (0 = the first, through which commands
// go), or none when the pair is unset or the port table has no object for it.
CCLHS_grabber_port* acquire_port(ClhsLibrary& library, const driver_entry& entry, int k);

// Calls `f(k, port)` for every acquire port k; a missing port object is
// logged with `missing_format` (one %d for k) at level 1 and skipped.
template <typename F>
void for_each_acquire_port(ClhsLibrary& library, const driver_entry& entry,
                           const char* missing_format, F&& f);

void log_missing_port(ClhsLibrary& library, const driver_entry& entry, const char* missing_format,
                      int k);

template <typename F>
void for_each_acquire_port(ClhsLibrary& library, const driver_entry& entry,
                           const char* missing_format, F&& f) {
    const int n = acquire_port_count(entry);
    for (int k = 0; k < n; ++k) {
        if (CCLHS_grabber_port* port = acquire_port(library, entry, k))
            f(k, *port);
        else
            log_missing_port(library, entry, missing_format, k);
    }
}

// Log id of the lines about an entry: its camera number.
std::uint16_t entry_log_id(const driver_entry& entry);

} // namespace qvr::clhs
