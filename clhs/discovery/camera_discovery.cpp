// Camera discovery: the cameras behind the grabber ports, their bootstrap
// registers, lost and returning cameras, and the choice of a link
// configuration for each camera.
#include "clhs/discovery/Cclhs_shmem.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clhs/grabbers/clhs_grabber.h"
#include "clhs/log/clhs_log.h"
#include "common/number.h"

namespace qvr::clhs {
namespace {

// Used once in get_camera_bootreg, before the single retry of the GenCP version read; none of the
// later register reads is retried.
constexpr std::uint32_t kRetryPauseMs = 100;      // between the two first register reads
// Paid once, and only when at least one connection thread was started, before find_clhs_camera
// waits on the grabber objects.
constexpr std::uint32_t kConnectionPauseMs = 100; // after the connection threads started

// Bounds a grabber index to 0 to MAX_GRABBER_NUM - 1; check_port_connection uses it before it
// indexes block_->grabber.
bool valid_grabber(int g) {
    return g >= 0 && g < MAX_GRABBER_NUM;
}

// A text field of the block as a string (fields may lack their zero).
std::string field(const char (&text)[64]) {
    // strnlen stops at the 64th byte, so a field that fills its whole array with no zero gives a
    // 64-character string instead of reading past the array.
    return std::string(text, strnlen(text, sizeof text));
}

// The decimal serial text of a port record as a number; -1 when it is none.
long long serial_number(const grabber_port_struct& port) {
    // Only the serial field is read, as base-10 text; vendor and model play no part in the number.
    const std::string text = field(port.serial);
    const NumberScan scan = scan_uint(text, 10);
    // The text is refused when the scan used nothing, overflowed, or gave a value above
    // 0x7FFFFFFFFFFF. The -1 result is the "no serial" mark that the discovery steps skip or treat
    // as unequal to any known serial.
    if (scan.used == 0 || scan.overflow || scan.value > 0x7FFFFFFFFFFFull)
        return -1;
    return static_cast<long long>(scan.value);
}

// The whole arrays are compared byte by byte, including bytes after a terminating zero. read_ports
// zeroes each re-read record from vendor onward before reading the registers, so the trailing
// bytes of two fresh records agree.
bool same_camera(const grabber_port_struct& a, const grabber_port_struct& b) {
    return std::memcmp(a.vendor, b.vendor, sizeof a.vendor) == 0 &&
           std::memcmp(a.model, b.model, sizeof a.model) == 0 &&
           std::memcmp(a.serial, b.serial, sizeof a.serial) == 0;
}

// The configuration list entry of a configuration number, 0 for a number
// outside the list (the number comes from the camera).
std::uint64_t config_entry(const grabber_port_struct& port, std::int64_t config) {
    // The number is checked against the list bounds before it is used as an index. A result of 0
    // reads the same as an empty list place.
    if (config < 0 || config >= MAX_CAMERA_CONFIGS)
        return 0;
    return port.config_list[config];
}

// Counts the entries of grabber_port_assign whose grabber and port are both non-negative. Entries
// reset to {-1, -1} are not counted, and the master entry is, so a camera with its master and one
// slave set gives 2.
int set_entries(const camera_struct& c) {
    int n = 0;
    for (const grabber_port_pair& pair : c.grabber_port_assign)
        n += pair.grabber >= 0 && pair.port >= 0 ? 1 : 0;
    return n;
}

// Bits 6 and 7 of a configuration entry pick one of the four names. The & 3 keeps the index inside
// the table, so entry 0x80 gives "window".
const char* split_name(std::uint64_t entry) {
    static constexpr const char* kNames[] = {"single", "vertical stripe", "window", "row"};
    return kNames[(entry >> 6) & 3];
}

} // namespace

// ---- bootstrap registers --------------------------------------------------------

ErrorWord Cclhs_shmem::get_camera_bootreg(grabber_port_struct* record) {
    // The port object is found from the record's own grabber and port indexes. Text and number
    // registers are written straight into the record, so a failed read returns with the fields
    // read so far already filled in.
    static constexpr const char* kOp = "Cclhs_shmem::get_camera_bootreg";
    // Checked before the record is touched, so a call with no mapping leaves the record unchanged.
    if (block_ == nullptr)
        return kDcNotInitialized;
    if (record == nullptr)
        return kDcWrongValue;
    const int g = record->grabber_index;
    const int p = record->port_index;
    CCLHS_grabber_port* port = get_grabber_port(g, p);
    if (port == nullptr) {
        writelog(LOG_ERROR, "%s: port[%d.%d] has no port object", kOp, g, p);
        return kDcNotInitialized;
    }

    // The version is only logged. It is the first read and the only one retried, once, after
    // kRetryPauseMs; any later failed read returns at once.
    std::int32_t version = 0;
    ErrorWord err = port->read_mem_dword(ABRM_GENCP_VERSION, &version);
    if (err != QVR_NOERROR) {
        writelog(LOG_ERROR, "%s: GENCP_REG ABRM_GENCP_VERSION read failed 0x%x", kOp, err);
        waits_.pause_ms(kRetryPauseMs);
        err = port->read_mem_dword(ABRM_GENCP_VERSION, &version);
        if (err != QVR_NOERROR)
            return err;
    }
    writelog(LOG_INFO, "%s: port[%d.%d] GenCP version 0x%08x", kOp, g, p,
             static_cast<std::uint32_t>(version));

    struct TextRegister {
        std::uint64_t address;
        const char* name;
        char* target;
    };
    // The device version goes to a local buffer and is only logged; unlike vendor, model and
    // serial, it is not kept in the record.
    char device_version[64] = {};
    const TextRegister texts[] = {{ABRM_VENDOR, "ABRM_VENDOR", record->vendor},
                                  {ABRM_MODEL, "ABRM_MODEL", record->model},
                                  {ABRM_SERIAL, "ABRM_SERIAL", record->serial},
                                  {ABRM_DEVICE_VERSION, "ABRM_DEVICE_VERSION", device_version}};
    for (const TextRegister& t : texts) {
        // Each read is handed 64 as the length, set again on every pass because read_mem receives
        // it by pointer.
        std::uint32_t length = 64;
        err = port->read_mem(t.address, &length, t.target);
        if (err != QVR_NOERROR) {
            writelog(LOG_ERROR, "%s: GENCP_REG %s read failed 0x%x", kOp, t.name, err);
            return err;
        }
        // %.64s bounds the logged text to 64 characters, so a register text with no zero is not
        // read past its buffer.
        writelog(LOG_INFO, "%s: %-20s: %.64s", kOp, t.name, t.target);
    }
    std::int32_t value = 0;
    if ((err = port->read_mem_dword(ABRM_MAX_RESPONSE, &value)) != QVR_NOERROR) {
        writelog(LOG_ERROR, "%s: GENCP_REG ABRM_MAX_RESPONSE read failed 0x%x", kOp, err);
        return err;
    }
    writelog(LOG_INFO, "%s: ABRM_MAX_RESPONSE   : %d", kOp, value);

    if ((err = port->read_mem_dword(SBRM_PORT_ID, &value)) != QVR_NOERROR) {
        writelog(LOG_ERROR, "%s: GENCP_REG SBRM_PORT_ID read failed 0x%x", kOp, err);
        return err;
    }
    // Port id 0 marks the camera's master port. read_ports clears the MASTER flag before a
    // re-read, so a port that now reports another id does not keep it.
    record->port_id = value;
    if (value == 0) {
        record->flags |= DC_GRABBER_PORT_FLAG_MASTER;
        writelog(LOG_INFO, "%s: SBRM_PORT_ID        : %d (master port)", kOp, value);
    } else {
        writelog(LOG_INFO, "%s: SBRM_PORT_ID        : %d", kOp, value);
    }
    if ((err = port->read_mem_dword(SBRM_LLDEVICE_ID, &value)) != QVR_NOERROR) {
        writelog(LOG_ERROR, "%s: GENCP_REG SBRM_LLDEVICE_ID read failed 0x%x", kOp, err);
        return err;
    }
    record->LLDeviceID = static_cast<std::uint32_t>(value);
    writelog(LOG_INFO, "%s: SBRM_LLDEVICE_ID    : 0x%08x", kOp, record->LLDeviceID);
    // A slave port stops here. Only the master's record carries the port count, the configuration
    // counts and the list, and find_slave_ports and select_config read them from there.
    if (record->port_id != 0)
        return QVR_NOERROR;

    const struct {
        std::uint64_t address;
        const char* name;
        std::int32_t* target;
    } numbers[] = {{SBRM_AVAIL_PORT, "SBRM_AVAIL_PORT", &record->avail_ports},
                   {SBRM_NUM_DEVICE_CONFIG, "SBRM_NUM_DEVICE_CONFIG", &record->num_configs},
                   {SBRM_ACTUAL_DEVICE_CONFIG, "SBRM_ACTUAL_DEVICE_CONFIG", &record->actual_config},
                   {SBRM_NEXT_DEVICE_CONFIG, "SBRM_NEXT_DEVICE_CONFIG", &record->next_config}};
    // The four values are stored in the record in this order, so a failure leaves the earlier ones
    // set and the later ones as they were.
    for (const auto& n : numbers) {
        if ((err = port->read_mem_dword(n.address, n.target)) != QVR_NOERROR) {
            writelog(LOG_ERROR, "%s: GENCP_REG %s read failed 0x%x", kOp, n.name, err);
            return err;
        }
        writelog(LOG_INFO, "%s: %-26s: %d", kOp, n.name, *n.target);
    }
    // The camera's numbers index our tables later: a camera that reports
    // numbers beyond them is refused (its port stays unconnected).
    const ErrorWord out_of_range = clhs_error(QVR_ERROR_WRONGVALUE);
    // Accepted ranges are avail_ports 1 to MAX_CAMERA_PORTS, num_configs 0 to MAX_CAMERA_CONFIGS,
    // and actual_config 0 to MAX_CAMERA_CONFIGS - 1. A refusal returns an error, so read_ports
    // never sets CONNECTED on this port.
    if (record->avail_ports < 1 || record->avail_ports > MAX_CAMERA_PORTS) {
        writelog(LOG_ERROR, "%s: SBRM_AVAIL_PORT %d outside 1 to %d, camera refused 0x%x", kOp,
                 record->avail_ports, MAX_CAMERA_PORTS, out_of_range);
        return out_of_range;
    }
    if (record->num_configs < 0 || record->num_configs > MAX_CAMERA_CONFIGS) {
        writelog(LOG_ERROR, "%s: SBRM_NUM_DEVICE_CONFIG %d outside 0 to %d, camera refused 0x%x",
                 kOp, record->num_configs, MAX_CAMERA_CONFIGS, out_of_range);
        return out_of_range;
    }
    if (record->actual_config < 0 || record->actual_config >= MAX_CAMERA_CONFIGS) {
        writelog(LOG_ERROR,
                 "%s: SBRM_ACTUAL_DEVICE_CONFIG %d is no place of the list, camera refused 0x%x",
                 kOp, record->actual_config, out_of_range);
        return out_of_range;
    }

    // All MAX_CAMERA_CONFIGS places are read, whatever num_configs says. A failed read stores 0 in
    // its place. Only the outcome of the final read is kept in last and can end the call.
    ErrorWord last = QVR_NOERROR;
    int found = 0;
    for (int k = 0; k < MAX_CAMERA_CONFIGS; ++k) {
        std::uint64_t entry = 0;
        // Entries are 8 bytes apart from SBRM_CONFIG_LIST, so entry 3 is read at SBRM_CONFIG_LIST
        // + 24.
        last = port->read_mem_uint64(SBRM_CONFIG_LIST + 8u * static_cast<unsigned>(k), &entry);
        record->config_list[k] = last == QVR_NOERROR ? entry : 0;
        found += record->config_list[k] != 0 ? 1 : 0;
    }
    // A difference between the non-zero entries and num_configs is only logged; the list is kept
    // as read.
    if (found < record->num_configs)
        writelog(LOG_ERROR, "%s: Not enough configurations found %d < %d error in camera", kOp,
                 found, record->num_configs);
    else if (found > record->num_configs)
        writelog(LOG_ERROR, "%s: more configurations found than specified %d > %d ", kOp, found,
                 record->num_configs);
    if (last != QVR_NOERROR) {
        writelog(LOG_ERROR, "%s: GENCP_REG SBRM_CONFIG_LIST read failed %d", kOp, last);
        return last;
    }
    // This loop only logs. It shows the ports from config_ports, bits 3, 4 and 5 as swap, vdup and
    // rdup, bits 6 and 7 through split_name, and the upper 32 bits as lanes.
    for (int k = 0; k < MAX_CAMERA_CONFIGS; ++k) {
        const std::uint64_t e = record->config_list[k];
        if (e == 0) {
            writelog(LOG_INFO, "%s: No Configuration at [%02d] (0x%016llx)", kOp, k,
                     static_cast<unsigned long long>(e));
            continue;
        }
        writelog(LOG_INFO,
                 "%s: Configuration [%02d] (0x%016llx) ports %d swap %d vdup %d rdup %d split %s "
                 "lanes %08x",
                 kOp, k, static_cast<unsigned long long>(e), config_ports(e),
                 static_cast<int>((e >> 3) & 1), static_cast<int>((e >> 4) & 1),
                 static_cast<int>((e >> 5) & 1), split_name(e), static_cast<unsigned>(e >> 32));
    }
    return QVR_NOERROR;
}

// ---- opening the grabbers of the records -------------------------------------------

std::string Cclhs_shmem::applet_for(int grabber) {
    // The index is not checked here, so callers pass one that is already bounded.
    const grabber_struct& g = block_->grabber[grabber];
    // When GENERAL_SISO_APPLET_LOOKUP is set, the applet is looked up by the record's board
    // number. Otherwise it is always kSisoApplet.
    if ((general_bits() & GENERAL_SISO_APPLET_LOOKUP) != 0)
        return backends_.siso_find_applet(g.board_number);
    return kSisoApplet;
}

// Each of three general bits adds one open flag, and slave adds 0x100. With the 0x200 and 0x800
// bits set and slave true, the result is 0xB00. Callers OR in the port count below 0x100.
int Cclhs_shmem::kaya_open_flags(bool slave) const {
    const std::uint32_t bits = general_bits();
    // check_port_connection always passes slave as false, so only open_record_grabber can add
    // 0x100 here.
    return ((bits & GENERAL_KAYA_OPEN_200) != 0 ? 0x200 : 0) |
           ((bits & GENERAL_KAYA_OPEN_400) != 0 ? 0x400 : 0) |
           ((bits & GENERAL_KAYA_OPEN_800) != 0 ? 0x800 : 0) | (slave ? 0x100 : 0);
}

// Adds the board serial from the grabber object to the record name once.
void Cclhs_shmem::append_serial(int grabber) {
    grabber_struct& g = block_->grabber[grabber];
    CCLHS_grabber* object = grabber_[grabber].get();
    // A name that fills its whole array has no zero for strstr to stop at, so it is left alone. A
    // name already holding "SNr" is skipped, so repeated discovery does not append twice.
    if (object == nullptr || strnlen(g.name, sizeof g.name) == sizeof g.name ||
        std::strstr(g.name, "SNr") != nullptr)
        return;
    // snprintf cuts the combined text to 63 characters. The copy below takes at most sizeof g.name
    // - 1 of them, so the name always ends in a zero.
    char text[64];
    std::snprintf(text, sizeof text, "%s  SNr.:%10d", g.name, backends_.grabber_serial(*object));
    // The name is cleared first so that no bytes of a longer old name remain after the new text.
    std::memset(g.name, 0, sizeof g.name);
    std::memcpy(g.name, text, std::min(std::strlen(text), sizeof g.name - 1));
}

// Opens the grabber object of a record (or keeps the one there); false when
// the record has none afterwards.
bool Cclhs_shmem::open_record_grabber(int grabber) {
    // The record's grabber_type decides the vendor. Any backend library is loaded before an object
    // is made.
    grabber_struct& g = block_->grabber[grabber];
    const GrabberVendor vendor = grabber_vendor(g.grabber_type);
    // A Dalsa board marked GRABBER_DALSA_OPEN_FAILED is not tried again here; only that type value
    // stops the attempt.
    if (vendor == GrabberVendor::None || g.grabber_type == GRABBER_DALSA_OPEN_FAILED)
        return false;
    // Siso needs siso_load and Kaya needs kaya_load; Dalsa loads nothing at this point.
    if (vendor == GrabberVendor::Siso && backends_.siso_load(true) != QVR_NOERROR)
        return false;
    if (vendor == GrabberVendor::Kaya && backends_.kaya_load() != QVR_NOERROR)
        return false;
    // An object left from a record of another vendor at this index cannot
    // serve this one.
    if (grabber_[grabber] != nullptr && object_vendor(grabber) != vendor) {
        // The object is closed before it is deleted, so the new vendor's object opens a board that
        // nothing else holds.
        grabber_[grabber]->Close();
        delete_grabber(grabber);
    }
    if (grabber_[grabber] == nullptr) {
        std::unique_ptr<CCLHS_grabber> object = backends_.create_grabber(vendor, grabber, log_);
        // find_clhs_camera only runs with master_ non-zero, so on that path the 0x100 slave bit
        // stays clear.
        const bool slave = master_ == 0;
        // The port count is clamped to 0 to 255 to fit the low byte of the open flags. A port_num
        // of 4 on a slave would give 0x104.
        const int ports = std::min(std::max(g.port_num, 0), 0xFF);
        int flags = ports | (slave ? 0x100 : 0);
        std::string applet;
        if (vendor == GrabberVendor::Siso)
            applet = applet_for(grabber);
        else if (vendor == GrabberVendor::Kaya)
            flags = ports | kaya_open_flags(slave);
        // A failed create is treated as QVR_ERROR_DRIVER_NODRIVER, so both failures share one
        // path.
        const ErrorWord err = object != nullptr
                                  ? backends_.open_grabber(*object, g.board_number, flags, applet)
                                  : QVR_ERROR_DRIVER_NODRIVER;
        // A Dalsa record keeps its place, with GRABBER_DALSA_OPEN_FAILED as its type. Any other
        // record is zeroed, type included, so later walks that stop at the first zero type stop at
        // this index.
        if (err != QVR_NOERROR) {
            writelog(LOG_ERROR, "Cclhs_shmem::find_clhs_camera: grabber[%d] open failed 0x%x",
                     grabber, err);
            object.reset();
            if (vendor == GrabberVendor::Dalsa)
                g.grabber_type = GRABBER_DALSA_OPEN_FAILED;
            else
                std::memset(&g, 0, sizeof g);
            return false;
        }
        // After adoption the port table for this grabber is read below, so adopt_grabber comes
        // first.
        adopt_grabber(grabber, std::move(object), vendor);
        for (int p = 0; p < MAX_GRABBER_PORTS; ++p) {
            g.port[p].grabber_index = grabber;
            CCLHS_grabber_port* port = port_[grabber][p];
            // GENERAL_SHORT_LINK_WAIT gives each existing port object a 400 ms link timeout and a
            // 25 ms poll. The board's port indexes are set whether or not the bit is set.
            if (port != nullptr && (general_bits() & GENERAL_SHORT_LINK_WAIT) != 0) {
                port->link_timeout_ms = 400;
                port->link_poll_ms = 25;
            }
        }
    }
    // Reached also when an object was already there, so any pass can add a serial that is still
    // missing from the name.
    append_serial(grabber);
    return true;
}

// ---- find_clhs_camera ---------------------------------------------------------------

ErrorWord Cclhs_shmem::find_clhs_camera(int mode) {
    // The order of steps matters. The old serials are taken before read_ports rewrites records,
    // identity is checked against the fresh registers, and lost cameras reclaim their ports before
    // new records are handed out.
    static constexpr const char* kOp = "Cclhs_shmem::find_clhs_camera";
    if (block_ == nullptr) {
        writelog(LOG_ERROR, "%s: No active file mapping", kOp);
        return kDcNotInitialized;
    }
    if (master_ == 0) {
        writelog(LOG_ERROR, "%s: only allowed for Master file mapping", kOp);
        return kDcNotAllowed;
    }
    // Every return after this point passes through clear_block_flags below, so the discovery flag
    // covers the whole search.
    set_block_flags(DC_FLAG_CAMERA_DISCOVERY);

    // Records are opened from index 0 up to the first one with grabber_type 0; records after such
    // a gap are not opened here.
    for (int g = 0; g < MAX_GRABBER_NUM && block_->grabber[g].grabber_type != 0; ++g)
        open_record_grabber(g);

    // With bit 0 of mode set, no connection thread is started and there is no pause. The wait
    // below still runs for every grabber object.
    if ((mode & 1) == 0) {
        bool started = false;
        for (int g = 0; g < MAX_GRABBER_NUM; ++g) {
            if (grabber_[g] != nullptr) {
                backends_.start_connection(*grabber_[g]);
                started = true;
            }
        }
        if (started)
            waits_.pause_ms(kConnectionPauseMs);
    }
    // Each grabber object is waited on here, in index order, before any link state is read.
    for (int g = 0; g < MAX_GRABBER_NUM; ++g)
        if (grabber_[g] != nullptr)
            backends_.wait_connection(*grabber_[g]);

    // check_numbered_cameras sets every entry, to -1 first, so none is read uninitialised.
    std::array<long long, MAX_CAMERA_NUM> serials;
    check_numbered_cameras(serials);

    // read_ports adds one per connected port and subtracts boards it disables. find_master_ports
    // can lower the count further for lost cameras whose master did not go.
    int l_num = 0;
    read_ports(l_num);
    check_camera_identity(serials);
    writelog(LOG_INFO, "%s: %d active link%c found", kOp, l_num, l_num > 1 ? 's' : ' ');
    // With no active link, lost cameras stay lost and no record is handed out. The steps before
    // this still ran.
    if (l_num > 0) {
        reattach_lost_cameras(serials);
        int c_num = 0;
        int cam_done = 0;
        find_master_ports(l_num, c_num, cam_done);
        // Only links not matched to a camera record are left for slaves. With l_num 3 and one
        // three-port camera, cam_done is 1, so the slave search runs. With two single-port
        // cameras, cam_done reaches 2 and the search is skipped.
        if (cam_done < l_num)
            find_slave_ports(c_num);
    }
    clear_block_flags(DC_FLAG_CAMERA_DISCOVERY);
    // Step failures are only logged; after the mapping and master checks the call always reports
    // success.
    return QVR_NOERROR;
}

// Step one: cameras that already have a number are checked on their ports;
// a camera with a port gone is marked lost and keeps its record and number.
void Cclhs_shmem::check_numbered_cameras(std::array<long long, MAX_CAMERA_NUM>& serials) {
    // Only numbered cameras are checked; each lost one is handed to mark_lost, and each camera
    // that passes has its lost flags cleared.
    static constexpr const char* kOp = "Cclhs_shmem::find_clhs_camera";
    writelog(LOG_INFO, "%s: check ports from already assigned cameras", kOp);
    serials.fill(-1);
    for (int c = 0; c < MAX_CAMERA_NUM; ++c) {
        camera_struct& cam = block_->camera[c];
        if (cam.qvr_number == kNoQvrNumber)
            continue;
        const grabber_port_struct* master = assigned_port(cam, 0);
        // The serial kept by take_master_port comes first, then the master record's text, then -1.
        // With camera_serial_[2] at -1 and a master serial text of "1234", serials[2] is 1234.
        serials[c] = camera_serial_[c] >= 0 ? camera_serial_[c]
                     : master != nullptr    ? serial_number(*master)
                                            : -1;
        writelog(LOG_INFO, "%s: camera[%d] sernum %lld connected ports %d acquire ports %d", kOp, c,
                 serials[c], cam.connected_ports, cam.acquire_ports);
        bool lost = false;
        // acquire_ports is clamped to 0 to MAX_CAMERA_PORTS. With 0, no port is checked, so the
        // camera is never lost here and its lost flags are cleared.
        const int check = std::min(std::max(cam.acquire_ports, 0), MAX_CAMERA_PORTS);
        for (int k = 0; k < check; ++k) {
            grabber_port_struct* record = assigned_port(cam, k);
            const grabber_port_pair& pair = cam.grabber_port_assign[k];
            CCLHS_grabber_port* port =
                record != nullptr ? get_grabber_port(pair.grabber, pair.port) : nullptr;
            if (port == nullptr) {
                writelog(LOG_ERROR, "%s: camera[%d] port %d grabber_port_class not found", kOp, c,
                         k);
                lost = true;
            } else if (port->LinkState_Connected() == 0) {
                writelog(LOG_ERROR, "%s: camera[%d] port %d LinkState_Connected failed", kOp, c, k);
                record->flags &= ~DC_GRABBER_PORT_FLAG_CONNECTED;
                lost = true;
            } else if ((record->flags & DC_GRABBER_PORT_FLAG_ENABLE) == 0) {
                writelog(LOG_ERROR,
                         "%s: camera[%d] port %d flags DC_GRABBER_PORT_FLAG_ENABLE failed", kOp, c,
                         k);
                lost = true;
            } else {
                writelog(LOG_INFO, "%s: camera[%d] port %d available", kOp, c, k);
            }
        }
        // Any one failing entry is enough to mark the whole camera lost.
        if (lost) {
            mark_lost(c, -1);
        } else {
            // All checked ports passed, so a camera that was lost before counts as present again.
            cam.cam_flags &= ~(CAMERA_LOST | CAMERA_MASTER_LOST | CAMERA_SLAVE_LOST);
        }
    }
}

// A camera that lost a port keeps its record and number, gives its ports
// back and has no configuration until it returns. `replaced` names the entry
// whose port now carries another camera (-1: none), which counts as lost.
void Cclhs_shmem::mark_lost(int c, int replaced) {
    // All MAX_CAMERA_PORTS entries are walked, not just acquire_ports. Clearing ASSIGNED lets
    // read_ports re-read the ports and lets later steps hand them out again.
    camera_struct& cam = block_->camera[c];
    for (int k = 0; k < MAX_CAMERA_PORTS; ++k) {
        grabber_port_struct* record = assigned_port(cam, k);
        if (record == nullptr)
            continue;
        record->flags &= ~(DC_GRABBER_PORT_FLAG_ASSIGNED | DC_GRABBER_PORT_FLAG_USED);
        // Entry 0 gives CAMERA_MASTER_LOST and any other entry gives CAMERA_SLAVE_LOST. A camera
        // with only SLAVE_LOST is not searched by reattach_lost_cameras, which needs MASTER_LOST
        // as well.
        if ((record->flags & DC_GRABBER_PORT_FLAG_CONNECTED) == 0 || k == replaced)
            cam.cam_flags |= k == 0 ? CAMERA_MASTER_LOST : CAMERA_SLAVE_LOST;
    }
    // Clearing CAMERA_USED_FROM_APP stops find_master_ports from counting the record as in use and
    // done.
    cam.cam_flags &= ~CAMERA_USED_FROM_APP;
    cam.cam_flags |= CAMERA_LOST;
    // The camera has no configuration until select_config finds one again.
    cam.selected_config = kNoConfig;
    writelog(LOG_ERROR, "Cclhs_shmem::find_clhs_camera: camera[%d] lost, set INVALID CONFIGURATION",
             c);
}

// A live link on a numbered camera's port does not prove it is still that
// camera: once the registers are read again, a port that answers with another
// serial number makes the camera lost, so its record and number never pass to
// the camera that took its place.
void Cclhs_shmem::check_camera_identity(const std::array<long long, MAX_CAMERA_NUM>& serials) {
    // The comparison uses the serials captured before read_ports rewrote the records.
    for (int c = 0; c < MAX_CAMERA_NUM; ++c) {
        camera_struct& cam = block_->camera[c];
        // Cameras with no number, no known serial, or already lost are skipped.
        if (cam.qvr_number == kNoQvrNumber || serials[c] < 0 || (cam.cam_flags & CAMERA_LOST) != 0)
            continue;
        // The count is clamped to at least 1, so the master entry is always compared even when
        // acquire_ports is 0. Records without CONNECTED are not compared.
        const int check = std::min(std::max(cam.acquire_ports, 1), MAX_CAMERA_PORTS);
        for (int k = 0; k < check; ++k) {
            const grabber_port_struct* record = assigned_port(cam, k);
            if (record == nullptr || (record->flags & DC_GRABBER_PORT_FLAG_CONNECTED) == 0 ||
                serial_number(*record) == serials[c])
                continue;
            writelog(
                LOG_ERROR,
                "Cclhs_shmem::find_clhs_camera: camera[%d] port %d now answers with sernum %lld", c,
                k, serial_number(*record));
            // The differing entry is passed as replaced, so it counts as lost though still
            // connected. With serials[c] at 1234 and entry 1 reading 5678, the camera gets
            // CAMERA_LOST and CAMERA_SLAVE_LOST. mark_lost already covers every entry, hence the
            // break.
            mark_lost(c, k);
            break;
        }
    }
}

// Step two: the bootstrap registers of every connected port, and the boards
// that do not see the links they need.
int Cclhs_shmem::read_ports(int& l_num) {
    // The return value and the l_num reference carry the same count.
    static constexpr const char* kOp = "Cclhs_shmem::find_clhs_camera";
    writelog(LOG_INFO,
             "%s: check connection, read camera bootreg and save it to grabber_struct->port[]",
             kOp);
    // These flags are dropped from every port that is not both assigned and connected, before it
    // is re-read or skipped.
    constexpr std::uint32_t kLose = DC_GRABBER_PORT_FLAG_ASSIGNED | DC_GRABBER_PORT_FLAG_CONNECTED |
                                    DC_GRABBER_PORT_FLAG_MASTER;
    for (int g = 0; g < MAX_GRABBER_NUM; ++g) {
        CCLHS_grabber* grabber = grabber_[g].get();
        if (grabber == nullptr)
            continue;
        grabber_struct& rec = block_->grabber[g];
        const bool dalsa = object_vendor(g) == GrabberVendor::Dalsa;
        const int ports = std::min(std::max(rec.port_num, 0), MAX_GRABBER_PORTS);
        int found = 0;
        for (int p = 0; p < ports; ++p) {
            grabber_port_struct& r = rec.port[p];
            const bool connected = grabber->LinkState_Connected(p) != 0;
            // A port still assigned with its link up counts as an active link but is not re-read,
            // so its record keeps the registers from the earlier discovery.
            if ((r.flags & DC_GRABBER_PORT_FLAG_ASSIGNED) != 0 && connected) {
                ++l_num;
                ++found;
                writelog(LOG_INFO, "%s: port[%d.%d] connected l_num %d continue with next port",
                         kOp, g, p, l_num);
                continue;
            }
            // An assigned port whose link dropped loses its ASSIGNED flag here, so it can be
            // handed out again once it returns.
            r.flags &= ~kLose;
            if (!connected) {
                writelog(LOG_INFO, "%s: port[%d.%d] port not connected continue with next port",
                         kOp, g, p);
                continue;
            }
            // Everything from vendor to the end of the record is zeroed, so fields a slave port
            // never reads, and stale bytes, do not survive. LLDeviceID is also set to 0.
            std::memset(r.vendor, 0,
                        sizeof(grabber_port_struct) - offsetof(grabber_port_struct, vendor));
            r.LLDeviceID = 0;
            // A Dalsa port is connected only around the register reads and disconnected
            // afterwards.
            if (dalsa)
                backends_.dalsa_port_connect(*grabber, p, true);
            // CONNECTED is set only when the registers were read and accepted. A refused camera
            // still counts as a link in l_num and found.
            if (get_camera_bootreg(&r) == QVR_NOERROR) {
                r.flags |= DC_GRABBER_PORT_FLAG_CONNECTED;
                writelog(LOG_INFO,
                         "%s: port[%d.%d] bootreg read done, set flag CONNECTED flags: 0x%08x", kOp,
                         g, p, r.flags);
            }
            // Both l_num and found grow here whether or not the registers were read, since the
            // link itself is up.
            ++l_num;
            ++found;
            if (dalsa)
                backends_.dalsa_port_connect(*grabber, p, false);
        }
        // A board is disabled when it sees fewer links than it needs, or fewer connected ports
        // than it needs that show the same camera as its first connected port.
        const int required = grabber->required_ports();
        bool disable = found < required;
        if (!disable) {
            const grabber_port_struct* first = nullptr;
            int same = 0;
            for (int p = 0; p < ports; ++p) {
                const grabber_port_struct& r = rec.port[p];
                if ((r.flags & DC_GRABBER_PORT_FLAG_CONNECTED) == 0)
                    continue;
                if (first == nullptr)
                    first = &r;
                // The first port matches itself. With required 2 and ports 0 and 1 showing
                // different serials, same is 1, so the board is disabled.
                same += same_camera(*first, r) ? 1 : 0;
            }
            // When no port ended with CONNECTED, first is null and only the link count decides.
            disable = first != nullptr && same < required;
        }
        if (disable) {
            writelog(LOG_ERROR, "%s: grabber[%d] needs %d ports of one camera, %d found", kOp, g,
                     required, found);
            // The board's links leave l_num, and CONNECTED and MASTER are cleared on all its
            // ports, so no later step uses them. ASSIGNED flags are left as they are.
            l_num -= found;
            for (int p = 0; p < ports; ++p)
                rec.port[p].flags &=
                    ~(DC_GRABBER_PORT_FLAG_CONNECTED | DC_GRABBER_PORT_FLAG_MASTER);
        }
    }
    return l_num;
}

// Step three: a lost camera whose master port shows up again, on any port,
// gets its old record back. Its slave ports are looked for afresh.
void Cclhs_shmem::reattach_lost_cameras(const std::array<long long, MAX_CAMERA_NUM>& serials) {
    // Only cameras flagged both CAMERA_LOST and CAMERA_MASTER_LOST with a known serial are
    // searched.
    static constexpr const char* kOp = "Cclhs_shmem::find_clhs_camera";
    writelog(LOG_INFO, "%s: search for cameras, which are reconnected to other port", kOp);
    constexpr std::uint32_t kWanted = CAMERA_LOST | CAMERA_MASTER_LOST;
    constexpr std::uint32_t kMaster = DC_GRABBER_PORT_FLAG_CONNECTED | DC_GRABBER_PORT_FLAG_MASTER |
                                      DC_GRABBER_PORT_FLAG_ASSIGNED;
    // The walk covers record indexes 0 up to the count of records with a non-zero type.
    int grabbers = 0;
    for (const grabber_struct& g : block_->grabber)
        grabbers += g.grabber_type != 0 ? 1 : 0;
    for (int c = 0; c < MAX_CAMERA_NUM; ++c) {
        camera_struct& cam = block_->camera[c];
        // Both bits of kWanted must be set. A camera that lost only a slave keeps its place
        // without reclaiming a port here.
        if (serials[c] < 0 || (cam.cam_flags & kWanted) != kWanted)
            continue;
        bool done = false;
        // done stops the walk at the first match, so one camera takes one port.
        for (int g = 0; g < grabbers && !done; ++g) {
            grabber_struct& rec = block_->grabber[g];
            const int ports = std::min(std::max(rec.port_num, 0), MAX_GRABBER_PORTS);
            for (int p = 0; p < ports && !done; ++p) {
                grabber_port_struct& r = rec.port[p];
                // A port that already serves a record is not taken twice.
                if ((r.flags & kMaster) !=
                        (DC_GRABBER_PORT_FLAG_CONNECTED | DC_GRABBER_PORT_FLAG_MASTER) ||
                    serial_number(r) != serials[c])
                    continue;
                // Only the master entry is restored. The slave entries are cleared so that
                // find_slave_ports matches them afresh from the registers just read.
                cam.grabber_port_assign[0] = {g, p};
                for (int k = 1; k < MAX_CAMERA_PORTS; ++k)
                    cam.grabber_port_assign[k] = {-1, -1};
                // The master is its only set entry now, so connected_ports is 1.
                cam.connected_ports = 1;
                // Only CAMERA_LOST and CAMERA_MASTER_LOST are cleared; selected_config stays
                // kNoConfig until a selection runs.
                cam.cam_flags &= ~kWanted;
                // ASSIGNED keeps find_master_ports from giving this port to a new record, and a
                // second lost camera from taking it.
                r.flags |= DC_GRABBER_PORT_FLAG_ASSIGNED;
                writelog(LOG_INFO,
                         "%s: camera[%d] sernum %lld found on [%d.%d] masterport reassigned", kOp,
                         c, serials[c], g, p);
                done = true;
            }
        }
    }
}

void Cclhs_shmem::take_master_port(int c, int g, int p) {
    // Makes camera record c the owner of master port [g.p], then logs the camera's sizes and some
    // further registers.
    static constexpr const char* kOp = "Cclhs_shmem::find_clhs_camera";
    camera_struct& cam = block_->camera[c];
    grabber_port_struct& r = block_->grabber[g].port[p];
    // The serial is kept outside the record so that check_numbered_cameras still has it after
    // read_ports zeroes the record's texts.
    camera_serial_[c] = serial_number(r);
    cam.connected_ports = 1;
    cam.grabber_port_assign[0] = {g, p};
    for (int k = 1; k < MAX_CAMERA_PORTS; ++k)
        cam.grabber_port_assign[k] = {-1, -1};
    r.flags |= DC_GRABBER_PORT_FLAG_ASSIGNED;
    writelog(LOG_INFO, "%s: camera[%d] master port found qvr_number %d", kOp, c, cam.qvr_number);
    writelog(LOG_INFO, "%s: port[%d.%d] assigned to camera[%d]->grabber_port_assign[0]", kOp, g, p,
             c);
    // With no port object the assignment stands, but no size register is read.
    CCLHS_grabber_port* port = port_[g][p];
    if (port == nullptr)
        return;
    std::int32_t w = 0, h = 0, bpp = 0;
    // The && stops at the first failed read. The three sizes are stored only when all three were
    // read, and a camera record with a failed read keeps its earlier sizes.
    const bool sizes = port->read_mem_dword(CAMERA_SENSOR_WIDTH, &w) == QVR_NOERROR &&
                       port->read_mem_dword(CAMERA_SENSOR_HEIGHT, &h) == QVR_NOERROR &&
                       port->read_mem_dword(CAMERA_BITS_PER_PIXEL, &bpp) == QVR_NOERROR;
    if (sizes) {
        cam.sensor_width = static_cast<std::uint32_t>(w);
        cam.sensor_height = static_cast<std::uint32_t>(h);
        cam.bits_per_pixel = static_cast<std::uint32_t>(bpp);
        // Each text holds one %d that is filled with the value read at its address. These values
        // are only logged.
        static constexpr struct {
            std::uint64_t address;
            const char* text;
        } kLogged[] = {{0x30000, "qvr_width %d"}, {0x30004, "qvr_height %d"},
                       {0x10180, "bin horz %d"},  {0x10184, "bin vert %d"},
                       {0x10188, "dec horz %d"},  {0x1018C, "dec vert %d"},
                       {0x10190, "width max %d"}, {0x10194, "height max %d"}};
        // The logging stops at the first failed read and skips the rest of the table.
        for (const auto& r2 : kLogged) {
            std::int32_t v = 0;
            if (port->read_mem_dword(r2.address, &v) != QVR_NOERROR)
                break;
            char line[64];
            std::snprintf(line, sizeof line, r2.text, v);
            writelog(LOG_INFO, "%s: %s", kOp, line);
        }
        writelog(LOG_INFO, "%s: camera sizes %dx%d %d", kOp, w, h, bpp);
    }
    // LLDeviceID is read again for the log only; the record keeps the value from
    // get_camera_bootreg.
    std::int32_t lld = 0;
    if (port->read_mem_dword(SBRM_LLDEVICE_ID, &lld) == QVR_NOERROR)
        writelog(LOG_INFO, "%s: SBRM_LLDEVICE_ID 0x%08x", kOp, static_cast<std::uint32_t>(lld));
}

// Step four: a camera record for every master port that has none. Records of
// cameras in use, lost or numbered keep their places.
void Cclhs_shmem::find_master_ports(int& l_num, int& c_num, int& cam_done) {
    // c_num is the next record to look at and cam_done counts the records that stand for a found
    // camera. Both go back to the caller for the slave search.
    static constexpr const char* kOp = "Cclhs_shmem::find_clhs_camera";
    writelog(LOG_INFO, "%s: start search for cameras (master ports)", kOp);
    // The ports of the cameras that keep their records are theirs before the
    // walk starts, wherever the records lie, so no master port is given a
    // second record.
    for (camera_struct& cam : block_->camera) {
        // Lost cameras are skipped; mark_lost already freed their ports.
        if ((cam.cam_flags & CAMERA_LOST) != 0)
            continue;
        // Only cameras in use or numbered claim their master port.
        if ((cam.cam_flags & CAMERA_USED_FROM_APP) != 0 || cam.qvr_number != kNoQvrNumber)
            if (grabber_port_struct* m = assigned_port(cam, 0))
                m->flags |= DC_GRABBER_PORT_FLAG_ASSIGNED;
    }
    // full stops the walk once every record has been passed or filled.
    bool full = false;
    // The walk follows grabber objects, not records, so a record whose board did not open gives no
    // master port.
    for (int g = 0; g < MAX_GRABBER_NUM && !full; ++g) {
        if (grabber_[g] == nullptr)
            continue;
        grabber_struct& rec = block_->grabber[g];
        const int ports = std::min(std::max(rec.port_num, 0), MAX_GRABBER_PORTS);
        // Records that keep their place are skipped at the start of each port. A port that cannot
        // be taken leaves c_num at the free record for the next port.
        for (int p = 0; p < ports; ++p) {
            if (c_num < MAX_CAMERA_NUM)
                writelog(LOG_INFO, "%s: [%d.%d] c_num %d cam_flags 0x%x qvr_number %d", kOp, g, p,
                         c_num, block_->camera[c_num].cam_flags, block_->camera[c_num].qvr_number);
            // Records that keep their place, in any order.
            while (c_num < MAX_CAMERA_NUM) {
                camera_struct& cam = block_->camera[c_num];
                // A record in use counts as done.
                if ((cam.cam_flags & CAMERA_USED_FROM_APP) != 0) {
                    ++c_num;
                    ++cam_done;
                    writelog(LOG_INFO, "%s: increment c_num at CAMERA_USED_FROM_APP now %d", kOp,
                             c_num);
                } else if ((cam.cam_flags & CAMERA_LOST) != 0) {
                    // Here only a slave was lost: the master link was counted by read_ports, but
                    // this record is not counted as done, so the link is taken off l_num to keep
                    // cam_done >= l_num reachable.
                    if ((cam.cam_flags & CAMERA_MASTER_LOST) == 0 &&
                        (cam.cam_flags & CAMERA_SLAVE_LOST) != 0) {
                        --l_num;
                        writelog(LOG_INFO, "%s: NOT CAMERA_MASTER_LOST l_num %d", kOp, l_num);
                    }
                    ++c_num;
                    writelog(LOG_INFO, "%s: increment c_num at CAMERA_LOST now %d", kOp, c_num);
                } else if (cam.qvr_number != kNoQvrNumber) {
                    // The master port of a numbered camera is marked again, and the record counts
                    // as done.
                    if (grabber_port_struct* m = assigned_port(cam, 0))
                        m->flags |= DC_GRABBER_PORT_FLAG_ASSIGNED;
                    ++c_num;
                    ++cam_done;
                    writelog(LOG_INFO, "%s: increment c_num at qvr_number now %d", kOp, c_num);
                } else {
                    // The first record that is neither in use, lost nor numbered is free for this
                    // port.
                    break;
                }
            }
            // With all records passed, no further port can get a record, and the grabber loop ends
            // as well.
            if (c_num >= MAX_CAMERA_NUM) {
                writelog(LOG_ERROR, "%s: all %d camera records in use", kOp, MAX_CAMERA_NUM);
                full = true;
                break;
            }
            // A free master port is enabled, connected and master but not yet assigned.
            constexpr std::uint32_t kMask =
                DC_GRABBER_PORT_FLAG_ENABLE | DC_GRABBER_PORT_FLAG_CONNECTED |
                DC_GRABBER_PORT_FLAG_MASTER | DC_GRABBER_PORT_FLAG_ASSIGNED;
            constexpr std::uint32_t kFree = DC_GRABBER_PORT_FLAG_ENABLE |
                                            DC_GRABBER_PORT_FLAG_CONNECTED |
                                            DC_GRABBER_PORT_FLAG_MASTER;
            // With records 0 numbered and 1 free, and port [0.0] a free master, record 0 is
            // skipped (cam_done 1) and [0.0] goes to record 1 (cam_done 2, c_num 2).
            if ((rec.port[p].flags & kMask) == kFree) {
                take_master_port(c_num, g, p);
                ++c_num;
                ++cam_done;
            }
            // The break leaves only this grabber's port walk; later grabber objects are still
            // walked.
            if (cam_done >= l_num) {
                writelog(LOG_INFO, "%s: all found cameras (masterports) done break cam_done %d",
                         kOp, cam_done);
                break;
            }
        }
    }
    // c_num is one past the last record passed or filled, and find_slave_ports uses it as its
    // bound.
    writelog(LOG_INFO, "%s: %d camera%c found", kOp, c_num, c_num > 1 ? 's' : ' ');
}

// Step five: the slave ports of each multi-port camera, matched to its master
// port by vendor, model and serial texts.
void Cclhs_shmem::find_slave_ports(int c_num) {
    // Camera records are matched to slave ports through the texts of the master record and each
    // port's port_id.
    static constexpr const char* kOp = "Cclhs_shmem::find_clhs_camera";
    writelog(LOG_INFO, "%s: start search for slave ports ", kOp);
    // Only records below c_num are looked at, and only those whose master entry is connected.
    for (int c = 0; c < c_num && c < MAX_CAMERA_NUM; ++c) {
        camera_struct& cam = block_->camera[c];
        grabber_port_struct* m = assigned_port(cam, 0);
        if (m == nullptr || (m->flags & DC_GRABBER_PORT_FLAG_CONNECTED) == 0)
            continue;
        // A single-port camera needs no slave search.
        if (m->avail_ports == 1) {
            writelog(LOG_INFO, "%s: camera[%d] has only one port continue with next camera", kOp,
                     c);
            continue;
        }
        // avail is clamped to MAX_CAMERA_PORTS so the count checks below stay within the entry
        // table.
        const int avail = std::min(m->avail_ports, MAX_CAMERA_PORTS);
        // Entries kept from an earlier discovery stay while their port still
        // shows this camera; the others are looked for again.
        for (int k = 1; k < MAX_CAMERA_PORTS; ++k) {
            // A kept entry must point to a connected non-master port whose port_id equals the
            // entry index and whose texts equal the master's. Any other entry is reset to {-1,
            // -1}.
            grabber_port_struct* s = assigned_port(cam, k);
            if (s == nullptr)
                continue;
            if ((s->flags & (DC_GRABBER_PORT_FLAG_CONNECTED | DC_GRABBER_PORT_FLAG_MASTER)) ==
                    DC_GRABBER_PORT_FLAG_CONNECTED &&
                s->port_id == k && same_camera(*m, *s))
                s->flags |= DC_GRABBER_PORT_FLAG_ASSIGNED;
            else
                cam.grabber_port_assign[k] = {-1, -1};
        }
        // The count includes the master entry, so a two-port camera with only its master is at 1
        // of 2.
        cam.connected_ports = set_entries(cam);
        bool full = cam.connected_ports >= avail;
        // The walk covers records from index 0 up to the first with type 0, and stops once the
        // camera has all its ports.
        for (int g = 0; g < MAX_GRABBER_NUM && !full && block_->grabber[g].grabber_type != 0; ++g) {
            grabber_struct& rec = block_->grabber[g];
            const int ports = std::min(std::max(rec.port_num, 0), MAX_GRABBER_PORTS);
            for (int p = 0; p < ports && !full; ++p) {
                grabber_port_struct& s = rec.port[p];
                constexpr std::uint32_t kMask = DC_GRABBER_PORT_FLAG_ENABLE |
                                                DC_GRABBER_PORT_FLAG_CONNECTED |
                                                DC_GRABBER_PORT_FLAG_MASTER;
                // A candidate is enabled and connected, is not a master, and shows the master's
                // vendor, model and serial texts.
                if ((s.flags & kMask) !=
                        (DC_GRABBER_PORT_FLAG_ENABLE | DC_GRABBER_PORT_FLAG_CONNECTED) ||
                    !same_camera(*m, s))
                    continue;
                // port_id picks the entry, so only 1 to MAX_CAMERA_PORTS - 1 can be stored. A port
                // reporting 0 or more is skipped with a log.
                if (s.port_id < 1 || s.port_id >= MAX_CAMERA_PORTS) {
                    writelog(LOG_ERROR, "%s: port[%d.%d] port_id %d has no slave entry", kOp, g, p,
                             s.port_id);
                    continue;
                }
                writelog(LOG_INFO, "%s: slave port for camera[%d] found port_id %d", kOp, c,
                         s.port_id);
                s.flags |= DC_GRABBER_PORT_FLAG_ASSIGNED;
                // The entry is chosen by the camera's port id, not by the order found. A second
                // port with the same id replaces the first in the entry.
                cam.grabber_port_assign[s.port_id] = {g, p};
                cam.connected_ports = set_entries(cam);
                // If either record has DC_GRABBER_PORT_FLAG_SAME_GRABBER and the slave is on
                // another grabber than the master, the slave is still assigned but flagged LOCKED.
                // select_config then counts it as unusable.
                if (((m->flags | s.flags) & DC_GRABBER_PORT_FLAG_SAME_GRABBER) != 0 &&
                    g != m->grabber_index) {
                    s.flags |= DC_GRABBER_PORT_FLAG_LOCKED;
                    writelog(LOG_INFO,
                             "%s: port[%d.%d] cannot be used with master on different grabber %d",
                             kOp, g, p, m->grabber_index);
                    writelog(LOG_INFO, "%s: port[%d.%d] set to locked flags 0x%08x", kOp, g, p,
                             s.flags);
                }
                writelog(LOG_INFO,
                         "%s: port[%d.%d] assigned to camera[%d]->grabber_port_assign[%d]", kOp, g,
                         p, c, s.port_id);
                // connected_ports counts set entries, so the search ends once they reach the
                // camera's available ports.
                if (cam.connected_ports >= avail) {
                    writelog(LOG_INFO,
                             "%s: all AvailPorts %d found (connected %d) continue with next camera",
                             kOp, m->avail_ports, cam.connected_ports);
                    full = true;
                }
            }
        }
    }
}

// ---- configuration choice -----------------------------------------------------------

ErrorWord Cclhs_shmem::config_autoselect(int camera) {
    // A camera of -1 means every record from 0 up to the master count. Any other index must lie in
    // 0 to MAX_CAMERA_NUM - 1, and one outside is answered with kDcNotInitialized.
    if (block_ == nullptr)
        return kDcNotInitialized;
    if (camera != -1) {
        if (camera < 0 || camera >= MAX_CAMERA_NUM)
            return kDcNotInitialized;
        select_config(camera, false);
        return QVR_NOERROR;
    }
    int count = 0;
    // The master count bounds the loop, so records past it are not selected.
    if (const ErrorWord err = mastercount(&count); err != QVR_NOERROR)
        return err;
    for (int c = 0; c < count; ++c)
        select_config(c, false);
    return QVR_NOERROR;
}

// Like config_autoselect, with the same index rules, but the selection is bound by each master's
// LLDeviceID.
ErrorWord Cclhs_shmem::config_lldevice_select(int camera) {
    if (block_ == nullptr)
        return kDcNotInitialized;
    if (camera != -1) {
        if (camera < 0 || camera >= MAX_CAMERA_NUM)
            return kDcNotInitialized;
        select_config(camera, true);
        return QVR_NOERROR;
    }
    int count = 0;
    if (const ErrorWord err = mastercount(&count); err != QVR_NOERROR)
        return err;
    for (int c = 0; c < count; ++c)
        select_config(c, true);
    return QVR_NOERROR;
}

// The configuration a camera is to run: of the configurations its usable
// ports can carry, the first, or a later one that uses more ports than the
// first (the last of those).
void Cclhs_shmem::select_config(int c, bool from_lldevice) {
    // The choice uses the entries of the camera record and the list in its master record.
    const char* op =
        from_lldevice ? "Cclhs_shmem::config_lldevice_select" : "Cclhs_shmem::config_autoselect";
    camera_struct& cam = block_->camera[c];
    // usable counts set entries not flagged LOCKED, whether connected or not. The master entry is
    // counted.
    grabber_port_struct* ports[MAX_CAMERA_PORTS] = {};
    int usable = 0;
    for (int k = 0; k < MAX_CAMERA_PORTS; ++k) {
        ports[k] = assigned_port(cam, k);
        usable += ports[k] != nullptr && (ports[k]->flags & DC_GRABBER_PORT_FLAG_LOCKED) == 0;
    }
    grabber_port_struct* m = ports[0];
    // Without a connected master the record is left as it was, selected_config included.
    if (m == nullptr || (m->flags & DC_GRABBER_PORT_FLAG_CONNECTED) == 0)
        return;
    writelog(LOG_INFO, "%s: camera[%d] ActualConfig %d connected ports %d usable_ports %d", op, c,
             m->actual_config, cam.connected_ports, usable);
    // actual_config is the first value; the lldevice test below can return with it in place.
    cam.selected_config = m->actual_config;
    int limit = MAX_CAMERA_CONFIGS;
    long long break_on = -1;
    if (from_lldevice) {
        // In lldevice mode the low 16 bits of LLDeviceID must equal the record index plus one.
        // Record 0 with 0x00020001 passes, so break_on is 2 and the list is searched up to entry
        // 2.
        if (static_cast<int>(m->LLDeviceID & 0xFFFF) != c + 1)
            return;
        // Autoselect searches all places; lldevice mode stops at num_configs, clamped to 0 to
        // MAX_CAMERA_CONFIGS.
        limit = std::min(std::max(m->num_configs, 0), MAX_CAMERA_CONFIGS);
        break_on = m->LLDeviceID >> 16;
    }
    // A place of actual_config with no entry is only logged.
    if (config_entry(*m, m->actual_config) == 0)
        writelog(LOG_ERROR,
                 "%s: !!! ActualConfig %d points to not valid configuration %d, error in camera",
                 op, m->actual_config, m->actual_config);

    struct Valid {
        int config;
        int ports;
    };
    std::vector<Valid> valid;
    // Bit u is set once any entry examined so far, including this one, has a non-zero lane nibble
    // u in its upper 32 bits. Lanes 0x00000021 set nibbles 0 and 1, so seen becomes 0b11.
    std::uint32_t seen = 0; // camera ports used by an entry examined so far
    for (int k = 0; k < limit; ++k) {
        const std::uint64_t e = m->config_list[k];
        if (e != 0) {
            for (int u = 0; u < 8; ++u)
                if (((e >> (32 + 4 * u)) & 0xF) != 0)
                    seen |= 1u << u;
            // An entry needing more ports than are usable is passed over without its ports being
            // checked.
            const int n = config_ports(e);
            writelog(LOG_INFO, "%s: check config %d needed ports %d", op, k, n);
            if (n <= usable) {
                writelog(LOG_INFO, "%s: config %d ports needed %d <= usable_ports %d", op, k, n,
                         usable);
                bool ok = true;
                for (int u = 0; u < n; ++u) {
                    // Port u must report port id u when bit u of seen is set, and 0 otherwise.
                    // With seen 0b11 and n 2, port 0 must report 0 and port 1 must report 1.
                    const int expected = (seen & (1u << u)) != 0 ? u : 0;
                    // u is bounded by MAX_CAMERA_PORTS before the table is read; a higher u counts
                    // as a missing entry.
                    const grabber_port_struct* r = u < MAX_CAMERA_PORTS ? ports[u] : nullptr;
                    if (r == nullptr) {
                        writelog(LOG_INFO, "%s: port%d not available", op, u);
                        // A missing entry fails the entry in autoselect but is passed over in
                        // lldevice mode. A port that is present must still be connected, unlocked
                        // and report the expected id.
                        ok = ok && from_lldevice;
                    } else if ((r->flags & DC_GRABBER_PORT_FLAG_CONNECTED) == 0) {
                        writelog(LOG_INFO, "%s: port%d not connected", op, u);
                        ok = false;
                    } else if ((r->flags & DC_GRABBER_PORT_FLAG_LOCKED) != 0) {
                        writelog(LOG_INFO, "%s: port%d locked", op, u);
                        ok = false;
                    } else if (r->port_id != expected) {
                        writelog(LOG_INFO, "%s: wrong portID %d != %d", op, r->port_id, expected);
                        ok = false;
                    }
                }
                // The list of valid entries keeps the entry's place and its port count.
                if (ok) {
                    valid.push_back({k, n});
                    writelog(LOG_INFO, "%s: found valid config %d", op,
                             static_cast<int>(valid.size()) - 1);
                }
            }
        }
        // break_on stays -1 in autoselect, so no k matches. In lldevice mode the entry at
        // LLDeviceID >> 16 is the last one examined, valid or not.
        if (k == break_on) {
            writelog(LOG_INFO, "%s: break on config_num == (llDevice>>16)  = %d", op, k);
            break;
        }
    }
    // Reset before the choice, so with no valid entry the camera ends with kNoConfig rather than
    // actual_config.
    cam.selected_config = kNoConfig;
    if (valid.empty()) {
        writelog(LOG_ERROR, "%s: camera[%d] no valid configuration found", op, c);
        return;
    }
    // camera_index is set only when a configuration is chosen.
    cam.camera_index = c;
    // Valid entries {0, 1 port}, {3, 2 ports} and {5, 2 ports} give pick 2, since both later ones
    // use more ports than the first. The camera then takes configuration 5.
    std::size_t pick = 0;
    for (std::size_t j = 1; j < valid.size(); ++j)
        if (valid[j].ports > valid[0].ports)
            pick = j;
    // The camera takes a configuration number: the place of the chosen entry
    // in its own list, not in the list of valid ones.
    cam.selected_config = valid[pick].config;
    writelog(LOG_INFO, "%s: camera[%d] set selected_config %d", op, c, cam.selected_config);
}

// ---- check_port_connection ----------------------------------------------------------

ErrorWord Cclhs_shmem::check_port_connection(int grabber, int port, int* connected) {
    // A connected value of 0xABCD on input picks the reset path for a Siso board; *connected is
    // always rewritten with 0 or 1.
    static constexpr const char* kOp = "Cclhs_shmem::check_port_connection";
    if (block_ == nullptr || !valid_grabber(grabber) ||
        block_->grabber[grabber].grabber_type == 0) {
        writelog(LOG_ERROR, "%s: No active file mapping", kOp);
        return kDcNotInitialized;
    }
    if (master_ == 0) {
        writelog(LOG_ERROR, "%s: only allowed for Master file mapping", kOp);
        return kDcNotAllowed;
    }
    // The port bound is checked before *connected is touched.
    if (connected == nullptr || port < 0 || port >= MAX_GRABBER_PORTS)
        return kDcWrongValue;
    // The input is read before the output is cleared, since the same pointer carries both.
    const int input = *connected;
    *connected = 0;
    grabber_struct& rec = block_->grabber[grabber];
    const GrabberVendor vendor = grabber_vendor(rec.grabber_type);
    // PRESENT is required only when an existing object is asked. A fresh open or a reset reports
    // the link state alone.
    const bool present = (rec.port[port].flags & DC_GRABBER_PORT_FLAG_PRESENT) != 0;
    // The open flags here carry only the port count, clamped to 255, with no slave bit.
    const int ports = std::min(std::max(rec.port_num, 0), 0xFF);
    ErrorWord result = QVR_NOERROR;
    bool used = false;
    auto link_up = [&](CCLHS_grabber& g) { return g.LinkState_Connected(port) != 0; };

    // An object of another vendor is deleted so that the matching branch below makes a new one.
    if (grabber_[grabber] != nullptr && object_vendor(grabber) != vendor)
        delete_grabber(grabber);

    // When the Siso library does not load, nothing is opened: the result stays QVR_NOERROR and
    // *connected stays 0.
    if (vendor == GrabberVendor::Siso && backends_.siso_load(true) == QVR_NOERROR) {
        // A Siso type other than AF2 or VF2 sets kDcNotInitialized but the work goes on. This
        // result is returned at the end unless a later error replaces it.
        if (rec.grabber_type != GRABBER_SISO_AF2 && rec.grabber_type != GRABBER_SISO_VF2)
            result = kDcNotInitialized;
        const std::string applet = applet_for(grabber);
        // The reset request only has effect on the Siso path.
        const bool reset = input == 0xABCD;
        if (CCLHS_grabber* g = grabber_[grabber].get()) {
            used = true;
            // A reset closes and reopens the existing object, then initialises it with 1. Reopen
            // and init errors become the result.
            if (reset) {
                writelog(LOG_INFO,
                         "%s: reset PHY with SgcInitMaster(SGC_INIT_FLAG_FORCE_PHY_RESET)", kOp);
                g->Close();
                ErrorWord err = backends_.open_grabber(*g, rec.board_number, ports, applet);
                if (err == QVR_NOERROR)
                    err = backends_.siso_init_master(*g, 1);
                if (err != QVR_NOERROR)
                    result = err;
                // The port table is refilled from the reopened object, so later register reads go
                // through its current ports.
                for (int p = 0; p < MAX_GRABBER_PORTS; ++p)
                    port_[grabber][p] = g->port(p);
                if (link_up(*g)) {
                    writelog(LOG_INFO, "%s: port[%d.%d] connected", kOp, grabber, port);
                    *connected = 1;
                }
            } else if (present && link_up(*g)) {
                *connected = 1;
            }
        } else {
            // A new object is initialised with 1 only on reset. On failure it is discarded when
            // object leaves scope and the error becomes the result.
            std::unique_ptr<CCLHS_grabber> object =
                backends_.create_grabber(GrabberVendor::Siso, grabber, log_);
            ErrorWord err = object != nullptr
                                ? backends_.open_grabber(*object, rec.board_number, ports, applet)
                                : QVR_ERROR_DRIVER_NODRIVER;
            if (err == QVR_NOERROR)
                err = backends_.siso_init_master(*object, reset ? 1 : 0);
            if (err != QVR_NOERROR) {
                result = err;
            } else {
                // Only an opened and initialised object is adopted. If its link is up, the port's
                // LLDeviceID is read into the record.
                adopt_grabber(grabber, std::move(object), GrabberVendor::Siso);
                used = true;
                if (link_up(*grabber_[grabber])) {
                    writelog(LOG_INFO, "%s: port[%d.%d] connected", kOp, grabber, port);
                    *connected = 1;
                    std::int32_t lld = 0;
                    if (port_[grabber][port] != nullptr &&
                        port_[grabber][port]->read_mem_dword(SBRM_LLDEVICE_ID, &lld) == QVR_NOERROR)
                        rec.port[port].LLDeviceID = static_cast<std::uint32_t>(lld);
                } else {
                    writelog(LOG_INFO, "%s: port[%d.%d] not connected", kOp, grabber, port);
                }
            }
        }
    } else if ((vendor == GrabberVendor::Kaya && backends_.kaya_load() == QVR_NOERROR) ||
               vendor == GrabberVendor::Dalsa) {
        // Dalsa needs no library load; Kaya must load, or the call ends with *connected at 0.
        if (CCLHS_grabber* g = grabber_[grabber].get()) {
            used = true;
            if (present && link_up(*g))
                *connected = 1;
        } else if (rec.grabber_type != GRABBER_DALSA_OPEN_FAILED) {
            // A Dalsa record marked open-failed is not opened again.
            std::unique_ptr<CCLHS_grabber> object = backends_.create_grabber(vendor, grabber, log_);
            // Kaya adds its general open bits, without the slave bit.
            const int flags =
                vendor == GrabberVendor::Kaya ? ports | kaya_open_flags(false) : ports;
            const ErrorWord err = object != nullptr
                                      ? backends_.open_grabber(*object, rec.board_number, flags, {})
                                      : QVR_ERROR_DRIVER_NODRIVER;
            if (err != QVR_NOERROR) {
                // A failed Dalsa open marks the record so later calls skip it. This return also
                // skips the serial naming below.
                if (vendor == GrabberVendor::Dalsa)
                    rec.grabber_type = GRABBER_DALSA_OPEN_FAILED;
                return err;
            }
            adopt_grabber(grabber, std::move(object), vendor);
            used = true;
            if (link_up(*grabber_[grabber])) {
                writelog(LOG_INFO, "%s: port[%d.%d] connected", kOp, grabber, port);
                *connected = 1;
            }
        }
    }
    // The name gets the serial only when an object served this call.
    if (used)
        append_serial(grabber);
    // result carries the Siso type or open error when there was one; every other path returns
    // QVR_NOERROR.
    return result;
}

} // namespace qvr::clhs
