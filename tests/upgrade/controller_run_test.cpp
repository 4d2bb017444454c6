// Whole upgrades driven tick by tick: the schedule, the time-outs, the reopen limits.
#include <functional>
#include <map>

#include "controller_fakes.h"

namespace ctltest {
namespace {

using upgrade::Outcome;

const std::string kRequest = SendLine(kUpgradeRequestWire);
const std::string kQuery = SendLine(kQueryWire);
const Lines kRequestTick = {kRequest, "log 请求升级!"};
const Lines kQueryTick = {kQuery, "log 查询升级!"};
const Lines kSwitchTick = {"open /dev/ttyFAKE0 115200", "log 串口通信转换!", "monitor", kQuery, "log 查询升级!"};
const Lines kPressLines = {"pos 0",          "timer stop",    "disable upgrade",
                           "disable port",   "disable browse", "timer start 50"};

TEST_F(ControllerTest, TypicalRunFromOpeningThePortToSuccess) {
    ctl.OnPortToggle(kPortPath);
    Choose(2 * iap::BLOCK_SIZE + 100);  // three blocks
    EXPECT_EQ(journal.Take(), (Lines{"open /dev/ttyFAKE0 19200", "port-button 关闭串口", "monitor",
                                     "path " + imagePath, "range 5"}));

    Press();
    EXPECT_EQ(journal.Take(), kPressLines);
    EXPECT_EQ(ctl.outcome, Outcome::None);

    const std::string info = SendLine(FwInfoWire(3));
    const std::map<int, Bytes> replies = {
        {18, Ack()}, {21, InfoRequest()}, {22, BlockRequest(1)},
        {23, BlockRequest(2)}, {25, BlockRequest(3)}, {26, BlockRequest(4)},
    };
    std::map<int, Lines> expected = {
        {0, kRequestTick},
        {3, kRequestTick},
        {6, kRequestTick},
        {9, kRequestTick},
        {12, kSwitchTick},
        {16, kQueryTick},
        {18, {"step", "log 接收升级请求！"}},
        {21, {info, "sleep 3", info, "log SEND_FIRMWARE_INFO!"}},
        {22, {SendLine(DataWire(image, 1)), "pos 3", "log IAP_ONUPDATE:1"}},
        {23, {SendLine(DataWire(image, 2)), "pos 4", "log IAP_ONUPDATE:2"}},
        {25, {SendLine(DataWire(image, 3)), "pos 5", "log IAP_ONUPDATE:3"}},
        {26, Join({{"pos 5", "box 升级成功!"}, kEndLines})},
        {27, {"timer stop"}},
    };
    for (int k = 0; k <= 27; ++k) {
        if (auto r = replies.find(k); r != replies.end()) Feed(r->second);
        EXPECT_EQ(Tick(), expected[k]) << "tick " << k;
    }

    const std::vector<Bytes> wire = {
        kUpgradeRequestWire, kUpgradeRequestWire, kUpgradeRequestWire, kUpgradeRequestWire,
        kQueryWire,          kQueryWire,          FwInfoWire(3),       FwInfoWire(3),
        DataWire(image, 1),  DataWire(image, 2),  DataWire(image, 3),
    };
    EXPECT_EQ(port.sent, wire);
    EXPECT_EQ(ctl.outcome, Outcome::Succeeded);
    EXPECT_EQ(ctl.State(), upgrade::UPG_REQUESTING);
    EXPECT_EQ(ctl.UpgradeActive(), 0);
    EXPECT_EQ(ctl.AtBootRate(), 1);
    EXPECT_EQ(ctl.TimerStarted(), 1);  // only the port button clears it
}

TEST_F(ControllerTest, ThreeBlockImageMovesTheProgressBarThroughItsPositions) {
    Ready(2 * iap::BLOCK_SIZE + 100);
    Press();
    Lines all = journal.Take();
    auto run = [&](int k) {
        const Lines lines = TickThrough(k);
        all.insert(all.end(), lines.begin(), lines.end());
    };
    run(12);
    Feed(Ack());
    run(13);
    Feed(InfoRequest());
    run(14);
    for (int n = 1; n <= 3; ++n) {
        Feed(BlockRequest(n));
        run(nextTick);
    }
    // The request past the last block, parsed on its own: the state before the tick reports it.
    Feed(BlockRequest(4));
    ctl.ParseRxFrames();
    EXPECT_EQ(ctl.State(), upgrade::UPG_SUCCEEDED);
    const Lines rest = journal.Take();
    all.insert(all.end(), rest.begin(), rest.end());

    Lines progress;
    Lines replyLogs;
    for (const std::string& line : all) {
        if (line.rfind("pos ", 0) == 0 || line == "step") progress.push_back(line);
        if (line == "log 接收升级请求！" || line == "log SEND_FIRMWARE_INFO!" || line.rfind("log IAP_", 0) == 0)
            replyLogs.push_back(line);
    }
    // 0 at the press, 1 by the step, then n + 2 per block and N + 2 at the end.
    EXPECT_EQ(progress, (Lines{"pos 0", "step", "pos 3", "pos 4", "pos 5", "pos 5"}));
    EXPECT_EQ(replyLogs, (Lines{"log 接收升级请求！", "log SEND_FIRMWARE_INFO!", "log IAP_ONUPDATE:1",
                                "log IAP_ONUPDATE:2", "log IAP_ONUPDATE:3"}));
}

// A device that never answers while every switch of rate works.
TEST_F(ControllerTest, SilentDeviceIsQueriedUntilTheRequestTimeOut) {
    Ready();
    Press();
    journal.Take();
    for (int k = 0; k <= 501; ++k) {
        Lines expected;
        if (k < 10 && k % 3 == 0) expected = kRequestTick;
        else if (k == 12) expected = kSwitchTick;
        else if (k > 12 && k < 500 && k % 4 == 0) expected = kQueryTick;
        else if (k == 500) expected = Join({{"log 固件升级无响应1，升级失败，请检查端口连接情况!"}, kEndLines});
        else if (k == 501) expected = {"timer stop"};
        ASSERT_EQ(Tick(), expected) << "tick " << k;
    }
    EXPECT_EQ(ctl.outcome, Outcome::NoResponse);
    EXPECT_EQ(ctl.State(), upgrade::UPG_REQUESTING);
    EXPECT_EQ(ctl.TickCount(), 500);
    EXPECT_EQ(ctl.AtBootRate(), 1);  // the port stays at the rate it has
}

struct TimeoutCase {
    const char* name;
    std::map<int, Bytes> replies;  // tick at which each is parsed
    int timeoutTick;
    const char* text;
    Outcome outcome = Outcome::NoResponse;
};
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class TimeoutTest : public ControllerTest, public ::testing::WithParamInterface<TimeoutCase> {};

// The request time-out fires at the 501st tick after the count was cleared, the acknowledged
// one at the 1001st, the data one at the 2000th (its count is raised before the test).
TEST_P(TimeoutTest, EndsAtItsExactTickAndTheTimerStopsOneTickLater) {
    const TimeoutCase& c = GetParam();
    Ready();
    Press();
    journal.Take();
    for (int k = 0; k < c.timeoutTick; ++k) {
        if (auto r = c.replies.find(k); r != c.replies.end()) Feed(r->second);
        for (const std::string& line : Tick()) ASSERT_NE(line, std::string("log ") + c.text) << "tick " << k;
        ASSERT_EQ(ctl.UpgradeActive(), 1) << "tick " << k;
    }
    const Lines last = Tick();
    ASSERT_GE(last.size(), 4u);
    EXPECT_EQ(Lines(last.end() - 4, last.end()), Join({{std::string("log ") + c.text}, kEndLines}));
    EXPECT_EQ(ctl.outcome, c.outcome);
    EXPECT_EQ(ctl.State(), upgrade::UPG_REQUESTING);
    EXPECT_EQ(Tick(), Lines{"timer stop"});
}

INSTANTIATE_TEST_SUITE_P(
    Controller, TimeoutTest,
    ::testing::Values(
        TimeoutCase{"requesting", {}, 500, "固件升级无响应1，升级失败，请检查端口连接情况!"},
        // A block request before the acknowledgement clears the count: the time-out moves.
        TimeoutCase{"requesting_after_block_request", {{100, BlockRequest(1)}}, 600,
                    "固件升级无响应1，升级失败，请检查端口连接情况!"},
        TimeoutCase{"acknowledged", {{20, Ack()}}, 1020, "固件升级无响应2，升级失败，请检查端口连接情况!"},
        TimeoutCase{"sending_after_information", {{20, Ack()}, {30, InfoRequest()}}, 30 + 1999,
                    "接收不到固件数据请求，升级失败，请检查端口连接情况!"},
        TimeoutCase{"sending_after_a_middle_block",
                    {{20, Ack()}, {30, InfoRequest()}, {31, BlockRequest(1)}, {40, BlockRequest(2)}},
                    40 + 1999, "接收不到固件数据请求，升级失败，请检查端口连接情况!"},
        // Every block went out; only the request that ends the upgrade never came: the board
        // may have finished, and the text says so.
        TimeoutCase{"sending_after_the_final_block",
                    {{20, Ack()}, {30, InfoRequest()}, {31, BlockRequest(1)}, {32, BlockRequest(2)},
                     {40, BlockRequest(3)}},
                    40 + 1999, "已发送全部3块，飞控没有请求结束升级，升级可能已完成但未确认，请重新升级!",
                    Outcome::FinalRequestLost},
        // Every block went out in another order, then one was asked again (the request past
        // the end, damaged into a block number) and the board went silent: the same.
        TimeoutCase{"sending_after_every_block_in_another_order_and_a_repeat",
                    {{20, Ack()}, {30, InfoRequest()}, {31, BlockRequest(3)}, {32, BlockRequest(1)},
                     {33, BlockRequest(2)}, {40, BlockRequest(3)}},
                    40 + 1999, "已发送全部3块，飞控没有请求结束升级，升级可能已完成但未确认，请重新升级!",
                    Outcome::FinalRequestLost}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, TenFailedSwitchesToTheBootRateEndTheUpgradeAtTick48) {
    Ready();
    port.openResult = [](std::uint32_t rate) { return rate == upgrade::BOOT_BAUD ? 0 : 1; };
    for (int press = 0; press < 2; ++press) {  // a new upgrade gets ten attempts again
        Press();
        journal.Take();
        for (int k = 0; k <= 49; ++k) {
            Lines expected;
            if (k < 10 && k % 3 == 0) expected = kRequestTick;
            else if (k >= 12 && k < 48 && k % 4 == 0) expected = {"open /dev/ttyFAKE0 115200 failed"};
            else if (k == 48)
                expected = Join({{"open /dev/ttyFAKE0 115200 failed", "log 串口通信异常1，升级失败!"}, kEndLines});
            else if (k == 49) expected = {"timer stop"};
            ASSERT_EQ(Tick(), expected) << "press " << press << " tick " << k;
        }
        EXPECT_EQ(ctl.outcome, Outcome::CommunicationFault);
        EXPECT_EQ(ctl.ReopenFailures(), 10);
        EXPECT_EQ(ctl.TickCount(), 48);  // the ending tick is not counted
        EXPECT_EQ(ctl.AtBootRate(), 0);
    }
}

TEST_F(ControllerTest, SwitchThatWorksAtTheTenthAttemptGoesOnQuerying) {
    Ready();
    int failures = 0;
    port.openResult = [&](std::uint32_t rate) { return rate == upgrade::BOOT_BAUD && failures++ < 9 ? 0 : 1; };
    Press();
    TickThrough(44);
    EXPECT_EQ(ctl.ReopenFailures(), 9);
    EXPECT_EQ(TickThrough(48), kSwitchTick);
    EXPECT_EQ(ctl.ReopenFailures(), 0);
    EXPECT_EQ(ctl.UpgradeActive(), 1);
    EXPECT_EQ(TickThrough(52), kQueryTick);
}

struct AckedSwitchCase {
    const char* name;
    int failuresBeforeSuccess;  // counted failures in the acknowledged state; -1: never works
    Lines expectedFromAck;      // from the tick of the acknowledgement until the switch or the end
};
void PrintTo(const AckedSwitchCase& c, std::ostream* os) { *os << c.name; }

class AckedSwitchTest : public ControllerTest, public ::testing::WithParamInterface<AckedSwitchCase> {};

// The running firmware acknowledges at 19200 bit/s; the switch made on the acknowledgement fails
// (not counted) and the ticks of the acknowledged state repeat it at every tick.
TEST_P(AckedSwitchTest, RetriesTheSwitchAtEveryTick) {
    const AckedSwitchCase& c = GetParam();
    Ready();
    int opensAtBoot = 0;
    port.openResult = [&](std::uint32_t rate) {
        if (rate != upgrade::BOOT_BAUD) return 1;
        const int attempt = opensAtBoot++;  // 0 is the switch on the acknowledgement
        return c.failuresBeforeSuccess >= 0 && attempt > c.failuresBeforeSuccess ? 1 : 0;
    };
    Press();
    TickThrough(4);
    Feed(Ack());
    EXPECT_EQ(TickThrough(5 + (c.failuresBeforeSuccess >= 0 ? c.failuresBeforeSuccess : 9)), c.expectedFromAck);
    if (c.failuresBeforeSuccess >= 0) {
        EXPECT_EQ(ctl.AtBootRate(), 1);
        EXPECT_EQ(ctl.ReopenFailures(), 0);
        EXPECT_EQ(ctl.UpgradeActive(), 1);
        EXPECT_EQ(TickThrough(30), Lines{});  // nothing is sent while acknowledged
    } else {
        EXPECT_EQ(ctl.outcome, Outcome::CommunicationFault);
        EXPECT_EQ(ctl.State(), upgrade::UPG_BOOT_ACKED);
        EXPECT_EQ(Tick(), Lines{"timer stop"});
    }
}

Lines AckAtAppRate() {
    return {"step", "log 接收升级请求！", "open /dev/ttyFAKE0 115200 failed"};
}
Lines Repeat(const std::string& line, int times) { return Lines(static_cast<std::size_t>(times), line); }
const std::string kFailedBoot = "open /dev/ttyFAKE0 115200 failed";
const Lines kSwitch2 = {"open /dev/ttyFAKE0 115200", "log 串口通信转换2!", "monitor"};

INSTANTIATE_TEST_SUITE_P(
    Controller, AckedSwitchTest,
    ::testing::Values(
        AckedSwitchCase{"first_tick_works", 0, Join({AckAtAppRate(), kSwitch2})},
        AckedSwitchCase{"after_three_failures", 3, Join({AckAtAppRate(), Repeat(kFailedBoot, 3), kSwitch2})},
        AckedSwitchCase{"at_the_tenth_attempt", 9, Join({AckAtAppRate(), Repeat(kFailedBoot, 9), kSwitch2})},
        AckedSwitchCase{"never", -1,
                        Join({AckAtAppRate(), Repeat(kFailedBoot, 10), {"log 串口通信异常2，升级失败!"}, kEndLines})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, TenFailedReturnsToTheAppRateAtTheStart) {
    Ready();
    RunToSuccess();  // leaves the port at the boot rate
    port.openResult = [](std::uint32_t rate) { return rate == upgrade::APP_BAUD ? 0 : 1; };
    Press();
    Lines expected = {"pos 0", "timer stop", "disable upgrade"};
    for (int attempt = 1; attempt <= 10; ++attempt) {
        expected.push_back("open /dev/ttyFAKE0 19200 failed");
        expected.push_back("shutdown");
        if (attempt < 10) expected.push_back("sleep 100");
    }
    expected.push_back("log 串口通信异常0，升级失败!");
    expected.push_back("enable upgrade");
    EXPECT_EQ(journal.Take(), expected);
    EXPECT_EQ(ctl.outcome, Outcome::CommunicationFault);
    EXPECT_EQ(ctl.UpgradeActive(), 0);
    EXPECT_EQ(ctl.AtBootRate(), 1);
    EXPECT_EQ(ctl.PortClosed(), 0);  // the port button still offers to close the port

    // The next press counts its attempts afresh: nine failures and a success start the upgrade.
    int failures = 0;
    port.openResult = [&](std::uint32_t rate) { return rate == upgrade::APP_BAUD && failures++ < 9 ? 0 : 1; };
    Press();
    const Lines second = journal.Take();
    ASSERT_EQ(second.size(), 3u + 9 * 3 + 5);
    EXPECT_EQ(Lines(second.end() - 5, second.end()),
              (Lines{"open /dev/ttyFAKE0 19200", "monitor", "disable port", "disable browse", "timer start 50"}));
    EXPECT_EQ(ctl.UpgradeActive(), 1);
    EXPECT_EQ(ctl.AtBootRate(), 0);
    EXPECT_EQ(ctl.StartRetries(), 0);
    EXPECT_EQ(Tick(), kRequestTick);
}

TEST_F(ControllerTest, TicksInsideTheStartAttemptsOnlyStopTheTimer) {
    Ready();
    RunToSuccess();
    int failures = 0;
    port.openResult = [&](std::uint32_t rate) { return rate == upgrade::APP_BAUD && failures++ < 1 ? 0 : 1; };
    port.onShutdown = [&] { ctl.OnTimer(upgrade::UPGRADE_TIMER_ID); };
    Press();
    EXPECT_EQ(journal.Take(),
              (Lines{"pos 0", "timer stop", "disable upgrade", "open /dev/ttyFAKE0 19200 failed", "shutdown",
                     "timer stop", "sleep 100", "open /dev/ttyFAKE0 19200", "monitor", "disable port",
                     "disable browse", "timer start 50"}));
}

TEST_F(ControllerTest, SecondUpgradeAfterSuccessFirstReturnsTo19200) {
    Ready();
    RunToSuccess();
    ASSERT_EQ(ctl.AtBootRate(), 1);
    Press();
    EXPECT_EQ(journal.Take(), (Lines{"pos 0", "timer stop", "disable upgrade", "open /dev/ttyFAKE0 19200", "monitor",
                                     "disable port", "disable browse", "timer start 50"}));
    EXPECT_EQ(ctl.AtBootRate(), 0);
    EXPECT_EQ(ctl.outcome, Outcome::None);
    EXPECT_EQ(TickThrough(12), Join({kRequestTick, kRequestTick, kRequestTick, kRequestTick, kSwitchTick}));
}

TEST_F(ControllerTest, BytesLeftFromThePreviousUpgradeAreParsedAtTheFirstTick) {
    Ready();
    Press();
    TickThrough(13);
    Feed(Failure(iap::IAP_ERR_FLASH_WRITE));
    TickThrough(14);
    ASSERT_EQ(ctl.outcome, Outcome::DeviceFailed);

    // Between upgrades the ticks stop the timer and leave received bytes alone.
    Feed(Ack());
    EXPECT_EQ(Tick(), Lines{"timer stop"});
    EXPECT_EQ(ctl.ring.Unread(), static_cast<int>(Ack().size()));

    Press();  // back to 19200 first: the acknowledgement is taken as the running firmware's
    journal.Take();
    EXPECT_EQ(Tick(), (Lines{"step", "log 接收升级请求！", "open /dev/ttyFAKE0 115200", "monitor"}));
    EXPECT_EQ(ctl.State(), upgrade::UPG_BOOT_ACKED);
}

TEST_F(ControllerTest, TickInsideTheSuccessBoxOnlyStopsTheTimer) {
    Ready();
    Press();
    RunToSending();
    for (int n = 1; n <= Blocks(); ++n) {
        Feed(BlockRequest(n));
        Tick();
    }
    int activeInBox = -1;
    int unreadInBox = -1;
    view.onShowMessage = [&] {
        activeInBox = ctl.UpgradeActive();
        Feed(InfoRequest());  // arrives while the box is open: must not be handled
        ctl.OnTimer(upgrade::UPGRADE_TIMER_ID);
        unreadInBox = ctl.ring.Unread();
    };
    Feed(BlockRequest(Blocks() + 1));
    EXPECT_EQ(Tick(), Join({{"pos 5", "box 升级成功!", "timer stop"}, kEndLines}));
    EXPECT_EQ(activeInBox, 0);
    EXPECT_EQ(unreadInBox, static_cast<int>(InfoRequest().size()));
    EXPECT_EQ(ctl.outcome, Outcome::Succeeded);
    EXPECT_EQ(ctl.State(), upgrade::UPG_REQUESTING);
}

// A port whose open runs the event loop may deliver a tick while the tick that opens it is
// still running; that tick must not run the schedule a second time.
TEST_F(ControllerTest, TickInsideAPortCallOfATickDoesNothing) {
    Ready();
    Press();
    TickThrough(11);
    int nested = 0;
    port.onOpen = [&](std::uint32_t) {
        if (nested++ == 0) ctl.OnTimer(upgrade::UPGRADE_TIMER_ID);
    };
    EXPECT_EQ(Tick(), kSwitchTick);
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(ctl.TickCount(), 13);
}

const std::string kPortLostLine = "log 串口已断开，升级失败，请检查端口连接情况!";
// The port is closed as the port button closes it.
const Lines kPortClosedLines = {"port-button 打开串口", "shutdown"};

enum class Stage { Requesting, Acknowledged, Sending };

class PortLostTest : public ControllerTest, public ::testing::WithParamInterface<Stage> {};

// A vanished port ends the upgrade at once instead of after its time-out, whatever the state,
// and is closed.
TEST_P(PortLostTest, EndsTheUpgradeAtOnce) {
    Ready();
    switch (GetParam()) {
        case Stage::Requesting:
            Press();
            TickThrough(5);
            break;
        case Stage::Acknowledged: RunToAcked(); break;
        case Stage::Sending: RunToSending(); break;
    }
    journal.Take();
    LoseLine();
    EXPECT_EQ(journal.Take(), Join({{kPortLostLine}, kEndLines, kPortClosedLines}));
    EXPECT_EQ(ctl.outcome, Outcome::PortLost);
    EXPECT_EQ(ctl.UpgradeActive(), 0);
    EXPECT_TRUE(ctl.PortClosed());
    EXPECT_EQ(Tick(), Lines{"timer stop"});
}

INSTANTIATE_TEST_SUITE_P(Controller, PortLostTest,
                         ::testing::Values(Stage::Requesting, Stage::Acknowledged, Stage::Sending));

// Reported from inside a tick (a port call runs the event loop): the tick finishes its own
// work first, then the upgrade ends.
TEST_F(ControllerTest, PortLostInsideATickEndsTheUpgradeWhenTheTickEnds) {
    Ready();
    Press();
    TickThrough(11);
    port.onOpen = [&](std::uint32_t) { LoseLine(); };
    port.openResult = [](std::uint32_t) { return 0; };
    const Lines tick12 = Tick();
    EXPECT_EQ(tick12, Join({{"open /dev/ttyFAKE0 115200 failed", kPortLostLine}, kEndLines, kPortClosedLines}));
    EXPECT_EQ(ctl.outcome, Outcome::PortLost);
    EXPECT_EQ(Tick(), Lines{"timer stop"});
}

// Between upgrades the log says so and the port is closed: the next press asks for it to be
// opened again, and an open brings it back.
TEST_F(ControllerTest, PortLostBetweenUpgradesClosesThePort) {
    Ready();
    LoseLine();
    EXPECT_EQ(journal.Take(), Join({{"log 串口已断开，请检查端口连接情况!"}, kPortClosedLines}));
    Press();
    EXPECT_EQ(journal.Take(), Lines{"box 请先打开串口!"});
    ctl.OnPortToggle(kPortPath);
    EXPECT_EQ(journal.Take(), (Lines{"open /dev/ttyFAKE0 19200", "port-button 关闭串口", "monitor"}));
    Press();
    EXPECT_EQ(ctl.UpgradeActive(), 1);
    EXPECT_FALSE(ctl.PortLost());
}

// A loss reported by the monitor of an earlier open, handled only after the port was opened
// again (the tick's switch to the boot rate), concerns a port that is no longer there.
TEST_F(ControllerTest, ALossOfAnEarlierOpenIsIgnored) {
    Ready();
    Press();
    TickThrough(11);
    ASSERT_TRUE(ctl.OnSerialLineLost());
    TickThrough(12);  // reopened at 115200
    ctl.OnPortLost();  // the posted handling runs only now
    EXPECT_EQ(journal.Take(), Lines{});
    EXPECT_EQ(ctl.UpgradeActive(), 1);
    EXPECT_FALSE(ctl.PortClosed());
}

// A loss reported while the press reopens the port at the running firmware's rate (its
// shutdown runs the event loop) is handled once the press has ended.
TEST_F(ControllerTest, PortLostInsideThePressIsHandledWhenThePressEnds) {
    Ready();
    RunToSuccess();  // the port is at 115200: the next press reopens it first
    port.openResult = [](std::uint32_t) { return 0; };
    port.onShutdown = [&] {
        port.onShutdown = nullptr;
        LoseLine();
    };
    Press();
    const Lines press = journal.Take();
    ASSERT_GE(press.size(), 3u);
    EXPECT_EQ(Lines(press.end() - 3, press.end()),
              Join({{"log 串口已断开，请检查端口连接情况!"}, kPortClosedLines}));
    EXPECT_EQ(std::count(press.begin(), press.end(), "log 串口通信异常0，升级失败!"), 1);
    EXPECT_TRUE(ctl.PortClosed());
}

TEST_F(ControllerTest, OtherTimersAreLeftAlone) {
    Ready();
    Press();
    journal.Take();
    ctl.OnTimer(upgrade::UPGRADE_TIMER_ID + 1);
    EXPECT_EQ(journal.Take(), Lines{});
    EXPECT_EQ(ctl.TickCount(), 0);
}

}  // namespace
}  // namespace ctltest
