// The firmware model of a simulated camera, spoken to with telegrams on a
// made-up clock.
#include <numeric>

#include "sim/camera/firmware_errors.h"
#include "tests/sim/camera_fixture.h"

namespace qvr::sim::testing {
namespace {

// --- Identity ---------------------------------------------------------------

TEST(CameraModel, IdentityAnswers) {
    Bench b;
    // The type answer carries small_camera()'s type 0x1340, subtype 2, serial 4711 and variant 3
    // at offsets 4, 6, 8 and 12; good() pads short answers, so these reads stay in range even
    // after a failed check.
    const auto type = b.good(Bench::plain(t::GET_CAMERA_TYPE), t::kAnswerCameraType);
    EXPECT_EQ(t::get_u16(&type[4]), 0x1340);
    EXPECT_EQ(t::get_u16(&type[6]), 2);
    EXPECT_EQ(t::get_u32(&type[8]), 4711u);
    EXPECT_EQ(t::get_u16(&type[12]), 3); // variant

    // The description repeats the serial at offset 8 and holds the camera name as a
    // zero-terminated string from offset 22.
    const auto desc = b.good(Bench::plain(t::GET_CAMERA_DESCRIPTION), t::kAnswerCameraDescription);
    EXPECT_EQ(t::get_u32(&desc[8]), 4711u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&desc[22]), "test camera");

