// Several boards in one brenvik-flash run, and the station that flashes each board plugged in:
// brenvik-flash against several brenvik-sim processes, each on a pseudo-terminal of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

// What /proc says of a running process: its address space, threads and open descriptors.
struct ProcessUse {
    long vmSizeKiB = -1;
    int threads = -1;
    int fds = -1;
};

ProcessUse UseOf(pid_t pid) {
    ProcessUse use;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) use.vmSizeKiB = std::stol(line.substr(7));
        if (line.rfind("Threads:", 0) == 0) use.threads = std::stoi(line.substr(8));
    }
    std::error_code ec;
    use.fds = static_cast<int>(std::distance(fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec),
                                             fs::directory_iterator()));
    return use;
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
    // Every line is one JSON object with its event, and a board's with its port; the run's own
    // records come first and last.
    const std::vector<std::string> lines = Lines(flash.AllOut());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(Field(lines.front(), "event"), "run_start") << lines.front();
    EXPECT_EQ(Field(lines.back(), "event"), "run_end") << lines.back();
    EXPECT_EQ(Field(lines.back(), "status"), "5") << lines.back();
    for (const std::string& line : lines) {
        EXPECT_EQ(line.front(), '{') << line;
        EXPECT_EQ(line.back(), '}') << line;
        const std::string event = Field(line, "event");
        if (event != "run_start" && event != "run_end") {
            EXPECT_FALSE(Field(line, "port").empty()) << line;
        }
    }
}

