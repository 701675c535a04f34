/*
 * Tests the folder and path helpers: well-known folders taken from environment variables with
 * fallbacks, joining and splitting of path strings, and creating, checking, removing and renaming
 * on disk. EnvScope sets one variable for a block and restores or unsets it in its destructor, so
 * each case sees only its own setting. Disk cases work inside a TempFolder made per test and
 * removed with it.
 */
#include "platform/folders.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/process.h"
#include "tests/support/temp_folder.h"

namespace p = qvr::platform;

namespace {

// A fresh folder per test below the build's temporary folder.
class FoldersTest : public ::testing::Test {
protected:
    qvr::test_support::TempFolder folder_{"qvr_folders_test"};
    const std::string root_ = folder_.path();
};

// Sets an environment variable for one scope and restores the old state.
class EnvScope {
public:
    EnvScope(std::string name, const char* value)
        : name_(std::move(name)), old_(p::get_env(name_)) {
        p::set_env(name_, value);
    }
    ~EnvScope() {
        if (old_) {
            p::set_env(name_, *old_);
        } else {
            p::unset_env(name_);
        }
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace

TEST(Folders, WellKnownFoldersFollowEnvironment) {
    {
        EnvScope tmp("TMPDIR", "/some/tmp/");
        // A trailing slash on TMPDIR is trimmed.
        EXPECT_EQ(p::temp_folder(), "/some/tmp");
    }
    {
        EnvScope tmp("TMPDIR", "");
        // An empty value counts as unset and falls back to "/tmp"; the same holds for
        // QVR_COMMON_APPDATA and "/var/lib" below.
        EXPECT_EQ(p::temp_folder(), "/tmp");
    }
    {
        EnvScope data("QVR_COMMON_APPDATA", "/x/appdata");
        EXPECT_EQ(p::common_appdata_folder(), "/x/appdata");
    }
    {
        EnvScope data("QVR_COMMON_APPDATA", "");
        EXPECT_EQ(p::common_appdata_folder(), "/var/lib");
    }
    {
        EnvScope xdg("XDG_CONFIG_HOME", "/x/config");
        EXPECT_EQ(p::user_config_folder(), "/x/config");
    }
    {
        // A relative XDG_CONFIG_HOME is ignored in favour of HOME plus "/.config". The two scopes
        // restore in reverse order.
        EnvScope xdg("XDG_CONFIG_HOME", "relative/ignored");
        EnvScope home("HOME", "/home/someone");
        EXPECT_EQ(p::user_config_folder(), "/home/someone/.config");
    }
    EXPECT_FALSE(p::current_folder().empty());
}

TEST(Folders, PathPieces) {
    struct Case {
        const char* folder;
        const char* name;
        const char* joined;
    };
    for (const Case& c :
         {Case{"/tmp", "a.log", "/tmp/a.log"}, Case{"/tmp/", "a.log", "/tmp/a.log"},
          Case{"/tmp", "/a.log", "/tmp/a.log"}, Case{"", "a.log", "a.log"}, Case{"/", "a", "/a"}}) {
        // Exactly one slash joins the parts: a trailing slash on the folder and a leading slash on
        // the name are not doubled, and an empty folder yields the name alone.
        EXPECT_EQ(p::join_path(c.folder, c.name), c.joined);
    }
    EXPECT_EQ(p::parent_folder("/a/b/c.txt"), "/a/b");
    // A file at the root has "/" as its parent; a bare name has an empty one.
    EXPECT_EQ(p::parent_folder("/c.txt"), "/");
    EXPECT_EQ(p::parent_folder("c.txt"), "");
    EXPECT_EQ(p::file_name_of("/a/b/c.txt"), "c.txt");
    EXPECT_EQ(p::file_name_of("c.txt"), "c.txt");
}

TEST_F(FoldersTest, CreateWithParentsExistsRemove) {
    const std::string deep = p::join_path(root_, "a/b/c");
    EXPECT_FALSE(p::folder_exists(deep));
    // Every missing level is made, and an already existing folder still counts as success.
    ASSERT_TRUE(p::create_folders(deep));
    EXPECT_TRUE(p::folder_exists(deep));
    EXPECT_TRUE(p::create_folders(deep)); // existing is fine
    EXPECT_FALSE(p::file_exists(deep));   // a folder is not a file

    const std::string file = p::join_path(deep, "f.txt");
    EXPECT_FALSE(p::file_exists(file));
    ASSERT_TRUE(p::write_file_atomic(file, "x"));
    EXPECT_TRUE(p::file_exists(file));
    EXPECT_FALSE(p::folder_exists(file));
    // A file in the way of a folder level.
    EXPECT_FALSE(p::create_folders(p::join_path(file, "sub")));

    EXPECT_TRUE(p::remove_file(file));
    EXPECT_FALSE(p::file_exists(file));
    EXPECT_FALSE(p::remove_file(file)); // already gone
    // remove_file removes only files; it fails on a missing file or a folder and leaves the folder
    // in place.
    EXPECT_FALSE(p::remove_file(deep)); // folders are not removed as files
    EXPECT_TRUE(p::folder_exists(deep));
}

TEST_F(FoldersTest, RenameReplacesAtomically) {
    const std::string a = p::join_path(root_, "a.txt");
    const std::string b = p::join_path(root_, "b.txt");
    ASSERT_TRUE(p::write_file_atomic(a, "new"));
    ASSERT_TRUE(p::write_file_atomic(b, "old"));
    // An existing target is replaced: b now holds a's content and a is gone.
    ASSERT_TRUE(p::rename_file(a, b));
    EXPECT_FALSE(p::file_exists(a));
    EXPECT_EQ(p::read_file(b), "new");
    EXPECT_FALSE(p::rename_file(a, b)); // source gone
    // A file does not replace a folder.
    const std::string dir = p::join_path(root_, "dir");
    ASSERT_TRUE(p::create_folders(dir));
    // A folder target is refused, and the source stays where it was.
    EXPECT_FALSE(p::rename_file(b, dir));
    EXPECT_TRUE(p::file_exists(b));
}