    // Selector 1 asks for the camera name. In the device rows, the upper 16 bits match the device
    // kind (1 for the flash devices fpga and mcu, 2 for the EEPROMs) and the lower 16 bits match
    // the device's position in small_camera(). So 0x10002 pairs position 2 with the wrong kind and
    // gets a parameter error.
    struct Case {
        std::uint32_t selector;
        const char* text; // nullptr: parameter error
    } cases[] = {
        {1, "test camera"},       {0x10000, "fpga text"}, {0x10001, "mcu text"},
        {0x20002, "eeprom text"}, {0x20003, nullptr}, // pll has no list entry
        {0x10002, nullptr},       {0, nullptr},           {2, nullptr},
    };
    for (const Case& c : cases) {
        if (c.text) {
            const auto a = b.good(Bench::info(c.selector), t::kAnswerInfoString);
            EXPECT_STREQ(reinterpret_cast<const char*>(&a[4]), c.text) << c.selector;
        } else {
            EXPECT_EQ(b.error(Bench::info(c.selector)), kFwErrorParameter) << c.selector;
        }
    }
}

TEST(CameraModel, BootStateTellsModeAndValidation) {
    Bench b;
    auto a = b.good(Bench::plain(t::GET_BOOT_STATE), t::kAnswerBootState);
    EXPECT_EQ(t::get_u32(&a[4]), 2u); // application, validated
    // The switch answers first and then restarts the camera, so wait_until_back() must run before
    // the next request, or that request would find the camera unreachable.
    b.good(Bench::switch_mode(t::kSwitchTargetBootloader), t::kAnswerSwitchBootMode);
    b.wait_until_back();
    a = b.good(Bench::plain(t::GET_BOOT_STATE), t::kAnswerBootState);
    // Only the boot-loader bit is compared here; the other bits of the state word are left
    // unchecked.
    EXPECT_EQ(t::get_u32(&a[4]) & t::kBootStateBootloaderBit, 1u);
}

// --- Every command of the programmer's table: lengths and checksums ---------

TEST(CameraModel, EveryProgrammerCommandAnswersWithItsLength) {
    // The fpga flash can only be opened from the boot loader, so the whole table runs after a
    // switch and a restart.
    Bench b;
    b.good(Bench::switch_mode(t::kSwitchTargetBootloader), t::kAnswerSwitchBootMode);
    b.wait_until_back();
    // Each expected length is the full answer size in bytes; good() also checks the length field
    // and checksum of every answer.
    b.good(Bench::plain(t::GET_CAMERA_TYPE), 23);
    b.good(Bench::plain(t::GET_CAMERA_DESCRIPTION), 153);
    b.good(Bench::plain(t::GET_BOOT_STATE), 9);
    b.good(Bench::versions_ext(0), 207);
    b.good(Bench::plain(t::GET_FIRMWARE_VERSIONS), 207);
    b.good(Bench::info(1), 45);
    b.good(Bench::device_op(kOpenFpga), 17);
    // A bare 7-byte probe with no fields filled in; with the fpga open in the boot loader it
    // answers good, unlike its refusal in application mode with nothing open.
    t::Request probe(t::PROBE_DEVICE_ACCESS, 7);
    b.good(probe, 7);
    b.good(Bench::device_op(t::ERASEFLASH), 17);
    // The fpga has no address offset, so address 0 is content position 0; the erase just before
    // makes every byte 0xFF, so the 0x12 bytes land unchanged.
    b.good(Bench::write(t::WRITE_FLASH, 0, std::vector<std::uint8_t>(256, 0x12)), 15);
    b.good(Bench::read(t::READ_FLASH, 0, 256), 269);
    // The range 0 to 255 with sum 256 × 0x12 = 4608 matches the byte sum of the block just
    // written, so the request is accepted.
    t::Request sum(t::WRITE_CHECKSUM, 17);
    sum.u32(4, 0).u32(8, 255).u32(12, 256 * 0x12);
    b.good(sum, 17);
    b.good(Bench::plain(t::READ_CHECKSUM), 17);
    // Only one device may be open at a time, so the fpga is closed before the EEPROM is opened.
    b.close();
    b.open(kOpenEeprom);
    b.good(Bench::device_op(t::ERASE_EEPROM), 17);
    b.good(Bench::write(t::WRITE_EEPROM, 0, {1, 2, 3}), 15);
    // A read answer is 269 bytes whatever the block size, here 3 bytes.
    b.good(Bench::read(t::READ_EEPROM, 0, 3), 269);
    b.close();
    b.good(Bench::validate(), 19);
    b.good(Bench::plain(t::REBOOT_CAMERA), 272);
}

// --- Error answers ------------------------------------------------------------

TEST(CameraModel, CommandsOutOfOrderGetErrorWords) {
    Bench b; // application mode, nothing open
    EXPECT_EQ(b.error(Bench::device_op(t::CLOSE_DEVICE)), kFwErrorNoDeviceOpen);
    EXPECT_EQ(b.error(Bench::device_op(t::ERASEFLASH)), kFwErrorNoDeviceOpen);
    EXPECT_EQ(b.error(Bench::write(t::WRITE_FLASH, kMcuBase, {1})), kFwErrorNoDeviceOpen);
    EXPECT_EQ(b.error(Bench::read(t::READ_EEPROM, 0, 1)), kFwErrorNoDeviceOpen);
    EXPECT_EQ(b.error(Bench::plain(t::READ_CHECKSUM)), kFwErrorNoDeviceOpen);
    // The probe is refused in application mode with nothing open.
    EXPECT_EQ(b.error(t::Request(t::PROBE_DEVICE_ACCESS, 7)), kFwErrorProbeRefused);
    // The FPGA flash needs the boot loader.
    EXPECT_EQ(b.error(Bench::device_op(kOpenFpga)), kFwErrorWrongMode);

    // Unlike the fpga, the mcu flash is not limited to the boot loader, so it opens in application
    // mode.
    b.open(kOpenMcu);
    EXPECT_EQ(b.error(Bench::device_op(kOpenEeprom)), kFwErrorOtherDeviceOpen);
    b.open(kOpenMcu); // opening the open device again is fine
    // EEPROM commands on the open flash device are refused, whether erase or read.
    EXPECT_EQ(b.error(Bench::device_op(t::ERASE_EEPROM)), kFwErrorDeviceKind);
    EXPECT_EQ(b.error(Bench::read(t::READ_EEPROM, kMcuBase, 4)), kFwErrorDeviceKind);
    // READ_CHECKSUM needs an accepted WRITE_CHECKSUM range first, and none has been sent since
    // this open.
    EXPECT_EQ(b.error(Bench::plain(t::READ_CHECKSUM)), kFwErrorNoChecksumRange);

    // The mcu flash spans device addresses 0x08000000 to 0x08000FFF. Each row gives start, byte
    // count and expected error, with 0 meaning good. For example, kMcuBase + 0x1000 - 255 with 256
    // bytes ends at kMcuBase + 0x1000, one byte past the last.
    struct Range {
        std::uint32_t addr, n;
        ErrorWord error;
    } ranges[] = {
        {kMcuBase, 256, 0},
        {kMcuBase + 0x1000 - 256, 256, 0},
        {kMcuBase + 0x1000 - 255, 256, kFwErrorAddressRange}, // one past the end
        {kMcuBase - 1, 1, kFwErrorAddressRange},
        {0, 16, kFwErrorAddressRange}, // content position without the offset
        {0xFFFFFF00u, 256, kFwErrorAddressRange},
    };
    // Each range is tried for both read and write. The writes use 0xFF, which leaves flash bits as
    // they are, so the good rows do not change the content.
    for (const Range& r : ranges) {
        EXPECT_EQ(b.error(Bench::read(t::READ_FLASH, r.addr, r.n)), r.error) << std::hex << r.addr;
        EXPECT_EQ(
            b.error(Bench::write(t::WRITE_FLASH, r.addr, std::vector<std::uint8_t>(r.n, 0xFF))),
            r.error)
            << std::hex << r.addr;
    }
    // Blocks of 0 or more than 256 bytes.
    t::Request big(t::READ_FLASH, 13);
    // An end address of kMcuBase + 256 asks for 257 bytes, one more than a block may hold.
    big.u32(4, kMcuBase).u32(8, kMcuBase + 256);
    EXPECT_EQ(b.error(big), kFwErrorParameter);
    t::Request backwards(t::READ_FLASH, 13);
    backwards.u32(4, kMcuBase + 8).u32(8, kMcuBase);
    EXPECT_EQ(b.error(backwards), kFwErrorParameter);
    // A write whose data length disagrees with its address range.
    t::Request short_write(t::WRITE_FLASH, 13 + 4);
    // The telegram has room for 4 data bytes (13 + 4), while the address range asks for 8.
    short_write.u32(4, kMcuBase).u32(8, kMcuBase + 7);
    EXPECT_EQ(b.error(short_write), kFwErrorLength);
    b.close();
    EXPECT_EQ(b.error(Bench::device_op(t::CLOSE_DEVICE)), kFwErrorNoDeviceOpen);
}

TEST(CameraModel, MalformedTelegramsAndUnknownCommands) {
    Bench b;
    // raw places a chosen command and length field in a zeroed buffer of any size, so length field
    // and real size can disagree on purpose.
    auto raw = [](std::uint16_t cmd, std::uint16_t length_field, std::size_t size) {
        std::vector<std::uint8_t> v(size, 0);
        t::put_u16(v.data(), cmd);
        t::put_u16(v.data() + 2, length_field);
        // Sealing happens only when the length field is at least 5 and no larger than the buffer,
        // so seal never reaches past the vector; otherwise the bytes stay zero.
        if (length_field >= 5 && length_field <= size)
            t::seal(std::span(v.data(), length_field));
        return v;
    };
    // The command for decoding the error word comes from the first two request bytes, since these
    // raw requests have no Request object.
    auto error_of = [&](const std::vector<std::uint8_t>& req) {
        const Outcome o = b.send_raw(req);
        EXPECT_EQ(o.kind, Outcome::Kind::Answer);
        EXPECT_TRUE(t::checksum_ok(o.answer));
        return t::answer_error_word(t::get_u16(req.data()), o.answer);
    };
    EXPECT_EQ(error_of(raw(t::GET_CAMERA_TYPE, 6, 5)), kFwErrorLength);
    // The length field says 5 while 6 bytes arrive, so the extra byte is a length error too.
    EXPECT_EQ(error_of(raw(t::GET_CAMERA_TYPE, 5, 6)), kFwErrorLength);
    // Field and size agree at 6, yet GET_CAMERA_TYPE is only accepted with 5 bytes.
    EXPECT_EQ(error_of(raw(t::GET_CAMERA_TYPE, 6, 6)), kFwErrorLength); // fixed-size command
    auto bad_sum = raw(t::GET_CAMERA_TYPE, 5, 5);
    // Flipping the low bit of the last byte of a sealed 5-byte telegram breaks the checksum, while
    // length and command stay right.
    bad_sum[4] ^= 0x01;
    EXPECT_EQ(error_of(bad_sum), kFwErrorChecksum);
    for (std::uint16_t unknown : {0x0001, 0x0A14, 0x7F3F, 0x0603})
        EXPECT_EQ(error_of(raw(unknown, 5, 5)), QVR_ERROR_FIRMWARE_NOT_SUPPORTED) << unknown;
    // Too short to hold a header: still an error answer, no crash.
    EXPECT_EQ(b.send_raw({0x10}).kind, Outcome::Kind::Answer);
    // Even an empty buffer gets an answer.
    EXPECT_EQ(b.send_raw({}).kind, Outcome::Kind::Answer);
}

// --- Programming semantics ----------------------------------------------------

TEST(CameraModel, FlashBitsOnlyClearWhileEepromOverwrites) {
    Bench b;
    b.open(kOpenMcu);
    b.good(Bench::device_op(t::ERASEFLASH), 17);
    // Flash writes AND new data into old bytes. From erased 0xFF, the first write gives 0x0F 0xFF
    // 0x3C, and the second write ANDs in 0xF0 0xA5 0xFF, giving 0x00 0xA5 0x3C.
    b.good(Bench::write(t::WRITE_FLASH, kMcuBase + 16, {0x0F, 0xFF, 0x3C}), 15);
    b.good(Bench::write(t::WRITE_FLASH, kMcuBase + 16, {0xF0, 0xA5, 0xFF}), 15);
    // Reading 5 bytes from kMcuBase + 15 takes one erased byte on each side; the data starts at
    // answer offset 12.
    auto a = b.good(Bench::read(t::READ_FLASH, kMcuBase + 15, 5), 269);
    const std::vector<std::uint8_t> flash(&a[12], &a[17]);
    EXPECT_EQ(flash, (std::vector<std::uint8_t>{0xFF, 0x00, 0xA5, 0x3C, 0xFF}));
    // Only an erase brings the ones back.
    b.good(Bench::device_op(t::ERASEFLASH), 17);
    a = b.good(Bench::read(t::READ_FLASH, kMcuBase + 16, 3), 269);
    // The AND of the three bytes is 0xFF only when each one is 0xFF.
    EXPECT_EQ(a[12] & a[13] & a[14], 0xFF);
    b.close();

    // The EEPROM is written without an erase, and each write replaces the bytes: 0x0F 0x00 becomes
    // 0xF0 0xFF, where flash would have kept 0x00 0x00.
    b.open(kOpenEeprom);
    b.good(Bench::write(t::WRITE_EEPROM, 0x10, {0x0F, 0x00}), 15);
    b.good(Bench::write(t::WRITE_EEPROM, 0x10, {0xF0, 0xFF}), 15);
    a = b.good(Bench::read(t::READ_EEPROM, 0x10, 2), 269);
    EXPECT_EQ(a[12], 0xF0);
    EXPECT_EQ(a[13], 0xFF);
    // A read answer is always 269 bytes; bytes past the block are zero.
    EXPECT_EQ(a[14], 0);
    b.close();
}

TEST(CameraModel, ChecksumCommandsCompareWithTheContent) {
    Bench b;
    b.open(kOpenMcu);
    b.good(Bench::device_op(t::ERASEFLASH), 17);
    std::vector<std::uint8_t> data(256);
    std::iota(data.begin(), data.end(), 0);
    b.good(Bench::write(t::WRITE_FLASH, kMcuBase, data), 15);
    // The byte sum of 0, 1, ..., 255 is 255 × 256 / 2 = 32640.
    const std::uint32_t sum = 255 * 256 / 2;
    t::Request wrong(t::WRITE_CHECKSUM, 17);
    wrong.u32(4, kMcuBase).u32(8, kMcuBase + 255).u32(12, sum + 1);
    EXPECT_EQ(b.error(wrong), kFwErrorChecksumMismatch);
    t::Request right(t::WRITE_CHECKSUM, 17);
    right.u32(4, kMcuBase).u32(8, kMcuBase + 255).u32(12, sum);
    b.good(right, 17);
    // READ_CHECKSUM repeats the last accepted range start at offset 4 and its sum at offset 12.
    const auto a = b.good(Bench::plain(t::READ_CHECKSUM), 17);
    EXPECT_EQ(t::get_u32(&a[4]), kMcuBase);
    EXPECT_EQ(t::get_u32(&a[12]), sum);
    // The checksum word of a flash image has its own address outside the device.
    b.good(Bench::write(t::WRITE_FLASH, 0xFFFFFFFCu, {1, 2, 3, 4}), 15);
    // This range ends at kMcuBase + 0x1000, one past the device, so WRITE_CHECKSUM is
    // range-checked even though the write to 0xFFFFFFFC was accepted.
    t::Request beyond(t::WRITE_CHECKSUM, 17);
    beyond.u32(4, kMcuBase).u32(8, kMcuBase + 0x1000).u32(12, 0);
    EXPECT_EQ(b.error(beyond), kFwErrorAddressRange);
}

// --- Versions -------------------------------------------------------------------

CameraConfig many_devices(std::size_t n) {
    CameraConfig c = small_camera();
    c.devices.clear();
    for (std::size_t i = 0; i < n; ++i) {
        // Device i gets the name dev<i>, code (i << 8) | 5, 512 bytes and version {i, 1, i}, so
        // every list entry can be matched to its index.
        DeviceConfig d =
            make_device("dev" + std::to_string(i), static_cast<std::uint32_t>((i << 8) | 0x05),
                        DeviceKind::Eeprom, 0x200,
                        {static_cast<std::uint8_t>(i), 1, static_cast<std::uint16_t>(i)});
        c.devices.push_back(d);
    }
    return c;
}

// 23 devices fill two blocks of ten and a third block of three; block 3 and block 200 must both be
// refused.
TEST(CameraModel, VersionListsPageByTenDevices) {
    Bench b(many_devices(23));
    struct Page {
        std::uint8_t block;
        std::size_t entries; // 0: error
    } pages[] = {{0, 10}, {1, 10}, {2, 3}, {3, 0}, {200, 0}};
    for (const Page& p : pages) {
        if (p.entries == 0) {
            EXPECT_EQ(b.error(Bench::versions_ext(p.block)), kFwErrorParameter);
            continue;
        }
        const auto a = b.good(Bench::versions_ext(p.block), 207);
        // Offset 4 holds the total count, 23, in every block, not the number of entries in that
        // block.
        EXPECT_EQ(t::get_u16(&a[4]), 23);
        for (std::size_t j = 0; j < 10; ++j) {
            // Entries are 20 bytes each from offset 6: a zero-terminated name, minor at 16, major
            // at 17 and a 16-bit number at 18. This gives 207 = 6 + 10 × 20 + 1.
            const std::uint8_t* e = &a[6 + 20 * j];
            // Block b holds devices b × 10 to b × 10 + 9, so entry 2 of block 2 is device 22, the
            // last.
            const std::size_t dev = p.block * 10u + j;
            if (j < p.entries) {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(e)),
                          "dev" + std::to_string(dev));
                EXPECT_EQ(e[16], dev); // minor
                EXPECT_EQ(e[17], 1);   // major
                EXPECT_EQ(t::get_u16(e + 18), dev);
            } else {
                // Unused entries start with a zero byte, which is an empty name.
                EXPECT_EQ(e[0], 0) << "unused entry " << j << " of block " << int{p.block};
            }
        }
    }
    // The older command gives the first block.
    const auto older = b.good(Bench::plain(t::GET_FIRMWARE_VERSIONS), 207);
    const auto block0 = b.good(Bench::versions_ext(0), 207);
    // The two answers are compared from offset 4 up to the byte before the last, so only the count
    // and the entries must match.
    EXPECT_TRUE(std::equal(older.begin() + 4, older.end() - 1, block0.begin() + 4));
}

