// The telegrams the library sends to a camera itself: while opening it (type,
// description, HW IO signals, bit alignment, status) and in the post-arm
// setup (double image, setup, region of interest, timestamp, meta data,
// trigger). Each goes through control_command with the entry's handle, so it
// takes the command mutex and the answer checks of any caller's telegram.
#pragma once

#include <cstdint>

#include "common/qvr_error.h"

namespace qvr::clhs {

class ClhsLibrary;
struct driver_entry;

// The result of one library telegram: its error word and the command word of
// the answer as it was copied (0 when nothing was copied), for the logs.
struct TelegramResult {
    ErrorWord error = QVR_NOERROR;
    std::uint16_t answer_command = 0;

    bool ok() const { return error == QVR_NOERROR; }
};

// GET_CAMERA_STATUS bits.
inline constexpr std::uint32_t STATUS_DEFAULT_STATE = 0x1;
inline constexpr std::uint32_t STATUS_SETTINGS_VALID = 0x2;

// ---- the open ----

// GET_CAMERA_TYPE: camera type, subtype and serial number into the entry.
// A failure is logged ("GET_CAMERA_TYPE failed with 0x%x") and fails the open.
ErrorWord get_camera_type(ClhsLibrary& library, driver_entry& entry);
// GET_CAMERA_DESCRIPTION: the whole answer into the entry's camera
// description; a failure is only logged.
ErrorWord get_camera_description(ClhsLibrary& library, driver_entry& entry);
// GET_HWIO_SIGNALS and one GET_HWIO_SIGNAL_DESCRIPTION per signal: entry flag
// ENTRY_HWIO_CLHS and the index of the last signal with a name containing
// "CLHS". Failures end the search and are only logged; returns the word of
// the signal count query.
ErrorWord get_hwio_signals(ClhsLibrary& library, driver_entry& entry);
// GET_CAMERA_STATUS: the status bits (answer bytes 12-15).
TelegramResult get_camera_status(ClhsLibrary& library, driver_entry& entry, std::uint32_t* status);

// ---- bit alignment (open and post-arm) ----

// GET_BIT_ALIGNMENT: 0 = MSB aligned, 1 = LSB aligned (any value but 0 is LSB).
TelegramResult get_bit_alignment(ClhsLibrary& library, driver_entry& entry,
                                 std::uint32_t* alignment);
// SET_BIT_ALIGNMENT with 0 (MSB) or 1 (LSB).
TelegramResult set_bit_alignment(ClhsLibrary& library, driver_entry& entry,
                                 std::uint16_t alignment);

// ---- the post-arm setup ----

TelegramResult get_double_image_mode(ClhsLibrary& library, driver_entry& entry,
                                     std::uint16_t* mode);
// GET_CAMERA_SETUP index 0: the setup type.
TelegramResult get_setup_type(ClhsLibrary& library, driver_entry& entry, std::uint16_t* type);
// GET_CAMERA_SETUP index 1: the camera's pixel format code (answer bytes 6-9).
TelegramResult get_setup_pixel_format(ClhsLibrary& library, driver_entry& entry,
                                      std::uint32_t* format);
// GET_ROI: x0, y0, x1, y1 as the camera counts them (the first pixel is 1).
struct CameraRoi {
    std::uint16_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
TelegramResult get_roi(ClhsLibrary& library, driver_entry& entry, CameraRoi* roi);
TelegramResult get_timestamp_mode(ClhsLibrary& library, driver_entry& entry, std::uint16_t* mode);
// GET_METADATA_MODE: the mode and the second word (the meta data size).
TelegramResult get_metadata_mode(ClhsLibrary& library, driver_entry& entry, std::uint16_t* mode,
                                 std::uint16_t* size);
// GET_HWIO_SIGNAL of one signal: its enabled word.
TelegramResult get_hwio_signal(ClhsLibrary& library, driver_entry& entry, std::uint16_t index,
                               std::uint16_t* enabled);
TelegramResult get_trigger_mode(ClhsLibrary& library, driver_entry& entry, std::uint16_t* mode);

} // namespace qvr::clhs
