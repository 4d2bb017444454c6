/*
 * Drives a station snapshot by hand and checks the JSON it produces. Boards go through a slot
 * table, the table is handed to the snapshot, and the result is parsed back and compared field by
 * field. The snapshot gets its wall clock and its running seconds from functions that read the
 * fixture, so a test sets the time by assignment and never sleeps. A change to the slot table
 * shows in the JSON only after the snapshot is updated from it, while progress, ends, records and
 * serials are told to the snapshot directly.
 */
#include "station_snapshot.h"
#include <algorithm>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "record_json.h"

namespace {

using nlohmann::json;
using station::SlotEvent;
using station::SlotKind;
using Time = std::chrono::system_clock::time_point;

// Text that does not parse marks the test failed and prints the text, but the test runs on: a
// fatal ASSERT cannot be used in a function that returns a value.
Time At(const char* utc) {
    Time t;
    EXPECT_TRUE(records::ParseUtcText(utc, t)) << utc;
    return t;
}

// A station's snapshot with both clocks in the test's hands.
struct Fixture {
    // The date decides which records count as today's, so the records test uses times on and
    // around 2027-01-03.
    Time wall = At("2027-01-03T19:00:00.000Z");
    double seconds = 1000.0;
    station::Slots slots;
    // The two clock functions hold this fixture's address, so a copied or moved fixture would go
    // on reading the clocks of the old one. Use it in place, as each test does.
    dashboard::StationSnapshot snapshot{
        dashboard::StationInfo{"bench-1", "1.0.0", "watch", At("2027-01-03T18:00:00.000Z"), true},
        [this] { return wall; }, [this] { return seconds; }};

