/*
 * Turns each machine operation into one rig request. A method packs its fields with rig::Writer,
 * and call() appends the vendor-call name, sends the request, and unpacks the status, a CallFault
 * code or the response body into a Result. Opens, closes, claims and releases go over the single
 * session_ connection, one at a time under session_lock_. Every other request borrows a connection
 * from the idle_ pool under pool_lock_ and hands it back afterwards. Connections are made lazily,
 * on first use, and a body that does not decode turns an Ok into Transport with a message.
 */
#include "sim/rig/machine_client.h"

#include <algorithm>
#include <chrono>

#include "platform/process.h"

namespace qvr::sim::machine {

using rig::Op;
using rig::Status;

namespace {

// Connect limit for new pool and session connections, the default per-call limit, and the most
// idle pool connections kept; give() destroys any beyond kMaxIdle.
constexpr std::uint32_t kConnectMs = 1000;
constexpr std::uint32_t kCallMs = 5000;
constexpr std::size_t kMaxIdle = 16;

} // namespace

MachineClient::MachineClient(std::string socket_path)
    : path_(rig::socket_path(socket_path)),
      pid_(static_cast<std::uint32_t>(platform::current_process_id())) {}

MachineClient::~MachineClient() = default;

std::uint64_t MachineClient::now_us() {
    // Microseconds of steady_clock since its epoch, so values only grow and differences are real
    // elapsed time.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::unique_ptr<rig::RigClient> MachineClient::take() {
    {
        // The lock covers only the pool; it is released before a new connection is made, so a slow
        // connect does not hold up other threads.
        std::lock_guard lock(pool_lock_);
        if (!idle_.empty()) {
            // Takes the most recently returned connection first.
            auto c = std::move(idle_.back());
            idle_.pop_back();
            return c;
        }
    }
    auto c = std::make_unique<rig::RigClient>();
    // The result of connect is not checked here; a connection that failed shows as not connected
    // and give() drops it after the call.
    c->connect(path_, kConnectMs);
    return c;
}

void MachineClient::give(std::unique_ptr<rig::RigClient> client) {
    // A broken or never-connected client is not pooled but destroyed, so the next take() makes a
    // fresh one.
    if (!client->connected())
        return;
    std::lock_guard lock(pool_lock_);
    if (idle_.size() < kMaxIdle)
        idle_.push_back(std::move(client));
}

Result MachineClient::call(Op op, rig::Writer& fields, std::string_view call_name, bool session,
                           std::uint32_t timeout_ms, std::vector<std::uint8_t>* body) {
    // The call name goes last, as the protocol orders; a longer name is cut to its first
    // kMaxCallName (128) characters.
    fields.text(std::string(call_name.substr(0, kMaxCallName)));
    rig::Response r;
    // Session requests share one connection so everything this process opened or claimed is tied
    // to it; the lock keeps them one at a time, and a dropped session is reconnected on the next
    // such request.
    if (session) {
        std::lock_guard lock(session_lock_);
        if (!session_.connected())
            session_.connect(path_, kConnectMs);
        r = session_.call(op, fields.bytes(), timeout_ms);
    } else {
        auto client = take();
        r = client->call(op, fields.bytes(), timeout_ms);
        give(std::move(client));
    }
    Result out;
    out.status = r.status;
    if (r.status == Status::Ok) {
        if (body)
            *body = std::move(r.body);
        return out;
    }
    // A fired vendor-call fault answers with u64 result code then text message; the cast keeps
    // negative codes, since the signed value is read back from its 64-bit pattern.
    if (r.status == Status::CallFault) {
        rig::Reader in(r.body);
        out.call_rc = static_cast<std::int64_t>(in.u64());
        out.message = in.text_string(rig::kMaxResponseFrame);
        return out;
    }
    // Any other failure keeps the rig's message, or this fallback when it sent none.
    out.message = r.message.empty() ? "the rig did not answer" : r.message;
    return out;
}

Result MachineClient::describe(MachineInfo& out, std::string_view call_name) {
    rig::Writer w;
    std::vector<std::uint8_t> body;
    Result r = call(Op::Machine, w, call_name, false, kCallMs, &body);
    if (r.ok()) {
        rig::Reader in(body);
        // A body that does not decode is reported as Transport, so callers only need to check
        // ok().
        if (!get_machine_info(in, out)) {
            r.status = Status::Transport;
            r.message = "malformed machine description";
        }
    }
    return r;
}

Result MachineClient::open_board(std::uint32_t board, BoardRole role, std::string_view call_name) {
    rig::Writer w;
    w.u32(board).u8(static_cast<std::uint8_t>(role)).u32(pid_);
    return call(Op::BoardOpen, w, call_name, true, kCallMs, nullptr);
}

Result MachineClient::close_board(std::uint32_t board, std::string_view call_name) {
    rig::Writer w;
    w.u32(board);
    return call(Op::BoardClose, w, call_name, true, kCallMs, nullptr);
}

Result MachineClient::claim_port(std::uint32_t board, std::uint32_t port,
                                 std::string_view call_name) {
    rig::Writer w;
    w.u32(board).u32(port);
    return call(Op::PortClaim, w, call_name, true, kCallMs, nullptr);
}

Result MachineClient::release_port(std::uint32_t board, std::uint32_t port,
                                   std::string_view call_name) {
    rig::Writer w;
    w.u32(board).u32(port);
    return call(Op::PortRelease, w, call_name, true, kCallMs, nullptr);
}

Result MachineClient::read(std::uint32_t board, std::uint32_t port, std::uint64_t address,
                           std::span<std::uint8_t> out, std::string_view call_name) {
    rig::Writer w;
    // The requested length is capped at 0xFFFFFFFF to fit the u32 field.
    w.u32(board).u32(port).u64(address).u32(
        static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), 0xFFFFFFFFu)));
    std::vector<std::uint8_t> body;
    Result r = call(Op::RegRead, w, call_name, false, kCallMs, &body);
    if (r.ok()) {
        rig::Reader in(body);
        const std::vector<std::uint8_t> data = in.text(kMaxRegisterBytes);
        // The rig must return exactly as many bytes as asked; a short or long answer leaves `out`
        // untouched.
        if (!in.ok() || data.size() != out.size()) {
            r.status = Status::Transport;
            r.message = "malformed register data";
        } else {
            std::copy(data.begin(), data.end(), out.begin());
        }
    }
    return r;
}

