// Packet define files and the packet writer: byte layout, checksum, the
// define file's key rules and its failures.
#include <gtest/gtest.h>

#include "packet_test_util.h"
#include "programmer/packet/packet_header.h"
#include "programmer/packet/packet_io.h"

namespace qvr::test {
namespace {

using namespace qvr::packet;

// The writer test reads these keys back from the device block: CAM_TYPE=0x1235 without a subtype
// becomes subtype 0xFFFF, and the DEV_00 limits are stored as version numbers, 1.00 as 100 and
// 1.05 as 105.
const char* const kDefine = "INFO \"Sample camera firmware 1.05\"\n"
                            "SERIALNUMBER=-1\n"
                            "CAM_TYPE=0x1234,0x0002\n"
                            "CAM_TYPE=0x1235\n"
                            "DEV_00=1.00,1.05,1.00,1.05,0,0xFFFF\n"
                            "IFDESC=7,0,1,0,0,0xFFFFFFFF,0\n";

// Each test gets its own temporary folder, so the define file, the output packet and any logs of
// one test never meet those of another.
class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        define = dir.file("packet.def");
        // define_text puts the required header line and a long comment line before the keys, so
        // the reader's minimum-length check passes and only the keys decide the result.
        write_text(define, define_text(kDefine));
    }
    /// Device table of `sizes.size()` devices with images of those sizes.
    void Devices(const std::vector<std::uint32_t>& sizes) {
        std::vector<CamDevDesc> table;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            CamDevDesc d =
                make_dev(("dev" + std::to_string(i)).c_str(), static_cast<std::uint32_t>(i),
                         0x0100u + static_cast<std::uint32_t>(i), 0xFFFFF);
            d.start_addr = static_cast<std::uint32_t>(0x10 * i);
            table.push_back(d);
        }
        ASSERT_EQ(p.SetDeviceTable(table.data(), static_cast<std::uint32_t>(table.size())), 0u);
        images.clear();
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            images.push_back(pattern(sizes[i], static_cast<std::uint32_t>(i)));
            ASSERT_EQ(p.AllocDeviceBuffer(static_cast<std::uint32_t>(i), sizes[i]), 0u);
            std::memcpy(p.GetDeviceBuffer(static_cast<std::uint32_t>(i)), images[i].data(),
                        sizes[i]);
            // The data length is set on its own after the copy; the writer's entry length is
            // checked against images[k].size(), so the two must stay equal.
            p.SetDataLength(static_cast<std::uint32_t>(i), sizes[i]);
            p.SetBufferVersion(static_cast<std::uint32_t>(i), ver(1, static_cast<int>(i), 3));
        }
    }
    // The list is taken by value so the -1 terminator that WritePacketFile needs is never added to
    // the caller's vector.
    ErrorWord Write(std::vector<std::int32_t> list) {
        list.push_back(-1);
        return p.WritePacketFile(list.data(), out.c_str(), define.c_str());
    }

    TempDir dir;
    std::string define;
    std::string out = dir.file("out.qpk");
    // A plain packet object is enough here, because writing and checking need no camera.
    CProgrammerPacket p;
    std::vector<Bytes> images;
};

