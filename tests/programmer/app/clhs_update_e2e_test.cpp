// The programmer's update of a Camera Link HS camera end to end: the update
// session with the sample packet's firmware (built from samples/ by
// qvr-packet), jov_clhs loaded by its interface type, the simulated runtime
// of each vendor and the simulated machine of the sample rig (one camera on a
// board of each vendor). Every reboot of the update is followed by a
// reconnect through the library, whose open discovers the links anew. A
// power loss in the middle of an update is followed by a successful rerun.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "programmer/app/ProgressDisplay.h"
#include "programmer/app/TextOut.h"
#include "programmer/app/UpdateSession.h"
#include "programmer/engine/EngineTypes.h"
#include "tests/clhs/api/clhs_rig.h"
#include "tools/qvr-packet/packet_tool.h"

namespace qvr {
namespace {

using test::ClhsRig;

// The session's and engine's own pauses at 1/100 (reboot waits, settling).
const bool kTimeScaled = [] { return platform::set_env("QVR_TEST_TIME_SCALE", "0.01"); }();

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

struct Report {
    std::uint32_t task;
    std::int32_t dev;
    std::uint32_t num, maxnum;
};

// The sample packet's versions: fpga, mcu, eeprom, clock.
struct Version {
    std::uint8_t major, minor;
};
constexpr Version kPacketVersions[] = {{2, 11}, {1, 8}, {1, 3}, {1, 1}};
constexpr Version kRigVersions[] = {{2, 10}, {1, 7}, {1, 2}, {1, 0}};

struct Vendor {
    const char* name;
    int camera_number; // jov_clhs numbers them in the order of the grabber records
    std::uint32_t serial;
};
const Vendor kVendors[] = {{"Silicon Software", 0, test::kSisoCamera},
                           {"KAYA", 1, test::kKayaCamera},
                           {"Teledyne DALSA", 2, test::kDalsaCamera}};

class ClhsUpdate : public ::testing::TestWithParam<Vendor> {
protected:
    void SetUp() override {
        ASSERT_TRUE(kTimeScaled);
        ASSERT_TRUE(machine.ready());
        session = std::make_unique<CUpdateSession>();
        session->SetTextOut(&text);
        session->SetProgressCallback(
            [](void* ctx, std::uint32_t task, std::int32_t dev, std::uint32_t num,
               std::uint32_t maxnum) {
                static_cast<ClhsUpdate*>(ctx)->reports.push_back({task, dev, num, maxnum});
            },
            this);
        ASSERT_EQ(session->Init(), 1u);
    }

    // The sample packet of samples/ for the camera jov_clhs numbers `number`:
    // the descriptor's AuxBoardNumFlag is ORed into the number it is opened with.
    std::string packet_for(int number) {
        const std::string samples = std::string(QVR_SOURCE_DIR) + "/samples";
        std::ifstream in(samples + "/sample-clhs.def", std::ios::binary);
        std::stringstream def;
        def << in.rdbuf();
        const std::string text =
            std::regex_replace(def.str(), std::regex("IFDESC=7,0,0x1,0,"),
                               "IFDESC=7,0,0x1," + std::to_string(number) + ",");
        EXPECT_NE(text.find("IFDESC=7,0,0x1," + std::to_string(number) + ","), std::string::npos);
        const std::string define = machine.folder() + "/camera" + std::to_string(number) + ".def";
        std::ofstream(define, std::ios::binary) << text;
        const std::string packet = machine.folder() + "/camera" + std::to_string(number) + ".qpk";
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(tool::run_packet_tool({"build", "--define", define, "--devices",
                                         samples + "/sample-clhs.devices", "--out", packet},
                                        out, err),
                  0)
            << err.str();
        return packet;
    }

    bool Has(std::uint32_t task) const {
        for (const Report& r : reports)
            if (r.task == task)
                return true;
        return false;
    }
    std::string Failures() const {
        std::string out;
        for (const Report& r : reports)
            if (r.task & PROG_FAILED) {
                char line[80];
                std::snprintf(line, sizeof line, "0x%x dev %d num 0x%x max %u; ", r.task, r.dev,
                              r.num, r.maxnum);
                out += line;
            }
        return out;
    }

    // The versions a camera of the rig reports now, from the rig's status.
    std::vector<std::string> rig_versions(std::uint32_t serial) {
        const std::string status = machine.rig().status_json();
        const std::string key = "\"serial\": " + std::to_string(serial);
        std::vector<std::string> out;
        std::size_t at = status.find(key);
        const std::size_t end = status.find("\"serial\": ", at + key.size());
        const std::regex version("\"version\": \"(V[0-9.]+)\"");
        if (at == std::string::npos)
            return out;
        const std::string part =
            status.substr(at, end == std::string::npos ? std::string::npos : end - at);
        for (std::sregex_iterator i(part.begin(), part.end(), version), e; i != e; ++i)
            out.push_back((*i)[1]);
        return out;
    }
    // A number of the camera's "clhs" status: its LL device id, its actual
    // configuration.
    std::uint32_t clhs_value(std::uint32_t serial, const std::string& key) {
        const std::string status = machine.rig().status_json();
        const std::size_t at = status.find("\"serial\": " + std::to_string(serial));
        const std::size_t clhs = status.find("\"clhs\": {", at);
        const std::size_t value = status.find("\"" + key + "\": ", clhs);
        if (at == std::string::npos || clhs == std::string::npos || value == std::string::npos)
            return 0xFFFFFFFFu;
        return static_cast<std::uint32_t>(
            std::strtoul(status.c_str() + value + key.size() + 4, nullptr, 10));
    }
    std::uint32_t lldevice_id(std::uint32_t serial) { return clhs_value(serial, "lldevice_id"); }
    std::uint32_t actual_config(std::uint32_t serial) {
        return clhs_value(serial, "actual_config");
    }

