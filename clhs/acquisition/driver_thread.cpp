// The driver thread of an open camera: takes the queued buffers in order,
// starts the acquisition on the first, hands each buffer to all acquire ports
// and waits for them, checks the image number, corrects the image and sets the
// caller's event; gives back cancelled buffers; watches the camera link.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "clhs/acquisition/image_queue.h"
#include "clhs/grabbers/clhs_grabber.h"
#include "platform/app_event.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace qvr::clhs {

namespace {

// Wraps a plain 32-bit field of the driver entry in an atomic_ref, so that loads and
// read-modify-writes such as fetch_or on entry_flags and aquire_flag are atomic, while the field
// keeps its declared type.
std::atomic_ref<std::uint32_t> word(std::uint32_t& w) {
    return std::atomic_ref<std::uint32_t>(w);
}

// What THREAD_PRIORITY may ask for; any other value leaves the priority alone.
bool is_priority_value(int value) {
    // Exactly six values pass. The caller treats 0 as "leave alone" before it gets here. Any other
    // value, such as 3, returns false, and apply_priority logs it as wrong.
    switch (value) {
    case -15:
    case -2:
    case -1:
    case 1:
    case 2:
    case 15:
        return true;
    default:
        return false;
    }
}

} // namespace

// How long the thread looks for the next buffer before it sleeps, after one.
constexpr std::uint32_t kStreamSpinUs = 30;

// One instance per thread start, built inside the thread's lambda and destroyed when run returns.
// The entry, library and waits are only referenced. The link states, counters and image-number
// history live in this object, so a restarted thread assumes all links connected and has no
// previous image number.
class Cimage_queue::DriverThread {
public:
    // queue_ is used only to look up acquire ports. path_ binds to the entry's image_path, so the
    // entry must outlive the thread.
    DriverThread(ClhsLibrary& library, driver_entry& entry, Waits& waits)
        : queue_(library, waits), library_(library), entry_(entry), waits_(waits),
          path_(entry.image_path) {}

    std::uint32_t run();

private:
    // Done means every port in the waitset finished. Cancelled means the buffer's cancel flag was
    // seen or the thread was told to end. Lost means link or power watching found the camera gone.
    // Finish picks the log name and whether finish runs the image-only steps.
    enum class PollEnd { Done, Cancelled, Lost };
    enum class Finish { Image, Cancel, Lost };

    // stop_driver_thread clears thread_running and then sets NewBufferEvent, so the loop wakes up
    // and finds this false.
    bool running() const { return std::atomic_ref<bool>(entry_.thread_running).load(); }
    bool unavailable() const {
        return (word(entry_.entry_flags).load() & ENTRY_NOT_AVAILABLE) != 0;
    }
    std::uint32_t general() const { return library_.general_bits().load(); }
    // A port count above MAX_CAMERA_PORTS is cut to it, which keeps the per-port arrays and the
    // bit masks indexed by k in range.
    int ports() const {
        return static_cast<int>(
            std::min<std::uint32_t>(entry_.acquire_port_count, MAX_CAMERA_PORTS));
    }
    CCLHS_grabber_port* port(int k) const { return queue_.acquire_port(entry_, k); }
    // Converts counter ticks to milliseconds, using the library's frequency and falling back to
    // the platform's when the library reports 0. Example: 3,000,000 ticks at 10,000,000 per second
    // gives 300.0 ms.
    double ms_since(std::uint64_t counter) const {
        const std::uint64_t f = library_.counter_frequency() != 0
                                    ? library_.counter_frequency()
                                    : platform::performance_frequency();
        return static_cast<double>(platform::performance_counter() - counter) * 1000.0 /
               static_cast<double>(f);
    }
    // The format attribute lets the compiler check arguments against the printf-style format.
    // Index 3 counts the implicit this.
    void log(std::uint32_t level, const char* format, ...) const
        __attribute__((format(printf, 3, 4)));

    void on_new_buffer();
    void on_cancel();
    void on_power_down();
    void on_timeout();

    ErrorWord start_ports();
    void apply_priority();
    void serve(std::uint32_t slot);
    std::uint32_t hand_over(void* buffer, bool first, ErrorWord* refused);
    PollEnd poll_ports(std::uint32_t waitset, std::uint32_t slot, bool first);
    void cancel_ports(std::uint32_t waitset, std::uint32_t done, bool first);
    bool cancel_flag(std::uint32_t slot);
    // The oldest used buffer that the thread does not hold yet, taken when
    // `only_cancelled` is false or it carries the cancel flag; -1 for none.
    int claim_oldest(bool only_cancelled, bool* found_any);
    void finish(std::uint32_t slot, ErrorWord status, Finish how);
    void check_image_number(const void* buffer, std::uint32_t length, ErrorWord status,
                            std::uint32_t queued);
    void give_back_all(ErrorWord status);

    bool check_links(); // true: the camera is lost
    void camera_lost();
    bool watch_while_polling();
    camera_struct* camera();

    Cimage_queue queue_;
    ClhsLibrary& library_;
    driver_entry& entry_;
    Waits& waits_;
    image_path_state& path_;

