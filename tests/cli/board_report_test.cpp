// What several boards tell the user: the combined status, the live line that fits the
// terminal, lines prefixed with their port, JSON Lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "activity_log.h"
#include "board_report.h"
#include "captured.h"
#include "exit_status.h"
#include "json_record.h"
#include "live_text.h"

namespace {

// 2026-12-16T21:04:05.123Z, for records with a known time stamp.
std::chrono::system_clock::time_point FixedTime() {
    using namespace std::chrono;
    // sys_days gives midnight UTC of the date, and the added durations make a time point exact to
    // the millisecond. T spells the same instant, so the two must be changed together.
    return sys_days{year{2026} / December / 16} + hours{21} + minutes{4} + seconds{5} + milliseconds{123};
}
// The time field as it stands in a record, without commas; the expected strings add those around
// it.
constexpr const char* T = "\"time\":\"2026-12-16T21:04:05.123Z\"";

TEST(CombinedStatus, TheMostSeriousFailureWins) {
    using namespace cli;
    // No boards at all counts as flashed. In the third row the winner stands in the middle, so
    // taking the first or last status would fail. 42 is outside the documented ranking and must
    // still win over flashed.
    struct Case {
        std::vector<int> statuses;
        int combined;
    } cases[] = {
        {{}, EXIT_FLASHED},
        {{EXIT_FLASHED, EXIT_FLASHED}, EXIT_FLASHED},
        {{EXIT_NO_RESPONSE, EXIT_COMM_FAULT, EXIT_FLASHED}, EXIT_COMM_FAULT},
        {{EXIT_FLASHED, 42}, 42},
    };
    for (const Case& c : cases) EXPECT_EQ(CombinedStatus(c.statuses), c.combined);
}

// The order the README gives for several boards, most serious first (0, flashed, last): each
// status against the next one, in both orders of the boards, so that any two neighbours swapped
// in the ranking are caught.
TEST(CombinedStatus, EachStatusOutranksTheNextInTheDocumentedOrder) {
    // The ranking isn't numeric: 1 outranks 6, yet 5 outranks 3 and 10 comes after 2. Neither a
    // maximum nor a minimum of the statuses could pass.
    const int order[] = {130, 1, 6, 7, 8, 9, 5, 3, 4, 2, 10, 0};
    // Twelve statuses give eleven neighbouring pairs, the last being 10 against 0. Comparing i + 1
    // with the size keeps order[i + 1] inside the array.
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
        const int higher = order[i], lower = order[i + 1];
        EXPECT_EQ(cli::CombinedStatus({higher, lower}), higher) << higher << " before " << lower;
        EXPECT_EQ(cli::CombinedStatus({lower, higher}), higher) << lower << " before " << higher;
    }
}

