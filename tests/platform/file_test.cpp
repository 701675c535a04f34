/*
 * Tests the File handle and the whole-file helpers inside a fresh folder per test. File objects
 * come from named constructors that differ in whether they create, truncate or refuse an existing
 * file; failure yields an invalid object with last_error set. read, seek and size return optionals
 * that are empty on failure. write_file_atomic must either replace a file whole or leave it as it
 * was, even when its writer fails or is killed partway; those cases run the helper child under a
 * shell with a file size limit. Modification times are checked both as seconds and as UTC dates.
 */
#include "platform/file.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "platform/process.h"
#include "tests/support/temp_folder.h"

namespace p = qvr::platform;

namespace {

class FileTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return p::join_path(root_, name); }

    // Names in the test folder other than `keep`: leftovers such as temporary files.
    std::vector<std::string> others_than(std::initializer_list<std::string> keep) const {
        // Collects every entry of the root whose name is not in keep; a non-empty result means
        // write_file_atomic left a temporary file behind.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root_)) {
            const std::string name = entry.path().filename().string();
            if (std::find(keep.begin(), keep.end(), name) == keep.end()) {
                names.push_back(name);
            }
        }
        return names;
    }

    // folder_ must be declared before root_: members initialise in declaration order, and root_
    // reads folder_.path().
    qvr::test_support::TempFolder folder_{"qvr_file_test"};
    const std::string root_ = folder_.path();
};

// Runs the helper with a file size limit of 1 KiB. With `survive` the
// limit makes writes fail (EFBIG); without it the helper is killed by
// SIGXFSZ in the middle of its write, like a crash.
int run_with_size_limit(const std::vector<std::string>& helper_args, bool survive) {
    // The helper path becomes $0 and the helper arguments $@; exec replaces the shell, so the exit
    // code is the helper's own. "trap '' XFSZ" ignores the signal, so writes fail instead; "ulimit
    // -c 0" stops a core dump when the signal kills it.
    std::vector<std::string> args = {"-c",
                                     std::string(survive ? "trap '' XFSZ; " : "") +
                                         "ulimit -c 0 && ulimit -f 2 && exec \"$0\" \"$@\"",
                                     p::executable_dir() + "/platform_helper_core_child"};
    args.insert(args.end(), helper_args.begin(), helper_args.end());
    auto child = p::ChildProcess::start("/bin/sh", args);
    int code = -1;
    // Returns -1 when the start fails or the child runs past 20 s, a value no helper mode returns.
    if (!child.valid() || !child.wait(20000, &code)) {
        return -1;
    }
    return code;
}

} // namespace

TEST_F(FileTest, WriteSeekReadRoundTrip) {
    const std::string f = path("data.bin");
    {
        p::File out = p::File::create(f);
        ASSERT_TRUE(out.valid());
        ASSERT_TRUE(out.write("0123456789"));
        EXPECT_EQ(out.size(), 10u);
        EXPECT_EQ(out.position(), 10u);
        ASSERT_TRUE(out.flush());
    }
    p::File in = p::File::open_read_shared(f);
    ASSERT_TRUE(in.valid());
    EXPECT_EQ(in.size(), 10u);
    // Seeking returns the new position: -3 from the end of 10 bytes gives 7, leaving 3 bytes to
    // read.
    EXPECT_EQ(in.seek(-3, p::SeekFrom::End), 7u);
    char buf[8] = {};
    EXPECT_EQ(in.read(buf, sizeof buf), 3u); // short read at the end
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_EQ(in.read(buf, sizeof buf), 0u); // then 0
    EXPECT_EQ(in.seek(2), 2u);
    // Seeking relative to the current position: 2 + 3 = 5, so the next five bytes are "56789".
    EXPECT_EQ(in.seek(3, p::SeekFrom::Current), 5u);
    ASSERT_TRUE(in.read_exact(buf, 5));
    EXPECT_EQ(std::string(buf, 5), "56789");
    EXPECT_EQ(in.seek(0), 0u);
    EXPECT_EQ(in.seek(4), 4u);
    EXPECT_FALSE(in.read_exact(buf, 8)); // only 6 left: fails, not a short success
    // A negative absolute position is refused with an empty optional, not clamped to 0.
    EXPECT_FALSE(in.seek(-1, p::SeekFrom::Begin).has_value());
    EXPECT_FALSE(in.write("x")); // opened for reading only
    EXPECT_NE(in.last_error(), 0);
}

