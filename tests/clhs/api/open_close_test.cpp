// Opening and closing cameras in one process: the library attached as a
// process that loads it, on a machine in the test process (camera_machine.h)
// with the library's discovery, configuration and port assignment running on
// it, on a made-up clock. What an open takes and a close gives back, re-opens
// and caller-chosen handles, refused opens, both failure paths, the camera
// status at the open, the buffer entry fallback, the last close of the
// system, the detach, the availability and generation queries, and what a
// process that ended left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "clhs/acquisition/image_copy.h"
#include "clhs/acquisition/image_queue.h"
#include "clhs/api/camera_open.h"
#include "clhs/api/clhs_library.h"
#include "clhs/api/manager_start.h"
#include "clhs/api/master_discovery.h"
#include "clhs/include/jov_clhs.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/sync.h"
#include "tests/clhs/api/camera_machine.h"
#include "tests/support/manual_waits.h"
#include "tests/support/temp_folder.h"

namespace qvr::test {
namespace {

using namespace qvr::clhs;

// Written as LOGGING into every parameter file this fixture makes. The log checks in these tests
// read the lines logged under it.
constexpr std::uint32_t kLogBits = 0x1 | 0x2 | 0x20 | 0x40000;
// The handle the library hands out for the first open when the caller passes a null handle. The
// next open of another camera gets kFirstHandle + 1, as AProcessWithACameraOpenKeepsTheMasterRole
// checks.
constexpr std::uint64_t kFirstHandle = 0x1000;
// A camera time after every access of a test.
constexpr sim::Micros kLater = 1'000'000'000'000;

// Turns a number into the pointer value that the open and close calls use as a handle.
void* as_handle(std::uint64_t value) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(value));
}

// Waits on a made-up clock that also call `on_pause` at every pause.
class CallbackWaits final : public Waits {
public:
    CallbackWaits(ManualWaits& clock, std::function<void()> on_pause)
        : clock_(clock), on_pause_(std::move(on_pause)) {}
    // The clock is advanced before the callback, so the callback runs at the time after the pause.
    void pause_ms(std::uint32_t ms) override {
        clock_.pause_ms(ms);
        on_pause_();
    }
    std::uint32_t limit_ms(std::uint32_t ms) const override { return clock_.limit_ms(ms); }
    std::uint32_t tick_ms() const override { return clock_.tick_ms(); }

private:
    ManualWaits& clock_;
    std::function<void()> on_pause_;
};

class OpenClose : public ::testing::Test {
protected:
    // The environment, the base folder and an empty log file must all exist before attach: the
    // library reads the folder at attach and only writes into a log file that exists. An empty
    // extra leaves only the log keys.
    OpenClose() {
        platform::set_env("QVR_COMMON_APPDATA", appdata.path());
        base = appdata.path() + "/qvr";
        platform::create_folders(base);
        std::ofstream(base + "/jov_clhs.log").flush();
        set_param_file("");
    }

    // Detaches only after a successful attach; tests that detach themselves clear attached so
    // there is no second detach.
    void TearDown() override {
        if (attached)
            library.detach();
    }

    // The parameter file: the log keys and `extra` lines.
    void set_param_file(const std::string& extra) {
        // Each call overwrites the file. std::hex affects only this temporary stream, so extra
        // text is written as given.
        std::ofstream(base + "/jov_clhs_param.ini")
            << "LOGGING=0x" << std::hex << kLogBits << "\r\nLOGTHREAD=0\r\n"
            << extra;
    }

    // One Silicon Software board with the camera of `config` on its two
    // ports, then the attach.
    void attach(sim::CameraConfig config = test_camera_config()) {
        // The waits are set before the attach, so every pause of the library runs on the made-up
        // clock. A failed ASSERT returns from attach only and leaves attached false.
        machine.add_board(std::move(config));
        library.set_waits(waits);
        ASSERT_EQ(library.attach(nullptr, &machine), QVR_NOERROR);
        attached = true;
    }

    // number_and_mode holds the camera number with mode bits or-ed on, as in 1 |
    // CLHS_MGR_PROC_START.
    ErrorWord open(std::uint32_t number_and_mode, void** handle, const void* open_block = nullptr) {
        return open_cam_ext(library, number_and_mode, handle, open_block);
    }

    // Null when no entry of this process has that handle.
    driver_entry* entry(std::uint64_t handle) { return library.entries().find(handle); }
    // Counts entries with a nonzero handle among all kDriverEntryCount slots; a closed entry has
    // handle 0.
    int entries_in_use() {
        int n = 0;
        for (int i = 0; i < kDriverEntryCount; ++i)
            n += library.entries().at(i).handle != 0 ? 1 : 0;
        return n;
    }
    // The camera's byte in the shared info block: 0 after this process opened it, and
    // kCameraNotOpen while it is free.
    std::uint8_t open_mark(int number) { return library.info()->DWDllcameranum[number]; }
    bool no_open_marks() {
        const auto& marks = library.info()->DWDllcameranum;
        return std::all_of(std::begin(marks), std::end(marks),
                           [](std::uint8_t b) { return b == kCameraNotOpen; });
    }

    // The device-control block as another holder sees it: mapped beside the
    // library's object, so it outlives the library's close.
    dc_block* hold_block() {
        // The mapping is kept in held_block, so the block can still be read after the library
        // closed its own view. Calling again replaces and releases the earlier mapping.
        held_block = platform::SharedMemory::open_existing(kDcBlockName, kDcBlockSize);
        return held_block.valid() ? static_cast<dc_block*>(held_block.data()) : nullptr;
    }

