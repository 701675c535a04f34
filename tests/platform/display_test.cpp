// Display probing: a named display counts only when its server answers.
#include "platform/display.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/folders.h"
#include "platform/local_socket.h"
#include "platform/process.h"

namespace qvr::platform {
namespace {

// Local names (":N", "unix:N.S") count only when a server answers; empty, colon-less and
// non-numeric names never do.
TEST(Display, X11Names) {
    struct Case {
        const char* display;
        bool reachable;
    } cases[] = {
        {":987", false}, // no server on that number
        {"unix:987.0", false},   {"", false}, {"no-colon", false}, {":x", false},
        {"remotehost:0", true}, // other hosts are not probed
        {"10.0.0.1:10.0", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(x_display_reachable(c.display), c.reachable) << c.display;
}

// The socket lives in a folder named after the process id, with XDG_RUNTIME_DIR pointing there, so
// a bare name resolves inside it while a full path is used as given.
TEST(Display, WaylandSocketMustAnswer) {
    const std::string dir =
        join_path(temp_folder(), "qvr-display-" + std::to_string(current_process_id()));
    ASSERT_TRUE(create_folders(dir));
    const std::string sock = join_path(dir, "wl-test");
    const auto old = get_env("XDG_RUNTIME_DIR");
    ASSERT_TRUE(set_env("XDG_RUNTIME_DIR", dir));

    EXPECT_FALSE(wayland_display_reachable("wl-test")); // nothing listens yet
    {
        LocalListener listener = LocalListener::listen(sock);
        ASSERT_TRUE(listener.valid());
        EXPECT_TRUE(wayland_display_reachable("wl-test"));
        EXPECT_TRUE(wayland_display_reachable(sock));
    }
    // The listener closed at the end of the scope; removing its socket file leaves the full path
    // unanswered as well.
    remove_file(sock);
    EXPECT_FALSE(wayland_display_reachable(sock));
    EXPECT_FALSE(wayland_display_reachable(""));
    // Without XDG_RUNTIME_DIR a bare name has no folder to resolve in.
    ASSERT_TRUE(unset_env("XDG_RUNTIME_DIR"));
    EXPECT_FALSE(wayland_display_reachable("wl-test"));

    // Restore the caller's value so later tests see the environment unchanged.
    if (old)
        set_env("XDG_RUNTIME_DIR", *old);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace qvr::platform
