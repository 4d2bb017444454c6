/*
 * Stores records in a PostgreSQL table through libpq's nonblocking calls and reads them back.
 * Insert and ReadAll first go through EnsureConnected, which opens the connection and brings the
 * tables up to date, and then hand their SQL to Run. Waits on the socket pass through WaitSocket,
 * bounded by the answer timeout and by the deadline that GiveUpAt may set from another thread.
 * conn_ and schemaChecked_ belong together: Close resets both, so a new connection checks the
 * schema again. The methods take no lock, so apart from GiveUpAt they must be called by one thread
 * at a time.
 */
#include "postgres_records.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "i18n.h"

namespace records {

namespace {

using Clock = std::chrono::steady_clock;

// The server's tables. Their names say whose they are: a line's database may hold others.
constexpr const char* VERSION_TABLE = "brenvik_schema_version";
// The first migration spells this name out as well; the two must agree.
constexpr const char* TABLE = "upgrade_records";

// The schema's steps, as in the SQLite file: step i brings version i to i + 1.
constexpr const char* MIGRATIONS[] = {
    // 0 -> 1
    "CREATE TABLE upgrade_records ("
    " id text PRIMARY KEY,"
    " started_utc timestamptz NOT NULL,"
    " ended_utc timestamptz NOT NULL,"
    " machine text NOT NULL,"
    " front_end text NOT NULL,"
    " front_end_version text NOT NULL,"
    " port text NOT NULL,"
    " usb_id text NOT NULL,"
    " manufacturer text NOT NULL,"
    " product text NOT NULL,"
    " serial_number text NOT NULL,"
    " by_id text NOT NULL,"
    " usb_path text NOT NULL,"
    " network_service text NOT NULL,"
    " network_host text NOT NULL,"
    " slot_label text NOT NULL,"
    " board_serial text NOT NULL,"
    " image_name text NOT NULL,"
    " image_size bigint NOT NULL,"
    " image_blocks bigint NOT NULL,"
    " image_sha256 text NOT NULL,"
    " outcome text NOT NULL,"
    " exit_status integer NOT NULL,"
    " reason text NOT NULL,"
    " blocks_sent bigint NOT NULL,"
    " repeats bigint NOT NULL,"
    " dropped_frames bigint NOT NULL,"
    " suspect boolean NOT NULL,"
    " attempts bigint NOT NULL);"
    "CREATE INDEX upgrade_records_started ON upgrade_records (started_utc);",
};
// A new step needs a higher POSTGRES_SCHEMA_VERSION, or the build stops. A database that has
// passed a step does not run it again, so a later change belongs in a new entry.
static_assert(std::size(MIGRATIONS) == POSTGRES_SCHEMA_VERSION);

// InsertOnce supplies its values by position in this order, and ReadAll selects the columns in the
// same order; a change here has to be made in both.
constexpr const char* COLUMNS =
    "id, started_utc, ended_utc, machine, front_end, front_end_version,"
    " port, usb_id, manufacturer, product, serial_number, by_id, usb_path,"
    " network_service, network_host, slot_label, board_serial,"
    " image_name, image_size, image_blocks, image_sha256,"
    " outcome, exit_status, reason,"
    " blocks_sent, repeats, dropped_frames, suspect, attempts";
// The number of names in COLUMNS. It also bounds a batch: a statement takes at most 65535
// parameters, so 2259 records of 29 fit and 2260 do not.
constexpr int COLUMN_COUNT = 29;

// A lock of the server's that all of this program's connections take to make or migrate the
// tables, so that two stations starting at once do not both make them.
constexpr long long SCHEMA_LOCK = 0x6272656e76696bLL;

// Anything finer than a millisecond is cut off, so a record read back can differ from the one sent
// by less than that.
std::int64_t ToMs(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point FromMs(std::int64_t ms) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(ms)));
}

