// The shared library as applications meet it: loaded by its ".dll" name, its
// export table, attach and detach in one and in two processes, and the
// programmer binding it through its interface list.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "clhs/api/shared_info.h"
#include "clhs/discovery/Cqvr_clhs_dc.h"
#include "clhs/discovery/dc_block.h"
#include "clhs/log/clhs_log.h"
#include "platform/folders.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/sync.h"
#include "programmer/interface/CInterfaceDllList.h"
#include "tests/clhs/api/elf_dynamic_symbols.h"
#include "tests/support/temp_folder.h"

namespace qvr::clhs {
namespace {

// Every test loads the library by this ".dll" name through platform::SharedLibrary::load, the way
// applications name it, so the name must resolve to the shared library.
constexpr const char* kLibrary = "jov_clhs.dll";

// Only opens an existing segment and never creates one, so the tests use it to check whether the
// library created or removed a block of that name and size.
bool exists(const char* name, std::size_t size) {
    return platform::SharedMemory::open_existing(name, size).valid();
}

// Reads the whole file as bytes; a file that cannot be read gives an empty string, so a later
// find() fails instead of the test crashing.
std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Every test runs with a common application data folder of its own.
class LibraryLoad : public ::testing::Test {
protected:
    // The environment variable must point at this test's folder before any load, because the
    // library composes its base folder from it at attach. A shared info block that already exists
    // would make counts such as DWDllOpened include another run, so the test stops.
    void SetUp() override {
        ASSERT_TRUE(platform::set_env("QVR_COMMON_APPDATA", appdata.path()));
        ASSERT_FALSE(exists(kSharedInfoName, kSharedInfoSize)) << "a block of another run";
    }
    // The folder the library is expected to compose and create below the application data folder,
    // as in "<appdata>/qvr".
    std::string base() const { return appdata.path() + "/qvr"; }

    // A fresh temporary folder for each test. It is built with the fixture, so it exists before
    // SetUp reads its path.
    test_support::TempFolder appdata{"clhs-appdata"};
};

// ---- the export table --------------------------------------------------------------

TEST(ExportTable, LibraryExportsExactlyTheListedNames) {
    // The list has one "ordinal name" pair per line. Blank lines and lines starting with '#' are
    // skipped, and any other line that does not parse stops the test.
    std::ifstream list(QVR_CLHS_EXPORTS_FILE);
    ASSERT_TRUE(list) << QVR_CLHS_EXPORTS_FILE;
    std::map<int, std::string> by_ordinal;
    std::set<std::string> listed;
    std::string line;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        int ordinal = 0;
        std::string name;
        ASSERT_TRUE(fields >> ordinal >> name) << line;
        // A map and a set both refuse duplicates, so a second use of an ordinal or of a name shows
        // up as a failed insert.
        EXPECT_TRUE(by_ordinal.emplace(ordinal, name).second) << "ordinal used twice: " << line;
        EXPECT_TRUE(listed.insert(name).second) << "name listed twice: " << line;
    }
    // at() throws when an ordinal is absent, and gtest reports that as a failure of this test.
    EXPECT_EQ(by_ordinal.at(1), "Open_Cam");
    EXPECT_EQ(by_ordinal.at(18), "Get_CLHS_dc");
    EXPECT_EQ(by_ordinal.at(45), "Get_Camera_Error");

    std::set<std::string> exported;
    std::string reason;
    // Set equality with the listed names means no listed name is missing from the built library's
    // dynamic symbols and no unlisted one is exported.
    ASSERT_TRUE(test::elf_dynamic_symbols(QVR_CLHS_LIBRARY_FILE, &exported, &reason)) << reason;
    EXPECT_EQ(exported, listed);
}

// ---- attach and detach ---------------------------------------------------------------

TEST_F(LibraryLoad, AttachFillsTheSharedBlockAndUnloadReleasesEverything) {
    // The second round proves that the unload removed every block, so a fresh load starts again
    // with a count of one and free camera marks.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first load" : "load after unload");
        platform::SharedLibrary lib = platform::SharedLibrary::load(kLibrary);
        ASSERT_TRUE(lib.valid());
        {
            platform::SharedMemory block =
                platform::SharedMemory::open_existing(kSharedInfoName, kSharedInfoSize);
            ASSERT_TRUE(block.valid());
            const auto* info = static_cast<const QVRCLCommonInfo*>(block.data());
            // One attach in this process only, so the count of attached processes is exactly 1.
            EXPECT_EQ(info->DWDllOpened, 1u);
            for (std::uint8_t n : info->DWDllcameranum)
                EXPECT_EQ(n, kCameraNotOpen);
            EXPECT_EQ(std::string(info->base_folder), base());
            EXPECT_EQ(std::string(info->log_file_name), base() + "/jov_clhs.log");
            EXPECT_EQ(std::string(info->param_file_name), base() + "/jov_clhs_param.ini");
            EXPECT_TRUE(platform::folder_exists(base()));
        }
        // The device-control object is made at load and opened only on request.
        auto* dc = static_cast<Cqvr_clhs_dc*>(lib.function<void* (*)()>("Get_CLHS_dc")());
        // The pointer comes from the Get_CLHS_dc export, so it is the object the library made at
        // load and not one made by the test.
        ASSERT_NE(dc, nullptr);
        // -1 is the count of an object that exists but was never opened.
        EXPECT_EQ(dc->get_open_count(), -1);
        // Alone on the machine, the first open in this process takes the master role.
        ASSERT_EQ(dc->open(), QVR_NOERROR);
        EXPECT_EQ(dc->is_master(), 1);
        // Left open: the unload releases it.
        lib.reset();
        // After the unload, none of the three named blocks can be opened, including the log
        // memory.
        EXPECT_FALSE(exists(kSharedInfoName, kSharedInfoSize));
        EXPECT_FALSE(exists(kDcBlockName, kDcBlockSize));
        EXPECT_FALSE(exists("jov_clhs_logmem", kLogMemSize));
    }
}

