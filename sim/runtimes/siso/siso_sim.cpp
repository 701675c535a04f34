/*
 * Holds the code both simulated libraries share: it turns rig statuses into runtime result codes
 * and numbers the vendor's boards from the machine's PCI list. Each library gets one Session,
 * created on demand by session(), which describes the machine once and caches the result and the
 * board numbering. hold() and release() count what the library holds at the rig. While that count
 * is zero, a changed socket path makes the next session() connect anew. call_fault asks the rig
 * whether a vendor call has an armed fault.
 */
#include "sim/runtimes/siso/siso_sim.h"

#include <algorithm>

#include "sim/rig/protocol.h"

namespace qvr::sim::siso {

using rig::Status;

// Every armed-fault code comes back as the rig stored it, with its bits reinterpreted from
// unsigned to int. The three refusal statuses share kRegisterRefused, and any status not listed
// becomes kRigFailed.
int code_of(const machine::Result& r) {
    switch (r.status) {
    case Status::Ok:
        return 0;
    case Status::CallFault:
        return static_cast<int>(static_cast<std::uint32_t>(r.call_rc));
    case Status::NoBoard:
        return kNoBoard;
    case Status::LinkDown:
        return kLinkDown;
    case Status::InvalidAddress:
    case Status::WriteProtected:
    case Status::InvalidValue:
        return kRegisterRefused;
    case Status::RegisterFault:
        return kRegisterFault;
    case Status::AckTimeout:
        return kNoAcknowledge;
    default:
        return kRigFailed;
    }
}

namespace {

constexpr std::uint16_t kSisoVendor = 0x1AE8;

bool first_group(std::uint16_t d) {
    return (d >= 0xA40 && d <= 0xA45) || d == 0xB41 || d == 0xB42 || d == 0xE42 || d == 0xE44;
}

bool second_group(std::uint16_t d) {
    return (d >= 0x750 && d <= 0x758) || (d >= 0xA51 && d <= 0xA5A) || (d >= 0xB50 && d <= 0xB53) ||
           d == 0xB5F || d == 0x7510 || d == 0x7511 || d == 0x7540 || d == 0x7541;
}

} // namespace

// Makes two passes over the PCI list, so every first-group device is numbered before any
// second-group one. For PCI order [0x751, 0xA41], board 0 is 0xA41 and board 1 is 0x751. A
// numbered device gets a rig board only when its PCI entry names an existing rig board whose
// vendor is Siso.
std::vector<NumberedBoard> number_boards(const machine::MachineInfo& info) {
    std::vector<NumberedBoard> out;
    for (int group = 0; group < 2; ++group) {
        for (const PciConfig& p : info.pci) {
            if (p.vendor != kSisoVendor || p.problem)
                continue;
            if (group == 0 ? !first_group(p.device) : !second_group(p.device))
                continue;
            NumberedBoard b;
            b.device = p.device;
            if (p.board && *p.board < info.boards.size() &&
                info.boards[*p.board].vendor == Vendor::Siso)
                b.rig_board = static_cast<std::uint32_t>(*p.board);
            out.push_back(b);
        }
    }
    return out;
}

Session::Session(std::string socket) : client_(std::move(socket)) {}

// A failed describe leaves described_ false, so the next call asks the rig again. The returned
// pointer stays valid because machine_ is set only once.
const machine::MachineInfo* Session::machine() {
    std::lock_guard lock(lock_);
    if (!described_) {
        machine::MachineInfo info;
        if (client_.describe(info).ok()) {
            numbers_ = number_boards(info);
            machine_ = std::move(info);
            described_ = true;
        }
    }
    return machine_ ? &*machine_ : nullptr;
}

// machine() is called before taking lock_ because it takes that non-recursive mutex itself.
std::optional<std::uint32_t> Session::rig_board(std::uint32_t board_number) {
    if (machine() == nullptr)
        return std::nullopt;
    std::lock_guard lock(lock_);
    if (board_number >= numbers_.size())
        return std::nullopt;
    return numbers_[board_number].rig_board;
}

// Returns empty when the rig is unreachable or the index is past the machine's boards.
std::string Session::value(std::uint32_t rig_board, const std::string& key) {
    const machine::MachineInfo* info = machine();
    if (info == nullptr || rig_board >= info->boards.size())
        return {};
    return info->boards[rig_board].value(key);
}

double Session::time_scale() {
    const machine::MachineInfo* info = machine();
    return info != nullptr ? info->time_scale : 1.0;
}

namespace {

struct Library {
    std::mutex lock;
    std::shared_ptr<Session> session;
    int held = 0;
};

Library& library() {
    static Library l;
    return l;
}

} // namespace

// The cached session is replaced only when none exists yet, or when nothing is held and the socket
// path changed. Board handles keep the old session through their own shared_ptr.
std::shared_ptr<Session> session() {
    Library& l = library();
    const std::string wanted = rig::socket_path();
    std::lock_guard lock(l.lock);
    if (!l.session || (l.held == 0 && l.session->socket() != wanted))
        l.session = std::make_shared<Session>(wanted);
    return l.session;
}

void hold() {
    Library& l = library();
    std::lock_guard lock(l.lock);
    ++l.held;
}

// Never drops below zero, so an unmatched release is ignored.
void release() {
    Library& l = library();
    std::lock_guard lock(l.lock);
    if (l.held > 0)
        --l.held;
}

// Only a CallFault status yields a code. Any other result, including an unreachable rig, gives
// none and lets the call go on.
std::optional<int> call_fault(Session& s, std::uint32_t rig_board, std::string_view call) {
    const machine::Result r = s.client().check_call(rig_board, call);
    if (r.status == Status::CallFault)
        return code_of(r);
    return std::nullopt;
}

} // namespace qvr::sim::siso
