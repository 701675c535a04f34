// The library's shared log: parameter keys, file presence, the start and end
// blocks, the columns, the shared block, flush requests, rotation, and two
// processes writing into one file.
#include "clhs/log/clhs_log.h"

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace qvr;
using namespace qvr::clhs;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the CR LF pairs the tests compare against.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Splits on CR LF only; text after the last pair is kept if non-empty, so "a\r\nb" gives
// {"a","b"}, "a\r\n" gives {"a"} and "a\r\n\r\nb" gives {"a","","b"}.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            if (start < text.size()) {
                lines.push_back(text.substr(start));
            }
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

// The lines written by log_print: everything after the start block and the
// version lines (which end with an empty line).
std::vector<std::string> printed_lines(const std::string& text) {
    // If the version header is missing, find returns npos, the next find from npos also fails, and
    // the function returns no lines.
    std::size_t at = text.find("Log library Version:");
    at = text.find("\r\n\r\n", at);
    if (at == std::string::npos) {
        return {};
    }
    at += 4;
    // More than one empty line may end the version block; each is skipped so the first element is
    // the first printed line.
    while (text.compare(at, 2, "\r\n") == 0) { // the empty second version line
        at += 2;
    }
    return split_lines(text.substr(at));
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// How often each numbered line "<tag> n=<number> ..." occurs in the texts.
std::map<std::pair<std::string, int>, int> numbered_lines(const std::vector<std::string>& texts) {
    // Only whole lines of one capital tag, " n=", a number and dots match, so a line cut short or
    // merged with another line is not counted.
    static const std::regex numbered(R"(([A-Z]) n=(\d+) \.+)");
    std::map<std::pair<std::string, int>, int> seen;
    for (const std::string& text : texts) {
        for (const std::string& l : split_lines(text)) {
            std::smatch m;
            if (std::regex_match(l, m, numbered)) {
                // The count is kept per (tag, number), so a lost line shows as 0 and a line copied
                // twice as 2.
                ++seen[{m[1], std::stoi(m[2])}];
            }
        }
    }
    return seen;
}

// Each test gets its own application data folder and module name, so the
// shared block and the files of parallel tests never meet.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id plus a per-process serial give each test its own folder and module name, also
        // across the suite's helper processes.
        static int serial = 0;
        const std::string tag =
            std::to_string(platform::current_process_id()) + "-" + std::to_string(++serial);
        root_ = fs::temp_directory_path() / ("qvr-logtest-" + tag);
        fs::remove_all(root_);
        folder_ = root_ / "qvr";
        fs::create_directories(folder_);
        // The log builds its folder as <QVR_COMMON_APPDATA>/qvr, which is why log_path_ lies in
        // folder_, one level below root_.
        platform::set_env("QVR_COMMON_APPDATA", root_.string());
        module_ = "qvrtest-" + tag + "-jov_clhs";
        log_path_ = folder_ / (module_ + ".log");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Every call overwrites the same parameter file, so each start reads only the text just given.
    std::string param_file(const std::string& text) {
        fs::path p = root_ / "jov_clhs_param.ini";
        write_text(p, text);
        return p.string();
    }
    // Starts a log object with the given parameter text (and an existing log file).
    void start(Cclhs_log& log, const std::string& params, bool with_file = true) {
        // The log writes only into a file that already exists, so it is created empty unless a
        // test means to check the case without one.
        if (with_file && !fs::exists(log_path_)) {
            write_text(log_path_, "");
        }
        ASSERT_EQ(log.get_logparam(param_file(params).c_str()), QVR_NOERROR);
        log.init_logging(module_.c_str());
    }
    // Waits (bounded) until the log file contains `what`.
    bool file_gets(const std::string& what, std::uint32_t limit_ms = 10000) {
        // The log thread writes asynchronously; this polls every 5 ms and gives up after limit_ms.
        std::uint32_t start = platform::tick_count();
        while (read_text(log_path_).find(what) == std::string::npos) {
            if (platform::ticks_since(start) > limit_ms) {
                return false;
            }
            platform::sleep_ms(5);
        }
        return true;
    }
    // The helper program sits next to the test executable; the same QVR_COMMON_APPDATA makes it
    // meet the same shared block and log file.
    platform::ChildProcess start_writer(const std::vector<std::string>& args) {
        return platform::ChildProcess::start(platform::executable_dir() + "/clhs_log_helper_writer",
                                             args, {{"QVR_COMMON_APPDATA", root_.string()}});
    }
    std::vector<fs::path> rotated_files() {
        std::vector<fs::path> files;
        // Time-stamped, with "_<n>" after the stamp when copies of one millisecond meet.
        const std::regex stamped(module_ + R"(_\d{4}-\d\d-\d\d_\d\d_\d\d_\d\d_\d{3}(_\d+)?\.log)");
        for (const auto& e : fs::directory_iterator(folder_)) {
            if (std::regex_match(e.path().filename().string(), stamped)) {
                files.push_back(e.path());
            }
        }
        return files;
    }

    fs::path root_;
    fs::path folder_;
    fs::path log_path_;
    std::string module_;
};