TEST(CameraModel, ReportedVersionComesFromTheImageAfterTheNextBoot) {
    Bench b;
    // Device 1 is the mcu, whose generated content holds a record at content offset 0x200 giving
    // {7, 1, 3}.
    EXPECT_EQ(b.reported(1), (VersionTag{7, 1, 3})); // from the generated record
    b.open(kOpenMcu);
    b.good(Bench::device_op(t::ERASEFLASH), 17);
    // The record goes to kMcuBase + 0x200, which is the mcu's version_offset as a content
    // position. It is written after an erase, so the flash takes its bits exactly.
    std::vector<std::uint8_t> record(kDeviceVersionSize);
    put_device_version(record.data(), {9, 4, 5});
    b.good(Bench::write(t::WRITE_FLASH, kMcuBase + 0x200, record), 15);
    b.close();
    // Still the version of the running firmware ...
    auto a = b.good(Bench::plain(t::GET_FIRMWARE_VERSIONS), 207);
    // Entry 1 of the list, at offset 6 + 20, is the mcu because the fpga comes first; its major
    // stays 1 until a restart.
    EXPECT_EQ(a[6 + 20 + 17], 1);
    // The new record is only picked up after a restart, so the reboot and the wait must come
    // before the check.
    b.good(Bench::plain(t::REBOOT_CAMERA), 272);
    b.wait_until_back();
    // ... and the new one once it booted.
    a = b.good(Bench::plain(t::GET_FIRMWARE_VERSIONS), 207);
    EXPECT_EQ(a[6 + 20 + 16], 9);
    EXPECT_EQ(a[6 + 20 + 17], 4);
    EXPECT_EQ(t::get_u16(&a[6 + 20 + 18]), 5);

    // An erased device has no record: the rig-file version stands in.
    b.open(kOpenEeprom);
    b.good(Bench::device_op(t::ERASE_EEPROM), 17);
    b.close();
    b.good(Bench::plain(t::REBOOT_CAMERA), 272);
    b.wait_until_back();
    // Device 2 is the EEPROM; with its bytes erased, the reported version falls back to the
    // configured {2, 1, 3}.
    EXPECT_EQ(b.reported(2), (VersionTag{2, 1, 3}));
}

