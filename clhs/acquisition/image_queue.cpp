// The caller's side of the image path: queueing, the synchronous grab,
// cancelling, counting and the image size; the buffer entries and the kernel
// objects of the driver thread.
#include "clhs/acquisition/image_queue.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "clhs/acquisition/image_copy.h"
#include "clhs/grabbers/clhs_grabber.h"
#include "platform/app_event.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace qvr::clhs {

namespace {

// Error words used below: kWrongValue for refused arguments or sizes, kNoMemory for a buffer taken
// back when the driver thread did not start, and kTimeout for expired waits on the CancelMutex,
// the stop flag or an image.
constexpr ErrorWord kWrongValue = clhs_error(QVR_ERROR_WRONGVALUE); // 0xA0332001
constexpr ErrorWord kNoMemory = clhs_error(QVR_ERROR_NOMEMORY);     // 0xA0332003
constexpr ErrorWord kTimeout = clhs_error(QVR_ERROR_TIMEOUT);       // 0xA0332005

// Wraps a plain 32-bit field for atomic loads and read-modify-writes, because aquire_flag and
// entry_flags are read and changed here without holding buffer_entry_crisec.
std::atomic_ref<std::uint32_t> word(std::uint32_t& w) {
    return std::atomic_ref<std::uint32_t>(w);
}

// Bits per value of the packed pixel types, e.g. PT_MONO12P gives 12. Every other type gives 0,
// which image_bytes_written reads as not packed.
unsigned packed_bits(std::uint32_t pixel_type) {
    switch (pixel_type) {
    case PT_MONO10P:
    case PT_BAYERRGB10P:
        return 10;
    case PT_MONO12P:
    case PT_BAYERRGB12P:
        return 12;
    case PT_MONO14P:
    case PT_BAYERRGB14P:
        return 14;
    default:
        return 0;
    }
}

// The three 8-bit types, whose lines are one byte per pixel unless the transfer widens them.
bool is_8bit(std::uint32_t pixel_type) {
    return pixel_type == PT_MONO8 || pixel_type == PT_MONO8S || pixel_type == PT_BAYERRGB8;
}

// The entry's DataFormat values 0x100 through 0x102 count as packed transfers here. These are
// compared with the entry's transfer code, not with the port format codes of image_copy.h.
bool is_packed_format(std::uint32_t data_format) {
    return data_format >= 0x100 && data_format <= 0x102;
}

// Widest delivered line of the entry's acquire ports (packed data keeps it).
std::uint32_t port_line_width(const Cimage_queue& queue, const driver_entry& entry) {
    // Negative port widths count as 0 and missing ports are skipped, so the result is 0 when no
    // acquire port is found. The loop is bounded by both acquire_port_count and MAX_CAMERA_PORTS.
    std::uint32_t widest = 0;
    for (std::uint32_t k = 0; k < entry.acquire_port_count && k < MAX_CAMERA_PORTS; ++k) {
        if (const CCLHS_grabber_port* port = queue.acquire_port(entry, static_cast<int>(k))) {
            widest = std::max(widest, static_cast<std::uint32_t>(std::max(port->line_width, 0)));
        }
    }
    return widest;
}

// Appends the number with at least two digits, e.g. prefix QVR_CLHS_CANCEL_ and camera 3 give
// QVR_CLHS_CANCEL_03. snprintf truncates to size and always terminates.
void copy_name(char* out, std::size_t size, const char* prefix, int number) {
    std::snprintf(out, size, "%s%02d", prefix, number);
}

// The CancelMutex is waited for 5 ms per buffer entry.
std::uint32_t cancel_mutex_wait(const ParamValues& params) {
    // A negative bufferentry_count counts as 0, which gives a zero wait. The product is held below
    // kWaitInfinite so a huge count never becomes an endless wait; e.g. 200 entries give 1000 ms.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(
        5ull * static_cast<std::uint64_t>(std::max(params.bufferentry_count, 0)),
        platform::kWaitInfinite - 1));
}

} // namespace

// Bytes one image takes in the caller's buffer. DataFormat 2 counts 2 bytes per pixel; any other
// format rounds bits_per_pixel up to whole bytes. E.g. 640 x 480 at 12 bits gives 2 bytes each,
// 614400 bytes.
std::uint64_t image_size(const driver_entry& entry) {
    const std::uint64_t bytes_per_pixel =
        entry.transfer.DataFormat == 2 ? 2u : (std::uint64_t{entry.bits_per_pixel} + 7u) / 8u;
    return std::uint64_t{entry.act_width} * entry.act_height * bytes_per_pixel;
}

std::uint64_t image_bytes_written(const driver_entry& entry, std::uint32_t packed_line_width) {
    // What the line copy writes per line, by pixel type and port format code
    // (clhs/acquisition/image_copy.h), over the full height with meta lines.
    const std::uint64_t w = entry.act_width;
    const std::uint32_t format = entry.transfer.DataFormat;
    // Unpacked types wider than 8 bits, and packed types with a non-packed transfer, write 2 bytes
    // per pixel.
    std::uint64_t line = 2 * w;
    if (is_8bit(entry.pixel_type)) {
        // 8-bit types are widened to 2 bytes only when DataFormat is 2; otherwise they write 1
        // byte per pixel.
        line = format == 2 ? 2 * w : w;
    } else if (const unsigned bits = packed_bits(entry.pixel_type); bits != 0) {
        if (is_packed_format(format)) {
            // Packed lines pass through: the larger of the widest port line and the packed width
            // rounded up to bytes. E.g. 1000 pixels at 10 bits give 1250 bytes.
            line = std::max<std::uint64_t>(packed_line_width, (w * bits + 7) / 8);
        }
    }
    return line * entry.act_height;
}

