/*
 * Keeps the bar's state in CProgressModel under mutex_ and paints copies of it on the widget's own
 * thread. Each setter that changes what is seen runs its model change inside Update, which paints
 * directly on the user-interface thread or queues the paint there from the worker. Paint remembers
 * the last Look in shown_ and touches the palette only when a colour changes.
 */
#include "programmer/app/ui/CProgressBarCtrl.h"

#include <QCoreApplication>
#include <QStyle>
#include <QStyleFactory>
#include <QThread>

#include "programmer/app/ui/CTextLine.h"

namespace qvr {

CProgressBarCtrl::CProgressBarCtrl(QWidget* parent) : QProgressBar(parent) {
    style_.reset(QStyleFactory::create(QStringLiteral("Fusion")));
    if (style_) {
        setStyle(style_.get());
    }
    setTextVisible(false);
    setOrientation(Qt::Horizontal);
    Paint(shown_);
}

CProgressBarCtrl::~CProgressBarCtrl() {
    setStyle(nullptr); // the style goes with us; the widget must not keep it
}

// The lock covers only the model change and the snapshot, and painting happens outside it. A
// queued paint carries its own copy of the Look, so later changes cannot alter it.
template <typename Change> void CProgressBarCtrl::Update(Change change) {
    Look look;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        change();
        look = Look{low_, high_, pos_, bar_color_, background_};
    }
    if (QThread::currentThread() == thread()) {
        Paint(look);
    } else {
        QMetaObject::invokeMethod(
            this, [this, look] { Paint(look); }, Qt::QueuedConnection);
    }
}

void CProgressBarCtrl::Paint(const Look& look) {
    // autoFillBackground is still false at the constructor's Paint, so the palette is applied
    // there even though that Look equals shown_.
    const bool recolor = look.bar_color != shown_.bar_color ||
                         look.background != shown_.background || !autoFillBackground();
    shown_ = look;
    if (recolor) {
        QPalette pal = palette();
        pal.setColor(QPalette::Highlight, ToQColor(look.bar_color));
        pal.setColor(QPalette::Base, ToQColor(look.background));
        pal.setColor(QPalette::Window, ToQColor(look.background));
        setPalette(pal);
        setAutoFillBackground(true);
    }
    // Keeps the range non-empty: low 0 and high 0 become 0..1, avoiding the busy indicator that
    // QProgressBar shows for 0..0.
    QProgressBar::setRange(look.low, look.high > look.low ? look.high : look.low + 1);
    QProgressBar::setValue(look.pos);
}

void CProgressBarCtrl::SetRange(std::int32_t low, std::int32_t high) {
    Update([&] { CProgressModel::SetRange(low, high); });
}

void CProgressBarCtrl::SetPos(std::int32_t pos) {
    Update([&] { CProgressModel::SetPos(pos); });
}

std::int32_t CProgressBarCtrl::GetPos() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pos_;
}

// The step is not part of the Look, so only the model changes and nothing is repainted.
void CProgressBarCtrl::SetStep(std::int32_t step) {
    std::lock_guard<std::mutex> lock(mutex_);
    CProgressModel::SetStep(step);
}

void CProgressBarCtrl::StepIt() {
    Update([&] { CProgressModel::StepIt(); });
}

void CProgressBarCtrl::SetBarColor(std::uint32_t rgb) {
    Update([&] { CProgressModel::SetBarColor(rgb); });
}

void CProgressBarCtrl::SetIdle() {
    Update([&] { CProgressModel::SetIdle(); });
}

void CProgressBarCtrl::PumpMessages() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        CProgressModel::PumpMessages();
    }
    // Events are processed only on the widget's thread; a call from the worker just updates the
    // model.
    if (QThread::currentThread() == thread()) {
        QCoreApplication::processEvents();
    }
}

} // namespace qvr
