// Opening and closing cameras: Open_Cam_Ext (Open_Cam is the same without an
// open block), Close_Cam, Free_Camera, Check_Device_Availability and
// Get_Generation_Count.
//
// An open camera holds its driver entry, the system-wide open mark of its
// number in the shared information block, its camera record's
// CAMERA_USED_FROM_APP flag with this process as its user and the in-use
// flags of its ports in the device-control block, its ports' acquire
// threads, its driver thread, its named PowerDownEvent, CancelMutex and
// command mutex, and one open of the device-control object. Every failure of
// an open gives all of it back; Close_Cam of the last open gives it back too.
//
// A process that ends without closing its cameras (killed, crashed) cannot
// give them back itself. What it leaves is recovered by the next open:
//   - the open mark of a camera number counts only while some process still
//     holds the camera's PowerDownEvent "QVR_CLHS_LOST_nn" (every process
//     that has the camera open holds it, and a named object whose holders
//     all ended is gone); a mark without one is cleared;
//   - a camera record in use by a process that no longer runs loses its
//     in-use flags, and its ports theirs.
#pragma once

#include <cstdint>

#include "common/qvr_error.h"

namespace qvr::clhs {

class ClhsLibrary;
class Cqvr_clhs_dc;
struct driver_entry;

// A new handle is the camera number plus this.
inline constexpr std::uint64_t kHandleBase = 0x1000;

// Bits of the mode half of Open_Cam_Ext's first argument.
inline constexpr std::uint32_t QVR_JOV_CL_CONFIG_NAME_BIT = 0x00004000;
// The last Close_Cam of the system sets block flag 0x200 for an entry opened with it.
inline constexpr std::uint32_t INITMODE_FLAG_LAST_CLOSE = 0x00400000;
// The mode bits that go into general_bits at every open.
inline constexpr std::uint32_t kInitmodeGeneralBits = 0xFFFF0000;

// general_bits of the open.
inline constexpr std::uint32_t GENERAL_LSB_AT_DEFAULT_STATE = 0x00000002;
inline constexpr std::uint32_t GENERAL_KEEP_CHANNELS_SINGLE = 0x80000000;

// Open_Cam_Ext. `handle` in: 0 for a new handle, or the handle to give the new
// entry; out: the handle, or 0 after a failure. `open_block` may be absent.
ErrorWord open_cam_ext(ClhsLibrary& library, std::uint32_t number_and_mode, void** handle,
                       const void* open_block);

// Close_Cam: closes the camera behind *handle (only counts down a re-opened
// one) and sets *handle to 0.
ErrorWord close_cam(ClhsLibrary& library, void** handle);

// Everything Close_Cam does once the last open of an entry is closed: the
// driver thread, the camera record and ports, the named objects, the buffer
// entries, the device-control object, the system-wide open mark and the
// per-camera log thread. The caller holds driver_entry_crisec. Also the
// library's detach for each camera still open.
void close_camera_entry(ClhsLibrary& library, driver_entry& entry);

// Free_Camera: ends the driver thread, gives the camera record and its ports
// back and releases the ports this entry assigned.
ErrorWord free_camera(ClhsLibrary& library, driver_entry& entry);

// Check_Device_Availability: 0 when at least number + 1 cameras are connected.
ErrorWord check_device_availability(ClhsLibrary& library, std::uint32_t number);

// Get_Generation_Count: *count = 1 while the device-control object still has
// a camera record for the entry's camera number, else 0.
ErrorWord get_generation_count(ClhsLibrary& library, std::uint64_t handle, std::uint32_t* count);

// True while some process has camera `number` open: its PowerDownEvent exists.
bool camera_open_somewhere(int number);

// Clears the in-use flags of every camera record whose user process no
// longer runs, and the in-use flags of its ports. Returns how many records
// were released.
int release_dead_holders(ClhsLibrary& library);

} // namespace qvr::clhs
