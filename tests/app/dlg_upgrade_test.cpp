// Whole upgrades by clicks against the simulated flight controller on a pseudo-terminal; the
// firmware chooser; closing the window.
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QCloseEvent>
#include <QKeyEvent>
#include <cstdlib>
#include <sys/stat.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>

#include "brenvik_dlg.h"
#include "scripted_board.h"
#include "simulator.h"
#include "window_test_support.h"

class CBrenvikDlgAutoProxy;

namespace {

const std::string SUCCEEDED = "升级成功!";

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class UpgradeTest : public ::testing::Test {
protected:
    // Starts the simulated flight controller and a window that lists its port.
    void Start(sim::SimOptions simOptions = {}) {
        simOptions.savePath = scratch.Path("received.bin");
        if (std::getenv("BRENVIK_SIM_TRACE"))
            simOptions.trace = [](const std::string& line) { std::fprintf(stderr, "sim: %s\n", line.c_str()); };
        device = std::make_unique<sim::Simulator>(simOptions);
        portPath = device->Start();
        DlgOptions options;
        options.sysfsRoot = scratch.EmptySysfs();
        options.simulatorPort = portPath;
        options.logFile = LogFile();
        dlg = std::make_unique<CBrenvikDlg>(options);
        dlg->show();
        dlg->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    }

    // A boot loader that asks as its script says (testsupport::ScriptedBoard), and a window that
    // lists its port last and selects it; the port open and an image of `blocks` blocks chosen.
    void StartScripted(std::vector<testsupport::ScriptedBoard::Step> script, int blocks) {
        board = std::make_unique<testsupport::ScriptedBoard>(std::move(script));
        DlgOptions options;
        options.sysfsRoot = scratch.EmptySysfs();
        options.extraPorts = {board->Path()};
        options.logFile = LogFile();
        dlg = std::make_unique<CBrenvikDlg>(options);
        dlg->show();
        dlg->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
        QTest::mouseClick(dlg->portButton, Qt::LeftButton);
        Choose(scratch.WriteFirmware("scripted.selk", blocks * 512));
    }

    // A device that takes 100 ms per block, the port open and an image of `blocks` blocks chosen:
    // an upgrade long enough to act on while it runs.
    void ReadySlow(int blocks, std::optional<sim::FailAt> fail = std::nullopt) {
        sim::SimOptions slow;
        slow.flashTime = std::chrono::milliseconds(100);
        slow.fail = fail;
        Start(slow);
        QTest::mouseClick(dlg->portButton, Qt::LeftButton);
        Choose(scratch.WriteFirmware("slow.selk", blocks * 512));
    }

    void Choose(const std::string& path) {
        dlg->SetFileChooser([path](QWidget*) { return QString::fromStdString(path); });
        QTest::mouseClick(dlg->browseButton, Qt::LeftButton);
    }

    bool ButtonsEnabled() const {
        return dlg->upgradeButton->isEnabled() && dlg->portButton->isEnabled() && dlg->browseButton->isEnabled();
    }
    bool ButtonsDisabled() const {
        return !dlg->upgradeButton->isEnabled() && !dlg->portButton->isEnabled() && !dlg->browseButton->isEnabled();
    }

    void TearDown() override {
        dlg.reset();
        if (device) device->Stop();
        board.reset();
    }

    std::string LogFile() const { return scratch.Path("brenvik.log"); }
    // The log file's text, time stamps and ports included.
    std::string LogFileText() const {
        std::ifstream in(LogFile());
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    wintest::Scratch scratch;
    wintest::BoxWatcher boxes;
    std::unique_ptr<sim::Simulator> device;
    std::unique_ptr<testsupport::ScriptedBoard> board;
    std::string portPath;
    std::unique_ptr<CBrenvikDlg> dlg;
};

TEST_F(UpgradeTest, WholeUpgradeByClicks) {
    Start();
    std::vector<std::uint8_t> firmware;
    const std::string file = scratch.WriteFirmware("flight.selk", 5 * 512 + 300, &firmware);
    const int blocks = 6;

    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
    ASSERT_EQ(dlg->portButton->text().toStdString(), "关闭串口");
    Choose(file);
    EXPECT_EQ(dlg->pathBox->text().toStdString(), file);
    EXPECT_EQ(dlg->progressBar->maximum(), blocks + 2);
    EXPECT_EQ(dlg->progressBar->text().toStdString(), "0%  (0 / 6)");

    int progressWhenBoxOpened = -1;
    bool greenWhenBoxOpened = false;
    bool timerStoppedInsideBox = false;
    bool buttonsDisabledWhileRunning = false;
    boxes.onBox = [&](QMessageBox& box) {
        if (box.text().toStdString() != SUCCEEDED) return;
        progressWhenBoxOpened = dlg->progressBar->value();
        greenWhenBoxOpened = dlg->progressBar->ShownResult() == app::ProgressResult::Succeeded;
        // Ticks go on inside the box: the first one after the success stops the timer.
        timerStoppedInsideBox = wintest::WaitUntil([&] { return !dlg->UpgradeTimerActive(); }, wintest::WAIT_MS);
    };
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    buttonsDisabledWhileRunning = ButtonsDisabled() && dlg->UpgradeTimerActive();
    EXPECT_TRUE(buttonsDisabledWhileRunning);

    ASSERT_TRUE(boxes.WaitFor(SUCCEEDED)) << dlg->LogText();
    EXPECT_EQ(boxes.texts, std::vector<std::string>{SUCCEEDED});
    EXPECT_EQ(progressWhenBoxOpened, blocks + 2);
    EXPECT_TRUE(greenWhenBoxOpened);
    EXPECT_TRUE(timerStoppedInsideBox);
    EXPECT_EQ(dlg->progressBar->value(), blocks + 2);
    EXPECT_EQ(dlg->progressBar->text().toStdString(), "100%  (6 / 6)  升级成功");
    EXPECT_TRUE(ButtonsEnabled());
    EXPECT_FALSE(dlg->UpgradeTimerActive());
    EXPECT_EQ(dlg->controller.UpgradeActive(), 0);

    ASSERT_TRUE(wintest::WaitUntil([&] { return device->GetSummary().result == sim::Result::Completed; },
                                wintest::WAIT_MS));
    EXPECT_EQ(device->GetSummary().image, firmware);
    EXPECT_EQ(ReadFile(scratch.Path("received.bin")), firmware);

    const std::string& log = dlg->LogText();
    for (const char* line : {"请求升级!\r\n", "串口通信转换!\r\n", "查询升级!\r\n", "接收升级请求！\r\n",
                             "SEND_FIRMWARE_INFO!\r\n", "IAP_ONUPDATE:1\r\n", "IAP_ONUPDATE:6\r\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    if (const char* shot = std::getenv("BRENVIK_SCREENSHOT")) {
        dlg->logPane->setFocus();
        dlg->browseButton->setFocus();
        wintest::Pause(200);
        EXPECT_TRUE(dlg->grab().save(QString::fromLocal8Bit(shot)));
    }

    // The window stays usable: the port closes by its button.
    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
    EXPECT_EQ(dlg->portButton->text().toStdString(), "打开串口");
    EXPECT_FALSE(dlg->serialPort.Serial().IsOpen());
}

TEST_F(UpgradeTest, BarTurnsRedWhenTheDeviceFailsAndBackWhenTheNextUpgradeStarts) {
    sim::SimOptions simOptions;
    simOptions.fail = sim::FailAt{1, 2};
    Start(simOptions);
    const std::string file = scratch.WriteFirmware("flight.selk", 3 * 512);
    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
    Choose(file);
    const QColor styleColour = dlg->progressBar->palette().color(QPalette::Highlight);
    EXPECT_EQ(dlg->progressBar->ShownResult(), app::ProgressResult::None);

    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    ASSERT_TRUE(wintest::WaitUntil([&] { return dlg->controller.outcome == upgrade::Outcome::DeviceFailed; },
                                   wintest::WAIT_MS))
        << dlg->LogText();
    EXPECT_EQ(dlg->progressBar->ShownResult(), app::ProgressResult::Failed);
    EXPECT_NE(dlg->progressBar->palette().color(QPalette::Highlight), styleColour);
    EXPECT_EQ(dlg->progressBar->text().toStdString(), "60%  (1 / 3)  升级失败");

    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);  // the device fails again later
    EXPECT_EQ(dlg->progressBar->ShownResult(), app::ProgressResult::None);
    EXPECT_EQ(dlg->progressBar->palette().color(QPalette::Highlight), styleColour);
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(UpgradeTest, ClosingDuringAnUpgradeShutsThePortStopsTheTimerAndReleasesTheImage) {
    sim::SimOptions slow;
    slow.flashTime = std::chrono::milliseconds(250);
    Start(slow);
    const std::string file = scratch.WriteFirmware("long.selk", 40 * 512);
    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
    Choose(file);
    ASSERT_TRUE(dlg->controller.image.HoldsBytes());
    boxes.answer = QMessageBox::Yes;  // "close anyway"

    bool ended = false;
    int result = -1;
    QTimer::singleShot(0, [&] {
        QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
        // Well into the blocks, then the close box.
        EXPECT_TRUE(wintest::WaitUntil([&] { return dlg->progressBar->value() >= 4; }, wintest::WAIT_MS));
        EXPECT_EQ(dlg->controller.UpgradeActive(), 1);
        dlg->close();
        ended = true;
    });
    result = dlg->DoModal();  // returns when the window has ended
    EXPECT_TRUE(ended);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_FALSE(dlg->UpgradeTimerActive());
    EXPECT_FALSE(dlg->controller.image.HoldsBytes());
    EXPECT_FALSE(dlg->serialPort.Serial().IsOpen());
    EXPECT_FALSE(dlg->serialPort.Serial().MonitorAlive());
    // The close does not go through the port button.
    EXPECT_EQ(dlg->portButton->text().toStdString(), "关闭串口");
    // The log file says that the upgrade was cut short, and how far it got.
    EXPECT_EQ(dlg->controller.outcome, upgrade::Outcome::Interrupted);
    const std::string interrupted = "升级被中断(窗口关闭)，已发送" + std::to_string(dlg->controller.BlocksSent()) + "/40块";
    EXPECT_GE(dlg->controller.BlocksSent(), 2);
    EXPECT_NE(LogFileText().find(interrupted), std::string::npos) << LogFileText();

    // The line is free again: another program can take it.
    serial::CSerialPort other;
    struct NullOwner : serial::SerialOwner {
        void deliver(unsigned, std::uintptr_t, std::intptr_t) override {}
        void pumpMessages() override {}
        void reportError(const std::string&) override {}
    } owner;
    EXPECT_EQ(other.OpenPort(&owner, portPath, 19200, 'N', 8, 1, 0, 1024), 1);
    other.ShutdownPort();

    // No tick runs after the close.
    const std::string log = dlg->LogText();
    wintest::Pause(300);
    EXPECT_EQ(dlg->LogText(), log);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{CLOSE_DURING_UPGRADE_TEXT});
}

// Closing while an upgrade runs asks first; "No" leaves the upgrade running to its end, and a
// close with no upgrade running asks nothing.
TEST_F(UpgradeTest, CloseDuringAnUpgradeAsksAndNoLetsItFinish) {
    sim::SimOptions slow;
    slow.flashTime = std::chrono::milliseconds(100);
    Start(slow);
    std::vector<std::uint8_t> firmware;
    const std::string file = scratch.WriteFirmware("long.selk", 12 * 512, &firmware);
    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
    Choose(file);
    bool upgradingWhileAsked = false;
    boxes.onBox = [&](QMessageBox& box) {
        if (box.text().toStdString() == CLOSE_DURING_UPGRADE_TEXT) {
            upgradingWhileAsked = dlg->controller.UpgradeActive() == 1;
            EXPECT_EQ(box.defaultButton(), box.button(QMessageBox::No));
        }
    };
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    ASSERT_TRUE(wintest::WaitUntil([&] { return dlg->progressBar->value() >= 2; }));
    dlg->close();
    EXPECT_TRUE(upgradingWhileAsked);
    EXPECT_TRUE(dlg->isVisible());
    ASSERT_TRUE(boxes.WaitFor(SUCCEEDED));
    EXPECT_EQ(ReadFile(scratch.Path("received.bin")), firmware);

    boxes.texts.clear();
    QTimer::singleShot(0, [&] { dlg->close(); });
    EXPECT_EQ(dlg->DoModal(), 0);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(UpgradeTest, ClosingWithThePortNeverOpenedEndsTheWindow) {
    Start();
    QTimer::singleShot(0, [&] { dlg->close(); });
    EXPECT_EQ(dlg->DoModal(), 0);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->controller.PortClosed(), 1);
}

TEST_F(UpgradeTest, CloseWhileAnAutomationClientHoldsTheProxyOnlyHides) {
    Start();
    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
    Choose(scratch.WriteFirmware("a.selk", 1000));
    alignas(std::max_align_t) unsigned char proxyStandIn[16] = {};
    dlg->autoProxy = reinterpret_cast<CBrenvikDlgAutoProxy*>(proxyStandIn);

    bool stillRunningWhenHidden = false;
    QTimer::singleShot(0, [&] {
        dlg->close();
        stillRunningWhenHidden = !dlg->isVisible();
        EXPECT_FALSE(dlg->serialPort.Serial().IsOpen());        // the port is shut down
        EXPECT_FALSE(dlg->controller.image.HoldsBytes());   // the image is released
        EXPECT_EQ(dlg->CanExit(), 0);
        dlg->autoProxy = nullptr;  // the client let go: now the window may end
        QTimer::singleShot(50, [&] { dlg->close(); });
    });
    EXPECT_EQ(dlg->DoModal(), 0);
    EXPECT_TRUE(stillRunningWhenHidden);
}

TEST_F(UpgradeTest, ChooserOpensInTheDirectoryOfTheLastChoice) {
    Start();
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(scratch.Path("images"))));
    Choose(scratch.WriteFirmware("images/board.selk", 1025));
    Choose(std::string());  // cancelled: the directory stays
    EXPECT_EQ(QDir(CBrenvikDlg::LastFirmwareDirectory()), QDir(QString::fromStdString(scratch.Path("images"))));

