// The correction of one camera as the driver entry uses it: preparation,
// averaging, subtraction with the timestamp areas kept, the offset image
// file, the defect list, every action_flag bit, and bad files.
#include "clhs/acquisition/gs_correction.h"

#include "clhs/acquisition/gs_offset_file.h"
#include "clhs/log/clhs_log.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "tests/support/alloc_count.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace qvr;
using namespace qvr::clhs;

namespace {

// Serial put in front of every file name, so named("calcpar.ini") ends in clhs/4711_calcpar.ini.
constexpr std::uint32_t kSerial = 4711;
// A file that opens but cannot be read: a folder of its name.
constexpr const char* kFolder = "<folder>";

// Scrambles x with multiplications and shifts, giving repeatable pixel values spread over the
// range without a random generator. Only that it is deterministic matters here.
std::uint32_t mix(std::uint32_t x) {
    x *= 0x9E3779B9u;
    x ^= x >> 15;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    return x;
}

// Pixels the subtraction gives back with the camera's values.
bool in_timestamp(int x, int y, int width, std::uint16_t mode) {
    if ((mode == 1 || mode == 2) && y == 0 && x < 14) {
        return true;
    }
    return (mode == 2 || mode == 3) && y < 8 && x >= 20 && x < std::min(width, 292);
}

// A "static" image: every frame the same, except its timestamp areas.
std::vector<std::uint16_t> static_frame(int width, int height, std::uint16_t mode, int frame) {
    std::vector<std::uint16_t> image(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto at = static_cast<std::uint32_t>(y * width + x);
            // Timestamp pixels change with `frame`. Every other pixel depends only on its index
            // and lies in 1500 to 3499, so averaging frames gives back that same value.
            image[at] = in_timestamp(x, y, width, mode)
                            ? static_cast<std::uint16_t>(mix(at * 977u + frame) & 0xFFFF)
                            : static_cast<std::uint16_t>(1500 + mix(at) % 2000);
        }
    }
    return image;
}

// A private application data folder with a log file, so that the tests can
// read what the correction logs.
class TestLog {
public:
    // Points QVR_COMMON_APPDATA at a new temporary folder, creates its qvr folder, and writes an
    // empty log named after the process id and a serial. Each TestLog therefore reads only its own
    // lines. The parameter file is read before init_logging, so its LOGGING mask applies from the
    // first line.
    TestLog() : dir_("gs-log") {
        // The counter is shared by every TestLog in the process, so two logs never get the same
        // file name.
        static int serial = 0;
        platform::set_env("QVR_COMMON_APPDATA", dir_.path());
        platform::create_folders(dir_.file("qvr"));
        module_ = "gstest-" + std::to_string(platform::current_process_id()) + "-" +
                  std::to_string(++serial);
        platform::write_file_atomic(platform::join_path(dir_.file("qvr"), module_ + ".log"), "");
        const std::string param = dir_.file("param.ini");
        platform::write_file_atomic(param, "LOGGING=0x40003\nLOGTHREAD=0\n");
        log_.get_logparam(param.c_str());
        log_.init_logging(module_.c_str());
    }
    ~TestLog() { log_.exit_logging(); }
    Cclhs_log* get() { return &log_; }
    std::string text() const {
        // A missing log reads as empty, so count then gives 0.
        return platform::read_file(platform::join_path(dir_.file("qvr"), module_ + ".log"))
            .value_or("");
    }
    int count(const std::string& what) const {
        const std::string t = text();
        int n = 0;
        // Each search restarts one character after the last find, so overlapping matches count:
        // "aa" occurs twice in "aaa".
        for (auto at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) {
            ++n;
        }
        return n;
    }

private:
    test_support::TempFolder dir_;
    std::string module_;
    Cclhs_log log_;
};

class GsCorrection : public ::testing::Test {
protected:
    // Each test gets its own temporary folder, and the clhs folder in it must exist before any
    // file is written there.
    void SetUp() override { platform::create_folders(clhs_folder()); }

    std::string clhs_folder() const { return dir_.file("clhs"); }
    std::string named(const char* name) const {
        return platform::join_path(clhs_folder(), std::to_string(kSerial) + "_" + name);
    }
    void write_param(const std::string& text) const {
        ASSERT_TRUE(platform::write_file_atomic(named("calcpar.ini"), text));
    }
    void write_list(const std::string& text) const {
        ASSERT_TRUE(platform::write_file_atomic(named("calclist.defpix"), text));
    }

    // The entry with an image of width x height and the full region.
    gs_entry entry(int width, int height, Cclhs_log* log = nullptr) {
        // action_flag points at the fixture's field, so bits the correction changes show in
        // flags(), and a test can change bits between calls.
        gs_entry e;
        e.action_flag = &action_flag_;
        e.act_width = static_cast<std::uint32_t>(width);
        e.act_height = static_cast<std::uint32_t>(height);
        e.serial = kSerial;
        e.roi_x0 = 0;
        e.roi_x1 = static_cast<std::uint16_t>(width);
        e.roi_y0 = 0;
        e.roi_y1 = static_cast<std::uint16_t>(height);
        e.base_folder = dir_.path();
        e.log = log;
        return e;
    }

    // Set_Image_Parameters and the preparation for the offset correction.
    void prepare(Cgs_correction& gs, const gs_entry& e) {
        // set_image_size comes before grabber_action_actual_size;
        // StrideNeverSetReadsLinesOfTheActualWidth shows that the second alone leaves line_stride
        // at 0.
        gs.set_image_size(e, static_cast<int>(e.act_width), static_cast<int>(e.act_height));
        gs.grabber_action_actual_size(e, static_cast<int>(e.act_width),
                                      static_cast<int>(e.act_height));
    }

    // Averages `n` static frames with subtraction asked for; returns the
    // next frame number.
    int average_static(Cgs_correction& gs, const gs_entry& e, int n) {
        // Frames 0 to n-1 feed the timestamp areas. While images are being summed, each must stay
        // exactly as the camera sent it.
        for (int k = 0; k < n; ++k) {
            auto image = static_frame(static_cast<int>(e.act_width), static_cast<int>(e.act_height),
                                      e.timestamp_mode, k);
            const auto camera = image;
            gs.correct_image(e, image);
            EXPECT_EQ(image, camera) << "image " << k << " passes unchanged while summed";
        }
        return n;
    }

