// The thread on which the dialog's update session does all its work.
//
// Loading a packet, programming and verifying block for seconds to minutes
// (camera search, erase waits, reboot and reconnection). They run here, one
// job after another, so the window stays responsive; results come back to
// the dialog as queued calls on its own thread.
#pragma once

#include <QObject>
#include <QThread>
#include <functional>

namespace qvr {

class CSessionWorker {
public:
    CSessionWorker();
    ~CSessionWorker(); // Stop()
    CSessionWorker(const CSessionWorker&) = delete;
    CSessionWorker& operator=(const CSessionWorker&) = delete;

    /// Queues `job`; jobs run in the order posted. Ignored after Stop().
    void Post(std::function<void()> job);
    /// Lets the queued jobs finish, then ends the thread.
    void Stop();

private:
    QThread thread_;
    QObject* context_; // lives on thread_, deleted when it ends
    bool stopped_ = false;
};

} // namespace qvr
