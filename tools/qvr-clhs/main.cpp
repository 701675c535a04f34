// qvr-clhs: the everyday tool of someone with a Camera Link HS camera: list
// grabbers and cameras, look at a camera, send it a telegram, grab images
// (see clhs_tool.cpp and --help).
#include <iostream>
#include <string>
#include <vector>

#include "platform/terminal.h"
#include "tools/qvr-clhs/clhs_tool.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    qvr::clhs_tool::ToolContext context;
    context.progress = qvr::platform::stdout_is_terminal();
    return qvr::clhs_tool::run_clhs_tool(args, std::cout, std::cerr, context);
}