    // Set once in run. Only a master thread checks the links. A non-master watches PowerDownEvent
    // instead, and only when watch_power_ is set.
    bool master_ = false;
    bool watch_power_ = false;
    // Timeout of the main wait. Masters use kLinkWatchMs so that timeouts drive the link checks.
    // Others use kIdleWaitMs, and so does every thread after a cancel or a failed start.
    std::uint32_t wait_ms_ = kIdleWaitMs;
    camera_struct* camera_ = nullptr;
    // Last confirmed link state per port. It starts as connected and changes only when all rereads
    // in check_links agree.
    bool last_link_[MAX_CAMERA_PORTS] = {true, true, true, true};
    std::uint32_t last_link_check_ = 0;
    // Set by a successful start_ports and cleared by serve after its first buffer, so the
    // empty-buffer sync runs at most once per start.
    bool first_image_ = false;
    // Per-call wait given to wait_acquire_buffer. It is read from the parameters at each start and
    // is at least 1.
    std::uint32_t acquire_waittime_ = 100;
    std::uint64_t start_counter_ = 0;
    std::uint64_t previous_counter_ = 0;
    // Stays false until the first checked image, so the first image never reports a gap.
    bool have_image_number_ = false;
    std::uint32_t previous_image_number_ = 0;
};

// The camera number goes to the log as its channel, with a negative number sent as 0.
void Cimage_queue::DriverThread::log(std::uint32_t level, const char* format, ...) const {
    std::va_list args;
    va_start(args, format);
    const int number = entry_.camera_number;
    library_.log().vlog_print(level, static_cast<std::uint16_t>(number >= 0 ? number : 0), format,
                              args);
    va_end(args);
}

// Looks the record up lazily and caches it. A null result is retried on the next call; a found
// record is kept for the thread's life.
camera_struct* Cimage_queue::DriverThread::camera() {
    if (camera_ == nullptr && library_.dc() != nullptr) {
        camera_ = library_.dc()->get_camera_from_qvrnumber(entry_.camera_number);
    }
    return camera_;
}

// Main loop. It waits on NewBufferEvent and CANCEL_EV, plus PowerDownEvent when watch_power_ is
// set, and dispatches by the signalled index. Timeouts drive link checks and the priority reset.
// The loop ends once thread_running is cleared, and the return value is always 0.
std::uint32_t Cimage_queue::DriverThread::run() {
    log(kQueueLog, "driver_thread: Starting driver thread");
    Cclhs_shmem* dc = library_.dc();
    master_ = dc != nullptr && dc->is_master() != 0;
    // Power events are watched only by a non-master whose ports are assigned and whose
    // PowerDownEvent is valid.
    watch_power_ = !master_ && (entry_.entry_flags & ENTRY_PORTS_ASSIGNED) != 0 &&
                   entry_.PowerDownEvent.valid();
    wait_ms_ = master_ ? kLinkWatchMs : kIdleWaitMs;
    log(kQueueLog, "driver_thread: clhs_shmem->get_camera_from_qvr_number(%d)",
        entry_.camera_number);
    camera();
    last_link_check_ = platform::tick_count();

    const platform::Waitable* objects[3] = {&entry_.NewBufferEvent, &entry_.CANCEL_EV,
                                            &entry_.PowerDownEvent};
    // With a count of 2 the power event is left out of the wait, so such a thread never reacts to
    // it here.
    const std::size_t count = watch_power_ ? 3 : 2;
    std::uint32_t spin_us = 0;
    while (running()) {
        const platform::WaitAnyResult r = platform::wait_any_spinning(
            std::span<const platform::Waitable* const>(objects, count), wait_ms_, spin_us);
        // Spinning is reset after every wake-up, so only the wait right after a served buffer
        // spins.
        spin_us = 0;
        if (r.result == platform::WaitResult::Signaled) {
            if (r.index == 0) {
                // NewBufferEvent also wakes the thread for closing. Checking running here keeps it
                // from serving a buffer after a stop.
                if (!running()) {
                    log(kQueueLog, "driver_thread: NEWBUFFER_EV Thread is closing");
                    break;
                }
                on_new_buffer();
                // A caller that streams queues its next buffer within
                // microseconds of taking one back: look for it a moment
                // before sleeping.
                spin_us = kStreamSpinUs;
            } else if (r.index == 1) {
                on_cancel();
            } else {
                on_power_down();
            }
        } else if (r.result == platform::WaitResult::Timeout) {
            on_timeout();
        } else {
            log(LOG_ERROR, "driver_thread: WAIT_FAILED GetLastError() 0x%x", 0u);
            platform::sleep_ms(10); // a lasting failure must not spin
        }
    }
    log(kQueueLog, "driver_thread: before return");
    return 0;
}

// ---- NewBufferEvent ---------------------------------------------------------------

void Cimage_queue::DriverThread::on_new_buffer() {
    // Resets the event before looking at the queue, so a set that arrives while this buffer is
    // served wakes the next wait. The steps run in order: give everything back if the camera is
    // gone, do nothing while a stop is pending, start the ports if needed, then serve exactly one
    // buffer. finish re-sets the event while more remain queued.
    log(kQueueLogDetail, "driver_thread: NEWBUFFER_EV");
    entry_.NewBufferEvent.reset();
    if (unavailable()) {
        // The camera is gone: whatever was queued meanwhile goes back at once.
        give_back_all(QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE);
        // ImageReadyEvent is set on this path as well as after every start attempt, whether the
        // start succeeded or failed.
        entry_.ImageReadyEvent.set();
        return;
    }
    // While a cancel runs no new buffer is taken, and the queued entries stay as they are.
    if (word(entry_.aquire_flag).load() & QVR_JOV_CL_STOP_PENDING) {
        log(kQueueLogDetail, "driver_thread: QVR_JOV_CL_STOP_PENDING break");
        return;
    }
    // The acquisition is started lazily, by the first buffer that finds QVR_JOV_CL_STARTED clear.
    if ((word(entry_.aquire_flag).load() & QVR_JOV_CL_STARTED) == 0) {
        const ErrorWord e = start_ports();
        entry_.ImageReadyEvent.set();
        if (e != QVR_NOERROR) {
            log(LOG_ERROR,
                "driver_thread: NEWBUFFER_EV after SetEvent(ImageReadyEvent) break because error "
                "0x%x",
                e);
            // After a failed start the thread falls back to the idle timeout. The buffer stays
            // queued, and the next NewBufferEvent tries to start again.
            wait_ms_ = kIdleWaitMs;
            return;
        }
    }
    bool any = false;
    // The oldest buffer is taken whether or not it carries the cancel flag. A cancelled one is
    // still handed to the ports, and poll_ports ends it as Cancelled after its first round.
    const int slot = claim_oldest(false, &any);
    if (slot < 0) {
        log(kQueueLogDetail, "driver_thread: NEWBUFFER_EV found no buffer break");
        return;
    }
    log(kQueueLogDetail, "driver_thread: NEWBUFFER_EV bufent %p set %d",
        static_cast<void*>(&path_.entries[slot]), static_cast<int>(entry_.set_count));
    serve(static_cast<std::uint32_t>(slot));
}

