/*
 * Checks the free functions that each build one device command telegram, send it over a CCamUpdate
 * and interpret the answer. A ScriptedCamera records each request with its answer length and
 * timeout. The tests cover the byte layout of every request and the argument checks that stop a
 * call before anything is sent. They also cover how answers are copied into outputs on success and
 * failure, the guard word of the boot-mode switch, and the fallbacks of the open probe and the
 * bootloader query.
 */
#include "programmer/engine/DeviceCommands.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/programmer/engine/scripted_camera.h"

using namespace qvr;
using qvr::test::ScriptedCamera;
using qvr::test::SentTelegram;
namespace tg = qvr::telegram;

namespace {

// t.u32 reads these bytes as 0xEFBEADDE, so data goes into the request in the order given.
const std::uint8_t kData[4] = {0xDE, 0xAD, 0xBE, 0xEF};

// Every command's telegram: word, lengths, timeout and the parameter bytes.
TEST(DeviceCommands, RequestLayouts) {
    // Each case gives the expected command word, the request length (which must also appear at
    // offset 2), the answer length and timeout passed to the channel, and u32 parameters by
    // offset. Ranges go out as first and last address: 0x1000 with 4 bytes gives 0x1000..0x1003,
    // and 0x2000 with 16 gives 0x2000..0x200F. Write requests are 13 bytes plus the data: 17 for
    // four bytes, 14 for one.
    struct Case {
        const char* name;
        std::function<ErrorWord(CCamUpdate*)> call;
        std::uint16_t command;
        std::size_t length;
        int answer;
        std::uint32_t timeout;
        std::vector<std::pair<std::size_t, std::uint32_t>> u32s; // expected u32 parameters
    } cases[] = {
        {"CheckOpenDevice",
         [](CCamUpdate* c) { return CheckOpenDevice(c, 0x12345A03, 700); },
         0x5A03,
         13,
         17,
         700,
         {{4, 0}, {8, 0}}},
        {"CloseDevice",
         [](CCamUpdate* c) { return CloseDevice(c, 300); },
         0x0003,
         13,
         17,
         300,
         {{4, 0}, {8, 0}}},
        {"EraseFlash",
         [](CCamUpdate* c) { return EraseFlash(c, 5000); },
         0x1003,
         13,
         17,
         5000,
         {{4, 0}, {8, 0}}},
        {"EraseEEprom",
         [](CCamUpdate* c) { return EraseEEprom(c, 6000); },
         0x1503,
         13,
         17,
         6000,
         {{4, 0}, {8, 0}}},
        {"WriteFlash",
         [](CCamUpdate* c) { return WriteFlash(c, 0x1000, 4, kData, 1100); },
         0x1103,
         17,
         15,
         1100,
         {{4, 0x1000}, {8, 0x1003}, {12, 0xEFBEADDE}}},
        {"WriteEEprom",
         [](CCamUpdate* c) { return WriteEEprom(c, 0x20, 1, kData, 1200); },
         0x1703,
         14,
         15,
         1200,
         {{4, 0x20}, {8, 0x20}}},
        {"ReadFlash",
         [](CCamUpdate* c) {
             std::uint8_t d[16];
             return ReadFlash(c, 0x2000, 16, d, 1300);
         },
         0x1403,
         13,
         269,
         1300,
         {{4, 0x2000}, {8, 0x200F}}},
        {"ReadEEprom",
         [](CCamUpdate* c) {
             std::uint8_t d[256];
             return ReadEEprom(c, 0, 256, d, 1400);
         },
         0x1603,
         13,
         269,
         1400,
         {{4, 0}, {8, 0xFF}}},
        {"WriteChecksum",
         [](CCamUpdate* c) { return WriteChecksum(c, 0x100, 0x1FF, 0xABCD, 1500); },
         0x1B03,
         17,
         17,
         1500,
         {{4, 0x100}, {8, 0x1FF}, {12, 0xABCD}}},
        {"ReadChecksum",
         [](CCamUpdate* c) {
             std::uint32_t a, b, s;
             return ReadChecksum(c, &a, &b, &s, 1600);
         },
         0x1C03,
         5,
         17,
         1600,
         {}},
        {"SendRebootCamera",
         [](CCamUpdate* c) { return SendRebootCamera(c); },
         0x1704,
         5,
         272,
         200,
         {}},
        {"SetFWValidationStatus",
         [](CCamUpdate* c) { return SetFWValidationStatus(c, 1, 900); },
         0x1104,
         21,
         19,
         900,
         {{4, 0xA55A0001u}, {8, 0}, {12, 0}, {16, 0}}},
    };
    // CheckOpenDevice with device code 0x12345A03 sends command 0x5A03, the code's low 16 bits.
    // SendRebootCamera takes no timeout and uses 200. SetFWValidationStatus sends status 1 as
    // 0xA55A0001.
    for (const Case& c : cases) {
        ScriptedCamera cam;
        cam.Answer(c.command, 0);
        EXPECT_EQ(c.call(&cam), QVR_NOERROR) << c.name;
        ASSERT_EQ(cam.sent.size(), 1u) << c.name;
        const SentTelegram& t = cam.sent[0];
        EXPECT_EQ(t.command(), c.command) << c.name;
        EXPECT_EQ(t.request.size(), c.length) << c.name;
        // The request's own length field must match the number of bytes actually sent.
        EXPECT_EQ(t.u16(2), c.length) << c.name;
        EXPECT_EQ(t.answer_length, c.answer) << c.name;
        EXPECT_EQ(t.timeout, c.timeout) << c.name;
        for (const auto& [off, v] : c.u32s)
            EXPECT_EQ(t.u32(off), v) << c.name << " offset " << off;
    }
}

// A full 256-byte flash block gives a 269-byte request with the data from offset 12 and end
// address 0x10000 + 255 = 0x100FF.
TEST(DeviceCommands, WriteBlockCarriesTheData) {
    ScriptedCamera cam;
    cam.Answer(tg::WRITE_FLASH, 0);
    std::array<std::uint8_t, 256> data;
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(WriteFlash(&cam, 0x10000, 256, data.data(), 1000), QVR_NOERROR);
    const SentTelegram& t = cam.sent.at(0);
    ASSERT_EQ(t.request.size(), 269u);
    EXPECT_EQ(t.u32(8), 0x100FFu);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), t.request.begin() + 12));

    // Block sizes outside 1..256 and missing data never reach the camera.
    EXPECT_EQ(WriteFlash(&cam, 0, 0, data.data(), 1000), QVR_PROG_WRONGVALUE);
    EXPECT_EQ(WriteEEprom(&cam, 0, 257, data.data(), 1000), QVR_PROG_WRONGVALUE);
    EXPECT_EQ(WriteFlash(&cam, 0, 4, nullptr, 1000), QVR_PROG_WRONGVALUE);
    std::uint8_t d[4];
    EXPECT_EQ(ReadFlash(&cam, 0, 257, d, 1000), QVR_PROG_WRONGVALUE);
    EXPECT_EQ(ReadEEprom(&cam, 0, 4, nullptr, 1000), QVR_PROG_WRONGVALUE);
    // Only the valid write reached the camera; each rejected call returned before sending.
    EXPECT_EQ(cam.sent.size(), 1u);
}

