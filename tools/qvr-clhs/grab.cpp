/*
 * Runs one acquisition of a fixed number of images through the library's buffer queue and reports
 * counts, drops and rates. grab_images sets up slots, each with a buffer, an event and a status
 * word the library writes, queues them all, then waits on them in round-robin order. Each finished
 * image goes through a stamp check and an optional file write, and its slot is queued again while
 * more images are still needed. Any failure stops the loop; Cancel_Images and a bounded wait then
 * take back queued buffers before the timing fields are filled.
 */
#include "tools/qvr-clhs/grab.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "common/qvr_error.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "tools/qvr-clhs/error_text.h"

namespace qvr::clhs_tool {

namespace {

// How long buffers still queued after Cancel_Images may take to come back.
constexpr std::uint32_t kReturnWaitMs = 5000;
constexpr double kProgressEverySeconds = 0.1;

// The buffer and status of a queued slot must stay alive, because the library writes into them
// until the slot's event signals.
struct Slot {
    std::unique_ptr<std::uint8_t[]> buffer;
    std::unique_ptr<ImageEvent> event;
    std::uint32_t status = 0; // written by the library
    bool queued = false;
};

double seconds_since(std::uint64_t start) {
    return static_cast<double>(platform::performance_counter() - start) /
           static_cast<double>(platform::performance_frequency());
}

// Failures of one image that leave the stream running.
bool image_lost(std::uint32_t status) {
    // Short and overrun images count as dropped and the stream continues. Any other nonzero status
    // ends the grab.
    return status == QVR_ERROR_DRIVER_BUFFER_DMASIZE || status == QVR_ERROR_DRIVER_BUFFER_OVERRUN;
}

// Returns false so callers can write ok = fail(...) and break in one step. Word 0 marks failures
// of the tool itself, such as folders, memory or files.
bool fail(GrabReport* report, std::uint32_t word, std::string error) {
    report->word = word;
    report->error = std::move(error);
    return false;
}

} // namespace

// Camera 2, image 15 gives "cam2_000015" plus the format's extension. The caller passes the frame
// count after incrementing it, so numbering starts at 1.
std::string grab_file_name(std::uint32_t camera, std::uint32_t n, ImageFormat format) {
    char name[64];
    std::snprintf(name, sizeof name, "cam%u_%06u%s", camera, n, image_format_extension(format));
    return name;
}

std::string format_grab_summary(std::uint32_t camera, const GrabReport& r) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "camera %u: %u frames, %u dropped, %.3f s, %.1f frames/s, %.1f MB/s", camera,
                  r.frames, r.dropped, r.seconds, r.frames_per_second, r.megabytes_per_second);
    return text;
}

