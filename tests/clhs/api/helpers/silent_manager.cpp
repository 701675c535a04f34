// A manager that takes the master role of the device-control block and
// discovers, as qvr_clhs_mgr does, but never says it is ready (no
// "QVR_show_clhs_mgr" event): the library's start of the manager must go on
// after its polls. Started by the library under the manager's name; goes to
// the background like the manager; ends on SIGTERM.
#include "platform/process.h"
#include "platform/signals.h"
#include "tools/qvr_clhs_mgr/manager.h"

int main() {
    qvr::platform::detach_from_terminal();
    qvr::platform::install_stop_handlers();
    qvr::tool::ClhsManager manager(qvr::tool::ManagerOptions{}, nullptr);
    if (manager.start() != qvr::tool::kManagerExitOk)
        return 1;
    manager.serve([] { return qvr::platform::stop_requested(); });
    manager.stop();
    return 0;
}