TEST_F(FileTest, OpenModes) {
    const std::string f = path("log.txt");
    // The read-only and read-write opens never create a file: a missing file gives an invalid
    // object with ENOENT.
    EXPECT_FALSE(p::File::open_read_shared(f).valid());
    EXPECT_EQ(p::File::open_read_shared(f).last_error(), ENOENT);
    EXPECT_FALSE(p::File::open_read_write(f).valid());
    {
        p::File log = p::File::open_or_create(f); // creates
        ASSERT_TRUE(log.valid());
        ASSERT_TRUE(log.write("first\n"));
    }
    {
        p::File log = p::File::open_or_create(f); // keeps content; append at the end
        ASSERT_TRUE(log.valid());
        // open_or_create keeps existing content, so the end of "first\n" is at 6.
        EXPECT_EQ(log.seek(0, p::SeekFrom::End), 6u);
        ASSERT_TRUE(log.write("second\n"));
    }
    EXPECT_EQ(p::read_file(f), "first\nsecond\n");
    {
        p::File rw = p::File::open_read_write(f);
        ASSERT_TRUE(rw.valid());
        // open_read_write starts at 0 and overwrites in place: "FIRST" replaces "first", and
        // truncate(6) drops "second\n", leaving "FIRST\n".
        ASSERT_TRUE(rw.write("FIRST"));
        ASSERT_TRUE(rw.truncate(6));
    }
    EXPECT_EQ(p::read_file(f), "FIRST\n");
    p::File taken = p::File::create_new(f); // never over an existing file
    EXPECT_FALSE(taken.valid());
    EXPECT_EQ(taken.last_error(), EEXIST);
    EXPECT_EQ(p::read_file(f), "FIRST\n");
    ASSERT_TRUE(p::File::create(f).valid()); // replaces with an empty file
    EXPECT_EQ(p::file_size(f), 0u);
    {
        p::File fresh = p::File::create_new(path("new.txt"));
        ASSERT_TRUE(fresh.valid());
        EXPECT_TRUE(fresh.write("x"));
    }
    EXPECT_EQ(p::read_file(path("new.txt")), "x");

    // A folder is not a file, whichever way it is opened.
    EXPECT_FALSE(p::File::open_read_shared(root_).valid());
    EXPECT_FALSE(p::File::open_or_create(root_).valid());
    EXPECT_FALSE(p::file_size(root_).has_value());
    EXPECT_FALSE(p::File::open_read_shared("").valid());
}

// Each handle has its own position: after reading 7 bytes, the reader's next read returns only the
// newly written line, with no flush in between.
TEST_F(FileTest, ReaderSeesWritesOfAnotherHandle) {
    const std::string f = path("shared.log");
    p::File writer = p::File::open_or_create(f);
    p::File reader = p::File::open_read_shared(f);
    ASSERT_TRUE(writer.valid());
    ASSERT_TRUE(reader.valid());
    ASSERT_TRUE(writer.write("line 1\n"));
    char buf[16] = {};
    EXPECT_EQ(reader.read(buf, sizeof buf), 7u);
    ASSERT_TRUE(writer.write("line 2\n"));
    EXPECT_EQ(reader.read(buf, sizeof buf), 7u);
    EXPECT_EQ(std::string(buf, 7), "line 2\n");
}

TEST_F(FileTest, InvalidAndMovedFilesFailSafely) {
    // A default-constructed File is invalid; every operation on it returns false or an empty
    // optional.
    p::File none;
    char buf[4];
    EXPECT_FALSE(none.valid());
    EXPECT_FALSE(none.read(buf, 4).has_value());
    EXPECT_FALSE(none.write("x"));
    EXPECT_FALSE(none.size().has_value());
    EXPECT_FALSE(none.seek(0).has_value());
    EXPECT_FALSE(none.flush());

    p::File a = p::File::create(path("m.bin"));
    ASSERT_TRUE(a.valid());
    // Moving empties the source and carries the open file with its position, so "!" lands after
    // "ok".
    p::File b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_TRUE(b.write("ok"));
    a = std::move(b);
    EXPECT_TRUE(a.write("!"));
    a.close();
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(p::read_file(path("m.bin")), "ok!");
}

TEST_F(FileTest, ModificationTimeInUtc) {
    const std::string f = path("stamp.hex");
    ASSERT_TRUE(p::write_file_atomic(f, ":00000001FF\n"));
    struct Case {
        std::int64_t seconds;
        p::DateTime utc; // year month day hour minute second ms weekday
    };
    // Weekday counts from Sunday as 0; 1 Jan 1970 was a Thursday, hence 4. 4102444800 exceeds a
    // signed 32-bit second count, so times must be held in 64 bits.
    const Case cases[] = {
        {1700000000, {2023, 11, 14, 22, 13, 20, 0, 2}},
        {951782400, {2000, 2, 29, 0, 0, 0, 0, 2}}, // leap day
        {0, {1970, 1, 1, 0, 0, 0, 0, 4}},
        {4102444800, {2100, 1, 1, 0, 0, 0, 0, 5}}, // past 2038
    };
    for (const Case& c : cases) {
        // Each time is set on the file, then read back by path, through an open handle and as a
        // UTC date.
        ASSERT_TRUE(p::set_file_modification_time(f, c.seconds));
        EXPECT_EQ(p::file_modification_time(f), c.seconds);
        p::File open = p::File::open_read_shared(f);
        EXPECT_EQ(open.modification_time(), c.seconds);
        const auto utc = p::file_modification_time_utc(f);
        ASSERT_TRUE(utc.has_value());
        EXPECT_EQ(utc->year, c.utc.year);
        EXPECT_EQ(utc->month, c.utc.month);
        EXPECT_EQ(utc->day, c.utc.day);
        EXPECT_EQ(utc->hour, c.utc.hour);
        EXPECT_EQ(utc->minute, c.utc.minute);
        EXPECT_EQ(utc->second, c.utc.second);
        EXPECT_EQ(utc->weekday, c.utc.weekday);
    }
    EXPECT_FALSE(p::file_modification_time(path("missing")).has_value());
    EXPECT_FALSE(p::file_modification_time_utc(path("missing")).has_value());
    EXPECT_FALSE(p::set_file_modification_time(path("missing"), 0));
}

