/*
 * Runs posted jobs one at a time on its own thread by queuing them to a context object that lives
 * there. Stop lets the queued jobs finish before the thread ends.
 */
#include "programmer/app/ui/CSessionWorker.h"

namespace qvr {

CSessionWorker::CSessionWorker() : context_(new QObject) {
    thread_.setObjectName(QStringLiteral("qvr-session"));
    context_->moveToThread(&thread_);
    // The context is deleted on its own thread once the event loop ends.
    QObject::connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
    thread_.start();
}

CSessionWorker::~CSessionWorker() {
    Stop();
}

void CSessionWorker::Post(std::function<void()> job) {
    if (stopped_) {
        return;
    }
    QMetaObject::invokeMethod(context_, std::move(job), Qt::QueuedConnection);
}

void CSessionWorker::Stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    if (thread_.isRunning()) {
        // quit() is queued behind the jobs already posted, so they still run.
        QMetaObject::invokeMethod(
            context_, [this] { thread_.quit(); }, Qt::QueuedConnection);
        thread_.wait();
    }
}

} // namespace qvr
