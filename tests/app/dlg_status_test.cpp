// What the window tells the user besides its fixed texts: the log pane's newest line in
// sight, the bar's phase and outcome, what a refused firmware file was and which image stays,
// what the chosen image is, the session lines of the log file, files from the desktop.
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDropEvent>
#include <QFontMetrics>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QUrl>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "brenvik_app.h"
#include "brenvik_dlg.h"
#include "sha256.h"
#include "simulator.h"
#include "window_test_support.h"

namespace {

// The text of the line appended last (the block before the empty one the line end leaves) lies
// wholly inside the pane's visible area.
bool LastLineInSight(QPlainTextEdit& pane) {
    const QTextDocument* document = pane.document();
    if (document->blockCount() < 2) return false;
    const QTextBlock block = document->findBlockByNumber(document->blockCount() - 2);
    QTextCursor start(block);
    QTextCursor end(block);
    end.movePosition(QTextCursor::EndOfBlock);
    const QRect visible = pane.viewport()->rect();
    return visible.contains(pane.cursorRect(start)) && visible.contains(pane.cursorRect(end));
}

class StatusTest : public ::testing::Test {
protected:
    void Start(sim::SimOptions simOptions = {}, const std::string& firmwareFile = {}) {
        device = std::make_unique<sim::Simulator>(simOptions);
        portPath = device->Start();
        DlgOptions options;
        options.sysfsRoot = scratch.EmptySysfs();
        options.simulatorPort = portPath;
        options.logFile = LogFile();
        options.firmwareFile = firmwareFile;
        dlg = std::make_unique<CBrenvikDlg>(options);
        dlg->show();
        dlg->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    }

    void Choose(const std::string& path) {
        dlg->SetFileChooser([path](QWidget*) { return QString::fromStdString(path); });
        QTest::mouseClick(dlg->browseButton, Qt::LeftButton);
    }

    void TearDown() override {
        dlg.reset();
        if (device) device->Stop();
    }

    std::string LogFile() const { return scratch.Path("brenvik.log"); }
    // The texts of the log file's lines, without time stamp and port.
    std::vector<std::string> LogFileTexts() const {
        std::ifstream in(LogFile());
        std::vector<std::string> texts;
        for (std::string line; std::getline(in, line);) {
            const std::size_t port = line.find(' ', 24);
            texts.push_back(port == std::string::npos ? line : line.substr(port + 1));
        }
        return texts;
    }
    bool LogFileHas(const std::string& prefix) const {
        for (const std::string& text : LogFileTexts())
            if (text.rfind(prefix, 0) == 0) return true;
        return false;
    }

    // Saves the window to $BRENVIK_SCREENSHOT_<name> when that is set.
    void Screenshot(const char* name) {
        const std::string variable = std::string("BRENVIK_SCREENSHOT_") + name;
        if (const char* shot = std::getenv(variable.c_str())) {
            wintest::Pause(200);
            EXPECT_TRUE(dlg->grab().save(QString::fromLocal8Bit(shot)));
        }
    }

