// The record each upgrade of brenvik-flash leaves: brenvik-flash against brenvik-sim processes on
// pseudo-terminals, its records read back from the SQLite file it wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pg_server.h"
#include "process.h"
#include "sqlite_records.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

namespace {

// The value of "key" in one JSON Lines object as brenvik-flash writes it (flat fields, strings
// without escaped quotes in the fields read here).
std::string Field(const std::string& line, const std::string& key) {
    const std::string tag = "\"" + key + "\":";
    const std::size_t at = line.find(tag);
    if (at == std::string::npos) return {};
    std::size_t start = at + tag.size();
    if (line[start] == '"') {
        const std::size_t end = line.find('"', start + 1);
        return line.substr(start + 1, end - start - 1);
    }
    const std::size_t end = line.find_first_of(",}", start);
    return line.substr(start, end - start);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

// The lines of `json` whose event is `event`.
std::vector<std::string> Events(const std::string& json, const std::string& event) {
    std::vector<std::string> out;
    for (const std::string& line : Lines(json))
        if (Field(line, "event") == event) out.push_back(line);
    return out;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::string ThisHost() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// The SHA-256 of a file as coreutils' sha256sum says it.
std::string Sha256Of(const std::string& path) {
    std::string command = "/usr/bin/sha256sum '" + path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "";
    char hex[65] = {};
    const std::size_t n = std::fread(hex, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(hex, n);
}

class RecordsE2E : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brenvik-records-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        image = (dir / "fw.selk").string();
        std::mt19937 rng(11);
        std::ofstream out(image, std::ios::binary);
        for (int i = 0; i < kImageBytes; ++i) out.put(static_cast<char>(rng()));
        recordsFile = (dir / "records.sqlite3").string();
    }
    void TearDown() override {
        sims.clear();
        fs::remove_all(dir);
    }

    static constexpr int kImageBytes = 30 * 512 + 77;
    static constexpr std::uint32_t kImageBlocks = 31;

    // A simulated board linked at dir/<name>; what it received is saved to dir/<name>.bin.
    std::string Board(const std::string& name, std::vector<std::string> extra = {}, bool once = true, int flashMs = 0) {
        std::vector<std::string> argv = {BRENVIK_SIM, "--flash-ms", std::to_string(flashMs), "--link", (dir / name).string(),
                                         "--save", Saved(name)};
        if (once) argv.push_back("--once");
        argv.insert(argv.end(), extra.begin(), extra.end());
        sims[name] = std::make_unique<e2e::Process>(argv);
        EXPECT_FALSE(sims[name]->ReadLine(10s).empty()) << sims[name]->Err();
        return (dir / name).string();
    }
    std::string Saved(const std::string& name) const { return (dir / (name + ".bin")).string(); }

    // brenvik-flash with the run's records in recordsFile and its log in dir/log.
    std::vector<std::string> Flash(std::vector<std::string> args) const {
        std::vector<std::string> argv = {BRENVIK_FLASH, "--records-file", recordsFile, "--log-file",
                                         (dir / "log").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    std::vector<records::Record> ReadBack() const {
        std::vector<records::Record> out;
        std::string error;
        records::SqliteRecords store(records::SqliteOptions{recordsFile});
        EXPECT_TRUE(store.ReadAll(out, error)) << error;
        return out;
    }

    std::string LogFile() const {
        std::ifstream in(dir / "log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Fields every record of this fixture's image has, whatever the board did.
    void ExpectRunFields(const records::Record& r, const std::string& frontEnd, Clock::time_point before,
                         Clock::time_point after) const {
        EXPECT_EQ(r.id.size(), 36u) << r.id;
        EXPECT_EQ(r.machine, ThisHost());
        EXPECT_EQ(r.frontEnd, frontEnd);
        EXPECT_EQ(r.frontEndVersion, BRENVIK_VERSION);
        EXPECT_EQ(r.imageName, "fw.selk");
        EXPECT_EQ(r.imageSize, static_cast<std::uint64_t>(kImageBytes));
        EXPECT_EQ(r.imageBlocks, kImageBlocks);
        EXPECT_EQ(r.imageSha256, Sha256Of(image));
        // Kept to the millisecond: a start within the run, an end after it.
        EXPECT_GE(r.startedUtc, before - 1ms);
        EXPECT_LE(r.startedUtc, r.endedUtc);
        EXPECT_LE(r.endedUtc, after + 1ms);
    }

    fs::path dir;
    std::string image;
    std::string recordsFile;
    std::map<std::string, std::unique_ptr<e2e::Process>> sims;
};

// One board flashed, alone (the flasher's own run) and with --json (the boards' run): one record
// with every field it can have here, its id the one --json gave the board.
TEST_F(RecordsE2E, OneBoardFlashedLeavesOneRecordWithItsFields) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "plain");
        fs::remove(recordsFile);
        const std::string port = Board("fc");
        std::vector<std::string> args = {"--port", port, "--board-serial", "FC-\xe9\xa3\x9e\xe6\x8e\xa7 0042"};
        if (json) args.push_back("--json");
        args.push_back(image);
        const auto before = Clock::now();
        e2e::Process flash(Flash(args));
        ASSERT_EQ(flash.Wait(120s), 0) << flash.AllOut() << flash.Err();
        const auto after = Clock::now();

        const std::vector<records::Record> all = ReadBack();
        ASSERT_EQ(all.size(), 1u);
        const records::Record& r = all.front();
        ExpectRunFields(r, "flasher", before, after);
        EXPECT_EQ(r.port, port);  // as given: the link, not the pseudo-terminal behind it
        EXPECT_EQ(r.boardSerial, "FC-\xe9\xa3\x9e\xe6\x8e\xa7 0042");
        EXPECT_EQ(r.slotLabel, "");
        EXPECT_EQ(r.outcome, "flashed");
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.reason, "");
        EXPECT_EQ(r.blocksSent, kImageBlocks);
        EXPECT_EQ(r.repeats, 0u);
        EXPECT_EQ(r.droppedFrames, 0u);
        EXPECT_FALSE(r.suspect);
        EXPECT_EQ(r.attempts, 1u);
        EXPECT_EQ(r.networkHost, "");  // a pseudo-terminal: no USB identity, no network
        EXPECT_EQ(r.usbId, "");
        if (json) {
            const std::vector<std::string> ended = Events(flash.AllOut(), "ended");
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(Field(ended.front(), "record_id"), r.id);
            EXPECT_NE(Events(flash.AllOut(), "run_end").front().find("\"record_id\":\"" + r.id + "\""),
                      std::string::npos);
        }
    }
}

// Boards that fail, each way the records tell apart: the outcome's code, the exit status and the
// reason as standard error said it, in the flasher's run and in the boards' run.
TEST_F(RecordsE2E, AFailingBoardIsRecordedWithItsOutcomeStatusAndReason) {
    struct Case {
        const char* name;
        std::vector<std::string> sim;  // empty: no board at all, the port does not exist
        const char* outcome;
        int status;
        const char* inReason;  // a part of the reason
        std::uint32_t minBlocks;
    } const cases[] = {
        {"device failure", {"--fail", "2@4"}, "device failure", 6, "device failure code 2", 3},
        {"silent", {"--silent"}, "no response", 5, "", 0},
        {"absent", {}, "cannot open", 3, "No such file", 0},
    };
    for (const Case& c : cases) {
        for (const bool json : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (json ? " --json" : ""));
            fs::remove(recordsFile);
            const std::string port = c.sim.empty() ? (dir / "absent").string() : Board(c.name, c.sim);
            std::vector<std::string> args = {"--port", port};
            if (json) args.push_back("--json");
            args.push_back(image);
            const auto before = Clock::now();
            e2e::Process flash(Flash(args));
            ASSERT_EQ(flash.Wait(120s), c.status) << flash.AllOut() << flash.Err();
            const auto after = Clock::now();

            const std::vector<records::Record> all = ReadBack();
            ASSERT_EQ(all.size(), 1u);
            const records::Record& r = all.front();
            ExpectRunFields(r, "flasher", before, after);
            EXPECT_EQ(r.port, port);
            EXPECT_EQ(r.outcome, c.outcome);
            EXPECT_EQ(r.exitStatus, c.status);
            ASSERT_FALSE(r.reason.empty());
            EXPECT_NE(r.reason.find(c.inReason), std::string::npos) << r.reason;
            // The reason is the user's: standard error says it in those words.
            EXPECT_NE(flash.Err().find(r.reason), std::string::npos) << r.reason << "\n" << flash.Err();
            EXPECT_GE(r.blocksSent, c.minBlocks);
            EXPECT_LT(r.blocksSent, kImageBlocks);
            if (json) {
                EXPECT_EQ(Field(Events(flash.AllOut(), "ended").front(), "record_id"), r.id);
            }
        }
    }
}

// An upgrade stopped half-way (SIGINT) is recorded as interrupted, with status 130 and the blocks
// sent so far, alone and among the boards' run.
TEST_F(RecordsE2E, AnInterruptedUpgradeIsRecorded) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "plain");
        fs::remove(recordsFile);
        const std::string port = Board("slow", {}, true, 100);
        std::vector<std::string> args = {"--port", port};
        if (json) args.push_back("--json");
        args.push_back(image);
        e2e::Process flash(Flash(args));
        // Some blocks gone: the simulator's boot loader asks for one every 100 ms.
        const auto start = std::chrono::steady_clock::now();
        while (flash.AllOut().find(json ? "\"event\":\"progress\"" : "IAP_ONUPDATE") == std::string::npos &&
               std::chrono::steady_clock::now() - start < 30s)
            flash.Wait(50ms);
        std::this_thread::sleep_for(500ms);
        flash.Signal(SIGINT);
        ASSERT_EQ(flash.Wait(60s), 130) << flash.AllOut() << flash.Err();

        const std::vector<records::Record> all = ReadBack();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all.front().outcome, "interrupted");
        EXPECT_EQ(all.front().exitStatus, 130);
        EXPECT_GT(all.front().blocksSent, 0u);
        EXPECT_LT(all.front().blocksSent, kImageBlocks);
        EXPECT_FALSE(all.front().reason.empty());
        sims.erase("slow");
    }
}

