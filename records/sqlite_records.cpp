/*
 * Keeps upgrade records in an SQLite file, opened on first use and shared by threads under one
 * mutex. Each public operation takes the lock and calls EnsureOpen, which creates the directory,
 * opens the file, sets WAL, migrates the schema and prepares the INSERT; when any of these fails
 * everything is closed again, so the next call starts afresh. A new row has no sent time and so
 * counts as waiting: ReadWaiting lists such rows, MarkSent stamps them and CountWaiting counts
 * them. Write reports trouble through the failure handler, while the other operations return it in
 * `error`.
 */
#include "sqlite_records.h"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>
#include <algorithm>

namespace records {

namespace {

// The schema's steps: step i brings a file of version i to version i + 1 (a new file has
// version 0 and goes through all of them). Never change a step that has shipped; add one.
constexpr const char* MIGRATIONS[] = {
    // 0 -> 1
    "CREATE TABLE schema_version (version INTEGER NOT NULL);"
    "INSERT INTO schema_version (version) VALUES (0);"
    "CREATE TABLE upgrade_records ("
    " id TEXT PRIMARY KEY NOT NULL,"
    " started_utc_ms INTEGER NOT NULL,"
    " ended_utc_ms INTEGER NOT NULL,"
    " machine TEXT NOT NULL,"
    " front_end TEXT NOT NULL,"
    " front_end_version TEXT NOT NULL,"
    " port TEXT NOT NULL,"
    " board_serial TEXT NOT NULL,"
    " image_name TEXT NOT NULL,"
    " image_size INTEGER NOT NULL,"
    " image_blocks INTEGER NOT NULL,"
    " image_sha256 TEXT NOT NULL,"
    " outcome TEXT NOT NULL,"
    " exit_status INTEGER NOT NULL,"
    " reason TEXT NOT NULL,"
    " blocks_sent INTEGER NOT NULL,"
    " repeats INTEGER NOT NULL,"
    " dropped_frames INTEGER NOT NULL,"
    " suspect INTEGER NOT NULL);",
    // 1 -> 2: what identifies the port, the station's slot, the attempts on one board.
    "ALTER TABLE upgrade_records ADD COLUMN usb_id TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE upgrade_records ADD COLUMN manufacturer TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE upgrade_records ADD COLUMN product TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE upgrade_records ADD COLUMN serial_number TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE upgrade_records ADD COLUMN by_id TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE upgrade_records ADD COLUMN usb_path TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE upgrade_records ADD COLUMN network_service TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE upgrade_records ADD COLUMN network_host TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE upgrade_records ADD COLUMN slot_label TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE upgrade_records ADD COLUMN attempts INTEGER NOT NULL DEFAULT 1;"
    "CREATE INDEX upgrade_records_started ON upgrade_records (started_utc_ms);",
    // 2 -> 3: when a line's database confirmed the record (NULL: not yet). Every record of an
    // older file waits, so that a line's database named later receives it too.
    "ALTER TABLE upgrade_records ADD COLUMN sent_utc_ms INTEGER;"
    "CREATE INDEX upgrade_records_waiting ON upgrade_records (started_utc_ms, id) WHERE sent_utc_ms IS NULL;",
};
// Adding a step without raising the version, or the reverse, stops the build; Migrate relies on
// the two agreeing when it indexes the array.
static_assert(std::size(MIGRATIONS) == CURRENT_SCHEMA_VERSION);

// The columns in the order INSERT binds them and SELECT reads them.
constexpr const char* COLUMNS =
    "id, started_utc_ms, ended_utc_ms, machine, front_end, front_end_version,"
    " port, usb_id, manufacturer, product, serial_number, by_id, usb_path,"
    " network_service, network_host, slot_label, board_serial,"
    " image_name, image_size, image_blocks, image_sha256,"
    " outcome, exit_status, reason,"
    " blocks_sent, repeats, dropped_frames, suspect, attempts";
// Must equal the number of names in COLUMNS, since the INSERT gets this many placeholders. A new
// column also needs its place in ReadRow and in Write, at the same position. sent_utc_ms is left
// out on purpose of the list: an INSERT leaves it NULL, which marks the row as waiting.
constexpr int COLUMN_COUNT = 29;

// Anything finer than a millisecond is cut off, so a time read back can differ slightly from the
// one written.
std::int64_t ToMs(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point FromMs(std::int64_t ms) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(ms)));
}

