// Handing the master role of the device-control block to the manager process
// qvr_clhs_mgr: an opening process that would be master closes its
// device-control object, starts the manager, waits until the manager says it
// is ready (its named event) and attaches again as a slave.
//
// Where the program is looked for, in this order: the folder "../bin" beside
// the folder of the loaded library (build/lib/libjov_clhs.so finds
// build/bin/qvr_clhs_mgr), the library's own folder, then the folders of PATH.
// The manager goes to the background by itself: the process started here ends
// at once, and the manager is nobody's child.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/waits.h"

namespace qvr::clhs {

class ClhsLibrary;

inline constexpr const char* kManagerProgram = "qvr_clhs_mgr";
// Created by the manager when grabbers and cameras are discovered.
inline constexpr const char* kManagerReadyEvent = "QVR_show_clhs_mgr";
inline constexpr int kManagerReadyPolls = 12;
inline constexpr std::uint32_t kManagerPollMs = 500;
inline constexpr std::uint32_t kManagerSettleMs = 1000;
// How long the started process may take to put the manager into the background.
inline constexpr std::uint32_t kManagerDetachMs = 5000;

// The paths tried for the program, in order: `library_folder`/../bin,
// `library_folder`, then each folder of `path_list` (':'-separated, empty
// entries skipped).
std::vector<std::string> manager_candidates(const std::string& library_folder,
                                            const std::string& path_list);

struct ManagerStart {
    bool started = false;    // the program ran and went to the background
    int pid = -1;            // of the started process
    bool ready_seen = false; // the ready event was found
    int polls = 0;           // polls made for it
};

// Starts the manager (the first candidate that exists) and waits for its ready
// event: up to 12 polls 500 ms apart, then 1000 ms more. Logs each step with
// the texts of Open_Cam_Ext.
ManagerStart start_manager(ClhsLibrary& library);

// The folder of the loaded library, or of the program when the frame is not
// part of a loaded library.
std::string library_folder(const ClhsLibrary& library);

} // namespace qvr::clhs
