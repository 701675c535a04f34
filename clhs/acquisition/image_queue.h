// The image path of an open camera: the caller's buffers queued in the
// driver entry's buffer entries, and the driver thread that takes them in
// order, starts the grabber acquisition on the first one, hands each to all
// acquire ports, waits for every port, corrects the image and sets the
// caller's event. The thread also watches the camera link: by polling the
// ports in the process that is master of the device-control block, through
// the camera's PowerDownEvent elsewhere.
//
// Three parties share a driver entry: caller threads (queue, cancel, wait),
// the driver thread, and the ports' acquire threads. The CancelMutex orders
// queueing against cancelling across threads and processes;
// buffer_entry_crisec guards the buffer entries and the counters and is never
// held while waiting. A buffer's status word is written before its event is
// set. aquire_flag, thread_running and the entry flag word are changed with
// single atomic steps.
//
// Caller events are eventfd descriptors (platform/app_event.h).
//
// Where the rest of the library calls in:
//   Open_Cam_Ext: allocate_buffer_entries, create_driver_objects,
//     start_driver_thread (and on its late failure path stop_driver_thread,
//     close_driver_objects); dma_buffer_count for the ports' buffer count;
//   Free_Camera: stop_driver_thread; Close_Cam: close_driver_objects and
//     free_buffer_entries;
//   the exports Set_Image_Buffer, Get_Image_Queued, Cancel_Images,
//     Get_Pending_Buffer and Set_Image_Parameters.
#pragma once

#include <cstdint>

#include "clhs/api/clhs_library.h"
#include "clhs/api/driver_entry.h"
#include "common/qvr_error.h"
#include "common/waits.h"

namespace qvr::clhs {

class CCLHS_grabber_port;

// general_bits of the image path.
inline constexpr std::uint32_t ONLY_VALID_IMA_EVENT = 0x00000008; // set events of good images only
inline constexpr std::uint32_t IMAGE_NUMBER_CHECK = 0x20000000;   // log gaps of the image number

// Log levels: every step of every buffer, and the rest.
inline constexpr std::uint32_t kQueueLogDetail = 0x10000;
inline constexpr std::uint32_t kQueueLog = LOG_INFO;

// Fixed times of the image path (ms).
inline constexpr std::uint32_t kStopPendingPauseMs = 25;
inline constexpr int kStopPendingPauses = 101;
inline constexpr std::uint32_t kCancelWaitMs = 50;
inline constexpr int kCancelWaitTimeouts = 41;
inline constexpr int kPortCancelWaitMs = 25;
inline constexpr std::uint32_t kLinkWatchMs = 1000; // driver thread wait with link checking
inline constexpr std::uint32_t kIdleWaitMs = 10000; // and without
inline constexpr std::uint32_t kLinkRereadMs = 200; // pause between two link re-reads
inline constexpr int kLinkRereads = 3;
inline constexpr std::uint32_t kThreadEndMs = 10000; // Free_Camera's wait for the thread
inline constexpr int kShortImageTries = 3;           // Get_Image_Queued, one image

// Bytes of one image as Get_Image_Queued lays images out in the caller's buffer.
std::uint64_t image_size(const driver_entry& entry);
// Bytes the ports write for one image with the entry's DataFormat (lines of
// the full height, meta lines included).
std::uint64_t image_bytes_written(const driver_entry& entry, std::uint32_t packed_line_width);
// DMA buffers per port for an image of width x height pixels split over
// `ports` ports: as many as MAXMEM_CONT holds, between MINBUF_CONT and
// MAXBUF_CONT; MINBUF_CONT when an image has no bytes or there are no ports.
std::uint32_t dma_buffer_count(const ParamValues& params, std::uint32_t bits_per_pixel,
                               std::uint32_t width, std::uint32_t height, std::uint32_t ports);

class Cimage_queue {
public:
    // `waits` paces the fixed pauses (the re-reads of the link check, the
    // wait for a running cancel) and is kept by the driver threads started
    // here: it must outlive them.
    explicit Cimage_queue(ClhsLibrary& library, Waits& waits = real_waits());

    // The exports.
    ErrorWord Set_Image_Buffer(void* handle, void* event, std::uint32_t mode, std::uint32_t first,
                               std::uint32_t last, std::uint32_t unused, void* buffer,
                               std::uint32_t length, std::uint32_t* status);
    ErrorWord Get_Image_Queued(void* handle, std::uint32_t timeout_ms, std::uint32_t mode,
                               std::uint32_t first, std::uint32_t last, std::uint32_t unused,
                               void* buffer, std::uint32_t length);
    ErrorWord Cancel_Images(void* handle);
    ErrorWord Get_Pending_Buffer(void* handle, std::int32_t* count);
    ErrorWord Set_Image_Parameters(void* handle, const void* parameters, std::uint32_t size);

    // Cancel_Images on an entry already found (Free_Camera's path).
    ErrorWord cancel_images(driver_entry& entry);

    // `count` zeroed buffer entries for the entry; false when they cannot be
    // had (the entry then has none).
    bool allocate_buffer_entries(driver_entry& entry, std::uint32_t count);
    void free_buffer_entries(driver_entry& entry);
    // NewBufferEvent, CANCEL_EV, ImageReadyEvent and CancelWaitEvent
    // (unnamed, manual reset), the PowerDownEvent "QVR_CLHS_LOST_nn" (named,
    // manual reset, not set) and the CancelMutex "QVR_CLHS_CANCEL_nn" (named,
    // not owned). 0, or QVR_ERROR_DRIVER_SYSERROR when one cannot be made.
    ErrorWord create_driver_objects(driver_entry& entry);
    void close_driver_objects(driver_entry& entry);
    // Sets the running flag and starts the entry's driver thread: 0, or
    // QVR_ERROR_DRIVER_SYSERROR.
    ErrorWord start_driver_thread(driver_entry& entry);
    // Free_Camera's end of the thread: cancel, clear the running flag, wake
    // the thread and wait up to 10000 ms. True when no thread runs any more.
    bool stop_driver_thread(driver_entry& entry);

    // The port object of acquire port k of the entry, or none.
    CCLHS_grabber_port* acquire_port(const driver_entry& entry, int k) const;

private:
    class DriverThread;
    friend class DriverThread;

    driver_entry* find(void* handle, const char* export_name) const;
    bool refuse_unavailable(const driver_entry& entry, const char* export_name) const;
    // Step 4 of Set_Image_Buffer, also used by Get_Image_Queued.
    ErrorWord queue_buffer(driver_entry& entry, void* event, std::uint32_t mode,
                           std::uint32_t first, std::uint32_t last, void* buffer,
                           std::uint32_t length, std::uint32_t* status);
    // Waits until the driver thread has let go of every buffer queued on one
    // of `events` and removes those it has not taken.
    void withdraw_buffers(driver_entry& entry, void* const* events, int count);
    void log(const driver_entry& entry, std::uint32_t level, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));

    ClhsLibrary& library_;
    Waits& waits_;
};

} // namespace qvr::clhs
