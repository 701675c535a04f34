// Shared libraries on POSIX: dlopen with the Windows file names mapped and
// the Windows search order imitated (application folders first), and our
// own count of loads per handle so "free until it fails" never hands a
// released handle to dlclose (glibc would touch freed memory).
#include "platform/library.h"

#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include "platform/folders.h"
#include "platform/process.h"
#include "platform/text.h"

namespace qvr::platform {

namespace {

// count is the number of successful loads of this handle not yet matched by free_library; path is
// resolved at the first load.
struct Loaded {
    int count = 0;
    std::string path;
};

struct Registry {
    std::mutex lock;
    // Keyed by dlopen handle; a handle absent from this map is treated as not loaded by every
    // public function.
    std::map<void*, Loaded> loaded;
};

Registry& registry() {
    // Never destroyed: SharedLibrary objects with static storage may free
    // their load during exit, after function-local statics are gone.
    static Registry* instance = new Registry();
    return *instance;
}

bool ends_with_ignore_case(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() &&
           equal_ignore_ascii_case(text.substr(text.size() - tail.size()), tail);
}

// Asks the loader for the file it actually opened and canonicalizes it with realpath; falls back
// to the raw loader name, then to the name passed to dlopen.
std::string loaded_path(void* handle, const std::string& fallback) {
    link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
        map->l_name[0] != '\0') {
        char resolved[PATH_MAX];
        if (::realpath(map->l_name, resolved) != nullptr) {
            return resolved;
        }
        return map->l_name;
    }
    return fallback;
}

std::string last_dl_error(const std::string& fallback) {
    const char* text = ::dlerror();
    // dlerror returns and clears the last pending message; null means nothing was pending.
    return text != nullptr ? std::string(text) : fallback;
}

// dlopen under the registry lock; counts the load on success.
void* open_and_count(const std::string& file, std::string* error) {
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather than
    // at the first call; RTLD_LOCAL keeps the library's symbols out of the global scope.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        *error = last_dl_error(file + ": cannot be loaded");
        return nullptr;
    }
    // dlopen returns the same handle when the library is already loaded, so repeated loads share
    // one entry and just raise its count.
    Loaded& entry = registry().loaded[handle];
    if (entry.count == 0) {
        entry.path = loaded_path(handle, file);
    }
    ++entry.count;
    return handle;
}

// Order: the executable's folder, the "lib" folder beside it (for example "/opt/app/bin" gives
// "/opt/app/lib"), then the folder of the file holding this code; empty and duplicate entries are
// dropped, keeping the first position.
std::vector<std::string> search_folders() {
    std::vector<std::string> folders;
    const auto add = [&folders](const std::string& folder) {
        if (folder.empty()) {
            return;
        }
        for (const auto& f : folders) {
            if (f == folder) {
                return;
            }
        }
        folders.push_back(folder);
    };
    const std::string exe_dir = executable_dir();
    add(exe_dir);
    if (!exe_dir.empty()) {
        add(join_path(parent_folder(exe_dir), "lib"));
    }
    // The address of this function lies inside the executable or shared library that holds this
    // code, so module_path_of names that file.
    add(parent_folder(module_path_of(reinterpret_cast<const void*>(&search_folders))));
    return folders;
}

} // namespace

// "Foo\\Bar.DLL" gives folder "Foo/" and base "Bar", hence "Foo/libBar.so", "Foo/Bar.so",
// "Foo/libbar.so" and "Foo/bar.so"; the lower-case pair is added only when lowering changes the
// base.
std::vector<std::string> library_file_candidates(std::string_view name) {
    std::string path(name);
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    // A name ending in a slash names no file and yields no candidates.
    if (file.empty()) {
        return {};
    }
    std::string base;
    if (ends_with_ignore_case(file, ".dll")) {
        base = file.substr(0, file.size() - 4);
    } else if (file.find('.') == std::string::npos) {
        base = file; // Windows adds ".dll" to a name without extension
    } else {
        return {folder + file}; // a real file name ("x.so", "libm.so.6"): as given
    }
    // A bare ".dll" leaves an empty base and yields no candidates.
    if (base.empty()) {
        return {};
    }
    std::vector<std::string> out = {folder + "lib" + base + ".so", folder + base + ".so"};
    const std::string lower = ascii_lower(base);
    if (lower != base) {
        out.push_back(folder + "lib" + lower + ".so");
        out.push_back(folder + lower + ".so");
    }
    return out;
}

