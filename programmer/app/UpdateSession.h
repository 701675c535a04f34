// The programmer's controller: loads a firmware packet, finds and checks the
// camera, and runs the update (program, verify, reboot, reconnect) through
// the programming engine. Toolkit-free: what the operator reads goes to a
// CTextOut, what a service technician reads goes to the programmer log, and
// progress reports go to a plain callback (the dialog's display).
//
// Everything runs on the caller's thread; the engine borrows it too, except
// for its erase worker.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/waits.h"
#include "programmer/app/TextOut.h"
#include "programmer/engine/EngineTypes.h"

namespace qvr {

class CProgrammer;
class CProgrammerLog;
class CInterfaceDllList;
class CCamUpdate_if;

/// One device version as the camera lists it (20 bytes in its answers).
struct DeviceVersionRecord {
    char name[16] = {}; // 8-bit, zero-padded (not necessarily terminated)
    std::uint8_t bMinorRev = 0;
    std::uint8_t bMajorRev = 0;
    std::uint16_t wVariant = 0;

    bool HasName() const { return name[0] != 0; }
};

inline constexpr std::size_t kVersionTableSize = 50;
using DeviceVersionTable = std::array<DeviceVersionRecord, kVersionTableSize>;

class CUpdateSession {
public:
    CUpdateSession();
    ~CUpdateSession();
    CUpdateSession(const CUpdateSession&) = delete;
    CUpdateSession& operator=(const CUpdateSession&) = delete;

    /// Status text sink (borrowed); null: the session's own CTextNone.
    void SetTextOut(CTextOut* sink);
    /// Programmer log (borrowed, may be null). Handed to the engine by Init
    /// and whenever it changes afterwards.
    void SetLog(CProgrammerLog* log);
    /// How the session and its engine pause and how long they wait for the
    /// camera (borrowed; the platform's clock unless set).
    void SetWaits(Waits& waits);
    /// Progress callback of the engine (the dialog's Progmessage). Kept by
    /// the session and handed to the engine, also one created later.
    void SetProgressCallback(ProgressCallback callback, void* context);

    /// Creates the engine, reads the session's position values, hands the
    /// log to the engine. Returns 1, or 0xA0114003 when the engine cannot be
    /// created.
    std::uint32_t Init();

    /// Validates the packet, builds the interface list, searches for the
    /// camera, checks the packet against it and loads every device's image.
    /// 0 when all of that succeeded; else an error word.
    std::uint32_t LoadPacket(const std::string& path);

    /// Reads identity and device versions of the camera; shows them when
    /// `show`; files them in fw_camera, or in fw_camera_prog once
    /// programming is done.
    void OnGetCameraFW(bool show);

    /// Programs every device of the loaded packet (erase, download, verify
    /// as flagged; reboot and reconnect). The engine's result, 0 = done.
    std::uint32_t OnProgAll();
    /// After a successful OnProgAll: 0 when the camera's versions match the
    /// packet, 0xA0114012 on a revision mismatch, 0xA011401D when the packet's
    /// devices cannot be read.
    std::uint32_t CompareVersionsProgDone();
    /// Compares the camera with the packet without writing: 0, or
    /// 0xA0114010 when a device differs.
    std::uint32_t OnVerifyCameraFW();

    /// Stops a running verify loop after its current device and falls back
    /// to the null sink (the dialog calls it when it goes away).
    void KillTasks();

    // State for the dialog and tests.
    CProgrammer* Programmer() { return engine_.get(); }
    const CProgrammer* Programmer() const { return engine_.get(); }
    /// Number of devices in the engine's table (0 without packet).
    int DeviceCount() const;
    /// Engine's name of device dev_id; empty for an index out of the table.
    std::string DeviceName(std::int32_t dev_id) const;
    const std::string& PacketPath() const { return packet_path_; }
    /// The interface list of the last packet (null before one was read).
    const CInterfaceDllList* Interfaces() const { return list_.get(); }
    bool TaskRunning() const { return task_running_; }
    bool ProgrammingDone() const { return prog_done_; }
    const DeviceVersionTable& fw_camera() const { return fw_camera_; }
    const DeviceVersionTable& fw_camera_prog() const { return fw_camera_prog_; }
    const DeviceVersionTable& fw_package() const { return fw_package_; }
    std::int32_t WinLeft() const { return win_left_; }
    std::int32_t WinTop() const { return win_top_; }

private:
    void Log(std::uint32_t level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void Print(std::wstring_view text);
    void ReleaseCamera();
    std::uint32_t SearchCamera(int* found);
    std::uint32_t ConnectAndLoad(int found, const std::string& path);
    std::uint32_t DeviceInfoText(std::uint32_t camera_index, std::wstring* text);
    void FileVersion(const std::uint8_t* entry, int number, bool paged, bool show);

    CTextNone none_;
    CTextOut* text_ = &none_;
    CProgrammerLog* log_ = nullptr;
    Waits* waits_ = &real_waits();
    ProgressCallback progress_ = nullptr;
    void* progress_context_ = nullptr;

    std::unique_ptr<CInterfaceDllList> list_;
    std::unique_ptr<CCamUpdate_if> m_pCam;
    std::unique_ptr<CProgrammer> engine_;

    bool task_running_ = false;
    bool prog_done_ = false;
    std::string packet_path_;
    DeviceVersionTable fw_camera_{};
    DeviceVersionTable fw_camera_prog_{};
    DeviceVersionTable fw_package_{};
    std::int32_t win_left_ = 100;
    std::int32_t win_top_ = 100;
};

} // namespace qvr
