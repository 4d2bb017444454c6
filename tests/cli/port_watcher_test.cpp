// The station's watcher on a scratch directory standing in for /dev: ports appear and vanish
// as files and links are made and removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "port_watcher.h"

namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

TEST(WildcardMatch, StarAndQuestionMark) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"ttyUSB*", "ttyUSB0", true},   {"ttyUSB*", "ttyUSB", true},     {"ttyUSB*", "ttyACM0", false},
        {"ttyUSB?", "ttyUSB12", false}, {"ttyUSB??", "ttyUSB12", true},  {"*board*", "my-board-3", true},
        {"b*d", "bd", true},            {"b*d", "board", true},          {"b*d", "boards", false},
        {"*", "", true},                {"", "", true},                  {"", "x", false},
        {"a*b*c", "axxbyyc", true},     {"a*b*c", "axxbyy", false},
    };
    for (const Case& c : cases) EXPECT_EQ(cli::WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("brenvik-watch-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // A port: a link to a character device, as the simulator's --link makes.
    std::string Add(const std::string& name) {
        fs::create_symlink("/dev/null", dir / name);
        return (dir / name).string();
    }
    fs::path dir;
};

TEST_F(WatcherTest, PresentPortsWaitForAReplugNewOnesAreReportedOnce) {
    const std::string old = Add("board1");
    Add("other");
    cli::PortWatcher watcher({(dir / "board*").string()});
    EXPECT_EQ(watcher.Present(), Paths{old});
    EXPECT_TRUE(watcher.Poll().appeared.empty());  // present at the start: not new

    const std::string b10 = Add("board10");
    const std::string b2 = Add("board2");
    EXPECT_EQ(watcher.Poll().appeared, (Paths{b2, b10}));  // natural order
    EXPECT_TRUE(watcher.Poll().appeared.empty());          // still plugged: not again

    fs::remove(b2);
    fs::remove(old);
    const cli::PortWatcher::Change gone = watcher.Poll();
    EXPECT_EQ(gone.vanished, (Paths{old, b2}));
    EXPECT_TRUE(gone.appeared.empty());

    Add("board1");  // plugged in again: a new board
    EXPECT_EQ(watcher.Poll().appeared, Paths{old});
}

TEST_F(WatcherTest, SeveralPatternsAndDanglingLinks) {
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    cli::PortWatcher watcher({(dir / "a/ttyUSB*").string(), (dir / "b/ttyACM*").string(),
                              (dir / "missing/tty*").string()});
    fs::create_symlink("/dev/null", dir / "a/ttyUSB0");
    fs::create_symlink("/dev/null", dir / "b/ttyACM3");
    fs::create_symlink(dir / "nowhere", dir / "a/ttyUSB9");  // a stable name whose port went
    std::ofstream(dir / "a/ttyUSB0.log").put('x');           // a file is no port
    EXPECT_EQ(watcher.Poll().appeared, (Paths{(dir / "a/ttyUSB0").string(), (dir / "b/ttyACM3").string()}));
}

}  // namespace