// Starts the ports in index order. A null port is skipped, while a port that is not connected or
// fails to start ends the loop. On any error the ports already started are stopped again. Example:
// ports 0 and 1 start and port 2 fails, so started is 0b011, both get stop_acquisition, and the
// error is returned. Only full success sets STARTED, first_image_, the priority and the counters.
ErrorWord Cimage_queue::DriverThread::start_ports() {
    const ParamValues params = library_.params();
    // A zero or negative parameter becomes 1.
    acquire_waittime_ = static_cast<std::uint32_t>(std::max(params.acquire_waittime, 1));
    dc_block* block = library_.dc() != nullptr ? library_.dc()->block() : nullptr;
    ErrorWord error = QVR_NOERROR;
    std::uint32_t started = 0;
    for (int k = 0; k < ports(); ++k) {
        CCLHS_grabber_port* p = port(k);
        if (p == nullptr) {
            log(LOG_ERROR, "driver_thread: port[%d] start_acq check LinkState C_grabber_port==NULL",
                k);
            continue;
        }
        const grabber_port_pair pair = entry_.camera_assignment[k];
        std::uint32_t flags = 0;
        // Both indices are bounds-checked before the shared block is indexed. With no block or an
        // index out of range, flags stays 0 and the port counts as not connected, giving
        // DEVICE_NOT_AVAILABLE.
        if (block != nullptr && pair.grabber >= 0 && pair.grabber < MAX_GRABBER_NUM &&
            pair.port >= 0 && pair.port < MAX_GRABBER_PORTS) {
            flags =
                std::atomic_ref<std::uint32_t>(block->grabber[pair.grabber].port[pair.port].flags)
                    .load();
        }
        if ((flags & DC_GRABBER_PORT_FLAG_CONNECTED) == 0) {
            log(LOG_ERROR, "driver_thread: port[%d] DC_GRABBER_PORT_FLAG_CONNECTED not set  break",
                k);
            error = QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE;
            break;
        }
        const ErrorWord e = p->start_acquisition();
        if (e != QVR_NOERROR) {
            log(LOG_ERROR, "driver_thread: NEWBUFFER_EV Start_aquire failed err 0x%x", e);
            error = e;
            break;
        }
        // Bit k records that port k started, so that only those ports are stopped on failure.
        started |= 1u << k;
        log(kQueueLog, "driver_thread: NEWBUFFER_EV Start_aquire done acquire_port %d", k);
    }
    // When every port was null, nothing failed but nothing started either, and that is reported as
    // NOTINIT.
    if (error == QVR_NOERROR && started == 0) {
        log(LOG_ERROR, "driver_thread: NEWBUFFER_EV no acquire port to start");
        error = QVR_ERROR_DRIVER_NOTINIT;
    }
    if (error != QVR_NOERROR) {
        // A camera whose ports did not all start delivers no whole image: the
        // ports that did start are stopped again, and the acquisition counts
        // as not started.
        for (int k = 0; k < ports(); ++k) {
            if ((started & (1u << k)) != 0) {
                const ErrorWord e = port(k)->stop_acquisition();
                log(LOG_ERROR, "driver_thread: NEWBUFFER_EV port[%d] stopped again 0x%x", k, e);
            }
        }
        return error;
    }
    // STARTED is set only after every non-null port has started.
    word(entry_.aquire_flag).fetch_or(QVR_JOV_CL_STARTED);
    first_image_ = true;
    apply_priority();
    // start_counter_ times the first-image sync logs. previous_counter_ times each later image
    // from the end of the previous one.
    start_counter_ = platform::performance_counter();
    previous_counter_ = start_counter_;
    return QVR_NOERROR;
}

// A value of 0 leaves the priority alone, and a refused change is only logged. The priority goes
// back to normal on a cancel, or on an idle timeout with no buffer waiting.
void Cimage_queue::DriverThread::apply_priority() {
    const int value = library_.params().thread_priority;
    if (value == 0) {
        return;
    }
    if (!is_priority_value(value)) {
        log(LOG_ERROR,
            "driver_thread: NEWBUFFER_EV SetThreadPriority wrong thread_priority value %d", value);
        return;
    }
    log(kQueueLog, "driver_thread: NEWBUFFER_EV SetThreadPriority %d", value);
    if (!platform::set_current_thread_priority(static_cast<platform::ThreadPriority>(value))) {
        // Raising a priority needs a right the process may not have.
        log(LOG_ERROR, "driver_thread: NEWBUFFER_EV SetThreadPriority %d refused by the system",
            value);
    }
}

