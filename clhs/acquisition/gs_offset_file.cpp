/*
 * Writes and reads the offset image file: a fixed header of little-endian 32-bit fields followed
 * by the raw pixel bytes. write_offset_image builds the header from the width, the height and the
 * pixel byte count, then writes header and pixels, and removes the file if either write fails.
 * Both readers first read a fixed-size probe from the file start and decode the header from it, so
 * a file shorter than the probe is refused even if it holds a complete small image.
 * read_offset_image_pixels then checks the decoded header against the requested size and the real
 * file length, and only then seeks to the header length and reads the pixels.
 */
#include "clhs/acquisition/gs_offset_file.h"

#include "platform/file.h"
#include "platform/folders.h"

#include <array>
#include <bit>
#include <cstring>

namespace qvr::clhs {

namespace {

// Pixels are copied byte for byte between the span and the file, so the file is little-endian only
// on little-endian hosts; other hosts fail to build.
static_assert(std::endian::native == std::endian::little,
              "pixels are written and read as they lie in memory");

constexpr char kMagic[4] = {'Q', 'V', 'R', '-'};
constexpr ErrorWord kWrongValue = common_error(kDeviceNone, kLayerNone, QVR_ERROR_WRONGVALUE);

// Stores v least significant byte first, whatever the host order; e.g. 0x00000180 becomes the
// bytes 80 01 00 00.
void put_u32(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
    at[2] = static_cast<std::uint8_t>(v >> 16);
    at[3] = static_cast<std::uint8_t>(v >> 24);
}

// The inverse of put_u32: the first byte becomes the lowest, so put_u32 followed by get_u32
// returns the value unchanged.
std::uint32_t get_u32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// Reads the fields at byte offsets 4, 8, 12 and 16 behind the four magic bytes and checks none of
// them; magic_ok only records the comparison, and the rest of the probe is ignored.
OffsetImageHeader decode(const std::array<std::uint8_t, kOffsetImageProbeSize>& probe) {
    OffsetImageHeader h;
    h.magic_ok = std::memcmp(probe.data(), kMagic, sizeof kMagic) == 0;
    h.file_size = get_u32(probe.data() + 4);
    h.header_length = get_u32(probe.data() + 8);
    h.width = get_u32(probe.data() + 12);
    h.height = get_u32(probe.data() + 16);
    return h;
}

// False both when the file did not open and when it holds fewer bytes than the probe.
bool read_probe(platform::File& file, std::array<std::uint8_t, kOffsetImageProbeSize>* probe) {
    return file.valid() && file.read_exact(probe->data(), probe->size());
}

} // namespace

ErrorWord write_offset_image(const std::string& path, int width, int height,
                             std::span<const std::uint16_t> pixels) {
    // Negative sizes are refused before the casts below could turn them into huge unsigned counts.
    if (width < 0 || height < 0) {
        return kWrongValue;
    }
    // 64-bit arithmetic, so the product cannot overflow before it is checked; e.g. 2048 x 2048
    // gives 4194304 pixels, 8388608 bytes and a file size of 8388736.
    const std::uint64_t count =
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    const std::uint64_t bytes = count * 2;
    // The file size field has 32 bits, so header plus pixels must fit into it.
    if (count > pixels.size() || bytes + kOffsetImageHeaderLength > UINT32_MAX) {
        return kWrongValue;
    }
    // Zero-initialised, so bytes 20 to 127 are written as zeros.
    std::array<std::uint8_t, kOffsetImageHeaderLength> header{};
    std::memcpy(header.data(), kMagic, sizeof kMagic);
    put_u32(header.data() + 4, static_cast<std::uint32_t>(bytes + kOffsetImageHeaderLength));
    put_u32(header.data() + 8, kOffsetImageHeaderLength);
    put_u32(header.data() + 12, static_cast<std::uint32_t>(width));
    put_u32(header.data() + 16, static_cast<std::uint32_t>(height));

    platform::File file = platform::File::create(path);
    if (!file.valid()) {
        return QVR_ERROR_PLAIN_FILEACCESS;
    }
    // Only the first width x height pixels are written, even when the span holds more.
    if (!file.write(header.data(), header.size()) ||
        !file.write(pixels.data(), static_cast<std::size_t>(bytes))) {
        // Closed before the removal, so the partly written file can be deleted.
        file.close();
        platform::remove_file(path);
        return QVR_ERROR_PLAIN_FILEACCESS;
    }
    file.close();
    return QVR_NOERROR;
}

ErrorWord read_offset_image_header(const std::string& path, OffsetImageHeader* header) {
    // A failed open is caught by read_probe through file.valid().
    platform::File file = platform::File::open_read_shared(path);
    std::array<std::uint8_t, kOffsetImageProbeSize> probe{};
    if (!read_probe(file, &probe)) {
        return QVR_ERROR_PLAIN_FILEACCESS;
    }
    *header = decode(probe);
    return QVR_NOERROR;
}

ErrorWord read_offset_image_pixels(const std::string& path, int width, int height,
                                   std::span<std::uint16_t> pixels) {
    if (width < 0 || height < 0) {
        return kWrongValue;
    }
    const std::uint64_t count =
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (count > pixels.size()) {
        return kWrongValue;
    }
    platform::File file = platform::File::open_read_shared(path);
    std::array<std::uint8_t, kOffsetImageProbeSize> probe{};
    if (!read_probe(file, &probe)) {
        return QVR_ERROR_PLAIN_FILEACCESS;
    }
    const OffsetImageHeader h = decode(probe);
    // file_size below header_length is rejected first, so the unsigned subtraction after it cannot
    // wrap; count * 2 is compared in 64 bits.
    if (!h.magic_ok || h.width != static_cast<std::uint32_t>(width) ||
        h.height != static_cast<std::uint32_t>(height) || h.file_size < h.header_length ||
        h.file_size - h.header_length < count * 2) {
        return kOffsetImageFormatError;
    }
    // The header's file size must be there: a file cut short is not loaded
    // even when the pixels needed happen to be present.
    const std::optional<std::uint64_t> real_size = file.size();
    if (!real_size) {
        return QVR_ERROR_PLAIN_FILEACCESS;
    }
    if (*real_size < h.file_size) {
        return kOffsetImageFormatError;
    }
    // The pixels start at the header's own header_length, not at the fixed 128 bytes that
    // write_offset_image uses.
    if (!file.seek(h.header_length) ||
        !file.read_exact(pixels.data(), static_cast<std::size_t>(count * 2))) {
        return QVR_ERROR_PLAIN_FILEACCESS;
    }
    return QVR_NOERROR;
}

} // namespace qvr::clhs