// Eight boards of one run: eight records, each board once, each with its slot; and two flasher
// processes writing to one file at once: both records.
TEST_F(RecordsE2E, EveryBoardOfAStationAndOfTwoProcessesAtOnceIsRecordedOnce) {
    std::vector<std::string> args = {"--json"};
    std::set<std::string> ports;
    for (int i = 0; i < 8; ++i) {
        const std::string port = Board("b" + std::to_string(i));
        ports.insert(port);
        args.insert(args.end(), {"--port", port});
    }
    args.push_back(image);
    const auto before = Clock::now();
    e2e::Process station(Flash(args));
    ASSERT_EQ(station.Wait(120s), 0) << station.AllOut() << station.Err();
    const auto after = Clock::now();

    std::vector<records::Record> all = ReadBack();
    ASSERT_EQ(all.size(), 8u);
    std::set<std::string> recordedPorts, ids, labels;
    std::map<std::string, std::string> idOfPort;
    for (const std::string& line : Events(station.AllOut(), "ended")) idOfPort[Field(line, "port")] = Field(line, "record_id");
    for (const records::Record& r : all) {
        SCOPED_TRACE(r.port);
        ExpectRunFields(r, "station", before, after);
        EXPECT_EQ(r.outcome, "flashed");
        EXPECT_EQ(r.blocksSent, kImageBlocks);
        EXPECT_EQ(idOfPort[r.port], r.id);
        recordedPorts.insert(r.port);
        ids.insert(r.id);
        labels.insert(r.slotLabel);
    }
    EXPECT_EQ(recordedPorts, ports);
    EXPECT_EQ(ids.size(), 8u);
    EXPECT_EQ(labels, (std::set<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));

    // Two processes, one file.
    fs::remove(recordsFile);
    const std::string a = Board("pa");
    const std::string b = Board("pb");
    e2e::Process first(Flash({"--port", a, "--board-serial", "A", image}));
    e2e::Process second(Flash({"--port", b, "--board-serial", "B", image}));
    ASSERT_EQ(first.Wait(120s), 0) << first.Err();
    ASSERT_EQ(second.Wait(120s), 0) << second.Err();
    all = ReadBack();
    ASSERT_EQ(all.size(), 2u);
    std::map<std::string, std::string> serialOfPort;
    for (const records::Record& r : all) serialOfPort[r.port] = r.boardSerial;
    EXPECT_EQ(serialOfPort, (std::map<std::string, std::string>{{a, "A"}, {b, "B"}}));
}