    std::uint32_t flags() const { return action_flag_; }

    // Puts `text` at `path`; no file for nullptr, a folder for kFolder.
    static void place(const std::string& path, const char* text) {
        // remove_all runs first, so a folder or file left by an earlier case is gone before the
        // new case is placed.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        // The pointer is compared, not the text: only the kFolder constant itself makes a folder.
        if (text == kFolder) {
            ASSERT_TRUE(platform::create_folders(path));
        } else if (text != nullptr) {
            ASSERT_TRUE(platform::write_file_atomic(path, text));
        }
    }

    // The entry's base_folder; files the correction reads and writes sit in its clhs folder.
    test_support::TempFolder dir_{"gs-corr"};
    std::uint32_t action_flag_ = 0;
};

// ---- averaging and subtraction -------------------------------------------------

TEST_F(GsCorrection, StaticImageAveragedThenSubtractedLeavesTheOffsetOutsideTimestamps) {
    struct Case {
        int width, height;
        std::uint16_t mode;
    };
    // The cases cover every timestamp mode at a wide 2048, a width below 292 where the block ends
    // at the image edge, width 21 where the block is a single column, and heights of 9 and 12.
    const Case cases[] = {{2048, 10, 0}, {2048, 10, 1}, {2048, 10, 2}, {2048, 10, 3},
                          {100, 12, 3},  {100, 12, 2},  {300, 9, 1},   {21, 9, 2}};
    write_param("OFFSET=123\nAVG_NUMBER=5\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " mode " << c.mode);
        Cgs_correction gs;
        action_flag_ = GS_OFFSET | GS_AVERAGE | GS_SUBTRACT;
        gs_entry e = entry(c.width, c.height);
        e.timestamp_mode = c.mode;
        prepare(gs, e);
        ASSERT_EQ(gs.calc_offset(), 123);
        ASSERT_EQ(gs.calc_average_num(), 5);

        // The mean of the summed images, which the offset image holds.
        std::vector<std::uint32_t> mean(static_cast<std::size_t>(c.width) * c.height, 0);
        for (int k = 0; k < 5; ++k) {
            const auto f = static_frame(c.width, c.height, c.mode, k);
            for (std::size_t i = 0; i < f.size(); ++i) {
                mean[i] += f[i];
            }
        }
        for (auto& m : mean) {
            m /= 5;
        }

        int frame = average_static(gs, e, 5);
        // After AVG_NUMBER images GS_AVERAGE is cleared, but GS_OFFSET_VALID comes only with the
        // next image.
        EXPECT_EQ(flags() & GS_AVERAGE, 0u);
        EXPECT_EQ(flags() & GS_OFFSET_VALID, 0u);
        // The next image finishes the average: it becomes the offset image
        // (its timestamp areas too) and is corrected at once. Every image
        // after it keeps its own timestamp areas.
        for (int round = 0; round < 3; ++round, ++frame) {
            auto image = static_frame(c.width, c.height, c.mode, frame);
            const auto camera = image;
            gs.correct_image(e, image);
            EXPECT_NE(flags() & GS_OFFSET_VALID, 0u);
            int wrong = 0;
            for (int y = 0; y < c.height; ++y) {
                for (int x = 0; x < c.width; ++x) {
                    const std::size_t at = static_cast<std::size_t>(y) * c.width + x;
                    const std::uint16_t stamp =
                        round == 0 ? static_cast<std::uint16_t>(mean[at]) : camera[at];
                    const std::uint16_t want = in_timestamp(x, y, c.width, c.mode) ? stamp : 123;
                    // All wrong pixels are counted, but only the first five are reported.
                    if (image[at] != want && wrong++ < 5) {
                        ADD_FAILURE() << "pixel " << x << "," << y << " is " << image[at]
                                      << ", wanted " << want;
                    }
                }
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

// Without Set_Image_Parameters the line stride is 0, and lines must still be read at the actual
// width of 64. The file sets no OFFSET, so the default 300 is expected.
TEST_F(GsCorrection, StrideNeverSetReadsLinesOfTheActualWidth) {
    // An open whose parameter file switches the correction on prepares it
    // before any Set_Image_Parameters: no line stride, no scratch image.
    write_param("AVG_NUMBER=3\n");
    Cgs_correction gs;
    action_flag_ = GS_OFFSET | GS_AVERAGE | GS_SUBTRACT;
    gs_entry e = entry(64, 16);
    e.timestamp_mode = 2;
    gs.grabber_action_actual_size(e, 64, 16);
    ASSERT_EQ(gs.line_stride(), 0);
    const int frame = average_static(gs, e, 3);
    auto finishing = static_frame(64, 16, 2, frame);
    gs.correct_image(e, finishing);
    auto image = static_frame(64, 16, 2, frame + 1);
    const auto camera = image;
    gs.correct_image(e, image);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 64; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * 64 + x;
            ASSERT_EQ(image[at], in_timestamp(x, y, 64, 2) ? camera[at] : 300) << x << "," << y;
        }
    }
}

TEST_F(GsCorrection, SubtractionClampsToSixteenBits) {
    // With AVG_NUMBER=1 the image of 1000s completes the average; OFFSET=0 makes the result simply
    // the image minus 1000.
    write_param("AVG_NUMBER=1\nOFFSET=0\n");
    Cgs_correction gs;
    action_flag_ = GS_OFFSET | GS_AVERAGE | GS_SUBTRACT;
    const gs_entry e = entry(32, 2);
    prepare(gs, e);
    std::vector<std::uint16_t> dark(64, 1000);
    gs.correct_image(e, dark);
    // Finishing the average turns this image into the offset image, zero after the subtraction.
    std::vector<std::uint16_t> first(64, 7);
    gs.correct_image(e, first);
    EXPECT_EQ(first, std::vector<std::uint16_t>(64, 0));
    std::vector<std::uint16_t> image(64);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint16_t>(i * 1000); // 0 ... 63000
    }
    auto expected = image;
    for (auto& p : expected) {
        // The subtraction is done in int and clamped at 0: pixel 0 and pixel 1 become 0, pixel 63
        // becomes 62000.
        p = static_cast<std::uint16_t>(std::max(0, p - 1000));
    }
    gs.correct_image(e, image);
    EXPECT_EQ(image, expected);
}

TEST_F(GsCorrection, SubtractionAfterAnInterruptedAverageUsesTheSumsAsTheyAre) {
    // A valid offset image of 1000s; a new average is begun and broken off
    // by clearing the offset bit, which forgets the count but leaves the sums
    // (80000, beyond 16 bits) with the offset image still marked valid.
    write_param("AVG_NUMBER=3\n");
    Cgs_correction gs;
    action_flag_ = GS_OFFSET | GS_AVERAGE | GS_SUBTRACT;
    const gs_entry e = entry(40, 2);
    prepare(gs, e);
    // Four images with AVG_NUMBER=3: three are summed and the fourth finishes the average, leaving
    // an offset image of 1000s.
    for (int k = 0; k < 4; ++k) {
        std::vector<std::uint16_t> image(80, 1000);
        gs.correct_image(e, image);
    }
    ASSERT_EQ(flags(), GS_OFFSET | GS_SUBTRACT | GS_OFFSET_VALID);
    action_flag_ |= GS_AVERAGE;
    for (int k = 0; k < 2; ++k) {
        std::vector<std::uint16_t> image(80, 40000);
        gs.correct_image(e, image);
    }
    // With GS_OFFSET cleared, the next image passes unchanged but resets the average count, as
    // average_count shows.
    action_flag_ &= ~GS_OFFSET;
    std::vector<std::uint16_t> passing(80, 1);
    gs.correct_image(e, passing);
    EXPECT_EQ(gs.average_count(), 0);
    action_flag_ = GS_OFFSET | GS_SUBTRACT | GS_OFFSET_VALID;
    std::vector<std::uint16_t> image(80, 50000);
    image[0] = 65535;
    // 65535 - 80000 + 300 is also below zero and gives 0, so the top value does not wrap.
    gs.correct_image(e, image);
    EXPECT_EQ(image, std::vector<std::uint16_t>(80, 0)); // 50000 - 80000 + 300, limited
}

TEST_F(GsCorrection, RunningAverageShowsTheMeanSoFar) {
    // GS_RUNNING_AVERAGE replaces each image with the mean of the images so far, and GS_AVERAGE
    // clears after the sixth image.
    write_param("AVG_NUMBER=6\n");
    Cgs_correction gs;
    action_flag_ = GS_OFFSET | GS_AVERAGE | GS_RUNNING_AVERAGE;
    const gs_entry e = entry(40, 4);
    prepare(gs, e);
    std::uint32_t sum0 = 0;
    for (int k = 0; k < 6; ++k) {
        // Pixel i of image k is 100 + 7 i + 30 k; the mean of k+1 images is
        // 100 + 7 i + 15 k; pixel 0 gets an odd sum to show the division rounds down.
        std::vector<std::uint16_t> image(160);
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<std::uint16_t>(100 + 7 * i + 30 * k);
        }
        image[0] = static_cast<std::uint16_t>(k == 0 ? 1 : 2);
        sum0 += image[0];
        gs.correct_image(e, image);
        // Pixel 0 sums 1, 3, 5 and so on: for k = 1, 3 / 2 = 1.
        EXPECT_EQ(image[0], sum0 / static_cast<std::uint32_t>(k + 1));
        for (std::size_t i = 1; i < image.size(); ++i) {
            ASSERT_EQ(image[i], 100 + 7 * i + 15 * k) << "image " << k << " pixel " << i;
        }
    }
    EXPECT_EQ(flags() & GS_AVERAGE, 0u);
}

