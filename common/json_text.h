// Text as a JSON string literal, for every program that writes JSON.
#pragma once

#include <string>
#include <string_view>

namespace qvr {

/// `s` in double quotes, with quotes, backslashes and control characters
/// escaped. Other bytes pass unchanged (UTF-8 text stays UTF-8).
std::string json_string(std::string_view s);

} // namespace qvr
