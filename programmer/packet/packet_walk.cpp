#include "programmer/packet/packet_walk.h"

#include <algorithm>
#include <cstring>

#include "programmer/packet/byte_sum.h"

namespace qvr::packet {

namespace {

// Large enough for few reads, small enough to stay in the processor's cache
// between the copy and the sum (measured with bench/programmer/packet_bench).
constexpr std::size_t kStreamChunk = 512 * 1024;

/// Sequential reader of the byte range [from, to) of a packet that keeps the
/// packet checksum of everything it passed.
class SummingStream {
public:
    SummingStream(ByteSource& src, std::uint64_t from, std::uint64_t to, std::uint32_t start_sum)
        : src_(src), pos_(from), end_(std::max(from, to)), sum_(start_sum),
          cap_(static_cast<std::size_t>(std::clamp<std::uint64_t>(end_ - pos_, 1, kStreamChunk))),
          buf_(new std::uint8_t[cap_]) {}

    /// Takes up to n bytes (into dst unless null); fewer only at the range end
    /// or after a read failure.
    std::uint64_t take(std::uint8_t* dst, std::uint64_t n) {
        std::uint64_t done = 0;
        while (done < n) {
            if (head_ == tail_ && !fill())
                break;
            const std::size_t k =
                static_cast<std::size_t>(std::min<std::uint64_t>(n - done, tail_ - head_));
            const std::uint8_t* p = buf_.get() + head_;
            sum_ = add_bytes(sum_, std::span<const std::uint8_t>(p, k));
            if (dst)
                std::memcpy(dst + done, p, k);
            head_ += k;
            done += k;
        }
        return done;
    }
    std::uint32_t sum() const { return sum_; }
    bool failed() const { return failed_; }

private:
    bool fill() {
        if (failed_ || pos_ >= end_)
            return false;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(cap_, end_ - pos_));
        // The source may not shrink under us: a short read is a read failure.
        if (!src_.read_exact_at(pos_, buf_.get(), want)) {
            failed_ = true;
            return false;
        }
        head_ = 0;
        tail_ = want;
        pos_ += want;
        return true;
    }

    ByteSource& src_;
    std::uint64_t pos_;
    std::uint64_t end_;
    std::uint32_t sum_;
    std::size_t cap_;                     // a small packet gets a small buffer
    std::unique_ptr<std::uint8_t[]> buf_; // not cleared: only what was read is looked at
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    bool failed_ = false;
};

PacketEntryHeader decode_header(const std::uint8_t* raw, std::size_t size) {
    return size == kEntryHeaderSize
               ? decode_entry_header(
                     std::span<const std::uint8_t, kEntryHeaderSize>(raw, kEntryHeaderSize))
               : decode_entry_header_v0(
                     std::span<const std::uint8_t, kEntryHeaderSizeV0>(raw, kEntryHeaderSizeV0));
}

} // namespace