TEST_F(GsCorrection, DoubleImageAveragesAndCorrectsBothHalves) {
    write_param("AVG_NUMBER=4\nOFFSET=50\n");
    Cgs_correction gs;
    action_flag_ = GS_OFFSET | GS_AVERAGE | GS_SUBTRACT;
    gs_entry e = entry(48, 20);
    // double_image_mode 1 treats the 20 lines as two images of 10 lines, each averaged and
    // corrected on its own.
    e.double_image_mode = 1;
    prepare(gs, e);
    // The halves differ from each other but not from frame to frame.
    auto frame = [] {
        std::vector<std::uint16_t> image(48 * 20);
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<std::uint16_t>((i < 48 * 10 ? 2000 : 9000) +
                                                  mix(static_cast<std::uint32_t>(i)) % 500);
        }
        return image;
    };
    for (int k = 0; k < 4; ++k) {
        auto image = frame();
        gs.correct_image(e, image);
    }
    for (int k = 4; k < 6; ++k) {
        auto image = frame();
        gs.correct_image(e, image);
        // After four summed images, every later frame equals the offset image, so only the 50
        // offset is left.
        EXPECT_EQ(image, std::vector<std::uint16_t>(48 * 20, 50)) << "image " << k;
    }
    // The sums of each half went to their own half of calc_buffer.
    const auto sums = gs.calc_buffer_copy();
    const auto f = frame();
    EXPECT_EQ(sums[5], f[5]);
    EXPECT_EQ(sums[48 * 10 + 5], f[48 * 10 + 5]);
}

TEST_F(GsCorrection, OneMetadataLineStaysOutOfTheOffsetImage) {
    // With one metadata line the buffer is prepared one line short; the last
    // line is never overwritten and the saved image can be loaded again.
    write_param("AVG_NUMBER=2\nOFFSET=10\n");
    Cgs_correction gs;
    action_flag_ = GS_OFFSET | GS_AVERAGE;
    const gs_entry e = entry(32, 9);
    gs.set_image_size(e, 32, 9);
    gs.grabber_action_actual_size(e, 32, 8);
    for (int k = 0; k < 2; ++k) {
        auto image = static_frame(32, 9, 0, k);
        gs.correct_image(e, image);
    }
    std::vector<std::uint16_t> image(32 * 9, 1);
    std::fill(image.begin() + 32 * 8, image.end(), 0xABCD); // the metadata line
    action_flag_ |= GS_SAVE;
    gs.correct_image(e, image); // finishes the average and saves it
    const auto offset_image = static_frame(32, 9, 0, 0);
    // Frames 0 and 1 in mode 0 are the same, so the finished offset image equals frame 0 on the
    // first 8 lines.
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 32 * 8, offset_image.begin()));
    EXPECT_EQ(std::vector<std::uint16_t>(image.begin() + 32 * 8, image.end()),
              std::vector<std::uint16_t>(32, 0xABCD));

    Cgs_correction reopened;
    action_flag_ = GS_OFFSET | GS_LOAD | GS_SUBTRACT;
    reopened.set_image_size(e, 32, 9);
    reopened.grabber_action_actual_size(e, 32, 8);
    // The saved 32x8 image loads for an actual size of 32x8: GS_LOAD is cleared and
    // GS_OFFSET_VALID set.
    EXPECT_EQ(flags() & (GS_LOAD | GS_OFFSET_VALID), GS_OFFSET_VALID);
}

