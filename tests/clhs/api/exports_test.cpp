// The command and transfer parameter exports of the shared library, loaded
// by name: they reach the library's transport, not a stand-in.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "common/qvr_error.h"
#include "platform/folders.h"
#include "platform/library.h"
#include "platform/process.h"
#include "tests/support/temp_folder.h"

namespace qvr::test {
namespace {

// Calls each export with a handle no camera was opened with. It checks the returned words and the
// log lines the library writes.
TEST(CommandExports, AnswerWithTheTransportsWords) {
    test_support::TempFolder appdata("clhs-exports");
    // The test later reads the library's log from `<appdata>/qvr`, so the folder and file are set
    // up before the library is loaded.
    ASSERT_TRUE(platform::set_env("QVR_COMMON_APPDATA", appdata.path()));
    const std::string base = appdata.path() + "/qvr";
    ASSERT_TRUE(platform::create_folders(base));
    std::ofstream(base + "/jov_clhs.log").flush();

    // Loaded by name through the platform's library search.
    platform::SharedLibrary lib = platform::SharedLibrary::load("jov_clhs.dll");
    ASSERT_TRUE(lib.valid());
    // Each export is looked up with the signature it is called with here. A missing one fails the
    // check after the lookups.
    auto command =
        lib.function<std::uint32_t (*)(void*, void*, std::uint32_t, void*, std::uint32_t)>(
            "Control_Command");
    auto timeouts =
        lib.function<std::uint32_t (*)(void*, const std::uint32_t*, std::uint32_t)>("Set_Timeouts");
    auto get_transfer =
        lib.function<std::uint32_t (*)(void*, void*, std::uint32_t)>("Get_Transfer_Parameters");
    auto set_transfer = lib.function<std::uint32_t (*)(void*, const void*, std::uint32_t)>(
        "Set_Transfer_Parameters");
    auto camera_error = lib.function<std::uint32_t (*)()>("Get_Camera_Error");
    ASSERT_TRUE(command && timeouts && get_transfer && set_transfer && camera_error);

    // The request is five bytes. Passing size 4 is refused as a wrong size (0xA0332001, logged
    // "wrongvalue size_in 4"). Passing size 5 gets past that check, and the unknown handle then
    // gives 0x80332006 ("No entry found").
    std::uint8_t request[5] = {0x10, 0x01, 5, 0, 0};
    std::uint8_t answer[23] = {};
    void* unknown = reinterpret_cast<void*>(0x1005);
    EXPECT_EQ(command(unknown, request, 4, answer, 23), 0xA0332001u);
    EXPECT_EQ(command(unknown, request, 5, answer, 23), 0x80332006u);
    const std::uint32_t values[3] = {1, 2, 3};
    // Three 32-bit values make 12 bytes.
    EXPECT_EQ(timeouts(unknown, values, 12), 0x80332006u);
    std::uint32_t block[2] = {0, 0};
    EXPECT_EQ(get_transfer(unknown, block, 8), 0x80332006u);
    EXPECT_EQ(set_transfer(unknown, block, 8), 0x80332006u);
    EXPECT_EQ(camera_error(), 0u);
    // The library is released before its log is read.
    lib.reset();

    std::ifstream in(base + "/jov_clhs.log", std::ios::binary);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("Control_Command: wrongvalue size_in 4"), std::string::npos);
    EXPECT_NE(log.str().find("Control_Command: No entry found"), std::string::npos);
    EXPECT_NE(log.str().find("Set_Timeouts: No entry found"), std::string::npos);
    // No export answered that it is missing from the build, so each call reached the transport.
    EXPECT_EQ(log.str().find("not available in this build"), std::string::npos);
}

} // namespace
} // namespace qvr::test
