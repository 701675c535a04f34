// The wire protocol between the rig server and its clients (stand-in
// interface libraries, `qvr-camsim ctl`).
//
// A frame is a u32 length (little-endian) followed by that many payload
// bytes. A request payload is an operation byte and its fields; the response
// payload repeats the operation byte with 0x80 set, then a u32 status and the
// operation's fields. Every multi-byte field is little-endian; texts are a
// u32 length and the bytes. Frames have bounded lengths in both directions;
// a peer that sends a longer one is disconnected.
//
//   op            request fields                         response fields (status Ok)
//   Open          u8 n, n x u16 interface types, u32 board  u32 serial
//   Close         -                                         -
//   Telegram      u32 timeout ms, text telegram             text answer
//   Available     as Open                                   u32 serial
//   Status        -                                         text JSON
//   Unplug, Plug  u32 serial                                -
//   Fault         u32 serial, text fault                    -
//   Reset         -                                         -
//   Control       text command (ctl link, cable, callfault,  text message
//                 imagefault)
// The machine operations of the Camera Link HS side (0x20 and up) are
// listed in machine_protocol.h. Failed operations answer their status with a
// text message (CallFault: first an i64 result code).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/local_socket.h"

namespace qvr::sim::rig {

enum class Op : std::uint8_t {
    Open = 0x01,
    Close = 0x02,
    Telegram = 0x03,
    Available = 0x04,
    Status = 0x10,
    Unplug = 0x11,
    Plug = 0x12,
    Fault = 0x13,
    Reset = 0x14,
    Control = 0x15,
    // The machine: see machine_protocol.h.
    Machine = 0x20,
    BoardOpen = 0x21,
    BoardClose = 0x22,
    PortClaim = 0x23,
    PortRelease = 0x24,
    RegRead = 0x25,
    RegWrite = 0x26,
    LinkQuery = 0x27,
    PhyReset = 0x28,
    Laser = 0x29,
    BoardValue = 0x2A,
    SetBoardValue = 0x2B,
    CallCheck = 0x2C,
    FrameInfo = 0x2D,
};

inline constexpr std::uint8_t kResponseBit = 0x80;

enum class Status : std::uint32_t {
    Ok = 0,
    NoCamera = 1,        // no camera on that interface and board
    Busy = 2,            // the camera is open through another connection
    Unreachable = 3,     // the camera is gone: unplugged, restarting, power lost
    NoAnswer = 4,        // the camera did not answer within the timeout
    BadRequest = 5,      // malformed request
    NotOpen = 6,         // a camera operation on a connection without an open camera
    UnknownSerial = 7,   // ctl: no camera with that serial number
    Refused = 8,         // the request is well-formed but cannot be done (ctl, board open)
    NoBoard = 9,         // machine: no such board or board port
    LinkDown = 10,       // machine: no cable, or the link is not up
    CallFault = 11,      // machine: an armed vendor-call fault fired (result code in the body)
    InvalidAddress = 12, // machine: the camera has no register there
    WriteProtected = 13, // machine: a read-only register
    InvalidValue = 14,   // machine: a value the register does not take
    RegisterFault = 15,  // machine: an armed register fault fired
    AckTimeout = 16,     // machine: the write was not acknowledged within the limit
    Transport = 100,     // client side only: the rig could not be reached or broke off
};

inline constexpr std::uint32_t kMaxRequestFrame = 4096;
inline constexpr std::uint32_t kMaxResponseFrame = 4u * 1024u * 1024u;
inline constexpr std::size_t kMaxInterfaceTypes = 8;

/// Builds a payload.
class Writer {
public:
    Writer& u8(std::uint8_t v);
    Writer& u16(std::uint16_t v);
    Writer& u32(std::uint32_t v);
    Writer& u64(std::uint64_t v);
    Writer& text(std::span<const std::uint8_t> bytes);
    Writer& text(const std::string& s);
    const std::vector<std::uint8_t>& bytes() const { return buf_; }
    std::vector<std::uint8_t> take() { return std::move(buf_); }

private:
    std::vector<std::uint8_t> buf_;
};

/// Reads a payload; any read past the end makes ok() false and yields zeros.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    /// A text of at most `max` bytes.
    std::vector<std::uint8_t> text(std::size_t max);
    std::string text_string(std::size_t max);
    bool ok() const { return ok_; }
    bool at_end() const { return pos_ == data_.size(); }

private:
    bool take(std::size_t n);
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

/// Sends one frame.
platform::IoResult send_frame(platform::LocalSocket& socket, std::span<const std::uint8_t> payload,
                              std::uint32_t timeout_ms);
/// Receives one frame of at most `max_length` payload bytes; a longer one is
/// an Error (the connection is then out of step and must be closed).
platform::IoResult recv_frame(platform::LocalSocket& socket, std::vector<std::uint8_t>& payload,
                              std::uint32_t max_length, std::uint32_t timeout_ms);

/// The socket path in effect: `explicit_path` when not empty, else the
/// environment variable QVR_SIM_SOCKET, else the per-user default.
std::string socket_path(const std::string& explicit_path = {});

inline constexpr const char* kSocketEnvironment = "QVR_SIM_SOCKET";

} // namespace qvr::sim::rig
