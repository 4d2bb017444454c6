#include "activity_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using activity_log::ActivityLog;
using activity_log::LogOptions;
namespace fs = std::filesystem;

// A fresh directory for one test, removed after it.
class ActivityLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "activity_log_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        path = (dir / "state" / "brenvik" / "brenvik.log").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::vector<std::string> Lines(const std::string& file) {
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    fs::path dir;
    std::string path;
};

// "<date> <time>.<ms> <port> <text>"
const std::regex RECORD(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (\S+)( (.*))?$)");

TEST(ActivityLogFormat, StampIsLocalTimeWithMilliseconds) {
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 16;
    local.tm_hour = 7;
    local.tm_min = 1;
    local.tm_sec = 2;
    local.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(345);
    EXPECT_EQ(activity_log::FormatRecord(when, "/dev/ttyUSB0", "升级成功"),
              "2026-12-16 07:01:02.345 /dev/ttyUSB0 升级成功\n");
}

// A record is one line whatever its port and text hold: a line break inside, an escape
// sequence, bytes that are not UTF-8 are written escaped, so no text can pass for a record of
// its own or act on the terminal that shows the file.
TEST(ActivityLogFormat, EveryRecordIsOneLine) {
    const auto when = std::chrono::system_clock::now();
    struct Case {
        std::string port, text;
        std::vector<std::string> expected;  // port and text of each line
    };
    const std::vector<Case> cases = {
        {"COM7", "opened", {"COM7 opened"}},
        {"", "no port yet", {"- no port yet"}},
        {"rfc2217://host:2000", "a\r\nb\nc\rd", {"rfc2217://host:2000 a\\r\\nb\\nc\\rd"}},
        {"p", "ends with a break\r\n", {"p ends with a break"}},
        {"p", "", {"p"}},
        {"p", "a\n\nb", {"p a\\n\\nb"}},
        {"COM1", "firmware /tmp/a\n2026-12-16 07:01:02.345 COM1 升级成功!",
         {"COM1 firmware /tmp/a\\n2026-12-16 07:01:02.345 COM1 升级成功!"}},
        {"/tmp/x\x1b]0;title\x07\n2026-12-16 07:01:02.345 COM1 ok", "opened",
         {"/tmp/x\\e]0;title\\x07\\n2026-12-16\\x2007:01:02.345\\x20COM1\\x20ok opened"}},
        {"/dev/tty\xff\xfe", "\x1b[2J升级成功\x9b", {"/dev/tty\\xff\\xfe \\e[2J升级成功\\x9b"}},
        {"my port", "x", {"my\\x20port x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string record = activity_log::FormatRecord(when, c.port, c.text);
        std::istringstream in(record);
        std::vector<std::string> got;
        for (std::string line; std::getline(in, line);) {
            ASSERT_TRUE(std::regex_match(line, RECORD)) << line;
            got.push_back(line.substr(24));  // after "YYYY-MM-DD hh:mm:ss.mmm "
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(record.back(), '\n');
    }
}

TEST(ActivityLogLocation, StateDirectoryAndFallback) {
    struct Case {
        std::string xdgStateHome, home, expected;
    };
    const std::vector<Case> cases = {
        {"/x/state", "/home/u", "/x/state/brenvik/brenvik.log"},
        {"/x/state/", "", "/x/state/brenvik/brenvik.log"},
        {"", "/home/u", "/home/u/.local/state/brenvik/brenvik.log"},
        {"relative/state", "/home/u", "/home/u/.local/state/brenvik/brenvik.log"},  // not absolute: ignored
        {"", "/", "/.local/state/brenvik/brenvik.log"},
        {"", "", ""},
        {"relative/state", "", ""},
    };
    for (const Case& c : cases) {
        activity_log::StateEnvironment env;
        env.xdgStateHome = c.xdgStateHome;
        env.home = c.home;
        EXPECT_EQ(activity_log::DefaultLogPath(env), c.expected) << c.xdgStateHome << " | " << c.home;
    }
}

TEST_F(ActivityLogTest, TwoObjectsAppendToOneFileInPrivateDirectory) {
    {
        ActivityLog first(LogOptions{path});
        first.Append("/dev/ttyUSB0", "port /dev/ttyUSB0 open at 19200 bit/s");
    }
    ActivityLog second(LogOptions{path});
    second.Append("", "the window started");
    second.Append("/dev/ttyACM1", "升级成功");

    const std::vector<std::string> lines = Lines(path);
    ASSERT_EQ(lines.size(), 3u);
    std::vector<std::string> tails;
    for (const std::string& line : lines) {
        ASSERT_TRUE(std::regex_match(line, RECORD)) << line;
        tails.push_back(line.substr(24));
    }
    EXPECT_EQ(tails, (std::vector<std::string>{"/dev/ttyUSB0 port /dev/ttyUSB0 open at 19200 bit/s",
                                               "- the window started", "/dev/ttyACM1 升级成功"}));
    struct stat st {};
    ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_FALSE(second.Off());
}

TEST_F(ActivityLogTest, RotatesKeepsTwoOldFilesAndLosesNothingWithinThem) {
    LogOptions options{path};
    options.capBytes = 300;
    options.keptFiles = 2;
    ActivityLog log(options);
    constexpr int kLines = 60;
    for (int i = 0; i < kLines; ++i) log.Append("COM3", "line " + std::to_string(i));

    EXPECT_TRUE(fs::exists(path + ".1"));
    EXPECT_TRUE(fs::exists(path + ".2"));
    EXPECT_FALSE(fs::exists(path + ".3"));
    // Oldest first: .2, .1, the current file. Every kept line whole, numbers without a gap,
    // ending with the last one; each file under the cap.
    std::vector<int> numbers;
    for (const std::string& file : {path + ".2", path + ".1", path}) {
        EXPECT_LE(fs::file_size(file), options.capBytes) << file;
        for (const std::string& line : Lines(file)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, RECORD)) << line;
            ASSERT_EQ(m[1], "COM3");
            numbers.push_back(std::stoi(m[3].str().substr(5)));
        }
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_GT(numbers.front(), 0);  // the first lines went with the dropped file
    EXPECT_EQ(numbers.back(), kLines - 1);
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    EXPECT_GT(numbers.size(), 15u);  // about three files' worth
}

TEST_F(ActivityLogTest, SecondWriterFollowsRotationByAnother) {
    LogOptions options{path};
    options.capBytes = 200;
    ActivityLog window(options);
    ActivityLog flasher(options);
    flasher.Append("COM4", "flasher started");  // opens the first file
    for (int i = 0; !fs::exists(path + ".1"); ++i) {
        ASSERT_LT(i, 100);
        window.Append("COM3", "window line " + std::to_string(i));
    }
    flasher.Append("COM4", "after the rotation");

    const std::vector<std::string> current = Lines(path);
    ASSERT_FALSE(current.empty());
    EXPECT_NE(current.back().find("COM4 after the rotation"), std::string::npos);
    for (const std::string& line : Lines(path + ".1"))
        EXPECT_EQ(line.find("after the rotation"), std::string::npos) << line;
}

TEST_F(ActivityLogTest, ThreadsAndWritersNeverInterleaveOrLoseRecords) {
    LogOptions options{path};
    options.capBytes = 4096;
    options.keptFiles = 1000;  // nothing dropped: every record must be found again
    ActivityLog a(options);
    ActivityLog b(options);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ActivityLog& log = t % 2 ? a : b;
            const std::string port = "/dev/ttyUSB" + std::to_string(t);
            for (int i = 0; i < kPerThread; ++i)
                log.Append(port, "record " + std::to_string(i) + " of a board that is flashed\r\nsecond part");
        });
    }
    for (auto& t : threads) t.join();

    std::set<std::string> seen;
    int files = 0;
    const std::string tail = " of a board that is flashed\\r\\nsecond part";
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
        ++files;
        for (const std::string& line : Lines(entry.path().string())) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, RECORD)) << line;
            const std::string text = m[3].str();
            // A record whole on its line, its line break written as \r\n.
            ASSERT_GT(text.size(), tail.size()) << line;
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << line;
            EXPECT_TRUE(seen.insert(m[1].str() + " " + text).second) << line;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_GT(files, 10);
}

TEST_F(ActivityLogTest, UnwritablePlaceTurnsLogOffOnce) {
    // Root may write anywhere: a regular file where a directory should be stops it too.
    const std::string blocker = (dir / "not-a-directory").string();
    std::ofstream(blocker) << "x";
    struct Case {
        const char* name;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"directory cannot be made", blocker + "/brenvik/brenvik.log"},
        {"disk full", "/dev/full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> reasons;
        ActivityLog log(LogOptions{c.path}, [&](const std::string& reason) { reasons.push_back(reason); });
        for (int i = 0; i < 5; ++i) EXPECT_NO_THROW(log.Append("COM1", "line " + std::to_string(i)));
        EXPECT_TRUE(log.Off());
        ASSERT_EQ(reasons.size(), 1u);
        EXPECT_NE(reasons[0].find(c.path.substr(0, c.path.find("/brenvik/"))), std::string::npos) << reasons[0];
    }
}

}  // namespace
