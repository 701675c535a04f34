// The simulated KAYA runtime: scans, boards, grabber values, cameras and
// register access. Streams and the producer are in kyfg_stream.cpp.
#include "sim/runtimes/kaya/kyfg_sim.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/number.h"
#include "platform/process.h"
#include "sim/rig/protocol.h"

namespace qvr::sim::kaya_rt {

using machine::kAnyBoard;
using machine::Result;
using rig::Status;

namespace {

// PCI vendor id compared against each PCI entry of the rig's description in device_scan; entries
// with any other vendor are not listed as devices.
constexpr std::uint16_t kKayaVendor = 0x1D2A;
// A longer port or camera register request moves only its first 512 bytes, and the caller learns
// this from *size.
constexpr std::uint32_t kMaxTransfer = 512; // bytes one register access moves
// Passed with every port and camera write as the limit, in milliseconds, the rig waits for the
// write to be acknowledged.
constexpr std::uint32_t kWindowAckLimitMs = 60000;
// Installed for the four manual camera slots when a board is first opened. camera_scan takes
// config >> 16 as the camera's link count, so the default camera has one link.
constexpr std::int64_t kDefaultConnectionConfig = (1 << 16) | 0x46;

// The scope picks the selector whose current value is added to a feature's storage key (see
// scoped_key), so that one name holds a separate value per channel, line, pulse or camera.
enum class Scope { Board, Channel, Line, Pulse, ManualCamera, ManualChannel };
// Command features act when written and have no value: reads of them report an unknown value.
enum class Kind { Int, Enum, Text, Command };

// min and max are checked only for Int features and entries only for Enum; a feature with writable
// false is refused by both set paths.
struct Feature {
    const char* name;
    Scope scope;
    Kind kind;
    bool writable;
    std::int64_t min = 0;
    std::int64_t max = 0;
    const char* entries = nullptr; // enumerations: entry names separated by '|'
};

// The board's values. Ranges that depend on the board's ports are checked
// where they are set.
const Feature kBoardFeatures[] = {
    {"MaxLinks", Scope::Board, Kind::Int, false},
    {"DevicePciGeneration", Scope::Board, Kind::Int, false},
    {"DevicePciLanes", Scope::Board, Kind::Int, false},
    {"SerialNumber", Scope::Board, Kind::Int, false},
    {"DeviceFirmwareVersion", Scope::Board, Kind::Text, false},
    {"DeviceTemperature", Scope::Board, Kind::Int, false},
    {"SilentDiscoveryReg", Scope::Board, Kind::Int, true, 0, 1},
    {"PulseMessageMode", Scope::Board, Kind::Enum, true, 0, 0, "Basic|Advanced"},
    {"ConnectionChannelSelector", Scope::Board, Kind::Int, true, 0, 7},
    {"ConnectionStatisticsReset", Scope::Channel, Kind::Command, true},
    {"ConnectionRevisionPackets", Scope::Channel, Kind::Int, false},
    {"ConnectionCommandPackets", Scope::Channel, Kind::Int, false},
    {"ConnectionFECRxPackets", Scope::Channel, Kind::Int, false},
    {"ConnectionFECCorrectedPackets", Scope::Channel, Kind::Int, false},
    {"ConnectionFECCorruptedPackets", Scope::Channel, Kind::Int, false},
    {"LineSelector", Scope::Board, Kind::Enum, true, 0, 0,
     "KY_TTL_0|KY_TTL_1|KY_TTL_2|KY_TTL_3|KY_TTL_4|KY_TTL_5|KY_TTL_6|KY_TTL_7"},
    {"LineMode", Scope::Line, Kind::Enum, true, 0, 0, "Input|Output"},
    {"LineSource", Scope::Line, Kind::Enum, true, 0, 0,
     "KY_DISABLED|KY_USER_OUT_0|KY_USER_OUT_1|KY_CONTINUOUS"},
    {"CameraSelector", Scope::Board, Kind::Int, true, 0, 3},
    {"ManualCameraMode", Scope::ManualCamera, Kind::Int, true, 0, 1},
    {"ManualCameraConnectionConfig", Scope::ManualCamera, Kind::Int, true, 0x10000, 0x4FFFF},
    {"ManualCameraChannelSelector", Scope::ManualCamera, Kind::Int, true, 0, 3},
    {"ManualCameraFGLink", Scope::ManualChannel, Kind::Int, true, 0, 7},
    {"PulseMessageSelector", Scope::Board, Kind::Int, true, 0, 7},
    {"PulseMessageEnable", Scope::Pulse, Kind::Enum, true, 0, 0, "Off|On"},
    {"PulseMessageActivation", Scope::Pulse, Kind::Enum, true, 0, 0,
     "RisingEdge|FallingEdge|AnyEdge"},
    {"PulseMessageSource", Scope::Pulse, Kind::Enum, true, 0, 0,
     "KY_DISABLED|KY_TTL_0|KY_TTL_1|KY_TTL_2|KY_TTL_3|KY_TTL_4|KY_TTL_5|KY_TTL_6|KY_TTL_7"},
    {"PulseMessageLinkMaskEnable", Scope::Pulse, Kind::Int, true, 0, 0xFF},
    {"PulseMessagePulseMode", Scope::Pulse, Kind::Enum, true, 0, 0, "Mode1|Mode2|Mode3"},
};

// The grabber's values of one camera (on a camera handle).
const Feature kCameraFeatures[] = {
    {"TransferControlMode", Scope::Board, Kind::Enum, true, 0, 0, "GenerateAuto|UserControlled"},
    {"PackedDataMode", Scope::Board, Kind::Enum, true, 0, 0, "Packed_RowAligned32|Unpacked"},
    {"PixelFormat", Scope::Board, Kind::Int, false},
    {"Width", Scope::Board, Kind::Int, true, 1, 65535},
    {"Height", Scope::Board, Kind::Int, true, 1, 65535},
    {"FifoThreshold", Scope::Board, Kind::Int, true, 0, 0x7FFFFFFF},
    {"DropPacketCounter", Scope::Board, Kind::Int, false},
    {"DropFrameCounter", Scope::Board, Kind::Int, false},
    {"RXFrameCounter", Scope::Board, Kind::Int, false},
    {"RXPacketCounter", Scope::Board, Kind::Int, false},
    {"RevisionPackets", Scope::Board, Kind::Int, false},
    {"CommandPackets", Scope::Board, Kind::Int, false},
    {"FEC_RXPackets", Scope::Board, Kind::Int, false},
    {"FEC_CorrectedPackets", Scope::Board, Kind::Int, false},
    {"FEC_CorruptedPackets", Scope::Board, Kind::Int, false},
    {"StatisticsCountersReset", Scope::Board, Kind::Command, true},
    {"ManualCameraChannelSelector", Scope::Board, Kind::Int, true, 0, 3},
    {"ManualCameraFGLink", Scope::Board, Kind::Int, false},
};

// An exact, case-sensitive match in table order; a null name finds nothing, and callers report
// that as FGSTATUS_UNKNOWN_VALUE.
template <std::size_t N> const Feature* find_feature(const Feature (&table)[N], const char* name) {
    if (name == nullptr)
        return nullptr;
    for (const Feature& f : table)
        if (std::strcmp(f.name, name) == 0)
            return &f;
    return nullptr;
}

// Index of `entry` in an enumeration's entry list.
std::optional<std::int64_t> entry_index(const char* entries, const char* entry) {
    if (entries == nullptr || entry == nullptr)
        return std::nullopt;
    // The lengths are compared first, so a prefix does not match: in "Off|On", "Of" finds nothing
    // and "On" gives 1.
    std::int64_t index = 0;
    const std::size_t n = std::strlen(entry);
    for (const char* p = entries;; ++index) {
        const char* end = std::strchr(p, '|');
        const std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (len == n && std::strncmp(p, entry, n) == 0)
            return index;
        if (!end)
            return std::nullopt;
        p = end + 1;
    }
}

// Skips index separators. An index past the end gives an empty string (index 2 of "Off|On"), while
// a negative index skips nothing and names the first entry.
std::string entry_name(const char* entries, std::int64_t index) {
    const char* p = entries;
    for (std::int64_t i = 0; p && i < index; ++i) {
        p = std::strchr(p, '|');
        if (p)
            ++p;
    }
    if (!p)
        return {};
    const char* end = std::strchr(p, '|');
    return end ? std::string(p, end) : std::string(p);
}

// A key that is missing from the board's configuration, or that parse_uint cannot turn into a
// value, gives the fallback.
std::int64_t number_value(const machine::MachineInfo& m, std::uint32_t board, const char* key,
                          std::int64_t fallback) {
    const std::string text = m.boards[board].value(key);
    const auto v = parse_uint(text, 0, 0x7FFFFFFF);
    return v ? static_cast<std::int64_t>(*v) : fallback;
}

// A selector that has never been set counts as 0.
std::int64_t selector(const Board& b, const char* name) {
    const auto it = b.values.find(name);
    return it == b.values.end() ? 0 : it->second.number;
}

// The key a value of `scope` is kept under.
std::string scoped_key(const Board& b, const Feature& f) {
    // For example, with LineSelector set to 3, LineMode is kept as "LineMode#3". ManualChannel
    // adds the selected camera's own channel selector: with CameraSelector 1 and
    // "ManualCameraChannelSelector#1" set to 2, the key is "ManualCameraFGLink#1.2", the same key
    // camera_scan reads.
    switch (f.scope) {
    case Scope::Board:
        return f.name;
    case Scope::Channel:
        return std::string(f.name) + "#" + std::to_string(selector(b, "ConnectionChannelSelector"));
    case Scope::Line:
        return std::string(f.name) + "#" + std::to_string(selector(b, "LineSelector"));
    case Scope::Pulse:
        return std::string(f.name) + "#" + std::to_string(selector(b, "PulseMessageSelector"));
    case Scope::ManualCamera:
        return std::string(f.name) + "#" + std::to_string(selector(b, "CameraSelector"));
    case Scope::ManualChannel: {
        const std::string camera = std::to_string(selector(b, "CameraSelector"));
        const auto it = b.values.find("ManualCameraChannelSelector#" + camera);
        const std::int64_t channel = it == b.values.end() ? 0 : it->second.number;
        return std::string(f.name) + "#" + camera + "." + std::to_string(channel);
    }
    }
    // Reached only for a scope value outside the enumeration.
    return f.name;
}

// Same size protocol as the string-copy export, but with memcpy of c_str() the terminator travels
// in the copy.
FGSTATUS copy_text(const std::string& text, char* buffer, std::uint32_t* size) {
    if (size == nullptr)
        return FGSTATUS_INVALID_PARAMETER;
    const std::uint32_t needed = static_cast<std::uint32_t>(text.size() + 1);
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return FGSTATUS_INVALID_PARAMETER;
    }
    std::memcpy(buffer, text.c_str(), needed);
    *size = needed;
    return FGSTATUS_OK;
}

} // namespace

