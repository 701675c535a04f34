// The exports of the simulated KAYA runtime libKYFGLib.so: every entry point
// of clhs/grabbers/kaya/kaya_runtime.h, checked against its type there, each
// carried out by the process's Runtime (kyfg_sim.h).
//
// A test build may leave out KY_DeviceScan, KY_DeviceInfo,
// KY_GetSoftwareVersion (an older runtime) or KYFG_GrabberReadReg (a broken
// one) by defining KAYA_SIM_OMIT_<name>.
#include <string>
#include <type_traits>

#include "clhs/grabbers/kaya/kaya_runtime.h"
#include "sim/runtimes/kaya/kyfg_sim.h"

// Gives each entry point C linkage and default symbol visibility, so the library exports the plain
// names even when the build hides symbols by default.
#define QVR_EXPORT extern "C" __attribute__((visibility("default")))
// Fails the build unless the function's pointer type is exactly the matching name_t type from
// kaya_runtime.h, so a drifted parameter or return type is caught at compile time.
#define CHECK_TYPE(name) static_assert(std::is_same_v<decltype(&name), name##_t>)

using namespace qvr::kaya;
using qvr::sim::kaya_rt::runtime;

// Succeeds only after a device scan, for a device index bound to a board; otherwise the runtime
// returns kInvalidGrabber rather than a status.
QVR_EXPORT FGHANDLE KYFG_Open(int device_index) {
    return runtime().open(device_index);
}
// The rig's board is released on every close, but the board's cameras and streams are dropped only
// when its last handle closes.
QVR_EXPORT FGSTATUS KYFG_Close(FGHANDLE grabber) {
    return runtime().close(grabber);
}
// A null status pointer is reported as an invalid handle, and a port beyond the board's port count
// as an invalid parameter.
QVR_EXPORT FGSTATUS KYFG_GetPortStatus(FGHANDLE grabber, int port, int* status) {
    return runtime().port_status(grabber, port, status);
}
// The runtime moves at most 512 bytes per call and writes the count actually moved back into
// *size, or 0 on failure.
QVR_EXPORT FGSTATUS KYFG_ReadPortBlock(FGHANDLE grabber, int port, std::uint64_t address,
                                       void* buffer, std::uint32_t* size) {
    return runtime().port_read(grabber, port, address, buffer, size, "KYFG_ReadPortBlock");
}
// Moves at most 512 bytes, like the read, and sends them with a 60 second acknowledgement limit.
QVR_EXPORT FGSTATUS KYFG_WritePortBlock(FGHANDLE grabber, int port, std::uint64_t address,
                                        const void* buffer, std::uint32_t* size) {
    return runtime().port_write(grabber, port, address, buffer, size, "KYFG_WritePortBlock");
}

// Board and camera event callbacks are kept, but the simulation raises no
// such events.
QVR_EXPORT FGSTATUS KYFG_CallbackRegister(FGHANDLE grabber, KYFG_GrabberCallback callback,
                                          void* context) {
    (void)context;
    // A null callback is refused before the handle is looked at; otherwise only the handle and the
    // rig's check of this call decide the result, and neither callback nor context is stored.
    if (callback == nullptr)
        return FGSTATUS_INVALID_PARAMETER;
    return runtime().check(grabber, "KYFG_CallbackRegister");
}
QVR_EXPORT FGSTATUS KYFG_CallbackUnregister(FGHANDLE grabber, KYFG_GrabberCallback callback) {
    // Unregistering checks the same things as registering; with nothing stored, there is nothing
    // to remove.
    if (callback == nullptr)
        return FGSTATUS_INVALID_PARAMETER;
    return runtime().check(grabber, "KYFG_CallbackUnregister");
}
QVR_EXPORT FGSTATUS KYFG_CameraCallbackRegister(CAMHANDLE camera, KYFG_CameraCallback callback,
                                                void* context) {
    (void)context;
    if (callback == nullptr)
        return FGSTATUS_INVALID_PARAMETER;
    // Camera handles resolve to their board inside check(), so the rig's check for this call is
    // made against the camera's board.
    return runtime().check(camera, "KYFG_CameraCallbackRegister");
}
QVR_EXPORT FGSTATUS KYFG_CameraCallbackUnregister(CAMHANDLE camera, KYFG_CameraCallback callback) {
    if (callback == nullptr)
        return FGSTATUS_INVALID_PARAMETER;
    return runtime().check(camera, "KYFG_CameraCallbackUnregister");
}

