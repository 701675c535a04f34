/*
 * Implements Cclhs_backends for the running machine. PCI devices, service states and settings pass
 * straight to platform/, and vendor calls go either to the Silicon Software and Kaya runtime
 * loaders this object owns or to the static Sapera manager calls. The loaders exist only between
 * create_loaders and free_loaders. Every Siso and Kaya call checks for its loader and answers
 * QVR_ERROR_DRIVER_NODRIVER, an empty string, 0 or false without one. Later calls find a grabber's
 * vendor class through dynamic_cast, so a grabber of another class gets the no-driver answer.
 */
#include "clhs/discovery/vendor_backends.h"

#include <cstring>

#include "clhs/grabbers/clhs_grabber.h"
#include "clhs/grabbers/dalsa/Cdalsa_grabber.h"
#include "clhs/grabbers/dalsa/sapera.h"
#include "clhs/grabbers/kaya/Ckaya_grabber.h"
#include "clhs/grabbers/kaya/Ckaya_lib.h"
#include "clhs/grabbers/siso/Csiso_grabber.h"
#include "clhs/grabbers/siso/Csiso_lib.h"
#include "platform/library.h"

namespace qvr::clhs {
namespace {

// The machine through platform/, the vendors through their back-ends. Every
// grabber object handed in was made by create_grabber, so its vendor class is
// known from the object itself.
class Cvendor_backends final : public Cclhs_backends {
public:
    // Only a reference is held, so waits must outlive this object and every grabber made from it.
    explicit Cvendor_backends(Waits& waits) : waits_(waits) {}

    // These three forward unchanged to platform/ and hold no state here.
    std::vector<platform::PciDevice> pci_devices() override { return platform::pci_devices(); }
    platform::ServiceState service_state(const std::string& name) override {
        return platform::service_state(name);
    }
    platform::SettingsStore settings_store() override { return platform::SettingsStore(); }

    // Each loader is created only if missing, so a second call keeps the libraries already loaded.
    // The log is set only when a loader is created, so a later call with another log does not
    // change it.
    void create_loaders(Cclhs_log* log) override {
        if (siso_ == nullptr) {
            siso_ = std::make_unique<Csiso_lib>(waits_);
            siso_->set_log(log);
        }
        if (kaya_ == nullptr) {
            kaya_ = std::make_unique<Ckaya_lib>();
            kaya_->set_log(log);
        }
    }
    // Both Siso libraries are freed before the loader is destroyed. Once the pointers are reset, a
    // second call does nothing.
    void free_loaders() override {
        if (siso_ != nullptr) {
            siso_->FreeLib_fg();
            siso_->FreeLib_sgc();
            siso_.reset();
        }
        if (kaya_ != nullptr) {
            kaya_->FreeLib_fg();
            kaya_.reset();
        }
    }

    // The frame grabber library is loaded first. The GenICam one is loaded only when asked for and
    // only if the first load succeeded, so the result is the first failure.
    ErrorWord siso_load(bool with_genicam) override {
        if (siso_ == nullptr)
            return QVR_ERROR_DRIVER_NODRIVER;
        ErrorWord err = siso_->LoadLib_fg();
        if (err == QVR_NOERROR && with_genicam)
            err = siso_->LoadLib_sgc();
        return err;
    }
    void siso_log_versions() override {
        if (siso_ != nullptr)
            siso_->log_file_versions();
    }
    std::string siso_runtime_version() override {
        // A missing loader and a null version text both give an empty string.
        const char* v = siso_ != nullptr ? siso_->runtime_version() : nullptr;
        return v != nullptr ? v : "";
    }
    std::string siso_find_applet(int board_number) override {
        // The path buffer holds 259 characters plus the terminator. A non-zero result or a missing
        // loader gives an empty string.
        char applet[260] = {};
        if (siso_ == nullptr || siso_->find_applet(board_number, applet, sizeof applet) != 0)
            return {};
        return applet;
    }

