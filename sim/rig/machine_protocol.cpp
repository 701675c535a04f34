/*
 * Encodes and decodes the bodies of the machine operations field by field, in a fixed order. Each
 * put_ writes with rig::Writer what the matching get_ reads back with rig::Reader in the same
 * order, so a field added to one must be added to the other at the same place. Decoders read the
 * fixed fields first, then check the reader state, enum ranges and element counts before building
 * any list. On any mismatch they return false. Doubles travel as their 64-bit pattern.
 */
#include "sim/rig/machine_protocol.h"

#include <cstring>

namespace qvr::sim::machine {

namespace {

// Largest counts accepted from the wire; a larger count is rejected as malformed before any
// element is read or allocated.
constexpr std::size_t kMaxStuckPixels = 4096;
constexpr std::size_t kMaxImageFaults = 64;
constexpr std::size_t kMaxPci = 256;
constexpr std::size_t kMaxBoards = 64;
constexpr std::size_t kMaxValues = 64;

// memcpy copies the double's bytes into an integer of the same size, the defined way to
// reinterpret them; bits_double reverses it exactly.
std::uint64_t double_bits(double d) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

double bits_double(std::uint64_t bits) {
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

} // namespace

const char* board_role_name(BoardRole role) {
    switch (role) {
    case BoardRole::Master:
        return "master";
    case BoardRole::Slave:
        return "slave";
    case BoardRole::Plain:
        return "plain";
    }
    return "?";
}

void put_frame_settings(rig::Writer& w, const FrameSettings& f) {
    // Enums go as one byte each and the stuck-pixel list as a u32 count followed by x, y and value
    // per pixel.
    w.u32(f.width).u32(f.height).u32(f.pixel_type).u8(f.lsb_aligned ? 1 : 0).u32(f.ports);
    w.u8(static_cast<std::uint8_t>(f.readout)).u32(f.lanes).u32(f.meta_mode).u32(f.meta_size);
    w.u32(f.timestamp_mode).u8(static_cast<std::uint8_t>(f.pattern)).u32(f.seed);
    w.u64(f.frame_period_us).u32(static_cast<std::uint32_t>(f.stuck.size()));
    for (const StuckPixel& p : f.stuck)
        w.u32(p.x).u32(p.y).u16(p.value);
}

bool get_frame_settings(rig::Reader& r, FrameSettings& f) {
    f.width = r.u32();
    f.height = r.u32();
    f.pixel_type = r.u32();
    f.lsb_aligned = r.u8() != 0;
    f.ports = r.u32();
    const std::uint8_t readout = r.u8();
    f.lanes = r.u32();
    f.meta_mode = r.u32();
    f.meta_size = r.u32();
    f.timestamp_mode = r.u32();
    const std::uint8_t pattern = r.u8();
    f.seed = r.u32();
    f.frame_period_us = r.u64();
    const std::uint32_t n = r.u32();
    // Readout and pattern bytes are checked against their last enumerator before casting, and the
    // count is checked before the loop.
    if (!r.ok() || readout > static_cast<std::uint8_t>(Readout::BottomUp) ||
        pattern > static_cast<std::uint8_t>(Pattern::Static) || n > kMaxStuckPixels)
        return false;
    f.readout = static_cast<Readout>(readout);
    f.pattern = static_cast<Pattern>(pattern);
    f.stuck.clear();
    // The loop stops once the reader fails; the final r.ok() then reports the short body.
    for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
        StuckPixel p;
        p.x = r.u32();
        p.y = r.u32();
        p.value = r.u16();
        f.stuck.push_back(p);
    }
    return r.ok();
}

void put_frame_info(rig::Writer& w, const FrameInfo& info) {
    put_frame_settings(w, info.settings);
    w.u32(info.camera_port).u8(info.link_up ? 1 : 0).u64(info.epoch_us).u64(info.period_us);
    // The time scale goes as its bit pattern so the double arrives unchanged.
    w.u64(double_bits(info.time_scale)).u32(info.generation);
    w.u32(static_cast<std::uint32_t>(info.faults.size()));
    for (const ImageFault& f : info.faults)
        w.u8(static_cast<std::uint8_t>(f.kind)).u32(f.at).u32(f.count).u32(f.bytes);
}

bool get_frame_info(rig::Reader& r, FrameInfo& info) {
    if (!get_frame_settings(r, info.settings))
        return false;
    info.camera_port = r.u32();
    info.link_up = r.u8() != 0;
    info.epoch_us = r.u64();
    info.period_us = r.u64();
    info.time_scale = bits_double(r.u64());
    info.generation = r.u32();
    const std::uint32_t n = r.u32();
    if (!r.ok() || n > kMaxImageFaults)
        return false;
    info.faults.clear();
    for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
        ImageFault f;
        const std::uint8_t kind = r.u8();
        f.at = r.u32();
        f.count = r.u32();
        f.bytes = r.u32();
        // Only kinds 1 to 3 (Short, Drop, Burst) are accepted; the fields are read first so the
        // check sees the whole entry.
        if (kind < 1 || kind > 3)
            return false;
        f.kind = static_cast<ImageFault::Kind>(kind);
        info.faults.push_back(f);
    }
    return r.ok();
}

