// qvr-packet: the packet maker's tool (see packet_tool.cpp and --help).
#include <iostream>
#include <string>
#include <vector>

#include "tools/qvr-packet/packet_tool.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return qvr::tool::run_packet_tool(args, std::cout, std::cerr);
}
