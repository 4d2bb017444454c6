/*
 * Parses the filters a user types, tests records against them and adds matching or other records
 * up into rows. ParseTimeBound and ParseSha256Prefix turn text into the forms that Matches
 * expects: a half-open time range and a lowercase hash prefix. Select applies Matches to each
 * record and keeps the order, while Summarize feeds every record to two tallies, one for its image
 * and one for its UTC day. No state outlives a call, so the functions depend on their arguments
 * alone.
 */
#include "record_query.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

namespace records {
namespace {

using namespace std::chrono;

// Accepts ASCII digits only, so no sign or blank slips in as it could with a scanf-style parse.
// `out` is set only when all `count` characters are digits, and text that ends too soon is a plain
// false.
bool Digits(const std::string& text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    return true;
}

// "YYYY-MM-DD" at the start of `text`.
bool Date(const std::string& text, sys_days& out) {
    int y = 0, m = 0, d = 0;
    // The order guards the indexing: the length is known to be at least 10 before text[4] and
    // text[7] are read.
    if (!Digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, m) || text[7] != '-' ||
        !Digits(text, 8, 2, d))
        return false;
    // ok() knows the month lengths and leap years, so 2027-02-29 is refused while 2028-02-29
    // passes.
    const year_month_day date{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    if (!date.ok()) return false;
    out = sys_days{date};
    return true;
}

// RFC 3339's time after the date: "THH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
bool TimeOfDay(const std::string& text, std::size_t at, milliseconds& out) {
    if (at >= text.size() || (text[at] != 'T' && text[at] != 't' && text[at] != ' ')) return false;
    int h = 0, mi = 0, s = 0;
    if (!Digits(text, at + 1, 2, h) || at + 3 >= text.size() || text[at + 3] != ':' || !Digits(text, at + 4, 2, mi) ||
        at + 6 >= text.size() || text[at + 6] != ':' || !Digits(text, at + 7, 2, s))
        return false;
    if (h > 23 || mi > 59 || s > 60) return false;  // 60: a leap second
    std::size_t i = at + 9;
    std::int64_t ms = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        const std::size_t first = i;
        int scale = 100;
        // Each digit weighs a tenth of the one before: .5 gives 500, and .1239 gives 100 + 20 + 3,
        // the 9 then being multiplied by a scale of 0.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ms += (text[i] - '0') * scale;  // digits past the millisecond are cut off
            scale /= 10;
            ++i;
        }
        // A point must be followed by at least one digit.
        if (i == first) return false;
    }
    if (i >= text.size()) return false;  // RFC 3339 always names the offset
    std::int64_t offsetMinutes = 0;
    if (text[i] == 'Z' || text[i] == 'z') {
        ++i;
    } else if (text[i] == '+' || text[i] == '-') {
        int oh = 0, om = 0;
        if (!Digits(text, i + 1, 2, oh) || i + 3 >= text.size() || text[i + 3] != ':' || !Digits(text, i + 4, 2, om) ||
            oh > 23 || om > 59)
            return false;
        offsetMinutes = (oh * 60 + om) * (text[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return false;
    }
    if (i != text.size()) return false;
    // The offset is subtracted to reach UTC, so the result can be negative or exceed a day.
    // 03:04:05+08:00 gives 184 - 480 = -296 minutes, then -17755 seconds, which is 19:04:05 on the
    // day before.
    out = milliseconds{((h * 60 + mi - offsetMinutes) * 60 + s) * 1000 + ms};
    return true;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 0x7F are where char is signed.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The length of the UTF-8 character that starts at text[at] (a stray byte is one).
std::size_t CharLength(const std::string& text, std::size_t at) {
    const auto b = static_cast<unsigned char>(text[at]);
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A sequence cut short by the end, or one whose following bytes are not continuation bytes,
    // counts as a single byte, so the matcher always moves on and never runs past the end.
    if (at + n > text.size()) return 1;
    for (std::size_t i = 1; i < n; ++i) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
    }
    return n;
}

bool GlobAt(const std::string& p, std::size_t pi, const std::string& t, std::size_t ti) {
    // Iterative with one point to go back to: the last `*` and where its run ended.
    std::size_t starP = std::string::npos, starT = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == '*') {
            // Only the latest `*` needs remembering: whatever an earlier one could take over, this
            // one can take as well. It starts with an empty run.
            starP = ++pi;
            starT = ti;
        } else if (pi < p.size() && p[pi] == '?') {
            ++pi;
            ti += CharLength(t, ti);
        } else if (pi < p.size() && Lower(p[pi]) == Lower(t[ti])) {
            ++pi;
            ++ti;
        } else if (starP != std::string::npos) {
            // On a mismatch the last `*` swallows one more whole character and matching resumes
            // behind it. With com*7 against COM17 the 7 first meets the 1, the run grows by one,
            // and the 7 then fits.
            starT += CharLength(t, starT);
            ti = starT;
            pi = starP;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The text is used up, so the pattern must be too, apart from trailing stars that match
    // nothing.
    return pi == p.size();
}

// Sorts the caller's vector in place and needs at least one element. An even count averages the
// middle two: 4000 and 6000 ms give 5.0 seconds.
double MedianSeconds(std::vector<std::int64_t>& ms) {
    std::sort(ms.begin(), ms.end());
    const std::size_t n = ms.size();
    const double middle = n % 2 ? static_cast<double>(ms[n / 2])
                                : (static_cast<double>(ms[n / 2 - 1]) + static_cast<double>(ms[n / 2])) / 2.0;
    return middle / 1000.0;
}

// A row being added up, with the passed upgrades' times.
struct Tally {
    SummaryRow row;
    std::vector<std::int64_t> passedMs;

    void Add(const Record& r) {
        ++row.upgrades;
        if (r.outcome == PASSED_OUTCOME) {
            ++row.passed;
            if (r.suspect) ++row.suspect;
            // A passed record without a usable time still counts as passed but stays out of the
            // median.
            if (const auto t = UpgradeTime(r)) passedMs.push_back(t->count());
        } else {
            ++row.failed;
        }
    }
    SummaryRow Done() {
        // The guard keeps MedianSeconds from an empty vector and leaves the median unset instead
        // of zero.
        if (!passedMs.empty()) row.medianSeconds = MedianSeconds(passedMs);
        return row;
    }
};

}  // namespace

bool ParseTimeBound(const std::string& text, TimeBound bound, TimePoint& out, std::string& error) {
    sys_days date;
    if (!Date(text, date)) {
        error = "not a date (2027-01-03) nor an RFC 3339 time (2027-01-03T19:04:05Z): " + text;
        return false;
    }
    // Exactly ten characters is a bare date. As Until, 2027-01-03 becomes 2027-01-04T00:00:00Z,
    // which Matches excludes, so the whole day is in.
    if (text.size() == 10) {
        out = TimePoint{bound == TimeBound::Since ? date : date + days{1}};
        return true;
    }
    milliseconds time{};
    if (!TimeOfDay(text, 10, time)) {
        error = "not an RFC 3339 time with its offset (2027-01-03T19:04:05Z, 2027-01-04T03:04:05+08:00): " + text;
        return false;
    }
    out = TimePoint{duration_cast<system_clock::duration>(date.time_since_epoch() + time)};
    return true;
}

bool GlobMatch(const std::string& pattern, const std::string& text) { return GlobAt(pattern, 0, text, 0); }

bool ParseSha256Prefix(const std::string& text, std::string& out, std::string& error) {
    const bool hex = std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    // all_of is true for an empty text, so it is the length test that refuses one.
    if (!hex || text.size() < MIN_SHA256_PREFIX || text.size() > 64) {
        error = "not a SHA-256 nor its first " + std::to_string(MIN_SHA256_PREFIX) + " to 64 hex digits: " + text;
        return false;
    }
    out.clear();
    for (const char c : text) out += Lower(c);
    return true;
}

bool Matches(const RecordQuery& q, const Record& r) {
    // The range is half-open: a record that starts exactly at `since` is in, one exactly at
    // `until` is out.
    if (q.since && r.startedUtc < *q.since) return false;
    if (q.until && r.startedUtc >= *q.until) return false;
    if (!q.outcomes.empty() && std::find(q.outcomes.begin(), q.outcomes.end(), r.outcome) == q.outcomes.end())
        return false;
    if (!q.imageSha256.empty()) {
        if (r.imageSha256.size() < q.imageSha256.size()) return false;
        for (std::size_t i = 0; i < q.imageSha256.size(); ++i) {
            // Only the record's side is lowered; the query's prefix must already be lowercase, as
            // ParseSha256Prefix leaves it.
            if (Lower(r.imageSha256[i]) != q.imageSha256[i]) return false;
        }
    }
    if (!q.ports.empty() && std::none_of(q.ports.begin(), q.ports.end(), [&r](const std::string& p) {
            // An empty name is skipped first, because the pattern `*` would otherwise match a
            // record that has neither name.
            return (!r.port.empty() && GlobMatch(p, r.port)) || (!r.byId.empty() && GlobMatch(p, r.byId));
        }))
        return false;
    if (!q.boardSerials.empty() &&
        std::find(q.boardSerials.begin(), q.boardSerials.end(), r.boardSerial) == q.boardSerials.end())
        return false;
    return true;
}

std::vector<Record> Select(const std::vector<Record>& all, const RecordQuery& query) {
    std::vector<Record> out;
    for (const Record& r : all) {
        if (Matches(query, r)) out.push_back(r);
    }
    return out;
}

std::optional<milliseconds> UpgradeTime(const Record& r) {
    // A time point still at its default, the epoch, stands for an unknown time.
    if (r.startedUtc == TimePoint{} || r.endedUtc == TimePoint{} || r.endedUtc < r.startedUtc) return std::nullopt;
    return duration_cast<milliseconds>(r.endedUtc - r.startedUtc);
}

std::string UtcDay(TimePoint when) {
    // floor rounds toward the past, so an instant just before 1970 belongs to 1969-12-31; a plain
    // duration_cast would put it on 1970-01-01.
    const year_month_day date{floor<days>(when)};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()));
    return text;
}

Summary Summarize(const std::vector<Record>& all) {
    std::vector<Tally> images;
    // Maps hash and name to a position in `images`, not to a pointer, since the vector moves its
    // rows as it grows. The vector itself keeps the order of first appearance.
    std::map<std::pair<std::string, std::string>, std::size_t> imageIndex;
    std::map<std::string, Tally> days;
    for (const Record& r : all) {
        const auto key = std::make_pair(r.imageSha256, r.imageName);
        auto it = imageIndex.find(key);
        if (it == imageIndex.end()) {
            // The size before emplace_back is the position the new row is about to take.
            it = imageIndex.emplace(key, images.size()).first;
            images.emplace_back();
            images.back().row.imageSha256 = r.imageSha256;
            images.back().row.imageName = r.imageName;
        }
        images[it->second].Add(r);
        const std::string day = UtcDay(r.startedUtc);
        Tally& d = days[day];
        d.row.day = day;
        d.Add(r);
    }
    Summary out;
    for (Tally& t : images) out.byImage.push_back(t.Done());
    // The map sorts its keys as text, which for zero-padded year-month-day is also the order of
    // time.
    for (auto& [day, t] : days) out.byDay.push_back(t.Done());
    return out;
}

}  // namespace records
