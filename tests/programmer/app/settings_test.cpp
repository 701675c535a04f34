/*
 * Checks how window positions are read from and written to a SettingsStore backed by an INI file
 * in a temporary folder. It also checks how stored values are tested against a VirtualScreen, how
 * the default place is fitted to a screen, and how the reported screen can be replaced. The
 * fixture gives each test a fresh store and a 1920x1080 screen. The last argument of
 * ReadWinPosition decides whether corrected values are written back to the store.
 */
#include "programmer/app/ProgSettings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/process.h"
#include "platform/settings.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
using namespace qvr;
using platform::SettingsStatus;
using platform::SettingsStore;

namespace {

class WinPositionTest : public ::testing::Test {
protected:
    void SetUp() override { store_ = SettingsStore((dir_ / "settings.ini").string()); }

    // Reads a stored DWORD under the given sub-key. The 0xDEADBEEF start value makes a failed read
    // stand out, and a failure is reported with the value's name.
    std::uint32_t Stored(const char* sub, const char* name) {
        std::uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(store_.read_dword(ProgSettingsKey(sub), name, v), SettingsStatus::Ok) << name;
        return v;
    }

    test_support::TempFolder folder_{"qvr-settings"};
    fs::path dir_ = folder_.path();
    SettingsStore store_;
    const VirtualScreen screen_{0, 0, 1920, 1080};
};

TEST_F(WinPositionTest, FirstReadCreatesTheKeysAndGivesDefaults) {
    const WinPosition pos = ReadWinPosition(store_, kProgDlgKey, screen_, false);
    EXPECT_EQ(pos.left, 100);
    EXPECT_EQ(pos.top, 100);
    EXPECT_EQ(store_.key_exists("Software\\QVR\\Prog-Utility\\qvr.public"), SettingsStatus::Ok);
    EXPECT_EQ(store_.key_exists("Software\\QVR\\Prog-Utility\\qvr.public\\ProgDlg"),
              SettingsStatus::Ok);
    // Nothing was written for missing values.
    std::uint32_t v = 0;
    // Missing rather than Ok shows that the first read created the keys but stored nothing for the
    // defaults it returned.
    EXPECT_EQ(store_.read_dword(ProgSettingsKey(kProgDlgKey), kWinLeftValue, v),
              SettingsStatus::Missing);
}

TEST_F(WinPositionTest, WrittenPositionsAreReadBack) {
    ReadWinPosition(store_, kProgAppKey, screen_, true);
    ASSERT_TRUE(WriteWinPosition(store_, kProgAppKey, {250, 300}));
    const WinPosition pos = ReadWinPosition(store_, kProgAppKey, screen_, true);
    EXPECT_EQ(pos.left, 250);
    EXPECT_EQ(pos.top, 300);
    // The two sub-keys are separate.
    EXPECT_EQ(ReadWinPosition(store_, kProgDlgKey, screen_, false).left, 100);
}

// With a screen width of 1920, the highest accepted left is 1920 - 100 = 1820. So 1821 and 5000
// fall back to 100, and so does the negative -5, while 0 and 1820 are kept.
TEST_F(WinPositionTest, OffScreenValuesAreCorrectedAndWrittenBackByTheSession) {
    struct Case {
        std::int32_t stored;
        std::int32_t expected;
    } cases[] = {
        {-5, 100}, {1821, 100}, {1820, 1820}, {0, 0}, {5000, 100},
    };
    for (const Case& c : cases) {
        // The signed value is stored as its unsigned bit pattern, so -5 comes back as -5 once it
        // is cast to int32 again.
        ASSERT_EQ(store_.write_dword(ProgSettingsKey(kProgAppKey), kWinLeftValue,
                                     static_cast<std::uint32_t>(c.stored)),
                  SettingsStatus::Ok);
        ASSERT_EQ(store_.write_dword(ProgSettingsKey(kProgAppKey), kWinTopValue, 50),
                  SettingsStatus::Ok);
        // The dialog only reads ...
        EXPECT_EQ(ReadWinPosition(store_, kProgAppKey, screen_, false).left, c.expected)
            << c.stored;
        // Reading with false returned the corrected value but left the stored one untouched.
        EXPECT_EQ(static_cast<std::int32_t>(Stored(kProgAppKey, kWinLeftValue)), c.stored);
        // ... the session writes the correction back at once.
        const WinPosition pos = ReadWinPosition(store_, kProgAppKey, screen_, true);
        EXPECT_EQ(pos.left, c.expected) << c.stored;
        EXPECT_EQ(pos.top, 50);
        EXPECT_EQ(static_cast<std::int32_t>(Stored(kProgAppKey, kWinLeftValue)), c.expected);
    }
}

// The limits follow the screen's extent, not its right edge. With width 3200 and height 1200, a
// left up to 3100 and a top up to 1100 are kept, although left + width is only 1920. The top must
// also be at least the screen's top of 200.
TEST_F(WinPositionTest, TopIsCheckedAgainstTheScreenHeightAndEdge) {
    // A screen that starts left of and above the primary one.
    const VirtualScreen wide{-1280, 200, 3200, 1200};
    struct Case {
        std::int32_t left, top;
        std::int32_t expected_left, expected_top;
    } cases[] = {
        {3000, 1000, 3000, 1000},
        {3101, 1101, 100, 100}, // beyond extent - 100
        {10, 150, 10, 100},     // top above the screen's top edge
        {-20, 250, 100, 250},   // negative stays refused even on a screen left of 0
    };
    for (const Case& c : cases) {
        store_.write_dword(ProgSettingsKey(kProgDlgKey), kWinLeftValue,
                           static_cast<std::uint32_t>(c.left));
        store_.write_dword(ProgSettingsKey(kProgDlgKey), kWinTopValue,
                           static_cast<std::uint32_t>(c.top));
        const WinPosition pos = ReadWinPosition(store_, kProgDlgKey, wide, false);
        EXPECT_EQ(pos.left, c.expected_left) << c.left;
        EXPECT_EQ(pos.top, c.expected_top) << c.top;
    }
}

TEST_F(WinPositionTest, TextValuesAreIgnored) {
    const std::string key = ProgSettingsKey(kProgDlgKey);
    ASSERT_EQ(store_.write_string(key, kWinLeftValue, "300"), SettingsStatus::Ok);
    ASSERT_EQ(store_.write_dword(key, kWinTopValue, 400), SettingsStatus::Ok);
    // Even with write-back on, a left stored as text yields the default 100 and the text stays as
    // it was, while the DWORD top of 400 is used.
    const WinPosition pos = ReadWinPosition(store_, kProgDlgKey, screen_, true);
    EXPECT_EQ(pos.left, 100);
    EXPECT_EQ(pos.top, 400);
    std::string text;
    EXPECT_EQ(store_.read_string(key, kWinLeftValue, text), SettingsStatus::Ok);
    EXPECT_EQ(text, "300");
}

TEST_F(WinPositionTest, UnusableStoreKeepsDefaultsSilently) {
    // The store's file would have to live below a regular file.
    std::FILE* f = std::fopen((dir_ / "plain").string().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // A store file below a regular file cannot be created. So reading keeps 100,100 without
    // failing, and writing returns false.
    SettingsStore broken((dir_ / "plain" / "settings.ini").string());
    const WinPosition pos = ReadWinPosition(broken, kProgDlgKey, screen_, true);
    EXPECT_EQ(pos.left, 100);
    EXPECT_EQ(pos.top, 100);
    EXPECT_FALSE(WriteWinPosition(broken, kProgDlgKey, {1, 2}));
}

// Wider windows move left to area.left + area.width - width, for example 1024 - 927 = 97 or -1024
// + 1000 - 927 = -951. They never go past area.left, so 800 - 927 clamps to 0. A low screen gives
// a top of 200 - 130 = 70. The place 300,250 is returned unchanged, though it would not fit.
TEST(WinPositionFit, DefaultPlaceKeepsTheWindowOnTheScreen) {
    struct Case {
        const char* name;
        WinPosition pos;
        VirtualScreen area;
        std::int32_t width, height;
        WinPosition expect;
    } cases[] = {
        {"fits", {100, 100}, {0, 0, 1920, 1080}, 927, 130, {100, 100}},
        {"narrow screen", {100, 100}, {0, 0, 1024, 768}, 927, 130, {97, 100}},
        {"low screen", {100, 100}, {0, 0, 1024, 200}, 900, 130, {100, 70}},
        {"too wide for any place", {100, 100}, {0, 0, 800, 600}, 927, 130, {0, 100}},
        {"area beside another screen", {100, 100}, {-1024, 40, 1000, 700}, 927, 130, {-951, 100}},
        {"stored places stay", {300, 250}, {0, 0, 1024, 300}, 927, 130, {300, 250}},
    };
    for (const Case& c : cases) {
        const WinPosition got = FitDefaultWinPosition(c.pos, c.area, c.width, c.height);
        EXPECT_EQ(got.left, c.expect.left) << c.name;
        EXPECT_EQ(got.top, c.expect.top) << c.name;
    }
}

TEST(VirtualScreenTest, TheDialogCanReportTheRealScreen) {
    const VirtualScreen before = GetVirtualScreen();
    EXPECT_EQ(before.width, 1920);
    EXPECT_EQ(before.height, 1080);
    SetVirtualScreen({-100, -50, 3840, 2160});
    const VirtualScreen now = GetVirtualScreen();
    EXPECT_EQ(now.left, -100);
    EXPECT_EQ(now.top, -50);
    EXPECT_EQ(now.width, 3840);
    EXPECT_EQ(now.height, 2160);
    // Restoring the earlier screen puts back the 1920x1080 that was reported before, so later
    // tests see it too.
    SetVirtualScreen(before);
}

} // namespace
