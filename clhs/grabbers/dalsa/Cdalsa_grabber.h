// Teledyne DALSA Camera Link HS boards through the Sapera runtime.
//
// A board is a Sapera server (its server index is the board number); each CLHS
// port of it is the server's resource with the port's index. Only the master
// process opens DALSA boards. Camera registers go through the runtime's raw
// register transport (TD_Read / TD_Write), except the command window at
// 0x40000, which goes through the camera's "CntrlCmd" or "CntrlCom" feature
// when it has one. Without such a feature, the raw transport fails while the
// camera erases its flash or changes its firmware validation; for those two
// telegrams the port makes up the camera's good answer.
//
// Only the camera's master port (port id 0) gets the Sapera acquisition
// objects (ScanCamera); images split over several ports are not served.
//
// The runtime is bound at its first use (sapera.h): a machine without Sapera
// loads the library, and only its DALSA boards are unavailable (Open gives
// 0x80332006).
#pragma once

#include "clhs/grabbers/clhs_grabber.h"
#include "clhs/grabbers/dalsa/sapera.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace qvr::clhs {

class Cdalsa_grabber;

// Indexes of filled buffers, first in first out. It allocates only when it
// holds more than ever before, so queueing images costs no allocation.
class BufferIndexQueue {
public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    std::int32_t front() const { return ring_[head_]; }
    void push_back(std::int32_t index);
    void pop_front();
    void clear() { head_ = count_ = 0; }

private:
    std::vector<std::int32_t> ring_ = std::vector<std::int32_t>(64);
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

class Cdalsa_grabber_port final : public CCLHS_grabber_port {
public:
    Cdalsa_grabber_port(int port_index, Cdalsa_grabber& grabber, qvr::Waits& waits);
    ~Cdalsa_grabber_port() override;

    // Operations of the port abstraction.
    void set_camera_cmd_timeout(int ms) override;
    ErrorWord read_mem(std::uint64_t address, std::uint32_t* length, void* buffer) override;
    ErrorWord read_mem_dword(std::uint64_t address, std::int32_t* value) override;
    ErrorWord read_mem_uint64(std::uint64_t address, std::uint64_t* value) override;
    ErrorWord write_mem(std::uint64_t address, std::uint32_t length, const void* buffer) override;
    ErrorWord write_mem_dword(std::uint64_t address, std::int32_t value) override;
    ErrorWord start_acquisition() override;
    ErrorWord stop_acquisition() override;
    ErrorWord set_acquire_size(int width, int height, int port_divisor) override;
    ErrorWord set_acquire_buffer(void* buffer) override;
    ErrorWord begin_acquire_thread() override;
    ErrorWord end_acquire_thread() override;
    ErrorWord set_trigger(int mode, std::uint32_t flags) override;

    // The raw register transport of a port of a server.
    SapStatus PortConnect(SapServerHandle server, int port);
    SapStatus PortDisconnect(SapServerHandle server, int port);
    SapStatus TD_Read(SapServerHandle server, int port, std::uint64_t address, void* buffer,
                      std::uint32_t length);
    SapStatus TD_Write(SapServerHandle server, int port, std::uint64_t address, const void* data,
                       std::uint32_t length);

    ErrorWord request_port_mutex(int retries);
    ErrorWord release_port_mutex();

    // Sapera objects of the camera's master port (ScanCamera).
    ErrorWord setup_Acq();
    ErrorWord setup_AcqDevice();
    ErrorWord setup_acquire();
    // Reads the camera's port id (SBRM_PORT_ID) into port_id and the port name.
    ErrorWord read_port_id();
    // The runtime's transfer callback (context = the port).
    void queuedbuffer_callback();
    // Ends the acquisition and frees every Sapera object of the port.
    void Free_Port();

    // Filled buffers waiting for a caller buffer.
    std::size_t queued_buffers();
    bool has_acquisition_objects() const { return m_Acq != nullptr; }
    const char* control_command() const { return m_ControlCommand; }
    std::int32_t command_window_length() const { return window_length_; }
    std::uint16_t last_com() const { return m_last_com.load(); }
    bool transport_connected() const { return td_port_connected.load(); }

protected:
    bool board_open() const override;
    ErrorWord query_link_state(LinkReading* reading) override;
    ErrorWord raw_read(std::uint64_t address, std::uint32_t* length, void* buffer) override;
    ErrorWord raw_write(std::uint64_t address, std::uint32_t length, const void* buffer) override;
    ErrorWord program_size(int width, int lines) override;
    ErrorWord allocate_buffers() override;
    PollResult poll_image(AcquiredImage* image) override;
    void release_image(const AcquiredImage& image) override;

private:
    friend class Cdalsa_grabber;

