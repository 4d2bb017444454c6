// Records in a line's PostgreSQL database (libpq): one table of upgrades with the columns of
// the SQLite file (times as timestamptz, to the millisecond), a table with the schema's
// version, made when missing. A record is inserted by its id and nothing happens when that id
// is already there, so a record sent twice (by a retry after an answer that was lost, by two
// stations sharing a file) is one row.
//
// Credentials only from libpq's own places: the password file (~/.pgpass, or PGPASSFILE), a
// service file, the PG* environment variables. An address with a password in it is refused
// before it reaches libpq, and no text of this file carries a password: libpq's messages are
// scrubbed of the one the connection used.
//
// Every wait on the server is bounded: no answer within the answer timeout fails the
// operation and closes the connection (the next operation opens a new one). Looking up the
// host's name is the one wait libpq does not give to its caller.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "record.h"

struct pg_conn;

namespace records {

// The schema's version of the server's tables this build writes.
inline constexpr int POSTGRES_SCHEMA_VERSION = 1;

// How long one exchange with the server may stay without an answer. Measured on loopback
// (bench/records_bench.cpp): a new connection with password authentication (SCRAM), the
// schema's check and one record take 5 ms; a transaction of 100 records 3.4 ms, of one record
// 0.2 ms. A line's server on a LAN adds a few round trips of well under a millisecond each; a
// server busy with a checkpoint or a vacuum can take seconds. Ten seconds let all of these
// through and still give a hung server up before a station's records wait long.
inline constexpr std::chrono::milliseconds DEFAULT_ANSWER_TIMEOUT{10000};

// A checked address: what libpq is given, and what a message may show of it.
struct PostgresAddress {
    std::string conninfo;  // a URL (postgresql://...) or key=value pairs, without any password
};

// Checks `text` as libpq would read it. False with the reason in `error` for a text that is
// not an address, or one that holds a password (or any other secret libpq knows, such as the
// key's pass phrase): the reason says where the password goes instead, and never repeats it.
bool CheckPostgresAddress(const std::string& text, PostgresAddress& out, std::string& error);

class PostgresRecords {
public:
    explicit PostgresRecords(PostgresAddress address,
                             std::chrono::milliseconds answerTimeout = DEFAULT_ANSWER_TIMEOUT);
    ~PostgresRecords();
    PostgresRecords(const PostgresRecords&) = delete;
    PostgresRecords& operator=(const PostgresRecords&) = delete;

    // Inserts the records in one transaction. True only when the server confirmed its commit;
    // the ids already there are left as they are. A connection that fails on its first use
    // (the server was restarted since) is opened again once. False with the reason in `error`.
    // One thread at a time.
    bool Insert(const std::vector<Record>& records, std::string& error);

    // Every record in the server's table, oldest start first (then by id). One thread at a
    // time.
    bool ReadAll(std::vector<Record>& out, std::string& error);

    // Any thread: from `when` on, every wait on the server fails at once (a process that
    // ends gives its sender a bounded time).
    void GiveUpAt(std::chrono::steady_clock::time_point when) noexcept;

    void Close() noexcept;

    const std::string& Address() const { return address_.conninfo; }

private:
    bool EnsureConnected(std::string& error);
    bool Connect(std::string& error);
    bool EnsureSchema(std::string& error);
    bool InsertOnce(const std::vector<Record>& records, std::string& error);
    // Waits until the connection's socket is ready for `events`; false on a timeout or after
    // GiveUpAt.
    bool WaitSocket(short events, std::string& error);
    bool Run(const std::string& sql, const std::vector<std::string>& params, std::vector<std::vector<std::string>>* rows,
             std::string& error);
    // libpq's message for this connection, without a password.
    std::string Scrubbed(const std::string& text) const;

    const PostgresAddress address_;
    const std::chrono::milliseconds answerTimeout_;
    std::atomic<std::chrono::steady_clock::rep> giveUpAt_;
    pg_conn* conn_ = nullptr;
    bool schemaChecked_ = false;
};

}  // namespace records
