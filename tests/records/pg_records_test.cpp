// A line's database against a real PostgreSQL server the test makes (pg_server.h): records
// from many threads and from processes that came before, a server stopped in the middle of
// the writes and started again, a commit the server refuses, the same record from two
// stations, a service file naming the server, addresses with a password, and servers that
// cannot be reached.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "forwarding_records.h"
#include "pg_server.h"
#include "postgres_records.h"
#include "record_store.h"
#include "sqlite_records.h"
#include <sqlite3.h>

namespace {

using namespace std::chrono_literals;
using records::ForwardingOptions;
using records::ForwardingRecords;
using records::Record;

// Counts from the Unix epoch, so 1799000000123 is 2027-01-03 18:13:20.123 UTC, the value the
// timestamp test reads back from the server.
std::chrono::system_clock::time_point Ms(std::int64_t ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// Fills a record whose only varying parts are its id and its times, so two calls with the same
// arguments give equal records. It ends 1000 ms after it starts; fields not set here keep their
// defaults.
Record SmallRecord(const std::string& id, std::int64_t startMs) {
    Record r;
    r.id = id;
    r.startedUtc = Ms(startMs);
    r.endedUtc = Ms(startMs + 1000);
    r.machine = "line-3-station";
    r.frontEnd = "station";
    r.frontEndVersion = "1.0.0.2";
    r.port = "/dev/ttyUSB0";
    r.imageName = "fw.bin";
    r.imageSize = 1024;
    r.imageBlocks = 2;
    r.outcome = "succeeded";
    r.reason = "升级成功";
    r.blocksSent = 2;
    return r;
}

// What a sink tells, from whichever thread tells it.
class Told {
public:
    // The handler holds `this`, so a Told must outlive the sink it is given to. The tests declare
    // it before the sink, which is therefore destroyed first.
    records::RecordSink::FailureHandler Handler() {
        return [this](const std::string& reason) {
            std::lock_guard<std::mutex> guard(lock_);
            texts_.push_back(reason);
        };
    }
    // Returns a copy made under the lock, so a test can read it while the sink's own thread may
    // still be adding texts.
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> guard(lock_);
        return texts_;
    }

private:
    // Guards texts_, which the handler fills on one thread and the test reads on another.
    std::mutex lock_;
    std::vector<std::string> texts_;
};

// Waits until `done` holds, for at most `limit`: a bound for a hung test, not a measure.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    // The steady clock keeps the bound right when the system's time is set during a test.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Checked only after `done` has said no, so the condition is tried at least once even with
        // a limit of zero.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Gives each test a directory of its own for the local files. The PostgreSQL server is not part of
// the fixture: each test that needs one makes it, and decides when it starts and stops.
class PgRecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "pg_records_XXXXXX";
        // mkdtemp writes the final name over the X's in place, so `pattern` is the directory's
        // real name only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // With an error code remove_all reports instead of throwing, so a failed clean-up does not
        // fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Each name is a separate local file. Tests that play two stations, or that must not meet
    // records left waiting earlier, pass names of their own.
    std::string File(const std::string& name = "records.sqlite3") const { return dir_ + "/" + name; }

    // Retries at short pauses, so that a test sees several of them; the rest as shipped.
    ForwardingOptions Options(const std::string& address, const std::string& file = "records.sqlite3") const {
        // Fills o.remote by parsing the address. The check is an EXPECT because ASSERT returns
        // without a value, which a function returning options cannot do.
        ForwardingOptions o;
        o.local = records::SqliteOptions{File(file)};
        std::string error;
        EXPECT_TRUE(records::CheckPostgresAddress(address, o.remote, error)) << error;
        o.firstRetry = 10ms;
        o.lastRetry = 50ms;
        return o;
    }

    // The ids in the server's table, and how many rows there are.
    static std::multiset<std::string> ServerIds(const testing_pg::Server& server) {
        // A multiset, so an id stored in two rows counts twice and shows in the size or in a
        // comparison.
        std::multiset<std::string> ids;
        for (const auto& row : server.Rows("SELECT id FROM upgrade_records")) ids.insert(row[0]);
        return ids;
    }

