// The event an application hands the camera library together with an image
// buffer, which the library sets when the buffer is done.
//
// On Windows this is an event handle the application made. Here it is an
// eventfd(2) file descriptor, passed in the pointer-sized handle argument as
// its number, so that an application written in C makes and waits on it with
// the system's own calls (eventfd, poll, read) and needs nothing of this
// project. Set means the counter is non-zero (the descriptor is readable);
// reset reads the counter back to zero. It behaves as a manual-reset event:
// it stays set until it is reset, unless the application reads it itself.
//
// A handle from outside is used only after app_event_valid() found it to be
// an eventfd of this process; any other descriptor (a file, a pipe, a socket)
// is refused, so a wrong handle can never make the library write into it.
// Events made by AppEvent below are known to be eventfds while the object
// holds them, and pass without asking the system. An application's eventfd is
// looked up by the system the first time; the library then keeps a duplicate
// descriptor of it (numbered from 1000, at most 64 of them), so that a later
// check only asks whether the number still names that same open file (a
// number may have been closed and reused for anything).
// The library never blocks on a caller's descriptor: it reads without
// waiting, whether the application made the descriptor blocking or not.
#pragma once

#include <cstdint>

#include "platform/sync.h"

namespace qvr::platform {

// True when `handle` names an open eventfd of this process.
bool app_event_valid(void* handle);
// The rest expect a handle that app_event_valid() accepted (they do not look
// again, so that setting or resetting an event costs one system call).
// Sets or resets the event; false when the system call failed.
bool app_event_set(void* handle);
bool app_event_reset(void* handle);
// Waits up to timeout_ms (kWaitInfinite = no limit) until the event is set,
// without resetting it: Signaled, Timeout or Failed.
WaitResult app_event_wait(void* handle, std::uint32_t timeout_ms);

// An eventfd owned by this process (Get_Image_Queued's own events, tools and
// tests): not set when made, closed when the object goes.
class AppEvent { // movable, not copyable
public:
    AppEvent() = default; // invalid
    static AppEvent create();
    // An eventfd that app_event_valid() does not know, made as an application
    // makes one with eventfd(0, 0) (blocking reads): the path of a handle
    // from outside, for tests and benchmarks.
    static AppEvent create_unlisted();

    AppEvent(AppEvent&& other) noexcept;
    AppEvent& operator=(AppEvent&& other) noexcept;
    AppEvent(const AppEvent&) = delete;
    AppEvent& operator=(const AppEvent&) = delete;
    ~AppEvent();

    bool valid() const { return fd_ > 0; }
    // The value an application passes as the event argument.
    void* handle() const;
    bool set() const { return app_event_set(handle()); }
    bool reset() const { return app_event_reset(handle()); }
    WaitResult wait(std::uint32_t timeout_ms) const { return app_event_wait(handle(), timeout_ms); }
    void close();

private:
    int fd_ = -1;
    bool listed_ = false;
};

} // namespace qvr::platform
