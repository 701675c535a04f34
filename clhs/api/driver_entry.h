// The driver entries of a process: one per camera it has open, 64 in one
// table, found by the handle the caller holds.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "clhs/acquisition/buffer_entry.h"
#include "clhs/acquisition/gs_correction.h"
#include "clhs/api/param_file.h"
#include "clhs/discovery/dc_block.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace qvr::clhs {

inline constexpr int kDriverEntryCount = 64;

// Entry flag word.
inline constexpr std::uint32_t ENTRY_PORTS_ASSIGNED = 0x1; // ports assigned by this entry
inline constexpr std::uint32_t ENTRY_HWIO_CLHS = 0x2;      // a camera HW IO signal names "CLHS"
inline constexpr std::uint32_t ENTRY_NOT_AVAILABLE = 0x4;  // the device is gone

// The named event that tells every process holding camera `number` that it
// was lost or came back: "QVR_CLHS_LOST_" and the number in two digits.
inline std::string power_down_event_name(int number) {
    char name[40];
    std::snprintf(name, sizeof name, "QVR_CLHS_LOST_%02d", number);
    return name;
}

// One open camera of this process. Free while camera_number is -1 and the
// handle 0. The buffer entries join it with the buffer queue.
struct driver_entry {
    std::int32_t camera_number = -1;
    std::int32_t open_count = 0; // 0 while the first open is still running
    std::int32_t first_access = 0;
    std::int32_t tele_off = 0; // answer read mode of the command transport
    std::uint32_t aquire_flag = 0;
    std::uint32_t set_count = 0;
    std::uint32_t out_count = 0;
    char config_file_name[260] = {};
    platform::CriticalSection buffer_entry_crisec;

    std::uint32_t act_width = 0;
    std::uint32_t act_height = 0;
    std::uint32_t bits_per_pixel = 0;
    std::uint32_t pixel_type = 0;
    std::uint16_t camera_type = 0;
    std::uint16_t camera_subtype = 0;
    std::uint32_t camera_serial = 0;
    std::uint32_t sensor_width = 0;
    std::uint32_t sensor_height = 0;
    std::uint32_t bit_alignment = 0; // 0 = MSB, 1 = LSB
    std::uint32_t image_flags = 0;   // timestamp bits 0x30

    std::uint16_t double_image_mode = 0;
    std::uint16_t timestamp_mode = 0;
    // Global shutter correction state (calc_gl_par).
    Cgs_correction correction;

    std::uint32_t action_flag = 0;
    std::uint16_t roi[4] = {}; // x0 - 1, x1, y0 - 1, y1
    std::uint16_t meta_mode = 0;
    std::uint16_t meta_lines = 0; // the camera's meta data size (GET_METADATA_MODE, bytes)

    std::uint32_t initmode = 0;
    std::uint64_t handle = 0; // what the caller holds

    platform::Thread driver_thread;
    bool thread_running = false;
    platform::Event PowerDownEvent;
    platform::Event NewBufferEvent;
    platform::Event CANCEL_EV;
    platform::Event ImageReadyEvent;
    platform::Event CancelWaitEvent;
    platform::Mutex CancelMutex;
    platform::Mutex command_mutex;

    std::uint32_t timeouts[3] = {200, 3000, 200}; // command, image wait, unused (ms)
    std::uint8_t camera_description[153] = {};
    transferpar transfer{0, 0};
    grabber_port_pair camera_assignment[MAX_CAMERA_PORTS] = {
        {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
    std::uint32_t acquire_port_count = 0;
    std::uint32_t entry_flags = 0;
    std::uint16_t hwio_signal_index = 0;
    // Buffer entries and the rest of the image path (clhs/acquisition/image_queue.h).
    image_path_state image_path;

    // The entry fields the correction reads, lent for one call of it.
    gs_entry gs_view(std::string_view base_folder, Cclhs_log* log);

    // Back to free: every field to its initial value, handles closed, the
    // correction's buffers freed.
    void reset();
};

class DriverEntryTable {
public:
    DriverEntryTable() = default;
    DriverEntryTable(const DriverEntryTable&) = delete;
    DriverEntryTable& operator=(const DriverEntryTable&) = delete;

    // Frees every entry.
    void clear();
    // The first entry (in index order) holding `handle`, looked up under the
    // lock; none for handle 0, which no open camera has.
    driver_entry* find(std::uint64_t handle);
    // The first free entry, or none; the caller holds the lock.
    driver_entry* first_free();

    driver_entry& at(int index) { return entries_[static_cast<std::size_t>(index)]; }
    // driver_entry_crisec: lookups, allocation and release of entries.
    platform::CriticalSection& lock() { return driver_entry_crisec_; }

private:
    platform::CriticalSection driver_entry_crisec_;
    std::array<driver_entry, kDriverEntryCount> entries_;
};

} // namespace qvr::clhs