    std::string dir_;
};

// Eight threads share one sink and write 25 records each. The 200 rows and the equal sets of ids
// together show that nothing was lost and nothing was doubled.
TEST_F(PgRecordsTest, RecordsOfEightThreadsArriveOnceEachWithEveryField) {
    testing_pg::Server server;
    server.Start();
    Told told;
    std::set<std::string> written;
    {
        ForwardingRecords sink(Options(server.Address()), told.Handler());
        std::mutex lock;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 25; ++i) {
                    // The start times differ for all records: thread 3 at i = 7 gives
                    // 1799000003007, and i stays below 1000, so the threads' ranges do not meet.
                    Record r = SmallRecord(records::NewRecordId(), 1799000000000 + t * 1000 + i);
                    r.slotLabel = "槽 " + std::to_string(t);
                    // True here speaks for the local file, not for the server: the outage test
                    // gets true as well while the server is down.
                    EXPECT_TRUE(sink.Write(r));
                    // Taken after Write, so the writes themselves still run at the same time; it
                    // guards only `written`.
                    std::lock_guard<std::mutex> guard(lock);
                    written.insert(r.id);
                }
            });
        // All writers must be done before the wait below, or a count of zero could be a lull
        // between two writes.
        for (auto& t : threads) t.join();
        // Waits while the sink is alive, since it is the sink that sends; the server is looked at
        // only after the block has ended.
        EXPECT_TRUE(Eventually([&] { return sink.WaitingCount() == 0; })) << sink.WaitingCount();
    }
    // The streamed text is evaluated only when the check fails, that is when there is a text, so
    // front() is not called on an empty vector.
    EXPECT_TRUE(told.Texts().empty()) << told.Texts().front();
    const auto ids = ServerIds(server);
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), written);

    // Every field comes back from the server as the local file has it (the export reads there).
    std::vector<Record> local, remote;
    std::string error;
    // With an empty address ReadRecords reads the local file; with the server's address, below, it
    // reads the server.
    ASSERT_TRUE(records::ReadRecords({File(), ""}, local, error)) << error;
    ASSERT_TRUE(records::ReadRecords({File(), server.Address()}, remote, error)) << error;
    // Vectors compare in order, so both sources must also give the records in the same sequence.
    EXPECT_EQ(remote, local);
}

TEST_F(PgRecordsTest, EveryFieldReachesTheServerAndTheTimesAreTimestamps) {
    testing_pg::Server server;
    server.Start();
    Record r = SmallRecord("full", 1799000000123);
    // Milliseconds that are not round, so a time cut to whole seconds on its way would not compare
    // equal.
    r.endedUtc = Ms(1799000042987);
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
    // Above 4294967295, so the size does not survive a 32-bit column or parameter. The block count
    // fits it at 512 bytes a block: 5000000123 / 512 is 9765625 and a rest of 123 bytes, so
    // 9765626 blocks.
    r.imageSize = 5'000'000'123ULL;
    r.imageBlocks = 9'765'626;
    r.imageSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    r.outcome = "device-failed";
    r.exitStatus = 4;
    // The line break, quotes, `$1`, semicolon and `--` all mean something in SQL. They come back
    // unchanged only if the text is passed as data.
    r.reason = "升级失败：设备报告错误 2\nsecond line, 'quoted' \"twice\" $1 ; --";
    r.blocksSent = 9'765'001;
    r.repeats = 17;
    r.droppedFrames = 3;
    r.suspect = true;
    r.attempts = 3;
    Record bytes = SmallRecord("bytes", 1799000000000);
    bytes.reason = "bad \xff\xfe byte";  // not UTF-8: the server would refuse the transaction

    records::PostgresAddress address;
    std::string error;
    ASSERT_TRUE(records::CheckPostgresAddress(server.Address(), address, error)) << error;
    records::PostgresRecords db(address);
    // Both records go in one call, so a text the server refuses would keep the other record out
    // too.
    ASSERT_TRUE(db.Insert({r, bytes}, error)) << error;
    std::vector<Record> back;
    ASSERT_TRUE(db.ReadAll(back, error)) << error;
    ASSERT_EQ(back.size(), 2u);
    // `r` was inserted first but is read second: "bytes" starts 123 ms earlier.
    EXPECT_EQ(back[1], r);
    // Each of the two invalid bytes becomes one U+FFFD, which is EF BF BD in UTF-8; the valid text
    // around them stays.
    EXPECT_EQ(back[0].reason, "bad \xef\xbf\xbd\xef\xbf\xbd byte");
    // Asks the server itself, past the code's own reading. AT TIME ZONE 'UTC' makes the answer
    // independent of the session's time zone, and .MS shows that the milliseconds were kept.
    EXPECT_EQ(server.One("SELECT to_char(started_utc AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS') FROM "
                         "upgrade_records WHERE id = 'full'"),
              "2027-01-03T18:13:20.123");
    EXPECT_EQ(server.One("SELECT version FROM brenvik_schema_version"), "1");
}

