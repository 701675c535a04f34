// libSapClassBasic86.so of the simulated Sapera runtime: the class library's
// flat entry points (clhs/grabbers/dalsa/sapera_runtime.h) and, for
// libcorapi.so, the corapi calls. Behaviour and choices: sim/README.md,
// "Teledyne DALSA runtime".
//
// Vendor-call faults (qvr-camsim ctl callfault) are checked under the C++
// names: "SapManager::Open", "SapBuffer::Create", "SapAcqToBuf::Grab",
// "CorManControl", ...; constructors as "SapBuffer::SapBuffer" and
// "SapAcqToBuf::SapAcqToBuf". A fault makes a SapBool call return 0 with the
// fault's code as the last status, a count call return the code, a
// constructor return nothing and a corapi call return the code (0 counts as
// SAP_STATUS_DEVICE_ERROR). The per-image accessors (GetIndex, GetState,
// GetAddress, GetSpaceUsed, IsGrabbing) are not checked.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "common/number.h"
#include "sim/runtimes/dalsa/corapi_bridge.h"
#include "sim/runtimes/dalsa/diagnostics.h"
#include "sim/runtimes/dalsa/sapera_sim.h"

#define QVR_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace qvr::sim::sapera;
using qvr::sim::BoardConfig;
using qvr::sim::LinkState;
using qvr::sim::machine::kAnyBoard;
using qvr::sim::machine::kNoCameraPort;
using qvr::sim::rig::Status;

// Fixed address on the camera's port where the array feature's data is read and written; every get
// and set of the feature goes to this address.
constexpr std::uint64_t kCommandWindow = 0x40000;
// Port address from which SapAcqDevice_Create reads the camera's label.
constexpr std::uint64_t kAbrmModel = 0x0044;
// Byte count of that label read, so the label is at most 64 characters long.
constexpr std::size_t kAbrmText = 64;
// Upper bound on the image count that SapBuffer_Create accepts; a count of 0 or below is refused
// too.
constexpr int kMaxBuffers = 1024;
// Upper bound, 4 GiB, on the total bytes SapBuffer_Create will allocate for all images together.
constexpr std::uint64_t kMaxBufferBytes = std::uint64_t{4} << 30;
// Fallback for SapManager_GetVersionInfo when the first board server's config gives no
// "runtime_version".
constexpr const char* kRuntimeVersion = "8.70.0";

// Every entry point reaches the shared runtime state through this accessor rather than holding its
// own copy.
Runtime& rt() {
    return Runtime::get();
}

// Records the status for SapManager_GetLastStatus and returns 0, so any SapBool path can end with
// `return fail(...)`.
SapBool fail(SapStatus status) {
    set_last_status(status);
    return 0;
}

// Truncates rather than fails when the caller's buffer is short, and always terminates the text.
// Example: "System" with size 4 gives n = min(6, 3) = 3 and writes "Sys" plus a terminator. A null
// buffer or a size below 1 is an invalid parameter.
SapBool copy_text(const std::string& text, char* out, int size) {
    if (out == nullptr || size < 1)
        return fail(SAP_STATUS_INVALID_PARAMETER);
    // The size is at least 1 here, so size - 1 cannot go negative and one byte is always left for
    // the terminator.
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return 1;
}

// A config value that is missing, does not parse, or falls outside the int32 range reads as 0.
// Callers therefore see 0 lanes, 0 resources or generation 0 instead of an error.
int number_value(const BoardConfig& config, const char* key) {
    const auto v = qvr::parse_int(config.value(key), 0, INT32_MIN, INT32_MAX);
    return v ? static_cast<int>(*v) : 0;
}

// The board of a server index, or kAnyBoard (host, unknown).
std::uint32_t board_of(const std::shared_ptr<Machine>& m, int server) {
    // The server index is passed as given. An index that server() does not resolve ends in
    // kAnyBoard, which still lets a fault be checked without naming a board.
    const Machine::Server* s = m->server(server);
    return s != nullptr ? s->board : kAnyBoard;
}

// Only the acquisition and acquisition-device resource types have counts, taken from
// "acq_resources" and "cam_resources". Any other type counts as 0.
int resource_count(const BoardConfig& config, int type) {
    if (type == SAP_RESOURCE_ACQ)
        return number_value(config, "acq_resources");
    if (type == SAP_RESOURCE_ACQDEVICE)
        return number_value(config, "cam_resources");
    return 0;
}

// The command-window feature of a board's cameras: "CntrlCmd:<length>",
// "CntrlCmd" (512), "CntrlCom" or "none".
void parse_feature(const std::string& text, FeatureKind& kind, int& length) {
    // Reset first, so text that matches neither form leaves the board with no feature and a length
    // of 0.
    kind = FeatureKind::None;
    length = 0;
    // This is a prefix test, so "CntrlCmdX" also counts as CntrlCmd, with the default length of
    // 512.
    if (text.rfind("CntrlCmd", 0) == 0) {
        kind = FeatureKind::CntrlCmd;
        length = 512;
        // The length is read only when something follows the colon. "CntrlCmd:1024" gives 1024.
        // "CntrlCmd:" (size 9) and "CntrlCmd:abc" (which fails to parse) both keep 512, and so
        // does a value below 1.
        if (text.size() > 9 && text[8] == ':') {
            const auto n = qvr::parse_int(text.substr(9), 0, 1, 0x7FFFFFFF);
            if (n)
                length = static_cast<int>(*n);
        }
    } else if (text == "CntrlCom") {
        kind = FeatureKind::CntrlCom;
        length = 512;
    }
}

// The empty string for None is never matched against, because every caller rejects
// FeatureKind::None before comparing names.
const char* feature_name(FeatureKind kind) {
    return kind == FeatureKind::CntrlCmd   ? "CntrlCmd"
           : kind == FeatureKind::CntrlCom ? "CntrlCom"
                                           : "";
}

