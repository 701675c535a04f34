// The application object of qvr.programmer: reads the command line and
// either shows the dialog or runs the unattended update on the console.
#pragma once

namespace qvr {

class CProg_App {
public:
    /// The whole program; returns the process exit status.
    int Run(int& argc, char** argv);
};

} // namespace qvr
