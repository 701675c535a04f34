// A stand-in for a camera interface library that is not part of this system
// (jov_usb, jov_gige, ...): the same file name and the same eight exports,
// reaching the simulated cameras of the rig instead of hardware. One source,
// built once per library; QVR_STANDIN_TYPES (the interface types the
// library serves) comes from the build.
//
// Board numbers: the low 8 bits of the number given to Open_Cam,
// Open_Cam_Ext and Check_Device_Availability select the board or port as
// the rig file says; the mode bits above them are accepted and ignored.
//
// Error words (device 0x5A, layer 2, like the driver layer of a real
// library; the programmer masks the device code out):
//   0x805A2006  no camera on that board, camera not there, no rig running,
//               unknown handle
//   0x805A2001  the camera is already open (by this or another process)
//   0x805A2015  the camera went away (unplugged, restarting, power lost)
//   0x805A2007  the answer does not belong to the request; the rig broke off
//   0x805A2008  answer checksum wrong, or answer too long for the caller
//   0x805A200C  the answer's command word lacks bit 7
//   0xA05A2001  a size, pointer or telegram field is out of range
//   0xA05A2005  the camera did not answer within the command timeout
// Camera error answers pass their camera error word through unchanged.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

#include "common/jov_interface.h"
#include "common/qvr_error.h"
#include "common/qvr_telegram.h"
#include "sim/rig/client.h"
#include "sim/rig/protocol.h"

#ifndef QVR_STANDIN_TYPES
#error "QVR_STANDIN_TYPES must list the interface types this library serves"
#endif

#define QVR_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using qvr::ErrorWord;
using qvr::sim::rig::RigClient;
using qvr::sim::rig::Status;
namespace t = qvr::telegram;

constexpr std::uint16_t kTypes[] = {QVR_STANDIN_TYPES};
constexpr std::uint32_t kDeviceCode = 0x5A;

constexpr ErrorWord driver_error(std::uint32_t code) {
    return qvr::make_error(kDeviceCode, qvr::kLayerDriver, code);
}
constexpr ErrorWord common_error(std::uint32_t code) {
    return qvr::common_error(kDeviceCode, qvr::kLayerDriver, code);
}

constexpr ErrorWord kNotInit = driver_error(0x001);
constexpr ErrorWord kNoDriver = driver_error(0x006);
constexpr ErrorWord kIoFailure = driver_error(0x007);
constexpr ErrorWord kChecksumError = driver_error(0x008);
constexpr ErrorWord kDataError = driver_error(0x00C);
constexpr ErrorWord kDeviceLost = driver_error(0x015);
constexpr ErrorWord kWrongValue = common_error(qvr::QVR_ERROR_WRONGVALUE);
constexpr ErrorWord kTimeout = common_error(qvr::QVR_ERROR_TIMEOUT);

static_assert(kNoDriver == 0x805A2006u && kDeviceLost == 0x805A2015u && kTimeout == 0xA05A2005u);

constexpr std::uint32_t kConnectTimeoutMs = 1000;
constexpr std::uint32_t kDefaultCommandTimeoutMs = 200;
constexpr std::size_t kTransferParameterBytes = 64;

struct Session {
    std::mutex lock; // one exchange at a time per handle
    RigClient client;
    std::uint32_t timeouts[3] = {kDefaultCommandTimeoutMs, 3000, 200};
    std::array<std::uint8_t, kTransferParameterBytes> transfer{};
};

std::mutex g_sessions_lock;
std::map<std::uintptr_t, std::shared_ptr<Session>> g_sessions;
std::uintptr_t g_next_handle = 0x10;

std::shared_ptr<Session> find_session(void* handle) {
    std::lock_guard lock(g_sessions_lock);
    const auto it = g_sessions.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == g_sessions.end() ? nullptr : it->second;
}

std::uint32_t board_of(std::uint32_t number) {
    return number & 0xFFu;
}

ErrorWord open_camera(std::uint32_t number, void** handle, const JOV_OpenStruct* block) {
    if (handle == nullptr)
        return kWrongValue;
    *handle = nullptr;
    auto session = std::make_shared<Session>();
    // Without a rig there is no hardware: the same answer as an empty board.
    if (!session->client.connect(qvr::sim::rig::socket_path(), kConnectTimeoutMs))
        return kNoDriver;
    switch (session->client.open(kTypes, board_of(number))) {
    case Status::Ok:
        break;
    case Status::Busy:
        return kNotInit;
    default:
        return kNoDriver;
    }
    if (block != nullptr)
        t::put_u32(session->transfer.data(), block->OpenStructVal);
    std::lock_guard lock(g_sessions_lock);
    const std::uintptr_t id = g_next_handle;
    g_next_handle += 0x10;
    g_sessions.emplace(id, std::move(session));
    *handle = reinterpret_cast<void*>(id);
    return qvr::QVR_NOERROR;
}

/// Checks an answer against its request as a real interface library does,
/// and copies it (without its checksum byte) to the caller.
ErrorWord deliver_answer(std::uint16_t request_command, const std::vector<std::uint8_t>& ans,
                         void* out, std::uint32_t size_out) {
    if (ans.size() < t::kMinLength)
        return kIoFailure;
    const std::uint16_t com_out = t::get_u16(ans.data());
    const std::size_t m = t::get_u16(ans.data() + 2);
    ErrorWord result = qvr::QVR_NOERROR;
    if ((com_out & 0xFF3Fu) != request_command)
        result = kIoFailure;
    else if ((com_out & t::kAnswerFlags) == t::kAnswerError)
        result = ans.size() >= 8 ? t::get_u32(ans.data() + 4) : kIoFailure;
    else if (com_out != (request_command | t::kAnswerGood))
        result = kDataError;
    const std::size_t limit = std::max<std::size_t>(size_out, 9);
    if (m < t::kMinLength || m > ans.size() || m - 1 > limit || !t::checksum_ok(ans))
        return kChecksumError;
    if (out != nullptr && size_out > 0)
        std::memcpy(out, ans.data(), std::min<std::size_t>(size_out, m - 1));
    return result;
}

} // namespace

