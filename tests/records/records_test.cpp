// The records library against real SQLite files in a temporary directory: what goes in comes
// out, several threads and processes writing at once, a file that cannot be written, and a
// file of an older schema.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "jsonl_records.h"
#include "record_json.h"
#include "records_path.h"
#include "sqlite_records.h"

namespace {

using namespace std::chrono_literals;
using records::Record;
using records::JsonlRecords;
using records::SqliteRecords;
using records::FromJsonLine;
using records::ParseUtcText;
using records::ToJsonLine;
using records::UtcText;

// Milliseconds since the Unix epoch, the unit in which the SQLite files of these tests store their
// times.
std::chrono::system_clock::time_point Ms(std::int64_t ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// Every field set, and every text field to a text of its own, so that two fields exchanged on
// the way in or out show.
Record FullRecord(const std::string& id) {
    Record r;
    r.id = id;
    // 2027-01-03T18:13:20.123Z. The odd milliseconds here and in the end time would expose a store
    // that rounds to whole seconds.
    r.startedUtc = Ms(1799000000123);
    r.endedUtc = Ms(1799000042987);
    r.machine = "line-3-station";
    r.frontEnd = "station";
    r.frontEndVersion = "1.0.0.2";
    r.port = "/dev/ttyUSB7";
    r.usbId = "0403:6001";
    r.manufacturer = "FTDI";
    r.product = "FT232R USB UART";
    r.serialNumber = "A50285BI";
    r.byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    r.usbPath = "1-2.4:1.0";
    r.networkService = "board-7._brenvik._tcp";
    r.networkHost = "192.0.2.17";
    r.slotLabel = "槽 7";
    r.boardSerial = "SN-2027-000123";
    r.imageName = "固件 v2.bin";
    r.imageSize = 5'000'000'123ULL;  // past 32 bits
    r.imageBlocks = 9'765'626;
    r.imageSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    r.outcome = "device-failed";
    r.exitStatus = 4;
    // Non-ASCII text, a line break and both kinds of quote, so that escaping is tried on the way
    // into SQL as well as into JSON.
    r.reason = "升级失败：设备报告错误 2\nsecond line, 'quoted' \"twice\"";
    r.blocksSent = 9'765'001;
    r.repeats = 17;
    r.droppedFrames = 3;
    r.suspect = true;
    r.attempts = 3;
    return r;
}

// Only what the concurrency and failure tests need; the other fields keep their defaults. The
// start time matters, because it decides where ReadAll puts the record.
Record SmallRecord(const std::string& id, std::int64_t startMs) {
    Record r;
    r.id = id;
    r.startedUtc = Ms(startMs);
    r.endedUtc = Ms(startMs + 1000);
    r.frontEnd = "flasher";
    r.outcome = "succeeded";
    return r;
}

// Gives each test an empty directory of its own, so database files and their side files can't leak
// from one test into the next.
class RecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer that ends
        // with them. Afterwards the string holds the real directory name.
        std::string pattern = ::testing::TempDir() + "records_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Both calls below take the error code, so a cleanup that fails can't throw out of
        // TearDown.
        std::error_code ec;
        // Restores the owner's rights first, since removing entries needs write and search
        // permission on the directory.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir_, ec);
    }

    std::string File(const std::string& name = "records.sqlite3") const { return dir_ + "/" + name; }

    // Reads through a store object of its own, so the result comes from the file and not from
    // anything the writing sink may still hold.
    static std::vector<Record> ReadBack(const std::string& path) {
        SqliteRecords reader({path});
        std::vector<Record> all;
        std::string error;
        EXPECT_TRUE(reader.ReadAll(all, error)) << error;
        return all;
    }

    // One statement's first column on a connection of the test's own.
    static std::string Query(const std::string& path, const std::string& sql) {
        sqlite3* db = nullptr;
        // Opened without the create flag, so a missing file fails the expectation instead of
        // turning into a new, empty database.
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        // Also the answer when the statement can't be prepared, for example for a missing table. A
        // NULL column gives "(null)", so the two can be told apart.
        std::string value = "(no row)";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(st, 0);
            value = text ? reinterpret_cast<const char*>(text) : "(null)";
        }
        // The statement has to go before its connection: sqlite3_close refuses to close while one
        // is still open. Finalizing a null statement does nothing.
        sqlite3_finalize(st);
        sqlite3_close(db);
        return value;
    }

    // Without a trailing slash; File adds the separator.
    std::string dir_;
};

