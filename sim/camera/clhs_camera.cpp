/*
 * Puts a Camera Link HS register space, link timing and the library's own telegrams in front of a
 * SimCamera firmware model. Register reads and writes go through read() and write(); a write to
 * the command window hands the telegram to firmware_.execute() and keeps the answer in window_,
 * readable only from its ready time. The camera registers itself as the firmware's command hook,
 * so answer() sees every well-formed telegram before the firmware table does. Each public entry
 * first calls sync_power(), which compares the firmware's power-up and generation counters with
 * the last seen ones to reset register state and bump generation_. Register faults live in
 * faults_; any other fault text goes to the firmware.
 */
#include "sim/camera/clhs_camera.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "common/qvr_telegram.h"
#include "sim/camera/answer.h"
#include "sim/camera/faults.h"
#include "sim/camera/firmware_errors.h"

namespace qvr::sim {

namespace t = qvr::telegram;

namespace {

constexpr std::uint32_t kGencpVersion = 0x00010000; // 1.0
// Reported in the ABRM as the largest answer; write() cuts an answer to the window size.
constexpr std::uint32_t kMaxResponse = clhs_reg::WindowSize;

// One register block: accesses must lie wholly inside a single block.
struct Block {
    std::uint64_t base;
    std::uint32_t size;
};
constexpr Block kBlocks[] = {
    {0x00000, 0x200}, // ABRM
    {0x10000, 0x200}, // SBRM
    {0x30000, 0x00C}, // image registers
    {clhs_reg::Window, clhs_reg::WindowSize},
};

// The fit test avoids computing address + length, which could overflow: length <= size is checked
// first so size - length cannot wrap. Example: SBRM (base 0x10000, size 0x200), address 0x101FC,
// length 4 gives offset 0x1FC <= 0x1FC and fits; length 8 fails.
std::optional<Block> block_of(std::uint64_t address, std::uint64_t length) {
    for (const Block& b : kBlocks)
        if (address >= b.base && length <= b.size && address - b.base <= b.size - length)
            return b;
    return std::nullopt;
}

// Big-endian store; the caller keeps off + 4 within the buffer.
void put_be32(std::vector<std::uint8_t>& out, std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void put_be64(std::vector<std::uint8_t>& out, std::size_t off, std::uint64_t v) {
    put_be32(out, off, static_cast<std::uint32_t>(v >> 32));
    put_be32(out, off + 4, static_cast<std::uint32_t>(v));
}

// Writes no terminator: it copies at most TextSize - 1 characters into a buffer that block() has
// zeroed, so the field's remaining bytes end the text.
void put_text(std::vector<std::uint8_t>& out, std::size_t off, const std::string& s) {
    std::copy_n(s.begin(), std::min<std::size_t>(s.size(), clhs_reg::TextSize - 1),
                out.begin() + static_cast<std::ptrdiff_t>(off));
}

// Reads the first four bytes big-endian; write() calls it only after checking length 4.
std::uint32_t get_be32(std::span<const std::uint8_t> p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// GET_CAMERA_SETUP index 1: the camera's pixel format word for its bits per
// pixel (the library maps 32 to 14, 64 to 12, 128 to 10, 16 to 8, else 16).
std::uint32_t setup_pixel_format(std::uint32_t pixel_type) {
    // Bits 16..23 of the pixel type hold the bit depth. Example: pixel type 0x000C0000 gives 12,
    // answered as 64; an unlisted depth gives 0.
    switch ((pixel_type >> 16) & 0xFF) {
    case 8:
        return 16;
    case 10:
        return 128;
    case 12:
        return 64;
    case 14:
        return 32;
    default:
        return 0;
    }
}

// Request and answer lengths of the telegrams the library sends itself.
struct LibraryCommand {
    std::uint16_t command;
    std::size_t request;
    std::size_t answer;
};
// Byte lengths of each request and answer; answer() rejects any other request length. Seven-byte
// requests carry a 16-bit argument at byte 4.
constexpr LibraryCommand kLibraryCommands[] = {
    {t::GET_HWIO_SIGNALS, 5, 7},   {t::GET_HWIO_SIGNAL_DESCRIPTION, 7, 109},
    {t::GET_BIT_ALIGNMENT, 5, 7},  {t::SET_BIT_ALIGNMENT, 7, 7},
    {t::GET_CAMERA_STATUS, 5, 17}, {t::GET_DOUBLE_IMAGE_MODE, 5, 7},
    {t::GET_CAMERA_SETUP, 23, 23}, {t::GET_ROI, 5, 13},
    {t::GET_TIMESTAMP_MODE, 5, 7}, {t::GET_METADATA_MODE, 5, 15},
    {t::GET_HWIO_SIGNAL, 7, 15},   {t::GET_TRIGGER_MODE, 5, 7},
    {t::ARM_CAMERA, 5, 7},
};

// Byte width of the signal name in the GET_HWIO_SIGNAL_DESCRIPTION answer.
constexpr std::size_t kHwioNameSize = 24;

} // namespace

// Text for log and error output; a value outside the enum gives "?".
const char* register_status_name(RegisterStatus status) {
    switch (status) {
    case RegisterStatus::Ok:
        return "ok";
    case RegisterStatus::InvalidAddress:
        return "invalid address";
    case RegisterStatus::WriteProtected:
        return "write protected";
    case RegisterStatus::InvalidValue:
        return "invalid value";
    case RegisterStatus::Failed:
        return "register fault";
    case RegisterStatus::Unreachable:
        return "camera not reachable";
    }
    return "?";
}

// A negative time scale is clamped to 0 for this front end's own timings only; the firmware gets
// the value as given. restart_at_ is sized for the port maximum, not the configured count, so
// indexing by any valid port stays in range. The final sync_power() aligns register state with
// whatever power-ups the firmware has already counted.
ClhsCamera::ClhsCamera(CameraConfig config, double time_scale)
    : firmware_(std::move(config), time_scale), time_scale_(time_scale < 0 ? 0 : time_scale) {
    if (!firmware_.config().clhs)
        std::abort(); // a programming error: only CLHS cameras get this front end
    restart_at_.assign(kClhsMaxCameraPorts, 0);
    firmware_.set_command_hook(this);
    sync_power();
}

// Removes the hook so the firmware keeps no pointer to this object while the members are torn
// down.
ClhsCamera::~ClhsCamera() {
    firmware_.set_command_hook(nullptr);
}

// Capped so that every valid port also indexes restart_at_; ports at or above this are invalid
// addresses.
std::uint32_t ClhsCamera::camera_ports() const {
    return std::min(clhs().camera_ports, kClhsMaxCameraPorts);
}

// Scale 0 makes every delay instant; otherwise rounds to whole microseconds. Example: 400 µs at
// scale 0.5 gives 200.
Micros ClhsCamera::scaled_us(std::uint64_t us) const {
    if (time_scale_ <= 0)
        return 0;
    return static_cast<Micros>(std::llround(static_cast<double>(us) * time_scale_));
}

// Milliseconds to microseconds before scaling: 50 ms at scale 2 gives 100000 µs.
Micros ClhsCamera::link_up_us() const {
    return scaled_us(std::uint64_t{clhs().link_up_ms} * 1000);
}

// Scaled for link timing here, while clhs_frame_settings() passes the period unscaled.
Micros ClhsCamera::frame_period_us() const {
    return scaled_us(clhs().frame_period_us);
}

// A configured size of 0 falls back to the sensor size; the same holds for image_height().
std::uint32_t ClhsCamera::image_width() const {
    return clhs().image_width ? clhs().image_width : config().width;
}

std::uint32_t ClhsCamera::image_height() const {
    return clhs().image_height ? clhs().image_height : config().height;
}

// Metadata lines are the metadata bytes divided by the line width, rounded up, and only in meta
// mode 1. Example: 5000 bytes at width 2048 gives 3 lines, added to the height in the image
// register block.
std::uint32_t ClhsCamera::meta_lines() const {
    const std::uint32_t w = image_width();
    if (clhs().meta_mode != 1 || w == 0)
        return 0;
    return (clhs().meta_size + w - 1) / w;
}

// An explicit count wins; otherwise each nonzero configuration list entry counts.
std::uint32_t ClhsCamera::config_count() const {
    if (clhs().num_configs)
        return *clhs().num_configs;
    return static_cast<std::uint32_t>(std::count_if(clhs().configs.begin(), clhs().configs.end(),
                                                    [](std::uint64_t e) { return e != 0; }));
}

// A new power-up resets all register state; a new firmware generation (restart, unplug) only bumps
// generation_, so connections and frame consumers notice the camera went away. A power-up bumps
// generation_ through power_up() as well.
void ClhsCamera::sync_power() {
    if (firmware_.power_ups() != seen_power_ups_) {
        seen_power_ups_ = firmware_.power_ups();
        power_up();
    }
    if (firmware_.generation() != seen_generation_) {
        seen_generation_ = firmware_.generation();
        ++generation_;
    }
}

// Window cleared with ready time 0, so window reads after a power-up return zeros at once.
void ClhsCamera::power_up() {
    actual_config_ = clhs().actual_config;
    next_config_ = actual_config_;
    lldevice_id_ = 0;
    lsb_aligned_ = clhs().lsb_aligned;
    armed_ = false;
    hotplug_at_ = 0;
    std::fill(restart_at_.begin(), restart_at_.end(), Micros{0});
    window_.assign(clhs_reg::WindowSize, 0);
    window_ready_ = 0;
    ++generation_;
}

// Register faults are cleared here because the firmware's reset only clears its own; sync_power()
// then replays the firmware's power-up onto the registers.
void ClhsCamera::reset() {
    faults_.clear();
    firmware_.reset();
    sync_power();
}

// ---------------------------------------------------------------------------
// Registers.

std::vector<std::uint8_t> ClhsCamera::block(std::uint32_t port, std::uint64_t base) const {
    const ClhsConfig& c = clhs();
    std::vector<std::uint8_t> b;
    // Each call builds a fresh copy of the whole block; read() slices it.
    switch (base) {
    case 0x00000:
        b.assign(0x200, 0);
        put_be32(b, clhs_reg::GencpVersion, kGencpVersion);
        put_text(b, clhs_reg::Vendor, c.vendor);
        put_text(b, clhs_reg::Model, c.model.empty() ? config().name : c.model);
        put_text(b, clhs_reg::DeviceVersion, c.device_version);
        put_text(b, clhs_reg::Serial, std::to_string(config().serial));
        put_be32(b, clhs_reg::MaxResponse, kMaxResponse);
        break;
    case 0x10000: {
        b.assign(0x200, 0);
        // Converts an absolute SBRM register address into an offset inside the 0x200-byte block.
        const auto at = [](std::uint64_t reg) { return static_cast<std::size_t>(reg - 0x10000); };
        put_be32(b, at(clhs_reg::LlDeviceId), lldevice_id_);
        // A configured port id wins; otherwise the port index is reported.
        put_be32(b, at(clhs_reg::PortId), port < c.port_ids.size() ? c.port_ids[port] : port);
        put_be32(b, at(clhs_reg::AvailPort), c.camera_ports);
        put_be32(b, at(clhs_reg::ActualConfig), actual_config_);
        put_be32(b, at(clhs_reg::NextConfig), next_config_);
        put_be32(b, at(clhs_reg::NumConfigs), config_count());
        // At most kClhsConfigEntries 64-bit entries, each eight bytes after the previous.
        for (std::size_t k = 0; k < c.configs.size() && k < kClhsConfigEntries; ++k)
            put_be64(b, at(clhs_reg::ConfigList) + 8 * k, c.configs[k]);
        put_be32(b, at(clhs_reg::SensorWidth), config().width);
        put_be32(b, at(clhs_reg::SensorHeight), config().height);
        // Six consecutive 32-bit registers starting at BinH, in this order; zero maximum sizes
        // fall back to the sensor size.
        const std::uint32_t geometry[] = {c.bin_h,
                                          c.bin_v,
                                          c.dec_h,
                                          c.dec_v,
                                          c.width_max ? c.width_max : config().width,
                                          c.height_max ? c.height_max : config().height};
        for (std::size_t i = 0; i < 6; ++i)
            put_be32(b, at(clhs_reg::BinH) + 4 * i, geometry[i]);
        put_be32(b, at(clhs_reg::BitsPerPixel), config().bits_per_pixel);
        break;
    }
    case 0x30000:
        b.assign(0x00C, 0);
        put_be32(b, 0, image_width());
        // The reported height includes the metadata lines.
        put_be32(b, 4, image_height() + meta_lines());
        put_be32(b, 8, c.pixel_type);
        break;
    // block_of() only yields the listed blocks, so only the command window reaches this case.
    default:
        b = window_;
        break;
    }
    return b;
}

// The first armed fault that matches wins. A fault matches when its address lies in [address,
// address + length), its port and operation filters (if set) agree, and its kind fits the access:
// Value faults only hit reads, Ignore faults only writes. Every match counts a hit; with nth set
// it fires only on exactly that hit, otherwise on every hit when times is 0, else on the first
// times hits. The pointer points into faults_ and lasts until faults_ changes.
ClhsCamera::RegFault* ClhsCamera::fault_for(std::uint32_t port, std::uint64_t address,
                                            std::uint32_t length, bool write) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        RegFault& f = *it;
        if (f.address < address || f.address - address >= length)
            continue;
        if (f.port && *f.port != port)
            continue;
        if (f.on_write && *f.on_write != write)
            continue;
        if ((f.kind == RegFault::Kind::Value && write) ||
            (f.kind == RegFault::Kind::Ignore && !write))
            continue;
        ++f.hits;
        bool fire;
        if (f.nth != 0)
            fire = f.hits == f.nth;
        else
            fire = f.times == 0 || f.fired < f.times;
        if (!fire)
            continue;
        ++f.fired;
        return &f;
    }
    return nullptr;
}

// Checks run in this order: reachability (answered at once, without register latency), address and
// port, then a Fail fault, then data.
RegisterResult ClhsCamera::read(std::uint32_t port, std::uint64_t address, std::uint32_t length,
                                Micros now) {
    sync_power();
    RegisterResult r;
    r.ready_at = now + scaled_us(clhs().register_us);
    if (!firmware_.reachable(now)) {
        r.status = RegisterStatus::Unreachable;
        r.ready_at = now;
        return r;
    }
    const auto blk = length == 0 ? std::nullopt : block_of(address, length);
    if (!blk || port >= camera_ports()) {
        r.status = RegisterStatus::InvalidAddress;
        return r;
    }
    RegFault* fault = fault_for(port, address, length, false);
    if (fault && fault->kind == RegFault::Kind::Fail) {
        r.status = RegisterStatus::Failed;
        return r;
    }
    std::vector<std::uint8_t> bytes;
    // Until the firmware's answer is due the window reads as zeros, so a polling host sees no
    // answer early.
    if (blk->base == clhs_reg::Window && now < window_ready_)
        bytes.assign(clhs_reg::WindowSize, 0); // the answer is not there yet
    else
        bytes = block(port, blk->base);
    const std::size_t off = static_cast<std::size_t>(address - blk->base);
    r.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                  bytes.begin() + static_cast<std::ptrdiff_t>(off + length));
    // A Value fault overwrites up to four big-endian bytes from the fault address, clipped to the
    // read length. Example: a read of 8 bytes at 0x10000 with a fault at 0x10004 replaces bytes
    // 4..7.
    if (fault && fault->kind == RegFault::Kind::Value) {
        const std::size_t at = static_cast<std::size_t>(fault->address - address);
        for (std::size_t i = 0; i < 4 && at + i < r.data.size(); ++i)
            r.data[at + i] = static_cast<std::uint8_t>(fault->value >> (24 - 8 * i));
    }
    return r;
}