// Turns the rig's result into the vendor status. An injected call fault returns the rig-chosen
// code as it is; a status not listed gives FGSTATUS_NO_HARDWARE.
FGSTATUS status_of(const Result& r) {
    switch (r.status) {
    case Status::Ok:
        return FGSTATUS_OK;
    case Status::CallFault:
        return static_cast<FGSTATUS>(r.call_rc);
    case Status::LinkDown:
        return FGSTATUS_CAMERA_UNREACHABLE;
    case Status::InvalidAddress:
    case Status::WriteProtected:
    case Status::InvalidValue:
    case Status::RegisterFault:
        return FGSTATUS_REGISTER_ERROR;
    case Status::AckTimeout:
        return FGSTATUS_TIMEOUT;
    case Status::NoBoard:
        return FGSTATUS_INVALID_PARAMETER;
    case Status::Refused:
        return FGSTATUS_BUSY;
    default:
        return FGSTATUS_NO_HARDWARE;
    }
}

// A function-local static: it is built on the first call, initialised once even under concurrent
// first calls, and destroyed at library unload or process exit.
Runtime& runtime() {
    static Runtime instance;
    return instance;
}

Runtime::Runtime() = default;

Runtime::~Runtime() {
    // Producers must not outlive the runtime (the library is being unloaded).
    std::vector<std::shared_ptr<Stream>> streams;
    {
        // The streams are collected under lock_ and stopped after it is released, so stop_stream
        // runs without lock_ held.
        std::lock_guard guard(lock_);
        for (auto& [h, s] : streams_)
            streams.push_back(s);
    }
    for (auto& s : streams)
        stop_stream(*s, false);
}

// Precondition: connect_locked has created client_, through a device scan or a software-version
// query; there is no null check here.
machine::MachineClient& Runtime::client() {
    return *client_;
}

