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

// What the operator's line is made of: the label, then the serial as the rest of the line.
TEST(OperatorLine, TheLabelThenTheRestOfTheLineAsTheSerial) {
    struct Case {
        const char* line;
        const char* label;
        const char* serial;
    } const cases[] = {
        {"3", "3", ""},
        {"3 SN-0042", "3", "SN-0042"},
        {"3\t  SN-0042  ", "3", "SN-0042"},
        {"a FC 2027 \xe5\x8f\xb7", "a", "FC 2027 \xe5\x8f\xb7"},  // blanks inside are the serial's
        {"all", "all", ""},
        {"12 ", "12", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const station::OperatorLine parsed = station::SplitOperatorLine(c.line);
        EXPECT_EQ(parsed.label, c.label);
        EXPECT_EQ(parsed.serial, c.serial);
    }
}

TEST(BoardSerial, Utf8AndAtMostTheBoundInBytes) {
    using station::SerialCheck;
    const std::string bound(station::MAX_BOARD_SERIAL_BYTES, 'x');
    struct Case {
        std::string serial;
        SerialCheck check;
    } const cases[] = {
        {"SN-0042", SerialCheck::Ok},
        {"\xe9\xa3\x9e\xe6\x8e\xa7-7", SerialCheck::Ok},  // Chinese text
        {bound, SerialCheck::Ok},
        {bound + "x", SerialCheck::TooLong},
        {"SN\xff" "01", SerialCheck::NotUtf8},
        {"\xe9\xa3", SerialCheck::NotUtf8},  // a character cut short
        {std::string(63, 'x') + "\xe9\xa3\x9e", SerialCheck::TooLong},  // 66 bytes, 64 characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(station::CheckBoardSerial(c.serial), c.check);
    }
}

// A serial with the label: the board that starts has it, on that slot only; a reflash of a
// failed board with its own serial again is that board (attempts counted), another serial is
// another board.
TEST(Slots, ASerialGoesOnTheBoardThatStartsOnItsSlot) {
    Slots slots;
    slots.Arrive("/dev/jig1", SlotKind::Local, "/dev/jig1");
    slots.Arrive("/dev/jig2", SlotKind::Local, "/dev/jig2");
    slots.Ended("/dev/jig1", SlotEvent::Passed, 0);
    slots.Ended("/dev/jig2", SlotEvent::Passed, 0);

    const station::Command next = slots.Next("2", "SN-B1");
    EXPECT_EQ(next.action, SlotAction::StartNewBoard);
    EXPECT_EQ(next.slot.key, "/dev/jig2");
    ASSERT_EQ(slots.Boards().size(), 3u);
    EXPECT_EQ(slots.Boards()[2].serial, "SN-B1");
    EXPECT_EQ(slots.Boards()[2].slot, "/dev/jig2");
    EXPECT_EQ(slots.Boards()[0].serial, "");  // slot 1's board has none
    EXPECT_EQ(slots.Boards()[1].serial, "");

    // Failed, then the same serial: the same board again.
    slots.Ended("/dev/jig2", SlotEvent::Failed, 5);
    EXPECT_EQ(slots.Next("2", "SN-B1").action, SlotAction::StartAgain);
    EXPECT_EQ(slots.Boards().size(), 3u);
    EXPECT_EQ(slots.Boards()[2].attempts, 2);
    // Failed again, and the operator put another board in its place: a new board.
    slots.Ended("/dev/jig2", SlotEvent::Failed, 5);
    EXPECT_EQ(slots.Next("2", "SN-B2").action, SlotAction::StartNewBoard);
    ASSERT_EQ(slots.Boards().size(), 4u);
    EXPECT_EQ(slots.Boards()[3].serial, "SN-B2");
    EXPECT_EQ(slots.Boards()[3].attempts, 1);
    EXPECT_EQ(slots.Boards()[2].serial, "SN-B1");  // the failed board keeps its own
    // A failed board that had no serial, scanned: that board again, with the serial.
    slots.Ended("/dev/jig1", SlotEvent::Failed, 5);  // not flashing: nothing changes
    slots.Next("1");
    slots.Ended("/dev/jig1", SlotEvent::Failed, 6);
    EXPECT_EQ(slots.Next("1", "SN-A3").action, SlotAction::StartAgain);
    EXPECT_EQ(slots.Boards()[4].serial, "SN-A3");
    EXPECT_EQ(slots.Boards()[4].attempts, 2);
}

// While the slot flashes a serial is refused and kept nowhere; while its port is not there it
// waits for the board that arrives there, and that board only; "all" takes no serial.
TEST(Slots, ASerialWhileFlashingIsRefusedAndOneForAnAbsentPortWaitsForItsBoard) {
    Slots slots;
    slots.Arrive("/dev/ttyUSB0", SlotKind::Local, "/dev/ttyUSB0");
    slots.Arrive("/dev/ttyUSB1", SlotKind::Local, "/dev/ttyUSB1");
    EXPECT_EQ(slots.Next("1", "SN-1").action, SlotAction::Refuse);
    slots.Ended("/dev/ttyUSB0", SlotEvent::Passed, 0);
    slots.Vanish("/dev/ttyUSB0");
    // Another board arriving elsewhere does not take a serial that nobody typed for it.
    EXPECT_EQ(slots.Boards()[0].serial, "");

    EXPECT_EQ(slots.Next("1", "SN-2").action, SlotAction::KeepSerial);
    EXPECT_EQ(slots.Next("1", "SN-3").action, SlotAction::KeepSerial);  // typed again: the later one
    slots.Ended("/dev/ttyUSB1", SlotEvent::Passed, 0);
    slots.Vanish("/dev/ttyUSB1");
    EXPECT_EQ(slots.Arrive("/dev/ttyUSB1", SlotKind::Local, "/dev/ttyUSB1").action, SlotAction::StartNewBoard);
    EXPECT_EQ(slots.Boards().back().serial, "");  // slot 2's board: none
    EXPECT_EQ(slots.Arrive("/dev/ttyUSB0", SlotKind::Local, "/dev/ttyUSB0").action, SlotAction::StartNewBoard);
    EXPECT_EQ(slots.Boards().back().serial, "SN-3");
    EXPECT_EQ(slots.Boards().back().slot, "/dev/ttyUSB0");
    // Used once: the board after it has no serial but its own.
    slots.Ended("/dev/ttyUSB0", SlotEvent::Passed, 0);
    slots.Next("1");
    EXPECT_EQ(slots.Boards().back().serial, "");

    EXPECT_FALSE(slots.Next("all", "SN-4").known);
    EXPECT_FALSE(slots.Next("9", "SN-4").known);
}

}  // namespace