// The handler sets every answer byte from offset 4 to its own index, so a copied byte's value
// names its answer offset, and flash[i] == 12 + i shows the data starts at answer byte 12. Only
// the 16 requested bytes are written, and the 0xAA bytes past them stay. ReadFlash copies even
// when the camera reports an error.
TEST(DeviceCommands, ReadFlashCopiesAnswerBytes12To27AlsoAfterAFailure) {
    for (ErrorWord err : {QVR_NOERROR, 0x80001033u}) {
        ScriptedCamera cam;
        auto fill = [err](const SentTelegram&, std::vector<std::uint8_t>& a) {
            for (std::size_t i = 4; i < a.size(); ++i)
                a[i] = static_cast<std::uint8_t>(i);
            return err;
        };
        cam.On(tg::READ_FLASH, fill);
        cam.On(tg::READ_EEPROM, fill);
        std::array<std::uint8_t, 20> flash;
        std::array<std::uint8_t, 20> eeprom;
        flash.fill(0xAA);
        eeprom.fill(0xAA);
        EXPECT_EQ(ReadFlash(&cam, 0x400, 16, flash.data(), 1000), err);
        EXPECT_EQ(ReadEEprom(&cam, 0x400, 16, eeprom.data(), 1000), err);
        for (std::size_t i = 0; i < 16; ++i) {
            EXPECT_EQ(flash[i], 12 + i) << i;
            // The EEPROM read copies only on success.
            EXPECT_EQ(eeprom[i], err ? 0xAA : 12 + i) << i;
        }
        for (std::size_t i = 16; i < 20; ++i) {
            EXPECT_EQ(flash[i], 0xAA);
            EXPECT_EQ(eeprom[i], 0xAA);
        }
    }
}

