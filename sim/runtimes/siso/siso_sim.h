// What the two simulated Silicon Software libraries (libfglib5.so and
// libsiso_genicam.so) share: the layout of the board handle that fglib5 hands
// out and siso_genicam reads, the runtime's result codes, the board numbering
// of the vendor, and the connection to the rig.
//
// Each library links this code privately (hidden symbols), so each has its
// own rig connection; siso_genicam opens nothing at the rig and only reads
// and writes through the board that fglib5 opened.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clhs/grabbers/siso/siso_runtime.h"
#include "sim/rig/machine_client.h"

// The board handle of fglib5. Blocks are never given back to the heap: a
// freed handle keeps its block with the magic cleared, so siso_genicam can
// tell a stale handle from a live one without touching freed memory.
struct Fg_Struct {
    std::uint32_t magic;
    std::uint32_t rig_board;    // index of the board in the rig's machine
    std::uint32_t board_number; // the vendor's board number
    std::uint32_t slave;        // opened as slave
};

namespace qvr::sim::siso {

inline constexpr std::uint32_t kFgMagic = 0x46475331; // "FGS1"

// Result codes of the simulated runtime (negative, as the vendor's). A
// vendor-call fault armed at the rig returns its own code instead.
enum Code : int {
    kInvalidHandle = -2001,    // board, memory or GenICam handle not valid
    kInvalidParameter = -2002, // unknown parameter, wrong type, index or argument
    kInvalidValue = -2003,     // a value the parameter does not take
    kReadOnly = -2004,         // the parameter cannot be set
    kNoBoard = -2005,          // no simulated board with that board number
    kBusy = -2008,             // the DMA already acquires, or another process acquires the port
    kNotAcquiring = -2009,     // no acquisition on that DMA and memory
    kNoImage = -2010,          // the image is not (or no longer) in the ring
    kTimeout = FG_TIMEOUT_ERR, // no image within the timeout
    kStopped = -2012,          // the acquisition was stopped while waiting
    kBufferTooSmall = -2013,   // the caller's buffer cannot take the text
    kNotSupported = -2014,     // a selector or property the simulation does not know
    kRigFailed = -2015,        // the rig could not be reached or refused the request
    kLinkDown = -2016,         // register access: no link to a camera
    kRegisterRefused = -2017,  // register access: the camera refused it (address, value)
    kRegisterFault = -2018,    // register access: an armed register fault fired
    kNoAcknowledge = -2019,    // register write: the camera did not acknowledge it in time
};

// A rig status as a runtime code.
int code_of(const machine::Result& r);

// One board in the vendor's numbering: its PCI device id, and the rig board
// it is when the rig simulates it.
struct NumberedBoard {
    std::uint16_t device = 0;
    std::optional<std::uint32_t> rig_board;
};

// The vendor's board numbers for a machine: first the boards with device ids
// 0xA40-0xA45, 0xB41, 0xB42, 0xE42, 0xE44 in PCI order, then those with
// 0x750-0x758, 0xA51-0xA5A, 0xB50-0xB53, 0xB5F, 0x7510, 0x7511, 0x7540,
// 0x7541 in PCI order. Devices with a problem status have no driver and no
// number; other device ids get none either.
std::vector<NumberedBoard> number_boards(const machine::MachineInfo& info);

// The connection to the rig of one library, with the machine as the rig
// described it. The socket is read from QVR_SIM_SOCKET; when that changes
// while the library holds nothing at the rig, the next session() connects
// to the new one (a test that starts a fresh rig in the same process).
class Session {
public:
    explicit Session(std::string socket);

    machine::MachineClient& client() { return client_; }
    const std::string& socket() const { return client_.socket_path(); }

    // The machine, asked once; none when the rig cannot be reached.
    const machine::MachineInfo* machine();
    // The rig board with the vendor's board number, if the rig simulates it.
    std::optional<std::uint32_t> rig_board(std::uint32_t board_number);
    // A board value as text; empty when the board has none.
    std::string value(std::uint32_t rig_board, const std::string& key);
    // The rig's time scale (1 when unknown).
    double time_scale();

private:
    machine::MachineClient client_;
    std::mutex lock_;
    bool described_ = false;
    std::optional<machine::MachineInfo> machine_;
    std::vector<NumberedBoard> numbers_;
};

// The library's session; `held` counts what the library holds at the rig
// (open boards, acquiring ports), see hold()/release().
std::shared_ptr<Session> session();
void hold();
void release();

// The vendor-call fault check of a call that needs nothing else from the
// rig: the fault's code, or none.
std::optional<int> call_fault(Session& s, std::uint32_t rig_board, std::string_view call);

} // namespace qvr::sim::siso
