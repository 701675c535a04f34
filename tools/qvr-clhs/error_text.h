// What an error word of jov_clhs or of a camera means, in words a user of
// qvr-clhs understands.
#pragma once

#include <cstdint>
#include <string>

namespace qvr::clhs_tool {

// The meaning of a word, without the word ("camera not found ..."); 0 is
// "done".
std::string error_meaning(std::uint32_t word);
// "<meaning> (0x80332006)": how the tool reports a failure.
std::string error_text(std::uint32_t word);
// "0x80332006".
std::string word_hex(std::uint32_t word);

} // namespace qvr::clhs_tool