    // Every read through here, Slot() included, also checks that the text has no raw line break.
    json Parsed() const {
        const std::string text = snapshot.Json();
        EXPECT_EQ(text.find('\n'), std::string::npos) << "an event's data is one line";
        return json::parse(text);
    }
    json Slot(std::size_t i) const { return Parsed()["slots"].at(i); }
    // A local board's key and port are the same string. A network board has a key of its own, so
    // its test calls the slot table itself.
    void Arrive(const std::string& port) {
        slots.Arrive(port, SlotKind::Local, port);
        snapshot.Update(slots);
    }
    // The snapshot is given the outcome and reason first and sees the slot in its end state only
    // with the update, so the finished tile has its details at once.
    void End(const std::string& key, SlotEvent how, const dashboard::BoardEnd& end) {
        snapshot.Ended(key, end);
        slots.Ended(key, how, end.exitStatus);
        snapshot.Update(slots);
    }
};

const dashboard::BoardEnd kFlashed{"flashed", 0, "", false};
const dashboard::BoardEnd kDeviceFailure{"device failure", 6, "flash烧写校验失败,固件升级已停止! (device failure code 2)", false};
// The exit status is 0 here as for a flashed board, so the status alone does not tell that a board
// passed.
const dashboard::BoardEnd kHeld{"held by another station", 0, "", false};

TEST(StationSnapshot, StationPartNamesSchemaMachineAndMode) {
    Fixture f;
    const json s = f.Parsed();
    EXPECT_EQ(s["schema"], "brenvik-dashboard/1");
    // The whole object is compared, so a field added to the station part fails here until it is
    // listed.
    EXPECT_EQ(s["station"], json::parse(R"({"machine":"bench-1","version":"1.0.0",
        "started_utc":"2027-01-03T18:00:00.000Z","mode":"watch","can_act":true})"));
    EXPECT_EQ(s["slots"], json::array());
    EXPECT_EQ(s["records"], json::array());
    EXPECT_EQ(s["day"], json::array());
}

// A slot through its life: each step, what its tile has.
struct LifeStep {
    const char* what;
    std::function<void(Fixture&)> step;
    // Fields left out are not checked. A text that itself contains a bracket followed by a quote
    // needs a raw string delimiter, as the failed step has with j.
    const char* expected;  // the slot's fields that the step decides
};


// The steps share one fixture and each starts from what the last one left, so they cannot be
// reordered or run alone. For example, attempts is 2 after the pass only because the failed step
// came before it.
TEST(StationSnapshot, SlotThroughItsLife) {
    Fixture f;
    const std::vector<LifeStep> steps = {
        {"arrived", [](Fixture& x) { x.Arrive("/dev/ttyUSB0"); },
         R"({"label":"1","port":"/dev/ttyUSB0","state":"flashing","word":"flashing","percent":0,"block":0,"blocks":0,
             "seconds_left":null,"outcome":"","exit_status":null,"reason":"","attempts":1,"suspect":false})"},
        {"first block", [](Fixture& x) { x.snapshot.Progress("/dev/ttyUSB0", 1, 40, 1); },
         R"({"percent":2,"block":1,"blocks":40,"seconds_left":null})"},
        {"17 blocks, 0.5 s a block",
         [](Fixture& x) {
             // Blocks 2 to 17 take 16 steps of 0.5 s. 17 of 40 is 42.5 %, shown as 42, and the 23
             // blocks left at 0.5 s each give 11.5 s. When block 9 is then asked again, block
             // falls to 9 but percent stays at 42, as it follows the last argument, still 17.
             for (int b = 2; b <= 17; ++b) {
                 x.seconds += 0.5;
                 x.snapshot.Progress("/dev/ttyUSB0", b, 40, b);
             }
         },
         R"({"percent":42,"block":17,"blocks":40,"seconds_left":11.5})"},
        {"a block asked again", [](Fixture& x) { x.snapshot.Progress("/dev/ttyUSB0", 9, 40, 17); },
         R"({"percent":42,"block":9,"blocks":40})"},
        {"failed", [](Fixture& x) { x.End("/dev/ttyUSB0", SlotEvent::Failed, kDeviceFailure); },
         R"j({"state":"failed","word":"failed","seconds_left":null,"outcome":"device failure","exit_status":6,
             "reason":"flash烧写校验失败,固件升级已停止! (device failure code 2)","attempts":1})j"},
        {"flashed again (the operator's line)",
         [](Fixture& x) {
             // Next takes the slot's label, not its port. After a failure it is the same board
             // again, so attempts goes to 2; after a pass, further down, it is a new board and
             // attempts is back at 1.
             x.slots.Next("1");
             x.snapshot.Update(x.slots);
         },
         R"({"state":"flashing","percent":0,"block":0,"blocks":0,"outcome":"","exit_status":null,"reason":"","attempts":2})"},
        {"passed on a damaged line",
         [](Fixture& x) {
             x.snapshot.Progress("/dev/ttyUSB0", 40, 40, 40);
             x.End("/dev/ttyUSB0", SlotEvent::Passed, dashboard::BoardEnd{"flashed", 0, "", true});
         },
         R"({"state":"passed","word":"passed","percent":100,"outcome":"flashed","exit_status":0,"suspect":true,"attempts":2})"},
        {"the next board", [](Fixture& x) {
             x.slots.Next("1");
             x.snapshot.Update(x.slots);
         },
         R"({"state":"flashing","percent":0,"outcome":"","suspect":false,"attempts":1})"},
        {"held by another station", [](Fixture& x) { x.End("/dev/ttyUSB0", SlotEvent::HeldByOther, kHeld); },
         R"({"state":"held","word":"held by another station","outcome":"held by another station"})"},
    };
    for (const LifeStep& s : steps) {
        s.step(f);
        const json slot = f.Slot(0);
        // Kept in a variable because items() only refers to the object it walks through; a
        // temporary would be gone before the loop ran.
        const json expected = json::parse(s.expected);
        for (const auto& field : expected.items())
            EXPECT_EQ(slot[field.key()], field.value()) << s.what << ": " << field.key() << " in " << slot.dump();
    }
}

TEST(StationSnapshot, ProgressGoesToTheSlotOfItsPortOnly) {
    Fixture f;
    f.Arrive("/dev/ttyUSB0");
    f.Arrive("/dev/ttyUSB1");
    f.snapshot.Progress("/dev/ttyUSB1", 5, 10, 5);
    // Progress for an unknown port must neither throw nor create a slot.
    f.snapshot.Progress("/dev/ttyUSB7", 3, 10, 3);  // no slot's port
    EXPECT_EQ(f.Slot(0)["percent"], 0);
    EXPECT_EQ(f.Slot(1)["percent"], 50);
    EXPECT_EQ(f.Slot(1)["label"], "2");
    // A slot that no longer flashes keeps the end it had: a late progress report changes nothing.
    f.End("/dev/ttyUSB1", SlotEvent::Failed, kDeviceFailure);
    f.snapshot.Progress("/dev/ttyUSB1", 9, 10, 9);
    EXPECT_EQ(f.Slot(1)["block"], 5);
}

