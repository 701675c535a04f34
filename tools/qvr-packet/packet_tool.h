// The commands of qvr-packet, callable in-process (the tests do so).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qvr::tool {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1; // invalid packet, unreadable file, failed step
inline constexpr int kExitUsage = 2;  // wrong command line

/// Runs one command; args are the words after the program name.
int run_packet_tool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace qvr::tool
