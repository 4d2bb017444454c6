// The board decides the order: blocks in any order, old ones again, a verify pass, a restart,
// the information polled while it erases — all answered, none ends the upgrade. What ends one
// that does not advance is the same request again and again for the stuck limit's time, or
// movement without end past a few times the image; a request past the image before every
// block went out ends it early when nothing follows; a success on a line that damaged
// anything says so. Every case runs in both reply modes.
#include <functional>
#include <map>
#include <tuple>

#include "controller_fakes.h"

namespace ctltest {
namespace {

using upgrade::Outcome;
using upgrade::ReplyMode;
using upgrade::STUCK_TICKS;

constexpr int kBlocks = 8;
constexpr int kInfoTick = 14;  // RunToSending: the information is asked for at tick 14
constexpr int kTicksPerSecond = 20;
constexpr int kStuckSeconds = STUCK_TICKS / kTicksPerSecond;

// What the board sends, at which tick.
using Schedule = std::multimap<int, Bytes>;

// Builds a board's requests from the tick after the information on.
class Asks {
public:
    // `what` `times` times, one request every `every` ticks: 0 is the firmware information,
    // anything else a block number (also past the image).
    Asks& Ask(int what, int times = 1) {
        for (int i = 0; i < times; ++i) Send(what ? BlockRequest(what) : InfoRequest());
        return *this;
    }
    Asks& AskBlockZero() { return Send(BlockRequest(0)); }
    Asks& Each(std::initializer_list<int> blocks) {
        for (int n : blocks) Ask(n);
        return *this;
    }
    Asks& Range(int from, int to) {
        for (int n = from; n <= to; ++n) Ask(n);
        return *this;
    }
    // A request for `block` damaged on the line: its checksum fails.
    Asks& Damaged(int block) {
        Bytes frame = BlockRequest(block);
        frame[frame.size() - 2] ^= 0x01;
        return Send(frame);
    }
    Asks& Report(std::uint8_t code, int times) {
        for (int i = 0; i < times; ++i) Send(Failure(code));
        return *this;
    }
    Asks& Every(int ticks) {
        every = ticks;
        return *this;
    }
    Asks& Pause(int ticks) {
        at += ticks;
        return *this;
    }
    int Last() const { return at; }

