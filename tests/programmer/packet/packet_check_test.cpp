// Reading packets: header, layout and checksum, the older layouts, the
// option checks, the camera checks and the readers behind the gate.
#include <gtest/gtest.h>

#include "packet_test_util.h"
#include "platform/text.h"
#include "programmer/packet/packet_header.h"
#include "programmer/packet/packet_io.h"

namespace qvr::test {
namespace {

using namespace qvr::packet;

// ---------------------------------------------------------------------------
// Header text

TEST(PacketHeaderTest, VersionAndDataOffset) {
    // One header text with the parse result it should give and, for ok results only, the version
    // and data offset.
    struct Case {
        const char* text;
        HeaderParse result;
        std::uint32_t version;
        std::uint64_t offset;
    };
    // In every ok case without an " O:" field, the offset is 23. A text that stops before a full
    // version gives version 0 but still parses as ok.
    const Case cases[] = {
        {"QVR Binary Update File V2.00 O: 64", HeaderParse::ok, 200, 64},
        {"QVR Binary Update File V2.15 O: 64", HeaderParse::ok, 205,
         64}, // only chars 27-28 are the minor
        {"QVR Binary Update File V1.08", HeaderParse::ok, 108, 23},
        {"QVR Binary Update File V2.00", HeaderParse::ok, 200, 23}, // no " O:"
        {"QVR Binary Update File V2.00 O:   128", HeaderParse::ok, 200, 128},
        {"QVR Binary Update File", HeaderParse::ok, 0, 23},
        {"QVR Binary Update File V2", HeaderParse::ok, 0, 23}, // too short for a version
        {"QVR Binary Update File Vx.00 O: 64", HeaderParse::bad_number, 0, 0},
        {"QVR Binary Update File V2.0x O: 64", HeaderParse::bad_number, 0, 0},
        {"QVR Binary Update File V2.00 O: xx", HeaderParse::bad_number, 0, 0},
        {"QVR Binary Update File V2.00 O: 99999999999999999999", HeaderParse::bad_number, 0, 0},
        {"QVR Binary Update Fil", HeaderParse::bad_magic, 0, 0},
        {"qvr Binary Update File V2.00 O: 64", HeaderParse::bad_magic, 0, 0},
    };
    for (const Case& c : cases) {
        // The probe is zero-filled and memcpy copies no terminator, so shorter texts are followed
        // by zero bytes up to kPacketHeaderProbe.
        std::array<std::uint8_t, kPacketHeaderProbe> head{};
        std::memcpy(head.data(), c.text, std::strlen(c.text));
        PacketHeader h{};
        EXPECT_EQ(parse_packet_header(head, &h), c.result) << c.text;
        if (c.result == HeaderParse::ok) {
            EXPECT_EQ(h.version, c.version) << c.text;
            EXPECT_EQ(h.data_offset, c.offset) << c.text;
        }
    }
}

// ---------------------------------------------------------------------------
// Layout checks on crafted packets

FHext device_block(std::uint32_t count) {
    // device_count keeps the count as given, but the loop fills at most kMaxPacketDevices slots. A
    // count such as 31 can therefore describe more devices than the array holds. Device i is named
    // "d<i>" with code 0x200 + i.
    FHext fh;
    fh.device_count = count;
    for (std::uint32_t i = 0; i < count && i < kMaxPacketDevices; ++i)
        fh.camdev[i] = make_dev(("d" + std::to_string(i)).c_str(), i, 0x200 + i);
    return fh;
}

class LayoutTest : public ::testing::Test {
protected:
    // Writes the bytes to path and checks that file; the default options refuse anything but 2.xx
    // headers. p is shared by all calls in one test, so each call sees the state the previous
    // check left.
    ErrorWord Check(const Bytes& b, std::uint32_t options = CHECK_OPTION_V2_ONLY) {
        write_bytes(path, b);
        return p.CheckPacketFile(path.c_str(), options);
    }
    // dir is declared before path, so it is constructed first and path can be initialised from
    // dir.file.
    TempDir dir;
    std::string path = dir.file("p.qpk");
    CProgrammerPacket p;
};

TEST_F(LayoutTest, FailuresByCause) {
    struct Case {
        const char* name;
        Bytes bytes;
        ErrorWord expected;
    };
    // Device block first, then an interface block, then one image per device with code 0x200 + i,
    // matching the codes device_block gives. This is the order the valid cases accept.
    auto good = [](std::uint32_t count, std::size_t image) {
        PacketBytes b;
        b.device_block(device_block(count));
        b.if_block(IF_FHext{});
        for (std::uint32_t i = 0; i < count; ++i)
            b.entry(0x200 + i, pattern(image, i));
        return b;
    };
    Bytes wrong_last = good(1, 10).finish();
    // The last entry is then no end marker, which the check reports as a format error.
    wrong_last[wrong_last.size() - 24] = 0xFE; // type of the end marker
    Bytes wrong_magic = good(1, 10).finish();
    wrong_magic[0] = 'X';

    // The same content as a valid packet, but with the interface block before the device block;
    // the table below expects a checksum error for this order.
    PacketBytes if_first;
    if_first.if_block(IF_FHext{});
    if_first.device_block(device_block(2));
    if_first.entry(0x200, pattern(20, 1));
    if_first.entry(0x201, pattern(20, 2));

    // 31 images with a device count of 31 are refused with a format error.
    PacketBytes too_many;
    too_many.device_block(device_block(31));
    too_many.if_block(IF_FHext{});
    for (std::uint32_t i = 0; i < 31; ++i)
        too_many.entry(0x200 + i, pattern(4, i));

    PacketBytes no_blocks; // images only: the 33rd entry has no slot
    for (std::uint32_t i = 0; i < 33; ++i)
        no_blocks.entry(0x200 + i, pattern(4, i));

    PacketBytes overlong; // an image whose length runs past the end marker
    overlong.device_block(device_block(1));
    overlong.if_block(IF_FHext{});
    overlong.entry(0x200, pattern(32, 1), 0, {}, 4096);

    PacketBytes bad_block; // device block with a length other than 7280
    {
        // The encoded block fills the first kFHextSize bytes, and the 16 extra 0xFF bytes make the
        // entry length differ from the one a device block must have.
        Bytes body(kFHextSize + 16, 0xFF);
        encode(device_block(0), std::span<std::uint8_t, kFHextSize>(body.data(), kFHextSize));
        bad_block.entry(DEVICE_NUM_FH_EXT, body);
    }

    const Case cases[] = {
        {"valid", good(3, 1000).finish(), QVR_NOERROR},
        {"valid without images", good(0, 0).finish(), QVR_NOERROR},
        {"short file", Bytes(99, 'Q'), QVR_PROG_FILE_READ},
        {"wrong magic", wrong_magic, QVR_PROG_FILE_FORMAT},
        {"wrong last entry", wrong_last, QVR_PROG_FILE_FORMAT},
        {"checksum off by one", good(2, 33).finish(1), QVR_PROG_FILE_CHECKSUM},
        {"interface block first", if_first.finish(), QVR_PROG_FILE_CHECKSUM},
        {"31 images", too_many.finish(), QVR_PROG_FILE_FORMAT},
        {"33 entries without blocks", no_blocks.finish(), QVR_PROG_FILE_FORMAT},
        {"entry past the end marker", overlong.finish(), QVR_PROG_FILE_CHECKSUM},
        {"device block of wrong length", bad_block.finish(), QVR_PROG_FILE_FORMAT},
        {"version 1.50", PacketBytes("QVR Binary Update File V1.050", 32).finish(),
         QVR_PROG_FILE_FORMAT},
        {"version 0 when 2.xx only", PacketBytes("QVR Binary Update File", 23, 24, false).finish(),
         QVR_PROG_FILE_VERSION},
        {"version 1.08 when 2.xx only", PacketBytes("QVR Binary Update File V1.08", 32).finish(),
         QVR_PROG_FILE_VERSION},
        {"unreadable version", PacketBytes("QVR Binary Update File V?.00 O: 64").finish(),
         QVR_PROG_FILE_FORMAT},
    };
    for (const Case& c : cases) {
        Bytes b = c.bytes;
        // Short texts are padded to 100 bytes with 0xFF. Only the short-file case keeps its 99
        // bytes, so it still fails with QVR_PROG_FILE_READ.
        if (b.size() < 100 && c.expected != QVR_PROG_FILE_READ)
            b.resize(100, 0xFF);
        EXPECT_EQ(Check(b), c.expected) << c.name;
        // The packet counts as checked exactly when the last check returned QVR_NOERROR.
        EXPECT_EQ(p.IsPacketChecked(), c.expected == QVR_NOERROR) << c.name;
        // The same bytes in memory give the same result and the same images.
        const auto slots = p.GetEntryTable();
        packet::SpanSource bytes(b);
        EXPECT_EQ(p.CheckPacketFile(bytes, CHECK_OPTION_V2_ONLY), c.expected)
            << c.name << " in memory";
        for (std::size_t i = 0; i < slots.size(); ++i) {
            EXPECT_EQ(p.GetEntryTable()[i].used, slots[i].used) << c.name << " slot " << i;
            EXPECT_EQ(p.GetEntryTable()[i].body_offset, slots[i].body_offset)
                << c.name << " slot " << i;
        }
    }
    // A path that does not exist fails at opening, before any option matters.
    EXPECT_EQ(p.CheckPacketFile(dir.file("missing.qpk").c_str(), 0), QVR_PROG_FILE_OPEN);
}

TEST_F(LayoutTest, InterfaceBlocksInARowEachWidenTheLimitAndTheLastSetsTheSerial) {
    // Every interface block lets one more entry in; a long run of them is
    // walked to the end marker and the last one gives the serial number.
    PacketBytes b;
    b.device_block(device_block(0));
    // 40 interface blocks carry serials 1001 to 1040; the last one, 1040, is the serial the packet
    // reports.
    for (std::int32_t i = 1; i <= 40; ++i) {
        IF_FHext iff;
        iff.serialnumber = 1000 + i;
        b.if_block(iff);
    }
    ASSERT_EQ(Check(b.finish()), QVR_NOERROR);
    EXPECT_EQ(p.GetPacketSerial(), 1040);
}

TEST_F(LayoutTest, OlderLayoutsReadWhenAllowed) {
    // Older layouts name images by index into this table, so only indexes 0 and 1 are known here.
    const CamDevDesc table[2] = {make_dev("a", 0, 0x300, 0xFFFF), make_dev("b", 1, 0x301, 0xFFFF)};
    ASSERT_EQ(p.SetDeviceTable(table, 2), 0u);

    // 1.08: 32-byte headers with padding; type = table index, bytes 4-7 = start offset.
    PacketBytes v1("QVR Binary Update File V1.08", 32);
    // Image for table index 1 with start offset 0x40. The loaded length becomes 0x40 + 100 = 164,
    // and byte 0x3F before the image keeps the buffer's 0xFF.
    v1.entry(1, pattern(100, 7), 0x40, ver(1, 2));
    v1.entry(0, pattern(17, 8));
    // Options 0 admit the older layouts; under CHECK_OPTION_V2_ONLY the same 1.08 header gives
    // QVR_PROG_FILE_VERSION, as the table above shows.
    ASSERT_EQ(Check(v1.finish(), 0), 0u);
    ASSERT_EQ(p.LoadPacketFW(1, path.c_str()), 0u);
    EXPECT_EQ(p.GetDataLength(1), 0x40u + 100);
    const Bytes img = pattern(100, 7);
    EXPECT_TRUE(std::equal(img.begin(), img.end(), p.GetDeviceBuffer(1) + 0x40));
    EXPECT_EQ(p.GetDeviceBuffer(1)[0x3F], 0xFF);
    DeviceVersion v;
    ASSERT_EQ(p.GetPacketFW(1, &v), 0u);
    EXPECT_EQ(v, ver(1, 2));

    // Format 0: 24-byte headers, no padding, the sum covers bytes 0-22 too.
    PacketBytes v0("QVR Binary Update File", 23, 24, false);
    v0.entry(0, pattern(77, 9));
    v0.entry(1, pattern(5, 10));
    Bytes b0 = v0.finish();
    b0.resize(std::max<std::size_t>(b0.size(), 100), 0); // never the case here, kept for clarity
    ASSERT_EQ(Check(b0, 0), 0u);
    ASSERT_EQ(p.LoadPacketFW(0, path.c_str()), 0u);
    EXPECT_EQ(p.GetDataLength(0), 77u);
    const Bytes img0 = pattern(77, 9);
    EXPECT_TRUE(std::equal(img0.begin(), img0.end(), p.GetDeviceBuffer(0)));

    // An older image for a device the table lacks, or starting beyond it, is refused.
    PacketBytes unknown("QVR Binary Update File V1.08", 32);
    // Index 5 is not in the two-entry table.
    unknown.entry(5, pattern(10, 1));
    EXPECT_EQ(Check(unknown.finish(), 0), QVR_PROG_FILE_FORMAT);
    PacketBytes beyond("QVR Binary Update File V1.08", 32);
    // A start offset of 0x10000 is refused with a format error, just as the unknown index is.
    beyond.entry(0, pattern(10, 1), 0x10000);
    EXPECT_EQ(Check(beyond.finish(), 0), QVR_PROG_FILE_FORMAT);
}

// ---------------------------------------------------------------------------
// A packet written by the writer, read back by every reader

class ReadersTest : public ::testing::Test {
protected:
    // Writes a define file and a packet of five devices once per test. Every test reads back
    // values fixed here.
    void SetUp() override {
        define = dir.file("p.def");
        // SERIALNUMBER, the two CAM_TYPE lines, the DEV_ limits and the two IFDESC lines are the
        // values the tests below expect back. INFO carries a UTF-8 ü.
        write_text(define,
                   define_text("INFO \"Kamera f\xC3\xBCr Tests\"\nSERIALNUMBER=4711\n"
                               "CAM_TYPE=0x1234,2\nCAM_TYPE=0x2000\n"
                               "DEV_00=1.00,1.05,1.00,1.05\nDEV_01=2.00,2.10,2.00,2.10,3,4\n"
                               "IFDESC=7,1,3,0x100,0x55,0xFFFFFFF7,0x10\nIFDESC=4\n"));
        for (std::uint32_t i = 0; i < 5; ++i) {
            CamDevDesc d = make_dev(("device" + std::to_string(i)).c_str(), i, 0x400 + i, 0xFFFFF);
            // DevicesCountCopyAndTiming expects the copy of this field to come back with its last
            // byte replaced by a terminator.
            std::memcpy(d.text1, "0123456789ABCDEF", 16); // a full field without terminator
            table.push_back(d);
        }
        // Devices 3 and 4 get the larger indexes 40 and 100. DeviceIndexRulesAndBootLoader shows
        // how such indexes are treated by the camera check.
        table[3].dev_index = 40;
        table[4].dev_index = 100;
        ASSERT_EQ(writer.SetDeviceTable(table.data(), 5), 0u);
        for (std::uint32_t i = 0; i < 5; ++i) {
            // Device 0 gets 1000 bytes and the others 65 to 68. ImagesAndVersions relies on 1000
            // rounding up to a 1024-byte buffer.
            const std::uint32_t n = i == 0 ? 1000 : 64 + i;
            images.push_back(pattern(n, i));
            ASSERT_EQ(writer.AllocDeviceBuffer(i, n), 0u);
            std::memcpy(writer.GetDeviceBuffer(i), images[i].data(), n);
            writer.SetDataLength(i, n);
            writer.SetBufferVersion(i, ver(1, 10 + i, i));
        }
        // These timing values are written into the packet; a reader only picks them up when it
        // copies device descriptions.
        CProgrammerPacket::TimingValues t;
        t.open_timeout = 4321;
        t.reconnect_timeout = 77;
        writer.SetTimingValues(t);
        // Writes devices 0 to 4; the list ends with -1.
        const std::int32_t list[] = {0, 1, 2, 3, 4, -1};
        ASSERT_EQ(writer.WritePacketFile(list, path.c_str(), define.c_str()), 0u);
    }

