// Grabber discovery: the Camera Link HS boards of the machine, by vendor, into
// the grabber records of the block.
#include "clhs/discovery/Cclhs_shmem.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "clhs/discovery/pci_boards.h"
#include "clhs/log/clhs_log.h"
#include "common/number.h"

namespace qvr::clhs {
namespace {

// Settings keys used only by set_kaya_log_keys; the first is written with two DWORD values, and
// the default string of the second is edited in place.
constexpr const char* kKayaVisionPointKey = "Software\\KAYA Software\\Vision Point";
constexpr const char* kKayaLogChannelKey =
    "Software\\KAYA Instruments\\public\\KYFGLib\\_conf\\LogChannel";
// Caps the length of the string read back before it is edited and written again.
constexpr std::size_t kKayaLogChannelRead = 200; // bytes of the value read

// Zero-fills all 40 bytes, then copies at most 39, so the name always ends in a zero byte and
// longer names are cut.
void copy_name(char (&field)[40], const std::string& name) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, name.data(), std::min(name.size(), sizeof field - 1));
}

// A grabber record as discovery writes it: the state of its ports starts
// afresh, the texts and configuration data that camera discovery read into
// them stay (a lost camera is recognised again by its serial text).
void fill_record(grabber_struct& g, int index, const std::string& name, std::uint32_t type,
                 int ports, int board_number, std::uint32_t port_flags) {
    copy_name(g.name, name);
    g.grabber_type = type;
    g.port_num = ports;
    g.board_number = board_number;
    // All four port records get their own port_index and grabber_index; only the first `ports` get
    // port_flags, the rest get 0 and so are not PRESENT.
    for (int p = 0; p < MAX_GRABBER_PORTS; ++p) {
        g.port[p].flags = p < ports ? port_flags : 0;
        g.port[p].port_index = p;
        g.port[p].grabber_index = index;
    }
}

} // namespace

// Returns false, logging once, when next has reached MAX_GRABBER_NUM (16); the callers then stop
// writing, so record indices stay within 0..15.
bool Cclhs_shmem::record_room(int next, const char* vendor) const {
    if (next < MAX_GRABBER_NUM)
        return true;
    writelog(LOG_ERROR,
             "Cclhs_shmem::find_clhs_grabber: %s: more than %d grabbers, the rest is left out",
             vendor, MAX_GRABBER_NUM);
    return false;
}

// Runs only in the master process, with GRABBER_DISCOVERY set for the whole run; it belongs to
// DC_FLAGS_TABLES_CHANGING, so readers in other processes wait. The mask bits select back ends in
// a fixed order that all share next, so records are numbered densely across them: two boards from
// the first back end and one from the next take records 0, 1 and 2.
ErrorWord Cclhs_shmem::find_clhs_grabber(int vendor_mask) {
    if (block_ == nullptr) {
        writelog(LOG_ERROR, "Cclhs_shmem::find_clhs_grabber: No active file mapping");
        return kDcNotInitialized;
    }
    if (master_ == 0) {
        writelog(LOG_ERROR, "Cclhs_shmem::find_clhs_grabber: only allowed for Master file mapping");
        return kDcNotAllowed;
    }
    set_block_flags(DC_FLAG_GRABBER_DISCOVERY);
    const std::vector<platform::PciDevice> devices = backends_.pci_devices();
    int next = 0;
    // Bit 0 only counts matching PCI devices; no record is written for it.
    if ((vendor_mask & 0x1) != 0)
        (void)count_pci_devices(devices, PciTag::Gidel);
    if ((vendor_mask & 0x2) != 0)
        find_siso_grabbers(devices, next);
    if ((vendor_mask & 0x4) != 0)
        find_kaya_grabbers(devices, next);
    if ((vendor_mask & 0x8) != 0)
        find_dalsa_grabbers(devices, next);
    // Reached after every back end returns, whatever failed inside it, so the flag is cleared and
    // the result is QVR_NOERROR once the two opening checks pass.
    clear_block_flags(DC_FLAG_GRABBER_DISCOVERY);
    return QVR_NOERROR;
}

