#include "record_store.h"

#include <cstdlib>

#include "jsonl_records.h"
#include "records_path.h"
#ifdef BRENVIK_RECORDS_SQLITE
#include "sqlite_records.h"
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

}  // namespace

std::unique_ptr<RecordSink> OpenRecordSink(const StoreSettings& settings, RecordSink::FailureHandler onFailure,
                                           std::string& error) {
    if (!settings.remote.empty()) {
        error = "a line's database is not supported by this build: " + settings.remote;
        return nullptr;
    }
#ifdef BRENVIK_RECORDS_SQLITE
    return std::make_unique<SqliteRecords>(SqliteOptions{LocalPath(settings)}, std::move(onFailure));
#else
    return std::make_unique<JsonlRecords>(LocalPath(settings), std::move(onFailure));
#endif
}

bool ReadRecords(const StoreSettings& settings, std::vector<Record>& out, std::string& error) {
    if (!settings.remote.empty()) {
        error = "a line's database is not supported by this build: " + settings.remote;
        return false;
    }
#ifdef BRENVIK_RECORDS_SQLITE
    SqliteRecords store(SqliteOptions{LocalPath(settings)});
#else
    JsonlRecords store(LocalPath(settings));
#endif
    return store.ReadAll(out, error);
}

}  // namespace records
