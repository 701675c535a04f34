/*
 * Drives one firmware update session against the programming engine. LoadPacket validates a
 * packet, builds the interface list, finds a camera and installs the device table and images.
 * OnProgAll runs erase and program tasks, OnVerifyCameraFW verifies devices one at a time, and
 * CompareVersionsProgDone checks the versions after programming against the packet's. The session
 * owns the engine, interface list and camera object, and borrows the text sink, log and waits.
 * prog_done_ picks which table camera version reads fill, and only a complete LoadPacket sets
 * packet_path_, which OnProgAll requires.
 */
#include "programmer/app/UpdateSession.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/qvr_telegram.h"
#include "programmer/app/ProgSettings.h"
#include "programmer/app/TextTable.h"
#include "programmer/engine/CCamUpdate_if.h"
#include "programmer/engine/CProgrammer.h"
#include "programmer/engine/DeviceCommands.h"
#include "programmer/interface/CInterfaceDll.h"
#include "programmer/interface/CInterfaceDllList.h"
#include "programmer/log/CProgrammerLog.h"
#include "programmer/packet/packet_types.h"

namespace qvr {

namespace tg = telegram;

namespace {

constexpr std::uint32_t kSessionPauseMs = 500;

// Camera queries of the session (answer sizes include the checksum byte).
constexpr std::uint16_t kCmdCameraType = tg::GET_CAMERA_TYPE;            // 0x0110
constexpr std::uint16_t kCmdInfoString = tg::GET_INFO_STRING;            // 0x0A10
constexpr std::uint16_t kCmdVersions = tg::GET_FIRMWARE_VERSIONS;        // 0x0810
constexpr std::uint16_t kCmdVersionsExt = tg::GET_FIRMWARE_VERSIONS_EXT; // 0x0D10
constexpr std::uint32_t kInfoCameraName = 1;
constexpr std::uint32_t kInfoDeviceFirst = 0x10000;
constexpr std::uint32_t kInfoDeviceOther = 0x10001;
constexpr std::uint32_t kInfoDeviceByNumber = 0x20000;
constexpr std::size_t kInfoTextMax = 50;

// 8-bit text at `offset` of an answer, never reading past it.
std::string AnswerText(const std::uint8_t* answer, std::size_t size, std::size_t offset,
                       std::size_t max) {
    // An offset at or past the end gives the empty text. Otherwise strnlen stops at the first zero
    // or after room bytes, so an answer without a terminator is never overrun: size 20, offset 4
    // and max 50 give room 16.
    if (offset >= size)
        return {};
    const auto* p = reinterpret_cast<const char*>(answer + offset);
    const std::size_t room = std::min(size - offset, max);
    return std::string(p, strnlen(p, room));
}

std::string RecordName(const DeviceVersionRecord& r) {
    // The name field need not be null-terminated, so strnlen bounds it by the field size.
    return std::string(r.name, strnlen(r.name, sizeof r.name));
}

// Decimal text through FormatW, used for serial numbers and counts in status lines.
std::wstring Decimal(long long v) {
    return FormatW(L"%lld", v);
}

} // namespace

CUpdateSession::CUpdateSession() = default;

// The engine is detached before the camera object it points at is destroyed, and the camera goes
// before the interface list it was bound to. Then the window position read in Init is saved.
CUpdateSession::~CUpdateSession() {
    if (engine_)
        engine_->SetCamera(nullptr);
    m_pCam.reset();
    list_.reset(); // closes the camera, unloads every library
    engine_.reset();
    WriteWinPosition(kProgAppKey, WinPosition{win_left_, win_top_});
    text_ = &none_;
}

void CUpdateSession::SetTextOut(CTextOut* sink) {
    // A null sink maps to none_, so text_ is never null and Print needs no check.
    text_ = sink ? sink : &none_;
}

void CUpdateSession::SetLog(CProgrammerLog* log) {
    // Each setter stores its value for Init, which hands it to an engine created later. If the
    // engine already exists, the value is forwarded at once.
    log_ = log;
    if (engine_)
        engine_->SetLog(log);
}

void CUpdateSession::SetWaits(Waits& waits) {
    waits_ = &waits;
    if (engine_)
        engine_->SetWaits(waits);
}

void CUpdateSession::SetProgressCallback(ProgressCallback callback, void* context) {
    progress_ = callback;
    progress_context_ = context;
    if (engine_)
        engine_->SetProgressCallback(context, callback);
}

void CUpdateSession::Log(std::uint32_t level, const char* fmt, ...) {
    if (!log_)
        return;
    std::va_list ap;
    va_start(ap, fmt);
    log_->WriteV(level, fmt, ap);
    va_end(ap);
}

void CUpdateSession::Print(std::wstring_view text) {
    text_->PrintText(text);
}

// Creates the engine once, restores the window position and passes the stored log, waits and
// progress callback to the engine. SetWaits must come first, because waits_ is dereferenced here.
// Success is 1, not the 0 the other calls return.
std::uint32_t CUpdateSession::Init() {
    if (!engine_) {
        engine_ = std::make_unique<CProgrammer>();
        if (!engine_)
            return QVR_PROG_NOMEMORY;
    }
    const WinPosition pos = ReadWinPosition(kProgAppKey, GetVirtualScreen(), true);
    win_left_ = pos.left;
    win_top_ = pos.top;
    Log(kLogInfo, "Init: done");
    engine_->SetLog(log_);
    engine_->SetWaits(*waits_);
    engine_->SetProgressCallback(progress_context_, progress_);
    if (!text_)
        text_ = &none_;
    return 1;
}

int CUpdateSession::DeviceCount() const {
    return engine_ ? static_cast<int>(engine_->GetDeviceCount()) : 0;
}

std::string CUpdateSession::DeviceName(std::int32_t dev_id) const {
    // A negative id, or an id the engine has no descriptor for, gives the empty name.
    if (!engine_ || dev_id < 0)
        return {};
    const CamDevDesc* d = engine_->GetDeviceDesc(static_cast<std::uint32_t>(dev_id));
    if (!d)
        return {};
    // The name may fill its whole array without a terminator, so its length is bounded by strnlen.
    return std::string(d->name, strnlen(d->name, sizeof d->name));
}

void CUpdateSession::ReleaseCamera() {
    // Uses the destructor's order: the engine lets go of the camera before the camera and then the
    // interface list are destroyed.
    if (engine_)
        engine_->SetCamera(nullptr);
    m_pCam.reset();
    list_.reset();
}

// ---------------------------------------------------------------------------
// LoadPacket

std::uint32_t CUpdateSession::LoadPacket(const std::string& path) {
    if (!engine_)
        return QVR_PROG_NOMEMORY;
    const char* p = path.c_str();

    // 1. Forget everything of the previous packet.
    Log(kLogInfo, "Load new programmer packet");
    // Everything from the previous packet is dropped first. A load that stops anywhere below
    // therefore leaves packet_path_ empty, and OnProgAll refuses to run.
    engine_->ClearDeviceTable();
    packet_path_.clear();
    fw_camera_prog_ = {};
    prog_done_ = false;
    ReleaseCamera();

    // 2. Packet layout and checksum.
    Log(kLogInfo, "Validate programmer packet");
    std::wstring g = Text(TXT_VALIDATE_PACKET);
    ErrorWord err = engine_->CheckPacketFile(p, CHECK_OPTION_V2_ONLY);
    if (err) {
        Log(kLogError, "Validation of %s failed", p);
        Print(g + Text(TXT_FAILED) + L"\n");
        return err;
    }
    Log(kLogInfo, "Validation done succesfully");
    Print(g + Text(TXT_DONE) + L"\n");

    // 3.-5. Interface descriptors and the libraries they name.
    Log(kLogInfo, "Get Interface description");
    std::int32_t n_if = 0;
    // The first call has no buffer and only reports the descriptor count, which sizes the list.
    // The second call below fills the descriptors.
    err = engine_->CheckPacketFileIF(p, nullptr, &n_if);
    if (err) {
        Log(kLogError, "Get Interface description failed");
        return err;
    }
    list_ = std::make_unique<CInterfaceDllList>(n_if);
    if (!list_->Descriptors()) {
        Log(kLogError, "Interface Class creation failed");
        return QVR_PROG_NOMEMORY;
    }
    g = Text(TXT_GET_INTERFACES);
    std::array<PacketIfDesc, kMaxIfDesc> stored{};
    err = engine_->CheckPacketFileIF(p, stored.data(), &n_if);
    if (err) {
        Log(kLogError, "Getting Interface descriptions");
        return err;
    }
    // The packet's numeric fields; names stay empty for the list's defaults.
    for (std::int32_t i = 0; i < n_if; ++i) {
        const PacketIfDesc& s = stored[static_cast<std::size_t>(i)];
        InterfaceDlldesc& d = list_->Descriptors()[i];
        d.interfacetype = s.interfacetype;
        d.boardtype = s.boardtype;
        d.boardmask = s.boardmask;
        d.AuxBoardNumFlag = s.AuxBoardNumFlag;
        d.OpenStructVal = s.OpenStructVal;
        d.Flag_AND_mask = s.Flag_AND_mask;
        d.Flag_OR_mask = s.Flag_OR_mask;
    }
    list_->Build(list_->Descriptors(), n_if);
    if (list_->Count() == 0) {
        Log(kLogError, "No Interface DLL found");
        Print(g + Text(TXT_FAILED) + L"\n");
        return QVR_PROG_NOT_AVAILABLE;
    }
    Print(g + Text(TXT_DONE) + L"\n");

    // 6. Camera search.
    int found = -1;
    // found stays negative unless some interface opened a camera; in that case the search's last
    // error is returned.
    const ErrorWord search = SearchCamera(&found);
    if (found < 0)
        return search;

    // 7. Camera found: identity, devices, constraints, images.
    const ErrorWord result = ConnectAndLoad(found, path);

    // 8. Summary.
    if (result) {
        // A failed result is logged against the packet's serial, where -1 means the search
        // accepted any camera.
        const std::int32_t serial = engine_->GetPacketSerial();
        if (serial == -1)
            Log(kLogError, "No valid Camera found");
        else
            Log(kLogError, "No Camera with serialnumber %d found", serial);
    }
    return result;
}

// Tries every interface in list order, even after a camera was found, printing one status line
// each. *found must be negative on entry and receives the first index that opened. With serial -1
// any camera is accepted, otherwise only the packet's serial number.
std::uint32_t CUpdateSession::SearchCamera(int* found) {
    const std::int32_t serial = engine_->GetPacketSerial();
    ErrorWord last = QVR_PROG_NOT_AVAILABLE;
    for (int i = 0; i < list_->Count(); ++i) {
        const char* name = list_->DisplayName(i);
        std::wstring g;
        if (serial == -1) {
            Log(kLogInfo, "Search for cameras at %s", name);
            g = std::wstring(Text(TXT_SEARCH_CAMERAS)) + Widen(name) + L"  ...  ";
        } else {
            Log(kLogInfo, "Search for camera with serialnumber %d at %s", serial, name);
            g = std::wstring(Text(TXT_SEARCH_SERIAL)) + Decimal(serial) + Text(TXT_AT) +
                Widen(name) + L"  ...  ";
        }
        Print(g);
        last = serial == -1 ? list_->Open(i)
                            : list_->OpenWithSerial(i, static_cast<std::uint32_t>(serial));
        // A failed open prints "failed" and the loop moves on. Its error becomes the result only
        // if no interface succeeds.
        if (last) {
            Print(std::wstring(Text(TXT_FAILED)) + L"\n");
        } else {
            if (*found < 0)
                *found = i;
            Print(std::wstring(Text(TXT_DONE)) + L"\n");
            // Any-camera search: the found line stays a moment longer.
            if (serial == -1)
                waits_->pause_ms(kSessionPauseMs);
        }
        // Each interface costs 500 ms, and a success on an any-camera search costs 1000 ms.
        waits_->pause_ms(kSessionPauseMs);
    }
    // last holds the error of the last interface tried, so a different reason from an earlier
    // interface is not reported.
    return *found >= 0 ? 0 : last;
}

// Binds the found interface to a new camera object and shows the camera's identity. It then checks
// the packet's camera constraints, installs the device table with the interface masks applied, and
// loads every device's image.
std::uint32_t CUpdateSession::ConnectAndLoad(int found, const std::string& path) {
    const char* p = path.c_str();
    const char* name = list_->DisplayName(found);
    Log(kLogInfo, "Camera at %s found and connected", name);
    Print(std::wstring(Text(TXT_CAMERA_AT)) + Widen(name) + Text(TXT_FOUND_CONNECTED) + L"\n");
    waits_->pause_ms(kSessionPauseMs);

    std::uint32_t count = 0;
    // The first call counts with a null buffer. A packet with no devices is treated as a content
    // error, the same as a failed read.
    ErrorWord err = engine_->CheckPacketFileDevices(p, nullptr, &count);
    if (err || count == 0) {
        Print(std::wstring(Text(TXT_ERR_DEVICE_DESC)) + L"\n");
        Log(kLogError, err ? "Error getting Device description from firmware packet file"
                           : "Error no devices found in programmer packet");
        return QVR_PROG_FILE_CONTENT;
    }

    std::vector<CamDevDesc> desc(count);
    m_pCam = std::make_unique<CCamUpdate_if>();
    m_pCam->SetInterfaceDll(list_->Get(found));
    engine_->SetCamera(m_pCam.get());
    // Reads and shows the camera's identity and versions now. LoadPacket cleared prog_done_, so
    // the versions go to fw_camera_.
    OnGetCameraFW(true);
    err = engine_->CheckPacketFileDevices(p, desc.data(), &count);
    if (err) {
        Log(kLogError, "Error getting Device description");
        return err;
    }
    // Keeps only as many entries as the second call reported, never more than were allocated.
    desc.resize(std::min<std::size_t>(count, desc.size()));

    Print(Text(TXT_VALIDATE_CAMERA));
    waits_->pause_ms(kSessionPauseMs);
    err = engine_->CheckPacketFileCam(p);
    if (err) {
        Log(kLogError, "Checking camera constraint");
        Print(std::wstring(Text(TXT_FAILED)) + L"\n");
        waits_->pause_ms(kSessionPauseMs);
        // A camera found by serial number is open through its entry without
        // the list recording it; close it there so a refused camera is
        // never left open.
        if (list_->OpenIndex() == found)
            list_->CloseOpen();
        else if (CInterfaceDll* entry = list_->Get(found); entry && entry->HasCamera())
            entry->Close();
        // The camera object is destroyed only after the engine has let go of it.
        engine_->SetCamera(nullptr);
        m_pCam.reset();
        return err;
    }
    Print(std::wstring(Text(TXT_DONE)) + L"\n");
    waits_->pause_ms(kSessionPauseMs);
    // The masks of the first interface descriptor alone apply to every device: flags 0x0F with AND
    // mask 0x07 and OR mask 0x10 become 0x17.
    const InterfaceDlldesc& first = list_->Descriptors()[0];
    for (std::size_t k = 0; k < desc.size(); ++k) {
        Log(kLogInfo, "before use of flag masks from InterfaceDlldesc camdev[%d].UpdateFlags 0x%x",
            static_cast<int>(k), desc[k].UpdateFlags);
        desc[k].UpdateFlags = (desc[k].UpdateFlags & first.Flag_AND_mask) | first.Flag_OR_mask;
        Log(kLogInfo, "after use of flag masks from InterfaceDlldesc camdev[%d].UpdateFlags 0x%x",
            static_cast<int>(k), desc[k].UpdateFlags);
    }

    err = engine_->SetDeviceTable(desc.data(), static_cast<std::uint32_t>(desc.size()));
    if (err)
        return err;
    fw_package_ = {};
    // Every device is attempted so the log shows all that is wrong; the
    // first failure is the result, so a run never starts on partial data.
    ErrorWord load_err = 0;
    for (std::uint32_t q = 0; q < desc.size(); ++q) {
        const CamDevDesc& d = desc[q];
        const std::string dname(d.name, strnlen(d.name, sizeof d.name));
        // Pads the name to 16 columns for the status line: a 3-character name gets 13 spaces, and
        // a name of 16 or more gets none.
        const std::string pad(dname.size() < 16 ? 16 - dname.size() : 0, ' ');
        DeviceVersion v;
        err = engine_->GetPacketFW(q, &v);
        if (err) {
            Log(kLogError, "Loading Firmware Data for %s: no version in packet 0x%x", dname.c_str(),
                err);
            if (!load_err)
                load_err = err;
            continue;
        }
        Log(kLogInfo, "Loading Firmware Data for %s %s FW-Version  %04d V%02d.%02d", dname.c_str(),
            pad.c_str(), v.wVariant, v.bMajorRev, v.bMinorRev);
        // dev_index picks the package slot. A device whose index lies outside the table is still
        // loaded but is not kept for the later version comparison.
        if (d.dev_index < kVersionTableSize) {
            DeviceVersionRecord& r = fw_package_[d.dev_index];
            char padded[17];
            // The stored name is right-aligned in 15 characters and copied by field size, so it
            // differs from the bare device name.
            std::snprintf(padded, sizeof padded, "%15s", dname.c_str());
            std::memcpy(r.name, padded, sizeof r.name);
            r.bMinorRev = v.bMinorRev;
            r.bMajorRev = v.bMajorRev;
            r.wVariant = v.wVariant;
        }
        Print(std::wstring(Text(TXT_LOAD_FW_DATA)) + Widen(dname + pad) + Text(TXT_FW_VERSION) +
              FormatW(L"%04d V%02d.%02d", v.wVariant, v.bMajorRev, v.bMinorRev) + L"\n");
        err = engine_->LoadPacketFW(q, p);
        if (err) {
            Log(kLogError, "Loading Firmware Data");
            if (!load_err)
                load_err = err;
        }
    }
    // Only a fully loaded packet is recorded, and OnProgAll tests for exactly that.
    if (!load_err)
        packet_path_ = path;
    return load_err;
}

// ---------------------------------------------------------------------------
// Camera identity and versions

std::uint32_t CUpdateSession::DeviceInfoText(std::uint32_t camera_index, std::wstring* text) {
    // Builds the info query parameter for one device. If any device has UPDATE_FLAG_INFO_DEVNUM,
    // the parameter is camera_index + kInfoDeviceByNumber, so index 3 gives 0x20003. Otherwise the
    // device with the matching dev_index must have UPDATE_FLAG_INFO, and being the first table
    // entry or not picks the parameter.
    text->clear();
    std::uint32_t param = 0;
    bool by_number = false;
    const std::uint32_t n = engine_ ? engine_->GetDeviceCount() : 0;
    for (std::uint32_t i = 0; i < n; ++i)
        if (engine_->GetDeviceDesc(i)->UpdateFlags & UPDATE_FLAG_INFO_DEVNUM)
            by_number = true;
    if (by_number) {
        param = camera_index + kInfoDeviceByNumber;
    } else {
        std::uint32_t i = 0;
        while (i < n && engine_->GetDeviceDesc(i)->dev_index != camera_index)
            ++i;
        // No matching device, or one not marked for info queries, gives QVR_PROG_WRONGVALUE before
        // anything is sent.
        if (i == n || !(engine_->GetDeviceDesc(i)->UpdateFlags & UPDATE_FLAG_INFO))
            return QVR_PROG_WRONGVALUE;
        param = i == 0 ? kInfoDeviceFirst : kInfoDeviceOther;
    }
    // The camera is checked only after the parameter was chosen, so a parameter error is reported
    // first.
    if (!m_pCam)
        return QVR_PROG_NOT_ALLOWED;
    tg::Request req(kCmdInfoString, 9);
    req.u32(4, param);
    std::array<std::uint8_t, tg::kAnswerInfoString> answer{};
    const ErrorWord err =
        m_pCam->SendCommand(req.data(), static_cast<int>(req.size()), answer.data(),
                            static_cast<int>(answer.size()), kDefaultCommandTimeout);
    if (err)
        return err;
    *text = Widen(AnswerText(answer.data(), answer.size(), 4, kInfoTextMax));
    return 0;
}

// Decodes one version entry: the name in its first bytes, minor and major revision at bytes 16 and
// 17, and a 16-bit variant at 18. number is the 1-based list position; paged switches the number
// from space padding to zero padding.
void CUpdateSession::FileVersion(const std::uint8_t* entry, int number, bool paged, bool show) {
    DeviceVersionRecord r;
    std::memcpy(r.name, entry, sizeof r.name);
    r.bMinorRev = entry[16];
    r.bMajorRev = entry[17];
    r.wVariant = tg::get_u16(entry + 18);
    const std::string name = RecordName(r);
    if (show)
        Print(
            FormatW(paged ? L"%02d) %03d V%02d.%02d %-16ls \n" : L"%2d) %03d V%02d.%02d %-16ls \n",
                    number, r.wVariant, r.bMajorRev, r.bMinorRev, Widen(name).c_str()));
    std::wstring info;
    // The device's info text is added to the log line only when its query succeeds.
    if (DeviceInfoText(static_cast<std::uint32_t>(number - 1), &info) == 0)
        Log(kLogInfo, paged ? "%02d) %03d V%02d.%02d %s %s" : "%2d) %03d V%02d.%02d %s %s", number,
            r.wVariant, r.bMajorRev, r.bMinorRev, name.c_str(), Narrow(info).c_str());
    else
        Log(kLogInfo, paged ? "%02d) %03d V%02d.%02d %s" : "%2d) %03d V%02d.%02d %s ", number,
            r.wVariant, r.bMajorRev, r.bMinorRev, name.c_str());
    // The tables hold 50 devices; a camera listing more shows and logs them
    // but files only the first 50.
    const auto index = static_cast<std::size_t>(number - 1);
    if (index < kVersionTableSize)
        (prog_done_ ? fw_camera_prog_ : fw_camera_)[index] = r;
}

// Reads the camera's mode, serial number, name and device versions. A failed serial or name query
// leaves a fallback text. A failed version query ends the method without touching the tables.
void CUpdateSession::OnGetCameraFW(bool show) {
    Log(kLogDetail, "OnGetCameraFW: m_pCam %p", static_cast<void*>(m_pCam.get()));
    if (!m_pCam)
        return;
    CCamUpdate* cam = m_pCam.get();

    int in_boot = 0;
    const ErrorWord boot = IsBootloader(cam, &in_boot);
    if (boot) {
        // Any other bootloader query error ends the read; "not supported" is taken as application
        // mode.
        if (!is_firmware_not_supported(boot))
            return;
        in_boot = 0;
        Log(kLogInfo, "OnGetCameraFW: IsBootloader not supported");
    }

    // Fallback texts, shown when the serial or name query fails.
    std::string serial = Narrow(Text(TXT_NOT_AVAILABLE));
    std::string name = Narrow(Text(TXT_UNKNOWN_CAMERA));
    Log(kLogDetail, "OnGetCameraFW: Call GetCamerType");
    {
        tg::Request req(kCmdCameraType, 5);
        std::array<std::uint8_t, tg::kAnswerCameraType> answer{};
        if (cam->SendCommand(req.data(), static_cast<int>(req.size()), answer.data(),
                             static_cast<int>(answer.size()), kDefaultCommandTimeout) == 0) {
            char text[16];
            // The serial comes from byte 8 of the answer, right-aligned in 10 columns plus a
            // space, which fits the 16-byte buffer.
            std::snprintf(text, sizeof text, "%10d ",
                          static_cast<int>(tg::get_u32(answer.data() + 8)));
            serial = text;
        }
    }
    {
        tg::Request req(kCmdInfoString, 9);
        req.u32(4, kInfoCameraName);
        std::array<std::uint8_t, tg::kAnswerInfoString> answer{};
        if (cam->SendCommand(req.data(), static_cast<int>(req.size()), answer.data(),
                             static_cast<int>(answer.size()), kDefaultCommandTimeout) == 0)
            name = AnswerText(answer.data(), answer.size(), 4, answer.size());
    }
    const bool boot_mode = in_boot != 0;
    Log(kLogInfo, "Camera %s SNr.:%s currently in %s", name.c_str(), serial.c_str(),
        boot_mode ? "Bootloader" : "Application");
    if (show)
        Print(std::wstring(Text(TXT_CAMERA)) + Widen(name) + L" SNr.:" + Widen(serial) +
              Text(TXT_CURRENTLY_IN) + Text(boot_mode ? TXT_BOOTLOADER : TXT_APPLICATION) + L"\n");
    Log(kLogInfo, "Devices in Camera:");
    if (show)
        Print(std::wstring(Text(TXT_DEVICES_IN_CAMERA)) + L"\n");

    std::array<std::uint8_t, tg::kAnswerFirmwareVersions> answer{};
    tg::Request req(kCmdVersions, 5);
    if (cam->SendCommand(req.data(), static_cast<int>(req.size()), answer.data(),
                         static_cast<int>(answer.size()), kDefaultCommandTimeout) != 0)
        return;
    (prog_done_ ? fw_camera_prog_ : fw_camera_) = {};
    // The device count is at byte 4, and the first answer carries at most kVersionsPerBlock
    // entries.
    const std::uint32_t count = tg::get_u16(answer.data() + 4);
    const std::uint32_t first = std::min<std::uint32_t>(count, tg::kVersionsPerBlock);
    for (std::uint32_t j = 0; j < first; ++j)
        FileVersion(answer.data() + tg::kVersionEntriesOffset + j * tg::kVersionEntrySize,
                    static_cast<int>(j + 1), false, show);
    // Further pages; the page number is one byte on the wire.
    for (std::uint32_t page = 1; page < 256 && page * tg::kVersionsPerBlock < count; ++page) {
        tg::Request preq(kCmdVersionsExt, 6);
        preq.u8(4, static_cast<std::uint8_t>(page));
        answer.fill(0);
        if (cam->SendCommand(preq.data(), static_cast<int>(preq.size()), answer.data(),
                             static_cast<int>(answer.size()), 500) != 0)
            continue;
        const std::uint32_t entries =
            std::min<std::uint32_t>(count - page * tg::kVersionsPerBlock, tg::kVersionsPerBlock);
        for (std::uint32_t j = 0; j < entries; ++j)
            FileVersion(answer.data() + tg::kVersionEntriesOffset + j * tg::kVersionEntrySize,
                        static_cast<int>(page * tg::kVersionsPerBlock + j + 1), true, show);
    }
}

// ---------------------------------------------------------------------------
// Update run

std::uint32_t CUpdateSession::OnProgAll() {
    // The run works only on what a complete LoadPacket left behind.
    if (!engine_ || packet_path_.empty())
        return QVR_PROG_NOT_ALLOWED;
    task_running_ = true;
    // Only the first kMaxTaskDevices devices get tasks, while the count printed below is the
    // engine's full device count.
    const std::uint32_t n = std::min<std::uint32_t>(engine_->GetDeviceCount(), kMaxTaskDevices);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t flags = engine_->GetDeviceDesc(i)->UpdateFlags;
        // Every device is erased and programmed. A device flagged for checksum verify also gets
        // TASK_KEEP_OPEN and TASK_NO_OPEN, and UPDATE_FLAG_VERIFY adds a verify step.
        std::uint32_t task = (flags & UPDATE_FLAG_CHECKSUM_VERIFY)
                                 ? (TASK_PROGRAM | TASK_ERASE | TASK_KEEP_OPEN | TASK_NO_OPEN)
                                 : (TASK_PROGRAM | TASK_ERASE);
        if (flags & UPDATE_FLAG_VERIFY)
            task |= TASK_VERIFY;
        engine_->SetDeviceTasks(i, task);
    }
    Print(L"\n");
    Print(std::wstring(Text(TXT_START_UPDATE)) + Decimal(engine_->GetDeviceCount()) +
          Text(TXT_DEVICES) + L"\n\n");
    Print(std::wstring(Text(TXT_DO_NOT_DISCONNECT)) + L"\n\n");