std::string Reason(sqlite3* db, int rc) {
    // The connection's message is the more detailed one; the general text for the code serves when
    // there is no connection at all.
    if (db) return sqlite3_errmsg(db);
    return sqlite3_errstr(rc);
}

// SQLite's result code, with the reason in `error` when it is not SQLITE_OK.
int Failed(sqlite3* db, int rc, std::string& error) {
    error = Reason(db, rc);
    return rc;
}

// Runs `sql` (one or more statements without results).
int Execute(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) error = message ? message : sqlite3_errstr(rc);
    // The message is allocated by SQLite and must be freed by it; freeing null, the case on
    // success, does nothing.
    sqlite3_free(message);
    return rc;
}

// The first column of the one row of `sql` as an integer or a text.
int QueryOne(sqlite3* db, const char* sql, long long* number, std::string* text, std::string& error) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc != SQLITE_OK) return Failed(db, rc, error);
    rc = sqlite3_step(st);
    // A query without any row ends in SQLITE_DONE, which goes to the error branch: the caller gets
    // a code other than SQLITE_OK and its targets unchanged.
    if (rc == SQLITE_ROW) {
        if (number) *number = sqlite3_column_int64(st, 0);
        if (text) {
            const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            *text = value ? value : "";
        }
        rc = SQLITE_OK;
    } else {
        // The message is taken before the statement is finalized, while it still describes this
        // step.
        Failed(db, rc, error);
    }
    sqlite3_finalize(st);
    return rc;
}

// The file's schema version: 0 for a file without the version table (a new one).
int ReadVersion(sqlite3* db, int& version, std::string& error) {
    long long present = 0;
    // Asking sqlite_master first tells a new file from a broken one: selecting from a missing
    // table would be an error, whereas this count is simply 0.
    int rc = QueryOne(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'",
                      &present, nullptr, error);
    if (rc != SQLITE_OK || present == 0) {
        version = 0;
        return rc;
    }
    long long value = 0;
    rc = QueryOne(db, "SELECT max(version) FROM schema_version", &value, nullptr, error);
    version = static_cast<int>(value);
    return rc;
}

// Brings the file to CURRENT_SCHEMA_VERSION in one transaction that holds the write lock from
// the start, so that two processes opening a new file at once do not both make it.
int Migrate(sqlite3* db, std::string& error) {
    int rc = Execute(db, "BEGIN IMMEDIATE", error);
    if (rc != SQLITE_OK) return rc;
    int version = 0;
    rc = ReadVersion(db, version, error);
    // A file from a newer program is refused instead of written to, since its columns may mean
    // something this code does not know.
    if (rc == SQLITE_OK && version > CURRENT_SCHEMA_VERSION) {
        error = "the file has schema version " + std::to_string(version) + ", newer than this program's " +
                std::to_string(CURRENT_SCHEMA_VERSION);
        rc = SQLITE_ERROR;
    }
    // Starts at the file's own version, so a current file runs no step at all and a file at
    // version 1 runs MIGRATIONS[1] and then MIGRATIONS[2]. The version is raised after each step
    // within the same transaction, so the file never shows a version whose step is not in it.
    for (int step = version; rc == SQLITE_OK && step < CURRENT_SCHEMA_VERSION; ++step) {
        rc = Execute(db, MIGRATIONS[step], error);
        if (rc == SQLITE_OK)
            rc = Execute(db, ("UPDATE schema_version SET version = " + std::to_string(step + 1)).c_str(), error);
    }
    if (rc == SQLITE_OK) rc = Execute(db, "COMMIT", error);
    // Undoes every step, so a failed migration leaves the file at its old version and a later
    // attempt can repeat it. The rollback's own message goes to `ignored` to keep the first
    // reason.
    if (rc != SQLITE_OK) {
        std::string ignored;
        Execute(db, "ROLLBACK", ignored);
    }
    return rc;
}

// WAL (readers, such as an export, never hold up a writer, and a commit is one append to the
// log) and the current schema. The journal mode is set once and stays with the file.
int Prepare(sqlite3* db, std::string& error) {
    std::string mode;
    int rc = QueryOne(db, "PRAGMA journal_mode", nullptr, &mode, error);
    // Asking for the mode first avoids changing it on each open; a file already in WAL mode goes
    // straight on to the migration.
    if (rc == SQLITE_OK && sqlite3_stricmp(mode.c_str(), "wal") != 0) {
        rc = QueryOne(db, "PRAGMA journal_mode = WAL", nullptr, &mode, error);
        // SQLite answers a refused change with the mode it kept, not with an error, so the answer
        // itself has to be compared.
        if (rc == SQLITE_OK && sqlite3_stricmp(mode.c_str(), "wal") != 0) {
            error = "the file cannot be put in WAL mode (it stays in " + mode + " mode)";
            return SQLITE_ERROR;
        }
    }
    if (rc != SQLITE_OK) return rc;
    return Migrate(db, error);
}