// The server refuses a text that is not UTF-8 and with it the whole transaction, which would
// keep every later record waiting behind it: each byte that is not part of a UTF-8 sequence
// becomes U+FFFD, as in the records' JSON.
std::string Utf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        std::size_t length = 0;
        // The smallest code point that needs this many bytes. A lower result is an overlong form:
        // E0 80 80 decodes to 0, below 0x800, and is refused.
        unsigned min = 0;
        if (c < 0x80) length = 1;
        else if (c >= 0xc2 && c <= 0xdf) length = 2, min = 0x80;
        else if (c >= 0xe0 && c <= 0xef) length = 3, min = 0x800;
        else if (c >= 0xf0 && c <= 0xf4) length = 4, min = 0x10000;
        // A zero byte is refused too: PostgreSQL's text cannot hold one, and Run passes values as
        // C strings, which would end there. The last test catches a sequence cut off by the end of
        // the text.
        bool ok = length > 0 && c != 0 && i + length <= n;
        // The mask keeps the lead byte's own bits. For three bytes it is 0x0f, so E2 82 AC starts
        // with 2 and ends as 0x20AC.
        unsigned code = length == 1 ? c : (c & (0xff >> (length + 1)));
        for (std::size_t k = 1; ok && k < length; ++k) {
            ok = (p[i + k] & 0xc0) == 0x80;
            code = (code << 6) | (p[i + k] & 0x3f);
        }
        // Besides overlong forms this refuses the surrogates D800 to DFFF and anything above
        // 10FFFF, which are not valid in UTF-8.
        if (ok && length > 1) ok = code >= min && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
        if (ok) {
            out.append(text, i, length);
            i += length;
        } else {
            out += "\xef\xbf\xbd";
            // One byte is skipped, not the length its lead announced, because the next may be
            // good: C3 41 gives U+FFFD and then "A".
            ++i;
        }
    }
    return out;
}

// The cast matters: isspace is undefined for the negative values that a plain char above 0x7f can
// have.
std::string Trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// libpq's reason for an address it cannot read quotes pieces of the address, and a piece may
// be (part of) a password: only quoted option names and punctuation stay.
std::string AddressErrorWithoutPieces(const std::string& message) {
    std::vector<std::string> names;
    // Asking libpq for its option names keeps the list in step with the library in use. On a null
    // result the list stays empty, and quoted option names are hidden as well.
    if (PQconninfoOption* defaults = PQconndefaults()) {
        for (PQconninfoOption* o = defaults; o->keyword; ++o) names.emplace_back(o->keyword);
        PQconninfoFree(defaults);
    }
    std::string out;
    std::size_t at = 0;
    while (at < message.size()) {
        const std::size_t open = message.find('"', at);
        const std::size_t close = open == std::string::npos ? open : message.find('"', open + 1);
        if (close == std::string::npos) {
            out.append(message, at, std::string::npos);
            break;
        }
        const std::string piece = message.substr(open + 1, close - open - 1);
        // Bytes from 0x80 up count as letters, so a piece in another script is hidden. An empty
        // piece is not punctuation either and is shown as the ellipsis.
        const bool punctuation = !piece.empty() && std::none_of(piece.begin(), piece.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
        });
        const bool name = std::find(names.begin(), names.end(), piece) != names.end();
        out.append(message, at, open + 1 - at);
        // For example, missing "=" after "abc" becomes missing "=" after "…", as abc is no
        // option's name.
        out += (punctuation || name) ? piece : "…";
        out += '"';
        at = close + 1;
    }
    return Trimmed(out);
}

}  // namespace

