/*
 * Keeps the slots and the boards flashed on them in two growing vectors and turns each event into
 * a Command for the caller. An event looks up or makes its slot, notes port and presence, then
 * goes through Apply, which asks Decide for the new state and action and updates the board
 * records. A slot refers to its board by index into boards_, and boards are only ever appended, so
 * an index stays good. After a start, Ended closes the attempt, and the counts and statuses are
 * read from the boards.
 */
#include "slots.h"

#include <algorithm>

#include "safe_text.h"

namespace station {

SerialCheck CheckBoardSerial(std::string_view serial) {
    // Steps from one UTF-8 sequence to the next; a length of 0 ends the walk. This runs before the
    // size check, so a serial that is both malformed and too long gives NotUtf8. An empty serial
    // is Ok.
    for (std::size_t at = 0; at < serial.size();) {
        const std::size_t n = safe_text::Utf8SequenceLength(serial, at);
        if (n == 0) return SerialCheck::NotUtf8;
        at += n;
    }
    if (serial.size() > MAX_BOARD_SERIAL_BYTES) return SerialCheck::TooLong;
    return SerialCheck::Ok;
}

OperatorLine SplitOperatorLine(const std::string& line) {
    const char* blanks = " \t";
    const std::size_t end = line.find_first_of(blanks);
    if (end == std::string::npos) return {line, ""};
    const std::size_t serial = line.find_first_not_of(blanks, end);
    if (serial == std::string::npos) return {line.substr(0, end), ""};
    const std::size_t last = line.find_last_not_of(blanks);
    // Blanks inside the serial stay, those around it go: "3 \tAB 12 " has end 1, serial 3 and last
    // 7, which gives "3" and "AB 12".
    return {line.substr(0, end), line.substr(serial, last - serial + 1)};
}

std::string Slots::LabelFor(std::size_t index) {
    if (index < 9) return std::string(1, static_cast<char>('1' + index));
    if (index < 9 + 26) return std::string(1, static_cast<char>('a' + (index - 9)));
    // Index 34 is still "z"; 35 gives "36". Numbers from here on have two digits or more, so they
    // cannot equal a one-character label.
    return std::to_string(index + 1);
}

// The pointer goes into slots_, so it holds only until Make adds another slot.
Slot* Slots::FindMutable(const std::string& key) {
    for (Slot& s : slots_) {
        if (s.key == key) return &s;
    }
    return nullptr;
}

const Slot* Slots::Find(const std::string& key) const {
    for (const Slot& s : slots_) {
        if (s.key == key) return &s;
    }
    return nullptr;
}

Slot& Slots::Make(const std::string& key, SlotKind kind, const std::string& port) {
    Slot slot;
    slot.key = key;
    // Taken before the push, so the first slot gets index 0 and label "1". Slots are never
    // removed, which keeps labels unique.
    slot.label = LabelFor(slots_.size());
    slot.kind = kind;
    slot.port = port;
    slots_.push_back(slot);
    return slots_.back();
}

Command Slots::Apply(Slot& slot, SlotEvent event, const std::string& serial) {
    // Decide reads slot.present, so callers set it before they call Apply.
    const SlotDecision d = Decide(slot.state, event, slot.present);
    slot.state = d.state;
    if (d.action == SlotAction::StartNewBoard) {
        BoardRecord b;
        b.slot = slot.key;
        b.port = slot.port;
        b.attempts = 1;
        // The serial typed with the label, else the one kept for the slot's next board.
        b.serial = serial.empty() ? slot.keptSerial : serial;
        // A kept serial is used up by one board, even when a typed one took its place.
        slot.keptSerial.clear();
        boards_.push_back(b);
        slot.board = static_cast<int>(boards_.size()) - 1;
    } else if (d.action == SlotAction::StartAgain) {
        BoardRecord& b = boards_[static_cast<std::size_t>(slot.board)];
        b.port = slot.port;
        ++b.attempts;
        // Takes the board out of BoardsEnded and Statuses until this attempt ends too.
        b.ended = false;
        if (!serial.empty()) b.serial = serial;
    } else if (d.action == SlotAction::KeepSerial) {
        slot.keptSerial = serial;
    }
    // The Command carries a copy of the slot, taken after the state and board changes.
    return Command{d.action, true, slot};
}

Command Slots::Arrive(const std::string& key, SlotKind kind, const std::string& port) {
    Slot* slot = FindMutable(key);
    if (!slot) slot = &Make(key, kind, port);
    slot->port = port;
    slot->present = true;
    return Apply(*slot, SlotEvent::Arrived);
}

Command Slots::Announce(const std::string& key, const std::string& port) {
    if (Slot* slot = FindMutable(key)) {
        slot->present = true;
        if (slot->state != SlotState::Flashing) slot->port = port;  // a running upgrade keeps its connection
        return Apply(*slot, SlotEvent::Announced);
    }
    Slot& slot = Make(key, SlotKind::Network, port);
    slot.present = true;
    return Apply(slot, SlotEvent::Arrived);
}

Command Slots::Vanish(const std::string& key) {
    Slot* slot = FindMutable(key);
    // An unknown key makes no slot; the default Command has known false.
    if (!slot) return {};
    slot->present = false;
    return Apply(*slot, SlotEvent::Vanished);
}

std::vector<Command> Slots::Next(const std::string& line) {
    std::vector<Command> out;
    if (line == "all") {
        for (Slot& s : slots_) {
            // Waiting and flashing slots are passed over, so "all" may return an empty list, while
            // an unknown label returns one Command with known false.
            if (s.state == SlotState::Passed || s.state == SlotState::Failed || s.state == SlotState::Held)
                out.push_back(Apply(s, SlotEvent::Next));
        }
        return out;
    }
    for (Slot& s : slots_) {
        if (s.label == line) {
            out.push_back(Apply(s, SlotEvent::Next));
            return out;
        }
    }
    out.push_back(Command{});
    return out;
}

Command Slots::Next(const std::string& label, const std::string& serial) {
    if (serial.empty()) {
        std::vector<Command> commands = Next(label);
        return commands.empty() ? Command{} : commands.front();
    }
    // One serial belongs to one board, so it cannot go with "all".
    if (label == "all") return Command{};
    Slot* slot = nullptr;
    for (Slot& s : slots_)
        if (s.label == label) slot = &s;
    if (!slot) return Command{};
    // Another serial than the last board's is another board; the same one, or a board that had
    // none, is that board again where it failed.
    const BoardRecord* last = slot->board >= 0 ? &boards_[static_cast<std::size_t>(slot->board)] : nullptr;
    const bool other = last && !last->serial.empty() && last->serial != serial;
    return Apply(*slot, other ? SlotEvent::NextOtherBoard : SlotEvent::NextWithSerial, serial);
}

void Slots::Ended(const std::string& key, SlotEvent how, int status) {
    Slot* slot = FindMutable(key);
    // Only a running attempt can end: a late or repeated call leaves the record as it is.
    if (!slot || slot->state != SlotState::Flashing || slot->board < 0) return;
    // Must come before the record is filled in, since b.result takes the state this sets.
    Apply(*slot, how);
    BoardRecord& b = boards_[static_cast<std::size_t>(slot->board)];
    b.ended = true;
    b.result = slot->state;
    b.status = status;
}

int Slots::BoardsEnded() const {
    return static_cast<int>(std::count_if(boards_.begin(), boards_.end(), [](const BoardRecord& b) { return b.ended; }));
}

std::vector<int> Slots::Statuses() const {
    std::vector<int> out;
    for (const BoardRecord& b : boards_) {
        if (b.ended && b.result != SlotState::Held) out.push_back(b.status);
    }
    return out;
}

bool Slots::AnyFlashing() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.state == SlotState::Flashing; });
}

}  // namespace station
