/*
 * Loads the two Silicon Software runtime libraries at run time and binds their entry points into
 * the loader's public function pointers, which the grabber code then calls directly. LoadLib_fg
 * and LoadLib_sgc each go through load, which tries the plain name and then one
 * environment-variable folder, and then bind every symbol; a missing symbol frees the library
 * again. FreeLib_fg and FreeLib_sgc null the pointers before releasing the handle, so a freed
 * library leaves no pointer into unloaded code. runtime_version, find_applet and log_file_versions
 * are small queries that depend on fglib5 being loaded; all logging goes through writelog and is
 * dropped while no log is set.
 */
#include "clhs/grabbers/siso/Csiso_lib.h"

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"

#include <cctype>
#include <cstdarg>
#include <cstring>

namespace qvr::clhs {
namespace {

// Applied by LoadLib_fg after every load attempt that was not skipped, whether it succeeded or
// not.
constexpr std::uint32_t kLoadPauseMs = 100;
// Upper bound on free_library calls per handle in free_until_fails, so a free that keeps
// succeeding cannot loop forever.
constexpr int kMaxFrees = 10;

// The file name for the log texts: "fglib5.dll" from "x\y\fglib5.dll".
std::string display_name(const std::string& name) {
    // Either separator counts, so "x/y/libfglib5.so" gives "libfglib5.so"; with no separator the
    // whole name is returned.
    const auto cut = name.find_last_of("\\/");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

// Stores the symbol cast to the entry point's pointer type; a missing symbol leaves *out null and
// returns false, which the tallies in bind_fg and bind_sgc rely on.
template <typename F> bool bind(platform::LibraryHandle module, const char* name, F* out) {
    *out = reinterpret_cast<F>(platform::library_symbol(module, name));
    return *out != nullptr;
}

} // namespace

// Delegates with default Names, so the libraries are looked up as fglib5.dll and siso_genicam.dll.
Csiso_lib::Csiso_lib(qvr::Waits& waits) : Csiso_lib(Names{}, waits) {}

Csiso_lib::Csiso_lib(Names names, qvr::Waits& waits) : names_(std::move(names)), waits_(&waits) {}

// Both frees return at once for a library never loaded, so destroying an unused loader logs
// nothing.
Csiso_lib::~Csiso_lib() {
    FreeLib_sgc();
    FreeLib_fg();
}

// Messages are dropped silently until set_log supplies a log; the va_list is forwarded so the log
// does the formatting.
void Csiso_lib::writelog(std::uint32_t mask, const char* format, ...) {
    Cclhs_log* log = log_;
    if (log == nullptr) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    log->vlog_print(mask, 0, format, args);
    va_end(args);
}

// Returns the first handle that loads, or null; every failed attempt is logged with the loader's
// reason text, and op names the caller in those lines.
platform::LibraryHandle Csiso_lib::load(const std::string& name, const char* op) {
    std::string reason;
    platform::LibraryHandle module = platform::load_library(name, &reason);
    if (module != nullptr) {
        return module;
    }
    writelog(LOG_ERROR, "Csiso_lib::%s: LoadLibrary(%s) failed GetLastErr() %d (%s)", op,
             display_name(name).c_str(), 0, reason.c_str());
    for (const char* variable : {"SISODIR5", "SISODIR5_64"}) {
        const std::optional<std::string> root = platform::get_env(variable);
        // An unset or empty variable is skipped, so SISODIR5_64 is reached only in that case.
        if (!root || root->empty()) {
            continue;
        }
        // One of the two folders is tried: SISODIR5 when it is set.
        const std::string path = *root + "\\bin\\" + display_name(name);
        module = platform::load_library(path, &reason);
        if (module == nullptr) {
            writelog(LOG_ERROR, "Csiso_lib::%s: LoadLibrary(%s) failed GetLastErr() %d (%s)", op,
                     path.c_str(), 0, reason.c_str());
        }
        return module;
    }
    return nullptr;
}

ErrorWord Csiso_lib::LoadLib_fg() {
    // An already loaded library returns success without binding again or pausing.
    if (fg_module_ != nullptr) {
        return QVR_NOERROR;
    }
    ErrorWord result = QVR_NOERROR;
    fg_module_ = load(names_.fg, "LoadLib_fg");
    if (fg_module_ == nullptr) {
        result = QVR_ERROR_DRIVER_NODRIVER;
    } else {
        writelog(LOG_INFO, "Csiso_lib::LoadLib_fg: Path is: %s%s",
                 platform::library_path(fg_module_).c_str(), "");
        if (!bind_fg()) {
            writelog(LOG_ERROR, "Csiso_lib::LoadLib_fg: Loading one of the functions of %s failed",
                     display_name(names_.fg).c_str());
            // FreeLib_fg also nulls every pointer, including those that did bind, so a half-bound
            // library is never left in use.
            FreeLib_fg();
            result = clhs_error(QVR_ERROR_NOT_INITIALIZED);
        } else {
            writelog(LOG_INFO, "Csiso_lib::LoadLib_fg: Load Functions of %s done",
                     display_name(names_.fg).c_str());
        }
    }
    // Reached on both failure and success, so every load attempt costs the pause.
    waits_->pause_ms(kLoadPauseMs);
    return result;
}

ErrorWord Csiso_lib::LoadLib_sgc() {
    if (sgc_module_ != nullptr) {
        return QVR_NOERROR;
    }
    // Same steps as LoadLib_fg, but without the pause after loading.
    sgc_module_ = load(names_.sgc, "LoadLib_sgc");
    if (sgc_module_ == nullptr) {
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    writelog(LOG_INFO, "Csiso_lib::LoadLib_sgc: Path is: %s%s",
             platform::library_path(sgc_module_).c_str(), "");
    if (!bind_sgc()) {
        writelog(LOG_ERROR, "Csiso_lib::LoadLib_sgc: Loading one of the functions of %s failed",
                 display_name(names_.sgc).c_str());
        FreeLib_sgc();
        return clhs_error(QVR_ERROR_NOT_INITIALIZED);
    }
    writelog(LOG_INFO, "Csiso_lib::LoadLib_sgc: Load Functions of %s done",
             display_name(names_.sgc).c_str());
    return QVR_NOERROR;
}

bool Csiso_lib::bind_fg() {
    platform::LibraryHandle m = fg_module_;
    // Every entry point is bound, so a missing one never leaves others unbound
    // unnoticed; the result is whether all of them were found.
    bool ok = bind(m, "Fg_Init", &Fg_Init);
    ok = bind(m, "Fg_InitEx", &Fg_InitEx) && ok;
    ok = bind(m, "Fg_FreeGrabber", &Fg_FreeGrabber) && ok;
    ok = bind(m, "Fg_getSystemInformation", &Fg_getSystemInformation) && ok;
    ok = bind(m, "Fg_findApplet", &Fg_findApplet) && ok;
    ok = bind(m, "Fg_getSWVersion", &Fg_getSWVersion) && ok;
    ok = bind(m, "Fg_getParameter", &Fg_getParameter) && ok;
    ok = bind(m, "Fg_getParameterWithType", &Fg_getParameterWithType) && ok;
    ok = bind(m, "Fg_setParameter", &Fg_setParameter) && ok;
    ok = bind(m, "Fg_setParameterWithType", &Fg_setParameterWithType) && ok;
    ok = bind(m, "Fg_getParameterIdByName", &Fg_getParameterIdByName) && ok;
    ok = bind(m, "Fg_getParameterProperty", &Fg_getParameterProperty) && ok;
    ok = bind(m, "Fg_AllocMemEx", &Fg_AllocMemEx) && ok;
    ok = bind(m, "Fg_FreeMemEx", &Fg_FreeMemEx) && ok;
    ok = bind(m, "Fg_getParameterEx", &Fg_getParameterEx) && ok;
    ok = bind(m, "Fg_getImagePtrEx", &Fg_getImagePtrEx) && ok;
    ok = bind(m, "Fg_AcquireEx", &Fg_AcquireEx) && ok;
    ok = bind(m, "Fg_stopAcquireEx", &Fg_stopAcquireEx) && ok;
    ok = bind(m, "Fg_setStatusEx", &Fg_setStatusEx) && ok;
    ok = bind(m, "Fg_getImageEx", &Fg_getImageEx) && ok;
    ok = bind(m, "Fg_getStatusEx", &Fg_getStatusEx) && ok;
    return ok;
}

bool Csiso_lib::bind_sgc() {
    platform::LibraryHandle m = sgc_module_;
    // Same tally as bind_fg: each symbol is looked up even after an earlier one is missing.
    bool ok = bind(m, "Sgc_initBoard", &Sgc_initBoard);
    ok = bind(m, "Sgc_initBoardEx", &Sgc_initBoardEx) && ok;
    ok = bind(m, "Sgc_freeBoard", &Sgc_freeBoard) && ok;
    ok = bind(m, "Sgc_getBoardPropertyWithType", &Sgc_getBoardPropertyWithType) && ok;
    ok = bind(m, "Sgc_setBoardPropertyWithType", &Sgc_setBoardPropertyWithType) && ok;
    ok = bind(m, "Sgc_DirectRegisterWriteMem64", &Sgc_DirectRegisterWriteMem64) && ok;
    ok = bind(m, "Sgc_DirectRegisterReadMem64", &Sgc_DirectRegisterReadMem64) && ok;
    return ok;
}

// Called before the handle is freed, so callers that check a pointer for null, as runtime_version
// and find_applet do, see the library as gone.
void Csiso_lib::clear_fg() {
    Fg_Init = nullptr;
    Fg_InitEx = nullptr;
    Fg_FreeGrabber = nullptr;
    Fg_getSystemInformation = nullptr;
    Fg_findApplet = nullptr;
    Fg_getSWVersion = nullptr;
    Fg_getParameter = nullptr;
    Fg_getParameterWithType = nullptr;
    Fg_setParameter = nullptr;
    Fg_setParameterWithType = nullptr;
    Fg_getParameterIdByName = nullptr;
    Fg_getParameterProperty = nullptr;
    Fg_AllocMemEx = nullptr;
    Fg_FreeMemEx = nullptr;
    Fg_getParameterEx = nullptr;
    Fg_getImagePtrEx = nullptr;
    Fg_AcquireEx = nullptr;
    Fg_stopAcquireEx = nullptr;
    Fg_setStatusEx = nullptr;
    Fg_getImageEx = nullptr;
    Fg_getStatusEx = nullptr;
}

void Csiso_lib::clear_sgc() {
    Sgc_initBoard = nullptr;
    Sgc_initBoardEx = nullptr;
    Sgc_freeBoard = nullptr;
    Sgc_getBoardPropertyWithType = nullptr;
    Sgc_setBoardPropertyWithType = nullptr;
    Sgc_DirectRegisterWriteMem64 = nullptr;
    Sgc_DirectRegisterReadMem64 = nullptr;
}

int Csiso_lib::free_until_fails(platform::LibraryHandle* module) {
    int count = 0;
    // Stops at the first failing free or after kMaxFrees calls; for example, a handle whose first
    // free succeeds and whose second fails gives a count of 1. The handle is cleared either way.
    while (count < kMaxFrees && platform::free_library(*module)) {
        ++count;
    }
    *module = nullptr;
    return count;
}

void Csiso_lib::FreeLib_fg() {
    if (fg_module_ == nullptr) {
        return;
    }
    clear_fg();
    const int count = free_until_fails(&fg_module_);
    writelog(LOG_INFO, "Csiso_lib::FreeLib_fg: FreeLibrary %s done %d",
             display_name(names_.fg).c_str(), count);
}

void Csiso_lib::FreeLib_sgc() {
    if (sgc_module_ == nullptr) {
        return;
    }
    clear_sgc();
    const int count = free_until_fails(&sgc_module_);
    writelog(LOG_INFO, "Csiso_lib::FreeLib_sgc: FreeLibrary %s done %d",
             display_name(names_.sgc).c_str(), count);
}

const char* Csiso_lib::runtime_version() {
    // Never returns null, so the result can go straight into a %s format.
    if (Fg_getSWVersion == nullptr) {
        return "";
    }
    const char* text = Fg_getSWVersion();
    return text != nullptr ? text : "";
}

ErrorWord Csiso_lib::find_applet(int board_number, char* buffer, std::size_t size) {
    // Argument checks come before the buffer is touched, so a null or empty buffer is never
    // written.
    if (buffer == nullptr || size == 0 || board_number < 0) {
        return clhs_error(QVR_ERROR_WRONGVALUE);
    }
    // The buffer is emptied first, so it holds an empty text on every failure after this point.
    buffer[0] = '\0';
    if (Fg_findApplet == nullptr) {
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    const int rc = Fg_findApplet(static_cast<unsigned int>(board_number), buffer, size);
    // Forces a terminator even when the runtime filled all size bytes.
    buffer[size - 1] = '\0';
    if (rc != FG_OK) {
        writelog(LOG_ERROR, "Csiso_lib::find_applet: Fg_findApplet(%d) failed with %d",
                 board_number, rc);
        // Discards whatever the failed call wrote, so callers see either a full name or an empty
        // one.
        buffer[0] = '\0';
        return QVR_ERROR_DRIVER_IOFAILURE;
    }
    return QVR_NOERROR;
}

void Csiso_lib::log_file_versions() {
    if (fg_module_ == nullptr) {
        return;
    }
    const std::string path = platform::library_path(fg_module_);
    writelog(LOG_INFO, "Csiso_lib::log_file_versions: Path is: %s%s", path.c_str(), " ");
    // The runtime's root is the folder above its "bin" folder, found without
    // regard to case; the path itself keeps its case (Linux paths are exact).
    std::string lower = path;
    // The change is character for character, so an index in lower is the same index in path:
    // "C:\Rt\Bin\fglib5.dll" becomes "c:/rt/bin/fglib5.dll", cut is 5 and root is "C:\Rt".
    for (char& c : lower) {
        c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const auto cut = lower.find("/bin");
    if (cut == std::string::npos) {
        return;
    }
    const std::string root = path.substr(0, cut);
    // Windows-style names relative to the root; library_file_candidates turns each into the file
    // names it may have on this platform, and the first one that exists is used.
    const char* files[] = {"\\bin\\fglib5.dll", "\\lib\\genicam.dll", "\\bin\\siso_genicam.dll"};
    for (const char* relative : files) {
        // The Linux file behind the Windows name: "<root>/bin/libfglib5.so".
        std::string found;
        for (const std::string& candidate :
             platform::library_file_candidates(root + std::string(relative))) {
            if (platform::file_exists(candidate)) {
                found = candidate;
                break;
            }
        }
        if (found.empty()) {
            continue;
        }
        // A file whose modification time cannot be read is left out of the log, like one that is
        // not found.
        const auto seconds = platform::file_modification_time(found);
        if (!seconds) {
            continue;
        }
        const platform::DateTime t = platform::local_from_epoch(*seconds);
        char when[64];
        // Day first, then month and four-digit year, then the time of day.
        std::snprintf(when, sizeof when, "%02d.%02d.%04d  %02d:%02d:%02d", t.day, t.month, t.year,
                      t.hour, t.minute, t.second);
        // Only the part of the found name below the root is printed, followed by its time.
        writelog(LOG_INFO, "%s:%s%s", found.substr(root.size()).c_str(), " ", when);
    }
}

} // namespace qvr::clhs