    QString openedIn;
    QTimer finder;
    finder.setInterval(20);
    QObject::connect(&finder, &QTimer::timeout, [&] {
        auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!chooser || !chooser->isVisible()) return;
        openedIn = chooser->directory().absolutePath();
        chooser->reject();
    });
    finder.start();
    dlg->SetFileChooser(nullptr);
    QTest::mouseClick(dlg->browseButton, Qt::LeftButton);  // the real chooser
    EXPECT_EQ(QDir(openedIn), QDir(QString::fromStdString(scratch.Path("images"))));
}

TEST_F(UpgradeTest, ChooserOffersSelkFilesFirstAndLoadsTheChosenFile) {
    Start();
    const std::string file = scratch.WriteFirmware("board.selk", 1025);
    dlg->progressBar->setValue(4);  // left from an earlier upgrade
    QStringList filters;
    QString selectedFilter;
    int attempts = 0;
    QTimer finder;
    finder.setInterval(20);
    QObject::connect(&finder, &QTimer::timeout, [&] {
        auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!chooser || !chooser->isVisible()) return;
        if (++attempts > 200) {  // never hang: give up on the chooser
            chooser->reject();
            return;
        }
        filters = chooser->nameFilters();
        selectedFilter = chooser->selectedNameFilter();
        EXPECT_EQ(chooser->fileMode(), QFileDialog::ExistingFile);
        // The user types the path into the name field and confirms.
        auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        name->setText(QString::fromStdString(file));
        static_cast<QDialog*>(chooser)->accept();  // QFileDialog's own accept
    });
    finder.start();
    QTest::mouseClick(dlg->browseButton, Qt::LeftButton);  // the real chooser: no seam set
    EXPECT_LE(attempts, 200);
    EXPECT_EQ(selectedFilter, QStringLiteral("Selk Files (*.selk)"));
    EXPECT_EQ(filters, (QStringList{QStringLiteral("Selk Files (*.selk)"), QStringLiteral("All Files (*)")}));
    EXPECT_EQ(dlg->pathBox->text().toStdString(), file);
    EXPECT_EQ(dlg->controller.image.BlockCount(), 3);
    EXPECT_EQ(dlg->progressBar->maximum(), 5);
    EXPECT_EQ(dlg->progressBar->value(), 4);  // the position stays until the next upgrade starts
    EXPECT_TRUE(boxes.texts.empty());

    // A smaller image: the position goes to the end of the new range, not back to empty.
    dlg->progressBar->setValue(5);
    Choose(scratch.WriteFirmware("small.selk", 100));
    EXPECT_EQ(dlg->progressBar->maximum(), 3);
    EXPECT_EQ(dlg->progressBar->value(), 3);
}

