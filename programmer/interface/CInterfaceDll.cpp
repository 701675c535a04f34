#include "programmer/interface/CInterfaceDll.h"

#include <array>
#include <cstring>

#include "common/qvr_telegram.h"

namespace qvr {

namespace {

// Copies a text into a fixed field, cut to fit and always terminated.
template <std::size_t N> void copy_text(char (&dst)[N], const char* src) {
    if (!src) {
        dst[0] = '\0';
        return;
    }
    const std::size_t n = strnlen(src, N - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

} // namespace

std::uint32_t PortNumberFromName(const char* display_name) {
    if (!display_name)
        return 0;
    const char* p = std::strstr(display_name, "Port");
    if (!p)
        return 0;
    p += 4;
    std::uint32_t n = 0;
    // Digits beyond what fits in 32 bits wrap like an unchecked decimal read
    // would; names come from our own composition, so this never matters.
    while (*p >= '0' && *p <= '9')
        n = n * 10u + static_cast<std::uint32_t>(*p++ - '0');
    return n;
}

CInterfaceDll::CInterfaceDll(const char* dll_name, const char* display_name) {
    if (!dll_name || !*dll_name)
        return;
    m_library = platform::SharedLibrary::load(dll_name);
    if (!m_library.valid())
        return;
    // The first six exports are required; the lookup stops at the first
    // missing one.
    m_open_cam_ext = m_library.function<JOV_Open_Cam_Ext_t>(jov::kOpenCamExt);
    if (m_open_cam_ext)
        m_open_cam = m_library.function<JOV_Open_Cam_t>(jov::kOpenCam);
    if (m_open_cam)
        m_close_cam = m_library.function<JOV_Close_Cam_t>(jov::kCloseCam);
    if (m_close_cam)
        m_control_command = m_library.function<JOV_Control_Command_t>(jov::kControlCommand);
    if (m_control_command)
        m_set_timeouts = m_library.function<JOV_Set_Timeouts_t>(jov::kSetTimeouts);
    if (m_set_timeouts)
        m_check_available =
            m_library.function<JOV_Check_Device_Availability_t>(jov::kCheckDeviceAvailability);
    if (!m_check_available) {
        m_open_cam_ext = nullptr;
        m_open_cam = nullptr;
        m_close_cam = nullptr;
        m_control_command = nullptr;
        m_set_timeouts = nullptr;
        m_library.reset();
        return;
    }
    m_get_transfer = m_library.function<JOV_Get_Transfer_Parameters_t>(jov::kGetTransferParameters);
    m_set_transfer = m_library.function<JOV_Set_Transfer_Parameters_t>(jov::kSetTransferParameters);

    copy_text(m_display_name, display_name);
    port_number = PortNumberFromName(m_display_name);
    m_loaded = 1;
    copy_text(m_dll_name, dll_name);
}

CInterfaceDll::~CInterfaceDll() {
    if (m_abandoned)
        return; // the library stays loaded: its handle was given up in Abandon
    if (m_camera && m_close_cam)
        m_close_cam(&m_camera);
    // m_library unloads after this body, when no call can reach it any more.
}

void CInterfaceDll::Abandon() {
    if (m_abandoned.exchange(true))
        return;
    // One load of the library that is never freed.
    (void)m_library.release();
}

ErrorWord CInterfaceDll::SetOpenParameters(const char* open_name, std::uint32_t mode,
                                           std::uint32_t open_struct_val) {
    if (open_name)
        copy_text(m_open_name, open_name);
    init_mode = mode;
    OpenStructVal = open_struct_val;
    return QVR_NOERROR;
}

ErrorWord CInterfaceDll::OpenCamera(std::uint32_t open_cam_board) {
    if (!IsLoaded())
        return QVR_PROG_NOT_ALLOWED;
    // A camera still held here (left open by a serial mismatch, or a close
    // that failed) is closed first so its handle is not lost.
    if (m_camera && m_close_cam(&m_camera) == QVR_NOERROR)
        m_camera = nullptr;
    if (m_camera)
        return QVR_PROG_NOT_ALLOWED;

    if (m_open_name[0] != '\0') {
        JOV_OpenStruct block{};
        block.open_name = m_open_name;
        block.OpenStructVal = OpenStructVal;
        const ErrorWord err = m_open_cam_ext(init_mode | port_number, &m_camera, &block);
        if (err == QVR_NOERROR && (init_mode & kInitModeSerialMask) == kInitModeSerialPlain &&
            OpenStructVal != 0 && HasTransferParameters()) {
            // The serial line speed lives in the first transfer parameter;
            // the results are not checked, the open stands either way.
            std::uint32_t v = 0;
            m_get_transfer(m_camera, &v, sizeof(v));
            if (v != OpenStructVal) {
                std::uint32_t w = OpenStructVal;
                m_set_transfer(m_camera, &w, sizeof(w));
            }
        }
        if (err != QVR_NOERROR)
            m_camera = nullptr;
        return err;
    }
    const ErrorWord err = m_open_cam(open_cam_board, &m_camera);
    if (err != QVR_NOERROR)
        m_camera = nullptr;
    return err;
}

ErrorWord CInterfaceDll::Open() {
    const ErrorWord err = OpenCamera(init_mode | port_number);
    if (err == QVR_NOERROR) {
        camera_serial = GetSerialNumber();
        open_board = port_number;
    }
    return err;
}

ErrorWord CInterfaceDll::OpenWithSerial(std::uint32_t serial) {
    const ErrorWord err = OpenCamera(port_number);
    if (err != QVR_NOERROR)
        return err;
    const std::int32_t found = GetSerialNumber();
    if (static_cast<std::uint32_t>(found) != serial)
        return QVR_PROG_NOT_ALLOWED;
    open_board = port_number;
    camera_serial = found;
    return QVR_NOERROR;
}

ErrorWord CInterfaceDll::Close() {
    if (!IsLoaded())
        return QVR_PROG_NOT_ALLOWED;
    const ErrorWord err = m_close_cam(&m_camera);
    if (err == QVR_NOERROR)
        m_camera = nullptr;
    return err;
}

ErrorWord CInterfaceDll::Command(const void* request, std::uint32_t request_length, void* answer,
                                 std::uint32_t answer_length) {
    if (!IsLoaded() || !m_camera)
        return QVR_PROG_NOT_ALLOWED;
    if (!request || request_length < telegram::kMinLength || request_length > telegram::kMaxLength)
        return QVR_PROG_WRONGVALUE;
    // The library writes the checksum into the request: give it our copy.
    std::array<std::uint8_t, telegram::kMaxLength> copy;
    std::memcpy(copy.data(), request, request_length);
    return m_control_command(m_camera, copy.data(), request_length, answer, answer_length);
}

ErrorWord CInterfaceDll::SetTimeouts(const std::uint32_t* timeouts, std::uint32_t length) {
    if (!IsLoaded() || !m_camera)
        return QVR_PROG_NOT_ALLOWED;
    return m_set_timeouts(m_camera, timeouts, length);
}

ErrorWord CInterfaceDll::CheckAvailable() {
    if (!IsLoaded())
        return QVR_PROG_NOT_ALLOWED;
    return m_check_available(port_number);
}

std::int32_t CInterfaceDll::GetSerialNumber() {
    if (!IsLoaded() || !m_camera)
        return static_cast<std::int32_t>(QVR_PROG_NOT_ALLOWED);
    telegram::Request req(telegram::GET_CAMERA_TYPE, 5);
    std::array<std::uint8_t, telegram::kAnswerCameraType> answer{};
    const ErrorWord err =
        m_control_command(m_camera, req.data(), static_cast<std::uint32_t>(req.size()),
                          answer.data(), static_cast<std::uint32_t>(answer.size()));
    if (err != QVR_NOERROR)
        return -1;
    return static_cast<std::int32_t>(telegram::get_u32(answer.data() + 8));
}

const char* CInterfaceDll::DisplayName() const {
    return IsLoaded() ? m_display_name : "";
}

} // namespace qvr