bool Runtime::connect_locked() {
    // A new rig (another socket) is taken over only while no board is open.
    const std::string socket = rig::socket_path();
    // Keeps the current client while the socket path is unchanged or any grabber handle is open,
    // and then reports whether a description is held. Otherwise it replaces the client and drops
    // the description and device list, so a fresh scan is needed before open.
    if (client_ && (socket == client_socket_ || !grabber_handles_.empty()))
        return machine_.has_value();
    client_ = std::make_unique<machine::MachineClient>(socket);
    client_socket_ = socket;
    machine_.reset();
    devices_.clear();
    scanned_ = false;
    return false;
}

// ---------------------------------------------------------------------------
// Scans

FGSTATUS Runtime::device_scan(const char* call, int* count) {
    // The whole scan holds lock_, so open and device_info never see a half-built device list.
    std::lock_guard guard(lock_);
    connect_locked();
    machine::MachineInfo info;
    const Result r = client_->describe(info, call);
    if (!r.ok())
        return status_of(r);
    machine_ = std::move(info);
    devices_.clear();
    for (std::size_t i = 0; i < machine_->pci.size(); ++i) {
        const PciConfig& p = machine_->pci[i];
        // PCI entries of other vendors, and entries flagged with a problem, are left out and so
        // get no device index.
        if (p.vendor != kKayaVendor || p.problem)
            continue;
        Device d;
        d.pci = i;
        d.pid = p.device;
        // A device bound to a KAYA board takes its PID from the board's "pid" value, falling back
        // to the PCI device id. An unbound device keeps the PCI id and can be listed but not
        // opened.
        if (p.board && machine_->boards[*p.board].vendor == Vendor::Kaya) {
            d.board = static_cast<std::uint32_t>(*p.board);
            d.pid = static_cast<std::uint32_t>(number_value(*machine_, *d.board, "pid", p.device));
        }
        devices_.push_back(d);
    }
    scanned_ = true;
    if (count)
        *count = static_cast<int>(devices_.size());
    return FGSTATUS_OK;
}

// The scan releases lock_ before the PIDs are copied under a second lock.
int Runtime::pid_scan(std::uint32_t* pids, int max) {
    int count = 0;
    const FGSTATUS s = device_scan("KYFG_Scan", &count);
    if (s != FGSTATUS_OK)
        return static_cast<int>(s);
    std::lock_guard guard(lock_);
    for (int i = 0; pids != nullptr && i < max && i < count; ++i)
        pids[i] = devices_[static_cast<std::size_t>(i)].pid;
    return count;
}

FGSTATUS Runtime::device_info(int index, KY_DEVICE_INFO* info) {
    // The caller's version gates the fields written: display name and PID always, protocol from
    // version 3, generation from version 4.
    if (info == nullptr || info->version < 1)
        return FGSTATUS_INVALID_PARAMETER;
    std::lock_guard guard(lock_);
    if (!scanned_ || index < 0 || static_cast<std::size_t>(index) >= devices_.size())
        return FGSTATUS_INVALID_PARAMETER;
    const Device& d = devices_[static_cast<std::size_t>(index)];
    // An unbound device is checked against kAnyBoard, since it has no board of its own.
    const Result r = client_->check_call(d.board.value_or(kAnyBoard), "KY_DeviceInfo");
    if (!r.ok())
        return status_of(r);
    // Defaults differ by binding: an unbound device shows "KAYA device", CXP and generation 1,
    // while a bound board missing those values defaults to CLHS and generation 2.
    std::string name = "KAYA device";
    std::int64_t protocol = KY_DEVICE_PROTOCOL_CXP, generation = 1;
    if (d.board) {
        name = machine_->boards[*d.board].value("display_name");
        protocol = number_value(*machine_, *d.board, "protocol", KY_DEVICE_PROTOCOL_CLHS);
        generation = number_value(*machine_, *d.board, "generation", 2);
    }
    // snprintf truncates the name to the array and always terminates it.
    std::snprintf(info->szDeviceDisplayName, sizeof info->szDeviceDisplayName, "%s", name.c_str());
    info->DevicePID = d.pid;
    if (info->version >= 3)
        info->m_Protocol = static_cast<std::int32_t>(protocol);
    if (info->version >= 4)
        info->DeviceGeneration = static_cast<std::int32_t>(generation);
    return FGSTATUS_OK;
}

// Needs a prior scan. size is taken by value and n is local, so a caller with a short buffer gets
// INVALID_PARAMETER but never learns the size needed.
FGSTATUS Runtime::pid_name(std::uint32_t pid, char* buffer, std::uint32_t size) {
    std::lock_guard guard(lock_);
    if (!scanned_)
        return FGSTATUS_INVALID_PARAMETER;
    const Result r = client_->check_call(kAnyBoard, "KYFG_Pid2Name");
    if (!r.ok())
        return status_of(r);
    for (const Device& d : devices_) {
        if (d.pid != pid)
            continue;
        std::uint32_t n = size;
        return copy_text(d.board ? machine_->boards[*d.board].value("display_name")
                                 : std::string("KAYA device"),
                         buffer, &n);
    }
    // No scanned device has this PID.
    return FGSTATUS_UNKNOWN_VALUE;
}

FGSTATUS Runtime::software_version(KY_SOFTWARE_VERSION* version) {
    if (version == nullptr || version->struct_version != 1)
        return FGSTATUS_INVALID_PARAMETER;
    std::lock_guard guard(lock_);
    // Works before any scan: the rig is described once here when no description is held yet.
    connect_locked();
    if (!machine_) {
        machine::MachineInfo info;
        const Result described = client_->describe(info);
        if (!described.ok())
            return status_of(described);
        machine_ = std::move(info);
    }
    const Result r = client_->check_call(kAnyBoard, "KY_GetSoftwareVersion");
    if (!r.ok())
        return status_of(r);
    // "major.minor.sub", optionally followed by "-rcN" or "-betaN".
    std::string text = "6.2.0";
    // The first KAYA board with a non-empty runtime_version replaces the default text.
    for (const BoardConfig& b : machine_->boards)
        if (b.vendor == Vendor::Kaya && !b.value("runtime_version").empty()) {
            text = b.value("runtime_version");
            break;
        }
    unsigned major = 0, minor = 0, sub = 0, extra = 0;
    char kind[8] = {};
    // "6.3.1-rc2" gives n = 5, kind "rc" and extra 2, so RC = 2 and Beta = 0; "6.3.1" gives n = 3
    // and both stay 0. %7[a-z] stops at 7 letters, which fits kind's 8 bytes with its terminator.
    const int n =
        std::sscanf(text.c_str(), "%u.%u.%u-%7[a-z]%u", &major, &minor, &sub, kind, &extra);
    // Fewer than three numbers cannot fill Major, Minor and SubMinor.
    if (n < 3)
        return FGSTATUS_INVALID_PARAMETER;
    version->Major = static_cast<std::uint16_t>(major);
    version->Minor = static_cast<std::uint16_t>(minor);
    version->SubMinor = static_cast<std::uint16_t>(sub);
    version->RC = n == 5 && std::strcmp(kind, "rc") == 0 ? static_cast<std::uint16_t>(extra) : 0;
    version->Beta =
        n == 5 && std::strcmp(kind, "beta") == 0 ? static_cast<std::uint16_t>(extra) : 0;
    return FGSTATUS_OK;
}

