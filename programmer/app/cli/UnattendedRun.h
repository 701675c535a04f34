// The unattended run: load the packet given with -F, then program (-P) and
// verify (-V) as asked. The dialog runs it on its worker thread when it was
// started with -F; RunConsole runs it without any window.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "common/waits.h"
#include "programmer/app/cli/ProgCommandLine.h"

namespace qvr {

class CUpdateSession;

struct UnattendedResult {
    RunStage stage = RunStage::Init;
    std::uint32_t result = 0; // the word of the last step that ran
};

/// LoadPacket; on success, with kRunProgram, OnProgAll and (when it returned
/// 0) CompareVersionsProgDone; then, when still 0 and with kRunVerify,
/// OnVerifyCameraFW. `loaded` is told the load's result before anything
/// else runs (the dialog shows it there).
UnattendedResult RunUnattendedSteps(CUpdateSession& session, const std::string& path,
                                    std::uint32_t flags,
                                    const std::function<void(std::uint32_t)>& loaded);

/// Session Init's own result (1 is success) as an error word (0 is success).
std::uint32_t InitResultWord(std::uint32_t init_result);

/// Path of the programmer log: the temporary folder + "qvr.programmer.log".
std::string ProgLogPath();

/// The whole unattended run without a window: log, session, status lines on
/// `out`, and the result line "result 0x%08x" last. Returns the exit status.
int RunConsole(const ProgOptions& options, std::FILE* out, Waits& waits);

} // namespace qvr
