/*
 * Opens, re-opens, closes and checks CLHS cameras for a process, keeping per-process driver
 * entries in step with the device-control block that processes share. open_cam_ext splits the
 * argument into camera number and mode, then under the entry-table lock either reuses an entry
 * already open in this process or claims a free one with open count 0, which marks an open still
 * in progress. Opening::run then steps through the config name, device control (handing the master
 * role to the manager or discovering here), the camera record, its ports, the camera's own data,
 * buffers, ports and the driver thread. mark_open sets the in-use flags and process id in the
 * shared block and the shared open mark; release_dead_holders and free_camera clear them again.
 * close_cam only decrements a shared entry and tears it down through close_camera_entry once the
 * last holder closes.
 */
#define JOV_CLHS_NO_ERROR_WORDS // the words come from common/qvr_error.h here
#include "clhs/include/jov_clhs.h"

#include "clhs/api/camera_open.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "clhs/acquisition/gs_correction.h"
#include "clhs/acquisition/image_copy.h"
#include "clhs/acquisition/image_queue.h"
#include "clhs/api/camera_telegrams.h"
#include "clhs/api/clhs_library.h"
#include "clhs/api/control_command.h"
#include "clhs/api/entry_ports.h"
#include "clhs/api/manager_start.h"
#include "clhs/api/master_discovery.h"
#include "clhs/api/post_arm.h"
#include "clhs/api/transfer_parameters.h"
#include "clhs/grabbers/clhs_grabber.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace qvr::clhs {
namespace {

// Error words built from the common codes: a bad argument or flag combination gives kWrongValue,
// and buffer entries that cannot be allocated even at the default count give kNoMemory.
constexpr ErrorWord kWrongValue = clhs_error(QVR_ERROR_WRONGVALUE); // 0xA0332001
constexpr ErrorWord kNoMemory = clhs_error(QVR_ERROR_NOMEMORY);     // 0xA0332003

// Camera registers read at the open through the first acquire port.
constexpr std::uint64_t kRegSensorWidth = 0x10178;
constexpr std::uint64_t kRegSensorHeight = 0x1017C;
constexpr std::uint64_t kRegBitsPerPixel = 0x101A4;
// The actual image size and pixel type: a width or height read as 0 falls back to the sensor size,
// and an unnamed pixel type is replaced with PT_MONO16 in read_camera_registers.
constexpr std::uint64_t kRegActualWidth = 0x30000;
constexpr std::uint64_t kRegActualHeight = 0x30004;
constexpr std::uint64_t kRegPixelType = 0x30008;

// Buffer-entry count used when the configured count is not positive or cannot be allocated; it is
// also written back to the library's parameters.
constexpr std::int32_t kDefaultBufferEntries = 32;
// How long an open or availability check in another process waits while the
// master discovers grabbers and cameras (link waits included).
constexpr std::uint32_t kTablesWaitMs = 30000;
// Log format with one %d for the port index, handed to the port helpers that report a missing
// grabber port during the open.
constexpr const char* kMissingPortAtOpen = "Open_Cam_Ext: port[%d] C_grabber_port==NULL";
// Time handed to exit_logthread_t when the last close of an entry ends this open's log thread.
constexpr std::uint32_t kLogThreadEndMs = 500;
// At most this many characters of config_file_name are copied and a terminator follows them, so
// the entry's buffer must hold kConfigNameMax + 1 bytes.
constexpr std::size_t kConfigNameMax = 259;

// The transfer parameters' own bits of Transmit.
constexpr std::uint32_t kTransmitLowByte = 0xFF;

// Name of a known pixel type for the log, or nullptr for any other value, which
// read_camera_registers reports as "not defined" before replacing it.
const char* pixel_type_name(std::uint32_t type) {
    switch (type) {
    case PT_MONO8:
        return "PT_MONO8";
    case PT_MONO8S:
        return "PT_MONO8S";
    case PT_BAYERRGB8:
        return "PT_BAYERRGB8";
    case PT_MONO10P:
        return "PT_MONO10P";
    case PT_BAYERRGB10P:
        return "PT_BAYERRGB10P";
    case PT_MONO12P:
        return "PT_MONO12P";
    case PT_BAYERRGB12P:
        return "PT_BAYERRGB12P";
    case PT_MONO14P:
        return "PT_MONO14P";
    case PT_BAYERRGB14P:
        return "PT_BAYERRGB14P";
    case PT_MONO10:
        return "PT_MONO10";
    case PT_MONO12:
        return "PT_MONO12";
    case PT_MONO14:
        return "PT_MONO14";
    case PT_MONO16:
        return "PT_MONO16";
    default:
        return nullptr;
    }
}

// Atomic views of flag words in the shared block, which other processes and threads change too;
// every change here is a fetch_or or fetch_and, so bits others set survive.
std::atomic_ref<std::uint32_t> flags_of(camera_struct& record) {
    return std::atomic_ref<std::uint32_t>(record.cam_flags);
}

std::atomic_ref<std::uint32_t> flags_of(grabber_port_struct& port) {
    return std::atomic_ref<std::uint32_t>(port.flags);
}

// The port record a {grabber, port} pair names, or none.
grabber_port_struct* port_record(ClhsLibrary& library, const grabber_port_pair& pair) {
    // A null block (device control not open) or a pair out of range, such as the {-1, -1} that
    // free_camera writes, gives nullptr, so every caller skips that port.
    dc_block* block = library.dc()->block();
    if (block == nullptr || pair.grabber < 0 || pair.grabber >= MAX_GRABBER_NUM || pair.port < 0 ||
        pair.port >= MAX_GRABBER_PORTS)
        return nullptr;
    return &block->grabber[pair.grabber].port[pair.port];
}

// The camera record that carries camera number `number`: as the
// device-control object finds it, or, when its master port is not connected
// at the moment (a camera that restarts), the record with that number.
camera_struct* record_of_number(ClhsLibrary& library, int number) {
    Cclhs_shmem* dc = library.dc();
    if (camera_struct* record = dc->get_camera_from_qvrnumber(number))
        return record;
    dc_block* block = dc->block();
    if (block == nullptr)
        return nullptr;
    // Fallback scan: the first record carrying the number with at least one connected port, even
    // if the device-control lookup did not return it.
    for (camera_struct& record : block->camera)
        if (record.qvr_number == number && record.connected_ports > 0)
            return &record;
    return nullptr;
}

// Index of a camera record in the block (what the port operations take).
int record_index(ClhsLibrary& library, const camera_struct* record) {
    // Found by pointer range: a record at block->camera + 3 gives 3; a pointer outside the array
    // or a missing block gives -1.
    dc_block* block = library.dc()->block();
    if (block == nullptr || record < block->camera || record >= block->camera + MAX_CAMERA_NUM)
        return -1;
    return static_cast<int>(record - block->camera);
}

// The notification the Windows library posts to a window titled
// "qvr_clhs_information" (device nodes changed). Linux has no such window
// message; a tool that wants to follow the cameras watches the log or polls.
void notify_device_change() {}

// general_bits with the mode bits of an open, and KAYA_CHANNEL_MERGED unless
// bit 0x80000000 keeps the channels single.
std::uint32_t add_initmode(ClhsLibrary& library, std::uint32_t initmode) {
    // Compare-and-swap loop so that modes added by opens running at the same time are all kept;
    // compare_exchange_weak reloads old on failure and the loop recomputes next from it. When the
    // result carries GENERAL_KEEP_CHANNELS_SINGLE, KAYA_CHANNEL_MERGED is cleared even if an
    // earlier open had set it. Returns the value actually stored.
    std::atomic<std::uint32_t>& bits = library.general_bits();
    std::uint32_t old = bits.load();
    std::uint32_t next;
    do {
        next = old | (initmode & kInitmodeGeneralBits) | KAYA_CHANNEL_MERGED;
        if (next & GENERAL_KEEP_CHANNELS_SINGLE)
            next &= ~KAYA_CHANNEL_MERGED;
    } while (!bits.compare_exchange_weak(old, next));
    return next;
}

// One run of Open_Cam_Ext once its entry is taken.
class Opening {
public:
    // A fresh image queue per open; the camera number, truncated to 16 bits, is the id for every
    // log line of this run.
    Opening(ClhsLibrary& library, driver_entry& entry, void** handle)
        : library_(library), log_(library.log()), dc_(*library.dc()), entry_(entry),
          handle_(handle), queue_(library, library.waits()),
          id_(static_cast<std::uint16_t>(entry.camera_number)) {}