// ---------------------------------------------------------------------------
// Boards

std::shared_ptr<Board> Runtime::board_of(FGHANDLE handle, bool* ok) {
    // Reports whether the handle is known through *ok, separately from the returned pointer.
    std::lock_guard guard(lock_);
    const auto it = grabber_handles_.find(handle);
    *ok = it != grabber_handles_.end();
    return *ok ? it->second : nullptr;
}

std::shared_ptr<Camera> Runtime::camera_of(CAMHANDLE handle) {
    std::lock_guard guard(lock_);
    const auto it = cameras_.find(handle);
    return it == cameras_.end() ? nullptr : it->second;
}

std::shared_ptr<Stream> Runtime::stream_of(STREAM_HANDLE handle) {
    std::lock_guard guard(lock_);
    const auto it = streams_.find(handle);
    return it == streams_.end() ? nullptr : it->second;
}

// Grabber and camera handles come from the same next_handle_ counter, so one lookup in each map is
// unambiguous; an unknown handle maps to kAnyBoard.
std::uint32_t Runtime::board_number(std::int32_t handle) {
    std::lock_guard guard(lock_);
    if (const auto b = grabber_handles_.find(handle); b != grabber_handles_.end())
        return b->second->index;
    if (const auto c = cameras_.find(handle); c != cameras_.end())
        return c->second->board->index;
    return kAnyBoard;
}

// The board is resolved before lock_ is taken here, since board_number takes lock_ itself. Without
// a client (nothing scanned or described yet) the result is FGSTATUS_NO_HARDWARE.
FGSTATUS Runtime::check(FGHANDLE handle, const char* call) {
    std::uint32_t board = board_number(handle);
    std::lock_guard guard(lock_);
    if (!client_)
        return FGSTATUS_NO_HARDWARE;
    return status_of(client_->check_call(board, call));
}

FGHANDLE Runtime::open(int index) {
    std::unique_lock guard(lock_);
    if (!scanned_ || index < 0 || static_cast<std::size_t>(index) >= devices_.size() ||
        !devices_[static_cast<std::size_t>(index)].board)
        return kInvalidGrabber;
    const std::uint32_t board = *devices_[static_cast<std::size_t>(index)].board;
    // The rig must accept the open first; a refusal gives kInvalidGrabber with no status kept.
    const Result r = client_->open_board(board, machine::BoardRole::Plain, "KYFG_Open");
    if (!r.ok())
        return kInvalidGrabber;
    // All handles of one board share a single Board object, built on the first open from the rig's
    // configuration, with default values where a key is missing.
    std::shared_ptr<Board>& b = boards_[board];
    if (!b) {
        const BoardConfig& cfg = machine_->boards[board];
        b = std::make_shared<Board>();
        b->index = board;
        b->ports = cfg.ports;
        const auto set = [&](const char* name, std::int64_t v) { b->values[name].number = v; };
        set("MaxLinks", number_value(*machine_, board, "max_links", cfg.ports));
        set("DevicePciGeneration", number_value(*machine_, board, "pci_generation", 3));
        set("DevicePciLanes", number_value(*machine_, board, "pci_lanes", 8));
        set("SerialNumber", cfg.serial);
        b->values["DeviceFirmwareVersion"].text = cfg.value("firmware_version");
        set("DeviceTemperature", number_value(*machine_, board, "temperature", 45));
        set("PulseMessageEnable#0", 0);
        // Gives each of the four manual camera slots the default one-link connection config.
        for (int k = 0; k < 4; ++k)
            set(("ManualCameraConnectionConfig#" + std::to_string(k)).c_str(),
                kDefaultConnectionConfig);
    }
    // Counts open handles so that only the last close forgets the board's cameras.
    ++b->handles;
    const FGHANDLE handle = next_handle_++;
    grabber_handles_[handle] = b;
    return handle;
}

// The caller holds lock_. Removes each of the camera's streams with every buffer that belongs to
// it, then the camera itself.
void Runtime::forget_camera_locked(CAMHANDLE handle) {
    const auto it = cameras_.find(handle);
    if (it == cameras_.end())
        return;
    for (STREAM_HANDLE s : it->second->streams) {
        const auto st = streams_.find(s);
        if (st == streams_.end())
            continue;
        // erase returns the next iterator, so the loop advances only when the entry is kept.
        for (auto b = buffers_.begin(); b != buffers_.end();)
            b = b->second.stream == st->second ? buffers_.erase(b) : std::next(b);
        streams_.erase(st);
    }
    cameras_.erase(it);
}

FGSTATUS Runtime::close(FGHANDLE handle) {
    bool ok = false;
    const std::shared_ptr<Board> b = board_of(handle, &ok);
    if (!ok)
        return FGSTATUS_INVALID_HANDLE;
    const FGSTATUS checked = check(handle, "KYFG_Close");
    if (checked != FGSTATUS_OK)
        return checked;
    std::vector<std::shared_ptr<Stream>> running;
    {
        std::lock_guard guard(lock_);
        // Only the board's last handle stops its camera streams, and it does so outside lock_.
        if (b->handles == 1) {
            for (const auto& [k, cam] : b->cameras)
                if (const auto c = cameras_.find(cam); c != cameras_.end())
                    for (STREAM_HANDLE s : c->second->streams)
                        if (const auto st = streams_.find(s); st != streams_.end())
                            running.push_back(st->second);
        }
    }
    for (auto& s : running)
        stop_stream(*s, true);
    std::lock_guard guard(lock_);
    grabber_handles_.erase(handle);
    // Dropping the Board at the last close means the next open rebuilds its values from the rig's
    // configuration defaults.
    if (--b->handles == 0) {
        for (const auto& [k, cam] : b->cameras)
            forget_camera_locked(cam);
        boards_.erase(b->index);
    }
    // The rig is told on every close, including closes that leave other handles open.
    client_->close_board(b->index);
    return FGSTATUS_OK;
}

