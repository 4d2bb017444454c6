// A station's slots and the boards they flashed, free of any I/O: the table of slot_table.h
// applied to each event, labels for the operator, and the boards with their attempts, which
// the station's counts and its status are made of.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "slot_table.h"

namespace station {

enum class SlotKind {
    Local,    // a device of this machine, by its path
    Network,  // a board announced on the network, by service and host
};

// One board a slot had: put on it by an arrival, or by the operator's next on a passed slot;
// flashed once or more (a failed or held slot started again is this board again).
struct BoardRecord {
    std::string slot;  // the slot's key
    std::string port;  // the port of its last attempt
    int attempts = 0;
    bool ended = false;                      // its last attempt has ended
    SlotState result = SlotState::Flashing;  // once ended: Passed, Failed or Held
    int status = 0;                          // the last attempt's exit status
    std::string serial{};  // the board's serial, as the operator typed or scanned it (empty: none)
};

struct Slot {
    std::string key;    // the port's path, or "service on host" for an announced board
    std::string label;  // what the operator types for it
    SlotKind kind = SlotKind::Local;
    std::string port;   // the port it opens (an announced board's address may change)
    SlotState state = SlotState::Waiting;
    bool present = false;
    int board = -1;  // in Boards(): the board on it now; -1 before the first
    // A serial typed for the slot while its port was not there: the next board that arrives
    // on it gets it.
    std::string keptSerial;
};

// The longest board serial taken, in bytes of UTF-8: a serial number, a barcode's or a data
// matrix code's text has room in it many times over, and a record stays small.
inline constexpr std::size_t MAX_BOARD_SERIAL_BYTES = 64;

enum class SerialCheck {
    Ok,
    NotUtf8,  // a byte that is not part of valid UTF-8
    TooLong,  // more than MAX_BOARD_SERIAL_BYTES
};

// Whether `serial` can go into the records as it is: valid UTF-8 and not too long.
SerialCheck CheckBoardSerial(std::string_view serial);

// The operator's line: a slot's label (or "all"), then, after blanks, a board's serial (the
// rest of the line) or nothing.
struct OperatorLine {
    std::string label;
    std::string serial;
};
OperatorLine SplitOperatorLine(const std::string& line);

// What the station is to do after an event: start an upgrade on the slot (StartNewBoard,
// StartAgain), tell the operator it cannot (Refuse), or nothing. The slot as it is now.
struct Command {
    SlotAction action = SlotAction::None;
    bool known = false;  // false: no such slot (an unknown label)
    Slot slot;
};

class Slots {
public:
    // A local port appeared, or a port named at the start is there to be flashed: a board
    // arrived. A slot is made for a key not seen before.
    Command Arrive(const std::string& key, SlotKind kind, const std::string& port);
    // A network service is announced: the first time in the run a board arrives; after that
    // only its port is noted (it may have moved to another address).
    Command Announce(const std::string& key, const std::string& port);
    Command Vanish(const std::string& key);
    // The operator's line: a slot's label, or "all" for every slot that is done.
    std::vector<Command> Next(const std::string& line);
    // A slot's label and the serial of the board on it (checked with CheckBoardSerial): the
    // same as Next(label), and the board that starts gets the serial. A serial other than the
    // one of the slot's last board is another board, even on a failed slot; where the port is
    // not there, the serial is kept for the slot's next board (KeepSerial; typed again, the
    // later one is kept); while the slot flashes, refused. One label, never "all".
    Command Next(const std::string& label, const std::string& serial);
    // The slot's upgrade ended (`how`: Passed, Failed or HeldByOther) with `status`.
    void Ended(const std::string& key, SlotEvent how, int status);

    const Slot* Find(const std::string& key) const;
    const std::vector<Slot>& All() const { return slots_; }
    const std::vector<BoardRecord>& Boards() const { return boards_; }
    // Boards whose last attempt has ended.
    int BoardsEnded() const;
    // The exit status of each board's last attempt, in the order the boards came, leaving out
    // those another client held (no failure of this station): what the run's status is made of.
    std::vector<int> Statuses() const;
    bool AnyFlashing() const;

    // The label of the slot made `index`-th (from 0): 1 .. 9, then a .. z, then 36, 37, ...
    static std::string LabelFor(std::size_t index);

private:
    Slot* FindMutable(const std::string& key);
    Slot& Make(const std::string& key, SlotKind kind, const std::string& port);
    Command Apply(Slot& slot, SlotEvent event, const std::string& serial = {});

    std::vector<Slot> slots_;
    std::vector<BoardRecord> boards_;
};

}  // namespace station
