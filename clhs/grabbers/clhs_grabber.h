// The grabber board and port through which the library reaches Camera Link HS
// frame grabbers. Everything above the vendor back-ends (discovery, opening
// cameras, control commands, the driver thread) sees only these two classes.
//
// Writing a vendor back-end
// -------------------------
// A back-end is one folder (clhs/grabbers/<vendor>/) with a board class
// derived from CCLHS_grabber and a port class derived from
// CCLHS_grabber_port. The bases carry the shared data and behaviour; the
// back-end supplies only vendor calls:
//
// Port, required (pure virtual):
//   board_open()          the vendor handle that link queries need exists.
//   query_link_state(r)   one link-state reading: its class (connected,
//                         connecting, disconnected, undefined) and the vendor's
//                         name for it; a failing query returns a non-zero word
//                         (the wait turns it into 0x80332006).
//   raw_read(a, len, buf) / raw_write(a, len, buf)
//                         move bytes of camera register space unchanged. Return
//                         0, or the word the caller should see (0x80332007 for a
//                         failed access, 0x80332015 when the camera is gone, a
//                         mutex word as it is). raw_read sets *len to the bytes
//                         received. The base zeroes the buffer of a failed read
//                         and does the big-endian conversion of the dword and
//                         uint64 accessors.
//   start_acquisition(), stop_acquisition(), set_trigger(mode, flags).
//   program_size(w, lines)   send the image size to the grabber and set
//                            line_width (bytes per transferred line); the base
//                            computes lines per port, meta lines, dma_length,
//                            and skips the call when nothing changed.
//   allocate_buffers()       (re)allocate act_bufnum buffers of dma_length
//                            bytes and set allocated_buffers (0 on failure).
//   poll_image(image)        wait a bounded time for the next complete image of
//                            the running acquisition: Image (with its address,
//                            length and a vendor number for the release), None
//                            (poll again) or Failed (with the status word).
//                            The base checks CancelEvent between two polls; a
//                            poll that waits long should also wait on
//                            cancel_event().
//   release_image(image)     give a delivered image back to the grabber.
// Port, optional:
//   LinkState_Connected()    base: board open, query succeeds and reads
//                            connected. Override where "connected" means more.
//   copy_image(in, out)      base: the simple line copy with the port divisor;
//                            a failed copy becomes the buffer status.
//   take_ready_image(image)  take an image the grabber already holds without
//                            waiting (same fields as poll_image). When the
//                            image is not split over ports and the acquire
//                            thread is idle, set_acquire_buffer asks for one
//                            first and, given one, copies it in the caller's
//                            thread: a frame that waits costs no thread hop
//                            (Failed ends the buffer as a failed poll does).
//                            Base: None.
//   first_split_buffer(seq)  base: the "fake ImageDoneEvent" rule below.
//   acquire_thread_body()    base: the acquisition protocol below.
//   read_mem / write_mem     override to route some addresses elsewhere (a
//                            command-window feature); call the base for the rest.
//   set_acquire_size, set_acquire_buffer, set_camera_cmd_timeout,
//   begin_acquire_thread / end_acquire_thread: override and call the base to
//   add vendor steps (a fourth event, a stream to delete).
// Back-ends with a queue of filled buffers (KAYA, DALSA) keep a fourth event
// of their own, wait on it and cancel_event() in poll_image, and, when
// set_acquire_buffer finds an image already queued, copy it in the caller's
// thread and call complete_at_once(status) instead of handing the buffer over.
// In the constructor: pass the class name used in log texts, the link-wait
// rules and a Waits object; set act_bufnum (5 by default) and
// answer_zero_without_thread where the vendor wants it. In the destructor:
// call end_acquire_thread() and join a connection thread first, because the
// acquire thread calls the hooks above and they are gone once the derived
// part is destroyed.
//
// Board: implement Close(); create the ports in Open with add_port(); the
// base owns them, forwards LinkState_Connected / Wait_Port_Connection by port
// index, keeps use_count, and deletes the ports after the derived destructor
// (which must run Close) has finished.
//
// Link wait (Wait_Port_Connection): two phases L1 and L2 with the rules the
// back-end passes (LinkWaitRules). Every reading is logged with its phase and
// state name; pauses and elapsed times come from the port's Waits object, so
// a made-up clock gives exact poll counts. A disconnected reading at the end
// of L1 fails with 0x80332001; at the end of L2 a disconnected reading (or any
// reading but connected, when l2_needs_connected) does the same.
//
// Acquisition protocol: set_acquire_buffer hands one caller buffer to the
// acquire thread (ImageSetEvent); the thread polls the vendor, copies, gives
// the image back and sets ImageDoneEvent with the status word written first;
// wait_acquire_buffer and cancel_acquire_buffer (CancelEvent) wait for it.
// All three events are manual-reset. Every hand-over carries a sequence
// number, so an ImageDoneEvent or CancelEvent left over from an earlier
// buffer never completes or cancels a newer one. An empty hand-over (no
// caller buffer) takes one image and copies nothing, except the first one
// after the thread started or a cancel when the image is split over ports
// (port divisor above 1): that one is given back at once ("set fake
// ImageDoneEvent") and the thread waits for the buffer with data. A cancel,
// or a CancelEvent of stop_acquisition, gives the buffer back with
// 0x80332010; end_acquire_thread gives back what is still pending.
#pragma once

