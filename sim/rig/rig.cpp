/*
 * Keeps the simulated cameras of a rig, one Slot per configured camera, and shares them among
 * connections identified by owner ids. open finds a camera by board and interface type and records
 * the owner together with the camera's current generation; telegram, close and release_all then
 * check that owner. The ctl operations unplug, plug, fault and reset find cameras by serial
 * instead. Each slot has its own lock, board and port state is guarded by machine_lock_, and
 * save_lock_ serialises saves. load_state and save_state keep each camera's mode, flags, reported
 * versions and device contents under the state folder, and status_json reports all of it.
 */
#include "sim/rig/rig.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>

#include "common/number.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "sim/rig/json.h"

namespace qvr::sim {

using rig::Status;

// Uses the steady clock, so rig times never jump when the wall clock is changed. Only differences
// between two values carry meaning.
Micros rig_now_us() {
    return static_cast<Micros>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// XDG_STATE_HOME and HOME count only when they hold absolute paths. The final fallback adds the
// user id, so two users get separate folders, e.g. qvr-camsim-state-1000 in the temp folder for
// uid 1000.
std::string default_state_folder() {
    if (const auto s = platform::get_env("XDG_STATE_HOME"); s && !s->empty() && (*s)[0] == '/')
        return platform::join_path(*s, "qvr-camsim");
    if (const auto h = platform::get_env("HOME"); h && !h->empty() && (*h)[0] == '/')
        return platform::join_path(*h, ".local/state/qvr-camsim");
    return platform::join_path(platform::temp_folder(),
                               "qvr-camsim-state-" + std::to_string(platform::current_user_id()));
}

// Exactly one of clhs or plain is set, chosen by config.clhs. Other code tests s.clhs to tell
// which one it is.
Rig::Slot::Slot(CameraConfig config, double scale) {
    if (config.clhs)
        clhs = std::make_unique<ClhsCamera>(std::move(config), scale);
    else
        plain = std::make_unique<SimCamera>(std::move(config), scale);
}

// Every camera gets the same time scale. reset_machine runs last, once machine_ holds the
// configured machine.
Rig::Rig(RigConfig config, double time_scale, std::string state_folder)
    : time_scale_(time_scale), state_folder_(std::move(state_folder)),
      machine_(std::move(config.machine)) {
    for (CameraConfig& c : config.cameras)
        slots_.push_back(std::make_unique<Slot>(std::move(c), time_scale));
    reset_machine();
}

Rig::~Rig() = default;

// Slots are scanned in rig-file order, and the first slot on the board whose interface type
// appears anywhere in types wins. The order of types gives no priority: with types {2,1}, where
// slot 0 has type 1 and slot 1 has type 2 on that board, slot 0 is returned.
std::optional<std::size_t> Rig::find(std::span<const std::uint16_t> types,
                                     std::uint32_t board) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const CameraConfig& c = slots_[i]->camera().config();
        if (c.board != board)
            continue;
        for (std::uint16_t t : types)
            if (t == c.interface_type)
                return i;
    }
    return std::nullopt;
}

// The first slot with that serial wins.
std::optional<std::size_t> Rig::find_serial(std::uint32_t serial) const {
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i]->camera().config().serial == serial)
            return i;
    return std::nullopt;
}

Status Rig::open(std::span<const std::uint16_t> types, std::uint32_t board, std::uint64_t owner,
                 OpenCamera& out) {
    const auto i = find(types, board);
    if (!i)
        return Status::NoCamera;
    Slot& s = *slots_[*i];
    std::lock_guard lock(s.lock);
    if (!s.camera().reachable(rig_now_us()))
        return Status::Unreachable;
    const std::uint32_t generation = s.camera().generation();
    // An open from before the camera last went away does not count any more.
    if (s.owner && *s.owner != owner && s.owner_generation == generation)
        return Status::Busy;
    // Re-opening by the same owner only refreshes the generation. Suppose owner 5 opened at
    // generation 2 and the camera's generation has since moved to 3. Owner 7 then takes the camera
    // over, and owner 5's later telegrams fail the generation check.
    s.owner = owner;
    s.owner_generation = generation;
    out.index = *i;
    out.generation = generation;
    out.serial = s.camera().config().serial;
    return Status::Ok;
}

// Only the recorded owner can release the camera. A close from another owner, or with an
// out-of-range index, does nothing.
void Rig::close(const OpenCamera& cam, std::uint64_t owner) {
    if (cam.index >= slots_.size())
        return;
    Slot& s = *slots_[cam.index];
    std::lock_guard lock(s.lock);
    if (s.owner == owner)
        s.owner.reset();
}

