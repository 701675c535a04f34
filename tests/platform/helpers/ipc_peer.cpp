// The other process of the named-object tests. Each command does one thing
// with named objects and reports through its exit code; commands that must
// stay alive signal a named "ready" event and then wait for a named "quit"
// event (bounded, so a forgotten peer ends by itself).
//
//   shm-attach NAME SIZE            attach to an existing block: 0 when it was
//                                   there with "QVR!" at 0 (writes "PEER" at 4),
//                                   10 when this process created it
//   shm-hold NAME SIZE READY QUIT   create the block (3 if it existed), fill it
//                                   with 0x5A, hold it until QUIT
//   mutex-hold NAME READY QUIT      own the named mutex until QUIT (or death)
//   event-hold NAME READY QUIT      hold the named event until QUIT
//   event-set NAME                  set an existing named event (2 when absent)
//   mutex-stress MUTEX SHM THREADS ROUNDS
//                                   THREADS threads each lock MUTEX ROUNDS times
//                                   and count in SHM (4 on a timeout, 5 when
//                                   two owners met)
//   ping-pong PING PONG ROUNDS      wait PING, set PONG, ROUNDS times (4 on a timeout)
//   mutex-open NAME READY QUIT      open the existing named mutex (2 when absent),
//                                   hold the handle until QUIT, then close it
//   event-wait NAME                 wait for the existing named event (2 when
//                                   absent, 4 when not released in time)
//   leak NAME SIZE HOW              open a block, a mutex and an event named
//                                   NAME and end without closing them, through
//                                   exit() (HOW "exit") or _exit() ("_exit")
//   shm-path NAME OUT               open the block NAME and write the path of
//                                   its file to the file OUT (1, 6 on failure)
//   as-user UID GID COMMAND...      run COMMAND as another user (7 when not permitted)
//   plant PATH                      create a file at PATH (6 on failure)
//   mkdir PATH                      create the folder PATH (6 on failure)
#include "ipc_stress_block.h"

#include "common/number.h"
#include "platform/shared_memory.h"
#include "platform/sync.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace qvr::platform;

