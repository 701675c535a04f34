// Layout of the device-control block "QVR_CLHS_DC_MEM": what every process
// that loads the library knows about grabbers, their ports and the cameras on
// them. One block per machine user, created by the first process (the master)
// and read by the others. Little-endian as the machine; texts are
// zero-terminated 8-bit strings in fixed fields.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvr::clhs {

inline constexpr const char* kDcBlockName = "QVR_CLHS_DC_MEM";
inline constexpr std::size_t kDcBlockSize = 36752;

inline constexpr int MAX_GRABBER_NUM = 16;
inline constexpr int MAX_GRABBER_PORTS = 4; // port records per grabber record
inline constexpr int MAX_CAMERA_PORTS = 4;  // ports of one camera
inline constexpr int MAX_CAMERA_NUM = 64;
inline constexpr int MAX_CAMERA_CONFIGS = 32;

// Port flags (port record `flags`).
inline constexpr std::uint32_t DC_GRABBER_PORT_FLAG_PRESENT = 0x001;
inline constexpr std::uint32_t DC_GRABBER_PORT_FLAG_ENABLE = 0x002;
inline constexpr std::uint32_t DC_GRABBER_PORT_FLAG_CONNECTED = 0x004;
inline constexpr std::uint32_t DC_GRABBER_PORT_FLAG_MASTER = 0x008;
inline constexpr std::uint32_t DC_GRABBER_PORT_FLAG_ASSIGNED = 0x010;
inline constexpr std::uint32_t DC_GRABBER_PORT_FLAG_USED = 0x020;
inline constexpr std::uint32_t DC_GRABBER_PORT_FLAG_LOCKED = 0x040;
inline constexpr std::uint32_t DC_GRABBER_PORT_FLAG_SINGLE = 0x080;
inline constexpr std::uint32_t DC_GRABBER_PORT_FLAG_SAME_GRABBER = 0x100;

// Camera flags (`cam_flags`).
inline constexpr std::uint32_t CAMERA_USED_FROM_APP = 0x01;
inline constexpr std::uint32_t CAMERA_PORTS_COPIED = 0x02; // ports copied into a driver entry
inline constexpr std::uint32_t CAMERA_LOST = 0x04;
inline constexpr std::uint32_t CAMERA_MASTER_LOST = 0x10;
inline constexpr std::uint32_t CAMERA_SLAVE_LOST = 0x20;

// Block flags (`dc_flags`).
inline constexpr std::uint32_t DC_FLAG_MASTER = 0x01;            // a master holds the block
inline constexpr std::uint32_t DC_FLAG_GRABBER_DISCOVERY = 0x02; // find_clhs_grabber runs
inline constexpr std::uint32_t DC_FLAG_CAMERA_DISCOVERY = 0x04;  // find_clhs_camera runs
inline constexpr std::uint32_t DC_FLAG_CAMERA_CONFIG = 0x08;     // config_clhs_camera runs
inline constexpr std::uint32_t DC_FLAG_PORTS_ASSIGNED = 0x10;    // assign_camera_ports ran
// Set when the master creates the block, cleared when its first discovery has
// ended (or it leaves): until then the camera tables are not yet worth reading.
inline constexpr std::uint32_t DC_FLAG_TABLES_BUILDING = 0x20;
// While any of these is set the camera tables are being written: readers in
// other processes wait for them to clear.
inline constexpr std::uint32_t DC_FLAGS_TABLES_CHANGING =
    DC_FLAG_TABLES_BUILDING | DC_FLAG_GRABBER_DISCOVERY | DC_FLAG_CAMERA_DISCOVERY |
    DC_FLAG_CAMERA_CONFIG;
inline constexpr std::uint32_t DC_FLAG_LAST_CAMERA_CLOSED = 0x200; // set by Close_Cam on request

