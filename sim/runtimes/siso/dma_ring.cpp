/*
 * Simulates a frame grabber's DMA. DmaMemory is one zeroed, page-aligned allocation cut into equal
 * buffers. Acquisition runs a producer thread whose run loop paces camera frames by the rig's
 * epoch and period, re-reads the camera state through refresh and hands each frame to deliver,
 * which fills the next buffer and marks its slot blocked. Consumer threads use next_image,
 * unblock, unblock_all, transfer_length, take_overflow and fill_level. The slots, next_image_,
 * last_returned_, overflow_ and stopping_ are guarded by lock_, and produced_ and released_ wake
 * each side. stop must have run before the DmaMemory goes, because the producer writes into it.
 */
#include "sim/runtimes/siso/dma_ring.h"

#include "platform/thread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qvr::sim::siso {

namespace {

// Each buffer starts on this boundary: allocate rounds the buffer size up to a multiple of it to
// get the stride between buffers.
constexpr std::size_t kAlign = 4096;
constexpr std::uint64_t kMaxMemory = std::uint64_t{4} << 30; // one allocation, all buffers
constexpr std::uint64_t kRefreshUs = 100'000;                // camera state re-read while acquiring
constexpr std::uint64_t kIdleUs = 20'000;                    // pause while no frames can come

// Every time in this file is the machine client's clock in microseconds; at_us reads them as
// steady_clock times for the condition waits.
std::uint64_t now_us() {
    return machine::MachineClient::now_us();
}

// No offset is added, so a rig time becomes a steady_clock point counted from that clock's own
// epoch.
std::chrono::steady_clock::time_point at_us(std::uint64_t us) {
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(us));
}

// A DMA engine writes memory, not a processor's cache: the frame goes out with
// streaming stores, so the program reads it from memory as it would a real
// DMA buffer (not from another core's cache).
void dma_copy(std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
#if defined(__SSE2__)
    // Bytes until out reaches a 16-byte boundary, since _mm_stream_si128 needs aligned targets: an
    // address ending in 0x0A gives (16 - 10) % 16 = 6, an aligned one gives 0.
    std::size_t head = (16 - reinterpret_cast<std::uintptr_t>(out) % 16) % 16;
    head = std::min(head, n);
    std::memcpy(out, in, head);
    std::size_t i = head;
    // Loads are unaligned because only out was aligned. Each round moves 64 bytes: with n = 200
    // and head = 6 the loop covers bytes 6..197 and leaves 2 for the tail.
    for (; i + 64 <= n; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 48), d);
    }
    // Streaming stores are weakly ordered; the fence makes them visible before the tail copy and
    // before deliver publishes the slot under the lock.
    _mm_sfence();
    std::memcpy(out + i, in + i, n - i);
#else
    std::memcpy(out, in, n);
#endif
}

} // namespace

// ---------------------------------------------------------------------------
// Memory

std::unique_ptr<DmaMemory> DmaMemory::allocate(std::size_t size, std::uint32_t count) {
    // A zero size or count gives no memory at all.
    if (size == 0 || count == 0)
        return nullptr;
    // Rounds up to whole pages: a size of 5000 gives (5000 + 4095) / 4096 * 4096 = 8192.
    const std::size_t stride = (size + kAlign - 1) / kAlign * kAlign;
    // stride < size catches a wrap of the rounding; comparing with kMaxMemory / count bounds
    // stride x count without overflowing the multiply.
    if (stride < size || stride > kMaxMemory / count)
        return nullptr;
    const std::size_t total = stride * count;
    void* data = ::operator new(total, std::align_val_t{kAlign}, std::nothrow);
    if (data == nullptr)
        return nullptr;
    // Zeroed, so a buffer read before any frame reaches it holds zeros.
    std::memset(data, 0, total);
    return std::unique_ptr<DmaMemory>(
        new DmaMemory(static_cast<std::uint8_t*>(data), stride, size, count));
}

// Must free with the same alignment the aligned new was given.
DmaMemory::~DmaMemory() {
    ::operator delete(data_, std::align_val_t{kAlign});
}

std::uint8_t* DmaMemory::buffer(frameindex_t image) const {
    if (image < 1)
        return nullptr;
    // Image n sits in buffer (n - 1) mod count: with 4 buffers image 5 reuses buffer 0 and image 7
    // starts at 2 x stride. The bytes from size to stride are padding.
    return data_ + static_cast<std::size_t>((image - 1) % count_) * stride_;
}

