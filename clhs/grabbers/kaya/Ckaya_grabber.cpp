// Ckaya_grabber: opening and closing a KAYA board, its links, the camera
// set-up and scans, and the board mutex.
#include "clhs/grabbers/kaya/Ckaya_grabber.h"

#include "platform/clock.h"

#include <cstdio>

namespace qvr::clhs {

using namespace qvr::kaya;

namespace {

// Class name handed to the CCLHS_grabber base by the constructor.
constexpr const char* kClass = "Ckaya_grabber";

// Per-link counters that read_FEC_Counter logs once ConnectionChannelSelector has chosen a port;
// the order sets the order of the log lines.
const char* const kFecCounters[] = {"ConnectionRevisionPackets", "ConnectionCommandPackets",
                                    "ConnectionFECRxPackets", "ConnectionFECCorrectedPackets",
                                    "ConnectionFECCorruptedPackets"};

} // namespace

// Only stores its arguments; the board is opened later by Open. The address of waits is kept, so
// that object must outlive the grabber.
Ckaya_grabber::Ckaya_grabber(int grabber_index, Ckaya_lib* lib, const KayaMutexTimes& times,
                             qvr::Waits& waits)
    : CCLHS_grabber(grabber_index, kClass), lib_(lib), times_(times), waits_(&waits) {}

// The board is closed normally only when check_use_count allows it; otherwise the port threads are
// still ended and the board handle is given back without closing the cameras first.
Ckaya_grabber::~Ckaya_grabber() {
    if (is_open()) {
        if (check_use_count("Ckaya_grabber::~Ckaya_grabber: use_count %d return error") ==
            QVR_NOERROR) {
            close_board("~Ckaya_grabber");
        }
    }
    // The ports end their threads in their own destructors; a board still
    // open here (refused above) gives its handle back all the same.
    end_port_threads();
    // Reached with the board still open when the use count refused close_board or KYFG_Close
    // failed inside it; the lib_ checks guard a runtime whose entry points were never bound.
    if (is_open() && lib_ != nullptr && lib_->KYFG_Close != nullptr) {
        lib_->KYFG_Close(handle_);
        handle_ = 0;
    }
    // Ports are deleted last, after their threads have ended and the board handle is gone.
    delete_ports();
}

// Waits up to retries + 1 times for the named board mutex, each wait bounded by
// waits_->limit_ms(wait_ms). With retries 0, as every caller in this file passes, a single timeout
// returns QVR_ERROR_TIMEOUT; with retries 2 and wait_ms 500, three timeouts are logged as 500,
// 1000 and 1500 ms before the error.
ErrorWord Ckaya_grabber::request_grabber_mutex(int retries, int wait_ms) {
    // The mutex exists only between a successful Open and close_board, so no guarded sequence runs
    // on a closed board.
    if (!board_mutex_.valid()) {
        writelog(LOG_ERROR, "Ckaya_grabber::request_grabber_mutex: no board mutex");
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    std::uint32_t waited = 0;
    for (int attempt = 0;; ++attempt) {
        const platform::WaitResult r =
            board_mutex_.wait(waits_->limit_ms(static_cast<std::uint32_t>(wait_ms)));
        if (r == platform::WaitResult::Signaled) {
            return QVR_NOERROR;
        }
        // Any result other than Signaled or Timeout is logged as abandoned and still treated as
        // holding the mutex, so the caller goes on and must release it.
        if (r != platform::WaitResult::Timeout) {
            writelog(LOG_ERROR, "Ckaya_grabber::request_grabber_mutex: Kgrabber_%02d abandoned",
                     board_number);
            return QVR_NOERROR;
        }
        // Counts the requested wait_ms, not the possibly limited value, so the logged total is
        // nominal.
        waited += static_cast<std::uint32_t>(wait_ms);
        writelog(LOG_ERROR, "Ckaya_grabber::request_grabber_mutex: Kgrabber_%02d wait %u ms",
                 board_number, waited);
        if (attempt >= retries) {
            return clhs_error(QVR_ERROR_TIMEOUT);
        }
    }
}

// Returns QVR_ERROR_DRIVER_SYSERROR when there is no mutex as well as when releasing it fails.
ErrorWord Ckaya_grabber::release_grabber_mutex() {
    if (board_mutex_.valid() && board_mutex_.release()) {
        return QVR_NOERROR;
    }
    writelog(LOG_ERROR, "Ckaya_grabber::release_grabber_mutex: Kgrabber_%02d release failed",
             board_number);
    return QVR_ERROR_DRIVER_SYSERROR;
}

// Takes the handle as an argument so it can read both board values and camera values; the output
// is zeroed first, so a failed read leaves 0.
bool Ckaya_grabber::read_value(CAMHANDLE handle, const char* name, std::int64_t* value) {
    *value = 0;
    const FGSTATUS s = lib_->KYFG_GetGrabberValue(handle, name, value);
    if (s != FGSTATUS_OK) {
        writelog(LOG_ERROR, "Ckaya_grabber: read %s failed 0x%x", name, s);
        return false;
    }
    return true;
}

// Always writes to the board handle_; any runtime failure is logged and reported as
// QVR_ERROR_DRIVER_NODRIVER.
ErrorWord Ckaya_grabber::set_value(const char* name, std::int64_t value, const char* who) {
    const FGSTATUS s = lib_->KYFG_SetGrabberValueInt(handle_, name, value);
    if (s != FGSTATUS_OK) {
        writelog(LOG_ERROR, "Ckaya_grabber::%s: set %s to %lld failed 0x%x", who, name,
                 static_cast<long long>(value), s);
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    writelog(kLogDetail, "Ckaya_grabber::%s: set %s to %lld done", who, name,
             static_cast<long long>(value));
    return QVR_NOERROR;
}

// Like set_value, but chooses an enumeration entry by its name.
ErrorWord Ckaya_grabber::set_enum(const char* name, const char* entry, const char* who) {
    const FGSTATUS s = lib_->KYFG_SetGrabberValueEnum_ByValueName(handle_, name, entry);
    if (s != FGSTATUS_OK) {
        writelog(LOG_ERROR, "Ckaya_grabber::%s: set %s to %s failed 0x%x", who, name, entry, s);
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    writelog(kLogDetail, "Ckaya_grabber::%s: set %s to %s done", who, name, entry);
    return QVR_NOERROR;
}

// A second Open of an open board succeeds without doing anything. The low byte of flags is a first
// guess at the port count and the remaining bits become open_flags.
ErrorWord Ckaya_grabber::Open(int number, std::uint32_t flags) {
    if (is_open()) {
        writelog(LOG_INFO, "Ckaya_grabber::Open: grabber already opened return");
        return QVR_NOERROR;
    }
    if ((flags & KAYA_OPEN_SLAVE) != 0) {
        writelog(LOG_ERROR,
                 "Ckaya_grabber::Open: slave open not allowed with Kaya grabber return NOTINIT");
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    if (lib_ == nullptr || !lib_->loaded()) {
        writelog(LOG_ERROR, "Ckaya_grabber::Open: runtime not loaded");
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    // The board mutex is named after the board number, so every grabber object opening the same
    // board shares it. It is created before the handle is checked and closed again when KYFG_Open
    // fails.
    const FGHANDLE h = lib_->KYFG_Open(number);
    char name[32];
    std::snprintf(name, sizeof name, "Kgrabber_%02d", number);
    board_mutex_ = platform::Mutex::create(name);
    writelog(LOG_INFO, "Ckaya_grabber::Open: CreateMutex %s handle %d GetLastError() %d", name,
             board_mutex_.valid() ? 1 : 0, board_mutex_.error());
    if (h == kInvalidGrabber || h == 0) {
        writelog(LOG_ERROR, "Ckaya_grabber::Open: KYFG_Open(%d) failed", number);
        board_mutex_.close();
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    handle_ = h;
    // Example: flags 0x103 gives port_num 3 and open_flags 0x100. A readable MaxLinks then
    // replaces the 3.
    port_num = static_cast<std::int32_t>(flags & 0xFF);
    board_number = number;
    open_flags = flags & ~0xFFu;

    std::int64_t v = 0;
    if (read_value(handle_, "MaxLinks", &v)) {
        writelog(LOG_INFO, "Ckaya_grabber::Open: MaxLinks %lld", static_cast<long long>(v));
        port_num = static_cast<std::int32_t>(v);
    }
    // Clamps the port count to 0..4: MaxLinks 6 gives 4 and -1 gives 0.
    if (port_num < 0 || port_num > 4) {
        writelog(LOG_ERROR, "Ckaya_grabber::Open: %d ports, the board takes 4", port_num);
        port_num = port_num < 0 ? 0 : 4;
    }
    for (const char* key :
         {"DevicePciGeneration", "DevicePciLanes", "SerialNumber", "DeviceTemperature"}) {
        if (read_value(handle_, key, &v)) {
            writelog(LOG_INFO, "Ckaya_grabber::Open: %s %lld", key, static_cast<long long>(v));
            // Of the logged values only SerialNumber is kept, narrowed to 32 bits.
            if (std::string_view(key) == "SerialNumber") {
                serial_number = static_cast<std::int32_t>(v);
            }
        }
    }
    // size starts at 99 and the last byte is cleared again, so the buffer is terminated whatever
    // the runtime wrote.
    char firmware[100] = {};
    std::uint32_t size = 99;
    if (lib_->KYFG_GetGrabberValueStringCopy(handle_, "DeviceFirmwareVersion", firmware, &size) ==
        FGSTATUS_OK) {
        firmware[99] = '\0';
        writelog(LOG_INFO, "Ckaya_grabber::Open: DeviceFirmwareVersion %s", firmware);
    } else {
        writelog(LOG_ERROR, "Ckaya_grabber::Open: read DeviceFirmwareVersion failed");
    }
    // Failures of these two settings are only logged; Open goes on.
    set_value("SilentDiscoveryReg", 1, "Open");
    set_enum("PulseMessageMode", "Advanced", "Open");

    // Each link's statistics are reset under the board mutex. If the mutex cannot be had, the
    // reset is skipped but the ports are still created.
    if (request_grabber_mutex(0, times_.init_wait_ms) == QVR_NOERROR) {
        for (int p = 0; p < port_num; ++p) {
            if (set_value("ConnectionChannelSelector", p, "Open") == QVR_NOERROR) {
                set_value("ConnectionStatisticsReset", 1, "Open");
            }
        }
        release_grabber_mutex();
    }
    for (int p = 0; p < port_num; ++p) {
        // Each port's TTL line KY_TTL_<p> becomes an input; its source is disabled only when both
        // the selector and the mode were accepted.
        add_port(std::make_unique<Ckaya_grabber_port>(p, this));
        char line[24];
        std::snprintf(line, sizeof line, "KY_TTL_%1d", p);
        if (set_enum("LineSelector", line, "Open") == QVR_NOERROR &&
            set_enum("LineMode", "Input", "Open") == QVR_NOERROR) {
            set_enum("LineSource", "KY_DISABLED", "Open");
        }
    }
    for (int p = 0; p < port_num; ++p) {
        read_FEC_Counter(p);
    }
    return QVR_NOERROR;
}

// Runs under the board mutex because the channel selector is shared board state: selecting p and
// then reading the counters must not interleave with another selection. Returns the release result
// even when the selection failed.
ErrorWord Ckaya_grabber::read_FEC_Counter(int p) {
    if (!is_open()) {
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    const ErrorWord e = request_grabber_mutex(0, times_.init_wait_ms);
    if (e != QVR_NOERROR) {
        return e;
    }
    if (set_value("ConnectionChannelSelector", p, "read_FEC_Counter") == QVR_NOERROR) {
        for (const char* key : kFecCounters) {
            std::int64_t v = 0;
            if (read_value(handle_, key, &v)) {
                writelog(LOG_INFO, "Ckaya_grabber::read_FEC_Counter: port[%d.%d] %s %lld",
                         grabber_index, p, key, static_cast<long long>(v));
            }
        }
    }
    return release_grabber_mutex();
}

// Selects each port in turn and resets its statistics, skipping a port whose selection fails.
ErrorWord Ckaya_grabber::reset_FEC_Counters() {
    if (!is_open()) {
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    const ErrorWord e = request_grabber_mutex(0, times_.init_wait_ms);
    if (e != QVR_NOERROR) {
        return e;
    }
    for (int p = 0; p < port_num; ++p) {
        if (set_value("ConnectionChannelSelector", p, "reset_FEC_Counters") == QVR_NOERROR) {
            set_value("ConnectionStatisticsReset", 1, "reset_FEC_Counters");
        }
    }
    return release_grabber_mutex();
}

// Each port's acquisition thread is ended before its camera is closed. The port handles and the
// scanned camera_handles are cleared even when KYFG_CameraClose fails. Always returns QVR_NOERROR.
ErrorWord Ckaya_grabber::close_board(const char* who) {
    for (int p = 0; p < port_count(); ++p) {
        Ckaya_grabber_port* port = kaya_port(p);
        port->end_acquire_thread();
        if (port->camera_handle_ != 0) {
            if (lib_->KYFG_CameraClose(port->camera_handle_) == FGSTATUS_OK) {
                writelog(LOG_INFO, "Ckaya_grabber_port::Free_Port: KYFG_CameraClose() ok ");
            } else {
                writelog(LOG_ERROR, "Ckaya_grabber_port::Free_Port: KYFG_CameraClose() failed");
            }
            port->camera_handle_ = 0;
        }
    }
    for (CAMHANDLE& c : camera_handles) {
        c = 0;
    }
    // The mutex is closed before the board. handle_ is kept when KYFG_Close fails, which the
    // destructor's second close attempt relies on.
    board_mutex_.close();
    const FGSTATUS s = lib_->KYFG_Close(handle_);
    if (s == FGSTATUS_OK) {
        handle_ = 0;
    } else {
        writelog(LOG_ERROR, "Ckaya_grabber::%s: KYFG_Close() failed %d", who, static_cast<int>(s));
    }
    return QVR_NOERROR;
}

// Closing an unopened board succeeds; an open board still in use returns check_use_count's error
// and stays open.
ErrorWord Ckaya_grabber::Close() {
    if (!is_open()) {
        return QVR_NOERROR;
    }
    if (const ErrorWord e = check_use_count("Ckaya_grabber::Close: use_count %d return error");
        e != QVR_NOERROR) {
        return e;
    }
    return close_board("Close");
}

// Only starts the threads; wait_connection joins them and reads the results.
ErrorWord Ckaya_grabber::start_connection() {
    writelog(LOG_INFO, "Ckaya_grabber::start_connection: start port threads");
    for (int p = 0; p < port_count(); ++p) {
        const bool started = port(p)->start_connection_thread();
        writelog(LOG_INFO, "Ckaya_grabber::start_connection: port[%d.%d] thread %s", grabber_index,
                 p, started ? "started" : "not started");
    }
    return QVR_NOERROR;
}

ErrorWord Ckaya_grabber::wait_connection() {
    for (int p = 0; p < port_count(); ++p) {
        CCLHS_grabber_port* port = this->port(p);
        // Each port gets three link timeouts to finish its thread: a link_timeout_ms of 5000 gives
        // 15000, logged as 15.000s.
        const std::uint32_t limit = 3u * static_cast<std::uint32_t>(port->link_timeout_ms);
        const bool done = port->join_connection_thread(limit);
        writelog(done ? LOG_INFO : LOG_ERROR,
                 "Ckaya_grabber::wait_connection: port[%d.%d] wait for thread (%u.%03us) %s",
                 grabber_index, p, limit / 1000, limit % 1000, done ? "done" : "failed");
    }
    // Port ids are read only after all threads are joined, and only for connected ports.
    for (int p = 0; p < port_count(); ++p) {
        Ckaya_grabber_port* port = kaya_port(p);
        if (port->LinkState_Connected() == 0) {
            writelog(LOG_INFO, "Ckaya_grabber::wait_connection: port[%d.%d] not connected",
                     grabber_index, p);
            continue;
        }
        port->read_port_id();
        writelog(LOG_INFO, "Ckaya_grabber::wait_connection: port[%d.%d] m_port_id is %d",
                 grabber_index, p, port->port_id);
    }
    return QVR_NOERROR;
}

// First marks the given ports as owned by camera and as not merged. It then gives each connected
// port with any owner, from this call or an earlier one, the next camera index k in port order,
// one link per camera on FG link i. Stops at the first failed setting.
ErrorWord Ckaya_grabber::set_camera_single_ports(int camera, int n, const int* ports) {
    if (!is_open() || ports == nullptr || n < 0 || n > 4) {
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    for (int i = 0; i < n; ++i) {
        if (Ckaya_grabber_port* p = kaya_port(ports[i])) {
            p->scan_owner = camera;
            p->merged_camera = -1;
        }
    }
    ErrorWord e = request_grabber_mutex(0, times_.init_wait_ms);
    if (e != QVR_NOERROR) {
        return e;
    }
    const char* who = "set_camera_single_ports";
    bool ok = true;
    int k = 0;
    for (int i = 0; i < port_count() && ok; ++i) {
        Ckaya_grabber_port* p = kaya_port(i);
        if (p->scan_owner < 0 || p->LinkState_Connected() == 0) {
            continue;
        }
        std::int64_t config = 0;
        // Keeps the low 16 bits of the configuration and sets the link count above them to 1:
        // 0x20003 becomes 0x10003.
        ok = set_value("CameraSelector", k, who) == QVR_NOERROR &&
             set_value("ManualCameraMode", 1, who) == QVR_NOERROR &&
             read_value(handle_, "ManualCameraConnectionConfig", &config);
        if (ok) {
            writelog(LOG_INFO, "Ckaya_grabber::%s: camera %d ManualCameraConnectionConfig 0x%llx",
                     who, k, static_cast<unsigned long long>(config));
            ok = set_value("ManualCameraConnectionConfig", (config & 0xFFFF) | 0x10000, who) ==
                 QVR_NOERROR;
        }
        if (ok) {
            p->copy_thread_count = 1;
            ok = set_value("ManualCameraChannelSelector", 0, who) == QVR_NOERROR &&
                 set_value("ManualCameraFGLink", i, who) == QVR_NOERROR;
        }
        if (ok) {
            ++k;
        }
    }
    // The scan runs only when at least one camera was set up; count goes in as the capacity of
    // camera_handles and comes back as the number found, which becomes channel_count (0 on
    // failure).
    if (ok && k > 0) {
        int count = 4;
        const FGSTATUS s = lib_->KYFG_CameraScan(handle_, camera_handles, &count);
        ok = s == FGSTATUS_OK;
        channel_count = ok ? count : 0;
        writelog(ok ? LOG_INFO : LOG_ERROR, "Ckaya_grabber::%s: KYFG_CameraScan 0x%x count %d", who,
                 s, channel_count);
    }
    release_grabber_mutex();
    return ok ? QVR_NOERROR : QVR_ERROR_DRIVER_NODRIVER;
}

// Builds one camera from n links: CameraSelector camera % 4, link count n in bits 16 and up, and
// link i on FG link ports[i]. Example: n 2 and a configuration of 0x10005 write 0x20005.
ErrorWord Ckaya_grabber::set_camera_merged_ports(int camera, int n, const int* ports) {
    if (!is_open() || ports == nullptr || n < 1 || n > 4) {
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    ErrorWord e = request_grabber_mutex(0, times_.init_wait_ms);
    if (e != QVR_NOERROR) {
        return e;
    }
    const char* who = "set_camera_merged_ports";
    std::int64_t config = 0;
    bool ok = set_value("CameraSelector", camera % 4, who) == QVR_NOERROR &&
              set_value("ManualCameraMode", 1, who) == QVR_NOERROR &&
              read_value(handle_, "ManualCameraConnectionConfig", &config);
    if (ok) {
        ok =
            set_value("ManualCameraConnectionConfig",
                      (static_cast<std::int64_t>(n) << 16) | (config & 0xFFFF), who) == QVR_NOERROR;
    }
    for (int i = 0; i < n && ok; ++i) {
        ok = set_value("ManualCameraChannelSelector", i, who) == QVR_NOERROR &&
             set_value("ManualCameraFGLink", ports[i], who) == QVR_NOERROR;
        // Every listed port records the merged camera and copies with n threads.
        if (Ckaya_grabber_port* p = kaya_port(ports[i])) {
            p->copy_thread_count = n;
            p->scan_owner = camera;
            p->merged_camera = camera;
        }
    }
    if (ok) {
        int count = 4;
        const FGSTATUS s = lib_->KYFG_CameraScan(handle_, camera_handles, &count);
        ok = s == FGSTATUS_OK;
        // The number of handles found becomes camera_count, which scan_camera_merged walks.
        camera_count = ok ? count : 0;
        for (int k = 0; k < camera_count; ++k) {
            writelog(LOG_INFO, "Ckaya_grabber::%s: camHandle[%d] 0x%x", who, k, camera_handles[k]);
        }
        if (!ok) {
            writelog(LOG_ERROR, "Ckaya_grabber::%s: KYFG_CameraScan failed 0x%x", who, s);
        }
    }
    release_grabber_mutex();
    return ok ? QVR_NOERROR : QVR_ERROR_DRIVER_NODRIVER;
}

// Sets user-controlled transfer and the packing chosen at Open by KAYA_OPEN_UNPACKED; only the
// packing result is logged. Without counters only the first two values, DropPacketCounter and
// FifoThreshold, are read.
void Ckaya_grabber::configure_camera_handle(CAMHANDLE camera, bool counters) {
    const bool unpacked = (open_flags & KAYA_OPEN_UNPACKED) != 0;
    lib_->KYFG_SetGrabberValueEnum_ByValueName(camera, "TransferControlMode", "UserControlled");
    const FGSTATUS s = lib_->KYFG_SetGrabberValueEnum_ByValueName(
        camera, "PackedDataMode", unpacked ? "Unpacked" : "Packed_RowAligned32");
    writelog(s == FGSTATUS_OK ? LOG_INFO : LOG_ERROR,
             "Ckaya_grabber: camHandle 0x%x PackedDataMode %s 0x%x", camera,
             unpacked ? "Unpacked" : "Packed_RowAligned32", s);
    const char* const all[] = {"DropPacketCounter",   "FifoThreshold", "RevisionPackets",
                               "CommandPackets",      "FEC_RXPackets", "FEC_CorrectedPackets",
                               "FEC_CorruptedPackets"};
    for (std::size_t i = 0; i < (counters ? std::size(all) : 2u); ++i) {
        std::int64_t v = 0;
        if (read_value(camera, all[i], &v)) {
            writelog(LOG_INFO, "Ckaya_grabber: camHandle 0x%x %s %lld%s", camera, all[i],
                     static_cast<long long>(v), i == 1 ? " bytes" : "");
            // FifoThreshold is also logged in MB by shifting out 20 bits: 8388608 bytes gives 8.
            if (i == 1) {
                writelog(LOG_INFO, "Ckaya_grabber: camHandle 0x%x FifoThreshold %lld MB", camera,
                         static_cast<long long>(v >> 20));
            }
        }
    }
}

// Walks the ports in the same order as set_camera_single_ports, so the k-th connected owned port
// takes camera_handles[k]. The index advances before a failed open is skipped, which keeps later
// ports aligned with their handles.
ErrorWord Ckaya_grabber::scan_camera_linear() {
    if (!is_open()) {
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    const ErrorWord e = request_grabber_mutex(0, times_.init_wait_ms);
    if (e != QVR_NOERROR) {
        return e;
    }
    int k = 0;
    for (int i = 0; i < port_count() && k < channel_count; ++i) {
        Ckaya_grabber_port* p = kaya_port(i);
        if (p->scan_owner < 0 || p->LinkState_Connected() == 0) {
            continue;
        }
        const int index = k++;
        const CAMHANDLE camera = camera_handles[index];
        const FGSTATUS s = lib_->KYFG_CameraOpen2(camera, nullptr);
        if (s != FGSTATUS_OK) {
            writelog(LOG_ERROR,
                     "Ckaya_grabber::scan_camera_linear: KYFG_CameraOpen2(0x%x) failed 0x%x",
                     camera, s);
            continue;
        }
        std::int64_t link = -1;
        // The handle is given to the port the camera reports on its channel 0, and only when that
        // link is a valid port index.
        if (lib_->KYFG_SetGrabberValueInt(camera, "ManualCameraChannelSelector", 0) ==
                FGSTATUS_OK &&
            read_value(camera, "ManualCameraFGLink", &link) && link >= 0 && link < port_count()) {
            kaya_port(static_cast<int>(link))->camera_handle_ = camera;
            writelog(LOG_INFO, "Ckaya_port[%d]->camHandle set to camHandle[%d] 0x%x",
                     static_cast<int>(link), index, camera);
        }
        configure_camera_handle(camera, true);
    }
    return release_grabber_mutex();
}

ErrorWord Ckaya_grabber::scan_camera_merged() {
    if (!is_open()) {
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    const ErrorWord e = request_grabber_mutex(0, times_.init_wait_ms);
    if (e != QVR_NOERROR) {
        return e;
    }
    // Also stops at 4 handles, the capacity passed to the scan.
    for (int k = 0; k < camera_count && k < 4; ++k) {
        const CAMHANDLE camera = camera_handles[k];
        const FGSTATUS s = lib_->KYFG_CameraOpen2(camera, nullptr);
        if (s != FGSTATUS_OK) {
            writelog(LOG_ERROR,
                     "Ckaya_grabber::scan_camera_merged: KYFG_CameraOpen2(0x%x) failed 0x%x",
                     camera, s);
            continue;
        }
        // The handle belongs to the master port of this camera: the port of
        // its first link, not every port that reads port id 0.
        std::int64_t link = -1;
        if (lib_->KYFG_SetGrabberValueInt(camera, "ManualCameraChannelSelector", 0) ==
                FGSTATUS_OK &&
            read_value(camera, "ManualCameraFGLink", &link) && link >= 0 && link < port_count() &&
            kaya_port(static_cast<int>(link))->port_id == 0) {
            kaya_port(static_cast<int>(link))->camera_handle_ = camera;
            writelog(LOG_INFO, "set Master Ckaya_port[%d]->camHandle to camHandle[%d] 0x%x",
                     static_cast<int>(link), k, camera);
        } else {
            writelog(
                LOG_ERROR,
                "Ckaya_grabber::scan_camera_merged: camHandle[%d] 0x%x link %lld is no master port",
                k, camera, static_cast<long long>(link));
        }
        // Merged cameras get the packing settings but only the two FIFO values, not the link
        // counters.
        configure_camera_handle(camera, false);
    }
    return release_grabber_mutex();
}

} // namespace qvr::clhs
