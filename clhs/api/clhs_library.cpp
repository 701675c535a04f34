#include "clhs/api/clhs_library.h"

#include "clhs/api/camera_open.h"

#include <atomic>
#include <new>
#include <string>

#include "platform/clock.h"
#include "platform/file.h"

namespace qvr::clhs {
namespace {

// A parameter file is a few hundred bytes; anything beyond this is not one.
constexpr std::uint64_t kMaxParamFileSize = 16u * 1024u * 1024u;

// Trivially destructible on purpose: the detach at process exit runs after
// the static objects of the library are gone.
ClhsLibrary* g_library = nullptr;

std::atomic_ref<std::uint32_t> dll_opened(QVRCLCommonInfo* info) {
    return std::atomic_ref<std::uint32_t>(info->DWDllOpened);
}

} // namespace

ClhsLibrary::~ClhsLibrary() {
    detach();
}

ParamValues ClhsLibrary::params() const {
    std::lock_guard<std::mutex> hold(params_lock_);
    return params_;
}

ErrorWord ClhsLibrary::attach(const void* module_address, Cclhs_backends* backends) {
    frequency_ = platform::performance_frequency();
    module_address_ = module_address;
    dc_ = backends != nullptr ? std::make_unique<Cclhs_shmem>(general_bits_, *backends, *waits_)
                              : std::make_unique<Cclhs_shmem>(general_bits_, *waits_);

    // Attaching and filling are one step: a second process never sees the
    // block half filled, and finds the names the first one composed.
    info_block_ = open_shared_info();
    if (!info_block_.valid()) {
        dc_.reset();
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    info_ = static_cast<QVRCLCommonInfo*>(info_block_.data());

    log_.get_logparam(info_->param_file_name);
    log_.set_loginfo(kModuleName, kLibraryVersion, kLibraryDescription, __DATE__);
    log_.init_logging(kModuleName);
    log_.log_print(LOG_INFO, 0, "DLL PROCESS_ATTACH");
    const std::uint32_t level = log_.get_logbits() | LOG_ERROR | LOG_INFO;
    log_.set_logbits(level);
    log_.log_print(LOG_INFO, 0, "Current loglevel 0x%x", level);
    const std::uint32_t class_level = log_.file_open() ? level : 0;
    log_.log_print(LOG_INFO, 0, "Current loglevel in classes 0x%0x", class_level);
    dc_->set_log(&log_, class_level);

    get_param_file(nullptr);
    entries_.clear();

    // No 2 ms system timer period to ask for here: Linux timers and sleeps
    // already have sub-millisecond resolution, so nothing is obtained and
    // nothing is given back at detach.

    dll_opened_at_attach_ = dll_opened(info_).fetch_add(1);
    log_.log_print(LOG_INFO, 0, "PROCESS ATTACH %s DWDllOpened %d", kSharedInfoName,
                   static_cast<int>(dll_opened_at_attach_ + 1));
    return QVR_NOERROR;
}

void ClhsLibrary::set_bufferentry_count(std::int32_t count) {
    std::lock_guard<std::mutex> hold(params_lock_);
    params_.bufferentry_count = count;
}

void ClhsLibrary::detach() {
    if (info_ == nullptr)
        return;
    const std::uint32_t now = dll_opened(info_).fetch_sub(1) - 1;
    log_.log_print(LOG_INFO, 0, "PROCESS DETACH %s DWDllOpened %d", kSharedInfoName,
                   static_cast<int>(now));
    // Every camera this process still has open is closed as its last
    // Close_Cam would close it, whatever other processes did meanwhile: the
    // entries are this process's alone, and a camera left marked open could
    // not be opened by anyone afterwards.
    {
        std::lock_guard<platform::CriticalSection> hold(entries_.lock());
        for (int i = 0; i < kDriverEntryCount; ++i)
            if (entries_.at(i).handle != 0)
                close_camera_entry(*this, entries_.at(i));
    }
    log_.exit_logging();
    dc_.reset();
    info_ = nullptr;
    info_block_.close();
}

ErrorWord ClhsLibrary::get_param_file(transferpar* transfer) {
    const std::string path = info_ != nullptr ? info_->param_file_name : "";
    platform::File file = platform::File::open_read_shared(path);
    if (!file.valid()) {
        log_.log_print(LOG_INFO, 0, "get_param_file: open file %s failed", path.c_str());
        return QVR_ERROR_PARAMFILE_FILEACCESS;
    }
    log_.log_print(LOG_INFO, 0, "parameter file found clhs_par 0x%x", 1u);
    const auto size = file.size();
    if (!size) {
        log_.log_print(LOG_INFO, 0, "get_param_file: read file %s failed", path.c_str());
        return QVR_ERROR_PARAMFILE_FILEACCESS;
    }
    if (*size > kMaxParamFileSize) {
        log_.log_print(LOG_INFO, 0, "get_param_file: allocate buffer failed");
        return QVR_ERROR_PARAMFILE_NOMEMORY;
    }
    std::string raw(static_cast<std::size_t>(*size), '\0');
    if (!file.read_exact(raw.data(), raw.size())) {
        log_.log_print(LOG_INFO, 0, "get_param_file: read file %s failed", path.c_str());
        return QVR_ERROR_PARAMFILE_FILEACCESS;
    }
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> hold(params_lock_);
        std::uint32_t bits = general_bits_.load();
        lines = apply_param_text(ParamText(raw), params_, bits, transfer);
        general_bits_.store(bits);
    }
    for (const std::string& line : lines)
        log_.log_print(LOG_INFO, 0, "%s", line.c_str());
    return QVR_NOERROR;
}

ClhsLibrary* clhs_library() {
    return g_library;
}

void clhs_process_attach(const void* module_address) {
    if (g_library != nullptr)
        return;
    auto* library = new (std::nothrow) ClhsLibrary();
    if (library == nullptr)
        return;
    if (library->attach(module_address) != QVR_NOERROR) {
        delete library;
        return;
    }
    g_library = library;
}

void clhs_process_detach() {
    ClhsLibrary* library = g_library;
    g_library = nullptr;
    delete library; // its destructor detaches
}

} // namespace qvr::clhs