// The scan and the in-service mark happen under buffer_entry_crisec, so no other holder of that
// lock sees an entry half claimed.
int Cimage_queue::DriverThread::claim_oldest(bool only_cancelled, bool* found_any) {
    std::lock_guard<platform::CriticalSection> hold(entry_.buffer_entry_crisec);
    int oldest = -1;
    for (std::uint32_t y = 0; y < path_.entry_count; ++y) {
        const bufent& b = path_.entries[y];
        // Free entries (sequence 0) and entries already held are skipped, and the smallest
        // sequence wins. Ties keep the lower index. Example: sequences 7, 0, 5 give slot 2.
        if (b.sequence == 0 || (b.flags & BUFENT_IN_SERVICE) != 0) {
            continue;
        }
        if (oldest < 0 || b.sequence < path_.entries[oldest].sequence) {
            oldest = static_cast<int>(y);
        }
    }
    *found_any = oldest >= 0;
    // found_any is true whenever a candidate exists, even if only_cancelled then rejects it. That
    // is how on_cancel tells "nothing queued" from "oldest not cancelled".
    if (oldest < 0) {
        return -1;
    }
    bufent& b = path_.entries[oldest];
    // Only the oldest candidate is looked at, so a cancelled buffer queued behind an uncancelled
    // one is not taken here.
    if (only_cancelled && (b.flags & BUFENT_SYNCH_CANCEL) == 0) {
        return -1;
    }
    b.flags |= BUFENT_IN_SERVICE;
    // in_hand records the event of the claimed buffer, so that waiters for an empty queue also
    // wait for it. finish clears it after signalling.
    path_.in_hand.store(b.event);
    return oldest;
}

bool Cimage_queue::DriverThread::cancel_flag(std::uint32_t slot) {
    std::lock_guard<platform::CriticalSection> hold(entry_.buffer_entry_crisec);
    return (path_.entries[slot].flags & BUFENT_SYNCH_CANCEL) != 0;
}

// The buffer pointer is read under the lock. A split camera first runs an empty-buffer sync, and
// then the real buffer goes to every port and is polled. The outcome becomes the status:
// Cancelled, Lost, or on Done the last error from a refusal or get_acquire_status. finish always
// runs, even when the sync failed and the real buffer was never handed over.
void Cimage_queue::DriverThread::serve(std::uint32_t slot) {
    void* buffer = nullptr;
    {
        std::lock_guard<platform::CriticalSection> hold(entry_.buffer_entry_crisec);
        buffer = path_.entries[slot].buffer;
    }
    ErrorWord status = QVR_NOERROR;
    const int n = ports();
    // The sync is needed only for the first image after a start, with more than one port, and when
    // the channels are not merged by KAYA_CHANNEL_MERGED.
    if (first_image_ && n > 1 && (general() & KAYA_CHANNEL_MERGED) == 0) {
        // The first image of a split camera: every port gives back one buffer
        // without data first, so that all ports start on the same image.
        log(kQueueLog,
            "driver_thread: first image wait until images from all ports %d are done or cancel "
            "is set",
            n);
        ErrorWord refused[MAX_CAMERA_PORTS] = {};
        const std::uint32_t waitset = hand_over(nullptr, true, refused);
        const PollEnd end = poll_ports(waitset, slot, true);
        if (end == PollEnd::Cancelled) {
            status = QVR_ERROR_DRIVER_BUFFER_CANCELLED;
        } else if (end == PollEnd::Lost) {
            status = QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE;
        }
    }
    // Cleared even when the sync ended as Cancelled or Lost, so the next buffer does not repeat
    // it.
    first_image_ = false;
    if (status == QVR_NOERROR) {
        ErrorWord refused[MAX_CAMERA_PORTS] = {};
        const std::uint32_t waitset = hand_over(buffer, false, refused);
        log(kQueueLogDetail,
            "driver_thread: NEWBUFFER_EV after set_acquire_buffer clhs_waitset 0x%x", waitset);
        const PollEnd end = poll_ports(waitset, slot, false);
        if (end == PollEnd::Cancelled) {
            status = QVR_ERROR_DRIVER_BUFFER_CANCELLED;
        } else if (end == PollEnd::Lost) {
            status = QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE;
        } else {
            // A port that did not take the buffer left its share unfilled.
            for (int k = 0; k < n; ++k) {
                ErrorWord e = refused[k];
                // Every port is either refused, which already carries an error, or in the waitset
                // and asked for its status. hand_over fills refused for a port that is null.
                if (e == QVR_NOERROR && (waitset & (1u << k)) != 0) {
                    CCLHS_grabber_port* p = port(k);
                    if (p == nullptr) {
                        log(LOG_ERROR, "driver_thread: port[%d] get_acq C_grabber_port==NULL", k);
                        continue;
                    }
                    e = p->get_acquire_status();
                }
                if (e != QVR_NOERROR) {
                    log(LOG_ERROR, "driver_thread: NEWBUFFER_EV err 0x%x from port[%d]", e, k);
                    // Later ports overwrite earlier errors. Example: port 0 reports A and port 2
                    // reports B, so the status is B.
                    status = e;
                }
            }
        }
    }
    finish(slot, status, Finish::Image);
    // A loss noticed while serving, for example through a power event during polling, gives back
    // the rest of the queue too.
    if (unavailable()) {
        give_back_all(QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE);
    }
}

// Offers the buffer to the ports from the highest index down. nullptr is offered for the
// first-image sync. Example: with three ports where port 1 refuses, the waitset is 0b101 and
// refused[1] holds port 1's error.
std::uint32_t Cimage_queue::DriverThread::hand_over(void* buffer, bool first, ErrorWord* refused) {
    std::uint32_t waitset = 0;
    for (int k = ports() - 1; k >= 0; --k) {
        CCLHS_grabber_port* p = port(k);
        if (p == nullptr) {
            log(LOG_ERROR, "driver_thread: port[%d] set_acq C_grabber_port==NULL", k);
            refused[k] = QVR_ERROR_DRIVER_NODRIVER;
            continue;
        }
        const ErrorWord e = p->set_acquire_buffer(buffer);
        if (e == QVR_NOERROR) {
            waitset |= 1u << k;
        } else {
            log(LOG_ERROR, "driver_thread: %sport[%d] set_acquire_buffer refused 0x%x",
                first ? "first " : "", k, e);
            refused[k] = e;
        }
    }
    return waitset;
}

