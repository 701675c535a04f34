// The update session end to end: a rig server (qvr-camsim) with the sample
// rig, the stand-in interface libraries reaching it, packets written by the
// engine's packet writer, and the whole load / program / compare / verify
// path with its faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "programmer/app/ProgressDisplay.h"
#include "programmer/app/TextOut.h"
#include "programmer/app/UpdateSession.h"
#include "programmer/engine/CProgrammer.h"
#include "programmer/engine/EngineTypes.h"
#include "programmer/interface/CInterfaceDll.h"
#include "programmer/interface/CInterfaceDllList.h"
#include "programmer/log/CProgrammerLog.h"
#include "sim/camera/version_record.h"
#include "tests/support/private_rig.h"

#ifndef QVR_SOURCE_DIR
#error "QVR_SOURCE_DIR must name the source tree"
#endif

namespace qvr {
namespace {

namespace fs = std::filesystem;

// Engine and session pauses at 1/100; the rig's camera at 1/500.
ScaledWaits g_waits(0.01);
constexpr double kRigTimeScale = 0.002;
// Given as text because the rig's control commands take the serial as an argument.
constexpr const char* kSerial = "20250001"; // camera 1 of the sample rig, jov_usb board 0

// Collects everything printed into one string. Tests search it with Contains and clear it between
// phases, so a match belongs to the phase just run.
class RecordingText : public CTextOut {
public:
    void OutputV(std::uint32_t, const char*, std::va_list) override {}
    void OutputWV(std::uint32_t, const wchar_t*, std::va_list) override {}
    void PrintV(const wchar_t* fmt, std::va_list ap) override { all += FormatW(fmt, ap); }
    void PrintAV(const char*, std::va_list) override {}
    void Refresh() override {}
    bool Contains(const std::wstring& s) const { return all.find(s) != std::wstring::npos; }
    std::wstring all;
};

// ---------------------------------------------------------------------------
// The rig, one per test program: the sample rig and two cameras that list 20
// and 25 devices.

test_support::PrivateRig* g_rig = nullptr;

// Builds the ini text for one camera whose `devices` EEPROM devices are named d0, d1, … with
// version V01.<i>, so device i reports minor revision i. The devcode is "0x", then 40 + i in
// decimal, then "05": device 3 gets 0x4305.
std::string ManyDeviceCamera(std::uint32_t serial, const char* interface, int devices) {
    std::string text = "\n[camera]\nserial = " + std::to_string(serial) +
                       "\nname = many\ntype = 0x1400\ninterface = " + interface + "\nboard = 0\n";
    for (int i = 0; i < devices; ++i)
        text += "\n[device]\nname = d" + std::to_string(i) + "\ndevcode = 0x" +
                std::to_string(40 + i) + "05\nkind = eeprom\nsize = 0x100\nversion = V01." +
                std::to_string(i) + "\n";
    return text;
}

// The sample rig's file plus camera 20 with 20 devices on jov_gige and camera 25 with 25 devices
// on jov_coax. The many-devices test reaches them through descriptor types 4 and 8.
std::string SessionRig() {
    std::ifstream in(std::string(QVR_SOURCE_DIR) + "/sim/rigs/sample.ini", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str() + ManyDeviceCamera(20, "jov_gige", 20) + ManyDeviceCamera(25, "jov_coax", 25);
}

// ---------------------------------------------------------------------------
// Packets for camera 1 of the sample rig.

struct DevSpec {
    const char* name;
    std::uint32_t devcode;
    // Position in the camera's version table; ExpectProgrammedVersions reads fw_camera_prog at
    // this index.
    std::uint32_t dev_index;
    std::uint32_t flags;
    // Copied into the descriptor; the erase timeout test sets it to 1.
    std::uint32_t erase_time;
    std::uint32_t size;       // device size in the camera
    std::uint32_t image_size; // bytes of the image in the packet
    // Copied unchanged into the descriptor's addr_offset.
    std::uint32_t addr_offset;
    // The version written into the image and expected from the camera after programming. It is
    // given as {minor, major, variant}, so {11, 2, 3} reads V02.11 variant 3.
    sim::VersionTag version;
    // Together with source_offset, tells make_sample_content where the version sits in the image.
    sim::VersionSource source;
    std::uint32_t source_offset;
    bool trailer;
    std::uint32_t flags2 = 0;
    std::optional<sim::VersionTag> packet_version =
        std::nullopt; // what the packet says, when not `version`
};

// The FPGA is the one device programmed in the boot loader; the full update test expects a
// boot-family reboot for it.
constexpr std::uint32_t kFpgaFlags = UPDATE_FLAG_FLASH | UPDATE_FLAG_ERASE | UPDATE_FLAG_VERIFY |
                                     UPDATE_FLAG_PROG_IN_BOOT | UPDATE_FLAG_VALIDATE_APP |
                                     UPDATE_FLAG_REBOOT;

// The camera's four devices with newer versions than the rig starts with.
std::vector<DevSpec> FullCamera() {
    // Every image is smaller than its device. The mcu's version sits at 0xF7FE0, 0x20 bytes before
    // the end of its 0xF8000-byte image. Only the clock lacks the erase flag.
    return {
        {"fpga",
         0x01340203,
         0,
         kFpgaFlags,
         6,
         0x400000,
         0x40000,
         0,
         {11, 2, 3},
         sim::VersionSource::Marker,
         0,
         false},
        {"mcu",
         0x01340303,
         1,
         UPDATE_FLAG_FLASH | UPDATE_FLAG_ERASE | UPDATE_FLAG_TRAILER | UPDATE_FLAG_VERIFY,
         3,
         0x100000,
         0xF8000,
         0x08000000,
         {8, 1, 3},
         sim::VersionSource::Offset,
         0xF7FE0,
         true},
        {"eeprom",
         0x01340403,
         2,
         UPDATE_FLAG_EEPROM | UPDATE_FLAG_ERASE | UPDATE_FLAG_VERIFY,
         1,
         0x8000,
         0x2000,
         0,
         {3, 1, 3},
         sim::VersionSource::Marker,
         0,
         false},
        {"clock",
         0x01340503,
         3,
         UPDATE_FLAG_EEPROM | UPDATE_FLAG_VERIFY,
         1,
         0x1000,
         2240,
         0,
         {1, 1, 0},
         sim::VersionSource::Offset,
         0,
         false},
    };
}

constexpr const char* kCamType = "CAM_TYPE=0x1340,0x0002";
// The FPGA range the camera's version has to meet; the "range" case moves it to 3.00–3.99 so that
// the check fails with 0x80114011.
constexpr const char* kFpgaRange = "DEV_00=2.00,2.99,2.00,2.99,0,0xFFFF";

// Define texts that vary between tests. The ifdesc lines are written as they stand, so several
// descriptors go in one string.
struct DefineOptions {
    std::string cam_type = kCamType;
    std::string serial; // empty: any camera
    std::string fpga_range = kFpgaRange;
    std::string ifdesc = "IFDESC=3,0,1,0,0,0xFFFFFFFF,0\n"; // lines, each ending in "\n"
};

DefineOptions Define(std::string cam_type, std::string serial, std::string fpga_range) {
    DefineOptions o;
    o.cam_type = std::move(cam_type);
    o.serial = std::move(serial);
    o.fpga_range = std::move(fpga_range);
    return o;
}

// Writes `name`.def and `name`.qpk into the rig folder, so a reused name overwrites. The define
// file carries the options. The engine's CProgrammer, used only as a writer, gets a device table
// from the specs and one buffer per device. Each buffer holds generated content seeded with
// 0x5EED0000 + dev_index, so images differ, plus the version the packet should state. Failures are
// non-fatal expectations, since the path is returned either way.
std::string WritePacket(const std::string& name, const std::vector<DevSpec>& devs,
                        const DefineOptions& opt = {}) {
    const fs::path define = fs::path(g_rig->Folder().path()) / (name + ".def");
    {
        std::ofstream out(define, std::ios::binary);
        out << "QVR Packet Define File V01.00\n"
            << "// packet of the session tests\n"
            << "INFO \"session test packet " << name << "\"\n"
            << opt.cam_type << "\n"
            << opt.fpga_range << "\n"
            << "DEV_02=1.00,1.99,1.00,1.99,0,0xFFFF\n"
            << (opt.serial.empty() ? "" : opt.serial + "\n") << opt.ifdesc;
    }
    CProgrammer writer;
    std::vector<CamDevDesc> desc(devs.size());
    for (std::size_t i = 0; i < devs.size(); ++i) {
        const DevSpec& s = devs[i];
        std::snprintf(desc[i].name, sizeof desc[i].name, "%s", s.name);
        desc[i].dev_index = s.dev_index;
        desc[i].DevCode = s.devcode;
        desc[i].erase_time = s.erase_time;
        desc[i].UpdateFlags = s.flags;
        desc[i].UpdateFlags2 = s.flags2;
        desc[i].start_addr = 0;
        // end_addr is inclusive: a 0x40000-byte image covers 0 to 0x3FFFF.
        desc[i].end_addr = s.image_size - 1;
        desc[i].addr_offset = s.addr_offset;
    }
    EXPECT_EQ(writer.SetDeviceTable(desc.data(), static_cast<std::uint32_t>(desc.size())), 0u);
    std::vector<std::int32_t> list;
    for (std::size_t i = 0; i < devs.size(); ++i) {
        const DevSpec& s = devs[i];
        sim::DeviceConfig d;
        d.size = s.size;
        d.version = s.version;
        d.version_source = s.source;
        d.version_offset = s.source_offset;
        const auto content =
            sim::make_sample_content(d, s.image_size, 0x5EED0000u + s.dev_index, s.trailer);
        EXPECT_EQ(writer.AllocDeviceBuffer(static_cast<std::uint32_t>(i), s.image_size), 0u);
        std::memcpy(writer.GetDeviceBuffer(static_cast<std::uint32_t>(i)), content.data(),
                    s.image_size);
        writer.SetDataLength(static_cast<std::uint32_t>(i), s.image_size);
        // packet_version, when set, makes the packet state a version the image does not hold.
        const sim::VersionTag tag = s.packet_version.value_or(s.version);
        DeviceVersion v;
        v.bMinorRev = tag.minor;
        v.bMajorRev = tag.major;
        v.wVariant = tag.variant;
        writer.SetBufferVersion(static_cast<std::uint32_t>(i), v);
        list.push_back(static_cast<std::int32_t>(i));
    }
    // -1 ends the list of buffers to write.
    list.push_back(-1);
    const fs::path packet = fs::path(g_rig->Folder().path()) / (name + ".qpk");
    EXPECT_EQ(writer.WritePacketFile(list.data(), packet.string().c_str(), define.string().c_str()),
              0u);
    return packet.string();
}

// ---------------------------------------------------------------------------

struct Report {
    std::uint32_t task;
    std::int32_t dev;
    std::uint32_t num, maxnum;
};

// One rig serves the whole program: it is started from SessionRig, and the settings file is
// pointed into the rig folder. Each test resets the rig, then gets a new session with scaled
// waits, the recording text and a callback. The callback stores every report and hands it to
// on_report_. Init must return 1 before a test runs.
class SessionE2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_rig = new test_support::PrivateRig("session-e2e");
        std::string error;
        // A failed start leaves rig_ready_ false, and every test then stops in SetUp with the
        // reason.
        rig_ready_ = g_rig->StartText(SessionRig(), kRigTimeScale, &error) && g_rig->UseHere();
        rig_error_ = error;
        platform::set_env("QVR_SETTINGS_FILE", g_rig->Folder().file("settings.ini"));
    }
    static void TearDownTestSuite() {
        delete g_rig;
        g_rig = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(rig_ready_) << rig_error_;
        ASSERT_EQ(Ctl({"reset"}), 0);
        session_ = std::make_unique<CUpdateSession>();
        session_->SetWaits(g_waits);
        session_->SetTextOut(&text_);
        session_->SetProgressCallback(
            [](void* ctx, std::uint32_t task, std::int32_t dev, std::uint32_t num,
               std::uint32_t maxnum) {
                auto* self = static_cast<SessionE2ETest*>(ctx);
                self->reports_.push_back({task, dev, num, maxnum});
                if (self->on_report_)
                    self->on_report_(self->reports_.back());
            },
            this);
        ASSERT_EQ(session_->Init(), 1u);
    }

