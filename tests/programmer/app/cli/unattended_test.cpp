// The unattended run end to end: qvr.programmer started with -F against a
// private simulated rig, on the console and in the dialog (offscreen), with
// its exit status, its status lines and its last line "result 0x%08x".
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "e2e_support.h"

namespace qvr::test {
namespace {

// Fast camera timing and short pauses of engine and session: the run's waits
// shrink, the protocol and the code paths stay the same.
constexpr double kTimeScale = 0.005;
constexpr const char* kEngineTimeScale = "0.01";
constexpr std::uint32_t kRunTimeoutMs = 90000;

bool WriteFile(const std::string& path, const std::string& content, std::string* error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        *error = "cannot write " + path;
    return static_cast<bool>(out);
}

class Unattended : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch_ = std::make_unique<TempFolder>("qvr-unattended");
        rig_ = std::make_unique<PrivateRig>();
        std::string error;
        ready_ =
            StartSampleRig(*rig_, kTimeScale, &error) &&
            BuildSamplePacket(scratch_->file("sample-fw-1.0.qpk"), scratch_->path(), &error) &&
            BuildWrongCameraPacket(scratch_->file("other-camera.qpk"), scratch_->path(), &error) &&
            // Newer firmware in the camera than the packet allows to update.
            BuildChangedSamplePacket(scratch_->file("too-new.qpk"), scratch_->path(),
                                     "DEV_00=2.00,2.11,2.00,2.11,3,3",
                                     "DEV_00=2.00,2.05,2.00,2.05,3,3", &error) &&
            // An interface on which the rig has no camera.
            BuildChangedSamplePacket(scratch_->file("no-camera.qpk"), scratch_->path(),
                                     "IFDESC=3,0,0x3,0,0,0xFFFFFFFF,0",
                                     "IFDESC=6,0,1,0,0,0xFFFFFFFF,0", &error) &&
            WriteFile(scratch_->file("not-a-packet.qpk"), std::string(200, 'x'), &error) &&
            WriteFile(scratch_->file("old-format.qpk"),
                      "QVR Binary Update File V1.08" + std::string(200, '\0'), &error) &&
            CorruptPacket(scratch_->file("sample-fw-1.0.qpk"), scratch_->file("corrupt-fw.qpk"),
                          &error);
        setup_error_ = error;
    }
    static void TearDownTestSuite() {
        rig_.reset();
        scratch_.reset();
    }
    void SetUp() override { ASSERT_TRUE(ready_) << setup_error_; }

    static std::string Path(const char* name) { return scratch_->file(name); }

    // Log and settings of the programmer stay in the scratch folder; no
    // display unless `display` names a Qt platform.
    static CommandResult Programmer(std::vector<std::string> args, const char* display = "") {
        args.insert(args.begin(), BinDir() + "/qvr.programmer");
        EnvList env = rig_->Env();
        env.emplace_back("QVR_TEST_TIME_SCALE", kEngineTimeScale);
        env.emplace_back("TMPDIR", scratch_->path());
        env.emplace_back("QVR_SETTINGS_FILE", scratch_->file("settings.ini"));
        env.emplace_back("QT_QPA_PLATFORM", display);
        env.emplace_back("DISPLAY", "");
        env.emplace_back("WAYLAND_DISPLAY", "");
        return RunCommand(args, env, kRunTimeoutMs, scratch_->path());
    }

    static std::unique_ptr<TempFolder> scratch_;
    static std::unique_ptr<PrivateRig> rig_;
    static bool ready_;
    static std::string setup_error_;
};

std::unique_ptr<TempFolder> Unattended::scratch_;
std::unique_ptr<PrivateRig> Unattended::rig_;
bool Unattended::ready_ = false;
std::string Unattended::setup_error_;

