/*
 * Tests the process functions: the executable's own path, environment variables, ChildProcess, and
 * the calls that act on processes this test did not start. Child processes run the helper program
 * beside the executable, which is told by its first argument to exit with a code, hang, check a
 * variable or start a background program. A child ended by a signal reports 128 plus the signal
 * number as its exit code. Two existence checks are used on purpose. The local process_exists
 * looks only at /proc, where a zombie still appears, while p::process_exists treats a zombie as
 * ended.
 */
#include "platform/process.h"

#include "platform/folders.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace p = qvr::platform;

namespace {

// Long enough that hitting it means a hang, not a slow machine.
constexpr std::uint32_t kLongWait = 20000; // bound for things that end quickly

std::string helper() {
    return p::executable_dir() + "/platform_helper_core_child";
}

// True for any pid with a /proc entry, including a zombie that has ended but has not yet been
// reaped.
bool process_exists(int pid) {
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}

} // namespace

TEST(ProcessInfo, ExecutablePathAndFolder) {
    const std::string path = p::executable_path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    // Depends on the test binary's file name, so renaming the build target changes this
    // expectation.
    EXPECT_EQ(std::filesystem::path(path).filename(), "platform_process_test");
    EXPECT_EQ(p::executable_dir(), std::filesystem::path(path).parent_path().string());
    EXPECT_TRUE(process_exists(p::current_process_id()));
}

TEST(ProcessEnv, SetAndGet) {
    EXPECT_FALSE(p::get_env("QVR_TEST_SURELY_UNSET_NAME").has_value());
    // The value holds '=' and a space to show that values are stored as given. Names that are
    // empty or contain '=' are refused.
    ASSERT_TRUE(p::set_env("QVR_TEST_VALUE", "a=b c"));
    EXPECT_EQ(p::get_env("QVR_TEST_VALUE"), "a=b c");
    EXPECT_FALSE(p::set_env("", "x"));
    EXPECT_FALSE(p::set_env("BAD=NAME", "x"));
}

TEST(ChildProcess, ExitCodesComeBack) {
    // 255 is the largest exit code a process can report.
    for (int code : {0, 1, 7, 255}) {
        auto child = p::ChildProcess::start(helper(), {"exit", std::to_string(code)});
        ASSERT_TRUE(child.valid()) << helper();
        EXPECT_GT(child.id(), 0);
        int exit_code = -1;
        ASSERT_TRUE(child.wait(kLongWait, &exit_code));
        EXPECT_EQ(exit_code, code);
        // A second wait after the end reports the same result at once.
        exit_code = -1;
        // After the end, a zero-timeout wait returns the stored result at once instead of failing.
        ASSERT_TRUE(child.wait(0, &exit_code));
        EXPECT_EQ(exit_code, code);
    }
}

TEST(ChildProcess, ProgramFoundThroughSearchPath) {
    // A bare program name is resolved through the search path.
    auto child = p::ChildProcess::start("sh", {"-c", "exit 42"});
    ASSERT_TRUE(child.valid());
    int exit_code = -1;
    ASSERT_TRUE(child.wait(kLongWait, &exit_code));
    EXPECT_EQ(exit_code, 42);
}

TEST(ChildProcess, CannotStartGivesInvalidObject) {
    // The cases are a missing file, an empty path, a folder, and a name not found on the search
    // path. The invalid object must report an id of 0 or less and fail its wait. The sentinel 1234
    // shows that a failed wait leaves the exit code untouched.
    for (const std::string path : {"/nonexistent/program", "", "/", "qvr-no-such-program-xyz"}) {
        auto child = p::ChildProcess::start(path, {});
        EXPECT_FALSE(child.valid()) << path;
        EXPECT_LE(child.id(), 0);
        int exit_code = 1234;
        EXPECT_FALSE(child.wait(0, &exit_code));
        EXPECT_EQ(exit_code, 1234);
        child.terminate(); // harmless on an invalid object
        child.kill();
    }
}

TEST(ChildProcess, TimeoutThenKillReportsSignal) {
    auto child = p::ChildProcess::start(helper(), {"hang"});
    ASSERT_TRUE(child.valid());
    EXPECT_FALSE(child.wait(0));
    EXPECT_FALSE(child.wait(50));
    child.kill();
    int exit_code = -1;
    ASSERT_TRUE(child.wait(kLongWait, &exit_code));
    // 128 + 9 = 137, the code for a kill by SIGKILL.
    EXPECT_EQ(exit_code, 128 + 9);
    // After the child has ended, kill must not signal anything.
    child.kill(); // after the end: must not signal anything
    ASSERT_TRUE(child.wait(0, &exit_code));
    EXPECT_EQ(exit_code, 128 + 9);
}

TEST(ChildProcess, TerminateReportsSigterm) {
    auto child = p::ChildProcess::start(helper(), {"hang"});
    ASSERT_TRUE(child.valid());
    child.terminate();
    int exit_code = -1;
    ASSERT_TRUE(child.wait(kLongWait, &exit_code));
    // 128 + 15 = 143, the code for an end by SIGTERM.
    EXPECT_EQ(exit_code, 128 + 15);
}

