// Progress as the board asks: blocks in any order go on as long as new ones come; what ends an
// upgrade that cannot make progress is time without a new block; a request past the image
// before every block went out ends it early when nothing follows; a success on a line that
// damaged anything says so. Every case runs in both reply modes.
#include <functional>
#include <map>
#include <tuple>

#include "controller_fakes.h"

namespace ctltest {
namespace {

using upgrade::NEW_BLOCK_TIMEOUT_TICKS;
using upgrade::INFO_TIMEOUT_TICKS;
using upgrade::EARLY_END_TICKS;
using upgrade::Outcome;
using upgrade::ReplyMode;

constexpr int kBlocks = 8;
constexpr int kInfoTick = 14;  // RunToSending: the information is asked for at tick 14

// What the board asks for, at which tick: 0 is the firmware information, anything else a block
// number (also outside 1 .. N).
using Schedule = std::multimap<int, Bytes>;

// Builds a board's requests from the tick after the information on.
class Asks {
public:
    // `what` `times` times, one request every `every` ticks.
    Asks& Ask(int what, int times = 1) {
        for (int i = 0; i < times; ++i) {
            at += every;
            schedule.emplace(at, what ? BlockRequest(what) : InfoRequest());
        }
        return *this;
    }
    // A request for block 0 (Ask(0) is the information).
    Asks& AskBlockZero() {
        at += every;
        schedule.emplace(at, BlockRequest(0));
        return *this;
    }
    Asks& Each(std::initializer_list<int> blocks) {
        for (int n : blocks) Ask(n);
        return *this;
    }
    Asks& Every(int ticks) {
        every = ticks;
        return *this;
    }
    int Last() const { return at; }

