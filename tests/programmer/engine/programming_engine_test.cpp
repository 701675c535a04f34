// The programming engine against an in-process simulated camera: blocks and
// rounding, read-back and checksums, erase progress and its limit, reboots
// and boot-loader handling, and how a run stops at its first failure.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "programmer/engine/CProgrammer.h"
#include "programmer/engine/EngineTypes.h"
#include "programmer/log/CProgrammerLog.h"
#include "sim/camera/camera.h"
#include "sim_channel.h"
#include "tests/support/manual_waits.h"
#include "tests/support/temp_folder.h"

namespace qvr {
namespace {

// Every engine pause and wait limit runs at 1/100.
ScaledWaits g_waits(0.01);

// Checks the engine's pure helpers (block lengths, reboot waits, data length after a read) on
// fixed cases, then runs CProgrammer against a sim::SimCamera reached through a test::SimChannel.
// EngineTest::Build makes the camera, the channel and the engine's device table from
// sim::DeviceConfig entries and flag words, and records every progress callback in reports_. Load
// fills a device buffer, and Of, Has and IndexOf query those reports and the channel's sent
// commands. The channel's before and after hooks fail a telegram or flip answer bytes, so each
// test can check the error word, the telegram order and the progress reported up to the first
// failure. kCameraScale goes to every SimCamera the fixture builds.
constexpr double kCameraScale = 0.01;
// The device code goes into both the simulated device and the engine's table, and opening the
// device is counted on the channel as a command with this code (count(kFlashCode) below). Build
// asserts that no device code is also a firmware command, so such counts cannot mix the two.
constexpr std::uint16_t kFlashCode = 0x3003;
constexpr std::uint16_t kEepromCode = 0x3103;

// ---------------------------------------------------------------------------
// Arithmetic

TEST(EngineArithmetic, BlockLengthsAndRounding) {
    // pos and end are the current and last address (inclusive), and buffer is the buffer size.
    // Traced cases: 0x300..0x327 holds 40 bytes, and BLOCK16 makes that 48. 32 bytes
    // (0x300..0x31F) also become 48, so a multiple of 16 still grows. With both BLOCK16 and
    // BLOCK256, only the verify case gets 256. At 0x3F8 only 0x400 - 0x3F8 = 8 bytes fit in the
    // buffer, and pos 0x400 leaves none.
    struct Case {
        std::uint32_t pos, end, flags;
        bool verify;
        std::uint32_t buffer, expect;
    } cases[] = {
        {0, 0x3FF, 0, false, 0x400, 256},                        // full block
        {0x300, 0x327, 0, false, 0x400, 40},                     // 40 left
        {0x300, 0x327, UPDATE_FLAG_BLOCK16, false, 0x400, 48},   // 40 -> 48
        {0x300, 0x31F, UPDATE_FLAG_BLOCK16, false, 0x400, 48},   // 32 -> 48
        {0x300, 0x327, UPDATE_FLAG_BLOCK256, false, 0x400, 256}, // 40 -> 256
        {0x300, 0x327, UPDATE_FLAG_BLOCK16 | UPDATE_FLAG_BLOCK256, false, 0x400, 48},
        {0x300, 0x327, UPDATE_FLAG_BLOCK16 | UPDATE_FLAG_BLOCK256, true, 0x400, 256},
        {0x3F8, 0x3F9, UPDATE_FLAG_BLOCK256, false, 0x400, 8}, // never past the buffer
        {0x400, 0x4FF, 0, false, 0x400, 0},                    // outside the buffer
    };
    for (const auto& c : cases)
        EXPECT_EQ(BlockLength(c.pos, c.end, c.flags, c.verify, c.buffer), c.expect)
            << "pos 0x" << std::hex << c.pos << " end 0x" << c.end << " flags 0x" << c.flags;
    // BlockCount takes an inclusive end: 0x400 bytes make 4 blocks of 256, one byte more makes a
    // fifth, and a single byte is still one block.
    EXPECT_EQ(BlockCount(0, 0x3FF), 4u);
    EXPECT_EQ(BlockCount(0, 0x400), 5u);
    EXPECT_EQ(BlockCount(0x10, 0x10), 1u);
}

TEST(EngineArithmetic, RebootWaits) {
    // The expectations fit total = first argument × 1000 + second + 200, and step = total / 50 but
    // not below 500. For example, 5 × 1000 + 20000 + 200 = 25200 and 25200 / 50 = 504, while 200 /
    // 50 = 4 is raised to 500.
    const RebootWait w = RebootCameraWait(5, 20000);
    EXPECT_EQ(w.total_ms, 25200u);
    EXPECT_EQ(w.step_ms, 504u);
    EXPECT_EQ(RebootCameraWait(0, 0).total_ms, 200u);
    EXPECT_EQ(RebootCameraWait(0, 0).step_ms, 500u); // at most every 500 ms
    const RebootWait b = BootSwitchWait(5);
    EXPECT_EQ(b.total_ms, 5200u);
    EXPECT_EQ(b.step_ms, 500u);
    EXPECT_EQ(RebootCameraWait(0xFFFFFFFFu, 0xFFFFFFFFu).total_ms, 0xFFFFFFFFu); // no wrap
}

TEST(EngineArithmetic, DataLengthAfterRead) {
    // All bytes are 0xFF except the first 924, which hold i mod 256. The last of them, buf[923],
    // is 0x9B, so a trimmed length is exactly 0x400 - 100, even though 0xFF also occurs earlier at
    // 255, 511 and 767.
    std::vector<std::uint8_t> buf(0x400, 0xFF);
    for (std::uint32_t i = 0; i < 0x400 - 100; ++i)
        buf[i] = static_cast<std::uint8_t>(i);
    struct Case {
        std::uint32_t flags;
        std::uint32_t expect;
    } cases[] = {
        {UPDATE_FLAG_FLASH, 0x400 - 100},                     // trailing 0xFF cut
        {UPDATE_FLAG_FLASH | UPDATE_FLAG_FULL_LENGTH, 0x400}, // whole range
        {UPDATE_FLAG_EEPROM, 0x400},                          // EEPROM untrimmed
        {UPDATE_FLAG_EEPROM | UPDATE_FLAG_EEPROM_TRIM, 0x400 - 100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DataLengthAfterRead(buf.data(), 0, 0x3FF, c.flags), c.expect) << c.flags;
    // The last position counts as data too (data at the first position
    // keeps a search that misses it from ending at the range's end anyway).
    std::vector<std::uint8_t> last(0x100, 0xFF);
    last[0] = 0x12;
    last[0xFF] = 0x12;
    EXPECT_EQ(DataLengthAfterRead(last.data(), 0, 0xFF, UPDATE_FLAG_FLASH), 0x100u);
    // An image that is all 0xFF is not trimmed to zero: the whole range counts as its length.
    std::vector<std::uint8_t> empty(0x100, 0xFF);
    EXPECT_EQ(DataLengthAfterRead(empty.data(), 0, 0xFF, UPDATE_FLAG_FLASH), 0x100u);
}

// ---------------------------------------------------------------------------
// Engine against the simulated camera

struct Report {
    // Holds one progress callback as received. num and maxnum change meaning with the task: step
    // and step count while working, but error word and blocks done (or equal bytes) in a
    // PROG_FAILED report.
    std::uint32_t task;
    std::int32_t dev;
    std::uint32_t num, maxnum;
};

// Builds one simulated device that starts fully erased (all 0xFF), with a 300 ms erase, no write
// delay and no version source. boot_only sets both bootloader_only and needs_validation, so a
// boot-loader-only device also waits for validation.
sim::DeviceConfig SimDevice(const char* name, std::uint16_t code, sim::DeviceKind kind,
                            std::uint32_t size, bool boot_only = false) {
    sim::DeviceConfig d;
    d.name = name;
    d.devcode = code;
    d.kind = kind;
    d.size = size;
    d.erase_ms = 300;
    d.write_us = 0;
    d.bootloader_only = boot_only;
    d.needs_validation = boot_only;
    d.version_source = sim::VersionSource::None;
    d.version = {3, 2, 7};
    d.initial = std::make_shared<const std::vector<std::uint8_t>>(size, 0xFF);
    return d;
}

// Holds one engine per test. Build may be called again, as the loops do: it replaces camera and
// channel but reuses engine_. reports_ keeps growing across Builds until a test clears it.
class EngineTest : public ::testing::Test {
protected:
    // Builds camera, channel and engine for the given devices and engine flags.
    void Build(std::vector<sim::DeviceConfig> devices, std::vector<std::uint32_t> flags,
               sim::CameraMode mode = sim::CameraMode::Application, bool reboot_no_answer = false,
               std::vector<std::uint32_t> flags2 = {}) {
        sim::CameraConfig cfg;
        cfg.serial = 1234;
        cfg.type = 0x0A10;
        cfg.name = "qvr.testcam";
        cfg.initial_mode = mode;
        cfg.reboot_no_answer = reboot_no_answer;
        // Zero latency and read time, so the simulated camera adds no delay beyond what the device
        // configs set.
        cfg.timing.latency_us = 0;
        cfg.timing.read_us = 0;
        cfg.fingerprint = "engine-test";
        cfg.devices = devices;
        camera_ = std::make_unique<sim::SimCamera>(cfg, kCameraScale);
        channel_ = std::make_unique<test::SimChannel>(*camera_);

        // The engine's table mirrors the simulated devices index by index. flags needs one entry
        // per device, while flags2 may be shorter and is padded with 0.
        std::vector<CamDevDesc> desc(devices.size());
        for (std::size_t i = 0; i < devices.size(); ++i) {
            // ASSERT in a void helper only returns from Build; the calling test goes on unless it
            // checks for fatal failures.
            ASSERT_FALSE(sim::is_firmware_command(static_cast<std::uint16_t>(devices[i].devcode)));
            std::snprintf(desc[i].name, sizeof desc[i].name, "%s", devices[i].name.c_str());
            desc[i].dev_index = static_cast<std::uint32_t>(i);
            desc[i].DevCode = devices[i].devcode;
            // A zero here is refused by ProgErase before any telegram, as
            // EraseTimeZeroIsRefusedWithoutTouchingTheCamera shows.
            desc[i].erase_time = 1;
            desc[i].UpdateFlags = flags[i];
            desc[i].UpdateFlags2 = i < flags2.size() ? flags2[i] : 0;
            desc[i].start_addr = 0;
            // end_addr is inclusive, so the range covers the whole device: size 0x400 gives
            // 0..0x3FF.
            desc[i].end_addr = devices[i].size - 1;
        }
        ASSERT_EQ(engine_.SetDeviceTable(desc.data(), static_cast<std::uint32_t>(desc.size())), 0u);
        CProgrammerPacket::TimingValues t;
        t.reboot_prewait = 1;
        t.reconnect_timeout = 20;
        engine_.SetTimingValues(t);
        engine_.SetCamera(channel_.get());
        engine_.SetWaits(g_waits);
        // A lambda without captures converts to the plain function pointer the engine takes; ctx
        // carries the fixture back in.
        engine_.SetProgressCallback(this, [](void* ctx, std::uint32_t task, std::int32_t dev,
                                             std::uint32_t num, std::uint32_t maxnum) {
            static_cast<EngineTest*>(ctx)->reports_.push_back({task, dev, num, maxnum});
        });
        // Drops whatever setup sent, so counts and indexes in the tests start with the engine's
        // own work.
        channel_->clear_sent();
    }

    // Loads `length` bytes of a pattern into device `dev`'s buffer.
    std::vector<std::uint8_t> Load(std::uint32_t dev, std::uint32_t length, std::uint8_t seed) {
        // The pattern is i*7 + seed + (i >> 8). Without the last term it would repeat every 256
        // bytes (256*7 = 1792 is a multiple of 256), so each block would equal the one before and
        // a block mix-up could go unseen.
        std::vector<std::uint8_t> data(length);
        for (std::uint32_t i = 0; i < length; ++i)
            data[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 8));
        // The buffer is as large as the device, not the image, so positions past length exist
        // within it; SetDataLength tells the engine how much of it is image.
        EXPECT_EQ(engine_.AllocDeviceBuffer(dev, camera_->config().devices[dev].size), 0u);
        std::memcpy(engine_.GetDeviceBuffer(dev), data.data(), length);
        engine_.SetDataLength(dev, length);
        return data;
    }

    // Matches the task code exactly, so PROG_FAILED | DEV_PROG_END reports are not among the
    // DEV_PROG_END ones and must be asked for on their own.
    std::vector<Report> Of(std::uint32_t task) const {
        std::vector<Report> out;
        for (const auto& r : reports_)
            if (r.task == task)
                out.push_back(r);
        return out;
    }
    bool Has(std::uint32_t task) const { return !Of(task).empty(); }
    // Returns the index of the first matching command at or after from, or the number of commands
    // when there is none. A missing command therefore compares as later than every sent one.
    std::size_t IndexOf(std::uint16_t command, std::size_t from = 0) const {
        const auto c = channel_->commands();
        for (std::size_t i = from; i < c.size(); ++i)
            if (c[i] == command)
                return i;
        return c.size();
    }

    std::unique_ptr<sim::SimCamera> camera_;
    std::unique_ptr<test::SimChannel> channel_;
    CProgrammer engine_;
    std::vector<Report> reports_;
};

TEST_F(EngineTest, ProgramsAndVerifiesInBlocksOf256) {
    Build({SimDevice("FLASH", kFlashCode, sim::DeviceKind::Flash, 0x400)}, {UPDATE_FLAG_FLASH});
    const auto data = Load(0, 0x400, 1);
    ASSERT_EQ(engine_.ProgWrite(0), 0u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), camera_->state().contents[0].begin()));
    // 0x400 bytes in blocks of 256 make 4 writes, each read back, hence 4 reads without a separate
    // verify.
    EXPECT_EQ(channel_->count(telegram::WRITE_FLASH), 4);
    EXPECT_EQ(channel_->count(telegram::READ_FLASH), 4); // read back block by block
    const auto start = Of(DEV_PROG_START);
    ASSERT_EQ(start.size(), 1u);
    // The start report carries the block count, and each step report carries the number of blocks
    // done, 1 to 4.
    EXPECT_EQ(start[0].maxnum, 4u);
    const auto steps = Of(DEV_PROG);
    ASSERT_EQ(steps.size(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(steps[i].num, i + 1);
    EXPECT_TRUE(Has(DEV_PROG_CHECKSUM));
    EXPECT_TRUE(Has(DEV_PROG_END));
    EXPECT_EQ(channel_->commands().back(), telegram::CLOSE_DEVICE);

    reports_.clear();
    ASSERT_EQ(engine_.ProgVerify(0), 0u);
    ASSERT_EQ(Of(DEV_VERIFY_START).size(), 1u);
    EXPECT_EQ(Of(DEV_VERIFY_START)[0].maxnum, 4u);
    EXPECT_EQ(Of(DEV_VERIFY).size(), 4u);
    EXPECT_TRUE(Has(DEV_VERIFY_END));
}

TEST_F(EngineTest, ReadBackDifferenceStopsProgrammingAtThatBlock) {
    Build({SimDevice("FLASH", kFlashCode, sim::DeviceKind::Flash, 0x400)}, {UPDATE_FLAG_FLASH});
    Load(0, 0x400, 2);
    int reads = 0;
    // Flips bit 0x40 of the sixth data byte in the second READ_FLASH answer, so block 2 reads back
    // different.
    channel_->after = [&](const test::SimChannel::Sent& s, std::uint8_t* a, int) {
        if (s.command == telegram::READ_FLASH && ++reads == 2)
            a[telegram::kDataOffset + 5] ^= 0x40;
    };
    // The write stops at that block: there is no third WRITE_FLASH and no checksum step, yet the
    // device is still closed.
    EXPECT_EQ(engine_.ProgWrite(0), 0xA0114010u);
    EXPECT_EQ(channel_->count(telegram::WRITE_FLASH), 2);
    const auto failed = Of(PROG_FAILED | DEV_PROG_END);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].num, 0xA0114010u);
    EXPECT_EQ(failed[0].maxnum, 1u); // blocks done
    EXPECT_FALSE(Has(DEV_PROG_CHECKSUM));
    EXPECT_EQ(channel_->commands().back(), telegram::CLOSE_DEVICE);
}

