// One record as one line of JSON, and back: the Windows build's records file, the export's
// JSON Lines and any program that reads them share this one spelling. Keys are the database's
// column names; times are RFC 3339 in UTC with milliseconds ("2027-01-03T19:04:05.123Z").
#pragma once

#include <chrono>
#include <string>

#include "record.h"

namespace records {

// What the lines name as their schema ("schema" in every line); changes only when a field is
// lost or changes its meaning. docs/brenvik-records.schema.json describes a line.
inline constexpr const char* RECORD_JSON_SCHEMA = "brenvik-records/1";

// The record as one JSON object on one line, without a line end. Texts whose bytes are not
// UTF-8 are kept readable (each such byte as U+FFFD), never make the line invalid.
std::string ToJsonLine(const Record& record);

// A line of ToJsonLine back into `out`. Keys it does not know are skipped (a newer writer);
// missing ones keep their defaults. False with the reason in `error` for a line that is not a
// JSON object, or whose id is missing, or whose fields have the wrong types.
bool FromJsonLine(const std::string& line, Record& out, std::string& error);

// RFC 3339 in UTC with milliseconds, and back (false for anything else).
std::string UtcText(std::chrono::system_clock::time_point when);
bool ParseUtcText(const std::string& text, std::chrono::system_clock::time_point& out);

}  // namespace records
