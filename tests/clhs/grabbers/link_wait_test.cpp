// The two-phase link wait: poll counts, pauses and break rules of the way
// each vendor polls, run on a made-up clock so every count is exact.
#include "scripted_grabber.h"
#include "test_log.h"
#include "tests/support/manual_waits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvr::test {
namespace {

using namespace qvr::clhs;

// One scripted wait: the rules, the link readings in order, the timeout, and the expected result
// word, number of link readings and total time paused on the made-up clock.
struct LinkCase {
    const char* name;
    LinkWaitRules rules;
    std::vector<LinkStep> script; // the last step repeats
    int timeout_ms;
    ErrorWord result;
    int queries;
    std::uint32_t paused_ms;
    const char* log_text; // a line the wait must write ("" = none checked)
};

// tail becomes the last step, which the script then repeats for every further reading.
std::vector<LinkStep> then(std::vector<LinkStep> head, LinkStep tail) {
    head.push_back(tail);
    return head;
}

// Silicon Software cases pause 200 ms between readings and give a phase up to the timeout, but at
// most 20 readings; the connected reading that ends a phase gets no pause. "siso stays connecting"
// spends 15 readings and 3000 ms in each phase; with a 100000 ms timeout, the 20-reading cap stops
// each phase at 4000 ms. An undefined reading ends L2 on its first reading.
TEST(LinkWaitTest, PollsBreaksAndResultsPerVendorRules) {
    const LinkStep c = connected(), w = connecting(), d = disconnected();
    // KAYA cases pause 200 ms after every reading, the last one too, with at most five readings a
    // phase: "kaya connected" is three readings in L1 and one in L2, four in all and 800 ms. A 400
    // ms timeout allows two L1 readings and one L2 reading. In "kaya disconnect restarts the
    // count", d resets the count, so L1 takes all five readings and L2's first connected reading
    // ends the wait at 1200 ms.
    const LinkCase cases[] = {
        // Silicon Software: a connected reading ends a phase at once, without a pause.
        {"siso connected", siso_rules(), {c}, 3000, 0, 2, 0, ""},
        {"siso connecting a while", siso_rules(), then({w, w, w}, c), 3000, 0, 5, 600, ""},
        {"siso never up",
         siso_rules(),
         {d},
         3000,
         QVR_ERROR_DRIVER_NOTINIT,
         15,
         3000,
         "LinkState disconnected after 3000.0 ms"},
        {"siso stays connecting",
         siso_rules(),
         {w},
         3000,
         QVR_ERROR_DRIVER_NOTINIT,
         30,
         6000,
         "L2 break after 3000.0 ms"},
        {"siso undefined in L2 ends it", siso_rules(),
         then(std::vector<LinkStep>(15, w), undefined()), 3000, QVR_ERROR_DRIVER_NOTINIT, 16, 3000,
         "LinkState != connected after 0.0 ms"},
        {"siso 20 polls at most",
         siso_rules(),
         {w},
         100000,
         QVR_ERROR_DRIVER_NOTINIT,
         40,
         8000,
         "LinkState != connected after 4000.0 ms"},
        {"siso query fails",
         siso_rules(),
         {query_fails()},
         3000,
         QVR_ERROR_DRIVER_NODRIVER,
         1,
         0,
         "GetLinkState failed"},
        // KAYA and DALSA: three connected readings end L1, one ends the shorter L2.
        {"kaya connected", kaya_rules(), {c}, 3000, 0, 4, 800, "L1 connected break after 600ms"},
        {"kaya L2 break", kaya_rules(), {c}, 3000, 0, 4, 800, "L2 connected break after 200ms"},
        {"kaya never up",
         kaya_rules(),
         {d},
         3000,
         QVR_ERROR_DRIVER_NOTINIT,
         5,
         1000,
         "LinkState disconnected after 1000ms"},
        {"kaya connecting is no failure", kaya_rules(), {w}, 3000, 0, 10, 2000, ""},
        {"kaya timed breaks", kaya_rules(), {w}, 400, 0, 3, 600, "L2 timed break after 200ms"},
        {"kaya disconnect restarts the count", kaya_rules(), then({c, c, d, c}, c), 3000, 0, 6,
         1200, "L2 connected break after 200ms"},
        {"kaya lost in L2", kaya_rules(), then({c, c, c}, d), 3000, QVR_ERROR_DRIVER_NOTINIT, 8,
         1600, "LinkState != connected after 1000ms"},
    };
    // A new log, clock and port for each case, so the query count and tick_ms hold only this
    // case's wait.
    for (const LinkCase& k : cases) {
        SCOPED_TRACE(k.name);
        TestLog log(LOG_ERROR | LOG_INFO);
        ManualWaits waits;
        ScriptedPort port(0, 1, k.rules, waits);
        port.set_log(&log.log());
        port.link_timeout_ms = k.timeout_ms;
        port.script_link(k.script);
        EXPECT_EQ(port.Wait_Port_Connection(), k.result);
        EXPECT_EQ(port.link_queries(), k.queries);
        EXPECT_EQ(waits.tick_ms(), k.paused_ms);
        // An empty log_text skips the log check.
        if (*k.log_text != '\0') {
            EXPECT_TRUE(log.has(std::string("Cscripted_port::Wait_Port_Connection: port[0.1] ") +
                                k.log_text))
                << log.text();
        }
    }
}

TEST(LinkWaitTest, EveryReadingIsLoggedWithPhaseAndState) {
    TestLog log(LOG_ERROR | LOG_INFO | kLogDetail);
    ManualWaits waits;
    ScriptedPort port(2, 3, kaya_rules(), waits);
    port.set_log(&log.log());
    // Because the first reading is connecting, L1 needs four readings to see three connected ones.
    port.script_link({connecting(), connected()});
    ASSERT_EQ(port.Wait_Port_Connection(), QVR_NOERROR);
    // L1: connecting, then connected until the third connected reading; L2: one.
    EXPECT_EQ(log.count("port[2.3] L1 LinkState: CONNECTING"), 1);
    EXPECT_EQ(log.count("port[2.3] L1 LinkState: CONNECTED"), 3);
    EXPECT_EQ(log.count("port[2.3] L2 LinkState: CONNECTED"), 1);
}

TEST(LinkWaitTest, ClosedBoardIsRefusedWithoutAQuery) {
    TestLog log(LOG_ERROR | LOG_INFO);
    ManualWaits waits;
    ScriptedGrabber board(4, 2, siso_rules(), waits);
    board.set_log(&log.log());
    ScriptedPort& port = *board.scripted(1);
    // A port marked not open answers with this word before any query. The board gives the same
    // word for port 2, which is past its two ports, and LinkState_Connected gives 0 both for the
    // closed port and for port 7.
    port.open = false;
    const ErrorWord not_open = 0xA0332001;
    EXPECT_EQ(port.Wait_Port_Connection(), not_open);
    EXPECT_EQ(port.LinkState_Connected(), 0);
    EXPECT_EQ(board.Wait_Port_Connection(1), not_open);
    EXPECT_EQ(board.Wait_Port_Connection(2), not_open); // no such port
    EXPECT_EQ(board.LinkState_Connected(7), 0);
    EXPECT_EQ(port.link_queries(), 0);
    EXPECT_TRUE(log.has("Cscripted_port::Wait_Port_Connection: port[4.1] not opened"));
}

TEST(LinkWaitTest, LinkStateConnectedReadsOnceWithoutWaiting) {
    ManualWaits waits;
    ScriptedGrabber board(0, 2, kaya_rules(), waits);
    struct Case {
        LinkStep step;
        int expected;
    };
    // Only a connected reading gives 1. script_link replaces the script but keeps the query count,
    // so the four one-read calls add up to four queries.
    for (const Case& k : {Case{connected(), 1}, Case{connecting(), 0}, Case{disconnected(), 0},
                          Case{query_fails(), 0}}) {
        board.scripted(0)->script_link({k.step});
        EXPECT_EQ(board.LinkState_Connected(0), k.expected) << k.step.name;
    }
    EXPECT_EQ(board.scripted(0)->link_queries(), 4);
    EXPECT_EQ(waits.pauses(), 0u);
}

TEST(LinkWaitTest, ConnectionThreadRunsTheWaitAndReportsItsResult) {
    ManualWaits waits;
    ScriptedPort port(0, 0, kaya_rules(), waits);
    port.script_link({disconnected()});
    ASSERT_TRUE(port.start_connection_thread());
    ASSERT_TRUE(port.join_connection_thread(30000));
    EXPECT_EQ(port.connection_result(), QVR_ERROR_DRIVER_NOTINIT);
    // After a join the thread can be started again, and the new run's result replaces the previous
    // one.
    port.script_link({connected()});
    ASSERT_TRUE(port.start_connection_thread());
    ASSERT_TRUE(port.join_connection_thread(30000));
    EXPECT_EQ(port.connection_result(), QVR_NOERROR);
}

} // namespace
} // namespace qvr::test
