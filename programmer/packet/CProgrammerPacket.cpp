// Reading firmware packets: the check of layout and checksum, the camera
// constraints, devices, interface descriptors, info text and images. Each
// operation opens the packet, logs under its name and hands the bytes to the
// walk of packet_walk.
#include "programmer/packet/CProgrammerPacket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/text.h"
#include "programmer/log/CProgrammerLog.h"
#include "programmer/packet/packet_header.h"

namespace qvr {

using namespace packet;

namespace {

std::string path_of(const char16_t* p) {
    return p ? platform::utf16_to_utf8(std::u16string_view(p)) : std::string();
}
std::string path_of(const char* p) {
    return p ? std::string(p) : std::string();
}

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
    while (n < kDevNameSize - 1 && src[n] != 0)
        ++n;
    std::memset(dst, 0, kDevNameSize);
    std::memcpy(dst, src, n);
}

} // namespace

// ---------------------------------------------------------------------------
// Construction, log, hooks

CProgrammerPacket::CProgrammerPacket() = default;
// Frees the buffer of every device slot up to kMaxDevices, whether or not an image was ever loaded
// into it.
CProgrammerPacket::~CProgrammerPacket() {
    for (std::uint32_t d = 0; d < kMaxDevices; ++d)
        FreeDeviceBuffer(d);
}

// Tests the level before va_start, so a message at a disabled level is never formatted. LogV
// repeats the test because it can also be called on its own with a prepared va_list.
void CProgrammerPacket::Log(std::uint32_t level, const char* fmt, ...) const {
    if (!m_log || !m_log->Enabled(level))
        return;
    va_list ap;
    va_start(ap, fmt);
    LogV(level, fmt, ap);
    va_end(ap);
}

void CProgrammerPacket::LogV(std::uint32_t level, const char* fmt, va_list ap) const {
    if (!m_log || !m_log->Enabled(level))
        return;
    // One byte more than kLogMessageMax: vsnprintf cuts a longer message to fit and always
    // terminates it.
    char text[kLogMessageMax + 1];
    std::vsnprintf(text, sizeof text, fmt, ap);
    // The formatted text goes in as an argument to "%s", so any percent sign it contains is not
    // read as a format a second time.
    m_log->Write(level, "%s", text);
}

// Returns false. With that, CheckOptions stops after the DevCode check, and both
// CheckPacketFileCam overloads return QVR_PROG_NOT_ALLOWED before they open anything.
bool CProgrammerPacket::HasCamera() const {
    return false;
}

// Clears the caller's version and sets the variant to 0xFFFF, then refuses. CheckOptions skips a
// device when this call fails, and CheckCamera returns the error word it gets.
ErrorWord CProgrammerPacket::GetCameraDeviceVersion(std::uint32_t /*dev*/, DeviceVersion* v) {
    if (v) {
        *v = DeviceVersion{};
        v->wVariant = 0xFFFF;
    }
    return QVR_PROG_NOT_ALLOWED;
}

// Reports "not in the bootloader" and refuses. CheckCamera looks only at in_boot, so with this
// answer it always goes on to the version checks.
ErrorWord CProgrammerPacket::QueryBootloader(int* in_boot) {
    if (in_boot)
        *in_boot = 0;
    return QVR_PROG_NOT_ALLOWED;
}

// ---------------------------------------------------------------------------
// Opening and the header of the readers

std::unique_ptr<FileSource> CProgrammerPacket::OpenPacket(const char* open_name,
                                                          const std::string& path) {
    // Callers pass their own operation name for the log. They turn the null returned on failure
    // into QVR_PROG_FILE_OPEN.
    auto src = std::make_unique<FileSource>(path);
    if (!src->valid()) {
        Log(kLogError, "%s open file %s failed", open_name, path.c_str());
        return nullptr;
    }
    Log(kLogInfo, "%s open file %s done", open_name, path.c_str());
    return src;
}

// Shared by the readers that run after the check. Each one reads the header again from its own
// source, and only a 2.xx header lets it go on.
ErrorWord CProgrammerPacket::ReadV2Header(const char* log_name, ByteSource& src,
                                          std::uint64_t* data_offset) {
    PacketHeader h;
    // Version 0 and version 1 headers both give QVR_PROG_FILE_VERSION; only their log lines
    // differ. data_offset is written only on kOk.
    switch (read_v2_header(src, &h)) {
    case V2Header::kUnreadable:
        Log(kLogError, "%s read file failed", log_name);
        return QVR_PROG_FILE_READ;
    case V2Header::kBadMagic:
        Log(kLogError, "%s unknown format found", log_name);
        return QVR_PROG_FILE_FORMAT;
    case V2Header::kVersion0:
        Log(kLogInfo, "%s file with format version 0", log_name);
        Log(kLogError, "%s only version 2.xx Files allowed", log_name);
        return QVR_PROG_FILE_VERSION;
    case V2Header::kVersion1:
        Log(kLogInfo, "%s file with format version 1.99 or smaller", log_name);
        Log(kLogError, "%s only 2.xx Files allowed", log_name);
        return QVR_PROG_FILE_VERSION;
    case V2Header::kOk:
        break;
    }
    Log(kLogInfo, "%s file with format version 2.0 or greater", log_name);
    *data_offset = h.data_offset;
    return QVR_NOERROR;
}