    wintest::Scratch scratch;
    wintest::BoxWatcher boxes;
    std::unique_ptr<sim::Simulator> device;
    std::string portPath;
    std::unique_ptr<CBrenvikDlg> dlg;
};

// With the notice's wrapped lines a page is longer than the pane: every append scrolls to it,
// the 23rd line of a page included, and the text read earlier is a scroll away.
TEST_F(StatusTest, TheNewestLineIsAlwaysInSight) {
    Start();
    for (int i = 1; i <= 2 * LOG_LINES_PER_PAGE + 5; ++i) {
        dlg->AppendLog(i % 7 == 0 ? "接收不到固件数据请求，升级失败，请检查端口连接情况!" : "IAP_ONUPDATE:" + std::to_string(i));
        EXPECT_TRUE(LastLineInSight(*dlg->logPane)) << "line " << i;
        if (i == LOG_LINES_PER_PAGE) {
            // A full page does not fit: the scroll bar leads back to the notice.
            EXPECT_GT(dlg->logPane->verticalScrollBar()->maximum(), 0);
            QCoreApplication::processEvents();
            EXPECT_TRUE(dlg->logPane->verticalScrollBar()->isVisible());
        }
    }
    // The pane's text and its start-over stay as they were.
    EXPECT_EQ(dlg->LogLines(), 5);
    EXPECT_EQ(dlg->LogText().rfind(LOG_NOTICE, 0), 0u);
}

// The failure that ends an upgrade is about the last line of its page (block 35 failing) or the
// first of the next (block 36; the requests before the board answers vary by one): it is in
// sight with the advice under it, the two on one page, and the bar says 升级失败 in red.
TEST_F(StatusTest, AFailureOnTheLastLineOfAPageIsInSightAndTheBarSaysSo) {
    struct Case {
        int failingBlock;
        const char* bar;
    };
    for (const Case& c : {Case{35, "27%  (34 / 128)  升级失败"}, Case{36, "28%  (35 / 128)  升级失败"}}) {
        SCOPED_TRACE(c.failingBlock);
        TearDown();
        sim::SimOptions failing;
        failing.fail = sim::FailAt{1, c.failingBlock};
        Start(failing);
        QTest::mouseClick(dlg->portButton, Qt::LeftButton);
        Choose(scratch.WriteFirmware("flight.selk", 64 * 1024));
        QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
        ASSERT_TRUE(wintest::WaitUntil([&] { return dlg->controller.outcome == upgrade::Outcome::DeviceFailed; }))
            << dlg->LogText();
        // With what to do next under it, on the same page (a page that starts with the advice
        // would leave the failure a page behind).
        const std::string last = "flash烧写失败,固件升级已停止!\r\n请重新升级；如果再次失败，请检查固件文件是否适用于该飞控!\r\n";
        ASSERT_GE(dlg->LogText().size(), last.size());
        EXPECT_EQ(dlg->LogText().substr(dlg->LogText().size() - last.size()), last);
        EXPECT_TRUE(LastLineInSight(*dlg->logPane));
        EXPECT_EQ(dlg->progressBar->text().toStdString(), c.bar);
        EXPECT_EQ(dlg->progressBar->ShownResult(), app::ProgressResult::Failed);
        EXPECT_NE(dlg->progressBar->ToolTipText().toStdString().find("固件: flight.selk"), std::string::npos);
    }
    Screenshot("FAILED");
}

// The red shows at 0 % too: the bar's frame is drawn red.
bool HasRedPixels(QWidget& widget) {
    const QImage image = widget.grab().toImage();
    int red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 180 && c.green() < 80 && c.blue() < 80) ++red;
        }
    return red > image.width();  // more than a stray pixel: a frame
}

// A board that never answers: the bar counts the seconds of waiting; an upgrade that ends at
// 0 % is red all the same.
TEST_F(StatusTest, WaitingCountsSecondsAndAFailureAtZeroIsRed) {
    wintest::RawPty silent;  // a port on which nothing answers
    ASSERT_FALSE(silent.path.empty());
    DlgOptions options;
    options.sysfsRoot = scratch.EmptySysfs();
    options.extraPorts = {silent.path};
    options.logFile = LogFile();
    dlg = std::make_unique<CBrenvikDlg>(options);
    dlg->show();
    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
    Choose(scratch.WriteFirmware("flight.selk", 64 * 1024));
    EXPECT_FALSE(HasRedPixels(*dlg->progressBar));
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    EXPECT_EQ(dlg->progressBar->text().toStdString(), "0%  (0 / 128)  等待飞控响应 0秒");
    ASSERT_TRUE(wintest::WaitUntil(
        [&] { return dlg->progressBar->text().toStdString() == "0%  (0 / 128)  等待飞控响应 1秒"; }, 5000))
        << dlg->progressBar->text().toStdString();
    dlg->controller.Interrupt("test");
    EXPECT_EQ(dlg->progressBar->text().toStdString(), "0%  (0 / 128)  升级失败");
    EXPECT_EQ(dlg->progressBar->ShownResult(), app::ProgressResult::Failed);
    EXPECT_TRUE(HasRedPixels(*dlg->progressBar));
}