// Extended codes carry the basic one in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff is 5, SQLITE_BUSY.
bool Busy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

void BindText(sqlite3_stmt* st, int index, const std::string& text) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the string must live
    // unchanged until the statement has been stepped and reset or rebound. The explicit length
    // keeps embedded zero bytes, and an empty string is bound as empty text, not as NULL, which
    // the NOT NULL columns would refuse.
    sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

std::string ColumnText(sqlite3_stmt* st, int index) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, index));
    // The text is fetched before its length, because sqlite3_column_bytes then reports the size of
    // that same UTF-8 form. NULL becomes an empty string.
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st, index))) : std::string();
}

std::uint32_t ColumnU32(sqlite3_stmt* st, int index) {
    return static_cast<std::uint32_t>(sqlite3_column_int64(st, index));
}

// One row of a SELECT of COLUMNS.
Record ReadRow(sqlite3_stmt* st) {
    Record r;
    // Each read moves one column on, so these lines must stay in the order of COLUMNS; swapping
    // two texts would compile and quietly mix up the fields.
    int i = 0;
    r.id = ColumnText(st, i++);
    r.startedUtc = FromMs(sqlite3_column_int64(st, i++));
    r.endedUtc = FromMs(sqlite3_column_int64(st, i++));
    r.machine = ColumnText(st, i++);
    r.frontEnd = ColumnText(st, i++);
    r.frontEndVersion = ColumnText(st, i++);
    r.port = ColumnText(st, i++);
    r.usbId = ColumnText(st, i++);
    r.manufacturer = ColumnText(st, i++);
    r.product = ColumnText(st, i++);
    r.serialNumber = ColumnText(st, i++);
    r.byId = ColumnText(st, i++);
    r.usbPath = ColumnText(st, i++);
    r.networkService = ColumnText(st, i++);
    r.networkHost = ColumnText(st, i++);
    r.slotLabel = ColumnText(st, i++);
    r.boardSerial = ColumnText(st, i++);
    r.imageName = ColumnText(st, i++);
    // The mirror of the cast in Write: SQLite integers are signed 64-bit, and a size above that
    // range comes back to the same value through the two casts.
    r.imageSize = static_cast<std::uint64_t>(sqlite3_column_int64(st, i++));
    r.imageBlocks = ColumnU32(st, i++);
    r.imageSha256 = ColumnText(st, i++);
    r.outcome = ColumnText(st, i++);
    r.exitStatus = sqlite3_column_int(st, i++);
    r.reason = ColumnText(st, i++);
    r.blocksSent = ColumnU32(st, i++);
    r.repeats = ColumnU32(st, i++);
    r.droppedFrames = ColumnU32(st, i++);
    r.suspect = sqlite3_column_int(st, i++) != 0;
    r.attempts = ColumnU32(st, i++);
    return r;
}

}  // namespace

SqliteRecords::SqliteRecords(SqliteOptions options, FailureHandler onFailure)
    : options_(std::move(options)), onFailure_(std::move(onFailure)) {}

SqliteRecords::~SqliteRecords() {
    std::lock_guard<std::mutex> guard(lock_);
    Close();
}

