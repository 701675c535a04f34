/*
 * Parses the programmer's command line into ProgOptions and picks a run mode from those options
 * and the display situation. It also maps a run's stage and result word to an exit status and
 * formats the final result line. The version string and the usage text come from here as well.
 * Parsing stops at the first bad argument and reports it as a message.
 */
#include "programmer/app/cli/ProgCommandLine.h"

#include <cstdio>
#include <optional>

#include "common/number.h"
#include "platform/display.h"
#include "platform/process.h"

namespace qvr {

namespace {

// The version as the program's version resource always spelled it.
constexpr const char* kVersionResource = "1,7,0,36";

// Decimal, 0x hex or leading-0 octal, strict: the whole text must be a number
// that fits 32 bits.
std::optional<std::uint32_t> ParseNumber(const std::string& text) {
    const auto value = parse_uint(text, 0, 0xFFFFFFFFu);
    if (!value)
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

} // namespace

CommandLineResult ParseCommandLine(const std::vector<std::string>& args) {
    CommandLineResult r;
    ProgOptions& o = r.options;
    // Every error path returns through here at once, so only the first bad argument is reported
    // and later ones are never examined.
    auto fail = [&r](std::string message) {
        r.ok = false;
        r.error = std::move(message);
        return r;
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Long options are matched exactly and case-sensitively, may repeat, and may stand
        // anywhere among the letter options.
        if (arg == "--help") {
            o.help = true;
            continue;
        }
        if (arg == "--version") {
            o.version = true;
            continue;
        }
        if (arg == "--console") {
            o.console = true;
            continue;
        }
        // Rejects bare words, a lone "-", and every "--" form except the three above, e.g.
        // "--Console".
        if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') {
            return fail("unexpected argument '" + arg + "'");
        }
        // Setting bit 0x20 maps 'F' to 'f', so "-F" and "-f" take the same branch.
        const char letter = static_cast<char>(arg[1] | 0x20); // ASCII lower case
        // The value of -F, -L and -T: the rest of the argument, or the next one.
        auto value = [&](std::string* out) {
            // "-Fpath" yields "path"; "-F path" advances i so the loop skips the consumed
            // argument. The next argument is taken even if it starts with '-': "-F -P" makes "-P"
            // the packet path.
            if (arg.size() > 2) {
                *out = arg.substr(2);
                return true;
            }
            if (i + 1 >= args.size()) {
                return false;
            }
            *out = args[++i];
            return true;
        };
        std::string v;
        switch (letter) {
        case 'f':
            // An explicitly empty argument after -F is refused like a missing one.
            if (!value(&v) || v.empty()) {
                return fail("option -F needs a packet path");
            }
            o.packet_path = v;
            break;
        case 'l': {
            if (!value(&v)) {
                return fail("option -L needs a number");
            }
            const auto bits = ParseNumber(v);
            if (!bits) {
                return fail("option -L: '" + v + "' is not a 32-bit number");
            }
            // A repeated -L overwrites the earlier value rather than combining bits.
            o.log_bits = *bits;
            break;
        }
        case 't': {
            if (!value(&v)) {
                return fail("option -T needs a number");
            }
            const auto n = ParseNumber(v);
            // Capped at the int range, so "0x80000000" fits 32 bits but is still rejected.
            if (!n || *n > 0x7FFFFFFF) {
                return fail("option -T: '" + v + "' is not a number");
            }
            o.language = static_cast<int>(*n);
            break;
        }
        case 'p':
        case 'v':
            // "-Px" is refused; -P and -V accumulate in run_flags, so both may be given and
            // repeats change nothing.
            if (arg.size() != 2) {
                return fail("unknown option '" + arg + "'");
            }
            o.run_flags |= letter == 'p' ? kRunProgram : kRunVerify;
            break;
        default:
            return fail("unknown option '" + arg + "'");
        }
    }
    r.ok = true;
    return r;
}

// argv[0] is skipped; a null entry becomes "", which the parser rejects as an unexpected argument
// because it is shorter than two characters.
CommandLineResult ParseCommandLine(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i] ? argv[i] : "");
    }
    return ParseCommandLine(args);
}

