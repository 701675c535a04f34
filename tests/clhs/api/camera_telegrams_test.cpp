// The camera's own telegrams of the open against a simulated camera: type,
// description, the search for the "CLHS" HW IO signal, status and bit
// alignment.
#include <gtest/gtest.h>

#include "clhs/api/camera_telegrams.h"
#include "tests/clhs/api/library_fixture.h"

namespace qvr::test {
namespace {

using CameraTelegrams = LibraryFixture;

// The simulated camera's GET_CAMERA_TYPE answer fills camera_type, camera_subtype and
// camera_serial of the entry, and GET_CAMERA_DESCRIPTION is kept whole in camera_description. A
// later fault on command 0x0110 makes get_camera_type return the camera's own error word unchanged
// and log it.
TEST_F(CameraTelegrams, TypeAndDescriptionLandInTheEntry) {
    ASSERT_EQ(clhs::get_camera_type(library, *entry), QVR_NOERROR);
    EXPECT_EQ(entry->camera_type, 0x1340);
    EXPECT_EQ(entry->camera_subtype, 2);
    EXPECT_EQ(entry->camera_serial, 20250003u);

    ASSERT_EQ(clhs::get_camera_description(library, *entry), QVR_NOERROR);
    // The stored description still starts with its answer command word and its length of 153
    // bytes, so the sensor width is read at offset 8 of the raw telegram.
    EXPECT_EQ(t::get_u16(entry->camera_description), 0x0191);
    EXPECT_EQ(t::get_u16(entry->camera_description + 2), 153);
    EXPECT_EQ(t::get_u32(entry->camera_description + 8), 64u) << "sensor width";

    camera->fault("error word=0x80001005 cmd=0x0110");
    EXPECT_EQ(clhs::get_camera_type(library, *entry), 0x80001005u);
    EXPECT_TRUE(logged("GET_CAMERA_TYPE failed with 0x80001005"));
}

// Each case builds a fresh camera with its own HW IO signal names. Signal 0 is "CLHS a" in the
// failing-description case: it is found before the description of signal 1 fails, so the flag
// stays set with index 0 and "CLHS c" is never looked at. A failing count clears the flag.
TEST_F(CameraTelegrams, ClhsSignalIsFoundByName) {
    struct Case {
        const char* name;
        std::vector<std::string> signals;
        const char* fault;
        bool found;
        std::uint16_t index;
    };
    const Case cases[] = {
        {"the last CLHS signal wins",
         {"trigger in", "CLHS trigger", "out", "CLHS strobe"},
         "",
         true,
         3},
        {"no CLHS signal", {"trigger in", "strobe"}, "", false, 0},
        {"no signals", {}, "", false, 0},
        // GET_HWIO_SIGNALS is the first command, the description of signal 0
        // the second: a failing third one ends the search.
        {"search ends at a failing description",
         {"CLHS a", "b", "CLHS c"},
         "error word=0x80001005 nth=3",
         true,
         0},
        {"count fails", {"CLHS a"}, "error word=0x80001005 nth=1", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::CameraConfig config = test_camera_config();
        config.clhs->hwio = c.signals;
        use_camera(config);
        // Set before every search, so a case expecting no CLHS signal proves that get_hwio_signals
        // clears a flag left from before.
        entry->entry_flags |= clhs::ENTRY_HWIO_CLHS; // left from an earlier open
        if (*c.fault)
            camera->fault(c.fault);
        clhs::get_hwio_signals(library, *entry);
        EXPECT_EQ((entry->entry_flags & clhs::ENTRY_HWIO_CLHS) != 0, c.found);
        if (c.found) {
            EXPECT_EQ(entry->hwio_signal_index, c.index);
        }
    }
    // Both failing cases log the command that failed and its error word.
    EXPECT_TRUE(logged("get_HWIO: SIGNAL_DESCRIPTION 1 err 0x80001005 com 0x26d1"));
    EXPECT_TRUE(logged("get_HWIO: GET_NUMBER err 0x80001005 com 0x25d1"));
}

// The error answer's command word is the request 0x0210 with both 0xC0 bits set in its low byte,
// 0x0210 | 0xC0 = 0x02D0, and the result carries it next to the error word.
TEST_F(CameraTelegrams, StatusAndBitAlignment) {
    std::uint32_t status = 0;
    ASSERT_TRUE(clhs::get_camera_status(library, *entry, &status).ok());
    EXPECT_EQ(status, clhs::STATUS_SETTINGS_VALID);

    // Starts at 7, not 0, so the expected 0 can only come from the read.
    std::uint32_t alignment = 7;
    ASSERT_TRUE(clhs::get_bit_alignment(library, *entry, &alignment).ok());
    EXPECT_EQ(alignment, 0u);
    ASSERT_TRUE(clhs::set_bit_alignment(library, *entry, 1).ok());
    ASSERT_TRUE(clhs::get_bit_alignment(library, *entry, &alignment).ok());
    EXPECT_EQ(alignment, 1u);

    camera->fault("error word=0x80001020 cmd=0x0210");
    const clhs::TelegramResult r = clhs::get_camera_status(library, *entry, &status);
    EXPECT_EQ(r.error, 0x80001020u);
    EXPECT_EQ(r.answer_command, 0x02D0);
}

} // namespace
} // namespace qvr::test
