// A machine in the test process for the open and close of cameras: Silicon
// Software boards (by PCI id) whose ports reach simulated Camera Link HS
// cameras (camera_port.h), behind the back-ends interface of the
// device-control object. Discovery, configuration and port assignment of the
// library run on it as on a real machine; the cameras answer the bootstrap
// registers and every telegram of the open.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "clhs/discovery/Cclhs_backends.h"
#include "tests/clhs/api/camera_port.h"

namespace qvr::test {

class CameraMachine final : public clhs::Cclhs_backends {
public:
    struct Board {
        std::unique_ptr<SharedCamera> camera; // cabled to the first ports
        int ports = 2;
        int opens = 0;
        ErrorWord open_result = QVR_NOERROR;
        CameraGrabber* grabber = nullptr; // the object of the last open
    };

    // A board with `ports` ports whose ports 0.. reach camera ports 0.. of a
    // camera made from `config`.
    Board& add_board(sim::CameraConfig config, int ports = 2);
    Board& board(int index) { return *boards_.at(static_cast<std::size_t>(index)); }

    std::vector<platform::PciDevice> pci_devices() override;
    platform::ServiceState service_state(const std::string&) override {
        return platform::ServiceState::Stopped;
    }
    platform::SettingsStore settings_store() override { return platform::SettingsStore(); }
    void create_loaders(clhs::Cclhs_log*) override {}
    void free_loaders() override {}
    ErrorWord siso_load(bool) override { return QVR_NOERROR; }
    void siso_log_versions() override {}
    std::string siso_runtime_version() override { return "test machine"; }
    std::string siso_find_applet(int) override { return "Acq_DualCLHSx1AreaRAW"; }
    ErrorWord kaya_load() override { return QVR_ERROR_DRIVER_NODRIVER; }
    void kaya_log_versions() override {}
    int kaya_scan(std::vector<std::int64_t>*) override { return 0; }
    bool kaya_check_clhs(int, std::int64_t) override { return false; }
    std::string kaya_grabber_name(int) override { return {}; }
    bool dalsa_library_loads(const char*) override { return false; }
    bool sap_open() override { return false; }
    clhs::SaperaVersion sap_version() override { return {}; }
    int sap_server_count() override { return 0; }
    std::string sap_server_name(int) override { return {}; }
    std::string sap_server_serial(int) override { return {}; }
    std::string sap_device_info(int, const char*) override { return {}; }
    int sap_resource_count(const std::string&, int) override { return 0; }
    void sap_close() override {}

    std::unique_ptr<clhs::CCLHS_grabber> create_grabber(clhs::GrabberVendor vendor, int grabber,
                                                        clhs::Cclhs_log* log) override;
    ErrorWord open_grabber(clhs::CCLHS_grabber& grabber, int board_number, int open_flags,
                           const std::string& applet) override;
    std::int32_t grabber_serial(clhs::CCLHS_grabber& grabber) override;
    ErrorWord start_connection(clhs::CCLHS_grabber&) override { return QVR_NOERROR; }
    ErrorWord wait_connection(clhs::CCLHS_grabber& grabber) override;
    ErrorWord read_port_id(clhs::CCLHS_grabber& grabber, int port) override;
    ErrorWord siso_init_master(clhs::CCLHS_grabber&, int) override { return QVR_NOERROR; }
    ErrorWord siso_init_slave(clhs::CCLHS_grabber&) override { return QVR_NOERROR; }
    ErrorWord kaya_device_scan() override { return QVR_ERROR_DRIVER_NODRIVER; }
    ErrorWord kaya_laser(clhs::CCLHS_grabber_port&, bool) override {
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    ErrorWord kaya_set_camera_ports(clhs::CCLHS_grabber&, bool, int, int, const int*) override {
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    ErrorWord kaya_scan_camera(clhs::CCLHS_grabber&, bool) override {
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    ErrorWord dalsa_port_connect(clhs::CCLHS_grabber&, int, bool) override {
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    ErrorWord dalsa_scan_camera(clhs::CCLHS_grabber&) override { return QVR_ERROR_DRIVER_NODRIVER; }

private:
    std::vector<std::unique_ptr<Board>> boards_;
};

} // namespace qvr::test