// DMA buffers per port: as many per-port shares of one image as fit in maxmem_cont. A count at or
// below minbuf_cont gives minbuf_cont; above it, the count is capped at maxbuf_cont. Negative
// limits count as 0.
std::uint32_t dma_buffer_count(const ParamValues& params, std::uint32_t bits_per_pixel,
                               std::uint32_t width, std::uint32_t height, std::uint32_t ports) {
    const std::uint32_t minimum = static_cast<std::uint32_t>(std::max(params.minbuf_cont, 0));
    const std::uint32_t maximum = static_cast<std::uint32_t>(std::max(params.maxbuf_cont, 0));
    if (ports == 0) {
        return minimum;
    }
    // Whole bytes per pixel times the image, divided among the ports last. E.g. 16 bits at 1024 x
    // 1024 on 2 ports gives 1048576 bytes, so a maxmem_cont of 64 MiB allows 64 buffers before the
    // cap.
    const std::uint64_t per_port = (std::uint64_t{bits_per_pixel} + 7) / 8 * width * height / ports;
    if (per_port == 0) {
        return minimum;
    }
    const std::uint64_t n = params.maxmem_cont / per_port;
    return n > minimum ? static_cast<std::uint32_t>(std::min<std::uint64_t>(n, maximum)) : minimum;
}

// Keeps references only, so the library and the waits must outlive the queue.
Cimage_queue::Cimage_queue(ClhsLibrary& library, Waits& waits) : library_(library), waits_(waits) {}

// Logs under the entry's camera number cut to 16 bits. Negative numbers are logged as camera 0.
void Cimage_queue::log(const driver_entry& entry, std::uint32_t level, const char* format,
                       ...) const {
    std::va_list args;
    va_start(args, format);
    const int number = entry.camera_number;
    library_.log().vlog_print(level, static_cast<std::uint16_t>(number >= 0 ? number : 0), format,
                              args);
    va_end(args);
}

// Looks the entry up by the handle's value. A missing entry is logged under camera 0 with the
// export's name, and every caller then returns QVR_ERROR_DRIVER_NODRIVER.
driver_entry* Cimage_queue::find(void* handle, const char* export_name) const {
    driver_entry* entry = library_.entries().find(reinterpret_cast<std::uintptr_t>(handle));
    if (entry == nullptr) {
        library_.log().log_print(LOG_ERROR, 0, "%s: No entry found", export_name);
    }
    return entry;
}

// True when ENTRY_NOT_AVAILABLE is set. atomic_ref needs a non-const reference, hence the
// const_cast; only a load is done through it.
bool Cimage_queue::refuse_unavailable(const driver_entry& entry, const char* export_name) const {
    const std::uint32_t flags = word(const_cast<std::uint32_t&>(entry.entry_flags)).load();
    if ((flags & ENTRY_NOT_AVAILABLE) == 0) {
        return false;
    }
    log(entry, LOG_ERROR, "%s: device not avaiable", export_name);
    return true;
}

// Maps acquire port k to a grabber port through camera_assignment. Returns null without the shared
// memory object or when k lies outside 0..MAX_CAMERA_PORTS-1; callers still check the result.
CCLHS_grabber_port* Cimage_queue::acquire_port(const driver_entry& entry, int k) const {
    Cclhs_shmem* dc = library_.dc();
    if (dc == nullptr || k < 0 || k >= MAX_CAMERA_PORTS) {
        return nullptr;
    }
    const grabber_port_pair pair = entry.camera_assignment[k];
    return dc->get_grabber_port(pair.grabber, pair.port);
}

// ---- buffer entries and kernel objects ------------------------------------------

bool Cimage_queue::allocate_buffer_entries(driver_entry& entry, std::uint32_t count) {
    // The old table is dropped first, so a zero count or a failed allocation leaves no table and
    // entry_count 0. Value-initialised entries start with a null event and sequence 0, which
    // queue_buffer reads as free.
    std::lock_guard<platform::CriticalSection> hold(entry.buffer_entry_crisec);
    entry.image_path.entries.reset();
    entry.image_path.entry_count = 0;
    if (count == 0) {
        return false;
    }
    bufent* table = new (std::nothrow) bufent[count]();
    if (table == nullptr) {
        return false;
    }
    entry.image_path.entries.reset(table);
    entry.image_path.entry_count = count;
    return true;
}

// Under the same lock as the slot search, so no queue_buffer can hold a slot of the freed table.
void Cimage_queue::free_buffer_entries(driver_entry& entry) {
    std::lock_guard<platform::CriticalSection> hold(entry.buffer_entry_crisec);
    entry.image_path.entries.reset();
    entry.image_path.entry_count = 0;
}

// Creates four unnamed events with the same flags, a named PowerDownEvent and a named CancelMutex.
// Every creation is tried before the check, so the log shows which named object failed. Any
// failure closes all six and gives QVR_ERROR_DRIVER_SYSERROR.
ErrorWord Cimage_queue::create_driver_objects(driver_entry& entry) {
    entry.NewBufferEvent = platform::Event::create(true, false);
    entry.CANCEL_EV = platform::Event::create(true, false);
    entry.ImageReadyEvent = platform::Event::create(true, false);
    entry.CancelWaitEvent = platform::Event::create(true, false);
    // Holds the prefix plus the two-digit camera number.
    char name[40];
    const std::string power_down = power_down_event_name(entry.camera_number);
    entry.PowerDownEvent = platform::Event::create(power_down, true, false);
    log(entry, kQueueLog, "Open_Cam_Ext: PowerDownEvent %s %s", power_down.c_str(),
        entry.PowerDownEvent.valid() ? "created" : "failed");
    copy_name(name, sizeof name, "QVR_CLHS_CANCEL_", entry.camera_number);
    entry.CancelMutex = platform::Mutex::create(name);
    log(entry, kQueueLog, "Open_Cam_Ext: CancelMutex %s %s", name,
        entry.CancelMutex.valid() ? "created" : "failed");
    if (!entry.NewBufferEvent.valid() || !entry.CANCEL_EV.valid() ||
        !entry.ImageReadyEvent.valid() || !entry.CancelWaitEvent.valid() ||
        !entry.PowerDownEvent.valid() || !entry.CancelMutex.valid()) {
        log(entry, LOG_ERROR, "Open_Cam_Ext: create events failed");
        close_driver_objects(entry);
        return QVR_ERROR_DRIVER_SYSERROR;
    }
    return QVR_NOERROR;
}

