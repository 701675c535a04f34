// Child program of the process and clock tests. Its exit code is its answer:
//   exit N             ends with code N
//   env NAME VALUE     0 when NAME holds VALUE, 3 when NAME is not set, 4 when it differs
//   hang               runs until it is stopped
//   background FILE    goes to the background, writes the pid it runs with to
//                      FILE and runs until it is stopped
//   write-atomic PATH N          write_file_atomic of N bytes: 0 done, 6 failed
//   settings-write FILE KEY NAME N  write_string of N bytes: 0 done, 6 failed
//   tick-bias N        0 when the tick this process started with is N ms ahead of
//                      the unbiased tick, else 5
#include <cstdint>
#include <string>

#include "common/number.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/settings.h"

namespace p = qvr::platform;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exit" && argc > 2) {
        return static_cast<int>(qvr::parse_int(argv[2], 10, INT32_MIN, INT32_MAX).value_or(0));
    }
    if (mode == "env" && argc > 3) {
        const auto value = p::get_env(argv[2]);
        if (!value) {
            return 3;
        }
        return *value == argv[3] ? 0 : 4;
    }
    if (mode == "write-atomic" && argc > 3) {
        const std::string content(qvr::parse_uint(argv[3], 10).value_or(0), 'n');
        return p::write_file_atomic(argv[2], content) ? 0 : 6;
    }
    if (mode == "settings-write" && argc > 5) {
        p::SettingsStore store(argv[2]);
        const std::string value(qvr::parse_uint(argv[5], 10).value_or(0), 'n');
        return store.write_string(argv[3], argv[4], value) == p::SettingsStatus::Ok ? 0 : 6;
    }
    if (mode == "background" && argc > 2) {
        if (!p::detach_from_terminal()) {
            return 7;
        }
        if (!p::write_file_atomic(argv[2], std::to_string(p::current_process_id()))) {
            return 6;
        }
        for (;;) {
            p::sleep_ms(1000);
        }
    }
    if (mode == "hang") {
        for (;;) {
            p::sleep_ms(1000);
        }
    }
    if (mode == "tick-bias" && argc > 2) {
        const std::uint32_t biased = p::tick_count();
        p::set_tick_bias(0);
        const std::uint32_t raw = p::tick_count();
        const auto expected = static_cast<std::uint32_t>(qvr::parse_uint(argv[2], 10).value_or(0));
        const std::uint32_t off = expected - static_cast<std::uint32_t>(biased - raw);
        return off <= 1000u ? 0 : 5; // raw was read a moment later
    }
    return 100;
}
