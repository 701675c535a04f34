// The programming engine object of one update session. The packet side
// (packet files, device table, device buffers) lives in CProgrammerPacket;
// this class adds the camera: the command channel, the camera's identity and
// its firmware versions, and, in its own section, the programming engine.
#pragma once

#include <cstdint>

#include "common/qvr_error.h"
#include "programmer/engine/CCamUpdate.h"
#include "programmer/packet/CProgrammerPacket.h"
#include "programmer/packet/packet_types.h"

namespace qvr {

class CProgrammer : public CProgrammerPacket {
public:
    CProgrammer() = default;
    ~CProgrammer() override = default;

    // ---- camera channel and identity ----

    /// Attaches the channel (borrowed; null detaches) and reads the camera's
    /// type, subtype and serial number. The identity is 0 without a channel
    /// and stays 0 when the camera could not be asked.
    void SetCamera(CCamUpdate* cam);
    CCamUpdate* GetCamera() const { return m_pCam; }

    std::uint16_t GetCamType() const { return cam_type; }
    std::uint16_t GetCamSubtype() const { return cam_subtype; }
    std::uint32_t GetCamSerial() const { return cam_serial; }
    std::uint16_t GetCamVariant() const { return cam_variant; }

    /// The camera's firmware version of device number `dev` from its version
    /// list: v is zero with wVariant 0xFFFF unless the device was found.
    /// kNoCameraChannel without a channel, QVR_ERROR_PROG_DEVICE_NOT_FOUND
    /// when the list has no such device.
    ErrorWord GetCameraDeviceVersion(std::uint32_t dev, DeviceVersion* v) override;

    /// Result of camera operations while no channel is attached.
    static constexpr ErrorWord kNoCameraChannel = prog_error(QVR_ERROR_NOT_ALLOWED);  // 0xA0114002

    // ---- programming engine ----
    // (task words, device steps, erase worker, reboot and reconnect are
    // added here; they reach the camera only through m_pCam.)

protected:
    // ---- hooks of the packet side ----
    bool HasCamera() const override { return m_pCam != nullptr; }
    ErrorWord QueryBootloader(int* in_boot) override;

    CCamUpdate* m_pCam = nullptr;  // not owned
};

}  // namespace qvr
