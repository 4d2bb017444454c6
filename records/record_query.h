// Which records a reader asks for, and what they add up to: a query of filters applied to
// records read from any store, and a summary per image and per UTC day. Pure functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "record.h"

namespace records {

using TimePoint = std::chrono::system_clock::time_point;

// The outcome's code of an upgrade that the board took whole (upgrade::OutcomeName's).
inline constexpr const char* PASSED_OUTCOME = "flashed";

// The shortest prefix of an image's SHA-256 that a query takes: 8 hex digits, 32 bits.
inline constexpr std::size_t MIN_SHA256_PREFIX = 8;

// Which end of a time range a text names.
enum class TimeBound { Since, Until };

// A time as a user writes it: a date "2027-01-03", meaning that UTC day, or an RFC 3339 time
// "2027-01-03T19:04:05Z" (a fraction of a second and an offset such as "+08:00" allowed; a
// blank or a lower-case t in place of the T, a lower-case z). `Since` gives the first instant
// the range holds (a date: its first millisecond), `Until` the first instant it no longer holds
// (a date: the start of the next day, so the day is in; a time: that time, which is not).
// False with the reason in `error` for anything else.
bool ParseTimeBound(const std::string& text, TimeBound bound, TimePoint& out, std::string& error);

// `pattern` matches `text`: `*` any run of characters, `?` one character (UTF-8), any case of
// ASCII letters (a Windows port is COM7 or com7 alike). Without `*` or `?` the whole text.
bool GlobMatch(const std::string& pattern, const std::string& text);

// `text` as a SHA-256 or its prefix: 8 to 64 hex digits, any case; lowercase in `out`.
bool ParseSha256Prefix(const std::string& text, std::string& out, std::string& error);

// The filters, all of which a record must pass; an empty one passes every record.
struct RecordQuery {
    std::optional<TimePoint> since;       // started at or after
    std::optional<TimePoint> until;       // started before
    std::vector<std::string> outcomes;    // its outcome's code is one of these
    std::string imageSha256;              // its image's SHA-256 starts with this (lowercase)
    std::vector<std::string> ports;       // its port, or its stable by-id name, matches one (GlobMatch)
    std::vector<std::string> boardSerials;// its board serial is one of these, exactly
};

bool Matches(const RecordQuery& query, const Record& record);

// The records that match, in their order.
std::vector<Record> Select(const std::vector<Record>& all, const RecordQuery& query);

// The upgrade's time: from its start to its end; nothing when either is unknown or the end is
// before the start.
std::optional<std::chrono::milliseconds> UpgradeTime(const Record& record);

// The UTC day a record started, "2027-01-03".
std::string UtcDay(TimePoint when);

// What a group of records adds up to. `passed`: the board took the image (PASSED_OUTCOME);
// `failed`: every other outcome, so passed + failed == upgrades; `suspect`: those of the passed
// that went over a line that damaged data. The median is that of the passed upgrades' times
// (a failure's time is mostly a time-out's); none when no passed one has a time.
struct SummaryRow {
    std::string day;          // a row per day: "2027-01-03"; empty in a row per image
    std::string imageSha256;  // a row per image: the image, as its records name it
    std::string imageName;
    std::size_t upgrades = 0;
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t suspect = 0;
    std::optional<double> medianSeconds;

    bool operator==(const SummaryRow&) const = default;
};

struct Summary {
    // One row per image and file name (the same bytes under another name are another row), in
    // the order the records first name them (oldest first, as the stores give them).
    std::vector<SummaryRow> byImage;
    // One row per UTC day of the upgrades' starts, oldest first; only days with upgrades.
    std::vector<SummaryRow> byDay;
};

Summary Summarize(const std::vector<Record>& records);

}  // namespace records