    // dev -1 matches any device. task must match exactly, so failed reports are looked up with
    // PROG_FAILED or-ed in.
    bool Has(std::uint32_t task, std::int32_t dev = -1) const {
        for (const auto& r : reports_)
            if (r.task == task && (dev < 0 || r.dev == dev))
                return true;
        return false;
    }

    // The failure reports, for assertion messages.
    std::string Reports() const {
        std::string out;
        for (const auto& r : reports_)
            if (r.task & PROG_FAILED) {
                char line[80];
                std::snprintf(line, sizeof line, "0x%x dev %d num 0x%x max %u; ", r.task, r.dev,
                              r.num, r.maxnum);
                out += line;
            }
        return out;
    }

    // Index of the first matching report, or reports_.size() when there is none.
    std::size_t IndexOf(std::uint32_t task, std::int32_t dev = -1) const {
        for (std::size_t i = 0; i < reports_.size(); ++i)
            if (reports_[i].task == task && (dev < 0 || reports_[i].dev == dev))
                return i;
        return reports_.size();
    }

    // Loads, retrying while the camera is still restarting after a fault.
    std::uint32_t LoadWhenBack(const std::string& packet) {
        // Retries every 20 ms for up to 10 s and returns the last error, 0 as soon as a load
        // succeeds.
        const std::uint32_t t0 = platform::tick_count();
        std::uint32_t err = 0;
        do {
            err = session_->LoadPacket(packet);
            if (err == 0)
                break;
            platform::sleep_ms(20);
        } while (platform::ticks_since(t0) < 10000);
        return err;
    }

