/*
 * Serves a simulated camera rig over a local socket. run polls the listener, starts one thread per
 * accepted connection up to kMaxConnections, reaps finished threads and saves rig state every half
 * second. Each thread runs serve, which reads request frames and passes them to handle. handle
 * decodes the op byte and answers directly, or routes to exchange for telegrams and to machine for
 * board and port operations. Replies are held back with sleep_until until the rig's simulated
 * ready time. stop sets stopping_, wakes sleepers and shuts sockets so every loop ends, and
 * connections_lock_ guards the connection list that run, reap and stop share.
 */
#include "sim/rig/server.h"

#include <chrono>

#include "common/qvr_telegram.h"
#include "platform/process.h"
#include "sim/rig/machine_protocol.h"
#include "sim/rig/protocol.h"

namespace qvr::sim {

using rig::Op;
using rig::Reader;
using rig::Status;
using rig::Writer;

namespace {

// Bounds how long run takes to notice stop or should_stop, and how often it reaps threads and
// checks the save interval.
constexpr std::uint32_t kAcceptPollMs = 100;
// serve waits at most this long for data, so an idle connection still sees stopping_ within a
// quarter second.
constexpr std::uint32_t kIdlePollMs = 250;
// Limit for receiving the rest of a frame once it has started, and for sending a reply frame.
constexpr std::uint32_t kFrameTimeoutMs = 5000;
// Half a second, in the microseconds that rig_now_us returns.
constexpr Micros kSaveIntervalUs = 500 * 1000;
constexpr std::size_t kMaxFaultText = 1024;

// A bare reply is the op byte with the response bit set, then the status as a u32, with no body.
std::vector<std::uint8_t> reply(std::uint8_t op, Status status) {
    Writer w;
    w.u8(static_cast<std::uint8_t>(op | rig::kResponseBit)).u32(static_cast<std::uint32_t>(status));
    return w.take();
}

// Same header as reply, followed by a text message for the client.
std::vector<std::uint8_t> failure(std::uint8_t op, Status status, const std::string& message) {
    Writer w;
    w.u8(static_cast<std::uint8_t>(op | rig::kResponseBit)).u32(static_cast<std::uint32_t>(status));
    w.text(message);
    return w.take();
}

} // namespace

// reap(true) joins every remaining thread, so no serve thread can still be using this object or
// its Connection once destruction goes on.
RigServer::~RigServer() {
    stop();
    reap(true);
}

// The path length is checked first so an over-long path gives a clear error. in_use separates
// "another server holds it" from other failures.
bool RigServer::listen(const std::string& path, std::string& error) {
    if (path.size() > platform::local_socket_max_path()) {
        error = "socket path longer than " + std::to_string(platform::local_socket_max_path()) +
                " bytes: " + path;
        return false;
    }
    listener_ = platform::LocalListener::listen(path);
    if (!listener_.valid()) {
        error = listener_.in_use() ? "another rig is already serving at " + path
                                   : "cannot listen at " + path;
        return false;
    }
    return true;
}

void RigServer::stop() {
    stopping_ = true;
    { std::lock_guard lock(wait_lock_); }
    wait_cv_.notify_all();
    std::lock_guard lock(connections_lock_);
    // Shutting sockets unblocks serve threads stuck in a read or write, so they leave their loops.
    for (auto& c : connections_)
        c->socket.shutdown();
}

// Returns true when time t is reached and false once stopping. A t already in the past returns at
// once. The deadline treats t as microseconds on steady_clock.
bool RigServer::sleep_until(Micros t) {
    if (t <= rig_now_us())
        return !stopping_;
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::microseconds(t));
    std::unique_lock lock(wait_lock_);
    // wait_until with a predicate returns the predicate's value, so true means stop was requested.
    // Negating it gives the "reached t" result.
    return !wait_cv_.wait_until(lock, deadline, [this] { return stopping_.load(); });
}

// With all set, every connection is taken. Otherwise only those whose serve loop set done are
// taken. Threads are joined after connections_lock_ is released, so stop and run are not held up
// by a slow join.
void RigServer::reap(bool all) {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(connections_lock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished)
        if (c->thread.joinable())
            c->thread.join();
}

