// The programs' own texts in the environment's language, end to end: the help, a run against
// brenvik-sim on a pseudo-terminal (text and JSON Lines), the simulator's summary. The system's
// own texts are the same in every language; JSON Lines' keys and codes are language-free.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

    fs::path dir;
    std::string image;
};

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

}  // namespace
