// Reading firmware packets: header, the streaming layout and checksum check,
// the camera constraints, devices, interface descriptors, info text and
// images; and the device buffers the images are loaded into.
#include "programmer/packet/CProgrammerPacket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "platform/file.h"
#include "platform/text.h"
#include "programmer/log/CProgrammerLog.h"
#include "programmer/packet/packet_header.h"
#include "programmer/packet/packet_io.h"

namespace qvr {

using namespace packet;
using platform::File;

namespace {

constexpr std::uint32_t kMaxImagesPerPacket = CProgrammerPacket::kEntrySlots - 2;

std::string path_of(const char16_t* p) {
    return p ? platform::utf16_to_utf8(std::u16string_view(p)) : std::string();
}
std::string path_of(const char* p) { return p ? std::string(p) : std::string(); }

/// A 16-byte name field as a terminated string (a full field has no terminator).
struct NameText {
    char text[kDevNameSize + 1];
    explicit NameText(const char (&field)[kDevNameSize]) {
        std::memcpy(text, field, kDevNameSize);
        text[kDevNameSize] = 0;
    }
};

/// Copies a 16-byte text field as a zero-terminated string: at most 15
/// characters, the rest zero, so every copy handed out is terminated.
void copy_text_field(char (&dst)[kDevNameSize], const char (&src)[kDevNameSize]) {
    std::size_t n = 0;
    while (n < kDevNameSize - 1 && src[n] != 0) ++n;
    std::memset(dst, 0, kDevNameSize);
    std::memcpy(dst, src, n);
}

/// Sequential reader of the byte range [from, to) of a packet that keeps the
/// packet checksum of everything it passed.
class SummingStream {
public:
    SummingStream(File& f, std::uint64_t from, std::uint64_t to, std::uint32_t start_sum)
        : file_(f), pos_(from), end_(std::max(from, to)), sum_(start_sum), buf_(256 * 1024) {
        if (!file_.seek(static_cast<std::int64_t>(from))) failed_ = true;
    }

    /// Takes up to n bytes (into dst unless null); fewer only at the range end
    /// or after a read failure.
    std::uint64_t take(std::uint8_t* dst, std::uint64_t n) {
        std::uint64_t done = 0;
        while (done < n) {
            if (head_ == tail_ && !fill()) break;
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, tail_ - head_));
            const std::uint8_t* src = buf_.data() + head_;
            sum_ = add_bytes(sum_, std::span<const std::uint8_t>(src, k));
            if (dst) std::memcpy(dst + done, src, k);
            head_ += k;
            done += k;
        }
        return done;
    }
    std::uint64_t position() const { return pos_ - (tail_ - head_); }
    std::uint32_t sum() const { return sum_; }
    bool failed() const { return failed_; }

private:
    bool fill() {
        if (failed_ || pos_ >= end_) return false;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), end_ - pos_));
        // The file may not shrink under us: a short read is a read failure.
        if (!file_.read_exact(buf_.data(), want)) {
            failed_ = true;
            return false;
        }
        head_ = 0;
        tail_ = want;
        pos_ += want;
        return true;
    }

    File& file_;
    std::uint64_t pos_;
    std::uint64_t end_;
    std::uint32_t sum_;
    std::vector<std::uint8_t> buf_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    bool failed_ = false;
};

/// Walks the entries of a format 2.00 packet for the readers other than
/// CheckPacketFile: at most 32 headers, ending at the end marker.
class EntryWalker {
public:
    EntryWalker(File& f, std::uint64_t data_offset) : file_(f), pos_(data_offset) {}

