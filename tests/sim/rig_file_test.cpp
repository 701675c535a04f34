// Rig files: the sample rig, the test rig and what malformed ones are told.
#include "sim/camera/version_record.h"
#include "tests/sim/rig_fixture.h"

#include "common/qvr_telegram.h"
#include "platform/file.h"

#ifndef QVR_SOURCE_DIR
#error "QVR_SOURCE_DIR names the source tree"
#endif

namespace qvr::sim::testing {
namespace {

TEST(RigFile, SampleRigDescribesARealisticCamera) {
    // The path is built from QVR_SOURCE_DIR, so the sample file is read from the source tree, not
    // from the build folder.
    const RigFileResult r = load_rig_file(std::string(QVR_SOURCE_DIR) + "/sim/rigs/sample.ini");
    ASSERT_TRUE(r.rig) << r.error;
    ASSERT_EQ(r.rig->cameras.size(), 6u); // three USB cameras, then the CLHS machine's
    const CameraConfig& first = r.rig->cameras[0];
    EXPECT_EQ(interface_library_name(first.interface_type), "jov_usb");
    EXPECT_EQ(first.board, 0u);
    ASSERT_GE(first.devices.size(), 4u);
    EXPECT_NE(r.rig->cameras[1].serial, first.serial);
    EXPECT_TRUE(r.rig->cameras[2].older_firmware);

    const DeviceConfig& fpga = first.devices[0];
    EXPECT_TRUE(fpga.bootloader_only);
    EXPECT_TRUE(fpga.needs_validation);
    EXPECT_GE(fpga.size, 0x400000u);
    // Every device's initial content carries the version the rig file gives it.
    for (const CameraConfig& cam : r.rig->cameras) {
        for (const DeviceConfig& d : cam.devices) {
            // Each device must have initial content exactly as large as its size. Where a version
            // source is set, that content must yield the configured version.
            ASSERT_TRUE(d.initial);
            ASSERT_EQ(d.initial->size(), d.size);
            if (d.version_source != VersionSource::None) {
                EXPECT_EQ(find_version_record(*d.initial, d.version_source, d.version_offset),
                          d.version)
                    << cam.serial << " " << d.name;
            }
        }
    }
    // The microcontroller image ends in a trailer whose sum matches its content.
    const DeviceConfig& mcu = first.devices[1];
    ASSERT_EQ(mcu.version_source, VersionSource::Offset);
    const auto& c = *mcu.initial;
    // The byte sum over [0, kTrailerSumEnd) is taken in a 32-bit unsigned value that wraps on
    // overflow, and it must equal the word stored at kTrailerSumOffset.
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < kTrailerSumEnd; ++i)
        sum += c[i];
    EXPECT_EQ(telegram::get_u32(&c[kTrailerSumOffset]), sum);
}

TEST(RigFile, FingerprintFollowsTheCameraText) {
    // Parsing the same text twice must give equal fingerprints, so a fingerprint depends only on
    // the text.
    const RigConfig a = parse_test_rig(kTestRig);
    const RigConfig b = parse_test_rig(kTestRig);
    std::string changed = kTestRig;
    // find picks the first "V01.01", which the comment places in the second camera, so only
    // cameras[1] may change.
    changed.replace(changed.find("V01.01"), 6, "V01.09"); // second camera only
    const RigConfig c = parse_test_rig(changed);
    ASSERT_EQ(a.cameras.size(), 4u);
    ASSERT_EQ(c.cameras.size(), 4u);
    for (std::size_t i = 0; i < a.cameras.size(); ++i)
        EXPECT_EQ(a.cameras[i].fingerprint, b.cameras[i].fingerprint);
    EXPECT_EQ(a.cameras[0].fingerprint, c.cameras[0].fingerprint);
    EXPECT_NE(a.cameras[1].fingerprint, c.cameras[1].fingerprint);
    EXPECT_NE(a.cameras[0].fingerprint, a.cameras[1].fingerprint);
}

TEST(RigFile, ImagesFromFiles) {
    TempFolder folder;
    // The image is 100 bytes of 0x11 with "QVRV" at offset 10, followed by minor 3 at offset 14
    // and major 4 at offset 15.
    std::string image(100, '\x11');
    image.replace(10, 4, "QVRV");
    image[14] = 3; // minor
    image[15] = 4; // major
    ASSERT_TRUE(platform::write_file_atomic(folder.file("fw.bin"), image));
    const std::string base = "[camera]\nserial=1\n[device]\nname=a\ndevcode=0x0105\nsize=";
    RigFileResult r = parse_rig_text(base + "256\nimage=fw.bin\n", "t.ini", folder.path());
    ASSERT_TRUE(r.rig) << r.error;
    const auto& content = *r.rig->cameras[0].devices[0].initial;
    EXPECT_EQ(content[0], 0x11);
    // The 100-byte image fills the first part of the 256-byte device, so byte 100 is the first
    // erased byte.
    EXPECT_EQ(content[100], 0xFF); // the rest is erased flash
    EXPECT_EQ(reported_version(content, r.rig->cameras[0].devices[0]), (VersionTag{3, 4, 0x1111}));
    // A 64-byte device can't hold the 100-byte image, and the error starts with the file name and
    // a colon.
    r = parse_rig_text(base + "64\nimage=fw.bin\n", "t.ini", folder.path());
    EXPECT_FALSE(r.rig); // larger than the device
    EXPECT_NE(r.error.find("t.ini:"), std::string::npos) << r.error;
}

TEST(RigFile, MistakesAreReportedWithTheirLine) {
    const std::string cam = "[camera]\nserial = 1\n";                            // lines 1-2
    const std::string dev = "[device]\nname = a\ndevcode = 0x0105\nsize = 16\n"; // lines 3-6
    struct Case {
        std::string text;
        std::string line;    // expected "t.ini:<line>:" prefix
        const char* snippet; // part of the message
    } cases[] = {
        {"", "t.ini: ", "no [camera]"},
        {cam + "colour = red\n", "t.ini:3:", "unknown key"},
        {cam + "[lens]\n", "t.ini:3:", "unknown section"},
        {"serial = 1\n", "t.ini:1:", "outside a section"},
        {"[device]\n", "t.ini:1:", "before any [camera]"},
        {cam + "serial = 2\n", "t.ini:3:", "given twice"},
        {cam + "board = 256\n", "t.ini:3:", "board"},
        {cam + "interface = jov_scsi\n", "t.ini:3:", "interface"},
        {cam + "mode = sleeping\n", "t.ini:3:", "mode"},
        {cam + "[camera]\nserial = 1\ninterface = 4\n", "t.ini:3:", "used twice"},
        {cam + "[camera]\nserial = 2\n", "t.ini:3:", "two cameras on jov_usb board 0"},
        {"[camera]\nname = x\n", "t.ini:1:", "without serial"},
        {cam + "[device]\nname = a\nsize = 16\n", "t.ini:3:", "devcode missing"},
        {cam + "[device]\nname = a\ndevcode = 0x0105\n", "t.ini:3:", "size missing"},
        {cam + "[device]\nname = a\ndevcode = 0x1003\nsize = 16\n", "t.ini:3:", "free command"},
        {cam + "[device]\nname = a\ndevcode = 0x0185\nsize = 16\n", "t.ini:3:", "free command"},
        {cam + "[device]\nname = a\ndevcode = 0x0105\nsize = 0\n", "t.ini:6:", "size"},
        {cam + "[device]\nname = a234567890123456\n", "t.ini:4:", "1 to 15"},
        {cam + dev + "version = 1\n", "t.ini:7:", "version"},
        {cam + dev + "version_record = offset:14\n", "t.ini:3:", "beyond the device"},
        {cam + dev + "trailer = yes\n", "t.ini:3:", "trailer"},
        {cam + dev + "offset = 0xFFFFFFF8\n", "t.ini:3:", "beyond 4 GiB"},
        {cam + dev + "image = missing.bin\n", "t.ini:3:", "cannot be read"},
        {cam + dev + dev, "t.ini:7:", "used twice"},
        {cam + dev + "listed = maybe\n", "t.ini:7:", "yes or no"},
        {cam + "[camera\n", "t.ini:3:", "without ']'"},
        {"[rig]\ntime_scale = -1\n", "t.ini:2:", "time_scale"},
        {cam + "[rig]\n", "t.ini:3:", "must come first"},
        {cam + "just words\n", "t.ini:3:", "key = value"},
    };
    for (const Case& c : cases) {
        const RigFileResult r = parse_rig_text(c.text, "t.ini", "");
        EXPECT_FALSE(r.rig) << c.text;
        // rfind starting at position 0 can only match at the start, so this tests for a prefix.
        EXPECT_EQ(r.error.rfind(c.line, 0), 0u) << c.text << "\n -> " << r.error;
        EXPECT_NE(r.error.find(c.snippet), std::string::npos) << c.text << "\n -> " << r.error;
    }
}

TEST(RigFile, InterfaceNames) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> type;
    } cases[] = {{"jov_usb", 3},
                 {"jov_cl_ser", 2},
                 {"5", 5},
                 {"jov_usb3", 6},
                 {"9", 9},
                 {"256", 256},
                 {"jov_libusb", 256},
                 {"jov_clhs", 7},
                 {"0", std::nullopt},
                 {"10", std::nullopt},
                 {"usb", std::nullopt}};
    for (const Case& c : cases)
        EXPECT_EQ(parse_interface(c.text), c.type) << c.text;
    EXPECT_EQ(interface_library_name(5), "jov_cl_ser");
    EXPECT_EQ(interface_library_name(9), "jov_usb3");
    // Type 10 has no library name and gives an empty string.
    EXPECT_EQ(interface_library_name(10), "");
}

} // namespace
} // namespace qvr::sim::testing
