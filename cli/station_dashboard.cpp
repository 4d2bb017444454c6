/*
 * Joins the station's loop, the dashboard's server and a thread that reads the records store.
 * Events update the snapshot, whose change callback tells the server; operator lines from the page
 * travel the other way, posted to the loop and answered through a reply. recordsLock_ guards just
 * the two flags that wake or end the reading thread.
 */
#include "station_dashboard.h"

#include <chrono>

#include "exit_status.h"
#include "i18n.h"

namespace cli {

namespace {
// Other stations of a line write to its database too: their records are read this often.
constexpr std::chrono::seconds RECORDS_REREAD{15};
}  // namespace

dashboard::BoardEnd BoardEndOf(const BoardResult& r) {
    dashboard::BoardEnd end;
    end.outcome = r.outcome;
    end.exitStatus = r.status;
    end.suspect = r.LineSuspect();
    // A flashed, suspect or held board gets no reason; the others get the result's own, or one
    // built from outcome and status.
    if (r.status != EXIT_FLASHED && r.status != EXIT_SUSPECT_LINE && r.outcome != HELD_OUTCOME) {
        end.reason = r.reason.empty() ? i18n::Fill(_("FAILED: {0} (exit status {1})"),
                                                   {OutcomeText(r.outcome), std::to_string(r.status)})
                                      : r.reason;
        if (r.deviceCode != 0) end.reason += i18n::Fill(_(" (device failure code {0})"), {std::to_string(r.deviceCode)});
    }
    return end;
}

StationDashboard::StationDashboard(dashboard::StationInfo info, dashboard::ServerSettings settings,
                                   records::StoreSettings store, serial::EventLoop& loop, LineHandler onLine)
    : snapshot_(info), server_(std::move(settings), *this), store_(std::move(store)), loop_(loop),
      onLine_(std::move(onLine)), canAct_(info.canAct) {
    snapshot_.OnChange([this] { server_.Changed(); });
}

StationDashboard::~StationDashboard() {
    server_.Stop();
    {
        std::lock_guard<std::mutex> g(recordsLock_);
        // Set under the lock, so the reading thread cannot miss it between testing its condition
        // and going to sleep.
        stopping_ = true;
    }
    recordsWake_.notify_all();
    // Not joinable when Start was never called or the server failed to start.
    if (recordsThread_.joinable()) recordsThread_.join();
}

bool StationDashboard::Start(std::string& error) {
    if (!server_.Start(error)) return false;
    recordsThread_ = std::thread([this] { ReadRecordsLoop(); });
    return true;
}

void StationDashboard::Ended(const std::string& key, const BoardResult& result, const station::Slots& slots) {
    snapshot_.Ended(key, BoardEndOf(result));
    snapshot_.Update(slots);
    {
        std::lock_guard<std::mutex> g(recordsLock_);
        recordsDue_ = true;
    }
    recordsWake_.notify_all();
}

void StationDashboard::Act(const std::string& line, Reply reply) {
    if (!canAct_) {
        reply(false, _("this run takes no operator's lines: it flashes the ports it was given and ends"));
        return;
    }
    // Handled on the station's loop, as a line typed there is.
    loop_.post([this, line, reply] {
        const std::string refusal = onLine_(line);
        reply(refusal.empty(), refusal.empty() ? i18n::Fill(_("done: {0}"), {line}) : refusal);
    });
}

void StationDashboard::ReadRecordsLoop() {
    std::unique_lock<std::mutex> lock(recordsLock_);
    while (!stopping_) {
        recordsWake_.wait_for(lock, RECORDS_REREAD, [this] { return stopping_ || recordsDue_; });
        if (stopping_) break;
        // Cleared before reading: a board that ends during the read sets it again and causes
        // another pass.
        recordsDue_ = false;
        // The read may be slow; holding the lock would block Ended, and with it the station's
        // loop.
        lock.unlock();
        std::vector<records::Record> all;
        std::string error;
        // A store that is not there yet (no upgrade written) shows no records.
        if (records::ReadRecords(store_, all, error)) snapshot_.SetRecords(all);
        lock.lock();
    }
}

}  // namespace cli
