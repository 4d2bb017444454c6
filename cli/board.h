// One board of a run: its own thread and event loop, serial port, controller and view, so that
// a board that is slow, silent, failing or unplugged never holds up another. What it does goes
// to the shared BoardReport; how it ended comes back as a BoardResult.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_report.h"
#include "event_loop.h"
#include "outcome_codes.h"
#include "record.h"
#include "upgrade_controller.h"

namespace cli {

class RunRecords;

// The exit status, the name and the advice for each way an upgrade can end.
using upgrade::OutcomeName;
using upgrade::StatusOf;
const char* HintFor(upgrade::Outcome outcome);
// The advice for the upgrade `controller` ended on `port`: for a reopen that failed, why the
// port would not open again (`lastOpenError`); for an early end, what the board asked for; for a
// board that went quiet behind a network port, that its server may be at fault as much as the
// board.
std::string HintFor(const upgrade::UpgradeController& controller, const std::string& port,
                    const serial::PortError& lastOpenError, serial::LossCause loss = serial::LossCause::None);

// The port's messages for the controller `*controller` (nothing while it is null) running on
// `loop`: received bytes go to the controller, and in reply-driven mode the reply is parsed from
// the loop, never inside the delivery (its handling may reopen the port, which waits for the
// monitor delivering this byte); a lost line ends the upgrade.
serial::LoopSerialOwner::MessageHandler ControllerMessages(serial::EventLoop& loop,
                                                           upgrade::UpgradeController* const& controller);

struct BoardOptions {
    std::string port;      // as the user gave it (or as the station found it)
    std::string firmware;  // the image file; every board loads it and checks it against `image`
    const std::vector<std::uint8_t>* image = nullptr;  // the bytes the run checked once, shared
    // A port that has just appeared may still be busy (ModemManager probing it) or not yet
    // ours (udev setting its group): its open is tried again for this long.
    std::chrono::milliseconds openRetry{0};
    bool paced = false;  // replies parsed only at the timer's ticks (default: as they arrive)
    bool simulated = false;  // the port is the simulated flight controller's (the log file says so)
    bool strictLine = false;  // a success on a damaged line ends with EXIT_SUSPECT_LINE
    // A board announced on the network: its service's name and host, as people know it.
    std::string service;
    std::string host;
    // The station's slot the board is on: what the operator types for it (empty: no station).
    std::string label;
    // Where the board's upgrade is recorded (none: not recorded), and what its record has from
    // the start: the run's fields, the slot, the board's serial, the attempts. The board gives
    // it its id, times, port and end.
    RunRecords* records = nullptr;
    records::Record record;
};

class Board {
public:
    Board(BoardOptions options, BoardReport& report);
    ~Board();  // Stop() and Join()
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Starts the board's thread. `onEnd` runs on that thread once the result is set.
    void Start(std::function<void()> onEnd = {});
    // Any thread: ends the upgrade as interrupted (the port is closed first); `cause` (what
    // stopped it, e.g. "Ctrl-C") goes into the log.
    void Stop(const std::string& cause = "");
    void Join();
    bool Ended() const { return ended_.load(std::memory_order_acquire); }
    // Valid once Ended().
    const BoardResult& Result() const { return result_; }
    const std::string& Port() const { return options_.port; }

private:
    void Run();

    BoardOptions options_;
    BoardReport& report_;
    std::thread thread_;
    std::function<void()> onEnd_;
    BoardResult result_;
    std::atomic<bool> ended_{false};
    std::mutex loopLock_;
    serial::EventLoop* loop_ = nullptr;  // the board's loop while it runs (loopLock_)
    bool stopRequested_ = false;          // loopLock_
    std::string stopCause_;               // loopLock_
};

}  // namespace cli