// ---------------------------------------------------------------------------
// CheckPacketFile

ErrorWord CProgrammerPacket::CheckPacketFile(const char16_t* path, std::uint32_t options) {
    return CheckPacketFile(path_of(path).c_str(), options);
}

ErrorWord CProgrammerPacket::CheckPacketFile(const char* path, std::uint32_t options) {
    // The gate is closed first, so any error below leaves every gated reader refusing this packet.
    packet_checked = false;
    // LoadPacketFW does not need the gate: slots left from an earlier packet
    // would make it read a failed file at that packet's offsets.
    for (auto& slot : entry_table)
        slot = EntrySlot{};
    // An open failure returns before the check, but the slots are already cleared, so LoadPacketFW
    // finds no image until a later check succeeds.
    const auto src = OpenPacket("CheckPacketFile", path_of(path));
    if (!src)
        return QVR_PROG_FILE_OPEN;
    return CheckPacket(*src, options);
}

// Same reset as the path overload, so a source-based check leaves no slots from an earlier packet
// either.
ErrorWord CProgrammerPacket::CheckPacketFile(ByteSource& src, std::uint32_t options) {
    packet_checked = false;
    for (auto& slot : entry_table)
        slot = EntrySlot{};
    return CheckPacket(src, options);
}

ErrorWord CProgrammerPacket::CheckPacket(ByteSource& src, std::uint32_t options) {
    // With CHECK_OPTION_V2_ONLY the scan is asked to accept only 2.xx packets. device_table is
    // handed to it for the older layouts, whose image entries name a device by table position.
    const PacketScan scan = scan_packet(src, (options & CHECK_OPTION_V2_ONLY) != 0, device_table);
    // Only the header failures are handled here, because they leave no version to log. Every other
    // result waits until the version line has been written.
    switch (scan.result) {
    case PacketScan::kHeaderUnreadable:
        Log(kLogError, "CheckPacketFile read file failed");
        return QVR_PROG_FILE_READ;
    case PacketScan::kBadMagic:
        Log(kLogError, "CheckPacketFile unknown format found");
        return QVR_PROG_FILE_FORMAT;
    default:
        break;
    }
    // The version is in hundredths, as the log texts show: 108 is 1.08 and 200 is 2.0. Versions
    // from 109 to 199 log nothing here.
    const std::uint32_t version = scan.layout.version;
    if (version == 0)
        Log(kLogInfo, "CheckPacketFile file with format version 0");
    else if (version <= 108)
        Log(kLogInfo, "CheckPacketFile file with format version 1.08 or smaller");
    else if (version >= 200)
        Log(kLogInfo, "CheckPacketFile file with format version 2.0");
    // The results that fail the whole file before any entry is looked at; a checksum failure here
    // means nothing from the walk is taken.
    switch (scan.result) {
    case PacketScan::kOldFormat:
        Log(kLogError, version == 0 ? "CheckPacketFile only version 2.xx Files allowed"
                                    : "CheckPacketFile only 2.xx Files allowed");
        return QVR_PROG_FILE_VERSION;
    case PacketScan::kUnreadable:
        Log(kLogError, "CheckPacketFile read file failed");
        return QVR_PROG_FILE_READ;
    case PacketScan::kWrongLastEntry:
        Log(kLogError, "Wrong last entry found in Packet file");
        return QVR_PROG_FILE_FORMAT;
    case PacketScan::kChecksum:
        Log(kLogError, "Wrong checksum found in Packet file");
        return QVR_PROG_FILE_CHECKSUM;
    default:
        break;
    }

    // The walk in entry order, with the option checks.
    const bool v2 = version >= 200;
    // Events come in entry order. The first error event returns at once: slots filled by earlier
    // image events stay, but packet_checked stays false.
    for (const WalkEvent& ev : scan.events) {
        switch (ev.kind) {
        case WalkEvent::kIfBlock:
            // An interface event can stand for several blocks; each one is logged, and the serial
            // of the event is kept.
            for (std::uint32_t i = 0; i < ev.repeat; ++i)
                Log(kLogInfo, "CheckPacketFile device IFSTRUCT_NUM_FH_EXT found");
            // packet_serial ends up holding the serial of the last interface or device block in
            // the packet.
            packet_serial = ev.serial;
            break;
        case WalkEvent::kDevBlock:
            Log(kLogInfo, "CheckPacketFile device DEVICE_NUM_FH_EXT found");
            packet_serial = ev.serial;
            // Every device block must pass the option checks; the first one that fails decides the
            // error word.
            if (const ErrorWord err = CheckOptions(*ev.fh, options))
                return err;
            break;
        case WalkEvent::kImage: {
            // The event's index picks the slot. A packet with too many images shows up as its own
            // kTooManyImages event, handled below.
            EntrySlot& slot = entry_table[ev.index];
            slot.used = true;
            slot.version = ev.header.version;
            slot.body_offset = static_cast<std::int64_t>(ev.body_offset);
            slot.length = ev.header.length;
            // In 2.xx packets the entry's type already is the DevCode and the image starts at
            // buffer position 0. Older packets name a device_table position and carry a start
            // address, which LoadImage adds in front of the image.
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
            Log(kLogError, "CheckPacketFile extension block 0x%08x with wrong length %u",
                ev.header.type, ev.header.length);
            return QVR_PROG_FILE_FORMAT;
        case WalkEvent::kUnknownDevice:
            Log(kLogError, "CheckPacketFile image entry %u for device %u not in the device table",
                ev.index, ev.header.type);
            return QVR_PROG_FILE_FORMAT;
        case WalkEvent::kBadStart:
            Log(kLogError, "CheckPacketFile image entry %u starts at 0x%x beyond its device",
                ev.index, ev.header.start_addr);
            return QVR_PROG_FILE_FORMAT;
        }
    }
    // Even when no event failed, an incomplete scan is reported as a checksum error, and the gate
    // stays closed.
    if (!scan.complete) {
        Log(kLogError, "Wrong checksum found in Packet file");
        return QVR_PROG_FILE_CHECKSUM;
    }
    packet_checked = true;
    return QVR_NOERROR;
}

ErrorWord CProgrammerPacket::CheckOptions(const FHext& fh, std::uint32_t options) {
    // device_count comes from the file; the loops read at most kMaxPacketDevices descriptors.
    const std::uint32_t count = std::min<std::uint32_t>(fh.device_count, kMaxPacketDevices);
    if (options & CHECK_OPTION_DEVCODE) {
        Log(kLogInfo, "CheckPacketFile check for matching DevCode's");
        // Counts every pair of packet device and table entry with the same DevCode, so one device
        // matched by two table entries counts twice.
        std::uint32_t matches = 0;
        for (std::uint32_t i = 0; i < count; ++i)
            for (const CamDevDesc& d : device_table)
                if (d.DevCode == fh.camdev[i].DevCode)
                    ++matches;
        if (matches == 0) {
            Log(kLogError, "No matching DevCode found in Packet file");
            return QVR_ERROR_PROG_DEVCODE_MISSING;
        }
        // Compared with the unclamped count. For example, device_count 3 with two matching codes
        // fails with "not enough".
        if (matches != fh.device_count) {
            Log(kLogError, "Not enough matching DevCodes found in Packet file");
            return QVR_ERROR_PROG_DEVCODE_MISSING;
        }
    }
    // The camera constraints apply only when a camera is present and the caller asked for
    // CHECK_OPTION_CAMERA.
    if (!HasCamera() || !(options & CHECK_OPTION_CAMERA))
        return QVR_NOERROR;

    Log(kLogInfo,
        "CheckPacketFile camera connected & CHECK_OPTION_CAMERA check packet constraints");
    // A value of -1 in the block means no constraint; any other value must equal the camera's own.
    // The serial number below follows the same rule.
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
        Log(kLogError, "CheckPacketFile camera serialnumber %d not supported",
            static_cast<int>(cam_serial));
        return QVR_ERROR_PROG_CAMERA_SERIAL;
    } else {
        Log(kLogDetail, "CheckPacketFile camera serialnumber ok %d", static_cast<int>(cam_serial));
    }
    if (options & CHECK_OPTION_CAMTYPE) {
        Log(kLogInfo, "CheckPacketFile check for matching camtype's");
        bool pass = false;
        // Unset pairs are skipped and the rest are all tried. A matching camtype with an unset
        // subtype accepts any subtype; otherwise the subtype must match too. An empty list fails
        // here, unlike in CheckCamera.
        for (const CamTypePair& p : fh.cam_types) {
            if (p.camtype == kUnset16)
                continue;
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
            // Logged once for each pair that did not match.
            Log(kLogDetail, "CheckPacketFile no camtype check");
        }
        if (!pass) {
            Log(kLogError,
                "CheckPacketFile camera connected camtyp 0x%04x, subtyp 0x%04x not found in packet",
                cam_type, cam_subtype);
            return QVR_ERROR_PROG_CAMERA_TYPE;
        }
    }
    if (options & CHECK_OPTION_VERSION) {
        Log(kLogInfo, "CheckPacketFile check for firmware version range");
        ErrorWord result = QVR_NOERROR;
        // Every packet device is compared with the table entries that carry its DevCode. The
        // limits are taken from camversion_list at the table position k, not at the packet
        // position i.
        for (std::uint32_t i = 0; i < count; ++i) {
            for (std::uint32_t k = 0; k < device_table.size() && k < kMaxPacketDevices; ++k) {
                if (device_table[k].DevCode != fh.camdev[i].DevCode)
                    continue;
                DeviceVersion v;
                if (GetCameraDeviceVersion(k, &v) != QVR_NOERROR)
                    continue;
                // V is the device's version as one number, and W is its variant; both are compared
                // with the limits below.
                const std::uint16_t V = version_number(v);
                const std::uint16_t W = v.wVariant;
                const CamVersionLimits& l = fh.camversion_list[k];
                const char* fail = nullptr;
                // Unset limits are ignored, and only the first failing limit is logged, in this
                // order: upgrade range, downgrade range, variant. For example, min_version_up 200
                // with V 150 gives "to low to upgrade".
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
                // A failure does not stop the loops: every failing device is logged before the
                // error word is returned.
                if (fail) {
                    Log(kLogError, fail, static_cast<int>(k));
                    result = QVR_ERROR_PROG_CAMERA_VERSION;
                }
            }
        }
        if (result)
            return result;
    }
    return QVR_NOERROR;
}