TEST(VersionRecord, MarkerAndOffsetConventions) {
    DeviceConfig d;
    d.size = 64;
    d.version = {1, 2, 3};
    std::vector<std::uint8_t> content(64, 0xFF);
    d.version_source = VersionSource::Marker;
    // All-0xFF content holds no marker, so the configured version {1, 2, 3} is reported.
    EXPECT_EQ(reported_version(content, d), (VersionTag{1, 2, 3}));
    // A 20-byte image has the 4-byte marker at its start and the record right after it; copied to
    // position 30, the record sits at 34.
    const auto img = image_with_version({5, 6, 0x0102}, 20);
    std::copy(img.begin(), img.end(), content.begin() + 30);
    EXPECT_EQ(reported_version(content, d), (VersionTag{5, 6, 0x0102}));
    // A marker too close to the end has no record.
    std::vector<std::uint8_t> tail(10, 0);
    // The marker ends exactly at the end of the 10-byte buffer, leaving no room for a record.
    std::copy(std::begin(kVersionMarker), std::end(kVersionMarker), tail.begin() + 6);
    EXPECT_FALSE(find_version_record(tail, VersionSource::Marker, 0));
    d.version_source = VersionSource::Offset;
    // In Offset mode the offset points at the record itself, past the marker, so 34 finds {5, 6,
    // 0x0102}.
    d.version_offset = 34;
    EXPECT_EQ(reported_version(content, d), (VersionTag{5, 6, 0x0102}));
    d.version_offset = 0; // erased bytes
    EXPECT_EQ(reported_version(content, d), (VersionTag{1, 2, 3}));
    // From position 62 only two bytes remain, which is too few for a record, so the configured
    // version is used.
    d.version_offset = 62; // record does not fit
    EXPECT_EQ(reported_version(content, d), (VersionTag{1, 2, 3}));
    d.version_source = VersionSource::None;
    EXPECT_EQ(reported_version(content, d), (VersionTag{1, 2, 3}));
}