#include "clhs/acquisition/image_copy.h"
#include "clhs/log/clhs_log.h"
#include "common/qvr_error.h"
#include "common/waits.h"
#include "platform/sync.h"
#include "platform/thread.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <vector>

namespace qvr::clhs {

// Log channels: a port that serves a camera logs on the camera's channel,
// otherwise on its port's; a board on its own.
inline constexpr std::uint16_t kCameraLogChannel = 0x1000;
inline constexpr std::uint16_t kPortLogChannel = 0x400;
inline constexpr std::uint16_t kGrabberLogChannel = 0x800;

// Bootstrap register with the camera's port id (0 = the camera's master port).
inline constexpr std::uint64_t kSbrmPortId = 0x10004;

// Level of the detailed per-image and per-reading lines.
inline constexpr std::uint32_t kLogDetail = 0x10000;

// How one link-state reading counts in the link wait.
enum class LinkClass { Undefined, Connecting, Connected, Disconnected };

struct LinkReading {
    LinkClass state = LinkClass::Undefined;
    const char* name = ""; // the vendor's name of the state, for the log
};

// One phase of the link wait.
struct LinkPhaseRules {
    int max_polls = 5;
    bool pause_before_poll = false; // pause before each poll, else after it
    int limit_divisor = 1;          // the phase ends once elapsed > link_timeout_ms / divisor - 1
    int connected_to_end = 1;       // connected readings that end the phase (a
                                    // disconnected reading starts the count again)
    // Decide right after the reading, before the pause: a connected count that
    // is reached, or (end_when_settled) any reading but connecting, ends the
    // phase at once. Otherwise the pause comes first, then the time check, then
    // the count.
    bool decide_before_pause = false;
    bool end_when_settled = false;
};

// Texts of the link wait; each line is "<class>::Wait_Port_Connection:
// port[g.p] <text>". %d is the phase number, %s the elapsed time or state name.
struct LinkWaitTexts {
    const char* reading = "L%d LinkState: %s";
    const char* timed_break = "L%d timed break after %s";
    const char* connected_break = "L%d connected break after %s";
    const char* disconnected = "LinkState disconnected after %s";
    const char* not_connected = "LinkState != connected after %s";
    const char* query_failed = "GetLinkState failed";
    const char* not_opened = "not opened";
};

struct LinkWaitRules {
    LinkPhaseRules l1;
    LinkPhaseRules l2{5, true, 2, 1, false, false};
    bool l2_needs_connected = false; // L2 fails on anything but connected
    bool elapsed_tenths = false;     // elapsed shown as "%.1f ms", else "%dms"
    LinkWaitTexts texts;
};

// One image delivered by the grabber, as poll_image reports it.
struct AcquiredImage {
    const void* data = nullptr; // the image in the DMA buffer; none = nothing to copy
    std::uint32_t length = 0;   // bytes delivered
    std::int64_t number = 0;    // the vendor's image number or buffer handle
    ErrorWord status = 0;       // status of a delivered image (0x80332018 after an overrun)
};

enum class PollOutcome { Image, None, Failed };

struct PollResult {
    PollOutcome outcome = PollOutcome::None;
    ErrorWord status = 0; // the buffer status with Failed
};

class CCLHS_grabber_port {
public:
    // Operations in slot order.
    virtual ~CCLHS_grabber_port();
    virtual ErrorWord Wait_Port_Connection();
    virtual int LinkState_Connected();
    virtual void set_camera_cmd_timeout(int ms);
    virtual ErrorWord read_mem(std::uint64_t address, std::uint32_t* length, void* buffer);
    virtual ErrorWord read_mem_dword(std::uint64_t address, std::int32_t* value);
    virtual ErrorWord read_mem_uint64(std::uint64_t address, std::uint64_t* value);
    virtual ErrorWord write_mem(std::uint64_t address, std::uint32_t length, const void* buffer);
    virtual ErrorWord write_mem_dword(std::uint64_t address, std::int32_t value);
    virtual ErrorWord start_acquisition() = 0;
    virtual ErrorWord stop_acquisition() = 0;
    virtual ErrorWord set_acquire_size(int width, int height, int port_divisor);
    virtual ErrorWord set_acquire_buffer(void* buffer);
    virtual ErrorWord get_acquire_status();
    virtual ErrorWord wait_acquire_buffer(int ms);
    virtual ErrorWord cancel_acquire_buffer(int ms);
    virtual ErrorWord begin_acquire_thread();
    virtual ErrorWord end_acquire_thread();
    virtual ErrorWord set_trigger(int mode, std::uint32_t flags) = 0;
    virtual void writelog(std::uint32_t mask, const char* format, ...) QVR_LOG_PRINTF(3, 4);
    virtual void set_log(Cclhs_log* log);

