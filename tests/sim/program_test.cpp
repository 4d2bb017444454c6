// brenvik-sim as a separate process: its options, its path line, its exit status.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_host.h"

// Runs the simulator binary as a child process and checks what a caller sees: the device path
// printed on stdout, the report on stderr, the exit status and the files it leaves. Program starts
// the child and holds the read ends of its two pipes. A test reads the path with ReadLine, plays
// the host on that path, then calls Wait before it judges Stderr and the saved image. The expected
// statuses are 0 for a completed upgrade, 1 for none, 2 for wrong usage, 3 for a refused link and
// 4 for a damaged frame that was taken.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using simtest::Bytes;
using Clock = std::chrono::steady_clock;

// Owns one child process, the read ends of its pipes and the thread that drains stderr. Stdout is
// read on the caller's thread, on demand; stderr is collected in the background so that a long
// trace cannot fill its pipe and stall the child.
class Program {
public:
    explicit Program(const std::vector<std::string>& args) {
        int out[2], err[2];
        // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes
        // at 1 and 2 lose the flag and survive the exec. The parent closes its write ends after
        // the spawn, otherwise the reads here would never see end of file.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> all{BRENVIK_SIM_PATH};
        all.insert(all.end(), args.begin(), args.end());
        // These pointers refer into the strings of `all`, so `all` must stay unchanged and alive
        // until posix_spawn returns. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, BRENVIK_SIM_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        if (rc != 0) throw std::runtime_error("posix_spawn");
        out_ = out[0];
        err_ = err[0];
        errReader_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(err_, buf, sizeof buf)) > 0) {
                std::lock_guard lock(mutex_);
                errText_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }

    ~Program() {
        // The child must be dead before the join, because the reader thread ends when the stderr
        // pipe reaches end of file. A child that Wait already reaped is skipped: its pid may
        // belong to another process by now.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (errReader_.joinable()) errReader_.join();
        ::close(out_);
        ::close(err_);
    }

    // One line of stdout, without its newline.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
        // A fixed end time keeps the total wait within `timeout` even when the line arrives in
        // several pieces.
        const auto end = Clock::now() + timeout;
        for (;;) {
            // Looks in the buffer before polling, since one read may have brought several lines;
            // the text after the newline stays for the next call.
            const auto nl = outText_.find('\n');
            if (nl != std::string::npos) {
                std::string line = outText_.substr(0, nl);
                outText_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p {out_, POLLIN, 0};
            // A time-out or an interrupted poll goes round again, and the check of the time left
            // decides whether to give up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[1024];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            // End of file or a read error gives no line; an unfinished line stays in outText_,
            // where AllStdout still returns it.
            if (n <= 0) return std::nullopt;
            outText_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Blocks until the child's stdout closes, so the tests call it after Wait. The result starts
    // with what ReadLine buffered but did not hand out; lines already returned are not in it.
    std::string AllStdout() {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out_, buf, sizeof buf)) > 0) outText_.append(buf, static_cast<std::size_t>(n));
        return outText_;
    }

    // The exit status, or -1 when the program did not end in time (it is killed then).
    int Wait(std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        int status = 0;
        while (Clock::now() < end) {
            // WNOHANG returns at once while the child runs, so the deadline can be checked between
            // polls 10 ms apart.
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                // Joining here means the reader has met end of file, so Stderr called after a
                // successful Wait holds the complete text.
                if (errReader_.joinable()) errReader_.join();
                // Death by a signal is reported as in a shell: SIGKILL, number 9, gives 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        // The child is still running at this point; the destructor kills it.
        return -1;
    }

    void Signal(int sig) { ::kill(pid_, sig); }

    // Returns a copy under the lock, as the reader thread may still be appending. Before Wait has
    // succeeded the text can be partial.
    std::string Stderr() {
        std::lock_guard lock(mutex_);
        return errText_;
    }

private:
    pid_t pid_ = -1;
    // Set once waitpid has collected the child; from then on pid_ must not be signalled or waited
    // for.
    bool reaped_ = false;
    int out_ = -1, err_ = -1;
    std::string outText_;
    // Guards errText_, the one buffer shared with the reader thread.
    std::mutex mutex_;
    std::string errText_;
    std::thread errReader_;
};

// The process id in the name keeps test runs going on at the same time from touching each other's
// files.
std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "brenvik_simprog_" + std::to_string(::getpid()) + "_" + name;
}

