#include "programmer/app/ui/CProg_App.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>

#include "programmer/app/cli/ProgMain.h"
#include "programmer/app/ui/CProgrammerDlg.h"
#include "programmer/app/ui/qvr_programmer_icon.xpm"

namespace qvr {

int CProg_App::Run(int& argc, char** argv) {
    return ProgMain(argc, argv, [&argc, argv](const ProgOptions& options) {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("qvr.programmer"));
        QApplication::setApplicationVersion(QString::fromLatin1(ProgVersion()));
        QApplication::setWindowIcon(QIcon(QPixmap(qvr_programmer_icon_xpm)));
        CProgrammerDlg dialog(options);
        return dialog.exec();
    });
}

}  // namespace qvr
