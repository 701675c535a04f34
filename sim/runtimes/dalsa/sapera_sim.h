// The simulated Sapera runtime: what libSapClassBasic86.so and libcorapi.so
// do behind their exports (sim/README.md, "Teledyne DALSA runtime").
//
// One Runtime per process. It reaches the machine through one MachineClient
// (the rig sees the process through it), made when the runtime is first used
// and made again by a SapManager_Open while the manager is closed, so a
// process that opens the manager again meets the rig named by QVR_SIM_SOCKET
// then. Objects keep the machine they were made with.
//
// Servers: index 0 is the host ("System"); the Teledyne DALSA boards of the
// machine without a PCI problem follow from 1 in PCI enumeration order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "clhs/grabbers/dalsa/sapera_runtime.h"
#include "sim/image/frame_generator.h"
#include "sim/rig/machine_client.h"

namespace qvr::sim::sapera {

// The machine as one client of the rig sees it.
class Machine {
public:
    Machine();
    ~Machine();

    machine::MachineClient& client() { return client_; }

    struct Server {
        std::uint32_t board = 0; // index in the rig's board list
        BoardConfig config;
    };
    // Servers 1.. (index 0 unused); empty without a rig.
    std::vector<Server> servers();
    const Server* server(int index);
    double time_scale();

    // The board of a server opened in the rig for this process (once; later
    // calls only check the vendor-call faults of `call`).
    bool open_board(std::uint32_t board, const char* call, SapStatus* status);
    void close_boards();

    // The raw register transport of a board port, per process.
    void set_connected(std::uint32_t board, std::uint32_t port, bool connected);
    bool connected(std::uint32_t board, std::uint32_t port);

private:
    void describe_locked();

    machine::MachineClient client_;
    std::mutex lock_;
    bool described_ = false;
    double time_scale_ = 1.0;
    std::vector<Server> servers_;
    std::set<std::uint32_t> opened_;
    std::set<std::pair<std::uint32_t, std::uint32_t>> connected_;
};

// A rig result as a runtime status.
SapStatus status_of(const machine::Result& r);
// The status a fired vendor-call fault stands for.
SapStatus fault_status(const machine::Result& r);

// --- class library objects --------------------------------------------------

struct Acquisition {
    std::shared_ptr<Machine> machine;
    SapLocation location;
    bool created = false;
    std::uint32_t board = 0;
    std::uint32_t port = 0;
    std::mutex lock;
    std::map<std::uint32_t, std::int32_t> parameters;
};

enum class FeatureKind { None, CntrlCmd, CntrlCom };

struct AcqDevice {
    std::shared_ptr<Machine> machine;
    SapLocation location;
    bool created = false;
    std::uint32_t board = 0;
    std::uint32_t port = 0;
    std::string label;
    FeatureKind feature = FeatureKind::None;
    int array_length = 0;
};

struct Feature {
    SapLocation location;
    bool created = false;
    bool described = false;
    int type = 0;
    int array_length = 0;
};

// The buffers of a SapBuffer: `count` images of width x height pixels.
struct Buffers {
    int count = 0;
    int width = 0;
    int height = 0;
    std::uint32_t format = 0;
    int depth = 0;
    int type = 0;
    bool created = false;
    int users = 0; // created transfers on these buffers

    int bytes_per_pixel() const { return static_cast<int>((format >> 16) & 0xFF); }
    std::size_t line_bytes() const {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(bytes_per_pixel());
    }
    std::size_t image_bytes() const { return line_bytes() * static_cast<std::size_t>(height); }
    std::uint8_t* image(int index) const {
        return memory.get() + image_bytes() * static_cast<std::size_t>(index);
    }

    struct Slot {
        std::uint32_t state = SAP_BUFFER_STATE_EMPTY;
        std::size_t used = 0;
        std::int64_t seq = -1;     // fill of the current grab, -1 = none
        std::int64_t picture = -1; // the pre-delivered picture it holds (cycling)
        std::uint32_t picture_generation = 0;
    };

