// The records of --json: one JSON object a line, each with its event and time stamp. The
// first record of a run (run_start) names the schema its records follow; the last (run_end)
// carries the run's exit status. docs/brenvik-flash-json.schema.json describes every record.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "serial_port.h"

namespace cli {

// The schema the records follow; changes only when a record loses or changes a field.
inline constexpr const char* JSON_SCHEMA = "brenvik-flash/1";

// RFC 3339 in UTC with milliseconds: 2026-12-16T21:04:05.123Z.
std::string JsonTime(std::chrono::system_clock::time_point when);

// The name of an open failure's kind, as serial::PortError::Kind spells it ("Absent",
// "InUse", "AccessDenied", ...).
const char* PortErrorKindName(serial::PortError::Kind kind);

// One record, put together field by field in the order given: {"event":E,"time":T,...}.
// Strings go through safe_text::JsonString (valid UTF-8 whatever the bytes).
class JsonRecord {
public:
    JsonRecord(const std::string& event, std::chrono::system_clock::time_point when);
    JsonRecord& Str(const char* key, const std::string& value);
    JsonRecord& Int(const char* key, std::int64_t value);
    // A value that is JSON already (a number with its decimals, an object, an array).
    JsonRecord& Raw(const char* key, const std::string& json);
    std::string Text() const { return text_ + "}"; }

private:
    std::string text_;
};

// The program's version, for run_start.
const char* ProgramVersion();

// A run that ends before any board starts (arguments refused, no port to choose): run_start,
// one error record with `text` and `status`, and run_end, on `out`.
void JsonRunRefused(std::FILE* out, const std::string& text, int status);

}  // namespace cli