// should_stop may be empty. Then only stop() ends the loop.
void RigServer::run(const std::function<bool()>& should_stop) {
    Micros last_save = rig_now_us();
    while (!stopping_ && !(should_stop && should_stop())) {
        platform::LocalSocket socket = listener_.accept(kAcceptPollMs);
        if (socket.valid()) {
            std::lock_guard lock(connections_lock_);
            // stopping_ is checked again under the lock. stop shuts sockets under the same lock,
            // so no new thread can start after that.
            if (connections_.size() < kMaxConnections && !stopping_) {
                auto c = std::make_unique<Connection>();
                c->id = next_id_++;
                c->socket = std::move(socket);
                // The unique_ptr moves into the list, so the thread keeps a raw pointer. The list
                // node stays put until reap removes it, and reap then joins the thread.
                Connection* raw = c.get();
                connections_.push_back(std::move(c));
                raw->thread = std::thread([this, raw] { serve(*raw); });
            }
            // Beyond the limit the socket closes here: the client sees the rig refuse.
        }
        reap(false);
        // For example, with the last save at 1 000 000 us, the next save happens on the first pass
        // at or after 1 500 000 us.
        if (rig_now_us() - last_save >= kSaveIntervalUs) {
            rig_.save_state();
            last_save = rig_now_us();
        }
    }
    // Shutdown order: wake and unblock threads, join them all, close the listener, then make a
    // final save.
    stop();
    reap(true);
    listener_.close();
    rig_.save_state();
}

// A timeout only loops back to check stopping_, while any other wait error ends the connection.
// release_all runs before done is set, so when reap sees done, the rig has already been given this
// connection's id.
void RigServer::serve(Connection& c) {
    std::vector<std::uint8_t> payload;
    while (!stopping_) {
        const platform::IoResult w = c.socket.wait_readable(kIdlePollMs);
        if (w == platform::IoResult::Timeout)
            continue;
        if (w != platform::IoResult::Ok)
            break;
        if (rig::recv_frame(c.socket, payload, rig::kMaxRequestFrame, kFrameTimeoutMs) !=
            platform::IoResult::Ok)
            break; // closed, too long or cut short: the stream is out of step
        // handle returns a response for every request, so each request frame gets exactly one
        // reply frame.
        const std::vector<std::uint8_t> out = handle(payload, c);
        if (rig::send_frame(c.socket, out, kFrameTimeoutMs) != platform::IoResult::Ok)
            break;
    }
    rig_.release_all(c.id);
    c.done = true;
}

