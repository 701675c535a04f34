// The simulated machine as a grabber runtime sees it: the client through
// which the simulated vendor runtimes (libfglib5.so, libsiso_genicam.so,
// libKYFGLib.so, libSapClassBasic86.so, libcorapi.so) reach the boards,
// links and cameras that `qvr-camsim serve` holds for every process.
//
// What the rig keeps and what a runtime keeps. The rig holds everything that
// is machine-wide and seen alike by every process: the PCI list and the
// boards with their vendor values, which process has a board open and in
// which role, which process acquires from a port, each port's link state, the
// cameras' registers and command windows, the armed faults. A runtime keeps
// what is per process: its handles, DMA or stream memory, its threads, and
// the frames it generates itself (frames never cross the rig socket: a
// producer asks frame_info() and runs the frame generator of sim/image).
//
// Threads. A MachineClient may be called from any number of threads at once
// (a runtime's API, connection, acquire and callback threads). Calls that do
// not change what this process holds (registers, links, values, frames) run
// in parallel over a small pool of rig connections; opens, closes, claims and
// releases go through one session connection, one at a time.
//
// Processes. What this process opened or claimed is tied to its session
// connection: when the process ends, however it ends (exit, crash, SIGKILL),
// the kernel closes the connection and the rig releases its opens and claims.
// The destructor does the same on purpose. A runtime holds one MachineClient
// for its whole life; a second client would be a second "process" to the rig.
//
// Vendor calls and faults. Every operation takes the name of the vendor call
// being carried out (`call`, e.g. "Fg_AcquireEx"; empty for none). The rig
// first checks the vendor-call faults that `qvr-camsim ctl callfault` armed
// for that call and board (once, the n-th time, or always); when one fires
// the result is rig::Status::CallFault with the code to return in call_rc,
// and the operation is not carried out. A vendor call that needs nothing from
// the rig uses check_call() for the same check.
//
// Results. Every operation returns a Result; `status` is one of rig::Status:
//   Ok              done
//   Transport       no rig (not running, socket path wrong) or it broke off
//   NoBoard         no such board or board port
//   Refused         open refused by the rig's rules (`message` says why),
//                   port acquired by another process, board value unknown
//   NotOpen         close or release of something this process does not hold
//   LinkDown        no cable, link not up, camera gone (register access)
//   InvalidAddress, WriteProtected, InvalidValue
//                   the camera refused the register access
//   RegisterFault   a register fault armed with `ctl fault SERIAL reg...` fired
//   AckTimeout      a register write was not acknowledged within its limit
//   CallFault       an armed vendor-call fault fired: return call_rc
//
// Time. now_us() is the rig's clock (microseconds of the monotonic clock,
// the same in every process of the machine); frame epochs are in it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/rig/client.h"
#include "sim/rig/machine_protocol.h"

namespace qvr::sim::machine {

struct Result {
    rig::Status status = rig::Status::Transport;
    std::int64_t call_rc = 0; // status CallFault: the result code the vendor call returns
    std::string message;      // a failure: why, in words

    bool ok() const { return status == rig::Status::Ok; }
};

class MachineClient {
public:
    /// `socket_path` empty: the rig's rule (QVR_SIM_SOCKET, else the per-user
    /// default socket), read once here. Connects lazily, on the first call.
    explicit MachineClient(std::string socket_path = {});
    /// Closes every connection: the rig releases this client's opens and claims.
    ~MachineClient();
    MachineClient(const MachineClient&) = delete;
    MachineClient& operator=(const MachineClient&) = delete;

    const std::string& socket_path() const { return path_; }

    /// The machine: PCI devices in enumeration order, boards (index = board
    /// number of every other call) with vendor, PCI device id, ports, serial
    /// number and vendor values, and the rig's time scale. It does not change
    /// while the rig runs; a runtime asks once and numbers its boards from it.
    Result describe(MachineInfo& out, std::string_view call = {});

