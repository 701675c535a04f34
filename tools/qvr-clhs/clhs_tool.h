// The commands of qvr-clhs, callable in-process (the tests do so with a
// scripted library in place of jov_clhs).
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tools/qvr-clhs/clhs_api.h"

namespace qvr::clhs_tool {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1; // camera not found, busy, timeout, a failed step
inline constexpr int kExitUsage = 2;  // wrong command line

struct ToolContext {
    // Loads the library; none with the reason in *error. `path` receives the
    // file loaded when given.
    std::function<std::unique_ptr<ClhsApi>(std::string* error, std::string* path)> load_library =
        [](std::string* error, std::string* path) { return load_clhs_library(error, path); };
    // Show the grab's progress line (the program sets it when standard output
    // is a terminal).
    bool progress = false;
};

// Runs one command; args are the words after the program name.
int run_clhs_tool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  const ToolContext& context = {});

} // namespace qvr::clhs_tool
