// The KAYA frame grabber runtime KYFGLib as this library uses it: the types,
// status codes, values and entry points the KAYA back-end binds by name, and
// that the simulated runtime (sim/runtimes/kaya) exports. Declared by us from
// what the back-end needs; nothing here comes from the vendor.
//
// Handles are small positive numbers of the runtime; 0 means none, and a
// board open that failed returns kInvalidGrabber. Every call that returns an
// FGSTATUS succeeded when it returns FGSTATUS_OK.
//
// Grabber values (KYFG_GetGrabberValue and the setters) are addressed by name
// on a board handle or on a camera handle; on a camera handle they are the
// grabber's values for that camera (its stream geometry, packing, counters,
// its links). Enumerations are set by the name of their entry and read as text
// with KYFG_GetGrabberValueStringCopy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvr::kaya {

using FGSTATUS = std::uint32_t;
using FGHANDLE = std::int32_t;
using CAMHANDLE = std::int32_t;
using STREAM_HANDLE = std::int32_t;
using STREAM_BUFFER_HANDLE = std::int64_t;

inline constexpr FGHANDLE kInvalidGrabber = -1;

// Status codes.
inline constexpr FGSTATUS FGSTATUS_OK = 0x3000;
inline constexpr FGSTATUS FGSTATUS_INVALID_HANDLE = 0x3001;
inline constexpr FGSTATUS FGSTATUS_INVALID_PARAMETER = 0x3002;
inline constexpr FGSTATUS FGSTATUS_UNKNOWN_VALUE = 0x3003;  // no such value name or entry
inline constexpr FGSTATUS FGSTATUS_BUSY = 0x3004;           // held by another process
inline constexpr FGSTATUS FGSTATUS_TIMEOUT = 0x3005;        // the camera did not acknowledge
inline constexpr FGSTATUS FGSTATUS_REGISTER_ERROR = 0x3006; // the camera refused the access
inline constexpr FGSTATUS FGSTATUS_NO_HARDWARE = 0x3007;    // the machine could not be reached
inline constexpr FGSTATUS FGSTATUS_WRONG_STATE = 0x3008;    // camera not open, stream running...
inline constexpr FGSTATUS FGSTATUS_CAMERA_UNREACHABLE = 0x3107; // the camera's link is down
inline constexpr FGSTATUS FGSTATUS_NOT_SUPPORTED = 0x3FFF;      // KY_DeviceScan: no such scan

// KYFG_GetPortStatus readings.
inline constexpr int PORT_DISCONNECTED = 0x00;
inline constexpr int PORT_SYNCHRONIZED = 0x01;
inline constexpr int PORT_CONNECTING = 0x10;
inline constexpr int PORT_CONNECTED = 0x11;

// Buffer queues of a stream (KYFG_BufferQueueAll, KYFG_BufferToQueue).
inline constexpr int KY_ACQ_QUEUE_INPUT = 0;    // waiting to be filled
inline constexpr int KY_ACQ_QUEUE_OUTPUT = 1;   // filled, handed to the callback
inline constexpr int KY_ACQ_QUEUE_UNQUEUED = 2; // announced, in no queue

// KYFG_StreamGetInfo.
inline constexpr int KY_STREAM_INFO_PAYLOAD_SIZE = 7;
inline constexpr int KY_STREAM_INFO_BUF_ALIGNMENT = 13;
inline constexpr int KY_STREAM_INFO_PAYLOAD_SIZE_INCREMENT_FACTOR = 1000;

// KYFG_BufferGetInfo: the buffer's address (a pointer), and the bytes the
// last frame actually filled (a frame that arrived short fills less than the
// payload size).
inline constexpr int KY_STREAM_BUFFER_INFO_BASE = 0;
inline constexpr int KY_STREAM_BUFFER_INFO_SIZE_FILLED = 1;

// Grabber register space of KYFG_GrabberReadReg / KYFG_GrabberWriteReg: the
// port selector and the selected port's control word (bit 0 = laser off).
inline constexpr std::uint64_t KY_REG_PORT_SELECT = 0xA0301000;
inline constexpr std::uint64_t KY_REG_PORT_CONTROL_STATUS = 0xA0301004;
inline constexpr std::uint32_t KY_CONTROL_STATUS_LASER_OFF = 0x1;

