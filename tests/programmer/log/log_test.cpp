/*
 * Exercises CProgrammerLog through real files in a per-test temporary folder: the three-line
 * header and four-line footer each run appends around its messages, filtering of levels against
 * the log bits, the optional time and delta columns, echoing to standard output, the 499-byte line
 * cut, UTF-16 to UTF-8 conversion, whole lines under two writing threads, and renaming a large
 * file when it closes. Most tests scope the log in braces, because the footer and any renaming
 * appear only once the object is destroyed. The fixture's Messages then strips header and footer,
 * so checks see message lines alone. RotatedLogName is tested on its own with fixed time fields.
 */
#include "programmer/log/CProgrammerLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/number.h"
#include "platform/process.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
using namespace qvr;

namespace {

// A fresh folder per test, removed afterwards.
class LogTest : public ::testing::Test {
protected:
    // Every test logs to prog.log in the fixture's own folder, so rotated files are the only other
    // entries there.
    void SetUp() override { path_ = (dir_ / "prog.log").string(); }

    // Binary mode keeps the \r\n line ends that Lines splits on.
    static std::string Slurp(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Lines of a text whose lines all end with "\r\n".
    static std::vector<std::string> Lines(const std::string& text) {
        // Splits at each \r\n; text after the last \r\n fails the test and is dropped.
        std::vector<std::string> out;
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t end = text.find("\r\n", pos);
            EXPECT_NE(end, std::string::npos) << "unterminated line at " << pos;
            if (end == std::string::npos)
                break;
            out.push_back(text.substr(pos, end - pos));
            pos = end + 2;
        }
        return out;
    }
    // The message lines between the header (3 lines) and the footer (4 lines).
    std::vector<std::string> Messages() {
        auto lines = Lines(Slurp(path_));
        // Header lines are the start stamp, an empty line and the log_bits line; footer lines are
        // an empty line, the end stamp, 77 dashes and an empty line; with fewer than seven lines
        // there are no messages.
        if (lines.size() < 7)
            return {};
        return {lines.begin() + 3, lines.end() - 4};
    }

    // Declared before dir_ so the folder exists when dir_ is initialised from it.
    test_support::TempFolder folder_{"qvr-log"};
    fs::path dir_ = folder_.path();
    std::string path_;
};

TEST_F(LogTest, FileLayoutHasHeaderMessagesAndFooter) {
    {
        CProgrammerLog log(path_);
        EXPECT_TRUE(log.IsOpen());
        // A new log starts with bits 3, which the header records as log_bits 0x3.
        EXPECT_EQ(log.GetLogBits(), 3u);
        log.Write(kLogInfo, "CheckPacketFile open file %s done", "a.qpk");
        log.Write(kLogError, "Checking camera constraint");
    }
    const auto lines = Lines(Slurp(path_));
    // 3 header + 2 messages + 4 footer lines; only the kLogError line gets the ERROR prefix.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(R"(QVR Programmer logfile started at \d\d:\d\d:\d\d \d\d\.\d\d\.\d{4})")))
        << lines[0];
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "log_bits 0x3");
    EXPECT_EQ(lines[3], "CheckPacketFile open file a.qpk done");
    EXPECT_EQ(lines[4], "ERROR Checking camera constraint");
    EXPECT_EQ(lines[5], "");
    EXPECT_TRUE(std::regex_match(lines[6],
                                 std::regex(R"(Logging ended \d\d:\d\d\.\d\d \d\d\.\d\d\.\d{4})")))
        << lines[6];
    EXPECT_EQ(lines[7], std::string(77, '-'));
    EXPECT_EQ(lines[8], "");
}

