// The DMA side of the simulated fglib5: the memory of one Fg_AllocMemEx (a
// ring of buffers) and one running acquisition into it, whose producer
// thread plays the camera and the board: it delivers frame k of the camera
// behind the board port at its time into the next buffer of the ring.
//
// Ring rules (ACQ_BLOCK): image numbers count 1, 2, ... from the start of
// the acquisition; image n goes to buffer (n - 1) mod count and stays
// blocked there until it is given back (FG_UNBLOCK, FG_UNBLOCK_ALL). A frame
// whose buffer is still blocked when it arrives is lost and counts as an
// overflow. With a frame period of 0 (time scale 0) the camera sends as fast
// as buffers are given back, so nothing overflows (except in a burst).
//
// Frames: the camera's frame f leaves at epoch + f x period of the rig
// clock; the producer starts with the first frame due after the start. The
// board port delivers its camera port's link stream as the frame generator
// makes it, cut to the DMA's transfer size (FG_WIDTH x FG_HEIGHT). Image
// faults of the rig (short, drop, burst) count frames from the start. With
// `cycle` C above 0 the producer generates C pictures once and cycles them,
// restamping only the frame number (the throughput mode); it then takes the
// camera's settings and link state at the start only. Like a DMA engine the
// producer takes no processor from the program that acquires (its thread runs
// at a low priority) and leaves copied frames in memory, not in its cache.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sim/image/frame_generator.h"
#include "sim/runtimes/siso/siso_sim.h"

namespace qvr::sim::siso {

// `count` buffers of `size` bytes, each 4 KiB aligned.
class DmaMemory {
public:
    // Nothing when the sizes are 0 or the memory cannot be had.
    static std::unique_ptr<DmaMemory> allocate(std::size_t size, std::uint32_t count);
    ~DmaMemory();
    DmaMemory(const DmaMemory&) = delete;
    DmaMemory& operator=(const DmaMemory&) = delete;

    std::size_t buffer_size() const { return size_; }
    std::uint32_t count() const { return count_; }
    // The buffer that holds image `image` (1, 2, ...); none below 1.
    std::uint8_t* buffer(frameindex_t image) const;

private:
    DmaMemory(std::uint8_t* data, std::size_t stride, std::size_t size, std::uint32_t count)
        : data_(data), stride_(stride), size_(size), count_(count) {}
    std::uint8_t* data_;
    std::size_t stride_;
    std::size_t size_;
    std::uint32_t count_;
};

struct AcquireSetup {
    std::shared_ptr<Session> session;
    std::uint32_t rig_board = 0;
    std::uint32_t port = 0;           // board port = DMA index
    std::uint64_t transfer_bytes = 0; // bytes one image of the DMA takes at most
    std::uint32_t cycle = 0;          // 0: every frame generated; C: C pictures cycled
    frameindex_t images = GRAB_INFINITE;
    machine::FrameInfo info; // the camera behind the port at the start
};

class Acquisition {
public:
    Acquisition(const DmaMemory& memory, AcquireSetup setup);
    ~Acquisition(); // stops
    Acquisition(const Acquisition&) = delete;
    Acquisition& operator=(const Acquisition&) = delete;

    void start();
    // Ends the producer; callers waiting for an image get kStopped.
    void stop();
    bool cycling() const { return setup_.cycle > 0; }

    // The image after the last one returned, waiting up to timeout_s
    // seconds: its number, or kTimeout / kStopped.
    frameindex_t next_image(std::uint32_t timeout_s);
    int unblock(frameindex_t image);
    int unblock_all();
    // Bytes the board transferred for a blocked image.
    std::optional<std::uint64_t> transfer_length(frameindex_t image);
    // Frames lost to blocked buffers since the last call.
    std::uint32_t take_overflow();
    // Blocked buffers in percent of the ring.
    std::uint32_t fill_level();

private:
    struct Slot {
        bool blocked = false;
        frameindex_t image = 0;
        std::uint64_t length = 0;
    };
    struct FrameFaults {
        bool drop = false;
        bool burst = false;
        std::optional<std::uint32_t> short_by; // 0: half the frame
    };

    void run();
    void refresh(bool force);
    bool usable() const;
    FrameFaults faults_for(std::uint64_t frame) const;
    std::uint64_t first_due(std::uint64_t now_us) const;
    bool wait_until_us(std::uint64_t when_us);
    void deliver(std::uint64_t frame, const FrameFaults& faults);
    const std::vector<std::uint8_t>& cycled(std::uint64_t picture);

    const DmaMemory& memory_;
    AcquireSetup setup_;
    std::optional<FrameGenerator> generator_;
    std::vector<std::vector<std::uint8_t>> cache_; // cycle mode: pictures 0..C-1
    std::vector<std::uint8_t> scratch_;
    std::uint64_t refreshed_us_ = 0;
    std::uint64_t next_frame_ = 0; // the camera's number of the next frame

    std::mutex lock_;
    std::condition_variable produced_; // an image was delivered, or the end
    std::condition_variable released_; // a buffer was given back, or the end
    std::vector<Slot> slots_;
    frameindex_t next_image_ = 1;
    frameindex_t last_returned_ = 0;
    std::uint32_t overflow_ = 0;
    bool stopping_ = false;
    std::thread producer_;
};

} // namespace qvr::sim::siso