// ---- parameter file ------------------------------------------------------------

TEST_F(LogTest, ParameterKeysAreFoundCaseBlindOutsideComments) {
    struct Case {
        std::string text;
        std::uint32_t bits, flushlines, filelen, thread;
        std::string folder;
    };
    // The values get_logparam leaves in place when a key is absent, commented out or not a valid
    // number.
    const std::uint32_t d_bits = 1, d_flush = 2000, d_len = 0x400000, d_thread = 1;
    // Worked cases: keys after "//" or after a NUL byte are ignored; numbers too large for 32 bits
    // saturate, so 0x1FFFFFFFF gives 0xFFFFFFFF; "-1" wraps to 0xFFFFFFFF; "abc" or "0x" leave the
    // default; the folder loses its outer blanks.
    const std::vector<Case> cases = {
        {"logging=0x3003 // comment\r\n", 0x3003, d_flush, d_len, d_thread, ""},
        {"LOGGING=12\n", 12, d_flush, d_len, d_thread, ""},
        {"// LOGGING=0x5\nFlushLines=0x10\n", d_bits, 16, d_len, d_thread, ""},
        {"Logging=0X7\r\nlogthread=0\r\nlogfilelen=1000000\r\n", 7, d_flush, 1000000, 0, ""},
        {"LOGGING=0x3 // LOGTHREAD=0\nflushlines=abc\n", 3, d_flush, d_len, d_thread, ""},
        {"LogFilePath=  /Data/Log Folder  \r\nLOGGING=3\r\n", 3, d_flush, d_len, d_thread,
         "/Data/Log Folder"},
        {std::string("LOGGING=0x3\n\0LOGTHREAD=0\n", 26), 3, d_flush, d_len, d_thread, ""},
        {"nothing here\n", d_bits, d_flush, d_len, d_thread, ""},
        // Numbers: blanks before them, values beyond 32 bits, negative decimals.
        {"LOGGING= 12\nFLUSHLINES=\t7\n", 12, 7, d_len, d_thread, ""},
        {"LOGFILELEN=0x1FFFFFFFF\nFLUSHLINES=99999999999999999999999\n", d_bits, 0xFFFFFFFF,
         0xFFFFFFFF, d_thread, ""},
        {"LOGTHREAD=-1\n", d_bits, d_flush, d_len, 0xFFFFFFFF, ""},
        // A hexadecimal form without digits is no setting (not its "0" read as decimal).
        {"LOGGING=0xZZ\nFLUSHLINES=0x\n", d_bits, d_flush, d_len, d_thread, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Cclhs_log log;
        EXPECT_EQ(log.get_logparam(param_file(c.text).c_str()), QVR_NOERROR);
        EXPECT_EQ(log.get_logbits(), c.bits);
        EXPECT_EQ(log.log_flushlines(), c.flushlines);
        EXPECT_EQ(log.log_filelen(), c.filelen);
        EXPECT_EQ(log.log_thread_enable(), c.thread);
        EXPECT_EQ(log.param_log_folder(), c.folder);
    }
    Cclhs_log log;
    log.set_logbits(0x22);
    // A missing parameter file is reported as an error and changes no setting.
    EXPECT_EQ(log.get_logparam((root_ / "missing.ini").string().c_str()), 0xA0000004u);
    EXPECT_EQ(log.get_logbits(), 0x22u) << "settings keep their values";
}

// ---- file presence, blocks and columns ----------------------------------------------

TEST_F(LogTest, NoLogFileMeansNoFileOutputWhateverLoggingSays) {
    Cclhs_log log;
    // No log file exists, so nothing may be created, even with every bit set.
    start(log, "LOGGING=0xFFFFFF\n", false);
    EXPECT_FALSE(log.file_open());
    log.log_print(LOG_ERROR, 0, "must go nowhere");
    log.init_logthread(0);
    log.exit_logthread_t(500);
    // Neither the log thread's start and stop nor the end of logging may create the file.
    log.exit_logging();
    EXPECT_FALSE(fs::exists(log_path_));
    for (const auto& e : fs::directory_iterator(folder_)) {
        ADD_FAILURE() << "unexpected file " << e.path();
    }
}

TEST_F(LogTest, WritesStartBlockVersionLinesFilteredLinesAndTheEndBlock) {
    Cclhs_log log;
    // Set before start so the version block names this module, its version, its description and
    // its build date.
    log.set_loginfo("jov_clhs", "1,14,0,294", "Interface to CLHS grabber (64bit)", "Dec  1 2025");
    start(log, "LOGGING=0x3\n");
    ASSERT_TRUE(log.file_open());
    EXPECT_EQ(log.file_name(), log_path_.string());
    log.log_print(LOG_INFO, 0, "hello %d", 5);
    log.log_print(LOG_ERROR, 0, "bad %s", "thing");
    // Level 0 is written like LOG_ERROR, with the "ERROR: " prefix.
    log.log_print(0, 0, "level zero is an error");
    // Bit 0x10000 is not in the 0x3 read from the parameter file, so this line is filtered out.
    log.log_print(0x10000, 0, "detail not enabled");
    log.exit_logging();
    EXPECT_FALSE(log.file_open());

    const std::string text = read_text(log_path_);
    const std::string dashes(72, '-');
    const std::string head =
        "\r\n" + dashes + "\r\nLogfile: " + log_path_.string() + "\r\nLogging started at ";
    // The file must begin with the start block: a blank line, 72 dashes, the file name and the
    // start time.
    EXPECT_EQ(text.rfind(head, 0), 0u) << text.substr(0, 200);
    char pid[32];
    std::snprintf(pid, sizeof pid, "  process_id 0x%x\r\n\r\n",
                  static_cast<unsigned>(platform::current_process_id()));
    EXPECT_NE(text.find(pid), std::string::npos);
    EXPECT_NE(text.find("\r\n\r\nLog library Version: 1,1,0,23 created "), std::string::npos);
    EXPECT_NE(text.find("\r\njov_clhs Version: 1,14,0,294 created Dec  1 2025\r\n"
                        "Description: Interface to CLHS grabber (64bit)\r\n\r\n"),
              std::string::npos);
    const std::vector<std::string> lines = printed_lines(text);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "log_bits set to 0x3") << "the one start line with bit 0x2";
    EXPECT_EQ(lines[1], "hello 5");
    EXPECT_EQ(lines[2], "ERROR: bad thing");
    EXPECT_EQ(lines[3], "ERROR: level zero is an error");
    EXPECT_EQ(text.find("detail not enabled"), std::string::npos);
    // The end block must be the very last text: the end time to milliseconds, 72 dashes, then two
    // CR LF.
    const std::regex end_block(
        "\r\nLogging ended at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\r\n" + dashes +
        "\r\n\r\n$");
    EXPECT_TRUE(std::regex_search(text, end_block)) << text.substr(text.size() - 120);
}