TEST_F(WriterTest, WritesTheFormatByteForByte) {
    Devices({1000, 16, 5});
    CProgrammerPacket::TimingValues t;
    t.reboot_prewait = 7;
    t.reconnect_timeout = 120;
    t.open_timeout = 1500;
    t.close_timeout = 1600;
    t.flash_write_timeout = 1700;
    t.flash_read_timeout = 1800;
    t.eeprom_write_timeout = 1900;
    t.eeprom_read_timeout = 2000;
    p.SetTimingValues(t);
    ASSERT_EQ(Write({2, 0, 1}), 0u);
    const Bytes b = read_bytes(out);

    // File header.
    const Bytes head(b.begin(), b.begin() + 64);
    Bytes want(64, 0xFF);
    // The 34 characters of header text are followed by two NUL bytes, 36 bytes in all; the rest of
    // the 64 bytes stays 0xFF, the same layout PacketBytes builds.
    std::memcpy(want.data(), "QVR Binary Update File V2.00 O: 64\0\0", 36);
    EXPECT_EQ(head, want);

    // Device extension block header and body.
    EXPECT_EQ(get_u32(&b[64]), kFHextSize);
    EXPECT_EQ(get_u32(&b[68]), 0u);
    EXPECT_EQ(get_u32(&b[72]), DEVICE_NUM_FH_EXT);
    // Bytes 76 and 77 are the version field of the block's entry header, so the block is marked as
    // version 2.00.
    EXPECT_EQ(b[76], 0); // minor
    EXPECT_EQ(b[77], 2); // major
    EXPECT_GE(get_u16(&b[84]), 2024);
    // The 32-byte entry header ends with ten 0xFF bytes, which the end marker instead sets to
    // zero.
    for (int i = 86; i < 96; ++i)
        EXPECT_EQ(b[i], 0xFF) << i;
    const FHext fh = decode_fhext(std::span<const std::uint8_t, kFHextSize>(&b[96], kFHextSize));
    EXPECT_EQ(fh.device_count, 3u);
    EXPECT_EQ(fh.serialnumber, -1);
    EXPECT_EQ(fh.camera_variant, -1);
    EXPECT_EQ(fh.reboot_prewait, 7u);
    EXPECT_EQ(fh.reconnect_timeout, 120u);
    EXPECT_EQ(fh.open_timeout, 1500u);
    EXPECT_EQ(fh.eeprom_read_timeout, 2000u);
    EXPECT_STREQ(fh.infotxt, "Sample camera firmware 1.05");
    EXPECT_EQ(fh.cam_types[0].camtype, 0x1234);
    EXPECT_EQ(fh.cam_types[0].subtype, 0x0002);
    EXPECT_EQ(fh.cam_types[1].camtype, 0x1235);
    EXPECT_EQ(fh.cam_types[1].subtype, 0xFFFF);
    EXPECT_EQ(fh.cam_types[2].camtype, 0xFFFF);
    // Descriptors follow the order of the write list, not the table order, so list {2, 0, 1} puts
    // dev2 first.
    EXPECT_STREQ(fh.camdev[0].name, "dev2");
    EXPECT_STREQ(fh.camdev[1].name, "dev0");
    EXPECT_EQ(fh.camdev[3].DevCode, 0xFFFFFFFFu); // unused descriptors stay unset
    EXPECT_EQ(get_u32(&b[96 + 7276]), 0xFFFFFFFFu);
    // The same fields at their file offsets, so an encoder and decoder that
    // agree on a wrong layout are caught too.
    const struct {
        // A worked entry: {44, 0x00021234} is CAM_TYPE=0x1234,0x0002 with the type in the low 16
        // bits and the subtype in the high 16 bits; {5996, (105 << 16) | 100} holds DEV_00's
        // minimum 1.00 low and maximum 1.05 high, and descriptors are 84 bytes apart starting at
        // 620.
        std::size_t offset; // in the block
        std::uint32_t value;
    } raw[] = {
        {0, 3},
        {4, 0xFFFFFFFFu},
        {8, 0xFFFFFFFFu},
        {12, 7},
        {16, 120},
        {20, 1500},
        {24, 1600},
        {28, 1700},
        {32, 1800},
        {36, 1900},
        {40, 2000},
        {44, 0x00021234u},
        {48, 0xFFFF1235u},
        {620 + 52, 0x102},
        {620 + 84 + 52, 0x100},
        {5996, (105u << 16) | 100u},
        {5996 + 4, (105u << 16) | 100u},
        {5996 + 8, 0xFFFF0000u},
    };
    for (const auto& r : raw)
        EXPECT_EQ(get_u32(&b[96 + r.offset]), r.value) << "block offset " << r.offset;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[96 + 620 + 16])), "dev2");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[96 + 6764])),
              "Sample camera firmware 1.05");

    // Interface block follows at once.
    const std::size_t ifpos = 64 + 32 + kFHextSize;
    EXPECT_EQ(get_u32(&b[ifpos]), kIFHextSize);
    EXPECT_EQ(get_u32(&b[ifpos + 8]), IFSTRUCT_NUM_FH_EXT);
    const IF_FHext iff =
        decode_if_fhext(std::span<const std::uint8_t, kIFHextSize>(&b[ifpos + 32], kIFHextSize));
    EXPECT_EQ(iff.ifdesc_count, 1u);
    EXPECT_EQ(iff.serialnumber, -1);
    EXPECT_EQ(iff.ifdesc[0].interfacetype, 7);
    // Unused interface slots keep type 0xFFFF, while only one IFDESC line gives a count of 1.
    EXPECT_EQ(iff.ifdesc[1].interfacetype, 0xFFFF);

    // Images in list order, each where entry_pos says, padded to 16 with 0xFF.
    const std::uint32_t order[3] = {2, 0, 1};
    std::size_t pos = ifpos + 32 + kIFHextSize;
    std::uint32_t sum = 0;
    // The running sum starts at the data offset, so both block headers and bodies count towards
    // the checksum, but the 64-byte file header does not.
    for (std::size_t i = 64; i < pos; ++i)
        sum += b[i];
    for (int n = 0; n < 3; ++n) {
        const std::uint32_t k = order[n];
        ASSERT_EQ(fh.entry_pos[n], static_cast<std::int64_t>(pos)) << n;
        // Each entry_pos is a 64-bit value at block offset 108 + 8n; reading it raw catches a
        // layout that the decoder alone would hide.
        EXPECT_EQ(get_u64(&b[96 + 108 + 8 * n]), pos) << n;
        EXPECT_EQ(get_u32(&b[pos]), images[k].size());
        EXPECT_EQ(get_u32(&b[pos + 4]), 0x10 * k); // start_addr
        EXPECT_EQ(get_u32(&b[pos + 8]), 0x100 + k);
        // ver(1, k, 3) has minor k, which identifies which device's image landed at this position.
        EXPECT_EQ(b[pos + 12], k); // minor of buffer_version
        const std::size_t len = images[k].size();
        EXPECT_TRUE(std::equal(images[k].begin(), images[k].end(), b.begin() + pos + 32)) << n;
        const std::size_t pad = padding_of(static_cast<std::uint32_t>(len));
        for (std::size_t i = 0; i < pad; ++i)
            EXPECT_EQ(b[pos + 32 + len + i], 0xFF);
        for (std::size_t i = pos; i < pos + 32 + len + pad; ++i)
            sum += b[i];
        pos += 32 + len + pad;
    }
    // End marker: the sum of everything after the file header.
    ASSERT_EQ(b.size(), pos + 32);
    EXPECT_EQ(get_u32(&b[pos]), sum);
    EXPECT_EQ(get_u32(&b[pos + 8]), PACKET_END_MARKER);
    for (int i = 12; i < 22; ++i)
        EXPECT_EQ(b[pos + i], 0);

    // The writer's output must pass the reader's own format-2 check, so any disagreement between
    // the two shows up here.
    EXPECT_EQ(p.CheckPacketFile(out.c_str(), CHECK_OPTION_V2_ONLY), 0u);
}