TEST_F(EngineTest, VerifyReportsTheFirstDifferenceAndDumpsIt) {
    Build({SimDevice("FLASH", kFlashCode, sim::DeviceKind::Flash, 0x400)}, {UPDATE_FLAG_FLASH});
    Load(0, 0x400, 3);
    ASSERT_EQ(engine_.ProgWrite(0), 0u);
    // Changes the buffer after the write, so the camera holds the old byte and position 300
    // (0x12C) is the first difference.
    engine_.GetDeviceBuffer(0)[300] ^= 0xFF;
    test_support::TempFolder dir("qvr-engine-verify");
    {
        CProgrammerLog log(dir.file("p.log"));
        log.SetLogBits(kLogError | kLogInfo | kLogVerifyDump);
        engine_.SetLog(&log);
        EXPECT_EQ(engine_.ProgVerify(0), 0xA0114010u);
        engine_.SetLog(nullptr);
    }
    const auto failed = Of(PROG_FAILED | DEV_VERIFY_END);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].maxnum, 300u); // equal bytes before the difference
    std::ifstream in(dir.file("p.log"));
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    EXPECT_NE(text.find("ProgVerify: device 0 Error at addr 300 0x12c"), std::string::npos);
    EXPECT_NE(text.find("ProgVerify: rdbuffer:"), std::string::npos);
    // The difference is byte 12 of the third dump line of each side.
    EXPECT_NE(text.find("0x00000020: "), std::string::npos);
    EXPECT_NE(text.find("0x00000120: "), std::string::npos);
    EXPECT_NE(text.find("    ............*..."), std::string::npos);
}

