/*
 * Turns the programming engine's progress callbacks into text lines, progress-bar moves and log
 * lines. Callback is the plain function the engine calls, with the CProgressView as context.
 * Progmessage sends reboot reports to RebootReport and device reports to DeviceReport, then pumps
 * the display's messages. Each device phase runs start, steps, end: StartBar sets color, step and
 * percent mark, Advance and PercentLine move the bar and log each tenth, and the end report fills
 * the bar in a done or failed color. CProgressModel is bar state clamped to its range.
 */
#include "programmer/app/ProgressDisplay.h"

#include <algorithm>
#include <cstdarg>

#include "programmer/app/TextOut.h"
#include "programmer/app/TextTable.h"
#include "programmer/engine/EngineTypes.h"
#include "programmer/log/CProgrammerLog.h"

namespace qvr {

// ---------------------------------------------------------------------------
// CProgressModel

void CProgressModel::SetRange(std::int32_t low, std::int32_t high) {
    // A high below low is raised to low, so the range is never inverted and std::clamp keeps its
    // precondition that low is not above high.
    low_ = low;
    high_ = std::max(low, high);
    pos_ = std::clamp(pos_, low_, high_);
}

void CProgressModel::SetPos(std::int32_t pos) {
    pos_ = std::clamp(pos, low_, high_);
}

void CProgressModel::StepIt() {
    // The sum is taken in 64 bits so a large step near INT32_MAX cannot wrap before the clamp; a
    // negative step moves down to low.
    const std::int64_t next = static_cast<std::int64_t>(pos_) + step_;
    pos_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(next, low_, high_));
}

void CProgressModel::SetIdle() {
    low_ = 0;
    high_ = kProgressRange;
    pos_ = 0;
    step_ = kBarIdleStep;
    bar_color_ = kBarIdleColor;
    background_ = kBarIdleBackground;
}

// ---------------------------------------------------------------------------
// CProgressView

namespace {

// Name and blanks filling 17 characters, at least one blank (read start).
std::wstring PaddedName(const std::wstring& name) {
    // Example: a 3-character name gets 14 blanks, 17 in all; from 16 characters on only one blank
    // is added, so longer names push the following text right.
    const std::size_t pad = name.size() < 16 ? 17 - name.size() : 1;
    return name + std::wstring(pad, L' ');
}

std::uint32_t Duration(std::uint32_t start, std::uint32_t end) {
    // Unsigned subtraction wraps, so a tick counter that rolled over between start and end still
    // gives the right span: start 0xFFFFFF00 and end 0x100 give 512.
    return end - start;
}

} // namespace

CProgressView::CProgressView(CTextOut& text, CProgressDisplay& bar, DeviceNameFn device_name)
    : text_(text), bar_(bar), device_name_(std::move(device_name)) {}

void CProgressView::Callback(void* context, std::uint32_t progtask, std::int32_t dev_id,
                             std::uint32_t num, std::uint32_t maxnum) {
    // The engine hands the view back as context; a null context drops the report.
    if (context)
        static_cast<CProgressView*>(context)->Progmessage(progtask, dev_id, num, maxnum);
}

void CProgressView::Log(std::uint32_t level, const char* fmt, ...) {
    // Without a log attached, every Log call does nothing.
    if (!log_)
        return;
    std::va_list ap;
    va_start(ap, fmt);
    log_->WriteV(level, fmt, ap);
    va_end(ap);
}

void CProgressView::Progmessage(std::uint32_t progtask, std::int32_t dev_id, std::uint32_t num,
                                std::uint32_t maxnum) {
    // Reboot reports return right after pumping, without the pump log lines that device reports
    // get.
    if (progtask & CAM_REBOOT) {
        RebootReport(progtask, num, maxnum);
        bar_.PumpMessages();
        return;
    }
    DeviceReport(progtask, dev_id, num, maxnum);
    Log(kLogPump, "Progmessage call do_messages");
    bar_.PumpMessages();
    Log(kLogPump, "Progmessage progtask 0x%04x dev_id %d num %d maxnum %d", progtask, dev_id,
        static_cast<int>(num), static_cast<int>(maxnum));
}

