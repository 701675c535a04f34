/*
 * Renders the dialog's status-line behaviour as plain lines on a stdio stream. PrintV formats the
 * text and updates line_ through ComposeStatusLine under the mutex. A replacing text first ends
 * any open output line. Write then emits the text piece by piece as UTF-8, dropping '\r' and
 * collapsing repeated '\n'. at_start_ carries across calls so that Print, Finish and Write agree
 * on whether the current output line is empty.
 */
#include "programmer/app/cli/CTextConsole.h"

#include "programmer/app/cli/StatusLine.h"

namespace qvr {

void CTextConsole::PrintV(const wchar_t* fmt, std::va_list ap) {
    const std::wstring text = FormatW(fmt, ap);
    std::lock_guard<std::mutex> lock(mutex_);
    // Decided from the line as it stood before this text, so it must be read before line_ is
    // recomposed.
    const bool continues = StatusLineContinues(line_);
    line_ = ComposeStatusLine(line_, text);
    if (!continues && !at_start_) {
        std::fputc('\n', out_);
        at_start_ = true;
    }
    Write(text);
    std::fflush(out_);
}

// at_start_ suppresses empty lines: "a\n\nb" writes "a", one newline, then "b".
void CTextConsole::Write(std::wstring_view text) {
    std::wstring piece;
    auto flush_piece = [&] {
        if (!piece.empty()) {
            const std::string utf8 = Narrow(piece);
            std::fwrite(utf8.data(), 1, utf8.size(), out_);
            at_start_ = false;
            piece.clear();
        }
    };
    for (wchar_t c : text) {
        if (c == L'\n') {
            flush_piece();
            if (!at_start_) {
                std::fputc('\n', out_);
                at_start_ = true;
            }
        } else if (c != L'\r') {
            piece.push_back(c);
        }
    }
    flush_piece();
}

void CTextConsole::Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!at_start_) {
        std::fputc('\n', out_);
        at_start_ = true;
    }
    std::fflush(out_);
}

std::wstring CTextConsole::Line() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_;
}

} // namespace qvr
