// What the library holds per process: its log, its device-control object, the
// shared information block, the driver entry table, the parameter file values
// and the option word. Made when a process loads the library (attach) and
// destroyed when it unloads it (detach); the exports reach it through
// clhs_library().
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "clhs/api/driver_entry.h"
#include "clhs/api/param_file.h"
#include "clhs/api/shared_info.h"
#include "clhs/discovery/Cclhs_shmem.h"
#include "clhs/log/clhs_log.h"
#include "common/qvr_error.h"
#include "common/waits.h"
#include "platform/shared_memory.h"

namespace qvr::clhs {

inline constexpr const char* kLibraryVersion = "1,14,0,294";
inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 14;
inline constexpr int kVersionPatch = 0;
inline constexpr int kVersionBuild = 294;
inline constexpr const char* kLibraryDescription = "Interface to CLHS grabber (64bit)";

// general_bits used by the frame and the open.
inline constexpr std::uint32_t CLHS_MGR_PROC_START = 0x00200000;
inline constexpr std::uint32_t KAYA_CHANNEL_MERGED = 0x02000000;

class ClhsLibrary {
public:
    ClhsLibrary() = default;
    ~ClhsLibrary();
    ClhsLibrary(const ClhsLibrary&) = delete;
    ClhsLibrary& operator=(const ClhsLibrary&) = delete;

    // Process attach, in order: counter frequency and module, device-control
    // object, shared information block (a failure here fails the attach),
    // log, parameter file, driver entries, DWDllOpened. 0, or the word that
    // made the attach fail. The device-control object reaches the machine
    // and the vendor back-ends through `backends` when one is handed in
    // (borrowed; it must outlive the detach), else through the library's own.
    ErrorWord attach(const void* module_address, Cclhs_backends* backends = nullptr);
    // Process detach: the reverse. Safe to call once after any attach.
    void detach();
    bool attached() const { return info_ != nullptr; }

    // Reads the parameter file named in the shared block; with `transfer`
    // also DataFormat and Transmit. 0xA00A3004 when the file cannot be opened
    // or read, 0xA00A3003 when it is too large to hold; the values stay then.
    ErrorWord get_param_file(transferpar* transfer);

    Cclhs_log& log() { return log_; }
    Cclhs_shmem* dc() { return dc_.get(); }
    QVRCLCommonInfo* info() { return info_; }
    // The base folder of the shared info block (empty before the attach).
    std::string_view base_folder() const {
        if (info_ == nullptr)
            return {};
        return std::string_view(info_->base_folder,
                                strnlen(info_->base_folder, sizeof info_->base_folder));
    }
    DriverEntryTable& entries() { return entries_; }
    std::atomic<std::uint32_t>& general_bits() { return general_bits_; }
    std::atomic<std::uint32_t>& last_camera_error() { return last_camera_error_; }
    ParamValues params() const;
    // BUFFERENTRY_COUNT from now on (the open falls back to the default when
    // the count it read cannot be allocated).
    void set_bufferentry_count(std::int32_t count);
    std::uint32_t dll_opened_at_attach() const { return dll_opened_at_attach_; }
    std::uint64_t counter_frequency() const { return frequency_; }
    // The address the library was loaded with (any address inside it); none
    // when the frame is not part of a loaded library.
    const void* module_address() const { return module_address_; }

    // How the opening and closing of cameras pause and wait (the manager's
    // ready polls, the driver threads' fixed pauses): the real clock unless a
    // test hands in another before the first open. It must outlive every
    // open camera.
    Waits& waits() const { return *waits_; }
    void set_waits(Waits& waits) { waits_ = &waits; }

private:
    Cclhs_log log_;
    std::unique_ptr<Cclhs_shmem> dc_;
    platform::SharedMemory info_block_;
    QVRCLCommonInfo* info_ = nullptr;
    DriverEntryTable entries_;
    std::atomic<std::uint32_t> general_bits_{0};
    std::atomic<std::uint32_t> last_camera_error_{0};
    mutable std::mutex params_lock_;
    ParamValues params_;
    const void* module_address_ = nullptr;
    Waits* waits_ = &real_waits();
    std::uint64_t frequency_ = 0;
    std::uint32_t dll_opened_at_attach_ = 0;
};

// The library of this process: made by the load, gone after the unload.
// None when the attach failed (every export then answers
// QVR_ERROR_DRIVER_NODRIVER).
ClhsLibrary* clhs_library();
// Load and unload of the shared library (the ELF constructor and destructor).
void clhs_process_attach(const void* module_address);
void clhs_process_detach();

} // namespace qvr::clhs
