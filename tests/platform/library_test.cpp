/*
 * Tests the shared-library loader against small test libraries built beside the test executable.
 * It covers how a Windows-style name becomes a list of candidate file names, and which folders are
 * searched for them. It also covers the reasons failures report, how repeated loads of one file
 * share a handle and a load count, and how SharedLibrary owns exactly one load. The helpers id_of
 * and bump reach the test library's exports through the two lookup paths: the typed function<> and
 * the raw library_symbol. The exact load counts asserted rely on each test freeing every load it
 * takes.
 */
#include "platform/library.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace p = qvr::platform;

namespace {

using IdFn = int (*)();

// Each copy of the test library is built with its own id, so the value returned tells which file
// was found. -1 means the symbol lookup failed, and no copy uses that id.
int id_of(const p::SharedLibrary& lib) {
    auto fn = lib.function<IdFn>("core_testlib_id");
    return fn != nullptr ? fn() : -1;
}

// Goes through the raw handle rather than a SharedLibrary, so it can still be called on a handle
// that the test frees one load at a time. The counter it returns shows whether the library's
// static state survived.
int bump(p::LibraryHandle handle) {
    auto fn = reinterpret_cast<IdFn>(p::library_symbol(handle, "core_testlib_bump"));
    return fn != nullptr ? fn() : -1;
}

} // namespace

// Expected candidates are listed in search order. A ".dll" suffix in any case becomes ".so", and
// the "lib"-prefixed form comes first. A name with upper-case letters gains its all-lower-case
// forms after the original spelling. Backslashes become slashes. A name already ending in ".so" or
// ".so.<n>" is its own only candidate. An empty, folder-only or extension-only name gives no
// candidate at all.
TEST(Library, FileNameCandidates) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"jov_clhs.dll", {"libjov_clhs.so", "jov_clhs.so"}},
        {"KYFGLib.dll", {"libKYFGLib.so", "KYFGLib.so", "libkyfglib.so", "kyfglib.so"}},
        {"fglib5.DLL", {"libfglib5.so", "fglib5.so"}},
        {"corapi", {"libcorapi.so", "corapi.so"}}, // no extension: Windows adds ".dll"
        {"/opt/siso\\bin\\fglib5.dll", {"/opt/siso/bin/libfglib5.so", "/opt/siso/bin/fglib5.so"}},
        {"libm.so.6", {"libm.so.6"}},
        {"/usr/lib/x.so", {"/usr/lib/x.so"}},
        {"", {}},
        {"folder/", {}},
        {".dll", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p::library_file_candidates(c.name), c.files) << c.name;
    }
}

TEST(Library, DllNameFoundBesideExecutable) {
    std::string reason;
    p::SharedLibrary lib = p::SharedLibrary::load("core_testlib.dll", &reason);
    ASSERT_TRUE(lib.valid()) << reason;
    EXPECT_EQ(id_of(lib), 1);
    // The first candidate, "libcore_testlib.so", is the file found, and the path reported is the
    // full path in the executable's folder.
    EXPECT_EQ(lib.path(), p::join_path(p::executable_dir(), "libcore_testlib.so"));
}

TEST(Library, DllNameFoundInLibFolderBesideExecutableFolder) {
    // Mixed case as a Windows caller might write it; found by its lower-case name.
    std::string reason;
    p::SharedLibrary lib = p::SharedLibrary::load("Core_TestLib_Up.DLL", &reason);
    ASSERT_TRUE(lib.valid()) << reason;
    EXPECT_EQ(id_of(lib), 2);
    // Id 2 proves this is not the copy beside the executable (id 1). The assertion checks only
    // that the folder holding it is named "lib".
    EXPECT_EQ(p::file_name_of(p::parent_folder(lib.path())), "lib");
}

// A bare name is not looked up in core_libs from the executable, so the first load fails. The
// loader library is loaded by a path with a folder part. When it then loads the same bare name,
// its own folder is searched. A name found nowhere gives -1.
TEST(Library, LoadingLibraryFolderIsSearched) {
    const std::string folder = p::join_path(p::executable_dir(), "core_libs");
    // Not reachable from the executable by name...
    std::string reason;
    EXPECT_FALSE(p::SharedLibrary::load("core_neighbour.dll", &reason).valid());
    // ...but from a library in that folder, loaded by a path with a folder part.
    p::SharedLibrary loader = p::SharedLibrary::load(folder + "/core_loader.dll", &reason);
    ASSERT_TRUE(loader.valid()) << reason;
    auto load_id = loader.function<int (*)(const char*)>("core_loader_load_id");
    ASSERT_NE(load_id, nullptr);
    EXPECT_EQ(load_id("core_neighbour.dll"), 3);
    EXPECT_EQ(load_id("no_such_neighbour.dll"), -1);
    // The address of the loader's exported function maps back to the loader's own file, so the
    // call really ran inside that library.
    EXPECT_EQ(p::module_path_of(reinterpret_cast<const void*>(load_id)), loader.path());
}

TEST(Library, StandardLoaderPath) {
    std::string reason;
    // A name with a ".so.6" version is passed on unchanged, so the system loader's own search
    // finds it. The path is still reported, although the test never built it.
    p::SharedLibrary lib = p::SharedLibrary::load("libm.so.6", &reason);
    ASSERT_TRUE(lib.valid()) << reason;
    auto cosine = lib.function<double (*)(double)>("cos");
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_FALSE(lib.path().empty());
}

