// `qvr-clhs grab`: a stream of images from an open camera through the
// library's buffer queue (Set_Image_Buffer), a few buffers queued at a time
// so the camera never waits for the tool, each finished buffer queued again
// until the count is reached, and the acquisition stopped (Cancel_Images) at
// the end.
//
// Dropped images are those the library returned failed for reasons of the
// stream (short image, grabber queue overrun) and, when the camera stamps
// image numbers into its images, the gaps between those numbers.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "tools/qvr-clhs/clhs_api.h"
#include "tools/qvr-clhs/command_line.h"
#include "tools/qvr-clhs/frame_layout.h"

namespace qvr::clhs_tool {

// Buffers queued at once.
inline constexpr std::uint32_t kGrabQueueDepth = 4;

struct GrabSetup {
    std::uint32_t camera = 0;
    FrameLayout layout;
    GrabOptions options;
    bool stamped = false;  // the camera stamps image numbers (timestamp mode 1 or 2)
    bool progress = false; // show a progress line (standard output is a terminal)
};

struct GrabReport {
    std::uint32_t frames = 0;  // good images
    std::uint32_t dropped = 0; // failed images and gaps in the image numbers
    double seconds = 0;        // from the first queued buffer to the last image
    double frames_per_second = 0;
    double megabytes_per_second = 0; // image bytes, 10^6 bytes
    std::string first_file, last_file;
    std::uint32_t word = 0; // the library's word that ended the grab, 0 when done
    std::string error;      // what ended the grab, empty when done
};

// Grabs setup.options.count good images, writing each into the output folder
// when one is set. False when the grab ended early (report.word/error say
// why). The progress line goes to `progress_out`.
bool grab_images(ClhsApi& api, void* handle, const GrabSetup& setup, std::ostream& progress_out,
                 GrabReport* report);

// "camera 0: 10 frames, 0 dropped, 1.234 s, 8.1 frames/s, 67.9 MB/s"
std::string format_grab_summary(std::uint32_t camera, const GrabReport& report);

// The file name of the n-th image (from 1) of a camera: "cam0_000001.tif".
std::string grab_file_name(std::uint32_t camera, std::uint32_t n, ImageFormat format);

} // namespace qvr::clhs_tool