// A refused file leaves the previous image, and the path box names that image again: what the
// window shows is what an upgrade sends.
TEST_F(UpgradeTest, FilesThatCannotBeUsedKeepThePreviousImageAndItsPath) {
    Start();
    std::vector<std::uint8_t> firmware;
    const std::string good = scratch.WriteFirmware("good.selk", 2048, &firmware);
    Choose(good);
    ASSERT_EQ(dlg->controller.image.BlockCount(), 4);
    ASSERT_EQ(dlg->progressBar->maximum(), 6);
    dlg->progressBar->setValue(3);

    // 65,536 blocks: one more than the link can number (a sparse file, nothing is written).
    const std::string huge = scratch.Path("huge.selk");
    {
        QFile f(QString::fromStdString(huge));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(65536LL * 512));
    }
    const std::string pipe = scratch.Path("pipe.selk");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string box;  // empty: cancelled, nothing shown
    };
    const Case cases[] = {
        {scratch.Path("missing.selk"), "File Open Error!"},
        {scratch.Path("."), "File Open Error!"},
        {pipe, "File Open Error!"},  // would block the window for ever
        {scratch.WriteFirmware("empty.selk", 0), "固件文件为空!"},
        {huge, "固件文件过大!"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        boxes.texts.clear();
        std::string shownWithTheBox;
        boxes.onBox = [&](QMessageBox&) { shownWithTheBox = dlg->pathBox->text().toStdString(); };
        Choose(c.path);
        EXPECT_EQ(boxes.texts, c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box});
        if (!c.box.empty()) {
            EXPECT_EQ(shownWithTheBox, good);
        }
        EXPECT_EQ(dlg->pathBox->text().toStdString(), good);
        EXPECT_EQ(dlg->controller.firmwarePath, good);
        EXPECT_EQ(dlg->controller.image.BlockCount(), 4);
        EXPECT_EQ(dlg->progressBar->maximum(), 6);
        EXPECT_EQ(dlg->progressBar->value(), 3);
    }
    boxes.onBox = nullptr;

    // And the upgrade sends the image the path box names.
    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    ASSERT_TRUE(boxes.WaitFor(SUCCEEDED)) << dlg->LogText();
    ASSERT_TRUE(wintest::WaitUntil([&] { return device->GetSummary().result == sim::Result::Completed; }));
    EXPECT_EQ(device->GetSummary().image, firmware);
}