    CCLHS_grabber_port(const CCLHS_grabber_port&) = delete;
    CCLHS_grabber_port& operator=(const CCLHS_grabber_port&) = delete;

    void vwritelog(std::uint32_t mask, const char* format, std::va_list args);
    // The log channel of this port now.
    std::uint16_t log_channel() const;

    // Line copy of one image from a DMA buffer into a caller buffer, with the
    // port's fields (see clhs/acquisition/image_copy.h).
    CopyParams copy_params() const;
    std::uint32_t image_copy(const void* in, void* out, int addoutline, int addinline);
    std::uint32_t image_copy(const void* in, void* out, const line_struct& layout);
    std::uint32_t get_lane_struct_from_ini(line_struct* layout);

    // "port[g.p] m_port_id[id]", always, or only while the name is empty.
    void fill_port_name();
    void fill_port_name_if_empty();
    // Reads the camera's port id (SBRM_PORT_ID) into port_id and the name.
    ErrorWord read_port_id();

    // A thread that runs Wait_Port_Connection (the boards' start_connection).
    bool start_connection_thread();
    // True when no connection thread runs any more (limit through the Waits).
    bool join_connection_thread(std::uint32_t limit_ms);
    ErrorWord connection_result() const { return connection_result_.load(); }

    bool acquire_thread_running() const { return run_.load(); }
    // The system id of the acquire thread (platform::thread_cpu_time_ns
    // reads its processor time); 0 when there is none.
    int acquire_thread_id() const { return acquire_thread_.valid() ? acquire_thread_.id() : 0; }
    qvr::Waits& waits() const { return *waits_; }
    const char* log_class() const { return log_class_; }

