// A scripted grabber board and port for the tests of the grabber base: the
// port answers link queries from a script, keeps a register map of
// big-endian bytes, and delivers frames that a test pushes, so the base's
// link wait, register access and acquisition protocol run without a vendor.
#pragma once

#include "clhs/grabbers/clhs_grabber.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace qvr::test {

// One reading of the link script, or a failing query.
struct LinkStep {
    clhs::LinkClass state = clhs::LinkClass::Connected;
    const char* name = "CONNECTED";
    bool fail = false;
};

inline LinkStep connected() {
    return {clhs::LinkClass::Connected, "CONNECTED", false};
}
inline LinkStep connecting() {
    return {clhs::LinkClass::Connecting, "CONNECTING", false};
}
inline LinkStep disconnected() {
    return {clhs::LinkClass::Disconnected, "DISCONNECTED", false};
}
inline LinkStep undefined() {
    return {clhs::LinkClass::Undefined, "UNDEFINED", false};
}
inline LinkStep query_fails() {
    return {clhs::LinkClass::Undefined, "", true};
}

// One frame the grabber delivers, or a poll that fails.
struct ScriptedFrame {
    std::vector<std::uint8_t> bytes;
    std::uint32_t length = 0; // bytes reported as delivered; 0 = all of them
    ErrorWord status = 0;     // status of the delivered image (an overrun)
    ErrorWord fail = 0;       // not 0: the poll fails with this status
};

class ScriptedPort final : public clhs::CCLHS_grabber_port {
public:
    static constexpr const char* kClass = "Cscripted_port";

    ScriptedPort(int grabber, int port, const clhs::LinkWaitRules& rules, Waits& waits);
    ~ScriptedPort() override;

    // Link: the steps are read in order, the last one repeats.
    std::atomic<bool> open{true};
    void script_link(std::vector<LinkStep> steps);
    int link_queries() const;

    // Registers, as the camera holds them (big-endian).
    void set_register(std::uint64_t address, std::vector<std::uint8_t> bytes);
    std::vector<std::uint8_t> register_bytes(std::uint64_t address, std::size_t n) const;
    ErrorWord access_failure = 0; // every register access fails with this word
    std::uint32_t short_by = 0;   // a read delivers this many bytes less than asked

    // Frames.
    void push_frame(ScriptedFrame frame);
    // Makes the next polls hang (a vendor call that does not return) until released.
    void hold_polls(bool hold);
    int frames_taken() const;
    int polls() const;
    // With answers_ready, a frame pushed before the buffer comes is taken
    // without waiting (take_ready_image); ready_asks counts the questions.
    std::atomic<bool> answers_ready{false};
    int ready_asks() const;
    std::vector<std::int64_t> released() const;

    // Copy: by default the test copies the delivered bytes itself (a plain
    // stand-in of the line copy); with own_copy false the base's copy runs.
    bool own_copy = true;
    ErrorWord copy_result = 0;
    int copies() const { return copies_.load(); }

    // Size programming.
    int program_calls = 0;
    int allocate_calls = 0;
    int programmed_width = 0;
    int programmed_lines = 0;
    ErrorWord program_result = 0;
    ErrorWord allocate_result = 0;

    bool acquiring = false;

    ErrorWord start_acquisition() override;
    ErrorWord stop_acquisition() override;
    ErrorWord set_trigger(int mode, std::uint32_t flags) override;

    using CCLHS_grabber_port::answer_zero_without_thread;
    // ImageDoneEvent set late, as the thread may still set it for a buffer
    // that was already given back.
    void late_image_done() { image_done_event().set(); }
    using CCLHS_grabber_port::complete_at_once;

    static int live_ports();

protected:
    bool board_open() const override { return open.load(); }
    ErrorWord query_link_state(clhs::LinkReading* reading) override;
    ErrorWord raw_read(std::uint64_t address, std::uint32_t* length, void* buffer) override;
    ErrorWord raw_write(std::uint64_t address, std::uint32_t length, const void* buffer) override;
    ErrorWord program_size(int width, int lines) override;
    ErrorWord allocate_buffers() override;
    clhs::PollResult poll_image(clhs::AcquiredImage* image) override;
    clhs::PollResult take_ready_image(clhs::AcquiredImage* image) override;
    void release_image(const clhs::AcquiredImage& image) override;
    ErrorWord copy_image(const void* in, void* out) override;

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<LinkStep> link_;
    std::size_t link_at_ = 0;
    int link_queries_ = 0;
    std::map<std::uint64_t, std::uint8_t> registers_;
    std::deque<ScriptedFrame> frames_;
    ScriptedFrame in_flight_;
    std::int64_t next_number_ = 1;
    bool hold_ = false;
    int frames_taken_ = 0;
    int polls_ = 0;
    int ready_asks_ = 0;
    // The front frame into *image; called with lock_ held and a frame there.
    clhs::PollResult take_front(clhs::AcquiredImage* image);
    std::vector<std::int64_t> released_;
    std::atomic<int> copies_{0};
};

class ScriptedGrabber final : public clhs::CCLHS_grabber {
public:
    static constexpr const char* kClass = "Cscripted_grabber";

    ScriptedGrabber(int index, int ports, const clhs::LinkWaitRules& rules, Waits& waits);
    ~ScriptedGrabber() override;

    ErrorWord Close() override;
    bool is_open() const { return open_; }
    ScriptedPort* scripted(int index) const { return static_cast<ScriptedPort*>(port(index)); }

private:
    bool open_ = true;
};

// Link-wait rules the way the three vendors poll: up to 20 polls per phase
// that end at the first settled reading (Silicon Software), or up to 5 polls
// with three connected readings for L1 and one for a shorter L2 (KAYA and
// DALSA).
clhs::LinkWaitRules siso_rules();
clhs::LinkWaitRules kaya_rules();

} // namespace qvr::test
