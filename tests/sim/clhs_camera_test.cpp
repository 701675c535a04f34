// The Camera Link HS front end of a simulated camera: bootstrap and image
// registers, the command window with its pending acknowledge, the library's
// own telegrams, configurations and hotplug, links and register faults, all
// on a made-up clock.
#include "sim/camera/clhs_camera.h"

#include "sim/camera/firmware_errors.h"
#include "tests/sim/camera_fixture.h"

namespace qvr::sim::testing {
namespace {

// A 2-port camera: configurations {1 port, 2 ports}, actual 0; Mono12p,
// 640 x 480 image of a 1024 x 768 sensor, 100 bytes of meta data.
CameraConfig clhs_camera() {
    CameraConfig c = small_camera();
    c.interface_type = 7;
    c.width = 1024;
    c.height = 768;
    c.bits_per_pixel = 12;
    c.timing.restart_delay_us = 1000; // the answer of a restart stays readable for 1 ms
    ClhsConfig h;
    h.vendor = "QVR Optics";
    h.model = "qvr.edge CLHS";
    h.device_version = "2.1";
    h.camera_ports = 2;
    h.configs = {clhs_config_entry(1), clhs_config_entry(2)};
    h.image_width = 640;
    h.image_height = 480;
    h.pixel_type = pixel_type::Mono12p;
    h.meta_mode = 1;
    h.meta_size = 700; // two meta lines of 640 pixels
    h.timestamp_mode = 2;
    h.hwio = {"trigger in", "CLHS trigger"};
    h.trigger_enabled = true;
    h.trigger_mode = 3;
    h.status = 0x3;
    h.link_up_ms = 40;
    h.register_us = 20;
    h.frame_period_us = 5000;
    c.clhs = h;
    return c;
}

std::uint32_t be32(const std::vector<std::uint8_t>& d, std::size_t off = 0) {
    return (std::uint32_t{d[off]} << 24) | (std::uint32_t{d[off + 1]} << 16) |
           (std::uint32_t{d[off + 2]} << 8) | d[off + 3];
}

std::vector<std::uint8_t> be_bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::string text_of(const std::vector<std::uint8_t>& d) {
    return std::string(reinterpret_cast<const char*>(d.data()),
                       std::find(d.begin(), d.end(), 0) - d.begin());
}

std::vector<std::uint8_t> sealed(t::Request r) {
    r.seal();
    return {r.data(), r.data() + r.size()};
}

/// The camera on a made-up clock that starts with its links up.
class ClhsBench {
public:
    explicit ClhsBench(CameraConfig config = clhs_camera(), double scale = 1.0)
        : camera(std::move(config), scale) {}

    std::vector<std::uint8_t> read(std::uint64_t addr, std::uint32_t n, std::uint32_t port = 0) {
        const RegisterResult r = camera.read(port, addr, n, now);
        EXPECT_EQ(r.status, RegisterStatus::Ok) << std::hex << addr;
        now = std::max(now, r.ready_at);
        return r.data;
    }
    std::uint32_t dword(std::uint64_t addr, std::uint32_t port = 0) {
        const auto d = read(addr, 4, port);
        return d.size() == 4 ? be32(d) : 0xDEADBEEF;
    }
    RegisterStatus write_dword(std::uint64_t addr, std::uint32_t v) {
        const RegisterResult r = camera.write(0, addr, be_bytes(v), now);
        now = std::max(now, r.ready_at);
        return r.status;
    }
    /// One telegram through the window as the library sends it: write, wait
    /// for the acknowledge, read the answer back (its own length).
    std::vector<std::uint8_t> exchange(t::Request request) {
        const RegisterResult w = camera.write(0, clhs_reg::Window, sealed(request), now);
        EXPECT_EQ(w.status, RegisterStatus::Ok);
        EXPECT_NE(w.ready_at, kNever);
        now = w.ready_at;
        const auto head = read(clhs_reg::Window, 40);
        const std::uint32_t length = std::min<std::uint32_t>(t::get_u16(&head[2]), 512);
        auto answer = read(clhs_reg::Window, std::max<std::uint32_t>(length, 40));
        answer.resize(std::max<std::size_t>(length, 5));
        EXPECT_TRUE(t::checksum_ok(answer)) << std::hex << request.command();
        return answer;
    }
    void wait_link_up(std::uint32_t port = 0) {
        for (int i = 0; i < 100000 && camera.link_state(port, now) != LinkState::Up; ++i)
            now += 1000;
        ASSERT_EQ(camera.link_state(port, now), LinkState::Up);
    }

