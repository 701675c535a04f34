// The simulated KAYA runtime inside libKYFGLib.so: one object per process
// that keeps this process's board, camera, stream and buffer handles and
// reaches the machine of `qvr-camsim serve` through a MachineClient. The
// exported KYFG_* / KY_* functions (kyfg_exports.cpp) are thin wrappers over
// it. What it simulates, and its choices, are in sim/README.md ("KAYA
// runtime").
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "clhs/grabbers/kaya/kaya_runtime.h"
#include "sim/image/delivery.h"
#include "sim/image/frame_generator.h"
#include "sim/rig/machine_client.h"

namespace qvr::sim::kaya_rt {

using namespace qvr::kaya;

// Result of a machine operation as a runtime status.
FGSTATUS status_of(const machine::Result& r);

// A grabber or camera value: a number (enumerations: the entry's index) or text.
struct Value {
    std::int64_t number = 0;
    std::string text;
};

struct Board;
struct Camera;
struct Stream;

// A device of the scan: a KAYA PCI device without a problem status, a
// simulated board or not.
struct Device {
    std::size_t pci = 0;
    std::optional<std::uint32_t> board;
    std::uint32_t pid = 0;
};

// One board as this process has it open (shared by its handles).
struct Board {
    std::uint32_t index = 0; // rig board number
    std::uint32_t ports = 0;
    int handles = 0;
    std::map<std::string, Value> values; // grabber values, keyed "Name" or "Name#selector"
    std::map<std::uint64_t, std::uint32_t> registers; // grabber register space
    std::atomic<std::uint64_t> commands[8] = {};      // register accesses per port
    std::map<int, CAMHANDLE> cameras;                 // manual camera number -> handle
};

struct Camera {
    CAMHANDLE handle = 0;
    std::shared_ptr<Board> board;
    int number = 0;                   // manual camera (CameraSelector)
    std::vector<std::uint32_t> links; // board ports of its channels
    bool open = false;
    std::map<std::string, Value> values;
    std::uint32_t pixel_type = 0;
    std::uint32_t channel = 0; // ManualCameraChannelSelector on the camera handle
    std::vector<STREAM_HANDLE> streams;
};

struct Buffer {
    STREAM_BUFFER_HANDLE handle = 0;
    std::uint8_t* memory = nullptr;
    std::uint64_t size = 0;
    void* user = nullptr;
    int queue = KY_ACQ_QUEUE_UNQUEUED;
    std::uint64_t filled = 0;
    // Throughput mode: the acquisition and picture whose frame the buffer
    // holds whole (run 0: none).
    std::uint64_t held_run = 0;
    std::uint64_t held_picture = 0;
};

// A stream of one camera: its announced buffers, the input queue, the
// producer thread while acquiring, and the callback.
struct Stream {
    STREAM_HANDLE handle = 0;
    CAMHANDLE camera = 0;
    std::uint32_t board = 0;
    std::vector<std::uint32_t> links;
    std::uint32_t width = 0, height = 0;
    bool unpacked = false;
    std::uint64_t payload = 0;

    std::mutex callback_lock; // held while the callback runs
    KYFG_StreamBufferCallback callback = nullptr;
    void* context = nullptr;

    std::mutex lock; // the queues and counters below
    std::condition_variable changed;
    std::vector<std::unique_ptr<Buffer>> buffers;
    std::vector<std::vector<std::uint8_t>> owned; // memory of KYFG_StreamCreateAndAlloc
    std::vector<Buffer*> input;                   // FIFO of buffers to fill
    std::size_t input_head = 0;
    int last_filled = -1;
    std::uint64_t rx_frames = 0, dropped_frames = 0, rx_packets = 0, dropped_packets = 0;
    bool running = false;
    bool stopping = false;
    bool notify_stop = false; // the stop is reported through the callback
    std::thread producer;
};

class Runtime {
public:
    Runtime();
    ~Runtime();

    // Scans.
    FGSTATUS device_scan(const char* call, int* count);
    int pid_scan(std::uint32_t* pids, int max);
    FGSTATUS device_info(int index, KY_DEVICE_INFO* info);
    FGSTATUS pid_name(std::uint32_t pid, char* buffer, std::uint32_t size);
    FGSTATUS software_version(KY_SOFTWARE_VERSION* version);

    // Boards.
    FGHANDLE open(int index);
    FGSTATUS close(FGHANDLE handle);
    FGSTATUS port_status(FGHANDLE handle, int port, int* status);
    FGSTATUS port_read(FGHANDLE handle, int port, std::uint64_t address, void* buffer,
                       std::uint32_t* size, const char* call);
    FGSTATUS port_write(FGHANDLE handle, int port, std::uint64_t address, const void* buffer,
                        std::uint32_t* size, const char* call);
    FGSTATUS grabber_read(FGHANDLE handle, std::uint64_t address, void* buffer, std::uint32_t size,
                          const char* call);
    FGSTATUS grabber_write(FGHANDLE handle, std::uint64_t address, const void* buffer,
                           std::uint32_t size, const char* call);
    FGSTATUS check(FGHANDLE handle, const char* call); // the vendor-call fault check alone

