// An in-process machine for the discovery tests: PCI boards of the three
// vendors with their ports, Camera Link HS cameras with bootstrap registers,
// a configuration list and hotplug, and cables between them. Grabbers and
// ports are real subclasses of the grabber bases, so the link wait and
// register access of the bases run; everything vendor-specific is recorded
// as a line in `calls`. Time is a made-up clock (ManualWaits): a link trains
// for its camera's link_up_ms of that clock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clhs/discovery/Cclhs_backends.h"
#include "clhs/grabbers/clhs_grabber.h"
#include "tests/support/manual_waits.h"

namespace qvr::test {

// A configuration list entry using camera ports 0..n-1 with one lane each.
std::uint64_t config_entry(int ports);

struct FakeCamera {
    std::string vendor = "QVR";
    std::string model = "qvr.test CLHS";
    std::string serial = "30000001";
    int avail_ports = 1;
    std::vector<int> port_ids; // per camera port; empty: camera port k answers k
    std::array<std::uint64_t, 32> configs{};
    int num_configs = -1; // -1: the non-zero entries
    int actual = 0;
    int next = 0;
    std::uint32_t lldevice_id = 0;
    std::uint32_t width = 2048, height = 2048, bits_per_pixel = 16;
    std::uint32_t link_up_ms = 50;
    std::uint32_t slave_link_extra_ms =
        0; // after a hotplug, camera ports 1.. train this much longer

    bool plugged = true;
    bool ignore_next = false;              // NEXT_DEVICE_CONFIG writes are acknowledged and dropped
    std::set<std::uint64_t> failing_reads; // addresses whose reads fail
    int failing_reads_left = -1;           // -1: always; else that many failures
    int hotplugs = 0;
    std::array<std::uint32_t, 8> link_up_at{}; // clock tick from which camera port k is up
};

struct FakeBoard {
    clhs::GrabberVendor vendor = clhs::GrabberVendor::Siso;
    std::uint16_t device = 0x752;
    bool pci_problem = false;
    int ports = 2;
    int number = 0; // the vendor's board number (SISO position, KAYA scan index, DALSA server)
    std::int32_t serial = 51001;
    std::string name = "Komodo CLHS"; // KAYA device name / DALSA server name
    bool kaya_clhs = true;            // the KAYA CLHS check
    std::string video_lanes;          // DALSA; empty: the port count
    int acq_resources = -1;           // DALSA; -1: 2 x ports
    int required_ports = 1;           // "Single" applet boards: 2
    ErrorWord open_result = 0;
    bool refuse_second_open = false; // KAYA: only one process opens it
    // Cables: camera and camera port at the other end of each board port.
    std::array<FakeCamera*, 4> camera{};
    std::array<int, 4> camera_port{-1, -1, -1, -1};
    // Opens by process tag.
    std::map<int, int> opens;
    std::array<bool, 4> laser_off{};
};

class FakeMachine {
public:
    ManualWaits waits;
    std::vector<std::unique_ptr<FakeBoard>> boards;
    std::vector<std::unique_ptr<FakeCamera>> cameras;
    std::vector<platform::PciDevice> extra_pci; // devices that are not boards, in front
    platform::ServiceState siso_service = platform::ServiceState::Stopped;
    std::string settings_file;

    FakeBoard& add_board(clhs::GrabberVendor vendor, int number, int ports = -1);
    FakeCamera& add_camera(const std::string& serial, int camera_ports,
                           std::vector<std::uint64_t> configs, int actual = 0);
    void cable(FakeCamera& camera, int camera_port, FakeBoard& board, int board_port);
    void unplug_cable(FakeBoard& board, int board_port);

    std::vector<platform::PciDevice> pci() const;
    bool link_up(const FakeBoard& board, int port) const;
    FakeBoard* board_of(clhs::GrabberVendor vendor, int number);
};

class FakeBackends final : public clhs::Cclhs_backends {
public:
    FakeBackends(FakeMachine& machine, int process = 1) : machine_(machine), process_(process) {}

    // Runtime state the tests switch.
    ErrorWord siso_fg = 0, siso_sgc = 0, kaya_runtime = 0;
    bool sapera = true;
    std::vector<std::string> calls;
    bool called(const std::string& line) const;
    int count_calls(const std::string& prefix) const;

    std::vector<platform::PciDevice> pci_devices() override;
    platform::ServiceState service_state(const std::string& name) override;
    platform::SettingsStore settings_store() override;
    void create_loaders(clhs::Cclhs_log* log) override;
    void free_loaders() override;
    ErrorWord siso_load(bool with_genicam) override;
    void siso_log_versions() override;
    std::string siso_runtime_version() override { return "5.7.0"; }
    std::string siso_find_applet(int board_number) override;
    ErrorWord kaya_load() override;
    void kaya_log_versions() override;
    int kaya_scan(std::vector<std::int64_t>* product_ids) override;
    bool kaya_check_clhs(int device, std::int64_t product_id) override;
    std::string kaya_grabber_name(int device) override;
    bool dalsa_library_loads(const char* name) override;
    bool sap_open() override;
    clhs::SaperaVersion sap_version() override { return {8, 70, 0}; }
    int sap_server_count() override;
    std::string sap_server_name(int server) override;
    std::string sap_server_serial(int server) override;
    std::string sap_device_info(int server, const char* name) override;
    int sap_resource_count(const std::string& server_name, int type) override;
    void sap_close() override;
    std::unique_ptr<clhs::CCLHS_grabber>
    create_grabber(clhs::GrabberVendor vendor, int grabber_index, clhs::Cclhs_log* log) override;
    ErrorWord open_grabber(clhs::CCLHS_grabber& grabber, int board_number, int open_flags,
                           const std::string& applet) override;
    std::int32_t grabber_serial(clhs::CCLHS_grabber& grabber) override;
    ErrorWord start_connection(clhs::CCLHS_grabber& grabber) override;
    ErrorWord wait_connection(clhs::CCLHS_grabber& grabber) override;
    ErrorWord read_port_id(clhs::CCLHS_grabber& grabber, int port) override;
    ErrorWord siso_init_master(clhs::CCLHS_grabber& grabber, int init_flags) override;
    ErrorWord siso_init_slave(clhs::CCLHS_grabber& grabber) override;
    ErrorWord kaya_device_scan() override;
    ErrorWord kaya_laser(clhs::CCLHS_grabber_port& port, bool on) override;
    ErrorWord kaya_set_camera_ports(clhs::CCLHS_grabber& grabber, bool merged, int camera,
                                    int count, const int* ports) override;
    ErrorWord kaya_scan_camera(clhs::CCLHS_grabber& grabber, bool merged) override;
    ErrorWord dalsa_port_connect(clhs::CCLHS_grabber& grabber, int port, bool connect) override;
    ErrorWord dalsa_scan_camera(clhs::CCLHS_grabber& grabber) override;

private:
    void call(const char* format, ...) __attribute__((format(printf, 2, 3)));
    std::vector<FakeBoard*> of_vendor(clhs::GrabberVendor vendor) const;

    FakeMachine& machine_;
    int process_;
    bool sap_open_ = false;
};

} // namespace qvr::test
