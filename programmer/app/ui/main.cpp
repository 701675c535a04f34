// qvr.programmer: camera firmware update, as a dialog or unattended.
#include "programmer/app/ui/CProg_App.h"

int main(int argc, char** argv) {
    qvr::CProg_App app;
    return app.Run(argc, argv);
}