FGSTATUS Runtime::port_status(FGHANDLE handle, int port, int* status) {
    bool ok = false;
    const std::shared_ptr<Board> b = board_of(handle, &ok);
    if (!ok || status == nullptr)
        return FGSTATUS_INVALID_HANDLE;
    // The port must be below the board's port count, e.g. 0 to 3 for a four-port board.
    if (port < 0 || static_cast<std::uint32_t>(port) >= b->ports)
        return FGSTATUS_INVALID_PARAMETER;
    // Up maps to PORT_CONNECTED and Connecting to PORT_CONNECTING; Down and any other state map to
    // PORT_DISCONNECTED.
    LinkState state = LinkState::Down;
    const Result r = client().link_state(b->index, static_cast<std::uint32_t>(port), state, nullptr,
                                         "KYFG_GetPortStatus");
    if (!r.ok())
        return status_of(r);
    *status = state == LinkState::Up           ? PORT_CONNECTED
              : state == LinkState::Connecting ? PORT_CONNECTING
                                               : PORT_DISCONNECTED;
    return FGSTATUS_OK;
}

FGSTATUS Runtime::port_read(FGHANDLE handle, int port, std::uint64_t address, void* buffer,
                            std::uint32_t* size, const char* call) {
    bool ok = false;
    const std::shared_ptr<Board> b = board_of(handle, &ok);
    if (!ok)
        return FGSTATUS_INVALID_HANDLE;
    if (size == nullptr || buffer == nullptr || *size == 0 || port < 0 ||
        static_cast<std::uint32_t>(port) >= b->ports)
        return FGSTATUS_INVALID_PARAMETER;
    // A 600-byte request reads 512 bytes, and *size returns 512.
    const std::uint32_t n = std::min(*size, kMaxTransfer);
    const Result r = client().read(b->index, static_cast<std::uint32_t>(port), address,
                                   {static_cast<std::uint8_t*>(buffer), n}, call);
    // Every attempt, successful or not, counts as a command packet on the port's channel (port &
    // 7); ConnectionCommandPackets reports these counts.
    ++b->commands[port & 7];
    *size = r.ok() ? n : 0;
    return status_of(r);
}

FGSTATUS Runtime::port_write(FGHANDLE handle, int port, std::uint64_t address, const void* buffer,
                             std::uint32_t* size, const char* call) {
    bool ok = false;
    const std::shared_ptr<Board> b = board_of(handle, &ok);
    if (!ok)
        return FGSTATUS_INVALID_HANDLE;
    if (size == nullptr || buffer == nullptr || *size == 0 || port < 0 ||
        static_cast<std::uint32_t>(port) >= b->ports)
        return FGSTATUS_INVALID_PARAMETER;
    // Capped like the read; the rig waits up to kWindowAckLimitMs for the write to be
    // acknowledged.
    const std::uint32_t n = std::min(*size, kMaxTransfer);
    const Result r =
        client().write(b->index, static_cast<std::uint32_t>(port), address,
                       {static_cast<const std::uint8_t*>(buffer), n}, kWindowAckLimitMs, call);
    ++b->commands[port & 7];
    *size = r.ok() ? n : 0;
    return status_of(r);
}

FGSTATUS Runtime::grabber_read(FGHANDLE handle, std::uint64_t address, void* buffer,
                               std::uint32_t size, const char* call) {
    bool ok = false;
    const std::shared_ptr<Board> b = board_of(handle, &ok);
    if (!ok)
        return FGSTATUS_INVALID_HANDLE;
    // Only whole 4-byte registers can be read.
    if (buffer == nullptr || size != 4)
        return FGSTATUS_INVALID_PARAMETER;
    std::uint32_t value = 0;
    if (address == KY_REG_PORT_CONTROL_STATUS) {
        // The laser state is the machine's: every process sees the same.
        std::uint32_t port = 0;
        {
            std::lock_guard guard(lock_);
            port = b->registers[KY_REG_PORT_SELECT];
        }
        std::string text;
        const Result r = client().board_value(
            b->index, "port" + std::to_string(port) + ".ControlStatus", text, call);
        // Only an injected call fault fails the read; any other failure leaves the text empty,
        // which parses to nothing and reads as 0.
        if (r.status == Status::CallFault)
            return status_of(r);
        value = static_cast<std::uint32_t>(parse_uint(text, 0, 0xFFFFFFFF).value_or(0));
    } else {
        // All other registers are the board's own in this process, held in its local register map.
        const FGSTATUS s = check(handle, call);
        if (s != FGSTATUS_OK)
            return s;
        std::lock_guard guard(lock_);
        value = b->registers[address];
    }
    std::memcpy(buffer, &value, 4);
    return FGSTATUS_OK;
}

FGSTATUS Runtime::grabber_write(FGHANDLE handle, std::uint64_t address, const void* buffer,
                                std::uint32_t size, const char* call) {
    bool ok = false;
    const std::shared_ptr<Board> b = board_of(handle, &ok);
    if (!ok)
        return FGSTATUS_INVALID_HANDLE;
    if (buffer == nullptr || size != 4)
        return FGSTATUS_INVALID_PARAMETER;
    std::uint32_t value = 0;
    std::memcpy(&value, buffer, 4);
    // The port select register takes only ports the board has, so later control status accesses
    // name a real port.
    if (address == KY_REG_PORT_SELECT && value >= b->ports)
        return FGSTATUS_INVALID_PARAMETER;
    if (address == KY_REG_PORT_CONTROL_STATUS) {
        std::uint32_t port = 0;
        {
            std::lock_guard guard(lock_);
            port = b->registers[KY_REG_PORT_SELECT];
        }
        // The laser is on when the LASER_OFF bit is clear. The value is stored in the rig only
        // after the laser call succeeds, so a later read returns the last accepted value.
        const bool on = (value & KY_CONTROL_STATUS_LASER_OFF) == 0;
        Result r = client().laser(b->index, port, on, call);
        if (r.ok())
            r = client().set_board_value(b->index, "port" + std::to_string(port) + ".ControlStatus",
                                         std::to_string(value));
        return status_of(r);
    }
    const FGSTATUS s = check(handle, call);
    if (s != FGSTATUS_OK)
        return s;
    std::lock_guard guard(lock_);
    // Stored locally without any effect on the rig.
    b->registers[address] = value;
    return FGSTATUS_OK;
}

