// Reading records: the times a reader writes, the filters, the summary per image and per day,
// and the CSV cells a spreadsheet gets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "record_csv.h"
#include "record_json.h"
#include "record_query.h"

namespace {

using records::ParseTimeBound;
using records::ParseUtcText;
using records::Record;
using records::RecordQuery;
using records::TimeBound;
using records::TimePoint;
using records::UtcText;

// The expectation doesn't stop the caller: a text that ParseUtcText refuses marks the test as
// failed and the function still returns a time point. An ASSERT can't be used here, since gtest's
// fatal macros need a function that returns void. The fixtures below therefore spell out the
// milliseconds in full.
TimePoint At(const std::string& utc) {
    TimePoint t;
    EXPECT_TRUE(ParseUtcText(utc, t)) << utc;
    return t;
}

// ---- Times as a reader writes them ----

struct BoundCase {
    const char* text;
    TimeBound bound;
    const char* expected;  // UtcText of the instant; null: refused
};

// gtest finds this overload through the namespace of BoundCase and uses it to print a parameter.
// Going through std::string puts the text in quotes, so the empty case shows as "" rather than as
// nothing.
void PrintTo(const BoundCase& c, std::ostream* os) {
    *os << testing::PrintToString(std::string(c.text)) << (c.bound == TimeBound::Since ? " since" : " until");
}

// Holds no state. The name ties the test body to the list of cases that is instantiated for it.
class TimeBoundTest : public testing::TestWithParam<BoundCase> {};

// A null expected text turns a case into a refusal, which also has to explain itself; other cases
// compare the instant in its millisecond form.
TEST_P(TimeBoundTest, ReadsTheInstant) {
    const BoundCase& c = GetParam();
    TimePoint t;
    std::string error;
    const bool ok = ParseTimeBound(c.text, c.bound, t, error);
    if (!c.expected) {
        EXPECT_FALSE(ok) << c.text << " read as " << UtcText(t);
        // The message has to carry the offending text, so that someone who typed several arguments
        // can tell which one was bad. For the empty text find returns 0, so that case only checks
        // the refusal.
        EXPECT_NE(error.find(c.text), std::string::npos) << "the error names what it refused: " << error;
        return;
    }
    // Fatal, because after a failed parse the instant in t would mean nothing and the comparison
    // below would only add noise.
    ASSERT_TRUE(ok) << c.text << ": " << error;
    EXPECT_EQ(UtcText(t), c.expected) << c.text;
}

// Offsets are taken off to reach UTC: 03:04:05+08:00 on the 4th is 19:04:05 on the 3rd, and
// 00:30-05:30 is 06:00 the same day. An Until date has to carry over months and years, and 2028 is
// a leap year, so the day after 28 February is the 29th, while 2027-02-29 is refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, TimeBoundTest,
    testing::Values(
        // A date is its whole UTC day: from its first millisecond to the next day's start.
        BoundCase{"2027-01-03", TimeBound::Since, "2027-01-03T00:00:00.000Z"},
        BoundCase{"2027-01-03", TimeBound::Until, "2027-01-04T00:00:00.000Z"},
        BoundCase{"2027-12-31", TimeBound::Until, "2028-01-01T00:00:00.000Z"},
        BoundCase{"2028-02-28", TimeBound::Until, "2028-02-29T00:00:00.000Z"},
        BoundCase{"2028-02-29", TimeBound::Since, "2028-02-29T00:00:00.000Z"},
        // A time is that instant, whichever end it names.
        BoundCase{"2027-01-03T19:04:05Z", TimeBound::Since, "2027-01-03T19:04:05.000Z"},
        BoundCase{"2027-01-03T19:04:05Z", TimeBound::Until, "2027-01-03T19:04:05.000Z"},
        BoundCase{"2027-01-03T19:04:05.5Z", TimeBound::Since, "2027-01-03T19:04:05.500Z"},
        BoundCase{"2027-01-03T19:04:05.123456Z", TimeBound::Since, "2027-01-03T19:04:05.123Z"},
        BoundCase{"2027-01-04T03:04:05+08:00", TimeBound::Since, "2027-01-03T19:04:05.000Z"},
        BoundCase{"2027-01-03T00:30:00-05:30", TimeBound::Since, "2027-01-03T06:00:00.000Z"},
        BoundCase{"2027-01-03t19:04:05z", TimeBound::Since, "2027-01-03T19:04:05.000Z"},
        BoundCase{"2027-01-03 19:04:05Z", TimeBound::Since, "2027-01-03T19:04:05.000Z"},
        // Not dates, not RFC 3339.
        BoundCase{"2027-02-29", TimeBound::Since, nullptr}, BoundCase{"2027-13-01", TimeBound::Since, nullptr},
        BoundCase{"2027-01-32", TimeBound::Until, nullptr}, BoundCase{"2027-1-3", TimeBound::Since, nullptr},
        BoundCase{"2027-01-03T19:04Z", TimeBound::Since, nullptr},
        BoundCase{"2027-01-03T19:04:05", TimeBound::Since, nullptr},  // no offset: whose local time?
        BoundCase{"2027-01-03T24:00:00Z", TimeBound::Since, nullptr},
        BoundCase{"2027-01-03T19:04:05+8:00", TimeBound::Since, nullptr},
        BoundCase{"2027-01-03T19:04:05.Z", TimeBound::Since, nullptr},
        BoundCase{"2027-01-03x", TimeBound::Since, nullptr}, BoundCase{"yesterday", TimeBound::Since, nullptr},
        BoundCase{"", TimeBound::Since, nullptr}));

