// Records as a file of JSON Lines (record_json.h), one record a line: the local store where
// the build has no SQLite (the Windows cross build), and what any program can read.
//
// Several writers at once: every record is one append of one whole line, in one write call on
// a file opened for appending (O_APPEND; FILE_APPEND_DATA on Windows), so lines of threads and
// processes never interleave. Writing the same id again appends it again; reading keeps the
// first line of each id, so a record counts once however often it was written.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "record.h"

namespace records {

// The file's name next to the log file in the Windows build.
inline constexpr const char* JSONL_RECORDS_FILE_NAME = "records.jsonl";

class JsonlRecords : public RecordSink {
public:
    // `path`: the file; its directory is made when missing.
    explicit JsonlRecords(std::string path, FailureHandler onFailure = {});

    // See RecordSink. The first failure is told to the handler with the file's path and the
    // system's reason; later ones only return false.
    bool Write(const Record& record) noexcept override;

    // Every record in the file, each id once (its first line), oldest start first (then by id).
    // A line that is not a record (cut short by a full disk, edited by hand) is skipped and
    // counted in `skipped`. A missing file has no records. False with the reason in `error`
    // when the file cannot be read.
    bool ReadAll(std::vector<Record>& out, std::string& error, std::size_t* skipped = nullptr) const;

    const std::string& Path() const { return path_; }

private:
    const std::string path_;
    const FailureHandler onFailure_;
    std::mutex lock_;
    bool reported_ = false;  // lock_
};

}  // namespace records