TEST_F(RecordsTest, EveryFieldComesBackAsWritten) {
    std::vector<std::string> failures;
    {
        // The inner scope destroys the sink before the file is read back.
        SqliteRecords sink({File()}, [&](const std::string& reason) { failures.push_back(reason); });
        ASSERT_TRUE(sink.Write(FullRecord("full")));
        Record defaults;  // every field empty or zero but the id: nothing becomes NULL
        defaults.id = "defaults";
        ASSERT_TRUE(sink.Write(defaults));
    }
    EXPECT_TRUE(failures.empty());
    const std::vector<Record> all = ReadBack(File());  // a new connection: what is in the file
    ASSERT_EQ(all.size(), 2u);
    Record defaults;
    defaults.id = "defaults";
    // ReadAll returns the oldest start first. The default record starts at the epoch, so it comes
    // ahead of the full one although it was written second.
    EXPECT_EQ(all[0], defaults);
    EXPECT_EQ(all[1], FullRecord("full"));
    // WAL mode is kept in the database file itself, which is why a fresh connection can see what
    // the sink chose.
    EXPECT_EQ(Query(File(), "PRAGMA journal_mode"), "wal");
}

TEST_F(RecordsTest, TheSameIdTwiceIsOneRecordAndTheFirstStays) {
    std::vector<std::string> failures;
    SqliteRecords sink({File()}, [&](const std::string& reason) { failures.push_back(reason); });
    // Same id, different outcome and attempts: if the second write replaced the first, or merged
    // with it, the comparison at the end would show it.
    Record again = FullRecord("same");
    again.outcome = "succeeded";
    again.attempts = 4;
    EXPECT_TRUE(sink.Write(FullRecord("same")));
    EXPECT_TRUE(sink.Write(again));  // a retry is no failure
    EXPECT_TRUE(sink.Write(SmallRecord("other", 1)));
    // The streamed front() is evaluated only when the expectation fails, so an empty list does no
    // harm here.
    EXPECT_TRUE(failures.empty()) << failures.front();
    const std::vector<Record> all = ReadBack(File());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], SmallRecord("other", 1));
    EXPECT_EQ(all[1], FullRecord("same"));
}

// Every record written exactly once, whoever wrote it.
void ExpectEachOnce(const std::vector<Record>& all, const std::set<std::string>& expected) {
    // Both checks are needed. With ids a, a against expected a, b the sizes agree and only the
    // sets differ; with a, a, b the sets agree and only the sizes differ.
    std::multiset<std::string> ids;
    for (const Record& r : all) ids.insert(r.id);
    EXPECT_EQ(ids.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), expected);
}

constexpr int THREADS = 8;
// Eight threads write 8 x 50 = 400 records per run.
constexpr int PER_THREAD = 50;

// The last parameter is an unused tag whose type picks the overload. It is needed because the two
// stores are built from different arguments, options here and a plain path below, while
// WriteFromThreads wants one call for both.
std::unique_ptr<SqliteRecords> MakeSink(const std::string& path, SqliteRecords::FailureHandler onFailure,
                                        SqliteRecords*) {
    return std::make_unique<SqliteRecords>(records::SqliteOptions{path}, std::move(onFailure));
}
std::unique_ptr<JsonlRecords> MakeSink(const std::string& path, JsonlRecords::FailureHandler onFailure,
                                       JsonlRecords*) {
    return std::make_unique<JsonlRecords>(path, std::move(onFailure));
}

