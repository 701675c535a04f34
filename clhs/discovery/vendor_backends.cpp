#include "clhs/discovery/vendor_backends.h"

#include "clhs/grabbers/clhs_grabber.h"

namespace qvr::clhs {
namespace {

// The machine part. The vendor runtimes are not part of this build yet: every
// runtime reads as missing, so discovery skips each vendor with its log line.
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
    bool dalsa_library_loads(const char*) override { return false; }
    bool sap_open() override { return false; }
    SaperaVersion sap_version() override { return {}; }
    int sap_server_count() override { return 0; }
    std::string sap_server_name(int) override { return {}; }
    std::string sap_server_serial(int) override { return {}; }
    std::string sap_device_info(int, const char*) override { return {}; }
    int sap_resource_count(const std::string&, int) override { return 0; }
    void sap_close() override {}

    std::unique_ptr<CCLHS_grabber> create_grabber(GrabberVendor, int, Cclhs_log*) override {
        return nullptr;
    }
    ErrorWord open_grabber(CCLHS_grabber&, int, int, const std::string&) override {
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    std::int32_t grabber_serial(CCLHS_grabber&) override { return 0; }
    ErrorWord start_connection(CCLHS_grabber&) override { return QVR_ERROR_DRIVER_NODRIVER; }
    ErrorWord wait_connection(CCLHS_grabber&) override { return QVR_ERROR_DRIVER_NODRIVER; }
    ErrorWord read_port_id(CCLHS_grabber&, int) override { return QVR_ERROR_DRIVER_NODRIVER; }
    ErrorWord siso_init_master(CCLHS_grabber&, int) override { return QVR_ERROR_DRIVER_NODRIVER; }
    ErrorWord siso_init_slave(CCLHS_grabber&) override { return QVR_ERROR_DRIVER_NODRIVER; }
    ErrorWord kaya_device_scan() override { return QVR_ERROR_DRIVER_NODRIVER; }
    ErrorWord kaya_laser(CCLHS_grabber_port&, bool) override { return QVR_ERROR_DRIVER_NODRIVER; }
    ErrorWord kaya_set_camera_ports(CCLHS_grabber&, bool, int, int, const int*) override {
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    ErrorWord kaya_scan_camera(CCLHS_grabber&, bool) override { return QVR_ERROR_DRIVER_NODRIVER; }
    ErrorWord dalsa_port_connect(CCLHS_grabber&, int, bool) override {
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    ErrorWord dalsa_scan_camera(CCLHS_grabber&) override { return QVR_ERROR_DRIVER_NODRIVER; }

private:
    [[maybe_unused]] Waits& waits_;
};

} // namespace

std::unique_ptr<Cclhs_backends> make_vendor_backends(Waits& waits) {
    return std::make_unique<Cvendor_backends>(waits);
}

} // namespace qvr::clhs