// Faults are checked before any effect: Fail reports Failed, Ignore acknowledges the write and
// changes nothing; Value faults never match writes.
RegisterResult ClhsCamera::write(std::uint32_t port, std::uint64_t address,
                                 std::span<const std::uint8_t> data, Micros now) {
    sync_power();
    RegisterResult r;
    const Micros done = now + scaled_us(clhs().register_us);
    r.ready_at = done;
    if (!firmware_.reachable(now)) {
        r.status = RegisterStatus::Unreachable;
        r.ready_at = now;
        return r;
    }
    // Clamped so a length always fits the 32-bit register length.
    const std::uint32_t length =
        static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), 0xFFFFFFFFu));
    const auto blk = length == 0 ? std::nullopt : block_of(address, length);
    if (!blk || port >= camera_ports()) {
        r.status = RegisterStatus::InvalidAddress;
        return r;
    }
    if (RegFault* fault = fault_for(port, address, length, true)) {
        if (fault->kind == RegFault::Kind::Fail)
            r.status = RegisterStatus::Failed;
        return r; // Ignore: acknowledged, no effect
    }
    if (blk->base == clhs_reg::Window) {
        // A telegram executes only when written from the window's first byte.
        if (address != clhs_reg::Window) {
            r.status = RegisterStatus::InvalidAddress;
            return r;
        }
        // The old answer is cleared and marked never ready before executing, so a host cannot read
        // a stale answer; after NoAnswer it stays that way.
        window_.assign(clhs_reg::WindowSize, 0);
        window_ready_ = kNever;
        // The firmware sees the telegram when the register write completes, not when it starts.
        const Outcome o = firmware_.execute(data, done);
        switch (o.kind) {
        case Outcome::Kind::Unreachable:
            r.status = RegisterStatus::Unreachable;
            r.ready_at = now;
            return r;
        case Outcome::Kind::NoAnswer:
            // A silent camera never completes the write; the sender has to time out.
            r.ready_at = kNever;
            return r;
        case Outcome::Kind::Answer:
            break;
        }
        // Answers longer than the window are cut to the window size.
        std::copy_n(o.answer.begin(), std::min<std::size_t>(o.answer.size(), window_.size()),
                    window_.begin());
        window_ready_ = o.ready_at;
        // The write completes no earlier than its own register latency.
        r.ready_at = std::max(o.ready_at, done);
        sync_power(); // a power loss during the command resets the registers
        return r;
    }
    // Only three registers take writes, each exactly four bytes: a writable register with another
    // length is an invalid address, anything else is write protected.
    const bool writable = address == clhs_reg::LlDeviceId || address == clhs_reg::NextConfig ||
                          address == clhs_reg::Hotplug;
    if (!writable || length != 4) {
        r.status = writable ? RegisterStatus::InvalidAddress : RegisterStatus::WriteProtected;
        return r;
    }
    return write_register(address, get_be32(data), now, done);
}