// Writes PER_THREAD records from each of `threads` threads, into one shared sink or a sink per
// thread; false when a write failed or a failure was reported.
template <typename Sink = SqliteRecords>
bool WriteFromThreads(const std::string& path, const std::string& prefix, int threads, bool shared) {
    // Atomic because the workers and the failure handler may clear it from several threads. The
    // result is returned rather than checked with gtest macros, since this also runs in forked
    // children, whose failures would not reach the parent's report.
    std::atomic<bool> ok{true};
    auto onFailure = [&](const std::string& reason) {
        std::cerr << reason << "\n";
        ok = false;
    };
    // Built even when each thread has its own sink, in which case it takes no writes. The typed
    // null pointer selects the MakeSink overload.
    auto sharedSink = MakeSink(path, onFailure, static_cast<Sink*>(nullptr));
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is copied, because the loop variable moves on while the thread runs.
        // Everything else is a reference to this function's locals, which the joins below keep
        // alive long enough.
        workers.emplace_back([&, t] {
            std::unique_ptr<Sink> own;
            if (!shared) own = MakeSink(path, onFailure, static_cast<Sink*>(nullptr));
            Sink& sink = shared ? *sharedSink : *own;
            // Counted after the sink exists, so the waiting loop releases the threads straight
            // into their writes and they truly compete.
            ++ready;
            while (ready < threads) std::this_thread::yield();  // all start together
            // The loop index serves as the start time too, so records of different threads share
            // start times and only the id tells them apart.
            for (int i = 0; i < PER_THREAD; ++i) {
                if (!sink.Write(SmallRecord(prefix + std::to_string(t) + "-" + std::to_string(i), i))) ok = false;
            }
        });
    }
    // Must come before the return: the threads still use the sinks, the counters and the handler
    // by reference.
    for (auto& w : workers) w.join();
    return ok;
}

// Builds the same ids as the loop in WriteFromThreads, prefix, thread number, dash, index. A
// change to one has to be made in the other.
std::set<std::string> Ids(const std::string& prefix, int threads) {
    std::set<std::string> ids;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < PER_THREAD; ++i) ids.insert(prefix + std::to_string(t) + "-" + std::to_string(i));
    return ids;
}

TEST_F(RecordsTest, EightThreadsOfOneProcessEachRecordOnce) {
    // One sink for all boards (a station), and a sink per board on the same file.
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "one shared sink" : "a sink per thread");
        // Each round needs its own file. Both use the prefix "t", so in one shared file the second
        // round's ids would count as repeats of the first.
        const std::string path = File(shared ? "shared.sqlite3" : "own.sqlite3");
        EXPECT_TRUE(WriteFromThreads(path, "t", THREADS, shared));
        ExpectEachOnce(ReadBack(path), Ids("t", THREADS));
    }
}

TEST_F(RecordsTest, TwoProcessesAtOnceEachRecordOnce) {
    // Both processes open the new file at the same moment: both race to make its schema too.
    constexpr int PROCESSES = 2;
    // Each of these threads opens a sink of its own, so 2 x 4 connections compete for the file and
    // 400 records are expected.
    constexpr int THREADS_EACH = 4;
    // A starting gate: nothing is written to the pipe, closing it is the signal.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < PROCESSES; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, so it neither carries on with the rest of this test nor
        // runs the parent's exit handlers. Its exit status is its only report.
        if (pid == 0) {
            ::close(go[1]);
            char c;
            // read returns 0 at end of file, which comes only when no process holds the write end
            // open. That is why the child closes its own copy first; otherwise it would wait for
            // itself.
            const bool started = ::read(go[0], &c, 1) == 0;  // the parent closes: all go
            const bool ok = started && WriteFromThreads(File(), "p" + std::to_string(p) + "-", THREADS_EACH, false);
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Checks for a normal exit before the code, so a child killed by a signal counts as a
        // failure too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed, status " << status;
    }
    std::set<std::string> expected;
    // The process prefix keeps the ids apart: p0-0-0 and p1-0-0 are different records.
    for (int p = 0; p < PROCESSES; ++p) expected.merge(Ids("p" + std::to_string(p) + "-", THREADS_EACH));
    ExpectEachOnce(ReadBack(File()), expected);
}