QVR_EXPORT void* KYFG_StreamGetPtr(STREAM_HANDLE stream, std::uint32_t frame) {
    // The frame number is passed through to the runtime unchanged.
    return runtime().stream_pointer(stream, frame);
}
QVR_EXPORT std::int64_t KYFG_StreamGetSize(STREAM_HANDLE stream) {
    return runtime().stream_size(stream);
}
QVR_EXPORT int KYFG_StreamGetFrameIndex(STREAM_HANDLE stream) {
    return runtime().stream_frame_index(stream);
}
QVR_EXPORT FGSTATUS KYFG_StreamGetInfo(STREAM_HANDLE stream, int info, void* value,
                                       std::uint64_t* size) {
    return runtime().stream_info(stream, info, value, size);
}
QVR_EXPORT FGSTATUS KYFG_StreamCreateAndAlloc(CAMHANDLE camera, STREAM_HANDLE* stream,
                                              std::uint32_t frames, int index) {
    // Only stream index 0 is accepted, and this entry point needs at least one frame; a count of 0
    // is refused here.
    if (index != 0 || frames == 0)
        return FGSTATUS_INVALID_PARAMETER;
    return runtime().stream_create(camera, stream, frames, "KYFG_StreamCreateAndAlloc");
}
QVR_EXPORT FGSTATUS KYFG_StreamCreate(CAMHANDLE camera, STREAM_HANDLE* stream, int index) {
    if (index != 0)
        return FGSTATUS_INVALID_PARAMETER;
    // Hands the runtime a frame count of 0, which KYFG_StreamCreateAndAlloc would refuse; the two
    // entry points differ only in that count and the call name.
    return runtime().stream_create(camera, stream, 0, "KYFG_StreamCreate");
}
QVR_EXPORT FGSTATUS KYFG_StreamDelete(STREAM_HANDLE stream) {
    return runtime().stream_delete(stream);
}
QVR_EXPORT FGSTATUS KYFG_StreamBufferCallbackRegister(STREAM_HANDLE stream,
                                                      KYFG_StreamBufferCallback callback,
                                                      void* context) {
    // The true flag marks a registration; the unregister call below passes a null context and
    // false through the same runtime method.
    return runtime().set_callback(stream, callback, context, true);
}
QVR_EXPORT FGSTATUS KYFG_StreamBufferCallbackUnregister(STREAM_HANDLE stream,
                                                        KYFG_StreamBufferCallback callback) {
    return runtime().set_callback(stream, callback, nullptr, false);
}
QVR_EXPORT FGSTATUS KYFG_BufferAnnounce(STREAM_HANDLE stream, void* memory, std::uint64_t size,
                                        void* user, STREAM_BUFFER_HANDLE* buffer) {
    return runtime().announce(stream, memory, size, user, buffer);
}
// Called per frame: no vendor-call fault check (a rig round trip per frame).
QVR_EXPORT FGSTATUS KYFG_BufferToQueue(STREAM_BUFFER_HANDLE buffer, int queue) {
    return runtime().to_queue(buffer, queue);
}
QVR_EXPORT FGSTATUS KYFG_BufferQueueAll(STREAM_HANDLE stream, int from, int to) {
    return runtime().queue_all(stream, from, to);
}
QVR_EXPORT FGSTATUS KYFG_BufferGetInfo(STREAM_BUFFER_HANDLE buffer, int info, void* value,
                                       std::uint64_t* size) {
    return runtime().buffer_info(buffer, info, value, size);
}