void Cclhs_shmem::find_siso_grabbers(const std::vector<platform::PciDevice>& devices, int& next) {
    // The PCI count comes first, so without a matching board no library is loaded and no service
    // is queried.
    const int n = count_pci_devices(devices, PciTag::Siso);
    if (n == 0)
        return;
    writelog(LOG_INFO, "Cclhs_shmem::find_clhs_grabber: SISO: %d grabber found", n);
    // board_number is the position l in this ordered list, not the position in the PCI device
    // list.
    const std::vector<std::uint16_t> order = siso_board_order(siso_device_ids(devices, n));
    int clhs = 0;
    // The service check and library load happen only when at least one board in the order counts
    // as CLHS.
    for (std::uint16_t id : order)
        clhs += siso_is_clhs(id) ? 1 : 0;
    if (clhs == 0)
        return;
    siso_service_state();
    const ErrorWord err = backends_.siso_load(false);
    writelog(LOG_INFO, "Cclhs_shmem::find_clhs_grabber: CLHS_SISO: LoadLib_fg done err 0x%x", err);
    if (err != QVR_NOERROR)
        return;
    if ((general_bits() & GENERAL_LOG_RUNTIME_VERSIONS) != 0)
        backends_.siso_log_versions();
    writelog(LOG_INFO, "Cclhs_shmem::find_clhs_grabber: CLHS_SISO: Runtime %s",
             backends_.siso_runtime_version().c_str());

    // SINGLE is set on each port unless the GENERAL_SISO_NO_SINGLE option bit is set.
    const std::uint32_t flags =
        DC_GRABBER_PORT_FLAG_PRESENT | DC_GRABBER_PORT_FLAG_ENABLE |
        ((general_bits() & GENERAL_SISO_NO_SINGLE) != 0 ? 0u : DC_GRABBER_PORT_FLAG_SINGLE);
    for (std::size_t l = 0; l < order.size(); ++l) {
        const std::uint16_t id = order[l];
        if (!siso_is_clhs(id))
            continue;
        writelog(LOG_INFO, "Cclhs_shmem::find_clhs_grabber: CLHS_SISO: clhs_grabber found at %d",
                 static_cast<int>(l));
        if (!siso_is_supported_clhs(id)) {
            writelog(LOG_INFO,
                     "Cclhs_shmem::find_clhs_grabber: CLHS_SISO: grabbertype 0x%x not supported",
                     id);
            continue;
        }
        if (!record_room(next, "CLHS_SISO"))
            return;
        // Any supported ID other than 0x752 is recorded as the VF2 type.
        const bool af2 = id == 0x752;
        grabber_struct& g = block_->grabber[next];
        // These records get two port records; board_number is the position l in the sorted order.
        fill_record(g, next, af2 ? "SISO ME5 Marathon AF2" : "SISO ME5 Marathon VF2",
                    af2 ? GRABBER_SISO_AF2 : GRABBER_SISO_VF2, 2, static_cast<int>(l), flags);
        writelog(LOG_INFO,
                 "Cclhs_shmem::find_clhs_grabber: CLHS_SISO: grabber[%d] board_number %d name %s",
                 next, g.board_number, g.name);
        ++next;
    }
}

void Cclhs_shmem::find_kaya_grabbers(const std::vector<platform::PciDevice>& devices, int& next) {
    const int n = count_pci_devices(devices, PciTag::Kaya);
    if (n == 0)
        return;
    writelog(LOG_INFO, "Cclhs_shmem::find_clhs_grabber: KAYA: %d grabber found", n);
    // A second count narrows the matching boards to the CLHS ones; with none, nothing is loaded.
    const int clhs = count_pci_devices(devices, PciTag::KayaClhs);
    if (clhs == 0)
        return;
    writelog(LOG_INFO, "Cclhs_shmem::find_clhs_grabber: CLHS_KAYA: %d grabber found", clhs);
    if ((general_bits() & GENERAL_KAYA_NO_REGKEYS) != 0)
        writelog(LOG_INFO, "Cclhs_shmem::find_clhs_grabber: Flag KAYA_NO_REGKEYS is set");
    else
        set_kaya_log_keys();
    // If the library fails to load, this back end ends without writing records.
    if (backends_.kaya_load() != QVR_NOERROR)
        return;
    if ((general_bits() & GENERAL_LOG_RUNTIME_VERSIONS) != 0)
        backends_.kaya_log_versions();

    std::vector<std::int64_t> pids;
    // The scan count can exceed the number of IDs returned; the loop then passes 0 as the ID for
    // the missing entries.
    const int found = backends_.kaya_scan(&pids);
    writelog(LOG_INFO, "Cclhs_shmem::find_clhs_grabber: CLHS_KAYA: Number of scan results: %d",
             found);
    // The same-grabber rule for slave ports holds unless bits 24 and 25 of
    // the option word read 1 and 0 (single-port mode).
    const std::uint32_t mode = general_bits() & (GENERAL_KAYA_BIT24 | GENERAL_KAYA_MERGED);
    const std::uint32_t flags =
        DC_GRABBER_PORT_FLAG_PRESENT | DC_GRABBER_PORT_FLAG_ENABLE |
        (mode == GENERAL_KAYA_BIT24 ? 0u : DC_GRABBER_PORT_FLAG_SAME_GRABBER);
    for (int j = 0; j < found; ++j) {
        const std::int64_t pid = j < static_cast<int>(pids.size()) ? pids[j] : 0;
        if (!backends_.kaya_check_clhs(j, pid))
            continue;
        if (!record_room(next, "CLHS_KAYA"))
            return;
        const std::string name = backends_.kaya_grabber_name(j);
        grabber_struct& g = block_->grabber[next];
        // The type is KAYA_II when the board name contains "II", otherwise KAYA; every record gets
        // four ports, and board_number is the scan index j.
        fill_record(g, next, name,
                    name.find("II") != std::string::npos ? GRABBER_KAYA_II : GRABBER_KAYA,
                    MAX_GRABBER_PORTS, j, flags);
        writelog(LOG_INFO,
                 "Cclhs_shmem::find_clhs_grabber: CLHS_KAYA: grabber[%d] board_number %d name %s",
                 next, j, g.name);
        ++next;
    }
}