    ErrorWord kaya_load() override {
        return kaya_ != nullptr ? kaya_->LoadLib_fg() : QVR_ERROR_DRIVER_NODRIVER;
    }
    void kaya_log_versions() override {
        if (kaya_ != nullptr)
            kaya_->log_file_versions();
    }
    int kaya_scan(std::vector<std::int64_t>* product_ids) override {
        std::vector<std::uint32_t> pids;
        // A negative scan result, including the -1 used when there is no loader, counts as 0
        // devices. The ids replace the vector's contents and are widened to 64 bits; without a
        // loader the vector ends up empty.
        const int n = kaya_ != nullptr ? kaya_->scan_devices(&pids) : -1;
        product_ids->assign(pids.begin(), pids.end());
        return n < 0 ? 0 : n;
    }
    bool kaya_check_clhs(int device, std::int64_t product_id) override {
        // The ids came from kaya_scan as 32-bit values, so the narrowing cast gives them back
        // unchanged.
        return kaya_ != nullptr &&
               kaya_->Check_CLHS(device, static_cast<std::uint32_t>(product_id)) != 0;
    }
    std::string kaya_grabber_name(int device) override {
        // Zero-filled so the name is empty when there is no loader or nothing was written. At most
        // 40 characters fit.
        char name[41] = {};
        if (kaya_ != nullptr)
            kaya_->Get_Grabber_Name(device, name, sizeof name);
        return name;
    }

    // Only probes whether the library can be loaded; the handle is freed at once.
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
        // The length passed is one less than the buffer, so the zeroed last byte always ends the
        // string. The same holds for the two buffers below.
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

