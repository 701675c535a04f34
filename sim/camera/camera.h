// The firmware model of one simulated camera.
//
// A SimCamera answers command telegrams the way the camera firmware does and
// keeps the state that firmware keeps: the running mode (application or boot
// loader), whether the programmed application was validated, the content of
// every programmable device, the open device, and the versions the devices
// reported at the last boot.
//
// Time is passed in, never read: execute() gets the current time (in
// microseconds of any monotonic clock) and says when its answer leaves the
// camera, so the same model runs instantly in unit tests with a made-up clock
// and in real time in the rig server, which sleeps until the answer is due.
// Every duration of the timing model is multiplied by the time scale given at
// construction (0 makes the camera instant).
//
// Transport independence: execute() takes a telegram however it arrived. A
// register-space front end (GenCP bootstrap registers, the command window at
// 0x40000 that hands telegrams to execute(), sensor registers) and image
// generation for Camera Link HS belong in their own classes next to this one,
// holding a reference to the camera; nothing here assumes the telegram came
// through an interface library.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/camera/camera_config.h"
#include "sim/camera/faults.h"

namespace qvr::sim {

using Micros = std::uint64_t;
inline constexpr Micros kNever = ~Micros{0};

/// A command word the firmware knows by itself (not an OPEN_DEVICE word);
/// device codes must not use these.
bool is_firmware_command(std::uint16_t command);

/// What became of one request.
struct Outcome {
    enum class Kind {
        Answer,      // `answer` leaves the camera at ready_at
        NoAnswer,    // the camera stays silent (the sender times out)
        Unreachable, // the camera is not there: unplugged, restarting, power lost
    };
    Kind kind = Kind::Answer;
    std::vector<std::uint8_t> answer;
    Micros ready_at = 0;
};

/// The state of a camera that outlives any program using it (kept in the rig's
/// state folder).
struct CameraState {
    CameraMode mode = CameraMode::Application;
    bool app_valid = true;
    bool plugged = true;
    std::vector<std::vector<std::uint8_t>> contents; // per device, config order
    std::vector<VersionTag> reported;                // per device: latched at the last boot
};

/// A snapshot for status displays.
struct CameraStatus {
    CameraMode mode = CameraMode::Application;
    bool online = true;
    bool plugged = true;
    bool app_valid = true;
    std::vector<VersionTag> reported; // per device, config order
};

/// Commands a camera answers beyond the programmer's firmware table: those of
/// its host interface (a Camera Link HS camera answers the telegrams the
/// library sends while opening it). The model asks the hook first, for every
/// well-formed request, so its answers take the same timing and fault path as
/// the firmware's own.
class CommandHook {
public:
    virtual ~CommandHook() = default;
    /// The answer (good or error, checksum left unset), or nothing when the
    /// firmware's own table should handle the command.
    virtual std::optional<std::vector<std::uint8_t>>
    answer(std::uint16_t command, std::span<const std::uint8_t> request, CameraMode mode) = 0;
};

class SimCamera {
public:
    SimCamera(CameraConfig config, double time_scale);

    const CameraConfig& config() const { return config_; }
    const CameraState& state() const { return state_; }
    double time_scale() const { return time_scale_; }

    /// Adopts stored state; false (nothing changed) when it does not fit this
    /// camera's devices.
    bool restore(CameraState state);
    /// Back to the rig file's state: initial contents, mode and validation, no
    /// faults, plugged in and reachable at once.
    void reset();

    /// Handles one request telegram arriving at `now`.
    Outcome execute(std::span<const std::uint8_t> request, Micros now);

    /// Present and not restarting at `now`.
    bool reachable(Micros now) const;
    /// When the reachable period that `now` lies in began; nothing when the
    /// camera is not reachable at `now`.
    std::optional<Micros> online_since(Micros now) const;
    /// Counts power-ups: the rig file's state (reset), plugging in, a power
    /// loss, a restored state. Reboots and boot-mode switches do not count.
    std::uint32_t power_ups() const { return power_ups_; }

    /// Lets `hook` answer commands first (see CommandHook); nullptr removes it.
    /// The hook must outlive its use by this camera.
    void set_command_hook(CommandHook* hook) { hook_ = hook; }
    /// Changes whenever the camera goes away (restart, unplug, power loss):
    /// a connection opened before must be opened again, as with a real
    /// interface after the device re-enumerates.
    std::uint32_t generation() const { return generation_; }

    void unplug();
    /// Plugging in powers the camera up: it boots and is reachable after its
    /// reboot time.
    void plug(Micros now);

    /// Arms a fault from its text (see faults.h); empty on success, else why not.
    std::string arm_fault(const std::string& text);

    CameraStatus status(Micros now) const;

    // Persistence: which parts changed since the last clear_dirty().
    bool meta_dirty() const { return meta_dirty_; }
    bool content_dirty(std::size_t device) const { return content_dirty_.at(device); }
    void clear_dirty();

    /// Index in config().devices of entry `n` of the firmware version list.
    std::optional<std::size_t> listed_device(std::size_t n) const;
    std::size_t listed_count() const { return listed_.size(); }

private:
    struct Reply {
        std::vector<std::uint8_t> answer;
        std::uint64_t extra_us = 0;              // busy time on top of the command latency
        bool silent = false;                     // no answer (REBOOT_CAMERA with reboot_no_answer)
        bool power_lost = false;                 // power failed while handling the request
        std::optional<std::uint32_t> restart_ms; // restart after answering ...
        std::optional<CameraMode> restart_mode;  // ... into this mode (else by validity)
    };

    Reply dispatch(std::uint16_t command, std::span<const std::uint8_t> req);
    Reply open_device(std::uint16_t command, std::span<const std::uint8_t> req, std::size_t dev);
    Reply device_command(std::uint16_t command, std::span<const std::uint8_t> req);
    Reply write_block(std::uint16_t command, std::span<const std::uint8_t> req);
    Reply read_block(std::uint16_t command, std::span<const std::uint8_t> req);
    Reply write_checksum(std::uint16_t command, std::span<const std::uint8_t> req);
    Reply read_checksum(std::uint16_t command);
    Reply versions(std::uint16_t command, std::size_t block);
    Reply info_string(std::uint16_t command, std::uint32_t selector);
    Reply switch_boot_mode(std::uint16_t command, std::span<const std::uint8_t> req);
    Reply set_validation(std::uint16_t command, std::span<const std::uint8_t> req);

    void boot(std::optional<CameraMode> mode);
    void invalidate_application(std::size_t device);
    Micros scaled_us(std::uint64_t us) const;
    bool online_at(Micros t) const;

    CameraConfig config_;
    double time_scale_;
    CameraState state_;
    std::vector<std::size_t> listed_;

    // Run-time state, lost with power.
    std::optional<std::size_t> open_device_;
    struct ChecksumRange {
        std::uint32_t first = 0, last = 0;
    };
    std::optional<ChecksumRange> checksum_range_;
    std::optional<std::uint32_t> checksum_word_;
    void go_offline(Micros from, Micros until);

    Micros busy_until_ = 0;
    Micros offline_from_ = 0;
    Micros offline_until_ = 0;
    Micros online_before_ = 0; // start of the reachable period before offline_from_
    std::uint32_t power_ups_ = 0;
    CommandHook* hook_ = nullptr;
    std::uint32_t generation_ = 1;
    FaultSet faults_;

    bool meta_dirty_ = false;
    std::vector<bool> content_dirty_;
};

} // namespace qvr::sim