// ---------------------------------------------------------------------------
// CheckPacketFileCam

ErrorWord CProgrammerPacket::CheckPacketFileCam(const char16_t* path) {
    return CheckPacketFileCam(path_of(path).c_str());
}

// Needs a successful CheckPacketFile first, because it trusts the layout that check verified. It
// also needs a connected camera.
ErrorWord CProgrammerPacket::CheckPacketFileCam(const char* path) {
    if (!packet_checked) {
        Log(kLogError, "CheckPacketFileCam consistence of file must be checked before");
        return QVR_PROG_NOT_ALLOWED;
    }
    if (!HasCamera()) {
        Log(kLogError, "CheckPacketFileCam no camera connected");
        return QVR_PROG_NOT_ALLOWED;
    }
    const auto src = OpenPacket("CheckPacketFileCam", path_of(path));
    return src ? CheckCamera(*src) : QVR_PROG_FILE_OPEN;
}

ErrorWord CProgrammerPacket::CheckPacketFileCam(ByteSource& src) {
    if (!packet_checked) {
        Log(kLogError, "CheckPacketFileCam consistence of file must be checked before");
        return QVR_PROG_NOT_ALLOWED;
    }
    if (!HasCamera()) {
        Log(kLogError, "CheckPacketFileCam no camera connected");
        return QVR_PROG_NOT_ALLOWED;
    }
    return CheckCamera(src);
}