// --- Boot loader, guard words, validation ---------------------------------------

TEST(CameraModel, GuardWordsProtectModeSwitchAndValidation) {
    Bench b;
    // This guard is computed for the application target while the request names the boot loader,
    // so it matches the tick but not the target.
    t::Request bad = Bench::switch_mode(t::kSwitchTargetBootloader);
    bad.u32(36, t::boot_switch_guard(0x12345678, t::kSwitchTargetApplication));
    EXPECT_EQ(b.error(bad), kFwErrorGuard);
    // A refused switch must not restart: the camera stays reachable at the same moment and stays
    // in the same mode.
    EXPECT_TRUE(b.camera.reachable(b.now)); // no restart
    EXPECT_EQ(b.mode(), CameraMode::Application);
    EXPECT_EQ(b.error(Bench::switch_mode(0x200)), kFwErrorParameter);

    // A guard off by one bit is refused, and so is status 2; only the statuses 0 and 1 are
    // accepted below.
    EXPECT_EQ(b.error(Bench::validate(1, t::kValidationGuard ^ 1)), kFwErrorGuard);
    EXPECT_EQ(b.error(Bench::validate(2)), kFwErrorParameter);
    // Status 0 clears app_valid and status 1 sets it again, each with a 19-byte answer.
    b.good(Bench::validate(0), 19);
    EXPECT_FALSE(b.camera.state().app_valid);
    b.good(Bench::validate(1), 19);
    EXPECT_TRUE(b.camera.state().app_valid);

    // Any tick value works as long as the guard matches it.
    for (std::uint32_t tick : {0u, 0xFFFFFFFFu, 0x5C4D3E2Fu}) {
        // The guard is derived from both tick and target, so any tick works. The second and third
        // switches start from the boot loader and still report it as the new state.
        const auto a = b.good(Bench::switch_mode(t::kSwitchTargetBootloader, tick), 33);
        EXPECT_EQ(t::get_u32(&a[4]), t::kSwitchStateBootloader);
        b.wait_until_back();
    }
}

