// A simulated Camera Link HS camera: the firmware model (SimCamera) behind a
// GenCP register space, with one link per camera port.
//
// Register space (all registers big-endian, as GenCP has them):
//
//   0x00000-0x001FF  ABRM: GenCP version (0x0000), vendor (0x0004), model
//                    (0x0044), device version (0x00C4), serial number text
//                    (0x0144), each text 64 bytes; max response (0x01CC)
//   0x10000-0x101FF  SBRM: LL device id (0x10000, read/write), port id
//                    (0x10004, the camera port's own), available ports
//                    (0x10008), actual / next configuration (0x10010 /
//                    0x10014, next is writable), number of configurations
//                    (0x10018), configuration list (0x1001C + 8k, k < 32),
//                    hotplug (0x10174, write 1), sensor width / height
//                    (0x10178 / 0x1017C), binning and decimation h/v, width and
//                    height max (0x10180-0x10194), bits per pixel (0x101A4)
//   0x30000-0x3000B  actual width, height (meta lines included), pixel type
//   0x40000-0x401FF  command window
//
// A read must lie inside one of these blocks, else the camera refuses the
// address; writes go only to the writable registers (whole, 4 bytes) and to
// the command window.
//
// Command window: a write of a telegram at 0x40000 hands it to the firmware
// model. The window is emptied at once and holds the answer from the moment
// the model says the answer leaves the camera: a read at 0x40000 + offset
// returns the answer from that offset (zeros beyond it and before it is
// ready). The write is acknowledged only when the answer is ready (GenCP's
// pending acknowledge): the result's ready_at says when; a request the camera
// never answers is never acknowledged. The window belongs to the camera, not
// to a caller: the last telegram written wins.
//
// The telegrams the library sends while opening a camera (type, description,
// HW IO signals, bit alignment, status, setup, ROI, timestamp, meta data,
// trigger, arm) are answered through the firmware model's command hook, so
// they take its timing and faults.
//
// Links: every camera port has a link that is down while the camera is not
// reachable (unplugged, restarting, switching boot mode, after a power loss)
// and, once it is, connects for `link_up_ms` and is up. A hotplug restarts
// every link; restart_link() restarts one (a PHY reset or laser on the
// grabber side, a new cable). The grabber side combines this with its own
// state (sim/rig).
//
// Power-up state: a power-up (rig start or reset, plugging in, a power loss)
// brings the actual configuration, LL device id, bit alignment and arm state
// back to the rig file's; a reboot or boot-mode switch keeps them.
//
// Time is passed in, never read, as for SimCamera. Not thread-safe: the rig
// holds one lock per camera.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/camera/camera.h"
#include "sim/camera/link_state.h"
#include "sim/image/frame_settings.h"

namespace qvr::sim {

namespace clhs_reg {
inline constexpr std::uint64_t GencpVersion = 0x0000;
inline constexpr std::uint64_t Vendor = 0x0004;
inline constexpr std::uint64_t Model = 0x0044;
inline constexpr std::uint64_t DeviceVersion = 0x00C4;
inline constexpr std::uint64_t Serial = 0x0144;
inline constexpr std::uint64_t MaxResponse = 0x01CC;
inline constexpr std::uint64_t LlDeviceId = 0x10000;
inline constexpr std::uint64_t PortId = 0x10004;
inline constexpr std::uint64_t AvailPort = 0x10008;
inline constexpr std::uint64_t ActualConfig = 0x10010;
inline constexpr std::uint64_t NextConfig = 0x10014;
inline constexpr std::uint64_t NumConfigs = 0x10018;
inline constexpr std::uint64_t ConfigList = 0x1001C;
inline constexpr std::uint64_t Hotplug = 0x10174;
inline constexpr std::uint64_t SensorWidth = 0x10178;
inline constexpr std::uint64_t SensorHeight = 0x1017C;
inline constexpr std::uint64_t BinH = 0x10180;
inline constexpr std::uint64_t BitsPerPixel = 0x101A4;
inline constexpr std::uint64_t Width = 0x30000;
inline constexpr std::uint64_t Height = 0x30004;
inline constexpr std::uint64_t PixelType = 0x30008;
inline constexpr std::uint64_t Window = 0x40000;
inline constexpr std::uint32_t WindowSize = 512;
inline constexpr std::uint32_t TextSize = 64;
} // namespace clhs_reg

enum class RegisterStatus : std::uint8_t {
    Ok = 0,
    InvalidAddress = 1, // not a register of this camera, or crossing blocks
    WriteProtected = 2, // a read-only register
    InvalidValue = 3,   // a value the register does not take
    Failed = 4,         // an armed register fault
    Unreachable = 5,    // the camera is not there (its links are down)
};

const char* register_status_name(RegisterStatus status);

struct RegisterResult {
    RegisterStatus status = RegisterStatus::Ok;
    std::vector<std::uint8_t> data; // reads: the bytes, as many as asked
    Micros ready_at = 0;            // when the access completes; kNever: never acknowledged
};

/// The frames of a camera in configuration `actual_config` with the given
/// bit alignment: what ClhsCamera::frame_settings() gives for its state.
FrameSettings clhs_frame_settings(const CameraConfig& config, std::uint32_t actual_config,
                                  bool lsb_aligned);

class ClhsCamera final : private CommandHook {
public:
    /// `config.clhs` must be set.
    ClhsCamera(CameraConfig config, double time_scale);
    ClhsCamera(const ClhsCamera&) = delete;
    ClhsCamera& operator=(const ClhsCamera&) = delete;
    ~ClhsCamera() override;