// Every byte from the data offset through the marker's 4-byte sum field is changed once, each
// change undone before the next, so exactly one byte differs per check. A one-byte change always
// changes a 32-bit byte sum, so even changed lengths and types must report the checksum error and
// nothing else.
TEST_F(WriterTest, EveryByteFromTheDataOffsetToTheEndMarkerIsCovered) {
    Devices({40, 3});
    ASSERT_EQ(Write({0, 1}), 0u);
    const Bytes good = read_bytes(out);
    const std::string bad = dir.file("bad.qpk");
    TempDir logs;
    const std::size_t marker = good.size() - 32;
    std::size_t failures = 0;
    Bytes b = good;
    for (std::size_t i = 64; i < marker + 4; ++i) {
        b[i] ^= 0x5A;
        // The check reads b while it is still changed; the byte is restored only after
        // CheckPacketFile returns.
        packet::SpanSource bytes(b); // the file's check on the same bytes, without the file
        CProgrammerPacket q;
        const ErrorWord err = q.CheckPacketFile(bytes, CHECK_OPTION_V2_ONLY);
        b[i] ^= 0x5A;
        if (err == QVR_PROG_FILE_CHECKSUM)
            ++failures;
        else
            ADD_FAILURE() << "changed byte " << i << " passed or failed otherwise";
    }
    // One failure per changed byte: the count equals the number of positions the loop touched.
    EXPECT_EQ(failures, marker + 4 - 64);

    // The message names the fault.
    b[100] ^= 1;
    write_bytes(bad, b);
    LogCapture log(logs);
    p.SetLog(log.get());
    EXPECT_EQ(p.CheckPacketFile(bad.c_str(), CHECK_OPTION_V2_ONLY), QVR_PROG_FILE_CHECKSUM);
    EXPECT_TRUE(log.contains("Wrong checksum found in Packet file"));
    // A failed check must leave the object marked as not checked.
    EXPECT_FALSE(p.IsPacketChecked());
}

