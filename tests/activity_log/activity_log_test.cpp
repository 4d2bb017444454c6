#include "activity_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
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

    // A file only root may read, with a known content: what a planted link points at.
    std::string RootOnlyFile() const {
        const std::string secret = (dir / "root-only").string();
        std::ofstream(secret) << "secret\n";
        ::chmod(secret.c_str(), 0600);
        return secret;
    }
    static std::string Content(const std::string& file) {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    fs::path dir;
    std::string path;
};

// Runs `work`, ending the whole test program with a message when it has not returned within
// 5 s: an open that waits (a FIFO without a reader) would otherwise hang the test for good.
void WithinSeconds(const std::function<void()>& work, const std::string& what) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([work, done] {
        work();
        done->store(true);
    }).detach();
    for (int i = 0; i < 500 && !done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done->load()) {
        std::fprintf(stderr, "%s: still waiting after 5 s (the log's open blocks)\n", what.c_str());
        std::abort();
    }
}

// A socket bound at `path`; the descriptor (kept open by the caller).
int BindSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd >= 0) ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return fd;
}

// Appends a few lines to a log at `options`; the reasons it gave for turning itself off.
std::vector<std::string> AppendAndCollectReasons(const LogOptions& options, int lines = 3) {
    std::vector<std::string> reasons;
    ActivityLog log(options, [&](const std::string& reason) { reasons.push_back(reason); });
    WithinSeconds(
        [&] {
            for (int i = 0; i < lines; ++i) log.Append("COM1", "line " + std::to_string(i) + " of a test of the log");
        },
        options.path);
    EXPECT_EQ(log.Off(), !reasons.empty());
    return reasons;
}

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
        {"a device that is always full", "/dev/full"},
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

// The log is a regular file and nothing else: whatever else holds its name is left alone, the
// log turns itself off with one reason, and the open never waits (no reader on a FIFO) and
// never follows a link (not even one that leads nowhere, which an open with O_CREAT would
// create).
TEST_F(ActivityLogTest, WhatIsNotARegularFileIsRefusedAtOnce) {
    const std::string secret = RootOnlyFile();
    const std::string nowhere = (dir / "nowhere").string();
    int held = -1;  // a FIFO's reader or a socket, open during the case
    struct Case {
        const char* name;
        std::function<std::string()> make;  // puts it in place; the path to log to
        std::string kind;                   // in the reason
        bool privateDirectory = true;
    };
    auto inPlace = [&](const std::function<void(const char*)>& make) {
        return [this, make] {
            fs::create_directories(fs::path(path).parent_path());
            make(path.c_str());
            return path;
        };
    };
    const std::vector<Case> cases = {
        {"a FIFO without a reader", inPlace([](const char* p) { ::mkfifo(p, 0600); }), "a FIFO"},
        {"a FIFO with a reader", inPlace([&](const char* p) {
             ::mkfifo(p, 0600);
             held = ::open(p, O_RDONLY | O_NONBLOCK);
         }),
         "a FIFO"},
        {"a link to a root-only file", inPlace([&](const char* p) { EXPECT_EQ(::symlink(secret.c_str(), p), 0); }),
         "a symbolic link"},
        {"a link that leads nowhere", inPlace([&](const char* p) { EXPECT_EQ(::symlink(nowhere.c_str(), p), 0); }),
         "a symbolic link"},
        {"a socket", inPlace([&](const char* p) { held = BindSocket(p); }), "a socket"},
        {"a directory", inPlace([](const char* p) { ::mkdir(p, 0700); }), "a directory"},
        {"a device named by the user", [] { return std::string("/dev/full"); }, "a character device", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "state");
        LogOptions options{c.make()};
        options.privateDirectory = c.privateDirectory;
        const std::vector<std::string> reasons = AppendAndCollectReasons(options);
        ASSERT_EQ(reasons.size(), 1u);
        EXPECT_EQ(reasons[0], options.path + " is " + c.kind + ", not a regular file");
        if (held >= 0) {
            char byte;
            EXPECT_LE(::read(held, &byte, 1), 0);  // nothing reached a reader
            ::close(held);
            held = -1;
        }
    }
    EXPECT_EQ(Content(secret), "secret\n");
    EXPECT_FALSE(fs::exists(nowhere));
}