// Read-back, verify and the data length after a read look at every position
// of the image: a difference or a last data byte at the first position, in
// the middle, at the end of a full block or at the end of a short last block
// is found (a compare or a search that stops one byte short is not).
TEST_F(EngineTest, EveryPositionCountsInCompareAndLength) {
    constexpr std::uint32_t kLength = 0x3A8; // three full blocks and 0xA8 bytes
    // The offsets are 0, the middle 0x1D4, 0xFF as the end of the first full block, and 0x3A7 as
    // the end of the short last block.
    const std::uint32_t offsets[] = {0, kLength / 2, 0xFF, kLength - 1};
    for (const std::uint32_t x : offsets) {
        SCOPED_TRACE(x);
        // Programming: the camera reads back one byte different.
        reports_.clear();
        Build({SimDevice("FLASH", kFlashCode, sim::DeviceKind::Flash, 0x400)}, {UPDATE_FLAG_FLASH});
        engine_.GetDeviceDesc(0)->end_addr = kLength - 1; // the image fills the range
        Load(0, kLength, 9);
        // Request bytes 4..7 and 8..11 hold the first and last address of the read, inclusive, so
        // the answer byte for x sits at offset x - from in the data.
        channel_->after = [x](const test::SimChannel::Sent& s, std::uint8_t* a, int) {
            const std::uint32_t from = telegram::get_u32(s.request.data() + 4);
            const std::uint32_t to = telegram::get_u32(s.request.data() + 8);
            if (s.command == telegram::READ_FLASH && from <= x && x <= to)
                a[telegram::kDataOffset + (x - from)] ^= 0x01;
        };
        // First part: the read-back of the block holding x differs, so programming fails with the
        // difference error.
        EXPECT_EQ(engine_.ProgWrite(0), 0xA0114010u);

        // Verifying: the buffer differs in one byte from what was written.
        channel_->after = nullptr;
        // Second part: with the hook gone the write succeeds. Then the buffer byte at x is
        // flipped, and verify must report exactly x equal bytes before it.
        ASSERT_EQ(engine_.ProgWrite(0), 0u);
        engine_.GetDeviceBuffer(0)[x] ^= 0x01;
        reports_.clear();
        EXPECT_EQ(engine_.ProgVerify(0), 0xA0114010u);
        const auto failed = Of(PROG_FAILED | DEV_VERIFY_END);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].maxnum, x); // equal bytes before the difference

        // Reading: the last byte that is not erased ends the data.
        Build({SimDevice("FLASH", kFlashCode, sim::DeviceKind::Flash, 0x400)}, {UPDATE_FLAG_FLASH});
        engine_.GetDeviceDesc(0)->end_addr = kLength - 1;
        ASSERT_EQ(engine_.AllocDeviceBuffer(0, 0x400), 0u);
        engine_.GetDeviceBuffer(0)[0] = 0x00; // data at the first position too
        engine_.GetDeviceBuffer(0)[x] = 0x00;
        engine_.SetDataLength(0, kLength);
        ASSERT_EQ(engine_.ProgWrite(0), 0u);
        // 0x55 fills the buffer so that only what the read brings in replaces it.
        std::memset(engine_.GetDeviceBuffer(0), 0x55, 0x400);
        ASSERT_EQ(engine_.ProgRead(0), 0u);
        // The expected x + 1 needs every byte after x to read back erased and be trimmed off; for
        // x = 0 the length is 1.
        EXPECT_EQ(engine_.GetDataLength(0), x + 1);
        EXPECT_EQ(engine_.GetDeviceBuffer(0)[x], 0x00);
    }
}

