// Shared libraries loaded at run time by the file names of the Windows world
// ("jov_clhs.dll", "fglib5.dll", "KYFGLib.dll").
//
// Name mapping: a name ending in ".dll" (any case) or without an extension
// stands for "lib<name>.so", then "<name>.so" (each also in lower case when
// that differs). A name that already names a shared object ("x.so",
// "libx.so.6") is used as it is. Backslashes count as folder separators.
//
// Search: a name with a folder part is loaded from that folder only. A bare
// name is looked for, like Windows looks in the application folder first, in
// the folder of the running executable, in "../lib" beside it (build/bin next
// to build/lib), in the folder of the module that holds this code (the
// loading library when the platform layer is linked into one), and then along
// the standard loader path.
//
// Reference counting is the Windows one: every successful load counts one up,
// every free one down, and a free after the count reached zero fails, so a
// caller can free "until it fails". Handles are only ever released through
// this layer's count, so a stale handle is refused, never dereferenced.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvr::platform {

using LibraryHandle = void*; // nullptr = not loaded

// Loads a library (or counts one more load of it); nullptr on failure with a
// readable reason in `reason` (the loader's own text, or the places searched).
LibraryHandle load_library(const std::string& name, std::string* reason = nullptr);
// Counts one load down and unloads at zero; false when the handle is not (or
// no longer) loaded through this layer.
bool free_library(LibraryHandle handle);
// Address of an exported symbol; nullptr with a reason when it is missing or
// the handle is not loaded.
void* library_symbol(LibraryHandle handle, const std::string& name, std::string* reason = nullptr);
// The full path of the file a loaded handle came from; empty when not loaded.
std::string library_path(LibraryHandle handle);
// Current load count of a handle; 0 when not loaded.
int library_load_count(LibraryHandle handle);

// The file names tried for `name`, in order (the mapping described above; the
// folder part, if any, stays in front of each).
std::vector<std::string> library_file_candidates(std::string_view name);

// The full path of the loaded module (executable or shared library) that
// contains `address`; empty when none does.
std::string module_path_of(const void* address);

class SharedLibrary { // movable, not copyable; frees its one load when destroyed
public:
    SharedLibrary() = default; // invalid
    static SharedLibrary load(const std::string& name, std::string* reason = nullptr);

    SharedLibrary(SharedLibrary&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)) {}
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary() { reset(); }

    bool valid() const { return handle_ != nullptr; }
    LibraryHandle handle() const { return handle_; }
    std::string path() const { return library_path(handle_); }

    void* symbol(const std::string& name, std::string* reason = nullptr) const {
        return library_symbol(handle_, name, reason);
    }
    // The symbol as a function pointer of type F.
    template <typename F> F function(const std::string& name, std::string* reason = nullptr) const {
        return reinterpret_cast<F>(symbol(name, reason));
    }

    void reset(); // frees this object's load
    // Gives up ownership without freeing; the caller frees with free_library.
    LibraryHandle release() { return std::exchange(handle_, nullptr); }

private:
    explicit SharedLibrary(LibraryHandle handle) : handle_(handle) {}
    LibraryHandle handle_ = nullptr;
};

} // namespace qvr::platform