    ClhsCamera camera;
    Micros now = 10'000'000;
};

TEST(ClhsCamera, BootstrapAndImageRegisters) {
    ClhsBench b;
    EXPECT_EQ(b.dword(clhs_reg::GencpVersion), 0x00010000u);
    EXPECT_EQ(text_of(b.read(clhs_reg::Vendor, 64)), "QVR Optics");
    EXPECT_EQ(text_of(b.read(clhs_reg::Model, 64)), "qvr.edge CLHS");
    EXPECT_EQ(text_of(b.read(clhs_reg::DeviceVersion, 64)), "2.1");
    // Both ports show the same texts: that is how slave ports are matched.
    EXPECT_EQ(text_of(b.read(clhs_reg::Serial, 64, 0)), "4711");
    EXPECT_EQ(text_of(b.read(clhs_reg::Serial, 64, 1)), "4711");
    EXPECT_EQ(b.dword(clhs_reg::MaxResponse), 512u);

    const struct {
        std::uint64_t addr;
        std::uint32_t port;
        std::uint32_t value;
    } dwords[] = {
        {clhs_reg::PortId, 0, 0},
        {clhs_reg::PortId, 1, 1},
        {clhs_reg::AvailPort, 1, 2},
        {clhs_reg::ActualConfig, 0, 0},
        {clhs_reg::NextConfig, 0, 0},
        {clhs_reg::NumConfigs, 0, 2},
        {clhs_reg::LlDeviceId, 0, 0},
        {clhs_reg::SensorWidth, 0, 1024},
        {clhs_reg::SensorHeight, 0, 768},
        {clhs_reg::BinH, 0, 1},
        {clhs_reg::BinH + 16, 0, 1024}, // width max
        {clhs_reg::BinH + 20, 0, 768},  // height max
        {clhs_reg::BitsPerPixel, 0, 12},
        {clhs_reg::Width, 0, 640},
        {clhs_reg::Height, 0, 482}, // 480 image lines and ceil(700 / 640) meta lines
        {clhs_reg::PixelType, 0, pixel_type::Mono12p},
    };
    for (const auto& c : dwords)
        EXPECT_EQ(b.dword(c.addr, c.port), c.value) << std::hex << c.addr << " port " << c.port;

    // Configuration entries are 64-bit big-endian: ports - 1 in the low bits,
    // one 4-bit field per used camera port from bit 32.
    auto entry = b.read(clhs_reg::ConfigList + 8, 8);
    EXPECT_EQ((std::uint64_t{be32(entry)} << 32) | be32(entry, 4), 0x0000001100000001ull);
    entry = b.read(clhs_reg::ConfigList + 8 * 2, 8);
    EXPECT_EQ(be32(entry) | be32(entry, 4), 0u); // no third entry

    // Register accesses take their time.
    const Micros before = b.now;
    b.dword(clhs_reg::GencpVersion);
    EXPECT_EQ(b.now - before, 20u);
}

TEST(ClhsCamera, AddressesAndWritesTheCameraRefuses) {
    ClhsBench b;
    const struct {
        std::uint64_t addr;
        std::uint32_t length;
        std::uint32_t port;
    } bad_reads[] = {
        {0x01FE, 4, 0},                    // crosses the end of the ABRM
        {0x0200, 4, 0},                    // between blocks
        {0x20000, 4, 0},                   // no block at all
        {0x3000C, 4, 0},                   // past the image registers
        {0x40000, 513, 0}, {0x0000, 0, 0}, // nothing to read
        {0x10004, 4, 2},                   // a camera port this camera does not have
    };
    for (const auto& c : bad_reads)
        EXPECT_EQ(b.camera.read(c.port, c.addr, c.length, b.now).status,
                  RegisterStatus::InvalidAddress)
            << std::hex << c.addr << " " << c.length;

    EXPECT_EQ(b.write_dword(clhs_reg::LlDeviceId, 0x00010001), RegisterStatus::Ok);
    EXPECT_EQ(b.dword(clhs_reg::LlDeviceId, 1), 0x00010001u); // one register, every port
    EXPECT_EQ(b.write_dword(clhs_reg::AvailPort, 4), RegisterStatus::WriteProtected);
    EXPECT_EQ(b.write_dword(clhs_reg::Width, 100), RegisterStatus::WriteProtected);
    EXPECT_EQ(b.write_dword(0x20000, 1), RegisterStatus::InvalidAddress);
    EXPECT_EQ(
        b.camera.write(0, clhs_reg::LlDeviceId, std::vector<std::uint8_t>{1, 2}, b.now).status,
        RegisterStatus::InvalidAddress);
    // Only a configuration of the list can come next.
    EXPECT_EQ(b.write_dword(clhs_reg::NextConfig, 2), RegisterStatus::InvalidValue);
    EXPECT_EQ(b.write_dword(clhs_reg::NextConfig, 40), RegisterStatus::InvalidValue);
    EXPECT_EQ(b.dword(clhs_reg::NextConfig), 0u);
}

TEST(ClhsCamera, CommandWindowAcknowledgesWhenTheAnswerIsReady) {
    ClhsBench b;
    const Micros start = b.now;
    RegisterResult w =
        b.camera.write(0, clhs_reg::Window, sealed(t::Request(t::GET_CAMERA_TYPE, 5)), b.now);
    ASSERT_EQ(w.status, RegisterStatus::Ok);
    EXPECT_EQ(w.ready_at, start + 20 + 100); // register access, then the command latency
    // Before that moment the window holds no answer yet.
    EXPECT_EQ(b.camera.read(0, clhs_reg::Window, 4, start + 50).data,
              (std::vector<std::uint8_t>{0, 0, 0, 0}));
    b.now = w.ready_at;
    const auto type = b.read(clhs_reg::Window, 40);
    EXPECT_EQ(t::get_u16(&type[0]), t::GET_CAMERA_TYPE | 0x80);
    EXPECT_EQ(t::get_u16(&type[2]), 23);
    EXPECT_EQ(t::get_u32(&type[8]), 4711u);

    // Long answers: a read at 0x40000 + offset starts at that answer byte,
    // whichever port it comes through.
    const auto whole = b.exchange(Bench::versions_ext(0));
    ASSERT_EQ(whole.size(), 207u);
    for (std::uint32_t off : {20u, 64u, 128u, 192u}) {
        const auto piece = b.read(clhs_reg::Window + off, 20, off == 128 ? 1 : 0);
        const std::vector<std::uint8_t> expected(
            whole.begin() + off, whole.begin() + std::min<std::size_t>(off + 20, 207));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), piece.begin())) << off;
    }
    // Only the window's first byte takes telegrams.
    EXPECT_EQ(
        b.camera.write(0, clhs_reg::Window + 4, sealed(t::Request(t::GET_CAMERA_TYPE, 5)), b.now)
            .status,
        RegisterStatus::InvalidAddress);
}