TEST_F(EngineTest, ChecksumVariants) {
    struct Case {
        std::uint32_t flags;
        bool damage_camera_sum;
        ErrorWord expect;
    } cases[] = {
        {UPDATE_FLAG_CHECKSUM_CMD, false, 0},
        {UPDATE_FLAG_CHECKSUM_VERIFY, false, 0},
        {UPDATE_FLAG_CHECKSUM_VERIFY, true, 0xA0114010u},
        {UPDATE_FLAG_CHECKSUM_WORD | UPDATE_FLAG_BLOCK256, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        reports_.clear();
        Build({SimDevice("FLASH", kFlashCode, sim::DeviceKind::Flash, 0x400)},
              {UPDATE_FLAG_FLASH | c.flags});
        // 1000 bytes, whose uint32 byte sum is the value the engine must send.
        const auto data = Load(0, 1000, 4);
        std::uint32_t sum = 0;
        for (auto b : data)
            sum += b;
        // Flips a bit in the camera's READ_CHECKSUM answer, so its sum no longer matches what was
        // written.
        if (c.damage_camera_sum)
            channel_->after = [](const test::SimChannel::Sent& s, std::uint8_t* a, int) {
                if (s.command == telegram::READ_CHECKSUM)
                    a[12] ^= 1;
            };
        EXPECT_EQ(engine_.ProgWrite(0), c.expect);
        const auto sent = channel_->sent();
        // With CHECKSUM_WORD and BLOCK256, the 1000 bytes go out as 4 pages of 256 = 1024, so 24
        // padding bytes of 0xFF join the sum. The word itself goes as the next-to-last telegram: a
        // WRITE_FLASH to 0xFFFFFFFC with the sum at request offset 12.
        if (c.flags & UPDATE_FLAG_CHECKSUM_WORD) {
            sum += 24 * 0xFF; // the rest of the last 256-byte page
            ASSERT_GE(sent.size(), 2u);
            const auto& w = sent[sent.size() - 2];
            EXPECT_EQ(w.command, telegram::WRITE_FLASH);
            EXPECT_EQ(telegram::get_u32(w.request.data() + 4), 0xFFFFFFFCu);
            EXPECT_EQ(telegram::get_u32(w.request.data() + 12), sum);
        } else {
            // Otherwise a WRITE_CHECKSUM names the inclusive range 0..999 and the sum. Only
            // CHECKSUM_VERIFY reads it back, once, with READ_CHECKSUM.
            const auto it = std::find_if(sent.begin(), sent.end(), [](const auto& s) {
                return s.command == telegram::WRITE_CHECKSUM;
            });
            ASSERT_NE(it, sent.end());
            EXPECT_EQ(telegram::get_u32(it->request.data() + 4), 0u);
            EXPECT_EQ(telegram::get_u32(it->request.data() + 8), 999u);
            EXPECT_EQ(telegram::get_u32(it->request.data() + 12), sum);
            EXPECT_GE(it->timeout, 1000u);
            EXPECT_EQ(channel_->count(telegram::READ_CHECKSUM),
                      (c.flags & UPDATE_FLAG_CHECKSUM_VERIFY) ? 1 : 0);
        }
        // Success reports DEV_PROG_CHECKSUM, while a mismatch reports it together with PROG_FAILED
        // instead; never both.
        EXPECT_EQ(Has(PROG_FAILED | DEV_PROG_CHECKSUM), c.expect != 0);
        EXPECT_EQ(Has(DEV_PROG_CHECKSUM), c.expect == 0);
    }
}

TEST_F(EngineTest, ReadTrimsTrailingErasedBytesAndTakesTheVersion) {
    Build({SimDevice("FLASH", kFlashCode, sim::DeviceKind::Flash, 0x400)}, {UPDATE_FLAG_FLASH});
    // The last pattern byte, at 0x2FF, is (0x2FF*7 + 5 + 2) mod 256 = 0, not 0xFF, so trimming
    // stops exactly at 0x300.
    Load(0, 0x300, 5);
    ASSERT_EQ(engine_.ProgWrite(0), 0u);
    // Zeroing the length and the buffer makes sure the read itself supplies both.
    engine_.SetDataLength(0, 0);
    std::memset(engine_.GetDeviceBuffer(0), 0, 0x400);
    engine_.SetDeviceTasks(0, TASK_READ);
    ASSERT_EQ(engine_.RunDeviceTasks(), 0u);
    EXPECT_EQ(engine_.GetDataLength(0), 0x300u);
    // Bytes past the data length are still filled from the camera: 0x300 reads back erased.
    EXPECT_EQ(engine_.GetDeviceBuffer(0)[0x300], 0xFF);
    // The read covers the whole 0x400 range, 4 blocks, before trimming.
    EXPECT_EQ(Of(DEV_READ_START)[0].maxnum, 4u);
    EXPECT_EQ(engine_.GetBufferVersion(0).bMajorRev, 2);
    // A run whose only task is a read still ends with a reboot.
    EXPECT_EQ(channel_->count(telegram::REBOOT_CAMERA), 1);
    EXPECT_TRUE(Has(CAM_REBOOT));
    EXPECT_TRUE(Has(CAM_REBOOT_DONE));
    EXPECT_FALSE(channel_->closed());
    // A finished run clears the device's tasks.
    EXPECT_EQ(engine_.GetDeviceTasks(0), 0u);
}

TEST_F(EngineTest, EraseEndingEarlyStillReportsEveryStep) {
    Build({SimDevice("FLASH", kFlashCode, sim::DeviceKind::Flash, 0x400)},
          {UPDATE_FLAG_FLASH | UPDATE_FLAG_ERASE});
    Load(0, 0x400, 6);
    ASSERT_EQ(engine_.ProgWrite(0), 0u);
    reports_.clear();
    ASSERT_EQ(engine_.ProgErase(0), 0u);
    EXPECT_TRUE(std::all_of(camera_->state().contents[0].begin(),
                            camera_->state().contents[0].end(), [](auto b) { return b == 0xFF; }));
    ASSERT_EQ(Of(DEV_ERASE_START).size(), 1u);
    // Erase progress is reported in 100 steps.
    EXPECT_EQ(Of(DEV_ERASE_START)[0].maxnum, 100u);
    const auto steps = Of(DEV_ERASE);
    ASSERT_FALSE(steps.empty());
    std::vector<bool> seen(101, false);
    std::uint32_t previous = 0;
    // Steps never go back and stay within 0..100. Every step from 1 to 100 must appear, even
    // though the erase may finish before its time is up.
    for (const auto& s : steps) {
        EXPECT_GE(s.num, previous);
        ASSERT_LE(s.num, 100u);
        seen[s.num] = true;
        previous = s.num;
        EXPECT_EQ(s.maxnum, 100u);
    }
    for (std::uint32_t k = 1; k <= 100; ++k)
        EXPECT_TRUE(seen[k]) << k;
    EXPECT_EQ(steps.back().num, 100u);
    ASSERT_EQ(Of(DEV_ERASE_END).size(), 1u);
    // The device close is the very last report, after the erase end.
    EXPECT_EQ(reports_.back().task, DEV_CLOSE);
}

TEST_F(EngineTest, EraseThatEndsAfterItsLimitFailsButKeepsTheChannel) {
    Build({SimDevice("FLASH", kFlashCode, sim::DeviceKind::Flash, 0x400)},
          {UPDATE_FLAG_FLASH | UPDATE_FLAG_ERASE});
    // The limit is (1 s + 5 s) on a made-up clock. The erase moves the clock
    // past it and then takes a while before it times out: the engine waits
    // for it in its grace time (which does not pass on this clock).
    test::ManualWaits waits;
    engine_.SetWaits(waits);
    std::atomic<bool> erase_over{false};
    bool close_after_erase = false;
    channel_->before = [&](const test::SimChannel::Sent& s) -> std::optional<ErrorWord> {
        if (s.command == telegram::ERASEFLASH) {
            // 7000 ms on the made-up clock passes the 6000 ms limit. The real sleep keeps the
            // erase telegram busy while the engine waits, and only then does it time out.
            waits.advance(7000);
            platform::sleep_ms(500);
            erase_over = true;
            return test::SimChannel::kTimeout;
        }
        if (s.command == telegram::CLOSE_DEVICE)
            close_after_erase = erase_over.load();
        return std::nullopt;
    };
    // The erase fails with its own error word, yet the channel stays open and progress is still
    // brought to 100.
    EXPECT_EQ(engine_.ProgErase(0), 0xA0114005u);
    EXPECT_TRUE(close_after_erase); // no telegram overlaps the erase
    EXPECT_FALSE(channel_->closed());
    const auto failed = Of(PROG_FAILED | DEV_ERASE_END);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].num, 0xA0114005u);
    EXPECT_EQ(Of(DEV_ERASE).back().num, 100u);
}