LibraryHandle load_library(const std::string& name, std::string* reason) {
    std::string dummy;
    // reason is optional; when it is null, dummy takes the message so the code below can always
    // write to why.
    std::string& why = reason != nullptr ? *reason : dummy;
    why.clear();
    const std::vector<std::string> candidates = library_file_candidates(name);
    if (candidates.empty()) {
        why = "'" + name + "' is not a library file name";
        return nullptr;
    }
    // Every candidate carries the same folder prefix, so the first one tells whether the caller
    // gave a folder.
    const bool has_folder = candidates.front().find('/') != std::string::npos;

    // Held for the whole search because open_and_count updates the registry and expects this lock
    // to be taken.
    std::lock_guard<std::mutex> guard(registry().lock);
    // The first file that exists but cannot be loaded (wrong architecture,
    // missing dependency) explains a failure better than "not found".
    std::string found_but_failed;
    std::string error;
    // Loads one file and keeps the first error text seen, so later failures do not overwrite the
    // most telling one.
    const auto try_file = [&](const std::string& file) -> void* {
        if (void* handle = open_and_count(file, &error)) {
            return handle;
        }
        if (found_but_failed.empty()) {
            found_but_failed = error;
        }
        return nullptr;
    };

    if (has_folder) {
        for (const auto& file : candidates) {
            // Files that do not exist are skipped, so any error kept comes from a file that was
            // there but failed to load.
            if (::access(file.c_str(), F_OK) == 0) {
                if (void* handle = try_file(file)) {
                    return handle;
                }
            }
        }
        // With nothing found, for example: "Foo: not found (tried Foo/libFoo.so and others)".
        why = !found_but_failed.empty() ? found_but_failed
                                        : name + ": not found (tried " + candidates.front() +
                                              (candidates.size() > 1 ? " and others)" : ")");
        return nullptr;
    }

    const std::vector<std::string> folders = search_folders();
    // Folders form the outer loop, so any candidate in an earlier folder wins over every candidate
    // in a later one.
    for (const auto& folder : folders) {
        for (const auto& file : candidates) {
            const std::string full = join_path(folder, file);
            if (::access(full.c_str(), F_OK) == 0) {
                if (void* handle = try_file(full)) {
                    return handle;
                }
            }
        }
    }
    // The standard loader path: LD_LIBRARY_PATH, the run path, the system folders.
    for (const auto& file : candidates) {
        // Bare file names here let dlopen search its own path; found_but_failed is not set by this
        // loop's loads apart from the filter below.
        if (void* handle = open_and_count(file, &error)) {
            return handle;
        }
        // dlopen does not say whether the file was missing or broken; a file
        // that was found shows its own name in a text that is not "cannot open".
        if (found_but_failed.empty() &&
            error.find("cannot open shared object file") == std::string::npos) {
            found_but_failed = error;
        }
    }
    if (!found_but_failed.empty()) {
        why = found_but_failed;
    } else {
        // For example: "Foo: not found (tried libFoo.so, Foo.so in /opt/app/bin, /opt/app/lib, the
        // standard loader path)".
        std::string tried;
        for (const auto& file : candidates) {
            tried += (tried.empty() ? "" : ", ") + file;
        }
        std::string where;
        for (const auto& folder : folders) {
            where += folder + ", ";
        }
        why = name + ": not found (tried " + tried + " in " + where + "the standard loader path)";
    }
    return nullptr;
}

// An unknown handle returns false without touching dlclose, so frees beyond the counted loads stop
// at the registry. The entry is erased when its count reaches zero, before dlclose runs.
bool free_library(LibraryHandle handle) {
    if (handle == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(registry().lock);
    auto it = registry().loaded.find(handle);
    if (it == registry().loaded.end()) {
        return false;
    }
    if (--it->second.count == 0) {
        registry().loaded.erase(it);
    }
    ::dlclose(handle);
    return true;
}

// The registry check keeps unknown or fully released handles away from dlsym.
void* library_symbol(LibraryHandle handle, const std::string& name, std::string* reason) {
    std::string dummy;
    std::string& why = reason != nullptr ? *reason : dummy;
    why.clear();
    std::lock_guard<std::mutex> guard(registry().lock);
    if (handle == nullptr || registry().loaded.count(handle) == 0) {
        why = "library not loaded";
        return nullptr;
    }
    ::dlerror();
    // The dlerror call just above clears any stale message, so a message read after a null result
    // belongs to this lookup.
    void* address = ::dlsym(handle, name.c_str());
    if (address == nullptr) {
        why = last_dl_error(name + ": symbol not found");
    }
    return address;
}

std::string library_path(LibraryHandle handle) {
    std::lock_guard<std::mutex> guard(registry().lock);
    auto it = registry().loaded.find(handle);
    return it == registry().loaded.end() ? std::string() : it->second.path;
}

// 0 means the handle is not currently loaded through load_library.
int library_load_count(LibraryHandle handle) {
    std::lock_guard<std::mutex> guard(registry().lock);
    auto it = registry().loaded.find(handle);
    return it == registry().loaded.end() ? 0 : it->second.count;
}

std::string module_path_of(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    // With RTLD_DL_LINKMAP, dladdr1 also fills the loader's entry for the object holding the
    // address; 0 means the address lies in no loaded object.
    if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
        return {};
    }
    // The main program's entry has an empty name.
    if (map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') {
        return executable_path();
    }
    char resolved[PATH_MAX];
    return ::realpath(map->l_name, resolved) != nullptr ? std::string(resolved)
                                                        : std::string(map->l_name);
}

// On failure the returned object holds a null handle and reason carries the message.
SharedLibrary SharedLibrary::load(const std::string& name, std::string* reason) {
    return SharedLibrary(load_library(name, reason));
}

// Releases this object's own load before taking over the other's handle; the self check keeps the
// handle from being freed and then kept.
SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        reset();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

// Gives back exactly one counted load and leaves the object empty, so a second call does nothing.
void SharedLibrary::reset() {
    if (handle_ != nullptr) {
        free_library(handle_);
        handle_ = nullptr;
    }
}

} // namespace qvr::platform