    // Values on a board or camera handle.
    FGSTATUS get_value(std::int32_t handle, const char* name, std::int64_t* value,
                       std::string* text, const char* call);
    FGSTATUS set_value(std::int32_t handle, const char* name, std::int64_t number,
                       const char* entry, const char* call);
    FGSTATUS camera_value(CAMHANDLE handle, const char* name, std::int64_t* value);

    // Cameras.
    FGSTATUS camera_scan(FGHANDLE handle, CAMHANDLE* cameras, int* count, const char* call);
    FGSTATUS camera_open(CAMHANDLE handle);
    FGSTATUS camera_close(CAMHANDLE handle);
    FGSTATUS camera_read(CAMHANDLE handle, std::uint64_t address, void* buffer,
                         std::uint32_t* size);
    FGSTATUS camera_write(CAMHANDLE handle, std::uint64_t address, const void* buffer,
                          std::uint32_t* size);

    // Streams (kyfg_stream.cpp).
    FGSTATUS stream_create(CAMHANDLE camera, STREAM_HANDLE* stream, std::uint32_t frames,
                           const char* call);
    FGSTATUS stream_delete(STREAM_HANDLE stream);
    FGSTATUS stream_info(STREAM_HANDLE stream, int info, void* value, std::uint64_t* size);
    void* stream_pointer(STREAM_HANDLE stream, std::uint32_t frame);
    std::int64_t stream_size(STREAM_HANDLE stream);
    int stream_frame_index(STREAM_HANDLE stream);
    FGSTATUS set_callback(STREAM_HANDLE stream, KYFG_StreamBufferCallback callback, void* context,
                          bool on);
    FGSTATUS announce(STREAM_HANDLE stream, void* memory, std::uint64_t size, void* user,
                      STREAM_BUFFER_HANDLE* buffer);
    FGSTATUS to_queue(STREAM_BUFFER_HANDLE buffer, int queue);
    FGSTATUS queue_all(STREAM_HANDLE stream, int from, int to);
    FGSTATUS buffer_info(STREAM_BUFFER_HANDLE buffer, int info, void* value, std::uint64_t* size);
    FGSTATUS camera_start(CAMHANDLE camera, STREAM_HANDLE stream, std::uint32_t frames);
    FGSTATUS camera_stop(CAMHANDLE camera);

private:
    struct Start; // what a producer starts from (kyfg_stream.cpp)

    machine::MachineClient& client();
    bool connect_locked(); // a client for the current socket, the machine described
    std::shared_ptr<Board> board_of(FGHANDLE handle, bool* ok);
    std::shared_ptr<Camera> camera_of(CAMHANDLE handle);
    std::shared_ptr<Stream> stream_of(STREAM_HANDLE handle);
    std::uint32_t board_number(std::int32_t handle); // for the fault check; kAnyBoard if none
    void forget_camera_locked(CAMHANDLE handle);
    void stop_stream(Stream& stream, bool notify);
    void produce(std::shared_ptr<Stream> stream, std::shared_ptr<Start> start);
    FGSTATUS set_camera_value(Camera& camera, const std::string& name, std::int64_t number,
                              const char* entry);
    FGSTATUS get_camera_grabber_value(Camera& camera, const std::string& name, std::int64_t* value,
                                      std::string* text);

    std::mutex lock_;
    std::unique_ptr<machine::MachineClient> client_;
    std::string client_socket_;
    std::optional<machine::MachineInfo> machine_;
    std::vector<Device> devices_;
    bool scanned_ = false;
    std::map<std::uint32_t, std::shared_ptr<Board>> boards_; // by rig board number
    std::unordered_map<FGHANDLE, std::shared_ptr<Board>> grabber_handles_;
    std::unordered_map<CAMHANDLE, std::shared_ptr<Camera>> cameras_;
    std::unordered_map<STREAM_HANDLE, std::shared_ptr<Stream>> streams_;
    struct BufferEntry {
        std::shared_ptr<Stream> stream;
        Buffer* buffer = nullptr;
    };
    std::unordered_map<STREAM_BUFFER_HANDLE, BufferEntry> buffers_;
    std::int32_t next_handle_ = 0x100;
    STREAM_BUFFER_HANDLE next_buffer_ = 0x10000;
};

Runtime& runtime();

} // namespace qvr::sim::kaya_rt