TEST_F(LogTest, ColumnsFollowTheBitsAndLongMessagesAreCut) {
    Cclhs_log log;
    start(log, "LOGGING=0x20F803\n"); // id, time, delta, thread, processor, priorities, trace
    log.set_logbits(0x20F803);
    log.log_print(LOG_INFO, 0x2a, "columns");
    log.set_logbits(0x3);
    // 3000 characters are cut to 999 with no prefix, as the size check below shows.
    log.log_print(LOG_INFO, 0x2a, "%s", std::string(3000, 'm').c_str());
    log.exit_logging();
    const std::vector<std::string> lines = printed_lines(read_text(log_path_));
    std::vector<std::string> mine;
    for (const auto& l : lines) {
        if (l.find("columns") != std::string::npos || l.find("mmm") != std::string::npos) {
            mine.push_back(l);
        }
    }
    ASSERT_EQ(mine.size(), 2u);
    // The thread priority prints as "%02d": "00", "-1", "-2", "-15" (the suite may run niced).
    const std::regex columns(
        R"(\d\d:\d\d:\d\d\.\d{3} +\d+\.\d{3}ms 0x002a 0x[0-9a-f]{4,} \d\d 0x0020\+(-?\d{2}|-\d) columns)");
    EXPECT_TRUE(std::regex_match(mine[0], columns)) << mine[0];
    EXPECT_EQ(mine[1].size(), 999u);
    EXPECT_EQ(mine[1], std::string(999, 'm'));
}

// ---- shared block -----------------------------------------------------------------

