#include "sim/image/timestamp.h"

#include <algorithm>
#include <cstdio>

namespace qvr::sim {

namespace {

// 8x8 glyphs, one byte per row from the top, bit 7 = leftmost pixel.
struct Glyph {
    char c;
    std::uint8_t rows[8];
};
constexpr Glyph kFont[] = {
    {'0', {0x3C, 0x66, 0x6E, 0x76, 0x66, 0x66, 0x3C, 0x00}},
    {'1', {0x18, 0x38, 0x18, 0x18, 0x18, 0x18, 0x7E, 0x00}},
    {'2', {0x3C, 0x66, 0x06, 0x0C, 0x18, 0x30, 0x7E, 0x00}},
    {'3', {0x3C, 0x66, 0x06, 0x1C, 0x06, 0x66, 0x3C, 0x00}},
    {'4', {0x0C, 0x1C, 0x3C, 0x6C, 0x7E, 0x0C, 0x0C, 0x00}},
    {'5', {0x7E, 0x60, 0x7C, 0x06, 0x06, 0x66, 0x3C, 0x00}},
    {'6', {0x3C, 0x60, 0x7C, 0x66, 0x66, 0x66, 0x3C, 0x00}},
    {'7', {0x7E, 0x06, 0x0C, 0x18, 0x30, 0x30, 0x30, 0x00}},
    {'8', {0x3C, 0x66, 0x66, 0x3C, 0x66, 0x66, 0x3C, 0x00}},
    {'9', {0x3C, 0x66, 0x66, 0x66, 0x3E, 0x06, 0x3C, 0x00}},
    {'#', {0x66, 0x66, 0xFF, 0x66, 0xFF, 0x66, 0x66, 0x00}},
    {':', {0x00, 0x18, 0x18, 0x00, 0x00, 0x18, 0x18, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x18, 0x00}},
};

// Characters missing from the font, such as the space, draw as a blank row; `row` must be below 8.
std::uint8_t glyph_row(char c, std::uint32_t row) {
    for (const Glyph& g : kFont)
        if (g.c == c)
            return g.rows[row];
    return 0; // blank
}

// Takes 0..99 and packs the tens and the units into separate nibbles: 37 gives 0x37.
std::uint16_t bcd_pair(std::uint64_t two_digits) {
    return static_cast<std::uint16_t>((two_digits / 10) << 4 | (two_digits % 10));
}

bool has_number_area(std::uint32_t mode) {
    return mode == 1 || mode == 2;
}
bool has_text_area(std::uint32_t mode) {
    return mode == 2 || mode == 3;
}

} // namespace

std::uint32_t stamped_lines(std::uint32_t mode, std::uint32_t height) {
    if (has_text_area(mode))
        return std::min(kTextAreaLines, height);
    return has_number_area(mode) ? std::min(1u, height) : 0;
}

std::uint32_t number_area_pixels(std::uint32_t mode, std::uint32_t width) {
    return has_number_area(mode) ? std::min(kNumberAreaPixels, width) : 0;
}

std::string timestamp_text(std::uint64_t number, std::uint64_t frame_period_us) {
    // Frame 0 with any period gives "#00000001 00:00:00.000000", 25 characters, which resize()
    // pads with spaces to the 34 the text area holds.
    const std::uint64_t image = (number + 1) % 100000000;
    const std::uint64_t us = number * frame_period_us;
    const std::uint64_t s = us / 1000000;
    char text[64];
    std::snprintf(
        text, sizeof text, "#%08llu %02llu:%02llu:%02llu.%06llu",
        static_cast<unsigned long long>(image), static_cast<unsigned long long>(s / 3600 % 100),
        static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60),
        static_cast<unsigned long long>(us % 1000000));
    std::string t(text);
    t.resize(kTextChars, ' ');
    return t;
}

void stamp_line(std::uint32_t mode, std::uint64_t number, std::uint64_t frame_period_us,
                std::uint32_t y, std::uint32_t width, std::uint16_t max_value,
                std::uint16_t* values) {
    if (y == 0 && has_number_area(mode)) {
        std::uint16_t area[kNumberAreaPixels];
        std::uint64_t image = (number + 1) % 100000000;
        // Pairs are filled from the right: image number 12345678 gives pixels 0x12, 0x34, 0x56,
        // 0x78.
        for (int i = 3; i >= 0; --i, image /= 100)
            area[i] = bcd_pair(image % 100);
        std::uint64_t us = number * frame_period_us;
        // Ten pairs hold 20 decimal digits, enough for any 64-bit microsecond count.
        for (int i = 13; i >= 4; --i, us /= 100)
            area[i] = bcd_pair(us % 100);
        std::copy_n(area, std::min(kNumberAreaPixels, width), values);
    }
    if (y < kTextAreaLines && has_text_area(mode) && width > kTextAreaX) {
        const std::string text = timestamp_text(number, frame_period_us);
        const std::uint32_t end = std::min(kTextAreaX + kTextAreaPixels, width);
        for (std::uint32_t x = kTextAreaX; x < end; ++x) {
            const std::uint32_t col = x - kTextAreaX;
            // Column col lies in character col/8 at bit 7 - col%8, so the leftmost font bit
            // becomes the leftmost pixel.
            const bool on = glyph_row(text[col / 8], y) >> (7 - col % 8) & 1;
            values[x] = on ? max_value : 0;
        }
    }
}

} // namespace qvr::sim