TEST(CameraModel, UnvalidatedApplicationStartsInTheBootLoader) {
    Bench b;
    // The switch answer names the state being started before the restart takes place.
    const auto a = b.good(Bench::switch_mode(t::kSwitchTargetBootloader), 33);
    EXPECT_EQ(t::get_u32(&a[4]), t::kSwitchStateBootloader);
    b.wait_until_back();
    EXPECT_EQ(b.mode(), CameraMode::Bootloader);

    b.open(kOpenFpga);
    b.good(Bench::device_op(t::ERASEFLASH), 17);
    // image_with_version puts a marked record at the start of the new fpga content, which is
    // reported once the application runs.
    b.good(Bench::write(t::WRITE_FLASH, 0, image_with_version({11, 2, 3})), 15);
    b.close();
    // After the fpga, which needs validation, has been programmed, the application counts as not
    // validated.
    EXPECT_FALSE(b.camera.state().app_valid);

    // A trial start of the application is allowed ...
    const auto app = b.good(Bench::switch_mode(t::kSwitchTargetApplication), 33);
    EXPECT_EQ(t::get_u32(&app[4]), t::kSwitchStateApplication);
    b.wait_until_back();
    EXPECT_EQ(b.mode(), CameraMode::Application);
    EXPECT_EQ(b.reported(0), (VersionTag{11, 2, 3}));
    // ... but a reboot falls back to the boot loader until it is validated.
    b.good(Bench::plain(t::REBOOT_CAMERA), 272);
    b.wait_until_back();
    EXPECT_EQ(b.mode(), CameraMode::Bootloader);
    b.good(Bench::validate(), 19);
    b.good(Bench::plain(t::REBOOT_CAMERA), 272);
    b.wait_until_back();
    EXPECT_EQ(b.mode(), CameraMode::Application);
    // Target "either" starts what a reboot would start.
    const auto either = b.good(Bench::switch_mode(t::kSwitchTargetEither), 33);
    EXPECT_EQ(t::get_u32(&either[4]), t::kSwitchStateApplication);
}

// --- Timing ---------------------------------------------------------------------------

TEST(CameraModel, RestartsAreUnreachableForTheirScaledTime) {
    // The cases expect 3000 ms down for a reboot and 2000 ms for a switch to the boot loader,
    // matching small_camera()'s timing, with every duration multiplied by the scale.
    struct Case {
        t::Request request;
        std::uint32_t restart_ms;
    };
    for (double scale : {1.0, 0.01}) {
        Case cases[] = {{Bench::plain(t::REBOOT_CAMERA), 3000},
                        {Bench::switch_mode(t::kSwitchTargetBootloader), 2000}};
        for (Case& c : cases) {
            Bench b(small_camera(), scale);
            const std::uint32_t generation = b.camera.generation();
            const Micros sent = b.now;
            const Outcome o = b.send(c.request);
            ASSERT_EQ(o.kind, Outcome::Kind::Answer);
            // The answer is due 100 µs × scale after sending: 100 µs at scale 1 and 1 µs at scale
            // 0.01.
            EXPECT_EQ(o.ready_at, sent + static_cast<Micros>(100 * scale));
            EXPECT_NE(b.camera.generation(), generation);
            // At scale 0.01, a reboot keeps the camera down for 3000 × 1000 × 0.01 = 30000 µs.
            const Micros down = static_cast<Micros>(c.restart_ms * 1000.0 * scale);
            EXPECT_FALSE(b.camera.reachable(o.ready_at));
            // The camera is unreachable up to one microsecond before ready_at + down and reachable
            // exactly at that time.
            EXPECT_FALSE(b.camera.reachable(o.ready_at + down - 1));
            EXPECT_TRUE(b.camera.reachable(o.ready_at + down));
            // While it restarts, requests find nobody.
            b.now = o.ready_at + down / 2;
            EXPECT_EQ(b.send(Bench::plain(t::GET_CAMERA_TYPE)).kind, Outcome::Kind::Unreachable);
        }
    }
}