Cimage_queue::DriverThread::PollEnd
Cimage_queue::DriverThread::poll_ports(std::uint32_t waitset, std::uint32_t slot, bool first) {
    std::uint32_t done = 0;
    for (int round = 1;; ++round) {
        for (int k = 0; k < ports(); ++k) {
            const std::uint32_t bit = 1u << k;
            if ((waitset & bit) == 0 || (done & bit) != 0) {
                continue;
            }
            CCLHS_grabber_port* p = port(k);
            if (p == nullptr) {
                log(LOG_ERROR, "driver_thread: port[%d] wait_acq C_grabber_port==NULL", k);
                // A null port counts as done, so it cannot hold the loop.
                done |= bit;
                continue;
            }
            const ErrorWord e = p->wait_acquire_buffer(static_cast<int>(acquire_waittime_));
            // A port with nothing pending holds no buffer of ours any more.
            if (e == QVR_NOERROR || e == QVR_ERROR_DRIVER_NOBUFFER_PENDING) {
                done |= bit;
            }
        }
        // The cancel flag and thread_running are checked once after each round, so a cancel is
        // noticed only after about one wait per pending port.
        if (first) {
            log(kQueueLogDetail,
                "driver_thread: first NEWBUFFER_EV %4.6f wait_acquire_buffer done clhs_waitstat "
                "0x%x",
                ms_since(start_counter_), done);
        } else {
            log(kQueueLogDetail,
                "driver_thread: NEWBUFFER_EV %4.6f wait_acquire_buffer done clhs_waitstat 0x%x",
                ms_since(previous_counter_), done);
        }
        // A thread told to end gives its buffer back as a cancel would.
        if (cancel_flag(slot) || !running()) {
            log(kQueueLog, first ? "driver_thread: first NEWBUFFER_EV QVR_JOV_CL_SYNCH_CANCEL"
                                 : "driver_thread: NEWBUFFER_EV QVR_JOV_CL_SYNCH_CANCEL");
            cancel_ports(waitset, done, first);
            return PollEnd::Cancelled;
        }
        // Completion is tested after the cancel check, so a buffer that all ports filled in the
        // same round as a cancel still ends as Cancelled.
        if (done == waitset) {
            log(kQueueLogDetail,
                first ? "driver_thread: first NEWBUFFER_EV clhs_waitstat 0x%x == clhs_waitset 0x%x "
                        "break"
                      : "driver_thread: NEWBUFFER_EV clhs_waitstat 0x%x == clhs_waitset 0x%x",
                done, waitset);
            return PollEnd::Done;
        }
        if (!first) {
            log(kQueueLogDetail,
                "driver_thread: NEWBUFFER_EV clhs_waitstat 0x%x != clhs_waitset 0x%x,continue poll "
                "loop %d",
                done, waitset, round);
        }
        // A port waiting for an image that a lost camera never sends would
        // hold the thread here: the link is watched meanwhile too.
        if (watch_while_polling()) {
            cancel_ports(waitset, done, first);
            return PollEnd::Lost;
        }
    }
}

// Only the ports still pending get cancel_acquire_buffer. done is a copy, so the bits set here
// serve only the log line.
void Cimage_queue::DriverThread::cancel_ports(std::uint32_t waitset, std::uint32_t done,
                                              bool first) {
    for (int k = 0; k < ports(); ++k) {
        const std::uint32_t bit = 1u << k;
        if ((waitset & bit) == 0 || (done & bit) != 0) {
            continue;
        }
        CCLHS_grabber_port* p = port(k);
        if (p == nullptr) {
            log(LOG_ERROR,
                first ? "driver_thread: first port[%d] cancel_acq C_grabber_port==NULL"
                      : "driver_thread: port[%d] cancel_acq C_grabber_port==NULL",
                k);
            continue;
        }
        if (p->cancel_acquire_buffer(kPortCancelWaitMs) == QVR_NOERROR) {
            done |= bit;
        }
    }
    log(kQueueLog,
        first ? "driver_thread: first NEWBUFFER_EV cancel_acquire_buffer done clhs_waitstat 0x%x"
              : "driver_thread: NEWBUFFER_EV cancel_acquire_buffer done clhs_waitstat 0x%x",
        done);
}

