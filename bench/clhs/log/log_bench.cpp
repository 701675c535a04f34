// log_print lines per second into a file, next to writing the same line
// plainly: formatted and appended with one write (what every log_print does
// at least) and through a buffered C stream. BM_LogLineAgainstPlainAppend
// measures both in one run, in alternating batches, and reports their ratio.
#include "clhs/log/clhs_log.h"

#include "platform/file.h"
#include "platform/process.h"

#include <benchmark/benchmark.h>

#include <chrono>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using namespace qvr;
namespace fs = std::filesystem;

namespace {

// A private application data folder with an existing log file, removed afterwards.
class LogFolder {
public:
    explicit LogFolder(const std::string& what) {
        root_ = fs::temp_directory_path() /
                ("qvr-logbench-" + std::to_string(platform::current_process_id()) + "-" + what);
        fs::remove_all(root_);
        fs::create_directories(root_ / "qvr");
        platform::set_env("QVR_COMMON_APPDATA", root_.string());
        module_ = "qvrbench-" + std::to_string(platform::current_process_id()) + "-" + what;
        std::ofstream(root_ / "qvr" / (module_ + ".log"));
    }
    ~LogFolder() { fs::remove_all(root_); }
    std::string param_file(const std::string& text) const {
        fs::path p = root_ / "param.ini";
        std::ofstream(p) << text;
        return p.string();
    }
    std::string log_path() const { return (root_ / "qvr" / (module_ + ".log")).string(); }
    const std::string& module() const { return module_; }

private:
    fs::path root_;
    std::string module_;
};

void run_log_print(benchmark::State& state, const char* params, bool with_thread) {
    LogFolder folder(std::to_string(state.range(0)));
    clhs::Cclhs_log log;
    log.get_logparam(folder.param_file(params).c_str());
    log.init_logging(folder.module().c_str());
    if (with_thread) {
        log.init_logthread(0); // flushes and rotations as in the library
    }
    if (!log.file_open()) {
        state.SkipWithError("no log file");
        return;
    }
    int i = 0;
    for (auto _ : state) {
        log.log_print(clhs::LOG_INFO, 0x12, "Control_Command: com_in 0x%04x timeout %d size_out %d",
                      0x0101, i++, 512);
    }
    state.SetItemsProcessed(state.iterations());
    if (with_thread) {
        log.exit_logthread_t(5000);
    }
    log.exit_logging();
}

void BM_LogPrintToFile(benchmark::State& state) {
    run_log_print(state, "LOGGING=0x3\n", true);
}
BENCHMARK(BM_LogPrintToFile)->Arg(1);

void BM_LogPrintToFileWithColumns(benchmark::State& state) {
    run_log_print(state, "LOGGING=0x7803\n", true); // time, delta, id and thread columns
}
BENCHMARK(BM_LogPrintToFileWithColumns)->Arg(2);

void BM_LogPrintFiltered(benchmark::State& state) {
    run_log_print(state, "LOGGING=0x1\n", false); // the level is not enabled: nothing written
}
BENCHMARK(BM_LogPrintFiltered)->Arg(3);

// A batch of log lines and a batch of the same lines formatted and appended
// to a file of their own, alternately, so both see the same machine; the
// ratio is log time over plain time.
void BM_LogLineAgainstPlainAppend(benchmark::State& state) {
    LogFolder folder("ratio");
    clhs::Cclhs_log log;
    log.get_logparam(folder.param_file("LOGGING=0x3\n").c_str());
    log.init_logging(folder.module().c_str());
    log.init_logthread(0);
    platform::File plain = platform::File::open_append(folder.log_path() + ".plain", true);
    if (!log.file_open() || !plain.valid()) {
        state.SkipWithError("no log file");
        return;
    }
    using Clock = std::chrono::steady_clock;
    constexpr int kBatch = 1000;
    Clock::duration log_time{};
    Clock::duration plain_time{};
    std::uint64_t plain_bytes = 0;
    int i = 0;
    char line[1002];
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int k = 0; k < kBatch; ++k) {
            log.log_print(clhs::LOG_INFO, 0x12,
                          "Control_Command: com_in 0x%04x timeout %d size_out %d", 0x0101, i + k,
                          512);
        }
        auto t1 = Clock::now();
        for (int k = 0; k < kBatch; ++k) {
            int n = std::snprintf(line, sizeof line,
                                  "Control_Command: com_in 0x%04x timeout %d size_out %d\r\n",
                                  0x0101, i + k, 512);
            plain.write(line, static_cast<std::size_t>(n));
            plain_bytes += static_cast<std::uint64_t>(n);
        }
        auto t2 = Clock::now();
        // The plain file is kept at the size the log keeps by its rotations.
        if (plain_bytes > log.log_filelen()) {
            plain.truncate(0);
            plain_bytes = 0;
        }
        log_time += t1 - t0;
        plain_time += t2 - t1;
        i += kBatch;
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    const double lines = static_cast<double>(state.iterations()) * kBatch;
    state.counters["log_ns_per_line"] =
        std::chrono::duration<double, std::nano>(log_time).count() / lines;
    state.counters["plain_ns_per_line"] =
        std::chrono::duration<double, std::nano>(plain_time).count() / lines;
    state.counters["ratio"] = std::chrono::duration<double>(log_time).count() /
                              std::chrono::duration<double>(plain_time).count();
    log.exit_logthread_t(5000);
    log.exit_logging();
}
BENCHMARK(BM_LogLineAgainstPlainAppend)->UseRealTime();

// Baselines: the same line formatted and written without the log.
void BM_PlainAppendPerLine(benchmark::State& state) {
    LogFolder folder("plain");
    platform::File file = platform::File::open_append(folder.log_path());
    char line[1002];
    int i = 0;
    for (auto _ : state) {
        int n = std::snprintf(line, sizeof line,
                              "Control_Command: com_in 0x%04x timeout %d size_out %d\r\n", 0x0101,
                              i++, 512);
        file.write(line, static_cast<std::size_t>(n));
        if ((i & 0xFFFFF) == 0) {
            file.truncate(0);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainAppendPerLine);

void BM_BufferedFprintf(benchmark::State& state) {
    LogFolder folder("stdio");
    std::FILE* f = std::fopen(folder.log_path().c_str(), "ab");
    int i = 0;
    for (auto _ : state) {
        std::fprintf(f, "Control_Command: com_in 0x%04x timeout %d size_out %d\r\n", 0x0101, i++,
                     512);
    }
    std::fclose(f);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferedFprintf);

} // namespace
