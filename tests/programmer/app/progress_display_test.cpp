// Progmessage: what the engine's reports become on the status line, the bar
// and in the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "programmer/app/ProgressDisplay.h"
#include "programmer/app/TextOut.h"
#include "programmer/app/TextTable.h"
#include "programmer/engine/EngineTypes.h"
#include "programmer/log/CProgrammerLog.h"
#include "tests/support/temp_folder.h"

namespace qvr {
namespace {

// Keeps each Print call's formatted text as one entry of prints and drops all other output, so a
// test can check what the view printed last and, through All, everything in order.
class RecordingText : public CTextOut {
public:
    void OutputV(std::uint32_t, const char*, std::va_list) override {}
    void OutputWV(std::uint32_t, const wchar_t*, std::va_list) override {}
    void PrintV(const wchar_t* fmt, std::va_list ap) override {
        prints.push_back(FormatW(fmt, ap));
    }
    void PrintAV(const char*, std::va_list) override {}
    void Refresh() override {}

    std::wstring All() const {
        std::wstring s;
        for (const auto& p : prints)
            s += p;
        return s;
    }
    std::vector<std::wstring> prints;
};

// Each test gets a fresh log in its own temporary folder with error, info and detail lines
// enabled, plus a bar model and a view writing to both; the name callback gives "FPGA" for device
// 0 and a 16-character name for every other device.
class ProgressViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_unique<CProgrammerLog>((dir_ / "prog.log").string());
        log_->SetLogBits(kLogError | kLogInfo | kLogDetail);
        view_.SetLog(log_.get());
    }
    void TearDown() override { log_.reset(); }
    // The log is closed first so that everything logged so far is in the file when it is read.
    std::string LogText() {
        log_->Close();
        std::ifstream in(dir_ / "prog.log", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static int Count(const std::string& hay, const std::string& needle) {
        int n = 0;
        for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
            ++n;
        return n;
    }
    void Report(std::uint32_t task, std::int32_t dev, std::uint32_t num, std::uint32_t maxnum) {
        CProgressView::Callback(&view_, task, dev, num, maxnum);
    }

    test_support::TempFolder folder_{"qvr-progress"};
    std::filesystem::path dir_ = folder_.path();
    std::unique_ptr<CProgrammerLog> log_;
    RecordingText text_;
    CProgressModel bar_;
    CProgressView view_{text_, bar_, [](std::int32_t dev) {
                            return dev == 0 ? std::string("FPGA") : std::string("uC-flash-main-16");
                        }};
};

// With 40000 blocks the step is 1, and a block moves the bar only while the bar lags the blocks'
// share: the num / 4 check means blocks 1 to 3 leave it at 0, block 4 makes it 1 and block 40000
// ends at 10000.
TEST_F(ProgressViewTest, ManyBlocksStepByOneOnlyWhileBehind) {
    Report(DEV_PROG_START, 0, 0, 40000);
    EXPECT_EQ(bar_.Step(), 1);
    EXPECT_EQ(bar_.BarColor(), kBarDownload);
    for (std::uint32_t num = 1; num <= 40000; ++num) {
        Report(DEV_PROG, 0, num, 40000);
        ASSERT_EQ(bar_.GetPos(), static_cast<std::int32_t>(num / 4)) << "after block " << num;
    }
}

// 50 blocks give a step of 200 each, so the bar reaches 200 × 50 = 10000 on the last block.
TEST_F(ProgressViewTest, FewBlocksStepByTheirShare) {
    Report(DEV_PROG_START, 0, 0, 50);
    EXPECT_EQ(bar_.Step(), 200);
    for (std::uint32_t num = 1; num <= 50; ++num) {
        Report(DEV_PROG, 0, num, 50);
        ASSERT_EQ(bar_.GetPos(), static_cast<std::int32_t>(200 * num));
    }
    // End reports carry start and end times: 1250 − 1000 gives the 250ms of the text, written
    // straight after "done in"; the bar takes its done colour and fills.
    Report(DEV_PROG_END, 0, 1000, 1250);
    EXPECT_EQ(text_.prints.back(), L"Device FPGA  download done in250ms");
    EXPECT_EQ(bar_.BarColor(), kBarDone);
    EXPECT_EQ(bar_.GetPos(), kProgressRange);
}

// The mark is the next tenth still to log. At 5/100 nothing is logged. At 35/100 the mark of 10 is
// passed, "10% done" is logged and the mark moves only to 20, though 30 is passed too. At 36/100
// the mark of 20 is passed, one line is logged and the mark moves to 30. That is one line per
// report, two in all.
TEST_F(ProgressViewTest, PercentageMarkLogsOneLinePerReport) {
    Report(DEV_VERIFY_START, 0, 0, 100);
    Report(DEV_VERIFY, 0, 5, 100);
    EXPECT_EQ(view_.percentage_mark(), 10u);
    Report(DEV_VERIFY, 0, 35, 100);
    EXPECT_EQ(view_.percentage_mark(), 20u);
    Report(DEV_VERIFY, 0, 36, 100);
    EXPECT_EQ(view_.percentage_mark(), 30u);
    const std::string log = LogText();
    EXPECT_EQ(Count(log, "Verify device 0 'FPGA' 10% done"), 1);
    EXPECT_EQ(Count(log, "Verify device 0 'FPGA' 20% done"), 1);
    EXPECT_EQ(Count(log, "% done"), 2);
}

// Setting the bar to 1234 first shows that each start report clears the position; 100 blocks give
// a step of 100 for every kind.
TEST_F(ProgressViewTest, StartReportsSetTextColourAndStep) {
    struct Case {
        std::uint32_t task;
        std::uint32_t color;
        const wchar_t* text;
    } cases[] = {
        {DEV_ERASE_START, kBarErase, L"Device FPGA  erasing"},
        {DEV_PROG_START, kBarDownload, L"Device FPGA  download"},
        {DEV_VERIFY_START, kBarVerify, L"Device FPGA  verifying"},
        // The read line pads the name to 17 characters.
        {DEV_READ_START, kBarRead, L"Device FPGA              reading"},
    };
    for (const auto& c : cases) {
        bar_.SetPos(1234);
        Report(c.task, 0, 0, 100);
        EXPECT_EQ(text_.prints.back(), c.text);
        EXPECT_EQ(bar_.BarColor(), c.color);
        EXPECT_EQ(bar_.GetPos(), 0);
        EXPECT_EQ(bar_.Step(), 100);
    }
    // A 16-character name still gets one blank before " reading".
    Report(DEV_READ_START, 1, 0, 100);
    EXPECT_EQ(text_.prints.back(), L"Device uC-flash-main-16  reading");
}

// A failed end report carries the error word in num. The bar turns red and fills whether or not a
// text is printed; a failed verify only logs.
TEST_F(ProgressViewTest, FailedEndReportsShowRedWithTheirText) {
    struct Case {
        std::uint32_t task;
        const wchar_t* text; // null: nothing printed
        const char* log;
    } cases[] = {
        {DEV_ERASE_END, L"Device FPGA  erase failed", "Erasing device 0 'FPGA' failed 0xa0114005"},
        {DEV_PROG_END, L"Device FPGA  download failed",
         "Programming device 0 'FPGA' failed 0xa0114005"},
        {DEV_READ_END, L"Device FPGA  read failed", "Reading device 0 'FPGA' failed"},
        {DEV_PROG_CHECKSUM, L"Device FPGA  verify checksum failed",
         "Programming device 0 'FPGA' verify checksum failed 0xa0114005"},
        {DEV_VERIFY_END, nullptr, "Verify device 0 'FPGA' failed with error 0xa0114005"},
    };
    for (const auto& c : cases) {
        text_.prints.clear();
        bar_.SetPos(100);
        bar_.SetBarColor(kBarIdleColor);
        Report(PROG_FAILED | c.task, 0, 0xA0114005u, 7);
        if (c.text) {
            ASSERT_EQ(text_.prints.size(), 1u);
            EXPECT_EQ(text_.prints.back(), c.text);
        } else {
            EXPECT_TRUE(text_.prints.empty());
        }
        EXPECT_EQ(bar_.BarColor(), kBarFailed);
        EXPECT_EQ(bar_.GetPos(), kProgressRange);
    }
    const std::string log = LogText();
    for (const auto& c : cases)
        EXPECT_NE(log.find(std::string("ERROR ") + c.log), std::string::npos) << c.log;
    // The raw report is logged too, with num as a signed decimal: 0xA0114005 is 2685485061, which
    // as a 32-bit signed value is -1609482235.
    EXPECT_NE(log.find("ERROR  progtask 0x80000011 dev_id 0 num -1609482235 maxnum 7"),
              std::string::npos);
}

// CAM_REBOOT keeps maxnum 25200 as the expected duration and prints it as ~25s. A wait report's
// maxnum is measured against it: 12601 of 25200 is just over half, which puts the bar at 5000. The
// printed times are differences of num and maxnum: 26200 − 1000 = 25200ms for the update process,
// 26700 − 26200 = 500ms for the reconnection and 26700 − 5000 = 21700ms for the whole reboot. Each
// of the eight reports pumps the window once.
TEST_F(ProgressViewTest, RebootSequenceShowsWaitsAndReturnsToIdle) {
    Report(CAM_REBOOT, PROG_CAMERA_DEV_ID, 5000, 25200);
    EXPECT_EQ(view_.total_reboot(), 25200u);
    EXPECT_EQ(bar_.BarColor(), kBarReboot);
    Report(CAM_REBOOT_WAIT, PROG_CAMERA_DEV_ID, 0, 0);
    Report(CAM_REBOOT_WAIT, PROG_CAMERA_DEV_ID, 0, 12601);
    EXPECT_EQ(bar_.GetPos(), 5000);
    Report(CAM_REBOOT_WAIT, PROG_CAMERA_DEV_ID, 1000, 26200);
    Report(CAM_RECONNECT_WAIT, PROG_CAMERA_DEV_ID, 0, 0);
    Report(CAM_RECONNECT_WAIT, PROG_CAMERA_DEV_ID, 0, 300);
    Report(CAM_RECONNECT_WAIT, PROG_CAMERA_DEV_ID, 26200, 26700);
    EXPECT_EQ(bar_.GetPos(), kProgressRange);
    Report(CAM_REBOOT_DONE, PROG_CAMERA_DEV_ID, 5000, 26700);
    EXPECT_EQ(text_.All(),
              L"Camera reboot Wait for Camera Update Process  (~25s) ... *\n"
              L"Camera Update Process done in 25200msWait for Camera Reconnection ... *\n"
              L"Camera Reconnection done in 500ms\nCamera reconnect 21700ms");
    EXPECT_EQ(bar_.GetPos(), 0);
    EXPECT_EQ(bar_.BarColor(), kBarIdleColor);
    EXPECT_EQ(bar_.Pumps(), 8);
    const std::string log = LogText();
    EXPECT_NE(log.find("Camera reboot prewait done in 25200ms"), std::string::npos);
    EXPECT_NE(log.find("Camera reboot done in 21700ms"), std::string::npos);
}

// Boot and reconnect family bits still show the update process wait. The application family
// changes neither the text nor the bar, but every one of its 4 × 3 = 12 reports pumps the window.
TEST_F(ProgressViewTest, BootAndReconnectFamiliesShowAsRebootApplicationFamilyShowsNothing) {
    for (std::uint32_t family : {CAM_FAMILY_BOOT, CAM_FAMILY_RECONNECT}) {
        text_.prints.clear();
        Report(family | CAM_REBOOT_WAIT, PROG_CAMERA_DEV_ID, 0, 0);
        ASSERT_EQ(text_.prints.size(), 1u);
        EXPECT_EQ(text_.prints[0].rfind(L"Wait for Camera Update Process", 0), 0u);
    }
    text_.prints.clear();
    bar_.SetPos(777);
    const int pumps = bar_.Pumps();
    for (std::uint32_t code : {CAM_REBOOT, CAM_REBOOT_DONE, CAM_REBOOT_WAIT, CAM_RECONNECT_WAIT}) {
        Report(CAM_FAMILY_APP | code, PROG_CAMERA_DEV_ID, 0, 0);
        Report(CAM_FAMILY_APP | code, PROG_CAMERA_DEV_ID, 0, 10);
        Report(CAM_FAMILY_APP | code, PROG_CAMERA_DEV_ID, 10, 20);
    }
    EXPECT_TRUE(text_.prints.empty());
    EXPECT_EQ(bar_.GetPos(), 777);
    EXPECT_EQ(bar_.Pumps(), pumps + 12); // the window is still kept alive
}

// Both divisors are zero here: total_reboot after a failed reboot, and maxnum of a start with no
// blocks. The step is then the whole range, one block fills the bar, and the first mark stays at
// 10.
TEST_F(ProgressViewTest, ZeroDivisorsAreNeverDividedBy) {
    // A failed reboot command leaves total_reboot 0; the wait steps that may
    // follow must not divide by it.
    Report(PROG_FAILED | CAM_REBOOT, PROG_CAMERA_DEV_ID, 0x8000200Bu, 0);
    EXPECT_EQ(view_.total_reboot(), 0u);
    Report(CAM_REBOOT_WAIT, PROG_CAMERA_DEV_ID, 0, 0);
    Report(CAM_REBOOT_WAIT, PROG_CAMERA_DEV_ID, 0, 500);
    EXPECT_EQ(bar_.GetPos(), 0);
    EXPECT_NE(text_.All().find(L"(~0s) ... *"), std::wstring::npos);

    // A start without blocks: one step fills the bar, no percentage line.
    Report(DEV_PROG_START, 0, 0, 0);
    EXPECT_EQ(bar_.Step(), kProgressRange);
    Report(DEV_PROG, 0, 1, 0);
    EXPECT_EQ(bar_.GetPos(), kProgressRange);
    EXPECT_EQ(view_.percentage_mark(), 10u);
}

// The failed wait's times give the logged 5100 − 100 = 5000ms.
TEST_F(ProgressViewTest, FailedReconnectionEndsWithFailedLine) {
    Report(CAM_RECONNECT_WAIT, PROG_CAMERA_DEV_ID, 0, 0);
    Report(PROG_FAILED | CAM_RECONNECT_WAIT, PROG_CAMERA_DEV_ID, 100, 5100);
    EXPECT_EQ(text_.prints.back(), L"Camera reconnect failed");
    EXPECT_EQ(bar_.BarColor(), kBarFailed);
    EXPECT_NE(LogText().find("ERROR Camera reboot reconnection failed after 5000ms"),
              std::string::npos);
}

// Unknown ids, here 1030 and -1, give an empty text rather than null. An installed lookup
// overrides only the ids it answers; a nullptr answer falls back to the table, and
// SetTextLookup(nullptr) removes the lookup.
TEST(TextTableTest, NumbersResolveAndUnknownNumbersAreEmpty) {
    EXPECT_STREQ(Text(TXT_SEARCH_SERIAL), L"Search for camera with serialnumber ");
    EXPECT_STREQ(Text(TXT_ERR_FILE_CHECKSUM), L" Wrong File checksum");
    EXPECT_STREQ(Text(TXT_LOADED),
                 L"Firmware packet file loaded successfully.\n< Program new firmware with  \"");
    EXPECT_STREQ(Text(1030), L"");
    EXPECT_STREQ(Text(-1), L"");
    SetTextLookup([](int id) -> const wchar_t* { return id == TXT_DONE ? L"fertig" : nullptr; });
    EXPECT_STREQ(Text(TXT_DONE), L"fertig");
    EXPECT_STREQ(Text(TXT_FAILED), L"failed");
    SetTextLookup(nullptr);
    EXPECT_STREQ(Text(TXT_DONE), L"done");
}

// Widen makes one wide character per code point. "Kamera " gives seven, the two-byte ä lands at
// index 7, then comes a space, and the four-byte sequence becomes the single unit 0x1F4F7 at index
// 9, which needs a 32-bit wchar_t. The invalid byte 0xFF becomes U+FFFD.
TEST(TextOutTest, WideTextsRoundTripThroughUtf8) {
    const std::string utf8 = "Kamera \xC3\xA4 \xF0\x9F\x93\xB7";
    const std::wstring wide = Widen(utf8);
    ASSERT_EQ(wide.size(), 10u);
    EXPECT_EQ(wide[7], L'\x00E4');
    EXPECT_EQ(static_cast<std::uint32_t>(wide[9]), 0x1F4F7u);
    EXPECT_EQ(Narrow(wide), utf8);
    EXPECT_EQ(Widen("a\xFF"
                    "b"),
              L"a\xFFFD"
              L"b");
    EXPECT_EQ(FormatW(L"%ls %d 0x%x", L"x", 12, 255u), L"x 12 0xff");
    const std::wstring longer(3000, L'y');
    EXPECT_EQ(FormatW(L"%ls", longer.c_str()).size(), 3000u);
}

} // namespace
} // namespace qvr
