// The control command transport: one command telegram to the camera of an
// open driver entry and its answer back, through the camera's command window
// on the entry's first acquire port. Callers' telegrams (Control_Command) and
// the library's own (camera_telegrams.h) take this road alike.
//
// An exchange: the request's checksum is stored into the caller's buffer, the
// request is written to the window at 0x40000, the answer is read back with
// one 40-byte read and, when its length word asks for more, read again whole
// (tele_off: learnt once per entry whether the port honours the address
// offset inside the window), checked against the request and copied to the
// caller without its checksum byte. Commands to one camera are serialised
// across threads and processes by the entry's named command mutex
// "QVR_CLHS_COM_<camera number>".
#pragma once

#include <cstdint>
#include <string>

#include "common/qvr_error.h"

namespace qvr::clhs {

class ClhsLibrary;
struct driver_entry;

// The camera's command window: telegram in, answer out, 512 bytes of answer.
inline constexpr std::uint64_t kCommandWindow = 0x40000;
inline constexpr std::uint32_t kAnswerBufferSize = 512;
// Bytes of the answer buffer the port did not deliver keep this value.
inline constexpr std::uint8_t kAnswerFill = 0xAB;
// The first read of every answer; the learning probe; one piece of a long answer.
inline constexpr std::uint32_t kFirstAnswerRead = 40;
inline constexpr std::uint32_t kOffsetProbe = 20;
inline constexpr std::uint32_t kAnswerPiece = 64;

// tele_off of a driver entry: how answers longer than the first read are read.
inline constexpr std::int32_t TELE_OFF_UNKNOWN = 0; // not learnt yet
inline constexpr std::int32_t TELE_OFF_PIECES = 1;  // pieces of 64 bytes at increasing addresses
inline constexpr std::int32_t TELE_OFF_WHOLE = 2;   // one read from the window start

// The command mutex of a camera and how much longer than the command timeout
// a command waits for it.
inline constexpr const char* kCommandMutexPrefix = "QVR_CLHS_COM_";
inline constexpr std::uint32_t kCommandMutexExtraMs = 200;

// Log levels of the transport, the camera's own telegrams and the post-arm setup.
inline constexpr std::uint32_t kLogSetup = 0x20;     // tele_off decision, camera settings found
inline constexpr std::uint32_t kLogTrace = 0x40;     // steps of an exchange
inline constexpr std::uint32_t kLogTraceData = 0x48; // request and answer words of an exchange
inline constexpr std::uint32_t kLogCommandDetail = 0x10000; // commands the camera refused

// "QVR_CLHS_COM_" followed by the camera number in decimal.
std::string command_mutex_name(int camera_number);

// Creates (or opens, when another process has the camera's mutex) the entry's
// command mutex, not owned; the open calls it once the camera number is set.
// Logs the name and the outcome. False when the mutex could not be made: the
// commands then run without serialisation.
bool create_command_mutex(ClhsLibrary& library, driver_entry& entry);

// Control_Command: sends `size_in` bytes at `telegram` (its length word says
// how many are the request) and copies at most `size_out` bytes of the answer,
// without its checksum byte, to `answer`. Writes the request's checksum into
// `telegram`. Returns 0, the camera's error code of an error answer, or the
// transport's error word.
ErrorWord control_command(ClhsLibrary& library, std::uint64_t handle, void* telegram,
                          std::uint32_t size_in, void* answer, std::uint32_t size_out);

// Set_Timeouts: the entry's command, image wait and third timeout in ms, as
// far as `size` bytes of `timeouts` reach.
ErrorWord set_timeouts(ClhsLibrary& library, std::uint64_t handle, const std::uint32_t* timeouts,
                       std::uint32_t size);

} // namespace qvr::clhs