    // Port k of board 0's grabber, where the open leaves its settings.
    CameraPort& port(int k) { return *machine.board(0).grabber->camera_port(k); }

    // Reads the log fresh on each call, so it includes everything written up to now.
    std::string log_text() const {
        std::ifstream in(base + "/jov_clhs.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool logged(const std::string& what) const {
        return log_text().find(what) != std::string::npos;
    }

    // Members are destroyed in reverse order, so library goes before machine and waits, which it
    // was given at attach, and held_block goes first.
    test_support::TempFolder appdata{"clhs-open"};
    std::string base;
    ManualWaits waits;
    CameraMachine machine;
    ClhsLibrary library;
    bool attached = false;
    platform::SharedMemory held_block;
};

// ---- a whole open and close -----------------------------------------------------------

TEST_F(OpenClose, OpenTakesTheCameraAndCloseGivesEverythingBack) {
    attach();
    void* handle = nullptr;
    // On failure, the log tells which step of the open refused.
    ASSERT_EQ(open(0, &handle), QVR_NOERROR) << log_text();
    // The caller passed a null handle, so the library chose the first handle.
    ASSERT_EQ(handle, as_handle(kFirstHandle));
    // Mapped while the camera is open, so the same record can be checked after the close.
    dc_block* block = hold_block();
    ASSERT_NE(block, nullptr);

    driver_entry* e = entry(kFirstHandle);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->camera_number, 0);
    EXPECT_EQ(e->open_count, 1);
    // first_access is 1 right after the open.
    EXPECT_EQ(e->first_access, 1);
    // What the camera said about itself.
    const sim::CameraConfig& c = machine.board(0).camera->camera().config();
    EXPECT_EQ(e->camera_type, c.type);
    EXPECT_EQ(e->camera_subtype, c.subtype);
    EXPECT_EQ(e->camera_serial, c.serial);
    EXPECT_EQ(e->act_width, c.clhs->image_width);
    EXPECT_EQ(e->act_height, c.clhs->image_height);
    EXPECT_EQ(e->sensor_width, c.width);
    EXPECT_EQ(e->sensor_height, c.height);
    EXPECT_EQ(e->pixel_type, PT_MONO16);
    EXPECT_EQ(e->transfer.DataFormat, 0u);
    EXPECT_EQ(e->transfer.Transmit, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->camera_description + 4)).empty(), false);
    // Both ports of its 2-port configuration, found by this process as master.
    ASSERT_EQ(e->acquire_port_count, 2u);
    EXPECT_EQ(e->camera_assignment[0].grabber, 0);
    EXPECT_EQ(e->camera_assignment[0].port, 0);
    EXPECT_EQ(e->camera_assignment[1].port, 1);
    EXPECT_EQ(e->entry_flags & ENTRY_PORTS_ASSIGNED, 0u);
    EXPECT_TRUE(e->command_mutex.valid());
    EXPECT_TRUE(e->thread_running);
    // 32 buffer entries, the same number the fallback test falls back to.
    EXPECT_EQ(e->image_path.entry_count, 32u);
    // The expected buffer count comes from the same function the open uses: the process's
    // parameters, the entry's bits per pixel and size, and two ports.
    const std::uint32_t bufnum =
        dma_buffer_count(library.params(), e->bits_per_pixel, e->act_width, e->act_height, 2);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(port(k).pixel_type, PT_MONO16) << k;
        EXPECT_EQ(port(k).act_bufnum, static_cast<std::int32_t>(bufnum)) << k;
        EXPECT_EQ(port(k).camera_serial, c.serial) << k;
        EXPECT_EQ(std::string(port(k).path), base + "/jov_clhs_param.ini") << k;
        EXPECT_TRUE(port(k).acquire_thread_running()) << k;
    }
    // The marks other processes go by.
    EXPECT_EQ(open_mark(0), 0);
    // The camera counts as open for every process, not only in this process's entries.
    EXPECT_TRUE(camera_open_somewhere(0));
    // The camera's record in the held mapping. It stays readable after the close unmaps the
    // library's view.
    camera_struct& record = block->camera[0];
    EXPECT_EQ(record.cam_flags & (CAMERA_USED_FROM_APP | CAMERA_PORTS_COPIED),
              CAMERA_USED_FROM_APP | CAMERA_PORTS_COPIED);
    EXPECT_EQ(record.user_process_id, platform::current_process_id());
    EXPECT_TRUE(block->grabber[0].port[0].flags & DC_GRABBER_PORT_FLAG_USED);
    EXPECT_TRUE(block->grabber[0].port[1].flags & DC_GRABBER_PORT_FLAG_USED);
    EXPECT_TRUE(logged("Open_Cam_Ext: camera STATUS_SETTINGS_VALID call grabber_post_arm"));
    EXPECT_TRUE(logged("Open_Cam_Ext:  return QVR_NOERROR"));

    // Closing the only open sets the caller's handle to null and gives back the entry, the marks,
    // the record and both ports.
    ASSERT_EQ(close_cam(library, &handle), QVR_NOERROR);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(entry(kFirstHandle), nullptr);
    EXPECT_EQ(entries_in_use(), 0);
    EXPECT_TRUE(no_open_marks());
    EXPECT_FALSE(camera_open_somewhere(0));
    EXPECT_EQ(record.cam_flags & (CAMERA_USED_FROM_APP | CAMERA_PORTS_COPIED), 0u);
    EXPECT_EQ(record.user_process_id, 0);
    EXPECT_FALSE(block->grabber[0].port[0].flags & DC_GRABBER_PORT_FLAG_USED);
    EXPECT_FALSE(block->grabber[0].port[1].flags & DC_GRABBER_PORT_FLAG_USED);
    // The device-control object was opened once and closed once: the
    // master's close ended the grabbers.
    EXPECT_EQ(library.dc()->block(), nullptr);
    // The master's close also ended the grabber objects, and the command mutex for camera 0 no
    // longer exists.
    EXPECT_EQ(library.dc()->get_grabber(0), nullptr);
    EXPECT_FALSE(platform::Mutex::open_existing("QVR_CLHS_COM_0").valid());

    // A handle that was closed: nothing to close, and the variable is cleared.
    void* stale = as_handle(kFirstHandle);
    // A handle with no entry is refused, and the caller's variable is still cleared.
    EXPECT_EQ(close_cam(library, &stale), QVR_ERROR_DRIVER_NODRIVER);
    EXPECT_EQ(stale, nullptr);
    // A null handle counts as closed before and is accepted.
    EXPECT_EQ(close_cam(library, &stale), QVR_NOERROR); // "closed before"
}

