/*
 * Runs the manager process of the CLHS library. run_manager parses options, optionally detaches,
 * installs stop handlers, then drives one ClhsManager through start, announce_ready, serve and
 * stop in that order. start loads the library, takes its device-control object and must win the
 * master role; it then discovers grabbers and cameras. serve loops in 100 ms steps until a stop is
 * requested, watching the links of cameras that applications have open about once a second. It
 * rediscovers cameras at the rescan interval, but only while no camera is open. Link changes are
 * written into the shared camera records and signalled through each camera's named event.
 */
#include "tools/qvr_clhs_mgr/manager.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "clhs/api/driver_entry.h"
#include "clhs/api/manager_start.h"
#include "clhs/api/shared_info.h"
#include "common/number.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace qvr::tool {
namespace {

// Loaded by this name; the platform loader decides where it is found.
constexpr const char* kLibraryName = "jov_clhs.dll";
constexpr const char* kVersionText = "1,14,0,294";
constexpr const char* kDescription = "Manager process of the CLHS library";
// The granularity of serve: a stop request is noticed within about this many milliseconds plus any
// link rereads in progress.
constexpr std::uint32_t kServeStepMs = 100;
// Link watch: a round per second; a changed reading counts when three more,
// 200 ms apart, agree with it.
constexpr std::uint32_t kLinkWatchMs = 1000;
// A change is accepted only if all rereads agree, so a confirmed change costs at least 3 × 200 =
// 600 ms of sleeping for that camera.
constexpr int kLinkRereads = 3;
constexpr std::uint32_t kLinkRereadMs = 200;
// More than a day between two discoveries is no rescan.
constexpr std::uint64_t kMaxRescanS = 86400;

using GetDcFunction = void* (*)();

} // namespace

std::string manager_usage() {
    return "usage: qvr_clhs_mgr [--foreground] [--rescan-interval S] [--help]\n"
           "\n"
           "The manager process of jov_clhs: loads the library, takes the master role of\n"
           "the device-control block, discovers grabbers and cameras, creates the event\n"
           "\"QVR_show_clhs_mgr\" when it is ready and keeps the block while applications\n"
           "open and close cameras. It watches the links of the open cameras and tells\n"
           "the applications through each camera's event \"QVR_CLHS_LOST_nn\" when one is\n"
           "lost or comes back. SIGTERM or SIGINT end it.\n"
           "\n"
           "  --foreground          stay in the foreground (also log to standard error)\n"
           "  --rescan-interval S   discover the cameras again every S seconds while no\n"
           "                        camera is open (0: only at the start, the default)\n"
           "  --help                this text\n";
}

// Accepts both "--rescan-interval S" and "--rescan-interval=S". The value must be a decimal number
// from 0 to 86400. options is written only when every argument parsed, and the first bad argument
// ends parsing with its message in error.
int parse_manager_options(const std::vector<std::string>& args, ManagerOptions* options,
                          std::string* error) {
    ManagerOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--foreground") {
            o.foreground = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--rescan-interval" || a.rfind("--rescan-interval=", 0) == 0) {
            std::string value;
            if (a == "--rescan-interval") {
                if (i + 1 >= args.size()) {
                    *error = "--rescan-interval needs a number of seconds";
                    return kManagerExitUsage;
                }
                value = args[++i];
            } else {
                value = a.substr(a.find('=') + 1);
            }
            const auto seconds = parse_uint(value, 10, kMaxRescanS);
            if (!seconds) {
                *error = "--rescan-interval: '" + value + "' is not a number of seconds (0 to " +
                         std::to_string(kMaxRescanS) + ")";
                return kManagerExitUsage;
            }
            o.rescan_s = static_cast<std::uint32_t>(*seconds);
        } else {
            *error = "unknown argument '" + a + "'";
            return kManagerExitUsage;
        }
    }
    *options = o;
    return kManagerExitOk;
}

