// The station's slots over a run: boards are counted by board, not by announcement or attempt;
// a reflash is the same board; the operator's labels and "all".
#include "slots.h"

#include <gtest/gtest.h>

namespace {

using station::SlotAction;
using station::SlotEvent;
using station::SlotKind;
using station::Slots;
using station::SlotState;

TEST(Slots, LabelsRunFromOneToNineThenAToZThenNumbers) {
    EXPECT_EQ(Slots::LabelFor(0), "1");
    EXPECT_EQ(Slots::LabelFor(8), "9");
    EXPECT_EQ(Slots::LabelFor(9), "a");
    EXPECT_EQ(Slots::LabelFor(34), "z");
    EXPECT_EQ(Slots::LabelFor(35), "36");
}

// An announcement withdrawn and back after its board passed, or refreshed, is the same board:
// nothing starts and the count stays; a second service is a second board.
TEST(Slots, AnAnnouncementBackAgainIsNoNewBoard) {
    Slots slots;
    EXPECT_EQ(slots.Announce("bench1-a on localhost", "rfc2217://127.0.0.3:4001").action, SlotAction::StartNewBoard);
    slots.Ended("bench1-a on localhost", SlotEvent::Passed, 0);
    EXPECT_EQ(slots.Vanish("bench1-a on localhost").action, SlotAction::None);
    EXPECT_EQ(slots.Announce("bench1-a on localhost", "rfc2217://127.0.0.9:4001").action, SlotAction::None);
    EXPECT_EQ(slots.Announce("bench1-a on localhost", "rfc2217://127.0.0.9:4001").action, SlotAction::None);
    EXPECT_EQ(slots.Find("bench1-a on localhost")->port, "rfc2217://127.0.0.9:4001");  // where it is now
    EXPECT_EQ(slots.Announce("bench1-b on localhost", "rfc2217://127.0.0.3:4002").action, SlotAction::StartNewBoard);
    EXPECT_EQ(slots.Boards().size(), 2u);
    EXPECT_EQ(slots.BoardsEnded(), 1);
}

// A failed board started again by the operator is the same board, with two attempts; the next
// board on a passed slot is a new one. A slot that flashes refuses; an unknown label is no slot.
TEST(Slots, TheOperatorsNextReflashesAFailedBoardAndStartsTheNextOnAPassedOne) {
    Slots slots;
    slots.Arrive("/dev/jig1", SlotKind::Local, "/dev/jig1");
    slots.Arrive("/dev/jig2", SlotKind::Local, "/dev/jig2");
    EXPECT_EQ(slots.Next("1").front().action, SlotAction::Refuse);  // still flashing
    slots.Ended("/dev/jig1", SlotEvent::Failed, 6);
    slots.Ended("/dev/jig2", SlotEvent::Passed, 0);
    EXPECT_EQ(slots.BoardsEnded(), 2);

    const auto again = slots.Next("1");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again.front().action, SlotAction::StartAgain);
    EXPECT_EQ(again.front().slot.port, "/dev/jig1");
    EXPECT_EQ(slots.BoardsEnded(), 1);  // that board is being flashed again
    slots.Ended("/dev/jig1", SlotEvent::Passed, 0);
    EXPECT_EQ(slots.Boards()[0].attempts, 2);
    EXPECT_EQ(slots.Boards()[0].result, SlotState::Passed);
    EXPECT_EQ(slots.Boards()[0].status, 0);

    EXPECT_EQ(slots.Statuses(), (std::vector<int>{0, 0}));  // by each board's last attempt

    EXPECT_EQ(slots.Next("2").front().action, SlotAction::StartNewBoard);
    EXPECT_EQ(slots.Boards().size(), 3u);
    EXPECT_FALSE(slots.Next("7").front().known);
}

// "all" starts every slot that is done, and none that flashes or waits for its port.
TEST(Slots, AllStartsEverySlotThatIsDone) {
    Slots slots;
    for (const char* port : {"/dev/a", "/dev/b", "/dev/c", "/dev/d"}) slots.Arrive(port, SlotKind::Local, port);
    slots.Ended("/dev/a", SlotEvent::Passed, 0);
    slots.Ended("/dev/b", SlotEvent::Failed, 5);
    slots.Ended("/dev/d", SlotEvent::HeldByOther, 3);
    slots.Vanish("/dev/d");
    const auto started = slots.Next("all");
    ASSERT_EQ(started.size(), 3u);
    EXPECT_EQ(started[0].action, SlotAction::StartNewBoard);
    EXPECT_EQ(started[1].action, SlotAction::StartAgain);
    EXPECT_EQ(started[2].action, SlotAction::Refuse);  // /dev/d is gone
    EXPECT_EQ(slots.Find("/dev/c")->state, SlotState::Flashing);
    EXPECT_EQ(slots.Boards().size(), 5u);  // a, b, c, d, and the next on a
    // The first board on a passed; the others flash again or wait, d was held: no failure.
    EXPECT_EQ(slots.Statuses(), (std::vector<int>{0}));
    slots.Ended("/dev/b", SlotEvent::Failed, 8);
    EXPECT_EQ(slots.Statuses(), (std::vector<int>{0, 8}));
}

// A local port that appears again after its board passed is the next board, on the same slot
// and label.
TEST(Slots, ALocalPortBackAgainIsTheNextBoard) {
    Slots slots;
    slots.Arrive("/dev/ttyUSB0", SlotKind::Local, "/dev/ttyUSB0");
    slots.Ended("/dev/ttyUSB0", SlotEvent::Passed, 0);
    slots.Vanish("/dev/ttyUSB0");
    const station::Command back = slots.Arrive("/dev/ttyUSB0", SlotKind::Local, "/dev/ttyUSB0");
    EXPECT_EQ(back.action, SlotAction::StartNewBoard);
    EXPECT_EQ(back.slot.label, "1");
    EXPECT_EQ(slots.All().size(), 1u);
    EXPECT_EQ(slots.Boards().size(), 2u);
}

}  // namespace