// Reopening the same camera without a handle returns the same handle and raises open_count on the
// one entry.
TEST_F(OpenClose, ReopenInTheSameProcessCountsAndOnlyTheLastCloseCloses) {
    attach();
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(open(0, &first), QVR_NOERROR);
    ASSERT_EQ(open(0, &second), QVR_NOERROR);
    EXPECT_EQ(second, first);
    EXPECT_EQ(entries_in_use(), 1);
    EXPECT_EQ(entry(kFirstHandle)->open_count, 2);

    // The first close only lowers the count; the entry, the mark and the open state all remain.
    ASSERT_EQ(close_cam(library, &second), QVR_NOERROR);
    EXPECT_EQ(second, nullptr);
    ASSERT_NE(entry(kFirstHandle), nullptr);
    EXPECT_EQ(entry(kFirstHandle)->open_count, 1);
    EXPECT_EQ(open_mark(0), 0);
    EXPECT_TRUE(camera_open_somewhere(0));

    ASSERT_EQ(close_cam(library, &first), QVR_NOERROR);
    EXPECT_EQ(entries_in_use(), 0);
    EXPECT_TRUE(no_open_marks());
}

// A non-null handle passed in becomes the entry's handle.
TEST_F(OpenClose, CallerChosenHandles) {
    attach();
    void* handle = as_handle(0x4242);
    ASSERT_EQ(open(0, &handle), QVR_NOERROR);
    EXPECT_EQ(handle, as_handle(0x4242));
    ASSERT_NE(entry(0x4242), nullptr);
    EXPECT_EQ(entry(0x4242)->camera_number, 0);

    // A handle already in use is answered as open, without a new entry.
    void* again = as_handle(0x4242);
    // The handle is looked up before the camera number is checked, so camera 3, which does not
    // exist here, is never tried.
    EXPECT_EQ(open(3, &again), QVR_NOERROR);
    EXPECT_EQ(again, as_handle(0x4242));
    EXPECT_EQ(entries_in_use(), 1);
    EXPECT_EQ(entry(0x4242)->camera_number, 0);
    EXPECT_EQ(entry(0x4242)->open_count, 1);

    ASSERT_EQ(close_cam(library, &handle), QVR_NOERROR);
    EXPECT_EQ(entries_in_use(), 0);
}

// ---- refused opens --------------------------------------------------------------------

TEST_F(OpenClose, RefusedOpensLeaveNoTrace) {
    attach();
    // A zeroed open block has no config_file_name.
    JOV_OpenStruct without_name{};
    struct Case {
        const char* name;
        std::uint32_t number_and_mode;
        const void* open_block;
        ErrorWord expected;
        const char* log;
    };
    // Numbers 64 and 255 are refused as having no entry left. Camera 1 is absent because this
    // machine has one camera.
    const Case cases[] = {
        {"number 64", 64, nullptr, QVR_ERROR_DRIVER_NODRIVER,
         "Open_Cam_Ext: No more entries left return NODRIVER"},
        {"number 255", 0xFF, nullptr, QVR_ERROR_DRIVER_NODRIVER,
         "Open_Cam_Ext: No more entries left return NODRIVER"},
        {"config flag without open block", QVR_JOV_CL_CONFIG_NAME_BIT, nullptr, 0xA0332001,
         "Open_Cam_Ext: JOV_OpenStruct needed for flag QVR_JOV_CL_CONFIG_NAME"},
        {"config flag without name", QVR_JOV_CL_CONFIG_NAME_BIT, &without_name, 0xA0332001,
         "Open_Cam_Ext: config_file_name in JOV_OpenStruct needed"},
        {"camera not connected", 1, nullptr, QVR_ERROR_DRIVER_NODRIVER,
         "Open_Cam_Ext: camera num 1 not connected cam_count 1 return err 0x80332006"},
    };
    for (const Case& c : cases) {
        // A non-null value shows that each refusal clears the caller's handle.
        void* handle = as_handle(0x77);
        EXPECT_EQ(open(c.number_and_mode, &handle, c.open_block), c.expected) << c.name;
        EXPECT_EQ(handle, nullptr) << c.name;
        EXPECT_EQ(entries_in_use(), 0) << c.name;
        EXPECT_TRUE(no_open_marks()) << c.name;
        // No refusal may leave the device-control object open.
        EXPECT_EQ(library.dc()->block(), nullptr) << c.name << ": device control left open";
        EXPECT_TRUE(logged(c.log)) << c.name;
        EXPECT_FALSE(camera_open_somewhere(0)) << c.name;
    }
    // The camera is still free for the next open.
    void* handle = nullptr;
    // After every refusal, camera 0 still opens.
    EXPECT_EQ(open(0, &handle), QVR_NOERROR);
    EXPECT_EQ(close_cam(library, &handle), QVR_NOERROR);
}