TEST(JsonString, EscapesWhatJsonNeedsAndKeepsUtf8) {
    EXPECT_EQ(cli::JsonString("升级成功!"), "\"升级成功!\"");
    EXPECT_EQ(cli::JsonString("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u0001\"");
}

// Gives each test its own empty temporary file, which the system deletes on closing. A report
// declared in a test body is destroyed before TearDown closes the file it writes to.
class ReportTest : public ::testing::Test {
protected:
    void SetUp() override { out = std::tmpfile(); }
    void TearDown() override { std::fclose(out); }
    std::FILE* out = nullptr;
};

TEST_F(ReportTest, LinesArePrefixedWithTheirPort) {
    cli::BoardReport report(out, cli::OutputMode::Lines);
    report.Started("/dev/ttyUSB0");
    report.Log("/dev/ttyUSB0", "请求升级!");
    // This port never had Started called, and its line must still come out under its own name.
    report.Log("/dev/ttyUSB1", "查询升级!");
    // The numbers after the hint are seconds, bytes, blocks, repeats and dropped, in that order,
    // so a new member placed among them would shift every such list here. 25.04 seconds prints as
    // 25.0, and the hint goes on an indented line of its own without the port.
    cli::BoardResult r{"/dev/ttyUSB1", cli::EXIT_NO_RESPONSE, "no response", "check the cable", 25.04, 24, 3, 0, 0};
    report.Ended(r);
    EXPECT_EQ(Captured(out),
              "/dev/ttyUSB0: started\n/dev/ttyUSB0: 请求升级!\n/dev/ttyUSB1: 查询升级!\n"
              "/dev/ttyUSB1: FAILED: no response (exit status 5) after 25.0 s\n  check the cable\n");
}

TEST_F(ReportTest, QuietPrintsOnlyResults) {
    cli::BoardReport report(out, cli::OutputMode::Quiet);
    report.Started("A");
    report.Log("A", "请求升级!");
    report.Progress("A", 1, 2, 1, 530);
    report.Ended({"A", 0, "flashed", "", 1.25, 1100, 2, 1, 0});
    EXPECT_EQ(Captured(out), "A: flashed 2 blocks (1100 bytes sent) in 1.2 s, 1 repeated request\n");
}

TEST_F(ReportTest, JsonLinesOneObjectPerEvent) {
    cli::BoardReport report(out, cli::OutputMode::Json);
    report.SetClock(FixedTime);
    report.RunStarted();
    report.Started("A");
    report.Log("A", "接收升级请求！");
    report.Progress("A", 1, 2, 1, 530);
    report.Repeat("A", 1, 1, 2);
    report.Ended({"A", 0, "flashed", "", 1.5, 1100, 2, 1, 0});
    report.RunEnded(0, {{"A", 0, "flashed", "", 1.5, 1100, 2, 1, 0}});
    const std::string t = T;
    EXPECT_EQ(Captured(out),
              "{\"event\":\"run_start\"," + t + ",\"schema\":\"brenvik-flash/1\",\"version\":\"" +
                  cli::ProgramVersion() + "\"}\n"
              "{\"event\":\"started\"," + t + ",\"port\":\"A\"}\n"
              "{\"event\":\"log\"," + t + ",\"port\":\"A\",\"text\":\"接收升级请求！\"}\n"
              "{\"event\":\"progress\"," + t + ",\"port\":\"A\",\"block\":1,\"blocks\":2,\"sent\":1,\"bytes\":530}\n"
              "{\"event\":\"repeat\"," + t + ",\"port\":\"A\",\"what\":\"block 1\",\"repeats\":1,\"in_a_row\":2}\n"
              "{\"event\":\"ended\"," + t + ",\"port\":\"A\",\"outcome\":\"flashed\",\"status\":0,\"seconds\":1.500,"
              "\"bytes\":1100,\"blocks\":2,\"repeats\":1,\"dropped\":0}\n"
              "{\"event\":\"run_end\"," + t + ",\"status\":0,\"boards\":[{\"port\":\"A\",\"outcome\":\"flashed\",\"status\":0,\"attempts\":1}]}\n");
}

// The station's dashboard: its address with the token, once, where the user reads (the error
// stream, or above the live lines), with --json as a record too; the log file, which people send
// along, gets the address without its token.
TEST_F(ReportTest, TheDashboardsAddressIsSaidOnceAndTheLogFileGetsNoToken) {
    const std::string address = "http://127.0.0.1:8080/?token=0123456789abcdef0123456789abcdef";
    const std::string said = "brenvik-flash: dashboard: " + address + "\n";
    struct Case {
        cli::OutputMode mode;
        std::string out;
        std::string err;
    } cases[] = {
        {cli::OutputMode::Lines, "", said},
        {cli::OutputMode::Quiet, "", said},
        {cli::OutputMode::Json, "{\"event\":\"dashboard\"," + std::string(T) + ",\"address\":\"" + address + "\"}\n", said},
    };
    const std::filesystem::path logPath = std::filesystem::temp_directory_path() /
                                          ("brenvik-dashboard-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".log");
    for (const Case& c : cases) {
        std::filesystem::remove(logPath);
        std::FILE* o = std::tmpfile();
        std::FILE* e = std::tmpfile();
        {
            activity_log::ActivityLog log(activity_log::LogOptions{logPath.string(), activity_log::DEFAULT_CAP_BYTES,
                                                                   activity_log::DEFAULT_KEPT_FILES, false});
            cli::BoardReport report(o, c.mode);
            report.SetClock(FixedTime);
            report.SetErrorStream(e);
            report.SetActivityLog(&log);
            report.Dashboard(address);
        }
        EXPECT_EQ(Captured(o), c.out);
        EXPECT_EQ(Captured(e), c.err);
        std::ifstream in(logPath);
        std::stringstream logged;
        logged << in.rdbuf();
        EXPECT_NE(logged.str().find("dashboard: http://127.0.0.1:8080/"), std::string::npos) << logged.str();
        EXPECT_EQ(logged.str().find("token"), std::string::npos) << logged.str();
        std::fclose(o);
        std::fclose(e);
    }
    std::filesystem::remove(logPath);
    // Under the live lines: above them, and on the error stream only when that is another place.
    for (const bool onScreen : {true, false}) {
        std::FILE* o = std::tmpfile();
        std::FILE* e = std::tmpfile();
        cli::BoardReport report(o, cli::OutputMode::Live, 100);
        report.SetErrorStream(e);
        report.SetErrorsOnScreen(onScreen);
        report.Started("/dev/ttyUSB0", "", "", "1");
        report.Dashboard(address);
        const std::string screen = Captured(o);
        EXPECT_NE(screen.find("brenvik-flash: dashboard: " + address), std::string::npos) << screen;
        EXPECT_EQ(Captured(e), onScreen ? "" : said);
        std::fclose(o);
        std::fclose(e);
    }
}

// A success is suspect when the line damaged anything the host saw: blocks asked for again, or
// frames from the board dropped as damaged — either alone is enough.
TEST_F(ReportTest, ASuccessIsSuspectWhenTheLineDamagedAnything) {
    struct Case {
        int reasked, dropped;
        bool suspect;
    } cases[] = {{0, 0, false}, {3, 0, true}, {0, 1, true}, {2, 5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.reasked) + " re-asked, " + std::to_string(c.dropped) + " dropped");
        cli::BoardResult r{"A", 0, "flashed", "", 1.5, 1100, 2, 0, 0};
        r.lineDamageKnown = true;
        r.reaskedBlocks = c.reasked;
        r.droppedFrames = c.dropped;
        for (cli::OutputMode mode : {cli::OutputMode::Lines, cli::OutputMode::Json}) {
            std::FILE* file = std::tmpfile();
            cli::BoardReport report(file, mode);
            report.Ended(r);
            const std::string text = Captured(file);
            std::fclose(file);
            if (mode == cli::OutputMode::Json) {
                EXPECT_NE(text.find("\"line_damage\":{\"reasked_blocks\":" + std::to_string(c.reasked) +
                                    ",\"dropped_frames\":" + std::to_string(c.dropped) +
                                    ",\"suspect\":" + (c.suspect ? "true" : "false") + "}"),
                          std::string::npos)
                    << text;
            } else {
                EXPECT_EQ(text.find("on a line that damaged data") != std::string::npos, c.suspect) << text;
            }
        }
    }
}

// A failed board's record says why (the device's code, the system's reason for a port that
// would not open) and standard error says it too, each line with the program's name and the
// port, whatever the output mode.
TEST_F(ReportTest, FailuresSayWhyInTheRecordAndOnStandardError) {
    cli::BoardResult device{"A", cli::EXIT_DEVICE_FAILED, "device failure", "run the upgrade again", 1.0, 594, 1, 0, 0};
    device.reason = "flash烧写校验失败,固件升级已停止!";
    device.deviceCode = 2;
    cli::BoardResult open{"/dev/ttyUSB9", cli::EXIT_PORT_UNAVAILABLE, "cannot open", "check the cable", 0.0, 0, 0, 0, 0};
    open.reason = "串口被占用或者不存在! (No such file or directory)";
    open.openErrorKind = "Absent";
    open.openErrorCode = 2;
    open.openErrorText = "No such file or directory";
    // One expected text serves all three modes. A message of two lines gets the program and port
    // prefix on both, its ESC byte is shown as \e, and its final newline adds no empty line. An
    // error with an empty port has the program's name alone.
    const std::string err =
        "brenvik-flash: A: flash烧写校验失败,固件升级已停止! (device failure code 2)\n"
        "brenvik-flash: A: run the upgrade again\n"
        "brenvik-flash: /dev/ttyUSB9: 串口被占用或者不存在! (No such file or directory)\n"
        "brenvik-flash: /dev/ttyUSB9: check the cable\n"
        "brenvik-flash: /dev/ttyUSB9: Application Error: WARNING:  read() Failed\n"
        "brenvik-flash: /dev/ttyUSB9: Port: \\e[2J\n"
        "brenvik-flash: cannot use the firmware file fw.selk: the file is empty\n";
    for (cli::OutputMode mode : {cli::OutputMode::Lines, cli::OutputMode::Quiet, cli::OutputMode::Json}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // New files for each mode, because Captured reads from the start and would return the
        // earlier modes' text as well.
        std::FILE* o = std::tmpfile();
        std::FILE* e = std::tmpfile();
        cli::BoardReport report(o, mode);
        report.SetErrorStream(e);
        report.SetClock(FixedTime);
        report.Ended(device);
        report.Ended(open);
        // This text goes to standard error only: the JSON expected below has no record for it,
        // while the Error call after it does get one.
        report.Failure("/dev/ttyUSB9", "Application Error: WARNING:  read() Failed\nPort: \x1b[2J\n");
        report.Error("", "cannot use the firmware file fw.selk: the file is empty", cli::EXIT_FILE_UNREADABLE);
        EXPECT_EQ(Captured(e), err);
        if (mode == cli::OutputMode::Json) {
            const std::string t = T;
            EXPECT_EQ(Captured(o),
                      "{\"event\":\"ended\"," + t + ",\"port\":\"A\",\"outcome\":\"device failure\",\"status\":6,"
                      "\"seconds\":1.000,\"bytes\":594,\"blocks\":1,\"repeats\":0,\"dropped\":0,"
                      "\"reason\":\"flash烧写校验失败,固件升级已停止!\",\"hint\":\"run the upgrade again\",\"device_code\":2}\n"
                      "{\"event\":\"ended\"," + t + ",\"port\":\"/dev/ttyUSB9\",\"outcome\":\"cannot open\",\"status\":3,"
                      "\"seconds\":0.000,\"bytes\":0,\"blocks\":0,\"repeats\":0,\"dropped\":0,"
                      "\"reason\":\"串口被占用或者不存在! (No such file or directory)\",\"hint\":\"check the cable\","
                      "\"open_error\":{\"kind\":\"Absent\",\"code\":2,\"text\":\"No such file or directory\"}}\n"
                      "{\"event\":\"error\"," + t + ",\"text\":\"cannot use the firmware file fw.selk: the file is empty\","
                      "\"status\":4}\n");
        }
        std::fclose(o);
        std::fclose(e);
    }
}

TEST(JsonTime, IsRfc3339InUtcWithMilliseconds) {
    using namespace std::chrono;
    // The epoch checks the padding with zeros, and 2028 a leap day at its last millisecond. One
    // millisecond before the epoch needs rounding down: cutting towards zero would land on
    // 1970-01-01 with a negative fraction instead of 23:59:59.999 the day before.
    const struct {
        system_clock::time_point when;
        const char* text;
    } cases[] = {
        {FixedTime(), "2026-12-16T21:04:05.123Z"},
        {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
        {sys_days{year{2028} / February / 29} + hours{23} + minutes{59} + seconds{59} + milliseconds{999},
         "2028-02-29T23:59:59.999Z"},
        {system_clock::time_point{} - milliseconds{1}, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::JsonTime(c.when), c.text);
}

// A narrow terminal shortens the line instead of wrapping it.
TEST_F(ReportTest, LiveLinesFitTheTerminal) {
    const std::string port = "/dev/serial/by-id/usb-Board_FC_0001";
    for (int width : {120, 40, 24}) {
        SCOPED_TRACE(width);
        cli::BoardReport report(out, cli::OutputMode::Live, width);
        report.Started(port);
        report.State(port, "sending");
        report.Progress(port, 5, 10, 5, 2600);
        report.Repeat(port, 6, 2, 4);
        const std::string line = report.LiveLine(port);
        EXPECT_LE(cli::DisplayWidth(line), width - 1) << line;
        // The port, or a shorter name of it, whole.
        EXPECT_TRUE(line.rfind(port, 0) == 0 || line.rfind("usb-Board_FC_0001  ", 0) == 0) << line;
        if (width == 120) {
            EXPECT_NE(line.find("sending  [##########----------]  50%"), std::string::npos) << line;
            EXPECT_NE(line.find("50%  block 6 4x in a row"), std::string::npos) << line;
            // The repeated block went out again: still stuck there. Another one: no longer.
            report.Progress(port, 6, 10, 6, 3100);
            EXPECT_NE(report.LiveLine(port).find("block 6 4x in a row"), std::string::npos);
            report.Progress(port, 7, 10, 7, 3600);
            EXPECT_EQ(report.LiveLine(port).find("in a row"), std::string::npos) << report.LiveLine(port);
            EXPECT_NE(report.LiveLine(port).find("repeats 2"), std::string::npos) << report.LiveLine(port);
        }
    }
}

// A live line shortened to the terminal keeps whole characters and whole words: at every
// width, a name in Chinese (three bytes a character, two columns) is shown whole or in a
// shorter form of it (its last parts), never cut inside a character or a word, and the line
// fits the terminal's columns. The same for a board still running, an announced board and one
// that ended.
TEST_F(ReportTest, ALiveLineCutToTheTerminalKeepsWholeCharacters) {
    const std::string port = "/dev/飞控/串口-一号板";
    cli::BoardResult ended{port, cli::EXIT_NO_RESPONSE, "no response", "", 2.0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        std::function<void(cli::BoardReport&)> events;
    };
    const Case cases[] = {
        {"running", [&](cli::BoardReport& r) { r.Started(port); r.State(port, "发送中"); }},
        {"announced", [&](cli::BoardReport& r) { r.Started(port, "台架一 飞控 一号", "localhost"); }},
        {"ended", [&](cli::BoardReport& r) { r.Started(port); r.Ended(ended); }},
    };
    auto words = [](const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while ((start = text.find_first_not_of(' ', start)) != std::string::npos) {
            const std::size_t end = text.find(' ', start);
            out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            start = end;
        }
        return out;
    };
    auto validUtf8 = [](const std::string& text) {
        for (std::size_t i = 0; i < text.size();) {
            const unsigned char b = static_cast<unsigned char>(text[i]);
            const std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
            if (n == 0 || i + n > text.size()) return false;
            for (std::size_t k = 1; k < n; ++k)
                if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
            i += n;
        }
        return true;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cli::BoardReport wide(out, cli::OutputMode::Live, 400);
        c.events(wide);
        const std::string full = wide.LiveLine(port);
        ASSERT_GT(full.size(), 40u) << full;
        ASSERT_NE(full.find("一号"), std::string::npos) << full;
        const std::vector<std::string> fullWords = words(full);
        for (int width = 20; width <= static_cast<int>(full.size()) + 1; ++width) {
            SCOPED_TRACE(width);
            cli::BoardReport report(out, cli::OutputMode::Live, width);
            c.events(report);
            const std::string line = report.LiveLine(port);
            ASSERT_LE(cli::DisplayWidth(line), width - 1) << line;
            ASSERT_TRUE(validUtf8(line)) << line;
            ASSERT_FALSE(line.empty());
            // Each word shown is a word of the whole line, or the end of one (a shorter name).
            for (const std::string& w : words(line)) {
                bool whole = false;
                for (const std::string& f : fullWords)
                    whole = whole || (f.size() >= w.size() && f.compare(f.size() - w.size(), w.size(), w) == 0);
                EXPECT_TRUE(whole) << w << " in " << line;
            }
        }
    }
}

// A port named with an escape sequence, a line break and bytes that are not UTF-8 is shown
// escaped in every mode: one line per event, nothing a terminal acts on, JSON that is UTF-8.
TEST_F(ReportTest, APortsNameIsShownEscapedInEveryMode) {
    // Printed raw, the line break would make the rest of the name look like a result line of a
    // board A.
    const std::string port = "/tmp/\x1b]0;t\x07\nA: flashed\xff";
    const std::string shown = "/tmp/\\e]0;t\\x07\\nA: flashed\\xff";
    const cli::BoardResult failed{port, cli::EXIT_NO_RESPONSE, "no response", "check \x1b[2J the cable", 2.0, 24, 3, 0, 0};
    struct Case {
        cli::OutputMode mode;
        std::string expected;  // what the events below print
    };
    // JSON writes control characters with its own escapes, so a parser gets the ESC byte back. The
    // byte 0xff has no place in UTF-8 and becomes the text \xff, whose backslash JSON then
    // doubles. The hint is escaped just like the port.
    const Case cases[] = {
        {cli::OutputMode::Lines,
         shown + ": started\n" + shown + ": 请求升级!\n" + shown + ": FAILED: no response (exit status 5) after 2.0 s\n" +
             "  check \\e[2J the cable\n"},
        {cli::OutputMode::Quiet, shown + ": FAILED: no response (exit status 5) after 2.0 s\n  check \\e[2J the cable\n"},
        {cli::OutputMode::Json,
         "{\"event\":\"started\"," + std::string(T) + ",\"port\":\"/tmp/\\u001b]0;t\\u0007\\nA: flashed\\\\xff\"}\n"
         "{\"event\":\"log\"," + T + ",\"port\":\"/tmp/\\u001b]0;t\\u0007\\nA: flashed\\\\xff\",\"text\":\"请求升级!\"}\n"
         "{\"event\":\"ended\"," + T + ",\"port\":\"/tmp/\\u001b]0;t\\u0007\\nA: flashed\\\\xff\",\"outcome\":\"no response\","
         "\"status\":5,\"seconds\":2.000,\"bytes\":24,\"blocks\":3,\"repeats\":0,\"dropped\":0,"
         "\"hint\":\"check \\u001b[2J the cable\"}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        std::FILE* f = std::tmpfile();
        cli::BoardReport report(f, c.mode);
        report.SetClock(FixedTime);
        report.Started(port);
        report.Log(port, "请求升级!");
        report.Ended(failed);
        EXPECT_EQ(Captured(f), c.expected);
        std::fclose(f);
    }
    cli::BoardReport live(out, cli::OutputMode::Live, 120);
    live.Started(port);
    // rfind with position 0 looks only at the start of the line, so this tests a prefix.
    EXPECT_EQ(live.LiveLine(port).rfind(shown + "  starting  [", 0), 0u) << live.LiveLine(port);
}

}  // namespace

namespace {

// A board announced on the network is known by its service and host besides its port: in the
// records, the started line, the live line and the log's lines.
TEST_F(ReportTest, AnAnnouncedBoardIsNamedByItsServiceAndHost) {
    const std::string port = "rfc2217://127.0.0.1:4001";
    cli::BoardResult result{port, 0, "flashed", "", 1.5, 1100, 2, 0, 0};
    result.service = "bench1-a";
    result.host = "localhost.";
    struct Case {
        cli::OutputMode mode;
        std::string expected;
    } cases[] = {
        {cli::OutputMode::Json,
         "{\"event\":\"started\"," + std::string(T) + ",\"port\":\"" + port +
             "\",\"service\":\"bench1-a\",\"host\":\"localhost.\"}\n"
             "{\"event\":\"ended\"," + T + ",\"port\":\"" + port +
             "\",\"service\":\"bench1-a\",\"host\":\"localhost.\",\"outcome\":\"flashed\",\"status\":0,"
             "\"seconds\":1.500,\"bytes\":1100,\"blocks\":2,\"repeats\":0,\"dropped\":0}\n"
             "{\"event\":\"run_end\"," + T + ",\"status\":0,\"boards\":[{\"port\":\"" + port +
             "\",\"service\":\"bench1-a\",\"host\":\"localhost.\",\"outcome\":\"flashed\",\"status\":0,\"attempts\":1}]}\n"},
        {cli::OutputMode::Lines, port + ": started: bench1-a on localhost\n" + port +
                                     ": flashed 2 blocks (1100 bytes sent) in 1.5 s\n"},
    };
    for (const Case& c : cases) {
        std::FILE* file = std::tmpfile();
        cli::BoardReport report(file, c.mode);
        report.SetClock(FixedTime);
        report.Started(port, result.service, result.host);
        report.Ended(result);
        report.RunEnded(0, {result});
        EXPECT_EQ(Captured(file), c.expected);
        std::fclose(file);
    }
    cli::BoardReport live(out, cli::OutputMode::Live, 100);
    live.Started(port, "bench1-a", "localhost");
    EXPECT_EQ(live.LiveLine(port).rfind("bench1-a on localhost  starting  [", 0), 0u) << live.LiveLine(port);
}

}  // namespace

namespace {

// Which parts a running board's live line keeps at each width: the graphic bar goes first,
// then the rate, then the time left, then the port's longer names; the percent, the block asked
// for again and the slot's label stay longest. What stays is whole and fits.
TEST_F(ReportTest, ANarrowLiveLineDropsItsPartsInOrder) {
    const std::string port = "/dev/serial/by-id/usb-Board_FC_0001";
    struct Case {
        int width;
        bool bar, rate, left, fullName, shortName, state, repeatLong, repeatShort;
    } cases[] = {
        {200, true, true, true, true, false, true, true, false},
        {110, false, true, true, true, false, true, true, false},
        {100, false, false, true, true, false, true, true, false},
        {95, false, false, false, true, false, true, true, false},
        {85, false, false, false, false, true, true, true, false},
        {60, false, false, false, false, true, true, true, false},
        {50, false, false, false, false, true, false, true, false},
        {40, false, false, false, false, true, false, false, true},
        {32, false, false, false, false, false, false, false, true},
        {24, false, false, false, false, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        cli::BoardReport report(out, cli::OutputMode::Live, c.width);
        report.Started(port, "", "", "A");
        report.State(port, "sending");
        report.Progress(port, 4, 10, 4, 2100);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        report.Progress(port, 5, 10, 5, 2600);
        report.Repeat(port, 6, 2, 4);
        const std::string line = report.LiveLine(port);
        EXPECT_LE(cli::DisplayWidth(line), c.width - 1) << line;
        EXPECT_EQ(line.rfind("[A] ", 0), 0u) << line;
        EXPECT_NE(line.find("50%"), std::string::npos) << line;
        EXPECT_EQ(line.find("[#####") != std::string::npos, c.bar) << line;
        EXPECT_EQ(line.find("KiB/s") != std::string::npos, c.rate) << line;
        EXPECT_EQ(line.find(" left") != std::string::npos, c.left) << line;
        EXPECT_EQ(line.find(port) != std::string::npos, c.fullName) << line;
        EXPECT_EQ(line.find("[A] usb-Board_FC_0001") != std::string::npos ||
                      line.find("[A] serial/by-id/usb-Board_FC_0001") != std::string::npos,
                  c.shortName)
            << line;
        EXPECT_EQ(line.find("sending") != std::string::npos, c.state) << line;
        EXPECT_EQ(line.find("block 6 4x in a row") != std::string::npos, c.repeatLong) << line;
        EXPECT_EQ(line.find("block 6 4x") != std::string::npos && !c.repeatLong, c.repeatShort) << line;
    }
}

// Until the board answers, its line counts the seconds it has waited, as the window does.
TEST_F(ReportTest, AWaitingBoardCountsTheSecondsWaited) {
    cli::BoardReport report(out, cli::OutputMode::Live, 80);
    report.Started("A");
    report.State("A", "requesting");
    EXPECT_NE(report.LiveLine("A").find("waiting for the board 0 s"), std::string::npos) << report.LiveLine("A");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The tick's unchanged state draws the line again: the seconds move on on the screen.
    const std::size_t before = Captured(out).size();
    report.State("A", "requesting");
    EXPECT_NE(Captured(out).substr(before).find("waiting for the board 1 s"), std::string::npos) << Captured(out);
    report.State("A", "sending");
    EXPECT_EQ(report.LiveLine("A").find("waiting"), std::string::npos) << report.LiveLine("A");
}

// A port with one shorter name only ("/tmp/st/link1": "link1") keeps it before its state is
// shortened; only then does the slot's label stand alone.
TEST_F(ReportTest, APortWithOneShorterNameKeepsItBeforeTheStateIsShortened) {
    const struct {
        int width;
        const char* line;
    } cases[] = {
        {60, "[1] /tmp/st/link1  waiting for the board 0 s  0%"},
        {40, "[1] link1  waiting 0 s  0%"},
        {24, "[1] link1  0 s  0%"},
        {20, "[1] link1  0 s  0%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        cli::BoardReport report(out, cli::OutputMode::Live, c.width);
        report.Started("/tmp/st/link1", "", "", "1");
        report.State("/tmp/st/link1", "requesting");
        EXPECT_EQ(report.LiveLine("/tmp/st/link1"), c.line);
    }
}

// Text wrapped for the lines above the live ones: at blanks, between Chinese characters (but
// no line starts with a comma or a closing bracket, nor ends with an opening one), after a '/',
// a word wider than a line cut only where it must be; continued lines indented.
TEST(WrapText, BreaksAtWordBoundariesAndKeepsEverything) {
    struct Case {
        std::string text;
        int columns;
        std::vector<std::string> lines;
    } cases[] = {
        {"FAILED: device failure (exit status 6)", 24, {"FAILED: device failure", "  (exit status 6)"}},
        {"flash烧写校验失败,固件升级已停止!", 20, {"flash烧写校验失败,固", "  件升级已停止!"}},
        {"更短的线缆、良好的接头", 10, {"更短的线", "  缆、良好", "  的接头"}},
        {"已烧写 8 块(发送了 4280 字节)", 12, {"已烧写 8 块", "  (发送了", "  4280 字节)"}},
        {"用时 2.1 秒,线路损坏", 11, {"用时 2.1", "  秒,线路损", "  坏"}},
        {"/dev/serial/by-id/usb-Board: flashed", 22, {"/dev/serial/by-id/", "  usb-Board: flashed"}},
        {"abcdefghijklmnopqrstuvwxyz", 10, {"abcdefghij", "  klmnopqr", "  stuvwxyz"}},
        {"short", 24, {"short"}},
        {"two\nlines", 24, {"two", "lines"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<std::string> lines = cli::WrapText(c.text, c.columns, "  ");
        EXPECT_EQ(lines, c.lines);
        for (const std::string& line : lines) EXPECT_LE(cli::DisplayWidth(line), c.columns) << line;
    }
    EXPECT_EQ(cli::DisplayWidth("飞控 ok"), 7);
    EXPECT_EQ(cli::DisplayWidth("e\xcc\x81"), 1);  // a combining accent takes no column
}

// The live lines are one block under everything else: a board's result, its reason in the
// device's words and a warning are printed above them, and the redraw moves up over exactly
// the block's rows, however many rows the lines above took.
TEST_F(ReportTest, LinesAboveTheLiveLinesAreNeverDrawnOver) {
    cli::BoardReport report(out, cli::OutputMode::Live, 40);
    report.SetErrorsOnScreen(true);
    report.SetErrorStream(out);
    report.Started("A");
    report.Started("B");
    report.Started("C");
    EXPECT_EQ(report.LiveRows(), 3);
    cli::BoardResult failed{"A", cli::EXIT_DEVICE_FAILED, "device failure", "run the upgrade again", 1.0, 594, 1, 0, 0};
    failed.reason = "flash烧写校验失败,固件升级已停止!";
    failed.deviceCode = 2;
    const std::size_t before = Captured(out).size();
    report.Ended(failed);
    const std::string drawn = Captured(out).substr(before);
    // Up over the three live rows, erased, the failure (several rows at 40 columns), then the
    // two boards still running.
    EXPECT_EQ(drawn.rfind("\033[3A\r\033[J", 0), 0u) << drawn;
    EXPECT_NE(drawn.find("A: FAILED: device failure"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("  flash烧写校验失败,固件升级已停止!"), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find("\033[", 8), std::string::npos) << drawn;
    EXPECT_EQ(report.LiveRows(), 2);
    const std::size_t after = Captured(out).size();
    report.Failure("B", "the port's latency timer is slow: 16 ms");
    const std::string next = Captured(out).substr(after);
    EXPECT_EQ(next.rfind("\033[2A\r\033[J", 0), 0u) << next;
    EXPECT_NE(next.find("brenvik-flash: B: the port's latency"), std::string::npos) << next;
    EXPECT_NE(next.find("ms\nB  starting  [-"), std::string::npos) << next;
    EXPECT_NE(next.find("0%\nC  starting  [-"), std::string::npos) << next;
    EXPECT_EQ(next.find("A  "), std::string::npos) << next;
}

// More boards in progress than the screen has rows: the live lines leave a row free, the last
// of them counts the boards not shown, and the redraw moves up over the rows drawn.
TEST_F(ReportTest, MoreBoardsThanRowsAreCountedOnTheLastLiveLine) {
    cli::BoardReport report(out, cli::OutputMode::Live, 80);
    report.SetRowsSource([] { return 5; });
    for (const char* port : {"A", "B", "C", "D", "E", "F"}) report.Started(port);
    EXPECT_EQ(report.LiveRows(), 3);
    const std::size_t before = Captured(out).size();
    report.State("F", "sending");
    const std::string drawn = Captured(out).substr(before);
    EXPECT_EQ(drawn, "\033[3A\r\033[JA  starting  [--------------------]  0%\nB  starting  [--------------------]  0%\n"
                     "... 4 more boards in progress\n");
}

// With the error stream elsewhere (a file), a warning goes there and above the live lines too:
// the user watching them sees it.
TEST_F(ReportTest, AWarningShowsAboveTheLiveLinesAndOnAnErrorStreamElsewhere) {
    std::FILE* e = std::tmpfile();
    cli::BoardReport report(out, cli::OutputMode::Live, 80);
    report.SetErrorStream(e);
    report.Started("A");
    report.Failure("A", "the port's latency timer is slow");
    EXPECT_EQ(Captured(e), "brenvik-flash: A: the port's latency timer is slow\n");
    EXPECT_NE(Captured(out).find("\033[1A\r\033[Jbrenvik-flash: A: the port's latency timer is slow\nA  starting"),
              std::string::npos)
        << Captured(out);
    std::fclose(e);
}

// A terminal made narrower: the redraw moves up over the rows it drew, one a line, never more
// (that would erase the lines above them on a terminal that does not rewrap), and the lines
// drawn now fit the new width.
TEST_F(ReportTest, TheRedrawAfterAResizeMovesUpOverTheRowsItDrewAndFitsTheNewWidth) {
    int width = 80;
    cli::BoardReport report(out, cli::OutputMode::Live, width);
    report.SetWidthSource([&width] { return width; });
    const std::string port = "/dev/serial/by-id/usb-Board_FC_0001_with_a_long_name";
    report.Started(port);
    report.Started("B");
    width = 40;
    const std::size_t before = Captured(out).size();
    report.State("B", "sending");
    const std::string drawn = Captured(out).substr(before);
    EXPECT_EQ(drawn.rfind("\033[2A\r\033[J", 0), 0u) << drawn;
    EXPECT_EQ(report.LiveRows(), 2);
    std::size_t start = drawn.find("\033[J") + 3;
    for (std::size_t nl; (nl = drawn.find('\n', start)) != std::string::npos; start = nl + 1)
        EXPECT_LE(cli::DisplayWidth(drawn.substr(start, nl - start)), 39) << drawn;
    // A resize while nothing changes: the next tick's unchanged state draws the lines anew.
    width = 30;
    const std::size_t quiet = Captured(out).size();
    report.State("B", "sending");
    const std::string again = Captured(out).substr(quiet);
    EXPECT_EQ(again.rfind("\033[2A\r\033[J", 0), 0u) << again;
    EXPECT_NE(again.find("\nB  sending"), std::string::npos) << again;
    const std::size_t still = Captured(out).size();
    report.State("B", "sending");
    EXPECT_EQ(Captured(out).size(), still) << "drawn again with nothing changed";
}

// The end table on a terminal too narrow for it: a line per board, its port and how it ended.
TEST_F(ReportTest, TheEndTableBecomesALinePerBoardWhenItDoesNotFit) {
    const std::vector<cli::BoardResult> results = {
        {"/dev/ttyUSB0", cli::EXIT_DEVICE_FAILED, "device failure", "", 1.0, 594, 1, 0, 0},
        {"/dev/ttyUSB1", 0, "flashed", "", 2.0, 10566, 20, 0, 0},
    };
    for (int width : {120, 40, 24}) {
        SCOPED_TRACE(width);
        std::FILE* f = std::tmpfile();
        cli::BoardReport report(f, cli::OutputMode::Live, width);
        report.Summary(results);
        const std::string text = Captured(f);
        std::fclose(f);
        if (width == 120) {
            EXPECT_NE(text.find("port          outcome"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("outcome"), std::string::npos) << text;
            EXPECT_NE(text.find("/dev/ttyUSB0: device"), std::string::npos) << text;
            EXPECT_NE(text.find("/dev/ttyUSB1: flashed\n"), std::string::npos) << text;
        }
        std::size_t start = 0;
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            const std::string row = text.substr(start, nl - start);
            const std::string shown = row.rfind("\r\033[J", 0) == 0 ? row.substr(4) : row;
            EXPECT_LE(cli::DisplayWidth(shown), width - 1) << shown;
        }
    }
}

// A port in use names the program that holds it, as the window does.
TEST_F(ReportTest, APortInUseNamesItsHolder) {
    cli::BoardResult busy{"/dev/ttyUSB0", cli::EXIT_PORT_UNAVAILABLE, "cannot open", "close it", 0.0, 0, 0, 0, 0};
    busy.reason = "串口被占用或者不存在! (Device or resource busy)";
    for (const char* kind : {"InUse", "Absent"}) {
        SCOPED_TRACE(kind);
        busy.openErrorKind = kind;
        std::FILE* e = std::tmpfile();
        cli::BoardReport report(out, cli::OutputMode::Lines);
        report.SetErrorStream(e);
        report.SetHolderLookup([](const std::string& p) { return p == "/dev/ttyUSB0" ? "minicom (pid 4242)" : ""; });
        report.Ended(busy);
        const std::string text = Captured(e);
        std::fclose(e);
        EXPECT_EQ(text.find("brenvik-flash: /dev/ttyUSB0: held by minicom (pid 4242)\n") != std::string::npos,
                  std::string(kind) == "InUse")
            << text;
    }
}

}  // namespace

namespace {

// Records that cannot be kept: on the error stream (above the live lines when they are shown,
// and there only when the error stream is their terminal), and with JSON as its own record;
// the board's results name their record.
TEST_F(ReportTest, RecordsThatCannotBeKeptAreSaidAboveTheLiveLinesAndAsAJsonRecord) {
    const std::string text = "the records of upgrades cannot be kept: disk full";
    {
        std::FILE* e = std::tmpfile();
        cli::BoardReport report(out, cli::OutputMode::Live, 80);
        report.SetErrorStream(e);
        report.SetErrorsOnScreen(true);
        report.Started("A");
        report.RecordsFailed(text);
        EXPECT_EQ(Captured(e), "");  // the same terminal: said once, above the live lines
        EXPECT_NE(Captured(out).find("\033[J" "brenvik-flash: " + text + "\nA  starting"), std::string::npos)
            << Captured(out);
        std::fclose(e);
    }
    std::FILE* json = std::tmpfile();
    std::FILE* e = std::tmpfile();
    cli::BoardReport report(json, cli::OutputMode::Json);
    report.SetClock(FixedTime);
    report.SetErrorStream(e);
    report.RecordsFailed(text);
    cli::BoardResult r;
    r.port = "A";
    r.outcome = "flashed";
    r.recordId = "0b6f1e0c-3d2a-4c8e-9f10-1234567890ab";
    report.Started("A");
    report.Ended(r);
    report.RunEnded(0, {r});
    const std::string lines = Captured(json);
    EXPECT_NE(lines.find(std::string("{\"event\":\"records_failed\",") + T + ",\"text\":\"" + text + "\"}\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("\"dropped\":0,\"record_id\":\"0b6f1e0c-3d2a-4c8e-9f10-1234567890ab\""), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("\"attempts\":1,\"record_id\":\"0b6f1e0c-3d2a-4c8e-9f10-1234567890ab\"}]"), std::string::npos)
        << lines;
    EXPECT_EQ(Captured(e), "brenvik-flash: " + text + "\n");
    std::fclose(json);
    std::fclose(e);
}

}  // namespace
