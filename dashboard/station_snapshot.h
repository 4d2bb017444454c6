// The station as its dashboard shows it, free of any toolkit and of HTTP: its slots with each
// running board's progress and each board's end, the run's counters and boards per hour, the
// last records and the day's boards from the records store; and all of it as one JSON object
// (the snapshot). The station's loop and its boards' threads update it; the dashboard's server
// reads it. Every call may come from any thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "record.h"
#include "slots.h"
#include "transfer_estimate.h"

namespace dashboard {

// What the snapshot names as its schema ("schema"); changes only when a field is lost or
// changes its meaning.
inline constexpr const char* SNAPSHOT_SCHEMA = "brenvik-dashboard/1";
// How many of the store's records the snapshot carries, the newest.
inline constexpr std::size_t LAST_RECORDS = 20;

struct StationInfo {
    std::string machine;
    std::string version;
    std::string mode;  // "watch", "watch-network" or "ports"
    std::chrono::system_clock::time_point startedUtc{};
    bool canAct = true;  // the station takes the operator's lines
};

// How a board's last attempt ended, as its tile shows it.
struct BoardEnd {
    std::string outcome;  // the outcome's code ("flashed", "device failure", ...)
    int exitStatus = 0;
    std::string reason;   // why it failed, in the user's words; empty for a success
    bool suspect = false; // flashed on a line that damaged data
};

// One board of the day, for the page's chart.
struct DayBoard {
    std::chrono::system_clock::time_point endedUtc{};
    double seconds = 0;
    bool passed = false;
};

// The boards of the UTC day of `now` among `all` (a store's records): each record that ended
// that day, in the order given, leaving out those whose port another station held.
std::vector<DayBoard> BoardsOfDay(const std::vector<records::Record>& all, std::chrono::system_clock::time_point now);

class StationSnapshot {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;
    // Monotonic seconds, for the progress's time left and the boards per hour.
    using Seconds = std::function<double()>;

    explicit StationSnapshot(StationInfo info, WallClock wall = {}, Seconds seconds = {});

    // Runs after every change, on the thread that made it; it must not block (the dashboard's
    // server only notes that there is something new).
    void OnChange(std::function<void()> listener);

    // An announced board's service and host, by its slot's key.
    void SetAnnounced(const std::string& key, const std::string& service, const std::string& host);
    // The station's slots as they are now. A slot that starts flashing (again) begins with no
    // progress and no end.
    void Update(const station::Slots& slots);
    // The board on `port` sent block `block` of `blocks`, `sent` different blocks so far.
    void Progress(const std::string& port, int block, int blocks, int sent);
    // The upgrade on the slot `key` ended; Update with the slot's new state follows.
    void Ended(const std::string& key, const BoardEnd& end);
    // The serial of the board on slot `key`, as scanned or typed.
    void SetBoardSerial(const std::string& key, const std::string& serial);
    // The store's records, oldest start first: the last ones and the day's boards are taken
    // from them.
    void SetRecords(const std::vector<records::Record>& all);
    // Records kept locally that the line's database has yet to get.
    void SetRecordsWaiting(int count);

    // The snapshot: one line of JSON, valid UTF-8 whatever the bytes of the names in it.
    std::string Json() const;

private:
    struct SlotExtra {
        std::string service;
        std::string host;
        std::string boardSerial;
        int block = 0;
        int blocks = 0;
        int sent = 0;
        upgrade::TransferEstimate estimate;
        std::optional<BoardEnd> end;
        int seenBoard = -1;     // the board and attempt whose progress this is
        int seenAttempts = 0;
    };
    void Changed();

    // What the snapshot is made of: copied out under the lock, and made into JSON outside it,
    // so that a board's thread never waits for the JSON to be written.
    struct State {
        std::vector<station::Slot> slots;
        std::vector<station::BoardRecord> boards;
        std::map<std::string, SlotExtra> extra;  // by slot key
        std::map<int, bool> suspectBoards;       // by board index: its last attempt flashed on a damaged line
        std::deque<double> endedAt;              // when boards ended, the last hour's
        std::vector<records::Record> lastRecords;
        std::vector<DayBoard> day;
        int recordsWaiting = 0;
    };

    StationInfo info_;
    WallClock wall_;
    Seconds seconds_;
    double startedSeconds_ = 0;
    mutable std::mutex lock_;
    std::function<void()> listener_;
    State state_;
};

}  // namespace dashboard
