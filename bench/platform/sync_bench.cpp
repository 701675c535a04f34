// Costs of the named objects next to the in-process primitive that does the
// same job, measured in the same run:
//   lock + unlock: std::mutex, unnamed Mutex, named Mutex
//   set-to-wake round trip: condition variable between threads, unnamed
//   Events between threads, named Events between two processes (reported
//   as the time of one wake, "wake_us")
#include "platform/process.h"
#include "platform/sync.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

using namespace qvr::platform;

namespace {

std::string unique(const std::string& what) {
    return "qvrbench-" + std::to_string(current_process_id()) + "-" + what;
}

void BM_StdMutexLockUnlock(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(BM_StdMutexLockUnlock);

void BM_UnnamedMutexLockUnlock(benchmark::State& state) {
    Mutex m = Mutex::create();
    for (auto _ : state) {
        m.wait(kWaitInfinite);
        m.release();
    }
}
BENCHMARK(BM_UnnamedMutexLockUnlock);

void BM_NamedMutexLockUnlock(benchmark::State& state) {
    Mutex m = Mutex::create(unique("mutex"));
    for (auto _ : state) {
        m.wait(kWaitInfinite);
        m.release();
    }
}
BENCHMARK(BM_NamedMutexLockUnlock);

// One iteration: wake the other thread and be woken by its answer.
void BM_CondVarPingPongThreads(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0; // 1: the other thread's move, 2: ours, -1: stop
    std::thread other([&] {
        std::unique_lock lock(m);
        for (;;) {
            cv.wait(lock, [&] { return turn != 0 && turn != 2; });
            if (turn < 0) {
                return;
            }
            turn = 2;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(m);
        turn = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return turn == 2; });
        turn = 0;
    }
    {
        std::lock_guard lock(m);
        turn = -1;
    }
    cv.notify_all();
    other.join();
}
BENCHMARK(BM_CondVarPingPongThreads)->UseRealTime();

void BM_EventPingPongThreads(benchmark::State& state) {
    Event ping = Event::create(false, false);
    Event pong = Event::create(false, false);
    Event quit = Event::create(true, false);
    std::thread other([&] {
        while (wait_any({&quit, &ping}, kWaitInfinite).index == 1) {
            pong.set();
        }
    });
    for (auto _ : state) {
        ping.set();
        pong.wait(kWaitInfinite);
    }
    quit.set();
    other.join();
}
BENCHMARK(BM_EventPingPongThreads)->UseRealTime();

void BM_NamedEventPingPongProcesses(benchmark::State& state) {
    const std::string ping_name = unique("ping");
    const std::string pong_name = unique("pong");
    const std::string quit_name = unique("quit");
    Event ping = Event::create(ping_name, false, false);
    Event pong = Event::create(pong_name, false, false);
    Event quit = Event::create(quit_name, true, false);
    ChildProcess peer = ChildProcess::start(executable_dir() + "/bench_helper_ipc_pong",
                                            {ping_name, pong_name, quit_name});
    if (!peer.valid()) {
        state.SkipWithError("bench_helper_ipc_pong did not start");
        return;
    }
    // One round trip before timing, so the peer is up.
    ping.set();
    if (pong.wait(10000) != WaitResult::Signaled) {
        state.SkipWithError("no answer from the peer");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ping.set();
        if (pong.wait(10000) != WaitResult::Signaled) {
            state.SkipWithError("lost wake-up");
            break;
        }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    quit.set();
    peer.wait(10000);
    // A round trip is two wakes, one in each process.
    if (state.iterations() > 0) {
        state.counters["wake_us"] = std::chrono::duration<double, std::micro>(took).count() /
                                    (2.0 * static_cast<double>(state.iterations()));
    }
}
BENCHMARK(BM_NamedEventPingPongProcesses)->UseRealTime();

} // namespace
