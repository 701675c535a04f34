/*
 * Connects the Qt dialog to ProgMain. The waits are built once. The dialog runner creates the
 * QApplication only when ProgMain chooses the dialog, so help, version, usage errors and console
 * runs never start one.
 */
#include "programmer/app/ui/CProg_App.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>

#include "programmer/app/cli/ProgMain.h"
#include "programmer/app/ui/CProgrammerDlg.h"
#include "programmer/app/ui/qvr_programmer_icon.xpm"

namespace qvr {

int CProg_App::Run(int& argc, char** argv) {
    ScaledWaits waits = ProgramWaits();
    // argc is captured by reference because QApplication takes an int& that must stay valid for
    // its whole lifetime.
    const auto dialog = [&argc, argv](const ProgOptions& options, Waits& run_waits) {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("qvr.programmer"));
        QApplication::setApplicationVersion(QString::fromLatin1(ProgVersion()));
        QApplication::setWindowIcon(QIcon(QPixmap(qvr_programmer_icon_xpm)));
        CProgrammerDlg dialog(options, run_waits);
        // The value the dialog passes to done() comes back from exec and becomes the process exit
        // status.
        return dialog.exec();
    };
    return ProgMain(argc, argv, dialog, waits);
}

} // namespace qvr
