/*
 * Chooses the store behind a process's records from its settings and from what the build contains.
 * A named remote takes precedence: writing then goes through a forwarding sink over a local SQLite
 * file, and reading goes straight to the server. Without one, the local file's name decides
 * between JSON Lines and SQLite, and the sink and the reader apply the same rule, so both reach
 * the same file.
 */
#include "record_store.h"

#include <cstdlib>
#include <string_view>

#include "jsonl_records.h"
#include "records_path.h"
#ifdef BRENVIK_RECORDS_SQLITE
#include "sqlite_records.h"
#endif
#ifdef BRENVIK_RECORDS_POSTGRES
#include "forwarding_records.h"
#include "postgres_records.h"
#endif
#include "i18n.h"

namespace records {

// An empty option counts as not given, so it cannot be used to switch off a remote that the
// environment names.
std::string RemoteFromOptionOrEnvironment(const std::string& option) {
    if (!option.empty()) return option;
    const char* value = std::getenv(RECORDS_ENVIRONMENT_VARIABLE);
    return value ? std::string(value) : std::string();
}

namespace {

std::string LocalPath(const StoreSettings& settings) {
    return settings.localPath.empty() ? DefaultRecordsPath() : settings.localPath;
}

// A file named *.jsonl is a JSON Lines store on every build (a Windows station's file read on
// Linux, say); any other name is the build's own kind.
[[maybe_unused]] bool IsJsonLines(const std::string& path) {
    constexpr std::string_view suffix = ".jsonl";
    // The length test comes first because the subtraction would wrap for a shorter path and
    // compare would throw. The comparison is case-sensitive: RECORDS.JSONL is not taken as JSON
    // Lines.
    return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

#ifndef BRENVIK_RECORDS_POSTGRES
// Debian has no libpq for the Windows cross build. The address is not repeated: it may hold
// a password.
std::string NoRemoteHere() {
    return _("this build cannot write to a line's database (it has no PostgreSQL client library); its records "
             "stay in the local file only: leave out --records-to and BRENVIK_RECORDS");
}
#endif

}  // namespace

std::unique_ptr<RecordSink> OpenRecordSink(const StoreSettings& settings, RecordSink::FailureHandler onFailure,
                                           std::string& error, RecordSink::FailureHandler onWaiting) {
    if (!settings.remote.empty()) {
#ifdef BRENVIK_RECORDS_POSTGRES
        // Checked before the address, so a .jsonl file is the error reported when both are wrong.
        if (IsJsonLines(LocalPath(settings))) {
            error = _("records sent to a line's database wait in an SQLite file: name a --records-file that does "
                      "not end in .jsonl");
            return nullptr;
        }
        ForwardingOptions options;
        // Fills options.remote on the way; a refused address ends here, before any sink exists.
        if (!CheckPostgresAddress(settings.remote, options.remote, error)) return nullptr;
        options.local = SqliteOptions{LocalPath(settings)};
        options.onWaiting = std::move(onWaiting);
        return std::make_unique<ForwardingRecords>(std::move(options), std::move(onFailure));
#else
        (void)onWaiting;
        error = NoRemoteHere();
        return nullptr;
#endif
    }
#ifdef BRENVIK_RECORDS_SQLITE
    if (!IsJsonLines(LocalPath(settings)))
        return std::make_unique<SqliteRecords>(SqliteOptions{LocalPath(settings)}, std::move(onFailure));
#endif
    // Reached for a .jsonl name, and for every name in a build without SQLite.
    return std::make_unique<JsonlRecords>(LocalPath(settings), std::move(onFailure));
}

bool ReadRecords(const StoreSettings& settings, std::vector<Record>& out, std::string& error) {
    if (!settings.remote.empty()) {
#ifdef BRENVIK_RECORDS_POSTGRES
        PostgresAddress address;
        if (!CheckPostgresAddress(settings.remote, address, error)) return false;
        // Reads only what the server holds: records still waiting in the local file are not merged
        // in.
        PostgresRecords server(std::move(address));
        return server.ReadAll(out, error);
#else
        error = NoRemoteHere();
        return false;
#endif
    }
#ifdef BRENVIK_RECORDS_SQLITE
    if (!IsJsonLines(LocalPath(settings))) {
        SqliteRecords store(SqliteOptions{LocalPath(settings)});
        return store.ReadAll(out, error);
    }
#endif
    return JsonlRecords(LocalPath(settings)).ReadAll(out, error);
}

}  // namespace records
