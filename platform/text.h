// Text conversions between the UTF-16 world of the original Windows
// interfaces ("wide" paths and texts) and the UTF-8 used everywhere here.
// This is the one place such conversions live. Both directions accept any
// input: invalid sequences (unpaired surrogates, stray or truncated UTF-8
// bytes, overlong forms, values above U+10FFFF) become U+FFFD, one per
// maximal invalid part, as Unicode recommends.
#pragma once

#include <string>
#include <string_view>

namespace qvr::platform {

std::string utf16_to_utf8(std::u16string_view text);
std::u16string utf8_to_utf16(std::string_view text);

// ASCII-only lower case, the case folding of file and key names compared
// the Windows way; bytes above 0x7F stay as they are.
std::string ascii_lower(std::string_view text);
bool equal_ignore_ascii_case(std::string_view a, std::string_view b);

} // namespace qvr::platform
