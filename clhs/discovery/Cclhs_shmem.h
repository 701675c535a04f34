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
// drive grabbers through their vendor back-ends; until those exist, these
// operations answer kDcNotAvailable and log that at level 1.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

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

class Cclhs_shmem final : public Cqvr_clhs_dc {
public:
    // `general_bits` is the library's option word (set_driver_flags ORs into
    // it); `waits` paces the settle pause of close.
    Cclhs_shmem(std::atomic<std::uint32_t>& general_bits, Waits& waits = real_waits());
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

    ErrorWord open_slave_grabber(int grabber, int port);
    ErrorWord close_slave_grabber(int grabber);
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
    void writelog(std::uint32_t level, const char* format, ...) const
        __attribute__((format(printf, 3, 4)));
    ErrorWord not_available(const char* operation) const;
    std::atomic_ref<std::uint32_t> open_count_ref() const;
    std::atomic_ref<std::uint32_t> flags_ref() const;
    bool flag_set(std::uint32_t bits) const;
    // The port record a camera entry names, or none when it is unset or out of range.
    grabber_port_struct* assigned_port(const camera_struct& camera, int entry) const;
    bool tables_readable() const; // a master holds the block, or ports were assigned
    void recompute_acquire_ports(camera_struct& camera) const;
    void unmap(bool release_grabbers);

    platform::SharedMemory mapping_;
    dc_block* block_ = nullptr;
    // Loaders of the vendor runtimes come with their back-ends.
    // Grabber objects of this process (owned) and their ports (borrowed).
    std::array<std::unique_ptr<CCLHS_grabber>, MAX_GRABBER_NUM> grabber_;
    std::array<std::array<CCLHS_grabber_port*, MAX_GRABBER_PORTS>, MAX_GRABBER_NUM> port_{};
    int master_ = 0;
    int instance_open_count_ = 0;
    std::uint32_t log_mask_ = 1;
    Cclhs_log* log_ = nullptr;

    std::atomic<std::uint32_t>& general_bits_;
    Waits& waits_;
};

} // namespace qvr::clhs