TEST_F(PgRecordsTest, AServerStoppedDuringTheWritesGetsEveryRecordOnceWhenItIsBack) {
    testing_pg::Server server;
    server.Start();
    Told told;
    std::set<std::string> written;
    std::mutex lock;
    {
        ForwardingRecords sink(Options(server.Address()), told.Handler());
        // Tells the main thread how far the writers are, so that the stop falls in the middle of
        // the 320 writes.
        std::atomic<int> count{0};
        std::atomic<bool> stopped{false};
        std::atomic<int> afterStop{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 40; ++i) {
                    const Record r = SmallRecord(records::NewRecordId(), 1799000000000 + t * 1000 + i);
                    EXPECT_TRUE(sink.Write(r));
                    {
                        std::lock_guard<std::mutex> guard(lock);
                        written.insert(r.id);
                    }
                    ++count;
                    if (stopped) ++afterStop;
                    // Slows the writers: at the stop, after about 80 records, some 240 are still
                    // to come, and part of them must meet a stopped server.
                    std::this_thread::sleep_for(1ms);
                }
            });
        // Stopped as a crash would stop it, while the threads write.
        ASSERT_TRUE(Eventually([&] { return count >= 80; }));
        server.Stop(true);
        // Set once Stop has returned, when the server process has ended; a thread that sees it
        // counts itself in afterStop at a time when the server is down.
        stopped = true;
        for (auto& t : threads) t.join();
        // Without this the test could pass with no write during the outage, and so show nothing.
        ASSERT_GT(afterStop.load(), 0);
        // What came while it was down waits, and goes on waiting.
        const auto failedBefore = sink.FailedSends();
        // The writers have ended, so three more failures can come only from the sink's own
        // retries.
        ASSERT_TRUE(Eventually([&] { return sink.FailedSends() >= failedBefore + 3; }));
        // At least, not exactly: records written before the stop may not have been sent yet
        // either.
        EXPECT_GE(sink.WaitingCount(), static_cast<std::size_t>(afterStop.load()));

        // A second start keeps the port, so the address the sink was given at the beginning still
        // leads to the server.
        server.Start();
        EXPECT_TRUE(Eventually([&] { return sink.WaitingCount() == 0; })) << sink.WaitingCount();
    }
    const auto ids = ServerIds(server);
    EXPECT_EQ(ids.size(), 320u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), written);
    // The outage is told once, however many tries it took.
    ASSERT_EQ(told.Texts().size(), 1u);
    // The text names the local file, so the reader learns where the records are waiting.
    EXPECT_NE(told.Texts()[0].find(File()), std::string::npos) << told.Texts()[0];
}

