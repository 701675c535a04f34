/*
 * Checks how CProgrammer reads per-device firmware versions and the camera's identity through a
 * ScriptedCamera, which answers telegrams from registered handlers and records each one sent in
 * cam.sent. FillBlock builds version answers from a list of fake devices, ten per block.
 * ServeVersions serves them for the extended command, which takes a block number, and for the
 * plain one, which always answers block 0. Each test attaches the camera with SetCamera and clears
 * the recorded telegrams. It then checks the returned error word, the DeviceVersion fields and the
 * telegrams that went out.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "programmer/engine/CProgrammer.h"
#include "tests/programmer/engine/scripted_camera.h"

using namespace qvr;
using qvr::test::ScriptedCamera;
using qvr::test::SentTelegram;
namespace tg = qvr::telegram;

namespace {

// One entry of a version answer as the fake camera reports it; name is copied without a terminator
// and must fit the 16 bytes before minor.
struct FakeDevice {
    std::string name;
    std::uint8_t minor, major;
    std::uint16_t variant;
};

// A camera reporting `devices` through the version commands: device k has
// version k.(k + 10) and variant 0x100 + k.
std::vector<FakeDevice> Devices(int n) {
    std::vector<FakeDevice> d;
    // For k = 12 this gives name "dev12", minor 22, major 12 and variant 0x10C, the values the
    // first test expects.
    for (int k = 0; k < n; ++k)
        d.push_back({"dev" + std::to_string(k), static_cast<std::uint8_t>(k + 10),
                     static_cast<std::uint8_t>(k), static_cast<std::uint16_t>(0x100 + k)});
    return d;
}

// Writes one version answer: the reported device count as u16 at offset 4, then up to ten 20-byte
// entries from offset 6 for devices block*10 to block*10+9. Each entry holds the name at 0, minor
// at 16, major at 17 and variant at 18. The loop stops at the end of devs, so the last block may
// hold fewer than ten entries.
void FillBlock(std::vector<std::uint8_t>& a, const std::vector<FakeDevice>& devs,
               std::size_t reported, std::size_t block) {
    tg::put_u16(a.data() + 4, static_cast<std::uint16_t>(reported));
    for (std::size_t j = 0; j < 10 && block * 10 + j < devs.size(); ++j) {
        const FakeDevice& d = devs[block * 10 + j];
        // Entry j = 2 of block 1 is device 12 and starts at answer offset 6 + 40 = 46.
        std::uint8_t* e = a.data() + 6 + 20 * j;
        std::memcpy(e, d.name.data(), d.name.size());
        e[16] = d.minor;
        e[17] = d.major;
        tg::put_u16(e + 18, d.variant);
    }
}

// Registers the version handlers. The SIZE_MAX sentinel makes reported the real device count, and
// a larger value makes the camera claim devices it never lists. With ext false only the plain
// command is served.
void ServeVersions(ScriptedCamera& cam, const std::vector<FakeDevice>& devs, bool ext = true,
                   std::size_t reported = SIZE_MAX) {
    if (reported == SIZE_MAX)
        reported = devs.size();
    if (ext)
        cam.On(tg::GET_FIRMWARE_VERSIONS_EXT,
               [devs, reported](const SentTelegram& t, std::vector<std::uint8_t>& a) {
                   // The extended request carries the block number in byte 4.
                   FillBlock(a, devs, reported, t.request[4]);
                   return QVR_NOERROR;
               });
    cam.On(tg::GET_FIRMWARE_VERSIONS,
           [devs, reported](const SentTelegram&, std::vector<std::uint8_t>& a) {
               // The plain command has no block byte, so it always answers with the first ten
               // devices.
               FillBlock(a, devs, reported, 0);
               return QVR_NOERROR;
           });
}

// Device 12 lives in block 1 (12 / 10), so the engine asks block 0, does not find it there, then
// asks block 1; each request is 6 bytes with the block in byte 4.
TEST(CameraVersions, DeviceTwelveOfFifteenComesFromBlockOne) {
    ScriptedCamera cam;
    ServeVersions(cam, Devices(15));
    CProgrammer prog;
    prog.SetCamera(&cam);
    // Drops the telegrams SetCamera sent itself, so the counts below cover only the version
    // requests.
    cam.sent.clear();

    DeviceVersion v;
    ASSERT_EQ(prog.GetCameraDeviceVersion(12, &v), QVR_NOERROR);
    EXPECT_EQ(v.bMajorRev, 12);
    EXPECT_EQ(v.bMinorRev, 22);
    EXPECT_EQ(v.wVariant, 0x10C);
    EXPECT_EQ(v.wYear, 0); // only minor, major and variant come from the camera
    ASSERT_EQ(cam.sent.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(cam.sent[i].command(), tg::GET_FIRMWARE_VERSIONS_EXT);
        EXPECT_EQ(cam.sent[i].request.size(), 6u);
        EXPECT_EQ(cam.sent[i].request[4], i);
        EXPECT_EQ(cam.sent[i].answer_length, 207);
        EXPECT_EQ(cam.sent[i].timeout, 200u);
    }

    // Device 3 is in the first block: one telegram.
    cam.sent.clear();
    ASSERT_EQ(prog.GetCameraDeviceVersion(3, &v), QVR_NOERROR);
    EXPECT_EQ(v.bMajorRev, 3);
    EXPECT_EQ(cam.sent.size(), 1u);

    // Device 15 does not exist: every block is asked, then "not found".
    cam.sent.clear();
    // Preset fields show that a failed lookup overwrites the output: variant becomes 0xFFFF and
    // major 0.
    v.wVariant = 7;
    v.bMajorRev = 7;
    EXPECT_EQ(prog.GetCameraDeviceVersion(15, &v), QVR_ERROR_PROG_DEVICE_NOT_FOUND);
    EXPECT_EQ(v.wVariant, 0xFFFF);
    EXPECT_EQ(v.bMajorRev, 0);
    EXPECT_EQ(cam.sent.size(), 2u);
}

// The extended command fails with a word carrying every bit of 0x80001020, so the engine resends
// the plain 5-byte request without a block byte and reads block 0; device 2 then gives variant
// 0x102.
TEST(CameraVersions, OlderFirmwareFallsBackToThePlainCommand) {
    ScriptedCamera cam;
    ServeVersions(cam, Devices(4), /*ext=*/false);
    cam.Answer(tg::GET_FIRMWARE_VERSIONS_EXT, 0x80111020u); // all bits of 0x80001020 set
    CProgrammer prog;
    prog.SetCamera(&cam);
    cam.sent.clear();
    DeviceVersion v;
    ASSERT_EQ(prog.GetCameraDeviceVersion(2, &v), QVR_NOERROR);
    EXPECT_EQ(v.wVariant, 0x102);
    ASSERT_EQ(cam.sent.size(), 2u);
    EXPECT_EQ(cam.sent[1].command(), tg::GET_FIRMWARE_VERSIONS);
    EXPECT_EQ(cam.sent[1].request.size(), 5u);
    EXPECT_EQ(cam.sent[1].answer_length, 207);
}