// Also called from a failed create_driver_objects, where some of the six objects may not have been
// made.
void Cimage_queue::close_driver_objects(driver_entry& entry) {
    entry.NewBufferEvent.close();
    entry.CANCEL_EV.close();
    entry.ImageReadyEvent.close();
    entry.CancelWaitEvent.close();
    entry.PowerDownEvent.close();
    entry.CancelMutex.close();
}

// ---- Set_Image_Buffer -------------------------------------------------------------

ErrorWord Cimage_queue::Set_Image_Buffer(void* handle, void* event, std::uint32_t mode,
                                         std::uint32_t first, std::uint32_t last,
                                         std::uint32_t unused, void* buffer, std::uint32_t length,
                                         std::uint32_t* status) {
    // Arguments are checked in order: event, range, status pointer, then entry, availability and
    // buffer length. Each refusal returns before anything is queued or any status is written.
    Cclhs_log& lg = library_.log();
    lg.log_print(kQueueLogDetail, 0, "Set_Image_Buffer: 0x%x,%d,%d,%d,%d,%p,%d,%p",
                 static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle)), mode, first, last,
                 unused, buffer, length, static_cast<void*>(status));
    // The event is written to when the buffer is done: anything but an event
    // of this process is refused before it could be.
    if (event == nullptr || !platform::app_event_valid(event)) {
        lg.log_print(LOG_ERROR, 0, "Set_Image_Buffer: Wrong Handle for hEvent");
        return kWrongValue;
    }
    // first 0 means an unnumbered image. Otherwise first and last must name one image: 5,5 passes
    // and 5,6 is refused.
    if (first != 0 && first != last) {
        lg.log_print(LOG_ERROR, 0, "Set_Image_Buffer: Wrong values start must be equal to end");
        return kWrongValue;
    }
    if (status == nullptr) {
        lg.log_print(LOG_ERROR, 0, "Set_Image_Buffer: Wrong pointer for status");
        return kWrongValue;
    }
    driver_entry* entry = find(handle, "Set_Image_Buffer");
    if (entry == nullptr) {
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    if (refuse_unavailable(*entry, "Set_Image_Buffer")) {
        return QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE;
    }
    const std::uint32_t format = entry->transfer.DataFormat;
    // For DataFormat 0 and 1, the length must hold act_width x act_height whole-byte pixels, even
    // for a null buffer. E.g. 1024 x 1024 at 10 bits needs 2097152 bytes.
    if (format == 0 || format == 1) {
        const std::uint64_t need = std::uint64_t{entry->act_width} * entry->act_height *
                                   ((std::uint64_t{entry->bits_per_pixel} + 7) / 8);
        if (length < need) {
            log(*entry, LOG_ERROR,
                "Set_Image_Buffer: wrong parameter len is %d must be greater than %d", length,
                static_cast<int>(need));
            return kWrongValue;
        }
    }
    // Whatever the DataFormat, the ports must not write past the buffer.
    if (buffer != nullptr) {
        // Counts what the line copy writes, which can exceed the plain size; e.g. 8-bit pixels
        // with DataFormat 2 write 2 bytes each.
        const std::uint64_t written = image_bytes_written(*entry, port_line_width(*this, *entry));
        if (length < written) {
            log(*entry, LOG_ERROR,
                "Set_Image_Buffer: wrong parameter len is %d must be greater than %d", length,
                static_cast<int>(written));
            return kWrongValue;
        }
    }
    return queue_buffer(*entry, event, mode, first, last, buffer, length, status);
}

