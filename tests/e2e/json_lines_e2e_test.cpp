// brenvik-flash --json against brenvik-sim: every record of every kind of run checked against
// docs/brenvik-flash-json.schema.json by python3-jsonschema (validate_json_lines.py), and every
// failure reason on standard error, whatever the output mode.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class JsonLinesE2E : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brenvik-json-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        image = (dir / "fw.selk").string();
        std::ofstream out(image, std::ios::binary);
        for (int i = 0; i < 5 * 512 + 77; ++i) out.put(static_cast<char>(i * 7 + 3));
    }
    void TearDown() override {
        sims.clear();
        fs::remove_all(dir);
    }

    // A simulated board linked at dir/<name>, for one upgrade.
    std::string Board(const std::string& name, std::vector<std::string> extra = {}, int flashMs = 0) {
        std::vector<std::string> argv = {BRENVIK_SIM, "--once", "--flash-ms", std::to_string(flashMs), "--link",
                                         (dir / name).string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        sims[name] = std::make_unique<e2e::Process>(argv);
        EXPECT_FALSE(sims[name]->ReadLine(10s).empty()) << sims[name]->Err();
        return (dir / name).string();
    }

    // What the validator says of `lines` from a run that ended with `status`; empty when all is
    // well.
    std::string Faults(const std::string& lines, int status) {
        const fs::path file = dir / "run.jsonl";
        std::ofstream(file, std::ios::binary) << lines;
        e2e::Process python({"/usr/bin/python3", BRENVIK_VALIDATOR, BRENVIK_SCHEMA, file.string(),
                             std::to_string(status)});
        const int rc = python.Wait(60s);
        return rc == 0 ? std::string() : "validator status " + std::to_string(rc) + ":\n" + python.AllOut() + python.Err();
    }

    fs::path dir;
    std::string image;
    std::map<std::string, std::unique_ptr<e2e::Process>> sims;
};