// Bytes 36 to 63 lie after the header text and its two NULs and before the data offset, so they
// are outside the checksum and must not be parsed.
TEST_F(WriterTest, HeaderBytesAfterTheTextDoNotMatter) {
    Devices({100});
    ASSERT_EQ(Write({0}), 0u);
    Bytes b = read_bytes(out);
    for (std::size_t i = 36; i < 64; ++i)
        b[i] = static_cast<std::uint8_t>(i);
    write_bytes(out, b);
    EXPECT_EQ(p.CheckPacketFile(out.c_str(), CHECK_OPTION_V2_ONLY), 0u);
}

TEST_F(WriterTest, EmptyDeviceListWritesBlocksAndEndMarkerOnly) {
    Devices({});
    ASSERT_EQ(Write({}), 0u);
    const Bytes b = read_bytes(out);
    // With no devices the size is the file header, the two blocks, each with its 32-byte header,
    // and the end marker.
    EXPECT_EQ(b.size(), 64u + 32 + kFHextSize + 32 + kIFHextSize + 32);
    ASSERT_EQ(p.CheckPacketFile(out.c_str(), CHECK_OPTION_V2_ONLY), 0u);
    // count starts at 99 so the check proves the call wrote 0; the device list pointer may be null
    // when only the count is wanted.
    std::uint32_t count = 99;
    EXPECT_EQ(p.CheckPacketFileDevices(out.c_str(), nullptr, &count), 0u);
    EXPECT_EQ(count, 0u);
}

TEST_F(WriterTest, RefusesDevicesWithoutImageAndTooManyDevicesBeforeWriting) {
    Devices({10});
    // Index 5 is not in the one-entry table, and the call must fail before the output file is
    // created.
    EXPECT_EQ(Write({0, 5}), QVR_PROG_WRONGVALUE); // not in the table
    EXPECT_FALSE(platform::file_exists(out));

    // 31 devices of 4 bytes each are refused as a list, while the 30 left after pop_back are
    // written and pass the check.
    Devices(std::vector<std::uint32_t>(31, 4));
    std::vector<std::int32_t> all;
    for (int i = 0; i < 31; ++i)
        all.push_back(i);
    EXPECT_EQ(Write(all), QVR_PROG_WRONGVALUE);
    EXPECT_FALSE(platform::file_exists(out));
    all.pop_back();
    EXPECT_EQ(Write(all), 0u);
    EXPECT_EQ(p.CheckPacketFile(out.c_str(), CHECK_OPTION_V2_ONLY), 0u);
}