ErrorWord Cimage_queue::queue_buffer(driver_entry& entry, void* event, std::uint32_t mode,
                                     std::uint32_t first, std::uint32_t last, void* buffer,
                                     std::uint32_t length, std::uint32_t* status) {
    // The parameters are copied once, so both waits below use one set of values.
    const ParamValues params = library_.params();
    const std::uint32_t mutex_wait = cancel_mutex_wait(params);
    // The CancelMutex keeps queueing and cancel_images apart, so no buffer is added while a cancel
    // flags and counts the entries. An abandoned mutex is taken over and used.
    const platform::WaitResult got = entry.CancelMutex.wait(mutex_wait);
    if (got == platform::WaitResult::Timeout) {
        log(entry, LOG_ERROR, "Set_Image_Buffer: Wait CancelMutex 0x%x Timeout", kTimeout);
        return kTimeout;
    }
    if (got == platform::WaitResult::Failed) {
        log(entry, LOG_ERROR, "Set_Image_Buffer: Wait CancelMutex failed");
        return QVR_ERROR_DRIVER_SYSERROR;
    }
    if (got == platform::WaitResult::Abandoned) {
        log(entry, kQueueLog, "Set_Image_Buffer: CancelMutex abandoned by its owner, taken over");
    }
    auto release = [&] {
        log(entry, kQueueLogDetail,
            entry.CancelMutex.release() ? "Set_Image_Buffer: release CancelMutex done"
                                        : "Set_Image_Buffer: release CancelMutex failed");
    };

    // While a cancel has STOP_PENDING set, queueing pauses kStopPendingPauseMs at a time. After
    // kStopPendingPauses pauses it gives up with kTimeout, releasing the mutex first.
    for (int pauses = 0; word(entry.aquire_flag).load() & QVR_JOV_CL_STOP_PENDING; ++pauses) {
        const std::uint32_t flags = word(entry.aquire_flag).load();
        if (pauses == kStopPendingPauses) {
            log(entry, LOG_ERROR,
                "Set_Image_Buffer: timeout waiting QVR_JOV_CL_STOP_PENDING flag 0x%x", flags);
            release();
            return kTimeout;
        }
        log(entry, kQueueLogDetail, "Set_Image_Buffer: waiting !QVR_JOV_CL_STOP_PENDING flag 0x%x",
            flags);
        waits_.pause_ms(kStopPendingPauseMs);
    }

    image_path_state& path = entry.image_path;
    // slot and sequence identify this buffer's entry later, after the lock has been dropped.
    std::uint32_t slot = 0;
    std::uint64_t sequence = 0;
    {
        // The entry is taken first and filled, but stays out of the queue
        // (sequence 0) while the caller's event is reset: that takes system
        // calls, which the driver thread must not wait for.
        std::lock_guard<platform::CriticalSection> hold(entry.buffer_entry_crisec);
        bool found = false;
        // Free means no event and sequence 0; the first free entry in table order is taken.
        for (std::uint32_t y = 0; y < path.entry_count; ++y) {
            const bufent& b = path.entries[y];
            if (b.event == nullptr && b.sequence == 0) {
                slot = y;
                found = true;
                break;
            }
        }
        // A full table is refused at once with a system error; no wait is made for a slot.
        if (!found) {
            log(entry, LOG_ERROR, "Set_Image_Buffer: No free bufferentry found");
            release();
            return QVR_ERROR_DRIVER_SYSERROR;
        }
        log(entry, kQueueLogDetail, "Set_Image_Buffer: found y %d", static_cast<int>(slot));
        bufent& b = path.entries[slot];
        b.event = event;
        b.unused = nullptr;
        b.sequence = 0;
        b.mode = mode;
        b.first = first;
        b.last = last;
        b.flags = 0;
        b.buffer = buffer;
        b.length = length;
        b.status = status;
    }
    *status = QVR_ERROR_DRIVER_BUFFER_PENDING;
    platform::app_event_reset(event);
    {
        std::lock_guard<platform::CriticalSection> hold(entry.buffer_entry_crisec);
        // The new sequence is one above the highest in the table, e.g. entries at 4 and 7 give 8.
        // After cancel_images zeroes every sequence, numbering starts again at 1. The lowest
        // non-zero sequence is the oldest buffer.
        std::uint64_t highest = 0;
        for (std::uint32_t y = 0; y < path.entry_count; ++y) {
            highest = std::max(highest, path.entries[y].sequence);
        }
        log(entry, kQueueLogDetail, "Set_Image_Buffer: high_bufcount c %ld",
            static_cast<long>(highest));
        sequence = highest + 1;
        path.entries[slot].sequence = sequence;
        // set_count counts the queued buffers; withdraw_buffers and the failed-start path below
        // decrement it, and cancel_images waits for it to reach 0.
        ++entry.set_count;
        log(entry, kQueueLogDetail, "Set_Image_Buffer: setup set_count %d Appevent 0x%x count %d",
            static_cast<int>(entry.set_count),
            static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(event)),
            static_cast<int>(entry.out_count));
    }

    // Read before waking the driver thread. A STARTED flag set by the thread for this very buffer
    // then leads to the start wait below, not to the already-started branch.
    const std::uint32_t flags_before = word(entry.aquire_flag).load();
    // Reset before NewBufferEvent is set, so a signal the thread gives for this buffer cannot be
    // wiped out by the reset.
    entry.ImageReadyEvent.reset();
    // A sleeping driver thread is woken by the set itself; giving up the
    // processor as well would only add a system call per buffer.
    entry.NewBufferEvent.set();

    ErrorWord result = QVR_NOERROR;
    // Only a buffer queued before the acquisition started waits, up to 4 ms per maxbuf_cont, for
    // ImageReadyEvent and STARTED. E.g. maxbuf_cont 50 gives 200 ms.
    if (flags_before & QVR_JOV_CL_STARTED) {
        log(entry, kQueueLogDetail, "Set_Image_Buffer: aquire_status_flag already set");
    } else {
        const std::uint32_t wait = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            4ull * static_cast<std::uint64_t>(std::max(params.maxbuf_cont, 0)),
            platform::kWaitInfinite - 1));
        const bool ready = entry.ImageReadyEvent.wait(wait) == platform::WaitResult::Signaled;
        log(entry, ready ? kQueueLogDetail : LOG_ERROR,
            ready ? "Set_Image_Buffer: wait for setup event done"
                  : "Set_Image_Buffer: waiting for thread setup failed");
        entry.ImageReadyEvent.reset();
        const bool started = (word(entry.aquire_flag).load() & QVR_JOV_CL_STARTED) != 0;
        // A timeout, or a signal without STARTED, counts as a failed start.
        if (!ready || !started) {
            if (ready) {
                log(entry, LOG_ERROR, "Set_Image_Buffer: StartAcquire in thread failed");
            }
            log(entry, LOG_ERROR, "Set_Image_Buffer: start thread failed");
            // Take the buffer back, unless the driver thread has it already
            // (it serves it, or gave it back with its own status).
            std::unique_lock<platform::CriticalSection> hold(entry.buffer_entry_crisec);
            bufent& b = path.entries[slot];
            // Same slot, sequence and event mean the entry was not served and reused meanwhile. A
            // clear IN_SERVICE flag means the driver thread has not taken it, so it can be cleared
            // here.
            const bool ours = b.sequence == sequence && b.event == event;
            if (ours && (b.flags & BUFENT_IN_SERVICE) == 0) {
                b = bufent{};
                if (entry.set_count > 0) {
                    --entry.set_count;
                }
                log(entry, LOG_ERROR, "Set_Image_Buffer: remove this buffer set_count now %d",
                    static_cast<int>(entry.set_count));
                // The lock is dropped before the status is written and the caller's event is set.
                hold.unlock();
                *status = kNoMemory;
                platform::app_event_set(event);
                // kNoMemory is both the buffer's status and the return value, and the set event
                // wakes anyone waiting on this buffer.
                result = kNoMemory;
            } else if (!ours) {
                // The entry was already finished by the thread, so its status becomes the result.
                // An entry still in service leaves the result at 0.
                result = *status;
            }
        }
    }
    // The mutex is held through the whole start wait, so a cancel cannot run meanwhile.
    release();
    log(entry, kQueueLogDetail, "Set_Image_Buffer: done");
    return result;
}