// ---------------------------------------------------------------------------
// Values

FGSTATUS Runtime::get_value(std::int32_t handle, const char* name, std::int64_t* value,
                            std::string* text, const char* call) {
    if (name == nullptr)
        return FGSTATUS_INVALID_PARAMETER;
    // Camera handles are tried first and read from the camera feature table; anything else must be
    // an open grabber handle.
    if (const std::shared_ptr<Camera> cam = camera_of(handle)) {
        const FGSTATUS s = check(handle, call);
        if (s != FGSTATUS_OK)
            return s;
        return get_camera_grabber_value(*cam, name, value, text);
    }
    bool ok = false;
    const std::shared_ptr<Board> b = board_of(handle, &ok);
    if (!ok)
        return FGSTATUS_INVALID_HANDLE;
    // The name is looked up before the rig check, so an unknown name fails without a rig call.
    const Feature* f = find_feature(kBoardFeatures, name);
    if (f == nullptr || f->kind == Kind::Command)
        return FGSTATUS_UNKNOWN_VALUE;
    const FGSTATUS s = check(handle, call);
    if (s != FGSTATUS_OK)
        return s;
    std::lock_guard guard(lock_);
    std::int64_t number = 0;
    std::string shown;
    // Only ConnectionCommandPackets has a count among the channel values; the others read 0. For
    // example, 10 accesses on the channel with a reset taken at 7 reads 3.
    if (f->scope == Scope::Channel) {
        const std::int64_t channel = selector(*b, "ConnectionChannelSelector");
        // Command packets are the register accesses since the last reset.
        const std::string reset_key = "ConnectionStatisticsReset#" + std::to_string(channel);
        // count() is tried before operator[], so a read never inserts a key.
        const std::int64_t base = b->values.count(reset_key) ? b->values[reset_key].number : 0;
        number = std::strcmp(f->name, "ConnectionCommandPackets") == 0
                     ? static_cast<std::int64_t>(b->commands[channel & 7].load()) - base
                     : 0;
    } else {
        const auto it = b->values.find(scoped_key(*b, *f));
        if (it != b->values.end()) {
            number = it->second.number;
            shown = it->second.text;
        }
    }
    // Enumerations show their entry name and integers their decimal value; text features keep
    // their stored text.
    if (f->kind == Kind::Enum)
        shown = entry_name(f->entries, number);
    else if (f->kind == Kind::Int)
        shown = std::to_string(number);
    if (value)
        *value = number;
    if (text)
        *text = shown;
    return FGSTATUS_OK;
}

FGSTATUS Runtime::set_value(std::int32_t handle, const char* name, std::int64_t number,
                            const char* entry, const char* call) {
    if (name == nullptr)
        return FGSTATUS_INVALID_PARAMETER;
    if (const std::shared_ptr<Camera> cam = camera_of(handle)) {
        const FGSTATUS s = check(handle, call);
        if (s != FGSTATUS_OK)
            return s;
        return set_camera_value(*cam, name, number, entry);
    }
    bool ok = false;
    const std::shared_ptr<Board> b = board_of(handle, &ok);
    if (!ok)
        return FGSTATUS_INVALID_HANDLE;
    const Feature* f = find_feature(kBoardFeatures, name);
    if (f == nullptr || !f->writable)
        return FGSTATUS_UNKNOWN_VALUE;
    // An entry name is accepted only for enumerations, and is turned into its index before any
    // further checks.
    if (entry != nullptr) {
        if (f->kind != Kind::Enum)
            return FGSTATUS_INVALID_PARAMETER;
        const auto index = entry_index(f->entries, entry);
        if (!index)
            return FGSTATUS_UNKNOWN_VALUE;
        number = *index;
    } else if (f->kind == Kind::Enum) {
        // The explicit number < 0 test is needed because entry_name names the first entry for any
        // negative index.
        if (entry_name(f->entries, number).empty() || number < 0)
            return FGSTATUS_INVALID_PARAMETER;
    } else if (f->kind == Kind::Int && (number < f->min || number > f->max)) {
        return FGSTATUS_INVALID_PARAMETER;
    }
    const std::string n = f->name;
    // Checks the ranges that depend on the board: with 4 ports, channel and link must be at most 3
    // and the link mask below 1 << 4 = 16.
    if ((n == "ConnectionChannelSelector" || n == "ManualCameraFGLink") &&
        number >= static_cast<std::int64_t>(b->ports))
        return FGSTATUS_INVALID_PARAMETER;
    if (n == "PulseMessageLinkMaskEnable" && number >= (std::int64_t{1} << b->ports))
        return FGSTATUS_INVALID_PARAMETER;
    const FGSTATUS s = check(handle, call);
    if (s != FGSTATUS_OK)
        return s;
    std::lock_guard guard(lock_);
    // A reset stores the channel's current command count as the base that later reads subtract.
    if (n == "ConnectionStatisticsReset") {
        const std::int64_t channel = selector(*b, "ConnectionChannelSelector");
        b->values["ConnectionStatisticsReset#" + std::to_string(channel)].number =
            static_cast<std::int64_t>(b->commands[channel & 7].load());
        return FGSTATUS_OK;
    }
    // Stored under the scoped key: ManualCameraMode set while CameraSelector is 2 lands in
    // "ManualCameraMode#2".
    b->values[scoped_key(*b, *f)].number = number;
    return FGSTATUS_OK;
}

