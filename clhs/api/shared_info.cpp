/*
 * Composes the contents of the information block that processes share, and opens that block.
 * open_shared_info passes fill_shared_info to the shared memory layer as the initializer for a
 * newly created block.
 */
#include "clhs/api/shared_info.h"

#include <algorithm>
#include <cstring>

#include "platform/folders.h"

namespace qvr::clhs {
namespace {

// Copies a text into a fixed field, cut to fit with its terminating zero.
template <std::size_t N> void copy_text(char (&field)[N], const std::string& text) {
    // Overlong text is cut. For example, a 300-character path in a 260-byte field keeps 259
    // characters plus the zero.
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

} // namespace

void fill_shared_info(QVRCLCommonInfo& info) {
    // Zeroes everything before unused, the process count included. The unused bytes are left as
    // they are.
    std::memset(&info, 0, offsetof(QVRCLCommonInfo, unused));
    // One byte per camera number, so each of the 64 entries becomes 0xFF.
    std::memset(info.DWDllcameranum, kCameraNotOpen, sizeof info.DWDllcameranum);
    const std::string base = platform::join_path(platform::common_appdata_folder(), "qvr");
    platform::create_folders(base);
    copy_text(info.base_folder, base);
    copy_text(info.log_file_name, base + "/" + kModuleName + ".log");
    copy_text(info.param_file_name, base + "/" + kParamFileName + ".ini");
}

platform::SharedMemory open_shared_info() {
    return platform::SharedMemory::open_or_create(kSharedInfoName, kSharedInfoSize, [](void* view) {
        fill_shared_info(*static_cast<QVRCLCommonInfo*>(view));
    });
}

} // namespace qvr::clhs