TEST(ClhsCamera, SlowAndLostAnswersDelayOrWithholdTheAcknowledge) {
    ClhsBench b;
    b.exchange(Bench::switch_mode(t::kSwitchTargetBootloader));
    b.now += 3'000'000; // switch_ms
    b.wait_link_up();
    b.exchange(Bench::device_op(0x0203)); // open the FPGA flash
    // An erase acknowledges after the erase time: the window write is pending.
    const Micros start = b.now;
    const RegisterResult erase =
        b.camera.write(0, clhs_reg::Window, sealed(Bench::device_op(t::ERASEFLASH)), b.now);
    EXPECT_GE(erase.ready_at, start + 5'000'000);
    EXPECT_EQ(b.camera.read(0, clhs_reg::Window, 4, start + 1'000'000).data,
              (std::vector<std::uint8_t>{0, 0, 0, 0}));
    b.now = erase.ready_at;
    EXPECT_EQ(t::get_u16(b.read(clhs_reg::Window, 2).data()), t::ERASEFLASH | 0x80);

    ASSERT_EQ(b.camera.arm_fault("noanswer cmd=0x0110"), "");
    const RegisterResult lost =
        b.camera.write(0, clhs_reg::Window, sealed(t::Request(t::GET_CAMERA_TYPE, 5)), b.now);
    EXPECT_EQ(lost.status, RegisterStatus::Ok);
    EXPECT_EQ(lost.ready_at, kNever);
    EXPECT_EQ(b.read(clhs_reg::Window, 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(ClhsCamera, LibraryTelegramsAnswerFromTheSettings) {
    ClhsBench b;
    auto a = b.exchange(Bench::plain(t::GET_CAMERA_DESCRIPTION));
    ASSERT_EQ(a.size(), 153u);
    EXPECT_EQ(t::get_u32(&a[8]), 1024u); // read as sizes by the library: the sensor size
    EXPECT_EQ(t::get_u32(&a[12]), 768u);
    EXPECT_EQ(t::get_u32(&a[16]), 4711u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&a[22]), "test camera");

    a = b.exchange(Bench::plain(t::GET_HWIO_SIGNALS));
    EXPECT_EQ(a.size(), 7u);
    EXPECT_EQ(t::get_u16(&a[4]), 2);
    t::Request desc(t::GET_HWIO_SIGNAL_DESCRIPTION, 7);
    desc.u16(4, 1);
    a = b.exchange(desc);
    EXPECT_EQ(a.size(), 109u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&a[4]), "CLHS trigger");
    desc.u16(4, 2);
    EXPECT_EQ(t::answer_error_word(desc.command(), b.exchange(desc)), kFwErrorParameter);

    const struct {
        t::Request request;
        std::size_t length;
        std::size_t field;
        std::uint32_t value;
        bool dword;
    } cases[] = {
        {Bench::plain(t::GET_BIT_ALIGNMENT), 7, 4, 0, false},
        {Bench::plain(t::GET_CAMERA_STATUS), 17, 12, 0x3, true},
        {Bench::plain(t::GET_DOUBLE_IMAGE_MODE), 7, 4, 0, false},
        {t::Request(t::GET_CAMERA_SETUP, 23).u16(4, 1), 23, 6, 64, true}, // 12 bits per pixel
        {Bench::plain(t::GET_ROI), 13, 8, 640, false},
        {Bench::plain(t::GET_ROI), 13, 10, 480, false},
        {Bench::plain(t::GET_TIMESTAMP_MODE), 7, 4, 2, false},
        {Bench::plain(t::GET_METADATA_MODE), 15, 4, 1, false},
        {Bench::plain(t::GET_METADATA_MODE), 15, 8, 700, false},
        {t::Request(t::GET_HWIO_SIGNAL, 7).u16(4, 1), 15, 4, 1, false},
        {Bench::plain(t::GET_TRIGGER_MODE), 7, 4, 3, false},
        {Bench::plain(t::ARM_CAMERA), 7, 4, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.request.command() << " @" << c.field);
        a = b.exchange(c.request);
        ASSERT_EQ(a.size(), c.length);
        EXPECT_EQ(t::classify_answer(c.request.command(), t::command_of(a)), t::AnswerKind::Good);
        EXPECT_EQ(c.dword ? t::get_u32(&a[c.field]) : t::get_u16(&a[c.field]), c.value);
    }

    // Setting the alignment shows in the answers and in the frames.
    t::Request lsb(t::SET_BIT_ALIGNMENT, 7);
    lsb.u16(4, 1);
    b.exchange(lsb);
    EXPECT_EQ(t::get_u16(&b.exchange(Bench::plain(t::GET_BIT_ALIGNMENT))[4]), 1);
    EXPECT_TRUE(b.camera.frame_settings(b.now).lsb_aligned);
    // A wrong request length is the firmware's length error.
    EXPECT_EQ(t::answer_error_word(t::GET_ROI, b.exchange(t::Request(t::GET_ROI, 7))),
              kFwErrorLength);
}

TEST(ClhsCamera, LibraryTelegramsTakeTheFirmwarePathsAndOptions) {
    CameraConfig c = clhs_camera();
    c.clhs->unsupported = {t::GET_ROI, t::GET_CAMERA_DESCRIPTION};
    ClhsBench b(c);
    EXPECT_EQ(t::answer_error_word(t::GET_ROI, b.exchange(Bench::plain(t::GET_ROI))),
              kFwErrorNotSupported);
    EXPECT_EQ(t::answer_error_word(t::GET_CAMERA_DESCRIPTION,
                                   b.exchange(Bench::plain(t::GET_CAMERA_DESCRIPTION))),
              kFwErrorNotSupported);
    // Faults by command word reach the library's telegrams too.
    ASSERT_EQ(b.camera.arm_fault("error word=0x80001234 cmd=0x0210"), "");
    EXPECT_EQ(
        t::answer_error_word(t::GET_CAMERA_STATUS, b.exchange(Bench::plain(t::GET_CAMERA_STATUS))),
        0x80001234u);
    // The image side does not run in the boot loader; the identity does.
    b.exchange(Bench::switch_mode(t::kSwitchTargetBootloader));
    b.now += 2'000'000;
    b.wait_link_up();
    EXPECT_EQ(
        t::answer_error_word(t::GET_CAMERA_STATUS, b.exchange(Bench::plain(t::GET_CAMERA_STATUS))),
        kFwErrorNotSupported);
    EXPECT_EQ(t::get_u32(&b.exchange(Bench::plain(t::GET_CAMERA_TYPE))[8]), 4711u);
}

TEST(ClhsCamera, HotplugSwitchesTheConfigurationAndRestartsTheLinks) {
    ClhsBench b;
    EXPECT_EQ(b.camera.link_state(0, b.now), LinkState::Up);
    EXPECT_EQ(b.camera.link_state(1, b.now), LinkState::Up);
    EXPECT_EQ(b.camera.link_state(2, b.now), LinkState::Down); // no such camera port
    EXPECT_EQ(b.camera.frame_settings(b.now).ports, 1u);

    ASSERT_EQ(b.write_dword(clhs_reg::NextConfig, 1), RegisterStatus::Ok);
    EXPECT_EQ(b.dword(clhs_reg::ActualConfig), 0u); // only NEXT changed so far
    const std::uint32_t generation = b.camera.settings_generation(b.now);
    ASSERT_EQ(b.write_dword(clhs_reg::Hotplug, 1), RegisterStatus::Ok);
    const Micros hotplug = b.now - 20; // the write began before its access time
    EXPECT_EQ(b.dword(clhs_reg::ActualConfig), 1u);
    EXPECT_NE(b.camera.settings_generation(b.now), generation);
    EXPECT_EQ(b.camera.frame_settings(b.now).ports, 2u);
    for (std::uint32_t port : {0u, 1u}) {
        EXPECT_EQ(b.camera.link_state(port, hotplug + 39'000), LinkState::Connecting) << port;
        EXPECT_EQ(b.camera.link_state(port, hotplug + 40'000), LinkState::Up) << port;
    }
    EXPECT_EQ(b.camera.frame_epoch(hotplug + 50'000), hotplug + 40'000);
    EXPECT_EQ(b.camera.frame_epoch(hotplug + 10'000), 0u); // not up: no frames

    // A PHY reset or laser on restarts one link only.
    b.now = hotplug + 100'000;
    b.camera.restart_link(1, b.now);
    EXPECT_EQ(b.camera.link_state(0, b.now), LinkState::Up);
    EXPECT_EQ(b.camera.link_state(1, b.now), LinkState::Connecting);
}

TEST(ClhsCamera, RestartsDropTheLinksAndPowerUpsResetTheRegisters) {
    ClhsBench b;
    ASSERT_EQ(b.write_dword(clhs_reg::NextConfig, 1), RegisterStatus::Ok);
    ASSERT_EQ(b.write_dword(clhs_reg::Hotplug, 1), RegisterStatus::Ok);
    ASSERT_EQ(b.write_dword(clhs_reg::LlDeviceId, 0x00010001), RegisterStatus::Ok);
    b.wait_link_up();

    // A reboot: the links are down for reboot_ms, then connect; the
    // configuration and LL device id stay.
    const auto reboot = b.exchange(Bench::plain(t::REBOOT_CAMERA));
    EXPECT_EQ(t::get_u16(&reboot[0]), t::REBOOT_CAMERA | 0x80);
    EXPECT_EQ(b.camera.link_state(0, b.now + 1000), LinkState::Down);
    EXPECT_EQ(b.camera.read(0, clhs_reg::GencpVersion, 4, b.now + 1000).status,
              RegisterStatus::Unreachable);
    b.now += 3'001'000;
    EXPECT_EQ(b.camera.link_state(0, b.now), LinkState::Connecting);
    b.wait_link_up();
    EXPECT_EQ(b.dword(clhs_reg::ActualConfig), 1u);
    EXPECT_EQ(b.dword(clhs_reg::LlDeviceId), 0x00010001u);

    // Unplugging and plugging in is a power-up: the rig file's state again.
    b.camera.unplug();
    EXPECT_EQ(b.camera.link_state(0, b.now), LinkState::Down);
    EXPECT_EQ(b.camera.link_state(1, b.now), LinkState::Down);
    b.camera.plug(b.now);
    EXPECT_EQ(b.camera.link_state(0, b.now + 2'999'000), LinkState::Down);
    b.now += 3'000'000;
    b.wait_link_up(1);
    EXPECT_EQ(b.dword(clhs_reg::ActualConfig), 0u);
    EXPECT_EQ(b.dword(clhs_reg::LlDeviceId), 0u);

    // A power loss during a write, too.
    ASSERT_EQ(b.write_dword(clhs_reg::LlDeviceId, 5), RegisterStatus::Ok);
    b.exchange(Bench::switch_mode(t::kSwitchTargetBootloader));
    b.now += 2'000'000;
    b.wait_link_up();
    b.exchange(Bench::device_op(0x0403)); // the EEPROM
    ASSERT_EQ(b.camera.arm_fault("powerloss write=1"), "");
    const RegisterResult w = b.camera.write(
        0, clhs_reg::Window, sealed(Bench::write(t::WRITE_EEPROM, 0, {1, 2, 3, 4})), b.now);
    EXPECT_EQ(w.status, RegisterStatus::Unreachable);
    EXPECT_EQ(b.camera.link_state(0, b.now + 1000), LinkState::Down);
    b.now += 3'100'000;
    b.wait_link_up();
    EXPECT_EQ(b.dword(clhs_reg::LlDeviceId), 0u);
}

TEST(ClhsCamera, RegisterFaults) {
    const struct {
        const char* fault;
        std::uint64_t addr;
        std::uint32_t port;
        // Results of four reads in a row: 'f' failed, 'v' the fault's value, 'o' the register.
        const char* reads;
    } cases[] = {
        {"regfail addr=0x0", 0x0, 0, "fooo"},
        {"regfail addr=0x0 times=2", 0x0, 0, "ffoo"},
        {"regfail addr=0x0 times=0", 0x0, 0, "ffff"},
        {"regfail addr=0x0 nth=3", 0x0, 0, "oofo"},
        {"regfail addr=0x10004 port=1", 0x10004, 0, "oooo"},
        {"regfail addr=0x10004 port=1", 0x10004, 1, "fooo"},
        {"regfail addr=0x10016 op=read", 0x10014, 0, "fooo"}, // inside the 4 bytes read
        {"regfail addr=0x10014 op=write", 0x10014, 0, "oooo"},
        {"regvalue addr=0x10018 value=7 times=2", 0x10018, 0, "vvoo"},
        {"regfail addr=0x1011C", 0x10114, 0, "oooo"}, // the last entry, not this one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ClhsBench b;
        const std::uint32_t normal = b.dword(c.addr, c.port);
        ASSERT_EQ(b.camera.arm_fault(c.fault), "");
        for (const char* r = c.reads; *r; ++r) {
            const RegisterResult got = b.camera.read(c.port, c.addr, 4, b.now);
            if (*r == 'f') {
                EXPECT_EQ(got.status, RegisterStatus::Failed);
            } else {
                ASSERT_EQ(got.status, RegisterStatus::Ok);
                EXPECT_EQ(be32(got.data), *r == 'v' ? 7u : normal);
            }
        }
    }

    ClhsBench b;
    ASSERT_EQ(b.camera.arm_fault("regignore addr=0x10014"), "");
    EXPECT_EQ(b.write_dword(clhs_reg::NextConfig, 1), RegisterStatus::Ok);
    EXPECT_EQ(b.dword(clhs_reg::NextConfig), 0u); // acknowledged, not taken
    ASSERT_EQ(b.camera.arm_fault("regfail addr=0x40000 op=write"), "");
    EXPECT_EQ(
        b.camera.write(0, clhs_reg::Window, sealed(Bench::plain(t::GET_CAMERA_TYPE)), b.now).status,
        RegisterStatus::Failed);
    ASSERT_EQ(b.camera.arm_fault("regfail addr=0x0 times=0"), "");
    ASSERT_EQ(b.camera.arm_fault("clear"), "");
    EXPECT_EQ(b.camera.read(0, 0, 4, b.now).status, RegisterStatus::Ok);

    for (const char* bad : {"regfail", "regfail addr=x", "regvalue addr=4", "regfail addr=0 port=4",
                            "regignore addr=0 op=read", "regfail addr=0 nth=0", "bogus"}) {
        EXPECT_NE(b.camera.arm_fault(bad), "") << bad;
    }
}

TEST(ClhsCamera, FrameSettingsFollowTheCamera) {
    CameraConfig c = clhs_camera();
    c.clhs->actual_config = 1;
    c.clhs->readout = Readout::CentreOut;
    c.clhs->lanes = 2;
    c.clhs->pattern = Pattern::Static;
    c.clhs->stuck = {{3, 4, 100}};
    ClhsBench b(c, 0.5);
    const FrameSettings f = b.camera.frame_settings(b.now);
    EXPECT_EQ(f.width, 640u);
    EXPECT_EQ(f.height, 480u); // meta lines are not image lines
    EXPECT_EQ(f.pixel_type, pixel_type::Mono12p);
    EXPECT_FALSE(f.lsb_aligned);
    EXPECT_EQ(f.ports, 2u);
    EXPECT_EQ(f.readout, Readout::CentreOut);
    EXPECT_EQ(f.lanes, 2u);
    EXPECT_EQ(f.meta_mode, 1u);
    EXPECT_EQ(f.meta_size, 700u);
    EXPECT_EQ(f.timestamp_mode, 2u);
    EXPECT_EQ(f.pattern, Pattern::Static);
    EXPECT_EQ(f.seed, 4711u);
    ASSERT_EQ(f.stuck.size(), 1u);
    EXPECT_EQ(f.stuck[0].value, 100);
    EXPECT_EQ(f.frame_period_us, 5000u);          // the camera's own time in its timestamps
    EXPECT_EQ(b.camera.frame_period_us(), 2500u); // when frames leave: scaled by 0.5
    EXPECT_EQ(b.camera.link_up_us(), 20'000u);

    ClhsBench instant(clhs_camera(), 0.0);
    EXPECT_EQ(instant.camera.frame_period_us(), 0u);
    EXPECT_EQ(instant.camera.link_state(0, instant.now), LinkState::Up);
}

} // namespace
} // namespace qvr::sim::testing
