/*
 * Gathers what the station's loop and board threads report into one State under a lock, and turns
 * a copy of it into a JSON line on demand. Each setter changes State inside an inner scope, lets
 * the lock go and then calls Changed, which runs the listener. Update brings the slots and boards;
 * Progress and Ended find their slot in what the last Update brought, so their effect depends on
 * that order. Details that the slots do not carry are kept per slot key and outlive each Update.
 */
#include "station_snapshot.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "record_json.h"

namespace dashboard {
namespace {

using JsonValue = nlohmann::json;

// The boards per hour count the boards that ended in the last hour; a station that has run
// for less than that counts from its start, as if it had run at least this long (a first board
// after a minute is no pace of 60 an hour yet).
constexpr double RATE_WINDOW_SECONDS = 3600.0;
constexpr double RATE_MIN_SECONDS = 300.0;

// The outcome of a board whose port another station held (no board flashed here).
constexpr const char* HELD_OUTCOME = "held by another station";

// Days since the epoch, rounded down also before it: plain division truncates toward zero and
// would put -1 ms in day 0, while (-1 - 86399999) / 86400000 gives -1.
std::int64_t UtcDay(std::chrono::system_clock::time_point when) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    return ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
}

JsonValue RecordObject(const records::Record& record) {
    // The record's own spelling, the same as the store's lines and the export's.
    return JsonValue::parse(records::ToJsonLine(record), nullptr, false);
}

}  // namespace

std::vector<DayBoard> BoardsOfDay(const std::vector<records::Record>& all, std::chrono::system_clock::time_point now) {
    std::vector<DayBoard> out;
    const std::int64_t today = UtcDay(now);
    for (const records::Record& r : all) {
        // A default time point stands for an end that was never set, so such a record belongs to
        // no day.
        if (r.endedUtc == std::chrono::system_clock::time_point{} || UtcDay(r.endedUtc) != today) continue;
        if (r.outcome == HELD_OUTCOME) continue;
        DayBoard b;
        b.endedUtc = r.endedUtc;
        // An unset start, or an end before the start after a clock change, counts as 0 seconds
        // rather than a huge or negative duration.
        b.seconds = r.startedUtc == std::chrono::system_clock::time_point{}
                        ? 0.0
                        : std::max(0.0, std::chrono::duration<double>(r.endedUtc - r.startedUtc).count());
        b.passed = r.exitStatus == 0;
        out.push_back(b);
    }
    return out;
}

StationSnapshot::StationSnapshot(StationInfo info, WallClock wall, Seconds seconds)
    : info_(std::move(info)), wall_(std::move(wall)), seconds_(std::move(seconds)) {
    // An empty clock function would throw when called, so the defaults must be in place before
    // seconds_ is first called below.
    if (!wall_) wall_ = [] { return std::chrono::system_clock::now(); };
    if (!seconds_) {
        seconds_ = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    }
    // The start of the run on the same monotonic clock as endedAt; Json measures from it how long
    // the station has run.
    startedSeconds_ = seconds_();
}

// Replaces the listener set before; an empty function ends the notifications.
void StationSnapshot::OnChange(std::function<void()> listener) {
    std::lock_guard<std::mutex> g(lock_);
    listener_ = std::move(listener);
}

// The listener is copied under the lock and called outside it, so it may call Json or a setter
// without deadlock on the non-recursive mutex. For the same reason callers must have released
// lock_ before they come here.
void StationSnapshot::Changed() {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> g(lock_);
        listener = listener_;
    }
    if (listener) listener();
}

void StationSnapshot::SetAnnounced(const std::string& key, const std::string& service, const std::string& host) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Makes the entry when the key is new, so a board's service and host may be set before its
        // slot first appears in an Update.
        SlotExtra& e = state_.extra[key];
        e.service = service;
        e.host = host;
    }
    Changed();
}

void StationSnapshot::Update(const station::Slots& slots) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Slots and boards are replaced as a whole, while the entries in extra stay, also for keys
        // no longer among the slots.
        state_.slots = slots.All();
        state_.boards = slots.Boards();
        for (const station::Slot& s : state_.slots) {
            SlotExtra& e = state_.extra[s.key];
            // A slot without a board, or with an index outside the list, counts as 0 attempts.
            const int attempts = s.board >= 0 && static_cast<std::size_t>(s.board) < state_.boards.size()
                                     ? state_.boards[static_cast<std::size_t>(s.board)].attempts
                                     : 0;
            // Another board, or this one again: what was shown of the last attempt goes.
            if (s.state == station::SlotState::Flashing && (e.seenBoard != s.board || e.seenAttempts != attempts)) {
                // A retry of the same board keeps its serial; another board starts without one. A
                // new board's serial therefore has to be set after the Update that first shows it
                // flashing, or it is cleared here.
                const std::string serial = e.seenBoard == s.board ? e.boardSerial : std::string();
                e.block = e.blocks = e.sent = 0;
                e.estimate.Reset();
                e.end.reset();
                e.boardSerial = serial;
                e.seenBoard = s.board;
                e.seenAttempts = attempts;
            }
        }
    }
    Changed();
}

