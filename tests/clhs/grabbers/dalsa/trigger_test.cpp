// Trigger settings of the DALSA port: the acquisition parameters each mode
// leaves (the simulated runtime keeps them as board values), the port values,
// and settings the runtime refuses.
#include "dalsa_fixture.h"

namespace qvr::test {
namespace {

using namespace qvr::clhs;

// A camera on each of the four ports of one board.
const char* kRig = R"(
[rig]
time_scale = 0

[board]
name = dalsa0
vendor = dalsa
ports = 4

[camera]
serial = 9001
interface = jov_clhs
cable0 = dalsa0:0

[camera]
serial = 9002
interface = jov_clhs
cable0 = dalsa0:1

[camera]
serial = 9003
interface = jov_clhs
cable0 = dalsa0:2

[camera]
serial = 9004
interface = jov_clhs
cable0 = dalsa0:3
)";

// Each of the four ports has its own camera, so after a scan every port has acquisition objects on
// which a trigger can be set.
class DalsaTrigger : public DalsaRig {
protected:
    void SetUp() override { serve(kRig); }

    // Reads back the value that the simulated runtime keeps on server 1 for this port's
    // acquisition parameter number.
    std::optional<std::int32_t> parameter(int port, std::uint32_t number) {
        return acq_parameter(1, port, number);
    }
};

TEST_F(DalsaTrigger, EachModeLeavesItsParameters) {
    // `values` pairs a parameter number with its expected value. Per the case names, flags 0x10
    // selects a mode's first value and its absence selects the second. The 0x0F case shows that
    // the low bits change nothing.
    struct Case {
        const char* name;
        int port;
        int mode;
        std::uint32_t flags;
        std::vector<std::pair<std::uint32_t, std::int32_t>> values;
    };
    // The cases run in order on one shared board, so "off after pulse now" on port 0 checks that
    // the first case's parameters are reset.
    const Case cases[] = {
        {"pulse now, first value",
         0,
         1,
         0x10,
         {{0x00230004, 4},
          {0x08260004, 1},
          {CORACQ_PRM_EXT_TRIGGER_ENABLE, 8},
          {0x082F0004, 8},
          {0x08620004, 1}}},
        {"pulse now, second value", 1, 1, 0, {{0x082F0004, 4}, {0x08620004, 2}}},
        {"pulse width, first value",
         2,
         2,
         0x10,
         {{0x00210004, 1024},
          {0x08240004, 1},
          {CORACQ_PRM_EXT_TRIGGER_ENABLE, 8},
          {0x082F0004, 1},
          {0x08620004, 6}}},
        {"pulse width, second value; the line bits do nothing",
         3,
         2,
         0x0F,
         {{0x082F0004, 2}, {0x08620004, 7}}},
        {"off after pulse now",
         0,
         0,
         0,
         {{0x08240004, 0}, {0x08260004, 0}, {CORACQ_PRM_EXT_TRIGGER_ENABLE, 1}}},
        {"any other mode is off", 2, 7, 0x10, {{CORACQ_PRM_EXT_TRIGGER_ENABLE, 1}}},
    };
    Cdalsa_grabber& board = scanned_board(1, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(board.dalsa_port(c.port)->set_trigger(c.mode, c.flags), QVR_NOERROR);
        for (const auto& [number, value] : c.values) {
            // On a failure the parameter number is printed in hex.
            EXPECT_EQ(parameter(c.port, number), value) << std::hex << number;
        }
    }
    EXPECT_TRUE(log_.has("set_trigger: port[0.0] port_id[0] CORACQ_PRM_EXT_TRIGGER_ENABLE, "
                         "CORACQ_VAL_EXT_TRIGGER_OFF done"));
}

TEST_F(DalsaTrigger, RefusedSettingsAreLoggedAndNeverFailTheCall) {
    Cdalsa_grabber& board = scanned_board(1, 4);
    Cdalsa_grabber_port& port = *board.dalsa_port(0);
    // Starting from off lets the refused enable be checked against 1.
    ASSERT_EQ(port.set_trigger(0, 0), QVR_NOERROR);
    // With SetParameter refused, set_trigger still returns no error and only logs the failure.
    ctl("callfault dalsa0 SapAcquisition::SetParameter rc=0 times=0");
    EXPECT_EQ(port.set_trigger(1, 0x10), QVR_NOERROR);
    EXPECT_TRUE(log_.has("CORACQ_PRM_EXT_TRIGGER_ENABLE, CORACQ_VAL_EXT_TRIGGER_ON failed"));
    EXPECT_EQ(parameter(0, CORACQ_PRM_EXT_TRIGGER_ENABLE), 1); // still off
    ctl("callfault clear");
    EXPECT_EQ(port.set_trigger(1, 0x10), QVR_NOERROR);
    EXPECT_EQ(parameter(0, CORACQ_PRM_EXT_TRIGGER_ENABLE), 8);

    // A port without acquisition objects has nothing to set.
    Cdalsa_grabber& plain = open_board(1, 4);
    // This board is opened without a scan, so its port has no acquisition objects, and set_trigger
    // only logs and returns no error.
    EXPECT_EQ(plain.dalsa_port(1)->set_trigger(1, 0), QVR_NOERROR);
    EXPECT_TRUE(log_.has("no SapAcquisition, trigger not set"));
}

} // namespace
} // namespace qvr::test