QVR_EXPORT std::uint32_t Open_Cam_Ext(std::uint32_t number_and_mode, void** handle,
                                      void* open_block) {
    return open_camera(number_and_mode, handle, static_cast<const JOV_OpenStruct*>(open_block));
}

QVR_EXPORT std::uint32_t Open_Cam(std::uint32_t number, void** handle) {
    return open_camera(number, handle, nullptr);
}

QVR_EXPORT std::uint32_t Close_Cam(void** handle) {
    if (handle == nullptr)
        return kWrongValue;
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(g_sessions_lock);
        const auto it = g_sessions.find(reinterpret_cast<std::uintptr_t>(*handle));
        if (it == g_sessions.end())
            return kNoDriver;
        session = std::move(it->second);
        g_sessions.erase(it);
    }
    {
        std::lock_guard lock(session->lock);
        session->client.close();
        session->client.disconnect();
    }
    *handle = nullptr;
    return qvr::QVR_NOERROR;
}

QVR_EXPORT std::uint32_t Control_Command(void* handle, void* telegram, std::uint32_t size_in,
                                         void* answer, std::uint32_t size_out) {
    if (telegram == nullptr || size_in - t::kMinLength > t::kMaxLength - t::kMinLength ||
        (answer == nullptr && size_out > 0))
        return kWrongValue;
    const auto* in = static_cast<const std::uint8_t*>(telegram);
    const std::uint16_t command = t::get_u16(in);
    const std::uint16_t length = t::get_u16(in + 2);
    if (command == 0 || length < t::kMinLength || length > t::kMaxLength || length > size_in)
        return kWrongValue;
    const std::shared_ptr<Session> session = find_session(handle);
    if (!session)
        return kNoDriver;

    // The checksum is the transport's duty; the caller's buffer stays as it was.
    std::vector<std::uint8_t> request(in, in + length);
    t::seal(request);

    std::lock_guard lock(session->lock);
    std::vector<std::uint8_t> ans;
    switch (session->client.telegram(request, session->timeouts[0], ans)) {
    case Status::Ok:
        return deliver_answer(command, ans, answer, size_out);
    case Status::NoAnswer:
        return kTimeout;
    case Status::BadRequest:
        return kIoFailure;
    default:
        return kDeviceLost; // camera or rig gone
    }
}

QVR_EXPORT std::uint32_t Set_Timeouts(void* handle, const std::uint32_t* timeouts,
                                      std::uint32_t size) {
    if (size == 0)
        return qvr::QVR_NOERROR;
    if (timeouts == nullptr)
        return kWrongValue;
    const std::shared_ptr<Session> session = find_session(handle);
    if (!session)
        return kNoDriver;
    std::lock_guard lock(session->lock);
    for (std::uint32_t i = 0; i < 3 && size >= 4 * (i + 1); ++i)
        session->timeouts[i] = timeouts[i];
    return qvr::QVR_NOERROR;
}

QVR_EXPORT std::uint32_t Check_Device_Availability(std::uint32_t number) {
    RigClient client;
    if (!client.connect(qvr::sim::rig::socket_path(), kConnectTimeoutMs))
        return kNoDriver;
    return client.available(kTypes, board_of(number)) == Status::Ok ? qvr::QVR_NOERROR : kNoDriver;
}

QVR_EXPORT std::uint32_t Get_Transfer_Parameters(void* handle, void* buffer, std::uint32_t size) {
    if (buffer == nullptr && size > 0)
        return kWrongValue;
    const std::shared_ptr<Session> session = find_session(handle);
    if (!session)
        return kNoDriver;
    std::lock_guard lock(session->lock);
    if (size > 0)
        std::memcpy(buffer, session->transfer.data(),
                    std::min<std::size_t>(size, session->transfer.size()));
    return qvr::QVR_NOERROR;
}

QVR_EXPORT std::uint32_t Set_Transfer_Parameters(void* handle, void* buffer, std::uint32_t size) {
    if (buffer == nullptr && size > 0)
        return kWrongValue;
    const std::shared_ptr<Session> session = find_session(handle);
    if (!session)
        return kNoDriver;
    std::lock_guard lock(session->lock);
    if (size > 0)
        std::memcpy(session->transfer.data(), buffer,
                    std::min<std::size_t>(size, session->transfer.size()));
    return qvr::QVR_NOERROR;
}

// The exports have exactly the shapes the programmer binds.
static_assert(std::is_same_v<decltype(&Open_Cam_Ext), JOV_Open_Cam_Ext_t>);
static_assert(std::is_same_v<decltype(&Open_Cam), JOV_Open_Cam_t>);
static_assert(std::is_same_v<decltype(&Close_Cam), JOV_Close_Cam_t>);
static_assert(std::is_same_v<decltype(&Control_Command), JOV_Control_Command_t>);
static_assert(std::is_same_v<decltype(&Set_Timeouts), JOV_Set_Timeouts_t>);
static_assert(
    std::is_same_v<decltype(&Check_Device_Availability), JOV_Check_Device_Availability_t>);
static_assert(std::is_same_v<decltype(&Get_Transfer_Parameters), JOV_Get_Transfer_Parameters_t>);
static_assert(std::is_same_v<decltype(&Set_Transfer_Parameters), JOV_Set_Transfer_Parameters_t>);
