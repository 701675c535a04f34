// Whether a display server named by the environment answers, so a program
// can fall back to its console run instead of letting the toolkit abort on a
// stale DISPLAY.
#pragma once

#include <string>

namespace qvr::platform {

/// The X server of a DISPLAY value ("[host]:N[.S]") accepts a connection.
/// Local displays (":N", "unix:N") are tried on their socket; displays on
/// other hosts are taken as reachable (no network probe at start).
bool x_display_reachable(const std::string& display);

/// The Wayland compositor of a WAYLAND_DISPLAY value accepts a connection: an
/// absolute socket path, or a name in XDG_RUNTIME_DIR.
bool wayland_display_reachable(const std::string& name);

} // namespace qvr::platform