TEST_F(EngineTest, EraseTimeZeroIsRefusedWithoutTouchingTheCamera) {
    Build({SimDevice("FLASH", kFlashCode, sim::DeviceKind::Flash, 0x400)},
          {UPDATE_FLAG_FLASH | UPDATE_FLAG_ERASE});
    CamDevDesc* d = engine_.GetDeviceDesc(0);
    // A zero erase time is refused before any telegram: nothing is sent and exactly one failure
    // report comes.
    d->erase_time = 0;
    EXPECT_EQ(engine_.ProgErase(0), 0xA0114001u);
    EXPECT_TRUE(channel_->sent().empty());
    ASSERT_EQ(Of(PROG_FAILED | DEV_ERASE_END).size(), 1u);
}

TEST_F(EngineTest, RebootWithoutAnswerCountsWhenAnyDeviceAllowsIt) {
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed);
        reports_.clear();
        // The camera does not answer the reboot. Only device 1 may carry
        // UPDATE_FLAG2_REBOOT_NO_ANSWER, and that alone is enough for the missing answer to count
        // as success.
        Build({SimDevice("FLASH", kFlashCode, sim::DeviceKind::Flash, 0x400),
               SimDevice("EE", kEepromCode, sim::DeviceKind::Eeprom, 0x100)},
              {UPDATE_FLAG_FLASH, UPDATE_FLAG_EEPROM}, sim::CameraMode::Application, true,
              {0, allowed ? UPDATE_FLAG2_REBOOT_NO_ANSWER : 0u});
        const ErrorWord err = engine_.RebootCamera();
        if (allowed) {
            EXPECT_EQ(err, 0u);
            EXPECT_TRUE(Has(CAM_REBOOT_DONE));
            EXPECT_FALSE(channel_->closed());
        } else {
            // Without the flag, the channel's timeout comes back as is and no reboot wait is
            // reported.
            EXPECT_EQ(err, test::SimChannel::kTimeout);
            ASSERT_EQ(Of(PROG_FAILED | CAM_REBOOT).size(), 1u);
            EXPECT_FALSE(Has(CAM_REBOOT_WAIT));
        }
    }
}

