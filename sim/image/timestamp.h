// The timestamp a simulated camera writes into the top of its image.
//
// Number area (timestamp modes 1 and 2): the first 14 pixels of line 0, one
// BCD digit pair per pixel (high nibble the first digit) in the pixel's low
// byte (in a 16-bit container the word is the pair whatever the alignment;
// 8-bit and packed pixels have the pair as their value):
//   pixels 0-3   image number (frame number + 1, modulo 10^8), 8 digits,
//                most significant pair first
//   pixels 4-13  time of the frame (frame number x frame period) in
//                microseconds, 20 digits, most significant pair first
// Text area (modes 2 and 3): lines 0-7, pixels 20-291, 34 characters of an
// 8x8 font, pixels of a character's strokes at the highest value of the pixel
// bits, all others 0. The text is "#NNNNNNNN HH:MM:SS.UUUUUU" (image number;
// time of the frame, hours modulo 100), left-aligned, the rest blank.
// Both areas are cut at the image's right and bottom edges.
#pragma once

#include <cstdint>
#include <string>

namespace qvr::sim {

inline constexpr std::uint32_t kNumberAreaPixels = 14;
inline constexpr std::uint32_t kTextAreaX = 20;
inline constexpr std::uint32_t kTextAreaPixels = 272;
inline constexpr std::uint32_t kTextAreaLines = 8;
inline constexpr std::uint32_t kTextChars = kTextAreaPixels / 8;

// Lines 0..n-1 of the image carry the timestamp of `mode` (0 when none).
std::uint32_t stamped_lines(std::uint32_t mode, std::uint32_t height);
// Pixels of line 0 in the number area of `mode` (0 when none).
std::uint32_t number_area_pixels(std::uint32_t mode, std::uint32_t width);

// The 34 characters of the text area for frame `number`.
std::string timestamp_text(std::uint64_t number, std::uint64_t frame_period_us);

// Writes the timestamp of frame `number` into image line `y` (values of
// `width` pixels, `max_value` = the highest value of the pixel bits).
void stamp_line(std::uint32_t mode, std::uint64_t number, std::uint64_t frame_period_us,
                std::uint32_t y, std::uint32_t width, std::uint16_t max_value,
                std::uint16_t* values);

} // namespace qvr::sim
