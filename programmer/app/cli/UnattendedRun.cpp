/*
 * Runs the unattended load, program and verify steps on a CUpdateSession. For the console build,
 * it wraps those steps with a log, a text console and a progress view. The dialog's command-line
 * run uses RunUnattendedSteps as well. RunConsole connects the session's waits, text output, log
 * and progress callback before Init, and runs the steps only when Init succeeds. It detaches text
 * and log before the session is destroyed, and ends with the result line and the status from
 * ExitStatusFor.
 */
#include "programmer/app/cli/UnattendedRun.h"

#include "common/qvr_error.h"
#include "platform/folders.h"
#include "programmer/app/ProgressDisplay.h"
#include "programmer/app/TextTable.h"
#include "programmer/app/UpdateSession.h"
#include "programmer/app/cli/CTextConsole.h"
#include "programmer/app/cli/StatusLine.h"
#include "programmer/log/CProgrammerLog.h"

namespace qvr {

UnattendedResult RunUnattendedSteps(CUpdateSession& session, const std::string& path,
                                    std::uint32_t flags,
                                    const std::function<void(std::uint32_t)>& loaded) {
    UnattendedResult r;
    // stage names the last step started, so ExitStatusFor maps a failure to the step that produced
    // it; a failed load returns with stage Load.
    r.stage = RunStage::Load;
    r.result = session.LoadPacket(path);
    // The callback is told the load's result whether it failed or not, and before any program or
    // verify step.
    if (loaded) {
        loaded(r.result);
    }
    if (r.result != 0) {
        return r;
    }
    if (flags & kRunProgram) {
        r.stage = RunStage::Program;
        r.result = session.OnProgAll();
        // The version check runs only after programming returned 0, and its word then replaces
        // that 0.
        if (r.result == 0) {
            r.result = session.CompareVersionsProgDone();
        }
    }
    // Verify runs only when everything before it succeeded; with only kRunVerify it follows the
    // load directly. With neither flag set, the result stays the load's 0 with stage Load.
    if (r.result == 0 && (flags & kRunVerify)) {
        r.stage = RunStage::Verify;
        r.result = session.OnVerifyCameraFW();
    }
    return r;
}

std::uint32_t InitResultWord(std::uint32_t init_result) {
    // Init reports success as 1. For example, 1 gives 0, 5 stays 5, and 0 becomes the
    // not-initialized error word so that it is not read as success.
    if (init_result == 1) {
        return 0;
    }
    return init_result != 0 ? init_result : prog_error(QVR_ERROR_NOT_INITIALIZED);
}

std::string ProgLogPath() {
    return platform::join_path(platform::temp_folder(), "qvr.programmer.log");
}

int RunConsole(const ProgOptions& options, std::FILE* out, Waits& waits) {
    // The log is opened first, so the session and view can be pointed at it before Init.
    CProgrammerLog log(ProgLogPath());
    if (options.log_bits != 0) {
        log.SetLogBits(options.log_bits);
    }
    log.Write(kLogInfo, "Console run: packet %s flags 0x%x", options.packet_path.c_str(),
              options.run_flags);

    CTextConsole text(out);
    CProgressModel bar; // no bar on a terminal; the view still needs one
    UnattendedResult run;
    {
        CUpdateSession session;
        CProgressView view(text, bar,
                           [&session](std::int32_t dev_id) { return session.DeviceName(dev_id); });
        view.SetLog(&log);
        session.SetWaits(waits);
        session.SetTextOut(&text);
        session.SetLog(&log);
        session.SetProgressCallback(&CProgressView::Callback, &view);

        // A failed Init skips the load; run keeps stage Init, so the exit status reports the
        // session setup.
        run.result = InitResultWord(session.Init());
        if (run.result == 0) {
            // The packet path is printed before loading, so a slow or failing load shows which
            // file it was.
            text.PrintText(std::wstring(Text(TXT_CMDLINE_LOAD)) + Widen(options.packet_path) +
                           L"\n");
            run = RunUnattendedSteps(session, options.packet_path, options.run_flags,
                                     [&text](std::uint32_t loaded) {
                                         if (loaded != 0) {
                                             text.PrintText(LoadFailureMessage(loaded) + L"\n");
                                         } else {
                                             // First line of the dialog's message; the
                                             // button hint makes no sense here.
                                             std::wstring ok = Text(TXT_LOADED);
                                             text.PrintText(ok.substr(0, ok.find(L'\n')) + L"\n");
                                         }
                                     });
            // The callback has already printed load failures, so only program or verify failures
            // get the update-failed line here.
            if (run.result != 0 && run.stage != RunStage::Load) {
                text.PrintText(RunFailureMessage(run.result) + L"\n");
            }
        }
        // The session's pointers to the text console and log are cleared before the session is
        // destroyed at the end of the block.
        session.SetTextOut(nullptr);
        session.SetLog(nullptr);
    }
    text.Finish();
    log.Write(kLogInfo, "Console run: result 0x%08x", run.result);
    // The full 32-bit word goes to stdout, since an exit status holds only 8 bits.
    std::fprintf(out, "%s\n", ResultLine(run.result).c_str());
    std::fflush(out);
    log.Close();
    return ExitStatusFor(run.stage, run.result);
}

} // namespace qvr
