// Service states from state files under a service root.
#include "platform/service.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "tests/support/temp_folder.h"

namespace p = qvr::platform;

namespace {

// Each content is written over the same state file in turn, so each case replaces the last.
// Leading spaces, ASCII case and a line end do not matter, and text may follow the word after a
// space. An empty file, an unlisted word or a word with extra letters, such as runningx, gives
// Unknown.
TEST(Service, StateFileContentGivesTheState) {
    qvr::test_support::TempFolder folder("qvr_service_test");
    const struct {
        const char* content;
        p::ServiceState state;
    } cases[] = {
        {"running\n", p::ServiceState::Running},
        {"  RUNNING since boot\n", p::ServiceState::Running},
        {"stopped", p::ServiceState::Stopped},
        {"Stopped\r\n", p::ServiceState::Stopped},
        {"paused\n", p::ServiceState::Unknown},
        {"", p::ServiceState::Unknown},
        {"runningx\n", p::ServiceState::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        ASSERT_TRUE(p::write_file_atomic(folder.file("Siso Generic Service"), c.content));
        EXPECT_EQ(p::service_state(folder.path(), "Siso Generic Service"), c.state);
    }
    // A name with no state file under the root reads as Unknown, not as an error.
    EXPECT_EQ(p::service_state(folder.path(), "Other Service"), p::ServiceState::Unknown);
    EXPECT_STREQ(p::service_state_name(p::ServiceState::Running), "running");
    EXPECT_STREQ(p::service_state_name(p::ServiceState::Stopped), "stopped");
    EXPECT_STREQ(p::service_state_name(p::ServiceState::Unknown), "unknown");
}

// Every name here would reach a file saying running if it were simply joined to the root. Since
// all must read as Unknown, sub/inner shows that a separator is refused even when the path stays
// inside the root.
TEST(Service, NamesThatLeaveTheRootAreNotRead) {
    qvr::test_support::TempFolder folder("qvr_service_test");
    const std::string root = folder.file("services");
    ASSERT_TRUE(p::create_folders(root));
    // A state file outside the root that a crafted name would reach.
    ASSERT_TRUE(p::write_file_atomic(folder.file("outside"), "running\n"));
    ASSERT_TRUE(p::create_folders(p::join_path(root, "sub")));
    ASSERT_TRUE(p::write_file_atomic(p::join_path(root, "sub/inner"), "running\n"));
    // The last name is built with an explicit length of 3 so that its embedded NUL is kept; as a C
    // string it would end after x.
    const std::string names[] = {"../outside", "sub/inner", "..", ".", "", std::string("x\0y", 3)};
    for (const std::string& name : names) {
        EXPECT_EQ(p::service_state(root, name), p::ServiceState::Unknown) << name;
    }
}

TEST(Service, RootComesFromTheEnvironment) {
    qvr::test_support::TempFolder folder("qvr_service_test");
    ASSERT_TRUE(p::write_file_atomic(folder.file("svc"), "running\n"));
    // The old value is saved and put back after both reads, before any check, so later tests see
    // the environment they started with.
    const std::optional<std::string> old = p::get_env(p::kServiceRootEnvironment);
    p::set_env(p::kServiceRootEnvironment, folder.path());
    const p::ServiceState with_root = p::service_state("svc");
    p::unset_env(p::kServiceRootEnvironment);
    // With the variable unset there is no root at all, so even the file that exists is not found.
    const p::ServiceState without_root = p::service_state("svc");
    if (old) {
        p::set_env(p::kServiceRootEnvironment, *old);
    }
    EXPECT_EQ(with_root, p::ServiceState::Running);
    EXPECT_EQ(without_root, p::ServiceState::Unknown);
}

} // namespace