TEST(CameraVersions, ErrorsAreTheResult) {
    // Any other block error ends the lookup with that word and leaves the output's variant at
    // 0xFFFF. A failure at block 0 sends one telegram; a failure at block 1 while looking for
    // device 12 sends two.
    struct Case {
        ErrorWord ext0, ext1;
        std::uint32_t dev;
        ErrorWord expected;
        std::size_t sent;
    } cases[] = {
        {0x80332007u, 0, 0, 0x80332007u, 1},  // no fallback for other errors
        {0, 0x80332015u, 12, 0x80332015u, 2}, // a later block fails
    };
    for (const Case& c : cases) {
        ScriptedCamera cam;
        const auto devs = Devices(15);
        cam.On(tg::GET_FIRMWARE_VERSIONS_EXT,
               [&c, devs](const SentTelegram& t, std::vector<std::uint8_t>& a) {
                   FillBlock(a, devs, devs.size(), t.request[4]);
                   // Block 0 answers with ext0 and every later block with ext1; the devices are
                   // filled either way.
                   return t.request[4] == 0 ? c.ext0 : c.ext1;
               });
        CProgrammer prog;
        prog.SetCamera(&cam);
        cam.sent.clear();
        DeviceVersion v;
        EXPECT_EQ(prog.GetCameraDeviceVersion(c.dev, &v), c.expected);
        EXPECT_EQ(v.wVariant, 0xFFFF);
        EXPECT_EQ(cam.sent.size(), c.sent);
    }
    // Without a camera the lookup fails at once with its own fixed word and still resets the
    // output.
    CProgrammer none;
    DeviceVersion v;
    EXPECT_EQ(none.GetCameraDeviceVersion(0, &v), 0xA0114002u);
    EXPECT_EQ(v.wVariant, 0xFFFF);
}

