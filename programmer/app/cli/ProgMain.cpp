/*
 * Starts the program. ProgramWaits builds the program's waits from an environment factor. ProgMain
 * parses the command line, chooses a run mode, and hands off to help, version, a usage error, the
 * console run or the injected dialog. Usage errors go to stderr and return kExitUsage. When the
 * dialog is chosen, it gets the same options and waits, and its return value is the exit status.
 */
#include "programmer/app/cli/ProgMain.h"

#include <charconv>
#include <cstdio>
#include <string>

#include "platform/folders.h"
#include "platform/process.h"
#include "programmer/app/cli/UnattendedRun.h"

namespace qvr {

ScaledWaits ProgramWaits() {
    const auto text = platform::get_env("QVR_TEST_TIME_SCALE");
    double factor = 1.0;
    if (text && !text->empty()) {
        double value = 1.0;
        const char* end = text->data() + text->size();
        // The whole text must parse as a number from 0 to 1. For example, "0.25" gives 0.25, while
        // "0.25s", "2" or "-1" keep the factor at 1.0.
        const auto r = std::from_chars(text->data(), end, value);
        // Anything but a plain factor from 0 to 1 leaves the real timing.
        if (r.ec == std::errc() && r.ptr == end && value >= 0.0 && value <= 1.0)
            factor = value;
    }
    return ScaledWaits(factor);
}

int ProgMain(int argc, const char* const* argv, const DialogRunner& dialog, Waits& waits) {
    // Messages use the file name of argv[0], or a fixed name when argv is empty or its first entry
    // is null.
    const std::string program =
        argc > 0 && argv[0] ? platform::file_name_of(argv[0]) : std::string("qvr.programmer");
    const CommandLineResult cl = ParseCommandLine(argc, argv);
    if (!cl.ok) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.c_str(), cl.error.c_str(),
                     program.c_str());
        return kExitUsage;
    }
    std::string why;
    // With no dialog runner, the display is never probed and counts as absent, so a run with -F
    // goes to the console.
    const RunMode mode = ChooseRunMode(cl.options, dialog && DisplayAvailable(), &why);
    // A build without a dialog replaces ChooseRunMode's reason with one that points at -F, unless
    // --console was given, in which case its own reason stays.
    if (mode == RunMode::Usage && !dialog && !cl.options.console) {
        why = "this build has no dialog; give -F PACKET for an unattended run";
    }
    switch (mode) {
    case RunMode::Help:
        std::fputs(UsageText(program).c_str(), stdout);
        return kExitSuccess;
    case RunMode::Version:
        std::printf("qvr.programmer %s\n", ProgVersion());
        return kExitSuccess;
    case RunMode::Usage:
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.c_str(), why.c_str(),
                     program.c_str());
        return kExitUsage;
    case RunMode::Console:
        return RunConsole(cl.options, stdout, waits);
    case RunMode::Dialog:
        break;
    }
    // Only Dialog reaches here; the runner's return value becomes the process exit status.
    return dialog(cl.options, waits);
}

} // namespace qvr
