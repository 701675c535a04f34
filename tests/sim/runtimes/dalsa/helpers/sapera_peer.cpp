// A second process of the simulated Sapera runtime's tests (QVR_SIM_SOCKET
// names the rig).
//
//   sim_sapera_peer probe SERVER PORT   reads the port id through the raw
//                                       transport, then tries to acquire from
//                                       the port: exit 0 when the read worked
//                                       and the acquisition was refused as in
//                                       use, 1 when both worked
//   sim_sapera_peer hold SERVER PORT    acquires from the port (trying for up
//                                       to 10 s) and holds it until killed;
//                                       exit 11 when it never got it
// Exit 2: wrong arguments; 3: anything else unexpected.
#include "common/number.h"
#include "tests/sim/runtimes/dalsa/sapera_binding.h"

#include <chrono>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    const auto server = qvr::parse_int(argv[2], 10, 0, 64);
    const auto port = qvr::parse_int(argv[3], 10, 0, 7);
    if (!server || !port) {
        return 2;
    }
    qvr::test::SaperaRuntime rt;
    if (!rt.load().empty() || !rt.SapManager_Open()) {
        return 3;
    }
    const SapLocation location{static_cast<int>(*server), static_cast<int>(*port)};
    if (std::strcmp(argv[1], "hold") == 0) {
        SapAcquisitionObj* acq = rt.SapAcquisition_New(location);
        int tries = 0;
        while (!rt.SapAcquisition_Create(acq)) {
            if (++tries == 1000) {
                return 11;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    if (std::strcmp(argv[1], "probe") != 0) {
        return 2;
    }
    SapServerHandle sh = rt.SapManager_GetServerHandle(static_cast<int>(*server));
    SapPortConnectRequest connect;
    connect.port = static_cast<std::uint32_t>(*port);
    SapPortReadRequest read;
    read.port = connect.port;
    read.address = 0x10004;
    read.length = 4;
    std::uint8_t id[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const bool read_ok =
        sh != nullptr &&
        rt.CorManControl(sh, SAP_CTRL_PORT_CONTROL, &connect, sizeof connect, nullptr, 0) == 0 &&
        rt.CorManControl(sh, SAP_CTRL_PORT_QUERY, &read, sizeof read, id, sizeof id) == 0 &&
        id[3] == 0;
    SapAcquisitionObj* acq = rt.SapAcquisition_New(location);
    const bool created = rt.SapAcquisition_Create(acq) != 0;
    const SapStatus status = rt.SapManager_GetLastStatus();
    rt.SapAcquisition_Delete(acq);
    rt.SapManager_Close();
    if (!read_ok) {
        return 3;
    }
    if (created) {
        return 1;
    }
    return status == SAP_STATUS_RESOURCE_IN_USE ? 0 : 3;
}