// ---- Port patterns ----

struct GlobCase {
    // A star stands for a run of characters that may be empty; a question mark stands for exactly
    // one character.
    const char* pattern;
    const char* text;
    bool matches;
};

// Prints pattern and text, which together identify a case in gtest's output.
void PrintTo(const GlobCase& c, std::ostream* os) { *os << c.pattern << " on " << c.text; }

class GlobTest : public testing::TestWithParam<GlobCase> {};

// The pattern has to cover the whole text, not just a part of it: "/dev/ttyUSB0" must not match
// "/dev/ttyUSB01".
TEST_P(GlobTest, Matches) {
    const GlobCase& c = GetParam();
    EXPECT_EQ(records::GlobMatch(c.pattern, c.text), c.matches) << c.pattern << " on " << c.text;
}

// In "a*b*c" on "axxbyyc" the stars take "xx" and "yy"; without the final c the match fails. "*a"
// on "banana" needs a matcher that goes on after the first a it meets, because only the last one
// ends the text.
INSTANTIATE_TEST_SUITE_P(Patterns, GlobTest,
                         testing::Values(GlobCase{"/dev/ttyUSB0", "/dev/ttyUSB0", true},
                                         GlobCase{"/dev/ttyUSB0", "/dev/ttyUSB01", false},
                                         GlobCase{"/dev/ttyUSB0", "/dev/ttyUSB", false},
                                         GlobCase{"/dev/ttyUSB?", "/dev/ttyUSB7", true},
                                         GlobCase{"/dev/ttyUSB?", "/dev/ttyUSB17", false},
                                         GlobCase{"/dev/ttyUSB*", "/dev/ttyUSB17", true},
                                         GlobCase{"/dev/ttyUSB*", "/dev/ttyACM0", false},
                                         GlobCase{"*USB*", "/dev/ttyUSB3", true}, GlobCase{"*", "", true},
                                         GlobCase{"?", "", false}, GlobCase{"a*b*c", "axxbyyc", true},
                                         GlobCase{"a*b*c", "axxbyy", false}, GlobCase{"*a", "banana", true},
                                         GlobCase{"COM7", "com7", true},  // Windows: any case
                                         GlobCase{"COM?", "COM12", false},
                                         GlobCase{"槽?", "槽7", true},     // one character, not one byte
                                         GlobCase{"?", "槽", true}, GlobCase{"槽", "槽7", false}));

// ---- The filters ----

Record Rec(const std::string& id, const std::string& started) {
    // A passed upgrade of ten seconds on one port and one image. The fixtures start from this and
    // change just the fields that a case is about.
    Record r;
    r.id = id;
    r.startedUtc = At(started);
    r.endedUtc = r.startedUtc + std::chrono::seconds(10);
    r.port = "/dev/ttyUSB0";
    r.outcome = records::PASSED_OUTCOME;
    r.imageSha256 = "3f9a0c1d2e4b5a697887a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5";
    return r;
}

// Keeps the order of the records, so comparing two id lists checks the order of a selection as
// well as its content.
std::vector<std::string> Ids(const std::vector<Record>& rs) {
    std::vector<std::string> ids;
    for (const Record& r : rs) ids.push_back(r.id);
    return ids;
}