    Schedule schedule;
    int at = kInfoTick;
    int every = 1;
};

struct ProgressCase {
    const char* name;
    std::function<Asks()> board;
    Outcome outcome;
    // The log line that ends it (failures), checked whole; "" for a success.
    std::function<std::string()> text;
    // The tick at whose end the upgrade has ended; 0: not checked.
    std::function<int()> endTick;
    upgrade::LineDamage damage;
};
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

std::string None() { return ""; }
int Unchecked() { return 0; }

// Requests that each bring a new block, `pace` ticks apart, in `order`, then the one past the end.
Asks InOrder(std::initializer_list<int> order, int pace) {
    Asks a;
    a.Every(pace).Each(order);
    return a.Every(pace).Ask(kBlocks + 1);
}

// Just within the limit: the slowest steady board that is never cut. Eight blocks at this pace
// take longer than the data time-out, which an order-based rule would have cut.
int SlowPace() { return NEW_BLOCK_TIMEOUT_TICKS - 1; }
static_assert(kBlocks * (NEW_BLOCK_TIMEOUT_TICKS - 1) > upgrade::DATA_TIMEOUT_TICKS);

std::string Seconds(int ticks) { return std::to_string(ticks * upgrade::TICK_PERIOD_MS / 1000); }

const ProgressCase kCases[] = {
    {"ascending_at_a_slow_steady_pace", [] { return InOrder({1, 2, 3, 4, 5, 6, 7, 8}, SlowPace()); },
     Outcome::Succeeded, None, [] { return kInfoTick + 9 * SlowPace(); }, {0, 0}},
    {"descending", [] { return InOrder({8, 7, 6, 5, 4, 3, 2, 1}, SlowPace()); }, Outcome::Succeeded, None,
     Unchecked, {0, 0}},
    {"the_last_block_first", [] { return InOrder({8, 1, 2, 3, 4, 5, 6, 7}, SlowPace()); }, Outcome::Succeeded, None,
     Unchecked, {0, 0}},
    {"interleaved", [] { return InOrder({1, 5, 2, 6, 3, 7, 4, 8}, SlowPace()); }, Outcome::Succeeded, None,
     Unchecked, {0, 0}},
    // Old blocks between the new ones never end an upgrade that keeps advancing.
    {"back_and_forth_while_advancing",
     [] {
         Asks a;
         a.Every(NEW_BLOCK_TIMEOUT_TICKS / 3);
         for (int n = 1; n <= kBlocks; ++n) a.Ask(n).Ask(1);
         return a.Ask(kBlocks + 1);
     },
     Outcome::Succeeded, None, Unchecked, {kBlocks, 0}},
    // One block damaged on the line two hundred times in a row (ten seconds), then taken.
    {"one_block_asked_two_hundred_times_then_on",
     [] { return Asks().Ask(1).Ask(2, 200).Each({3, 4, 5, 6, 7, 8, 9}); }, Outcome::Succeeded, None,
     [] { return kInfoTick + 208; }, {199, 0}},
    // The information asked for again and again, then the blocks.
    {"information_asked_again_for_a_while_then_blocks",
     [] { return Asks().Every(10).Ask(0, INFO_TIMEOUT_TICKS / 10 - 1).Every(1).Each({1, 2, 3, 4, 5, 6, 7, 8, 9}); },
     Outcome::Succeeded, None, Unchecked, {INFO_TIMEOUT_TICKS / 10 - 1, 0}},
    // One block asked for every half second and never anything new: the first request once
    // the limit has passed ends it, unanswered.
    {"one_block_asked_again_past_the_limit", [] { return Asks().Ask(1).Every(10).Ask(2, 1000); },
     Outcome::LineUnreliable,
     [] {
         const std::string times = std::to_string(NEW_BLOCK_TIMEOUT_TICKS / 10 + 1);
         return "串口线路丢失数据，飞控反复请求第2块(连续" + times + "次)，升级停在第2块，升级失败，请检查数据线、接头、线长和干扰!";
     },
     [] { return kInfoTick + 11 + NEW_BLOCK_TIMEOUT_TICKS; }, {NEW_BLOCK_TIMEOUT_TICKS / 10, 0}},
    // Blocks 1 and 2 in turn, never twice in a row and never further.
    {"back_and_forth_without_progress",
     [] {
         Asks a;
         a.Every(4);
         for (int i = 0; i < 1000; ++i) a.Ask(1 + i % 2);
         return a;
     },
     Outcome::LineUnreliable,
     [] {
         return "飞控" + Seconds(NEW_BLOCK_TIMEOUT_TICKS) +
                "秒内没有请求新的数据块，升级停在第" + std::to_string((NEW_BLOCK_TIMEOUT_TICKS / 4 + 1) % 2 + 1) +
                "块，升级失败，请检查数据线、接头、线长和干扰!";
     },
     [] { return kInfoTick + 8 + NEW_BLOCK_TIMEOUT_TICKS; }, {NEW_BLOCK_TIMEOUT_TICKS / 4, 0}},
    {"information_asked_again_past_the_limit", [] { return Asks().Every(10).Ask(0, 1000); },
     Outcome::LineUnreliable,
     [] {
         const std::string times = std::to_string(INFO_TIMEOUT_TICKS / 10 + 1);
         return "串口线路丢失数据，飞控反复请求固件信息(连续" + times + "次)，升级停在固件信息，升级失败，请检查数据线、接头、线长和干扰!";
     },
     [] { return kInfoTick + INFO_TIMEOUT_TICKS; }, {INFO_TIMEOUT_TICKS / 10, 0}},
    // A request past the image after three of eight blocks, and nothing more.
    {"past_the_end_before_every_block", [] { return Asks().Each({1, 2, 3, 9}); }, Outcome::EndedEarly,
     [] { return std::string("飞控在已发送3/8块时提前结束升级，升级未完成，请重新升级!"); },
     [] { return kInfoTick + 4 + EARLY_END_TICKS - 1; }, {0, 1}},
    {"block_zero_before_every_block", [] { return Asks().Each({1, 2, 3}).AskBlockZero(); },
     Outcome::EndedEarly, [] { return std::string("飞控在已发送3/8块时提前结束升级，升级未完成，请重新升级!"); },
     Unchecked, {0, 1}},
    // The same request damaged: the board asks for block 4 again after its own time-out.
    {"past_the_end_then_asked_again", [] { return Asks().Each({1, 2, 3, 9}).Every(EARLY_END_TICKS - 1).Ask(4).Every(1).Each({5, 6, 7, 8, 9}); },
     Outcome::Succeeded, None, Unchecked, {0, 1}},
};

class ProgressTest : public ControllerTest, public ::testing::WithParamInterface<std::tuple<ProgressCase, ReplyMode>> {
protected:
    // One request from the board: delivered byte by byte; in reply-driven mode the parse its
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
        ASSERT_LE(nextTick, asks.Last() + upgrade::DATA_TIMEOUT_TICKS) << "still running";
        const auto [first, last] = asks.schedule.equal_range(nextTick);
        for (auto it = first; it != last; ++it) Deliver(it->second);
        const Lines tick = Tick();
        lines.insert(lines.end(), tick.begin(), tick.end());
        ended = nextTick - 1;
    }
    EXPECT_EQ(ctl.outcome, c.outcome);
    if (const int expected = c.endTick()) {
        EXPECT_EQ(ended, expected);
    }
    const upgrade::LineDamage damage = ctl.Damage();
    EXPECT_EQ(damage.reaskedBlocks, c.damage.reaskedBlocks);
    EXPECT_EQ(damage.droppedFrames, c.damage.droppedFrames);

    const auto box = std::find(lines.begin(), lines.end(), "box 升级成功!");
    if (c.outcome == Outcome::Succeeded) {
        ASSERT_NE(box, lines.end());
        EXPECT_EQ(ctl.BlocksSent(), kBlocks);
        // After the box: the damage the line did, when it did any, then the buttons.
        Lines after(box + 1, lines.end());
        if (!after.empty() && after.back() == "timer stop") after.pop_back();  // reply-driven: the tick after
        Lines expected = kEndLines;
        if (damage.Suspect()) {
            expected.insert(expected.begin(), "log 串口线路有数据损坏：飞控重新请求" + std::to_string(damage.reaskedBlocks) +
                                                  "次，损坏的帧" + std::to_string(damage.droppedFrames) +
                                                  "个；本协议的8位校验可能漏检损坏的数据，飞控重要时请在更好的线路上重新升级!");
        }
        EXPECT_EQ(after, expected);
        return;
    }
    EXPECT_EQ(box, lines.end());
    EXPECT_EQ(ctl.failureText, c.text());
    const auto log = std::find(lines.begin(), lines.end(), "log " + c.text());
    ASSERT_NE(log, lines.end());
    EXPECT_EQ(Lines(log + 1, log + 4), kEndLines);
    if (c.outcome == Outcome::LineUnreliable && ctl.LastRequest() > 0) {
        // The bar stands where the text says the upgrade stopped.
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

}  // namespace
}  // namespace ctltest