// The log opens in the constructor, so say works from the first call of start.
ClhsManager::ClhsManager(const ManagerOptions& options, std::ostream* echo)
    : options_(options), echo_(echo) {
    // The library's log: the same parameter file, the same module, so these
    // lines land in jov_clhs.log beside the library's own.
    const std::string base = platform::join_path(platform::common_appdata_folder(), "qvr");
    log_.get_logparam(
        platform::join_path(base, std::string(clhs::kParamFileName) + ".ini").c_str());
    log_.set_loginfo(clhs::kManagerProgram, kVersionText, kDescription, __DATE__);
    log_.init_logging(clhs::kModuleName);
    // Error and info bits are added to whatever the parameter file enabled, never taken away.
    log_.set_logbits(log_.get_logbits() | clhs::LOG_ERROR | clhs::LOG_INFO);
    log_started_ = true;
}

// stop is called again here, so a manager that leaves run_manager early still closes the block and
// unloads the library.
ClhsManager::~ClhsManager() {
    stop();
    if (log_started_)
        log_.exit_logging();
}

// The message is cut at 511 characters. It always goes to the library log and is echoed to the
// stream only in the foreground, flushed per line.
void ClhsManager::say(std::uint32_t level, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_.log_print(level, 0, "%s: %s", clhs::kManagerProgram, text);
    if (echo_ != nullptr)
        *echo_ << clhs::kManagerProgram << ": " << text << '\n' << std::flush;
}

// Returns kManagerExitFailed at the first failing step: load, device-control object, open, or
// master role. On success the block is open as master and one discovery with grabber search has
// run.
int ClhsManager::start() {
    std::string reason;
    library_ = platform::SharedLibrary::load(kLibraryName, &reason);
    if (!library_.valid()) {
        say(clhs::LOG_ERROR, "cannot load %s: %s", kLibraryName, reason.c_str());
        return kManagerExitFailed;
    }
    const auto get_dc = library_.function<GetDcFunction>("Get_CLHS_dc", &reason);
    // The object comes from the library's exported factory and belongs to the library, so it is
    // only valid while library_ stays loaded.
    dc_ = get_dc != nullptr ? static_cast<clhs::Cqvr_clhs_dc*>(get_dc()) : nullptr;
    if (dc_ == nullptr) {
        say(clhs::LOG_ERROR, "%s has no device-control object: %s", library_.path().c_str(),
            reason.c_str());
        return kManagerExitFailed;
    }
    const ErrorWord err = dc_->open();
    if (err != QVR_NOERROR) {
        say(clhs::LOG_ERROR, "open of the device control block failed 0x%08x", err);
        return kManagerExitFailed;
    }
    dc_open_ = true;
    if (dc_->is_master() == 0) {
        // Another process created the block and discovers for everyone; a
        // second discoverer would only disturb it.
        say(clhs::LOG_ERROR, "another process is master of the device control block, ending");
        // The block is closed and the flag reset here, so the later stop does not close it a
        // second time.
        dc_->close();
        dc_open_ = false;
        return kManagerExitFailed;
    }
    say(clhs::LOG_INFO, "master of the device control block (process %d), library %s",
        platform::current_process_id(), library_.path().c_str());
    discover(true);
    return kManagerExitOk;
}

// find_grabbers is true only for the first discovery in start; rescans look for cameras on the
// grabbers already known.
void ClhsManager::discover(bool find_grabbers) {
    // Discovery rebuilds the camera records, so pointers kept from the previous run must not be
    // used again.
    marked_lost_.fill(nullptr); // the records are made anew
    const clhs::DiscoveryRun run =
        clhs::run_master_discovery(*dc_, find_grabbers, [this](int camera, ErrorWord err) {
            if (err != QVR_NOERROR)
                say(clhs::LOG_ERROR, "camera[%d] configuration failed 0x%08x", camera, err);
        });
    ++discoveries_;
    say(clhs::LOG_INFO,
        "discovery %d: %d grabbers (0x%08x), %d ports, %d cameras found (0x%08x), %d usable "
        "(0x%08x)",
        discoveries_, run.grabbers, run.grabber_result, run.ports, run.masters, run.camera_result,
        run.cameras, run.count_result);
}

