// Camera configuration (the selected link configuration, the camera number
// and the LL device id written into the camera, the KAYA port set-up) and the
// attachment of a process to the ports of a camera.
#include "clhs/discovery/Cclhs_shmem.h"

#include <cstring>

#include "clhs/grabbers/clhs_grabber.h"
#include "clhs/log/clhs_log.h"

namespace qvr::clhs {
namespace {

// Pauses of the reconfiguration path, in milliseconds; every one is taken through waits_, so the
// object's Waits decides how long they really last.
constexpr std::uint32_t kLaserOffMs = 200;      // laser off before it is switched on again
constexpr std::uint32_t kHotplugSettleMs = 500; // twice, after the hotplug
// Up to 16 link readings of the master port with a 200 ms pause between them and none after the
// last, so at most 15 × 200 = 3000 ms of polling after the settle pauses.
constexpr int kMasterLinkPolls = 16;
constexpr std::uint32_t kMasterLinkPollMs = 200;
// Handed to each slave port object whose link is down, before its Wait_Port_Connection call.
constexpr std::int32_t kSlaveLinkTimeoutMs = 3050;
constexpr std::int32_t kSlaveLinkPollMs = 200;

// A grabber index inside the grabber table and the per-process object arrays.
bool valid_grabber(int g) {
    return g >= 0 && g < MAX_GRABBER_NUM;
}
// A port index inside one grabber's row of the port table.
bool valid_port(int p) {
    return p >= 0 && p < MAX_GRABBER_PORTS;
}

} // namespace

// Configures one camera record, or with -1 the first mastercount() records. Every camera in the
// range is tried even after one fails; the result is the error left by the last failing camera, or
// 0. DC_FLAG_CAMERA_CONFIG is set around the whole loop.
ErrorWord Cclhs_shmem::config_clhs_camera(int camera) {
    static constexpr const char* kOp = "Cclhs_shmem::config_clhs_camera";
    writelog(LOG_INFO, "%s: num  %d", kOp, camera);
    if (block_ == nullptr) {
        writelog(LOG_ERROR, "%s: No active file mapping", kOp);
        return kDcNotInitialized;
    }
    int first = camera;
    int end = camera + 1;
    // For -1 the range comes from mastercount; its error (for example a busy table) is returned
    // before the flag is set. A count of 3 configures cameras 0, 1 and 2.
    if (camera == -1) {
        int count = 0;
        if (const ErrorWord err = mastercount(&count); err != QVR_NOERROR)
            return err;
        first = 0;
        end = count;
    } else if (camera < 0 || camera >= MAX_CAMERA_NUM) {
        return kDcNotInitialized;
    }
    // configure_camera reports failure only through result and never returns early from this loop,
    // so the flag is always cleared again.
    set_block_flags(DC_FLAG_CAMERA_CONFIG);
    ErrorWord result = QVR_NOERROR;
    // The MAX_CAMERA_NUM bound also holds a count from mastercount inside the camera table.
    for (int c = first; c < end && c < MAX_CAMERA_NUM; ++c)
        configure_camera(c, result);
    clear_block_flags(DC_FLAG_CAMERA_CONFIG);
    return result;
}

// Runs when the master entry is connected and a configuration is selected. If the selection
// differs from the active configuration, it switches the camera and re-checks every port. Then it
// writes the KAYA port set-up, the camera number and the LL device id. result is only ever
// overwritten with an error.
void Cclhs_shmem::configure_camera(int c, ErrorWord& result) {
    static constexpr const char* kOp = "Cclhs_shmem::config_clhs_camera";
    camera_struct& cam = block_->camera[c];
    if (cam.selected_config == kNoConfig)
        return;
    // Entry k of the camera maps to its shared port record and to this process's port object.
    // Unset entries stay null, and an object is only looked up for a record that exists.
    grabber_port_struct* recs[MAX_CAMERA_PORTS] = {};
    CCLHS_grabber_port* objs[MAX_CAMERA_PORTS] = {};
    for (int k = 0; k < MAX_CAMERA_PORTS; ++k) {
        recs[k] = assigned_port(cam, k);
        if (recs[k] != nullptr)
            objs[k] = get_grabber_port(cam.grabber_port_assign[k].grabber,
                                       cam.grabber_port_assign[k].port);
    }
    // Entry 0 is the master port. A camera whose master record is missing or not connected is
    // skipped without an error.
    grabber_port_struct* m = recs[0];
    CCLHS_grabber_port* mp = objs[0];
    if (m == nullptr || (m->flags & DC_GRABBER_PORT_FLAG_CONNECTED) == 0)
        return;
    // The record says connected, but this process holds no port object to talk through.
    if (mp == nullptr) {
        writelog(LOG_ERROR, "%s: camera[%d] master port has no port object", kOp, c);
        result = kDcNotInitialized;
        return;
    }
    const int master_grabber = cam.grabber_port_assign[0].grabber;
    // True for an entry whose port object exists and whose grabber record's object is KAYA. A
    // non-null object already implies a valid grabber index.
    auto is_kaya_port = [&](int k) {
        return objs[k] != nullptr &&
               object_vendor(cam.grabber_port_assign[k].grabber) == GrabberVendor::Kaya;
    };

    // The switch happens only when the selected configuration differs from the one the master
    // record holds as active. Otherwise control goes straight to the set-up below. A failed write
    // is only logged; the read-back decides.
    if (cam.selected_config != m->actual_config) {
        ErrorWord err = mp->write_mem_dword(SBRM_NEXT_DEVICE_CONFIG, cam.selected_config);
        if (err == QVR_NOERROR)
            writelog(LOG_INFO, "%s: Next Device Configuration set to %d", kOp, cam.selected_config);
        else
            writelog(LOG_ERROR, "%s: GENCP_REG SBRM_NEXT_DEVICE_CONFIG write failed %d", kOp, err);
        std::int32_t next = 0;
        // Reading the value back is the real check: a read failure gives an I/O error, and a
        // mismatch (selected 2, read 1) gives kDcWrongValue. In both cases no hotplug is sent.
        if ((err = mp->read_mem_dword(SBRM_NEXT_DEVICE_CONFIG, &next)) != QVR_NOERROR) {
            writelog(LOG_ERROR, "%s: GENCP_REG SBRM_NEXT_DEVICE_CONFIG read failed %d", kOp, err);
            result = QVR_ERROR_DRIVER_IOFAILURE;
            return;
        }
        writelog(LOG_INFO, "%s: Next Device Configuration    : %d", kOp, next);
        if (next != cam.selected_config) {
            writelog(LOG_ERROR,
                     "%s: wrong read back value GENCP_REG SBRM_NEXT_DEVICE_CONFIG %d!=%d", kOp,
                     next, cam.selected_config);
            result = kDcWrongValue;
            return;
        }

        // The camera restarts its links in the next configuration; a KAYA
        // board needs its laser off and on again to train them.
        writelog(LOG_INFO, "%s: send SBRM_ACTIVATE_HOTPLUG", kOp);
        // A failed hotplug write is only logged; the link polling below shows whether the camera
        // restarted.
        if (mp->write_mem_dword(SBRM_ACTIVATE_HOTPLUG, 1) != QVR_NOERROR)
            writelog(LOG_ERROR, "%s: write SBRM_ACTIVATE_HOTPLUG failed ", kOp);
        // Every KAYA entry is switched off first, then one shared 200 ms pause, then all are
        // switched on. The pause is taken even when no entry is KAYA.
        for (int k = 0; k < MAX_CAMERA_PORTS; ++k) {
            if (is_kaya_port(k)) {
                backends_.kaya_laser(*objs[k], false);
                writelog(LOG_INFO, "%s: port[%d.%d] grabber laser off", kOp,
                         cam.grabber_port_assign[k].grabber, cam.grabber_port_assign[k].port);
            }
        }
        waits_.pause_ms(kLaserOffMs);
        for (int k = 0; k < MAX_CAMERA_PORTS; ++k) {
            if (is_kaya_port(k)) {
                backends_.kaya_laser(*objs[k], true);
                writelog(LOG_INFO, "%s: port[%d.%d] grabber laser on", kOp,
                         cam.grabber_port_assign[k].grabber, cam.grabber_port_assign[k].port);
            }
        }
        // Two 500 ms pauses: 1000 ms of settling before the master link is polled.
        for (int i = 0; i < 2; ++i) {
            writelog(LOG_INFO, "%s: Sleep(500)", kOp);
            waits_.pause_ms(kHotplugSettleMs);
        }

        bool up = false;
        for (int i = 0; i < kMasterLinkPolls; ++i) {
            if (mp->LinkState_Connected() == 1) {
                writelog(LOG_INFO, "%s: master port connected break", kOp);
                up = true;
                break;
            }
            if (i + 1 < kMasterLinkPolls)
                waits_.pause_ms(kMasterLinkPollMs);
        }
        // The master link did not come back, so the slave ports are left untouched.
        if (!up) {
            writelog(LOG_ERROR, "%s: check Port Connection for master failed", kOp);
            result = QVR_ERROR_DRIVER_IOFAILURE;
            return;
        }

        // A port gains ASSIGNED only when ENABLE and CONNECTED are set and ASSIGNED is not.
        // ENABLE|CONNECTED gains it; ENABLE|CONNECTED|ASSIGNED stays as it is; CONNECTED alone
        // never gets it.
        constexpr std::uint32_t kUsable = DC_GRABBER_PORT_FLAG_ENABLE |
                                          DC_GRABBER_PORT_FLAG_CONNECTED |
                                          DC_GRABBER_PORT_FLAG_ASSIGNED;
        // A successful boot register read marks the master CONNECTED. Unlike the slaves, its flags
        // are not cleared first, so a failed read keeps what was there.
        if (get_camera_bootreg(m) == QVR_NOERROR)
            m->flags |= DC_GRABBER_PORT_FLAG_CONNECTED;
        if ((m->flags & kUsable) ==
            (DC_GRABBER_PORT_FLAG_ENABLE | DC_GRABBER_PORT_FLAG_CONNECTED)) {
            m->flags |= DC_GRABBER_PORT_FLAG_ASSIGNED;
            writelog(LOG_INFO, "%s: cam_port[0] flag assigned set", kOp);
        }
        // The number of ports that the master record's actual_config entry uses, read after the
        // boot register read. An index outside the list, or an empty entry, gives 0 and
        // kDcWrongValue.
        const int required =
            config_ports(m->actual_config >= 0 && m->actual_config < MAX_CAMERA_CONFIGS
                             ? m->config_list[m->actual_config]
                             : 0);
        if (required == 0) {
            writelog(LOG_ERROR, "%s: camera[%d] actual configuration %d is no configuration", kOp,
                     c, m->actual_config);
            result = kDcWrongValue;
            return;
        }
        // available starts at 1 for the master. Slave entries 1 to required-1 are checked, and an
        // index beyond the camera's port entries counts as missing.
        int available = 1;
        bool wait_failed = false;
        for (int j = 1; j < required; ++j) {
            grabber_port_struct* r = j < MAX_CAMERA_PORTS ? recs[j] : nullptr;
            if (r == nullptr) {
                writelog(LOG_ERROR, "%s: cam_port[%d] not available", kOp, j);
                continue;
            }
            // CONNECTED, MASTER and ASSIGNED are cleared and ENABLE is kept, so a slave whose boot
            // register read fails ends up unconnected and unassigned.
            r->flags &= ~(DC_GRABBER_PORT_FLAG_CONNECTED | DC_GRABBER_PORT_FLAG_MASTER |
                          DC_GRABBER_PORT_FLAG_ASSIGNED);
            CCLHS_grabber_port* p = objs[j];
            // Only a port whose link is down waits. A failed wait records its error and moves on
            // to the next slave, and after the loop the set-up below is skipped. A port without an
            // object skips the wait, but its boot registers are still read.
            if (p != nullptr && p->LinkState_Connected() == 0) {
                p->link_timeout_ms = kSlaveLinkTimeoutMs;
                p->link_poll_ms = kSlaveLinkPollMs;
                if (const ErrorWord err = p->Wait_Port_Connection(); err != QVR_NOERROR) {
                    writelog(LOG_ERROR, "%s: cam_port[%d] Wait_Port_Connection() failed 0x%x", kOp,
                             j, err);
                    result = err;
                    wait_failed = true;
                    continue;
                }
            }
            if (get_camera_bootreg(r) == QVR_NOERROR)
                r->flags |= DC_GRABBER_PORT_FLAG_CONNECTED;
            if ((r->flags & kUsable) ==
                (DC_GRABBER_PORT_FLAG_ENABLE | DC_GRABBER_PORT_FLAG_CONNECTED)) {
                r->flags |= DC_GRABBER_PORT_FLAG_ASSIGNED;
                writelog(LOG_INFO, "%s: cam_port[%d] flag assigned set", kOp, j);
                ++available;
            }
        }
        // Fewer usable ports than the configuration needs is only logged; the set-up still runs.
        if (available != required)
            writelog(LOG_ERROR,
                     "%s: check Port Connection for slaves failed available_ports %d "
                     "!=required_ports %d",
                     kOp, available, required);
        if (wait_failed)
            return;
    }

    // This set-up path also runs for a camera already in its selected configuration, using the
    // same guard against an out-of-range or empty entry.
    const std::uint64_t actual_entry =
        m->actual_config >= 0 && m->actual_config < MAX_CAMERA_CONFIGS
            ? m->config_list[m->actual_config]
            : 0;
    if (actual_entry == 0) {
        writelog(LOG_ERROR, "%s: camera[%d] actual configuration %d is no configuration", kOp, c,
                 m->actual_config);
        result = kDcWrongValue;
        return;
    }
    const int acquire = config_ports(actual_entry);

    // For a KAYA master grabber, the acquire count and every entry's port_index (-1 for unset) go
    // to the back-end. The merged bit is taken from general_bits. The log shows port_id only for
    // entries on the master's grabber.
    if (valid_grabber(master_grabber) && grabber_[master_grabber] != nullptr &&
        object_vendor(master_grabber) == GrabberVendor::Kaya) {
        cam.acquire_ports = acquire;
        int indexes[MAX_CAMERA_PORTS];
        const bool merged = (general_bits() & GENERAL_KAYA_MERGED) != 0;
        for (int k = 0; k < MAX_CAMERA_PORTS; ++k) {
            indexes[k] = recs[k] != nullptr ? recs[k]->port_index : -1;
            if (merged)
                writelog(LOG_INFO, "%s: kaya merged: i %d port_num %d port_id %d", kOp, k,
                         indexes[k],
                         recs[k] != nullptr && recs[k]->grabber_index == master_grabber
                             ? recs[k]->port_id
                             : -1);
        }
        backends_.kaya_set_camera_ports(*grabber_[master_grabber], merged, c, acquire, indexes);
    }

    if (cam.qvr_number == kNoQvrNumber) {
        // One more than the highest number any record carries, so no two
        // cameras share one whatever order the records were numbered in.
        int highest = -1;
        // For example, with records numbered 0 and 3 and the others unset, the new camera gets 4.
        for (const camera_struct& other : block_->camera)
            if (other.qvr_number != kNoQvrNumber)
                highest = std::max(highest, other.qvr_number);
        cam.qvr_number = highest + 1;
        writelog(LOG_INFO, "%s: camera qvr_number set to %d", kOp, cam.qvr_number);
    }

    cam.acquire_ports = acquire;
    // The actual configuration goes in the high 16 bits and qvr_number + 1 in the low 16.
    // Configuration 2 for camera number 0 gives 0x00020001.
    const std::uint32_t lld = (static_cast<std::uint32_t>(m->actual_config) << 16) |
                              static_cast<std::uint32_t>(cam.qvr_number + 1);
    // A failed write gives an I/O error, but the ports are still read back below.
    if (mp->write_mem_dword(SBRM_LLDEVICE_ID, static_cast<std::int32_t>(lld)) == QVR_NOERROR) {
        writelog(LOG_INFO, "%s: LLDeviceID set to 0x%08x", kOp, lld);
    } else {
        writelog(LOG_ERROR, "%s: LLDeviceID write failed 0x%08x", kOp, lld);
        result = QVR_ERROR_DRIVER_IOFAILURE;
    }
    // Only min(avail_ports, MAX_CAMERA_PORTS) entries are visited. Unset, unconnected and
    // objectless entries are skipped. Each visited port object is tied to camera index c, and the
    // id the camera reports is stored in its record. A failed read gives an I/O error and moves
    // on.
    const int ports = std::min(m->avail_ports, MAX_CAMERA_PORTS);
    for (int j = 0; j < ports; ++j) {
        grabber_port_struct* r = recs[j];
        if (r == nullptr) {
            writelog(LOG_INFO, "%s: cam_port[%d] not available", kOp, j);
            continue;
        }
        if ((r->flags & DC_GRABBER_PORT_FLAG_CONNECTED) == 0) {
            writelog(LOG_INFO, "%s: cam_port[%d] not connected", kOp, j);
            continue;
        }
        if (objs[j] == nullptr)
            continue;
        objs[j]->camera_index = c;
        std::int32_t value = 0;
        if (objs[j]->read_mem_dword(SBRM_LLDEVICE_ID, &value) == QVR_NOERROR) {
            r->LLDeviceID = static_cast<std::uint32_t>(value);
            writelog(LOG_INFO, "%s: cam_port[%d] LLDeviceID        : 0x%08x", kOp, j,
                     r->LLDeviceID);
        } else {
            writelog(LOG_ERROR, "%s: GENCP_REG SBRM_LLDEVICE_ID read failed %d", kOp, j);
            result = QVR_ERROR_DRIVER_IOFAILURE;
        }
    }
}

// Visits grabber records up to the first with type 0, so the table is read as contiguous. It asks
// the back-end to rescan cameras on the KAYA and DALSA objects this process holds; SISO records
// and records without an object are passed over. With a block it always answers 0.
ErrorWord Cclhs_shmem::scan_camera() {
    if (block_ == nullptr)
        return kDcNotInitialized;
    const bool merged = (general_bits() & GENERAL_KAYA_MERGED) != 0;
    for (int g = 0; g < MAX_GRABBER_NUM && block_->grabber[g].grabber_type != 0; ++g) {
        CCLHS_grabber* grabber = grabber_[g].get();
        if (grabber == nullptr)
            continue;
        switch (object_vendor(g)) {
        case GrabberVendor::Kaya:
            writelog(LOG_INFO, "Cclhs_shmem::scan_camera: call scan_camera %d %p", g,
                     static_cast<void*>(grabber));
            backends_.kaya_scan_camera(*grabber, merged);
            break;
        case GrabberVendor::Dalsa:
            backends_.dalsa_scan_camera(*grabber);
            break;
        default:
            break;
        }
    }
    return QVR_NOERROR;
}

// ---- attaching a process to the ports of a camera ------------------------------------

ErrorWord Cclhs_shmem::assign_camera_ports(int camera) {
    // Attaches this process to every set port entry of a camera. Each grabber is opened as a slave
    // and each port must answer LLDEVICE_ID and PORT_ID reads; the values are discarded. The first
    // failure returns at once, ports opened before it stay opened, and DC_FLAG_PORTS_ASSIGNED is
    // not set.
    static constexpr const char* kOp = "Cclhs_shmem::assign_camera_ports";
    if (block_ == nullptr) {
        writelog(LOG_ERROR, "%s: No active file mapping", kOp);
        return kDcNotInitialized;
    }
    if (camera < 0 || camera >= MAX_CAMERA_NUM)
        return kDcNotInitialized;
    camera_struct& cam = block_->camera[camera];
    writelog(LOG_INFO, "%s: camera[%d] has %d connected ports", kOp, camera, cam.connected_ports);
    // The master entry must carry ASSIGNED, which configure_camera sets; otherwise the camera
    // counts as not available.
    const grabber_port_struct* m = assigned_port(cam, 0);
    if (m == nullptr || (m->flags & DC_GRABBER_PORT_FLAG_ASSIGNED) == 0)
        return QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE;
    // Every entry that is set: the entries of a camera need not be contiguous
    // (its port ids name them).
    for (int k = 0; k < MAX_CAMERA_PORTS; ++k) {
        const grabber_port_pair pair = cam.grabber_port_assign[k];
        if (assigned_port(cam, k) == nullptr)
            continue;
        writelog(LOG_INFO, "%s: camera[%d] port %d assigned to grabber[%d].port[%d]", kOp, camera,
                 k, pair.grabber, pair.port);
        if (const ErrorWord err = open_slave_grabber(pair.grabber, pair.port); err != QVR_NOERROR) {
            writelog(LOG_ERROR, "%s: open_slave_grabber[%d] failed", kOp, pair.grabber);
            return err;
        }
        CCLHS_grabber_port* port = get_grabber_port(pair.grabber, pair.port);
        std::int32_t value = 0;
        // A missing port object yields kDcNotInitialized here, so the dereference two steps below
        // is only reached with an object.
        ErrorWord err =
            port != nullptr ? port->read_mem_dword(SBRM_LLDEVICE_ID, &value) : kDcNotInitialized;
        if (err != QVR_NOERROR) {
            writelog(LOG_ERROR, "%s: read_mem lldevice_id failed at grabber %d port %d", kOp,
                     pair.grabber, pair.port);
            return err;
        }
        if ((err = port->read_mem_dword(SBRM_PORT_ID, &value)) != QVR_NOERROR) {
            writelog(LOG_ERROR, "%s: read_mem port_id failed at grabber %d port %d", kOp,
                     pair.grabber, pair.port);
            return err;
        }
        writelog(LOG_INFO, "%s: camera->sensor sizes %dx%d %d ", kOp, cam.sensor_width,
                 cam.sensor_height, cam.bits_per_pixel);
    }
    set_block_flags(DC_FLAG_PORTS_ASSIGNED);
    return QVR_NOERROR;
}

// Opens a second handle on a board for one port. DALSA and unknown types are refused. The vendor
// runtime is loaded, and an object of another vendor held for the record is deleted. An existing
// object is reused, otherwise one is created; a new KAYA object also triggers a device scan.
ErrorWord Cclhs_shmem::open_slave_grabber(int grabber, int port) {
    static constexpr const char* kOp = "Cclhs_shmem::open_slave_grabber";
    if (block_ == nullptr || !valid_grabber(grabber) || !valid_port(port) ||
        block_->grabber[grabber].grabber_type == 0)
        return kDcNotInitialized;
    grabber_struct& rec = block_->grabber[grabber];
    const GrabberVendor vendor = grabber_vendor(rec.grabber_type);
    if (vendor == GrabberVendor::Dalsa || vendor == GrabberVendor::None)
        return kDcNotInitialized; // DALSA boards have no second opener
    ErrorWord err =
        vendor == GrabberVendor::Siso ? backends_.siso_load(true) : backends_.kaya_load();
    if (err != QVR_NOERROR)
        return err;
    if (grabber_[grabber] != nullptr && object_vendor(grabber) != vendor)
        delete_grabber(grabber);

    std::unique_ptr<CCLHS_grabber> created;
    CCLHS_grabber* g = grabber_[grabber].get();
    // The port count is clamped to 0..255 and ORed with the open flags. A SISO board with 4 ports
    // opens with 0x104 and its applet; a KAYA board uses kaya_open_flags(false).
    const int ports = std::min(std::max(rec.port_num, 0), 0xFF);
    if (g == nullptr) {
        created = backends_.create_grabber(vendor, grabber, log_);
        g = created.get();
        if (g == nullptr)
            return QVR_ERROR_DRIVER_NODRIVER;
        if (vendor == GrabberVendor::Kaya)
            backends_.kaya_device_scan();
    }
    if (vendor == GrabberVendor::Siso) {
        err = backends_.open_grabber(*g, rec.board_number, ports | 0x100, applet_for(grabber));
        if (err == QVR_NOERROR)
            err = backends_.siso_init_slave(*g);
        if (err == QVR_NOERROR)
            err = backends_.read_port_id(*g, port);
    } else {
        err = backends_.open_grabber(*g, rec.board_number, ports | kaya_open_flags(false), {});
        if (err == QVR_NOERROR) {
            // A KAYA slave needs the port's link up before its port id is read; a down link fails
            // the open.
            if (g->LinkState_Connected(port) != 0) {
                writelog(LOG_INFO, "%s: port[%d.%d] LinkState_Connected", kOp, grabber, port);
                err = backends_.read_port_id(*g, port);
            } else {
                err = kDcNotInitialized;
            }
        }
    }
    if (err != QVR_NOERROR) {
        writelog(LOG_ERROR, "%s: grabber[%d] port %d failed 0x%x", kOp, grabber, port, err);
        // An object made here goes again; one that serves other cameras of
        // this process stays, only this port leaves the table.
        if (created == nullptr)
            port_[grabber][port] = nullptr;
        return err;
    }
    // A new object is adopted, and whatever table entries it brought for its other ports are
    // cleared, so only the requested port is reachable through it.
    if (created != nullptr) {
        adopt_grabber(grabber, std::move(created), vendor);
        for (int p = 0; p < MAX_GRABBER_PORTS; ++p)
            if (p != port)
                port_[grabber][p] = nullptr;
    }
    // A SISO object counts the ports opened on it; close_slave_grabber decrements the count.
    port_[grabber][port] = g->port(port);
    if (vendor == GrabberVendor::Siso)
        ++g->use_count;
    return QVR_NOERROR;
}

// For each pair, closes that grabber in this process and clears the pair's table entry. It goes on
// after failures, and only the last close decides the answer: DC_FLAG_PORTS_ASSIGNED is cleared
// only when that close succeeded.
ErrorWord Cclhs_shmem::release_camera_ports(int count, const grabber_port_pair* pairs) {
    static constexpr const char* kOp = "Cclhs_shmem::release_camera_ports";
    if (block_ == nullptr) {
        writelog(LOG_ERROR, "%s: No active file mapping", kOp);
        return kDcNotInitialized;
    }
    writelog(LOG_INFO, "%s: connected ports %d", kOp, count);
    // A count of 0 or less runs no loop and clears the flag, whether pairs is null or not.
    if (count > 0 && pairs == nullptr)
        return kDcWrongValue;
    ErrorWord last = QVR_NOERROR;
    for (int i = 0; i < count; ++i) {
        const grabber_port_pair pair = pairs[i];
        writelog(LOG_INFO, "%s: port %d assigned to grabber[%d].port[%d]", kOp, i, pair.grabber,
                 pair.port);
        // Two pairs on one grabber work: the first close deletes the object and the second finds
        // none and answers 0.
        last = close_slave_grabber(pair.grabber);
        // The grabber index is checked here again, because close_slave_grabber's failure does not
        // stop the table entry from being cleared.
        if (valid_grabber(pair.grabber) && valid_port(pair.port)) {
            port_[pair.grabber][pair.port] = nullptr;
            writelog(LOG_INFO, "%s: C_grabber_port[%d][%d]=NULL", kOp, pair.grabber, pair.port);
        }
    }
    if (last != QVR_NOERROR)
        return last;
    clear_block_flags(DC_FLAG_PORTS_ASSIGNED);
    return QVR_NOERROR;
}

// Closes and deletes this process's object for a record; delete_grabber also clears its port table
// entries. No object answers 0, and other vendors answer 0 without touching anything. A failed
// Close keeps the object.
ErrorWord Cclhs_shmem::close_slave_grabber(int grabber) {
    static constexpr const char* kOp = "Cclhs_shmem::close_slave_grabber";
    if (block_ == nullptr || !valid_grabber(grabber) ||
        block_->grabber[grabber].grabber_type == 0) {
        writelog(LOG_ERROR, "%s: close_slave_grabber[%d] failed", kOp, grabber);
        return kDcNotInitialized;
    }
    CCLHS_grabber* g = grabber_[grabber].get();
    switch (grabber_vendor(block_->grabber[grabber].grabber_type)) {
    case GrabberVendor::Siso: {
        if (g == nullptr)
            return QVR_NOERROR;
        // The count is lowered, but the object is closed and deleted whatever count remains.
        if (g->use_count > 0)
            --g->use_count;
        const ErrorWord err = g->Close();
        if (err != QVR_NOERROR) {
            writelog(LOG_ERROR, "%s: close_slave_grabber[%d] failed", kOp, grabber);
            return err;
        }
        delete_grabber(grabber);
        writelog(LOG_INFO, "%s: grabber deleted C_grabber[%d]=NULL", kOp, grabber);
        return QVR_NOERROR;
    }
    case GrabberVendor::Kaya: {
        if (g == nullptr)
            return QVR_NOERROR;
        const ErrorWord err = g->Close();
        if (err != QVR_NOERROR) {
            writelog(LOG_ERROR, "%s: close_slave_grabber[%d] failed", kOp, grabber);
            return err;
        }
        delete_grabber(grabber);
        writelog(LOG_INFO, "%s: grabber deleted C_grabber[%d] and all C_grabber_port set to NULL",
                 kOp, grabber);
        return QVR_NOERROR;
    }
    default:
        return QVR_NOERROR;
    }
}

} // namespace qvr::clhs
