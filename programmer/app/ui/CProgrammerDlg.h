// The programmer's main dialog: packet path, progress bar, status line and
// the buttons Load Packet, Program Camera and Close. It owns the programmer
// log and the update session; the session works on a worker thread so the
// window stays responsive, and while an update runs the buttons are disabled
// and every close request is refused.
//
// Started with -F the dialog runs unattended: it loads the packet, programs
// (-P) and verifies (-V) when asked, writes "result 0x%08x" to standard
// output and ends with the exit status of the run.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <memory>

#include "common/waits.h"
#include "programmer/app/ProgSettings.h"
#include "programmer/app/cli/ProgCommandLine.h"
#include "programmer/app/cli/UnattendedRun.h"
#include "programmer/app/ui/CSessionWorker.h"

class QLineEdit;
class QMessageBox;
class QPushButton;

namespace qvr {

class CProgrammerLog;
class CProgressBarCtrl;
class CProgressView;
class CTextLine;
class CUpdateSession;

class CProgrammerDlg : public QDialog {
    Q_OBJECT
public:
    /// `waits` (borrowed) paces the session and its engine.
    explicit CProgrammerDlg(const ProgOptions& options, Waits& waits = real_waits(),
                            QWidget* parent = nullptr);
    ~CProgrammerDlg() override;

    // Controls and state, for the application and the tests.
    QLineEdit* PacketEdit() const { return packet_edit_; }
    CProgressBarCtrl* ProgressBar() const { return bar_; }
    CTextLine* StatusLine() const { return status_; }
    QPushButton* LoadButton() const { return load_; }
    QPushButton* ProgramButton() const { return program_; }
    QPushButton* CloseButton() const { return close_; }
    bool UpdateActive() const { return active_; }
    /// Result word of the command-line run (0 otherwise).
    std::uint32_t ResultCode() const { return result_code_; }
    const QString& PacketPath() const { return packet_path_; }
    CProgrammerLog* Log() const { return log_.get(); }

public slots:
    void OnLoadPacket();    // Load Packet: file dialog, then load
    void OnProgramCamera(); // Program Camera: the update run
    void OnClose();         // Close, close requests, Escape, Enter
    /// Loads `path` as the file dialog would after a choice.
    void LoadPacketFile(const QString& path);

protected:
    void accept() override;                        // Enter
    void reject() override;                        // Escape and the window's close request
    void keyPressEvent(QKeyEvent* event) override; // Enter without a button: OK
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override; // first show: fit with the real frame

private:
    void OnInitDialog();
    void LayoutControls();
    void WidenButtons();
    void OnCommandLineRun();
    void ShowLoadResult(const QString& path, std::uint32_t result);
    void OnRunDone(std::uint32_t result);
    void FinishRun(bool success, bool close_after);
    void FinishCommandLineRun(const UnattendedResult& run);
    void SetButtons(bool load, bool program, bool close);
    void ShowCloseRefused();
    QString Title() const;
    WinPosition FittedPosition() const;
    void LogLine(std::uint32_t level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    ProgOptions options_;
    Waits& waits_;
    QLineEdit* packet_edit_ = nullptr;
    CProgressBarCtrl* bar_ = nullptr;
    CTextLine* status_ = nullptr;
    QPushButton* load_ = nullptr;
    QPushButton* program_ = nullptr;
    QPushButton* close_ = nullptr;
    QPointer<QMessageBox> refused_box_;

    std::unique_ptr<CProgrammerLog> log_;
    std::unique_ptr<CUpdateSession> session_; // used on the worker only
    std::unique_ptr<CProgressView> view_;     // Progmessage, on the worker
    CSessionWorker worker_;

    bool active_ = false;        // update run or command-line run
    bool busy_ = false;          // the worker has a job of ours
    bool close_pending_ = false; // close asked for while loading
    std::uint32_t result_code_ = 0;
    int exit_status_ = kExitSuccess;
    std::uint32_t init_result_ = 0; // session Init as an error word (worker)
    QString packet_path_;           // last packet loaded successfully
    WinPosition position_;
    WinPosition stored_position_; // as read at the start, before fitting
    bool shown_ = false;
};

} // namespace qvr