bool ClhsManager::announce_ready() {
    // Created only after start succeeded, so applications that wait for this event find a master
    // and discovered cameras.
    ready_ = platform::Event::create(clhs::kManagerReadyEvent, true, true);
    if (!ready_.valid()) {
        say(clhs::LOG_ERROR, "cannot create the event %s (error %d)", clhs::kManagerReadyEvent,
            ready_.error());
        return false;
    }
    say(clhs::LOG_INFO, "ready: event %s created", clhs::kManagerReadyEvent);
    return true;
}

// Zero when the block is not open. Otherwise it counts records that applications flagged as in
// use, which serve uses to veto rescans.
int ClhsManager::cameras_in_use() const {
    if (dc_ == nullptr || !dc_open_)
        return 0;
    int n = 0;
    for (int c = 0; c < clhs::MAX_CAMERA_NUM; ++c)
        if (const clhs::camera_struct* record = dc_->get_camera(c))
            n += (record->cam_flags & clhs::CAMERA_USED_FROM_APP) != 0 ? 1 : 0;
    return n;
}

// Reads every acquisition port of the camera. up adds each non-negative reading, and read counts
// how many ports answered. For example, readings 1, 1, 0 and -1 give read 3 and up 2, which counts
// as lost because up < read.
void ClhsManager::read_links(const clhs::camera_struct& record, int* up, int* read) {
    *up = 0;
    *read = 0;
    // The port count from the record is clamped to 0..MAX_CAMERA_PORTS before it indexes
    // grabber_port_assign.
    const int ports = std::clamp(record.acquire_ports, 0, clhs::MAX_CAMERA_PORTS);
    for (int k = 0; k < ports; ++k) {
        const clhs::grabber_port_pair pair = record.grabber_port_assign[k];
        const int reading = dc_->read_port_link(pair.grabber, pair.port);
        if (reading >= 0) {
            ++*read;
            *up += reading;
        }
    }
}

// Called about once a second from serve. For each open camera it compares a link reading with the
// CAMERA_LOST flag and acts only on a change that all rereads confirm. It blocks for the rereads,
// so several changing cameras delay serve by 600 ms each.
void ClhsManager::watch_links() {
    for (int c = 0; c < clhs::MAX_CAMERA_NUM; ++c) {
        // A record without connected ports is hidden from get_camera; the
        // ones marked lost here are kept until they come back.
        clhs::camera_struct* record =
            marked_lost_[c] != nullptr ? marked_lost_[c] : dc_->get_camera(c);
        if (record == nullptr || record->qvr_number < 0)
            continue;
        // The flag word is read and changed atomically because applications use the same record at
        // the same time.
        std::atomic_ref<std::uint32_t> flags(record->cam_flags);
        if ((flags.load() & clhs::CAMERA_USED_FROM_APP) == 0) {
            marked_lost_[c] = nullptr; // closed meanwhile
            continue;
        }
        const bool was_lost = (flags.load() & clhs::CAMERA_LOST) != 0;
        int up = 0;
        int read = 0;
        read_links(*record, &up, &read);
        // Nothing to do when no port could be read, or when the reading already matches the flag,
        // e.g. all links up and not marked lost.
        if (read == 0 || (up < read) == was_lost)
            continue;
        const bool lost = up < read;
        int agreed = 0;
        for (int i = 0; i < kLinkRereads; ++i) {
            platform::sleep_ms(kLinkRereadMs);
            int again_up = 0;
            int again_read = 0;
            read_links(*record, &again_up, &again_read);
            // A reread counts only if it read at least one port and gives the same verdict as the
            // first reading.
            agreed += again_read > 0 && (again_up < again_read) == lost ? 1 : 0;
        }
        if (agreed < kLinkRereads) {
            say(clhs::LOG_INFO, "camera %d: link changing, %d of %d readings agree",
                record->qvr_number, agreed, kLinkRereads);
            continue;
        }
        // connected_ports is stored before the flag changes, so a reader that sees the new flag
        // also sees the new port count.
        std::atomic_ref<std::int32_t>(record->connected_ports).store(up);
        if (lost)
            flags.fetch_or(clhs::CAMERA_LOST);
        else
            flags.fetch_and(~clhs::CAMERA_LOST);
        // A lost record is remembered so the next rounds can find it again while get_camera no
        // longer returns it.
        marked_lost_[c] = lost ? record : nullptr;
        const std::string name = clhs::power_down_event_name(record->qvr_number);
        platform::Event power_down = platform::Event::open_existing(name);
        // The event exists only if an application created it; "not found" in the log means nobody
        // was told.
        const bool told = power_down.valid() && power_down.set();
        say(lost ? clhs::LOG_ERROR : clhs::LOG_INFO, "camera %d %s: %d of %d links up, %s %s",
            record->qvr_number, lost ? "lost" : "back", up, read, name.c_str(),
            told ? "set" : "not found");
    }
}