TEST_F(WriterTest, DefineFileErrorsLeaveTheOutputUntouched) {
    Devices({10});
    // The old content shows that a define file error is found before the output is opened or
    // truncated.
    write_text(out, "old content");
    write_text(define, define_text("CAM_TYPE=1\n")); // no IFDESC
    EXPECT_EQ(Write({0}), QVR_PROG_FILE_FORMAT);
    EXPECT_EQ(read_text(out), "old content");
}

// ---------------------------------------------------------------------------
// Define file reader

struct DefineFailure {
    const char* name;
    std::string content; // empty name below: file missing
    // When set, the file is deleted and content is not written.
    bool missing;
    ErrorWord expected;
};

TEST(DefineFileTest, FailuresOfTheHeaderAndTheKeys) {
    TempDir dir;
    const std::string pad(100, ' ');
    // All cases except the missing file and the short one are padded with 100 spaces, so length
    // never decides their result. Only V01.00 with both CAM_TYPE and IFDESC is accepted; a short
    // file gives FILE_READ, while the other cases give FILE_FORMAT.
    const DefineFailure cases[] = {
        {"missing file", "", true, QVR_PROG_FILE_OPEN},
        {"60 bytes",
         std::string("QVR Packet Define File V01.00\nCAM_TYPE=1\nIFDESC=1\n").append(8, ' '), false,
         QVR_PROG_FILE_READ},
        {"wrong magic", "QVR Packet Define Fil_ V01.00\n" + pad, false, QVR_PROG_FILE_FORMAT},
        {"no V", "QVR Packet Define File  01.00\n" + pad, false, QVR_PROG_FILE_FORMAT},
        {"version 1.01", "QVR Packet Define File V01.01\n" + pad, false, QVR_PROG_FILE_FORMAT},
        {"version 2.00", "QVR Packet Define File V02.00\n" + pad, false, QVR_PROG_FILE_FORMAT},
        {"letters", "QVR Packet Define File V0a.00\n" + pad, false, QVR_PROG_FILE_FORMAT},
        {"no keys", "QVR Packet Define File V01.00\n" + pad, false, QVR_PROG_FILE_FORMAT},
        {"no IFDESC", "QVR Packet Define File V01.00\nCAM_TYPE=1\n" + pad, false,
         QVR_PROG_FILE_FORMAT},
        {"no CAM_TYPE", "QVR Packet Define File V01.00\nIFDESC=1\n" + pad, false,
         QVR_PROG_FILE_FORMAT},
        {"INFO without quotes",
         "QVR Packet Define File V01.00\nINFO text\nCAM_TYPE=1\nIFDESC=1\n" + pad, false,
         QVR_PROG_FILE_FORMAT},
        {"INFO with one quote",
         "QVR Packet Define File V01.00\nINFO \"text\nCAM_TYPE=1\nIFDESC=1\n" + pad, false,
         QVR_PROG_FILE_FORMAT},
        {"minimal", "QVR Packet Define File V01.00\nCAM_TYPE=1\nIFDESC=1\n" + pad, false,
         QVR_NOERROR},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("d.def");
        // The same path is reused, so it is removed first; without this the missing-file case
        // would find the previous case's file.
        std::filesystem::remove(path);
        if (!c.missing)
            write_text(path, c.content);
        CProgrammerPacket p;
        FHext fh;
        IF_FHext iff;
        EXPECT_EQ(p.ReadPacketDefineFile(path.c_str(), &fh, &iff), c.expected) << c.name;
    }
}