    TempDir dir;
    std::string define;
    std::string path = dir.file("p.qpk");
    std::vector<CamDevDesc> table;
    std::vector<Bytes> images;
    CProgrammerPacket writer;
};

TEST_F(ReadersTest, GateRefusesBeforeASuccessfulCheck) {
    FakeCameraPacket p;
    std::uint32_t count = 0;
    std::int32_t ifcount = 0;
    DeviceVersion v;
    ASSERT_EQ(p.SetDeviceTable(table.data(), 5), 0u);
    // Before a successful CheckPacketFile, each reader refuses with QVR_PROG_NOT_ALLOWED.
    EXPECT_EQ(p.CheckPacketFileDevices(path.c_str(), nullptr, &count), QVR_PROG_NOT_ALLOWED);
    EXPECT_EQ(p.CheckPacketFileIF(path.c_str(), nullptr, &ifcount), QVR_PROG_NOT_ALLOWED);
    EXPECT_EQ(p.CheckPacketFileCam(path.c_str()), QVR_PROG_NOT_ALLOWED);
    EXPECT_EQ(p.GetPacketFW(0, &v), QVR_PROG_NOT_ALLOWED);
    // LoadPacketFW reports QVR_PROG_WRONGVALUE instead, because no check has filled the entry
    // table.
    EXPECT_EQ(p.LoadPacketFW(0, path.c_str()), QVR_PROG_WRONGVALUE); // nothing in entry_table

    ASSERT_EQ(p.CheckPacketFile(path.c_str(), CHECK_OPTION_V2_ONLY), 0u);
    EXPECT_EQ(p.CheckPacketFileDevices(path.c_str(), nullptr, &count), 0u);
    // A failed check closes the gate again.
    EXPECT_EQ(p.CheckPacketFile(dir.file("none.qpk").c_str(), CHECK_OPTION_V2_ONLY),
              QVR_PROG_FILE_OPEN);
    EXPECT_EQ(p.CheckPacketFileDevices(path.c_str(), nullptr, &count), QVR_PROG_NOT_ALLOWED);
}

TEST_F(ReadersTest, DevicesCountCopyAndTiming) {
    CProgrammerPacket p;
    ASSERT_EQ(p.CheckPacketFile(path.c_str(), CHECK_OPTION_V2_ONLY), 0u);
    // 4711 comes from SERIALNUMBER in the define file.
    EXPECT_EQ(p.GetPacketSerial(), 4711);
    std::uint32_t count = 0;
    ASSERT_EQ(p.CheckPacketFileDevices(path.c_str(), nullptr, &count), 0u);
    EXPECT_EQ(count, 5u);
    // Still 1000 after counting: a null array only counts, and the packet's 4321 is loaded only by
    // the copy below.
    EXPECT_EQ(p.GetTimingValues().open_timeout, 1000u); // counting loads nothing

    CamDevDesc got[5];
    // count works in both directions: it gives the room in got on entry and the number copied on
    // return, here 3 of the packet's 5.
    count = 3;
    ASSERT_EQ(p.CheckPacketFileDevices(path.c_str(), got, &count), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_STREQ(got[2].name, "device2");
    EXPECT_EQ(got[2].DevCode, 0x402u);
    // The 16-byte field without a terminator comes back as 15 characters followed by a zero byte.
    EXPECT_EQ(std::string(got[0].text1, 16),
              std::string("0123456789ABCDE\0", 16)); // terminated copy
    EXPECT_EQ(p.GetTimingValues().open_timeout, 4321u);
    EXPECT_EQ(p.GetTimingValues().reconnect_timeout, 77u);

    // With an array but room for 0 entries, the call refuses with QVR_PROG_WRONGVALUE.
    count = 0;
    EXPECT_EQ(p.CheckPacketFileDevices(path.c_str(), got, &count), QVR_PROG_WRONGVALUE);
}

TEST_F(ReadersTest, InterfaceDescriptors) {
    CProgrammerPacket p;
    ASSERT_EQ(p.CheckPacketFile(path.c_str(), CHECK_OPTION_V2_ONLY), 0u);
    std::int32_t count = 0;
    // A null array only counts the descriptors; the two IFDESC lines give 2.
    ASSERT_EQ(p.CheckPacketFileIF(path.c_str(), nullptr, &count), 0u);
    EXPECT_EQ(count, 2);
    PacketIfDesc d[2];
    count = 2;
    ASSERT_EQ(p.CheckPacketFileIF(path.c_str(), d, &count), 0u);
    EXPECT_EQ(count, 2);
    // The fields follow IFDESC=7,1,3,0x100,0x55,0xFFFFFFF7,0x10 in order. The second line gives
    // only the interface type.
    EXPECT_EQ(d[0].interfacetype, 7);
    EXPECT_EQ(d[0].boardtype, 1);
    EXPECT_EQ(d[0].boardmask, 3u);
    EXPECT_EQ(d[0].AuxBoardNumFlag, 0x100u);
    EXPECT_EQ(d[0].OpenStructVal, 0x55u);
    EXPECT_EQ(d[0].Flag_AND_mask, 0xFFFFFFF7u);
    EXPECT_EQ(d[0].Flag_OR_mask, 0x10u);
    EXPECT_EQ(d[1].interfacetype, 4);
    count = 0;
    EXPECT_EQ(p.CheckPacketFileIF(path.c_str(), d, &count), QVR_PROG_WRONGVALUE);
}

TEST_F(ReadersTest, InfoTextNarrowAndWide) {
    CProgrammerPacket p; // no check needed for the info text
    char text[64];
    ASSERT_EQ(p.CheckPacketFileInfotext(path.c_str(), text, sizeof text), 0u);
    EXPECT_STREQ(text, "Kamera f\xC3\xBCr Tests");
    // Room for 7 chars holds 6 characters plus the terminator, so the text is cut to "Kamera".
    char small[7];
    ASSERT_EQ(p.CheckPacketFileInfotext(path.c_str(), small, sizeof small), 0u);
    EXPECT_STREQ(small, "Kamera");
    char16_t wide[64];
    const std::u16string wpath = platform::utf8_to_utf16(path);
    ASSERT_EQ(p.GetPacketFileInfotext(wpath.c_str(), wide, 64), 0u);
    EXPECT_EQ(std::u16string(wide), u"Kamera f\u00FCr Tests");
    // 10 UTF-16 units hold 9 plus the terminator: "Kamera f" is 8 and the ü is one unit.
    char16_t wsmall[10];
    ASSERT_EQ(p.GetPacketFileInfotext(wpath.c_str(), wsmall, 10), 0u);
    EXPECT_EQ(std::u16string(wsmall), u"Kamera f\u00FC");
}

TEST_F(ReadersTest, ImagesAndVersions) {
    CProgrammerPacket p;
    ASSERT_EQ(p.SetDeviceTable(table.data(), 5), 0u);
    // CHECK_OPTION_DEVCODE needs every packet device in the device table, so the table is set
    // before the check.
    ASSERT_EQ(p.CheckPacketFile(path.c_str(), CHECK_OPTION_V2_ONLY | CHECK_OPTION_DEVCODE), 0u);
    for (std::uint32_t i = 0; i < 5; ++i) {
        DeviceVersion v;
        ASSERT_EQ(p.GetPacketFW(i, &v), 0u);
        EXPECT_EQ(v, ver(1, 10 + i, i));
        ASSERT_EQ(p.LoadPacketFW(i, path.c_str()), 0u);
        EXPECT_TRUE(p.IsDeviceLoaded(i));
        EXPECT_EQ(p.GetDataLength(i), images[i].size());
        EXPECT_EQ(p.GetBufferVersion(i), v);
        EXPECT_TRUE(std::equal(images[i].begin(), images[i].end(), p.GetDeviceBuffer(i)));
    }
    // 1000 bytes are followed by padding in the file, not in the buffer.
    EXPECT_EQ(p.GetDeviceBuffer(0)[1000], 0xFF);
    // 1000 rounds up to the next multiple of 256, which is 1024, as DeviceBufferTest shows for 1
    // and 257.
    EXPECT_EQ(p.GetDeviceBufferSize(0), 1024u);

    // A device the packet lacks.
    CamDevDesc extra = make_dev("extra", 9, 0x999);
    std::vector<CamDevDesc> t2 = table;
    t2.push_back(extra);
    ASSERT_EQ(p.SetDeviceTable(t2.data(), 6), 0u);
    DeviceVersion v;
    EXPECT_EQ(p.GetPacketFW(5, &v), QVR_ERROR_PROG_DEVCODE_MISSING);
    EXPECT_EQ(p.LoadPacketFW(5, path.c_str()), QVR_PROG_WRONGVALUE);

    // A file cut short after the check: the body is no longer inside it.
    Bytes b = read_bytes(path);
    // The offsets found by the earlier check still apply, so loading device 4 now runs past the
    // end of the shortened file.
    b.resize(b.size() - 200);
    write_bytes(path, b);
    EXPECT_EQ(p.LoadPacketFW(4, path.c_str()), QVR_PROG_FILE_READ);
}

TEST_F(ReadersTest, AFailedCheckForgetsTheImagesOfTheLastPacket) {
    CProgrammerPacket p;
    ASSERT_EQ(p.SetDeviceTable(table.data(), 5), 0u);
    ASSERT_EQ(p.CheckPacketFile(path.c_str(), CHECK_OPTION_V2_ONLY), 0u);
    // Another packet whose checksum is wrong: its bytes must not be loaded
    // at the offsets of the packet checked before.
    Bytes b = read_bytes(path);
    // Flipping one bit near the end leaves the layout intact but breaks the checksum.
    b[b.size() - 40] ^= 0x01;
    const std::string bad = dir.file("bad.qpk");
    write_bytes(bad, b);
    ASSERT_EQ(p.CheckPacketFile(bad.c_str(), CHECK_OPTION_V2_ONLY), QVR_PROG_FILE_CHECKSUM);
    // No image of either packet can be loaded, and every slot is cleared.
    for (std::uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(p.LoadPacketFW(i, bad.c_str()), QVR_PROG_WRONGVALUE) << i;
    EXPECT_TRUE(std::none_of(p.GetEntryTable().begin(), p.GetEntryTable().end(),
                             [](const CProgrammerPacket::EntrySlot& s) { return s.used; }));
}

TEST_F(ReadersTest, DevCodeOption) {
    CProgrammerPacket p;
    // With an empty device table, none of the packet's codes can be found.
    EXPECT_EQ(p.CheckPacketFile(path.c_str(), CHECK_OPTION_DEVCODE),
              QVR_ERROR_PROG_DEVCODE_MISSING); // empty table
    ASSERT_EQ(p.SetDeviceTable(table.data(), 4), 0u);
    // A table of only the first four devices still lacks one packet code.
    EXPECT_EQ(p.CheckPacketFile(path.c_str(), CHECK_OPTION_DEVCODE),
              QVR_ERROR_PROG_DEVCODE_MISSING); // 4 of 5
    ASSERT_EQ(p.SetDeviceTable(table.data(), 5), 0u);
    EXPECT_EQ(p.CheckPacketFile(path.c_str(), CHECK_OPTION_DEVCODE), 0u);
}

TEST_F(ReadersTest, CameraOptionsOfTheCheck) {
    FakeCameraPacket p;
    ASSERT_EQ(p.SetDeviceTable(table.data(), 5), 0u);
    // Combines the camera checks: serial, type and version limits.
    const std::uint32_t all = CHECK_OPTION_CAMERA | CHECK_OPTION_CAMTYPE | CHECK_OPTION_VERSION;
    // Type 0x1234 with subtype 2 and serial 4711 match CAM_TYPE=0x1234,2 and SERIALNUMBER=4711.
    p.SetIdentity(0x1234, 2, 4711);
    // 1.3 lies within DEV_00's 1.00 to 1.05, and variant 3 is one DEV_01 admits. Only devices 0
    // and 1 have limits in the define file.
    p.versions = {{0, ver(1, 3)}, {1, ver(2, 5, 3)}};
    EXPECT_EQ(p.CheckPacketFile(path.c_str(), all), 0u);

    p.SetIdentity(0x1234, 2, 4712);
    EXPECT_EQ(p.CheckPacketFile(path.c_str(), all), QVR_ERROR_PROG_CAMERA_SERIAL);
    p.SetIdentity(0x1234, 3, 4711);
    EXPECT_EQ(p.CheckPacketFile(path.c_str(), all), QVR_ERROR_PROG_CAMERA_TYPE);
    // Without CHECK_OPTION_CAMTYPE the subtype is not compared, so the serial alone passes.
    EXPECT_EQ(p.CheckPacketFile(path.c_str(), CHECK_OPTION_CAMERA), 0u); // type not asked for
    // CAM_TYPE=0x2000 names no subtype, so subtype 77 matches.
    p.SetIdentity(0x2000, 77, 4711);                                     // any subtype of 0x2000
    EXPECT_EQ(p.CheckPacketFile(path.c_str(), all), 0u);

    // Version limits: a failing pair sets the result, the others are still read.
    p.versions = {{0, ver(1, 6)}, {1, ver(2, 5, 5)}};
    p.version_reads.clear();
    TempDir logs;
    LogCapture log(logs);
    p.SetLog(log.get());
    EXPECT_EQ(p.CheckPacketFile(path.c_str(), all), QVR_ERROR_PROG_CAMERA_VERSION);
    // The failing pair does not stop the loop: all five device versions are still read in order.
    EXPECT_EQ(p.version_reads, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    const std::string text = log.text();
    EXPECT_NE(text.find("CheckPacketFile camera version device 0 to high to upgrade"),
              std::string::npos);
    EXPECT_NE(text.find("CheckPacketFile camera variant device 1 to high"), std::string::npos);

    // Without a camera the camera options are skipped.
    p.camera = false;
    p.SetLog(nullptr);
    EXPECT_EQ(p.CheckPacketFile(path.c_str(), all), 0u);
}

TEST(CameraOptionTest, AllUnsetCamTypesRejectEveryCameraInTheCheckButNotInTheCamCheck) {
    TempDir dir;
    PacketBytes b;
    // With every type pair unset, no camera type matches in CheckPacketFile. CheckPacketFileCam
    // below still returns 0 for the same block.
    b.device_block(device_block(0)); // cam_types all 0xFFFF
    b.if_block(IF_FHext{});
    const std::string path = dir.file("p.qpk");
    write_bytes(path, b.finish());
    FakeCameraPacket p;
    p.SetIdentity(0x1111, 1, 1);
    EXPECT_EQ(p.CheckPacketFile(path.c_str(), CHECK_OPTION_CAMERA | CHECK_OPTION_CAMTYPE),
              QVR_ERROR_PROG_CAMERA_TYPE);
    ASSERT_EQ(p.CheckPacketFile(path.c_str(), CHECK_OPTION_V2_ONLY), 0u);
    EXPECT_EQ(p.CheckPacketFileCam(path.c_str()), 0u);
}

// ---------------------------------------------------------------------------
// CheckPacketFileCam

class CamCheckTest : public ::testing::Test {
protected:
    /// Packet with the given block and three images.
    void Make(const FHext& fh) {
        PacketBytes b;
        b.device_block(fh);
        b.if_block(IF_FHext{});
        for (std::uint32_t i = 0; i < fh.device_count; ++i)
            b.entry(fh.camdev[i].DevCode, pattern(8, i));
        write_bytes(path, b.finish());
        // A successful check is needed before CheckPacketFileCam is allowed.
        ASSERT_EQ(p.CheckPacketFile(path.c_str(), CHECK_OPTION_V2_ONLY), 0u);
    }
    // Three devices, two type pairs, and version lists for devices 0 and 1 only.
    static FHext Block() {
        FHext fh;
        fh.device_count = 3;
        fh.camdev[0] = make_dev("fpga", 0, 0x10);
        fh.camdev[1] = make_dev("mcu", 1, 0x11);
        fh.camdev[2] = make_dev("clock", 2, 0x12);
        fh.cam_types[0] = {0x1234, 0xFFFF};
        fh.cam_types[1] = {0x2000, 5};
        // Read against VersionLimitsInOrder: 1.50 variant 3 passes, 0.99 is too low, 2.1 too high
        // and variant 11 too high, so 100 and 200 bound the version and 10 the variant.
        fh.camversion_list[0] = {100, 200, 100, 200, 0, 10};
        // Only 150 is set, so device 1 has a lower limit alone: 1.49 fails and 1.50 or 1.60 pass.
        fh.camversion_list[1] = {150, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
        return fh;
    }
    TempDir dir;
    std::string path = dir.file("c.qpk");
    FakeCameraPacket p;
};

TEST_F(CamCheckTest, IdentityChecks) {
    struct Case {
        const char* name;
        std::int32_t serial; // of the packet
        std::uint16_t type, subtype;
        std::uint32_t cam_serial;
        ErrorWord expected;
    };
    // A packet serial of -1 accepts any camera serial. The pair {0x1234, 0xFFFF} accepts any
    // subtype, and {0x2000, 5} only subtype 5.
    const Case cases[] = {
        {"any serial, type with any subtype", -1, 0x1234, 9, 5, QVR_NOERROR},
        {"matching serial", 77, 0x1234, 9, 77, QVR_NOERROR},
        {"other serial", 77, 0x1234, 9, 78, QVR_ERROR_PROG_CAMERA_SERIAL},
        {"type with its subtype", -1, 0x2000, 5, 1, QVR_NOERROR},
        {"type with another subtype", -1, 0x2000, 6, 1, QVR_ERROR_PROG_CAMERA_TYPE},
        {"unknown type", -1, 0x3000, 5, 1, QVR_ERROR_PROG_CAMERA_TYPE},
    };
    p.versions = {{0, ver(1, 50)}, {1, ver(1, 60)}, {2, ver(0, 1)}};
    for (const Case& c : cases) {
        FHext fh = Block();
        fh.serialnumber = c.serial;
        Make(fh);
        p.SetIdentity(c.type, c.subtype, c.cam_serial);
        EXPECT_EQ(p.CheckPacketFileCam(path.c_str()), c.expected) << c.name;
    }
    // A type after an unset pair is not part of the list.
    FHext fh = Block();
    fh.cam_types[0] = {0x9999, 1};
    fh.cam_types[1] = {0xFFFF, 0xFFFF};
    // 0x4000 follows the unset pair in slot 1, so it is not part of the list and the camera of
    // type 0x4000 is refused.
    fh.cam_types[2] = {0x4000, 0xFFFF};
    Make(fh);
    p.SetIdentity(0x4000, 0, 0);
    EXPECT_EQ(p.CheckPacketFileCam(path.c_str()), QVR_ERROR_PROG_CAMERA_TYPE);
}

TEST_F(CamCheckTest, VersionLimitsInOrder) {
    struct Case {
        DeviceVersion fpga;
        ErrorWord expected;
        const char* message;
    };
    const Case cases[] = {
        {ver(1, 50, 3), QVR_NOERROR, nullptr},
        {ver(0, 99), QVR_ERROR_PROG_CAMERA_VERSION,
         "camera version device 0 fpga to low to upgrade"},
        {ver(2, 1), QVR_ERROR_PROG_CAMERA_VERSION,
         "camera version device 0 fpga to high to upgrade"},
        {ver(1, 50, 11), QVR_ERROR_PROG_CAMERA_VARIANT, "camera variant device 0 fpga to high"},
    };
    Make(Block());
    p.SetIdentity(0x1234, 0, 0);
    for (const Case& c : cases) {
        // Only device 0's version changes; devices 1 and 2 stay within their limits.
        p.versions = {{0, c.fpga}, {1, ver(1, 50)}, {2, ver(0, 1)}};
        // A fresh log per case, so each message is looked for only in the output of its own call.
        LogCapture log(dir);
        p.SetLog(log.get());
        EXPECT_EQ(p.CheckPacketFileCam(path.c_str()), c.expected);
        if (c.message) {
            EXPECT_TRUE(log.contains(std::string("CheckPacketFileCam ") + c.message)) << c.message;
        }
        p.SetLog(nullptr);
    }
    // The second device's lower limit alone.
    p.versions = {{0, ver(1, 50)}, {1, ver(1, 49)}, {2, ver(0, 1)}};
    EXPECT_EQ(p.CheckPacketFileCam(path.c_str()), QVR_ERROR_PROG_CAMERA_VERSION);
}

TEST_F(CamCheckTest, DeviceIndexRulesAndBootLoader) {
    FHext fh = Block();
    fh.camdev[1].dev_index = 40;  // read, but no limits
    fh.camdev[2].dev_index = 100; // neither read nor tested
    Make(fh);
    p.SetIdentity(0x1234, 0, 0);
    // Only indexes 0 and 40 are given, matching the two reads expected.
    p.versions = {{0, ver(1, 50)}, {40, ver(0, 0)}};
    EXPECT_EQ(p.CheckPacketFileCam(path.c_str()), 0u);
    EXPECT_EQ(p.version_reads, (std::vector<std::uint32_t>{0, 40}));

    p.versions.erase(40); // a failing read fails the check with its word
    EXPECT_EQ(p.CheckPacketFileCam(path.c_str()), QVR_ERROR_PROG_DEVICE_NOT_FOUND);

    // While in the boot loader, the version checks are skipped and no version is read.
    p.in_boot = 1; // the boot loader reports no application versions
    p.version_reads.clear();
    EXPECT_EQ(p.CheckPacketFileCam(path.c_str()), 0u);
    EXPECT_TRUE(p.version_reads.empty());

    // Without a camera the call is refused outright, not passed as CheckPacketFile does.
    p.camera = false;
    EXPECT_EQ(p.CheckPacketFileCam(path.c_str()), QVR_PROG_NOT_ALLOWED);
    CProgrammerPacket plain; // the base class has no camera
    ASSERT_EQ(plain.CheckPacketFile(path.c_str(), CHECK_OPTION_V2_ONLY), 0u);
    EXPECT_EQ(plain.CheckPacketFileCam(path.c_str()), QVR_PROG_NOT_ALLOWED);
}

// ---------------------------------------------------------------------------
// Device buffers

TEST(DeviceBufferTest, RoundsUpKeepsAndRefills) {
    CProgrammerPacket p;
    // A request of 1 byte gets 256, and the new buffer is all 0xFF.
    ASSERT_EQ(p.AllocDeviceBuffer(0, 1), 0u);
    ASSERT_EQ(p.GetDeviceBufferSize(0), 256u);
    std::uint8_t* first = p.GetDeviceBuffer(0);
    EXPECT_TRUE(std::all_of(first, first + 256, [](std::uint8_t b) { return b == 0xFF; }));
    std::memset(first, 0, 256);
    // A request of 200 fits the 256 already held, so the same buffer is kept but refilled with
    // 0xFF over the zeros written above.
    ASSERT_EQ(p.AllocDeviceBuffer(0, 200), 0u);
    EXPECT_EQ(p.GetDeviceBuffer(0), first); // kept
    EXPECT_TRUE(std::all_of(first, first + 256, [](std::uint8_t b) { return b == 0xFF; }));
    // 257 rounds up to 512.
    ASSERT_EQ(p.AllocDeviceBuffer(0, 257), 0u);
    EXPECT_EQ(p.GetDeviceBufferSize(0), 512u);
    // Index 32 is out of range and is refused with QVR_PROG_WRONGVALUE.
    EXPECT_EQ(p.AllocDeviceBuffer(32, 1), QVR_PROG_WRONGVALUE);
    // A request of 0xFFFFFFFF bytes cannot be met and gives QVR_PROG_NOMEMORY.
    EXPECT_EQ(p.AllocDeviceBuffer(1, 0xFFFFFFFFu), QVR_PROG_NOMEMORY);
    // Freeing leaves a null pointer and a size of 0.
    p.FreeDeviceBuffer(0);
    EXPECT_EQ(p.GetDeviceBuffer(0), nullptr);
    EXPECT_EQ(p.GetDeviceBufferSize(0), 0u);
}

} // namespace
} // namespace qvr::test