void SqliteRecords::Close() {
    // The statement goes before its connection. Both calls accept null, so this also cleans up
    // after an open that got only halfway, and the nulls make a second call harmless.
    sqlite3_finalize(insert_);
    insert_ = nullptr;
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

bool SqliteRecords::EnsureOpen(std::string& error) {
    // A set db_ means that the schema is current and insert_ is ready, as every failure below ends
    // in Close. The caller must hold lock_.
    if (db_) return true;
    const std::filesystem::path file(options_.path);
    if (file.has_parent_path()) {
        std::error_code ec;
        if (!std::filesystem::exists(file.parent_path(), ec)) {
            std::filesystem::create_directories(file.parent_path(), ec);
            if (ec) {
                error = "cannot make its directory: " + ec.message();
                return false;
            }
        }
    }
    // No symbolic link as the file: a link planted there could lead the writes elsewhere.
    const int opened = sqlite3_open_v2(options_.path.c_str(), &db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (opened != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails; it holds the message, so
        // that is read first, and it still has to be closed.
        error = Reason(db_, opened);
        Close();
        return false;
    }
    // Makes ordinary lock conflicts wait inside SQLite for up to this time before they return
    // busy.
    sqlite3_busy_timeout(db_, static_cast<int>(options_.busyTimeout.count()));
    // Another connection changing the journal mode or the schema at this moment makes SQLite
    // answer "locked" at once, without its busy wait (it cannot wait there without the risk of
    // a deadlock): the preparation is tried again, within the same busy timeout.
    const auto deadline = std::chrono::steady_clock::now() + options_.busyTimeout;
    auto pause = std::chrono::milliseconds(1);
    int rc = Prepare(db_, error);
    // Only busy and locked are worth another try; any other failure leaves at once. Repeating all
    // of Prepare is harmless, since a failed migration was rolled back. The pauses run 1, 2, 4, 8,
    // 16, 32 and then 50 ms.
    while (Busy(rc) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
        rc = Prepare(db_, error);
    }
    bool ok = rc == SQLITE_OK;
    if (ok) {
        // The first placeholder stands in the text and the loop adds the other 28. A conflict on
        // the id is passed over without an error, so writing the same record twice keeps the first
        // row and still succeeds.
        const std::string sql = std::string("INSERT INTO upgrade_records (") + COLUMNS +
                                ") VALUES (?" + [] {
                                    std::string marks;
                                    for (int i = 1; i < COLUMN_COUNT; ++i) marks += ", ?";
                                    return marks;
                                }() + ") ON CONFLICT (id) DO NOTHING";
        // Prepared only after the migration, because it names columns that a later step adds, such
        // as usb_id.
        ok = sqlite3_prepare_v2(db_, sql.c_str(), -1, &insert_, nullptr) == SQLITE_OK;
        if (!ok) error = sqlite3_errmsg(db_);
    }
    if (!ok) Close();
    return ok;
}

void SqliteRecords::ReportOnce(const std::string& reason) noexcept {
    // One report per store object, however many writes fail after it. The flag is set before the
    // call, so a handler that throws is not called again either.
    if (reported_) return;
    reported_ = true;
    if (!onFailure_) return;
    try {
        // Write calls this with lock_ held, so the handler must not call back into this store: the
        // mutex is not recursive and the thread would wait for itself.
        onFailure_("records cannot be written to " + options_.path + ": " + reason);
    } catch (...) {
    }
}

// Lets no exception out, so a caller in the middle of an upgrade only ever sees true or false.
// True means that the row is in the file, whether from this call or an earlier one with the same
// id.
bool SqliteRecords::Write(const Record& r) noexcept {
    try {
        std::lock_guard<std::mutex> guard(lock_);
        if (r.id.empty()) {
            // Without its id a record could not be told from any other one: the caller's fault.
            ReportOnce("a record without an id");
            return false;
        }
        std::string error;
        if (!EnsureOpen(error)) {
            ReportOnce(error);
            return false;
        }
        sqlite3_stmt* st = insert_;
        // SQLite numbers parameters from 1, hence the increment before each use. The binds follow
        // COLUMNS one for one, as ReadRow does with columns counted from 0.
        int i = 0;
        BindText(st, ++i, r.id);
        sqlite3_bind_int64(st, ++i, ToMs(r.startedUtc));
        sqlite3_bind_int64(st, ++i, ToMs(r.endedUtc));
        BindText(st, ++i, r.machine);
        BindText(st, ++i, r.frontEnd);
        BindText(st, ++i, r.frontEndVersion);
        BindText(st, ++i, r.port);
        BindText(st, ++i, r.usbId);
        BindText(st, ++i, r.manufacturer);
        BindText(st, ++i, r.product);
        BindText(st, ++i, r.serialNumber);
        BindText(st, ++i, r.byId);
        BindText(st, ++i, r.usbPath);
        BindText(st, ++i, r.networkService);
        BindText(st, ++i, r.networkHost);
        BindText(st, ++i, r.slotLabel);
        BindText(st, ++i, r.boardSerial);
        BindText(st, ++i, r.imageName);
        sqlite3_bind_int64(st, ++i, static_cast<sqlite3_int64>(r.imageSize));
        sqlite3_bind_int64(st, ++i, r.imageBlocks);
        BindText(st, ++i, r.imageSha256);
        BindText(st, ++i, r.outcome);
        sqlite3_bind_int(st, ++i, r.exitStatus);
        BindText(st, ++i, r.reason);
        sqlite3_bind_int64(st, ++i, r.blocksSent);
        sqlite3_bind_int64(st, ++i, r.repeats);
        sqlite3_bind_int64(st, ++i, r.droppedFrames);
        sqlite3_bind_int(st, ++i, r.suspect ? 1 : 0);
        sqlite3_bind_int64(st, ++i, r.attempts);
        const int rc = sqlite3_step(st);
        // The result is kept in `rc` first, then the statement is made ready for the next record.
        // Clearing the bindings drops the pointers into `r`, which may be gone after the return.
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        if (rc != SQLITE_DONE) {
            ReportOnce(sqlite3_errstr(rc) + std::string(" (") + sqlite3_errmsg(db_) + ")");
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool SqliteRecords::ReadAll(std::vector<Record>& out, std::string& error) {
    std::lock_guard<std::mutex> guard(lock_);
    // Select expects the lock to be held already and does not take it itself, and a limit of 0
    // means every row.
    return Select("", 0, out, error);
}

bool SqliteRecords::ReadWaiting(std::size_t limit, std::vector<Record>& out, std::string& error) {
    std::lock_guard<std::mutex> guard(lock_);
    // The condition and Select's sort order are those of the partial index
    // upgrade_records_waiting, so the oldest waiting rows are found without going through the sent
    // ones.
    return Select(" WHERE sent_utc_ms IS NULL", limit, out, error);
}

bool SqliteRecords::Select(const char* where, std::size_t limit, std::vector<Record>& out, std::string& error) {
    out.clear();
    if (!EnsureOpen(error)) return false;
    // The id breaks ties between equal start times, so the order is the same on every read.
    // `where` is pasted in as it stands and must come from a literal in this code, with its
    // leading blank.
    std::string sql = std::string("SELECT ") + COLUMNS + " FROM upgrade_records" + where + " ORDER BY started_utc_ms, id";
    if (limit > 0) sql += " LIMIT " + std::to_string(limit);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.push_back(ReadRow(st));
    sqlite3_finalize(st);
    // The loop ends on SQLITE_DONE or on an error. After an error the rows read so far are
    // dropped, so the caller never takes a part for the whole.
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        out.clear();
        return false;
    }
    return true;
}

bool SqliteRecords::MarkSent(const std::vector<std::string>& ids, std::chrono::system_clock::time_point when,
                             std::string& error) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!EnsureOpen(error)) return false;
    // One transaction for all ids: either the whole batch is marked or none of it, and the write
    // lock is taken up front instead of at the first UPDATE.
    if (Execute(db_, "BEGIN IMMEDIATE", error) != SQLITE_OK) return false;
    sqlite3_stmt* st = nullptr;
    // The NULL condition keeps the first confirmation's time when an id is marked again. An
    // unknown or already marked id changes no row and is not an error.
    int rc = sqlite3_prepare_v2(db_, "UPDATE upgrade_records SET sent_utc_ms = ? WHERE id = ? AND sent_utc_ms IS NULL",
                                -1, &st, nullptr);
    for (std::size_t k = 0; rc == SQLITE_OK && k < ids.size(); ++k) {
        sqlite3_bind_int64(st, 1, ToMs(when));
        BindText(st, 2, ids[k]);
        rc = sqlite3_step(st);
        // An UPDATE ends in SQLITE_DONE; turning that into SQLITE_OK lets the loop condition and
        // the checks below test a single value.
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
        sqlite3_reset(st);
    }
    if (rc != SQLITE_OK) error = sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    if (rc == SQLITE_OK) rc = Execute(db_, "COMMIT", error);
    // Covers a failed prepare, step and commit alike. Without the rollback the connection would
    // stay inside the transaction and the next BEGIN would fail.
    if (rc != SQLITE_OK) {
        std::string ignored;
        Execute(db_, "ROLLBACK", ignored);
        return false;
    }
    return true;
}

bool SqliteRecords::CountWaiting(std::uint64_t& count, std::string& error) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!EnsureOpen(error)) return false;
    long long value = 0;
    if (QueryOne(db_, "SELECT count(*) FROM upgrade_records WHERE sent_utc_ms IS NULL", &value, nullptr, error) !=
        SQLITE_OK)
        return false;
    // `count` is set only on success and keeps its old value otherwise.
    count = static_cast<std::uint64_t>(value);
    return true;
}

}  // namespace records
