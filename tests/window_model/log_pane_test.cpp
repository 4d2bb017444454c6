#include "log_pane.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using window_model::LOG_LINES_PER_PAGE;
using window_model::LOG_NOTICE;
using window_model::LogPane;

std::string Line(int i) { return "line " + std::to_string(i); }

// After `appended` lines "line 1" .. "line N", the pane holds the notice and the lines from
// `firstShown` on: a page holds 23 lines, the 24th starts the next page under the notice.
struct PageCase {
    int appended;
    int linesUnder;
    // With no lines appended this is 1, past the last line, so the loop adds nothing and only the
    // notice is expected.
    int firstShown;
};

class LogPanePages : public ::testing::TestWithParam<PageCase> {};

TEST_P(LogPanePages, TheNoticeHeadsEveryPageOf23Lines) {
    const PageCase c = GetParam();
    LogPane pane;
    for (int i = 1; i <= c.appended; ++i) pane.Append(Line(i));
    std::string expected = LOG_NOTICE;
    for (int i = c.firstShown; i <= c.appended; ++i) expected += Line(i) + "\r\n";
    EXPECT_EQ(pane.Text(), expected);
    EXPECT_EQ(pane.Lines(), c.linesUnder);
}

INSTANTIATE_TEST_SUITE_P(Pages, LogPanePages,
                         ::testing::Values(PageCase{0, 0, 1}, PageCase{1, 1, 1}, PageCase{22, 22, 1},
                                           PageCase{LOG_LINES_PER_PAGE, 23, 1}, PageCase{24, 1, 24},
                                           PageCase{46, 23, 24}, PageCase{47, 1, 47}, PageCase{75, 6, 70}));

// The advice under a failure stays with it: when it would start a new page, the failure comes
// along under the notice; otherwise it is a line like any other.
TEST(LogPane, ALineThatFollowsKeepsTheLineBeforeItOnItsPage) {
    struct Case {
        int before;      // lines appended before the failure
        std::string text;  // what follows the notice afterwards
        int linesUnder;
    };
    auto lines = [](int from, int to) {
        std::string text;
        for (int i = from; i <= to; ++i) text += Line(i) + "\r\n";
        return text;
    };
    const Case cases[] = {
        {0, "failed\r\nadvice\r\n", 2},
        {21, lines(1, 21) + "failed\r\nadvice\r\n", 23},                   // both on the first page
        {22, "failed\r\nadvice\r\n", 2},                                   // the failure was the 23rd
        {23, "failed\r\nadvice\r\n", 2},                                   // the failure opened a page
        {LOG_LINES_PER_PAGE + 21, lines(24, 44) + "failed\r\nadvice\r\n", 23},
        {LOG_LINES_PER_PAGE + 22, "failed\r\nadvice\r\n", 2},
    };
    for (const Case& c : cases) {
        LogPane pane;
        for (int i = 1; i <= c.before; ++i) pane.Append(Line(i));
        pane.Append("failed");
        pane.AppendFollowing("advice");
        EXPECT_EQ(pane.Text(), LOG_NOTICE + c.text) << c.before << " lines before";
        EXPECT_EQ(pane.Lines(), c.linesUnder) << c.before << " lines before";
        pane.Append(Line(99));  // the pages go on as before
        EXPECT_EQ(pane.Lines(), c.linesUnder == 23 ? 1 : c.linesUnder + 1);
    }
    LogPane fresh;  // nothing before it: just a line
    fresh.AppendFollowing("advice");
    EXPECT_EQ(fresh.Text(), std::string(LOG_NOTICE) + "advice\r\n");
}

// A line from outside (a notice naming a port) stays one line of the pane.
struct EscapeCase {
    const char* line;
    const char* stored;
};

class LogPaneEscapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogPaneEscapes, ALineStaysOneLine) {
    LogPane pane;
    pane.Append(GetParam().line);
    EXPECT_EQ(pane.Text(), std::string(LOG_NOTICE) + GetParam().stored + "\r\n");
    EXPECT_EQ(pane.Lines(), 1);
}

// Control characters are stored as visible escapes, so only the final CR LF breaks the line. An
// empty line still gets its CR LF and counts as one.
INSTANTIATE_TEST_SUITE_P(Lines, LogPaneEscapes,
                         ::testing::Values(EscapeCase{"升级成功!", "升级成功!"},
                                           EscapeCase{"/dev/tty\nUSB0 gone", "/dev/tty\\nUSB0 gone"},
                                           EscapeCase{"a\r\nb", "a\\r\\nb"},
                                           EscapeCase{"\x1b[2Jport", "\\e[2Jport"}, EscapeCase{"", ""}));

struct ShownCase {
    const char* stored;
    const char* shown;
};

class PaneShownText : public ::testing::TestWithParam<ShownCase> {};

TEST_P(PaneShownText, CrLfBecomesOneLineBreak) {
    EXPECT_EQ(window_model::PaneShownText(GetParam().stored), GetParam().shown);
}

// Only a CR directly before an LF is dropped: of the two in "a\r\r\nb" the first stays. A CR on
// its own or at the end of the text is kept.
INSTANTIATE_TEST_SUITE_P(Texts, PaneShownText,
                         ::testing::Values(ShownCase{"", ""}, ShownCase{"a\r\nb\r\n", "a\nb\n"},
                                           ShownCase{"a\r\r\nb", "a\r\nb"}, ShownCase{"a\rb\n", "a\rb\n"},
                                           ShownCase{"end\r", "end\r"}));

}  // namespace