// Drops everything one connection held. Camera ownerships go first, each under its own slot lock.
// Board opens and port claims go next, under machine_lock_, which is taken only after every slot
// lock has been released.
void Rig::release_all(std::uint64_t owner) {
    for (auto& slot : slots_) {
        std::lock_guard lock(slot->lock);
        if (slot->owner == owner)
            slot->owner.reset();
    }
    std::lock_guard lock(machine_lock_);
    for (BoardState& b : boards_) {
        std::erase_if(b.opens, [&](const BoardOpen& o) { return o.owner == owner; });
        for (PortState& p : b.ports)
            if (p.claim == owner)
                p.claim.reset();
    }
}

// The same lookup and reachability check as open, but it records no owner and never answers Busy.
// serial may be null when the caller only wants the status.
Status Rig::available(std::span<const std::uint16_t> types, std::uint32_t board,
                      std::uint32_t* serial) {
    const auto i = find(types, board);
    if (!i)
        return Status::NoCamera;
    Slot& s = *slots_[*i];
    std::lock_guard lock(s.lock);
    if (!s.camera().reachable(rig_now_us()))
        return Status::Unreachable;
    if (serial)
        *serial = s.camera().config().serial;
    return Status::Ok;
}

Outcome Rig::telegram(const OpenCamera& cam, std::uint64_t owner,
                      std::span<const std::uint8_t> request, Micros now) {
    // Every mismatch answers Unreachable, ready at now, as if the camera had gone: a bad index,
    // another owner, or an open from an older generation.
    Outcome lost;
    lost.kind = Outcome::Kind::Unreachable;
    lost.ready_at = now;
    if (cam.index >= slots_.size())
        return lost;
    Slot& s = *slots_[cam.index];
    std::lock_guard lock(s.lock);
    if (s.owner != owner || s.camera().generation() != cam.generation)
        return lost;
    return s.camera().execute(request, now);
}

Status Rig::unplug(std::uint32_t serial) {
    const auto i = find_serial(serial);
    if (!i)
        return Status::UnknownSerial;
    Slot& s = *slots_[*i];
    std::lock_guard lock(s.lock);
    s.camera().unplug();
    return Status::Ok;
}

Status Rig::plug(std::uint32_t serial) {
    const auto i = find_serial(serial);
    if (!i)
        return Status::UnknownSerial;
    Slot& s = *slots_[*i];
    std::lock_guard lock(s.lock);
    s.camera().plug(rig_now_us());
    return Status::Ok;
}

Status Rig::fault(std::uint32_t serial, const std::string& text, std::string& message) {
    const auto i = find_serial(serial);
    if (!i) {
        message = "no camera with serial number " + std::to_string(serial);
        return Status::UnknownSerial;
    }
    Slot& s = *slots_[*i];
    std::lock_guard lock(s.lock);
    // Fault text for a Camera Link HS slot goes to that camera's own arm_fault, which also takes
    // the register faults. An empty message means the fault was accepted; any other message is the
    // refusal reason handed back to ctl.
    message = s.clhs ? s.clhs->arm_fault(text) : s.camera().arm_fault(text);
    return message.empty() ? Status::Ok : Status::Refused;
}

// Every camera is reset and every camera ownership dropped, then the machine is reset.
// save_state(true) then rewrites all files, dirty or not, so the state folder matches the reset
// rig.
void Rig::reset() {
    for (auto& slot : slots_) {
        std::lock_guard lock(slot->lock);
        if (slot->clhs)
            slot->clhs->reset();
        else
            slot->camera().reset();
        slot->owner.reset();
    }
    reset_machine();
    save_state(true);
}

// ---------------------------------------------------------------------------
// State folder: <state>/<serial>/camera.state and device<N>.bin per device.

