// Reading numbers from text: one set of rules for every text the system reads
// (command lines, rig files, fault texts, parameter files).
//
//   base 0:  "0x"/"0X" followed by hex digits, a leading "0" octal, else decimal
//   base 10 or 16: those digits only (base 16 also takes an "0x" prefix)
//
// Nothing here skips blanks, reads a locale or is undefined on overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qvr {

// The number at the start of a text, read like strtoull/strtoll but without
// leading blanks: `used` is the count of characters that form the number (0 =
// no number there). A value that does not fit 64 bits sets `overflow`; the
// digits still count as used and `value` holds the largest value.
struct NumberScan {
    std::uint64_t value = 0;
    std::size_t used = 0;
    bool negative = false; // scan_int only: a '-' sign was read
    bool overflow = false;
};

// Unsigned prefix; no sign is accepted.
NumberScan scan_uint(std::string_view text, int base);
// Optional '+' or '-' sign, then as scan_uint. For a negative number `value`
// holds the magnitude; overflow is set beyond 2^63 (or 2^63 - 1 when positive).
NumberScan scan_int(std::string_view text, int base);

// The value of one hexadecimal digit (either case), or -1.
int hex_digit(char c);

// The whole text is one unsigned number not above `max`; otherwise nothing.
std::optional<std::uint64_t> parse_uint(std::string_view text, int base = 0,
                                        std::uint64_t max = UINT64_MAX);
// The whole text is one signed number within [min, max]; otherwise nothing.
std::optional<std::int64_t> parse_int(std::string_view text, int base = 0,
                                      std::int64_t min = INT64_MIN, std::int64_t max = INT64_MAX);

} // namespace qvr