// The reader reports every missing required key instead of stopping at the first.
TEST(DefineFileTest, BothMissingKeysAreReported) {
    TempDir dir;
    const std::string path = dir.file("d.def");
    write_text(path, define_text("INFO \"nothing else\"\n"));
    LogCapture log(dir);
    CProgrammerPacket p;
    p.SetLog(log.get());
    FHext fh;
    IF_FHext iff;
    EXPECT_EQ(p.ReadPacketDefineFile(path.c_str(), &fh, &iff), QVR_PROG_FILE_FORMAT);
    const std::string text = log.text();
    EXPECT_NE(text.find("At least one IFDESC must be defined"), std::string::npos);
    EXPECT_NE(text.find("At least one CAM_TYPE must be defined"), std::string::npos);
}

class DefineKeys : public ::testing::Test {
protected:
    // fh and iff are fixture members reused by later Read calls, so a second read also shows
    // whether the reader resets them.
    ErrorWord Read(const std::string& body) {
        const std::string path = dir.file("k.def");
        write_text(path, define_text(body));
        return p.ReadPacketDefineFile(path.c_str(), &fh, &iff);
    }
    TempDir dir;
    CProgrammerPacket p;
    FHext fh;
    IF_FHext iff;
};

TEST_F(DefineKeys, CamTypeWithoutSubtypeAcceptsAnySubtype) {
    ASSERT_EQ(Read("CAM_TYPE=0x1234\nIFDESC=1\n"), 0u);
    EXPECT_EQ(fh.cam_types[0].camtype, 0x1234);
    // A missing subtype is stored as 0xFFFF.
    EXPECT_EQ(fh.cam_types[0].subtype, 0xFFFF);
}

TEST_F(DefineKeys, IfdescDefaultsForMissingFields) {
    ASSERT_EQ(Read("CAM_TYPE=1\nIFDESC=0x10\n"), 0u);
    ASSERT_EQ(iff.ifdesc_count, 1u);
    const PacketIfDesc& d = iff.ifdesc[0];
    EXPECT_EQ(d.interfacetype, 0x0010);
    EXPECT_EQ(d.boardtype, 0);
    EXPECT_EQ(d.boardmask, 1u);
    EXPECT_EQ(d.AuxBoardNumFlag, 0u);
    EXPECT_EQ(d.OpenStructVal, 0u);
    // An AND mask of all ones with an OR mask of 0 leaves any flag word unchanged: x & 0xFFFFFFFF
    // | 0 equals x.
    EXPECT_EQ(d.Flag_AND_mask, 0xFFFFFFFFu);
    EXPECT_EQ(d.Flag_OR_mask, 0u);
    // Without "=" the type itself stays unset.
    ASSERT_EQ(Read("CAM_TYPE=1\nIFDESC\n"), 0u);
    EXPECT_EQ(iff.ifdesc[0].interfacetype, 0xFFFF);
    EXPECT_EQ(iff.ifdesc[0].boardmask, 1u);
}

TEST_F(DefineKeys, DeviceVersionLines) {
    LogCapture log(dir);
    p.SetLog(log.get());
    ASSERT_EQ(Read("CAM_TYPE=1\nIFDESC=1\nDEV_03=1.02,2.10,1.00,2.10,0,0xFFFF\nDEV_70=1.00,1.00\n"
                   "DEV_05=3.04\nDEV_06=1.01,2\n"),
              0u);
    // Versions become major*100 + minor: 1.02 is 102 and 2.10 is 210.
    const CamVersionLimits& l = fh.camversion_list[3];
    EXPECT_EQ(l.min_version_up, 102);
    EXPECT_EQ(l.max_version_up, 210);
    EXPECT_EQ(l.min_version_down, 100);
    EXPECT_EQ(l.max_version_down, 210);
    EXPECT_EQ(l.min_variant, 0);
    EXPECT_EQ(l.max_variant, 0xFFFF);
    // A line that ends early leaves the later fields at their defaults.
    EXPECT_EQ(fh.camversion_list[5].min_version_up, 304);
    EXPECT_EQ(fh.camversion_list[5].max_version_up, 0xFFFF);
    // A version without "." has minor 0 and ends the line's fields.
    EXPECT_EQ(fh.camversion_list[6].min_version_up, 101);
    // "2" without a dot gives 200, and the fields after it keep 0xFFFF.
    EXPECT_EQ(fh.camversion_list[6].max_version_up, 200);
    EXPECT_EQ(fh.camversion_list[6].min_version_down, 0xFFFF);
    const std::string text = log.text();
    // DEV_70 is beyond index 63; it is logged and skipped, and the rest of the file is still read.
    EXPECT_NE(text.find("Device DEV_70 exceeds max list entries 63, search for next"),
              std::string::npos);
    // This line is found because LogCapture enables detail logging by default.
    EXPECT_NE(text.find("FHext->camversion_list[3].max_variant set to 65535"), std::string::npos);
}

