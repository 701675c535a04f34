// The information block "JOV_CLHS" that every process with the library loaded
// shares: how many processes have it loaded, which camera numbers are open in
// any of them, and the file names the first process composed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/shared_memory.h"

namespace qvr::clhs {

inline constexpr const char* kSharedInfoName = "JOV_CLHS";
inline constexpr std::size_t kSharedInfoSize = 868;
inline constexpr std::uint8_t kCameraNotOpen = 0xFF;
inline constexpr const char* kModuleName = "jov_clhs";
inline constexpr const char* kParamFileName = "jov_clhs_param";

struct QVRCLCommonInfo {
    std::uint32_t DWDllOpened;       // processes with the library loaded (atomic updates)
    std::uint8_t DWDllcameranum[64]; // 0xFF = not open anywhere, else the number itself
    char log_file_name[260];         // <base>/jov_clhs.log
    char param_file_name[260];       // <base>/jov_clhs_param.ini
    char base_folder[260];           // common application data folder + "/qvr"
    std::uint8_t unused[20];
};
static_assert(sizeof(QVRCLCommonInfo) == kSharedInfoSize);
static_assert(offsetof(QVRCLCommonInfo, DWDllcameranum) == 4);
static_assert(offsetof(QVRCLCommonInfo, log_file_name) == 68);
static_assert(offsetof(QVRCLCommonInfo, param_file_name) == 328);
static_assert(offsetof(QVRCLCommonInfo, base_folder) == 588);
static_assert(offsetof(QVRCLCommonInfo, unused) == 848);

// Fills a new block: no camera open, the base folder (created when missing)
// and the two file names. Paths use '/' where the Windows names had '\'.
void fill_shared_info(QVRCLCommonInfo& info);

// Opens the block, or creates and fills it when no process holds it.
platform::SharedMemory open_shared_info();

} // namespace qvr::clhs
