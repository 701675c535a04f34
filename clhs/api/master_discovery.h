// The discovery the master of the device-control block runs before cameras
// can be opened: grabbers, cameras, the configuration choice and
// configuration of each camera, and the camera scan of the back-ends that
// need one. Written against the Cqvr_clhs_dc interface alone, so that the
// open of the library and the manager process qvr_clhs_mgr (which reaches the
// device-control object through the export Get_CLHS_dc) run the same steps.
#pragma once

#include <cstdint>

#include "clhs/discovery/Cqvr_clhs_dc.h"
#include "clhs/discovery/dc_block.h"
#include "common/qvr_error.h"

namespace qvr::clhs {

struct DiscoveryRun {
    ErrorWord grabber_result = QVR_NOERROR; // find_clhs_grabber
    ErrorWord camera_result = QVR_NOERROR;  // find_clhs_camera
    int grabbers = 0;
    int ports = 0;
    int masters = 0;
    int configured = 0;                    // cameras config_clhs_camera ran for
    ErrorWord config_result = QVR_NOERROR; // the last config_clhs_camera failure
    ErrorWord count_result = QVR_NOERROR;  // cameracount: decides whether cameras can be opened
    int cameras = 0;
};

// With `find_grabbers` false the grabber records stay as they are (a second
// discovery of a process that found them before). `on_configured(camera,
// word)` hears the result of each camera's configuration.
template <typename F>
DiscoveryRun run_master_discovery(Cqvr_clhs_dc& dc, bool find_grabbers, F&& on_configured) {
    DiscoveryRun run;
    if (find_grabbers)
        run.grabber_result = dc.find_clhs_grabber();
    dc.grabbercount(&run.grabbers);
    dc.portcount(&run.ports);
    if (run.grabber_result == QVR_NOERROR) {
        run.camera_result = dc.find_clhs_camera();
        dc.mastercount(&run.masters);
        for (int c = 0; c < MAX_CAMERA_NUM; ++c) {
            const grabber_port_struct* master = dc.get_camera_port(c, 0);
            if (master == nullptr)
                continue;
            // A camera configured before carries its record in its LL device id.
            if (master->LLDeviceID != 0)
                dc.config_lldevice_select(c);
            else
                dc.config_autoselect(c);
            const ErrorWord err = dc.config_clhs_camera(c);
            on_configured(c, err);
            ++run.configured;
            if (err != QVR_NOERROR)
                run.config_result = err;
        }
    }
    // The tables are built: readers in other processes may count them now.
    dc.clear_block_flags(DC_FLAG_TABLES_BUILDING);
    run.count_result = dc.cameracount(&run.cameras);
    if (run.count_result == QVR_NOERROR && run.cameras > 0)
        dc.scan_camera();
    return run;
}

inline DiscoveryRun run_master_discovery(Cqvr_clhs_dc& dc, bool find_grabbers = true) {
    return run_master_discovery(dc, find_grabbers, [](int, ErrorWord) {});
}

} // namespace qvr::clhs
