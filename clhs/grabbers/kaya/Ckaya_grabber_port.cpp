// Ckaya_grabber_port: link state, register access, streams and announced
// buffers, the acquire and copy threads, and trigger pulse messages of one
// port of a KAYA board.
#include "clhs/grabbers/kaya/Ckaya_grabber.h"

#include "platform/clock.h"
#include "platform/thread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace qvr::clhs {

using namespace qvr::kaya;

namespace {

// Class name put in front of every log line of this file, so the messages read as if from one
// class.
constexpr const char* kClass = "Ckaya_grabber_port";
// Step of one idle poll in poll_image and first_split_buffer: after 500 ms without an image they
// return or loop, so a stopped thread is seen within about one step.
constexpr std::uint32_t kStepMs = 500;
// How long the master port of a merged camera waits for each copy thread's share before it goes on
// and logs the late port.
constexpr std::uint32_t kCopyWaitMs = 10000;
// Wait of one round of the copy thread; a timeout only logs and ends the thread if it no longer
// runs.
constexpr std::uint32_t kAcquireWaitMs = 60000;
constexpr ErrorWord kTimeout = clhs_error(QVR_ERROR_TIMEOUT);
constexpr ErrorWord kWrongValue = clhs_error(QVR_ERROR_WRONGVALUE);

// Link wait rules of this back-end, handed to the base port in the constructor and used with the
// readings of query_link_state.
LinkWaitRules kaya_link_rules() {
    LinkWaitRules r;
    // L1: up to 5 polls, a pause after each; three connected readings end it.
    r.l1 = {5, false, 1, 3, false, false};
    // L2: up to 5 polls, a pause before each, half the time; one connected reading ends it.
    r.l2 = {5, true, 2, 1, false, false};
    return r;
}

// Elapsed milliseconds from a performance counter reading: ticks times 1000 over ticks per second,
// e.g. 600000 ticks at 10000000 per second give 60 ms.
double ms_since(std::uint64_t t0) {
    return static_cast<double>(platform::performance_counter() - t0) * 1000.0 /
           static_cast<double>(platform::performance_frequency());
}

// An unreachable camera becomes "device not available"; every other runtime failure of a register
// access becomes an I/O failure.
ErrorWord access_error(FGSTATUS s) {
    return s == FGSTATUS_CAMERA_UNREACHABLE ? QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE
                                            : QVR_ERROR_DRIVER_IOFAILURE;
}

} // namespace

// The port takes the board's index, waits and library, and makes its own port mutex, used for
// every runtime call through its camera handle.
Ckaya_grabber_port::Ckaya_grabber_port(int port_index_, Ckaya_grabber* grabber)
    : CCLHS_grabber_port(grabber->grabber_index, port_index_, kClass, kaya_link_rules(),
                         grabber->waits()),
      grabber_(grabber), lib_(grabber->lib()), port_mutex_(platform::Mutex::create()) {
    // Ten buffers per stream; allocate_buffers sizes the handle, address and queue arrays two
    // larger, 12 places.
    act_bufnum = 10;
    answer_zero_without_thread = true;
}

Ckaya_grabber_port::~Ckaya_grabber_port() {
    // The acquire thread, its stream and buffers go first, since its callback still refers to this
    // port; only then the connection thread is joined.
    end_acquire_thread();
    join_connection_thread(platform::kWaitInfinite);
}

// A port can act only while its board holds a runtime handle; every register, laser and trigger
// call checks this first.
bool Ckaya_grabber_port::board_open() const {
    return grabber_->is_open();
}

// ---------------------------------------------------------------------------
// Mutexes

ErrorWord Ckaya_grabber_port::request_mutex(const platform::Mutex& mutex, int retries, int wait_ms,
                                            const char* what) {
    // Sum of the waits so far, only for the log: with a wait of 200 ms the timeouts log 200, 400,
    // 600 and 800.
    std::uint32_t waited = 0;
    // One first wait and then one more per retry: retries 3 gives at most four waits, retries 0
    // gives one.
    for (int attempt = 0;; ++attempt) {
        const platform::WaitResult r =
            mutex.wait(waits().limit_ms(static_cast<std::uint32_t>(wait_ms)));
        if (r == platform::WaitResult::Signaled) {
            return QVR_NOERROR;
        }
        // A wait that neither succeeds nor times out (an abandoned mutex) is logged and still
        // reported as success, so the caller goes on as the holder and releases it later.
        if (r != platform::WaitResult::Timeout) {
            writelog(LOG_ERROR, "%s::request_mutex: %s %s abandoned", kClass, port_name, what);
            return QVR_NOERROR;
        }
        // Counts the full wait_ms whatever the waits object actually limited the wait to.
        waited += static_cast<std::uint32_t>(wait_ms);
        writelog(LOG_ERROR, "%s::request_mutex: %s %s wait %u ms", kClass, port_name, what, waited);
        if (attempt >= retries) {
            return kTimeout;
        }
    }
}

// A failed release is logged and turned into a system error; the caller decides whether to pass it
// on.
ErrorWord Ckaya_grabber_port::release_mutex(const platform::Mutex& mutex, const char* what) {
    if (mutex.release()) {
        return QVR_NOERROR;
    }
    writelog(LOG_ERROR, "%s::release_mutex: %s %s release failed", kClass, port_name, what);
    return QVR_ERROR_DRIVER_SYSERROR;
}

// The board mutex is shared by all ports of the board; a port only forwards to its board.
ErrorWord Ckaya_grabber_port::request_grabber_mutex(int retries, int wait_ms) {
    return grabber_->request_grabber_mutex(retries, wait_ms);
}

ErrorWord Ckaya_grabber_port::release_grabber_mutex() {
    return grabber_->release_grabber_mutex();
}

// The port mutex always uses the port wait of the parameter file; only the number of retries is
// chosen by the caller.
ErrorWord Ckaya_grabber_port::request_port_mutex(int retries) {
    return request_mutex(port_mutex_, retries, grabber_->times().port_wait_ms, "port mutex");
}

ErrorWord Ckaya_grabber_port::release_port_mutex() {
    return release_mutex(port_mutex_, "port mutex");
}

// ---------------------------------------------------------------------------
// Link

