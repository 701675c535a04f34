// The machine operations of the rig protocol: what the simulated grabber
// runtimes ask the rig about boards, links, camera registers and frames.
// Framing, statuses and the other operations are in protocol.h.
//
// Every machine request ends with a text `call`: the name of the vendor call
// the runtime is carrying out ("Sgc_DirectRegisterReadMem64", may be empty).
// Before anything else the rig checks the vendor-call faults armed for that
// call and board; when one fires the answer is CallFault with the fault's
// result code (i64) and the operation is not carried out.
//
//   op             request fields (then text call)          response (Ok)
//   Machine        -                                        machine info
//   BoardOpen      u32 board, u8 role, u32 pid              -
//   BoardClose     u32 board                                -
//   PortClaim      u32 board, u32 port                      -
//   PortRelease    u32 board, u32 port                      -
//   RegRead        u32 board, u32 port, u64 address,        text data
//                  u32 length
//   RegWrite       u32 board, u32 port, u64 address,        -
//                  u32 ack limit ms, text data
//   LinkQuery      u32 board, u32 port                      u8 state, u32 camera port
//   PhyReset       u32 board                                -
//   Laser          u32 board, u32 port, u8 on               -
//   BoardValue     u32 board, text key                      text value
//   SetBoardValue  u32 board, text key, text value          -
//   CallCheck      u32 board                                -
//   FrameInfo      u32 board, u32 port                      frame info
//
// Board numbers are indexes into the machine info's board list; kAnyBoard
// stands for "no board" in CallCheck (calls such as KY_DeviceScan).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/camera/link_state.h"
#include "sim/image/frame_settings.h"
#include "sim/rig/machine_config.h"
#include "sim/rig/protocol.h"

namespace qvr::sim::machine {

inline constexpr std::uint32_t kAnyBoard = 0xFFFFFFFFu;
inline constexpr std::uint32_t kNoCameraPort = 0xFFFFFFFFu;
inline constexpr std::size_t kMaxCallName = 128;
inline constexpr std::size_t kMaxValueText = 256;
inline constexpr std::size_t kMaxRegisterBytes = 512;

/// How a process opens a board (the rig's rules, per board):
///   Master  one master process at a time (SISO Fg_InitEx without the slave flag)
///   Slave   any number, also while or after a master holds it (SISO slave)
///   Plain   KAYA KYFG_Open: a second process is let in unless the board's
///           value second_open is "refuse"
enum class BoardRole : std::uint8_t { Master = 0, Slave = 1, Plain = 2 };

const char* board_role_name(BoardRole role);

/// A fault of the frames a board port delivers, counted from the start of
/// an acquisition (frame 1 is the first frame after the start).
struct ImageFault {
    enum class Kind : std::uint8_t {
        Short = 1, // frames at..at+count-1 arrive `bytes` short (0: half the frame)
        Drop = 2,  // frames at..at+count-1 are lost (the frame counter goes on)
        Burst = 3, // frames at..at+count-1 come at once, without the frame period
    };
    Kind kind = Kind::Short;
    std::uint32_t at = 1;
    std::uint32_t count = 1;
    std::uint32_t bytes = 0;
};

/// What a producer needs to deliver frame k of a board port at its time.
struct FrameInfo {
    FrameSettings settings;                    // the camera's current frames
    std::uint32_t camera_port = kNoCameraPort; // the camera port cabled to this board port
    bool link_up = false;                      // this board port's link is up now
    std::uint64_t epoch_us = 0;                // rig clock: frame k leaves at epoch + k x period
    std::uint64_t period_us = 0;               // scaled; 0: as fast as frames are taken
    double time_scale = 1.0;
    std::uint32_t generation = 0; // changes when the settings or the camera's life change
    std::vector<ImageFault> faults;
};

/// The machine as the runtimes see it.
struct MachineInfo {
    std::vector<PciConfig> pci; // enumeration order; `board` indexes `boards`
    std::vector<BoardConfig> boards;
    double time_scale = 1.0;
};

void put_frame_settings(rig::Writer& w, const FrameSettings& f);
bool get_frame_settings(rig::Reader& r, FrameSettings& f);
void put_frame_info(rig::Writer& w, const FrameInfo& info);
bool get_frame_info(rig::Reader& r, FrameInfo& info);
void put_machine_info(rig::Writer& w, const MachineInfo& info);
bool get_machine_info(rig::Reader& r, MachineInfo& info);

} // namespace qvr::sim::machine
