/*
 * Tests a settings store that keeps 32-bit numbers and strings under backslash-separated keys in
 * one text file, found by an explicit path or through environment variables. The SettingsTest
 * fixture gives each test a fresh temporary folder and points file_ at a qvr subfolder that does
 * not exist yet, so writes must also create that folder. The tests check the returned
 * SettingsStatus for reads, writes, key operations and I/O failures, the round-trip of awkward
 * text, the parsing of damaged files, and use by several processes. The process tests start a
 * helper that performs one settings write, either under a shell with a file size limit or
 * alongside other writers.
 */
#include "platform/settings.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "tests/support/temp_folder.h"

namespace p = qvr::platform;
using S = p::SettingsStatus;

namespace {

// A backslash-separated chain of key names. Parent keys such as Software\QVR exist only through
// this sub-key.
constexpr const char* kKey = "Software\\QVR\\Prog-Utility\\qvr.public\\ProgDlg";

class SettingsTest : public ::testing::Test {
protected:
    // The qvr folder is left uncreated so that the first write has to make it.
    void SetUp() override { file_ = p::join_path(root_, "qvr/settings.ini"); }

    // Sorted names in the settings file's folder. Comparing two snapshots shows whether a write
    // left any extra file behind.
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(p::parent_folder(file_))) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs the helper through /bin/sh so that ulimit can cap the size of files it writes at 2
    // blocks. With survive set, XFSZ is ignored, and since an ignored signal stays ignored across
    // exec, an oversized write fails instead of killing the helper. ulimit -c 0 stops a killed
    // helper from leaving a core file in the folder. In sh -c, the argument after the script
    // becomes $0 and the rest become $@, so exec runs the helper with settings-write, the file,
    // kKey, the value name Big and value_size.
    int run_helper_with_size_limit(const std::string& value_size, bool survive) {
        const std::vector<std::string> args = {
            "-c",
            std::string(survive ? "trap '' XFSZ; " : "") +
                "ulimit -c 0 && ulimit -f 2 && exec \"$0\" \"$@\"",
            p::executable_dir() + "/platform_helper_core_child",
            "settings-write",
            file_,
            kKey,
            "Big",
            value_size};
        // Returns -1 if the shell could not start or did not finish within the 20000 wait limit;
        // otherwise returns its exit code.
        auto child = p::ChildProcess::start("/bin/sh", args);
        int code = -1;
        if (!child.valid() || !child.wait(20000, &code)) {
            return -1;
        }
        return code;
    }

    // folder_ is declared before root_, so it is constructed first and root_ can take its path;
    // swapping the two would read an unbuilt object.
    qvr::test_support::TempFolder folder_{"qvr_settings_test"};
    const std::string root_ = folder_.path();
    std::string file_;
};

} // namespace

// QVR_SETTINGS_FILE wins when set; otherwise the path is XDG_CONFIG_HOME followed by
// qvr/settings.ini. Both old values are put back afterwards, or unset if they were absent.
TEST_F(SettingsTest, DefaultFileFollowsEnvironment) {
    const auto old_file = p::get_env("QVR_SETTINGS_FILE");
    const auto old_xdg = p::get_env("XDG_CONFIG_HOME");
    p::unset_env("QVR_SETTINGS_FILE");
    p::set_env("XDG_CONFIG_HOME", "/x/cfg");
    EXPECT_EQ(p::SettingsStore::default_file_path(), "/x/cfg/qvr/settings.ini");
    p::set_env("QVR_SETTINGS_FILE", file_);
    EXPECT_EQ(p::SettingsStore().file_path(), file_);
    old_file ? p::set_env("QVR_SETTINGS_FILE", *old_file) : p::unset_env("QVR_SETTINGS_FILE");
    old_xdg ? p::set_env("XDG_CONFIG_HOME", *old_xdg) : p::unset_env("XDG_CONFIG_HOME");
}

