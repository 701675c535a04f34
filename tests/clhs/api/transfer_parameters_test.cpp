// Transfer parameters against a simulated camera: each DataFormat against each
// pixel type and bit alignment (accepted or refused, the port format codes),
// the block copy rules of Get and Set, and the correction bits of Transmit.
#define JOV_CLHS_NO_ERROR_WORDS
#include "clhs/include/jov_clhs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "clhs/acquisition/gs_correction.h"
#include "clhs/api/transfer_parameters.h"
#include "tests/clhs/api/library_fixture.h"

namespace qvr::test {
namespace {

namespace pt = sim::pixel_type;

constexpr std::uint32_t kStartFormat = 0x7777; // a DataFormat no case sets
constexpr std::uint32_t kStartCode = 99;       // a port format code no case sets

// The test camera configuration with the given pixel type and bit alignment, MSB unless asked
// otherwise.
sim::CameraConfig camera_with(std::uint32_t pixel_type, bool lsb = false) {
    sim::CameraConfig c = test_camera_config();
    c.clhs->pixel_type = pixel_type;
    c.clhs->lsb_aligned = lsb;
    return c;
}

class TransferParameters : public LibraryFixture {
protected:
    // Sends an 8-byte block, DataFormat then Transmit, so the correction bits are processed too.
    ErrorWord set(std::uint32_t data_format, std::uint32_t transmit) {
        const std::uint32_t block[2] = {data_format, transmit};
        return clhs::set_transfer_parameters(library, entry->handle, block, sizeof block);
    }
    // Sends only the 4-byte DataFormat word; Transmit and the correction flags stay as they are.
    ErrorWord set_format_only(std::uint32_t data_format) {
        return clhs::set_transfer_parameters(library, entry->handle, &data_format, 4);
    }
    // Presets both ports' codes, so a refused format can be seen to leave them unchanged.
    void set_codes(std::uint32_t code) {
        port(0).format_code = code;
        port(1).format_code = code;
    }
    const clhs::Cgs_correction& correction() const { return entry->correction; }
};

// ---- DataFormat against pixel type ------------------------------------------------

TEST_F(TransferParameters, EachDataFormatAgainstEachPixelType) {
    // The last type is one the driver does not know, so only the row that accepts every type takes
    // it.
    const std::vector<std::uint32_t> all_types = {
        pt::Mono8,   pt::Mono8s,      pt::BayerRGB8, pt::Mono10p,     pt::BayerRGB10p,
        pt::Mono12p, pt::BayerRGB12p, pt::Mono14p,   pt::BayerRGB14p, pt::Mono10,
        pt::Mono12,  pt::Mono14,      pt::Mono16,    0x02180014 /* not one of ours */};
    struct Row {
        std::uint32_t format;
        std::vector<std::uint32_t> accepts;
        std::uint32_t code_msb, code_lsb;
        const char* refusal; // log text of a refused pixel type
    };
    // Format 0 takes every pixel type. The 8-bit formats take Mono8 and BayerRGB8 but not Mono8s.
    // Each packed format, and its _16 variant, takes only its own packed Mono and Bayer types, and
    // unknown formats take none. The _16 rows expect the same log text as their packed rows.
    const Row rows[] = {
        {0x000, all_types, 0, 1, ""},
        {0x001, {pt::Mono8, pt::BayerRGB8}, 0, 1, "QVR_CLHS_DATAFORMAT_1x8 wrong pixeltype 0x"},
        {0x002,
         {pt::Mono8, pt::BayerRGB8},
         16,
         17,
         "QVR_CLHS_DATAFORMAT_8_16_MSB wrong pixeltype 0x"},
        {0x100, {pt::Mono10p, pt::BayerRGB10p}, 2, 2, "QVR_CLHS_DATAFORMAT_10P wrong pixeltype 0x"},
        {0x101, {pt::Mono12p, pt::BayerRGB12p}, 2, 2, "QVR_CLHS_DATAFORMAT_12P wrong pixeltype 0x"},
        {0x102, {pt::Mono14p, pt::BayerRGB14p}, 2, 2, "QVR_CLHS_DATAFORMAT_14P wrong pixeltype 0x"},
        {0x200,
         {pt::Mono10p, pt::BayerRGB10p},
         18,
         18,
         "QVR_CLHS_DATAFORMAT_10P wrong pixeltype 0x"},
        {0x201,
         {pt::Mono12p, pt::BayerRGB12p},
         18,
         18,
         "QVR_CLHS_DATAFORMAT_12P wrong pixeltype 0x"},
        {0x202,
         {pt::Mono14p, pt::BayerRGB14p},
         18,
         18,
         "QVR_CLHS_DATAFORMAT_14P wrong pixeltype 0x"},
        {0x003, {}, 0, 0, "transferpar.DataFormat 0x3 not supported"},
        {0x103, {}, 0, 0, "transferpar.DataFormat 0x103 not supported"},
        {0x300, {}, 0, 0, "transferpar.DataFormat 0x300 not supported"},
    };
    for (const Row& row : rows) {
        // 12 rows, 14 types and two alignments make 336 runs, each on a fresh camera.
        for (std::uint32_t type : all_types) {
            for (bool lsb : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << std::hex << "DataFormat 0x" << row.format << " pixel type 0x"
                             << type << (lsb ? " LSB" : " MSB"));
                use_camera(camera_with(type, lsb));
                entry->transfer.DataFormat = kStartFormat;
                set_codes(kStartCode);
                const bool accepted =
                    std::find(row.accepts.begin(), row.accepts.end(), type) != row.accepts.end();
                const std::uint32_t code = lsb ? row.code_lsb : row.code_msb;
                // A refusal returns 0xA0332001 and changes neither the DataFormat nor the ports'
                // codes; an acceptance writes both.
                EXPECT_EQ(set_format_only(row.format), accepted ? QVR_NOERROR : 0xA0332001u);
                EXPECT_EQ(entry->transfer.DataFormat, accepted ? row.format : kStartFormat);
                EXPECT_EQ(port(0).format_code, accepted ? code : kStartCode);
                EXPECT_EQ(port(1).format_code, accepted ? code : kStartCode);
                if (!accepted) {
                    EXPECT_TRUE(logged(row.refusal)) << row.refusal;
                }
            }
        }
    }
    // The refusal names the camera's pixel type.
    use_camera(camera_with(pt::Mono16));
    EXPECT_EQ(set_format_only(QVR_CLHS_DATAFORMAT_12P), 0xA0332001u);
    EXPECT_TRUE(logged("QVR_CLHS_DATAFORMAT_12P wrong pixeltype 0x1100007"));
}

// Setting the DataFormat the entry already has sends nothing to the camera; a fresh entry starts
// at 1x16.
TEST_F(TransferParameters, DataFormatZeroAgainDoesNotAskTheCamera) {
    use_camera(camera_with(pt::Mono12p));
    ASSERT_EQ(entry->transfer.DataFormat, QVR_CLHS_DATAFORMAT_1x16);
    port().clear_accesses();
    EXPECT_EQ(set_format_only(QVR_CLHS_DATAFORMAT_1x16), QVR_NOERROR);
    EXPECT_TRUE(port().accesses().empty());

    // Back to 0 from a packed format: the post-arm setup asks the camera.
    ASSERT_EQ(set_format_only(QVR_CLHS_DATAFORMAT_12P), QVR_NOERROR);
    EXPECT_EQ(port().format_code, 2u);
    EXPECT_TRUE(port().accesses().empty()) << "a packed format needs no command";
    // The accesses were cleared only once, above, so they stay empty through the packed format;
    // only the return to 1x16, which runs the post-arm setup again, adds any.
    EXPECT_EQ(set_format_only(QVR_CLHS_DATAFORMAT_1x16), QVR_NOERROR);
    EXPECT_FALSE(port().accesses().empty());
    EXPECT_EQ(port().format_code, 0u);
}

TEST_F(TransferParameters, NewDataFormatNeverKeepsTheOldCodeWhenTheAlignmentQueryFails) {
    // 8-bit data widened for DataFormat 2, then 1x8 asked for while the
    // camera refuses the alignment query: the ports must copy 8 bits again.
    use_camera(camera_with(pt::Mono8, true));
    ASSERT_EQ(set_format_only(QVR_CLHS_DATAFORMAT_8_16), QVR_NOERROR);
    ASSERT_EQ(port(1).format_code, 17u);
    // The fault is on the alignment query, yet the format change still succeeds, and the ports get
    // the 1x8 code instead of keeping 17.
    camera->fault("error word=0x80001005 cmd=0x0915 times=0");
    EXPECT_EQ(set_format_only(QVR_CLHS_DATAFORMAT_1x8), QVR_NOERROR);
    EXPECT_EQ(port(0).format_code, 1u);
    EXPECT_EQ(port(1).format_code, 1u);

    // Packed data passed on packed, then 1x16 asked for: the same.
    use_camera(camera_with(pt::Mono10p));
    ASSERT_EQ(set_format_only(QVR_CLHS_DATAFORMAT_10P), QVR_NOERROR);
    camera->fault("error word=0x80001005 cmd=0x0915 times=0");
    EXPECT_EQ(set_format_only(QVR_CLHS_DATAFORMAT_1x16), QVR_NOERROR);
    EXPECT_EQ(port(0).format_code, 0u);
}

// ---- the block ---------------------------------------------------------------

TEST_F(TransferParameters, GetCopiesAtMostTheBlockAndShowsTheCorrectionBits) {
    // action_flag carries correction bits that Get ORs into Transmit: 0x1 | 0x10000100 gives
    // 0x10000101.
    entry->transfer = {QVR_CLHS_DATAFORMAT_12P, 0x1};
    entry->action_flag = 0x10000100;
    std::uint8_t buffer[16];
    std::memset(buffer, 0x55, sizeof buffer);
    // A 4-byte buffer receives only DataFormat; the 0x55 fill shows that the byte after it is
    // untouched.
    ASSERT_EQ(clhs::get_transfer_parameters(library, entry->handle, buffer, 4), QVR_NOERROR);
    EXPECT_EQ(t::get_u32(buffer), QVR_CLHS_DATAFORMAT_12P);
    EXPECT_EQ(buffer[4], 0x55) << "only DataFormat";
    std::memset(buffer, 0x55, sizeof buffer);
    // A 16-byte buffer still receives only 8 bytes: the DataFormat and Transmit words.
    ASSERT_EQ(clhs::get_transfer_parameters(library, entry->handle, buffer, 16), QVR_NOERROR);
    EXPECT_EQ(t::get_u32(buffer + 4), 0x10000101u);
    EXPECT_EQ(buffer[8], 0x55) << "8 bytes at most";
    EXPECT_TRUE(logged("Get_Transfer_Parameters: add action_flag Transmit 0x10000101"));
}

TEST_F(TransferParameters, FourBytesChangeOnlyTheDataFormat) {
    use_camera(camera_with(pt::Mono12p));
    // The first call turns on offset correction and prepares its buffer once; the log count taken
    // here shows that the 4-byte call below does not prepare it again.
    ASSERT_EQ(set(QVR_CLHS_DATAFORMAT_1x16, 0x101), QVR_NOERROR);
    ASSERT_EQ(entry->action_flag, 0x100u);
    const int prepared = log_count("grabber_action_actual_size(64,32) done");
    EXPECT_EQ(set_format_only(QVR_CLHS_DATAFORMAT_12P), QVR_NOERROR);
    EXPECT_EQ(entry->transfer.DataFormat, QVR_CLHS_DATAFORMAT_12P);
    EXPECT_EQ(port().format_code, 2u);
    EXPECT_EQ(entry->action_flag, 0x100u);
    EXPECT_EQ(log_count("grabber_action_actual_size(64,32) done"), prepared);
}

TEST_F(TransferParameters, UnknownHandleAndUnavailableDevice) {
    std::uint32_t block[2] = {0, 1};
    // An unknown handle returns 0x80332006 before anything is logged; an entry flagged not
    // available returns 0x80332015 and logs a line.
    EXPECT_EQ(clhs::get_transfer_parameters(library, 0x9999, block, 8), 0x80332006u);
    EXPECT_EQ(clhs::set_transfer_parameters(library, 0x9999, block, 8), 0x80332006u);
    EXPECT_FALSE(logged("Transfer_Parameters")) << "no log for an unknown handle";
    entry->entry_flags |= clhs::ENTRY_NOT_AVAILABLE;
    EXPECT_EQ(clhs::get_transfer_parameters(library, entry->handle, block, 8), 0x80332015u);
    EXPECT_EQ(clhs::set_transfer_parameters(library, entry->handle, block, 8), 0x80332015u);
    EXPECT_TRUE(logged("Get_Transfer_Parameters: device not avaiable"));
    EXPECT_TRUE(logged("Set_Transfer_Parameters: device not avaiable"));
}

// ---- correction bits of Transmit -------------------------------------------------

TEST_F(TransferParameters, TransmitSwitchesTheOffsetCorrection) {
    // On: a calc_buffer of the actual size.
    ASSERT_EQ(set(0, 0x101), QVR_NOERROR);
    // Transmit 0x101 sets action_flag 0x100 and allocates a calc buffer of the actual 64 x 32
    // size.
    EXPECT_EQ(entry->action_flag, 0x100u);
    EXPECT_TRUE(correction().has_calc_buffer());
    EXPECT_EQ(correction().calc_width(), 64);
    EXPECT_EQ(correction().calc_height(), 32);
    EXPECT_EQ(log_count("grabber_action_actual_size(64,32) done"), 1);
    // The same bits again change nothing.
    ASSERT_EQ(set(0, 0x101), QVR_NOERROR);
    // Repeating the same bits leaves the count at 1, so the buffer is not prepared again.
    EXPECT_EQ(log_count("grabber_action_actual_size(64,32) done"), 1);
    // No bits above the low byte: every correction off.
    ASSERT_EQ(set(0, 0x1), QVR_NOERROR);
    // Transmit 0x1 has no bits above the low byte, and that clears action_flag.
    EXPECT_EQ(entry->action_flag, 0u);
    EXPECT_TRUE(logged("Set_Transfer_Parameters: entry->action_flag cleared"));
    // Free: the buffers go and action_flag stays 0.
    ASSERT_EQ(set(0, 0x101), QVR_NOERROR);
    // 0x801 after 0x101 frees the buffers and leaves action_flag at 0.
    ASSERT_EQ(set(0, 0x801), QVR_NOERROR);
    EXPECT_EQ(entry->action_flag, 0u);
    EXPECT_FALSE(correction().has_calc_buffer());
    EXPECT_TRUE(logged("grabber_action_free: entry->action_flag 0x"));
}

TEST_F(TransferParameters, OffsetImageLeavesOutTheMetaDataLine) {
    entry->meta_mode = 1;
    ASSERT_EQ(set(0, 0x101), QVR_NOERROR);
    // With meta data on, the last line is left out of the offset image, so 32 lines give 31.
    EXPECT_EQ(correction().calc_height(), 31);
}

TEST_F(TransferParameters, DefectListIsReadWhenAskedFor) {
    platform::create_folders(base + "/clhs");
    std::ofstream(base + "/clhs/20250003_calclist.defpix") << "10; 5\r\n20; 7\r\n";
    // The region is set to the whole 64 x 32 image, so both defects fall inside it.
    entry->roi[0] = 0;
    entry->roi[1] = 64;
    entry->roi[2] = 0;
    entry->roi[3] = 32;
    ASSERT_EQ(set(0, 0x40201), QVR_NOERROR);
    EXPECT_EQ(correction().calc_list_read_count(), 2u);
    EXPECT_EQ(correction().list_entries(clhs::DEFECT_ALL).size(), 2u);
    // After the read, GS_READ_LIST is cleared and GS_DEFECTS_VALID is set.
    EXPECT_EQ(entry->action_flag & (clhs::GS_READ_LIST | clhs::GS_DEFECTS_VALID),
              clhs::GS_DEFECTS_VALID);
}

TEST_F(TransferParameters, RefusedDataFormatKeepsTheNewCorrectionBits) {
    use_camera(camera_with(pt::Mono16));
    // The refused DataFormat still returns 0xA0332001, while the Transmit bits in the same block
    // are applied.
    EXPECT_EQ(set(QVR_CLHS_DATAFORMAT_12P, 0x101), 0xA0332001u);
    EXPECT_EQ(entry->transfer.DataFormat, QVR_CLHS_DATAFORMAT_1x16);
    EXPECT_EQ(entry->action_flag, 0x100u);
    EXPECT_TRUE(correction().has_calc_buffer());
}

} // namespace
} // namespace qvr::test