// The records of the filter cases: the day boundaries of 2027-01-03 (UTC) to the millisecond,
// ports, serials, outcomes and images of their own.
std::vector<Record> FilterFixture() {
    // Each rs.back() line changes the record pushed just before it, so a new push must not be put
    // between a record and its changes.
    std::vector<Record> rs;
    rs.push_back(Rec("day-before", "2027-01-02T23:59:59.999Z"));
    rs.push_back(Rec("first-ms", "2027-01-03T00:00:00.000Z"));
    rs.push_back(Rec("noon", "2027-01-03T12:00:00.000Z"));
    rs.back().port = "/dev/ttyUSB12";
    rs.back().boardSerial = "=1+2";
    rs.back().outcome = "device failure";
    rs.push_back(Rec("last-ms", "2027-01-03T23:59:59.999Z"));
    rs.back().port = "/dev/ttyACM0";
    // This record has both a plain port and a stable name, so a filter can reach it through either
    // of them.
    rs.back().byId = "/dev/serial/by-id/usb-Brenvik_FC_0042-if00";
    rs.back().boardSerial = "SN-42";
    rs.push_back(Rec("day-after", "2027-01-04T00:00:00.000Z"));
    rs.back().port = "COM7";
    rs.back().outcome = "no response";
    // Differs from the common hash in the eighth digit, 3f9a0c1e against 3f9a0c1d, so that even
    // the shortest prefix allowed tells the two images apart.
    rs.back().imageSha256 = "3f9a0c1e0000000000000000000000000000000000000000000000000000000";
    return rs;
}

struct FilterCase {
    const char* name;
    RecordQuery query;
    // Ids in fixture order, since the selection is expected to keep the order of its input.
    std::vector<std::string> expected;
};

// A text that can't be read is reported, and a time is still returned. FilterCases calls this
// while gtest registers the tests, so such a report belongs to no single filter case.
std::optional<TimePoint> Bound(const char* text, TimeBound bound) {
    TimePoint t;
    std::string error;
    if (!ParseTimeBound(text, bound, t, error)) ADD_FAILURE() << error;
    return t;
}

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class FilterTest : public testing::TestWithParam<FilterCase> {};

// The fixture is built afresh for each case, so no case can see another's changes.
TEST_P(FilterTest, SelectsTheRecords) {
    EXPECT_EQ(Ids(records::Select(FilterFixture(), GetParam().query)), GetParam().expected) << GetParam().name;
}

