// The rig: every simulated camera of one rig file, their attachment to
// interface libraries, which connection has which camera open, and their
// state kept in a state folder so that it outlives the rig process; and the
// machine of the Camera Link HS cameras: PCI devices, grabber boards with
// their ports, cables and links, which process has which board open, and the
// faults armed for the vendor runtimes (rig_machine.cpp).
//
// Thread-safe: each camera has its own lock, taken only for the moment a
// request is handled (never while an answer's delay is waited out), so
// clients of different cameras never wait for each other. The machine has
// one lock of its own, always taken before a camera's, never while holding one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/camera/camera.h"
#include "sim/camera/clhs_camera.h"
#include "sim/rig/machine_protocol.h"
#include "sim/rig/protocol.h"
#include "sim/rig/rig_file.h"

namespace qvr::sim {

/// Microseconds of the monotonic clock the rig runs its cameras on.
Micros rig_now_us();

/// The state folder used when none is given: $XDG_STATE_HOME/qvr-camsim,
/// else ~/.local/state/qvr-camsim, else a per-user folder in /tmp.
std::string default_state_folder();

/// An open camera as a connection holds it.
struct OpenCamera {
    std::size_t index = 0;
    std::uint32_t generation = 0;
    std::uint32_t serial = 0;
};

class Rig {
public:
    /// `state_folder` empty: nothing is stored.
    Rig(RigConfig config, double time_scale, std::string state_folder);
    ~Rig();

    std::size_t camera_count() const { return slots_.size(); }
    double time_scale() const { return time_scale_; }

    /// Takes the stored state of every camera whose description is unchanged.
    /// Returns the number of cameras restored.
    std::size_t load_state();
    /// Writes what changed since the last save (all of it with `all`).
    /// False when something could not be written.
    bool save_state(bool all = false);

    // Camera access for a connection `owner` (any id unique per connection).
    rig::Status open(std::span<const std::uint16_t> types, std::uint32_t board, std::uint64_t owner,
                     OpenCamera& out);
    void close(const OpenCamera& cam, std::uint64_t owner);
    /// A connection is gone: everything it had open is released.
    void release_all(std::uint64_t owner);
    rig::Status available(std::span<const std::uint16_t> types, std::uint32_t board,
                          std::uint32_t* serial);
    /// Runs one telegram at `now`; Unreachable when the connection's open is
    /// no longer valid (the camera restarted or went away since).
    Outcome telegram(const OpenCamera& cam, std::uint64_t owner,
                     std::span<const std::uint8_t> request, Micros now);

    // Control.
    rig::Status unplug(std::uint32_t serial);
    rig::Status plug(std::uint32_t serial);
    /// Arms or clears a fault; `message` says why not on failure.
    rig::Status fault(std::uint32_t serial, const std::string& text, std::string& message);
    /// Every camera back to the rig file's state; stored state is replaced.
    void reset();
    /// The status JSON of `qvr-camsim ctl status`.
    std::string status_json();

    // --- The machine (rig_machine.cpp) --------------------------------------
    // `owner` is the connection a request came through: what it opened or
    // claimed is released with release_all(owner).

    machine::MachineInfo machine_info() const;
    std::size_t board_count() const { return machine_.boards.size(); }
    /// The result code of a vendor-call fault that fires on `call` at `board`
    /// (machine::kAnyBoard: a call without a board); counts the call.
    std::optional<std::int64_t> call_fault(std::uint32_t board, const std::string& call);

    rig::Status open_board(std::uint32_t board, machine::BoardRole role, std::uint32_t pid,
                           std::uint64_t owner, std::string& message);
    rig::Status close_board(std::uint32_t board, std::uint64_t owner);
    rig::Status claim_port(std::uint32_t board, std::uint32_t port, std::uint64_t owner,
                           std::string& message);
    rig::Status release_port(std::uint32_t board, std::uint32_t port, std::uint64_t owner);

