// The sink of a process whose records also go to a line's database: every record is written
// to the local SQLite file first, as one that waits, and the write returns; one sender thread
// then sends what waits to the server, a batch at a time, and marks it sent in the file only
// after the server confirmed the batch's commit. So a server that is down loses nothing, a
// process that ends keeps what it could not send, and the next process that opens the file
// with the same server sends it. An answer lost after the commit leaves the batch waiting; it
// is sent again and stays one row (the server's table keeps the first record of an id).
//
// An upgrade never waits for the server: writing costs the SQLite commit only. A server that
// cannot be reached is tried again after a pause that doubles from the first retry to the
// last; a new record does not shorten the pause (a line of stations must not hammer a server
// that is coming back). The reason is told once per outage, through the failure handler, on
// the sender's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "postgres_records.h"
#include "sqlite_records.h"

namespace records {

// The pause after a failed send: it starts at the first retry and doubles up to the last. A
// server restart or a failover takes from about one second to tens of seconds: half a second
// doubling finds it back within a few seconds of its return. Once it has been gone for long,
// thirty seconds between tries costs a server nothing (a line of 50 stations: fewer than two
// connection attempts a second) and delays the records by no more than that after its return.
inline constexpr std::chrono::milliseconds DEFAULT_FIRST_RETRY{500};
inline constexpr std::chrono::milliseconds DEFAULT_LAST_RETRY{30000};

// How long a process that ends gives its sender to empty the queue. Measured on loopback
// (bench/records_bench.cpp): a new connection, the schema's check and one record take 5 ms,
// 100 records more 3.4 ms; on a LAN a few more round trips. Two seconds cover that many times
// over for a server that answers, and are all that a flasher's user waits at its end for one
// that does not (a host whose packets vanish); what is not sent by then waits in the file for
// the next process.
inline constexpr std::chrono::milliseconds DEFAULT_DRAIN_TIME{2000};

// Records per transaction: a station of 128 boards that end at once sends two transactions.
inline constexpr std::size_t DEFAULT_BATCH = 100;

// A record that the local file could not take (a full disk, a directory that cannot be made)
// is still sent, from memory: at most this many, about 10 MB, the records of a few days of a
// large station. They are lost when the process ends before the server took them.
inline constexpr std::size_t MAX_RECORDS_IN_MEMORY = 10000;

struct ForwardingOptions {
    SqliteOptions local;
    PostgresAddress remote;
    std::chrono::milliseconds firstRetry = DEFAULT_FIRST_RETRY;
    std::chrono::milliseconds lastRetry = DEFAULT_LAST_RETRY;
    std::chrono::milliseconds drainTime = DEFAULT_DRAIN_TIME;
    std::chrono::milliseconds answerTimeout = DEFAULT_ANSWER_TIMEOUT;
    std::size_t batch = DEFAULT_BATCH;
    // Told, once per outage, that records cannot be sent and wait (they are kept: no failure
    // of the records); empty: the sink's failure handler is told.
    RecordSink::FailureHandler onWaiting{};
};

class ForwardingRecords : public RecordSink {
public:
    // The sender starts at once and sends what waits in the file from earlier processes.
    ForwardingRecords(ForwardingOptions options, FailureHandler onFailure = {});
    // Gives the sender at most the drain time to send what waits, then stops it.
    ~ForwardingRecords() override;
    // Gives the sender at most the drain time to send what waits, then stops it (once).
    void Finish() noexcept override;
    ForwardingRecords(const ForwardingRecords&) = delete;
    ForwardingRecords& operator=(const ForwardingRecords&) = delete;

    // See RecordSink: true when the record is in the local file. The local file's failures
    // are told as SqliteRecords tells them; such a record is still sent, from memory.
    bool Write(const Record& record) noexcept override;

    // The records in the local file that the server has not confirmed (those of other
    // processes sharing the file too), and those held in memory.
    std::size_t WaitingCount() const noexcept override;

    // How many sends have failed since the start.
    std::uint64_t FailedSends() const noexcept { return failedSends_.load(); }

    const std::string& LocalPath() const { return local_.Path(); }

private:
    void Run() noexcept;
    // Sends batches until nothing waits. False with the reason at the first that fails.
    bool SendWaiting(std::string& error);
    void Report(const std::string& reason) noexcept;

    const ForwardingOptions options_;
    const FailureHandler onFailure_;
    mutable SqliteRecords local_;
    PostgresRecords remote_;
    std::atomic<std::uint64_t> failedSends_{0};
    mutable std::atomic<std::size_t> lastCount_{0};
    bool outageTold_ = false;  // the sender's: this outage's reason was told

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::vector<Record> inMemory_;  // lock_: not in the file, not yet sent
    bool written_ = false;   // lock_: a record came since the sender last looked
    bool stopping_ = false;  // lock_
    std::thread sender_;     // last: starts when everything above is made
};

}  // namespace records
