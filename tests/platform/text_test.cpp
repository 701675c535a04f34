#include "platform/text.h"

#include <string>

#include <gtest/gtest.h>

namespace p = qvr::platform;

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

} // namespace

TEST(Text, ValidTextRoundTrips) {
    const std::u16string cases[] = {
        u"",
        u"plain ASCII \\path\\file.qpk",
        u"Gr\u00FC\u00DFe \u00E9t\u00E9",        // two-byte forms
        u"\u20AC \u4E2D\u6587 \uFFFD \uFFFF",    // three-byte forms, incl. U+FFFF
        u"\U0001F600 \U00010000 \U0010FFFF",     // surrogate pairs, edge values
        std::u16string(1, u'\0') + u"after nul", // embedded zero is data
    };
    for (const auto& text : cases) {
        const std::string utf8 = p::utf16_to_utf8(text);
        EXPECT_EQ(p::utf8_to_utf16(utf8), text);
    }
    EXPECT_EQ(p::utf16_to_utf8(u"\u00E9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(Text, InvalidUtf16BecomesReplacement) {
    struct Case {
        std::u16string input;
        std::string expected;
    };
    const Case cases[] = {
        {std::u16string(1, char16_t(0xD800)), kFffd},                        // lone high at end
        {std::u16string(1, char16_t(0xDC00)), kFffd},                        // lone low
        {std::u16string{char16_t(0xD83D), u'A'}, kFffd + "A"},               // high then non-low
        {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, kFffd + kFffd}, // reversed pair
        {std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
         kFffd + "\xF0\x9F\x98\x80"}, // first high unpaired, second pairs
    };
    for (const auto& c : cases) {
        const std::string out = p::utf16_to_utf8(c.input);
        EXPECT_EQ(out, c.expected);
        // The replaced text is valid and converts back without further change.
        EXPECT_EQ(p::utf16_to_utf8(p::utf8_to_utf16(out)), out);
    }
}

TEST(Text, InvalidUtf8BecomesReplacement) {
    struct Case {
        std::string input;
        std::u16string expected;
    };
    const Case cases[] = {
        {"\x80", u"\uFFFD"},                               // stray continuation
        {"a\xC3", u"a\uFFFD"},                             // truncated at the end
        {"\xC3(", u"\uFFFD("},                             // bad continuation keeps the next byte
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                     // overlong '/'
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},           // overlong three-byte
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},           // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"\xF0\x9F\x98", u"\uFFFD"},                       // truncated four-byte: one replacement
        {"\xFF\xFE", u"\uFFFD\uFFFD"},
        {"\xE2\x82\xACx\xE2\x82", u"\u20ACx\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(p::utf8_to_utf16(c.input), c.expected) << "input bytes: " << c.input.size();
    }
}

TEST(Text, EveryByteSequenceConvertsSafely) {
    // All two-byte starts with a choice of third bytes: no crash, never more
    // code units than bytes, and the output is always valid, so a second
    // round of conversion changes nothing.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            for (int c : {0x00, 0x80, 0xBF, 0xC0}) {
                const std::string in{static_cast<char>(a), static_cast<char>(b),
                                     static_cast<char>(c)};
                const std::u16string wide = p::utf8_to_utf16(in);
                ASSERT_LE(wide.size(), in.size());
                ASSERT_EQ(p::utf8_to_utf16(p::utf16_to_utf8(wide)), wide);
            }
        }
    }
}

TEST(Text, AsciiCaseFolding) {
    EXPECT_EQ(p::ascii_lower("KYFGLib.DLL \xC3\x84"), "kyfglib.dll \xC3\x84");
    EXPECT_TRUE(p::equal_ignore_ascii_case("WinLeft", "winleft"));
    EXPECT_FALSE(p::equal_ignore_ascii_case("WinLeft", "WinLef"));
    EXPECT_FALSE(p::equal_ignore_ascii_case("\xC3\x84", "\xC3\xA4")); // no Unicode folding
}
