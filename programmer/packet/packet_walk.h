// Walking the entries of a packet: the pure part of the packet readers. They
// take a byte source and give back what they found; logging, the gate and
// the camera checks stay with CProgrammerPacket, whose operations sit on top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/qvr_error.h"
#include "programmer/packet/byte_source.h"
#include "programmer/packet/packet_header.h"
#include "programmer/packet/packet_types.h"

namespace qvr::packet {

/// Entry slots of a checked packet; the two extension blocks take two.
inline constexpr std::uint32_t kPacketEntrySlots = 32;
inline constexpr std::uint32_t kMaxImagesPerPacket = kPacketEntrySlots - 2;
/// Devices of the engine's table that have device buffers and tasks.
inline constexpr std::uint32_t kMaxBufferDevices = 32;

/// The entry layout a header announces.
struct PacketLayout {
    std::uint32_t version = 0;                  // 100 x major + minor; 0 without " V"
    std::uint64_t data_offset = 0;              // file offset of the first entry
    std::size_t header_size = kEntryHeaderSize; // 24 in format 0
    bool padded = true;                         // bodies padded to 16 (not in format 0)
    std::uint32_t start_sum = 0;                // format 0 also sums file bytes 0 to 22
    bool known = true;                          // 1.09 to 1.99 never existed
};

/// One entry as the check met it, in file order.
struct WalkEvent {
    enum Kind {
        kIfBlock,
        kDevBlock,
        kImage,
        kTooManyImages,  // index: the device count or the entry index
        kBadBlockLength, // an extension block whose length is not its size
        kUnknownDevice,  // older layouts: an image for no device of the table
        kBadStart,       // older layouts: an image starting beyond its device
    };
    Kind kind = kImage;
    std::uint32_t index = 0;
    PacketEntryHeader header;
    std::uint64_t body_offset = 0;
    std::int32_t serial = -1;
    std::unique_ptr<FHext> fh;
    // Interface blocks in a row are one event: each only logs and sets the
    // serial number, and a file of nothing but interface blocks must not make
    // the list grow with the file.
    std::uint32_t repeat = 1;
};

/// What CheckPacketFile's reading found, stage by stage.
struct PacketScan {
    enum Result {
        kHeaderUnreadable, // fewer than 100 bytes
        kBadMagic,         // not a packet, or a " V"/" O:" field without digits
        kOldFormat,        // below 2.00 while only 2.xx is allowed
        kUnreadable,       // the size, the end marker or the entries
        kWrongLastEntry,   // the last header is not an end marker (or no layout)
        kChecksum,         // the sum of everything before the end marker
        kWalked,           // events hold the walk; complete tells the rest
    };
    Result result = kHeaderUnreadable;
    PacketLayout layout;
    std::vector<WalkEvent> events;
    /// The walk met the end marker with the sum it carries (an entry running
    /// past the end marker, or a walk stopped by the entry limit, does not).
    bool complete = false;
};

/// Reads the header, the end marker and, in one pass, sums every byte up to
/// the end marker while walking the entries. The older layouts name their
/// devices by the index into `table`.
PacketScan scan_packet(ByteSource& src, bool v2_only, std::span<const CamDevDesc> table);

/// The header of a format 2.00 reader (every reader but the check): the data
/// offset, or why there is none.
enum class V2Header { kOk, kUnreadable, kBadMagic, kVersion0, kVersion1 };
V2Header read_v2_header(ByteSource& src, PacketHeader* header);

/// Walks the entries of a format 2.00 packet: at most 32 headers, ending at
/// the end marker. Entries follow each other by their own length plus
/// padding, as the check walked them.
class EntryWalker {
public:
    EntryWalker(ByteSource& src, std::uint64_t data_offset) : src_(src), pos_(data_offset) {}

    /// The next header; false at the end, or on a read failure (*err set).
    bool next(PacketEntryHeader* h, ErrorWord* err);
    /// n bytes of the current entry's body.
    bool read_body(std::uint8_t* dst, std::size_t n);
    /// The current entry's body as a device or interface block.
    bool read_fhext(FHext* fh);
    bool read_if_fhext(IF_FHext* iff);

private:
    ByteSource& src_;
    std::uint64_t pos_;
    std::uint64_t body_ = 0;
    std::uint32_t count_ = 0;
};

} // namespace qvr::packet