bool CheckPostgresAddress(const std::string& text, PostgresAddress& out, std::string& error) {
    char* message = nullptr;
    // This parses the text without connecting and fills in no defaults, so a password from the
    // environment is not taken for one in the address below.
    PQconninfoOption* options = PQconninfoParse(text.c_str(), &message);
    if (!options) {
        error = i18n::Fill(_("not a PostgreSQL database's address (postgresql://host/database or key=value pairs): {0}"),
                           {AddressErrorWithoutPieces(message ? message : "")});
        // libpq allocated the message, so libpq frees it, after the text above has been built from
        // it.
        PQfreemem(message);
        return false;
    }
    // libpq marks its secrets ("*"): the password, and the pass phrase of the client's key.
    std::string secret;
    for (PQconninfoOption* o = options; o->keyword; ++o)
        if (o->dispchar && std::strchr(o->dispchar, '*') && o->val && *o->val) secret = o->keyword;
    // The keyword was copied into `secret`, so it outlives the list.
    PQconninfoFree(options);
    if (!secret.empty()) {
        error = i18n::Fill(
            _("the records' database address holds a {0}, which is refused (a command line and its log are seen by "
              "others): put it in the password file (~/.pgpass, or the file PGPASSFILE names), in a service file "
              "(~/.pg_service.conf, or PGSERVICEFILE) or in PGPASSWORD, and leave it out of the address"),
            {secret});
        return false;
    }
    // `out` is written on success alone; after a refusal the caller still has its earlier address.
    out.conninfo = text;
    return true;
}

// The deadline is held as a clock count in an atomic; the largest value stands for no deadline.
PostgresRecords::PostgresRecords(PostgresAddress address, std::chrono::milliseconds answerTimeout)
    : address_(std::move(address)), answerTimeout_(answerTimeout), giveUpAt_(Clock::time_point::max().time_since_epoch().count()) {}

PostgresRecords::~PostgresRecords() { Close(); }

void PostgresRecords::Close() noexcept {
    // A connection that failed to open must be finished as well, as libpq still holds memory for
    // it.
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    schemaChecked_ = false;
}

// This touches nothing but the atomic, so it may be called while another thread waits in
// WaitSocket.
void PostgresRecords::GiveUpAt(Clock::time_point when) noexcept { giveUpAt_ = when.time_since_epoch().count(); }

std::string PostgresRecords::Scrubbed(const std::string& text) const {
    std::vector<std::string> secrets;
    if (conn_) {
        // The password this connection used, which may have come from a password file and so be
        // neither in the address nor in the environment.
        const char* used = PQpass(conn_);
        if (used && *used) secrets.emplace_back(used);
    }
    if (const char* environment = std::getenv("PGPASSWORD"); environment && *environment) secrets.emplace_back(environment);
    // One line: libpq's messages put a hint, or each host tried, on a line of its own.
    std::string out;
    const std::string trimmed = Trimmed(text);
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        if (trimmed[i] != '\n') {
            out += trimmed[i];
            continue;
        }
        while (i + 1 < trimmed.size() && (trimmed[i + 1] == '\t' || trimmed[i + 1] == ' ')) ++i;
        // A line break and the blanks after it become one separator: "refused", newline, tab, "Is
        // it running?" reads "refused; Is it running?".
        out += "; ";
    }
    for (const std::string& secret : secrets) {
        // The search goes on after the three stars; from the same place, a secret of "*" would be
        // found in its own replacement without end.
        for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
            out.replace(at, secret.size(), "***");
    }
    return out;
}