void put_machine_info(rig::Writer& w, const MachineInfo& info) {
    w.u64(double_bits(info.time_scale));
    w.u32(static_cast<std::uint32_t>(info.pci.size()));
    for (const PciConfig& p : info.pci)
        w.u16(p.vendor)
            .u16(p.device)
            .u8(p.problem ? 1 : 0)
            .u32(p.board ? static_cast<std::uint32_t>(*p.board) : kAnyBoard);
    w.u32(static_cast<std::uint32_t>(info.boards.size()));
    for (const BoardConfig& b : info.boards) {
        w.text(b.name).u8(static_cast<std::uint8_t>(b.vendor)).u16(b.device);
        w.u8(b.problem ? 1 : 0)
            .u32(b.ports)
            .u32(b.serial)
            .u32(static_cast<std::uint32_t>(b.pci_index));
        w.u32(static_cast<std::uint32_t>(b.values.size()));
        for (const auto& [key, value] : b.values)
            w.text(key).text(value);
    }
}

bool get_machine_info(rig::Reader& r, MachineInfo& info) {
    // Resets `info` first so lists are not appended to earlier contents.
    info = MachineInfo{};
    info.time_scale = bits_double(r.u64());
    const std::uint32_t npci = r.u32();
    if (!r.ok() || npci > kMaxPci)
        return false;
    for (std::uint32_t i = 0; i < npci && r.ok(); ++i) {
        PciConfig p;
        p.vendor = r.u16();
        p.device = r.u16();
        p.problem = r.u8() != 0;
        const std::uint32_t board = r.u32();
        if (board != kAnyBoard)
            p.board = board;
        info.pci.push_back(p);
    }
    const std::uint32_t nboards = r.u32();
    if (!r.ok() || nboards > kMaxBoards)
        return false;
    for (std::uint32_t i = 0; i < nboards && r.ok(); ++i) {
        BoardConfig b;
        b.name = r.text_string(kMaxValueText);
        const std::uint8_t vendor = r.u8();
        b.device = r.u16();
        b.problem = r.u8() != 0;
        b.ports = r.u32();
        b.serial = r.u32();
        b.pci_index = r.u32();
        const std::uint32_t nvalues = r.u32();
        // The vendor byte must be 1 to 3 (Siso, Kaya, Dalsa) and the value count at most
        // kMaxValues before the values are read.
        if (!r.ok() || vendor < 1 || vendor > 3 || nvalues > kMaxValues)
            return false;
        b.vendor = static_cast<Vendor>(vendor);
        for (std::uint32_t k = 0; k < nvalues && r.ok(); ++k) {
            std::string key = r.text_string(kMaxValueText);
            std::string value = r.text_string(kMaxValueText);
            b.values.emplace_back(std::move(key), std::move(value));
        }
        info.boards.push_back(std::move(b));
    }
    return r.ok();
}

} // namespace qvr::sim::machine