// Adding a record to FilterFixture can change the expected ids of many cases here, starting with
// the first one, which asks for nothing and gets all of them.
std::vector<FilterCase> FilterCases() {
    const auto since = [](const char* t) { return Bound(t, TimeBound::Since); };
    const auto until = [](const char* t) { return Bound(t, TimeBound::Until); };
    std::vector<FilterCase> cases;
    auto add = [&cases](const char* name, RecordQuery q, std::vector<std::string> ids) {
        cases.push_back({name, std::move(q), std::move(ids)});
    };
    add("nothing asked: all", {}, {"day-before", "first-ms", "noon", "last-ms", "day-after"});
    {
        RecordQuery q;
        // The two bounds make a half-open range. Until 2027-01-03 becomes
        // 2027-01-04T00:00:00.000Z, and the day-after record starts at exactly that instant, so it
        // is out, while last-ms, one millisecond earlier, is in.
        q.since = since("2027-01-03");
        q.until = until("2027-01-03");
        add("one UTC day, to the millisecond", q, {"first-ms", "noon", "last-ms"});
    }
    {
        RecordQuery q;
        q.since = since("2027-01-03T12:00:00Z");
        add("since a time: that instant is in", q, {"noon", "last-ms", "day-after"});
    }
    {
        RecordQuery q;
        q.until = until("2027-01-03T12:00:00Z");
        add("until a time: that instant is out", q, {"day-before", "first-ms"});
    }
    {
        RecordQuery q;
        q.since = since("2027-01-03T20:00:00+08:00");  // 12:00 UTC
        q.until = until("2027-01-04T08:00:00+08:00");  // 2027-01-04 00:00 UTC
        add("times with an offset", q, {"noon", "last-ms"});
    }
    {
        RecordQuery q;
        // Values within one filter are alternatives: a record needs to match just one of them.
        q.outcomes = {"device failure", "no response"};
        add("outcomes, any of them", q, {"noon", "day-after"});
    }
    {
        RecordQuery q;
        q.imageSha256 = "3f9a0c1d";
        add("an image's prefix", q, {"day-before", "first-ms", "noon", "last-ms"});
    }
    {
        RecordQuery q;
        q.imageSha256 = "3f9a0c1d2e4b5a697887a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5";
        add("an image's whole hash", q, {"day-before", "first-ms", "noon", "last-ms"});
    }
    {
        RecordQuery q;
        q.imageSha256 = "3f9a0c1e";
        add("another image", q, {"day-after"});
    }
    {
        RecordQuery q;
        // Without a wildcard the port must be equal, so /dev/ttyUSB12 of the noon record is not
        // taken.
        q.ports = {"/dev/ttyUSB0"};
        add("a port, exactly", q, {"day-before", "first-ms"});
    }
    {
        RecordQuery q;
        // The first pattern takes ttyUSB0 and ttyUSB12, the second takes COM7 because case is
        // ignored. ttyACM0 fits neither.
        q.ports = {"/dev/ttyUSB*", "com?"};
        add("port patterns", q, {"day-before", "first-ms", "noon", "day-after"});
    }
    {
        RecordQuery q;
        // The record's port is /dev/ttyACM0, so it can only be found through byId: port patterns
        // are tried on both fields.
        q.ports = {"/dev/serial/by-id/*0042*"};
        add("a port by its stable name", q, {"last-ms"});
    }
    {
        RecordQuery q;
        q.boardSerials = {"=1+2"};
        add("a board serial, exactly", q, {"noon"});
    }
    {
        RecordQuery q;
        // Unlike an image hash, a serial has no prefix form. An empty selection is the expected
        // answer.
        q.boardSerials = {"=1+"};
        add("a board serial's start is not the serial", q, {});
    }
    {
        RecordQuery q;
        // Different filters must all hold. The date drops day-before and the outcome drops noon
        // and day-after; the port pattern accepts the two that remain.
        q.since = since("2027-01-03");
        q.outcomes = {records::PASSED_OUTCOME};
        q.ports = {"/dev/tty*"};
        add("every filter at once", q, {"first-ms", "last-ms"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Queries, FilterTest, testing::ValuesIn(FilterCases()));

TEST(Sha256Prefix, TakesEightToSixtyFourHexDigitsAnyCase) {
    std::string out, error;
    // Capital digits are accepted but come out in lower case, the form in which the records of
    // these tests hold their hashes.
    EXPECT_TRUE(records::ParseSha256Prefix("3F9A0C1D", out, error));
    EXPECT_EQ(out, "3f9a0c1d");
    // Seven digits, a letter that is not hexadecimal, nothing, a space inside, and 65 digits, one
    // more than a whole SHA-256.
    for (const char* bad : {"3f9a0c1", "3f9a0c1g", "", "3f9a 0c1d",
                            "3f9a0c1d2e4b5a697887a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5a"}) {
        EXPECT_FALSE(records::ParseSha256Prefix(bad, out, error)) << bad;
    }
}

// ---- The summary ----

Record Upgrade(const std::string& id, const std::string& started, double seconds, const std::string& outcome,
               const std::string& image, bool suspect = false) {
    Record r = Rec(id, started);
    // The duration is turned into whole milliseconds before it is added, so 12.5 seconds becomes
    // 12500 ms without loss.
    r.endedUtc = r.startedUtc + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    r.outcome = outcome;
    r.imageName = image;
    // Only the exact name fw-a.selk gets the first hash; other names get the second. A fixture
    // that wants the same bytes under a new name has to set the hash itself afterwards.
    r.imageSha256 = image == "fw-a.selk" ? std::string(64, 'a') : std::string(64, 'b');
    r.suspect = suspect;
    return r;
}

// Two images over two UTC days. fw-a.selk: on 2027-01-03 passed in 10 s, passed in 20 s on a
// damaged line (started a second before midnight: it is that day's), a device failure; on
// 2027-01-04 passed in 30 s and 40 s. 固件-b.selk: no response (25 s) on the 3rd, passed in
// 12.5 s on the 4th. The same bytes as fw-a.selk under another name, interrupted, on the 5th.
std::vector<Record> SummaryFixture() {
    std::vector<Record> rs;
    rs.push_back(Upgrade("a1", "2027-01-03T08:00:00.000Z", 10, "flashed", "fw-a.selk"));
    rs.push_back(Upgrade("b1", "2027-01-03T09:00:00.000Z", 25, "no response", "固件-b.selk"));
    rs.push_back(Upgrade("a2", "2027-01-03T10:00:00.000Z", 5, "device failure", "fw-a.selk"));
    // Ends at 00:00:19 on the 4th. The day comes from the start, so the record is expected under
    // the 3rd.
    rs.push_back(Upgrade("a3", "2027-01-03T23:59:59.000Z", 20, "flashed", "fw-a.selk", true));
    rs.push_back(Upgrade("a4", "2027-01-04T00:00:00.000Z", 30, "flashed", "fw-a.selk"));
    rs.push_back(Upgrade("b2", "2027-01-04T07:00:00.000Z", 12.5, "flashed", "固件-b.selk"));
    rs.push_back(Upgrade("a5", "2027-01-04T08:00:00.000Z", 40, "flashed", "fw-a.selk"));
    rs.push_back(Upgrade("c1", "2027-01-05T08:00:00.000Z", 3, "interrupted", "fw-a-copy.selk"));
    // Replaces the hash that Upgrade chose from the name. Same hash and different name is what
    // makes this a row of its own.
    rs.back().imageSha256 = std::string(64, 'a');
    return rs;
}

// Four counts in a row share one type, so the compiler won't notice two that are swapped: the
// order is upgrades, passed, failed, suspect.
records::SummaryRow Row(std::string day, std::string sha, std::string name, std::size_t upgrades, std::size_t passed,
                        std::size_t failed, std::size_t suspect, std::optional<double> median) {
    records::SummaryRow row;
    row.day = std::move(day);
    row.imageSha256 = std::move(sha);
    row.imageName = std::move(name);
    row.upgrades = upgrades;
    row.passed = passed;
    row.failed = failed;
    row.suspect = suspect;
    row.medianSeconds = median;
    return row;
}

TEST(Summary, CountsAndMediansPerImageAndPerDay) {
    // Here only "flashed" counts as passed; "no response", "device failure" and "interrupted"
    // count as failed. Suspect is counted beside these two, so a3 is both passed and suspect.
    const records::Summary s = records::Summarize(SummaryFixture());
    const std::string a(64, 'a'), b(64, 'b');
    // fw-a.selk's passed times 10 20 30 40: the median of an even count is the mean of the two
    // in the middle; 固件-b.selk's one passed time is its median; a row without a passed
    // upgrade has none.
    EXPECT_EQ(s.byImage, (std::vector<records::SummaryRow>{Row("", a, "fw-a.selk", 5, 4, 1, 1, 25.0),
                                                           Row("", b, "固件-b.selk", 2, 1, 1, 0, 12.5),
                                                           Row("", a, "fw-a-copy.selk", 1, 0, 1, 0, std::nullopt)}));
    // The 3rd: 10 and 20 passed (the one started before midnight is the 3rd's); the 4th: 30,
    // 12.5 and 40, an odd count: the one in the middle.
    EXPECT_EQ(s.byDay, (std::vector<records::SummaryRow>{Row("2027-01-03", "", "", 4, 2, 2, 1, 15.0),
                                                         Row("2027-01-04", "", "", 3, 3, 0, 0, 30.0),
                                                         Row("2027-01-05", "", "", 1, 0, 1, 0, std::nullopt)}));
}

TEST(Summary, AnUpgradeWithoutATimeCountsButHasNoTime) {
    std::vector<Record> rs{Upgrade("x", "2027-01-03T08:00:00.000Z", 10, "flashed", "fw-a.selk"),
                           Upgrade("y", "2027-01-03T09:00:00.000Z", 0, "flashed", "fw-a.selk")};
    // The end now lies before the start. Counted as a time, -1 second would pull the median down
    // to (10 - 1) / 2 = 4.5.
    rs[1].endedUtc = rs[1].startedUtc - std::chrono::seconds(1);  // a clock set back
    const auto s = records::Summarize(rs);
    // Fatal, because the lines below index the first row.
    ASSERT_EQ(s.byImage.size(), 1u);
    EXPECT_EQ(s.byImage[0].passed, 2u);
    EXPECT_EQ(s.byImage[0].medianSeconds, 10.0);
    // An empty result, not a zero or a negative time, is what tells Summarize to leave the record
    // out of the median.
    EXPECT_FALSE(records::UpgradeTime(rs[1]));
}

// No placeholder row is made for empty input, so callers have to cope with empty lists.
TEST(Summary, NoRecordsNoRows) {
    const auto s = records::Summarize({});
    EXPECT_TRUE(s.byImage.empty());
    EXPECT_TRUE(s.byDay.empty());
}

// ---- CSV ----

struct CellCase {
    const char* text;
    // The cell exactly as it stands in the file, with the guard and any quotes included.
    const char* cell;
};

// Printing through std::string shows tabs and line breaks as escapes, which keeps the case
// readable in the output.
void PrintTo(const CellCase& c, std::ostream* os) { *os << testing::PrintToString(std::string(c.text)); }

class CsvTextTest : public testing::TestWithParam<CellCase> {};

TEST_P(CsvTextTest, IsACellASpreadsheetKeepsAsText) { EXPECT_EQ(records::CsvText(GetParam().text), GetParam().cell); }

// The guard goes on first and the quotes go around it: =A1,B1 becomes '=A1,B1 and is then quoted
// for its comma. Only the first character calls for a guard, so a=b stays as it is. A carriage
// return needs both, a tab only the guard. The literal "a\xff" "b" is split because b is a hex
// digit and would otherwise join the escape.
INSTANTIATE_TEST_SUITE_P(
    Cells, CsvTextTest,
    testing::Values(CellCase{"SN-42", "SN-42"}, CellCase{"", ""}, CellCase{"a=b", "a=b"},
                    // What a spreadsheet would run as a formula, and what reads as the guard itself.
                    CellCase{"=1+2", "'=1+2"}, CellCase{"+1", "'+1"}, CellCase{"-1", "'-1"},
                    CellCase{"@SUM(A1)", "'@SUM(A1)"}, CellCase{"\tx", "'\tx"}, CellCase{"'x", "''x"},
                    CellCase{"\rx", "\"'\rx\""},
                    // RFC 4180's quoting.
                    CellCase{"a,b", "\"a,b\""}, CellCase{"say \"hi\"", "\"say \"\"hi\"\"\""},
                    CellCase{"two\nlines", "\"two\nlines\""}, CellCase{"=A1,B1", "\"'=A1,B1\""},
                    // UTF-8 stays; a byte that is not UTF-8 becomes U+FFFD.
                    CellCase{"固件-b.selk", "固件-b.selk"}, CellCase{"a\xff" "b", "a\xEF\xBF\xBD" "b"}));

TEST(RecordCsv, HeaderIsTheJsonLinesFieldsInTheirOrder) {
    Record r = Rec("id-1", "2027-01-03T08:00:00.000Z");
    // ordered_json keeps the keys as they stand in the line. The plain json type sorts them, and
    // the order could then not be compared.
    const auto json = nlohmann::ordered_json::parse(records::ToJsonLine(r));
    std::string expected;
    for (const auto& [key, value] : json.items()) {
        // The schema key belongs to the JSON line alone and has no CSV column. A field added to
        // the JSON line without a matching column makes this test fail.
        if (key != "schema") expected += (expected.empty() ? "" : ",") + key;
    }
    EXPECT_EQ(records::RecordCsvHeader(), expected + "\r\n");
}

TEST(RecordCsv, ALineHoldsEveryFieldGuarded) {
    Record r = Rec("id-1", "2027-01-03T08:00:00.000Z");
    r.boardSerial = "=1+2";
    r.reason = "升级被中断, \"Ctrl-C\"";
    r.suspect = true;
    r.imageSize = 65536;
    const std::string line = records::RecordCsvLine(r);
    EXPECT_EQ(line.substr(0, 5), "id-1,");
    // The commas on both sides show that the guarded serial is a whole cell, and that the guard
    // alone doesn't bring in quotes.
    EXPECT_NE(line.find(",'=1+2,"), std::string::npos) << line;
    // The comma in the text forces the quotes around the cell, and each quote inside it is
    // doubled.
    EXPECT_NE(line.find(",\"升级被中断, \"\"Ctrl-C\"\"\","), std::string::npos) << line;
    EXPECT_NE(line.find(",65536,"), std::string::npos) << line;
    EXPECT_NE(line.find(",2027-01-03T08:00:00.000Z,"), std::string::npos) << line;
    EXPECT_NE(line.find(",true,"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    // The first line feed is also the last byte, so the record can't break into two rows.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
}

}  // namespace
