// The flasher's terminal view: the bar follows the typed block progress, whatever the texts.
#include "terminal_view.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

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

// The time left counts the image's blocks, not the bar's range (two steps more, taken before the
// first block goes out): once every block of the image has gone out nothing is left,
// also when the device asks for one of them again. The blocks go out 0.3 s apart, so that
// two blocks more would show as a second left.
TEST(TerminalView, NothingIsLeftOnceEveryBlockOfTheImageHasGoneOut) {
    struct Case {
        const char* what;
        int blocks;             // in the image
        std::vector<int> sent;  // the blocks that go out, in this order
    } cases[] = {
        {"two blocks", 2, {1, 2}},
        {"three blocks", 3, {1, 2, 3}},
        {"the second asked again at the end", 3, {1, 2, 3, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        std::string last;
        {
            cli::TerminalView view(f, true);
            view.SetProgressRange(c.blocks + 2);
            std::vector<int> seen;
            for (const int block : c.sent) {
                if (!seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
                if (std::find(seen.begin(), seen.end(), block) == seen.end()) seen.push_back(block);
                view.ShowBlockSent(block, block + 2, "IAP_ONUPDATE:" + std::to_string(block),
                                   static_cast<int>(seen.size()));
            }
            const std::string text = Written(f);
            last = text.substr(text.rfind("\r\033[K") + 4);
            view.Finish();
        }
        std::fclose(f);
        // The bar stands where the last block went out; the time left speaks of all of them.
        const std::string at = std::to_string(c.sent.back()) + "/" + std::to_string(c.blocks) + " blocks";
        EXPECT_NE(last.find(at), std::string::npos) << last;
        EXPECT_NE(last.find(" KiB/s  0:00 left"), std::string::npos) << last;
    }
}

// On a narrow terminal the bar is drawn shorter than the terminal, whatever it holds, and follows
// a resize: a line as wide as the terminal would wrap and leave a line behind at every redraw.
// The words come first, and a block asked for again before the rest.
TEST(TerminalView, TheBarFitsTheTerminalAndFollowsItsWidth) {
    int master = -1, slave = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 40;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    std::FILE* out = ::fdopen(slave, "w");
    ASSERT_NE(out, nullptr);
    std::string written;
    auto drain = [&] {
        std::fflush(out);
        char buf[4096];
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) break;
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            written.append(buf, static_cast<std::size_t>(n));
        }
    };
    // Every drawing of the bar: what follows each erase ("\033[K" of its row, or "\033[J" once
    // the bar took more rows on a terminal made narrower) up to the next control.
    auto drawings = [&] {
        std::vector<std::string> out;
        auto nextErase = [&](std::size_t from) {
            return std::min(written.find("\033[K", from), written.find("\033[J", from));
        };
        for (std::size_t at = nextErase(0); at != std::string::npos;) {
            const std::size_t from = at + 3;
            const std::size_t next = written.find_first_of("\r\n\033", from);
            out.push_back(written.substr(from, next == std::string::npos ? std::string::npos : next - from));
            at = nextErase(from);
        }
        return out;
    };
    {
        cli::TerminalView view(out, true);
        view.SetProgressRange(128 + 2);
        view.ShowBlockSent(1, 3, "IAP_ONUPDATE:1", 1);
        view.ShowRepeatedRequest(117, 12345);
        drain();
        for (const std::string& d : drawings()) EXPECT_LE(d.size(), 39u) << d;
        EXPECT_NE(drawings().back().find("block 117 asked"), std::string::npos) << drawings().back();
        written.clear();
        size.ws_col = 24;
        ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
        view.ShowRepeatedRequest(117, 12346);
        drain();
        ASSERT_FALSE(drawings().empty());
        for (const std::string& d : drawings()) EXPECT_LE(d.size(), 23u) << d;
        // A resize while the upgrade is quiet: the next tick draws the bar for the new width.
        written.clear();
        size.ws_col = 30;
        ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
        view.Tick();
        drain();
        ASSERT_FALSE(drawings().empty());
        EXPECT_NE(drawings().back().find("block 117"), std::string::npos) << drawings().back();
        for (const std::string& d : drawings()) EXPECT_LE(d.size(), 29u) << d;
        view.Finish();
    }
    std::fclose(out);
    ::close(master);
}

// Which parts the bar keeps at each width: the graphic bar goes first, then the rate, then the
// time left; a block asked for again and again stays longer than the words around the count,
// and how the upgrade ended stays whole longest. Whatever is shown fits and is whole.
TEST(TerminalView, ANarrowBarDropsItsPartsInOrder) {
    struct Case {
        int width;
        bool bar, rate, left, blocksWord, repeatLong, repeatShort;
    } cases[] = {
        {120, true, true, true, true, true, false},  {100, false, true, true, true, true, false},
        {60, false, false, true, true, true, false}, {50, false, false, false, true, true, false},
        {30, false, false, false, false, true, false}, {24, false, false, false, false, false, true},
    };
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    cli::TerminalView view(f, true);
    view.SetProgressRange(20 + 2);
    view.ShowBlockSent(1, 3, "IAP_ONUPDATE:1", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    view.ShowBlockSent(2, 4, "IAP_ONUPDATE:2", 2);
    view.ShowRepeatedRequest(7, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const std::string text = view.BarText(c.width);
        EXPECT_LE(static_cast<int>(text.size()), c.width - 1) << text;
        EXPECT_NE(text.find("10%"), std::string::npos) << text;
        EXPECT_EQ(text.find("[###") != std::string::npos, c.bar) << text;
        EXPECT_EQ(text.find("KiB/s") != std::string::npos, c.rate) << text;
        EXPECT_EQ(text.find(" left") != std::string::npos, c.left) << text;
        EXPECT_EQ(text.find("2/20 blocks") != std::string::npos, c.blocksWord) << text;
        EXPECT_EQ(text.find("block 7 asked 3x") != std::string::npos, c.repeatLong) << text;
        EXPECT_EQ(text.find("block 7 3x") != std::string::npos, c.repeatShort) << text;
    }
    // Ended: no rate nor time left, and the outcome whole, down to the narrowest terminal.
    view.ShowOutcome("FAILED: communication fault", "FAILED");
    for (int width : {120, 40, 30}) {
        SCOPED_TRACE(width);
        const std::string text = view.BarText(width);
        EXPECT_EQ(text.find("KiB/s"), std::string::npos) << text;
        EXPECT_EQ(text.find(" left"), std::string::npos) << text;
        EXPECT_EQ(text.size() - text.rfind("FAILED: communication fault"), 27u) << text;
    }
    EXPECT_EQ(view.BarText(20), "FAILED");
    view.Finish();
    std::fclose(f);
}

// Until the board answers, the bar counts the seconds waited, as the window does; a tick
// draws them anew.
TEST(TerminalView, TheBarCountsTheSecondsUntilTheBoardAnswers) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    cli::TerminalView view(f, true);
    view.SetProgressRange(20 + 2);
    view.StartTimer(50);
    view.SetProgressPos(0);
    EXPECT_NE(view.BarText(80).find("waiting for the board 0 s"), std::string::npos) << view.BarText(80);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::size_t before = Written(f).size();
    view.Tick();
    EXPECT_NE(Written(f).substr(before).find("waiting for the board 1 s"), std::string::npos) << Written(f);
    view.SetProgressPos(1);  // the board answered
    EXPECT_EQ(view.BarText(80).find("waiting"), std::string::npos) << view.BarText(80);
    view.Finish();
    std::fclose(f);
}

}  // namespace
