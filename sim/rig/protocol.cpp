/*
 * Implements the byte level of the rig protocol. Writer appends little-endian integers and
 * length-prefixed texts to a growing buffer; Reader takes them back out of a span and keeps a
 * failure flag that stays set once any read runs short. send_frame and recv_frame wrap a payload
 * in a u32 length on a LocalSocket. Nothing in the bytes marks field types, so the sender's chain
 * of Writer calls and the receiver's chain of Reader calls must name the same fields in the same
 * order. socket_path picks the path that server and clients both use.
 */
#include "sim/rig/protocol.h"

#include <cstring>

#include "common/qvr_telegram.h"
#include "platform/process.h"

namespace qvr::sim::rig {

namespace t = qvr::telegram;

Writer& Writer::u8(std::uint8_t v) {
    buf_.push_back(v);
    return *this;
}

Writer& Writer::u16(std::uint16_t v) {
    std::uint8_t b[2];
    t::put_u16(b, v);
    buf_.insert(buf_.end(), b, b + 2);
    return *this;
}

Writer& Writer::u32(std::uint32_t v) {
    std::uint8_t b[4];
    t::put_u32(b, v);
    buf_.insert(buf_.end(), b, b + 4);
    return *this;
}

// Two u32 writes, low half first, which gives the same eight little-endian bytes as a single
// 64-bit little-endian write.
Writer& Writer::u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    return u32(static_cast<std::uint32_t>(v >> 32));
}

// A text is its u32 byte count followed by the bytes, so an empty text is just four zero bytes.
Writer& Writer::text(std::span<const std::uint8_t> bytes) {
    u32(static_cast<std::uint32_t>(bytes.size()));
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return *this;
}

Writer& Writer::text(const std::string& s) {
    return text(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Only checks the length; the callers advance pos_. The test is written as size - pos_ < n so that
// it cannot overflow the way pos_ + n could. Once ok_ is false, every later read fails, so a
// decoder can read all its fields and check ok() once at the end.
bool Reader::take(std::size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
        ok_ = false;
        return false;
    }
    return true;
}

std::uint8_t Reader::u8() {
    if (!take(1))
        return 0;
    return data_[pos_++];
}

std::uint16_t Reader::u16() {
    if (!take(2))
        return 0;
    const std::uint16_t v = t::get_u16(data_.data() + pos_);
    pos_ += 2;
    return v;
}

std::uint32_t Reader::u32() {
    if (!take(4))
        return 0;
    const std::uint32_t v = t::get_u32(data_.data() + pos_);
    pos_ += 4;
    return v;
}

// Low word first, to match Writer::u64. On short input both halves read as 0.
std::uint64_t Reader::u64() {
    const std::uint64_t low = u32();
    const std::uint64_t high = u32();
    return low | (high << 32);
}

// A length prefix above max is rejected before any bytes are touched. For example, with max 4096 a
// prefix of 5000 fails even when 5000 bytes follow.
std::vector<std::uint8_t> Reader::text(std::size_t max) {
    const std::uint32_t n = u32();
    if (!ok_ || n > max || !take(n)) {
        ok_ = false;
        return {};
    }
    std::vector<std::uint8_t> out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                  data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
}

std::string Reader::text_string(std::size_t max) {
    const auto bytes = text(max);
    return std::string(bytes.begin(), bytes.end());
}

platform::IoResult send_frame(platform::LocalSocket& socket, std::span<const std::uint8_t> payload,
                              std::uint32_t timeout_ms) {
    // One buffer, one send: the peer never sees a header without its payload
    // for longer than the copy takes.
    std::vector<std::uint8_t> frame(4 + payload.size());
    t::put_u32(frame.data(), static_cast<std::uint32_t>(payload.size()));
    if (!payload.empty())
        std::memcpy(frame.data() + 4, payload.data(), payload.size());
    return socket.send_all(frame.data(), frame.size(), timeout_ms);
}

platform::IoResult recv_frame(platform::LocalSocket& socket, std::vector<std::uint8_t>& payload,
                              std::uint32_t max_length, std::uint32_t timeout_ms) {
    std::uint8_t head[4];
    platform::IoResult r = socket.recv_exact(head, sizeof head, timeout_ms);
    if (r != platform::IoResult::Ok)
        return r;
    // An oversized length is refused without reading its payload. Those bytes stay unread in the
    // stream, which is why the connection is then out of step.
    const std::uint32_t n = t::get_u32(head);
    if (n > max_length)
        return platform::IoResult::Error;
    payload.resize(n);
    if (n == 0)
        return platform::IoResult::Ok;
    return socket.recv_exact(payload.data(), n, timeout_ms);
}

// The precedence is the explicit path, then a non-empty QVR_SIM_SOCKET, then the per-user default,
// so serve and ctl resolve the same socket from the same environment.
std::string socket_path(const std::string& explicit_path) {
    if (!explicit_path.empty())
        return explicit_path;
    if (const auto env = platform::get_env(kSocketEnvironment); env && !env->empty())
        return *env;
    return platform::per_user_socket_path("qvr-camsim");
}

} // namespace qvr::sim::rig
