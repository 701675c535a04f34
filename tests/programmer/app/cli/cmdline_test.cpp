// The programmer's command line: options only at the start of an argument,
// values directly behind the letter or in the next argument, upper or lower
// case, strict errors; and the choice between dialog and console.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "programmer/app/cli/ProgCommandLine.h"

namespace qvr {
namespace {

// One successful parse: the arguments without the program name, and the packet path, log bits, run
// flags and language expected from them. `name` becomes the test's name suffix.
struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    std::string path;
    std::uint32_t log_bits;
    std::uint32_t flags;
    int language;
};
// Test names carry the case name; keep gtest from dumping the bytes of the case.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

// Each row of kParseCases runs as a separate instance of GivesOptions.
class CommandLineParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CommandLineParse, GivesOptions) {
    const ParseCase& c = GetParam();
    // The vector overload takes only the options; the program name appears only in the argc/argv
    // form tested in ArgvForm.
    const CommandLineResult r = ParseCommandLine(c.args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.packet_path, c.path);
    EXPECT_EQ(r.options.log_bits, c.log_bits);
    EXPECT_EQ(r.options.run_flags, c.flags);
    EXPECT_EQ(r.options.language, c.language);
}

// -L reads numbers by C prefix: 0x or 0X gives hex, a leading 0 gives octal (017 is 15), anything
// else is decimal. A value in the next argument is taken even when it starts with '-', as in
// path_starting_with_dash.
const ParseCase kParseCases[] = {
    {"empty", {}, "", 0, 0, 0},
    {"path_attached", {"-F/tmp/cam.qpk"}, "/tmp/cam.qpk", 0, 0, 0},
    {"path_next_argument", {"-F", "/tmp/cam.qpk"}, "/tmp/cam.qpk", 0, 0, 0},
    // The Windows program cut the path at the first '-'; here it stays whole.
    {"path_with_dashes",
     {"-F", "/tmp/my-cams/fw-1.7-x.qpk", "-P"},
     "/tmp/my-cams/fw-1.7-x.qpk",
     0,
     kRunProgram,
     0},
    {"path_attached_with_dashes", {"-f/a-b/c-d.qpk", "-v"}, "/a-b/c-d.qpk", 0, kRunVerify, 0},
    {"path_starting_with_dash", {"-F", "-odd-.qpk"}, "-odd-.qpk", 0, 0, 0},
    {"path_with_blanks_and_quotes", {"-F", "my \"fw\" 1.qpk"}, "my \"fw\" 1.qpk", 0, 0, 0},
    {"program_verify", {"-F", "a.qpk", "-P", "-V"}, "a.qpk", 0, kRunProgram | kRunVerify, 0},
    {"lower_case", {"-fa.qpk", "-p", "-v", "-l0x2"}, "a.qpk", 2, kRunProgram | kRunVerify, 0},
    {"log_hex_attached", {"-L0x3003"}, "", 0x3003, 0, 0},
    {"log_hex_upper", {"-L0X3003"}, "", 0x3003, 0, 0},
    {"log_decimal_next", {"-L", "12291"}, "", 12291, 0, 0},
    {"log_octal", {"-L017"}, "", 017, 0, 0},
    {"log_zero_keeps_default", {"-L0"}, "", 0, 0, 0},
    {"log_max", {"-L0xFFFFFFFF"}, "", 0xFFFFFFFFu, 0, 0},
    {"language", {"-T1"}, "", 0, 0, 1},
    {"language_next", {"-t", "1"}, "", 0, 0, 1},
    {"last_path_wins", {"-Fa.qpk", "-Fb.qpk"}, "b.qpk", 0, 0, 0},
    {"options_before_path",
     {"-V", "-P", "-L3", "-F", "x.qpk"},
     "x.qpk",
     3,
     kRunProgram | kRunVerify,
     0},
};

// The name lambda turns each row's name into the test name, so every name must be unique and a
// valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Table, CommandLineParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A rejected command line, and a piece of text its error message must contain.
struct BadCase {
    const char* name;
    std::vector<std::string> args;
    const char* error_part;
};
void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandLineReject : public ::testing::TestWithParam<BadCase> {};

TEST_P(CommandLineReject, NamesTheFault) {
    const CommandLineResult r = ParseCommandLine(GetParam().args);
    EXPECT_FALSE(r.ok);
    // Only a substring is matched, so the wording around it can change without breaking these
    // tests.
    EXPECT_NE(r.error.find(GetParam().error_part), std::string::npos) << r.error;
}

// An empty value after -F counts as missing. "-L -1" takes -1 as the value and then rejects it,
// since negatives do not wrap. 0x100000000 needs 33 bits. A flag letter with extra text, like
// -Program, is an unknown option. A bare path without -F is rejected too.
const BadCase kBadCases[] = {
    {"path_missing", {"-F"}, "-F needs"},
    {"path_empty", {"-F", ""}, "-F needs"},
    {"log_missing", {"-P", "-L"}, "-L needs"},
    {"log_not_number", {"-Lfast"}, "not a 32-bit number"},
    {"log_trailing_garbage", {"-L0x30zz"}, "not a 32-bit number"},
    {"log_negative", {"-L", "-1"}, "not a 32-bit number"},
    {"log_too_big", {"-L0x100000000"}, "not a 32-bit number"},
    {"language_not_number", {"-Ten"}, "not a number"},
    {"unknown_letter", {"-X"}, "unknown option '-X'"},
    {"flag_with_tail", {"-Program"}, "unknown option '-Program'"},
    {"bare_path", {"a.qpk"}, "unexpected argument 'a.qpk'"},
    {"unknown_long", {"--verbose"}, "unexpected argument '--verbose'"},
    {"lone_dash", {"-"}, "unexpected argument '-'"},
};