// ---------------------------------------------------------------------------
// Acquisition

Acquisition::Acquisition(const DmaMemory& memory, AcquireSetup setup)
    : memory_(memory), setup_(std::move(setup)), slots_(memory.count()) {
    // Without a camera port no generator exists, so usable() stays false and the producer only
    // idles.
    if (setup_.info.camera_port != machine::kNoCameraPort)
        generator_ = FrameGenerator::create(setup_.info.settings);
    refreshed_us_ = now_us();
    // The first frame sent is the first one due at or after construction.
    next_frame_ = first_due(refreshed_us_);
}

Acquisition::~Acquisition() {
    stop();
}

void Acquisition::start() {
    producer_ = std::thread([this] {
        // The board's DMA engine takes no processor from the program that
        // acquires: the thread playing it yields to that program's threads.
        platform::set_current_thread_priority(platform::ThreadPriority::Lowest);
        run();
    });
}

void Acquisition::stop() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    produced_.notify_all();
    released_.notify_all();
    // Lets stop run when start never ran, and lets the destructor run after an explicit stop,
    // since join leaves the thread unjoinable.
    if (producer_.joinable())
        producer_.join();
}

std::uint64_t Acquisition::first_due(std::uint64_t now) const {
    const std::uint64_t period = setup_.info.period_us;
    // Period 0, or a start at or before the epoch, counts from frame 0.
    if (period == 0 || now <= setup_.info.epoch_us)
        return 0;
    // Ceiling division: epoch 1000, period 100, now 1250 gives (250 + 99) / 100 = 3, the frame due
    // at 1300; at now = 1300 it is still 3.
    return (now - setup_.info.epoch_us + period - 1) / period;
}

bool Acquisition::usable() const {
    return setup_.info.link_up && generator_ && setup_.info.camera_port < generator_->ports();
}

void Acquisition::refresh(bool force) {
    const std::uint64_t now = now_us();
    // A cycling acquisition never re-reads; otherwise at most once per kRefreshUs unless forced.
    if (cycling() || (!force && now - refreshed_us_ < kRefreshUs))
        return;
    refreshed_us_ = now;
    machine::FrameInfo info;
    // refreshed_us_ is already set, so after a failed read the old info stays and the next try
    // waits a full interval.
    if (!setup_.session->client().frame_info(setup_.rig_board, setup_.port, info).ok())
        return;
    // The faults stay those read at the start: they count from it.
    info.faults = std::move(setup_.info.faults);
    const bool changed =
        info.generation != setup_.info.generation || info.camera_port != setup_.info.camera_port;
    const bool new_epoch = info.epoch_us != setup_.info.epoch_us;
    setup_.info = std::move(info);
    // A new generation or camera port rebuilds the generator from the new settings and drops the
    // cached pictures made by the old one.
    if (changed) {
        generator_.reset();
        cache_.clear();
        if (setup_.info.camera_port != machine::kNoCameraPort)
            generator_ = FrameGenerator::create(setup_.info.settings);
    }
    // Only a new epoch re-bases next_frame_; otherwise frame numbers keep counting.
    if (new_epoch)
        next_frame_ = first_due(now);
}

Acquisition::FrameFaults Acquisition::faults_for(std::uint64_t frame) const {
    FrameFaults out;
    for (const machine::ImageFault& f : setup_.info.faults) {
        // A fault covers frames at .. at + count - 1 (at = 5, count = 3 covers 5, 6, 7); the
        // subtraction avoids overflowing at + count. Flags from overlapping faults add up, and for
        // short_by the last match wins.
        if (frame < f.at || frame - f.at >= f.count)
            continue;
        switch (f.kind) {
        case machine::ImageFault::Kind::Drop:
            out.drop = true;
            break;
        case machine::ImageFault::Kind::Burst:
            out.burst = true;
            break;
        case machine::ImageFault::Kind::Short:
            out.short_by = f.bytes;
            break;
        }
    }
    return out;
}

bool Acquisition::wait_until_us(std::uint64_t when_us) {
    std::unique_lock lock(lock_);
    // The predicate is only stopping_, so a released buffer does not end this wait early: it lasts
    // until the deadline or until stop.
    released_.wait_until(lock, at_us(when_us), [&] { return stopping_; });
    return !stopping_;
}

