// The Teledyne DALSA Sapera runtime as this library uses it, declared by us:
// the class library "SapClassBasic86" and the function library "corapi".
//
// The class library is C++ (SapManager, SapLocation, SapAcquisition with its
// transfer-node base, SapAcqDevice, SapFeature, SapBuffer, SapAcqToBuf with its
// base SapTransfer). A C++ class interface has no stable binary shape between
// compilers, and the library must load and run on machines without Sapera, so
// the runtime is reached through a flat C interface that mirrors exactly the
// classes and methods the back-end calls: one exported function per method,
// named <Class>_<Method>, taking the object as its first argument; <Class>_New
// and <Class>_Delete stand for the constructor and the destructor. Both
// libraries are loaded by name at the first call (clhs/grabbers/dalsa/sapera.h)
// and the simulated runtime (sim/runtimes/dalsa) exports the same names.
//
// Results: class library calls return SapBool, non-zero for success (a count
// or index where the method returns one); corapi calls return a SapStatus, 0
// for success. All request records are little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Library names (platform/library.h maps them to lib<name>.so).

inline constexpr const char* kSaperaClassLibrary = "SapClassBasic86";
inline constexpr const char* kSaperaCorApi = "corapi";

// ---------------------------------------------------------------------------
// Types

using SapBool = int;
using SapStatus = std::uint32_t;

// A Sapera server (one board) and an acquisition device (one camera behind a
// port), as the runtime hands them out.
struct SapServer;
struct SapDevice;
using SapServerHandle = SapServer*;
using SapDeviceHandle = SapDevice*;

// The objects of the class library.
struct SapAcquisitionObj;
struct SapAcqDeviceObj;
struct SapFeatureObj;
struct SapBufferObj;
struct SapAcqToBufObj;

// SapLocation: a server index and a resource index (for a CLHS board the
// resource index is the port index).
struct SapLocation {
    std::int32_t server_index = 0;
    std::int32_t resource_index = 0;
};

struct SapVersionInfo {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t revision = 0;
    std::int32_t build = 0;
};

// Called on the runtime's transfer thread after each buffer the transfer
// filled, and once more after Freeze (then IsGrabbing reads false).
using SapXferCallback = void (*)(void* context);

// ---------------------------------------------------------------------------
// Status values of the runtime (corapi results and SapManager_GetLastStatus).

inline constexpr SapStatus SAP_STATUS_OK = 0;
inline constexpr SapStatus SAP_STATUS_INVALID_HANDLE = 0x00010001;
inline constexpr SapStatus SAP_STATUS_INVALID_PARAMETER = 0x00010002;
inline constexpr SapStatus SAP_STATUS_NOT_AVAILABLE = 0x00010003; // no such server, feature, value
inline constexpr SapStatus SAP_STATUS_RESOURCE_IN_USE = 0x00010004;
inline constexpr SapStatus SAP_STATUS_PORT_NOT_CONNECTED =
    0x00010005;                                             // raw transport not connected
inline constexpr SapStatus SAP_STATUS_NO_LINK = 0x00010006; // link down, camera gone
inline constexpr SapStatus SAP_STATUS_TIMEOUT =
    0x00010007; // not acknowledged in the command timeout
inline constexpr SapStatus SAP_STATUS_DEVICE_ERROR = 0x00010008; // the camera refused the access
inline constexpr SapStatus SAP_STATUS_NO_MEMORY = 0x00010009;
inline constexpr SapStatus SAP_STATUS_NO_SERVICE = 0x0001000A; // the runtime's service is not there
// Not a runtime value: what the back-end's binding reports while the runtime
// libraries cannot be loaded.
inline constexpr SapStatus SAP_STATUS_NO_RUNTIME = 0x0001FFFF;

// ---------------------------------------------------------------------------
// Values of the class library

inline constexpr int SAP_RESOURCE_ACQ = 0;       // acquisition resources of a server
inline constexpr int SAP_RESOURCE_ACQDEVICE = 8; // acquisition devices (cameras)

inline constexpr int SAP_FEATURE_TYPE_ARRAY = 10;