// Under the lock it copies the entry, writes the status, frees the slot and adjusts the counts.
// Outside the lock come the image check and correction (Image only), the caller's event, clearing
// in_hand, CancelWaitEvent for cancelled buffers, and re-arming NewBufferEvent.
void Cimage_queue::DriverThread::finish(std::uint32_t slot, ErrorWord status, Finish how) {
    void* event = nullptr;
    void* buffer = nullptr;
    std::uint32_t length = 0;
    std::uint32_t queued = 0;
    std::uint32_t out = 0;
    {
        std::lock_guard<platform::CriticalSection> hold(entry_.buffer_entry_crisec);
        bufent& b = path_.entries[slot];
        event = b.event;
        buffer = b.buffer;
        length = b.length;
        *b.status = status; // before the entry is free and before the event
        // Zeroing sets sequence and flags to 0, which frees the slot and drops BUFENT_IN_SERVICE
        // in one step.
        b = bufent{};
        // set_count stops at 0 and does not wrap.
        if (entry_.set_count > 0) {
            --entry_.set_count;
        }
        ++entry_.out_count;
        queued = entry_.set_count;
        out = entry_.out_count;
    }
    if (how == Finish::Image) {
        check_image_number(buffer, length, status, queued);
        // Correction runs only on a successful, non-null buffer aligned for 16-bit pixels, over
        // length / 2 pixels. An odd last byte is left out, so a length of 11 gives 5 pixels.
        if (status == QVR_NOERROR && buffer != nullptr &&
            reinterpret_cast<std::uintptr_t>(buffer) % alignof(std::uint16_t) == 0) {
            const std::string_view base = library_.info() != nullptr
                                              ? std::string_view(library_.info()->base_folder)
                                              : std::string_view();
            entry_.correction.correct_image(
                entry_.gs_view(base, &library_.log()),
                std::span<std::uint16_t>(static_cast<std::uint16_t*>(buffer), length / 2));
        }
        // Taken after the correction, so the next image's timing logs measure from here.
        previous_counter_ = platform::performance_counter();
    }

    const char* name = how == Finish::Cancel ? "CANCEL_EV"
                       : how == Finish::Lost ? "LOST"
                                             : "NEWBUFFER_EV";
    const unsigned event_id = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(event));
    // With ONLY_VALID_IMA_EVENT set, a failed buffer leaves the caller's event unset, and only the
    // status word reports the error.
    if ((general() & ONLY_VALID_IMA_EVENT) != 0 && status != QVR_NOERROR) {
        log(kQueueLogDetail, "driver_thread: %s ONLY_VALID_IMA_EVENT status 0x%x no appevent", name,
            status);
    } else {
        const bool set = platform::app_event_set(event);
        log(set ? kQueueLogDetail : LOG_ERROR,
            "driver_thread: %s %sstatus 0x%x SetEvent(AppEvent 0x%x %d)", name,
            (general() & ONLY_VALID_IMA_EVENT) != 0 ? "ONLY_VALID_IMA_EVENT " : "", status,
            event_id, set ? 1 : 0);
    }
    if (how == Finish::Cancel) {
        log(kQueueLogDetail, "driver_thread: CANCEL_EV SetEvent done set_count %d bufadr %p",
            static_cast<int>(queued), buffer);
    } else {
        log(kQueueLogDetail, "driver_thread: %s SetEvent done set_count %d bufadr %p out_count %d",
            name, static_cast<int>(queued), buffer, static_cast<int>(out));
    }
    // Cleared after the status and event, so a waiter for an empty queue continues only once both
    // are done.
    path_.in_hand.store(nullptr);
    if (status == QVR_ERROR_DRIVER_BUFFER_CANCELLED) {
        if (how == Finish::Image) {
            log(kQueueLogDetail,
                "driver_thread: NEWBUFFER_EV bufent->status CANCELLED 0x%x set "
                "entry->CancelWaitEvent",
                status);
        }
        entry_.CancelWaitEvent.set();
    }
    // Only served images re-arm the event, and only while buffers remain queued and no stop is
    // pending. Cancel and Lost never do.
    if (how == Finish::Image && queued > 0 &&
        (word(entry_.aquire_flag).load() & QVR_JOV_CL_STOP_PENDING) == 0) {
        log(kQueueLogDetail,
            "driver_thread: NEWBUFFER_EV image_set_count %d && NOT STOP_PENDING "
            "SetEvent(NEWBUFFER_EV)",
            static_cast<int>(queued));
        // The thread's own wait finds the event set and takes the next buffer
        // without sleeping; the caller just signalled needs no yield to run.
        entry_.NewBufferEvent.set();
    }
}

// Checks run only with IMAGE_NUMBER_CHECK set, timestamp mode 1 or 2, a non-null buffer and at
// least 8 bytes.
void Cimage_queue::DriverThread::check_image_number(const void* buffer, std::uint32_t length,
                                                    ErrorWord status, std::uint32_t queued) {
    if ((general() & IMAGE_NUMBER_CHECK) == 0 ||
        (entry_.timestamp_mode != 1 && entry_.timestamp_mode != 2) || buffer == nullptr ||
        length < 8) {
        return;
    }
    // Four 16-bit pixels, two BCD digits in the low byte of each, the first
    // pixel most significant.
    std::uint16_t pixels[4];
    std::memcpy(pixels, buffer, sizeof pixels);
    // Example: pixels 0x0012, 0x0034, 0x0056, 0x0078 give 12, 34, 56, 78 and the number 12345678.
    // The high byte of each pixel is ignored.
    std::uint32_t number = 0;
    for (std::uint16_t px : pixels) {
        const unsigned low = px & 0xFFu;
        number = number * 100 + (low >> 4) * 10 + (low & 0xFu);
    }
    // A gap is logged only while more than one buffer is still queued and the buffer was not
    // cancelled. The number is stored either way, even for a failed image.
    if (have_image_number_ && number != previous_image_number_ + 1 && queued > 1 &&
        status != QVR_ERROR_DRIVER_BUFFER_CANCELLED) {
        log(LOG_ERROR, "act_imanr %d !=prev_imanr+1 %d image_out %d image_set %d time %4.6f",
            static_cast<int>(number), static_cast<int>(previous_image_number_ + 1),
            static_cast<int>(entry_.out_count), static_cast<int>(queued),
            ms_since(previous_counter_));
    }
    // Stored on every call that passes the first test, so the next comparison is against this
    // image whatever its status.
    have_image_number_ = true;
    previous_image_number_ = number;
}

// Claims and finishes the oldest buffer as Lost until none is left. The buffer being served is
// marked in service and skipped. Each finish clears in_hand, so the held event is restored
// afterwards.
void Cimage_queue::DriverThread::give_back_all(ErrorWord status) {
    // Called also while the thread serves a buffer: that one stays in hand.
    void* const held = path_.in_hand.load();
    for (;;) {
        bool any = false;
        const int slot = claim_oldest(false, &any);
        if (slot < 0) {
            break;
        }
        finish(static_cast<std::uint32_t>(slot), status, Finish::Lost);
    }
    path_.in_hand.store(held);
}

