// Stop requests on POSIX: sigaction handlers that only store into a
// lock-free atomic, the one thing a signal handler may safely do.
#include "platform/signals.h"

#include <atomic>
#include <csignal>

#include <signal.h>

namespace qvr::platform {

namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs a lock-free flag");

extern "C" void on_stop_signal(int) {
    g_stop.store(true, std::memory_order_relaxed);
}

} // namespace

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool stop_requested() {
    return g_stop.load(std::memory_order_relaxed);
}

void request_stop() {
    g_stop.store(true, std::memory_order_relaxed);
}

void clear_stop_request() {
    g_stop.store(false, std::memory_order_relaxed);
}

} // namespace qvr::platform
