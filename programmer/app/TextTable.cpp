/*
 * Keeps the built-in wide texts in one constant array sorted by number and serves them through
 * Text(). Text() first asks the optional lookup installed by SetTextLookup and otherwise
 * binary-searches the array. The sort order is checked at compile time, so an entry placed out of
 * order stops the build instead of making lookups miss. The lookup pointer is the only mutable
 * state and is read without synchronisation.
 */
#include "programmer/app/TextTable.h"

#include <algorithm>
#include <array>

namespace qvr {

namespace {

// Ordered by number: Text() searches it by bisection.
constexpr std::array kTexts = {
    TextEntry{TXT_TITLE, L"QVR Camera Firmware Update "},
    TextEntry{TXT_BTN_LOAD, L"Load Firmware"},
    TextEntry{TXT_BTN_PROGRAM, L"Program Camera"},
    TextEntry{TXT_BTN_CLOSE, L"Close"},
    TextEntry{TXT_PROMPT_SELECT, L"< Select firmware packet file with  \""},
    TextEntry{TXT_PROMPT_BUTTON, L"\"  Button >"},
    TextEntry{TXT_CMDLINE_LOAD, L"Start loading firmware packet file: "},
    TextEntry{TXT_CLOSE_REFUSED, L"Application cannot be closed while firmware update active"},
    TextEntry{TXT_UPDATE_SUCCEEDED, L"QVR Camera Firmware Update succeeded\n  Close Application ?"},
    TextEntry{TXT_UPDATE_FAILED, L"QVR Camera Firmware Update failed. "},
    TextEntry{TXT_LOADED,
              L"Firmware packet file loaded successfully.\n< Program new firmware with  \""},
    TextEntry{TXT_LOAD_FAILED, L"Loading firmware packet failed. "},
    TextEntry{TXT_CAMERA_REBOOT, L"Camera reboot "},
    TextEntry{TXT_CAMERA_RECONNECT, L"Camera reconnect "},
    TextEntry{TXT_WAIT_UPDATE, L"Wait for Camera Update Process "},
    TextEntry{TXT_UPDATE_DONE_IN, L"Camera Update Process done in "},
    TextEntry{TXT_WAIT_RECONNECT, L"Wait for Camera Reconnection ... "},
    TextEntry{TXT_RECONNECT_DONE_IN, L"Camera Reconnection done in "},
    TextEntry{TXT_READING, L" reading"},
    TextEntry{TXT_READ_DONE_IN, L" read done in"},
    TextEntry{TXT_DOWNLOAD, L" download"},
    TextEntry{TXT_DOWNLOAD_DONE_IN, L" download done in"},
    TextEntry{TXT_VERIFYING, L" verifying"},
    TextEntry{TXT_VERIFY_DONE_IN, L" verify done in"},
    TextEntry{TXT_ERASING, L" erasing"},
    TextEntry{TXT_ERASE_DONE_IN, L" erase done in "},
    TextEntry{TXT_DEVICE, L"Device "},
    TextEntry{TXT_DO_NOT_DISCONNECT, L"!!! Do not disconnect or switch off camera !!!"},
    TextEntry{TXT_VALIDATE_PACKET, L"Validate firmware packet file "},
    TextEntry{TXT_GET_INTERFACES, L"Get Interface description "},
    TextEntry{TXT_SEARCH_CAMERAS, L"Search for cameras at "},
    TextEntry{TXT_SEARCH_SERIAL, L"Search for camera with serialnumber "},
    TextEntry{TXT_CAMERA, L"Camera "},
    TextEntry{TXT_CURRENTLY_IN, L"currently in "},
    TextEntry{TXT_BOOTLOADER, L"Bootloader"},
    TextEntry{TXT_APPLICATION, L"Application"},
    TextEntry{TXT_NOT_AVAILABLE, L"not available "},
    TextEntry{TXT_UNKNOWN_CAMERA, L"qvr.unknown "},
    TextEntry{TXT_DEVICES_IN_CAMERA, L"Devices in Camera:"},
    TextEntry{TXT_FAILED, L"failed"},
    TextEntry{TXT_DONE, L"done"},
    TextEntry{TXT_AT, L"at "},
    TextEntry{TXT_START_UPDATE, L"Start Update Process for "},
    TextEntry{TXT_DEVICES, L" devices"},
    TextEntry{TXT_UPDATE_PROCESS_DONE, L"Update Process done"},
    TextEntry{TXT_START_VERIFY, L"Start Verify of "},
    TextEntry{TXT_FIRMWARE_OF_DEVICE, L"Firmware of device "},
    TextEntry{TXT_UP_TO_DATE, L" is up-to-date"},
    TextEntry{TXT_DIFFERS, L" differs from firmware in package"},
    TextEntry{TXT_FIRMWARE_UPDATE_OF, L"Firmware update of "},
    TextEntry{TXT_DEVICES_NECESSARY, L" devices is necessary"},
    TextEntry{TXT_CAMERA_AT, L"Camera at "},
    TextEntry{TXT_FOUND_CONNECTED, L" found and connected"},
    TextEntry{TXT_VALIDATE_CAMERA, L"Validate camera type and revisions ... "},
    TextEntry{TXT_LOAD_FW_DATA, L"Load Firmware Data for device "},
    TextEntry{TXT_FW_VERSION, L" FW-Version  "},
    TextEntry{TXT_ERR_OPEN_INTERFACE, L" Cannot open camera interface"},
    TextEntry{TXT_ERR_WRONG_CAMERA, L" Wrong camera connected"},
    TextEntry{TXT_ERR_READ, L" read failed"},
    TextEntry{TXT_ERR_DOWNLOAD, L" download failed"},
    TextEntry{TXT_ERR_VERIFY_AT, L" verify failed at offset "},
    TextEntry{TXT_ERR_ERASE, L" erase failed"},
    TextEntry{TXT_ERR_CHECKSUM, L" verify checksum failed"},
    TextEntry{TXT_ERR_UPDATE, L" Update Process failed with error "},
    TextEntry{TXT_ERR_DEVICE_DESC, L" Error getting Device description from firmware packet file"},
    TextEntry{TXT_ERR_FILE_RW, L" Error File read/write "},
    TextEntry{TXT_ERR_VERSION_CHECK, L" Error Camera version check"},
    TextEntry{TXT_ERR_FILE_VERSION, L" Wrong File version"},
    TextEntry{TXT_ERR_FILE_CHECKSUM, L" Wrong File checksum"},
    TextEntry{TXT_ERR_FILE_FORMAT, L" Unknown File format"},
};

// std::is_sorted runs here at compile time. The bisection in Text() depends on this order: with an
// entry out of place, lower_bound could stop short of an id that is present.
static_assert(std::is_sorted(kTexts.begin(), kTexts.end(),
                             [](const TextEntry& a, const TextEntry& b) { return a.id < b.id; }),
              "text table must stay ordered by number");

// Null means no translation. SetTextLookup sets it, and every Text() call reads it.
TextLookupFn g_lookup = nullptr;

} // namespace

// Returns the array itself in number order, with no translation applied.
std::span<const TextEntry> TextTable() {
    return kTexts;
}

const wchar_t* Text(int id) {
    if (g_lookup) {
        // A lookup that returns null for an id falls through to the built-in text, so a
        // translation only needs to cover the ids it changes.
        if (const wchar_t* translated = g_lookup(id))
            return translated;
    }
    // lower_bound finds the first entry whose id is not below the key. For 1030, which has no
    // entry, it stops at TXT_CAMERA (1031), the id check fails and the empty text is returned.
    auto it = std::lower_bound(kTexts.begin(), kTexts.end(), id,
                               [](const TextEntry& e, int key) { return e.id < key; });
    if (it != kTexts.end() && it->id == id)
        return it->text;
    // A string literal has static storage, so callers may keep the pointer and append it without a
    // null check.
    return L"";
}

void SetTextLookup(TextLookupFn lookup) {
    // Replaces any earlier lookup; passing null leaves only the built-in texts.
    g_lookup = lookup;
}

} // namespace qvr