    SapServerHandle server();
    bool in_window(std::uint64_t address) const;
    // 0x80332015 when the link reads down now, else 0x80332007.
    ErrorWord access_failure();
    // Takes the oldest filled buffer under the critical section; an overrun
    // (act_bufnum or more queued) first drops the oldest until fewer remain.
    // -1 when the queue is empty.
    int take_queued(bool* overrun, const char* operation);
    // The filled buffer `index` as an image for the copy.
    bool image_of(int index, AcquiredImage* image);
    void destroy_transfer(const char* operation);
    // Logs a Destroy's result ("done" or "failed" text, with the operation as %s).
    void destroyed(bool ok, const char* done, const char* failed, const char* operation);
    // Logs the runtime's status of the class-library call that just failed.
    void log_last_status(const char* operation);
    void close_image_in_event();
    static void transfer_callback(void* context);

    Cdalsa_grabber& grabber_;

    std::unique_ptr<sapera::SapAcquisition> m_Acq;
    std::unique_ptr<sapera::SapBuffer> m_Buffers;
    std::unique_ptr<sapera::SapAcqToBuf> m_Xfer;
    std::unique_ptr<sapera::SapAcqDevice> m_AcqDevice;
    SapDeviceHandle device_handle_ = nullptr;
    char m_ControlCommand[25] = {};
    std::int32_t window_length_ = 512;
    std::atomic<std::uint16_t> m_last_com{0};
    platform::Mutex m_Port_Mutex;
    // The held mark: the thread that holds m_Port_Mutex (0 = none).
    std::atomic<int> mutex_holder_{0};
    std::atomic<bool> td_port_connected{false};
    std::atomic<std::int32_t> acquire_flags_{0};

    platform::CriticalSection queue_lock_;
    BufferIndexQueue m_qbuf_queue;
    platform::Event image_in_event_;
    int polls_ = 0;
    std::uint64_t last_image_counter_ = 0;
    // The size set_acquire_size programs (program_size, then allocate_buffers).
    int pending_width_ = 0;
    int pending_height_ = 0;
    int pending_lines_ = 0;
};

class Cdalsa_grabber final : public CCLHS_grabber {
public:
    explicit Cdalsa_grabber(int grabber_index, qvr::Waits& waits = qvr::real_waits());
    ~Cdalsa_grabber() override;

    ErrorWord Close() override;
    int required_ports() override { return 1; }

    // Opens server `server_index` with the open flags (bits 0-7 the number of
    // ports, at most 4; 0x100 a slave open, which DALSA boards refuse).
    ErrorWord Open(int server_index, std::uint32_t open_flags);
    // Gives each connected master port its acquisition objects.
    ErrorWord ScanCamera();
    // One connection thread per port (Wait_Port_Connection), and joining them
    // with reading each connected port's port id.
    void start_connection();
    void wait_connection();
    // Connects and disconnects the raw transport of a port around a series of
    // register reads.
    SapStatus PortConnect(int port);
    SapStatus PortDisconnect(int port);

    Cdalsa_grabber_port* dalsa_port(int index) const;
    bool is_open() const { return opened_; }
    // The server handle; asked from the runtime again while there is none.
    SapServerHandle server_handle();

    // Data of the board.
    std::int32_t server_index = -1;
    std::int32_t serial_number = 0;
    std::int32_t number_of_ports = 0;
    std::int32_t m_acq_count = 0;
    std::int32_t m_cam_count = 0;
    std::uint32_t open_flags_high = 0; // the open flags above bit 7 (no effect here)
    // Wait of the port mutex (PORT_MUTEX_WAITTIME, 50 ms or more).
    std::int32_t port_mutex_waittime = 50;

private:
    qvr::Waits& waits_;
    std::atomic<SapServerHandle> m_server{nullptr};
    bool opened_ = false;
};

} // namespace qvr::clhs