TEST_F(LogTest, SharedBlockCarriesNameFolderAndSettingsOfItsCreator) {
    Cclhs_log first;
    // The first object creates the shared block and stores its settings there.
    start(first, "LOGGING=0x3003\nFLUSHLINES=0x100\n");
    Cclhs_log second; // another process, as far as the block can tell
    // Its own parameters are ignored: settings come from the block, as the three checks below
    // show.
    start(second, "LOGGING=0x1\nFLUSHLINES=5\nLOGTHREAD=0\n");
    EXPECT_TRUE(first.created_block());
    EXPECT_FALSE(second.created_block());
    EXPECT_EQ(second.get_logbits(), 0x3003u) << "later processes take the creator's settings";
    EXPECT_EQ(second.log_flushlines(), 0x100u);
    EXPECT_EQ(second.log_thread_enable(), 1u);

    platform::SharedMemory block =
        platform::SharedMemory::open_existing(module_ + "_logmem", kLogMemSize);
    ASSERT_TRUE(block.valid());
    const char* bytes = static_cast<const char*>(block.data());
    std::uint32_t opened = 0, bits = 0, flush = 0, disposition = 0, flags = 0;
    // Raw fields at fixed offsets, read with memcpy because the offsets are not checked for
    // alignment; offset 0 counts the objects that opened the block.
    std::memcpy(&opened, bytes + 0, 4);
    std::memcpy(&disposition, bytes + 808 + 0, 4);
    std::memcpy(&flags, bytes + 808 + 4, 4);
    std::memcpy(&bits, bytes + 808 + 8, 4);
    std::memcpy(&flush, bytes + 808 + 16, 4);
    EXPECT_EQ(opened, 2u);
    // The file name, folder and module records start at offsets 24, 284 and 544, each read up to
    // its terminating NUL.
    EXPECT_EQ(std::string(bytes + 24), log_path_.string());
    EXPECT_EQ(std::string(bytes + 284), folder_.string());
    EXPECT_EQ(std::string(bytes + 544), module_);
    EXPECT_EQ(disposition, 3u);
    EXPECT_EQ(flags, 0x8000080u);
    EXPECT_EQ(bits, 0x3003u);
    EXPECT_EQ(flush, 0x100u);

    // With one user left, no end block is written and the open count drops to 1.
    first.exit_logging();
    EXPECT_EQ(count_of(read_text(log_path_), "Logging ended at"), 0)
        << "only the last process ends the log";
    std::memcpy(&opened, bytes + 0, 4);
    EXPECT_EQ(opened, 1u);
    second.exit_logging();
    EXPECT_EQ(count_of(read_text(log_path_), "Logging ended at"), 1);
    block.close();
    // After the last log user and the test's own mapping are gone, the block no longer exists.
    EXPECT_FALSE(platform::SharedMemory::open_existing(module_ + "_logmem", kLogMemSize).valid());
}

TEST_F(LogTest, LogFolderFromTheParameterFileNamesTheFile) {
    fs::path other = root_ / "elsewhere";
    fs::create_directories(other);
    fs::path file = other / (module_ + ".log");
    write_text(file, "");
    Cclhs_log log;
    // The file exists only in the LOGFILEPATH folder; the name comes from that folder plus the
    // module name.
    start(log, "LOGFILEPATH=" + other.string() + "\nLOGGING=3\n", false);
    EXPECT_EQ(log.file_name(), file.string());
    EXPECT_TRUE(log.file_open());
    log.log_print(LOG_INFO, 0, "over there");
    log.exit_logging();
    EXPECT_NE(read_text(file).find("over there\r\n"), std::string::npos);
}

// ---- flush requests and rotation ----------------------------------------------------

TEST_F(LogTest, FlushNoteAfterEveryFlushlinesLines) {
    Cclhs_log log;
    start(log, "LOGGING=0x100003\n"); // default 2000 lines, no log thread started
    for (int i = 0; i < 4100; ++i) {
        log.log_print(LOG_INFO, 0, "line %d", i);
    }
    log.exit_logging();
    const std::vector<std::string> lines = printed_lines(read_text(log_path_));
    std::vector<std::size_t> notes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("mc>log_flushlines", 0) == 0) {
            EXPECT_EQ(lines[i], "mc>log_flushlines 2000");
            notes.push_back(i);
        }
    }
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], 2000u) << "the 2000th line requests the flush";
    EXPECT_EQ(notes[1] - notes[0] - 1, 2000u) << "and the count starts again";
}