TEST_F(RecordsTest, AFileThatCannotBeWrittenFailsAndIsToldOnce) {
    struct Case {
        const char* name;
        // Puts an obstacle at the path the sink is about to open.
        std::function<void(const std::string& path)> make;
        // Root passes over permission bits, so the obstacle would not hold for it.
        bool needsNonRoot;
    };
    const Case cases[] = {
        {"a directory in the file's place", [](const std::string& p) { std::filesystem::create_directory(p); }, false},
        {"a file in its directory's place",
         [](const std::string& p) { std::ofstream(std::filesystem::path(p).parent_path()) << "x"; }, false},
        {"a file that is no database",
         [](const std::string& p) { std::ofstream(p) << std::string(4096, 'x'); }, false},
        {"a symbolic link as the file",
         [](const std::string& p) { std::filesystem::create_symlink(p + ".target", p); }, false},
        {"a read-only file",
         [](const std::string& p) {
             { SqliteRecords({p}).Write(SmallRecord("before", 0)); }
             // The side files of the WAL go away, so that the database file with its read-only
             // mode stands alone.
             std::filesystem::remove(p + "-wal");
             std::filesystem::remove(p + "-shm");
             ::chmod(p.c_str(), 0444);
         },
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsNonRoot && ::geteuid() == 0) {
            // Prints its own line because GTEST_SKIP would end the whole test, and with it any
            // case that follows.
            std::cout << "[ SKIPPED  ] " << c.name << ": root writes any file\n";
            continue;
        }
        // One directory per case that runs, so the remains of one obstacle don't meet the next.
        const std::string path = File("case" + std::to_string(n++) + "/records.sqlite3");
        std::filesystem::create_directories(std::filesystem::path(path).parent_path().parent_path());
        // That case puts a plain file where the directory belongs, so the directory must not exist
        // yet.
        if (std::string(c.name) != "a file in its directory's place")
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        c.make(path);
        std::vector<std::string> told;
        SqliteRecords sink({path}, [&](const std::string& reason) { told.push_back(reason); });
        // Three failed writes but one message: the handler may feed a user interface, and each
        // write still tells its caller through the return value.
        EXPECT_FALSE(sink.Write(SmallRecord("a", 1)));
        EXPECT_FALSE(sink.Write(SmallRecord("b", 2)));
        EXPECT_FALSE(sink.Write(SmallRecord("c", 3)));
        ASSERT_EQ(told.size(), 1u);
        // The message has to name the path, or the user can't tell which file to look at.
        EXPECT_NE(told[0].find(path), std::string::npos) << told[0];
    }
}

TEST_F(RecordsTest, ARecordWithoutAnIdIsRefusedAndTheNextOneKept) {
    std::vector<std::string> told;
    SqliteRecords sink({File()}, [&](const std::string& reason) { told.push_back(reason); });
    // An empty id can't serve as a key, so the record is turned away. The fault lies in the record
    // and not in the file, and the sink must stay usable for the next one.
    EXPECT_FALSE(sink.Write(SmallRecord("", 1)));
    EXPECT_FALSE(sink.Write(SmallRecord("", 2)));
    EXPECT_TRUE(sink.Write(SmallRecord("kept", 3)));
    EXPECT_EQ(told.size(), 1u);
    ExpectEachOnce(ReadBack(File()), {"kept"});
}

TEST_F(RecordsTest, AHandlerThatThrowsDoesNotReachTheUpgrade) {
    std::filesystem::create_directory(File());  // a directory in the file's place
    int calls = 0;
    SqliteRecords sink({File()}, [&](const std::string&) {
        // Counted before the throw, so the call is seen even though the handler doesn't finish.
        ++calls;
        throw std::runtime_error("the pane is gone");
    });
    // An exception that escaped from Write would fail the test here. Swallowing it must not count
    // as "not told" either: the second failure makes no second call.
    EXPECT_FALSE(sink.Write(SmallRecord("a", 1)));
    EXPECT_FALSE(sink.Write(SmallRecord("b", 2)));
    EXPECT_EQ(calls, 1);
}