// Walks every entry again and checks each device block against the connected camera. The first
// failing constraint returns at once.
ErrorWord CProgrammerPacket::CheckCamera(ByteSource& src) {
    std::uint64_t data_offset = 0;
    if (const ErrorWord err = ReadV2Header("CheckPacketFileCam", src, &data_offset))
        return err;
    EntryWalker walk(src, data_offset);
    PacketEntryHeader eh;
    ErrorWord err = QVR_NOERROR;
    auto fh = std::make_unique<FHext>();
    // next() returns false at the end of the entries or on an error, which it stores in err. That
    // is why err is the final result when every block passes.
    while (walk.next(&eh, &err)) {
        if (eh.type != DEVICE_NUM_FH_EXT)
            continue;
        Log(kLogInfo, "CheckPacketFileCam device DEVICE_NUM_FH_EXT found");
        Log(kLogInfo, "CheckPacketFileCam camera connected check packet constraints");
        if (!walk.read_fhext(fh.get()))
            return QVR_PROG_FILE_READ;
        packet_serial = fh->serialnumber;

        // -1 in the block means any serial number is accepted.
        if (fh->serialnumber != -1 && fh->serialnumber != static_cast<std::int32_t>(cam_serial)) {
            Log(kLogError,
                "CheckPacketFileCam serialnumber %d: camera serialnumber %d not supported",
                fh->serialnumber, static_cast<int>(cam_serial));
            return QVR_ERROR_PROG_CAMERA_SERIAL;
        }

        Log(kLogInfo, "CheckPacketFileCam check for matching camtype's");
        // The list ends at its first unset camtype, so pairs after a gap are never seen. A camtype
        // match with an unset subtype accepts any subtype.
        bool pass = fh->cam_types[0].camtype == kUnset16; // an empty list accepts every camera
        for (const CamTypePair& p : fh->cam_types) {
            if (p.camtype == kUnset16)
                break;
            if (p.camtype == cam_type && (p.subtype == kUnset16 || p.subtype == cam_subtype)) {
                pass = true;
                break;
            }
        }
        if (!pass) {
            Log(kLogError,
                "CheckPacketFileCam camera connected camtyp 0x%04x, subtyp 0x%4x not found in "
                "packet",
                cam_type, cam_subtype);
            return QVR_ERROR_PROG_CAMERA_TYPE;
        }

        int in_boot = 0;
        QueryBootloader(&in_boot); // only in_boot counts here
        // A camera in the bootloader skips only this block's version checks; later device blocks
        // are still checked.
        if (in_boot) {
            Log(kLogError, "CheckPacketFileCam camera connected is in bootloader no check for "
                           "device versions");
            continue;
        }

        Log(kLogInfo, "CheckPacketFileCam check for firmware version range");
        const std::uint32_t count = std::min<std::uint32_t>(fh->device_count, kMaxPacketDevices);
        for (std::uint32_t i = 0; i < count; ++i) {
            const CamDevDesc& d = fh->camdev[i];
            // An index at or above kNoCameraVersionIndex marks a device with no version to read.
            if (d.dev_index >= kNoCameraVersionIndex)
                continue;
            DeviceVersion v;
            // Unlike CheckOptions, a failed version read stops the whole check with its own error
            // word.
            if (const ErrorWord rerr = GetCameraDeviceVersion(d.dev_index, &v))
                return rerr;
            if (d.dev_index >= kMaxDevices)
                continue; // read, but no limits kept for it
            const CamVersionLimits& l = fh->camversion_list[d.dev_index];
            const std::uint16_t V = version_number(v);
            const std::uint16_t W = v.wVariant;
            const char* fail = nullptr;
            // Version limits fail with QVR_ERROR_PROG_CAMERA_VERSION; the two variant limits
            // switch the word to QVR_ERROR_PROG_CAMERA_VARIANT.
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
                // NameText gives a terminated copy of the name, so a field that uses all 16 bytes
                // still prints safely as %s.
                Log(kLogError, fail, static_cast<int>(d.dev_index), NameText(d.name).text);
                return word;
            }
        }
    }
    return err;
}

