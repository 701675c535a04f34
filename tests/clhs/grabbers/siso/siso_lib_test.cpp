// The Silicon Software runtime loader: loading by name, the fallback through
// SISODIR5 / SISODIR5_64, a library without every entry point, freeing until
// the free fails, and the runtime's files in the log.
#include <filesystem>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/library.h"
#include "tests/clhs/grabbers/siso/siso_fixture.h"

namespace qvr::test {
namespace {

using clhs::Csiso_lib;
using test_support::TempFolder;

// SisoRig parses this text into the fixture's rig member; the tests below drive only the library
// loader, not the board or the camera it describes.
constexpr const char* kRig = R"(
[board]
name = siso0
vendor = siso
[camera]
serial = 6101
interface = jov_clhs
cable0 = siso0:0
)";

// The folder of the simulated runtime in the build (build/lib).
std::string runtime_folder() {
    // Loading fglib5.dll by name finds the built runtime, whose file is libfglib5.so (the first
    // test checks that Path line); its parent folder is where install copies files from.
    const platform::SharedLibrary built = platform::SharedLibrary::load("fglib5.dll");
    return platform::parent_folder(built.path());
}

class SisoLibTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both fallback variables are cleared before and after each test, so a value from the
        // shell or an earlier test cannot steer the loader's search.
        platform::unset_env("SISODIR5");
        platform::unset_env("SISODIR5_64");
    }
    void TearDown() override {
        platform::unset_env("SISODIR5");
        platform::unset_env("SISODIR5_64");
    }
    // <root>/bin/<file> as a copy of the built runtime library `from`.
    void install(const std::string& from, const std::string& file) {
        // copy_file fails if the target folder is missing, so <root>/bin is created first;
        // overwrite_existing lets two tests, or two installs, write the same file name.
        std::filesystem::create_directories(platform::join_path(root.path(), "bin"));
        std::filesystem::copy_file(platform::join_path(runtime_folder(), from),
                                   platform::join_path(root.path(), "bin/" + file),
                                   std::filesystem::copy_options::overwrite_existing);
    }

    SisoRig rig{kRig};
    TestLog log{LOG_ERROR | LOG_INFO};
    // waits records the pauses the loader asks for, so the 100 ms pause of LoadLib_fg can be
    // checked through tick_ms.
    ManualWaits waits;
    // root is the folder the tests put into SISODIR5 or SISODIR5_64; install places its copies
    // below root/bin.
    TempFolder root{"qvr-sisodir"};
};

TEST_F(SisoLibTest, LoadsBothLibrariesByNameAndBindsEveryEntryPoint) {
    Csiso_lib lib(waits);
    lib.set_log(&log.log());
    EXPECT_EQ(lib.LoadLib_fg(), QVR_NOERROR);
    EXPECT_EQ(waits.tick_ms(), 100u) << "LoadLib_fg pauses 100 ms";
    EXPECT_EQ(lib.LoadLib_sgc(), QVR_NOERROR);
    EXPECT_EQ(lib.LoadLib_fg(), QVR_NOERROR) << "loaded already";
    EXPECT_TRUE(lib.fg_loaded() && lib.sgc_loaded());
    EXPECT_STREQ(lib.runtime_version(), "5.7.0");
    char applet[260];
    EXPECT_EQ(lib.find_applet(0, applet, sizeof applet), QVR_NOERROR);
    EXPECT_STREQ(applet, kDualApplet);
    // Only index 0 names an applet here; index 3 fails with an IO error and still leaves the
    // buffer empty rather than stale.
    EXPECT_EQ(lib.find_applet(3, applet, sizeof applet), QVR_ERROR_DRIVER_IOFAILURE);
    EXPECT_STREQ(applet, "");
    EXPECT_TRUE(log.has("Csiso_lib::LoadLib_fg: Load Functions of fglib5.dll done"));
    // The dll name is mapped to the platform file name, so fglib5.dll is logged as lib<name>.so in
    // the runtime folder.
    EXPECT_TRUE(log.has("Csiso_lib::LoadLib_fg: Path is: " + runtime_folder() + "/libfglib5.so"));
    lib.FreeLib_fg();
    lib.FreeLib_sgc();
    EXPECT_FALSE(lib.fg_loaded() || lib.sgc_loaded());
    // Freeing also clears the bound entry points; a stale Fg_InitEx would otherwise point into an
    // unloaded library.
    EXPECT_EQ(lib.Fg_InitEx, nullptr);
    // The number after "done" counts the frees until one failed: here 1, because this object made
    // the only load.
    EXPECT_TRUE(log.has("Csiso_lib::FreeLib_fg: FreeLibrary fglib5.dll done 1"));
    EXPECT_TRUE(log.has("Csiso_lib::FreeLib_sgc: FreeLibrary siso_genicam.dll done 1"));
}