void StationSnapshot::Progress(const std::string& port, int block, int blocks, int sent) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Only a flashing slot takes progress, so a report that arrives after the slot has left
        // that state changes nothing and does not wake the listener.
        const auto slot = std::find_if(state_.slots.begin(), state_.slots.end(), [&](const station::Slot& s) {
            return s.port == port && s.state == station::SlotState::Flashing;
        });
        if (slot == state_.slots.end()) return;
        SlotExtra& e = state_.extra[slot->key];
        e.block = block;
        e.blocks = blocks;
        e.sent = sent;
        e.estimate.Update(sent, seconds_());
    }
    Changed();
}

// Stores the end before the slot's state changes: Json hides it while the slot is still flashing,
// and it shows once Update brings the new state.
void StationSnapshot::Ended(const std::string& key, const BoardEnd& end) {
    {
        std::lock_guard<std::mutex> g(lock_);
        SlotExtra& e = state_.extra[key];
        e.end = end;
        const auto slot = std::find_if(state_.slots.begin(), state_.slots.end(), [&](const station::Slot& s) { return s.key == key; });
        // Written at every end, so a later attempt on the same board replaces the earlier mark: a
        // suspect pass followed by a failure is no longer suspect.
        if (slot != state_.slots.end() && slot->board >= 0) state_.suspectBoards[slot->board] = end.exitStatus == 0 && end.suspect;
        const double now = seconds_();
        // Times are read and appended under the lock from a monotonic clock, so the oldest is at
        // the front, and trimming there keeps the deque to the last hour.
        if (end.outcome != HELD_OUTCOME) state_.endedAt.push_back(now);
        while (!state_.endedAt.empty() && now - state_.endedAt.front() > RATE_WINDOW_SECONDS) state_.endedAt.pop_front();
    }
    Changed();
}

void StationSnapshot::SetBoardSerial(const std::string& key, const std::string& serial) {
    {
        std::lock_guard<std::mutex> g(lock_);
        state_.extra[key].boardSerial = serial;
    }
    Changed();
}

void StationSnapshot::SetRecords(const std::vector<records::Record>& all) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // The newest records are at the end: of 25, from is 5 and records 5 to 24 are kept. With
        // 20 or fewer, all are.
        const std::size_t from = all.size() > LAST_RECORDS ? all.size() - LAST_RECORDS : 0;
        state_.lastRecords.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
        state_.day = BoardsOfDay(all, wall_());
    }
    Changed();
}

void StationSnapshot::SetRecordsWaiting(int count) {
    {
        std::lock_guard<std::mutex> g(lock_);
        state_.recordsWaiting = count;
    }
    Changed();
}

