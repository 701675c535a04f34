/*
 * Sends rig requests over a local socket and decodes their responses. call() frames the operation
 * byte followed by the fields, waits for one response frame, and checks that the response echoes
 * the operation with the response bit set. The typed operations build their fields with selector()
 * or a Writer and read the body. Any transport or format failure closes the socket, so every later
 * call on that client fails until connect() is called again.
 */
#include "sim/rig/client.h"

#include "common/qvr_telegram.h"

namespace qvr::sim::rig {

bool RigClient::connect(const std::string& path, std::uint32_t timeout_ms) {
    socket_ = platform::LocalSocket::connect(path, timeout_ms);
    return socket_.valid();
}

Response RigClient::call(Op op, std::span<const std::uint8_t> fields, std::uint32_t timeout_ms) {
    Response r;
    if (!socket_.valid()) {
        r.message = "not connected to the rig";
        return r;
    }
    std::vector<std::uint8_t> payload;
    payload.reserve(1 + fields.size());
    payload.push_back(static_cast<std::uint8_t>(op));
    payload.insert(payload.end(), fields.begin(), fields.end());
    std::vector<std::uint8_t> in;
    if (send_frame(socket_, payload, timeout_ms) != platform::IoResult::Ok ||
        recv_frame(socket_, in, kMaxResponseFrame, timeout_ms) != platform::IoResult::Ok) {
        socket_.close();
        r.message = "the rig did not respond";
        return r;
    }
    Reader reader(in);
    const std::uint8_t rop = reader.u8();
    const std::uint32_t status = reader.u32();
    if (!reader.ok() || rop != (static_cast<std::uint8_t>(op) | kResponseBit)) {
        socket_.close();
        r.message = "malformed response from the rig";
        return r;
    }
    r.status = static_cast<Status>(status);
    // The body starts after the 1-byte operation and the 4-byte status; when the status is a
    // failure, the body carries the reason as a text string.
    r.body.assign(in.begin() + 5, in.end());
    if (r.status != Status::Ok) {
        Reader m(r.body);
        r.message = m.text_string(kMaxResponseFrame);
    }
    return r;
}

namespace {

std::vector<std::uint8_t> selector(std::span<const std::uint16_t> types, std::uint32_t board) {
    Writer w;
    // Types beyond kMaxInterfaceTypes are dropped, and the count is sent as a single byte.
    const std::size_t n = std::min(types.size(), kMaxInterfaceTypes);
    w.u8(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i)
        w.u16(types[i]);
    w.u32(board);
    return w.take();
}

constexpr std::uint32_t kQuickCallMs = 5000;

} // namespace

Status RigClient::open(std::span<const std::uint16_t> types, std::uint32_t board,
                       std::uint32_t* serial) {
    const Response r = call(Op::Open, selector(types, board), kQuickCallMs);
    if (r.status == Status::Ok && serial) {
        Reader reader(r.body);
        *serial = reader.u32();
    }
    return r.status;
}

Status RigClient::close() {
    return call(Op::Close, {}, kQuickCallMs).status;
}

Status RigClient::available(std::span<const std::uint16_t> types, std::uint32_t board) {
    return call(Op::Available, selector(types, board), kQuickCallMs).status;
}

Status RigClient::telegram(std::span<const std::uint8_t> request, std::uint32_t timeout_ms,
                           std::vector<std::uint8_t>& answer) {
    Writer w;
    w.u32(timeout_ms).text(request);
    // The rig has its own timeout to answer within, so the client waits a grace period longer,
    // saturating instead of wrapping: 200 ms gives 5200 ms.
    const std::uint32_t wait =
        timeout_ms > 0xFFFFFFFFu - kRigGraceMs ? 0xFFFFFFFFu : timeout_ms + kRigGraceMs;
    Response r = call(Op::Telegram, w.bytes(), wait);
    answer.clear();
    if (r.status == Status::Ok) {
        Reader reader(r.body);
        answer = reader.text(telegram::kMaxLength + 1);
        // A body that the rig marked Ok but that does not decode is treated as a broken
        // connection.
        if (!reader.ok()) {
            socket_.close();
            return Status::Transport;
        }
    }
    return r.status;
}

} // namespace qvr::sim::rig