    // Checks the camera against each spec's version, not its packet_version.
    void ExpectProgrammedVersions(const std::vector<DevSpec>& devs) {
        for (const auto& d : devs) {
            const auto& r = session_->fw_camera_prog()[d.dev_index];
            EXPECT_EQ(r.bMajorRev, d.version.major) << d.name;
            EXPECT_EQ(r.bMinorRev, d.version.minor) << d.name;
            EXPECT_EQ(r.wVariant, d.version.variant) << d.name;
        }
    }

    static int Ctl(const std::vector<std::string>& args) { return g_rig->Ctl(args).exit_code; }

    static inline bool rig_ready_ = false;
    static inline std::string rig_error_;
    RecordingText text_;
    std::unique_ptr<CUpdateSession> session_;
    std::vector<Report> reports_;
    // Called from inside the progress callback while the run goes on, so a test can act on the rig
    // mid-run.
    std::function<void(const Report&)> on_report_;
};

TEST_F(SessionE2ETest, FullUpdateProgramsVerifiesAndReportsThePacketVersions) {
    const auto devs = FullCamera();
    const std::string packet = WritePacket("full", devs);
    ASSERT_EQ(session_->LoadPacket(packet), 0u) << Narrow(text_.all);
    EXPECT_TRUE(text_.Contains(L"Validate firmware packet file done\n"));
    EXPECT_TRUE(text_.Contains(L"Search for cameras at jov_usb  ...  done\n"));
    EXPECT_TRUE(text_.Contains(L"Camera at jov_usb found and connected\n"));
    EXPECT_TRUE(text_.Contains(L"currently in Application\n"));
    EXPECT_TRUE(text_.Contains(L"Validate camera type and revisions ... done\n"));
    EXPECT_TRUE(text_.Contains(
        L"Load Firmware Data for device fpga             FW-Version  0003 V02.11\n"));
    EXPECT_EQ(session_->PacketPath(), packet);
    // The packet brings minor 11, so the run has a newer FPGA version to write.
    EXPECT_EQ(session_->fw_camera()[0].bMinorRev, 10); // the rig's starting version

    ASSERT_EQ(session_->OnProgAll(), 0u) << Narrow(text_.all);
    EXPECT_TRUE(text_.Contains(L"Start Update Process for 4 devices\n\n"));
    EXPECT_TRUE(text_.Contains(L"Update Process done\n"));
    for (std::int32_t dev = 0; dev < 4; ++dev) {
        EXPECT_TRUE(Has(DEV_PROG_END, dev)) << dev;
        EXPECT_TRUE(Has(DEV_VERIFY_END, dev)) << dev;
    }
    // The clock lacks the erase flag, so only devices 0 to 2 erase.
    for (std::int32_t dev : {0, 1, 2})
        EXPECT_TRUE(Has(DEV_ERASE_END, dev)) << dev;
    EXPECT_TRUE(Has(CAM_FAMILY_BOOT | CAM_REBOOT_DONE)); // into the boot loader for the FPGA
    EXPECT_TRUE(Has(CAM_REBOOT_DONE));                   // and rebooted at the end
    EXPECT_TRUE(session_->ProgrammingDone());

    ASSERT_EQ(session_->CompareVersionsProgDone(), 0u);
    ExpectProgrammedVersions(devs);
    // Cleared so the next check sees only what OnGetCameraFW prints.
    text_.all.clear();
    session_->OnGetCameraFW(true);
    EXPECT_TRUE(text_.Contains(L"currently in Application\n")); // validated application runs

    text_.all.clear();
    reports_.clear();
    EXPECT_EQ(session_->OnVerifyCameraFW(), 0u);
    EXPECT_TRUE(text_.Contains(L"Start Verify of 4 devices\n"));
    EXPECT_TRUE(text_.Contains(L"Firmware of device mcu is up-to-date\n"));
    EXPECT_TRUE(text_.Contains(L"Firmware update of 0 devices is necessary\n"));
    // Every device with a task asks for the final reboot: one per verified device.
    EXPECT_EQ(std::count_if(reports_.begin(), reports_.end(),
                            [](const Report& r) { return r.task == CAM_REBOOT_DONE; }),
              4);
}

// The sample packet of the sample rig's camera, built with the packet tool.
TEST_F(SessionE2ETest, SamplePacketUpdatesTheSampleCamera) {
    // qvr-packet is taken from the folder above this test's executable and writes into the rig
    // folder; the build must end with exit code 0 within 30 s.
    const std::string packet = (fs::path(g_rig->Folder().path()) / "sample.qpk").string();
    const std::string samples = std::string(QVR_SOURCE_DIR) + "/samples/";
    auto tool =
        platform::ChildProcess::start(platform::executable_dir() + "/../qvr-packet",
                                      {"build", "--define", samples + "sample.def", "--devices",
                                       samples + "sample.devices", "--out", packet});
    int code = -1;
    ASSERT_TRUE(tool.valid() && tool.wait(30000, &code));
    ASSERT_EQ(code, 0);

    ASSERT_EQ(session_->LoadPacket(packet), 0u) << Narrow(text_.all);
    EXPECT_TRUE(text_.Contains(
        L"Load Firmware Data for device fpga             FW-Version  0003 V02.11\n"));
    ASSERT_EQ(session_->OnProgAll(), 0u) << Narrow(text_.all);
    for (std::int32_t dev = 0; dev < 4; ++dev) {
        EXPECT_TRUE(Has(DEV_PROG_END, dev)) << dev;
        EXPECT_TRUE(Has(DEV_VERIFY_END, dev)) << dev;
    }
    EXPECT_TRUE(Has(DEV_ERASE_END, 0));
    EXPECT_TRUE(Has(DEV_ERASE_END, 1));
    EXPECT_TRUE(Has(CAM_FAMILY_APP | CAM_REBOOT)); // validate_reboot: back to the application
    ASSERT_EQ(session_->CompareVersionsProgDone(), 0u);
    // Ordered {major, minor, variant}, unlike VersionTag: {2, 11, 3} is V02.11 variant 3.
    const struct {
        std::uint8_t major, minor;
        std::uint16_t variant;
    } expect[] = {{2, 11, 3}, {1, 8, 3}, {1, 3, 3}, {1, 1, 0}};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& r = session_->fw_camera_prog()[i];
        EXPECT_EQ(r.bMajorRev, expect[i].major) << i;
        EXPECT_EQ(r.bMinorRev, expect[i].minor) << i;
        EXPECT_EQ(r.wVariant, expect[i].variant) << i;
    }
    // The validated application runs after the update.
    text_.all.clear();
    session_->OnGetCameraFW(true);
    EXPECT_TRUE(text_.Contains(L"currently in Application\n")) << Narrow(text_.all);
}