// The two keys are handled independently: failing to open the first key still leaves the second
// one to be edited.
void Cclhs_shmem::set_kaya_log_keys() {
    platform::SettingsStore store = backends_.settings_store();
    if (store.key_exists(kKayaVisionPointKey) != platform::SettingsStatus::Ok) {
        writelog(LOG_ERROR, "Cclhs_shmem::find_clhs_grabber: Open RegKey %s failed",
                 kKayaVisionPointKey);
    } else {
        const struct {
            const char* name;
            std::uint32_t value;
        } values[] = {{"LogChannel", 1}, {"LogLevel", 3}};
        // Each value is logged only when its write succeeds; a failed write is skipped silently.
        for (const auto& v : values) {
            if (store.write_dword(kKayaVisionPointKey, v.name, v.value) ==
                platform::SettingsStatus::Ok)
                writelog(LOG_INFO, "Cclhs_shmem::find_clhs_grabber: RegKey %s\\%s set to %d",
                         kKayaVisionPointKey, v.name, static_cast<int>(v.value));
        }
    }
    if (store.key_exists(kKayaLogChannelKey) != platform::SettingsStatus::Ok) {
        writelog(LOG_ERROR, "Cclhs_shmem::find_clhs_grabber: Open RegKey %s failed",
                 kKayaLogChannelKey);
        return;
    }
    std::string value;
    if (store.read_string(kKayaLogChannelKey, "", value) != platform::SettingsStatus::Ok)
        return; // no default value, or not a string
    if (value.size() > kKayaLogChannelRead)
        value.resize(kKayaLogChannelRead);
    // A value that already starts with '0' is left untouched and not rewritten.
    if (!value.empty() && value[0] == '0') {
        writelog(LOG_INFO, "Cclhs_shmem::find_clhs_grabber: RegKey %s is already set to '0'",
                 kKayaLogChannelKey);
        return;
    }
    // The first two characters become "0 ", the length stays.
    if (value.empty())
        value.assign(1, '0');
    value[0] = '0';
    if (value.size() >= 2)
        value[1] = ' ';
    if (store.write_string(kKayaLogChannelKey, "", value) == platform::SettingsStatus::Ok)
        writelog(LOG_INFO, "Cclhs_shmem::find_clhs_grabber: RegKey %s set to '0'",
                 kKayaLogChannelKey);
}