    task_running_ = true;
    // Runs the tasks of all devices in one call, with progress reaching the callback passed to the
    // engine.
    const ErrorWord err = engine_->RunDeviceTasks();
    Print(L"\n");
    if (err)
        Print(std::wstring(Text(TXT_ERR_UPDATE)) + FormatW(L"0x%x\n", err));
    else
        Print(std::wstring(Text(TXT_UPDATE_PROCESS_DONE)) + L"\n");
    task_running_ = false;
    // Set even after a failed run, so every later version read fills fw_camera_prog_.
    prog_done_ = true;
    return err;
}

// Checks the camera's versions after programming against the package's. Major and minor revision
// must match, while a different variant is only logged. Entries are compared at the same index i:
// fw_camera_prog_ is filled by list position and fw_package_ by dev_index.
std::uint32_t CUpdateSession::CompareVersionsProgDone() {
    Log(kLogInfo, "CompareVersionsProgDone()");
    const bool empty = std::none_of(fw_camera_prog_.begin(), fw_camera_prog_.end(),
                                    [](const DeviceVersionRecord& r) { return r.HasName(); });
    if (empty) {
        // Before any run there is nothing to compare, and the result is success.
        if (!prog_done_) {
            Log(kLogInfo, "CompareVersionsProgDone() programming not done");
            return 0;
        }
        Log(kLogInfo, "CompareVersionsProgDone() get programmed camera firmware");
        // After a run with no versions on record, the camera is read again without status output,
        // and prog_done_ sends the result to fw_camera_prog_.
        OnGetCameraFW(false);
    }
    std::uint32_t n = 0;
    const ErrorWord err = engine_
                              ? engine_->CheckPacketFileDevices(packet_path_.c_str(), nullptr, &n)
                              : QVR_PROG_NOT_ALLOWED;
    if (err) {
        Print(std::wstring(Text(TXT_ERR_DEVICE_DESC)) + L"\n");
        Log(kLogError, "Error getting Device description from firmware packet file");
        return QVR_PROG_FILE_CONTENT;
    }
    // The packet's device count bounds the loop, capped at the table size.
    n = std::min<std::uint32_t>(n, kVersionTableSize);
    for (std::uint32_t i = 0; i < n; ++i) {
        const DeviceVersionRecord& cam = fw_camera_prog_[i];
        const DeviceVersionRecord& pkt = fw_package_[i];
        // A device the camera did not report is logged and skipped, and one with no package entry
        // is skipped; neither fails the check.
        if (!cam.HasName()) {
            Log(kLogError, "Error getting Device description from firmware packet file");
            continue;
        }
        if (!pkt.HasName())
            continue;
        const std::string name = RecordName(pkt);
        const char* nm = name.c_str();
        if (pkt.bMajorRev != cam.bMajorRev) {
            Log(kLogError,
                "Error %s fw_package[i].bMajorRev %02d !=fw_camera_prog[i].bMajorRev %02d", nm,
                pkt.bMajorRev, cam.bMajorRev);
            // The first revision mismatch ends the check, and devices after it are not compared.
            return QVR_PROG_VERSION_MISMATCH;
        }
        Log(kLogInfo, "CompareVersionsProgDone() %s MajorRev match", nm);
        if (pkt.bMinorRev != cam.bMinorRev) {
            Log(kLogError,
                "Error %s fw_package[i].bMinorRev %02d !=fw_camera_prog[i].bMinorRev %02d", nm,
                pkt.bMinorRev, cam.bMinorRev);
            return QVR_PROG_VERSION_MISMATCH;
        }
        Log(kLogInfo, "CompareVersionsProgDone() %s MinorRev match", nm);
        if (pkt.wVariant == cam.wVariant)
            Log(kLogInfo, "CompareVersionsProgDone() %s Variant match", nm);
        else
            Log(kLogError,
                "Error %s fw_package[i].wVariant 0x%04x !=fw_camera_prog[i].wVariant 0x%04x", nm,
                pkt.wVariant, cam.wVariant);
    }
    return 0;
}