// Each case is refused at load with its own word and text. PacketPath stays empty, and OnProgAll
// then returns 0xA0114002 with no progress report, so nothing reached the camera. The serial text
// is printed without a blank before "at": "serialnumber 1234at".
TEST_F(SessionE2ETest, PacketsThatDoNotFitTheCameraAreRefusedBeforeAnyWrite) {
    struct Case {
        const char* name;
        DefineOptions opt;
        std::uint32_t expect;
        const wchar_t* text;
    } cases[] = {
        {"wrongtype", Define("CAM_TYPE=0x1341,0x0002", "", kFpgaRange), 0x80114010u,
         L"Validate camera type and revisions ... failed\n"},
        {"range", Define(kCamType, "", "DEV_00=3.00,3.99,3.00,3.99,0,0xFFFF"), 0x80114011u,
         L"Validate camera type and revisions ... failed\n"},
        {"serial", Define(kCamType, "SERIALNUMBER=1234", kFpgaRange), 0xA0114002u,
         L"Search for camera with serialnumber 1234at jov_usb  ...  failed\n"},
    };
    const auto devs = FullCamera();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        text_.all.clear();
        reports_.clear();
        const std::string packet = WritePacket(c.name, devs, c.opt);
        EXPECT_EQ(session_->LoadPacket(packet), c.expect) << Narrow(text_.all);
        EXPECT_TRUE(text_.Contains(c.text)) << Narrow(text_.all);
        EXPECT_TRUE(session_->PacketPath().empty());
        EXPECT_EQ(session_->OnProgAll(), 0xA0114002u); // no run on a refused packet
        EXPECT_TRUE(reports_.empty());
    }
    // The camera still holds the rig's versions and runs its application.
    ASSERT_EQ(session_->LoadPacket(WritePacket("check", devs)), 0u);
    EXPECT_EQ(session_->fw_camera()[0].bMinorRev, 10);
    EXPECT_TRUE(text_.Contains(L"currently in Application\n"));
}