// last marks the previous rescan attempt and last_watch the previous link round. Both count from
// entry into serve, so the first rescan comes one full interval after start.
void ClhsManager::serve(const std::function<bool()>& stop_asked) {
    std::uint32_t last = platform::tick_count();
    std::uint32_t last_watch = last;
    while (!stop_asked()) {
        platform::sleep_ms(kServeStepMs);
        if (platform::ticks_since(last_watch) >= kLinkWatchMs) {
            watch_links();
            last_watch = platform::tick_count();
        }
        // With the maximum interval of 86400 s the product is 86,400,000 ms, which still fits in
        // 32 bits.
        if (options_.rescan_s == 0 || platform::ticks_since(last) < options_.rescan_s * 1000u)
            continue;
        // The timer restarts even when the rescan is then skipped, so the next attempt waits a
        // full interval.
        last = platform::tick_count();
        // An open camera's ports are in use; discovery would reopen and
        // reconfigure them under the application.
        const int in_use = cameras_in_use();
        if (in_use > 0) {
            say(clhs::LOG_INFO, "rescan skipped: %d cameras open", in_use);
            continue;
        }
        discover(false);
    }
    say(clhs::LOG_INFO, "stop requested");
}

// Safe to call more than once: each step checks or resets its own state. dc_ is cleared before the
// library is released because the object lives in the library.
void ClhsManager::stop() {
    ready_.close();
    if (dc_ != nullptr && dc_open_) {
        dc_->close();
        dc_open_ = false;
        say(clhs::LOG_INFO, "device control block given back");
    }
    dc_ = nullptr;
    library_.reset();
}

// Returns 2 for bad options, 0 for --help, the start error when start fails, and 1 when the ready
// event cannot be created. It returns 0 after a requested stop.
int run_manager(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    ManagerOptions options;
    std::string error;
    if (parse_manager_options(args, &options, &error) != kManagerExitOk) {
        err << "qvr_clhs_mgr: " << error << "\n\n" << manager_usage();
        return kManagerExitUsage;
    }
    if (options.help) {
        out << manager_usage();
        return kManagerExitOk;
    }
    // Failing to detach is not fatal; the manager then runs on attached to the terminal.
    if (!options.foreground && !platform::detach_from_terminal())
        err << "qvr_clhs_mgr: cannot go to the background, staying in the foreground\n";
    // Installed before start, so a SIGTERM or SIGINT during loading or discovery ends serve at its
    // first check.
    platform::install_stop_handlers();
    // The echo stream is err only with --foreground; in the background every message goes to the
    // log alone.
    ClhsManager manager(options, options.foreground ? &err : nullptr);
    const int started = manager.start();
    if (started != kManagerExitOk)
        return started;
    if (!manager.announce_ready())
        return kManagerExitFailed;
    manager.serve([] { return platform::stop_requested(); });
    manager.stop();
    return kManagerExitOk;
}

} // namespace qvr::tool
