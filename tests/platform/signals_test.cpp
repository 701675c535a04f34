// Stop requests: SIGTERM and SIGINT set the flag instead of ending the process.
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <csignal>

namespace qvr::platform {
namespace {

TEST(Signals, TermAndIntBecomeStopRequests) {
    install_stop_handlers();
    for (int sig : {SIGTERM, SIGINT}) {
        clear_stop_request();
        EXPECT_FALSE(stop_requested());
        ASSERT_EQ(std::raise(sig), 0);
        EXPECT_TRUE(stop_requested()) << sig; // and the process is still here
    }
    clear_stop_request();
    request_stop();
    EXPECT_TRUE(stop_requested());
    clear_stop_request();
}

} // namespace
} // namespace qvr::platform
