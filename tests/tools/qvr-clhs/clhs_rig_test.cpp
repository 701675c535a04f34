// qvr-clhs as a user runs it: the program of this build against the sample
// rig's Camera Link HS machine (one grabber of each vendor with a camera on
// it), served by a private rig at time scale 0. Every image it writes is
// compared with the picture the simulated camera's frame generator makes.
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clhs/discovery/dc_block.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "sim/camera/clhs_camera.h"
#include "sim/image/frame_generator.h"
#include "sim/rig/rig_file.h"
#include "tests/support/private_rig.h"
#include "tests/tools/qvr-clhs/image_readers.h"
#include "tools/qvr-clhs/grab.h"

namespace qvr::clhs_tool {
namespace {

using test_support::CommandResult;
using ::testing::HasSubstr;

constexpr std::uint32_t kToolTimeoutMs = 120000;

std::string tool_path() {
    return platform::join_path(
        platform::parent_folder(platform::parent_folder(platform::executable_path())), "qvr-clhs");
}

std::string sample_rig_file() {
    return std::string(QVR_SOURCE_DIR) + "/sim/rigs/sample.ini";
}

// The sample rig served by a rig of the test's own, and qvr-clhs run against it.
class SampleRig : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(rig_.Start(sample_rig_file(), 0.0, &error)) << error;
        const sim::RigFileResult config = sim::load_rig_file(sample_rig_file());
        ASSERT_TRUE(config.rig.has_value()) << config.error;
        for (const sim::CameraConfig& c : config.rig->cameras)
            if (c.clhs)
                cameras_.push_back(c);
        ASSERT_EQ(cameras_.size(), 3u);
        platform::create_folders(rig_.Folder().file("appdata"));
    }

    test_support::EnvList env() const {
        test_support::EnvList e = rig_.Env();
        // What `qvr-camsim serve` prints: the machine it wrote into its state folder.
        e.emplace_back("QVR_SYSFS_ROOT", rig_.StateFolder() + "/machine/sysfs");
        e.emplace_back("QVR_SERVICE_ROOT", rig_.StateFolder() + "/machine/services");
        e.emplace_back("QVR_COMMON_APPDATA", rig_.Folder().file("appdata"));
        return e;
    }