// ---- CANCEL_EV and PowerDownEvent -------------------------------------------------

void Cimage_queue::DriverThread::on_cancel() {
    // Takes back at most one buffer per event, and only if the oldest unheld buffer carries the
    // cancel flag. A buffer being served is in service and skipped here, and poll_ports sees its
    // flag instead. Afterwards the idle timeout and normal priority are restored.
    entry_.CANCEL_EV.reset();
    bool any = false;
    const int slot = claim_oldest(true, &any);
    if (!any) {
        log(kQueueLogDetail, "driver_thread: CANCEL_EV found no buffer break");
    } else if (slot >= 0) {
        log(kQueueLogDetail, "driver_thread: CANCEL_EV QVR_JOV_CL_SYNCH_CANCEL");
        finish(static_cast<std::uint32_t>(slot), QVR_ERROR_DRIVER_BUFFER_CANCELLED, Finish::Cancel);
        platform::yield_thread();
    }
    wait_ms_ = kIdleWaitMs;
    if (platform::current_thread_priority() != platform::ThreadPriority::Normal) {
        platform::set_current_thread_priority(platform::ThreadPriority::Normal);
        log(kQueueLogDetail, "driver_thread:  CANCEL_EV SetThreadPriority THREAD_PRIORITY_NORMAL");
    }
}

// If cam_flags says CAMERA_LOST, the entry becomes unavailable and all queued buffers go back.
// Otherwise a camera that had been unavailable takes its ports again: the record and each in-range
// grabber port are marked used, and the assignment is copied into the entry. The not-available
// flag is cleared afterwards.
void Cimage_queue::DriverThread::on_power_down() {
    camera_struct* record = camera();
    const std::uint32_t flags =
        record != nullptr ? std::atomic_ref<std::uint32_t>(record->cam_flags).load() : 0;
    log(kQueueLog, "driver_thread: PowerDownEvent cam_flags 0x%x", flags);
    entry_.PowerDownEvent.reset();
    // The event is already reset, so without a record the power change is dropped and the
    // availability flag stays as it was.
    if (record == nullptr) {
        // Without its record nothing tells whether the camera is there.
        log(LOG_ERROR, "driver_thread: PowerDownEvent no camera record for camera %d",
            entry_.camera_number);
        return;
    }
    if ((flags & CAMERA_LOST) != 0) {
        word(entry_.entry_flags).fetch_or(ENTRY_NOT_AVAILABLE);
        give_back_all(QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE);
        return;
    }
    if (unavailable()) {
        log(kQueueLog, "driver_thread: PowerDownEvent camera was lost");
        std::atomic_ref<std::uint32_t>(record->cam_flags).fetch_or(CAMERA_USED_FROM_APP);
        dc_block* block = library_.dc() != nullptr ? library_.dc()->block() : nullptr;
        for (int k = 0; k < MAX_CAMERA_PORTS; ++k) {
            const grabber_port_pair pair = record->grabber_port_assign[k];
            if (block != nullptr && pair.grabber >= 0 && pair.grabber < MAX_GRABBER_NUM &&
                pair.port >= 0 && pair.port < MAX_GRABBER_PORTS) {
                std::atomic_ref<std::uint32_t>(block->grabber[pair.grabber].port[pair.port].flags)
                    .fetch_or(DC_GRABBER_PORT_FLAG_USED);
            }
            // Copied for every k, including pairs out of range, so the entry's assignment mirrors
            // the record's.
            entry_.camera_assignment[k] = pair;
        }
    }
    // Reached whenever the camera is not lost, and clears the flag whether or not it was set.
    word(entry_.entry_flags).fetch_and(~ENTRY_NOT_AVAILABLE);
}

// ---- link watching ----------------------------------------------------------------

bool Cimage_queue::DriverThread::check_links() {
    // Any port that reads disconnected, or reads connected after a confirmed loss, starts the
    // rereads. A port confirmed lost keeps reading false, so every check repeats them. Example:
    // port 1 reads false, then false, true, false; agreed is 2 of 3, so the old state is kept. The
    // result is true when any present port's confirmed state is disconnected.
    const int n = ports();
    bool first_reading[MAX_CAMERA_PORTS] = {};
    bool present[MAX_CAMERA_PORTS] = {};
    bool changed = false;
    for (int k = 0; k < n; ++k) {
        CCLHS_grabber_port* p = port(k);
        if (p == nullptr) {
            continue;
        }
        present[k] = true;
        first_reading[k] = p->LinkState_Connected() != 0;
        if (!first_reading[k]) {
            log(LOG_ERROR, "driver_thread: LinkState_Connected FALSE on port %d", k);
            changed = true;
        } else if (!last_link_[k]) {
            log(kQueueLog,
                "driver_thread: LinkState_Connected TRUE and last state FALSE on port %d", k);
            changed = true;
        }
    }
    if (changed) {
        // A reading counts only when three more, 200 ms apart, agree with it.
        int agreed[MAX_CAMERA_PORTS] = {};
        for (int i = 0; i < kLinkRereads; ++i) {
            waits_.pause_ms(kLinkRereadMs);
            for (int k = 0; k < n; ++k) {
                if (present[k] && (port(k)->LinkState_Connected() != 0) == first_reading[k]) {
                    ++agreed[k];
                }
            }
        }
        for (int k = 0; k < n; ++k) {
            if (!present[k]) {
                continue;
            }
            log(kQueueLog, "driver_thread: valid_status[%d] %d", k, agreed[k]);
            if (agreed[k] == kLinkRereads) {
                last_link_[k] = first_reading[k];
            } else {
                log(kQueueLog, "driver_thread: status changing keep old status %d",
                    last_link_[k] ? 1 : 0);
            }
        }
    }
    for (int k = 0; k < n; ++k) {
        if (present[k] && !last_link_[k]) {
            return true;
        }
    }
    return false;
}