// A refused first choice leaves the path box empty, and the upgrade button refuses to start.
TEST_F(UpgradeTest, AnEmptyFirstChoiceLeavesNothingToUpgrade) {
    Start();
    Choose(scratch.WriteFirmware("empty.selk", 0));
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"固件文件为空!"});
    EXPECT_TRUE(dlg->pathBox->text().isEmpty());
    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    EXPECT_EQ(boxes.texts.back(), "请先打开固件文件!");
    EXPECT_EQ(dlg->controller.UpgradeActive(), 0);
}

// User input waiting when a port call pumps the window's messages is not handled inside it.
// Here Esc (the port button) is queued just before the second "升级" press, whose return to
// 19200 bit/s ends the running monitor and so pumps: handled there, it closed the port under
// the upgrade that then ran anyway.
TEST_F(UpgradeTest, EscQueuedBeforeAPressIsNotHandledInsideIt) {
    Start();
    const std::string file = scratch.WriteFirmware("a.selk", 3 * 512);
    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
    Choose(file);
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    ASSERT_TRUE(boxes.WaitFor(SUCCEEDED)) << dlg->LogText();
    ASSERT_EQ(dlg->controller.AtBootRate(), 1);  // the next press reopens at 19200 bit/s
    // The device runs its new firmware again before it is asked once more.
    ASSERT_TRUE(wintest::WaitUntil([&] { return device->GetSummary().phase == sim::Phase::RunningFirmware; }));
    boxes.texts.clear();

    QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : dlg.get();
    QCoreApplication::postEvent(focus, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    QCoreApplication::postEvent(focus, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier));
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    EXPECT_EQ(dlg->controller.PortClosed(), 0);
    EXPECT_EQ(dlg->portButton->text().toStdString(), "关闭串口");
    EXPECT_EQ(dlg->controller.UpgradeActive(), 1);

    ASSERT_TRUE(boxes.WaitFor(SUCCEEDED)) << dlg->LogText();
    // The upgrade ran on an open port; the Esc came while the port button was disabled.
    EXPECT_EQ(dlg->controller.PortClosed(), 0);
    EXPECT_EQ(dlg->portButton->text().toStdString(), "关闭串口");
    EXPECT_TRUE(dlg->serialPort.Serial().IsOpen());
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);  // a third press is not refused
    EXPECT_FALSE(boxes.Saw("请先打开串口!"));
    EXPECT_EQ(dlg->controller.UpgradeActive(), 1);
}