// A records file that cannot be written (a directory in its place): every board is flashed and
// the status stays 0; the failure is said once a run on standard error, in the log file and, with
// --json, in one records_failed record that follows the schema.
TEST_F(RecordsE2E, ARecordsFileThatCannotBeWrittenChangesNothingAndIsSaidOnce) {
    fs::create_directories(recordsFile);
    const std::string said = "the records of upgrades cannot be kept";
    for (const bool several : {false, true}) {
        SCOPED_TRACE(several ? "three boards, --json" : "one board");
        fs::remove(dir / "log");
        std::vector<std::string> args;
        const int boards = several ? 3 : 1;
        for (int i = 0; i < boards; ++i) args.insert(args.end(), {"--port", Board("w" + std::to_string(i))});
        if (several) args.push_back("--json");
        args.push_back(image);
        e2e::Process flash(Flash(args));
        ASSERT_EQ(flash.Wait(120s), 0) << flash.AllOut() << flash.Err();
        for (int i = 0; i < boards; ++i) EXPECT_EQ(sims["w" + std::to_string(i)]->Wait(30s), 0);
        EXPECT_EQ(Occurrences(flash.Err(), said), 1u) << flash.Err();
        EXPECT_NE(flash.Err().find(recordsFile), std::string::npos) << flash.Err();  // which file
        EXPECT_EQ(Occurrences(LogFile(), said), 1u) << LogFile();
        if (several) {
            const std::vector<std::string> failed = Events(flash.AllOut(), "records_failed");
            ASSERT_EQ(failed.size(), 1u) << flash.AllOut();
            EXPECT_NE(Field(failed.front(), "text").find(said), std::string::npos);
            EXPECT_EQ(Field(Events(flash.AllOut(), "run_end").front(), "status"), "0");
            const fs::path lines = dir / "run.jsonl";
            std::ofstream(lines, std::ios::binary) << flash.AllOut();
            e2e::Process check({"/usr/bin/python3", BRENVIK_VALIDATOR, BRENVIK_SCHEMA, lines.string(), "0"});
            EXPECT_EQ(check.Wait(60s), 0) << check.AllOut() << check.Err();
        }
    }
    EXPECT_TRUE(fs::is_directory(recordsFile));
}