TEST_F(PgRecordsTest, ACommitTheServerRefusesLeavesTheRecordsWaiting) {
    testing_pg::Server server;
    server.Start();
    Told told;
    ForwardingRecords sink(Options(server.Address()), told.Handler());
    // Sent before the trigger is made, because sending is what creates the upgrade_records table
    // the trigger needs.
    ASSERT_TRUE(sink.Write(SmallRecord("first", 1799000000000)));
    ASSERT_TRUE(Eventually([&] { return sink.WaitingCount() == 0; }));
    // The rows go in, and the commit fails: a check the server makes at the commit only.
    server.Rows(
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused at commit'; END $$;"
        "CREATE CONSTRAINT TRIGGER at_commit AFTER INSERT ON upgrade_records DEFERRABLE INITIALLY DEFERRED"
        " FOR EACH ROW EXECUTE FUNCTION refuse()");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sink.Write(SmallRecord("r" + std::to_string(i), 1799000001000 + i)));
    ASSERT_TRUE(Eventually([&] { return sink.FailedSends() >= 3; }));
    // Exactly five: "first" was sent before, and a refused commit must not mark any of the others
    // as sent.
    EXPECT_EQ(sink.WaitingCount(), 5u);
    ASSERT_EQ(told.Texts().size(), 1u);
    EXPECT_NE(told.Texts()[0].find("refused at commit"), std::string::npos) << told.Texts()[0];

    // No further Write follows, so the retries alone must bring the five records over.
    server.Rows("DROP TRIGGER at_commit ON upgrade_records");
    EXPECT_TRUE(Eventually([&] { return sink.WaitingCount() == 0; })) << sink.WaitingCount();
    EXPECT_EQ(ServerIds(server), (std::multiset<std::string>{"first", "r0", "r1", "r2", "r3", "r4"}));
}

TEST_F(PgRecordsTest, RecordsAProcessLeftWaitingAreSentByTheNextOne) {
    testing_pg::Server server;  // made, not started: the first process finds no server
    const std::string address = server.Address();
    // Forked before this test has made a sink, so no sending thread exists that the child would
    // lack.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The exit status carries the child's result, as a gtest failure there would not reach the
        // parent: 1 is a refused write, 2 is a count other than ten. The child leaves by _exit, so
        // it runs neither the Server's destructor nor TearDown, which would remove directories the
        // parent still uses.
        int status = 0;
        {
            ForwardingOptions o = Options(address);
            o.drainTime = 200ms;
            ForwardingRecords sink(o);
            for (int i = 0; i < 10; ++i)
                if (!sink.Write(SmallRecord("left-" + std::to_string(i), 1799000000000 + i))) status = 1;
            if (sink.WaitingCount() != 10) status = 2;
        }
        ::_exit(status);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::uint64_t waiting = 0;
    std::string error;
    {
        // Opened without a sender, so counting sends nothing, and in a block of its own, so the
        // file is closed before the next sink opens it.
        records::SqliteRecords file({File()});
        ASSERT_TRUE(file.CountWaiting(waiting, error)) << error;
    }
    EXPECT_EQ(waiting, 10u);

    // The first start may move to another port, so the address is asked for again below. The
    // waiting records go to whatever server the new sink names, not to the address they were
    // written under.
    server.Start();
    {
        // A process that writes nothing of its own (the file's records go to the server it names).
        ForwardingRecords sink(Options(server.Address()));
        EXPECT_TRUE(Eventually([&] { return sink.WaitingCount() == 0; })) << sink.WaitingCount();
    }
    EXPECT_EQ(ServerIds(server).size(), 10u);
    EXPECT_EQ(ServerIds(server).count("left-9"), 1u);
}

TEST_F(PgRecordsTest, TheSameRecordFromTwoStationsIsOneRowAndTheFirstStays) {
    testing_pg::Server server;
    server.Start();
    Record first = SmallRecord("same", 1799000000000);
    Record second = first;
    // The only difference between the two, so the reason in the table tells which one was kept.
    second.reason = "written again";
    {
        ForwardingRecords a(Options(server.Address(), "a.sqlite3"));
        ASSERT_TRUE(a.Write(first));
        ASSERT_TRUE(Eventually([&] { return a.WaitingCount() == 0; }));
    }
    Told told;
    {
        ForwardingRecords b(Options(server.Address(), "b.sqlite3"), told.Handler());
        ASSERT_TRUE(b.Write(second));
        ASSERT_TRUE(b.Write(SmallRecord("other", 1799000001000)));
        // The count reaches zero although "same" adds no row: an id the server already has counts
        // as delivered, or this station would retry it for ever. "other" shows that the rest of
        // the batch is not held back.
        EXPECT_TRUE(Eventually([&] { return b.WaitingCount() == 0; })) << b.WaitingCount();
    }
    EXPECT_TRUE(told.Texts().empty()) << told.Texts().front();
    EXPECT_EQ(ServerIds(server), (std::multiset<std::string>{"same", "other"}));
    EXPECT_EQ(server.One("SELECT reason FROM upgrade_records WHERE id = 'same'"), first.reason);

    // The same batch twice, as after a commit whose answer was lost.
    records::PostgresAddress address;
    std::string error;
    ASSERT_TRUE(records::CheckPostgresAddress(server.Address(), address, error));
    records::PostgresRecords db(address);
    ASSERT_TRUE(db.Insert({first, SmallRecord("third", 1799000002000)}, error)) << error;
    // Succeeds and adds nothing, which makes repeating a batch harmless when it is not known
    // whether the commit went through.
    ASSERT_TRUE(db.Insert({first, SmallRecord("third", 1799000002000)}, error)) << error;
    EXPECT_EQ(ServerIds(server), (std::multiset<std::string>{"same", "other", "third"}));
}