// ---------------------------------------------------------------------------
// Devices

ErrorWord CProgrammerPacket::CheckPacketFileDevices(const char16_t* path, CamDevDesc* desc,
                                                    std::uint32_t* count) {
    return CheckPacketFileDevices(path_of(path).c_str(), desc, count);
}

// Requires a passed check and a count. desc may be null to ask for the count alone; then *count is
// only written.
ErrorWord CProgrammerPacket::CheckPacketFileDevices(const char* path, CamDevDesc* desc,
                                                    std::uint32_t* count) {
    if (!packet_checked) {
        Log(kLogError, "GetPacketFileDevices consistence of file must be checked before");
        return QVR_PROG_NOT_ALLOWED;
    }
    if (!count)
        return QVR_PROG_WRONGVALUE;
    const auto src = OpenPacket("CheckPacketFileDevices", path_of(path));
    return src ? ReadDevices(*src, desc, count) : QVR_PROG_FILE_OPEN;
}

ErrorWord CProgrammerPacket::CheckPacketFileDevices(ByteSource& src, CamDevDesc* desc,
                                                    std::uint32_t* count) {
    if (!packet_checked) {
        Log(kLogError, "GetPacketFileDevices consistence of file must be checked before");
        return QVR_PROG_NOT_ALLOWED;
    }
    if (!count)
        return QVR_PROG_WRONGVALUE;
    return ReadDevices(src, desc, count);
}

// Each device block overwrites *count, so after the walk it holds the value from the last block. A
// walk error is returned even after devices were copied.
ErrorWord CProgrammerPacket::ReadDevices(ByteSource& src, CamDevDesc* desc, std::uint32_t* count) {
    std::uint64_t data_offset = 0;
    if (const ErrorWord err = ReadV2Header("GetPacketFileDevices", src, &data_offset))
        return err;
    EntryWalker walk(src, data_offset);
    PacketEntryHeader eh;
    ErrorWord err = QVR_NOERROR;
    auto fh = std::make_unique<FHext>();
    while (walk.next(&eh, &err)) {
        if (eh.type != DEVICE_NUM_FH_EXT)
            continue;
        Log(kLogInfo, "GetPacketFileDevices device DEVICE_NUM_FH_EXT found");
        if (!walk.read_fhext(fh.get()))
            return QVR_PROG_FILE_READ;
        // The count sizes the caller's array: never more than a block holds.
        std::uint32_t n = std::min<std::uint32_t>(fh->device_count, kMaxPacketDevices);
        // With desc, *count is the capacity of the caller's array. A block of 5 devices with
        // *count 3 copies 3 and sets *count to 3. The serial and timing values are loaded only in
        // this mode.
        if (desc) {
            n = std::min(n, *count);
            packet_serial = fh->serialnumber;
            LoadTimingValues(*fh);
            // Fails when the caller's capacity is 0 or the block lists no devices; nothing is
            // copied then.
            if (n == 0)
                return QVR_PROG_WRONGVALUE;
            for (std::uint32_t i = 0; i < n; ++i) {
                // The whole descriptor is copied, then its three text fields are replaced by
                // terminated copies of at most 15 characters.
                CamDevDesc d = fh->camdev[i];
                copy_text_field(d.text1, fh->camdev[i].text1);
                copy_text_field(d.name, fh->camdev[i].name);
                copy_text_field(d.text2, fh->camdev[i].text2);
                desc[i] = d;
            }
        }
        *count = n;
    }
    return err;
}