// The window closed by the user during the rate switch at tick 12 while an automation client
// holds it: the close waits until the switch is done, then shuts down what the upgrade opened.
TEST_F(UpgradeTest, CloseDuringTheRateSwitchIsHandledAfterIt) {
    sim::SimOptions quiet;
    quiet.bootDelay = std::chrono::milliseconds(60000);  // the device never reaches its boot loader
    quiet.telemetryPeriod = std::chrono::milliseconds(0);  // and sends nothing meanwhile
    Start(quiet);
    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
    Choose(scratch.WriteFirmware("a.selk", 1000));
    alignas(std::max_align_t) unsigned char proxyStandIn[16] = {};
    dlg->autoProxy = reinterpret_cast<CBrenvikDlgAutoProxy*>(proxyStandIn);

    // The line is quiet, so the calls queued for the window are its ticks. When tick 12 is
    // about to run, the user's close is queued behind it: the tick's reopen pumps the queue.
    struct CloseAtTick12 : QObject {
        CBrenvikDlg* dlg = nullptr;
        bool posted = false;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::MetaCall && !posted && dlg->controller.TickCount() == 12) {
                posted = true;
                QCoreApplication::postEvent(dlg, new QCloseEvent);
            }
            return false;
        }
    } closer;
    closer.dlg = dlg.get();
    dlg->installEventFilter(&closer);
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    ASSERT_TRUE(wintest::WaitUntil([&] { return !dlg->isVisible(); }));
    dlg->removeEventFilter(&closer);
    EXPECT_TRUE(closer.posted);
    wintest::Pause(300);
    EXPECT_FALSE(dlg->serialPort.Serial().IsOpen());
    EXPECT_FALSE(dlg->serialPort.Serial().MonitorAlive());
    EXPECT_FALSE(dlg->UpgradeTimerActive());
    EXPECT_FALSE(dlg->controller.image.HoldsBytes());
    dlg->autoProxy = nullptr;
}

