#include "slots.h"

#include <algorithm>

namespace station {

std::string Slots::LabelFor(std::size_t index) {
    if (index < 9) return std::string(1, static_cast<char>('1' + index));
    if (index < 9 + 26) return std::string(1, static_cast<char>('a' + (index - 9)));
    return std::to_string(index + 1);
}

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
    slot.label = LabelFor(slots_.size());
    slot.kind = kind;
    slot.port = port;
    slots_.push_back(slot);
    return slots_.back();
}

Command Slots::Apply(Slot& slot, SlotEvent event) {
    const SlotDecision d = Decide(slot.state, event, slot.present);
    slot.state = d.state;
    if (d.action == SlotAction::StartNewBoard) {
        boards_.push_back(BoardRecord{slot.key, slot.port, 1});
        slot.board = static_cast<int>(boards_.size()) - 1;
    } else if (d.action == SlotAction::StartAgain) {
        BoardRecord& b = boards_[static_cast<std::size_t>(slot.board)];
        b.port = slot.port;
        ++b.attempts;
        b.ended = false;
    }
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
    if (!slot) return {};
    slot->present = false;
    return Apply(*slot, SlotEvent::Vanished);
}

std::vector<Command> Slots::Next(const std::string& line) {
    std::vector<Command> out;
    if (line == "all") {
        for (Slot& s : slots_) {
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

void Slots::Ended(const std::string& key, SlotEvent how, int status) {
    Slot* slot = FindMutable(key);
    if (!slot || slot->state != SlotState::Flashing || slot->board < 0) return;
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
