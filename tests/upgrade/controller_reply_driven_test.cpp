// Reply-driven mode: a reply is handled by the parse that its bytes post to the owner's event
// loop, not at the next tick. The fixture plays the owner: each delivery that asks for a parse
// queues one, and RunPosted runs what is queued, as the event loop would.
#include "controller_fakes.h"

namespace ctltest {
namespace {

using upgrade::ReplyMode;

class ReplyDrivenTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        ctl.SetReplyMode(ReplyMode::ReplyDriven);
    }

    // Bytes arriving from the device in one burst, one delivery per byte.
    void Deliver(const Bytes& bytes) {
        for (std::uint8_t b : bytes)
            if (ctl.OnSerialRxChar(b)) ++posted;
    }
    // The event loop runs the parses posted so far; returns what they did.
    Lines RunPosted() {
        while (posted > 0) {
            --posted;
            ctl.OnPostedParse();
        }
        return journal.Take();
    }

    int posted = 0;
};

const Bytes kImage = PatternImage(2 * iap::BLOCK_SIZE + 100);  // three blocks, as Ready() makes
const std::string kInfo = SendLine(FwInfoWire(3));
const Lines kInfoLines = {kInfo, "sleep 3", kInfo, "log SEND_FIRMWARE_INFO!"};
const Lines kAckLines = {"step", "log 接收升级请求！"};
const Lines kQueryLines = {SendLine(kQueryWire), "log 查询升级!"};
const Lines kSwitchLines = {"open /dev/ttyFAKE0 115200", "log 串口通信转换!", "monitor"};

