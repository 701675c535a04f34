// Several processes and threads hammering one named mutex and one named event
// pair. Bounded in rounds, and every single wait in time: a lost wake-up or a
// deadlock shows as a timed-out step (exit code 4 of a peer, a failed check
// here), never as a hanging test.
#include "platform/shared_memory.h"
#include "platform/sync.h"

#include "helpers/ipc_stress_block.h"
#include "ipc_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace qvr::platform;
using ipc_test::finish;
using ipc_test::start_peer;
using ipc_test::unique_name;

namespace {

TEST(SyncStress, NamedMutexKeepsOwnersApartAcrossProcessesAndThreads) {
    constexpr int kPeers = 2;
    constexpr int kPeerThreads = 3;
    constexpr int kLocalThreads = 2;
    constexpr int kRounds = 20000;
    const std::string mutex_name = unique_name("stress.mutex");
    const std::string shm_name = unique_name("stress.shm");
    Mutex mutex = Mutex::create(mutex_name);
    SharedMemory shm = SharedMemory::open_or_create(shm_name, sizeof(ipc_stress::Block));
    ASSERT_TRUE(mutex.valid() && shm.valid());
    auto* block = static_cast<ipc_stress::Block*>(shm.data());

    std::vector<ChildProcess> peers;
    for (int p = 0; p < kPeers; ++p) {
        peers.push_back(start_peer({"mutex-stress", mutex_name, shm_name,
                                    std::to_string(kPeerThreads), std::to_string(kRounds)}));
        ASSERT_TRUE(peers.back().valid());
    }
    std::vector<int> local_results(kLocalThreads, -1);
    std::vector<std::thread> locals;
    for (int t = 0; t < kLocalThreads; ++t) {
        locals.emplace_back(
            [&, t] { local_results[t] = ipc_stress::hammer(mutex, *block, kRounds); });
    }
    for (auto& t : locals) {
        t.join();
    }
    for (auto& peer : peers) {
        EXPECT_EQ(finish(peer, 60000), 0) << "4: a wait timed out, 5: two owners met";
    }
    for (int r : local_results) {
        EXPECT_EQ(r, 0);
    }
    EXPECT_EQ(block->collisions.load(), 0u);
    EXPECT_EQ(block->counter,
              static_cast<std::uint64_t>((kPeers * kPeerThreads + kLocalThreads) * kRounds));
}

TEST(SyncStress, EventPairPingPongLosesNoWakeUp) {
    constexpr int kRounds = 3000;
    const std::string ping_name = unique_name("stress.ping");
    const std::string pong_name = unique_name("stress.pong");
    Event ping = Event::create(ping_name, false, false);
    Event pong = Event::create(pong_name, false, false);
    ASSERT_TRUE(ping.valid() && pong.valid());
    ChildProcess peer = start_peer({"ping-pong", ping_name, pong_name, std::to_string(kRounds)});
    ASSERT_TRUE(peer.valid());
    int answered = 0;
    for (int i = 0; i < kRounds; ++i) {
        ping.set();
        if (!ipc_stress::woken_in_time(
                [&](std::uint32_t limit) { return pong.wait(limit) == WaitResult::Signaled; })) {
            break;
        }
        ++answered;
    }
    EXPECT_EQ(answered, kRounds);
    EXPECT_EQ(finish(peer, 60000), 0);
    EXPECT_EQ(pong.wait(0), WaitResult::Timeout) << "one answer per ping, no more";
}

// Threads of one process: many waiters on one auto-reset event and many
// setters; every set that found the event clear releases exactly one waiter,
// and the waiters end when all tokens are through.
TEST(SyncStress, AutoResetEventHandsOutEveryTokenOnce) {
    constexpr int kWaiters = 4;
    constexpr int kTokens = 4000;
    Event tokens = Event::create(false, false);
    Event handed = Event::create(false, false);
    std::atomic<int> taken{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w) {
        waiters.emplace_back([&] {
            while (taken.load() < kTokens && !failed.load()) {
                WaitAnyResult r = wait_any({&tokens}, 200);
                if (r.result == WaitResult::Signaled) {
                    ++taken;
                    handed.set();
                }
            }
        });
    }
    for (int i = 0; i < kTokens; ++i) {
        tokens.set();
        // One token at a time, so no set can fall on a still-set event.
        if (!ipc_stress::woken_in_time(
                [&](std::uint32_t limit) { return handed.wait(limit) == WaitResult::Signaled; })) {
            failed = true;
            break;
        }
    }
    for (auto& w : waiters) {
        w.join();
    }
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(taken.load(), kTokens);
}

} // namespace