TEST_F(SessionE2ETest, CameraUnpluggedDuringProgrammingStopsTheRun) {
    const auto devs = FullCamera();
    ASSERT_EQ(session_->LoadPacket(WritePacket("unplug", devs)), 0u);
    int steps = 0;
    // On the 40th block of device 0 the camera is unplugged through the rig's control; steps == 40
    // afterwards shows the run got that far. Either error word counts as the loss.
    on_report_ = [&](const Report& r) {
        if (r.task == DEV_PROG && r.dev == 0 && ++steps == 40)
            Ctl({"unplug", kSerial});
    };
    const std::uint32_t err = session_->OnProgAll();
    ASSERT_EQ(steps, 40) << "unplugged before programming began: " << Reports();
    EXPECT_TRUE(is_device_lost(err) || err == 0x805A2006u) << std::hex << err;
    EXPECT_TRUE(Has(PROG_FAILED | DEV_PROG_END, 0)) << Reports();
    EXPECT_FALSE(Has(DEV_ERASE_START, 1)); // later devices untouched
    EXPECT_FALSE(Has(CAM_REBOOT));         // no reboot after a failure
    EXPECT_TRUE(text_.Contains(L" Update Process failed with error 0x"));
}

// Each case resets the rig and changes only the FPGA's flags. Without an expected word, any error
// word from the camera is accepted. Either way the run stops at device 0 and never reboots.
TEST_F(SessionE2ETest, DeviceFaultsEndTheRunWithTheirWord) {
    // fpga without erase: flash bits cannot be set again, so the first block
    // reads back different. With no read-back but a checksum command, the
    // camera's own sum tells the same.
    struct Case {
        const char* name;
        std::uint32_t flags;
        std::uint32_t report;
        std::uint32_t expect; // 0: the camera's word
    } cases[] = {
        {"readback", UPDATE_FLAG_FLASH | UPDATE_FLAG_PROG_IN_BOOT, PROG_FAILED | DEV_PROG_END,
         0xA0114010u},
        {"checksum",
         UPDATE_FLAG_FLASH | UPDATE_FLAG_PROG_IN_BOOT | UPDATE_FLAG_NO_READBACK |
             UPDATE_FLAG_CHECKSUM_CMD,
         PROG_FAILED | DEV_PROG_CHECKSUM, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Ctl({"reset"}), 0);
        reports_.clear();
        auto devs = FullCamera();
        devs[0].flags = c.flags;
        ASSERT_EQ(session_->LoadPacket(WritePacket(c.name, devs)), 0u);
        const std::uint32_t err = session_->OnProgAll();
        EXPECT_TRUE(is_error(err));
        if (c.expect) {
            EXPECT_EQ(err, c.expect);
        }
        EXPECT_TRUE(Has(c.report, 0));
        EXPECT_FALSE(Has(DEV_ERASE_START, 1));
        EXPECT_FALSE(Has(CAM_REBOOT));
    }
}

