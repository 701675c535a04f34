/*
 * Tests how error words are built from a device byte, a layer and a code, how they split back into
 * those fields, how the mask tests match them, and which programmer message number each one gets.
 * The layout follows from the cases: 0xA0332005 splits into device 0x33, layer 2 and code 5. The
 * top byte holds the flags, with 0x80 as the error flag, 0x20 as the common flag and 0x40 as a
 * second flag.
 */
#include "common/qvr_error.h"

#include <gtest/gtest.h>

namespace qvr {
namespace {

// Each case pairs a word built by a helper with the constant or literal it has to equal, so a
// field that lands in the wrong place fails here.
TEST(ErrorWord, ComposesFromFields) {
    struct Case {
        ErrorWord composed;
        ErrorWord expected;
    } cases[] = {
        {clhs_error(QVR_ERROR_TIMEOUT), 0xA0332005u},
        {make_error(kDeviceClhs, kLayerDriver, 6), QVR_ERROR_DRIVER_NODRIVER},
        {prog_error(QVR_ERROR_WRONGVALUE), 0xA0114001u},
        {prog_error(QVR_ERROR_FILE_VERSION), 0xA011401Eu},
        {common_error(kDeviceParamFile, kLayerParamFile, QVR_ERROR_FILEACCESS),
         QVR_ERROR_PARAMFILE_FILEACCESS},
        {make_error(kDeviceNone, kLayerFirmware, 0x020), QVR_ERROR_FIRMWARE_NOT_SUPPORTED},
        {common_error(kDeviceNone, kLayerNone, QVR_ERROR_WRONGVALUE), QVR_ERROR_PROG_GUARD_ANSWER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.composed, c.expected) << std::hex << c.expected;
}

TEST(ErrorWord, FieldsOutOfRangeDoNotSpillIntoNeighbours) {
    // Each field is cut to its own width: device 0x1FF keeps 0xFF, layer 0x1F keeps 0xF and code
    // 0x1FFF keeps 0xFFF, which gives 0x00FFFFFF. The top byte then holds only the error flag
    // 0x80.
    EXPECT_EQ(make_error(0x1FF, 0x1F, 0x1FFF), 0x80FFFFFFu);
    EXPECT_EQ(error_device(0xA0332005u), 0x33u);
    EXPECT_EQ(error_layer(0xA0332005u), 2u);
    EXPECT_EQ(error_code(0xA0332005u), 5u);
}

// The masks compare the flags, the layer and the code but not the device byte. The common flag
// 0x20 is ignored, while the second flag 0x40 makes every match fail.
TEST(ErrorWord, MaskTests) {
    struct Case {
        ErrorWord word;
        bool not_supported;
        bool device_lost;
    } cases[] = {
        {0x80001020u, true, false},  {0x80331020u, true, false}, // device byte set by the reporter
        {0xA0001020u, true, false},  // common flag is not part of the mask
        {0xC0001020u, false, false}, // second flag set: matches nothing
        {0x00001020u, false, false}, // no error flag
        {0x80002015u, false, true},  {0x80332015u, false, true}, {0x80332007u, false, false},
        {0xC0332015u, false, false}, {0u, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_firmware_not_supported(c.word), c.not_supported) << std::hex << c.word;
        EXPECT_EQ(is_device_lost(c.word), c.device_lost) << std::hex << c.word;
    }
    // 0x80551052 carries a device byte, 0x55, that the constant does not have, and it still
    // matches.
    EXPECT_TRUE(matches_ignoring_device(0x80551052u, QVR_ERROR_FIRMWARE_PROBE_REFUSED));
    EXPECT_TRUE(has_all_bits(0x80331020u, QVR_ERROR_FIRMWARE_NOT_SUPPORTED));
    // 0x80000020 lacks the layer bit 0x1000 that the constant sets, so it does not hold all of the
    // constant's bits.
    EXPECT_FALSE(has_all_bits(0x80000020u, QVR_ERROR_FIRMWARE_NOT_SUPPORTED));
}

// The message class 6000 depends only on the layer and the code, so the device byte can be
// anything. The file classes need the common flag that prog_error sets, as in 0xA0114001. Every
// other word, including one with no error flag and zero, falls back to 6001.
TEST(ErrorWord, ProgrammerMessageClass) {
    struct Case {
        ErrorWord word;
        int text;
    } cases[] = {
        {QVR_ERROR_DRIVER_NODRIVER, 6000}, // any device with 0x2006 opens nothing
        {0x80112006u, 6000},
        {0x80002006u, 6000},
        {QVR_ERROR_PROG_CAMERA_VERSION, 6013},
        {prog_error(QVR_ERROR_FILE_OPEN), 6012},
        {prog_error(QVR_ERROR_FILE_READ), 6012},
        {prog_error(QVR_ERROR_FILE_WRITE), 6012},
        {prog_error(QVR_ERROR_FILE_VERSION), 6014},
        {prog_error(QVR_ERROR_FILE_CHECKSUM), 6015},
        {prog_error(QVR_ERROR_FILE_FORMAT), 6016},
        {0x80114018u, 6001}, // the file classes need the common flag
        {QVR_ERROR_PROG_CAMERA_TYPE, 6001},
        {QVR_ERROR_PROG_CAMERA_SERIAL, 6001},
        {prog_error(QVR_ERROR_FILE_CONTENT), 6001},
        {0x00002006u, 6001}, // no error flag
        {0u, 6001},
    };
    for (const auto& c : cases)
        EXPECT_EQ(programmer_message_class(c.word), c.text) << std::hex << c.word;
}

} // namespace
} // namespace qvr