// Mid-upgrade the bar says it is sending, with its rate and time left; at the end 升级成功.
TEST_F(StatusTest, TheBarSaysSendingWithRateAndThenSuccess) {
    sim::SimOptions slow;
    slow.flashTime = std::chrono::milliseconds(20);
    Start(slow);
    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
    Choose(scratch.WriteFirmware("flight.selk", 64 * 1024));
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    ASSERT_TRUE(wintest::WaitUntil([&] {
        return dlg->progressBar->text().contains(QStringLiteral("KB/s 剩余")) || !dlg->controller.UpgradeActive();
    }));
    EXPECT_TRUE(dlg->progressBar->text().contains(QStringLiteral("正在发送"))) << dlg->progressBar->text().toStdString();
    Screenshot("SENDING");
    ASSERT_TRUE(boxes.WaitFor("升级成功!"));
    EXPECT_EQ(dlg->progressBar->text().toStdString(), "100%  (128 / 128)  升级成功");
    EXPECT_EQ(dlg->progressBar->ShownResult(), app::ProgressResult::Succeeded);
    EXPECT_TRUE(LastLineInSight(*dlg->logPane));
}

// Drives the bar as an upgrade would: one new block every 0.7 s (0.7KB/s) up to `sent` of
// `blocks`, then the board asking for the block just sent `repeats` times in a row.
void DriveBar(app::UpgradeProgressBar& bar, int blocks, int sent, int repeats) {
    bar.SetCountsBlocks(true);
    bar.setRange(0, blocks + upgrade::STATUS_STEPS_BEFORE_BLOCKS);
    bar.UpdateStatus({true, upgrade::UPG_REQUESTING, upgrade::Outcome::None, blocks, 0, 0.0});
    for (int k = 1; k <= sent; ++k)
        bar.UpdateStatus({true, upgrade::UPG_SENDING, upgrade::Outcome::None, blocks, k, 1.0 + 0.7 * k});
    bar.setValue(sent + upgrade::STATUS_STEPS_BEFORE_BLOCKS);
    bar.ShowRepeat(sent, repeats);
}

// Where the words' ink lies on the bar: the pixels that differ from the same bar drawn
// without them.
QRect TextInk(app::UpgradeProgressBar& bar) {
    const QImage with = bar.grab().toImage();
    bar.setTextVisible(false);
    const QImage without = bar.grab().toImage();
    bar.setTextVisible(true);
    QRect ink;
    for (int y = 0; y < with.height(); ++y)
        for (int x = 0; x < with.width(); ++x)
            if (with.pixel(x, y) != without.pixel(x, y)) ink |= QRect(x, y, 1, 1);
    return ink;
}

// The longest words a bar gets (a block asked for again and again, a slow line, a large image
// with a long time left) stay on one line inside the bar at the window's own size, the
// percentage and the state among them; the tooltip keeps all of them.
TEST_F(StatusTest, TheBarsWordsFitOnOneLine) {
    Start();
    app::UpgradeProgressBar& bar = *dlg->progressBar;
    const int lineHeight = QFontMetrics(bar.font()).height();
    struct Case {
        int blocks, sent, repeats;
        const char* percent;
    };
    for (const Case& c : {Case{128, 16, 3, "13%"}, Case{2048, 266, 12, "13%"}, Case{16384, 9876, 30, "60%"}}) {
        DriveBar(bar, c.blocks, c.sent, c.repeats);
        const std::string whole = bar.text().toStdString();
        SCOPED_TRACE(whole);
        ASSERT_NE(whole.find("KB/s 剩余"), std::string::npos);  // the longest form, rate and time left in it
        ASSERT_NE(whole.find("重复请求"), std::string::npos);
        const QRect ink = TextInk(bar);
        ASSERT_FALSE(ink.isEmpty());
        EXPECT_GE(ink.left(), 2) << "bar " << bar.width() << " wide, ink " << ink.left() << " .. " << ink.right();
        EXPECT_LE(ink.right(), bar.width() - 3) << "bar " << bar.width() << " wide, ink " << ink.left() << " .. " << ink.right();
        EXPECT_GE(ink.top(), 1) << "ink from row " << ink.top() << " of " << bar.height();  // not clipped at the top
        EXPECT_LE(ink.bottom(), bar.height() - 2) << "ink to row " << ink.bottom() << " of " << bar.height();
        EXPECT_LE(ink.height(), lineHeight) << "one line of " << lineHeight << " pixels";
        const std::string shown = bar.ShownText().toStdString();
        EXPECT_EQ(shown.rfind(c.percent, 0), 0u) << shown;
        EXPECT_NE(shown.find("正在发送"), std::string::npos) << shown;
        EXPECT_TRUE(bar.ToolTipText().startsWith(bar.text()));
        std::printf("bar %dx%d, ink %d .. %d, rows %d .. %d: %s\n", bar.width(), bar.height(), ink.left(),
                    ink.right(), ink.top(), ink.bottom(), shown.c_str());
    }
    DriveBar(bar, 128, 16, 3);
    Screenshot("LONG_BAR");
}

