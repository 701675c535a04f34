// UTF-8 / UTF-16 conversion with replacement of invalid input. Written out
// by hand: std::codecvt is deprecated and throws on bad input.
#include "platform/text.h"

#include <cstdint>

namespace qvr::platform {

namespace {

// Stands in for every malformed sequence and every unpaired surrogate in either direction, so
// conversion never fails.
constexpr char32_t kReplacement = 0xFFFD;

// Picks 1 to 4 bytes by the code point's range; for example U+00E9 becomes 0xC3 0xA9. Callers pass
// no surrogate values.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Code points above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving 0xD83D
// then 0xDE00.
void append_utf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

// Decodes one code point starting at text[i]; advances i past it, or past
// the maximal invalid subpart (at least one byte) and returns U+FFFD.
char32_t decode_utf8(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t length;
    char32_t c;
    std::uint8_t low = 0x80;  // allowed range of the second byte (rules out
    std::uint8_t high = 0xBF; // overlong forms, surrogates and > U+10FFFF)
    // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, so they fall to the else
    // branch with stray continuation bytes and 0xF5 to 0xFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        c = b0 & 0x0F;
        // A second byte below 0xA0 after 0xE0 would be overlong; one above 0x9F after 0xED would
        // encode a surrogate.
        if (b0 == 0xE0) {
            low = 0xA0;
        } else if (b0 == 0xED) {
            high = 0x9F;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        c = b0 & 0x07;
        // After 0xF0 a second byte below 0x90 is overlong; after 0xF4 one above 0x8F exceeds
        // U+10FFFF.
        if (b0 == 0xF0) {
            low = 0x90;
        } else if (b0 == 0xF4) {
            high = 0x8F;
        }
    } else {
        ++i;
        return kReplacement;
    }
    ++i;
    for (std::size_t k = 1; k < length; ++k) {
        // A sequence cut off by the end of the text yields one U+FFFD for the whole partial
        // prefix.
        if (i >= text.size()) {
            return kReplacement;
        }
        const std::uint8_t b = byte(i);
        const std::uint8_t lo = k == 1 ? low : 0x80;
        const std::uint8_t hi = k == 1 ? high : 0xBF;
        // i is not advanced here, so the offending byte is decoded afresh: E2 82 41 gives U+FFFD
        // then 'A'.
        if (b < lo || b > hi) {
            return kReplacement; // this byte starts the next sequence
        }
        // E2 82 AC traces as 0x2, then 0x82, then 0x20AC.
        c = (c << 6) | (b & 0x3F);
        ++i;
    }
    return c;
}

// Only A to Z change; bytes of multibyte UTF-8 are 0x80 or above and pass unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    // Each UTF-16 unit yields at least one byte, so the input length is a lower bound.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            // D83D DE00 combines to 0x10000 + 0xF400 + 0x200 = 0x1F600.
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                const char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                   (static_cast<char32_t>(text[i + 1]) - 0xDC00);
                append_utf8(out, c);
                // Skips the low surrogate just consumed.
                ++i;
            } else {
                // Only the high surrogate is replaced; the following unit is examined on its own
                // next round.
                append_utf8(out, kReplacement);
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // A four-byte sequence yields two units, so units never outnumber bytes.
    out.reserve(text.size());
    std::size_t i = 0;
    // decode_utf8 advances i by at least one byte per call, so the loop ends.
    while (i < text.size()) {
        append_utf16(out, decode_utf8(text, i));
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = lower(c);
    }
    return out;
}

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
    // Different lengths cannot match byte for byte, so no scan is needed.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace qvr::platform