void Acquisition::run() {
    // Counts dropped frames too, so fault numbers follow the camera's frames, not the images.
    std::uint64_t sent = 0; // frames the camera sent to this port since the start
    // Counts frames passed to deliver, including those lost there to a blocked buffer.
    frameindex_t delivered = 0;
    for (;;) {
        {
            std::lock_guard lock(lock_);
            if (stopping_)
                return;
        }
        if (setup_.images != GRAB_INFINITE && delivered >= setup_.images) {
            wait_until_us(now_us() + kRefreshUs); // done: idle until stopped
            continue;
        }
        refresh(false);
        if (!usable()) {
            wait_until_us(now_us() + kIdleUs);
            refresh(true);
            continue;
        }
        // Faults number the frames 1, 2, ... from the start, so the frame about to go is sent + 1.
        const FrameFaults faults = faults_for(sent + 1);
        const std::uint64_t period = setup_.info.period_us;
        // A dropped frame needs no buffer and a burst frame goes at once, so only the other frames
        // wait for their slot to come back.
        if (period == 0) {
            // As fast as the buffers come back: the frame waits for its buffer.
            if (!faults.burst && !faults.drop) {
                std::unique_lock lock(lock_);
                const Slot& slot =
                    slots_[static_cast<std::size_t>((next_image_ - 1) % memory_.count())];
                if (slot.blocked) {
                    // Waits at most kRefreshUs, then loops to check stop and the camera again.
                    released_.wait_for(lock, std::chrono::microseconds(kRefreshUs));
                    continue;
                }
            }
        } else if (!faults.burst) {
            // Epoch 1000, period 100 and next_frame_ 3 put the frame at 1300.
            const std::uint64_t due = setup_.info.epoch_us + next_frame_ * period;
            const std::uint64_t now = now_us();
            if (now < due) {
                // Wake for the frame, or earlier to look at the camera again.
                if (!wait_until_us(std::min(due, now + kRefreshUs)))
                    return;
                if (now_us() < due)
                    continue;
            }
        }
        // A dropped frame still uses up its camera number and time slot.
        ++sent;
        const std::uint64_t frame = next_frame_++;
        if (faults.drop)
            continue;
        deliver(frame, faults);
        ++delivered;
    }
}

const std::vector<std::uint8_t>& Acquisition::cycled(std::uint64_t picture) {
    // The cache gets one empty entry per picture the first time; picture is frame mod cycle, so it
    // is always below cycle.
    if (cache_.size() < setup_.cycle)
        cache_.resize(setup_.cycle);
    std::vector<std::uint8_t>& bytes = cache_[picture];
    if (bytes.empty()) {
        const std::uint32_t port = setup_.info.camera_port;
        bytes.resize(generator_->port_bytes(port));
        // Each picture is generated once, numbered as the picture itself; deliver restamps the
        // real frame number.
        generator_->generate_port(picture, picture, port, bytes);
    }
    return bytes;
}

