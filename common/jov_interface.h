// The exports every camera interface library offers (jov_clhs, jov_usb, ...)
// as the programmer binds them by name, and the open block of Open_Cam_Ext.
// All results are error words (common/qvr_error.h), 0 = success.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

/// 64-byte open block: all zero except the open name's address (bytes 0-7)
/// and OpenStructVal (bytes 40-43, little-endian u32). The library reads it
/// during Open_Cam_Ext only.
struct JOV_OpenStruct {
    const char* open_name;
    std::uint8_t reserved1[32];
    std::uint32_t OpenStructVal;
    std::uint8_t reserved2[20];
};

typedef std::uint32_t (*JOV_Open_Cam_Ext_t)(std::uint32_t number_and_mode, void** handle,
                                            void* open_block);
typedef std::uint32_t (*JOV_Open_Cam_t)(std::uint32_t number, void** handle);
typedef std::uint32_t (*JOV_Close_Cam_t)(void** handle);
typedef std::uint32_t (*JOV_Control_Command_t)(void* handle, void* telegram, std::uint32_t size_in,
                                               void* answer, std::uint32_t size_out);
typedef std::uint32_t (*JOV_Set_Timeouts_t)(void* handle, const std::uint32_t* timeouts,
                                            std::uint32_t size);
typedef std::uint32_t (*JOV_Check_Device_Availability_t)(std::uint32_t number);
typedef std::uint32_t (*JOV_Get_Transfer_Parameters_t)(void* handle, void* buffer,
                                                       std::uint32_t size);
typedef std::uint32_t (*JOV_Set_Transfer_Parameters_t)(void* handle, void* buffer,
                                                       std::uint32_t size);

} // extern "C"

static_assert(sizeof(JOV_OpenStruct) == 64, "open block is 64 bytes");
static_assert(offsetof(JOV_OpenStruct, open_name) == 0, "name address at bytes 0-7");
static_assert(offsetof(JOV_OpenStruct, OpenStructVal) == 40, "OpenStructVal at bytes 40-43");

// Export names, looked up in this order; the first six are required.
namespace qvr::jov {
inline constexpr const char* kOpenCamExt = "Open_Cam_Ext";
inline constexpr const char* kOpenCam = "Open_Cam";
inline constexpr const char* kCloseCam = "Close_Cam";
inline constexpr const char* kControlCommand = "Control_Command";
inline constexpr const char* kSetTimeouts = "Set_Timeouts";
inline constexpr const char* kCheckDeviceAvailability = "Check_Device_Availability";
inline constexpr const char* kGetTransferParameters = "Get_Transfer_Parameters";
inline constexpr const char* kSetTransferParameters = "Set_Transfer_Parameters";
} // namespace qvr::jov
