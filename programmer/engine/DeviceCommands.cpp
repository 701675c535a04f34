/*
 * Builds the camera's device-command telegrams and sends each through the CCamUpdate channel,
 * returning the channel's error word. The private helpers sit under the public commands: send
 * takes its answer length from the size of the caller's answer array, simple_device_command sends
 * bare 13-byte requests, and write_block and read_block put an inclusive address range at offsets
 * 4 and 8. Every command checks the channel first and returns QVR_PROG_NOT_ALLOWED when it is
 * null. Most commands are a single telegram, while ProbeOpenDevice and IsBootloader may send a
 * second one depending on how the camera answered the first.
 */
#include "programmer/engine/DeviceCommands.h"

#include <array>
#include <cstring>
#include <span>

#include "common/qvr_telegram.h"
#include "platform/clock.h"

namespace qvr {

namespace tg = telegram;

namespace {

// The answer length passed to the camera is N, the size of the caller's array, so each command's
// array type fixes how many answer bytes may be filled.
template <std::size_t N>
ErrorWord send(CCamUpdate* cam, const tg::Request& req, std::array<std::uint8_t, N>& answer,
               std::uint32_t timeout) {
    return cam->SendCommand(req.data(), static_cast<int>(req.size()), answer.data(),
                            static_cast<int>(N), timeout);
}

// The 13-byte requests with two zero words and a 17-byte answer.
ErrorWord simple_device_command(CCamUpdate* cam, std::uint16_t command, std::uint32_t timeout) {
    if (!cam)
        return QVR_PROG_NOT_ALLOWED;
    tg::Request req(command, 13);
    std::array<std::uint8_t, tg::kAnswerDeviceCommand> answer{};
    return send(cam, req, answer, timeout);
}

// Zero is rejected because the last address is computed as address + n - 1, which for n = 0 would
// fall below the start.
bool block_size_ok(std::uint32_t n) {
    return n >= 1 && n <= tg::kMaxDataBlock;
}

ErrorWord write_block(CCamUpdate* cam, std::uint16_t command, std::uint32_t address,
                      std::uint32_t n, const std::uint8_t* data, std::uint32_t timeout) {
    if (!cam)
        return QVR_PROG_NOT_ALLOWED;
    if (!block_size_ok(n) || !data)
        return QVR_PROG_WRONGVALUE;
    // The request grows with the payload: 13 header bytes plus n data bytes, so a full 256-byte
    // block gives a 269-byte telegram.
    tg::Request req(command, 13 + n);
    // The end address is inclusive, so address 0x1000 with n = 256 sends the range 0x1000..0x10FF.
    req.u32(4, address).u32(8, address + n - 1).bytes(tg::kDataOffset, std::span(data, n));
    std::array<std::uint8_t, tg::kAnswerWrite> answer{};
    return send(cam, req, answer, timeout);
}

ErrorWord read_block(CCamUpdate* cam, std::uint16_t command, std::uint32_t address, std::uint32_t n,
                     std::uint8_t* dest, std::uint32_t timeout, bool copy_on_failure) {
    if (!cam)
        return QVR_PROG_NOT_ALLOWED;
    if (!block_size_ok(n) || !dest)
        return QVR_PROG_WRONGVALUE;
    tg::Request req(command, 13);
    req.u32(4, address).u32(8, address + n - 1);
    std::array<std::uint8_t, tg::kAnswerRead> answer{};
    // The answer array starts zeroed, so when copy_on_failure is set, any bytes the camera did not
    // send reach dest as 0.
    const ErrorWord err = send(cam, req, answer, timeout);
    if (err == QVR_NOERROR || copy_on_failure)
        std::memcpy(dest, answer.data() + tg::kDataOffset, n);
    return err;
}

} // namespace

ErrorWord CheckOpenDevice(CCamUpdate* cam, std::uint32_t dev_code, std::uint32_t timeout) {
    return simple_device_command(cam, static_cast<std::uint16_t>(dev_code & 0xFFFFu), timeout);
}

ErrorWord ProbeOpenDevice(CCamUpdate* cam, std::uint32_t dev_code, std::uint32_t timeout) {
    if (!cam)
        return QVR_PROG_NOT_ALLOWED;
    ErrorWord err = CheckOpenDevice(cam, dev_code, timeout);
    // The device byte of the error word is ignored in this comparison. Only a refused open
    // triggers the 7-byte probe telegram, and the probe's result replaces the open's.
    if (matches_ignoring_device(err, QVR_ERROR_FIRMWARE_PROBE_REFUSED)) {
        tg::Request req(tg::PROBE_DEVICE_ACCESS, 7);
        std::array<std::uint8_t, tg::kAnswerProbe> answer{};
        err = send(cam, req, answer, timeout);
    }
    // Only a camera that does not know the command may be programmed
    // without a probe; anything else, success included, is a failed probe.
    return matches_ignoring_device(err, QVR_ERROR_FIRMWARE_NOT_SUPPORTED)
               ? QVR_NOERROR
               : QVR_ERROR_PROG_PROBE_FAILED;
}

ErrorWord CloseDevice(CCamUpdate* cam, std::uint32_t timeout) {
    return simple_device_command(cam, tg::CLOSE_DEVICE, timeout);
}

ErrorWord EraseFlash(CCamUpdate* cam, std::uint32_t timeout) {
    return simple_device_command(cam, tg::ERASEFLASH, timeout);
}

ErrorWord EraseEEprom(CCamUpdate* cam, std::uint32_t timeout) {
    return simple_device_command(cam, tg::ERASE_EEPROM, timeout);
}

ErrorWord WriteFlash(CCamUpdate* cam, std::uint32_t address, std::uint32_t n,
                     const std::uint8_t* data, std::uint32_t timeout) {
    return write_block(cam, tg::WRITE_FLASH, address, n, data, timeout);
}

ErrorWord WriteEEprom(CCamUpdate* cam, std::uint32_t address, std::uint32_t n,
                      const std::uint8_t* data, std::uint32_t timeout) {
    return write_block(cam, tg::WRITE_EEPROM, address, n, data, timeout);
}

ErrorWord ReadFlash(CCamUpdate* cam, std::uint32_t address, std::uint32_t n, std::uint8_t* dest,
                    std::uint32_t timeout) {
    // copy_on_failure is true here, so dest is filled even when the read fails.
    return read_block(cam, tg::READ_FLASH, address, n, dest, timeout, true);
}

ErrorWord ReadEEprom(CCamUpdate* cam, std::uint32_t address, std::uint32_t n, std::uint8_t* dest,
                     std::uint32_t timeout) {
    // copy_on_failure is false here, so dest is left untouched when the read fails.
    return read_block(cam, tg::READ_EEPROM, address, n, dest, timeout, false);
}

ErrorWord WriteChecksum(CCamUpdate* cam, std::uint32_t first, std::uint32_t last, std::uint32_t sum,
                        std::uint32_t timeout) {
    if (!cam)
        return QVR_PROG_NOT_ALLOWED;
    // The 17-byte request carries first, last and sum as 32-bit words at offsets 4, 8 and 12.
    tg::Request req(tg::WRITE_CHECKSUM, 17);
    req.u32(4, first).u32(8, last).u32(12, sum);
    std::array<std::uint8_t, tg::kAnswerDeviceCommand> answer{};
    return send(cam, req, answer, timeout);
}

ErrorWord ReadChecksum(CCamUpdate* cam, std::uint32_t* a, std::uint32_t* b, std::uint32_t* sum,
                       std::uint32_t timeout) {
    // The outputs are checked and zeroed before the channel check, so a null channel still leaves
    // them at 0.
    if (!a || !b || !sum)
        return QVR_PROG_WRONGVALUE;
    *a = *b = *sum = 0;
    if (!cam)
        return QVR_PROG_NOT_ALLOWED;
    tg::Request req(tg::READ_CHECKSUM, 5);
    std::array<std::uint8_t, tg::kAnswerDeviceCommand> answer{};
    const ErrorWord err = send(cam, req, answer, timeout);
    if (err == QVR_NOERROR) {
        *a = tg::get_u32(answer.data() + 4);
        *b = tg::get_u32(answer.data() + 8);
        *sum = tg::get_u32(answer.data() + 12);
    }
    return err;
}

// The timeout is fixed at kDefaultCommandTimeout, 200 ms, rather than taken from the caller.
ErrorWord SendRebootCamera(CCamUpdate* cam) {
    if (!cam)
        return QVR_PROG_NOT_ALLOWED;
    tg::Request req(tg::REBOOT_CAMERA, 5);
    std::array<std::uint8_t, tg::kAnswerReboot> answer{};
    return send(cam, req, answer, kDefaultCommandTimeout);
}

ErrorWord SwitchBootMode(CCamUpdate* cam, std::uint32_t target) {
    if (!cam)
        return QVR_PROG_NOT_ALLOWED;
    // The current tick goes into the request at offset 32, and the guard word at 36 is derived
    // from both that tick and the target, so it changes from call to call.
    const std::uint32_t tick = platform::tick_count();
    tg::Request req(tg::SWITCH_BOOT_MODE, 41);
    req.u32(4, target).u32(32, tick).u32(36, tg::boot_switch_guard(tick, target));
    std::array<std::uint8_t, tg::kAnswerSwitchBootMode> answer{};
    const ErrorWord err = send(cam, req, answer, kDefaultCommandTimeout);
    if (err != QVR_NOERROR)
        return err;
    // The camera reports its resulting state as a word at answer offset 4, and that state decides
    // the result even though the send itself succeeded.
    const std::uint32_t state = tg::get_u32(answer.data() + 4);
    bool expected;
    if (target == tg::kSwitchTargetBootloader)
        expected = state == tg::kSwitchStateBootloader;
    else if (target == tg::kSwitchTargetApplication)
        expected = state == tg::kSwitchStateApplication;
    else // "either": any state the camera can be in
        expected = state == tg::kSwitchStateBootloader || state == tg::kSwitchStateApplication;
    return expected ? QVR_NOERROR : QVR_ERROR_PROG_GUARD_ANSWER;
}

ErrorWord SetFWValidationStatus(CCamUpdate* cam, std::uint16_t status, std::uint32_t timeout) {
    if (!cam)
        return QVR_PROG_NOT_ALLOWED;
    tg::Request req(tg::SET_FW_VALIDATION_STATUS, 21);
    // The 21-byte request holds the status at offset 4 and the constant guard at offset 6, both as
    // 16-bit words.
    req.u16(4, status).u16(6, tg::kValidationGuard);
    std::array<std::uint8_t, tg::kAnswerValidation> answer{};
    return send(cam, req, answer, timeout);
}

ErrorWord IsBootloader(CCamUpdate* cam, int* in_boot) {
    if (!in_boot)
        return QVR_PROG_WRONGVALUE;
    *in_boot = 1;
    if (!cam)
        return QVR_PROG_NOT_ALLOWED;
    tg::Request state_req(tg::GET_BOOT_STATE, 5);
    std::array<std::uint8_t, tg::kAnswerBootState> state{};
    if (send(cam, state_req, state, kDefaultCommandTimeout) == QVR_NOERROR) {
        *in_boot = (tg::get_u32(state.data() + 4) & tg::kBootStateBootloaderBit) ? 1 : 0;
        return QVR_NOERROR;
    }
    // Older firmware knows no boot state; a camera that can describe itself
    // runs its application.
    tg::Request desc_req(tg::GET_CAMERA_DESCRIPTION, 5);
    std::array<std::uint8_t, tg::kAnswerCameraDescription> desc{};
    const ErrorWord err = send(cam, desc_req, desc, kDefaultCommandTimeout);
    *in_boot = err == QVR_NOERROR ? 0 : 1;
    return err;
}

} // namespace qvr
