/*
 * Derives the default records file from the log file's path, so both share one directory; the
 * build decides the file name.
 */
#include "records_path.h"

#include "jsonl_records.h"
#include "sqlite_records.h"

namespace records {

std::string DefaultRecordsPath(const activity_log::StateEnvironment& environment) {
    const std::string log = activity_log::DefaultLogPath(environment);
    if (log.empty()) return "";
    // Without a separator, npos + 1 wraps to 0 and the bare file name remains.
    const std::size_t slash = log.find_last_of("/\\");
    #ifdef BRENVIK_RECORDS_SQLITE
    return log.substr(0, slash + 1) + RECORDS_FILE_NAME;
#else
    return log.substr(0, slash + 1) + JSONL_RECORDS_FILE_NAME;
#endif
}

std::string DefaultRecordsPath() { return DefaultRecordsPath(activity_log::StateEnvironment::FromProcess()); }

}  // namespace records
