// Small helpers of the frame generator tests: byte lists written out by hand
// and printable for failure messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "sim/image/frame_settings.h"

namespace qvr::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list)
        b.push_back(static_cast<std::uint8_t>(v));
    return b;
}

// Concatenates rows written one per line in a test.
inline Bytes rows(std::initializer_list<Bytes> list) {
    Bytes b;
    for (const Bytes& r : list)
        b.insert(b.end(), r.begin(), r.end());
    return b;
}

inline std::string hex(std::span<const std::uint8_t> b) {
    std::string s;
    char item[4];
    for (std::uint8_t v : b) {
        std::snprintf(item, sizeof item, "%02X ", v);
        s += item;
    }
    return s;
}

// Settings of a small frame; tests change what they look at.
inline sim::FrameSettings small(std::uint32_t pixel_type, std::uint32_t width,
                                std::uint32_t height) {
    sim::FrameSettings s;
    s.width = width;
    s.height = height;
    s.pixel_type = pixel_type;
    return s;
}

inline constexpr std::uint32_t kMono8 = 0x01080001;
inline constexpr std::uint32_t kBayerRGB8 = 0x0108000A;
inline constexpr std::uint32_t kMono10p = 0x010A0046;
inline constexpr std::uint32_t kBayerRGB10p = 0x010A0054;
inline constexpr std::uint32_t kMono12p = 0x010C0047;
inline constexpr std::uint32_t kBayerRGB12p = 0x010C0059;
inline constexpr std::uint32_t kMono14p = 0x010E0FF0;
inline constexpr std::uint32_t kBayerRGB14p = 0x010E0FF2;
inline constexpr std::uint32_t kMono10 = 0x01100003;
inline constexpr std::uint32_t kMono12 = 0x01100005;
inline constexpr std::uint32_t kMono14 = 0x01100025;
inline constexpr std::uint32_t kMono16 = 0x01100007;

} // namespace qvr::test
