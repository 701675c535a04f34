// The programmer's command line on Linux.
//
// Arguments arrive split by the shell, so an option is recognised only at the
// start of an argument: "-F" (packet path), "-L" (log bits), "-P" (program),
// "-V" (verify), "-T" (language), in upper or lower case. A value follows
// directly ("-L0x3003", "-F/tmp/a.qpk") or as the next argument ("-F
// my-packet.qpk"), so a path full of '-' stays whole. The long options
// --help, --version and --console have no Windows ancestor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvr {

// Flags of the unattended run.
inline constexpr std::uint32_t kRunProgram = 0x01;
inline constexpr std::uint32_t kRunVerify = 0x10;

struct ProgOptions {
    std::string packet_path;     // empty: no unattended run
    std::uint32_t log_bits = 0;  // 0: keep the log's default
    std::uint32_t run_flags = 0; // kRunProgram | kRunVerify
    int language = 0;            // -T value; 1 asks for English (the only language we ship)
    bool help = false;
    bool version = false;
    bool console = false;
};

struct CommandLineResult {
    bool ok = false;
    std::string error; // what was wrong, for the usage message
    ProgOptions options;
};

/// Parses argv[1..]. Never fails silently: an unknown option, a missing or
/// malformed value and a stray argument give ok == false with a message.
CommandLineResult ParseCommandLine(const std::vector<std::string>& args);
CommandLineResult ParseCommandLine(int argc, const char* const* argv);

enum class RunMode {
    Help,    // print the usage and stop
    Version, // print the version and stop
    Dialog,  // show the dialog (with -F it runs unattended and quits)
    Console, // unattended run without a window, status lines on stdout
    Usage,   // nothing sensible to do: usage error
};

/// What to do with the parsed options. With -F and no display the run goes to
/// the console; without -F and no display there is nothing to show.
RunMode ChooseRunMode(const ProgOptions& options, bool display_available, std::string* why);

/// Whether a window can be shown: a Qt platform that needs no display server
/// (offscreen, minimal, ...) counts, X11 and Wayland need their display, and
/// it must answer.
bool DisplayAvailable();

/// Exit statuses of the program. A Linux exit status holds 8 bits, so the
/// 32-bit result word goes to standard output ("result 0x%08x") instead.
enum ExitStatus : int {
    kExitSuccess = 0,
    kExitLoadFailed = 1,    // packet invalid or camera not found / not fitting
    kExitProgramFailed = 2, // update run or version check after it failed
    kExitVerifyFailed = 3,  // verify found differences or could not run
    kExitInitFailed = 4,    // the update session could not be set up
    kExitUsage = 64,        // bad command line, or nothing to run without display
};

/// Which step of the unattended run produced the result.
enum class RunStage { Init, Load, Program, Verify };

int ExitStatusFor(RunStage stage, std::uint32_t result);

/// The last line of every unattended run: "result 0x%08x".
std::string ResultLine(std::uint32_t result);

/// Usage text for --help and usage errors; `program` is argv[0]'s name.
std::string UsageText(const std::string& program);

/// The program's version as it shows in the window title ("1.7.0.36").
const char* ProgVersion();

} // namespace qvr