bool PostgresRecords::WaitSocket(short events, std::string& error) {
    // Counted from this call, so the timeout limits one silence of the server, not the length of a
    // whole statement.
    const Clock::time_point answerBy = Clock::now() + answerTimeout_;
    for (;;) {
        // Read again in every turn, since Finish may set it while this loop runs.
        const Clock::time_point giveUp{Clock::duration(giveUpAt_.load())};
        const Clock::time_point now = Clock::now();
        if (now >= giveUp) {
            error = _("the process ends");
            return false;
        }
        if (now >= answerBy) {
            error = i18n::Fill(_("no answer within {0} s"), {std::to_string(answerTimeout_.count() / 1000)});
            return false;
        }
        // Short slices, so that GiveUpAt from another thread is seen soon.
        const auto slice = std::min({std::chrono::duration_cast<std::chrono::milliseconds>(answerBy - now),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - now),
                                     std::chrono::milliseconds(50)});
        // The socket is asked for anew on each turn: while connecting, libpq may move to another
        // one for the next address.
        pollfd fd{PQsocket(conn_), events, 0};
        if (fd.fd < 0) {
            error = Scrubbed(PQerrorMessage(conn_));
            return false;
        }
        // At least 1 ms: a remainder below that casts to 0, and poll would then return at once and
        // the loop would spin until the deadline.
        const int ready = poll(&fd, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(slice.count(), 1)));
        // This includes an error or a hang-up on the socket; the libpq call that follows finds out
        // which.
        if (ready > 0) return true;
        // An interrupted poll is treated like a slice that ran out: the loop checks both limits
        // and waits again.
        if (ready < 0 && errno != EINTR) {
            error = std::strerror(errno);
            return false;
        }
    }
}

bool PostgresRecords::Connect(std::string& error) {
    Close();
    // The address as the first dbname expands into its parts; what follows it overrides:
    // texts go as UTF-8 whatever the environment says.
    const char* keywords[] = {"dbname", "fallback_application_name", "client_encoding", nullptr};
    const char* values[] = {address_.conninfo.c_str(), "brenvik", "UTF8", nullptr};
    // The 1 asks libpq to expand the dbname. A null result means that not even the connection
    // object could be allocated; other failures show in its status.
    conn_ = PQconnectStartParams(keywords, values, 1);
    if (!conn_) {
        error = "out of memory";
        return false;
    }
    // libpq's rule for a started connection: wait until it can be written to before the first
    // PQconnectPoll, then for whatever each poll asks.
    PostgresPollingStatusType state = PQstatus(conn_) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            // The message lives in the connection, so it is copied before Close frees it.
            error = Scrubbed(PQerrorMessage(conn_));
            Close();
            return false;
        }
        if (!WaitSocket(state == PGRES_POLLING_READING ? POLLIN : POLLOUT, error)) {
            Close();
            return false;
        }
        state = PQconnectPoll(conn_);
    }
    // The server's notices (a shutdown's warning, say) would go to stderr: this library prints
    // nothing of its own.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    // From here a send may leave data queued in libpq instead of blocking, which is why Run has a
    // flush loop.
    if (PQsetnonblocking(conn_, 1) != 0) {
        error = Scrubbed(PQerrorMessage(conn_));
        Close();
        return false;
    }
    return true;
}

