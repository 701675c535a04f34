/*
 * Turns a 32-bit error word into text for a user of the tool. error_meaning first looks for an
 * exact match in a fixed table, then falls back to broader classes read from the word's device and
 * layer fields. error_text adds the word in hex after the meaning.
 */
#include "tools/qvr-clhs/error_text.h"

#include <cstdio>

#include "common/qvr_error.h"

namespace qvr::clhs_tool {

namespace {

struct Meaning {
    ErrorWord word;
    const char* text;
};

// The table is searched front to back and the first match wins. The two "timeout" entries give the
// same text to two different words, and a word listed twice would only ever show its first text.
constexpr Meaning kMeanings[] = {
    {QVR_ERROR_DRIVER_NODRIVER, "camera not found (no camera with that number is connected)"},
    {QVR_ERROR_DRIVER_NOTINIT,
     "camera busy or not usable (open in another program, its grabber port is used by another "
     "camera, or its link did not come up)"},
    {QVR_ERROR_DRIVER_DEVICEBUSY, "busy (discovery is running, or no free camera entry)"},
    {clhs_error(QVR_ERROR_TIMEOUT), "timeout"},
    {QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE, "camera lost (its link is down)"},
    {QVR_ERROR_DRIVER_IOFAILURE, "input/output failure on the camera link"},
    {QVR_ERROR_DRIVER_CHECKSUMERROR, "answer checksum wrong, or answer too long"},
    {QVR_ERROR_DRIVER_DATAERROR, "the answer does not belong to the command"},
    {QVR_ERROR_DRIVER_NOBUFFER_PENDING, "no image buffer pending"},
    {QVR_ERROR_DRIVER_BUFFER_CANCELLED, "image cancelled"},
    {QVR_ERROR_DRIVER_BUFFER_OVERRUN, "image lost: the grabber's buffer queue overran"},
    {QVR_ERROR_DRIVER_SYSERROR, "system error (thread, event, or acquisition start or stop)"},
    {QVR_ERROR_DRIVER_BUFFER_DMASIZE, "short image: the grabber delivered less than one image"},
    {QVR_ERROR_DRIVER_ACQUIRE_RUNNING, "not possible while an acquisition runs"},
    {QVR_ERROR_DRIVER_BUFFER_PENDING, "image still pending"},
    {clhs_error(QVR_ERROR_WRONGVALUE), "value refused (wrong parameter, size or format)"},
    {clhs_error(QVR_ERROR_NOT_ALLOWED), "not allowed"},
    {clhs_error(QVR_ERROR_NOMEMORY), "out of memory, or the acquisition could not start"},
    {clhs_error(QVR_ERROR_NOT_INITIALIZED),
     "not initialised (no shared block, or a vendor runtime function missing)"},
    {clhs_error(QVR_ERROR_NOT_AVAILABLE), "not available in this build of jov_clhs"},
    {QVR_ERROR_PLAIN_TIMEOUT, "timeout"},
};

} // namespace

// The output is "0x" plus eight hex digits, 10 characters and a terminator, so the 16-byte buffer
// never cuts it.
std::string word_hex(std::uint32_t word) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", word);
    return buf;
}

// Table entries take priority over every generic class, and the firmware-not-supported test runs
// before the broader firmware-layer test, so it keeps its more specific text.
std::string error_meaning(std::uint32_t word) {
    if (word == QVR_NOERROR)
        return "done";
    for (const Meaning& m : kMeanings)
        if (m.word == word)
            return m.text;
    if (is_firmware_not_supported(word))
        return "the camera does not support this command";
    // A firmware-layer error with no device set is the camera's refusal. Any other error of the
    // jov_clhs device is a library failure. Everything else, including nonzero words that is_error
    // does not count as errors, ends as plain "failure".
    if (is_error(word) && error_device(word) == kDeviceNone && error_layer(word) == kLayerFirmware)
        return "the camera refused the command";
    if (is_error(word) && error_device(word) == kDeviceClhs)
        return "jov_clhs failure";
    return "failure";
}

std::string error_text(std::uint32_t word) {
    return error_meaning(word) + " (" + word_hex(word) + ")";
}

} // namespace qvr::clhs_tool