TEST_F(SisoLibTest, FailuresOfTheLoad) {
    // The same runtime under two more names, each found only through the SISODIR5 or SISODIR5_64
    // bin folder.
    install("libfglib5.so", "libfglib5_fallback.so");
    install("libfglib5.so", "libfglib5_fallback64.so");
    std::filesystem::create_directories(platform::join_path(root.path(), "other/bin"));
    // This copy sits only below root/other/bin, which the "SISODIR5 comes first" case points
    // SISODIR5_64 at.
    std::filesystem::copy_file(platform::join_path(runtime_folder(), "libfglib5.so"),
                               platform::join_path(root.path(), "other/bin/libfglib5_other.so"));
    const struct {
        const char* name;
        const char* fg;          // the name fglib5 is loaded by
        const char* sisodir5;    // "" = unset
        const char* sisodir5_64; // "" = unset
        ErrorWord result;
        const char* log_text;
    } cases[] = {
        {"missing everywhere", "nofglib5.dll", "", "", QVR_ERROR_DRIVER_NODRIVER,
         "LoadLibrary(nofglib5.dll) failed"},
        {"found below SISODIR5\\bin", "fglib5_fallback.dll", "<root>", "", QVR_NOERROR,
         "Load Functions of fglib5_fallback.dll done"},
        {"found below SISODIR5_64\\bin", "fglib5_fallback64.dll", "", "<root>", QVR_NOERROR,
         "Load Functions of fglib5_fallback64.dll done"},
        {"SISODIR5 comes first", "fglib5_other.dll", "<root>", "<root>/other",
         QVR_ERROR_DRIVER_NODRIVER, "bin\\fglib5_other.dll) failed"},
        {"an entry point missing", "qvr_test_partial_fglib5.dll", "", "", kNoEntryPoint,
         "Loading one of the functions of qvr_test_partial_fglib5.dll failed"},
    };
    // Expands a leading "<root>" (6 characters) into the temp folder, e.g. "<root>/other" becomes
    // root.path() + "/other"; any other value is returned unchanged.
    const auto root_of = [&](const char* v) {
        std::string s = v;
        if (s.rfind("<root>", 0) == 0)
            s = root.path() + s.substr(6);
        return s;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::unset_env("SISODIR5");
        platform::unset_env("SISODIR5_64");
        // Only non-empty table values set a variable, so "" keeps the variable unset after the
        // clearing above.
        if (*c.sisodir5 != '\0')
            platform::set_env("SISODIR5", root_of(c.sisodir5));
        if (*c.sisodir5_64 != '\0')
            platform::set_env("SISODIR5_64", root_of(c.sisodir5_64));
        TestLog case_log(LOG_ERROR | LOG_INFO);
        ManualWaits case_waits;
        // A fresh loader, log and pause counter per case keep one case's log lines and pause total
        // out of the next. In the "SISODIR5 comes first" case fglib5_other.dll exists only below
        // SISODIR5_64, yet the load fails naming SISODIR5's bin path: SISODIR5_64 is not tried
        // once SISODIR5 is set.
        Csiso_lib lib({c.fg, "siso_genicam.dll"}, case_waits);
        lib.set_log(&case_log.log());
        EXPECT_EQ(lib.LoadLib_fg(), c.result);
        // A library that loads but lacks an entry point ends with fg_loaded false and Fg_InitEx
        // null.
        EXPECT_EQ(lib.fg_loaded(), c.result == QVR_NOERROR) << "a refused library is freed";
        EXPECT_EQ(lib.Fg_InitEx != nullptr, c.result == QVR_NOERROR);
        EXPECT_EQ(case_waits.tick_ms(), 100u) << "the pause comes on failure too";
        EXPECT_TRUE(case_log.has(c.log_text)) << case_log.text();
    }
}

