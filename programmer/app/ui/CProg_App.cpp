#include "programmer/app/ui/CProg_App.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <cstdio>
#include <string>

#include "platform/folders.h"
#include "programmer/app/cli/ProgCommandLine.h"
#include "programmer/app/cli/UnattendedRun.h"
#include "programmer/app/ui/CProgrammerDlg.h"
#include "programmer/app/ui/qvr_programmer_icon.xpm"

namespace qvr {

int CProg_App::Run(int& argc, char** argv) {
    const std::string program =
        argc > 0 && argv[0] ? platform::file_name_of(argv[0]) : std::string("qvr.programmer");
    const CommandLineResult cl = ParseCommandLine(argc, argv);
    if (!cl.ok) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.c_str(), cl.error.c_str(),
                     program.c_str());
        return kExitUsage;
    }
    std::string why;
    switch (ChooseRunMode(cl.options, DisplayAvailable(), &why)) {
    case RunMode::Help:
        std::fputs(UsageText(program).c_str(), stdout);
        return kExitSuccess;
    case RunMode::Version:
        std::printf("qvr.programmer %s\n", ProgVersion());
        return kExitSuccess;
    case RunMode::Usage:
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.c_str(), why.c_str(),
                     program.c_str());
        return kExitUsage;
    case RunMode::Console:
        return RunConsole(cl.options, stdout);
    case RunMode::Dialog:
        break;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("qvr.programmer"));
    QApplication::setApplicationVersion(QString::fromLatin1(ProgVersion()));
    QApplication::setWindowIcon(QIcon(QPixmap(qvr_programmer_icon_xpm)));
    CProgrammerDlg dialog(cl.options);
    return dialog.exec();
}

}  // namespace qvr
