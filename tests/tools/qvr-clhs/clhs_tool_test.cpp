// Every command of qvr-clhs run in-process against a scripted library:
// what it prints, the exit status, the error texts with their words, and the
// images it writes.
#include "tools/qvr-clhs/clhs_tool.h"

#include <cstring>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/app_event.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/qvr-clhs/fake_clhs.h"
#include "tests/tools/qvr-clhs/image_readers.h"
#include "tools/qvr-clhs/grab.h"

namespace qvr::clhs_tool {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace t = qvr::telegram;

// Hands the tool a library the test keeps.
class Borrowed final : public ClhsApi {
public:
    // Borrowed forwards each call to a library the test keeps, so the tool can own the object it
    // gets from load_library while the FakeLibrary and its counters stay readable after the run.
    explicit Borrowed(ClhsApi& to) : to_(to) {}
    std::uint32_t Open_Cam(std::uint32_t n, void** h) override { return to_.Open_Cam(n, h); }
    std::uint32_t Close_Cam(void** h) override { return to_.Close_Cam(h); }
    std::uint32_t Control_Command(void* h, void* tg, std::uint32_t si, void* a,
                                  std::uint32_t so) override {
        return to_.Control_Command(h, tg, si, a, so);
    }
    std::uint32_t Set_Image_Buffer(void* h, void* e, std::uint32_t m, std::uint32_t f,
                                   std::uint32_t l, std::uint32_t u, void* b, std::uint32_t len,
                                   std::uint32_t* s) override {
        return to_.Set_Image_Buffer(h, e, m, f, l, u, b, len, s);
    }
    std::uint32_t Cancel_Images(void* h) override { return to_.Cancel_Images(h); }
    std::uint32_t Get_Transfer_Parameters(void* h, void* b, std::uint32_t s) override {
        return to_.Get_Transfer_Parameters(h, b, s);
    }
    std::uint32_t Set_Transfer_Parameters(void* h, const void* b, std::uint32_t s) override {
        return to_.Set_Transfer_Parameters(h, b, s);
    }
    void QVR_GetVersion(std::int32_t* a, std::int32_t* b, std::int32_t* c,
                        std::int32_t* d) override {
        to_.QVR_GetVersion(a, b, c, d);
    }
    clhs::Cqvr_clhs_dc* dc() override { return to_.dc(); }
    std::unique_ptr<ImageEvent> create_event() override { return to_.create_event(); }

private:
    // Held by reference: the FakeLibrary must outlive every Borrowed made from it, which run()
    // ensures because lib belongs to its caller.
    ClhsApi& to_;
};

// The result of one in-process run: the exit status and what the tool wrote to each stream.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Runs the tool in this process with string streams for output and a loader that hands out a new
// Borrowed of lib each time it is called.
ToolRun run(FakeLibrary& lib, const std::vector<std::string>& args) {
    ToolContext ctx;
    // The loader never fails, so it leaves error alone; it fills path only when the tool passes
    // one, which gives the "(/opt/fake/libjov_clhs.so)" that the --version test expects.
    ctx.load_library = [&lib](std::string*, std::string* path) {
        if (path != nullptr)
            *path = "/opt/fake/libjov_clhs.so";
        return std::make_unique<Borrowed>(lib);
    };
    std::ostringstream out, err;
    ToolRun r;
    r.status = run_clhs_tool(args, out, err, ctx);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// At 16 bits an image of 8 x 4 pixels is 8 * 4 * 2 = 64 bytes; packed at 12 bits each line is 12
// bytes and the image 48.
constexpr std::uint32_t kWidth = 8;
constexpr std::uint32_t kHeight = 4;

// A camera of kWidth x kHeight pixels, the given pixel format setup code
// (0: 16 bits, 64: 12 bits) and timestamp mode.
FakeLibrary::Camera small_camera(std::uint32_t pixel_format = 0, std::uint16_t timestamp = 0) {
    FakeLibrary::Camera c;
    // The values at offsets 4, 6 and 8 are what info prints as type 0x1340, subtype 0x0002 and
    // serial 20250011.
    auto& type = c.answer(t::GET_CAMERA_TYPE, 23);
    t::put_u16(&type[4], 0x1340);
    t::put_u16(&type[6], 0x0002);
    // Stored low byte first: 20250011 is 0x0134FD9B, which the telegram test sees in the answer as
    // "9b fd 34 01".
    t::put_u32(&type[8], 20250011);
    auto& d = c.answer(t::GET_CAMERA_DESCRIPTION, 153);
    // 17 is the exact length of "qvr.edge 4.2 CLHS", so no terminator is copied.
    std::memcpy(&d[22], "qvr.edge 4.2 CLHS", 17);
    // Status word 0x2, which info shows as "settings valid".
    t::put_u32(&c.answer(t::GET_CAMERA_STATUS, 17)[12], 0x2);
    // Start (1, 1) at offsets 4 and 6, size kWidth x kHeight at 8 and 10; info prints "8 x 4
    // pixels from (1, 1)".
    auto& roi = c.answer(t::GET_ROI, 13);
    t::put_u16(&roi[4], 1);
    t::put_u16(&roi[6], 1);
    t::put_u16(&roi[8], kWidth);
    t::put_u16(&roi[10], kHeight);
    auto& setup = c.answer(t::GET_CAMERA_SETUP, 23);
    t::put_u16(&setup[4], 1);
    t::put_u32(&setup[6], pixel_format);
    // No values are set in this answer or in the metadata and double image answers; with them info
    // reports MSB aligned, metadata off and double image off.
    c.answer(t::GET_BIT_ALIGNMENT, 7);
    // Mode 1 makes the tool read image numbers from the first pixels, as the dropped-images test
    // shows.
    t::put_u16(&c.answer(t::GET_TIMESTAMP_MODE, 7)[4], timestamp);
    c.answer(t::GET_METADATA_MODE, 15);
    c.answer(t::GET_DOUBLE_IMAGE_MODE, 7);
    return c;
}

std::uint16_t pixel(std::uint32_t frame, std::uint32_t x, std::uint32_t y) {
    return static_cast<std::uint16_t>(0x1000 * frame + 0x100 * y + x + 0x11);
}

// Lines follow each other without padding, values in host byte order; the length argument is
// ignored, so the buffer must hold at least 64 bytes.
void fill16(std::uint32_t frame, std::uint8_t* buffer, std::uint32_t) {
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const std::uint16_t v = pixel(frame, x, y);
            std::memcpy(buffer + 2 * (y * kWidth + x), &v, 2);
        }
}

// A 12-bit camera under number 2 with DataFormat and Transmit 0x101: info must print each line
// below and close the camera exactly once.
TEST(ClhsTool, InfoShowsWhatTheCameraAndTheLibraryTell) {
    FakeLibrary lib;
    lib.cameras[2] = small_camera(64);
    lib.cameras[2].data_format = 0x101;
    lib.cameras[2].transmit = 0x101;
    const ToolRun r = run(lib, {"info", "2"});
    EXPECT_EQ(r.status, kExitOk) << r.err;
    // Bytes 2 and 3 of an answer hold its length low byte first: 0x99 is the 153 bytes of the
    // description answer, as 0x17 is the 23 of the type answer in the telegram test.
    const char* lines[] = {
        "camera 2\n",
        "  type         0x1340, subtype 0x0002, serial 20250011\n",
        "  description  qvr.edge 4.2 CLHS\n",
        "                 0: 91 01 99 00 00 00 00 00 00 00 00 00 00 00 00 00\n",
        "  status       0x00000002 (settings valid)\n",
        "  image        8 x 4 pixels from (1, 1), 12 bits per pixel, MSB aligned\n",
        "  modes        double image off, timestamp 0, metadata off\n",
        "  transfer     DataFormat 0x101 (12p), Transmit 0x00000101\n",
    };
    for (const char* line : lines)
        EXPECT_THAT(r.out, HasSubstr(line));
    EXPECT_EQ(lib.closes, 1);
}

// A missing region answer and a firmware error on the timestamp mode each turn into their own
// text, and info still exits 0.
TEST(ClhsTool, InfoSaysWhatTheCameraDoesNotSupport) {
    FakeLibrary lib;
    lib.cameras[0] = small_camera();
    lib.cameras[0].answers.erase(t::GET_ROI);
    // errors maps a telegram code to the error the camera returns for it instead of an answer.
    lib.cameras[0].errors[t::GET_TIMESTAMP_MODE] = 0x80001005; // refused by the firmware
    const ToolRun r = run(lib, {"info", "0"});
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_THAT(r.out, HasSubstr("  image        size not supported by the camera, 16 bits"));
    EXPECT_THAT(r.out, HasSubstr("timestamp unknown"));
}

// The first case fails because the fake has no camera 5; the others fail the open of camera 0 with
// open_word, and each text ends with the word in hex.
TEST(ClhsTool, FailuresExitOneWithTextAndWord) {
    struct Case {
        std::vector<std::string> args;
        ErrorWord open_word;
        const char* says;
    };
    const Case cases[] = {
        {{"info", "5"},
         0,
         "info: cannot open camera 5: camera not found (no camera with that "
         "number is connected) (0x80332006)"},
        {{"grab", "0"}, QVR_ERROR_DRIVER_NOTINIT, "grab: cannot open camera 0: camera busy"},
        {{"telegram", "0", "10 01 05 00"},
         QVR_ERROR_DRIVER_DEVICEBUSY,
         "cannot open camera 0: busy (discovery is running, or no free camera entry) "
         "(0x8033200b)"},
        {{"info", "0"}, clhs_error(QVR_ERROR_TIMEOUT), "timeout (0xa0332005)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        FakeLibrary lib;
        lib.cameras[0] = small_camera();
        lib.open_word = c.open_word;
        const ToolRun r = run(lib, c.args);
        EXPECT_EQ(r.status, kExitFailed);
        EXPECT_THAT(r.err, HasSubstr(c.says));
        // A failed open leaves nothing to close, so closes stays 0.
        EXPECT_EQ(lib.closes, 0); // nothing was open
    }
}

TEST(ClhsTool, MissingLibraryFailsTheCommandsButNotVersion) {
    ToolContext ctx;
    ctx.load_library = [](std::string* error, std::string*) {
        *error = "cannot load jov_clhs.dll: libjov_clhs.so: not found";
        // An empty pointer is the loader's failure; the tool prints the error text after the
        // command name.
        return std::unique_ptr<ClhsApi>();
    };
    std::ostringstream out, err;
    EXPECT_EQ(run_clhs_tool({"list"}, out, err, ctx), kExitFailed);
    EXPECT_THAT(err.str(), HasSubstr("qvr-clhs: list: cannot load jov_clhs.dll"));
    std::ostringstream vout, verr;
    EXPECT_EQ(run_clhs_tool({"--version"}, vout, verr, ctx), kExitOk);
    EXPECT_THAT(vout.str(), HasSubstr("qvr-clhs 1.7.0.36\n"));
    EXPECT_THAT(vout.str(), HasSubstr("jov_clhs not loaded: cannot load jov_clhs.dll"));

    // With a working loader, --version shows the fake library's version and the path the loader
    // reported.
    FakeLibrary lib;
    const ToolRun r = run(lib, {"--version"});
    EXPECT_THAT(r.out, HasSubstr("jov_clhs 1.14.0.294 (/opt/fake/libjov_clhs.so)\n"));
}

// Arguments are checked before anything is opened: a count of 0 is outside 1 to 1000000, exits
// with kExitUsage, and opens stays 0.
TEST(ClhsTool, UsageErrorsExitTwoAndHelpExitsZero) {
    FakeLibrary lib;
    ToolRun r = run(lib, {"grab", "0", "--count", "0"});
    EXPECT_EQ(r.status, kExitUsage);
    EXPECT_THAT(r.err, HasSubstr("--count must be 1 to 1000000"));
    EXPECT_EQ(lib.opens, 0);
    r = run(lib, {"--help"});
    EXPECT_EQ(r.status, kExitOk);
    EXPECT_THAT(r.out, HasSubstr("usage: qvr-clhs COMMAND"));
    EXPECT_THAT(r.out, HasSubstr("exit status: 0 done, 1 failed"));
}

TEST(ClhsTool, TelegramShowsRequestAnswerAndWords) {
    FakeLibrary lib;
    lib.cameras[0] = small_camera();
    ToolRun r = run(lib, {"telegram", "0", "10 01 05 00"});
    EXPECT_EQ(r.status, kExitOk) << r.err;
    // The library wrote the checksum of the 5-byte GET_CAMERA_TYPE: 0x16.
    EXPECT_THAT(r.out, HasSubstr("request  10 01 05 00 16\n"));
    // The 23-byte type answer is shown without its last byte, the checksum, hence 22 bytes.
    EXPECT_THAT(r.out, HasSubstr("answer   90 01 17 00 40 13 02 00 9b fd 34 01 00 00 00 00 00 00 "
                                 "00 00 00 00  (22 bytes, checksum byte not shown)\n"));
    EXPECT_THAT(r.out, HasSubstr("command  0x0190: good answer to 0x0110\n"));
    EXPECT_THAT(r.out, HasSubstr("result   0x00000000 done\n"));

    // A command the camera does not know: its error answer and code.
    r = run(lib, {"telegram", "0", "14 0a 05 00"});
    EXPECT_EQ(r.status, kExitFailed);
    EXPECT_THAT(r.out,
                HasSubstr("command  0x0ad4: error answer to 0x0a14, camera error 0x80001020\n"));
    EXPECT_THAT(r.out, HasSubstr("result   0x80001020 the camera does not support this command\n"));
    EXPECT_THAT(r.err,
                HasSubstr("telegram: the camera does not support this command (0x80001020)"));

    // The link failed: no answer at all.
    lib.command_word = QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE;
    r = run(lib, {"telegram", "0", "10010500"});
    EXPECT_EQ(r.status, kExitFailed);
    EXPECT_THAT(r.out, HasSubstr("answer   none\n"));
    EXPECT_THAT(r.err, HasSubstr("camera lost (its link is down) (0x80332015)"));
    // Each of the three runs opens and closes the camera once, failed ones included.
    EXPECT_EQ(lib.closes, 3);
}

TEST(ClhsTool, GrabWritesEveryImageAsItCameAndSummarises) {
    test_support::TempFolder folder("clhs-grab");
    FakeLibrary lib;
    lib.cameras[1] = small_camera();
    // fill numbers frames from 0, so cam1_00000k.tif holds frame k-1, which the loop below checks
    // pixel by pixel.
    lib.fill = fill16;
    const std::string out = folder.file("images");
    const ToolRun r = run(lib, {"grab", "1", "--count", "6", "--out", out});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    EXPECT_THAT(r.out, HasSubstr("camera 1: 6 frames, 0 dropped, "));
    EXPECT_THAT(r.out,
                HasSubstr("images   8 x 4, 16 bits per pixel, DataFormat 1x16, 64 bytes each\n"));
    EXPECT_THAT(r.out, HasSubstr("files    cam1_000001.tif to cam1_000006.tif in " + out +
                                 " (16-bit grey)\n"));
    // Output goes to a string stream and ctx.progress is not set, so no carriage return may
    // appear.
    EXPECT_THAT(r.out, Not(HasSubstr("\r"))); // no progress line off a terminal
    // last_length is the buffer length the tool gave the library: 8 x 4 x 2 = 64.
    EXPECT_EQ(lib.last_length, 64u);
    for (std::uint32_t f = 0; f < 6; ++f) {
        const ReadBack back =
            read_tiff(platform::join_path(out, grab_file_name(1, f + 1, ImageFormat::Tiff)));
        ASSERT_TRUE(back.error.empty()) << back.error;
        ASSERT_EQ(back.values.size(), std::size_t{kWidth} * kHeight);
        for (std::uint32_t y = 0; y < kHeight; ++y)
            for (std::uint32_t x = 0; x < kWidth; ++x)
                ASSERT_EQ(back.values[y * kWidth + x], pixel(f, x, y)) << f << " " << x << "," << y;
    }
    // With every image good, the tool queues exactly --count buffers, cancels once at the end and
    // closes once.
    EXPECT_EQ(lib.queued, 6u); // no more buffers than images
    EXPECT_EQ(lib.cancels, 1);
    EXPECT_EQ(lib.closes, 1);
}

TEST(ClhsTool, GrabInAPackedDataFormatWritesTheUnpackedValues) {
    test_support::TempFolder folder("clhs-grab");
    FakeLibrary lib;
    lib.cameras[0] = small_camera(64); // 12 bits per pixel
    // accepted_formats are the DataFormat codes the fake takes; 12p must reach the camera as
    // 0x101, checked after the run.
    lib.cameras[0].accepted_formats = {0x000, 0x101};
    lib.fill = [](std::uint32_t frame, std::uint8_t* buffer, std::uint32_t) {
        // 12-bit values packed two into three bytes, low bits first.
        for (std::uint32_t y = 0; y < kHeight; ++y)
            for (std::uint32_t x = 0; x < kWidth; x += 2) {
                const std::uint32_t a = pixel(frame, x, y) & 0xFFF;
                const std::uint32_t b = pixel(frame, x + 1, y) & 0xFFF;
                // Each line of eight 12-bit values takes 12 bytes and each pair 3; e.g. x 6, y 1
                // starts at byte 12 + 9 = 21.
                std::uint8_t* p = buffer + y * 12 + x / 2 * 3;
                p[0] = static_cast<std::uint8_t>(a);
                // The high 4 bits of a share this byte with the low 4 bits of b; e.g. a 0x123, b
                // 0x456 give bytes 0x23, 0x61, 0x45.
                p[1] = static_cast<std::uint8_t>(a >> 8 | (b & 0xF) << 4);
                p[2] = static_cast<std::uint8_t>(b >> 4);
            }
    };
    const ToolRun r = run(lib, {"grab", "0", "--data-format", "12p", "--format", "png", "--out",
                                folder.path(), "--count", "2"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(lib.cameras[0].data_format, 0x101u);
    EXPECT_EQ(lib.last_length, 48u); // 4 lines of 12 bytes
    EXPECT_THAT(r.out, HasSubstr("12 bits per pixel, DataFormat 12p, 48 bytes each"));
    // The second file holds frame 1; its 12-bit values are written unshifted into 16-bit samples.
    const ReadBack back = read_png(folder.file("cam0_000002.png"));
    ASSERT_TRUE(back.error.empty()) << back.error;
    EXPECT_EQ(back.bits, 16u);
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x)
            EXPECT_EQ(back.values[y * kWidth + x], pixel(1, x, y) & 0xFFF);
}

// Each failure must exit with kExitFailed and its reason, leave no buffer held in the library and
// close the camera once, even in the middle of a stream.
TEST(ClhsTool, GrabEndsWithTheReasonWhenTheLibraryOrTheCameraFails) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::function<void(FakeLibrary&)> setup;
        const char* says;
    };
    const Case cases[] = {
        {"refused DataFormat",
         {"--data-format", "1x8"},
         [](FakeLibrary&) {},
         "the library refuses DataFormat 1x8 for this camera: value refused (wrong parameter, "
         "size or format) (0xa0332001)"},
        {"no image comes",
         {"--timeout", "50"},
         [](FakeLibrary& l) {
             // In this case no image comes, so the 50 ms --timeout runs out.
             l.outcome = [](std::uint32_t) { return FakeLibrary::Outcome{0, true}; };
         },
         "timeout: no image within 50 ms (0xa0332005)"},
        {"the camera is lost",
         {"--count", "5"},
         [](FakeLibrary& l) {
             // Images count from 0, so the third one fails with a lost link, which ends the grab
             // instead of counting as dropped.
             l.outcome = [](std::uint32_t n) {
                 return FakeLibrary::Outcome{n == 2 ? QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE : 0u};
             };
         },
         "image failed: camera lost (its link is down) (0x80332015)"},
        {"only short images",
         {"--count", "2"},
         [](FakeLibrary& l) {
             // A short image alone is survived (see the dropped-images test), but when every image
             // is short the tool gives up with "too many failed images".
             l.outcome = [](std::uint32_t) {
                 return FakeLibrary::Outcome{QVR_ERROR_DRIVER_BUFFER_DMASIZE};
             };
         },
         "too many failed images, the last: short image"},
        {"the acquisition does not start",
         {},
         [](FakeLibrary& l) { l.queue_word = clhs_error(QVR_ERROR_NOMEMORY); },
         "cannot queue an image buffer: out of memory, or the acquisition could not start "
         "(0xa0332003)"},
        {"no image size",
         {},
         [](FakeLibrary& l) { l.cameras[0].answers.erase(t::GET_ROI); },
         "the image size is unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeLibrary lib;
        lib.cameras[0] = small_camera();
        c.setup(lib);
        std::vector<std::string> args = {"grab", "0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun r = run(lib, args);
        EXPECT_EQ(r.status, kExitFailed);
        EXPECT_THAT(r.err, HasSubstr(c.says));
        EXPECT_EQ(lib.held(), 0u); // nothing left queued in the library
        EXPECT_EQ(lib.closes, 1);
    }
}

TEST(ClhsTool, DroppedCountsLostImagesAndGapsInTheImageNumbers) {
    // Images 2 and 4 of the stream fail in ways the stream survives.
    FakeLibrary lib;
    lib.cameras[0] = small_camera();
    lib.outcome = [](std::uint32_t n) {
        return FakeLibrary::Outcome{n == 1   ? QVR_ERROR_DRIVER_BUFFER_DMASIZE
                                    : n == 3 ? QVR_ERROR_DRIVER_BUFFER_OVERRUN
                                             : 0u};
    };
    ToolRun r = run(lib, {"grab", "0", "--count", "4"});
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_THAT(r.out, HasSubstr("camera 0: 4 frames, 2 dropped"));
    // Each dropped image costs one more queued buffer: 4 good images with 2 failures need 6.
    EXPECT_EQ(lib.queued, 6u);

    // A camera that stamps image numbers (timestamp mode 1) skips 3 and 4,
    // and 7: three images the grabber never delivered.
    FakeLibrary stamping;
    stamping.cameras[0] = small_camera(0, 1);
    stamping.fill = [](std::uint32_t frame, std::uint8_t* buffer, std::uint32_t length) {
        fill16(frame, buffer, length);
        // Numbers 3, 4 and 7 are missing, so 5 frames show 3 gaps.
        const std::uint32_t numbers[] = {1, 2, 5, 6, 8};
        const std::uint32_t n = numbers[frame];
        for (std::uint32_t i = 0; i < 4; ++i) { // two BCD digits per pixel, most significant first
            // The number is written as 8 BCD digits over the first four pixels; e.g. 12 makes the
            // fourth pixel 0x0012 and the first three 0.
            const std::uint32_t pair = n /
                                       (i == 0   ? 1000000
                                        : i == 1 ? 10000
                                        : i == 2 ? 100
                                                 : 1) %
                                       100;
            const std::uint16_t v = static_cast<std::uint16_t>((pair / 10) << 4 | (pair % 10));
            std::memcpy(buffer + 2 * i, &v, 2);
        }
    };
    r = run(stamping, {"grab", "0", "--count", "5"});
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_THAT(r.out, HasSubstr("camera 0: 5 frames, 3 dropped"));
}

TEST(ClhsTool, GrabTakesTheSensorSizeWhenTheCameraHasNoRegion) {
    auto block = std::make_unique<clhs::dc_block>();
    std::memset(block.get(), 0, sizeof(clhs::dc_block));
    // Entry 4 carries qvr_number 0, the camera grabbed below; with its region and setup answers
    // gone the tool takes 6 x 3 at 12 bits from it, still in 16-bit words: 6 * 3 * 2 = 36 bytes.
    block->camera[4].qvr_number = 0;
    block->camera[4].connected_ports = 1;
    block->camera[4].sensor_width = 6;
    block->camera[4].sensor_height = 3;
    block->camera[4].bits_per_pixel = 12;
    FakeDc dc;
    dc.block = block.get();
    FakeLibrary lib;
    lib.fake_dc = &dc;
    lib.cameras[0] = small_camera();
    lib.cameras[0].answers.erase(t::GET_ROI);
    lib.cameras[0].answers.erase(t::GET_CAMERA_SETUP);
    const ToolRun r = run(lib, {"grab", "0"});
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_THAT(r.out, HasSubstr("images   6 x 3, 12 bits per pixel, DataFormat 1x16, 36 bytes"));
    EXPECT_EQ(lib.last_length, 36u);
}

// Only with ctx.progress set does grab write its progress line, starting with a carriage return
// and showing done of asked.
TEST(ClhsTool, ProgressLineOnlyWhenAsked) {
    FakeLibrary lib;
    lib.cameras[0] = small_camera();
    ToolContext ctx;
    ctx.progress = true;
    ctx.load_library = [&lib](std::string*, std::string*) {
        return std::make_unique<Borrowed>(lib);
    };
    std::ostringstream out, err;
    ASSERT_EQ(run_clhs_tool({"grab", "0", "--count", "3"}, out, err, ctx), kExitOk) << err.str();
    EXPECT_THAT(out.str(), HasSubstr("\rcamera 0: 3/3 frames, 0 dropped"));
}

// Without fake_dc the library has no device-control object and list fails; with a FakeDc whose
// open fails, the error goes to stderr and nothing reaches stdout, even for --json.
TEST(ClhsTool, ListPrintsTheBlockAndReportsItsFailures) {
    FakeLibrary lib;
    ToolRun r = run(lib, {"list"});
    EXPECT_EQ(r.status, kExitFailed);
    EXPECT_THAT(r.err, HasSubstr("list: jov_clhs has no device-control object"));

    FakeDc dc;
    dc.open_word = clhs_error(QVR_ERROR_NOMEMORY);
    lib.fake_dc = &dc;
    r = run(lib, {"list", "--json"});
    EXPECT_EQ(r.status, kExitFailed);
    EXPECT_THAT(r.err, HasSubstr("list: cannot read the grabbers and cameras: out of memory"));
    EXPECT_TRUE(r.out.empty());
}

} // namespace
} // namespace qvr::clhs_tool

namespace qvr::clhs_tool {
namespace {

TEST(ClhsToolLibrary, TheRealLibraryIsBoundByNameWithItsEvents) {
    test_support::TempFolder appdata("clhs-tool-appdata"); // the library's log goes here
    // Set in this process before loading, so the library's log goes into the temporary folder and
    // is removed with it.
    ASSERT_TRUE(platform::set_env("QVR_COMMON_APPDATA", appdata.path()));
    std::string error, path;
    const auto api = load_clhs_library(&error, &path);
    ASSERT_TRUE(api) << error;
    EXPECT_THAT(path, HasSubstr("libjov_clhs.so"));
    std::int32_t v[4] = {};
    api->QVR_GetVersion(&v[0], &v[1], &v[2], &v[3]);
    EXPECT_EQ((std::vector<std::int32_t>{v[0], v[1], v[2], v[3]}),
              (std::vector<std::int32_t>{1, 14, 0, 294}));
    EXPECT_NE(api->dc(), nullptr);

    // The events are the library's kind: it takes them with a buffer.
    const auto event = api->create_event();
    ASSERT_TRUE(event);
    // An event from the library starts unsignalled, is signalled once set, and stays signalled
    // across waits.
    EXPECT_TRUE(platform::app_event_valid(event->handle()));
    EXPECT_EQ(event->wait(0), platform::WaitResult::Timeout);
    ASSERT_TRUE(platform::app_event_set(event->handle()));
    EXPECT_EQ(event->wait(0), platform::WaitResult::Signaled);
    EXPECT_EQ(event->wait(0), platform::WaitResult::Signaled); // waiting does not reset it
}

} // namespace
} // namespace qvr::clhs_tool
