// Rules of the status line shared by the dialog's line and the console's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvr {

/// Whether the next output continues `current` rather than replacing it: a
/// line with "..." after its first character and without "\n" waits for its
/// ending ("done", "failed", or more "*" of a wait).
bool StatusLineContinues(std::wstring_view current);

/// The status line after printing `add` onto `current`: continued or
/// replaced as above; when the first "\n" of the result lies before its last
/// three characters, every "\n" is folded into three blanks so a multi-line
/// text shows on one line. A single final "\n" stays: it marks the line as
/// complete.
std::wstring ComposeStatusLine(std::wstring_view current, std::wstring_view add);

/// Text 1009 + the failure text chosen from the error word
/// (programmer_message_class) + " (0x%x)".
std::wstring LoadFailureMessage(std::uint32_t error);
/// Text 1008 + text 103 + text 1001.
std::wstring LoadSuccessMessage();
/// Text 1007 + " 0x%x".
std::wstring RunFailureMessage(std::uint32_t error);
/// Text 1000 + text 102 + text 1001.
std::wstring SelectPacketPrompt();

} // namespace qvr
