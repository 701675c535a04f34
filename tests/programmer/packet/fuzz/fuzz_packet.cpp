// Fuzz target of the packet readers: the check with its options, then every
// reader behind the gate, a camera whose checks all run, and the images, all
// on the input bytes themselves.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "programmer/packet/CProgrammerPacket.h"

namespace {

// Answers the camera queries from fixed values, so checks that need an attached camera run without
// one.
class FuzzCamera : public qvr::CProgrammerPacket {
public:
    // Fixed camera identity that the camera-related packet checks see.
    FuzzCamera() {
        cam_type = 0x1340;
        cam_subtype = 2;
        cam_serial = 20250001;
    }

protected:
    bool HasCamera() const override { return true; }
    // Reports the device index as major and 5 as minor; every third device (2, 5, …) also returns
    // an error word, so both success and failure paths of the version checks are reached.
    qvr::ErrorWord GetCameraDeviceVersion(std::uint32_t dev, qvr::DeviceVersion* v) override {
        *v = qvr::DeviceVersion{};
        v->bMajorRev = static_cast<std::uint8_t>(dev);
        v->bMinorRev = 5;
        return dev % 3 == 2 ? 0x80114014u : 0u;
    }
    qvr::ErrorWord QueryBootloader(int* in_boot) override {
        *in_boot = 0;
        return 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qvr::packet::SpanSource src({data, size});
    FuzzCamera p;
    // A device table, so the older layouts (which name table entries) get far.
    std::vector<qvr::CamDevDesc> table(4);
    for (std::uint32_t i = 0; i < table.size(); ++i) {
        // Device codes step by 0x100 per entry: 0x01340203, 0x01340303, and so on.
        table[i].DevCode = 0x01340203 + 0x100 * i;
        table[i].dev_index = i;
        table[i].end_addr = 0xFFFF;
    }
    p.SetDeviceTable(table.data(), static_cast<std::uint32_t>(table.size()));
    // Run with every option first, ignoring the result, so option-dependent checks and the
    // per-device loads see all inputs, not just those passing the gate.
    p.CheckPacketFile(src, qvr::CHECK_OPTION_CAMTYPE | qvr::CHECK_OPTION_VERSION |
                               qvr::CHECK_OPTION_DEVCODE | qvr::CHECK_OPTION_CAMERA);
    for (std::uint32_t d = 0; d < table.size(); ++d)
        p.LoadPacketFW(d, src);
    // Only inputs that pass the option-free check go on to the remaining readers.
    if (p.CheckPacketFile(src, 0) != 0)
        return 0;

    std::uint32_t count = 0;
    // A null table asks only for the count; the filled table then replaces the synthetic one.
    p.CheckPacketFileDevices(src, nullptr, &count);
    std::vector<qvr::CamDevDesc> devices(count);
    if (count > 0 && p.CheckPacketFileDevices(src, devices.data(), &count) == 0)
        p.SetDeviceTable(devices.data(), count);
    std::int32_t ifcount = 0;
    p.CheckPacketFileIF(src, nullptr, &ifcount);
    qvr::PacketIfDesc ifs[8];
    // Reset to the array's capacity before the filling call.
    ifcount = 8;
    p.CheckPacketFileIF(src, ifs, &ifcount);
    char text[600];
    p.CheckPacketFileInfotext(src, text, sizeof text);
    char16_t wide[40];
    p.GetPacketFileInfotext(src, wide, 40);
    p.CheckPacketFileCam(src);
    qvr::FHext fh;
    qvr::IF_FHext iff;
    p.GetPacketFileBlocks(src, &fh, &iff);
    // At most 32 devices are visited, however many the packet names.
    for (std::uint32_t d = 0; d < p.GetDeviceCount() && d < 32; ++d) {
        qvr::DeviceVersion v;
        p.GetPacketFW(d, &v);
        p.LoadPacketFW(d, src);
    }
    return 0;
}