TEST_F(LogTest, EveryRunAppendsItsOwnHeaderAndFooter) {
    for (int run = 0; run < 2; ++run) {
        CProgrammerLog log(path_);
        log.Write(kLogInfo, "run %d", run);
    }
    const std::string text = Slurp(path_);
    // The first "run 0" is also the first "run 0\r\n", so the message ends its line; the rfind
    // checks put the second header between the runs and the last footer after run 1.
    EXPECT_EQ(text.find("run 0"), text.find("run 0\r\n"));
    EXPECT_LT(text.find("run 0"), text.rfind("QVR Programmer logfile started"));
    EXPECT_LT(text.rfind("QVR Programmer logfile started"), text.find("run 1"));
    EXPECT_LT(text.find("run 1"), text.rfind("Logging ended"));
}

TEST_F(LogTest, LevelsFilterAgainstLogBits) {
    struct Case {
        std::uint32_t bits;
        std::uint32_t level;
        const char* expected; // nullptr: nothing written
    } cases[] = {
        {3, kLogDetail, nullptr},
        {3, kLogPump, nullptr},
        {3, kLogInfo, "msg"},
        {3, 0, "ERROR msg"}, // level 0 counts as an error
        {kLogDetail, kLogDetail, "msg"},
        {kLogDetail, kLogInfo, nullptr},
        {kLogDetail, kLogError, nullptr},
        {kLogInfo, kLogError | kLogInfo, "ERROR msg"},
        {kLogPump | kLogInfo, kLogPump, "msg"},
    };
    for (const Case& c : cases) {
        // Each case starts from a removed file so Messages sees only that run, and Enabled must
        // agree with whether Write produced a line.
        fs::remove(path_);
        {
            CProgrammerLog log(path_);
            log.SetLogBits(c.bits);
            EXPECT_EQ(log.Enabled(c.level), c.expected != nullptr) << c.bits << " " << c.level;
            log.Write(c.level, "msg");
        }
        const auto msgs = Messages();
        if (c.expected) {
            ASSERT_EQ(msgs.size(), 1u) << std::hex << c.bits << " " << c.level;
            EXPECT_EQ(msgs[0], c.expected);
        } else {
            EXPECT_TRUE(msgs.empty()) << std::hex << c.bits << " " << c.level;
        }
    }
}

TEST_F(LogTest, TimeAndDeltaColumnsPrecedeErrorMark) {
    {
        CProgrammerLog log(path_);
        // 0x3003 turns on both columns, as the first two expected lines show; the bits may change
        // between writes.
        log.SetLogBits(0x3003);
        log.Write(kLogError, "first %d", 1);
        log.Write(kLogInfo, "second");
        log.SetLogBits(kLogDelta | kLogInfo);
        log.Write(kLogInfo, "third");
        log.SetLogBits(kLogTime | kLogInfo);
        log.Write(kLogInfo, "fourth");
    }
    const auto msgs = Messages();
    ASSERT_EQ(msgs.size(), 4u);
    // Column order is clock time with milliseconds, then the delta right-aligned to six characters
    // before its three decimals and ms, then the ERROR mark and the text.
    EXPECT_TRUE(std::regex_match(
        msgs[0], std::regex(R"(\d\d:\d\d:\d\d\.\d{3} [ \d]{5}\d\.\d{3}ms ERROR first 1)")))
        << msgs[0];
    EXPECT_TRUE(std::regex_match(msgs[1],
                                 std::regex(R"(\d\d:\d\d:\d\d\.\d{3} [ \d]{5}\d\.\d{3}ms second)")))
        << msgs[1];
    EXPECT_TRUE(std::regex_match(msgs[2], std::regex(R"([ \d]{5}\d\.\d{3}ms third)"))) << msgs[2];
    EXPECT_TRUE(std::regex_match(msgs[3], std::regex(R"(\d\d:\d\d:\d\d\.\d{3} fourth)")))
        << msgs[3];
}

TEST_F(LogTest, StandardOutputBit) {
    std::string out;
    {
        CProgrammerLog log(path_);
        ::testing::internal::CaptureStdout();
        // Standard output gets the bare text ending in \n, not \r\n; kLogStdout alone prints an
        // empty line there and writes nothing to the file, and a filtered level reaches neither.
        log.Write(kLogStdout | kLogInfo, "to both %d", 7);
        log.Write(kLogStdout, "only a newline");
        log.Write(kLogInfo, "file only");
        log.Write(kLogStdout | kLogDetail, "filtered out");
        out = ::testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(out, "to both 7\n\n");
    const auto msgs = Messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], "to both 7");
    EXPECT_EQ(msgs[1], "file only");
}

