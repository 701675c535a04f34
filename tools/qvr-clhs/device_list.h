// `qvr-clhs list`: the grabbers, their ports and the cameras on them, as the
// device-control block shared by every process of jov_clhs records them.
//
// The list is read from one copy of the block, so it shows one moment even
// while another process works on the block. The process that creates the
// block (the first to load the library, with no manager running) also runs
// the discovery an open would run, so the camera numbers shown are the ones
// `info`, `telegram` and `grab` take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clhs/discovery/Cqvr_clhs_dc.h"
#include "clhs/discovery/dc_block.h"

namespace qvr::clhs_tool {

struct PortEntry {
    int index = 0;
    std::uint32_t flags = 0;
    int camera = -1;  // camera number of the camera using the port, -1 = none
    int port_id = -1; // the camera's port behind it, -1 = not connected
};

struct GrabberEntry {
    int index = 0; // record index in the block
    std::uint32_t type = 0;
    std::string vendor;
    std::string name;
    std::optional<std::uint32_t> serial; // once the board was opened
    int board_number = 0;
    std::vector<PortEntry> ports;
};

struct CameraPort {
    int grabber = -1;
    int port = -1;
};

struct CameraEntry {
    int record = 0;  // camera record index
    int number = -1; // camera number for applications, -1 = none yet
    std::string vendor, model, serial;
    std::uint32_t flags = 0;
    int user_process = 0;
    int connected_ports = 0;
    int acquire_ports = 0;
    std::vector<CameraPort> ports; // by camera port id
    int available_ports = 0;
    int actual_config = -1;        // index into the configuration list
    int selected_config = -1;      // -1 = none
    std::vector<int> config_ports; // ports of each configuration of the list, 0 = empty place
    std::uint32_t sensor_width = 0, sensor_height = 0, bits_per_pixel = 0;
};

struct DeviceList {
    std::uint32_t block_flags = 0;
    bool cameras_valid = false; // a master holds the block or ports were assigned
    std::vector<GrabberEntry> grabbers;
    std::vector<CameraEntry> cameras;
};

// The vendor of a grabber type ("Silicon Software", "KAYA", "Teledyne DALSA").
std::string grabber_vendor(std::uint32_t type);
// Names of the port flags set in `flags` ("present", "enabled", ...).
std::vector<std::string> port_flag_names(std::uint32_t flags);

DeviceList collect_devices(const clhs::dc_block& block);

std::string format_devices_text(const DeviceList& list);
std::string format_devices_json(const DeviceList& list);

// Opens the process's device-control object, runs discovery when this
// process created the block, copies the block and closes the object again.
// A block that stays busy (discovery in another process) for `busy_wait_ms`
// gives 0x8033200B; no block 0xA0332007.
std::uint32_t read_devices(clhs::Cqvr_clhs_dc& dc, DeviceList* list,
                           std::uint32_t busy_wait_ms = 5000);

} // namespace qvr::clhs_tool
