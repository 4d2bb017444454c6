// brenvik-flash against brenvik-sim on a pseudo-terminal, each program in its own process, in
// both reply modes: reply-driven (the default) and --paced.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<char>;

// The flasher's reply mode under test: its option, and a name for the test's title.
struct ReplyMode {
    const char* name;
    const char* option;  // empty: the default
};

class FlashE2E : public testing::TestWithParam<ReplyMode> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brenvik-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string Image(std::size_t size, unsigned seed = 1) {
        const std::string path = (dir / ("image-" + std::to_string(size) + ".selk")).string();
        std::mt19937 rng(seed);
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(rng()));
        return path;
    }
    static Bytes Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Starts the simulator with `extra` options and returns its terminal path.
    std::string StartSim(std::vector<std::string> extra) {
        std::vector<std::string> argv = {BRENVIK_SIM, "--once", "--flash-ms", "0", "--save", Saved()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        sim = std::make_unique<e2e::Process>(argv);
        const std::string path = sim->ReadLine(10s);
        EXPECT_FALSE(path.empty()) << sim->Err();
        return path;
    }
    std::string Saved() const { return (dir / "saved.bin").string(); }
    std::string Empty() const {
        const std::string path = (dir / "empty.selk").string();
        std::ofstream{path};
        return path;
    }
    std::string Fifo() const {
        const std::string path = (dir / "pipe.selk").string();
        ::mkfifo(path.c_str(), 0600);
        return path;
    }

    struct Run {
        int status;
        std::string out, err;
    };
    // The flasher's command line in the mode under test.
    std::vector<std::string> FlashArgs(std::vector<std::string> args) const {
        if (*GetParam().option) args.insert(args.begin(), GetParam().option);
        args.insert(args.begin(), BRENVIK_FLASH);
        return args;
    }
    Run Flash(std::vector<std::string> args, std::chrono::seconds timeout = 120s) {
        e2e::Process flash(FlashArgs(std::move(args)));
        const int status = flash.Wait(timeout);
        return {status, flash.AllOut(), flash.Err()};
    }

    fs::path dir;
    std::unique_ptr<e2e::Process> sim;
};

TEST_P(FlashE2E, ImagesArriveByteIdentical) {
    // Past 255 and 512 blocks in both modes; 1 MiB (2048 blocks) only when replies drive the
    // transfer: answered at the 50 ms ticks it takes 102 s and goes through nothing that 600
    // blocks do not.
    const bool paced = *GetParam().option != '\0';
    for (std::size_t size : {std::size_t{1}, std::size_t{511}, std::size_t{512}, std::size_t{513},
                             std::size_t{100 * 1024}, std::size_t{300 * 1024}, std::size_t{1024 * 1024}}) {
        if (paced && size > 300 * 1024) continue;
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string image = Image(size, static_cast<unsigned>(size));
        const std::string port = StartSim({});
        const Run run = Flash({"--port", port, image}, 600s);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("升级成功!"), std::string::npos) << run.out;
        EXPECT_EQ(sim->Wait(30s), 0) << sim->Err();
        EXPECT_EQ(Read(Saved()), Read(image));
        fs::remove(Saved());
    }
}

// A board that asks for block 1 as soon as the first copy of the information has come, at the
// line's own pace: its request arrives in the 3 ms before the second copy. Answering requests as
// they come, it is answered without the board asking again; paced, the schedule's purge may throw
// it away and the board asks again after its time-out, as the tick-driven schedule has it.
TEST_P(FlashE2E, ABoardThatAsksForBlockOneAtOnceIsAnsweredWithoutAskingAgain) {
    const bool paced = *GetParam().option != '\0';
    const std::string image = Image(4096);
    const std::string port = StartSim({"--settle-ms", "0", "--line-rate"});
    const Run run = Flash({"--no-log-file", "--json", "--port", port, image});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(sim->Wait(30s), 0) << sim->Err();
    const std::string summary = sim->Err();
    EXPECT_NE(summary.find("duplicate info:   1"), std::string::npos) << summary;
    if (!paced) {
        EXPECT_NE(summary.find("repeats:          0"), std::string::npos) << summary;
        EXPECT_EQ(run.out.find("\"event\":\"repeat\""), std::string::npos) << run.out;
    }
}

