// The rig's machine: boards, ports, cables, links, opens, vendor-call and
// image faults, and the machine's ctl commands.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "common/number.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "sim/camera/faults.h"
#include "sim/rig/json.h"
#include "sim/rig/rig.h"

namespace qvr::sim {

using machine::BoardRole;
using machine::ImageFault;
using rig::Status;

namespace {

// Caps on armed faults and stored values. control_callfault checks the first against call_faults_
// across all boards, control_imagefault checks the second against each port's own list, and
// set_board_value checks the third against each board's runtime values.
constexpr std::size_t kMaxCallFaults = 64;
constexpr std::size_t kMaxImageFaults = 16;
constexpr std::size_t kMaxBoardValues = 64;

// Maps a camera's register status to a rig status. Failed becomes RegisterFault and Unreachable
// becomes LinkDown. The return after the switch covers any value outside the listed enumerators.
Status from_register(RegisterStatus s) {
    switch (s) {
    case RegisterStatus::Ok:
        return Status::Ok;
    case RegisterStatus::InvalidAddress:
        return Status::InvalidAddress;
    case RegisterStatus::WriteProtected:
        return Status::WriteProtected;
    case RegisterStatus::InvalidValue:
        return Status::InvalidValue;
    case RegisterStatus::Failed:
        return Status::RegisterFault;
    case RegisterStatus::Unreachable:
        return Status::LinkDown;
    }
    return Status::LinkDown;
}

// Formats as "0x" plus four uppercase hex digits, so 0x1a2b gives "0x1A2B". The 8-byte buffer
// holds the six characters and the terminator.
std::string hex16(std::uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", unsigned{v});
    return buf;
}

// "key=value" arguments of a ctl command: numbers only.
struct Arguments {
    // Pairs are kept in argument order and duplicates are not removed, so get returns the first of
    // two equal keys.
    std::vector<std::pair<std::string, std::uint64_t>> values;
    std::string error;

    std::optional<std::uint64_t> get(const std::string& key) const {
        for (const auto& [k, v] : values)
            if (k == key)
                return v;
        return std::nullopt;
    }
};

// Reads args[from..] as key=value words. Each key must be in `keys`, and each value must parse as
// a number no larger than 0xFFFFFFFF. The first bad word stops the scan and sets error. A word
// with no '=' keeps its whole text as the key, gets no value and counts as bad. For example,
// "count=0x10" yields ("count", 16) and "bytes=5000000000" fails.
Arguments parse_arguments(const std::vector<std::string>& args, std::size_t from,
                          std::initializer_list<const char*> keys) {
    Arguments out;
    for (std::size_t i = from; i < args.size(); ++i) {
        const auto eq = args[i].find('=');
        const std::string key = args[i].substr(0, eq);
        const auto v =
            eq == std::string::npos ? std::nullopt : parse_number(args[i].substr(eq + 1));
        const bool known =
            std::any_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; });
        if (!v || !known || *v > 0xFFFFFFFFu) {
            out.error = "bad argument '" + args[i] + "'";
            return out;
        }
        out.values.emplace_back(key, *v);
    }
    return out;
}

// A result code: decimal or 0x-hexadecimal, optionally negative.
std::optional<std::int64_t> parse_rc(const std::string& text) {
    // A leading '-' is stripped before parsing and the negative range is one larger. "-0x80000000"
    // gives -2147483648, "0xFFFFFFFF" gives 4294967295, and "-0x80000001" is rejected.
    const bool negative = !text.empty() && text[0] == '-';
    const auto v = parse_number(negative ? text.substr(1) : text);
    if (!v || *v > (negative ? 0x80000000ull : 0xFFFFFFFFull))
        return std::nullopt;
    return negative ? -static_cast<std::int64_t>(*v) : static_cast<std::int64_t>(*v);
}

} // namespace

// ---------------------------------------------------------------------------
// State.

void Rig::reset_machine() {
    // Rebuilds the runtime machine state from the configuration. Each board gets a fresh,
    // default-constructed PortState for every configured port. That drops forced links, flaps,
    // laser state, restarts, image faults and ctl cable moves, and it also clears the board's
    // runtime values. Port claims are carried over for ports that exist both before and after, and
    // the opens list is not touched. Cables are then laid again as configured, and all armed call
    // faults are dropped.
    std::lock_guard lock(machine_lock_);
    boards_.resize(machine_.boards.size());
    for (std::size_t b = 0; b < boards_.size(); ++b) {
        BoardState& state = boards_[b];
        std::vector<PortState> ports(machine_.boards[b].ports);
        // Opens and acquisitions belong to the processes: they stay.
        for (std::size_t p = 0; p < ports.size() && p < state.ports.size(); ++p)
            ports[p].claim = state.ports[p].claim;
        state.ports = std::move(ports);
        state.values.clear();
    }
    // Cables are laid after the ports are replaced, so every port starts wired exactly as the rig
    // file says.
    for (const CableConfig& c : machine_.cables)
        boards_[c.board].ports[c.board_port].cable = std::make_pair(c.camera, c.camera_port);
    call_faults_.clear();
}