inline constexpr std::uint32_t SAP_FORMAT_MONO8 = 0x01010800;
inline constexpr std::uint32_t SAP_FORMAT_MONO16 = 0x01021000;
inline constexpr int SAP_BUFFER_TYPE_DEFAULT = -1;

// SapBuffer_GetState: a filled buffer; a transfer that ended before the buffer
// was full (SapBuffer_GetSpaceUsed tells how much arrived).
inline constexpr std::uint32_t SAP_BUFFER_STATE_EMPTY = 0x0;
inline constexpr std::uint32_t SAP_BUFFER_STATE_FULL = 0x1;
inline constexpr std::uint32_t SAP_BUFFER_STATE_INCOMPLETE = 0x2;

inline constexpr int SAP_DEFAULT_COMMAND_TIMEOUT_MS = 20000;

// Acquisition parameters (SapAcquisition_SetParameter).
inline constexpr std::uint32_t CORACQ_PRM_PIXEL_DEPTH = 0x00060004;
inline constexpr std::uint32_t CORACQ_PRM_HACTIVE = 0x000A0004;
inline constexpr std::uint32_t CORACQ_PRM_VACTIVE = 0x000C0004;
inline constexpr std::uint32_t CORACQ_PRM_CROP_WIDTH = 0x08130004;
inline constexpr std::uint32_t CORACQ_PRM_CROP_HEIGHT = 0x08140004;
inline constexpr std::uint32_t CORACQ_PRM_EXT_TRIGGER_ENABLE = 0x082C0004;
inline constexpr std::int32_t CORACQ_VAL_EXT_TRIGGER_ON = 8;
inline constexpr std::int32_t CORACQ_VAL_EXT_TRIGGER_OFF = 1;
inline constexpr std::uint32_t CORACQ_PRM_CONFIGURATION = 0x00780004;
inline constexpr std::int32_t CORACQ_VAL_MANUAL_ACQ_START_STOP = 8;

// ---------------------------------------------------------------------------
// Control codes and request records

// CorManControl: port connect, disconnect and raw register write.
inline constexpr std::uint32_t SAP_CTRL_PORT_CONTROL = 0x80000062;
// CorManControl: raw register read; CorManInternalCmd: lane statistics.
inline constexpr std::uint32_t SAP_CTRL_PORT_QUERY = 0x8000007A;
// SapManager_InternalCommand: PCI Express values of a server.
inline constexpr std::uint32_t SAP_CTRL_DEVICE_PARAMETER = 0x80000061;

inline constexpr std::uint32_t SAP_REQ_PORT_CONNECT = 0x80000016;
inline constexpr std::uint32_t SAP_REQ_PORT_DISCONNECT = 0x80000017;
inline constexpr std::uint32_t SAP_REQ_PORT_WRITE = 0x80000018;
inline constexpr std::uint32_t SAP_REQ_PORT_READ = 0x8000004C;
inline constexpr std::uint32_t SAP_REQ_LANE_STATS = 0x38;
inline constexpr std::uint32_t SAP_REQ_PCIE_LANES = 0x30;
inline constexpr std::uint32_t SAP_REQ_PCIE_GENERATION = 0x31;

// Lane statistics items: both read 0 while the port's link is up.
inline constexpr std::uint32_t SAP_LANE_ITEM_LOCK = 4;
inline constexpr std::uint32_t SAP_LANE_ITEM_ALIGN = 5;

// Raw register accesses move 1 to this many bytes.
inline constexpr std::uint32_t SAP_MAX_PORT_ACCESS = 512;

static_assert(std::endian::native == std::endian::little, "the records are little-endian");

