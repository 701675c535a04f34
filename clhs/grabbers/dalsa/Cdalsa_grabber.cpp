/*
 * Drives one Teledyne DALSA board, a Sapera server, and the ports on it. Open reads and logs the
 * board's data and makes or reuses one port object per requested port. start_connection and then
 * wait_connection run each port's connection thread and read the port ids. ScanCamera then gives
 * each connected master port its acquisition objects. The server handle is shared through an
 * atomic, and PortConnect and PortDisconnect hand it to a port's raw transport. Close frees the
 * ports' Sapera objects but keeps the port objects for the next Open.
 */
#include "clhs/grabbers/dalsa/Cdalsa_grabber.h"

#include "common/number.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace qvr::clhs {

using namespace sapera;

namespace {

// Open-flag bit for a slave open, which Open refuses.
constexpr std::uint32_t kSlaveOpen = 0x100;
// Upper limit on ports per board; a larger count in the open flags is cut down to this.
constexpr int kMaxPorts = 4;

// A decimal text read as an integer, as far as it goes ("1234x" is 1234).
std::int32_t decimal_of(const char* text) {
    // scan_int reads base-10 digits with an optional sign and reports how many characters it used.
    const NumberScan n = scan_int(std::string_view(text), 10);
    // Text with no leading number, such as "x12", gives 0.
    if (n.used == 0) {
        return 0;
    }
    // The magnitude is capped at 0x7FFFFFFF before the sign is applied, so the result always fits
    // an int32.
    const auto magnitude = static_cast<std::int64_t>(std::min<std::uint64_t>(n.value, 0x7FFFFFFF));
    return static_cast<std::int32_t>(n.negative ? -magnitude : magnitude);
}

} // namespace

Cdalsa_grabber::Cdalsa_grabber(int grabber_index_, qvr::Waits& waits)
    : CCLHS_grabber(grabber_index_, "Cdalsa_grabber"), waits_(waits) {}

Cdalsa_grabber::~Cdalsa_grabber() {
    // If Close refuses because the grabber is still in use, the ports are still freed by the loop
    // below.
    Close();
    // The ports go while the board they refer to is still whole.
    for (int i = 0; i < port_count(); ++i) {
        // The check covers slots where port() gives null; static_cast keeps a null as null.
        if (Cdalsa_grabber_port* p = dalsa_port(i)) {
            p->Free_Port();
        }
    }
    delete_ports();
}

Cdalsa_grabber_port* Cdalsa_grabber::dalsa_port(int index) const {
    // The downcast holds because Open only ever adds Cdalsa_grabber_port objects.
    return static_cast<Cdalsa_grabber_port*>(port(index));
}

SapServerHandle Cdalsa_grabber::server_handle() {
    SapServerHandle h = m_server.load();
    // A failed lookup in Open leaves the handle null, so it is looked up again here, but only
    // while the grabber is open.
    if (h == nullptr && opened_) {
        h = SapManager::GetServerHandle(server_index);
        m_server.store(h);
    }
    return h;
}

