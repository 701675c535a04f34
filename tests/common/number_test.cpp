/*
 * Tests scan_uint and scan_int, which read as many digits as they can and report the value, the
 * count of characters used, a sign and an overflow flag. It also tests parse_uint and parse_int,
 * which accept only text that is used up entirely.
 */
#include "common/number.h"

#include <gtest/gtest.h>

#include <string>

namespace qvr {
namespace {

// used counts the characters consumed, so zero means nothing was read. On overflow the value stays
// at UINT64_MAX.
struct UintCase {
    const char* text;
    int base;
    std::uint64_t value;
    std::size_t used;
    bool overflow;
};

// With base 0 the prefix chooses the base the same way strtoul does: 0x means hex and a leading 0
// means octal. Base 16 also accepts 0x. When a prefix is followed by no valid digit, only the "0"
// is consumed.
TEST(NumberScan, UnsignedPrefixes) {
    const UintCase cases[] = {
        {"123", 0, 123, 3, false},
        {"0x1F", 0, 0x1F, 4, false},
        {"0X1fz", 0, 0x1F, 4, false},
        {"017", 0, 017, 3, false},
        {"019", 0, 01, 2, false}, // octal stops at 9
        {"0", 0, 0, 1, false},
        {"0x", 0, 0, 1, false}, // "0" then a stray x, like strtoul
        {"0xg", 16, 0, 1, false},
        {"ff", 16, 0xFF, 2, false},
        {"0xff", 16, 0xFF, 4, false},
        {"12ab", 10, 12, 2, false},
        {" 1", 10, 0, 0, false}, // no blanks skipped
        {"-1", 10, 0, 0, false}, // no sign
        {"", 0, 0, 0, false},
        {"18446744073709551615", 10, UINT64_MAX, 20, false},
        {"18446744073709551616", 10, UINT64_MAX, 20, true},
        {"0x10000000000000000", 0, UINT64_MAX, 19, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
        const NumberScan r = scan_uint(c.text, c.base);
        EXPECT_EQ(r.used, c.used);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.overflow, c.overflow);
        EXPECT_FALSE(r.negative);
    }
}

// scan_int returns the magnitude and sets negative separately. A sign with no digit after it
// consumes nothing. A magnitude of 2^63 overflows only when it is positive, because INT64_MIN
// needs it.
TEST(NumberScan, SignedPrefixes) {
    NumberScan r = scan_int("-12x", 10);
    EXPECT_EQ(r.used, 3u);
    EXPECT_TRUE(r.negative);
    EXPECT_EQ(r.value, 12u);
    r = scan_int("+7", 10);
    EXPECT_EQ(r.used, 2u);
    EXPECT_EQ(r.value, 7u);
    EXPECT_EQ(scan_int("-", 10).used, 0u);
    EXPECT_EQ(scan_int("-x", 10).used, 0u);
    r = scan_int("9223372036854775808", 10);
    EXPECT_TRUE(r.overflow);
    r = scan_int("-9223372036854775808", 10);
    EXPECT_FALSE(r.overflow);
    EXPECT_EQ(r.value, std::uint64_t{1} << 63);
}

// "08" is refused because octal reading stops at 8 and leaves text behind. With the bounds given,
// 4294967296, -3 and 11 are all refused.
TEST(NumberParse, WholeTextOnly) {
    EXPECT_EQ(parse_uint("0x3003"), 0x3003u);
    EXPECT_EQ(parse_uint("010"), 8u);
    EXPECT_EQ(parse_uint("4294967295", 0, 0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_FALSE(parse_uint("4294967296", 0, 0xFFFFFFFFu));
    EXPECT_FALSE(parse_uint("12 "));
    EXPECT_FALSE(parse_uint(""));
    EXPECT_FALSE(parse_uint("08"));
    EXPECT_EQ(parse_int("-5"), -5);
    EXPECT_EQ(parse_int("-9223372036854775808"), INT64_MIN);
    EXPECT_FALSE(parse_int("-3", 0, 0, 10));
    EXPECT_FALSE(parse_int("11", 0, 0, 10));
}

} // namespace
} // namespace qvr
