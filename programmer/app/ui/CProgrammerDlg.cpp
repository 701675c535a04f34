/*
 * Shows the programmer dialog: a packet path field, a progress bar, a status line, and Load,
 * Program and Close buttons laid out in dialog units of its font. Session calls such as Init,
 * load, program and teardown are posted to worker_, and results come back to the GUI thread
 * through queued invokeMethod calls. busy_ marks a job in flight, and active_ marks an update or
 * command-line run during which a close is refused. A successful load enables Program; a finished
 * update disables it again until the next load. With a packet path on the command line, the dialog
 * runs RunUnattendedSteps, prints the result line and ends with the status from ExitStatusFor. The
 * window is fitted to the screen on its first show and its place is stored on destruction.
 */
#include "programmer/app/ui/CProgrammerDlg.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMoveEvent>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <cstdarg>
#include <cstdio>

#include "programmer/app/ProgressDisplay.h"
#include "programmer/app/TextTable.h"
#include "programmer/app/UpdateSession.h"
#include "programmer/app/cli/StatusLine.h"
#include "programmer/app/ui/CProgressBarCtrl.h"
#include "programmer/app/ui/CTextLine.h"
#include "programmer/app/ui/qvr_programmer_icon.xpm"
#include "programmer/log/CProgrammerLog.h"