TEST(StationSnapshot, AnnouncedBoardsShowServiceAndHostAndScannedSerial) {
    Fixture f;
    f.snapshot.SetAnnounced("bench1-a on bench1.local", "bench1-a", "bench1.local");
    // Here the key and the port differ. The announcement before the arrival and the serial after
    // it both find the slot by the key.
    f.slots.Arrive("bench1-a on bench1.local", SlotKind::Network, "rfc2217://192.0.2.7:3001");
    f.snapshot.Update(f.slots);
    f.snapshot.SetBoardSerial("bench1-a on bench1.local", "SN-1");
    const json slot = f.Slot(0);
    EXPECT_EQ(slot["service"], "bench1-a");
    EXPECT_EQ(slot["host"], "bench1.local");
    EXPECT_EQ(slot["port"], "rfc2217://192.0.2.7:3001");
    EXPECT_EQ(slot["board_serial"], "SN-1");
}

TEST(StationSnapshot, CountersCountBoardsByTheirLastAttempt) {
    Fixture f;
    f.Arrive("/dev/ttyUSB0");
    f.Arrive("/dev/ttyUSB1");
    f.Arrive("/dev/ttyUSB2");
    f.Arrive("/dev/ttyUSB3");
    f.End("/dev/ttyUSB0", SlotEvent::Passed, kFlashed);
    // A suspect pass counts twice, under passed and under suspect.
    f.End("/dev/ttyUSB1", SlotEvent::Passed, dashboard::BoardEnd{"flashed", 0, "", true});
    f.End("/dev/ttyUSB2", SlotEvent::Failed, kDeviceFailure);
    // A held board counts nowhere: the rate of 36 comes from the other three boards, with no time
    // passed and so five minutes assumed, 3 * 12. It also shows that the rate runs on the seconds
    // clock, as the wall clock is already an hour past the start.
    f.End("/dev/ttyUSB3", SlotEvent::HeldByOther, kHeld);
    EXPECT_EQ(f.Parsed()["counters"],
              json::parse(R"({"passed":2,"failed":1,"suspect":1,"boards_per_hour":36.0,"records_waiting":0})"));
    // The failed board flashed again and passed: one board, passed.
    f.slots.Next("3");
    // Label 3 is the third board to arrive, /dev/ttyUSB2. Its pass replaces its failure: failed
    // goes from 1 to 0 and passed from 2 to 3.
    f.snapshot.Update(f.slots);
    f.End("/dev/ttyUSB2", SlotEvent::Passed, kFlashed);
    f.snapshot.SetRecordsWaiting(4);
    const json c = f.Parsed()["counters"];
    EXPECT_EQ(c["passed"], 3);
    EXPECT_EQ(c["failed"], 0);
    EXPECT_EQ(c["suspect"], 1);
    EXPECT_EQ(c["records_waiting"], 4);
}

struct RateCase {
    double ranSeconds;              // since the station started
    std::vector<double> endedAgo;   // seconds before now that boards ended
    double perHour;
};

class BoardsPerHour : public testing::TestWithParam<RateCase> {};

TEST_P(BoardsPerHour, CountsTheLastHourOrFromTheStart) {
    const RateCase& c = GetParam();
    Fixture f;
    const double start = f.seconds;
    // All boards arrive at the start, since only the times of their ends matter to the rate.
    for (std::size_t i = 0; i < c.endedAgo.size(); ++i) {
        const std::string port = "/dev/ttyUSB" + std::to_string(i);
        f.Arrive(port);
    }
    // Ends in the order they happened, each at its time.
    std::vector<std::size_t> order(c.endedAgo.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The longest ago comes first, so the clock only moves forward.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return c.endedAgo[a] > c.endedAgo[b]; });
    for (std::size_t i : order) {
        // With 60 s run and ends 30 and 10 s ago, the clock reads 1030, then 1050, and 1060 when
        // the rate is read.
        f.seconds = start + c.ranSeconds - c.endedAgo[i];
        f.End("/dev/ttyUSB" + std::to_string(i), SlotEvent::Passed, kFlashed);
    }
    f.seconds = start + c.ranSeconds;
    EXPECT_DOUBLE_EQ(f.Parsed()["counters"]["boards_per_hour"].get<double>(), c.perHour);
}

// Two boards in an assumed five minutes are 2 * 12 = 24 an hour. In the last case 7000 and 5000 s
// ago lie outside the 3600 s window, which leaves three.
INSTANTIATE_TEST_SUITE_P(
    Paces, BoardsPerHour,
    testing::Values(RateCase{60, {}, 0.0},
                    // Less than five minutes in: counted as five minutes.
                    RateCase{60, {30, 10}, 24.0},
                    // Half an hour in: 10 boards are 20 an hour.
                    RateCase{1800, {1700, 1500, 1300, 1100, 900, 700, 500, 300, 100, 1}, 20.0},
                    // Two hours in: only the last hour counts.
                    RateCase{7200, {7000, 5000, 3500, 1200, 60}, 3.0}));

