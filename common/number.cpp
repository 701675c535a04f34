/*
 * Implements the number rules declared in number.h: scan_uint picks the base, reads digits until
 * one does not fit the base and pins the value at UINT64_MAX on overflow. scan_int adds an
 * optional sign and clamps to the signed range. parse_uint and parse_int accept a text only when
 * the scan uses all of it without overflow and the value lies within the given bounds.
 */
#include "common/number.h"

namespace qvr {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

namespace {

// Non-hex characters map to 99, so the single test d >= base stops the scan for any base up to 16.
int digit_value(char c) {
    const int d = hex_digit(c);
    return d < 0 ? 99 : d;
}

// A hex digit must follow "0x": under base 0, "0x" or "0xg" reads as the octal number "0" with
// used = 1.
bool is_hex_prefix(std::string_view text) {
    return text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
           digit_value(text[2]) < 16;
}

} // namespace

NumberScan scan_uint(std::string_view text, int base) {
    NumberScan r;
    std::size_t pos = 0;
    if (base == 0) {
        if (is_hex_prefix(text)) {
            base = 16;
            pos = 2;
        } else if (!text.empty() && text[0] == '0') {
            base = 8;
        } else {
            base = 10;
        }
    } else if (base == 16 && is_hex_prefix(text)) {
        pos = 2;
    }
    if (base < 2 || base > 16)
        return r;
    const std::size_t first = pos;
    std::uint64_t value = 0;
    for (; pos < text.size(); ++pos) {
        const int d = digit_value(text[pos]);
        if (d >= base)
            break;
        if (!r.overflow) {
            // Keeps value * base + d within UINT64_MAX; after an overflow the remaining digits are
            // still consumed, so used covers the whole number.
            if (value >
                (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<unsigned>(base)) {
                r.overflow = true;
                value = UINT64_MAX;
            } else {
                value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
            }
        }
    }
    // With no digit read, an empty scan is returned and any flags are dropped.
    if (pos == first)
        return NumberScan{};
    r.value = value;
    r.used = pos;
    return r;
}

NumberScan scan_int(std::string_view text, int base) {
    bool negative = false;
    std::size_t sign = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        sign = 1;
    }
    NumberScan r = scan_uint(text.substr(sign), base);
    if (r.used == 0)
        return NumberScan{};
    r.used += sign;
    r.negative = negative;
    // A negative magnitude may reach 2^63, so "-9223372036854775808" fits INT64_MIN without
    // overflow.
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    if (r.value > limit) {
        r.overflow = true;
        r.value = limit;
    }
    return r;
}

std::optional<std::uint64_t> parse_uint(std::string_view text, int base, std::uint64_t max) {
    const NumberScan r = scan_uint(text, base);
    // A partial read fails here, e.g. "12a" gives used 2 against size 3.
    if (r.used == 0 || r.used != text.size() || r.overflow || r.value > max)
        return std::nullopt;
    return r.value;
}

std::optional<std::int64_t> parse_int(std::string_view text, int base, std::int64_t min,
                                      std::int64_t max) {
    const NumberScan r = scan_int(text, base);
    if (r.used == 0 || r.used != text.size() || r.overflow)
        return std::nullopt;
    const std::int64_t v =
        r.negative ? static_cast<std::int64_t>(0 - r.value) : static_cast<std::int64_t>(r.value);
    if (v < min || v > max)
        return std::nullopt;
    return v;
}

} // namespace qvr
