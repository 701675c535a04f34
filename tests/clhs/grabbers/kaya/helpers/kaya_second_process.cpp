// A second process on a KAYA board another process holds, as the library's
// slave attachment opens it: without the slave flag.
//
//   clhs_kaya_second_process SOCKET BOARD
//
// Exit codes: 0 the board opened, the camera's registers answered through the
// port blocks and acquisition was refused; 2 bad arguments or no runtime;
// 10 the open was refused (0x80332001); 11 another open result; 12 a
// register or acquisition step gave something else.
#include <cstdio>

#include "clhs/grabbers/kaya/Ckaya_grabber.h"
#include "common/number.h"
#include "platform/process.h"

using namespace qvr::clhs;

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    const auto board = qvr::parse_uint(argv[2], 10, 63);
    qvr::platform::set_env("QVR_SIM_SOCKET", argv[1]);
    Ckaya_lib lib;
    if (!board || lib.LoadLib_fg() != qvr::QVR_NOERROR || lib.scan_devices() < 1) {
        return 2;
    }
    Ckaya_grabber g(0, &lib);
    const qvr::ErrorWord opened = g.Open(static_cast<int>(*board), 4);
    if (opened == qvr::QVR_ERROR_DRIVER_NOTINIT) {
        return 10;
    }
    if (opened != qvr::QVR_NOERROR) {
        return 11;
    }
    Ckaya_grabber_port* port = g.kaya_port(0);
    std::int32_t ports = 0;
    int result = 0;
    if (port->LinkState_Connected() != 1 || port->read_port_id() != qvr::QVR_NOERROR ||
        port->port_id != 0 || port->camera_handle() != 0 ||
        port->read_mem_dword(0x10008, &ports) != qvr::QVR_NOERROR || ports != 4) {
        std::fprintf(stderr, "registers: port id %d ports %d\n", port->port_id, ports);
        result = 12;
    }
    port->bits_per_pixel = 12;
    if (port->set_acquire_size(64, 32, 4) != qvr::QVR_NOERROR ||
        port->begin_acquire_thread() != qvr::QVR_NOERROR ||
        port->start_acquisition() != qvr::QVR_ERROR_DRIVER_NOTINIT) {
        std::fprintf(stderr, "acquisition was not refused\n");
        result = 12;
    }
    port->end_acquire_thread();
    g.Close();
    return result;
}