QVR_EXPORT FGSTATUS KYFG_CameraScan(FGHANDLE grabber, CAMHANDLE* cameras, int* count) {
    // This call and KYFG_UpdateCameraList share one runtime path and differ only in the call name
    // given to the rig; *count is the array's capacity on entry and the number of handles written
    // on return.
    return runtime().camera_scan(grabber, cameras, count, "KYFG_CameraScan");
}
QVR_EXPORT FGSTATUS KYFG_UpdateCameraList(FGHANDLE grabber, CAMHANDLE* cameras, int* count) {
    return runtime().camera_scan(grabber, cameras, count, "KYFG_UpdateCameraList");
}
QVR_EXPORT FGSTATUS KYFG_CameraOpen2(CAMHANDLE camera, const char* xml_file) {
    (void)xml_file; // the simulated cameras need no description file
    // The runtime opens the camera only while the rig reports its first link up with a camera
    // attached.
    return runtime().camera_open(camera);
}
QVR_EXPORT FGSTATUS KYFG_CameraClose(CAMHANDLE camera) {
    return runtime().camera_close(camera);
}
QVR_EXPORT FGSTATUS KYFG_CameraStart(CAMHANDLE camera, STREAM_HANDLE stream, std::uint32_t frames) {
    return runtime().camera_start(camera, stream, frames);
}
QVR_EXPORT FGSTATUS KYFG_CameraStop(CAMHANDLE camera) {
    return runtime().camera_stop(camera);
}
QVR_EXPORT FGSTATUS KYFG_CameraReadReg(CAMHANDLE camera, std::uint64_t address, void* buffer,
                                       std::uint32_t* size) {
    return runtime().camera_read(camera, address, buffer, size);
}
QVR_EXPORT FGSTATUS KYFG_CameraWriteReg(CAMHANDLE camera, std::uint64_t address, const void* buffer,
                                        std::uint32_t* size) {
    return runtime().camera_write(camera, address, buffer, size);
}
QVR_EXPORT FGSTATUS KYFG_GetCameraValueInt(CAMHANDLE camera, const char* name,
                                           std::int64_t* value) {
    return runtime().camera_value(camera, name, value);
}
// The handle may be a grabber or a camera handle: the runtime tries camera handles first and then
// reads from the camera's or the board's value table.
QVR_EXPORT FGSTATUS KYFG_GetGrabberValue(std::int32_t handle, const char* name,
                                         std::int64_t* value) {
    if (value == nullptr)
        return FGSTATUS_INVALID_PARAMETER;
    return runtime().get_value(handle, name, value, nullptr, "KYFG_GetGrabberValue");
}
QVR_EXPORT FGSTATUS KYFG_SetGrabberValueInt(std::int32_t handle, const char* name,
                                            std::int64_t value) {
    return runtime().set_value(handle, name, value, nullptr, "KYFG_SetGrabberValueInt");
}
QVR_EXPORT FGSTATUS KYFG_GetGrabberValueStringCopy(std::int32_t handle, const char* name,
                                                   char* buffer, std::uint32_t* size) {
    // Follows the usual two-call pattern: the runtime reports through *size the bytes needed,
    // including the terminator.
    if (size == nullptr)
        return FGSTATUS_INVALID_PARAMETER;
    std::string text;
    const FGSTATUS s =
        runtime().get_value(handle, name, nullptr, &text, "KYFG_GetGrabberValueStringCopy");
    if (s != FGSTATUS_OK)
        return s;
    const std::uint32_t needed = static_cast<std::uint32_t>(text.size() + 1);
    // A null or too small buffer still gets the needed size; for example, the text "Basic" needs 6
    // bytes, so *size becomes 6 and the call fails with INVALID_PARAMETER.
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return FGSTATUS_INVALID_PARAMETER;
    }
    // std::string::copy writes no terminator, so it is added by hand at the index just past the
    // text.
    text.copy(buffer, text.size());
    buffer[text.size()] = '\0';
    *size = needed;
    return FGSTATUS_OK;
}
QVR_EXPORT FGSTATUS KYFG_SetGrabberValueEnum_ByValueName(std::int32_t handle, const char* name,
                                                         const char* entry) {
    if (entry == nullptr)
        return FGSTATUS_INVALID_PARAMETER;
    // The number 0 is ignored, because a non-null entry makes the runtime look the name up in the
    // enumeration and store its index instead.
    return runtime().set_value(handle, name, 0, entry, "KYFG_SetGrabberValueEnum_ByValueName");
}
#ifndef KAYA_SIM_OMIT_KYFG_GrabberReadReg
QVR_EXPORT FGSTATUS KYFG_GrabberReadReg(FGHANDLE grabber, std::uint64_t address, void* buffer,
                                        std::uint32_t* size) {
    if (size == nullptr)
        return FGSTATUS_INVALID_PARAMETER;
    // *size is read but never written back, and the runtime accepts only 4, so each access is
    // exactly one 32-bit register.
    return runtime().grabber_read(grabber, address, buffer, *size, "KYFG_GrabberReadReg");
}
// The type check sits inside the #ifndef, so a build that omits this symbol never refers to it.
CHECK_TYPE(KYFG_GrabberReadReg);
#endif
QVR_EXPORT FGSTATUS KYFG_GrabberWriteReg(FGHANDLE grabber, std::uint64_t address,
                                         const void* buffer, std::uint32_t* size) {
    if (size == nullptr)
        return FGSTATUS_INVALID_PARAMETER;
    return runtime().grabber_write(grabber, address, buffer, *size, "KYFG_GrabberWriteReg");
}
QVR_EXPORT FGSTATUS KYFG_DeviceDirectHardwareRead(FGHANDLE grabber, std::uint64_t address,
                                                  void* buffer, std::uint32_t size) {
    // Takes its size by value, but otherwise runs the same runtime path as KYFG_GrabberReadReg,
    // with only 4 bytes accepted.
    return runtime().grabber_read(grabber, address, buffer, size, "KYFG_DeviceDirectHardwareRead");
}
QVR_EXPORT FGSTATUS KYFG_DeviceDirectHardwareWrite(FGHANDLE grabber, std::uint64_t address,
                                                   const void* buffer, std::uint32_t size) {
    return runtime().grabber_write(grabber, address, buffer, size,
                                   "KYFG_DeviceDirectHardwareWrite");
}

