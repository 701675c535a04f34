// The command channel to the camera as the programming engine sees it: send
// a telegram and get its answer, mark the camera closed while it reboots, and
// reopen it afterwards. The engine never reaches an interface library itself.
#pragma once

#include <cstdint>

#include "common/qvr_error.h"

namespace qvr {

class CCamUpdate {
public:
    virtual ~CCamUpdate() = default;

    /// Sends `request` (its checksum byte is filled in by the transport) and
    /// receives at most `answer_length` bytes of the answer. The result is
    /// the error word of the transport or of the camera's error answer.
    virtual ErrorWord SendCommand(const void* request, int request_length, void* answer,
                                  int answer_length, std::uint32_t timeout_ms) = 0;
    /// Closes the camera and marks the channel closed.
    virtual ErrorWord CloseCamera() = 0;
    /// Reopens the camera through the same interface; clears the closed mark
    /// on success.
    virtual ErrorWord Reconnect() = 0;
    /// A telegram sent on another thread never came back and that thread was
    /// left inside the transport. From now on the channel refuses every
    /// command and every reconnect (0x8000200B) without reaching the
    /// transport, so nothing ever overlaps the stuck telegram.
    virtual void MarkLost() = 0;
};

} // namespace qvr
