// What comes from outside, end to end with brenvik-flash and brenvik-sim: log files that are not
// files of the user's (FIFOs, links, devices, another user's directory, a size limit), and names
// that hold escape sequences, line breaks and bytes that are not UTF-8, on a terminal, in the
// log file and in --json (parsed by Python's strict json module).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string NO_LOG_FILE = "brenvik-flash: no log file from here on: ";

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();  // a terminal's line end
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

// The lines of `text` that contain `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    for (const std::string& line : Lines(text)) {
        if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
}

class OutsideInputE2E : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brenvik-outside-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        image = Image(dir / "fw.selk");
    }
    void TearDown() override {
        sims.clear();
        fs::remove_all(dir);
    }

    static std::string Image(const fs::path& path) {
        std::mt19937 rng(11);
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 4 * 512 + 100; ++i) out.put(static_cast<char>(rng()));
        return path.string();
    }

    // A simulated board linked at `path`; its pseudo-terminal's path.
    void Board(const std::string& path) {
        sims.push_back(std::make_unique<e2e::Process>(
            std::vector<std::string>{BRENVIK_SIM, "--once", "--flash-ms", "0", "--link", path}));
        EXPECT_FALSE(sims.back()->ReadLine(10s).empty()) << sims.back()->Err();
    }

    // A file only root may read, with a known content: what a planted link points at.
    std::string RootOnlyFile() const {
        const std::string secret = (dir / "root-only").string();
        std::ofstream(secret) << "secret\n";
        ::chmod(secret.c_str(), 0600);
        return secret;
    }

    // Runs python3 with `script` on `file`; its status and what it printed.
    static std::pair<int, std::string> Python(const std::string& script, const std::string& file) {
        e2e::Process python({"/usr/bin/env", "python3", "-c", script, file});
        const int status = python.Wait(30s);
        return {status, python.AllOut() + python.Err()};
    }

    // True when the file is valid UTF-8 to a strict decoder; else why not.
    static testing::AssertionResult StrictUtf8(const std::string& text, const fs::path& scratch) {
        std::ofstream(scratch, std::ios::binary) << text;
        const auto [status, said] =
            Python("import sys; open(sys.argv[1], 'rb').read().decode('utf-8', 'strict')", scratch.string());
        if (status == 0) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "not UTF-8: " << said;
    }

    fs::path dir;
    std::string image;
    std::vector<std::unique_ptr<e2e::Process>> sims;
};

// ---- log files that are not files of the user's ----

// Whatever stands at the log's name or around it, the upgrade runs to its end at once (a FIFO
// never blocks the start), says in one line why there is no log, and writes nothing through a
// link: the root-only file the links point at keeps its content.
TEST_F(OutsideInputE2E, ALogFileThatIsNoFileOfTheUsersIsRefusedInOneLine) {
    const std::string secret = RootOnlyFile();
    const fs::path state = dir / "state";
    const fs::path brenvik = state / "brenvik";
    const std::string defaultLog = (brenvik / "brenvik.log").string();
    const std::string namedFifo = (dir / "pipe.log").string();
    const std::string limited = (dir / "limited.log").string();
    constexpr uid_t OTHER_USER = 4242;
    auto stateDirectory = [&](mode_t mode, uid_t owner) {
        fs::create_directories(brenvik);
        ::chmod(brenvik.c_str(), mode);
        if (owner != ::geteuid()) {
            EXPECT_EQ(::chown(brenvik.c_str(), owner, owner), 0) << std::strerror(errno);
        }
    };
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void()> make;
        std::vector<std::string> options;  // before the firmware
        std::string reason;                // after "no log file from here on: "
        const char* wrapper = nullptr;     // a shell line the flasher runs under
    };
    const std::vector<Case> cases = {
        {"a FIFO named with --log-file", false, [&] { ::mkfifo(namedFifo.c_str(), 0600); },
         {"--log-file", namedFifo}, namedFifo + " is a FIFO, not a regular file"},
        {"a FIFO at the default place", false,
         [&] {
             stateDirectory(0700, ::geteuid());
             ::mkfifo(defaultLog.c_str(), 0600);
         },
         {}, defaultLog + " is a FIFO, not a regular file"},
        {"a link at the default place to a root-only file", false,
         [&] {
             stateDirectory(0700, ::geteuid());
             EXPECT_EQ(::symlink(secret.c_str(), defaultLog.c_str()), 0);
         },
         {}, defaultLog + " is a symbolic link, not a regular file"},
        {"another user's state directory open to all, its log a link to a root-only file", true,
         [&] {
             stateDirectory(0777, OTHER_USER);
             EXPECT_EQ(::symlink(secret.c_str(), defaultLog.c_str()), 0);
         },
         {}, brenvik.string() + " belongs to another user (uid 4242): not used for the log file"},
        {"the user's state directory open to all", false, [&] { stateDirectory(0777, ::geteuid()); }, {},
         brenvik.string() + " is writable by other users (mode 0777): not used for the log file"},
        {"a device named with --log-file", false, [] {}, {"--log-file", "/dev/full"},
         "/dev/full is a character device, not a regular file"},
        {"a log file past the file size limit", false,
         [&] { std::ofstream(limited) << std::string(65536, 'x'); },
         {"--log-file", limited}, limited + ": File too large", "ulimit -f 1 && exec \"$0\" \"$@\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::printf("skipped (giving a directory to another user needs root): %s\n", c.name);
            continue;
        }
        fs::remove_all(state);
        c.make();
        std::vector<std::string> argv;
        if (c.wrapper) argv = {"/bin/sh", "-c", c.wrapper};
        argv.insert(argv.end(), {"/usr/bin/env", "XDG_STATE_HOME=" + state.string(), BRENVIK_FLASH, "--simulate",
                                 "--sim-flash-ms", "0"});
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(image);
        e2e::Process flash(argv);
        const int status = flash.Wait(20s);
        ASSERT_NE(status, -1) << "still running after 20 s (blocked on the log file?): " << flash.AllOut()
                              << flash.Err();
        EXPECT_EQ(status, 0) << flash.AllOut() << flash.Err();
        EXPECT_NE(flash.AllOut().find("identical to the file"), std::string::npos) << flash.AllOut();
        EXPECT_EQ(LinesWith(flash.Err(), "log file"), std::vector<std::string>{NO_LOG_FILE + c.reason});
        EXPECT_EQ(ReadFile(secret), "secret\n");
    }
}

