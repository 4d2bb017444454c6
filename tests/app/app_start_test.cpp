// Start-up: the command line, and a start with the simulated flight controller.
#include <QComboBox>
#include <QPushButton>

#include "brenvik_app.h"
#include "brenvik_dlg.h"
#include "window_test_support.h"

namespace {

// Arguments and the expected outcome of parsing them. Rows are filled by position and end in a run
// of bools, so swapping two of those members would still compile and silently change what the rows
// mean. The error member says only whether there is a message, not how it is worded.
struct ParseCase {
    std::vector<std::string> args;
    bool strict;
    std::vector<std::string> ports;
    bool simulate, help, version, embedding, automation;
    bool error;
};

// Covers both spellings of a value (--port X and --port=X), repeated ports, which must keep their
// order, and switches with either '-' or '/' in differing case. A --port without a value and an
// unknown option are errors in strict mode; with strict off, -platform and its value are skipped
// and --version after them still counts.
TEST(CommandLine, Table) {
    const ParseCase cases[] = {
        {{}, true, {}, false, false, false, false, false, false},
        {{"--port", "/dev/ttyUSB0", "--port=/dev/ttyACM1", "--port", "/tmp/p"}, true,
         {"/dev/ttyUSB0", "/dev/ttyACM1", "/tmp/p"}, false, false, false, false, false, false},
        {{"--simulate", "--port", "/dev/ttyS0"}, true, {"/dev/ttyS0"}, true, false, false, false, false, false},
        {{"--version"}, true, {}, false, false, true, false, false, false},
        {{"-h"}, true, {}, false, true, false, false, false, false},
        {{"--help", "--simulate"}, true, {}, true, true, false, false, false, false},
        {{"-Embedding"}, true, {}, false, false, false, true, false, false},
        {{"/embedding"}, true, {}, false, false, false, true, false, false},
        {{"/Automation"}, true, {}, false, false, false, false, true, false},
        {{"--port"}, true, {}, false, false, false, false, false, true},
        {{"--port="}, true, {}, false, false, false, false, false, true},
        {{"--frobnicate"}, true, {}, false, false, false, false, false, true},
        // A switch needs its '-' or '/': a bare word is a firmware file.
        {{"Embedding"}, true, {}, false, false, false, false, false, false},
        // Before the toolkit has taken its own options out, unknown ones are passed over.
        {{"-platform", "offscreen", "--version"}, false, {}, false, false, true, false, false, false},
    };
    for (const ParseCase& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        // The arguments themselves name the row in a failure message.
        SCOPED_TRACE(joined);
        const StartOptions o = CBrenvikApp::ParseCommandLine(c.args, c.strict);
        EXPECT_EQ(o.ports, c.ports);
        EXPECT_EQ(o.simulate, c.simulate);
        EXPECT_EQ(o.showHelp, c.help);
        EXPECT_EQ(o.showVersion, c.version);
        EXPECT_EQ(o.embedding, c.embedding);
        EXPECT_EQ(o.automation, c.automation);
        // Turns the message into a yes or no before comparing, and prints it when the two
        // disagree.
        EXPECT_EQ(!o.error.empty(), c.error) << o.error;
    }
    // Reply-driven unless --paced is given.
    EXPECT_FALSE(CBrenvikApp::ParseCommandLine({"--simulate"}, true).paced);
    // Also checks that strict mode knows --paced, since an unknown option would leave an error.
    const StartOptions paced = CBrenvikApp::ParseCommandLine({"--paced", "--simulate"}, true);
    EXPECT_TRUE(paced.paced);
    EXPECT_TRUE(paced.error.empty()) << paced.error;
    // A log file unless --no-log-file is given.
    EXPECT_FALSE(CBrenvikApp::ParseCommandLine({}, true).noLogFile);
    EXPECT_TRUE(CBrenvikApp::ParseCommandLine({"--no-log-file"}, true).noLogFile);
}

// The version text is compared whole, including its line feed, while the usage text is only
// searched for fragments and can otherwise be reworded freely.
TEST(CommandLine, VersionAndUsage) {
    EXPECT_EQ(CBrenvikApp::VersionText(), "brenvik 1.0.0.2\n");
    const std::string usage = CBrenvikApp::UsageText();
    for (const char* option : {"--port PATH", "--simulate", "--paced", "--no-log-file", "--version", "--help",
                               "-Automation"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
#ifdef BRENVIK_HAVE_DISCOVERY
    // The fragment spans a line break, so rewrapping the usage text breaks this check.
    EXPECT_NE(usage.find("announce on the network by\nDNS-SD"), std::string::npos) << usage;
#endif
}

// InitInstance does not return until the window has closed, so the window is examined from a timer
// that fires meanwhile. The timer's function copies what it sees into the locals here, and they
// are checked after the return.
TEST(AppStart, SimulateListsTheSimulatorsPortFirstAndSelectedAfterTheGivenOnes) {
    wintest::BoxWatcher boxes;
    CBrenvikApp application;
    StartOptions options;
    options.simulate = true;
    options.ports = {"/tmp/given-1", "/tmp/given-2"};

    std::vector<std::string> items;
    // currentIndex() gives -1 when nothing is selected, so -2 means that the value was never read.
    int selected = -2;
    std::string simulatorPort;
    bool visible = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        CBrenvikDlg* window = application.MainWindow();
        // Early ticks may come before the window exists or shows; the next one, 20 ms later, tries
        // again.
        if (!window || !window->isVisible()) return;
        // Stopped before anything else, since another tick during the steps below would add the
        // ports a second time.
        poll.stop();
        visible = true;
        simulatorPort = application.SimulatorPort();
        for (int i = 0; i < window->portList->count(); ++i) items.push_back(window->PortPathAt(i));
        selected = window->portList->currentIndex();
        // The simulator's port opens like any other.
        QTest::mouseClick(window->portButton, Qt::LeftButton);
        // The label changes to the one for closing, which shows that the port did open.
        EXPECT_EQ(window->portButton->text().toStdString(), "关闭串口");
        // Lets InitInstance return; nothing else in this test ends the run.
        window->close();
    });
    poll.start();
    EXPECT_EQ(application.InitInstance(options), CBrenvikApp::EXIT_OK);
    EXPECT_TRUE(visible);
    EXPECT_EQ(application.MainWindow(), nullptr);
    ASSERT_FALSE(simulatorPort.empty());
    // Guards the index items.size() - 2 below, which would wrap round on a shorter list. More than
    // three entries are fine, as the machine's own ports may be listed between the simulator's and
    // the given ones.
    ASSERT_GE(items.size(), 3u);
    EXPECT_EQ(items.front(), simulatorPort);
    EXPECT_EQ(items[items.size() - 2], "/tmp/given-1");
    EXPECT_EQ(items.back(), "/tmp/given-2");
    EXPECT_EQ(selected, 0);
    // The failed port search is the one message allowed; having no box at all passes too.
    for (const auto& text : boxes.texts) EXPECT_EQ(text, "搜索串口失败，原因是注册表无法读!");  // no /sys here is fine
}

}  // namespace

