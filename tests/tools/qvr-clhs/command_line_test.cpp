// The command line of qvr-clhs: what each command line asks for, and the
// usage errors (exit status 2) with what they tell the user.
#include "tools/qvr-clhs/command_line.h"

#include <gtest/gtest.h>

namespace qvr::clhs_tool {
namespace {

// One command line that must parse, with the command, camera number, --json switch and grab
// options it must produce; the grab options are compared field by field in the loop below.
struct Accepted {
    std::vector<std::string> args;
    Command command;
    std::uint32_t camera;
    bool json;
    GrabOptions grab;
};

TEST(ClhsCommandLine, AcceptedCommandLines) {
    // A default-constructed GrabOptions is what every case without grab options expects, so an
    // option leaking into another command shows up as a mismatch.
    GrabOptions defaults;
    // Every grab option as a separate word; the name "12p_16" must give 0x201, the same value
    // DataFormatNamesAndNumbers checks.
    GrabOptions full;
    full.count = 25;
    full.out_folder = "/tmp/pictures";
    full.format = ImageFormat::Png;
    full.data_format = 0x201;
    full.timeout_ms = 1500;
    // Options written as --name=value, a format name in capitals and the camera number after the
    // options; "1x8" must give 0x001.
    GrabOptions attached = defaults;
    attached.count = 3;
    attached.format = ImageFormat::Pgm;
    attached.data_format = 0x001;
    // "tif" is taken for Tiff, and the data format may be given as a hex number instead of a name.
    GrabOptions tif = defaults;
    tif.format = ImageFormat::Tiff;
    tif.data_format = 0x100;

    // --help wins even after a grab command, and 63 is the highest camera number accepted (64 is
    // refused in the next test).
    const Accepted cases[] = {
        {{"--help"}, Command::Help, 0, false, defaults},
        {{"grab", "0", "--help"}, Command::Help, 0, false, defaults},
        {{"--version"}, Command::Version, 0, false, defaults},
        {{"list"}, Command::List, 0, false, defaults},
        {{"list", "--json"}, Command::List, 0, true, defaults},
        {{"info", "63"}, Command::Info, 63, false, defaults},
        {{"grab", "2"}, Command::Grab, 2, false, defaults},
        {{"grab", "1", "--count", "25", "--out", "/tmp/pictures", "--format", "png",
          "--data-format", "12p_16", "--timeout", "1500"},
         Command::Grab,
         1,
         false,
         full},
        {{"grab", "--count=3", "--format=PGM", "--data-format=1x8", "7"},
         Command::Grab,
         7,
         false,
         attached},
        {{"grab", "0", "--format", "tif", "--data-format", "0x100"}, Command::Grab, 0, false, tif},
    };
    // Each case is traced with its words joined by spaces, so a failure names the command line
    // that caused it.
    for (const Accepted& c : cases) {
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        const ParsedCommandLine p = parse_command_line(c.args);
        // ASSERT returns from the whole test, so once one line is refused the cases after it are
        // not checked; the parser's error text is printed.
        ASSERT_TRUE(p.command.has_value()) << p.error;
        EXPECT_EQ(p.command->command, c.command);
        EXPECT_EQ(p.command->camera, c.camera);
        EXPECT_EQ(p.command->json, c.json);
        EXPECT_EQ(p.command->grab.count, c.grab.count);
        EXPECT_EQ(p.command->grab.out_folder, c.grab.out_folder);
        EXPECT_EQ(p.command->grab.format, c.grab.format);
        EXPECT_EQ(p.command->grab.data_format, c.grab.data_format);
        EXPECT_EQ(p.command->grab.timeout_ms, c.grab.timeout_ms);
    }
}

// Each refused line must leave command empty and put the given text somewhere in the error; the
// match uses find, so a case may quote only part of a longer message, as "--count must be" does.
TEST(ClhsCommandLine, UsageErrorsSayWhatIsWrong) {
    struct Refused {
        std::vector<std::string> args;
        const char* says;
    };
    // Camera numbers are decimal only ("0x3" and "-1" fail the range), counts of 0 and 1000001 sit
    // just outside 1 to 1000000, and an empty --out= value is refused.
    const Refused cases[] = {
        {{}, "no command"},
        {{"scan"}, "unknown command \"scan\""},
        {{"--version", "x"}, "takes no arguments"},
        {{"list", "3"}, "unexpected argument \"3\""},
        {{"list", "--json=yes"}, "--json takes no value"},
        {{"list", "--all"}, "unknown option --all"},
        {{"info"}, "give one camera number"},
        {{"info", "1", "2"}, "give one camera number"},
        {{"info", "64"}, "0 to 63, not \"64\""},
        {{"info", "-1"}, "0 to 63"},
        {{"info", "0x3"}, "0 to 63"},
        {{"telegram", "0"}, "camera number and the telegram's bytes"},
        {{"telegram", "x", "10 01 05 00"}, "0 to 63"},
        {{"grab"}, "give one camera number"},
        {{"grab", "0", "--count"}, "--count needs a value"},
        {{"grab", "0", "--count", "0"}, "--count must be 1 to 1000000"},
        {{"grab", "0", "--count", "1000001"}, "--count must be 1 to 1000000"},
        {{"grab", "0", "--count", "5x"}, "--count must be"},
        {{"grab", "0", "--format", "jpeg"}, "--format must be tiff, png or pgm"},
        {{"grab", "0", "--data-format", "12"}, "unknown data format \"12\""},
        {{"grab", "0", "--data-format", "0x103"}, "unknown data format"},
        {{"grab", "0", "--timeout", "0"}, "--timeout must be 1 to 3600000"},
        {{"grab", "0", "--out="}, "--out needs a folder"},
        {{"grab", "0", "--speed", "3"}, "unknown option --speed"},
    };
    for (const Refused& c : cases) {
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        const ParsedCommandLine p = parse_command_line(c.args);
        // EXPECT rather than ASSERT keeps the loop going, so every refused case is checked.
        EXPECT_FALSE(p.command.has_value());
        EXPECT_NE(p.error.find(c.says), std::string::npos) << p.error;
    }
}

// parse_hex_bytes reads several words as one byte string: spaces, colons, commas and hyphens as
// separators, a 0x or 0X prefix on a word, and either letter case are all accepted.
TEST(ClhsCommandLine, HexBytesInTheUsualSpellings) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {{"10 01 05 00"}, {0x10, 0x01, 0x05, 0x00}},
        {{"10", "01", "05", "00"}, {0x10, 0x01, 0x05, 0x00}},
        {{"10010500"}, {0x10, 0x01, 0x05, 0x00}},
        {{"0x1001", "0X0500"}, {0x10, 0x01, 0x05, 0x00}},
        {{"10:01:05:00"}, {0x10, 0x01, 0x05, 0x00}},
        {{"10,01-05,  00"}, {0x10, 0x01, 0x05, 0x00}},
        {{"aB", "Cd"}, {0xAB, 0xCD}},
    };
    for (const Case& c : cases) {
        // Only the first word is traced, which is enough to tell these cases apart.
        SCOPED_TRACE(c.words[0]);
        std::string error;
        const auto bytes = parse_hex_bytes(c.words, &error);
        ASSERT_TRUE(bytes.has_value()) << error;
        EXPECT_EQ(*bytes, c.bytes);
    }