namespace {

constexpr std::uint32_t kHoldLimitMs = 60000;

int hold_until_quit(const std::string& ready, const std::string& quit) {
    Event quit_event = Event::create(quit, true, false);
    Event ready_event = Event::create(ready, true, false);
    if (!quit_event.valid() || !ready_event.valid()) {
        return 8;
    }
    ready_event.set();
    return quit_event.wait(kHoldLimitMs) == WaitResult::Signaled ? 0 : 9;
}

int shm_attach(const std::string& name, std::size_t size) {
    SharedMemory block = SharedMemory::open_or_create(name, size);
    if (!block.valid()) {
        return 1;
    }
    if (block.created()) {
        return 10;
    }
    auto* bytes = static_cast<char*>(block.data());
    if (std::memcmp(bytes, "QVR!", 4) != 0) {
        return 11;
    }
    std::memcpy(bytes + 4, "PEER", 4);
    return 0;
}

int shm_hold(const std::string& name, std::size_t size, const std::string& ready,
             const std::string& quit) {
    SharedMemory block = SharedMemory::open_or_create(name, size);
    if (!block.valid()) {
        return 1;
    }
    if (!block.created()) {
        return 3;
    }
    std::memset(block.data(), 0x5A, size);
    return hold_until_quit(ready, quit);
}

int mutex_hold(const std::string& name, const std::string& ready, const std::string& quit) {
    Mutex mutex = Mutex::create(name);
    if (!mutex.valid() || mutex.wait(kHoldLimitMs) != WaitResult::Signaled) {
        return 1;
    }
    return hold_until_quit(ready, quit);
}

int event_hold(const std::string& name, const std::string& ready, const std::string& quit) {
    Event event = Event::create(name, false, false);
    if (!event.valid()) {
        return 1;
    }
    return hold_until_quit(ready, quit);
}

int event_set(const std::string& name) {
    Event event = Event::open_existing(name);
    if (!event.valid()) {
        return 2;
    }
    return event.set() ? 0 : 1;
}

int ping_pong(const std::string& ping_name, const std::string& pong_name, int rounds) {
    Event ping = Event::create(ping_name, false, false);
    Event pong = Event::create(pong_name, false, false);
    Event never = Event::create(true, false);
    if (!ping.valid() || !pong.valid()) {
        return 1;
    }
    for (int i = 0; i < rounds; ++i) {
        // Wait-any with an idle object first, so the cross-process wake of
        // wait_any is hammered as well as the plain wait of the other side.
        bool woken = ipc_stress::woken_in_time([&](std::uint32_t limit) {
            WaitAnyResult r = wait_any({&never, &ping}, limit);
            return r.result == WaitResult::Signaled && r.index == 1;
        });
        if (!woken) {
            return 4;
        }
        pong.set();
    }
    return 0;
}

int mutex_stress(const std::string& mutex_name, const std::string& shm_name, int threads,
                 int rounds) {
    Mutex mutex = Mutex::create(mutex_name);
    SharedMemory shm = SharedMemory::open_or_create(shm_name, sizeof(ipc_stress::Block));
    if (!mutex.valid() || !shm.valid()) {
        return 1;
    }
    auto* block = static_cast<ipc_stress::Block*>(shm.data());
    std::vector<int> results(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] { results[t] = ipc_stress::hammer(mutex, *block, rounds); });
    }
    for (auto& w : workers) {
        w.join();
    }
    for (int r : results) {
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

int mutex_open(const std::string& name, const std::string& ready, const std::string& quit) {
    Mutex mutex = Mutex::open_existing(name);
    if (!mutex.valid()) {
        return 2;
    }
    return hold_until_quit(ready, quit);
}

int event_wait(const std::string& name) {
    Event event = Event::open_existing(name);
    if (!event.valid()) {
        return 2;
    }
    return event.wait(20000) == WaitResult::Signaled ? 0 : 4;
}

int leak(const std::string& name, std::size_t size, const std::string& how) {
    auto* block = new SharedMemory(SharedMemory::open_or_create(name, size));
    auto* mutex = new Mutex(Mutex::create(name));
    auto* event = new Event(Event::create(name, true, false));
    if (!block->valid() || !mutex->valid() || !event->valid()) {
        return 1;
    }
    // The handles are never closed.
    if (how == "_exit") {
        std::_Exit(0);
    }
    std::exit(0);
}

int shm_path(const std::string& name, const std::string& out_path) {
    SharedMemory block = SharedMemory::open_or_create(name, 64);
    if (!block.valid()) {
        return 1;
    }
    std::ofstream out(out_path);
    out << shared_memory_path(name);
    return out.good() ? 0 : 6;
}

int make_folder(const std::string& path) {
    std::error_code ec;
    return std::filesystem::create_directory(path, ec) ? 0 : 6;
}

int plant(const std::string& path) {
    std::ofstream out(path);
    out << "not yours";
    return out.good() ? 0 : 6;
}

int run(std::vector<std::string> args) {
    if (args.empty()) {
        return 100;
    }
    const std::string command = args[0];
    auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
    auto num = [&](std::size_t i) { return qvr::parse_uint(arg(i), 10).value_or(0); };
    if (command == "shm-attach") {
        return shm_attach(arg(1), num(2));
    }
    if (command == "shm-hold") {
        return shm_hold(arg(1), num(2), arg(3), arg(4));
    }
    if (command == "mutex-hold") {
        return mutex_hold(arg(1), arg(2), arg(3));
    }
    if (command == "event-hold") {
        return event_hold(arg(1), arg(2), arg(3));
    }
    if (command == "event-set") {
        return event_set(arg(1));
    }
    if (command == "ping-pong") {
        return ping_pong(arg(1), arg(2), static_cast<int>(num(3)));
    }
    if (command == "mutex-stress") {
        return mutex_stress(arg(1), arg(2), static_cast<int>(num(3)), static_cast<int>(num(4)));
    }
    if (command == "mutex-open") {
        return mutex_open(arg(1), arg(2), arg(3));
    }
    if (command == "event-wait") {
        return event_wait(arg(1));
    }
    if (command == "leak") {
        return leak(arg(1), num(2), arg(3));
    }
    if (command == "shm-path") {
        return shm_path(arg(1), arg(2));
    }
    if (command == "plant") {
        return plant(arg(1));
    }
    if (command == "mkdir") {
        return make_folder(arg(1));
    }
    if (command == "as-user") {
        if (!become_user(static_cast<std::uint32_t>(num(1)), static_cast<std::uint32_t>(num(2)))) {
            return 7;
        }
        return run(std::vector<std::string>(args.begin() + 3, args.end()));
    }
    return 100;
}

} // namespace

int main(int argc, char** argv) {
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
