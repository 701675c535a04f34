/*
 * Implements the scripted port and grabber that let the grabber base run without a vendor runtime.
 * The port answers link queries from a step list, serves register reads and writes from a byte
 * map, and hands out frames that a test pushes into a queue. lock_ guards the script, the
 * registers, the frame queue and the counters, and changed_ wakes a waiting poll when a frame is
 * pushed or a hold is lifted. A global counter of live ports lets tests check that every port was
 * destroyed.
 */
#include "scripted_grabber.h"

#include <chrono>
#include <cstring>

namespace qvr::test {

using namespace qvr::clhs;

namespace {
// Each ScriptedPort constructor adds one and each destructor takes one away; live_ports() reads
// it.
std::atomic<int> g_live_ports{0};
}

LinkWaitRules siso_rules() {
    LinkWaitRules r;
    r.l1 = {20, false, 1, 1, true, false};
    r.l2 = {20, false, 1, 1, true, true};
    r.l2_needs_connected = true;
    r.elapsed_tenths = true;
    // The timed-break text takes the phase number and a preformatted elapsed time.
    r.texts.timed_break = "L%d break after %s";
    return r;
}

LinkWaitRules kaya_rules() {
    LinkWaitRules r;
    r.l1 = {5, false, 1, 3, false, false};
    r.l2 = {5, true, 2, 1, false, false};
    return r;
}

ScriptedPort::ScriptedPort(int grabber, int port, const LinkWaitRules& rules, Waits& waits)
    : CCLHS_grabber_port(grabber, port, kClass, rules, waits) {
    // A new port starts with a single connected step, and the last step repeats, so every link
    // query answers connected until a test calls script_link.
    link_.push_back(connected());
    g_live_ports.fetch_add(1);
}

ScriptedPort::~ScriptedPort() {
    // Releasing any hold first lets a poll that is blocked in poll_image return. Without this,
    // ending the acquire thread would wait on a thread stuck in the condition wait.
    hold_polls(false);
    end_acquire_thread();
    join_connection_thread(0xFFFFFFFFu);
    g_live_ports.fetch_sub(1);
}

int ScriptedPort::live_ports() {
    return g_live_ports.load();
}

// Replaces the script and starts again from its first step; link_queries_ keeps counting across
// scripts.
void ScriptedPort::script_link(std::vector<LinkStep> steps) {
    std::lock_guard guard(lock_);
    link_ = std::move(steps);
    link_at_ = 0;
}

int ScriptedPort::link_queries() const {
    std::lock_guard guard(lock_);
    return link_queries_;
}

ErrorWord ScriptedPort::query_link_state(LinkReading* reading) {
    std::lock_guard guard(lock_);
    ++link_queries_;
    if (link_.empty()) {
        // An empty script answers NODRIVER and leaves *reading untouched.
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    const LinkStep& step = link_[link_at_];
    // link_at_ stops at the last step, so that step repeats. With {connecting, connected}, the
    // queries answer connecting, connected, connected, and so on.
    if (link_at_ + 1 < link_.size()) {
        ++link_at_;
    }
    // A failing step returns before *reading is filled, so the caller's reading keeps its old
    // contents.
    if (step.fail) {
        return 0x3107; // a vendor status, not one of our words
    }
    reading->state = step.state;
    reading->name = step.name;
    return QVR_NOERROR;
}

// One byte is stored per address. Later writes replace only the addresses they cover and leave the
// others as they were.
void ScriptedPort::set_register(std::uint64_t address, std::vector<std::uint8_t> bytes) {
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        registers_[address + i] = bytes[i];
    }
}

std::vector<std::uint8_t> ScriptedPort::register_bytes(std::uint64_t address, std::size_t n) const {
    std::lock_guard guard(lock_);
    // Addresses that were never set read as zero.
    std::vector<std::uint8_t> out(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        auto it = registers_.find(address + i);
        if (it != registers_.end()) {
            out[i] = it->second;
        }
    }
    return out;
}

ErrorWord ScriptedPort::raw_read(std::uint64_t address, std::uint32_t* length, void* buffer) {
    if (access_failure != 0) {
        std::memset(buffer, 0x5A, *length); // a vendor that leaves rubbish behind
        return access_failure;
    }
    // The number delivered is the amount asked minus short_by, floored at zero: asking for 8 with
    // short_by 2 gives 6, and asking for 2 with short_by 4 gives 0.
    const std::uint32_t delivered = *length > short_by ? *length - short_by : 0;
    // register_bytes takes lock_ itself, so raw_read holds no lock here.
    std::vector<std::uint8_t> bytes = register_bytes(address, delivered);
    std::memcpy(buffer, bytes.data(), delivered);
    *length = delivered;
    return QVR_NOERROR;
}

ErrorWord ScriptedPort::raw_write(std::uint64_t address, std::uint32_t length, const void* buffer) {
    if (access_failure != 0) {
        return access_failure;
    }
    const auto* b = static_cast<const std::uint8_t*>(buffer);
    set_register(address, std::vector<std::uint8_t>(b, b + length));
    return QVR_NOERROR;
}

// Every call is counted, failing ones included. A failure leaves the programmed width, lines and
// line_width unchanged.
ErrorWord ScriptedPort::program_size(int width, int lines) {
    ++program_calls;
    if (program_result != QVR_NOERROR) {
        return program_result;
    }
    programmed_width = width;
    programmed_lines = lines;
    // Bits per pixel are rounded up to whole bytes: 64 pixels at 12 bits give (12+7)/8 = 2 bytes
    // each, so 128.
    line_width = width * ((bits_per_pixel + 7) / 8);
    return QVR_NOERROR;
}

// A failed allocation reports zero buffers; a successful one reports act_bufnum.
ErrorWord ScriptedPort::allocate_buffers() {
    ++allocate_calls;
    if (allocate_result != QVR_NOERROR) {
        allocated_buffers = 0;
        return allocate_result;
    }
    allocated_buffers = act_bufnum;
    return QVR_NOERROR;
}

void ScriptedPort::push_frame(ScriptedFrame frame) {
    {
        std::lock_guard guard(lock_);
        frames_.push_back(std::move(frame));
    }
    // Notifying after the lock is released lets the woken poll take the lock at once.
    changed_.notify_all();
}

void ScriptedPort::hold_polls(bool hold) {
    {
        std::lock_guard guard(lock_);
        hold_ = hold;
    }
    changed_.notify_all();
}

int ScriptedPort::frames_taken() const {
    std::lock_guard guard(lock_);
    return frames_taken_;
}

int ScriptedPort::polls() const {
    std::lock_guard guard(lock_);
    return polls_;
}

std::vector<std::int64_t> ScriptedPort::released() const {
    std::lock_guard guard(lock_);
    return released_;
}

PollResult ScriptedPort::poll_image(AcquiredImage* image) {
    std::unique_lock guard(lock_);
    // The poll is counted before any waiting, so a test can see that a held poll has started.
    ++polls_;
    // A held poll is a vendor call that does not come back, whatever the
    // port's events say.
    changed_.wait(guard, [this] { return !hold_; });
    // Once the hold is gone, the poll waits up to 20 ms for a frame; if none comes, it returns an
    // empty PollResult.
    if (!changed_.wait_for(guard, std::chrono::milliseconds(20),
                           [this] { return !frames_.empty(); })) {
        return {};
    }
    return take_front(image);
}

// Never waits: every ask is counted, and an empty result comes back unless answers_ready is set
// and a frame is queued.
PollResult ScriptedPort::take_ready_image(AcquiredImage* image) {
    std::lock_guard guard(lock_);
    ++ready_asks_;
    if (!answers_ready.load() || frames_.empty()) {
        return {};
    }
    return take_front(image);
}

int ScriptedPort::ready_asks() const {
    std::lock_guard guard(lock_);
    return ready_asks_;
}

// The frame is moved into in_flight_, so image->data points into bytes that stay valid until the
// next take. A failing frame is still dequeued and counted but gets no image number. Numbers start
// at 1 and rise by one for each delivered image. A length of 0 reports the whole byte vector.
PollResult ScriptedPort::take_front(AcquiredImage* image) {
    in_flight_ = std::move(frames_.front());
    frames_.pop_front();
    ++frames_taken_;
    if (in_flight_.fail != QVR_NOERROR) {
        return {PollOutcome::Failed, in_flight_.fail};
    }
    image->data = in_flight_.bytes.data();
    image->length = in_flight_.length != 0 ? in_flight_.length
                                           : static_cast<std::uint32_t>(in_flight_.bytes.size());
    image->number = next_number_++;
    image->status = in_flight_.status;
    return {PollOutcome::Image, 0};
}

void ScriptedPort::release_image(const AcquiredImage& image) {
    std::lock_guard guard(lock_);
    // Numbers are recorded in the order in which images are given back.
    released_.push_back(image.number);
}

// With own_copy false, the base's copy runs and is not counted. Otherwise every call is counted,
// failing ones included, and dma_length bytes are copied.
ErrorWord ScriptedPort::copy_image(const void* in, void* out) {
    if (!own_copy) {
        return CCLHS_grabber_port::copy_image(in, out);
    }
    copies_.fetch_add(1);
    if (copy_result != QVR_NOERROR) {
        return copy_result;
    }
    std::memcpy(out, in, static_cast<std::size_t>(dma_length));
    return QVR_NOERROR;
}

ErrorWord ScriptedPort::start_acquisition() {
    acquiring = true;
    return QVR_NOERROR;
}

ErrorWord ScriptedPort::stop_acquisition() {
    acquiring = false;
    // As a grabber whose stop does not wake the acquire thread by itself.
    if (events_ready()) {
        cancel_event().set();
    }
    return QVR_NOERROR;
}

// Any trigger mode is accepted and nothing is recorded.
ErrorWord ScriptedPort::set_trigger(int, std::uint32_t) {
    return QVR_NOERROR;
}

ScriptedGrabber::ScriptedGrabber(int index, int ports, const LinkWaitRules& rules, Waits& waits)
    : CCLHS_grabber(index, kClass) {
    // The ports are numbered 0 to ports-1 and all share the same rules and waits.
    for (int p = 0; p < ports; ++p) {
        add_port(std::make_unique<ScriptedPort>(index, p, rules, waits));
    }
}

ScriptedGrabber::~ScriptedGrabber() {
    // Calling Close from the destructor ends the port threads even when a test never closed the
    // grabber.
    Close();
}

// A second Close returns NOERROR at once. If the use-count check fails, its word is returned and
// the grabber stays open. The port threads end before the ports are marked closed.
ErrorWord ScriptedGrabber::Close() {
    if (!open_) {
        return QVR_NOERROR;
    }
    if (ErrorWord e = check_use_count("Cscripted_grabber::Close: use_count %d return error");
        e != QVR_NOERROR) {
        return e;
    }
    end_port_threads();
    for (int p = 0; p < port_count(); ++p) {
        scripted(p)->open = false;
    }
    open_ = false;
    return QVR_NOERROR;
}

} // namespace qvr::test
