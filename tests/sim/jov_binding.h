// The eight exports of an interface library, bound by name through the
// platform layer the way the programmer binds them.
#pragma once

#include <string>

#include "common/jov_interface.h"
#include "platform/library.h"

namespace qvr::sim::testing {

struct JovLibrary {
    platform::SharedLibrary lib;
    JOV_Open_Cam_Ext_t open_ext = nullptr;
    JOV_Open_Cam_t open = nullptr;
    JOV_Close_Cam_t close = nullptr;
    JOV_Control_Command_t command = nullptr;
    JOV_Set_Timeouts_t set_timeouts = nullptr;
    JOV_Check_Device_Availability_t available = nullptr;
    JOV_Get_Transfer_Parameters_t get_transfer = nullptr;
    JOV_Set_Transfer_Parameters_t set_transfer = nullptr;

    /// Loads `dll_name` ("jov_usb.dll"); false with `reason` when it or an
    /// export is missing.
    bool load(const std::string& dll_name, std::string* reason) {
        lib = platform::SharedLibrary::load(dll_name, reason);
        if (!lib.valid())
            return false;
        open_ext = lib.function<JOV_Open_Cam_Ext_t>(jov::kOpenCamExt, reason);
        open = lib.function<JOV_Open_Cam_t>(jov::kOpenCam, reason);
        close = lib.function<JOV_Close_Cam_t>(jov::kCloseCam, reason);
        command = lib.function<JOV_Control_Command_t>(jov::kControlCommand, reason);
        set_timeouts = lib.function<JOV_Set_Timeouts_t>(jov::kSetTimeouts, reason);
        available =
            lib.function<JOV_Check_Device_Availability_t>(jov::kCheckDeviceAvailability, reason);
        get_transfer =
            lib.function<JOV_Get_Transfer_Parameters_t>(jov::kGetTransferParameters, reason);
        set_transfer =
            lib.function<JOV_Set_Transfer_Parameters_t>(jov::kSetTransferParameters, reason);
        return open_ext && open && close && command && set_timeouts && available && get_transfer &&
               set_transfer;
    }
};

} // namespace qvr::sim::testing
