// Named shared memory: creator and attachers, life with the holders (also
// holders killed with SIGKILL), names, and the separation of users.
#include "platform/shared_memory.h"

#include "ipc_test_support.h"
#include "platform/sync.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace qvr::platform;
using ipc_test::finish;
using ipc_test::start_peer;
using ipc_test::unique_name;

namespace {

// Compares every byte of the block's mapped view with value; used to tell a fresh zero-filled
// block from one that keeps a holder's pattern.
bool all_bytes(const SharedMemory& block, unsigned char value) {
    auto* bytes = static_cast<const unsigned char*>(block.data());
    for (std::size_t i = 0; i < block.size(); ++i) {
        if (bytes[i] != value) {
            return false;
        }
    }
    return true;
}

TEST(SharedMemory, FirstOpenerCreatesZeroFilledLaterOnesAttach) {
    const std::string name = unique_name("shm.attach");
    // 3852 is not a multiple of any usual page size, so the requested size must be reported
    // exactly, not rounded up.
    SharedMemory first = SharedMemory::open_or_create(name, 3852);
    ASSERT_TRUE(first.valid()) << first.error();
    EXPECT_TRUE(first.created());
    EXPECT_EQ(first.size(), 3852u);
    EXPECT_TRUE(all_bytes(first, 0));
    std::memcpy(first.data(), "QVR!", 4);

    SharedMemory second = SharedMemory::open_or_create(name, 3852);
    ASSERT_TRUE(second.valid());
    EXPECT_FALSE(second.created());
    // Each handle maps its own view, so the addresses differ, but a byte written through one is
    // seen through the other.
    EXPECT_NE(second.data(), first.data()); // its own view of the same memory
    EXPECT_EQ(std::memcmp(second.data(), "QVR!", 4), 0);
    static_cast<char*>(second.data())[100] = 'x';
    EXPECT_EQ(static_cast<char*>(first.data())[100], 'x');

    // Attaching with a smaller size than the block works. Asking for more than it holds fails with
    // EINVAL, and the call does not grow the block.
    SharedMemory smaller = SharedMemory::open_existing(name, 16);
    EXPECT_TRUE(smaller.valid());
    EXPECT_FALSE(smaller.created());
    SharedMemory larger = SharedMemory::open_existing(name, 8192);
    EXPECT_FALSE(larger.valid());
    EXPECT_EQ(larger.error(), EINVAL);
}

TEST(SharedMemory, OnlyTheCreatorInitializesTheBlock) {
    const std::string name = unique_name("shm.init");
    int calls = 0;
    // Counts calls so that the test can show that only the opener that creates the block runs the
    // initializer, once. A later opener sees LIVE rather than INIT, so its initializer did not
    // run.
    auto init = [&](void* view) {
        ++calls;
        std::memcpy(view, "INIT", 4);
    };
    SharedMemory first = SharedMemory::open_or_create(name, 64, init);
    ASSERT_TRUE(first.valid());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(std::memcmp(first.data(), "INIT", 4), 0);
    std::memcpy(first.data(), "LIVE", 4);
    SharedMemory second = SharedMemory::open_or_create(name, 64, init);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(std::memcmp(second.data(), "LIVE", 4), 0);
}

TEST(SharedMemory, OpenExistingFailsWhenNobodyHoldsIt) {
    SharedMemory block = SharedMemory::open_existing(unique_name("shm.absent"), 64);
    EXPECT_FALSE(block.valid());
    // A name nobody holds fails with ENOENT and gives a null view.
    EXPECT_EQ(block.error(), ENOENT);
    EXPECT_EQ(block.data(), nullptr);
}

TEST(SharedMemory, LastCloseRemovesTheBlock) {
    const std::string name = unique_name("shm.last");
    SharedMemory a = SharedMemory::open_or_create(name, 64);
    SharedMemory b = SharedMemory::open_existing(name, 64);
    ASSERT_TRUE(a.valid() && b.valid());
    std::memset(a.data(), 0x77, 64);
    // Closing one of two holders leaves the backing file and the block available to new openers.
    a.close();
    EXPECT_TRUE(std::filesystem::exists(shared_memory_path(name))); // b still holds it
    EXPECT_TRUE(SharedMemory::open_existing(name, 64).valid());
    b.close();
    // After the last holder closes, the file is gone. A new open_or_create then creates again, and
    // the block is zero-filled instead of keeping the earlier 0x77 fill.
    EXPECT_FALSE(std::filesystem::exists(shared_memory_path(name)));
    EXPECT_FALSE(SharedMemory::open_existing(name, 64).valid());

    SharedMemory again = SharedMemory::open_or_create(name, 64);
    ASSERT_TRUE(again.valid());
    EXPECT_TRUE(again.created());
    EXPECT_TRUE(all_bytes(again, 0));
}

TEST(SharedMemory, NamesAreFreeTextsAndStayDistinct) {
    // Separators, escapes and long names that differ only at their end.
    const std::string long_a = std::string(300, 'L') + "a";
    const std::string long_b = std::string(300, 'L') + "b";
    const std::vector<std::string> names = {
        "Global\\QVR_CLHS_DC_MEM",
        "Global/QVR_CLHS_DC_MEM",
        "a%2Fb",
        "a/b",
        "with space",
        "..",
        long_a,
        long_b,
        "jov_clhs_logmem",
    };
    std::vector<SharedMemory> blocks;
    for (std::size_t i = 0; i < names.size(); ++i) {
        blocks.push_back(SharedMemory::open_or_create(unique_name(names[i]), 32));
        ASSERT_TRUE(blocks.back().valid()) << names[i] << " " << blocks.back().error();
        EXPECT_TRUE(blocks.back().created()) << names[i] << " met another name's block";
        static_cast<unsigned char*>(blocks.back().data())[0] = static_cast<unsigned char>(i + 1);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        SharedMemory again = SharedMemory::open_existing(unique_name(names[i]), 32);
        ASSERT_TRUE(again.valid()) << names[i];
        EXPECT_EQ(static_cast<unsigned char*>(again.data())[0], i + 1) << names[i];
    }
    // An empty name and a zero size are both refused.
    EXPECT_FALSE(SharedMemory::open_or_create("", 32).valid());
    EXPECT_FALSE(SharedMemory::open_or_create(unique_name("zero"), 0).valid());
}

TEST(SharedMemory, HandlesLeaveNoDescriptorsBehind) {
    const std::size_t before = ipc_test::open_descriptor_count();
    const std::string name = unique_name("shm.fds");
    // Fifty rounds of successful, failed and replaced handles make any leaked descriptor show in
    // the final count.
    for (int i = 0; i < 50; ++i) {
        SharedMemory a = SharedMemory::open_or_create(name, 128);
        SharedMemory b = SharedMemory::open_existing(name, 128);
        SharedMemory absent = SharedMemory::open_existing(name + ".absent", 128);
        SharedMemory too_big = SharedMemory::open_existing(name, 1 << 20);
        Mutex m = Mutex::create(name);
        Event e = Event::create(name, false, false);
        Event missing = Event::open_existing(name + ".missing");
        ASSERT_TRUE(a.valid() && b.valid() && m.valid() && e.valid());
        ASSERT_FALSE(absent.valid() || too_big.valid() || missing.valid());
        SharedMemory moved = std::move(a);
        // Assigning a new block to moved must close the one taken from a, or its descriptor would
        // remain open.
        moved = SharedMemory::open_or_create(name + ".other", 64); // the old one closes
    }
    EXPECT_EQ(ipc_test::open_descriptor_count(), before);
}

// ---- several processes --------------------------------------------------------

TEST(SharedMemoryProcesses, SecondProcessAttachesToTheFirstOnesBlock) {
    const std::string name = unique_name("shm.peer");
    SharedMemory block = SharedMemory::open_or_create(name, 4096);
    ASSERT_TRUE(block.valid());
    ASSERT_TRUE(block.created());
    std::memcpy(block.data(), "QVR!", 4);

    // The peer exits with 10 when it had to create the block. Exit 0 means it attached to this
    // block and wrote PEER at offset 4.
    ChildProcess peer = start_peer({"shm-attach", name, "4096"});
    ASSERT_TRUE(peer.valid());
    EXPECT_EQ(finish(peer), 0) << "10: the peer created a block of its own";
    EXPECT_EQ(std::memcmp(static_cast<char*>(block.data()) + 4, "PEER", 4), 0);

    // A peer alone with a name is its creator, and its block ends with it.
    const std::string alone = unique_name("shm.alone");
    // With no other holder the peer creates the block (10), and the block disappears when the peer
    // exits.
    ChildProcess creator = start_peer({"shm-attach", alone, "64"});
    EXPECT_EQ(finish(creator), 10);
    EXPECT_FALSE(SharedMemory::open_existing(alone, 64).valid());
}

TEST(SharedMemoryProcesses, BlockEndsWithItsLastHolder) {
    const std::string name = unique_name("shm.held");
    // The holding peer keeps a 512-byte block filled with 0x5A open until its quit event is set.
    ipc_test::HoldingPeer peer("shm.held");
    ASSERT_TRUE(peer.start({"shm-hold", name, "512"}));

    SharedMemory mine = SharedMemory::open_existing(name, 512);
    ASSERT_TRUE(mine.valid());
    EXPECT_FALSE(mine.created());
    EXPECT_TRUE(all_bytes(mine, 0x5A));
    mine.close(); // the peer still holds it
    EXPECT_TRUE(SharedMemory::open_existing(name, 512).valid());

    // Setting quit lets the peer close and exit. It was the last holder, so the name then reads as
    // absent with ENOENT, and its file is gone.
    peer.quit.set();
    EXPECT_EQ(finish(peer.process), 0);
    SharedMemory gone = SharedMemory::open_existing(name, 512);
    EXPECT_FALSE(gone.valid());
    EXPECT_EQ(gone.error(), ENOENT);
    EXPECT_FALSE(std::filesystem::exists(shared_memory_path(name)));
}

TEST(SharedMemoryProcesses, HolderKilledWithSigkillHoldsNothing) {
    // Alone: the dead holder's block counts as absent, and a new one is fresh.
    {
        const std::string name = unique_name("shm.killed");
        ipc_test::HoldingPeer peer("shm.killed");
        ASSERT_TRUE(peer.start({"shm-hold", name, "512"}));
        // A SIGKILL gives the peer no chance to clean up. The block must still count as absent,
        // and the next create must start from zeros, not from the dead holder's 0x5A.
        peer.process.kill();
        ASSERT_NE(finish(peer.process), -1);
        EXPECT_FALSE(SharedMemory::open_existing(name, 512).valid());
        SharedMemory fresh = SharedMemory::open_or_create(name, 512);
        ASSERT_TRUE(fresh.valid());
        EXPECT_TRUE(fresh.created());
        EXPECT_TRUE(all_bytes(fresh, 0));
    }
    // With another holder alive, the block and its content stay.
    {
        const std::string name = unique_name("shm.killed2");
        ipc_test::HoldingPeer peer("shm.killed2");
        ASSERT_TRUE(peer.start({"shm-hold", name, "512"}));
        SharedMemory mine = SharedMemory::open_existing(name, 512);
        ASSERT_TRUE(mine.valid());
        peer.process.kill();
        ASSERT_NE(finish(peer.process), -1);
        // Here this process still holds the block, so after the kill open_or_create attaches to
        // it, and the 0x5A content remains.
        SharedMemory again = SharedMemory::open_or_create(name, 512);
        ASSERT_TRUE(again.valid());
        EXPECT_FALSE(again.created());
        EXPECT_TRUE(all_bytes(again, 0x5A));
    }
}

// Names live in a namespace per user: another user's process with the same
// name gets a block of its own, and cannot plant a file under our object's
// name, since our objects live in a folder only we can create files in.
TEST(SharedMemoryProcesses, UsersDoNotShareBlocks) {
    if (named_object_user() != 0) {
        GTEST_SKIP() << "needs root to run a peer as another user";
    }
    // 65534 is passed as both the user and group ids under which the peer runs.
    const std::string nobody = "65534";
    const std::string name = unique_name("shm.users");
    SharedMemory mine = SharedMemory::open_or_create(name, 64);
    ASSERT_TRUE(mine.valid());
    std::memcpy(mine.data(), "QVR!", 4);
    ChildProcess other = start_peer({"as-user", nobody, nobody, "shm-attach", name, "64"});
    // Exit 10 shows the other user's peer created a separate block. Bytes 4 to 7 of ours must
    // still be zero, showing it wrote nothing into our block.
    EXPECT_EQ(finish(other), 10) << "the other user's process must create its own block";
    EXPECT_EQ(std::memcmp(static_cast<char*>(mine.data()) + 4, "\0\0\0\0", 4), 0);

    const std::string planted = unique_name("shm.planted");
    const std::string path = shared_memory_path(planted);
    ChildProcess planter = start_peer({"as-user", nobody, nobody, "plant", path});
    // After the planter's attempt, our create of that name must be a fresh creation, so no file of
    // the other user's is taken over.
    EXPECT_EQ(finish(planter), 6) << "another user created a file in our object folder";
    SharedMemory block = SharedMemory::open_or_create(planted, 64);
    ASSERT_TRUE(block.valid()) << block.error();
    EXPECT_TRUE(block.created());
}

// ---- the object folder ------------------------------------------------------------

TEST(ObjectFolder, IsPrivateToTheUserAndHoldsEveryObject) {
    const std::string folder = named_object_folder();
    ASSERT_FALSE(folder.empty());
    namespace fs = std::filesystem;
    // symlink_status does not follow links, so a symlink to a private folder fails the directory
    // check. The mode must be exactly owner read, write and execute.
    const fs::file_status status = fs::symlink_status(folder);
    EXPECT_EQ(status.type(), fs::file_type::directory);
    EXPECT_EQ(status.permissions() & fs::perms::all, fs::perms::owner_all);
    const std::string name = unique_name("shm.where");
    SharedMemory block = SharedMemory::open_or_create(name, 64);
    ASSERT_TRUE(block.valid());
    const std::string path = shared_memory_path(name);
    // rfind with position 0 checks for a prefix: the block's file must lie directly under the
    // object folder.
    EXPECT_EQ(path.rfind(folder + "/", 0), 0u) << path;
    EXPECT_TRUE(fs::exists(path));
}

TEST(ObjectFolder, ExistingFolderIsAcceptedOnlyWhenPrivate) {
    namespace fs = std::filesystem;
    qvr::test_support::TempFolder temp("qvr-objfolder");
    // Open to all so that the peer started as another user can create its folder inside.
    fs::permissions(temp.path(), fs::perms::all); // so another user may create in it
    struct Case {
        const char* label;
        std::function<void(const std::string&)> prepare;
        int expected;
    };
    // Only a new folder, or an existing real folder with owner-only access, is accepted (0). Group
    // or world access, a symlink even to a private folder, or a plain file gives EACCES.
    const std::vector<Case> cases = {
        {"new folder", [](const std::string&) {}, 0},
        {"private folder",
         [](const std::string& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms::owner_all);
         },
         0},
        {"open to the group",
         [](const std::string& p) {
             fs::create_directory(p);
             fs::permissions(p,
                             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
         },
         EACCES},
        {"open to everyone",
         [](const std::string& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms::all);
         },
         EACCES},
        {"link to a private folder",
         [&](const std::string& p) {
             fs::create_directory(p + ".target");
             fs::permissions(p + ".target", fs::perms::owner_all);
             fs::create_directory_symlink(p + ".target", p);
         },
         EACCES},
        {"a file", [](const std::string& p) { std::ofstream(p) << "x"; }, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = temp.file(c.label);
        c.prepare(path);
        EXPECT_EQ(make_private_folder(path), c.expected);
        if (c.expected == 0) {
            // An accepted folder ends up with exactly owner-only access.
            EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
        }
    }
    if (named_object_user() == 0) {
        SCOPED_TRACE("made by another user");
        const std::string path = temp.file("squatted");
        ChildProcess squatter = start_peer({"as-user", "65534", "65534", "mkdir", path});
        ASSERT_EQ(finish(squatter), 0);
        // Although root set the mode to owner-only, the folder belongs to another user, so it must
        // still be refused.
        fs::permissions(path, fs::perms::owner_all);
        EXPECT_EQ(make_private_folder(path), EACCES);
    }
}

// The runtime directory serves when it is private; one that others may use is passed over.
TEST(ObjectFolder, RuntimeDirectoryIsUsedOnlyWhenPrivate) {
    namespace fs = std::filesystem;
    qvr::test_support::TempFolder temp("qvr-runtime");
    const std::string good = temp.file("good");
    const std::string open = temp.file("open");
    fs::create_directory(good);
    fs::permissions(good, fs::perms::owner_all);
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    struct Case {
        std::string runtime_dir;
        bool used;
    };
    // Only an absolute runtime directory with owner-only access is used. The open one and the
    // relative path make the peer fall back to another folder.
    const std::vector<Case> cases = {{good, true}, {open, false}, {"relative/dir", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runtime_dir);
        const std::string out = temp.file("where.txt");
        const std::string name = unique_name("shm.runtime");
        // The peer writes its block's path to out. Its XDG_RUNTIME_DIR is set just for that
        // process.
        ChildProcess peer = ChildProcess::start(ipc_test::peer_path(), {"shm-path", name, out},
                                                {{"XDG_RUNTIME_DIR", c.runtime_dir}});
        ASSERT_EQ(finish(peer), 0);
        std::ifstream in(out);
        std::string path;
        std::getline(in, path);
        ASSERT_FALSE(path.empty());
        // The path starts with the runtime directory plus /qvr/ exactly when that directory was
        // used.
        EXPECT_EQ(path.rfind(c.runtime_dir + "/qvr/", 0) == 0, c.used) << path;
        if (c.used) {
            EXPECT_EQ(fs::status(c.runtime_dir + "/qvr").permissions() & fs::perms::all,
                      fs::perms::owner_all);
        }
        EXPECT_FALSE(fs::exists(path)) << "the peer's block ends with the peer";
    }
    // Passing over the open directory must also leave nothing created inside it.
    EXPECT_TRUE(fs::is_empty(open));
}

// ---- files left behind ---------------------------------------------------------

// The peers of these tests get a runtime directory of their own, so no other
// process tidies it meanwhile.
class ObjectFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Made owner-only so the peers accept it as their runtime directory.
        std::filesystem::permissions(runtime_.path(), std::filesystem::perms::owner_all);
    }
    ChildProcess start(const std::vector<std::string>& args) {
        return ChildProcess::start(ipc_test::peer_path(), args,
                                   {{"XDG_RUNTIME_DIR", runtime_.path()}});
    }
    // The paths of the shared memory, mutex and event files a peer keeps for name under this
    // fixture's runtime qvr folder.
    std::vector<std::string> files_of(const std::string& name) const {
        const std::string folder = runtime_.file("qvr");
        return {folder + "/shm-" + name, folder + "/mutex-" + name, folder + "/event-" + name};
    }

    qvr::test_support::TempFolder runtime_{"qvr-objfiles"};
};