// ---- names with escape sequences, line breaks and bytes that are not UTF-8 ----

// A board's link and a firmware file named with what a terminal acts on (a window title, a
// screen clear), a line break followed by what looks like a record of the log, and bytes that
// are not UTF-8; Chinese in it stays readable.
const std::string HOSTILE = "板\x1b]0;owned\x07\x1b[2J\n2026-01-01 00:00:00.000 COM9 升级成功!\xff\xfe";
// The same as the terminal and the log show it.
const std::string HOSTILE_SHOWN = "板\\e]0;owned\\x07\\e[2J\\n2026-01-01 00:00:00.000 COM9 升级成功!\\xff\\xfe";

// Every control character in `output` is one of the flasher's own: a line end, or the escape
// sequences of its progress bar and live lines ("\033[K" clears a line, "\033[J" the screen from
// there on, "\033[<n>A" goes up).
testing::AssertionResult OnlyOwnControls(const std::string& output) {
    static const std::regex own(R"(^\x1b\[(K|J|\d+A))");
    for (std::size_t i = 0; i < output.size(); ++i) {
        const auto c = static_cast<unsigned char>(output[i]);
        if (c == '\n' || c == '\r') continue;
        if (c == 0x1b) {
            std::smatch m;
            const std::string rest = output.substr(i, 8);
            if (std::regex_search(rest, m, own)) continue;
        }
        if (c < 0x20 || c == 0x7f) {
            return testing::AssertionFailure() << "control byte " << static_cast<int>(c) << " at " << i << ": "
                                               << output.substr(i > 40 ? i - 40 : 0, 80);
        }
    }
    return testing::AssertionSuccess();
}

// The log file: one record a line, each with the stamp and a port from `ports` (or "-" for the
// session's start in a run of several boards); no control character in it; UTF-8. Its records'
// texts.
std::vector<std::string> CheckLog(const fs::path& log, const std::set<std::string>& ports) {
    static const std::regex record(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (\S+)( (.*))?$)");
    std::vector<std::string> texts;
    const std::string text = ReadFile(log);
    EXPECT_TRUE(OnlyOwnControls(text)) << log;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    for (const std::string& line : Lines(text)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, record)) << line;
        // The run's own first line names no board when the run is for several.
        const bool runStart = m[1].str() == "-" && m[3].str().rfind("session start: ", 0) == 0;
        EXPECT_TRUE(runStart || ports.count(m[1].str()) == 1u) << "a record of another port: " << line;
        texts.push_back(m[1].str() + " " + m[3].str());
    }
    return texts;
}

