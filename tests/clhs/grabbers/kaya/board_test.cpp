// The KAYA runtime loader and board: loading by either file name, a broken
// or an older runtime, opening and closing boards, the board mutex, and a
// second process on a board this process holds.
#include "tests/clhs/grabbers/kaya/kaya_fixture.h"

#include "platform/folders.h"
#include "platform/sync.h"

#include <filesystem>
#include <thread>

namespace qvr::test {
namespace {

using namespace qvr::clhs;
using namespace qvr::kaya;
using TempFolder = test_support::TempFolder;

// build/lib, where the runtime is built, and the test variants beside the tests.
std::string lib_folder() {
    return platform::join_path(
        platform::parent_folder(platform::parent_folder(platform::executable_dir())), "lib");
}
std::string variant(const char* name) {
    return platform::join_path(platform::executable_dir(), name);
}

std::string text_value(Ckaya_lib& lib, std::int32_t handle, const char* name) {
    char text[64] = {};
    std::uint32_t size = sizeof text;
    EXPECT_EQ(lib.KYFG_GetGrabberValueStringCopy(handle, name, text, &size), FGSTATUS_OK) << name;
    return text;
}

class KayaLoader : public KayaTest {
protected:
    void SetUp() override { start_rig(kaya_rig({CameraSpec{}})); }
};

TEST_F(KayaLoader, LoadsTheRuntimeAndNamesItsBoards) {
    EXPECT_EQ(lib.file_name(), "KYFGLib.dll");
    EXPECT_TRUE(log.has("LoadLibrary(KYFGLib_vc141.dll) failed"));
    EXPECT_TRUE(log.has("LoadLibrary(KYFGLib.dll) done"));
    EXPECT_TRUE(log.has("KAYA Version is 6.2.0"));
    EXPECT_EQ(lib.LoadLib_fg(), QVR_NOERROR); // loaded: nothing to do
    std::vector<std::uint32_t> pids;
    ASSERT_EQ(lib.scan_devices(&pids), 2);
    EXPECT_TRUE(pids.empty()); // KY_DeviceScan gives no product ids
    EXPECT_EQ(lib.Check_CLHS(0, 0x1000), 1);
    char name[64];
    lib.Get_Grabber_Name(0, name, sizeof name);
    EXPECT_STREQ(name, "KAYA Komodo II CLHS");
    lib.Get_Grabber_Name(0, name, 12);
    EXPECT_STREQ(name, "KAYA Komodo"); // cut to the buffer
    lib.FreeLib_fg();
    EXPECT_FALSE(lib.loaded());
    EXPECT_EQ(lib.KYFG_Open, nullptr);
    EXPECT_TRUE(log.has("FreeLibrary KYFGLib.dll done 1"));
}

TEST_F(KayaLoader, FileNamesAndMissingFunctions) {
    TempFolder empty("qvr-kaya-none");
    TempFolder vc141("qvr-kaya-vc141");
    std::filesystem::copy_file(platform::join_path(lib_folder(), "libKYFGLib.so"),
                               vc141.file("libKYFGLib_vc141.so"));
    const auto in = [](const std::string& folder, const char* name) {
        return platform::join_path(folder, name);
    };
    struct Case {
        const char* what;
        std::string folder;
        ErrorWord expected;
        const char* loaded_name; // empty: nothing stays loaded
    };
    const Case cases[] = {
        {"neither file", empty.path(), QVR_ERROR_DRIVER_NODRIVER, ""},
        {"the first name wins", vc141.path(), QVR_NOERROR, "KYFGLib_vc141.dll"},
        {"a required function missing", variant("kaya-broken"), 0xA0332007u, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ckaya_lib other(in(c.folder, "KYFGLib_vc141.dll"), in(c.folder, "KYFGLib.dll"));
        other.set_log(&log.log());
        EXPECT_EQ(other.LoadLib_fg(), c.expected);
        EXPECT_EQ(other.loaded(), c.expected == QVR_NOERROR);
        EXPECT_EQ(other.file_name(), c.loaded_name);
    }
    EXPECT_TRUE(log.has("Loading one of the functions in the KYFGLib.dll failed"));
}

TEST_F(KayaLoader, FileVersionsOfARuntimeInABinFolder) {
    TempFolder root("qvr-kaya-root");
    std::filesystem::create_directories(root.file("bin"));
    std::filesystem::copy_file(platform::join_path(lib_folder(), "libKYFGLib.so"),
                               root.file("bin/libKYFGLib.so"));
    Ckaya_lib installed(root.file("bin/KYFGLib_vc141.dll"), root.file("bin/KYFGLib.dll"));
    installed.set_log(&log.log());
    ASSERT_EQ(installed.LoadLib_fg(), QVR_NOERROR);
    installed.log_file_versions();
    EXPECT_TRUE(log.has("Path is: " + root.path() + " "));
    // Linux files carry no version resource: only the date line.
    EXPECT_EQ(log.count("libKYFGLib.so:FileDate"), 1);
    EXPECT_EQ(log.count("FileVersion"), 0);
}

TEST_F(KayaLoader, AnOlderRuntimeScansByProductIdAndNamesByProduct) {
    const std::string folder = variant("kaya-legacy");
    Ckaya_lib older(platform::join_path(folder, "KYFGLib_vc141.dll"),
                    platform::join_path(folder, "KYFGLib.dll"));
    ASSERT_EQ(older.LoadLib_fg(), QVR_NOERROR);
    EXPECT_EQ(older.KY_DeviceScan, nullptr);
    EXPECT_EQ(older.KY_DeviceInfo, nullptr);
    std::vector<std::uint32_t> pids;
    ASSERT_EQ(older.scan_devices(&pids), 2);
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{0x1000, 0x1000}));
    EXPECT_EQ(older.Check_CLHS(0, pids[0]), 1); // "Komodo CLHS"
    EXPECT_EQ(older.Check_CLHS(0, 0x2222), 0);  // a product the runtime does not know
    char name[64];
    older.Get_Grabber_Name(0, name, sizeof name);
    EXPECT_STREQ(name, "KAYA Komodo CLHS");
}

TEST_F(KayaLoader, ScanAndCheckFallBackWhenTheNewerCallsFail) {
    // KY_DeviceScan without that scan: the product id scan counts.
    control("callfault any KY_DeviceScan rc=0x3FFF");
    std::vector<std::uint32_t> pids;
    EXPECT_EQ(lib.scan_devices(&pids), 2);
    EXPECT_EQ(pids.size(), 2u);
    // No protocol field (version 3 refused): the display name decides.
    control("callfault kaya0 KY_DeviceInfo rc=0x3002 nth=1");
    EXPECT_EQ(lib.Check_CLHS(0, 0x1000), 1);
    EXPECT_TRUE(log.has("Ckaya_lib::Check_CLHS: DeviceDisplayName Komodo CLHS"));
}

class KayaBoard : public KayaTest {
protected:
    void SetUp() override {
        start_rig(kaya_rig({CameraSpec{}, CameraSpec{9102, "kaya1", 0, 1, "mono8", 64, 32, ""}},
                           "\n[board]\nname = kaya2\nvendor = kaya\nsecond_open = refuse\n"));
    }
};

TEST_F(KayaBoard, OpenReadsTheBoardAndMakesItsPorts) {
    Ckaya_grabber& g = make_grabber(3);
    ASSERT_EQ(g.Open(0, 4 | KAYA_OPEN_UNPACKED), QVR_NOERROR);
    EXPECT_TRUE(g.is_open());
    EXPECT_EQ(g.port_count(), 4);
    EXPECT_EQ(g.required_ports(), 1);
    EXPECT_EQ(g.serial_number, 52001);
    EXPECT_EQ(g.board_number, 0);
    EXPECT_EQ(g.open_flags, KAYA_OPEN_UNPACKED);
    EXPECT_EQ(g.kaya_port(2)->act_bufnum, 10);
    EXPECT_TRUE(log.has("DeviceFirmwareVersion 2.4.1"));
    EXPECT_EQ(text_value(lib, g.handle(), "PulseMessageMode"), "Advanced");
    std::int64_t silent = 0;
    EXPECT_EQ(lib.KYFG_GetGrabberValue(g.handle(), "SilentDiscoveryReg", &silent), FGSTATUS_OK);
    EXPECT_EQ(silent, 1);
    // Every port's input line: an input without a source.
    for (int p = 0; p < 4; ++p) {
        const std::string line = "KY_TTL_" + std::to_string(p);
        ASSERT_EQ(
            lib.KYFG_SetGrabberValueEnum_ByValueName(g.handle(), "LineSelector", line.c_str()),
            FGSTATUS_OK);
        EXPECT_EQ(text_value(lib, g.handle(), "LineMode"), "Input");
        EXPECT_EQ(text_value(lib, g.handle(), "LineSource"), "KY_DISABLED");
    }
    EXPECT_EQ(log.count("ConnectionCommandPackets"), 4); // the counters of every port
    EXPECT_EQ(g.Open(0, 4), QVR_NOERROR);
    EXPECT_TRUE(log.has("Ckaya_grabber::Open: grabber already opened return"));

    // MaxLinks replaces the port count asked for.
    Ckaya_grabber& two = make_grabber(4);
    ASSERT_EQ(two.Open(1, 4), QVR_NOERROR);
    EXPECT_EQ(two.port_count(), 2);
    EXPECT_EQ(two.port(2), nullptr);
}

TEST_F(KayaBoard, RefusedOpensLeaveTheBoardClosedAndOpenable) {
    Ckaya_grabber& g = make_grabber();
    // A fault armed for the next KYFG_Open shows whether a call was made.
    control("callfault kaya0 KYFG_Open rc=1");
    EXPECT_EQ(g.Open(0, 4 | KAYA_OPEN_SLAVE), QVR_ERROR_DRIVER_NOTINIT);
    EXPECT_TRUE(log.has("slave open not allowed with Kaya grabber return NOTINIT"));
    EXPECT_EQ(g.Open(0, 4), QVR_ERROR_DRIVER_NOTINIT); // the fault fires now
    EXPECT_TRUE(log.has("KYFG_Open(0) failed"));
    EXPECT_FALSE(g.is_open());
    EXPECT_EQ(g.Wait_Port_Connection(0), 0xA0332001u); // no port objects yet
    EXPECT_EQ(g.Open(7, 4), QVR_ERROR_DRIVER_NOTINIT); // no such device
    EXPECT_EQ(g.Open(0, 4), QVR_NOERROR);
    EXPECT_EQ(g.port_count(), 4);
}

TEST_F(KayaBoard, CloseWaitsForOtherUsersAndGivesTheBoardBack) {
    Ckaya_grabber& g = open_board(0);
    g.use_count = 1;
    EXPECT_EQ(g.Close(), QVR_ERROR_DRIVER_DEVICEBUSY);
    EXPECT_TRUE(log.has("Ckaya_grabber::Close: use_count 1 return error"));
    EXPECT_TRUE(g.is_open());
    g.use_count = 0;
    control("callfault kaya0 KYFG_Close rc=0x3004");
    EXPECT_EQ(g.Close(), QVR_NOERROR);
    EXPECT_TRUE(log.has("Ckaya_grabber::Close: KYFG_Close() failed"));
    EXPECT_TRUE(g.is_open()); // the runtime kept it
    EXPECT_EQ(g.Close(), QVR_NOERROR);
    EXPECT_FALSE(g.is_open());
    EXPECT_EQ(g.Close(), QVR_NOERROR);
    EXPECT_EQ(g.LinkState_Connected(0), 0);
    EXPECT_EQ(g.Wait_Port_Connection(0), 0xA0332001u);
    // Given back: another open of the board starts afresh.
    Ckaya_grabber& again = make_grabber(1);
    EXPECT_EQ(again.Open(0, 4), QVR_NOERROR);
}

TEST_F(KayaBoard, TheBoardMutexHeldElsewhereTimesOut) {
    Ckaya_grabber& g = open_board(0);
    // Another holder of "Kgrabber_00" (any thread or process) keeps it.
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        platform::Mutex m = platform::Mutex::create("Kgrabber_00");
        m.wait(platform::kWaitInfinite);
        held = true;
        while (!release) {
            platform::sleep_ms(5);
        }
        m.release();
    });
    while (!held) {
        platform::sleep_ms(1);
    }
    std::int32_t value = 0;
    EXPECT_EQ(g.port(0)->read_mem_dword(0x10008, &value), 0xA0332005u);
    EXPECT_EQ(log.count("Kgrabber_00 wait"), 2); // one retry
    EXPECT_EQ(g.kaya_port(0)->laser_off(), 0xA0332005u);
    release = true;
    holder.join();
    EXPECT_EQ(g.port(0)->read_mem_dword(0x10008, &value), QVR_NOERROR);
    EXPECT_EQ(value, 4);
}

TEST_F(KayaBoard, ASecondProcessOpensTheBoardForCommandsOnly) {
    Ckaya_grabber& g = open_board(0);
    set_up_camera(g, 0, {0, 1, 2, 3}, true);
    ASSERT_NE(g.kaya_port(0)->camera_handle(), 0);
    const auto peer = [&](int board) {
        platform::ChildProcess p = platform::ChildProcess::start(
            variant("clhs_kaya_second_process"), {rig->socket_path, std::to_string(board)});
        int code = -1;
        EXPECT_TRUE(p.wait(60000, &code));
        return code;
    };
    // kaya0 lets it in: registers through the port blocks, no acquisition.
    EXPECT_EQ(peer(0), 0);
    // kaya2 is refused to a second process while this one holds it.
    Ckaya_grabber& refusing = make_grabber(2);
    ASSERT_EQ(refusing.Open(2, 4), QVR_NOERROR);
    EXPECT_EQ(peer(2), 10);
    // This process's camera still works.
    std::int32_t id = -1;
    EXPECT_EQ(g.port(1)->read_mem_dword(0x10004, &id), QVR_NOERROR);
    EXPECT_EQ(id, 1);
}

} // namespace
} // namespace qvr::test