    // Data, with the values set at construction.
    std::int32_t link_timeout_ms = 3000; // bound of one link-wait phase
    std::int32_t link_poll_ms = 200;     // pause between two link-state polls
    std::int32_t camera_index = -1;      // camera record served; -1 = none
    std::int32_t camera_cmd_timeout_ms = 0;
    line_struct copy_param{}; // copy parameter block (lane geometry)
    const std::int32_t grabber_index;
    const std::int32_t port_index;
    std::int32_t port_id = -1; // the camera's port id; -1 until read
    char port_name[25] = {};
    char path[260] = {}; // the library's parameter file
    std::int32_t act_width = 512;
    std::int32_t act_height = 512; // without meta lines
    std::int32_t line_width = 1024;
    std::int32_t dma_length = 0x80000;
    std::uint32_t pixel_type = 0;
    std::uint32_t format_code = 0;
    // The runtime hands packed pixels over unpacked, one 16-bit word each
    // (Teledyne DALSA): the packed DataFormats cannot be served by this port.
    bool runtime_unpacks_pixels = false;
    std::int32_t meta_mode = 0; // 1 = the camera appends meta data
    std::int32_t meta_size = 0;
    std::int32_t meta_lines = 0;
    std::int32_t allocated_buffers = 0;
    std::int32_t act_bufnum = 5; // DMA buffers wanted
    std::int32_t bits_per_pixel = 16;
    std::int32_t port_divisor = 1;
    std::int32_t copy_thread_count = 1;
    std::uint16_t camera_type = 0;
    std::uint16_t camera_subtype = 0;
    std::uint32_t camera_serial = 0;
    std::int32_t log_mask = 1;
    Cclhs_log* log_object = nullptr;

protected:
    CCLHS_grabber_port(int grabber_index, int port_index, const char* log_class,
                       const LinkWaitRules& rules, qvr::Waits& waits = qvr::real_waits());

    // Vendor calls (see the header comment).
    virtual bool board_open() const = 0;
    virtual ErrorWord query_link_state(LinkReading* reading) = 0;
    virtual ErrorWord raw_read(std::uint64_t address, std::uint32_t* length, void* buffer) = 0;
    virtual ErrorWord raw_write(std::uint64_t address, std::uint32_t length,
                                const void* buffer) = 0;
    virtual ErrorWord program_size(int width, int lines) = 0;
    virtual ErrorWord allocate_buffers() = 0;
    virtual PollResult poll_image(AcquiredImage* image) = 0;
    // An image the grabber holds already, taken without waiting (Image), which
    // set_acquire_buffer then copies in the caller's thread; Failed ends the
    // buffer with the status; None: nothing ready, the acquire thread waits
    // for the next. Base: None.
    virtual PollResult take_ready_image(AcquiredImage* image);
    virtual void release_image(const AcquiredImage& image) = 0;
    // Copies a delivered image into the caller's buffer; a non-zero word
    // (nothing or not all of it could be copied) becomes the buffer status.
    virtual ErrorWord copy_image(const void* in, void* out);
    // The first buffer after the start of a split image (port divisor above
    // 1) came without a caller buffer: give it back at once ("set fake
    // ImageDoneEvent") and wait for the next hand-over. True with a caller
    // buffer to serve (its sequence number in *seq); false to return to the
    // main loop (cancel, or the thread ends).
    virtual bool first_split_buffer(std::uint32_t* seq);
    virtual std::uint32_t acquire_thread_body();

    // Pieces of the protocol for back-ends that override parts of it.
    // Serves the buffer handed over with `seq`: polls, checks the length,
    // copies, releases and signals ImageDoneEvent.
    void serve_buffer(std::uint32_t seq);
    // A delivered image into `out` (null: nothing to copy): checks its
    // length, copies, releases it; the buffer status from `status`.
    ErrorWord take_delivered(const AcquiredImage& image, void* out, ErrorWord status);
    // Marks hand-over `seq` as done with `status` and sets ImageDoneEvent.
    void finish_buffer(std::uint32_t seq, ErrorWord status);
    // A buffer the back-end filled at once in the caller's thread (an image
    // was already queued): counts as handed over and done with `status`; the
    // caller's wait_acquire_buffer returns it.
    void complete_at_once(ErrorWord status);
    bool events_ready() const { return image_set_event_.valid(); }
    const platform::Event& image_set_event() const { return image_set_event_; }
    const platform::Event& image_done_event() const { return image_done_event_; }
    const platform::Event& cancel_event() const { return cancel_event_; }
    void* output_buffer() const { return output_.load(); }
    void set_status(ErrorWord status) { status_.store(status); }
    std::uint32_t handed_over() const { return handed_.load(); }
    // True once a cancel was asked for the hand-over `seq` (or CancelEvent is set).
    bool cancel_requested(std::uint32_t seq) const;
    void* thread_tag() const;

