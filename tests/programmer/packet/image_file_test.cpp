// Image file readers and writers, the version from the file name, and
// loading device buffers with the trailer.
#include <gtest/gtest.h>

#include "packet_test_util.h"
#include "platform/file.h"
#include "programmer/packet/CImageFile.h"
#include "programmer/packet/packet_io.h"

namespace qvr::test {
namespace {

using namespace qvr::packet;

/// One Intel HEX record with its checksum.
std::string hex_record(std::uint8_t type, std::uint16_t address, const Bytes& data) {
    // The checksum is the two's complement of the low byte of count, both address bytes, type and
    // data: the end record (type 1, address 0, no data) sums to 1 and gets FF, giving :00000001FF.
    std::uint32_t sum =
        static_cast<std::uint32_t>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    char buf[16];
    std::string s = ":";
    std::snprintf(buf, sizeof buf, "%02X%04X%02X", static_cast<unsigned>(data.size()), address,
                  type);
    s += buf;
    for (std::uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
        sum += b;
    }
    std::snprintf(buf, sizeof buf, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return s + buf;
}

// Each test writes its inputs into a fresh TempDir; image and buffer keep the last Load's reader
// and bytes for the assertions.
class ImageTest : public ::testing::Test {
protected:
    /// Size step, buffer and read, as LoadImageFile does them.
    ErrorWord Load(const std::string& name, const std::string& content, Bytes* out = nullptr,
                   std::uint32_t* size_out = nullptr) {
        const std::string path = dir.file(name);
        write_text(path, content);
        // A fresh reader per load, so positions, entry address and problem text come from this
        // file alone.
        image = CImageFile{};
        std::uint32_t size = 0;
        if (const ErrorWord err = image.GetImageFileSize(path, &size))
            return err;
        if (size_out)
            *size_out = size;
        // Rounds the size step up to a multiple of 256 and adds 256 more, all 0xFF so untouched
        // bytes stay visible: a size of 0x13 gives 512 bytes.
        buffer.assign((size + 255) / 256 * 256 + 256, 0xFF);
        const ErrorWord err =
            image.ReadImageFile(path, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        if (out)
            *out = buffer;
        return err;
    }
    TempDir dir;
    CImageFile image;
    Bytes buffer;
};

TEST_F(ImageTest, IntelHexRecords) {
    std::uint32_t size = 0;
    // Types 0 and 1 only: base 0.
    ASSERT_EQ(Load("a.hex", hex_record(0, 0x10, {1, 2, 3}) + hex_record(1, 0, {}), nullptr, &size),
              0u);
    // The size step reports highest address + 1: data at 0x10 to 0x12 gives 0x13.
    EXPECT_EQ(size, 0x13u);
    EXPECT_EQ(buffer[0x10], 1);
    EXPECT_EQ(buffer[0x12], 3);
    EXPECT_EQ(image.LowestPosition(), 0x10u);
    EXPECT_EQ(image.HighestPosition(), 0x12u);

    // Type 4 with 0x8001: bit 31 cleared, base 0x10000.
    ASSERT_EQ(Load("b.hex",
                   hex_record(4, 0, {0x80, 0x01}) + hex_record(0, 0x0004, {0xAA}) +
                       hex_record(5, 0, {0x12, 0x34, 0x56, 0x78}) + hex_record(1, 0, {}),
                   nullptr, &size),
              0u);
    // 0xAA sits at 0x10000 + 4, so the size is 0x10005; the type 5 record supplies the entry
    // address.
    EXPECT_EQ(size, 0x10005u);
    EXPECT_EQ(buffer[0x10004], 0xAA);
    EXPECT_EQ(image.EntryAddress(), 0x12345678u);

    // Type 2: segment base x 16.
    ASSERT_EQ(Load("c.hex", hex_record(2, 0, {0x10, 0x00}) + hex_record(0, 0x0001, {0x55})), 0u);
    // 0x1000 × 16 = 0x10000, plus the record address 1.
    EXPECT_EQ(buffer[0x10001], 0x55);

    // Lower-case digits and Windows line ends are read too.
    ASSERT_EQ(Load("d.hex", ":0100000001fe\r\n:00000001FF\r\n"), 0u);
    EXPECT_EQ(buffer[0], 1);
}

TEST_F(ImageTest, IntelHexFailures) {
    struct Case {
        const char* name;
        std::string content;
        ErrorWord expected;
    };
    std::string bad_sum = hex_record(0, 0, {1, 2});
    // Sets the last checksum digit to a value it did not have, so the sum is wrong whatever
    // hex_record produced.
    bad_sum[bad_sum.size() - 2] = bad_sum[bad_sum.size() - 2] == '0' ? '1' : '0';
    const Case cases[] = {
        {"wrong checksum", bad_sum, QVR_PROG_FILE_CHECKSUM},
        {"empty line", hex_record(0, 0, {1}) + "\n" + hex_record(1, 0, {}), QVR_PROG_FILE_CONTENT},
        {"not hex", ":01000000ZZFF\n", QVR_PROG_FILE_CONTENT},
        {"count longer than the line", ":10000000010203\n", QVR_PROG_FILE_CONTENT},
        {"bad end record", hex_record(1, 0x10, {}), QVR_PROG_FILE_FORMAT},
        {"type 6", hex_record(6, 0, {0, 0, 0, 0}), QVR_PROG_FILE_FORMAT},
        // A start segment address (CS:IP) is none of the types the devices use.
        {"type 3", hex_record(0, 0, {1}) + hex_record(3, 0, {0x10, 0x00, 0x00, 0x20}),
         QVR_PROG_FILE_FORMAT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Load("f.hex", c.content), c.expected) << c.name;
    // The refusal says what was found and where.
    Load("t.hex", hex_record(0, 0, {1}) + hex_record(3, 0, {0x10, 0x00, 0x00, 0x20}));
    // Problem keeps the reason for the last refusal, with the line number and the record type in
    // hex.
    EXPECT_EQ(image.Problem(), "line 2: Intel HEX record type 03 is not supported");

    // Data past the buffer: the size step of ".eep" is the file size.
    EXPECT_EQ(Load("far.eep", hex_record(0, 0xF000, {1})), QVR_PROG_FILE_FORMAT);
    // No extension at all.
    std::uint32_t size = 0;
    write_text(dir.file("noext"), "x");
    // Without an extension the size step refuses the file while ReadImageFile returns 0; a missing
    // file fails with the open error.
    EXPECT_EQ(image.GetImageFileSize(dir.file("noext"), &size), QVR_PROG_FILE_FORMAT);
    EXPECT_EQ(image.ReadImageFile(dir.file("noext"), buffer.data(), 1), 0u);
    EXPECT_EQ(image.GetImageFileSize(dir.file("missing.hex"), &size), QVR_PROG_FILE_OPEN);
}

TEST_F(ImageTest, UpperCaseExtensionIsRaw) {
    const std::string content = hex_record(0, 0, {9});
    // Extension matching is case-sensitive: .HEX is not read as Intel HEX, so the text is copied
    // byte for byte and the highest position is its length minus 1.
    ASSERT_EQ(Load("A.HEX", content), 0u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + content.size()), content);
    EXPECT_EQ(image.HighestPosition(), content.size() - 1);
}

TEST_F(ImageTest, IntelHexWriterSkipsBlankBlocksButNotSegments) {
    // Three 64 KiB segments, with data only at 0x05 and 0x10008; the third segment's 16 bytes are
    // all 0xFF.
    Bytes data(0x20010, 0xFF);
    data[0x05] = 0x11;
    data[0x10008] = 0x22;
    const std::string path = dir.file("w.hex");
    CImageFile w;
    w.SetEntryAddress(0);
    ASSERT_EQ(w.WriteImageFile(path, data.data(), static_cast<std::uint32_t>(data.size()), 0,
                               static_cast<std::uint32_t>(data.size())),
              0u);
    const std::string text = read_text(path);
    Bytes first(16, 0xFF);
    first[5] = 0x11;
    Bytes second(16, 0xFF);
    second[8] = 0x22;
    // Records of 16 bytes that are all 0xFF are left out, but each segment still gets its type 4
    // record, even the blank third one; entry address 0 follows as type 5 before the end record.
    const std::string want = hex_record(4, 0, {0, 0}) + hex_record(0, 0, first) +
                             hex_record(4, 0, {0, 1}) + hex_record(0, 0, second) +
                             hex_record(4, 0, {0, 2}) + hex_record(5, 0, {0, 0, 0, 0}) +
                             ":00000001FF\n";
    EXPECT_EQ(text, want);

    // Read back: the same bytes.
    Bytes back;
    std::uint32_t size = 0;
    ASSERT_EQ(Load("w.hex", text, &back, &size), 0u);
    // The reader's size ends at the last written record, 0x10000 + 16, not at the writer's 0x20010
    // bytes.
    ASSERT_EQ(size, 0x10010u); // the last data block ends there
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + size, back.begin()));
}

TEST_F(ImageTest, WordPerLine) {
    Bytes b;
    std::uint32_t size = 0;
    // The address before the colon counts words, so 0x10 is byte 0x20; the word is stored low byte
    // first.
    ASSERT_EQ(Load("a.rom", "10:1234\n", &b, &size), 0u);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(b[0x20], 0x34);
    EXPECT_EQ(b[0x21], 0x12);
    EXPECT_EQ(image.HighestPosition() + 1, 0x22u);
    // A single word at address 0 is two bytes long.
    ASSERT_EQ(Load("z.rom", "0:BEEF\n"), 0u);
    EXPECT_EQ(image.HighestPosition(), 1u);

    // Five data digits, a missing colon, a non-hex address and an address past the buffer are each
    // refused; only the missing colon counts as a format error.
    EXPECT_EQ(Load("b.rom", "10:10000\n"), QVR_PROG_FILE_CONTENT);
    EXPECT_EQ(Load("c.rom", "10 1234\n"), QVR_PROG_FILE_FORMAT);
    EXPECT_EQ(Load("d.rom", "xy:1234\n"), QVR_PROG_FILE_CONTENT);
    EXPECT_EQ(Load("e.rom", "FFFF:1234\n"), QVR_PROG_FILE_CONTENT); // beyond the buffer

    const std::string path = dir.file("w.rom");
    const Bytes data = {0x34, 0x12, 0xCD, 0xAB};
    CImageFile w;
    ASSERT_EQ(w.WriteImageFile(path, data.data(), 4, 0x20, 4), 0u);
    // The writer turns byte offset 0x20 back into word address 0x10, six hex digits wide, and each
    // little-endian byte pair into one word.
    EXPECT_EQ(read_text(path), "000010:1234\n000011:ABCD\n");
}

TEST_F(ImageTest, JedecFuseMap) {
    // QF1280 declares 1280 fuses, that is 40 words of 32 bits or 160 bytes; the N line is a note.
    std::string jed = "\x02QF1280*\nN note line\n";
    for (int k = 0; k < 10; ++k) {
        std::string fuses(128, '0');
        fuses[k] = '1';       // bit k of word 4k + 3
        fuses[127 - k] = '1'; // bit 31 - k of word 4k
        jed += "L" + std::to_string(k * 128) + " " + fuses + "*\n";
    }
    // The U field is a 32-bit user code stored after the fuse words at byte 160; its last digit is
    // bit 0, so …11 reads as 3.
    jed += "U00000000000000000000000000000011*\n\x03";
    Bytes b;
    ASSERT_EQ(Load("a.jed", jed, &b), 0u);
    for (int k = 0; k < 10; ++k) {
        // Within each 128-fuse line the first 32 fuses fill the line's last word and the last 32
        // fill its first, as fuse k and fuse 127 - k of line k show.
        EXPECT_EQ(get_u32(&b[4 * (4 * k + 3)]), 1u << k) << k;
        EXPECT_EQ(get_u32(&b[4 * (4 * k)]), 1u << (31 - k)) << k;
        EXPECT_EQ(get_u32(&b[4 * (4 * k + 1)]), 0u) << k;
    }
    EXPECT_EQ(get_u32(&b[160]), 0x3u);
    EXPECT_EQ(b[164], 0); // the rest of the buffer is cleared
    EXPECT_EQ(image.HighestPosition(), 163u);

    std::string eleven = jed;
    eleven.insert(eleven.find('U'), "L1280 0101*\n");
    // An eleventh L line goes past the 1280 declared fuses, and a lone line of 129 fuses is
    // refused as well.
    EXPECT_EQ(Load("b.jed", eleven), QVR_PROG_FILE_CONTENT);
    EXPECT_EQ(Load("c.jed", "L0 " + std::string(129, '1') + "*\n"), QVR_PROG_FILE_CONTENT);

    const std::string path = dir.file("s.jed");
    write_text(path, jed);
    std::uint8_t small[163];
    // The 164 bytes that the fuses and user code occupy do not fit in 163.
    EXPECT_EQ(image.ReadImageFile(path, small, sizeof small), QVR_ERROR_PROG_IMAGE_CONTENT);
}

TEST_F(ImageTest, RegisterMapProfiles) {
    // Entries of the built-in register table are three bytes each; the checks pin entries 252, 253
    // and 347 to 349, entry 349 all zero, and that none of the first 252 entries starts with 246.
    const std::uint8_t* t = CImageFile::DefaultRegisterTable();
    EXPECT_EQ(t[3 * 252], 255);
    EXPECT_EQ(t[3 * 252 + 1], 1);
    EXPECT_EQ(t[3 * 253], 0);
    EXPECT_EQ(t[3 * 347], 94);
    EXPECT_EQ(t[3 * 348], 255);
    EXPECT_EQ(t[3 * 348 + 1], 0);
    EXPECT_EQ(t[3 * 349] | t[3 * 349 + 1] | t[3 * 349 + 2], 0);
    for (int e = 0; e < 252; ++e)
        EXPECT_NE(t[3 * e], 246) << e;

    // Two profiles: the clock lines before a REGISTER_MAP belong to that profile, and register 256
    // lands on entry 253 as page 1 register 0.
    const std::string profiles = "# clock profiles\n"
                                 "#Output Clock 0\n# Output Frequency (MHz) = 156,250000\n"
                                 "#Output Clock 3\n# Output Frequency (MHz) = 25.000000\n"
                                 "#REGISTER_MAP\n0,1A\n5,FF\n253,77\n256,42\n#END_PROFILE\n"
                                 "#Output Clock 1\n# Output Frequency (MHz) = 100.5\n"
                                 "#REGISTER_MAP\n1,02\n#END_PROFILE\n";
    Bytes b;
    std::uint32_t size = 0;
    ASSERT_EQ(Load("clock_V01.02.txt", profiles, &b, &size), 0u);
    // The image is a 64-byte header whose first byte is the name's minor version, then one
    // 1088-byte block per profile: 64 + 2 × 1088 = 2240, also stored at byte 28.
    EXPECT_EQ(size, CImageFile::kProfileImageSize);
    EXPECT_EQ(b[0], 2); // minor of the version
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(b[10], 0xFF);
    EXPECT_EQ(get_u32(&b[28]), 2240u);
    const std::uint8_t* r0 = &b[64];
    const std::uint8_t* r1 = &b[1152];
    EXPECT_EQ(r0[1], 0x1A);           // register 0
    EXPECT_EQ(r0[3 * 5 + 1], 0xFF);   // register 5
    EXPECT_EQ(r0[3 * 253 + 1], 0x42); // page 1 register 0
    // Inside a profile block the marker sits at 1050 and each output clock's frequency at 1054 + 4
    // × clock number, so clock 3 is at 1054 + 12.
    EXPECT_EQ(get_u32(r0 + 1050), CImageFile::kProfileMarker);
    EXPECT_EQ(get_u32(r0 + 1054), 156000250u);
    EXPECT_EQ(get_u32(r0 + 1054 + 12), 25000000u);
    EXPECT_EQ(r0[1087], 0xFF); // untouched tail
    EXPECT_EQ(r1[1], t[1]);    // second profile starts from the defaults
    EXPECT_EQ(r1[3 * 1 + 1], 0x02);
    EXPECT_EQ(get_u32(r1 + 1054 + 4), 100000000u); // "5" read as 5 / 1000
    EXPECT_EQ(get_u32(r1 + 1054), 0u);
    EXPECT_EQ(image.HighestPosition(), 2239u);

    // A third profile has no block left in the 2240-byte image and is refused.
    EXPECT_EQ(Load("three.txt", "#END_PROFILE\n#END_PROFILE\n#END_PROFILE\n"),
              QVR_PROG_FILE_CONTENT);
    // A malformed line ends reading without failing.
    ASSERT_EQ(Load("stop.txt", "#REGISTER_MAP\n0,1A\nbroken\n1,55\n#END_PROFILE\n", &b), 0u);
    EXPECT_EQ(b[64], 0xFF); // no record stored
}

TEST_F(ImageTest, RawWrappedAndXml) {
    Bytes b;
    // A .rmp file is wrapped in an 18-byte header: magic, major as 32 bits, minor and major bytes,
    // the variant as 16 bits, then the file's bytes; three bytes of data end at position 20.
    ASSERT_EQ(Load("fw_2_V03.04.rmp", "abc", &b), 0u);
    EXPECT_EQ(get_u32(&b[0]), CImageFile::kRmpMagic);
    EXPECT_EQ(get_u32(&b[4]), 3u);
    EXPECT_EQ(b[8], 4);
    EXPECT_EQ(b[9], 3);
    EXPECT_EQ(get_u16(&b[10]), 2);
    EXPECT_EQ(std::string(b.begin() + 18, b.begin() + 21), "abc");
    EXPECT_EQ(image.HighestPosition(), 20u);

    const std::string path = dir.file("r.bin");
    write_text(path, std::string(300, 'x'));
    std::uint8_t small[299];
    // A raw file longer than the buffer fails with the memory error rather than being cut.
    EXPECT_EQ(image.ReadImageFile(path, small, sizeof small), QVR_PROG_NOMEMORY);

    const std::string xml = dir.file("o.xml");
    const Bytes data = {'<', 'a', '/', '>', 0x80, 'b'};
    CImageFile w;
    // The .xml writer stops at the 0x80 byte, leaving only the text before it.
    ASSERT_EQ(w.WriteImageFile(xml, data.data(), 6, 0, 6), 0u);
    EXPECT_EQ(read_text(xml), "<a/>");
    const std::string raw = dir.file("o.bin");
    // The .bin output holds the buffer's first five bytes, starting at offset 0.
    ASSERT_EQ(w.WriteImageFile(raw, data.data(), 6, 2, 5), 0u);
    EXPECT_EQ(read_bytes(raw), Bytes(data.begin(), data.begin() + 5));
}

TEST_F(ImageTest, VersionFromTheFileName) {
    struct Case {
        const char* name;
        bool ok;
        int variant, major, minor;
    };
    // The version is read from the five characters after _V, split at any middle character (10-07
    // works), with the number before _V as variant when there is one; names without them return
    // false and leave these fields at zero.
    const Case cases[] = {
        {"fpga_3_V01.05.hex", true, 3, 1, 5},
        {"fw_V02.10.bin", true, 0, 2, 10},
        {"a_b_12_V10-07.rom", true, 12, 10, 7},
        {"fpga_V1.5.hex", false, 0, 0, 0}, // fewer than five characters after _V
        {"fpga.hex", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(c.name);
        write_text(path, "x");
        DeviceVersion v;
        EXPECT_EQ(CImageFile::GetImageFileVersion(path, &v), c.ok) << c.name;
        EXPECT_EQ(v.wVariant, c.variant) << c.name;
        EXPECT_EQ(v.bMajorRev, c.major) << c.name;
        EXPECT_EQ(v.bMinorRev, c.minor) << c.name;
        // The date fields come from the file's UTC modification time even when the name carries no
        // version.
        const auto t = platform::file_modification_time_utc(path);
        ASSERT_TRUE(t);
        EXPECT_EQ(v.wYear, t->year);
        EXPECT_EQ(v.bMonth, t->month);
        EXPECT_EQ(v.bDay, t->day);
        EXPECT_EQ(v.bHour, t->hour);
    }
}

// ---------------------------------------------------------------------------
// LoadImageFile / SaveImageFile

TEST(LoadImageTest, VersionLengthAndRoundTrip) {
    TempDir dir;
    CProgrammerPacket p;
    const CamDevDesc table[2] = {make_dev("eeprom", 2, 0x20, 0x7FF, UPDATE_FLAG_EEPROM),
                                 make_dev("fpga", 0, 0x21, 0xFFF)};
    ASSERT_EQ(p.SetDeviceTable(table, 2), 0u);
    const std::string hex = dir.file("eeprom_4_V01.07.hex");
    write_text(hex, hex_record(0, 0x100, {1, 2, 3, 4}) + hex_record(1, 0, {}));
    ASSERT_EQ(p.LoadImageFile(0, hex.c_str()), 0u);
    // The data length is highest address + 1: 0x100 + 4 bytes gives 0x104; variant 4 and version
    // 1.07 come from the file name.
    EXPECT_EQ(p.GetDataLength(0), 0x104u);
    EXPECT_EQ(p.GetBufferVersion(0).bMajorRev, 1);
    EXPECT_EQ(p.GetBufferVersion(0).bMinorRev, 7);
    EXPECT_EQ(p.GetBufferVersion(0).wVariant, 4);
    EXPECT_TRUE(p.IsDeviceLoaded(0));

    // Saved as HEX and loaded again: the same image.
    const std::string out = dir.file("copy.hex");
    // Writing device 0 out and reading the file into device 1 must reproduce its first 0x104
    // bytes.
    ASSERT_EQ(p.SaveImageFile(0, out.c_str()), 0u);
    ASSERT_EQ(p.LoadImageFile(1, out.c_str()), 0u);
    EXPECT_TRUE(
        std::equal(p.GetDeviceBuffer(0), p.GetDeviceBuffer(0) + 0x104, p.GetDeviceBuffer(1)));
    EXPECT_EQ(p.GetBufferVersion(1), DeviceVersion{}); // no version in that name

    // An address beyond the device is refused before a buffer is sized by it;
    // a failed load keeps the length and version.
    const std::string far = dir.file("far.hex");
    // The type 4 record 0x7FFF puts the data at 0x7FFF0000, beyond this device.
    write_text(far, hex_record(4, 0, {0x7F, 0xFF}) + hex_record(0, 0, {1}));
    EXPECT_EQ(p.LoadImageFile(0, far.c_str()), QVR_PROG_FILE_FORMAT);
    EXPECT_EQ(p.GetDataLength(0), 0x104u);
    EXPECT_EQ(p.GetBufferVersion(0).bMinorRev, 7);
    // Index 32 is refused with the value error; only two devices are installed here.
    EXPECT_EQ(p.LoadImageFile(32, hex.c_str()), QVR_PROG_WRONGVALUE);
}

TEST(LoadImageTest, TrailerAtFixedPositions) {
    TempDir dir;
    CProgrammerPacket p;
    CamDevDesc d = make_dev("mcu", 1, 0x30, 0xF7FFF, UPDATE_FLAG_FLASH | UPDATE_FLAG_TRAILER);
    d.start_addr = 0x100;
    ASSERT_EQ(p.SetDeviceTable(&d, 1), 0u);
    const std::string bin = dir.file("mcu_V02.03.bin");
    const Bytes data = pattern(0x1000, 5);
    write_bytes(bin, data);
    ASSERT_EQ(p.LoadImageFile(0, bin.c_str()), 0u);
    // With a trailer the length covers the whole device, end + 1 = 0xF8000, not just the 0x1000
    // bytes of data.
    EXPECT_EQ(p.GetDataLength(0), 0xF8000u);
    const std::uint8_t* b = p.GetDeviceBuffer(0);
    ASSERT_GE(p.GetDeviceBufferSize(0), 0xF8000u);
    // The trailer stores the name's version minor first: 3, then 2.
    EXPECT_EQ(b[kTrailerVersionPos], 3);
    EXPECT_EQ(b[kTrailerVersionPos + 1], 2);
    // The stored sum adds every byte from start_addr 0x100 up to kTrailerSumEnd, 0xFF fill
    // included.
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0x100; i < kTrailerSumEnd; ++i)
        sum += b[i];
    EXPECT_EQ(get_u32(b + kTrailerSumPos), sum);
    // Past the data, the buffer keeps its 0xFF fill.
    EXPECT_EQ(b[0x1000], 0xFF);
    EXPECT_EQ(b[0xFFF], data[0xFFF]);
}

} // namespace
} // namespace qvr::test
