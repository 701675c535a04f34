// The device-control object of one process: the life cycle of the shared
// device-control block (create or attach, master and slave roles, the
// process and instance open counts, release) and every reader and setter of
// its tables.
//
// The block has no lock. The master alone writes the grabber, port and
// assignment tables, with a busy bit of dc_flags set meanwhile; readers answer
// QVR_ERROR_DRIVER_DEVICEBUSY while it is set. The open count and the flag
// word are changed with atomic operations, since every process changes them.
//
// Grabber discovery, camera discovery, configuration and port assignment
// reach the machine and the vendor back-ends through a Cclhs_backends object:
// the library's own (vendor_backends.h) unless one is handed in.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clhs/discovery/Cclhs_backends.h"
#include "clhs/discovery/Cqvr_clhs_dc.h"
#include "clhs/discovery/dc_block.h"
#include "common/waits.h"
#include "platform/shared_memory.h"

namespace qvr::clhs {

class Cclhs_log;
class CCLHS_grabber;
class CCLHS_grabber_port;

// Error words of the device-control object.
inline constexpr ErrorWord kDcWrongValue = clhs_error(QVR_ERROR_WRONGVALUE);          // 0xA0332001
inline constexpr ErrorWord kDcNotAllowed = clhs_error(QVR_ERROR_NOT_ALLOWED);         // 0xA0332002
inline constexpr ErrorWord kDcNoMemory = clhs_error(QVR_ERROR_NOMEMORY);              // 0xA0332003
inline constexpr ErrorWord kDcNotInitialized = clhs_error(QVR_ERROR_NOT_INITIALIZED); // 0xA0332007
inline constexpr ErrorWord kDcNotAvailable = clhs_error(QVR_ERROR_NOT_AVAILABLE);     // 0xA0332013

// Option bits of `general_bits` that discovery and configuration read.
inline constexpr std::uint32_t GENERAL_SISO_NO_SINGLE = 0x00010000;
inline constexpr std::uint32_t GENERAL_SISO_APPLET_LOOKUP = 0x00020000;
inline constexpr std::uint32_t GENERAL_KAYA_OPEN_800 = 0x00080000;
inline constexpr std::uint32_t GENERAL_SHORT_LINK_WAIT = 0x00800000;
inline constexpr std::uint32_t GENERAL_KAYA_BIT24 = 0x01000000;
inline constexpr std::uint32_t GENERAL_KAYA_MERGED = 0x02000000;
inline constexpr std::uint32_t GENERAL_KAYA_OPEN_200 = 0x04000000;
inline constexpr std::uint32_t GENERAL_KAYA_NO_REGKEYS = 0x08000000;
inline constexpr std::uint32_t GENERAL_LOG_RUNTIME_VERSIONS = 0x10000000;
inline constexpr std::uint32_t GENERAL_KAYA_OPEN_400 = 0x40000000;

// Camera registers of discovery and configuration (GenCP bootstrap registers,
// big-endian in the camera).
inline constexpr std::uint64_t ABRM_GENCP_VERSION = 0x0000;
inline constexpr std::uint64_t ABRM_VENDOR = 0x0004;
inline constexpr std::uint64_t ABRM_MODEL = 0x0044;
inline constexpr std::uint64_t ABRM_DEVICE_VERSION = 0x00C4;
inline constexpr std::uint64_t ABRM_SERIAL = 0x0144;
inline constexpr std::uint64_t ABRM_MAX_RESPONSE = 0x01CC;
inline constexpr std::uint64_t SBRM_LLDEVICE_ID = 0x10000;
inline constexpr std::uint64_t SBRM_PORT_ID = 0x10004;
inline constexpr std::uint64_t SBRM_AVAIL_PORT = 0x10008;
inline constexpr std::uint64_t SBRM_ACTUAL_DEVICE_CONFIG = 0x10010;
inline constexpr std::uint64_t SBRM_NEXT_DEVICE_CONFIG = 0x10014;
inline constexpr std::uint64_t SBRM_NUM_DEVICE_CONFIG = 0x10018;
inline constexpr std::uint64_t SBRM_CONFIG_LIST = 0x1001C;
inline constexpr std::uint64_t SBRM_ACTIVATE_HOTPLUG = 0x10174;
inline constexpr std::uint64_t CAMERA_SENSOR_WIDTH = 0x10178;
inline constexpr std::uint64_t CAMERA_SENSOR_HEIGHT = 0x1017C;
inline constexpr std::uint64_t CAMERA_BITS_PER_PIXEL = 0x101A4;

// The applet the Silicon Software marathon boards are opened with.
inline constexpr const char* kSisoApplet = "Acq_DualCLHSx1AreaRAW";
inline constexpr const char* kSisoServiceName = "Siso Generic Service";

// Camera ports a configuration list entry uses, 0 for an entry of 0.
int config_ports(std::uint64_t entry);

class Cclhs_shmem final : public Cqvr_clhs_dc {
public:
    // `general_bits` is the library's option word (set_driver_flags ORs into
    // it); `waits` paces every pause of discovery and configuration and the
    // settle pause of close. The first form reaches the vendor back-ends of
    // the library, the second those handed in (borrowed).
    Cclhs_shmem(std::atomic<std::uint32_t>& general_bits, Waits& waits = real_waits());
    Cclhs_shmem(std::atomic<std::uint32_t>& general_bits, Cclhs_backends& backends,
                Waits& waits = real_waits());
    ~Cclhs_shmem() override;
    Cclhs_shmem(const Cclhs_shmem&) = delete;
    Cclhs_shmem& operator=(const Cclhs_shmem&) = delete;

