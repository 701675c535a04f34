// The KAYA back-end: a board (Ckaya_grabber) and its ports
// (Ckaya_grabber_port) driven through the runtime KYFGLib (Ckaya_lib).
//
// A KAYA board is opened by one process; its cameras are reached through
// camera handles that the runtime makes when it scans the board after the
// camera set-up (set_camera_single_ports / set_camera_merged_ports, then
// scan_camera_linear / scan_camera_merged). A port without a camera handle
// reaches the camera's registers through the board's port blocks.
//
// Locking. Every runtime call on a board is serialised between processes
// and threads by the named board mutex "Kgrabber_%02d" (board number), and
// calls through a camera handle also by the port's own mutex; the board
// mutex is always taken first. Wait times and retries come from the
// library's parameter file (KayaMutexTimes).
//
// Merged mode: one camera's ports deliver one stream on the camera's master
// port; its acquire thread copies its own share of each image and hands the
// image to a copy thread on every other port of the camera, and gives the
// runtime's buffer back only when they are done with it.
//
// Two cameras on one board. The runtime's camera scan returns one handle per
// camera. A camera handle goes to the port of the camera's first link (its
// master port), and a master port hands its images only to the ports set up
// for the same camera, so two merged cameras on one board never share a
// handle or an image.
//
// A second process (the slave attachment of the library) may open a board
// that another process holds, as far as the runtime allows it. Its ports get
// no camera handle: register access goes through the port blocks under the
// shared board mutex, and acquisition is refused with 0x80332001 (images
// belong to the process that scanned the camera).
#pragma once

#include "clhs/grabbers/clhs_grabber.h"
#include "clhs/grabbers/kaya/Ckaya_lib.h"
#include "clhs/grabbers/kaya/kaya_runtime.h"
#include "platform/sync.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace qvr::clhs {

// Mutex wait times (ms) and retries of the parameter file.
struct KayaMutexTimes {
    int init_wait_ms = 100; // INIT_MUTEX_WAITTIME: board set-up, access without a camera handle
    int port_wait_ms = 50;  // PORT_MUTEX_WAITTIME: the port mutex
    int acq_wait_ms = 200;  // ACQ_MUTEX_WAITTIME: acquisition and trigger
    int acq_retry = 3;      // ACQ_MUTEX_RETRY
};

// Open flags of Ckaya_grabber::Open (bits 0-7: number of ports).
inline constexpr std::uint32_t KAYA_OPEN_SLAVE = 0x100;
inline constexpr std::uint32_t KAYA_OPEN_UNPACKED = 0x200;
inline constexpr std::uint32_t KAYA_OPEN_QUEUE_FIRST_ONLY = 0x400;
inline constexpr std::uint32_t KAYA_OPEN_PLAIN_COPY = 0x800;

// Acquire flags of a port.
inline constexpr std::uint32_t KAYA_ACQ_STARTED = 0x10;
inline constexpr std::uint32_t KAYA_ACQ_STARTING = 0x40;
inline constexpr std::uint32_t KAYA_ACQ_STOPPING = 0x80;

class Ckaya_grabber;

class Ckaya_grabber_port final : public CCLHS_grabber_port {
public:
    Ckaya_grabber_port(int port_index, Ckaya_grabber* grabber);
    ~Ckaya_grabber_port() override;

    int LinkState_Connected() override;
    ErrorWord start_acquisition() override;
    ErrorWord stop_acquisition() override;
    ErrorWord set_acquire_size(int width, int height, int port_divisor) override;
    ErrorWord set_acquire_buffer(void* buffer) override;
    ErrorWord begin_acquire_thread() override;
    ErrorWord end_acquire_thread() override;
    ErrorWord set_trigger(int mode, std::uint32_t flags) override;

    // The camera's port id, read through the board's port block.
    ErrorWord read_port_id();
    ErrorWord laser_off();
    ErrorWord laser_on();
    ErrorWord request_grabber_mutex(int retries, int wait_ms);
    ErrorWord release_grabber_mutex();
    ErrorWord request_port_mutex(int retries);
    ErrorWord release_port_mutex();
    // The runtime's stream callback (context: the port).
    static void queuedbuffer_callback(kaya::STREAM_BUFFER_HANDLE buffer, void* context);

    kaya::CAMHANDLE camera_handle() const { return camera_handle_; }
    kaya::STREAM_HANDLE stream_handle() const { return stream_; }
    int announced_buffers() const { return announced_; }
    std::uint32_t acquire_flags() const { return acquire_flags_.load(); }
    // Filled buffers the runtime handed over and nobody took yet.
    int queued_buffers();

    // Set by the board's camera set-up: which camera owns the port (-1:
    // none), and for merged mode which camera's ports it shares images with.
    int scan_owner = -1;
    int merged_camera = -1;

protected:
    bool board_open() const override;
    ErrorWord query_link_state(LinkReading* reading) override;
    ErrorWord raw_read(std::uint64_t address, std::uint32_t* length, void* buffer) override;
    ErrorWord raw_write(std::uint64_t address, std::uint32_t length, const void* buffer) override;
    ErrorWord program_size(int width, int lines) override;
    ErrorWord allocate_buffers() override;
    PollResult poll_image(AcquiredImage* image) override;
    void release_image(const AcquiredImage& image) override;
    ErrorWord copy_image(const void* in, void* out) override;
    bool first_split_buffer(std::uint32_t* seq) override;
    std::uint32_t acquire_thread_body() override;

private:
    friend class Ckaya_grabber;