// done is the completion time already computed by write(); now is when the write started.
RegisterResult ClhsCamera::write_register(std::uint64_t address, std::uint32_t value, Micros now,
                                          Micros done) {
    RegisterResult r;
    r.ready_at = done;
    if (address == clhs_reg::LlDeviceId) {
        lldevice_id_ = value;
    } else if (address == clhs_reg::NextConfig) {
        // Only a configuration the list holds can come next.
        if (value >= clhs().configs.size() || clhs().configs[value] == 0) {
            r.status = RegisterStatus::InvalidValue;
            return r;
        }
        next_config_ = value;
    } else if (value == 1) {
        // Hotplug: the links restart in the next configuration.
        actual_config_ = next_config_;
        // The hotplug time becomes a link start for every port, so all links go back to
        // connecting; generation_ changes because the frame settings depend on the actual
        // configuration. Hotplug values other than 1 are acknowledged with no effect.
        hotplug_at_ = now;
        ++generation_;
    }
    return r;
}

// ---------------------------------------------------------------------------
// Links and frames.

std::optional<Micros> ClhsCamera::link_start(std::uint32_t port, Micros now) {
    // The link restarted last of: the camera coming online, a hotplug, or this port's own restart.
    // Example: online since 1000, hotplug at 5000, port restart at 0 gives 5000, and the link is
    // up from 5000 + link_up_us().
    sync_power();
    if (port >= camera_ports())
        return std::nullopt;
    const auto since = firmware_.online_since(now);
    if (!since)
        return std::nullopt;
    return std::max({*since, hotplug_at_, restart_at_[port]});
}