TEST(CameraModel, DurationsScaleAndRequestsQueueBehindABusyCamera) {
    for (double scale : {1.0, 0.1, 0.0}) {
        Bench b(small_camera(), scale);
        b.open(kOpenMcu);
        const Micros t0 = b.now;
        // execute is called directly so that b.now does not advance and the next request arrives
        // while the erase is still running.
        t::Request erase = Bench::device_op(t::ERASEFLASH);
        erase.seal();
        const Outcome e = b.camera.execute(std::span(erase.data(), erase.size()), t0);
        // The erase takes the 100 µs answer delay plus the mcu's 1000 ms erase time: 1,000,100 µs
        // at scale 1, 100,010 µs at 0.1 and 0 at 0.
        EXPECT_EQ(e.ready_at, t0 + static_cast<Micros>((100 + 1000 * 1000) * scale));
        // A second request arriving meanwhile is served after the erase.
        t::Request type = Bench::plain(t::GET_CAMERA_TYPE);
        type.seal();
        const Outcome q = b.camera.execute(std::span(type.data(), type.size()), t0 + 1);
        // The queued request starts at the later of the erase end and its own arrival, then takes
        // its answer delay; at scale 0 the erase ends at t0, so the answer is due at t0 + 1.
        EXPECT_EQ(q.ready_at, std::max(e.ready_at, t0 + 1) + static_cast<Micros>(100 * scale));
    }
}

// --- Options and faults ---------------------------------------------------------------

TEST(CameraModel, OlderFirmwareLacksTheNewerCommands) {
    CameraConfig c = small_camera();
    c.older_firmware = true;
    c.reboot_no_answer = true;
    Bench b(c);
    EXPECT_EQ(b.error(Bench::plain(t::GET_BOOT_STATE)), QVR_ERROR_FIRMWARE_NOT_SUPPORTED);
    EXPECT_EQ(b.error(Bench::versions_ext(0)), QVR_ERROR_FIRMWARE_NOT_SUPPORTED);
    EXPECT_EQ(b.error(t::Request(t::PROBE_DEVICE_ACCESS, 7)), QVR_ERROR_FIRMWARE_NOT_SUPPORTED);
    b.good(Bench::plain(t::GET_FIRMWARE_VERSIONS), 207);
    b.good(Bench::plain(t::GET_CAMERA_DESCRIPTION), 153);
    b.good(Bench::switch_mode(t::kSwitchTargetBootloader), 33);
    b.wait_until_back();
    // Its boot loader does not describe the camera: how senders tell the modes apart.
    EXPECT_EQ(b.error(Bench::plain(t::GET_CAMERA_DESCRIPTION)), QVR_ERROR_FIRMWARE_NOT_SUPPORTED);
    // REBOOT_CAMERA restarts without an answer.
    const std::uint32_t generation = b.camera.generation();
    // send leaves now unchanged when no answer comes, yet the changed generation shows that the
    // restart happened.
    EXPECT_EQ(b.send(Bench::plain(t::REBOOT_CAMERA)).kind, Outcome::Kind::NoAnswer);
    EXPECT_NE(b.camera.generation(), generation);
    // One millisecond later the camera is still down, so wait_until_back() is needed before
    // anything else.
    EXPECT_FALSE(b.camera.reachable(b.now + 1000));
    b.wait_until_back();
}

TEST(CameraModel, CommandFaultsFireOnTheSelectedCommands) {
    Bench b;
    auto type = [&] { return b.send(Bench::plain(t::GET_CAMERA_TYPE)); };
    auto desc = [&] { return b.send(Bench::plain(t::GET_CAMERA_DESCRIPTION)); };

    // arm_fault returns an empty string when it accepts the text. 0x0110 selects GET_CAMERA_TYPE
    // here, since the description request right after passes untouched.
    ASSERT_EQ(b.camera.arm_fault("noanswer cmd=0x0110"), "");
    EXPECT_EQ(desc().kind, Outcome::Kind::Answer);
    EXPECT_EQ(type().kind, Outcome::Kind::NoAnswer);
    EXPECT_EQ(type().kind, Outcome::Kind::Answer); // once by default

    // nth counts requests of any command from arming on: the first request, a type request,
    // answers, and the second, a description, is dropped.
    ASSERT_EQ(b.camera.arm_fault("noanswer nth=2"), "");
    EXPECT_EQ(type().kind, Outcome::Kind::Answer);
    EXPECT_EQ(desc().kind, Outcome::Kind::NoAnswer);
    EXPECT_EQ(desc().kind, Outcome::Kind::Answer);

    // A checksum fault keeps the answer's 23-byte length, spoils only the checksum, and hits
    // exactly two matching answers.
    ASSERT_EQ(b.camera.arm_fault("checksum cmd=0x0110 times=2"), "");
    for (int i = 0; i < 2; ++i) {
        const Outcome o = type();
        ASSERT_EQ(o.kind, Outcome::Kind::Answer);
        EXPECT_FALSE(t::checksum_ok(o.answer));
        EXPECT_EQ(o.answer.size(), 23u);
    }
    EXPECT_TRUE(t::checksum_ok(type().answer));

    // With times=0 the fault stays armed for every matching description until clear.
    ASSERT_EQ(b.camera.arm_fault("error word=0x80001234 cmd=0x0111 times=0"), "");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(t::answer_error_word(t::GET_CAMERA_DESCRIPTION, desc().answer), 0x80001234u);
    ASSERT_EQ(b.camera.arm_fault("clear"), "");
    EXPECT_EQ(t::answer_error_word(t::GET_CAMERA_DESCRIPTION, desc().answer), 0u);

    // A lost request changes nothing in the camera.
    ASSERT_EQ(b.camera.arm_fault("noanswer cmd=0x0303"), "");
    EXPECT_EQ(b.send(Bench::device_op(kOpenMcu)).kind, Outcome::Kind::NoAnswer);
    EXPECT_EQ(b.error(Bench::device_op(t::CLOSE_DEVICE)), kFwErrorNoDeviceOpen);
}

