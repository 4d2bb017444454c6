// The slot table, every state against every event: what starts a slot (an arrival, the
// operator's next), what never does (a re-announcement, a port that vanishes, an upgrade's end),
// and what the operator is refused.
#include "slot_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using station::Decide;
using station::SlotAction;
using station::SlotEvent;
using station::SlotState;

constexpr SlotState W = SlotState::Waiting, F = SlotState::Flashing, P = SlotState::Passed, X = SlotState::Failed,
                    H = SlotState::Held;
constexpr SlotAction None = SlotAction::None, New = SlotAction::StartNewBoard, Again = SlotAction::StartAgain,
                     Refuse = SlotAction::Refuse, Keep = SlotAction::KeepSerial;

struct Row {
    SlotState state;
    SlotEvent event;
    bool present;
    SlotState next;
    SlotAction action;
};

const char* Name(SlotEvent e) {
    switch (e) {
        case SlotEvent::Arrived: return "arrived";
        case SlotEvent::Announced: return "announced";
        case SlotEvent::Vanished: return "vanished";
        case SlotEvent::Next: return "next";
        case SlotEvent::NextWithSerial: return "next with serial";
        case SlotEvent::NextOtherBoard: return "next with another board's serial";
        case SlotEvent::Passed: return "passed";
        case SlotEvent::Failed: return "failed";
        case SlotEvent::HeldByOther: return "held";
    }
    return "?";
}

const Row kTable[] = {
    // A board arrives: a new one, whatever the last one did; while one flashes, nothing.
    {W, SlotEvent::Arrived, true, F, New},
    {P, SlotEvent::Arrived, true, F, New},
    {X, SlotEvent::Arrived, true, F, New},
    {H, SlotEvent::Arrived, true, F, New},
    {F, SlotEvent::Arrived, true, F, None},
    // Announced again, or gone: the slot keeps what it has, in every state.
    {W, SlotEvent::Announced, true, W, None},
    {F, SlotEvent::Announced, true, F, None},
    {P, SlotEvent::Announced, true, P, None},
    {X, SlotEvent::Announced, true, X, None},
    {H, SlotEvent::Announced, true, H, None},
    {W, SlotEvent::Vanished, false, W, None},
    {F, SlotEvent::Vanished, false, F, None},
    {P, SlotEvent::Vanished, false, P, None},
    {X, SlotEvent::Vanished, false, X, None},
    {H, SlotEvent::Vanished, false, H, None},
    // The operator: the next board on a passed or waiting slot, this board again on a failed
    // or held one; refused while one flashes or the port is not there.
    {W, SlotEvent::Next, true, F, New},
    {P, SlotEvent::Next, true, F, New},
    {X, SlotEvent::Next, true, F, Again},
    {H, SlotEvent::Next, true, F, Again},
    {F, SlotEvent::Next, true, F, Refuse},
    {P, SlotEvent::Next, false, P, Refuse},
    {X, SlotEvent::Next, false, X, Refuse},
    {W, SlotEvent::Next, false, W, Refuse},
    // The operator's next with a board's serial: as next where a board can start; while one
    // flashes refused (the serial could be meant for either board); where the port is not
    // there, kept for the board that arrives on it.
    {W, SlotEvent::NextWithSerial, true, F, New},
    {P, SlotEvent::NextWithSerial, true, F, New},
    {X, SlotEvent::NextWithSerial, true, F, Again},
    {H, SlotEvent::NextWithSerial, true, F, Again},
    {F, SlotEvent::NextWithSerial, true, F, Refuse},
    {F, SlotEvent::NextWithSerial, false, F, Refuse},
    {W, SlotEvent::NextWithSerial, false, W, Keep},
    {P, SlotEvent::NextWithSerial, false, P, Keep},
    {X, SlotEvent::NextWithSerial, false, X, Keep},
    {H, SlotEvent::NextWithSerial, false, H, Keep},
    // Another board's serial: a new board even on a failed or held slot.
    {P, SlotEvent::NextOtherBoard, true, F, New},
    {X, SlotEvent::NextOtherBoard, true, F, New},
    {H, SlotEvent::NextOtherBoard, true, F, New},
    {F, SlotEvent::NextOtherBoard, true, F, Refuse},
    {X, SlotEvent::NextOtherBoard, false, X, Keep},
    // An upgrade's end settles the slot; a failure starts nothing by itself.
    {F, SlotEvent::Passed, true, P, None},
    {F, SlotEvent::Failed, true, X, None},
    {F, SlotEvent::HeldByOther, true, H, None},
    {F, SlotEvent::Failed, false, X, None},
    // An end for a slot that is not flashing (a stale report) changes nothing.
    {P, SlotEvent::Failed, true, P, None},
    {X, SlotEvent::Passed, true, X, None},
    {W, SlotEvent::Passed, true, W, None},
};

TEST(SlotTable, EveryStateAgainstEveryEvent) {
    for (const Row& r : kTable) {
        SCOPED_TRACE(std::string(station::StateName(r.state)) + " + " + Name(r.event) + (r.present ? "" : " (absent)"));
        const station::SlotDecision d = Decide(r.state, r.event, r.present);
        EXPECT_EQ(d.state, r.next);
        EXPECT_EQ(d.action, r.action);
    }
}

// Whatever happens to a port — announced again, gone and back, any number of times — a slot
// that is done is never started but by an arrival or the operator.
TEST(SlotTable, OnlyAnArrivalOrTheOperatorStartsASlotThatIsDone) {
    for (SlotState done : {P, X, H}) {
        for (SlotEvent e : {SlotEvent::Announced, SlotEvent::Vanished, SlotEvent::Passed, SlotEvent::Failed,
                            SlotEvent::HeldByOther}) {
            for (bool present : {true, false}) {
                SCOPED_TRACE(std::string(station::StateName(done)) + " + " + Name(e));
                EXPECT_EQ(Decide(done, e, present).action, None);
            }
        }
    }
}

}  // namespace