Bytes Join2(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

Lines BlockLines(int n) {
    return {SendLine(DataWire(kImage, n)), "pos " + std::to_string(n + 2), "log IAP_ONUPDATE:" + std::to_string(n)};
}

// Every request of a whole upgrade is answered by the parse its own bytes posted, with no tick
// in between; a burst posts one parse.
TEST_F(ReplyDrivenTest, EveryRequestIsAnsweredWithinTheParseItsBytesPosted) {
    Ready();
    Press();
    TickThrough(12);

    Deliver(Ack());
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(RunPosted(), kAckLines);
    EXPECT_EQ(ctl.State(), upgrade::UPG_BOOT_ACKED);

    Deliver(InfoRequest());
    EXPECT_EQ(RunPosted(), kInfoLines);
    EXPECT_EQ(ctl.State(), upgrade::UPG_SENDING);

    for (int n = 1; n <= 3; ++n) {
        Deliver(BlockRequest(n));
        EXPECT_EQ(posted, 1);
        EXPECT_EQ(RunPosted(), BlockLines(n)) << "block " << n;
    }
    // The end is acted on at once, by the same parse: no wait for the tick.
    Deliver(BlockRequest(4));
    EXPECT_EQ(RunPosted(), Join({{"pos 5", "box 升级成功!"}, kEndLines}));
    EXPECT_EQ(ctl.outcome, upgrade::Outcome::Succeeded);
    EXPECT_EQ(nextTick, 13);  // ticks 0 .. 12: the replies took none
    EXPECT_EQ(Tick(), Lines{"timer stop"});
}

// A reply whose bytes arrive while a tick runs (a port call's event loop) is handled right
// after that tick, by the outer handling, never inside it.
TEST_F(ReplyDrivenTest, AReplyArrivingInsideATickIsHandledWhenTheTickHasEnded) {
    Ready();
    Press();
    TickThrough(11);
    port.onOpen = [this](std::uint32_t rate) {
        if (rate != upgrade::BOOT_BAUD) return;
        Deliver(Ack());
        const std::size_t before = journal.lines.size();
        for (; posted > 0; --posted) ctl.OnPostedParse();  // the port call's nested event loop
        EXPECT_EQ(journal.lines.size(), before);             // left for the tick
    };
    EXPECT_EQ(Tick(), Join({kSwitchLines, kQueryLines, kAckLines}));
    EXPECT_EQ(ctl.State(), upgrade::UPG_BOOT_ACKED);
}

// The acknowledgement at 19200 reopens the port; bytes that arrive inside that reopen are
// parsed once the acknowledgement's handling has ended, and the reset after the
// acknowledgement does not drop them.
TEST_F(ReplyDrivenTest, AReplyArrivingInsideAnotherRepliesHandlingIsHandledAfterIt) {
    Ready();
    Press();
    TickThrough(0);
    journal.Take();
    int nested = 0;
    port.onOpen = [this, &nested](std::uint32_t rate) {
        if (rate != upgrade::BOOT_BAUD) return;
        Deliver(InfoRequest());
        EXPECT_EQ(journal.lines.back(), "open /dev/ttyFAKE0 115200");  // nothing handled in here
        ++nested;
        ctl.OnPostedParse();
        --posted;
    };
    Deliver(Ack());
    EXPECT_EQ(RunPosted(), Join({kAckLines, {"open /dev/ttyFAKE0 115200", "monitor"}, kInfoLines}));
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(ctl.State(), upgrade::UPG_SENDING);
    EXPECT_TRUE(ctl.AtBootRate());
}

// Bytes that arrive while the success box is open find the upgrade over: they wait in the ring
// and the next upgrade's first tick parses them. A tick inside the box only stops the timer.
TEST_F(ReplyDrivenTest, AReplyArrivingInsideTheSuccessBoxWaitsForTheNextUpgrade) {
    Ready();
    Press();
    TickThrough(12);
    for (const Bytes& reply : {Ack(), InfoRequest(), BlockRequest(1), BlockRequest(2), BlockRequest(3)}) {
        Deliver(reply);
        RunPosted();
    }
    view.onShowMessage = [this] {
        Deliver(Failure(4));
        EXPECT_EQ(posted, 0);  // no upgrade runs: nothing is posted
        ctl.OnPostedParse();   // a parse posted before the end finds nothing to do
        EXPECT_TRUE(journal.lines.back() == "box 升级成功!");
        EXPECT_EQ(Tick(), (Lines{"pos 5", "box 升级成功!", "timer stop"}));
    };
    Deliver(BlockRequest(4));
    RunPosted();
    view.onShowMessage = nullptr;
    journal.Take();
    Press();
    const Lines first = TickThrough(0);
    EXPECT_NE(std::find(first.begin(), first.end(), "log 飞控未接收到升级请求,请重试!"), first.end());
}

// A reply split over several deliveries (one parse each) is handled once, when its last byte
// has arrived, wherever it was split; also between the two length bytes.
TEST_F(ReplyDrivenTest, AReplySplitAcrossDeliveriesIsHandledWhenComplete) {
    Ready();
    Press();
    TickThrough(12);
    Deliver(Ack());
    Deliver(InfoRequest());
    RunPosted();
    const Bytes request = BlockRequest(2);
    for (std::size_t cut = 1; cut < request.size(); ++cut) {
        SCOPED_TRACE("split after byte " + std::to_string(cut));
        Deliver(Bytes(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(cut)));
        EXPECT_EQ(RunPosted(), Lines{});
        Deliver(Bytes(request.begin() + static_cast<std::ptrdiff_t>(cut), request.end()));
        // Block 2 again and again: the view hears how often in a row.
        const Lines again = cut > 1 ? Lines{"repeat 2 x" + std::to_string(cut)} : Lines{};
        EXPECT_EQ(RunPosted(), Join({again, BlockLines(2)}));
    }
}

// A boot loader that sends its acknowledgement and its information request back to back, in
// one write, and asks once: answered in reply-driven mode; in paced mode the reset after the
// acknowledgement drops the request, and the upgrade ends with no response.
class BurstTest : public ReplyDrivenTest, public ::testing::WithParamInterface<ReplyMode> {};

TEST_P(BurstTest, AcknowledgementAndInformationRequestInOneWrite) {
    const bool paced = GetParam() == ReplyMode::Paced;
    ctl.SetReplyMode(GetParam());
    Ready();
    Press();
    TickThrough(12);
    Bytes burst = Ack();
    const Bytes info = InfoRequest();
    burst.insert(burst.end(), info.begin(), info.end());
    Deliver(burst);
    EXPECT_EQ(posted, paced ? 0 : 1);
    // Reply-driven: the posted parse; paced: the next tick (which sends nothing itself).
    const Lines handled = paced ? Tick() : RunPosted();
    if (paced) {
        EXPECT_EQ(handled, kAckLines);
        EXPECT_EQ(ctl.State(), upgrade::UPG_BOOT_ACKED);
        const Lines rest = TickThrough(nextTick + upgrade::ACKED_TIMEOUT_TICKS);
        EXPECT_NE(std::find(rest.begin(), rest.end(), "log 固件升级无响应2，升级失败，请检查端口连接情况!"), rest.end());
        EXPECT_EQ(ctl.outcome, upgrade::Outcome::NoResponse);
    } else {
        EXPECT_EQ(handled, Join({kAckLines, kInfoLines}));
        EXPECT_EQ(ctl.State(), upgrade::UPG_SENDING);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, BurstTest, ::testing::Values(ReplyMode::ReplyDriven, ReplyMode::Paced),
                         [](const auto& info) {
                             return std::string(info.param == ReplyMode::Paced ? "Paced" : "ReplyDriven");
                         });

// The reply that decides how an upgrade ends shares one read with another reply: the end stands
// and is acted on at once (reply-driven: by the parse, paced: by the tick that parsed it), the
// rest of the read is dropped, and nothing more is sent. The same in both modes.
class EndStateTest : public ReplyDrivenTest, public ::testing::WithParamInterface<ReplyMode> {
protected:
    // Handles what has arrived: the posted parse, or in paced mode the next tick.
    Lines Handle() { return GetParam() == ReplyMode::Paced ? Tick() : RunPosted(); }
};

TEST_P(EndStateTest, TheReplyThatDecidesTheEndIsFinal) {
    struct Case {
        const char* name;
        int after;  // blocks asked for and sent before the two replies
        Bytes read;
        upgrade::Outcome outcome;
        Lines handled;
    };
    const Lines kSucceeded = Join({{"pos 5", "box 升级成功!"}, kEndLines});
    const Case cases[] = {
        {"failure report, then an information request", 1, Join2(Failure(1), InfoRequest()),
         upgrade::Outcome::DeviceFailed, Join({{"log flash烧写失败,固件升级已停止!"}, kEndLines})},
        {"request past the last block, then a failure report", 3, Join2(BlockRequest(4), Failure(2)),
         upgrade::Outcome::Succeeded, kSucceeded},
        {"request past the last block, then an information request", 3, Join2(BlockRequest(4), InfoRequest()),
         upgrade::Outcome::Succeeded, kSucceeded},
    };
    ctl.SetReplyMode(GetParam());
    Ready();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Press();
        TickThrough(12);
        Deliver(Ack());
        Handle();
        Deliver(InfoRequest());
        Handle();
        for (int n = 1; n <= c.after; ++n) {
            Deliver(BlockRequest(n));
            Handle();
        }
        journal.Take();
        port.sent.clear();
        Deliver(c.read);
        EXPECT_EQ(Handle(), c.handled);
        EXPECT_EQ(ctl.outcome, c.outcome);
        EXPECT_FALSE(ctl.UpgradeActive());
        EXPECT_EQ(ctl.ring.Unread(), 0);  // the rest of the read is gone
        // Later ticks and parses change nothing and send nothing.
        ctl.OnPostedParse();
        TickThrough(nextTick + 2 * upgrade::DATA_TIMEOUT_TICKS);
        EXPECT_EQ(ctl.outcome, c.outcome);
        EXPECT_TRUE(port.sent.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, EndStateTest, ::testing::Values(ReplyMode::ReplyDriven, ReplyMode::Paced),
                         [](const auto& info) {
                             return std::string(info.param == ReplyMode::Paced ? "Paced" : "ReplyDriven");
                         });

// In paced mode nothing is posted and a posted parse does nothing: replies wait for the tick.
TEST_F(ReplyDrivenTest, PacedModePostsNothing) {
    ctl.SetReplyMode(ReplyMode::Paced);
    Ready();
    Press();
    TickThrough(12);
    Deliver(Ack());
    EXPECT_EQ(posted, 0);
    ctl.OnPostedParse();
    EXPECT_TRUE(journal.Take().empty());
    EXPECT_EQ(Tick(), kAckLines);
}

}  // namespace
}  // namespace ctltest
