#include "clhs/discovery/vendor_backends.h"

#include <cstring>

#include "clhs/grabbers/clhs_grabber.h"
#include "clhs/grabbers/dalsa/Cdalsa_grabber.h"
#include "clhs/grabbers/dalsa/sapera.h"
#include "platform/library.h"

namespace qvr::clhs {
namespace {

// The machine through platform/, the vendors through their back-ends. Every
// grabber object handed in was made by create_grabber, so its vendor class is
// known from the object itself. The Silicon Software and KAYA back-ends are
// not part of this build yet: their runtimes read as missing, so discovery
// skips those vendors with its log line.
class Cvendor_backends final : public Cclhs_backends {
public:
    explicit Cvendor_backends(Waits& waits) : waits_(waits) {}

    std::vector<platform::PciDevice> pci_devices() override { return platform::pci_devices(); }
    platform::ServiceState service_state(const std::string& name) override {
        return platform::service_state(name);
    }
    platform::SettingsStore settings_store() override { return platform::SettingsStore(); }

    void create_loaders(Cclhs_log*) override {}
    void free_loaders() override {}

    ErrorWord siso_load(bool) override { return QVR_ERROR_DRIVER_NODRIVER; }
    void siso_log_versions() override {}
    std::string siso_runtime_version() override { return {}; }
    std::string siso_find_applet(int) override { return {}; }

    ErrorWord kaya_load() override { return QVR_ERROR_DRIVER_NODRIVER; }
    void kaya_log_versions() override {}
    int kaya_scan(std::vector<std::int64_t>*) override { return 0; }
    bool kaya_check_clhs(int, std::int64_t) override { return false; }
    std::string kaya_grabber_name(int) override { return {}; }

    bool dalsa_library_loads(const char* name) override {
        platform::LibraryHandle h = platform::load_library(name);
        if (h == nullptr)
            return false;
        platform::free_library(h);
        return true;
    }
    bool sap_open() override { return sapera::SapManager::Open(); }
    SaperaVersion sap_version() override {
        ::SapVersionInfo info{};
        sapera::SapManager::GetVersionInfo(&info);
        return {info.major, info.minor, info.revision};
    }
    int sap_server_count() override { return sapera::SapManager::GetServerCount(); }
    std::string sap_server_name(int server) override {
        char name[31] = {};
        sapera::SapManager::GetServerName(server, name, 30);
        return name;
    }
    std::string sap_server_serial(int server) override {
        char text[201] = {};
        sapera::SapManager::GetServerSerialNumber(server, text, 200);
        return text;
    }
    std::string sap_device_info(int server, const char* name) override {
        char value[201] = {};
        sapera::SapManager::ReadDeviceInfoValue(server, name, value, 200);
        return value;
    }
    int sap_resource_count(const std::string& server_name, int type) override {
        return sapera::SapManager::GetResourceCount(server_name.c_str(), type);
    }
    void sap_close() override { sapera::SapManager::Close(); }

    std::unique_ptr<CCLHS_grabber> create_grabber(GrabberVendor vendor, int grabber_index,
                                                  Cclhs_log* log) override {
        std::unique_ptr<CCLHS_grabber> g;
        switch (vendor) {
        case GrabberVendor::Dalsa:
            g = std::make_unique<Cdalsa_grabber>(grabber_index, waits_);
            break;
        default:
            break;
        }
        if (g != nullptr)
            g->set_log(log);
        return g;
    }
    ErrorWord open_grabber(CCLHS_grabber& grabber, int board_number, int open_flags,
                           const std::string&) override {
        if (auto* d = dynamic_cast<Cdalsa_grabber*>(&grabber))
            return d->Open(board_number, static_cast<std::uint32_t>(open_flags));
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    std::int32_t grabber_serial(CCLHS_grabber& grabber) override {
        if (auto* d = dynamic_cast<Cdalsa_grabber*>(&grabber))
            return d->serial_number;
        return 0;
    }
    ErrorWord start_connection(CCLHS_grabber& grabber) override {
        if (auto* d = dynamic_cast<Cdalsa_grabber*>(&grabber)) {
            d->start_connection();
            return QVR_NOERROR;
        }
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    ErrorWord wait_connection(CCLHS_grabber& grabber) override {
        if (auto* d = dynamic_cast<Cdalsa_grabber*>(&grabber)) {
            d->wait_connection();
            return QVR_NOERROR;
        }
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    ErrorWord read_port_id(CCLHS_grabber& grabber, int port) override {
        CCLHS_grabber_port* p = grabber.port(port);
        return p != nullptr ? p->read_port_id() : QVR_ERROR_DRIVER_NOTINIT;
    }
    ErrorWord siso_init_master(CCLHS_grabber&, int) override { return QVR_ERROR_DRIVER_NODRIVER; }
    ErrorWord siso_init_slave(CCLHS_grabber&) override { return QVR_ERROR_DRIVER_NODRIVER; }
    ErrorWord kaya_device_scan() override { return QVR_ERROR_DRIVER_NODRIVER; }
    ErrorWord kaya_laser(CCLHS_grabber_port&, bool) override { return QVR_ERROR_DRIVER_NODRIVER; }
    ErrorWord kaya_set_camera_ports(CCLHS_grabber&, bool, int, int, const int*) override {
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    ErrorWord kaya_scan_camera(CCLHS_grabber&, bool) override { return QVR_ERROR_DRIVER_NODRIVER; }
    ErrorWord dalsa_port_connect(CCLHS_grabber& grabber, int port, bool connect) override {
        auto* d = dynamic_cast<Cdalsa_grabber*>(&grabber);
        if (d == nullptr)
            return QVR_ERROR_DRIVER_NODRIVER;
        const SapStatus status = connect ? d->PortConnect(port) : d->PortDisconnect(port);
        return status == 0 ? QVR_NOERROR : QVR_ERROR_DRIVER_IOFAILURE;
    }
    ErrorWord dalsa_scan_camera(CCLHS_grabber& grabber) override {
        auto* d = dynamic_cast<Cdalsa_grabber*>(&grabber);
        return d != nullptr ? d->ScanCamera() : QVR_ERROR_DRIVER_NODRIVER;
    }

private:
    Waits& waits_;
};

} // namespace

std::unique_ptr<Cclhs_backends> make_vendor_backends(Waits& waits) {
    return std::make_unique<Cvendor_backends>(waits);
}

} // namespace qvr::clhs