ErrorWord Ckaya_grabber_port::query_link_state(LinkReading* reading) {
    // Stays disconnected unless the runtime writes another state.
    int state = PORT_DISCONNECTED;
    // Asked with the board handle and port index, so it works with or without a camera handle.
    const FGSTATUS s = lib_->KYFG_GetPortStatus(grabber_->handle(), port_index, &state);
    if (s != FGSTATUS_OK) {
        writelog(LOG_ERROR, "%s::Wait_Port_Connection: port[%d.%d] KYFG_GetPortStatus failed 0x%x",
                 kClass, grabber_index, port_index, s);
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    // Maps the runtime's port states onto the base class's link classes; a state not listed
    // becomes Undefined, which the wait does not count as connected.
    switch (state) {
    case PORT_DISCONNECTED:
        *reading = {LinkClass::Disconnected, "PORT_DISCONNECTED"};
        break;
    case PORT_SYNCHRONIZED:
        // Counts as connected in the wait, like a connected reading.
        *reading = {LinkClass::Connected, "PORT_SYNCHRONIZED"};
        break;
    case PORT_CONNECTING:
        *reading = {LinkClass::Connecting, "PORT_CONNECTING"};
        break;
    case PORT_CONNECTED:
        *reading = {LinkClass::Connected, "PORT_CONNECTED"};
        break;
    default:
        *reading = {LinkClass::Undefined, "PORT_UNKNOWN"};
        break;
    }
    return QVR_NOERROR;
}

// Returns 1 for every reading but Disconnected, so Connecting and Undefined ports count as
// connected here; a closed board or a failed query gives 0.
int Ckaya_grabber_port::LinkState_Connected() {
    if (!board_open()) {
        return 0;
    }
    LinkReading reading;
    if (query_link_state(&reading) != QVR_NOERROR) {
        return 0;
    }
    return reading.state != LinkClass::Disconnected ? 1 : 0;
}

// Reads the camera's port id through the port block, never through a camera handle, so it works
// before a scan and in a second process.
ErrorWord Ckaya_grabber_port::read_port_id() {
    if (!board_open()) {
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    // One retry of the set-up wait; the board mutex is held only around the single block read.
    ErrorWord e = request_grabber_mutex(1, grabber_->times().init_wait_ms);
    if (e != QVR_NOERROR) {
        return e;
    }
    std::uint8_t bytes[4] = {};
    std::uint32_t size = sizeof bytes;
    // size comes back as the number of bytes read; anything but four is treated as a failed read
    // below.
    const FGSTATUS s =
        lib_->KYFG_ReadPortBlock(grabber_->handle(), port_index, kSbrmPortId, bytes, &size);
    release_grabber_mutex();
    if (s != FGSTATUS_OK || size != sizeof bytes) {
        writelog(LOG_ERROR, "%s::read_port_id: port[%d.%d] read m_port_id failed", kClass,
                 grabber_index, port_index);
        return s != FGSTATUS_OK ? access_error(s) : QVR_ERROR_DRIVER_IOFAILURE;
    }
    // The four bytes are big-endian: bytes 0, 0, 0, 2 give port id 2.
    port_id = static_cast<std::int32_t>((std::uint32_t{bytes[0]} << 24) |
                                        (std::uint32_t{bytes[1]} << 16) |
                                        (std::uint32_t{bytes[2]} << 8) | bytes[3]);
    writelog(LOG_INFO, "%s::read_port_id: port[%d.%d] read m_port_id done value: %d", kClass,
             grabber_index, port_index, port_id);
    // Only now is the port id known, so the port name can be built from it if none was set.
    fill_port_name_if_empty();
    return QVR_NOERROR;
}

// ---------------------------------------------------------------------------
// Register access

ErrorWord Ckaya_grabber_port::raw_read(std::uint64_t address, std::uint32_t* length, void* buffer) {
    // Both paths leave *length as the runtime returns it; the caller's wanted length is kept to
    // check it.
    if (!board_open()) {
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    const std::uint32_t wanted = *length;
    const std::uint64_t t0 = platform::performance_counter();
    FGSTATUS s;
    // With a camera handle only the port mutex is taken (two retries); without one the access goes
    // through the board's port block under the board mutex, with one retry of the set-up wait.
    if (camera_handle_ != 0) {
        if (const ErrorWord e = request_port_mutex(2); e != QVR_NOERROR) {
            writelog(LOG_ERROR, "%s::read_mem: %s request_mutex failed with 0x%x", kClass,
                     port_name, e);
            return e;
        }
        s = lib_->KYFG_CameraReadReg(camera_handle_, address, buffer, length);
        release_port_mutex();
    } else {
        if (const ErrorWord e = request_grabber_mutex(1, grabber_->times().init_wait_ms);
            e != QVR_NOERROR) {
            writelog(LOG_ERROR, "%s::read_mem: %s request_mutex failed with 0x%x", kClass,
                     port_name, e);
            return e;
        }
        s = lib_->KYFG_ReadPortBlock(grabber_->handle(), port_index, address, buffer, length);
        release_grabber_mutex();
    }
    // The time includes the mutex waits; over 50 ms it is logged whether the read worked or not.
    const double ms = ms_since(t0);
    if (ms > 50.0) {
        writelog(16, "%s::read_mem: %s adr 0x%llx time %2.6f", kClass, port_name,
                 static_cast<unsigned long long>(address), ms);
    }
    if (s != FGSTATUS_OK) {
        writelog(LOG_ERROR, "%s::read_mem: %s adr 0x%llx len %u failed 0x%x", kClass, port_name,
                 static_cast<unsigned long long>(address), wanted, s);
        return access_error(s);
    }
    // A short read counts as a failure even with an OK status.
    if (*length != wanted) {
        writelog(LOG_ERROR, "%s::read_mem: %s wrong length requested %d received %d", kClass,
                 port_name, static_cast<int>(wanted), static_cast<int>(*length));
        return QVR_ERROR_DRIVER_IOFAILURE;
    }
    return QVR_NOERROR;
}

// Same two paths and checks as raw_read; the runtime reports in size how many bytes it wrote.
ErrorWord Ckaya_grabber_port::raw_write(std::uint64_t address, std::uint32_t length,
                                        const void* buffer) {
    if (!board_open()) {
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    std::uint32_t size = length;
    const std::uint64_t t0 = platform::performance_counter();
    FGSTATUS s;
    if (camera_handle_ != 0) {
        if (const ErrorWord e = request_port_mutex(2); e != QVR_NOERROR) {
            return e;
        }
        s = lib_->KYFG_CameraWriteReg(camera_handle_, address, buffer, &size);
        release_port_mutex();
    } else {
        if (const ErrorWord e = request_grabber_mutex(1, grabber_->times().init_wait_ms);
            e != QVR_NOERROR) {
            return e;
        }
        s = lib_->KYFG_WritePortBlock(grabber_->handle(), port_index, address, buffer, &size);
        release_grabber_mutex();
    }
    const double ms = ms_since(t0);
    if (ms > 50.0) {
        writelog(16, "%s::write_mem: %s adr 0x%llx time %2.6f", kClass, port_name,
                 static_cast<unsigned long long>(address), ms);
    }
    if (s != FGSTATUS_OK) {
        writelog(LOG_ERROR, "%s::write_mem: %s adr 0x%llx len %u failed 0x%x", kClass, port_name,
                 static_cast<unsigned long long>(address), length, s);
        return access_error(s);
    }
    // A partial write counts as an I/O failure even with an OK status.
    if (size != length) {
        writelog(LOG_ERROR, "%s::write_mem: %s wrong length requested %d received %d", kClass,
                 port_name, static_cast<int>(length), static_cast<int>(size));
        return QVR_ERROR_DRIVER_IOFAILURE;
    }
    return QVR_NOERROR;
}

// ---------------------------------------------------------------------------
// Laser

namespace {
// Switches the laser of one port through board registers: selects the port, then reads, changes
// and writes back its control status, all under one hold of the board mutex so no other port can
// change the selection in between.
ErrorWord laser(Ckaya_grabber_port& port, Ckaya_grabber& grabber, bool off) {
    Ckaya_lib* lib = grabber.lib();
    if (!grabber.is_open()) {
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    // No retry: one wait of the set-up time, then a timeout error.
    const ErrorWord e = grabber.request_grabber_mutex(0, grabber.times().init_wait_ms);
    if (e != QVR_NOERROR) {
        return e;
    }
    const char* who = off ? "laser_off" : "laser_on";
    // The selection is the port index, written as a 4-byte board register.
    std::uint32_t select = static_cast<std::uint32_t>(port.port_index);
    std::uint32_t size = 4;
    if (lib->KYFG_GrabberWriteReg(grabber.handle(), KY_REG_PORT_SELECT, &select, &size) !=
        FGSTATUS_OK) {
        port.writelog(LOG_ERROR, "Ckaya_grabber_port::%s: %s select_adr failed", who,
                      port.port_name);
    } else {
        std::uint32_t status = 0;
        size = 4;
        if (lib->KYFG_GrabberReadReg(grabber.handle(), KY_REG_PORT_CONTROL_STATUS, &status,
                                     &size) != FGSTATUS_OK) {
            port.writelog(LOG_ERROR, "Ckaya_grabber_port::%s: %s read ControlStatus failed", who,
                          port.port_name);
        } else {
            // Read-modify-write: only the laser-off bit changes, every other status bit is written
            // back as read.
            status = off ? (status | KY_CONTROL_STATUS_LASER_OFF)
                         : (status & ~KY_CONTROL_STATUS_LASER_OFF);
            size = 4;
            if (lib->KYFG_GrabberWriteReg(grabber.handle(), KY_REG_PORT_CONTROL_STATUS, &status,
                                          &size) != FGSTATUS_OK) {
                port.writelog(LOG_ERROR, "Ckaya_grabber_port::%s: %s write ControlStatus failed",
                              who, port.port_name);
            }
        }
    }
    // Register failures are only logged; the result is that of releasing the board mutex.
    return grabber.release_grabber_mutex();
}
} // namespace

ErrorWord Ckaya_grabber_port::laser_off() {
    return laser(*this, *grabber_, true);
}

ErrorWord Ckaya_grabber_port::laser_on() {
    return laser(*this, *grabber_, false);
}

// ---------------------------------------------------------------------------
// Image size, stream and buffers

std::int32_t Ckaya_grabber_port::line_bytes(int width, bool packed) {
    // Unknown bits per pixel count as 16.
    const std::int64_t bpp = bits_per_pixel > 0 ? bits_per_pixel : 16;
    // Packed lines use the exact bits; unpacked pixels each take whole bytes. Width 2048 at 12
    // bits: packed 24576 bits, unpacked 2048 × 2 bytes × 8 = 32768 bits.
    const std::int64_t bits = packed ? width * bpp : width * ((bpp + 7) / 8) * 8;
    // A line that is not a multiple of 32 bits is only logged, and its size is still used: width
    // 100 at 12 bits packed gives 1200 bits, logged, and 150 bytes.
    if (bits % 32 != 0) {
        writelog(LOG_ERROR, "%s::set_acquire_size: %s line of %lld bits is no multiple of 32",
                 kClass, port_name, static_cast<long long>(bits));
    }
    // Bits rounded up to whole bytes: 24576 bits give 3072 bytes.
    return static_cast<std::int32_t>((bits + 7) / 8);
}

// Reads one integer value through a camera handle and logs it, or logs the failure; nothing is
// returned to the caller.
void Ckaya_grabber_port::log_grabber_value(CAMHANDLE handle, const char* name, const char* where) {
    std::int64_t v = 0;
    const FGSTATUS s = lib_->KYFG_GetGrabberValue(handle, name, &v);
    if (s == FGSTATUS_OK) {
        writelog(LOG_INFO, "%s::%s: %s %s %lld", kClass, where, port_name, name,
                 static_cast<long long>(v));
    } else {
        writelog(LOG_ERROR, "%s::%s: %s read %s failed 0x%x", kClass, where, port_name, name, s);
    }
}

// Called by set_acquire_size with the board mutex held; takes the port mutex for its own calls, so
// the order board first, port second is kept.
ErrorWord Ckaya_grabber_port::program_size(int width, int lines) {
    if (const ErrorWord e = request_port_mutex(3); e != QVR_NOERROR) {
        return e;
    }
    std::int64_t format = 0;
    // Read only for the log below; a failure leaves 0.
    lib_->KYFG_GetGrabberValue(camera_handle_, "PixelFormat", &format);
    char mode[64] = {};
    std::uint32_t size = sizeof mode;
    // Packing follows the open flags unless the runtime names the mode: the string "Unpacked"
    // means unpacked, any other string packed.
    bool packed = (grabber_->open_flags & KAYA_OPEN_UNPACKED) == 0;
    if (lib_->KYFG_GetGrabberValueStringCopy(camera_handle_, "PackedDataMode", mode, &size) ==
        FGSTATUS_OK) {
        // The last byte is forced to end the string whatever the runtime copied.
        mode[sizeof mode - 1] = '\0';
        packed = std::strcmp(mode, "Unpacked") != 0;
    }
    writelog(LOG_INFO, "%s::set_acquire_size: %s PixelFormat 0x%llx PackedDataMode %s", kClass,
             port_name, static_cast<unsigned long long>(format), mode);
    // The line size follows the mode actually in use, so dma_length matches what the runtime
    // delivers.
    line_width = line_bytes(width, packed);
    // Width and Height are set and read back; a refusal or a different read-back is only logged,
    // and the caller goes on with the asked sizes.
    for (const auto& [name, value] :
         {std::pair<const char*, int>{"Width", width}, {"Height", lines}}) {
        if (lib_->KYFG_SetGrabberValueInt(camera_handle_, name, value) != FGSTATUS_OK) {
            writelog(LOG_ERROR, "%s::set_acquire_size: %s set %s %d failed", kClass, port_name,
                     name, value);
        }
        std::int64_t back = 0;
        if (lib_->KYFG_GetGrabberValue(camera_handle_, name, &back) != FGSTATUS_OK ||
            back != value) {
            writelog(LOG_ERROR, "%s::set_acquire_size: %s %s is %lld, not %d", kClass, port_name,
                     name, static_cast<long long>(back), value);
        }
    }
    // Bytes of one transfer, e.g. 500 lines of 3072 bytes give 1536000; allocate_buffers requires
    // the stream's payload to equal this.
    dma_length = lines * line_width;
    return release_port_mutex();
}

// Takes the stream down only if there is one; the callback is unregistered first so no buffer
// arrives while the stream is deleted.
void Ckaya_grabber_port::delete_stream() {
    if (stream_ == 0) {
        return;
    }
    // A failed port wait is logged and the deletion goes on anyway.
    if (request_port_mutex(3) != QVR_NOERROR) {
        writelog(LOG_ERROR, "%s::delete_stream: %s without the port mutex", kClass, port_name);
    }
    lib_->KYFG_StreamBufferCallbackUnregister(stream_, &Ckaya_grabber_port::queuedbuffer_callback);
    const FGSTATUS s = lib_->KYFG_StreamDelete(stream_);
    if (s != FGSTATUS_OK) {
        writelog(LOG_ERROR, "%s::delete_stream: %s KYFG_StreamDelete failed 0x%x", kClass,
                 port_name, s);
    }
    // Cleared whether or not the runtime's deletion worked, so a later allocate makes a new
    // stream.
    stream_ = 0;
    release_port_mutex();
}

// Drops all handles, addresses and memory together with the queue, under the queue lock that
// on_buffer also takes, so no queued or taken handle outlives its buffer.
void Ckaya_grabber_port::free_buffers() {
    std::lock_guard guard(queue_lock_);
    buffer_handles_.clear();
    buffer_addresses_.clear();
    buffer_memory_.clear();
    announced_ = 0;
    allocated_buffers = 0;
    // Emptying the ring resets head and count; the slots themselves keep old values and are
    // overwritten on push.
    queue_head_ = queue_count_ = 0;
    taken_ = 0;
}

// Makes a fresh stream on the camera handle, checks its payload, registers the callback, then
// allocates and announces act_bufnum buffers and sets the FIFO threshold; called by
// set_acquire_size after program_size has set dma_length.
ErrorWord Ckaya_grabber_port::allocate_buffers() {
    // The old stream goes with its buffers.
    delete_stream();
    // Memory is freed only after the stream that announced it is gone.
    free_buffers();
    if (const ErrorWord e = request_port_mutex(3); e != QVR_NOERROR) {
        return e;
    }
    std::uint64_t payload = 0, alignment = 0, factor = 0;
    // Failed info reads below leave their value 0, which the payload check and the alignment
    // choice then handle.
    FGSTATUS s = lib_->KYFG_StreamCreate(camera_handle_, &stream_, 0);
    if (s == FGSTATUS_OK) {
        std::uint64_t size = sizeof payload;
        lib_->KYFG_StreamGetInfo(stream_, KY_STREAM_INFO_PAYLOAD_SIZE, &payload, &size);
        size = sizeof alignment;
        lib_->KYFG_StreamGetInfo(stream_, KY_STREAM_INFO_BUF_ALIGNMENT, &alignment, &size);
        size = sizeof factor;
        lib_->KYFG_StreamGetInfo(stream_, KY_STREAM_INFO_PAYLOAD_SIZE_INCREMENT_FACTOR, &factor,
                                 &size);
        writelog(LOG_INFO, "%s::set_acquire_size: %s payload %llu alignment %llu factor %llu",
                 kClass, port_name, static_cast<unsigned long long>(payload),
                 static_cast<unsigned long long>(alignment),
                 static_cast<unsigned long long>(factor));
        // A payload that differs from dma_length (e.g. after a refused Width) deletes the stream
        // again, so no buffers are announced for the wrong size.
        if (payload != static_cast<std::uint64_t>(dma_length)) {
            writelog(LOG_ERROR, "%s::set_acquire_size: %s wrong payload retry %d (%llu != %d)",
                     kClass, port_name, 0, static_cast<unsigned long long>(payload), dma_length);
            lib_->KYFG_StreamDelete(stream_);
            stream_ = 0;
        } else {
            s = lib_->KYFG_StreamBufferCallbackRegister(
                stream_, &Ckaya_grabber_port::queuedbuffer_callback, this);
            if (s != FGSTATUS_OK) {
                writelog(LOG_ERROR, "%s::set_acquire_size: %s callback register failed 0x%x",
                         kClass, port_name, s);
            }
        }
    } else {
        writelog(LOG_ERROR, "%s::set_acquire_size: %s KYFG_StreamCreate failed 0x%x", kClass,
                 port_name, s);
        stream_ = 0;
    }
    release_port_mutex();
    // Every failure above leaves stream_ 0 and still returns success; start_acquisition then logs
    // "no stream" and starts nothing.
    if (stream_ == 0) {
        return QVR_NOERROR; // the port has no stream; a start starts nothing
    }
    // A non-positive buffer count announces no buffer.
    const std::size_t count = act_bufnum > 0 ? static_cast<std::size_t>(act_bufnum) : 0;
    // The runtime's alignment is used only if it is a power of two of at least 8: 4096 is kept, 0
    // or 12 becomes 8.
    const std::size_t align = alignment >= 8 && (alignment & (alignment - 1)) == 0
                                  ? static_cast<std::size_t>(alignment)
                                  : 8;
    // Buffer size is the payload rounded up to 8 bytes: 1536001 becomes 1536008.
    const std::uint64_t bytes = (payload + 7) & ~std::uint64_t{7};
    {
        std::lock_guard guard(queue_lock_);
        // Two spare places beyond the buffer count, all zero; handles of announced buffers fill
        // them from the front.
        buffer_handles_.assign(count + 2, 0);
        buffer_addresses_.assign(count + 2, nullptr);
        queue_.assign(count + 2, 0);
    }
    // Each buffer is tried on its own: a failed allocation, port wait or announce skips it, and
    // announced_ counts only the buffers the runtime took.
    for (std::size_t i = 0; i < count; ++i) {
        // The owner frees with the same alignment it allocated with; a buffer whose announce fails
        // is freed when this loop round ends.
        Memory memory(::operator new(bytes, std::align_val_t(align), std::nothrow),
                      AlignedFree{align});
        if (!memory) {
            writelog(LOG_ERROR, "%s::set_acquire_size: %s no memory for buffer %zu", kClass,
                     port_name, i);
            continue;
        }
        STREAM_BUFFER_HANDLE h = 0;
        // The port mutex is taken per buffer, so other calls on the camera can run between
        // announces.
        if (request_port_mutex(3) != QVR_NOERROR) {
            continue;
        }
        s = lib_->KYFG_BufferAnnounce(stream_, memory.get(), bytes, nullptr, &h);
        release_port_mutex();
        platform::yield_thread();
        if (s != FGSTATUS_OK) {
            writelog(LOG_ERROR, "%s::set_acquire_size: %s KYFG_BufferAnnounce failed 0x%x", kClass,
                     port_name, s);
            continue;
        }
        // Handles and addresses are stored at announced_, so successful buffers stay packed at the
        // front even when some failed.
        std::lock_guard guard(queue_lock_);
        buffer_handles_[static_cast<std::size_t>(announced_)] = h;
        buffer_addresses_[static_cast<std::size_t>(announced_)] = memory.get();
        buffer_memory_.push_back(std::move(memory));
        ++announced_;
    }
    // The base class sees only the announced count.
    allocated_buffers = announced_;
    writelog(LOG_INFO,
             "%s::set_acquire_size: %s Stream created and %d buffer allocated and announced",
             kClass, port_name, announced_);
    if (announced_ > 0) {
        // FIFO threshold: what the buffers hold, at most an eighth of the
        // board's memory, 32 to 512 MB.
        std::int64_t mb = (static_cast<std::int64_t>(announced_) * dma_length) >> 20;
        // What the buffers hold in MB, at most an eighth of the board memory: 10 buffers of
        // 1536000 bytes give 14 MB, below 4096 / 8 = 512.
        mb = std::min<std::int64_t>(mb, grabber_->board_memory_mb / 8);
        // Then clamped to 32 to 512 MB: the 14 MB above become 32 MB.
        mb = std::clamp<std::int64_t>(mb, 32, 512);
        std::int64_t now = 0;
        lib_->KYFG_GetGrabberValue(camera_handle_, "FifoThreshold", &now);
        // Written only when the value differs; it is kept in bytes, hence the shift.
        if (now != (mb << 20)) {
            lib_->KYFG_SetGrabberValueInt(camera_handle_, "FifoThreshold", mb << 20);
            writelog(LOG_INFO, "%s::set_acquire_size: %s FifoThreshold %lld MB", kClass, port_name,
                     static_cast<long long>(mb));
        }
    }
    return QVR_NOERROR;
}

// Checks the size, derives the lines of one transfer from height, divisor, copy threads and meta
// lines, then reprograms the camera and its buffers unless the same geometry is already
// programmed.
ErrorWord Ckaya_grabber_port::set_acquire_size(int width, int height, int divisor) {
    if (width <= 0 || height <= 0 || divisor <= 0) {
        writelog(LOG_ERROR, "%s::set_acquire_size: %s wrong size %d x %d ports %d", kClass,
                 port_name, width, height, divisor);
        return kWrongValue;
    }
    // Signals left from an earlier size are cleared before a new geometry is used.
    if (events_ready()) {
        image_set_event().reset();
        image_done_event().reset();
        cancel_event().reset();
        image_in_event_.reset();
    }
    fill_port_name_if_empty();
    // In meta mode 1 the meta size is turned into whole lines: 5000 bytes at width 2048 give 3
    // lines.
    if (meta_mode == 1) {
        meta_lines = meta_size > 0 ? (meta_size + width - 1) / width : 0;
    }
    const int meta = meta_mode == 1 ? meta_lines : 0;
    // At least one image line must remain beside the meta lines.
    if (meta >= height) {
        writelog(LOG_ERROR, "%s::set_acquire_size: %s meta lines %d not below height %d", kClass,
                 port_name, meta, height);
        return kWrongValue;
    }
    // In merged mode each copy thread takes a share, so the divisor is split among them: divisor 4
    // with 2 copy threads gives d = 2.
    const int copies = copy_thread_count > 1 ? copy_thread_count : 1;
    const int d = std::max(1, divisor / copies);
    // Meta lines are not divided but repeated per copy thread: height 1003, meta 3, d 2, 2 copies
    // give 1000 / 2 + 3 × 2 = 506 lines; without meta, height 1000 and d 2 give 500.
    const int lines = meta > 0 ? (height - meta) / d + meta * copies : height / d;
    if (lines <= 0) {
        return kWrongValue;
    }
    // No runtime calls here: the port has no camera to program.
    if (camera_handle_ == 0) {
        // A copy port of merged mode (or a port of another process): only
        // the copy geometry, like the master port's.
        act_width = width;
        act_height = height - meta;
        port_divisor = d;
        line_width = line_bytes(width, (grabber_->open_flags & KAYA_OPEN_UNPACKED) == 0);
        dma_length = lines * line_width;
        // The copy parameters are read from the parameter file on this path too, since
        // copy_own_part uses them.
        get_lane_struct_from_ini(&copy_param);
        writelog(
            LOG_INFO,
            "%s::set_acquire_size: %s no camHandle no further settings act_width %d act_height %d",
            kClass, port_name, act_width, act_height);
        return QVR_NOERROR;
    }
    // The camera's own values are only logged; a failed port wait skips the log.
    if (request_port_mutex(3) == QVR_NOERROR) {
        for (const char* name : {"PayloadSize", "Width", "Height", "PixelFormat"}) {
            std::int64_t v = 0;
            if (lib_->KYFG_GetCameraValueInt(camera_handle_, name, &v) == FGSTATUS_OK) {
                writelog(LOG_INFO, "%s::set_acquire_size: %s camera %s %lld", kClass, port_name,
                         name, static_cast<long long>(v));
            }
        }
        release_port_mutex();
    }
    // The same geometry with the same buffer count and a live stream needs nothing: the stream and
    // buffers are kept.
    if (programmed_.valid && programmed_.width == width && programmed_.height == height &&
        programmed_.divisor == d && programmed_.meta == meta &&
        programmed_.announced == announced_ && stream_ != 0) {
        return QVR_NOERROR;
    }
    const KayaMutexTimes& t = grabber_->times();
    // The board mutex is held through the whole reprogramming, so no other port's start, stop or
    // trigger runs meanwhile.
    if (const ErrorWord e = request_grabber_mutex(t.acq_retry, t.acq_wait_ms); e != QVR_NOERROR) {
        return e;
    }
    // A running camera is stopped first, since its stream and buffers are replaced; if it will not
    // stop nothing is changed and the call fails.
    if ((acquire_flags_.load() & KAYA_ACQ_STARTED) != 0) {
        const FGSTATUS s = lib_->KYFG_CameraStop(camera_handle_);
        if (s != FGSTATUS_OK) {
            writelog(LOG_ERROR, "%s::set_acquire_size: %s KYFG_CameraStop failed 0x%x", kClass,
                     port_name, s);
            release_grabber_mutex();
            return QVR_ERROR_DRIVER_NOBUFFER_PENDING;
        }
        // STARTED is cleared here, so the caller must start acquisition again after a new size.
        acquire_flags_.fetch_and(~KAYA_ACQ_STARTED);
    }
    // Cleared before the work, so a failure part way leaves no stale cache and the next call
    // reprograms.
    programmed_.valid = false;
    // program_size sets line_width and dma_length, which allocate_buffers checks the payload
    // against.
    ErrorWord e = program_size(width, lines);
    if (e == QVR_NOERROR) {
        port_divisor = d;
        act_width = width;
        act_height = height - meta;
        e = allocate_buffers();
    }
    // Read even when programming failed.
    get_lane_struct_from_ini(&copy_param);
    // Only the port with id 0 resets the statistics counters.
    if (port_id == 0 && request_port_mutex(3) == QVR_NOERROR) {
        lib_->KYFG_SetGrabberValueInt(camera_handle_, "StatisticsCountersReset", 1);
        release_port_mutex();
    }
    if (e == QVR_NOERROR) {
        // Recorded only on success, with the buffer count actually announced.
        programmed_ = {width, height, d, meta, announced_, true};
    }
    const ErrorWord released = release_grabber_mutex();
    // The first error wins; otherwise the result of releasing the board mutex.
    return e != QVR_NOERROR ? e : released;
}

// ---------------------------------------------------------------------------
// Threads

ErrorWord Ckaya_grabber_port::begin_acquire_thread() {
    // With a thread already running the events are not recreated.
    if (acquire_thread_running()) {
        return CCLHS_grabber_port::begin_acquire_thread();
    }
    // Both events are made before the thread, since the callback and the copy thread signal them;
    // this code resets them itself after each wait.
    image_in_event_ = platform::Event::create(true, false);
    copied_event_ = platform::Event::create(true, false);
    if (!image_in_event_.valid() || !copied_event_.valid()) {
        return QVR_ERROR_DRIVER_SYSERROR;
    }
    // A port without a camera handle gets a copy thread (see acquire_thread_body).
    if (camera_handle_ == 0) {
        writelog(LOG_INFO, "%s::begin_acquire_thread: %s no camHandle create copy thread", kClass,
                 port_name);
    }
    {
        // No handover or taken buffer of an earlier run may reach the new thread.
        std::lock_guard guard(queue_lock_);
        handover_ = Handover{};
        taken_ = 0;
    }
    // If the thread does not start, the new events are closed again.
    const ErrorWord e = CCLHS_grabber_port::begin_acquire_thread();
    if (e != QVR_NOERROR) {
        image_in_event_.close();
        copied_event_.close();
    }
    return e;
}

// Stops the camera, unregisters the callback, ends the thread through the base class, and only if
// the thread has ended deletes the stream, frees the buffers and closes the events.
ErrorWord Ckaya_grabber_port::end_acquire_thread() {
    // The runtime reports the stop through the callback and calls it no
    // more once it is unregistered: then the events can go.
    const std::int32_t mask = grabber_->log_mask;
    // The board's log mask is raised just for this stop and then put back.
    grabber_->log_mask = mask | 8;
    stop_acquisition();
    grabber_->log_mask = mask;
    // A port wait of one retry; if it fails the callback stays registered until delete_stream
    // unregisters it.
    if (stream_ != 0 && request_port_mutex(1) == QVR_NOERROR) {
        lib_->KYFG_StreamBufferCallbackUnregister(stream_,
                                                  &Ckaya_grabber_port::queuedbuffer_callback);
        release_port_mutex();
    }
    // Ending the thread goes through the base class.
    CCLHS_grabber_port::end_acquire_thread();
    // A thread still running keeps its stream, buffers and events.
    if (!acquire_thread_running()) {
        delete_stream();
        free_buffers();
        programmed_.valid = false;
        image_in_event_.close();
        copied_event_.close();
    }
    return QVR_NOERROR;
}

// A port with a camera handle runs the base class's acquire loop on its own stream; any other port
// runs the copy thread, fed by its master port.
std::uint32_t Ckaya_grabber_port::acquire_thread_body() {
    if (camera_handle_ != 0) {
        return CCLHS_grabber_port::acquire_thread_body();
    }
    return copy_thread_body();
}

// Waits for a handover or a cancel; for a handover it copies its share, signals the master and
// finishes the caller's buffer with the copy's status.
std::uint32_t Ckaya_grabber_port::copy_thread_body() {
    for (;;) {
        // Index 0 is a handover from the master port, index 1 the cancel event.
        const platform::WaitAnyResult r = platform::wait_any({&image_in_event_, &cancel_event()},
                                                             waits().limit_ms(kAcquireWaitMs));
        // No image for a minute is only logged; the loop ends once the thread is no longer meant
        // to run.
        if (r.result == platform::WaitResult::Timeout) {
            writelog(LOG_INFO, "%s::image_copy_thread: %s WAIT_TIMEOUT", kClass, port_name);
            if (!acquire_thread_running()) {
                break;
            }
            continue;
        }
        if (r.result != platform::WaitResult::Signaled) {
            if (!acquire_thread_running()) {
                break;
            }
            waits().pause_ms(10);
            continue;
        }
        // A cancel while the thread runs finishes the handed buffer as cancelled; one after the
        // thread was told to end leaves the loop.
        if (r.index == 1) {
            if (!acquire_thread_running()) {
                writelog(LOG_INFO, "%s::image_copy_thread: %s Thread is closing", kClass,
                         port_name);
                break;
            }
            cancel_event().reset();
            image_set_event().reset();
            finish_buffer(handed_over(), QVR_ERROR_DRIVER_BUFFER_CANCELLED);
            continue;
        }
        // Reset before taking the handover, so a handover that comes after the copy below sets it
        // again.
        image_in_event_.reset();
        Handover h;
        {
            // Taken and cleared under the queue lock that hand_over writes it under, so each
            // handover is copied only once.
            std::lock_guard guard(queue_lock_);
            h = handover_;
            handover_ = Handover{};
        }
        ErrorWord status = QVR_NOERROR;
        // Only a handover with both pointers is copied and signalled back; an empty one only
        // finishes the buffer.
        if (h.in != nullptr && h.out != nullptr) {
            line_width = h.line_width;
            dma_length = h.dma_length;
            status = copy_own_part(h.in, h.out);
            // The master waits on this before it gives the runtime's buffer back.
            copied_event_.set();
        }
        // Finishes the buffer handed over to this port with the copy's status.
        finish_buffer(handed_over(), status);
    }
    writelog(LOG_INFO, "%s::image_copy_thread: %s before return", kClass, port_name);
    return 0;
}

// Called by the master port on another port: clears that port's copied signal, stores the image
// under its queue lock and wakes its copy thread.
void Ckaya_grabber_port::hand_over(const Handover& h) {
    // Cleared before the image is visible, so the master cannot see a signal from an earlier
    // image.
    copied_event_.reset();
    {
        std::lock_guard guard(queue_lock_);
        handover_ = h;
    }
    // Set after the store, so the copy thread always finds the handover.
    image_in_event_.set();
}

// True only if this port's copy thread signalled within the limit.
bool Ckaya_grabber_port::wait_copied(std::uint32_t limit_ms) {
    return copied_event_.wait(waits().limit_ms(limit_ms)) == platform::WaitResult::Signaled;
}

// Copies this port's part of one image: with the plain copy flag by divisor alone, otherwise with
// the copy parameters from the parameter file.
ErrorWord Ckaya_grabber_port::copy_own_part(const void* in, void* out) {
    if ((grabber_->open_flags & KAYA_OPEN_PLAIN_COPY) != 0) {
        if (copy_thread_count < 2) {
            // Not merged: only the port divisor applies.
            return image_copy(in, out, port_divisor, 0);
        }
        // A merged stream holds every port's lines in turn: this port's
        // lines are every copy_thread_count-th from its port id on.
        return image_copy(in, out, port_divisor * copy_thread_count, copy_thread_count);
    }
    return image_copy(in, out, copy_param);
}

// Called with one runtime buffer; in merged mode on the master port it hands the same image to
// each matching copy port, copies its own share, then waits for all of them.
ErrorWord Ckaya_grabber_port::copy_image(const void* in, void* out) {
    if (copy_thread_count < 2) {
        return copy_own_part(in, out);
    }
    // Merged: the other ports of this camera copy their shares at the same time.
    copy_ports_.clear();
    // A copy port must belong to the same merged camera, have a port id from 1 to
    // copy_thread_count - 1 and have running events; the master itself is skipped.
    for (int i = 0; i < grabber_->port_count(); ++i) {
        Ckaya_grabber_port* p = grabber_->kaya_port(i);
        // With copy_thread_count 3 and ports of ids 0, 1, 2 on the camera, the master (id 0) hands
        // over to the ports with ids 1 and 2.
        if (p == this || p->merged_camera != merged_camera || p->port_id < 1 ||
            p->port_id >= copy_thread_count || !p->image_in_event_.valid()) {
            continue;
        }
        p->hand_over({in, out, line_width, dma_length});
        copy_ports_.push_back(p);
    }
    // The master's own share is copied while the copy threads work on theirs.
    const ErrorWord e = copy_own_part(in, out);
    // The runtime's buffer goes back only when every share is copied.
    for (Ckaya_grabber_port* p : copy_ports_) {
        // Each late port is only logged; the master still returns its own result after at most 10
        // s per port.
        if (!p->wait_copied(kCopyWaitMs)) {
            writelog(LOG_ERROR, "%s::image_acquire: %s copy thread of %s not done", kClass,
                     port_name, p->port_name);
        }
    }
    return e;
}

// ---------------------------------------------------------------------------
// Acquisition

int Ckaya_grabber_port::queued_buffers() {
    // Count under the queue lock, as the callback changes it from the runtime's thread.
    std::lock_guard guard(queue_lock_);
    return static_cast<int>(queue_count_);
}

// Appends at the ring's end; the caller holds queue_lock_.
void Ckaya_grabber_port::queue_push(STREAM_BUFFER_HANDLE handle) {
    if (queue_.empty() || queue_count_ == queue_.size()) {
        requeue(handle); // no room (cannot happen with count + 2 places): give it back
        return;
    }
    // End place: with 12 places, head 10 and 3 queued the new handle goes to place 1.
    queue_[(queue_head_ + queue_count_) % queue_.size()] = handle;
    ++queue_count_;
}

// Takes the oldest handle; the caller holds queue_lock_ and has checked that the queue is not
// empty.
STREAM_BUFFER_HANDLE Ckaya_grabber_port::queue_pop() {
    const STREAM_BUFFER_HANDLE h = queue_[queue_head_];
    queue_head_ = (queue_head_ + 1) % queue_.size();
    --queue_count_;
    return h;
}

// Gives a buffer back to the runtime's input queue so it can be filled again.
void Ckaya_grabber_port::requeue(STREAM_BUFFER_HANDLE handle) {
    // With the first-only open flag no buffer is ever given back.
    if ((grabber_->open_flags & KAYA_OPEN_QUEUE_FIRST_ONLY) != 0) {
        return;
    }
    // A refused return is only logged; the buffer is then out of the runtime's queue.
    const FGSTATUS s = lib_->KYFG_BufferToQueue(handle, KY_ACQ_QUEUE_INPUT);
    if (s != FGSTATUS_OK) {
        writelog(LOG_ERROR, "%s::image_acquire: %s KYFG_BufferToQueue failed 0x%x", kClass,
                 port_name, s);
    }
}

// The runtime passes the port registered in allocate_buffers as context.
void Ckaya_grabber_port::queuedbuffer_callback(STREAM_BUFFER_HANDLE buffer, void* context) {
    static_cast<Ckaya_grabber_port*>(context)->on_buffer(buffer);
}

// Runs in the runtime's thread: a filled buffer is queued and wakes the waiter; a null buffer
// means the acquisition stopped.
void Ckaya_grabber_port::on_buffer(STREAM_BUFFER_HANDLE buffer) {
    std::lock_guard guard(queue_lock_);
    // Queued under the lock that poll_image, set_acquire_buffer and first_split_buffer take too.
    if (buffer != 0) {
        queue_push(buffer);
        writelog(kLogDetail, "%s::queuedbuffer_callback: %s qbuf_queue.size %zu", kClass, port_name,
                 queue_count_);
        // The event may already be closed after end_acquire_thread.
        if (image_in_event_.valid()) {
            image_in_event_.set();
        }
        return;
    }
    writelog(
        LOG_INFO,
        "%s::queuedbuffer_callback: %s Acquisition Stopped qbuf_queue.size %zu set CancelEvent",
        kClass, port_name, queue_count_);
    // On a stop the queue is emptied without giving its buffers back, and a waiting poll is
    // cancelled.
    queue_head_ = queue_count_ = 0;
    if (events_ready()) {
        cancel_event().set();
    }
}

// Fills image from a runtime buffer: its base address and filled size; if the runtime gives no
// info the buffer is given back and false returned.
bool Ckaya_grabber_port::fill_image(STREAM_BUFFER_HANDLE handle, ErrorWord status,
                                    AcquiredImage* image) {
    void* address = nullptr;
    std::uint64_t size = sizeof address;
    std::uint64_t filled = 0;
    std::uint64_t filled_size = sizeof filled;
    if (lib_->KYFG_BufferGetInfo(handle, KY_STREAM_BUFFER_INFO_BASE, &address, &size) !=
            FGSTATUS_OK ||
        lib_->KYFG_BufferGetInfo(handle, KY_STREAM_BUFFER_INFO_SIZE_FILLED, &filled,
                                 &filled_size) != FGSTATUS_OK) {
        writelog(LOG_ERROR, "%s::image_acquire: %s KYFG_BufferGetInfo(0x%llx) failed", kClass,
                 port_name, static_cast<unsigned long long>(handle));
        requeue(handle);
        return false;
    }
    image->data = address;
    // The filled size is held in 32 bits, capped at 0xFFFFFFFF.
    image->length = static_cast<std::uint32_t>(std::min<std::uint64_t>(filled, 0xFFFFFFFFu));
    // The handle serves as the image number, so release_image can give the same buffer back.
    image->number = handle;
    image->status = status;
    return true;
}

// Gives the acquire loop the next image: a buffer kept by first_split_buffer first, else the
// oldest queued one; with none it waits one step and reports none.
PollResult Ckaya_grabber_port::poll_image(AcquiredImage* image) {
    STREAM_BUFFER_HANDLE h = 0;
    ErrorWord status = QVR_NOERROR;
    {
        std::lock_guard guard(queue_lock_);
        // A buffer kept by first_split_buffer comes before anything queued.
        if (taken_ != 0) {
            h = std::exchange(taken_, 0);
        } else if (!queue_empty()) {
            // A queue that reached act_bufnum is an overrun: the oldest buffers go back until
            // fewer than act_bufnum remain, and the image taken next carries the overrun status.
            if (static_cast<int>(queue_count_) >= act_bufnum) {
                status = QVR_ERROR_DRIVER_BUFFER_OVERRUN;
                writelog(LOG_ERROR, "%s::image_acquire: %s queue overrun %zu buffers", kClass,
                         port_name, queue_count_);
                // With act_bufnum 10 and 11 queued, two go back, leaving 9; the next pop leaves 8.
                while (static_cast<int>(queue_count_) >= act_bufnum) {
                    requeue(queue_pop());
                }
            }
            // Pops the oldest buffer that remains.
            h = queue_pop();
        }
    }
    // The lock is not held while the runtime is asked for the buffer's info.
    if (h != 0) {
        if (!fill_image(h, status, image)) {
            return {PollOutcome::Failed, QVR_ERROR_DRIVER_IOFAILURE};
        }
        return {PollOutcome::Image, 0};
    }
    // Waits for an image or a cancel; either way none is returned, and the caller polls again.
    const platform::WaitAnyResult r =
        platform::wait_any({&image_in_event_, &cancel_event()}, waits().limit_ms(kStepMs));
    if (r.result == platform::WaitResult::Signaled && r.index == 0) {
        image_in_event_.reset();
    }
    return {PollOutcome::None, 0};
}

// The runtime buffer goes back once the base class is done with the image.
void Ckaya_grabber_port::release_image(const AcquiredImage& image) {
    requeue(image.number);
}

// Makes every port of a split camera start with the same image: the first image that arrives
// completes the current output buffer empty, and the next buffer with data takes the newest image,
// which is kept for poll_image.
bool Ckaya_grabber_port::first_split_buffer(std::uint32_t* seq) {
    // The first image of a split camera is given back without data when it
    // arrives, so that every port starts with the same image.
    bool empty_done = false;
    for (;;) {
        // Images already queued before this wait would not set the event again, so it is set here.
        if (!empty_done && queued_buffers() > 0) {
            image_in_event_.set(); // an image came before the wait began
        }
        const platform::WaitAnyResult r = platform::wait_any(
            {&image_in_event_, &cancel_event(), &image_set_event()}, waits().limit_ms(kStepMs));
        if (r.result == platform::WaitResult::Timeout) {
            if (!acquire_thread_running()) {
                return false;
            }
            continue;
        }
        // A failed wait or a cancel ends the start as cancelled and sets first_buffer again, so
        // the next run repeats this.
        if (r.result != platform::WaitResult::Signaled || r.index == 1) {
            first_buffer = true;
            set_status(QVR_ERROR_DRIVER_BUFFER_CANCELLED);
            return false;
        }
        if (r.index == 0) {
            image_in_event_.reset();
            // Only the first image completes a buffer empty; further images just wait in the
            // queue.
            if (!empty_done) {
                writelog(kLogDetail, "%s::image_acquire: %s set fake ImageDoneEvent", kClass,
                         port_name);
                finish_buffer(*seq, QVR_NOERROR);
                empty_done = true;
            }
            continue;
        }
        image_set_event().reset();
        *seq = handed_over();
        // A handed buffer without output memory cannot take data: it is finished empty with the
        // next image.
        if (output_buffer() == nullptr) {
            empty_done = false; // another empty buffer: given back with the next image
            continue;
        }
        // The buffer with data takes the newest image; older ones go back.
        std::lock_guard guard(queue_lock_);
        // Only the newest queued image is kept; older ones go back to the runtime.
        while (queue_count_ > 1) {
            requeue(queue_pop());
        }
        // The newest is kept in taken_, which poll_image returns first; an empty queue keeps
        // nothing and poll_image waits.
        if (queue_count_ == 1) {
            taken_ = queue_pop();
        }
        return true;
    }
}

// Takes the caller's output buffer: if an image is already waiting it is copied at once in the
// caller's thread, otherwise the base class queues the buffer for the acquire loop.
ErrorWord Ckaya_grabber_port::set_acquire_buffer(void* buffer) {
    // Without events the call completes at once with success.
    if (!events_ready()) {
        set_status(QVR_NOERROR);
        return QVR_NOERROR;
    }
    // A copy port gets its images from the master port, so the base class takes the buffer.
    if (camera_handle_ == 0) {
        return CCLHS_grabber_port::set_acquire_buffer(buffer);
    }
    STREAM_BUFFER_HANDLE h = 0;
    ErrorWord status = QVR_NOERROR;
    {
        std::lock_guard guard(queue_lock_);
        // The overrun is only logged here; it marks the image taken below.
        const bool overrun = static_cast<int>(queue_count_) >= act_bufnum;
        if (overrun) {
            writelog(LOG_ERROR, "%s::set_acquire_buffer: %s queue overrun %zu buffers", kClass,
                     port_name, queue_count_);
        }
        // An image is taken at once only if the whole image goes to this port (divisor 1) or the
        // merged copy splits it.
        if (buffer != nullptr && (port_divisor == 1 || copy_thread_count > 1) && !queue_empty()) {
            status = overrun ? QVR_ERROR_DRIVER_BUFFER_OVERRUN : QVR_NOERROR;
            h = queue_pop();
        } else if (buffer == nullptr) {
            // A null buffer drains the queue; the buffers go back only while the camera is started
            // and not stopping, otherwise they are dropped.
            const bool give_back = (acquire_flags_.load() &
                                    (KAYA_ACQ_STARTED | KAYA_ACQ_STOPPING)) == KAYA_ACQ_STARTED;
            while (!queue_empty()) {
                const STREAM_BUFFER_HANDLE old = queue_pop();
                if (give_back) {
                    requeue(old);
                }
            }
        }
        // Only when nothing was taken and the queue is empty.
        if (h == 0 && queue_empty()) {
            // Under the queue's lock: an image that arrives from now on sets it again.
            image_in_event_.reset();
        }
    }
    // With no waiting image the base class keeps the buffer for the acquire loop.
    if (h == 0) {
        return CCLHS_grabber_port::set_acquire_buffer(buffer);
    }
    // An image is waiting: copy it now, in the caller's thread.
    AcquiredImage image;
    // A buffer without info completes the caller's buffer with an I/O failure.
    if (!fill_image(h, status, &image)) {
        complete_at_once(QVR_ERROR_DRIVER_IOFAILURE);
        return QVR_NOERROR;
    }
    // A buffer filled less than one transfer is not copied and marks the caller's buffer with a
    // size error.
    if (static_cast<std::int64_t>(image.length) < dma_length) {
        writelog(LOG_ERROR, "%s::set_acquire_buffer: %s dmalenght %u < %d set error on this buffer",
                 kClass, port_name, image.length, dma_length);
        status = QVR_ERROR_DRIVER_BUFFER_DMASIZE;
    } else if (const ErrorWord copied = copy_image(image.data, buffer); copied != QVR_NOERROR) {
        status = copied;
    }
    // The runtime buffer goes back only while acquisition is started and no stop is under way.
    if ((acquire_flags_.load() & (KAYA_ACQ_STARTED | KAYA_ACQ_STOPPING)) == KAYA_ACQ_STARTED) {
        requeue(h);
    }
    complete_at_once(status);
    return QVR_NOERROR;
}

// Queues the announced buffers and starts the camera on the port's stream under the board mutex,
// then the port mutex; STARTING marks the start while it runs.
ErrorWord Ckaya_grabber_port::start_acquisition() {
    // A port with a merged camera but no handle succeeds without a start; any other port without a
    // handle is refused.
    if (camera_handle_ == 0) {
        if (merged_camera >= 0) {
            return QVR_NOERROR; // a copy port: the master port's stream feeds it
        }
        writelog(LOG_ERROR,
                 "%s::start_acquisition: %s no camHandle: the images belong to the process that "
                 "scanned the camera",
                 kClass, port_name);
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    if (stream_ == 0) {
        writelog(LOG_ERROR, "%s::start_acquisition: %s no stream", kClass, port_name);
        return QVR_NOERROR;
    }
    // Set before the mutex waits and cleared on every way out.
    acquire_flags_.fetch_or(KAYA_ACQ_STARTING);
    const KayaMutexTimes& t = grabber_->times();
    if (const ErrorWord e = request_grabber_mutex(t.acq_retry, t.acq_wait_ms); e != QVR_NOERROR) {
        acquire_flags_.fetch_and(~KAYA_ACQ_STARTING);
        return e;
    }
    // The board mutex is released if the port mutex cannot be had, so no lock is kept on failure.
    if (const ErrorWord e = request_port_mutex(1); e != QVR_NOERROR) {
        release_grabber_mutex();
        acquire_flags_.fetch_and(~KAYA_ACQ_STARTING);
        return e;
    }
    // Normally every unqueued buffer goes to the runtime's input queue before the start.
    const bool first_only = (grabber_->open_flags & KAYA_OPEN_QUEUE_FIRST_ONLY) != 0;
    if (!first_only) {
        const FGSTATUS q =
            lib_->KYFG_BufferQueueAll(stream_, KY_ACQ_QUEUE_UNQUEUED, KY_ACQ_QUEUE_INPUT);
        if (q != FGSTATUS_OK) {
            writelog(LOG_ERROR, "%s::start_acquisition: %s KYFG_BufferQueueAll failed 0x%x", kClass,
                     port_name, q);
        }
    }
    // A failed start is only logged: STARTED stays clear and the call still returns success.
    const FGSTATUS s = lib_->KYFG_CameraStart(camera_handle_, stream_, 0);
    if (s == FGSTATUS_OK) {
        acquire_flags_.fetch_or(KAYA_ACQ_STARTED);
        writelog(LOG_INFO, "%s::start_acquisition: %s KYFG_CameraStart done", kClass, port_name);
    } else {
        writelog(LOG_ERROR, "%s::start_acquisition: %s KYFG_CameraStart failed 0x%x", kClass,
                 port_name, s);
    }
    // The drop counter at the start is kept.
    lib_->KYFG_GetGrabberValue(camera_handle_, "DropFrameCounter", &last_drop_frames_);
    // With the first-only flag only the first announced buffer is queued, after the start.
    if (first_only && announced_ > 0) {
        lib_->KYFG_BufferToQueue(buffer_handles_[0], KY_ACQ_QUEUE_INPUT);
    }
    release_port_mutex();
    release_grabber_mutex();
    acquire_flags_.fetch_and(~KAYA_ACQ_STARTING);
    // Success whether or not the camera started.
    return QVR_NOERROR;
}

// Stops the camera, then logs the stream counters in a second hold of both mutexes; STOPPING keeps
// set_acquire_buffer from giving buffers back meanwhile.
ErrorWord Ckaya_grabber_port::stop_acquisition() {
    if (stream_ == 0 && camera_handle_ == 0) {
        return QVR_NOERROR;
    }
    if (camera_handle_ == 0) {
        return QVR_NOERROR;
    }
    // Set before the mutex waits, cleared at the end on every path.
    acquire_flags_.fetch_or(KAYA_ACQ_STOPPING);
    const KayaMutexTimes& t = grabber_->times();
    // The first mutex failure is the result; if both are held the stop's result comes from
    // releasing them.
    ErrorWord result = request_grabber_mutex(t.acq_retry, t.acq_wait_ms);
    if (result == QVR_NOERROR) {
        result = request_port_mutex(1);
        if (result == QVR_NOERROR) {
            const FGSTATUS s = lib_->KYFG_CameraStop(camera_handle_);
            if (s == FGSTATUS_OK) {
                acquire_flags_.fetch_and(~KAYA_ACQ_STARTED);
            } else {
                writelog(LOG_ERROR, "%s::stop_acquisition: %s KYFG_CameraStop failed 0x%x", kClass,
                         port_name, s);
            }
            result = release_port_mutex();
        }
        // An error from the port mutex wins over the board release.
        const ErrorWord released = release_grabber_mutex();
        result = result != QVR_NOERROR ? result : released;
    }
    // The counters are read in a second, single-wait hold; if it fails they are not logged and the
    // result stays unchanged.
    if (request_grabber_mutex(0, t.acq_wait_ms) == QVR_NOERROR) {
        if (request_port_mutex(1) == QVR_NOERROR) {
            for (const char* name :
                 {"DropPacketCounter", "DropFrameCounter", "RXFrameCounter", "RXPacketCounter"}) {
                log_grabber_value(camera_handle_, name, "stop_acquisition");
            }
            // Only the port with id 0 resets the statistics counters, as in set_acquire_size.
            if (port_id == 0) {
                lib_->KYFG_SetGrabberValueInt(camera_handle_, "StatisticsCountersReset", 1);
            }
            release_port_mutex();
        }
        release_grabber_mutex();
    }
    // Cleared only after the counters, so no buffer was given back while they were read.
    acquire_flags_.fetch_and(~KAYA_ACQ_STOPPING);
    return result;
}

// ---------------------------------------------------------------------------
// Trigger

ErrorWord Ckaya_grabber_port::set_trigger(int mode, std::uint32_t flags) {
    // Programs the board's pulse messages of this port under the board mutex and then the port
    // mutex: mode 1 or 2 switch them on, any other mode switches both off.
    if (!board_open()) {
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    // Trigger calls use the acquisition waits and retries.
    const KayaMutexTimes& t = grabber_->times();
    if (const ErrorWord e = request_grabber_mutex(t.acq_retry, t.acq_wait_ms); e != QVR_NOERROR) {
        return e;
    }
    if (const ErrorWord e = request_port_mutex(2); e != QVR_NOERROR) {
        release_grabber_mutex();
        return e;
    }
    const int line = (flags & 0xF) != 0 ? static_cast<int>(flags & 7) : port_index;
    // Bit 0x10 selects the falling edge for the first message; the second in mode 2 takes the
    // other edge.
    const bool falling = (flags & 0x10) != 0;
    const char* edge = falling ? "FallingEdge" : "RisingEdge";
    const char* other = falling ? "RisingEdge" : "FallingEdge";
    char source[16];
    // The line number becomes the source name, e.g. KY_TTL_3.
    std::snprintf(source, sizeof source, "KY_TTL_%1d", line);
    const FGHANDLE h = grabber_->handle();
    const int p = port_index;
    bool ok = true;
    // Both setters do nothing once a call failed, so a failure stops the rest of the sequence;
    // each call is logged with its status.
    const auto set_int = [&](const char* name, std::int64_t v) {
        if (!ok) {
            return;
        }
        const FGSTATUS s = lib_->KYFG_SetGrabberValueInt(h, name, v);
        ok = s == FGSTATUS_OK;
        writelog(ok ? kLogDetail : LOG_ERROR, "%s::set_trigger: %s %s %lld %s 0x%x", kClass,
                 port_name, name, static_cast<long long>(v), ok ? "done" : "failed", s);
    };
    const auto set_enum = [&](const char* name, const char* entry) {
        if (!ok) {
            return;
        }
        const FGSTATUS s = lib_->KYFG_SetGrabberValueEnum_ByValueName(h, name, entry);
        ok = s == FGSTATUS_OK;
        writelog(ok ? kLogDetail : LOG_ERROR, "%s::set_trigger: %s %s %s %s 0x%x", kClass,
                 port_name, name, entry, ok ? "done" : "failed", s);
    };
    // Each message is chosen by the selector before its settings are written, so the order of
    // calls matters.
    if (mode == 1 || mode == 2) {
        set_int("PulseMessageSelector", p);
        set_enum("PulseMessageEnable", "On");
        set_enum("PulseMessageActivation", edge);
        set_enum("PulseMessageSource", source);
        // The link mask enables only this port's link: port 1 gives mask 2.
        set_int("PulseMessageLinkMaskEnable", 1 << p);
        set_enum("PulseMessagePulseMode", mode == 1 ? "Mode1" : "Mode2");
        // The second message of a port uses selector p + 4: port 1 uses selectors 1 and 5.
        set_int("PulseMessageSelector", p + 4);
        // Mode 1 uses only the first message and switches the second off; mode 2 sets the second
        // on the other edge in Mode3.
        if (mode == 1) {
            set_enum("PulseMessageEnable", "Off");
        } else {
            set_enum("PulseMessageEnable", "On");
            set_enum("PulseMessageActivation", other);
            set_enum("PulseMessageSource", source);
            set_int("PulseMessageLinkMaskEnable", 1 << p);
            set_enum("PulseMessagePulseMode", "Mode3");
        }
    } else {
        // Any other mode switches off both messages of the port.
        set_int("PulseMessageSelector", p);
        set_enum("PulseMessageEnable", "Off");
        set_int("PulseMessageSelector", p + 4);
        set_enum("PulseMessageEnable", "Off");
    }
    const ErrorWord released = release_port_mutex();
    release_grabber_mutex();
    // A failed setting wins over the release result.
    if (!ok) {
        return QVR_ERROR_DRIVER_DATAERROR;
    }
    return released;
}

} // namespace qvr::clhs
