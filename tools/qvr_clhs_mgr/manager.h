// qvr_clhs_mgr: the manager process of jov_clhs. It loads the library,
// takes the master role of the shared device-control block, discovers the
// grabbers and cameras, says it is ready through the named event
// "QVR_show_clhs_mgr" and keeps the block alive while applications open and
// close cameras as slaves. A library whose parameter file (or open mode) has
// general bit 0x200000 starts it instead of discovering in the application.
//
//   qvr_clhs_mgr [--foreground] [--rescan-interval S] [--help]
//
// Without --foreground it goes to the background at once (the starter sees
// it end with status 0). --rescan-interval S discovers the cameras again
// every S seconds while no application has a camera open (0, the default:
// only at the start). SIGTERM or SIGINT end it: the block is given back and
// the library unloaded. While it is master it also watches the links of the
// cameras that applications have open, as the master's driver thread would:
// every second each port is read, and a change counts once three more
// readings 200 ms apart agree. A lost camera gets CAMERA_LOST in its record
// and one that came back loses it; either way its PowerDownEvent
// "QVR_CLHS_LOST_nn" is set, so the applications' driver threads give their
// buffers back or take the camera up again. Its lines go to the library's
// log (jov_clhs.log), in the foreground also to standard error. Exit
// status: 0 after a stop, 1 when the library cannot be loaded or another
// process is master of the block, 64 for a wrong command line.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "clhs/api/master_discovery.h"
#include "clhs/discovery/Cqvr_clhs_dc.h"
#include "clhs/log/clhs_log.h"
#include "platform/library.h"
#include "platform/sync.h"

namespace qvr::tool {

inline constexpr int kManagerExitOk = 0;
inline constexpr int kManagerExitFailed = 1;
inline constexpr int kManagerExitUsage = 64;

struct ManagerOptions {
    bool foreground = false;
    std::uint32_t rescan_s = 0; // 0: discover only at the start
    bool help = false;
};

// kManagerExitOk, or kManagerExitUsage with a message in *error.
int parse_manager_options(const std::vector<std::string>& args, ManagerOptions* options,
                          std::string* error);
std::string manager_usage();

class ClhsManager {
public:
    // `echo`: where lines go besides the log (standard error in the
    // foreground), or none.
    ClhsManager(const ManagerOptions& options, std::ostream* echo);
    ~ClhsManager();
    ClhsManager(const ClhsManager&) = delete;
    ClhsManager& operator=(const ClhsManager&) = delete;

    // Loads the library, opens its device-control object as master and
    // discovers. kManagerExitOk, or kManagerExitFailed (logged).
    int start();
    // Creates the ready event; false when it cannot be made.
    bool announce_ready();
    // Runs until `stop_asked` says so, discovering again as the options ask.
    void serve(const std::function<bool()>& stop_asked);
    // Gives the block back and unloads the library (also the destructor's work).
    void stop();

    // Cameras with CAMERA_USED_FROM_APP in the block.
    int cameras_in_use() const;
    int discoveries() const { return discoveries_; }

private:
    void say(std::uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void discover(bool find_grabbers);
    // One round of the link watch over the cameras that applications hold.
    void watch_links();
    // The ports of `record` read once: how many have a link (*up) of how
    // many could be read (*read).
    void read_links(const clhs::camera_struct& record, int* up, int* read);

    // Records this process marked lost, by camera index.
    std::array<clhs::camera_struct*, clhs::MAX_CAMERA_NUM> marked_lost_{};
    ManagerOptions options_;
    std::ostream* echo_;
    clhs::Cclhs_log log_;
    bool log_started_ = false;
    platform::SharedLibrary library_;
    clhs::Cqvr_clhs_dc* dc_ = nullptr;
    bool dc_open_ = false;
    platform::Event ready_;
    int discoveries_ = 0;
};

// The whole program: options, background, stop handlers, start, ready, serve.
int run_manager(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace qvr::tool
