// The buffer entries of an open camera: one per caller buffer that is queued
// and not yet given back, BUFFERENTRY_COUNT of them per driver entry, and the
// rest of the image path's state that the driver entry carries. Only data
// here; the queue and the driver thread that work on it are in
// image_queue.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace qvr::clhs {

// Buffer flags.
// QVR_JOV_CL_SYNCH_CANCEL: give this buffer back (the public header has the macro).
inline constexpr std::uint32_t BUFENT_SYNCH_CANCEL = 0x20;
// The driver thread has taken the buffer to its ports (this library's own mark).
inline constexpr std::uint32_t BUFENT_IN_SERVICE = 0x1;

// aquire_flag of the driver entry.
inline constexpr std::uint32_t QVR_JOV_CL_STARTED = 0x10;      // the grabber acquisition runs
inline constexpr std::uint32_t QVR_JOV_CL_STOP_PENDING = 0x80; // a cancel is running

// One queued caller buffer (64 bytes). Free while event and sequence are 0.
struct bufent {
    void* event;            // the caller's event, set when the buffer is done
    void* unused;           //
    std::uint64_t sequence; // queue order; 0 = free
    std::uint32_t mode;     // as the caller passed it (not interpreted)
    std::uint32_t first;    // first and last image number, as passed
    std::uint32_t last;     //
    std::uint32_t flags;    // BUFENT_SYNCH_CANCEL, BUFENT_IN_SERVICE
    void* buffer;           //
    std::uint32_t length;   // bytes
    std::uint32_t* status;  // receives the buffer status
};
static_assert(sizeof(bufent) == 64);

// The image path's part of a driver entry.
struct image_path_state {
    std::unique_ptr<bufent[]> entries; // buffer entries, zeroed; none until the open made them
    std::uint32_t entry_count = 0;
    // The event of the buffer the driver thread holds and has not signalled
    // yet (none otherwise). A caller that waits until the queue is empty waits
    // for this too, so that its events and status words are not touched after
    // it went on.
    std::atomic<void*> in_hand{nullptr};
    // Line buffer of the correction (4 x the widest line), kept with its size.
    std::unique_ptr<std::uint8_t[]> linebuf;
    std::uint32_t linebuf_size = 0;

    void reset() {
        entries.reset();
        entry_count = 0;
        in_hand.store(nullptr);
        linebuf.reset();
        linebuf_size = 0;
    }
};

} // namespace qvr::clhs
