/*
 * Checks the text kept by the log pane and its conversion for display. Lines go in through Append,
 * and Text and Lines are then compared with a text built here from the notice and the expected
 * lines. Stored lines end in CR LF, while PaneShownText turns that pair into a single line break.
 * The cases cover page changes, control characters inside a line and stray carriage returns.
 */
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