bool PostgresRecords::Run(const std::string& sql, const std::vector<std::string>& params,
                          std::vector<std::vector<std::string>>* rows, std::string& error) {
    std::vector<const char*> values;
    values.reserve(params.size());
    // The pointers lead into the strings of `params`, which must stay unchanged until the send
    // call has taken the values.
    for (const std::string& p : params) values.push_back(p.c_str());
    // Without parameters, several statements may go in one text (the schema's steps).
    const int sent = params.empty() ? PQsendQuery(conn_, sql.c_str())
                                    : PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                                        values.data(), nullptr, nullptr, 0);
    if (!sent) {
        error = Scrubbed(PQerrorMessage(conn_));
        return false;
    }
    for (;;) {
        // 0 means that all is sent, 1 that data is still queued, and a negative value that the
        // send failed.
        const int flushed = PQflush(conn_);
        if (flushed == 0) break;
        // Reading is awaited as well as writing: a server busy sending to us may take no more
        // input until its output is read, and both sides would wait for each other.
        if (flushed < 0 || !WaitSocket(POLLOUT | POLLIN, error) || !PQconsumeInput(conn_)) {
            // WaitSocket leaves its own reason, which must be kept; an empty text means that
            // PQconsumeInput failed. This relies on `error` being empty on entry.
            if (flushed < 0 || error.empty()) error = Scrubbed(PQerrorMessage(conn_));
            return false;
        }
    }
    bool ok = true;
    for (;;) {
        // PQgetResult blocks while libpq is busy, and that would bypass both time limits.
        while (PQisBusy(conn_)) {
            // The connection is left in the middle of an answer and takes no new command, so
            // Insert and ReadAll close it after a failure.
            if (!WaitSocket(POLLIN, error)) return false;
            if (!PQconsumeInput(conn_)) {
                error = Scrubbed(PQerrorMessage(conn_));
                return false;
            }
        }
        std::unique_ptr<PGresult, decltype(&PQclear)> result(PQgetResult(conn_), &PQclear);
        // Reading on to the null result is required even after an error; until then libpq refuses
        // the next command.
        if (!result) break;
        const ExecStatusType status = PQresultStatus(result.get());
        if (status == PGRES_TUPLES_OK && rows) {
            const int n = PQntuples(result.get());
            const int columns = PQnfields(result.get());
            rows->reserve(rows->size() + static_cast<std::size_t>(n));
            for (int r = 0; r < n; ++r) {
                // An SQL NULL arrives here as an empty string.
                std::vector<std::string> row;
                row.reserve(static_cast<std::size_t>(columns));
                for (int c = 0; c < columns; ++c)
                    row.emplace_back(PQgetvalue(result.get(), r, c), static_cast<std::size_t>(PQgetlength(result.get(), r, c)));
                rows->push_back(std::move(row));
            }
        } else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && ok) {
            // The first error is kept, and the loop goes on to drain the remaining results.
            ok = false;
            error = Scrubbed(PQresultErrorMessage(result.get()));
            if (error.empty()) error = Scrubbed(PQerrorMessage(conn_));
        }
    }
    return ok;
}

bool PostgresRecords::EnsureSchema(std::string& error) {
    if (schemaChecked_) return true;
    std::vector<std::vector<std::string>> rows;
    // The advisory lock lasts until this transaction ends, so a second station waits here and then
    // finds the finished tables. to_regclass gives NULL for a missing table, where selecting from
    // it would fail and abort the transaction.
    bool ok = Run("BEGIN", {}, nullptr, error) &&
              Run("SELECT pg_advisory_xact_lock(" + std::to_string(SCHEMA_LOCK) + ")", {}, nullptr, error) &&
              Run(std::string("SELECT to_regclass('") + VERSION_TABLE + "') IS NOT NULL", {}, &rows, error);
    int version = 0;
    if (ok && !rows.empty() && rows[0].size() == 1 && rows[0][0] == "t") {
        rows.clear();
        ok = Run(std::string("SELECT max(version) FROM ") + VERSION_TABLE, {}, &rows, error);
        // A version table without rows gives NULL, read as an empty text, and atoi makes that 0.
        if (ok && !rows.empty() && !rows[0].empty()) version = std::atoi(rows[0][0].c_str());
    } else if (ok) {
        ok = Run(std::string("CREATE TABLE ") + VERSION_TABLE + " (version integer NOT NULL); INSERT INTO " +
                     VERSION_TABLE + " VALUES (0)",
                 {}, nullptr, error);
    }
    // Tables of a newer version are left untouched, as this program does not know their columns.
    if (ok && version > POSTGRES_SCHEMA_VERSION) {
        error = i18n::Fill(_("the database's tables have schema version {0}, newer than this program's {1}"),
                           {std::to_string(version), std::to_string(POSTGRES_SCHEMA_VERSION)});
        ok = false;
    }
    // PostgreSQL's table changes are part of the transaction, so a step that fails leaves neither
    // its tables nor its version behind. A new database starts at 0, runs step 0 and records
    // version 1.
    for (int step = version; ok && step < POSTGRES_SCHEMA_VERSION; ++step)
        ok = Run(MIGRATIONS[step], {}, nullptr, error) &&
             Run(std::string("UPDATE ") + VERSION_TABLE + " SET version = " + std::to_string(step + 1), {}, nullptr,
                 error);
    if (ok) ok = Run("COMMIT", {}, nullptr, error);
    if (!ok) {
        std::string ignored;
        // The rollback's own error goes to `ignored`, so that the caller sees the reason of the
        // first failure.
        if (conn_ && PQstatus(conn_) == CONNECTION_OK) Run("ROLLBACK", {}, nullptr, ignored);
        return false;
    }
    schemaChecked_ = true;
    return true;
}

