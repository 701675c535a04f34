// The program's start: command line, then help, version, the console run or
// the dialog. The dialog is handed in, so the program builds without Qt
// (console only) and the choice is testable without a display.
#pragma once

#include <functional>

#include "common/waits.h"
#include "programmer/app/cli/ProgCommandLine.h"

namespace qvr {

/// Shows the dialog for the options and returns its exit status.
using DialogRunner = std::function<int(const ProgOptions&, Waits&)>;

/// The waits of the whole program, built once at its start: the platform's
/// clock, or, when QVR_TEST_TIME_SCALE holds a factor from 0 to 1, every pause
/// and wait limit of the session and the engine scaled by it (so end-to-end
/// tests run the real code paths against the simulated rig quickly). Command
/// timeouts are never scaled.
ScaledWaits ProgramWaits();

/// Returns the process exit status. Without `dialog` no window can be shown:
/// -F runs on the console, anything else is a usage error.
int ProgMain(int argc, const char* const* argv, const DialogRunner& dialog, Waits& waits);

} // namespace qvr