records::Record MakeRecord(const char* id, const char* started, const char* ended, int status,
                           const char* outcome = "flashed") {
    records::Record r;
    r.id = id;
    r.startedUtc = At(started);
    r.endedUtc = At(ended);
    r.exitStatus = status;
    r.outcome = outcome;
    r.port = "/dev/ttyUSB0";
    return r;
}

// Of the 26 records, the list keeps r21 down to r02. The day is not cut at twenty: it leaves out
// y, which ended yesterday, and h, which was held by another station, so 24 remain.
TEST(StationSnapshot, RecordsAreTheLastTwentyNewestFirstAndTheDayIsTodaysUtc) {
    Fixture f;
    std::vector<records::Record> all;
    all.push_back(MakeRecord("y", "2027-01-02T23:59:50.000Z", "2027-01-02T23:59:59.900Z", 0));  // yesterday
    all.push_back(MakeRecord("a", "2027-01-02T23:59:55.000Z", "2027-01-03T00:00:03.200Z", 0));  // ended today
    all.push_back(MakeRecord("b", "2027-01-03T10:00:00.000Z", "2027-01-03T10:00:12.500Z", 6, "device failure"));
    all.push_back(MakeRecord("h", "2027-01-03T10:01:00.000Z", "2027-01-03T10:01:00.100Z", 0, "held by another station"));
    for (int i = 0; i < 22; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "r%02d", i);
        all.push_back(MakeRecord(id, "2027-01-03T11:00:00.000Z", "2027-01-03T11:00:08.000Z", 0));
    }
    f.snapshot.SetRecords(all);
    const json s = f.Parsed();
    ASSERT_EQ(s["records"].size(), 20u);
    EXPECT_EQ(s["records"][0]["id"], "r21");
    EXPECT_EQ(s["records"][19]["id"], "r02");
    // Each is the record's own line of JSON.
    EXPECT_EQ(s["records"][0], json::parse(records::ToJsonLine(all.back())));
    ASSERT_EQ(s["day"].size(), 24u);
    // The end decides the day, so a record that started yesterday is in. Its time runs across
    // midnight, 5 s before and 3.2 s after, and must come out as exactly 8.2, with no rounding
    // residue.
    EXPECT_EQ(s["day"][0], json::parse(R"({"ended_utc":"2027-01-03T00:00:03.200Z","seconds":8.2,"passed":true})"));
    EXPECT_EQ(s["day"][1], json::parse(R"({"ended_utc":"2027-01-03T10:00:12.500Z","seconds":12.5,"passed":false})"));
}

TEST(StationSnapshot, NamesFromOutsideStayTextAndValidUtf8) {
    Fixture f;
    // Markup must come through unchanged: the snapshot escapes for JSON only, so whoever puts
    // these names on a page has to treat them as text.
    const std::string service = "<script>alert(1)</script>\"'&";
    const std::string host = "evil\n.local";
    // The raw bytes are also the slot's key, and the calls below must match on them. Only the JSON
    // output has the bad byte replaced.
    const std::string port = std::string("/dev/tty\xff\x01USB0");
    f.snapshot.SetAnnounced(port, service, host);
    f.Arrive(port);
    f.End(port, SlotEvent::Failed, dashboard::BoardEnd{"device failure", 6, "</div><img src=x onerror=alert(1)>", false});
    // The host's line break has to leave as an escape. The parse below also rejects malformed
    // UTF-8, so it checks the whole text.
    const std::string text = f.snapshot.Json();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const json slot = json::parse(text)["slots"][0];
    EXPECT_EQ(slot["service"], service);
    EXPECT_EQ(slot["host"], host);
    EXPECT_EQ(slot["port"], "/dev/tty\xef\xbf\xbd\x01USB0");  // the byte that is not UTF-8 as U+FFFD
    EXPECT_EQ(slot["reason"], "</div><img src=x onerror=alert(1)>");
}

TEST(StationSnapshot, EveryChangeIsTold) {
    Fixture f;
    int told = 0;
    f.snapshot.OnChange([&told] { ++told; });
    f.Arrive("/dev/ttyUSB0");
    f.snapshot.Progress("/dev/ttyUSB0", 1, 4, 1);
    f.snapshot.Ended("/dev/ttyUSB0", kFlashed);
    // Told although the list was empty before: the callback follows the call, not a comparison of
    // contents.
    f.snapshot.SetRecords({});
    f.snapshot.SetBoardSerial("/dev/ttyUSB0", "SN");
    f.snapshot.SetRecordsWaiting(1);
    // One for each of the six calls above, Arrive counting once through its update. The count is
    // read straight away, so the callback has to run before each call returns.
    EXPECT_EQ(told, 6);
}

}  // namespace
