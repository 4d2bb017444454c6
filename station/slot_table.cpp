#include "slot_table.h"

namespace station {

SlotDecision Decide(SlotState state, SlotEvent event, bool present) {
    switch (event) {
        case SlotEvent::Arrived:
            // A port that appears is a board put on it; while one is flashing it is that board's
            // port again (another name of it, a reconnect), which the running upgrade decides.
            if (state == SlotState::Flashing) return {state, SlotAction::None};
            return {SlotState::Flashing, SlotAction::StartNewBoard};
        case SlotEvent::Announced:
        case SlotEvent::Vanished:
            // The board stays what it was: its port may come back, and only an arrival or the
            // operator brings another board.
            return {state, SlotAction::None};
        case SlotEvent::Next:
            if (state == SlotState::Flashing || !present) return {state, SlotAction::Refuse};
            if (state == SlotState::Failed || state == SlotState::Held) return {SlotState::Flashing, SlotAction::StartAgain};
            return {SlotState::Flashing, SlotAction::StartNewBoard};
        case SlotEvent::NextWithSerial:
        case SlotEvent::NextOtherBoard:
            // While a board flashes, a serial typed for the slot could be meant for it or for
            // the next one: refused rather than put on a board it may not belong to.
            if (state == SlotState::Flashing) return {state, SlotAction::Refuse};
            // The board is to be plugged in yet (a port that appears when it is).
            if (!present) return {state, SlotAction::KeepSerial};
            if (event == SlotEvent::NextWithSerial && (state == SlotState::Failed || state == SlotState::Held))
                return {SlotState::Flashing, SlotAction::StartAgain};
            return {SlotState::Flashing, SlotAction::StartNewBoard};
        case SlotEvent::Passed:
        case SlotEvent::Failed:
        case SlotEvent::HeldByOther:
            if (state != SlotState::Flashing) return {state, SlotAction::None};
            if (event == SlotEvent::Passed) return {SlotState::Passed, SlotAction::None};
            if (event == SlotEvent::Failed) return {SlotState::Failed, SlotAction::None};
            return {SlotState::Held, SlotAction::None};
    }
    return {state, SlotAction::None};
}

const char* StateName(SlotState state) {
    switch (state) {
        case SlotState::Waiting: return "waiting";
        case SlotState::Flashing: return "flashing";
        case SlotState::Passed: return "passed";
        case SlotState::Failed: return "failed";
        case SlotState::Held: return "held by another station";
    }
    return "waiting";
}

}  // namespace station