#pragma pack(push, 1)
// The third word of each record is the byte count of the fields after it.
struct SapPortConnectRequest { // 12 bytes
    std::uint32_t port = 0;
    std::uint32_t request = SAP_REQ_PORT_CONNECT; // or SAP_REQ_PORT_DISCONNECT
    std::uint32_t zero = 0;
};
struct SapPortReadRequest { // 28 bytes
    std::uint32_t port = 0;
    std::uint32_t request = SAP_REQ_PORT_READ;
    std::uint32_t size = 16;
    std::uint64_t address = 0;
    std::uint32_t length = 0;
    std::uint32_t zero = 0;
};
struct SapPortWriteRequest { // 36 bytes
    std::uint32_t port = 0;
    std::uint32_t request = SAP_REQ_PORT_WRITE;
    std::uint32_t size = 24;
    std::uint64_t address = 0;
    std::uint64_t data = 0; // address of the bytes to write in the caller's memory
    std::uint32_t length = 0;
    std::uint32_t zero = 0;
};
struct SapLaneStatsRequest { // 16 bytes
    std::uint32_t port = 0;
    std::uint32_t request = SAP_REQ_LANE_STATS;
    std::uint32_t size = 4;
    std::uint32_t item = SAP_LANE_ITEM_LOCK;
};
struct SapPcieRequest { // 12 bytes
    std::uint32_t zero = 0;
    std::uint32_t request = SAP_REQ_PCIE_LANES; // or SAP_REQ_PCIE_GENERATION
    std::uint32_t zero2 = 0;
};
#pragma pack(pop)
static_assert(sizeof(SapPortConnectRequest) == 12);
static_assert(sizeof(SapPortReadRequest) == 28 && offsetof(SapPortReadRequest, address) == 12 &&
              offsetof(SapPortReadRequest, length) == 20);
static_assert(sizeof(SapPortWriteRequest) == 36 && offsetof(SapPortWriteRequest, data) == 20 &&
              offsetof(SapPortWriteRequest, length) == 28);
static_assert(sizeof(SapLaneStatsRequest) == 16);
static_assert(sizeof(SapPcieRequest) == 12);

// ---------------------------------------------------------------------------
// Entry points of the class library "SapClassBasic86"

