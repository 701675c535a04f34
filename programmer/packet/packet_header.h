// The text header of a packet file: magic, format version and data offset.
#pragma once

#include <cstdint>
#include <span>

#include "programmer/packet/packet_types.h"

namespace qvr::packet {

struct PacketHeader {
    std::uint32_t version = 0;      // 100 x major + minor; 0 without " V"
    std::uint64_t data_offset = 23; // file offset of the first entry
};

enum class HeaderParse {
    ok,
    bad_magic,  // does not begin with "QVR Binary Update File"
    bad_number, // " V" or " O:" present but no digits after it
};

/// Reads the first 100 bytes of a packet as text up to their first zero byte.
///
/// The format version is 100 x M + m, M read from characters 24-25 and m
/// from characters 27-28 (blanks skipped, stopping at a non-digit), when
/// characters 22-23 are " V" and the text is longer than 27 characters. From
/// version 2.00 on, " O:" at characters 28-30 introduces the data offset
/// (blanks skipped, at most 20 digits); without it the offset is 23.
///
/// A " V" or " O:" field without digits cannot say which layout follows, so
/// the header is refused (bad_number) rather than read as version or offset
/// 0, which would pick the format 0 layout or put the first entry on the
/// magic text. An offset that does not fit 64 bits is refused the same way.
HeaderParse parse_packet_header(std::span<const std::uint8_t, kPacketHeaderProbe> head,
                                PacketHeader* out);

} // namespace qvr::packet
