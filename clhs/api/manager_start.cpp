/*
 * Finds the manager program, starts it and waits for its named ready event. Candidate paths come
 * from the folder of the loaded module and from PATH; start_manager runs the first one that exists
 * and counts it as started only if that process exits with code 0 within the detach limit. It then
 * polls for the ready event and pauses a settle time whether or not the event appeared, returning
 * a ManagerStart that records how far it got.
 */
#include "clhs/api/manager_start.h"

#include "clhs/api/clhs_library.h"
#include "platform/folders.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace qvr::clhs {

std::vector<std::string> manager_candidates(const std::string& library_folder,
                                            const std::string& path_list) {
    std::vector<std::string> out;
    // An empty folder, as when the module path is unknown, leaves only the PATH candidates.
    if (!library_folder.empty()) {
        // Example: folder /opt/q/lib gives /opt/q/bin/qvr_clhs_mgr, then /opt/q/lib/qvr_clhs_mgr.
        out.push_back(platform::join_path(
            platform::join_path(platform::parent_folder(library_folder), "bin"), kManagerProgram));
        out.push_back(platform::join_path(library_folder, kManagerProgram));
    }
    std::size_t from = 0;
    // The <= lets the part after the last ':' be read: "a::b" yields a and b, the empty middle
    // part is skipped by to > from, and an empty list yields nothing.
    while (from <= path_list.size()) {
        std::size_t to = path_list.find(':', from);
        if (to == std::string::npos)
            to = path_list.size();
        if (to > from)
            out.push_back(platform::join_path(path_list.substr(from, to - from), kManagerProgram));
        from = to + 1;
    }
    return out;
}

std::string library_folder(const ClhsLibrary& library) {
    // With no module address the running executable's path stands in, so the frame linked into a
    // program looks beside that program.
    const void* address = library.module_address();
    const std::string module =
        address != nullptr ? platform::module_path_of(address) : platform::executable_path();
    return module.empty() ? std::string() : platform::parent_folder(module);
}

ManagerStart start_manager(ClhsLibrary& library) {
    Cclhs_log& log = library.log();
    Waits& waits = library.waits();
    ManagerStart result;

    std::string program;
    for (const std::string& candidate :
         manager_candidates(library_folder(library), platform::get_env("PATH").value_or(""))) {
        if (platform::file_exists(candidate)) {
            program = candidate;
            break;
        }
    }
    if (program.empty()) {
        log.log_print(LOG_ERROR, 0, "Open_Cam_Ext: CreateProcess failed GetLastError() %d", 2);
        log.log_print(LOG_ERROR, 0, "Open_Cam_Ext: %s not found beside the library or in PATH",
                      kManagerProgram);
        return result;
    }
    platform::ChildProcess child = platform::ChildProcess::start(program, {});
    if (!child.valid()) {
        log.log_print(LOG_ERROR, 0, "Open_Cam_Ext: CreateProcess failed GetLastError() %d", -1);
        return result;
    }
    result.pid = child.id();
    int code = -1;
    // A timeout and a nonzero exit both return here with started false but with pid already set.
    if (!child.wait(waits.limit_ms(kManagerDetachMs), &code) || code != 0) {
        // A program that does not go to the background is not taken as the
        // manager; the child object stops one that still runs.
        log.log_print(LOG_ERROR, 0,
                      "Open_Cam_Ext: CreateProcess failed GetLastError() %d (%s ended with %d)",
                      code, program.c_str(), code);
        return result;
    }
    result.started = true;
    log.log_print(LOG_INFO, 0, "Open_Cam_Ext: CreateProcess ok PID %d 0x%x", result.pid,
                  static_cast<unsigned>(result.pid));

    // Each failed try pauses kManagerPollMs, the last one too, so with 12 polls of 500 ms a
    // manager that never shows costs 6000 ms plus the settle pause.
    for (result.polls = 0; result.polls < kManagerReadyPolls && !result.ready_seen;) {
        ++result.polls;
        platform::Event ready = platform::Event::open_existing(kManagerReadyEvent);
        result.ready_seen = ready.valid();
        if (!result.ready_seen)
            waits.pause_ms(kManagerPollMs);
    }
    if (result.ready_seen)
        log.log_print(LOG_INFO, 0, "Open_Cam_Ext: Events found and closed");
    else
        log.log_print(LOG_ERROR, 0, "Open_Cam_Ext: %s not seen after %d polls, go on",
                      kManagerReadyEvent, result.polls);
    waits.pause_ms(kManagerSettleMs);
    log.log_print(LOG_INFO, 0, "Open_Cam_Ext: wait additional time done");
    return result;
}

} // namespace qvr::clhs