// Replaces the object's timing values with those of the packet's device block.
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

// ---------------------------------------------------------------------------
// Interface descriptors

ErrorWord CProgrammerPacket::CheckPacketFileIF(const char16_t* path, PacketIfDesc* desc,
                                               std::int32_t* count) {
    return CheckPacketFileIF(path_of(path).c_str(), desc, count);
}

// Same gate and count rules as the device reader; desc may be null to count only.
ErrorWord CProgrammerPacket::CheckPacketFileIF(const char* path, PacketIfDesc* desc,
                                               std::int32_t* count) {
    if (!packet_checked) {
        Log(kLogError, "CheckPacketIF consistence of file must be checked before");
        return QVR_PROG_NOT_ALLOWED;
    }
    if (!count)
        return QVR_PROG_WRONGVALUE;
    const auto src = OpenPacket("CheckPacketFileIF", path_of(path));
    return src ? ReadInterfaces(*src, desc, count) : QVR_PROG_FILE_OPEN;
}

ErrorWord CProgrammerPacket::CheckPacketFileIF(ByteSource& src, PacketIfDesc* desc,
                                               std::int32_t* count) {
    if (!packet_checked) {
        Log(kLogError, "CheckPacketIF consistence of file must be checked before");
        return QVR_PROG_NOT_ALLOWED;
    }
    if (!count)
        return QVR_PROG_WRONGVALUE;
    return ReadInterfaces(src, desc, count);
}

// Only interface blocks count; like the device reader, the last block's count is left in *count.
ErrorWord CProgrammerPacket::ReadInterfaces(ByteSource& src, PacketIfDesc* desc,
                                            std::int32_t* count) {
    std::uint64_t data_offset = 0;
    if (const ErrorWord err = ReadV2Header("GetPacketFileIF", src, &data_offset))
        return err;
    EntryWalker walk(src, data_offset);
    PacketEntryHeader eh;
    ErrorWord err = QVR_NOERROR;
    IF_FHext iff;
    while (walk.next(&eh, &err)) {
        if (eh.type != IFSTRUCT_NUM_FH_EXT)
            continue;
        if (!walk.read_if_fhext(&iff))
            return QVR_PROG_FILE_READ;
        packet_serial = iff.serialnumber;
        // Counting only: a negative or oversized count would size the
        // caller's list; it is clamped to what a block can hold.
        std::int32_t n = std::clamp<std::int32_t>(static_cast<std::int32_t>(iff.ifdesc_count), 0,
                                                  static_cast<std::int32_t>(kMaxIfDesc));
        // With desc, n is worked out again from the block's raw count and the caller's capacity,
        // then clamped to kMaxIfDesc. For example, ifdesc_count 4 with *count 10 copies 4
        // descriptors.
        if (desc) {
            n = std::min(static_cast<std::int32_t>(iff.ifdesc_count), *count);
            if (n < 1)
                return QVR_PROG_WRONGVALUE;
            n = std::min<std::int32_t>(n, kMaxIfDesc);
            std::copy_n(iff.ifdesc.begin(), n, desc);
        }
        *count = n;
    }
    return err;
}

// ---------------------------------------------------------------------------
// Info text and the extension blocks

ErrorWord CProgrammerPacket::ReadInfotext(ByteSource& src, char (&text)[kInfoTextSize]) {
    // Cleared first, so every error path leaves an empty text.
    std::memset(text, 0, kInfoTextSize);
    std::uint64_t data_offset = 0;
    if (const ErrorWord err = ReadV2Header("GetPacketFileInfotext", src, &data_offset))
        return err;
    EntryWalker walk(src, data_offset);
    PacketEntryHeader eh;
    ErrorWord err = QVR_NOERROR;
    auto fh = std::make_unique<FHext>();
    // Only the first device block's text is used. A packet without one returns the walk's result
    // with the text still empty.
    while (walk.next(&eh, &err)) {
        if (eh.type != DEVICE_NUM_FH_EXT)
            continue;
        Log(kLogInfo, "GetPacketFileInfotext device DEVICE_NUM_FH_EXT found");
        if (!walk.read_fhext(fh.get()))
            return QVR_PROG_FILE_READ;
        packet_serial = fh->serialnumber;
        std::memcpy(text, fh->infotxt, kInfoTextSize); // terminated by decode_fhext
        return QVR_NOERROR;
    }
    return err;
}