// The board's side of the line goes away half-way: the upgrade ends at once with the window's
// own words in the pane (no error box), the port is closed and its button offers to open it.
TEST_F(UpgradeTest, ALostPortEndsTheUpgradeAtOnceAndClosesThePort) {
    ReadySlow(40);
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    ASSERT_TRUE(wintest::WaitUntil([&] { return dlg->progressBar->value() >= 4; })) << dlg->LogText();

    device->Stop();  // the cable is pulled
    ASSERT_TRUE(wintest::WaitUntil([&] { return dlg->controller.UpgradeActive() == 0; }, 5000)) << dlg->LogText();
    EXPECT_NE(dlg->LogText().find("串口已断开，升级失败，请检查端口连接情况!\r\n"), std::string::npos) << dlg->LogText();
    EXPECT_EQ(dlg->controller.outcome, upgrade::Outcome::PortLost);
    EXPECT_TRUE(dlg->controller.PortClosed());
    EXPECT_EQ(dlg->portButton->text().toStdString(), "打开串口");
    EXPECT_TRUE(ButtonsEnabled());
    EXPECT_FALSE(dlg->serialPort.Serial().IsOpen());
    EXPECT_EQ(dlg->progressBar->ShownResult(), app::ProgressResult::Failed);
    ASSERT_TRUE(wintest::WaitUntil([&] { return !dlg->UpgradeTimerActive(); }, 5000));
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts[0];
}

// While an automation client holds the window, a close only hides it and asks nothing: the
// upgrade is cut short (and says so in the log file). When the client lets go, the close ends
// the program without a question about an upgrade that no longer runs.
TEST_F(UpgradeTest, NoCloseQuestionWhileAnAutomationClientHoldsTheWindow) {
    ReadySlow(40);
    alignas(std::max_align_t) unsigned char proxyStandIn[16] = {};
    dlg->autoProxy = reinterpret_cast<CBrenvikDlgAutoProxy*>(proxyStandIn);
    QTimer::singleShot(0, [&] {
        QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
        EXPECT_TRUE(wintest::WaitUntil([&] { return dlg->progressBar->value() >= 3; }));
        dlg->close();
        EXPECT_FALSE(dlg->isVisible());
        EXPECT_EQ(dlg->controller.UpgradeActive(), 0);
        EXPECT_EQ(dlg->controller.outcome, upgrade::Outcome::Interrupted);
        dlg->autoProxy = nullptr;  // the client lets go; the program started by it closes
        QTimer::singleShot(50, [&] { dlg->close(); });
    });
    EXPECT_EQ(dlg->DoModal(), 0);
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts[0];
    EXPECT_NE(LogFileText().find("升级被中断(窗口关闭)"), std::string::npos) << LogFileText();
}