TEST(CameraModel, PowerLossLeavesAPartlyWrittenDeviceAndTheBootLoader) {
    Bench b;
    b.open(kOpenMcu);
    b.good(Bench::device_op(t::ERASEFLASH), 17);
    // write=2 cuts the power during the second write request after arming, so the first 256-byte
    // block completes normally.
    ASSERT_EQ(b.camera.arm_fault("powerloss write=2"), "");
    b.good(Bench::write(t::WRITE_FLASH, kMcuBase, std::vector<std::uint8_t>(256, 0x11)), 15);
    const std::uint32_t generation = b.camera.generation();
    const Outcome o =
        b.send(Bench::write(t::WRITE_FLASH, kMcuBase + 256, std::vector<std::uint8_t>(256, 0x22)));
    // The interrupted write gets Unreachable instead of an answer.
    EXPECT_EQ(o.kind, Outcome::Kind::Unreachable);
    EXPECT_NE(b.camera.generation(), generation);
    EXPECT_FALSE(b.camera.reachable(b.now + 1000));
    b.wait_until_back();
    EXPECT_EQ(b.mode(), CameraMode::Bootloader);
    const auto& content = b.camera.state().contents[1];
    // contents[1] is the mcu, indexed by content position, which is the address minus kMcuBase;
    // the first block ends at position 255.
    EXPECT_EQ(content[255], 0x11);
    EXPECT_EQ(content[256], 0x22); // first half of the interrupted block
    EXPECT_EQ(content[256 + 127], 0x22);
    EXPECT_EQ(content[256 + 128], 0xFF); // the rest never arrived
    // The device was closed by the power loss.
    EXPECT_EQ(b.error(Bench::device_op(t::CLOSE_DEVICE)), kFwErrorNoDeviceOpen);
}

TEST(CameraModel, UnplugAndPlugIn) {
    Bench b;
    b.open(kOpenMcu);
    // An unplugged camera stays unreachable with no time limit, checked here an hour ahead.
    b.camera.unplug();
    EXPECT_EQ(b.send(Bench::plain(t::GET_CAMERA_TYPE)).kind, Outcome::Kind::Unreachable);
    EXPECT_FALSE(b.camera.reachable(b.now + 3600'000'000ull));
    // plug starts a boot at the given time, so the camera is first unreachable until
    // wait_until_back() has waited out the boot.
    b.camera.plug(b.now);
    EXPECT_FALSE(b.camera.reachable(b.now)); // boots first
    b.wait_until_back();
    EXPECT_EQ(b.error(Bench::device_op(t::CLOSE_DEVICE)), kFwErrorNoDeviceOpen);
}

TEST(Faults, ParsingRefusesWhatDoesNotFit) {
    // Each row pairs a fault text with whether parse_fault accepts it. The rows accept a known
    // kind with exactly one selector, cmd or nth, where nth is at least 1 and cmd fits 16 bits in
    // hex. error also needs a word, and powerloss takes only write.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"noanswer cmd=0x1103", true},
        {"noanswer nth=3", true},
        {"checksum cmd=0x0110 times=0", true},
        {"error word=0x80001234 nth=1", true},
        {"powerloss write=5", true},
        {"clear", true},
        {"noanswer", false},                  // selects nothing
        {"noanswer cmd=0x1103 nth=2", false}, // selects twice
        {"noanswer nth=0", false},
        {"error cmd=0x0110", false},             // no word
        {"error word=0x1234 cmd=0x0110", false}, // not an error word
        {"powerloss cmd=0x1103", false},
        {"powerloss", false},
        {"noanswer cmd=0x10000", false},
        {"noanswer cmd=zz", false},
        {"explode nth=1", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const ParsedFault p = parse_fault(c.text);
        // An empty error text means the fault was accepted; on a mismatch the text is streamed to
        // show which row failed.
        EXPECT_EQ(p.error.empty(), c.ok) << c.text << ": " << p.error;
    }
}

TEST(CameraModel, ResetAndRestore) {
    Bench b;
    const auto initial = b.camera.state().contents[2];
    b.open(kOpenEeprom);
    b.good(Bench::write(t::WRITE_EEPROM, 0, {0xAB}), 15);
    b.good(Bench::validate(0), 19);
    // The saved state holds the written 0xAB and app_valid false, so restore can be told apart
    // from reset.
    CameraState saved = b.camera.state();
    // reset returns the content and the validation flag to the configured start.
    b.camera.reset();
    EXPECT_EQ(b.camera.state().contents[2], initial);
    EXPECT_TRUE(b.camera.state().app_valid);
    EXPECT_TRUE(b.camera.restore(saved));
    EXPECT_EQ(b.camera.state().contents[2][0], 0xAB);
    EXPECT_FALSE(b.camera.state().app_valid);
    // Shrinking the fpga content to 10 bytes makes the saved state disagree with the configured
    // device size.
    saved.contents[0].resize(10);
    EXPECT_FALSE(b.camera.restore(saved)); // does not fit this camera
}

} // namespace
} // namespace qvr::sim::testing