TEST_F(FileTest, FreshFileTimeIsNow) {
    const auto before = p::utc_now();
    const std::string f = path("now.txt");
    ASSERT_TRUE(p::write_file_atomic(f, "x"));
    const auto stamp = p::file_modification_time_utc(f);
    ASSERT_TRUE(stamp.has_value());
    // Only the year is compared, and the second check makes sure the system clock itself is
    // plausible.
    EXPECT_GE(stamp->year, before.year);
    EXPECT_GE(before.year, 2024);
}

TEST_F(FileTest, ReadFileLimits) {
    const std::string f = path("big.txt");
    ASSERT_TRUE(p::write_file_atomic(f, std::string(100, 'a')));
    // The second argument caps the size: a 100-byte file is read with cap 100 and refused whole
    // with cap 99, never cut short.
    EXPECT_EQ(p::read_file(f, 100)->size(), 100u);
    EXPECT_FALSE(p::read_file(f, 99).has_value());
    EXPECT_FALSE(p::read_file(path("missing")).has_value());
    EXPECT_FALSE(p::read_file(root_).has_value());
}

TEST_F(FileTest, AtomicWriteReplacesAndLeavesNothingElse) {
    const std::string f = path("settings.ini");
    ASSERT_TRUE(p::write_file_atomic(f, "old"));
    ASSERT_TRUE(p::write_file_atomic(f, "new content"));
    EXPECT_EQ(p::read_file(f), "new content");
    // Replacing an existing file leaves only the target in the folder; empty content is a valid
    // write.
    EXPECT_TRUE(others_than({"settings.ini"}).empty());
    ASSERT_TRUE(p::write_file_atomic(f, ""));
    EXPECT_EQ(p::read_file(f), "");
}

TEST_F(FileTest, AtomicWriteFailureKeepsOldContent) {
    // A folder where the file should be: the rename fails at the very end.
    const std::string blocked = path("blocked");
    ASSERT_TRUE(p::create_folders(blocked));
    // The temporary file is written, but renaming it over a folder fails; the folder must survive
    // and the temporary file must be removed.
    EXPECT_FALSE(p::write_file_atomic(blocked, "data"));
    EXPECT_TRUE(p::folder_exists(blocked));
    EXPECT_TRUE(others_than({"blocked"}).empty()) << "temporary file left behind";
    // No folder to write into.
    EXPECT_FALSE(p::write_file_atomic(path("no/such/folder/f.txt"), "data"));
    // A trailing slash names a folder, not a file, so there is nothing to write to.
    EXPECT_FALSE(p::write_file_atomic(path("trailing/"), "data"));

    // The disk refuses more data in the middle of the write.
    const std::string f = path("data.ini");
    ASSERT_TRUE(p::write_file_atomic(f, "old content\n"));
    // With the signal ignored, writing 100000 bytes under the cap fails and the helper returns 6;
    // the old file and folder listing stay as they were.
    EXPECT_EQ(run_with_size_limit({"write-atomic", f, "100000"}, true), 6);
    EXPECT_EQ(p::read_file(f), "old content\n");
    EXPECT_TRUE(others_than({"blocked", "data.ini"}).empty()) << "temporary file left behind";
}

TEST_F(FileTest, AtomicWriteCrashKeepsOldContent) {
    const std::string f = path("data.ini");
    ASSERT_TRUE(p::write_file_atomic(f, "old content\n"));
    // Killed by SIGXFSZ (25) with half of its file written.
    EXPECT_EQ(run_with_size_limit({"write-atomic", f, "100000"}, false), 128 + 25);
    EXPECT_EQ(p::read_file(f), "old content\n");
    // The next writer is not disturbed by the torn temporary file.
    ASSERT_TRUE(p::write_file_atomic(f, "next\n"));
    EXPECT_EQ(p::read_file(f), "next\n");
}