TEST_F(PgRecordsTest, AServiceFileNamesTheServerAndThePasswordFileHoldsThePassword) {
    testing_pg::Server server;
    server.Start();
    // What a line's stations share: the server in a service file, the password in ~/.pgpass.
    const std::string services = dir_ + "/pg_service.conf";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // libpq reads it. It has no password: that comes from the file PGPASSFILE has named since the
    // Server was made.
    std::ofstream(services) << "[line]\nhost=127.0.0.1\nport=" << server.Port() << "\ndbname=postgres\nuser="
                            << testing_pg::Server::USER << "\n";
    ::setenv("PGSERVICEFILE", services.c_str(), 1);
    // The address also serves as the record's id, so the two forms leave two different rows.
    for (const std::string address : {"service=line", "postgresql:///?service=line"}) {
        SCOPED_TRACE(address);
        Told told;
        {
            ForwardingRecords sink(Options(address, "s.sqlite3"), told.Handler());
            ASSERT_TRUE(sink.Write(SmallRecord(address, 1799000000000)));
            EXPECT_TRUE(Eventually([&] { return sink.WaitingCount() == 0; })) << sink.WaitingCount();
        }
        EXPECT_TRUE(told.Texts().empty()) << told.Texts().front();
        std::vector<Record> out;
        std::string error;
        ASSERT_TRUE(records::ReadRecords({File("s.sqlite3"), address}, out, error)) << error;
        // Both passes use the same local file and server: one record after the first pass, two
        // after the second.
        EXPECT_EQ(out.size(), ServerIds(server).size());
    }
    ::unsetenv("PGSERVICEFILE");
    EXPECT_EQ(ServerIds(server), (std::multiset<std::string>{"service=line", "postgresql:///?service=line"}));
}

TEST_F(PgRecordsTest, AnAddressWithAPasswordIsRefusedAndThePasswordNeverShown) {
    // Random, so finding it in a message cannot be chance. The first eight characters, looked for
    // below, are "Zq7-" and four random ones, which catches a message that cuts the password
    // short.
    const std::string secret = "Zq7-" + testing_pg::RandomText(12);
    struct Case {
        std::string address;
        bool saysWhere;  // a password it could read: the reason says where it goes instead
    };
    const Case cases[] = {
        {"postgresql://line:" + secret + "@127.0.0.1:5432/records", true},
        {"postgres://line:" + secret + "@db.example/records", true},
        {"postgresql://127.0.0.1/records?user=line&password=" + secret, true},
        {"host=127.0.0.1 dbname=records password=" + secret, true},
        {"host=127.0.0.1 password='" + secret + "' dbname=records", true},
        {"host=127.0.0.1 sslpassword=" + secret, true},
        // Pasted without its key, or cut: libpq cannot read it and would quote it.
        {"host=127.0.0.1 dbname=records " + secret, false},
        {"host=127.0.0.1 password='" + secret, false},
        {"postgresql://line:" + secret + "@127.0.0.1/records?" + secret, false},
        {"postgresql://line:" + secret + "@[::1/records", false},
    };
    for (const Case& c : cases) {
        // The trace is printed when a check fails, so it gives only the address's length to tell
        // the cases apart.
        SCOPED_TRACE(c.address.size());  // never the address itself
        std::string error;
        auto sink = records::OpenRecordSink({File(), c.address}, {}, error);
        EXPECT_EQ(sink, nullptr);
        EXPECT_FALSE(error.empty());
        // Compares positions, not texts, so even a failure here prints numbers and not the
        // password.
        EXPECT_EQ(error.find(secret), std::string::npos) << "the refusal shows the password";
        EXPECT_EQ(error.find(secret.substr(0, 8)), std::string::npos) << "the refusal shows part of the password";
        if (c.saysWhere) {
            EXPECT_NE(error.find("~/.pgpass"), std::string::npos) << error;
            EXPECT_NE(error.find("PGPASSFILE"), std::string::npos) << error;
        }
        std::vector<Record> out;
        std::string readError;
        EXPECT_FALSE(records::ReadRecords({File(), c.address}, out, readError));
        // Reading and writing must refuse an address with the same words.
        EXPECT_EQ(readError, error);
    }
    // Also shows the order: the address is checked before anything touches the local file.
    EXPECT_FALSE(std::filesystem::exists(File())) << "a refused address opened the local file";
}