void CProgressView::RebootReport(std::uint32_t progtask, std::uint32_t num, std::uint32_t maxnum) {
    const bool failed = (progtask & PROG_FAILED) != 0;
    // Boot-loader and reconnect reports show like reboot reports; the
    // application family (0x400) matches nothing and shows nothing.
    switch (progtask & 0x7FFFF5FFu) {
    case CAM_REBOOT:
        text_.PrintText(Text(TXT_CAMERA_REBOOT));
        if (failed)
            Log(kLogError, "Camera reboot command failed 0x%x", num);
        else
            Log(kLogInfo, "Camera rebooting");
        // maxnum is the expected reboot time in milliseconds. The wait ticks divide by it, and the
        // prewait start shows it in seconds, so 45000 shows as ~45s.
        total_reboot_ = maxnum;
        bar_.SetRange(0, kProgressRange);
        bar_.SetPos(0);
        bar_.SetBarColor(kBarReboot);
        break;
    case CAM_REBOOT_WAIT: {
        std::uint32_t elapsed = 0;
        // Wait reports come in three forms. 0, 0 opens the wait. 0 with a maxnum carries the time
        // elapsed so far. A nonzero num gives the start and end ticks of the finished wait.
        if (num == 0 && maxnum == 0) {
            text_.PrintText(std::wstring(Text(TXT_WAIT_UPDATE)) +
                            FormatW(L" (~%ds) ... ", static_cast<int>(total_reboot_ / 1000)));
            Log(kLogInfo, "Camera reboot prewait start total_reboot time is %d",
                static_cast<int>(total_reboot_));
        } else if (num == 0) {
            // Example: 15000 ms elapsed of 45000 sets the bar to a third of kProgressRange. The
            // product is 64-bit and the result is capped, so a wait that runs long leaves the bar
            // full.
            elapsed = maxnum;
            // A zero total (failed reboot command) leaves the bar where it is.
            if (total_reboot_ != 0)
                bar_.SetPos(static_cast<std::int32_t>(std::min<std::uint64_t>(
                    std::uint64_t{maxnum} * kProgressRange / total_reboot_, kProgressRange)));
            text_.PrintText(L"*");
        } else {
            elapsed = Duration(num, maxnum);
            text_.PrintText(L"\n");
            text_.PrintText(std::wstring(Text(TXT_UPDATE_DONE_IN)) +
                            FormatW(L"%dms", static_cast<int>(elapsed)));
            Log(kLogInfo, "Camera reboot prewait done in %dms", static_cast<int>(elapsed));
        }
        Log(kLogDetail, "Camera reboot prewait after %dms", static_cast<int>(elapsed));
        break;
    }
    case CAM_RECONNECT_WAIT: {
        std::uint32_t elapsed = 0;
        // Reconnect reports use the same three forms; their ticks print stars but leave the bar
        // where it is.
        if (num == 0 && maxnum == 0) {
            text_.PrintText(Text(TXT_WAIT_RECONNECT));
            Log(kLogInfo, "Camera reboot wait for reconnection");
        } else if (num == 0) {
            elapsed = maxnum;
            text_.PrintText(L"*");
        } else if (failed) {
            // The camera did not come back: the run fails after this; say so
            // here too instead of a "done in".
            elapsed = Duration(num, maxnum);
            text_.PrintText(L"\n");
            text_.PrintText(std::wstring(Text(TXT_CAMERA_RECONNECT)) + Text(TXT_FAILED));
            Log(kLogError, "Camera reboot reconnection failed after %dms",
                static_cast<int>(elapsed));
            bar_.SetBarColor(kBarFailed);
            bar_.SetPos(kProgressRange);
        } else {
            elapsed = Duration(num, maxnum);
            text_.PrintText(L"\n");
            text_.PrintText(std::wstring(Text(TXT_RECONNECT_DONE_IN)) +
                            FormatW(L"%dms", static_cast<int>(elapsed)));
            Log(kLogInfo, "Camera reboot reconnection done in %dms", static_cast<int>(elapsed));
            bar_.SetPos(kProgressRange);
        }
        Log(kLogDetail, "Camera reboot reconnection after %dms", static_cast<int>(elapsed));
        break;
    }
    case CAM_REBOOT_DONE:
        text_.PrintText(L"\n");
        // On failure num carries the error code; otherwise num and maxnum are the start and end
        // ticks.
        if (failed) {
            text_.PrintText(std::wstring(Text(TXT_CAMERA_RECONNECT)) + Text(TXT_FAILED));
            Log(kLogError, "Camera reconnect failed 0x%x", num);
        } else {
            text_.PrintText(std::wstring(Text(TXT_CAMERA_RECONNECT)) +
                            FormatW(L"%dms", static_cast<int>(Duration(num, maxnum))));
            Log(kLogInfo, "Camera reboot done in %dms", static_cast<int>(Duration(num, maxnum)));
        }
        // The bar goes back to its idle look whether or not the reconnect worked.
        bar_.SetIdle();
        break;
    default:
        break;
    }
}

