// The device-control block as text: header, grabber records with their ports
// and flags, camera records with numbers, configurations and port assignment.
// For tools and tests that show what discovery found.
#pragma once

#include <cstdint>
#include <string>

#include "clhs/discovery/dc_block.h"

namespace qvr::clhs {

// Names of the port flags set in `flags`, separated by blanks.
std::string port_flag_names(std::uint32_t flags);

// One line per grabber record in use, one per present port, one per camera
// record with ports; records that are free are left out.
std::string describe_dc_block(const dc_block& block);

} // namespace qvr::clhs
