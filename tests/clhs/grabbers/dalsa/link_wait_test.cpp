// The DALSA link wait against the simulated runtime's lane statistics: the
// rig's link goes up, down or flaps at given pauses of a made-up clock, so
// every poll count and elapsed time is exact.
#include "dalsa_fixture.h"

namespace qvr::test {
namespace {

using namespace qvr::clhs;

const char* kRig = R"(
[rig]
time_scale = 0

[board]
name = dalsa0
vendor = dalsa
ports = 1

[camera]
serial = 8001
interface = jov_clhs
cable0 = dalsa0:0
)";

// The rig has a single cable on dalsa0:0, so each link command below acts on the one port that the
// wait watches.
class DalsaLinkWait : public DalsaRig {
protected:
    void SetUp() override { serve(kRig); }
};

TEST_F(DalsaLinkWait, PollCountsAndResultsFollowTheLink) {
    struct Case {
        const char* name;
        bool up_at_start;
        // Each entry is a count of pauses. When the board reaches that pause, the scripted
        // callback flips the link, so the toggles alternate from up_at_start.
        std::vector<int> toggles; // pauses after which the link changes
        int timeout_ms;
        ErrorWord result;
        int pauses;
        const char* log_text;
    };
    const ErrorWord fail = QVR_ERROR_DRIVER_NOTINIT;
    // These cases check exact pause counts and log tails on the made-up clock, so changing the
    // poll interval or the length of either phase breaks them. For example, "up at once" finishes
    // after 4 pauses with the L1 break after 600ms. "timed breaks" is the only case with a 400ms
    // timeout, and it stops after 3 pauses.
    const Case cases[] = {
        {"up at once", true, {}, 3000, 0, 4, "L1 connected break after 600ms"},
        {"up at once, L2", true, {}, 3000, 0, 4, "L2 connected break after 200ms"},
        {"never up", false, {}, 3000, fail, 5, "LinkState disconnected after 1000ms"},
        {"slow", false, {2}, 3000, 0, 6, "L1 connected break after 1000ms"},
        {"three in a row after a drop",
         true,
         {1, 2},
         3000,
         0,
         6,
         "L1 connected break after 1000ms"},
        {"flapping into L2",
         true,
         {1, 2, 3, 4, 5, 7},
         3000,
         0,
         7,
         "L2 connected break after 400ms"},
        {"flapping, down at the end of L1",
         false,
         {1, 2, 3, 4},
         3000,
         fail,
         5,
         "LinkState disconnected after 1000ms"},
        {"lost in L2", true, {3}, 3000, fail, 8, "LinkState != connected after 1000ms"},
        {"timed breaks", true, {}, 400, 0, 3, "L2 timed break after 200ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The link is set before the board opens, so the first reading already sees the case's
        // starting state.
        ctl(c.up_at_start ? "link up dalsa0:0" : "link down dalsa0:0");
        ScriptedWaits waits;
        bool up = c.up_at_start;
        for (int at : c.toggles) {
            // `up` is captured by reference and shared by every callback, so each toggle inverts
            // what the previous one left.
            waits.at_pause(at, [this, &up] {
                up = !up;
                ctl(up ? "link up dalsa0:0" : "link down dalsa0:0");
            });
        }
        // The board is given a pointer to `waits`, so its pauses are counted and the toggles fire
        // at them.
        Cdalsa_grabber& board = open_board(1, 1, &waits);
        Cdalsa_grabber_port& port = *board.dalsa_port(0);
        port.link_timeout_ms = c.timeout_ms;
        EXPECT_EQ(port.Wait_Port_Connection(), c.result);
        EXPECT_EQ(waits.pauses(), c.pauses);
        // The prefix uses grabber_index because each case opens a new board.
        EXPECT_TRUE(log_.has(std::string("Cdalsa_grabber_port::Wait_Port_Connection: port[") +
                             std::to_string(board.grabber_index) + ".0] " + c.log_text))
            << log_.text();
        // The board is dropped here, before `waits` goes out of scope at the end of the iteration,
        // because it holds a pointer to it.
        boards_.clear();
    }
}

TEST_F(DalsaLinkWait, EveryReadingIsLoggedFromBothLaneItems) {
    Cdalsa_grabber& board = open_board(1, 1);
    ASSERT_EQ(board.Wait_Port_Connection(0), QVR_NOERROR);
    // Three L1 readings and one L2 reading make four lane queries in all, and each one logs both
    // lane items.
    EXPECT_EQ(log_.count("port[0.0] L1 LinkState: PORT_CONNECTED"), 3);
    EXPECT_EQ(log_.count("port[0.0] L2 LinkState: PORT_CONNECTED"), 1);
    EXPECT_EQ(log_.count("GET_LANES_STATS data4 0x0000 data5 0x0000 CONNECTED"), 4);

    // Down: neither lane item reads 0.
    ctl("link down dalsa0:0");
    // With the link down, both lane items read 1, and the state reads as not connected.
    EXPECT_EQ(board.LinkState_Connected(0), 0);
    EXPECT_TRUE(log_.has("GET_LANES_STATS data4 0x0001 data5 0x0001 NOT_CONNECTED"));
}

TEST_F(DalsaLinkWait, FailedLaneQueryReadsAsDisconnected) {
    // The fault is armed before the board opens and lasts until the `callfault clear` below, so
    // every lane query in between fails.
    ctl("callfault dalsa0 CorManInternalCmd rc=0x10006 times=0");
    Cdalsa_grabber& board = open_board(1, 1);
    // Not the query-failed word of other vendors: the wait sees a link that is down.
    EXPECT_EQ(board.Wait_Port_Connection(0), QVR_ERROR_DRIVER_NOTINIT);
    EXPECT_EQ(board.LinkState_Connected(0), 0);
    EXPECT_TRUE(log_.has("CORHW_USER_DEVICE_PRM_GET_LANES_STATS Error status = 0x10006"));
    // The first failing query spares the second: data5 keeps its preset.
    EXPECT_TRUE(log_.has("GET_LANES_STATS data4 0xabcd data5 0xabcd NOT_CONNECTED"));
    ctl("callfault clear");
    EXPECT_EQ(board.Wait_Port_Connection(0), QVR_NOERROR);
}

// After Close, the wait gives the wrong-value word instead of polling a link.
TEST_F(DalsaLinkWait, ClosedBoardIsNotWaitedFor) {
    Cdalsa_grabber& board = open_board(1, 1);
    ASSERT_EQ(board.Close(), QVR_NOERROR);
    EXPECT_EQ(board.Wait_Port_Connection(0), clhs_error(QVR_ERROR_WRONGVALUE));
    EXPECT_EQ(board.LinkState_Connected(0), 0);
}

} // namespace
} // namespace qvr::test