namespace {

// The caller's buffer is cleared whenever one is given, but filled only on success. The text is
// cut to size - 1 bytes: "ABCDEF" into a buffer of 4 gives "ABC".
void copy_narrow_info(ErrorWord err, const char* info, char* text, std::uint32_t size) {
    if (text && size > 0) {
        std::memset(text, 0, size);
        if (!err)
            std::memcpy(text, info, std::min<std::size_t>(std::strlen(info), size - 1));
    }
}

// Converts to UTF-16 and copies at most size - 1 code units. It clears nothing itself: the wide
// callers zero the buffer before reading, and that keeps the copy terminated.
void copy_wide_info(ErrorWord err, const char* info, char16_t* text, std::uint32_t size) {
    if (!err && text && size > 0) {
        const std::u16string wide = platform::utf8_to_utf16(info);
        std::copy_n(wide.data(), std::min<std::size_t>(wide.size(), size - 1), text);
    }
}

} // namespace

// The info text readers have no gate: they work on a packet that has not been checked.
ErrorWord CProgrammerPacket::CheckPacketFileInfotext(const char* path, char* text,
                                                     std::uint32_t size) {
    char info[kInfoTextSize] = {};
    const auto src = OpenPacket("CheckPacketFileInfotext", path_of(path));
    const ErrorWord err = src ? ReadInfotext(*src, info) : QVR_PROG_FILE_OPEN;
    copy_narrow_info(err, info, text, size);
    return err;
}

ErrorWord CProgrammerPacket::CheckPacketFileInfotext(ByteSource& src, char* text,
                                                     std::uint32_t size) {
    char info[kInfoTextSize] = {};
    const ErrorWord err = ReadInfotext(src, info);
    copy_narrow_info(err, info, text, size);
    return err;
}

ErrorWord CProgrammerPacket::GetPacketFileInfotext(const char16_t* path, char16_t* text,
                                                   std::uint32_t size) {
    return GetPacketFileInfotext(path_of(path).c_str(), text, size);
}

ErrorWord CProgrammerPacket::GetPacketFileInfotext(const char* path, char16_t* text,
                                                   std::uint32_t size) {
    // Zeroed before the read, because copy_wide_info neither clears nor terminates.
    if (text && size > 0)
        std::fill(text, text + size, u'\0');
    char info[kInfoTextSize] = {};
    const auto src = OpenPacket("GetPacketFileInfotext", path_of(path));
    const ErrorWord err = src ? ReadInfotext(*src, info) : QVR_PROG_FILE_OPEN;
    copy_wide_info(err, info, text, size);
    return err;
}

ErrorWord CProgrammerPacket::GetPacketFileInfotext(ByteSource& src, char16_t* text,
                                                   std::uint32_t size) {
    if (text && size > 0)
        std::fill(text, text + size, u'\0');
    char info[kInfoTextSize] = {};
    const ErrorWord err = ReadInfotext(src, info);
    copy_wide_info(err, info, text, size);
    return err;
}

// Needs a passed check and both output blocks.
ErrorWord CProgrammerPacket::GetPacketFileBlocks(const char* path, FHext* fh, IF_FHext* iffh) {
    if (!packet_checked) {
        Log(kLogError, "GetPacketFileBlocks consistence of file must be checked before");
        return QVR_PROG_NOT_ALLOWED;
    }
    if (!fh || !iffh)
        return QVR_PROG_WRONGVALUE;
    const auto src = OpenPacket("GetPacketFileBlocks", path_of(path));
    return src ? ReadBlocks(*src, fh, iffh) : QVR_PROG_FILE_OPEN;
}

ErrorWord CProgrammerPacket::GetPacketFileBlocks(ByteSource& src, FHext* fh, IF_FHext* iffh) {
    if (!packet_checked) {
        Log(kLogError, "GetPacketFileBlocks consistence of file must be checked before");
        return QVR_PROG_NOT_ALLOWED;
    }
    if (!fh || !iffh)
        return QVR_PROG_WRONGVALUE;
    return ReadBlocks(src, fh, iffh);
}

// Takes the first device block and the first interface block and ignores any later ones. A walk
// error wins over a missing block; a missing block gives QVR_PROG_WRONGVALUE even though the other
// block may already have been written.
ErrorWord CProgrammerPacket::ReadBlocks(ByteSource& src, FHext* fh, IF_FHext* iffh) {
    std::uint64_t data_offset = 0;
    if (const ErrorWord err = ReadV2Header("GetPacketFileBlocks", src, &data_offset))
        return err;
    EntryWalker walk(src, data_offset);
    PacketEntryHeader eh;
    ErrorWord err = QVR_NOERROR;
    bool have_dev = false;
    bool have_if = false;
    while (walk.next(&eh, &err)) {
        if (eh.type == DEVICE_NUM_FH_EXT && !have_dev) {
            if (!walk.read_fhext(fh))
                return QVR_PROG_FILE_READ;
            have_dev = true;
        } else if (eh.type == IFSTRUCT_NUM_FH_EXT && !have_if) {
            if (!walk.read_if_fhext(iffh))
                return QVR_PROG_FILE_READ;
            have_if = true;
        }
    }
    if (err)
        return err;
    return have_dev && have_if ? QVR_NOERROR : QVR_PROG_WRONGVALUE;
}

