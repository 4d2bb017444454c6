// The station's dashboard (--dashboard): the station's state kept as its snapshot, served by
// the dashboard's server, and the page's actions handed to the station's loop as its input
// lines. RunBoards tells it what happens (slots, progress, ends) and knows nothing of HTTP.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "board_report.h"
#include "dashboard_server.h"
#include "event_loop.h"
#include "record_store.h"
#include "station_snapshot.h"

namespace cli {

class StationDashboard : public dashboard::StationLink {
public:
    // The station's line handler: runs on `loop` and returns the refusal it told the operator,
    // empty when it did what the line asked.
    using LineHandler = std::function<std::string(const std::string& line)>;

    StationDashboard(dashboard::StationInfo info, dashboard::ServerSettings settings, records::StoreSettings store,
                     serial::EventLoop& loop, LineHandler onLine);
    ~StationDashboard() override;  // the server stops first
    StationDashboard(const StationDashboard&) = delete;
    StationDashboard& operator=(const StationDashboard&) = delete;

    // Listens; false with why in `error`.
    bool Start(std::string& error);
    std::string PageAddress() const { return server_.PageAddress(); }

    // The station's events (its loop), and each board's progress (the board's thread).
    void SlotsChanged(const station::Slots& slots) { snapshot_.Update(slots); }
    void Announced(const std::string& key, const std::string& service, const std::string& host) {
        if (!service.empty()) snapshot_.SetAnnounced(key, service, host);
    }
    void Progress(const std::string& port, int block, int blocks, int sent) {
        snapshot_.Progress(port, block, blocks, sent);
    }
    // The board that starts on slot `key` has the serial `serial` (scanned, or --board-serial).
    void BoardSerial(const std::string& key, const std::string& serial) { snapshot_.SetBoardSerial(key, serial); }
    // Records that wait for the line's database.
    void RecordsWaiting(std::size_t count) { snapshot_.SetRecordsWaiting(static_cast<int>(count)); }
    // A board on slot `key` ended with `result`; `slots` has it ended already.
    void Ended(const std::string& key, const BoardResult& result, const station::Slots& slots);

    // dashboard::StationLink: on the server's thread.
    std::string SnapshotJson() override { return snapshot_.Json(); }
    void Act(const std::string& line, Reply reply) override;

private:
    void ReadRecordsLoop();

    dashboard::StationSnapshot snapshot_;
    dashboard::Server server_;
    records::StoreSettings store_;
    serial::EventLoop& loop_;
    LineHandler onLine_;
    bool canAct_;
    // The records store is read on a thread of its own: at the start, after each board's end,
    // and now and then for what other stations of a line wrote.
    std::mutex recordsLock_;
    std::condition_variable recordsWake_;
    bool recordsDue_ = true;
    bool stopping_ = false;
    std::thread recordsThread_;
};

// The snapshot's words for how a board ended: its outcome's code and status, and the reason
// the error stream gave (the device's report with its failure code, or the outcome).
dashboard::BoardEnd BoardEndOf(const BoardResult& result);

}  // namespace cli