// A located acquisition's board and port: false (and the status) when the
// location names no port of a server.
bool locate(const std::shared_ptr<Machine>& m, SapLocation location, std::uint32_t& board,
            std::uint32_t& port) {
    // The location's resource index is used directly as the port number, and it must be below the
    // server's configured port count.
    const Machine::Server* s = m->server(location.server_index);
    if (s == nullptr || location.resource_index < 0 ||
        static_cast<std::uint32_t>(location.resource_index) >= s->config.ports) {
        set_last_status(SAP_STATUS_NOT_AVAILABLE);
        return false;
    }
    board = s->board;
    port = static_cast<std::uint32_t>(location.resource_index);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// SapManager

QVR_EXPORT SapBool SapManager_Open() {
    // Open and close are handled entirely by the runtime; they take no machine snapshot and make
    // no fault check here.
    return rt().open();
}

QVR_EXPORT SapBool SapManager_Close() {
    return rt().close();
}

QVR_EXPORT SapBool SapManager_GetVersionInfo(SapVersionInfo* info) {
    // Each call takes its own snapshot of the machine, so changes to the rig between calls are
    // seen on the next call.
    const auto m = rt().machine();
    if (rt().fault(m, kAnyBoard, "SapManager::GetVersionInfo"))
        return 0;
    if (info == nullptr)
        return fail(SAP_STATUS_INVALID_PARAMETER);
    // Index 0 is the host ("System"), so the version comes from the first board server at index 1
    // when there is one.
    const std::vector<Machine::Server> servers = m->servers();
    std::string text = servers.size() > 1 ? servers[1].config.value("runtime_version") : "";
    if (text.empty())
        text = kRuntimeVersion;
    // Parts missing from the text stay 0. Example: "8.70.0" scans 8, then 70, then 0; the text
    // then ends and the loop stops, so parts[3] stays 0 and the result is 8.70.0.0.
    std::int32_t parts[4] = {};
    std::string_view rest = text;
    for (std::int32_t& part : parts) {
        const qvr::NumberScan n = qvr::scan_uint(rest, 10);
        // Each part is clamped to INT32_MAX so that a very long digit run cannot wrap negative.
        part = static_cast<std::int32_t>(std::min<std::uint64_t>(n.value, INT32_MAX));
        rest.remove_prefix(n.used);
        // Anything other than a dot after a number ends the scan, and the parts not yet reached
        // keep 0.
        if (rest.empty() || rest.front() != '.')
            break;
        rest.remove_prefix(1);
    }
    *info = {parts[0], parts[1], parts[2], parts[3]};
    return 1;
}

QVR_EXPORT int SapManager_GetServerCount() {
    const auto m = rt().machine();
    // Count calls use fired(), which yields the fault's code as the return value; SapBool calls
    // use fault(), which sets the last status.
    if (const auto rc = rt().fired(m, kAnyBoard, "SapManager::GetServerCount"))
        return static_cast<int>(*rc);
    // At least 1 is reported, so the host server is counted even when the machine lists no
    // servers.
    return std::max<int>(1, static_cast<int>(m->servers().size()));
}

QVR_EXPORT SapBool SapManager_GetServerName(int server, char* name, int size) {
    const auto m = rt().machine();
    if (rt().fault(m, board_of(m, server), "SapManager::GetServerName"))
        return 0;
    // Server 0 is always named "System", without looking it up in the machine.
    if (server == 0)
        return copy_text("System", name, size);
    const Machine::Server* s = m->server(server);
    if (s == nullptr)
        return fail(SAP_STATUS_NOT_AVAILABLE);
    return copy_text(s->config.value("server_name"), name, size);
}

QVR_EXPORT SapBool SapManager_GetServerSerialNumber(int server, char* text, int size) {
    const auto m = rt().machine();
    if (rt().fault(m, board_of(m, server), "SapManager::GetServerSerialNumber"))
        return 0;
    const Machine::Server* s = m->server(server);
    if (s == nullptr)
        return fail(SAP_STATUS_NOT_AVAILABLE);
    // The serial is returned as decimal text, and it is truncated like any other copy_text result.
    return copy_text(std::to_string(s->config.serial), text, size);
}

QVR_EXPORT SapBool SapManager_ReadDeviceInfoValue(int server, const char* name, char* value,
                                                  int size) {
    const auto m = rt().machine();
    if (rt().fault(m, board_of(m, server), "SapManager::ReadDeviceInfoValue"))
        return 0;
    const Machine::Server* s = m->server(server);
    // "Video Lanes" is the only device-info name this call answers; any other name, or a null one,
    // gives NOT_AVAILABLE.
    if (s == nullptr || name == nullptr || std::strcmp(name, "Video Lanes") != 0)
        return fail(SAP_STATUS_NOT_AVAILABLE);
    return copy_text(s->config.value("video_lanes"), value, size);
}

QVR_EXPORT int SapManager_GetResourceCount(int server, int type) {
    const auto m = rt().machine();
    if (const auto rc = rt().fired(m, board_of(m, server), "SapManager::GetResourceCount"))
        return static_cast<int>(*rc);
    const Machine::Server* s = m->server(server);
    return s != nullptr ? resource_count(s->config, type) : 0;
}

QVR_EXPORT int SapManager_GetResourceCountByName(const char* server_name, int type) {
    const auto m = rt().machine();
    const std::vector<Machine::Server> servers = m->servers();
    int index = -1;
    // The loop does not stop at the first match, so the last server with the name wins. A null or
    // unknown name leaves index at -1, and the call then returns 0.
    for (std::size_t k = 1; k < servers.size() && server_name != nullptr; ++k)
        if (servers[k].config.value("server_name") == server_name)
            index = static_cast<int>(k);
    // Faults are checked under the same name as SapManager_GetResourceCount, so one callfault
    // covers both calls.
    if (const auto rc = rt().fired(m, board_of(m, index), "SapManager::GetResourceCount"))
        return static_cast<int>(*rc);
    return index > 0 ? resource_count(servers[static_cast<std::size_t>(index)].config, type) : 0;
}

QVR_EXPORT SapServerHandle SapManager_GetServerHandle(int server) {
    const auto m = rt().machine();
    const Machine::Server* s = m->server(server);
    if (s == nullptr) {
        set_last_status(SAP_STATUS_NOT_AVAILABLE);
        return nullptr;
    }
    SapStatus status = SAP_STATUS_OK;
    // The handle is given out only after the board opens; the open reports its own failure status,
    // and that status becomes the last status.
    if (!m->open_board(s->board, "SapManager::GetServerHandle", &status)) {
        set_last_status(status);
        return nullptr;
    }
    return server_handle(server);
}

QVR_EXPORT int SapManager_GetCommandTimeout() {
    return rt().command_timeout();
}

// Only positive timeouts are kept. The stored value later serves as the write time limit in the
// corapi port and feature writes.
QVR_EXPORT SapBool SapManager_SetCommandTimeout(int ms) {
    const auto m = rt().machine();
    if (rt().fault(m, kAnyBoard, "SapManager::SetCommandTimeout"))
        return 0;
    if (ms <= 0)
        return fail(SAP_STATUS_INVALID_PARAMETER);
    rt().set_command_timeout(ms);
    return 1;
}

QVR_EXPORT SapBool SapManager_InternalCommand(int server, std::uint32_t command, const void* in,
                                              int in_size, void* out, int out_size) {
    const auto m = rt().machine();
    const Machine::Server* s = m->server(server);
    if (s == nullptr)
        return fail(SAP_STATUS_NOT_AVAILABLE);
    if (rt().fault(m, s->board, "SapManager::InternalCommand"))
        return 0;
    // Only the device-parameter command is accepted, with an input of exactly the size of
    // SapPcieRequest and at least 4 bytes of output room. Anything else is an invalid parameter,
    // checked after the fault check.
    if (command != SAP_CTRL_DEVICE_PARAMETER || in == nullptr ||
        in_size != static_cast<int>(sizeof(SapPcieRequest)) || out == nullptr || out_size < 4)
        return fail(SAP_STATUS_INVALID_PARAMETER);
    SapPcieRequest request;
    // The request is copied out byte by byte, so the caller's input needs no particular alignment.
    std::memcpy(&request, in, sizeof request);
    std::uint32_t value = 0;
    if (request.request == SAP_REQ_PCIE_LANES)
        value = static_cast<std::uint32_t>(number_value(s->config, "pci_lanes"));
    else if (request.request == SAP_REQ_PCIE_GENERATION)
        value = static_cast<std::uint32_t>(number_value(s->config, "pci_generation"));
    else
        return fail(SAP_STATUS_INVALID_PARAMETER);
    // Exactly 4 bytes are written, which the out_size check above guarantees there is room for.
    std::memcpy(out, &value, sizeof value);
    return 1;
}

QVR_EXPORT SapStatus SapManager_GetLastStatus() {
    return last_status();
}

// ---------------------------------------------------------------------------
// SapAcquisition

QVR_EXPORT SapAcquisitionObj* SapAcquisition_New(SapLocation location) {
    // The allocation is non-throwing because an exception must not cross the C boundary; on
    // failure the caller gets null, and no last status is set.
    auto* obj = new (std::nothrow) SapAcquisitionObj;
    if (obj == nullptr)
        return nullptr;
    obj->p = std::make_shared<Acquisition>();
    // The acquisition keeps the machine snapshot from its creation and uses it for every later
    // call.
    obj->p->machine = rt().machine();
    obj->p->location = location;
    return obj;
}

namespace {

SapBool destroy_acquisition(Acquisition& a, const char* call) {
    // Holding the lock keeps created, board and port consistent with a concurrent Create or
    // SetLocation.
    std::lock_guard lock(a.lock);
    if (!a.created)
        return 1;
    const auto r = a.machine->client().release_port(a.board, a.port, call);
    // Only a call fault keeps the port claimed and the object created. Any other result of the
    // release still marks the acquisition as destroyed.
    if (r.status == Status::CallFault) {
        set_last_status(fault_status(r));
        return 0;
    }
    a.created = false;
    return 1;
}

} // namespace

QVR_EXPORT void SapAcquisition_Delete(SapAcquisitionObj* acq) {
    if (acq == nullptr)
        return;
    // The result is ignored, so the wrapper is freed even when the release was refused. The empty
    // call name differs from the "SapAcquisition::Destroy" name used by SapAcquisition_Destroy.
    destroy_acquisition(*acq->p, "");
    delete acq;
}

QVR_EXPORT SapBool SapAcquisition_SetLocation(SapAcquisitionObj* acq, SapLocation location) {
    if (acq == nullptr)
        return fail(SAP_STATUS_INVALID_HANDLE);
    std::lock_guard lock(acq->p->lock);
    // The location is fixed once the port is claimed; destroy the acquisition first to move it.
    if (acq->p->created)
        return fail(SAP_STATUS_RESOURCE_IN_USE);
    acq->p->location = location;
    return 1;
}

QVR_EXPORT SapBool SapAcquisition_Create(SapAcquisitionObj* acq) {
    if (acq == nullptr)
        return fail(SAP_STATUS_INVALID_HANDLE);
    Acquisition& a = *acq->p;
    std::lock_guard lock(a.lock);
    if (a.created)
        return 1;
    std::uint32_t board = 0, port = 0;
    if (!locate(a.machine, a.location, board, port))
        return 0;
    // The acquisition of a port belongs to one process.
    const auto r = a.machine->client().claim_port(board, port, "SapAcquisition::Create");
    if (!r.ok())
        return fail(status_of(r));
    // Board and port are stored only after a successful claim, so a failed Create leaves the old
    // values and created = false.
    a.board = board;
    a.port = port;
    a.created = true;
    return 1;
}

QVR_EXPORT SapBool SapAcquisition_Destroy(SapAcquisitionObj* acq) {
    if (acq == nullptr)
        return fail(SAP_STATUS_INVALID_HANDLE);
    return destroy_acquisition(*acq->p, "SapAcquisition::Destroy");
}

QVR_EXPORT SapBool SapAcquisition_SetParameter(SapAcquisitionObj* acq, std::uint32_t parameter,
                                               std::int32_t value, SapBool update_now) {
    (void)update_now;
    if (acq == nullptr)
        return fail(SAP_STATUS_INVALID_HANDLE);
    Acquisition& a = *acq->p;
    std::lock_guard lock(a.lock);
    // Faults are checked only once the acquisition is created, because only then does it have a
    // board. Before that, the parameter is just stored.
    if (a.created && rt().fault(a.machine, a.board, "SapAcquisition::SetParameter"))
        return 0;
    // The value is always kept on the object. It goes into the runtime's table, keyed by server
    // index and port, only while the port is claimed; QvrSimSaperaAcqParameter reads back from
    // that table.
    a.parameters[parameter] = value;
    if (a.created)
        rt().set_parameter(a.location.server_index, a.port, parameter, value);
    return 1;
}

QVR_EXPORT SapBool QvrSimSaperaAcqParameter(int server, int port, std::uint32_t parameter,
                                            std::int32_t* value) {
    // Answers from the runtime's table, keyed by server and port, and not from any acquisition
    // object. A pair that was never set gives NOT_AVAILABLE.
    const std::optional<std::int32_t> v = rt().parameter(server, port, parameter);
    if (!v || value == nullptr)
        return fail(SAP_STATUS_NOT_AVAILABLE);
    *value = *v;
    return 1;
}

// ---------------------------------------------------------------------------
// SapAcqDevice and SapFeature

QVR_EXPORT SapAcqDeviceObj* SapAcqDevice_New(SapLocation location, SapBool read_only) {
    (void)read_only;
    auto* obj = new (std::nothrow) SapAcqDeviceObj;
    if (obj == nullptr)
        return nullptr;
    obj->p = std::make_shared<AcqDevice>();
    obj->p->machine = rt().machine();
    obj->p->location = location;
    return obj;
}

QVR_EXPORT SapBool SapAcqDevice_Create(SapAcqDeviceObj* device) {
    if (device == nullptr)
        return fail(SAP_STATUS_INVALID_HANDLE);
    AcqDevice& d = *device->p;
    // Unlike the acquisition, the device takes no lock, and a second Create succeeds without any
    // further checks.
    if (d.created)
        return 1;
    std::uint32_t board = 0, port = 0;
    if (!locate(d.machine, d.location, board, port))
        return 0;
    // The device is the camera behind the port: it needs the link.
    LinkState state = LinkState::Down;
    std::uint32_t camera_port = kNoCameraPort;
    // A link that is not up, or a port with no camera behind it, fails the Create with NO_LINK,
    // even though the link query itself succeeded.
    const auto r =
        d.machine->client().link_state(board, port, state, &camera_port, "SapAcqDevice::Create");
    if (!r.ok())
        return fail(status_of(r));
    if (state != LinkState::Up || camera_port == kNoCameraPort)
        return fail(SAP_STATUS_NO_LINK);
    std::uint8_t model[kAbrmText] = {};
    d.label.clear();
    // A failed label read does not fail the Create; the label simply stays empty. strnlen bounds
    // the label at 64 bytes when the camera's text has no terminator.
    if (d.machine->client().read(board, port, kAbrmModel, model).ok())
        d.label.assign(reinterpret_cast<const char*>(model),
                       strnlen(reinterpret_cast<const char*>(model), sizeof model));
    // locate() has already shown that this server exists, so s is not null here.
    const Machine::Server* s = d.machine->server(d.location.server_index);
    parse_feature(s->config.value("command_feature"), d.feature, d.array_length);
    d.board = board;
    d.port = port;
    d.created = true;
    // Registering the shared device state gives the handle by which the corapi feature calls below
    // find this device.
    device->handle = rt().add_device(device->p);
    return 1;
}

namespace {

// `check` is false from Delete, so freeing the wrapper never waits on a fault; Destroy passes
// true.
SapBool destroy_device(SapAcqDeviceObj& device, bool check) {
    AcqDevice& d = *device.p;
    if (!d.created)
        return 1;
    if (check && rt().fault(d.machine, d.board, "SapAcqDevice::Destroy"))
        return 0;
    // The handle is unregistered before it is cleared, so the corapi calls can no longer resolve
    // it through rt().device.
    rt().remove_device(device.handle);
    device.handle = nullptr;
    d.created = false;
    return 1;
}

} // namespace

QVR_EXPORT void SapAcqDevice_Delete(SapAcqDeviceObj* device) {
    if (device == nullptr)
        return;
    destroy_device(*device, false);
    delete device;
}

QVR_EXPORT SapBool SapAcqDevice_Destroy(SapAcqDeviceObj* device) {
    if (device == nullptr)
        return fail(SAP_STATUS_INVALID_HANDLE);
    return destroy_device(*device, true);
}

QVR_EXPORT SapDeviceHandle SapAcqDevice_GetHandle(SapAcqDeviceObj* device) {
    return device != nullptr ? device->handle : nullptr;
}

QVR_EXPORT SapBool SapAcqDevice_GetLabel(SapAcqDeviceObj* device, char* label, int size) {
    if (device == nullptr || !device->p->created)
        return fail(SAP_STATUS_INVALID_HANDLE);
    return copy_text(device->p->label, label, size);
}

QVR_EXPORT SapBool SapAcqDevice_GetFeatureInfo(SapAcqDeviceObj* device, const char* name,
                                               SapFeatureObj* feature) {
    // The feature object must have been created with SapFeature_Create before the device can
    // describe it.
    if (device == nullptr || !device->p->created || feature == nullptr || !feature->f.created)
        return fail(SAP_STATUS_INVALID_HANDLE);
    const AcqDevice& d = *device->p;
    if (rt().fault(d.machine, d.board, "SapAcqDevice::GetFeatureInfo"))
        return 0;
    // A device has at most one feature, the command window named in its board config; any other
    // name gives NOT_AVAILABLE.
    if (name == nullptr || d.feature == FeatureKind::None ||
        std::strcmp(name, feature_name(d.feature)) != 0)
        return fail(SAP_STATUS_NOT_AVAILABLE);
    // Only a described feature answers GetType and GetArrayLength; until then those calls fail
    // with INVALID_PARAMETER.
    feature->f.described = true;
    feature->f.type = SAP_FEATURE_TYPE_ARRAY;
    feature->f.array_length = d.array_length;
    return 1;
}

QVR_EXPORT SapFeatureObj* SapFeature_New(SapLocation location) {
    auto* obj = new (std::nothrow) SapFeatureObj;
    if (obj != nullptr)
        obj->f.location = location;
    return obj;
}

QVR_EXPORT void SapFeature_Delete(SapFeatureObj* feature) {
    delete feature;
}

QVR_EXPORT SapBool SapFeature_Create(SapFeatureObj* feature) {
    if (feature == nullptr)
        return fail(SAP_STATUS_INVALID_HANDLE);
    const auto m = rt().machine();
    // The fault is checked against the board of the feature's own server index, or kAnyBoard when
    // that index has none.
    if (rt().fault(m, board_of(m, feature->f.location.server_index), "SapFeature::Create"))
        return 0;
    feature->f.created = true;
    return 1;
}

QVR_EXPORT SapBool SapFeature_Destroy(SapFeatureObj* feature) {
    if (feature == nullptr)
        return fail(SAP_STATUS_INVALID_HANDLE);
    // Rebuilds the feature from its location alone, so everything learned by Create and
    // GetFeatureInfo is discarded.
    feature->f = Feature{feature->f.location};
    return 1;
}

QVR_EXPORT SapBool SapFeature_GetType(SapFeatureObj* feature, int* type) {
    if (feature == nullptr || !feature->f.described || type == nullptr)
        return fail(SAP_STATUS_INVALID_PARAMETER);
    *type = feature->f.type;
    return 1;
}

QVR_EXPORT SapBool SapFeature_GetArrayLength(SapFeatureObj* feature, int* length) {
    if (feature == nullptr || !feature->f.described || length == nullptr)
        return fail(SAP_STATUS_INVALID_PARAMETER);
    *length = feature->f.array_length;
    return 1;
}

// ---------------------------------------------------------------------------
// SapBuffer

QVR_EXPORT SapBufferObj* SapBuffer_New(int count, int width, int height, std::uint32_t format,
                                       int type, SapLocation location) {
    (void)location;
    const auto m = rt().machine();
    // A constructor fault returns null, as the file's header states, and the last status is not
    // set here.
    if (rt().fault(m, kAnyBoard, "SapBuffer::SapBuffer"))
        return nullptr;
    auto* obj = new (std::nothrow) SapBufferObj;
    if (obj == nullptr)
        return nullptr;
    obj->p = std::make_shared<Buffers>();
    Buffers& b = *obj->p;
    // Count, size and format are stored unchecked; SapBuffer_Create validates them before it
    // allocates.
    b.count = count;
    b.width = width;
    b.height = height;
    b.format = format;
    b.type = type;
    // The pixel depth starts as bits 8 to 15 of the format, and SapBuffer_SetPixelDepth may later
    // lower it but not raise it.
    b.depth = static_cast<int>((format >> 8) & 0xFF);
    return obj;
}

namespace {

SapBool destroy_buffers(Buffers& b, bool check) {
    std::lock_guard lock(b.lock);
    if (!b.created)
        return 1;
    // Buffers that a created transfer is using are refused, and nothing is freed.
    if (b.users > 0)
        return fail(SAP_STATUS_RESOURCE_IN_USE); // a created transfer fills them
    if (check && rt().fault(rt().machine(), kAnyBoard, "SapBuffer::Destroy"))
        return 0;
    b.memory.reset();
    b.slots.clear();
    b.created = false;
    return 1;
}

// The member pointer lets width, height and depth share one rule: they can change only before
// Create, and only to values of 1 or more.
SapBool set_geometry(SapBufferObj* buffer, int Buffers::*field, int value) {
    if (buffer == nullptr)
        return fail(SAP_STATUS_INVALID_HANDLE);
    std::lock_guard lock(buffer->p->lock);
    if (buffer->p->created || value < 1)
        return fail(SAP_STATUS_INVALID_PARAMETER);
    buffer->p.get()->*field = value;
    return 1;
}

} // namespace

QVR_EXPORT void SapBuffer_Delete(SapBufferObj* buffer) {
    if (buffer == nullptr)
        return;
    // Buffers a transfer still fills stay with that transfer.
    destroy_buffers(*buffer->p, false);
    delete buffer;
}

QVR_EXPORT SapBool SapBuffer_SetWidth(SapBufferObj* buffer, int width) {
    return set_geometry(buffer, &Buffers::width, width);
}

QVR_EXPORT SapBool SapBuffer_SetHeight(SapBufferObj* buffer, int height) {
    return set_geometry(buffer, &Buffers::height, height);
}

QVR_EXPORT SapBool SapBuffer_SetPixelDepth(SapBufferObj* buffer, int bits) {
    // Checked before set_geometry. A null buffer falls through to that function's INVALID_HANDLE.
    if (buffer != nullptr && bits > static_cast<int>((buffer->p->format >> 8) & 0xFF))
        return fail(SAP_STATUS_INVALID_PARAMETER);
    return set_geometry(buffer, &Buffers::depth, bits);
}

QVR_EXPORT SapBool SapBuffer_Create(SapBufferObj* buffer) {
    if (buffer == nullptr)
        return fail(SAP_STATUS_INVALID_HANDLE);
    // The fault is checked before the lock and before the already-created test, so a fault fails
    // even a repeated Create.
    if (rt().fault(rt().machine(), kAnyBoard, "SapBuffer::Create"))
        return 0;
    Buffers& b = *buffer->p;
    std::lock_guard lock(b.lock);
    if (b.created)
        return 1;
    if ((b.format != SAP_FORMAT_MONO8 && b.format != SAP_FORMAT_MONO16) || b.count < 1 ||
        b.count > kMaxBuffers || b.width < 1 || b.height < 1)
        return fail(SAP_STATUS_INVALID_PARAMETER);
    // The product is taken in 64 bits, so a large image size times up to 1024 images cannot
    // overflow before it is compared with the 4 GiB limit.
    const std::uint64_t bytes =
        std::uint64_t{b.image_bytes()} * static_cast<std::uint64_t>(b.count);
    if (bytes > kMaxBufferBytes)
        return fail(SAP_STATUS_NO_MEMORY);
    // The trailing () zero-fills the memory, so images that were never filled read as black.
    b.memory.reset(new (std::nothrow) std::uint8_t[bytes]());
    if (!b.memory)
        return fail(SAP_STATUS_NO_MEMORY);
    // A slot is kept for each image, and the fill position and the read index both start at image
    // 0.
    b.slots.assign(static_cast<std::size_t>(b.count), Buffers::Slot{});
    b.index = 0;
    b.next_fill = 0;
    b.created = true;
    return 1;
}

QVR_EXPORT SapBool SapBuffer_Destroy(SapBufferObj* buffer) {
    if (buffer == nullptr)
        return fail(SAP_STATUS_INVALID_HANDLE);
    return destroy_buffers(*buffer->p, true);
}

QVR_EXPORT SapBool SapBuffer_Clear(SapBufferObj* buffer) {
    if (buffer == nullptr || !buffer->p->created)
        return fail(SAP_STATUS_INVALID_HANDLE);
    Buffers& b = *buffer->p;
    std::lock_guard lock(b.lock);
    // Both the image bytes and every slot are reset, so each image reads as unfilled again.
    std::memset(b.memory.get(), 0, b.image_bytes() * static_cast<std::size_t>(b.count));
    for (Buffers::Slot& s : b.slots)
        s = Buffers::Slot{};
    return 1;
}

QVR_EXPORT int SapBuffer_GetIndex(SapBufferObj* buffer) {
    if (buffer == nullptr)
        return 0;
    std::lock_guard lock(buffer->p->lock);
    return buffer->p->index;
}

// Moves the fill position as well as the index, so the next image is filled into the chosen slot.
QVR_EXPORT SapBool SapBuffer_SetIndex(SapBufferObj* buffer, int index) {
    if (buffer == nullptr)
        return fail(SAP_STATUS_INVALID_HANDLE);
    Buffers& b = *buffer->p;
    std::lock_guard lock(b.lock);
    if (!b.created || index < 0 || index >= b.count)
        return fail(SAP_STATUS_INVALID_PARAMETER);
    b.index = index;
    b.next_fill = index;
    return 1;
}

QVR_EXPORT SapBool SapBuffer_GetState(SapBufferObj* buffer, int index, std::uint32_t* state) {
    if (buffer == nullptr || state == nullptr)
        return fail(SAP_STATUS_INVALID_PARAMETER);
    Buffers& b = *buffer->p;
    std::lock_guard lock(b.lock);
    if (!b.created || index < 0 || index >= b.count)
        return fail(SAP_STATUS_INVALID_PARAMETER);
    *state = b.slots[static_cast<std::size_t>(index)].state;
    return 1;
}

QVR_EXPORT SapBool SapBuffer_GetAddress(SapBufferObj* buffer, int index, void** address) {
    if (buffer == nullptr || address == nullptr)
        return fail(SAP_STATUS_INVALID_PARAMETER);
    Buffers& b = *buffer->p;
    {
        std::lock_guard lock(b.lock);
        if (!b.created || index < 0 || index >= b.count)
            return fail(SAP_STATUS_INVALID_PARAMETER);
        *address = b.image(index);
        // Asking for a filled buffer's address takes it: the transfer may
        // move on (at time scale 0 it waits for this).
        const std::int64_t seq = b.slots[static_cast<std::size_t>(index)].seq;
        // A negative seq marks a slot that was never filled. A seq below the consumed mark was
        // taken before, so consumed only ever grows.
        if (seq < 0 || seq + 1 <= b.consumed)
            return 1;
        b.consumed = seq + 1;
    }
    // The waiters are notified after the lock is released, so a woken transfer can take the lock
    // at once.
    b.taken.notify_all();
    return 1;
}

QVR_EXPORT SapBool SapBuffer_GetSpaceUsed(SapBufferObj* buffer, int index, int* bytes) {
    if (buffer == nullptr || bytes == nullptr)
        return fail(SAP_STATUS_INVALID_PARAMETER);
    Buffers& b = *buffer->p;
    std::lock_guard lock(b.lock);
    if (!b.created || index < 0 || index >= b.count)
        return fail(SAP_STATUS_INVALID_PARAMETER);
    *bytes = static_cast<int>(
        std::min<std::size_t>(b.slots[static_cast<std::size_t>(index)].used, INT32_MAX));
    return 1;
}

QVR_EXPORT int SapBuffer_GetBytesPerPixel(SapBufferObj* buffer) {
    return buffer != nullptr ? buffer->p->bytes_per_pixel() : 0;
}

// ---------------------------------------------------------------------------
// SapAcqToBuf

namespace {

std::uint32_t board_of(const Transfer& t) {
    // The lock is needed because the acquisition's created flag and board change under Create and
    // Destroy on other threads.
    std::lock_guard lock(t.acquisition()->lock);
    return t.acquisition()->created ? t.acquisition()->board : kAnyBoard;
}

} // namespace

QVR_EXPORT SapAcqToBufObj* SapAcqToBuf_New(SapAcquisitionObj* acq, SapBufferObj* buffer,
                                           SapXferCallback callback, void* context) {
    if (acq == nullptr || buffer == nullptr) {
        set_last_status(SAP_STATUS_INVALID_HANDLE);
        return nullptr;
    }
    // As in board_of, an uncreated acquisition checks its fault against kAnyBoard.
    std::uint32_t board = kAnyBoard;
    {
        std::lock_guard lock(acq->p->lock);
        if (acq->p->created)
            board = acq->p->board;
    }
    if (rt().fault(acq->p->machine, board, "SapAcqToBuf::SapAcqToBuf"))
        return nullptr;
    auto* obj = new (std::nothrow) SapAcqToBufObj;
    if (obj == nullptr)
        return nullptr;
    // The transfer receives the shared acquisition and buffer states rather than the wrappers, so
    // those wrappers can be deleted while the transfer exists.
    obj->t = std::make_unique<Transfer>(acq->p, buffer->p, callback, context);
    return obj;
}

QVR_EXPORT void SapAcqToBuf_Delete(SapAcqToBufObj* xfer) {
    delete xfer;
}

QVR_EXPORT SapBool SapAcqToBuf_SetCallbackInfo(SapAcqToBufObj* xfer, SapXferCallback callback,
                                               void* context) {
    if (xfer == nullptr)
        return fail(SAP_STATUS_INVALID_HANDLE);
    if (rt().fault(xfer->t->acquisition()->machine, board_of(*xfer->t),
                   "SapAcqToBuf::SetCallbackInfo"))
        return 0;
    xfer->t->set_callback(callback, context);
    return 1;
}

QVR_EXPORT SapBool SapAcqToBuf_Create(SapAcqToBufObj* xfer) {
    if (xfer == nullptr)
        return fail(SAP_STATUS_INVALID_HANDLE);
    if (rt().fault(xfer->t->acquisition()->machine, board_of(*xfer->t), "SapAcqToBuf::Create"))
        return 0;
    return xfer->t->create() ? 1 : 0;
}

QVR_EXPORT SapBool SapAcqToBuf_Destroy(SapAcqToBufObj* xfer) {
    if (xfer == nullptr)
        return fail(SAP_STATUS_INVALID_HANDLE);
    if (rt().fault(xfer->t->acquisition()->machine, board_of(*xfer->t), "SapAcqToBuf::Destroy"))
        return 0;
    return xfer->t->destroy() ? 1 : 0;
}

QVR_EXPORT SapBool SapAcqToBuf_Grab(SapAcqToBufObj* xfer) {
    if (xfer == nullptr)
        return fail(SAP_STATUS_INVALID_HANDLE);
    // No fault is checked at this level, unlike Create, Destroy, Freeze and Wait.
    return xfer->t->grab() ? 1 : 0;
}

QVR_EXPORT SapBool SapAcqToBuf_Freeze(SapAcqToBufObj* xfer) {
    if (xfer == nullptr)
        return fail(SAP_STATUS_INVALID_HANDLE);
    if (rt().fault(xfer->t->acquisition()->machine, board_of(*xfer->t), "SapAcqToBuf::Freeze"))
        return 0;
    return xfer->t->freeze() ? 1 : 0;
}

QVR_EXPORT SapBool SapAcqToBuf_Wait(SapAcqToBufObj* xfer, int ms) {
    if (xfer == nullptr)
        return fail(SAP_STATUS_INVALID_HANDLE);
    if (rt().fault(xfer->t->acquisition()->machine, board_of(*xfer->t), "SapAcqToBuf::Wait"))
        return 0;
    // A wait that ends without success is reported as TIMEOUT, whatever the cause inside the
    // transfer.
    if (!xfer->t->wait(ms))
        return fail(SAP_STATUS_TIMEOUT);
    return 1;
}

QVR_EXPORT SapBool SapAcqToBuf_IsGrabbing(SapAcqToBufObj* xfer) {
    // Like the other per-image accessors, IsGrabbing makes no fault check, and a null transfer
    // reads as not grabbing.
    return xfer != nullptr && xfer->t->grabbing() ? 1 : 0;
}

// ---------------------------------------------------------------------------
// corapi, carried out here for libcorapi.so

namespace {

// Pairs the resolved server with the machine snapshot it was found in, so both come from the same
// snapshot.
struct PortOf {
    const Machine::Server* server = nullptr;
    std::shared_ptr<Machine> machine;
};

// The server behind a handle.
SapStatus server_of(SapServerHandle handle, PortOf& out) {
    out.machine = rt().machine();
    out.server = out.machine->server(server_index(handle));
    return out.server != nullptr ? SAP_STATUS_OK : SAP_STATUS_INVALID_HANDLE;
}

// Ports are numbered from 0 up to, but not including, the server's configured port count.
bool port_ok(const PortOf& p, std::uint32_t port) {
    return port < p.server->config.ports;
}

// Dispatches on the command, the exact input size and the request code in the second header word;
// the first word is always the port. Any input that matches none of the three request shapes is an
// invalid parameter.
SapStatus cor_man_control(SapServerHandle server, std::uint32_t command, const void* in,
                          std::uint32_t in_size, void* out, std::uint32_t out_size) {
    PortOf p;
    if (const SapStatus s = server_of(server, p); s != SAP_STATUS_OK)
        return s;
    if (in == nullptr || in_size < 12)
        return SAP_STATUS_INVALID_PARAMETER;
    std::uint32_t head[3];
    // All three request shapes share these three leading words, so they are read before the full
    // request is known.
    std::memcpy(head, in, sizeof head);
    const std::uint32_t port = head[0];
    const std::uint32_t board = p.server->board;
    qvr::sim::machine::MachineClient& client = p.machine->client();
    if (!port_ok(p, port))
        return SAP_STATUS_INVALID_PARAMETER;

    // Connect and disconnect only record a flag on the machine, after a fault check; reads and
    // writes below then require the flag to be set.
    if (command == SAP_CTRL_PORT_CONTROL && in_size == sizeof(SapPortConnectRequest) &&
        (head[1] == SAP_REQ_PORT_CONNECT || head[1] == SAP_REQ_PORT_DISCONNECT)) {
        const auto r = client.check_call(board, "CorManControl");
        if (r.status == Status::CallFault)
            return fault_status(r);
        p.machine->set_connected(board, port, head[1] == SAP_REQ_PORT_CONNECT);
        return SAP_STATUS_OK;
    }
    if (command == SAP_CTRL_PORT_CONTROL && in_size == sizeof(SapPortWriteRequest) &&
        head[1] == SAP_REQ_PORT_WRITE && head[2] == 24) {
        SapPortWriteRequest request;
        std::memcpy(&request, in, sizeof request);
        const auto* data = reinterpret_cast<const std::uint8_t*>(request.data);
        if (data == nullptr || request.length < 1 || request.length > SAP_MAX_PORT_ACCESS)
            return SAP_STATUS_INVALID_PARAMETER;
        if (!p.machine->connected(board, port))
            return SAP_STATUS_PORT_NOT_CONNECTED;
        // The runtime's command timeout is the write's time limit, and it is never below 1.
        const auto limit = static_cast<std::uint32_t>(std::max(rt().command_timeout(), 1));
        return status_of(client.write(board, port, request.address, {data, request.length}, limit,
                                      "CorManControl"));
    }
    if (command == SAP_CTRL_PORT_QUERY && in_size == sizeof(SapPortReadRequest) &&
        head[1] == SAP_REQ_PORT_READ && head[2] == 16) {
        SapPortReadRequest request;
        std::memcpy(&request, in, sizeof request);
        // Never more than the caller declared room for.
        if (out == nullptr || request.length < 1 || request.length > SAP_MAX_PORT_ACCESS ||
            request.length > out_size)
            return SAP_STATUS_INVALID_PARAMETER;
        if (!p.machine->connected(board, port))
            return SAP_STATUS_PORT_NOT_CONNECTED;
        return status_of(client.read(board, port, request.address,
                                     {static_cast<std::uint8_t*>(out), request.length},
                                     "CorManControl"));
    }
    return SAP_STATUS_INVALID_PARAMETER;
}

SapStatus cor_man_internal_cmd(SapServerHandle server, std::uint32_t command, const void* in,
                               std::uint32_t in_size, void* out, std::uint32_t out_size) {
    PortOf p;
    if (const SapStatus s = server_of(server, p); s != SAP_STATUS_OK)
        return s;
    // Only the lane-statistics query is handled: an exact-size request, at least 4 bytes of
    // output, a 4-byte value, a valid port and one of the two items.
    if (command != SAP_CTRL_PORT_QUERY || in == nullptr || in_size != sizeof(SapLaneStatsRequest) ||
        out == nullptr || out_size < 4)
        return SAP_STATUS_INVALID_PARAMETER;
    SapLaneStatsRequest request;
    std::memcpy(&request, in, sizeof request);
    if (request.request != SAP_REQ_LANE_STATS || request.size != 4 || !port_ok(p, request.port) ||
        (request.item != SAP_LANE_ITEM_LOCK && request.item != SAP_LANE_ITEM_ALIGN))
        return SAP_STATUS_INVALID_PARAMETER;
    LinkState state = LinkState::Down;
    std::uint32_t camera_port = kNoCameraPort;
    const auto r = p.machine->client().link_state(p.server->board, request.port, state,
                                                  &camera_port, "CorManInternalCmd");
    if (!r.ok())
        return status_of(r);
    // Lanes unlocked while the link is down; locked but not aligned while
    // it trains; both 0 once it is up.
    std::uint32_t value = 0;
    // A link that is neither down nor up shows lock 0 and align 1; a down link shows 1 for both
    // items.
    if (request.item == SAP_LANE_ITEM_LOCK)
        value = state == LinkState::Down ? 1 : 0;
    else
        value = state == LinkState::Up ? 0 : 1;
    std::memcpy(out, &value, sizeof value);
    return SAP_STATUS_OK;
}

// The device behind a handle and the feature it names.
SapStatus feature_of(SapDeviceHandle device, const char* name, std::shared_ptr<AcqDevice>& out) {
    // The shared pointer keeps the device state alive for the whole call, even if
    // SapAcqDevice_Destroy runs meanwhile.
    out = rt().device(device);
    if (!out)
        return SAP_STATUS_INVALID_HANDLE;
    if (name == nullptr || out->feature == FeatureKind::None ||
        std::strcmp(name, feature_name(out->feature)) != 0)
        return SAP_STATUS_NOT_AVAILABLE;
    return SAP_STATUS_OK;
}

SapStatus cor_acq_device_is_feature_available(SapDeviceHandle device, const char* name,
                                              SapBool* available) {
    const std::shared_ptr<AcqDevice> d = rt().device(device);
    if (!d)
        return SAP_STATUS_INVALID_HANDLE;
    // An unknown handle is reported before bad arguments; a feature that does not match gives
    // available = 0, not an error.
    if (name == nullptr || available == nullptr)
        return SAP_STATUS_INVALID_PARAMETER;
    const auto r = d->machine->client().check_call(d->board, "CorAcqDeviceIsFeatureAvailable");
    if (r.status == Status::CallFault)
        return fault_status(r);
    *available =
        d->feature != FeatureKind::None && std::strcmp(name, feature_name(d->feature)) == 0;
    return SAP_STATUS_OK;
}

SapStatus cor_acq_device_get_feature_value_by_name(SapDeviceHandle device, const char* name,
                                                   void* value, std::uint32_t size) {
    std::shared_ptr<AcqDevice> d;
    if (const SapStatus s = feature_of(device, name, d); s != SAP_STATUS_OK)
        return s;
    // The array feature reads the window from its first byte, whatever offset
    // the caller had in mind.
    if (value == nullptr || size < 1 || size > static_cast<std::uint32_t>(d->array_length) ||
        size > SAP_MAX_PORT_ACCESS)
        return SAP_STATUS_INVALID_PARAMETER;
    return status_of(d->machine->client().read(d->board, d->port, kCommandWindow,
                                               {static_cast<std::uint8_t*>(value), size},
                                               "CorAcqDeviceGetFeatureValueByName"));
}

SapStatus cor_acq_device_set_feature_value_by_name(SapDeviceHandle device, const char* name,
                                                   const void* value, std::uint32_t size) {
    std::shared_ptr<AcqDevice> d;
    if (const SapStatus s = feature_of(device, name, d); s != SAP_STATUS_OK)
        return s;
    if (value == nullptr || size < 1 || size > static_cast<std::uint32_t>(d->array_length) ||
        size > SAP_MAX_PORT_ACCESS)
        return SAP_STATUS_INVALID_PARAMETER;
    // The write uses the same command-timeout limit as the CorManControl port write, and it is
    // never below 1.
    const auto limit = static_cast<std::uint32_t>(std::max(rt().command_timeout(), 1));
    return status_of(d->machine->client().write(d->board, d->port, kCommandWindow,
                                                {static_cast<const std::uint8_t*>(value), size},
                                                limit, "CorAcqDeviceSetFeatureValueByName"));
}

// Aggregate initialisation is positional, so the order of these entries must follow the field
// order of QvrSimSaperaCorApi.
const QvrSimSaperaCorApi kCorApi = {
    cor_man_control,
    cor_man_internal_cmd,
    cor_acq_device_is_feature_available,
    cor_acq_device_get_feature_value_by_name,
    cor_acq_device_set_feature_value_by_name,
};

} // namespace

// libcorapi.so reaches the corapi calls through this one table, which is a static and therefore
// lives as long as the library is loaded.
QVR_EXPORT const QvrSimSaperaCorApi* QvrSimSaperaCorApiTable() {
    return &kCorApi;
}

// The exports have exactly the shapes the back-end binds.
#define QVR_CHECK_EXPORT(name) static_assert(std::is_same_v<decltype(&::name), name##_t>);
// Expands to one static_assert for each class entry point, so the build fails if any export's
// signature drifts from its _t type.
QVR_SAPERA_CLASS_ENTRY_POINTS(QVR_CHECK_EXPORT)
static_assert(std::is_same_v<decltype(&::QvrSimSaperaAcqParameter), QvrSimSaperaAcqParameter_t>);
