/*
 * Tests the interface-library layer: default names per interface type, port numbers taken from
 * display names, building a list of entries from descriptors, opening cameras through a recording
 * library, and cleanup. A RecLib loads the recording library itself and reaches its shared call
 * log through Rec_State, so counters and injected results stay readable while lists load and
 * unload their own copies. Each test zeroes that state, sets results or values in it, drives a
 * CInterfaceDllList or CInterfaceDll, then checks the logged calls by export name.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/qvr_telegram.h"
#include "platform/library.h"
#include "programmer/interface/CInterfaceDll.h"
#include "programmer/interface/CInterfaceDllList.h"
#include "tests/programmer/interface/recording_lib.h"

using namespace qvr;

namespace {

// These names are loaded both by the code under test and by RecLib; the fixture only demands the
// first one.
constexpr const char* kRecLib = "qvr_test_recif.dll";
constexpr const char* kRecMinLib = "qvr_test_recif_min.dll";  // no transfer exports
constexpr const char* kNoExportLib = "qvr_test_noexport.dll"; // no Set_Timeouts

// A null dll leaves dll_name as the descriptor starts, so ApplyInterfaceDefaults can fill it.
// strncpy copies at most sizeof - 1 bytes and leaves the final byte untouched.
InterfaceDlldesc Desc(std::uint16_t type, const char* dll, std::uint32_t mask = 0,
                      std::uint16_t boardtype = 0, std::uint32_t open_val = 0) {
    InterfaceDlldesc d;
    d.interfacetype = type;
    d.boardtype = boardtype;
    d.boardmask = mask;
    d.OpenStructVal = open_val;
    if (dll)
        std::strncpy(d.dll_name, dll, sizeof(d.dll_name) - 1);
    return d;
}

// Holds one load of a recording library so its state outlives the lists.
class RecLib {
public:
    // Zeroing the shared state here keeps calls and injected results from earlier tests out of
    // this one. If Rec_State is not exported, state_ stays null and ok() is false; Count, Last and
    // operator-> assume ok() was checked first.
    explicit RecLib(const char* name) : lib_(platform::SharedLibrary::load(name)) {
        auto fn = lib_.function<Rec_State_t>("Rec_State");
        state_ = fn ? fn() : nullptr;
        if (state_)
            std::memset(state_, 0, sizeof(*state_));
    }
    RecState* operator->() { return state_; }
    bool ok() const { return state_ != nullptr; }
    // Counts logged calls whose export name matches, over the first ncalls entries.
    int Count(const char* fn) const {
        int n = 0;
        for (int i = 0; i < state_->ncalls; ++i)
            n += std::strcmp(state_->calls[i].fn, fn) == 0;
        return n;
    }
    // Scans backwards so the most recent matching call is returned; nullptr when the export was
    // never called.
    const RecCall* Last(const char* fn) const {
        for (int i = state_->ncalls - 1; i >= 0; --i)
            if (std::strcmp(state_->calls[i].fn, fn) == 0)
                return &state_->calls[i];
        return nullptr;
    }
    // Counts every live load of the library, this RecLib's own included, so one load left means
    // all others were released.
    int LoadCount() const { return platform::library_load_count(lib_.handle()); }

private:
    platform::SharedLibrary lib_;
    RecState* state_ = nullptr;
};

// rec is a member, so each test gets its own load and zeroed state; SetUp stops the test when the
// recording library cannot be loaded.
class InterfaceListTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rec.ok()) << "recording library not found"; }
    RecLib rec{kRecLib};
};

// Types 2 and 5 share one library, as do 6 and 9; 0, 10, 255, 257 and 0xFFFF are unknown and leave
// both names empty. With board type 0 no open name or init mode is set.
TEST(InterfaceDefaults, NamesByInterfaceType) {
    struct Case {
        std::uint16_t type;
        const char* dll;
        const char* display;
    } cases[] = {
        {1, "jov_1394.dll", "jov_1394"},
        {2, "jov_cl_ser.dll", "jov_cl_ser"},
        {3, "jov_usb.dll", "jov_usb"},
        {4, "jov_gige.dll", "jov_gige"},
        {5, "jov_cl_ser.dll", "jov_cl_ser"},
        {6, "jov_usb3.dll", "jov_usb3"},
        {7, "jov_clhs.dll", "jov_clhs"},
        {8, "jov_coax.dll", "jov_coax"},
        {9, "jov_usb3.dll", "jov_usb3"},
        {256, "jov_libusb.dll", "jov_libusb"},
        {0, "", ""},
        {10, "", ""},
        {255, "", ""},
        {257, "", ""},
        {0xFFFF, "", ""},
    };
    for (const Case& c : cases) {
        InterfaceDlldesc d = Desc(c.type, nullptr);
        ApplyInterfaceDefaults(d);
        EXPECT_STREQ(d.dll_name, c.dll) << c.type;
        EXPECT_STREQ(d.if_name, c.display) << c.type;
        EXPECT_STREQ(d.open_name, "") << c.type;
        EXPECT_EQ(d.AuxBoardNumFlag, 0u) << c.type;
    }
}

// Only serial types 2 and 5 pick a vendor by board type: 1, 2, 4 and 8 give vendor names, and only
// Comport adds init mode 0x3100. Board type 3 keeps the plain name, and type 3 ignores board type
// 8.
TEST(InterfaceDefaults, CameraLinkSerialVendors) {
    struct Case {
        std::uint16_t type, boardtype;
        const char* display;
        const char* open;
        std::uint32_t aux;
    } cases[] = {
        {2, 1, "clser Siso", "clsersis", 0},   {5, 2, "clser Ni", "clserni", 0},
        {2, 4, "clser Matrox", "clsermtx", 0}, {5, 8, "clser Comport", "comport", 0x3100},
        {2, 3, "jov_cl_ser", "", 0},           {3, 8, "jov_usb", "", 0}, // not a serial type
    };
    for (const Case& c : cases) {
        InterfaceDlldesc d = Desc(c.type, nullptr, 0, c.boardtype);
        ApplyInterfaceDefaults(d);
        EXPECT_STREQ(d.if_name, c.display) << c.type << "/" << c.boardtype;
        EXPECT_STREQ(d.open_name, c.open) << c.type << "/" << c.boardtype;
        EXPECT_EQ(d.AuxBoardNumFlag, c.aux) << c.type << "/" << c.boardtype;
    }
    // A display name given by the caller keeps the vendor defaults away.
    InterfaceDlldesc d = Desc(2, "mine.dll", 0, 8);
    std::strcpy(d.if_name, "My Serial");
    ApplyInterfaceDefaults(d);
    EXPECT_STREQ(d.dll_name, "mine.dll");
    EXPECT_STREQ(d.if_name, "My Serial");
    EXPECT_STREQ(d.open_name, "");
    EXPECT_EQ(d.AuxBoardNumFlag, 0u);
}

// Only a case-sensitive "Port" followed by digits counts, the first one wins, and the digits end
// at a space: "a Port3 Port9" gives 3, "port7" gives 0.
TEST(InterfaceDefaults, PortNumberFromDisplayName) {
    struct Case {
        const char* name;
        std::uint32_t port;
    } cases[] = {
        {"jov_usb Port12", 12},
        {"clser Comport Port1 115200", 1},
        {"jov_usb", 0},
        {"Comport", 0},
        {"Port", 0},
        {"port7", 0},
        {"a Port3 Port9", 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PortNumberFromName(c.name), c.port) << c.name;
}

// Type 7 with mask 0 yields one entry. Before opening, OpenBoard 0xFFFFFFFF and serial -1 show
// that nothing was opened yet.
TEST_F(InterfaceListTest, ClhsTypeGivesOneEntryOpenedWithOpenCamOnBoardZero) {
    CInterfaceDllList list(8);
    list.Descriptors()[0] = Desc(7, kRecLib);
    rec->serial = 4711;
    ASSERT_EQ(list.Build(list.Descriptors(), 1), QVR_NOERROR);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_STREQ(list.DisplayName(0), "jov_clhs");
    EXPECT_EQ(list.Get(0)->PortNumber(), 0u);
    EXPECT_EQ(list.Get(0)->OpenBoard(), 0xFFFFFFFFu);
    EXPECT_EQ(list.Get(0)->CameraSerial(), -1);

    ASSERT_EQ(list.Open(0), QVR_NOERROR);
    EXPECT_EQ(list.OpenIndex(), 0);
    EXPECT_EQ(rec.Count("Open_Cam_Ext"), 0);
    ASSERT_EQ(rec.Count("Open_Cam"), 1);
    EXPECT_EQ(rec.Last("Open_Cam")->board, 0u);
    // The serial number is read with GET_CAMERA_TYPE right after the open.
    EXPECT_EQ(list.Get(0)->CameraSerial(), 4711);
    EXPECT_EQ(list.Get(0)->OpenBoard(), 0u);
    EXPECT_EQ(rec->last_request[0], 0x10);
    EXPECT_EQ(rec->last_request[1], 0x01);
    EXPECT_EQ(rec->last_request[2], 5);
    // The follow-up command is sent with a 23-byte answer buffer.
    EXPECT_EQ(rec.Last("Control_Command")->size, 23u);
}

// Mask 3 gives two ports; each display name joins the vendor name, "PortN" and OpenStructVal. The
// open board is init mode 0x3100 plus the port, giving 0x3100 and 0x3101.
TEST_F(InterfaceListTest, ComportWithTwoPortsOpensExtendedOnBoards0x3100And0x3101) {
    CInterfaceDllList list(8);
    list.Descriptors()[0] = Desc(2, kRecLib, 3, 8, 115200);
    ASSERT_EQ(list.Build(list.Descriptors(), 1), QVR_NOERROR);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_STREQ(list.DisplayName(0), "clser Comport Port0 115200");
    EXPECT_STREQ(list.DisplayName(1), "clser Comport Port1 115200");

    for (int i = 0; i < 2; ++i) {
        // Clearing the log makes Count and Last see only this iteration's calls.
        rec->ncalls = 0;
        ASSERT_EQ(list.Open(i), QVR_NOERROR);
        const RecCall* c = rec.Last("Open_Cam_Ext");
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->board, 0x3100u + i);
        EXPECT_STREQ(c->open_name, "comport");
        // The open block: name address at 0-7, OpenStructVal at 40-43, zeros elsewhere.
        const char* name = nullptr;
        // The first sizeof(pointer) bytes of the block are read back as the name pointer; the zero
        // check from byte 8 assumes an 8-byte pointer.
        std::memcpy(&name, c->block, sizeof(name));
        EXPECT_STREQ(name, list.Get(i)->OpenName());
        EXPECT_EQ(telegram::get_u32(c->block + 40), 115200u);
        for (int b = 8; b < 64; ++b) {
            if (b < 40 || b >= 44) {
                EXPECT_EQ(c->block[b], 0) << "byte " << b;
            }
        }
        // Init mode 0x3100 has bit 0x100: the line speed is not touched.
        EXPECT_EQ(rec.Count("Get_Transfer_Parameters"), 0);
        EXPECT_EQ(rec.Count("Set_Transfer_Parameters"), 0);
        // Closing is needed before the next iteration, since the list refuses a second open while
        // one entry is open.
        list.CloseOpen();
    }
}

// The line speed is read only in the cases the table marks and written only when the read value
// differs from OpenStructVal. An OpenStructVal of 0 skips both calls, and a library without the
// transfer exports still opens without them.
TEST_F(InterfaceListTest, TransferParameterAdjustedOnlyForInitMode0x3000) {
    RecLib rec_min(kRecMinLib);
    ASSERT_TRUE(rec_min.ok());
    struct Case {
        const char* lib;
        std::uint32_t aux, open_val, current;
        int gets, sets;
    } cases[] = {
        {kRecLib, 0x3000, 9600, 115200, 1, 1}, // differs: written back
        {kRecLib, 0x3000, 9600, 9600, 1, 0},   // equal: only read
        {kRecLib, 0x3040, 9600, 115200, 1, 1}, // other bits do not matter
        {kRecLib, 0x3100, 9600, 115200, 0, 0},    {kRecLib, 0x1000, 9600, 115200, 0, 0},
        {kRecLib, 0x3000, 0, 115200, 0, 0},       // no value to set
        {kRecMinLib, 0x3000, 9600, 115200, 0, 0}, // transfer exports missing
    };
    for (const Case& c : cases) {
        // Both loads stay alive across cases, and each case resets and checks only the library it
        // uses.
        RecLib& r = std::strcmp(c.lib, kRecLib) == 0 ? rec : rec_min;
        r->ncalls = 0;
        // transfer_value is the value the recording library reports as the current line speed.
        r->transfer_value = c.current;
        CInterfaceDllList list(1);
        InterfaceDlldesc& d = list.Descriptors()[0];
        d = Desc(3, c.lib, 0, 0, c.open_val);
        d.AuxBoardNumFlag = c.aux;
        // Type 3 gets no vendor open name, so one is set directly; the test then expects
        // Open_Cam_Ext with the init mode as board, unchanged.
        std::strcpy(d.open_name, "clsersis");
        ASSERT_EQ(list.Build(list.Descriptors(), 1), QVR_NOERROR);
        ASSERT_EQ(list.Open(0), QVR_NOERROR);
        EXPECT_EQ(r.Last("Open_Cam_Ext")->board, c.aux);
        EXPECT_EQ(r.Count("Get_Transfer_Parameters"), c.gets) << std::hex << c.aux;
        EXPECT_EQ(r.Count("Set_Transfer_Parameters"), c.sets) << std::hex << c.aux;
        if (c.sets) {
            EXPECT_EQ(r.Last("Set_Transfer_Parameters")->value, c.open_val);
            EXPECT_EQ(r.Last("Set_Transfer_Parameters")->size, 4u);
        }
        if (c.gets) {
            EXPECT_EQ(r.Last("Get_Transfer_Parameters")->size, 4u);
        }
    }
}

// Ports are counted from bit 1 upward until a clear bit. 0x07 has bits 1 and 2 set and bit 3
// clear, giving three ports. 0x0D stops at clear bit 1, leaving only Port0. Masks 0 and 1 give a
// single entry without a port suffix.
TEST_F(InterfaceListTest, PortsStopAtTheFirstClearBit) {
    struct Case {
        std::uint32_t mask;
        std::vector<std::string> names;
    } cases[] = {
        {0x0D, {"jov_usb Port0"}},
        {0x07, {"jov_usb Port0", "jov_usb Port1", "jov_usb Port2"}},
        {0x01, {"jov_usb"}},
        {0x00, {"jov_usb"}},
        {0x02, {"jov_usb Port0", "jov_usb Port1"}}, // bit 0 is not tested
    };
    for (const Case& c : cases) {
        CInterfaceDllList list(1);
        list.Descriptors()[0] = Desc(3, kRecLib, c.mask);
        ASSERT_EQ(list.Build(list.Descriptors(), 1), QVR_NOERROR);
        ASSERT_EQ(list.Count(), static_cast<int>(c.names.size())) << std::hex << c.mask;
        for (int i = 0; i < list.Count(); ++i) {
            EXPECT_EQ(list.DisplayName(i), c.names[static_cast<std::size_t>(i)]);
            EXPECT_EQ(list.Get(i)->PortNumber(), static_cast<std::uint32_t>(i));
        }
    }
}

// Mask 0x1FFF has bits 1 to 12 set, giving ports 0 to 12, 13 entries. The library sees init mode
// 0x400 ORed with port 12, which is 0x40C, while OpenBoard and Check_Device_Availability see port
// 12 alone.
TEST_F(InterfaceListTest, PortTwelveOpensBoardTwelve) {
    CInterfaceDllList list(1);
    list.Descriptors()[0] = Desc(4, kRecLib, 0x1FFF);
    list.Descriptors()[0].AuxBoardNumFlag = 0x400;
    ASSERT_EQ(list.Build(list.Descriptors(), 1), QVR_NOERROR);
    ASSERT_EQ(list.Count(), 13);
    EXPECT_STREQ(list.DisplayName(12), "jov_gige Port12");
    EXPECT_EQ(list.Get(12)->PortNumber(), 12u);
    ASSERT_EQ(list.Open(12), QVR_NOERROR);
    EXPECT_EQ(rec.Last("Open_Cam")->board, 0x40Cu);
    EXPECT_EQ(list.Get(12)->OpenBoard(), 12u);
    EXPECT_EQ(list.Get(12)->CheckAvailable(), QVR_NOERROR);
    EXPECT_EQ(rec.Last("Check_Device_Availability")->board, 12u);
}

// While one entry is open, every open is refused, the same index included, and ncalls shows the
// library was not called.
TEST_F(InterfaceListTest, SecondOpenIsRefusedWithoutCallingTheLibrary) {
    CInterfaceDllList list(1);
    list.Descriptors()[0] = Desc(3, kRecLib, 3);
    ASSERT_EQ(list.Build(list.Descriptors(), 1), QVR_NOERROR);
    ASSERT_EQ(list.Open(0), QVR_NOERROR);
    const int calls = rec->ncalls;
    EXPECT_EQ(list.Open(1), QVR_PROG_WRONGVALUE);
    EXPECT_EQ(list.OpenWithSerial(1, 0), QVR_PROG_WRONGVALUE);
    EXPECT_EQ(list.Open(0), QVR_PROG_WRONGVALUE);
    EXPECT_EQ(rec->ncalls, calls);
    EXPECT_EQ(list.OpenIndex(), 0);

    // Bad indexes, open camera or not.
    for (int bad : {-1, 2, 320})
        EXPECT_EQ(list.Open(bad), QVR_PROG_WRONGVALUE) << bad;
    list.CloseOpen();
    EXPECT_EQ(list.OpenIndex(), -1);
    EXPECT_EQ(rec->open_cameras, 0);
    for (int bad : {-1, 2, 320}) {
        EXPECT_EQ(list.Open(bad), QVR_PROG_WRONGVALUE) << bad;
        EXPECT_EQ(list.OpenWithSerial(bad, 0), QVR_PROG_WRONGVALUE) << bad;
        EXPECT_EQ(list.Get(bad), nullptr);
        EXPECT_STREQ(list.DisplayName(bad), "");
    }
    // After CloseOpen the other entry can be opened.
    EXPECT_EQ(list.Open(1), QVR_NOERROR);
    EXPECT_EQ(list.OpenIndex(), 1);
}

// The library's failure word is passed back unchanged, and the entry keeps no camera handle or
// serial. Clearing the injected result lets the retry succeed.
TEST_F(InterfaceListTest, FailedOpenLeavesTheListWithoutCamera) {
    CInterfaceDllList list(1);
    list.Descriptors()[0] = Desc(3, kRecLib);
    ASSERT_EQ(list.Build(list.Descriptors(), 1), QVR_NOERROR);
    rec->open_result = 0x80332001u;
    EXPECT_EQ(list.Open(0), 0x80332001u);
    EXPECT_EQ(list.OpenIndex(), -1);
    EXPECT_FALSE(list.Get(0)->HasCamera());
    EXPECT_EQ(list.Get(0)->CameraSerial(), -1);
    rec->open_result = 0;
    EXPECT_EQ(list.Open(0), QVR_NOERROR);
}

// Mask 0 gives a single port 0; init mode 0x40 is set but not passed to Open_Cam.
TEST_F(InterfaceListTest, OpenWithSerialChecksTheCamera) {
    CInterfaceDllList list(1);
    list.Descriptors()[0] = Desc(3, kRecLib, 0);
    list.Descriptors()[0].AuxBoardNumFlag = 0x40;
    rec->serial = 4711;
    ASSERT_EQ(list.Build(list.Descriptors(), 1), QVR_NOERROR);

    // Another camera: refused, but it stays open through the entry.
    EXPECT_EQ(list.OpenWithSerial(0, 1234), QVR_PROG_NOT_ALLOWED);
    EXPECT_EQ(list.OpenIndex(), -1);
    EXPECT_EQ(rec->open_cameras, 1);
    EXPECT_EQ(list.Get(0)->CameraSerial(), -1);
    // Open_Cam gets the port alone, without the init mode.
    EXPECT_EQ(rec.Last("Open_Cam")->board, 0u);

    // Opening again does not lose the handle held from the mismatch.
    EXPECT_EQ(list.OpenWithSerial(0, 4711), QVR_NOERROR);
    // The count stays 1 because the handle kept from the mismatch is reused instead of opening a
    // second camera.
    EXPECT_EQ(rec->open_cameras, 1);
    EXPECT_EQ(list.OpenIndex(), 0);
    EXPECT_EQ(list.Get(0)->CameraSerial(), 4711);
    EXPECT_EQ(list.Get(0)->OpenBoard(), 0u);
}

TEST_F(InterfaceListTest, CloseOpenForgetsTheEntryEvenWhenCloseFails) {
    CInterfaceDllList list(1);
    list.Descriptors()[0] = Desc(3, kRecLib);
    ASSERT_EQ(list.Build(list.Descriptors(), 1), QVR_NOERROR);
    ASSERT_EQ(list.Open(0), QVR_NOERROR);
    // The close failure is injected only after a successful open, so it hits the close itself.
    rec->close_result = 0x80332007u;
    list.CloseOpen();
    EXPECT_EQ(list.OpenIndex(), -1);
    // The handle is kept when the close failed ...
    EXPECT_TRUE(list.Get(0)->HasCamera());
    rec->close_result = 0;
    // ... and given back when the list goes.
}

// Mask 3 gives two entries and the second descriptor one more. Each entry loads the library
// itself, so the test's own load plus three makes four.
TEST_F(InterfaceListTest, DestroyingTheListClosesCamerasAndUnloadsLibraries) {
    {
        CInterfaceDllList list(2);
        list.Descriptors()[0] = Desc(3, kRecLib, 3);
        list.Descriptors()[1] = Desc(4, kRecLib);
        rec->serial = 7;
        ASSERT_EQ(list.Build(list.Descriptors(), 2), QVR_NOERROR);
        ASSERT_EQ(list.Count(), 3);
        EXPECT_EQ(rec.LoadCount(), 4);
        ASSERT_EQ(list.Open(2), QVR_NOERROR);
        // A mismatching serial leaves a camera open outside open_index.
        EXPECT_EQ(list.Get(0)->OpenWithSerial(8), QVR_PROG_NOT_ALLOWED);
        EXPECT_EQ(rec->open_cameras, 2);
    }
    EXPECT_EQ(rec->open_cameras, 0);
    EXPECT_EQ(rec.LoadCount(), 1); // only the test's own load is left
}

// A library lacking Set_Timeouts counts as not loaded: no display name, Open refused, and no call
// reaches it. Destroying the object releases its load again.
TEST_F(InterfaceListTest, LibrariesThatDoNotLoadAreSkipped) {
    RecLib noexport(kNoExportLib);
    ASSERT_TRUE(noexport.ok()) << "the broken library itself must exist";
    {
        CInterfaceDll broken(kNoExportLib, "broken Port3");
        EXPECT_FALSE(broken.IsLoaded());
        EXPECT_STREQ(broken.DisplayName(), "");
        EXPECT_EQ(broken.Open(), QVR_PROG_NOT_ALLOWED);
        EXPECT_EQ(noexport->ncalls, 0);
    }
    EXPECT_EQ(noexport.LoadCount(), 1); // unloaded again

    // Build skips a library missing an export, a file that does not exist and an unknown type with
    // no name, and still succeeds with the one good entry.
    CInterfaceDllList list(4);
    list.Descriptors()[0] = Desc(3, kNoExportLib, 3);
    list.Descriptors()[1] = Desc(3, "qvr_no_such_library.dll");
    list.Descriptors()[2] = Desc(0, nullptr); // no default name: nothing to load
    list.Descriptors()[3] = Desc(6, kRecLib);
    ASSERT_EQ(list.Build(list.Descriptors(), 4), QVR_NOERROR);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_STREQ(list.DisplayName(0), "jov_usb3");
    // The failed load during Build was released, so only the test's load remains.
    EXPECT_EQ(noexport.LoadCount(), 1);
}

// A count of zero, a count above capacity and a null array are all refused, and the list stays
// empty.
TEST_F(InterfaceListTest, BuildRejectsBadCounts) {
    CInterfaceDllList list(2);
    EXPECT_EQ(list.Capacity(), 2);
    list.Descriptors()[0] = Desc(3, kRecLib);
    EXPECT_EQ(list.Build(list.Descriptors(), 0), QVR_PROG_WRONGVALUE);
    EXPECT_EQ(list.Build(list.Descriptors(), 3), QVR_PROG_WRONGVALUE);
    EXPECT_EQ(list.Build(nullptr, 1), QVR_PROG_WRONGVALUE);
    EXPECT_EQ(list.Count(), 0);

    // A negative capacity gives no descriptor storage, so any Build is refused.
    CInterfaceDllList none(-1);
    EXPECT_EQ(none.Capacity(), 0);
    EXPECT_EQ(none.Descriptors(), nullptr);
    InterfaceDlldesc d = Desc(3, kRecLib);
    EXPECT_EQ(none.Build(&d, 1), QVR_PROG_WRONGVALUE);

    // A caller's own array is copied in.
    EXPECT_EQ(list.Build(&d, 1), QVR_NOERROR);
    // The defaults are applied to the copy in the list's own storage.
    EXPECT_STREQ(list.Descriptors()[0].if_name, "jov_usb");
    EXPECT_EQ(list.Count(), 1);
}

// With every mask bit set, eleven descriptors ask for more ports than kMaxEntries; Build fills up
// to that limit and still succeeds.
TEST_F(InterfaceListTest, UnterminatedNamesAndFullListStaySafe) {
    CInterfaceDllList list(11);
    for (int i = 0; i < 11; ++i) {
        InterfaceDlldesc& d = list.Descriptors()[i];
        d = Desc(3, kRecLib, 0xFFFFFFFF, 0, 0xFFFFFFFF);
        // Filling if_name with 'N' leaves it without a terminator.
        std::memset(d.if_name, 'N', sizeof(d.if_name)); // no terminator
    }
    ASSERT_EQ(list.Build(list.Descriptors(), 11), QVR_NOERROR);
    EXPECT_EQ(list.Count(), CInterfaceDllList::kMaxEntries);
    // Names are cut to 63 characters; the "Port" of a cut name is gone.
    EXPECT_EQ(std::strlen(list.DisplayName(0)), 63u);
    // Index 319 is the last entry checked and still has the cut name.
    EXPECT_EQ(std::string(list.DisplayName(319)), std::string(63, 'N'));
}

// Without an open camera, Command and SetTimeouts are refused and GetSerialNumber returns an error
// word as int, all without calling the library.
TEST_F(InterfaceListTest, CommandsNeedAnOpenCamera) {
    CInterfaceDll dll(kRecLib, "jov_usb");
    ASSERT_TRUE(dll.IsLoaded());
    std::uint8_t answer[23];
    const std::uint8_t request[5] = {0x10, 0x01, 0x05, 0x00, 0x00};
    const std::uint32_t timeout = 500;
    EXPECT_EQ(dll.Command(request, 5, answer, sizeof(answer)), QVR_PROG_NOT_ALLOWED);
    EXPECT_EQ(dll.SetTimeouts(&timeout, 4), QVR_PROG_NOT_ALLOWED);
    EXPECT_EQ(dll.GetSerialNumber(), static_cast<std::int32_t>(0xA0114002u));
    EXPECT_EQ(rec->ncalls, 0);

    ASSERT_EQ(dll.Open(), QVR_NOERROR);
    EXPECT_EQ(dll.Command(request, 5, answer, sizeof(answer)), QVR_NOERROR);
    // The library stored the checksum in a copy; the caller's bytes stay.
    EXPECT_EQ(rec->last_request[4], 0x16);
    EXPECT_EQ(request[4], 0x00);
    // Requests of 4 and of 512 bytes are refused.
    EXPECT_EQ(dll.Command(request, 4, answer, sizeof(answer)), QVR_PROG_WRONGVALUE);
    EXPECT_EQ(dll.Command(request, 512, answer, sizeof(answer)), QVR_PROG_WRONGVALUE);
    EXPECT_EQ(dll.SetTimeouts(&timeout, 4), QVR_NOERROR);
    EXPECT_EQ(rec.Last("Set_Timeouts")->value, 500u);

    rec->command_result = 0x80332007u;
    EXPECT_EQ(dll.Command(request, 5, answer, sizeof(answer)), 0x80332007u);
    // When the command under the serial read fails, GetSerialNumber gives -1.
    EXPECT_EQ(dll.GetSerialNumber(), -1);
    rec->command_result = 0;

    // After Close the object holds no camera, so commands are refused again.
    EXPECT_EQ(dll.Close(), QVR_NOERROR);
    EXPECT_FALSE(dll.HasCamera());
    EXPECT_EQ(dll.Command(request, 5, answer, sizeof(answer)), QVR_PROG_NOT_ALLOWED);
}

} // namespace
