// The dialog against a private simulated rig (offscreen platform): loading
// through the file dialog, the update run with its texts, buttons and bar,
// the success question, a load failure in red, and Escape refused while an
// update runs.
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>
#include <fstream>
#include <memory>
#include <sstream>

#include "e2e_support.h"
#include "programmer/app/TextTable.h"
#include "programmer/app/cli/StatusLine.h"
#include "programmer/app/ui/CProgrammerDlg.h"
#include "programmer/app/ui/CProgressBarCtrl.h"
#include "programmer/app/ui/CTextLine.h"
#include "programmer/log/CProgrammerLog.h"

using namespace qvr;
using namespace qvr::test;

namespace {

constexpr double kTimeScale = 0.005;
constexpr int kLoadTimeoutMs = 30000;
constexpr int kRunTimeoutMs = 90000;

// How the status line shows a text (folded, one line).
QString Shown(const std::wstring& text) {
    return QString::fromStdWString(ComposeStatusLine(L"", text))
        .replace(QLatin1Char('\n'), QLatin1Char(' '));
}

// What the dialog's status line showed, and the highest bar position.
struct Watch {
    explicit Watch(CProgrammerDlg& dlg) {
        QObject::connect(dlg.StatusLine(), &CTextLine::lineShown,
                         [this](const QString& t) { lines << t; });
        QObject::connect(dlg.ProgressBar(), &QProgressBar::valueChanged,
                         [this](int v) { max_pos = std::max(max_pos, v); });
    }
    bool Saw(const QString& part) const {
        for (const QString& l : lines) {
            if (l.contains(part))
                return true;
        }
        return false;
    }
    QStringList lines;
    int max_pos = 0;
};

template <typename T> T* Visible(const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible() && t->objectName() == name) {
            return t;
        }
    }
    return nullptr;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

class DialogTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        scratch_ = std::make_unique<TempFolder>("qvr-dialog");
        qputenv("TMPDIR", scratch_->path().c_str());
        qputenv("QVR_SETTINGS_FILE", scratch_->file("settings.ini").c_str());
        rig_ = std::make_unique<PrivateRig>();
        std::string error;
        QVERIFY2(StartSampleRig(*rig_, kTimeScale, &error), error.c_str());
        qputenv("QVR_SIM_SOCKET", rig_->Socket().c_str());
        packet_ = scratch_->file("sample-fw.qpk");
        QVERIFY2(BuildSamplePacket(packet_, scratch_->path(), &error), error.c_str());
        corrupt_ = scratch_->file("corrupt-fw.qpk");
        QVERIFY2(CorruptPacket(packet_, corrupt_, &error), error.c_str());
    }

    void cleanupTestCase() {
        rig_.reset();
        scratch_.reset();
    }

    // Load Packet, the file dialog, Program Camera, OK in the success box.
    void programCamera() {
        CProgrammerDlg dlg(ProgOptions{}, waits_);
        Watch watch(dlg);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));

        QTest::mouseClick(dlg.LoadButton(), Qt::LeftButton);
        QFileDialog* files = nullptr;
        QTRY_VERIFY((files = dlg.findChild<QFileDialog*>("packetFileDialog")) != nullptr &&
                    files->isVisible());
        QCOMPARE(files->fileMode(), QFileDialog::ExistingFile);
        QVERIFY(files->nameFilters().join(";").contains("*.qpk"));
        files->selectFile(QString::fromStdString(packet_));
        static_cast<QDialog*>(files)->accept(); // "Open"
        // Loading: nothing to press until the session is back.
        QVERIFY(!dlg.LoadButton()->isEnabled());
        QVERIFY(!dlg.ProgramButton()->isEnabled());
        QVERIFY(!dlg.CloseButton()->isEnabled());

        const QString loaded = Shown(LoadSuccessMessage());
        QTRY_COMPARE_WITH_TIMEOUT(dlg.StatusLine()->text(), loaded, kLoadTimeoutMs);
        QCOMPARE(dlg.StatusLine()->Background(), CTextLine::kLoadedBackground);
        QCOMPARE(dlg.StatusLine()->palette().color(QPalette::Window), QColor(128, 240, 128));
        QCOMPARE(dlg.PacketEdit()->text(), QString::fromStdString(packet_));
        QVERIFY(dlg.LoadButton()->isEnabled());
        QVERIFY(dlg.ProgramButton()->isEnabled());
        QVERIFY(dlg.CloseButton()->isEnabled());
        // Enter programs next (focus of the window; no window is active here).
        QCOMPARE(dlg.focusWidget(), static_cast<QWidget*>(dlg.ProgramButton()));
        QVERIFY(watch.Saw("Validate firmware packet file done"));
        QVERIFY(watch.Saw(" found and connected"));

        QTest::mouseClick(dlg.ProgramButton(), Qt::LeftButton);
        QVERIFY(dlg.UpdateActive());
        QCOMPARE(dlg.windowTitle(), QString::fromWCharArray(Text(TXT_DO_NOT_DISCONNECT)));
        QVERIFY(!dlg.LoadButton()->isEnabled());
        QVERIFY(!dlg.ProgramButton()->isEnabled());
        QVERIFY(!dlg.CloseButton()->isEnabled());

        QMessageBox* box = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((box = Visible<QMessageBox>("updateSucceededBox")) != nullptr,
                                 kRunTimeoutMs);
        QCOMPARE(box->text(), QString::fromWCharArray(Text(TXT_UPDATE_SUCCEEDED)));
        QVERIFY(dlg.UpdateActive()); // until the question is answered
        QVERIFY(watch.Saw("Start Update Process for "));
        QVERIFY(watch.Saw(" erase done in "));
        QVERIFY(watch.Saw(" download done in"));
        QVERIFY(watch.Saw("Camera Reconnection done in "));
        QVERIFY(watch.Saw("Update Process done"));
        QCOMPARE(watch.max_pos, 10000);
        // (The search on the second port fails: the list keeps one camera open.)
        for (const char* fault : {" erase failed", " download failed", " verify failed",
                                  " verify checksum failed", " Update Process failed"}) {
            QVERIFY2(!watch.Saw(fault), fault);
        }

        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        // OK closes the program once the run has ended.
        QTRY_VERIFY(!dlg.isVisible());
        QCOMPARE(dlg.result(), 0);
        QVERIFY(!dlg.UpdateActive());
        QCOMPARE(dlg.StatusLine()->text(), Shown(SelectPacketPrompt()));
        QCOMPARE(dlg.windowTitle(), QStringLiteral("QVR Camera Firmware Update 1.7.0.36"));
        QVERIFY(!dlg.ProgramButton()->isEnabled());
        QCOMPARE(dlg.ProgressBar()->value(), 0);
        QCOMPARE(QString::fromStdString(rig_->Mode(kSampleSerial)), QStringLiteral("application"));
        QVERIFY(rig_->Versions(kSampleSerial) == SamplePacketVersions());
    }

    void loadFailureIsRed() {
        CProgrammerDlg dlg(ProgOptions{}, waits_);
        dlg.show();
        dlg.LoadPacketFile(QString::fromStdString(corrupt_));
        QTRY_COMPARE_WITH_TIMEOUT(
            dlg.StatusLine()->text(),
            QStringLiteral("Loading firmware packet failed.  Wrong File checksum (0xa011401c)"),
            kLoadTimeoutMs);
        QCOMPARE(dlg.StatusLine()->palette().color(QPalette::Window), QColor(255, 64, 64));
        QVERIFY(dlg.LoadButton()->isEnabled());
        QVERIFY(!dlg.ProgramButton()->isEnabled());
        QVERIFY(dlg.CloseButton()->isEnabled());
        QCOMPARE(dlg.PacketEdit()->text(), QString::fromStdString(corrupt_));
    }

    // Escape (and any other close request) during the run shows text 1003;
    // the run goes on to its end, and Cancel keeps the dialog open.
    void escapeRefusedDuringRun() {
        CProgrammerDlg dlg(ProgOptions{}, waits_);
        Watch watch(dlg);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        dlg.LoadPacketFile(QString::fromStdString(packet_));
        QTRY_VERIFY_WITH_TIMEOUT(dlg.ProgramButton()->isEnabled(), kLoadTimeoutMs);
        QTest::mouseClick(dlg.ProgramButton(), Qt::LeftButton);
        QVERIFY(dlg.UpdateActive());

        QTest::keyClick(&dlg, Qt::Key_Escape);
        QMessageBox* refused = Visible<QMessageBox>("closeRefusedBox");
        QVERIFY(refused != nullptr);
        QCOMPARE(refused->text(),
                 QStringLiteral("Application cannot be closed while firmware update active"));
        QVERIFY(dlg.isVisible());
        QVERIFY(!dlg.close()); // the window's close request likewise
        QVERIFY(dlg.isVisible());
        QVERIFY(dlg.UpdateActive());
        // Enter is OK, and OK is a close request too (not swallowed by the
        // disabled default button).
        QTest::keyClick(&dlg, Qt::Key_Return);
        QVERIFY(dlg.isVisible());
        QVERIFY(dlg.UpdateActive());
        QCOMPARE(Visible<QMessageBox>("closeRefusedBox"), refused);

        // The run does not wait for the message to be answered.
        QMessageBox* box = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((box = Visible<QMessageBox>("updateSucceededBox")) != nullptr,
                                 kRunTimeoutMs);
        QVERIFY(refused->isVisible());
        QVERIFY(watch.Saw("Update Process done"));
        QTest::mouseClick(box->button(QMessageBox::Cancel), Qt::LeftButton);
        QTRY_VERIFY(!dlg.UpdateActive());
        QCoreApplication::processEvents(); // where a queued close would run
        QVERIFY(dlg.isVisible());
        QCOMPARE(dlg.StatusLine()->text(), Shown(SelectPacketPrompt()));
        QVERIFY(dlg.LoadButton()->isEnabled());
        QVERIFY(!dlg.ProgramButton()->isEnabled());
        QVERIFY(dlg.CloseButton()->isEnabled());

        const std::string log = ReadAll(dlg.Log()->FileName());
        const auto ok = log.find("OnOK: call OnClose");
        QVERIFY(ok != std::string::npos);
        QVERIFY(log.find("OnClose: return because firmware update active", ok) !=
                std::string::npos);
        refused->accept();
    }

    // A failing run: text 1007 with the word on red, the title back, Load
    // and Close usable, Program Camera only after a new load. Last, because
    // it leaves the camera half updated.
    void runFailureIsRed() {
        CProgrammerDlg dlg(ProgOptions{}, waits_);
        dlg.show();
        dlg.LoadPacketFile(QString::fromStdString(packet_));
        QTRY_VERIFY_WITH_TIMEOUT(dlg.ProgramButton()->isEnabled(), kLoadTimeoutMs);
        QVERIFY(rig_->Fault(kSampleSerial, {"error", "word=0x80114005", "cmd=0x1003", "times=1"}));
        QTest::mouseClick(dlg.ProgramButton(), Qt::LeftButton);
        QVERIFY(dlg.UpdateActive());
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.UpdateActive(), kRunTimeoutMs);
        QCOMPARE(dlg.StatusLine()->text(),
                 QStringLiteral("QVR Camera Firmware Update failed.  0x80114005"));
        QCOMPARE(dlg.StatusLine()->palette().color(QPalette::Window), QColor(255, 64, 64));
        QCOMPARE(Visible<QMessageBox>("updateSucceededBox"), nullptr);
        QCOMPARE(dlg.windowTitle(), QStringLiteral("QVR Camera Firmware Update 1.7.0.36"));
        QVERIFY(dlg.LoadButton()->isEnabled());
        QVERIFY(!dlg.ProgramButton()->isEnabled());
        QVERIFY(dlg.CloseButton()->isEnabled());
        QVERIFY(dlg.isVisible());
    }

private:
    // Short pauses of engine and session.
    ScaledWaits waits_{0.01};
    std::unique_ptr<TempFolder> scratch_;
    std::unique_ptr<PrivateRig> rig_;
    std::string packet_;
    std::string corrupt_;
};

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    DialogTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "dialog_test.moc"