// Start, end and checksum come from answer offsets 4, 8 and 12. On a camera error all three
// outputs are set to 0, although the answer still holds values.
TEST(DeviceCommands, ReadChecksumOutputs) {
    ScriptedCamera cam;
    ErrorWord result = 0;
    cam.On(tg::READ_CHECKSUM, [&result](const SentTelegram&, std::vector<std::uint8_t>& a) {
        tg::put_u32(a.data() + 4, 0x11);
        tg::put_u32(a.data() + 8, 0x22);
        tg::put_u32(a.data() + 12, 0x33445566);
        return result;
    });
    std::uint32_t a = 9, b = 9, sum = 9;
    EXPECT_EQ(ReadChecksum(&cam, &a, &b, &sum, 1000), QVR_NOERROR);
    EXPECT_EQ(a, 0x11u);
    EXPECT_EQ(b, 0x22u);
    EXPECT_EQ(sum, 0x33445566u);
    result = 0x80001034u;
    EXPECT_EQ(ReadChecksum(&cam, &a, &b, &sum, 1000), 0x80001034u);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(sum, 0u);
}

// SwitchBootMode accepts the state word at answer offset 4 only if it matches the target:
// 0x1000000 for target 0x100 and 0x100000 for target 0x10. Any other state, including 0, gives the
// guard-answer error, and a camera error is returned as is. The 41-byte request carries the target
// at 4, zeros at 8..31, the send-time tick at 32, and at 36 the tick XOR target XOR
// kBootSwitchGuardConstant.
TEST(DeviceCommands, SwitchBootModeGuardAndState) {
    struct Case {
        std::uint32_t target;
        std::uint32_t state;
        ErrorWord camera;
        ErrorWord expected;
    } cases[] = {
        {0x100, 0x1000000, 0, QVR_NOERROR},
        {0x10, 0x100000, 0, QVR_NOERROR},
        {0x100, 0x100000, 0, QVR_ERROR_PROG_GUARD_ANSWER},
        {0x10, 0x1000000, 0, QVR_ERROR_PROG_GUARD_ANSWER},
        {0x10, 0, 0, QVR_ERROR_PROG_GUARD_ANSWER},
        {0x100, 0x1000000, 0x80001001u, 0x80001001u},
    };
    for (const Case& c : cases) {
        ScriptedCamera cam;
        cam.On(tg::SWITCH_BOOT_MODE, [&c](const SentTelegram&, std::vector<std::uint8_t>& a) {
            tg::put_u32(a.data() + 4, c.state);
            return c.camera;
        });
        const std::uint32_t before = platform::tick_count();
        EXPECT_EQ(SwitchBootMode(&cam, c.target), c.expected)
            << std::hex << c.target << " " << c.state;
        const std::uint32_t after = platform::tick_count();
        const SentTelegram& t = cam.sent.at(0);
        EXPECT_EQ(t.request.size(), 41u);
        EXPECT_EQ(t.answer_length, 33);
        EXPECT_EQ(t.timeout, 200u);
        EXPECT_EQ(t.u32(4), c.target);
        for (std::size_t off = 8; off < 32; ++off)
            EXPECT_EQ(t.request[off], 0) << off;
        const std::uint32_t tick = t.u32(32);
        // Unsigned differences keep this bound right even if the tick counter wraps between before
        // and after.
        EXPECT_LE(tick - before, after - before); // the tick of the moment of sending
        EXPECT_EQ(t.u32(36), tick ^ c.target ^ tg::kBootSwitchGuardConstant);
    }
}

// Device code 0x00010A03 gives open command 0x0A03. An open answer of 0x80001020 with any device
// byte counts as probe success, while an accepted open or another error fails. 0x80001052, again
// with any device byte, leads to a 7-byte PROBE_DEVICE_ACCESS request with u16 0 at offset 4 and
// the caller's timeout. Only a 0x80001020 answer to that request succeeds.
TEST(DeviceCommands, ProbeOpenSucceedsOnlyOnNotSupported) {
    constexpr ErrorWord kNone = 0xFFFFFFFF; // probe not expected
    struct Case {
        ErrorWord open;
        ErrorWord probe;
        ErrorWord expected;
    } cases[] = {
        {0x80001020u, kNone, QVR_NOERROR},
        {0x80331020u, kNone, QVR_NOERROR},                 // any device byte
        {QVR_NOERROR, kNone, QVR_ERROR_PROG_PROBE_FAILED}, // an accepted open is no probe
        {0x80332007u, kNone, QVR_ERROR_PROG_PROBE_FAILED},
        {0xC0001020u, kNone, QVR_ERROR_PROG_PROBE_FAILED}, // second flag matches nothing
        {0x80001052u, 0x80001020u, QVR_NOERROR},
        {0x80111052u, 0x80001020u, QVR_NOERROR},
        {0x80001052u, QVR_NOERROR, QVR_ERROR_PROG_PROBE_FAILED},
        {0x80001052u, 0x80001052u, QVR_ERROR_PROG_PROBE_FAILED},
    };
    for (const Case& c : cases) {
        ScriptedCamera cam;
        cam.Answer(0x0A03, c.open);
        if (c.probe != kNone)
            cam.Answer(tg::PROBE_DEVICE_ACCESS, c.probe);
        EXPECT_EQ(ProbeOpenDevice(&cam, 0x00010A03, 750), c.expected)
            << std::hex << c.open << " " << c.probe;
        ASSERT_EQ(cam.sent.size(), c.probe == kNone ? 1u : 2u) << std::hex << c.open;
        EXPECT_EQ(cam.sent[0].command(), 0x0A03);
        if (c.probe != kNone) {
            const SentTelegram& p = cam.sent[1];
            EXPECT_EQ(p.command(), tg::PROBE_DEVICE_ACCESS);
            EXPECT_EQ(p.request.size(), 7u);
            EXPECT_EQ(p.u16(4), 0u);
            EXPECT_EQ(p.answer_length, 7);
            EXPECT_EQ(p.timeout, 750u);
        }
    }
}

