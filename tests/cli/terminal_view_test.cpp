// The flasher's terminal view: the bar follows the typed block progress, whatever the texts.
#include "terminal_view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// What the view wrote, read back from a temporary file.
std::string Written(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    return text;
}

TEST(TerminalView, TheBarFollowsBlocksSentAndLogLinesAreNeverSwallowed) {
    struct Case {
        bool interactive;
        bool blockLinePrinted;
        bool barDrawn;
    } cases[] = {{true, false, true}, {false, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interactive ? "terminal" : "pipe");
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        {
            cli::TerminalView view(f, c.interactive);
            view.SetProgressRange(4 + 2);
            view.ShowBlockSent(1, 3, "block one went out", 1);
            view.ShowBlockSent(2, 4, "block two went out", 2);
            // A log line that merely looks like a block line is an ordinary line.
            view.AppendLog("IAP_ONUPDATE:9");
            view.Finish();
        }
        const std::string text = Written(f);
        std::fclose(f);
        EXPECT_EQ(text.find("block two went out") != std::string::npos, c.blockLinePrinted) << text;
        EXPECT_EQ(text.find("2/4 blocks") != std::string::npos, c.barDrawn) << text;
        EXPECT_NE(text.find("IAP_ONUPDATE:9\n"), std::string::npos) << text;
    }
}

// On a terminal the bar says which block the device keeps asking for and how often in a row,
// until another block goes out.
TEST(TerminalView, TheBarShowsABlockAskedForAgainUntilTheNextOneGoesOut) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::string shown, afterTheNext;
    {
        cli::TerminalView view(f, true);
        view.SetProgressRange(4 + 2);
        view.ShowBlockSent(1, 3, "IAP_ONUPDATE:1", 1);
        view.ShowRepeatedRequest(2, 2);
        view.ShowBlockSent(2, 4, "IAP_ONUPDATE:2", 2);
        view.ShowRepeatedRequest(2, 7);
        view.ShowBlockSent(2, 4, "IAP_ONUPDATE:2", 2);
        shown = Written(f);
        view.ShowBlockSent(3, 5, "IAP_ONUPDATE:3", 3);
        afterTheNext = Written(f).substr(shown.size());
        view.Finish();
    }
    std::fclose(f);
    const std::string last = shown.substr(shown.rfind('\r'));
    EXPECT_NE(last.find("2/4 blocks"), std::string::npos) << last;
    EXPECT_NE(last.find("block 2 asked 7x in a row"), std::string::npos) << last;
    EXPECT_EQ(afterTheNext.find("in a row"), std::string::npos) << afterTheNext;
}

}  // namespace
