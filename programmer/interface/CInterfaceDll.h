// One loaded camera interface library bound to one board or port number. It
// opens and closes one camera through the library, carries command telegrams
// to it and sets its command timeout.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/jov_interface.h"
#include "common/qvr_error.h"
#include "platform/library.h"
#include "programmer/interface/InterfaceDlldesc.h"

namespace qvr {

inline constexpr std::size_t kOpenNameSize = 500;

/// Init-mode bits that select the transfer-parameter adjustment after an
/// extended open: (init_mode & kInitModeSerialMask) == kInitModeSerialPlain.
inline constexpr std::uint32_t kInitModeSerialMask = 0x3100;
inline constexpr std::uint32_t kInitModeSerialPlain = 0x3000;

class CInterfaceDll {
public:
    /// Loads the library by its file name (".dll" names reach the Linux
    /// libraries through the platform layer) and binds its exports. The
    /// object exists even when that failed; IsLoaded() tells.
    CInterfaceDll(const char* dll_name, const char* display_name);
    /// Closes an open camera, then unloads the library.
    ~CInterfaceDll();

    CInterfaceDll(const CInterfaceDll&) = delete;
    CInterfaceDll& operator=(const CInterfaceDll&) = delete;

    bool IsLoaded() const { return m_loaded != 0 && !m_abandoned; }
    bool HasCamera() const { return m_camera != nullptr; }

    /// A null name leaves the stored open name as it is. Always 0.
    ErrorWord SetOpenParameters(const char* open_name, std::uint32_t init_mode,
                                std::uint32_t open_struct_val);

    /// Opens the camera on port_number (with the init mode ORed in).
    ErrorWord Open();
    /// Opens and accepts the camera only with serial number `serial`
    /// (QVR_PROG_NOT_ALLOWED otherwise; the camera then stays open here).
    ErrorWord OpenWithSerial(std::uint32_t serial);
    /// The library's word; the handle is forgotten only when it succeeded.
    ErrorWord Close();

    /// QVR_PROG_NOT_ALLOWED without an open camera. The request is copied before
    /// the library stores its checksum in it, so callers may pass constant
    /// telegrams; a request outside 5..511 bytes is QVR_PROG_WRONGVALUE.
    ErrorWord Command(const void* request, std::uint32_t request_length, void* answer,
                      std::uint32_t answer_length);
    ErrorWord SetTimeouts(const std::uint32_t* timeouts, std::uint32_t length);
    ErrorWord CheckAvailable();
    /// Serial number of the open camera, -1 when the query fails, and
    /// QVR_PROG_NOT_ALLOWED (as i32) without an open camera.
    std::int32_t GetSerialNumber();

    /// A call into the library did not return (another thread is still
    /// inside it). The entry never calls the library again, not even
    /// Close_Cam when it is destroyed (the stuck call may still use the
    /// camera), and keeps the library loaded for the life of the process,
    /// since that call may still return into it. The entry counts as not
    /// loaded from now on.
    void Abandon();
    bool IsAbandoned() const { return m_abandoned; }

    /// The display name when loaded, else "".
    const char* DisplayName() const;
    const char* DllName() const { return m_dll_name; }
    const char* OpenName() const { return m_open_name; }
    std::uint32_t PortNumber() const { return port_number; }
    std::uint32_t OpenBoard() const { return open_board; }
    std::int32_t CameraSerial() const { return camera_serial; }
    std::uint32_t InitMode() const { return init_mode; }
    std::uint32_t GetOpenStructVal() const { return OpenStructVal; }
    bool HasTransferParameters() const { return m_get_transfer && m_set_transfer; }

private:
    // Open_Cam_Ext when an open name is set (board init_mode | port_number),
    // else Open_Cam on `open_cam_board`.
    ErrorWord OpenCamera(std::uint32_t open_cam_board);

    std::uint32_t m_loaded = 0;
    std::atomic<bool> m_abandoned{false};
    platform::SharedLibrary m_library;
    void* m_camera = nullptr;
    std::uint32_t port_number = 0;
    std::uint32_t open_board = 0xFFFFFFFFu;
    std::int32_t camera_serial = -1;
    std::uint32_t init_mode = 0;
    char m_open_name[kOpenNameSize] = {};
    std::uint32_t OpenStructVal = 0;
    char m_display_name[kIfNameSize] = {};
    char m_dll_name[kIfNameSize] = {};

    JOV_Open_Cam_Ext_t m_open_cam_ext = nullptr;
    JOV_Open_Cam_t m_open_cam = nullptr;
    JOV_Close_Cam_t m_close_cam = nullptr;
    JOV_Control_Command_t m_control_command = nullptr;
    JOV_Set_Timeouts_t m_set_timeouts = nullptr;
    JOV_Check_Device_Availability_t m_check_available = nullptr;
    JOV_Get_Transfer_Parameters_t m_get_transfer = nullptr;
    JOV_Set_Transfer_Parameters_t m_set_transfer = nullptr;
};

/// The number after the first "Port" of a display name (decimal), 0 when
/// there is none.
std::uint32_t PortNumberFromName(const char* display_name);

} // namespace qvr
