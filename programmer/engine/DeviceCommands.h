// The device commands of firmware programming, each one telegram (or a short
// fixed sequence) sent through the command channel with the answer size and
// timeout it needs. Every operation takes the channel first and returns the
// error word of its last telegram unless said otherwise.
#pragma once

#include <cstdint>

#include "common/qvr_error.h"
#include "programmer/engine/CCamUpdate.h"

namespace qvr {

/// Timeout of the commands that have a fixed one (ms).
inline constexpr std::uint32_t kDefaultCommandTimeout = 200;

/// Result of a call with a missing channel, a null output or a block size
/// outside 1..256.

/// OPEN_DEVICE: the command word is the low 16 bits of the device's DevCode.
ErrorWord CheckOpenDevice(CCamUpdate* cam, std::uint32_t dev_code, std::uint32_t timeout);
/// Probe-open: OPEN_DEVICE, then PROBE_DEVICE_ACCESS when the open answered
/// 0x80001052 (any device byte). 0 only when the last answer was "command not
/// supported"; QVR_ERROR_PROG_PROBE_FAILED in every other case, also when the
/// open itself succeeded.
ErrorWord ProbeOpenDevice(CCamUpdate* cam, std::uint32_t dev_code, std::uint32_t timeout);
ErrorWord CloseDevice(CCamUpdate* cam, std::uint32_t timeout);
ErrorWord EraseFlash(CCamUpdate* cam, std::uint32_t timeout);
ErrorWord EraseEEprom(CCamUpdate* cam, std::uint32_t timeout);

/// Writes n (1..256) bytes to addresses address .. address + n - 1.
ErrorWord WriteFlash(CCamUpdate* cam, std::uint32_t address, std::uint32_t n,
                     const std::uint8_t* data, std::uint32_t timeout);
ErrorWord WriteEEprom(CCamUpdate* cam, std::uint32_t address, std::uint32_t n,
                      const std::uint8_t* data, std::uint32_t timeout);
/// Reads n (1..256) bytes; they are copied to `dest` also after a failure
/// (the engine compares them either way).
ErrorWord ReadFlash(CCamUpdate* cam, std::uint32_t address, std::uint32_t n, std::uint8_t* dest,
                    std::uint32_t timeout);
/// Reads n (1..256) bytes; copied only on success.
ErrorWord ReadEEprom(CCamUpdate* cam, std::uint32_t address, std::uint32_t n, std::uint8_t* dest,
                     std::uint32_t timeout);

ErrorWord WriteChecksum(CCamUpdate* cam, std::uint32_t first, std::uint32_t last, std::uint32_t sum,
                        std::uint32_t timeout);
/// The outputs are 0 first and, on success, the answer words at 4, 8 and 12
/// (`sum` is the camera's checksum).
ErrorWord ReadChecksum(CCamUpdate* cam, std::uint32_t* a, std::uint32_t* b, std::uint32_t* sum,
                       std::uint32_t timeout);

ErrorWord SendRebootCamera(CCamUpdate* cam);
/// target: telegram::kSwitchTargetBootloader or kSwitchTargetApplication. The
/// answer's state must match the target, else QVR_ERROR_PROG_GUARD_ANSWER.
ErrorWord SwitchBootMode(CCamUpdate* cam, std::uint32_t target);
ErrorWord SetFWValidationStatus(CCamUpdate* cam, std::uint16_t status, std::uint32_t timeout);

/// *in_boot = 1 while the camera runs its boot loader. GET_BOOT_STATE first;
/// a camera that fails it but answers GET_CAMERA_DESCRIPTION runs its
/// application (0, *in_boot 0); when both fail *in_boot is 1 and the result
/// is the second failure.
ErrorWord IsBootloader(CCamUpdate* cam, int* in_boot);

} // namespace qvr
