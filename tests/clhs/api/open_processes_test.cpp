// Opening cameras from several processes on the simulated machine of the
// sample rig (one camera on each vendor's board): the library loaded by name
// in other processes (helpers/open_peer.cpp) and in this one. Two processes
// hold different cameras and are refused each other's; a holder killed while
// it has a camera leaves nothing the next open needs; the manager process
// takes the master role, with and without its ready event.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clhs/discovery/Cqvr_clhs_dc.h"
#include "clhs/discovery/dc_block.h"
#include "common/jov_interface.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/sync.h"
#include "tests/clhs/api/clhs_rig.h"
#include "tests/support/temp_folder.h"

namespace qvr::test {
namespace {

namespace fs = std::filesystem;
using namespace qvr::clhs;

constexpr std::uint32_t kLimitMs = 60000; // for things that end quickly
constexpr std::uint32_t kManagerStart = 0x00200000;

template <typename F> bool eventually(F condition, std::uint32_t limit_ms = kLimitMs) {
    const std::uint32_t start = platform::tick_count();
    while (!condition()) {
        if (platform::ticks_since(start) > limit_ms)
            return false;
        platform::sleep_ms(10);
    }
    return true;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    in >> text;
    return text;
}

// One other process with a camera of the machine.
class Peer {
public:
    explicit Peer(const std::string& folder) : folder_(folder) {}

    // Opens `number` and keeps it until finish(); the open's word.
    std::string hold(int number) {
        const std::string tag =
            std::to_string(platform::current_process_id()) + "." + std::to_string(++counter_);
        quit_name_ = "openpeer.quit." + tag;
        quit_ = platform::Event::create(quit_name_, true, false);
        result_ = folder_ + "/hold." + tag;
        process_ =
            platform::ChildProcess::start(platform::executable_dir() + "/clhs_open_peer",
                                          {"hold", std::to_string(number), result_, quit_name_});
        return result();
    }
    // Closes the held camera and ends; the exit code.
    int finish() {
        quit_.set();
        int code = -1;
        return process_.wait(kLimitMs, &code) ? code : -1;
    }
    void kill() {
        process_.kill();
        process_.wait(kLimitMs);
    }
    int pid() const { return process_.id(); }

    // One open and close of `number` by a new process: the open's word.
    static std::string attempt(const std::string& folder, int number) {
        Peer once(folder);
        once.result_ = folder + "/try." + std::to_string(++counter_);
        once.process_ =
            platform::ChildProcess::start(platform::executable_dir() + "/clhs_open_peer",
                                          {"try", std::to_string(number), once.result_});
        const std::string word = once.result();
        int code = -1;
        EXPECT_TRUE(once.process_.wait(kLimitMs, &code));
        return word;
    }

private:
    std::string result() {
        std::string word;
        const bool came = eventually([&] {
            word = read_file(result_);
            return !word.empty() || !process_.valid() || process_.wait(0);
        });
        if (word.empty())
            word = read_file(result_); // written just before the process ended
        EXPECT_TRUE(came);
        return word.empty() ? "no answer" : word;
    }

    std::string folder_;
    std::string result_;
    std::string quit_name_;
    platform::Event quit_;
    platform::ChildProcess process_;
    static inline int counter_ = 0;
};

class OpenProcesses : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(machine.ready()); }

    // The device-control block as a reader sees it (while someone holds it).
    dc_header block_header() {
        platform::SharedMemory block =
            platform::SharedMemory::open_existing(kDcBlockName, kDcBlockSize);
        return block.valid() ? static_cast<const dc_block*>(block.data())->header : dc_header{};
    }

    ClhsRig machine;
    const std::string& folder() const { return machine.folder(); }
};

TEST_F(OpenProcesses, TwoProcessesHoldDifferentCamerasAndAreRefusedEachOthers) {
    Peer first(folder());
    ASSERT_EQ(first.hold(0), "0x00000000") << machine.log_text();
    Peer second(folder());
    ASSERT_EQ(second.hold(1), "0x00000000") << machine.log_text();
    // The first is master of the block, the second attached to its camera's ports.
    EXPECT_EQ(block_header().master_process_id, first.pid());

    EXPECT_EQ(Peer::attempt(folder(), 0), "0x80332001");
    EXPECT_EQ(Peer::attempt(folder(), 1), "0x80332001");
    EXPECT_TRUE(machine.logged("second open not allowed return DEVICEBUSY"));

    // Free again once its holder closed it.
    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(Peer::attempt(folder(), 1), "0x00000000");
    EXPECT_EQ(first.finish(), 0);
}

TEST_F(OpenProcesses, AKilledHolderLeavesNothingTheNextOpenNeeds) {
    Peer master(folder());
    ASSERT_EQ(master.hold(0), "0x00000000");
    Peer victim(folder());
    ASSERT_EQ(victim.hold(1), "0x00000000");
    const int victim_pid = victim.pid();
    victim.kill();

    EXPECT_EQ(Peer::attempt(folder(), 1), "0x00000000") << machine.log_text();
    EXPECT_TRUE(machine.logged("DWDllcameranum[1] left by a process that has ended, cleared"));
    EXPECT_TRUE(machine.logged("qvr_number 1 was in use by process " + std::to_string(victim_pid) +
                               ", which has ended"));

    // The master itself killed, while another process keeps the block.
    Peer keeper(folder());
    ASSERT_EQ(keeper.hold(1), "0x00000000");
    const int master_pid = master.pid();
    master.kill();
    ASSERT_TRUE(eventually([&] { return !platform::process_exists(master_pid); }));
    EXPECT_EQ(Peer::attempt(folder(), 0), "0x00000000") << machine.log_text();
    EXPECT_TRUE(machine.logged("qvr_number 0 was in use by process " + std::to_string(master_pid) +
                               ", which has ended"));
    EXPECT_EQ(keeper.finish(), 0);
}