bool PostgresRecords::EnsureConnected(std::string& error) {
    // This status is what libpq last noticed. A server that closed the connection in the meantime
    // still shows as OK until the next use, the case Insert tries again for.
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) return EnsureSchema(error);
    return Connect(error) && EnsureSchema(error);
}

bool PostgresRecords::Insert(const std::vector<Record>& records, std::string& error) {
    if (records.empty()) return true;
    // Taken before the attempt, which may itself change the connection and the flag.
    const bool reused = conn_ && PQstatus(conn_) == CONNECTION_OK && schemaChecked_;
    if (InsertOnce(records, error)) return true;
    Close();
    // A connection that served before may have been closed by a server restart since: one more
    // try on a new one, unless the process ends.
    const Clock::time_point giveUp{Clock::duration(giveUpAt_.load())};
    // A failure on a connection that was new is not tried again here; the caller decides when to
    // try next.
    if (!reused || Clock::now() >= giveUp) return false;
    // Run tells its failures apart by an empty `error`, so the first attempt's reason must go.
    error.clear();
    if (InsertOnce(records, error)) return true;
    Close();
    return false;
}

bool PostgresRecords::InsertOnce(const std::vector<Record>& records, std::string& error) {
    if (!EnsureConnected(error)) return false;
    std::string sql = std::string("INSERT INTO ") + TABLE + " (" + COLUMNS + ") VALUES ";
    std::vector<std::string> p;
    p.reserve(records.size() * COLUMN_COUNT);
    // Stores a value and returns its mark, numbered by its place in the list: the first is $1, and
    // a second one with a type is $2::bigint.
    auto param = [&](std::string value, const char* type = nullptr) {
        p.push_back(std::move(value));
        std::string mark(1, '$');
        mark += std::to_string(p.size());
        if (type) {
            mark += "::";
            mark += type;
        }
        return mark;
    };
    auto time = [&](std::chrono::system_clock::time_point t) {
        // A count from the epoch needs no date text and does not depend on the session's time
        // zone: 1500 becomes the epoch plus 1.5 s.
        return "timestamptz 'epoch' + " + param(std::to_string(ToMs(t)), "bigint") + " * interval '1 millisecond'";
    };
    for (std::size_t k = 0; k < records.size(); ++k) {
        const Record& r = records[k];
        if (k > 0) sql += ", ";
        // The compiler may evaluate these calls in another order. That is harmless, because each
        // mark carries the number of the value stored with it.
        sql += "(" + param(Utf8(r.id)) + ", " + time(r.startedUtc) + ", " + time(r.endedUtc);
        for (const std::string* text : {&r.machine, &r.frontEnd, &r.frontEndVersion, &r.port, &r.usbId,
                                        &r.manufacturer, &r.product, &r.serialNumber, &r.byId, &r.usbPath,
                                        &r.networkService, &r.networkHost, &r.slotLabel, &r.boardSerial,
                                        &r.imageName})
            sql += ", " + param(Utf8(*text));
        // As in the SQLite file: the size's 64 bits in a signed column.
        sql += ", " + param(std::to_string(static_cast<std::int64_t>(r.imageSize)), "bigint");
        sql += ", " + param(std::to_string(r.imageBlocks), "bigint");
        sql += ", " + param(Utf8(r.imageSha256));
        sql += ", " + param(Utf8(r.outcome));
        sql += ", " + param(std::to_string(r.exitStatus), "integer");
        sql += ", " + param(Utf8(r.reason));
        sql += ", " + param(std::to_string(r.blocksSent), "bigint");
        sql += ", " + param(std::to_string(r.repeats), "bigint");
        sql += ", " + param(std::to_string(r.droppedFrames), "bigint");
        sql += ", " + param(r.suspect ? "true" : "false", "boolean");
        sql += ", " + param(std::to_string(r.attempts), "bigint") + ")";
    }
    // An id that is already in the table, or comes twice in the batch, is passed over without
    // failing the other rows.
    sql += " ON CONFLICT (id) DO NOTHING";
    // The commit's answer is the confirmation: only after it may the records stop waiting. An
    // answer lost on the way leaves them waiting, and sending them again changes nothing.
    if (!Run("BEGIN", {}, nullptr, error)) return false;
    if (!Run(sql, p, nullptr, error)) {
        std::string ignored;
        if (PQstatus(conn_) == CONNECTION_OK) Run("ROLLBACK", {}, nullptr, ignored);
        return false;
    }
    return Run("COMMIT", {}, nullptr, error);
}

