// Words of the programming engine: the per-device task bits, the progress
// report codes the engine sends to the run's display, the progress callback,
// and the pure arithmetic of blocks and reboot waits (kept apart from the
// engine so it can be checked without a camera).
//
// UpdateFlags bits of a device live with the packet records
// (programmer/packet/packet_types.h).
#pragma once

#include <cstdint>

namespace qvr {

// ---------------------------------------------------------------------------
// Task word bits, one task word per device.

inline constexpr std::uint32_t TASK_PROGRAM = 0x01;   // ProgWrite
inline constexpr std::uint32_t TASK_READ = 0x02;      // ProgRead
inline constexpr std::uint32_t TASK_ERASE = 0x04;     // ProgErase (only with UPDATE_FLAG_ERASE)
inline constexpr std::uint32_t TASK_VERIFY = 0x10;    // ProgVerify
inline constexpr std::uint32_t TASK_KEEP_OPEN = 0x40; // ProgErase leaves the device open
inline constexpr std::uint32_t TASK_NO_OPEN = 0x80;   // ProgWrite finds it open

/// Devices of the engine's table that take part in tasks and buffers.
inline constexpr int kMaxTaskDevices = 32;

// ---------------------------------------------------------------------------
// Progress reports: (progtask, dev_id, num, maxnum).

inline constexpr std::uint32_t PROG_FAILED = 0x80000000u; // bit 31: the step failed
inline constexpr std::int32_t PROG_CAMERA_DEV_ID = 100;   // dev_id of camera-wide steps

inline constexpr std::uint32_t DEV_OPEN = 0x01;          // 0 / 0; failed: error / 0
inline constexpr std::uint32_t DEV_CLOSE = 0x02;         // close error / 0
inline constexpr std::uint32_t DEV_ERASE_START = 0x10;   // 0 / steps
inline constexpr std::uint32_t DEV_ERASE_END = 0x11;     // start / end time; failed: error / end
inline constexpr std::uint32_t DEV_ERASE = 0x14;         // step / steps
inline constexpr std::uint32_t DEV_PROG_START = 0x20;    // 0 / blocks
inline constexpr std::uint32_t DEV_PROG_END = 0x21;      // start / end; failed: error / blocks done
inline constexpr std::uint32_t DEV_PROG = 0x22;          // bytes done / 256 / blocks
inline constexpr std::uint32_t DEV_PROG_CHECKSUM = 0x23; // result / 0
inline constexpr std::uint32_t DEV_READ_START = 0x30;    // 0 / blocks
inline constexpr std::uint32_t DEV_READ_END = 0x31;      // start / end; failed: error / bytes
inline constexpr std::uint32_t DEV_READ = 0x32;          // bytes done / 256 / blocks
inline constexpr std::uint32_t DEV_VERIFY_START = 0x40;  // 0 / blocks
inline constexpr std::uint32_t DEV_VERIFY_END = 0x41;    // start / end; failed: error / equal bytes
inline constexpr std::uint32_t DEV_VERIFY = 0x42;        // bytes done / 256 / blocks

// Camera-wide reports. The family bit tells which operation sent them.
inline constexpr std::uint32_t CAM_REBOOT = 0x100;           // start time / wait ms
inline constexpr std::uint32_t CAM_REBOOT_DONE = 0x101;      // start / end time
inline constexpr std::uint32_t CAM_REBOOT_WAIT = 0x102;      // waiting before reconnecting
inline constexpr std::uint32_t CAM_RECONNECT_WAIT = 0x103;   // reconnecting
inline constexpr std::uint32_t CAM_FAMILY_BOOT = 0x200;      // Reboot_to_Boot
inline constexpr std::uint32_t CAM_FAMILY_APP = 0x400;       // RebootToApplication
inline constexpr std::uint32_t CAM_FAMILY_RECONNECT = 0x800; // ReconnectCamera

/// Log level of ProgVerify's range line and difference dump.
inline constexpr std::uint32_t kLogVerifyDump = 0x20000;

/// Progress callback of the engine: plain function and its context.
using ProgressCallback = void (*)(void* context, std::uint32_t progtask, std::int32_t dev_id,
                                  std::uint32_t num, std::uint32_t maxnum);

// ---------------------------------------------------------------------------
// Block arithmetic. Positions are buffer positions, `end` inclusive.

inline constexpr std::uint32_t kBlockSize = 256;

/// Blocks reported for programming, verifying and reading positions
/// start..end (end >= start).
constexpr std::uint32_t BlockCount(std::uint32_t start, std::uint32_t end) {
    return (end - start) / kBlockSize + 1;
}

/// Length of the block at `pos` for positions up to `end`: 256, or the
/// remaining positions rounded as the device asks. `verify` applies both
/// rounding rules one after the other (programming applies BLOCK16 before,
/// and instead of, BLOCK256). The result never reaches past `buffer_size`
/// and is at least 1 when pos < buffer_size.
std::uint32_t BlockLength(std::uint32_t pos, std::uint32_t end, std::uint32_t update_flags,
                          bool verify, std::uint32_t buffer_size);

/// data_length after a read of positions start..end: the whole range for
/// EEPROMs without UPDATE_FLAG_EEPROM_TRIM and for UPDATE_FLAG_FULL_LENGTH,
/// otherwise one past the last byte that is not 0xFF (end + 1 when all are).
std::uint32_t DataLengthAfterRead(const std::uint8_t* buffer, std::uint32_t start,
                                  std::uint32_t end, std::uint32_t update_flags);

/// The wait of a reboot before reconnecting: total and the step between
/// progress reports, in milliseconds.
struct RebootWait {
    std::uint32_t total_ms;
    std::uint32_t step_ms;
};
/// RebootCamera: reboot_prewait s + 200 ms + the download time, reported
/// fifty times but at most every 500 ms.
RebootWait RebootCameraWait(std::uint32_t reboot_prewait_s, std::uint32_t total_download_time_ms);
/// Reboot_to_Boot, RebootToApplication, ReconnectCamera: fixed 500 ms steps.
RebootWait BootSwitchWait(std::uint32_t reboot_prewait_s);

} // namespace qvr
