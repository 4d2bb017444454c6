// The window's log file: every line of the log pane, and the texts of its boxes, with the port.
#include <QPlainTextEdit>
#include <QPushButton>
#include <fstream>
#include <regex>

#include "brenvik_dlg.h"
#include "window_test_support.h"

namespace {

// Port and text of each line of `path`, after checking its time stamp.
std::vector<std::string> FileLines(const std::string& path) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        lines.push_back(line.size() > 24 ? line.substr(24) : line);
    }
    return lines;
}

TEST(LogFile, KeepsEveryLineAndBoxWithThePortWhileThePaneStartsOver) {
    wintest::Scratch scratch;
    wintest::BoxWatcher boxes;
    wintest::RawPty pty;
    ASSERT_FALSE(pty.path.empty());
    const std::string file = scratch.Path("state/brenvik/brenvik.log");
    {
        DlgOptions options;
        options.sysfsRoot = scratch.EmptySysfs();
        options.extraPorts = {pty.path};
        options.logFile = file;
        CBrenvikDlg dlg(options);
        dlg.show();
        std::string pane = LOG_NOTICE;
        for (int i = 1; i <= 30; ++i) {
            dlg.AppendLog("IAP_ONUPDATE:" + std::to_string(i));
            if (i > LOG_LINES_PER_PAGE) pane += "IAP_ONUPDATE:" + std::to_string(i) + "\r\n";
        }
        EXPECT_EQ(dlg.LogText(), pane);  // the pane started over after 23 lines
        EXPECT_EQ(dlg.LogLines(), 30 - LOG_LINES_PER_PAGE);
        QTest::mouseClick(dlg.upgradeButton, Qt::LeftButton);  // the port is not open yet: a box
        ASSERT_EQ(boxes.texts, std::vector<std::string>{"请先打开串口!"});
        QTest::mouseClick(dlg.portButton, Qt::LeftButton);  // the port opens
        ASSERT_FALSE(dlg.controller.PortClosed());
        dlg.reportError("read failed");
    }
    // The session's own lines besides: its start, the port opened (only the file has them).
    std::vector<std::string> expected{"- session start: brenvik 1.0.0.2"};
    for (int i = 1; i <= 30; ++i) expected.push_back(pty.path + " IAP_ONUPDATE:" + std::to_string(i));
    expected.push_back(pty.path + " 请先打开串口!");
    expected.push_back(pty.path + " port opened at 19200 bit/s");
    expected.push_back(pty.path + " Application Error: read failed");
    EXPECT_EQ(FileLines(file), expected);

    // Without a port in the list the lines say "-".
    const std::string second = scratch.Path("second.log");
    {
        DlgOptions options;
        options.sysfsRoot = scratch.EmptySysfs();
        options.logFile = second;
        CBrenvikDlg dlg(options);
        dlg.AppendLog("升级成功!");
    }
    EXPECT_EQ(FileLines(second), (std::vector<std::string>{"- session start: brenvik 1.0.0.2", "- 升级成功!"}));
}

}  // namespace