TEST_F(DefineKeys, CommentsAndKeysInsideLines) {
    // Only a line that starts with "//" is skipped: 0x55 never appears, while CAM_TYPE=7 after a
    // "//" later in a line is still read, and SERIALNUMBER is copied into both blocks.
    ASSERT_EQ(Read("// CAM_TYPE=0x55\nSERIALNUMBER=1234 // CAM_TYPE=7\nIFDESC=1\n"), 0u);
    EXPECT_EQ(fh.serialnumber, 1234);
    EXPECT_EQ(fh.cam_types[0].camtype, 7);
    EXPECT_EQ(fh.cam_types[1].camtype, 0xFFFF);
    EXPECT_EQ(iff.serialnumber, 1234);
}

TEST_F(DefineKeys, NumberBasesAndLimits) {
    // Ten IFDESC lines in all: the first with every field, then types 1 to 9.
    std::string body = "SERIALNUMBER=010\nIFDESC=0x7,2,0x3,4,5,0xFFFF0000,0x20\n";
    for (int i = 0; i < 18; ++i)
        body += "CAM_TYPE=" + std::to_string(100 + i) + ",-1\n";
    for (int i = 0; i < 9; ++i)
        body += "IFDESC=" + std::to_string(i + 1) + "\n";
    ASSERT_EQ(Read(body), 0u);
    // Number parsing follows the C prefixes: "010" is octal 8 and "0x7" is hex.
    EXPECT_EQ(fh.serialnumber, 8); // leading 0: octal
    EXPECT_EQ(fh.cam_types[15].camtype, 115);
    // A subtype of -1 is stored as 0xFFFF.
    EXPECT_EQ(fh.cam_types[15].subtype, 0xFFFF);
    // Only 8 of the 10 IFDESC lines are kept; ifdesc[7] is the line with type 7, and types 8 and 9
    // are dropped.
    EXPECT_EQ(iff.ifdesc_count, 8u);
    EXPECT_EQ(iff.ifdesc[0].Flag_AND_mask, 0xFFFF0000u);
    EXPECT_EQ(iff.ifdesc[0].Flag_OR_mask, 0x20u);
    EXPECT_EQ(iff.ifdesc[7].interfacetype, 7);
}

// 300 two-byte characters make 600 bytes; a cut at 511 would split the 256th character, so the
// text stops at 510 bytes, 255 whole characters.
TEST_F(DefineKeys, InfoTextIsCutAt511BytesOnACharacterBoundary) {
    std::string info;
    for (int i = 0; i < 300; ++i)
        info += "\xC3\xBC"; // 600 bytes of "ü"
    ASSERT_EQ(Read("INFO \"" + info + "\"\nCAM_TYPE=1\nIFDESC=1\n"), 0u);
    EXPECT_EQ(std::strlen(fh.infotxt), 510u);
    EXPECT_EQ(std::string(fh.infotxt), info.substr(0, 510));
}

} // namespace
} // namespace qvr::test