// Down when the camera is unreachable or the port invalid; Connecting for link_up_us() after the
// link start.
LinkState ClhsCamera::link_state(std::uint32_t port, Micros now) {
    const auto start = link_start(port, now);
    if (!start)
        return LinkState::Down;
    return now >= *start + link_up_us() ? LinkState::Up : LinkState::Connecting;
}

// Bounded by restart_at_'s size rather than camera_ports(); an out-of-range port is ignored.
void ClhsCamera::restart_link(std::uint32_t port, Micros now) {
    sync_power();
    if (port < restart_at_.size())
        restart_at_[port] = now;
}

// The moment link 0 came up, as the time base of frames; 0 while it is not up.
Micros ClhsCamera::frame_epoch(Micros now) {
    const auto start = link_start(0, now);
    if (!start || now < *start + link_up_us())
        return 0;
    return *start + link_up_us();
}

// The time argument is unused; generation_ changes with every state that affects frames or
// connections.
std::uint32_t ClhsCamera::settings_generation(Micros) {
    sync_power();
    return generation_;
}

// Requires config.clhs to be set. The port count comes from the actual configuration's list entry,
// capped at the port maximum; an out-of-range or empty entry gives one port. The serial seeds the
// pattern, so cameras differ.
FrameSettings clhs_frame_settings(const CameraConfig& config, std::uint32_t actual_config,
                                  bool lsb_aligned) {
    const ClhsConfig& c = *config.clhs;
    FrameSettings f;
    f.width = c.image_width ? c.image_width : config.width;
    f.height = c.image_height ? c.image_height : config.height;
    f.pixel_type = c.pixel_type;
    f.lsb_aligned = lsb_aligned;
    f.ports = actual_config < c.configs.size() && c.configs[actual_config] != 0
                  ? std::min(clhs_config_ports(c.configs[actual_config]), kClhsMaxCameraPorts)
                  : 1;
    f.readout = c.readout;
    f.lanes = c.lanes;
    f.meta_mode = c.meta_mode;
    f.meta_size = c.meta_size;
    f.timestamp_mode = c.timestamp_mode;
    f.pattern = c.pattern;
    f.seed = config.serial;
    f.stuck = c.stuck;
    f.frame_period_us = c.frame_period_us; // the camera's own time, not scaled
    return f;
}

