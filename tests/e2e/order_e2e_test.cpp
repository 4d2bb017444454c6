// Boot loaders that ask as they please, against brenvik-flash in a process of its own, in both
// reply modes: blocks in any order — again in a verify pass, from block 1 after a restart, old
// ones between new ones — are flashed whole and are no damage; a block asked for again and again
// is no reason to stop but is reported as damage; a single repeat after a long silence goes on;
// a request past the image before every block went out ends the upgrade within seconds as an
// early end; a block asked for again and again for the stuck limit ends it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "process.h"
#include "scripted_board.h"
#include "upgrade_controller.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScriptedBoard;

namespace {

constexpr int kBlocks = 12;
constexpr auto kPace = 20ms;

struct ReplyMode {
    const char* name;
    const char* option;  // empty: the default
};

class OrderE2E : public testing::TestWithParam<ReplyMode> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brenvik-order-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        image = (dir / "image.selk").string();
        std::mt19937 rng(11);
        std::ofstream out(image, std::ios::binary);
        for (int i = 0; i < kBlocks * 512 - 200; ++i) {
            const char c = static_cast<char>(rng());
            out.put(c);
            bytes.push_back(static_cast<std::uint8_t>(c));
        }
    }
    void TearDown() override { fs::remove_all(dir); }

    struct Run {
        int status;
        std::string out, err;
    };
    Run Flash(const ScriptedBoard& board, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {BRENVIK_FLASH, "--no-log-file", "--json", "--port", board.Path()};
        if (*GetParam().option) args.push_back(GetParam().option);
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(image);
        e2e::Process flash(args);
        const int status = flash.Wait(90s);
        return {status, flash.AllOut(), flash.Err()};
    }

    fs::path dir;
    std::string image;
    std::vector<std::uint8_t> bytes;
};

