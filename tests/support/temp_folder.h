// A folder of a test's own below the temporary folder, removed afterwards.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/folders.h"
#include "platform/process.h"

namespace qvr::test_support {

class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "qvr-test") {
        // The static counter and the process id give each folder made in one process its own name,
        // so two TempFolders with the same prefix never share a path; e.g. the third folder of
        // process 4711 with the default prefix is "qvr-test-4711-2".
        static std::atomic<int> counter{0};
        path_ = platform::join_path(platform::temp_folder(),
                                    prefix + "-" + std::to_string(platform::current_process_id()) +
                                        "-" + std::to_string(counter++));
        std::error_code ec;
        // A folder left under that name by an earlier process with the same id is emptied first;
        // both calls report into ec, which is ignored, so neither throws.
        std::filesystem::remove_all(path_, ec);
        std::filesystem::create_directories(path_, ec);
    }
    // Every file a test wrote into the folder goes with it.
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return platform::join_path(path_, name); }

private:
    std::string path_;
};

} // namespace qvr::test_support
