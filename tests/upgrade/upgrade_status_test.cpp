// The progress bar's words: the phase an upgrade is in, read from snapshots of the controller,
// with seconds, rate and time left, repeats, and how it ended (red after every failure).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "upgrade_status.h"

namespace {

using upgrade::Outcome;
using upgrade::StatusSnapshot;
using upgrade::UpgradePhase;

struct Step {
    StatusSnapshot snapshot;
    int value;                // the bar's position, 0 .. blocks + 2
    const char* text;         // BarText for a bar that counts blocks
    bool failed;
};

constexpr int BLOCKS = 128;  // a 64 KiB image

StatusSnapshot Active(upgrade::UpgradeState state, int sent, double seconds) {
    return {true, state, Outcome::None, BLOCKS, sent, seconds};
}
StatusSnapshot Ended(Outcome outcome, int sent, double seconds) {
    return {false, upgrade::UPG_REQUESTING, outcome, BLOCKS, sent, seconds};
}

void RunSteps(const std::vector<Step>& steps, const char* name) {
    upgrade::UpgradeStatus status;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        status.Update(s.snapshot);
        EXPECT_EQ(status.BarText(0, BLOCKS + 2, s.value, true), s.text) << name << ", step " << i;
        EXPECT_EQ(status.Failed(), s.failed) << name << ", step " << i;
    }
}

TEST(UpgradeStatus, SaysThePhaseThroughAnUpgradeThatSucceeds) {
    RunSteps({
                 {Ended(Outcome::None, 0, 5.0), 0, "0%  (0 / 128)", false},
                 {Active(upgrade::UPG_REQUESTING, 0, 10.0), 0, "0%  (0 / 128)  等待飞控响应 0秒", false},
                 {Active(upgrade::UPG_REQUESTING, 0, 22.7), 0, "0%  (0 / 128)  等待飞控响应 12秒", false},
                 {Active(upgrade::UPG_BOOT_ACKED, 0, 23.0), 1, "0%  (0 / 128)  切换到引导程序速率115200", false},
                 {Active(upgrade::UPG_SENDING, 0, 24.0), 2, "1%  (0 / 128)  已发送固件信息，等待数据请求", false},
                 // The first block, 6 s after the information (the board erased its flash):
                 // no rate from one block.
                 {Active(upgrade::UPG_SENDING, 1, 30.0), 3, "2%  (1 / 128)  正在发送", false},
                 // 32 blocks more (16 KiB) in 4 s: 4 KiB/s, 95 blocks left, 12 s; the wait
                 // before the first block counts for nothing.
                 {Active(upgrade::UPG_SENDING, 33, 34.0), 35, "26%  (33 / 128)  正在发送 4.0KB/s 剩余12秒", false},
                 // No new block for 3 s (more than 2 s and five block times): no estimate.
                 {Active(upgrade::UPG_SENDING, 33, 37.0), 35, "26%  (33 / 128)  正在发送", false},
                 // A new block again: the estimate is back, the pause counted as 2 s only
                 // (6 s for 33 blocks), not as the 3.1 s it took.
                 {Active(upgrade::UPG_SENDING, 34, 37.1), 36, "27%  (34 / 128)  正在发送 2.8KB/s 剩余18秒", false},
                 {Ended(Outcome::Succeeded, 128, 40.0), 130, "100%  (128 / 128)  升级成功", false},
             },
             "success");
}

// Every way an upgrade fails says 升级失败 and is red, at any position, 0 % included.
TEST(UpgradeStatus, EveryFailureIsRedWithItsPercentage) {
    struct Case {
        Outcome outcome;
        int value;
        const char* text;
    };
    const Case cases[] = {
        {Outcome::NoResponse, 0, "0%  (0 / 128)  升级失败"},          // a board that never answers
        {Outcome::CommunicationFault, 1, "0%  (0 / 128)  升级失败"},
        {Outcome::DeviceFailed, 37, "28%  (35 / 128)  升级失败"},
        {Outcome::PortLost, 60, "46%  (58 / 128)  升级失败"},
        {Outcome::FinalRequestLost, 130, "100%  (128 / 128)  升级失败"},
        {Outcome::LineUnreliable, 14, "10%  (12 / 128)  升级失败"},
        {Outcome::EndedEarly, 40, "30%  (38 / 128)  升级失败"},     // the board asked past the image
        {Outcome::Interrupted, 2, "1%  (0 / 128)  升级失败"},
    };
    for (const Case& c : cases) {
        upgrade::UpgradeStatus status;
        status.Update(Active(upgrade::UPG_REQUESTING, 0, 1.0));
        status.Update(Ended(c.outcome, 0, 26.0));
        EXPECT_EQ(status.BarText(0, BLOCKS + 2, c.value, true), c.text) << static_cast<int>(c.outcome);
        EXPECT_TRUE(status.Failed()) << static_cast<int>(c.outcome);
        EXPECT_EQ(status.Phase(), UpgradePhase::Failed);
    }
}

