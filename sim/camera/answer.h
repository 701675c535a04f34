// Answers of the simulated camera firmware under construction: the good
// answer header with zeroed parameters, or an error answer. The checksum byte
// is left to the firmware model, which seals every answer when it leaves.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/qvr_error.h"
#include "common/qvr_telegram.h"

namespace qvr::sim {

/// Field offsets are constants of the code that builds the answer; one
/// outside the answer is a programming error and aborts.
class Answer {
public:
    Answer(std::uint16_t command, std::size_t length) : bytes_(length, 0) {
        telegram::put_u16(bytes_.data(),
                          static_cast<std::uint16_t>(command | telegram::kAnswerGood));
        telegram::put_u16(bytes_.data() + 2, static_cast<std::uint16_t>(length));
    }
    Answer& u8(std::size_t off, std::uint8_t v) {
        *at(off, 1) = v;
        return *this;
    }
    Answer& u16(std::size_t off, std::uint16_t v) {
        telegram::put_u16(at(off, 2), v);
        return *this;
    }
    Answer& u32(std::size_t off, std::uint32_t v) {
        telegram::put_u32(at(off, 4), v);
        return *this;
    }
    /// A zero-padded text field that always keeps a terminator.
    Answer& text(std::size_t off, const std::string& s, std::size_t field) {
        std::uint8_t* p = at(off, field);
        std::memcpy(p, s.data(), std::min(s.size(), field - 1));
        return *this;
    }
    std::uint8_t* at(std::size_t off, std::size_t n) {
        if (off + n > bytes_.size() - 1) // the last byte is the checksum
            std::abort();
        return bytes_.data() + off;
    }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

/// Error answers carry the command word with 0x00C0, the error word at bytes
/// 4-7 and the checksum: 9 bytes.
inline constexpr std::size_t kErrorAnswerLength = 9;

inline std::vector<std::uint8_t> error_answer(std::uint16_t command, ErrorWord word) {
    std::vector<std::uint8_t> a(kErrorAnswerLength, 0);
    telegram::put_u16(a.data(), static_cast<std::uint16_t>(command | telegram::kAnswerError));
    telegram::put_u16(a.data() + 2, static_cast<std::uint16_t>(kErrorAnswerLength));
    telegram::put_u32(a.data() + 4, word);
    return a;
}

} // namespace qvr::sim