std::vector<std::uint8_t> RigServer::handle(std::span<const std::uint8_t> payload, Connection& c) {
    Reader in(payload);
    // An empty payload cannot name an op, so the failure uses op 0.
    const std::uint8_t op = in.u8();
    if (!in.ok())
        return failure(0, Status::BadRequest, "empty request");
    auto bad = [&] { return failure(op, Status::BadRequest, "malformed request"); };

    // The selector is a count byte n (at most kMaxInterfaceTypes), then n u16 types, then a u32
    // board, and it must fill the payload exactly. For example, n=2 takes 1+4+4 = 9 bytes.
    auto read_selector = [&](std::vector<std::uint16_t>& types, std::uint32_t& board) {
        const std::uint8_t n = in.u8();
        if (n > rig::kMaxInterfaceTypes) {
            return false;
        }
        for (std::uint8_t i = 0; i < n; ++i)
            types.push_back(in.u16());
        board = in.u32();
        return in.ok() && in.at_end();
    };

    switch (static_cast<Op>(op)) {
    case Op::Open: {
        std::vector<std::uint16_t> types;
        std::uint32_t board = 0;
        if (!read_selector(types, board))
            return bad();
        // A connection holds at most one camera, and it must Close before it can Open again.
        if (c.open)
            return failure(op, Status::BadRequest, "this connection already has a camera open");
        OpenCamera cam;
        const Status s = rig_.open(types, board, c.id, cam);
        if (s != Status::Ok)
            return failure(op, s, "camera cannot be opened");
        c.open = cam;
        Writer w;
        // The success body is status 0 followed by the opened camera's serial.
        w.u8(op | rig::kResponseBit).u32(0).u32(cam.serial);
        return w.take();
    }
    case Op::Close:
        if (!in.at_end())
            return bad();
        if (!c.open)
            return failure(op, Status::NotOpen, "no camera open");
        rig_.close(*c.open, c.id);
        c.open.reset();
        return reply(op, Status::Ok);
    // exchange reads the telegram's own fields from the remaining bytes.
    case Op::Telegram:
        return exchange(in, c);
    case Op::Available: {
        std::vector<std::uint16_t> types;
        std::uint32_t board = 0;
        if (!read_selector(types, board))
            return bad();
        std::uint32_t serial = 0;
        // Finds which camera the selector would match, without opening it.
        const Status s = rig_.available(types, board, &serial);
        if (s != Status::Ok)
            return failure(op, s, "no camera available there");
        Writer w;
        w.u8(op | rig::kResponseBit).u32(0).u32(serial);
        return w.take();
    }
    case Op::Status: {
        if (!in.at_end())
            return bad();
        Writer w;
        w.u8(op | rig::kResponseBit).u32(0).text(rig_.status_json());
        return w.take();
    }
    case Op::Unplug:
    case Op::Plug: {
        const std::uint32_t serial = in.u32();
        if (!in.ok() || !in.at_end())
            return bad();
        // Unplug and Plug share the same one-field layout and differ only in the rig call.
        const Status s =
            static_cast<Op>(op) == Op::Unplug ? rig_.unplug(serial) : rig_.plug(serial);
        if (s != Status::Ok)
            return failure(op, s, "no camera with serial number " + std::to_string(serial));
        return reply(op, s);
    }
    case Op::Fault: {
        const std::uint32_t serial = in.u32();
        const std::string text = in.text_string(kMaxFaultText);
        if (!in.ok() || !in.at_end())
            return bad();
        std::string message;
        const Status s = rig_.fault(serial, text, message);
        if (s != Status::Ok)
            return failure(op, s, message);
        return reply(op, s);
    }
    case Op::Reset:
        if (!in.at_end())
            return bad();
        rig_.reset();
        return reply(op, Status::Ok);
    // Unlike the other ops, Control always replies with the rig's own status and message, even
    // when the status is not Ok.
    case Op::Control: {
        const std::string command = in.text_string(kMaxFaultText);
        if (!in.ok() || !in.at_end())
            return bad();
        std::string message;
        const Status s = rig_.control(command, message);
        Writer w;
        w.u8(op | rig::kResponseBit).u32(static_cast<std::uint32_t>(s)).text(message);
        return w.take();
    }
    // The op byte and the rest of the reader go to machine, which parses fields per op.
    case Op::Machine:
    case Op::BoardOpen:
    case Op::BoardClose:
    case Op::PortClaim:
    case Op::PortRelease:
    case Op::RegRead:
    case Op::RegWrite:
    case Op::LinkQuery:
    case Op::PhyReset:
    case Op::Laser:
    case Op::BoardValue:
    case Op::SetBoardValue:
    case Op::CallCheck:
    case Op::FrameInfo:
        return machine(op, in, c);
    }
    // An op byte outside the enum matches no case and lands here.
    return failure(op, Status::BadRequest, "unknown operation");
}

