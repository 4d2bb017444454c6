// A station's rule for one port it serves, free of any I/O: every port is a slot that waits
// for a board, flashes it, is done with it (passed, failed, or held by another client of the
// port's server) and waits for the next. One table of slot state x event -> (state, action)
// decides for every station mode: ports that appear (--watch), boards announced on the network
// (--watch-network) and ports named on the command line.
//
// A board arrives when a local port appears, when a network service is announced for the first
// time in the run, or when the operator says the next board is on the slot. Nothing else starts
// a slot: not a re-announcement, a daemon that restarts, a refreshed record, a reconnect after
// a partition, nor the end of a failed upgrade.
#pragma once

namespace station {

enum class SlotState {
    Waiting,   // no board yet
    Flashing,  // one upgrade runs
    Passed,    // the board's last attempt flashed it
    Failed,    // the board's last attempt failed
    Held,      // another client of the port's server held the port: not flashed, no failure
};

enum class SlotEvent {
    Arrived,      // a local port appeared, or a network service was announced for the first time
    Announced,    // a network service announced again (withdrawn and back, a daemon restarted, ...)
    Vanished,     // the port went away (unplugged, an announcement withdrawn)
    Next,         // the operator: the next board is on the slot (a failed or held one: this one again)
    // The operator's next with a board's serial (a scanner typing it after the slot's label):
    // as Next, and where no board can start now because the port is not there, the serial
    // is kept for the board that arrives on the slot next.
    NextWithSerial,
    // ... with a serial other than the one of the slot's last board: another board is on the
    // slot, even where the last one failed.
    NextOtherBoard,
    Passed,       // the upgrade ended: flashed
    Failed,       // the upgrade ended: not flashed
    HeldByOther,  // the upgrade ended before it began: another client holds the port
};

enum class SlotAction {
    None,
    StartNewBoard,  // start an upgrade for a board the slot has not had
    StartAgain,     // start an upgrade for the slot's board once more (a reflash, a try after held)
    Refuse,         // the operator's next cannot be done now (flashing, or the port is not there)
    KeepSerial,     // the serial goes to the board that arrives on the slot next
};

struct SlotDecision {
    SlotState state;
    SlotAction action;
};

// What `event` does to a slot in `state`; `present`: its port is there now (a local device
// exists, a network service is announced).
SlotDecision Decide(SlotState state, SlotEvent event, bool present);

// A word for the live line and the JSON records: "waiting", "flashing", "passed", "failed",
// "held by another station".
const char* StateName(SlotState state);

}  // namespace station