    /// Next header; false at the end (done) or on a read failure (*err set).
    bool next(PacketEntryHeader* h, ErrorWord* err) {
        if (count_ >= CProgrammerPacket::kEntrySlots) return false;
        std::uint8_t raw[kEntryHeaderSize];
        if (!file_.seek(static_cast<std::int64_t>(pos_)) || !file_.read_exact(raw, sizeof raw)) {
            *err = QVR_PROG_FILE_READ;
            return false;
        }
        *h = decode_entry_header(std::span<const std::uint8_t, kEntryHeaderSize>(raw));
        if (h->type == PACKET_END_MARKER) return false;
        ++count_;
        body_ = pos_ + kEntryHeaderSize;
        // Entries are laid out by their own length plus padding, exactly as
        // CheckPacketFile walked them.
        pos_ = body_ + h->length + padding_of(h->length);
        return true;
    }
    /// Reads n bytes of the current entry's body.
    bool read_body(std::uint8_t* dst, std::size_t n) {
        return file_.seek(static_cast<std::int64_t>(body_)).has_value() && file_.read_exact(dst, n);
    }

private:
    File& file_;
    std::uint64_t pos_;
    std::uint64_t body_ = 0;
    std::uint32_t count_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction, log, hooks

CProgrammerPacket::CProgrammerPacket() = default;
CProgrammerPacket::~CProgrammerPacket() {
    for (std::uint32_t d = 0; d < kMaxDevices; ++d) FreeDeviceBuffer(d);
}

void CProgrammerPacket::Log(std::uint32_t level, const char* fmt, ...) const {
    if (!m_log || !m_log->Enabled(level)) return;
    va_list ap;
    va_start(ap, fmt);
    LogV(level, fmt, ap);
    va_end(ap);
}

void CProgrammerPacket::LogV(std::uint32_t level, const char* fmt, va_list ap) const {
    if (!m_log || !m_log->Enabled(level)) return;
    char text[kLogMessageMax + 1];
    std::vsnprintf(text, sizeof text, fmt, ap);
    m_log->Write(level, "%s", text);
}

bool CProgrammerPacket::HasCamera() const { return false; }

ErrorWord CProgrammerPacket::GetCameraDeviceVersion(std::uint32_t /*dev*/, DeviceVersion* v) {
    if (v) {
        *v = DeviceVersion{};
        v->wVariant = 0xFFFF;
    }
    return QVR_PROG_NOT_ALLOWED;
}

ErrorWord CProgrammerPacket::QueryBootloader(int* in_boot) {
    if (in_boot) *in_boot = 0;
    return QVR_PROG_NOT_ALLOWED;
}

// ---------------------------------------------------------------------------
// Header

ErrorWord CProgrammerPacket::ReadPacketHeader(const char* log_name, File& f, PacketHeader* h) {
    std::uint8_t head[kPacketHeaderProbe];
    if (!f.read_exact(head, sizeof head)) {
        Log(kLogError, "%s read file failed", log_name);
        return QVR_PROG_FILE_READ;
    }
    if (parse_packet_header(std::span<const std::uint8_t, kPacketHeaderProbe>(head), h) !=
        HeaderParse::ok) {
        Log(kLogError, "%s unknown format found", log_name);
        return QVR_PROG_FILE_FORMAT;
    }
    return QVR_NOERROR;
}

ErrorWord CProgrammerPacket::OpenPacketV2(const char* open_name, const char* log_name,
                                         const std::string& path, File& f,
                                         std::uint64_t* data_offset) {
    f = File::open_read_shared(path);
    if (!f.valid()) {
        Log(kLogError, "%s open file %s failed", open_name, path.c_str());
        return QVR_PROG_FILE_OPEN;
    }
    Log(kLogInfo, "%s open file %s done", open_name, path.c_str());
    PacketHeader h;
    if (const ErrorWord err = ReadPacketHeader(log_name, f, &h)) return err;
    if (h.version == 0) {
        Log(kLogInfo, "%s file with format version 0", log_name);
        Log(kLogError, "%s only version 2.xx Files allowed", log_name);
        return QVR_PROG_FILE_VERSION;
    }
    if (h.version < 200) {
        Log(kLogInfo, "%s file with format version 1.99 or smaller", log_name);
        Log(kLogError, "%s only 2.xx Files allowed", log_name);
        return QVR_PROG_FILE_VERSION;
    }
    Log(kLogInfo, "%s file with format version 2.0 or greater", log_name);
    *data_offset = h.data_offset;
    return QVR_NOERROR;
}

// ---------------------------------------------------------------------------
// CheckPacketFile

namespace {

/// What the streaming pass found, replayed once the checksum is known to be
/// right (so a corrupt packet gives the checksum message and nothing else).
struct WalkEvent {
    enum Kind { kIfBlock, kDevBlock, kImage, kTooManyImages, kBadBlockLength, kUnknownDevice, kBadStart };
    Kind kind;
    std::uint32_t index = 0;
    PacketEntryHeader header;
    std::uint64_t body_offset = 0;
    std::int32_t serial = -1;
    std::unique_ptr<FHext> fh;
    // Interface blocks in a row are kept as one event: each only logs and
    // sets the serial number, and a file of nothing but interface blocks
    // must not make the list grow with the file.
    std::uint32_t repeat = 1;
};

}  // namespace

ErrorWord CProgrammerPacket::CheckPacketFile(const char16_t* path, std::uint32_t options) {
    return CheckPacketFile(path_of(path).c_str(), options);
}

ErrorWord CProgrammerPacket::CheckPacketFile(const char* path_in, std::uint32_t options) {
    packet_checked = false;
    // LoadPacketFW does not need the gate: slots left from an earlier packet
    // would make it read a failed file at that packet's offsets.
    for (auto& slot : entry_table) slot = EntrySlot{};
    const std::string path = path_of(path_in);
    File f = File::open_read_shared(path);
    if (!f.valid()) {
        Log(kLogError, "CheckPacketFile open file %s failed", path.c_str());
        return QVR_PROG_FILE_OPEN;
    }
    Log(kLogInfo, "CheckPacketFile open file %s done", path.c_str());

    std::uint8_t head[kPacketHeaderProbe];
    if (!f.read_exact(head, sizeof head)) {
        Log(kLogError, "CheckPacketFile read file failed");
        return QVR_PROG_FILE_READ;
    }
    PacketHeader h;
    if (parse_packet_header(std::span<const std::uint8_t, kPacketHeaderProbe>(head), &h) != HeaderParse::ok) {
        Log(kLogError, "CheckPacketFile unknown format found");
        return QVR_PROG_FILE_FORMAT;
    }

    std::size_t hdr_size = kEntryHeaderSize;
    std::uint64_t data_offset = h.data_offset;
    std::uint32_t start_sum = 0;
    bool padded = true;
    bool known_layout = true;
    if (h.version == 0) {
        Log(kLogInfo, "CheckPacketFile file with format version 0");
        if (options & CHECK_OPTION_V2_ONLY) {
            Log(kLogError, "CheckPacketFile only version 2.xx Files allowed");
            return QVR_PROG_FILE_VERSION;
        }
        hdr_size = kEntryHeaderSizeV0;
        data_offset = kPacketDataOffsetV0;
        start_sum = add_bytes(0, std::span<const std::uint8_t>(head, kPacketDataOffsetV0));
        padded = false;
    } else if (h.version <= 108) {
        Log(kLogInfo, "CheckPacketFile file with format version 1.08 or smaller");
        if (options & CHECK_OPTION_V2_ONLY) {
            Log(kLogError, "CheckPacketFile only 2.xx Files allowed");
            return QVR_PROG_FILE_VERSION;
        }
        data_offset = kPacketDataOffsetV1;
    } else if (h.version >= 200) {
        Log(kLogInfo, "CheckPacketFile file with format version 2.0");
    } else {
        // 1.09 to 1.99 never existed: no layout, so no end marker can be found.
        known_layout = false;
    }
    const bool v2 = h.version >= 200;

    // End marker: the last header-sized block of the file.
    const auto file_size = f.size();
    if (!file_size) {
        Log(kLogError, "CheckPacketFile read file failed");
        return QVR_PROG_FILE_READ;
    }
    const std::uint64_t end_pos = *file_size - hdr_size;  // file_size >= 100 > hdr_size
    PacketEntryHeader marker;
    {
        std::uint8_t raw[kEntryHeaderSize] = {};
        if (!f.seek(static_cast<std::int64_t>(end_pos)) || !f.read_exact(raw, hdr_size)) {
            Log(kLogError, "CheckPacketFile read file failed");
            return QVR_PROG_FILE_READ;
        }
        marker = decode_entry_header(std::span<const std::uint8_t, kEntryHeaderSize>(raw));
    }
    if (!known_layout || marker.type != PACKET_END_MARKER) {
        Log(kLogError, "Wrong last entry found in Packet file");
        return QVR_PROG_FILE_FORMAT;
    }

    // One pass over the file does both checks: the walk interprets the
    // bytes as they stream past, the stream sums every byte up to the end
    // marker. Memory use does not depend on the packet size.
    SummingStream s(f, data_offset, end_pos, start_sum);
    std::vector<WalkEvent> events;
    std::uint32_t limit = kEntrySlots;
    std::uint32_t index = 0;
    std::uint64_t pos = data_offset;
    bool overrun = data_offset > end_pos;
    bool stopped = false;  // by an event that ends the replay anyway
    PacketEntryHeader last = marker;
    std::uint32_t walk_sum = start_sum;
    for (; !overrun && !stopped; ++index) {
        walk_sum = s.sum();
        if (index > limit) break;  // the entry limit ends the walk before the end marker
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
        const PacketEntryHeader eh =
            hdr_size == kEntryHeaderSize
                ? decode_entry_header(std::span<const std::uint8_t, kEntryHeaderSize>(raw))
                : decode_entry_header_v0(std::span<const std::uint8_t, kEntryHeaderSizeV0>(raw, kEntryHeaderSizeV0));
        pos += hdr_size;
        if (eh.type == PACKET_END_MARKER) {  // an end marker before the last one ends the walk
            last = eh;
            break;
        }
        last = eh;
        WalkEvent ev{};
        ev.index = index;
        ev.header = eh;
        if (eh.type == IFSTRUCT_NUM_FH_EXT || eh.type == DEVICE_NUM_FH_EXT) {
            const bool dev = eh.type == DEVICE_NUM_FH_EXT;
            const std::size_t size = dev ? kFHextSize : kIFHextSize;
            // Other readers skip blocks by their length field: a block whose
            // length is not its size would make them walk a different layout.
            if (eh.length != size) {
                ev.kind = WalkEvent::kBadBlockLength;
                events.push_back(std::move(ev));
                stopped = true;
                break;
            }
            if (end_pos - pos < size) {
                overrun = true;
                break;
            }
            std::vector<std::uint8_t> body(size);
            if (s.take(body.data(), size) != size) {
                overrun = true;
                break;
            }
            pos += size;
            if (dev) {
                ev.kind = WalkEvent::kDevBlock;
                ev.fh = std::make_unique<FHext>(decode_fhext(std::span<const std::uint8_t, kFHextSize>(body.data(), kFHextSize)));
                ev.serial = ev.fh->serialnumber;
                const std::uint32_t count = ev.fh->device_count;
                events.push_back(std::move(ev));
                // entry_table has room for 30 images next to the two blocks.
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
                ev.serial = decode_if_fhext(std::span<const std::uint8_t, kIFHextSize>(body.data(), kIFHextSize)).serialnumber;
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
        if (index >= kEntrySlots) {
            ev.kind = WalkEvent::kTooManyImages;
            ev.index = index;
            events.push_back(std::move(ev));
            stopped = true;
            break;
        }
        if (!v2) {
            // Older layouts name the device by its table index and give the
            // start offset in its buffer; both must fit the device table.
            const CamDevDesc* d = GetDeviceDesc(eh.type);
            if (!d || eh.type >= kMaxDevices) {
                ev.kind = WalkEvent::kUnknownDevice;
                events.push_back(std::move(ev));
                stopped = true;
                break;
            }
            if (eh.start_addr > d->end_addr) {
                ev.kind = WalkEvent::kBadStart;
                events.push_back(std::move(ev));
                stopped = true;
                break;
            }
        }
        const std::uint64_t span_len = static_cast<std::uint64_t>(eh.length) + (padded ? padding_of(eh.length) : 0);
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
        Log(kLogError, "CheckPacketFile read file failed");
        return QVR_PROG_FILE_READ;
    }
    if (s.sum() != marker.length) {
        Log(kLogError, "Wrong checksum found in Packet file");
        return QVR_PROG_FILE_CHECKSUM;
    }

    // Second check: the walk in entry order, with the option checks.
    for (const WalkEvent& ev : events) {
        switch (ev.kind) {
        case WalkEvent::kIfBlock:
            for (std::uint32_t i = 0; i < ev.repeat; ++i)
                Log(kLogInfo, "CheckPacketFile device IFSTRUCT_NUM_FH_EXT found");
            packet_serial = ev.serial;
            break;
        case WalkEvent::kDevBlock: {
            Log(kLogInfo, "CheckPacketFile device DEVICE_NUM_FH_EXT found");
            packet_serial = ev.serial;
            if (const ErrorWord err = CheckOptions(*ev.fh, options)) return err;
            break;
        }
        case WalkEvent::kImage: {
            EntrySlot& slot = entry_table[ev.index];
            slot.used = true;
            slot.version = ev.header.version;
            slot.body_offset = static_cast<std::int64_t>(ev.body_offset);
            slot.length = ev.header.length;
            if (v2) {
                slot.DevCode = ev.header.type;
                slot.start_offset = 0;
            } else {
                slot.DevCode = device_table[ev.header.type].DevCode;
                slot.start_offset = ev.header.start_addr;
            }
            break;
        }
        case WalkEvent::kTooManyImages:
            Log(kLogError, "CheckPacketFile %u image entries, at most %u are allowed", ev.index,
                kMaxImagesPerPacket);
            return QVR_PROG_FILE_FORMAT;
        case WalkEvent::kBadBlockLength:
            Log(kLogError, "CheckPacketFile extension block 0x%08x with wrong length %u", ev.header.type,
                ev.header.length);
            return QVR_PROG_FILE_FORMAT;
        case WalkEvent::kUnknownDevice:
            Log(kLogError, "CheckPacketFile image entry %u for device %u not in the device table", ev.index,
                ev.header.type);
            return QVR_PROG_FILE_FORMAT;
        case WalkEvent::kBadStart:
            Log(kLogError, "CheckPacketFile image entry %u starts at 0x%x beyond its device", ev.index,
                ev.header.start_addr);
            return QVR_PROG_FILE_FORMAT;
        }
    }
    // An entry that reaches past the end marker, or a walk that ends before
    // it, cannot add up to the end marker's sum.
    if (overrun || walk_sum != last.length) {
        Log(kLogError, "Wrong checksum found in Packet file");
        return QVR_PROG_FILE_CHECKSUM;
    }
    packet_checked = true;
    return QVR_NOERROR;
}

ErrorWord CProgrammerPacket::CheckOptions(const FHext& fh, std::uint32_t options) {
    const std::uint32_t count = std::min<std::uint32_t>(fh.device_count, kMaxPacketDevices);
    if (options & CHECK_OPTION_DEVCODE) {
        Log(kLogInfo, "CheckPacketFile check for matching DevCode's");
        std::uint32_t matches = 0;
        for (std::uint32_t i = 0; i < count; ++i)
            for (const CamDevDesc& d : device_table)
                if (d.DevCode == fh.camdev[i].DevCode) ++matches;
        if (matches == 0) {
            Log(kLogError, "No matching DevCode found in Packet file");
            return QVR_ERROR_PROG_DEVCODE_MISSING;
        }
        if (matches != fh.device_count) {
            Log(kLogError, "Not enough matching DevCodes found in Packet file");
            return QVR_ERROR_PROG_DEVCODE_MISSING;
        }
    }
    if (!HasCamera() || !(options & CHECK_OPTION_CAMERA)) return QVR_NOERROR;

    Log(kLogInfo, "CheckPacketFile camera connected & CHECK_OPTION_CAMERA check packet constraints");
    if (fh.camera_variant == -1) {
        Log(kLogDetail, "CheckPacketFile no camera variant check");
    } else if (fh.camera_variant != static_cast<std::int32_t>(cam_variant)) {
        Log(kLogError, "CheckPacketFile camera variant 0x%04x not supported", cam_variant);
        return QVR_ERROR_PROG_CAMERA_VARIANT;
    } else {
        Log(kLogDetail, "CheckPacketFile overall camera variant ok");
    }
    if (fh.serialnumber == -1) {
        Log(kLogDetail, "CheckPacketFile no camera serialnumber check");
    } else if (fh.serialnumber != static_cast<std::int32_t>(cam_serial)) {
        Log(kLogError, "CheckPacketFile camera serialnumber %d not supported", static_cast<int>(cam_serial));
        return QVR_ERROR_PROG_CAMERA_SERIAL;
    } else {
        Log(kLogDetail, "CheckPacketFile camera serialnumber ok %d", static_cast<int>(cam_serial));
    }
    if (options & CHECK_OPTION_CAMTYPE) {
        Log(kLogInfo, "CheckPacketFile check for matching camtype's");
        bool pass = false;
        for (const CamTypePair& p : fh.cam_types) {
            if (p.camtype == kUnset16) continue;
            if (p.camtype == cam_type && p.subtype == kUnset16) {
                Log(kLogInfo, "CheckPacketFile matching camtype found, no subtyp check");
                pass = true;
                break;
            }
            if (p.camtype == cam_type && p.subtype == cam_subtype) {
                Log(kLogInfo, "CheckPacketFile matching camtype + subtype found");
                pass = true;
                break;
            }
            Log(kLogDetail, "CheckPacketFile no camtype check");
        }
        if (!pass) {
            Log(kLogError, "CheckPacketFile camera connected camtyp 0x%04x, subtyp 0x%04x not found in packet",
                cam_type, cam_subtype);
            return QVR_ERROR_PROG_CAMERA_TYPE;
        }
    }
    if (options & CHECK_OPTION_VERSION) {
        Log(kLogInfo, "CheckPacketFile check for firmware version range");
        ErrorWord result = QVR_NOERROR;
        for (std::uint32_t i = 0; i < count; ++i) {
            for (std::uint32_t k = 0; k < device_table.size() && k < kMaxPacketDevices; ++k) {
                if (device_table[k].DevCode != fh.camdev[i].DevCode) continue;
                DeviceVersion v;
                if (GetCameraDeviceVersion(k, &v) != QVR_NOERROR) continue;
                const std::uint16_t V = version_number(v);
                const std::uint16_t W = v.wVariant;
                const CamVersionLimits& l = fh.camversion_list[k];
                const char* fail = nullptr;
                if (l.min_version_up != kUnset16 && V < l.min_version_up)
                    fail = "CheckPacketFile camera version device %d to low to upgrade";
                else if (l.max_version_up != kUnset16 && V > l.max_version_up)
                    fail = "CheckPacketFile camera version device %d to high to upgrade";
                else if (l.min_version_down != kUnset16 && V < l.min_version_down)
                    fail = "CheckPacketFile camera version device %d to low to downgrade";
                else if (l.max_version_down != kUnset16 && V > l.max_version_down)
                    fail = "CheckPacketFile camera version device %d to high to downgrade";
                else if (l.min_variant != kUnset16 && W < l.min_variant)
                    fail = "CheckPacketFile camera variant device %d to low";
                else if (l.max_variant != kUnset16 && W > l.max_variant)
                    fail = "CheckPacketFile camera variant device %d to high";
                if (fail) {
                    Log(kLogError, fail, static_cast<int>(k));
                    result = QVR_ERROR_PROG_CAMERA_VERSION;
                }
            }
        }
        if (result) return result;
    }
    return QVR_NOERROR;
}

// ---------------------------------------------------------------------------
// CheckPacketFileCam

ErrorWord CProgrammerPacket::CheckPacketFileCam(const char16_t* path) {
    return CheckPacketFileCam(path_of(path).c_str());
}

ErrorWord CProgrammerPacket::CheckPacketFileCam(const char* path_in) {
    if (!packet_checked) {
        Log(kLogError, "CheckPacketFileCam consistence of file must be checked before");
        return QVR_PROG_NOT_ALLOWED;
    }
    if (!HasCamera()) {
        Log(kLogError, "CheckPacketFileCam no camera connected");
        return QVR_PROG_NOT_ALLOWED;
    }
    File f;
    std::uint64_t data_offset = 0;
    if (const ErrorWord err =
            OpenPacketV2("CheckPacketFileCam", "CheckPacketFileCam", path_of(path_in), f, &data_offset))
        return err;

    EntryWalker walk(f, data_offset);
    PacketEntryHeader eh;
    ErrorWord err = QVR_NOERROR;
    std::vector<std::uint8_t> body(kFHextSize);
    while (walk.next(&eh, &err)) {
        if (eh.type != DEVICE_NUM_FH_EXT) continue;
        Log(kLogInfo, "CheckPacketFileCam device DEVICE_NUM_FH_EXT found");
        Log(kLogInfo, "CheckPacketFileCam camera connected check packet constraints");
        if (!walk.read_body(body.data(), kFHextSize)) return QVR_PROG_FILE_READ;
        const FHext fh = decode_fhext(std::span<const std::uint8_t, kFHextSize>(body.data(), kFHextSize));
        packet_serial = fh.serialnumber;

        if (fh.serialnumber != -1 && fh.serialnumber != static_cast<std::int32_t>(cam_serial)) {
            Log(kLogError, "CheckPacketFileCam serialnumber %d: camera serialnumber %d not supported",
                fh.serialnumber, static_cast<int>(cam_serial));
            return QVR_ERROR_PROG_CAMERA_SERIAL;
        }

        Log(kLogInfo, "CheckPacketFileCam check for matching camtype's");
        bool pass = fh.cam_types[0].camtype == kUnset16;  // an empty list accepts every camera
        for (const CamTypePair& p : fh.cam_types) {
            if (p.camtype == kUnset16) break;
            if (p.camtype == cam_type && (p.subtype == kUnset16 || p.subtype == cam_subtype)) {
                pass = true;
                break;
            }
        }
        if (!pass) {
            Log(kLogError, "CheckPacketFileCam camera connected camtyp 0x%04x, subtyp 0x%4x not found in packet",
                cam_type, cam_subtype);
            return QVR_ERROR_PROG_CAMERA_TYPE;
        }

        int in_boot = 0;
        QueryBootloader(&in_boot);  // only in_boot counts here
        if (in_boot) {
            Log(kLogError, "CheckPacketFileCam camera connected is in bootloader no check for device versions");
            continue;
        }

        Log(kLogInfo, "CheckPacketFileCam check for firmware version range");
        const std::uint32_t count = std::min<std::uint32_t>(fh.device_count, kMaxPacketDevices);
        for (std::uint32_t i = 0; i < count; ++i) {
            const CamDevDesc& d = fh.camdev[i];
            if (d.dev_index >= kNoCameraVersionIndex) continue;
            DeviceVersion v;
            if (const ErrorWord rerr = GetCameraDeviceVersion(d.dev_index, &v)) return rerr;
            if (d.dev_index >= kMaxDevices) continue;  // read, but no limits kept for it
            const CamVersionLimits& l = fh.camversion_list[d.dev_index];
            const std::uint16_t V = version_number(v);
            const std::uint16_t W = v.wVariant;
            const char* fail = nullptr;
            ErrorWord word = QVR_ERROR_PROG_CAMERA_VERSION;
            if (l.min_version_up != kUnset16 && V < l.min_version_up)
                fail = "CheckPacketFileCam camera version device %d %s to low to upgrade";
            else if (l.max_version_up != kUnset16 && V > l.max_version_up)
                fail = "CheckPacketFileCam camera version device %d %s to high to upgrade";
            else if (l.min_version_down != kUnset16 && V < l.min_version_down)
                fail = "CheckPacketFileCam camera version device %d %s to low to downgrade";
            else if (l.max_version_down != kUnset16 && V > l.max_version_down)
                fail = "CheckPacketFileCam camera version device %d %s to high to downgrade";
            else if (l.min_variant != kUnset16 && W < l.min_variant) {
                fail = "CheckPacketFileCam camera variant device %d %s to low";
                word = QVR_ERROR_PROG_CAMERA_VARIANT;
            } else if (l.max_variant != kUnset16 && W > l.max_variant) {
                fail = "CheckPacketFileCam camera variant device %d %s to high";
                word = QVR_ERROR_PROG_CAMERA_VARIANT;
            }
            if (fail) {
                Log(kLogError, fail, static_cast<int>(d.dev_index), NameText(d.name).text);
                return word;
            }
        }
    }
    return err;
}

// ---------------------------------------------------------------------------
// Devices, interface descriptors, info text

ErrorWord CProgrammerPacket::CheckPacketFileDevices(const char16_t* path, CamDevDesc* desc,
                                                    std::uint32_t* count) {
    return CheckPacketFileDevices(path_of(path).c_str(), desc, count);
}

ErrorWord CProgrammerPacket::CheckPacketFileDevices(const char* path_in, CamDevDesc* desc,
                                                    std::uint32_t* count) {
    if (!packet_checked) {
        Log(kLogError, "GetPacketFileDevices consistence of file must be checked before");
        return QVR_PROG_NOT_ALLOWED;
    }
    if (!count) return QVR_PROG_WRONGVALUE;
    File f;
    std::uint64_t data_offset = 0;
    if (const ErrorWord err =
            OpenPacketV2("CheckPacketFileDevices", "GetPacketFileDevices", path_of(path_in), f, &data_offset))
        return err;

    EntryWalker walk(f, data_offset);
    PacketEntryHeader eh;
    ErrorWord err = QVR_NOERROR;
    std::vector<std::uint8_t> body(kFHextSize);
    while (walk.next(&eh, &err)) {
        if (eh.type != DEVICE_NUM_FH_EXT) continue;
        Log(kLogInfo, "GetPacketFileDevices device DEVICE_NUM_FH_EXT found");
        if (!walk.read_body(body.data(), kFHextSize)) return QVR_PROG_FILE_READ;
        const FHext fh = decode_fhext(std::span<const std::uint8_t, kFHextSize>(body.data(), kFHextSize));
        // The count sizes the caller's array: never more than a block holds.
        std::uint32_t n = std::min<std::uint32_t>(fh.device_count, kMaxPacketDevices);
        if (desc) {
            n = std::min(n, *count);
            packet_serial = fh.serialnumber;
            LoadTimingValues(fh);
            if (n == 0) return QVR_PROG_WRONGVALUE;
            for (std::uint32_t i = 0; i < n; ++i) {
                CamDevDesc d = fh.camdev[i];
                copy_text_field(d.text1, fh.camdev[i].text1);
                copy_text_field(d.name, fh.camdev[i].name);
                copy_text_field(d.text2, fh.camdev[i].text2);
                desc[i] = d;
            }
        }
        *count = n;
    }
    return err;
}

void CProgrammerPacket::LoadTimingValues(const FHext& fh) {
    reboot_prewait = fh.reboot_prewait;
    reconnect_timeout = fh.reconnect_timeout;
    open_timeout = fh.open_timeout;
    close_timeout = fh.close_timeout;
    flash_write_timeout = fh.flash_write_timeout;
    flash_read_timeout = fh.flash_read_timeout;
    eeprom_write_timeout = fh.eeprom_write_timeout;
    eeprom_read_timeout = fh.eeprom_read_timeout;
}

ErrorWord CProgrammerPacket::CheckPacketFileIF(const char16_t* path, PacketIfDesc* desc,
                                               std::int32_t* count) {
    return CheckPacketFileIF(path_of(path).c_str(), desc, count);
}

ErrorWord CProgrammerPacket::CheckPacketFileIF(const char* path_in, PacketIfDesc* desc,
                                               std::int32_t* count) {
    if (!packet_checked) {
        Log(kLogError, "CheckPacketIF consistence of file must be checked before");
        return QVR_PROG_NOT_ALLOWED;
    }
    if (!count) return QVR_PROG_WRONGVALUE;
    File f;
    std::uint64_t data_offset = 0;
    if (const ErrorWord err =
            OpenPacketV2("CheckPacketFileIF", "GetPacketFileIF", path_of(path_in), f, &data_offset))
        return err;

    EntryWalker walk(f, data_offset);
    PacketEntryHeader eh;
    ErrorWord err = QVR_NOERROR;
    std::uint8_t body[kIFHextSize];
    while (walk.next(&eh, &err)) {
        if (eh.type != IFSTRUCT_NUM_FH_EXT) continue;
        if (!walk.read_body(body, kIFHextSize)) return QVR_PROG_FILE_READ;
        const IF_FHext iff = decode_if_fhext(std::span<const std::uint8_t, kIFHextSize>(body));
        packet_serial = iff.serialnumber;
        // Counting only: a negative or oversized count would size the
        // caller's list; it is clamped to what a block can hold.
        std::int32_t n = std::clamp<std::int32_t>(static_cast<std::int32_t>(iff.ifdesc_count), 0,
                                                  static_cast<std::int32_t>(kMaxIfDesc));
        if (desc) {
            n = std::min(static_cast<std::int32_t>(iff.ifdesc_count), *count);
            if (n < 1) return QVR_PROG_WRONGVALUE;
            n = std::min<std::int32_t>(n, kMaxIfDesc);
            std::copy_n(iff.ifdesc.begin(), n, desc);
        }
        *count = n;
    }
    return err;
}

ErrorWord CProgrammerPacket::ReadInfotext(const char* open_name, const std::string& path,
                                          char (&text)[kInfoTextSize]) {
    std::memset(text, 0, kInfoTextSize);
    File f;
    std::uint64_t data_offset = 0;
    if (const ErrorWord err = OpenPacketV2(open_name, "GetPacketFileInfotext", path, f, &data_offset))
        return err;
    EntryWalker walk(f, data_offset);
    PacketEntryHeader eh;
    ErrorWord err = QVR_NOERROR;
    std::vector<std::uint8_t> body(kFHextSize);
    while (walk.next(&eh, &err)) {
        if (eh.type != DEVICE_NUM_FH_EXT) continue;
        Log(kLogInfo, "GetPacketFileInfotext device DEVICE_NUM_FH_EXT found");
        if (!walk.read_body(body.data(), kFHextSize)) return QVR_PROG_FILE_READ;
        const FHext fh = decode_fhext(std::span<const std::uint8_t, kFHextSize>(body.data(), kFHextSize));
        packet_serial = fh.serialnumber;
        std::memcpy(text, fh.infotxt, kInfoTextSize);  // terminated by decode_fhext
        return QVR_NOERROR;
    }
    return err;
}

ErrorWord CProgrammerPacket::CheckPacketFileInfotext(const char* path, char* text, std::uint32_t size) {
    char info[kInfoTextSize];
    const ErrorWord err = ReadInfotext("CheckPacketFileInfotext", path_of(path), info);
    if (text && size > 0) {
        std::memset(text, 0, size);
        if (!err) std::memcpy(text, info, std::min<std::size_t>(std::strlen(info), size - 1));
    }
    return err;
}

ErrorWord CProgrammerPacket::GetPacketFileInfotext(const char16_t* path, char16_t* text, std::uint32_t size) {
    return GetPacketFileInfotext(path_of(path).c_str(), text, size);
}

ErrorWord CProgrammerPacket::GetPacketFileInfotext(const char* path, char16_t* text, std::uint32_t size) {
    if (text && size > 0) std::fill(text, text + size, u'\0');
    char info[kInfoTextSize];
    const ErrorWord err = ReadInfotext("GetPacketFileInfotext", path_of(path), info);
    if (!err && text && size > 0) {
        const std::u16string wide = platform::utf8_to_utf16(info);
        std::copy_n(wide.data(), std::min<std::size_t>(wide.size(), size - 1), text);
    }
    return err;
}

ErrorWord CProgrammerPacket::GetPacketFileBlocks(const char* path, FHext* fh, IF_FHext* iffh) {
    if (!packet_checked) {
        Log(kLogError, "GetPacketFileBlocks consistence of file must be checked before");
        return QVR_PROG_NOT_ALLOWED;
    }
    if (!fh || !iffh) return QVR_PROG_WRONGVALUE;
    File f;
    std::uint64_t data_offset = 0;
    if (const ErrorWord err =
            OpenPacketV2("GetPacketFileBlocks", "GetPacketFileBlocks", path_of(path), f, &data_offset))
        return err;
    EntryWalker walk(f, data_offset);
    PacketEntryHeader eh;
    ErrorWord err = QVR_NOERROR;
    bool have_dev = false;
    bool have_if = false;
    std::vector<std::uint8_t> body(kFHextSize);
    while (walk.next(&eh, &err)) {
        if (eh.type == DEVICE_NUM_FH_EXT && !have_dev) {
            if (!walk.read_body(body.data(), kFHextSize)) return QVR_PROG_FILE_READ;
            *fh = decode_fhext(std::span<const std::uint8_t, kFHextSize>(body.data(), kFHextSize));
            have_dev = true;
        } else if (eh.type == IFSTRUCT_NUM_FH_EXT && !have_if) {
            if (!walk.read_body(body.data(), kIFHextSize)) return QVR_PROG_FILE_READ;
            *iffh = decode_if_fhext(std::span<const std::uint8_t, kIFHextSize>(body.data(), kIFHextSize));
            have_if = true;
        }
    }
    if (err) return err;
    return have_dev && have_if ? QVR_NOERROR : QVR_PROG_WRONGVALUE;
}

ErrorWord CProgrammerPacket::GetPacketFileFormat(const char* path, std::uint32_t* version,
                                                 std::uint64_t* data_offset) {
    File f = File::open_read_shared(path_of(path));
    if (!f.valid()) return QVR_PROG_FILE_OPEN;
    PacketHeader h;
    if (const ErrorWord err = ReadPacketHeader("GetPacketFileFormat", f, &h)) return err;
    if (version) *version = h.version;
    if (data_offset) *data_offset = h.version == 0 ? kPacketDataOffsetV0 : h.version < 200 ? kPacketDataOffsetV1 : h.data_offset;
    return QVR_NOERROR;
}

// ---------------------------------------------------------------------------
// Images of the packet

ErrorWord CProgrammerPacket::GetPacketFW(std::uint32_t device, DeviceVersion* version) {
    if (!packet_checked) {
        Log(kLogError, "GetPacketFW consistence of file must be checked before");
        return QVR_PROG_NOT_ALLOWED;
    }
    const CamDevDesc* d = GetDeviceDesc(device);
    if (!d || !version) return QVR_PROG_WRONGVALUE;
    for (const EntrySlot& slot : entry_table) {
        if (slot.used && slot.DevCode == d->DevCode) {
            *version = slot.version;
            return QVR_NOERROR;
        }
    }
    return QVR_ERROR_PROG_DEVCODE_MISSING;
}

ErrorWord CProgrammerPacket::LoadPacketFW(std::uint32_t device, const char16_t* path) {
    return LoadPacketFW(device, path_of(path).c_str());
}

ErrorWord CProgrammerPacket::LoadPacketFW(std::uint32_t device, const char* path_in) {
    const CamDevDesc* d = GetDeviceDesc(device);
    if (!d || device >= kMaxDevices) return QVR_PROG_WRONGVALUE;
    const EntrySlot* slot = nullptr;
    for (const EntrySlot& s : entry_table)
        if (s.used && s.DevCode == d->DevCode) {
            slot = &s;
            break;
        }
    if (!slot) return QVR_PROG_WRONGVALUE;

    const std::string path = path_of(path_in);
    File f = File::open_read_shared(path);
    if (!f.valid()) {
        Log(kLogError, "LoadPacketFW open file %s failed", path.c_str());
        return QVR_PROG_FILE_OPEN;
    }
    // The image must still lie inside the file before its length sizes a
    // buffer (the file may have changed since it was checked).
    const auto size = f.size();
    const std::uint64_t end = static_cast<std::uint64_t>(slot->body_offset) + slot->length;
    if (!size || end > *size) {
        Log(kLogError, "LoadPacketFW read file failed");
        return QVR_PROG_FILE_READ;
    }
    const std::uint64_t need = static_cast<std::uint64_t>(slot->length) + slot->start_offset;
    if (need > 0xFFFFFF00u) return QVR_PROG_NOMEMORY;
    if (const ErrorWord err = AllocDeviceBuffer(device, static_cast<std::uint32_t>(need))) return err;
    DeviceBuffer& b = device_buffers[device];
    if (!f.seek(slot->body_offset) || !f.read_exact(b.data.get() + slot->start_offset, slot->length)) {
        Log(kLogError, "LoadPacketFW read file failed");
        return QVR_PROG_FILE_READ;
    }
    b.loaded = true;
    b.data_length = static_cast<std::uint32_t>(need);
    b.buffer_version = slot->version;
    return QVR_NOERROR;
}

// ---------------------------------------------------------------------------
// Device buffers and table

ErrorWord CProgrammerPacket::AllocDeviceBuffer(std::uint32_t device, std::uint32_t size) {
    if (device >= kMaxDevices) return QVR_PROG_WRONGVALUE;
    if (size > 0xFFFFFF00u) return QVR_PROG_NOMEMORY;
    DeviceBuffer& b = device_buffers[device];
    if (!b.data || b.size < size) {
        b.data.reset();
        b.size = 0;
        b.allocated = false;
        // A zero request still gets one page, so "allocated" always means usable.
        const std::uint32_t rounded = std::max<std::uint32_t>(256, (size + 255u) & ~255u);
        b.data.reset(new (std::nothrow) std::uint8_t[rounded]);
        if (!b.data) return QVR_PROG_NOMEMORY;
        b.allocated = true;
        b.size = rounded;
    }
    std::memset(b.data.get(), 0xFF, b.size);
    return QVR_NOERROR;
}

void CProgrammerPacket::FreeDeviceBuffer(std::uint32_t device) {
    if (device >= kMaxDevices) return;
    DeviceBuffer& b = device_buffers[device];
    if (b.allocated && b.data) {
        b.data.reset();
        b.size = 0;
        b.allocated = false;
        b.buffer_version = DeviceVersion{};
        // Without a buffer there is nothing loaded to program from.
        b.data_length = 0;
        b.loaded = false;
    }
}

std::uint8_t* CProgrammerPacket::GetDeviceBuffer(std::uint32_t device) {
    return device < kMaxDevices ? device_buffers[device].data.get() : nullptr;
}
const std::uint8_t* CProgrammerPacket::GetDeviceBuffer(std::uint32_t device) const {
    return device < kMaxDevices ? device_buffers[device].data.get() : nullptr;
}
std::uint32_t CProgrammerPacket::GetDeviceBufferSize(std::uint32_t device) const {
    return device < kMaxDevices ? device_buffers[device].size : 0;
}
std::uint32_t CProgrammerPacket::GetDataLength(std::uint32_t device) const {
    return device < kMaxDevices ? device_buffers[device].data_length : 0;
}
void CProgrammerPacket::SetDataLength(std::uint32_t device, std::uint32_t length) {
    if (device < kMaxDevices) device_buffers[device].data_length = std::min(length, device_buffers[device].size);
}
DeviceVersion CProgrammerPacket::GetBufferVersion(std::uint32_t device) const {
    return device < kMaxDevices ? device_buffers[device].buffer_version : DeviceVersion{};
}
void CProgrammerPacket::SetBufferVersion(std::uint32_t device, const DeviceVersion& v) {
    if (device < kMaxDevices) device_buffers[device].buffer_version = v;
}
bool CProgrammerPacket::IsDeviceLoaded(std::uint32_t device) const {
    return device < kMaxDevices && device_buffers[device].loaded;
}

ErrorWord CProgrammerPacket::SetDeviceTable(const CamDevDesc* desc, std::uint32_t count) {
    if (count > kMaxPacketDevices || (count > 0 && !desc)) return QVR_PROG_WRONGVALUE;
    device_table.assign(desc, desc + count);
    return QVR_NOERROR;
}

void CProgrammerPacket::ClearDeviceTable() {
    for (std::uint32_t d = 0; d < kMaxDevices; ++d) FreeDeviceBuffer(d);
    device_table.clear();
}

const CamDevDesc* CProgrammerPacket::GetDeviceDesc(std::uint32_t device) const {
    return device < device_table.size() ? &device_table[device] : nullptr;
}
CamDevDesc* CProgrammerPacket::GetDeviceDesc(std::uint32_t device) {
    return device < device_table.size() ? &device_table[device] : nullptr;
}

CProgrammerPacket::TimingValues CProgrammerPacket::GetTimingValues() const {
    return TimingValues{reboot_prewait,      reconnect_timeout,  open_timeout,         close_timeout,
                        flash_write_timeout, flash_read_timeout, eeprom_write_timeout, eeprom_read_timeout};
}

void CProgrammerPacket::SetTimingValues(const TimingValues& t) {
    reboot_prewait = t.reboot_prewait;
    reconnect_timeout = t.reconnect_timeout;
    open_timeout = t.open_timeout;
    close_timeout = t.close_timeout;
    flash_write_timeout = t.flash_write_timeout;
    flash_read_timeout = t.flash_read_timeout;
    eeprom_write_timeout = t.eeprom_write_timeout;
    eeprom_read_timeout = t.eeprom_read_timeout;
}

}  // namespace qvr
