// The programming engine object of one update session. The packet side
// (packet files, device table, device buffers) lives in CProgrammerPacket;
// this class adds the camera: the command channel, the camera's identity and
// its firmware versions, and, in its own section, the programming engine.
#pragma once

#include <array> // programming engine
#include <cstdint>
#include <memory>

#include "common/qvr_error.h"
#include "common/waits.h"
#include "programmer/engine/CCamUpdate.h"
#include "programmer/engine/EngineTypes.h" // programming engine
#include "programmer/packet/CProgrammerPacket.h"
#include "programmer/packet/packet_types.h"

namespace qvr {

class CProgrammer : public CProgrammerPacket {
public:
    CProgrammer() = default;
    ~CProgrammer() override = default;

    // ---- camera channel and identity ----

    /// Attaches the channel (borrowed; null detaches) and reads the camera's
    /// type, subtype and serial number. The identity is 0 without a channel
    /// and stays 0 when the camera could not be asked.
    void SetCamera(CCamUpdate* cam);
    CCamUpdate* GetCamera() const { return m_pCam; }

    std::uint16_t GetCamType() const { return cam_type; }
    std::uint16_t GetCamSubtype() const { return cam_subtype; }
    std::uint32_t GetCamSerial() const { return cam_serial; }
    std::uint16_t GetCamVariant() const { return cam_variant; }

    /// The camera's firmware version of device number `dev` from its version
    /// list: v is zero with wVariant 0xFFFF unless the device was found.
    /// QVR_PROG_NOT_ALLOWED without a channel, QVR_ERROR_PROG_DEVICE_NOT_FOUND
    /// when the list has no such device.
    ErrorWord GetCameraDeviceVersion(std::uint32_t dev, DeviceVersion* v) override;

    // ---- programming engine ----
    // (task words, device steps, erase worker, reboot and reconnect are
    // added here; they reach the camera only through m_pCam.)

    // ---- Programming engine (programmer/engine/CProgrammerEngine.cpp) ----
    /// How the engine pauses and how long it waits for the camera (borrowed;
    /// the platform's clock unless set).
    void SetWaits(Waits& waits) { m_waits = &waits; }
    Waits& GetWaits() const { return *m_waits; }
    /// Progress reports go to `callback` with `context` (null: no reports).
    void SetProgressCallback(void* context, ProgressCallback callback);
    /// Stores the device's task word; with TASK_PROGRAM adds TASK_ERASE for
    /// UPDATE_FLAG_ERASE devices, and TASK_KEEP_OPEN | TASK_NO_OPEN for
    /// devices flagged KEEP_OPEN, CHECKSUM_VERIFY or TRAILER.
    void SetDeviceTasks(std::uint32_t device, std::uint32_t task);
    std::uint32_t GetDeviceTasks(std::uint32_t device) const;
    /// Runs every device's tasks in table order, validates, reboots and
    /// reconnects as the devices ask. Stops at the first failure, clears all
    /// task words then and returns its error word.
    ErrorWord RunDeviceTasks();

    ErrorWord ProgRead(std::uint32_t device);
    ErrorWord ProgErase(std::uint32_t device);
    ErrorWord ProgWrite(std::uint32_t device);
    ErrorWord ProgVerify(std::uint32_t device);
    ErrorWord RebootCamera();
    ErrorWord Reboot_to_Boot();
    ErrorWord RebootToApplication();
    ErrorWord ReconnectCamera();

    /// The erase telegram of `device`, sent on the caller's thread.
    ErrorWord CallErase(std::uint32_t device);
    /// What the erase worker shares with ProgErase (defined with the engine).
    struct EraseJob;
    /// Body of the erase worker: the erase telegram of the job's device; the
    /// result is the worker's exit code. When ProgErase gives up on a worker
    /// stuck in its telegram, the job is all the worker touches afterwards.
    static std::uint32_t ThreadFuncErase(const std::shared_ptr<EraseJob>& job);

    /// Erase and program time of the current run (ms); lengthens the wait
    /// after the next RebootCamera, which consumes it.
    std::int32_t GetTotalDownloadTime() const { return total_download_time; }
    void SetTotalDownloadTime(std::int32_t ms) { total_download_time = ms; }

private:
    struct WaitPlan {
        std::uint32_t family = 0;       // CAM_FAMILY_* bit of the reports
        RebootWait wait{0, 500};        // before reconnecting
        std::uint32_t attempt_ms = 250; // between reconnect attempts
        std::uint32_t report_ms = 500;  // least time between reconnect reports
    };
    void Progress(std::uint32_t progtask, std::int32_t dev_id, std::uint32_t num,
                  std::uint32_t maxnum);
    const CamDevDesc* TaskDevice(std::uint32_t device) const;
    ErrorWord OpenDevice(std::uint32_t device, const char* step);
    ErrorWord CloseDeviceStep(std::uint32_t device, ErrorWord step_result);
    ErrorWord WriteChecksumStep(std::uint32_t device, const CamDevDesc& d, const std::uint8_t* buf,
                                std::uint32_t size, std::uint32_t start, std::uint32_t end,
                                std::uint32_t t_start);
    static std::uint32_t EraseTimeoutMs(const CamDevDesc& d);
    /// The erase telegram of a device, as far as it can be prepared on the
    /// engine's side; logs the start lines of CallErase.
    struct EraseCall {
        CCamUpdate* cam = nullptr;
        std::uint32_t command = 0; // ERASEFLASH or ERASE_EEPROM; 0: neither
        std::uint32_t timeout = 0;
        ErrorWord Send() const;
    };
    EraseCall PrepareErase(std::uint32_t device);
    bool RebootWithoutAnswer() const;
    ErrorWord WaitAndReconnect(const WaitPlan& plan, std::uint32_t t0);
    ErrorWord SwitchAndReconnect(std::uint32_t family, std::uint32_t target);
    ErrorWord SetValidation();
    void AddDownloadTime(const CamDevDesc& d, std::uint32_t t_start);
    // The run: the tasks of one device, its preparation (boot loader for
    // PROG_IN_BOOT devices) and its own reboot, then the end of the run
    // (application, validation, the final reboot).
    struct RunState;
    void RunDevice(std::uint32_t device, RunState& run);
    void PrepareDevice(const CamDevDesc& d, RunState& run);
    void RebootAfterDevice(std::uint32_t device, RunState& run);
    void FinishRun(RunState& run);

    Waits* m_waits = &real_waits();
    ProgressCallback m_progress = nullptr;
    void* m_progress_context = nullptr;
    std::array<std::uint32_t, kMaxTaskDevices> m_tasks{};
    std::int32_t total_download_time = 0;
    std::int32_t m_kept_open = -1; // device ProgErase left open for ProgWrite
    // ---- end of programming engine ----

protected:
    // ---- hooks of the packet side ----
    bool HasCamera() const override { return m_pCam != nullptr; }
    ErrorWord QueryBootloader(int* in_boot) override;

    CCamUpdate* m_pCam = nullptr; // not owned
};

} // namespace qvr