bool PostgresRecords::ReadAll(std::vector<Record>& out, std::string& error) {
    out.clear();
    if (!EnsureConnected(error)) {
        Close();
        return false;
    }
    std::vector<std::vector<std::string>> rows;
    // The times come back as milliseconds, the unit FromMs takes, and suspect as 0 or 1, so that
    // number() can read them all.
    const std::string sql = std::string("SELECT id, (extract(epoch FROM started_utc) * 1000)::bigint,"
                                        " (extract(epoch FROM ended_utc) * 1000)::bigint,"
                                        " machine, front_end, front_end_version, port, usb_id, manufacturer, product,"
                                        " serial_number, by_id, usb_path, network_service, network_host, slot_label,"
                                        " board_serial, image_name, image_size, image_blocks, image_sha256, outcome,"
                                        " exit_status, reason, blocks_sent, repeats, dropped_frames, suspect::integer,"
                                        " attempts FROM ") +
                            TABLE + " ORDER BY started_utc, id";
    if (!Run(sql, {}, &rows, error)) {
        Close();
        return false;
    }
    out.reserve(rows.size());
    for (const auto& row : rows) {
        // Protects the reads below, which step through the row without a check of their own.
        if (row.size() != COLUMN_COUNT) continue;
        Record r;
        std::size_t i = 0;
        // `i` is shared by the lambdas and the plain reads, so the order of the statements below
        // is the order of the selected columns. Two reads in one expression could be evaluated in
        // either order.
        auto number = [&] { return std::strtoll(row[i++].c_str(), nullptr, 10); };
        auto u32 = [&] { return static_cast<std::uint32_t>(number()); };
        r.id = row[i++];
        r.startedUtc = FromMs(number());
        r.endedUtc = FromMs(number());
        for (std::string* text : {&r.machine, &r.frontEnd, &r.frontEndVersion, &r.port, &r.usbId, &r.manufacturer,
                                  &r.product, &r.serialNumber, &r.byId, &r.usbPath, &r.networkService, &r.networkHost,
                                  &r.slotLabel, &r.boardSerial, &r.imageName})
            *text = row[i++];
        // Undoes the signed cast made in InsertOnce: a size with the top bit set is stored as a
        // negative number and comes back unchanged.
        r.imageSize = static_cast<std::uint64_t>(number());
        r.imageBlocks = u32();
        r.imageSha256 = row[i++];
        r.outcome = row[i++];
        r.exitStatus = static_cast<int>(number());
        r.reason = row[i++];
        r.blocksSent = u32();
        r.repeats = u32();
        r.droppedFrames = u32();
        r.suspect = number() != 0;
        r.attempts = u32();
        out.push_back(std::move(r));
    }
    return true;
}

}  // namespace records
