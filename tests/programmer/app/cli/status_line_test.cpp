// Rules of the status line (continuing "..." lines, folding "\n"), the
// choice of the load failure text, and the status lines on a terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "programmer/app/TextTable.h"
#include "programmer/app/cli/CTextConsole.h"
#include "programmer/app/cli/StatusLine.h"

namespace qvr {
namespace {

struct ComposeCase {
    const wchar_t* current;
    const wchar_t* add;
    const wchar_t* expected;
};

TEST(StatusLine, ContinuesAndFolds) {
    const ComposeCase cases[] = {
        // A search line waits for its ending.
        {L"Search for cameras at CLHS  ...  ", L"done\n",
         L"Search for cameras at CLHS  ...  done\n"},
        {L"Search for cameras at CLHS  ...  ", L"failed",
         L"Search for cameras at CLHS  ...  failed"},
        // Once a line has its "\n" it is complete and the next text replaces it.
        {L"Search  ...  done\n", L"Camera at CLHS", L"Camera at CLHS"},
        // "..." in the first place does not count.
        {L"...busy", L"next", L"next"},
        {L"x...", L"*", L"x...*"},
        {L"Device A erasing", L"Device A erase done in 12ms", L"Device A erase done in 12ms"},
        // The first "\n" before the last three characters folds every "\n".
        {L"", L"\nStart Update Process for 3 devices\n\n",
         L"   Start Update Process for 3 devices      "},
        {L"", L"Loaded.\n< Program >", L"Loaded.   < Program >"},
        // A "\n" among the last three characters stays.
        {L"", L"abc\n", L"abc\n"},
        {L"", L"ab\n\n", L"ab\n\n"},
        {L"", L"\n", L"\n"},
        {L"", L"", L""},
        // A continued wait line collects its stars and then its end.
        {L"Wait for Camera Reconnection ... **", L"*\n", L"Wait for Camera Reconnection ... ***\n"},
    };
    for (const ComposeCase& c : cases) {
        EXPECT_EQ(ComposeStatusLine(c.current, c.add), c.expected)
            << "current '" << Narrow(c.current) << "' add '" << Narrow(c.add) << "'";
    }
}

TEST(StatusLine, MessagesOfARun) {
    EXPECT_EQ(LoadFailureMessage(0xA011401Cu),
              L"Loading firmware packet failed.  Wrong File checksum (0xa011401c)");
    EXPECT_EQ(RunFailureMessage(0x80114012u), L"QVR Camera Firmware Update failed.  0x80114012");
}

// What an unattended run without window writes for a typical sequence of
// status texts: every replaced line on a line of its own, continued lines
// growing in place, no empty lines.
TEST(StatusLine, ConsoleLines) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        CTextConsole text(f);
        text.Print(L"%ls%ls\n", L"Validate firmware packet file ", L"done");
        text.Print(L"Search for cameras at %ls  ...  ", L"CLHS");
        text.Print(L"done\n");
        text.Print(L"\n");
        text.Print(L"Start Update Process for %d devices", 2);
        text.Print(L"\n\n");
        text.Print(L"Device FPGA erasing");
        text.Print(L"Device FPGA erase done in %dms", 30);
        text.Print(L"Wait for Camera Reconnection ... ");
        text.Print(L"*");
        text.Print(L"*");
        text.Print(L"\n");
        text.Print(L"Camera Reconnection done in %dms", 900);
        EXPECT_EQ(text.Line(), L"Camera Reconnection done in 900ms");
        text.Finish();
        text.Print(L"Gr\u00fc\u00dfe"); // non-ASCII goes out as UTF-8
        text.Finish();
    }
    std::rewind(f);
    std::string out;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
    }
    std::fclose(f);
    EXPECT_EQ(out, "Validate firmware packet file done\n"
                   "Search for cameras at CLHS  ...  done\n"
                   "Start Update Process for 2 devices\n"
                   "Device FPGA erasing\n"
                   "Device FPGA erase done in 30ms\n"
                   "Wait for Camera Reconnection ... **\n"
                   "Camera Reconnection done in 900ms\n"
                   "Gr\xc3\xbc\xc3\x9f"
                   "e\n");
}

} // namespace
} // namespace qvr