FGSTATUS Runtime::get_camera_grabber_value(Camera& camera, const std::string& name,
                                           std::int64_t* value, std::string* text) {
    // Camera values use their own table, so board-only names such as LineMode are unknown here.
    const Feature* f = find_feature(kCameraFeatures, name.c_str());
    if (f == nullptr || f->kind == Kind::Command)
        return FGSTATUS_UNKNOWN_VALUE;
    std::int64_t number = 0;
    {
        std::lock_guard guard(lock_);
        if (name == "PixelFormat") {
            number = camera.pixel_type;
        } else if (name == "ManualCameraFGLink") {
            // A selected channel beyond the camera's links reads -1.
            number = camera.channel < camera.links.size() ? camera.links[camera.channel] : -1;
        } else if (name == "ManualCameraChannelSelector") {
            number = camera.channel;
        } else if (name == "DropFrameCounter" || name == "RXFrameCounter" ||
                   name == "RXPacketCounter" || name == "DropPacketCounter") {
            // The counters are summed over all the camera's streams, each read under its stream
            // lock nested inside lock_.
            for (STREAM_HANDLE h : camera.streams) {
                const auto st = streams_.find(h);
                if (st == streams_.end())
                    continue;
                Stream& s = *st->second;
                std::lock_guard stream_guard(s.lock);
                // Each name picks one of the four stream counters, with DropPacketCounter as the
                // remaining case.
                number += name == "DropFrameCounter"  ? s.dropped_frames
                          : name == "RXFrameCounter"  ? s.rx_frames
                          : name == "RXPacketCounter" ? s.rx_packets
                                                      : s.dropped_packets;
            }
        } else if (const auto it = camera.values.find(name); it != camera.values.end()) {
            number = it->second.number;
        }
    }
    if (value)
        *value = number;
    // The text is always derived from the number, so Enum features give their entry name and all
    // others the decimal value.
    if (text)
        *text = f->kind == Kind::Enum ? entry_name(f->entries, number) : std::to_string(number);
    return FGSTATUS_OK;
}

FGSTATUS Runtime::set_camera_value(Camera& camera, const std::string& name, std::int64_t number,
                                   const char* entry) {
    const Feature* f = find_feature(kCameraFeatures, name.c_str());
    if (f == nullptr || !f->writable)
        return FGSTATUS_UNKNOWN_VALUE;
    if (entry != nullptr) {
        if (f->kind != Kind::Enum)
            return FGSTATUS_INVALID_PARAMETER;
        const auto index = entry_index(f->entries, entry);
        if (!index)
            return FGSTATUS_UNKNOWN_VALUE;
        number = *index;
    } else if (f->kind == Kind::Enum
                   ? entry_name(f->entries, number).empty() || number < 0
                   : f->kind == Kind::Int && (number < f->min || number > f->max)) {
        return FGSTATUS_INVALID_PARAMETER;
    }
    std::lock_guard guard(lock_);
    // The reset clears all four counters of every stream of this camera.
    if (name == "StatisticsCountersReset") {
        for (STREAM_HANDLE h : camera.streams)
            if (const auto st = streams_.find(h); st != streams_.end()) {
                Stream& s = *st->second;
                std::lock_guard stream_guard(s.lock);
                s.rx_frames = s.dropped_frames = s.rx_packets = s.dropped_packets = 0;
            }
        return FGSTATUS_OK;
    }
    // The channel selector lives in camera.channel rather than the value map, because
    // ManualCameraFGLink reads through it.
    if (name == "ManualCameraChannelSelector") {
        camera.channel = static_cast<std::uint32_t>(number);
        return FGSTATUS_OK;
    }
    camera.values[name].number = number;
    return FGSTATUS_OK;
}

FGSTATUS Runtime::camera_value(CAMHANDLE handle, const char* name, std::int64_t* value) {
    const std::shared_ptr<Camera> cam = camera_of(handle);
    if (!cam)
        return FGSTATUS_INVALID_HANDLE;
    if (name == nullptr || value == nullptr)
        return FGSTATUS_INVALID_PARAMETER;
    // Needs an open camera. Each call asks the rig through the camera's first link, so the answer
    // follows the camera's current settings.
    if (!cam->open)
        return FGSTATUS_WRONG_STATE;
    machine::FrameInfo info;
    const Result r =
        client().frame_info(cam->board->index, cam->links[0], info, "KYFG_GetCameraValueInt");
    if (!r.ok())
        return status_of(r);
    if (!info.link_up)
        return FGSTATUS_CAMERA_UNREACHABLE;
    const FrameSettings& s = info.settings;
    const auto layout = pixel_layout(s.pixel_type);
    const std::string n = name;
    // PayloadSize is row_bytes(width) times height, or 0 when the pixel type has no known layout;
    // other names are unknown.
    if (n == "Width")
        *value = s.width;
    else if (n == "Height")
        *value = s.height;
    else if (n == "PixelFormat")
        *value = s.pixel_type;
    else if (n == "PayloadSize")
        *value = layout ? static_cast<std::int64_t>(layout->row_bytes(s.width) * s.height) : 0;
    else
        return FGSTATUS_UNKNOWN_VALUE;
    return FGSTATUS_OK;
}

// ---------------------------------------------------------------------------
// Cameras

