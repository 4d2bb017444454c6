// Where the records of this user live by default: the log file's directory.
#pragma once

#include <string>

#include "activity_log.h"

namespace records {

// <state dir>/brenvik/records.sqlite3, next to the log file (activity_log::DefaultLogPath); in
// a build without SQLite records.jsonl there.
// Empty when the environment names no state directory.
std::string DefaultRecordsPath(const activity_log::StateEnvironment& environment);
std::string DefaultRecordsPath();

}  // namespace records
