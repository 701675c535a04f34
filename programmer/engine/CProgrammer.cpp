/*
 * Attaches a camera channel and reads the camera's identity and the firmware version of one
 * device. SetCamera clears the identity first and checks the boot loader state. It then fills
 * type, subtype and serial from the GET_CAMERA_TYPE answer, leaving them zero on any failure.
 * GetCameraDeviceVersion asks for the version list block by block; each block answer carries the
 * device count and a run of fixed-size entries, and the search stops at the block that holds the
 * device.
 */
#include "programmer/engine/CProgrammer.h"

#include <algorithm>
#include <array>

#include "common/qvr_telegram.h"
#include "programmer/engine/DeviceCommands.h"
#include "programmer/log/CProgrammerLog.h"

namespace qvr {

namespace tg = telegram;

namespace {

// Block numbers are one byte on the wire; a camera claiming more devices
// than 256 blocks can hold is not followed further.
constexpr std::uint32_t kMaxVersionBlocks = 256;

// An entry starts with the name field, followed by the minor and major revision bytes and the
// 16-bit variant.
void take_entry(const std::uint8_t* entry, DeviceVersion* v) {
    v->bMinorRev = entry[tg::kVersionNameSize];
    v->bMajorRev = entry[tg::kVersionNameSize + 1];
    v->wVariant = tg::get_u16(entry + tg::kVersionNameSize + 2);
}

} // namespace

void CProgrammer::SetCamera(CCamUpdate* cam) {
    m_pCam = cam;
    // A new channel never keeps the identity of the previous camera.
    cam_type = 0;
    cam_subtype = 0;
    cam_serial = 0;
    Log(kLogDetail, "SetCamera: m_pCam %p", static_cast<void*>(cam));
    if (!cam)
        return;

    int in_boot = 0;
    const ErrorWord boot = IsBootloader(cam, &in_boot);
    // A firmware-not-supported answer is not treated as a failure here, so the camera type is
    // still asked for.
    if (boot != QVR_NOERROR && !is_firmware_not_supported(boot)) {
        Log(kLogError, "SetCamera: IsBootloader returned 0x%x", boot);
        return;
    }

    tg::Request req(tg::GET_CAMERA_TYPE, 5);
    std::array<std::uint8_t, tg::kAnswerCameraType> answer{};
    const ErrorWord err = cam->SendCommand(req.data(), static_cast<int>(req.size()), answer.data(),
                                           static_cast<int>(answer.size()), kDefaultCommandTimeout);
    if (err != QVR_NOERROR) {
        Log(kLogError, "SetCamera: GET_CAMERA_TYPE returned 0x%x", err);
        return;
    }
    cam_type = tg::get_u16(answer.data() + 4);
    cam_subtype = tg::get_u16(answer.data() + 6);
    cam_serial = tg::get_u32(answer.data() + 8);
    Log(kLogInfo, "SetCamera: type 0x%x subtype 0x%x serial %u in_boot %d", cam_type, cam_subtype,
        cam_serial, in_boot);
}

ErrorWord CProgrammer::QueryBootloader(int* in_boot) {
    return IsBootloader(m_pCam, in_boot);
}

ErrorWord CProgrammer::GetCameraDeviceVersion(std::uint32_t dev, DeviceVersion* v) {
    if (!v)
        return QVR_PROG_WRONGVALUE;
    *v = DeviceVersion{};
    // 0xFFFF in wVariant marks the device as not found. Every return from here on keeps that mark
    // unless an entry is taken.
    v->wVariant = 0xFFFF;
    if (!m_pCam)
        return QVR_PROG_NOT_ALLOWED;

    std::array<std::uint8_t, tg::kAnswerFirmwareVersions> answer{};
    auto request_block = [&](std::uint32_t block) {
        answer.fill(0);
        tg::Request req(tg::GET_FIRMWARE_VERSIONS_EXT, 6);
        req.u8(4, static_cast<std::uint8_t>(block));
        return m_pCam->SendCommand(req.data(), static_cast<int>(req.size()), answer.data(),
                                   static_cast<int>(answer.size()), kDefaultCommandTimeout);
    };
    // Looks for the device among the entries of the answer in hand.
    auto find_in_block = [&](std::uint32_t first_device, std::uint32_t entries) {
        for (std::uint32_t j = 0; j < entries; ++j) {
            if (first_device + j == dev) {
                take_entry(answer.data() + tg::kVersionEntriesOffset + j * tg::kVersionEntrySize,
                           v);
                return true;
            }
        }
        return false;
    };

    ErrorWord err = request_block(0);
    // Firmware without the extended command answers with these bits set. The plain command then
    // fills the same answer buffer as block 0.
    if (has_all_bits(err, QVR_ERROR_FIRMWARE_NOT_SUPPORTED)) {
        // Older firmware: the first ten devices through the plain command.
        answer.fill(0);
        tg::Request req(tg::GET_FIRMWARE_VERSIONS, 5);
        err = m_pCam->SendCommand(req.data(), static_cast<int>(req.size()), answer.data(),
                                  static_cast<int>(answer.size()), kDefaultCommandTimeout);
    }
    if (err != QVR_NOERROR)
        return err;

    // n is the total device count taken from the first answer.
    const std::uint32_t n = tg::get_u16(answer.data() + 4);
    if (find_in_block(0, std::min<std::uint32_t>(n, tg::kVersionsPerBlock)))
        return QVR_NOERROR;
    // Suppose a block held 10 entries and n were 25: block 0 covers devices 0–9, block 1 covers
    // 10–19, and block 2 covers 20–24 (25 − 20 = 5 entries). b = 3 ends the loop because 30 is not
    // below 25. The 256 cap keeps b within the one-byte block field.
    for (std::uint32_t b = 1; tg::kVersionsPerBlock * b < n && b < kMaxVersionBlocks; ++b) {
        err = request_block(b);
        if (err != QVR_NOERROR)
            return err;
        const std::uint32_t first = tg::kVersionsPerBlock * b;
        if (find_in_block(first, std::min<std::uint32_t>(n - first, tg::kVersionsPerBlock)))
            return QVR_NOERROR;
    }
    return QVR_ERROR_PROG_DEVICE_NOT_FOUND;
}

} // namespace qvr
