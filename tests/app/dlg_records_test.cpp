// Every upgrade the window runs leaves one record in the records file (SQLite), read back as
// any program reads it: against the simulated flight controller on a pseudo-terminal.
#include <QPlainTextEdit>
#include <QPushButton>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sqlite3.h>
#include <unistd.h>

#include "brenvik_dlg.h"
#include "record_store.h"
#include "sha256.h"
#include "sqlite_records.h"
#include "simulator.h"
#include "window_test_support.h"

namespace {

const std::string SUCCEEDED = "升级成功!";

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class RecordsTest : public ::testing::Test {
protected:
    // The simulated board and a window that lists its port; the window's records go to
    // `recordsPath` and, when `remote` is given, to that line's database.
    void Start(sim::SimOptions simOptions = {}, const std::string& remote = "") {
        if (std::getenv("BRENVIK_SIM_TRACE"))
            simOptions.trace = [](const std::string& line) { std::fprintf(stderr, "sim: %s\n", line.c_str()); };
        device = std::make_unique<sim::Simulator>(simOptions);
        portPath = device->Start();
        DlgOptions options;
        options.sysfsRoot = scratch.EmptySysfs();
        options.simulatorPort = portPath;
        options.logFile = LogFile();
        options.recordStore = {recordsPath, remote};
        dlg = std::make_unique<CBrenvikDlg>(options);
        dlg->show();
        dlg->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    }
    void OpenPortAndChoose(int size) {
        QTest::mouseClick(dlg->portButton, Qt::LeftButton);
        ASSERT_FALSE(dlg->controller.PortClosed());
        image = scratch.WriteFirmware("flight.selk", size, &imageBytes);
        dlg->SetFileChooser([this](QWidget*) { return QString::fromStdString(image); });
        QTest::mouseClick(dlg->browseButton, Qt::LeftButton);
    }
    // The records in the file now.
    std::vector<records::Record> Records() const {
        std::vector<records::Record> out;
        std::string error;
        EXPECT_TRUE(records::ReadRecords({recordsPath, ""}, out, error)) << error;
        return out;
    }
    bool WaitForRecords(std::size_t n) {
        return wintest::WaitUntil([&] { return Records().size() >= n; });
    }
    // The window goes (its queue written out), and so does the board.
    void End() {
        dlg.reset();
        if (device) device->Stop();
    }
    void TearDown() override { End(); }

    std::string LogFile() const { return scratch.Path("brenvik.log"); }
    std::string Sha256() const { return upgrade::Sha256Hex(imageBytes.data(), imageBytes.size()); }

    wintest::Scratch scratch;
    wintest::BoxWatcher boxes;
    std::string recordsPath = scratch.Path("state/records.sqlite3");
    std::unique_ptr<sim::Simulator> device;
    std::string portPath;
    std::string image;
    std::vector<std::uint8_t> imageBytes;
    std::unique_ptr<CBrenvikDlg> dlg;
};

std::string HostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

TEST_F(RecordsTest, ASuccessLeavesOneRecordWithThePortTheImageAndTheEnd) {
    Start();
    // A press with the port closed starts nothing, and leaves no record.
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    ASSERT_TRUE(boxes.WaitFor("请先打开串口!"));
    OpenPortAndChoose(5 * 512 + 300);

    const auto before = std::chrono::system_clock::now();
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    ASSERT_TRUE(boxes.WaitFor(SUCCEEDED)) << dlg->LogText();
    // Written while the window stays open, not only when it closes.
    ASSERT_TRUE(WaitForRecords(1));
    const auto after = std::chrono::system_clock::now();
    End();

    const std::vector<records::Record> kept = Records();
    ASSERT_EQ(kept.size(), 1u);
    const records::Record& r = kept[0];
    EXPECT_EQ(r.frontEnd, "window");
    EXPECT_EQ(r.frontEndVersion, "1.0.0.2");
    EXPECT_EQ(r.machine, HostName());
    EXPECT_EQ(r.port, portPath);
    EXPECT_EQ(r.imageName, "flight.selk");
    EXPECT_EQ(r.imageSize, 5u * 512 + 300);
    EXPECT_EQ(r.imageBlocks, 6u);
    EXPECT_EQ(r.imageSha256, Sha256());
    EXPECT_EQ(r.outcome, "flashed");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.reason, "");
    EXPECT_EQ(r.blocksSent, 6u);
    EXPECT_EQ(r.repeats, 0u);
    EXPECT_FALSE(r.suspect);
    // Kept to the millisecond: the press and the box lie within the test's own readings.
    EXPECT_GE(r.startedUtc, std::chrono::floor<std::chrono::milliseconds>(before));
    EXPECT_LE(r.startedUtc, r.endedUtc);
    EXPECT_LE(r.endedUtc, after);
}