TEST_F(EngineTest, BootLoaderDeviceSwitchesOnlyWhenTheApplicationRuns) {
    for (const auto mode : {sim::CameraMode::Application, sim::CameraMode::Bootloader}) {
        SCOPED_TRACE(mode == sim::CameraMode::Application ? "application" : "boot loader");
        reports_.clear();
        // A boot-loader-only device needing validation, programmed in the boot loader with the
        // application validated afterwards.
        Build({SimDevice("UC", kFlashCode, sim::DeviceKind::Flash, 0x400, true)},
              {UPDATE_FLAG_FLASH | UPDATE_FLAG_PROG_IN_BOOT | UPDATE_FLAG_VALIDATE_APP}, mode);
        Load(0, 0x200, 7);
        engine_.SetDeviceTasks(0, TASK_PROGRAM);
        ASSERT_EQ(engine_.RunDeviceTasks(), 0u);
        // IndexOf finds the first WRITE_FLASH and the first SWITCH_BOOT_MODE. In boot-loader mode,
        // the first switch found is therefore the one made for validation.
        const std::size_t write = IndexOf(telegram::WRITE_FLASH);
        const std::size_t first_switch = IndexOf(telegram::SWITCH_BOOT_MODE);
        if (mode == sim::CameraMode::Application)
            EXPECT_LT(first_switch, write); // switched to the boot loader first
        else
            EXPECT_GT(first_switch, write); // already there: no switch before
        // With validate_app the camera goes to its boot loader again before
        // the validation status is set, then reboots into the application.
        const std::size_t validate = IndexOf(telegram::SET_FW_VALIDATION_STATUS);
        // Searching from the first write finds the switch made for validation.
        const std::size_t last_switch = IndexOf(telegram::SWITCH_BOOT_MODE, write);
        EXPECT_LT(last_switch, validate);
        EXPECT_LT(validate, IndexOf(telegram::REBOOT_CAMERA, validate));
        EXPECT_EQ(camera_->state().mode, sim::CameraMode::Application);
        EXPECT_TRUE(camera_->state().app_valid);
    }
}

