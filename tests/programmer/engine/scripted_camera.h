// A command channel whose camera is a script: per command word a handler
// that fills the answer and returns the error word. Every telegram sent is
// kept with its answer size and timeout. Unknown commands are answered as
// firmware without that command would (0x80001020).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "common/qvr_error.h"
#include "common/qvr_telegram.h"
#include "programmer/engine/CCamUpdate.h"

namespace qvr::test {

struct SentTelegram {
    std::vector<std::uint8_t> request;
    int answer_length = 0;
    std::uint32_t timeout = 0;

    std::uint16_t command() const { return telegram::get_u16(request.data()); }
    std::uint16_t u16(std::size_t off) const { return telegram::get_u16(request.data() + off); }
    std::uint32_t u32(std::size_t off) const { return telegram::get_u32(request.data() + off); }
};

class ScriptedCamera : public CCamUpdate {
public:
    // Fills `answer` (already sized and headed as a good answer) and returns
    // the error word the channel reports.
    using Handler =
        std::function<ErrorWord(const SentTelegram& req, std::vector<std::uint8_t>& answer)>;

    void On(std::uint16_t command, Handler h) { handlers_[command] = std::move(h); }
    // A command answered with a fixed error word (0 = plain good answer).
    void Answer(std::uint16_t command, ErrorWord err) {
        On(command, [err](const SentTelegram&, std::vector<std::uint8_t>&) { return err; });
    }

    ErrorWord SendCommand(const void* request, int request_length, void* answer, int answer_length,
                          std::uint32_t timeout_ms) override {
        SentTelegram t;
        const auto* r = static_cast<const std::uint8_t*>(request);
        t.request.assign(r, r + request_length);
        t.answer_length = answer_length;
        t.timeout = timeout_ms;
        sent.push_back(t);

        std::vector<std::uint8_t> a(static_cast<std::size_t>(answer_length), 0);
        if (answer_length >= 4) {
            telegram::put_u16(a.data(),
                              static_cast<std::uint16_t>(t.command() | telegram::kAnswerGood));
            telegram::put_u16(a.data() + 2, static_cast<std::uint16_t>(answer_length));
        }
        ErrorWord err = QVR_ERROR_FIRMWARE_NOT_SUPPORTED;
        auto it = handlers_.find(t.command());
        if (it != handlers_.end())
            err = it->second(t, a);
        if (answer && answer_length > 0)
            std::memcpy(answer, a.data(), a.size());
        return err;
    }
    ErrorWord CloseCamera() override { return QVR_NOERROR; }
    void MarkLost() override {}
    ErrorWord Reconnect() override { return QVR_NOERROR; }

    std::vector<SentTelegram> sent;

private:
    std::map<std::uint16_t, Handler> handlers_;
};

} // namespace qvr::test