bool grab_images(ClhsApi& api, void* handle, const GrabSetup& setup, std::ostream& progress_out,
                 GrabReport* report) {
    *report = GrabReport{};
    const GrabOptions& opt = setup.options;
    const FrameLayout& layout = setup.layout;
    const std::size_t bytes = layout.buffer_bytes();
    // A grab of 3 images queues only 3 buffers. With a count of 0 the depth is 0, and the main
    // loop stops before its modulo ever runs.
    const std::uint32_t depth = std::min(opt.count, kGrabQueueDepth);

    if (!opt.out_folder.empty() && !platform::create_folders(opt.out_folder))
        return fail(report, 0, "cannot create the folder " + opt.out_folder);

    std::vector<Slot> slots(depth);
    for (Slot& s : slots) {
        // The nothrow form turns an oversized buffer into a reported failure instead of an
        // exception. Slots already filled are freed by their unique_ptrs when the function
        // returns.
        s.buffer.reset(new (std::nothrow) std::uint8_t[bytes]);
        if (!s.buffer)
            return fail(report, 0,
                        "cannot allocate " + std::to_string(bytes) + " bytes for an image buffer");
        s.event = api.create_event();
        if (!s.event)
            return fail(report, QVR_ERROR_DRIVER_SYSERROR, "cannot make an image event");
    }

    auto queue = [&](Slot& s) -> std::uint32_t {
        // The status is set to pending before queuing, so the previous image's result is never
        // read as this one's.
        s.status = QVR_ERROR_DRIVER_BUFFER_PENDING;
        const std::uint32_t word =
            api.Set_Image_Buffer(handle, s.event->handle(), 0, 0, 0, 0, s.buffer.get(),
                                 static_cast<std::uint32_t>(bytes), &s.status);
        // queued marks only buffers the library accepted; the cleanup after the loop waits for
        // those alone.
        s.queued = word == QVR_NOERROR;
        return word;
    };

    const std::uint64_t start = platform::performance_counter();
    double first_at = 0, last_at = 0;
    std::uint32_t failed = 0;
    std::optional<std::uint32_t> last_number;
    bool ok = true;
    bool progress_shown = false;
    double progress_at = -1;
    std::uint32_t in_flight = 0;

    for (Slot& s : slots) {
        const std::uint32_t word = queue(s);
        if (word != QVR_NOERROR) {
            ok = fail(report, word, "cannot queue an image buffer: " + error_text(word));
            break;
        }
        ++in_flight;
    }

    // Slots are waited on in the order they were queued, and next wraps at depth. Together with
    // in_flight, this keeps no more buffers queued than images still needed.
    for (std::uint32_t next = 0; ok && report->frames < opt.count; next = (next + 1) % depth) {
        Slot& s = slots[next];
        const platform::WaitResult waited = s.event->wait(opt.timeout_ms);
        if (waited == platform::WaitResult::Timeout) {
            ok = fail(report, clhs_error(QVR_ERROR_TIMEOUT),
                      "timeout: no image within " + std::to_string(opt.timeout_ms) + " ms");
            break;
        }
        if (waited != platform::WaitResult::Signaled) {
            ok = fail(report, QVR_ERROR_DRIVER_SYSERROR, "waiting for an image failed");
            break;
        }
        s.queued = false;
        --in_flight;

        const std::uint32_t status = s.status;
        if (status == QVR_NOERROR) {
            ++report->frames;
            last_at = seconds_since(start);
            if (report->frames == 1)
                first_at = last_at;
            if (setup.stamped || !opt.out_folder.empty()) {
                const GreyImage image = to_grey_image(layout, s.buffer.get());
                if (setup.stamped) {
                    const auto number = stamped_image_number(image, layout);
                    // If the last stamp was 41 and this one is 44, 2 dropped images are added. A
                    // number equal to or below the last adds nothing, and an unreadable stamp
                    // leaves last_number as it was.
                    if (number && last_number && *number > *last_number + 1)
                        report->dropped += *number - *last_number - 1;
                    if (number)
                        last_number = number;
                }
                if (!opt.out_folder.empty()) {
                    const std::string name =
                        grab_file_name(setup.camera, report->frames, opt.format);
                    std::string error;
                    if (!write_image(platform::join_path(opt.out_folder, name), image, opt.format,
                                     &error)) {
                        ok = fail(report, 0, error);
                        break;
                    }
                    if (report->first_file.empty())
                        report->first_file = name;
                    report->last_file = name;
                }
            }
        } else if (image_lost(status)) {
            ++report->dropped;
            // As many lost images are allowed as the count itself: with a count of 10, the
            // eleventh loss ends the grab.
            if (++failed > opt.count) {
                ok =
                    fail(report, status, "too many failed images, the last: " + error_text(status));
                break;
            }
        } else {
            ok = fail(report, status, "image failed: " + error_text(status));
            break;
        }

        if (setup.progress) {
            const double now = seconds_since(start);
            // progress_at starts at -1, so the first image always prints. The carriage return
            // rewrites the same line, and the rate counts frames - 1 gaps since the first image.
            if (now - progress_at >= kProgressEverySeconds || report->frames == opt.count) {
                progress_at = now;
                const double span = now - first_at;
                char line[160];
                std::snprintf(line, sizeof line,
                              "\rcamera %u: %u/%u frames, %u dropped, %.1f frames/s   ",
                              setup.camera, report->frames, opt.count, report->dropped,
                              report->frames > 1 && span > 0 ? (report->frames - 1) / span : 0.0);
                progress_out << line << std::flush;
                progress_shown = true;
            }
        }

        // Example with count 10 and depth 4: after the seventh good image, 7 done plus 3 in flight
        // reach 10, so no buffer is queued again. Dropped images do not raise frames, so they
        // still lead to a requeue.
        if (report->frames + in_flight < opt.count) {
            const std::uint32_t word = queue(s);
            if (word != QVR_NOERROR) {
                ok = fail(report, word, "cannot queue an image buffer: " + error_text(word));
                break;
            }
            ++in_flight;
        }
    }
    if (progress_shown)
        progress_out << "\n" << std::flush;

    // Stop the acquisition; every buffer still queued comes back cancelled.
    // A buffer the library has not given back is never freed under it.
    api.Cancel_Images(handle);
    // Only slots the library accepted are waited for, each for up to kReturnWaitMs in turn.
    for (Slot& s : slots) {
        if (s.queued && s.event->wait(kReturnWaitMs) != platform::WaitResult::Signaled)
            (void)s.buffer.release();
    }

    // seconds runs to the last good image. The rate spreads frames - 1 gaps over first to last: 11
    // frames from 0.5 s to 1.5 s give 10 frames/s. A single frame falls back to 1 / elapsed.
    report->seconds = last_at;
    if (report->frames >= 2 && last_at > first_at)
        report->frames_per_second = (report->frames - 1) / (last_at - first_at);
    else if (report->frames == 1 && last_at > 0)
        report->frames_per_second = 1.0 / last_at;
    // Uses image bytes without meta lines, and megabytes of 10^6 bytes.
    report->megabytes_per_second =
        report->frames_per_second * static_cast<double>(layout.image_bytes()) / 1e6;
    return ok;
}

} // namespace qvr::clhs_tool