TEST_F(EngineTest, FailingDeviceEndsTheRunAndClearsTheTasks) {
    Build({SimDevice("FLASH", kFlashCode, sim::DeviceKind::Flash, 0x400),
           SimDevice("EE", kEepromCode, sim::DeviceKind::Eeprom, 0x100)},
          {UPDATE_FLAG_FLASH | UPDATE_FLAG_VALIDATE_APP | UPDATE_FLAG_REBOOT_DEV,
           UPDATE_FLAG_EEPROM});
    Load(0, 0x400, 8);
    Load(1, 0x100, 9);
    // Every flash read-back answer has its first data byte flipped, so device 0 fails on its first
    // block.
    channel_->after = [](const test::SimChannel::Sent& s, std::uint8_t* a, int) {
        if (s.command == telegram::READ_FLASH)
            a[telegram::kDataOffset] ^= 1;
    };
    engine_.SetDeviceTasks(0, TASK_PROGRAM | TASK_VERIFY);
    engine_.SetDeviceTasks(1, TASK_PROGRAM);
    EXPECT_EQ(engine_.RunDeviceTasks(), 0xA0114010u);
    // The EEPROM device is never opened (no telegram carries its code), and validation is skipped.
    EXPECT_EQ(channel_->count(kEepromCode), 0);                        // next device untouched
    EXPECT_EQ(channel_->count(telegram::SET_FW_VALIDATION_STATUS), 0); // not marked valid
    // The device's own reboot (UPDATE_FLAG_REBOOT_DEV) still comes, the final one does not.
    EXPECT_EQ(channel_->count(telegram::REBOOT_CAMERA), 1);
    // Both devices' tasks are cleared, and no download time is counted after the failure.
    EXPECT_EQ(engine_.GetDeviceTasks(0), 0u);
    EXPECT_EQ(engine_.GetDeviceTasks(1), 0u);
    EXPECT_EQ(engine_.GetTotalDownloadTime(), 0);
}

TEST_F(EngineTest, DeviceRebootComesAfterItsStepAlsoWhenTheStepFailed) {
    // UPDATE_FLAG_REBOOT_READ: the camera is rebooted right after the read or
    // verify, failed or not; the version is taken after it only on success,
    // and that reboot stands for the final one.
    struct Case {
        const char* name;
        std::uint32_t task;
        std::uint16_t fail_command; // 0: nothing fails
        ErrorWord expect;
        int version_queries;
    } cases[] = {
        {"read", TASK_READ, 0, 0, 1},
        {"read fails", TASK_READ, telegram::READ_FLASH, test::SimChannel::kIoFailure, 0},
        {"verify differs", TASK_VERIFY, 0, 0xA0114010u, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports_.clear();
        Build({SimDevice("FLASH", kFlashCode, sim::DeviceKind::Flash, 0x400)},
              {UPDATE_FLAG_FLASH | UPDATE_FLAG_REBOOT_READ});
        Load(0, 0x400, 12);
        ASSERT_EQ(engine_.ProgWrite(0), 0u);
        // Makes a verify differ at 0x123; the read cases do not compare against it.
        engine_.GetDeviceBuffer(0)[0x123] ^= 0xFF; // differs from the camera
        channel_->clear_sent();
        if (c.fail_command)
            channel_->before = [&c](const test::SimChannel::Sent& s) -> std::optional<ErrorWord> {
                if (s.command == c.fail_command)
                    return test::SimChannel::kIoFailure;
                return std::nullopt;
            };
        engine_.SetDeviceTasks(0, c.task);
        EXPECT_EQ(engine_.RunDeviceTasks(), c.expect);
        channel_->before = nullptr;
        // Each case makes exactly one reboot, sent after the device is closed, and the channel
        // stays open.
        EXPECT_EQ(channel_->count(telegram::REBOOT_CAMERA), 1);
        EXPECT_TRUE(Has(CAM_REBOOT_DONE));
        EXPECT_FALSE(channel_->closed());
        EXPECT_GT(IndexOf(telegram::REBOOT_CAMERA), IndexOf(telegram::CLOSE_DEVICE));
        EXPECT_EQ(channel_->count(telegram::GET_FIRMWARE_VERSIONS) +
                      channel_->count(telegram::GET_FIRMWARE_VERSIONS_EXT),
                  c.version_queries);
        // Only the successful read asks for versions. It does so after the reboot, and the buffer
        // version is taken from that answer.
        if (c.version_queries) {
            EXPECT_GT(IndexOf(telegram::GET_FIRMWARE_VERSIONS_EXT),
                      IndexOf(telegram::REBOOT_CAMERA));
            EXPECT_EQ(engine_.GetBufferVersion(0).bMajorRev, 2);
        }
        EXPECT_EQ(engine_.GetDeviceTasks(0), 0u);
    }
}

TEST_F(EngineTest, AnyDeviceWithATaskAsksForTheFinalReboot) {
    // Not only boot-loader devices: a verify-only run (the update session's
    // verify, one device per run) ends with a reboot too; a run without tasks
    // does not.
    struct Case {
        std::uint32_t task;
        int reboots;
    } cases[] = {{TASK_VERIFY, 1}, {TASK_READ, 1}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task);
        reports_.clear();
        Build({SimDevice("FLASH", kFlashCode, sim::DeviceKind::Flash, 0x400)}, {UPDATE_FLAG_FLASH});
        Load(0, 0x400, 13);
        ASSERT_EQ(engine_.ProgWrite(0), 0u);
        channel_->clear_sent();
        // Task 0 leaves the device idle, so that run makes no reboot; no case switches boot mode
        // on this plain flash device.
        engine_.SetDeviceTasks(0, c.task);
        EXPECT_EQ(engine_.RunDeviceTasks(), 0u);
        EXPECT_EQ(channel_->count(telegram::REBOOT_CAMERA), c.reboots);
        EXPECT_EQ(Has(CAM_REBOOT_DONE), c.reboots != 0);
        EXPECT_EQ(channel_->count(telegram::SWITCH_BOOT_MODE), 0);
    }
}

