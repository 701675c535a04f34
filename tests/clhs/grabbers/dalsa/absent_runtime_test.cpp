// A machine without the Sapera runtime: a program with the DALSA back-end
// (and no search path of its own) starts, finds the runtime missing, and
// refuses only its DALSA boards; libjov_clhs.so loads beside it. With the two
// runtime files next to it, the same program binds them.
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qvr::test {
namespace {

constexpr int kRuntimeMissing = 20;
constexpr int kRuntimeBound = 21;

struct Layout {
    const char* name;
    bool class_library;
    bool corapi;
    int exit_code;
};

TEST(DalsaWithoutRuntime, BoardsAreUnavailableAndTheLibraryStillLoads) {
    const Layout layouts[] = {
        {"neither file", false, false, kRuntimeMissing},
        {"class library only", true, false, kRuntimeMissing},
        {"corapi only", false, true, kRuntimeMissing},
        {"both files", true, true, kRuntimeBound},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        test_support::TempFolder root("dalsa-absent");
        const std::string bin = root.file("bin");
        const std::string lib = root.file("lib");
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(lib);
        const auto copy_into = [](const std::string& file, const std::string& folder) {
            std::filesystem::copy_file(
                file, platform::join_path(folder, std::filesystem::path(file).filename().string()));
        };
        copy_into(QVR_ABSENT_PEER_FILE, bin);
        copy_into(QVR_CLHS_LIBRARY_FILE, lib);
        if (l.class_library) {
            copy_into(QVR_SAPERA_CLASS_FILE, lib);
        }
        if (l.corapi) {
            copy_into(QVR_SAPERA_CORAPI_FILE, lib);
        }
        const std::string peer = platform::join_path(
            bin, std::filesystem::path(QVR_ABSENT_PEER_FILE).filename().string());
        platform::ChildProcess p = platform::ChildProcess::start(
            peer, {"absent", "jov_clhs.dll"},
            {{"LD_LIBRARY_PATH", ""}, {"QVR_COMMON_APPDATA", root.file("appdata")}});
        ASSERT_TRUE(p.valid());
        int code = -1;
        ASSERT_TRUE(p.wait(60000, &code));
        EXPECT_EQ(code, l.exit_code);
    }
}

} // namespace
} // namespace qvr::test