// A 300-character name is cut to 259 characters, one below a 260-byte field with its terminator.
TEST_F(OpenClose, ConfigurationFileNameIsCopiedCutTo259Characters) {
    attach();
    const std::string name(300, 'c');
    JOV_OpenStruct block{};
    block.config_file_name = name.c_str();
    void* handle = nullptr;
    ASSERT_EQ(open(QVR_JOV_CL_CONFIG_NAME_BIT, &handle, &block), QVR_NOERROR);
    EXPECT_EQ(std::string(entry(kFirstHandle)->config_file_name), name.substr(0, 259));
    // The mode bit from the open is kept in the entry.
    EXPECT_EQ(entry(kFirstHandle)->initmode, QVR_JOV_CL_CONFIG_NAME_BIT);
    EXPECT_EQ(close_cam(library, &handle), QVR_NOERROR);
}

// ---- failures once the open is under way ------------------------------------------------

// Another process is master and has discovered; this one opens as a slave,
// so the block keeps what a failed open left in it.
TEST_F(OpenClose, FailuresLeaveNoTraceAndLateOnesCollapse) {
    // Each case builds its own machine and library, so faults and block state do not carry over.
    struct Case {
        const char* name;
        std::vector<const char*> camera_faults;
        ErrorWord expected;
        const char* log;
    };
    const Case cases[] = {
        // The camera does not tell its type: the camera's own word.
        {"type refused",
         {"error word=0x80001099 cmd=0x0110"},
         0x80001099,
         "GET_CAMERA_TYPE failed with 0x80001099"},
        // Neither the actual nor the sensor width can be had: the ports
        // refuse an image of no width after the image path was set up.
        {"no image width",
         {"regvalue addr=0x30000 value=0 times=0", "regvalue addr=0x10178 value=0 times=0"},
         QVR_ERROR_DRIVER_NOTINIT,
         "in init, close all and return"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraMachine own_machine;
        ClhsLibrary own_library;
        own_machine.add_board(test_camera_config());
        own_library.set_waits(waits);
        ASSERT_EQ(own_library.attach(nullptr, &own_machine), QVR_NOERROR);
        // The master is opened after the library attached but before its open, so it holds the
        // block, and the library's open runs as a slave.
        Cclhs_shmem master(own_library.general_bits(), own_machine, waits);
        ASSERT_EQ(master.open(), QVR_NOERROR);
        ASSERT_EQ(run_master_discovery(master).cameras, 1);
        // The faults are set only after discovery, so only the open's own commands meet them.
        for (const char* fault : c.camera_faults)
            own_machine.board(0).camera->fault(fault);

        void* handle = nullptr;
        // The failure word comes back unchanged: the camera's own word in one case, and
        // not-initialized in the other.
        EXPECT_EQ(open_cam_ext(own_library, 0, &handle, nullptr), c.expected);
        EXPECT_EQ(handle, nullptr);
        EXPECT_TRUE(logged(c.log)) << log_text();
        // Both failure paths release the ports they took.
        EXPECT_TRUE(logged("Open_Cam_Ext: release_camera_ports() returned 0x0"));
        int in_use = 0;
        for (int i = 0; i < kDriverEntryCount; ++i)
            in_use += own_library.entries().at(i).handle != 0 ? 1 : 0;
        EXPECT_EQ(in_use, 0);
        EXPECT_EQ(own_library.info()->DWDllcameranum[0], kCameraNotOpen);
        EXPECT_FALSE(camera_open_somewhere(0));
        EXPECT_FALSE(platform::Mutex::open_existing("QVR_CLHS_CANCEL_00").valid());
        // The device-control object was closed and its ports released.
        EXPECT_EQ(own_library.dc()->block(), nullptr);
        EXPECT_EQ(own_library.dc()->get_grabber(0), nullptr);
        // The master's block no longer marks the ports as assigned, so a later open can claim them
        // again.
        EXPECT_EQ(master.block()->header.dc_flags & DC_FLAG_PORTS_ASSIGNED, 0u);
        const camera_struct& record = master.block()->camera[0];
        EXPECT_EQ(record.cam_flags & (CAMERA_USED_FROM_APP | CAMERA_PORTS_COPIED), 0u);
        EXPECT_EQ(record.user_process_id, 0);
        for (int p = 0; p < 2; ++p)
            EXPECT_FALSE(master.block()->grabber[0].port[p].flags & DC_GRABBER_PORT_FLAG_USED);

        // Once the camera answers again, it opens.
        own_machine.board(0).camera->fault("clear");
        // The second open of the same case succeeds, and as a slave it marks the entry's ports as
        // assigned.
        EXPECT_EQ(open_cam_ext(own_library, 0, &handle, nullptr), QVR_NOERROR);
        EXPECT_EQ(own_library.entries().find(kFirstHandle)->entry_flags & ENTRY_PORTS_ASSIGNED,
                  ENTRY_PORTS_ASSIGNED);
        EXPECT_EQ(close_cam(own_library, &handle), QVR_NOERROR);
        EXPECT_EQ(master.block()->camera[0].cam_flags & CAMERA_USED_FROM_APP, 0u);
        // The master closes before the library detaches, so the library's detach does not meet a
        // block it does not hold.
        master.close();
        own_library.detach();
    }
}

// ---- the camera's status at the open ----------------------------------------------------

TEST_F(OpenClose, CameraStatusDecidesPostArmOrDefaultStateHandling) {
    // Each case sets the camera's status, its pixel type and the parameter file. It then checks
    // the entry's alignment and DataFormat, whether the camera was switched to LSB, both ports'
    // format codes, and whether post-arm ran.
    struct Case {
        const char* name;
        std::uint32_t status;
        const char* status_fault; // the status command fails
        const char* param;        // parameter file lines
        std::uint32_t pixel_type;
        std::uint32_t alignment;   // of the entry after the open
        bool camera_lsb;           // the camera was switched to LSB
        std::uint32_t data_format; // of the entry
        std::uint32_t port_code;   // of both ports
        bool post_arm;
    };
    const Case cases[] = {
        {"settings valid", 0x2, nullptr, "", sim::pixel_type::Mono16, 0, false, 0, 0, true},
        {"status fails", 0x2, "error word=0x80001099 cmd=0x0210", "GENERAL=0x2\r\n",
         sim::pixel_type::Mono16, 0, false, 0, 0, false},
        {"default state", 0x1, nullptr, "", sim::pixel_type::Mono16, 0, false, 0, 0, false},
        // Switched to LSB first; the file's DataFormat then codes the ports for it.
        {"default state, LSB, 8_16", 0x1, nullptr, "GENERAL=0x2\r\nCLDATAFORMAT=2\r\n",
         sim::pixel_type::Mono8, 1, true, 2, FORMAT_8_TO_16_LSB, false},
        {"default state, LSB, no DataFormat", 0x1, nullptr, "GENERAL=0x2\r\n",
         sim::pixel_type::Mono16, 1, true, 0, FORMAT_LSB, false},
        {"default state, 12P_16", 0x1, nullptr, "CLDATAFORMAT=0X201\r\n", sim::pixel_type::Mono12p,
         0, false, 0x201, FORMAT_PACKED_IN_16, false},
        {"default state, 10P", 0x1, nullptr, "DATAFORMAT=0x100\r\n", sim::pixel_type::Mono10p, 0,
         false, 0x100, FORMAT_PACKED, false},
        // DataFormat 1 leaves the codes the ports have.
        {"default state, 1x8", 0x1, nullptr, "DATAFORMAT=1\r\n", sim::pixel_type::Mono8, 0, false,
         1, FORMAT_MSB, false},
        // A file DataFormat counts only for a camera in its default state.
        {"settings valid, file DataFormat", 0x2, nullptr, "CLDATAFORMAT=0x101\r\n",
         sim::pixel_type::Mono12p, 0, false, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites the parameter file before its own attach reads it.
        set_param_file(c.param);
        sim::CameraConfig config = test_camera_config();
        config.clhs->status = c.status;
        config.clhs->pixel_type = c.pixel_type;
        CameraMachine own_machine;
        ClhsLibrary own_library;
        own_machine.add_board(config);
        // The status fault is set before the attach, so every status query of the open fails.
        if (c.status_fault != nullptr)
            own_machine.board(0).camera->fault(c.status_fault);
        own_library.set_waits(waits);
        ASSERT_EQ(own_library.attach(nullptr, &own_machine), QVR_NOERROR);

        void* handle = nullptr;
        ASSERT_EQ(open_cam_ext(own_library, 0, &handle, nullptr), QVR_NOERROR);
        const driver_entry* e = own_library.entries().find(kFirstHandle);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->bit_alignment, c.alignment);
        EXPECT_EQ(e->transfer.DataFormat, c.data_format);
        // The camera is asked at a time later than every access of the case, so any switch made
        // during the open counts.
        EXPECT_EQ(own_machine.board(0).camera->camera().lsb_aligned(kLater), c.camera_lsb);
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ(own_machine.board(0).grabber->camera_port(k)->format_code, c.port_code) << k;
        const std::string text = log_text();
        // The post-arm line appears exactly when the case expects post-arm.
        EXPECT_EQ(text.find("STATUS_SETTINGS_VALID call grabber_post_arm") != std::string::npos,
                  c.post_arm);
        // A failed status query takes neither branch: no default-state handling either.
        if (c.status_fault != nullptr) {
            EXPECT_EQ(text.find("found STATUS_DEFAULT_STATE"), std::string::npos);
        }
        EXPECT_EQ(close_cam(own_library, &handle), QVR_NOERROR);
        own_library.detach();
        // The log is emptied between cases, so the next case does not find this case's lines.
        std::ofstream(base + "/jov_clhs.log", std::ios::trunc).flush();
    }
}

// ---- buffer entries, last close, detach ---------------------------------------------------

TEST_F(OpenClose, BufferEntriesThatCannotBeHadFallBackTo32ForTheProcess) {
    // Zero buffer entries cannot be allocated, so the open falls back to 32. It also writes 32
    // into the process's parameters, so later opens ask for 32 directly.
    set_param_file("BUFFERENTRY_COUNT=0\r\n");
    attach();
    void* handle = nullptr;
    ASSERT_EQ(open(0, &handle), QVR_NOERROR);
    EXPECT_EQ(entry(kFirstHandle)->image_path.entry_count, 32u);
    EXPECT_EQ(library.params().bufferentry_count, 32);
    EXPECT_TRUE(logged("Open_Cam_Ext: allocating 0 bufferentries failed, try default"));
    EXPECT_EQ(close_cam(library, &handle), QVR_NOERROR);
}

TEST_F(OpenClose, LastCloseOfTheSystemSetsBlockFlag0x200OnRequest) {
    struct Case {
        const char* name;
        std::uint32_t mode;
        bool other_camera_open; // another camera's PowerDownEvent exists
        bool flag;
    };
    const Case cases[] = {
        {"last camera, asked for", INITMODE_FLAG_LAST_CLOSE, false, true},
        {"last camera, not asked for", 0, false, false},
        {"another camera open", INITMODE_FLAG_LAST_CLOSE, true, false},
    };
    // One attach serves all cases; each case opens and closes camera 0 again.
    attach();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Event other;
        // This event stands for another camera, number 7, that is still open.
        if (c.other_camera_open)
            other = platform::Event::create("QVR_CLHS_LOST_07", true, false);
        void* handle = nullptr;
        ASSERT_EQ(open(c.mode, &handle), QVR_NOERROR);
        dc_block* block = hold_block();
        ASSERT_NE(block, nullptr);
        // The flag is cleared before the close, so only this close can set it.
        block->header.dc_flags &= ~DC_FLAG_LAST_CAMERA_CLOSED;
        ASSERT_EQ(close_cam(library, &handle), QVR_NOERROR);
        EXPECT_EQ((block->header.dc_flags & DC_FLAG_LAST_CAMERA_CLOSED) != 0, c.flag);
        // Released here; the next case maps the block again after its open.
        held_block.close();
    }
}