Result MachineClient::write(std::uint32_t board, std::uint32_t port, std::uint64_t address,
                            std::span<const std::uint8_t> data, std::uint32_t ack_limit_ms,
                            std::string_view call_name) {
    rig::Writer w;
    w.u32(board).u32(port).u64(address).u32(ack_limit_ms).text(data);
    // The socket wait is the camera's ack limit plus rig::kRigGraceMs, saturating instead of
    // wrapping: an ack limit of 0xFFFFFFFF waits 0xFFFFFFFF ms.
    const std::uint32_t wait = ack_limit_ms > 0xFFFFFFFFu - rig::kRigGraceMs
                                   ? 0xFFFFFFFFu
                                   : ack_limit_ms + rig::kRigGraceMs;
    return call(Op::RegWrite, w, call_name, false, wait, nullptr);
}

Result MachineClient::link_state(std::uint32_t board, std::uint32_t port, LinkState& state,
                                 std::uint32_t* camera_port, std::string_view call_name) {
    rig::Writer w;
    w.u32(board).u32(port);
    std::vector<std::uint8_t> body;
    Result r = call(Op::LinkQuery, w, call_name, false, kCallMs, &body);
    if (r.ok()) {
        rig::Reader in(body);
        const std::uint8_t s = in.u8();
        const std::uint32_t cp = in.u32();
        // The state byte is range-checked before the cast; on failure neither `state` nor
        // `camera_port` is written.
        if (!in.ok() || s > static_cast<std::uint8_t>(LinkState::Up)) {
            r.status = Status::Transport;
            r.message = "malformed link state";
            return r;
        }
        state = static_cast<LinkState>(s);
        // The camera port is optional output; a null pointer skips it.
        if (camera_port)
            *camera_port = cp;
    }
    return r;
}

Result MachineClient::phy_reset(std::uint32_t board, std::string_view call_name) {
    rig::Writer w;
    w.u32(board);
    return call(Op::PhyReset, w, call_name, false, kCallMs, nullptr);
}

Result MachineClient::laser(std::uint32_t board, std::uint32_t port, bool on,
                            std::string_view call_name) {
    rig::Writer w;
    w.u32(board).u32(port).u8(on ? 1 : 0);
    return call(Op::Laser, w, call_name, false, kCallMs, nullptr);
}

Result MachineClient::board_value(std::uint32_t board, const std::string& key, std::string& value,
                                  std::string_view call_name) {
    rig::Writer w;
    // Key and value are cut to kMaxValueText characters, the same limit the reply is read with.
    w.u32(board).text(key.substr(0, kMaxValueText));
    std::vector<std::uint8_t> body;
    Result r = call(Op::BoardValue, w, call_name, false, kCallMs, &body);
    if (r.ok()) {
        rig::Reader in(body);
        value = in.text_string(kMaxValueText);
        if (!in.ok()) {
            r.status = Status::Transport;
            r.message = "malformed value";
        }
    }
    return r;
}

Result MachineClient::set_board_value(std::uint32_t board, const std::string& key,
                                      const std::string& value, std::string_view call_name) {
    rig::Writer w;
    w.u32(board).text(key.substr(0, kMaxValueText)).text(value.substr(0, kMaxValueText));
    return call(Op::SetBoardValue, w, call_name, false, kCallMs, nullptr);
}

Result MachineClient::check_call(std::uint32_t board, std::string_view call_name) {
    rig::Writer w;
    w.u32(board);
    return call(Op::CallCheck, w, call_name, false, kCallMs, nullptr);
}

Result MachineClient::frame_info(std::uint32_t board, std::uint32_t port, FrameInfo& out,
                                 std::string_view call_name) {
    rig::Writer w;
    w.u32(board).u32(port);
    std::vector<std::uint8_t> body;
    Result r = call(Op::FrameInfo, w, call_name, false, kCallMs, &body);
    if (r.ok()) {
        rig::Reader in(body);
        if (!get_frame_info(in, out)) {
            r.status = Status::Transport;
            r.message = "malformed frame information";
        }
    }
    return r;
}

} // namespace qvr::sim::machine
