// log_print lines per second into a file, next to writing the same line
// plainly: formatted and appended with one write (what every log_print does
// at least) and through a buffered C stream.
#include "clhs/log/clhs_log.h"

#include "platform/file.h"
#include "platform/process.h"

#include <benchmark/benchmark.h>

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
        log.init_logthread(0);  // flushes and rotations as in the library
    }
    if (!log.file_open()) {
        state.SkipWithError("no log file");
        return;
    }
    int i = 0;
    for (auto _ : state) {
        log.log_print(clhs::LOG_INFO, 0x12, "Control_Command: com_in 0x%04x timeout %d size_out %d", 0x0101, i++, 512);
    }
    state.SetItemsProcessed(state.iterations());
    if (with_thread) {
        log.exit_logthread_t(5000);
    }
    log.exit_logging();
}

void BM_LogPrintToFile(benchmark::State& state) { run_log_print(state, "LOGGING=0x3\n", true); }
BENCHMARK(BM_LogPrintToFile)->Arg(1);

void BM_LogPrintToFileWithColumns(benchmark::State& state) {
    run_log_print(state, "LOGGING=0x7803\n", true);  // time, delta, id and thread columns
}
BENCHMARK(BM_LogPrintToFileWithColumns)->Arg(2);

void BM_LogPrintFiltered(benchmark::State& state) {
    run_log_print(state, "LOGGING=0x1\n", false);  // the level is not enabled: nothing written
}
BENCHMARK(BM_LogPrintFiltered)->Arg(3);

// Baselines: the same line formatted and written without the log.
void BM_PlainAppendPerLine(benchmark::State& state) {
    LogFolder folder("plain");
    platform::File file = platform::File::open_append(folder.log_path());
    char line[1002];
    int i = 0;
    for (auto _ : state) {
        int n = std::snprintf(line, sizeof line, "Control_Command: com_in 0x%04x timeout %d size_out %d\r\n", 0x0101, i++, 512);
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
        std::fprintf(f, "Control_Command: com_in 0x%04x timeout %d size_out %d\r\n", 0x0101, i++, 512);
    }
    std::fclose(f);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferedFprintf);

}  // namespace