TEST_F(RecordsTest, AFileLockedByAnotherWriterFailsAfterTheTimeoutAndLaterWritesGetThrough) {
    { SqliteRecords({File()}).Write(SmallRecord("first", 0)); }
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(File().c_str(), &holder), SQLITE_OK);
    // Takes the write lock at once and holds it until the COMMIT below, without changing any data.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<std::string> told;
    // The short timeout keeps the test quick: each of the two writes below gives up after about
    // this long.
    SqliteRecords sink({File(), 100ms}, [&](const std::string& reason) { told.push_back(reason); });
    EXPECT_FALSE(sink.Write(SmallRecord("while-locked", 1)));
    EXPECT_FALSE(sink.Write(SmallRecord("while-locked-2", 2)));
    EXPECT_EQ(told.size(), 1u);
    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    // The same sink object works again once the lock is gone, so a timeout is not a lasting
    // failure.
    EXPECT_TRUE(sink.Write(SmallRecord("after", 3)));
    // The two records refused during the lock are absent: failed writes are not queued for later,
    // and a caller that wants them must write them again.
    ExpectEachOnce(ReadBack(File()), {"first", "after"});
}

// The schema as the first release made it, written here as it was.
constexpr const char* VERSION_1_SCHEMA =
    "CREATE TABLE schema_version (version INTEGER NOT NULL);"
    "INSERT INTO schema_version (version) VALUES (1);"
    "CREATE TABLE upgrade_records (id TEXT PRIMARY KEY NOT NULL, started_utc_ms INTEGER NOT NULL,"
    " ended_utc_ms INTEGER NOT NULL, machine TEXT NOT NULL, front_end TEXT NOT NULL,"
    " front_end_version TEXT NOT NULL, port TEXT NOT NULL, board_serial TEXT NOT NULL,"
    " image_name TEXT NOT NULL, image_size INTEGER NOT NULL, image_blocks INTEGER NOT NULL,"
    " image_sha256 TEXT NOT NULL, outcome TEXT NOT NULL, exit_status INTEGER NOT NULL,"
    " reason TEXT NOT NULL, blocks_sent INTEGER NOT NULL, repeats INTEGER NOT NULL,"
    " dropped_frames INTEGER NOT NULL, suspect INTEGER NOT NULL);"
    "INSERT INTO upgrade_records VALUES ('old', 1700000000001, 1700000009002, 'bench', 'window',"
    " '1.0.0.1', 'COM3', 'SN-1', 'fw.bin', 1024, 2, 'abc', 'succeeded', 0, '升级成功', 2, 1, 0, 1);";

void MakeFile(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    // In a helper an ASSERT leaves only the helper. The test that called it goes on, with the
    // failure recorded.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    // The message is allocated by SQLite and has to be released by it; freeing null is allowed.
    sqlite3_free(message);
    sqlite3_close(db);
}

TEST_F(RecordsTest, AVersion1FileIsBroughtToTheCurrentSchemaWithItsRecords) {
    MakeFile(File(), VERSION_1_SCHEMA);
    std::vector<std::string> told;
    {
        SqliteRecords sink({File()}, [&](const std::string& reason) { told.push_back(reason); });
        // Writing to the old file is enough to have it migrated; no separate step is called.
        EXPECT_TRUE(sink.Write(FullRecord("new")));
    }
    {
        // Opened again: nothing left to migrate, and the writes go on.
        SqliteRecords sink({File()}, [&](const std::string& reason) { told.push_back(reason); });
        EXPECT_TRUE(sink.Write(SmallRecord("newer", 1800000000000)));
    }
    EXPECT_TRUE(told.empty()) << told.front();
    EXPECT_EQ(Query(File(), "SELECT version FROM schema_version"), std::to_string(records::CURRENT_SCHEMA_VERSION));
    // The version row is changed in place. A second row would make it unclear which version the
    // file has.
    EXPECT_EQ(Query(File(), "SELECT count(*) FROM schema_version"), "1");

    // The version 1 row as it should look after the migration. Fields that the old table had no
    // column for, such as usbId or slotLabel, are expected at their defaults.
    Record old;
    old.id = "old";
    old.startedUtc = Ms(1700000000001);
    old.endedUtc = Ms(1700000009002);
    old.machine = "bench";
    old.frontEnd = "window";
    old.frontEndVersion = "1.0.0.1";
    old.port = "COM3";
    old.boardSerial = "SN-1";
    old.imageName = "fw.bin";
    old.imageSize = 1024;
    old.imageBlocks = 2;
    old.imageSha256 = "abc";
    old.outcome = "succeeded";
    old.reason = "升级成功";
    old.blocksSent = 2;
    old.repeats = 1;
    old.suspect = true;
    old.attempts = 1;  // what version 1 had no column for: unknown, or one attempt
    const std::vector<Record> all = ReadBack(File());
    // Three records in order of their start times: 1700000000001, 1799000000123 and 1800000000000
    // ms.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], old);
    EXPECT_EQ(all[1], FullRecord("new"));
    EXPECT_EQ(all[2].id, "newer");
}

