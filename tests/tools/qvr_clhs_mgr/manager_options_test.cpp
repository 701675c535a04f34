// The manager's command line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/qvr_clhs_mgr/manager.h"

namespace qvr::tool {
namespace {

// Each case parses its arguments into a fresh ManagerOptions. Accepted lines are checked field by
// field. Refused lines are checked by their result, by rescan_s keeping its preset value, and by a
// fragment of the error text.
TEST(ManagerOptions, CommandLines) {
    struct Case {
        std::vector<std::string> args;
        int result;
        bool foreground;
        std::uint32_t rescan_s;
        bool help;
        const char* error; // part of the message of a refused line
    };
    // The cases mark the edges of the accepted range: 86400 passes, while 86401, -1 and a unit
    // suffix such as "10s" are refused. An argument that looks like the program name is refused as
    // unknown, so args must hold only the arguments after it.
    const Case cases[] = {
        {{}, kManagerExitOk, false, 0, false, ""},
        {{"--foreground"}, kManagerExitOk, true, 0, false, ""},
        {{"--rescan-interval", "30", "--foreground"}, kManagerExitOk, true, 30, false, ""},
        {{"--rescan-interval=86400"}, kManagerExitOk, false, 86400, false, ""},
        {{"--help"}, kManagerExitOk, false, 0, true, ""},
        {{"--rescan-interval"}, kManagerExitUsage, false, 0, false, "needs a number"},
        {{"--rescan-interval", "-1"}, kManagerExitUsage, false, 0, false, "'-1'"},
        {{"--rescan-interval", "86401"}, kManagerExitUsage, false, 0, false, "'86401'"},
        {{"--rescan-interval=10s"}, kManagerExitUsage, false, 0, false, "'10s'"},
        {{"--background"}, kManagerExitUsage, false, 0, false, "unknown argument '--background'"},
        {{"qvr_clhs_mgr.exe"}, kManagerExitUsage, false, 0, false, "unknown argument"},
    };
    for (const Case& c : cases) {
        // The joined line only labels a failing expectation, so the broken case can be found in
        // the output.
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        ManagerOptions options;
        // The preset 77 differs from every expected rescan_s, so finding it unchanged after a
        // refused line shows that the parser wrote nothing to that field.
        options.rescan_s = 77; // untouched by a refused line
        std::string error;
        EXPECT_EQ(parse_manager_options(c.args, &options, &error), c.result) << line;
        if (c.result == kManagerExitOk) {
            EXPECT_EQ(options.foreground, c.foreground) << line;
            EXPECT_EQ(options.rescan_s, c.rescan_s) << line;
            EXPECT_EQ(options.help, c.help) << line;
        } else {
            EXPECT_EQ(options.rescan_s, 77u) << line;
            // An accepted line has no message to check, so only refused lines search the error for
            // their fragment.
            EXPECT_NE(error.find(c.error), std::string::npos) << line << ": " << error;
        }
    }
}

// With --help, the usage goes to out only and the result is Ok. With a bad value, the
// program-prefixed message and the usage go to err only, and out stays empty.
TEST(ManagerOptions, HelpAndUsageErrorsEndBeforeAnythingStarts) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_manager({"--help"}, out, err), kManagerExitOk);
    EXPECT_NE(out.str().find("usage: qvr_clhs_mgr [--foreground] [--rescan-interval S] [--help]"),
              std::string::npos);
    EXPECT_TRUE(err.str().empty());

    std::ostringstream out2;
    std::ostringstream err2;
    EXPECT_EQ(run_manager({"--rescan-interval", "x"}, out2, err2), kManagerExitUsage);
    EXPECT_TRUE(out2.str().empty());
    EXPECT_NE(err2.str().find("qvr_clhs_mgr: --rescan-interval: 'x'"), std::string::npos)
        << err2.str();
    EXPECT_NE(err2.str().find("usage:"), std::string::npos);
}

} // namespace
} // namespace qvr::tool