// A line's database this build cannot write to, named by the option or by the environment: a
// wrong argument with the factory's reason, before any board is touched, and no record.
// A line's database named with a password in its address is refused before any board: the
// password belongs in the password file, and a command line is seen by others.
TEST_F(RecordsE2E, ALinesDatabaseWithAPasswordInItsAddressIsRefusedBeforeAnyBoard) {
    for (const bool byEnvironment : {false, true}) {
        for (const bool json : {false, true}) {
            SCOPED_TRACE(std::string(byEnvironment ? "BRENVIK_RECORDS" : "--records-to") + (json ? " --json" : ""));
            const std::string port = Board("r");
            const std::string address = "postgresql://station:s3cr3t-pw@127.0.0.1:1/line";
            std::vector<std::string> argv = Flash({"--port", port});
            if (byEnvironment)
                argv.insert(argv.begin(), {"/usr/bin/env", "BRENVIK_RECORDS=" + address});
            else
                argv.insert(argv.end(), {"--records-to", address});
            if (json) argv.push_back("--json");
            argv.push_back(image);
            e2e::Process flash(argv);
            EXPECT_EQ(flash.Wait(60s), 2) << flash.AllOut() << flash.Err();
            EXPECT_NE(flash.Err().find("password"), std::string::npos) << flash.Err();
            EXPECT_EQ((flash.AllOut() + flash.Err() + LogFile()).find("s3cr3t-pw"), std::string::npos);
            if (json) {
                EXPECT_EQ(Events(flash.AllOut(), "started").size(), 0u);
            }
            sims.erase("r");  // the board was never asked: nothing saved
            EXPECT_FALSE(fs::exists(Saved("r")));
            EXPECT_FALSE(fs::exists(recordsFile));
        }
    }
}

// A line's database that does not answer costs the upgrade nothing: the board is flashed, its
// record is kept here and waits, and the flasher says so, and how many wait, at its end.
TEST_F(RecordsE2E, ALinesDatabaseThatDoesNotAnswerLeavesTheRecordWaitingHere) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "lines");
        fs::remove(recordsFile);
        const std::string port = Board("w");
        // Port 1 on loopback: nothing listens, the connection is refused at once.
        std::vector<std::string> argv = Flash({"--port", port, "--records-to", "postgresql://127.0.0.1:1/line"});
        if (json) argv.push_back("--json");
        argv.push_back(image);
        e2e::Process flash(argv);
        EXPECT_EQ(flash.Wait(60s), 0) << flash.AllOut() << flash.Err();
        const std::string said = json ? flash.AllOut() : flash.Err();
        EXPECT_NE(said.find("1 record waits for the line's database"), std::string::npos) << said;
        if (json) {
            const auto waiting = Events(flash.AllOut(), "records_waiting");
            ASSERT_FALSE(waiting.empty()) << flash.AllOut();
            EXPECT_EQ(Field(waiting.back(), "waiting"), "1") << waiting.back();
            EXPECT_TRUE(Events(flash.AllOut(), "records_failed").empty()) << flash.AllOut();
        }
        const auto all = ReadBack();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].outcome, "flashed");
        records::SqliteRecords store(records::SqliteOptions{recordsFile});
        std::uint64_t count = 0;
        std::string error;
        ASSERT_TRUE(store.CountWaiting(count, error)) << error;
        EXPECT_EQ(count, 1u) << "kept here, waiting to be sent";
        sims.erase("w");
    }
}

