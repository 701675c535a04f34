// Status text on standard output for the unattended run without a window.
//
// The dialog shows one status line that each Print replaces or continues;
// on a terminal every such line becomes a line of output. A text that
// continues the line ("Search for cameras at ...  ..." then "done", or the
// "*" of a wait) is written as it arrives, so a waiting operator sees it
// grow; a replacing text starts a new line. "\n" ends a line; empty lines
// are not written.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "programmer/app/TextOut.h"

namespace qvr {

class CTextConsole final : public CTextOut {
public:
    explicit CTextConsole(std::FILE* out) : out_(out) {}

    void OutputV(std::uint32_t, const char*, std::va_list) override {}
    void OutputWV(std::uint32_t, const wchar_t*, std::va_list) override {}
    void PrintV(const wchar_t* fmt, std::va_list ap) override;
    /// Formatted and dropped, as on the dialog's line.
    void PrintAV(const char*, std::va_list) override {}
    void Refresh() override {}

    /// Ends an open line so that the next output starts at a line start.
    void Finish();

    /// The status line as the dialog would show it now.
    std::wstring Line() const;

private:
    void Write(std::wstring_view text);

    std::FILE* out_;
    mutable std::mutex mutex_;
    std::wstring line_;    // the status line (dialog rules)
    bool at_start_ = true; // nothing written on the current output line yet
};

} // namespace qvr
