/*
 * Tests the reading of parameter text. ParamText cleans raw file text: line ends become CRLF,
 * empty lines and // comments are dropped, and a zero byte ends the text. It keeps an upper-case
 * copy of the same length, so offsets found case-blind also index the original text, and it reads
 * numbers, words and rest-of-line values after a key. IniText looks up values by section and key,
 * blind to letter case, with the first occurrence winning. Table-driven tests name each row with
 * SCOPED_TRACE, so a failure shows which row broke.
 */
#include "clhs/api/param_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qvr::clhs {
namespace {

using namespace std::string_literals;

// One cleaning row: cut_at_zero is expected true only when a zero byte ended the text early.
struct CleanCase {
    const char* name;
    std::string raw;
    std::string text;
    bool cut_at_zero;
};

TEST(ParamText, CleaningDropsEmptyLinesAndComments) {
    // Lone CRs count as line ends, and every kept line ends in CRLF, the last one too. A cut
    // comment leaves the blanks before it, so "  // note" keeps "  " as a line that is not empty.
    // The zero-byte row needs the s suffix: built from a const char*, the string would already end
    // at the zero byte and cut_at_zero could not be seen.
    const CleanCase cases[] = {
        {"line ends normalised", "A=1\n\n\r\nB=2", "A=1\r\nB=2\r\n", false},
        {"carriage returns alone", "\rA\r\rB\r", "A\r\nB\r\n", false},
        {"comment line dropped", "//GENERAL=1\r\nA=1", "A=1\r\n", false},
        {"trailing comment cut", "MAXBUF_CONT=64 // more\nB", "MAXBUF_CONT=64 \r\nB\r\n", false},
        {"comment not at column 0 keeps the blanks", "  // note\nA", "  \r\nA\r\n", false},
        {"zero byte ends the text", "A=1\r\nB\0C=2"s, "A=1\r\nB\r\n", true},
        {"empty file", "", "", false},
        {"only comments", "// a\r\n//b", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParamText p(c.raw);
        EXPECT_EQ(p.text(), c.text);
        EXPECT_EQ(p.cut_at_zero(), c.cut_at_zero);
    }
}

TEST(ParamText, UpperCaseKeepsOffsets) {
    const ParamText p("LogFilePath=/Var/é\r\n");
    EXPECT_EQ(p.upper(), "LOGFILEPATH=/VAR/é\r\n"); // bytes above 0x7F untouched
    // ASSERT rather than EXPECT, because a size mismatch would make every offset taken from
    // upper() point to the wrong place in text().
    ASSERT_EQ(p.upper().size(), p.text().size());
    // find matches against the upper-case copy and returns the offset just past the key:
    // "logfilepath=" is 12 bytes and matches at 0, giving 12.
    EXPECT_EQ(p.find("logfilepath="), std::optional<std::size_t>(12));
}

struct NumberCase {
    const char* name;
    const char* file;
    const char* key;
    std::optional<std::int64_t> value;
    bool hex;
};

// number tries the hex form "KEY=0X" anywhere in the text first, and only then the decimal form at
// the key's first occurrence; a hex form that is found but unreadable gives no value at all.
TEST(ParamText, NumbersHexFormFirstThenDecimal) {
    // Decimal values are accepted from -2147483648 up to 4294967295, so one reader covers both
    // signed and unsigned 32-bit settings; hex stops at 0xFFFFFFFF. The key is a plain substring,
    // so "NOTGENERAL=3" answers GENERAL. Blanks after "=" are skipped, but a line end is not
    // crossed.
    const NumberCase cases[] = {
        {"lower-case key and prefix", "general=0x10", "GENERAL", 0x10, true},
        {"decimal", "GENERAL=16\r\n", "GENERAL", 16, false},
        {"first occurrence counts", "GENERAL=5\r\nGENERAL=7\r\n", "GENERAL", 5, false},
        {"hex form wins even when later", "GENERAL=5\r\nGENERAL=0X7\r\n", "GENERAL", 7, true},
        {"unreadable hex form: decimal not tried", "GENERAL=0XZZ", "GENERAL", std::nullopt, false},
        {"blanks before the value", "GENERAL=   42", "GENERAL", 42, false},
        {"no value", "GENERAL=\r\nX=1", "GENERAL", std::nullopt, false},
        {"no value taken from the next line", "GENERAL=\r\n5\r\n", "GENERAL", std::nullopt, false},
        {"negative", "ACQ_MUTEX_RETRY=-1", "ACQ_MUTEX_RETRY", -1, false},
        {"largest unsigned decimal", "X=4294967295", "X", 4294967295, false},
        {"decimal beyond 32 bits", "X=4294967296", "X", std::nullopt, false},
        {"smallest signed decimal", "X=-2147483648", "X", -2147483648LL, false},
        {"decimal below 32 bits", "X=-2147483649", "X", std::nullopt, false},
        {"largest hex", "X=0XFFFFFFFF", "X", 0xFFFFFFFF, true},
        {"hex beyond 32 bits", "X=0X100000000", "X", std::nullopt, true},
        {"commented key", "//GENERAL=1\r\nA=2", "GENERAL", std::nullopt, false},
        {"trailing comment", "MAXBUF_CONT=64 // was 512", "MAXBUF_CONT", 64, false},
        {"plain substring search", "NOTGENERAL=3", "GENERAL", 3, false},
        {"decimal stops at the first non-digit", "BUFFERENTRY_COUNT=12abc", "BUFFERENTRY_COUNT", 12,
         false},
        {"absent", "A=1", "GENERAL", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto n = ParamText(c.file).number(c.key);
        // ASSERT ends the test on the first mismatch in presence, so the dereference below only
        // runs when both sides hold a value.
        ASSERT_EQ(n.has_value(), c.value.has_value());
        if (n) {
            EXPECT_EQ(n->value, *c.value);
            EXPECT_EQ(n->hex, c.hex);
        }
    }
}

// bits() and as_int32() read the same 32 bits two ways: -1 gives 0xFFFFFFFF, and 4294967295 gives
// -1.
TEST(ParamText, NumberConversionsToSettingTypes) {
    const auto n = ParamText("A=-1\r\nB=4294967295").number("A");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->bits(), 0xFFFFFFFFu);
    EXPECT_EQ(n->as_int32(), -1);
    EXPECT_EQ(ParamText("B=4294967295").number("B")->as_int32(), -1);
}

TEST(ParamText, SingleFormReadsForTransferParameters) {
    // The transfer-parameter keys are read form by form, later ones overriding:
    // "CLDATAFORMAT=" in decimal reads the 0 of "0X100", and "DATAFORMAT="
    // is found inside "CLDATAFORMAT=".
    const ParamText p("CLDATAFORMAT=0X100\r\nCLTRANSMIT=0x300\r\n");
    // decimal_after reads digits straight after the key and stops at the first non-digit, so
    // "0X100" yields 0.
    EXPECT_EQ(p.decimal_after("CLDATAFORMAT="), std::optional<std::int64_t>(0));
    EXPECT_EQ(p.hex_after("CLDATAFORMAT=0X"), std::optional<std::uint32_t>(0x100));
    EXPECT_EQ(p.decimal_after("DATAFORMAT="), std::optional<std::int64_t>(0));
    EXPECT_EQ(p.hex_after("DATAFORMAT=0X"), std::optional<std::uint32_t>(0x100));
    // The text holds a lower-case "0x300", yet the key with "0X" finds it, because the search runs
    // on the upper-case copy.
    EXPECT_EQ(p.hex_after("CLTRANSMIT=0X"), std::optional<std::uint32_t>(0x300));
    EXPECT_EQ(p.hex_after("TRANSMIT=0Y"), std::nullopt);
}

// word_after skips blanks after the key and stops at the next blank or line end; line_after takes
// the rest of the line with its trailing blanks dropped. Both cut the value to the given length.
TEST(ParamText, WordsAndLines) {
    const ParamText p("CALC_LIST_NAME= /Data/Cam1/List.defpix more\r\n"
                      "CALC_IMA_NAME=\r\n"
                      "LOGFILEPATH=  /Var/Log Dir  // where\r\n"
                      "EMPTY=   \r\n");
    EXPECT_EQ(p.word_after("CALC_LIST_NAME=", 260, LetterCase::AsWritten),
              std::optional<std::string>("/Data/Cam1/List.defpix"));
    // With LetterCase::Upper the value comes from the upper-case copy, so the path comes back
    // upper-cased as well.
    EXPECT_EQ(p.word_after("calc_list_name=", 260, LetterCase::Upper),
              std::optional<std::string>("/DATA/CAM1/LIST.DEFPIX"));
    EXPECT_EQ(p.word_after("CALC_LIST_NAME=", 5, LetterCase::AsWritten),
              std::optional<std::string>("/Data"));
    // An empty value gives no word, whereas line_after below returns an empty string for "EMPTY=
    // ".
    EXPECT_EQ(p.word_after("CALC_IMA_NAME=", 260, LetterCase::AsWritten), std::nullopt);
    EXPECT_EQ(p.word_after("MISSING=", 260, LetterCase::AsWritten), std::nullopt);

    // Cleaning has already cut "// where", leaving "/Var/Log Dir  ", whose trailing blanks are
    // dropped while the inner blank stays.
    EXPECT_EQ(p.line_after("LOGFILEPATH=", 260, LetterCase::AsWritten),
              std::optional<std::string>("/Var/Log Dir"));
    EXPECT_EQ(p.line_after("LOGFILEPATH=", 4, LetterCase::AsWritten),
              std::optional<std::string>("/Var"));
    EXPECT_EQ(p.line_after("EMPTY=", 260, LetterCase::AsWritten), std::optional<std::string>(""));
    EXPECT_EQ(p.line_after("MISSING=", 260, LetterCase::AsWritten), std::nullopt);
}

// A lane file as the copy routines read it.
const char* const kLaneFile = "\xEF\xBB\xBF[0001_0002]\r\n"
                              "CamName=DUAL\r\n"
                              "; comment line\r\n"
                              "  # another = comment\r\n"
                              "[ 12345 ]\r\n"
                              "CAMNAME = \"SPECIAL \"\r\n"
                              "[DUALLANE_0]\r\n"
                              "OUT_VALID = 2 ; not a comment here\r\n"
                              "OFFSET_OUT_0=C-1\r\n"
                              "OFFSET_OUT_0=T-1\r\n"
                              "quoted='x'\r\n"
                              "half=\"x\r\n"
                              "no equals sign\r\n"
                              "[unclosed\r\n"
                              "AFTER=1\r\n"
                              "[dualLane_0]\r\n"
                              "OUT_VALID=4\r\n"
                              "[EMPTY]\r\n";

// One lookup row; an empty value means the key must not be found.
struct IniCase {
    const char* section;
    const char* key;
    std::optional<std::string> value;
};

// Section and key names are trimmed and compared case-blind, and a leading UTF-8 mark is skipped.
// Lines starting with ';' or '#' after blanks are comments, but a ';' inside a value is kept.
// Matching quotes are removed. The first key of a name wins even over the later "[dualLane_0]"
// section, whose OUT_VALID=4 is never returned.
TEST(IniText, LookupsAreCaseBlindAndFirstWins) {
    const IniText ini(kLaneFile);
    const IniCase cases[] = {
        {"0001_0002", "CAMNAME", "DUAL"}, // first section despite the UTF-8 mark
        {"12345", "camname", "SPECIAL "}, // blanks inside quotes kept
        {"duallane_0", "out_valid", "2 ; not a comment here"},
        {"DUALLANE_0", "OFFSET_OUT_0", "C-1"}, // first key of a name
        {"DUALLANE_0", "QUOTED", "x"},
        {"DUALLANE_0", "HALF", "\"x"}, // unmatched quote stays
        {"DUALLANE_0", "AFTER", "1"},  // "[unclosed" opens no section
        {"DUALLANE_0", "no equals sign", std::nullopt},
        {"0001_0002", "# another ", std::nullopt}, // comment lines are no keys
        {"EMPTY", "X", std::nullopt},
        {"MISSING", "CAMNAME", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(ini.value(c.section, c.key), c.value);
    }
    EXPECT_TRUE(ini.has_section("empty"));
    EXPECT_TRUE(ini.has_section("12345"));
    EXPECT_FALSE(ini.has_section("unclosed"));
    // Section names must match whole: "0001" does not find "0001_0002".
    EXPECT_FALSE(ini.has_section("0001"));
}

TEST(IniText, KeysOutsideSectionsAndAfterZeroByte) {
    // Keys before the first section cannot be reached with an empty section name, and nothing
    // after the zero byte is read.
    const IniText ini("TOP=1\n[A]\nK=1\n\0[B]\nK=2\n"s);
    EXPECT_EQ(ini.value("", "TOP"), std::nullopt);
    EXPECT_EQ(ini.value("A", "K"), std::optional<std::string>("1"));
    EXPECT_FALSE(ini.has_section("B"));
}

} // namespace
} // namespace qvr::clhs