// KY_DeviceInfo: the caller sets `version` to the structure version it wants
// filled (1: display name; 3: also the protocol; 4: also the generation).
inline constexpr int KY_DEVICE_PROTOCOL_CXP = 0;
inline constexpr int KY_DEVICE_PROTOCOL_CLHS = 1;
inline constexpr int KY_DEVICE_PROTOCOL_GIGE = 2;
inline constexpr int KY_DEVICE_PROTOCOL_MIXED = 255;

struct KY_DEVICE_INFO {
    std::uint32_t version;
    char szDeviceDisplayName[256]; // version 1 and up
    std::uint32_t DevicePID;       // version 1 and up
    std::int32_t m_Protocol;       // version 3 and up
    std::int32_t DeviceGeneration; // version 4 and up
};

// KY_GetSoftwareVersion: the caller sets `struct_version` to 1.
struct KY_SOFTWARE_VERSION {
    std::uint32_t struct_version;
    std::uint16_t Major;
    std::uint16_t Minor;
    std::uint16_t SubMinor;
    std::uint16_t Beta; // 0 = not a beta
    std::uint16_t RC;   // 0 = not a release candidate
};

// Called on a runtime thread for every filled buffer of a stream, and once
// with buffer 0 when the stream's acquisition stopped.
typedef void (*KYFG_StreamBufferCallback)(STREAM_BUFFER_HANDLE buffer, void* context);
// Board and camera event callbacks (registered, never needed here).
typedef void (*KYFG_GrabberCallback)(void* context, FGHANDLE grabber);
typedef void (*KYFG_CameraCallback)(void* context, STREAM_HANDLE stream);

