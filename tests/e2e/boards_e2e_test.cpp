// Several boards in one brenvik-flash run, and the station that flashes each board plugged in:
// brenvik-flash against several brenvik-sim processes, each on a pseudo-terminal of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<char>;

// The value of "key" in one JSON Lines object as written by brenvik-flash (flat objects,
// strings without escaped quotes in the fields read here).
std::string Field(const std::string& line, const std::string& key) {
    const std::string tag = "\"" + key + "\":";
    const std::size_t at = line.find(tag);
    if (at == std::string::npos) return {};
    std::size_t start = at + tag.size();
    if (line[start] == '"') {
        const std::size_t end = line.find('"', start + 1);
        return line.substr(start + 1, end - start - 1);
    }
    const std::size_t end = line.find_first_of(",}", start);
    return line.substr(start, end - start);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

// Every "ended" event by port.
std::map<std::string, std::string> Ended(const std::string& json) {
    std::map<std::string, std::string> ended;
    for (const std::string& line : Lines(json)) {
        if (Field(line, "event") == "ended") ended[Field(line, "port")] = line;
    }
    return ended;
}

class BoardsE2E : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brenvik-boards-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        image = (dir / "fw.selk").string();
        std::mt19937 rng(7);
        std::ofstream out(image, std::ios::binary);
        for (int i = 0; i < 40 * 512 + 77; ++i) out.put(static_cast<char>(rng()));
    }
    void TearDown() override {
        sims.clear();
        fs::remove_all(dir);
    }

    // A simulated board linked at dir/<name>; its image is saved to dir/<name>.bin.
    std::string Board(const std::string& name, std::vector<std::string> extra = {}, bool once = true,
                      int flashMs = 0) {
        std::vector<std::string> argv = {BRENVIK_SIM, "--flash-ms", std::to_string(flashMs), "--link",
                                         (dir / name).string(), "--save", Saved(name)};
        if (once) argv.push_back("--once");
        argv.insert(argv.end(), extra.begin(), extra.end());
        sims[name] = std::make_unique<e2e::Process>(argv);
        EXPECT_FALSE(sims[name]->ReadLine(10s).empty()) << sims[name]->Err();
        return (dir / name).string();
    }
    std::string Saved(const std::string& name) const { return (dir / (name + ".bin")).string(); }
    static Bytes Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    fs::path dir;
    std::string image;
    std::map<std::string, std::unique_ptr<e2e::Process>> sims;
};

// Three good boards and a silent one: the good ones finish as if alone, byte-identical, and
// the run's status is the silent one's.
TEST_F(BoardsE2E, GoodBoardsFinishAsIfAloneBesideASilentOne) {
    std::vector<std::string> args = {BRENVIK_FLASH, "--json"};
    for (const char* name : {"a", "b", "c"}) args.insert(args.end(), {"--port", Board(name)});
    args.insert(args.end(), {"--port", Board("silent", {"--silent"})});
    args.push_back(image);
    e2e::Process flash(args);
    EXPECT_EQ(flash.Wait(120s), 5) << flash.AllOut() << flash.Err();

    const auto ended = Ended(flash.AllOut());
    ASSERT_EQ(ended.size(), 4u) << flash.AllOut();
    for (const char* name : {"a", "b", "c"}) {
        SCOPED_TRACE(name);
        const std::string& line = ended.at((dir / name).string());
        EXPECT_EQ(Field(line, "outcome"), "flashed");
        EXPECT_EQ(Field(line, "status"), "0");
        EXPECT_LT(std::stod(Field(line, "seconds")), 20.0);  // long before the silent one gives up
        EXPECT_EQ(sims[name]->Wait(30s), 0);
        EXPECT_EQ(Read(Saved(name)), Read(image));
    }
    const std::string& silent = ended.at((dir / "silent").string());
    EXPECT_EQ(Field(silent, "outcome"), "no response");
    EXPECT_EQ(Field(silent, "status"), "5");
    // Every line is one JSON object with its event and its port.
    for (const std::string& line : Lines(flash.AllOut())) {
        EXPECT_EQ(line.front(), '{') << line;
        EXPECT_EQ(line.back(), '}') << line;
        EXPECT_FALSE(Field(line, "port").empty()) << line;
    }
}

