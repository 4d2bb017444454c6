// What each device reply does, in each state, within one timer message.
#include "controller_fakes.h"

namespace ctltest {
namespace {

using upgrade::Outcome;

// Where the upgrade stands when the replies arrive (a three-block image).
enum class At {
    AppRate,   // requesting, tick 0 done, port still at 19200
    BootRate,  // requesting, switched at tick 12, tick 13 next
    Acked,     // acknowledged at tick 13
    Sending,   // information requested at tick 14
    AllSent,   // ... and blocks 1, 2 and 3 asked for and sent at ticks 15, 16 and 17
};

struct ReplyCase {
    const char* name;
    At at;
    std::vector<Bytes> frames;  // in the ring together, handled by the next tick
    Lines expected;             // what that tick does
    int stateAfter;
    int tickCountAfter;
    int atBootRateAfter;
    Outcome outcomeAfter = Outcome::None;
    int deviceCodeAfter = 0;  // the failure code kept for the owner (DeviceFailed)
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyTest : public ControllerTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, OneTick) {
    const ReplyCase& c = GetParam();
    Ready(2 * iap::BLOCK_SIZE + 100);
    switch (c.at) {
        case At::AppRate: Press(); TickThrough(0); break;
        case At::BootRate: Press(); TickThrough(12); break;
        case At::Acked: RunToAcked(); break;
        case At::Sending: RunToSending(); break;
        case At::AllSent: RunToAllSent(); break;
    }
    journal.Take();
    for (const Bytes& frame : c.frames) Feed(frame);
    EXPECT_EQ(Tick(), c.expected);
    EXPECT_EQ(ctl.State(), c.stateAfter);
    EXPECT_EQ(ctl.TickCount(), c.tickCountAfter);
    EXPECT_EQ(ctl.AtBootRate(), c.atBootRateAfter);
    EXPECT_EQ(ctl.outcome, c.outcomeAfter);
    EXPECT_EQ(ctl.UpgradeActive(), c.outcomeAfter == Outcome::None ? 1 : 0);
    // A device's failure is kept with its code and its log line, for the owner's report.
    EXPECT_EQ(ctl.deviceFailureCode, c.deviceCodeAfter);
    EXPECT_EQ(ctl.failureText.empty() ? std::string() : "log " + ctl.failureText,
              c.outcomeAfter == Outcome::DeviceFailed ? c.expected.front() : std::string());
}

const std::string kInfo = SendLine(FwInfoWire(3));
const Lines kInfoLines = {kInfo, "sleep 3", kInfo, "log SEND_FIRMWARE_INFO!"};
const Lines kAckLines = {"step", "log 接收升级请求！"};
const Lines kSuccessLines = Join({{"pos 5", "box 升级成功!"}, kEndLines});

Lines BlockLines(int n) {
    const Bytes image = PatternImage(2 * iap::BLOCK_SIZE + 100);
    return {SendLine(DataWire(image, n)), "pos " + std::to_string(n + 2), "log IAP_ONUPDATE:" + std::to_string(n)};
}

constexpr int REQ = upgrade::UPG_REQUESTING;
constexpr int ACKED = upgrade::UPG_BOOT_ACKED;
constexpr int SENDING = upgrade::UPG_SENDING;
constexpr int FAILED = upgrade::UPG_DEVICE_FAILED;
constexpr std::uint8_t C1 = iap::IAP_RSP_DATA_REQUEST;
constexpr std::uint8_t C2 = iap::IAP_RSP_ERROR;
constexpr std::uint8_t FE = iap::IAP_RSP_ACK;

const ReplyCase kReplyCases[] = {
    // Block requests.
    {"block_request_answered", At::Sending, {BlockRequest(2)}, BlockLines(2), SENDING, 1, 1},
    // Once every block went out, a request outside 1 .. 3 ends the upgrade as a success.
    {"block_0_ends_as_success", At::AllSent, {BlockRequest(0)}, kSuccessLines, REQ, 0, 1, Outcome::Succeeded},
    {"block_past_the_end_ends_as_success", At::AllSent, {BlockRequest(4)}, kSuccessLines, REQ, 0, 1,
     Outcome::Succeeded},
    {"block_65535_ends_as_success", At::AllSent, {BlockRequest(0xFFFF)}, kSuccessLines, REQ, 0, 1,
     Outcome::Succeeded},
    // Before that, such a request cannot be right (a damaged one that passed the checksum): it
    // is dropped like a damaged frame, without clearing the count, and what follows is parsed.
    {"block_0_before_every_block_was_sent_is_dropped", At::Sending, {BlockRequest(0)}, {}, SENDING, 2, 1},
    {"block_past_the_end_before_every_block_was_sent_is_dropped", At::Sending, {BlockRequest(4), BlockRequest(1)},
     BlockLines(1), SENDING, 1, 1},
    // Clears the count, so the request schedule starts again from tick 0.
    {"block_request_while_requesting_restarts_the_schedule", At::BootRate, {BlockRequest(1)},
     {SendLine(kUpgradeRequestWire), "log 请求升级!"}, REQ, 1, 1},
    {"block_request_while_acknowledged_only_clears_the_count", At::Acked, {BlockRequest(1)}, {}, ACKED, 1, 1},
    {"longer_block_request_answered", At::Sending, {DeviceFrame({C1, 2, 0, 0xEE})}, BlockLines(2), SENDING, 1, 1},
    // Only the first of two replies: the first empties the ring.
    {"reply_after_an_emptying_reply_is_lost", At::Sending, {BlockRequest(1), BlockRequest(2)}, BlockLines(1),
     SENDING, 1, 1},

    // Information requests, in any state.
    {"information_request_while_requesting", At::BootRate, {InfoRequest()}, kInfoLines, SENDING, 1, 1},
    {"information_request_while_acknowledged", At::Acked, {InfoRequest()}, kInfoLines, SENDING, 1, 1},
    {"second_information_request", At::Sending, {InfoRequest()}, Join({{"repeat 0 x2"}, kInfoLines}), SENDING, 1,
     1},

    // Failure reports.
    {"failure_4_goes_on", At::Acked, {Failure(4)}, {"log 飞控未接收到升级请求,请重试!"}, ACKED, 2, 1},
    {"failure_1_ends", At::Sending, {Failure(1)}, Join({{"log flash烧写失败,固件升级已停止!"}, kEndLines}), FAILED, 1,
     1, Outcome::DeviceFailed, 1},
    {"failure_2_ends", At::Sending, {Failure(2)}, Join({{"log flash烧写校验失败,固件升级已停止!"}, kEndLines}), FAILED,
     1, 1, Outcome::DeviceFailed, 2},
    {"failure_3_ends", At::Sending, {Failure(3)}, Join({{"log 飞控长接收固件超时,升级已停止!"}, kEndLines}), FAILED, 1,
     1, Outcome::DeviceFailed, 3},
    {"failure_1_while_acknowledged_ends", At::Acked, {Failure(1)},
     Join({{"log flash烧写失败,固件升级已停止!"}, kEndLines}), FAILED, 1, 1, Outcome::DeviceFailed, 1},
    {"failure_with_another_code_logs_nothing_and_empties_the_ring", At::Sending, {Failure(5), BlockRequest(1)}, {},
     SENDING, 2, 1},

    // Acknowledgements.
    {"acknowledgement_at_19200_switches_the_rate", At::AppRate, {Ack()},
     Join({kAckLines, {"open /dev/ttyFAKE0 115200", "monitor"}}), ACKED, 1, 1},
    {"acknowledgement_at_115200_keeps_the_port", At::BootRate, {Ack()}, kAckLines, ACKED, 1, 1},
    {"acknowledgement_with_another_sub_code_ignored_and_what_follows_parsed", At::BootRate, {Ack(0x0E), Ack()},
     kAckLines, ACKED, 1, 1},
    {"acknowledgement_while_acknowledged_ignored_and_what_follows_parsed", At::Acked, {Ack(), InfoRequest()},
     kInfoLines, SENDING, 1, 1},
    {"acknowledgement_while_sending_ignored_and_what_follows_parsed", At::Sending, {Ack(), BlockRequest(1)},
     BlockLines(1), SENDING, 1, 1},

    {"unknown_code_ignored_and_what_follows_parsed", At::BootRate, {DeviceFrame({0x99, 0x01}), Ack()}, kAckLines,
     ACKED, 1, 1},

    // Replies shorter than the fields their handlers read are dropped; what follows is parsed.
    {"block_request_without_its_number_dropped", At::Sending, {DeviceFrame({C1, 0x05})}, {}, SENDING, 2, 1},
    {"block_request_with_one_number_byte_then_a_good_one", At::Sending, {DeviceFrame({C1, 0x05}), BlockRequest(2)},
     BlockLines(2), SENDING, 1, 1},
    {"block_request_with_code_only_dropped", At::BootRate, {DeviceFrame({C1})}, {}, REQ, 14, 1},
    {"failure_report_without_its_code_dropped", At::Acked, {DeviceFrame({C2}), Failure(4)},
     {"log 飞控未接收到升级请求,请重试!"}, ACKED, 2, 1},
    {"acknowledgement_without_its_sub_code_dropped", At::BootRate, {DeviceFrame({FE}), Ack()}, kAckLines, ACKED, 1,
     1},
    {"frame_without_payload_dropped", At::BootRate, {DeviceFrame({}), Ack()}, kAckLines, ACKED, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Controller, ReplyTest, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, BlockRequestsInAnyOrderAndRepeatedAreEachAnswered) {
    Ready(2 * iap::BLOCK_SIZE + 100);
    RunToSending();
    port.sent.clear();
    journal.Take();
    const int order[] = {3, 1, 1, 2, 3};
    Lines expected;
    std::vector<Bytes> wire;
    int previous = -1;
    for (int n : order) {
        Feed(BlockRequest(n));
        const Lines lines = Tick();
        expected = BlockLines(n);
        // Asked again right after: the view hears of it before the answer.
        if (n == previous) expected.insert(expected.begin(), "repeat " + std::to_string(n) + " x2");
        previous = n;
        EXPECT_EQ(lines, expected) << "block " << n;
        wire.push_back(DataWire(image, n));
    }
    EXPECT_EQ(port.sent, wire);  // every block whole, as asked for
    EXPECT_EQ(ctl.State(), upgrade::UPG_SENDING);
}

struct Tracer : upgrade::ReplyObserver {
    std::vector<Bytes> frames;
    void OnReplyFrame(const std::uint8_t* frame, int length) override { frames.emplace_back(frame, frame + length); }
};

TEST_F(ControllerTest, ObserverSeesEveryVerifiedFrameAlsoThoseIgnored) {
    Tracer tracer;
    ctl.SetReplyObserver(&tracer);
    Ready();
    Press();
    TickThrough(12);
    Feed({0xAA, 0x55, 0x05, 0x00, 0xC0, 0x00, 0xFF});  // bad checksum: never a frame
    const std::vector<Bytes> frames = {DeviceFrame({0x99}), DeviceFrame({FE}), Ack(0x0E), Ack()};
    for (const Bytes& f : frames) Feed(f);
    Tick();
    EXPECT_EQ(tracer.frames, frames);
}

}  // namespace
}  // namespace ctltest