TEST_F(ObjectFiles, HoldersThatDiedLeaveFilesUntilAProcessOpensAnyObject) {
    const std::string name = unique_name("died");
    // Ending through _exit skips the exit-time clean-up, so all three files remain, as they would
    // after a kill.
    ChildProcess died = start({"leak", name, "64", "_exit"}); // as good as killed: no clean-up
    ASSERT_EQ(finish(died), 0);
    for (const std::string& path : files_of(name)) {
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
    }
    // Opening an unrelated object in the same folder must remove the files left by the holder that
    // died.
    ChildProcess other = start({"shm-attach", unique_name("other"), "64"});
    EXPECT_EQ(finish(other), 10);
    for (const std::string& path : files_of(name)) {
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
}

TEST_F(ObjectFiles, ObjectsNeverClosedLeaveNoFilesAtExit) {
    const std::string name = unique_name("leak");
    // With normal exit, the objects that were never closed are still cleaned up, and no file
    // remains.
    ChildProcess alone = start({"leak", name, "64", "exit"});
    ASSERT_EQ(finish(alone), 0);
    for (const std::string& path : files_of(name)) {
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
    // With another holder (this process, in its own folder) the objects stay,
    // content and all.
    SharedMemory mine = SharedMemory::open_or_create(name, 64);
    ASSERT_TRUE(mine.valid());
    std::memcpy(mine.data(), "KEEP", 4);
    Mutex mutex = Mutex::create(name);
    // start_peer, unlike the fixture's start, shares this process's folder, so this process is a
    // second holder. The peer's exit must leave the block, its KEEP content and the mutex in
    // place.
    ChildProcess shared = start_peer({"leak", name, "64", "exit"});
    ASSERT_EQ(finish(shared), 0);
    EXPECT_TRUE(std::filesystem::exists(shared_memory_path(name)));
    SharedMemory again = SharedMemory::open_existing(name, 64);
    ASSERT_TRUE(again.valid());
    EXPECT_EQ(std::memcmp(again.data(), "KEEP", 4), 0);
    EXPECT_TRUE(Mutex::open_existing(name).valid());
}

// ---- fork without exec ------------------------------------------------------------

// A forked child shares its parent's descriptors and their locks; whatever it
// does with the inherited handles, the objects stay the parent's.
TEST(ObjectFork, ChildClosingInheritedHandlesLeavesTheObjectsAlone) {
    const std::string name = unique_name("fork");
    SharedMemory block = SharedMemory::open_or_create(name, 64);
    Mutex mutex = Mutex::create(name);
    Event event = Event::create(name, true, false);
    ASSERT_TRUE(block.valid() && mutex.valid() && event.valid());
    std::memcpy(block.data(), "PRNT", 4);
    struct Case {
        const char* label;
        bool through_exit;
        std::function<int()> child;
    };
    // Each case ends the child differently: by closing the inherited handles, by opening the same
    // names again, or through exit() with its clean-up. Whichever way it ends, the parent must
    // keep its block with PRNT, its mutex and its event.
    const std::vector<Case> cases = {
        {"closes every handle", false,
         [&] {
             block.close();
             mutex.close();
             event.close();
             return 0;
         }},
        {"opens the names itself", false,
         [&] {
             Mutex own = Mutex::create(name);
             SharedMemory own_block = SharedMemory::open_existing(name, 64);
             // The child's own mutex must find the existing one, and its attach must not create a
             // block. 3 marks either failure, and 4 marks a content mismatch.
             if (!own.valid() || !own.existed() || !own_block.valid() || own_block.created()) {
                 return 3;
             }
             return std::memcmp(own_block.data(), "PRNT", 4) == 0 ? 0 : 4;
         }},
        {"ends through exit()", true, [] { return 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(run_forked(c.child, c.through_exit), 0);
        EXPECT_TRUE(std::filesystem::exists(shared_memory_path(name)));
        SharedMemory again = SharedMemory::open_existing(name, 64);
        ASSERT_TRUE(again.valid());
        EXPECT_EQ(std::memcmp(again.data(), "PRNT", 4), 0);
        EXPECT_TRUE(Mutex::open_existing(name).valid());
        EXPECT_TRUE(Event::open_existing(name).valid());
        // A peer that exits with 10 created its own block, which would mean the child removed the
        // parent's name.
        ChildProcess peer = start_peer({"shm-attach", name, "64"});
        EXPECT_NE(finish(peer), 10) << "another process must find the parent's block";
    }
}

} // namespace