// Works on its own copy of State, so the pointers and references below stay valid while other
// threads go on changing the original.
std::string StationSnapshot::Json() const {
    State state;
    {
        std::lock_guard<std::mutex> g(lock_);
        state = state_;
    }
    const std::vector<station::Slot>& slotList = state.slots;
    const std::vector<station::BoardRecord>& boardList = state.boards;
    const std::map<std::string, SlotExtra>& extras = state.extra;
    // Read after the copy was taken, so no time in endedAt lies after it.
    const double now = seconds_();
    JsonValue out = JsonValue::object();
    out["schema"] = SNAPSHOT_SCHEMA;
    out["station"] = {{"machine", info_.machine},
                      {"version", info_.version},
                      {"started_utc", records::UtcText(info_.startedUtc)},
                      {"mode", info_.mode},
                      {"can_act", info_.canAct}};
    JsonValue slots = JsonValue::array();
    for (const station::Slot& s : slotList) {
        const auto found = extras.find(s.key);
        // Stands in for a slot that has no entry; it must live as long as the reference e, which
        // may be bound to it.
        const SlotExtra empty;
        const SlotExtra& e = found == extras.end() ? empty : found->second;
        const station::BoardRecord* board = s.board >= 0 && static_cast<std::size_t>(s.board) < boardList.size()
                                                ? &boardList[static_cast<std::size_t>(s.board)]
                                                : nullptr;
        JsonValue slot = {{"label", s.label},
                     {"port", s.port},
                     {"service", e.service},
                     {"host", e.host},
                     {"word", station::StateName(s.state)},
                     {"board_serial", e.boardSerial},
                     {"attempts", board ? board->attempts : 0}};
        switch (s.state) {
            case station::SlotState::Waiting: slot["state"] = "waiting"; break;
            case station::SlotState::Flashing: slot["state"] = "flashing"; break;
            case station::SlotState::Passed: slot["state"] = "passed"; break;
            case station::SlotState::Failed: slot["state"] = "failed"; break;
            case station::SlotState::Held: slot["state"] = "held"; break;
        }
        const bool passed = s.state == station::SlotState::Passed;
        // Rounded down, so 199 of 200 blocks show 99 and 100 appears only when all are sent. The
        // cap keeps a count above the total at 100, and a total of 0 gives 0 instead of a division
        // by zero.
        int percent = e.blocks > 0 ? static_cast<int>(std::floor(100.0 * std::min(e.sent, e.blocks) / e.blocks)) : 0;
        // A passed board shows 100 even if the last progress report fell short of the total.
        if (passed) percent = 100;
        slot["percent"] = percent;
        slot["block"] = e.block;
        slot["blocks"] = e.blocks;
        // Time left exists only for a running transfer with a known total; in other cases the
        // field is null, which the page can tell from 0 seconds.
        const auto estimate = s.state == station::SlotState::Flashing && e.blocks > 0
                                  ? e.estimate.At(e.blocks, now)
                                  : std::optional<upgrade::TransferEstimate::Estimate>();
        if (estimate)
            slot["seconds_left"] = std::round(estimate->secondsLeft * 10.0) / 10.0;
        else
            slot["seconds_left"] = nullptr;
        // The end fields are present in both branches, so a reader finds the same keys for every
        // slot.
        if (e.end && s.state != station::SlotState::Flashing) {
            slot["outcome"] = e.end->outcome;
            slot["exit_status"] = e.end->exitStatus;
            slot["reason"] = e.end->reason;
            slot["suspect"] = e.end->suspect;
        } else {
            slot["outcome"] = "";
            slot["exit_status"] = nullptr;
            slot["reason"] = "";
            slot["suspect"] = false;
        }
        slots.push_back(std::move(slot));
    }
    out["slots"] = std::move(slots);

    int passed = 0, failed = 0, suspect = 0;
    // Counts boards, not attempts: a board that is retried has one entry here. A result other than
    // Passed or Failed adds to neither counter. The index i is the same board index that Ended
    // used as the key of suspectBoards.
    for (std::size_t i = 0; i < boardList.size(); ++i) {
        const station::BoardRecord& b = boardList[i];
        if (!b.ended) continue;
        if (b.result == station::SlotState::Passed) {
            ++passed;
            const auto sb = state.suspectBoards.find(static_cast<int>(i));
            if (sb != state.suspectBoards.end() && sb->second) ++suspect;
        } else if (b.result == station::SlotState::Failed) {
            ++failed;
        }
    }
    const double ran = std::max(now - startedSeconds_, 0.0);
    // Three boards after 60 seconds are counted over 300: 3 * 3600 / 300 = 36 per hour, not 180.
    // Ten boards after 1800 seconds give 20, and from one hour on the window stays at 3600.
    const double window = std::clamp(ran, RATE_MIN_SECONDS, RATE_WINDOW_SECONDS);
    const auto inWindow = std::count_if(state.endedAt.begin(), state.endedAt.end(), [&](double t) { return now - t <= window; });
    const double perHour = static_cast<double>(inWindow) * 3600.0 / window;
    out["counters"] = {{"passed", passed},
                       {"failed", failed},
                       {"suspect", suspect},
                       {"boards_per_hour", std::round(perHour * 10.0) / 10.0},
                       {"records_waiting", state.recordsWaiting}};
    JsonValue last = JsonValue::array();
    // The list is held oldest first and written newest first.
    for (auto it = state.lastRecords.rbegin(); it != state.lastRecords.rend(); ++it) last.push_back(RecordObject(*it));
    out["records"] = std::move(last);
    JsonValue day = JsonValue::array();
    for (const DayBoard& b : state.day) {
        day.push_back({{"ended_utc", records::UtcText(b.endedUtc)},
                       {"seconds", std::round(b.seconds * 10.0) / 10.0},
                       {"passed", b.passed}});
    }
    out["day"] = std::move(day);
    // A name from outside may hold any bytes: those that are not UTF-8 become U+FFFD rather
    // than an exception or a line a browser refuses.
    return out.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

}  // namespace dashboard