// Needs both libraries to load and the manager to open; each failure logs and ends this back end
// before any record is written.
void Cclhs_shmem::find_dalsa_grabbers(const std::vector<platform::PciDevice>& devices, int& next) {
    static constexpr const char* kOp = "Cclhs_shmem::find_clhs_grabber";
    const int n = count_pci_devices(devices, PciTag::Dalsa);
    if (n == 0)
        return;
    writelog(LOG_INFO, "%s: DALSA: %d grabber found", kOp, n);
    const int clhs = count_pci_devices(devices, PciTag::DalsaClhs);
    if (clhs == 0)
        return;
    writelog(LOG_INFO, "%s: CLHS_DALSA: %d grabber found", kOp, clhs);
    if (!backends_.dalsa_library_loads("SapClassBasic86")) {
        writelog(LOG_ERROR, "%s: LoadLibrary SapClassBasic8 failed", kOp);
        return;
    }
    if (!backends_.dalsa_library_loads("corapi")) {
        writelog(LOG_ERROR, "%s: LoadLibrary corapi failed", kOp);
        return;
    }
    if (!backends_.sap_open()) {
        writelog(LOG_ERROR, "%s: SapManager::Open() failed", kOp);
        return;
    }
    writelog(LOG_INFO, "%s: SapManager::Open() done", kOp);
    const SaperaVersion version = backends_.sap_version();
    writelog(LOG_INFO, "%s: SWVersion         %d.%d.%d", kOp, version.major, version.minor,
             version.revision);
    const int servers = backends_.sap_server_count();
    int made = 0;
    // Counting starts at server index 1, so index 0 is never examined.
    for (int k = 1; k < servers; ++k) {
        const std::string name = backends_.sap_server_name(k);
        writelog(LOG_INFO, "%s: At %d Server %s found", kOp, k, name.c_str());
        // Only servers whose name contains "CLHS_FX8" are considered.
        if (name.find("CLHS_FX8") == std::string::npos)
            continue;
        const std::string serial = backends_.sap_server_serial(k);
        writelog(LOG_INFO, "%s: At %d Server Serialnumber %s", kOp, k, serial.c_str());
        const std::string lanes_text = backends_.sap_device_info(k, "Video Lanes");
        writelog(LOG_INFO, "%s: At %d ServerInfo 'Video Lanes': %s", kOp, k, lanes_text.c_str());
        const NumberScan scan = scan_int(lanes_text, 10);
        // lanes is -1 when the text holds no number or the number overflows; otherwise it is the
        // signed value, e.g. "4" gives 4.
        const long long lanes = scan.used == 0 || scan.overflow
                                    ? -1
                                    : (scan.negative ? -static_cast<long long>(scan.value)
                                                     : static_cast<long long>(scan.value));
        (void)backends_.sap_resource_count(name, 8);
        writelog(LOG_INFO, "%s: At %d test done ", kOp, k);
        const int acquisitions = backends_.sap_resource_count(name, 0);
        // The lane count must equal half the count of resource 0, with integer division: 8 gives 4
        // and 7 gives 3, so 4 lanes with 7 resources are rejected.
        if (lanes != acquisitions / 2) {
            writelog(LOG_ERROR, "%s: unsupported configuration found", kOp);
            continue;
        }
        // A record has four port records; a server claiming more lanes (or
        // none) cannot be described by one.
        if (lanes < 1 || lanes > MAX_GRABBER_PORTS) {
            writelog(LOG_ERROR, "%s: %lld video lanes, at most %d supported", kOp, lanes,
                     MAX_GRABBER_PORTS);
            writelog(LOG_ERROR, "%s: unsupported configuration found", kOp);
            continue;
        }
        // break rather than return, so the close check below still runs.
        if (!record_room(next, "CLHS_DALSA"))
            break;
        // The port count is the lane count, board_number is the server index k, and every port
        // gets SAME_GRABBER.
        fill_record(block_->grabber[next], next, name, GRABBER_DALSA, static_cast<int>(lanes), k,
                    DC_GRABBER_PORT_FLAG_PRESENT | DC_GRABBER_PORT_FLAG_ENABLE |
                        DC_GRABBER_PORT_FLAG_SAME_GRABBER);
        ++next;
        ++made;
    }
    // The manager is closed only when no record was made; after any accepted server it stays open.
    if (made == 0) {
        backends_.sap_close();
        writelog(LOG_INFO, "%s: SapManager::Close() done, because no valid grabber is found", kOp);
    }
}

// A library must not stop in a message box: the warning goes to the log only.
void Cclhs_shmem::siso_service_state() {
    // A running service is logged at error level, but discovery goes on and the library is still
    // loaded afterwards.
    switch (backends_.service_state(kSisoServiceName)) {
    case platform::ServiceState::Running:
        writelog(LOG_ERROR, "Cclhs_shmem::siso_service_state: \"%s\"  is started",
                 kSisoServiceName);
        writelog(LOG_ERROR,
                 "Cclhs_shmem::siso_service_state: Error:  \"%s\" is running. This can cause "
                 "unpredictable behaviour in the QVR CLHS Interface driver",
                 kSisoServiceName);
        break;
    case platform::ServiceState::Stopped:
        writelog(LOG_INFO, "Cclhs_shmem::siso_service_state: \"%s\"  is stopped", kSisoServiceName);
        break;
    case platform::ServiceState::Unknown:
        writelog(LOG_INFO, "Cclhs_shmem::siso_service_state: OpenService failed (%d)", 0);
        break;
    }
}

} // namespace qvr::clhs