TEST(ChildProcess, EnvironmentAddedOverriddenAndInherited) {
    ASSERT_TRUE(p::set_env("QVR_TEST_INHERITED", "from parent"));
    ASSERT_TRUE(p::set_env("QVR_TEST_OVERRIDDEN", "from parent"));
    const std::vector<std::pair<std::string, std::string>> extra = {
        {"QVR_TEST_OVERRIDDEN", "from start"},
        {"QVR_TEST_ADDED", "x=y\nz"},
    };
    struct Case {
        std::string name;
        std::string expected;
    };
    for (const Case& c :
         {Case{"QVR_TEST_INHERITED", "from parent"}, Case{"QVR_TEST_OVERRIDDEN", "from start"},
          Case{"QVR_TEST_ADDED", "x=y\nz"}}) {
        // The helper exits 0 when the named variable holds the expected value, 3 when it is
        // missing and 4 when it differs. The added value contains '=' and a newline to show that
        // it arrives intact.
        auto child = p::ChildProcess::start(helper(), {"env", c.name, c.expected}, extra);
        ASSERT_TRUE(child.valid());
        int exit_code = -1;
        ASSERT_TRUE(child.wait(kLongWait, &exit_code));
        EXPECT_EQ(exit_code, 0) << c.name << " (3 = missing, 4 = other value)";
    }
    // The override reaches the child only: the parent keeps its value.
    EXPECT_EQ(p::get_env("QVR_TEST_OVERRIDDEN"), "from parent");
    EXPECT_FALSE(p::get_env("QVR_TEST_ADDED").has_value());
}

TEST(ChildProcess, BadEnvironmentNameRefusesToStart) {
    // A name containing '=' in the extra environment makes start fail instead of passing the entry
    // on.
    auto child = p::ChildProcess::start(helper(), {"exit", "0"}, {{"A=B", "c"}});
    EXPECT_FALSE(child.valid());
}

TEST(ChildProcess, DestructorKillsAndReapsRunningChild) {
    int pid = -1;
    {
        auto child = p::ChildProcess::start(helper(), {"hang"});
        ASSERT_TRUE(child.valid());
        pid = child.id();
        EXPECT_TRUE(process_exists(pid));
    }
    // Reaped, not a zombie: the /proc entry is gone as soon as the destructor returns.
    EXPECT_FALSE(process_exists(pid));
}

TEST(ChildProcess, MoveTransfersOwnership) {
    auto first = p::ChildProcess::start(helper(), {"hang"});
    ASSERT_TRUE(first.valid());
    const int first_pid = first.id();

    p::ChildProcess moved(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(moved.id(), first_pid);

    // Assigning over a running child ends the old one.
    moved = p::ChildProcess::start(helper(), {"exit", "3"});
    // Move-assigning a new child ends and collects the old one before taking the new one, so the
    // first pid has vanished by the next line.
    EXPECT_FALSE(process_exists(first_pid));
    int exit_code = -1;
    ASSERT_TRUE(moved.wait(kLongWait, &exit_code));
    EXPECT_EQ(exit_code, 3);
}

// ---- processes that are not our children -------------------------------------------

TEST(OtherProcess, RunningEndedAndZombieProcesses) {
    EXPECT_TRUE(p::process_exists(p::current_process_id()));
    // Ids that are zero or negative never count as an existing process.
    EXPECT_FALSE(p::process_exists(0));
    EXPECT_FALSE(p::process_exists(-1));

    auto child = p::ChildProcess::start(helper(), {"exit", "0"});
    ASSERT_TRUE(child.valid());
    const int pid = child.id();
    // Not collected yet: the ended child stays a zombie, which no longer runs.
    const auto t0 = std::chrono::steady_clock::now();
    // Polls until p::process_exists says false, with kLongWait as the bound. Because the child has
    // not been collected, /proc still shows it, which proves that p::process_exists counts a
    // zombie as ended.
    while (p::process_exists(pid) &&
           std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(kLongWait)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(process_exists(pid)) << "the zombie's /proc entry is still there";
    EXPECT_FALSE(p::process_exists(pid));
    ASSERT_TRUE(child.wait(kLongWait));
    EXPECT_FALSE(p::process_exists(pid));
}

TEST(OtherProcess, BackgroundProgramLeavesItsStarterAndStopsOnRequest) {
    const std::string pid_file =
        p::temp_folder() + "/qvr-background-" + std::to_string(p::current_process_id());
    p::remove_file(pid_file);
    // The helper starts a background program that writes its own pid to pid_file, and the starter
    // then exits 0 by itself.
    auto starter = p::ChildProcess::start(helper(), {"background", pid_file});
    ASSERT_TRUE(starter.valid());
    int code = -1;
    ASSERT_TRUE(starter.wait(kLongWait, &code)) << "the starter did not end";
    EXPECT_EQ(code, 0);

    int pid = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (pid == 0 &&
           std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(kLongWait)) {
        // The file may not exist yet or may still be empty. A failed read leaves pid at 0, so the
        // loop sleeps and tries again until the time bound.
        std::ifstream in(pid_file);
        in >> pid;
        if (pid == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    p::remove_file(pid_file);
    ASSERT_GT(pid, 0) << "the background program did not write its pid";
    // A pid different from the starter's shows that the program runs as a separate process that
    // outlived its starter.
    EXPECT_NE(pid, starter.id());
    EXPECT_TRUE(p::process_exists(pid));

    // The background program is not this test's child, so nothing here collects it. The poll
    // relies on p::process_exists reporting false once the process has ended.
    ASSERT_TRUE(p::request_process_stop(pid));
    const auto t1 = std::chrono::steady_clock::now();
    while (p::process_exists(pid) &&
           std::chrono::steady_clock::now() - t1 < std::chrono::milliseconds(kLongWait)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(p::process_exists(pid));
}
