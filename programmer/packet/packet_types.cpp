/*
 * Holds the little-endian encoders and decoders of the packet records, which write and read fields
 * at fixed byte offsets through get_ and put_ helpers. Decoders take spans of exactly the record
 * size and build the in-memory struct field by field. The block encoders first fill their span
 * with 0xFF, so any byte no field covers stays 0xFF. The FHext constructor gives the all-0xFF
 * state that a freshly defined block encodes to.
 */
#include "programmer/packet/packet_types.h"

#include <algorithm>
#include <cstring>

namespace qvr {

FHext::FHext() {
    // A freshly defined block is 0xFF bytes everywhere but the info text.
    entry_pos.fill(-1);
    CamDevDesc unset;
    std::memset(unset.text1, 0xFF, kDevNameSize);
    std::memset(unset.name, 0xFF, kDevNameSize);
    std::memset(unset.text2, 0xFF, kDevNameSize);
    unset.dev_index = unset.DevCode = unset.reserved = unset.erase_time = kUnset32;
    unset.UpdateFlags = unset.UpdateFlags2 = kUnset32;
    unset.start_addr = unset.end_addr = unset.addr_offset = kUnset32;
    camdev.fill(unset);
}

namespace packet {

std::uint16_t get_u16(const std::uint8_t* p) {
    // The bytes are combined low first; for example, bytes 0x34 0x12 give 0x1234.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t get_u64(const std::uint8_t* p) {
    // The low word comes first, the same order as put_u64 writes.
    return static_cast<std::uint64_t>(get_u32(p)) |
           (static_cast<std::uint64_t>(get_u32(p + 4)) << 32);
}
void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
    put_u32(p, static_cast<std::uint32_t>(v));
    put_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

void encode(const DeviceVersion& v, std::span<std::uint8_t, kDeviceVersionSize> out) {
    // Layout: byte 0 minor, 1 major, 2-3 variant, 4 hour, 5 minute, 6 day, 7 month, 8-9 year, for
    // 10 bytes in all.
    std::uint8_t* p = out.data();
    p[0] = v.bMinorRev;
    p[1] = v.bMajorRev;
    put_u16(p + 2, v.wVariant);
    p[4] = v.bHour;
    p[5] = v.bMinute;
    p[6] = v.bDay;
    p[7] = v.bMonth;
    put_u16(p + 8, v.wYear);
}

DeviceVersion decode_version(std::span<const std::uint8_t, kDeviceVersionSize> in) {
    const std::uint8_t* p = in.data();
    DeviceVersion v;
    v.bMinorRev = p[0];
    v.bMajorRev = p[1];
    v.wVariant = get_u16(p + 2);
    v.bHour = p[4];
    v.bMinute = p[5];
    v.bDay = p[6];
    v.bMonth = p[7];
    v.wYear = get_u16(p + 8);
    return v;
}

void encode(const CamDevDesc& d, std::span<std::uint8_t, kCamDevDescSize> out) {
    std::uint8_t* p = out.data();
    std::memcpy(p, d.text1, kDevNameSize);
    std::memcpy(p + 16, d.name, kDevNameSize);
    std::memcpy(p + 32, d.text2, kDevNameSize);
    const std::uint32_t words[9] = {d.dev_index,  d.DevCode,     d.reserved,
                                    d.erase_time, d.UpdateFlags, d.UpdateFlags2,
                                    d.start_addr, d.end_addr,    d.addr_offset};
    // The three 16-byte texts fill bytes 0-47, and the nine words fill 48 to 48 + 36 = 84, the
    // full record size.
    for (int i = 0; i < 9; ++i)
        put_u32(p + 48 + 4 * i, words[i]);
}

CamDevDesc decode_camdev(std::span<const std::uint8_t, kCamDevDescSize> in) {
    const std::uint8_t* p = in.data();
    CamDevDesc d;
    std::memcpy(d.text1, p, kDevNameSize);
    std::memcpy(d.name, p + 16, kDevNameSize);
    std::memcpy(d.text2, p + 32, kDevNameSize);
    d.dev_index = get_u32(p + 48);
    d.DevCode = get_u32(p + 52);
    d.reserved = get_u32(p + 56);
    d.erase_time = get_u32(p + 60);
    d.UpdateFlags = get_u32(p + 64);
    d.UpdateFlags2 = get_u32(p + 68);
    d.start_addr = get_u32(p + 72);
    d.end_addr = get_u32(p + 76);
    d.addr_offset = get_u32(p + 80);
    return d;
}

void encode(const PacketEntryHeader& h, std::span<std::uint8_t, kEntryHeaderSize> out) {
    std::uint8_t* p = out.data();
    put_u32(p, h.length);
    put_u32(p + 4, h.start_addr);
    put_u32(p + 8, h.type);
    encode(h.version, std::span<std::uint8_t, kDeviceVersionSize>(p + 12, kDeviceVersionSize));
    // The fields end at 4 + 4 + 4 + 10 = 22 bytes, so bytes 22-31 are filler.
    std::memset(p + 22, 0xFF, 10);
}

PacketEntryHeader decode_entry_header(std::span<const std::uint8_t, kEntryHeaderSize> in) {
    // The 32-byte form has the same fields in its first 22 bytes as format 0, so its first 24
    // bytes decode the same way and bytes 24-31 are not read.
    return decode_entry_header_v0(in.first<kEntryHeaderSizeV0>());
}

PacketEntryHeader decode_entry_header_v0(std::span<const std::uint8_t, kEntryHeaderSizeV0> in) {
    const std::uint8_t* p = in.data();
    PacketEntryHeader h;
    h.length = get_u32(p);
    h.start_addr = get_u32(p + 4);
    h.type = get_u32(p + 8);
    h.version = decode_version(
        std::span<const std::uint8_t, kDeviceVersionSize>(p + 12, kDeviceVersionSize));
    return h;
}

void encode(const FHext& b, std::span<std::uint8_t, kFHextSize> out) {
    std::uint8_t* p = out.data();
    // Offsets: 0 count, 4 serial, 8 variant, 12-43 eight timing words, 44-107 sixteen type pairs,
    // 108-619 sixty-four entry positions (8 each), 620-5995 sixty-four descriptors (84 each),
    // 5996-6763 version windows (12 each), 6764-7275 info text. Bytes 7276-7279 keep this 0xFF
    // fill.
    std::memset(p, 0xFF, kFHextSize);
    put_u32(p, b.device_count);
    // The signed serial is stored as its bit pattern, so -1 becomes 0xFFFFFFFF.
    put_u32(p + 4, static_cast<std::uint32_t>(b.serialnumber));
    put_u32(p + 8, static_cast<std::uint32_t>(b.camera_variant));
    const std::uint32_t timing[8] = {
        b.reboot_prewait,      b.reconnect_timeout,  b.open_timeout,         b.close_timeout,
        b.flash_write_timeout, b.flash_read_timeout, b.eeprom_write_timeout, b.eeprom_read_timeout};
    for (int i = 0; i < 8; ++i)
        put_u32(p + 12 + 4 * i, timing[i]);
    for (std::size_t i = 0; i < kMaxCamTypes; ++i) {
        put_u16(p + 44 + 4 * i, b.cam_types[i].camtype);
        put_u16(p + 46 + 4 * i, b.cam_types[i].subtype);
    }
    for (std::size_t i = 0; i < kMaxPacketDevices; ++i)
        put_u64(p + 108 + 8 * i, static_cast<std::uint64_t>(b.entry_pos[i]));
    for (std::size_t i = 0; i < kMaxPacketDevices; ++i)
        encode(b.camdev[i], std::span<std::uint8_t, kCamDevDescSize>(p + 620 + kCamDevDescSize * i,
                                                                     kCamDevDescSize));
    for (std::size_t i = 0; i < kMaxPacketDevices; ++i) {
        const CamVersionLimits& l = b.camversion_list[i];
        std::uint8_t* q = p + 5996 + 12 * i;
        put_u16(q, l.min_version_up);
        put_u16(q + 2, l.max_version_up);
        put_u16(q + 4, l.min_version_down);
        put_u16(q + 6, l.max_version_down);
        put_u16(q + 8, l.min_variant);
        put_u16(q + 10, l.max_variant);
    }
    std::memcpy(p + 6764, b.infotxt, kInfoTextSize);
    // The last info byte always terminates, whatever the caller left there.
    p[6764 + kInfoTextSize - 1] = 0;
}

FHext decode_fhext(std::span<const std::uint8_t, kFHextSize> in) {
    const std::uint8_t* p = in.data();
    FHext b;
    b.device_count = get_u32(p);
    // Decoding reverses the cast, so 0xFFFFFFFF reads back as -1, the "any camera" value.
    b.serialnumber = static_cast<std::int32_t>(get_u32(p + 4));
    b.camera_variant = static_cast<std::int32_t>(get_u32(p + 8));
    std::uint32_t* timing[8] = {&b.reboot_prewait,       &b.reconnect_timeout,
                                &b.open_timeout,         &b.close_timeout,
                                &b.flash_write_timeout,  &b.flash_read_timeout,
                                &b.eeprom_write_timeout, &b.eeprom_read_timeout};
    for (int i = 0; i < 8; ++i)
        *timing[i] = get_u32(p + 12 + 4 * i);
    for (std::size_t i = 0; i < kMaxCamTypes; ++i) {
        b.cam_types[i].camtype = get_u16(p + 44 + 4 * i);
        b.cam_types[i].subtype = get_u16(p + 46 + 4 * i);
    }
    for (std::size_t i = 0; i < kMaxPacketDevices; ++i)
        b.entry_pos[i] = static_cast<std::int64_t>(get_u64(p + 108 + 8 * i));
    for (std::size_t i = 0; i < kMaxPacketDevices; ++i)
        b.camdev[i] = decode_camdev(std::span<const std::uint8_t, kCamDevDescSize>(
            p + 620 + kCamDevDescSize * i, kCamDevDescSize));
    for (std::size_t i = 0; i < kMaxPacketDevices; ++i) {
        CamVersionLimits& l = b.camversion_list[i];
        const std::uint8_t* q = p + 5996 + 12 * i;
        l.min_version_up = get_u16(q);
        l.max_version_up = get_u16(q + 2);
        l.min_version_down = get_u16(q + 4);
        l.max_version_down = get_u16(q + 6);
        l.min_variant = get_u16(q + 8);
        l.max_variant = get_u16(q + 10);
    }
    std::memcpy(b.infotxt, p + 6764, kInfoTextSize);
    // A file may leave the text unterminated; readers rely on the terminator.
    b.infotxt[kInfoTextSize - 1] = 0;
    return b;
}

void encode(const IF_FHext& b, std::span<std::uint8_t, kIFHextSize> out) {
    std::uint8_t* p = out.data();
    // Each descriptor is 2 + 2 + 5 x 4 = 24 bytes in a 32-byte slot, and the eight slots end at 8
    // + 256 = 264. The fill keeps descriptor bytes 24-31 and block bytes 264-271 at 0xFF.
    std::memset(p, 0xFF, kIFHextSize);
    put_u32(p, b.ifdesc_count);
    put_u32(p + 4, static_cast<std::uint32_t>(b.serialnumber));
    for (std::size_t i = 0; i < kMaxIfDesc; ++i) {
        const PacketIfDesc& d = b.ifdesc[i];
        std::uint8_t* q = p + 8 + kPacketIfDescSize * i;
        put_u16(q, d.interfacetype);
        put_u16(q + 2, d.boardtype);
        put_u32(q + 4, d.boardmask);
        put_u32(q + 8, d.AuxBoardNumFlag);
        put_u32(q + 12, d.OpenStructVal);
        put_u32(q + 16, d.Flag_AND_mask);
        put_u32(q + 20, d.Flag_OR_mask);
    }
}

IF_FHext decode_if_fhext(std::span<const std::uint8_t, kIFHextSize> in) {
    const std::uint8_t* p = in.data();
    IF_FHext b;
    b.ifdesc_count = get_u32(p);
    b.serialnumber = static_cast<std::int32_t>(get_u32(p + 4));
    for (std::size_t i = 0; i < kMaxIfDesc; ++i) {
        PacketIfDesc& d = b.ifdesc[i];
        // Only the first 24 bytes of each 32-byte slot and the first 264 bytes of the block are
        // read; the rest is ignored.
        const std::uint8_t* q = p + 8 + kPacketIfDescSize * i;
        d.interfacetype = get_u16(q);
        d.boardtype = get_u16(q + 2);
        d.boardmask = get_u32(q + 4);
        d.AuxBoardNumFlag = get_u32(q + 8);
        d.OpenStructVal = get_u32(q + 12);
        d.Flag_AND_mask = get_u32(q + 16);
        d.Flag_OR_mask = get_u32(q + 20);
    }
    return b;
}

} // namespace packet
} // namespace qvr
