/*
 * Decides whether new output continues the current status line or replaces it, and folds
 * multi-line text onto one line. It also assembles the fixed load and update messages from
 * text-table entries, with the error word appended in hex.
 */
#include "programmer/app/cli/StatusLine.h"

#include <cwchar>

#include "common/qvr_error.h"
#include "programmer/app/TextTable.h"

namespace qvr {

bool StatusLineContinues(std::wstring_view current) {
    // For example, L"Loading..." continues (dots at 7, no newline); L"...x" does not (dots at 0),
    // and neither does L"Loading...\n".
    const auto dots = current.find(L"...");
    return dots != std::wstring_view::npos && dots > 0 &&
           current.find(L'\n') == std::wstring_view::npos;
}

std::wstring ComposeStatusLine(std::wstring_view current, std::wstring_view add) {
    std::wstring line;
    // A line that does not continue is dropped, so `add` alone becomes the new line.
    if (StatusLineContinues(current)) {
        line.assign(current);
    }
    line.append(add);
    const auto first = line.find(L'\n');
    // The condition means more than three characters follow the first newline. For example,
    // L"done\n" (first 4, size 5) keeps its final newline, while L"a\nbcdef" (first 1, size 7)
    // becomes L"a   bcdef". Once folding starts, every newline, a final one included, turns into
    // three blanks.
    if (first != std::wstring::npos && first + 3 < line.size()) {
        std::wstring folded;
        folded.reserve(line.size() + 8);
        for (wchar_t c : line) {
            if (c == L'\n') {
                folded.append(L"   ");
            } else {
                folded.push_back(c);
            }
        }
        line.swap(folded);
    }
    return line;
}

namespace {
std::wstring Hex(const wchar_t* format, std::uint32_t value) {
    wchar_t buffer[32];
    // swprintf takes its size in wide characters rather than bytes, hence the division.
    std::swprintf(buffer, sizeof buffer / sizeof buffer[0], format, value);
    return buffer;
}
} // namespace

std::wstring LoadFailureMessage(std::uint32_t error) {
    return std::wstring(Text(TXT_LOAD_FAILED)) + Text(programmer_message_class(error)) +
           Hex(L" (0x%x)", error);
}

std::wstring LoadSuccessMessage() {
    return std::wstring(Text(TXT_LOADED)) + Text(TXT_BTN_PROGRAM) + Text(TXT_PROMPT_BUTTON);
}

std::wstring RunFailureMessage(std::uint32_t error) {
    return std::wstring(Text(TXT_UPDATE_FAILED)) + Hex(L" 0x%x", error);
}

std::wstring SelectPacketPrompt() {
    return std::wstring(Text(TXT_PROMPT_SELECT)) + Text(TXT_BTN_LOAD) + Text(TXT_PROMPT_BUTTON);
}

} // namespace qvr