// ---- Get_Image_Queued -------------------------------------------------------------

ErrorWord Cimage_queue::Get_Image_Queued(void* handle, std::uint32_t timeout_ms, std::uint32_t mode,
                                         std::uint32_t first, std::uint32_t last,
                                         std::uint32_t unused, void* buffer, std::uint32_t length) {
    (void)unused;
    driver_entry* found = find(handle, "Get_Image_Queued");
    if (found == nullptr) {
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    driver_entry& entry = *found;
    if (refuse_unavailable(entry, "Get_Image_Queued")) {
        return QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE;
    }
    log(entry, kQueueLog, "Get_Image_Queued: %d,%d,%d,%d,%p,%d", timeout_ms, mode, first, last,
        buffer, length);

    // Every image must fit the layout of the caller's buffer, and the caller's
    // buffer every image asked for.
    const std::uint64_t size = image_size(entry);
    const std::uint64_t written = image_bytes_written(entry, port_line_width(*this, entry));
    // The image size must be non-zero and fit 32 bits, because count x size is compared with a
    // 32-bit length. It must also not be smaller than what the copy writes.
    if (size == 0 || size > 0xFFFFFFFFu || written > size) {
        log(entry, LOG_ERROR, "Get_Image_Queued: image size %llu (%llu written) not usable",
            static_cast<unsigned long long>(size), static_cast<unsigned long long>(written));
        return kWrongValue;
    }
    // Unnumbered grabs take as many images as fit the length, e.g. 3000000 bytes of 1000000-byte
    // images give 3. Numbered grabs take last - first + 1 images, and 0 when last is below first.
    std::uint64_t count = length / size;
    if (first != 0) {
        count = last >= first ? std::uint64_t{last} - first + 1 : 0;
    }
    if (buffer == nullptr || count == 0 || count * size > length) {
        log(entry, LOG_ERROR,
            "Get_Image_Queued: buffer %p len %d too small for %llu images of %llu bytes", buffer,
            length, static_cast<unsigned long long>(count), static_cast<unsigned long long>(size));
        return kWrongValue;
    }
    // timeout_ms 0 waits twice timeouts[1], capped below kWaitInfinite.
    std::uint64_t wait = timeout_ms != 0 ? timeout_ms : 2ull * entry.timeouts[1];
    const std::uint32_t limit =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(wait, platform::kWaitInfinite - 1));

    // Two local events alternate, so one image can be queued while the previous one is awaited.
    // status[i] belongs to events[i].
    platform::AppEvent events[2] = {platform::AppEvent::create(), platform::AppEvent::create()};
    if (!events[0].valid() || !events[1].valid()) {
        log(entry, LOG_ERROR, "Get_Image_Queued: CreateEvent failed");
        return QVR_ERROR_DRIVER_SYSERROR;
    }
    log(entry, kQueueLog, "Get_Image_Queued_x: picsize %d len %d nr_of_buffer %d",
        static_cast<int>(size), length, static_cast<int>(count));

    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::uint32_t status[2] = {0, 0};
    ErrorWord result = QVR_NOERROR;
    // Waits for the image queued on events[i]: 0 or the word that ends the grab.
    auto wait_image = [&](int i, const char* failed_text) -> ErrorWord {
        const platform::WaitResult r = events[i].wait(limit);
        if (r == platform::WaitResult::Timeout) {
            log(entry, LOG_ERROR, "Get_Image_Queued_x: WAIT_TIMEOUT");
            return kTimeout;
        }
        if (r != platform::WaitResult::Signaled) {
            log(entry, LOG_ERROR, "Get_Image_Queued_x: wait returned GetLastErr() %d", 0);
            return QVR_ERROR_DRIVER_IOFAILURE;
        }
        if (status[i] != QVR_NOERROR) {
            log(entry, LOG_ERROR, failed_text, status[i]);
        }
        return status[i];
    };

    // A single image is queued as first..first. A DMASIZE status retries it, up to
    // kShortImageTries attempts in all.
    if (count == 1) {
        for (int tries = 1; tries <= kShortImageTries; ++tries) {
            result = queue_buffer(entry, events[0].handle(), mode, first, first, bytes,
                                  static_cast<std::uint32_t>(size), &status[0]);
            if (result != QVR_NOERROR) {
                break;
            }
            const platform::WaitResult r = events[0].wait(limit);
            if (r == platform::WaitResult::Timeout) {
                log(entry, LOG_ERROR, "Get_Image_Queued_x: WAIT_TIMEOUT");
                // On a timeout, the lowest non-zero sequence is taken as the oldest queued buffer
                // and flagged for cancel. The cancel_images below then removes whatever remains.
                events[0].reset();
                std::lock_guard<platform::CriticalSection> hold(entry.buffer_entry_crisec);
                bufent* oldest = nullptr;
                for (std::uint32_t y = 0; y < entry.image_path.entry_count; ++y) {
                    bufent& b = entry.image_path.entries[y];
                    if (b.sequence != 0 && (oldest == nullptr || b.sequence < oldest->sequence)) {
                        oldest = &b;
                    }
                }
                if (oldest != nullptr) {
                    oldest->flags |= BUFENT_SYNCH_CANCEL;
                }
                result = kTimeout;
                break;
            }
            if (r != platform::WaitResult::Signaled) {
                log(entry, LOG_ERROR, "Get_Image_Queued_x: wait returned GetLastErr() %d", 0);
                result = QVR_ERROR_DRIVER_IOFAILURE;
                break;
            }
            result = status[0];
            if (result == QVR_ERROR_DRIVER_BUFFER_DMASIZE) {
                // A short image is tried again; one that stays short is no
                // image, and the caller is told so.
                log(entry, LOG_ERROR, "Get_Image_Queued_x: DMASIZE status 0x%x try_again %d",
                    result, kShortImageTries - tries);
                // After the last try the loop ends with DMASIZE as the result.
                continue;
            }
            if (result != QVR_NOERROR) {
                log(entry, LOG_ERROR, "Get_Image_Queued_x: status 0x%x", result);
            }
            break;
        }
    } else {
        // Several images keep two in flight: image i goes to events[i % 2], then image i-1 on the
        // other event is awaited. For count 3: queue 0 on e0; queue 1 on e1, wait e0; queue 2 on
        // e0, wait e1; then wait e0 for the last.
        result = queue_buffer(entry, events[0].handle(), mode, first, first, bytes,
                              static_cast<std::uint32_t>(size), &status[0]);
        for (std::uint64_t i = 1; i < count && result == QVR_NOERROR; ++i) {
            const int now = static_cast<int>(i % 2);
            // Numbered grabs number image i as first + i; unnumbered grabs stay at 0. events[now]
            // is reused only after the image queued on it two rounds earlier was awaited.
            const std::uint32_t number = first != 0 ? first + static_cast<std::uint32_t>(i) : 0;
            result = queue_buffer(entry, events[now].handle(), mode, number, number,
                                  bytes + i * size, static_cast<std::uint32_t>(size), &status[now]);
            if (result != QVR_NOERROR) {
                break;
            }
            result = wait_image(1 - now, "Get_Image_Queued_x: break on status 0x%x");
        }
        if (result == QVR_NOERROR) {
            result =
                wait_image(static_cast<int>((count - 1) % 2), "Get_Image_Queued_x: status 0x%x");
        }
    }

    // Every path ends with a cancel, so no buffer of this call stays queued after the return. A
    // failed cancel is only logged and does not change the result.
    if (cancel_images(entry) != QVR_NOERROR) {
        log(entry, LOG_ERROR, "Get_Image_Queued_x: CancelImages() failed");
    }
    void* const handles[2] = {events[0].handle(), events[1].handle()};
    // Entries still tied to the two local events are cleared or waited out, because those events
    // close when this call returns.
    withdraw_buffers(entry, handles, 2);
    log(entry, kQueueLog, "Get_Image_Queued_x: return 0x%x", result);
    return result;
}