// The camera gives no answer to command 0x1003, so the erase never finishes. The run fails with
// the erase end report and never starts programming device 0.
TEST_F(SessionE2ETest, EraseThatNeverEndsTimesOut) {
    auto devs = FullCamera();
    devs[0].erase_time = 1; // the library gives up after 1 s, the engine after (1 + 5) s / 100
    ASSERT_EQ(session_->LoadPacket(WritePacket("erase", devs)), 0u);
    ASSERT_EQ(Ctl({"fault", kSerial, "noanswer", "cmd=0x1003"}), 0);
    EXPECT_EQ(session_->OnProgAll(), 0xA0114005u);
    EXPECT_TRUE(Has(PROG_FAILED | DEV_ERASE_END, 0));
    EXPECT_FALSE(Has(DEV_PROG_START, 0));
}

// One EEPROM device with the reboot flag, on a camera that does not answer command 0x1704. With
// UPDATE_FLAG2_REBOOT_NO_ANSWER the silent reboot still ends the run with 0 and a done report.
// Without it the reboot fails and no wait follows.
TEST_F(SessionE2ETest, RebootWithoutAnswerCountsOnlyWhenThePacketSaysSo) {
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed);
        ASSERT_EQ(Ctl({"reset"}), 0);
        reports_.clear();
        // One EEPROM device that asks for the final reboot.
        std::vector<DevSpec> devs = {FullCamera()[2]};
        devs[0].flags |= UPDATE_FLAG_REBOOT;
        devs[0].flags2 = allowed ? UPDATE_FLAG2_REBOOT_NO_ANSWER : 0u;
        ASSERT_EQ(session_->LoadPacket(WritePacket(allowed ? "noanswer1" : "noanswer0", devs)), 0u);
        ASSERT_EQ(Ctl({"fault", kSerial, "noanswer", "cmd=0x1704"}), 0);
        const std::uint32_t err = session_->OnProgAll();
        if (allowed) {
            EXPECT_EQ(err, 0u);
            EXPECT_TRUE(Has(CAM_REBOOT_DONE));
        } else {
            EXPECT_TRUE(is_error(err));
            EXPECT_TRUE(Has(PROG_FAILED | CAM_REBOOT));
            EXPECT_FALSE(Has(CAM_REBOOT_WAIT));
        }
    }
}

// A power loss at write 300 fails the FPGA download. The load is then retried until the camera is
// back, now in its boot loader. The second run succeeds, and the application runs again
// afterwards.
TEST_F(SessionE2ETest, PowerLossInTheFpgaImageIsRecoveredFromTheBootLoader) {
    const auto devs = FullCamera();
    const std::string packet = WritePacket("power", devs);
    ASSERT_EQ(session_->LoadPacket(packet), 0u);
    ASSERT_EQ(Ctl({"fault", kSerial, "powerloss", "write=300"}), 0);
    const std::uint32_t first = session_->OnProgAll();
    EXPECT_TRUE(is_error(first));
    EXPECT_TRUE(Has(PROG_FAILED | DEV_PROG_END, 0));

    // The application was invalidated by the erase: the camera comes back in
    // its boot loader, where the packet's version checks are skipped.
    text_.all.clear();
    reports_.clear();
    ASSERT_EQ(LoadWhenBack(packet), 0u) << Narrow(text_.all);
    EXPECT_TRUE(text_.Contains(L"currently in Bootloader\n"));
    ASSERT_EQ(session_->OnProgAll(), 0u) << Narrow(text_.all);
    // No switch before the FPGA: the camera is already in its boot loader
    // (the one switch comes at the end, before the validation status is set).
    EXPECT_GT(IndexOf(CAM_FAMILY_BOOT | CAM_REBOOT), IndexOf(DEV_PROG_END, 0));
    ASSERT_EQ(session_->CompareVersionsProgDone(), 0u);
    ExpectProgrammedVersions(devs);
    text_.all.clear();
    session_->OnGetCameraFW(true);
    EXPECT_TRUE(text_.Contains(L"currently in Application\n"));
}

// ---------------------------------------------------------------------------
// Edge cases of loading a packet and of the run's checks.