std::int32_t CProgressView::StartBar(std::uint32_t color, std::uint32_t maxnum) {
    // Each phase logs its first percent line at 10%.
    percent_mark_ = 10;
    bar_.SetBarColor(color);
    // A start without blocks fills the bar with its first step.
    std::int32_t step = kProgressRange;
    // With more blocks than bar units the step is 1, and Advance holds steps back until the blocks
    // catch up. Otherwise the step is the integer kProgressRange / maxnum. When that division
    // leaves a remainder, the steps stop short of full until the end report fills the bar.
    if (maxnum > static_cast<std::uint32_t>(kProgressRange))
        step = 1;
    else if (maxnum != 0)
        step = static_cast<std::int32_t>(kProgressRange / maxnum);
    bar_.SetStep(step);
    bar_.SetPos(0);
    return step;
}

void CProgressView::Advance(std::uint32_t num, std::uint32_t maxnum) {
    // The bar moves at most one unit per report and only while it lags the block target. For
    // maxnum twice kProgressRange, block num maps to num / 2, so the bar steps on about every
    // second report and never runs ahead. A negative position counts as zero.
    if (maxnum > static_cast<std::uint32_t>(kProgressRange)) {
        const std::uint64_t target = std::uint64_t{num} * kProgressRange / maxnum;
        if (static_cast<std::uint64_t>(std::max(bar_.GetPos(), 0)) < target)
            bar_.StepIt();
    } else {
        // With no more blocks than units, each report moves one precomputed step, so the bar
        // counts reports, not num.
        bar_.StepIt();
    }
}

void CProgressView::PercentLine(const char* what, std::int32_t dev_id, const std::string& name,
                                std::uint32_t num, std::uint32_t maxnum) {
    // No total means no percentage; this check also keeps the division below from dividing by
    // zero.
    if (maxnum == 0)
        return;
    const std::uint64_t percent = std::uint64_t{num} * 100 / maxnum;
    // At most one line is written per report, and it names the mark, not the exact percent. A jump
    // from 5% to 35% logs 10% now, then 20% and 30% on the next two reports.
    if (percent >= percent_mark_) {
        Log(kLogInfo, "%s device %d '%s' %d%% done", what, dev_id, name.c_str(),
            static_cast<int>(percent_mark_));
        percent_mark_ += 10;
    }
}