    // Dalsa grabbers need no loader. Siso and Kaya grabbers are not made without their loader, and
    // other vendors get none. The log is set only on a grabber that was made.
    std::unique_ptr<CCLHS_grabber> create_grabber(GrabberVendor vendor, int grabber_index,
                                                  Cclhs_log* log) override {
        std::unique_ptr<CCLHS_grabber> g;
        switch (vendor) {
        case GrabberVendor::Siso:
            if (siso_ != nullptr)
                g = std::make_unique<Csiso_grabber>(grabber_index, siso_.get(), waits_);
            break;
        case GrabberVendor::Kaya:
            if (kaya_ != nullptr)
                g = std::make_unique<Ckaya_grabber>(grabber_index, kaya_.get(), KayaMutexTimes{},
                                                    waits_);
            break;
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
    // Dispatches on the concrete class. Siso also receives the applet path, while Kaya and Dalsa
    // take the flags as unsigned.
    ErrorWord open_grabber(CCLHS_grabber& grabber, int board_number, int open_flags,
                           const std::string& applet) override {
        if (auto* s = dynamic_cast<Csiso_grabber*>(&grabber))
            return s->Open(board_number, open_flags, applet.c_str());
        if (auto* k = dynamic_cast<Ckaya_grabber*>(&grabber))
            return k->Open(board_number, static_cast<std::uint32_t>(open_flags));
        if (auto* d = dynamic_cast<Cdalsa_grabber*>(&grabber))
            return d->Open(board_number, static_cast<std::uint32_t>(open_flags));
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    // A grabber of none of the three classes reports serial 0.
    std::int32_t grabber_serial(CCLHS_grabber& grabber) override {
        if (auto* s = dynamic_cast<Csiso_grabber*>(&grabber))
            return s->serial_number;
        if (auto* k = dynamic_cast<Ckaya_grabber*>(&grabber))
            return k->serial_number;
        if (auto* d = dynamic_cast<Cdalsa_grabber*>(&grabber))
            return d->serial_number;
        return 0;
    }
    ErrorWord start_connection(CCLHS_grabber& grabber) override {
        if (auto* s = dynamic_cast<Csiso_grabber*>(&grabber))
            return s->start_connection();
        if (auto* k = dynamic_cast<Ckaya_grabber*>(&grabber))
            return k->start_connection();
        // Dalsa's call gives no result here, so success is reported whatever happened. The same
        // holds in wait_connection.
        if (auto* d = dynamic_cast<Cdalsa_grabber*>(&grabber)) {
            d->start_connection();
            return QVR_NOERROR;
        }
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    ErrorWord wait_connection(CCLHS_grabber& grabber) override {
        if (auto* s = dynamic_cast<Csiso_grabber*>(&grabber))
            return s->wait_connection();
        if (auto* k = dynamic_cast<Ckaya_grabber*>(&grabber))
            return k->wait_connection();
        if (auto* d = dynamic_cast<Cdalsa_grabber*>(&grabber)) {
            d->wait_connection();
            return QVR_NOERROR;
        }
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    // Kaya ports are reached through kaya_port, the others through the board's generic port list.
    // A missing port reports NOTINIT.
    ErrorWord read_port_id(CCLHS_grabber& grabber, int port) override {
        if (auto* k = dynamic_cast<Ckaya_grabber*>(&grabber))
            return k->kaya_port(port) != nullptr ? k->kaya_port(port)->read_port_id()
                                                 : QVR_ERROR_DRIVER_NOTINIT;
        CCLHS_grabber_port* p = grabber.port(port);
        return p != nullptr ? p->read_port_id() : QVR_ERROR_DRIVER_NOTINIT;
    }
    ErrorWord siso_init_master(CCLHS_grabber& grabber, int init_flags) override {
        auto* s = dynamic_cast<Csiso_grabber*>(&grabber);
        return s != nullptr ? s->SgcInitMaster(static_cast<unsigned>(init_flags))
                            : QVR_ERROR_DRIVER_NODRIVER;
    }
    ErrorWord siso_init_slave(CCLHS_grabber& grabber) override {
        auto* s = dynamic_cast<Csiso_grabber*>(&grabber);
        return s != nullptr ? s->SgcInitSlave() : QVR_ERROR_DRIVER_NODRIVER;
    }
    // Without the loader or its scan function there is nothing to rescan, and that counts as
    // success. The device count the scan writes is dropped.
    ErrorWord kaya_device_scan() override {
        if (kaya_ == nullptr || kaya_->KY_DeviceScan == nullptr)
            return QVR_NOERROR;
        int count = 0;
        kaya_->KY_DeviceScan(&count);
        return QVR_NOERROR;
    }
    // Laser control works only on Kaya ports; any other port gets NODRIVER.
    ErrorWord kaya_laser(CCLHS_grabber_port& port, bool on) override {
        auto* k = dynamic_cast<Ckaya_grabber_port*>(&port);
        if (k == nullptr)
            return QVR_ERROR_DRIVER_NODRIVER;
        return on ? k->laser_on() : k->laser_off();
    }
    // merged chooses the merged-port layout for the camera, otherwise single ports. ports points
    // to count entries.
    ErrorWord kaya_set_camera_ports(CCLHS_grabber& grabber, bool merged, int camera, int count,
                                    const int* ports) override {
        auto* k = dynamic_cast<Ckaya_grabber*>(&grabber);
        if (k == nullptr)
            return QVR_ERROR_DRIVER_NODRIVER;
        return merged ? k->set_camera_merged_ports(camera, count, ports)
                      : k->set_camera_single_ports(camera, count, ports);
    }
    ErrorWord kaya_scan_camera(CCLHS_grabber& grabber, bool merged) override {
        auto* k = dynamic_cast<Ckaya_grabber*>(&grabber);
        if (k == nullptr)
            return QVR_ERROR_DRIVER_NODRIVER;
        return merged ? k->scan_camera_merged() : k->scan_camera_linear();
    }
    // A Sapera status of 0 is success; any other status becomes an I/O failure.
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
    // The Siso and Kaya grabbers made here keep raw pointers to these loaders, so the loaders must
    // outlive the grabbers.
    Waits& waits_;
    std::unique_ptr<Csiso_lib> siso_;
    std::unique_ptr<Ckaya_lib> kaya_;
};

} // namespace

// The object is returned only through the Cclhs_backends interface.
std::unique_ptr<Cclhs_backends> make_vendor_backends(Waits& waits) {
    return std::make_unique<Cvendor_backends>(waits);
}

} // namespace qvr::clhs