    ErrorWord run(const void* open_block);

private:
    // Log helpers that tag each line with this open's camera id.
    template <typename... A> void info(const char* format, A... args) {
        log_.log_print(LOG_INFO, id_, format, args...);
    }
    template <typename... A> void error(const char* format, A... args) {
        log_.log_print(LOG_ERROR, id_, format, args...);
    }

    ErrorWord take_config_name(const void* open_block);
    ErrorWord open_device_control();
    ErrorWord master_discovery();
    ErrorWord hand_over_to_manager();
    ErrorWord find_camera();
    ErrorWord assign_ports();
    ErrorWord ask_camera();
    ErrorWord set_up_image_path();
    void read_camera_registers();
    ErrorWord set_up_ports();
    void check_camera_status();
    void take_file_transmit();
    void mark_open();

    // fail_early undoes the steps before set_up_image_path; fail_late also tears down buffers,
    // driver objects, the command mutex and the correction data created after them.
    ErrorWord fail_early(ErrorWord err);
    ErrorWord fail_late(ErrorWord err);
    void release_ports();
    void give_back_record();
    void clear_entry();

    ClhsLibrary& library_;
    Cclhs_log& log_;
    Cclhs_shmem& dc_;
    driver_entry& entry_;
    // The caller's handle slot: set to the entry's handle by mark_open and nulled by clear_entry
    // on any failure.
    void** handle_;
    Cimage_queue queue_;
    const std::uint16_t id_;