// ---- the offset image file -------------------------------------------------------

TEST_F(GsCorrection, SavedOffsetImageReloadsToTheSameResult) {
    write_param("AVG_NUMBER=4\nOFFSET=200\n");
    const gs_entry e = entry(80, 12);
    Cgs_correction first;
    action_flag_ = GS_OFFSET | GS_AVERAGE | GS_SUBTRACT;
    prepare(first, e);
    // Not static: the offset image is a real mean with remainders.
    for (int k = 0; k < 4; ++k) {
        std::vector<std::uint16_t> image(80 * 12);
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<std::uint16_t>(
                1000 + mix(static_cast<std::uint32_t>(i * 4 + k)) % 3000);
        }
        first.correct_image(e, image);
    }
    auto finishing = static_frame(80, 12, 0, 9);
    first.correct_image(e, finishing);
    // GS_SAVE with a valid offset image writes it, and the bit is cleared once the file is
    // written.
    action_flag_ |= GS_SAVE;
    auto probe = static_frame(80, 12, 0, 10);
    first.correct_image(e, probe);
    EXPECT_EQ(flags() & GS_SAVE, 0u);
    ASSERT_TRUE(platform::file_exists(named("calcima.b16")));
    // A 128-byte header plus 2 bytes per pixel: 128 + 80 * 12 * 2 = 2048 bytes.
    EXPECT_EQ(platform::file_size(named("calcima.b16")), 128u + 80u * 12u * 2u);

    Cgs_correction second;
    action_flag_ = GS_OFFSET | GS_SUBTRACT | GS_LOAD;
    prepare(second, e);
    EXPECT_EQ(flags() & (GS_LOAD | GS_OFFSET_VALID), GS_OFFSET_VALID);
    EXPECT_EQ(second.calc_buffer_copy(), first.calc_buffer_copy());
    auto again = static_frame(80, 12, 0, 10);
    second.correct_image(e, again);
    // The same calc_buffer gives the same result for the same frame.
    EXPECT_EQ(again, probe);
}

TEST_F(GsCorrection, SaveWhileAveragingWritesTheCurrentImage) {
    // GS_SAVE during averaging writes the current image as the camera sent it, and averaging goes
    // on afterwards.
    write_param("AVG_NUMBER=10\n");
    Cgs_correction gs;
    action_flag_ = GS_OFFSET | GS_AVERAGE | GS_SAVE;
    const gs_entry e = entry(30, 7);
    prepare(gs, e);
    auto image = static_frame(30, 7, 0, 0);
    gs.correct_image(e, image);
    EXPECT_EQ(flags() & GS_SAVE, 0u);
    std::vector<std::uint16_t> back(30 * 7);
    ASSERT_EQ(read_offset_image_pixels(named("calcima.b16"), 30, 7, back), QVR_NOERROR);
    EXPECT_EQ(back, image);
    EXPECT_NE(flags() & GS_AVERAGE, 0u);
}

TEST_F(GsCorrection, OffsetImageOfAnotherSizeIsNotLoaded) {
    // An empty parameter file leaves the defaults in place. The stored 64x64 image does not match
    // the 64x63 entry, so GS_LOAD stays set without GS_OFFSET_VALID, and the size is logged once.
    write_param("");
    std::vector<std::uint16_t> pixels(64 * 64, 5);
    ASSERT_EQ(write_offset_image(named("calcima.b16"), 64, 64, pixels), QVR_NOERROR);
    TestLog log;
    Cgs_correction gs;
    action_flag_ = GS_OFFSET | GS_LOAD | GS_SUBTRACT;
    const gs_entry e = entry(64, 63, log.get());
    prepare(gs, e);
    EXPECT_EQ(flags() & (GS_LOAD | GS_OFFSET_VALID), GS_LOAD);
    EXPECT_EQ(
        log.count("GlobalShutter: err 0x0 or wrong size 64x64 found in " + named("calcima.b16")),
        1);
    // The right size loads.
    const gs_entry square = entry(64, 64, log.get());
    prepare(gs, square);
    EXPECT_EQ(flags() & (GS_LOAD | GS_OFFSET_VALID), GS_OFFSET_VALID);
    EXPECT_EQ(gs.calc_buffer_copy(), std::vector<std::uint32_t>(64 * 64, 5));
}