// Grabber types (`grabber_type`; 0 = record free) and the back-end masks.
inline constexpr std::uint32_t GRABBER_SISO_AF2 = 1;
inline constexpr std::uint32_t GRABBER_SISO_VF2 = 2;
inline constexpr std::uint32_t GRABBER_KAYA = 16;
inline constexpr std::uint32_t GRABBER_KAYA_II = 32;
inline constexpr std::uint32_t GRABBER_DALSA = 256;
inline constexpr std::uint32_t GRABBER_DALSA_OPEN_FAILED = 2048;
inline constexpr std::uint32_t GRABBER_MASK_SISO = 0x00F;
inline constexpr std::uint32_t GRABBER_MASK_KAYA = 0x0F0;
inline constexpr std::uint32_t GRABBER_MASK_DALSA = 0xF00;

// No camera number / no configuration.
inline constexpr std::int32_t kNoQvrNumber = 0xFFFF;
inline constexpr std::int32_t kNoConfig = 0xFFFF;

struct grabber_port_pair {
    std::int32_t grabber; // -1 = none
    std::int32_t port;    // -1 = none
};

// One port of a grabber board and what its camera's bootstrap registers said.
struct grabber_port_struct {
    std::uint32_t flags;
    std::int32_t port_index;
    std::int32_t grabber_index;
    std::uint32_t LLDeviceID; // 0 = not configured
    std::int32_t port_id;     // 0 = the camera's master port
    std::int32_t reserved;
    char vendor[64];
    char model[64];
    char serial[64];          // decimal text
    std::int32_t avail_ports; // the rest: master port only
    std::int32_t num_configs;
    std::int32_t actual_config;
    std::int32_t next_config;
    std::uint64_t config_list[MAX_CAMERA_CONFIGS]; // host order; 0 = no configuration
};

struct grabber_struct {
    grabber_port_struct port[MAX_GRABBER_PORTS];
    char name[40]; // board name, then "  SNr.:%10d" once opened
    std::uint32_t grabber_type;
    std::int32_t port_num;
    std::int32_t board_number; // the vendor's index to open the board with
    std::int32_t reserved;
};

struct camera_struct {
    std::uint32_t cam_flags;
    std::int32_t qvr_number; // kNoQvrNumber = none
    std::int32_t camera_index;
    std::int32_t user_process_id;
    std::int32_t selected_config; // kNoConfig = none
    std::int32_t connected_ports;
    std::int32_t acquire_ports;
    std::uint32_t sensor_width;
    std::uint32_t sensor_height;
    std::uint32_t bits_per_pixel;
    grabber_port_pair grabber_port_assign[MAX_CAMERA_PORTS]; // entry k: the port with port_id k
};

struct dc_header {
    std::uint32_t open_count;
    std::uint32_t dc_flags;
    std::int32_t master_process_id;
    std::uint32_t reserved;
};

struct dc_block {
    dc_header header;
    grabber_struct grabber[MAX_GRABBER_NUM];
    camera_struct camera[MAX_CAMERA_NUM];
};

static_assert(sizeof(grabber_port_struct) == 488);
static_assert(offsetof(grabber_port_struct, vendor) == 24);
static_assert(offsetof(grabber_port_struct, model) == 88);
static_assert(offsetof(grabber_port_struct, serial) == 152);
static_assert(offsetof(grabber_port_struct, avail_ports) == 216);
static_assert(offsetof(grabber_port_struct, next_config) == 228);
static_assert(offsetof(grabber_port_struct, config_list) == 232);
static_assert(sizeof(grabber_struct) == 2008);
static_assert(offsetof(grabber_struct, name) == 1952);
static_assert(offsetof(grabber_struct, grabber_type) == 1992);
static_assert(offsetof(grabber_struct, port_num) == 1996);
static_assert(offsetof(grabber_struct, board_number) == 2000);
static_assert(sizeof(camera_struct) == 72);
static_assert(offsetof(camera_struct, selected_config) == 16);
static_assert(offsetof(camera_struct, sensor_width) == 28);
static_assert(offsetof(camera_struct, bits_per_pixel) == 36);
static_assert(offsetof(camera_struct, grabber_port_assign) == 40);
static_assert(sizeof(dc_header) == 16);
static_assert(offsetof(dc_block, grabber) == 16);
static_assert(offsetof(dc_block, camera) == 32144);
static_assert(sizeof(dc_block) == kDcBlockSize);

} // namespace qvr::clhs