    struct RegisterAccess {
        rig::Status status = rig::Status::Ok;
        std::vector<std::uint8_t> data;
        Micros ready_at = 0; // when the access completes (kNever: never acknowledged)
    };
    RegisterAccess read_register(std::uint32_t board, std::uint32_t port, std::uint64_t address,
                                 std::uint32_t length, Micros now);
    RegisterAccess write_register(std::uint32_t board, std::uint32_t port, std::uint64_t address,
                                  std::span<const std::uint8_t> data, Micros now);
    rig::Status link_state(std::uint32_t board, std::uint32_t port, Micros now, LinkState& state,
                           std::uint32_t& camera_port);
    rig::Status phy_reset(std::uint32_t board, Micros now);
    rig::Status laser(std::uint32_t board, std::uint32_t port, bool on, Micros now);
    rig::Status board_value(std::uint32_t board, const std::string& key, std::string& value);
    rig::Status set_board_value(std::uint32_t board, const std::string& key,
                                const std::string& value);
    rig::Status frame_info(std::uint32_t board, std::uint32_t port, Micros now,
                           machine::FrameInfo& out);
    /// A machine command of `qvr-camsim ctl` (link, cable, callfault,
    /// imagefault); `message` says what was done or why not.
    rig::Status control(const std::string& command, std::string& message);
    /// Writes the machine's PCI devices as a fake sysfs tree
    /// (<folder>/sysfs, see platform/pci.h) and its services' state files
    /// (<folder>/services, see platform/service.h), replacing the folder.
    bool write_machine_tree(const std::string& folder);

private:
    struct Slot {
        Slot(CameraConfig config, double scale);
        SimCamera& camera() { return clhs ? clhs->firmware() : *plain; }
        const SimCamera& camera() const { return clhs ? clhs->firmware() : *plain; }
        std::mutex lock;
        std::unique_ptr<SimCamera> plain;   // cameras of the stand-in libraries
        std::unique_ptr<ClhsCamera> clhs;   // Camera Link HS cameras
        std::optional<std::uint64_t> owner; // connection holding it open ...
        std::uint32_t owner_generation = 0; // ... since this generation
    };

    struct Flap {
        Micros since = 0;
        Micros period = 0; // down in even half-periods, connecting/up in odd ones
    };
    struct PortState {
        std::optional<std::pair<std::size_t, std::uint32_t>> cable; // camera slot, camera port
        bool forced_down = false;                                   // ctl link down
        bool laser_off = false;                                     // KAYA laser
        Micros restart_at = 0; // the link restarted on this side (up, laser on, PHY reset, cable)
        std::optional<Flap> flap;
        std::optional<std::uint64_t> claim; // the connection acquiring from the port
        std::vector<machine::ImageFault> image_faults;
    };
    struct BoardOpen {
        std::uint64_t owner = 0;
        machine::BoardRole role = machine::BoardRole::Master;
        std::uint32_t pid = 0;
        std::uint32_t count = 0;
    };
    struct BoardState {
        std::vector<PortState> ports;
        std::vector<BoardOpen> opens;
        std::vector<BoardValue> values; // set by runtimes, on top of the rig file's
    };
    struct CallFault {
        std::optional<std::size_t> board; // nothing: any board
        std::string call;
        std::int64_t rc = 0;
        std::uint32_t nth = 0;
        std::uint32_t times = 1;
        std::uint32_t hits = 0;
        std::uint32_t fired = 0;
    };
    /// A board port's side of its link, copied out under the machine lock.
    struct PortView {
        std::optional<std::pair<std::size_t, std::uint32_t>> cable;
        bool held_down = false;
        Micros restart_at = 0;
    };

    std::optional<std::size_t> find(std::span<const std::uint16_t> types,
                                    std::uint32_t board) const;
    std::optional<std::size_t> find_serial(std::uint32_t serial) const;
    std::string camera_folder(const Slot& slot) const;
    bool save_camera(Slot& slot, bool all);

    void reset_machine();
    std::optional<PortView> port_view(std::uint32_t board, std::uint32_t port, Micros now);
    /// The link of a board port: its own side, then the camera's.
    LinkState combined_link(const PortView& view, Micros now);
    std::optional<std::size_t> find_board(const std::string& name) const;
    rig::Status control_link(const std::vector<std::string>& args, std::string& message);
    rig::Status control_cable(const std::vector<std::string>& args, std::string& message);
    rig::Status control_callfault(const std::vector<std::string>& args, std::string& message);
    rig::Status control_imagefault(const std::vector<std::string>& args, std::string& message);
    std::string machine_json(Micros now);

    double time_scale_;
    std::string state_folder_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::mutex save_lock_; // one writer of the state folder at a time

    MachineConfig machine_;
    mutable std::mutex machine_lock_;
    std::vector<BoardState> boards_;
    std::vector<CallFault> call_faults_;
};

} // namespace qvr::sim
