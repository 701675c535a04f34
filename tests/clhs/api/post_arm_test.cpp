// The post-arm setup against a simulated camera with each of its settings:
// double image, region of interest (and the defect lists sorted for it),
// timestamp, meta data, bits per pixel, pixel type, bit alignment with each
// DataFormat, and the trigger set-up from the "CLHS" HW IO signal.
#define JOV_CLHS_NO_ERROR_WORDS
#include "clhs/include/jov_clhs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "clhs/acquisition/gs_correction.h"
#include "clhs/api/post_arm.h"
#include "tests/clhs/api/library_fixture.h"

namespace qvr::test {
namespace {

namespace pt = sim::pixel_type;

using PostArm = LibraryFixture;

// Runs the post-arm setup for one entry and returns its error word; each test then reads the
// results from the entry, the ports and the log.
ErrorWord post_arm(clhs::ClhsLibrary& library, clhs::driver_entry& entry) {
    return clhs::grabber_post_arm(library, entry);
}

// One camera with every setting set, checked against the entry and both ports in a single run.
TEST_F(PostArm, CameraSettingsReachTheEntryAndItsPorts) {
    sim::CameraConfig c = test_camera_config();
    c.clhs->double_image = 1;
    c.clhs->setup_type = 7;
    c.clhs->roi = std::array<std::uint16_t, 4>{3, 5, 60, 30};
    c.clhs->timestamp_mode = 2;
    c.clhs->meta_mode = 1;
    c.clhs->meta_size = 100;
    c.clhs->pixel_type = pt::Mono12p;
    c.clhs->lsb_aligned = true;
    use_camera(c);
    entry->pixel_type = pt::Mono16;
    // The timestamp handling leaves 0x4 alone, so the expected 0x34 shows the mode-2 bits added to
    // it.
    entry->image_flags = 0x4;

    EXPECT_EQ(post_arm(library, *entry), QVR_NOERROR);
    EXPECT_EQ(entry->double_image_mode, 1);
    EXPECT_TRUE(logged("grabber_post_arm: Double ON"));
    EXPECT_TRUE(logged("grabber_post_arm: setuptyp 7"));
    // The camera's region {3, 5, 60, 30} is stored as first column minus one, last column, first
    // line minus one, last line: {2, 60, 4, 30}.
    EXPECT_EQ(entry->roi[0], 2);
    EXPECT_EQ(entry->roi[1], 60);
    EXPECT_EQ(entry->roi[2], 4);
    EXPECT_EQ(entry->roi[3], 30);
    EXPECT_EQ(entry->timestamp_mode, 2);
    EXPECT_EQ(entry->image_flags, 0x34u);
    EXPECT_EQ(entry->meta_mode, 1);
    // Mono12p gives 12 bits per pixel, and the LSB-aligned camera gives both ports format code 1.
    EXPECT_EQ(entry->bits_per_pixel, 12u);
    EXPECT_EQ(entry->pixel_type, pt::Mono12p);
    EXPECT_EQ(entry->bit_alignment, 1u);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(port(k).meta_mode, 1);
        EXPECT_EQ(port(k).meta_size, 100);
        EXPECT_EQ(port(k).pixel_type, pt::Mono12p);
        EXPECT_EQ(port(k).format_code, 1u);
    }
    EXPECT_TRUE(port().triggers().empty()) << "no CLHS signal, no trigger set-up";
}

// Three outcomes of the region query. An answer is converted as above: {11, 2, 40, 20} becomes
// {10, 40, 1, 20}. The first fault word makes the whole 64 x 32 image the region, and the second
// leaves the entry's region as it was.
TEST_F(PostArm, RegionOfInterest) {
    struct Case {
        const char* name;
        std::optional<std::array<std::uint16_t, 4>> roi; // the camera's
        const char* fault;
        std::array<std::uint16_t, 4> stored;
    };
    const Case cases[] = {
        {"answered", std::array<std::uint16_t, 4>{11, 2, 40, 20}, "", {10, 40, 1, 20}},
        {"not supported: the whole image",
         std::nullopt,
         "error word=0x80001020 cmd=0x0211",
         {0, 64, 0, 32}},
        {"failed: kept", std::nullopt, "error word=0x80001005 cmd=0x0211", {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::CameraConfig config = test_camera_config();
        config.clhs->roi = c.roi;
        use_camera(config);
        if (*c.fault)
            camera->fault(c.fault);
        // The entry starts from {1, 2, 3, 4}, so a kept region can be told apart from a written
        // one.
        const std::uint16_t previous[4] = {1, 2, 3, 4};
        std::copy(std::begin(previous), std::end(previous), entry->roi);
        post_arm(library, *entry);
        EXPECT_EQ(entry->roi[0], c.stored[0]);
        EXPECT_EQ(entry->roi[1], c.stored[1]);
        EXPECT_EQ(entry->roi[2], c.stored[2]);
        EXPECT_EQ(entry->roi[3], c.stored[3]);
    }
}

// The defect list is sorted again against each new region; its "column; line" pairs are read from
// the clhs folder under base.
TEST_F(PostArm, NewRegionSortsTheDefectListAgain) {
    platform::create_folders(base + "/clhs");
    std::ofstream(base + "/clhs/20250003_calclist.defpix") << "10; 5\r\n50; 20\r\n";
    // Sorted for the whole image first.
    sim::CameraConfig config = test_camera_config();
    config.clhs->roi = std::array<std::uint16_t, 4>{1, 1, 64, 32};
    use_camera(config);
    post_arm(library, *entry);
    // These flags ask for the defect list to be read; after the read, both entries are in the list
    // for the whole image.
    entry->action_flag = clhs::GS_DEFECT_LIST | clhs::GS_READ_LIST;
    entry->correction.read_list(entry->gs_view(base, &library.log()));
    ASSERT_EQ(entry->correction.list_entries(clhs::DEFECT_ALL).size(), 2u);

    // A camera region of columns 31-64 and lines 11-32 keeps only (50, 20).
    config.clhs->roi = std::array<std::uint16_t, 4>{31, 11, 64, 32};
    // Camera and board are swapped by hand, so the entry keeps the list read above. The raw
    // pointer is taken before the board is moved into the library. Moving the camera's unique_ptr
    // afterwards keeps the object the board refers to at the same address.
    auto next = std::make_unique<SharedCamera>(config);
    auto board = std::make_unique<CameraGrabber>(kGrabber, 2, *next);
    grabber = board.get();
    library.dc()->set_grabber(kGrabber, std::move(board));
    camera = std::move(next);
    post_arm(library, *entry);
    const std::vector<std::uint32_t> kept = entry->correction.list_entries(clhs::DEFECT_ALL);
    ASSERT_EQ(kept.size(), 1u);
    // A list entry packs the column in the high 16 bits and the line in the low 16: (50 << 16) |
    // 20 is 0x00320014.
    EXPECT_EQ(kept[0], (50u << 16) | 20u);
}

// Bits 0x10 and 0x20 of the image flags follow the mode: 0 clears both, 1 sets 0x10, 2 sets both
// and 3 sets 0x20, while 0x04 is never touched. The first fault word clears both bits and the
// second leaves the flags as they were; both store mode 0.
TEST_F(PostArm, TimestampModes) {
    struct Case {
        std::uint16_t mode;
        const char* fault;
        std::uint16_t stored;
        std::uint32_t flags; // image flag word, starting from 0x34
    };
    const Case cases[] = {
        {0, "", 0, 0x04},
        {1, "", 1, 0x14},
        {2, "", 2, 0x34},
        {3, "", 3, 0x24},
        {3, "error word=0x80001020 cmd=0x0C14", 0, 0x04},
        {3, "error word=0x80001005 cmd=0x0C14", 0, 0x34},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mode << " " << c.fault);
        sim::CameraConfig config = test_camera_config();
        config.clhs->timestamp_mode = c.mode;
        use_camera(config);
        if (*c.fault)
            camera->fault(c.fault);
        // The start values 0x34 and 9 differ from every expected result, so each row proves a
        // write.
        entry->image_flags = 0x34;
        entry->timestamp_mode = 9;
        post_arm(library, *entry);
        EXPECT_EQ(entry->timestamp_mode, c.stored);
        EXPECT_EQ(entry->image_flags, c.flags);
    }
}

// The camera answers the meta data and double image commands as not supported. The entry's meta
// mode, port 1's meta mode and the double image mode are all cleared, and no error line is logged.
TEST_F(PostArm, MetaDataAndDoubleImageWhenTheCameraDoesNotKnowThem) {
    sim::CameraConfig config = test_camera_config();
    config.clhs->meta_mode = 1;
    config.clhs->meta_size = 100;
    config.clhs->double_image = 1;
    config.clhs->unsupported = {0x0E15, 0x0A11};
    use_camera(config);
    entry->meta_mode = 1;
    entry->meta_lines = 100;
    entry->double_image_mode = 1;
    port(1).meta_mode = 1;
    post_arm(library, *entry);
    EXPECT_EQ(entry->meta_mode, 0);
    EXPECT_EQ(port(1).meta_mode, 0);
    EXPECT_EQ(entry->double_image_mode, 0);
    EXPECT_TRUE(logged("grabber_post_arm: Double OFF"));
    EXPECT_FALSE(logged("Send GET_METADATA_MODE: err")) << "not supported is no failure";
}

TEST_F(PostArm, BitsPerPixelAndPixelType) {
    struct Case {
        std::uint32_t pixel_type;
        std::uint32_t bits;
    };
    // Packed and 8-bit types give their own bit count; unpacked Mono12 is carried in 16 bits.
    const Case cases[] = {{pt::Mono8, 8},    {pt::BayerRGB10p, 10}, {pt::Mono12p, 12},
                          {pt::Mono14p, 14}, {pt::Mono16, 16},      {pt::Mono12, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.pixel_type);
        sim::CameraConfig config = test_camera_config();
        config.clhs->pixel_type = c.pixel_type;
        use_camera(config);
        entry->pixel_type = 0;
        post_arm(library, *entry);
        EXPECT_EQ(entry->bits_per_pixel, c.bits);
        EXPECT_EQ(entry->pixel_type, c.pixel_type);
        EXPECT_EQ(port(1).pixel_type, c.pixel_type);
    }
    // Failures keep what the entry had.
    sim::CameraConfig config = test_camera_config();
    config.clhs->pixel_type = pt::Mono12p;
    use_camera(config);
    // Both the command and the register read fail, so neither bits per pixel nor pixel type may
    // change; 99 is a start value that no pixel type gives.
    camera->fault("error word=0x80001005 cmd=0x1110 times=0");
    camera->fault("regfail addr=0x30008");
    entry->bits_per_pixel = 99;
    entry->pixel_type = pt::Mono16;
    post_arm(library, *entry);
    EXPECT_EQ(entry->bits_per_pixel, 99u);
    EXPECT_EQ(entry->pixel_type, pt::Mono16);
    EXPECT_TRUE(logged("Get_PixelFormat: err 0x80001005, com 0x11d0"));
}

// Unpacked formats add 1 to their code for LSB alignment (0/1, 16/17); packed formats keep 2 or 18
// either way. bit_alignment follows the camera in every case.
TEST_F(PostArm, BitAlignmentGivesEachDataFormatItsPortCode) {
    struct Case {
        std::uint32_t format;
        std::uint32_t pixel_type;
        std::uint32_t code_msb, code_lsb;
    };
    const Case cases[] = {
        {QVR_CLHS_DATAFORMAT_1x16, pt::Mono16, 0, 1},
        {QVR_CLHS_DATAFORMAT_1x8, pt::Mono8, 0, 1},
        {QVR_CLHS_DATAFORMAT_8_16, pt::Mono8, 16, 17},
        {QVR_CLHS_DATAFORMAT_10P, pt::Mono10p, 2, 2},
        {QVR_CLHS_DATAFORMAT_12P, pt::Mono12p, 2, 2},
        {QVR_CLHS_DATAFORMAT_14P, pt::Mono14p, 2, 2},
        {QVR_CLHS_DATAFORMAT_10P_16, pt::Mono10p, 18, 18},
        {QVR_CLHS_DATAFORMAT_12P_16, pt::Mono12p, 18, 18},
        {QVR_CLHS_DATAFORMAT_14P_16, pt::Mono14p, 18, 18},
    };
    for (const Case& c : cases) {
        for (bool lsb : {false, true}) {
            SCOPED_TRACE(::testing::Message() << std::hex << c.format << (lsb ? " LSB" : " MSB"));
            sim::CameraConfig config = test_camera_config();
            config.clhs->pixel_type = c.pixel_type;
            config.clhs->lsb_aligned = lsb;
            use_camera(config);
            entry->transfer.DataFormat = c.format;
            EXPECT_EQ(post_arm(library, *entry), QVR_NOERROR);
            EXPECT_EQ(entry->bit_alignment, lsb ? 1u : 0u);
            EXPECT_EQ(port(0).format_code, lsb ? c.code_lsb : c.code_msb);
            EXPECT_EQ(port(1).format_code, lsb ? c.code_lsb : c.code_msb);
        }
    }
    // The log is checked once after the loops, because it gathers lines from every run.
    EXPECT_TRUE(logged("grabber_post_arm: bit alignment LSB"));
    EXPECT_TRUE(logged("grabber_post_arm: entry->transferpar.DataFormat packed"));
}

// With open_count 0 the camera is not asked: alignment becomes MSB and the port gets the MSB code
// 0, even though the camera is LSB aligned.
TEST_F(PostArm, BitAlignmentDuringTheFirstOpenIsNotAskedFor) {
    sim::CameraConfig config = test_camera_config();
    config.clhs->lsb_aligned = true;
    use_camera(config);
    entry->open_count = 0;
    entry->bit_alignment = 1;
    EXPECT_EQ(post_arm(library, *entry), QVR_NOERROR);
    EXPECT_EQ(entry->bit_alignment, 0u) << "MSB without asking the LSB camera";
    EXPECT_EQ(port().format_code, 0u);

    // A failing query ends the step: codes and alignment stay, its word is the result.
    use_camera(config);
    // A failing alignment query returns its word as the post-arm result and leaves the preset code
    // 99 untouched.
    camera->fault("error word=0x80001005 cmd=0x0915");
    port(0).format_code = 99;
    EXPECT_EQ(post_arm(library, *entry), 0x80001005u);
    EXPECT_EQ(port(0).format_code, 99u);
    EXPECT_TRUE(logged("get_bit_alignment: err 0x80001005 com 0x9d5"));
}

// Camera trigger mode 2 gives port mode 1, and mode 3 gives 2; modes 0 and 1, or a disabled
// trigger, give mode 0 with flags 0. General bits 0x40000 and 0x100000 add port flags 0x20 and
// 0x10, but only when a mode is set. Port 0 gets exactly one call in every row, and port 1 none.
TEST_F(PostArm, TriggerFollowsTheClhsSignal) {
    struct Case {
        bool enabled;
        std::uint16_t mode;
        std::uint32_t general_bits;
        TriggerCall expected;
    };
    const Case cases[] = {
        {true, 2, 0, {1, 0}},           {true, 3, 0, {2, 0}},
        {true, 2, 0x40000, {1, 0x20}},  {true, 3, 0x100000, {2, 0x10}},
        {true, 2, 0x140000, {1, 0x30}}, {true, 1, 0x140000, {0, 0}},
        {true, 0, 0, {0, 0}},           {false, 2, 0x140000, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.enabled << " mode " << c.mode << " bits 0x"
                                          << std::hex << c.general_bits);
        sim::CameraConfig config = test_camera_config();
        config.clhs->hwio = {"trigger in", "CLHS trigger"};
        config.clhs->trigger_enabled = c.enabled;
        config.clhs->trigger_mode = c.mode;
        use_camera(config);
        entry->entry_flags |= clhs::ENTRY_HWIO_CLHS;
        // Signal index 1 points at "CLHS trigger" in the camera's two-signal list.
        entry->hwio_signal_index = 1;
        library.general_bits().store(c.general_bits);
        EXPECT_EQ(post_arm(library, *entry), QVR_NOERROR);
        const std::vector<TriggerCall> calls = port(0).triggers();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].mode, c.expected.mode);
        EXPECT_EQ(calls[0].flags, c.expected.flags);
        EXPECT_TRUE(port(1).triggers().empty());
    }
    // A failing signal query ends the setup with its word, without a trigger.
    sim::CameraConfig config = test_camera_config();
    config.clhs->hwio = {"CLHS trigger"};
    use_camera(config);
    entry->entry_flags |= clhs::ENTRY_HWIO_CLHS;
    // The fault on the signal query ends the setup: its word is returned, and no trigger call
    // reaches port 0.
    camera->fault("error word=0x80001005 cmd=0x1912");
    EXPECT_EQ(post_arm(library, *entry), 0x80001005u);
    EXPECT_TRUE(port(0).triggers().empty());
}

} // namespace
} // namespace qvr::test