    static std::vector<std::string> texts(const Version (&versions)[4]) {
        std::vector<std::string> out;
        for (const Version& v : versions) {
            char text[16];
            std::snprintf(text, sizeof text, "V%02d.%02d", v.major, v.minor);
            out.push_back(text);
        }
        return out;
    }

    // Loads, retrying while the camera is still coming back.
    std::uint32_t LoadWhenBack(const std::string& packet) {
        const std::uint32_t t0 = platform::tick_count();
        std::uint32_t err = 0;
        do {
            text.all.clear();
            err = session->LoadPacket(packet);
            if (err == 0)
                break;
            platform::sleep_ms(100);
        } while (platform::ticks_since(t0) < 60000);
        return err;
    }

    ClhsRig machine;
    RecordingText text;
    std::unique_ptr<CUpdateSession> session;
    std::vector<Report> reports;
};

TEST_P(ClhsUpdate, FullUpdateWithReconnectsThroughTheLinkRediscovery) {
    const Vendor& v = GetParam();
    const std::string packet = packet_for(v.camera_number);
    ASSERT_EQ(session->LoadPacket(packet), 0u) << Narrow(text.all) << machine.log_text();
    EXPECT_TRUE(text.Contains(L"Search for cameras at jov_clhs  ...  done\n"));
    EXPECT_TRUE(
        text.Contains(L"SNr.:  " + std::to_wstring(v.serial) + L" currently in Application"))
        << Narrow(text.all);
    const int discoveries_before = machine.log_count("Open_Cam_Ext: find_clhs_camera() returned");

    ASSERT_EQ(session->OnProgAll(), 0u) << Failures() << Narrow(text.all);
    EXPECT_TRUE(text.Contains(L"Update Process done\n"));
    // Into the boot loader for the FPGA, back to the application, the last reboot.
    EXPECT_TRUE(Has(CAM_FAMILY_BOOT | CAM_REBOOT_DONE));
    EXPECT_TRUE(Has(CAM_REBOOT_DONE));
    // The versions the camera reports after the update are the packet's.
    ASSERT_EQ(session->CompareVersionsProgDone(), 0u) << Narrow(text.all);
    for (int d = 0; d < 4; ++d) {
        EXPECT_EQ(session->fw_camera_prog()[d].bMajorRev, kPacketVersions[d].major) << d;
        EXPECT_EQ(session->fw_camera_prog()[d].bMinorRev, kPacketVersions[d].minor) << d;
    }
    EXPECT_EQ(rig_versions(v.serial), texts(kPacketVersions));
    for (const Vendor& other : kVendors) {
        if (other.serial != v.serial) {
            EXPECT_EQ(rig_versions(other.serial), texts(kRigVersions)) << other.name;
        }
    }

    // Every reconnect asked for the cameras and opened the camera again, each
    // time discovering as master: this process had no camera open in between.
    EXPECT_GE(machine.log_count("Open_Cam_Ext: find_clhs_camera() returned"),
              discoveries_before + 3);
    EXPECT_GE(machine.log_count("Check_Device_Availability(0): return 0x0"), 3);
    // A reboot keeps the camera's LL device id (its configuration and
    // number): each rediscovery took the configuration from it.
    EXPECT_GE(machine.log_count("Cclhs_shmem::config_lldevice_select: camera[" +
                                std::to_string(v.camera_number) + "] ActualConfig"),
              3);
    EXPECT_EQ(lldevice_id(v.serial), (actual_config(v.serial) << 16) | (v.camera_number + 1));
    EXPECT_EQ(machine.log_count("Open_Cam_Ext:  return QVR_NOERROR"),
              machine.log_count("Close_Cam: return") + 1); // the last open is still open
}

INSTANTIATE_TEST_SUITE_P(EachVendor, ClhsUpdate, ::testing::ValuesIn(kVendors),
                         [](const ::testing::TestParamInfo<Vendor>& info) {
                             const std::string name = info.param.name;
                             return name == "Silicon Software" ? std::string("SiliconSoftware")
                                    : name == "Teledyne DALSA" ? std::string("TeledyneDalsa")
                                                               : name;
                         });

// The camera on the KAYA board, four ports: a power loss brings it back in
// its boot loader with the LL device id it powers up with (none), so the
// rediscovery numbers and configures it again before the rerun.
TEST_F(ClhsUpdate, PowerLossMidUpdateThenASuccessfulRerun) {
    const Vendor& v = kVendors[1];
    const std::string packet = packet_for(v.camera_number);
    ASSERT_EQ(session->LoadPacket(packet), 0u) << Narrow(text.all);
    const std::uint32_t configured = lldevice_id(v.serial);
    ASSERT_EQ(configured, (actual_config(v.serial) << 16) | 2u);
    ASSERT_TRUE(machine.fault(v.serial, "powerloss write=300"));

    EXPECT_NE(session->OnProgAll(), 0u);
    EXPECT_FALSE(Failures().empty());
    EXPECT_EQ(lldevice_id(v.serial), 0u); // as it powers up

    reports.clear();
    ASSERT_EQ(LoadWhenBack(packet), 0u) << Narrow(text.all) << machine.log_text();
    EXPECT_TRUE(text.Contains(L"currently in Bootloader")) << Narrow(text.all);
    EXPECT_EQ(lldevice_id(v.serial), configured);
    ASSERT_EQ(session->OnProgAll(), 0u) << Failures() << Narrow(text.all);
    EXPECT_EQ(rig_versions(v.serial), texts(kPacketVersions));
    EXPECT_TRUE(text.Contains(L"Update Process done\n"));
}

} // namespace
} // namespace qvr