ErrorWord Cdalsa_grabber::Open(int n, std::uint32_t f) {
    static const char* const kOp = "Cdalsa_grabber::Open";
    // A second Open does not reconfigure anything, even if it asks for a different server or port
    // count.
    if (opened_) {
        writelog(LOG_INFO, "Cdalsa_grabber::Open: grabber already opened return");
        return QVR_NOERROR;
    }
    // Checked before the ports are counted, so flags such as 0x106 are refused, not opened with 6
    // ports.
    if ((f & kSlaveOpen) != 0) {
        writelog(LOG_ERROR,
                 "Cdalsa_grabber::Open: slave open not allowed with Dalsa grabber return NOTINIT");
        return QVR_ERROR_DRIVER_NOTINIT;
    }
    // The runtime is bound at its first use; without it the board cannot be
    // reached, which the caller learns here instead of at every later call.
    if (runtime() == nullptr) {
        writelog(LOG_ERROR, "Cdalsa_grabber::Open: Sapera runtime not available: %s",
                 runtime_problem().c_str());
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    // Example: flags 0x205 give 5 ports, which is logged and cut to 4, and open_flags_high 0x200.
    const int ports = static_cast<int>(f & 0xFF);
    if (ports > kMaxPorts) {
        writelog(LOG_ERROR, "%s: %d ports asked, the board has at most %d", kOp, ports, kMaxPorts);
    }
    number_of_ports = std::min(ports, kMaxPorts);
    server_index = n;
    open_flags_high = f & ~0xFFu;
    // The manager calls below do not depend on this handle, so Open goes on even when it is null.
    m_server.store(SapManager::GetServerHandle(n));
    if (m_server.load() == nullptr) {
        // Asked for again when a port needs it.
        writelog(LOG_ERROR, "%s: At %d no server handle, status 0x%x", kOp, n,
                 SapManager::GetLastStatus());
    }
    m_acq_count = SapManager::GetResourceCount(n, SAP_RESOURCE_ACQ);
    m_cam_count = SapManager::GetResourceCount(n, SAP_RESOURCE_ACQDEVICE);
    writelog(LOG_INFO, "%s: At %d Server m_acq_count %d m_cam_count %d", kOp, n, m_acq_count,
             m_cam_count);

    char text[200] = {};
    SapManager::GetServerSerialNumber(n, text, sizeof text);
    // Forces a terminator whatever the runtime wrote, so logging and decimal_of never read past
    // the array.
    text[sizeof text - 1] = '\0';
    writelog(LOG_INFO, "%s: At %d Server Serialnumber %s", kOp, n, text);
    // A serial number that is not a decimal number is stored as 0.
    serial_number = decimal_of(text);

    char lanes[200] = {};
    SapManager::ReadDeviceInfoValue(n, "Video Lanes", lanes, sizeof lanes);
    lanes[sizeof lanes - 1] = '\0';
    writelog(LOG_INFO, "%s: At %d ServerInfo 'Video Lanes': %s", kOp, n, lanes);
    writelog(LOG_INFO, "%s: CommandTimeout: %d", kOp, SapManager::GetCommandTimeout());

    SapPcieRequest query;
    // The same request block and output word serve both PCIe queries, and each result is only
    // logged.
    std::uint32_t value = 0;
    query.request = SAP_REQ_PCIE_LANES;
    if (SapManager::InternalCommand(n, SAP_CTRL_DEVICE_PARAMETER, &query, sizeof query, &value,
                                    sizeof value)) {
        writelog(LOG_INFO, "%s: DevicePciLanes           %d", kOp, static_cast<int>(value));
    } else {
        writelog(LOG_ERROR, "%s: CORHW_USER_DEVICE_PRM_GET_PCIE_BUS_NB_LANES Error status 0x%x",
                 kOp, SapManager::GetLastStatus());
    }
    query.request = SAP_REQ_PCIE_GENERATION;
    if (SapManager::InternalCommand(n, SAP_CTRL_DEVICE_PARAMETER, &query, sizeof query, &value,
                                    sizeof value)) {
        writelog(LOG_INFO, "%s: DevicePciGeneration   Gen%d", kOp, static_cast<int>(value));
    } else {
        writelog(LOG_ERROR,
                 "%s: CORHW_USER_DEVICE_PRM_GET_PCIE_BUS_BIT_TRANSFER_RATE Error status 0x%x", kOp,
                 SapManager::GetLastStatus());
    }

    // Init_Port: the ports of an earlier open are kept when their number fits.
    if (port_count() != number_of_ports) {
        delete_ports();
        for (int i = 0; i < number_of_ports; ++i) {
            add_port(std::make_unique<Cdalsa_grabber_port>(i, *this, waits_));
        }
    }
    for (int i = 0; i < number_of_ports; ++i) {
        Cdalsa_grabber_port* p = dalsa_port(i);
        p->set_log(log_object);
        std::snprintf(p->port_name, sizeof p->port_name, "port[%d.%d]", grabber_index, i);
        // Each Open gives every port a new mutex, including reused ports.
        p->m_Port_Mutex = platform::Mutex::create();
        p->writelog(LOG_INFO, "Cdalsa_grabber_port::Init_Port: %s m_Port_Mutex: 0x%x", p->port_name,
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&p->m_Port_Mutex)));
    }
    // Set last, so server_handle and PortConnect refuse until the ports are fully set up.
    opened_ = true;
    return QVR_NOERROR;
}

ErrorWord Cdalsa_grabber::Close() {
    if (!opened_) {
        return QVR_NOERROR;
    }
    // A nonzero result from check_use_count stops the close, with ports untouched and opened_
    // still true.
    if (const ErrorWord e = check_use_count("Cdalsa_grabber::Close: use_count %d return error")) {
        return e;
    }
    for (int i = 0; i < port_count(); ++i) {
        dalsa_port(i)->Free_Port();
    }
    writelog(LOG_INFO, "Cdalsa_grabber::Close: Free_Port() return %d", 0);
    // The Sapera manager stays open: the device-control object closes it.
    m_server.store(nullptr);
    opened_ = false;
    return QVR_NOERROR;
}

