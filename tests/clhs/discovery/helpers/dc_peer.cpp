// The other process of the device-control block tests.
//
//   dc_peer MASTER COUNT FLAGS READY QUIT
//       opens the block, checks that is_master and the open count are MASTER
//       and COUNT, ORs FLAGS into the block flags, sets READY, waits for QUIT
//       (or to be killed), closes.
// Exit code 0; 1 when the role or count differ; 2 when open fails; 4 when
// QUIT never came; 100 for bad arguments.
#include <atomic>
#include <cstdlib>

#include "clhs/discovery/Cclhs_shmem.h"
#include "common/waits.h"
#include "platform/sync.h"

using namespace qvr;

int main(int argc, char** argv) {
    if (argc != 6)
        return 100;
    std::atomic<std::uint32_t> general_bits{0};
    clhs::Cclhs_shmem dc(general_bits);
    if (dc.open() != QVR_NOERROR)
        return 2;
    const bool as_expected =
        dc.is_master() == std::atoi(argv[1]) && dc.get_open_count() == std::atoi(argv[2]);
    dc.set_block_flags(static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0)));
    platform::Event ready = platform::Event::open_existing(argv[4]);
    platform::Event quit = platform::Event::open_existing(argv[5]);
    ready.set();
    const bool quit_came = quit.wait(30000) == platform::WaitResult::Signaled;
    dc.close();
    if (!as_expected)
        return 1;
    return quit_came ? 0 : 4;
}
