/*
 * Tells whether an X or Wayland display can be reached by trying to connect to its local socket
 * within 500 ms. An X display whose host part is neither empty nor "unix" counts as reachable
 * without a probe; ":N" or ":N.S" is probed at /tmp/.X11-unix/XN.
 */
#include "platform/display.h"

#include <charconv>

#include "platform/local_socket.h"
#include "platform/process.h"

namespace qvr::platform {

namespace {

constexpr std::uint32_t kProbeTimeoutMs = 500;

bool socket_answers(const std::string& path) {
    return LocalSocket::connect(path, kProbeTimeoutMs).valid();
}

} // namespace

bool x_display_reachable(const std::string& display) {
    const auto colon = display.rfind(':');
    if (colon == std::string::npos)
        return false;
    const std::string host = display.substr(0, colon);
    if (!host.empty() && host != "unix")
        return true;
    const std::string rest = display.substr(colon + 1);
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (ec != std::errc() || end == rest.data() ||
        (end != rest.data() + rest.size() && *end != '.'))
        return false;
    return socket_answers("/tmp/.X11-unix/X" + std::to_string(number));
}

bool wayland_display_reachable(const std::string& name) {
    if (name.empty())
        return false;
    // An absolute Wayland name is the socket path itself; any other name is taken relative to
    // XDG_RUNTIME_DIR.
    if (name.front() == '/')
        return socket_answers(name);
    const auto runtime = get_env("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty())
        return false;
    return socket_answers(*runtime + "/" + name);
}

} // namespace qvr::platform