// ---- the manager process ----------------------------------------------------------------

struct Library {
    explicit Library(const std::string& name) : lib(platform::SharedLibrary::load(name)) {
        open_cam = lib.function<JOV_Open_Cam_t>("Open_Cam");
        close_cam = lib.function<JOV_Close_Cam_t>("Close_Cam");
        auto get_dc = lib.function<void* (*)()>("Get_CLHS_dc");
        dc = get_dc != nullptr ? static_cast<Cqvr_clhs_dc*>(get_dc()) : nullptr;
    }
    bool ready() const { return open_cam != nullptr && close_cam != nullptr && dc != nullptr; }

    platform::SharedLibrary lib;
    JOV_Open_Cam_t open_cam = nullptr;
    JOV_Close_Cam_t close_cam = nullptr;
    Cqvr_clhs_dc* dc = nullptr;
};

// Stops the manager named in the block and waits until it has ended.
bool stop_manager(int pid) {
    if (pid <= 0 || !platform::request_process_stop(pid))
        return false;
    return eventually([pid] { return !platform::process_exists(pid); });
}

TEST_F(OpenProcesses, LibraryStartsTheManagerWhichKeepsTheBlockWhileCamerasComeAndGo) {
    Library library("jov_clhs.dll");
    ASSERT_TRUE(library.ready());
    void* handle = nullptr;
    ASSERT_EQ(library.open_cam(0 | kManagerStart, &handle), 0u) << machine.log_text();
    const int manager = block_header().master_process_id;
    EXPECT_NE(manager, platform::current_process_id());
    EXPECT_TRUE(platform::process_exists(manager));
    EXPECT_EQ(library.dc->is_master(), 0);
    EXPECT_TRUE(platform::Event::open_existing("QVR_show_clhs_mgr").valid());
    for (const char* line :
         {"Open_Cam_Ext: close shared master and start qvr_clhs_mgr",
          "Open_Cam_Ext: CreateProcess ok PID", "qvr_clhs_mgr: master of the device control block",
          "qvr_clhs_mgr: ready: event", "Open_Cam_Ext: Events found and closed",
          "Open_Cam_Ext: wait additional time done"})
        EXPECT_TRUE(machine.logged(line)) << line;
    EXPECT_EQ(library.close_cam(&handle), 0u);

    // The block outlives the application's cameras; the next opens are
    // slaves of the manager's discovery.
    EXPECT_EQ(block_header().master_process_id, manager);
    const int discoveries = machine.log_count("Cclhs_shmem::find_clhs_camera: start search");
    ASSERT_GT(discoveries, 0); // the manager's
    ASSERT_EQ(library.open_cam(1, &handle), 0u);
    EXPECT_EQ(library.dc->is_master(), 0);
    EXPECT_EQ(library.close_cam(&handle), 0u);
    EXPECT_EQ(Peer::attempt(folder(), 0), "0x00000000");
    EXPECT_EQ(machine.log_count("Cclhs_shmem::find_clhs_camera: start search"), discoveries);

    ASSERT_TRUE(stop_manager(manager));
    EXPECT_TRUE(machine.logged("qvr_clhs_mgr: stop requested"));
    EXPECT_TRUE(machine.logged("qvr_clhs_mgr: device control block given back"));
    EXPECT_FALSE(platform::Event::open_existing("QVR_show_clhs_mgr").valid());
}

// The library from a folder of its own, with a manager beside it that never
// says it is ready: the open polls 12 times, waits once more and goes on as
// the slave of that manager.
TEST_F(OpenProcesses, WithoutTheReadyEventTheOpenGoesOnAfterTwelvePolls) {
    test_support::TempFolder install{"clhs-install"};
    const fs::path lib = fs::path(install.path()) / "lib";
    const fs::path bin = fs::path(install.path()) / "bin";
    fs::create_directories(lib);
    fs::create_directories(bin);
    const fs::path built = fs::path(platform::executable_dir()).parent_path().parent_path() / "lib";
    for (const auto& file : fs::directory_iterator(built)) {
        if (file.path().extension() != ".so")
            continue;
        if (file.path().filename() == "libjov_clhs.so")
            fs::copy_file(file.path(), lib / file.path().filename());
        else
            fs::create_symlink(file.path(), lib / file.path().filename());
    }
    fs::create_symlink(fs::path(platform::executable_dir()) / "clhs_silent_manager",
                       bin / "qvr_clhs_mgr");

    Library library((lib / "libjov_clhs.so").string());
    ASSERT_TRUE(library.ready());
    void* handle = nullptr;
    const std::uint32_t t0 = platform::tick_count();
    ASSERT_EQ(library.open_cam(0 | kManagerStart, &handle), 0u) << machine.log_text();
    // 12 polls 500 ms apart and 1000 ms more, on the real clock.
    EXPECT_GE(platform::ticks_since(t0), 12u * 500u + 1000u);
    EXPECT_TRUE(machine.logged("Open_Cam_Ext: QVR_show_clhs_mgr not seen after 12 polls, go on"));
    const int manager = block_header().master_process_id;
    EXPECT_NE(manager, platform::current_process_id());
    EXPECT_EQ(library.dc->is_master(), 0);
    EXPECT_EQ(library.close_cam(&handle), 0u);
    EXPECT_TRUE(stop_manager(manager));
}

} // namespace
} // namespace qvr::test
