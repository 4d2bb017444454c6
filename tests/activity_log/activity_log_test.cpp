#include "activity_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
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

// A file moved away or removed from outside (by hand, by a log rotation tool) while below the
// cap: the next record starts a new file at the log's name, and nothing more goes to the old one.
TEST_F(ActivityLogTest, FileMovedOrRemovedFromOutsideIsFollowedBelowTheCap) {
    struct Case {
        const char* name;
        bool keep;  // moved to brenvik.log.moved, else removed
    };
    for (const Case& c : {Case{"moved away", true}, Case{"removed", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "state");
        ActivityLog log(LogOptions{path});
        log.Append("COM1", "before");
        if (c.keep)
            fs::rename(path, path + ".moved");
        else
            fs::remove(path);
        log.Append("COM1", "after");

        const std::vector<std::string> current = Lines(path);
        ASSERT_EQ(current.size(), 1u);
        EXPECT_EQ(current[0].substr(24), "COM1 after");
        if (c.keep) {
            const std::vector<std::string> moved = Lines(path + ".moved");
            ASSERT_EQ(moved.size(), 1u);
            EXPECT_EQ(moved[0].substr(24), "COM1 before");
        }
        EXPECT_FALSE(log.Off());
    }
}

// With the default cap, however much is logged, the file and its two old ones hold about 3 MiB
// at most: each stays under 1 MiB.
TEST_F(ActivityLogTest, DefaultCapKeepsTheLogAndItsOldFilesUnderThreeMiB) {
    ActivityLog log(LogOptions{path});
    const std::string text(1000, 'x');
    constexpr std::uint64_t MiB = 1024 * 1024;
    for (std::uint64_t written = 0; written < 3 * MiB + MiB / 2; written += text.size()) log.Append("COM1", text);

    EXPECT_FALSE(fs::exists(path + ".3"));
    for (const std::string& file : {path, path + ".1", path + ".2"}) {
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_LE(fs::file_size(file), MiB) << file;
    }
    EXPECT_FALSE(log.Off());
}

// What the name is swapped to, on the appending thread itself: a timer's signal arrives between
// any two of that thread's system calls, the look before the open and the open included,
// whatever else the machine is busy with. Each signal puts a new hard link of the regular file
// or of the other thing in turn over the log's name (a rename replaces a name at once; link,
// rename and unlink may be called in a signal handler).
struct NameSwap {
    static inline std::string name, file, other, spare;
    static inline volatile std::sig_atomic_t toOther = 1;
    static void OnSignal(int) {
        const int saved = errno;
        ::unlink(spare.c_str());
        if (::link((toOther ? other : file).c_str(), spare.c_str()) == 0) ::rename(spare.c_str(), name.c_str());
        toOther = !toOther;
        errno = saved;
    }
};

// The name swapped again and again between the log's regular file and something else, as
// another user could in a directory open to them, so that the look before the open and the open
// itself see different things. Whatever the timing, no record reaches what a link leads to or
// the reader of a FIFO: the open does not follow a link, and what it opened is checked again.
// Bounded in appends, not in time. Each append is a new log's first, as of a program that
// starts, logs a line and ends, so that each one looks and opens.
TEST_F(ActivityLogTest, NameSwappedBetweenTheLookAndTheOpenLeaksNothing) {
    const std::string secret = RootOnlyFile();
    struct Case {
        const char* name;
        bool fifo;  // else a link to the root-only file
    };
    constexpr int APPENDS = 2000;
    for (const Case& c : {Case{"a symbolic link", false}, Case{"a FIFO with a reader", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "state");
        const fs::path folder = fs::path(path).parent_path();
        fs::create_directories(folder);
        NameSwap::name = path;
        NameSwap::file = (folder / "file").string();
        NameSwap::other = (folder / "other").string();
        NameSwap::spare = (folder / "spare").string();
        NameSwap::toOther = 1;
        std::ofstream(NameSwap::file).close();
        int reader = -1;
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(NameSwap::other.c_str(), 0600), 0);
            reader = ::open(NameSwap::other.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
        } else {
            ASSERT_EQ(::symlink(secret.c_str(), NameSwap::other.c_str()), 0);
        }
        ASSERT_EQ(::link(NameSwap::file.c_str(), path.c_str()), 0);

        struct sigaction swap {}, previous {};
        swap.sa_handler = NameSwap::OnSignal;
        swap.sa_flags = SA_RESTART;
        ASSERT_EQ(::sigaction(SIGALRM, &swap, &previous), 0);
        LogOptions options{path};
        options.privateDirectory = false;
        int refused = 0;
        WithinSeconds(
            [&] {
                // The timer signals this thread only, every 100 microseconds.
                sigevent event{};
                event.sigev_notify = SIGEV_THREAD_ID;
                event.sigev_signo = SIGALRM;
                event._sigev_un._tid = static_cast<pid_t>(::gettid());
                timer_t timer;
                if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return;
                const itimerspec every{{0, 100000}, {0, 100000}};
                ::timer_settime(timer, 0, &every, nullptr);
                for (int i = 0; i < APPENDS; ++i) {
                    ActivityLog log(options);
                    log.Append("COM1", "record " + std::to_string(i));
                    refused += log.Off() ? 1 : 0;
                }
                ::timer_delete(timer);
            },
            c.name);
        ::sigaction(SIGALRM, &previous, nullptr);

        EXPECT_GT(refused, 0);  // the swaps did reach the log
        if (c.fifo) {
            char byte;
            EXPECT_LE(::read(reader, &byte, 1), 0) << "a record reached the FIFO's reader";
            ::close(reader);
        } else {
            EXPECT_EQ(Content(secret), "secret\n") << "a record went through the link";
        }
    }
}

// A device at the log's name is refused before it is opened: opening one can act on it (a
// serial adapter's open resets the board behind it). A pseudo-terminal stands for it; inotify
// on its node reports every open.
TEST_F(ActivityLogTest, DeviceIsRefusedWithoutBeingOpened) {
    int controller = -1, terminal = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&controller, &terminal, name, nullptr, nullptr), 0);
    ::close(terminal);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, name, IN_OPEN), 0);

    LogOptions options{name};
    options.privateDirectory = false;
    const std::vector<std::string> reasons = AppendAndCollectReasons(options);
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0], std::string(name) + " is a character device, not a regular file");
    alignas(inotify_event) char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << name << " was opened";
    ::close(watch);
    ::close(controller);
}

}  // namespace
