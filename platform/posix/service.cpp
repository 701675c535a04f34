// Service states from state files.
#include "platform/service.h"

#include <algorithm>
#include <cctype>

#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace qvr::platform {

namespace {

// Keeps the name a single entry inside the root: empty names, "." and "..", slashes and NUL bytes
// are refused.
bool safe_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

} // namespace

const char* service_state_name(ServiceState state) {
    switch (state) {
    case ServiceState::Stopped:
        return "stopped";
    case ServiceState::Running:
        return "running";
    case ServiceState::Unknown:
        break;
    }
    // Also the answer for values outside the listed states.
    return "unknown";
}

ServiceState service_state(const std::string& name) {
    const auto root = get_env(kServiceRootEnvironment);
    // Without a configured root every state is Unknown.
    if (!root || root->empty()) {
        return ServiceState::Unknown;
    }
    return service_state(*root, name);
}

ServiceState service_state(const std::string& root, const std::string& name) {
    if (root.empty() || !safe_name(name)) {
        return ServiceState::Unknown;
    }
    // A missing or unreadable file means Unknown.
    const auto text = read_file(join_path(root, name), 4096);
    if (!text) {
        return ServiceState::Unknown;
    }
    const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    // Only the first word counts, with case folded: "  Running now\n" gives Running; an empty file
    // or any other word gives Unknown.
    const auto first = std::find_if_not(text->begin(), text->end(), is_space);
    const auto last = std::find_if(first, text->end(), is_space);
    std::string word(first, last);
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (word == "running") {
        return ServiceState::Running;
    }
    if (word == "stopped") {
        return ServiceState::Stopped;
    }
    return ServiceState::Unknown;
}

} // namespace qvr::platform
