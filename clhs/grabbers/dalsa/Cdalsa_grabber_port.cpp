/*
 * Drives one port of a Sapera frame grabber. It moves camera register data either over a raw port
 * transport or, for addresses inside a command window, through a device feature, and it reads link
 * state from lane statistics. It also builds and runs the acquisition, buffer and transfer objects
 * that fill image memory. The transfer callback pushes each filled buffer index onto a ring queue
 * under queue_lock_ and sets image_in_event_; set_acquire_buffer copies a queued image at once,
 * and poll_image waits on that event for the acquire thread. A port mutex, with a mark naming the
 * thread that holds it, serialises window accesses, size changes and grab start and stop.
 * set_acquire_size needs the acquisition from setup_Acq, and start_acquisition needs the buffers
 * and transfer that set_acquire_size builds; Free_Port destroys all of them.
 */
#include "clhs/grabbers/dalsa/Cdalsa_grabber.h"

#include "common/qvr_telegram.h"
#include "platform/clock.h"
#include "platform/thread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace qvr::clhs {

using namespace sapera;

namespace {

// Class name handed to the base constructor.
constexpr const char* kClass = "Cdalsa_grabber_port";
// Start of the command window. in_window accepts addresses from here up to, but not including,
// this value plus window_length_; with a length of 512 that is 0x40000 to 0x401FF.
constexpr std::uint64_t kCommandWindow = 0x40000;
// write_mem stores the first 16-bit word of the last telegram written to the window in m_last_com.
// For this code and kSetValidation, read_mem can return a fixed answer and write_mem treats a
// failed raw write as done.
constexpr std::uint16_t kEraseFlash = telegram::ERASEFLASH;
constexpr std::uint16_t kSetValidation = telegram::SET_FW_VALIDATION_STATUS;
// A raw read or write that takes longer than this many milliseconds is logged at info level.
constexpr double kSlowAccessMs = 50.0;
// Time in milliseconds that stop_acquisition lets m_Xfer->Wait take after Freeze.
constexpr int kStopWaitMs = 200;
// Longest single wait in poll_image before it returns with no image, so the acquire thread regains
// control at least this often.
constexpr std::uint32_t kPollStepMs = 500;
// Bits in acquire_flags_ that are set only while start_acquisition or stop_acquisition runs; each
// method clears its own bit on every path before it returns.
constexpr std::int32_t kStarting = 0x40;
constexpr std::int32_t kStopping = 0x80;
constexpr ErrorWord kWrongValue = clhs_error(QVR_ERROR_WRONGVALUE); // 0xA0332001
constexpr ErrorWord kNoBuffers = clhs_error(QVR_ERROR_NOMEMORY);    // 0xA0332003
constexpr ErrorWord kTimeout = clhs_error(QVR_ERROR_TIMEOUT);       // 0xA0332005

// The camera's good answers to ERASEFLASH and SET_FW_VALIDATION_STATUS, made
// up while the raw transport cannot reach the camera.
constexpr std::uint8_t kEraseAnswer[17] = {0x83, 0x10, 17, 0, 0, 0, 0, 0,   0,
                                           0,    0,    0,  0, 0, 0, 0, 0xA4};
constexpr std::uint8_t kValidationAnswer[19] = {0x84, 0x11, 19, 0, 1, 0, 0, 0, 0,   0,
                                                0,    0,    0,  0, 0, 0, 0, 0, 0xA9};

// Builds the link wait rules handed to the base constructor; only l1, l2 and l2_needs_connected
// are set here, and everything else keeps the defaults of LinkWaitRules.
LinkWaitRules dalsa_link_rules() {
    LinkWaitRules rules;
    // L1: up to 5 polls, a pause after each; ends on time or 3 connected readings in a row.
    rules.l1 = LinkPhaseRules{5, false, 1, 3, false, false};
    // L2: up to 5 polls, each after a pause; ends on half the time or the first connected reading.
    rules.l2 = LinkPhaseRules{5, true, 2, 1, false, false};
    rules.l2_needs_connected = false;
    return rules;
}

// Converts the performance counter ticks elapsed since start into milliseconds. For example,
// 5,000,000 ticks at a frequency of 10,000,000 per second gives 500.0.
double ms_since(std::uint64_t start) {
    return static_cast<double>(platform::performance_counter() - start) * 1000.0 /
           static_cast<double>(platform::performance_frequency());
}

// Reads four bytes most significant first: the bytes 12 34 56 78 give 0x12345678. Register values
// on the raw transport are handled in this byte order.
std::uint32_t load_be32(const std::uint8_t* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

// Shortens a pointer to an unsigned value so that the mutex can be named with %x in the log lines;
// on 64-bit builds only the low bits remain.
unsigned tag_of(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p));
}

} // namespace

// Appends to the ring. When it is full, it first copies the entries into a ring twice the size,
// oldest first from head_, and restarts at 0. For example, with a size of 4, head_ 3 and count_ 4,
// the new ring starts with the entries at 3, 0, 1 and 2. ring_ must start with a nonzero size,
// because growth doubles it and every index wraps modulo it.
void BufferIndexQueue::push_back(std::int32_t index) {
    if (count_ == ring_.size()) {
        std::vector<std::int32_t> grown(ring_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i) {
            grown[i] = ring_[(head_ + i) % ring_.size()];
        }
        ring_.swap(grown);
        head_ = 0;
    }
    // The tail slot is head_ plus count_, wrapped; after growth this is simply slot count_.
    ring_[(head_ + count_) % ring_.size()] = index;
    ++count_;
}

// Removing from an empty queue does nothing.
void BufferIndexQueue::pop_front() {
    if (count_ > 0) {
        head_ = (head_ + 1) % ring_.size();
        --count_;
    }
}

// Sets up the port with the rules from dalsa_link_rules and keeps a reference to its grabber,
// which must outlive the port because server(), board_open and the mutex wait time all read from
// it.
Cdalsa_grabber_port::Cdalsa_grabber_port(int port_index_, Cdalsa_grabber& grabber,
                                         qvr::Waits& waits)
    : CCLHS_grabber_port(grabber.grabber_index, port_index_, kClass, dalsa_link_rules(), waits),
      grabber_(grabber) {
    // Ten buffers by default. allocate_buffers creates this many, and take_queued and
    // set_acquire_buffer use the same number as the queue's overrun limit.
    act_bufnum = 10;
    pixel_type = 0x01100007; // Mono16
    answer_zero_without_thread = true;
    runtime_unpacks_pixels = true;
}

Cdalsa_grabber_port::~Cdalsa_grabber_port() {
    // The threads call into this object: they end before it goes.
    join_connection_thread(platform::kWaitInfinite);
    // Free_Port also ends the acquire thread, which stops the grab before the Sapera objects are
    // destroyed.
    Free_Port();
}

void Cdalsa_grabber_port::log_last_status(const char* operation) {
    writelog(LOG_ERROR, "%s: %s SapManager::GetLastStatus 0x%x", operation, port_name,
             SapManager::GetLastStatus());
}

// const_cast is needed only because server_handle is called through a const reference; the port
// counts as open when the grabber is open and has a server handle.
bool Cdalsa_grabber_port::board_open() const {
    return grabber_.is_open() && const_cast<Cdalsa_grabber&>(grabber_).server_handle() != nullptr;
}

SapServerHandle Cdalsa_grabber_port::server() {
    return grabber_.server_handle();
}

// A negative window_length_ counts as 0 and makes the window empty, so every address then goes to
// the raw transport.
bool Cdalsa_grabber_port::in_window(std::uint64_t address) const {
    return address >= kCommandWindow &&
           address < kCommandWindow + static_cast<std::uint64_t>(std::max(window_length_, 0));
}

// ---------------------------------------------------------------------------
// Link

ErrorWord Cdalsa_grabber_port::query_link_state(LinkReading* reading) {
    // Asks the board for two lane statistics of this port, lock and then align. The port counts as
    // connected only when both queries succeed and both return 0.
    SapServerHandle sh = server();
    SapLaneStatsRequest request;
    request.port = static_cast<std::uint32_t>(port_index);
    // The nonzero start values mean that an answer the driver never wrote reads as not connected.
    std::uint32_t data4 = 0xABCD;
    std::uint32_t data5 = 0xABCD;
    request.item = SAP_LANE_ITEM_LOCK;
    SapStatus status =
        CorManInternalCmd(sh, SAP_CTRL_PORT_QUERY, &request, sizeof request, &data4, sizeof data4);
    // The align query is made only when the lock query succeeded; otherwise status carries the
    // first failure into the log and the result.
    if (status == SAP_STATUS_OK) {
        request.item = SAP_LANE_ITEM_ALIGN;
        status = CorManInternalCmd(sh, SAP_CTRL_PORT_QUERY, &request, sizeof request, &data5,
                                   sizeof data5);
    }
    if (status != SAP_STATUS_OK) {
        writelog(LOG_ERROR,
                 "Cdalsa_grabber_port::LinkState_Connected: CORHW_USER_DEVICE_PRM_GET_LANES_STATS "
                 "Error status = 0x%x",
                 status);
    }
    // A failed query reads as not connected, never as a failed wait.
    const bool connected = status == SAP_STATUS_OK && data4 == 0 && data5 == 0;
    writelog(kLogDetail,
             "Cdalsa_grabber_port::LinkState_Connected: port[%d.%d] GET_LANES_STATS data4 0x%04x "
             "data5 0x%04x %s",
             grabber_index, port_index, data4, data5, connected ? "CONNECTED" : "NOT_CONNECTED");
    reading->state = connected ? LinkClass::Connected : LinkClass::Disconnected;
    reading->name = connected ? "PORT_CONNECTED" : "PORT_DISCONNECTED";
    return QVR_NOERROR;
}