// Writes another descriptor count into a packet's interface block and mends
// the packet checksum, so the packet stays valid.
void SetInterfaceCount(const std::string& path, std::uint32_t count) {
    // The count's offset sums to 7408, and the packet sum is the little-endian word 32 bytes
    // before the end. The sum is updated byte by byte, minus each old byte and plus each new one,
    // so it stays right without reading the rest. Going from the default single descriptor to 0
    // turns bytes {1,0,0,0} into {0,0,0,0}, and the sum drops by 1.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    // Device block entry at 64 (32-byte header, 7280-byte body), then the
    // interface block's header; its body begins with the count.
    const std::streamoff at = 64 + 32 + 7280 + 32;
    std::uint8_t old[4];
    f.seekg(at);
    f.read(reinterpret_cast<char*>(old), 4);
    f.seekg(-32, std::ios::end);
    std::uint8_t marker[4];
    f.read(reinterpret_cast<char*>(marker), 4);
    std::uint32_t sum =
        marker[0] | (marker[1] << 8) | (marker[2] << 16) | (std::uint32_t{marker[3]} << 24);
    for (int i = 0; i < 4; ++i)
        sum = sum - old[i] + static_cast<std::uint8_t>(count >> (8 * i));
    const std::uint8_t fresh[4] = {
        static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
        static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24)};
    const std::uint8_t total[4] = {
        static_cast<std::uint8_t>(sum), static_cast<std::uint8_t>(sum >> 8),
        static_cast<std::uint8_t>(sum >> 16), static_cast<std::uint8_t>(sum >> 24)};
    f.seekp(at);
    f.write(reinterpret_cast<const char*>(fresh), 4);
    f.seekp(-32, std::ios::end);
    f.write(reinterpret_cast<const char*>(total), 4);
    ASSERT_TRUE(f.good()) << path;
}

std::string ReadLog(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Which libraries the packet's interface descriptors name, and what the
// search shows for each.
TEST_F(SessionE2ETest, InterfaceDescriptorsAndTheSearchLines) {
    // "missing" names descriptor types with no library, and "none" has zero descriptors after
    // SetInterfaceCount. "second" puts the camera on the first interface while the second is still
    // searched. Failed loads must show no search line at all.
    struct Case {
        const char* name;
        const char* ifdesc; // null: a packet with no interface descriptor at all
        std::uint32_t expect;
        std::vector<const wchar_t*> shown; // in this order
        const char* log;                   // an error line of the log
    } cases[] = {
        // Types without a library of their own.
        {"missing",
         "IFDESC=10,0,1\nIFDESC=0,0,1\n",
         0xA0114013u,
         {L"Get Interface description failed\n"},
         "ERROR No Interface DLL found"},
        {"none",
         nullptr,
         0xA0114001u,
         {L"Validate firmware packet file done\n"},
         "ERROR Getting Interface descriptions"},
        // The camera is on the first interface; the second is still searched.
        {"second",
         "IFDESC=3,0,1\nIFDESC=6,0,1\n",
         0u,
         {L"Search for cameras at jov_usb  ...  done\n",
          L"Search for cameras at jov_usb3  ...  failed\n",
          L"Camera at jov_usb found and connected\n"},
         nullptr},
    };
    const auto devs = FullCamera();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        text_.all.clear();
        // A fresh log per case; it is detached from the session before Close, so the file is
        // complete when read.
        test_support::TempFolder folder("qvr-session-log");
        CProgrammerLog log(folder.file("prog.log"));
        session_->SetLog(&log);
        DefineOptions opt;
        if (c.ifdesc)
            opt.ifdesc = c.ifdesc;
        const std::string packet = WritePacket(c.name, devs, opt);
        if (!c.ifdesc)
            SetInterfaceCount(packet, 0);
        EXPECT_EQ(session_->LoadPacket(packet), c.expect) << Narrow(text_.all);
        session_->SetLog(nullptr);
        log.Close();
        std::size_t at = 0;
        for (const wchar_t* line : c.shown) {
            // Searching on from the last match makes the expected lines appear in order.
            at = text_.all.find(line, at);
            EXPECT_NE(at, std::wstring::npos) << Narrow(line) << "\n" << Narrow(text_.all);
        }
        if (c.expect != 0) {
            EXPECT_EQ(text_.all.find(L"Search for"), std::wstring::npos) << Narrow(text_.all);
        }
        if (c.log) {
            EXPECT_NE(ReadLog(folder.file("prog.log")).find(c.log), std::string::npos);
        }
    }
}

// Cameras listing more than ten devices are read in pages of ten.
TEST_F(SessionE2ETest, VersionsOfManyDevicesComeInPages) {
    struct Case {
        const char* interface;
        int devices;
    } cases[] = {{"4", 20}, {"8", 25}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.devices);
        text_.all.clear();
        DefineOptions opt;
        opt.ifdesc = std::string("IFDESC=") + c.interface + ",0,1\n";
        // The camera model differs from the packet's: only the versions matter.
        session_->LoadPacket(WritePacket("many" + std::to_string(c.devices), FullCamera(), opt));
        // The version table is checked even though the load's result is not.
        const DeviceVersionTable& t = session_->fw_camera();
        for (int i = 0; i < c.devices; ++i) {
            EXPECT_EQ(std::string(t[i].name), "d" + std::to_string(i)) << i;
            EXPECT_EQ(t[i].bMinorRev, i) << i;
        }
        // The entry after the last device carries no name.
        EXPECT_FALSE(t[c.devices].HasName());
        EXPECT_TRUE(text_.Contains(L" 9) 000 V01.08 d8 ")) << Narrow(text_.all);
        EXPECT_TRUE(text_.Contains(
            FormatW(L"%02d) 000 V01.%02d d%d ", c.devices, c.devices - 1, c.devices - 1)));
        EXPECT_FALSE(text_.Contains(FormatW(L"%02d) ", c.devices + 1)));
    }
}

