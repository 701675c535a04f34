// The program's numbered texts: one table shared by the update session, the
// update run's progress display and the main dialog. Texts are wide
// (wchar_t) because the status line is wide; the numbers are the resource
// numbers the texts have always had, so translations can key on them.
#pragma once

#include <cstdint>
#include <span>

namespace qvr {

struct TextEntry {
    int id;
    const wchar_t* text;
};

// Text numbers. Names follow the place the text is shown.
enum TextId : int {
    TXT_TITLE = 101,                // "QVR Camera Firmware Update "
    TXT_BTN_LOAD = 102,             // "Load Firmware"
    TXT_BTN_PROGRAM = 103,          // "Program Camera"
    TXT_BTN_CLOSE = 104,            // "Close"
    TXT_PROMPT_SELECT = 1000,       // "< Select firmware packet file with  \""
    TXT_PROMPT_BUTTON = 1001,       // "\"  Button >"
    TXT_CMDLINE_LOAD = 1002,        // "Start loading firmware packet file: "
    TXT_CLOSE_REFUSED = 1003,       // "Application cannot be closed while firmware update active"
    TXT_UPDATE_SUCCEEDED = 1006,    // "QVR Camera Firmware Update succeeded\n  Close Application ?"
    TXT_UPDATE_FAILED = 1007,       // "QVR Camera Firmware Update failed. "
    TXT_LOADED = 1008,              // "Firmware packet file loaded successfully.\n< Program ..."
    TXT_LOAD_FAILED = 1009,         // "Loading firmware packet failed. "
    TXT_CAMERA_REBOOT = 1010,       // "Camera reboot "
    TXT_CAMERA_RECONNECT = 1011,    // "Camera reconnect "
    TXT_WAIT_UPDATE = 1012,         // "Wait for Camera Update Process "
    TXT_UPDATE_DONE_IN = 1013,      // "Camera Update Process done in "
    TXT_WAIT_RECONNECT = 1014,      // "Wait for Camera Reconnection ... "
    TXT_RECONNECT_DONE_IN = 1015,   // "Camera Reconnection done in "
    TXT_READING = 1016,             // " reading"
    TXT_READ_DONE_IN = 1017,        // " read done in"
    TXT_DOWNLOAD = 1018,            // " download"
    TXT_DOWNLOAD_DONE_IN = 1019,    // " download done in"
    TXT_VERIFYING = 1020,           // " verifying"
    TXT_VERIFY_DONE_IN = 1021,      // " verify done in"
    TXT_ERASING = 1022,             // " erasing"
    TXT_ERASE_DONE_IN = 1023,       // " erase done in "
    TXT_DEVICE = 1024,              // "Device "
    TXT_DO_NOT_DISCONNECT = 1025,   // "!!! Do not disconnect or switch off camera !!!"
    TXT_VALIDATE_PACKET = 1026,     // "Validate firmware packet file "
    TXT_GET_INTERFACES = 1027,      // "Get Interface description "
    TXT_SEARCH_CAMERAS = 1028,      // "Search for cameras at "
    TXT_SEARCH_SERIAL = 1029,       // "Search for camera with serialnumber "
    TXT_CAMERA = 1031,              // "Camera "
    TXT_CURRENTLY_IN = 1032,        // "currently in "
    TXT_BOOTLOADER = 1033,          // "Bootloader"
    TXT_APPLICATION = 1034,         // "Application"
    TXT_NOT_AVAILABLE = 1035,       // "not available "
    TXT_UNKNOWN_CAMERA = 1036,      // "qvr.unknown "
    TXT_DEVICES_IN_CAMERA = 1037,   // "Devices in Camera:"
    TXT_FAILED = 1040,              // "failed"
    TXT_DONE = 1041,                // "done"
    TXT_AT = 1042,                  // "at "
    TXT_START_UPDATE = 1045,        // "Start Update Process for "
    TXT_DEVICES = 1046,             // " devices"
    TXT_UPDATE_PROCESS_DONE = 1047, // "Update Process done"
    TXT_START_VERIFY = 1048,        // "Start Verify of "
    TXT_FIRMWARE_OF_DEVICE = 1049,  // "Firmware of device "
    TXT_UP_TO_DATE = 1050,          // " is up-to-date"
    TXT_DIFFERS = 1051,             // " differs from firmware in package"
    TXT_FIRMWARE_UPDATE_OF = 1052,  // "Firmware update of "
    TXT_DEVICES_NECESSARY = 1053,   // " devices is necessary"
    TXT_CAMERA_AT = 1055,           // "Camera at "
    TXT_FOUND_CONNECTED = 1056,     // " found and connected"
    TXT_VALIDATE_CAMERA = 1057,     // "Validate camera type and revisions ... "
    TXT_LOAD_FW_DATA = 1058,        // "Load Firmware Data for device "
    TXT_FW_VERSION = 1059,          // " FW-Version  "
    TXT_ERR_OPEN_INTERFACE = 6000,  // " Cannot open camera interface"
    TXT_ERR_WRONG_CAMERA = 6001,    // " Wrong camera connected"
    TXT_ERR_READ = 6002,            // " read failed"
    TXT_ERR_DOWNLOAD = 6003,        // " download failed"
    TXT_ERR_VERIFY_AT = 6004,       // " verify failed at offset "
    TXT_ERR_ERASE = 6005,           // " erase failed"
    TXT_ERR_CHECKSUM = 6006,        // " verify checksum failed"
    TXT_ERR_UPDATE = 6009,          // " Update Process failed with error "
    TXT_ERR_DEVICE_DESC = 6010,     // " Error getting Device description from firmware packet file"
    TXT_ERR_FILE_RW = 6012,         // " Error File read/write "
    TXT_ERR_VERSION_CHECK = 6013,   // " Error Camera version check"
    TXT_ERR_FILE_VERSION = 6014,    // " Wrong File version"
    TXT_ERR_FILE_CHECKSUM = 6015,   // " Wrong File checksum"
    TXT_ERR_FILE_FORMAT = 6016,     // " Unknown File format"
};

/// Every text of the program, ordered by number.
std::span<const TextEntry> TextTable();

/// A text by number; the empty text for a number the table does not hold
/// (never null, so callers can append it unconditionally).
const wchar_t* Text(int id);

/// Lets the user interface supply translated texts: `lookup` is asked first
/// and may return null to fall back to the built-in table. Null removes it.
/// Set once at start, before any text is taken (not synchronised).
using TextLookupFn = const wchar_t* (*)(int id);
void SetTextLookup(TextLookupFn lookup);

} // namespace qvr
