// Local sockets: connecting, bounded transfers, the socket file's life and
// access, and the per-user default path.
#include "platform/local_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace qvr::platform {
namespace {

class LocalSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        folder_ = join_path(temp_folder(), "qvr-socktest-" + std::to_string(current_process_id()) +
                                               "-" + std::to_string(counter++));
        std::filesystem::remove_all(folder_);
        ASSERT_TRUE(create_folders(folder_));
        path_ = join_path(folder_, "s.sock");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    // A connected pair: (client end, server end).
    std::pair<LocalSocket, LocalSocket> pair(LocalListener& l) {
        LocalSocket c = LocalSocket::connect(path_, 1000);
        LocalSocket s = l.accept(1000);
        EXPECT_TRUE(c.valid());
        EXPECT_TRUE(s.valid());
        return {std::move(c), std::move(s)};
    }

    std::string folder_;
    std::string path_;
};

TEST_F(LocalSocketTest, BytesTravelBothWays) {
    LocalListener l = LocalListener::listen(path_);
    ASSERT_TRUE(l.valid());
    EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto [c, s] = pair(l);
    const char hello[] = "hello rig";
    ASSERT_EQ(c.send_all(hello, sizeof hello, 1000), IoResult::Ok);
    char got[sizeof hello] = {};
    ASSERT_EQ(s.recv_exact(got, sizeof got, 1000), IoResult::Ok);
    EXPECT_STREQ(got, hello);

    // More than any socket buffer holds: sender and receiver must overlap.
    std::vector<std::uint8_t> big(4 * 1024 * 1024);
    std::iota(big.begin(), big.end(), std::uint8_t{0});
    std::vector<std::uint8_t> back(big.size());
    std::thread reader(
        [&] { EXPECT_EQ(c.recv_exact(back.data(), back.size(), 10000), IoResult::Ok); });
    EXPECT_EQ(s.send_all(big.data(), big.size(), 10000), IoResult::Ok);
    reader.join();
    EXPECT_EQ(back, big);
}

TEST_F(LocalSocketTest, WaitsAreBoundedAndEndsAreReported) {
    LocalListener l = LocalListener::listen(path_);
    auto [c, s] = pair(l);
    std::uint8_t b[4];
    std::uint32_t start = tick_count();
    EXPECT_EQ(s.recv_exact(b, 4, 50), IoResult::Timeout);
    EXPECT_GE(ticks_since(start), 49u);
    EXPECT_EQ(s.wait_readable(20), IoResult::Timeout);
    EXPECT_FALSE(l.accept(20).valid()); // nobody else is connecting

    ASSERT_EQ(c.send_all("ab", 2, 1000), IoResult::Ok);
    EXPECT_EQ(s.wait_readable(1000), IoResult::Ok);
    c.close();
    EXPECT_EQ(s.recv_exact(b, 4, 1000), IoResult::Closed); // two bytes, then the end

    // A peer that never reads makes the sender time out, not hang.
    auto [c2, s2] = pair(l);
    std::vector<std::uint8_t> flood(16 * 1024 * 1024);
    start = tick_count();
    EXPECT_EQ(c2.send_all(flood.data(), flood.size(), 100), IoResult::Timeout);
    EXPECT_LT(ticks_since(start), 5000u);
    s2.close();
    EXPECT_EQ(c2.send_all(flood.data(), 1024 * 1024, 1000), IoResult::Closed);
}

TEST_F(LocalSocketTest, ShutdownReleasesABlockedReader) {
    LocalListener l = LocalListener::listen(path_);
    auto [c, s] = pair(l);
    std::atomic<int> result{-1};
    std::thread reader([&] {
        std::uint8_t b;
        result = static_cast<int>(s.recv_exact(&b, 1, 10000));
    });
    sleep_ms(20);
    const std::uint32_t start = tick_count();
    s.shutdown();
    reader.join();
    EXPECT_EQ(result.load(), static_cast<int>(IoResult::Closed));
    EXPECT_LT(ticks_since(start), 5000u);
}

TEST_F(LocalSocketTest, SocketFileLifecycle) {
    // Nobody listening: connect fails at once.
    EXPECT_FALSE(LocalSocket::connect(path_, 1000).valid());
    {
        LocalListener l = LocalListener::listen(path_);
        ASSERT_TRUE(l.valid());
        // A second listener on a live path is refused and says why.
        LocalListener second = LocalListener::listen(path_);
        EXPECT_FALSE(second.valid());
        EXPECT_TRUE(second.in_use());
        EXPECT_TRUE(LocalSocket::connect(path_, 1000).valid());
        // Keep a second name of the socket file: it outlives its listener,
        // like the file of a listener that crashed.
        std::filesystem::create_hard_link(path_, path_ + ".stale");
    }
    EXPECT_FALSE(std::filesystem::exists(path_)); // closing removes the file
    const std::string stale = path_ + ".stale";
    ASSERT_TRUE(std::filesystem::exists(stale));
    LocalListener revived = LocalListener::listen(stale);
    EXPECT_TRUE(revived.valid());
    revived.close();

    // Something that is not a socket is never replaced.
    const std::string plain = join_path(folder_, "plain.txt");
    std::ofstream(plain) << "keep me";
    EXPECT_FALSE(LocalListener::listen(plain).valid());
    EXPECT_EQ(std::filesystem::file_size(plain), 7u);

    // Paths beyond the system's limit are refused.
    const std::string long_path = join_path(folder_, std::string(local_socket_max_path(), 'x'));
    EXPECT_FALSE(LocalListener::listen(long_path).valid());
    EXPECT_FALSE(LocalSocket::connect(long_path, 100).valid());
}

TEST(LocalSocketPath, PerUserDefault) {
    const auto saved = get_env("XDG_RUNTIME_DIR");
    const std::string uid = std::to_string(current_user_id());
    ASSERT_TRUE(set_env("XDG_RUNTIME_DIR", temp_folder()));
    EXPECT_EQ(per_user_socket_path("x"), join_path(temp_folder(), "x.sock"));
    ASSERT_TRUE(set_env("XDG_RUNTIME_DIR", ""));
    EXPECT_EQ(per_user_socket_path("x"), "/tmp/x-" + uid + ".sock");
    ASSERT_TRUE(set_env("XDG_RUNTIME_DIR", "relative/dir"));
    EXPECT_EQ(per_user_socket_path("x"), "/tmp/x-" + uid + ".sock");
    set_env("XDG_RUNTIME_DIR", saved.value_or(""));
}

} // namespace
} // namespace qvr::platform
