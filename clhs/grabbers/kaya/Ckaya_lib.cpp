/*
 * Loads the KAYA runtime library under one of two file names, binds every function named in the
 * two X-macro lists into the class's function-pointer fields, and answers device questions through
 * those pointers. LoadLib_fg must succeed before the scan, check, naming and entry-point calls are
 * useful. Before a load, after a failed load and after FreeLib_fg, the listed pointers are null,
 * so callers test the optional ones for null to see whether a call exists. The two lists drive
 * both binding and clearing, so each name must match both an exported symbol and a field of this
 * class. All logging goes through writelog, filtered by the mask taken in set_log.
 */
#include "clhs/grabbers/kaya/Ckaya_lib.h"

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/folders.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qvr::clhs {

using namespace qvr::kaya;

namespace {

constexpr ErrorWord kMissingFunction = clhs_error(QVR_ERROR_NOT_INITIALIZED); // 0xA0332007

// bind_all uses each name both as the symbol string (#name) and, through decltype, as the pointer
// type to cast to. One missing function here fails the whole load.
#define KAYA_REQUIRED(X)                                                                           \
    X(KYFG_Open)                                                                                   \
    X(KYFG_Close)                                                                                  \
    X(KYFG_GetPortStatus)                                                                          \
    X(KYFG_ReadPortBlock)                                                                          \
    X(KYFG_WritePortBlock)                                                                         \
    X(KYFG_CallbackRegister)                                                                       \
    X(KYFG_CallbackUnregister)                                                                     \
    X(KYFG_StreamGetPtr)                                                                           \
    X(KYFG_StreamGetSize)                                                                          \
    X(KYFG_StreamGetFrameIndex)                                                                    \
    X(KYFG_StreamGetInfo)                                                                          \
    X(KYFG_StreamCreateAndAlloc)                                                                   \
    X(KYFG_StreamCreate)                                                                           \
    X(KYFG_StreamDelete)                                                                           \
    X(KYFG_StreamBufferCallbackRegister)                                                           \
    X(KYFG_StreamBufferCallbackUnregister)                                                         \
    X(KYFG_BufferAnnounce)                                                                         \
    X(KYFG_BufferToQueue)                                                                          \
    X(KYFG_BufferQueueAll)                                                                         \
    X(KYFG_BufferGetInfo)                                                                          \
    X(KYFG_CameraScan)                                                                             \
    X(KYFG_CameraOpen2)                                                                            \
    X(KYFG_CameraClose)                                                                            \
    X(KYFG_CameraStart)                                                                            \
    X(KYFG_CameraStop)                                                                             \
    X(KYFG_CameraCallbackRegister)                                                                 \
    X(KYFG_CameraCallbackUnregister)                                                               \
    X(KYFG_CameraReadReg)                                                                          \
    X(KYFG_CameraWriteReg)                                                                         \
    X(KYFG_GetCameraValueInt)                                                                      \
    X(KYFG_GetGrabberValue)                                                                        \
    X(KYFG_SetGrabberValueInt)                                                                     \
    X(KYFG_GetGrabberValueStringCopy)                                                              \
    X(KYFG_SetGrabberValueEnum_ByValueName)                                                        \
    X(KYFG_GrabberReadReg)                                                                         \
    X(KYFG_GrabberWriteReg)                                                                        \
    X(KYFG_DeviceDirectHardwareRead)                                                               \
    X(KYFG_DeviceDirectHardwareWrite)

// A missing function here is left null and does not fail the load. scan_devices, Check_CLHS,
// Get_Grabber_Name and LoadLib_fg each test these for null before calling them.
#define KAYA_OPTIONAL(X)                                                                           \
    X(KYFG_Scan)                                                                                   \
    X(KYFG_Pid2Name)                                                                               \
    X(KY_DeviceScan)                                                                               \
    X(KY_DeviceInfo)                                                                               \
    X(KYFG_UpdateCameraList)                                                                       \
    X(KY_GetSoftwareVersion)

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7F. The change is one
// byte for one byte, so lengths and indexes match the input.
std::string lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

} // namespace

// Stores the names in try order; nothing is loaded until LoadLib_fg.
Ckaya_lib::Ckaya_lib(std::string first, std::string second)
    : names_{std::move(first), std::move(second)} {}

// Frees the library and nulls the entry points. Copying is deleted, so two objects never free the
// same module.
Ckaya_lib::~Ckaya_lib() {
    FreeLib_fg();
}

// The mask is the one captured by set_log, so later changes to the log's bits are ignored until
// set_log is called again. Messages are dropped when no log is set or no bit of `mask` is enabled.
void Ckaya_lib::writelog(std::uint32_t mask, const char* format, ...) {
    if (log_ == nullptr || (mask & log_mask_) == 0) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    log_->vlog_print(mask, 0, format, args);
    va_end(args);
}

void Ckaya_lib::clear_entry_points() {
#define KAYA_CLEAR(name) name = nullptr;
    KAYA_REQUIRED(KAYA_CLEAR)
    KAYA_OPTIONAL(KAYA_CLEAR)
#undef KAYA_CLEAR
}

// Does not stop at the first missing required function, so every missing name gets its own log
// line. Returns false if any required one is absent.
bool Ckaya_lib::bind_all() {
    bool all = true;
#define KAYA_BIND_REQUIRED(name)                                                                   \
    if (!(name = module_.function<decltype(name)>(#name))) {                                       \
        writelog(LOG_ERROR, "Ckaya_lib::LoadLib_fg: %s missing", #name);                           \
        all = false;                                                                               \
    }
#define KAYA_BIND_OPTIONAL(name) name = module_.function<decltype(name)>(#name);
    KAYA_REQUIRED(KAYA_BIND_REQUIRED)
    KAYA_OPTIONAL(KAYA_BIND_OPTIONAL)
#undef KAYA_BIND_REQUIRED
#undef KAYA_BIND_OPTIONAL
    return all;
}

// Calling this again while loaded returns at once without rebinding. `used` records which name
// loaded, so file_name_ names that file. For example, if the first name fails and the second
// loads, used is 1.
ErrorWord Ckaya_lib::LoadLib_fg() {
    if (module_.valid()) {
        return QVR_NOERROR;
    }
    std::size_t used = 0;
    std::string reason;
    module_ = platform::SharedLibrary::load(names_[0], &reason);
    if (!module_.valid()) {
        writelog(LOG_ERROR, "Ckaya_lib::LoadLib_fg: LoadLibrary(%s) failed GetLastErr() %d (%s)",
                 names_[0].c_str(), 126, reason.c_str());
        used = 1;
        module_ = platform::SharedLibrary::load(names_[1], &reason);
        if (!module_.valid()) {
            writelog(LOG_ERROR,
                     "Ckaya_lib::LoadLib_fg: LoadLibrary(%s) failed GetLastErr() %d (%s)",
                     names_[1].c_str(), 126, reason.c_str());
            return QVR_ERROR_DRIVER_NODRIVER;
        }
    }
    // file_name_of drops any folder, so a name given with a path still logs and reports only the
    // file's name.
    file_name_ = platform::file_name_of(names_[used]);
    writelog(LOG_INFO, "Ckaya_lib::LoadLib_fg: LoadLibrary(%s) done %s", file_name_.c_str(),
             module_.path().c_str());
    if (!bind_all()) {
        writelog(LOG_ERROR,
                 "Ckaya_lib::LoadLib_fg: Loading one of the functions in the KYFGLib.dll failed");
        // Freeing here clears every pointer, including the required ones already bound, so a
        // partly bound library is never left in use.
        FreeLib_fg();
        return kMissingFunction;
    }
    // The version query is optional and only logged; its failure never fails the load.
    if (KY_GetSoftwareVersion != nullptr) {
        KY_SOFTWARE_VERSION v{};
        // The runtime fills the structure according to struct_version, which must be set before
        // the call.
        v.struct_version = 1;
        if (KY_GetSoftwareVersion(&v) == FGSTATUS_OK) {
            if (v.RC != 0 || v.Beta != 0) {
                writelog(LOG_INFO,
                         "Ckaya_lib::LoadLib_fg: KAYA Version is %d.%d.%d  RC %d Beta %d ", v.Major,
                         v.Minor, v.SubMinor, v.RC, v.Beta);
            } else {
                writelog(LOG_INFO, "Ckaya_lib::LoadLib_fg: KAYA Version is %d.%d.%d", v.Major,
                         v.Minor, v.SubMinor);
            }
        }
    }
    return QVR_NOERROR;
}

// Does nothing when nothing is loaded. The handle is taken out of module_ and passed to
// free_library; the result only reaches the log.
void Ckaya_lib::FreeLib_fg() {
    if (!module_.valid()) {
        return;
    }
    const bool freed = platform::free_library(module_.release());
    writelog(LOG_INFO, "Ckaya_lib::FreeLib_fg: FreeLibrary %s done %d", file_name_.c_str(),
             freed ? 1 : 0);
    file_name_.clear();
    // Nulls the pointers after freeing, so no pointer into the unloaded library remains for
    // callers that test for null.
    clear_entry_points();
}

// pids is cleared first, so the caller never sees stale ids, even when -1 is returned.
// KY_DeviceScan is preferred and never fills pids. Any status other than NOT_SUPPORTED ends the
// scan with its count, even an error status.
int Ckaya_lib::scan_devices(std::vector<std::uint32_t>* pids) {
    if (pids != nullptr) {
        pids->clear();
    }
    if (KY_DeviceScan != nullptr) {
        int count = 0;
        const FGSTATUS s = KY_DeviceScan(&count);
        if (s != FGSTATUS_NOT_SUPPORTED) {
            if (s != FGSTATUS_OK) {
                writelog(LOG_ERROR, "Ckaya_lib::scan_devices: KY_DeviceScan failed 0x%x", s);
            }
            // A negative count becomes 0. On an error, the count is whatever the runtime left
            // there, starting from 0.
            return count < 0 ? 0 : count;
        }
        writelog(LOG_INFO, "Ckaya_lib::scan_devices: KY_DeviceScan not supported, KYFG_Scan");
    }
    // Reached when KY_DeviceScan is absent or not supported; -1 only if KYFG_Scan is also absent.
    if (KYFG_Scan == nullptr) {
        return -1;
    }
    // The first call, with no array, only counts. The second call fills up to that many ids.
    // Example: count 3, filled 2 gives two ids and a return of 2. If filled exceeds count, count
    // ids are kept and count is returned.
    const int count = KYFG_Scan(nullptr, 0);
    if (count <= 0) {
        return 0;
    }
    std::vector<std::uint32_t> ids(static_cast<std::size_t>(count));
    const int filled = KYFG_Scan(ids.data(), count);
    if (filled < count) {
        ids.resize(filled > 0 ? static_cast<std::size_t>(filled) : 0);
    }
    if (pids != nullptr) {
        *pids = std::move(ids);
    }
    return filled < count ? (filled > 0 ? filled : 0) : count;
}

// info is zero-filled before `version` is set, so fields above the requested version read as zero.
// Returns false without touching info when KY_DeviceInfo is absent.
bool Ckaya_lib::device_info(int device, std::uint32_t version, KY_DEVICE_INFO* info) {
    if (KY_DeviceInfo == nullptr) {
        return false;
    }
    *info = KY_DEVICE_INFO{};
    info->version = version;
    return KY_DeviceInfo(device, info) == FGSTATUS_OK;
}

// With KY_DeviceInfo, a version 3 query decides by protocol alone. If that query fails, the
// version 1 display name is used. pid is only used through KYFG_Pid2Name when KY_DeviceInfo is
// absent. An empty name, from every query failing, yields 0.
int Ckaya_lib::Check_CLHS(int device, std::uint32_t pid) {
    std::string name;
    if (KY_DeviceInfo != nullptr) {
        KY_DEVICE_INFO info;
        if (device_info(device, 3, &info)) {
            return info.m_Protocol == KY_DEVICE_PROTOCOL_CLHS ? 1 : 0;
        }
        if (device_info(device, 1, &info)) {
            // Forces a terminator in case the runtime filled all 256 bytes.
            info.szDeviceDisplayName[sizeof info.szDeviceDisplayName - 1] = '\0';
            name = info.szDeviceDisplayName;
            writelog(LOG_INFO, "Ckaya_lib::Check_CLHS: DeviceDisplayName%c%s", ' ', name.c_str());
        }
    } else if (KYFG_Pid2Name != nullptr) {
        char text[256] = {};
        if (KYFG_Pid2Name(pid, text, sizeof text) == FGSTATUS_OK) {
            text[sizeof text - 1] = '\0';
            name = text;
        }
    }
    // A substring match, case-sensitive: "Komodo CLHS" matches, "komodo clhs" does not.
    return name.find("CLHS") != std::string::npos || name.find("Fiber Frame") != std::string::npos
               ? 1
               : 0;
}

// Each device_info query adds its part only if it succeeds. Example: a display name with "Komodo",
// generation 2 and protocol CLHS give "KAYA Komodo II CLHS".
void Ckaya_lib::Get_Grabber_Name(int device, char* buffer, int length) {
    if (buffer == nullptr || length <= 0) {
        return;
    }
    std::string name;
    if (KY_DeviceInfo == nullptr) {
        name = "KAYA Komodo CLHS";
    } else {
        KY_DEVICE_INFO info;
        bool komodo = false;
        if (device_info(device, 1, &info)) {
            info.szDeviceDisplayName[sizeof info.szDeviceDisplayName - 1] = '\0';
            komodo = std::strstr(info.szDeviceDisplayName, "Komodo") != nullptr;
        }
        name = komodo ? "KAYA Komodo" : "KAYA Grabber";
        if (device_info(device, 4, &info)) {
            // Any generation other than 1 or 2 gives " X".
            name += info.DeviceGeneration == 1 ? " I" : info.DeviceGeneration == 2 ? " II" : " X";
        }
        if (device_info(device, 3, &info)) {
            switch (info.m_Protocol) {
            case KY_DEVICE_PROTOCOL_CXP:
                name += " CXP";
                break;
            case KY_DEVICE_PROTOCOL_CLHS:
                name += " CLHS";
                break;
            case KY_DEVICE_PROTOCOL_GIGE:
                name += " GigE";
                break;
            case KY_DEVICE_PROTOCOL_MIXED:
                name += " Mixed";
                break;
            default:
                // An unlisted protocol adds only a space.
                name += " ";
                break;
            }
        }
    }
    // length is positive here, so snprintf always writes a terminator and truncates to length - 1
    // characters.
    std::snprintf(buffer, static_cast<std::size_t>(length), "%s", name.c_str());
}

void Ckaya_lib::log_file_versions() {
    if (!module_.valid()) {
        return;
    }
    // The runtime's root is the path before its "bin" folder.
    std::string path = lower(module_.path());
    // Lowering and turning backslashes into slashes only serves the search; each character maps to
    // one, so the index found is also valid in the unchanged path.
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    const std::size_t bin = path.find("/bin");
    if (bin == std::string::npos) {
        return;
    }
    // Cut from the original path, keeping its case. Example: "C:\KAYA\Bin\KYFGLib.dll" is found at
    // 7, giving root "C:\KAYA".
    const std::string root = module_.path().substr(0, bin);
    writelog(LOG_INFO, "Ckaya_lib::log_file_versions: Path is: %s%s", root.c_str(), " ");
    const std::string file = platform::join_path(platform::join_path(root, "bin"),
                                                 platform::file_name_of(module_.path()));
    const std::string label = platform::file_name_of(file) + ":";
    // Linux files carry no version resource: only the date can be read.
    if (const auto seconds = platform::file_modification_time(file)) {
        const platform::DateTime t = platform::local_from_epoch(*seconds);
        writelog(0x2, "%s%-15s%02d.%02d.%04d  %02d:%02d:%02d", label.c_str(), "FileDate", t.day,
                 t.month, t.year, t.hour, t.minute, t.second);
    }
}

} // namespace qvr::clhs