PacketScan scan_packet(ByteSource& src, bool v2_only, std::span<const CamDevDesc> table) {
    PacketScan scan;
    std::uint8_t head[kPacketHeaderProbe];
    if (!src.read_exact_at(0, head, sizeof head)) {
        scan.result = PacketScan::kHeaderUnreadable;
        return scan;
    }
    PacketHeader h;
    if (parse_packet_header(std::span<const std::uint8_t, kPacketHeaderProbe>(head), &h) !=
        HeaderParse::ok) {
        scan.result = PacketScan::kBadMagic;
        return scan;
    }

    PacketLayout& layout = scan.layout;
    layout.version = h.version;
    layout.data_offset = h.data_offset;
    if (h.version == 0) {
        layout.header_size = kEntryHeaderSizeV0;
        layout.data_offset = kPacketDataOffsetV0;
        layout.start_sum = add_bytes(0, std::span<const std::uint8_t>(head, kPacketDataOffsetV0));
        layout.padded = false;
    } else if (h.version <= 108) {
        layout.data_offset = kPacketDataOffsetV1;
    } else if (h.version < 200) {
        layout.known = false;
    }
    if (v2_only && h.version < 200 && layout.known) {
        scan.result = PacketScan::kOldFormat;
        return scan;
    }
    const bool v2 = h.version >= 200;
    const std::size_t hdr_size = layout.header_size;

    // End marker: the last header-sized block of the source.
    const auto size = src.size();
    if (!size) {
        scan.result = PacketScan::kUnreadable;
        return scan;
    }
    const std::uint64_t end_pos = *size - hdr_size; // size >= 100 > hdr_size
    PacketEntryHeader marker;
    {
        std::uint8_t raw[kEntryHeaderSize] = {};
        if (!src.read_exact_at(end_pos, raw, hdr_size)) {
            scan.result = PacketScan::kUnreadable;
            return scan;
        }
        marker = decode_header(raw, hdr_size);
    }
    if (!layout.known || marker.type != PACKET_END_MARKER) {
        scan.result = PacketScan::kWrongLastEntry;
        return scan;
    }

    // One pass over the source does both checks: the walk interprets the
    // bytes as they stream past, the stream sums every byte up to the end
    // marker. Memory use does not depend on the packet size.
    SummingStream s(src, layout.data_offset, end_pos, layout.start_sum);
    std::vector<WalkEvent>& events = scan.events;
    std::uint32_t limit = kPacketEntrySlots;
    std::uint32_t index = 0;
    std::uint64_t pos = layout.data_offset;
    bool overrun = layout.data_offset > end_pos;
    bool stopped = false; // by an event that ends the replay anyway
    PacketEntryHeader last = marker;
    std::uint32_t walk_sum = layout.start_sum;
    for (; !overrun && !stopped; ++index) {
        walk_sum = s.sum();
        if (index > limit)
            break; // the entry limit ends the walk before the end marker
        if (pos == end_pos) {
            last = marker;
            break;
        }
        if (end_pos - pos < hdr_size) {
            overrun = true;
            break;
        }
        std::uint8_t raw[kEntryHeaderSize] = {};
        if (s.take(raw, hdr_size) != hdr_size) {
            overrun = true;
            break;
        }
        const PacketEntryHeader eh = decode_header(raw, hdr_size);
        pos += hdr_size;
        last = eh;
        if (eh.type == PACKET_END_MARKER)
            break; // an end marker before the last one ends the walk
        WalkEvent ev{};
        ev.index = index;
        ev.header = eh;
        if (eh.type == IFSTRUCT_NUM_FH_EXT || eh.type == DEVICE_NUM_FH_EXT) {
            const bool dev = eh.type == DEVICE_NUM_FH_EXT;
            const std::size_t body_size = dev ? kFHextSize : kIFHextSize;
            // Other readers skip blocks by their length field: a block whose
            // length is not its size would make them walk a different layout.
            if (eh.length != body_size) {
                ev.kind = WalkEvent::kBadBlockLength;
                events.push_back(std::move(ev));
                stopped = true;
                break;
            }
            if (end_pos - pos < body_size) {
                overrun = true;
                break;
            }
            std::vector<std::uint8_t> body(body_size);
            if (s.take(body.data(), body_size) != body_size) {
                overrun = true;
                break;
            }
            pos += body_size;
            if (dev) {
                ev.kind = WalkEvent::kDevBlock;
                ev.fh = std::make_unique<FHext>(decode_fhext(
                    std::span<const std::uint8_t, kFHextSize>(body.data(), kFHextSize)));
                ev.serial = ev.fh->serialnumber;
                const std::uint32_t count = ev.fh->device_count;
                events.push_back(std::move(ev));
                // There is room for 30 images next to the two blocks.
                if (count > kMaxImagesPerPacket) {
                    WalkEvent too_many{};
                    too_many.kind = WalkEvent::kTooManyImages;
                    too_many.index = count;
                    events.push_back(std::move(too_many));
                    stopped = true;
                    break;
                }
                limit = count + 1;
            } else {
                ev.kind = WalkEvent::kIfBlock;
                ev.serial = decode_if_fhext(std::span<const std::uint8_t, kIFHextSize>(body.data(),
                                                                                       kIFHextSize))
                                .serialnumber;
                if (!events.empty() && events.back().kind == WalkEvent::kIfBlock) {
                    events.back().serial = ev.serial;
                    ++events.back().repeat;
                } else {
                    events.push_back(std::move(ev));
                }
                ++limit;
            }
            continue;
        }
        // Image entry.
        if (index >= kPacketEntrySlots) {
            ev.kind = WalkEvent::kTooManyImages;
            events.push_back(std::move(ev));
            stopped = true;
            break;
        }
        if (!v2) {
            // Older layouts name the device by its table index and give the
            // start offset in its buffer; both must fit the device table.
            if (eh.type >= table.size() || eh.type >= kMaxBufferDevices) {
                ev.kind = WalkEvent::kUnknownDevice;
                events.push_back(std::move(ev));
                stopped = true;
                break;
            }
            if (eh.start_addr > table[eh.type].end_addr) {
                ev.kind = WalkEvent::kBadStart;
                events.push_back(std::move(ev));
                stopped = true;
                break;
            }
        }
        const std::uint64_t span_len =
            static_cast<std::uint64_t>(eh.length) + (layout.padded ? padding_of(eh.length) : 0);
        if (end_pos - pos < span_len) {
            overrun = true;
            break;
        }
        ev.kind = WalkEvent::kImage;
        ev.body_offset = pos;
        events.push_back(std::move(ev));
        if (s.take(nullptr, span_len) != span_len) {
            overrun = true;
            break;
        }
        pos += span_len;
    }

    // First check: the sum of every byte up to the end marker.
    s.take(nullptr, UINT64_MAX);
    if (s.failed()) {
        scan.result = PacketScan::kUnreadable;
        return scan;
    }
    if (s.sum() != marker.length) {
        scan.result = PacketScan::kChecksum;
        return scan;
    }
    scan.result = PacketScan::kWalked;
    // An entry that reaches past the end marker, or a walk that ends before
    // it, cannot add up to the end marker's sum.
    scan.complete = !overrun && walk_sum == last.length;
    return scan;
}