TEST_F(LogTest, LogThreadServesFlushRequestsAndStopsWithItsLastUser) {
    Cclhs_log log;
    start(log, "LOGGING=0x100003\nFLUSHLINES=0x20\n");
    // The argument 7 ends up in the flush event's name, as flush_name shows.
    log.init_logthread(7);
    log.init_logthread(7); // a second camera of the process: counted only
    ASSERT_TRUE(log.log_thread_running());
    const std::string flush_name = "LOG_" + module_ + "_FLUSH_EV_7";
    EXPECT_TRUE(platform::Event::open_existing(flush_name).valid());
    // 40 lines exceed the 0x20 flush count, so the thread gets at least one flush request;
    // file_gets waits because the thread writes on its own schedule.
    for (int i = 0; i < 40; ++i) {
        log.log_print(LOG_INFO, 0, "line %d", i);
    }
    EXPECT_TRUE(file_gets("logthread() flush buffers done"));
    // The first stop only drops one of the two users registered above.
    log.exit_logthread_t(1000);
    EXPECT_TRUE(log.log_thread_running()) << "one user left";
    log.exit_logthread_t(1000);
    EXPECT_FALSE(log.log_thread_running());
    EXPECT_FALSE(platform::Event::open_existing(flush_name).valid());
    log.exit_logging();
    const std::string text = read_text(log_path_);
    EXPECT_NE(text.find("logthread() end Event\r\n"), std::string::npos);
    EXPECT_NE(text.find("logthread() before return\r\n"), std::string::npos);
}

TEST_F(LogTest, OversizedFileIsRotatedAtTheStartOfTheFirstProcess) {
    // 5 MiB is above the default LOGFILELEN of 0x400000 bytes (4 MiB), so the first process copies
    // the old file away and starts a new one.
    const std::string old_content(5 * 1024 * 1024, 'x');
    write_text(log_path_, old_content);
    Cclhs_log log;
    start(log, "LOGGING=0x3\n");
    log.log_print(LOG_INFO, 0, "after rotation");
    log.exit_logging();
    const std::vector<fs::path> copies = rotated_files();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(fs::file_size(copies[0]), old_content.size());
    const std::string text = read_text(log_path_);
    EXPECT_EQ(text.find("xxxx"), std::string::npos);
    EXPECT_EQ(text.rfind("\r\n" + std::string(72, '-') + "\r\nLogfile: ", 0), 0u);
    EXPECT_NE(text.find("after rotation"), std::string::npos);

    // Below the limit the file is kept and continued.
    write_text(log_path_, "kept\r\n");
    Cclhs_log again;
    start(again, "LOGGING=0x3\n");
    again.exit_logging();
    EXPECT_EQ(read_text(log_path_).rfind("kept\r\n", 0), 0u);
    EXPECT_EQ(rotated_files().size(), 1u);
}