// ---------------------------------------------------------------------------
// Raw register transport

SapStatus Cdalsa_grabber_port::PortConnect(SapServerHandle sh, int port) {
    // Connecting is skipped while td_port_connected is set, and the flag is set only after the
    // driver reports success, so a failed connect can simply be tried again.
    if (td_port_connected.load()) {
        return SAP_STATUS_OK;
    }
    SapPortConnectRequest request;
    request.port = static_cast<std::uint32_t>(port);
    request.request = SAP_REQ_PORT_CONNECT;
    const SapStatus status =
        CorManControl(sh, SAP_CTRL_PORT_CONTROL, &request, sizeof request, nullptr, 0);
    if (status == SAP_STATUS_OK) {
        td_port_connected.store(true);
        writelog(kLogDetail, "Camera Port Connect done td_port_connected %d", 1);
    } else {
        writelog(LOG_ERROR, "Camera Port Connect Error status 0x%x", status);
    }
    return status;
}

// Mirror of PortConnect: it does nothing while the port is not marked connected, and it clears the
// mark only after a successful disconnect.
SapStatus Cdalsa_grabber_port::PortDisconnect(SapServerHandle sh, int port) {
    if (!td_port_connected.load()) {
        return SAP_STATUS_OK;
    }
    SapPortConnectRequest request;
    request.port = static_cast<std::uint32_t>(port);
    request.request = SAP_REQ_PORT_DISCONNECT;
    const SapStatus status =
        CorManControl(sh, SAP_CTRL_PORT_CONTROL, &request, sizeof request, nullptr, 0);
    if (status == SAP_STATUS_OK) {
        td_port_connected.store(false);
        writelog(kLogDetail, "Camera Port Disconnect done td_port_connected %d", 0);
    } else {
        writelog(LOG_ERROR, "Camera Port Disconnect Error status 0x%x", status);
    }
    return status;
}

// Reads length bytes at address into buffer. When the port was not connected beforehand, it
// connects just for this read and disconnects afterwards; a port that was already connected is
// left connected.
SapStatus Cdalsa_grabber_port::TD_Read(SapServerHandle sh, int port, std::uint64_t address,
                                       void* buffer, std::uint32_t length) {
    const bool connect = !td_port_connected.load();
    if (connect) {
        if (const SapStatus s = PortConnect(sh, port); s != SAP_STATUS_OK) {
            writelog(LOG_ERROR, "Cdalsa_grabber_port::TD_Read: port[%d.%d] PortConnect failed",
                     grabber_index, port_index);
            return s;
        }
    }
    SapPortReadRequest request;
    request.port = static_cast<std::uint32_t>(port);
    request.address = address;
    request.length = length;
    // The output size declared is the room the caller gave for `length`
    // bytes, so a window answer of up to 512 bytes arrives whole.
    const SapStatus status =
        CorManControl(sh, SAP_CTRL_PORT_QUERY, &request, sizeof request, buffer, length);
    if (status == SAP_STATUS_OK) {
        writelog(kLogDetail, "%s Camera Port Read Addr 0x%x done", port_name,
                 static_cast<unsigned>(address));
    } else {
        writelog(LOG_ERROR, "%s Camera Port Read Addr 0x%x Error status 0x%x", port_name,
                 static_cast<unsigned>(address), status);
    }
    // A failed disconnect is only logged; the caller still gets the status of the read itself.
    if (connect && PortDisconnect(sh, port) != SAP_STATUS_OK) {
        writelog(LOG_ERROR, "Cdalsa_grabber_port::TD_Read: port[%d.%d] PortDisconnect failed",
                 grabber_index, port_index);
    }
    return status;
}

// Writes length bytes from data to address, with the same rule as TD_Read: the port is connected
// and disconnected around the write only when it was not connected before. The request carries the
// data as an address, not as a copy.
SapStatus Cdalsa_grabber_port::TD_Write(SapServerHandle sh, int port, std::uint64_t address,
                                        const void* data, std::uint32_t length) {
    const bool connect = !td_port_connected.load();
    if (connect) {
        if (const SapStatus s = PortConnect(sh, port); s != SAP_STATUS_OK) {
            writelog(LOG_ERROR, "Cdalsa_grabber_port::TD_Write: port[%d.%d] PortConnect failed",
                     grabber_index, port_index);
            return s;
        }
    }
    SapPortWriteRequest request;
    request.port = static_cast<std::uint32_t>(port);
    request.address = address;
    request.data = reinterpret_cast<std::uintptr_t>(data);
    request.length = length;
    const SapStatus status =
        CorManControl(sh, SAP_CTRL_PORT_CONTROL, &request, sizeof request, nullptr, 0);
    if (status == SAP_STATUS_OK) {
        writelog(kLogDetail, "%s Camera Port Write Addr 0x%x done", port_name,
                 static_cast<unsigned>(address));
    } else {
        writelog(LOG_ERROR, "%s Camera Port Write Addr 0x%x Error status 0x%x", port_name,
                 static_cast<unsigned>(address), status);
    }
    if (connect && PortDisconnect(sh, port) != SAP_STATUS_OK) {
        writelog(LOG_ERROR, "Cdalsa_grabber_port::TD_Write: port[%d.%d] PortDisconnect failed",
                 grabber_index, port_index);
    }
    return status;
}

// Maps a failed access to a result by asking the link state again: when LinkState_Connected
// returns 0 the device is reported not available, and any other value gives an I/O failure.
ErrorWord Cdalsa_grabber_port::access_failure() {
    return LinkState_Connected() == 0 ? QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE
                                      : QVR_ERROR_DRIVER_IOFAILURE;
}

// Raw read with no window handling, no zeroing and no timing; *length is read but never changed.
ErrorWord Cdalsa_grabber_port::raw_read(std::uint64_t address, std::uint32_t* length,
                                        void* buffer) {
    if (TD_Read(server(), port_index, address, buffer, *length) != SAP_STATUS_OK) {
        return access_failure();
    }
    return QVR_NOERROR;
}

ErrorWord Cdalsa_grabber_port::raw_write(std::uint64_t address, std::uint32_t length,
                                         const void* buffer) {
    if (TD_Write(server(), port_index, address, buffer, length) != SAP_STATUS_OK) {
        return access_failure();
    }
    return QVR_NOERROR;
}

// ---------------------------------------------------------------------------
// Port mutex. The held mark belongs to the thread that holds the mutex, so a
// window access of another thread still waits for it.

ErrorWord Cdalsa_grabber_port::request_port_mutex(int retries) {
    // Waits for the port mutex at most retries + 1 times, each wait lasting the grabber's
    // port_mutex_waittime but never less than 50 ms. For example, retries 2 and a wait time of 30
    // give three waits of 50 ms and then kTimeout. When no mutex exists, the call succeeds at once
    // and only records the thread.
    if (!m_Port_Mutex.valid()) {
        mutex_holder_.store(platform::current_thread_id());
        return QVR_NOERROR;
    }
    const int waittime = std::max(grabber_.port_mutex_waittime, 50);
    int waited = 0;
    for (int i = 0; i <= retries; ++i) {
        const platform::WaitResult r =
            m_Port_Mutex.wait(waits().limit_ms(static_cast<std::uint32_t>(waittime)));
        // Before returning success, the calling thread is recorded in mutex_holder_; read_mem uses
        // this mark to skip taking the mutex again.
        if (r == platform::WaitResult::Signaled) {
            writelog(kLogDetail,
                     "Cdalsa_grabber_port::request_port_mutex: %s Wait m_Port_Mutex 0x%x done "
                     "err=%d",
                     port_name, tag_of(&m_Port_Mutex), 0);
            mutex_holder_.store(platform::current_thread_id());
            return QVR_NOERROR;
        }
        if (r == platform::WaitResult::Timeout) {
            waited += waittime;
            writelog(LOG_ERROR,
                     "Cdalsa_grabber_port::request_port_mutex: %s Timeout waiting for m_Port_Mutex "
                     "0x%x waittime %d retry %d",
                     port_name, tag_of(&m_Port_Mutex), waited, i);
            continue;
        }
        // Any result other than Signaled or Timeout, such as an abandoned mutex, is logged and
        // then treated as owning the mutex.
        writelog(LOG_ERROR,
                 "Cdalsa_grabber_port::request_port_mutex: %s abandoned m_Port_Mutex 0x%x",
                 port_name, tag_of(&m_Port_Mutex));
        mutex_holder_.store(platform::current_thread_id());
        return QVR_NOERROR;
    }
    writelog(LOG_ERROR,
             "Cdalsa_grabber_port::request_port_mutex: %s Timeout waiting for m_Port_Mutex 0x%x",
             port_name, tag_of(&m_Port_Mutex));
    return kTimeout;
}