// One board on a terminal (the progress bar), several boards on a terminal (their live lines
// and the table), one with --quiet on a pipe, and refusals: the name is shown escaped wherever
// it appears, no escape sequence from it reaches the terminal, and the log file keeps one
// record a line with the name escaped in its port column.
TEST_F(OutsideInputE2E, AHostileNameIsShownEscapedOnTheTerminalAndInTheLog) {
    const std::string port = (dir / HOSTILE).string();
    const std::string shownPort = dir.string() + "/" + HOSTILE_SHOWN;
    // The log's port column has no blank: the third field of a record is always the port.
    const std::string logPort = std::regex_replace(shownPort, std::regex(" "), "\\x20");
    const std::string plain = (dir / "plain").string();
    const std::string firmware = (dir / (HOSTILE + ".selk")).string();
    fs::copy_file(image, firmware);
    const fs::path log = dir / "flash.log";
    struct Case {
        const char* name;
        bool terminal;
        std::vector<std::string> boards;  // simulated, linked at these names
        std::vector<std::string> options;
        int status;
        std::vector<std::string> shown;   // in the output
        std::vector<std::string> logged;  // records of the log: "<port column> <text>"
    };
    const std::string shownFirmware = dir.string() + "/" + HOSTILE_SHOWN + ".selk";
    const std::vector<Case> cases = {
        {"one board on a terminal", true, {port}, {"--port", port, firmware}, 0,
         {"port " + shownPort + " open at 19200 bit/s", "firmware " + shownFirmware + ": "},
         {logPort + " port " + shownPort + " open at 19200 bit/s", logPort + " 升级成功!"}},
        {"two boards on a terminal", true, {port, plain}, {"--port", port, "--port", plain, firmware}, 0,
         {shownPort + ": flashed", shownPort + "  flashed"},
         {logPort + " started", logPort + " 升级成功!", plain + " 升级成功!"}},
        {"one board, --quiet, on a pipe", false, {port}, {"--quiet", "--port", port, firmware}, 0,
         {shownPort + ": flashed"}, {logPort + " 升级成功!"}},
        {"a port that is not there", false, {}, {"--port", port + "-gone", firmware}, 3,
         {"brenvik-flash: cannot open " + shownPort + "-gone: No such file or directory"},
         {logPort + "-gone brenvik-flash: cannot open " + shownPort + "-gone: No such file or directory"}},
        {"a firmware file that is not there", false, {}, {"--port", plain, firmware + "-gone"}, 4,
         {"brenvik-flash: cannot use the firmware file " + shownFirmware + "-gone: No such file or directory"},
         {plain + " brenvik-flash: cannot use the firmware file " + shownFirmware + "-gone: No such file or directory"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        sims.clear();
        for (const std::string& board : c.boards) Board(board);
        std::vector<std::string> argv = {BRENVIK_FLASH, "--log-file", log.string()};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        std::string output;
        int status;
        if (c.terminal) {
            const e2e::TerminalRun run = e2e::RunOnTerminal(argv, 60s);
            status = run.status;
            output = run.output;
        } else {
            e2e::Process flash(argv);
            status = flash.Wait(60s);
            output = flash.AllOut() + flash.Err();
        }
        EXPECT_EQ(status, c.status) << output;
        EXPECT_TRUE(OnlyOwnControls(output)) << output;
        EXPECT_TRUE(StrictUtf8(output, dir / "output.txt"));
        for (const std::string& want : c.shown) EXPECT_NE(output.find(want), std::string::npos) << want << "\n" << output;

        const std::vector<std::string> records = CheckLog(log, {logPort, logPort + "-gone", plain});
        EXPECT_TRUE(StrictUtf8(ReadFile(log), dir / "output.txt"));
        for (const std::string& want : c.logged) {
            EXPECT_NE(std::find(records.begin(), records.end(), want), records.end()) << "not in the log: " << want;
        }
        for (auto& sim : sims) EXPECT_EQ(sim->Wait(30s), c.status == 0 ? 0 : 1) << sim->Err();
    }
}

// --json gives valid UTF-8 JSON on every line whatever the port's bytes: Python's json module
// (strict about UTF-8 and about control characters in strings) reads every line, and the port
// comes back as given, but for its bytes that are not UTF-8, which come back as the text \xNN.
TEST_F(OutsideInputE2E, JsonLinesAreValidWhateverTheNames) {
    const std::string port = (dir / HOSTILE).string();
    const std::string plain = (dir / "plain").string();
    Board(port);
    Board(plain);
    e2e::Process flash({BRENVIK_FLASH, "--json", "--no-log-file", "--port", port, "--port", plain, image});
    ASSERT_EQ(flash.Wait(60s), 0) << flash.AllOut() << flash.Err();
    const fs::path lines = dir / "events.jsonl";
    std::ofstream(lines, std::ios::binary) << flash.AllOut();

    // Each line parsed on its own; the ports seen, as JSON with only ASCII in it.
    const auto [status, said] = Python(
        "import sys, json\n"
        "ports = set()\n"
        "for raw in open(sys.argv[1], 'rb').read().split(b'\\n'):\n"
        "    record = json.loads(raw.decode('utf-8', 'strict')) if raw else {}\n"
        "    if record.get('event') not in (None, 'run_start', 'run_end'):\n"
        "        ports.add(record['port'])\n"
        "for p in sorted(ports): print(json.dumps(p, ensure_ascii=True))\n",
        lines.string());
    ASSERT_EQ(status, 0) << said << "\n" << flash.AllOut();
    const std::string expected = std::string("\"") + dir.string() +
                                 "/\\u677f\\u001b]0;owned\\u0007\\u001b[2J\\n2026-01-01 00:00:00.000 COM9 "
                                 "\\u5347\\u7ea7\\u6210\\u529f!\\\\xff\\\\xfe\"\n";
    EXPECT_EQ(said, std::string("\"") + plain + "\"\n" + expected);
    for (auto& sim : sims) EXPECT_EQ(sim->Wait(30s), 0) << sim->Err();
}

}  // namespace
