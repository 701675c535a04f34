// qvr-packet on the sample files: build, info, verify, extract, and the
// device description reader.
#include <gtest/gtest.h>

#include <sstream>

#include "programmer/packet/CImageFile.h"
#include "tests/programmer/packet/packet_test_util.h"
#include "tools/qvr-packet/device_list.h"
#include "tools/qvr-packet/packet_tool.h"

namespace qvr::test {
namespace {

using tool::run_packet_tool;

// Holds the exit code and everything written to the out and err streams.
struct ToolRun {
    int code;
    std::string out, err;
};

// Runs the tool in-process, with string streams in place of standard output and error.
ToolRun tool_run(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int code = run_packet_tool(args, out, err);
    return {code, out.str(), err.str()};
}

const std::string kSamples = QVR_SAMPLES_DIR;

// Before each test, SetUp builds the sample packet into a temporary folder. dir is declared before
// packet so that it is constructed first, since packet's path comes from it.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        const ToolRun r = tool_run({"build", "--define", kSamples + "/sample.def", "--devices",
                                    kSamples + "/sample.devices", "--out", packet});
        ASSERT_EQ(r.code, tool::kExitOk) << r.err;
    }
    TempDir dir;
    std::string packet = dir.file("sample.qpk");
};

TEST_F(ToolTest, InfoShowsTheSampleCamera) {
    ToolRun r = tool_run({"info", packet});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("valid:         yes"), std::string::npos);
    EXPECT_NE(r.out.find("camera types:  0x1340/0x0002"), std::string::npos);
    EXPECT_NE(r.out.find("fpga            dev_index 0   devcode 0x01340203"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("version 003 V02.11  length 65536"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(FLASH ERASE VERIFY REBOOT TRAILER)"), std::string::npos);
    EXPECT_NE(r.out.find("length 1015808"), std::string::npos); // the trailer makes it end_addr + 1

    r = tool_run({"info", packet, "--json"});
    ASSERT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("\"valid\": true"), std::string::npos);
    EXPECT_NE(r.out.find("{\"name\": \"clock\", \"dev_index\": 3, \"devcode\": \"0x01340503\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"version\": {\"major\": 1, \"minor\": 3, \"variant\": 3}"),
              std::string::npos);
    EXPECT_NE(r.out.find("\"limits\": [200, 211, 200, 211, 3, 3]"), std::string::npos);
    // camtype 4928 is 0x1340, the camera type the text output shows in hexadecimal.
    EXPECT_NE(r.out.find("\"cam_types\": [{\"camtype\": 4928, \"subtype\": 2}]"),
              std::string::npos);
}

// The microcontroller image gets an Intel HEX record of type 03: byte count 04, address 0000, type
// 03. The devices file is rewritten to point at this copy.
TEST_F(ToolTest, BuildNamesTheRecordTypeItRefuses) {
    std::string devices = read_text(kSamples + "/sample.devices");
    const std::string hex = dir.file("mcu_3_V01.08.hex");
    std::string image = read_text(kSamples + "/mcu_3_V01.08.hex");
    // A start segment address record just before the end of the file.
    const std::size_t end = image.find(":00000001FF");
    ASSERT_NE(end, std::string::npos);
    image.insert(end, ":0400000310000020C9\n");
    write_text(hex, image);
    const std::size_t at = devices.find("mcu_3_V01.08.hex");
    ASSERT_NE(at, std::string::npos);
    devices.replace(at, std::string("mcu_3_V01.08.hex").size(), hex);
    write_text(dir.file("mine.devices"), devices);
    // The other images are copied next to mine.devices, because image paths in a devices file
    // resolve against its folder.
    for (const char* f : {"fpga_3_V02.11.rpd", "eeprom_3_V01.03.rom", "clock_0_V01.01.txt"})
        write_bytes(dir.file(f), read_bytes(kSamples + "/" + f));

    const ToolRun r = tool_run({"build", "--define", kSamples + "/sample.def", "--devices",
                                dir.file("mine.devices"), "--out", dir.file("mine.qpk")});
    EXPECT_EQ(r.code, tool::kExitFailed);
    EXPECT_NE(r.err.find("error 0xA011401B"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Intel HEX record type 03 is not supported"), std::string::npos) << r.err;
}

// One flipped bit at byte 5000 must make verify and info --json both report error 0xA011401C, and
// a missing file must fail too.
TEST_F(ToolTest, VerifyPassesTheSampleAndNamesTheErrorOfABrokenPacket) {
    EXPECT_EQ(tool_run({"verify", packet}).code, 0);
    Bytes b = read_bytes(packet);
    b[5000] ^= 1;
    const std::string bad = dir.file("bad.qpk");
    write_bytes(bad, b);
    ToolRun r = tool_run({"verify", bad});
    EXPECT_EQ(r.code, tool::kExitFailed);
    EXPECT_NE(r.err.find("error 0xA011401C"), std::string::npos) << r.err;
    r = tool_run({"info", bad, "--json"});
    EXPECT_EQ(r.code, tool::kExitFailed);
    EXPECT_NE(r.out.find("\"valid\": false, \"error\": \"0xA011401C\""), std::string::npos)
        << r.out;
    EXPECT_EQ(tool_run({"verify", dir.file("none.qpk")}).code, tool::kExitFailed);
}

TEST_F(ToolTest, ExtractGivesTheLoadedImages) {
    // Raw image: the same file.
    ASSERT_EQ(tool_run({"extract", packet, "fpga", dir.file("fpga.rpd")}).code, 0);
    EXPECT_EQ(read_bytes(dir.file("fpga.rpd")), read_bytes(kSamples + "/fpga_3_V02.11.rpd"));

    // The microcontroller image by number, raw: the packet's bytes, trailer included.
    const ToolRun r = tool_run({"extract", packet, "1", dir.file("mcu.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    CProgrammerPacket p;
    ASSERT_EQ(p.CheckPacketFile(packet.c_str(), CHECK_OPTION_V2_ONLY), 0u);
    CamDevDesc table[4];
    // n starts at the table's capacity of 4 and is passed by pointer to the device reader.
    std::uint32_t n = 4;
    ASSERT_EQ(p.CheckPacketFileDevices(packet.c_str(), table, &n), 0u);
    ASSERT_EQ(p.SetDeviceTable(table, n), 0u);
    ASSERT_EQ(p.LoadPacketFW(1, packet.c_str()), 0u);
    const Bytes mcu = read_bytes(dir.file("mcu.bin"));
    ASSERT_EQ(mcu.size(), p.GetDataLength(1));
    EXPECT_TRUE(std::equal(mcu.begin(), mcu.end(), p.GetDeviceBuffer(1)));
    // The trailer stores the minor version at kTrailerVersionPos and the major one a byte after
    // it, giving 1 and 8 for V01.08.
    EXPECT_EQ(mcu[kTrailerVersionPos + 1], 1); // V01.08
    EXPECT_EQ(mcu[kTrailerVersionPos], 8);

    // As Intel HEX the microcontroller's addresses are device addresses
    // (buffer position + addr_offset 0x08000000).
    ASSERT_EQ(tool_run({"extract", packet, "mcu", dir.file("mcu.hex")}).code, 0);
    // :020000040800F2 is an extended linear address record setting the upper 16 address bits to
    // 0x0800, so addresses start at 0x08000000.
    EXPECT_EQ(read_text(dir.file("mcu.hex")).substr(0, 16), ":020000040800F2\n");

    const ToolRun none = tool_run({"extract", packet, "dsp", dir.file("x.bin")});
    EXPECT_EQ(none.code, tool::kExitFailed);
    // An unknown device name fails, and the error lists the packet's device names.
    EXPECT_NE(none.err.find("devices: fpga mcu eeprom clock"), std::string::npos) << none.err;
}

// Missing or unknown commands and options exit with kExitUsage, while --help exits 0 and prints
// the command synopsis.
TEST(ToolUsageTest, UsageErrorsAndHelp) {
    EXPECT_EQ(tool_run({}).code, tool::kExitUsage);
    EXPECT_EQ(tool_run({"frobnicate"}).code, tool::kExitUsage);
    EXPECT_EQ(tool_run({"build", "--define", "x"}).code, tool::kExitUsage);
    EXPECT_EQ(tool_run({"info"}).code, tool::kExitUsage);
    EXPECT_EQ(tool_run({"info", "a", "--bogus"}).code, tool::kExitUsage);
    const ToolRun help = tool_run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("build --define DEFINE --devices DEVICES --out PACKET"),
              std::string::npos);
}

// open_timeout is written as 0x10 with a trailing # comment and must read as 16, while
// reconnect_timeout is left unset and must take 100. flags mixes short and prefixed names joined
// by | and a comma with a bare number. The expected value shows 0x100000 read as
// UPDATE_FLAG_PROG_IN_BOOT. A relative image path is joined to the base folder, and an absolute
// one is kept.
TEST(DeviceListTest, ReadsEveryFieldAndRefusesMistakes) {
    const std::string text =
        "[timing]\nopen_timeout = 0x10   # ms\n"
        "[device]\nname = fpga\ntext1 = abc\ntext2 = def\ndev_index = 7\ndevcode = 0x01340203\n"
        "reserved = 9\nerase_time = 6\nflags = FLASH | UPDATE_FLAG_ERASE, 0x100000\nflags2 = "
        "REBOOT_NO_ANSWER\n"
        "start_addr = 0x10\nend_addr = 0x3FFFFF\naddr_offset = 0x08000000\nimage = f.rpd\n"
        "[device]\nname = b\ndevcode = 1\nend_addr = 1\nimage = /abs/b.bin\n";
    tool::DeviceList list;
    std::string why;
    ASSERT_TRUE(tool::parse_device_list(text, "/base", &list, &why)) << why;
    ASSERT_EQ(list.devices.size(), 2u);
    const CamDevDesc& d = list.devices[0].desc;
    EXPECT_STREQ(d.name, "fpga");
    EXPECT_STREQ(d.text1, "abc");
    EXPECT_EQ(d.dev_index, 7u);
    EXPECT_EQ(d.reserved, 9u);
    EXPECT_EQ(d.UpdateFlags, UPDATE_FLAG_FLASH | UPDATE_FLAG_ERASE | UPDATE_FLAG_PROG_IN_BOOT);
    EXPECT_EQ(d.UpdateFlags2, UPDATE_FLAG2_REBOOT_NO_ANSWER);
    EXPECT_EQ(d.addr_offset, 0x08000000u);
    EXPECT_EQ(list.devices[0].image, "/base/f.rpd");
    EXPECT_EQ(list.devices[1].image, "/abs/b.bin");
    EXPECT_EQ(list.timing.open_timeout, 16u);
    EXPECT_EQ(list.timing.reconnect_timeout, 100u);

    // Each bad text must be refused with the given phrase. A device missing a field is reported at
    // its section's header line, a 16-character name is one too long, and 0x1FFFFFFFF does not fit
    // in 32 bits.
    const struct {
        const char* text;
        const char* message;
    } bad[] = {
        {"", "no [device] section"},
        {"[device]\nname = x\nend_addr = 1\nimage = a\n", "line 1: device without devcode"},
        {"[device]\nname = 0123456789abcdef\n", "line 2: name must have 1 to 15 characters"},
        {"[device]\nflags = FLASH WARP\n", "line 2: unknown flag WARP"},
        {"[device]\ndevcode = 0x1FFFFFFFF\n", "line 2: not a number"},
        {"[device]\ncolour = red\n", "line 2: unknown key colour"},
        {"name = x\n", "line 1: key outside"},
        {"[gadget]\n", "line 1: unknown section"},
        {"[device]\nname = a\ndevcode = 1\nstart_addr = 5\nend_addr = 4\nimage = a\n",
         "end_addr below start_addr"},
    };
    for (const auto& c : bad) {
        // list and why are reused from case to case, so only the refusal and the message are
        // checked.
        EXPECT_FALSE(tool::parse_device_list(c.text, "", &list, &why)) << c.text;
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
    std::string many;
    // 31 otherwise valid devices are one more than the 30 allowed.
    for (int i = 0; i < 31; ++i)
        many += "[device]\nname = d\ndevcode = 1\nend_addr = 1\nimage = a\n";
    EXPECT_FALSE(tool::parse_device_list(many, "", &list, &why));
    EXPECT_NE(why.find("more than 30 devices"), std::string::npos);
}

} // namespace
} // namespace qvr::test
