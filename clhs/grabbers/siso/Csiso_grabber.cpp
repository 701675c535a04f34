/*
 * Opens one frame-grabber board through the runtime held in lib_ and records its DMA count, serial
 * number and applet name. It then creates one Csiso_grabber_port per requested port. SgcInitMaster
 * or SgcInitSlave, called after Open, adds a second GenICam board handle, and the ports reach both
 * handles through this object. Connection setup takes two calls: start_connection launches one
 * thread per port, and wait_connection joins them and reads each connected port's id. free_board
 * stops each port and frees its DMA memory before releasing the board handle and then the grabber
 * handle.
 */
#include "clhs/grabbers/siso/Csiso_grabber.h"

#include "clhs/grabbers/siso/Csiso_grabber_port.h"
#include "common/number.h"

#include <cstring>
#include <string_view>

namespace qvr::clhs {
namespace {

constexpr ErrorWord kWrongValue = clhs_error(QVR_ERROR_WRONGVALUE); // 0xA0332001
// Per-port limit for joining connection threads in wait_connection; teardown uses the longer
// kCloseJoinMs.
constexpr std::uint32_t kConnectionThreadMs = 20000;
constexpr std::uint32_t kCloseJoinMs = 60000;
// Format handed to check_use_count; its %d receives the current use count.
constexpr const char* kCloseBusy =
    "Csiso_grabber::Close: use_count %d return QVR_ERROR_DRIVER_DEVICEBUSY";

} // namespace

Csiso_grabber::Csiso_grabber(int grabber_index_, Csiso_lib* lib, qvr::Waits& waits)
    : CCLHS_grabber(grabber_index_, "Csiso_grabber"), lib_(lib), waits_(&waits) {}

Csiso_grabber::~Csiso_grabber() {
    if (fg_ != nullptr) {
        // Nothing could free the board's handles once this object is gone, so
        // the destructor frees them even while other cameras are counted.
        check_use_count(kCloseBusy);
        free_board();
    }
    // Connection threads call into this object: they end before it goes.
    for (int i = 0; i < port_count(); ++i) {
        // This loop runs even when fg_ is already null, after Close or a failed Open, because
        // ports from an earlier open can still exist.
        if (Csiso_grabber_port* p = siso_port(i)) {
            p->Wait_connection_thread(kCloseJoinMs);
            p->end_acquire_thread();
        }
    }
}

Csiso_grabber_port* Csiso_grabber::siso_port(int index) const {
    // The cast is unchecked; it holds because every port this class adds in Open is a
    // Csiso_grabber_port.
    return static_cast<Csiso_grabber_port*>(port(index));
}

ErrorWord Csiso_grabber::Open(int number, int open_flags, const char* applet_name) {
    // A repeated Open succeeds without change: the applet, flags and board number of the new call
    // are ignored.
    if (fg_ != nullptr) {
        writelog(LOG_INFO, "Csiso_grabber::Open: grabber already opened return");
        return QVR_NOERROR;
    }
    // A null Fg_InitEx means the runtime's entry points were never resolved, so no call below
    // could work.
    if (lib_ == nullptr || lib_->Fg_InitEx == nullptr) {
        writelog(LOG_ERROR, "Csiso_grabber::Open: fglib5 not loaded");
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    // The low byte of open_flags is the port count, so 0x102 asks for 2 ports as slave. A count of
    // 0 passes the checks and creates no ports.
    const int ports = open_flags & 0xFF;
    if (applet_name == nullptr || applet_name[0] == '\0' || number < 0 || ports > kMaxPorts) {
        writelog(LOG_ERROR, "Csiso_grabber::Open: board %d ports %d applet %s not usable", number,
                 ports, applet_name != nullptr ? applet_name : "(none)");
        return kWrongValue;
    }
    const bool slave = (open_flags & kSlaveOpen) != 0;
    if (slave) {
        writelog(LOG_INFO, "Csiso_grabber::Open: call slave Fg_Init(%s,%d,TRUE)", applet_name,
                 number);
    } else {
        writelog(LOG_INFO, "Csiso_grabber::Open: call first Fg_Init(%s,%d,FALSE)", applet_name,
                 number);
    }
    fg_ = lib_->Fg_InitEx(applet_name, static_cast<unsigned int>(number), slave ? 1 : 0);
    if (fg_ == nullptr) {
        writelog(LOG_ERROR, "Csiso_grabber::Open: Fg_Init(%s,%d) failed", applet_name, number);
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    // master is set only after Fg_InitEx succeeds, so a failed open leaves the previous value.
    master = slave ? 0 : 1;
    // The copy is truncated to fit applet; required_ports and the port's raw64 applet check read
    // this copy.
    std::snprintf(applet, sizeof applet, "%s", applet_name);
    dma_count = 0;
    serial_number = 0;

    std::uint32_t dmas = 0;
    // A failed DMA query is only logged; dma_count stays 0, so required_ports then returns 1.
    if (const int rc = lib_->Fg_getParameter(fg_, FG_NR_OF_DMAS, &dmas, 0); rc != FG_OK) {
        writelog(LOG_ERROR, "Csiso_grabber::Open: Fg_getParameter(FG_NR_OF_DMAS) failed with %d",
                 rc);
    } else {
        dma_count = static_cast<std::int32_t>(dmas);
    }

    num_ports = ports;
    board_number = number;
    char text[49] = {};
    // size passes the buffer capacity in and gets the written length back.
    unsigned int size = sizeof text;
    const int rc = lib_->Fg_getSystemInformation(fg_, INFO_BOARDSERIALNO, 0, number, text, &size);
    if (rc == FG_OK) {
        // Forced terminator, since the runtime may fill all 49 bytes.
        text[sizeof text - 1] = '\0';
        const NumberScan scan = scan_int(text, 10);
        // Parsed as base 10: "12345" gives 12345. Nothing parsed, overflow, or a magnitude above
        // 0x7FFFFFFF gives 0.
        serial_number =
            scan.used > 0 && !scan.overflow && scan.value <= 0x7FFFFFFF
                ? static_cast<std::int32_t>(scan.negative ? -static_cast<std::int64_t>(scan.value)
                                                          : scan.value)
                : 0;
    } else {
        writelog(LOG_ERROR,
                 "Csiso_grabber::Open: Fg_getSystemInformation(INFO_BOARDSERIALNO) failed with %d",
                 rc);
    }
    writelog(LOG_INFO, "Csiso_grabber::Open: Fg_Init() ok Fg %p  dma_num %d sernum %d",
             static_cast<void*>(fg_), dma_count, serial_number);

    // Ports left from an earlier open are idle (Close ended them); the new
    // open gets fresh ones.
    delete_ports();
    for (int i = 0; i < ports; ++i) {
        add_port(std::make_unique<Csiso_grabber_port>(*this, i, *waits_));
    }
    return QVR_NOERROR;
}

void Csiso_grabber::free_board() {
    // Ports go first: their DMA rings were allocated on fg_ and must be freed with Fg_FreeMemEx
    // before Fg_FreeGrabber releases it.
    for (int i = 0; i < port_count(); ++i) {
        if (Csiso_grabber_port* p = siso_port(i)) {
            p->Wait_connection_thread(kCloseJoinMs);
            p->end_acquire_thread();
            p->Free_Port();
        }
    }
    // The board handle was made from fg_ by Sgc_initBoardEx, so it is released before fg_.
    if (board_ != nullptr) {
        if (const int rc = lib_->Sgc_freeBoard(board_); rc != SGC_OK) {
            writelog(LOG_ERROR, "Csiso_grabber::Close: Sgc_freeBoard failed %d", rc);
        }
        board_ = nullptr;
    }
    // On failure fg_ is kept, so is_open stays true and a later Close or the destructor runs
    // free_board again.
    if (const int rc = lib_->Fg_FreeGrabber(fg_); rc != FG_OK) {
        writelog(LOG_ERROR, "Csiso_grabber::Close: Fg_FreeGrabber failed %d", rc);
        return;
    }
    writelog(LOG_INFO, "Csiso_grabber::Close: Fg_FreeGrabber done");
    fg_ = nullptr;
}

ErrorWord Csiso_grabber::Close() {
    if (fg_ == nullptr) {
        return QVR_NOERROR;
    }
    // A busy result leaves the board, its ports and their threads untouched.
    if (const ErrorWord e = check_use_count(kCloseBusy); e != QVR_NOERROR) {
        return e;
    }
    free_board();
    return QVR_NOERROR;
}

int Csiso_grabber::required_ports() {
    // Two ports are needed only for a single-DMA applet whose name contains "Single"; for example,
    // dma_count 1 with such a name gives 2, and dma_count 2 gives 1.
    return dma_count == 1 && std::strstr(applet, "Single") != nullptr ? 2 : 1;
}

ErrorWord Csiso_grabber::SgcInitMaster(unsigned int init_flags) {
    if (board_ != nullptr) {
        writelog(LOG_INFO, "Csiso_grabber::SgcInitMaster: already done");
        return QVR_NOERROR;
    }
    // The error tells which part is missing: no open grabber gives kWrongValue, and a runtime
    // without the GenICam entry gives NODRIVER.
    if (fg_ == nullptr || lib_->Sgc_initBoardEx == nullptr) {
        writelog(LOG_ERROR, "Csiso_grabber::SgcInitMaster: grabber not opened");
        return fg_ == nullptr ? kWrongValue : QVR_ERROR_DRIVER_NODRIVER;
    }
    ErrorWord result = QVR_NOERROR;
    // The last argument 0 asks for master; SgcInitSlave passes 1.
    const int rc = lib_->Sgc_initBoardEx(fg_, init_flags, &board_, 0, 0);
    if (rc != SGC_OK) {
        writelog(LOG_ERROR, "Csiso_grabber::SgcInitMaster: Sgc_initBoardEx(0x%x) failed with %d",
                 init_flags, rc);
        // board_ is reset so that a later call retries instead of taking the "already done" path.
        board_ = nullptr;
        result = QVR_ERROR_DRIVER_NODRIVER;
    } else {
        writelog(LOG_INFO, "Csiso_grabber::SgcInitMaster: Sgc_initBoardEx(0x%x) done %p",
                 init_flags, static_cast<void*>(board_));
    }
    // This runs even after a failed init: each port's Set_Detection then finds no board handle and
    // returns kNoHandle, and result still carries the init failure.
    for (int i = 0; i < port_count(); ++i) {
        if (Csiso_grabber_port* p = siso_port(i)) {
            p->Set_Detection(1);
        }
    }
    return result;
}

ErrorWord Csiso_grabber::SgcInitSlave() {
    if (board_ != nullptr) {
        writelog(LOG_INFO, "Csiso_grabber::SgcInitSlave: already done");
        return QVR_NOERROR;
    }
    if (fg_ == nullptr || lib_->Sgc_initBoardEx == nullptr) {
        writelog(LOG_ERROR, "Csiso_grabber::SgcInitSlave: grabber not opened");
        return fg_ == nullptr ? kWrongValue : QVR_ERROR_DRIVER_NODRIVER;
    }
    const int rc = lib_->Sgc_initBoardEx(fg_, 0, &board_, 0, 1);
    if (rc != SGC_OK) {
        writelog(LOG_ERROR, "Csiso_grabber::SgcInitSlave: Sgc_initBoardEx failed with %d", rc);
        board_ = nullptr;
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    writelog(LOG_INFO, "Csiso_grabber::SgcInitSlave: Sgc_initBoardEx done %p",
             static_cast<void*>(board_));
    return QVR_NOERROR;
}

ErrorWord Csiso_grabber::start_connection() {
    // If the board handle already exists, from a slave init or an earlier call, this passes at
    // once with its earlier flags.
    if (const ErrorWord e = SgcInitMaster(0); e != QVR_NOERROR) {
        return e;
    }
    writelog(LOG_INFO, "Csiso_grabber::start_connection: start port threads");
    for (int i = 0; i < port_count(); ++i) {
        Csiso_grabber_port* p = siso_port(i);
        // A failed thread start is only logged; start_connection still returns success.
        const bool started = p != nullptr && p->start_connection_thread();
        writelog(started ? LOG_INFO : LOG_ERROR,
                 "Csiso_grabber::start_connection: port[%d.%d] Start_connection_thread %s",
                 grabber_index, i, started ? "done" : "failed");
    }
    return QVR_NOERROR;
}

ErrorWord Csiso_grabber::wait_connection() {
    for (int i = 0; i < port_count(); ++i) {
        Csiso_grabber_port* p = siso_port(i);
        if (p == nullptr) {
            continue;
        }
        // The wait result is ignored, and the link state decides. The total wait can reach 20 s
        // times the port count.
        p->Wait_connection_thread(kConnectionThreadMs);
        // Only ports whose link reads connected get a port id.
        if (LinkState_Connected(i) != 1) {
            continue;
        }
        std::int32_t id = 0;
        if (const ErrorWord e = p->read_mem_dword(kSbrmPortId, &id); e != QVR_NOERROR) {
            writelog(LOG_ERROR,
                     "Csiso_grabber::wait_connection: port[%d.%d] read port_id failed %d",
                     grabber_index, i, static_cast<int>(e));
            // A failed read leaves port_id and the port name as they were.
            continue;
        }
        p->port_id = id;
        p->fill_port_name();
        writelog(LOG_INFO, "Csiso_grabber::wait_connection: port[%d.%d] port_id = %d",
                 grabber_index, i, id);
    }
    return QVR_NOERROR;
}

} // namespace qvr::clhs
