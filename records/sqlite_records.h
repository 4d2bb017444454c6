// Records in an SQLite database file: one table of upgrades, a table with the schema's
// version, and the steps that bring a file of an older version to the current one.
//
// Several writers at once: the threads of one process share a SqliteRecords (one connection,
// one lock), and several processes may have the same file open. The file is in WAL mode, so a
// reader never stops a writer; writers take turns, each waiting for another one's commit at
// most the busy timeout (the first write of a connection, which also checks the schema, at
// most twice that). A record is inserted by its id and nothing more happens when that id
// is already there, so writing the same record again (a retry, a second sink) keeps one.
//
// Every record is written as one that waits for a line's database (ForwardingRecords sends
// them); a record the server confirmed is marked with the time, and stays in the file.
//
// The file is opened, made and brought to the current schema by the first write, not before;
// a write that fails leaves it to the next write to try again from the start.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "record.h"

struct sqlite3;
struct sqlite3_stmt;

namespace records {

// The schema's version this build writes. Version 1 had no port identity, slot or attempts;
// version 2 did not know which records a line's database had confirmed.
inline constexpr int CURRENT_SCHEMA_VERSION = 3;

// The file's name next to the log file (DefaultRecordsPath).
inline constexpr const char* RECORDS_FILE_NAME = "records.sqlite3";

// How long a write waits for another writer's commit before it gives up. Measured on an ext4
// disk: one writer commits a record in 0.2-0.3 ms (0.7 ms at worst); 128 writers with a
// connection each, all writing at once, 1.5-3 ms on average and 0.93 s at worst for one write.
// Five times that worst case: a station of 128 boards loses no record to the queue, and a
// file that another program keeps locked costs the end of each upgrade at most these 5 s.
inline constexpr std::chrono::milliseconds DEFAULT_BUSY_TIMEOUT{5000};

struct SqliteOptions {
    std::string path;  // the database file; its directory is made when missing
    std::chrono::milliseconds busyTimeout = DEFAULT_BUSY_TIMEOUT;
};

class SqliteRecords : public RecordSink {
public:
    explicit SqliteRecords(SqliteOptions options, FailureHandler onFailure = {});
    ~SqliteRecords() override;
    SqliteRecords(const SqliteRecords&) = delete;
    SqliteRecords& operator=(const SqliteRecords&) = delete;

    // See RecordSink. The first failure is told to the handler with the file's path and
    // SQLite's reason; later ones only return false.
    bool Write(const Record& record) noexcept override;

    // Every record in the file, oldest start first (then by id). False with the reason in
    // `error` when the file cannot be read.
    bool ReadAll(std::vector<Record>& out, std::string& error);

    // The records that no line's database has confirmed yet (every record is written as one
    // that waits), oldest start first (then by id), at most `limit` of them (0: all). False
    // with the reason in `error`.
    bool ReadWaiting(std::size_t limit, std::vector<Record>& out, std::string& error);

    // The records with these ids no longer wait: a line's database confirmed them at `when`.
    // One transaction: all of them or, false with the reason, none.
    bool MarkSent(const std::vector<std::string>& ids, std::chrono::system_clock::time_point when,
                  std::string& error);

    // How many records wait. False with the reason in `error`.
    bool CountWaiting(std::uint64_t& count, std::string& error);

    const std::string& Path() const { return options_.path; }

private:
    // All under lock_.
    bool EnsureOpen(std::string& error);
    void Close();
    void ReportOnce(const std::string& reason) noexcept;
    // The records of `where` (an SQL condition with its WHERE, or empty) in their order.
    bool Select(const char* where, std::size_t limit, std::vector<Record>& out, std::string& error);

    const SqliteOptions options_;
    const FailureHandler onFailure_;
    std::mutex lock_;
    sqlite3* db_ = nullptr;          // lock_
    sqlite3_stmt* insert_ = nullptr;  // lock_
    bool reported_ = false;           // lock_
};

}  // namespace records