    Schedule schedule;
    int at = kInfoTick;
    int every = 1;

private:
    Asks& Send(const Bytes& frame) {
        at += every;
        schedule.emplace(at, frame);
        return *this;
    }
};

struct ProgressCase {
    const char* name;
    std::function<Asks()> board;
    Outcome outcome;
    // The log line that ends it (failures), checked whole; "" for a success.
    std::string text;
    // The tick at which the request that ended it came (or the tick that ended it); 0: not checked.
    int endTick;
    upgrade::LineDamage damage;
};
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

// The request past the last block, which ends a whole upgrade.
constexpr int kPastTheEnd = kBlocks + 1;

const ProgressCase kCases[] = {
    // Orders of the board's own: each is answered, and none is damage.
    {"ascending_with_the_data_time_out_between_blocks",
     [] { return Asks().Every(upgrade::DATA_TIMEOUT_TICKS - 1).Range(1, kBlocks).Ask(kPastTheEnd); },
     Outcome::Succeeded, "", kInfoTick + 9 * (upgrade::DATA_TIMEOUT_TICKS - 1), {0, 0}},
    {"descending", [] { return Asks().Each({8, 7, 6, 5, 4, 3, 2, 1}).Ask(kPastTheEnd); }, Outcome::Succeeded, "", 0,
     {0, 0}},
    {"interleaved", [] { return Asks().Each({1, 5, 2, 6, 3, 7, 4, 8}).Ask(kPastTheEnd); }, Outcome::Succeeded, "", 0,
     {0, 0}},
    {"a_verify_pass", [] { return Asks().Range(1, kBlocks).Range(1, kBlocks).Ask(kPastTheEnd); }, Outcome::Succeeded,
     "", 0, {0, 0}},
    // Slowly, so that the restart comes long after the last new block.
    {"a_restart_after_most_of_the_image",
     [] { return Asks().Every(kTicksPerSecond * 10).Range(1, kBlocks - 1).Range(1, kBlocks).Ask(kPastTheEnd); },
     Outcome::Succeeded, "", 0, {0, 0}},
    {"old_blocks_between_new_ones",
     [] { return Asks().Each({1, 2, 1, 3, 2, 4, 3, 5, 4, 6, 5, 7, 6, 8, 7}).Ask(kPastTheEnd); }, Outcome::Succeeded,
     "", 0, {0, 0}},
    // A restart of an interleaved pass near its end, then a verify pass: within the bound.
    {"an_interleaved_pass_restarted_then_verified",
     [] {
         Asks a;
         for (int pass = 0; pass < 2; ++pass) {
             for (int n = 1; n <= kBlocks; ++n) a.Ask(n).Ask(n > 1 ? n - 1 : kBlocks);
         }
         return a.Range(1, kBlocks).Ask(kPastTheEnd);
     },
     Outcome::Succeeded, "", 0, {0, 0}},
    // An erasing boot loader polls the information every second for 45 s before block 1.
    {"the_information_polled_for_45_s",
     [] { return Asks().Every(kTicksPerSecond).Ask(0, 45).Every(1).Range(1, kBlocks).Ask(kPastTheEnd); },
     Outcome::Succeeded, "", 0, {0, 0}},
    // One request again after a silence of 35 s: it starts a run of repeats, it ends nothing.
    {"silence_then_one_repeat",
     [] { return Asks().Range(1, 3).Pause(35 * kTicksPerSecond).Ask(3).Range(4, kBlocks).Ask(kPastTheEnd); },
     Outcome::Succeeded, "", 0, {1, 0}},
    // A repeat, a silence longer than the stuck limit, and the same once more: the silence was
    // the data time-out's to judge, and it had not run out.
    {"a_repeat_then_a_long_silence_then_another",
     [] { return Asks().Range(1, 3).Ask(3).Pause(STUCK_TICKS + 5 * kTicksPerSecond).Ask(3).Range(4, kBlocks).Ask(kPastTheEnd); },
     Outcome::Succeeded, "", 0, {2, 0}},
    // Repeats the host sees: damage, though the upgrade goes on.
    {"every_block_asked_twice_in_a_row",
     [] {
         Asks a;
         for (int n = 1; n <= kBlocks; ++n) a.Ask(n, 2);
         return a.Ask(kPastTheEnd);
     },
     Outcome::Succeeded, "", 0, {kBlocks, 0}},
    {"one_block_asked_two_hundred_times_then_on",
     [] { return Asks().Ask(1).Ask(2, 200).Range(3, kBlocks).Ask(kPastTheEnd); }, Outcome::Succeeded, "",
     kInfoTick + 208, {199, 0}},
    {"a_damaged_frame_between_blocks", [] { return Asks().Range(1, 4).Damaged(5).Range(5, kBlocks).Ask(kPastTheEnd); },
     Outcome::Succeeded, "", 0, {0, 1}},
    // A request past the image damaged on the line: the board asks again once its own time-out
    // has passed (a second or more); four seconds later still gets the upgrade.
    {"past_the_end_then_asked_again_after_4_s",
     [] {
         return Asks().Range(1, 3).Ask(kPastTheEnd).Pause(4 * kTicksPerSecond).Range(4, kBlocks).Ask(kPastTheEnd);
     },
     Outcome::Succeeded, "", 0, {0, 1}},

    // One block asked for every half second, never anything else: the repeat that comes once
    // the stuck limit has passed since the first repeat ends it, unanswered.
    {"one_block_asked_forever", [] { return Asks().Ask(1).Every(10).Ask(2, 1000); }, Outcome::LineUnreliable,
     "飞控连续" + std::to_string(kStuckSeconds) + "秒反复请求第2块(共" + std::to_string(kStuckSeconds * 2 + 2) +
         "次)，没有接受发给它的数据，已发送2/8块，升级失败，请检查数据线、接头、线长和干扰!",
     kInfoTick + 21 + STUCK_TICKS, {kStuckSeconds * 2 + 1, 0}},
    {"the_information_asked_forever", [] { return Asks().Every(kTicksPerSecond).Ask(0, 1000); }, Outcome::Stuck,
     "飞控连续" + std::to_string(kStuckSeconds) + "秒反复请求固件信息(共" + std::to_string(kStuckSeconds + 2) +
         "次)，没有请求数据块，已发送0/8块，升级失败，请给飞控重新上电后重新升级!",
     kInfoTick + kTicksPerSecond + STUCK_TICKS, {0, 0}},
    // Blocks 1 and 2 in turn, never twice in a row and never further: movement without end.
    {"two_blocks_in_turn_forever",
     [] {
         Asks a;
         for (int i = 0; i < 1000; ++i) a.Ask(1 + i % 2);
         return a;
     },
     Outcome::Stuck, "飞控不断请求数据块而不结束升级：共发送数据块48次(固件共8块，其中2块发送过)，升级失败，请给飞控重新上电后重新升级!",
     kInfoTick + 6 * kBlocks + 1, {0, 0}},
    {"the_whole_image_again_and_again",
     [] {
         Asks a;
         for (int i = 0; i < 20; ++i) a.Range(1, kBlocks);
         return a;
     },
     Outcome::Stuck, "飞控不断请求数据块而不结束升级：共发送数据块48次(固件共8块，其中8块发送过)，升级失败，请给飞控重新上电后重新升级!",
     kInfoTick + 6 * kBlocks + 1, {0, 0}},
    // Frames that ask for nothing: the data time-out, in words that say the board answered.
    {"failure_reports_with_code_4_forever", [] { return Asks().Range(1, 3).Every(10).Report(4, 1000); },
     Outcome::NoBlockRequest, "飞控有应答，但100秒内没有请求数据块，已发送3/8块，升级失败，请给飞控重新上电后重新升级!",
     kInfoTick + 3 + upgrade::DATA_TIMEOUT_TICKS - 1, {0, 0}},
    // Silence once every block went out — whichever came last — is not confirmed; with a block
    // never sent it is the data time-out's.
    {"every_block_in_reverse_then_silence", [] { return Asks().Each({8, 7, 6, 5, 4, 3, 2, 1}); },
     Outcome::FinalRequestLost, "已发送全部8块，飞控没有请求结束升级，升级可能已完成但未确认，请重新升级!",
     kInfoTick + 8 + upgrade::DATA_TIMEOUT_TICKS - 1, {0, 0}},
    {"the_last_block_without_the_others_then_silence", [] { return Asks().Each({1, 8}); }, Outcome::NoResponse,
     "接收不到固件数据请求，升级失败，请检查端口连接情况!", kInfoTick + 2 + upgrade::DATA_TIMEOUT_TICKS - 1, {0, 0}},

    // Past the image before every block went out, and nothing more for 5 s.
    {"past_the_end_before_every_block", [] { return Asks().Range(1, 3).Ask(kPastTheEnd); }, Outcome::EndedEarly,
     "飞控在已发送3/8块时提前结束升级(请求第9块，固件只有8块)，升级未完成，请重新升级!",
     kInfoTick + 4 + 5 * kTicksPerSecond - 1, {0, 1}},
    {"block_zero_before_every_block", [] { return Asks().Range(1, 3).AskBlockZero(); }, Outcome::EndedEarly,
     "飞控在已发送3/8块时提前结束升级(请求第0块)，升级未完成，请重新升级!", kInfoTick + 4 + 5 * kTicksPerSecond - 1,
     {0, 1}},
    // The same request past the image every second: still 5 s from the first.
    {"past_the_end_asked_every_second", [] { return Asks().Range(1, 3).Every(kTicksPerSecond).Ask(kPastTheEnd, 20); },
     Outcome::EndedEarly, "飞控在已发送3/8块时提前结束升级(请求第9块，固件只有8块)，升级未完成，请重新升级!",
     kInfoTick + 3 + kTicksPerSecond + 5 * kTicksPerSecond - 1, {0, 5}},
};

class ProgressTest : public ControllerTest, public ::testing::WithParamInterface<std::tuple<ProgressCase, ReplyMode>> {
protected:
    // One frame from the board: delivered byte by byte; in reply-driven mode the parse its
    // bytes posted runs before the next tick, as the owner's event loop would run it.
    void Deliver(const Bytes& bytes) {
        bool posted = false;
        for (std::uint8_t b : bytes) posted = ctl.OnSerialRxChar(b) || posted;
        if (posted) ctl.OnPostedParse();
    }
};

TEST_P(ProgressTest, EndsAsTheBoardsRequestsSay) {
    const auto& [c, mode] = GetParam();
    Ready(kBlocks * iap::BLOCK_SIZE - 100);
    RunToSending();
    ctl.SetReplyMode(mode);
    journal.Take();
    const Asks asks = c.board();
    Lines lines;
    int ended = 0;
    while (ctl.UpgradeActive()) {
        ASSERT_LE(nextTick, asks.Last() + upgrade::DATA_TIMEOUT_TICKS + 1) << "still running";
        const auto [first, last] = asks.schedule.equal_range(nextTick);
        for (auto it = first; it != last; ++it) Deliver(it->second);
        const Lines tick = Tick();
        lines.insert(lines.end(), tick.begin(), tick.end());
        ended = nextTick - 1;
    }
    EXPECT_EQ(ctl.outcome, c.outcome);
    if (c.endTick) {
        EXPECT_EQ(ended, c.endTick);
    }
    const upgrade::LineDamage damage = ctl.Damage();
    EXPECT_EQ(damage.reaskedBlocks, c.damage.reaskedBlocks);
    EXPECT_EQ(damage.droppedFrames, c.damage.droppedFrames);
    const bool suspect = c.damage.reaskedBlocks + c.damage.droppedFrames > 0;
    EXPECT_EQ(damage.Suspect(), suspect);
    EXPECT_EQ(view.endings, 1);

    const auto box = std::find(lines.begin(), lines.end(), "box 升级成功!");
    if (c.outcome == Outcome::Succeeded) {
        ASSERT_NE(box, lines.end());
        EXPECT_EQ(ctl.BlocksSent(), kBlocks);
        // The damage the line did, when it did any, right before the box; the buttons after it.
        const std::string damageLine = "log 串口线路有数据损坏：飞控重新请求" + std::to_string(c.damage.reaskedBlocks) +
                                       "次，损坏的帧" + std::to_string(c.damage.droppedFrames) +
                                       "个；本协议的8位校验可能漏检损坏的数据，飞控重要时请在更好的线路上重新升级!";
        const bool damageSaid = box != lines.begin() && *(box - 1) == damageLine;
        EXPECT_EQ(damageSaid, suspect) << testing::PrintToString(lines);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("数据损坏") != std::string::npos; }),
                  suspect ? 1 : 0);
        Lines after(box + 1, lines.end());
        if (!after.empty() && after.back() == "timer stop") after.pop_back();  // reply-driven: the tick after
        EXPECT_EQ(after, kEndLines);
        return;
    }
    EXPECT_EQ(box, lines.end());
    EXPECT_EQ(ctl.failureText, c.text);
    const auto log = std::find(lines.begin(), lines.end(), "log " + c.text);
    ASSERT_NE(log, lines.end());
    EXPECT_EQ(Lines(log + 1, log + 4), kEndLines);
    if (c.outcome == Outcome::LineUnreliable) {
        // The bar stands at the block the text names.
        const auto pos = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) { return l.rfind("pos ", 0) == 0; });
        ASSERT_NE(pos, lines.rend());
        EXPECT_EQ(*pos, "pos " + std::to_string(ctl.LastRequest() + 2));
    }
}