RunMode ChooseRunMode(const ProgOptions& options, bool display_available, std::string* why) {
    if (options.help) {
        return RunMode::Help;
    }
    if (options.version) {
        return RunMode::Version;
    }
    // Only a packet path makes a run unattended; -P or -V without -F still opens the dialog.
    const bool unattended = !options.packet_path.empty();
    if (options.console) {
        if (!unattended) {
            if (why)
                *why = "--console needs -F PACKET";
            return RunMode::Usage;
        }
        return RunMode::Console;
    }
    // Without a display, a run with -F falls back to Console. Without -F it yields Usage, and why
    // is only written in the Usage cases and only when non-null.
    if (!display_available) {
        if (!unattended) {
            if (why)
                *why = "no display available; give -F PACKET for an unattended run";
            return RunMode::Usage;
        }
        return RunMode::Console;
    }
    return RunMode::Dialog;
}

bool DisplayAvailable() {
    // A display that is named but does not answer (a stale DISPLAY) counts as
    // none: the toolkit would abort before the run could report its result.
    auto x11 = [] {
        const auto v = platform::get_env("DISPLAY");
        return v && !v->empty() && platform::x_display_reachable(*v);
    };
    auto wayland = [] {
        const auto v = platform::get_env("WAYLAND_DISPLAY");
        return v && !v->empty() && platform::wayland_display_reachable(*v);
    };
    const auto qpa = platform::get_env("QT_QPA_PLATFORM");
    if (qpa && !qpa->empty()) {
        // rfind(x, 0) == 0 is a prefix test, so "wayland-egl" also selects the Wayland probe.
        if (qpa->rfind("xcb", 0) == 0)
            return x11();
        if (qpa->rfind("wayland", 0) == 0)
            return wayland();
        return true; // offscreen, minimal, vnc, eglfs, ...: no display server needed
    }
    // With no QT_QPA_PLATFORM set, a reachable X server is tried first, then Wayland.
    return x11() || wayland();
}

int ExitStatusFor(RunStage stage, std::uint32_t result) {
    // A zero result is success in every stage; the stage only selects the failure code.
    if (result == 0) {
        return kExitSuccess;
    }
    switch (stage) {
    case RunStage::Init:
        return kExitInitFailed;
    case RunStage::Load:
        return kExitLoadFailed;
    case RunStage::Program:
        return kExitProgramFailed;
    case RunStage::Verify:
        return kExitVerifyFailed;
    }
    // Reached only for a stage value outside the enumerators.
    return kExitInitFailed;
}

std::string ResultLine(std::uint32_t result) {
    // 32 bytes hold "result 0x" plus eight hex digits and the terminator, e.g. 0xA0114003 gives
    // "result 0xa0114003".
    char line[32];
    std::snprintf(line, sizeof line, "result 0x%08x", result);
    return line;
}

const char* ProgVersion() {
    static const std::string version = [] {
        std::string v = kVersionResource;
        for (char& c : v) {
            if (c == ',')
                c = '.';
        }
        return v;
    }();
    return version.c_str();
}

std::string UsageText(const std::string& program) {
    // The "%08x" inside is literal text describing the result line's format; it is not substituted
    // here.
    return "Usage: " + program +
           " [options]\n"
           "QVR camera firmware programmer " +
           ProgVersion() +
           ".\n"
           "Without -F the dialog opens; with -F the packet is loaded (and the camera\n"
           "programmed and verified when asked) unattended, and the program quits.\n"
           "\n"
           "Options (letters in upper or lower case; a value follows directly or as the\n"
           "next argument):\n"
           "  -F PATH     firmware packet file (.qpk) for an unattended run\n"
           "  -P          program the camera after loading\n"
           "  -V          verify the camera against the packet\n"
           "  -L BITS     log level bits, decimal, 0x hex or 0 octal (0 keeps 0x3);\n"
           "              0x1 errors, 0x2 information, 0x10000 detail, 0x80000 message\n"
           "              pump, 0x1000 time column, 0x2000 delta column\n"
           "  -T N        language of the texts; 1 is English (the only one shipped)\n"
           "  --console   run -F without a window, status lines on standard output\n"
           "              (chosen by itself when no display is available)\n"
           "  --help      this text\n"
           "  --version   the version\n"
           "\n"
           "An unattended run ends its standard output with the line \"result 0x%08x\"\n"
           "(the 32-bit result word, 0 on success). Exit status:\n"
           "  0   success\n"
           "  1   the packet could not be loaded (invalid packet, no or wrong camera)\n"
           "  2   programming failed, or the versions after programming do not match\n"
           "  3   verification found differences or failed\n"
           "  4   the update session could not be set up\n"
           "  64  bad command line, or no display and no -F\n"
           "The log is appended to qvr.programmer.log in the temporary folder ($TMPDIR\n"
           "or /tmp).\n";
}

} // namespace qvr
