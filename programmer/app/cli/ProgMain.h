// The program's start: command line, then help, version, the console run or
// the dialog. The dialog is handed in, so the program builds without Qt
// (console only) and the choice is testable without a display.
#pragma once

#include <functional>

#include "programmer/app/cli/ProgCommandLine.h"

namespace qvr {

/// Shows the dialog for the options and returns its exit status.
using DialogRunner = std::function<int(const ProgOptions&)>;

/// Returns the process exit status. Without `dialog` no window can be shown:
/// -F runs on the console, anything else is a usage error.
int ProgMain(int argc, const char* const* argv, const DialogRunner& dialog);

}  // namespace qvr