TEST_F(SettingsTest, ValuesTypesAndMissing) {
    p::SettingsStore store(file_);
    std::uint32_t dword = 0;
    std::string text;
    // Nothing stored yet, not even the file or its folder.
    EXPECT_EQ(store.read_dword(kKey, "WinLeft", dword), S::Missing);
    EXPECT_EQ(store.key_exists(kKey), S::Missing);

    ASSERT_EQ(store.write_dword(kKey, "WinLeft", 0xFFFFFFFBu), S::Ok); // -5
    ASSERT_EQ(store.write_string(kKey, "Name", "text"), S::Ok);
    EXPECT_EQ(store.read_dword(kKey, "WinLeft", dword), S::Ok);
    EXPECT_EQ(dword, 0xFFFFFFFBu);
    EXPECT_EQ(store.read_string(kKey, "Name", text), S::Ok);
    EXPECT_EQ(text, "text");

    // The wrong type is told apart from a missing value, and leaves the output alone.
    dword = 42;
    // Name holds a string, so reading it as a number reports WrongType and must not overwrite the
    // caller's 42.
    EXPECT_EQ(store.read_dword(kKey, "Name", dword), S::WrongType);
    EXPECT_EQ(dword, 42u);
    EXPECT_EQ(store.read_string(kKey, "WinLeft", text), S::WrongType);
    EXPECT_EQ(store.read_dword(kKey, "WinTop", dword), S::Missing);
    EXPECT_EQ(store.read_dword("Software\\QVR\\Other", "WinLeft", dword), S::Missing);
    p::SettingsType type;
    EXPECT_EQ(store.value_type(kKey, "Name", type), S::Ok);
    EXPECT_EQ(type, p::SettingsType::String);

    // Writing the other type replaces the value; names ignore ASCII case.
    ASSERT_EQ(store.write_string(kKey, "winleft", "now text"), S::Ok);
    EXPECT_EQ(store.read_dword(kKey, "WinLeft", dword), S::WrongType);
    EXPECT_EQ(store.read_string(kKey, "WINLEFT", text), S::Ok);
    EXPECT_EQ(text, "now text");
    std::vector<std::string> names;
    ASSERT_EQ(store.value_names(kKey, names), S::Ok);
    // Names come back in the order they were first written, with their stored spelling.
    EXPECT_EQ(names, (std::vector<std::string>{"WinLeft", "Name"}));

    // Another store object (another process alike) sees the same data.
    EXPECT_EQ(p::SettingsStore(file_).read_string(kKey, "Name", text), S::Ok);

    EXPECT_EQ(store.delete_value(kKey, "Name"), S::Ok);
    EXPECT_EQ(store.read_string(kKey, "Name", text), S::Missing);
    // Deleting what is already gone reports Missing rather than Ok.
    EXPECT_EQ(store.delete_value(kKey, "Name"), S::Missing);
}

TEST_F(SettingsTest, KeysAndSubKeys) {
    p::SettingsStore store(file_);
    EXPECT_EQ(store.key_exists("Software\\QVR"), S::Missing);
    ASSERT_EQ(store.create_key(kKey), S::Ok);
    // Parents exist through their sub-key; case and doubled separators don't matter.
    for (const char* key : {"Software", "software\\qvr", "\\Software\\\\QVR\\Prog-Utility\\",
                            "SOFTWARE\\QVR\\PROG-UTILITY\\QVR.PUBLIC\\PROGDLG"}) {
        EXPECT_EQ(store.key_exists(key), S::Ok) << key;
    }
    // Software\QV is a string prefix of Software\QVR but not a whole key name, so it does not
    // exist.
    EXPECT_EQ(store.key_exists("Software\\QV"), S::Missing); // a prefix is no parent
    EXPECT_EQ(store.create_key(kKey), S::Ok);                // existing is fine

    // The key's default value has the empty name.
    ASSERT_EQ(store.write_string("Software\\KAYA Instruments\\LogChannel", "", "1 x"), S::Ok);
    std::string text;
    EXPECT_EQ(store.read_string("Software\\KAYA Instruments\\LogChannel", "", text), S::Ok);
    EXPECT_EQ(text, "1 x");
    // A value named @ is stored apart from the default value, so the empty-name string set above
    // still reads back.
    ASSERT_EQ(store.write_dword("Software\\KAYA Instruments\\LogChannel", "@", 5), S::Ok);
    EXPECT_EQ(store.read_string("Software\\KAYA Instruments\\LogChannel", "", text), S::Ok)
        << "a value named '@' is not the default value";

    ASSERT_EQ(store.write_dword("Software\\QVR\\Prog-Utility\\qvr.public\\ProgApp", "WinTop", 1),
              S::Ok);
    // Deleting Prog-Utility removes its sub-keys, ProgDlg and ProgApp. Software\QVR then reads as
    // Missing too, since it had no values of its own and existed only through them, while the
    // unrelated LogChannel key stays.
    EXPECT_EQ(store.delete_key("Software\\QVR\\Prog-Utility"), S::Ok); // with sub-keys
    EXPECT_EQ(store.key_exists(kKey), S::Missing);
    EXPECT_EQ(store.key_exists("Software\\QVR"), S::Missing);
    EXPECT_EQ(store.key_exists("Software\\KAYA Instruments\\LogChannel"), S::Ok);
    EXPECT_EQ(store.delete_key("Software\\QVR"), S::Missing);
}

