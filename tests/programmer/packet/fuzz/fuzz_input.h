// Shared by the fuzz targets: the readers take file names, so every input
// is written to a temporary file of the reader's extension first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/folders.h"
#include "platform/process.h"

namespace qvr::fuzz {

/// Writes the input to this process's scratch file with the given extension.
inline std::string input_file(const std::uint8_t* data, std::size_t size, const std::string& extension) {
    static const std::string base = platform::join_path(
        platform::temp_folder(), "qvr_fuzz_" + std::to_string(platform::current_process_id()) + "_input");
    const std::string path = base + extension;
    std::error_code ec;
    std::filesystem::remove(path, ec);  // a fresh file is cheaper than truncating one
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

}  // namespace qvr::fuzz