    ErrorWord open() override;
    ErrorWord close() override;
    int get_open_count() override;
    int decrement_open_count() override;
    int is_master() override { return master_; }
    int get_instance_open_count() override { return instance_open_count_; }
    ErrorWord grabbercount(int* count) override;
    ErrorWord get_grabber_ports(int grabber, int* nports) override;
    ErrorWord get_grabber_name(int grabber, char* buffer, int length) override;
    ErrorWord get_port_flags(int grabber, int port, int* flags) override;
    ErrorWord portcount(int* count) override;
    ErrorWord mastercount(int* count) override;
    ErrorWord cameracount(int* count) override;
    // In a process that is not the master: waits up to `limit_ms` (through
    // the object's waits) while the master builds the camera tables; 0 when
    // they can be read, else QVR_ERROR_DRIVER_DEVICEBUSY. The master never waits.
    ErrorWord wait_for_tables(std::uint32_t limit_ms);
    std::uint32_t set_driver_flags(std::uint32_t bits) override;
    std::uint32_t set_block_flags(std::uint32_t bits) override;
    std::uint32_t clear_block_flags(std::uint32_t bits) override;
    ErrorWord get_camera_info(int camera, int what, char* buffer, int length) override;
    ErrorWord get_camera_bootreg(grabber_port_struct* port) override;
    ErrorWord check_port_connection(int grabber, int port, int* connected) override;
    ErrorWord enable_port(int grabber, int port, int on) override;
    ErrorWord find_clhs_grabber(int vendor_mask) override;
    ErrorWord find_clhs_grabber() override { return find_clhs_grabber(0xFFFF); }
    ErrorWord reset_clhs_camera() override;
    ErrorWord find_clhs_camera(int mode) override;
    ErrorWord find_clhs_camera() override { return find_clhs_camera(0); }
    ErrorWord assign_camera_ports(int camera) override;
    ErrorWord release_camera_ports(int count, const grabber_port_pair* pairs) override;
    ErrorWord config_autoselect(int camera) override;
    ErrorWord config_autoselect() override { return config_autoselect(-1); }
    ErrorWord config_lldevice_select(int camera) override;
    ErrorWord config_lldevice_select() override { return config_lldevice_select(-1); }
    ErrorWord config_clhs_camera(int camera) override;
    ErrorWord config_clhs_camera() override { return config_clhs_camera(-1); }
    ErrorWord scan_camera() override;
    std::uint32_t get_actual_config(int camera) override;
    std::uint32_t get_selected_config(int camera) override;
    ErrorWord set_selected_config(int camera, int config) override;
    camera_struct* get_camera(int camera) override;
    camera_struct* get_camera_from_qvrnumber(int number) override;
    grabber_port_struct* get_camera_port(int camera, int n) override;
    int read_port_link(int grabber, int port) override;