// Three processes, each with its log thread, fill a small log again and
// again: every line lands exactly once in the log or one of its copies, also
// when rotations of two processes meet in one millisecond.
TEST_F(LogTest, LogThreadsOfSeveralProcessesRotateWithoutLosingLines) {
    // Three runs, each of three processes with their own tags; everything
    // lands in the same log and copies.
    const std::vector<std::string> tags = {"A", "B", "C", "D", "E", "F", "G", "H", "I"};
    constexpr int kLines = 5000;
    const std::string padding(50, '.');
    for (std::size_t run = 0; run < tags.size(); run += 3) {
        SCOPED_TRACE("run with " + tags[run]);
        Cclhs_log log;
        // LOGFILELEN 0x400 is 1024 bytes, which a few lines of about 65 bytes fill, so rotations
        // come again and again while all three processes write.
        start(log, "LOGGING=0x100003\nLOGFILELEN=0x400\nFLUSHLINES=100000\n");
        log.init_logthread(0);
        const std::string go_name = module_ + ".go" + tags[run];
        // A manual-reset event stays set, so both peers start even if one waits on it late.
        platform::Event go = platform::Event::create(go_name, true, false);
        std::vector<platform::ChildProcess> peers;
        // The peers take the two tags after the run's own, e.g. run 0 writes A and starts B and C.
        for (std::size_t peer = run + 1; peer < run + 3; ++peer) {
            peers.push_back(start_writer(
                {module_, "numbered", "-", tags[peer], std::to_string(kLines), go_name}));
            ASSERT_TRUE(peers.back().valid());
        }
        go.set();
        for (int i = 0; i < kLines; ++i) {
            log.log_print(LOG_INFO, 0, "%s n=%d %s", tags[run].c_str(), i, padding.c_str());
        }
        for (auto& peer : peers) {
            int code = -1;
            ASSERT_TRUE(peer.wait(120000, &code));
            EXPECT_EQ(code, 0);
        }
        log.exit_logthread_t(20000);
        log.exit_logging();
    }

    std::vector<std::string> texts = {read_text(log_path_)};
    for (const auto& c : rotated_files()) {
        texts.push_back(read_text(c));
    }
    EXPECT_GE(texts.size(), 4u) << "the small limit makes copies again and again";
    const auto seen = numbered_lines(texts);
    int wrong = 0;
    for (const std::string& tag : tags) {
        for (int i = 0; i < kLines; ++i) {
            auto it = seen.find({tag, i});
            const int count = it == seen.end() ? 0 : it->second;
            // At most ten failures are reported, so a broken rotation does not flood the output.
            if (count != 1 && ++wrong <= 10) {
                ADD_FAILURE() << tag << " n=" << i << " found " << count << " times";
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    // After a rotation the current log carries a "logfile continued at" note.
    EXPECT_NE(texts[0].find("logfile continued at"), std::string::npos);
}

// A copy that cannot be made (here: a folder the writer cannot create files
// in) must not be followed by the cut: the log keeps everything and goes on.
TEST_F(LogTest, CopyThatCannotBeMadeLeavesTheLogWhole) {
    std::string old_content;
    for (int i = 0; i < 100; ++i) {
        old_content += "old line " + std::to_string(i) + "\r\n";
    }
    write_text(log_path_, old_content);
    const std::string params = param_file("LOGGING=0x3\nLOGFILELEN=0x400\n");
    // The log file itself stays writable for everyone, so a writer running as another user can
    // still append.
    fs::permissions(log_path_, fs::perms::all);
    const fs::perms folder_perms = fs::status(folder_).permissions();
    // Read and execute only: no new file, and so no copy, can be created in the folder.
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec);
    // Root may write anywhere: then the writer runs as another user.
    std::vector<std::string> args;
    // A writer running as root could create the copy anyway, so it is told to switch to the given
    // user and group ids.
    if (platform::named_object_user() == 0) {
        args = {"--as-user", "65534", "65534"};
    }
    constexpr int kLines = 300;
    for (const std::string& a : {module_, std::string("numbered"), params, std::string("A"),
                                 std::to_string(kLines), std::string("-")}) {
        args.push_back(a);
    }
    platform::ChildProcess writer = start_writer(args);
    ASSERT_TRUE(writer.valid());
    int code = -1;
    ASSERT_TRUE(writer.wait(60000, &code));
    // Permissions are restored before the ASSERT below, so TearDown's remove_all still works if
    // the writer failed.
    fs::permissions(folder_, folder_perms);
    ASSERT_EQ(code, 0);

    const std::string text = read_text(log_path_);
    // 100 old lines exceed 0x400 bytes, so a rotation is due from the start; the copy fails and
    // the old text must still open the file.
    EXPECT_EQ(text.rfind(old_content, 0), 0u) << "the old content was cut";
    const auto seen = numbered_lines({text});
    for (int i = 0; i < kLines; ++i) {
        auto it = seen.find({"A", i});
        ASSERT_TRUE(it != seen.end() && it->second == 1) << "line " << i;
    }
    // One line per failed rotation: at the start and for the log thread's requests.
    EXPECT_GE(count_of(text, "ERROR: Cclhs_log::rotate: copy of " + log_path_.string()), 2);
    // The folder must hold only the log itself after the failed copies.
    for (const auto& e : fs::directory_iterator(folder_)) {
        EXPECT_EQ(e.path(), log_path_) << "no copy, not even an incomplete one";
    }
}

// ---- two processes ------------------------------------------------------------------

TEST_F(LogTest, TwoProcessesWriteCompleteLinesAndTheLastOneEndsTheLog) {
    Cclhs_log log;
    start(log, "LOGGING=0x1803\n"); // id and time columns
    const std::string go_name = module_ + ".go";
    // The peer waits on this event so both processes write at the same time.
    platform::Event go = platform::Event::create(go_name, true, false);
    constexpr int kLines = 2000;
    platform::ChildProcess peer =
        platform::ChildProcess::start(platform::executable_dir() + "/clhs_log_helper_writer",
                                      {module_, "lines", std::to_string(kLines), go_name},
                                      {{"QVR_COMMON_APPDATA", root_.string()}});
    ASSERT_TRUE(peer.valid());
    go.set();
    for (int i = 0; i < kLines; ++i) {
        log.log_print(LOG_INFO, 0x41, "A line %d", i);
    }
    int code = -1;
    ASSERT_TRUE(peer.wait(30000, &code));
    EXPECT_EQ(code, 0);
    // While this process still has the log open, the peer's exit must not end it.
    EXPECT_EQ(count_of(read_text(log_path_), "Logging ended at"), 0);
    log.exit_logging();

    const std::string text = read_text(log_path_);
    // Caller id 0x41 belongs to this process's "A" lines and 0x42 to the peer's "B" lines, as the
    // check on group 1 requires.
    const std::regex line(R"(\d\d:\d\d:\d\d\.\d{3} 0x004([12]) ([AB]) line (\d+))");
    int seen[2] = {0, 0};
    int next[2] = {0, 0};
    for (const std::string& l : printed_lines(text)) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) {
            continue;
        }
        int who = m[2] == "A" ? 0 : 1;
        EXPECT_EQ(m[1], who == 0 ? "1" : "2");
        EXPECT_EQ(std::stoi(m[3]), next[who]) << l; // in order, none missing, none split
        ++next[who];
        ++seen[who];
    }
    EXPECT_EQ(seen[0], kLines);
    EXPECT_EQ(seen[1], kLines);
    // Each process writes its own start block, but only the last one to leave writes the end
    // block.
    EXPECT_EQ(count_of(text, "Logging started at"), 2);
    EXPECT_EQ(count_of(text, "Logging ended at"), 1);
    EXPECT_EQ(text.rfind("\r\n\r\n"), text.size() - 4) << "the end block closes the file";
}