// A board that reports a failure and one that is unplugged half-way, among good ones: each
// ends its own way, and the status is the most serious (the device's failure, 6).
TEST_F(BoardsE2E, FailingAndVanishingBoardsAmongGoodOnes) {
    const std::string good = Board("good");
    const std::string failing = Board("failing", {"--fail", "1@5"});
    const std::string unplugged = Board("unplugged", {}, true, 100);
    const std::string log = (dir / "boards.log").string();
    e2e::Process flash(
        {BRENVIK_FLASH, "--log-file", log, "--port", good, "--port", failing, "--port", unplugged, image});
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

    // The log file has the session's own lines of each board, in order, as a one-board run
    // writes them: what was flashed where, and how each upgrade ended.
    const Bytes logBytes = Read(log);
    const std::vector<std::string> logLines = Lines(std::string(logBytes.begin(), logBytes.end()));
    auto sessionOf = [&logLines](const std::string& port) {
        std::vector<std::string> found;
        const std::string tag = " " + port + " ";
        for (const std::string& line : logLines) {
            const std::size_t at = line.find(tag);
            if (at == std::string::npos) continue;
            const std::string text = line.substr(at + tag.size());
            for (const char* head : {"firmware chosen", "port opened", "upgrade started", "upgrade ended", "port closed"})
                if (text.rfind(head, 0) == 0) found.push_back(text.substr(0, text.find(" after ")));
        }
        return found;
    };
    const std::string chosen = "firmware chosen: " + image + ", 20557 bytes, 41 blocks, SHA-256 ";
    const struct {
        std::string port;
        std::string ended;
    } boards[] = {
        {good, "upgrade ended: succeeded"},
        {failing, "upgrade ended: failed: the board reported a failure"},
        {unplugged, "upgrade ended: failed: the port disappeared"},
    };
    for (const auto& board : boards) {
        const std::vector<std::string> session = sessionOf(board.port);
        ASSERT_EQ(session.size(), 5u) << board.port << "\n" << std::string(logBytes.begin(), logBytes.end());
        EXPECT_EQ(session[0].substr(0, chosen.size()), chosen);
        EXPECT_EQ(session[1], "port opened at 19200 bit/s");
        EXPECT_EQ(session[2], "upgrade started (reply-driven)");
        EXPECT_EQ(session[3], board.ended);
        EXPECT_EQ(session[4], "port closed");
    }
    EXPECT_NE(std::string(logBytes.begin(), logBytes.end()).find("- session start: brenvik-flash "), std::string::npos);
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

// A jig that stays plugged in, named with --port next to --watch: flashed at the start, then
// board after board on the operator's line with its slot's label; a line while it flashes is
// refused, one for no slot too; --count 3 counts the three boards.
TEST_F(BoardsE2E, AJigPortIsFlashedBoardAfterBoardOnTheOperatorsLine) {
    const std::string jig = Board("jig", {"--boot-delay", "100"}, false, 5);
    e2e::Process station({BRENVIK_FLASH, "--watch", "--watch-glob", (dir / "none*").string(), "--port", jig,
                          "--count", "3", "--json", image},
                         true);
    auto startedCount = [&] {
        int n = 0;
        for (const std::string& line : Lines(station.AllOut()))
            if (Field(line, "event") == "started" && Field(line, "slot") == "1") ++n;
        return n;
    };
    auto flashedCount = [&] {
        int n = 0;
        for (const std::string& line : Lines(station.AllOut()))
            if (Field(line, "event") == "ended" && Field(line, "outcome") == "flashed") ++n;
        return n;
    };
    auto waitFor = [&](const std::function<bool()>& done) {
        const auto start = std::chrono::steady_clock::now();
        while (!done() && std::chrono::steady_clock::now() - start < 60s) station.Wait(50ms);
        return done();
    };
    for (int board = 1; board <= 3; ++board) {
        SCOPED_TRACE("board " + std::to_string(board));
        ASSERT_TRUE(waitFor([&] { return startedCount() == board; })) << station.AllOut() << station.Err();
        if (board == 2) {
            ASSERT_TRUE(station.WriteIn("1\nq\n"));  // while it flashes; no slot q
        }
        ASSERT_TRUE(waitFor([&] { return flashedCount() == board; })) << station.AllOut() << station.Err();
        std::this_thread::sleep_for(300ms);  // the board's new firmware starts after 100 ms
        if (board < 3) {
            ASSERT_TRUE(station.WriteIn("1\n"));
        }
    }
    EXPECT_EQ(station.Wait(30s), 0) << station.AllOut() << station.Err();
    EXPECT_EQ(startedCount(), 3);
    EXPECT_NE(station.Err().find("slot 1 is flashing"), std::string::npos) << station.Err();
    EXPECT_NE(station.Err().find("no slot q"), std::string::npos) << station.Err();
    EXPECT_EQ(Read(Saved("jig")), Read(image));
}

// One board, one port: a port named twice, by the same text, through a link, or through a
// stable name that leads to it, is refused as a wrong argument before any board starts.
TEST_F(BoardsE2E, APortNamedTwiceIsAnArgumentError) {
    const std::string a = Board("a");
    const std::string b = Board("b");
    const std::string device = fs::read_symlink(a).string();  // the pseudo-terminal itself
    fs::create_directories(dir / "by-id");
    const std::string byId = (dir / "by-id/usb-Sim_Board_0001-if00").string();
    fs::create_symlink("../a", byId);
    struct Case {
        std::vector<std::string> ports;
        std::string first, second;  // the two names the message gives
    } cases[] = {
        {{a, a, a}, a, a},
        {{a, device}, a, device},
        {{b, byId, a}, byId, a},
        {{device, b, byId}, device, byId},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {BRENVIK_FLASH, "--json"};
        for (const std::string& port : c.ports) args.insert(args.end(), {"--port", port});
        args.push_back(image);
        e2e::Process flash(args);
        EXPECT_EQ(flash.Wait(30s), 2) << flash.AllOut() << flash.Err();
        EXPECT_NE(flash.Err().find("--port " + c.first + " and --port " + c.second + " name the same port"),
                  std::string::npos)
            << flash.Err();
        // No board started: the run's records say only why.
        const std::vector<std::string> lines = Lines(flash.AllOut());
        ASSERT_EQ(lines.size(), 3u) << flash.AllOut();
        EXPECT_EQ(Field(lines[0], "event"), "run_start");
        EXPECT_EQ(Field(lines[1], "event"), "error");
        EXPECT_NE(lines[1].find("name the same port"), std::string::npos) << lines[1];
        EXPECT_NE(lines[2].find("\"status\":2,\"boards\":[]}"), std::string::npos) << lines[2];
    }
    // Both boards are still waiting, untouched, for one upgrade each.
    e2e::Process flash({BRENVIK_FLASH, "--quiet", "--port", byId, "--port", b, image});
    EXPECT_EQ(flash.Wait(60s), 0) << flash.AllOut() << flash.Err();
    for (const char* name : {"a", "b"}) {
        EXPECT_EQ(sims[name]->Wait(30s), 0) << name;
        EXPECT_EQ(Read(Saved(name)), Read(image)) << name;
    }
}

// The station: a board's port that shows up under a second name, while the board is flashed or
// after it stays plugged in, is the same board: it is neither flashed again nor reported.
TEST_F(BoardsE2E, StationFlashesABoardOnceWhateverItsNames) {
    e2e::Process station({BRENVIK_FLASH, "--watch", "--watch-glob", (dir / "board*").string(), "--count", "2",
                          "--json", image});
    std::this_thread::sleep_for(500ms);  // the station has looked once
    auto events = [&](const std::string& event, const std::string& port) {
        int n = 0;
        for (const std::string& line : Lines(station.AllOut()))
            if (Field(line, "event") == event && Field(line, "port") == port) ++n;
        return n;
    };
    auto waitFor = [&](const std::string& event, const std::string& port) {
        const auto start = std::chrono::steady_clock::now();
        while (events(event, port) == 0 && std::chrono::steady_clock::now() - start < 60s) station.Wait(50ms);
        return events(event, port) > 0;
    };

    const std::string b1 = Board("board1", {}, false, 20);  // stays plugged after its upgrade
    ASSERT_TRUE(waitFor("progress", b1)) << station.AllOut() << station.Err();
    const std::string whileFlashed = (dir / "board1-by-id").string();
    fs::create_symlink("board1", whileFlashed);
    ASSERT_TRUE(waitFor("ended", b1)) << station.AllOut();
    const std::string afterwards = (dir / "board1-by-path").string();
    fs::create_symlink(fs::read_symlink(b1), afterwards);
    std::this_thread::sleep_for(750ms);  // the station has looked at both names
    const std::string b2 = Board("board2");
    EXPECT_EQ(station.Wait(60s), 0) << station.AllOut() << station.Err();  // --count 2 reached

    EXPECT_EQ(events("ended", b1), 1);
    EXPECT_EQ(events("ended", b2), 1);
    for (const std::string& alias : {whileFlashed, afterwards}) {
        EXPECT_EQ(events("started", alias), 0) << alias << "\n" << station.AllOut();
        EXPECT_EQ(events("ended", alias), 0) << alias;
    }
    EXPECT_EQ(Read(Saved("board1")), Read(image));
    EXPECT_EQ(Read(Saved("board2")), Read(image));
}

// A station that runs for days: a board's thread is joined when the board ends, so threads,
// descriptors and address space are the same after a score of boards as after the first few.
// (A thread that has ended is no longer counted in Threads, but until it is joined its 8 MiB
// stack stays mapped: sixteen boards whose threads were kept would add 128 MiB to VmSize.)
TEST_F(BoardsE2E, StationKeepsNoThreadOrDescriptorOfABoardThatEnded) {
    const std::string small = (dir / "small.selk").string();
    {
        std::mt19937 rng(11);
        std::ofstream out(small, std::ios::binary);
        for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(rng()));
    }
    e2e::Process station({BRENVIK_FLASH, "--watch", "--watch-glob", (dir / "board-*").string(), "--quiet", small});
    std::this_thread::sleep_for(500ms);  // the station has looked once
    int plugged = 0;
    // One board after the other, each with the simulator's quickest settings; then a moment for
    // the station's loop to take the last one in.
    auto flash = [&](int boards) {
        for (int i = 0; i < boards; ++i, ++plugged) {
            const std::string name = "board-" + std::to_string(plugged);
            Board(name, {"--boot-delay", "0", "--settle-ms", "0"});
            EXPECT_EQ(sims[name]->Wait(30s), 0) << name << "\n" << station.AllOut() << station.Err();
            sims.erase(name);
        }
        const auto start = std::chrono::steady_clock::now();
        while (static_cast<int>(Lines(station.AllOut()).size()) < plugged &&
               std::chrono::steady_clock::now() - start < 10s)
            station.Wait(50ms);
        station.Wait(300ms);
    };

    flash(3);
    const ProcessUse early = UseOf(station.Pid());
    flash(16);
    const ProcessUse late = UseOf(station.Pid());
    ASSERT_EQ(static_cast<int>(Lines(station.AllOut()).size()), plugged) << station.AllOut() << station.Err();
    EXPECT_EQ(station.AllOut().find("FAILED"), std::string::npos) << station.AllOut();
    ASSERT_GT(early.threads, 0);
    ASSERT_GT(early.fds, 0);
    EXPECT_LE(late.threads, early.threads + 1) << "threads after " << plugged << " boards";
    EXPECT_LE(late.fds, early.fds + 2) << "descriptors after " << plugged << " boards";
    EXPECT_LT(late.vmSizeKiB - early.vmSizeKiB, 40 * 1024)
        << "VmSize " << early.vmSizeKiB << " KiB after 3 boards, " << late.vmSizeKiB << " KiB after " << plugged;
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(30s), 0) << station.Err();
}

}  // namespace