// Failing loads leave the camera alone and end with exit status 1, the
// reason on the console and the error word in the result line.
TEST_F(Unattended, LoadFailuresOnTheConsole) {
    const auto before = rig_->Versions(kSampleSerial);
    ASSERT_FALSE(before.empty());
    struct Case {
        const char* packet;
        const char* reason; // text shown after "Loading firmware packet failed. "
        const char* result; // empty: any non-zero word
    } cases[] = {
        {"corrupt-fw.qpk", " Wrong File checksum (0xa011401c)", "result 0xa011401c"},
        {"missing.qpk", " Error File read/write  (0xa0114018)", "result 0xa0114018"},
        {"not-a-packet.qpk", " Unknown File format (0xa011401b)", "result 0xa011401b"},
        {"old-format.qpk", " Wrong File version (0xa011401e)", "result 0xa011401e"},
        {"too-new.qpk", " Error Camera version check (0x80114011)", "result 0x80114011"},
        {"no-camera.qpk", " Cannot open camera interface (0x", ""},
        {"other-camera.qpk", " Wrong camera connected (0x80114010)", "result 0x80114010"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packet);
        const CommandResult r = Programmer({"-F", Path(c.packet), "-P", "-V"});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Start loading firmware packet file: " + Path(c.packet)),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(std::string("Loading firmware packet failed. ") + c.reason),
                  std::string::npos)
            << r.out;
        const std::string last = LastLine(r.out);
        if (*c.result) {
            EXPECT_EQ(last, c.result);
        } else {
            EXPECT_EQ(last.rfind("result 0x", 0), 0u) << last;
            EXPECT_EQ(last.size(), std::string("result 0x00000000").size()) << last;
            EXPECT_NE(last, "result 0x00000000");
        }
        EXPECT_EQ(r.out.find("Start Update Process"), std::string::npos) << "programmed anyway";
    }
    EXPECT_EQ(rig_->Versions(kSampleSerial), before);
}

// -F alone loads and quits; the camera keeps its firmware.
TEST_F(Unattended, LoadOnlyLeavesTheCamera) {
    const auto before = rig_->Versions(kSampleSerial);
    const CommandResult r = Programmer({"-f" + Path("sample-fw-1.0.qpk"), "--console"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Firmware packet file loaded successfully."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Start Update Process"), std::string::npos);
    EXPECT_EQ(LastLine(r.out), "result 0x00000000");
    EXPECT_EQ(rig_->Versions(kSampleSerial), before);
}

// The whole update on the console (chosen because there is no display):
// program, compare versions, verify; the camera then has the packet's
// firmware and runs its application.
TEST_F(Unattended, ProgramAndVerifyOnTheConsole) {
    const CommandResult r = Programmer({"-F", Path("sample-fw-1.0.qpk"), "-P", "-V", "-L0x3003"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const char* line :
         {"Firmware packet file loaded successfully.", "Start Update Process for ",
          "Update Process done", "Start Verify of ", " devices is necessary"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("Firmware update of 0 devices is necessary"), std::string::npos) << r.out;
    EXPECT_EQ(LastLine(r.out), "result 0x00000000");
    EXPECT_EQ(rig_->Versions(kSampleSerial), SamplePacketVersions());
    EXPECT_EQ(rig_->Mode(kSampleSerial), "application");
}

// The dialog runs the same update unattended and ends the same way.
TEST_F(Unattended, DialogRunsUnattended) {
    const CommandResult r = Programmer({"-F", Path("sample-fw-1.0.qpk"), "-p", "-v"}, "offscreen");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The status lines went to the window, only the result to stdout.
    EXPECT_EQ(r.out, "result 0x00000000\n");
    EXPECT_EQ(rig_->Versions(kSampleSerial), SamplePacketVersions());

    const CommandResult bad = Programmer({"-F", Path("corrupt-fw.qpk"), "-P"}, "offscreen");
    ASSERT_TRUE(bad.finished);
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out, "result 0xa011401c\n");
}

TEST_F(Unattended, CommandLineErrors) {
    const CommandResult none = Programmer({});
    EXPECT_EQ(none.exit_code, 64);
    EXPECT_NE(none.err.find("no display"), std::string::npos) << none.err;
    const CommandResult bad = Programmer({"-F", Path("sample-fw-1.0.qpk"), "-Q"});
    EXPECT_EQ(bad.exit_code, 64);
    EXPECT_NE(bad.err.find("unknown option '-Q'"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out, "");
}

} // namespace
} // namespace qvr::test
