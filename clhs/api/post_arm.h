// The post-arm setup: after the camera was armed (the good answer to
// ARM_CAMERA) or found armed at the open, the library asks the camera for its
// current settings (double image, setup, region of interest, timestamp, meta
// data, pixel format and type, bit alignment, trigger) and adapts the entry
// and its acquire ports to them.
#pragma once

#include "common/qvr_error.h"

namespace qvr::clhs {

class ClhsLibrary;
struct driver_entry;

// Runs every step on the entry's camera. Steps up to the bit alignment never
// stop the setup (their failures leave defaults or the previous values); a
// failing trigger query ends it. Returns the word of the bit alignment step,
// or of the trigger queries when the camera has a "CLHS" HW IO signal. The
// callers only log it.
ErrorWord grabber_post_arm(ClhsLibrary& library, driver_entry& entry);

} // namespace qvr::clhs
