// The packet writer: a packet file from a define file and the loaded device
// buffers, written front to back in one pass.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/text.h"
#include "programmer/log/CProgrammerLog.h"
#include "programmer/packet/CProgrammerPacket.h"
#include "programmer/packet/byte_sum.h"
#include "programmer/packet/packet_io.h"

namespace qvr {

using namespace packet;
using platform::File;

namespace {

// A null path becomes an empty string, which the define reader and File::create then fail on.
std::string path_of(const char16_t* p) {
    return p ? platform::utf16_to_utf8(std::u16string_view(p)) : std::string();
}

} // namespace

ErrorWord CProgrammerPacket::WritePacketFile(const std::int32_t* device_list,
                                             const char16_t* out_path,
                                             const char16_t* define_path) {
    return WritePacketFile(device_list, path_of(out_path).c_str(), path_of(define_path).c_str());
}

// Parses the define file, checks the listed devices, lays out every entry's position, then writes
// the file header, FHext, IF_FHext, one entry per image and an end entry carrying the byte sum.
ErrorWord CProgrammerPacket::WritePacketFile(const std::int32_t* device_list,
                                             const char* out_path_in, const char* define_path) {
    auto fh = std::make_unique<FHext>();
    IF_FHext iff;
    if (const ErrorWord err = ReadPacketDefineFile(define_path, fh.get(), &iff))
        return err;

    // Every listed device must have an image; checked before anything is written.
    std::vector<std::uint32_t> devices;
    // The list ends at -1 and is read for at most kMaxDevices entries; a null list gives a packet
    // with no images.
    for (std::uint32_t i = 0; device_list && i < kMaxDevices && device_list[i] != -1; ++i) {
        const std::int32_t k = device_list[i];
        const CamDevDesc* d = k >= 0 ? GetDeviceDesc(static_cast<std::uint32_t>(k)) : nullptr;
        // The k >= 0 test above runs before any unsigned cast; the table check comes from
        // GetDeviceDesc and the bound check guards device_buffers.
        if (!d || static_cast<std::uint32_t>(k) >= kMaxDevices || !device_buffers[k].data ||
            device_buffers[k].data_length > device_buffers[k].size) {
            Log(kLogError, "WritePacketFile device %d has no image to write", k);
            return QVR_PROG_WRONGVALUE;
        }
        devices.push_back(static_cast<std::uint32_t>(k));
    }
    // A reader keeps two extension blocks and at most 30 images per packet.
    if (devices.size() > kEntrySlots - 2) {
        Log(kLogError, "WritePacketFile %u devices, at most %u fit a packet",
            static_cast<unsigned>(devices.size()), static_cast<unsigned>(kEntrySlots - 2));
        return QVR_PROG_WRONGVALUE;
    }

    // The packet's own version is 2.00 with the current UTC time stamped into it.
    const platform::DateTime now = platform::utc_now();
    DeviceVersion packet_version;
    packet_version.bMinorRev = 0;
    packet_version.bMajorRev = 2;
    packet_version.wVariant = 0;
    packet_version.bHour = static_cast<std::uint8_t>(now.hour);
    packet_version.bMinute = static_cast<std::uint8_t>(now.minute);
    packet_version.bDay = static_cast<std::uint8_t>(now.day);
    packet_version.bMonth = static_cast<std::uint8_t>(now.month);
    packet_version.wYear = static_cast<std::uint16_t>(now.year);

    // The device block lists every image's position, which follows from the
    // lengths alone, so the file is written front to back in one go.
    std::uint64_t pos =
        kPacketDataOffset + kEntryHeaderSize + kFHextSize + kEntryHeaderSize + kIFHextSize;
    // Each entry takes header, data and padding_of(data) bytes; the image loop below must write
    // exactly the same amounts, or the stored entry_pos values no longer match the file.
    fh->device_count = static_cast<std::uint32_t>(devices.size());
    for (std::size_t n = 0; n < devices.size(); ++n) {
        const std::uint32_t k = devices[n];
        fh->camdev[n] = device_table[k];
        fh->entry_pos[n] = static_cast<std::int64_t>(pos);
        const std::uint32_t len = device_buffers[k].data_length;
        pos += kEntryHeaderSize + len + padding_of(len);
    }
    fh->reboot_prewait = reboot_prewait;
    fh->reconnect_timeout = reconnect_timeout;
    fh->open_timeout = open_timeout;
    fh->close_timeout = close_timeout;
    fh->flash_write_timeout = flash_write_timeout;
    fh->flash_read_timeout = flash_read_timeout;
    fh->eeprom_write_timeout = eeprom_write_timeout;
    fh->eeprom_read_timeout = eeprom_read_timeout;

    const std::string out_path = out_path_in ? out_path_in : "";
    File f = File::create(out_path);
    if (!f.valid()) {
        Log(kLogError, "WritePacketFile open file %s failed", out_path.c_str());
        return QVR_PROG_FILE_OPEN;
    }
    BufferedWriter out(f, 1024 * 1024);

    std::uint8_t header[kPacketDataOffset];
    // The file header is written directly through out.write, so it is not part of the byte sum.
    std::memset(header, 0xFF, sizeof header);
    std::memcpy(header, "QVR Binary Update File V2.00 O: 64", 34);
    header[34] = 0;
    header[35] = 0;
    out.write(header, sizeof header);

    std::uint32_t sum = 0;
    // Every byte passed through emit, headers and padding included, is added to sum.
    auto emit = [&](const std::uint8_t* p, std::size_t n) {
        sum = add_bytes(sum, std::span<const std::uint8_t>(p, n));
        out.write(p, n);
    };
    auto emit_header = [&](std::uint32_t length, std::uint32_t start, std::uint32_t type,
                           const DeviceVersion& v) {
        std::uint8_t raw[kEntryHeaderSize];
        encode(PacketEntryHeader{length, start, type, v},
               std::span<std::uint8_t, kEntryHeaderSize>(raw));
        emit(raw, sizeof raw);
    };

    {
        // FHext and then IF_FHext must come first, in this order, because the starting value of
        // pos assumed exactly that layout.
        emit_header(kFHextSize, 0, DEVICE_NUM_FH_EXT, packet_version);
        std::vector<std::uint8_t> body(kFHextSize);
        encode(*fh, std::span<std::uint8_t, kFHextSize>(body.data(), kFHextSize));
        emit(body.data(), body.size());
    }
    {
        emit_header(kIFHextSize, 0, IFSTRUCT_NUM_FH_EXT, packet_version);
        std::uint8_t body[kIFHextSize];
        encode(iff, std::span<std::uint8_t, kIFHextSize>(body));
        emit(body, sizeof body);
    }
    static const std::uint8_t kPad[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (const std::uint32_t k : devices) {
        const DeviceBuffer& b = device_buffers[k];
        emit_header(b.data_length, device_table[k].start_addr, device_table[k].DevCode,
                    b.buffer_version);
        emit(b.data.get(), b.data_length);
        emit(kPad, padding_of(b.data_length));
    }
    {
        std::uint8_t raw[kEntryHeaderSize];
        // The end entry is written outside emit, so its own bytes are not summed; its length field
        // carries the sum of all entries before it.
        encode(PacketEntryHeader{sum, 0, PACKET_END_MARKER, DeviceVersion{}},
               std::span<std::uint8_t, kEntryHeaderSize>(raw));
        out.write(raw, sizeof raw);
    }
    // A packet that did not reach the disk whole must not look written.
    if (!out.flush()) {
        Log(kLogError, "WritePacketFile write file %s failed", out_path.c_str());
        return QVR_PROG_FILE_WRITE;
    }
    return QVR_NOERROR;
}

} // namespace qvr