namespace qvr {

namespace {

QString Q(const wchar_t* text) {
    return QString::fromWCharArray(text);
}

// Layout of the dialog in dialog units: x, y, width, height.
struct Box {
    int x, y, w, h;
};
// For example, with base_x 6 and base_y 13, the edit box lands at X(5)=8, Y(11)=18, and is 675
// wide and 23 high.
constexpr Box kPacketEditBox{5, 11, 450, 14};
constexpr Box kProgressBox{5, 30, 450, 16};
constexpr Box kStatusBox{5, 50, 450, 16};
constexpr Box kLoadBox{460, 10, 60, 16};
constexpr Box kProgramBox{460, 30, 60, 16};
constexpr Box kCloseBox{460, 50, 60, 16};
constexpr int kDialogWidth = 525;
constexpr int kDialogHeight = 80;

// Dialog units of a font: a quarter of its average character width and an
// eighth of its height.
struct DialogUnits {
    int base_x;
    int base_y;
    // Adding half the divisor before the integer division rounds to the nearest pixel.
    int X(int dlu) const { return (dlu * base_x + 2) / 4; }
    int Y(int dlu) const { return (dlu * base_y + 4) / 8; }
    QRect Rect(const Box& b) const { return QRect(X(b.x), Y(b.y), X(b.w), Y(b.h)); }
};

DialogUnits UnitsOf(const QFont& font) {
    const QFontMetrics fm(font);
    const int alphabet = fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // alphabet/26 is twice the average letter width, so adding one and halving rounds it. For
    // example, an advance of 312 gives 12, then (12+1)/2 = 6.
    return DialogUnits{(alphabet / 26 + 1) / 2, fm.height()};
}

} // namespace

CProgrammerDlg::CProgrammerDlg(const ProgOptions& options, Waits& waits, QWidget* parent)
    : QDialog(parent), options_(options), waits_(waits) {
    setObjectName(QStringLiteral("CProgrammerDlg"));
    packet_edit_ = new QLineEdit(this);
    packet_edit_->setObjectName(QStringLiteral("packetPath"));
    bar_ = new CProgressBarCtrl(this);
    bar_->setObjectName(QStringLiteral("progress"));
    status_ = new CTextLine(this);
    status_->setObjectName(QStringLiteral("statusLine"));
    load_ = new QPushButton(this);
    load_->setObjectName(QStringLiteral("loadPacket"));
    program_ = new QPushButton(this);
    program_->setObjectName(QStringLiteral("programCamera"));
    close_ = new QPushButton(this);
    close_->setObjectName(QStringLiteral("close"));
    connect(load_, &QPushButton::clicked, this, &CProgrammerDlg::OnLoadPacket);
    connect(program_, &QPushButton::clicked, this, &CProgrammerDlg::OnProgramCamera);
    connect(close_, &QPushButton::clicked, this, &CProgrammerDlg::OnClose);
    // The widgets exist and their signals are connected before OnInitDialog gives them texts and
    // geometry and builds the session.
    OnInitDialog();
}

CProgrammerDlg::~CProgrammerDlg() {
    LogLine(kLogInfo, "OnDestroy: ");
    // The session goes on the thread it worked on, after any job still queued
    // (it closes the camera and unloads the interface libraries).
    worker_.Post([this] {
        session_->KillTasks();
        session_->SetLog(nullptr);
        session_.reset();
    });
    // view_ is reset only after the worker has stopped, because the session's progress callback
    // points at the view.
    worker_.Stop();
    view_.reset();
    // moveEvent keeps position_ current, so the last place of the window is what gets stored.
    WriteWinPosition(kProgDlgKey, position_);
    LogLine(kLogDetail, "PostNcDestroy: close log");
    if (log_) {
        log_->Close();
    }
}

void CProgrammerDlg::LogLine(std::uint32_t level, const char* fmt, ...) {
    // Lines logged before OnInitDialog creates log_ are dropped.
    if (!log_) {
        return;
    }
    std::va_list ap;
    va_start(ap, fmt);
    log_->WriteV(level, fmt, ap);
    va_end(ap);
}

QString CProgrammerDlg::Title() const {
    return Q(Text(TXT_TITLE)) + QString::fromLatin1(ProgVersion());
}

void CProgrammerDlg::OnInitDialog() {
    const QIcon icon{QPixmap(qvr_programmer_icon_xpm)};
    setWindowIcon(icon);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    setFont(font);
    setWindowTitle(Title());

    load_->setText(Q(Text(TXT_BTN_LOAD)));
    program_->setText(Q(Text(TXT_BTN_PROGRAM)));
    close_->setText(Q(Text(TXT_BTN_CLOSE)));
    // Layout and widening must follow the font and texts, since both measure them.
    LayoutControls();
    WidenButtons();

    // The log is created after layout, so nothing before this point is logged.
    log_ = std::make_unique<CProgrammerLog>(ProgLogPath());
    if (options_.log_bits != 0) {
        log_->SetLogBits(options_.log_bits);
    }
    if (options_.language != 0) {
        LogLine(kLogDetail, "OnInitDialog: language %d (texts are English)", options_.language);
    }

    // Program stays disabled until a packet has loaded successfully.
    program_->setEnabled(false);
    bar_->SetIdle();

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect v = screen->virtualGeometry();
        SetVirtualScreen(VirtualScreen{v.left(), v.top(), v.width(), v.height()});
    }
    stored_position_ = ReadWinPosition(kProgDlgKey, GetVirtualScreen(), false);
    // This first fit uses the frame size known before showing; showEvent fits again once the frame
    // is real.
    position_ = FittedPosition();
    move(position_.left, position_.top);
    // The path field only displays the last chosen packet and cannot be edited.
    packet_edit_->setEnabled(false);

    // Init runs on the worker, not here. Its word lands in init_result_, which the command-line
    // run's worker job reads.
    session_ = std::make_unique<CUpdateSession>();
    CUpdateSession* session = session_.get();
    view_ = std::make_unique<CProgressView>(
        *status_, *bar_, [session](std::int32_t dev_id) { return session->DeviceName(dev_id); });
    view_->SetLog(log_.get());
    session->SetWaits(waits_);
    session->SetTextOut(status_);
    session->SetLog(log_.get());
    session->SetProgressCallback(&CProgressView::Callback, view_.get());
    worker_.Post([this, session] { init_result_ = InitResultWord(session->Init()); });

    if (!options_.packet_path.empty()) {
        LogLine(kLogInfo, "OnInitDialog: PostMessage Load PacketFile %s",
                options_.packet_path.c_str());
        status_->PrintText(std::wstring(Text(TXT_CMDLINE_LOAD)) + Widen(options_.packet_path));
        // The run is queued so that it starts once exec's event loop runs, and its done() can then
        // end that loop.
        QMetaObject::invokeMethod(this, &CProgrammerDlg::OnCommandLineRun, Qt::QueuedConnection);
    } else {
        status_->PrintText(SelectPacketPrompt());
    }
    LogLine(kLogInfo, "OnInitDialog: Dialog initialised");
}