TEST_F(LogTest, LongLinesAreCutAt499BytesWithoutSplittingUtf8) {
    const std::string x600(600, 'x');
    // 498 ASCII bytes, then a 3-byte character that does not fit any more.
    const std::string euro = std::string(498, 'y') + "\xE2\x82\xAC" + "tail";
    {
        CProgrammerLog log(path_);
        // Lines are cut at 499 bytes with the ERROR prefix included (6 + 493); a character that
        // would cross the limit is dropped whole along with everything after it, so 498 + 3 > 499
        // leaves just the 498 y's.
        log.Write(kLogInfo, "%s", x600.c_str());
        log.Write(kLogError, "%s", x600.c_str());
        log.Write(kLogInfo, "%s", euro.c_str());
        log.WriteW(kLogInfo, std::u16string(700, u'\u00E9').c_str());
    }
    const auto msgs = Messages();
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[0], std::string(499, 'x'));
    EXPECT_EQ(msgs[1], "ERROR " + std::string(493, 'x'));
    EXPECT_EQ(msgs[2], std::string(498, 'y'));
    // Two bytes per character: 249 whole characters fit in 499 bytes.
    std::string e249;
    for (int i = 0; i < 249; ++i)
        e249 += "\xC3\xA9";
    EXPECT_EQ(msgs[3], e249);
}

TEST_F(LogTest, WideTextIsWrittenAsUtf8) {
    {
        CProgrammerLog log(path_);
        // The surrogate pair of U+1F4F7 becomes one four-byte UTF-8 sequence, the lone high
        // surrogate becomes EF BF BD (U+FFFD), and the kLogDetail line is filtered out by the
        // default bits.
        log.WriteW(kLogInfo, u"Kamera \u00FCber Port 3 \U0001F4F7");
        log.WriteW(kLogError, u"broken \xD800 pair");
        log.WriteW(kLogDetail, u"not enabled");
    }
    const auto msgs = Messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], "Kamera \xC3\xBC"
                       "ber Port 3 \xF0\x9F\x93\xB7");
    EXPECT_EQ(msgs[1], "ERROR broken \xEF\xBF\xBD pair");
}

TEST_F(LogTest, LinesOfTwoThreadsNeverMix) {
    // Two threads write 2000 full-format lines each; every line must still match the whole
    // pattern, so no line holds pieces of another.
    constexpr int kLines = 2000;
    {
        CProgrammerLog log(path_);
        log.SetLogBits(0x3003);
        auto writer = [&log](char tag) {
            const std::string body(60, tag);
            for (int i = 0; i < kLines; ++i)
                log.Write(kLogInfo, "%c%05d %s", tag, i, body.c_str());
        };
        std::thread a(writer, 'a');
        std::thread b(writer, 'b');
        a.join();
        b.join();
    }
    const auto msgs = Messages();
    ASSERT_EQ(msgs.size(), 2u * kLines);
    const std::regex line(R"(\d\d:\d\d:\d\d\.\d{3} [ \d]{5}\d\.\d{3}ms ([ab])(\d{5}) ([ab]{60}))");
    int next[2] = {0, 0};
    for (const auto& m : msgs) {
        std::smatch sm;
        ASSERT_TRUE(std::regex_match(m, sm, line)) << m;
        const char tag = sm[1].str()[0];
        EXPECT_EQ(sm[3].str(), std::string(60, tag));
        // Each thread's lines stay in its own order.
        EXPECT_EQ(parse_int(sm[2].str(), 10).value_or(-1), next[tag - 'a']++);
    }
}