// A board that reports a failure and one that is unplugged half-way, among good ones: each
// ends its own way, and the status is the most serious (the device's failure, 6).
TEST_F(BoardsE2E, FailingAndVanishingBoardsAmongGoodOnes) {
    const std::string good = Board("good");
    const std::string failing = Board("failing", {"--fail", "1@5"});
    const std::string unplugged = Board("unplugged", {}, true, 100);
    e2e::Process flash({BRENVIK_FLASH, "--port", good, "--port", failing, "--port", unplugged, image});
    const auto started = std::chrono::steady_clock::now();
    while (flash.AllOut().find(unplugged + ": IAP_ONUPDATE:3") == std::string::npos &&
           std::chrono::steady_clock::now() - started < 60s) {
        flash.Wait(50ms);
    }
    sims["unplugged"]->Signal(SIGKILL);
    EXPECT_EQ(flash.Wait(120s), 6) << flash.AllOut() << flash.Err();
    const std::string out = flash.AllOut();
    // Not a terminal: every line names its board.
    EXPECT_NE(out.find(failing + ": flash烧写失败,固件升级已停止!"), std::string::npos) << out;
    EXPECT_NE(out.find(unplugged + ": 串口已断开，升级失败，请检查端口连接情况!"), std::string::npos) << out;
    EXPECT_NE(out.find(good + ": flashed 41 blocks"), std::string::npos) << out;
    // The table at the end.
    EXPECT_NE(out.find("device failure"), std::string::npos) << out;
    EXPECT_NE(out.find("port disappeared"), std::string::npos) << out;
    EXPECT_EQ(sims["good"]->Wait(30s), 0);
    EXPECT_EQ(Read(Saved("good")), Read(image));
}

// The station: a board present at the start is left alone, each new one is flashed once, a
// board that stays plugged is not flashed again, one plugged in again is flashed again.
TEST_F(BoardsE2E, StationFlashesEachBoardPluggedIn) {
    Board("board0", {}, false);  // already there
    e2e::Process station({BRENVIK_FLASH, "--watch", "--watch-glob", (dir / "board*").string(), "--count", "3",
                          "--json", image});
    std::this_thread::sleep_for(500ms);  // the station has looked once
    auto endedCount = [&](const std::string& port) {
        int n = 0;
        for (const std::string& line : Lines(station.AllOut()))
            if (Field(line, "event") == "ended" && Field(line, "port") == port) ++n;
        return n;
    };
    auto waitEnded = [&](const std::string& port, int n) {
        const auto start = std::chrono::steady_clock::now();
        while (endedCount(port) < n && std::chrono::steady_clock::now() - start < 60s) station.Wait(50ms);
        return endedCount(port) >= n;
    };

    const std::string b1 = Board("board1", {}, false);  // stays plugged after its upgrade
    ASSERT_TRUE(waitEnded(b1, 1)) << station.AllOut() << station.Err();
    const std::string b2 = Board("board2");
    ASSERT_TRUE(waitEnded(b2, 1)) << station.AllOut();
    EXPECT_EQ(sims["board2"]->Wait(30s), 0);  // --once: it ends, its link goes
    std::this_thread::sleep_for(600ms);      // the station sees it gone
    Board("board2");                         // plugged in again
    EXPECT_EQ(station.Wait(60s), 0) << station.AllOut() << station.Err();  // --count 3 reached

    EXPECT_EQ(endedCount(b1), 1);
    EXPECT_EQ(endedCount(b2), 2);
    EXPECT_EQ(endedCount((dir / "board0").string()), 0);
    EXPECT_EQ(Read(Saved("board2")), Read(image));
    EXPECT_EQ(Read(Saved("board1")), Read(image));
}

}  // namespace