// Qt's own texts (here a message box's buttons) speak Chinese only when the language is
// Chinese, simplified or traditional; the window's own texts do not depend on it.
TEST(QtTranslation, FollowsAChineseLanguageOnly) {
    // A language, whether a translation is expected for it, and the text its Yes button must show.
    // The & in that text marks the shortcut letter.
    struct Case {
        QLocale locale;
        bool installed;
        const char* yesText;
    };
    // The order matters: the English row comes after two Chinese ones, so its "&Yes" also shows
    // that the earlier translation has been taken out again.
    const Case cases[] = {
        {QLocale(QLocale::Chinese, QLocale::China), true, "是(&Y)"},
        {QLocale(QLocale::Chinese, QLocale::Taiwan), true, "是(&Y)"},
        {QLocale(QLocale::English, QLocale::UnitedStates), false, "&Yes"},
        {QLocale(QLocale::German, QLocale::Germany), false, "&Yes"},
        {QLocale::c(), false, "&Yes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        EXPECT_EQ(InstallQtTranslation(*qApp, c.locale), c.installed);
        // Made anew for each row, after the translation is set, so that its buttons take their
        // texts from the language under test.
        QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("q"),
                        QMessageBox::Yes | QMessageBox::No);
        EXPECT_EQ(box.button(QMessageBox::Yes)->text().toStdString(), c.yesText);
    }
    // The translation belongs to the application object that other tests share, so the system
    // language's is put back at the end.
    InstallQtTranslation(*qApp, QLocale::system());
}