TEST_F(LogTest, LargeFileIsRenamedAtCloseAndNextRunStartsAnew) {
    {
        // A file of 600000 bytes, above the rotation limit, exists before the run appends to it.
        std::ofstream f(path_, std::ios::binary);
        f << std::string(600000, 'z');
    }
    {
        CProgrammerLog log(path_);
        log.Write(kLogInfo, "last run in the big file");
    }
    // At close the file was renamed with a millisecond timestamp, and the renamed file holds both
    // the old bytes and this run's.
    EXPECT_FALSE(fs::exists(path_));
    std::vector<fs::path> rotated;
    for (const auto& e : fs::directory_iterator(dir_))
        rotated.push_back(e.path());
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_TRUE(std::regex_match(rotated[0].filename().string(),
                                 std::regex(R"(prog_\d{4}-\d\d-\d\d_\d\d_\d\d_\d\d_\d{3}\.log)")))
        << rotated[0];
    EXPECT_GT(fs::file_size(rotated[0]), 600000u);

    {
        CProgrammerLog log(path_);
        log.Write(kLogInfo, "fresh");
    }
    const std::string text = Slurp(path_);
    // The next run starts a new prog.log whose first bytes are the header.
    EXPECT_EQ(text.rfind("QVR Programmer logfile started", 0), 0u);
    EXPECT_NE(text.find("fresh"), std::string::npos);
    EXPECT_LT(text.size(), 1000u);
}

TEST_F(LogTest, RotationStartsAboveTheLimit) {
    // Header length: one empty run minus its footer.
    const std::size_t footer =
        std::string("\r\nLogging ended 00:00.00 00.00.0000\r\n").size() + 77 + 4;
    { CProgrammerLog log(path_); }
    const std::size_t header = fs::file_size(path_) - footer;
    // The filler makes the file exactly 0x80000 or 0x80001 bytes before the footer; only the
    // larger one is renamed, and each case leaves exactly one file.
    for (const std::size_t before_footer : {std::size_t{0x80000}, std::size_t{0x80001}}) {
        // Clears the folder so the rotated file of the previous case is not counted.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        {
            std::ofstream f(path_, std::ios::binary);
            f << std::string(before_footer - header, 'z');
        }
        { CProgrammerLog log(path_); }
        EXPECT_EQ(fs::exists(path_), before_footer == 0x80000) << before_footer;
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    }
}

TEST(RotatedLogName, CutsOnlyTheExtensionOfTheFileName) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/tmp/qvr.programmer.log", "/tmp/qvr.programmer_2024-03-05_07_08_09_010.log"},
        {"/tmp/dir.d/log", "/tmp/dir.d/log_2024-03-05_07_08_09_010.log"},
        {"plain", "plain_2024-03-05_07_08_09_010.log"},
        {"x.log", "x_2024-03-05_07_08_09_010.log"},
    };
    // The timestamp goes before the extension of the file name only: the dot in dir.d is kept, a
    // name without an extension gains .log, and only the last extension of qvr.programmer.log is
    // replaced.
    for (const Case& c : cases)
        EXPECT_EQ(RotatedLogName(c.in, 2024, 3, 5, 7, 8, 9, 10), c.out);
}

TEST_F(LogTest, UnopenableFileStillFormatsForStandardOutput) {
    // The parent folder does not exist and is not created, not even by Close; formatting for
    // standard output still runs, with the ERROR mark.
    CProgrammerLog log((dir_ / "missing" / "x.log").string());
    EXPECT_FALSE(log.IsOpen());
    ::testing::internal::CaptureStdout();
    log.Write(kLogStdout | kLogError, "no file %s", "here");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ERROR no file here\n");
    log.Close();
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(LogTest, WritesAfterCloseAreSkipped) {
    CProgrammerLog log(path_);
    // After Close, further writes and a second Close leave the file size as it was.
    log.Close();
    const auto size = fs::file_size(path_);
    log.Write(kLogError, "late");
    log.Close();
    EXPECT_EQ(fs::file_size(path_), size);
}

} // namespace