    ErrorWord open_slave_grabber(int grabber, int port);
    ErrorWord close_slave_grabber(int grabber);
    // Checks the "Siso Generic Service" and logs its state.
    void siso_service_state();
    // The port object of the port table; none for grabber > 15 or port > 3.
    CCLHS_grabber_port* get_grabber_port(int grabber, int port) const;
    // The grabber object of a grabber record, or none.
    CCLHS_grabber* get_grabber(int grabber) const;
    // Takes an opened grabber object for record `grabber` (replacing and
    // deleting one that was there) and enters every port it has into the port
    // table. False for an index out of range (the object is then deleted).
    bool set_grabber(int grabber, std::unique_ptr<CCLHS_grabber> object);
    // Enters one port of the record's grabber object into the port table
    // (none clears the entry); the port must belong to that object.
    void set_grabber_port(int grabber, int port, CCLHS_grabber_port* object);
    // Deletes the grabber object of a record and clears its port table entries.
    void delete_grabber(int grabber);

    // Log object (borrowed) and the level mask of this object's lines.
    void set_log(Cclhs_log* log, std::uint32_t mask);
    std::uint32_t general_bits() const { return general_bits_.load(); }
    // The mapped block, or none; for the discovery operations and tests.
    dc_block* block() const { return block_; }

private:
    void create_block(void* view);
    // Grabber discovery, per vendor; `next` is the next free record index.
    void find_siso_grabbers(const std::vector<platform::PciDevice>& devices, int& next);
    void find_kaya_grabbers(const std::vector<platform::PciDevice>& devices, int& next);
    void find_dalsa_grabbers(const std::vector<platform::PciDevice>& devices, int& next);
    void set_kaya_log_keys();
    bool record_room(int next, const char* vendor) const;
    // Camera discovery and configuration.
    bool open_record_grabber(int grabber);
    void append_serial(int grabber);
    std::string applet_for(int grabber);
    int kaya_open_flags(bool slave) const;
    void check_numbered_cameras(std::array<long long, MAX_CAMERA_NUM>& serials);
    int read_ports(int& l_num);
    void mark_lost(int camera, int replaced);
    void check_camera_identity(const std::array<long long, MAX_CAMERA_NUM>& serials);
    void reattach_lost_cameras(const std::array<long long, MAX_CAMERA_NUM>& serials);
    void find_master_ports(int& l_num, int& c_num, int& cam_done);
    void take_master_port(int camera, int grabber, int port);
    void find_slave_ports(int c_num);
    void select_config(int camera, bool from_lldevice);
    void configure_camera(int camera, ErrorWord& result);
    // Adopts a grabber object made through the back-ends for a record.
    void adopt_grabber(int grabber, std::unique_ptr<CCLHS_grabber> object, GrabberVendor vendor);
    GrabberVendor object_vendor(int grabber) const { return grabber_vendor_[grabber]; }
    void release_vendor_objects();
    void writelog(std::uint32_t level, const char* format, ...) const
        __attribute__((format(printf, 3, 4)));
    std::atomic_ref<std::uint32_t> open_count_ref() const;
    std::atomic_ref<std::uint32_t> flags_ref() const;
    bool flag_set(std::uint32_t bits) const;
    bool tables_busy() const;
    // The port record a camera entry names, or none when it is unset or out of range.
    grabber_port_struct* assigned_port(const camera_struct& camera, int entry) const;
    bool tables_readable() const; // a master holds the block, or ports were assigned
    void recompute_acquire_ports(camera_struct& camera) const;
    void unmap(bool release_grabbers);

    std::unique_ptr<Cclhs_backends> own_backends_;
    Cclhs_backends& backends_;
    bool loaders_ = false; // the back-ends' runtime loaders exist

    platform::SharedMemory mapping_;
    dc_block* block_ = nullptr;
    // Grabber objects of this process (owned) and their ports (borrowed).
    std::array<std::unique_ptr<CCLHS_grabber>, MAX_GRABBER_NUM> grabber_;
    std::array<GrabberVendor, MAX_GRABBER_NUM> grabber_vendor_{};
    // Serial number of the camera each record was made for (-1: none). The
    // master alone fills records; it keeps them here because the port record
    // a lost camera left is read over by the next camera on that port.
    std::array<long long, MAX_CAMERA_NUM> camera_serial_;
    std::array<std::array<CCLHS_grabber_port*, MAX_GRABBER_PORTS>, MAX_GRABBER_NUM> port_{};
    int master_ = 0;
    int instance_open_count_ = 0;
    std::uint32_t log_mask_ = 1;
    Cclhs_log* log_ = nullptr;

    std::atomic<std::uint32_t>& general_bits_;
    Waits& waits_;
};

} // namespace qvr::clhs