TEST_F(RecordsTest, ADeviceFailureLeavesOneRecordWithItsReason) {
    sim::SimOptions failing;
    failing.fail = sim::FailAt{1, 2};
    Start(failing);
    OpenPortAndChoose(3 * 512);
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    ASSERT_TRUE(wintest::WaitUntil([&] { return dlg->controller.outcome == upgrade::Outcome::DeviceFailed; }))
        << dlg->LogText();
    const std::string failure = dlg->controller.failureText;
    const int sent = dlg->controller.BlocksSent();
    ASSERT_FALSE(failure.empty());
    EXPECT_NE(dlg->LogText().find(failure + "\r\n"), std::string::npos);  // the pane's line
    End();

    const std::vector<records::Record> kept = Records();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].outcome, "device failure");
    EXPECT_EQ(kept[0].exitStatus, 6);
    EXPECT_EQ(kept[0].reason, failure);
    EXPECT_EQ(kept[0].blocksSent, static_cast<std::uint32_t>(sent));
    EXPECT_EQ(kept[0].imageSha256, Sha256());
    EXPECT_TRUE(boxes.texts.empty());
}

// Each upgrade of a window that runs on is a record of its own: the board fails again.
TEST_F(RecordsTest, TheNextUpgradeInTheSameWindowIsARecordOfItsOwn) {
    sim::SimOptions failing;
    failing.fail = sim::FailAt{1, 2};
    Start(failing);
    OpenPortAndChoose(3 * 512);
    for (std::size_t run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
        ASSERT_TRUE(WaitForRecords(run)) << dlg->LogText();
        ASSERT_TRUE(wintest::WaitUntil([&] { return dlg->upgradeButton->isEnabled(); }));
    }
    End();
    const std::vector<records::Record> kept = Records();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_NE(kept[0].id, kept[1].id);
    EXPECT_LE(kept[0].endedUtc, kept[1].startedUtc);
    for (const auto& r : kept) EXPECT_EQ(r.outcome, "device failure");
}

// An upgrade cut short by closing the window (answered "是") or by the board's line going
// leaves one record of how it ended, and how far it got.
TEST_F(RecordsTest, AnUpgradeCutShortLeavesOneRecord) {
    const struct {
        const char* name;
        bool close;  // else the cable is pulled
        const char* outcome;
        int status;
        const char* reason;
    } cases[] = {
        {"closing the window", true, "interrupted", 130, "升级被中断(窗口关闭)，已发送"},
        {"the line going", false, "port disappeared", 7, "串口已断开，升级失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recordsPath = scratch.Path(std::string("cut-") + (c.close ? "close" : "pull") + "/records.sqlite3");
        sim::SimOptions slow;
        slow.flashTime = std::chrono::milliseconds(100);
        Start(slow);
        OpenPortAndChoose(40 * 512);
        boxes.answer = QMessageBox::Yes;  // "close anyway"
        QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
        ASSERT_TRUE(wintest::WaitUntil([&] { return dlg->progressBar->value() >= 4; })) << dlg->LogText();
        if (c.close) {
            dlg->close();
            ASSERT_FALSE(dlg->isVisible());
        } else {
            device->Stop();
            ASSERT_TRUE(wintest::WaitUntil([&] { return dlg->controller.UpgradeActive() == 0; }));
        }
        const int sent = dlg->controller.BlocksSent();
        End();
        const std::vector<records::Record> kept = Records();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].outcome, c.outcome);
        EXPECT_EQ(kept[0].exitStatus, c.status);
        EXPECT_EQ(kept[0].reason.rfind(c.reason, 0), 0u) << kept[0].reason;
        EXPECT_EQ(kept[0].blocksSent, static_cast<std::uint32_t>(sent));
        EXPECT_GE(sent, 2);
        EXPECT_LT(sent, 40);
        boxes.texts.clear();
    }
}