ErrorWord Cdalsa_grabber::ScanCamera() {
    static const char* const kOp = "Cdalsa_grabber::ScanCamera";
    // Bounded by both counts, so it stays in range even if the port list and number_of_ports
    // differ.
    for (int i = 0; i < number_of_ports && i < port_count(); ++i) {
        Cdalsa_grabber_port* p = dalsa_port(i);
        if (LinkState_Connected(i) == 0) {
            writelog(LOG_INFO, "%s: Port %d not connected", kOp, i);
            continue;
        }
        // Only the camera's master port gets Sapera objects.
        if (p->port_id != 0) {
            writelog(LOG_INFO, "%s: port[%d] setup_Acq() failed", kOp, i);
            continue;
        }
        // setup_AcqDevice needs the acquisition object, so a failure here skips the rest for this
        // port.
        if (p->setup_Acq() != QVR_NOERROR) {
            writelog(LOG_ERROR, "%s: port[%d] setup_Acq() failed", kOp, i);
            continue;
        }
        if (p->setup_AcqDevice() != QVR_NOERROR) {
            writelog(LOG_ERROR, "%s: port[%d] setup_AcqDevice() failed", kOp, i);
        }
        // Runs even when setup_AcqDevice failed.
        p->setup_acquire();
    }
    return QVR_NOERROR;
}

void Cdalsa_grabber::start_connection() {
    writelog(LOG_INFO, "Cdalsa_grabber::start_connection: start port threads");
    for (int i = 0; i < port_count(); ++i) {
        Cdalsa_grabber_port* p = dalsa_port(i);
        // Only logs threads that start; a port whose thread does not start is still joined in
        // wait_connection.
        if (p->start_connection_thread()) {
            p->writelog(LOG_INFO,
                        "Cdalsa_grabber_port::Start_connection_thread: %s connect thread created",
                        p->port_name);
        }
    }
}

void Cdalsa_grabber::wait_connection() {
    for (int i = 0; i < port_count(); ++i) {
        Cdalsa_grabber_port* p = dalsa_port(i);
        p->writelog(LOG_INFO,
                    "Cdalsa_grabber_port::Wait_connection_thread: %s wait for connect thread",
                    p->port_name);
        // Blocks without limit, so a connection thread that never ends stalls wait_connection.
        p->join_connection_thread(platform::kWaitInfinite);
        p->writelog(LOG_INFO,
                    "Cdalsa_grabber_port::Wait_connection_thread: %s wait for thread done",
                    p->port_name);
    }
    // The link states and port ids are read only after every connection thread has finished.
    for (int j = 0; j < port_count(); ++j) {
        Cdalsa_grabber_port* p = dalsa_port(j);
        if (LinkState_Connected(j) == 0) {
            writelog(LOG_INFO, "Cdalsa_grabber::wait_connection: port[%d.%d] not connected",
                     grabber_index, j);
            continue;
        }
        writelog(LOG_INFO, "Cdalsa_grabber::wait_connection: port[%d.%d] connected read port_id",
                 grabber_index, j);
        // ScanCamera later uses the port_id read here to pick the master port.
        const ErrorWord e = p->read_port_id();
        if (e == QVR_NOERROR) {
            writelog(LOG_INFO, "Cdalsa_grabber::wait_connection: port[%d.%d] port_id is %d",
                     grabber_index, j, p->port_id);
        } else {
            writelog(LOG_ERROR,
                     "Cdalsa_grabber::wait_connection: port[%d.%d] read port_id failed %d",
                     grabber_index, j, static_cast<int>(e));
        }
    }
}

SapStatus Cdalsa_grabber::PortConnect(int index) {
    Cdalsa_grabber_port* p = dalsa_port(index);
    // Also refuses after Close, so a closed board's transport is never touched.
    if (p == nullptr || !opened_) {
        return SAP_STATUS_INVALID_PARAMETER;
    }
    // server_handle may query the runtime again if Open got no handle.
    return p->PortConnect(server_handle(), index);
}

SapStatus Cdalsa_grabber::PortDisconnect(int index) {
    Cdalsa_grabber_port* p = dalsa_port(index);
    if (p == nullptr || !opened_) {
        return SAP_STATUS_INVALID_PARAMETER;
    }
    return p->PortDisconnect(server_handle(), index);
}

} // namespace qvr::clhs