// A camera the packet does not fit is closed again; the interface list
// stays until the next packet.
TEST_F(SessionE2ETest, FailedConstraintCheckClosesTheCamera) {
    const std::string packet =
        WritePacket("wrongtype", FullCamera(), Define("CAM_TYPE=0x1341,0x0002", "", kFpgaRange));
    // After the refusal the list keeps its one interface with none open, and a separate
    // CInterfaceDll can open and close the camera, so the session released it.
    ASSERT_EQ(session_->LoadPacket(packet), 0x80114010u);
    ASSERT_NE(session_->Interfaces(), nullptr);
    EXPECT_EQ(session_->Interfaces()->Count(), 1);
    EXPECT_EQ(session_->Interfaces()->OpenIndex(), -1);
    // Anyone can open the camera now.
    CInterfaceDll other("jov_usb.dll", "jov_usb");
    EXPECT_EQ(other.Open(), 0u);
    EXPECT_EQ(other.Close(), 0u);
}

// The update flags take the masks of the packet's first interface
// descriptor, whichever descriptor found the camera.
TEST_F(SessionE2ETest, FlagMasksOfTheFirstDescriptorApply) {
    // The camera is found through the second descriptor, yet every device's flags come out ANDed
    // with the first's 0xFFFFFFEF and ORed with its 0x01000000; the second's masks play no part.
    DefineOptions opt;
    opt.ifdesc = "IFDESC=6,0,1,0,0,0xFFFFFFEF,0x01000000\nIFDESC=3,0,1,0,0,0xFFFFFFFF,0x2\n";
    const auto devs = FullCamera();
    ASSERT_EQ(session_->LoadPacket(WritePacket("masks", devs, opt)), 0u) << Narrow(text_.all);
    ASSERT_EQ(session_->DeviceCount(), static_cast<int>(devs.size()));
    for (std::size_t i = 0; i < devs.size(); ++i) {
        const std::uint32_t want = (devs[i].flags & 0xFFFFFFEFu) | 0x01000000u;
        EXPECT_EQ(session_->Programmer()->GetDeviceDesc(static_cast<std::uint32_t>(i))->UpdateFlags,
                  want)
            << devs[i].name;
    }
}

TEST_F(SessionE2ETest, VerifyWithoutDevicesToVerify) {
    auto devs = FullCamera();
    // With no device flagged for verify, the verify run sends no report and finds no update
    // necessary.
    for (auto& d : devs)
        d.flags &= ~UPDATE_FLAG_VERIFY;
    ASSERT_EQ(session_->LoadPacket(WritePacket("noverify", devs)), 0u);
    text_.all.clear();
    EXPECT_EQ(session_->OnVerifyCameraFW(), 0u);
    EXPECT_TRUE(text_.Contains(L"Start Verify of 0 devices\n")) << Narrow(text_.all);
    EXPECT_TRUE(text_.Contains(L"Firmware update of 0 devices is necessary\n"));
    EXPECT_TRUE(reports_.empty());
}

// After programming, the camera's versions are compared with the packet's:
// the revisions must match, a variant may differ.
TEST_F(SessionE2ETest, VersionComparisonAfterProgramming) {
    // A single FPGA with a 0x2000-byte image whose content holds V02.11 variant 3, while the
    // packet table states c.packet. A variant difference is only logged; a minor or major
    // difference fails with 0xA0114012. The log shows revisions as decimals, the major with two
    // digits, and the variant in hex.
    struct Case {
        const char* name;
        sim::VersionTag packet; // the image itself carries 2.11 variant 3
        std::uint32_t expect;
        const char* log; // after "ERROR Error " and the name as the packet table holds it
    } cases[] = {
        {"variant",
         {11, 2, 4},
         0u,
         "fpga fw_package[i].wVariant 0x0004 !=fw_camera_prog[i].wVariant 0x0003"},
        {"minor",
         {12, 2, 3},
         0xA0114012u,
         "fpga fw_package[i].bMinorRev 12 !=fw_camera_prog[i].bMinorRev 11"},
        {"major",
         {11, 3, 3},
         0xA0114012u,
         "fpga fw_package[i].bMajorRev 03 !=fw_camera_prog[i].bMajorRev 02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Ctl({"reset"}), 0);
        std::vector<DevSpec> devs = {FullCamera()[0]};
        devs[0].image_size = 0x2000;
        devs[0].packet_version = c.packet;
        test_support::TempFolder folder("qvr-session-log");
        CProgrammerLog log(folder.file("prog.log"));
        session_->SetLog(&log);
        ASSERT_EQ(session_->LoadPacket(WritePacket(c.name, devs)), 0u) << Narrow(text_.all);
        ASSERT_EQ(session_->OnProgAll(), 0u) << Narrow(text_.all) << Reports();
        EXPECT_EQ(session_->CompareVersionsProgDone(), c.expect);
        session_->SetLog(nullptr);
        log.Close();
        EXPECT_NE(ReadLog(folder.file("prog.log")).find(c.log), std::string::npos)
            << ReadLog(folder.file("prog.log"));
    }
}

} // namespace
} // namespace qvr