TEST_F(SettingsTest, ArbitraryTextRoundTrips) {
    p::SettingsStore store(file_);
    // The values hold the file format's own separators, line ends, escape-like text, bytes that
    // are not valid UTF-8 and a 5000-character run. The embedded-NUL case uses an explicit length
    // of 10 (3 for nul, 1 for the NUL, 6 for inside) so the NUL is kept.
    const std::string cases[] = {
        "",
        "a=b=c",
        "line 1\nline 2\r\n",
        "100% \\path\\to\\file [x] ; # @",
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC \xF0\x9F\x98\x80",
        std::string("nul\0inside", 10),
        "\xFF\xFE invalid UTF-8 bytes",
        "  spaces around  ",
        std::string(5000, 'x'),
    };
    int i = 0;
    for (const std::string& value : cases) {
        // Value names and the key name also carry =, [, ], ; and a newline, so the store must
        // escape names as well as values.
        const std::string name = "v" + std::to_string(i++) + "=[odd];name\n";
        ASSERT_EQ(store.write_string("Software\\Odd [key]=;x", name, value), S::Ok);
    }
    i = 0;
    for (const std::string& value : cases) {
        const std::string name = "v" + std::to_string(i++) + "=[odd];name\n";
        std::string back;
        ASSERT_EQ(store.read_string("Software\\Odd [key]=;x", name, back), S::Ok) << name;
        EXPECT_EQ(back, value);
    }
    // Zero skipped lines shows that every escaped line written above parsed back without loss.
    EXPECT_EQ(store.skipped_lines(), 0u);
    for (std::uint32_t v : {0u, 1u, 100u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        ASSERT_EQ(store.write_dword(kKey, "D", v), S::Ok);
        // back starts at 1, so a read that leaves it untouched is caught for every value except 1.
        // The list covers 0, both sides of the sign bit and the maximum.
        std::uint32_t back = 1;
        ASSERT_EQ(store.read_dword(kKey, "D", back), S::Ok);
        EXPECT_EQ(back, v);
    }
}

TEST_F(SettingsTest, CorruptLinesAreSkipped) {
    ASSERT_TRUE(p::create_folders(p::parent_folder(file_)));
    // Good appears twice, as 0x0a and then 0x0b. The later line wins, which is why 11 is expected
    // rather than 10. %0A in Text is a hex escape that decodes to a newline, while abc%4 ends in a
    // truncated escape, and TooLong has nine hex digits, one more than 32 bits allow.
    ASSERT_TRUE(p::write_file_atomic(file_,
                                     "orphan=dword:00000001\n" // before any key
                                     "[Software\\QVR]\r\n"     // Windows line end
                                     "Good=dword:0000000a\r\n"
                                     "NoEquals\n"
                                     "BadHex=dword:12345678Z\n"
                                     "TooLong=dword:123456789\n"
                                     "BadType=qword:1\n"
                                     "BadEscape=string:abc%4\n"
                                     "=string:empty name\n"
                                     "[broken header\n"
                                     "Lost=dword:00000002\n" // under a broken header
                                     "[Software\\QVR]\n"     // same key again: merged
                                     "Text=string:ok%0A\n"
                                     "Good=dword:0000000b\n" // repeated: the last counts
                                     "; comment\n"
                                     "\x01\x02\xFF garbage"));
    p::SettingsStore store(file_);
    std::uint32_t dword = 0;
    std::string text;
    EXPECT_EQ(store.read_dword("Software\\QVR", "Good", dword), S::Ok);
    EXPECT_EQ(dword, 11u);
    EXPECT_EQ(store.read_string("Software\\QVR", "Text", text), S::Ok);
    EXPECT_EQ(text, "ok\n");
    // Ten lines of this content are expected to be dropped while parsing, and none of them stops
    // the good lines from loading.
    EXPECT_EQ(store.skipped_lines(), 10u);
    for (const char* name :
         {"orphan", "NoEquals", "BadHex", "TooLong", "BadType", "BadEscape", "Lost"}) {
        EXPECT_EQ(store.read_dword("Software\\QVR", name, dword), S::Missing) << name;
    }
    // A write keeps the good data and drops what could not be read.
    ASSERT_EQ(store.write_dword("Software\\QVR", "New", 1), S::Ok);
    EXPECT_EQ(store.read_dword("Software\\QVR", "Good", dword), S::Ok);
    EXPECT_EQ(dword, 11u);
    EXPECT_EQ(store.skipped_lines(), 0u);
}

TEST_F(SettingsTest, UnreadableFileIsAnIoError) {
    // Tests run as root, so permissions do not stop a read: a folder in place
    // of the file does.
    ASSERT_TRUE(p::create_folders(file_));
    p::SettingsStore store(file_);
    std::uint32_t dword = 0;
    std::string text;
    EXPECT_EQ(store.read_dword(kKey, "WinLeft", dword), S::IoError);
    EXPECT_EQ(store.read_string(kKey, "WinLeft", text), S::IoError);
    EXPECT_EQ(store.key_exists(kKey), S::IoError);
    EXPECT_EQ(store.write_dword(kKey, "WinLeft", 1), S::IoError);
    EXPECT_EQ(store.create_key(kKey), S::IoError);
    EXPECT_TRUE(p::folder_exists(file_));

    // A folder that cannot be created.
    ASSERT_TRUE(p::write_file_atomic(p::join_path(root_, "plainfile"), "x"));
    // plainfile is a regular file, so its qvr subfolder cannot be created, and both the write and
    // the read report IoError.
    p::SettingsStore blocked(p::join_path(root_, "plainfile/qvr/settings.ini"));
    EXPECT_EQ(blocked.write_dword(kKey, "WinLeft", 1), S::IoError);
    EXPECT_EQ(blocked.read_dword(kKey, "WinLeft", dword), S::IoError);

    // An empty path is an I/O error rather than a default location.
    EXPECT_EQ(p::SettingsStore("").read_dword(kKey, "WinLeft", dword), S::IoError);
    EXPECT_STREQ(p::settings_status_text(S::WrongType), "wrong type");
}

TEST_F(SettingsTest, FailedWriteKeepsOldContentAndLeavesNoTemporaryFile) {
    p::SettingsStore store(file_);
    ASSERT_EQ(store.write_dword(kKey, "WinLeft", 100), S::Ok);
    const auto before = p::read_file(file_);
    // Taken after a first successful write, so the snapshot holds the settings file and whatever
    // else the store keeps next to it.
    const auto entries = folder_entries(); // the file and its lock file

    // The disk refuses more data in the middle of writing the new file.
    EXPECT_EQ(run_helper_with_size_limit("100000", true), 6);
    EXPECT_EQ(p::read_file(file_), before);
    EXPECT_EQ(folder_entries(), entries);

    // The writer dies in the middle of the write.
    EXPECT_EQ(run_helper_with_size_limit("100000", false), 128 + 25);
    EXPECT_EQ(p::read_file(file_), before);
    std::uint32_t dword = 0;
    EXPECT_EQ(store.read_dword(kKey, "WinLeft", dword), S::Ok);
    EXPECT_EQ(dword, 100u);
    EXPECT_EQ(store.skipped_lines(), 0u);
    // The store still works; a small write fits the limit.
    EXPECT_EQ(run_helper_with_size_limit("10", true), 0);
    std::string text;
    EXPECT_EQ(store.read_string(kKey, "Big", text), S::Ok);
    EXPECT_EQ(text, std::string(10, 'n'));
}

TEST_F(SettingsTest, ConcurrentWritersKeepEveryChange) {
    // Several processes change different values at once; the lock around each
    // read-modify-write keeps every change.
    std::vector<p::ChildProcess> children;
    const int kWriters = 4;
    for (int i = 0; i < kWriters; ++i) {
        // Writer i stores i + 1 n characters under its own name, so each writer's change can be
        // told apart afterwards.
        children.push_back(p::ChildProcess::start(
            p::executable_dir() + "/platform_helper_core_child",
            {"settings-write", file_, kKey, "Writer" + std::to_string(i), std::to_string(i + 1)}));
        ASSERT_TRUE(children.back().valid());
    }
    for (auto& child : children) {
        int code = -1;
        ASSERT_TRUE(child.wait(20000, &code));
        EXPECT_EQ(code, 0);
    }
    p::SettingsStore store(file_);
    // Each of the four names must be present with its full length; a lost update would show up
    // here as Missing.
    for (int i = 0; i < kWriters; ++i) {
        std::string text;
        EXPECT_EQ(store.read_string(kKey, "Writer" + std::to_string(i), text), S::Ok) << i;
        EXPECT_EQ(text, std::string(static_cast<std::size_t>(i + 1), 'n'));
    }
}