    std::mutex lock;               // everything below
    std::condition_variable taken; // the consumer moved on (GetAddress)
    std::unique_ptr<std::uint8_t[]> memory;
    std::vector<Slot> slots;
    int index = 0;     // GetIndex: filled last, or set by SetIndex
    int next_fill = 0; // the buffer the transfer fills next
    // This grab's fills, and 1 + the newest fill the consumer took (GetAddress).
    std::int64_t filled = 0;
    std::int64_t consumed = 0;
};

class Transfer {
public:
    Transfer(std::shared_ptr<Acquisition> acq, std::shared_ptr<Buffers> buffers,
             SapXferCallback callback, void* context);
    ~Transfer();

    void set_callback(SapXferCallback callback, void* context);
    bool create();
    bool destroy();
    bool grab();
    bool freeze();
    bool wait(int ms);
    bool grabbing() const;
    void stop_and_join();

    const std::shared_ptr<Acquisition>& acquisition() const { return acq_; }
    const std::shared_ptr<Buffers>& buffers() const { return buffers_; }

private:
    struct Source; // what the producer generates from
    void run(machine::FrameInfo info);
    bool refresh(Source& source, bool force);
    bool deliver(Source& source, std::uint64_t frame, std::size_t short_by);
    bool wait_turn(std::uint64_t at_us, bool gated, bool burst);

    std::shared_ptr<Acquisition> acq_;
    std::shared_ptr<Buffers> buffers_;
    std::mutex callback_lock_;
    SapXferCallback callback_ = nullptr;
    void* context_ = nullptr;
    bool created_ = false;

    std::thread thread_;
    std::atomic<bool> grabbing_{false};
    std::atomic<bool> stop_{false};
    std::mutex run_lock_;
    std::condition_variable run_cv_;
    bool finished_ = true;
};

// --- the runtime ----------------------------------------------------------

class Runtime {
public:
    static Runtime& get();
    ~Runtime();

    std::shared_ptr<Machine> machine();

    // SapManager
    SapBool open();
    SapBool close();
    int command_timeout() const { return command_timeout_.load(); }
    void set_command_timeout(int ms) { command_timeout_.store(ms); }

    // Vendor-call fault check: the fault's result code when one fired on
    // `call`. fault() also sets the last status.
    std::optional<std::int64_t> fired(const std::shared_ptr<Machine>& m, std::uint32_t board,
                                      const char* call);
    bool fault(const std::shared_ptr<Machine>& m, std::uint32_t board, const char* call);

    // Devices handed out by SapAcqDevice_GetHandle.
    SapDeviceHandle add_device(const std::shared_ptr<AcqDevice>& device);
    void remove_device(SapDeviceHandle handle);
    std::shared_ptr<AcqDevice> device(SapDeviceHandle handle);

    // The acquisition parameters set last on a port of a server (any
    // acquisition object of this process), for the tests.
    void set_parameter(int server, std::uint32_t port, std::uint32_t parameter, std::int32_t value);
    std::optional<std::int32_t> parameter(int server, int port, std::uint32_t parameter);

    // Every live transfer, so that none runs on while the process ends.
    void add_transfer(Transfer* t);
    void remove_transfer(Transfer* t);

private:
    Runtime() = default;

    std::mutex lock_;
    std::shared_ptr<Machine> machine_;
    int open_count_ = 0;
    std::atomic<int> command_timeout_{SAP_DEFAULT_COMMAND_TIMEOUT_MS};
    std::map<SapDeviceHandle, std::shared_ptr<AcqDevice>> devices_;
    std::uintptr_t next_device_ = 1;
    std::set<Transfer*> transfers_;
    std::map<std::tuple<int, std::uint32_t, std::uint32_t>, std::int32_t> parameters_;
};

// The last status of this thread (SapManager_GetLastStatus).
void set_last_status(SapStatus status);
SapStatus last_status();

// Server handles: the server index in a tagged word.
SapServerHandle server_handle(int index);
int server_index(SapServerHandle handle); // -1 for anything else

} // namespace qvr::sim::sapera

// The C objects behind the opaque handles.
struct SapAcquisitionObj {
    std::shared_ptr<qvr::sim::sapera::Acquisition> p;
};
struct SapAcqDeviceObj {
    std::shared_ptr<qvr::sim::sapera::AcqDevice> p;
    SapDeviceHandle handle = nullptr;
};
struct SapFeatureObj {
    qvr::sim::sapera::Feature f;
};
struct SapBufferObj {
    std::shared_ptr<qvr::sim::sapera::Buffers> p;
};
struct SapAcqToBufObj {
    std::unique_ptr<qvr::sim::sapera::Transfer> t;
};