TEST_F(OpenClose, DetachClosesOpenCamerasAsCloseCamDoes) {
    attach();
    void* handle = nullptr;
    ASSERT_EQ(open(0, &handle), QVR_NOERROR);
    dc_block* block = hold_block();
    ASSERT_NE(block, nullptr);
    // Mapped separately, so the camera marks can be read after the library detached.
    platform::SharedMemory info =
        platform::SharedMemory::open_existing(kSharedInfoName, kSharedInfoSize);
    ASSERT_TRUE(info.valid());
    const auto* shared = static_cast<const QVRCLCommonInfo*>(info.data());
    ASSERT_EQ(shared->DWDllcameranum[0], 0);

    library.detach();
    // The detach already happened, so TearDown must not detach again.
    attached = false;
    EXPECT_EQ(shared->DWDllcameranum[0], kCameraNotOpen);
    EXPECT_FALSE(camera_open_somewhere(0));
    EXPECT_EQ(block->camera[0].cam_flags & CAMERA_USED_FROM_APP, 0u);
    EXPECT_EQ(block->camera[0].user_process_id, 0);
    EXPECT_FALSE(block->grabber[0].port[0].flags & DC_GRABBER_PORT_FLAG_USED);
    EXPECT_TRUE(logged("Close_Cam: remove global flag from DWDllcameranum[0]"));
}

