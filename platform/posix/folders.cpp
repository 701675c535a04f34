// Folders on POSIX.
#include "platform/folders.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.h"

namespace qvr::platform {

namespace {

// Removes every trailing slash but never shortens the text below one character, so a root path
// survives: "/home/u//" becomes "/home/u", while "/" and "//" both become "/".
std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// HOME wins when it is set and non-empty; otherwise the password database entry for the real user
// id is used; "/" is the last resort when both give nothing.
std::string home_folder() {
    if (auto home = get_env("HOME"); home && !home->empty()) {
        return without_trailing_slashes(*home);
    }
    // The buffer holds the strings that getpwuid_r fills into the entry; any failed or empty
    // lookup falls through to "/".
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr) {
        return without_trailing_slashes(result->pw_dir);
    }
    return "/";
}

bool stat_is(const std::string& path, mode_t type) {
    struct stat st {};
    // An empty path is rejected before stat is called. Because stat follows symbolic links, a link
    // to a folder counts as a folder here.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

} // namespace

std::string temp_folder() {
    if (auto dir = get_env("TMPDIR"); dir && !dir->empty()) {
        return without_trailing_slashes(*dir);
    }
    return "/tmp";
}

std::string common_appdata_folder() {
    if (auto dir = get_env("QVR_COMMON_APPDATA"); dir && !dir->empty()) {
        return without_trailing_slashes(*dir);
    }
    return "/var/lib";
}

std::string user_config_folder() {
    // The XDG rules ignore a relative XDG_CONFIG_HOME.
    if (auto dir = get_env("XDG_CONFIG_HOME"); dir && !dir->empty() && dir->front() == '/') {
        return without_trailing_slashes(*dir);
    }
    // For a home of "/home/u" this gives "/home/u/.config".
    return join_path(home_folder(), ".config");
}

std::string current_folder() {
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            return buffer.data();
        }
        // getcwd reports ERANGE when the buffer is too short, so the buffer doubles from 4096 and
        // retries; past 1 MiB, or on any other error, the result is an empty string.
        if (errno != ERANGE || buffer.size() > (1u << 20)) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

// An empty folder returns name as given, even when it is absolute. Leading slashes of name are
// dropped so it cannot replace the folder: ("/a", "/b") gives "/a/b", and ("/", "x") gives "/x"
// without a doubled slash.
std::string join_path(std::string_view folder, std::string_view name) {
    if (folder.empty()) {
        return std::string(name);
    }
    while (!name.empty() && name.front() == '/') {
        name.remove_prefix(1);
    }
    std::string out(folder);
    if (out.back() != '/') {
        out.push_back('/');
    }
    out.append(name);
    return out;
}

// "/a/b" gives "/a", "/a" gives "/", "a" gives "", and "/a/" gives "/a" because the trailing slash
// is the last one found.
std::string parent_folder(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return {};
    }
    return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

// The text after the last slash, or all of path when there is none; "/a/" gives "".
std::string file_name_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool create_folders(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    if (folder_exists(path)) {
        return true;
    }
    // Create each missing level from the top; a level made by someone else
    // in the meantime (EEXIST) is fine as long as it is a folder.
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // For "/a/b" the search starts at 1, so the root slash is not a level: levels are "/a",
        // then "/a/b" when find returns npos, which also ends the loop.
        pos = path.find('/', pos + 1);
        const std::string level = path.substr(0, pos);
        // A doubled slash yields a level ending in '/', which names the level already made and is
        // skipped.
        if (level.empty() || level.back() == '/') {
            continue;
        }
        if (::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) {
            return false;
        }
    }
    // mkdir's EEXIST also passes for a regular file, so only this final check proves the full path
    // is a folder.
    return folder_exists(path);
}

bool file_exists(const std::string& path) {
    return stat_is(path, S_IFREG);
}

bool folder_exists(const std::string& path) {
    return stat_is(path, S_IFDIR);
}

bool remove_file(const std::string& path) {
    // Folders are refused; for a symbolic link, unlink removes the link itself.
    return !folder_exists(path) && ::unlink(path.c_str()) == 0;
}

bool rename_file(const std::string& from, const std::string& to) {
    return !from.empty() && !to.empty() && ::rename(from.c_str(), to.c_str()) == 0;
}

} // namespace qvr::platform