// Returns only the static configuration and time scale. Cables, links, opens and faults are not
// included.
machine::MachineInfo Rig::machine_info() const {
    machine::MachineInfo info;
    info.pci = machine_.pci;
    info.boards = machine_.boards;
    info.time_scale = time_scale_;
    return info;
}

std::optional<std::size_t> Rig::find_board(const std::string& name) const {
    for (std::size_t i = 0; i < machine_.boards.size(); ++i)
        if (machine_.boards[i].name == name)
            return i;
    return std::nullopt;
}

// Checks whether an armed fault fires on this call. A fault with no board matches every board.
// With nth set, the fault fires only on its nth matching hit and is then removed; for example,
// nth=3 passes hits 1 and 2 and fires on hit 3. Otherwise it fires on its first `times` hits and
// is removed after the last one, while times=0 fires on every hit and stays armed. Faults are
// tried in arming order, and the first one to fire ends the search. Matching faults before it have
// their hit counts raised; those after it do not.
std::optional<std::int64_t> Rig::call_fault(std::uint32_t board, const std::string& call) {
    std::lock_guard lock(machine_lock_);
    for (auto it = call_faults_.begin(); it != call_faults_.end(); ++it) {
        CallFault& f = *it;
        if (f.call != call || (f.board && *f.board != board))
            continue;
        ++f.hits;
        const bool fire = f.nth != 0 ? f.hits == f.nth : (f.times == 0 || f.fired < f.times);
        if (!fire)
            continue;
        ++f.fired;
        const std::int64_t rc = f.rc;
        // The iterator is erased only just before returning, so the loop never steps past an
        // erased element.
        if (f.nth != 0 || (f.times != 0 && f.fired >= f.times))
            call_faults_.erase(it);
        return rc;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Opens and acquisitions.

Status Rig::open_board(std::uint32_t board, BoardRole role, std::uint32_t pid, std::uint64_t owner,
                       std::string& message) {
    // The bounds check reads only the configuration, so it runs before the lock is taken.
    if (board >= machine_.boards.size())
        return Status::NoBoard;
    const BoardConfig& cfg = machine_.boards[board];
    std::lock_guard lock(machine_lock_);
    BoardState& b = boards_[board];
    // Only other owners' opens can conflict. A second master is always refused. A plain open is
    // refused when the board's "second_open" value is "refuse" and another owner has any open. A
    // master open beside another owner's plain open is allowed.
    for (const BoardOpen& o : b.opens) {
        if (o.owner == owner)
            continue;
        if (role == BoardRole::Master && o.role == BoardRole::Master) {
            message =
                "board " + cfg.name + " is open as master by process " + std::to_string(o.pid);
            return Status::Refused;
        }
        if (role == BoardRole::Plain && cfg.value("second_open") == "refuse") {
            message = "board " + cfg.name + " is open by process " + std::to_string(o.pid);
            return Status::Refused;
        }
    }
    // Each (owner, role) pair has one entry that counts its opens. A new entry is inserted with
    // count 0 and the increment below brings it to 1.
    auto own = std::find_if(b.opens.begin(), b.opens.end(),
                            [&](const BoardOpen& o) { return o.owner == owner && o.role == role; });
    if (own == b.opens.end())
        own = b.opens.insert(b.opens.end(), BoardOpen{owner, role, pid, 0});
    ++own->count;
    return Status::Ok;
}

// Closes the owner's most recently inserted entry, whatever its role, because the search runs from
// the back. The entry is removed when its count reaches zero. std::next(it).base() is the forward
// iterator to the same element.
Status Rig::close_board(std::uint32_t board, std::uint64_t owner) {
    if (board >= machine_.boards.size())
        return Status::NoBoard;
    std::lock_guard lock(machine_lock_);
    auto& opens = boards_[board].opens;
    for (auto it = opens.rbegin(); it != opens.rend(); ++it) {
        if (it->owner != owner)
            continue;
        if (--it->count == 0)
            opens.erase(std::next(it).base());
        return Status::Ok;
    }
    return Status::NotOpen;
}

// A port has at most one claimer and no count. The same owner may claim again and still gets Ok,
// and a single release frees the port.
Status Rig::claim_port(std::uint32_t board, std::uint32_t port, std::uint64_t owner,
                       std::string& message) {
    if (board >= machine_.boards.size() || port >= machine_.boards[board].ports)
        return Status::NoBoard;
    std::lock_guard lock(machine_lock_);
    PortState& p = boards_[board].ports[port];
    if (p.claim && *p.claim != owner) {
        message = "port " + machine_.boards[board].name + ":" + std::to_string(port) +
                  " is acquired by another process";
        return Status::Refused;
    }
    p.claim = owner;
    return Status::Ok;
}

// An unclaimed port compares nullopt with owner, which is unequal, so releasing it returns
// NotOpen.
Status Rig::release_port(std::uint32_t board, std::uint32_t port, std::uint64_t owner) {
    if (board >= machine_.boards.size() || port >= machine_.boards[board].ports)
        return Status::NoBoard;
    std::lock_guard lock(machine_lock_);
    PortState& p = boards_[board].ports[port];
    if (p.claim != owner)
        return Status::NotOpen;
    p.claim.reset();
    return Status::Ok;
}

// ---------------------------------------------------------------------------
// Links and registers.

std::optional<Rig::PortView> Rig::port_view(std::uint32_t board, std::uint32_t port, Micros now) {
    // Takes a copy of the port under the machine lock, so callers can take a camera slot's lock
    // afterwards without holding both. For a flapping port, phase = (now - since) / period. Even
    // phases hold the link down. Odd phases push restart_at to the start of that phase, so the
    // link retrains. For example, with since 0 and period 1000: now 2500 is phase 2 and the link
    // is down; now 1500 is phase 1 and restart_at becomes at least 1000.
    if (board >= machine_.boards.size() || port >= machine_.boards[board].ports)
        return std::nullopt;
    std::lock_guard lock(machine_lock_);
    const PortState& p = boards_[board].ports[port];
    PortView v;
    v.cable = p.cable;
    v.held_down = p.forced_down || p.laser_off;
    v.restart_at = p.restart_at;
    if (p.flap && p.flap->period > 0 && now >= p.flap->since) {
        const Micros phase = (now - p.flap->since) / p.flap->period;
        if (phase % 2 == 0)
            v.held_down = true;
        else
            v.restart_at = std::max(v.restart_at, p.flap->since + phase * p.flap->period);
    }
    return v;
}

// Callers hold the camera slot's lock. The link is Down when there is no cable, the port is held
// down, the camera has no Camera Link HS side, or its port has no link start. Otherwise it is Up
// once link_up_us has passed since the later of the camera's start and the board's restart, and
// Connecting before that. For example, start 100, restart 500 and link_up 200 give Connecting at
// 650 and Up at 700.
LinkState Rig::combined_link(const PortView& view, Micros now) {
    if (!view.cable || view.held_down)
        return LinkState::Down;
    Slot& s = *slots_[view.cable->first];
    if (!s.clhs)
        return LinkState::Down;
    const auto start = s.clhs->link_start(view.cable->second, now);
    if (!start)
        return LinkState::Down;
    const Micros from = std::max(*start, view.restart_at);
    return now >= from + s.clhs->link_up_us() ? LinkState::Up : LinkState::Connecting;
}

Status Rig::link_state(std::uint32_t board, std::uint32_t port, Micros now, LinkState& state,
                       std::uint32_t& camera_port) {
    const auto view = port_view(board, port, now);
    if (!view)
        return Status::NoBoard;
    // An uncabled port reports kNoCameraPort and Down with status Ok, because it is not an error.
    camera_port = view->cable ? view->cable->second : machine::kNoCameraPort;
    if (!view->cable) {
        state = LinkState::Down;
        return Status::Ok;
    }
    // port_view has already released the machine lock, so only the slot lock is held here.
    std::lock_guard lock(slots_[view->cable->first]->lock);
    state = combined_link(*view, now);
    return Status::Ok;
}

// Returns NoBoard for a bad board or port, LinkDown when there is no cable or the link is not Up,
// and otherwise the camera's mapped status, data and ready time.
Rig::RegisterAccess Rig::read_register(std::uint32_t board, std::uint32_t port,
                                       std::uint64_t address, std::uint32_t length, Micros now) {
    RegisterAccess out;
    const auto view = port_view(board, port, now);
    if (!view) {
        out.status = Status::NoBoard;
        return out;
    }
    if (!view->cable) {
        out.status = Status::LinkDown;
        return out;
    }
    Slot& s = *slots_[view->cable->first];
    std::lock_guard lock(s.lock);
    // The link is judged and the camera is read under one hold of the slot lock, so the camera
    // side cannot change between the two.
    if (combined_link(*view, now) != LinkState::Up) {
        out.status = Status::LinkDown;
        return out;
    }
    RegisterResult r = s.clhs->read(view->cable->second, address, length, now);
    out.status = from_register(r.status);
    out.data = std::move(r.data);
    out.ready_at = r.ready_at;
    return out;
}

// Follows the same path as read_register, but it forwards the bytes and returns no data.
Rig::RegisterAccess Rig::write_register(std::uint32_t board, std::uint32_t port,
                                        std::uint64_t address, std::span<const std::uint8_t> data,
                                        Micros now) {
    RegisterAccess out;
    const auto view = port_view(board, port, now);
    if (!view) {
        out.status = Status::NoBoard;
        return out;
    }
    if (!view->cable) {
        out.status = Status::LinkDown;
        return out;
    }
    Slot& s = *slots_[view->cable->first];
    std::lock_guard lock(s.lock);
    if (combined_link(*view, now) != LinkState::Up) {
        out.status = Status::LinkDown;
        return out;
    }
    const RegisterResult r = s.clhs->write(view->cable->second, address, data, now);
    out.status = from_register(r.status);
    out.ready_at = r.ready_at;
    return out;
}

// Every port of the board restarts training now. Cabled links go back to Connecting for
// link_up_us, and cables and forced states stay as they are.
Status Rig::phy_reset(std::uint32_t board, Micros now) {
    if (board >= machine_.boards.size())
        return Status::NoBoard;
    std::lock_guard lock(machine_lock_);
    for (PortState& p : boards_[board].ports)
        p.restart_at = now;
    return Status::Ok;
}

// Only switching an off laser back on restarts training. Turning on a laser that is already on
// changes nothing. laser_off holds the link down through port_view.
Status Rig::laser(std::uint32_t board, std::uint32_t port, bool on, Micros now) {
    if (board >= machine_.boards.size() || port >= machine_.boards[board].ports)
        return Status::NoBoard;
    std::lock_guard lock(machine_lock_);
    PortState& p = boards_[board].ports[port];
    if (on && p.laser_off)
        p.restart_at = now;
    p.laser_off = !on;
    return Status::Ok;
}

// Runtime values from set_board_value take precedence over the configured ones. A key found in
// neither returns Refused.
Status Rig::board_value(std::uint32_t board, const std::string& key, std::string& value) {
    if (board >= machine_.boards.size())
        return Status::NoBoard;
    std::lock_guard lock(machine_lock_);
    for (const auto& [k, v] : boards_[board].values) {
        if (k == key) {
            value = v;
            return Status::Ok;
        }
    }
    for (const auto& [k, v] : machine_.boards[board].values) {
        if (k == key) {
            value = v;
            return Status::Ok;
        }
    }
    return Status::Refused;
}

// An existing runtime key is overwritten in place. New keys are refused once the board holds
// kMaxBoardValues runtime keys. reset_machine clears them all.
Status Rig::set_board_value(std::uint32_t board, const std::string& key, const std::string& value) {
    if (board >= machine_.boards.size())
        return Status::NoBoard;
    std::lock_guard lock(machine_lock_);
    auto& values = boards_[board].values;
    for (auto& [k, v] : values) {
        if (k == key) {
            v = value;
            return Status::Ok;
        }
    }
    if (values.size() >= kMaxBoardValues)
        return Status::Refused;
    values.emplace_back(key, value);
    return Status::Ok;
}

// Starts from a default FrameInfo that carries only the time scale and the port's image faults. An
// uncabled port returns at that point with status Ok. The camera fields are filled under the slot
// lock, after the machine lock is released.
Status Rig::frame_info(std::uint32_t board, std::uint32_t port, Micros now,
                       machine::FrameInfo& out) {
    const auto view = port_view(board, port, now);
    if (!view)
        return Status::NoBoard;
    out = machine::FrameInfo{};
    out.time_scale = time_scale_;
    {
        std::lock_guard lock(machine_lock_);
        out.faults = boards_[board].ports[port].image_faults;
    }
    if (!view->cable)
        return Status::Ok;
    Slot& s = *slots_[view->cable->first];
    std::lock_guard lock(s.lock);
    out.camera_port = view->cable->second;
    out.link_up = combined_link(*view, now) == LinkState::Up;
    out.settings = s.clhs->frame_settings(now);
    out.epoch_us = s.clhs->frame_epoch(now);
    out.period_us = s.clhs->frame_period_us();
    out.generation = s.clhs->settings_generation(now);
    return Status::Ok;
}

// ---------------------------------------------------------------------------
// ctl commands.

namespace {

// Splits on runs of whitespace, so blank text gives an empty list.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

} // namespace

// Dispatches on the first word. Each handler receives the whole word list, with the command word
// at index 0.
Status Rig::control(const std::string& command, std::string& message) {
    const std::vector<std::string> args = words(command);
    if (args.empty()) {
        message = "empty command";
        return Status::Refused;
    }
    if (args[0] == "link")
        return control_link(args, message);
    if (args[0] == "cable")
        return control_cable(args, message);
    if (args[0] == "callfault")
        return control_callfault(args, message);
    if (args[0] == "imagefault")
        return control_imagefault(args, message);
    message = "unknown command '" + args[0] + "' (link, cable, callfault, imagefault)";
    return Status::Refused;
}

namespace {

// "BOARD:PORT" of a rig's machine.
struct PortName {
    std::string board;
    std::optional<std::uint64_t> port;
};

// Without a colon the port stays empty, and every caller rejects that. The text after the colon
// must parse as a number, so "b1:x" also gives no port.
PortName split_port(const std::string& text) {
    PortName p;
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        return p;
    p.board = text.substr(0, colon);
    p.port = parse_number(text.substr(colon + 1));
    return p;
}

} // namespace

// "down" forces the link down and cancels any flap. "up" lifts both and restarts training only if
// one of them was active; it does not switch a laser back on. "flap" lifts the forced state and
// starts toggling from now. The period is given in milliseconds and scaled to rig microseconds:
// 500 ms at time scale 2.0 gives 500 * 1000 * 2 = 1,000,000 µs.
Status Rig::control_link(const std::vector<std::string>& args, std::string& message) {
    // link down|up BOARD:PORT; link flap BOARD:PORT MS
    const bool flap = args.size() == 4 && args[1] == "flap";
    if (!(args.size() == 3 && (args[1] == "down" || args[1] == "up")) && !flap) {
        message = "usage: link down|up BOARD:PORT, link flap BOARD:PORT MS";
        return Status::Refused;
    }
    const PortName name = split_port(args[2]);
    const auto board = find_board(name.board);
    if (!board || !name.port || *name.port >= machine_.boards[*board].ports) {
        message = "no board port " + args[2];
        return Status::Refused;
    }
    std::optional<std::uint64_t> period;
    if (flap) {
        period = parse_number(args[3]);
        // Accepts 1 to 3,600,000 ms, that is, up to one hour.
        if (!period || *period == 0 || *period > 3'600'000) {
            message = "flap period: 1 to 3600000 ms";
            return Status::Refused;
        }
    }
    const Micros now = rig_now_us();
    std::lock_guard lock(machine_lock_);
    PortState& p = boards_[*board].ports[*name.port];
    if (args[1] == "down") {
        p.forced_down = true;
        p.flap.reset();
    } else if (args[1] == "up") {
        if (p.forced_down || p.flap)
            p.restart_at = now;
        p.forced_down = false;
        p.flap.reset();
    } else {
        p.forced_down = false;
        // The period is a rig-clock duration like every other: scaled.
        const Micros scaled = static_cast<Micros>(static_cast<double>(*period) * 1000.0 *
                                                  (time_scale_ > 0 ? time_scale_ : 1.0));
        // The scaled period is kept at 1 µs or more, because port_view divides by it.
        p.flap = Flap{now, std::max<Micros>(scaled, 1)};
    }
    message = "link " + args[1] + " " + args[2];
    return Status::Ok;
}

// Moves one camera port's cable. The serial must fit 32 bits and name a Camera Link HS camera, and
// the camera port must exist. The target is either a real board port or "none", which only
// unplugs. The old end is removed from every port, so each camera port is plugged into at most one
// board port. The target then retrains from now.
Status Rig::control_cable(const std::vector<std::string>& args, std::string& message) {
    // cable SERIAL CAMPORT BOARD:PORT|none
    if (args.size() != 4) {
        message = "usage: cable SERIAL CAMERA_PORT BOARD:PORT|none";
        return Status::Refused;
    }
    const auto serial = parse_number(args[1]);
    const auto camera_port = parse_number(args[2]);
    const auto slot = serial && *serial <= 0xFFFFFFFFu
                          ? find_serial(static_cast<std::uint32_t>(*serial))
                          : std::nullopt;
    if (!slot || !slots_[*slot]->clhs) {
        message = "no Camera Link HS camera with serial number " + args[1];
        return Status::UnknownSerial;
    }
    if (!camera_port || *camera_port >= slots_[*slot]->clhs->camera_ports()) {
        message = "the camera has no camera port " + args[2];
        return Status::Refused;
    }
    std::optional<std::pair<std::size_t, std::uint32_t>> target;
    if (args[3] != "none") {
        const PortName name = split_port(args[3]);
        const auto board = find_board(name.board);
        if (!board || !name.port || *name.port >= machine_.boards[*board].ports) {
            message = "no board port " + args[3];
            return Status::Refused;
        }
        target = std::make_pair(*board, static_cast<std::uint32_t>(*name.port));
    }
    const auto end = std::make_pair(*slot, static_cast<std::uint32_t>(*camera_port));
    const Micros now = rig_now_us();
    std::lock_guard lock(machine_lock_);
    if (target) {
        PortState& to = boards_[target->first].ports[target->second];
        // A port already holding this same cable is allowed, so re-plugging it only restarts
        // training.
        if (to.cable && to.cable != end) {
            message = "board port " + args[3] + " has a cable already";
            return Status::Refused;
        }
    }
    for (BoardState& b : boards_)
        for (PortState& p : b.ports)
            if (p.cable == end)
                p.cable.reset();
    if (target) {
        PortState& to = boards_[target->first].ports[target->second];
        to.cable = end;
        to.restart_at = now; // a new cable trains its link
    }
    message = "cable of camera " + args[1] + " port " + args[2] + " to " + args[3];
    return Status::Ok;
}

// "clear" drops every armed fault. Otherwise the fourth word must be rc=N. "any" leaves the board
// empty, so the fault matches every board.
Status Rig::control_callfault(const std::vector<std::string>& args, std::string& message) {
    // callfault BOARD|any CALL rc=N [nth=N | times=T]; callfault clear
    if (args.size() == 2 && args[1] == "clear") {
        std::lock_guard lock(machine_lock_);
        call_faults_.clear();
        message = "vendor-call faults cleared";
        return Status::Ok;
    }
    if (args.size() < 4 || args[3].rfind("rc=", 0) != 0) {
        message = "usage: callfault BOARD|any CALL rc=N [nth=N | times=T], callfault clear";
        return Status::Refused;
    }
    CallFault f;
    if (args[1] != "any") {
        f.board = find_board(args[1]);
        if (!f.board) {
            message = "no board " + args[1];
            return Status::Refused;
        }
    }
    if (args[2].size() > machine::kMaxCallName) {
        message = "call name too long";
        return Status::Refused;
    }
    f.call = args[2];
    const auto rc = parse_rc(args[3].substr(3));
    if (!rc) {
        message = "rc: a number from -0x80000000 to 0xFFFFFFFF";
        return Status::Refused;
    }
    f.rc = *rc;
    const Arguments a = parse_arguments(args, 4, {"nth", "times"});
    // Comparing an optional with 0u is true only when the key is present and zero, so nth=0 is
    // refused while a missing nth passes.
    if (!a.error.empty() || (a.get("nth") && a.get("times")) || a.get("nth") == 0u) {
        message = a.error.empty() ? "give nth=N (from 1) or times=T, not both" : a.error;
        return Status::Refused;
    }
    // The casts keep the full value, because parse_arguments rejects anything above 0xFFFFFFFF.
    // times defaults to 1, so a fault with neither key fires once. An explicit times=0 makes
    // call_fault fire on every match.
    f.nth = static_cast<std::uint32_t>(a.get("nth").value_or(0));
    f.times = static_cast<std::uint32_t>(a.get("times").value_or(1));
    std::lock_guard lock(machine_lock_);
    if (call_faults_.size() >= kMaxCallFaults) {
        message = "too many vendor-call faults armed";
        return Status::Refused;
    }
    call_faults_.push_back(f);
    message = "fault armed on " + f.call;
    return Status::Ok;
}

// Image faults are kept per board port. "clear" needs exactly three words; "clear" with more words
// fails as an unknown kind. Only short accepts bytes, so drop and burst keep bytes at 0. at must
// be 1 or more, and count defaults to 1 but may not be 0.
Status Rig::control_imagefault(const std::vector<std::string>& args, std::string& message) {
    // imagefault BOARD:PORT short|drop|burst at=N [count=C] [bytes=B]; imagefault BOARD:PORT clear
    if (args.size() < 3) {
        message = "usage: imagefault BOARD:PORT short|drop|burst at=N [count=C] [bytes=B], "
                  "imagefault BOARD:PORT clear";
        return Status::Refused;
    }
    const PortName name = split_port(args[1]);
    const auto board = find_board(name.board);
    if (!board || !name.port || *name.port >= machine_.boards[*board].ports) {
        message = "no board port " + args[1];
        return Status::Refused;
    }
    std::lock_guard lock(machine_lock_);
    auto& faults = boards_[*board].ports[*name.port].image_faults;
    if (args[2] == "clear" && args.size() == 3) {
        faults.clear();
        message = "image faults of " + args[1] + " cleared";
        return Status::Ok;
    }
    ImageFault f;
    if (args[2] == "short")
        f.kind = ImageFault::Kind::Short;
    else if (args[2] == "drop")
        f.kind = ImageFault::Kind::Drop;
    else if (args[2] == "burst")
        f.kind = ImageFault::Kind::Burst;
    else {
        message = "image fault kinds: short, drop, burst, clear";
        return Status::Refused;
    }
    const Arguments a = f.kind == ImageFault::Kind::Short
                            ? parse_arguments(args, 3, {"at", "count", "bytes"})
                            : parse_arguments(args, 3, {"at", "count"});
    if (!a.error.empty() || !a.get("at") || a.get("at") == 0u || a.get("count") == 0u) {
        message = a.error.empty() ? "give at=N (from 1), count from 1" : a.error;
        return Status::Refused;
    }
    f.at = static_cast<std::uint32_t>(*a.get("at"));
    f.count = static_cast<std::uint32_t>(a.get("count").value_or(1));
    f.bytes = static_cast<std::uint32_t>(a.get("bytes").value_or(0));
    if (faults.size() >= kMaxImageFaults) {
        message = "too many image faults armed on " + args[1];
        return Status::Refused;
    }
    faults.push_back(f);
    message = "image fault armed on " + args[1];
    return Status::Ok;
}

// ---------------------------------------------------------------------------
// Status.

std::string Rig::machine_json(Micros now) {
    // Gathers state in two steps. port_view takes the machine lock briefly for each port. One
    // further hold of that lock copies claims, image-fault counts, opens and call faults. The text
    // is then built without the machine lock, and each slot lock is taken only while its link
    // state is computed.
    struct PortLine {
        std::size_t board;
        std::uint32_t port;
        PortView view;
        bool acquiring;
        std::size_t faults;
    };
    std::vector<PortLine> lines;
    std::vector<std::vector<BoardOpen>> opens;
    std::vector<CallFault> faults;
    for (std::size_t b = 0; b < machine_.boards.size(); ++b)
        for (std::uint32_t p = 0; p < machine_.boards[b].ports; ++p)
            lines.push_back({b, p, *port_view(static_cast<std::uint32_t>(b), p, now), false, 0});
    {
        std::lock_guard lock(machine_lock_);
        for (PortLine& l : lines) {
            l.acquiring = boards_[l.board].ports[l.port].claim.has_value();
            l.faults = boards_[l.board].ports[l.port].image_faults.size();
        }
        for (const BoardState& b : boards_)
            opens.push_back(b.opens);
        faults = call_faults_;
    }

    std::ostringstream out;
    out << "{\n    \"pci\": [";
    for (std::size_t i = 0; i < machine_.pci.size(); ++i) {
        const PciConfig& p = machine_.pci[i];
        out << (i ? "," : "") << "\n      {\"vendor\": \"" << hex16(p.vendor)
            << "\", \"device\": \"" << hex16(p.device)
            << "\", \"problem\": " << (p.problem ? "true" : "false");
        if (p.board)
            out << ", \"board\": " << json_string(machine_.boards[*p.board].name);
        out << "}";
    }
    // An empty list stays "[]" on one line; a non-empty one closes on its own indented line.
    out << (machine_.pci.empty() ? "],\n" : "\n    ],\n");
    out << "    \"services\": [";
    for (std::size_t i = 0; i < machine_.services.size(); ++i)
        out << (i ? ", " : "") << "{\"name\": " << json_string(machine_.services[i].name)
            << ", \"state\": \""
            << (machine_.services[i].state == ServiceRun::Running ? "running" : "stopped") << "\"}";
    out << "],\n    \"boards\": [";
    for (std::size_t b = 0; b < machine_.boards.size(); ++b) {
        const BoardConfig& cfg = machine_.boards[b];
        out << (b ? "," : "") << "\n      {\"name\": " << json_string(cfg.name)
            << ", \"vendor\": \"" << vendor_name(cfg.vendor) << "\", \"device\": \""
            << hex16(cfg.device) << "\", \"serial\": " << cfg.serial << ",\n       \"opens\": [";
        for (std::size_t o = 0; o < opens[b].size(); ++o)
            out << (o ? ", " : "") << "{\"pid\": " << opens[b][o].pid << ", \"role\": \""
                << machine::board_role_name(opens[b][o].role)
                << "\", \"count\": " << opens[b][o].count << "}";
        out << "],\n       \"ports\": [";
        bool first = true;
        for (const PortLine& l : lines) {
            if (l.board != b)
                continue;
            LinkState state = LinkState::Down;
            // Ports without a cable stay Down, and no slot lock is taken for them.
            if (l.view.cable) {
                std::lock_guard lock(slots_[l.view.cable->first]->lock);
                state = combined_link(l.view, now);
            }
            out << (first ? "" : ",") << "\n         {\"port\": " << l.port << ", \"link\": \""
                << link_state_name(state) << "\"";
            first = false;
            if (l.view.cable)
                out << ", \"camera\": " << slots_[l.view.cable->first]->camera().config().serial
                    << ", \"camera_port\": " << l.view.cable->second;
            out << ", \"acquiring\": " << (l.acquiring ? "true" : "false")
                << ", \"image_faults\": " << l.faults << "}";
        }
        out << (first ? "]}" : "\n       ]}");
    }
    out << (machine_.boards.empty() ? "],\n" : "\n    ],\n");
    out << "    \"call_faults\": [";
    // A fault with no board is listed with the board name "any".
    for (std::size_t i = 0; i < faults.size(); ++i)
        out << (i ? ", " : "") << "{\"board\": "
            << json_string(faults[i].board ? machine_.boards[*faults[i].board].name : "any")
            << ", \"call\": " << json_string(faults[i].call) << ", \"rc\": " << faults[i].rc << "}";
    out << "]\n  }";
    return out.str();
}

// ---------------------------------------------------------------------------
// The machine's tree of PCI devices and services.

bool Rig::write_machine_tree(const std::string& folder) {
    // Rebuilds the tree from scratch. Removal errors are ignored, and ok short-circuits every
    // later write after the first failure. Each PCI device i gets the address 0000:NN:00.0 with NN
    // = i + 1 in two-digit hex, so the third device is 0000:03:00.0. It gets vendor and device
    // files in lowercase hex with a newline, and a driver folder only when it has no problem. Each
    // service becomes one file holding "running" or "stopped".
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    const std::string devices = platform::join_path(folder, "sysfs/bus/pci/devices");
    const std::string services = platform::join_path(folder, "services");
    bool ok = platform::create_folders(devices) && platform::create_folders(services);
    for (std::size_t i = 0; i < machine_.pci.size() && ok; ++i) {
        const PciConfig& p = machine_.pci[i];
        char address[32];
        std::snprintf(address, sizeof address, "0000:%02x:00.0", static_cast<unsigned>(i + 1));
        const std::string dir = platform::join_path(devices, address);
        char id[16];
        // Assigning ok here drops no earlier failure, because the loop only runs while ok is true.
        ok = platform::create_folders(dir);
        std::snprintf(id, sizeof id, "0x%04x\n", unsigned{p.vendor});
        ok = ok && platform::write_file_atomic(platform::join_path(dir, "vendor"), id);
        std::snprintf(id, sizeof id, "0x%04x\n", unsigned{p.device});
        ok = ok && platform::write_file_atomic(platform::join_path(dir, "device"), id);
        // A device with a problem has no driver bound (platform/pci.h).
        if (!p.problem)
            ok = ok && platform::create_folders(platform::join_path(dir, "driver"));
    }
    for (const ServiceConfig& s : machine_.services)
        ok = ok && platform::write_file_atomic(platform::join_path(services, s.name),
                                               s.state == ServiceRun::Running ? "running\n"
                                                                              : "stopped\n");
    return ok;
}

} // namespace qvr::sim