// Another program holds the records file locked as the upgrade ends: the store waits for it (up
// to its busy timeout, 5 s), the window does not. The box opens and the buttons come back while
// the lock is held; the lock goes right after, and the record waiting for it is kept. (A window
// that wrote on its own thread would open the box only once the write had given up.)
TEST_F(RecordsTest, AStoreKeptWaitingByAnotherWriterDoesNotHoldTheWindowUp) {
    {
        records::Record earlier;
        earlier.id = "earlier";
        ASSERT_TRUE(records::SqliteRecords({recordsPath}).Write(earlier));  // the file and its schema
    }
    Start();
    OpenPortAndChoose(512);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(recordsPath.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    bool enabledAfterBox = false;
    boxes.onBox = [&](QMessageBox& box) {
        if (box.text().toStdString() == SUCCEEDED) sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    };
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    ASSERT_TRUE(boxes.WaitFor(SUCCEEDED)) << dlg->LogText();
    enabledAfterBox = dlg->upgradeButton->isEnabled();
    sqlite3_close(holder);
    EXPECT_TRUE(enabledAfterBox);
    ASSERT_TRUE(WaitForRecords(2)) << dlg->LogText();
    EXPECT_EQ(dlg->LogText().find("升级记录保存失败"), std::string::npos) << dlg->LogText();
    End();
    EXPECT_EQ(Records().size(), 2u);
}

// A records file that cannot be written: the upgrades go on and end as always, and the pane
// and the log file (which keeps every line the pane showed) say it once.
TEST_F(RecordsTest, ARecordsFileThatCannotBeWrittenIsSaidOnceAndTheUpgradeSucceeds) {
    std::filesystem::create_directories(recordsPath);  // a directory in the file's place
    Start();
    OpenPortAndChoose(2 * 512);
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    ASSERT_TRUE(boxes.WaitFor(SUCCEEDED)) << dlg->LogText();
    EXPECT_EQ(boxes.texts, std::vector<std::string>{SUCCEEDED});
    ASSERT_TRUE(wintest::WaitUntil([&] { return Count(dlg->LogText(), "升级记录保存失败: ") == 1; })) << dlg->LogText();
    // The line names the file and the store's reason.
    const std::string pane = dlg->LogText();
    const std::size_t said = pane.find("升级记录保存失败: ");
    EXPECT_NE(pane.find(recordsPath, said), std::string::npos) << pane;
    EXPECT_LT(pane.find(recordsPath, said), pane.find("\r\n", said)) << pane;
    EXPECT_EQ(dlg->controller.outcome, upgrade::Outcome::Succeeded);

    // A second upgrade fails to be recorded too, and says nothing more.
    ASSERT_TRUE(wintest::WaitUntil([&] { return device->GetSummary().phase == sim::Phase::RunningFirmware; }));
    boxes.texts.clear();
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    ASSERT_TRUE(boxes.WaitFor(SUCCEEDED)) << dlg->LogText();
    End();  // every write has been tried
    EXPECT_EQ(Count(FileText(LogFile()), "升级记录保存失败: "), 1u) << FileText(LogFile());
    EXPECT_EQ(Count(FileText(LogFile()), "upgrade ended: succeeded"), 2u) << FileText(LogFile());
}

// A line's database that this build cannot write to: said once at the start, without the
// password of its address, and the records stay in the local file.
TEST_F(RecordsTest, ALineDatabaseThatCannotBeUsedIsSaidAndRecordsStayLocal) {
    Start({}, "postgresql://line:s3cret@127.0.0.1:9/records");
    const std::string pane = dlg->LogText();
    EXPECT_EQ(Count(pane, "记录数据库不可用，升级记录只保存在本机: "), 1u) << pane;
    EXPECT_EQ(pane.find("s3cret"), std::string::npos) << pane;
    OpenPortAndChoose(512);
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    ASSERT_TRUE(boxes.WaitFor(SUCCEEDED)) << dlg->LogText();
    End();
    EXPECT_EQ(FileText(LogFile()).find("s3cret"), std::string::npos);
    const std::vector<records::Record> kept = Records();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].outcome, "flashed");
}

// A line's database that does not answer: the upgrade succeeds, the pane says the records wait
// here (no failure of the store), and the record is in the local file, waiting to be sent.
TEST_F(RecordsTest, ALineDatabaseThatDoesNotAnswerIsSaidAsRecordsWaiting) {
    Start({}, "postgresql://line@127.0.0.1:1/records");  // nothing listens on port 1
    OpenPortAndChoose(512);
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    ASSERT_TRUE(boxes.WaitFor(SUCCEEDED)) << dlg->LogText();
    ASSERT_TRUE(wintest::WaitUntil([&] { return Count(dlg->LogText(), "记录数据库无响应，升级记录暂存在本机: ") == 1; }))
        << dlg->LogText();
    EXPECT_EQ(Count(dlg->LogText(), "升级记录保存失败"), 0u) << dlg->LogText();
    End();
    const std::vector<records::Record> kept = Records();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].outcome, "flashed");
}

}  // namespace