TEST_F(GsCorrection, BadOffsetImageFilesChangeNothing) {
    // A valid offset image is in use; a load that fails keeps it and its bit.
    write_param("AVG_NUMBER=1\nOFFSET=40\n");
    const gs_entry e = entry(20, 10);
    std::vector<std::uint16_t> good(200, 100);
    ASSERT_EQ(write_offset_image(dir_.file("good.b16"), 20, 10, good), QVR_NOERROR);
    const std::string good_bytes = *platform::read_file(dir_.file("good.b16"));
    // The same file with its first byte changed.
    std::string no_magic = good_bytes;
    no_magic[0] = 'X';
    struct Case {
        const char* name;
        bool exists;
        std::string bytes;
    };
    const Case cases[] = {
        {"missing", false, ""},
        {"empty", true, ""},
        {"199 bytes", true, good_bytes.substr(0, 199)},
        {"no magic", true, no_magic},
        {"cut short", true, good_bytes.substr(0, good_bytes.size() - 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cgs_correction gs;
        action_flag_ = GS_OFFSET | GS_AVERAGE | GS_SUBTRACT;
        prepare(gs, e);
        std::vector<std::uint16_t> image(200, 1000);
        // With AVG_NUMBER=1, the first image is summed and the second finishes the average, giving
        // an offset image of 1000s.
        gs.correct_image(e, image); // sums
        gs.correct_image(e, image); // finishes: offset image of 1000s
        ASSERT_NE(flags() & GS_OFFSET_VALID, 0u);
        const auto offset_image = gs.calc_buffer_copy();

        platform::remove_file(named("calcima.b16"));
        if (c.exists) {
            ASSERT_TRUE(platform::write_file_atomic(named("calcima.b16"), c.bytes));
        }
        action_flag_ |= GS_LOAD;
        gs.grabber_action_actual_size(e, 20, 10);
        // After each bad load both bits stay set, the buffer is unchanged, and 1010 - 1000 + 40
        // gives 50.
        EXPECT_EQ(flags() & (GS_LOAD | GS_OFFSET_VALID), GS_LOAD | GS_OFFSET_VALID);
        EXPECT_EQ(gs.calc_buffer_copy(), offset_image);
        std::vector<std::uint16_t> next(200, 1010);
        gs.correct_image(e, next);
        EXPECT_EQ(next, std::vector<std::uint16_t>(200, 50));
    }
}

TEST_F(GsCorrection, FailedSaveIsReportedAsAnError) {
    // A relative CALC_IMA_NAME is placed under the clhs folder. Its folders do not exist, so the
    // write fails: the error word is logged, no success line appears, and GS_SAVE is still
    // cleared.
    write_param("AVG_NUMBER=1\nCALC_IMA_NAME=no/such/folder/image.b16\n");
    TestLog log;
    Cgs_correction gs;
    action_flag_ = GS_OFFSET | GS_AVERAGE;
    const gs_entry e = entry(16, 4, log.get());
    prepare(gs, e);
    std::vector<std::uint16_t> image(64, 9);
    gs.correct_image(e, image);
    gs.correct_image(e, image);
    action_flag_ |= GS_SAVE;
    gs.correct_image(e, image);
    EXPECT_EQ(flags() & GS_SAVE, 0u);
    const std::string path = platform::join_path(clhs_folder(), "no/such/folder/image.b16");
    EXPECT_EQ(log.count("GlobalShutter: err 0xa0000004 writing file " + path), 1);
    EXPECT_EQ(log.count("calc_buffer saved to"), 0);
}

// ---- the calculation parameter file ---------------------------------------------------

TEST_F(GsCorrection, CalculationParametersAndNames) {
    const std::string list_default = named("calclist.defpix");
    const std::string image_default = named("calcima.b16");
    struct Case {
        const char* name;
        const char* text; // nullptr: no file
        ErrorWord word;
        std::int32_t offset, average;
        std::string list, image;
    };
    // The defaults are offset 300, average 500 and the two named() files. Hexadecimal values are
    // read, averages are capped at 65535, negative values are kept, and "//" starts a comment.
    // Only the first occurrence of a key counts, and unreadable lines are skipped. A relative name
    // is joined to the clhs folder, an absolute one is kept, and words after the name are dropped.
    const Case cases[] = {
        {"no file", nullptr, QVR_ERROR_PARAMFILE_FILEACCESS, 300, 500, list_default, image_default},
        {"a folder in its place", kFolder, QVR_ERROR_PARAMFILE_FILEACCESS, 300, 500, list_default,
         image_default},
        {"offset with a comment", "OFFSET=100 // dark level\n", 0, 100, 500, list_default,
         image_default},
        {"hexadecimal average", "AVG_NUMBER=0X20\n", 0, 300, 32, list_default, image_default},
        {"average limited", "AVG_NUMBER=70000\n", 0, 300, 65535, list_default, image_default},
        {"hexadecimal average limited", "avg_number=0x10000\n", 0, 300, 65535, list_default,
         image_default},
        {"lower case keys", "offset=0x10\navg_number=7\n", 0, 16, 7, list_default, image_default},
        {"negative values", "OFFSET=-5\nAVG_NUMBER=-1\n", 0, -5, -1, list_default, image_default},
        {"first occurrence counts", "OFFSET=1\nOFFSET=2\n", 0, 1, 500, list_default, image_default},
        {"comment line", "// OFFSET=5\nAVG_NUMBER=8 // OFFSET=6\n", 0, 300, 8, list_default,
         image_default},
        {"garbage lines", "\x01\x02 nonsense ===\n\nOFFSET=abc\nAVG_NUMBER=\n", 0, 300, 500,
         list_default, image_default},
        {"names keep their letters, bare names lie beside the file",
         "Calc_List_Name= My.defpix\nCALC_IMA_NAME=/Abs/Path/Img.b16 trailing\n", 0, 300, 500,
         platform::join_path(clhs_folder(), "My.defpix"), "/Abs/Path/Img.b16"},
        {"a name key without a word", "CALC_LIST_NAME=\nOFFSET=3\n", 0, 3, 500, list_default,
         image_default},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        place(named("calcpar.ini"), c.text);
        Cgs_correction gs;
        // A file-access error is returned only when the file is missing or cannot be read. A file
        // without any valid key gives 0.
        EXPECT_EQ(gs.get_calc_param(entry(8, 8)), c.word);
        EXPECT_EQ(gs.calc_offset(), c.offset);
        EXPECT_EQ(gs.calc_average_num(), c.average);
        EXPECT_EQ(gs.calc_list_filename(), c.list);
        EXPECT_EQ(gs.calc_ima_filename(), c.image);
    }
}

TEST_F(GsCorrection, EveryPreparationStartsFromTheDefaults) {
    write_param("OFFSET=9\nAVG_NUMBER=9\nCALC_IMA_NAME=other.b16\n");
    Cgs_correction gs;
    action_flag_ = GS_OFFSET;
    const gs_entry e = entry(8, 8);
    prepare(gs, e);
    EXPECT_EQ(gs.calc_offset(), 9);
    EXPECT_EQ(gs.calc_ima_filename(), platform::join_path(clhs_folder(), "other.b16"));
    platform::remove_file(named("calcpar.ini"));
    // A preparation without the file brings back every default, so nothing carries over from the
    // one before.
    gs.grabber_action_actual_size(e, 8, 8);
    EXPECT_EQ(gs.calc_offset(), 300);
    EXPECT_EQ(gs.calc_average_num(), 500);
    EXPECT_EQ(gs.calc_ima_filename(), named("calcima.b16"));
}

TEST(GsActionFlag, TransmitBringsBits8To27) {
    struct Case {
        std::uint32_t flag, transmit, expected;
    };
    // Bits 8 to 27 come from Transmit, while the flag keeps its own low eight bits and top four
    // bits. For example, 0x30001100 with 0x0000A201 keeps 0x30000000 and 0x00, takes 0xA200, and
    // gives 0x3000A200.
    const Case cases[] = {
        {0, 0x101, 0x100},
        {0x30001100, 0x0000A201, 0x3000A200}, // library bits stay, the rest is replaced
        {0x000000FF, 0xFFFFFFFF, 0x0FFFFFFF}, // Transmit never brings the top four bits
        {0x10042300, 0x1, 0x10000000},
    };
    for (const Case& c : cases) {
        std::uint32_t flag = c.flag;
        gs_action_flag_take_transmit(flag, c.transmit);
        EXPECT_EQ(flag, c.expected) << std::hex << c.flag << " " << c.transmit;
    }
}

// ---- action_flag -----------------------------------------------------------------------

TEST_F(GsCorrection, AverageBitClearsWhenTheCountIsReached) {
    struct Case {
        const char* text;
        int images;
        bool cleared_after; // after `images` images
    };
    // GS_AVERAGE clears after exactly AVG_NUMBER images. With 0 or a negative value it never
    // clears, yet all 20 images are still counted.
    const Case cases[] = {
        {"AVG_NUMBER=3\n", 2, false},  {"AVG_NUMBER=3\n", 3, true},    {"AVG_NUMBER=1\n", 1, true},
        {"AVG_NUMBER=0\n", 20, false}, {"AVG_NUMBER=-4\n", 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.text << c.images);
        write_param(c.text);
        Cgs_correction gs;
        action_flag_ = GS_OFFSET | GS_AVERAGE;
        const gs_entry e = entry(16, 2);
        prepare(gs, e);
        for (int k = 0; k < c.images; ++k) {
            std::vector<std::uint16_t> image(32, 10);
            gs.correct_image(e, image);
        }
        EXPECT_EQ(gs.average_count(), c.images);
        EXPECT_EQ((flags() & GS_AVERAGE) == 0, c.cleared_after);
    }
}

TEST_F(GsCorrection, OffsetBitsWithoutTheirConditionsLeaveImagesAlone) {
    write_param("AVG_NUMBER=1\n");
    const gs_entry e = entry(16, 4);
    struct Case {
        const char* name;
        std::uint32_t flag;
    };
    const Case cases[] = {
        {"subtract before an offset image exists", GS_OFFSET | GS_SUBTRACT},
        {"valid offset image without subtract", GS_OFFSET | GS_OFFSET_VALID},
        {"subtract without the offset bit", GS_SUBTRACT | GS_OFFSET_VALID},
        {"averaging without the offset bit", GS_AVERAGE | GS_RUNNING_AVERAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cgs_correction gs;
        // Each case is first prepared with GS_OFFSET alone, so a buffer exists. Then one condition
        // is left out: images, flag and average count must all stay unchanged.
        action_flag_ = GS_OFFSET;
        prepare(gs, e);
        action_flag_ = c.flag;
        for (int k = 0; k < 3; ++k) {
            auto image = static_frame(16, 4, 0, k);
            const auto camera = image;
            gs.correct_image(e, image);
            EXPECT_EQ(image, camera);
        }
        EXPECT_EQ(action_flag_, c.flag);
        EXPECT_EQ(gs.average_count(), 0);
    }
}

TEST_F(GsCorrection, NewBufferOnlyForANewSize) {
    write_param("AVG_NUMBER=1\n");
    Cgs_correction gs;
    action_flag_ = GS_OFFSET | GS_AVERAGE;
    const gs_entry e = entry(16, 4);
    prepare(gs, e);
    std::vector<std::uint16_t> image(64, 10);
    gs.correct_image(e, image);
    gs.correct_image(e, image);
    ASSERT_NE(flags() & GS_OFFSET_VALID, 0u);
    // The same size keeps the offset image and its valid bit. At 16x3, the 48 entries are zeroed
    // and GS_OFFSET_VALID is cleared.
    gs.grabber_action_actual_size(e, 16, 4); // same size: kept
    EXPECT_NE(flags() & GS_OFFSET_VALID, 0u);
    EXPECT_EQ(gs.calc_buffer_copy(), std::vector<std::uint32_t>(64, 10));
    gs.grabber_action_actual_size(e, 16, 3); // new size: zeroed, not valid
    EXPECT_EQ(flags() & GS_OFFSET_VALID, 0u);
    EXPECT_EQ(gs.calc_buffer_copy(), std::vector<std::uint32_t>(48, 0));
}

TEST_F(GsCorrection, FreeClearsTheFlagAndTheBuffers) {
    write_list("3; 3\n");
    Cgs_correction gs;
    action_flag_ = GS_OFFSET | GS_DEFECT_LIST | GS_READ_LIST | GS_DEFECT_APPLY | GS_SUBTRACT;
    const gs_entry e = entry(16, 8);
    gs.read_list(e);
    prepare(gs, e);
    ASSERT_TRUE(gs.has_calc_buffer());
    ASSERT_NE(flags() & GS_DEFECTS_VALID, 0u);
    gs.grabber_action_free(e);
    EXPECT_EQ(flags(), 0u);
    EXPECT_FALSE(gs.has_calc_buffer());
    EXPECT_TRUE(gs.list_entries(DEFECT_ALL).empty());
    // Nothing is corrected afterwards, even when the caller sets bits again.
    action_flag_ = GS_OFFSET | GS_SUBTRACT | GS_DEFECT_LIST | GS_DEFECT_APPLY;
    auto image = static_frame(16, 8, 0, 0);
    const auto camera = image;
    gs.correct_image(e, image);
    EXPECT_EQ(image, camera);
}

TEST_F(GsCorrection, StatisticsSkipTheTimestampLines) {
    TestLog log;
    Cgs_correction gs;
    action_flag_ = GS_OFFSET | GS_STATISTICS;
    gs_entry e = entry(10, 10, log.get());
    e.timestamp_mode = 2;
    prepare(gs, e);
    std::vector<std::uint16_t> image(100, 0xFFFF); // lines 0..7: not counted
    image[80] = 4;
    image[81] = 3;
    for (int i = 82; i < 100; ++i) {
        image[i] = 10;
    }
    gs.correct_image(e, image);
    EXPECT_EQ(log.count("calculated values mean 9.350, min 00003, max 00010"), 1) << log.text();
}

// ---- defect list ----------------------------------------------------------------------

TEST_F(GsCorrection, ListedPixelsAreReplacedAtTheRegionOffset) {
    // The camera sends the region from column 100, line 50 of the sensor.
    write_list("110; 55\n100; 50\n// a comment\nnot a pixel\n139; 69\n");
    Cgs_correction gs;
    action_flag_ = GS_DEFECT_LIST | GS_READ_LIST | GS_DEFECT_APPLY;
    gs_entry e = entry(40, 20);
    e.roi_x0 = 100;
    e.roi_x1 = 140;
    e.roi_y0 = 50;
    e.roi_y1 = 70;
    gs.read_list(e);
    // The comment line and "not a pixel" are skipped, so three pixels are read.
    EXPECT_EQ(gs.calc_list_read_count(), 3u);
    EXPECT_EQ(flags() & (GS_READ_LIST | GS_DEFECTS_VALID), GS_DEFECTS_VALID);

    std::vector<std::uint16_t> image(40 * 20);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint16_t>(mix(static_cast<std::uint32_t>(i)) % 5000);
    }
    const auto b = image;
    gs.correct_image(e, image);
    auto expected = b;
    // Sensor (110, 55) is image pixel (10, 5), inside the image, so it takes the mean of four
    // neighbours. (100, 50) is corner 0, using its right and lower neighbours. (139, 69) is pixel
    // 799, using its left neighbour 798 and the pixel above, 759.
    const std::size_t mid = 5 * 40 + 10;
    expected[mid] =
        static_cast<std::uint16_t>((b[mid - 40] + b[mid + 40] + b[mid - 1] + b[mid + 1]) / 4);
    expected[0] = static_cast<std::uint16_t>((b[1] + b[40]) / 2);
    expected[799] = static_cast<std::uint16_t>((b[798] + b[759]) / 2);
    EXPECT_EQ(image, expected);
}

TEST_F(GsCorrection, BorderOnlyListIsStillApplied) {
    // Every pixel of this list lands in a class list, none in calc_list.
    write_list("0; 0\n5; 0\n");
    Cgs_correction gs;
    action_flag_ = GS_DEFECT_LIST | GS_READ_LIST | GS_DEFECT_APPLY;
    const gs_entry e = entry(16, 8);
    gs.read_list(e);
    // (0, 0) and (5, 0) lie on the region's edges, so DEFECT_ALL stays empty. GS_DEFECTS_VALID is
    // set anyway, and both pixels are corrected to 100.
    EXPECT_TRUE(gs.list_entries(DEFECT_ALL).empty());
    EXPECT_EQ(flags() & (GS_READ_LIST | GS_DEFECTS_VALID), GS_DEFECTS_VALID);
    std::vector<std::uint16_t> image(128, 100);
    image[0] = 5000;
    image[5] = 5000;
    gs.correct_image(e, image);
    EXPECT_EQ(image, std::vector<std::uint16_t>(128, 100));
}

TEST_F(GsCorrection, DefectBitsAndTheirClearingRules) {
    const gs_entry e = entry(16, 8);
    struct Case {
        const char* name;
        const char* list; // nullptr: no file
        std::uint32_t flag;
        std::uint32_t after_read;
        bool corrected;
    };
    const std::uint32_t all = GS_DEFECT_LIST | GS_READ_LIST | GS_DEFECT_APPLY;
    // A successful read clears GS_READ_LIST and sets GS_DEFECTS_VALID; every failing case leaves
    // the flag as it was given. "40; 3" lies outside the 16-column region.
    const Case cases[] = {
        {"read, valid, applied", "3; 3\n", all, GS_DEFECT_LIST | GS_DEFECT_APPLY | GS_DEFECTS_VALID,
         true},
        {"not applied without the apply bit", "3; 3\n", GS_DEFECT_LIST | GS_READ_LIST,
         GS_DEFECT_LIST | GS_DEFECTS_VALID, false},
        {"missing file", nullptr, all, all, false},
        {"unreadable file", kFolder, all, all, false},
        {"no pixel in the file", "nothing\n", all, all, false},
        {"only pixels outside the region", "40; 3\n", all, all, false},
        {"not read without the read bit", "3; 3\n", GS_DEFECT_LIST | GS_DEFECT_APPLY,
         GS_DEFECT_LIST | GS_DEFECT_APPLY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        place(named("calclist.defpix"), c.list);
        Cgs_correction gs;
        action_flag_ = c.flag;
        gs.read_list(e);
        EXPECT_EQ(flags(), c.after_read);
        std::vector<std::uint16_t> image(128, 100);
        image[3 * 16 + 3] = 5000;
        gs.correct_image(e, image);
        EXPECT_EQ(image[3 * 16 + 3], c.corrected ? 100 : 5000);
    }
}

TEST_F(GsCorrection, NewRegionSortsTheListAgain) {
    write_list("3; 3\n");
    Cgs_correction gs;
    action_flag_ = GS_DEFECT_LIST | GS_READ_LIST | GS_DEFECT_APPLY;
    gs_entry e = entry(16, 8);
    gs.read_list(e);
    EXPECT_EQ(gs.list_entries(DEFECT_ALL), std::vector<std::uint32_t>{defect_entry(3, 3)});
    // The region now starts at sensor column 3: the pixel is on its first column.
    e.roi_x0 = 3;
    e.roi_x1 = 19;
    gs.sort_classes(e);
    EXPECT_TRUE(gs.list_entries(DEFECT_ALL).empty());
    EXPECT_EQ(gs.list_entries(DEFECT_LEFT), std::vector<std::uint32_t>{defect_entry(3, 3)});
    std::vector<std::uint16_t> image(128, 100);
    image[3 * 16 + 0] = 7;
    image[2 * 16 + 0] = 30;
    image[4 * 16 + 0] = 60;
    image[3 * 16 + 1] = 90;
    gs.correct_image(e, image);
    EXPECT_EQ(image[3 * 16], (30 + 60 + 90) / 3);
}

TEST_F(GsCorrection, DoubleImageCorrectsTheSameDefectInBothHalves) {
    write_list("5; 3\n");
    Cgs_correction gs;
    action_flag_ = GS_DEFECT_LIST | GS_READ_LIST | GS_DEFECT_APPLY;
    gs_entry e = entry(16, 12);
    e.double_image_mode = 1;
    e.roi_y1 = 6; // the region is one of the two images
    gs.read_list(e);
    std::vector<std::uint16_t> image(16 * 12, 100);
    image[3 * 16 + 5] = 9000;
    image[(3 + 6) * 16 + 5] = 9000;
    gs.correct_image(e, image);
    EXPECT_EQ(image, std::vector<std::uint16_t>(16 * 12, 100));
}

TEST_F(GsCorrection, FullClassIsLoggedOncePerSorting) {
    std::string list;
    for (int k = 0; k < 1001; ++k) {
        list += std::to_string(2 * k + 1) + "; 0\n";
    }
    list += "5000; 1\n1; 9000\n";
    write_list(list);
    TestLog log;
    Cgs_correction gs;
    action_flag_ = GS_DEFECT_LIST | GS_READ_LIST;
    gs_entry e = entry(4000, 10, log.get());
    gs.read_list(e);
    EXPECT_EQ(log.count("top list full"), 1);
    EXPECT_EQ(log.count("entry->calc_gl_par.calc_list_top has 1000 entries"), 1);
    EXPECT_EQ(log.count("1 y-values above entry->act_roi_y1 10"), 1);
    EXPECT_EQ(log.count("1 x-values above entry->act_roi_x1 4000"), 1);
    EXPECT_EQ(log.count("entry->calc_gl_par.calc_list_read has 1003 entries all_list 1001"), 1);
    gs.sort_classes(e);
    // Sorting again logs the full class once more.
    EXPECT_EQ(log.count("top list full"), 2);
}

// ---- image bounds, allocation, threads ---------------------------------------------------

TEST_F(GsCorrection, ImageSmallerThanTheBufferIsLeftAlone) {
    // An 8-bit image is half the bytes of the 16-bit view the correction has.
    write_param("AVG_NUMBER=1\n");
    TestLog log;
    Cgs_correction gs;
    action_flag_ = GS_OFFSET | GS_AVERAGE | GS_SUBTRACT | GS_SAVE | GS_STATISTICS;
    const gs_entry e = entry(32, 8, log.get());
    prepare(gs, e);
    std::vector<std::uint16_t> memory(32 * 8, 0x7777);
    const auto before = memory;
    // 128 pixels is less than the 32x8 = 256 that the buffer needs. Nothing is changed, not even
    // the average count, and the size is logged.
    gs.correct_image(e, std::span<std::uint16_t>(memory).first(32 * 4));
    EXPECT_EQ(memory, before);
    EXPECT_EQ(gs.average_count(), 0);
    EXPECT_EQ(log.count("GlobalShutter: image of 128 pixels too small for calc_buffer 32x8"), 1);
}

TEST_F(GsCorrection, ImagePathTakesNoHeapMemory) {
    write_param("AVG_NUMBER=3\n");
    write_list("5; 3\n6; 3\n5; 4\n");
    Cgs_correction gs;
    action_flag_ = GS_OFFSET | GS_AVERAGE | GS_SUBTRACT | GS_STATISTICS | GS_DEFECT_LIST |
                   GS_READ_LIST | GS_DEFECT_APPLY | GS_RUNNING_AVERAGE;
    gs_entry e = entry(64, 16);
    e.timestamp_mode = 2;
    e.double_image_mode = 1;
    e.roi_y1 = 8;
    gs.read_list(e);
    prepare(gs, e);
    std::vector<std::uint16_t> image = static_frame(64, 16, 2, 0);

    // The count starts after read_list and the preparation. Six images then cover summing, the
    // running average, a save while averaging, the finishing image, a save of the offset image,
    // subtraction, defects and statistics, all without a heap allocation.
    const long before = test_support::heap_allocations();
    for (int k = 0; k < 6; ++k) {
        if (k == 1) {
            action_flag_ |= GS_SAVE; // saves the current image while averaging
        }
        if (k == 4) {
            action_flag_ |= GS_SAVE; // saves the offset image
        }
        gs.correct_image(e, image);
    }
    EXPECT_EQ(test_support::heap_allocations() - before, 0);
    EXPECT_NE(flags() & GS_OFFSET_VALID, 0u);
    EXPECT_EQ(flags() & GS_SAVE, 0u);
}

TEST_F(GsCorrection, PreparationAndImagesOnTwoThreads) {
    // The driver thread corrects while an export changes sizes, reads the
    // list and frees: every image is corrected against one consistent state.
    write_param("AVG_NUMBER=2\n");
    write_list("5; 3\n");
    Cgs_correction gs;
    action_flag_ =
        GS_OFFSET | GS_AVERAGE | GS_SUBTRACT | GS_DEFECT_LIST | GS_READ_LIST | GS_DEFECT_APPLY;
    const gs_entry big = entry(64, 32);
    prepare(gs, big);
    std::atomic<bool> stop{false};
    std::atomic<long> odd_pixels{0};
    // Flat images of 500 can come back only as 500, while passed or summed, or as 300 once
    // subtracted; the listed defect has equal neighbours, so it stays the same. Any other value
    // would show a state mixed from two preparations.
    std::thread driver([&] {
        // Static images of 500 come out summed (500), or subtracted (300).
        std::vector<std::uint16_t> image(64 * 32);
        while (!stop.load()) {
            std::fill(image.begin(), image.end(), 500);
            gs.correct_image(big, image);
            odd_pixels += std::count_if(image.begin(), image.end(),
                                        [](std::uint16_t p) { return p != 500 && p != 300; });
        }
    });
    // 300 rounds with heights from 16 to 32, each re-reading the list, and every 50th round
    // freeing the correction while the driver thread keeps correcting.
    for (int round = 0; round < 300; ++round) {
        const gs_entry e = entry(64, 16 + round % 17);
        gs.set_image_size(e, 64, static_cast<int>(e.act_height));
        gs_action_flag_set(action_flag_, GS_OFFSET | GS_AVERAGE | GS_READ_LIST);
        gs.grabber_action_actual_size(e, 64, static_cast<int>(e.act_height));
        gs.read_list(e);
        if (round % 50 == 49) {
            gs.grabber_action_free(e);
        }
    }
    stop.store(true);
    driver.join();
    EXPECT_EQ(odd_pixels.load(), 0);
}

} // namespace