namespace {

const char* mode_name(CameraMode m) {
    return m == CameraMode::Bootloader ? "bootloader" : "application";
}

// Writes key=value lines with one reportedN line per reported version; parse_state_text and
// parse_reported read them back.
std::string state_text(const SimCamera& camera) {
    const CameraState& st = camera.state();
    std::ostringstream out;
    out << "fingerprint=" << camera.config().fingerprint << "\n";
    out << "mode=" << mode_name(st.mode) << "\n";
    out << "app_valid=" << (st.app_valid ? 1 : 0) << "\n";
    out << "plugged=" << (st.plugged ? 1 : 0) << "\n";
    for (std::size_t i = 0; i < st.reported.size(); ++i)
        out << "reported" << i << "=" << unsigned{st.reported[i].major} << ","
            << unsigned{st.reported[i].minor} << "," << st.reported[i].variant << "\n";
    return out.str();
}

// Splits at the first '=', so a value may itself contain '='. Lines without '=' are skipped, and a
// repeated key keeps its last value.
std::map<std::string, std::string> parse_state_text(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

// "major,minor,variant" as state_text() writes it.
std::optional<VersionTag> parse_reported(const std::string& text) {
    // Needs two commas and enforces the ranges 255, 255 and 65535. "3,7,12" parses; "3,7" and
    // "3,300,1" do not.
    const auto c1 = text.find(',');
    const auto c2 = c1 == std::string::npos ? c1 : text.find(',', c1 + 1);
    if (c2 == std::string::npos)
        return std::nullopt;
    const auto major = parse_uint(std::string_view(text).substr(0, c1), 10, 255);
    const auto minor = parse_uint(std::string_view(text).substr(c1 + 1, c2 - c1 - 1), 10, 255);
    const auto variant = parse_uint(std::string_view(text).substr(c2 + 1), 10, 0xFFFF);
    if (!major || !minor || !variant)
        return std::nullopt;
    return VersionTag{static_cast<std::uint8_t>(*minor), static_cast<std::uint8_t>(*major),
                      static_cast<std::uint16_t>(*variant)};
}

std::string device_file(std::size_t i) {
    return "device" + std::to_string(i) + ".bin";
}

} // namespace

std::string Rig::camera_folder(const Slot& slot) const {
    return platform::join_path(state_folder_, std::to_string(slot.camera().config().serial));
}

// Returns the number of cameras restored. A camera is skipped when its state file is missing, its
// fingerprint differs, any device lacks a reportedN entry, or any device file is missing or not
// exactly the configured size. The files are read before the slot lock is taken.
std::size_t Rig::load_state() {
    if (state_folder_.empty())
        return 0;
    std::size_t restored = 0;
    for (auto& slot : slots_) {
        const std::string folder = camera_folder(*slot);
        const auto text = platform::read_file(platform::join_path(folder, "camera.state"), 65536);
        if (!text)
            continue;
        auto keys = parse_state_text(*text);
        const CameraConfig& cfg = slot->camera().config();
        if (keys["fingerprint"] != cfg.fingerprint)
            continue; // the rig file describes this camera differently now
        CameraState st;
        st.mode = keys["mode"] == "bootloader" ? CameraMode::Bootloader : CameraMode::Application;
        st.app_valid = keys["app_valid"] == "1";
        // Missing keys fall back to defaults: plugged unless the value is "0", application mode
        // unless it is "bootloader", app_valid only for "1".
        st.plugged = keys["plugged"] != "0";
        bool complete = true;
        for (std::size_t i = 0; i < cfg.devices.size() && complete; ++i) {
            const auto tag = parse_reported(keys["reported" + std::to_string(i)]);
            if (!tag) {
                complete = false;
                break;
            }
            st.reported.push_back(*tag);
            const auto data = platform::read_file(platform::join_path(folder, device_file(i)),
                                                  cfg.devices[i].size);
            if (!data || data->size() != cfg.devices[i].size) {
                complete = false;
                break;
            }
            st.contents.emplace_back(data->begin(), data->end());
        }
        if (!complete)
            continue;
        std::lock_guard lock(slot->lock);
        // restore may still refuse the state, so only the states it accepts are counted.
        if (slot->camera().restore(std::move(st)))
            ++restored;
    }
    return restored;
}

// With all set, every device is written; otherwise only dirty devices are written, and a camera
// with nothing dirty is skipped and reported as success.
bool Rig::save_camera(Slot& slot, bool all) {
    // Snapshot under the lock, write without it.
    std::string meta;
    std::vector<std::pair<std::size_t, std::string>> contents;
    {
        std::lock_guard lock(slot.lock);
        const SimCamera& cam = slot.camera();
        for (std::size_t i = 0; i < cam.config().devices.size(); ++i) {
            if (all || cam.content_dirty(i)) {
                const auto& c = cam.state().contents[i];
                contents.emplace_back(i, std::string(c.begin(), c.end()));
            }
        }
        if (!all && !cam.meta_dirty() && contents.empty())
            return true;
        meta = state_text(cam);
        // The dirty flags are cleared at snapshot time, so changes made after the lock is released
        // stay marked for the next save.
        slot.camera().clear_dirty();
    }
    const std::string folder = camera_folder(slot);
    if (!platform::create_folders(folder))
        return false;
    bool ok = true;
    // Contents first: a state file is never older than the contents it describes.
    for (const auto& [i, data] : contents)
        ok = platform::write_file_atomic(platform::join_path(folder, device_file(i)), data) && ok;
    // Written as "... && ok" so that every write is attempted even after an earlier one has
    // failed.
    ok = platform::write_file_atomic(platform::join_path(folder, "camera.state"), meta) && ok;
    return ok;
}

// An empty state folder turns persistence off. save_lock_ keeps two saves, such as reset and a
// periodic save, from interleaving writes to the same files.
bool Rig::save_state(bool all) {
    if (state_folder_.empty())
        return true;
    std::lock_guard lock(save_lock_);
    bool ok = true;
    for (auto& slot : slots_)
        ok = save_camera(*slot, all) && ok;
    return ok;
}

// ---------------------------------------------------------------------------
// Status JSON.

namespace {

// Major 3 and minor 7 give "V03.07". The variant is not part of this text; it is reported
// separately.
std::string version_text(const VersionTag& v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "V%02u.%02u", unsigned{v.major}, unsigned{v.minor});
    return buf;
}

} // namespace

