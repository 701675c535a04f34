/*
 * Lends the correction a view of an entry's fields, returns entries to their free state, and looks
 * entries up in the table. find and clear hold driver_entry_crisec; first_free relies on its
 * caller holding it. reset frees the correction's buffers first, through a view built from the
 * very fields it then clears.
 */
#include "clhs/api/driver_entry.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace qvr::clhs {

// The sizes, serial, ROI and modes are copied, but action_flag is passed by pointer so the
// correction can change the entry's own field. A free entry's camera number of -1 becomes log id
// 0.
gs_entry driver_entry::gs_view(std::string_view base_folder, Cclhs_log* log) {
    gs_entry view;
    view.action_flag = &action_flag;
    view.act_width = act_width;
    view.act_height = act_height;
    view.serial = camera_serial;
    view.roi_x0 = roi[0];
    view.roi_x1 = roi[1];
    view.roi_y0 = roi[2];
    view.roi_y1 = roi[3];
    view.double_image_mode = double_image_mode;
    view.timestamp_mode = timestamp_mode;
    view.base_folder = base_folder;
    view.log = log;
    view.log_id = static_cast<std::uint16_t>(camera_number >= 0 ? camera_number : 0);
    return view;
}

void driver_entry::reset() {
    // This runs first, while the fields the view copies still hold the camera's values; the view
    // gets no base folder and no log.
    correction.grabber_action_free(gs_view({}, nullptr));
    camera_number = -1;
    open_count = 0;
    first_access = 0;
    tele_off = 0;
    aquire_flag = 0;
    set_count = 0;
    out_count = 0;
    std::memset(config_file_name, 0, sizeof config_file_name);
    act_width = act_height = bits_per_pixel = pixel_type = 0;
    camera_type = camera_subtype = 0;
    camera_serial = sensor_width = sensor_height = bit_alignment = image_flags = 0;
    double_image_mode = timestamp_mode = 0;
    action_flag = 0;
    std::memset(roi, 0, sizeof roi);
    meta_mode = meta_lines = 0;
    initmode = 0;
    handle = 0;
    // A driver thread that still runs is told to end before it is waited for
    // (it ends at its next look at the running flag).
    if (driver_thread.valid()) {
        // The flag is cleared before NewBufferEvent is set, so a thread woken by the event finds
        // it already false.
        std::atomic_ref<bool>(thread_running).store(false);
        if (NewBufferEvent.valid())
            NewBufferEvent.set();
    }
    driver_thread = platform::Thread();
    thread_running = false;
    PowerDownEvent.close();
    NewBufferEvent.close();
    CANCEL_EV.close();
    ImageReadyEvent.close();
    CancelWaitEvent.close();
    CancelMutex.close();
    command_mutex.close();
    // These match the field initialisers: 200 ms for commands, 3000 ms for the image wait, 200 ms
    // for the third.
    timeouts[0] = 200;
    timeouts[1] = 3000;
    timeouts[2] = 200;
    std::memset(camera_description, 0, sizeof camera_description);
    transfer = {0, 0};
    for (grabber_port_pair& pair : camera_assignment)
        pair = {-1, -1};
    acquire_port_count = 0;
    entry_flags = 0;
    hwio_signal_index = 0;
    image_path.reset();
}

void DriverEntryTable::clear() {
    std::lock_guard<platform::CriticalSection> hold(driver_entry_crisec_);
    for (driver_entry& e : entries_)
        e.reset();
}

driver_entry* DriverEntryTable::find(std::uint64_t handle) {
    // Handle 0 returns before the lock is taken, since every free entry holds it.
    if (handle == 0)
        return nullptr;
    std::lock_guard<platform::CriticalSection> hold(driver_entry_crisec_);
    for (driver_entry& e : entries_)
        if (e.handle == handle)
            return &e;
    return nullptr;
}

// There is no lock here; the caller holds lock(), so two opens cannot claim the same entry.
driver_entry* DriverEntryTable::first_free() {
    for (driver_entry& e : entries_)
        if (e.handle == 0)
            return &e;
    return nullptr;
}

} // namespace qvr::clhs
