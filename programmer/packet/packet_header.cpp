/*
 * Reads the fixed-position text header of a packet. The probe bytes are cut at their first zero
 * byte and checked against the magic. An optional version field is then read, and from version 200
 * on an optional offset field, both at fixed character positions. *out is written only when every
 * field that is present parses, so a refused header leaves it untouched.
 */
#include "programmer/packet/packet_header.h"

#include <cstring>

#include "common/number.h"
#include <string_view>

namespace qvr::packet {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

/// Unsigned decimal number in `field`: leading blanks skipped, at most
/// max_digits digits, stopping at the first non-digit. False without digits
/// or when the value does not fit 64 bits.
bool read_decimal(std::string_view field, std::size_t max_digits, std::uint64_t* value) {
    std::size_t i = 0;
    while (i < field.size() && is_blank(field[i]))
        ++i;
    // The substr limits the digits scanned: with max_digits 2 and a field of "123", only "12" is
    // scanned.
    const NumberScan n = scan_uint(field.substr(i, max_digits), 10);
    if (n.used == 0 || n.overflow)
        return false;
    *value = n.value;
    return true;
}

// string_view::substr throws when pos is past the end; this returns an empty view instead, so on a
// short header the field read fails rather than throwing.
std::string_view sub(std::string_view text, std::size_t pos, std::size_t n) {
    return pos < text.size() ? text.substr(pos, n) : std::string_view();
}

} // namespace

HeaderParse parse_packet_header(std::span<const std::uint8_t, kPacketHeaderProbe> head,
                                PacketHeader* out) {
    const char* chars = reinterpret_cast<const char*>(head.data());
    const auto* zero = static_cast<const char*>(std::memchr(chars, 0, head.size()));
    const std::string_view text(chars, zero ? static_cast<std::size_t>(zero - chars) : head.size());

    if (text.substr(0, kPacketMagic.size()) != kPacketMagic)
        return HeaderParse::bad_magic;

    PacketHeader h;
    if (text.size() > 27 && text.substr(22, 2) == " V") {
        std::uint64_t major = 0;
        std::uint64_t minor = 0;
        if (!read_decimal(sub(text, 24, 2), 2, &major) ||
            !read_decimal(sub(text, 27, 2), 2, &minor))
            return HeaderParse::bad_number;
        // For example, characters 24-25 "1 " and 27-28 "05" give 100 x 1 + 5 = 105.
        h.version = static_cast<std::uint32_t>(100 * major + minor);
    }
    h.data_offset = kPacketDataOffsetV0;
    // Below version 200, or without " O:", the offset stays at 23 whatever the version.
    if (h.version >= 200 && sub(text, 28, 3) == " O:") {
        if (!read_decimal(sub(text, 31, std::string_view::npos), 20, &h.data_offset))
            return HeaderParse::bad_number;
    }
    *out = h;
    return HeaderParse::ok;
}

} // namespace qvr::packet