// ---- availability and generation ----------------------------------------------------------

TEST_F(OpenClose, AvailabilityCountsConnectedCameras) {
    attach();
    // Camera 0 is the only connected one, so number 0 passes and number 1 is refused.
    EXPECT_EQ(check_device_availability(library, 0), QVR_NOERROR);
    EXPECT_EQ(check_device_availability(library, 1), QVR_ERROR_DRIVER_NODRIVER);
    EXPECT_TRUE(
        logged("Check_Device_Availability: not enough cameras connected num 1 cam_count 1"));
    // Each query opened and closed the device-control object.
    EXPECT_EQ(library.dc()->block(), nullptr);

    // With a camera open the tables of this process's discovery answer.
    void* handle = nullptr;
    ASSERT_EQ(open(0, &handle), QVR_NOERROR);
    // The board's open count is unchanged after the query, so the query used the existing tables
    // instead of discovering again.
    const int opens = machine.board(0).opens;
    EXPECT_EQ(check_device_availability(library, 0), QVR_NOERROR);
    EXPECT_EQ(machine.board(0).opens, opens) << "discovered again";
    EXPECT_EQ(close_cam(library, &handle), QVR_NOERROR);
}

TEST_F(OpenClose, GenerationCountFollowsTheCameraRecord) {
    attach();
    // A preset value shows that a refused query leaves count untouched.
    std::uint32_t count = 7;
    EXPECT_EQ(get_generation_count(library, kFirstHandle, &count), QVR_ERROR_DRIVER_NODRIVER);
    EXPECT_EQ(count, 7u);
    void* handle = nullptr;
    ASSERT_EQ(open(0, &handle), QVR_NOERROR);
    EXPECT_EQ(get_generation_count(library, kFirstHandle, &count), QVR_NOERROR);
    // The open camera's record gives a generation count of 1.
    EXPECT_EQ(count, 1u);
    // The master forgets its cameras.
    ASSERT_EQ(library.dc()->reset_clhs_camera(), QVR_NOERROR);
    EXPECT_EQ(get_generation_count(library, kFirstHandle, &count), QVR_NOERROR);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(logged("Get_Generation_Count: camera==NULL *count 0"));
    EXPECT_EQ(close_cam(library, &handle), QVR_NOERROR);
}