TEST_F(LogTest, DeltaColumnMeasuresFromTheLastLineOfEitherProcess) {
    Cclhs_log log;
    // 0x2003 turns on the delta column, which is kept in the shared block and so spans both
    // processes.
    start(log, "LOGGING=0x2003\n");
    const std::string b1_name = module_ + ".b1";
    const std::string a1_name = module_ + ".a1";
    platform::Event b1 = platform::Event::create(b1_name, true, false);
    platform::Event a1 = platform::Event::create(a1_name, true, false);
    platform::ChildProcess peer = platform::ChildProcess::start(
        platform::executable_dir() + "/clhs_log_helper_writer",
        {module_, "delta", b1_name, a1_name}, {{"QVR_COMMON_APPDATA", root_.string()}});
    ASSERT_TRUE(peer.valid());
    // The peer signals b1 once its line "b1" is written.
    ASSERT_EQ(b1.wait(20000), platform::WaitResult::Signaled);
    platform::sleep_ms(500); // a gap after the peer's "b1", not a wait for anything
    log.log_print(LOG_INFO, 0, "a1");
    a1.set();
    int code = -1;
    ASSERT_TRUE(peer.wait(20000, &code));
    EXPECT_EQ(code, 0);
    log.exit_logging();

    double delta_a1 = -1;
    double delta_b2 = -1;
    const std::regex line(R"( *(\d+\.\d{3})ms (a1|b2))");
    for (const std::string& l : printed_lines(read_text(log_path_))) {
        std::smatch m;
        if (std::regex_match(l, m, line)) {
            (m[2] == "a1" ? delta_a1 : delta_b2) = std::stod(m[1]);
        }
    }
    ASSERT_GE(delta_a1, 0);
    ASSERT_GE(delta_b2, 0);
    // a1's delta is measured from the peer's b1 500 ms earlier.
    EXPECT_GE(delta_a1, 499.0) << "a1 follows the peer's b1 after the gap";
    EXPECT_LT(delta_b2, delta_a1) << "b2 counts from a1 of the other process, not from its own b1";
}

// ---- a stuck peer, the end of the log, long names ---------------------------------

TEST_F(LogTest, PeerKeepingTheWriteMutexCostsOneShortWaitNotOnePerLine) {
    Cclhs_log log;
    start(log, "LOGGING=0x3\n");
    const std::string ready_name = module_ + ".ready";
    const std::string quit_name = module_ + ".quit";
    platform::Event ready = platform::Event::create(ready_name, true, false);
    platform::Event quit = platform::Event::create(quit_name, true, false);
    platform::ChildProcess peer =
        start_writer({module_, "hold", "LOG_" + module_ + "_WRITE_MX", ready_name, quit_name});
    ASSERT_TRUE(peer.valid());
    ASSERT_EQ(ready.wait(20000), platform::WaitResult::Signaled);
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        log.log_print(LOG_INFO, 0, "while stuck %d", i);
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    // With the mutex held, the first line may wait a short while, but three lines together must
    // take under 2 s.
    EXPECT_LT(took, std::chrono::seconds(2)) << "each line waited for the stuck peer";
    quit.set();
    int code = -1;
    ASSERT_TRUE(peer.wait(20000, &code));
    EXPECT_EQ(code, 0);
    log.log_print(LOG_INFO, 0, "after");
    log.exit_logging();
    std::vector<std::string> mine;
    for (const std::string& l : printed_lines(read_text(log_path_))) {
        if (l.find("stuck") != std::string::npos || l.find("after") != std::string::npos) {
            mine.push_back(l);
        }
    }
    // No line is lost while the mutex is held, and the order is kept.
    EXPECT_EQ(mine, (std::vector<std::string>{"while stuck 0", "while stuck 1", "while stuck 2",
                                              "after"}));
}