// A port whose line stops taking data: its terminal side is kept full by a writer beside it and
// its master is never read, so nothing the flasher writes can go. The upgrade ends as a
// communication fault when a write's time-out is up, with words that say the port stopped taking
// data, not at the no-answer limit as a board that does not answer.
TEST_P(FlashE2E, APortThatStopsTakingDataEndsTheUpgradeWithTheWordsForIt) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string path = ::ptsname(master);
    const int side = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(side, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(side, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(side, TCSANOW, &t), 0);
    std::atomic<bool> stop{false};
    std::thread filler([&] {
        const char chunk[64] = {};
        while (!stop.load()) {
            if (::write(side, chunk, sizeof chunk) < 0) std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(300ms);  // full before the flasher opens it

    const Run run = Flash({"--no-log-file", "--port", path, Image(2048)}, 90s);
    stop.store(true);
    filler.join();
    ::close(side);
    ::close(master);
    EXPECT_EQ(run.status, 7) << run.out << run.err;
    EXPECT_NE(run.out.find("串口不接收数据(发送超时)，升级失败"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("the port stopped taking data"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("无响应"), std::string::npos) << run.out;
}

TEST_P(FlashE2E, TheLogShowsTheUpgradeInOrder) {
    const std::string image = Image(1500);
    const std::string port = StartSim({});
    const Run run = Flash({"--port", port, image});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Not a terminal: every log line, in the controller's order.
    const char* expected[] = {"请求升级!", "串口通信转换!", "查询升级!", "接收升级请求！",
                              "SEND_FIRMWARE_INFO!", "IAP_ONUPDATE:1", "IAP_ONUPDATE:2",
                              "IAP_ONUPDATE:3", "升级成功!"};
    std::size_t at = 0;
    for (const char* line : expected) {
        const std::size_t found = run.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << run.out;
        at = found;
    }
}

TEST_P(FlashE2E, DeviceFailureEndsWithTheDevicesTextAndItsStatus) {
    const std::string image = Image(10 * 512);
    const std::string port = StartSim({"--fail", "1@7"});
    const Run run = Flash({"--port", port, image});
    EXPECT_EQ(run.status, 6) << run.out << run.err;
    EXPECT_NE(run.out.find("flash烧写失败,固件升级已停止!"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("IAP_ONUPDATE:6"), std::string::npos);
    EXPECT_EQ(run.out.find("IAP_ONUPDATE:7"), std::string::npos);
    EXPECT_EQ(run.out.find("升级成功!"), std::string::npos);
}

TEST_P(FlashE2E, AcknowledgementFromTheRunningFirmware) {
    const std::string image = Image(3000);
    const std::string port = StartSim({"--ack-from-app"});
    const Run run = Flash({"--port", port, image});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(sim->Wait(30s), 0) << sim->Err();
    EXPECT_EQ(Read(Saved()), Read(image));
}

// A running firmware that sends nothing after the request: the switch to 115200 must not wait
// for a byte to arrive.
TEST_P(FlashE2E, AQuietLineStillSwitchesRates) {
    const std::string image = Image(1000);
    const std::string port = StartSim({"--telemetry-ms", "0"});
    const Run run = Flash({"--port", port, image});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("串口通信异常"), std::string::npos) << run.out;
    EXPECT_EQ(sim->Wait(30s), 0) << sim->Err();
    EXPECT_EQ(Read(Saved()), Read(image));
}

TEST_P(FlashE2E, LostBytesAreRecoveredByTheDevicesRepeat) {
    const std::string image = Image(20 * 1024, 5);
    const std::string port = StartSim({"--drop", "0.001", "--seed", "3", "--block-timeout", "200"});
    const Run run = Flash({"--port", port, image}, 300s);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(sim->Wait(30s), 0) << sim->Err();
    EXPECT_EQ(Read(Saved()), Read(image));
    EXPECT_NE(sim->Err().find("repeats"), std::string::npos) << sim->Err();
}

TEST_P(FlashE2E, CorruptedBytesAreRecoveredByTheDevicesRepeat) {
    const std::string image = Image(20 * 1024, 6);
    const std::string port = StartSim({"--corrupt", "0.0005", "--seed", "4", "--block-timeout", "200"});
    const Run run = Flash({"--port", port, image}, 300s);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(sim->Wait(30s), 0) << sim->Err();
    EXPECT_EQ(Read(Saved()), Read(image));
}

// A short soak: on a line that flips bits, every success whose image differs from the file is
// flagged as suspect (the checksum can let a damaged block through, the damage around it shows),
// and a clean line's success is not. The seeds are fixed; where the faults fall still depends
// on timing, so each run only checks what must hold whatever it met.
TEST_P(FlashE2E, ASuccessOnADamagingLineIsSuspectAndACleanOneIsNot) {
    const std::string image = Image(4096, 5);
    struct Case {
        const char* corrupt;
        const char* seed;
    } cases[] = {{"0.0015", "6"}, {"0.0015", "11"}, {"0", "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("corrupt ") + c.corrupt + ", seed " + c.seed);
        const std::string port =
            StartSim({"--corrupt", c.corrupt, "--seed", c.seed, "--block-timeout", "200", "--info-timeout", "200"});
        const Run run = Flash({"--json", "--no-log-file", "--port", port, image}, 120s);
        sim->Wait(30s);
        std::smatch damage;
        ASSERT_TRUE(std::regex_search(
            run.out, damage,
            std::regex("\"line_damage\":\\{\"reasked_blocks\":([0-9]+),\"dropped_frames\":([0-9]+),\"suspect\":(true|false)\\}")))
            << run.out;
        const bool suspect = damage[3] == "true";
        EXPECT_EQ(suspect, std::stoi(damage[1]) + std::stoi(damage[2]) > 0) << run.out;
        if (std::string(c.corrupt) == "0") {
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_FALSE(suspect) << run.out;
        }
        if (run.status == 0) {
            const bool same = fs::exists(Saved()) && Read(Saved()) == Read(image);
            EXPECT_TRUE(same || suspect) << "a different image, and nothing said so\n" << run.out;
            EXPECT_EQ(run.err.find("warning: the line damaged data") != std::string::npos, suspect) << run.err;
        }
        fs::remove(Saved());
    }
}

// On a terminal that is both the standard output and the standard error, a failure is said
// once: the log line and the hint on the output, nothing of them again on the error stream.
TEST_P(FlashE2E, OnASharedTerminalAFailureIsSaidOnce) {
    const std::string image = Image(3 * 512);
    const std::string port = StartSim({"--fail", "1@2"});
    const e2e::TerminalRun run = e2e::RunOnTerminal(FlashArgs({"--no-log-file", "--port", port, image}), 60s);
    EXPECT_EQ(run.status, 6) << run.output;
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = run.output.find(text); at != std::string::npos; at = run.output.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("flash烧写失败,固件升级已停止!"), 1u) << run.output;
    EXPECT_EQ(count("the flight controller reported a failure"), 1u) << run.output;
}

// A flight controller that never answers: the request schedule runs out (tick 500, 25 s).
TEST_P(FlashE2E, AQuietDeviceEndsWithNoResponse) {
    const std::string image = Image(700);
    const std::string port = StartSim({"--silent"});
    const Run run = Flash({"--port", port, image});
    EXPECT_EQ(run.status, 5) << run.out << run.err;
    EXPECT_NE(run.out.find("固件升级无响应1，升级失败，请检查端口连接情况!"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("接收升级请求！"), std::string::npos) << run.out;
}

TEST_P(FlashE2E, RefusalsNameTheCause) {
    const std::string image = Image(100);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {"port that does not exist", {"--port", "/dev/ttyNOPE9", image}, 3, "No such file or directory"},
        {"port that is not a terminal", {"--port", image, image}, 3, "cannot open"},
        {"file that does not exist", {"--port", "/dev/ttyNOPE9", (dir / "nope.selk").string()}, 4,
         "No such file or directory"},
        {"empty firmware file", {"--port", "/dev/ttyNOPE9", Empty()}, 4, "empty.selk: the file is empty"},
        {"named pipe as firmware", {"--port", "/dev/ttyNOPE9", Fifo()}, 4, "pipe.selk: not a regular file"},
        {"no firmware argument", {"--port", "/dev/ttyNOPE9"}, 2, "FIRMWARE"},
        {"empty port", {"--port", "", image}, 2, "--port needs a device path"},
        {"simulator and a port", {"--simulate", "--port", "/dev/ttyNOPE9", image}, 2,
         "--simulate makes its own port"},
        {"unknown option", {"--frobnicate", image}, 2, "frobnicate"},
        {"a trace where it cannot show", {"--trace", "--quiet", "--port", "/dev/ttyNOPE9", image}, 2,
         "--trace prints one board's frames"},
        {"both stations at once", {"--watch", "--watch-network", image}, 2, "excludes"},
        {"the simulator in the farm station", {"--simulate", "--watch-network", image}, 2,
         "leave out --watch and --watch-network"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Run run = Flash(c.args, 30s);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
        // Every line on standard error says whose it is.
        for (std::size_t at = 0; at < run.err.size();) {
            const std::size_t nl = run.err.find('\n', at);
            EXPECT_EQ(run.err.compare(at, 15, "brenvik-flash: "), 0) << run.err.substr(at, nl - at);
            at = nl == std::string::npos ? run.err.size() : nl + 1;
        }
    }
}

TEST_P(FlashE2E, InterruptClosesThePortAndSaysSo) {
    const std::string image = Image(100);
    const std::string port = StartSim({"--silent"});
    e2e::Process flash(FlashArgs({"--port", port, image}));
    // Wait until the upgrade runs, then interrupt it.
    const std::string first = flash.ReadLine(10s);
    ASSERT_FALSE(first.empty());
    std::this_thread::sleep_for(500ms);
    flash.Signal(SIGINT);
    EXPECT_EQ(flash.Wait(30s), 130) << flash.AllOut() << flash.Err();
    EXPECT_NE(flash.AllOut().find("interrupted"), std::string::npos) << flash.AllOut();
}

// Ctrl-C, SIGTERM and SIGHUP (the terminal closed) half-way through the blocks: the port is
// closed, the status is 130, and the log file says what cut the upgrade short and how far it
// got; also with several-board output.
TEST_P(FlashE2E, AnInterruptionIsWrittenDown) {
    struct Case {
        const char* name;
        int signal;
        std::vector<std::string> options;
        const char* cause;
    } cases[] = {
        {"Ctrl-C", SIGINT, {}, "Ctrl-C"},
        {"SIGTERM", SIGTERM, {}, "SIGTERM"},
        {"SIGHUP", SIGHUP, {}, "SIGHUP, terminal closed"},
        {"SIGHUP, several-board output", SIGHUP, {"--quiet"}, "SIGHUP, terminal closed"},
    };
    const std::string image = Image(40 * 512);
    const std::string log = (dir / "flash.log").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        const std::string port = StartSim({"--line-rate"});
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--log-file", log, "--port", port, image});
        e2e::Process flash(FlashArgs(args));
        const auto started = std::chrono::steady_clock::now();
        auto logText = [&] {
            std::ifstream in(log);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        while (logText().find("IAP_ONUPDATE:3") == std::string::npos && std::chrono::steady_clock::now() - started < 60s)
            flash.Wait(50ms);
        flash.Signal(c.signal);
        EXPECT_EQ(flash.Wait(30s), 130) << flash.AllOut() << flash.Err();
        const std::string text = logText();
        EXPECT_NE(text.find(std::string("升级被中断(") + c.cause + ")，已发送"), std::string::npos) << text;
        EXPECT_NE(text.find("/40块，请重新升级!"), std::string::npos) << text;
        // The next case gets a device of its own.
        sim->Signal(SIGTERM);
        sim->Wait(10s);
    }
}

// Unplugged half-way: the upgrade ends at once (not after its 100 s time-out) as a
// communication fault that says the port disappeared.
TEST_P(FlashE2E, APortThatVanishesEndsTheUpgradeAtOnce) {
    const std::string image = Image(200 * 512);
    const std::string port = StartSim({});
    e2e::Process flash(FlashArgs({"--port", port, image}));
    const auto started = std::chrono::steady_clock::now();
    while (flash.AllOut().find("IAP_ONUPDATE:3") == std::string::npos &&
           std::chrono::steady_clock::now() - started < 60s) {
        flash.Wait(50ms);
    }
    ASSERT_NE(flash.AllOut().find("IAP_ONUPDATE:3"), std::string::npos) << flash.AllOut() << flash.Err();
    sim->Signal(SIGKILL);  // the board's side of the line is gone
    EXPECT_EQ(flash.Wait(30s), 7) << flash.AllOut() << flash.Err();
    EXPECT_NE(flash.AllOut().find("串口已断开，升级失败，请检查端口连接情况!"), std::string::npos) << flash.AllOut();
    EXPECT_NE((flash.AllOut() + flash.Err()).find("the port disappeared"), std::string::npos) << flash.AllOut();
    EXPECT_EQ((flash.AllOut() + flash.Err()).find("did not answer"), std::string::npos);
}

// A stable name (as udev makes in /dev/serial/by-id) leads to the port, and the output names
// the port as the user gave it.
TEST_P(FlashE2E, AStableNameIsAcceptedAndNamedAsGiven) {
    const std::string image = Image(2000);
    const std::string port = StartSim({});
    const std::string stable = (dir / "usb-Board_Flight_Controller_0001-if00").string();
    fs::create_symlink(port, stable);
    const Run run = Flash({"--port", stable, image});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("port " + stable + " open"), std::string::npos) << run.out;
    EXPECT_EQ(sim->Wait(30s), 0) << sim->Err();
    EXPECT_EQ(Read(Saved()), Read(image));
}

// A reader that goes away (brenvik-flash ... | head -2) does not stop the upgrade half-way.
TEST_P(FlashE2E, AClosedOutputDoesNotStopTheUpgrade) {
    const std::string image = Image(20 * 512);
    const std::string port = StartSim({});
    e2e::Process flash(FlashArgs({"--port", port, image}));
    ASSERT_FALSE(flash.ReadLine(10s).empty());
    flash.CloseOut();
    EXPECT_EQ(flash.Wait(120s), 0) << flash.Err();
    EXPECT_EQ(sim->Wait(30s), 0) << sim->Err();
    EXPECT_EQ(Read(Saved()), Read(image));
}

// Every run leaves its lines in the log file under XDG_STATE_HOME, each with a time stamp and
// the port: one board, several-board output (--quiet), a refused port; or in the file named
// with --log-file; or nowhere with --no-log-file.
TEST_P(FlashE2E, TheLogFileKeepsTheRunsLinesWithThePort) {
    const fs::path state = dir / "state";
    const char* previous = std::getenv("XDG_STATE_HOME");
    const std::string saved = previous ? previous : "";
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    struct Restore {
        const std::string& value;
        bool had;
        ~Restore() { had ? ::setenv("XDG_STATE_HOME", value.c_str(), 1) : ::unsetenv("XDG_STATE_HOME"); }
    } restore{saved, previous != nullptr};

    const fs::path defaultLog = state / "brenvik" / "brenvik.log";
    const fs::path otherLog = dir / "elsewhere" / "flash.log";
    const std::string image = Image(1200);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool simulator;
        fs::path log;                       // empty: no log file at all
        std::vector<std::string> expected;  // after the stamp, in this order; "@" is the port
    };
    const std::vector<Case> cases = {
        // With the session's own lines: the program, the firmware, the port, the upgrade.
        {"one board", {}, true, defaultLog,
         {"@ session start: brenvik-flash 1.0.0.2", "@ firmware chosen: " + image + ", 1200 bytes, 3 blocks, SHA-256 ",
          "@ port @ open at 19200 bit/s", "@ port opened at 19200 bit/s", "@ upgrade started (",
          "@ 请求升级!", "@ IAP_ONUPDATE:1", "@ IAP_ONUPDATE:3", "@ 升级成功!", "@ upgrade ended: succeeded after ",
          "@ port closed", "@ ended: exit status 0 (flashed)"}},
        {"several-board output", {"--quiet"}, true, defaultLog,
         {"@ session start: brenvik-flash 1.0.0.2", "@ started",
          "@ firmware chosen: " + image + ", 1200 bytes, 3 blocks, SHA-256 ", "@ port opened at 19200 bit/s",
          "@ upgrade started (", "@ IAP_ONUPDATE:3", "@ 升级成功!", "@ upgrade ended: succeeded after ", "@ port closed",
          "@ flashed 3 blocks"}},
        {"refused port", {}, false, defaultLog, {"@ brenvik-flash: cannot open @: No such file or directory"}},
        {"another file", {"--log-file", otherLog.string()}, true, otherLog, {"@ 升级成功!"}},
        {"no log file", {"--no-log-file"}, true, {}, {}},
    };
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state);
        fs::remove_all(otherLog.parent_path());
        const std::string port = c.simulator ? StartSim({}) : "/dev/ttyNOPE9";
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--port", port, image});
        const Run run = Flash(args);
        EXPECT_EQ(run.status, c.simulator ? 0 : 3) << run.out << run.err;
        if (c.simulator) {
            EXPECT_EQ(sim->Wait(30s), 0) << sim->Err();
        }
        EXPECT_EQ(run.err.find("log file"), std::string::npos) << run.err;
        if (c.log.empty()) {
            EXPECT_FALSE(fs::exists(defaultLog));
            EXPECT_FALSE(fs::exists(otherLog));
            continue;
        }
        if (c.log != defaultLog) {
            EXPECT_FALSE(fs::exists(defaultLog));
        }
        std::ifstream in(c.log);
        ASSERT_TRUE(in) << c.log;
        std::string text;
        for (std::string line; std::getline(in, line);) {
            ASSERT_TRUE(std::regex_search(line, stamp)) << line;
            text += line.substr(24) + "\n";
            EXPECT_EQ(line.compare(24, port.size() + 1, port + " "), 0) << line;  // every line names the port
        }
        std::size_t at = 0;
        for (std::string want : c.expected) {
            for (std::size_t p; (p = want.find('@')) != std::string::npos;) want.replace(p, 1, port);
            const std::size_t found = text.find(want, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << want << "\n" << text;
            at = found;
        }
    }
}

TEST_P(FlashE2E, SimulateFlashesWithoutHardware) {
    const std::string image = Image(2048 + 100);
    const Run run = Flash({"--simulate", "--sim-flash-ms", "0", image});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("identical to the file"), std::string::npos) << run.out;
}

TEST_P(FlashE2E, TraceShowsFramesBothWays) {
    const std::string image = Image(600);
    const Run run = Flash({"--simulate", "--sim-flash-ms", "0", "--trace", image});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("host  -> AA 55 04 0F 13 FF  (upgrade request @ 19200)"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("host  -> AA 55 05 00 4E 53 FF  (query @ 115200)"), std::string::npos);
    EXPECT_NE(run.err.find("device<- AA 55 06 00 FE 0F 13 FF  (acknowledgement 0x0F)"), std::string::npos);
    EXPECT_NE(run.err.find("(block 2 requested)"), std::string::npos);
    EXPECT_NE(run.err.find("(block 2, 88 bytes"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, FlashE2E,
                         testing::Values(ReplyMode{"ReplyDriven", ""}, ReplyMode{"Paced", "--paced"}),
                         [](const testing::TestParamInfo<ReplyMode>& info) { return std::string(info.param.name); });

}  // namespace