// Clears every entry whose event is in events. While such an entry is IN_SERVICE, or the thread's
// in_hand buffer carries one of those events, it retries every 2 ms.
void Cimage_queue::withdraw_buffers(driver_entry& entry, void* const* events, int count) {
    auto ours = [&](void* event) {
        return event != nullptr && std::find(events, events + count, event) != events + count;
    };
    for (;;) {
        bool busy = ours(entry.image_path.in_hand.load());
        {
            std::lock_guard<platform::CriticalSection> hold(entry.buffer_entry_crisec);
            for (std::uint32_t y = 0; y < entry.image_path.entry_count; ++y) {
                bufent& b = entry.image_path.entries[y];
                if (!ours(b.event)) {
                    continue;
                }
                if (b.flags & BUFENT_IN_SERVICE) {
                    busy = true;
                } else {
                    b = bufent{};
                    if (entry.set_count > 0) {
                        --entry.set_count;
                    }
                }
            }
        }
        // A thread that no longer runs touches nothing any more.
        if (!busy || !std::atomic_ref<bool>(entry.thread_running).load()) {
            return;
        }
        platform::sleep_ms(2);
    }
}

// ---- Cancel_Images ----------------------------------------------------------------

ErrorWord Cimage_queue::Cancel_Images(void* handle) {
    // Logged under camera 0, since the entry is not yet known.
    library_.log().log_print(kQueueLog, 0, "Cancel_Images: start");
    driver_entry* entry = find(handle, "Cancel_Images");
    if (entry == nullptr) {
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    return cancel_images(*entry);
}

// Works in order: set STOP_PENDING, flag queued buffers, cancel and then stop every port, wait
// until no buffer is queued or in hand, and finally clear STOP_PENDING. The whole sequence runs
// under the CancelMutex, with the same wait rules as queue_buffer.
ErrorWord Cimage_queue::cancel_images(driver_entry& entry) {
    const ParamValues params = library_.params();
    const std::uint32_t mutex_wait = cancel_mutex_wait(params);
    const platform::WaitResult got = entry.CancelMutex.wait(mutex_wait);
    if (got == platform::WaitResult::Timeout) {
        log(entry, LOG_ERROR, "Cancel_Images: Wait CancelMutex 0x%x Timeout", kTimeout);
        return kTimeout;
    }
    if (got == platform::WaitResult::Failed) {
        log(entry, LOG_ERROR, "Cancel_Images: Wait CancelMutex failed");
        return QVR_ERROR_DRIVER_SYSERROR;
    }
    if (got == platform::WaitResult::Abandoned) {
        log(entry, kQueueLog, "Cancel_Images: CancelMutex abandoned by its owner, taken over");
    }
    image_path_state& path = entry.image_path;
    auto flag_all = [&] {
        std::lock_guard<platform::CriticalSection> hold(entry.buffer_entry_crisec);
        for (std::uint32_t y = 0; y < path.entry_count; ++y) {
            if (path.entries[y].sequence != 0) {
                path.entries[y].flags |= BUFENT_SYNCH_CANCEL;
            }
        }
    };

    word(entry.aquire_flag).fetch_or(QVR_JOV_CL_STOP_PENDING);
    log(entry, kQueueLog, "Cancel_Images: set QVR_JOV_CL_STOP_PENDING");
    // Reset before flagging and signalling, so a CancelWaitEvent left over from an earlier round
    // cannot end the first wait.
    entry.CancelWaitEvent.reset();
    flag_all();
    log(entry, kQueueLog, "Cancel_Images: set flag on buffers before stop");

    ErrorWord result = QVR_NOERROR;
    // Ports are touched only while STARTED is set. Every port's buffer is cancelled before any
    // port is stopped.
    if (word(entry.aquire_flag).load() & QVR_JOV_CL_STARTED) {
        const int ports =
            static_cast<int>(std::min<std::uint32_t>(entry.acquire_port_count, MAX_CAMERA_PORTS));
        for (int k = 0; k < ports; ++k) {
            if (CCLHS_grabber_port* port = acquire_port(entry, k)) {
                const ErrorWord e = port->cancel_acquire_buffer(0);
                log(entry, kQueueLogDetail, "Cancel_Images: port[%d] cancel_acquire_buffer 0x%x", k,
                    e);
            } else {
                log(entry, LOG_ERROR, "Cancel_Images: port[%d] C_grabber_port==NULL", k);
            }
        }
        bool stop_failed = false;
        for (int k = 0; k < ports; ++k) {
            if (CCLHS_grabber_port* port = acquire_port(entry, k)) {
                const ErrorWord e = port->stop_acquisition();
                log(entry, e == QVR_NOERROR ? kQueueLog : LOG_ERROR,
                    "Cancel_Images: port[%d] stop_acquisition 0x%x", k, e);
                if (e != QVR_NOERROR) {
                    stop_failed = true;
                    result = e;
                }
            } else {
                log(entry, LOG_ERROR, "Cancel_Images: port[%d] C_grabber_port==NULL", k);
            }
        }
        // STARTED stays set when any port failed to stop, so a later cancel stops the ports again.
        // The result is the word of the last port that failed.
        if (!stop_failed) {
            word(entry.aquire_flag).fetch_and(~QVR_JOV_CL_STARTED);
        }
    }

    auto pending = [&] {
        std::lock_guard<platform::CriticalSection> hold(entry.buffer_entry_crisec);
        return entry.set_count;
    };
    int timeouts = 0;
    // While buffers are queued or one is in hand, CANCEL_EV is signalled and CancelWaitEvent is
    // awaited for kCancelWaitMs. Missed waits are counted in total, not in a row; at
    // kCancelWaitTimeouts the buffers are flagged again and the loop ends.
    for (int x = 0;; ++x) {
        const std::uint32_t n = pending();
        if (n == 0 && path.in_hand.load() == nullptr) {
            break;
        }
        log(entry, kQueueLogDetail, "Cancel_Images: image_set_count %d", static_cast<int>(n));
        entry.CANCEL_EV.set();
        platform::yield_thread();
        if (entry.CancelWaitEvent.wait(kCancelWaitMs) == platform::WaitResult::Signaled) {
            log(entry, kQueueLogDetail, "Cancel_Images: wait for event done x=%d", x);
            entry.CancelWaitEvent.reset();
        } else if (++timeouts == kCancelWaitTimeouts) {
            flag_all();
            log(entry, LOG_ERROR, "Cancel_Images: set flag on buffers count %d", timeouts);
            break;
        }
    }

    {
        // out_count is zeroed in both cases. Sequences are zeroed only when nothing is pending, so
        // buffers still queued keep their order. A pending buffer gives IOFAILURE in place of any
        // stop error.
        std::lock_guard<platform::CriticalSection> hold(entry.buffer_entry_crisec);
        entry.out_count = 0;
        if (entry.set_count > 0) {
            log(entry, LOG_ERROR, "Cancel_Images: %d Buffer pending",
                static_cast<int>(entry.set_count));
            result = QVR_ERROR_DRIVER_IOFAILURE;
        } else {
            for (std::uint32_t y = 0; y < path.entry_count; ++y) {
                path.entries[y].sequence = 0;
            }
            log(entry, kQueueLog, "Cancel_Images: no pending Buffer return");
        }
    }
    // Cleared even when buffers stay pending, which ends the STOP_PENDING wait in queue_buffer.
    word(entry.aquire_flag).fetch_and(~QVR_JOV_CL_STOP_PENDING);
    log(entry, kQueueLog,
        entry.CancelMutex.release() ? "Cancel_Images: release CancelMutex done"
                                    : "Cancel_Images: release CancelMutex failed");
    return result;
}

// ---- Get_Pending_Buffer -----------------------------------------------------------

ErrorWord Cimage_queue::Get_Pending_Buffer(void* handle, std::int32_t* count) {
    // Reports how many buffers are queued; set_count is read under buffer_entry_crisec and given
    // to the caller as a signed value.
    driver_entry* entry = find(handle, "Get_Pending_Buffer");
    if (entry == nullptr) {
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    if (count == nullptr) {
        log(*entry, LOG_ERROR, "Get_Pending_Buffer: Wrong pointer for count");
        return kWrongValue;
    }
    std::uint32_t n = 0;
    {
        std::lock_guard<platform::CriticalSection> hold(entry->buffer_entry_crisec);
        n = entry->set_count;
    }
    *count = static_cast<std::int32_t>(n);
    log(*entry, kQueueLogDetail, "Get_Pending_Buffer: set_count %d", static_cast<int>(n));
    return QVR_NOERROR;
}

// ---- Set_Image_Parameters ---------------------------------------------------------

ErrorWord Cimage_queue::Set_Image_Parameters(void* handle, const void* parameters,
                                             std::uint32_t size) {
    driver_entry* found = find(handle, "Set_Image_Parameters");
    if (found == nullptr) {
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    driver_entry& entry = *found;
    if (refuse_unavailable(entry, "Set_Image_Parameters")) {
        return QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE;
    }
    // Sizes are fixed while an acquisition is started; a cancel clears STARTED.
    if (word(entry.aquire_flag).load() & QVR_JOV_CL_STARTED) {
        log(entry, LOG_ERROR, "Set_Image_Parameters: acquire started cannot change sizes");
        return QVR_ERROR_DRIVER_ACQUIRE_RUNNING;
    }
    if (parameters == nullptr && size > 0) {
        log(entry, LOG_ERROR, "Set_Image_Parameters: Wrong pointer for parameters");
        return kWrongValue;
    }
    // Up to 16 bytes are read. A short block or zero fields keep the current width and height,
    // e.g. a size of 4 changes only the width.
    std::uint32_t values[4] = {entry.act_width, entry.act_height, 0, 0};
    std::memcpy(values, parameters, std::min<std::uint32_t>(size, sizeof values));
    const std::uint32_t width = values[0] != 0 ? values[0] : entry.act_width;
    const std::uint32_t height = values[1] != 0 ? values[1] : entry.act_height;
    log(entry, kQueueLog, "Set_Image_Parameters: w:%d x:%d", width, height);
    // The ports and the grabbers take sizes as int.
    if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) {
        log(entry, LOG_ERROR, "Set_Image_Parameters: size %u x %u not usable", width, height);
        return kWrongValue;
    }
    // changed only decides whether the new buffer count is logged; ports and correction are set up
    // again either way.
    const bool changed = width != entry.act_width || height != entry.act_height;

    const ParamValues params = library_.params();
    const std::uint32_t ports = std::min<std::uint32_t>(entry.acquire_port_count, MAX_CAMERA_PORTS);
    const std::uint32_t bufnum =
        dma_buffer_count(params, entry.bits_per_pixel, width, height, ports);
    if (changed) {
        log(entry, kQueueLog, "Set_Image_Parameters: new calculated bufnum %d",
            static_cast<int>(bufnum));
    }
    // Each port gets bits, buffer count and size. The first failing port ends the call with its
    // error, leaving the entry's size unchanged, although earlier ports already took the new one.
    for (std::uint32_t k = 0; k < ports; ++k) {
        CCLHS_grabber_port* port = acquire_port(entry, static_cast<int>(k));
        if (port == nullptr) {
            log(entry, LOG_ERROR, "Set_Image_Parameters: port[%d] C_grabber_port==NULL",
                static_cast<int>(k));
            continue;
        }
        port->bits_per_pixel = static_cast<std::int32_t>(entry.bits_per_pixel);
        port->act_bufnum = static_cast<std::int32_t>(bufnum);
        const ErrorWord e = port->set_acquire_size(
            static_cast<int>(width), static_cast<int>(height), static_cast<int>(ports));
        if (e != QVR_NOERROR) {
            log(entry, LOG_ERROR, "Set_Image_Parameters: port[%d] set_acquire_size(%d,%d) failed",
                static_cast<int>(k), width, height);
            return e;
        }
    }
    log(entry, kQueueLog, "Set_Image_Parameters: w:%d x:%d done", width, height);

    const std::string_view base = library_.info() != nullptr
                                      ? std::string_view(library_.info()->base_folder)
                                      : std::string_view();
    gs_entry view = entry.gs_view(base, &library_.log());
    view.act_width = width;
    view.act_height = height;
    // The offset correction is told one line less when meta_mode is 1 and the height is not 0.
    if (gs_action_flag_load(entry.action_flag) & GS_OFFSET) {
        entry.correction.grabber_action_actual_size(
            view, static_cast<int>(width),
            static_cast<int>(entry.meta_mode == 1 && height > 0 ? height - 1 : height));
    }
    entry.correction.set_image_size(view, static_cast<int>(width), static_cast<int>(height));

    // The line buffer: 4 bytes for each pixel of the widest line, the camera's
    // own description words counted (bytes 8 and 12).
    std::uint32_t described[2];
    std::memcpy(&described[0], entry.camera_description + 8, 4);
    std::memcpy(&described[1], entry.camera_description + 12, 4);
    const std::uint64_t widest =
        std::max<std::uint64_t>(width, std::max(described[0], described[1]));
    const std::uint64_t need = 4 * widest;
    image_path_state& path = entry.image_path;
    // The buffer is replaced only to grow. A need over 32 bits leaves the old buffer as it is.
    if (need <= 0xFFFFFFFFu && (path.linebuf == nullptr || path.linebuf_size < need)) {
        const bool had = path.linebuf != nullptr;
        // Never touched here: a camera that describes absurd sizes costs address
        // space, not memory, and a refused allocation only leaves the old buffer.
        std::uint8_t* fresh = new (std::nothrow) std::uint8_t[need];
        if (fresh != nullptr) {
            path.linebuf.reset(fresh);
            path.linebuf_size = static_cast<std::uint32_t>(need);
            log(entry, GS_LOG,
                had ? "set_actual_size: free and allocate linebuf %p size %d"
                    : "set_actual_size: allocate linebuf %p size %d",
                static_cast<void*>(fresh), static_cast<int>(need));
        } else {
            log(entry, LOG_ERROR, "set_actual_size: allocate linebuf size %llu failed",
                static_cast<unsigned long long>(need));
        }
    }

    // The entry takes the new size only here, after every port accepted it; image_flags are
    // cleared with it.
    entry.act_width = width;
    entry.act_height = height;
    entry.image_flags = 0;
    return QVR_NOERROR;
}

} // namespace qvr::clhs