// ---- what a process that ended left behind ------------------------------------------------

// The pid of a process that has ended and was collected.
int ended_process_id() {
    // The child is waited for, so it has ended and been collected, and its id names no running
    // process.
    platform::ChildProcess child = platform::ChildProcess::start("/bin/true", {});
    int code = -1;
    EXPECT_TRUE(child.wait(20000, &code));
    return child.id();
}

// A mark left by a process counts only while that process holds the camera's event. Without a
// holder, the open clears the mark and takes the camera.
TEST_F(OpenClose, OpenMarkOfANumberCountsOnlyWhileItsHolderLives) {
    attach();
    struct Case {
        const char* name;
        bool holder_alive; // some process holds the camera's PowerDownEvent
        ErrorWord expected;
        const char* log;
    };
    const Case cases[] = {
        {"holder gone", false, QVR_NOERROR,
         "Open_Cam_Ext: DWDllcameranum[0] left by a process that has ended, cleared"},
        {"holder alive", true, QVR_ERROR_DRIVER_NOTINIT,
         "DWDllcameranum[0] !=0xFF second open not allowed return DEVICEBUSY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Event holder;
        if (c.holder_alive)
            holder = platform::Event::create("QVR_CLHS_LOST_00", true, false);
        // The mark is set by hand, as if another process had opened camera 0.
        library.info()->DWDllcameranum[0] = 0;
        void* handle = nullptr;
        EXPECT_EQ(open(0, &handle), c.expected);
        EXPECT_TRUE(logged(c.log));
        if (c.expected == QVR_NOERROR) {
            EXPECT_EQ(open_mark(0), 0);
            EXPECT_EQ(close_cam(library, &handle), QVR_NOERROR);
        } else {
            EXPECT_EQ(handle, nullptr);
            EXPECT_EQ(entries_in_use(), 0);
            // A refused open leaves the mark to the process that holds the camera.
            EXPECT_EQ(open_mark(0), 0); // left to its holder
        }
        // Restored so the next case starts from a free camera.
        library.info()->DWDllcameranum[0] = kCameraNotOpen;
    }
}

TEST_F(OpenClose, CameraRecordInUseByAnEndedProcessIsGivenBack) {
    attach();
    struct Case {
        const char* name;
        int holder;
        ErrorWord expected;
    };
    const Case cases[] = {
        {"holder ended", ended_process_id(), QVR_NOERROR},
        {"holder runs", 1, QVR_ERROR_DRIVER_NOTINIT}, // the init process
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Another process is master; its record says who has the camera.
        Cclhs_shmem master(library.general_bits(), machine, waits);
        ASSERT_EQ(master.open(), QVR_NOERROR);
        ASSERT_EQ(run_master_discovery(master).cameras, 1);
        dc_block* block = master.block();
        camera_struct& record = block->camera[0];
        record.cam_flags |= CAMERA_USED_FROM_APP | CAMERA_PORTS_COPIED;
        record.user_process_id = c.holder;
        block->grabber[0].port[0].flags |= DC_GRABBER_PORT_FLAG_USED;
        block->grabber[0].port[1].flags |= DC_GRABBER_PORT_FLAG_USED;

        void* handle = nullptr;
        EXPECT_EQ(open(0, &handle), c.expected);
        if (c.expected == QVR_NOERROR) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "camera[0] qvr_number 0 was in use by process %d, which has ended",
                          c.holder);
            EXPECT_TRUE(logged(line)) << line;
            // The record of an ended holder is taken over by this process.
            EXPECT_EQ(record.user_process_id, platform::current_process_id());
            EXPECT_EQ(close_cam(library, &handle), QVR_NOERROR);
            EXPECT_EQ(record.cam_flags & CAMERA_USED_FROM_APP, 0u);
            EXPECT_FALSE(block->grabber[0].port[0].flags & DC_GRABBER_PORT_FLAG_USED);
        } else {
            // Left to the process that has the camera.
            EXPECT_EQ(handle, nullptr);
            // A living holder keeps its record, its flags and its ports.
            EXPECT_EQ(record.user_process_id, c.holder);
            EXPECT_EQ(record.cam_flags & CAMERA_USED_FROM_APP, CAMERA_USED_FROM_APP);
            EXPECT_TRUE(block->grabber[0].port[0].flags & DC_GRABBER_PORT_FLAG_USED);
        }
        master.close();
    }
}

// ---- the manager's program -----------------------------------------------------------------