extern "C" {
// SapManager (static methods)
using SapManager_Open_t = SapBool (*)();
using SapManager_Close_t = SapBool (*)();
using SapManager_GetVersionInfo_t = SapBool (*)(SapVersionInfo* info);
using SapManager_GetServerCount_t = int (*)();
using SapManager_GetServerName_t = SapBool (*)(int server_index, char* name, int size);
using SapManager_GetServerSerialNumber_t = SapBool (*)(int server_index, char* text, int size);
using SapManager_ReadDeviceInfoValue_t = SapBool (*)(int server_index, const char* name,
                                                     char* value, int size);
using SapManager_GetResourceCount_t = int (*)(int server_index, int resource_type);
using SapManager_GetResourceCountByName_t = int (*)(const char* server_name, int resource_type);
using SapManager_GetServerHandle_t = SapServerHandle (*)(int server_index);
using SapManager_GetCommandTimeout_t = int (*)();
using SapManager_SetCommandTimeout_t = SapBool (*)(int ms);
using SapManager_InternalCommand_t = SapBool (*)(int server_index, std::uint32_t command,
                                                 const void* in, int in_size, void* out,
                                                 int out_size);
using SapManager_GetLastStatus_t = SapStatus (*)();

// SapAcquisition (SetLocation is its transfer-node base's)
using SapAcquisition_New_t = SapAcquisitionObj* (*)(SapLocation location);
using SapAcquisition_Delete_t = void (*)(SapAcquisitionObj* acq);
using SapAcquisition_SetLocation_t = SapBool (*)(SapAcquisitionObj* acq, SapLocation location);
using SapAcquisition_Create_t = SapBool (*)(SapAcquisitionObj* acq);
using SapAcquisition_Destroy_t = SapBool (*)(SapAcquisitionObj* acq);
using SapAcquisition_SetParameter_t = SapBool (*)(SapAcquisitionObj* acq, std::uint32_t parameter,
                                                  std::int32_t value, SapBool update_now);

// SapAcqDevice
using SapAcqDevice_New_t = SapAcqDeviceObj* (*)(SapLocation location, SapBool read_only);
using SapAcqDevice_Delete_t = void (*)(SapAcqDeviceObj* device);
using SapAcqDevice_Create_t = SapBool (*)(SapAcqDeviceObj* device);
using SapAcqDevice_Destroy_t = SapBool (*)(SapAcqDeviceObj* device);
using SapAcqDevice_GetHandle_t = SapDeviceHandle (*)(SapAcqDeviceObj* device);
using SapAcqDevice_GetLabel_t = SapBool (*)(SapAcqDeviceObj* device, char* label, int size);
using SapAcqDevice_GetFeatureInfo_t = SapBool (*)(SapAcqDeviceObj* device, const char* name,
                                                  SapFeatureObj* feature);

// SapFeature
using SapFeature_New_t = SapFeatureObj* (*)(SapLocation location);
using SapFeature_Delete_t = void (*)(SapFeatureObj* feature);
using SapFeature_Create_t = SapBool (*)(SapFeatureObj* feature);
using SapFeature_Destroy_t = SapBool (*)(SapFeatureObj* feature);
using SapFeature_GetType_t = SapBool (*)(SapFeatureObj* feature, int* type);
using SapFeature_GetArrayLength_t = SapBool (*)(SapFeatureObj* feature, int* length);

// SapBuffer. The runtime fills its `count` buffers in turn; GetIndex is the
// buffer filled last (or set by SetIndex, where the next transfer starts).
using SapBuffer_New_t = SapBufferObj* (*)(int count, int width, int height, std::uint32_t format,
                                          int type, SapLocation location);
using SapBuffer_Delete_t = void (*)(SapBufferObj* buffer);
using SapBuffer_SetWidth_t = SapBool (*)(SapBufferObj* buffer, int width);
using SapBuffer_SetHeight_t = SapBool (*)(SapBufferObj* buffer, int height);
using SapBuffer_SetPixelDepth_t = SapBool (*)(SapBufferObj* buffer, int bits);
using SapBuffer_Create_t = SapBool (*)(SapBufferObj* buffer);
using SapBuffer_Destroy_t = SapBool (*)(SapBufferObj* buffer);
using SapBuffer_Clear_t = SapBool (*)(SapBufferObj* buffer);
using SapBuffer_GetIndex_t = int (*)(SapBufferObj* buffer);
using SapBuffer_SetIndex_t = SapBool (*)(SapBufferObj* buffer, int index);
using SapBuffer_GetState_t = SapBool (*)(SapBufferObj* buffer, int index, std::uint32_t* state);
using SapBuffer_GetAddress_t = SapBool (*)(SapBufferObj* buffer, int index, void** address);
// Bytes the last transfer into that buffer delivered.
using SapBuffer_GetSpaceUsed_t = SapBool (*)(SapBufferObj* buffer, int index, int* bytes);
using SapBuffer_GetBytesPerPixel_t = int (*)(SapBufferObj* buffer);

// SapAcqToBuf (Grab, Freeze, Wait and IsGrabbing are its SapTransfer base's)
using SapAcqToBuf_New_t = SapAcqToBufObj* (*)(SapAcquisitionObj* acq, SapBufferObj* buffer,
                                              SapXferCallback callback, void* context);
using SapAcqToBuf_Delete_t = void (*)(SapAcqToBufObj* xfer);
using SapAcqToBuf_SetCallbackInfo_t = SapBool (*)(SapAcqToBufObj* xfer, SapXferCallback callback,
                                                  void* context);
using SapAcqToBuf_Create_t = SapBool (*)(SapAcqToBufObj* xfer);
using SapAcqToBuf_Destroy_t = SapBool (*)(SapAcqToBufObj* xfer);
using SapAcqToBuf_Grab_t = SapBool (*)(SapAcqToBufObj* xfer);
using SapAcqToBuf_Freeze_t = SapBool (*)(SapAcqToBufObj* xfer);
using SapAcqToBuf_Wait_t = SapBool (*)(SapAcqToBufObj* xfer, int ms);
using SapAcqToBuf_IsGrabbing_t = SapBool (*)(SapAcqToBufObj* xfer);

// ---------------------------------------------------------------------------
// Entry points of the function library "corapi"

using CorManControl_t = SapStatus (*)(SapServerHandle server, std::uint32_t command, const void* in,
                                      std::uint32_t in_size, void* out, std::uint32_t out_size);
using CorManInternalCmd_t = SapStatus (*)(SapServerHandle server, std::uint32_t command,
                                          const void* in, std::uint32_t in_size, void* out,
                                          std::uint32_t out_size);
using CorAcqDeviceIsFeatureAvailable_t = SapStatus (*)(SapDeviceHandle device, const char* name,
                                                       SapBool* available);
using CorAcqDeviceGetFeatureValueByName_t = SapStatus (*)(SapDeviceHandle device, const char* name,
                                                          void* value, std::uint32_t size);
using CorAcqDeviceSetFeatureValueByName_t = SapStatus (*)(SapDeviceHandle device, const char* name,
                                                          const void* value, std::uint32_t size);
} // extern "C"

