// The programs' own texts in the environment's language, end to end: the help, a run against
// brenvik-sim on a pseudo-terminal (text and JSON Lines), the simulator's summary. The system's
// own texts are the same in every language; JSON Lines' keys and codes are language-free.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sets the locale's variables for the programs started after it (and only these).
void Environment(const std::string& lang, const char* language = nullptr) {
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", lang.c_str(), 1);
    if (language) {
        ::setenv("LANGUAGE", language, 1);
    } else {
        ::unsetenv("LANGUAGE");
    }
}

struct Outcome {
    int status;
    std::string out, err;
};

Outcome Start(std::vector<std::string> argv, std::chrono::seconds timeout = 120s) {
    e2e::Process p(std::move(argv));
    const int status = p.Wait(timeout);
    return {status, p.AllOut(), p.Err()};
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(LanguageE2E, HelpIsInTheLocalesLanguage) {
    struct Case {
        const char* lang;
        std::vector<std::string> present, absent;
    };
    const std::vector<std::string> chinese = {"用法: brenvik-flash [选项] [FIRMWARE]", "选项:", "显示此帮助信息并退出",
                                              "退出状态:", "飞控收下了整个固件", "不写日志文件"};
    const std::vector<std::string> english = {"Usage: brenvik-flash [OPTIONS] [FIRMWARE]", "Options:",
                                              "Print this help message and exit", "Exit status:",
                                              "the flight controller took the whole image", "write no log file"};
    const Case cases[] = {
        {"C", english, chinese},
        {"en_US.UTF-8", english, chinese},
        {"zh_CN.UTF-8", chinese, english},
        {"zh_TW.UTF-8", chinese, english},
        {"zh_HK.UTF-8", chinese, english},
        {"zh_SG.UTF-8", chinese, english},
    };
    for (const Case& c : cases) {
        Environment(c.lang);
        const Outcome run = Start({BRENVIK_FLASH, "--help"});
        EXPECT_EQ(run.status, 0) << c.lang << run.err;
        for (const auto& p : c.present) EXPECT_TRUE(Has(run.out, p)) << c.lang << ": no " << p << "\n" << run.out;
        for (const auto& a : c.absent) EXPECT_FALSE(Has(run.out, a)) << c.lang << ": " << a;
        // The options themselves, the placeholders and the numbers are the same in both.
        EXPECT_TRUE(Has(run.out, "--strict-line")) << c.lang;
        EXPECT_TRUE(Has(run.out, "130")) << c.lang;

        const Outcome sim = Start({BRENVIK_SIM, "--help"});
        EXPECT_EQ(sim.status, 0) << c.lang;
        const bool zh = std::string(c.lang).rfind("zh", 0) == 0;
        EXPECT_EQ(Has(sim.out, "伪终端上的模拟飞控"), zh) << c.lang;
        EXPECT_EQ(Has(sim.out, "a simulated flight controller on a pseudo-terminal"), !zh) << c.lang;
    }
}

TEST(LanguageE2E, ARefusedCommandLineIsInTheLocalesLanguage) {
    struct Case {
        const char* lang;
        std::vector<std::string> args;
        const char* expected;
    };
    const Case cases[] = {
        {"C", {"--json", "--quiet", "x.bin"}, "brenvik-flash: --json and --quiet exclude each other"},
        {"zh_CN.UTF-8", {"--json", "--quiet", "x.bin"}, "brenvik-flash: --json 和 --quiet 不能同用"},
        {"C", {"--no-such-option"}, "brenvik-flash: Run with --help for more information."},
        {"zh_CN.UTF-8", {"--no-such-option"}, "brenvik-flash: 用 --help 查看更多信息。"},
        {"zh_TW.UTF-8", {"--no-such-option"}, "brenvik-flash: 多余的参数:--no-such-option"},
        {"C", {}, "brenvik-flash: FIRMWARE is required"},
        {"zh_CN.UTF-8", {}, "brenvik-flash: 缺少 FIRMWARE"},
    };
    for (const Case& c : cases) {
        Environment(c.lang);
        std::vector<std::string> argv = {BRENVIK_FLASH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Outcome run = Start(argv);
        EXPECT_EQ(run.status, 2) << c.lang;
        EXPECT_TRUE(Has(run.err, c.expected)) << c.lang << ": " << run.err;
    }
}

class LanguageRun : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brenvik-lang-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        image = (dir / "image.bin").string();
        std::mt19937 rng(3);
        std::ofstream out(image, std::ios::binary);
        for (int i = 0; i < 6 * 512; ++i) out.put(static_cast<char>(rng()));
    }
    void TearDown() override { fs::remove_all(dir); }

    // The simulator (with `extra`) and the flasher on its pty; the simulator's summary in simErr.
    Outcome FlashSim(std::vector<std::string> extra, std::vector<std::string> flashArgs, std::string* simErr) {
        std::vector<std::string> argv = {BRENVIK_SIM, "--once", "--flash-ms", "0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        e2e::Process sim(argv);
        const std::string port = sim.ReadLine(10s);
        EXPECT_FALSE(port.empty()) << sim.Err();
        std::vector<std::string> flash = {BRENVIK_FLASH, "--no-log-file", "--port", port};
        flash.insert(flash.end(), flashArgs.begin(), flashArgs.end());
        flash.push_back(image);
        const Outcome run = Start(flash);
        sim.Wait(30s);
        *simErr = sim.Err();
        return run;
    }

    // `boards` simulated boards (none: the flasher alone), each named with --port, then
    // `flashArgs` and `firmware` (empty: the image).
    Outcome FlashBoards(int boards, const std::vector<std::string>& flashArgs, const std::string& firmware = "") {
        std::vector<std::unique_ptr<e2e::Process>> sims;
        std::vector<std::string> flash = {BRENVIK_FLASH, "--no-log-file"};
        for (int i = 0; i < boards; ++i) {
            sims.push_back(std::make_unique<e2e::Process>(
                std::vector<std::string>{BRENVIK_SIM, "--once", "--flash-ms", "0", "--telemetry-ms", "0"}));
            const std::string port = sims.back()->ReadLine(10s);
            EXPECT_FALSE(port.empty()) << sims.back()->Err();
            flash.insert(flash.end(), {"--port", port});
        }
        flash.insert(flash.end(), flashArgs.begin(), flashArgs.end());
        flash.push_back(firmware.empty() ? image : firmware);
        const Outcome run = Start(flash);
        for (auto& sim : sims) sim->Wait(30s);
        return run;
    }

    fs::path dir;
    std::string image;
};

// The columns a line takes on a terminal: the three-byte UTF-8 characters here are Chinese and
// take two.
int Columns(const std::string& line) {
    int columns = 0;
    for (unsigned char c : line) {
        if ((c & 0xC0) == 0x80) continue;
        columns += c >= 0xE0 ? 2 : 1;
    }
    return columns;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
}

TEST_F(LanguageRun, AFailedRunGivesItsHintInChineseAndTheSystemsTextsAsTheyAre) {
    Environment("zh_CN.UTF-8");
    std::string simErr;
    const Outcome run = FlashSim({"--fail", "1@2"}, {}, &simErr);
    EXPECT_EQ(run.status, 6) << run.out << run.err;
    // The system's own text, unchanged; the flasher's hint, Chinese.
    EXPECT_TRUE(Has(run.out, "flash烧写失败,固件升级已停止!")) << run.out;
    EXPECT_TRUE(Has(run.err, "飞控报告了失败(见上一行);请重新升级,若再次失败请检查固件文件")) << run.err;
    EXPECT_FALSE(Has(run.err, "the flight controller reported a failure")) << run.err;
    // The simulator's summary.
    EXPECT_TRUE(Has(simErr, "结果:             失败(引导程序报告了失败)")) << simErr;
}

TEST_F(LanguageRun, ASucceededRunEndsWithTheSystemsSuccessInEitherLanguage) {
    for (const char* lang : {"C", "zh_CN.UTF-8"}) {
        Environment(lang);
        std::string simErr;
        const Outcome run = FlashSim({}, {}, &simErr);
        EXPECT_EQ(run.status, 0) << lang << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "升级成功!")) << lang << run.out;
        const bool zh = std::string(lang) != "C";
        EXPECT_EQ(Has(simErr, "完成(收到了完整固件)"), zh) << lang << simErr;
        EXPECT_EQ(Has(simErr, "completed (a whole image was received)"), !zh) << lang << simErr;
    }
}

