// A second process on a Silicon Software board, through the back-end:
//
//   siso_backend_peer ROLE BOARD PORT OUT STOP LOGDIR
//
// ROLE master or slave: opens the board with both ports (slave: open flag
// 0x100 and the GenICam part as slave; master: as master), reads port 0's
// port id and link, and waits for its link. With PORT 0 or 1 it then
// acquires one Mono8 image of 64 x 32 split over two ports on that port.
// The results go to OUT as one line, "open=0x.. sgc=0x.. port_id=N link=N
// wait=0x.. start=0x.. image=0x.."; the log to LOGDIR/sisopeer.log. The
// process holds the board until STOP exists (at most 60 s), closes it and
// exits 0; 2 for bad arguments.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "clhs/grabbers/siso/Csiso_grabber.h"
#include "clhs/grabbers/siso/Csiso_grabber_port.h"
#include "clhs/grabbers/siso/Csiso_lib.h"
#include "clhs/log/clhs_log.h"
#include "common/number.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace {

std::string hex(qvr::ErrorWord e) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", e);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    using namespace qvr;
    using namespace qvr::clhs;
    if (argc != 7)
        return 2;
    const std::string role = argv[1];
    const auto board = parse_int(argv[2], 10, 0, 255);
    const auto port = parse_int(argv[3], 10, -1, 1);
    const std::string out = argv[4];
    const std::string stop = argv[5];
    const std::string logs = argv[6];
    if (!board || !port || (role != "master" && role != "slave"))
        return 2;

    // The library's log, into LOGDIR.
    platform::set_env("QVR_COMMON_APPDATA", logs);
    std::ofstream(platform::join_path(logs, "sisopeer.log")).flush();
    const std::string params = platform::join_path(logs, "params.ini");
    std::ofstream(params) << "LOGGING=0x3\nLOGTHREAD=0\nLOGFILEPATH=" << logs << "\n";
    Cclhs_log log;
    log.get_logparam(params.c_str());
    log.init_logging("sisopeer");

    Csiso_lib lib;
    lib.set_log(&log);
    std::string result;
    if (lib.LoadLib_fg() == QVR_NOERROR && lib.LoadLib_sgc() == QVR_NOERROR) {
        Csiso_grabber grabber(0, &lib);
        grabber.set_log(&log);
        const bool slave = role == "slave";
        const ErrorWord opened =
            grabber.Open(static_cast<int>(*board), 2 | (slave ? Csiso_grabber::kSlaveOpen : 0),
                         "Acq_DualCLHSx1AreaRAW");
        result = "open=" + hex(opened);
        if (opened == QVR_NOERROR) {
            const ErrorWord sgc = slave ? grabber.SgcInitSlave() : grabber.SgcInitMaster(0);
            result += " sgc=" + hex(sgc);
            Csiso_grabber_port& p0 = *grabber.siso_port(0);
            p0.read_port_id();
            result += " port_id=" + std::to_string(p0.port_id);
            result += " link=" + std::to_string(p0.LinkState_Connected());
            result += " wait=" + hex(p0.Wait_Port_Connection());
            if (*port >= 0) {
                Csiso_grabber_port& p = *grabber.siso_port(static_cast<int>(*port));
                p.read_port_id();
                p.bits_per_pixel = 8;
                p.pixel_type = PT_MONO8;
                p.set_acquire_size(64, 32, 2);
                const ErrorWord started = p.start_acquisition();
                result += " start=" + hex(started);
                if (started == QVR_NOERROR) {
                    std::vector<std::uint8_t> image(64 * 32);
                    p.begin_acquire_thread();
                    p.set_acquire_buffer(image.data());
                    p.wait_acquire_buffer(10000);
                    result += " image=" + hex(p.get_acquire_status());
                    p.stop_acquisition();
                    p.end_acquire_thread();
                }
            }
        }
        if (!platform::write_file_atomic(out, result + "\n"))
            return 4;
        const std::uint32_t start = platform::tick_count();
        while (!platform::file_exists(stop) && platform::ticks_since(start) < 60000)
            platform::sleep_ms(10);
        grabber.Close();
    } else if (!platform::write_file_atomic(out, "runtime missing\n")) {
        return 4;
    }
    log.exit_logging();
    return 0;
}