// Optional entry points.
QVR_EXPORT int KYFG_Scan(std::uint32_t* pids, int max) {
    // Returns the number of devices found, which may exceed max; only the first max PIDs are
    // written. A failed scan returns its FGSTATUS cast to int.
    return runtime().pid_scan(pids, max);
}
QVR_EXPORT FGSTATUS KYFG_Pid2Name(std::uint32_t pid, char* buffer, std::uint32_t size) {
    // Needs a prior scan, and answers for the first scanned device with this PID.
    return runtime().pid_name(pid, buffer, size);
}
#ifndef KAYA_SIM_OMIT_KY_DeviceScan
QVR_EXPORT FGSTATUS KY_DeviceScan(int* count) {
    // The count pointer is required here, though the runtime itself accepts a null one.
    if (count == nullptr)
        return FGSTATUS_INVALID_PARAMETER;
    return runtime().device_scan("KY_DeviceScan", count);
}
CHECK_TYPE(KY_DeviceScan);
#endif
#ifndef KAYA_SIM_OMIT_KY_DeviceInfo
QVR_EXPORT FGSTATUS KY_DeviceInfo(int device_index, KY_DEVICE_INFO* info) {
    // The caller sets info->version first; it decides which fields are filled, and values below 1
    // are refused.
    return runtime().device_info(device_index, info);
}
CHECK_TYPE(KY_DeviceInfo);
#endif
#ifndef KAYA_SIM_OMIT_KY_GetSoftwareVersion
QVR_EXPORT FGSTATUS KY_GetSoftwareVersion(KY_SOFTWARE_VERSION* version) {
    // Refused unless struct_version is 1.
    return runtime().software_version(version);
}
CHECK_TYPE(KY_GetSoftwareVersion);
#endif

// These checks cover the entry points that are always built; the optional ones are checked inside
// their own #ifndef blocks above.
CHECK_TYPE(KYFG_Open);
CHECK_TYPE(KYFG_Close);
CHECK_TYPE(KYFG_GetPortStatus);
CHECK_TYPE(KYFG_ReadPortBlock);
CHECK_TYPE(KYFG_WritePortBlock);
CHECK_TYPE(KYFG_CallbackRegister);
CHECK_TYPE(KYFG_CallbackUnregister);
CHECK_TYPE(KYFG_StreamGetPtr);
CHECK_TYPE(KYFG_StreamGetSize);
CHECK_TYPE(KYFG_StreamGetFrameIndex);
CHECK_TYPE(KYFG_StreamGetInfo);
CHECK_TYPE(KYFG_StreamCreateAndAlloc);
CHECK_TYPE(KYFG_StreamCreate);
CHECK_TYPE(KYFG_StreamDelete);
CHECK_TYPE(KYFG_StreamBufferCallbackRegister);
CHECK_TYPE(KYFG_StreamBufferCallbackUnregister);
CHECK_TYPE(KYFG_BufferAnnounce);
CHECK_TYPE(KYFG_BufferToQueue);
CHECK_TYPE(KYFG_BufferQueueAll);
CHECK_TYPE(KYFG_BufferGetInfo);
CHECK_TYPE(KYFG_CameraScan);
CHECK_TYPE(KYFG_CameraOpen2);
CHECK_TYPE(KYFG_CameraClose);
CHECK_TYPE(KYFG_CameraStart);
CHECK_TYPE(KYFG_CameraStop);
CHECK_TYPE(KYFG_CameraCallbackRegister);
CHECK_TYPE(KYFG_CameraCallbackUnregister);
CHECK_TYPE(KYFG_CameraReadReg);
CHECK_TYPE(KYFG_CameraWriteReg);
CHECK_TYPE(KYFG_GetCameraValueInt);
CHECK_TYPE(KYFG_GetGrabberValue);
CHECK_TYPE(KYFG_SetGrabberValueInt);
CHECK_TYPE(KYFG_GetGrabberValueStringCopy);
CHECK_TYPE(KYFG_SetGrabberValueEnum_ByValueName);
CHECK_TYPE(KYFG_GrabberWriteReg);
CHECK_TYPE(KYFG_DeviceDirectHardwareRead);
CHECK_TYPE(KYFG_DeviceDirectHardwareWrite);
CHECK_TYPE(KYFG_Scan);
CHECK_TYPE(KYFG_Pid2Name);
CHECK_TYPE(KYFG_UpdateCameraList);
