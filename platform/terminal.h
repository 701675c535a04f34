// Whether a program's standard output goes to a terminal, so command-line
// tools can show live progress there and keep redirected output clean.
#pragma once

namespace qvr::platform {

/// Standard output is a terminal (not a file, a pipe or closed).
bool stdout_is_terminal();

} // namespace qvr::platform
