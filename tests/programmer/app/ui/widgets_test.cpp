// The dialog's widgets and its idle behaviour, without a camera: title,
// texts, button widths, the status line and the progress bar fed from
// another thread, colours, the stored window position, closing when idle.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QtTest>
#include <fstream>
#include <thread>

#include "programmer/app/ProgSettings.h"
#include "programmer/app/TextTable.h"
#include "programmer/app/ui/CProgrammerDlg.h"
#include "programmer/app/ui/CProgressBarCtrl.h"
#include "programmer/app/ui/CTextLine.h"
#include "tests/support/temp_folder.h"

using namespace qvr;

class WidgetsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Log and settings of the dialogs under test stay in our folder.
        qputenv("TMPDIR", dir_.path().c_str());
        qputenv("QVR_SETTINGS_FILE", dir_.file("settings.ini").c_str());
    }

    void initialLook() {
        CProgrammerDlg dlg(ProgOptions{});
        dlg.show();
        QCOMPARE(dlg.windowTitle(), QStringLiteral("QVR Camera Firmware Update 1.7.0.36"));
        QVERIFY(!dlg.windowIcon().isNull());
        QCOMPARE(dlg.LoadButton()->text(), QStringLiteral("Load Firmware"));
        QCOMPARE(dlg.ProgramButton()->text(), QStringLiteral("Program Camera"));
        QCOMPARE(dlg.CloseButton()->text(), QStringLiteral("Close"));
        QVERIFY(dlg.LoadButton()->isEnabled());
        QVERIFY(!dlg.ProgramButton()->isEnabled());
        QVERIFY(dlg.CloseButton()->isEnabled());
        QVERIFY(!dlg.PacketEdit()->isEnabled());
        QCOMPARE(dlg.StatusLine()->text(),
                 QStringLiteral("< Select firmware packet file with  \"Load Firmware\"  Button >"));
        QCOMPARE(dlg.StatusLine()->Background(), CTextLine::kNormalBackground);
        QCOMPARE(dlg.ProgressBar()->minimum(), 0);
        QCOMPARE(dlg.ProgressBar()->maximum(), 10000);
        QCOMPARE(dlg.ProgressBar()->value(), 0);
        QCOMPARE(dlg.ProgressBar()->ShownBarColor(), kBarIdleColor);
        QCOMPARE(dlg.ProgressBar()->palette().color(QPalette::Highlight), QColor(63, 63, 63));
        // Every button is as wide as its text needs, all three alike, and the
        // buttons stay inside the dialog.
        const QFontMetrics fm(dlg.font());
        for (QPushButton* b : {dlg.LoadButton(), dlg.ProgramButton(), dlg.CloseButton()}) {
            QVERIFY2(fm.horizontalAdvance(b->text()) <= b->width(), qPrintable(b->text()));
            QCOMPARE(b->width(), dlg.LoadButton()->width());
            QVERIFY(b->geometry().right() < dlg.width());
        }
        QVERIFY(dlg.StatusLine()->geometry().right() < dlg.LoadButton()->x());
    }

    // Texts printed on the session's worker arrive in order and follow the
    // line rules; a coloured text keeps its colour until the next print.
    void statusLineFromAnotherThread() {
        CTextLine line;
        line.show();
        std::thread worker([&line] {
            for (int i = 0; i < 200; ++i) {
                line.Print(L"Search for cameras at %d  ...  ", i);
                line.Print(i % 2 ? L"done\n" : L"failed\n");
            }
            line.Print(L"\nStart Update Process for %d devices\n\n", 3);
        });
        worker.join();
        QTRY_COMPARE(QString::fromStdWString(line.Line()),
                     QStringLiteral("   Start Update Process for 3 devices      "));
        line.Print(L"Search for cameras at %ls  ...  ", L"CLHS");
        line.Print(L"failed");
        QCOMPARE(line.text(), QStringLiteral("Search for cameras at CLHS  ...  failed"));

        line.PrintColored(L"Loading firmware packet failed.", CTextLine::kFailedBackground);
        QCOMPARE(line.palette().color(QPalette::Window), QColor(255, 64, 64));
        QCOMPARE(line.palette().color(QPalette::WindowText), QColor(0, 0, 0));
        line.Print(L"next");
        QCOMPARE(line.palette().color(QPalette::Window), QColor(248, 252, 252));
        // Plain text: the prompt's angle brackets are not taken for markup.
        QCOMPARE(line.textFormat(), Qt::PlainText);
    }

    void progressBarFromAnotherThread() {
        CProgressBarCtrl bar;
        bar.show();
        std::thread worker([&bar] {
            bar.SetBarColor(kBarErase);
            bar.SetStep(100);
            for (int i = 0; i < 25; ++i) {
                bar.StepIt();
            }
            bar.PumpMessages(); // nothing to pump off the user-interface thread
        });
        worker.join();
        QTRY_COMPARE(bar.value(), 2500);
        QCOMPARE(bar.GetPos(), 2500);
        QCOMPARE(bar.palette().color(QPalette::Highlight), QColor(31, 143, 143));
        bar.SetPos(20000); // clamped to the range
        QCOMPARE(bar.value(), 10000);
        bar.SetIdle();
        QCOMPARE(bar.value(), 0);
        QCOMPARE(bar.palette().color(QPalette::Highlight), QColor(63, 63, 63));
        QCOMPARE(bar.palette().color(QPalette::Base), QColor(207, 207, 207));
    }

    // The dialog starts where it was last left and stores where it was moved.
    void windowPosition() {
        QVERIFY(WriteWinPosition(kProgDlgKey, WinPosition{230, 140}));
        {
            CProgrammerDlg dlg(ProgOptions{});
            dlg.show();
            QCOMPARE(dlg.pos(), QPoint(230, 140));
            dlg.move(310, 205);
            QTRY_COMPARE(dlg.pos(), QPoint(310, 205));
        }
        const WinPosition pos = ReadWinPosition(kProgDlgKey, GetVirtualScreen(), false);
        QCOMPARE(pos.left, 310);
        QCOMPARE(pos.top, 205);
    }

    // Without a stored position the dialog starts at the default place, but
    // wholly on the screen (the screen here is 1024 pixels wide, narrower
    // than the default position plus the dialog).
    void firstPositionFitsTheScreen() {
        const QByteArray settings = qgetenv("QVR_SETTINGS_FILE");
        qputenv("QVR_SETTINGS_FILE", dir_.file("first-settings.ini").c_str());
        {
            CProgrammerDlg dlg(ProgOptions{});
            dlg.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dlg));
            const QRect screen = dlg.screen()->availableGeometry();
            QCOMPARE(screen.width(), 1024);
            QVERIFY2(100 + dlg.frameGeometry().width() > screen.right() + 1,
                     "the dialog would fit at the default place anyway");
            QVERIFY2(screen.contains(dlg.frameGeometry()),
                     qPrintable(QStringLiteral("frame %1,%2 %3x%4")
                                    .arg(dlg.frameGeometry().x())
                                    .arg(dlg.frameGeometry().y())
                                    .arg(dlg.frameGeometry().width())
                                    .arg(dlg.frameGeometry().height())));
            QCOMPARE(dlg.frameGeometry().right(), screen.right());
            QCOMPARE(dlg.y(), 100); // the height fits: the default stays
        }
        qputenv("QVR_SETTINGS_FILE", settings);
    }

    void escapeClosesWhenIdle() {
        CProgrammerDlg dlg(ProgOptions{});
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QTest::keyClick(&dlg, Qt::Key_Escape);
        QVERIFY(!dlg.isVisible());
        QCOMPARE(dlg.result(), 0);
    }

private:
    test_support::TempFolder dir_{"qvr-widgets"};
};

int main(int argc, char** argv) {
    // One screen of 1024 x 768 pixels.
    test_support::TempFolder screen_folder("qvr-widgets-screen");
    const std::string config = screen_folder.file("screen.json");
    std::ofstream(config) << R"({"screens": [{"name": "screen", "x": 0, "y": 0, "width": 1024, )"
                             R"("height": 768, "logicalDpiX": 96, "logicalDpiY": 96}]})";
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str());
    QApplication app(argc, argv);
    WidgetsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "widgets_test.moc"