INSTANTIATE_TEST_SUITE_P(Table, CommandLineReject, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Long options mix freely with short ones in any order, and each sets its own field.
TEST(CommandLine, LongOptions) {
    const CommandLineResult r =
        ParseCommandLine({"--console", "-F", "a.qpk", "--version", "--help"});
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.options.console);
    EXPECT_TRUE(r.options.version);
    EXPECT_TRUE(r.options.help);
}

TEST(CommandLine, ArgvForm) {
    const char* argv[] = {"qvr.programmer", "-F", "/x/y-z.qpk", "-P", nullptr};
    // argc 4 counts argv[0], which is skipped, and excludes the trailing null.
    const CommandLineResult r = ParseCommandLine(4, argv);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.options.packet_path, "/x/y-z.qpk");
    EXPECT_EQ(r.options.run_flags, kRunProgram);
}

TEST(CommandLine, RunModeChoice) {
    struct Case {
        std::vector<std::string> args;
        bool display;
        RunMode mode;
    };
    // Without options, a display gives the dialog and no display gives usage. A path with no
    // display runs on the console, and --console forces it even with a display. --console alone
    // has nothing to do and gives usage, while --help wins over a path.
    const Case cases[] = {
        {{}, true, RunMode::Dialog},
        {{}, false, RunMode::Usage},
        {{"-F", "a.qpk"}, true, RunMode::Dialog},
        {{"-F", "a.qpk"}, false, RunMode::Console},
        {{"-F", "a.qpk", "--console"}, true, RunMode::Console},
        {{"--console"}, true, RunMode::Usage},
        {{"--help", "-F", "a.qpk"}, false, RunMode::Help},
        {{"--version"}, false, RunMode::Version},
    };
    for (const Case& c : cases) {
        const CommandLineResult r = ParseCommandLine(c.args);
        ASSERT_TRUE(r.ok);
        std::string why;
        EXPECT_EQ(ChooseRunMode(r.options, c.display, &why), c.mode)
            << ::testing::PrintToString(c.args) << " display " << c.display;
        if (c.mode == RunMode::Usage) {
            // Every fall-back to usage must give a reason in `why`.
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST(CommandLine, ExitStatusAndResultLine) {
    // A zero code is success at any stage; a failure maps to the exit status of the stage where it
    // happened.
    EXPECT_EQ(ExitStatusFor(RunStage::Verify, 0), kExitSuccess);
    EXPECT_EQ(ExitStatusFor(RunStage::Init, 0xA0114003u), kExitInitFailed);
    EXPECT_EQ(ExitStatusFor(RunStage::Load, 0xA011401Cu), kExitLoadFailed);
    EXPECT_EQ(ExitStatusFor(RunStage::Program, 0xA0114012u), kExitProgramFailed);
    EXPECT_EQ(ExitStatusFor(RunStage::Verify, 0xA0114010u), kExitVerifyFailed);
    // A word whose low byte is 0 must not turn into exit status 0.
    EXPECT_NE(ExitStatusFor(RunStage::Load, 0x80002000u), 0);
    // The result line prints the full word as eight lower-case hex digits, zero-padded.
    EXPECT_EQ(ResultLine(0xa011401cu), "result 0xa011401c");
    EXPECT_EQ(ResultLine(0), "result 0x00000000");
}

TEST(CommandLine, VersionAndUsage) {
    EXPECT_STREQ(ProgVersion(), "1.7.0.36");
    const std::string usage = UsageText("qvr.programmer");
    for (const char* part : {"-F PATH", "-P", "-V", "-L BITS", "-T N", "--console", "--help",
                             "--version", "result 0x%08x", "64"}) {
        EXPECT_NE(usage.find(part), std::string::npos) << part;
    }
}

TEST(CommandLine, StaleDisplayCountsAsNone) {
    // A DISPLAY whose server does not answer must not make the run try a
    // window: the toolkit would abort before the result line.
    struct Saved {
        // Each variable's previous value, or its absence, is kept so the loop at the end can
        // restore it. EXPECT rather than ASSERT above ensures that loop is reached.
        const char* name;
        std::optional<std::string> value;
    } saved[] = {{"DISPLAY", platform::get_env("DISPLAY")},
                 {"WAYLAND_DISPLAY", platform::get_env("WAYLAND_DISPLAY")},
                 {"QT_QPA_PLATFORM", platform::get_env("QT_QPA_PLATFORM")}};
    platform::unset_env("WAYLAND_DISPLAY");
    platform::unset_env("QT_QPA_PLATFORM");
    // With :987 and no server answering there, and no Wayland or forced platform, no display
    // counts as available.
    platform::set_env("DISPLAY", ":987");
    EXPECT_FALSE(DisplayAvailable());
    platform::set_env("QT_QPA_PLATFORM", "xcb");
    EXPECT_FALSE(DisplayAvailable());
    // The offscreen platform needs no server, so it counts as available even with the stale
    // DISPLAY.
    platform::set_env("QT_QPA_PLATFORM", "offscreen");
    EXPECT_TRUE(DisplayAvailable());
    for (const Saved& s : saved) {
        if (s.value)
            platform::set_env(s.name, *s.value);
        else
            platform::unset_env(s.name);
    }
}

} // namespace
} // namespace qvr
