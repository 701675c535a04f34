// Helper process of the machine tests: opens a board of the rig's machine
// and acquires from one of its ports, then holds both until it is killed.
//
//   sim_helper_machine_holder SOCKET BOARD ROLE PORT
//
// ROLE is master, slave or plain. Exit codes: 2 bad arguments; 10 the open
// was refused; 11 the port was refused. It never ends by itself.
#include <cstdio>
#include <string>
#include <thread>

#include "common/number.h"
#include "sim/rig/machine_client.h"

int main(int argc, char** argv) {
    using qvr::sim::machine::BoardRole;
    if (argc != 5)
        return 2;
    const auto board = qvr::parse_uint(argv[2], 10, 0xFFFF);
    const auto port = qvr::parse_uint(argv[4], 10, 0xFFFF);
    const std::string role_text = argv[3];
    const BoardRole role = role_text == "master"  ? BoardRole::Master
                           : role_text == "slave" ? BoardRole::Slave
                                                  : BoardRole::Plain;
    if (!board || !port)
        return 2;
    qvr::sim::machine::MachineClient client(argv[1]);
    const auto opened = client.open_board(static_cast<std::uint32_t>(*board), role);
    if (!opened.ok()) {
        std::fprintf(stderr, "open refused: %s\n", opened.message.c_str());
        return 10;
    }
    const auto claimed =
        client.claim_port(static_cast<std::uint32_t>(*board), static_cast<std::uint32_t>(*port));
    if (!claimed.ok()) {
        std::fprintf(stderr, "port refused: %s\n", claimed.message.c_str());
        return 11;
    }
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}
