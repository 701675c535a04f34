// The transfer of the simulated Sapera runtime: a producer thread per grabbing
// SapAcqToBuf that delivers the camera's frames into the SapBuffer's images in
// turn (no release: a slow consumer finds its buffers overwritten, as with
// the real transfer), and calls the transfer callback after each.
//
// Frame k of the camera leaves at epoch + k x period (rig clock). With period
// 0 (time scale 0) frames come as fast as the consumer takes them: the
// producer stays at most count - 1 fills ahead of the newest buffer the
// consumer asked the address of, so it never overwrites a buffer that may
// still be copied. Image faults of the port (short, drop, burst) count frames
// from the grab; burst frames come at once, past that limit (an overrun).
//
// Delivery: 8-bit pixels one byte each, everything else one 16-bit
// little-endian word per pixel (packed values unpacked into the low bits).
// With QVR_SIM_CYCLE_FRAMES=K the producer delivers K pictures once and
// cycles them (frame k shows picture k mod K with the timestamp and meta data
// of frame k), rewriting only the stamped lines of a buffer that holds that
// picture already: the throughput benchmarks' mode.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "common/number.h"
#include "platform/process.h"
#include "sim/image/timestamp.h"
#include "sim/runtimes/dalsa/sapera_sim.h"

namespace qvr::sim::sapera {

using machine::FrameInfo;
using machine::ImageFault;
using machine::MachineClient;

namespace {

constexpr std::uint64_t kRefreshUs = 20000; // frame information asked again at most this often
constexpr std::uint64_t kIdleUs = 5000;     // pause while the link is down
constexpr std::uint32_t kMaxCycle = 64;

// The transfer whose frame callback this thread runs now.
thread_local const Transfer* t_frame_callback = nullptr;

std::uint32_t cycle_setting() {
    const std::optional<std::string> text = platform::get_env("QVR_SIM_CYCLE_FRAMES");
    if (!text)
        return 0;
    const auto k = parse_uint(*text, 10, kMaxCycle);
    return k ? static_cast<std::uint32_t>(*k) : 0;
}

} // namespace

struct Transfer::Source {
    FrameInfo info;
    std::optional<FrameGenerator> generator;
    std::uint32_t rows = 0; // lines of the port stream that fit the buffer
    std::vector<std::uint8_t> link;
    std::vector<std::uint16_t> values;
    std::vector<std::uint32_t> stamped_rows; // rows carrying the frame number
    std::uint32_t cycle = 0;
    std::vector<std::vector<std::uint8_t>> cycled_link;
    std::vector<std::unique_ptr<std::uint8_t[]>> cycled_image;
    std::uint32_t generation = 0; // local, bumped at every rebuild
    std::uint64_t refreshed_us = 0;
    std::uint64_t frame = 0; // the camera's next frame number
    bool usable = false;
};

Transfer::Transfer(std::shared_ptr<Acquisition> acq, std::shared_ptr<Buffers> buffers,
                   SapXferCallback callback, void* context)
    : acq_(std::move(acq)), buffers_(std::move(buffers)), callback_(callback), context_(context) {
    Runtime::get().add_transfer(this);
}

Transfer::~Transfer() {
    destroy();
    Runtime::get().remove_transfer(this);
}

bool Transfer::grabbing() const {
    return grabbing_.load() || t_frame_callback == this;
}

void Transfer::set_callback(SapXferCallback callback, void* context) {
    std::lock_guard lock(callback_lock_);
    callback_ = callback;
    context_ = context;
}

bool Transfer::create() {
    if (created_)
        return true;
    {
        std::lock_guard lock(acq_->lock);
        if (!acq_->created) {
            set_last_status(SAP_STATUS_INVALID_HANDLE);
            return false;
        }
    }
    std::lock_guard lock(buffers_->lock);
    if (!buffers_->created) {
        set_last_status(SAP_STATUS_INVALID_HANDLE);
        return false;
    }
    ++buffers_->users;
    created_ = true;
    return true;
}

bool Transfer::destroy() {
    stop_and_join();
    if (!created_)
        return true;
    std::lock_guard lock(buffers_->lock);
    --buffers_->users;
    created_ = false;
    return true;
}

void Transfer::stop_and_join() {
    {
        std::lock_guard lock(buffers_->lock);
        stop_.store(true);
        grabbing_.store(false);
    }
    buffers_->taken.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool Transfer::grab() {
    if (!created_ || grabbing_.load()) {
        set_last_status(SAP_STATUS_INVALID_PARAMETER);
        return false;
    }
    if (thread_.joinable())
        thread_.join(); // the previous grab's producer, frozen already
    FrameInfo info;
    const machine::Result r =
        acq_->machine->client().frame_info(acq_->board, acq_->port, info, "SapAcqToBuf::Grab");
    if (!r.ok()) {
        set_last_status(status_of(r));
        return false;
    }
    {
        std::lock_guard lock(buffers_->lock);
        buffers_->filled = 0;
        buffers_->consumed = 0;
        for (Buffers::Slot& s : buffers_->slots)
            s.seq = -1;
        stop_.store(false);
        grabbing_.store(true);
    }
    {
        std::lock_guard lock(run_lock_);
        finished_ = false;
    }
    thread_ = std::thread([this, info = std::move(info)]() mutable { run(std::move(info)); });
    return true;
}

bool Transfer::freeze() {
    {
        std::lock_guard lock(buffers_->lock);
        stop_.store(true);
        grabbing_.store(false);
    }
    buffers_->taken.notify_all();
    return true;
}

bool Transfer::wait(int ms) {
    std::unique_lock lock(run_lock_);
    if (!run_cv_.wait_for(lock, std::chrono::milliseconds(std::max(ms, 0)),
                          [this] { return finished_; }))
        return false;
    lock.unlock();
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id())
        thread_.join();
    return true;
}

// Takes the camera's frames as the rig describes them now.
bool Transfer::refresh(Source& s, bool force) {
    const std::uint64_t now = MachineClient::now_us();
    if (!force && now - s.refreshed_us < kRefreshUs)
        return s.usable;
    s.refreshed_us = now;
    FrameInfo info;
    if (!acq_->machine->client().frame_info(acq_->board, acq_->port, info).ok())
        return s.usable; // rig busy or gone: go on with what we know
    const bool same = s.generator && info.generation == s.info.generation &&
                      info.camera_port == s.info.camera_port;
    const std::vector<ImageFault> faults = std::move(s.info.faults);
    s.info = std::move(info);
    s.info.faults = faults; // those of the grab: frames count from its start
    if (same) {
        s.usable = s.info.link_up;
        return s.usable;
    }
    // A new camera state: new generator, and the frame clock from its epoch.
    s.generator.reset();
    s.usable = false;
    ++s.generation;
    if (s.info.camera_port == machine::kNoCameraPort || s.info.camera_port >= s.info.settings.ports)
        return false;
    s.generator = FrameGenerator::create(s.info.settings);
    if (!s.generator)
        return false;
    const FrameGenerator& g = *s.generator;
    const std::uint32_t port = s.info.camera_port;
    s.rows = std::min<std::uint32_t>(g.image_lines(port) + g.meta_lines(),
                                     static_cast<std::uint32_t>(buffers_->height));
    s.link.assign(g.port_bytes(port), 0);
    s.values.assign(g.settings().width, 0);
    s.stamped_rows.clear();
    const std::uint32_t stamped = stamped_lines(g.settings().timestamp_mode, g.settings().height);
    for (std::uint32_t y = 0; y < stamped; ++y) {
        const FrameGenerator::Position at = g.position(y);
        if (at.port == port)
            s.stamped_rows.push_back(at.index);
    }
    for (std::uint32_t m = 0; m < g.meta_lines(); ++m)
        s.stamped_rows.push_back(g.image_lines(port) + m);
    if (s.info.period_us > 0 && now > s.info.epoch_us)
        s.frame = (now - s.info.epoch_us + s.info.period_us - 1) / s.info.period_us;
    else if (s.info.period_us > 0)
        s.frame = 0;
    s.cycled_link.clear();
    s.cycled_image.clear();
    s.cycle = cycle_setting();
    s.usable = s.info.link_up;
    return s.usable;
}

namespace {

// One link row as the grabber delivers it into a buffer line of `out_bytes`.
void deliver_row(const FrameGenerator& g, const std::uint8_t* row, std::uint16_t* values,
                 std::uint8_t* out, std::size_t out_bytes) {
    const PixelLayout& layout = g.layout();
    const std::uint32_t width = g.settings().width;
    std::size_t n = 0;
    if (layout.packed) {
        unpack_row(layout, row, width, values);
        const std::size_t pixels = std::min<std::size_t>(width, out_bytes / 2);
        for (std::size_t x = 0; x < pixels; ++x) {
            out[2 * x] = static_cast<std::uint8_t>(values[x]);
            out[2 * x + 1] = static_cast<std::uint8_t>(values[x] >> 8);
        }
        n = 2 * pixels;
    } else {
        n = std::min<std::size_t>(layout.row_bytes(width), out_bytes);
        std::memcpy(out, row, n);
    }
    std::memset(out + n, 0, out_bytes - n);
}

} // namespace

// Delivers camera frame `frame` into the next buffer and calls the callback.
bool Transfer::deliver(Source& s, std::uint64_t frame, std::size_t short_by) {
    Buffers& b = *buffers_;
    int index = 0;
    {
        std::lock_guard lock(b.lock);
        if (stop_.load())
            return false;
        index = b.next_fill;
    }
    const FrameGenerator& g = *s.generator;
    const std::uint32_t port = s.info.camera_port;
    const std::size_t line = b.line_bytes();
    std::uint8_t* image = b.image(index);
    const std::size_t full = b.image_bytes();
    const std::size_t delivered = std::size_t{s.rows} * line;

    if (s.cycle == 0) {
        g.generate_port(frame, frame, port, s.link);
        for (std::uint32_t r = 0; r < s.rows; ++r)
            deliver_row(g, s.link.data() + std::uint64_t{r} * g.row_bytes(), s.values.data(),
                        image + std::size_t{r} * line, line);
    } else {
        if (s.cycled_image.empty()) {
            for (std::uint32_t p = 0; p < s.cycle; ++p) {
                std::vector<std::uint8_t> link(g.port_bytes(port));
                g.generate_port(p, p, port, link);
                auto pre = std::make_unique<std::uint8_t[]>(delivered);
                for (std::uint32_t r = 0; r < s.rows; ++r)
                    deliver_row(g, link.data() + std::uint64_t{r} * g.row_bytes(), s.values.data(),
                                pre.get() + std::size_t{r} * line, line);
                s.cycled_link.push_back(std::move(link));
                s.cycled_image.push_back(std::move(pre));
            }
        }
        const std::uint32_t p = static_cast<std::uint32_t>(frame % s.cycle);
        Buffers::Slot& slot = b.slots[static_cast<std::size_t>(index)];
        if (slot.picture != p || slot.picture_generation != s.generation)
            std::memcpy(image, s.cycled_image[p].get(), delivered);
        slot.picture = p;
        slot.picture_generation = s.generation;
        if (!s.stamped_rows.empty()) {
            std::vector<std::uint8_t>& link = s.cycled_link[p];
            g.restamp_port(p, frame, port, link);
            for (std::uint32_t r : s.stamped_rows)
                if (r < s.rows)
                    deliver_row(g, link.data() + std::uint64_t{r} * g.row_bytes(), s.values.data(),
                                image + std::size_t{r} * line, line);
        }
    }
    std::size_t used = std::min(delivered, full);
    if (short_by > 0) {
        used = short_by >= used ? 0 : used - short_by;
        std::memset(image + used, 0, full - used);
        if (s.cycle != 0)
            b.slots[static_cast<std::size_t>(index)].picture = -1;
    }
    {
        std::lock_guard lock(b.lock);
        Buffers::Slot& slot = b.slots[static_cast<std::size_t>(index)];
        slot.used = used;
        slot.state = used < full ? (SAP_BUFFER_STATE_FULL | SAP_BUFFER_STATE_INCOMPLETE)
                                 : SAP_BUFFER_STATE_FULL;
        slot.seq = b.filled++;
        b.index = index;
        b.next_fill = (index + 1) % b.count;
    }
    SapXferCallback callback = nullptr;
    void* context = nullptr;
    {
        std::lock_guard lock(callback_lock_);
        callback = callback_;
        context = context_;
    }
    if (callback != nullptr) {
        // The callback of a frame that came while grabbing sees the transfer
        // grabbing, even when a Freeze arrives meanwhile.
        t_frame_callback = this;
        callback(context);
        t_frame_callback = nullptr;
    }
    return true;
}

// Waits until frame time `at_us` (0: none) and, with `gated`, until the
// consumer has room; false once the transfer is frozen.
bool Transfer::wait_turn(std::uint64_t at_us, bool gated, bool burst) {
    Buffers& b = *buffers_;
    std::unique_lock lock(b.lock);
    for (;;) {
        if (stop_.load())
            return false;
        if (gated && !burst && b.filled >= b.consumed + b.count - 1) {
            b.taken.wait_for(lock, std::chrono::microseconds(kRefreshUs));
            continue;
        }
        const std::uint64_t now = MachineClient::now_us();
        if (!burst && at_us > now) {
            b.taken.wait_for(lock, std::chrono::microseconds(std::min(at_us - now, kRefreshUs)));
            continue;
        }
        return true;
    }
}

void Transfer::run(FrameInfo info) {
    Source s;
    const std::vector<ImageFault> faults = info.faults;
    s.info.generation = info.generation + 1; // anything but the real one: forces a rebuild
    s.info.faults = faults;
    std::uint64_t count = 0; // frames since the grab (the faults' numbering)
    while (!stop_.load()) {
        if (!refresh(s, false)) {
            // No link, no camera: nothing comes; look again shortly.
            std::unique_lock lock(buffers_->lock);
            buffers_->taken.wait_for(lock, std::chrono::microseconds(kIdleUs),
                                     [this] { return stop_.load(); });
            lock.unlock();
            refresh(s, true);
            if (s.usable && s.info.period_us > 0) {
                const std::uint64_t now = MachineClient::now_us();
                if (now > s.info.epoch_us)
                    s.frame = std::max(s.frame, (now - s.info.epoch_us + s.info.period_us - 1) /
                                                    s.info.period_us);
            }
            continue;
        }
        const std::uint64_t n = count + 1;
        // A copy: the refresh below replaces the fault list.
        std::optional<ImageFault> fault;
        for (const ImageFault& f : s.info.faults)
            if (n >= f.at && n < std::uint64_t{f.at} + f.count)
                fault = f;
        const bool burst = fault && fault->kind == ImageFault::Kind::Burst;
        const bool periodic = s.info.period_us > 0;
        const std::uint64_t at = periodic ? s.info.epoch_us + s.frame * s.info.period_us : 0;
        if (!wait_turn(at, !periodic, burst))
            break;
        if (!refresh(s, false))
            continue; // the link went while waiting for the turn
        ++count;
        const std::uint64_t frame = s.frame++;
        if (fault && fault->kind == ImageFault::Kind::Drop)
            continue;
        std::size_t short_by = 0;
        if (fault && fault->kind == ImageFault::Kind::Short)
            short_by =
                fault->bytes != 0 ? fault->bytes : std::size_t{s.rows} * buffers_->line_bytes() / 2;
        if (!deliver(s, frame, short_by))
            break;
    }
    // The end of the transfer: one more callback, IsGrabbing false by now.
    SapXferCallback callback = nullptr;
    void* context = nullptr;
    {
        std::lock_guard lock(callback_lock_);
        callback = callback_;
        context = context_;
    }
    if (callback != nullptr)
        callback(context);
    {
        std::lock_guard lock(run_lock_);
        finished_ = true;
    }
    run_cv_.notify_all();
}

} // namespace qvr::sim::sapera
