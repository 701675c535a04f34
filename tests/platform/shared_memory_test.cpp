// Named shared memory: creator and attachers, life with the holders (also
// holders killed with SIGKILL), names, and the separation of users.
#include "platform/shared_memory.h"

#include "ipc_test_support.h"
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace qvr::platform;
using ipc_test::finish;
using ipc_test::start_peer;
using ipc_test::unique_name;

namespace {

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
    SharedMemory first = SharedMemory::open_or_create(name, 3852);
    ASSERT_TRUE(first.valid()) << first.error();
    EXPECT_TRUE(first.created());
    EXPECT_EQ(first.size(), 3852u);
    EXPECT_TRUE(all_bytes(first, 0));
    std::memcpy(first.data(), "QVR!", 4);

    SharedMemory second = SharedMemory::open_or_create(name, 3852);
    ASSERT_TRUE(second.valid());
    EXPECT_FALSE(second.created());
    EXPECT_NE(second.data(), first.data());  // its own view of the same memory
    EXPECT_EQ(std::memcmp(second.data(), "QVR!", 4), 0);
    static_cast<char*>(second.data())[100] = 'x';
    EXPECT_EQ(static_cast<char*>(first.data())[100], 'x');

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
    EXPECT_EQ(block.error(), ENOENT);
    EXPECT_EQ(block.data(), nullptr);
}

TEST(SharedMemory, LastCloseRemovesTheBlock) {
    const std::string name = unique_name("shm.last");
    SharedMemory a = SharedMemory::open_or_create(name, 64);
    SharedMemory b = SharedMemory::open_existing(name, 64);
    ASSERT_TRUE(a.valid() && b.valid());
    std::memset(a.data(), 0x77, 64);
    a.close();
    EXPECT_TRUE(std::filesystem::exists(shared_memory_path(name)));  // b still holds it
    EXPECT_TRUE(SharedMemory::open_existing(name, 64).valid());
    b.close();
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
        "Global\\QVR_CLHS_DC_MEM", "Global/QVR_CLHS_DC_MEM", "a%2Fb", "a/b", "with space",
        "..", long_a, long_b, "jov_clhs_logmem",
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
    EXPECT_FALSE(SharedMemory::open_or_create("", 32).valid());
    EXPECT_FALSE(SharedMemory::open_or_create(unique_name("zero"), 0).valid());
}

TEST(SharedMemory, HandlesLeaveNoDescriptorsBehind) {
    const std::size_t before = ipc_test::open_descriptor_count();
    const std::string name = unique_name("shm.fds");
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
        moved = SharedMemory::open_or_create(name + ".other", 64);  // the old one closes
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

    ChildProcess peer = start_peer({"shm-attach", name, "4096"});
    ASSERT_TRUE(peer.valid());
    EXPECT_EQ(finish(peer), 0) << "10: the peer created a block of its own";
    EXPECT_EQ(std::memcmp(static_cast<char*>(block.data()) + 4, "PEER", 4), 0);

    // A peer alone with a name is its creator, and its block ends with it.
    const std::string alone = unique_name("shm.alone");
    ChildProcess creator = start_peer({"shm-attach", alone, "64"});
    EXPECT_EQ(finish(creator), 10);
    EXPECT_FALSE(SharedMemory::open_existing(alone, 64).valid());
}

TEST(SharedMemoryProcesses, BlockEndsWithItsLastHolder) {
    const std::string name = unique_name("shm.held");
    ipc_test::HoldingPeer peer("shm.held");
    ASSERT_TRUE(peer.start({"shm-hold", name, "512"}));

    SharedMemory mine = SharedMemory::open_existing(name, 512);
    ASSERT_TRUE(mine.valid());
    EXPECT_FALSE(mine.created());
    EXPECT_TRUE(all_bytes(mine, 0x5A));
    mine.close();  // the peer still holds it
    EXPECT_TRUE(SharedMemory::open_existing(name, 512).valid());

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
        SharedMemory again = SharedMemory::open_or_create(name, 512);
        ASSERT_TRUE(again.valid());
        EXPECT_FALSE(again.created());
        EXPECT_TRUE(all_bytes(again, 0x5A));
    }
}

// Names live in a namespace per user: another user's process with the same
// name gets a block of its own, and a file planted under our object's name by
// another user is refused instead of used.
TEST(SharedMemoryProcesses, UsersDoNotShareBlocks) {
    if (named_object_user() != 0) {
        GTEST_SKIP() << "needs root to run a peer as another user";
    }
    const std::string nobody = "65534";
    const std::string name = unique_name("shm.users");
    SharedMemory mine = SharedMemory::open_or_create(name, 64);
    ASSERT_TRUE(mine.valid());
    std::memcpy(mine.data(), "QVR!", 4);
    ChildProcess other = start_peer({"as-user", nobody, nobody, "shm-attach", name, "64"});
    EXPECT_EQ(finish(other), 10) << "the other user's process must create its own block";
    EXPECT_EQ(std::memcmp(static_cast<char*>(mine.data()) + 4, "\0\0\0\0", 4), 0);

    const std::string planted = unique_name("shm.planted");
    const std::string path = shared_memory_path(planted);
    ChildProcess planter = start_peer({"as-user", nobody, nobody, "plant", path});
    ASSERT_EQ(finish(planter), 0);
    SharedMemory refused = SharedMemory::open_or_create(planted, 64);
    EXPECT_FALSE(refused.valid());
    EXPECT_EQ(refused.error(), EACCES);
    std::filesystem::remove(path);
}

}  // namespace