// The request is a u32 timeout in milliseconds, then the telegram bytes up to
// telegram::kMaxLength. An empty telegram is rejected.
std::vector<std::uint8_t> RigServer::exchange(Reader& in, Connection& c) {
    const std::uint8_t op = static_cast<std::uint8_t>(Op::Telegram);
    const std::uint32_t timeout_ms = in.u32();
    const std::vector<std::uint8_t> request = in.text(telegram::kMaxLength);
    if (!in.ok() || !in.at_end() || request.empty())
        return failure(op, Status::BadRequest, "malformed request");
    if (!c.open)
        return failure(op, Status::NotOpen, "no camera open");

    const Micros received = rig_now_us();
    // For example, a 2000 ms timeout received at 10 000 000 us gives a deadline of 12 000 000 us.
    const Micros deadline = received + Micros{timeout_ms} * 1000;
    const Outcome o = rig_.telegram(*c.open, c.id, request, received);
    switch (o.kind) {
    case Outcome::Kind::Unreachable:
        return failure(op, Status::Unreachable, "camera not reachable");
    case Outcome::Kind::NoAnswer:
        // A camera that stays silent costs the client the full timeout, just as waiting on a real
        // reply would.
        sleep_until(deadline);
        return failure(op, Status::NoAnswer, "no answer from the camera");
    case Outcome::Kind::Answer:
        break;
    }
    // An answer that would be ready after the deadline counts as a timeout. The thread waits until
    // the deadline, not until ready_at.
    if (o.ready_at > deadline) {
        sleep_until(deadline);
        return failure(op, Status::NoAnswer, "no answer from the camera in time");
    }
    // A stop during the wait ends the reply as Unreachable instead of sending the answer.
    if (!sleep_until(o.ready_at))
        return failure(op, Status::Unreachable, "rig stopping");
    Writer w;
    w.u8(op | rig::kResponseBit).u32(0).text(o.answer);
    return w.take();
}