extern "C" {

// Entry points, in the order the loader binds them. Required:
typedef FGHANDLE (*KYFG_Open_t)(int device_index);
typedef FGSTATUS (*KYFG_Close_t)(FGHANDLE grabber);
typedef FGSTATUS (*KYFG_GetPortStatus_t)(FGHANDLE grabber, int port, int* status);
typedef FGSTATUS (*KYFG_ReadPortBlock_t)(FGHANDLE grabber, int port, std::uint64_t address,
                                         void* buffer, std::uint32_t* size);
typedef FGSTATUS (*KYFG_WritePortBlock_t)(FGHANDLE grabber, int port, std::uint64_t address,
                                          const void* buffer, std::uint32_t* size);
typedef FGSTATUS (*KYFG_CallbackRegister_t)(FGHANDLE grabber, KYFG_GrabberCallback callback,
                                            void* context);
typedef FGSTATUS (*KYFG_CallbackUnregister_t)(FGHANDLE grabber, KYFG_GrabberCallback callback);
typedef void* (*KYFG_StreamGetPtr_t)(STREAM_HANDLE stream, std::uint32_t frame);
typedef std::int64_t (*KYFG_StreamGetSize_t)(STREAM_HANDLE stream);
typedef int (*KYFG_StreamGetFrameIndex_t)(STREAM_HANDLE stream);
typedef FGSTATUS (*KYFG_StreamGetInfo_t)(STREAM_HANDLE stream, int info, void* value,
                                         std::uint64_t* size);
typedef FGSTATUS (*KYFG_StreamCreateAndAlloc_t)(CAMHANDLE camera, STREAM_HANDLE* stream,
                                                std::uint32_t frames, int index);
typedef FGSTATUS (*KYFG_StreamCreate_t)(CAMHANDLE camera, STREAM_HANDLE* stream, int index);
typedef FGSTATUS (*KYFG_StreamDelete_t)(STREAM_HANDLE stream);
typedef FGSTATUS (*KYFG_StreamBufferCallbackRegister_t)(STREAM_HANDLE stream,
                                                        KYFG_StreamBufferCallback callback,
                                                        void* context);
typedef FGSTATUS (*KYFG_StreamBufferCallbackUnregister_t)(STREAM_HANDLE stream,
                                                          KYFG_StreamBufferCallback callback);
typedef FGSTATUS (*KYFG_BufferAnnounce_t)(STREAM_HANDLE stream, void* memory, std::uint64_t size,
                                          void* user, STREAM_BUFFER_HANDLE* buffer);
typedef FGSTATUS (*KYFG_BufferToQueue_t)(STREAM_BUFFER_HANDLE buffer, int queue);
typedef FGSTATUS (*KYFG_BufferQueueAll_t)(STREAM_HANDLE stream, int from, int to);
typedef FGSTATUS (*KYFG_BufferGetInfo_t)(STREAM_BUFFER_HANDLE buffer, int info, void* value,
                                         std::uint64_t* size);
typedef FGSTATUS (*KYFG_CameraScan_t)(FGHANDLE grabber, CAMHANDLE* cameras, int* count);
typedef FGSTATUS (*KYFG_CameraOpen2_t)(CAMHANDLE camera, const char* xml_file);
typedef FGSTATUS (*KYFG_CameraClose_t)(CAMHANDLE camera);
typedef FGSTATUS (*KYFG_CameraStart_t)(CAMHANDLE camera, STREAM_HANDLE stream,
                                       std::uint32_t frames);
typedef FGSTATUS (*KYFG_CameraStop_t)(CAMHANDLE camera);
typedef FGSTATUS (*KYFG_CameraCallbackRegister_t)(CAMHANDLE camera, KYFG_CameraCallback callback,
                                                  void* context);
typedef FGSTATUS (*KYFG_CameraCallbackUnregister_t)(CAMHANDLE camera, KYFG_CameraCallback callback);
typedef FGSTATUS (*KYFG_CameraReadReg_t)(CAMHANDLE camera, std::uint64_t address, void* buffer,
                                         std::uint32_t* size);
typedef FGSTATUS (*KYFG_CameraWriteReg_t)(CAMHANDLE camera, std::uint64_t address,
                                          const void* buffer, std::uint32_t* size);
typedef FGSTATUS (*KYFG_GetCameraValueInt_t)(CAMHANDLE camera, const char* name,
                                             std::int64_t* value);
// `handle` is a board or a camera handle.
typedef FGSTATUS (*KYFG_GetGrabberValue_t)(std::int32_t handle, const char* name,
                                           std::int64_t* value);
typedef FGSTATUS (*KYFG_SetGrabberValueInt_t)(std::int32_t handle, const char* name,
                                              std::int64_t value);
// Copies the value as text (enumerations: the entry's name) with its
// terminating zero; *size in: the buffer's bytes, out: the text's bytes.
typedef FGSTATUS (*KYFG_GetGrabberValueStringCopy_t)(std::int32_t handle, const char* name,
                                                     char* buffer, std::uint32_t* size);
typedef FGSTATUS (*KYFG_SetGrabberValueEnum_ByValueName_t)(std::int32_t handle, const char* name,
                                                           const char* entry);
typedef FGSTATUS (*KYFG_GrabberReadReg_t)(FGHANDLE grabber, std::uint64_t address, void* buffer,
                                          std::uint32_t* size);
typedef FGSTATUS (*KYFG_GrabberWriteReg_t)(FGHANDLE grabber, std::uint64_t address,
                                           const void* buffer, std::uint32_t* size);
typedef FGSTATUS (*KYFG_DeviceDirectHardwareRead_t)(FGHANDLE grabber, std::uint64_t address,
                                                    void* buffer, std::uint32_t size);
typedef FGSTATUS (*KYFG_DeviceDirectHardwareWrite_t)(FGHANDLE grabber, std::uint64_t address,
                                                     const void* buffer, std::uint32_t size);

// Optional.
// Fills up to `max` product ids and returns the number of devices (with no
// array: only the number).
typedef int (*KYFG_Scan_t)(std::uint32_t* pids, int max);
// Copies the product name of `pid` with its terminating zero.
typedef FGSTATUS (*KYFG_Pid2Name_t)(std::uint32_t pid, char* buffer, std::uint32_t size);
typedef FGSTATUS (*KY_DeviceScan_t)(int* count);
typedef FGSTATUS (*KY_DeviceInfo_t)(int device_index, KY_DEVICE_INFO* info);
typedef FGSTATUS (*KYFG_UpdateCameraList_t)(FGHANDLE grabber, CAMHANDLE* cameras, int* count);
typedef FGSTATUS (*KY_GetSoftwareVersion_t)(KY_SOFTWARE_VERSION* version);

} // extern "C"

} // namespace qvr::kaya