V2Header read_v2_header(ByteSource& src, PacketHeader* header) {
    std::uint8_t head[kPacketHeaderProbe];
    if (!src.read_exact_at(0, head, sizeof head))
        return V2Header::kUnreadable;
    if (parse_packet_header(std::span<const std::uint8_t, kPacketHeaderProbe>(head), header) !=
        HeaderParse::ok)
        return V2Header::kBadMagic;
    if (header->version == 0)
        return V2Header::kVersion0;
    if (header->version < 200)
        return V2Header::kVersion1;
    return V2Header::kOk;
}

bool EntryWalker::next(PacketEntryHeader* h, ErrorWord* err) {
    if (count_ >= kPacketEntrySlots)
        return false;
    std::uint8_t raw[kEntryHeaderSize];
    if (!src_.read_exact_at(pos_, raw, sizeof raw)) {
        *err = QVR_PROG_FILE_READ;
        return false;
    }
    *h = decode_entry_header(std::span<const std::uint8_t, kEntryHeaderSize>(raw));
    if (h->type == PACKET_END_MARKER)
        return false;
    ++count_;
    body_ = pos_ + kEntryHeaderSize;
    pos_ = body_ + h->length + padding_of(h->length);
    return true;
}

bool EntryWalker::read_body(std::uint8_t* dst, std::size_t n) {
    return src_.read_exact_at(body_, dst, n);
}

bool EntryWalker::read_fhext(FHext* fh) {
    std::vector<std::uint8_t> body(kFHextSize);
    if (!read_body(body.data(), body.size()))
        return false;
    *fh = decode_fhext(std::span<const std::uint8_t, kFHextSize>(body.data(), kFHextSize));
    return true;
}

bool EntryWalker::read_if_fhext(IF_FHext* iff) {
    std::uint8_t body[kIFHextSize];
    if (!read_body(body, sizeof body))
        return false;
    *iff = decode_if_fhext(std::span<const std::uint8_t, kIFHextSize>(body));
    return true;
}

} // namespace qvr::packet
