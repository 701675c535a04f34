// One process's device-control object on the in-process machine.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "clhs/discovery/Cclhs_shmem.h"
#include "tests/clhs/discovery/fake_machine.h"

namespace qvr::test {

// Stands for one process on the FakeMachine. The tag names the process in the boards' open
// bookkeeping. Constructing the object opens the block and destroying it closes it, so the first
// Process of a test is master.
struct Process {
    explicit Process(FakeMachine& machine, int tag = 1, std::uint32_t general = 0)
        : general_bits(general), backends(machine, tag), dc(general_bits, backends, machine.waits) {
        EXPECT_EQ(dc.open(), QVR_NOERROR);
    }
    ~Process() { dc.close(); }

    clhs::dc_block& block() { return *dc.block(); }
    clhs::grabber_port_struct& port(int g, int p) { return block().grabber[g].port[p]; }
    clhs::camera_struct& camera(int c) { return block().camera[c]; }

    // The master's discovery as opening a camera runs it.
    ErrorWord discover() {
        ErrorWord err = dc.find_clhs_grabber();
        if (err == QVR_NOERROR)
            err = dc.find_clhs_camera();
        if (err == QVR_NOERROR)
            err = dc.config_autoselect();
        if (err == QVR_NOERROR)
            err = dc.config_clhs_camera();
        // Cleared even when a step failed, so other processes are not left answering busy.
        dc.clear_block_flags(clhs::DC_FLAG_TABLES_BUILDING);
        return err;
    }

    std::atomic<std::uint32_t> general_bits;
    FakeBackends backends;
    clhs::Cclhs_shmem dc;
};

// Flags of a port that was found and enabled but carries no camera.
inline constexpr std::uint32_t kPresentEnable =
    clhs::DC_GRABBER_PORT_FLAG_PRESENT | clhs::DC_GRABBER_PORT_FLAG_ENABLE;
// Flags discovery leaves on a camera's master port.
inline constexpr std::uint32_t kFoundMaster =
    kPresentEnable | clhs::DC_GRABBER_PORT_FLAG_CONNECTED | clhs::DC_GRABBER_PORT_FLAG_MASTER |
    clhs::DC_GRABBER_PORT_FLAG_ASSIGNED;

} // namespace qvr::test