TEST_F(PgRecordsTest, APasswordFromThePasswordFileOrTheEnvironmentIsNeverShown) {
    testing_pg::Server server;
    server.Start();
    // The file's password is wrong, then the environment's: each is refused by the server,
    // and neither shows in what is told.
    const std::string wrong = "Wr0ng-" + testing_pg::RandomText(12);
    for (const bool fromEnvironment : {false, true}) {
        SCOPED_TRACE(fromEnvironment ? "PGPASSWORD" : "password file");
        if (fromEnvironment) {
            // The right password goes back into the server's file, but PGPASSFILE is then pointed
            // at a file that does not exist, so only the wrong one in PGPASSWORD can be used.
            server.WritePasswordFile(server.Password());
            ::setenv("PGPASSWORD", wrong.c_str(), 1);
            ::setenv("PGPASSFILE", (dir_ + "/no-such-pgpass").c_str(), 1);
        } else {
            server.WritePasswordFile(wrong);
        }
        Told told;
        {
            // Each pass has its own local file: the first pass's record is never sent, and in a
            // shared file it would make the count below two.
            ForwardingRecords sink(Options(server.Address(), fromEnvironment ? "e.sqlite3" : "f.sqlite3"),
                                   told.Handler());
            ASSERT_TRUE(sink.Write(SmallRecord("r", 1799000000000)));
            ASSERT_TRUE(Eventually([&] { return sink.FailedSends() >= 2; }));
            EXPECT_EQ(sink.WaitingCount(), 1u);
        }
        // Without a text the loop below would check nothing and the test would still pass.
        ASSERT_FALSE(told.Texts().empty());
        for (const std::string& text : told.Texts()) {
            EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
            EXPECT_EQ(text.find(wrong), std::string::npos) << "a password is shown";
            EXPECT_EQ(text.find(server.Password()), std::string::npos) << "a password is shown";
        }
    }
    ::unsetenv("PGPASSWORD");
    ::setenv("PGPASSFILE", server.PasswordFile().c_str(), 1);
}

