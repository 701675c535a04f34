/*
 * Reads the four-byte version tag from a device image and builds sample images that carry one.
 * find_version_record locates the tag by marker search or at a fixed offset through tag_at, and
 * reported_version falls back to the device's configured version. make_sample_content places a
 * record with put_device_version where those lookups search.
 */
#include "sim/camera/version_record.h"

#include <algorithm>
#include <functional>

#include "common/qvr_telegram.h"

namespace qvr::sim {

namespace {

std::optional<VersionTag> tag_at(std::span<const std::uint8_t> content, std::size_t pos) {
    // Compares pos with the size before subtracting, so the unsigned difference cannot wrap; only
    // the four tag bytes need to fit, not the whole ten-byte record.
    if (pos > content.size() || content.size() - pos < 4)
        return std::nullopt;
    const std::uint8_t* p = content.data() + pos;
    if (p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF && p[3] == 0xFF)
        return std::nullopt;
    return VersionTag{p[0], p[1], telegram::get_u16(p + 2)};
}

} // namespace

std::optional<VersionTag> find_version_record(std::span<const std::uint8_t> content,
                                              VersionSource source, std::uint32_t offset) {
    switch (source) {
    case VersionSource::Marker: {
        // Only the first occurrence counts. The tag follows the four marker bytes, so a marker at
        // 0x100 is read from 0x104, and a marker starting in the last seven bytes gives nothing.
        const auto it = std::search(content.begin(), content.end(),
                                    std::boyer_moore_horspool_searcher(std::begin(kVersionMarker),
                                                                       std::end(kVersionMarker)));
        if (it == content.end())
            return std::nullopt;
        return tag_at(content, static_cast<std::size_t>(it - content.begin()) + 4);
    }
    case VersionSource::Offset:
        return tag_at(content, offset);
    case VersionSource::None:
        break;
    }
    return std::nullopt;
}

VersionTag reported_version(std::span<const std::uint8_t> content, const DeviceConfig& device) {
    return find_version_record(content, device.version_source, device.version_offset)
        .value_or(device.version);
}

void put_device_version(std::uint8_t* out, VersionTag version) {
    // Zeroes all ten bytes so the time fields read as zero; out must have kDeviceVersionSize
    // writable bytes.
    std::fill(out, out + kDeviceVersionSize, std::uint8_t{0});
    out[0] = version.minor;
    out[1] = version.major;
    telegram::put_u16(out + 2, version.variant);
}

std::vector<std::uint8_t> make_sample_content(const DeviceConfig& device, std::uint32_t image_size,
                                              std::uint32_t seed, bool trailer) {
    std::vector<std::uint8_t> content(device.size, 0xFF);
    image_size = std::min(image_size, device.size);
    // xorshift32: cheap, deterministic, and never a long run of 0xFF that
    // would look erased.
    std::uint32_t x = seed ? seed : 0x9E3779B9u;
    for (std::uint32_t i = 0; i < image_size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        content[i] = static_cast<std::uint8_t>(x >> 24);
    }
    switch (device.version_source) {
    case VersionSource::Marker:
        // The marker and record at 0x100 need a device of at least 270 bytes; the record
        // overwrites any random data there.
        if (device.size >= kMarkerRecordOffset + 4 + kDeviceVersionSize) {
            std::copy(std::begin(kVersionMarker), std::end(kVersionMarker),
                      content.begin() + kMarkerRecordOffset);
            put_device_version(content.data() + kMarkerRecordOffset + 4, device.version);
        }
        break;
    case VersionSource::Offset:
        if (device.version_offset <= device.size &&
            device.size - device.version_offset >= kDeviceVersionSize)
            put_device_version(content.data() + device.version_offset, device.version);
        break;
    case VersionSource::None:
        break;
    }
    // Runs after the record is placed, so a record at 0xF7FE0 is summed too. It needs a device of
    // at least 0xF7FF8 bytes, and the sum wraps modulo 2^32.
    if (trailer && device.size >= kTrailerSumOffset + 4) {
        std::uint32_t sum = 0;
        for (std::uint32_t i = 0; i < kTrailerSumEnd; ++i)
            sum += content[i];
        telegram::put_u32(content.data() + kTrailerSumOffset, sum);
    }
    return content;
}

} // namespace qvr::sim
