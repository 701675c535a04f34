// A small camera for the firmware model tests, and helpers that speak to it
// with real telegrams on a made-up clock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/qvr_telegram.h"
#include "sim/camera/camera.h"
#include "sim/camera/version_record.h"

namespace qvr::sim::testing {

namespace t = qvr::telegram;

inline DeviceConfig make_device(const std::string& name, std::uint32_t devcode, DeviceKind kind,
                                std::uint32_t size, VersionTag version) {
    DeviceConfig d;
    d.name = name;
    d.devcode = devcode;
    d.kind = kind;
    d.size = size;
    d.version = version;
    d.erase_ms = 1000;
    d.write_us = 500;
    d.info = name + " text";
    d.initial = std::make_shared<const std::vector<std::uint8_t>>(
        make_sample_content(d, size / 2, 7, false));
    return d;
}

// fpga: 64 KiB flash, boot loader only, needs validation, marker version V02.10
// mcu:  4 KiB flash at 0x08000000, version record at content offset 0x200
// eeprom: 2 KiB EEPROM
// pll: 256-byte EEPROM without a version list entry
inline CameraConfig small_camera() {
    CameraConfig c;
    c.serial = 4711;
    c.type = 0x1340;
    c.subtype = 2;
    c.variant = 3;
    c.name = "test camera";
    c.interface_type = 3;
    c.board = 0;
    c.timing = Timing{100, 50, 3000, 2000};
    DeviceConfig fpga = make_device("fpga", 0x00010203, DeviceKind::Flash, 0x10000, {10, 2, 3});
    fpga.bootloader_only = true;
    fpga.needs_validation = true;
    fpga.erase_ms = 5000;
    fpga.initial = std::make_shared<const std::vector<std::uint8_t>>(
        make_sample_content(fpga, 0x8000, 7, false));
    DeviceConfig mcu = make_device("mcu", 0x00010303, DeviceKind::Flash, 0x1000, {7, 1, 3});
    mcu.addr_offset = 0x08000000;
    mcu.version_source = VersionSource::Offset;
    mcu.version_offset = 0x200;
    mcu.initial = std::make_shared<const std::vector<std::uint8_t>>(
        make_sample_content(mcu, 0x800, 9, false));
    DeviceConfig eeprom = make_device("eeprom", 0x00010403, DeviceKind::Eeprom, 0x800, {2, 1, 3});
    DeviceConfig pll = make_device("pll", 0x00010503, DeviceKind::Eeprom, 0x100, {0, 1, 0});
    pll.listed = false;
    c.devices = {fpga, mcu, eeprom, pll};
    c.fingerprint = "small";
    return c;
}

constexpr std::uint16_t kOpenFpga = 0x0203;
constexpr std::uint16_t kOpenMcu = 0x0303;
constexpr std::uint16_t kOpenEeprom = 0x0403;
constexpr std::uint32_t kMcuBase = 0x08000000;

/// A camera on a made-up clock: every call advances time to when the
/// previous answer was due, as a sender that waits for its answers would.
class Bench {
public:
    explicit Bench(CameraConfig config = small_camera(), double scale = 1.0)
        : camera(std::move(config), scale) {}

    Outcome send(t::Request r) {
        r.seal();
        return send_raw(std::vector<std::uint8_t>(r.data(), r.data() + r.size()));
    }
    Outcome send_raw(const std::vector<std::uint8_t>& bytes) {
        Outcome o = camera.execute(bytes, now);
        if (o.kind == Outcome::Kind::Answer)
            now = o.ready_at;
        return o;
    }