TEST_F(PgRecordsTest, AWrongDatabaseOrARefusedConnectionIsToldOnceAndTheRecordsWait) {
    testing_pg::Server server;
    server.Start();
    struct Case {
        std::string name;
        std::string address;
        std::string said;
    };
    // One address reaches a server that turns the database down, the other a port where nothing
    // listens, so both a refusal by the server and a failed connection are covered.
    const Case cases[] = {
        {"wrong database", server.Address("no_such_database"), "database \"no_such_database\" does not exist"},
        {"refused connection",
         "postgresql://" + std::string(testing_pg::Server::USER) + "@127.0.0.1:" +
             std::to_string(testing_pg::FreePort()) + "/postgres",
         "Connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Told told;
        ForwardingRecords sink(Options(c.address, c.name + ".sqlite3"), told.Handler());
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(sink.Write(SmallRecord("r" + std::to_string(i), 1799000000000 + i)));
        // Five failures against one text, checked below, show that retries of the same trouble
        // stay quiet.
        ASSERT_TRUE(Eventually([&] { return sink.FailedSends() >= 5; }));
        EXPECT_EQ(sink.WaitingCount(), 3u);
        const auto texts = told.Texts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find(c.said), std::string::npos) << texts[0];
        EXPECT_NE(texts[0].find(File(c.name + ".sqlite3")), std::string::npos) << texts[0];
        // libpq ends its messages with a line break and may spread them over several lines, so the
        // text has to be put on one line before it is told.
        EXPECT_EQ(texts[0].find('\n'), std::string::npos) << "one line: " << texts[0];
    }
    // The database made afterwards: what waited in its file arrives.
    server.Rows("CREATE DATABASE no_such_database");
    {
        // The file name is the first case's name with its ending, so this sink finds the three
        // records left there and writes none itself.
        ForwardingRecords sink(Options(server.Address("no_such_database"), "wrong database.sqlite3"));
        EXPECT_TRUE(Eventually([&] { return sink.WaitingCount() == 0; })) << sink.WaitingCount();
    }
    EXPECT_EQ(server.Rows("SELECT id FROM upgrade_records ORDER BY id", "no_such_database").size(), 3u);
}

TEST_F(PgRecordsTest, ARecordTheLocalFileCannotTakeIsStillSentFromMemory) {
    testing_pg::Server server;  // not started yet
    // The file's directory cannot be made: a plain file stands where it would be.
    { std::ofstream(File("in-the-way")) << "x"; }
    Told told;
    {
        ForwardingRecords sink(Options(server.Address(), "in-the-way/records.sqlite3"), told.Handler());
        // False says that the file did not take the record, not that it is lost: it stays in
        // memory and is sent from there.
        EXPECT_FALSE(sink.Write(SmallRecord("a", 1799000000000)));
        EXPECT_FALSE(sink.Write(SmallRecord("b", 1799000001000)));
        ASSERT_TRUE(Eventually([&] { return sink.FailedSends() >= 2; }));
        // WaitingCount includes the records held only in memory.
        EXPECT_EQ(sink.WaitingCount(), 2u);
        server.Start();
        EXPECT_TRUE(Eventually([&] { return sink.WaitingCount() == 0; })) << sink.WaitingCount();
    }
    EXPECT_EQ(ServerIds(server), (std::multiset<std::string>{"a", "b"}));
    // The file's failure told once, and the server's outage once.
    const auto texts = told.Texts();
    // Two failed writes and at least two failed sends give two texts, one for each kind of
    // trouble.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [&](const std::string& t) { return t.find("cannot be written") != std::string::npos; }),
              1);
}

TEST_F(PgRecordsTest, AVersion2FileNamedWithAServerSendsAllItsRecords) {
    testing_pg::Server server;
    server.Start();
    {
        // A file of the version before the mark: two records in it.
        records::SqliteRecords old({File()});
        // Written with the present code; the statements below then take the file back to the older
        // layout.
        ASSERT_TRUE(old.Write(SmallRecord("old-1", 1700000000000)));
        ASSERT_TRUE(old.Write(SmallRecord("old-2", 1700000001000)));
    }
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
        // The index goes first, as SQLite does not drop a column that an index uses. With the
        // column go the marks of what was sent, and the version number makes the next opening
        // treat the file as version 2.
        ASSERT_EQ(sqlite3_exec(db,
                               "DROP INDEX upgrade_records_waiting; ALTER TABLE upgrade_records DROP COLUMN sent_utc_ms;"
                               "UPDATE schema_version SET version = 2",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    {
        ForwardingRecords sink(Options(server.Address()));
        // Nothing in the file says that the two were sent, so after the upgrade both must count as
        // waiting and go to the server.
        EXPECT_TRUE(Eventually([&] { return sink.WaitingCount() == 0; })) << sink.WaitingCount();
    }
    EXPECT_EQ(ServerIds(server), (std::multiset<std::string>{"old-1", "old-2"}));
}

}  // namespace