FrameSettings ClhsCamera::frame_settings(Micros) {
    sync_power();
    return clhs_frame_settings(config(), actual_config_, lsb_aligned_);
}

// The time arguments of these accessors are unused; each syncs power first so the value reflects
// the latest power-up.
std::uint32_t ClhsCamera::actual_config(Micros) {
    sync_power();
    return actual_config_;
}

std::uint32_t ClhsCamera::lldevice_id(Micros) {
    sync_power();
    return lldevice_id_;
}

bool ClhsCamera::lsb_aligned(Micros) {
    sync_power();
    return lsb_aligned_;
}

// ---------------------------------------------------------------------------
// The library's telegrams.

std::optional<std::vector<std::uint8_t>>
ClhsCamera::answer(std::uint16_t command, std::span<const std::uint8_t> req, CameraMode mode) {
    // The unsupported list is checked first and applies to any command, the firmware's own
    // included. GET_CAMERA_DESCRIPTION is answered here; other commands absent from
    // kLibraryCommands return nothing and fall through to the firmware table.
    const ClhsConfig& c = clhs();
    const bool boot_loader = mode == CameraMode::Bootloader;
    if (std::find(c.unsupported.begin(), c.unsupported.end(), command) != c.unsupported.end())
        return error_answer(command, kFwErrorNotSupported);
    if (command == t::GET_CAMERA_DESCRIPTION) {
        // Bytes 8 and 12 carry the sensor size: the library sizes its line
        // buffer from them.
        if (config().older_firmware && boot_loader)
            return error_answer(command, kFwErrorNotSupported);
        if (req.size() != 5)
            return error_answer(command, kFwErrorLength);
        // Layout: type, subtype, width, height, serial, variant, a 32-byte name, bits per pixel
        // and interface type at the offsets shown.
        Answer a(command, t::kAnswerCameraDescription);
        a.u16(4, config().type).u16(6, config().subtype);
        a.u32(8, config().width).u32(12, config().height).u32(16, config().serial);
        a.u16(20, config().variant).text(22, config().name, 32);
        a.u16(54, config().bits_per_pixel).u16(56, config().interface_type);
        return a.take();
    }
    const auto known = std::find_if(std::begin(kLibraryCommands), std::end(kLibraryCommands),
                                    [&](const LibraryCommand& l) { return l.command == command; });
    if (known == std::end(kLibraryCommands))
        return std::nullopt;
    // The image side runs in the application only.
    if (boot_loader)
        return error_answer(command, kFwErrorNotSupported);
    // The request must have exactly the table's length for this command.
    if (req.size() != known->request)
        return error_answer(command, kFwErrorLength);

    Answer a(command, known->answer);
    // Byte 4 holds the 16-bit argument or index; shorter requests get 0.
    const std::uint16_t arg = req.size() >= 7 ? t::get_u16(req.data() + 4) : 0;
    switch (command) {
    case t::GET_HWIO_SIGNALS:
        a.u16(4, static_cast<std::uint16_t>(c.hwio.size()));
        break;
    case t::GET_HWIO_SIGNAL_DESCRIPTION:
        if (arg >= c.hwio.size())
            return error_answer(command, kFwErrorParameter);
        a.text(4, c.hwio[arg], kHwioNameSize);
        break;
    case t::GET_BIT_ALIGNMENT:
        a.u16(4, lsb_aligned_ ? 1 : 0);
        break;
    case t::SET_BIT_ALIGNMENT:
        if (arg > 1)
            return error_answer(command, kFwErrorParameter);
        // generation_ changes only on a real change, since the frame settings include the
        // alignment.
        if (lsb_aligned_ != (arg == 1)) {
            lsb_aligned_ = arg == 1;
            ++generation_;
        }
        a.u16(4, arg);
        break;
    case t::GET_CAMERA_STATUS:
        a.u32(12, c.status);
        break;
    case t::GET_DOUBLE_IMAGE_MODE:
        a.u16(4, c.double_image);
        break;
    case t::GET_CAMERA_SETUP:
        // Index 0 answers the setup type, index 1 the pixel format word; any other index is a
        // parameter error.
        if (arg == 0)
            a.u16(4, 0).u16(6, c.setup_type);
        else if (arg == 1)
            a.u16(4, 1).u32(6, setup_pixel_format(c.pixel_type));
        else
            return error_answer(command, kFwErrorParameter);
        break;
    case t::GET_ROI: {
        // Without a configured ROI the full image is reported, 1-based.
        const std::array<std::uint16_t, 4> roi = c.roi.value_or(
            std::array<std::uint16_t, 4>{1, 1, static_cast<std::uint16_t>(image_width()),
                                         static_cast<std::uint16_t>(image_height())});
        a.u16(4, roi[0]).u16(6, roi[1]).u16(8, roi[2]).u16(10, roi[3]);
        break;
    }
    case t::GET_TIMESTAMP_MODE:
        a.u16(4, c.timestamp_mode);
        break;
    case t::GET_METADATA_MODE:
        a.u16(4, c.meta_mode).u16(8, c.meta_size);
        break;
    case t::GET_HWIO_SIGNAL:
        if (arg >= c.hwio.size())
            return error_answer(command, kFwErrorParameter);
        // Any valid signal index answers the same trigger-enabled flag.
        a.u16(4, c.trigger_enabled ? 1 : 0);
        break;
    case t::GET_TRIGGER_MODE:
        a.u16(4, c.trigger_mode);
        break;
    case t::ARM_CAMERA:
        // armed_ stays set until the next power-up clears it.
        armed_ = true;
        a.u16(4, 1);
        break;
    default:
        break;
    }
    return a.take();
}