TEST(ManagerProgram, LookedForBesideTheLibraryThenInPath) {
    // The candidates are the lib folder's sibling "bin", then the lib folder, then each PATH entry
    // in order. Empty PATH entries are skipped, so "/usr/local/bin::/usr/bin:" gives two names.
    const auto candidates = manager_candidates("/opt/qvr/lib", "/usr/local/bin::/usr/bin:");
    const std::vector<std::string> expected = {
        "/opt/qvr/bin/qvr_clhs_mgr", "/opt/qvr/lib/qvr_clhs_mgr", "/usr/local/bin/qvr_clhs_mgr",
        "/usr/bin/qvr_clhs_mgr"};
    EXPECT_EQ(candidates, expected);
    EXPECT_EQ(manager_candidates("", "/bin"), std::vector<std::string>{"/bin/qvr_clhs_mgr"});
    // With no folder and no PATH there is nothing to try.
    EXPECT_TRUE(manager_candidates("", "").empty());
}

TEST_F(OpenClose, WithoutAManagerToStartTheOpeningProcessDiscoversItself) {
    test_support::TempFolder empty{"clhs-no-manager"};
    // PATH holds only an empty folder, so no manager program can be found or started.
    platform::set_env("PATH", empty.path());
    attach();
    void* handle = nullptr;
    // CLHS_MGR_PROC_START asks the open to start the manager. When the start fails, the open runs
    // discovery itself and stays master.
    ASSERT_EQ(open(0 | CLHS_MGR_PROC_START, &handle), QVR_NOERROR) << log_text();
    EXPECT_EQ(library.dc()->is_master(), 1);
    EXPECT_TRUE(logged("Open_Cam_Ext: close shared master and start qvr_clhs_mgr"));
    EXPECT_TRUE(logged("Open_Cam_Ext: CreateProcess failed"));
    EXPECT_TRUE(logged("does not hold the device control block, discovery here"));
    // No polls for a manager that was never started.
    EXPECT_FALSE(logged("not seen after"));
    EXPECT_FALSE(logged("Open_Cam_Ext: wait additional time done"));
    EXPECT_EQ(close_cam(library, &handle), QVR_NOERROR);
}

TEST_F(OpenClose, AProcessWithACameraOpenKeepsTheMasterRole) {
    test_support::TempFolder empty{"clhs-no-manager"};
    platform::set_env("PATH", empty.path());
    sim::CameraConfig second = test_camera_config();
    // A second board with a different serial becomes camera 1.
    second.serial = 20250004;
    machine.add_board(second);
    attach();
    void* first = nullptr;
    ASSERT_EQ(open(0, &first), QVR_NOERROR);
    void* other = nullptr;
    // A camera is already open in this process, so the start request is ignored and the master
    // role is kept.
    ASSERT_EQ(open(1 | CLHS_MGR_PROC_START, &other), QVR_NOERROR) << log_text();
    EXPECT_NE(entry(kFirstHandle + 1)->camera_serial, entry(kFirstHandle)->camera_serial);
    EXPECT_EQ(library.dc()->is_master(), 1);
    EXPECT_FALSE(logged("start qvr_clhs_mgr"));
    EXPECT_EQ(close_cam(library, &other), QVR_NOERROR);
    EXPECT_EQ(close_cam(library, &first), QVR_NOERROR);
}

// Another process created the block and still discovers: an open here waits
// for its tables instead of answering "not connected" from empty ones, and
// gives up with the busy word when they never come.
TEST_F(OpenClose, AnOpenWaitsWhileAnotherProcessBuildsTheTables) {
    // The master gets its own general bits and its own clock, apart from the library's.
    std::atomic<std::uint32_t> master_bits{0};
    ManualWaits master_waits;
    machine.add_board(test_camera_config());
    Cclhs_shmem master(master_bits, machine, master_waits);
    // Opened without discovery, so the block exists but its camera tables are still empty.
    ASSERT_EQ(master.open(), QVR_NOERROR);
    ASSERT_EQ(master.is_master(), 1);

    // The library's pauses are the other process's time to work: it ends its
    // discovery during the third one.
    int pauses = 0;
    // The pause count starts at 1, so 0 never matches and discovery never runs.
    int finish_at = 0; // 0: never
    CallbackWaits polls(waits, [&] {
        if (++pauses == finish_at)
            run_master_discovery(master);
    });
    library.set_waits(polls);
    ASSERT_EQ(library.attach(nullptr, &machine), QVR_NOERROR);
    attached = true;

    void* handle = nullptr;
    // With tables that never come, the open polls for the whole 30 s and then gives the busy word,
    // without taking the master role.
    EXPECT_EQ(open(0, &handle), QVR_ERROR_DRIVER_DEVICEBUSY);
    // 30000 ms of 20 ms polls is 1500 pauses at least.
    EXPECT_GE(pauses, 30000 / 20); // 20 ms polls for the whole 30 s
    EXPECT_TRUE(logged("builds the camera tables")) << log_text();
    EXPECT_TRUE(logged("still building after 30000 ms"));
    EXPECT_EQ(library.dc()->is_master(), 0);

    pauses = 0;
    // Discovery finishes during the third pause.
    finish_at = 3;
    ASSERT_EQ(open(0, &handle), QVR_NOERROR) << log_text();
    // Exactly 3 pauses: the open stops polling as soon as the tables exist.
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(entry(kFirstHandle)->camera_serial, test_camera_config().serial);
    EXPECT_EQ(close_cam(library, &handle), QVR_NOERROR);
    // The library detaches before the master closes its block.
    library.detach();
    attached = false;
    master.close();
}

} // namespace
} // namespace qvr::test