void Acquisition::deliver(std::uint64_t frame, const FrameFaults& faults) {
    frameindex_t image = 0;
    std::size_t index = 0;
    {
        std::lock_guard lock(lock_);
        image = next_image_;
        index = static_cast<std::size_t>((image - 1) % memory_.count());
        // next_image_ does not advance, so the lost frame's image number goes to the next frame
        // that finds its buffer free.
        if (slots_[index].blocked) {
            ++overflow_; // no free buffer: the frame is lost
            return;
        }
    }
    // The buffer is free, so nobody else looks at it until it is filled.
    const std::uint32_t port = setup_.info.camera_port;
    const std::uint64_t bytes = generator_->port_bytes(port);
    std::uint64_t length = bytes;
    // short_by 0 halves the frame; otherwise it is cut by short_by, stopping at 0: 1000 bytes
    // short by 300 gives 700, short by 2000 gives 0.
    if (faults.short_by)
        length = *faults.short_by == 0 ? bytes / 2
                                       : bytes - std::min<std::uint64_t>(bytes, *faults.short_by);
    // Also cut to the DMA's transfer size and to the buffer, so length never exceeds either.
    length = std::min<std::uint64_t>({length, setup_.transfer_bytes, memory_.buffer_size()});
    std::uint8_t* out = memory_.buffer(image);
    // Only a frame that fits can be generated straight into the buffer.
    const bool fits = bytes <= memory_.buffer_size();
    if (cycling()) {
        const std::uint64_t picture = frame % setup_.cycle;
        const std::vector<std::uint8_t>& source = cycled(picture);
        dma_copy(out, source.data(), static_cast<std::size_t>(std::min(length, bytes)));
        // Only stamped rows differ between frames of one picture.
        const FrameSettings& fs = generator_->settings();
        // Restamping needs the whole frame in the buffer, and is skipped when no stamp mode is
        // set.
        if (fits && length == bytes && (fs.timestamp_mode != 0 || fs.meta_mode != 0))
            generator_->restamp_port(picture, frame, port,
                                     std::span<std::uint8_t>(out, static_cast<std::size_t>(bytes)));
    } else if (fits) {
        // The whole frame is written in place, even when the recorded length is shorter.
        generator_->generate_port(frame, frame, port,
                                  std::span<std::uint8_t>(out, static_cast<std::size_t>(bytes)));
    } else {
        // scratch_ is reused from frame to frame; the buffer gets only the first length bytes of
        // it.
        scratch_.resize(static_cast<std::size_t>(bytes));
        generator_->generate_port(frame, frame, port, scratch_);
        dma_copy(out, scratch_.data(), static_cast<std::size_t>(length));
    }
    {
        // The slot turns blocked and next_image_ advances together under the lock, so next_image
        // never sees a half-filled buffer.
        std::lock_guard lock(lock_);
        Slot& slot = slots_[index];
        slot.blocked = true;
        slot.image = image;
        slot.length = length;
        ++next_image_;
    }
    produced_.notify_all();
}

frameindex_t Acquisition::next_image(std::uint32_t timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    std::unique_lock lock(lock_);
    for (;;) {
        if (stopping_)
            return kStopped;
        // The smallest blocked image above the last one returned, so images come out in order even
        // when several are ready: with 5 and 6 blocked and 4 returned, 5 comes first.
        frameindex_t best = 0;
        for (const Slot& s : slots_)
            if (s.blocked && s.image > last_returned_ && (best == 0 || s.image < best))
                best = s.image;
        if (best > 0) {
            last_returned_ = best;
            return best;
        }
        // A wake that finds nothing new loops back to the search, which also handles spurious
        // wakeups.
        if (produced_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last look: an image that came with the timeout still counts.
            for (const Slot& s : slots_)
                if (s.blocked && s.image > last_returned_ && (best == 0 || s.image < best))
                    best = s.image;
            if (best > 0 && !stopping_) {
                last_returned_ = best;
                return best;
            }
            return stopping_ ? kStopped : kTimeout;
        }
    }
}

int Acquisition::unblock(frameindex_t image) {
    {
        std::lock_guard lock(lock_);
        if (image < 1)
            return kNoImage;
        // The caller's side uses the ring's own count: the memory may be gone
        // already when a late call comes in.
        Slot& slot = slots_[static_cast<std::size_t>(image - 1) % slots_.size()];
        if (!slot.blocked || slot.image != image)
            return kNoImage;
        slot.blocked = false;
    }
    // Wakes a producer waiting for its slot when the period is 0.
    released_.notify_all();
    return 0;
}

int Acquisition::unblock_all() {
    {
        std::lock_guard lock(lock_);
        // This also frees images next_image has not returned yet; they will never be returned.
        for (Slot& s : slots_)
            s.blocked = false;
    }
    released_.notify_all();
    return 0;
}

std::optional<std::uint64_t> Acquisition::transfer_length(frameindex_t image) {
    std::lock_guard lock(lock_);
    if (image < 1)
        return std::nullopt;
    const Slot& slot = slots_[static_cast<std::size_t>(image - 1) % slots_.size()];
    if (!slot.blocked || slot.image != image)
        return std::nullopt;
    return slot.length;
}

std::uint32_t Acquisition::take_overflow() {
    std::lock_guard lock(lock_);
    // Resets to zero, so each lost frame is reported once.
    return std::exchange(overflow_, 0u);
}

std::uint32_t Acquisition::fill_level() {
    std::lock_guard lock(lock_);
    std::uint32_t blocked = 0;
    for (const Slot& s : slots_)
        blocked += s.blocked ? 1 : 0;
    // Truncating integer percent: 3 blocked of 8 gives 37. The ring has at least one slot, since
    // allocate refuses a count of 0.
    return static_cast<std::uint32_t>(blocked * 100 / slots_.size());
}

} // namespace qvr::sim::siso