// Clears the holder mark after a release. When the release fails, the mark stays and
// QVR_ERROR_DRIVER_SYSERROR is returned.
ErrorWord Cdalsa_grabber_port::release_port_mutex() {
    if (!m_Port_Mutex.valid()) {
        mutex_holder_.store(0);
        return QVR_NOERROR;
    }
    if (!m_Port_Mutex.release()) {
        writelog(LOG_ERROR,
                 "Cdalsa_grabber_port::release_port_mutex: %s release m_Port_Mutex 0x%x failed",
                 port_name, tag_of(&m_Port_Mutex));
        return QVR_ERROR_DRIVER_SYSERROR;
    }
    writelog(kLogDetail,
             "Cdalsa_grabber_port::release_port_mutex: %s release m_Port_Mutex 0x%x done",
             port_name, tag_of(&m_Port_Mutex));
    mutex_holder_.store(0);
    return QVR_NOERROR;
}

// ---------------------------------------------------------------------------
// Register access

void Cdalsa_grabber_port::set_camera_cmd_timeout(int ms) {
    // The base keeps its per-port value. The Sapera command timeout is then raised to ms when it
    // is shorter, so the value a port sees is the largest that any port has asked for.
    CCLHS_grabber_port::set_camera_cmd_timeout(ms);
    // One value for the whole process: raised, never lowered.
    if (SapManager::GetCommandTimeout() < ms) {
        SapManager::SetCommandTimeout(ms);
        writelog(LOG_INFO,
                 "Cdalsa_grabber_port::set_camera_cmd_timeout %s: increase grabber timeout to %dms",
                 port_name, ms);
    }
}

// Reads camera memory in three ways. Window addresses go through the control feature when
// setup_AcqDevice found one. Without a feature, window reads after ERASEFLASH or
// SET_FW_VALIDATION_STATUS return the fixed answers. Every other read goes through TD_Read. On
// failure the whole caller buffer is zeroed.
ErrorWord Cdalsa_grabber_port::read_mem(std::uint64_t address, std::uint32_t* length,
                                        void* buffer) {
    if (length == nullptr || (buffer == nullptr && *length != 0)) {
        return kWrongValue;
    }
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (in_window(address)) {
        // m_ControlCommand is set only by setup_AcqDevice and cleared by Free_Port, so an empty
        // name means no usable feature.
        if (m_ControlCommand[0] != '\0') {
            // The feature reads the window from its first byte, whatever the
            // offset. A thread that holds the port mutex already reads on.
            const bool own = mutex_holder_.load() != platform::current_thread_id();
            // own is true when the holder mark names another thread or none; only then does this
            // call take the mutex itself and release it before returning.
            if (own) {
                if (const ErrorWord e = request_port_mutex(2); e != QVR_NOERROR) {
                    // Two retries means at most three waits; a timeout leaves the caller with
                    // zeros.
                    std::memset(out, 0, *length);
                    return e;
                }
            }
            const SapStatus status =
                CorAcqDeviceGetFeatureValueByName(device_handle_, m_ControlCommand, out, *length);
            if (status != SAP_STATUS_OK) {
                writelog(LOG_ERROR, "%s: %s GetFeatureValueByName failed with %d",
                         "Cdalsa_grabber_port::read_mem_qvr_control_command", port_name,
                         static_cast<int>(status));
                std::memset(out, 0, *length);
                if (own) {
                    release_port_mutex();
                }
                return QVR_ERROR_DRIVER_IOFAILURE;
            }
            writelog(kLogDetail, "%s %s GetFeatureValueByName done 0x%04x",
                     "Cdalsa_grabber_port::read_mem_qvr_control_command", port_name,
                     *length >= 2 ? telegram::get_u16(out) : 0u);
            if (own) {
                release_port_mutex();
            }
            return QVR_NOERROR;
        }
        // Without a feature, only the two remembered commands are answered here; any other window
        // read falls through to TD_Read.
        writelog(kLogDetail, "%s: no QVR ControlCommand in xml try without",
                 "Cdalsa_grabber_port::read_mem");
        const std::uint16_t last = m_last_com.load();
        const std::uint8_t* answer = nullptr;
        std::size_t answer_size = 0;
        if (last == kEraseFlash) {
            answer = kEraseAnswer;
            answer_size = sizeof kEraseAnswer;
            writelog(
                LOG_INFO,
                "Cdalsa_grabber_port::read_mem: %s m_last_com ERASEFLASH found return QVR_NOERROR",
                port_name);
        } else if (last == kSetValidation) {
            answer = kValidationAnswer;
            answer_size = sizeof kValidationAnswer;
            writelog(LOG_INFO,
                     "Cdalsa_grabber_port::read_mem: %s m_last_com SET_FW_VALIDATION_STATUS found "
                     "return QVR_NOERROR",
                     port_name);
        }
        if (answer != nullptr) {
            // The answer is cut to the caller's length and the rest is zeroed. With *length 512,
            // the 17-byte erase answer fills bytes 0 to 16 and bytes 17 to 511 become 0; with
            // *length 10, only the first 10 bytes are copied.
            const std::size_t n = std::min<std::size_t>(answer_size, *length);
            std::memcpy(out, answer, n);
            std::memset(out + n, 0, *length - n);
            return QVR_NOERROR;
        }
    }
    // Only the raw read is timed, and it is logged when it takes longer than kSlowAccessMs.
    const std::uint64_t t0 = platform::performance_counter();
    const SapStatus status = TD_Read(server(), port_index, address, out, *length);
    const double took = ms_since(t0);
    if (took > kSlowAccessMs) {
        writelog(LOG_INFO, "Cdalsa_grabber_port::read_mem: %s TD_Read adr 0x%016llx time %2.6f",
                 port_name, static_cast<unsigned long long>(address), took);
    }
    if (status != SAP_STATUS_OK) {
        std::memset(out, 0, *length);
        writelog(LOG_ERROR, "Cdalsa_grabber_port::read_mem: %s TD_Read failed with 0x%x", port_name,
                 status);
        return access_failure();
    }
    return QVR_NOERROR;
}

// Reads four bytes at address over the raw transport, with no window or mutex handling, and
// returns them as a big-endian value. A null value pointer is allowed; the result is then only the
// status. On failure *value is set to 0.
ErrorWord Cdalsa_grabber_port::read_mem_dword(std::uint64_t address, std::int32_t* value) {
    std::uint8_t bytes[4] = {};
    const SapStatus status = TD_Read(server(), port_index, address, bytes, sizeof bytes);
    writelog(kLogDetail, "Cdalsa_grabber_port::read_mem_dword: %s TD_Read 0x%016llx status 0x%x",
             port_name, static_cast<unsigned long long>(address), status);
    if (status != SAP_STATUS_OK) {
        if (value != nullptr) {
            *value = 0;
        }
        writelog(LOG_ERROR, "Cdalsa_grabber_port::read_mem_dword: %s TD_Read failed with 0x%x",
                 port_name, status);
        return access_failure();
    }
    if (value != nullptr) {
        *value = static_cast<std::int32_t>(load_be32(bytes));
    }
    return QVR_NOERROR;
}

// Reads eight bytes and joins two big-endian halves, first four bytes high: 00 00 00 01 00 00 00
// 02 gives 0x0000000100000002.
ErrorWord Cdalsa_grabber_port::read_mem_uint64(std::uint64_t address, std::uint64_t* value) {
    std::uint8_t bytes[8] = {};
    const SapStatus status = TD_Read(server(), port_index, address, bytes, sizeof bytes);
    writelog(kLogDetail, "Cdalsa_grabber_port::read_mem_uint64: %s TD_Read 0x%016llx status 0x%x",
             port_name, static_cast<unsigned long long>(address), status);
    if (status != SAP_STATUS_OK) {
        if (value != nullptr) {
            *value = 0;
        }
        writelog(LOG_ERROR, "Cdalsa_grabber_port::read_mem_uint64: %s TD_Read failed with 0x%x",
                 port_name, status);
        return access_failure();
    }
    if (value != nullptr) {
        *value = (std::uint64_t{load_be32(bytes)} << 32) | load_be32(bytes + 4);
    }
    return QVR_NOERROR;
}

