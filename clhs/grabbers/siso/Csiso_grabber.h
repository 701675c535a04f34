// The Silicon Software back-end: a board ("SISO ME5 Marathon AF2/VF2")
// opened through an applet with fglib5, its Camera Link HS links and camera
// registers through siso_genicam, and one port per DMA channel of the
// applet (the DMA index and the siso_genicam port number are both the port
// index).
//
// Several processes may open one board: the first as master (it initialises
// the GenICam part as master and switches link detection on), the others
// as slaves (open flag 0x100; GenICam part as slave, detection as the master
// left it).
#pragma once

#include "clhs/grabbers/clhs_grabber.h"
#include "clhs/grabbers/siso/Csiso_lib.h"

namespace qvr::clhs {

class Csiso_grabber_port;

class Csiso_grabber final : public CCLHS_grabber {
public:
    static constexpr int kMaxPorts = 2;
    static constexpr int kSlaveOpen = 0x100;

    // `lib` is borrowed and must outlive the grabber; `waits` times the link
    // polls and pauses of the board and its ports.
    Csiso_grabber(int grabber_index, Csiso_lib* lib, qvr::Waits& waits = qvr::real_waits());
    ~Csiso_grabber() override;

    // Board number (the runtime's), open flags (bits 0-7 ports, 0x100 slave)
    // and the applet file name. 0; 0x80332001 when the runtime gives no board
    // handle; 0xA0332001 for arguments out of range; 0x80332006 without the
    // runtime.
    ErrorWord Open(int board_number, int open_flags, const char* applet);
    ErrorWord Close() override;
    int required_ports() override;

    // The GenICam part: as master (flags 0, or SGC_INIT_FLAG_FORCE_PHY_RESET
    // for a physical-layer reset) with link detection on every port, or as
    // slave with detection as it is.
    ErrorWord SgcInitMaster(unsigned int init_flags);
    ErrorWord SgcInitSlave();

    // One connection thread per port running Wait_Port_Connection, then the
    // join that reads each connected port's port id.
    ErrorWord start_connection();
    ErrorWord wait_connection();

    Csiso_grabber_port* siso_port(int index) const;
    Csiso_lib* lib() const { return lib_; }
    bool is_open() const { return fg_ != nullptr; }
    Fg_Struct* fg_handle() const { return fg_; }
    SgcBoardHandle* board_handle() const { return board_; }
    qvr::Waits& waits() const { return *waits_; }

    // Values of the library's parameter file the ports use.
    std::int32_t minbuf_cont = 4;     // DMA buffers a port needs at least
    std::int32_t image_wait_time = 2; // seconds one Fg_getImageEx may wait

    std::int32_t board_number = -1;
    std::int32_t serial_number = 0;
    std::int32_t num_ports = 0;
    std::int32_t dma_count = 0;
    std::int32_t master = 0; // 1 when opened as first opener, 0 as slave
    char applet[260] = " ";

private:
    void free_board();

    Csiso_lib* lib_;
    qvr::Waits* waits_;
    Fg_Struct* fg_ = nullptr;
    SgcBoardHandle* board_ = nullptr;
};

} // namespace qvr::clhs