    // KAYA and DALSA: before begin_acquire_thread, set_acquire_buffer,
    // wait_acquire_buffer and cancel_acquire_buffer answer 0. Otherwise a
    // buffer is refused with 0x80332001 while no acquire thread runs.
    bool answer_zero_without_thread = false;
    // The first buffer after the thread started (or after a cancel).
    bool first_buffer = true;

private:
    class PortCopyLog final : public CopyLog {
    public:
        explicit PortCopyLog(CCLHS_grabber_port& port) : port_(port) {}
        void vwritelog(std::uint32_t mask, const char* format, std::va_list args) override {
            port_.vwritelog(mask, format, args);
        }

    private:
        CCLHS_grabber_port& port_;
    };

    ErrorWord link_phase(int phase, const LinkPhaseRules& rules, LinkReading* last);
    void link_log(std::uint32_t mask, const char* text, int phase, const char* arg);
    void format_elapsed(std::uint32_t ms, char* out, std::size_t size) const;
    ErrorWord wait_done(int ms, const char* operation);
    void close_events();
    void give_back_pending();
    bool finish_stray_thread();

    const char* log_class_;
    LinkWaitRules link_rules_;
    qvr::Waits* waits_;
    PortCopyLog copy_log_{*this};

    // Size last programmed, as asked for (height with the meta lines), the
    // lines per port that it gave and the meta lines it counted.
    struct ProgrammedSize {
        int width = 0, height = 0, divisor = 0, lines = 0, meta = 0;
        bool valid = false;
    } programmed_;
    std::int32_t allocated_length_ = 0;

    // Acquisition protocol.
    platform::Event image_set_event_;
    platform::Event image_done_event_;
    platform::Event cancel_event_;
    platform::Thread acquire_thread_;
    std::atomic<bool> run_{false};
    std::atomic<void*> output_{nullptr};
    std::atomic<ErrorWord> status_{0};
    std::atomic<bool> pending_{false};
    std::atomic<std::uint32_t> handed_{0};     // sequence of the last hand-over
    std::atomic<std::uint32_t> finished_{0};   // sequence of the last finished hand-over
    std::atomic<std::uint32_t> cancel_for_{0}; // hand-over a cancel was asked for

    platform::Thread connection_thread_;
    std::atomic<ErrorWord> connection_result_{0};
};

class CCLHS_grabber {
public:
    // Operations in slot order.
    virtual ~CCLHS_grabber();
    virtual ErrorWord Close() = 0;
    virtual int LinkState_Connected(int port);
    virtual int port_count();
    virtual int required_ports();
    virtual ErrorWord Wait_Port_Connection(int port);

    CCLHS_grabber(const CCLHS_grabber&) = delete;
    CCLHS_grabber& operator=(const CCLHS_grabber&) = delete;

    // The port object with that index, or none.
    CCLHS_grabber_port* port(int index) const;
    // Stores the log object, takes its mask and gives it to every port.
    void set_log(Cclhs_log* log);
    void writelog(std::uint32_t mask, const char* format, ...) QVR_LOG_PRINTF(3, 4);
    const char* log_class() const { return log_class_; }

    std::int32_t log_mask = 1;
    Cclhs_log* log_object = nullptr;
    std::int32_t grabber_index;
    // Opens of this board for other cameras; Close refuses while above 0.
    std::int32_t use_count = 0;

protected:
    CCLHS_grabber(int grabber_index, const char* log_class);

    // Takes a port made by Open; the board owns it from then on and gives it the log.
    CCLHS_grabber_port* add_port(std::unique_ptr<CCLHS_grabber_port> port);
    // Ends every port's acquire thread (the first step of Close for each port).
    void end_port_threads();
    // Close's refusal while other cameras use the board: 0 while use_count is
    // 0, else logs `text` (a format with one %d for use_count) and returns
    // 0x8033200B.
    ErrorWord check_use_count(const char* text);
    void delete_ports();

private:
    const char* log_class_;
    std::vector<std::unique_ptr<CCLHS_grabber_port>> ports_;
};

} // namespace qvr::clhs