    // Refused are an odd digit count ("1", "100", the "0x1" group), a prefix with no digits, a
    // non-hex digit, and words that give no bytes at all; each must also leave an error message.
    const std::vector<std::string> refused[] = {{"1"},      {"100"}, {"0x"}, {"1g"},
                                                {"10 0x1"}, {""},    {" , "}};
    for (const auto& words : refused) {
        SCOPED_TRACE("\"" + words[0] + "\"");
        std::string error;
        EXPECT_FALSE(parse_hex_bytes(words, &error).has_value());
        EXPECT_FALSE(error.empty());
    }
}

TEST(ClhsCommandLine, TelegramGetsItsChecksumPlaceOrIsRefused) {
    // Without the checksum byte the tool adds its place; with it the bytes
    // stay as given (the library writes the checksum either way).
    auto p = parse_command_line({"telegram", "3", "10 01 05 00"});
    ASSERT_TRUE(p.command.has_value()) << p.error;
    EXPECT_EQ(p.command->camera, 3u);
    // The length word is bytes 2 and 3, low byte first: "05 00" is 5 while only 4 bytes are given,
    // so one zero byte is appended as the checksum's place.
    EXPECT_EQ(p.command->telegram, (std::vector<std::uint8_t>{0x10, 0x01, 0x05, 0x00, 0x00}));

    // "07 00" is a length of 7 and the three words give 7 bytes, checksum place included, so
    // nothing is added.
    p = parse_command_line({"telegram", "0", "12", "19 07 00", "01 00 ff"});
    ASSERT_TRUE(p.command.has_value()) << p.error;
    EXPECT_EQ(p.command->telegram,
              (std::vector<std::uint8_t>{0x12, 0x19, 0x07, 0x00, 0x01, 0x00, 0xFF}));

    struct Refused {
        const char* bytes;
        const char* says;
    };
    // Refused are fewer than the 4 header bytes, a zero command word, a length word of 4 even with
    // 4 bytes given, and byte counts that match neither the length word nor one less; "00 02"
    // reads as 512 and "99 00" as 153.
    const Refused cases[] = {
        {"10 01 05", "at least its command word and length word"},
        {"00 00 05 00", "command word must not be 0"},
        {"10 01 04 00", "says 4"},
        {"10 01 00 02", "says 512"},
        {"11 01 99 00", "4 bytes given but the length word says 153"},
        {"10 01 05 00 16 00", "6 bytes given but the length word says 5"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.bytes);
        p = parse_command_line({"telegram", "0", c.bytes});
        EXPECT_FALSE(p.command.has_value());
        EXPECT_NE(p.error.find(c.says), std::string::npos) << p.error;
    }
}

// Names match in any letter case, numbers in decimal ("257" is 0x101) or hex, and a number is
// taken only if it is one of the known values, so "16" and "0x300" fail like the misspelled names.
TEST(ClhsCommandLine, DataFormatNamesAndNumbers) {
    const std::pair<const char*, std::uint32_t> known[] = {
        {"1x16", 0x000},   {"1X8", 0x001},   {"8_16", 0x002},   {"10p", 0x100},
        {"12P", 0x101},    {"14p", 0x102},   {"10p_16", 0x200}, {"12p_16", 0x201},
        {"14P_16", 0x202}, {"0x201", 0x201}, {"257", 0x101},    {"0", 0x000},
    };
    for (const auto& [text, value] : known) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_data_format(text), value);
    }
    for (const char* text : {"", "16", "0x300", "12p16", "mono12p"})
        EXPECT_FALSE(parse_data_format(text).has_value()) << text;
    // data_format_name goes the other way, giving the lowercase name, and gives empty text for a
    // value with no name.
    EXPECT_EQ(data_format_name(0x202), "14p_16");
    EXPECT_EQ(data_format_name(0x203), "");
}

} // namespace
} // namespace qvr::clhs_tool
