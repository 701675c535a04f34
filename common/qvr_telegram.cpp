/*
 * Builds and checks camera telegrams. Request fills a zeroed buffer, and seal writes a
 * sum-of-bytes checksum into the byte its length field points to, which checksum_ok checks on
 * receipt. classify_answer and answer_error_word match an answer's command word to the request's.
 */
#include "common/qvr_telegram.h"

#include <algorithm>
#include <cstring>

namespace qvr::telegram {

std::uint8_t checksum(std::span<const std::uint8_t> bytes) {
    // An unsigned accumulator that wraps still keeps the low byte right, so the cast yields the
    // sum modulo 256.
    unsigned sum = 0;
    for (std::uint8_t b : bytes)
        sum += b;
    return static_cast<std::uint8_t>(sum);
}

bool seal(std::span<std::uint8_t> t) {
    if (t.size() < kHeaderSize)
        return false;
    const std::size_t m = length_of(t);
    // The length field, not the span size, picks the checksum byte: a field of 9 in a 20-byte
    // buffer writes byte 8.
    if (m < kMinLength || m > kMaxLength || m > t.size())
        return false;
    t[m - 1] = checksum(t.first(m - 1));
    return true;
}

bool checksum_ok(std::span<const std::uint8_t> t) {
    if (t.size() < kHeaderSize)
        return false;
    const std::size_t m = length_of(t);
    if (m < kMinLength || m > t.size())
        return false;
    return t[m - 1] == checksum(t.first(m - 1));
}

Request::Request(std::uint16_t command, std::size_t length)
    : length_(std::clamp(length, kMinLength, kMaxLength)) {
    put_u16(buf_.data(), command);
    put_u16(buf_.data() + 2, static_cast<std::uint16_t>(length_));
}

Request& Request::u8(std::size_t offset, std::uint8_t v) {
    // The strict bound keeps every setter off the checksum byte at length_-1. With length 9, a u32
    // at offset 4 covers bytes 4 to 7 and passes since 8 < 9, while offset 5 is dropped silently.
    if (offset >= kHeaderSize && offset + 1 < length_)
        buf_[offset] = v;
    return *this;
}

Request& Request::u16(std::size_t offset, std::uint16_t v) {
    if (offset >= kHeaderSize && offset + 2 < length_)
        put_u16(buf_.data() + offset, v);
    return *this;
}

Request& Request::u32(std::size_t offset, std::uint32_t v) {
    if (offset >= kHeaderSize && offset + 4 < length_)
        put_u32(buf_.data() + offset, v);
    return *this;
}

Request& Request::bytes(std::size_t offset, std::span<const std::uint8_t> data) {
    if (offset >= kHeaderSize && offset + data.size() < length_ && !data.empty())
        std::memcpy(buf_.data() + offset, data.data(), data.size());
    return *this;
}

Request& Request::seal() {
    telegram::seal(span());
    return *this;
}

AnswerKind classify_answer(std::uint16_t request, std::uint16_t answer) {
    // Masking with 0xFF3F clears both flag bits, so answer 0x0A94 matches request 0x0A14; a
    // request word with bit 6 or 7 set can never match.
    if ((answer & 0xFF3Fu) != request)
        return AnswerKind::Mismatch;
    if ((answer & kAnswerFlags) == kAnswerError)
        return AnswerKind::Error;
    if (answer == (request | kAnswerGood))
        return AnswerKind::Good;
    return AnswerKind::NoAck;
}

ErrorWord answer_error_word(std::uint16_t request, std::span<const std::uint8_t> answer) {
    // Eight bytes are needed for the header plus the four-byte error word at offset 4.
    if (answer.size() < 8 || classify_answer(request, command_of(answer)) != AnswerKind::Error)
        return 0;
    return get_u32(answer.data() + 4);
}

} // namespace qvr::telegram