// A refused file: the box keeps its text and says which file, why (the image's own refusals in
// the window's Chinese, the system's text as it is), and what stays chosen.
TEST_F(StatusTest, ARefusalSaysWhichFileWhyAndWhatStaysChosen) {
    Start();
    const std::string fifo = scratch.Path("typed-as-path");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string empty = scratch.WriteFirmware("empty.selk", 0);
    const std::string missing = scratch.Path("missing.selk");
    const std::string good = scratch.WriteFirmware("good.selk", 1000);
    // One byte past 65535 blocks of 512 bytes, without writing 32 MiB: a sparse file.
    const std::string huge = scratch.Path("huge.selk");
    std::ofstream(huge, std::ios::binary).close();
    ASSERT_EQ(::truncate(huge.c_str(), 65535 * 512 + 1), 0);
    std::vector<std::string> details;
    boxes.onBox = [&](QMessageBox& box) { details.push_back(box.informativeText().toStdString()); };

    struct Case {
        std::string path;
        const char* box;
        std::string detail;
    };
    const Case cases[] = {
        {fifo, "File Open Error!", "文件: " + fifo + "\n原因: 不是普通文件(管道、设备等)\n未选用固件"},
        {missing, "File Open Error!", "文件: " + missing + "\n原因: No such file or directory\n未选用固件"},
        {good, nullptr, ""},
        {empty, "固件文件为空!", "文件: " + empty + "\n原因: 文件为空(0字节)\n仍选用: " + good + " (1000 字节)"},
        {huge, "固件文件过大!", "文件: " + huge + "\n原因: 超过65535块(每块512字节)\n仍选用: " + good + " (1000 字节)"},
        {scratch.Path(""), "File Open Error!",
         "文件: " + scratch.Path("") + "\n原因: Is a directory\n仍选用: " + good + " (1000 字节)"},
    };
    for (const Case& c : cases) {
        boxes.texts.clear();
        details.clear();
        Choose(c.path);
        if (c.box == nullptr) {
            EXPECT_TRUE(boxes.texts.empty()) << c.path;
            continue;
        }
        ASSERT_EQ(boxes.texts, std::vector<std::string>{c.box}) << c.path;
        ASSERT_EQ(details.size(), 1u);
        EXPECT_EQ(details.front(), c.detail);
        EXPECT_EQ(boxes.titles.back(), "brenvik");
    }
    EXPECT_EQ(dlg->pathBox->text().toStdString(), good);
}

// Once an image has loaded, the path box's tooltip says what will be flashed.
TEST_F(StatusTest, ThePathBoxToolTipGivesSizeBlocksAndDigest) {
    Start();
    EXPECT_TRUE(dlg->pathBox->toolTip().isEmpty());
    std::vector<std::uint8_t> bytes;
    const std::string file = scratch.WriteFirmware("flight.selk", 1025, &bytes);
    Choose(file);
    const std::string digest = upgrade::Sha256Hex(bytes.data(), bytes.size());
    EXPECT_EQ(dlg->pathBox->toolTip().toStdString(),
              file + "\n大小: 1025 字节\n块数: 3\nSHA-256: " + digest);
}

// The log file has the session's lines; the pane has none of them.
TEST_F(StatusTest, TheLogFileHasTheSessionsLines) {
    Start();
    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
    std::vector<std::uint8_t> bytes;
    const std::string file = scratch.WriteFirmware("flight.selk", 4 * 512, &bytes);
    Choose(file);
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    ASSERT_TRUE(boxes.WaitFor("升级成功!"));
    ASSERT_TRUE(wintest::WaitUntil([&] { return dlg->upgradeButton->isEnabled(); }));
    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
    const std::string digest = upgrade::Sha256Hex(bytes.data(), bytes.size());
    const std::vector<std::string> expectedInOrder = {
        "session start: brenvik 1.0.0.2",
        "port opened at 19200 bit/s (simulated board)",
        "firmware chosen: " + file + ", 2048 bytes, 4 blocks, SHA-256 " + digest,
        "upgrade started (reply-driven)",
        "升级成功!",
        "upgrade ended: succeeded after ",
        "port closed (simulated board)",
    };
    const std::vector<std::string> texts = LogFileTexts();
    std::size_t at = 0;
    for (const std::string& text : texts)
        if (at < expectedInOrder.size() && text.rfind(expectedInOrder[at], 0) == 0) ++at;
    EXPECT_EQ(at, expectedInOrder.size()) << "missing: " << (at < expectedInOrder.size() ? expectedInOrder[at] : "");
    EXPECT_TRUE(LogFileHas("upgrade ended: succeeded after ") );
    for (const char* sessionWord : {"session start", "port opened", "firmware chosen", "upgrade started"})
        EXPECT_EQ(dlg->LogText().find(sessionWord), std::string::npos) << sessionWord;
}

