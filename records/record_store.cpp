#include "record_store.h"

#include <cstdlib>

#include "jsonl_records.h"
#include "records_path.h"
#ifdef BRENVIK_RECORDS_SQLITE
#include "sqlite_records.h"
#endif
#ifdef BRENVIK_RECORDS_POSTGRES
#include "forwarding_records.h"
#include "postgres_records.h"
#else
#include "i18n.h"
#endif

namespace records {

std::string RemoteFromOptionOrEnvironment(const std::string& option) {
    if (!option.empty()) return option;
    const char* value = std::getenv(RECORDS_ENVIRONMENT_VARIABLE);
    return value ? std::string(value) : std::string();
}

namespace {

std::string LocalPath(const StoreSettings& settings) {
    return settings.localPath.empty() ? DefaultRecordsPath() : settings.localPath;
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
                                           std::string& error) {
    if (!settings.remote.empty()) {
#ifdef BRENVIK_RECORDS_POSTGRES
        ForwardingOptions options;
        if (!CheckPostgresAddress(settings.remote, options.remote, error)) return nullptr;
        options.local = SqliteOptions{LocalPath(settings)};
        return std::make_unique<ForwardingRecords>(std::move(options), std::move(onFailure));
#else
        error = NoRemoteHere();
        return nullptr;
#endif
    }
#ifdef BRENVIK_RECORDS_SQLITE
    return std::make_unique<SqliteRecords>(SqliteOptions{LocalPath(settings)}, std::move(onFailure));
#else
    return std::make_unique<JsonlRecords>(LocalPath(settings), std::move(onFailure));
#endif
}

bool ReadRecords(const StoreSettings& settings, std::vector<Record>& out, std::string& error) {
    if (!settings.remote.empty()) {
#ifdef BRENVIK_RECORDS_POSTGRES
        PostgresAddress address;
        if (!CheckPostgresAddress(settings.remote, address, error)) return false;
        PostgresRecords server(std::move(address));
        return server.ReadAll(out, error);
#else
        error = NoRemoteHere();
        return false;
#endif
    }
#ifdef BRENVIK_RECORDS_SQLITE
    SqliteRecords store(SqliteOptions{LocalPath(settings)});
#else
    JsonlRecords store(LocalPath(settings));
#endif
    return store.ReadAll(out, error);
}

}  // namespace records