// The default place is used only in a directory of the user's own that nobody else may write
// to, reached without a link that another user could have made; a file the user named may be
// anywhere the user can write.
TEST_F(ActivityLogTest, TheDefaultPlaceIsOnlyADirectoryOfTheUsersOwn) {
    const std::string secret = RootOnlyFile();
    const fs::path brenvik = dir / "state" / "brenvik";
    constexpr uid_t OTHER_USER = 4242;
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<std::string()> make;  // the directories; the path to log to
        std::string reason;                 // empty: the log is written
        bool privateDirectory = true;
    };
    auto directory = [&](mode_t mode, uid_t owner) {
        return [&, mode, owner] {
            fs::create_directories(brenvik);
            ::chmod(brenvik.c_str(), mode);
            if (owner != ::geteuid()) {
                EXPECT_EQ(::chown(brenvik.c_str(), owner, owner), 0) << std::strerror(errno);
            }
            return path;
        };
    };
    // dir/<parent>/state -> dir/<parent>-target, with <parent> of the given mode.
    auto linkedState = [&](const std::string& parent, mode_t mode) {
        return [&, parent, mode] {
            fs::create_directories(dir / (parent + "-target"));
            fs::create_directories(dir / parent);
            ::chmod((dir / parent).c_str(), mode);
            fs::create_directory_symlink(dir / (parent + "-target"), dir / parent / "state");
            return (dir / parent / "state" / "brenvik" / "brenvik.log").string();
        };
    };
    const std::string notUsed = ": not used for the log file";
    const std::vector<Case> cases = {
        {"another user's directory open to all, its log a link to a root-only file", true,
         [&] {
             directory(0777, OTHER_USER)();
             EXPECT_EQ(::symlink(secret.c_str(), path.c_str()), 0);
             return path;
         },
         brenvik.string() + " belongs to another user (uid 4242)" + notUsed},
        {"another user's private directory", true, directory(0700, OTHER_USER),
         brenvik.string() + " belongs to another user (uid 4242)" + notUsed},
        {"the user's directory open to all", false, directory(0777, ::geteuid()),
         brenvik.string() + " is writable by other users (mode 0777)" + notUsed},
        {"the user's directory open to the group", false, directory(0770, ::geteuid()),
         brenvik.string() + " is writable by other users (mode 0770)" + notUsed},
        {"the user's directory open to all, sticky", false, directory(01777, ::geteuid()),
         brenvik.string() + " is writable by other users (mode 1777)" + notUsed},
        {"reached through a link in a directory open to all", false, linkedState("shared", 0777),
         "refusing to follow the symbolic link " + (dir / "shared" / "state").string() +
             ": another user may change it"},
        {"reached through a link of the user's own", false, linkedState("mine", 0700), ""},
        {"the user's private directory", false, directory(0700, ::geteuid()), ""},
        {"named by the user in a directory open to all", false,
         [&] {
             fs::create_directories(dir / "open");
             ::chmod((dir / "open").c_str(), 0777);
             return (dir / "open" / "flash.log").string();
         },
         "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::printf("skipped (giving a directory to another user needs root): %s\n", c.name);
            continue;
        }
        fs::remove_all(dir / "state");
        LogOptions options{c.make()};
        options.privateDirectory = c.privateDirectory;
        const std::vector<std::string> reasons = AppendAndCollectReasons(options);
        if (c.reason.empty()) {
            EXPECT_TRUE(reasons.empty()) << reasons.front();
            EXPECT_EQ(Lines(options.path).size(), 3u);
        } else {
            ASSERT_EQ(reasons.size(), 1u);
            EXPECT_EQ(reasons[0], c.reason);
        }
    }
    EXPECT_EQ(Content(secret), "secret\n");
}

// Rotation moves regular files by their names: a link or a FIFO at a rotated name stops it (the
// log turns off, saying which), and what a link leads to stays as it was; so does a file that
// was replaced by a link while the log had it open.
TEST_F(ActivityLogTest, RotationNeverActsOnWhatIsNotARegularFile) {
    const std::string secret = RootOnlyFile();
    struct Case {
        const char* name;
        std::string planted;  // the name that gets something else than a regular file
        bool fifo;            // else a link to the root-only file
        std::string reason;
    };
    const std::string rotate = "cannot rotate the log file: ";
    const std::vector<Case> cases = {
        {"a link at .1", path + ".1", false, rotate + path + ".1 is a symbolic link, not a regular file"},
        {"a link at .2, the one rotation removes", path + ".2", false,
         rotate + path + ".2 is a symbolic link, not a regular file"},
        {"a FIFO at .1", path + ".1", true, rotate + path + ".1 is a FIFO, not a regular file"},
        {"the file itself replaced by a link", path, false, path + " is a symbolic link, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "state");
        LogOptions options{path};
        options.capBytes = 200;
        std::vector<std::string> reasons;
        ActivityLog log(options, [&](const std::string& reason) { reasons.push_back(reason); });
        log.Append("COM1", "first line");
        if (c.planted == path) fs::rename(path, path + ".moved");
        if (c.fifo)
            ::mkfifo(c.planted.c_str(), 0600);
        else
            EXPECT_EQ(::symlink(secret.c_str(), c.planted.c_str()), 0);
        WithinSeconds(
            [&] {
                for (int i = 0; i < 10; ++i) log.Append("COM1", "line " + std::to_string(i) + " of a rotation test");
            },
            c.name);
        ASSERT_EQ(reasons.size(), 1u);
        EXPECT_EQ(reasons[0], c.reason);
        struct stat st {};
        ASSERT_EQ(::lstat(c.planted.c_str(), &st), 0);
        EXPECT_TRUE(c.fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));  // left where it was
        EXPECT_EQ(Content(secret), "secret\n");
    }
}

}  // namespace