void CProgrammerDlg::LayoutControls() {
    const DialogUnits du = UnitsOf(font());
    packet_edit_->setGeometry(du.Rect(kPacketEditBox));
    bar_->setGeometry(du.Rect(kProgressBox));
    status_->setGeometry(du.Rect(kStatusBox));
    load_->setGeometry(du.Rect(kLoadBox));
    program_->setGeometry(du.Rect(kProgramBox));
    close_->setGeometry(du.Rect(kCloseBox));
    setFixedSize(du.X(kDialogWidth), du.Y(kDialogHeight));
}

// Buttons as wide as the widest of their texts needs; the dialog grows by
// what the buttons grew.
void CProgrammerDlg::WidenButtons() {
    const QFontMetrics fm(font());
    // A text up to 15 pixels narrower than the buttons leaves them unchanged. For example, with
    // buttons 90 wide, needed starts at 75. A text 100 wide raises it to 120, so all three buttons
    // grow to 120 and the dialog grows by 30.
    const int width = load_->width();
    int needed = width - 15;
    for (QPushButton* b : {load_, program_, close_}) {
        const int w = fm.horizontalAdvance(b->text());
        if (w > needed) {
            needed = w + 20;
        }
    }
    if (needed > width) {
        for (QPushButton* b : {load_, program_, close_}) {
            b->resize(needed, b->height());
        }
        setFixedSize(this->width() + needed - width, height());
    }
}

void CProgrammerDlg::SetButtons(bool load, bool program, bool close) {
    load_->setEnabled(load);
    program_->setEnabled(program);
    close_->setEnabled(close);
}

