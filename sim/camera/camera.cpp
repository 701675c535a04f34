/*
 * Simulates a camera's firmware answering request telegrams. execute is the single entry point: it
 * decides whether the camera is reachable, lets armed faults intercept, checks length and
 * checksum, and then hands valid requests to dispatch. dispatch routes each command to a handler
 * that builds a Reply and may change the device contents, the open device, the checksum range or
 * the validation flag. execute then turns the Reply's timing, silence, restart and power-loss
 * flags into an Outcome and offline windows. Device memory, boot mode and reported versions live
 * in state_, which reset and restore rebuild, and the generation and dirty flags record what
 * changed.
 */
#include "sim/camera/camera.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/qvr_telegram.h"
#include "sim/camera/answer.h"
#include "sim/camera/firmware_errors.h"
#include "sim/camera/version_record.h"

namespace qvr::sim {

namespace t = qvr::telegram;

namespace {

// Request lengths of the commands with fixed-size requests.
constexpr std::size_t kOpenRequest = 13;
constexpr std::size_t kDeviceRequest = 13; // close, erase, read
constexpr std::size_t kWriteChecksumRequest = 17;
constexpr std::size_t kSwitchRequest = 41;
constexpr std::size_t kValidationRequest = 21;
constexpr std::size_t kInfoRequest = 9;
constexpr std::size_t kVersionsExtRequest = 6;
constexpr std::size_t kProbeRequest = 7;
constexpr std::size_t kPlainRequest = 5;

constexpr std::size_t kNameField = 32; // camera name in the description

// Checksums are computed at about 64 bytes per microsecond.
constexpr std::uint64_t kChecksumBytesPerUs = 64;

} // namespace

// True for exactly the commands that dispatch answers by name. Device-open commands are matched by
// a device's devcode, so they return false here.
bool is_firmware_command(std::uint16_t c) {
    switch (c) {
    case t::GET_CAMERA_TYPE:
    case t::GET_CAMERA_DESCRIPTION:
    case t::GET_BOOT_STATE:
    case t::GET_FIRMWARE_VERSIONS_EXT:
    case t::GET_FIRMWARE_VERSIONS:
    case t::GET_INFO_STRING:
    case t::PROBE_DEVICE_ACCESS:
    case t::CLOSE_DEVICE:
    case t::ERASEFLASH:
    case t::ERASE_EEPROM:
    case t::WRITE_FLASH:
    case t::WRITE_EEPROM:
    case t::READ_FLASH:
    case t::READ_EEPROM:
    case t::WRITE_CHECKSUM:
    case t::READ_CHECKSUM:
    case t::REBOOT_CAMERA:
    case t::SWITCH_BOOT_MODE:
    case t::SET_FW_VALIDATION_STATUS:
        return true;
    default:
        return false;
    }
}

// A negative time scale is clamped to 0, which makes every delay zero. Only devices flagged as
// listed get an index in listed_, and that list defines the device numbering for versions and info
// strings.
SimCamera::SimCamera(CameraConfig config, double time_scale)
    : config_(std::move(config)), time_scale_(time_scale < 0 ? 0 : time_scale) {
    for (std::size_t i = 0; i < config_.devices.size(); ++i)
        if (config_.devices[i].listed)
            listed_.push_back(i);
    reset();
}

// Power-on from the configuration. Each device starts from its initial image only if that image
// has exactly the device size; otherwise it starts fully erased (0xFF). All contents are marked
// dirty, and boot picks the mode.
void SimCamera::reset() {
    state_ = CameraState{};
    state_.app_valid = config_.initially_validated;
    state_.plugged = true;
    for (const DeviceConfig& d : config_.devices) {
        if (d.initial && d.initial->size() == d.size)
            state_.contents.push_back(*d.initial);
        else
            state_.contents.emplace_back(d.size, 0xFF);
    }
    state_.reported.resize(config_.devices.size());
    faults_.clear();
    busy_until_ = 0;
    offline_from_ = offline_until_ = online_before_ = 0;
    ++power_ups_;
    content_dirty_.assign(config_.devices.size(), true);
    boot(config_.initial_mode);
}

// Returns false and changes nothing when the saved state's device count or any content size
// differs from the configuration. boot is not called, so the mode and reported versions come from
// the saved state, and nothing is marked dirty.
bool SimCamera::restore(CameraState state) {
    if (state.contents.size() != config_.devices.size() ||
        state.reported.size() != config_.devices.size())
        return false;
    for (std::size_t i = 0; i < config_.devices.size(); ++i)
        if (state.contents[i].size() != config_.devices[i].size)
            return false;
    state_ = std::move(state);
    open_device_.reset();
    checksum_range_.reset();
    checksum_word_.reset();
    busy_until_ = 0;
    offline_from_ = online_before_ = 0;
    // An unplugged saved state stays offline from time 0 until kNever, the same window that unplug
    // sets.
    offline_until_ = state_.plugged ? 0 : kNever;
    ++power_ups_;
    ++generation_;
    content_dirty_.assign(config_.devices.size(), false);
    meta_dirty_ = false;
    return true;
}

// Rounds to the nearest microsecond. For example, a scale of 0.5 turns 3000 µs into 1500 µs, and a
// scale of 0 turns every delay into 0.
Micros SimCamera::scaled_us(std::uint64_t us) const {
    if (time_scale_ <= 0)
        return 0;
    return static_cast<Micros>(std::llround(static_cast<double>(us) * time_scale_));
}

// The offline window is half-open, [offline_from_, offline_until_). With the window 100 to 200,
// the camera is offline at 100 and back online at 200.
bool SimCamera::online_at(Micros t) const {
    if (!state_.plugged)
        return false;
    return !(t >= offline_from_ && t < offline_until_);
}

bool SimCamera::reachable(Micros now) const {
    return online_at(now);
}

// After the current window has ended, the camera has been online since offline_until_. Before a
// window that has not started yet, it has been online since the end of the earlier window, which
// go_offline saved in online_before_.
std::optional<Micros> SimCamera::online_since(Micros now) const {
    if (!online_at(now))
        return std::nullopt;
    return now >= offline_until_ ? offline_until_ : online_before_;
}

// Only a window that replaces one that has already ended records that earlier end as
// online_before_. For example, window 100 to 200 followed by go_offline(300, 400) keeps 200, so
// online_since(280) returns 200.
void SimCamera::go_offline(Micros from, Micros until) {
    if (from >= offline_until_)
        online_before_ = offline_until_;
    offline_from_ = from;
    offline_until_ = until;
}

// Without an explicit mode, the camera boots into the application only when it is validated. A
// boot closes any open device, drops the checksum range and recomputes every reported version from
// the current contents.
void SimCamera::boot(std::optional<CameraMode> mode) {
    state_.mode =
        mode.value_or(state_.app_valid ? CameraMode::Application : CameraMode::Bootloader);
    open_device_.reset();
    checksum_range_.reset();
    for (std::size_t i = 0; i < config_.devices.size(); ++i)
        state_.reported[i] = reported_version(state_.contents[i], config_.devices[i]);
    ++generation_;
    meta_dirty_ = true;
}

void SimCamera::unplug() {
    state_.plugged = false;
    // The camera is offline from time 0 with no end, so online_at is false for every time until
    // plug.
    go_offline(0, kNever);
    open_device_.reset();
    ++generation_;
    meta_dirty_ = true;
}

void SimCamera::plug(Micros now) {
    // Returns early when the camera is already plugged in. An unplugged camera has offline_until_
    // at kNever, so it passes this check.
    if (state_.plugged && offline_until_ != kNever)
        return; // already in
    state_.plugged = true;
    // The camera comes back after the scaled reboot time, then boots by its validation flag with a
    // cleared busy time.
    go_offline(now, now + scaled_us(std::uint64_t{config_.timing.reboot_ms} * 1000));
    ++power_ups_;
    busy_until_ = 0;
    boot(std::nullopt);
}

// Returns the parse error text, or an empty string once the fault is armed or all faults are
// cleared.
std::string SimCamera::arm_fault(const std::string& text) {
    const ParsedFault p = parse_fault(text);
    if (!p.error.empty())
        return p.error;
    if (p.clear)
        faults_.clear();
    else
        faults_.arm(*p.spec);
    return {};
}

CameraStatus SimCamera::status(Micros now) const {
    CameraStatus s;
    s.mode = state_.mode;
    s.online = reachable(now);
    s.plugged = state_.plugged;
    s.app_valid = state_.app_valid;
    s.reported = state_.reported;
    return s;
}

void SimCamera::clear_dirty() {
    meta_dirty_ = false;
    std::fill(content_dirty_.begin(), content_dirty_.end(), false);
}

std::optional<std::size_t> SimCamera::listed_device(std::size_t n) const {
    if (n >= listed_.size())
        return std::nullopt;
    return listed_[n];
}

// Only devices configured with needs_validation drop the validation flag, and meta_dirty_ is set
// only when the flag actually changes.
void SimCamera::invalidate_application(std::size_t device) {
    if (config_.devices[device].needs_validation && state_.app_valid) {
        state_.app_valid = false;
        meta_dirty_ = true;
    }
}

Outcome SimCamera::execute(std::span<const std::uint8_t> req, Micros now) {
    Outcome out;
    // Requests queue behind the previous one: a request sent at 100 while busy until 150 starts at
    // 150. The camera must be online both when the request is sent and when it starts.
    const Micros start = std::max(now, busy_until_);
    if (!online_at(now) || !online_at(start)) {
        out.kind = Outcome::Kind::Unreachable;
        out.ready_at = now;
        return out;
    }
    // A request shorter than two bytes reads as command 0. It still reaches the fault check and
    // then fails the length check.
    const std::uint16_t command = req.size() >= 2 ? t::get_u16(req.data()) : 0;
    // Every request that reaches a reachable camera is passed to the fault set, even a malformed
    // one.
    const std::optional<FaultSpec> fault = faults_.on_command(command);
    if (fault && fault->kind == FaultKind::NoAnswer) {
        // The request is lost on its way: nothing happens in the camera.
        out.kind = Outcome::Kind::NoAnswer;
        // busy_until_ is not advanced here, because the lost request never occupied the camera.
        out.ready_at = kNever;
        return out;
    }

    Reply r;
    // An error-word fault replaces the answer before any validation. The length must match both
    // the telegram bounds and the length field, and it is checked before the checksum.
    if (fault && fault->kind == FaultKind::ErrorWord)
        r.answer = error_answer(command, fault->error_word);
    else if (req.size() < t::kMinLength || req.size() > t::kMaxLength ||
             t::length_of(req) != req.size())
        r.answer = error_answer(command, kFwErrorLength);
    else if (!t::checksum_ok(req))
        r.answer = error_answer(command, kFwErrorChecksum);
    else
        r = dispatch(command, req);

    if (r.power_lost) {
        // The camera dies in the middle of the command and comes back after its
        // boot time, in the boot loader because the interrupted update left the
        // application unusable.
        state_.app_valid = false;
        // The outage starts when the command would have started, not when it was sent.
        go_offline(start, start + scaled_us(std::uint64_t{config_.timing.reboot_ms} * 1000));
        ++power_ups_;
        busy_until_ = 0;
        boot(std::nullopt);
        out.kind = Outcome::Kind::Unreachable;
        out.ready_at = now;
        return out;
    }

    // The handler's extra time is scaled together with the base latency. For example, an erase of
    // 200 ms at scale 1 adds 200000 µs.
    out.ready_at = start + scaled_us(config_.timing.latency_us + r.extra_us);
    busy_until_ = out.ready_at;
    if (!r.answer.empty()) {
        // Sealing sets the trailing checksum byte. The bad-checksum fault then adds 1 to that
        // byte, so a sealed byte of 0x7F is sent as 0x80.
        t::seal(r.answer);
        if (fault && fault->kind == FaultKind::BadChecksum)
            r.answer.back() = static_cast<std::uint8_t>(r.answer.back() + 1);
    }
    out.answer = std::move(r.answer);
    // A silent reply still advances busy time, but the caller receives no bytes.
    if (r.silent) {
        out.kind = Outcome::Kind::NoAnswer;
        out.answer.clear();
    }
    if (r.restart_ms) {
        // The restart delay is added unscaled after the answer time, while the restart duration is
        // scaled. The state change from boot is applied at once.
        const Micros from = out.ready_at + config_.timing.restart_delay_us;
        go_offline(from, from + scaled_us(std::uint64_t{*r.restart_ms} * 1000));
        busy_until_ = 0;
        boot(r.restart_mode);
        if (r.silent)
            out.ready_at = kNever;
    }
    return out;
}

SimCamera::Reply SimCamera::dispatch(std::uint16_t command, std::span<const std::uint8_t> req) {
    Reply r;
    // Mode at the time of the request. Some handlers only work in the boot loader.
    const bool boot_loader = state_.mode == CameraMode::Bootloader;
    auto fail = [&](ErrorWord w) {
        r.answer = error_answer(command, w);
        return r;
    };
    auto need_length = [&](std::size_t n) { return req.size() == n; };

    // An installed hook may answer any command first. Its answer bypasses every check below,
    // though execute still seals it.
    if (hook_) {
        if (auto answer = hook_->answer(command, req, state_.mode)) {
            r.answer = std::move(*answer);
            return r;
        }
    }

    switch (command) {
    case t::GET_CAMERA_TYPE: {
        if (!need_length(kPlainRequest))
            return fail(kFwErrorLength);
        Answer a(command, t::kAnswerCameraType);
        a.u16(4, config_.type).u16(6, config_.subtype).u32(8, config_.serial);
        a.u16(12, config_.variant).u16(14, static_cast<std::uint16_t>(listed_.size()));
        r.answer = a.take();
        return r;
    }
    case t::GET_CAMERA_DESCRIPTION: {
        if (!need_length(kPlainRequest))
            return fail(kFwErrorLength);
        // Older firmware rejects the description only in the boot loader. Boot state, extended
        // versions and probe are rejected in every mode.
        if (config_.older_firmware && boot_loader)
            return fail(kFwErrorNotSupported);
        Answer a(command, t::kAnswerCameraDescription);
        a.u16(4, config_.type).u16(6, config_.subtype).u32(8, config_.serial);
        a.u16(12, config_.variant).u16(14, config_.width).u16(16, config_.height);
        a.u16(18, config_.bits_per_pixel).u16(20, config_.interface_type);
        a.text(22, config_.name, kNameField);
        r.answer = a.take();
        return r;
    }
    case t::GET_BOOT_STATE: {
        if (config_.older_firmware)
            return fail(kFwErrorNotSupported);
        if (!need_length(kPlainRequest))
            return fail(kFwErrorLength);
        Answer a(command, t::kAnswerBootState);
        // Bit value 2 reports a validated application, alongside the boot-loader bit.
        a.u32(4, (boot_loader ? t::kBootStateBootloaderBit : 0u) | (state_.app_valid ? 2u : 0u));
        r.answer = a.take();
        return r;
    }
    case t::GET_FIRMWARE_VERSIONS:
        if (!need_length(kPlainRequest))
            return fail(kFwErrorLength);
        return versions(command, 0);
    case t::GET_FIRMWARE_VERSIONS_EXT:
        if (config_.older_firmware)
            return fail(kFwErrorNotSupported);
        if (!need_length(kVersionsExtRequest))
            return fail(kFwErrorLength);
        // Byte 4 selects which block of version entries to return.
        return versions(command, req[4]);
    case t::GET_INFO_STRING:
        if (!need_length(kInfoRequest))
            return fail(kFwErrorLength);
        return info_string(command, t::get_u32(req.data() + 4));
    case t::PROBE_DEVICE_ACCESS: {
        if (config_.older_firmware)
            return fail(kFwErrorNotSupported);
        if (!need_length(kProbeRequest))
            return fail(kFwErrorLength);
        // The probe answers with the index of the open device in the configuration, not its listed
        // position.
        if (!open_device_)
            return fail(kFwErrorProbeRefused);
        Answer a(command, t::kAnswerProbe);
        a.u16(4, static_cast<std::uint16_t>(*open_device_));
        r.answer = a.take();
        return r;
    }
    case t::CLOSE_DEVICE:
    case t::ERASEFLASH:
    case t::ERASE_EEPROM:
        return device_command(command, req);
    case t::WRITE_FLASH:
    case t::WRITE_EEPROM:
        return write_block(command, req);
    case t::READ_FLASH:
    case t::READ_EEPROM:
        return read_block(command, req);
    case t::WRITE_CHECKSUM:
        if (!need_length(kWriteChecksumRequest))
            return fail(kFwErrorLength);
        return write_checksum(command, req);
    case t::READ_CHECKSUM:
        if (!need_length(kPlainRequest))
            return fail(kFwErrorLength);
        return read_checksum(command);
    case t::REBOOT_CAMERA: {
        if (!need_length(kPlainRequest))
            return fail(kFwErrorLength);
        r.answer = Answer(command, t::kAnswerReboot).take();
        // The reply is built even when it will be suppressed, because execute still needs
        // restart_ms to schedule the reboot.
        r.silent = config_.reboot_no_answer;
        r.restart_ms = config_.timing.reboot_ms;
        return r;
    }
    case t::SWITCH_BOOT_MODE:
        if (!need_length(kSwitchRequest))
            return fail(kFwErrorLength);
        return switch_boot_mode(command, req);
    case t::SET_FW_VALIDATION_STATUS:
        if (!need_length(kValidationRequest))
            return fail(kFwErrorLength);
        return set_validation(command, req);
    default:
        break;
    }
    // Any other command opens the first device whose low 16 devcode bits equal it.
    for (std::size_t i = 0; i < config_.devices.size(); ++i)
        if ((config_.devices[i].devcode & 0xFFFFu) == command)
            return open_device(command, req, i);
    return fail(kFwErrorNotSupported);
}

SimCamera::Reply SimCamera::open_device(std::uint16_t command, std::span<const std::uint8_t> req,
                                        std::size_t dev) {
    Reply r;
    const DeviceConfig& d = config_.devices[dev];
    // Reopening the device that is already open succeeds and drops its checksum range. Opening a
    // different device needs a close first.
    if (req.size() != kOpenRequest)
        r.answer = error_answer(command, kFwErrorLength);
    else if (open_device_ && *open_device_ != dev)
        r.answer = error_answer(command, kFwErrorOtherDeviceOpen);
    else if (d.bootloader_only && state_.mode != CameraMode::Bootloader)
        r.answer = error_answer(command, kFwErrorWrongMode);
    else {
        open_device_ = dev;
        checksum_range_.reset();
        Answer a(command, t::kAnswerDeviceCommand);
        // The answer tells the host the device size, its address base and its erase time.
        a.u32(4, d.size).u32(8, d.addr_offset).u32(12, d.erase_ms);
        r.answer = a.take();
    }
    return r;
}

SimCamera::Reply SimCamera::device_command(std::uint16_t command,
                                           std::span<const std::uint8_t> req) {
    Reply r;
    if (req.size() != kDeviceRequest) {
        r.answer = error_answer(command, kFwErrorLength);
        return r;
    }
    if (!open_device_) {
        r.answer = error_answer(command, kFwErrorNoDeviceOpen);
        return r;
    }
    const std::size_t dev = *open_device_;
    const DeviceConfig& d = config_.devices[dev];
    // Close checks neither device kind nor mode.
    if (command == t::CLOSE_DEVICE) {
        open_device_.reset();
        checksum_range_.reset();
        r.answer = Answer(command, t::kAnswerDeviceCommand).take();
        return r;
    }
    const DeviceKind wanted = command == t::ERASEFLASH ? DeviceKind::Flash : DeviceKind::Eeprom;
    if (d.kind != wanted) {
        r.answer = error_answer(command, kFwErrorDeviceKind);
        return r;
    }
    // Erasing sets every byte to 0xFF, discards any stored flash checksum word and may invalidate
    // the application. The erase time goes into extra_us in microseconds.
    std::fill(state_.contents[dev].begin(), state_.contents[dev].end(), std::uint8_t{0xFF});
    content_dirty_[dev] = true;
    checksum_word_.reset();
    invalidate_application(dev);
    r.extra_us = std::uint64_t{d.erase_ms} * 1000;
    r.answer = Answer(command, t::kAnswerDeviceCommand).take();
    return r;
}

namespace {

/// First and last address of a block request and its data length, checked
/// for 1 to 256 bytes. Empty when the range is not a valid block.
std::optional<std::uint32_t> block_length(std::uint32_t first, std::uint32_t last) {
    // For example, first 0x1000 and last 0x10FF give 256 bytes. A reversed range, or one longer
    // than kMaxDataBlock, is rejected.
    if (last < first)
        return std::nullopt;
    const std::uint64_t n = std::uint64_t{last} - first + 1;
    if (n == 0 || n > t::kMaxDataBlock)
        return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

/// Content position of a device address range, when all of it lies in the device.
std::optional<std::size_t> content_position(const DeviceConfig& d, std::uint32_t first,
                                            std::uint32_t n) {
    // Addresses are relative to the device's addr_offset. With base 0x1000 and size 0x8000,
    // address 0x8F80 maps to position 0x7F80, and 256 bytes from there would end at 0x8080, past
    // the end, so that range is refused.
    if (first < d.addr_offset)
        return std::nullopt;
    const std::uint64_t pos = std::uint64_t{first} - d.addr_offset;
    if (pos + n > d.size)
        return std::nullopt;
    return static_cast<std::size_t>(pos);
}

} // namespace

SimCamera::Reply SimCamera::write_block(std::uint16_t command, std::span<const std::uint8_t> req) {
    Reply r;
    auto fail = [&](ErrorWord w) {
        r.answer = error_answer(command, w);
        return r;
    };
    // There must be room for at least one data byte and the checksum byte before the addresses are
    // parsed.
    if (req.size() < t::kDataOffset + 2)
        return fail(kFwErrorLength);
    const std::uint32_t first = t::get_u32(req.data() + 4);
    const std::uint32_t last = t::get_u32(req.data() + 8);
    const auto n = block_length(first, last);
    if (!n)
        return fail(kFwErrorParameter);
    // The request is exactly the header, the n data bytes and one trailing checksum byte.
    if (req.size() != t::kDataOffset + *n + 1)
        return fail(kFwErrorLength);
    if (!open_device_)
        return fail(kFwErrorNoDeviceOpen);
    const std::size_t dev = *open_device_;
    const DeviceConfig& d = config_.devices[dev];
    const DeviceKind wanted = command == t::WRITE_FLASH ? DeviceKind::Flash : DeviceKind::Eeprom;
    if (d.kind != wanted)
        return fail(kFwErrorDeviceKind);
    const std::uint8_t* data = req.data() + t::kDataOffset;

    // The checksum word of a flash image lives at a fixed address outside the
    // device window.
    const bool checksum_word = d.kind == DeviceKind::Flash && first == 0xFFFFFFFCu && *n == 4;
    std::optional<std::size_t> pos;
    if (!checksum_word) {
        pos = content_position(d, first, *n);
        if (!pos)
            return fail(kFwErrorAddressRange);
    }

    // A power-fail fault writes only half the block, for example 128 of 256 bytes, leaves out the
    // checksum word, and then loses power.
    const bool power_fails = faults_.on_write();
    std::uint32_t count = power_fails ? *n / 2 : *n;
    if (checksum_word) {
        if (!power_fails)
            checksum_word_ = t::get_u32(data);
    } else {
        std::uint8_t* out = state_.contents[dev].data() + *pos;
        // Flash programming ANDs into the old bytes: 0xF0 written over 0x0F gives 0x00. An EEPROM
        // write simply replaces the bytes.
        if (d.kind == DeviceKind::Flash) {
            // Programming can only clear bits; setting them needs an erase.
            for (std::uint32_t i = 0; i < count; ++i)
                out[i] &= data[i];
        } else {
            std::memcpy(out, data, count);
        }
        content_dirty_[dev] = true;
        invalidate_application(dev);
    }
    if (power_fails) {
        // No answer is built. execute sees power_lost and reboots the camera into the boot loader.
        r.power_lost = true;
        return r;
    }
    r.extra_us = d.write_us;
    Answer a(command, t::kAnswerWrite);
    a.u32(4, first).u32(8, last).u16(12, static_cast<std::uint16_t>(*n));
    r.answer = a.take();
    return r;
}

SimCamera::Reply SimCamera::read_block(std::uint16_t command, std::span<const std::uint8_t> req) {
    Reply r;
    auto fail = [&](ErrorWord w) {
        r.answer = error_answer(command, w);
        return r;
    };
    // A read request carries only the range, so its length is fixed like close and erase.
    if (req.size() != kDeviceRequest)
        return fail(kFwErrorLength);
    const std::uint32_t first = t::get_u32(req.data() + 4);
    const std::uint32_t last = t::get_u32(req.data() + 8);
    const auto n = block_length(first, last);
    if (!n)
        return fail(kFwErrorParameter);
    if (!open_device_)
        return fail(kFwErrorNoDeviceOpen);
    const std::size_t dev = *open_device_;
    const DeviceConfig& d = config_.devices[dev];
    const DeviceKind wanted = command == t::READ_FLASH ? DeviceKind::Flash : DeviceKind::Eeprom;
    if (d.kind != wanted)
        return fail(kFwErrorDeviceKind);
    const auto pos = content_position(d, first, *n);
    if (!pos)
        return fail(kFwErrorAddressRange);
    Answer a(command, t::kAnswerRead);
    a.u32(4, first).u32(8, last);
    // The data follows the echoed range at kDataOffset. at() aborts if the answer is too short for
    // n bytes.
    std::memcpy(a.at(t::kDataOffset, *n), state_.contents[dev].data() + *pos, *n);
    r.answer = a.take();
    r.extra_us = config_.timing.read_us;
    return r;
}

SimCamera::Reply SimCamera::write_checksum(std::uint16_t command,
                                           std::span<const std::uint8_t> req) {
    Reply r;
    if (!open_device_) {
        r.answer = error_answer(command, kFwErrorNoDeviceOpen);
        return r;
    }
    const std::size_t dev = *open_device_;
    const DeviceConfig& d = config_.devices[dev];
    const std::uint32_t first = t::get_u32(req.data() + 4);
    const std::uint32_t last = t::get_u32(req.data() + 8);
    const std::uint32_t expected = t::get_u32(req.data() + 12);
    // The range may cover the whole device rather than one block. Its length is computed in 64
    // bits because first 0 and last 0xFFFFFFFF give 2^32, which the size check rejects before
    // narrowing to 32 bits.
    if (last < first) {
        r.answer = error_answer(command, kFwErrorParameter);
        return r;
    }
    const std::uint64_t n = std::uint64_t{last} - first + 1;
    const auto pos =
        n > d.size ? std::nullopt : content_position(d, first, static_cast<std::uint32_t>(n));
    if (!pos) {
        r.answer = error_answer(command, kFwErrorAddressRange);
        return r;
    }
    // The checksum is a 32-bit byte sum that wraps on overflow.
    std::uint32_t sum = 0;
    const std::uint8_t* p = state_.contents[dev].data() + *pos;
    for (std::uint64_t i = 0; i < n; ++i)
        sum += p[i];
    // The range is stored even when the sum mismatches, so READ_CHECKSUM can report the current
    // sum. The time charged is n/64 µs, for example 16384 µs for 1 MiB.
    checksum_range_ = ChecksumRange{first, last};
    r.extra_us = n / kChecksumBytesPerUs;
    if (sum != expected) {
        r.answer = error_answer(command, kFwErrorChecksumMismatch);
        return r;
    }
    Answer a(command, t::kAnswerDeviceCommand);
    a.u32(4, first).u32(8, last).u32(12, sum);
    r.answer = a.take();
    return r;
}

SimCamera::Reply SimCamera::read_checksum(std::uint16_t command) {
    Reply r;
    if (!open_device_) {
        r.answer = error_answer(command, kFwErrorNoDeviceOpen);
        return r;
    }
    if (!checksum_range_) {
        r.answer = error_answer(command, kFwErrorNoChecksumRange);
        return r;
    }
    const std::size_t dev = *open_device_;
    const DeviceConfig& d = config_.devices[dev];
    // The range was checked against the open device when it was stored, and every open, close and
    // boot drops it. The sum is recomputed from the current contents, so writes made since
    // WRITE_CHECKSUM are included.
    const std::size_t pos = checksum_range_->first - d.addr_offset;
    const std::size_t n = std::size_t{checksum_range_->last} - checksum_range_->first + 1;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += state_.contents[dev][pos + i];
    Answer a(command, t::kAnswerDeviceCommand);
    a.u32(4, checksum_range_->first).u32(8, checksum_range_->last).u32(12, sum);
    r.answer = a.take();
    r.extra_us = n / kChecksumBytesPerUs;
    return r;
}

SimCamera::Reply SimCamera::versions(std::uint16_t command, std::size_t block) {
    Reply r;
    const std::size_t count = listed_.size();
    const std::size_t first = block * t::kVersionsPerBlock;
    // Block 0 is always answered, even with no listed devices. A later block must begin inside the
    // listed range.
    if (block > 0 && first >= count) {
        r.answer = error_answer(command, kFwErrorParameter);
        return r;
    }
    Answer a(command, t::kAnswerFirmwareVersions);
    // The count is the total number of listed devices, not the number of entries in this block.
    a.u16(4, static_cast<std::uint16_t>(count));
    for (std::size_t j = 0; j < t::kVersionsPerBlock && first + j < count; ++j) {
        const std::size_t dev = listed_[first + j];
        const std::size_t off = t::kVersionEntriesOffset + j * t::kVersionEntrySize;
        a.text(off, config_.devices[dev].name, t::kVersionNameSize);
        const VersionTag& v = state_.reported[dev];
        // Each entry is the name field, then the minor and major version bytes at +16 and +17,
        // then the variant at +18, all taken from the versions computed at boot.
        a.u8(off + 16, v.minor).u8(off + 17, v.major).u16(off + 18, v.variant);
    }
    r.answer = a.take();
    return r;
}

SimCamera::Reply SimCamera::info_string(std::uint16_t command, std::uint32_t selector) {
    Reply r;
    // The text field is what remains after the 4-byte answer header and the checksum byte.
    constexpr std::size_t kTextField = t::kAnswerInfoString - 5;
    std::optional<std::string> text;
    // Selector 1 is the camera name. 0x10000 and 0x10001 name listed devices 0 and 1, and 0x20000
    // plus n names listed device n. An unknown selector or a missing device gives a parameter
    // error.
    if (selector == 1) {
        text = config_.name;
    } else if (selector == 0x10000 || selector == 0x10001) {
        if (const auto dev = listed_device(selector - 0x10000))
            text = config_.devices[*dev].info;
    } else if (selector >= 0x20000 && selector < 0x30000) {
        if (const auto dev = listed_device(selector - 0x20000))
            text = config_.devices[*dev].info;
    }
    if (!text) {
        r.answer = error_answer(command, kFwErrorParameter);
        return r;
    }
    Answer a(command, t::kAnswerInfoString);
    a.text(4, *text, kTextField);
    r.answer = a.take();
    return r;
}

SimCamera::Reply SimCamera::switch_boot_mode(std::uint16_t command,
                                             std::span<const std::uint8_t> req) {
    Reply r;
    const std::uint32_t target = t::get_u32(req.data() + 4);
    const std::uint32_t tick = t::get_u32(req.data() + 32);
    const std::uint32_t guard = t::get_u32(req.data() + 36);
    // The guard must match the value derived from the tick and the target. Any other guard is
    // refused before the target is looked at.
    if (guard != t::boot_switch_guard(tick, target)) {
        r.answer = error_answer(command, kFwErrorGuard);
        return r;
    }
    CameraMode mode;
    if (target == t::kSwitchTargetBootloader)
        mode = CameraMode::Bootloader;
    else if (target == t::kSwitchTargetApplication)
        mode = CameraMode::Application; // a trial start, validated or not
    else if (target == t::kSwitchTargetEither)
        mode = state_.app_valid ? CameraMode::Application : CameraMode::Bootloader;
    else {
        r.answer = error_answer(command, kFwErrorParameter);
        return r;
    }
    Answer a(command, t::kAnswerSwitchBootMode);
    a.u32(4,
          mode == CameraMode::Bootloader ? t::kSwitchStateBootloader : t::kSwitchStateApplication);
    r.answer = a.take();
    // The answer goes out first. execute then takes the camera offline for switch_ms and boots it
    // into the chosen mode.
    r.restart_ms = config_.timing.switch_ms;
    r.restart_mode = mode;
    return r;
}

SimCamera::Reply SimCamera::set_validation(std::uint16_t command,
                                           std::span<const std::uint8_t> req) {
    Reply r;
    const std::uint16_t status = t::get_u16(req.data() + 4);
    const std::uint16_t guard = t::get_u16(req.data() + 6);
    if (guard != t::kValidationGuard) {
        r.answer = error_answer(command, kFwErrorGuard);
        return r;
    }
    // Only status 0 or 1 is accepted. The flag is set when the status equals
    // kValidationStatusValid and cleared otherwise, and the change is visible at once without a
    // reboot.
    if (status > 1) {
        r.answer = error_answer(command, kFwErrorParameter);
        return r;
    }
    state_.app_valid = status == t::kValidationStatusValid;
    meta_dirty_ = true;
    Answer a(command, t::kAnswerValidation);
    a.u16(4, status);
    r.answer = a.take();
    return r;
}

} // namespace qvr::sim