    CommandResult tool(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {tool_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return test_support::RunCommand(argv, env(), kToolTimeoutMs, rig_.Folder().path());
    }

    // The rig camera behind camera number n, found by the serial `info` shows.
    const sim::CameraConfig* camera(std::uint32_t number) const {
        const CommandResult r = tool({"info", std::to_string(number)});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        for (const sim::CameraConfig& c : cameras_)
            if (r.out.find("serial " + std::to_string(c.serial) + "\n") != std::string::npos)
                return &c;
        ADD_FAILURE() << "no rig camera for camera " << number << ":\n" << r.out;
        return nullptr;
    }

    test_support::PrivateRig rig_{"clhs-tool"};
    std::vector<sim::CameraConfig> cameras_;
};

// The picture of frame f as the camera puts it on its links, line by line in
// image order: every line taken from the port and place the generator sent
// it in, its values read from the link encoding (packed values unpacked,
// 16-bit containers as they are).
std::vector<std::uint16_t> link_picture(const sim::FrameSettings& settings, std::uint64_t frame) {
    const auto generator = sim::FrameGenerator::create(settings);
    EXPECT_TRUE(generator.has_value());
    if (!generator)
        return {};
    const sim::Frame f = generator->generate(frame);
    const sim::PixelLayout& layout = generator->layout();
    const std::uint32_t w = settings.width;
    std::vector<std::uint16_t> picture(std::size_t{w} * settings.height);
    for (std::uint32_t y = 0; y < settings.height; ++y) {
        const auto at = generator->position(y);
        const std::uint8_t* row =
            f.ports[at.port].bytes.data() + std::size_t{at.index} * generator->row_bytes();
        std::uint16_t* out = &picture[std::size_t{y} * w];
        if (layout.packed) {
            sim::unpack_row(layout, row, w, out);
        } else if (layout.link_bits == 16) {
            for (std::uint32_t x = 0; x < w; ++x)
                out[x] = static_cast<std::uint16_t>(row[2 * x] | row[2 * x + 1] << 8);
        } else {
            for (std::uint32_t x = 0; x < w; ++x)
                out[x] = row[x];
        }
    }
    return picture;
}

// Compares a grabbed image with frame f of the camera's picture, f taken from
// the image's first pixel (the picture moves by one per frame); `shift` is
// how far the library moved the values up (MSB alignment of narrower ones).
// Empty when equal, else where and how they differ.
std::string compare_with_picture(const ReadBack& image, const sim::CameraConfig& camera,
                                 std::uint32_t shift) {
    sim::FrameSettings settings =
        sim::clhs_frame_settings(camera, camera.clhs->actual_config, camera.clhs->lsb_aligned);
    if (image.width != settings.width || image.height != settings.height)
        return "size " + std::to_string(image.width) + " x " + std::to_string(image.height);
    const std::uint32_t bits = sim::pixel_layout(settings.pixel_type)->value_bits;
    const std::uint32_t mask = (1u << bits) - 1;
    const std::uint32_t first = image.values[0] >> shift;
    const std::uint32_t frame = (first - settings.seed) & mask;
    const std::vector<std::uint16_t> expected = link_picture(settings, frame);
    std::size_t wrong = 0, first_wrong = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (image.values[i] != static_cast<std::uint16_t>(expected[i] << shift) && wrong++ == 0)
            first_wrong = i;
    if (wrong == 0)
        return {};
    return std::to_string(wrong) + " pixels differ from frame " + std::to_string(frame) +
           ", the first at (" + std::to_string(first_wrong % image.width) + ", " +
           std::to_string(first_wrong / image.width) +
           "): " + std::to_string(image.values[first_wrong]) + " instead of " +
           std::to_string(expected[first_wrong] << shift);
}

TEST_F(SampleRig, ListShowsEveryGrabberAndCameraOfTheMachine) {
    const CommandResult r = tool({"list"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("3 grabbers\n"));
    EXPECT_THAT(r.out, HasSubstr("Silicon Software  SISO ME5 Marathon AF2  serial 51001\n"));
    EXPECT_THAT(r.out, HasSubstr("KAYA  KAYA Komodo II CLHS  serial 52001\n"));
    EXPECT_THAT(r.out, HasSubstr("Teledyne DALSA  Xtium2-CLHS_FX8_1  serial 53001\n"));
    EXPECT_THAT(r.out, HasSubstr("3 cameras\n"));
    for (const sim::CameraConfig& c : cameras_)
        EXPECT_THAT(r.out, HasSubstr("QVR qvr.edge 4.2 CLHS  serial " + std::to_string(c.serial)));
    // The 4-port camera on the KAYA board runs its 4-port configuration.
    EXPECT_THAT(r.out, HasSubstr("0->1.0, 1->1.1, 2->1.2, 3->1.3 (camera port->grabber.port), 4 "
                                 "acquiring of 4\n    configuration  actual 2 (4 ports)"));

    const CommandResult json = tool({"list", "--json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_THAT(json.out, HasSubstr("\"vendor\": \"Teledyne DALSA\", \"type\": 256"));
    EXPECT_THAT(json.out, HasSubstr("\"serial\": \"20250012\",\n     \"ports\": [{\"grabber\": 1, "
                                    "\"port\": 0}, {\"grabber\": 1, \"port\": 1}"));
}

TEST_F(SampleRig, EachCameraTellsItsIdentityAndAnswersATelegram) {
    for (std::uint32_t n = 0; n < 3; ++n) {
        SCOPED_TRACE("camera " + std::to_string(n));
        const sim::CameraConfig* cam = camera(n);
        ASSERT_NE(cam, nullptr);
        const CommandResult r = tool({"telegram", std::to_string(n), "10 01 05 00"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        char serial[16];
        std::snprintf(serial, sizeof serial, "%02x %02x %02x %02x", cam->serial & 0xFF,
                      cam->serial >> 8 & 0xFF, cam->serial >> 16 & 0xFF, cam->serial >> 24);
        EXPECT_THAT(r.out, HasSubstr("request  10 01 05 00 16\n"));
        EXPECT_THAT(r.out, HasSubstr("answer   90 01 17 00 40 13 02 00 " + std::string(serial)));
        EXPECT_THAT(r.out, HasSubstr("command  0x0190: good answer to 0x0110\n"));
    }
}

TEST_F(SampleRig, GrabbedTiffsEqualTheCamerasPicture) {
    for (std::uint32_t n = 0; n < 3; ++n) {
        SCOPED_TRACE("camera " + std::to_string(n));
        const sim::CameraConfig* cam = camera(n);
        ASSERT_NE(cam, nullptr);
        const std::string out = rig_.Folder().file("grab" + std::to_string(n));
        const CommandResult r = tool({"grab", std::to_string(n), "--count", "2", "--out", out});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("camera " + std::to_string(n) + ": 2 frames, 0 dropped"));
        // DataFormat 1x16: 16-bit words, narrower packed values moved to the top.
        const std::uint32_t bits = cam->bits_per_pixel;
        for (std::uint32_t k = 1; k <= 2; ++k) {
            const ReadBack image =
                read_tiff(platform::join_path(out, grab_file_name(n, k, ImageFormat::Tiff)));
            ASSERT_TRUE(image.error.empty()) << image.error;
            EXPECT_EQ(image.bits, 16u);
            EXPECT_EQ(compare_with_picture(image, *cam, 16 - bits), "");
        }
    }
}

TEST_F(SampleRig, ThePackedCameraInEveryDataFormatItsLibraryTakes) {
    // Camera 1 is the 4-port Mono12p camera on the KAYA board.
    const sim::CameraConfig* cam = camera(1);
    ASSERT_NE(cam, nullptr);
    ASSERT_EQ(cam->clhs->pixel_type, sim::pixel_type::Mono12p);
    struct Case {
        const char* data_format;
        const char* format;
        ReadBack (*read)(const std::string&);
        std::uint32_t shift; // of the 12-bit values in the file's 16-bit samples
    };
    const Case cases[] = {
        {"12p_16", "pgm", read_pgm, 0}, // packed into 16-bit lines, unpacked by the tool
        {"12p", "png", read_png, 0},    // packed by the library, unpacked by the tool
        {"1x16", "tiff", read_tiff, 4}, // unpacked by the library, top bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data_format);
        const std::string out = rig_.Folder().file(std::string("df-") + c.data_format);
        const CommandResult r =
            tool({"grab", "1", "--data-format", c.data_format, "--format", c.format, "--out", out});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_THAT(r.out,
                    HasSubstr(std::string("12 bits per pixel, DataFormat ") + c.data_format));
        const ReadBack image = c.read(
            platform::join_path(out, std::string("cam1_000001.") +
                                         (std::string(c.format) == "tiff" ? "tif" : c.format)));
        ASSERT_TRUE(image.error.empty()) << image.error;
        EXPECT_EQ(image.bits, 16u);
        EXPECT_EQ(compare_with_picture(image, *cam, c.shift), "");
    }

    // An 8-bit format is refused for a 12-bit camera, with the library's word.
    const CommandResult r = tool({"grab", "1", "--data-format", "1x8"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("the library refuses DataFormat 1x8 for this camera: value "
                                 "refused (wrong parameter, size or format) (0xa0332001)"));
}

TEST_F(SampleRig, RefusalsAndALostCameraEndWithTheirWords) {
    CommandResult r = tool({"info", "3"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("qvr-clhs: info: cannot open camera 3: camera not found"));
    EXPECT_THAT(r.err, HasSubstr("(0x80332006)"));

    // Another program grabs from camera 0 ... (its image timeout is long: a
    // loaded machine or the sanitizers must not end it before the cable is pulled)
    const std::string holder_out = rig_.Folder().file("holder.out");
    const std::string holder_err = rig_.Folder().file("holder.err");
    const auto holder_stderr = [&holder_err] {
        std::ifstream file(holder_err);
        return std::string((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    };
    test_support::EnvList holder_env = env();
    holder_env.emplace_back("HOLDER_OUT", holder_out);
    holder_env.emplace_back("HOLDER_ERR", holder_err);
    platform::ChildProcess holder = platform::ChildProcess::start(
        "/bin/sh",
        {"-c", "exec \"$@\" >\"$HOLDER_OUT\" 2>\"$HOLDER_ERR\"", "sh", tool_path(), "grab", "0",
         "--count", "1000000", "--timeout", "60000"},
        holder_env);
    ASSERT_TRUE(holder.valid());
    // It discovers the machine and holds the shared block; only then does
    // `list` look (a `list` started first would take the block over, and its
    // end would close the boards under the grabbing program).
    const auto holder_is_master = [&holder] {
        platform::SharedMemory block =
            platform::SharedMemory::open_existing(clhs::kDcBlockName, clhs::kDcBlockSize);
        return block.valid() &&
               static_cast<const clhs::dc_block*>(block.data())->header.master_process_id ==
                   holder.id();
    };
    bool open = false;
    const std::uint32_t start = platform::tick_count();
    while (!open && platform::ticks_since(start) < kToolTimeoutMs) {
        int code = -1;
        ASSERT_FALSE(holder.wait(0, &code))
            << "the grabbing program ended (exit " << code << ") before it held the camera:\n"
            << holder_stderr();
        if (holder_is_master()) {
            r = tool({"list"});
            open = r.out.find("state          open by process") != std::string::npos;
        }
        if (!open)
            platform::sleep_ms(200);
    }
    ASSERT_TRUE(open) << r.out << "\nholder:\n" << holder_stderr();

    // ... so this one cannot have it.
    r = tool({"grab", "0"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err,
                HasSubstr("qvr-clhs: grab: cannot open camera 0: camera busy or not usable"));
    EXPECT_THAT(r.err, HasSubstr("(0x80332001)"));

    // Its cable is pulled: the grabbing program ends with a clear reason.
    const CommandResult ctl = rig_.Ctl({"link", "down", "siso0:0"});
    ASSERT_EQ(ctl.exit_code, 0) << ctl.err;
    int code = -1;
    ASSERT_TRUE(holder.wait(60000, &code));
    EXPECT_EQ(code, 1);
    const std::string err = holder_stderr();
    EXPECT_THAT(err, HasSubstr("qvr-clhs: grab: image failed: camera lost (its link is down) "
                               "(0x80332015)"));
}

} // namespace
} // namespace qvr::clhs_tool