void CProgrammerDlg::OnLoadPacket() {
    // Ignored while a load or run is in flight.
    if (busy_) {
        return;
    }
    // The file dialog does not block, deletes itself on close, and hands the chosen file to
    // LoadPacketFile.
    auto* dialog = new QFileDialog(this, QString(), QString(), QStringLiteral(" (*.qpk)"));
    dialog->setObjectName(QStringLiteral("packetFileDialog"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog opens in the folder of the last packet that loaded successfully, since
    // packet_path_ is set only then.
    if (!packet_path_.isEmpty()) {
        dialog->setDirectory(QFileInfo(packet_path_).absolutePath());
    }
    connect(dialog, &QFileDialog::fileSelected, this, &CProgrammerDlg::LoadPacketFile);
    dialog->open();
}

void CProgrammerDlg::LoadPacketFile(const QString& path) {
    if (busy_ || path.isEmpty()) {
        return;
    }
    LogLine(kLogInfo, "Load new programmer packet");
    // All buttons are turned off and busy_ is set before the job is posted, so neither a second
    // load nor a run can start meanwhile.
    SetButtons(false, false, false);
    busy_ = true;
    CUpdateSession* session = session_.get();
    const std::string file = path.toStdString();
    // The job captures the path by value and runs on the worker; its result is handled back on the
    // GUI thread.
    worker_.Post([this, session, file, path] {
        const std::uint32_t result = session->LoadPacket(file);
        QMetaObject::invokeMethod(
            this,
            [this, path, result] {
                busy_ = false;
                ShowLoadResult(path, result);
                // A close requested during the load is carried out now.
                if (close_pending_) {
                    OnClose();
                }
            },
            Qt::QueuedConnection);
    });
}

void CProgrammerDlg::ShowLoadResult(const QString& path, std::uint32_t result) {
    packet_edit_->clear();
    bar_->SetIdle();
    packet_edit_->setText(path);
    // A failed load leaves Program disabled and packet_path_ unchanged, so the next file dialog
    // still opens at the last good packet's folder.
    if (result != 0) {
        status_->PrintColored(LoadFailureMessage(result), CTextLine::kFailedBackground);
        SetButtons(true, false, true);
        return;
    }
    status_->PrintColored(LoadSuccessMessage(), CTextLine::kLoadedBackground);
    SetButtons(true, true, true);
    program_->setFocus();
    packet_path_ = path;
}

void CProgrammerDlg::OnProgramCamera() {
    // Refused while a job runs, during another run, or before a packet has loaded.
    if (busy_ || active_ || !program_->isEnabled()) {
        return;
    }
    // active_ makes OnClose refuse until FinishRun, and the title warns while the update runs.
    active_ = true;
    busy_ = true;
    SetButtons(false, false, false);
    bar_->SetIdle();
    setWindowTitle(Q(Text(TXT_DO_NOT_DISCONNECT)));
    CUpdateSession* session = session_.get();
    worker_.Post([this, session] {
        // Same order as the program step of RunUnattendedSteps: the version check runs only after
        // OnProgAll returned 0.
        std::uint32_t result = session->OnProgAll();
        if (result == 0) {
            result = session->CompareVersionsProgDone();
        }
        QMetaObject::invokeMethod(
            this, [this, result] { OnRunDone(result); }, Qt::QueuedConnection);
    });
}

void CProgrammerDlg::OnRunDone(std::uint32_t result) {
    busy_ = false;
    // On failure, the status line keeps the error text and the bar keeps its state, since
    // FinishRun is called with success false.
    if (result != 0) {
        status_->PrintColored(RunFailureMessage(result), CTextLine::kFailedBackground);
        FinishRun(false, false);
        return;
    }
    // Asked without blocking: the answer continues the run's end.
    auto* box =
        new QMessageBox(QMessageBox::Question, QStringLiteral("qvr.programmer"),
                        Q(Text(TXT_UPDATE_SUCCEEDED)), QMessageBox::Ok | QMessageBox::Cancel, this);
    box->setObjectName(QStringLiteral("updateSucceededBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, box](int) {
        // Ok finishes the run and then closes the dialog; any other way out of the box finishes
        // the run and keeps the dialog open.
        FinishRun(true, box->clickedButton() == box->button(QMessageBox::Ok));
    });
    box->open();
}

void CProgrammerDlg::FinishRun(bool success, bool close_after) {
    if (success) {
        status_->PrintText(SelectPacketPrompt());
        bar_->SetIdle();
    }
    setWindowTitle(Title());
    SetButtons(true, true, true);
    program_->setEnabled(false); // a new packet must be loaded before the next run
    active_ = false;
    if (close_after) {
        // Queued, so the close happens after the message box's finished handling has returned.
        QMetaObject::invokeMethod(this, &CProgrammerDlg::OnClose, Qt::QueuedConnection);
    }
}

void CProgrammerDlg::OnCommandLineRun() {
    // Nothing happens without a command-line packet or while a job is in flight.
    if (options_.packet_path.empty() || busy_) {
        return;
    }
    active_ = true;
    busy_ = true;
    LogLine(kLogInfo, "Load new programmer packet");
    SetButtons(false, false, false);
    CUpdateSession* session = session_.get();
    const std::string file = options_.packet_path;
    const std::uint32_t flags = options_.run_flags;
    worker_.Post([this, session, file, flags] {
        UnattendedResult run;
        // Init's job was posted in OnInitDialog, before this one. Its failure ends the run at
        // stage Init without loading.
        if (init_result_ != 0) {
            run.stage = RunStage::Init;
            run.result = init_result_;
        } else {
            const QString path = QString::fromStdString(file);
            // The load's result is shown on the GUI thread while the worker goes on with the
            // program and verify steps.
            run = RunUnattendedSteps(*session, file, flags, [this, path, flags](std::uint32_t r) {
                QMetaObject::invokeMethod(
                    this,
                    [this, path, flags, r] {
                        ShowLoadResult(path, r);
                        if (r == 0) {
                            bar_->SetIdle();
                            // ShowLoadResult has just re-enabled the buttons, so with -P or -V
                            // they are turned off again while steps still follow.
                            if (flags != 0) {
                                SetButtons(false, false, false);
                            }
                        }
                    },
                    Qt::QueuedConnection);
            });
        }
        QMetaObject::invokeMethod(
            this, [this, run] { FinishCommandLineRun(run); }, Qt::QueuedConnection);
    });
}

void CProgrammerDlg::FinishCommandLineRun(const UnattendedResult& run) {
    busy_ = false;
    result_code_ = run.result;
    exit_status_ = ExitStatusFor(run.stage, run.result);
    LogLine(kLogInfo, "Command line run: result 0x%08x exit status %d", run.result, exit_status_);
    // The full 32-bit result word is printed on stdout, as in the console run, because the exit
    // status cannot hold it.
    std::printf("%s\n", ResultLine(run.result).c_str());
    std::fflush(stdout);
    load_->setEnabled(true);
    active_ = false;
    // done() ends exec with the status from ExitStatusFor, which CProg_App returns from the
    // process.
    done(exit_status_);
}

void CProgrammerDlg::OnClose() {
    // Refused while an update or command-line run is active; unlike during a load, the request is
    // not remembered.
    if (active_) {
        LogLine(kLogInfo, "OnClose: return because firmware update active");
        ShowCloseRefused();
        return;
    }
    if (busy_) {
        // A packet is being loaded; the window goes once the load returns.
        close_pending_ = true;
        return;
    }
    // A normal close returns exit_status_, which FinishCommandLineRun sets after a command-line
    // run.
    QDialog::done(exit_status_);
}

void CProgrammerDlg::ShowCloseRefused() {
    // Not modal for the run: the update goes on while the message shows.
    if (refused_box_) {
        refused_box_->raise();
        return;
    }
    refused_box_ = new QMessageBox(QMessageBox::Information, QStringLiteral("qvr.programmer"),
                                   Q(Text(TXT_CLOSE_REFUSED)), QMessageBox::Ok, this);
    refused_box_->setObjectName(QStringLiteral("closeRefusedBox"));
    refused_box_->setAttribute(Qt::WA_DeleteOnClose);
    refused_box_->setWindowModality(Qt::NonModal);
    refused_box_->show();
}

void CProgrammerDlg::accept() {
    LogLine(kLogInfo, "OnOK: call OnClose");
    OnClose();
}

void CProgrammerDlg::reject() {
    // Escape and the window's close button arrive here, so they follow the same refusal rules as
    // the Close button.
    OnClose();
}

// A focused button takes Enter itself. Enter that reaches the dialog presses
// the default button when it can be pressed, and is OK otherwise, so Enter
// during work is refused like every other close request instead of being
// swallowed by a disabled default button.
void CProgrammerDlg::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Keypad Enter carries KeypadModifier, so it is masked out and both Enter keys count as
    // unmodified.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    if (!enter || mods != Qt::NoModifier) {
        QDialog::keyPressEvent(event);
        return;
    }
    for (QPushButton* b : {load_, program_, close_}) {
        // Only a visible, enabled default button is pressed; otherwise accept() routes Enter to
        // OnClose.
        if (b->isDefault() && b->isVisible() && b->isEnabled()) {
            b->click();
            return;
        }
    }
    accept();
}

WinPosition CProgrammerDlg::FittedPosition() const {
    // Without a stored place the window starts at the default one, but
    // wholly on the screen, also when the screen is narrow. The frame is
    // known only once the window is shown.
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen, the stored place is used as it is.
    if (!screen)
        return stored_position_;
    const QRect a = screen->availableGeometry();
    const QSize frame = frameGeometry().size();
    return FitDefaultWinPosition(stored_position_,
                                 VirtualScreen{a.left(), a.top(), a.width(), a.height()},
                                 frame.width(), frame.height());
}

void CProgrammerDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The window is fitted only on its first show; later shows keep wherever it was moved.
    if (shown_)
        return;
    shown_ = true;
    const WinPosition fitted = FittedPosition();
    if (fitted.left != x() || fitted.top != y())
        move(fitted.left, fitted.top);
}

void CProgrammerDlg::moveEvent(QMoveEvent* event) {
    QDialog::moveEvent(event);
    // Every move, including the fitting moves, updates position_, which the destructor stores.
    position_ = WinPosition{x(), y()};
}

} // namespace qvr