// A successful GET_BOOT_STATE reports bit 0 of the state at offset 4. Any boot-state error leads
// to a GET_CAMERA_DESCRIPTION request. In these cases a successful description gives in_boot 0,
// and a failing one gives in_boot 1 with the description's word returned.
TEST(DeviceCommands, IsBootloaderFallsBackToTheCameraDescription) {
    struct Case {
        ErrorWord boot;
        std::uint32_t state;
        ErrorWord description; // 0xFFFFFFFF: must not be asked
        ErrorWord expected;
        int in_boot;
    } cases[] = {
        {0, 0x1, 0xFFFFFFFF, 0, 1},
        {0, 0x0, 0xFFFFFFFF, 0, 0},
        {0, 0xFFFFFFFE, 0xFFFFFFFF, 0, 0}, // only bit 0 counts
        {0x80001020u, 0, 0, 0, 0},         // old firmware in its application
        {0x80332007u, 0, 0x80001020u, 0x80001020u, 1},
        {0x80332007u, 0, 0x80332015u, 0x80332015u, 1},
    };
    for (const Case& c : cases) {
        ScriptedCamera cam;
        cam.On(tg::GET_BOOT_STATE, [&c](const SentTelegram&, std::vector<std::uint8_t>& a) {
            tg::put_u32(a.data() + 4, c.state);
            return c.boot;
        });
        if (c.description != 0xFFFFFFFF)
            cam.Answer(tg::GET_CAMERA_DESCRIPTION, c.description);
        // The value -1 shows whether IsBootloader wrote the output at all.
        int in_boot = -1;
        EXPECT_EQ(IsBootloader(&cam, &in_boot), c.expected) << std::hex << c.boot;
        EXPECT_EQ(in_boot, c.in_boot) << std::hex << c.boot;
        ASSERT_EQ(cam.sent.size(), c.description == 0xFFFFFFFF ? 1u : 2u);
        EXPECT_EQ(cam.sent[0].answer_length, 9);
        EXPECT_EQ(cam.sent[0].timeout, 200u);
        if (cam.sent.size() == 2) {
            EXPECT_EQ(cam.sent[1].command(), tg::GET_CAMERA_DESCRIPTION);
            EXPECT_EQ(cam.sent[1].answer_length, 153);
            EXPECT_EQ(cam.sent[1].timeout, 200u);
        }
    }
}

// A null channel makes every function return prog_error(QVR_ERROR_NOT_ALLOWED); IsBootloader then
// sets in_boot to 1 and ReadChecksum zeroes its outputs. A null output pointer gives
// QVR_PROG_WRONGVALUE before anything is sent.
TEST(DeviceCommands, MissingChannelOrOutputs) {
    int in_boot = 0;
    std::uint32_t a = 5, b = 5, s = 5;
    std::uint8_t d[4];
    const ErrorWord no_channel = prog_error(QVR_ERROR_NOT_ALLOWED);
    EXPECT_EQ(CheckOpenDevice(nullptr, 1, 1), no_channel);
    EXPECT_EQ(ProbeOpenDevice(nullptr, 1, 1), no_channel);
    EXPECT_EQ(ReadFlash(nullptr, 0, 4, d, 1), no_channel);
    EXPECT_EQ(SwitchBootMode(nullptr, 0x100), no_channel);
    EXPECT_EQ(IsBootloader(nullptr, &in_boot), no_channel);
    EXPECT_EQ(in_boot, 1);
    EXPECT_EQ(ReadChecksum(nullptr, &a, &b, &s, 1), no_channel);
    EXPECT_EQ(a + b + s, 0u);
    ScriptedCamera cam;
    EXPECT_EQ(IsBootloader(&cam, nullptr), QVR_PROG_WRONGVALUE);
    EXPECT_EQ(ReadChecksum(&cam, &a, nullptr, &s, 1), QVR_PROG_WRONGVALUE);
    EXPECT_TRUE(cam.sent.empty());
}

} // namespace