// Writes to camera memory. For a window address, it first records the telegram code, then writes
// through the control feature under the port mutex when one exists, and otherwise through
// TD_Read's counterpart TD_Write. A null buffer is accepted only when length is 0.
ErrorWord Cdalsa_grabber_port::write_mem(std::uint64_t address, std::uint32_t length,
                                         const void* buffer) {
    if (buffer == nullptr && length != 0) {
        return kWrongValue;
    }
    const auto* data = static_cast<const std::uint8_t*>(buffer);
    const bool window = in_window(address);
    if (window) {
        // The code is recorded before the write and kept even when the write fails. Writes shorter
        // than two bytes record 0, so no fixed answer is chosen afterwards.
        m_last_com.store(length >= 2 ? telegram::get_u16(data) : 0);
        if (m_ControlCommand[0] != '\0') {
            // Unlike read_mem, this path always requests the mutex, whatever the holder mark says.
            if (const ErrorWord e = request_port_mutex(2); e != QVR_NOERROR) {
                return e;
            }
            const SapStatus status =
                CorAcqDeviceSetFeatureValueByName(device_handle_, m_ControlCommand, data, length);
            ErrorWord result = QVR_NOERROR;
            if (status != SAP_STATUS_OK) {
                writelog(LOG_ERROR, "%s: %s Write to GenCP_CntrlCom failed %d",
                         "Cdalsa_grabber_port::write_mem_qvr_control_command", port_name,
                         static_cast<int>(status));
                result = QVR_ERROR_DRIVER_IOFAILURE;
            } else {
                writelog(kLogDetail, "%s: %s Write to GenCP_CntrlCom 0x%04x done",
                         "Cdalsa_grabber_port::write_mem_qvr_control_command", port_name,
                         m_last_com.load());
            }
            // The mutex is released on both outcomes before the result is returned.
            release_port_mutex();
            return result;
        }
        writelog(kLogDetail, "%s: no QVR ControlCommand in xml try without",
                 "Cdalsa_grabber_port::write_mem");
    }
    // Reached for addresses outside the window, and for window writes when no control feature
    // exists.
    const std::uint64_t t0 = platform::performance_counter();
    const SapStatus status = TD_Write(server(), port_index, address, data, length);
    const double took = ms_since(t0);
    if (took > kSlowAccessMs) {
        writelog(LOG_INFO, "Cdalsa_grabber_port::write_mem: %s TD_Write 0x%04x time %2.6f",
                 port_name, m_last_com.load(), took);
    }
    if (status == SAP_STATUS_OK) {
        return QVR_NOERROR;
    }
    writelog(LOG_ERROR, "Cdalsa_grabber_port::write_mem: %s TD_Write failed with 0x%x", port_name,
             status);
    // A lost link always gives DEVICE_NOT_AVAILABLE, even for the two special commands.
    if (LinkState_Connected() == 0) {
        return QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE;
    }
    // The camera does not take register accesses while it erases or changes
    // its validation: the telegram itself was delivered.
    const std::uint16_t last = m_last_com.load();
    if (window && (last == kEraseFlash || last == kSetValidation)) {
        writelog(LOG_INFO,
                 "Cdalsa_grabber_port::write_mem: %s %s found wait %dms and return QVR_NOERROR",
                 port_name, last == kEraseFlash ? "ERASEFLASH" : "SET_FW_VALIDATION_STATUS",
                 camera_cmd_timeout_ms);
        // Waits the per-port camera command time (a negative value counts as 0) before it reports
        // success, giving the camera time before the next access.
        waits().pause_ms(static_cast<std::uint32_t>(std::max(camera_cmd_timeout_ms, 0)));
        return QVR_NOERROR;
    }
    return QVR_ERROR_DRIVER_IOFAILURE;
}

// Writes value as four big-endian bytes over the raw transport: 0x01020304 goes out as 01 02 03
// 04. It has no window handling and leaves m_last_com unchanged.
ErrorWord Cdalsa_grabber_port::write_mem_dword(std::uint64_t address, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v >> 24),
                                   static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    const SapStatus status = TD_Write(server(), port_index, address, bytes, sizeof bytes);
    writelog(kLogDetail, "Cdalsa_grabber_port::write_mem_dword: %s TD_Write 0x%016llx status 0x%x",
             port_name, static_cast<unsigned long long>(address), status);
    if (status != SAP_STATUS_OK) {
        writelog(LOG_ERROR, "Cdalsa_grabber_port::write_mem_dword: %s TD_Write failed with 0x%x",
                 port_name, status);
        return access_failure();
    }
    return QVR_NOERROR;
}

// Reads the port id register and, on success, stores it and rebuilds port_name. For example,
// grabber 0, port 1 and id 3 give "port[0.1] port_id[3]". On failure port_id and port_name keep
// their old values. setup_AcqDevice accepts only a port_id of 0.
ErrorWord Cdalsa_grabber_port::read_port_id() {
    std::int32_t id = 0;
    const ErrorWord e = read_mem_dword(kSbrmPortId, &id);
    if (e != QVR_NOERROR) {
        writelog(LOG_ERROR, "Cdalsa_grabber_port::read_port_id: port[%d.%d] read port_id failed",
                 grabber_index, port_index);
        return e;
    }
    port_id = id;
    std::snprintf(port_name, sizeof port_name, "port[%1d.%1d] port_id[%1d]", grabber_index,
                  port_index, port_id);
    writelog(LOG_INFO, "Cdalsa_grabber_port::read_port_id: port[%d.%d] read port_id done value: %d",
             grabber_index, port_index, port_id);
    return QVR_NOERROR;
}

// ---------------------------------------------------------------------------
// Sapera objects of the master port