// A refused press leaves what the last upgrade showed; the next upgrade counts from its start
// and forgets the last one's repeats and colour.
TEST(UpgradeStatus, ARefusalKeepsTheLastOutcomeAndANewUpgradeStartsAfresh) {
    upgrade::UpgradeStatus status;
    status.Update(Active(upgrade::UPG_SENDING, 3, 1.0));
    status.ShowRepeat(4, 6);
    EXPECT_EQ(status.PhaseText(), "正在发送  第4块重复请求6次");
    EXPECT_EQ(status.RepeatedBlock(), 4);
    status.Update(Ended(Outcome::LineUnreliable, 3, 2.0));
    EXPECT_EQ(status.PhaseText(), "升级失败  第4块重复请求6次");  // what stuck it
    status.Update(Ended(Outcome::NotStarted, 3, 3.0));
    EXPECT_TRUE(status.Failed());
    status.Update(Active(upgrade::UPG_REQUESTING, 0, 50.0));
    EXPECT_FALSE(status.Failed());
    EXPECT_EQ(status.PhaseText(), "等待飞控响应 0秒");
    EXPECT_EQ(status.RepeatedBlock(), -1);
    status.Update(Active(upgrade::UPG_REQUESTING, 0, 53.5));
    status.ShowRepeat(0, 2);
    EXPECT_EQ(status.PhaseText(), "等待飞控响应 3秒  固件信息重复请求2次");
}

// The rate and the time left count only new blocks: blocks in any order or asked again, and
// pauses, neither speed them up nor let them grow without bound.
TEST(TransferEstimate, CountsNewBlocksOnly) {
    struct Step {
        int sent;        // different blocks sent by then
        double seconds;
        double rate;     // bytes per second; < 0: no estimate
        double left;
    };
    const Step steps[] = {
        {0, 0.0, -1, 0},
        {1, 1.0, -1, 0},         // one block: nothing to count a pace from
        {2, 1.5, 1024, 4.0},     // 0.5 s a block, 8 blocks left
        {2, 2.0, 1024, 4.0},     // the board asks for a block again: nothing changes
        {2, 3.5, 1024, 4.0},     // still within five block times (2.5 s) of the last new block
        {2, 4.1, -1, 0},         // a stall: no estimate, rather than one that grows
        {3, 60.0, 512 / 1.5, 10.5},    // the stall counts as 2.5 s only: 3 s for 2 blocks
        {4, 60.5, 512 / (3.5 / 3), 7.0},
    };
    upgrade::TransferEstimate estimate;
    for (const Step& s : steps) {
        estimate.Update(s.sent, s.seconds);
        const auto e = estimate.At(10, s.seconds);
        if (s.rate < 0) {
            EXPECT_FALSE(e) << s.seconds;
            continue;
        }
        ASSERT_TRUE(e) << s.seconds;
        EXPECT_NEAR(e->bytesPerSecond, s.rate, 1e-6) << s.seconds;
        EXPECT_NEAR(e->secondsLeft, s.left, 1e-6) << s.seconds;
    }
    // Fewer blocks than before: a new transfer, counted afresh.
    estimate.Update(1, 100.0);
    EXPECT_FALSE(estimate.At(10, 100.0));
    estimate.Update(2, 100.25);
    ASSERT_TRUE(estimate.At(10, 100.25));
    EXPECT_NEAR(estimate.At(10, 100.25)->bytesPerSecond, 2048, 1e-6);
}

}  // namespace
