// The work of the mutex stress test, done alike by the test process and its
// helper processes: lock the named mutex (once more recursively), check that
// nobody else is inside, count, leave.
#pragma once

#include "platform/sync.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace ipc_stress {

// Generous bound for one step; a wait that takes longer is a lost wake-up or a deadlock.
constexpr std::uint32_t kStepLimitMs = 10000;

// True when the wait was signalled before its limit ran out. A wait that is
// satisfied only when it looks a last time at its deadline slept through the
// wake-up: that counts as lost.
template <class Wait> bool woken_in_time(Wait&& wait) {
    auto start = std::chrono::steady_clock::now();
    bool signaled = wait(kStepLimitMs);
    auto took = std::chrono::steady_clock::now() - start;
    return signaled && took < std::chrono::milliseconds(kStepLimitMs);
}

struct Block {
    std::uint64_t counter;             // plain: only written by the owner
    std::atomic<std::uint32_t> inside; // owners currently inside (must stay 0 or 1)
    std::atomic<std::uint32_t> collisions;
};

// 0 when done, 4 on a timed-out wait, 5 when two owners met, 1 on a failed call.
inline int hammer(const qvr::platform::Mutex& mutex, Block& block, int rounds) {
    using qvr::platform::WaitResult;
    for (int i = 0; i < rounds; ++i) {
        WaitResult r = mutex.wait(kStepLimitMs);
        if (r == WaitResult::Timeout) {
            return 4;
        }
        if (r != WaitResult::Signaled) {
            return 1;
        }
        if (block.inside.fetch_add(1) != 0) {
            block.collisions.fetch_add(1);
        }
        if (mutex.wait(0) != WaitResult::Signaled) { // re-entry by the owner
            return 1;
        }
        block.counter = block.counter + 1;
        mutex.release();
        block.inside.fetch_sub(1);
        if (!mutex.release()) {
            return 1;
        }
        if (i % 16 == 0) {
            std::this_thread::yield(); // hand over now and then, not only at time-slice ends
        }
    }
    return block.collisions.load() == 0 ? 0 : 5;
}

} // namespace ipc_stress
