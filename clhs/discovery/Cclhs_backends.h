// What the device-control object reaches outside the shared block: the
// machine (PCI devices, the state of a system service, the settings store),
// the vendor runtimes (loading, the Silicon Software and KAYA loaders' board
// look-ups, the Sapera manager) and the vendor-specific operations of the
// grabber objects (open, connection threads, GenICam set-up, KAYA laser, port
// set-up and camera scan, the DALSA raw-port connect and camera scan).
//
// Discovery, configuration and port assignment are written once, against this
// interface. The library hands in the implementation that calls the vendor
// back-ends (vendor_backends.h); tests hand in one that drives grabbers of
// their own. Every grabber object passed in was made by create_grabber of the
// same object, so an implementation may cast it to its own class.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/qvr_error.h"
#include "platform/pci.h"
#include "platform/service.h"
#include "platform/settings.h"

namespace qvr::clhs {

class CCLHS_grabber;
class CCLHS_grabber_port;
class Cclhs_log;

enum class GrabberVendor { None, Siso, Kaya, Dalsa };

// The back-end of a grabber record's type (the masks 0x00F, 0x0F0, 0xF00).
GrabberVendor grabber_vendor(std::uint32_t grabber_type);

struct SaperaVersion {
    int major = 0;
    int minor = 0;
    int revision = 0;
};

class Cclhs_backends {
public:
    virtual ~Cclhs_backends() = default;

    // ---- the machine
    virtual std::vector<platform::PciDevice> pci_devices() = 0;
    virtual platform::ServiceState service_state(const std::string& name) = 0;
    // The settings store of the current user (the KAYA runtime's log keys).
    virtual platform::SettingsStore settings_store() = 0;

    // ---- runtime loaders: made by the device-control object's open (they
    // load nothing yet), freed with their libraries by its close.
    virtual void create_loaders(Cclhs_log* log) = 0;
    virtual void free_loaders() = 0;

    // Silicon Software: fglib5 alone, or with siso_genicam (both needed to
    // open a board). 0, 0x80332006 (missing) or 0xA0332007 (entry point).
    virtual ErrorWord siso_load(bool with_genicam) = 0;
    virtual void siso_log_versions() = 0;
    virtual std::string siso_runtime_version() = 0;
    // The runtime's applet file for a board (its applet lookup).
    virtual std::string siso_find_applet(int board_number) = 0;

    // KAYA.
    virtual ErrorWord kaya_load() = 0;
    virtual void kaya_log_versions() = 0;
    // The runtime's device scan: the device count, and product ids where the
    // scan gives them (KY_DeviceScan when offered, else KYFG_Scan twice).
    virtual int kaya_scan(std::vector<std::int64_t>* product_ids) = 0;
    virtual bool kaya_check_clhs(int device, std::int64_t product_id) = 0;
    virtual std::string kaya_grabber_name(int device) = 0;

    // Teledyne DALSA: whether a Sapera library loads (it is freed again),
    // and the Sapera manager calls of grabber discovery.
    virtual bool dalsa_library_loads(const char* name) = 0;
    virtual bool sap_open() = 0;
    virtual SaperaVersion sap_version() = 0;
    virtual int sap_server_count() = 0;
    virtual std::string sap_server_name(int server) = 0;
    virtual std::string sap_server_serial(int server) = 0;
    virtual std::string sap_device_info(int server, const char* name) = 0;
    virtual int sap_resource_count(const std::string& server_name, int type) = 0;
    virtual void sap_close() = 0;

    // ---- grabber objects
    // A closed grabber object of that vendor for record `grabber_index`, with
    // the log attached and, where the vendor has one, the loader.
    virtual std::unique_ptr<CCLHS_grabber> create_grabber(GrabberVendor vendor, int grabber_index,
                                                          Cclhs_log* log) = 0;
    // Opens it (board number, open flags; the applet only for Silicon Software).
    virtual ErrorWord open_grabber(CCLHS_grabber& grabber, int board_number, int open_flags,
                                   const std::string& applet) = 0;
    virtual std::int32_t grabber_serial(CCLHS_grabber& grabber) = 0;
    virtual ErrorWord start_connection(CCLHS_grabber& grabber) = 0;
    virtual ErrorWord wait_connection(CCLHS_grabber& grabber) = 0;
    // Reads SBRM_PORT_ID of one port into the port object.
    virtual ErrorWord read_port_id(CCLHS_grabber& grabber, int port) = 0;

    // Silicon Software: the GenICam part as master (init flags; 1 forces a
    // physical-layer reset) or as slave.
    virtual ErrorWord siso_init_master(CCLHS_grabber& grabber, int init_flags) = 0;
    virtual ErrorWord siso_init_slave(CCLHS_grabber& grabber) = 0;

    // KAYA.
    virtual ErrorWord kaya_device_scan() = 0;
    virtual ErrorWord kaya_laser(CCLHS_grabber_port& port, bool on) = 0;
    virtual ErrorWord kaya_set_camera_ports(CCLHS_grabber& grabber, bool merged, int camera,
                                            int count, const int* ports) = 0;
    virtual ErrorWord kaya_scan_camera(CCLHS_grabber& grabber, bool merged) = 0;

    // Teledyne DALSA: the raw register transport of a port around the boot
    // register reads, and the camera scan.
    virtual ErrorWord dalsa_port_connect(CCLHS_grabber& grabber, int port, bool connect) = 0;
    virtual ErrorWord dalsa_scan_camera(CCLHS_grabber& grabber) = 0;
};

} // namespace qvr::clhs
