// qvr.programmer built without Qt: the unattended run on the console only.
#include "programmer/app/cli/ProgMain.h"

int main(int argc, char** argv) {
    qvr::ScaledWaits waits = qvr::ProgramWaits();
    return qvr::ProgMain(argc, argv, nullptr, waits);
}