    /// Opens board `board` for this process in `role` (see BoardRole for the
    /// rules). Opens count: each needs its close_board().
    Result open_board(std::uint32_t board, BoardRole role, std::string_view call = {});
    Result close_board(std::uint32_t board, std::string_view call = {});

    /// Marks port `port` as acquired by this process; Refused while another
    /// process acquires from it (a DMA or stream belongs to one process).
    Result claim_port(std::uint32_t board, std::uint32_t port, std::string_view call = {});
    Result release_port(std::uint32_t board, std::uint32_t port, std::string_view call = {});

    /// Reads out.size() bytes (1 to 512) of camera register space at
    /// `address` over the link of board port `port`, as the camera holds them
    /// (big-endian registers; the command window at 0x40000 + offset answers
    /// from that answer byte). LinkDown unless the link is up.
    Result read(std::uint32_t board, std::uint32_t port, std::uint64_t address,
                std::span<std::uint8_t> out, std::string_view call = {});
    /// Writes 1 to 512 bytes at `address`. The call returns when the camera
    /// acknowledges the write: at once for registers, and for a telegram
    /// written to the command window (0x40000) only when its answer is ready
    /// (GenCP pending acknowledge; an erase takes seconds). AckTimeout when
    /// that takes longer than `ack_limit_ms`; the telegram still runs in the
    /// camera and its answer turns up in the window later.
    Result write(std::uint32_t board, std::uint32_t port, std::uint64_t address,
                 std::span<const std::uint8_t> data, std::uint32_t ack_limit_ms,
                 std::string_view call = {});

    /// The link of a board port now: down, connecting or up, and the camera
    /// port at its other end (kNoCameraPort without a cable). Machine-wide:
    /// every process sees the same.
    Result link_state(std::uint32_t board, std::uint32_t port, LinkState& state,
                      std::uint32_t* camera_port = nullptr, std::string_view call = {});
    /// Physical-layer reset of every port of the board: each link drops and
    /// trains again (connecting for the camera's link_up_ms).
    Result phy_reset(std::uint32_t board, std::string_view call = {});
    /// The KAYA laser of a port: off drops the link, on lets it train again.
    Result laser(std::uint32_t board, std::uint32_t port, bool on, std::string_view call = {});

    /// A board's value: first what a runtime set (set_board_value), else the
    /// rig file's vendor value (see sim/README.md for the keys). Refused for
    /// an unknown key. Values are machine-wide; a runtime may keep any state
    /// of its own here (for example "port1.LinkDetection").
    Result board_value(std::uint32_t board, const std::string& key, std::string& value,
                       std::string_view call = {});
    Result set_board_value(std::uint32_t board, const std::string& key, const std::string& value,
                           std::string_view call = {});

    /// Only the vendor-call fault check, for calls that need nothing else
    /// from the rig (board kAnyBoard for calls without a board).
    Result check_call(std::uint32_t board, std::string_view call);

    /// What a producer thread needs to deliver the frames of a board port:
    /// the camera's frame settings, which camera port this board port
    /// carries (its lines: y mod settings.ports == camera port), whether the
    /// link is up, the frame clock (frame k at epoch_us + k x period_us of
    /// now_us(); period 0: as fast as the consumer takes them), the time
    /// scale, a generation that changes when any of it changes, and the image
    /// faults armed on the port (counted from the start of an acquisition:
    /// ask again at every start).
    Result frame_info(std::uint32_t board, std::uint32_t port, FrameInfo& out,
                      std::string_view call = {});

    /// The rig's clock in microseconds.
    static std::uint64_t now_us();

private:
    Result call(rig::Op op, rig::Writer& fields, std::string_view call_name, bool session,
                std::uint32_t timeout_ms, std::vector<std::uint8_t>* body);
    std::unique_ptr<rig::RigClient> take();
    void give(std::unique_ptr<rig::RigClient> client);

    std::string path_;
    std::uint32_t pid_;
    std::mutex session_lock_;
    rig::RigClient session_;
    std::mutex pool_lock_;
    std::vector<std::unique_ptr<rig::RigClient>> idle_;
};

} // namespace qvr::sim::machine