std::vector<int> Range(int from, int to) {
    std::vector<int> out;
    for (int n = from; from <= to ? n <= to : n >= to; n += from <= to ? 1 : -1) out.push_back(n);
    return out;
}
std::vector<int> Then(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Any order, then the request past the image: flashed whole, and a board that re-reads on a
// line that damaged nothing is not suspect.
TEST_P(OrderE2E, BlocksInAnyOrderAreFlashedWhole) {
    const std::vector<std::vector<int>> orders = {
        Then(Then({kBlocks}, Range(1, kBlocks - 1)), {kBlocks + 1}),  // the last block first
        Then(Range(kBlocks, 1), {kBlocks + 1}),                       // backwards
        {1, 7, 2, 8, 3, 9, 4, 10, 5, 11, 6, 12, 13},                  // interleaved
        Then(Then(Range(1, kBlocks), Range(1, kBlocks)), {kBlocks + 1}),      // a verify pass
        Then(Then(Range(1, kBlocks - 2), Range(1, kBlocks)), {kBlocks + 1}),  // a restart near the end
        {1, 2, 1, 3, 2, 4, 3, 5, 4, 6, 5, 7, 6, 8, 7, 9, 8, 10, 9, 11, 10, 12, 11, 13},  // old between new
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(testing::PrintToString(order));
        ScriptedBoard board(ScriptedBoard::Asking(order, kPace));
        const Run run = Flash(board);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(board.Image(), bytes);
        EXPECT_NE(run.out.find("\"line_damage\":{\"reasked_blocks\":0,\"dropped_frames\":0,\"suspect\":false}"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    }
}

// Block 2 asked for sixty times in a row, as a board whose line damages it each time would:
// the upgrade goes on and succeeds, says that the line damaged data, and with --strict-line
// ends with status 10.
TEST_P(OrderE2E, ABlockAskedAgainAndAgainGoesOnAndIsReportedAsDamage) {
    const std::vector<int> order = Then(Then({1}, std::vector<int>(60, 2)), Range(3, kBlocks + 1));
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "--strict-line" : "default");
        ScriptedBoard board(ScriptedBoard::Asking(order, kPace));
        const Run run = Flash(board, strict ? std::vector<std::string>{"--strict-line"} : std::vector<std::string>{});
        EXPECT_EQ(run.status, strict ? 10 : 0) << run.out << run.err;
        EXPECT_EQ(board.Image(), bytes);
        EXPECT_NE(run.out.find("\"line_damage\":{\"reasked_blocks\":59,\"dropped_frames\":0,\"suspect\":true}"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("串口线路有数据损坏：飞控重新请求59次"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("warning: the line damaged data during this upgrade (59 requests for the block just "
                               "sent, 0 damaged frames dropped)"),
                  std::string::npos)
            << run.err;
    }
    // One board without --json, as a production script runs it: the same status 10.
    ScriptedBoard board(ScriptedBoard::Asking(order, kPace));
    std::vector<std::string> args = {BRENVIK_FLASH, "--no-log-file", "--strict-line", "--port", board.Path()};
    if (*GetParam().option) args.push_back(GetParam().option);
    args.push_back(image);
    e2e::Process flash(args);
    EXPECT_EQ(flash.Wait(90s), 10) << flash.AllOut() << flash.Err();
    EXPECT_NE(flash.Err().find("warning: the line damaged data"), std::string::npos) << flash.Err();
}

// A board silent for longer than the stuck limit's half after block 3, that then asks for block
// 3 once more: one request after a silence is no board that keeps asking; the upgrade goes on.
TEST(SilenceE2E, OneRepeatAfterASilenceGoesOn) {
    char tmpl[] = "/tmp/brenvik-order-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const std::string image = (dir / "image.selk").string();
    std::ofstream(image, std::ios::binary) << std::string(6 * 512, '\x3c');
    std::vector<ScriptedBoard::Step> steps = ScriptedBoard::Asking({1, 2, 3}, 20ms);
    steps.push_back({3, 35s});
    for (int n = 4; n <= 7; ++n) steps.push_back({n, 20ms});
    ScriptedBoard board(steps);
    e2e::Process flash({BRENVIK_FLASH, "--no-log-file", "--json", "--port", board.Path(), image});
    const int status = flash.Wait(90s);
    const std::string out = flash.AllOut(), err = flash.Err();
    fs::remove_all(dir);
    EXPECT_EQ(status, 0) << out << err;
    EXPECT_EQ(board.Image(), std::vector<std::uint8_t>(6 * 512, 0x3c));
    EXPECT_NE(out.find("\"what\":\"block 3\",\"repeats\":1,\"in_a_row\":2}"), std::string::npos) << out;
    EXPECT_NE(out.find("\"line_damage\":{\"reasked_blocks\":1,\"dropped_frames\":0,\"suspect\":true}"), std::string::npos)
        << out;
}

// A request past the image before every block went out, then nothing: an early end within
// seconds, status 9, with the blocks sent named; the board keeps what it got.
TEST_P(OrderE2E, ARequestPastTheImageBeforeTheEndEndsTheUpgradeEarly) {
    struct Case {
        const char* name;
        std::vector<int> order;
        const char* says;
        const char* hint;
    } cases[] = {
        {"a block skipped", Then(Then({1, 2}, Range(4, kBlocks)), {kBlocks + 1}),
         "飞控在已发送11/12块时提前结束升级(请求第13块，固件只有12块)，升级未完成，请重新升级!", "asked past the last block"},
        {"block 0 after three", {1, 2, 3, 0}, "飞控在已发送3/12块时提前结束升级(请求第0块)，升级未完成，请重新升级!",
         "asked for block 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBoard board(ScriptedBoard::Asking(c.order, kPace));
        const Run run = Flash(board);
        EXPECT_EQ(run.status, 9) << run.out << run.err;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("\"outcome\":\"ended early\",\"status\":9"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(std::string("the flight controller ") + c.hint + " before it had been sent every block"),
                  std::string::npos)
            << run.err;
        // Not the data time-out's end, nor its words.
        EXPECT_EQ(run.out.find("did not answer"), std::string::npos) << run.out;
    }
}

// A board that asks for block 2 again and again, as it does when the line damages it every
// time, far more often than any count of requests would allow: the upgrade ends once it has
// asked for nothing else for the stuck limit's time, status 8, with the text and hint that say
// so and the repeats reported as they happened. (Both reply modes judge repeats alike: the
// controller's tests run every case in both.)
TEST(NoProgressE2E, ABlockAskedForeverEndsTheUpgradeAfterTheLimit) {
    char tmpl[] = "/tmp/brenvik-order-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const std::string image = (dir / "image.selk").string();
    std::ofstream(image, std::ios::binary) << std::string(4 * 512, '\x5a');
    std::vector<int> asks = {1};
    // Far longer than the limit at this pace.
    asks.resize(static_cast<std::size_t>(2 * upgrade::STUCK_TICKS * upgrade::TICK_PERIOD_MS / 20), 2);
    ScriptedBoard board(ScriptedBoard::Asking(asks, 20ms));
    e2e::Process flash({BRENVIK_FLASH, "--no-log-file", "--json", "--port", board.Path(), image});
    const int status = flash.Wait(std::chrono::milliseconds(upgrade::STUCK_TICKS * upgrade::TICK_PERIOD_MS) + 60s);
    const std::string out = flash.AllOut(), err = flash.Err();
    fs::remove_all(dir);
    EXPECT_EQ(status, 8) << out << err;
    std::smatch stuck;
    ASSERT_TRUE(std::regex_search(
        out, stuck, std::regex("飞控连续" + std::to_string(upgrade::STUCK_TICKS * upgrade::TICK_PERIOD_MS / 1000) +
                               "秒反复请求第2块\\(共([0-9]+)次\\)，没有接受发给它的数据，已发送2/4块，升级失败，请检查数据线、接头、线长和干扰!")))
        << out;
    EXPECT_GT(std::stoi(stuck[1]), 100) << out;
    EXPECT_NE(out.find("\"what\":\"block 2\",\"repeats\":"), std::string::npos) << out;
    EXPECT_NE(out.find("\"in_a_row\":" + stuck[1].str() + "}"), std::string::npos) << out;
    EXPECT_NE(out.find("\"outcome\":\"line loses data\",\"status\":8"), std::string::npos) << out;
    EXPECT_NE(out.find("\"blocks\":2,"), std::string::npos) << out;  // the blocks sent: up to the one it stopped at
    EXPECT_NE(err.find("loses or garbles data"), std::string::npos) << err;  // the hint
}

INSTANTIATE_TEST_SUITE_P(Modes, OrderE2E,
                         testing::Values(ReplyMode{"ReplyDriven", ""}, ReplyMode{"Paced", "--paced"}),
                         [](const testing::TestParamInfo<ReplyMode>& info) { return std::string(info.param.name); });

}  // namespace