INSTANTIATE_TEST_SUITE_P(Controller, ProgressTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(ReplyMode::Paced, ReplyMode::ReplyDriven)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == ReplyMode::Paced ? "_paced" : "_reply_driven");
                         });

// A network link that stalled delivers the board's requests of the stall at once: the repeats
// among them came sooner than any board could answer the block sent for the first, and are no
// damage. Each is still answered (reply-driven mode) and shown; one that comes a tick later is
// damage.
TEST_F(ControllerTest, RepeatsThatArriveTogetherWithTheRequestTheyRepeatAreNoDamage) {
    Ready(8 * iap::BLOCK_SIZE);
    RunToSending();
    ctl.SetReplyMode(ReplyMode::ReplyDriven);
    auto deliver = [&](const Bytes& bytes) {
        bool posted = false;
        for (std::uint8_t b : bytes) posted = ctl.OnSerialRxChar(b) || posted;
        if (posted) ctl.OnPostedParse();
        Tick();
    };
    deliver(BlockRequest(1));
    Bytes burst;
    for (int i = 0; i < 6; ++i) {
        const Bytes request = BlockRequest(2);
        burst.insert(burst.end(), request.begin(), request.end());
    }
    deliver(burst);
    EXPECT_EQ(ctl.Damage().reaskedBlocks, 0);
    EXPECT_EQ(ctl.RepeatedRequests(), 5);
    EXPECT_EQ(std::count(port.sent.begin(), port.sent.end(), DataWire(image, 2)), 6);
    deliver(BlockRequest(2));  // on its own: the board refused what it got
    EXPECT_EQ(ctl.Damage().reaskedBlocks, 1);
}