TEST_F(EngineTest, DeviceKeptOpenByTheEraseIsClosedWhenItHasNoBuffer) {
    Build({SimDevice("FLASH", kFlashCode, sim::DeviceKind::Flash, 0x400)},
          {UPDATE_FLAG_FLASH | UPDATE_FLAG_ERASE | UPDATE_FLAG_CHECKSUM_VERIFY});
    engine_.SetDeviceTasks(0, TASK_PROGRAM); // erase keeps the device open for the program step
    // Without Load the device has no buffer: the erase runs, the program step fails with
    // 0xA0114003, and the device opened by the erase is still closed once, after it.
    EXPECT_EQ(engine_.RunDeviceTasks(), 0xA0114003u);
    EXPECT_EQ(channel_->count(telegram::ERASEFLASH), 1);
    EXPECT_EQ(channel_->count(telegram::CLOSE_DEVICE), 1);
    EXPECT_GT(IndexOf(telegram::CLOSE_DEVICE), IndexOf(telegram::ERASEFLASH));
}

TEST_F(EngineTest, SetDeviceTasksAddsEraseAndHandOver) {
    Build(
        {SimDevice("A", kFlashCode, sim::DeviceKind::Flash, 0x400),
         SimDevice("B", kEepromCode, sim::DeviceKind::Eeprom, 0x100)},
        {UPDATE_FLAG_FLASH | UPDATE_FLAG_ERASE | UPDATE_FLAG_CHECKSUM_VERIFY, UPDATE_FLAG_EEPROM});
    engine_.SetDeviceTasks(0, TASK_PROGRAM);
    // TASK_PROGRAM on a device with ERASE and CHECKSUM_VERIFY adds the erase and the hand-over
    // pair: the erase keeps the device open, and the program step does not open it again.
    EXPECT_EQ(engine_.GetDeviceTasks(0), TASK_PROGRAM | TASK_ERASE | TASK_KEEP_OPEN | TASK_NO_OPEN);
    engine_.SetDeviceTasks(0, TASK_VERIFY);
    // Other tasks, and devices without those flags, keep the tasks as given.
    EXPECT_EQ(engine_.GetDeviceTasks(0), TASK_VERIFY);
    engine_.SetDeviceTasks(1, TASK_PROGRAM);
    EXPECT_EQ(engine_.GetDeviceTasks(1), TASK_PROGRAM);
    // Erase and program in one open: one OPEN_DEVICE, one CLOSE_DEVICE.
    Load(0, 0x400, 10);
    engine_.SetDeviceTasks(0, TASK_PROGRAM);
    engine_.SetDeviceTasks(1, 0);
    ASSERT_EQ(engine_.RunDeviceTasks(), 0u);
    EXPECT_EQ(channel_->count(telegram::ERASEFLASH), 1);
    // count(kFlashCode) counts the opens of device 0: one for erase and program together, with the
    // close after the checksum read-back.
    EXPECT_EQ(channel_->count(kFlashCode), 1);
    EXPECT_EQ(channel_->count(telegram::CLOSE_DEVICE), 1);
    EXPECT_GT(IndexOf(telegram::CLOSE_DEVICE), IndexOf(telegram::READ_CHECKSUM));
}

TEST_F(EngineTest, HandOverWithoutEraseStillOpensTheDevice) {
    // Checksum verification asks for the erase-to-program hand-over, but a
    // device without UPDATE_FLAG_ERASE is never erased and so never kept open.
    Build({SimDevice("FLASH", kFlashCode, sim::DeviceKind::Flash, 0x400)},
          {UPDATE_FLAG_FLASH | UPDATE_FLAG_CHECKSUM_VERIFY});
    Load(0, 0x400, 11);
    engine_.SetDeviceTasks(0, TASK_PROGRAM | TASK_ERASE);
    // The hand-over flag is set for the explicit TASK_ERASE. Since no erase happens, the run must
    // still open the device itself, once, before writing.
    ASSERT_EQ(engine_.GetDeviceTasks(0) & TASK_NO_OPEN, TASK_NO_OPEN);
    EXPECT_EQ(engine_.RunDeviceTasks(), 0u);
    EXPECT_EQ(channel_->count(telegram::ERASEFLASH), 0);
    EXPECT_EQ(channel_->count(kFlashCode), 1);
    EXPECT_LT(IndexOf(kFlashCode), IndexOf(telegram::WRITE_FLASH));
}

} // namespace
} // namespace qvr