FGSTATUS Runtime::camera_scan(FGHANDLE handle, CAMHANDLE* cameras, int* count, const char* call) {
    bool ok = false;
    const std::shared_ptr<Board> b = board_of(handle, &ok);
    if (!ok)
        return FGSTATUS_INVALID_HANDLE;
    // On entry *count is the array's capacity; a null array is allowed only with a capacity of 0.
    if (count == nullptr || *count < 0 || (cameras == nullptr && *count > 0))
        return FGSTATUS_INVALID_PARAMETER;
    const FGSTATUS checked = check(handle, call);
    if (checked != FGSTATUS_OK)
        return checked;
    // The manual cameras set up on the board, each with its links.
    struct Wanted {
        int number;
        std::vector<std::uint32_t> links;
    };
    std::vector<Wanted> wanted;
    {
        std::lock_guard guard(lock_);
        // Four manual camera slots. A slot counts only with ManualCameraMode#k set to 1; its link
        // count is config >> 16 and its links come from the slot's FGLink keys, defaulting to port
        // 0.
        for (int k = 0; k < 4; ++k) {
            const std::string c = std::to_string(k);
            const auto mode = b->values.find("ManualCameraMode#" + c);
            if (mode == b->values.end() || mode->second.number != 1)
                continue;
            const std::int64_t config = b->values["ManualCameraConnectionConfig#" + c].number;
            const std::int64_t n = config >> 16;
            Wanted w{k, {}};
            // At most four links are taken, and repeated ports collapse. A camera whose distinct
            // links fall short of its count is skipped: two links both on port 0 give one distinct
            // link, so that camera is left out.
            for (std::int64_t i = 0; i < n && i < 4; ++i) {
                const auto link =
                    b->values.find("ManualCameraFGLink#" + c + "." + std::to_string(i));
                const std::uint32_t port =
                    link == b->values.end() ? 0 : static_cast<std::uint32_t>(link->second.number);
                if (std::find(w.links.begin(), w.links.end(), port) == w.links.end())
                    w.links.push_back(port);
            }
            if (static_cast<std::int64_t>(w.links.size()) == n)
                wanted.push_back(std::move(w));
        }
    }
    // A camera is found when its first link is up.
    std::vector<Wanted> found;
    for (Wanted& w : wanted) {
        LinkState state = LinkState::Down;
        std::uint32_t camera_port = machine::kNoCameraPort;
        // The rig is asked outside lock_ and must report the first link up with a camera attached.
        const Result r = client().link_state(b->index, w.links[0], state, &camera_port);
        if (r.ok() && state == LinkState::Up && camera_port != machine::kNoCameraPort)
            found.push_back(std::move(w));
    }
    std::lock_guard guard(lock_);
    int n = 0;
    for (Wanted& w : found) {
        CAMHANDLE h = 0;
        // A camera found again with the same links keeps its handle; otherwise the old camera,
        // with its streams and buffers, is forgotten and a new handle is issued.
        const auto existing = b->cameras.find(w.number);
        if (existing != b->cameras.end()) {
            const auto c = cameras_.find(existing->second);
            if (c != cameras_.end() && c->second->links == w.links)
                h = existing->second;
            else
                forget_camera_locked(existing->second);
        }
        if (h == 0) {
            auto cam = std::make_shared<Camera>();
            cam->handle = h = next_handle_++;
            cam->board = b;
            cam->number = w.number;
            cam->links = w.links;
            cameras_[h] = cam;
            b->cameras[w.number] = h;
        }
        // Handles past the capacity are not written, and *count ends as the smaller of found and
        // capacity.
        if (n < *count)
            cameras[n] = h;
        ++n;
    }
    *count = std::min(n, *count);
    return FGSTATUS_OK;
}

FGSTATUS Runtime::camera_open(CAMHANDLE handle) {
    const std::shared_ptr<Camera> cam = camera_of(handle);
    if (!cam)
        return FGSTATUS_INVALID_HANDLE;
    machine::FrameInfo info;
    const Result r =
        client().frame_info(cam->board->index, cam->links[0], info, "KYFG_CameraOpen2");
    if (!r.ok())
        return status_of(r);
    // Opening needs the first link up with a camera attached.
    if (!info.link_up || info.camera_port == machine::kNoCameraPort)
        return FGSTATUS_CAMERA_UNREACHABLE;
    std::lock_guard guard(lock_);
    cam->open = true;
    cam->pixel_type = info.settings.pixel_type;
    // The stream geometry starts as the lines this camera's links carry.
    const std::uint32_t ports = std::max<std::uint32_t>(info.settings.ports, 1);
    const std::uint32_t links = static_cast<std::uint32_t>(cam->links.size());
    // Only the first open fills the geometry, so values set later survive a close and reopen. For
    // example, height 1000 with 4 ports and 2 links gives 1000 * 2 / 4 = 500 lines; FifoThreshold
    // starts at 64 MiB.
    if (!cam->values.count("Width")) {
        cam->values["Width"].number = info.settings.width;
        cam->values["Height"].number = info.settings.height * std::min(links, ports) / ports;
        cam->values["FifoThreshold"].number = 64 << 20;
    }
    return FGSTATUS_OK;
}

FGSTATUS Runtime::camera_close(CAMHANDLE handle) {
    const std::shared_ptr<Camera> cam = camera_of(handle);
    if (!cam)
        return FGSTATUS_INVALID_HANDLE;
    const FGSTATUS checked = check(handle, "KYFG_CameraClose");
    if (checked != FGSTATUS_OK)
        return checked;
    std::vector<std::shared_ptr<Stream>> streams;
    {
        std::lock_guard guard(lock_);
        for (STREAM_HANDLE s : cam->streams)
            if (const auto st = streams_.find(s); st != streams_.end())
                streams.push_back(st->second);
    }
    // The streams are stopped outside lock_; the camera stays known and can be opened again.
    for (auto& s : streams)
        stop_stream(*s, true);
    std::lock_guard guard(lock_);
    cam->open = false;
    return FGSTATUS_OK;
}

FGSTATUS Runtime::camera_read(CAMHANDLE handle, std::uint64_t address, void* buffer,
                              std::uint32_t* size) {
    const std::shared_ptr<Camera> cam = camera_of(handle);
    if (!cam)
        return FGSTATUS_INVALID_HANDLE;
    // Needs an open camera; the access goes through the camera's first link.
    if (!cam->open)
        return FGSTATUS_WRONG_STATE;
    if (size == nullptr || buffer == nullptr || *size == 0)
        return FGSTATUS_INVALID_PARAMETER;
    const std::uint32_t n = std::min(*size, kMaxTransfer);
    const Result r = client().read(cam->board->index, cam->links[0], address,
                                   {static_cast<std::uint8_t*>(buffer), n}, "KYFG_CameraReadReg");
    // Counted as a command packet on the channel of the camera's first link, like a port access.
    ++cam->board->commands[cam->links[0] & 7];
    *size = r.ok() ? n : 0;
    return status_of(r);
}

FGSTATUS Runtime::camera_write(CAMHANDLE handle, std::uint64_t address, const void* buffer,
                               std::uint32_t* size) {
    const std::shared_ptr<Camera> cam = camera_of(handle);
    if (!cam)
        return FGSTATUS_INVALID_HANDLE;
    if (!cam->open)
        return FGSTATUS_WRONG_STATE;
    if (size == nullptr || buffer == nullptr || *size == 0)
        return FGSTATUS_INVALID_PARAMETER;
    // Capped at 512 bytes, with the same 60 second acknowledgement limit as port writes.
    const std::uint32_t n = std::min(*size, kMaxTransfer);
    const Result r = client().write(cam->board->index, cam->links[0], address,
                                    {static_cast<const std::uint8_t*>(buffer), n},
                                    kWindowAckLimitMs, "KYFG_CameraWriteReg");
    ++cam->board->commands[cam->links[0] & 7];
    *size = r.ok() ? n : 0;
    return status_of(r);
}

} // namespace qvr::sim::kaya_rt