// The JSON is built by hand. A comma goes before every element but the first, and an empty array
// closes on the same line as "[]".
std::string Rig::status_json() {
    std::ostringstream out;
    out << "{\n  \"time_scale\": " << time_scale_ << ",\n  \"cameras\": [";
    const Micros now = rig_now_us();
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = *slots_[i];
        CameraStatus st;
        {
            std::lock_guard lock(s.lock);
            st = s.camera().status(now);
        }
        const CameraConfig& c = s.camera().config();
        out << (i ? "," : "") << "\n    {\n";
        out << "      \"serial\": " << c.serial << ",\n";
        out << "      \"name\": " << json_string(c.name) << ",\n";
        out << "      \"camera_type\": " << c.type << ",\n";
        out << "      \"subtype\": " << c.subtype << ",\n";
        out << "      \"variant\": " << c.variant << ",\n";
        out << "      \"interface_type\": " << c.interface_type << ",\n";
        out << "      \"interface\": " << json_string(interface_library_name(c.interface_type))
            << ",\n";
        out << "      \"board\": " << c.board << ",\n";
        out << "      \"mode\": " << json_string(mode_name(st.mode)) << ",\n";
        out << "      \"validated\": " << (st.app_valid ? "true" : "false") << ",\n";
        out << "      \"plugged\": " << (st.plugged ? "true" : "false") << ",\n";
        out << "      \"online\": " << (st.online ? "true" : "false") << ",\n";
        out << "      \"older_firmware\": " << (c.older_firmware ? "true" : "false") << ",\n";
        // Takes the slot lock a second time, because these Camera Link HS values are computed for
        // now.
        if (s.clhs) {
            std::lock_guard lock(s.lock);
            out << "      \"clhs\": {\"camera_ports\": " << s.clhs->clhs().camera_ports
                << ", \"actual_config\": " << s.clhs->actual_config(now)
                << ", \"lldevice_id\": " << s.clhs->lldevice_id(now) << ", \"alignment\": \""
                << (s.clhs->lsb_aligned(now) ? "lsb" : "msb") << "\"},\n";
        }
        out << "      \"devices\": [";
        for (std::size_t d = 0; d < c.devices.size(); ++d) {
            const DeviceConfig& dev = c.devices[d];
            // Relies on st.reported holding an entry for every configured device, indexed the same
            // way as c.devices.
            out << (d ? "," : "") << "\n        {\"name\": " << json_string(dev.name)
                << ", \"version\": " << json_string(version_text(st.reported[d]))
                << ", \"variant\": " << st.reported[d].variant
                << ", \"listed\": " << (dev.listed ? "true" : "false") << "}";
        }
        out << (c.devices.empty() ? "]\n" : "\n      ]\n") << "    }";
    }
    out << (slots_.empty() ? "],\n" : "\n  ],\n");
    // The machine's boards and ports come last, described at the same moment as the cameras.
    out << "  \"machine\": " << machine_json(now) << "\n}\n";
    return out.str();
}

} // namespace qvr::sim
