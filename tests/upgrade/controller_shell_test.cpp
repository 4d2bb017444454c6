// The owner's start, the port button, the choice of a file, refusals and closing.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "controller_fakes.h"

namespace ctltest {
namespace {

using upgrade::LoadResult;
using upgrade::Outcome;

TEST_F(ControllerTest, InitialiseSetsTheFirstValuesAndEmptiesTheRing) {
    Ready();
    Press();
    TickThrough(12);
    Feed({0xAA, 0x55, 0x06});  // part of a frame waiting in the ring
    ctl.ParseRxFrames();
    Feed(Ack());
    const int parserState = ctl.parser.parserState;

    ctl.Initialise();
    EXPECT_EQ(journal.Take(), (Lines{"port-button 打开串口", "pos 0"}));
    EXPECT_EQ(ctl.PortClosed(), 1);
    EXPECT_EQ(ctl.TimerStarted(), 0);
    EXPECT_EQ(ctl.UpgradeActive(), 0);
    EXPECT_EQ(ctl.AtBootRate(), 1);
    EXPECT_FALSE(ctl.image.HoldsBytes());
    EXPECT_EQ(ctl.image.BlockCount(), 0);
    EXPECT_TRUE(ctl.firmwarePath.empty());
    EXPECT_EQ(ctl.ring.Unread(), 0);
    EXPECT_EQ(ctl.parser.rxFrameIndex, 0);
    EXPECT_EQ(ctl.parser.parserState, parserState);  // the parser's state is never reset
}

struct PortOpenCase {
    const char* name;
    std::string path;
    bool opens;
    Lines expected;
    int portClosed;
    int atBootRate;
};
void PrintTo(const PortOpenCase& c, std::ostream* os) { *os << c.name; }

class PortOpenTest : public ControllerTest, public ::testing::WithParamInterface<PortOpenCase> {};

TEST_P(PortOpenTest, PortButtonOnAClosedPort) {
    const PortOpenCase& c = GetParam();
    port.openResult = [&](std::uint32_t) { return c.opens ? 1 : 0; };
    ctl.OnPortToggle(c.path);
    EXPECT_EQ(journal.Take(), c.expected);
    EXPECT_EQ(ctl.PortClosed(), c.portClosed);
    EXPECT_EQ(ctl.AtBootRate(), c.atBootRate);
    EXPECT_EQ(ctl.portPath, c.path);  // the last attempt, also when it failed
}

INSTANTIATE_TEST_SUITE_P(
    Controller, PortOpenTest,
    ::testing::Values(
        PortOpenCase{"opens_at_19200", "/dev/ttyUSB10", true,
                     {"open /dev/ttyUSB10 19200", "port-button 关闭串口", "monitor"}, 0, 0},
        PortOpenCase{"in_use_or_missing", "/dev/ttyUSB10", false,
                     {"open /dev/ttyUSB10 19200 failed", "box 串口被占用或者不存在!"}, 1, 1},
        PortOpenCase{"nothing_selected", "", true, {"box 串口被占用或者不存在!"}, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, PortButtonClosesAndStopsATimerLeftRunning) {
    Ready();
    RunToSuccess();
    ASSERT_EQ(ctl.TimerStarted(), 1);
    ctl.OnPortToggle("/dev/ttyOTHER");  // the selection does not matter when closing
    EXPECT_EQ(journal.Take(), (Lines{"port-button 打开串口", "shutdown", "timer stop"}));
    EXPECT_EQ(ctl.PortClosed(), 1);
    EXPECT_EQ(ctl.TimerStarted(), 0);
    EXPECT_EQ(ctl.AtBootRate(), 1);  // kept
    EXPECT_EQ(ctl.portPath, kPortPath);

    ctl.OnPortToggle(kPortPath);
    ctl.OnPortToggle(kPortPath);
    EXPECT_EQ(journal.Take(), (Lines{"open /dev/ttyFAKE0 19200", "port-button 关闭串口", "monitor",
                                     "port-button 打开串口", "shutdown"}));
}

TEST_F(ControllerTest, EveryReopenUsesThePathOfTheLastAttempt) {
    ctl.OnPortToggle("/dev/ttyACM3");
    Choose(100);
    Press();
    Lines all = journal.Take();
    const Lines ticks = TickThrough(12);
    all.insert(all.end(), ticks.begin(), ticks.end());
    // A failure report ends the upgrade at 115200, so that the next press reopens at 19200.
    Feed(Failure(1));
    Lines ended = Tick();
    all.insert(all.end(), ended.begin(), ended.end());
    ASSERT_FALSE(ctl.UpgradeActive());
    ASSERT_TRUE(ctl.AtBootRate());
    Press();
    const Lines again = journal.Take();
    all.insert(all.end(), again.begin(), again.end());
    Lines opens;
    for (const std::string& line : all)
        if (line.rfind("open ", 0) == 0) opens.push_back(line);
    EXPECT_EQ(opens, (Lines{"open /dev/ttyACM3 19200", "open /dev/ttyACM3 115200", "open /dev/ttyACM3 19200"}));
}

struct ChooseCase {
    const char* name;
    std::function<std::string(const TempDir&)> make;  // the path chosen
    LoadResult result;
    const char* refusal;  // the box shown, or nullptr when the file loaded
    int range;            // the progress range set when it loaded
    int blocksAfter;      // an image of one block was loaded before
};
void PrintTo(const ChooseCase& c, std::ostream* os) { *os << c.name; }

class ChooseTest : public ControllerTest, public ::testing::WithParamInterface<ChooseCase> {};

// The path box shows the chosen path while the file is read. A file that loads keeps it; after
// a refusal the box names the previous image again, which is what an upgrade will send.
TEST_P(ChooseTest, FirmwareChosen) {
    const ChooseCase& c = GetParam();
    Choose(511, "before.selk");
    const std::string before = imagePath;
    journal.Take();
    const std::string path = c.make(dir);
    EXPECT_EQ(ctl.OnFirmwareChosen(path), c.result);
    if (c.refusal == nullptr) {
        EXPECT_EQ(journal.Take(), (Lines{"path " + path, "range " + std::to_string(c.range)}));
        EXPECT_EQ(ctl.firmwarePath, path);
    } else {
        EXPECT_EQ(journal.Take(), (Lines{"path " + path, "path " + before, std::string("box ") + c.refusal}));
        EXPECT_EQ(ctl.firmwarePath, before);
    }
    EXPECT_EQ(ctl.image.BlockCount(), c.blocksAfter);
    EXPECT_EQ(ctl.lastLoadError.empty(), c.result == LoadResult::Loaded);
}

#ifndef _WIN32
std::string Fifo(const TempDir& d) {
    const std::string p = d.Path("pipe.selk");
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
}
#endif

INSTANTIATE_TEST_SUITE_P(
    Controller, ChooseTest,
    ::testing::Values(
        ChooseCase{"three_blocks", [](const TempDir& d) { return d.Write("a.selk", PatternImage(1025)); },
                   LoadResult::Loaded, nullptr, 5, 3},
        ChooseCase{"two_whole_blocks", [](const TempDir& d) { return d.Write("a.selk", PatternImage(1024)); },
                   LoadResult::Loaded, nullptr, 4, 2},
        // No blocks to send: the device's request for block 1 would end in "升级成功!".
        ChooseCase{"empty_file", [](const TempDir& d) { return d.Write("a.selk", {}); }, LoadResult::Empty,
                   "固件文件为空!", 0, 1},
        ChooseCase{"missing_file", [](const TempDir& d) { return d.Path("missing.selk"); }, LoadResult::OpenFailed,
                   "File Open Error!", 0, 1},
        ChooseCase{"directory", [](const TempDir& d) { return d.Path(""); }, LoadResult::NotAFile,
                   "File Open Error!", 0, 1},
#ifndef _WIN32  // no named pipes or device files in the file system there
        // Would block the open (no writer) or the read for ever.
        ChooseCase{"named_pipe", Fifo, LoadResult::NotAFile, "File Open Error!", 0, 1},
        ChooseCase{"character_device", [](const TempDir&) { return std::string("/dev/zero"); },
                   LoadResult::NotAFile, "File Open Error!", 0, 1},
#endif
        ChooseCase{"more_than_65535_blocks",
                   [](const TempDir& d) {
                       const std::string p = d.Path("huge.selk");
                       const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
                       EXPECT_GE(fd, 0);
                       EXPECT_EQ(::ftruncate(fd, upgrade::MAX_IMAGE_BYTES + 1), 0);  // sparse
                       ::close(fd);
                       return p;
                   },
                   LoadResult::TooLarge, "固件文件过大!", 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Refused before any file loaded: the path box is empty again, and the upgrade button says so.
TEST_F(ControllerTest, RefusedFirstChoiceLeavesThePathBoxEmpty) {
    ctl.OnPortToggle(kPortPath);
    const std::string empty = dir.Write("empty.selk", {});
    journal.Take();
    ASSERT_EQ(ctl.OnFirmwareChosen(empty), LoadResult::Empty);
    EXPECT_EQ(journal.Take(), (Lines{"path " + empty, "path ", "box 固件文件为空!"}));
    EXPECT_TRUE(ctl.firmwarePath.empty());
    ctl.OnUpgrade();
    EXPECT_EQ(journal.Take(), Lines{"box 请先打开固件文件!"});
}

struct RefusalCase {
    const char* name;
    bool portOpen;
    bool fileChosen;
    const char* text;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ControllerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, UpgradeButtonRefusesAndChangesNothing) {
    const RefusalCase& c = GetParam();
    if (c.portOpen) ctl.OnPortToggle(kPortPath);
    if (c.fileChosen) Choose(1000);
    journal.Take();
    ctl.OnUpgrade();
    EXPECT_EQ(journal.Take(), Lines{std::string("box ") + c.text});
    EXPECT_EQ(ctl.outcome, Outcome::NotStarted);
    EXPECT_EQ(ctl.UpgradeActive(), 0);
    EXPECT_EQ(ctl.State(), upgrade::UPG_IDLE);
    EXPECT_EQ(Tick(), Lines{"timer stop"});
}

INSTANTIATE_TEST_SUITE_P(Controller, RefusalTest,
                         ::testing::Values(RefusalCase{"port_closed_no_file", false, false, "请先打开串口!"},
                                           RefusalCase{"port_closed_file_chosen", false, true, "请先打开串口!"},
                                           RefusalCase{"no_file", true, false, "请先打开固件文件!"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A chosen file that never loaded would tell the device the image has no blocks and end in
// "升级成功!" without sending anything.
TEST_F(ControllerTest, FileThatNeverLoadedIsRefusedLikeNoFile) {
    ctl.OnPortToggle(kPortPath);
    ASSERT_EQ(ctl.OnFirmwareChosen(dir.Path("missing.selk")), LoadResult::OpenFailed);
    journal.Take();
    ctl.OnUpgrade();
    EXPECT_EQ(journal.Take(), Lines{"box 请先打开固件文件!"});
    EXPECT_EQ(ctl.outcome, Outcome::NotStarted);
}

// The image that stays is the one the path box names.
TEST_F(ControllerTest, FailedChoiceAfterAGoodOneKeepsSendingThePreviousImage) {
    ctl.OnPortToggle(kPortPath);
    Choose(511, "a.selk");
    const std::string loaded = imagePath;
    for (const std::string& refused : {dir.Path("missing.selk"), dir.Write("empty.selk", {})}) {
        ASSERT_NE(ctl.OnFirmwareChosen(refused), LoadResult::Loaded);
        EXPECT_EQ(ctl.firmwarePath, loaded);
    }
    journal.Take();
    RunToSending();
    EXPECT_EQ(port.sent.back(), FwInfoWire(1));
}

struct CloseCase {
    const char* name;
    bool portOpen;
    bool afterUpgrade;  // the timer was started
    Lines expected;
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseTest : public ControllerTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseTest, ClosingShutsDownStopsAndReleases) {
    const CloseCase& c = GetParam();
    if (c.portOpen) ctl.OnPortToggle(kPortPath);
    Choose(1000);
    if (c.afterUpgrade) RunToSuccess();
    journal.Take();
    ctl.OnClose();
    EXPECT_EQ(journal.Take(), c.expected);
    EXPECT_FALSE(ctl.image.HoldsBytes());
    EXPECT_EQ(ctl.image.BlockCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Controller, CloseTest,
    ::testing::Values(CloseCase{"port_never_opened", false, false, {}},
                      CloseCase{"port_open", true, false, {"shutdown"}},
                      CloseCase{"port_open_timer_left_running", true, true, {"shutdown", "timer stop"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, ClosingDuringAnUpgradeStillFindsTheImageInsideTheShutdown) {
    Ready();
    RunToSending();
    int blocksSeenInShutdown = -1;
    port.onShutdown = [&] { blocksSeenInShutdown = ctl.image.BlockCount(); };
    Feed(BlockRequest(1));
    Tick();
    journal.Take();
    ctl.OnClose();
    // The upgrade is cut short first, and the log says how far it got.
    EXPECT_EQ(journal.Take(), Join({{"log 升级被中断(窗口关闭)，已发送1/3块，请重新升级!"}, kEndLines,
                                    {"shutdown", "timer stop"}}));
    EXPECT_EQ(ctl.outcome, upgrade::Outcome::Interrupted);
    EXPECT_FALSE(ctl.UpgradeActive());
    EXPECT_EQ(blocksSeenInShutdown, 3);
    EXPECT_EQ(ctl.image.BlockCount(), 0);
}

}  // namespace
}  // namespace ctltest