    struct AlignedFree {
        std::size_t alignment;
        void operator()(void* p) const { ::operator delete(p, std::align_val_t(alignment)); }
    };
    using Memory = std::unique_ptr<void, AlignedFree>;

    // A merged image handed to this port's copy thread by the master port.
    struct Handover {
        const void* in = nullptr;
        void* out = nullptr;
        std::int32_t line_width = 0;
        std::int32_t dma_length = 0;
    };

    ErrorWord request_mutex(const platform::Mutex& mutex, int retries, int wait_ms,
                            const char* what);
    ErrorWord release_mutex(const platform::Mutex& mutex, const char* what);
    ErrorWord copy_own_part(const void* in, void* out);
    std::uint32_t copy_thread_body();
    void on_buffer(kaya::STREAM_BUFFER_HANDLE buffer);
    bool fill_image(kaya::STREAM_BUFFER_HANDLE handle, ErrorWord status, AcquiredImage* image);
    void requeue(kaya::STREAM_BUFFER_HANDLE handle);
    void delete_stream();
    void free_buffers();
    std::int32_t line_bytes(int width, bool packed);
    void log_grabber_value(kaya::CAMHANDLE handle, const char* name, const char* where);
    // The queue of filled buffers (a ring; the caller holds queue_lock_).
    bool queue_empty() const { return queue_count_ == 0; }
    void queue_push(kaya::STREAM_BUFFER_HANDLE handle);
    kaya::STREAM_BUFFER_HANDLE queue_pop();
    void hand_over(const Handover& h);
    bool wait_copied(std::uint32_t limit_ms);

    Ckaya_grabber* grabber_;
    Ckaya_lib* lib_;
    platform::Mutex port_mutex_;
    kaya::CAMHANDLE camera_handle_ = 0;
    kaya::STREAM_HANDLE stream_ = 0;
    std::atomic<std::uint32_t> acquire_flags_{0};
    std::int64_t last_drop_frames_ = 0;

    std::vector<kaya::STREAM_BUFFER_HANDLE> buffer_handles_;
    std::vector<void*> buffer_addresses_;
    std::vector<Memory> buffer_memory_;
    int announced_ = 0;

    platform::CriticalSection queue_lock_;
    std::vector<kaya::STREAM_BUFFER_HANDLE> queue_;
    std::size_t queue_head_ = 0;
    std::size_t queue_count_ = 0;
    kaya::STREAM_BUFFER_HANDLE taken_ = 0; // taken for the next buffer (first split image)
    platform::Event image_in_event_;

    Handover handover_;                           // under queue_lock_
    platform::Event copied_event_;                // this port's copy of the handed image is done
    std::vector<Ckaya_grabber_port*> copy_ports_; // of the image being copied (master port)

    struct Programmed {
        int width = 0, height = 0, divisor = 0, meta = 0, announced = 0;
        bool valid = false;
    } programmed_;
};

class Ckaya_grabber final : public CCLHS_grabber {
public:
    Ckaya_grabber(int grabber_index, Ckaya_lib* lib, const KayaMutexTimes& times = {},
                  qvr::Waits& waits = qvr::real_waits());
    ~Ckaya_grabber() override;

    ErrorWord Open(int board_number, std::uint32_t flags);
    ErrorWord Close() override;
    int required_ports() override { return 1; }

    ErrorWord start_connection();
    ErrorWord wait_connection();
    ErrorWord scan_camera_linear();
    ErrorWord scan_camera_merged();
    ErrorWord set_camera_single_ports(int camera, int n, const int* ports);
    ErrorWord set_camera_merged_ports(int camera, int n, const int* ports);
    ErrorWord request_grabber_mutex(int retries, int wait_ms);
    ErrorWord release_grabber_mutex();
    ErrorWord reset_FEC_Counters();
    ErrorWord read_FEC_Counter(int port);

    Ckaya_grabber_port* kaya_port(int index) const {
        return static_cast<Ckaya_grabber_port*>(port(index));
    }
    bool is_open() const { return handle_ != 0; }
    kaya::FGHANDLE handle() const { return handle_; }
    Ckaya_lib* lib() const { return lib_; }
    const KayaMutexTimes& times() const { return times_; }
    qvr::Waits& waits() const { return *waits_; }

    std::int32_t board_number = -1;
    std::int32_t serial_number = 0;
    std::int32_t port_num = 0;
    std::int32_t channel_count = 0; // cameras of the last single-port scan
    std::int32_t camera_count = 0;  // cameras of the last merged scan
    std::uint32_t open_flags = 0;   // the open flags above bit 7
    std::int32_t board_memory_mb = 4096;
    kaya::CAMHANDLE camera_handles[4] = {};

private:
    friend class Ckaya_grabber_port;

    ErrorWord close_board(const char* who);
    ErrorWord set_value(const char* name, std::int64_t value, const char* who);
    ErrorWord set_enum(const char* name, const char* entry, const char* who);
    bool read_value(kaya::CAMHANDLE handle, const char* name, std::int64_t* value);
    void configure_camera_handle(kaya::CAMHANDLE camera, bool counters);

    Ckaya_lib* lib_;
    KayaMutexTimes times_;
    qvr::Waits* waits_;
    kaya::FGHANDLE handle_ = 0;
    platform::Mutex board_mutex_;
};

} // namespace qvr::clhs