// A station writing to a line's database that stops in the middle of the run (at once, as a
// crash would) and comes back: every board's record reaches the database exactly once — the
// ones written meanwhile wait in the station's file and go when it answers again, at the
// latest with the next run.
TEST_F(RecordsE2E, AStationsRecordsReachALinesDatabaseOnceThroughItsRestart) {
    testing_pg::Server server;
    server.Start();
    const std::string remote = server.Address();
    std::vector<std::string> args = {"--json", "--records-to", remote};
    constexpr int BOARDS = 6;
    for (int i = 0; i < BOARDS; ++i) {
        // Boards that take longer and longer (flash 0 .. 250 ms a block): they end one by one.
        args.insert(args.end(), {"--port", Board("g" + std::to_string(i), {}, true, 50 * i)});
    }
    args.push_back(image);
    e2e::Process station(Flash(args));
    auto rowsThere = [&] { return std::stoi(server.One("SELECT count(*) FROM upgrade_records")); };
    auto keptHere = [&] {
        std::vector<records::Record> all;
        std::string error;
        records::SqliteRecords(records::SqliteOptions{recordsFile}).ReadAll(all, error);
        return all.size();
    };
    // The first board's record arrives; the server goes down before the others end.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool first = false;
    while (!first && std::chrono::steady_clock::now() < deadline) {
        try {
            first = rowsThere() >= 1;
        } catch (const std::exception&) {  // the table is made with the first record
        }
        if (!first) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(first) << station.AllOut() << station.Err();
    server.Stop(true);
    while (keptHere() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_GE(keptHere(), 4u) << "boards ended while the server was down";
    server.Start();
    ASSERT_EQ(station.Wait(120s), 0) << station.AllOut() << station.Err();
    EXPECT_FALSE(Events(station.AllOut(), "records_waiting").empty()) << "the outage is said";
    EXPECT_TRUE(Events(station.AllOut(), "records_failed").empty()) << station.AllOut();

    // What still waits goes with the next run.
    e2e::Process next(Flash({"--port", Board("g-next"), "--records-to", remote, image}));
    ASSERT_EQ(next.Wait(120s), 0) << next.Err();
    const auto all = ReadBack();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(BOARDS + 1));
    std::set<std::string> ids;
    for (const records::Record& r : all) ids.insert(r.id);
    const auto rows = server.Rows("SELECT id, count(*) FROM upgrade_records GROUP BY id ORDER BY id");
    std::set<std::string> there;
    for (const auto& row : rows) {
        EXPECT_EQ(row[1], "1") << row[0] << " arrived more than once";
        there.insert(row[0]);
    }
    EXPECT_EQ(there, ids) << "every record, none lost";
    records::SqliteRecords store(records::SqliteOptions{recordsFile});
    std::uint64_t waiting = 99;
    std::string error;
    ASSERT_TRUE(store.CountWaiting(waiting, error)) << error;
    EXPECT_EQ(waiting, 0u);
}

// --board-serial is one board's, UTF-8 and bounded: refused as a wrong argument otherwise, with no
// record.
TEST_F(RecordsE2E, ABoardSerialThatCannotBeTakenIsAWrongArgument) {
    const std::string a = Board("sa");
    struct Case {
        std::vector<std::string> args;
        const char* said;
    } const cases[] = {
        {{"--port", a, "--port", (dir / "other").string(), "--board-serial", "S1"}, "--board-serial"},
        {{"--watch", "--board-serial", "S1"}, "--board-serial"},
        {{"--port", a, "--board-serial", std::string(65, 'x')}, "longer than 64 bytes"},
        {{"--port", a, "--board-serial", "S\xff"}, "not UTF-8"},
        {{"--port", a, "--board-serial", ""}, "--board-serial"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(image);
        e2e::Process flash(Flash(args));
        EXPECT_EQ(flash.Wait(30s), 2) << flash.Err();
        EXPECT_NE(flash.Err().find(c.said), std::string::npos) << flash.Err();
        EXPECT_FALSE(fs::exists(recordsFile));
    }
}

// The station's operator line "SLOT SERIAL": the serial goes into the record of the board that
// starts on that slot and no other; a failed board flashed again with it is one board with two
// attempts, each attempt a record; a serial typed while the slot flashes is refused and found in
// no record.
TEST_F(RecordsE2E, ASerialOnTheStationsLineGoesIntoItsBoardsRecord) {
    const std::string jig1 = Board("jig1", {"--fail", "1@3", "--boot-delay", "100"}, false);
    const std::string jig2 = Board("jig2", {"--boot-delay", "100"}, false);
    e2e::Process station(Flash({"--watch", "--watch-glob", (dir / "none*").string(), "--port", jig1, "--port", jig2,
                                "--count", "3", "--json", image}),
                         true);
    auto ended = [&] { return Events(station.AllOut(), "ended").size(); };
    auto started = [&] { return Events(station.AllOut(), "started").size(); };
    auto waitFor = [&](const std::function<bool()>& done) {
        const auto start = std::chrono::steady_clock::now();
        while (!done() && std::chrono::steady_clock::now() - start < 60s) station.Wait(50ms);
        return done();
    };
    // Both jigs' first boards: the one on slot 1 fails, the one on slot 2 passes.
    ASSERT_TRUE(waitFor([&] { return ended() == 2; })) << station.AllOut() << station.Err();
    // A good board in slot 1's jig now; the failed board again, scanned.
    Board("jig1", {"--boot-delay", "100"}, false);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(station.WriteIn("1 SN-0007\n"));
    ASSERT_TRUE(waitFor([&] { return started() == 3; })) << station.AllOut() << station.Err();
    ASSERT_TRUE(station.WriteIn("1 SN-WRONG\n"));  // while it flashes
    ASSERT_TRUE(waitFor([&] { return ended() == 3; })) << station.AllOut() << station.Err();
    std::this_thread::sleep_for(300ms);  // slot 2's board's new firmware starts after 100 ms
    ASSERT_TRUE(station.WriteIn("2 \xe9\xa3\x9e\xe6\x8e\xa7-0008\n"));
    EXPECT_EQ(station.Wait(60s), 0) << station.AllOut() << station.Err();  // --count 3: two boards passed, and this
    EXPECT_NE(station.Err().find("SN-WRONG is not taken"), std::string::npos) << station.Err();

    const std::vector<records::Record> all = ReadBack();
    ASSERT_EQ(all.size(), 4u);
    std::map<std::string, std::string> idOfEnded;
    for (const std::string& line : Events(station.AllOut(), "ended")) idOfEnded[Field(line, "record_id")] = line;
    // Oldest first: slot 1's failure and slot 2's first board (in either order), slot 1's board
    // again, slot 2's next board.
    std::vector<records::Record> byStart = all;
    std::stable_sort(byStart.begin(), byStart.end(), [](const records::Record& x, const records::Record& y) {
        return x.startedUtc < y.startedUtc;
    });
    std::map<std::string, std::vector<const records::Record*>> ofSlot;
    for (const records::Record& r : byStart) {
        EXPECT_EQ(idOfEnded.count(r.id), 1u) << r.id;
        EXPECT_EQ(r.frontEnd, "station");
        EXPECT_NE(r.boardSerial, "SN-WRONG");
        ofSlot[r.slotLabel].push_back(&r);
    }
    ASSERT_EQ(ofSlot["1"].size(), 2u);
    ASSERT_EQ(ofSlot["2"].size(), 2u);
    EXPECT_EQ(ofSlot["1"][0]->outcome, "device failure");
    EXPECT_EQ(ofSlot["1"][0]->exitStatus, 6);
    EXPECT_EQ(ofSlot["1"][0]->boardSerial, "");
    EXPECT_EQ(ofSlot["1"][0]->attempts, 1u);
    EXPECT_EQ(ofSlot["1"][1]->outcome, "flashed");
    EXPECT_EQ(ofSlot["1"][1]->boardSerial, "SN-0007");
    EXPECT_EQ(ofSlot["1"][1]->attempts, 2u);
    EXPECT_EQ(ofSlot["1"][1]->port, jig1);
    EXPECT_EQ(ofSlot["2"][0]->boardSerial, "");
    EXPECT_EQ(ofSlot["2"][1]->boardSerial, "\xe9\xa3\x9e\xe6\x8e\xa7-0008");
    EXPECT_EQ(ofSlot["2"][1]->attempts, 1u);
    EXPECT_EQ(ofSlot["2"][1]->port, jig2);
}

}  // namespace
