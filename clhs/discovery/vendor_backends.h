// The library's own back-ends object: the machine through platform/ and the
// vendor runtimes through the back-ends of clhs/grabbers.
#pragma once

#include <memory>

#include "clhs/discovery/Cclhs_backends.h"
#include "common/waits.h"

namespace qvr::clhs {

std::unique_ptr<Cclhs_backends> make_vendor_backends(Waits& waits);

} // namespace qvr::clhs
