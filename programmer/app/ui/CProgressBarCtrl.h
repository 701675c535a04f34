// The dialog's progress bar as the update run drives it.
//
// The run's display logic (CProgressView) calls it from the session's worker
// thread and reads the position back, so the state lives in the model under
// a lock and every change is painted on the user-interface thread. The bar
// uses the Fusion style so that its colours are the ones asked for on every
// desktop ("no visual theme").
#pragma once

#include <QProgressBar>
#include <memory>
#include <mutex>

#include "programmer/app/ProgressDisplay.h"

class QStyle;

namespace qvr {

class CProgressBarCtrl : public QProgressBar, public CProgressModel {
    Q_OBJECT
public:
    explicit CProgressBarCtrl(QWidget* parent = nullptr);
    ~CProgressBarCtrl() override;

    void SetRange(std::int32_t low, std::int32_t high) override;
    void SetPos(std::int32_t pos) override;
    std::int32_t GetPos() const override;
    void SetStep(std::int32_t step) override;
    void StepIt() override;
    void SetBarColor(std::uint32_t rgb) override;
    void SetIdle() override;
    /// On the user-interface thread: processes pending events. On the worker
    /// nothing is needed: the window never stopped.
    void PumpMessages() override;

    /// The state as last painted (user-interface thread).
    std::uint32_t ShownBarColor() const { return shown_.bar_color; }
    std::uint32_t ShownBackground() const { return shown_.background; }

private:
    struct Look {
        std::int32_t low = 0;
        std::int32_t high = kProgressRange;
        std::int32_t pos = 0;
        std::uint32_t bar_color = kBarIdleColor;
        std::uint32_t background = kBarIdleBackground;
    };
    template <typename Change> void Update(Change change);
    void Paint(const Look& look);

    mutable std::mutex mutex_;
    std::unique_ptr<QStyle> style_;
    Look shown_;
};

} // namespace qvr