// The pane's menu copies its text and opens the log file's folder.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void Open(const QUrl& url) { opened.append(url); }
};

TEST_F(StatusTest, ThePaneMenuCopiesTheTextAndOpensTheLogFolder) {
    Start();
    dlg->AppendLog("IAP_ONUPDATE:1");
    QMenu* menu = dlg->CreateLogPaneMenu();
    auto* copy = menu->findChild<QAction*>(QStringLiteral("copyLogPane"));
    auto* folder = menu->findChild<QAction*>(QStringLiteral("openLogFolder"));
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(folder, nullptr);
    copy->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), dlg->logPane->toPlainText());
    EXPECT_TRUE(QGuiApplication::clipboard()->text().endsWith(QStringLiteral("IAP_ONUPDATE:1\n")));
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "Open");
    ASSERT_TRUE(folder->isEnabled());
    folder->trigger();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_EQ(catcher.opened.size(), 1);
    EXPECT_EQ(catcher.opened.front().toLocalFile().toStdString(), scratch.Path(""));
    delete menu;
}

// `brenvik FILE` starts with FILE chosen; a file dropped on the window is chosen the same way,
// but not while an upgrade runs.
TEST_F(StatusTest, AFileFromTheCommandLineOrADropIsChosen) {
    const std::string first = scratch.WriteFirmware("first.selk", 700);
    const StartOptions parsed = CBrenvikApp::ParseCommandLine({"--paced", first}, true);
    EXPECT_TRUE(parsed.error.empty());
    EXPECT_EQ(parsed.firmwareFile, first);
    EXPECT_FALSE(CBrenvikApp::ParseCommandLine({first, first}, true).error.empty());

    Start({}, parsed.firmwareFile);
    ASSERT_TRUE(wintest::WaitUntil([&] { return dlg->controller.ImageLoaded(); }));
    EXPECT_EQ(dlg->pathBox->text().toStdString(), first);
    EXPECT_EQ(dlg->progressBar->maximum(), 2 + 2);

    const std::string second = scratch.WriteFirmware("second.selk", 3000);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(second))});
    const QPoint at = dlg->logPane->geometry().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dlg.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dlg.get(), &drop);
    ASSERT_TRUE(wintest::WaitUntil([&] { return dlg->controller.firmwarePath == second; }));
    EXPECT_EQ(dlg->pathBox->text().toStdString(), second);
    EXPECT_EQ(dlg->controller.image.size, 3000);

    // Two files, or a remote one: refused.
    QMimeData two;
    two.setUrls({QUrl::fromLocalFile(QString::fromStdString(first)), QUrl::fromLocalFile(QString::fromStdString(second))});
    QDragEnterEvent twoEnter(at, Qt::CopyAction, &two, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dlg.get(), &twoEnter);
    EXPECT_FALSE(twoEnter.isAccepted());
    QMimeData remote;
    remote.setUrls({QUrl(QStringLiteral("https://127.0.0.1/fw.selk"))});
    QDragEnterEvent remoteEnter(at, Qt::CopyAction, &remote, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dlg.get(), &remoteEnter);
    EXPECT_FALSE(remoteEnter.isAccepted());

    // While "…" is disabled (an upgrade runs) nothing is chosen.
    dlg->browseButton->setEnabled(false);
    QDragEnterEvent busyEnter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dlg.get(), &busyEnter);
    EXPECT_FALSE(busyEnter.isAccepted());
}

}  // namespace

#include "dlg_status_test.moc"