// ---------------------------------------------------------------------------
// Faults.

std::string ClhsCamera::arm_fault(const std::string& text) {
    // The first word picks the kind: the three register kinds are parsed here, any other text goes
    // to the firmware. When the firmware accepts "clear", register faults are cleared too; an
    // unknown-kind error gets the register kinds appended.
    std::istringstream in(text);
    std::string kind;
    in >> kind;
    RegFault f;
    if (kind == "regfail")
        f.kind = RegFault::Kind::Fail;
    else if (kind == "regvalue")
        f.kind = RegFault::Kind::Value;
    else if (kind == "regignore")
        f.kind = RegFault::Kind::Ignore;
    else {
        std::string error = firmware_.arm_fault(text);
        if (error.empty() && kind == "clear")
            faults_.clear();
        else if (!error.empty() && error.find("unknown fault kind") == 0)
            error += " (register faults: regfail, regvalue, regignore)";
        return error;
    }
    bool have_address = false;
    bool have_value = false;
    std::string token;
    // Each remaining token is key=number, except op=read or op=write, which only regfail takes. A
    // port must be below the port maximum, value and times must fit 32 bits, nth must be at least
    // 1.
    while (in >> token) {
        const auto eq = token.find('=');
        const std::string key = token.substr(0, eq);
        const std::string text_value = eq == std::string::npos ? "" : token.substr(eq + 1);
        if (key == "op" && f.kind == RegFault::Kind::Fail &&
            (text_value == "read" || text_value == "write")) {
            f.on_write = text_value == "write";
            continue;
        }
        // A token without '=' or with a value parse_number() rejects is refused.
        const auto v = eq == std::string::npos ? std::nullopt : parse_number(text_value);
        if (!v)
            return "bad argument '" + token + "' (key=number expected)";
        if (key == "addr") {
            f.address = *v;
            have_address = true;
        } else if (key == "port" && *v < kClhsMaxCameraPorts) {
            f.port = static_cast<std::uint32_t>(*v);
        } else if (key == "value" && f.kind == RegFault::Kind::Value && *v <= 0xFFFFFFFFu) {
            f.value = static_cast<std::uint32_t>(*v);
            have_value = true;
        } else if (key == "nth" && *v >= 1 && *v <= 0xFFFFFFFFu) {
            f.nth = static_cast<std::uint32_t>(*v);
        } else if (key == "times" && *v <= 0xFFFFFFFFu) {
            f.times = static_cast<std::uint32_t>(*v);
        } else {
            return "argument '" + token + "' does not fit fault '" + kind + "'";
        }
    }
    // Every register fault needs an address; a regvalue fault also needs its value.
    if (!have_address)
        return kind + " needs addr=ADDRESS";
    if (f.kind == RegFault::Kind::Value && !have_value)
        return "regvalue needs value=V";
    // Appended last: fault_for() tries faults in arming order, so earlier faults take precedence.
    faults_.push_back(f);
    return {};
}

} // namespace qvr::sim