// Ungated: reads only the first kPacketHeaderProbe bytes. Either output may be null.
ErrorWord CProgrammerPacket::GetPacketFileFormat(const char* path, std::uint32_t* version,
                                                 std::uint64_t* data_offset) {
    FileSource src(path_of(path));
    if (!src.valid())
        return QVR_PROG_FILE_OPEN;
    std::uint8_t head[kPacketHeaderProbe];
    if (!src.read_exact_at(0, head, sizeof head)) {
        Log(kLogError, "GetPacketFileFormat read file failed");
        return QVR_PROG_FILE_READ;
    }
    PacketHeader h;
    if (parse_packet_header(std::span<const std::uint8_t, kPacketHeaderProbe>(head), &h) !=
        HeaderParse::ok) {
        Log(kLogError, "GetPacketFileFormat unknown format found");
        return QVR_PROG_FILE_FORMAT;
    }
    if (version)
        *version = h.version;
    // Versions 0 and 1.xx use fixed data offsets; only 2.xx headers carry their own.
    if (data_offset)
        *data_offset = h.version == 0    ? kPacketDataOffsetV0
                       : h.version < 200 ? kPacketDataOffsetV1
                                         : h.data_offset;
    return QVR_NOERROR;
}

// ---------------------------------------------------------------------------
// Images of the packet

ErrorWord CProgrammerPacket::GetPacketFW(std::uint32_t device, DeviceVersion* version) {
    // Answers from the slots of the last check, without opening the packet.
    if (!packet_checked) {
        Log(kLogError, "GetPacketFW consistence of file must be checked before");
        return QVR_PROG_NOT_ALLOWED;
    }
    const CamDevDesc* d = GetDeviceDesc(device);
    if (!d || !version)
        return QVR_PROG_WRONGVALUE;
    // The first used slot with the device's DevCode wins. Its version comes from the image entry's
    // header, not from the image bytes.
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

// No gate here: LoadImage finds a slot only when the last CheckPacketFile filled it. The device
// must also be below kMaxDevices, because it indexes device_buffers.
ErrorWord CProgrammerPacket::LoadPacketFW(std::uint32_t device, const char* path_in) {
    const CamDevDesc* d = GetDeviceDesc(device);
    if (!d || device >= kMaxDevices)
        return QVR_PROG_WRONGVALUE;
    const std::string path = path_of(path_in);
    FileSource src(path);
    if (!src.valid()) {
        Log(kLogError, "LoadPacketFW open file %s failed", path.c_str());
        return QVR_PROG_FILE_OPEN;
    }
    return LoadImage(device, src);
}

ErrorWord CProgrammerPacket::LoadPacketFW(std::uint32_t device, ByteSource& src) {
    const CamDevDesc* d = GetDeviceDesc(device);
    if (!d || device >= kMaxDevices)
        return QVR_PROG_WRONGVALUE;
    return LoadImage(device, src);
}

// Callers have already checked the device, so d is not null here.
ErrorWord CProgrammerPacket::LoadImage(std::uint32_t device, ByteSource& src) {
    const CamDevDesc* d = GetDeviceDesc(device);
    const EntrySlot* slot = nullptr;
    for (const EntrySlot& s : entry_table)
        if (s.used && s.DevCode == d->DevCode) {
            slot = &s;
            break;
        }
    if (!slot)
        return QVR_PROG_WRONGVALUE;
    // The image must still lie inside the packet before its length sizes a
    // buffer (the file may have changed since it was checked).
    const auto size = src.size();
    const std::uint64_t end = static_cast<std::uint64_t>(slot->body_offset) + slot->length;
    // An unknown size also fails. For example, body_offset 1000 and length 500 in a 1400-byte file
    // give an end of 1500, and the load fails.
    if (!size || end > *size) {
        Log(kLogError, "LoadPacketFW read file failed");
        return QVR_PROG_FILE_READ;
    }
    // The buffer holds start_offset bytes ahead of the image, so that an older packet's image
    // lands at its start address.
    const std::uint64_t need = static_cast<std::uint64_t>(slot->length) + slot->start_offset;
    // The limit keeps need within 32 bits for the cast and the buffer size that follow.
    if (need > 0xFFFFFF00u)
        return QVR_PROG_NOMEMORY;
    if (const ErrorWord err = AllocDeviceBuffer(device, static_cast<std::uint32_t>(need)))
        return err;
    DeviceBuffer& b = device_buffers[device];
    if (!src.read_exact_at(static_cast<std::uint64_t>(slot->body_offset),
                           b.data.get() + slot->start_offset, slot->length)) {
        Log(kLogError, "LoadPacketFW read file failed");
        return QVR_PROG_FILE_READ;
    }
    // data_length covers the start offset as well as the image, and the buffer takes the version
    // of the slot it was loaded from.
    b.loaded = true;
    b.data_length = static_cast<std::uint32_t>(need);
    b.buffer_version = slot->version;
    return QVR_NOERROR;
}

} // namespace qvr
