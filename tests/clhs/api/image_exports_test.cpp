// The image exports of the loaded library reach the buffer queue: their own
// argument checks and their answer for a handle no camera has.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "common/number.h"
#include "platform/app_event.h"
#include "platform/library.h"
#include "platform/process.h"
#include "tests/support/temp_folder.h"

namespace qvr::clhs {
namespace {

using SetImageBuffer = std::uint32_t (*)(void*, void*, std::uint32_t, std::uint32_t, std::uint32_t,
                                         std::uint32_t, void*, std::uint32_t, std::uint32_t*);
using GetImageQueued = std::uint32_t (*)(void*, std::uint32_t, std::uint32_t, std::uint32_t,
                                         std::uint32_t, std::uint32_t, void*, std::uint32_t);
using CancelImages = std::uint32_t (*)(void*);
using GetPendingBuffer = std::uint32_t (*)(void*, std::int32_t*);
using SetImageParameters = std::uint32_t (*)(void*, const void*, std::uint32_t);

// Open descriptors of this process numbered 1000 and up: where the library
// puts the duplicates of the application events it has checked.
int high_descriptors() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const auto number = parse_uint(entry.path().filename().string());
        n += number && *number >= 1000 ? 1 : 0;
    }
    return n;
}

TEST(ImageExports, AnswerFromTheBufferQueue) {
    test_support::TempFolder appdata{"clhs-image-exports"};
    ASSERT_TRUE(platform::set_env("QVR_COMMON_APPDATA", appdata.path()));
    platform::SharedLibrary lib = platform::SharedLibrary::load("jov_clhs.dll");
    ASSERT_TRUE(lib.valid());
    auto set_buffer = lib.function<SetImageBuffer>("Set_Image_Buffer");
    auto grab = lib.function<GetImageQueued>("Get_Image_Queued");
    auto cancel = lib.function<CancelImages>("Cancel_Images");
    auto pending = lib.function<GetPendingBuffer>("Get_Pending_Buffer");
    auto set_size = lib.function<SetImageParameters>("Set_Image_Parameters");
    ASSERT_TRUE(set_buffer && grab && cancel && pending && set_size);

    void* nobody = reinterpret_cast<void*>(std::uintptr_t{0x1234});
    platform::AppEvent event = platform::AppEvent::create();
    std::uint32_t status = 0;
    std::uint8_t buffer[64] = {};
    std::int32_t count = -1;
    const std::uint32_t size[2] = {4, 4};
    // Checked before the camera is looked for.
    EXPECT_EQ(set_buffer(nobody, nullptr, 0, 0, 0, 0, buffer, sizeof buffer, &status), 0xA0332001u);
    EXPECT_EQ(set_buffer(nobody, event.handle(), 0, 1, 2, 0, buffer, sizeof buffer, &status),
              0xA0332001u);
    // No camera has this handle.
    EXPECT_EQ(set_buffer(nobody, event.handle(), 0, 0, 0, 0, buffer, sizeof buffer, &status),
              0x80332006u);
    EXPECT_EQ(grab(nobody, 10, 0, 0, 0, 0, buffer, sizeof buffer), 0x80332006u);
    EXPECT_EQ(cancel(nobody), 0x80332006u);
    EXPECT_EQ(pending(nobody, &count), 0x80332006u);
    EXPECT_EQ(set_size(nobody, size, sizeof size), 0x80332006u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(count, -1);

    // The library keeps its own duplicate of an application's event once it
    // has checked it; unloading the library gives it back.
    EXPECT_GE(high_descriptors(), 1);
    lib.reset();
    EXPECT_EQ(high_descriptors(), 0);
}

} // namespace
} // namespace qvr::clhs