    // Requests of the programmer's command table.
    static t::Request plain(std::uint16_t cmd) { return t::Request(cmd, 5); }
    static t::Request device_op(std::uint16_t cmd) { return t::Request(cmd, 13); }
    static t::Request write(std::uint16_t cmd, std::uint32_t addr,
                            const std::vector<std::uint8_t>& data) {
        t::Request r(cmd, 13 + data.size());
        r.u32(4, addr).u32(8, addr + static_cast<std::uint32_t>(data.size()) - 1).bytes(12, data);
        return r;
    }
    static t::Request read(std::uint16_t cmd, std::uint32_t addr, std::uint32_t n) {
        t::Request r(cmd, 13);
        r.u32(4, addr).u32(8, addr + n - 1);
        return r;
    }
    static t::Request switch_mode(std::uint32_t target, std::uint32_t tick = 0x12345678) {
        t::Request r(t::SWITCH_BOOT_MODE, 41);
        r.u32(4, target).u32(32, tick).u32(36, t::boot_switch_guard(tick, target));
        return r;
    }
    static t::Request validate(std::uint16_t status = 1,
                               std::uint16_t guard = t::kValidationGuard) {
        t::Request r(t::SET_FW_VALIDATION_STATUS, 21);
        r.u16(4, status).u16(6, guard);
        return r;
    }
    static t::Request versions_ext(std::uint8_t block) {
        t::Request r(t::GET_FIRMWARE_VERSIONS_EXT, 6);
        r.u8(4, block);
        return r;
    }
    static t::Request info(std::uint32_t selector) {
        t::Request r(t::GET_INFO_STRING, 9);
        r.u32(4, selector);
        return r;
    }

    /// Sends and expects a good answer of `length` bytes; returns it.
    std::vector<std::uint8_t> good(t::Request r, std::size_t length) {
        const std::uint16_t cmd = r.command();
        const Outcome o = send(std::move(r));
        EXPECT_EQ(o.kind, Outcome::Kind::Answer);
        EXPECT_EQ(o.answer.size(), length) << "command 0x" << std::hex << cmd;
        if (o.answer.size() >= 5) {
            EXPECT_EQ(t::classify_answer(cmd, t::command_of(o.answer)), t::AnswerKind::Good)
                << "command 0x" << std::hex << cmd << " error 0x"
                << t::answer_error_word(cmd, o.answer);
            EXPECT_EQ(t::length_of(o.answer), o.answer.size());
            EXPECT_TRUE(t::checksum_ok(o.answer));
        }
        // Callers read fields at fixed offsets: keep that safe after a failure.
        std::vector<std::uint8_t> a = o.answer;
        a.resize(std::max(a.size(), length));
        return a;
    }
    /// Sends and returns the error word of the answer (0 for a good answer).
    ErrorWord error(t::Request r) {
        const std::uint16_t cmd = r.command();
        const Outcome o = send(std::move(r));
        EXPECT_EQ(o.kind, Outcome::Kind::Answer);
        EXPECT_TRUE(t::checksum_ok(o.answer));
        return t::answer_error_word(cmd, o.answer);
    }

    /// Waits (on the made-up clock) until the camera is back after a restart.
    void wait_until_back(Micros limit_us = 60'000'000) {
        const Micros end = now + limit_us;
        while (!camera.reachable(now) && now < end)
            now += 1000;
        ASSERT_TRUE(camera.reachable(now));
    }

    void open(std::uint16_t word) { good(device_op(word), t::kAnswerDeviceCommand); }
    void close() { good(device_op(t::CLOSE_DEVICE), t::kAnswerDeviceCommand); }
    VersionTag reported(std::size_t device) const { return camera.state().reported[device]; }
    CameraMode mode() const { return camera.state().mode; }

    SimCamera camera;
    Micros now = 1'000'000;
};

/// Content bytes with a "QVRV" version record at the start.
inline std::vector<std::uint8_t> image_with_version(VersionTag v, std::size_t size = 64) {
    std::vector<std::uint8_t> img(size, 0x5A);
    std::copy(std::begin(kVersionMarker), std::end(kVersionMarker), img.begin());
    put_device_version(img.data() + 4, v);
    return img;
}

} // namespace qvr::sim::testing