ErrorWord Cdalsa_grabber_port::setup_Acq() {
    // Creates the acquisition once; further calls leave an existing one as it is. The object is
    // made at location {0, 0} and moved to this grabber's server index and port before Create.
    // When Create fails, the object is destroyed and m_Acq is null again, so a later call tries
    // anew.
    static const char* const kOp = "Cdalsa_grabber_port::setup_Acq";
    if (m_Acq != nullptr) {
        return QVR_NOERROR; // a scan again: the acquisition stays as it is
    }
    writelog(LOG_INFO, "%s: %s create SapAcquisition", kOp, port_name);
    m_Acq = SapAcquisition::make(SapLocation{0, 0});
    if (m_Acq == nullptr) {
        writelog(LOG_ERROR, "%s: %s Acq->Create() failed", kOp, port_name);
        log_last_status(kOp);
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    m_Acq->SetLocation(SapLocation{grabber_.server_index, port_index});
    writelog(LOG_INFO, "%s: %s m_Acq->SetLocation() done", kOp, port_name);
    const bool created = m_Acq->Create();
    if (!created) {
        writelog(LOG_ERROR, "%s: %s Acq->Create() failed", kOp, port_name);
        log_last_status(kOp);
        m_Acq->Destroy();
        m_Acq.reset();
    }
    writelog(LOG_INFO, "%s: %s m_Acq->Create() done", kOp, port_name);
    return created ? QVR_NOERROR : QVR_ERROR_DRIVER_NODRIVER;
}

ErrorWord Cdalsa_grabber_port::setup_AcqDevice() {
    static const char* const kOp = "Cdalsa_grabber_port::setup_AcqDevice";
    // Only the port whose id is 0 gets an acquisition device; any other id gets an I/O failure and
    // keeps no device.
    if (port_id != 0) {
        return QVR_ERROR_DRIVER_IOFAILURE;
    }
    if (m_AcqDevice != nullptr) {
        return QVR_NOERROR;
    }
    writelog(LOG_INFO, "%s: %s create m_AcqDevice", kOp, port_name);
    const SapLocation location{grabber_.server_index, port_index};
    m_AcqDevice = SapAcqDevice::make(location, false);
    if (m_AcqDevice == nullptr || !m_AcqDevice->Create()) {
        writelog(LOG_ERROR, "%s: %s AcqDevice->Create() failed", kOp, port_name);
        log_last_status(kOp);
        if (m_AcqDevice != nullptr) {
            m_AcqDevice->Destroy();
        }
        m_AcqDevice.reset();
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    // device_handle_ is the handle that read_mem and write_mem pass to the feature calls for the
    // command window.
    device_handle_ = m_AcqDevice->GetHandle();
    writelog(LOG_INFO, "%s: m_AcqDevice created handle %p", kOp,
             static_cast<void*>(device_handle_));
    char label[128] = {};
    m_AcqDevice->GetLabel(label, sizeof label);
    // The label is terminated explicitly before it is logged, whatever GetLabel wrote.
    label[sizeof label - 1] = '\0';
    writelog(LOG_INFO, "%s: m_AcqDevice Label %s", kOp, label);

    // CntrlCmd is preferred. Its array length, when the feature is an array with a positive
    // length, becomes window_length_. The CntrlCom fallback keeps the current window_length_,
    // which Free_Port sets to 512. With neither feature, m_ControlCommand stays empty and window
    // accesses use the raw transport.
    SapBool available = 0;
    if (CorAcqDeviceIsFeatureAvailable(device_handle_, "CntrlCmd", &available) == SAP_STATUS_OK &&
        available != 0) {
        std::snprintf(m_ControlCommand, sizeof m_ControlCommand, "%s", "CntrlCmd");
        std::unique_ptr<SapFeature> feature = SapFeature::make(location);
        if (feature != nullptr && feature->Create()) {
            int type = 0;
            int length = 0;
            if (m_AcqDevice->GetFeatureInfo("CntrlCmd", feature.get()) && feature->GetType(&type) &&
                type == SAP_FEATURE_TYPE_ARRAY && feature->GetArrayLength(&length) && length > 0) {
                window_length_ = length;
            }
            feature->Destroy();
        }
    } else {
        available = 0;
        if (CorAcqDeviceIsFeatureAvailable(device_handle_, "CntrlCom", &available) ==
                SAP_STATUS_OK &&
            available != 0) {
            std::snprintf(m_ControlCommand, sizeof m_ControlCommand, "%s", "CntrlCom");
        }
    }
    if (m_ControlCommand[0] != '\0') {
        writelog(LOG_INFO, "%s: m_ControlCommand %s available Length %d", kOp, m_ControlCommand,
                 window_length_);
    }
    return QVR_NOERROR;
}

// Sets the acquisition parameters from the current act_width, act_height and bits_per_pixel.
// Results of SetParameter are only logged for some parameters and never returned. With no
// acquisition it logs and still returns QVR_NOERROR.
ErrorWord Cdalsa_grabber_port::setup_acquire() {
    static const char* const kOp = "Cdalsa_grabber_port::setup_acquire";
    if (m_Acq == nullptr) {
        writelog(LOG_ERROR, "%s: %s no SapAcquisition", kOp, port_name);
        return QVR_NOERROR;
    }
    SapAcquisition& acq = *m_Acq;
    acq.SetParameter(0x00030004, 1, true);
    acq.SetParameter(0x005F0004, 0, true);
    acq.SetParameter(0x006E0004, 1, true);
    if (acq.SetParameter(CORACQ_PRM_CROP_WIDTH, act_width, true)) {
        writelog(LOG_INFO, "%s: CORACQ_PRM_CROP_WIDTH set to %d", kOp, act_width);
    }
    if (acq.SetParameter(CORACQ_PRM_CROP_HEIGHT, act_height, true)) {
        writelog(LOG_INFO, "%s: CORACQ_PRM_CROP_HEIGHT set to %d", kOp, act_height);
    }
    acq.SetParameter(CORACQ_PRM_HACTIVE, act_width, true);
    acq.SetParameter(CORACQ_PRM_VACTIVE, act_height, true);
    acq.SetParameter(0x08280004, static_cast<std::int32_t>(SAP_FORMAT_MONO16), true);
    acq.SetParameter(0x081B0004, 0, true);
    acq.SetParameter(0x081C0004, 0, true);
    if (acq.SetParameter(CORACQ_PRM_PIXEL_DEPTH, bits_per_pixel, true)) {
        writelog(LOG_INFO, "%s: CORACQ_PRM_PIXEL_DEPTH set to %d", kOp, bits_per_pixel);
    }
    if (acq.SetParameter(CORACQ_PRM_CONFIGURATION, CORACQ_VAL_MANUAL_ACQ_START_STOP, true)) {
        writelog(LOG_INFO, "%s: CONFIGURATION set to MANUAL_ACQ_START_STOP", kOp);
    }
    return QVR_NOERROR;
}

// Destroys the transfer before the buffers, because the transfer was made with a pointer to these
// buffers. Both pointers are reset even when Destroy fails, so the objects are never destroyed
// twice.
void Cdalsa_grabber_port::destroy_transfer(const char* operation) {
    if (m_Xfer != nullptr) {
        destroyed(m_Xfer->Destroy(), "%s: m_Xfer->Destroy ok ", "%s: m_Xfer->Destroy failed ",
                  operation);
        m_Xfer.reset();
    }
    if (m_Buffers != nullptr) {
        destroyed(m_Buffers->Destroy(), "%s: m_Buffers->Destroy ok ",
                  "%s: m_Buffers->Destroy failed ", operation);
        m_Buffers.reset();
    }
}

// Logs the done or failed format with operation as its only %s argument, and adds the Sapera last
// status on failure.
void Cdalsa_grabber_port::destroyed(bool ok, const char* done, const char* failed,
                                    const char* operation) {
    writelog(ok ? LOG_INFO : LOG_ERROR, ok ? done : failed, operation);
    if (!ok) {
        log_last_status(operation);
    }
}

void Cdalsa_grabber_port::close_image_in_event() {
    image_in_event_.close();
}

// Tears the port down: it ends the acquire thread, which also stops the grab; closes the port
// mutex and clears its mark; then destroys the transfer, buffers, device and acquisition.
// Resetting the device also clears the feature name and sets window_length_ to 512.
// allocated_buffers 0 makes the next set_acquire_size rebuild.
void Cdalsa_grabber_port::Free_Port() {
    static const char* const kOp = "Cdalsa_grabber_port::Free_Port";
    end_acquire_thread();
    m_Port_Mutex.close();
    mutex_holder_.store(0);
    destroy_transfer(kOp);
    if (m_AcqDevice != nullptr) {
        destroyed(m_AcqDevice->Destroy(), "%s: m_AcqDevice->Destroy ok ",
                  "%s: m_AcqDevice->Destroy failed ", kOp);
        m_AcqDevice.reset();
        device_handle_ = nullptr;
        m_ControlCommand[0] = '\0';
        window_length_ = 512;
    }
    if (m_Acq != nullptr) {
        destroyed(m_Acq->Destroy(), "%s: m_Acq->Destroy ok ", "%s: m_Acq->Destroy failed ", kOp);
        m_Acq.reset();
    }
    allocated_buffers = 0;
}

// ---------------------------------------------------------------------------
// Acquisition

ErrorWord Cdalsa_grabber_port::start_acquisition() {
    // Starts the grab with kStarting set for the whole call. It needs buffers and a transfer, from
    // set_acquire_size, and takes the port mutex with a single wait. The buffer index is reset to
    // 0 before Grab, and the mutex is released whatever Grab returns.
    acquire_flags_.fetch_or(kStarting);
    writelog(LOG_INFO, "Cdalsa_grabber_port::start_acquisition: %s ", port_name);
    ErrorWord result = QVR_NOERROR;
    if (m_Xfer == nullptr || m_Buffers == nullptr) {
        writelog(LOG_ERROR,
                 "Cdalsa_grabber_port::start_acquisition: %s no XFer and Buffers allocated",
                 port_name);
        result = kNoBuffers;
    } else if (const ErrorWord e = request_port_mutex(0); e != QVR_NOERROR) {
        writelog(LOG_ERROR,
                 "Cdalsa_grabber_port::start_acquisition: %s request_port_mutex failed err 0x%08x",
                 port_name, e);
        result = e;
    } else {
        m_Buffers->SetIndex(0);
        writelog(LOG_INFO, "Cdalsa_grabber_port::start_acquisition: %s m_Buffers->SetIndex done %d",
                 port_name, m_Buffers->GetIndex());
        const std::uint64_t t0 = platform::performance_counter();
        if (!m_Xfer->Grab()) {
            writelog(LOG_ERROR, "Cdalsa_grabber_port::start_acquisition: %s Xfer->Grab() failed",
                     port_name);
            log_last_status("Cdalsa_grabber_port::start_acquisition");
            result = QVR_ERROR_DRIVER_SYSERROR;
        } else {
            writelog(LOG_INFO,
                     "Cdalsa_grabber_port::start_acquisition: %s Xfer->Grab() done time %2.6f",
                     port_name, ms_since(t0));
        }
        release_port_mutex();
    }
    acquire_flags_.fetch_and(~kStarting);
    return result;
}

ErrorWord Cdalsa_grabber_port::stop_acquisition() {
    // Stops the grab under the port mutex with up to three waits for it. Wait runs even when
    // Freeze failed, and the result is the last failure seen. The buffer index is reset to 0
    // whether or not a grab was running.
    acquire_flags_.fetch_or(kStopping);
    writelog(LOG_INFO, "Cdalsa_grabber_port::stop_acquisition: %s", port_name);
    ErrorWord result = QVR_NOERROR;
    if (m_Xfer == nullptr || m_Buffers == nullptr) {
        writelog(LOG_INFO,
                 "Cdalsa_grabber_port::stop_acquisition: %s no XFer and Buffers allocated",
                 port_name);
        result = kNoBuffers;
    } else if (const ErrorWord e = request_port_mutex(2); e != QVR_NOERROR) {
        writelog(LOG_ERROR,
                 "Cdalsa_grabber_port::stop_acquisition: %s request_port_mutex failed err 0x%08x",
                 port_name, e);
        result = e;
    } else {
        if (m_Xfer->IsGrabbing()) {
            std::uint64_t t0 = platform::performance_counter();
            if (!m_Xfer->Freeze()) {
                writelog(LOG_ERROR,
                         "Cdalsa_grabber_port::stop_acquisition: %s Xfer->Freeze() failed ",
                         port_name);
                log_last_status("Cdalsa_grabber_port::stop_acquisition");
                result = QVR_ERROR_DRIVER_SYSERROR;
            } else {
                writelog(LOG_INFO,
                         "Cdalsa_grabber_port::stop_acquisition: %s Xfer->Freeze() done time %2.6f",
                         port_name, ms_since(t0));
            }
            t0 = platform::performance_counter();
            if (!m_Xfer->Wait(kStopWaitMs)) {
                writelog(LOG_ERROR,
                         "Cdalsa_grabber_port::stop_acquisition: %s Xfer->Wait() failed ",
                         port_name);
                log_last_status("Cdalsa_grabber_port::stop_acquisition");
                result = QVR_ERROR_DRIVER_SYSERROR;
            } else {
                writelog(LOG_INFO,
                         "Cdalsa_grabber_port::stop_acquisition: %s Xfer->Wait() done time %2.6f",
                         port_name, ms_since(t0));
            }
        } else {
            writelog(LOG_INFO,
                     "Cdalsa_grabber_port::stop_acquisition: %s Xfer->IsGrabbing() returned false",
                     port_name);
        }
        m_Buffers->SetIndex(0);
        release_port_mutex();
    }
    acquire_flags_.fetch_and(~kStopping);
    return result;
}

// Step 6: the acquisition's image size.
ErrorWord Cdalsa_grabber_port::program_size(int width, int lines) {
    static const char* const kOp = "Cdalsa_grabber_port::set_acquire_size";
    SapAcquisition& acq = *m_Acq;
    if (acq.SetParameter(CORACQ_PRM_PIXEL_DEPTH, bits_per_pixel, true)) {
        writelog(LOG_INFO, "%s: CORACQ_PRM_PIXEL_DEPTH set to %d", kOp, bits_per_pixel);
    }
    if (acq.SetParameter(CORACQ_PRM_HACTIVE, width, false)) {
        writelog(LOG_INFO, "%s: CORACQ_PRM_HACTIVE set to %d", kOp, width);
    }
    if (acq.SetParameter(CORACQ_PRM_CROP_WIDTH, width, false)) {
        writelog(LOG_INFO, "%s: CORACQ_PRM_CROP_WIDTH set to %d", kOp, width);
    }
    if (acq.SetParameter(CORACQ_PRM_VACTIVE, lines, false)) {
        writelog(LOG_INFO, "%s: CORACQ_PRM_VACTIVE set to %d", kOp, lines);
    }
    if (acq.SetParameter(CORACQ_PRM_CROP_HEIGHT, lines, true)) {
        writelog(LOG_INFO, "%s: CORACQ_PRM_CROP_HEIGHT set to %d", kOp, lines);
    }
    pending_width_ = width;
    pending_lines_ = lines;
    return QVR_NOERROR;
}

// Steps 7 to 10: buffers and transfer of the size programmed last.
ErrorWord Cdalsa_grabber_port::allocate_buffers() {
    // Builds act_bufnum buffers of pending_width_ by pending_lines_ and a transfer into them. For
    // example, 12 bits per pixel give 2 bytes per pixel; a width of 2048 then gives line_width
    // 4096, and 1024 lines give a dma_length of 4,194,304. Sizes whose product exceeds 0x7FFFFFFF
    // are refused, so dma_length fits in an int32.
    static const char* const kOp = "Cdalsa_grabber_port::set_acquire_size";
    const int w = pending_width_;
    const int lines = pending_lines_;
    // Only 8 bits per pixel use the 8-bit format; every other depth is stored in 16 bits per
    // pixel.
    const std::uint32_t format = bits_per_pixel == 8 ? SAP_FORMAT_MONO8 : SAP_FORMAT_MONO16;
    const std::int64_t line_bytes = std::int64_t{(bits_per_pixel + 7) / 8} * w;
    if (line_bytes <= 0 || lines <= 0 || line_bytes * lines > 0x7FFFFFFF) {
        writelog(LOG_ERROR, "%s: %s buffers of %d x %d not usable", kOp, port_name, w, lines);
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    m_Buffers =
        SapBuffer::make(act_bufnum, w, lines, format, SAP_BUFFER_TYPE_DEFAULT, SapLocation{0, 0});
    // The same format value is written to the acquisition here, before the new buffer object is
    // checked.
    m_Acq->SetParameter(0x08280004, static_cast<std::int32_t>(format), true);
    if (m_Buffers == nullptr) {
        writelog(LOG_ERROR, "Cdalsa_grabber_port::set_acquire_size: new SapBuffer failed");
        log_last_status(kOp);
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    m_Buffers->SetWidth(w);
    m_Buffers->SetHeight(lines);
    m_Buffers->SetPixelDepth(bits_per_pixel);
    if (!m_Buffers->Create()) {
        writelog(LOG_ERROR, "Cdalsa_grabber_port::set_acquire_size: Buffers->Create() failed");
        log_last_status(kOp);
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    writelog(LOG_INFO, "Cdalsa_grabber_port::set_acquire_size: Buffers->Create() done");

    m_Xfer = SapAcqToBuf::make(m_Acq.get(), m_Buffers.get(), nullptr, nullptr);
    if (m_Xfer == nullptr) {
        writelog(LOG_ERROR, "Cdalsa_grabber_port::set_acquire_size: new SapBuffer failed");
        log_last_status(kOp);
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    // The callback is registered before Create, with this port as its context; transfer_callback
    // casts it back.
    if (!m_Xfer->SetCallbackInfo(&Cdalsa_grabber_port::transfer_callback, this)) {
        writelog(LOG_ERROR,
                 "Cdalsa_grabber_port::set_acquire_size: Xfer->SetCallbackInfo() failed");
        log_last_status(kOp);
        destroy_transfer(kOp);
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    writelog(LOG_INFO, "Cdalsa_grabber_port::set_acquire_size: Xfer->SetCallbackInfo() done");
    if (!m_Xfer->Create()) {
        writelog(LOG_ERROR, "Cdalsa_grabber_port::set_acquire_size: Xfer->Create() failed");
        log_last_status(kOp);
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    writelog(LOG_INFO, "Cdalsa_grabber_port::set_acquire_size: Xfer->Create() done");

    writelog(LOG_INFO, "Cdalsa_grabber_port::set_acquire_size: Current Bufferindex is %d",
             m_Buffers->GetIndex());
    writelog(LOG_INFO,
             "Cdalsa_grabber_port::set_acquire_size: Current Buffersize is %dx%d Bytepix %d", w,
             lines, m_Buffers->GetBytesPerPixel());
    m_Buffers->Clear();

    act_width = w;
    // act_height is the camera height given to set_acquire_size, minus the meta lines when
    // meta_mode is 1. This is the value that set_acquire_size compares with h minus meta to skip
    // an unchanged rebuild.
    if (meta_mode == 1) {
        act_height = pending_height_ - meta_lines;
        writelog(LOG_INFO,
                 "Cdalsa_grabber_port::set_acquire_size: %s meta is enabled reduce act_height for "
                 "copy to %d",
                 port_name, act_height);
    } else {
        act_height = pending_height_;
    }
    line_width = static_cast<std::int32_t>(line_bytes);
    dma_length = static_cast<std::int32_t>(line_bytes * lines);
    allocated_buffers = act_bufnum;
    // Every buffer is zeroed over dma_length bytes, so the unused lines of a short image read as
    // 0.
    for (int i = 0; i < act_bufnum; ++i) {
        void* address = nullptr;
        if (m_Buffers->GetAddress(i, &address) && address != nullptr) {
            std::memset(address, 0, static_cast<std::size_t>(dma_length));
        }
    }
    return QVR_NOERROR;
}

// Sets the image size w by h for d ports. It rebuilds the buffers and transfer unless the width,
// the height without meta lines and the buffer count are unchanged. Zero or negative sizes are
// refused before anything is touched.
ErrorWord Cdalsa_grabber_port::set_acquire_size(int w, int h, int d) {
    static const char* const kOp = "Cdalsa_grabber_port::set_acquire_size";
    if (std::strlen(port_name) < 2) {
        fill_port_name();
    }
    if (w <= 0 || h <= 0 || d <= 0) {
        writelog(LOG_ERROR, "%s: %s wrong size %d x %d ports %d", kOp, port_name, w, h, d);
        return kWrongValue;
    }
    if (meta_mode == 1) {
        // Meta lines round up: meta_size 5000 at width 2048 gives 3 lines.
        meta_lines = meta_size > 0 ? (meta_size + w - 1) / w : 0;
    }
    const int copies = std::max(copy_thread_count, 1);
    writelog(LOG_INFO, "%s: %s number of ports %d act_portmerged %d", kOp, port_name, d,
             copy_thread_count);
    // Lines are shared out per copy thread: d 4 with 2 copy threads gives a divisor of 2, and any
    // quotient below 1 counts as 1.
    port_divisor = std::max(d / copies, 1);
    // act_height holds the image lines without the meta lines.
    const int meta = meta_mode == 1 ? meta_lines : 0;
    if (w == act_width && h - meta == act_height && allocated_buffers == act_bufnum) {
        return QVR_NOERROR;
    }
    request_port_mutex(2);
    // The old transfer and buffers are gone from here on, so any failure below leaves none;
    // start_acquisition then returns kNoBuffers.
    destroy_transfer(kOp);
    // Until this call succeeds the port has no buffers to skip a rebuild for.
    allocated_buffers = 0;
    ErrorWord result = QVR_NOERROR;
    if (m_Acq == nullptr) {
        writelog(LOG_ERROR, "%s: %s no SapAcquisition (not the camera's master port)", kOp,
                 port_name);
        result = QVR_ERROR_DRIVER_NOTINIT;
    } else if (meta_mode == 1 && meta_lines > h) {
        writelog(LOG_ERROR, "%s: %s meta lines %d above height %d", kOp, port_name, meta_lines, h);
        result = QVR_ERROR_DRIVER_NOTINIT;
    } else {
        int lines = 0;
        if (meta_mode == 1) {
            // Image lines are divided and the meta lines repeated once per copy thread. With h
            // 1027, 3 meta lines, divisor 2 and 2 copies this gives 512 + 6 = 518; without meta, h
            // 1024 and divisor 2 give 512.
            lines = (h - meta_lines) / port_divisor + meta_lines * copies;
            writelog(LOG_INFO, "%s: %s meta is enabled height %d calculated height %d stream %d",
                     kOp, port_name, h, lines, port_index);
        } else {
            lines = h / port_divisor;
            writelog(LOG_INFO, "%s: %s camera height %d calculated height %d stream %d", kOp,
                     port_name, h, lines, port_index);
        }
        pending_height_ = h;
        program_size(w, lines);
        result = allocate_buffers();
    }
    release_port_mutex();
    return result;
}

// Queue size read under queue_lock_, which the transfer callback also takes.
std::size_t Cdalsa_grabber_port::queued_buffers() {
    std::lock_guard lock(queue_lock_);
    return m_qbuf_queue.size();
}

// Takes the oldest queued buffer index, or returns -1 when the queue is empty. When as many
// entries as act_bufnum or more are queued, the oldest are dropped until one fewer remains, and
// *overrun is set. For example, with act_bufnum 10 and 12 queued, three are dropped, one is taken
// and 8 remain.
int Cdalsa_grabber_port::take_queued(bool* overrun, const char* operation) {
    std::lock_guard lock(queue_lock_);
    if (m_qbuf_queue.empty()) {
        // Reset under the lock: a buffer queued after this sets it again.
        if (image_in_event_.valid()) {
            image_in_event_.reset();
        }
        return -1;
    }
    const std::size_t limit = static_cast<std::size_t>(std::max(act_bufnum, 1));
    if (m_qbuf_queue.size() >= limit) {
        // The transfer has gone round the ring past these: their buffers hold
        // newer images by now.
        *overrun = true;
        writelog(LOG_ERROR, "Cdalsa_grabber_port::%s: %s overrun qbuf_queue.size %d act_bufnum %d",
                 operation, port_name, static_cast<int>(m_qbuf_queue.size()), act_bufnum);
        while (m_qbuf_queue.size() >= limit) {
            m_qbuf_queue.pop_front();
            writelog(kLogDetail, "Cdalsa_grabber_port::%s: %s after pop buf_queue.size %d",
                     operation, port_name, static_cast<int>(m_qbuf_queue.size()));
        }
    }
    const int index = m_qbuf_queue.front();
    m_qbuf_queue.pop_front();
    writelog(kLogDetail, "Cdalsa_grabber_port::%s: %s no wait %d qbuf_queue.size() now %d",
             operation, port_name, index, static_cast<int>(m_qbuf_queue.size()));
    return index;
}

// Points image at the memory of buffer index, with its length set to the space the buffer reports
// as used (a negative value counts as 0). It fails when there are no buffers or no address.
bool Cdalsa_grabber_port::image_of(int index, AcquiredImage* image) {
    void* address = nullptr;
    if (m_Buffers == nullptr || !m_Buffers->GetAddress(index, &address) || address == nullptr) {
        writelog(LOG_ERROR,
                 "Cdalsa_grabber_port::image_acquire_thread: %s m_Buffers->GetAddress failed %d",
                 port_name, index);
        return false;
    }
    int used = 0;
    m_Buffers->GetSpaceUsed(index, &used);
    writelog(
        kLogDetail,
        "Cdalsa_grabber_port::image_acquire_thread: %s m_Buffers->GetAddress done %d bufin adr %p",
        port_name, index, address);
    image->data = address;
    image->length = static_cast<std::uint32_t>(std::max(used, 0));
    image->number = index;
    return true;
}

// With the events not ready, the base class handles the buffer. Otherwise a queued image is copied
// straight into buffer and finished through complete_at_once, and the call returns QVR_NOERROR.
// Without a queued image, the base keeps the buffer pending.
ErrorWord Cdalsa_grabber_port::set_acquire_buffer(void* buffer) {
    if (!events_ready()) {
        return CCLHS_grabber_port::set_acquire_buffer(buffer);
    }
    // A split image is not served: this port has no copy threads.
    if (buffer == nullptr || (port_divisor != 1 && copy_thread_count <= 1)) {
        // This branch always returns BUFFER_OVERRUN; the port status is set as well only when the
        // queue is full.
        std::lock_guard lock(queue_lock_);
        if (m_qbuf_queue.size() >= static_cast<std::size_t>(std::max(act_bufnum, 1))) {
            set_status(QVR_ERROR_DRIVER_BUFFER_OVERRUN);
            writelog(LOG_ERROR,
                     "Cdalsa_grabber_port::set_acquire_buffer: %s overrun act_bufnum %d "
                     "m_qbuf_queue.size %d",
                     port_name, act_bufnum, static_cast<int>(m_qbuf_queue.size()));
        }
        return QVR_ERROR_DRIVER_BUFFER_OVERRUN;
    }
    bool overrun = false;
    const int index = take_queued(&overrun, "set_acquire_buffer");
    if (index < 0) {
        return CCLHS_grabber_port::set_acquire_buffer(buffer); // pending until an image comes
    }
    // An image is there already: copy it in the caller's thread.
    AcquiredImage image;
    // Status precedence: an address failure, then a short image, then a copy error; the overrun
    // flag stands only when none of these occur.
    ErrorWord status = overrun ? QVR_ERROR_DRIVER_BUFFER_OVERRUN : QVR_NOERROR;
    if (!image_of(index, &image)) {
        status = QVR_ERROR_DRIVER_IOFAILURE;
    } else {
        writelog(
            kLogDetail,
            "Cdalsa_grabber_port::set_acquire_buffer: %s index %d adr %p m_buf_queue.size() %d",
            port_name, index, image.data, static_cast<int>(queued_buffers()));
        // A short image is not copied. For example, a dma_length of 4096 × 1024 with 4096 × 1000
        // bytes used leaves 98,304 bytes, or 24 lines, missing.
        if (static_cast<std::int64_t>(image.length) < dma_length) {
            const std::int64_t missing = dma_length - static_cast<std::int64_t>(image.length);
            writelog(LOG_ERROR,
                     "Cdalsa_grabber_port::set_acquire_buffer: %s dmalenght %u < %d missing bytes "
                     "%lld lines %lld",
                     port_name, image.length, dma_length, static_cast<long long>(missing),
                     static_cast<long long>(line_width > 0 ? missing / line_width : 0));
            status = QVR_ERROR_DRIVER_BUFFER_DMASIZE;
        } else {
            const ErrorWord copied = copy_image(image.data, buffer);
            writelog(kLogDetail, "Cdalsa_grabber_port::set_acquire_buffer: %s copy to adr %p done",
                     port_name, buffer);
            if (copied != QVR_NOERROR) {
                status = copied;
            }
        }
    }
    complete_at_once(status);
    return QVR_NOERROR;
}

// Gives the acquire thread the next image. A queued index is used at once. Otherwise it waits up
// to kPollStepMs for image_in_event_ or the cancel event. A timeout, a cancel or any other wait
// result returns None, and only an image event leads to a second try at the queue.
PollResult Cdalsa_grabber_port::poll_image(AcquiredImage* image) {
    bool overrun = false;
    int index = take_queued(&overrun, "image_acquire_thread");
    if (index < 0) {
        const platform::WaitAnyResult r =
            platform::wait_any({&image_in_event_, &cancel_event()}, waits().limit_ms(kPollStepMs));
        if (r.result == platform::WaitResult::Timeout) {
            writelog(kLogDetail, "Cdalsa_grabber_port::image_acquire_thread: %s poll %d", port_name,
                     ++polls_);
            return {PollOutcome::None, 0};
        }
        if (r.result != platform::WaitResult::Signaled || r.index != 0) {
            writelog(kLogDetail,
                     "Cdalsa_grabber_port::image_acquire_thread: %s CancelEvent is set break while "
                     "act_imastat",
                     port_name);
            return {PollOutcome::None, 0};
        }
        index = take_queued(&overrun, "image_acquire_thread");
        // The stop branch of queuedbuffer_callback clears the queue but also sets the cancel
        // event, so an event can still be followed by an empty queue.
        if (index < 0) {
            return {PollOutcome::None, 0}; // emptied by the end of the transfer
        }
        const std::uint64_t now = platform::performance_counter();
        writelog(kLogDetail,
                 "Cdalsa_grabber_port::image_acquire_thread: %s %4.6f ImageInEvent wait done %d "
                 "qbuf_queue.size() now %d",
                 port_name, last_image_counter_ != 0 ? ms_since(last_image_counter_) : 0.0, index,
                 static_cast<int>(queued_buffers()));
        // The time since the last event wake is logged, and 0 is logged on the first wake after
        // begin_acquire_thread.
        last_image_counter_ = now;
    }
    if (!image_of(index, image)) {
        return {PollOutcome::Failed, QVR_ERROR_DRIVER_IOFAILURE};
    }
    // Overrun reported by take_queued travels with the image in its status, not in the poll
    // result.
    image->status = overrun ? QVR_ERROR_DRIVER_BUFFER_OVERRUN : QVR_NOERROR;
    return {PollOutcome::Image, 0};
}

void Cdalsa_grabber_port::release_image(const AcquiredImage&) {
    // The transfer fills its buffers in turn; nothing is given back.
}

// Static entry point for the transfer. context is the port registered in allocate_buffers.
void Cdalsa_grabber_port::transfer_callback(void* context) {
    static_cast<Cdalsa_grabber_port*>(context)->queuedbuffer_callback();
}

// Called by the transfer. While it grabs, it queues the current buffer index and sets
// image_in_event_ under the same lock that take_queued holds when it resets the event, so a buffer
// queued during a take is never left without a set event. Once grabbing has stopped, it empties
// the queue and sets the cancel event so that a waiting poll_image returns.
void Cdalsa_grabber_port::queuedbuffer_callback() {
    if (m_Xfer != nullptr && m_Xfer->IsGrabbing()) {
        const int index = m_Buffers->GetIndex();
        std::uint32_t state = 0;
        m_Buffers->GetState(index, &state);
        std::size_t size = 0;
        {
            std::lock_guard lock(queue_lock_);
            m_qbuf_queue.push_back(index);
            size = m_qbuf_queue.size();
            if (image_in_event_.valid()) {
                image_in_event_.set();
            }
        }
        writelog(kLogDetail,
                 "Cdalsa_grabber_port::queuedbuffer_callback: %s buffers index %d state 0x%x "
                 "m_qbuf_queue.size %d",
                 port_name, index, state, static_cast<int>(size));
        return;
    }
    writelog(
        LOG_INFO,
        "Cdalsa_grabber_port::queuedbuffer_callback: %s grabbing is stopped empty queue and return",
        port_name);
    std::size_t size = 0;
    {
        std::lock_guard lock(queue_lock_);
        m_qbuf_queue.clear();
        size = m_qbuf_queue.size();
    }
    if (cancel_event().valid()) {
        cancel_event().set();
    }
    writelog(
        LOG_INFO,
        "Cdalsa_grabber_port::queuedbuffer_callback: %s grabbing is stopped m_qbuf_queue.size() %d",
        port_name, static_cast<int>(size));
}

// With the acquire thread already running, it defers to the base without touching the event or the
// counters. Otherwise it makes a new image_in_event_ and resets the poll count and wake time
// before the base starts the thread. Any base failure closes the event and becomes SYSERROR.
ErrorWord Cdalsa_grabber_port::begin_acquire_thread() {
    if (acquire_thread_running()) {
        return CCLHS_grabber_port::begin_acquire_thread();
    }
    image_in_event_ = platform::Event::create(true, false);
    polls_ = 0;
    last_image_counter_ = 0;
    const ErrorWord e = CCLHS_grabber_port::begin_acquire_thread();
    if (e != QVR_NOERROR) {
        close_image_in_event();
        return QVR_ERROR_DRIVER_SYSERROR;
    }
    return QVR_NOERROR;
}

ErrorWord Cdalsa_grabber_port::end_acquire_thread() {
    // The base ends the thread first, then the grab is stopped. The image event is closed only
    // while events_ready reports false.
    CCLHS_grabber_port::end_acquire_thread();
    stop_acquisition(); // its result does not matter here
    if (!events_ready()) {
        close_image_in_event();
    }
    return QVR_NOERROR;
}

// Programs the trigger on the acquisition: modes 1 and 2 each enable the external trigger with
// their own parameter set, and any other mode disables it. With no acquisition, or when a
// parameter fails, the result is still QVR_NOERROR; only the trigger enable step logs failure.
ErrorWord Cdalsa_grabber_port::set_trigger(int mode, std::uint32_t flags) {
    static const char* const kOp = "Cdalsa_grabber_port::set_trigger";
    if (m_Acq == nullptr) {
        writelog(LOG_ERROR, "%s: %s no SapAcquisition, trigger not set", kOp, port_name);
        return QVR_NOERROR;
    }
    // Only flag 0x10 counts; the input line is the board's.
    const bool first = (flags & 0x10) != 0;
    std::int32_t port_value = 1;
    // Port-dependent value for the last parameter of modes 1 and 2: ports 0 to 3 give 1, 2, 6 and
    // 7, and any other port gives 1.
    switch (port_index) {
    case 1:
        port_value = 2;
        break;
    case 2:
        port_value = 6;
        break;
    case 3:
        port_value = 7;
        break;
    default:
        port_value = 1;
        break;
    }
    SapAcquisition& acq = *m_Acq;
    // Sets the trigger enable parameter and logs on or off with done or failed, at error level
    // when it failed.
    auto trigger_enable = [&](std::int32_t value) {
        const bool on = value == CORACQ_VAL_EXT_TRIGGER_ON;
        const bool done = acq.SetParameter(CORACQ_PRM_EXT_TRIGGER_ENABLE, value, true);
        writelog(done ? LOG_INFO : LOG_ERROR, "%s: %s CORACQ_PRM_EXT_TRIGGER_ENABLE, %s %s", kOp,
                 port_name, on ? "CORACQ_VAL_EXT_TRIGGER_ON" : "CORACQ_VAL_EXT_TRIGGER_OFF",
                 done ? "done" : "failed");
    };
    if (mode == 1) {
        acq.SetParameter(0x08240004, 0, true);
        acq.SetParameter(0x08220004, 0, true);
        acq.SetParameter(0x00230004, 4, true);
        acq.SetParameter(0x085C0004, 0, true);
        acq.SetParameter(0x08260004, 1, true);
        trigger_enable(CORACQ_VAL_EXT_TRIGGER_ON);
        acq.SetParameter(0x08410004, 1, true);
        acq.SetParameter(0x084C0004, 1, true);
        // Flag 0x10 picks 8 rather than 4 here, and in mode 2 it picks 1 rather than 2.
        acq.SetParameter(0x082F0004, first ? 8 : 4, true);
        acq.SetParameter(0x08620004, port_value, true);
    } else if (mode == 2) {
        acq.SetParameter(0x08220004, 0, true);
        acq.SetParameter(0x08260004, 0, true);
        acq.SetParameter(0x00210004, 0x400, true);
        acq.SetParameter(0x08240004, 1, true);
        trigger_enable(CORACQ_VAL_EXT_TRIGGER_ON);
        acq.SetParameter(0x08410004, 1, true);
        acq.SetParameter(0x084C0004, 1, true);
        acq.SetParameter(0x082F0004, first ? 1 : 2, true);
        acq.SetParameter(0x08620004, port_value, true);
    } else {
        acq.SetParameter(0x08240004, 0, true);
        acq.SetParameter(0x08220004, 0, true);
        acq.SetParameter(0x08260004, 0, true);
        trigger_enable(CORACQ_VAL_EXT_TRIGGER_OFF);
    }
    return QVR_NOERROR;
}

} // namespace qvr::clhs