TEST_F(LanguageRun, JsonLinesKeepTheirKeysAndCodesAndGiveTheirTextsInChinese) {
    Environment("zh_SG.UTF-8");
    std::string simErr;
    const Outcome run = FlashSim({"--fail", "1@2"}, {"--json"}, &simErr);
    EXPECT_EQ(run.status, 6) << run.out << run.err;
    std::string ended;
    std::size_t start = 0;
    while (start < run.out.size()) {
        const std::size_t nl = run.out.find('\n', start);
        const std::string line = run.out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (Has(line, "\"event\":\"ended\"")) ended = line;
        start = nl == std::string::npos ? run.out.size() : nl + 1;
    }
    ASSERT_FALSE(ended.empty()) << run.out;
    EXPECT_TRUE(Has(ended, "\"outcome\":\"device failure\"")) << ended;
    EXPECT_TRUE(Has(ended, "\"status\":6")) << ended;
    EXPECT_TRUE(Has(ended, "\"hint\":\"飞控报告了失败")) << ended;
}

// The flasher's own lines, one board and several, in the locale's language: the firmware line
// and the end line of one board, the started and result lines of two and the heading of their
// end table (its columns by the terminal's columns), the JSON Lines' texts; the outcomes' codes
// and the keys stay as they are.
TEST_F(LanguageRun, TheFlashersLinesAndTheEndTableAreInTheLocalesLanguage) {
    const std::string missing = (dir / "none.bin").string();
    struct Case {
        const char* lang;
        int boards;  // simulated boards named with --port; 0: none
        std::vector<std::string> args;
        std::string firmware;  // empty: the image
        int status;
        std::vector<std::string> present, absent;
        const char* heading;  // the end table's first word; null: no table
    };
    const Case cases[] = {
        {"C", 1, {}, "", 0,
         {"firmware " + image + ": 3072 bytes, 6 blocks\n", "\nflashed 6 blocks (3072 bytes) in "}, {"已烧写", "固件"}, nullptr},
        {"zh_CN.UTF-8", 1, {}, "", 0,
         {"固件 " + image + ":3072 字节,6 块\n", "\n已烧写 6 块(3072 字节),用时 "}, {"flashed 6", "firmware"}, nullptr},
        {"C", 2, {}, "", 0,
         {": started\n", ": flashed 6 blocks (", " bytes sent) in "}, {"已烧写", "开始"}, "port"},
        {"zh_CN.UTF-8", 2, {}, "", 0,
         {": 开始\n", ": 已烧写 6 块(发送了 ", " 字节),用时 ", "  已烧写  "}, {"flashed", "started", "outcome"}, "串口"},
        {"zh_CN.UTF-8", 0, {"--simulate", "--json"}, "", 0,
         {"\"event\":\"log\"", "\"text\":\"模拟飞控在 /dev/", "\"text\":\"模拟飞控:收到 3072 字节,与文件相同\"",
          "\"outcome\":\"flashed\""},
         {"simulated"}, nullptr},
        // The image is read before any port is touched: this port is never opened.
        {"C", 0, {"--json", "--port", (dir / "port").string()}, missing, 4,
         {"\"event\":\"error\"", "\"text\":\"cannot use the firmware file " + missing, "\"status\":4"}, {"无法"}, nullptr},
        {"zh_CN.UTF-8", 0, {"--json", "--port", (dir / "port").string()}, missing, 4,
         {"\"event\":\"error\"", "\"text\":\"无法使用固件文件 " + missing, "\"status\":4"}, {"cannot"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lang) + ", " + std::to_string(c.boards) + " boards, " +
                     (c.args.empty() ? "" : c.args.front()));
        Environment(c.lang);
        const Outcome run = FlashBoards(c.boards, c.args, c.firmware);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        for (const std::string& p : c.present) EXPECT_TRUE(Has(run.out, p)) << "no " << p << " in\n" << run.out;
        for (const std::string& a : c.absent) EXPECT_FALSE(Has(run.out, a)) << a << " in\n" << run.out;
        if (!c.heading) continue;
        // The heading and a row per board, each ending in the same column (the repeats).
        const std::vector<std::string> lines = Lines(run.out);
        std::size_t at = 0;
        while (at < lines.size() && lines[at].rfind(c.heading, 0) != 0) ++at;
        ASSERT_LT(at + 2, lines.size()) << "no end table in\n" << run.out;
        for (std::size_t row = at + 1; row <= at + 2; ++row)
            EXPECT_EQ(Columns(lines[row]), Columns(lines[at])) << lines[at] << "\n" << lines[row];
    }
}

}  // namespace