// The close question is open when the upgrade ends (a success, a device failure): the question
// goes away by itself and the close goes ahead; a success box still says how it ended.
TEST_F(UpgradeTest, AnUpgradeEndingUnderTheCloseQuestionTakesItAwayAndTheCloseGoesAhead) {
    struct Case {
        const char* name;
        std::optional<sim::FailAt> fail;
        std::vector<std::string> boxes;
        upgrade::Outcome outcome;
    };
    const Case cases[] = {
        {"success", std::nullopt, {CLOSE_DURING_UPGRADE_TEXT, SUCCEEDED}, upgrade::Outcome::Succeeded},
        {"device failure", sim::FailAt{1, 6}, {CLOSE_DURING_UPGRADE_TEXT}, upgrade::Outcome::DeviceFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadySlow(8, c.fail);
        bool askedWhileRunning = false;
        bool questionGoneWhenTheResultShowed = false;
        bool windowThereWithTheResult = false;
        QPointer<QMessageBox> question;
        boxes.onBox = [&](QMessageBox& box) {
            if (box.text().toStdString() == CLOSE_DURING_UPGRADE_TEXT) {
                askedWhileRunning = dlg->controller.UpgradeActive() == 1;
                question = &box;
                boxes.LeaveOpen(box);  // not answered: the upgrade ends meanwhile
            } else {
                questionGoneWhenTheResultShowed = question.isNull() || !question->isVisible();
                // The close waits for the box that says how the upgrade ended.
                windowThereWithTheResult = dlg->isVisible() && dlg->serialPort.Serial().IsOpen();
            }
        };
        QTimer::singleShot(0, [&] {
            QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
            EXPECT_TRUE(wintest::WaitUntil([&] { return dlg->progressBar->value() >= 3; }));
            dlg->close();
        });
        EXPECT_EQ(dlg->DoModal(), 0);
        EXPECT_TRUE(askedWhileRunning);
        EXPECT_TRUE(question.isNull());  // the close question ended by itself
        if (c.boxes.size() > 1) {
            EXPECT_TRUE(questionGoneWhenTheResultShowed);
            EXPECT_TRUE(windowThereWithTheResult);
        }
        EXPECT_EQ(boxes.texts, c.boxes);
        EXPECT_EQ(dlg->controller.outcome, c.outcome);
        EXPECT_FALSE(dlg->isVisible());
        EXPECT_EQ(LogFileText().find("升级被中断"), std::string::npos) << LogFileText();
        boxes.onBox = nullptr;
        boxes.texts.clear();
        dlg.reset();
        device->Stop();
        std::remove(LogFile().c_str());
    }
}

// A board that asks for block 2 again and again, as it does on a line that damages it every
// time: the bar shows the block and how often in a row while it happens, and the upgrade ends
// once it has asked for nothing else for the stuck limit's time, with its own line in the pane
// and a red bar.
TEST_F(UpgradeTest, ABlockAskedAgainAndAgainShowsOnTheBarAndEndsWithoutProgress) {
    using testsupport::ScriptedBoard;
    const int limitMs = upgrade::STUCK_TICKS * upgrade::TICK_PERIOD_MS;
    std::vector<int> asks = {1};
    asks.resize(static_cast<std::size_t>(4 * limitMs / 50), 2);  // well past the limit
    StartScripted(ScriptedBoard::Asking(asks, std::chrono::milliseconds(50)), 8);
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    ASSERT_TRUE(wintest::WaitUntil([&] { return dlg->progressBar->text().contains(QStringLiteral("第2块重复请求5次")); }))
        << dlg->LogText();
    EXPECT_NE(dlg->progressBar->text().toStdString().find("(2 / 8)  正在发送"), std::string::npos)
        << dlg->progressBar->text().toStdString();
    if (const char* shot = std::getenv("BRENVIK_SCREENSHOT_REPEATS")) {
        EXPECT_TRUE(dlg->grab().save(QString::fromLocal8Bit(shot)));
    }
    ASSERT_TRUE(wintest::WaitUntil([&] { return dlg->controller.UpgradeActive() == 0; }, 2 * limitMs))
        << dlg->LogText();
    EXPECT_EQ(dlg->controller.outcome, upgrade::Outcome::LineUnreliable);
    const std::string times = std::to_string(dlg->controller.RequestsInARow());
    EXPECT_GT(dlg->controller.RequestsInARow(), 40);
    // The bar and the pane say the same: where it stopped, and how often it was asked.
    EXPECT_NE(dlg->progressBar->text().toStdString().find("(2 / 8)  升级失败  第2块重复请求" + times + "次"),
              std::string::npos)
        << dlg->progressBar->text().toStdString();
    EXPECT_NE(dlg->LogText().find("飞控连续" + std::to_string(limitMs / 1000) + "秒反复请求第2块(共" + times +
                                  "次)，没有接受发给它的数据，已发送2/8块，升级失败，请检查数据线、接头、线长和干扰!\r\n"),
              std::string::npos)
        << dlg->LogText();
    EXPECT_EQ(dlg->progressBar->ShownResult(), app::ProgressResult::Failed);
    EXPECT_TRUE(ButtonsEnabled());
    EXPECT_TRUE(boxes.texts.empty());
    if (const char* shot = std::getenv("BRENVIK_SCREENSHOT_STUCK")) {
        wintest::Pause(200);
        EXPECT_TRUE(dlg->grab().save(QString::fromLocal8Bit(shot)));
    }
}

// A board that asks past the image after three of eight blocks and then says nothing: the
// upgrade ends early within seconds, red, with the line that says so; no box.
TEST_F(UpgradeTest, ABoardThatEndsBeforeEveryBlockEndsTheUpgradeEarly) {
    using testsupport::ScriptedBoard;
    StartScripted(ScriptedBoard::Asking({1, 2, 3, 9}, std::chrono::milliseconds(20)), 8);
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    const int limitMs = upgrade::EARLY_END_TICKS * upgrade::TICK_PERIOD_MS;
    ASSERT_TRUE(wintest::WaitUntil([&] { return dlg->controller.UpgradeActive() == 0; }, limitMs + wintest::WAIT_MS))
        << dlg->LogText();
    EXPECT_EQ(dlg->controller.outcome, upgrade::Outcome::EndedEarly);
    const std::string text = "飞控在已发送3/8块时提前结束升级(请求第9块，固件只有8块)，升级未完成，请重新升级!";
    EXPECT_NE(dlg->LogText().find(text + "\r\n"), std::string::npos) << dlg->LogText();
    EXPECT_NE(LogFileText().find(text), std::string::npos);
    EXPECT_EQ(dlg->progressBar->ShownResult(), app::ProgressResult::Failed);
    EXPECT_NE(dlg->progressBar->text().toStdString().find("升级失败"), std::string::npos)
        << dlg->progressBar->text().toStdString();
    EXPECT_TRUE(ButtonsEnabled());
    EXPECT_TRUE(boxes.texts.empty());
}

// The log file's "upgrade ended … after N s" is the upgrade's time, not the time the success
// box stayed open: the box is kept open here for a while, and the time logged leaves it out.
TEST_F(UpgradeTest, TheLoggedDurationEndsWhenTheSuccessBoxOpens) {
    Start();
    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
    Choose(scratch.WriteFirmware("timed.selk", 3 * 512));
    const int boxOpenMs = 1500;
    boxes.onBox = [&](QMessageBox&) { wintest::Pause(boxOpenMs); };
    const auto pressed = std::chrono::steady_clock::now();
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    ASSERT_TRUE(boxes.WaitFor(SUCCEEDED)) << dlg->LogText();
    ASSERT_TRUE(wintest::WaitUntil([&] { return ButtonsEnabled(); }));
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
    std::smatch logged;
    const std::string file = LogFileText();
    ASSERT_TRUE(std::regex_search(file, logged, std::regex("upgrade ended: succeeded after ([0-9.]+) s"))) << file;
    // What the window measured, less the time the box stayed open (a tenth of a second of slack
    // for the rounding and the box's own opening).
    EXPECT_LE(std::stod(logged[1]), total - boxOpenMs / 1000.0 + 0.1) << file;
}

// A success on a line that made the board ask for a block again: the box says 升级成功! as
// always, and before it opens the pane says that the line damaged data, and the log file holds
// that line and the upgrade's end: a window killed while the box stays open has lost nothing.
TEST_F(UpgradeTest, ASuccessOnADamagingLineSaysSoBeforeTheBoxAndTheLogFileHasTheEnd) {
    using testsupport::ScriptedBoard;
    StartScripted(ScriptedBoard::Asking({1, 2, 2, 2, 3, 4, 5}, std::chrono::milliseconds(20)), 4);
    const std::string damage = "串口线路有数据损坏：飞控重新请求2次，损坏的帧0个；本协议的8位校验可能漏检损坏的数据，"
                               "飞控重要时请在更好的线路上重新升级!";
    std::string paneWithTheBox, fileWithTheBox;
    boxes.onBox = [&](QMessageBox&) {
        paneWithTheBox = dlg->LogText();
        fileWithTheBox = LogFileText();
    };
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    ASSERT_TRUE(boxes.WaitFor(SUCCEEDED)) << dlg->LogText();
    ASSERT_TRUE(wintest::WaitUntil([&] { return ButtonsEnabled(); })) << dlg->LogText();
    EXPECT_EQ(board->Image(), ReadFile(scratch.Path("scripted.selk")));
    EXPECT_NE(paneWithTheBox.find("IAP_ONUPDATE:4\r\n" + damage + "\r\n"), std::string::npos) << paneWithTheBox;
    EXPECT_NE(fileWithTheBox.find(damage), std::string::npos) << fileWithTheBox;
    EXPECT_NE(fileWithTheBox.find(SUCCEEDED), std::string::npos) << fileWithTheBox;
    EXPECT_TRUE(std::regex_search(fileWithTheBox, std::regex("upgrade ended: succeeded after [0-9.]+ s, 2 repeated requests")))
        << fileWithTheBox;
    // Written once: closing the box adds no second end.
    const std::string file = LogFileText();
    EXPECT_EQ(file.find("upgrade ended"), file.rfind("upgrade ended")) << file;
    EXPECT_EQ(dlg->progressBar->ShownResult(), app::ProgressResult::Succeeded);
}

}  // namespace