// Threads still writing lines (with the delta column, which lives in the
// shared block) while the log ends: no line may touch the block once it is
// released. Long message arguments keep the writers a while between their
// first look at the log and the delta column, where the end of the log
// overtakes them. A fault here ends the test program.
TEST_F(LogTest, LinesRacingTheEndOfTheLogNeverUseTheReleasedBlock) {
    const std::string big(1 << 20, 'm');
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        Cclhs_log log;
        // The large LOGFILELEN keeps rotation out of this test.
        start(log, "LOGGING=0x2003\nLOGFILELEN=0x10000000\n");
        std::atomic<bool> stop{false};
        std::atomic<int> written{0};
        std::vector<std::thread> writers;
        for (int t = 0; t < 6; ++t) {
            writers.emplace_back([&] {
                while (!stop.load()) {
                    // "%.20s" takes 20 characters and big.c_str()+990 adds nearly a megabyte more;
                    // formatting that takes time before the message is cut to 999 characters.
                    log.log_print(LOG_INFO, 0, "racing %.20s%s", big.c_str(), big.c_str() + 990);
                    ++written;
                }
            });
        }
        // At least three lines are written before the end, so the writers are surely inside
        // log_print when it comes.
        while (written.load() < 3) {
            std::this_thread::yield();
        }
        // The writers keep running until after the end of logging; stop is set only afterwards.
        log.exit_logging();
        stop = true;
        for (auto& w : writers) {
            w.join();
        }
    }
    const std::string text = read_text(log_path_);
    // Each round writes exactly one end block, so 40 rounds give 40.
    EXPECT_EQ(count_of(text, "Logging ended at"), kRounds);
    const std::regex racing(R"( *\d+\.\d{3}ms racing m+)");
    for (const std::string& l : split_lines(text)) {
        if (l.find("racing") != std::string::npos) {
            // Every racing line written must be whole, with its delta column.
            ASSERT_TRUE(std::regex_match(l, racing)) << l.substr(0, 80);
        }
    }
}

TEST_F(LogTest, LongLogFolderKeepsTheWholeFileName) {
    // A folder whose file name is longer than the 260 characters of the block's record.
    fs::path deep = root_;
    // Joins folder names until the path is at least 280 characters, so the file name exceeds 260.
    while (deep.string().size() < 280) {
        deep /= "a-rather-long-folder-name";
    }
    fs::create_directories(deep);
    const fs::path file = deep / (module_ + ".log");
    ASSERT_GT(file.string().size(), 260u);
    write_text(file, "");
    Cclhs_log first;
    start(first, "LOGFILEPATH=" + deep.string() + "\nLOGGING=3\n", false);
    // The whole long name is used, not one cut to the record's 260 characters.
    EXPECT_EQ(first.file_name(), file.string());
    ASSERT_TRUE(first.file_open());
    Cclhs_log second; // takes the name from the shared block
    start(second, "LOGGING=3\n", false);
    // The second object takes the name from the shared block and must still get the whole name.
    EXPECT_EQ(second.file_name(), file.string());
    EXPECT_TRUE(second.file_open());
    first.log_print(LOG_INFO, 0, "deep down");
    second.exit_logging();
    first.exit_logging();
    EXPECT_NE(read_text(file).find("\r\ndeep down\r\n"), std::string::npos);

    // Beyond what the block can carry at all: refused aloud, never a cut name.
    const std::string too_long = "/" + std::string(3100, 'x');
    Cclhs_log refused;
    testing::internal::CaptureStderr();
    start(refused, "LOGFILEPATH=" + too_long + "\nLOGGING=3\n", false);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(refused.file_open());
    EXPECT_NE(said.find("init_logging: log file name of "), std::string::npos) << said;
    EXPECT_NE(said.find("is too long"), std::string::npos) << said;
    // exit_logging must also work on a log that never opened its file.
    refused.exit_logging();
}

} // namespace