// The port is told the controller's mode from its start on, and each change: what a write's
// purge may drop depends on it.
TEST(ControllerPort, IsToldTheReplyModeAtTheStartAndAtEachChange) {
    Journal journal;
    FakePort port{journal};
    FakeView view{journal};
    upgrade::UpgradeController controller{port, view};
    EXPECT_EQ(port.replyMode, ReplyMode::ReplyDriven);
    controller.SetReplyMode(ReplyMode::Paced);
    EXPECT_EQ(port.replyMode, ReplyMode::Paced);
    controller.SetReplyMode(ReplyMode::ReplyDriven);
    EXPECT_EQ(port.replyMode, ReplyMode::ReplyDriven);
}

// A second upgrade counts afresh: after a whole one, a request past the image after three of
// its blocks is an early end again, not a success, and the first one's damage is forgotten.
TEST_F(ControllerTest, ASecondUpgradeCountsItsOwnBlocksRepeatsAndDamage) {
    Ready(kBlocks * iap::BLOCK_SIZE);
    RunToSending();
    for (int n : {1, 1, 2, 3, 4, 5, 6, 7, 8, 9}) {
        Feed(BlockRequest(n));
        Tick();
    }
    Feed(Bytes{0xAA, 0x55, 0x07, 0x00, 0xC1, 0x01, 0x00, 0x00, 0xFF});  // a damaged frame, after the end
    Tick();
    ASSERT_EQ(ctl.outcome, Outcome::Succeeded);
    ASSERT_TRUE(ctl.Damage().Suspect());

    RunToSending();
    EXPECT_EQ(ctl.BlocksSent(), 0);
    EXPECT_EQ(ctl.RepeatedRequests(), 0);
    EXPECT_FALSE(ctl.Damage().Suspect());
    EXPECT_EQ(ctl.EarlyEndRequest(), -1);
    for (int n : {1, 2, 3, 9}) {
        Feed(BlockRequest(n));
        Tick();
    }
    TickThrough(nextTick + 5 * kTicksPerSecond);
    EXPECT_EQ(ctl.outcome, Outcome::EndedEarly);
    EXPECT_EQ(ctl.BlocksSent(), 3);
    EXPECT_EQ(ctl.Damage().reaskedBlocks, 0);
    EXPECT_EQ(ctl.Damage().droppedFrames, 1);  // the request past the image
}

}  // namespace
}  // namespace ctltest
