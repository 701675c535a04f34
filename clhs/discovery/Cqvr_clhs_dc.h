// The device-control interface: one object per process (the library's
// Cclhs_shmem, handed out by the export Get_CLHS_dc) through which all access
// to the shared device-control block goes. The order of the virtual
// operations is part of the interface: tools in the same process call them
// through the table, so new operations go at the end.
#pragma once

#include <cstdint>

#include "clhs/discovery/dc_block.h"
#include "common/qvr_error.h"

namespace qvr::clhs {

class Cqvr_clhs_dc {
public:
    virtual ~Cqvr_clhs_dc() = default;

    virtual ErrorWord open() = 0;
    virtual ErrorWord close() = 0;
    virtual int get_open_count() = 0;       // -1 without a block
    virtual int decrement_open_count() = 0; // -1 without a block
    virtual int is_master() = 0;
    virtual int get_instance_open_count() = 0;
    virtual ErrorWord grabbercount(int* count) = 0;
    virtual ErrorWord get_grabber_ports(int grabber, int* nports) = 0;
    virtual ErrorWord get_grabber_name(int grabber, char* buffer, int length) = 0;
    virtual ErrorWord get_port_flags(int grabber, int port, int* flags) = 0;
    virtual ErrorWord portcount(int* count) = 0;
    virtual ErrorWord mastercount(int* count) = 0;
    virtual ErrorWord cameracount(int* count) = 0;
    virtual std::uint32_t set_driver_flags(std::uint32_t bits) = 0;
    virtual std::uint32_t set_block_flags(std::uint32_t bits) = 0;
    virtual std::uint32_t clear_block_flags(std::uint32_t bits) = 0;
    virtual ErrorWord get_camera_info(int camera, int what, char* buffer, int length) = 0;
    virtual ErrorWord get_camera_bootreg(grabber_port_struct* port) = 0;
    virtual ErrorWord check_port_connection(int grabber, int port, int* connected) = 0;
    virtual ErrorWord enable_port(int grabber, int port, int on) = 0;
    virtual ErrorWord find_clhs_grabber(int vendor_mask) = 0;
    virtual ErrorWord find_clhs_grabber() = 0;
    virtual ErrorWord reset_clhs_camera() = 0;
    virtual ErrorWord find_clhs_camera(int mode) = 0;
    virtual ErrorWord find_clhs_camera() = 0;
    virtual ErrorWord assign_camera_ports(int camera) = 0;
    virtual ErrorWord release_camera_ports(int count, const grabber_port_pair* pairs) = 0;
    virtual ErrorWord config_autoselect(int camera) = 0; // -1 = all
    virtual ErrorWord config_autoselect() = 0;
    virtual ErrorWord config_lldevice_select(int camera) = 0;
    virtual ErrorWord config_lldevice_select() = 0;
    virtual ErrorWord config_clhs_camera(int camera) = 0;
    virtual ErrorWord config_clhs_camera() = 0;
    virtual ErrorWord scan_camera() = 0;
    // The next two answer a configuration number, or 0xA0332001 / 0xA0332007.
    virtual std::uint32_t get_actual_config(int camera) = 0;
    virtual std::uint32_t get_selected_config(int camera) = 0;
    virtual ErrorWord set_selected_config(int camera, int config) = 0;
    virtual camera_struct* get_camera(int camera) = 0;
    virtual camera_struct* get_camera_from_qvrnumber(int number) = 0;
    virtual grabber_port_struct* get_camera_port(int camera, int n) = 0;
    // One reading of a port's link by this process's grabber object, without
    // touching the board otherwise: 1 connected, 0 not, -1 no such object
    // (another process is master, or no board at that index).
    virtual int read_port_link(int grabber, int port) = 0;
};

} // namespace qvr::clhs