// ENTRY_NOT_AVAILABLE is set before the give-back, so buffers queued later are returned by
// on_new_buffer instead of served. connected_ports becomes the number of ports whose confirmed
// state is connected.
void Cimage_queue::DriverThread::camera_lost() {
    log(LOG_ERROR, "driver_thread: any Link lost set connection lost flag for camera %d",
        entry_.camera_number);
    word(entry_.entry_flags).fetch_or(ENTRY_NOT_AVAILABLE);
    entry_.NewBufferEvent.reset();
    if (camera_struct* record = camera()) {
        int connected = 0;
        for (int k = 0; k < ports(); ++k) {
            connected += last_link_[k] ? 1 : 0;
        }
        std::atomic_ref<std::int32_t>(record->connected_ports).store(connected);
    }
    // Windows also tells every top-level window that the devices changed
    // (WM_DEVICECHANGE). Linux has no such broadcast, and nothing here
    // listens for one.
    give_back_all(QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE);
}

// A master checks links at most once every kLinkWatchMs, sharing last_link_check_ with on_timeout.
// A non-master polls PowerDownEvent without waiting and handles it here. It reports Lost only if
// the entry is still unavailable afterwards. on_power_down resets the event, so the main loop does
// not handle it again.
bool Cimage_queue::DriverThread::watch_while_polling() {
    if (master_) {
        if (platform::ticks_since(last_link_check_) < kLinkWatchMs) {
            return false;
        }
        last_link_check_ = platform::tick_count();
        if (check_links()) {
            camera_lost();
            return true;
        }
        return false;
    }
    if (watch_power_ && entry_.PowerDownEvent.wait(0) == platform::WaitResult::Signaled) {
        on_power_down();
        return unavailable();
    }
    return false;
}

// A master checks the links on every timeout. The priority drops to normal only when no new buffer
// is waiting, so an idle thread does not keep a raised priority.
void Cimage_queue::DriverThread::on_timeout() {
    log(kQueueLogDetail, "driver_thread: WAIT_TIMEOUT");
    if (master_) {
        log(kQueueLogDetail, "driver_thread: WAIT_TIMEOUT and check_connection");
        last_link_check_ = platform::tick_count();
        if (check_links()) {
            camera_lost();
        }
    }
    if (entry_.NewBufferEvent.wait(0) != platform::WaitResult::Signaled &&
        platform::current_thread_priority() != platform::ThreadPriority::Normal) {
        platform::set_current_thread_priority(platform::ThreadPriority::Normal);
        log(kQueueLogDetail,
            "driver_thread: WAIT_TIMEOUT SetThreadPriority THREAD_PRIORITY_NORMAL");
    }
}

// ---- start and stop ---------------------------------------------------------------

ErrorWord Cimage_queue::start_driver_thread(driver_entry& entry) {
    // A thread that has not ended yet is kept. One that has ended is joined and replaced by an
    // empty handle before a new start.
    if (entry.driver_thread.valid()) {
        if (!entry.driver_thread.join(0)) {
            log(entry, kQueueLog, "driver_thread: already running");
            return QVR_NOERROR;
        }
        entry.driver_thread = platform::Thread();
    }
    // Set before the start, so the new thread's first check finds it true. It is cleared again if
    // the thread could not be created.
    std::atomic_ref<bool>(entry.thread_running).store(true);
    ClhsLibrary* library = &library_;
    driver_entry* target = &entry;
    Waits* waits = &waits_;
    // Only pointers are captured. The DriverThread is built on the new thread and lives for one
    // run.
    entry.driver_thread = platform::Thread::start(
        [library, target, waits] { return DriverThread(*library, *target, *waits).run(); },
        "clhs-driver");
    if (!entry.driver_thread.valid()) {
        std::atomic_ref<bool>(entry.thread_running).store(false);
        log(entry, LOG_ERROR, "driver_thread: create thread failed");
        return QVR_ERROR_DRIVER_SYSERROR;
    }
    return QVR_NOERROR;
}

// Stop order: reset NewBufferEvent, cancel the queued images, clear thread_running, then set
// NewBufferEvent. Because the flag is cleared before the event is set, the woken thread finds it
// false and leaves. If the thread does not end in time, false is returned and the handle is kept,
// so a later call can join it.
bool Cimage_queue::stop_driver_thread(driver_entry& entry) {
    if (!entry.driver_thread.valid()) {
        return true;
    }
    const int id = entry.driver_thread.id();
    if (std::atomic_ref<bool>(entry.thread_running).load()) {
        log(entry, kQueueLog, "Free_Camera: driver_thread %d 0x%x running call Cancel", id,
            static_cast<unsigned>(id));
        entry.NewBufferEvent.reset();
        cancel_images(entry);
        std::atomic_ref<bool>(entry.thread_running).store(false);
        log(entry, kQueueLog, "Free_Camera: SetEvent NewBufferEvent to close thread %d", id);
        entry.NewBufferEvent.set();
        log(entry, kQueueLog, "Free_Camera: Wait until thread %d is closed", id);
    }
    // The join waits for at most the limit that waits_ gives for kThreadEndMs.
    if (!entry.driver_thread.join(waits_.limit_ms(kThreadEndMs))) {
        log(entry, LOG_ERROR, "Free_Camera: thread %d did not end", id);
        return false;
    }
    entry.driver_thread = platform::Thread();
    return true;
}

} // namespace qvr::clhs
