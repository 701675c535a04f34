// Ckaya_lib: the KAYA runtime KYFGLib, loaded at run time by name, with one
// entry point per runtime function, and the runtime's view of the machine
// that grabber discovery uses (device scan, Camera Link HS check, board name,
// file version logging).
#pragma once

#include "clhs/grabbers/kaya/kaya_runtime.h"
#include "clhs/log/clhs_log.h"
#include "common/qvr_error.h"
#include "platform/library.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qvr::clhs {

class Ckaya_lib {
public:
    // The file names tried in order; a folder in front of a name loads it
    // from there only (tests).
    explicit Ckaya_lib(std::string first = "KYFGLib_vc141.dll", std::string second = "KYFGLib.dll");
    ~Ckaya_lib();
    Ckaya_lib(const Ckaya_lib&) = delete;
    Ckaya_lib& operator=(const Ckaya_lib&) = delete;

    // 0, 0x80332006 when neither file loads, 0xA0332007 when a required
    // function is missing (the library is freed again). Loaded: 0 at once.
    ErrorWord LoadLib_fg();
    void FreeLib_fg();
    bool loaded() const { return module_.valid(); }
    // The file name that loaded ("KYFGLib.dll"); empty while not loaded.
    const std::string& file_name() const { return file_name_; }

    // The runtime's devices: KY_DeviceScan, or KYFG_Scan when the runtime
    // has no such scan or it answers 0x3FFF (then the product ids too).
    // -1 when nothing could scan.
    int scan_devices(std::vector<std::uint32_t>* pids = nullptr);
    // 1 when scanned device `device` (product id `pid`) is a Camera Link HS board.
    int Check_CLHS(int device, std::uint32_t pid);
    // The board's name, at most length - 1 characters and a zero.
    void Get_Grabber_Name(int device, char* buffer, int length);
    // The loaded runtime file's root and date (Linux has no version resources).
    void log_file_versions();

    void set_log(Cclhs_log* log) {
        log_ = log;
        log_mask_ = log != nullptr ? log->get_logbits() : 0;
    }
    void writelog(std::uint32_t mask, const char* format, ...) QVR_LOG_PRINTF(3, 4);

    // Entry points. Required:
    kaya::KYFG_Open_t KYFG_Open = nullptr;
    kaya::KYFG_Close_t KYFG_Close = nullptr;
    kaya::KYFG_GetPortStatus_t KYFG_GetPortStatus = nullptr;
    kaya::KYFG_ReadPortBlock_t KYFG_ReadPortBlock = nullptr;
    kaya::KYFG_WritePortBlock_t KYFG_WritePortBlock = nullptr;
    kaya::KYFG_CallbackRegister_t KYFG_CallbackRegister = nullptr;
    kaya::KYFG_CallbackUnregister_t KYFG_CallbackUnregister = nullptr;
    kaya::KYFG_StreamGetPtr_t KYFG_StreamGetPtr = nullptr;
    kaya::KYFG_StreamGetSize_t KYFG_StreamGetSize = nullptr;
    kaya::KYFG_StreamGetFrameIndex_t KYFG_StreamGetFrameIndex = nullptr;
    kaya::KYFG_StreamGetInfo_t KYFG_StreamGetInfo = nullptr;
    kaya::KYFG_StreamCreateAndAlloc_t KYFG_StreamCreateAndAlloc = nullptr;
    kaya::KYFG_StreamCreate_t KYFG_StreamCreate = nullptr;
    kaya::KYFG_StreamDelete_t KYFG_StreamDelete = nullptr;
    kaya::KYFG_StreamBufferCallbackRegister_t KYFG_StreamBufferCallbackRegister = nullptr;
    kaya::KYFG_StreamBufferCallbackUnregister_t KYFG_StreamBufferCallbackUnregister = nullptr;
    kaya::KYFG_BufferAnnounce_t KYFG_BufferAnnounce = nullptr;
    kaya::KYFG_BufferToQueue_t KYFG_BufferToQueue = nullptr;
    kaya::KYFG_BufferQueueAll_t KYFG_BufferQueueAll = nullptr;
    kaya::KYFG_BufferGetInfo_t KYFG_BufferGetInfo = nullptr;
    kaya::KYFG_CameraScan_t KYFG_CameraScan = nullptr;
    kaya::KYFG_CameraOpen2_t KYFG_CameraOpen2 = nullptr;
    kaya::KYFG_CameraClose_t KYFG_CameraClose = nullptr;
    kaya::KYFG_CameraStart_t KYFG_CameraStart = nullptr;
    kaya::KYFG_CameraStop_t KYFG_CameraStop = nullptr;
    kaya::KYFG_CameraCallbackRegister_t KYFG_CameraCallbackRegister = nullptr;
    kaya::KYFG_CameraCallbackUnregister_t KYFG_CameraCallbackUnregister = nullptr;
    kaya::KYFG_CameraReadReg_t KYFG_CameraReadReg = nullptr;
    kaya::KYFG_CameraWriteReg_t KYFG_CameraWriteReg = nullptr;
    kaya::KYFG_GetCameraValueInt_t KYFG_GetCameraValueInt = nullptr;
    kaya::KYFG_GetGrabberValue_t KYFG_GetGrabberValue = nullptr;
    kaya::KYFG_SetGrabberValueInt_t KYFG_SetGrabberValueInt = nullptr;
    kaya::KYFG_GetGrabberValueStringCopy_t KYFG_GetGrabberValueStringCopy = nullptr;
    kaya::KYFG_SetGrabberValueEnum_ByValueName_t KYFG_SetGrabberValueEnum_ByValueName = nullptr;
    kaya::KYFG_GrabberReadReg_t KYFG_GrabberReadReg = nullptr;
    kaya::KYFG_GrabberWriteReg_t KYFG_GrabberWriteReg = nullptr;
    kaya::KYFG_DeviceDirectHardwareRead_t KYFG_DeviceDirectHardwareRead = nullptr;
    kaya::KYFG_DeviceDirectHardwareWrite_t KYFG_DeviceDirectHardwareWrite = nullptr;
    // Optional:
    kaya::KYFG_Scan_t KYFG_Scan = nullptr;
    kaya::KYFG_Pid2Name_t KYFG_Pid2Name = nullptr;
    kaya::KY_DeviceScan_t KY_DeviceScan = nullptr;
    kaya::KY_DeviceInfo_t KY_DeviceInfo = nullptr;
    kaya::KYFG_UpdateCameraList_t KYFG_UpdateCameraList = nullptr;
    kaya::KY_GetSoftwareVersion_t KY_GetSoftwareVersion = nullptr;

private:
    bool bind_all();
    void clear_entry_points();
    bool device_info(int device, std::uint32_t version, kaya::KY_DEVICE_INFO* info);

    std::string names_[2];
    platform::SharedLibrary module_;
    std::string file_name_;
    Cclhs_log* log_ = nullptr;
    std::uint32_t log_mask_ = 0;
};

} // namespace qvr::clhs
