/*
 * Implements the shared port and board layer for Camera Link HS grabbers, on top of back-end
 * hooks. A port waits for its link in two polled phases, moves camera registers through raw_read
 * and raw_write, programs the image size and allocates buffers. It also runs an acquire thread
 * that fills buffers the caller hands over. Hand-overs are counted in handed_ and completions in
 * finished_, and equal counts mean nothing is outstanding. status_, output_ and pending_ carry the
 * current hand-over, and image_set_event_ wakes the thread, cancel_event_ interrupts it and
 * image_done_event_ wakes the caller. begin_acquire_thread must come before set_acquire_buffer,
 * and the board owns its ports and forwards log settings and per-port calls to them.
 */
#include "clhs/grabbers/clhs_grabber.h"

#include "platform/clock.h"

#include <cstdio>
#include <cstring>

namespace qvr::clhs {
namespace {

// On a timeout the thread only checks run_, so a cleared run_ is noticed within one such wait even
// when no event arrives.
constexpr std::uint32_t kAcquireWaitMs = 60000; // one wait of the acquire thread for work
// A short step, so that a cleared run_ ends the wait for the first real buffer soon.
constexpr std::uint32_t kFirstBufferStepMs = 500;
// How long end_acquire_thread and finish_stray_thread wait for the acquire thread to return.
constexpr std::uint32_t kThreadEndMs = 10000;
constexpr ErrorWord kTimeout = clhs_error(QVR_ERROR_TIMEOUT);      // 0xA0332005
constexpr ErrorWord kNotOpened = clhs_error(QVR_ERROR_WRONGVALUE); // 0xA0332001

// Reads four bytes most significant first; for example 00 00 01 02 gives 258.
std::uint32_t load_be32(const std::uint8_t* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

// The inverse of load_be32: 258 is stored as 00 00 01 02.
void store_be32(std::uint32_t v, std::uint8_t* b) {
    b[0] = static_cast<std::uint8_t>(v >> 24);
    b[1] = static_cast<std::uint8_t>(v >> 16);
    b[2] = static_cast<std::uint8_t>(v >> 8);
    b[3] = static_cast<std::uint8_t>(v);
}

// Converts a performance-counter difference to milliseconds. At 10,000,000 counts per second,
// 25,000 counts give 2.5 ms.
double ms_between(std::uint64_t from, std::uint64_t to) {
    return static_cast<double>(to - from) * 1000.0 /
           static_cast<double>(platform::performance_frequency());
}

} // namespace

// ---------------------------------------------------------------------------
// Port: construction, log

CCLHS_grabber_port::CCLHS_grabber_port(int grabber_index_, int port_index_, const char* log_class,
                                       const LinkWaitRules& rules, qvr::Waits& waits)
    : grabber_index(grabber_index_), port_index(port_index_),
      log_class_(log_class != nullptr ? log_class : "CCLHS_grabber_port"), link_rules_(rules),
      waits_(&waits) {}

CCLHS_grabber_port::~CCLHS_grabber_port() {
    // The back-end has ended its threads already; this only catches what it
    // left, so that no thread outlives the object.
    if (connection_thread_.valid()) {
        // The link wait has no cancel, so this waits until Wait_Port_Connection returns on its
        // own.
        connection_thread_.join(platform::kWaitInfinite);
    }
    if (acquire_thread_.valid()) {
        // run_ is cleared before the cancel event is set. The thread then sees index 1 with run_
        // false and leaves its loop instead of treating it as an ordinary cancel.
        run_.store(false);
        cancel_event_.set();
        acquire_thread_.join(platform::kWaitInfinite);
    }
}

// The mask is read only here, so a later change to the log's bits takes effect only after another
// set_log. A null log keeps the old mask, but writelog then drops every message.
void CCLHS_grabber_port::set_log(Cclhs_log* log) {
    log_object = log;
    if (log != nullptr) {
        log_mask = static_cast<std::int32_t>(log->get_logbits());
    }
}

// Once a camera index of 0 or above is assigned, the port logs on that camera's channel; before
// that, on its own port channel.
std::uint16_t CCLHS_grabber_port::log_channel() const {
    if (camera_index >= 0) {
        return static_cast<std::uint16_t>(kCameraLogChannel + camera_index);
    }
    return static_cast<std::uint16_t>(kPortLogChannel + port_index);
}

void CCLHS_grabber_port::vwritelog(std::uint32_t mask, const char* format, std::va_list args) {
    Cclhs_log* log = log_object;
    if ((mask & static_cast<std::uint32_t>(log_mask)) == 0 || log == nullptr) {
        return;
    }
    log->vlog_print(mask, log_channel(), format, args);
}

void CCLHS_grabber_port::writelog(std::uint32_t mask, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    vwritelog(mask, format, args);
    va_end(args);
}

// Rebuilt after read_port_id so that every later message carries the id the camera reported.
void CCLHS_grabber_port::fill_port_name() {
    std::snprintf(port_name, sizeof port_name, "port[%d.%d] m_port_id[%d]", grabber_index,
                  port_index, port_id);
}

// Lets set_acquire_size give its messages a name even when read_port_id has not run yet.
void CCLHS_grabber_port::fill_port_name_if_empty() {
    if (port_name[0] == '\0') {
        fill_port_name();
    }
}

void CCLHS_grabber_port::set_camera_cmd_timeout(int ms) {
    camera_cmd_timeout_ms = ms;
}

// ---------------------------------------------------------------------------
// Link wait

void CCLHS_grabber_port::format_elapsed(std::uint32_t ms, char* out, std::size_t size) const {
    // Both forms print whole milliseconds: 42 becomes "42.0 ms" with elapsed_tenths set and "42ms"
    // without.
    if (link_rules_.elapsed_tenths) {
        std::snprintf(out, size, "%.1f ms", static_cast<double>(ms));
    } else {
        std::snprintf(out, size, "%ums", ms);
    }
}

void CCLHS_grabber_port::link_log(std::uint32_t mask, const char* text, int phase,
                                  const char* arg) {
    // snprintf cuts the formatted text at 199 characters.
    char message[200];
    // The texts take the phase number and one text, or only the text.
    if (std::strstr(text, "%d") != nullptr) {
        std::snprintf(message, sizeof message, text, phase, arg);
    } else {
        std::snprintf(message, sizeof message, text, arg);
    }
    writelog(mask, "%s::Wait_Port_Connection: port[%d.%d] %s", log_class_, grabber_index,
             port_index, message);
}

// Polls the link up to rules.max_polls times. A Connected reading adds to a run count, a
// Disconnected one clears it, and Connecting leaves it. The phase ends early when the run reaches
// connected_to_end or the time limit passes, and also, with decide_before_pause, at the first
// settled reading if end_when_settled is set. Only a failed query is an error; every other end
// returns success and leaves the last reading in *last for the caller to judge.
ErrorWord CCLHS_grabber_port::link_phase(int phase, const LinkPhaseRules& rules,
                                         LinkReading* last) {
    const LinkWaitTexts& texts = link_rules_.texts;
    const std::uint32_t start = waits_->tick_ms();
    // For example, link_timeout_ms 3000 with limit_divisor 2 gives 1500 ms. A divisor of 0 or
    // below counts as 1.
    const std::int64_t limit = static_cast<std::int64_t>(link_timeout_ms) /
                               (rules.limit_divisor > 0 ? rules.limit_divisor : 1);
    // A poll interval of 0 or below means no pause between polls.
    const std::uint32_t pause = link_poll_ms > 0 ? static_cast<std::uint32_t>(link_poll_ms) : 0;
    char elapsed[32];
    int connected = 0;
    for (int poll = 0; poll < rules.max_polls; ++poll) {
        if (rules.pause_before_poll) {
            waits_->pause_ms(pause);
        }
        LinkReading reading;
        if (query_link_state(&reading) != QVR_NOERROR) {
            link_log(LOG_ERROR, texts.query_failed, phase, "");
            return QVR_ERROR_DRIVER_NODRIVER;
        }
        *last = reading;
        link_log(kLogDetail, texts.reading, phase, reading.name != nullptr ? reading.name : "");
        if (reading.state == LinkClass::Connected) {
            ++connected;
        } else if (reading.state == LinkClass::Disconnected) {
            connected = 0;
        }
        // With decide_before_pause the run count is judged before the pause; otherwise it is
        // judged after the time check below.
        if (rules.decide_before_pause) {
            if (connected >= rules.connected_to_end) {
                format_elapsed(waits_->since(start), elapsed, sizeof elapsed);
                link_log(LOG_INFO, texts.connected_break, phase, elapsed);
                return QVR_NOERROR;
            }
            if (rules.end_when_settled && reading.state != LinkClass::Connecting) {
                return QVR_NOERROR;
            }
        }
        if (!rules.pause_before_poll) {
            waits_->pause_ms(pause);
        }
        const std::uint32_t spent = waits_->since(start);
        // spent > limit - 1 is the same as spent >= limit, so with a 1500 ms limit the phase stops
        // at 1500 ms. The check follows the pause, so a phase can run past its limit by one pause
        // and one query.
        if (static_cast<std::int64_t>(spent) > limit - 1) {
            format_elapsed(spent, elapsed, sizeof elapsed);
            link_log(LOG_INFO, texts.timed_break, phase, elapsed);
            return QVR_NOERROR;
        }
        if (!rules.decide_before_pause && connected >= rules.connected_to_end) {
            format_elapsed(spent, elapsed, sizeof elapsed);
            link_log(LOG_INFO, texts.connected_break, phase, elapsed);
            return QVR_NOERROR;
        }
    }
    // Running out of polls without a decision is not an error either; the caller judges the last
    // reading.
    return QVR_NOERROR;
}

// Runs two phases, each with its own rules and clock. After phase 1 only a Disconnected last
// reading fails. After phase 2, l2_needs_connected decides whether anything but Connected fails or
// only Disconnected does. A closed board fails before any query.
ErrorWord CCLHS_grabber_port::Wait_Port_Connection() {
    const LinkWaitTexts& texts = link_rules_.texts;
    if (!board_open()) {
        link_log(LOG_ERROR, texts.not_opened, 0, "");
        return kNotOpened;
    }
    char elapsed[32];
    LinkReading last;
    std::uint32_t start = waits_->tick_ms();
    if (ErrorWord e = link_phase(1, link_rules_.l1, &last); e != QVR_NOERROR) {
        return e;
    }
    if (last.state == LinkClass::Disconnected) {
        format_elapsed(waits_->since(start), elapsed, sizeof elapsed);
        link_log(LOG_ERROR, texts.disconnected, 1, elapsed);
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    // The clock restarts so that a phase-2 failure logs phase 2's own time.
    start = waits_->tick_ms();
    if (ErrorWord e = link_phase(2, link_rules_.l2, &last); e != QVR_NOERROR) {
        return e;
    }
    const bool failed = link_rules_.l2_needs_connected ? last.state != LinkClass::Connected
                                                       : last.state == LinkClass::Disconnected;
    if (failed) {
        format_elapsed(waits_->since(start), elapsed, sizeof elapsed);
        link_log(LOG_ERROR, texts.not_connected, 2, elapsed);
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    return QVR_NOERROR;
}

// Returns 1 only for a Connected reading. A closed board or a failed query gives 0, the same as
// not connected.
int CCLHS_grabber_port::LinkState_Connected() {
    if (!board_open()) {
        return 0;
    }
    LinkReading reading;
    if (query_link_state(&reading) != QVR_NOERROR) {
        return 0;
    }
    return reading.state == LinkClass::Connected ? 1 : 0;
}

bool CCLHS_grabber_port::start_connection_thread() {
    // A limit of 0 only tests whether the earlier thread has ended. While it still runs, no second
    // thread starts.
    if (!join_connection_thread(0)) {
        return false; // the previous one still waits for its link
    }
    connection_thread_ = platform::Thread::start(
        [this] {
            // The result is stored for a later reader, since the starter does not wait for it.
            connection_result_.store(Wait_Port_Connection());
            return std::uint32_t{0};
        },
        "clhs-link");
    return connection_thread_.valid();
}

// A limit of 0 polls without waiting. On success the handle is replaced by an empty one, so later
// calls return true at once.
bool CCLHS_grabber_port::join_connection_thread(std::uint32_t limit_ms) {
    if (!connection_thread_.valid()) {
        return true;
    }
    if (!connection_thread_.join(limit_ms == 0 ? 0 : waits_->limit_ms(limit_ms))) {
        return false;
    }
    connection_thread_ = platform::Thread();
    return true;
}

// ---------------------------------------------------------------------------
// Register access. Camera registers are big-endian (GenCP); read_mem and
// write_mem move bytes unchanged, the dword and uint64 accessors swap.

ErrorWord CCLHS_grabber_port::read_mem(std::uint64_t address, std::uint32_t* length, void* buffer) {
    // A null length, or a null buffer with a non-zero length, is refused before the back-end is
    // called.
    if (length == nullptr || (buffer == nullptr && *length != 0)) {
        return kNotOpened;
    }
    const std::uint32_t wanted = *length;
    ErrorWord e = raw_read(address, length, buffer);
    if (e != QVR_NOERROR) {
        // The whole requested length is cleared, not just what was read, so a failed read never
        // leaves stale bytes.
        std::memset(buffer, 0, wanted);
    }
    return e;
}

ErrorWord CCLHS_grabber_port::read_mem_dword(std::uint64_t address, std::int32_t* value) {
    std::uint8_t bytes[4] = {};
    std::uint32_t length = sizeof bytes;
    ErrorWord e = raw_read(address, &length, bytes);
    // A short read that reports success is turned into an I/O failure, and the value then reads 0.
    if (e == QVR_NOERROR && length != sizeof bytes) {
        writelog(LOG_ERROR, "%s::read_mem_dword: %s wrong length requested %u received %u",
                 log_class_, port_name, static_cast<unsigned>(sizeof bytes), length);
        e = QVR_ERROR_DRIVER_IOFAILURE;
    }
    if (value != nullptr) {
        *value = e == QVR_NOERROR ? static_cast<std::int32_t>(load_be32(bytes)) : 0;
    }
    return e;
}

ErrorWord CCLHS_grabber_port::read_mem_uint64(std::uint64_t address, std::uint64_t* value) {
    std::uint8_t bytes[8] = {};
    std::uint32_t length = sizeof bytes;
    ErrorWord e = raw_read(address, &length, bytes);
    if (e == QVR_NOERROR && length != sizeof bytes) {
        writelog(LOG_ERROR, "%s::read_mem_uint64: %s wrong length requested %u received %u",
                 log_class_, port_name, static_cast<unsigned>(sizeof bytes), length);
        e = QVR_ERROR_DRIVER_IOFAILURE;
    }
    if (value != nullptr) {
        *value =
            e == QVR_NOERROR ? (std::uint64_t{load_be32(bytes)} << 32) | load_be32(bytes + 4) : 0;
    }
    return e;
}

ErrorWord CCLHS_grabber_port::write_mem(std::uint64_t address, std::uint32_t length,
                                        const void* buffer) {
    // The same argument rule as read_mem; a null buffer with length 0 is passed on to raw_write.
    if (buffer == nullptr && length != 0) {
        return kNotOpened;
    }
    return raw_write(address, length, buffer);
}

ErrorWord CCLHS_grabber_port::write_mem_dword(std::uint64_t address, std::int32_t value) {
    std::uint8_t bytes[4];
    store_be32(static_cast<std::uint32_t>(value), bytes);
    return raw_write(address, sizeof bytes, bytes);
}

// On success port_id and the port name change together. On failure both keep their old values.
ErrorWord CCLHS_grabber_port::read_port_id() {
    std::int32_t id = 0;
    ErrorWord e = read_mem_dword(kSbrmPortId, &id);
    if (e != QVR_NOERROR) {
        writelog(LOG_ERROR, "%s::read_port_id: port[%d.%d] read port_id failed 0x%x", log_class_,
                 grabber_index, port_index, e);
        return e;
    }
    port_id = id;
    fill_port_name();
    writelog(LOG_INFO, "%s::read_port_id: port[%d.%d] port_id set to %d", log_class_, grabber_index,
             port_index, port_id);
    return QVR_NOERROR;
}

// ---------------------------------------------------------------------------
// Image size

ErrorWord CCLHS_grabber_port::set_acquire_size(int width, int height, int divisor) {
    // A zero or negative width, height or divisor is refused before anything is programmed.
    if (width <= 0 || height <= 0 || divisor <= 0) {
        writelog(LOG_ERROR, "%s::set_acquire_size: %s wrong size %d x %d ports %d", log_class_,
                 port_name, width, height, divisor);
        return kNotOpened;
    }
    fill_port_name_if_empty();
    // Resetting the three events drops signals left from earlier work, so neither the thread nor a
    // waiting caller acts on them after a size change.
    if (events_ready()) {
        image_set_event_.reset();
        image_done_event_.reset();
        cancel_event_.reset();
    }
    if (meta_mode == 1) {
        // In meta_mode 1, the meta lines are the metadata bytes rounded up to whole lines: 100
        // bytes at width 64 give 2 lines. The result is kept in meta_lines for copy_params.
        meta_lines = meta_size > 0 ? (meta_size + width - 1) / width : 0;
    }
    const int meta = meta_mode == 1 ? meta_lines : 0;
    if (meta > height) {
        writelog(LOG_ERROR, "%s::set_acquire_size: %s meta lines %d above height %d", log_class_,
                 port_name, meta, height);
        return kNotOpened;
    }
    const int copies = copy_thread_count > 1 ? copy_thread_count : 1;
    // Each port carries its share of the image lines plus the meta lines once per copy thread.
    // Height 1000, 2 meta lines, divisor 2 and one copy thread give 998/2 + 2 = 501 lines; with
    // four copy threads, 499 + 8 = 507.
    const int lines = (height - meta) / divisor + meta * copies;
    // An unchanged geometry skips program_size, and only the buffer check below runs again.
    const bool same = programmed_.valid && programmed_.width == width &&
                      programmed_.height == height && programmed_.divisor == divisor &&
                      programmed_.lines == lines && programmed_.meta == meta;
    ErrorWord result = QVR_NOERROR;
    if (!same) {
        // Cleared first, so a failure below leaves the next call reprogramming.
        programmed_.valid = false;
        result = program_size(width, lines);
        if (is_error(result)) {
            writelog(LOG_ERROR, "%s::set_acquire_size: %s set size %d x %d failed 0x%x", log_class_,
                     port_name, width, lines, result);
            return result;
        }
        const std::int64_t length = std::int64_t{line_width} * lines;
        // line_width comes from program_size. The length must fit in int32: 4096 bytes times
        // 524,288 lines is already one too many.
        if (line_width <= 0 || length > 0x7FFFFFFF) {
            writelog(LOG_ERROR, "%s::set_acquire_size: %s line_width %d lines %d not usable",
                     log_class_, port_name, line_width, lines);
            return kNotOpened;
        }
        dma_length = static_cast<std::int32_t>(length);
        act_width = width;
        // act_height excludes the meta lines; the meta lines count only in the DMA length.
        act_height = height - meta;
        port_divisor = divisor;
        programmed_ = {width, height, divisor, lines, meta, true};
        writelog(LOG_INFO, "%s::set_acquire_size: %s line_width %d, dmalength %d", log_class_,
                 port_name, line_width, dma_length);
    }
    // Buffers are allocated again when the length or the wanted buffer count differs from the last
    // allocation.
    if (dma_length != allocated_length_ || act_bufnum != allocated_buffers) {
        const ErrorWord e = allocate_buffers();
        // Recorded even when allocation fails. With no buffers it is 0, so the next call tries
        // again.
        allocated_length_ = allocated_buffers > 0 ? dma_length : 0;
        if (e != QVR_NOERROR) {
            return e;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// Copy

CopyParams CCLHS_grabber_port::copy_params() const {
    // A snapshot of the port's layout fields for the free copy functions, taken at each call so it
    // follows the latest set_acquire_size.
    CopyParams p;
    p.pixel_type = pixel_type;
    p.format_code = format_code;
    p.act_width = act_width;
    p.act_height = act_height;
    p.line_width = line_width;
    p.port_id = port_id;
    p.meta_mode = meta_mode;
    p.meta_lines = meta_lines;
    p.port_divisor = port_divisor;
    p.copy_thread_count = copy_thread_count;
    p.dma_length = dma_length;
    p.port_name = port_name;
    return p;
}

std::uint32_t CCLHS_grabber_port::image_copy(const void* in, void* out, int addoutline,
                                             int addinline) {
    // Copy messages go through copy_log_, kept per port.
    return clhs::image_copy(copy_params(), in, out, addoutline, addinline, &copy_log_);
}

std::uint32_t CCLHS_grabber_port::image_copy(const void* in, void* out, const line_struct& layout) {
    return clhs::image_copy(copy_params(), in, out, layout, &copy_log_);
}

std::uint32_t CCLHS_grabber_port::get_lane_struct_from_ini(line_struct* layout) {
    CameraIdent camera;
    camera.type = camera_type;
    camera.subtype = camera_subtype;
    camera.serial = camera_serial;
    return clhs::get_lane_struct_from_ini(copy_params(), path, camera, layout, &copy_log_);
}

ErrorWord CCLHS_grabber_port::copy_image(const void* in, void* out) {
    return image_copy(in, out, port_divisor, 0);
}

// ---------------------------------------------------------------------------
// Acquisition protocol

void* CCLHS_grabber_port::thread_tag() const {
    // The thread id is shown as a pointer and used only in log messages.
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(acquire_thread_.id()));
}

bool CCLHS_grabber_port::cancel_requested(std::uint32_t seq) const {
    // A cancel stored for this seq still counts after the main loop has reset the cancel event.
    return cancel_for_.load() == seq || cancel_event_.wait(0) == platform::WaitResult::Signaled;
}

// Status and output are written before finished_, and finished_ before the event. A caller woken
// by the event therefore sees finished_ equal to handed_ together with the final status.
void CCLHS_grabber_port::finish_buffer(std::uint32_t seq, ErrorWord status) {
    status_.store(status);
    output_.store(nullptr);
    finished_.store(seq);
    writelog(kLogDetail, "%s::image_acquire: %s set ImageDoneEvent act_imastat 0x%x", log_class_,
             port_name, status);
    image_done_event_.set();
}

namespace {

// A buffer the back-end still marks as pending is delivered as success.
ErrorWord delivered_status(const AcquiredImage& image) {
    return image.status == QVR_ERROR_DRIVER_BUFFER_PENDING ? QVR_NOERROR : image.status;
}

// A failure must never read as success or as "still pending".
ErrorWord failed_status(const PollResult& poll) {
    return poll.status == QVR_NOERROR || poll.status == QVR_ERROR_DRIVER_BUFFER_PENDING
               ? QVR_ERROR_DRIVER_IOFAILURE
               : poll.status;
}

} // namespace

// The hand-over is counted and finished in one step, so handed_ and finished_ stay equal and the
// thread is never woken. The caller's wait_acquire_buffer still finds pending_ set and the done
// event signalled.
void CCLHS_grabber_port::complete_at_once(ErrorWord status) {
    image_set_event_.reset();
    pending_.store(true);
    finish_buffer(handed_.fetch_add(1) + 1, status);
}

ErrorWord CCLHS_grabber_port::set_acquire_buffer(void* buffer) {
    if (!run_.load()) {
        // Without a thread, some back-ends answer success with no image; the others report that
        // the thread is missing.
        if (answer_zero_without_thread) {
            status_.store(QVR_NOERROR);
            return QVR_NOERROR;
        }
        writelog(LOG_ERROR, "%s::set_acquire_buffer: %s no acquire thread", log_class_, port_name);
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    // Taken only for an unsplit port with a real buffer and no hand-over outstanding.
    if (buffer != nullptr && port_divisor == 1 && finished_.load() == handed_.load()) {
        // The acquire thread is idle, so the grabber is ours to ask.
        AcquiredImage image;
        const PollResult ready = take_ready_image(&image);
        if (ready.outcome != PollOutcome::None) {
            writelog(kLogDetail, "%s::set_acquire_buffer: %s image %lld ready, copy to %p",
                     log_class_, port_name, static_cast<long long>(image.number), buffer);
            // Drops a cancel signal left from an earlier hand-over before this one is completed.
            cancel_event_.reset();
            complete_at_once(ready.outcome == PollOutcome::Image
                                 ? take_delivered(image, buffer, delivered_status(image))
                                 : failed_status(ready));
            return QVR_NOERROR;
        }
    }
    // Output, status and the cleared events are in place before handed_ grows and image_set_event_
    // wakes the thread. The thread reads handed_ as its seq and output_ as its target.
    output_.store(buffer);
    status_.store(QVR_ERROR_DRIVER_BUFFER_PENDING);
    image_done_event_.reset();
    cancel_event_.reset();
    pending_.store(true);
    handed_.fetch_add(1);
    writelog(kLogDetail, "%s::set_acquire_buffer: %s pending adr %p", log_class_, port_name,
             buffer);
    image_set_event_.set();
    return QVR_NOERROR;
}

// Reads PENDING while a hand-over is outstanding, and its final status or CANCELLED afterwards.
ErrorWord CCLHS_grabber_port::get_acquire_status() {
    return status_.load();
}

// Waits on the done event for at most ms in total, with the remaining time shrinking each round. A
// signal while finished_ is still behind handed_ is left over from an earlier hand-over, so the
// event is reset and the wait goes on. A zero or negative ms tests the event once.
ErrorWord CCLHS_grabber_port::wait_done(int ms, const char* operation) {
    const std::uint32_t limit = ms > 0 ? static_cast<std::uint32_t>(ms) : 0;
    const std::uint32_t start = platform::tick_count();
    for (;;) {
        const std::uint32_t spent = platform::ticks_since(start);
        const platform::WaitResult r = image_done_event_.wait(spent < limit ? limit - spent : 0);
        if (r == platform::WaitResult::Timeout) {
            writelog(kLogDetail, "%s::%s: %s return 0x%x", log_class_, operation, port_name,
                     kTimeout);
            return kTimeout;
        }
        if (r != platform::WaitResult::Signaled) {
            writelog(LOG_ERROR, "%s::%s: %s wait failed", log_class_, operation, port_name);
            return QVR_ERROR_DRIVER_SYSERROR;
        }
        // Done for this hand-over, or left over from an earlier one.
        image_done_event_.reset();
        if (finished_.load() == handed_.load()) {
            pending_.store(false);
            writelog(kLogDetail, "%s::%s: %s return 0x0", log_class_, operation, port_name);
            return QVR_NOERROR;
        }
        // After a stale signal with no time left, the result is a timeout without another wait.
        if (spent >= limit) {
            return kTimeout;
        }
    }
}

ErrorWord CCLHS_grabber_port::wait_acquire_buffer(int ms) {
    // Without events and with answer_zero_without_thread set, the answer is success, as in
    // set_acquire_buffer.
    if (!events_ready() && answer_zero_without_thread) {
        return QVR_NOERROR;
    }
    // Waiting with nothing handed over is an error, not a timeout.
    if (!pending_.load()) {
        return QVR_ERROR_DRIVER_NOBUFFER_PENDING;
    }
    return wait_done(ms, "wait_acquire_buffer");
}

ErrorWord CCLHS_grabber_port::cancel_acquire_buffer(int ms) {
    if (!events_ready() && answer_zero_without_thread) {
        return QVR_NOERROR;
    }
    if (!pending_.load()) {
        return QVR_ERROR_DRIVER_NOBUFFER_PENDING;
    }
    // The current seq is recorded so serve_buffer stops for it even if the event is reset
    // meanwhile. An ms of 0 or below only requests the cancel.
    cancel_for_.store(handed_.load());
    cancel_event_.set();
    if (ms <= 0) {
        return QVR_NOERROR;
    }
    return wait_done(ms, "cancel_acquire_buffer");
}

// Polls the back-end until an image, a failure or a cancel arrives. output_ is read once at the
// start, so a later hand-over cannot change the target mid-way. The image is taken after the loop,
// so every end goes through finish_buffer.
void CCLHS_grabber_port::serve_buffer(std::uint32_t seq) {
    void* out = output_.load();
    status_.store(QVR_ERROR_DRIVER_BUFFER_PENDING);
    AcquiredImage image;
    ErrorWord status = QVR_ERROR_DRIVER_BUFFER_PENDING;
    bool delivered = false;
    for (;;) {
        if (cancel_requested(seq)) {
            status = QVR_ERROR_DRIVER_BUFFER_CANCELLED;
            first_buffer = true; // a cancel ends the run of images
            break;
        }
        image = AcquiredImage{};
        const PollResult poll = poll_image(&image);
        if (poll.outcome == PollOutcome::Image) {
            delivered = true;
            status = delivered_status(image);
            break;
        }
        if (poll.outcome == PollOutcome::Failed) {
            status = failed_status(poll);
            break;
        }
    }
    if (delivered) {
        status = take_delivered(image, out, status);
    }
    finish_buffer(seq, status);
}

// With nothing ready by default, set_acquire_buffer always hands the buffer to the thread unless a
// back-end overrides this.
PollResult CCLHS_grabber_port::take_ready_image(AcquiredImage*) {
    return {PollOutcome::None, QVR_NOERROR};
}

// A short image fails with DMASIZE and is not copied. For example, dma_length 1,048,576 with
// 1,044,480 bytes received and line_width 4096 logs 4096 missing bytes, 1 line. The image is
// released to the back-end in every case, after any copy.
ErrorWord CCLHS_grabber_port::take_delivered(const AcquiredImage& image, void* out,
                                             ErrorWord status) {
    const std::int64_t wanted = dma_length;
    if (static_cast<std::int64_t>(image.length) < wanted) {
        const std::int64_t missing = wanted - image.length;
        writelog(LOG_ERROR, "%s::image_acquire: %s dmalenght %u < %d set error on this buffer",
                 log_class_, port_name, image.length, dma_length);
        writelog(LOG_ERROR, "%s::image_acquire: %s missing bytes %lld lines %lld (%d bytes)",
                 log_class_, port_name, static_cast<long long>(missing),
                 static_cast<long long>(line_width > 0 ? missing / line_width : 0), line_width);
        status = QVR_ERROR_DRIVER_BUFFER_DMASIZE;
    } else if (out != nullptr && image.data != nullptr) {
        const std::uint64_t t0 = platform::performance_counter();
        const ErrorWord copied = copy_image(image.data, out);
        writelog(kLogDetail, "%s::image_acquire: %s copy to %p time %2.6f", log_class_, port_name,
                 out, ms_between(t0, platform::performance_counter()));
        if (copied != QVR_NOERROR) {
            // An image that could not be copied whole is no success.
            writelog(LOG_ERROR, "%s::image_acquire: %s copy failed 0x%x", log_class_, port_name,
                     copied);
            status = copied;
        }
    }
    release_image(image);
    return status;
}

// Used for a split port whose first hand-over has no buffer. That hand-over is finished at once as
// success, and every further empty one is finished the same way. Returns true with *seq set to the
// first hand-over with a buffer, and false on a cancel, a failed wait or a cleared run_.
bool CCLHS_grabber_port::first_split_buffer(std::uint32_t* seq) {
    writelog(kLogDetail, "%s::image_acquire: %s set fake ImageDoneEvent", log_class_, port_name);
    finish_buffer(*seq, QVR_NOERROR);
    for (;;) {
        const platform::WaitAnyResult r = platform::wait_any({&image_set_event_, &cancel_event_},
                                                             waits_->limit_ms(kFirstBufferStepMs));
        // A timeout only checks run_, so the wait goes on until a hand-over, a cancel or a stop.
        if (r.result == platform::WaitResult::Timeout) {
            if (!run_.load()) {
                return false;
            }
            continue;
        }
        if (r.result != platform::WaitResult::Signaled || r.index == 1) {
            // Cancelled before the buffer with data came: the main loop gives
            // the CancelEvent its answer (or ends the thread).
            first_buffer = true;
            status_.store(QVR_ERROR_DRIVER_BUFFER_CANCELLED);
            return false;
        }
        image_set_event_.reset();
        *seq = handed_.load();
        if (output_.load() != nullptr) {
            return true;
        }
        finish_buffer(*seq, QVR_NOERROR); // another empty buffer: give it back too
    }
}

// In the wait, index 0 is a hand-over and index 1 a cancel. A timeout or a failed wait ends the
// loop only once run_ is cleared, and the 10 ms pause keeps a failing wait from spinning.
std::uint32_t CCLHS_grabber_port::acquire_thread_body() {
    for (;;) {
        const platform::WaitAnyResult r = platform::wait_any({&image_set_event_, &cancel_event_},
                                                             waits_->limit_ms(kAcquireWaitMs));
        if (r.result == platform::WaitResult::Timeout) {
            writelog(LOG_INFO, "%s::image_acquire: %s WAIT_TIMEOUT", log_class_, port_name);
            if (!run_.load()) {
                break;
            }
            continue;
        }
        if (r.result != platform::WaitResult::Signaled) {
            writelog(LOG_ERROR, "%s::image_acquire: %s WAIT_FAILED", log_class_, port_name);
            if (!run_.load()) {
                break;
            }
            waits_->pause_ms(10);
            continue;
        }
        if (r.index == 1) {
            if (!run_.load()) {
                writelog(LOG_INFO, "%s::image_acquire: %s Thread is closing", log_class_,
                         port_name);
                break;
            }
            cancel_event_.reset();
            // A cancel for the buffer being handed over right now, or nothing
            // to give back: the waiting caller gets its ImageDoneEvent.
            first_buffer = true;
            if (finished_.load() == handed_.load()) {
                image_done_event_.set();
            }
            continue;
        }
        image_set_event_.reset();
        std::uint32_t seq = handed_.load();
        // The split-port start path is taken only when the first hand-over after a start or a
        // cancel carries no buffer.
        if (first_buffer && port_divisor > 1 && output_.load() == nullptr) {
            first_buffer = false;
            if (!first_split_buffer(&seq)) {
                continue;
            }
        }
        first_buffer = false;
        serve_buffer(seq);
    }
    writelog(LOG_INFO, "%s::image_acquire: %s before acquire_thread return", log_class_, port_name);
    return 0;
}

// Joins a thread that end_acquire_thread could not end in time. Its events are closed only after
// it has ended, since it may still wait on them.
bool CCLHS_grabber_port::finish_stray_thread() {
    if (!acquire_thread_.valid()) {
        return true;
    }
    if (!acquire_thread_.join(waits_->limit_ms(kThreadEndMs))) {
        return false;
    }
    acquire_thread_ = platform::Thread();
    close_events();
    return true;
}

void CCLHS_grabber_port::close_events() {
    image_set_event_.close();
    image_done_event_.close();
    cancel_event_.close();
}

// Closes an outstanding hand-over as cancelled. The compare-exchange turns only a PENDING status
// into CANCELLED, so a final status the thread already wrote is kept. The exchange makes a second
// call do nothing.
void CCLHS_grabber_port::give_back_pending() {
    if (pending_.exchange(false)) {
        ErrorWord expected = QVR_ERROR_DRIVER_BUFFER_PENDING;
        status_.compare_exchange_strong(expected, QVR_ERROR_DRIVER_BUFFER_CANCELLED);
        finished_.store(handed_.load());
        output_.store(nullptr);
    }
}

ErrorWord CCLHS_grabber_port::begin_acquire_thread() {
    // A second begin while running keeps the existing thread and its events.
    if (run_.load()) {
        writelog(LOG_INFO, "%s::begin_acquire_thread: %s acquire thread %p already running",
                 log_class_, port_name, thread_tag());
        return QVR_NOERROR;
    }
    if (!finish_stray_thread()) {
        writelog(LOG_ERROR, "%s::begin_acquire_thread: %s thread %p still running", log_class_,
                 port_name, thread_tag());
        return QVR_ERROR_DRIVER_SYSERROR;
    }
    // The events are created before the thread, which waits on them from its first step.
    image_set_event_ = platform::Event::create(true, false);
    image_done_event_ = platform::Event::create(true, false);
    cancel_event_ = platform::Event::create(true, false);
    if (!image_set_event_.valid() || !image_done_event_.valid() || !cancel_event_.valid()) {
        close_events();
        writelog(LOG_ERROR, "%s::begin_acquire_thread: %s create events failed", log_class_,
                 port_name);
        return QVR_ERROR_DRIVER_SYSERROR;
    }
    first_buffer = true;
    pending_.store(false);
    // Aligning the counters means no old hand-over counts as outstanding in the new run.
    finished_.store(handed_.load());
    // run_ is set before the thread starts, so its first timeout does not end it.
    run_.store(true);
    acquire_thread_ =
        platform::Thread::start([this] { return acquire_thread_body(); }, "clhs-acquire");
    if (!acquire_thread_.valid()) {
        run_.store(false);
        close_events();
        writelog(LOG_ERROR, "%s::begin_acquire_thread: %s create acquire thread failed", log_class_,
                 port_name);
        return QVR_ERROR_DRIVER_SYSERROR;
    }
    writelog(LOG_INFO, "%s::begin_acquire_thread: %s acquire thread %p created", log_class_,
             port_name, thread_tag());
    return QVR_NOERROR;
}

ErrorWord CCLHS_grabber_port::end_acquire_thread() {
    if (run_.load() && acquire_thread_.valid()) {
        // As in the destructor, run_ is cleared before the cancel so the thread takes its closing
        // branch.
        run_.store(false);
        cancel_event_.set();
        void* tag = thread_tag();
        writelog(LOG_INFO, "%s::end_acquire_thread %s wait 10 seconds until thread %p is closed",
                 log_class_, port_name, tag);
        if (acquire_thread_.join(waits_->limit_ms(kThreadEndMs))) {
            acquire_thread_ = platform::Thread();
            writelog(LOG_INFO, "%s::end_acquire_thread %s wait for thread %p done", log_class_,
                     port_name, tag);
        } else {
            // The thread still runs a vendor call; it ends on its own once
            // that returns. Its events stay until it has (the next begin or
            // the destructor joins it).
            writelog(LOG_ERROR, "%s::end_acquire_thread %s wait for thread %p failed", log_class_,
                     port_name, tag);
        }
    }
    // Only when no thread is left are the outstanding buffer and the events given up; while the
    // thread lives they stay for it.
    if (!acquire_thread_.valid()) {
        give_back_pending();
        close_events();
    }
    return QVR_NOERROR;
}

// ---------------------------------------------------------------------------
// Board

CCLHS_grabber::CCLHS_grabber(int grabber_index_, const char* log_class)
    : grabber_index(grabber_index_),
      log_class_(log_class != nullptr ? log_class : "CCLHS_grabber") {}

CCLHS_grabber::~CCLHS_grabber() = default;

CCLHS_grabber_port* CCLHS_grabber::port(int index) const {
    // An index out of range gives null rather than failing.
    if (index < 0 || static_cast<std::size_t>(index) >= ports_.size()) {
        return nullptr;
    }
    return ports_[static_cast<std::size_t>(index)].get();
}

CCLHS_grabber_port* CCLHS_grabber::add_port(std::unique_ptr<CCLHS_grabber_port> port) {
    if (port == nullptr) {
        return nullptr;
    }
    // A new port takes the board's current log and mask.
    port->set_log(log_object);
    ports_.push_back(std::move(port));
    return ports_.back().get();
}

void CCLHS_grabber::delete_ports() {
    ports_.clear();
}

void CCLHS_grabber::end_port_threads() {
    // Ends each port's acquire thread; the ports stay owned by the board.
    for (auto& p : ports_) {
        if (p != nullptr) {
            p->end_acquire_thread();
        }
    }
}

// Returns DEVICEBUSY while the board is in use (use_count above 0). text is used as a format with
// use_count as its one argument, and a null text gets a default.
ErrorWord CCLHS_grabber::check_use_count(const char* text) {
    if (use_count <= 0) {
        return QVR_NOERROR;
    }
    char message[200];
    std::snprintf(message, sizeof message, text != nullptr ? text : "use_count %d", use_count);
    writelog(LOG_ERROR, "%s", message);
    return QVR_ERROR_DRIVER_DEVICEBUSY;
}

void CCLHS_grabber::set_log(Cclhs_log* log) {
    log_object = log;
    if (log != nullptr) {
        log_mask = static_cast<std::int32_t>(log->get_logbits());
    }
    // Keeps every port on the same log as the board.
    for (auto& p : ports_) {
        if (p != nullptr) {
            p->set_log(log);
        }
    }
}

void CCLHS_grabber::writelog(std::uint32_t mask, const char* format, ...) {
    Cclhs_log* log = log_object;
    if ((mask & static_cast<std::uint32_t>(log_mask)) == 0 || log == nullptr) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    // The board logs on its own channel, offset by grabber_index from kGrabberLogChannel.
    log->vlog_print(mask, static_cast<std::uint16_t>(kGrabberLogChannel + grabber_index), format,
                    args);
    va_end(args);
}

int CCLHS_grabber::LinkState_Connected(int index) {
    CCLHS_grabber_port* p = port(index);
    return p != nullptr ? p->LinkState_Connected() : 0;
}

int CCLHS_grabber::port_count() {
    return static_cast<int>(ports_.size());
}

int CCLHS_grabber::required_ports() {
    // The base board needs one port; derived boards can override this.
    return 1;
}

ErrorWord CCLHS_grabber::Wait_Port_Connection(int index) {
    CCLHS_grabber_port* p = port(index);
    // An index out of range is logged and answered the same way as an unopened port.
    if (p == nullptr) {
        writelog(LOG_ERROR, "%s::Wait_Port_Connection: port[%d.%d] not opened", log_class_,
                 grabber_index, index);
        return kNotOpened;
    }
    return p->Wait_Port_Connection();
}

} // namespace qvr::clhs