TEST_F(LibraryLoad, LogAndParameterFileAtAttachAndDetach) {
    // The folder and an empty log are made before the load, because the library only appends to a
    // log file that already exists.
    ASSERT_TRUE(platform::create_folders(base()));
    { std::ofstream(base() + "/jov_clhs.log"); } // the log writes only into an existing file
    {
        // CRLF lines with a comment line first. The log checks below expect these values echoed,
        // for example MAXBUF_CONT=64 as "maxbuf_driver set to 64 0x40".
        std::ofstream param(base() + "/jov_clhs_param.ini");
        param << "// settings of the library\r\nlogging=0x3\r\ngeneral=0x10\r\nMAXBUF_CONT=64\r\n";
    }
    {
        // The library is unloaded at the end of this scope, so the detach lines are in the log
        // before it is read.
        platform::SharedLibrary lib = platform::SharedLibrary::load(kLibrary);
        ASSERT_TRUE(lib.valid());
        // A non-null value shows that a failed Open_Cam clears the caller's handle.
        void* handle = reinterpret_cast<void*>(0x1234);
        // There is no grabber on this machine, so camera 0 cannot be opened.
        EXPECT_EQ(lib.function<std::uint32_t (*)(std::uint32_t, void**)>("Open_Cam")(0, &handle),
                  QVR_ERROR_DRIVER_NODRIVER);
        EXPECT_EQ(handle, nullptr);
        // A failed open leaves the error query at 0.
        EXPECT_EQ(lib.function<std::uint32_t (*)()>("Get_Camera_Error")(), 0u);
        std::int32_t major = 0, minor = 0, build = 0;
        // The third out-pointer is null, so the export must skip outputs it is not given.
        lib.function<void (*)(std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*)>(
            "QVR_GetVersion")(&major, &minor, nullptr, &build);
        EXPECT_EQ(major, 1);
        EXPECT_EQ(minor, 14);
        EXPECT_EQ(build, 294);
        auto* dc = static_cast<Cqvr_clhs_dc*>(lib.function<void* (*)()>("Get_CLHS_dc")());
        // Both calls go through the same exported object, so the flags it reports are those set by
        // the attach.
        ASSERT_NE(dc, nullptr);
        // GENERAL from the parameter file, and the KAYA merged mode every open sets.
        EXPECT_EQ(dc->set_driver_flags(0), 0x10u | 0x02000000u);
    }
    // Read only after the scope closed, so the detach line is there.
    const std::string log = read_text(base() + "/jov_clhs.log");
    // Each line is searched anywhere in the log; their order is not checked.
    for (const char* line :
         {"DLL PROCESS_ATTACH", "Current loglevel 0x3", "Current loglevel in classes 0x3",
          "general_bits set to 0x10", "maxbuf_driver set to 64 0x40",
          "PROCESS ATTACH JOV_CLHS DWDllOpened 1",
          "ERROR: Open_Cam_Ext: camera num 0 not connected cam_count 0 return err 0x80332006",
          "PROCESS DETACH JOV_CLHS DWDllOpened 0"}) {
        // On a miss, the whole log is printed beside the missing line.
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

// With no log file present, the load alone must not create one.
TEST_F(LibraryLoad, MissingLogFileIsNotCreated) {
    platform::SharedLibrary lib = platform::SharedLibrary::load(kLibrary);
    ASSERT_TRUE(lib.valid());
    EXPECT_FALSE(platform::file_exists(base() + "/jov_clhs.log"));
}

// A second process and its events.
struct Peer {
    // The event names carry this process's id, so two test runs at once do not share events.
    std::string tag = std::to_string(platform::current_process_id());
    // Both events are created before the child starts, so the child finds them by the names passed
    // on its command line.
    platform::Event ready = platform::Event::create("loadpeer.ready." + tag, true, false);
    platform::Event quit = platform::Event::create("loadpeer.quit." + tag, true, false);
    platform::ChildProcess process;

    // Starts the peer program from the test binary's folder with its mode, both event names and
    // its own application data folder. Returns true only once the peer signals ready within 20 s.
    bool start(const std::string& mode, const std::string& appdata) {
        process =
            platform::ChildProcess::start(platform::executable_dir() + "/clhs_load_peer",
                                          {mode, "loadpeer.ready." + tag, "loadpeer.quit." + tag},
                                          {{"QVR_COMMON_APPDATA", appdata}});
        return process.valid() && ready.wait(20000) == platform::WaitResult::Signaled;
    }
    // Signals quit, then waits up to 20 s for the peer to exit. Returns its exit code, or -1 when
    // it did not end in time.
    int finish() {
        quit.set();
        int code = -1;
        return process.wait(20000, &code) ? code : -1;
    }
};

// The peer attaches first with its own application data folder, and this process attaches second.
TEST_F(LibraryLoad, SecondProcessFindsTheBlockFilledAndKeepsItsNames) {
    test_support::TempFolder first_appdata("clhs-appdata-first");
    Peer peer;
    ASSERT_TRUE(peer.start("hold", first_appdata.path()));

    platform::SharedLibrary lib = platform::SharedLibrary::load(kLibrary);
    ASSERT_TRUE(lib.valid());
    platform::SharedMemory block =
        platform::SharedMemory::open_existing(kSharedInfoName, kSharedInfoSize);
    ASSERT_TRUE(block.valid());
    const auto* info = static_cast<const QVRCLCommonInfo*>(block.data());
    // Two processes are attached: the peer and this one.
    EXPECT_EQ(info->DWDllOpened, 2u);
    // The names in the block are the ones the first attacher composed; this process's attach
    // leaves them as they are.
    EXPECT_EQ(std::string(info->base_folder), first_appdata.path() + "/qvr");
    EXPECT_EQ(std::string(info->param_file_name), first_appdata.path() + "/qvr/jov_clhs_param.ini");
    // This process's base folder was never created.
    EXPECT_FALSE(platform::folder_exists(base())); // this process composed nothing

    // After the peer exits, the count drops by one, and the block, still mapped here, keeps the
    // peer's names.
    EXPECT_EQ(peer.finish(), 0);
    EXPECT_EQ(info->DWDllOpened, 1u);
    EXPECT_EQ(std::string(info->base_folder), first_appdata.path() + "/qvr");
}

// In "exit" mode the peer ends with the library still loaded. The blocks must be gone afterwards,
// so the detach at process end released them.
TEST_F(LibraryLoad, ExitWithTheLibraryLoadedEndsAndReleases) {
    Peer peer;
    ASSERT_TRUE(peer.start("exit", appdata.path()));
    int code = -1;
    ASSERT_TRUE(peer.process.wait(20000, &code)) << "the process did not end";
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(exists(kSharedInfoName, kSharedInfoSize));
    EXPECT_FALSE(exists(kDcBlockName, kDcBlockSize));
}

// ---- the programmer binds it ------------------------------------------------------------

TEST_F(LibraryLoad, ProgrammerLoadsItByInterfaceType) {
    // The descriptor is zeroed and only its interface type is set, so Build has to find the
    // library from the type alone.
    constexpr std::uint16_t kClhsInterface = 7;
    CInterfaceDllList list(1);
    InterfaceDlldesc& d = list.Descriptors()[0];
    d = InterfaceDlldesc{};
    d.interfacetype = kClhsInterface;
    // Build binds one entry from the single descriptor.
    ASSERT_EQ(list.Build(list.Descriptors(), 1), QVR_NOERROR);
    ASSERT_EQ(list.Count(), 1);
    // The display name is the library's name without its extension.
    EXPECT_STREQ(list.DisplayName(0), "jov_clhs");
    CInterfaceDll* entry = list.Get(0);
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->IsLoaded());
    // The shared info block exists, so the library was really loaded and attached, not just
    // listed.
    EXPECT_TRUE(exists(kSharedInfoName, kSharedInfoSize));
    // Bound and answering; no grabber on this machine.
    EXPECT_EQ(entry->CheckAvailable(), QVR_ERROR_DRIVER_NODRIVER);
    EXPECT_EQ(list.Open(0), QVR_ERROR_DRIVER_NODRIVER);
    EXPECT_FALSE(entry->HasCamera());
}

} // namespace
} // namespace qvr::clhs