void CProgressView::DeviceReport(std::uint32_t progtask, std::int32_t dev_id, std::uint32_t num,
                                 std::uint32_t maxnum) {
    const bool failed = (progtask & PROG_FAILED) != 0;
    if (failed)
        Log(kLogError, " progtask 0x%04x dev_id %d num %d maxnum %d", progtask, dev_id,
            static_cast<int>(num), static_cast<int>(maxnum));
    // PROG_FAILED is removed before the range test, so a failed report takes the same case as its
    // plain one. The test depends on every device code lying between DEV_ERASE_START and
    // DEV_VERIFY.
    const std::uint32_t code = progtask & ~PROG_FAILED;
    if (code < DEV_ERASE_START || code > DEV_VERIFY)
        return;

    // Without a name function the device shows with an empty name.
    const std::string name = device_name_ ? device_name_(dev_id) : std::string();
    const char* n = name.c_str();
    const std::wstring wname = Widen(name);
    const std::wstring line = std::wstring(Text(TXT_DEVICE)) + wname + L" ";
    // The duration is formatted only where a done line needs it; on failure num holds the error
    // code instead of a start tick.
    const auto ms = [&] { return FormatW(L"%dms", static_cast<int>(Duration(num, maxnum))); };
    const int dur = static_cast<int>(Duration(num, maxnum));

    // Shared end of erasing, programming and reading: failed color and error text, or done color
    // and text with the duration; in both cases the bar is filled.
    const auto end_report = [&](int done_text, int failed_text) {
        if (failed) {
            bar_.SetBarColor(kBarFailed);
            text_.PrintText(line + Text(failed_text));
        } else {
            bar_.SetBarColor(kBarDone);
            text_.PrintText(line + Text(done_text) + ms());
        }
        bar_.SetPos(kProgressRange);
    };

    std::int32_t step = 0;
    switch (code) {
    case DEV_ERASE_START:
        step = StartBar(kBarErase, maxnum);
        text_.PrintText(line + Text(TXT_ERASING));
        Log(kLogInfo, "Start Erasing %d '%s'", dev_id, n);
        Log(kLogDetail, "Erasing step %d", step);
        break;
    case DEV_ERASE_END:
        end_report(TXT_ERASE_DONE_IN, TXT_ERR_ERASE);
        if (failed)
            Log(kLogError, "Erasing device %d '%s' failed 0x%x", dev_id, n, num);
        else
            Log(kLogInfo, "Erasing device %d '%s' done in %dms", dev_id, n, dur);
        break;
    case DEV_ERASE:
        Log(kLogDetail, "DEV_ERASE  %d '%s' before step maxnum %d", dev_id, n,
            static_cast<int>(maxnum));
        Advance(num, maxnum);
        Log(kLogDetail, "DEV_ERASE  %d '%s' after step", dev_id, n);
        PercentLine("Erasing", dev_id, name, num, maxnum);
        break;
    case DEV_PROG_START:
        step = StartBar(kBarDownload, maxnum);
        text_.PrintText(line + Text(TXT_DOWNLOAD));
        Log(kLogInfo, "Start Programming device %d '%s' step %d", dev_id, n, step);
        Log(kLogDetail, "Programming device step %d", step);
        break;
    case DEV_PROG_END:
        end_report(TXT_DOWNLOAD_DONE_IN, TXT_ERR_DOWNLOAD);
        if (failed)
            Log(kLogError, "Programming device %d '%s' failed 0x%x", dev_id, n, num);
        else
            Log(kLogInfo, "Programming device %d '%s' done in %dms", dev_id, n, dur);
        break;
    case DEV_PROG:
        Advance(num, maxnum);
        PercentLine("Programming", dev_id, name, num, maxnum);
        break;
    case DEV_PROG_CHECKSUM:
        // Only a failed checksum shows on the bar and in the text; a good one is only logged.
        if (failed) {
            bar_.SetBarColor(kBarFailed);
            bar_.SetPos(kProgressRange);
            text_.PrintText(line + Text(TXT_ERR_CHECKSUM));
            Log(kLogError, "Programming device %d '%s' verify checksum failed 0x%x", dev_id, n,
                num);
        } else {
            Log(kLogInfo, "Programming device %d '%s' verify checksum sucessfully done ", dev_id,
                n);
        }
        break;
    case DEV_READ_START:
        step = StartBar(kBarRead, maxnum);
        // Read lines pad the name to 17 characters instead of the single blank in line.
        text_.PrintText(std::wstring(Text(TXT_DEVICE)) + PaddedName(wname) + Text(TXT_READING));
        Log(kLogInfo, "Start Reading device %d '%s' step %d", dev_id, n, step);
        Log(kLogDetail, "Reading device step %d", step);
        break;
    case DEV_READ_END:
        end_report(TXT_READ_DONE_IN, TXT_ERR_READ);
        if (failed)
            Log(kLogError, "Reading device %d '%s' failed", dev_id, n);
        else
            Log(kLogInfo, "Reading device %d '%s' done in %dms", dev_id, n, dur);
        break;
    case DEV_READ:
        Advance(num, maxnum);
        PercentLine("Reading", dev_id, name, num, maxnum);
        break;
    case DEV_VERIFY_START:
        step = StartBar(kBarVerify, maxnum);
        text_.PrintText(line + Text(TXT_VERIFYING));
        Log(kLogInfo, "Start Verify device %d '%s' step %d", dev_id, n, step);
        Log(kLogDetail, "Verify device step %d", step);
        break;
    case DEV_VERIFY_END:
        // A failed verify prints no text line of its own, only the log entry and the failed color;
        // the bar fills in both cases.
        if (failed) {
            bar_.SetBarColor(kBarFailed);
            Log(kLogError, "Verify device %d '%s' failed with error 0x%x", dev_id, n, num);
        } else {
            text_.PrintText(line + Text(TXT_VERIFY_DONE_IN) + ms());
            bar_.SetBarColor(kBarDone);
            Log(kLogInfo, "Verify device %d '%s' done in %dms", dev_id, n, dur);
        }
        bar_.SetPos(kProgressRange);
        break;
    case DEV_VERIFY:
        Advance(num, maxnum);
        PercentLine("Verify", dev_id, name, num, maxnum);
        break;
    default:
        break;
    }
}

} // namespace qvr