// Every entry point, for binding and for checking the exports' shapes:
// X(name) for each; name##_t is its type.
#define QVR_SAPERA_CLASS_ENTRY_POINTS(X)                                                           \
    X(SapManager_Open)                                                                             \
    X(SapManager_Close)                                                                            \
    X(SapManager_GetVersionInfo)                                                                   \
    X(SapManager_GetServerCount)                                                                   \
    X(SapManager_GetServerName)                                                                    \
    X(SapManager_GetServerSerialNumber)                                                            \
    X(SapManager_ReadDeviceInfoValue)                                                              \
    X(SapManager_GetResourceCount)                                                                 \
    X(SapManager_GetResourceCountByName)                                                           \
    X(SapManager_GetServerHandle)                                                                  \
    X(SapManager_GetCommandTimeout)                                                                \
    X(SapManager_SetCommandTimeout)                                                                \
    X(SapManager_InternalCommand)                                                                  \
    X(SapManager_GetLastStatus)                                                                    \
    X(SapAcquisition_New)                                                                          \
    X(SapAcquisition_Delete)                                                                       \
    X(SapAcquisition_SetLocation)                                                                  \
    X(SapAcquisition_Create)                                                                       \
    X(SapAcquisition_Destroy)                                                                      \
    X(SapAcquisition_SetParameter)                                                                 \
    X(SapAcqDevice_New)                                                                            \
    X(SapAcqDevice_Delete)                                                                         \
    X(SapAcqDevice_Create)                                                                         \
    X(SapAcqDevice_Destroy)                                                                        \
    X(SapAcqDevice_GetHandle)                                                                      \
    X(SapAcqDevice_GetLabel)                                                                       \
    X(SapAcqDevice_GetFeatureInfo)                                                                 \
    X(SapFeature_New)                                                                              \
    X(SapFeature_Delete)                                                                           \
    X(SapFeature_Create)                                                                           \
    X(SapFeature_Destroy)                                                                          \
    X(SapFeature_GetType)                                                                          \
    X(SapFeature_GetArrayLength)                                                                   \
    X(SapBuffer_New)                                                                               \
    X(SapBuffer_Delete)                                                                            \
    X(SapBuffer_SetWidth)                                                                          \
    X(SapBuffer_SetHeight)                                                                         \
    X(SapBuffer_SetPixelDepth)                                                                     \
    X(SapBuffer_Create)                                                                            \
    X(SapBuffer_Destroy)                                                                           \
    X(SapBuffer_Clear)                                                                             \
    X(SapBuffer_GetIndex)                                                                          \
    X(SapBuffer_SetIndex)                                                                          \
    X(SapBuffer_GetState)                                                                          \
    X(SapBuffer_GetAddress)                                                                        \
    X(SapBuffer_GetSpaceUsed)                                                                      \
    X(SapBuffer_GetBytesPerPixel)                                                                  \
    X(SapAcqToBuf_New)                                                                             \
    X(SapAcqToBuf_Delete)                                                                          \
    X(SapAcqToBuf_SetCallbackInfo)                                                                 \
    X(SapAcqToBuf_Create)                                                                          \
    X(SapAcqToBuf_Destroy)                                                                         \
    X(SapAcqToBuf_Grab)                                                                            \
    X(SapAcqToBuf_Freeze)                                                                          \
    X(SapAcqToBuf_Wait)                                                                            \
    X(SapAcqToBuf_IsGrabbing)

#define QVR_SAPERA_CORAPI_ENTRY_POINTS(X)                                                          \
    X(CorManControl)                                                                               \
    X(CorManInternalCmd)                                                                           \
    X(CorAcqDeviceIsFeatureAvailable)                                                              \
    X(CorAcqDeviceGetFeatureValueByName)                                                           \
    X(CorAcqDeviceSetFeatureValueByName)