// The camera claims 0xFFFF devices but lists three. The block number is a single request byte, so
// the engine stops after blocks 0 to 255 and reports not found instead of asking for the 6554
// blocks the claim would need.
TEST(CameraVersions, ACameraClaimingManyDevicesIsNotFollowedForever) {
    ScriptedCamera cam;
    ServeVersions(cam, Devices(3), true, 0xFFFF);
    CProgrammer prog;
    prog.SetCamera(&cam);
    cam.sent.clear();
    DeviceVersion v;
    EXPECT_EQ(prog.GetCameraDeviceVersion(60000, &v), QVR_ERROR_PROG_DEVICE_NOT_FOUND);
    EXPECT_EQ(cam.sent.size(), 256u); // one telegram per one-byte block number
}

TEST(CameraIdentity, SetCameraReadsTypeSubtypeAndSerial) {
    // SetCamera asks GET_CAMERA_TYPE only after the boot-state and description checks pass, and a
    // not-supported answer with any device byte counts as passing. Any other description error
    // skips the type request. That case and a failing type request both leave type, subtype and
    // serial at 0. The variant stays 0 in every case.
    struct Case {
        ErrorWord boot;        // GET_BOOT_STATE
        ErrorWord description; // GET_CAMERA_DESCRIPTION
        ErrorWord type;        // GET_CAMERA_TYPE
        bool identity_read;
    } cases[] = {
        {0, 0, 0, true},
        {0x80001020u, 0x80001020u, 0, true}, // "not supported" counts as success
        {0x80001020u, 0x80331020u, 0, true},
        {0x80001020u, 0x80332007u, 0, false},
        {0, 0, 0x80332007u, false},
    };
    for (const Case& c : cases) {
        ScriptedCamera cam;
        cam.On(tg::GET_BOOT_STATE,
               [&c](const SentTelegram&, std::vector<std::uint8_t>&) { return c.boot; });
        cam.Answer(tg::GET_CAMERA_DESCRIPTION, c.description);
        // Type answer layout: type u16 at 4, subtype u16 at 6, serial u32 at 8.
        cam.On(tg::GET_CAMERA_TYPE, [&c](const SentTelegram&, std::vector<std::uint8_t>& a) {
            tg::put_u16(a.data() + 4, 0x1234);
            tg::put_u16(a.data() + 6, 0x0005);
            tg::put_u32(a.data() + 8, 4711);
            return c.type;
        });
        CProgrammer prog;
        prog.SetCamera(&cam);
        EXPECT_EQ(prog.GetCamera(), &cam);
        EXPECT_EQ(prog.GetCamType(), c.identity_read ? 0x1234 : 0)
            << std::hex << c.boot << " " << c.description;
        EXPECT_EQ(prog.GetCamSubtype(), c.identity_read ? 5 : 0);
        EXPECT_EQ(prog.GetCamSerial(), c.identity_read ? 4711u : 0u);
        EXPECT_EQ(prog.GetCamVariant(), 0);
        // When the type request is made, it is the last telegram SetCamera sends.
        const bool type_asked =
            !cam.sent.empty() && cam.sent.back().command() == tg::GET_CAMERA_TYPE;
        EXPECT_EQ(type_asked, c.identity_read || c.type != 0);
        if (type_asked) {
            EXPECT_EQ(cam.sent.back().answer_length, 23);
            EXPECT_EQ(cam.sent.back().timeout, 200u);
        }
    }
}

// Attaching nullptr clears the camera pointer and the identity read from the previous camera.
TEST(CameraIdentity, DetachingClearsTheIdentity) {
    ScriptedCamera cam;
    cam.Answer(tg::GET_BOOT_STATE, 0);
    cam.On(tg::GET_CAMERA_TYPE, [](const SentTelegram&, std::vector<std::uint8_t>& a) {
        tg::put_u16(a.data() + 4, 7);
        tg::put_u32(a.data() + 8, 99);
        return QVR_NOERROR;
    });
    CProgrammer prog;
    prog.SetCamera(&cam);
    ASSERT_EQ(prog.GetCamSerial(), 99u);
    prog.SetCamera(nullptr);
    EXPECT_EQ(prog.GetCamera(), nullptr);
    EXPECT_EQ(prog.GetCamType(), 0);
    EXPECT_EQ(prog.GetCamSerial(), 0u);
}

} // namespace
