// A command channel to an in-process simulated camera (the rig's firmware
// model), so the programming engine runs its real telegrams without a rig
// server. Answers are checked and delivered as the stand-in interface
// libraries do; every request is recorded, and a test can step in before a
// command is sent (to hold or refuse it) or after it was answered (to damage
// the answer).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/qvr_error.h"
#include "common/qvr_telegram.h"
#include "platform/clock.h"
#include "programmer/engine/CCamUpdate.h"
#include "sim/camera/camera.h"

namespace qvr::test {

inline sim::Micros NowMicros() {
    return platform::performance_counter() * 1000000 / platform::performance_frequency();
}

class SimChannel : public CCamUpdate {
public:
    // Words of the stand-in libraries.
    static constexpr ErrorWord kTimeout = 0xA05A2005u;
    static constexpr ErrorWord kDeviceLost = 0x805A2015u;
    static constexpr ErrorWord kNoDriver = 0x805A2006u;
    static constexpr ErrorWord kIoFailure = 0x805A2007u;

    struct Sent {
        std::uint16_t command;
        std::vector<std::uint8_t> request;
        std::uint32_t timeout;
    };
    // Returns a result to use instead of sending, or nothing to send.
    using Before = std::function<std::optional<ErrorWord>(const Sent&)>;
    // May change the answer bytes (checksum byte excluded) of a good answer.
    using After = std::function<void(const Sent&, std::uint8_t* answer, int length)>;

    explicit SimChannel(sim::SimCamera& cam) : cam_(cam) {}

    ErrorWord SendCommand(const void* request, int request_length, void* answer, int answer_length,
                          std::uint32_t timeout_ms) override {
        if (closed_)
            return QVR_ERROR_PROG_CHANNEL_CLOSED;
        Sent s;
        const auto* r = static_cast<const std::uint8_t*>(request);
        s.request.assign(r, r + request_length);
        telegram::seal(s.request);
        s.command = telegram::get_u16(s.request.data());
        s.timeout = timeout_ms;
        {
            std::lock_guard lock(mutex_);
            sent_.push_back(s);
        }
        if (before)
            if (auto res = before(s))
                return *res;
        std::lock_guard cam_lock(cam_mutex_);
        sim::Outcome out = cam_.execute(s.request, NowMicros());
        if (out.kind == sim::Outcome::Kind::NoAnswer)
            return kTimeout;
        if (out.kind == sim::Outcome::Kind::Unreachable)
            return kDeviceLost;
        const sim::Micros now = NowMicros();
        if (out.ready_at > now)
            platform::sleep_ms(static_cast<std::uint32_t>((out.ready_at - now + 999) / 1000));
        const auto& a = out.answer;
        if (a.size() < telegram::kMinLength || !telegram::checksum_ok(a))
            return 0x805A2008u;
        const std::uint16_t word = telegram::get_u16(a.data());
        ErrorWord result = 0;
        if ((word & 0xFF3Fu) != s.command)
            result = kIoFailure;
        else if ((word & telegram::kAnswerFlags) == telegram::kAnswerError)
            result = telegram::get_u32(a.data() + 4);
        const std::size_t m = telegram::get_u16(a.data() + 2);
        if (answer && answer_length > 0) {
            const std::size_t n =
                std::min<std::size_t>(static_cast<std::size_t>(answer_length), m - 1);
            std::memcpy(answer, a.data(), n);
            if (!result && after)
                after(s, static_cast<std::uint8_t*>(answer), static_cast<int>(n));
        }
        return result;
    }

    ErrorWord CloseCamera() override {
        closed_ = true;
        return 0;
    }

    void MarkLost() override {
        lost_ = true;
        closed_ = true;
    }

    ErrorWord Reconnect() override {
        ++reconnects_;
        if (lost_)
            return QVR_ERROR_PROG_CHANNEL_CLOSED;
        std::lock_guard cam_lock(cam_mutex_);
        if (!cam_.reachable(NowMicros()))
            return kNoDriver;
        closed_ = false;
        return 0;
    }

    bool closed() const { return closed_; }
    int reconnects() const { return reconnects_; }
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<std::uint16_t> commands() const {
        std::vector<std::uint16_t> out;
        for (const auto& s : sent())
            out.push_back(s.command);
        return out;
    }
    int count(std::uint16_t command) const {
        const auto c = commands();
        return static_cast<int>(std::count(c.begin(), c.end(), command));
    }
    void clear_sent() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }

    Before before;
    After after;

private:
    sim::SimCamera& cam_;
    mutable std::mutex mutex_;
    std::mutex cam_mutex_;
    std::vector<Sent> sent_;
    std::atomic<bool> closed_{false};
    bool lost_ = false;
    int reconnects_ = 0;
};

} // namespace qvr::test