// One board, several, a device's failure, ports that do not open, the firmware file, refused
// arguments and the simulator: each run's lines follow the schema, start with run_start and end
// with run_end, whose status is the process's; the fields that say why are there, and standard
// error says it too.
TEST_F(JsonLinesE2E, EveryKindOfRunFollowsTheSchema) {
    struct Case {
        const char* name;
        std::function<std::vector<std::string>()> args;  // after --json --no-log-file
        int status;
        std::vector<std::string> inJson;  // texts of the records
        std::vector<std::string> inErr;   // lines of standard error
    };
    const std::string nope = (dir / "ttyNOPE").string();
    const Case cases[] = {
        {"one board", [&] { return std::vector<std::string>{"--port", Board("one"), image}; }, 0,
         {"\"outcome\":\"flashed\",\"status\":0", "\"schema\":\"brenvik-flash/1\""}, {}},
        {"several boards, one reports a failure",
         [&] {
             return std::vector<std::string>{"--port", Board("a"), "--port", Board("b"), "--port",
                                             Board("c", {"--fail", "2@3"}), image};
         },
         6,
         {"\"outcome\":\"device failure\",\"status\":6", "\"device_code\":2", "\"reason\":\"flash烧写校验失败,固件升级已停止!\"",
          "\"status\":6,\"boards\":["},
         {"brenvik-flash: " + (dir / "c").string() + ": flash烧写校验失败,固件升级已停止! (device failure code 2)"}},
        {"device failure code 1", [&] { return std::vector<std::string>{"--port", Board("f", {"--fail", "1@2"}), image}; },
         6, {"\"device_code\":1"},
         {"brenvik-flash: " + (dir / "f").string() + ": flash烧写失败,固件升级已停止! (device failure code 1)"}},
        {"port that does not exist", [&] { return std::vector<std::string>{"--port", nope, image}; }, 3,
         {"\"open_error\":{\"kind\":\"Absent\",\"code\":2,\"text\":\"No such file or directory\"}"},
         {"brenvik-flash: " + nope + ": 串口被占用或者不存在! (No such file or directory)"}},
        {"port that is a regular file", [&] { return std::vector<std::string>{"--port", image, image}; }, 3,
         {"\"open_error\":{\"kind\":\"NotSerial\""}, {"brenvik-flash: " + image + ": 串口被占用或者不存在! ("}},
        {"firmware file missing", [&] { return std::vector<std::string>{"--port", nope, (dir / "nope.selk").string()}; },
         4, {"\"event\":\"error\"", "No such file or directory\",\"status\":4}"},
         {"brenvik-flash: cannot use the firmware file " + (dir / "nope.selk").string() + ": No such file or directory"}},
        {"unknown option", [&] { return std::vector<std::string>{"--frobnicate", image}; }, 2,
         {"\"text\":\"The following argument was not expected: --frobnicate\",\"status\":2"},
         {"brenvik-flash: The following argument was not expected: --frobnicate"}},
        {"one port named twice", [&] { return std::vector<std::string>{"--port", image, "--port", image, image}; }, 2,
         {"name the same port"}, {"brenvik-flash: --port " + image + " and --port " + image + " name the same port"}},
        {"simulated board", [&] { return std::vector<std::string>{"--simulate", "--sim-flash-ms", "0", image}; }, 0,
         {"simulated flight controller: 2637 bytes received, identical to the file"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {BRENVIK_FLASH, "--json", "--no-log-file"};
        for (const std::string& a : c.args()) argv.push_back(a);
        e2e::Process flash(argv);
        EXPECT_EQ(flash.Wait(120s), c.status) << flash.AllOut() << flash.Err();
        const std::string out = flash.AllOut();
        EXPECT_EQ(Faults(out, c.status), "") << out;
        for (const std::string& text : c.inJson) EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
        for (const std::string& line : c.inErr)
            EXPECT_NE(("\n" + flash.Err()).find("\n" + line), std::string::npos) << line << "\n" << flash.Err();
        if (c.status == 0) {
            EXPECT_EQ(flash.Err(), "");
        }
        sims.clear();
    }
}

// Why an upgrade failed reaches standard error, each line starting with brenvik-flash:, in
// every output mode (the plain one, --quiet, --json), so that 2>errors.log keeps it.
TEST_F(JsonLinesE2E, FailureReasonsGoToStandardErrorInEveryMode) {
    const std::string nope = (dir / "ttyNOPE").string();
    struct Case {
        const char* name;
        std::function<std::vector<std::string>()> args;
        int status;
        std::vector<std::string> inErr;
    };
    const Case cases[] = {
        {"device failure", [&] { return std::vector<std::string>{"--port", Board("f", {"--fail", "3@2"}), image}; }, 6,
         {": 飞控长接收固件超时,升级已停止! (device failure code 3)", ": the flight controller reported a failure"}},
        {"port that does not exist", [&] { return std::vector<std::string>{"--port", nope, image}; }, 3,
         {"brenvik-flash: " + nope + ": 串口被占用或者不存在! (No such file or directory)"}},
        {"firmware file missing", [&] { return std::vector<std::string>{"--port", nope, (dir / "nope.selk").string()}; },
         4, {"brenvik-flash: cannot use the firmware file " + (dir / "nope.selk").string() + ": No such file or directory"}},
    };
    for (const char* mode : {"", "--quiet", "--json"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + mode);
            std::vector<std::string> argv = {BRENVIK_FLASH, "--no-log-file"};
            if (*mode) argv.push_back(mode);
            for (const std::string& a : c.args()) argv.push_back(a);
            e2e::Process flash(argv);
            EXPECT_EQ(flash.Wait(120s), c.status) << flash.AllOut() << flash.Err();
            for (const std::string& text : c.inErr)
                EXPECT_NE(flash.Err().find(text), std::string::npos) << text << "\n" << flash.Err();
            // Every line of standard error says whose it is (a hint's indented line goes with the
            // line above it).
            std::size_t start = 0;
            const std::string err = flash.Err();
            while (start < err.size()) {
                const std::size_t nl = err.find('\n', start);
                const std::string line = err.substr(start, nl - start);
                if (line.rfind("  ", 0) != 0) {
                    EXPECT_EQ(line.rfind("brenvik-flash: ", 0), 0u) << line;
                }
                start = nl == std::string::npos ? err.size() : nl + 1;
            }
            sims.clear();
        }
    }
}

// A board unplugged half-way: standard error says the port disappeared, and the JSON records
// follow the schema up to run_end.
TEST_F(JsonLinesE2E, AVanishedPortIsAFailureReasonToo) {
    const std::string port = Board("gone", {}, 200);
    e2e::Process flash({BRENVIK_FLASH, "--json", "--no-log-file", "--port", port, image});
    const auto started = std::chrono::steady_clock::now();
    while (flash.AllOut().find("\"block\":2,") == std::string::npos && std::chrono::steady_clock::now() - started < 60s)
        flash.Wait(50ms);
    ASSERT_NE(flash.AllOut().find("\"block\":2,"), std::string::npos) << flash.AllOut() << flash.Err();
    sims["gone"]->Signal(SIGKILL);
    EXPECT_EQ(flash.Wait(60s), 7) << flash.AllOut() << flash.Err();
    EXPECT_EQ(Faults(flash.AllOut(), 7), "") << flash.AllOut();
    EXPECT_NE(flash.AllOut().find("\"outcome\":\"port disappeared\""), std::string::npos) << flash.AllOut();
    EXPECT_NE(flash.Err().find("brenvik-flash: " + port + ": 串口已断开，升级失败，请检查端口连接情况!"), std::string::npos)
        << flash.Err();
    EXPECT_NE(flash.Err().find("brenvik-flash: " + port + ": the port disappeared during the upgrade"), std::string::npos)
        << flash.Err();
}

}  // namespace