    // Whether this run holds an open of the device-control object, so the failure paths close only
    // what this run opened, and only once.
    bool dc_open_ = false;
    camera_struct* record_ = nullptr; // the record, once this open copied its ports
    camera_struct* found_ = nullptr;  // the record of the number
    transferpar file_transfer_{0, 0}; // DataFormat and Transmit of the parameter file
};

// The mode bits go into the library-wide general bits first, so every later step that reads them
// sees this open's mode.
ErrorWord Opening::run(const void* open_block) {
    const std::uint32_t bits = add_initmode(library_, entry_.initmode);
    info("Open_Cam_Ext: general_bits after add initmode 0x%08x", bits);

    ErrorWord err = take_config_name(open_block);
    if (err == QVR_NOERROR)
        err = open_device_control();
    if (err == QVR_NOERROR)
        err = find_camera();
    if (err == QVR_NOERROR)
        err = assign_ports();
    if (err == QVR_NOERROR)
        err = ask_camera();
    // Up to here only the port assignment, the record flags and the device-control open exist to
    // undo, so fail_early is enough.
    if (err != QVR_NOERROR)
        return fail_early(err);

    // From here on buffers, mutex, threads and correction data may exist, so a failure needs
    // fail_late.
    err = set_up_image_path();
    if (err != QVR_NOERROR)
        return fail_late(err);

    mark_open();
    return QVR_NOERROR;
}

// Only with the config-name bit in the mode: the open block must then be a JOV_OpenStruct with a
// non-null name. Either missing piece logs its own error plus the general one and returns
// kWrongValue; a name longer than kConfigNameMax is cut at that length.
ErrorWord Opening::take_config_name(const void* open_block) {
    if ((entry_.initmode & QVR_JOV_CL_CONFIG_NAME_BIT) == 0)
        return QVR_NOERROR;
    const auto* block = static_cast<const JOV_OpenStruct*>(open_block);
    if (block == nullptr) {
        error("Open_Cam_Ext: JOV_OpenStruct needed for flag QVR_JOV_CL_CONFIG_NAME");
    } else if (block->config_file_name == nullptr) {
        error("Open_Cam_Ext: config_file_name in JOV_OpenStruct needed for flag "
              "QVR_JOV_CL_CONFIG_NAME");
    } else {
        const std::size_t n = strnlen(block->config_file_name, kConfigNameMax);
        std::memcpy(entry_.config_file_name, block->config_file_name, n);
        entry_.config_file_name[n] = '\0';
        return QVR_NOERROR;
    }
    error("Open_Cam_Ext: config flag set but error in config filename");
    return kWrongValue;
}

ErrorWord Opening::open_device_control() {
    // A process that is not master only uses the tables another process built. A master process
    // either hands the role to the manager or discovers here; the discovery result is only logged,
    // and find_camera decides from the counts.
    ErrorWord err = dc_.open();
    if (err != QVR_NOERROR) {
        error("Open_Cam_Ext: open device control failed 0x%x", err);
        return err;
    }
    dc_open_ = true;
    if (dc_.is_master() == 0)
        return QVR_NOERROR;
    // Only a process that holds no other open of the block can give the
    // master role away; one with cameras open stays their master.
    if ((library_.general_bits().load() & CLHS_MGR_PROC_START) &&
        dc_.get_instance_open_count() <= 1) {
        err = hand_over_to_manager();
        if (err != QVR_NOERROR || dc_.is_master() == 0)
            return err;
        // Nobody took the master role over: discover in this process.
        error("Open_Cam_Ext: %s does not hold the device control block, discovery here",
              kManagerProgram);
    }
    master_discovery();
    return QVR_NOERROR;
}

// The own open is closed first so the started manager can take the master role; dc_open_ is false
// between close and reopen so a failed reopen is not closed a second time. The caller checks
// is_master afterwards to see whether anyone took the role.
ErrorWord Opening::hand_over_to_manager() {
    info("Open_Cam_Ext: close shared master and start %s", kManagerProgram);
    dc_.close();
    dc_open_ = false;
    start_manager(library_);
    const ErrorWord err = dc_.open();
    if (err != QVR_NOERROR) {
        error("Open_Cam_Ext: open device control after the manager start failed 0x%x", err);
        return err;
    }
    dc_open_ = true;
    info("Open_Cam_Ext: device control opened again, master %d", dc_.is_master());
    return QVR_NOERROR;
}

// The master's discovery of grabbers and cameras, their configuration
// choice, configuration and camera scan. Only the first open of the
// device-control object in this process discovers; a later one keeps the
// tables of the first.
ErrorWord Opening::master_discovery() {
    // With more than one open of the device-control object in this process only the counts are
    // logged and NOERROR is returned; otherwise the full discovery runs, logs each camera's
    // configuration result through the callback, and its camera-count result is returned.
    const int opened = dc_.get_instance_open_count();
    info("Open_Cam_Ext: is_master opened %d opencount %d NO_PROCESS flag", opened,
         dc_.get_open_count());
    if (opened > 1) {
        int grabbers = 0;
        int ports = 0;
        dc_.grabbercount(&grabbers);
        dc_.portcount(&ports);
        info("Open_Cam_Ext: grabbercount %d portcount %d", grabbers, ports);
        return QVR_NOERROR;
    }
    const DiscoveryRun run = run_master_discovery(dc_, true, [this](int camera, ErrorWord err) {
        info("Open_Cam_Ext: config_clhs_camera(%d) returned 0x%x", camera, err);
    });
    if (run.grabber_result == QVR_NOERROR)
        info("Open_Cam_Ext: find_clhs_grabber() done");
    else
        error("Open_Cam_Ext: find_clhs_grabber() failed =x%08x", run.grabber_result);
    info("Open_Cam_Ext: grabbercount %d portcount %d", run.grabbers, run.ports);
    info("Open_Cam_Ext: find_clhs_camera() returned 0x%x mastercount %d", run.camera_result,
         run.masters);
    info("Open_Cam_Ext: cameracount %d (0x%x)", run.cameras, run.count_result);
    return run.count_result;
}

// Waits for the tables, counts the cameras, then walks numbers 0..number. Example: 2 cameras with
// records 0 and 1, number 3: j=0 seen 1, j=1 seen 2 reaches the count, NODRIVER. With 0 cameras
// the first pass stops with NODRIVER. With 3 cameras, records 0 and 2 and number 1, the loop ends
// without a match and DRIVER_NOTINIT stays.
ErrorWord Opening::find_camera() {
    const int number = entry_.camera_number;
    int cameras = 0;
    // Another process may just be building the tables: their counts are not
    // an answer yet (a camera not yet found is not "not connected").
    ErrorWord cc = dc_.wait_for_tables(kTablesWaitMs);
    if (cc == QVR_NOERROR)
        cc = dc_.cameracount(&cameras);
    if (cc != QVR_NOERROR) {
        error("Open_Cam_Ext: cameracount() returned err 0x%x", cc);
        return cc;
    }
    // Records of lower numbers count; a record for the number ends the search.
    int seen = 0;
    ErrorWord err = QVR_ERROR_DRIVER_NOTINIT;
    for (int j = 0; j <= number; ++j) {
        camera_struct* record = dc_.get_camera_from_qvrnumber(j);
        if (record != nullptr && j == number) {
            info("Open_Cam_Ext: camera %d found", number);
            err = QVR_NOERROR;
            break;
        }
        if (record != nullptr)
            ++seen;
        if (seen >= cameras) {
            err = QVR_ERROR_DRIVER_NODRIVER;
            break;
        }
    }
    if (err != QVR_NOERROR) {
        error("Open_Cam_Ext: camera num %d not connected cam_count %d return err 0x%x", number,
              cameras, err);
        return err;
    }

    // A process that ended with the camera open left the in-use flags behind.
    release_dead_holders(library_);

    // Looked up again after the dead holders were cleared, and used by the later steps.
    found_ = dc_.get_camera_from_qvrnumber(number);
    if (found_ == nullptr) {
        error("Open_Cam_Ext: get_camera_from_qvrnumber(%d) failed", number);
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    info("Open_Cam_Ext: camera qvr_number %d connected ports %d acquire ports %d",
         found_->qvr_number, found_->connected_ports, found_->acquire_ports);
    // A camera in use by a live process (or this one, through another entry) is refused with
    // DRIVER_NOTINIT.
    if (flags_of(*found_).load() & CAMERA_USED_FROM_APP) {
        error("Open_Cam_Ext: entry->camera->flags CAMERA_USED_FROM_APP set");
        return QVR_ERROR_DRIVER_NOTINIT;
    }

    // A grabber whose ports may be used one at a time refuses a second camera.
    const int grabber = found_->grabber_port_assign[0].grabber;
    int nports = 0;
    bool single_used = false;
    if (dc_.get_grabber_ports(grabber, &nports) == QVR_NOERROR) {
        for (int p = 0; p < std::min(nports, MAX_GRABBER_PORTS); ++p) {
            int flags = 0;
            if (dc_.get_port_flags(grabber, p, &flags) != QVR_NOERROR)
                continue;
            constexpr std::uint32_t kUsedSingle =
                DC_GRABBER_PORT_FLAG_USED | DC_GRABBER_PORT_FLAG_SINGLE;
            if ((static_cast<std::uint32_t>(flags) & kUsedSingle) == kUsedSingle) {
                error("Open_Cam_Ext:: grabber only single port allowed and is used from other "
                      "camera");
                single_used = true;
            }
        }
    }
    return single_used ? QVR_ERROR_DRIVER_NOTINIT : QVR_NOERROR;
}

ErrorWord Opening::assign_ports() {
    // Only a process that is not master asks device control for the ports, and only once per
    // entry: ENTRY_PORTS_ASSIGNED guards the repeat and tells release_ports what to undo.
    if (dc_.is_master() == 0 && (entry_.entry_flags & ENTRY_PORTS_ASSIGNED) == 0) {
        // The port operations take the record's index, which is the camera
        // number only while numbers follow the record order.
        const ErrorWord err = dc_.assign_camera_ports(record_index(library_, found_));
        if (err != QVR_NOERROR) {
            error("Open_Cam_Ext: assign_camera_ports(%d) failed with 0x%x", entry_.camera_number,
                  err);
            return err;
        }
        std::atomic_ref<std::uint32_t>(entry_.entry_flags).fetch_or(ENTRY_PORTS_ASSIGNED);
    }
    // The acquire-port count is clamped to 0..MAX_CAMERA_PORTS; all MAX_CAMERA_PORTS assignments
    // are copied, used or not.
    entry_.acquire_port_count = static_cast<std::uint32_t>(
        std::clamp<std::int32_t>(found_->acquire_ports, 0, MAX_CAMERA_PORTS));
    for (int k = 0; k < MAX_CAMERA_PORTS; ++k)
        entry_.camera_assignment[k] = found_->grabber_port_assign[k];
    // record_ is set only after this open marked the record, so give_back_record clears flags only
    // for opens that reached this point.
    flags_of(*found_).fetch_or(CAMERA_PORTS_COPIED);
    record_ = found_;
    return QVR_NOERROR;
}

ErrorWord Opening::ask_camera() {
    // Only a failed camera-type query ends the open; the description and HWIO results are not
    // checked. The transfer defaults are 1x16 and Transmit 1 until the parameter file and the
    // camera status change them.
    const ErrorWord err = get_camera_type(library_, entry_);
    if (err != QVR_NOERROR)
        return err;
    get_camera_description(library_, entry_);
    get_hwio_signals(library_, entry_);
    // The entry being opened has no open count yet: the alignment is taken
    // as MSB here and asked for by the post-arm setup.
    entry_.bit_alignment = 0;
    info("Open_Cam_Ext: bit alignment %s", entry_.bit_alignment == 0 ? "MSB" : "LSB");

    entry_.transfer.DataFormat = QVR_CLHS_DATAFORMAT_1x16;
    entry_.transfer.Transmit = 1;
    gs_action_flag_store(entry_.action_flag, 0);
    file_transfer_ = {0, 0};
    library_.get_param_file(&file_transfer_);
    // Applied again so this open's mode bits and the keep-single rule hold on the general bits as
    // they stand after get_param_file.
    const std::uint32_t bits = add_initmode(library_, entry_.initmode);
    info("Open_Cam_Ext: general_bits after get_param_file 0x%08x", bits);
    if (bits & KAYA_CHANNEL_MERGED)
        log_.log_print(kLogSetup, id_, "Open_Cam_Ext: KAYA_CHANNEL_MERGED set");
    return QVR_NOERROR;
}

ErrorWord Opening::set_up_image_path() {
    // A non-positive configured count or a failed allocation falls back to kDefaultBufferEntries.
    // The order matters: the registers give the sizes and pixel type the port setup needs, the
    // status check may recode the ports just set up, and the driver objects and thread come last.
    const std::int32_t wanted = library_.params().bufferentry_count;
    if (wanted <= 0 ||
        !queue_.allocate_buffer_entries(entry_, static_cast<std::uint32_t>(wanted))) {
        error("Open_Cam_Ext: allocating %d bufferentries failed, try default", wanted);
        library_.set_bufferentry_count(kDefaultBufferEntries);
        if (!queue_.allocate_buffer_entries(entry_, kDefaultBufferEntries)) {
            error("Open_Cam_Ext: allocating %d bufferentries failed", kDefaultBufferEntries);
            return kNoMemory;
        }
    }
    create_command_mutex(library_, entry_);
    read_camera_registers();
    ErrorWord err = set_up_ports();
    if (err != QVR_NOERROR)
        return err;
    check_camera_status();
    take_file_transmit();
    err = queue_.create_driver_objects(entry_);
    if (err == QVR_NOERROR)
        err = queue_.start_driver_thread(entry_);
    return err;
}

void Opening::read_camera_registers() {
    CCLHS_grabber_port* port = acquire_port(library_, entry_, 0);
    if (port == nullptr) {
        error("Open_Cam_Ext: get sensor sizes port[0] C_grabber_port==NULL");
    } else {
        // A register that cannot be read is left 0 (the port zeroes a failed read).
        auto read = [port](std::uint64_t address) {
            std::int32_t value = 0;
            port->read_mem_dword(address, &value);
            return static_cast<std::uint32_t>(value);
        };
        // All six values come from acquire port 0; without that port they keep what the entry
        // already held.
        entry_.sensor_width = read(kRegSensorWidth);
        entry_.sensor_height = read(kRegSensorHeight);
        entry_.bits_per_pixel = read(kRegBitsPerPixel);
        entry_.act_width = read(kRegActualWidth);
        entry_.act_height = read(kRegActualHeight);
        entry_.pixel_type = read(kRegPixelType);
    }
    info("Open_Cam_Ext: ccd_size:    %d x %d bpp: %d", entry_.sensor_width, entry_.sensor_height,
         entry_.bits_per_pixel);
    const char* name = pixel_type_name(entry_.pixel_type);
    info("Open_Cam_Ext: actual_size: %d x %d pixeltype: %s (0x%x)", entry_.act_width,
         entry_.act_height, name != nullptr ? name : "not defined", entry_.pixel_type);
    // The raw value has been logged above before an unknown type becomes PT_MONO16.
    if (name == nullptr) {
        entry_.pixel_type = PT_MONO16;
        info("Open_Cam_Ext: use pixeltype PT_MONO16 (0x%x)", entry_.pixel_type);
    }
    // A 0 actual size takes the sensor size, e.g. actual 0 x 0 with a 2048 x 1024 sensor gives
    // 2048 x 1024.
    if (entry_.act_height == 0)
        entry_.act_height = entry_.sensor_height;
    if (entry_.act_width == 0)
        entry_.act_width = entry_.sensor_width;
}

ErrorWord Opening::set_up_ports() {
    const std::uint32_t ports = entry_.acquire_port_count;
    // One DMA buffer count for all ports, from the parameters, bits per pixel, actual size and
    // port count. Without the shared info the ports get an empty parameter-file path.
    const std::uint32_t bufnum = dma_buffer_count(library_.params(), entry_.bits_per_pixel,
                                                  entry_.act_width, entry_.act_height, ports);
    info("Open_Cam_Ext: dma buffers per port %d", bufnum);
    const char* param_file = library_.info() != nullptr ? library_.info()->param_file_name : "";
    ErrorWord err = QVR_NOERROR;
    for_each_acquire_port(
        library_, entry_, "Open_Cam_Ext: set params port[%d] C_grabber_port==NULL",
        [&](int k, CCLHS_grabber_port& port) {
            // Every port gets these fields, even after an earlier port failed; only the acquire
            // size and thread start stop at the first failure, whose error is returned.
            port.format_code = entry_.bit_alignment;
            port.pixel_type = entry_.pixel_type;
            port.bits_per_pixel = static_cast<std::int32_t>(entry_.bits_per_pixel);
            port.act_bufnum = static_cast<std::int32_t>(bufnum);
            port.camera_type = entry_.camera_type;
            port.camera_subtype = entry_.camera_subtype;
            port.camera_serial = entry_.camera_serial;
            std::snprintf(port.path, sizeof port.path, "%s", param_file);
            if (err != QVR_NOERROR)
                return;
            // Width and height are clamped to INT32_MAX before the int cast so a large register
            // value cannot turn negative.
            err = port.set_acquire_size(
                static_cast<int>(std::min<std::uint32_t>(entry_.act_width, INT32_MAX)),
                static_cast<int>(std::min<std::uint32_t>(entry_.act_height, INT32_MAX)),
                static_cast<int>(ports));
            if (err == QVR_NOERROR)
                err = port.begin_acquire_thread();
            if (err != QVR_NOERROR)
                error("Open_Cam_Ext: port[%d] set up failed 0x%x", k, err);
        });
    return err;
}

// A failed status read is only logged. SETTINGS_VALID runs the post-arm setup and nothing else; a
// status with neither SETTINGS_VALID nor DEFAULT_STATE changes nothing.
void Opening::check_camera_status() {
    std::uint32_t status = 0;
    const TelegramResult r = get_camera_status(library_, entry_, &status);
    if (!r.ok()) {
        error("Open_Cam_Ext: get camera status err 0x%x", r.error);
        return;
    }
    if (status & STATUS_SETTINGS_VALID) {
        info("Open_Cam_Ext: camera STATUS_SETTINGS_VALID call grabber_post_arm");
        grabber_post_arm(library_, entry_);
        return;
    }
    if ((status & STATUS_DEFAULT_STATE) == 0)
        return;
    info("Open_Cam_Ext: found STATUS_DEFAULT_STATE and NOT STATUS_SETTINGS_VALID");
    bool recode = false;
    // The entry takes LSB even when the telegram fails, and the port codes follow it.
    if (library_.general_bits().load() & GENERAL_LSB_AT_DEFAULT_STATE) {
        const TelegramResult set = set_bit_alignment(library_, entry_, 1);
        entry_.bit_alignment = 1;
        if (set.ok())
            info("Open_Cam_Ext: set_bit_alignment: LSB done");
        else
            error("Open_Cam_Ext: set_bit_alignment: err 0x%x com 0x%x", set.error,
                  set.answer_command);
        // The ports were given the MSB code above; the camera now sends LSB
        // aligned data, so their codes follow it whatever the DataFormat.
        recode = true;
    }
    // A packed DataFormat from the parameter file is taken only when the ports hand over packed
    // pixels; otherwise the entry keeps 1x16 and the ports keep their codes.
    if (file_transfer_.DataFormat != 0) {
        if (packed_data_format(file_transfer_.DataFormat) &&
            !ports_hand_over_packed_pixels(library_, entry_, kMissingPortAtOpen)) {
            // The caller would get 16-bit words where it expects packed data.
            error("Open_Cam_Ext: DataFormat 0x%x of the parameter file not served: the "
                  "grabber's runtime unpacks the pixels into 16-bit words",
                  file_transfer_.DataFormat);
        } else {
            entry_.transfer.DataFormat = file_transfer_.DataFormat;
            recode = true;
        }
    }
    // Ports are recoded only when the alignment or the DataFormat changed here, and never for a
    // 1x8 format.
    if (!recode || entry_.transfer.DataFormat == QVR_CLHS_DATAFORMAT_1x8)
        return;
    set_port_format_codes(library_, entry_,
                          port_format_code(entry_.transfer.DataFormat, entry_.bit_alignment),
                          kMissingPortAtOpen);
}

// Transmit bits within the low byte belong to the transfer parameters alone, so e.g. a Transmit of
// 0x01 clears the action flag. Higher bits are kept in the action flag, and the defect list and
// the offset data at the actual size are prepared when their bits are set.
void Opening::take_file_transmit() {
    const std::uint32_t transmit = file_transfer_.Transmit;
    if ((transmit & ~kTransmitLowByte) == 0) {
        gs_action_flag_store(entry_.action_flag, 0);
        return;
    }
    gs_action_flag_take_transmit(entry_.action_flag, transmit);
    const gs_entry view = entry_.gs_view(library_.base_folder(), &log_);
    if (transmit & GS_DEFECT_LIST)
        entry_.correction.read_list(view);
    if (transmit & GS_OFFSET)
        entry_.correction.grabber_action_actual_size(
            view, static_cast<int>(std::min<std::uint32_t>(entry_.act_width, INT32_MAX)),
            static_cast<int>(std::min<std::uint32_t>(entry_.act_height, INT32_MAX)));
}

// Publishes the open in the shared block: the record and each acquire port are marked used, and
// the process id lets release_dead_holders and free_camera tell who holds the camera. open_count 1
// lets a later open in this process take the re-open path.
void Opening::mark_open() {
    flags_of(*record_).fetch_or(CAMERA_USED_FROM_APP);
    for (int k = 0; k < acquire_port_count(entry_); ++k)
        if (grabber_port_struct* port = port_record(library_, entry_.camera_assignment[k]))
            flags_of(*port).fetch_or(DC_GRABBER_PORT_FLAG_USED);
    std::atomic_ref<std::int32_t>(record_->user_process_id).store(platform::current_process_id());

    QVRCLCommonInfo* shared = library_.info();
    const int number = entry_.camera_number;
    // first_access is 1 only when no camera number carries an open mark, computed before this
    // number's mark is stored.
    entry_.first_access =
        std::all_of(std::begin(shared->DWDllcameranum), std::end(shared->DWDllcameranum),
                    [](std::uint8_t b) { return b == kCameraNotOpen; })
            ? 1
            : 0;
    std::atomic_ref<std::uint8_t>(shared->DWDllcameranum[number])
        .store(static_cast<std::uint8_t>(number));
    info("Open_Cam_Ext:  set global flag DWDllcameranum[%d] entry->first_access %d", number,
         entry_.first_access);
    notify_device_change();
    log_.init_logthread(number);
    entry_.open_count = 1;
    *handle_ = reinterpret_cast<void*>(static_cast<std::uintptr_t>(entry_.handle));
    info("Open_Cam_Ext:  return QVR_NOERROR");
}

// Only ports this entry had assigned are released; the flag is cleared so a second release does
// nothing.
void Opening::release_ports() {
    if ((entry_.entry_flags & ENTRY_PORTS_ASSIGNED) == 0)
        return;
    const ErrorWord r =
        dc_.release_camera_ports(acquire_port_count(entry_), entry_.camera_assignment);
    std::atomic_ref<std::uint32_t>(entry_.entry_flags).fetch_and(~ENTRY_PORTS_ASSIGNED);
    info("Open_Cam_Ext: release_camera_ports() returned 0x%x", r);
}

// Only what this open took: a refused open leaves the flags of the process
// that has the camera alone.
void Opening::give_back_record() {
    if (record_ != nullptr)
        flags_of(*record_).fetch_and(~(CAMERA_USED_FROM_APP | CAMERA_PORTS_COPIED));
}

// Under the table lock, since open_cam_ext scans and claims entries under it; the reset entry is
// free again and the caller's handle becomes null.
void Opening::clear_entry() {
    std::lock_guard<platform::CriticalSection> hold(library_.entries().lock());
    entry_.reset();
    *handle_ = nullptr;
}

// The caller gets the step's own error word back.
ErrorWord Opening::fail_early(ErrorWord err) {
    release_ports();
    give_back_record();
    if (dc_open_)
        dc_.close();
    clear_entry();
    return err;
}

// A driver thread that does not stop is logged and the teardown goes on. Every error but
// DRIVER_NODRIVER becomes DRIVER_NOTINIT for the caller.
ErrorWord Opening::fail_late(ErrorWord err) {
    error("Open_Cam_Ext: 0x%x in init, close all and return", err);
    if (entry_.driver_thread.valid() && !queue_.stop_driver_thread(entry_))
        error("Open_Cam_Ext: driver thread close done err=0x%x", QVR_ERROR_DRIVER_DEVICEBUSY);
    queue_.close_driver_objects(entry_);
    entry_.command_mutex.close();
    log_.log_print(GS_LOG, id_, "grabber_action_free: entry->action_flag 0x%x",
                   gs_action_flag_load(entry_.action_flag));
    entry_.correction.grabber_action_free(entry_.gs_view(library_.base_folder(), &log_));
    gs_action_flag_store(entry_.action_flag, 0);
    queue_.free_buffer_entries(entry_);
    release_ports();
    // The record lives in the block: given back before the block is let go.
    give_back_record();
    if (dc_open_)
        dc_.close();
    clear_entry();
    return err == QVR_ERROR_DRIVER_NODRIVER ? QVR_ERROR_DRIVER_NODRIVER : QVR_ERROR_DRIVER_NOTINIT;
}

} // namespace

// A camera counts as open somewhere when the named power-down event of its number can be opened.
bool camera_open_somewhere(int number) {
    return platform::Event::open_existing(power_down_event_name(number)).valid();
}

// Clears the in-use marks of records whose holder process no longer exists: the used flags of its
// assigned ports, the record's in-use and copied flags, and its process id. Records held by this
// process or with no positive process id stay as they are. Returns how many records were released;
// 0 without an open block.
int release_dead_holders(ClhsLibrary& library) {
    Cclhs_shmem* dc = library.dc();
    dc_block* block = dc != nullptr ? dc->block() : nullptr;
    if (block == nullptr)
        return 0;
    const int self = platform::current_process_id();
    int released = 0;
    for (int c = 0; c < MAX_CAMERA_NUM; ++c) {
        camera_struct& record = block->camera[c];
        const int holder = std::atomic_ref<std::int32_t>(record.user_process_id).load();
        if ((flags_of(record).load() & CAMERA_USED_FROM_APP) == 0 || holder <= 0 ||
            holder == self || platform::process_exists(holder))
            continue;
        const int ports = std::clamp<std::int32_t>(record.acquire_ports, 0, MAX_CAMERA_PORTS);
        for (int k = 0; k < ports; ++k)
            if (grabber_port_struct* port = port_record(library, record.grabber_port_assign[k]))
                flags_of(*port).fetch_and(~DC_GRABBER_PORT_FLAG_USED);
        flags_of(record).fetch_and(~(CAMERA_USED_FROM_APP | CAMERA_PORTS_COPIED));
        std::atomic_ref<std::int32_t>(record.user_process_id).store(0);
        library.log().log_print(LOG_INFO, static_cast<std::uint16_t>(c),
                                "Open_Cam_Ext: camera[%d] qvr_number %d was in use by process %d, "
                                "which has ended: in-use flags cleared",
                                c, record.qvr_number, holder);
        ++released;
    }
    return released;
}

// The low byte is the camera number and the rest the open mode, e.g. 0x00000103 gives camera 3 and
// mode 0x100. A 0 in *handle asks for the handle of the number; any other value is taken as the
// handle wanted.
ErrorWord open_cam_ext(ClhsLibrary& library, std::uint32_t number_and_mode, void** handle,
                       const void* open_block) {
    Cclhs_log& log = library.log();
    if (handle == nullptr) {
        log.log_print(LOG_ERROR, 0, "Open_Cam_Ext: HANDLE pointer NULL");
        return kWrongValue;
    }
    const int number = static_cast<int>(number_and_mode & 0xFF);
    const std::uint32_t initmode = number_and_mode & ~0xFFu;
    std::uint64_t wanted = reinterpret_cast<std::uintptr_t>(*handle);
    log.log_print(LOG_INFO, 0, "Open_Cam_Ext: num %d initmode 0x%08x HANDLE 0x%x str_open %p",
                  number, initmode, static_cast<unsigned>(wanted), open_block);
    log.log_print(LOG_INFO, 0, "Open_Cam_Ext: base %p", library.module_address());
    log.log_print(LOG_INFO, 0, "Open_Cam_Ext: called from %s proc_id %d",
                  platform::executable_path().c_str(), platform::current_process_id());
    if (number >= MAX_CAMERA_NUM) {
        log.log_print(LOG_ERROR, 0, "Open_Cam_Ext: No more entries left return NODRIVER");
        *handle = nullptr;
        return QVR_ERROR_DRIVER_NODRIVER;
    }

    DriverEntryTable& table = library.entries();
    driver_entry* entry = nullptr;
    {
        std::lock_guard<platform::CriticalSection> hold(table.lock());
        // Only a handle-less open may re-open an entry of this process or find a stale shared
        // mark.
        if (wanted == 0) {
            // A camera this process has open is opened again: the open mark
            // of its number is this process's own.
            for (int i = 0; i < kDriverEntryCount; ++i) {
                driver_entry& e = table.at(i);
                if (e.handle == 0 || e.camera_number != number)
                    continue;
                // An entry with open count 0 is still inside Opening::run, so a second open of
                // that number waits for none and is refused.
                if (e.open_count <= 0) {
                    log.log_print(LOG_ERROR, 0,
                                  "Open_Cam_Ext: camera %d is being opened in this process "
                                  "return DEVICEBUSY",
                                  number);
                    *handle = nullptr;
                    return QVR_ERROR_DRIVER_DEVICEBUSY;
                }
                ++e.open_count;
                *handle = reinterpret_cast<void*>(static_cast<std::uintptr_t>(e.handle));
                log.log_print(LOG_INFO, 0, "Open_Cam_Ext: camera %d opened again opencount %d",
                              number, e.open_count);
                return QVR_NOERROR;
            }
            std::uint8_t& mark = library.info()->DWDllcameranum[number];
            // A shared mark with a live power-down event means the camera is open in a process,
            // and the open is refused with DRIVER_NOTINIT; a mark without one was left by an ended
            // process and is cleared.
            if (std::atomic_ref<std::uint8_t>(mark).load() != kCameraNotOpen) {
                if (camera_open_somewhere(number)) {
                    log.log_print(LOG_ERROR, 0,
                                  "Open_Cam_Ext: gl_QVRCLCommonInfo->DWDllcameranum[%d] !=0xFF "
                                  "second open not allowed return DEVICEBUSY",
                                  number);
                    *handle = nullptr;
                    return QVR_ERROR_DRIVER_NOTINIT;
                }
                log.log_print(LOG_INFO, 0,
                              "Open_Cam_Ext: DWDllcameranum[%d] left by a process that has "
                              "ended, cleared",
                              number);
                std::atomic_ref<std::uint8_t>(mark).store(kCameraNotOpen);
            }
            // Handles of a number are kHandleBase plus the number, so camera 3 always gets
            // kHandleBase + 3.
            wanted = kHandleBase + static_cast<std::uint64_t>(number);
        }
        // An entry already holding the handle is returned as it stands, and its open count does
        // not grow.
        if (table.find(wanted) != nullptr) {
            log.log_print(LOG_INFO, 0, "Open_Cam_Ext: driver already opened return handle 0x%x",
                          static_cast<unsigned>(wanted));
            *handle = reinterpret_cast<void*>(static_cast<std::uintptr_t>(wanted));
            return QVR_NOERROR;
        }
        entry = table.first_free();
        if (entry == nullptr) {
            log.log_print(LOG_ERROR, 0, "Open_Cam_Ext: No free entry in driverlist found");
            *handle = nullptr;
            return QVR_ERROR_DRIVER_DEVICEBUSY;
        }
        // Claimed with open count 0 under the lock: this reserves the entry, and marks the open as
        // in progress, before the lock is let go for the long run below.
        entry->handle = wanted;
        entry->camera_number = number;
        entry->open_count = 0;
        entry->initmode = initmode;
    }
    // Fixed starting timeouts of every new entry.
    entry->timeouts[0] = 200;
    entry->timeouts[1] = 3000;
    entry->timeouts[2] = 200;
    return Opening(library, *entry, handle).run(open_block);
}

// Stops the driver thread, then gives back the record only when this process is its holder or no
// holder is stored, so a record taken over by another process keeps its marks. Ports assigned to
// the entry are released either way, and the assignments become {-1, -1} so port_record ignores
// them later. camera_number ends as -1.
ErrorWord free_camera(ClhsLibrary& library, driver_entry& entry) {
    std::lock_guard<platform::CriticalSection> hold(library.entries().lock());
    Cclhs_log& log = library.log();
    const std::uint16_t id = entry_log_id(entry);
    Cimage_queue queue(library, library.waits());
    if (entry.driver_thread.valid() && !queue.stop_driver_thread(entry))
        log.log_print(LOG_ERROR, id, "Free_Camera: driver thread did not end");

    Cclhs_shmem* dc = library.dc();
    if (camera_struct* record = record_of_number(library, entry.camera_number)) {
        // Only the process that has the camera gives it back.
        const int holder = std::atomic_ref<std::int32_t>(record->user_process_id).load();
        if (holder == platform::current_process_id() || holder == 0) {
            for (int k = 0; k < acquire_port_count(entry); ++k)
                if (grabber_port_struct* port = port_record(library, entry.camera_assignment[k]))
                    flags_of(*port).fetch_and(~DC_GRABBER_PORT_FLAG_USED);
            // fetch_and returns the old flags; masking them again gives the value now stored,
            // which the log shows.
            const std::uint32_t flags =
                flags_of(*record).fetch_and(~(CAMERA_USED_FROM_APP | CAMERA_PORTS_COPIED)) &
                ~(CAMERA_USED_FROM_APP | CAMERA_PORTS_COPIED);
            std::atomic_ref<std::int32_t>(record->user_process_id).store(0);
            log.log_print(LOG_INFO, id,
                          "Free_Camera: disable flag CAMERA_USED_FROM_APP flags: 0x%x", flags);
        }
    }
    if (entry.entry_flags & ENTRY_PORTS_ASSIGNED) {
        const ErrorWord r =
            dc->release_camera_ports(acquire_port_count(entry), entry.camera_assignment);
        std::atomic_ref<std::uint32_t>(entry.entry_flags).fetch_and(~ENTRY_PORTS_ASSIGNED);
        log.log_print(LOG_INFO, id,
                      "Free_Camera: release_camera_ports() for camera %d returned 0x%x",
                      entry.camera_number, r);
    }
    for (grabber_port_pair& pair : entry.camera_assignment)
        pair = {-1, -1};
    entry.acquire_port_count = 0;
    log.log_print(GS_LOG, id, "grabber_action_free: entry->action_flag 0x%x",
                  gs_action_flag_load(entry.action_flag));
    gs_action_flag_store(entry.action_flag, 0);
    entry.correction.grabber_action_free(entry.gs_view(library.base_folder(), &log));
    entry.camera_number = -1;
    log.log_print(LOG_INFO, id, "Free_Camera: return");
    return QVR_NOERROR;
}

void close_camera_entry(ClhsLibrary& library, driver_entry& entry) {
    std::lock_guard<platform::CriticalSection> hold(library.entries().lock());
    Cclhs_log& log = library.log();
    // The number is read before free_camera sets it to -1, and is still needed for the shared mark
    // below.
    const int number = entry.camera_number;
    const std::uint16_t id = entry_log_id(entry);
    if (number >= 0 && number < MAX_CAMERA_NUM)
        free_camera(library, entry);
    notify_device_change();

    // The last camera of the whole system: no other camera number has its
    // PowerDownEvent.
    int others = 0;
    // Counts the other camera numbers whose power-down event exists; with none left and LAST_CLOSE
    // in this entry's mode, the block is told the last camera closed.
    for (int n = 0; n < MAX_CAMERA_NUM; ++n) {
        if (n == number)
            continue;
        const std::string name = power_down_event_name(n);
        platform::Event event = platform::Event::open_existing(name);
        if (event.valid()) {
            log.log_print(LOG_INFO, id, "Close_Cam: PowerDownEvent %s %p found", name.c_str(),
                          static_cast<void*>(&event));
            ++others;
        }
    }
    if (others == 0 && (entry.initmode & INITMODE_FLAG_LAST_CLOSE)) {
        const std::uint32_t flags = library.dc()->set_block_flags(DC_FLAG_LAST_CAMERA_CLOSED);
        log.log_print(LOG_INFO, id, "Close_Cam: last camera closed, block flags 0x%x", flags);
    }

    // The queue objects, command mutex and buffers go before the device-control open of this entry
    // is closed; the shared mark of the number is cleared after it, and the log thread ends last.
    Cimage_queue queue(library, library.waits());
    queue.close_driver_objects(entry);
    entry.command_mutex.close();
    queue.free_buffer_entries(entry);
    library.dc()->close();
    if (number >= 0 && number < MAX_CAMERA_NUM) {
        log.log_print(LOG_INFO, id, "Close_Cam: remove global flag from DWDllcameranum[%d]",
                      number);
        std::atomic_ref<std::uint8_t>(library.info()->DWDllcameranum[number]).store(kCameraNotOpen);
    }
    entry.reset();
    log.exit_logthread_t(kLogThreadEndMs);
}

// A null handle is taken as already closed and succeeds. An unknown handle is nulled and gives
// DRIVER_NODRIVER; with more than one open only the count goes down; the last close tears the
// entry down under the table lock.
ErrorWord close_cam(ClhsLibrary& library, void** handle) {
    Cclhs_log& log = library.log();
    if (handle == nullptr || *handle == nullptr) {
        log.log_print(LOG_INFO, 0, "Close_Cam: driver was closed before");
        return QVR_NOERROR;
    }
    const std::uint64_t h = reinterpret_cast<std::uintptr_t>(*handle);
    {
        std::lock_guard<platform::CriticalSection> hold(library.entries().lock());
        driver_entry* entry = library.entries().find(h);
        if (entry == nullptr) {
            *handle = nullptr;
            log.log_print(LOG_ERROR, 0, "Close_Cam: no entry found return err 0x%x",
                          QVR_ERROR_DRIVER_NODRIVER);
            return QVR_ERROR_DRIVER_NODRIVER;
        }
        if (entry->open_count > 1) {
            --entry->open_count;
            *handle = nullptr;
            log.log_print(LOG_INFO, entry_log_id(*entry),
                          "Close_Cam: driver opencount >1, return 0");
            return QVR_NOERROR;
        }
        close_camera_entry(library, *entry);
    }
    log.log_print(LOG_INFO, 0, "Close_Cam: return");
    *handle = nullptr;
    return QVR_NOERROR;
}

// Opens device control on its own and closes it again on every path after a successful open. A
// master that is the only open in this process discovers grabbers, cameras and their
// configurations and clears the building flag, so opens waiting in other processes go on; every
// process then waits for the tables. Example: 2 cameras and number 2 give DRIVER_NODRIVER.
ErrorWord check_device_availability(ClhsLibrary& library, std::uint32_t number) {
    Cclhs_log& log = library.log();
    Cclhs_shmem& dc = *library.dc();
    log.log_print(LOG_INFO, 0, "Check_Device_Availability(%d):", number);
    ErrorWord err = dc.open();
    if (err != QVR_NOERROR) {
        log.log_print(LOG_ERROR, 0, "Check_Device_Availability(%d): return 0x%x", number, err);
        return err;
    }
    if (dc.is_master() != 0) {
        const int opened = dc.get_instance_open_count();
        if (opened <= 1)
            err = dc.find_clhs_grabber();
        // A master that did not discover here still logs the counts the tables already hold.
        if (err == QVR_NOERROR || opened > 1) {
            int grabbers = 0;
            int ports = 0;
            err = dc.grabbercount(&grabbers);
            if (err == QVR_NOERROR)
                err = dc.portcount(&ports);
            log.log_print(LOG_INFO, 0, "Check_Device_Availability: grabbers %d ports %d", grabbers,
                          ports);
        }
        if (opened <= 1 && err == QVR_NOERROR) {
            err = dc.find_clhs_camera();
            int masters = 0;
            dc.mastercount(&masters);
            for (int c = 0; c < MAX_CAMERA_NUM; ++c) {
                const grabber_port_struct* master = dc.get_camera_port(c, 0);
                if (master == nullptr)
                    continue;
                // A master port with a low-level device id gets that device's configuration,
                // otherwise the automatic choice.
                if (master->LLDeviceID != 0)
                    dc.config_lldevice_select(c);
                else
                    dc.config_autoselect(c);
                dc.config_autoselect(c);
            }
            log.log_print(LOG_INFO, 0, "Check_Device_Availability: check configurations done");
            dc.clear_block_flags(DC_FLAG_TABLES_BUILDING);
        }
    }
    if (err == QVR_NOERROR)
        err = dc.wait_for_tables(kTablesWaitMs);
    if (err == QVR_NOERROR) {
        int cameras = 0;
        err = dc.cameracount(&cameras);
        if (err == QVR_NOERROR && static_cast<int>(number) >= cameras) {
            log.log_print(LOG_INFO, 0,
                          "Check_Device_Availability: not enough cameras connected num %d "
                          "cam_count %d",
                          number, cameras);
            err = QVR_ERROR_DRIVER_NODRIVER;
        }
    }
    dc.close();
    log.log_print(LOG_INFO, 0, "Check_Device_Availability(%d): return 0x%x", number, err);
    return err;
}

// The entry is checked before the count pointer. count is 1 while device control has a record for
// the entry's camera number and 0 otherwise, and NOERROR is returned in both cases.
ErrorWord get_generation_count(ClhsLibrary& library, std::uint64_t handle, std::uint32_t* count) {
    Cclhs_log& log = library.log();
    driver_entry* entry = library.entries().find(handle);
    if (entry == nullptr) {
        log.log_print(LOG_ERROR, 0, "Get_Generation_Count: No entry found");
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    if (count == nullptr) {
        log.log_print(LOG_ERROR, entry_log_id(*entry), "Get_Generation_Count: count NULL");
        return kWrongValue;
    }
    const int number = entry->camera_number;
    if (library.dc()->get_camera_from_qvrnumber(number) != nullptr) {
        *count = 1;
        log.log_print(LOG_INFO, entry_log_id(*entry),
                      "Get_Generation_Count: camera %d available *count %d", number, *count);
    } else {
        *count = 0;
        log.log_print(LOG_INFO, entry_log_id(*entry),
                      "Get_Generation_Count: camera==NULL *count %d", *count);
    }
    return QVR_NOERROR;
}

} // namespace qvr::clhs