TEST_F(SisoLibTest, FreeGoesOnUntilTheFreeFails) {
    Csiso_lib lib(waits);
    lib.set_log(&log.log());
    ASSERT_EQ(lib.LoadLib_fg(), QVR_NOERROR);
    // Two more loads of the same library elsewhere in the process.
    platform::LibraryHandle extra1 = platform::load_library("fglib5.dll");
    platform::LibraryHandle extra2 = platform::load_library("fglib5.dll");
    ASSERT_EQ(platform::library_load_count(extra1), 3);
    // FreeLib_fg frees until a free fails, so here it frees three times ("done 3"), the count
    // drops to 0 and freeing extra1 afterwards fails.
    lib.FreeLib_fg();
    EXPECT_TRUE(log.has("FreeLibrary fglib5.dll done 3"));
    EXPECT_EQ(platform::library_load_count(extra2), 0);
    EXPECT_FALSE(platform::free_library(extra1));
}

TEST_F(SisoLibTest, RuntimeFilesBelowTheBinFolderAreLogged) {
    install("libfglib5.so", "libfglib5.so");
    install("libsiso_genicam.so", "libsiso_genicam.so");
    // No lib/genicam: its line is left out.
    const std::int64_t when = 1706745600 + 3723; // 2024-02-01 01:02:03 UTC
    // A known modification time makes the date line of libsiso_genicam.so predictable.
    ASSERT_TRUE(platform::set_file_modification_time(
        platform::join_path(root.path(), "bin/libsiso_genicam.so"), when));
    // Loading by a full path below <root>/bin makes log_file_versions list the runtime files of
    // that bin folder.
    Csiso_lib found({root.path() + "/bin/libfglib5.so", "siso_genicam.dll"}, waits);
    found.set_log(&log.log());
    ASSERT_EQ(found.LoadLib_fg(), QVR_NOERROR);
    found.log_file_versions();
    EXPECT_TRUE(
        log.has("Csiso_lib::log_file_versions: Path is: " + root.path() + "/bin/libfglib5.so "));
    // The log shows local time as dd.mm.yyyy, two blanks, hh:mm:ss; converting the same instant
    // here keeps the expected text right in any time zone.
    const platform::DateTime t = platform::local_from_epoch(when);
    char text[64];
    std::snprintf(text, sizeof text, "/bin/libsiso_genicam.so: %02d.%02d.%04d  %02d:%02d:%02d",
                  t.day, t.month, t.year, t.hour, t.minute, t.second);
    EXPECT_TRUE(log.has(text)) << log.text();
    EXPECT_TRUE(log.has("/bin/libfglib5.so: "));
    EXPECT_FALSE(log.has("genicam.dll")) << "no line for a file that is not there";
    // A path without a bin folder logs only itself.
    Csiso_lib plain(waits);
    TestLog plain_log(LOG_ERROR | LOG_INFO);
    plain.set_log(&plain_log.log());
    ASSERT_EQ(plain.LoadLib_fg(), QVR_NOERROR);
    plain.log_file_versions();
    EXPECT_EQ(plain_log.count("Csiso_lib::log_file_versions:"), 1);
    EXPECT_EQ(plain_log.count(".so: "), 0);
}

} // namespace
} // namespace qvr::test