// Parses the op's fields, then the trailing call name, and checks them. An armed call fault is
// answered before the rig is touched. Otherwise the op is dispatched to the rig and the reply is
// built.
std::vector<std::uint8_t> RigServer::machine(std::uint8_t op, Reader& in, Connection& c) {
    namespace m = machine;
    const Micros received = rig_now_us();
    // Fields of the operation, then the vendor call it carries out.
    std::uint32_t board = m::kAnyBoard, port = 0, length = 0, pid = 0, limit_ms = 0;
    // Ops that do not send a field keep these defaults, for example kAnyBoard as the board.
    std::uint64_t address = 0;
    std::uint8_t flag = 0;
    std::string key, value;
    std::vector<std::uint8_t> data;
    switch (static_cast<Op>(op)) {
    case Op::Machine:
        break;
    case Op::BoardOpen:
        board = in.u32();
        flag = in.u8();
        pid = in.u32();
        break;
    case Op::BoardClose:
    case Op::PhyReset:
    case Op::CallCheck:
        board = in.u32();
        break;
    case Op::PortClaim:
    case Op::PortRelease:
    case Op::LinkQuery:
    case Op::FrameInfo:
        board = in.u32();
        port = in.u32();
        break;
    case Op::RegRead:
        board = in.u32();
        port = in.u32();
        address = in.u64();
        length = in.u32();
        break;
    case Op::RegWrite:
        board = in.u32();
        port = in.u32();
        address = in.u64();
        limit_ms = in.u32();
        data = in.text(m::kMaxRegisterBytes);
        break;
    case Op::Laser:
        board = in.u32();
        port = in.u32();
        flag = in.u8();
        break;
    case Op::BoardValue:
        board = in.u32();
        key = in.text_string(m::kMaxValueText);
        break;
    case Op::SetBoardValue:
        board = in.u32();
        key = in.text_string(m::kMaxValueText);
        value = in.text_string(m::kMaxValueText);
        break;
    default:
        return failure(op, Status::BadRequest, "unknown operation");
    }
    // Every machine op ends with a call name. An empty name skips the fault check.
    const std::string call = in.text_string(m::kMaxCallName);
    // flag above 2 is refused so the cast to BoardRole stays within roles 0 to 2. A RegRead length
    // is bounded by the same limit as a RegWrite's data.
    if (!in.ok() || !in.at_end() || (static_cast<Op>(op) == Op::BoardOpen && flag > 2) ||
        (static_cast<Op>(op) == Op::RegRead && length > m::kMaxRegisterBytes))
        return failure(op, Status::BadRequest, "malformed request");

    if (!call.empty()) {
        // When a fault is armed for this board and call, the reply is CallFault with the fault's
        // code as a u64, and the operation itself is not carried out.
        if (const auto rc = rig_.call_fault(board, call)) {
            Writer w;
            w.u8(op | rig::kResponseBit).u32(static_cast<std::uint32_t>(Status::CallFault));
            w.u64(static_cast<std::uint64_t>(*rc)).text(call + " fails by an armed fault");
            return w.take();
        }
    }

    Writer w;
    // Writes the success header. Ops with a body call it before appending their fields.
    auto ok = [&] { w.u8(op | rig::kResponseBit).u32(0); };
    std::string message;
    Status s = Status::Ok;
    switch (static_cast<Op>(op)) {
    case Op::Machine:
        ok();
        m::put_machine_info(w, rig_.machine_info());
        return w.take();
    case Op::BoardOpen:
        s = rig_.open_board(board, static_cast<m::BoardRole>(flag), pid, c.id, message);
        break;
    case Op::BoardClose:
        s = rig_.close_board(board, c.id);
        break;
    case Op::PortClaim:
        s = rig_.claim_port(board, port, c.id, message);
        break;
    case Op::PortRelease:
        s = rig_.release_port(board, port, c.id);
        break;
    case Op::RegRead: {
        // A read has no client deadline, so it waits until the rig's ready time however far off
        // that is.
        const Rig::RegisterAccess r = rig_.read_register(board, port, address, length, received);
        if (r.status != Status::Ok)
            return failure(op, r.status, "register read refused");
        if (!sleep_until(r.ready_at))
            return failure(op, Status::LinkDown, "rig stopping");
        ok();
        w.text(r.data);
        return w.take();
    }
    case Op::RegWrite: {
        const Rig::RegisterAccess r = rig_.write_register(board, port, address, data, received);
        if (r.status != Status::Ok)
            return failure(op, r.status, "register write refused");
        // The write is acknowledged when the camera is done with it: for the
        // command window when the answer is ready (pending acknowledge).
        const Micros deadline = received + Micros{limit_ms} * 1000;
        // For example, limit_ms 100 received at 5 000 000 gives a deadline of 5 100 000. A
        // ready_at of 5 150 000 waits until 5 100 000 and then returns AckTimeout.
        if (r.ready_at > deadline) {
            sleep_until(deadline);
            return failure(op, Status::AckTimeout, "no acknowledge within the limit");
        }
        if (!sleep_until(r.ready_at))
            return failure(op, Status::LinkDown, "rig stopping");
        break;
    }
    case Op::LinkQuery: {
        // Starting values, which link_state sets on success. The body is the state byte, then the
        // camera port, which may be kNoCameraPort.
        LinkState state = LinkState::Down;
        std::uint32_t camera_port = m::kNoCameraPort;
        s = rig_.link_state(board, port, received, state, camera_port);
        if (s != Status::Ok)
            break;
        ok();
        w.u8(static_cast<std::uint8_t>(state)).u32(camera_port);
        return w.take();
    }
    case Op::PhyReset:
        s = rig_.phy_reset(board, received);
        break;
    case Op::Laser:
        s = rig_.laser(board, port, flag != 0, received);
        break;
    case Op::BoardValue:
        s = rig_.board_value(board, key, value);
        if (s != Status::Ok) {
            message = "no value " + key;
            break;
        }
        ok();
        w.text(value);
        return w.take();
    case Op::SetBoardValue:
        s = rig_.set_board_value(board, key, value);
        break;
    case Op::CallCheck:
        // Only the board index is checked: kAnyBoard or any index below the board count passes.
        s = board == m::kAnyBoard || board < rig_.board_count() ? Status::Ok : Status::NoBoard;
        break;
    case Op::FrameInfo: {
        m::FrameInfo info;
        s = rig_.frame_info(board, port, received, info);
        if (s != Status::Ok)
            break;
        ok();
        m::put_frame_info(w, info);
        return w.take();
    }
    default:
        break;
    }
    // Shared ending for ops that only set s: a failure with the rig's message, or "refused" if it
    // gave none, or else the bare success header.
    if (s != Status::Ok)
        return failure(op, s, message.empty() ? "refused" : message);
    ok();
    return w.take();
}

} // namespace qvr::sim
