// A second process on the simulated KAYA runtime: scans, opens a device and,
// with "acquire", starts a stream of a two-link camera on ports 0 and 1.
//
//   sim_kaya_runtime_peer SOCKET DEVICE open|acquire
//
// Exit codes: 0 done; 2 bad arguments or no runtime; 10 KYFG_Open refused;
// 11 KYFG_CameraStart refused (its status on standard error); 12 another
// step failed.
#include <cstdio>
#include <string>
#include <vector>

#include "common/number.h"
#include "platform/process.h"
#include "tests/sim/runtimes/kaya/kaya_exports.h"

using namespace qvr::kaya;

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    const auto device = qvr::parse_uint(argv[2], 10, 64);
    const std::string mode = argv[3];
    qvr::platform::set_env("QVR_SIM_SOCKET", argv[1]);
    qvr::test::KayaExports k;
    std::string missing;
    if (!device || !k.bind("KYFGLib.dll", &missing)) {
        std::fprintf(stderr, "no runtime: %s\n", missing.c_str());
        return 2;
    }
    int count = 0;
    if (k.KY_DeviceScan(&count) != FGSTATUS_OK) {
        return 12;
    }
    const FGHANDLE h = k.KYFG_Open(static_cast<int>(*device));
    if (h == kInvalidGrabber) {
        return 10;
    }
    if (mode == "acquire") {
        k.KYFG_SetGrabberValueInt(h, "CameraSelector", 0);
        k.KYFG_SetGrabberValueInt(h, "ManualCameraMode", 1);
        k.KYFG_SetGrabberValueInt(h, "ManualCameraConnectionConfig", 0x20046);
        for (int i = 0; i < 2; ++i) {
            k.KYFG_SetGrabberValueInt(h, "ManualCameraChannelSelector", i);
            k.KYFG_SetGrabberValueInt(h, "ManualCameraFGLink", i);
        }
        CAMHANDLE cam = 0;
        int n = 1;
        STREAM_HANDLE s = 0;
        if (k.KYFG_CameraScan(h, &cam, &n) != FGSTATUS_OK || n != 1 ||
            k.KYFG_CameraOpen2(cam, nullptr) != FGSTATUS_OK ||
            k.KYFG_StreamCreate(cam, &s, 0) != FGSTATUS_OK) {
            return 12;
        }
        std::uint64_t payload = 0, size = 8;
        k.KYFG_StreamGetInfo(s, KY_STREAM_INFO_PAYLOAD_SIZE, &payload, &size);
        std::vector<std::uint8_t> memory(payload);
        STREAM_BUFFER_HANDLE b = 0;
        k.KYFG_BufferAnnounce(s, memory.data(), payload, nullptr, &b);
        const FGSTATUS started = k.KYFG_CameraStart(cam, s, 0);
        if (started != FGSTATUS_OK) {
            std::fprintf(stderr, "KYFG_CameraStart 0x%x\n", started);
            return 11;
        }
        k.KYFG_CameraStop(cam);
    }
    k.KYFG_Close(h);
    return 0;
}
