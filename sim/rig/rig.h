// The rig: every simulated camera of one rig file, their attachment to
// interface libraries, which connection has which camera open, and their
// state kept in a state folder so that it outlives the rig process.
//
// Thread-safe: each camera has its own lock, taken only for the moment a
// request is handled (never while an answer's delay is waited out), so
// clients of different cameras never wait for each other.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/camera/camera.h"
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

private:
    struct Slot {
        explicit Slot(CameraConfig config, double scale) : camera(std::move(config), scale) {}
        std::mutex lock;
        SimCamera camera;
        std::optional<std::uint64_t> owner; // connection holding it open ...
        std::uint32_t owner_generation = 0; // ... since this generation
    };

    std::optional<std::size_t> find(std::span<const std::uint16_t> types,
                                    std::uint32_t board) const;
    std::optional<std::size_t> find_serial(std::uint32_t serial) const;
    std::string camera_folder(const Slot& slot) const;
    bool save_camera(Slot& slot, bool all);

    double time_scale_;
    std::string state_folder_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::mutex save_lock_; // one writer of the state folder at a time
};

} // namespace qvr::sim