TEST(SimProgram, HelpDocumentsEveryOption) {
    Program p({"--help"});
    const int status = p.Wait(10s);
    const std::string help = p.AllStdout();
    EXPECT_EQ(status, 0);
    for (const char* option : {"--boot-delay", "--ack-from-app", "--flash-ms", "--line-rate", "--fail", "--silent",
                               "--no-boot", "--drop", "--corrupt", "--seed", "--trace", "--save", "--once",
                               "--info-timeout", "--block-timeout", "--settle-ms", "--telemetry-ms", "--link", "CODE@BLOCK",
                               "--flip", "DIR:N:MASK", "--verify-pass", "--restart-at", "Exit status",
                               "4 the device took a frame"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

// A rejected command line must leave stdout empty, so a caller waiting for a path never takes an
// error message for one; the reason goes to stderr.
TEST(SimProgram, WrongUsageExitsTwoWithoutAPath) {
    const std::vector<std::vector<std::string>> cases = {
        {"--fail", "9@1"}, {"--fail", "1"}, {"--fail", "1@0"}, {"--drop", "2"},
        {"--corrupt", "-0.5"}, {"--boot-delay", "soon"}, {"--bogus"}, {"extra"},
        {"--flip", "host:1:0"}, {"--flip", "up:1:1"}, {"--restart-at", "0"}, {"--restart-at", "65536"},
    };
    for (const auto& args : cases) {
        Program p(args);
        EXPECT_EQ(p.Wait(10s), 2) << args[0];
        EXPECT_EQ(p.AllStdout(), "") << args[0];
        EXPECT_FALSE(p.Stderr().empty()) << args[0];
    }
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Short delays that keep the upgrade tests quick. The 50 ms boot delay has long passed when the
// scripted host changes rate and starts its queries at 600 ms.
const std::vector<std::string> kFast = {"--flash-ms", "0", "--settle-ms", "20", "--boot-delay", "50",
                                        "--info-timeout", "300", "--block-timeout", "300"};

std::vector<std::string> With(std::vector<std::string> args) {
    args.insert(args.end(), kFast.begin(), kFast.end());
    return args;
}

TEST(SimProgram, OnceUpgradeSavesTheImageAndExitsZero) {
    const std::string save = TempPath("once.img");
    ::unlink(save.c_str());
    Program p(With({"--once", "--trace", "--save", save}));
    const auto path = p.ReadLine(10s);
    ASSERT_TRUE(path);
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(path->rfind("/dev/pts/", 0), 0u) << *path;

    // 1300 bytes need three blocks, the last one short, which the summary line below confirms as 3
    // of 3.
    const Bytes image = simtest::RandomImage(1300, 8);
    simtest::TestHost host;
    const auto out = simtest::Flash(host, *path, image);
    host.Close();
    EXPECT_TRUE(out.success) << p.Stderr();
    EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();
    EXPECT_EQ(ReadFile(save), image);
    const std::string err = p.Stderr();
    // The byte before the closing FF is the sum of those after AA 55: 07 + 00 + C1 + 01 + 00 = C9.
    EXPECT_NE(err.find("dev>host  AA 55 07 00 C1 01 00 C9 FF  | IAP_RSP_DATA_REQUEST block 1"), std::string::npos) << err;
    EXPECT_NE(err.find("host>dev  AA 55 05 00 4E 53 FF  | IAP_CMD_QUERY"), std::string::npos) << err;
    EXPECT_NE(err.find("result:           completed"), std::string::npos) << err;
    EXPECT_NE(err.find("blocks:           3 of 3"), std::string::npos) << err;
    EXPECT_EQ(p.AllStdout(), "");  // the path was the only line
    ::unlink(save.c_str());
}

TEST(SimProgram, RereadingOptionsReachTheBootLoader) {
    const std::string save = TempPath("reread.img");
    ::unlink(save.c_str());
    Program p(With({"--once", "--save", save, "--restart-at", "2", "--verify-pass"}));
    const auto path = p.ReadLine(10s);
    ASSERT_TRUE(path);
    const Bytes image = simtest::RandomImage(1300, 9);
    simtest::TestHost host;
    const auto out = simtest::Flash(host, *path, image);
    host.Close();
    EXPECT_TRUE(out.success) << p.Stderr();
    // Blocks 1 and 2, then the restart at 2 begins again with 1, 2, 3; the verify pass asks for 1,
    // 2, 3 once more, and 4, one past the last block, ends the upgrade.
    EXPECT_EQ(out.requests, (std::vector<int>{1, 2, 1, 2, 3, 1, 2, 3, 4}));
    EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();
    EXPECT_EQ(ReadFile(save), image);
    EXPECT_NE(p.Stderr().find("verify mismatch:  0 blocks"), std::string::npos) << p.Stderr();
    ::unlink(save.c_str());
}

// The argument reads CODE@BLOCK: error code 3 at block 2. The host must receive that same code,
// and the program must turn the failure into status 1.
TEST(SimProgram, OnceFailureExitsOne) {
    Program p(With({"--once", "--fail", "3@2"}));
    const auto path = p.ReadLine(10s);
    ASSERT_TRUE(path);
    simtest::TestHost host;
    const auto out = simtest::Flash(host, *path, simtest::RandomImage(1300, 8));
    host.Close();
    EXPECT_EQ(out.errorCode, 3);
    EXPECT_EQ(p.Wait(10s), 1) << p.Stderr();
    EXPECT_NE(p.Stderr().find("failed"), std::string::npos) << p.Stderr();
}

// Two offsetting changes in the data of block 1 (bytes 30 and 31 of what the host sends: the
// upgrade request, the query and the firmware information come first) pass the checksum: the
// device keeps a wrong image, and says so in its summary and its exit status.
TEST(SimProgram, TakenCorruptionExitsFour) {
    const std::string save = TempPath("undetected.img");
    ::unlink(save.c_str());
    // The flips count bytes from the host, so this test sends each frame once by hand. Flash
    // repeats the upgrade request and the firmware information, which would move block 1 away from
    // bytes 30 and 31.
    Program p(With({"--once", "--save", save, "--telemetry-ms", "0", "--flip", "host:30:1", "--flip", "host:31:0x01"}));
    const auto path = p.ReadLine(10s);
    ASSERT_TRUE(path);
    Bytes image(512, 0x00);
    // With mask 1 on both bytes, 01 becomes 00 and 02 becomes 03. The sum stays 3, so the additive
    // checksum still matches.
    image[0] = 0x01;
    image[1] = 0x02;
    {
        simtest::TestHost host(*path, 19200);
        host.Write(simtest::UpgradeRequest());
        std::this_thread::sleep_for(300ms);  // the boot loader starts 50 ms after the request
        host.Reopen(115200);
        host.Write(simtest::QueryFrame(), true);
        ASSERT_TRUE(host.ReadFrame(3s));  // the acknowledgement
        ASSERT_TRUE(host.ReadFrame(3s));  // the information request
        host.Write(simtest::FwInfoFrame(1), true);
        ASSERT_TRUE(host.ReadFrame(3s));  // block 1
        host.Write(simtest::DataFrame(1, image), true);
        const auto next = host.ReadFrame(3s);
        ASSERT_TRUE(next);
        // Index 5 is the low byte of the requested block number. A rejected block would have been
        // asked for again as 1.
        EXPECT_EQ((*next)[5], 2);  // block 2: the changed block was taken
    }
    EXPECT_EQ(p.Wait(10s), 4) << p.Stderr();
    const std::string err = p.Stderr();
    EXPECT_NE(err.find("result:           completed"), std::string::npos) << err;
    EXPECT_NE(err.find("undetected:       1 frames from the host taken although the line had changed them"),
              std::string::npos)
        << err;
    Bytes changed = image;
    changed[0] = 0x00;
    changed[1] = 0x03;
    EXPECT_EQ(ReadFile(save), changed);
    ::unlink(save.c_str());
}

TEST(SimProgram, SignalEndsTheRunAndRemovesTheLink) {
    const std::string link = TempPath("port");
    ::unlink(link.c_str());
    Program p(With({"--link", link}));
    const auto path = p.ReadLine(10s);
    ASSERT_TRUE(path);
    char target[256] = {};
    // readlink adds no terminator; the zeroed buffer and the size less one guarantee it.
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), *path);
    {
        simtest::TestHost host(link, 19200);
        host.Write(simtest::UpgradeRequest());
        // Gives the simulator time to read the request before the signal, as the summary must
        // count it.
        std::this_thread::sleep_for(100ms);
    }
    p.Signal(SIGTERM);
    // Status 1 rather than 143 (128 + 15) shows that the program handled SIGTERM and ended by
    // itself.
    EXPECT_EQ(p.Wait(10s), 1);  // no whole image
    const std::string err = p.Stderr();
    EXPECT_NE(err.find("upgrade requests: 1"), std::string::npos) << err;
    struct stat st {};
    // lstat looks at the link itself; stat would also fail on a leftover link whose terminal is
    // gone.
    EXPECT_NE(::lstat(link.c_str(), &st), 0);
}

// An ordinary file at the link's path must survive with its content, and no path may be printed.
TEST(SimProgram, RefusedLinkExitsThree) {
    const std::string file = TempPath("not_a_link");
    { std::ofstream(file) << "keep"; }
    Program p({"--link", file});
    EXPECT_EQ(p.Wait(10s), 3);
    EXPECT_EQ(p.AllStdout(), "");
    EXPECT_NE(p.Stderr().find("refusing"), std::string::npos) << p.Stderr();
    EXPECT_EQ(ReadFile(file), (Bytes{'k', 'e', 'e', 'p'}));
    ::unlink(file.c_str());
}

}  // namespace
