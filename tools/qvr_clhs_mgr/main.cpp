// qvr_clhs_mgr: the manager process of jov_clhs (see manager.h and --help).
#include <iostream>
#include <string>
#include <vector>

#include "tools/qvr_clhs_mgr/manager.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return qvr::tool::run_manager(args, std::cout, std::cerr);
}