    SimCamera& firmware() { return firmware_; }
    const SimCamera& firmware() const { return firmware_; }
    const CameraConfig& config() const { return firmware_.config(); }
    const ClhsConfig& clhs() const { return *firmware_.config().clhs; }
    std::uint32_t camera_ports() const;

    /// Reads `length` bytes at `address` through camera port `port`.
    RegisterResult read(std::uint32_t port, std::uint64_t address, std::uint32_t length,
                        Micros now);
    /// Writes `data` at `address` through camera port `port`.
    RegisterResult write(std::uint32_t port, std::uint64_t address,
                         std::span<const std::uint8_t> data, Micros now);

    /// When the link of camera port `port` last began connecting, seen from
    /// the camera; nothing while the camera holds it down.
    std::optional<Micros> link_start(std::uint32_t port, Micros now);
    /// The camera side alone: down, connecting or up.
    LinkState link_state(std::uint32_t port, Micros now);
    /// The link of `port` starts connecting anew at `now`.
    void restart_link(std::uint32_t port, Micros now);
    /// How long a link connects (scaled).
    Micros link_up_us() const;

    /// Everything the frame generator needs for the next frames.
    FrameSettings frame_settings(Micros now);
    /// Frame k leaves the camera at frame_epoch + k x frame_period_us: the
    /// epoch is when the master link last came up (0 while it is not up).
    Micros frame_epoch(Micros now);
    /// The frame period, scaled (0 with time scale 0: as fast as taken).
    Micros frame_period_us() const;
    /// Changes whenever the frame settings or the camera's life change
    /// (power-up, reboot, hotplug, alignment).
    std::uint32_t settings_generation(Micros now);

    /// Arms a fault from its text: the register faults below, or any fault
    /// of the firmware model (faults.h); `clear` disarms both. Empty on
    /// success, else why not.
    ///
    ///   regfail   addr=A [port=K] [op=read|write] [nth=N | times=T]
    ///             the access fails
    ///   regvalue  addr=A value=V [port=K] [nth=N | times=T]
    ///             a read returns V (u32, big-endian) at A
    ///   regignore addr=A [port=K] [nth=N | times=T]
    ///             a write is acknowledged and has no effect
    ///
    /// A fault matches accesses whose byte range holds A (and port K when
    /// given); nth=N fires on the N-th match only, times=T on the first T
    /// (default 1; 0 = until cleared).
    std::string arm_fault(const std::string& text);

    /// Back to the rig file's state, no faults.
    void reset();
    void unplug() { firmware_.unplug(); }
    void plug(Micros now) { firmware_.plug(now); }

    // State for status displays.
    std::uint32_t actual_config(Micros now);
    std::uint32_t lldevice_id(Micros now);
    bool lsb_aligned(Micros now);

private:
    struct RegFault {
        enum class Kind { Fail, Value, Ignore } kind = Kind::Fail;
        std::uint64_t address = 0;
        std::optional<std::uint32_t> port;
        std::optional<bool> on_write; // nothing: reads and writes
        std::uint32_t value = 0;
        std::uint32_t nth = 0;
        std::uint32_t times = 1;
        std::uint32_t hits = 0;
        std::uint32_t fired = 0;
    };

    std::optional<std::vector<std::uint8_t>>
    answer(std::uint16_t command, std::span<const std::uint8_t> request, CameraMode mode) override;

    void sync_power();
    void power_up();
    Micros scaled_us(std::uint64_t us) const;
    std::uint32_t meta_lines() const;
    std::uint32_t image_width() const;
    std::uint32_t image_height() const;
    std::uint32_t config_count() const;
    std::vector<std::uint8_t> block(std::uint32_t port, std::uint64_t base) const;
    RegFault* fault_for(std::uint32_t port, std::uint64_t address, std::uint32_t length,
                        bool write);
    RegisterResult write_register(std::uint64_t address, std::uint32_t value, Micros now,
                                  Micros done);

    SimCamera firmware_;
    double time_scale_;

    // Volatile state (back to the rig file's at every power-up).
    std::uint32_t seen_power_ups_ = 0;
    std::uint32_t seen_generation_ = 0;
    std::uint32_t actual_config_ = 0;
    std::uint32_t next_config_ = 0;
    std::uint32_t lldevice_id_ = 0;
    bool lsb_aligned_ = false;
    bool armed_ = false;
    Micros hotplug_at_ = 0;
    std::vector<Micros> restart_at_; // per camera port
    std::vector<std::uint8_t> window_;
    Micros window_ready_ = 0;
    std::uint32_t generation_ = 0;

    std::vector<RegFault> faults_;
};

} // namespace qvr::sim