// Verifies each flagged device on its own by giving it TASK_VERIFY alone and running the engine.
// Any error counts that device as differing, and one or more differing devices give
// QVR_PROG_COMPARE_MISMATCH.
std::uint32_t CUpdateSession::OnVerifyCameraFW() {
    Log(kLogDetail, "OnVerifyCameraFW: m_pCam %p", static_cast<void*>(m_pCam.get()));
    const std::uint32_t n =
        engine_ ? std::min<std::uint32_t>(engine_->GetDeviceCount(), kMaxTaskDevices) : 0;
    std::uint32_t to_verify = 0;
    for (std::uint32_t i = 0; i < n; ++i)
        if (engine_->GetDeviceDesc(i)->UpdateFlags & UPDATE_FLAG_VERIFY)
            ++to_verify;
    Print(L"\n");
    Print(std::wstring(Text(TXT_START_VERIFY)) + Decimal(to_verify) + Text(TXT_DEVICES) + L"\n");

    task_running_ = true;
    std::uint32_t differing = 0;
    // task_running_ is tested before each device, so KillTasks stops the loop before the next
    // device, not during one.
    for (std::uint32_t i = 0; i < n && task_running_; ++i) {
        if (!(engine_->GetDeviceDesc(i)->UpdateFlags & UPDATE_FLAG_VERIFY))
            continue;
        engine_->SetDeviceTasks(i, TASK_VERIFY);
        const ErrorWord err = engine_->RunDeviceTasks();
        const std::string name = DeviceName(static_cast<std::int32_t>(i));
        if (err) {
            ++differing;
            Log(kLogInfo, "Firmware of device %s differs from firmware in package", name.c_str());
            Print(std::wstring(Text(TXT_FIRMWARE_OF_DEVICE)) + Widen(name) + Text(TXT_DIFFERS) +
                  L"\n");
        } else {
            Log(kLogInfo, "Firmware of device %s is up-to-date", name.c_str());
            Print(std::wstring(Text(TXT_FIRMWARE_OF_DEVICE)) + Widen(name) + Text(TXT_UP_TO_DATE) +
                  L"\n");
        }
    }
    Print(std::wstring(Text(TXT_FIRMWARE_UPDATE_OF)) + Decimal(differing) +
          Text(TXT_DEVICES_NECESSARY) + L"\n");
    task_running_ = false;
    return differing ? QVR_PROG_COMPARE_MISMATCH : 0;
}

// Clears task_running_ and sends further status text to none_. The caller's sink is not restored
// here, so SetTextOut is needed to show text again.
void CUpdateSession::KillTasks() {
    task_running_ = false;
    text_ = &none_;
}

} // namespace qvr