TEST_F(RecordsTest, AFileOfANewerSchemaIsLeftAlone) {
    // The table has a column the current schema doesn't know, so a sink that wrote or migrated
    // without looking at the version would run into it.
    MakeFile(File(), "CREATE TABLE schema_version (version INTEGER NOT NULL);"
                     "INSERT INTO schema_version (version) VALUES (99);"
                     "CREATE TABLE upgrade_records (id TEXT PRIMARY KEY, whatever TEXT);");
    std::vector<std::string> told;
    SqliteRecords sink({File()}, [&](const std::string& reason) { told.push_back(reason); });
    EXPECT_FALSE(sink.Write(SmallRecord("a", 1)));
    EXPECT_FALSE(sink.Write(SmallRecord("b", 1)));
    ASSERT_EQ(told.size(), 1u);
    // Naming the version found lets the user see that the file comes from a newer program.
    EXPECT_NE(told[0].find("99"), std::string::npos) << told[0];
    // Neither the version nor the table's content may change, so the newer program can still use
    // its file.
    EXPECT_EQ(Query(File(), "SELECT version FROM schema_version"), "99");
    EXPECT_EQ(Query(File(), "SELECT count(*) FROM upgrade_records"), "0");
}

TEST(RecordIdTest, RandomVersion4IdsDifferAcrossCallsAndProcesses) {
    // The fixed 4 marks the version, and one of 8, 9, a or b opens the fourth group because the
    // two top bits there mark the variant. The other digits are free.
    const std::regex layout("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i) {
        const std::string id = records::NewRecordId();
        ASSERT_TRUE(std::regex_match(id, layout)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 10000u);
    // A child made by fork draws its own: no generator state copied from the parent.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string id = records::NewRecordId();
        ::_exit(::write(out[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    // Drawn after the fork. A generator whose state had been copied would give parent and child
    // the same next id, and the comparison at the end would catch it.
    const std::string mine = records::NewRecordId();
    ::close(out[1]);
    // 32 hex digits and 4 hyphens make 36 characters.
    std::string child(36, '\0');
    // Waits until the child has written. The parent closed its write end first, so a child that
    // dies early gives a short read instead of a hang.
    EXPECT_EQ(::read(out[0], child.data(), child.size()), 36);
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    EXPECT_NE(child, mine);
}

TEST(RecordsPathTest, NextToTheLogFile) {
    struct Case {
        activity_log::StateEnvironment env;
        std::string expected;
    };
    // A trailing slash is not doubled, a relative state directory is ignored in favour of the home
    // directory, and with neither known the path is empty.
    const Case cases[] = {
        {{"/state", "/home/u", ""}, "/state/brenvik/records.sqlite3"},
        {{"/state/", "/home/u", ""}, "/state/brenvik/records.sqlite3"},
        {{"", "/home/u", ""}, "/home/u/.local/state/brenvik/records.sqlite3"},
        {{"relative", "/home/u", ""}, "/home/u/.local/state/brenvik/records.sqlite3"},
        {{"", "", ""}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.xdgStateHome + " | " + c.env.home);
        const std::string path = records::DefaultRecordsPath(c.env);
        EXPECT_EQ(path, c.expected);
        if (!path.empty()) {
            // Compared with the log's own function, so the two can't drift into different
            // directories when one of them changes.
            EXPECT_EQ(std::filesystem::path(path).parent_path(),
                      std::filesystem::path(activity_log::DefaultLogPath(c.env)).parent_path());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// One record as a line of JSON.

TEST(RecordJson, EveryFieldComesBackFromItsLine) {
    const Record record = FullRecord("0b6f1e0c-3d2a-4c8e-9f10-1234567890ab");
    const std::string line = ToJsonLine(record);
    // The reason holds a line break, which must be written as an escape: one record per line is
    // what makes the file readable line by line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    Record back;
    std::string error;
    ASSERT_TRUE(FromJsonLine(line, back, error)) << error;
    EXPECT_EQ(back, record);
}

TEST(RecordJson, LinesThatAreNotRecordsAreRefusedWithWhy) {
    // The second text is a part the message must contain: the name of the bad field, or what is
    // missing. A count must not be negative, and a flag must be true or false, not 1.
    const struct {
        const char* line;
        const char* why;
    } cases[] = {
        {"", "not a JSON object"},
        {"[1,2]", "not a JSON object"},
        {R"({"id":"x","image_size":"big"})", "image_size"},
        {R"({"id":"x","repeats":-1})", "repeats"},
        {R"({"id":"x","started_utc":"yesterday"})", "started_utc"},
        {R"({"id":"x","suspect":1})", "suspect"},
        {R"({"outcome":"flashed"})", "no id"},
    };
    for (const auto& c : cases) {
        Record out;
        std::string error;
        EXPECT_FALSE(FromJsonLine(c.line, out, error)) << c.line;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.line << ": " << error;
    }
}

TEST(RecordJson, TimesAreUtcToTheMillisecondBothWays) {
    using namespace std::chrono;
    // The leap day of 2000 tests the century rule, and -1 a time before the epoch: it has to round
    // down to the last millisecond of 1969, not toward zero.
    const struct {
        std::int64_t ms;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1799003045123, "2027-01-03T19:04:05.123Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        const system_clock::time_point when{duration_cast<system_clock::duration>(milliseconds(c.ms))};
        EXPECT_EQ(UtcText(when), c.text);
        system_clock::time_point back;
        ASSERT_TRUE(ParseUtcText(c.text, back)) << c.text;
        EXPECT_EQ(back, when) << c.text;
    }
    system_clock::time_point ignored;
    // Stricter than ParseTimeBound: exactly this form, with milliseconds, a capital T and nothing
    // after the Z. ParseTimeBound reads what people type, this one what the program itself writes.
    for (const char* bad : {"2027-01-03T19:04:05Z", "2027-13-03T19:04:05.123Z", "2027-01-03 19:04:05.123Z",
                            "2027-01-03T19:04:05.123Zjunk"})
        EXPECT_FALSE(ParseUtcText(bad, ignored)) << bad;
}

TEST(RecordJson, TextThatIsNotUtf8StillMakesAValidLine) {
    Record record = FullRecord("0b6f1e0c-3d2a-4c8e-9f10-1234567890ab");
    // The bytes ff and fe can't occur in valid UTF-8, and a JSON library may refuse such a string.
    // The record must still get its line, with the bad bytes replaced.
    record.reason = std::string("bad \xff\xfe bytes");
    const std::string line = ToJsonLine(record);
    Record back;
    std::string error;
    ASSERT_TRUE(FromJsonLine(line, back, error)) << error;
    // rfind with position 0 only looks at the beginning, so this says that the readable part is
    // kept.
    EXPECT_EQ(back.reason.rfind("bad ", 0), 0u);
    EXPECT_NE(back.reason.find("\xEF\xBF\xBD"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The JSON Lines file (the local store where there is no SQLite).

std::vector<Record> ReadJsonl(const std::string& path, std::size_t* skipped = nullptr) {
    // The store is a temporary without a failure handler. The optional skipped pointer gets the
    // number of lines that were no records.
    std::vector<Record> all;
    std::string error;
    EXPECT_TRUE(JsonlRecords(path).ReadAll(all, error, skipped)) << error;
    return all;
}

TEST_F(RecordsTest, JsonLinesKeepEveryFieldAndEachIdOnce) {
    const std::string path = File("sub/records.jsonl");  // the directory is made
    JsonlRecords sink(path);
    Record first = FullRecord("b-id");
    // Written last under the first record's id, with another outcome, so a reader that let the
    // later line win would be noticed.
    Record again = first;
    again.outcome = "written twice";
    ASSERT_TRUE(sink.Write(first));
    ASSERT_TRUE(sink.Write(SmallRecord("a-id", 5)));
    ASSERT_TRUE(sink.Write(again));
    const auto all = ReadJsonl(path);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, "a-id");  // oldest start first
    EXPECT_EQ(all[1], first);      // the first line of an id stays
}

TEST_F(RecordsTest, JsonLinesFromEightThreadsAndTwoProcessesEachRecordOnce) {
    const std::string path = File("records.jsonl");
    // All four runs of this test append to one file, so each needs its own prefix: s, o, p0- and
    // p1-.
    for (bool shared : {true, false})
        EXPECT_TRUE(WriteFromThreads<JsonlRecords>(path, shared ? "s" : "o", THREADS, shared));
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // As in the SQLite test, the child must leave through _exit and report only by its status.
        if (pid == 0) ::_exit(WriteFromThreads<JsonlRecords>(path, "p" + std::to_string(p) + "-", 4, false) ? 0 : 1);
    }
    for (int p = 0; p < 2; ++p) {
        int status = 0;
        // Takes the children in whatever order they finish; only the number of waits has to match
        // the number of forks.
        ASSERT_GT(::wait(&status), 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // In total 400 + 400 + 200 + 200 = 1200 ids.
    std::set<std::string> expected = Ids("s", THREADS);
    expected.merge(Ids("o", THREADS));
    expected.merge(Ids("p0-", 4));
    expected.merge(Ids("p1-", 4));
    std::size_t skipped = 0;
    ExpectEachOnce(ReadJsonl(path, &skipped), expected);
    EXPECT_EQ(skipped, 0u);  // no two lines ran into each other
}

TEST_F(RecordsTest, AJsonLinesLineCutShortIsSkippedAndTheRestRead) {
    const std::string path = File("records.jsonl");
    JsonlRecords sink(path);
    ASSERT_TRUE(sink.Write(SmallRecord("one", 1)));
    {
        std::ofstream cut(path, std::ios::app | std::ios::binary);
        // Forty characters are too few to close the object, so the line is no valid JSON. The line
        // break is written so that the next record starts on a line of its own.
        cut << ToJsonLine(SmallRecord("cut", 2)).substr(0, 40) << "\n";
    }
    // The sink opened before the damage goes on appending behind it.
    ASSERT_TRUE(sink.Write(SmallRecord("two", 3)));
    std::size_t skipped = 0;
    const auto all = ReadJsonl(path, &skipped);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, "one");
    EXPECT_EQ(all[1].id, "two");
    // The damaged line is counted, not just dropped, so a caller can tell the user that something
    // was lost.
    EXPECT_EQ(skipped, 1u);
}

TEST_F(RecordsTest, AJsonLinesFileThatCannotBeWrittenFailsAndIsToldOnce) {
    std::filesystem::create_directory(File("records.jsonl"));  // a directory in the file's place
    int told = 0;
    std::string reason;
    // Keeps the count and the last text, so both the single report and its content can be checked.
    JsonlRecords sink(File("records.jsonl"), [&](const std::string& why) {
        ++told;
        reason = why;
    });
    EXPECT_FALSE(sink.Write(SmallRecord("x", 1)));
    EXPECT_FALSE(sink.Write(SmallRecord("y", 2)));
    EXPECT_EQ(told, 1);
    // As with the SQLite store, the one message has to say which file failed.
    EXPECT_NE(reason.find("records.jsonl"), std::string::npos) << reason;
}

}  // namespace