TEST(Library, FailuresGiveReadableReasons) {
    std::string reason;
    EXPECT_EQ(p::load_library("qvr_no_such_lib.dll", &reason), nullptr);
    // A "not found" reason lists the candidate files tried, so the lib-prefixed name appears in
    // it.
    EXPECT_NE(reason.find("not found"), std::string::npos) << reason;
    EXPECT_NE(reason.find("libqvr_no_such_lib.so"), std::string::npos) << reason;

    EXPECT_EQ(p::load_library("/nonexistent/folder/x.dll", &reason), nullptr);
    EXPECT_NE(reason.find("not found"), std::string::npos) << reason;

    EXPECT_EQ(p::load_library("", &reason), nullptr);
    EXPECT_FALSE(reason.empty());

    // A file that is there but is no library: the loader's own reason.
    const std::string folder = p::join_path(
        p::temp_folder(), "qvr_library_test_" + std::to_string(p::current_process_id()));
    ASSERT_TRUE(p::create_folders(folder));
    // Written under the lib-prefixed name so that the first candidate of "broken.dll" hits a file
    // that exists. The reason must then come from the system loader and name the file, not say
    // "not found".
    ASSERT_TRUE(p::write_file_atomic(p::join_path(folder, "libbroken.so"), "not an ELF file"));
    EXPECT_EQ(p::load_library(folder + "/broken.dll", &reason), nullptr);
    EXPECT_NE(reason.find("libbroken.so"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("not found"), std::string::npos) << reason;
    std::filesystem::remove_all(folder);

    p::SharedLibrary lib = p::SharedLibrary::load("core_testlib.dll");
    ASSERT_TRUE(lib.valid());
    EXPECT_EQ(lib.symbol("no_such_symbol", &reason), nullptr);
    EXPECT_NE(reason.find("no_such_symbol"), std::string::npos) << reason;
    EXPECT_NE(lib.symbol("core_testlib_id", &reason), nullptr);
    // The reason set by the failed lookup just before is cleared by a successful one.
    EXPECT_TRUE(reason.empty());
}

// Three spellings resolve to the same file, so all three give one handle with a load count of 3.
TEST(Library, FreeUntilItFails) {
    p::LibraryHandle a = p::load_library("core_testlib.dll");
    p::LibraryHandle b = p::load_library("libcore_testlib.so"); // same file, other spelling
    p::LibraryHandle c = p::load_library("CORE_TESTLIB");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(p::library_load_count(a), 3);
    EXPECT_EQ(bump(a), 1);
    EXPECT_EQ(bump(a), 2);

    // The Windows clean-up loop: free at most 10 times until a free fails.
    int freed = 0;
    for (int i = 0; i < 10 && p::free_library(a); ++i) {
        ++freed;
        if (freed < 3) {
            // Each free lowers the count by one. After the first and second frees the library
            // stays loaded, so bump continues at 3 and then 4 (2 + freed). The third free drops
            // the count to 0. The fourth free fails and ends the loop with freed at 3.
            EXPECT_EQ(bump(a), 2 + freed) << "still loaded: state kept";
        }
    }
    EXPECT_EQ(freed, 3);
    EXPECT_EQ(p::library_load_count(a), 0);
    // Once the count reaches 0, the stale handle answers with a count of 0, an empty path and a
    // failed symbol lookup, and none of these crash.
    EXPECT_TRUE(p::library_path(a).empty());
    std::string reason;
    EXPECT_EQ(p::library_symbol(a, "core_testlib_bump", &reason), nullptr);
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(p::free_library(nullptr));

    // Really unloaded: loaded again it starts from fresh state.
    p::LibraryHandle again = p::load_library("core_testlib.dll");
    ASSERT_NE(again, nullptr);
    // Bump returns 1 again because the static counter starts over only when the file was really
    // unloaded.
    EXPECT_EQ(bump(again), 1);
    EXPECT_TRUE(p::free_library(again));
}

TEST(Library, SharedLibraryOwnsOneLoad) {
    p::LibraryHandle handle = nullptr;
    {
        p::SharedLibrary lib = p::SharedLibrary::load("core_testlib.dll");
        ASSERT_TRUE(lib.valid());
        handle = lib.handle();
        p::SharedLibrary second = p::SharedLibrary::load("core_testlib.dll");
        // Each SharedLibrary adds one load. Moving transfers that load without changing the count
        // and leaves the source invalid. reset() frees exactly one load.
        EXPECT_EQ(p::library_load_count(handle), 2);
        p::SharedLibrary moved(std::move(second));
        EXPECT_FALSE(second.valid());
        EXPECT_EQ(p::library_load_count(handle), 2);
        moved.reset();
        EXPECT_EQ(p::library_load_count(handle), 1);
    }
    // The handle is kept past the scope only to query the count. 0 means the remaining
    // SharedLibrary freed its load when it was destroyed.
    EXPECT_EQ(p::library_load_count(handle), 0);

    p::SharedLibrary kept = p::SharedLibrary::load("core_testlib.dll");
    // release() hands the load to the caller without freeing it, so the count stays 1 until the
    // explicit free_library call.
    p::LibraryHandle released = kept.release();
    EXPECT_FALSE(kept.valid());
    EXPECT_EQ(p::library_load_count(released), 1);
    EXPECT_TRUE(p::free_library(released));

    p::SharedLibrary none;
    EXPECT_EQ(none.symbol("anything"), nullptr);
}

TEST(Library, ModulePathOfAddress) {
    // The address of a function in this test maps to the executable file itself. A stack address
    // lies in no loaded file, so its path is empty.
    EXPECT_EQ(p::module_path_of(reinterpret_cast<const void*>(&id_of)), p::executable_path());
    int local = 0;
    EXPECT_TRUE(p::module_path_of(&local).empty()); // the stack is no module
}
