/*
 * Builds each library telegram as a request with a command word and a length, sends it through
 * control_command with the entry's handle, and reads fields at fixed offsets out of a fixed-size
 * answer. send clears the answer and records the answer's command word for the logs. get_word and
 * get_setup share the shape of one-word answers and of indexed setup queries. The open-time
 * queries write into the driver_entry; the post-arm queries fill their out pointers only when the
 * telegram succeeded, and otherwise leave them as they were.
 */
#include "clhs/api/camera_telegrams.h"

#include <atomic>
#include <cstring>
#include <string_view>

#include "clhs/api/clhs_library.h"
#include "clhs/api/control_command.h"
#include "clhs/api/entry_ports.h"
#include "common/qvr_telegram.h"

namespace qvr::clhs {
namespace {

namespace t = qvr::telegram;

// Answer lengths of the library's telegrams (checksum included).
constexpr std::size_t kAnswerShort = 7; // one u16 at byte 4
// Each size is passed to control_command as the answer size, so every offset read below must fit
// inside it; for example, the status u32 at byte 12 ends at byte 16, within 17.
constexpr std::size_t kAnswerStatus = 17;
constexpr std::size_t kAnswerSetup = 23;
constexpr std::size_t kAnswerRoi = 13;
constexpr std::size_t kAnswerMetadata = 15;
constexpr std::size_t kAnswerHwioSignal = 15;
constexpr std::size_t kAnswerHwioDescription = 109;
constexpr std::size_t kRequestSetup = 23;

// A HW IO description answer holds four name fields of this size; the last starts at 76 and ends
// at 100, inside the 109-byte answer.
constexpr std::size_t kHwioNameSize = 24;
constexpr std::size_t kHwioNames[] = {4, 28, 52, 76};

// Sends `request` through the transport with the entry's handle; the answer
// lands in `answer` (cleared first).
TelegramResult send(ClhsLibrary& library, driver_entry& entry, t::Request request,
                    std::uint8_t* answer, std::size_t answer_size) {
    // Because the buffer is zeroed first, answer_command reads 0 when the transport copied nothing
    // back.
    std::memset(answer, 0, answer_size);
    TelegramResult r;
    r.error = control_command(library, entry.handle, request.data(),
                              static_cast<std::uint32_t>(request.size()), answer,
                              static_cast<std::uint32_t>(answer_size));
    // The command word is read whatever the error, so failure logs can show what came back.
    r.answer_command = t::get_u16(answer);
    return r;
}

// A request without parameters whose answer carries one u16 at byte 4.
TelegramResult get_word(ClhsLibrary& library, driver_entry& entry, std::uint16_t command,
                        std::uint16_t* value) {
    std::uint8_t answer[kAnswerShort];
    // Requests without parameters use length 5; those carrying one u16 at byte 4 use 7.
    const TelegramResult r = send(library, entry, t::Request(command, 5), answer, sizeof answer);
    // The out value is written only on success, so a caller's preset value survives a failed
    // telegram.
    if (r.ok())
        *value = t::get_u16(answer + 4);
    return r;
}

TelegramResult get_setup(ClhsLibrary& library, driver_entry& entry, std::uint16_t index,
                         std::uint8_t (&answer)[kAnswerSetup]) {
    t::Request request(t::GET_CAMERA_SETUP, kRequestSetup);
    request.u16(4, index);
    return send(library, entry, request, answer, sizeof answer);
}

// A signal name of a HW IO description: up to its first zero, at most 24 bytes.
bool names_clhs(const std::uint8_t* name) {
    // strnlen caps the scan at 24 bytes, so a name that fills its field with no zero stops at the
    // field's end. Any name containing the text matches, wherever it appears.
    const auto* text = reinterpret_cast<const char*>(name);
    return std::string_view(text, strnlen(text, kHwioNameSize)).find("CLHS") !=
           std::string_view::npos;
}

} // namespace

ErrorWord get_camera_type(ClhsLibrary& library, driver_entry& entry) {
    std::uint8_t answer[t::kAnswerCameraType];
    const TelegramResult r =
        send(library, entry, t::Request(t::GET_CAMERA_TYPE, 5), answer, sizeof answer);
    if (!r.ok()) {
        library.log().log_print(LOG_ERROR, entry_log_id(entry), "GET_CAMERA_TYPE failed with 0x%x",
                                r.error);
        return r.error;
    }
    // Type and subtype are u16 words at bytes 4 and 6, and the serial is a u32 at byte 8.
    entry.camera_type = t::get_u16(answer + 4);
    entry.camera_subtype = t::get_u16(answer + 6);
    entry.camera_serial = t::get_u32(answer + 8);
    return QVR_NOERROR;
}

ErrorWord get_camera_description(ClhsLibrary& library, driver_entry& entry) {
    // The description buffer must be exactly the answer size, so send neither clears nor receives
    // beyond it.
    static_assert(sizeof entry.camera_description == t::kAnswerCameraDescription);
    const TelegramResult r = send(library, entry, t::Request(t::GET_CAMERA_DESCRIPTION, 5),
                                  entry.camera_description, sizeof entry.camera_description);
    if (!r.ok())
        library.log().log_print(LOG_ERROR, entry_log_id(entry),
                                "GET_CAMERA_DESCRIPTION failed with 0x%x", r.error);
    // The error is returned even though it is only logged here; whether it stops the open is the
    // caller's choice.
    return r.error;
}

ErrorWord get_hwio_signals(ClhsLibrary& library, driver_entry& entry) {
    Cclhs_log& log = library.log();
    const std::uint16_t id = entry_log_id(entry);
    // The flag is cleared before anything else, so a failed count query or a camera without a
    // matching signal leaves it unset rather than keeping an earlier value.
    std::atomic_ref<std::uint32_t>(entry.entry_flags).fetch_and(~ENTRY_HWIO_CLHS);
    std::uint16_t signals = 0;
    const TelegramResult count = get_word(library, entry, t::GET_HWIO_SIGNALS, &signals);
    if (!count.ok()) {
        log.log_print(LOG_ERROR, id, "get_HWIO: GET_NUMBER err 0x%x com 0x%x", count.error,
                      count.answer_command);
        return count.error;
    }
    // With a count of 0 the loop is skipped, and the function returns success with the flag
    // cleared.
    for (std::uint16_t i = 0; i < signals; ++i) {
        std::uint8_t answer[kAnswerHwioDescription];
        t::Request request(t::GET_HWIO_SIGNAL_DESCRIPTION, 7);
        request.u16(4, i);
        const TelegramResult r = send(library, entry, request, answer, sizeof answer);
        if (!r.ok()) {
            log.log_print(LOG_ERROR, id, "get_HWIO: SIGNAL_DESCRIPTION %d err 0x%x com 0x%x", i,
                          r.error, r.answer_command);
            // Breaking keeps whatever flag and index the signals read so far produced.
            break;
        }
        // All four name fields are checked, and each match overwrites the index, so the last match
        // wins: if signals 1 and 3 both match, the index ends as 3.
        for (std::size_t at : kHwioNames) {
            if (names_clhs(answer + at)) {
                std::atomic_ref<std::uint32_t>(entry.entry_flags).fetch_or(ENTRY_HWIO_CLHS);
                entry.hwio_signal_index = i;
            }
        }
    }
    // Success is returned even after a description failure ended the search.
    return QVR_NOERROR;
}

TelegramResult get_camera_status(ClhsLibrary& library, driver_entry& entry, std::uint32_t* status) {
    std::uint8_t answer[kAnswerStatus];
    const TelegramResult r =
        send(library, entry, t::Request(t::GET_CAMERA_STATUS, 5), answer, sizeof answer);
    if (r.ok())
        *status = t::get_u32(answer + 12);
    return r;
}

TelegramResult get_bit_alignment(ClhsLibrary& library, driver_entry& entry,
                                 std::uint32_t* alignment) {
    std::uint16_t value = 0;
    const TelegramResult r = get_word(library, entry, t::GET_BIT_ALIGNMENT, &value);
    if (r.ok())
        *alignment = value != 0 ? 1 : 0;
    return r;
}

TelegramResult set_bit_alignment(ClhsLibrary& library, driver_entry& entry,
                                 std::uint16_t alignment) {
    std::uint8_t answer[kAnswerShort];
    t::Request request(t::SET_BIT_ALIGNMENT, 7);
    request.u16(4, alignment);
    return send(library, entry, request, answer, sizeof answer);
}

TelegramResult get_double_image_mode(ClhsLibrary& library, driver_entry& entry,
                                     std::uint16_t* mode) {
    return get_word(library, entry, t::GET_DOUBLE_IMAGE_MODE, mode);
}

TelegramResult get_setup_type(ClhsLibrary& library, driver_entry& entry, std::uint16_t* type) {
    std::uint8_t answer[kAnswerSetup];
    // The setup type and the pixel format both start at byte 6, but index 0 reads a u16 there and
    // index 1 a u32.
    const TelegramResult r = get_setup(library, entry, 0, answer);
    if (r.ok())
        *type = t::get_u16(answer + 6);
    return r;
}

TelegramResult get_setup_pixel_format(ClhsLibrary& library, driver_entry& entry,
                                      std::uint32_t* format) {
    std::uint8_t answer[kAnswerSetup];
    const TelegramResult r = get_setup(library, entry, 1, answer);
    if (r.ok())
        *format = t::get_u32(answer + 6);
    return r;
}

TelegramResult get_roi(ClhsLibrary& library, driver_entry& entry, CameraRoi* roi) {
    std::uint8_t answer[kAnswerRoi];
    const TelegramResult r = send(library, entry, t::Request(t::GET_ROI, 5), answer, sizeof answer);
    if (r.ok()) {
        // The corners are copied as the camera counts them, with no shift to zero-based values.
        roi->x0 = t::get_u16(answer + 4);
        roi->y0 = t::get_u16(answer + 6);
        roi->x1 = t::get_u16(answer + 8);
        roi->y1 = t::get_u16(answer + 10);
    }
    return r;
}

TelegramResult get_timestamp_mode(ClhsLibrary& library, driver_entry& entry, std::uint16_t* mode) {
    return get_word(library, entry, t::GET_TIMESTAMP_MODE, mode);
}

TelegramResult get_metadata_mode(ClhsLibrary& library, driver_entry& entry, std::uint16_t* mode,
                                 std::uint16_t* size) {
    std::uint8_t answer[kAnswerMetadata];
    const TelegramResult r =
        send(library, entry, t::Request(t::GET_METADATA_MODE, 5), answer, sizeof answer);
    // The mode is at byte 4 and the size at byte 8; bytes 6 and 7 are not read.
    if (r.ok()) {
        *mode = t::get_u16(answer + 4);
        *size = t::get_u16(answer + 8);
    }
    return r;
}

TelegramResult get_hwio_signal(ClhsLibrary& library, driver_entry& entry, std::uint16_t index,
                               std::uint16_t* enabled) {
    std::uint8_t answer[kAnswerHwioSignal];
    t::Request request(t::GET_HWIO_SIGNAL, 7);
    request.u16(4, index);
    const TelegramResult r = send(library, entry, request, answer, sizeof answer);
    if (r.ok())
        *enabled = t::get_u16(answer + 4);
    return r;
}

TelegramResult get_trigger_mode(ClhsLibrary& library, driver_entry& entry, std::uint16_t* mode) {
    return get_word(library, entry, t::GET_TRIGGER_MODE, mode);
}

} // namespace qvr::clhs
