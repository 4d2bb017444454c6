/*
 * Feeds byte streams through the receive ring into the frame parser and checks which frames reach
 * the handler, then tests the ring alone when it wraps, overflows or is empty. Most parser tests
 * push bytes into a Link, run the parser once or more, and compare the collected frames with those
 * expected. The parser empties the ring on each run and keeps an unfinished frame itself, so a
 * frame may arrive over several runs.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "iap_frame.h"
#include "rx_ring.h"
#include "wire.h"

using iaptest::Bytes;

namespace {

// Records every delivered frame; optionally empties the ring after each one, as most of the
// controller's reply handlers do.
struct Collector : iap::ReplyHandler {
    std::vector<Bytes> frames;
    // Null leaves the ring alone. Otherwise it has to be the ring being parsed, so that the reset
    // happens in the middle of a run.
    iap::RxRing* resetRing = nullptr;
    void OnDeviceReply(const std::uint8_t* frame) override {
        // L does not count the two header bytes, so a frame takes L + 2 bytes: kAck has L = 6 and
        // is 8 long. The copy is made before the ring is emptied and outlasts the call.
        frames.emplace_back(frame, frame + iap::FrameLength(frame) + 2);
        if (resetRing) resetRing->ResetRxRing();
    }
};

// Keeps ring, parser and collector together over several Push and Parse calls. A test that must
// not inherit a half-read frame takes a fresh Link.
struct Link {
    iap::RxRing ring;
    iap::FrameParser parser;
    Collector got;
    void Push(const Bytes& bytes) {
        for (std::uint8_t b : bytes) ring.PushRxByte(b);
    }
    void Parse() { parser.ParseRxFrames(ring, got); }
};

// The frames must be defined above kStreams: objects at this level are initialised in the order
// they are written, and the table copies them.
const Bytes kInfoRequest = {0xAA, 0x55, 0x05, 0x00, 0xC0, 0xC5, 0xFF};
const Bytes kAck = {0xAA, 0x55, 0x06, 0x00, 0xFE, 0x0F, 0x13, 0xFF};

// Gives the plain frame without escaping, so a 7D in the payload stays a single byte.
Bytes DeviceFrame(const Bytes& payload) { return iap::MakeFrame(payload); }

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct StreamCase {
    const char* name;
    Bytes stream;
    std::vector<Bytes> delivered;
    int dropped = 0;  // frames that began with a header and failed a check
};

const Bytes kLongest = DeviceFrame(Bytes(116, 0x7D));  // L = 120, 122 bytes, 0x7D as plain data

// L may run from 4 (empty payload) to 120, so 3, 121 and 0x0105 = 261 fail as soon as the length
// is read, and the search for a header goes on with the next byte. In AA AA 55 the second AA
// stands where 55 is due: it ends the attempt without starting a new one, so the frame is lost,
// but nothing is counted as dropped because no header was complete.
const StreamCase kStreams[] = {
    {"one_frame", kInfoRequest, {kInfoRequest}},
    {"noise_and_lone_AA_skipped", Concat({{0x00, 0x13, 0xAA, 0x12}, kInfoRequest}), {kInfoRequest}},
    {"double_AA_is_not_a_new_header", Concat({{0xAA}, kInfoRequest}), {}},
    {"length_3_dropped", Concat({{0xAA, 0x55, 0x03, 0x00}, kInfoRequest}), {kInfoRequest}, 1},
    {"length_121_dropped", Concat({{0xAA, 0x55, 0x79, 0x00}, kInfoRequest}), {kInfoRequest}, 1},
    {"high_length_byte_nonzero_dropped", Concat({{0xAA, 0x55, 0x05, 0x01}, kInfoRequest}), {kInfoRequest}, 1},
    {"empty_payload", {0xAA, 0x55, 0x04, 0x00, 0x04, 0xFF}, {{0xAA, 0x55, 0x04, 0x00, 0x04, 0xFF}}},
    {"longest_frame_with_7D_data", kLongest, {kLongest}},
    {"bad_terminator_then_good", Concat({{0xAA, 0x55, 0x05, 0x00, 0xC0, 0xC5, 0xFE}, kAck}), {kAck}, 1},
    {"bad_checksum_then_good", Concat({{0xAA, 0x55, 0x05, 0x00, 0xC0, 0xC6, 0xFF}, kAck}), {kAck}, 1},
    {"two_frames", Concat({kAck, kInfoRequest}), {kAck, kInfoRequest}},
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class Streams : public testing::TestWithParam<StreamCase> {};

// The ring must be empty even after a bad frame: rejected bytes are consumed, not left for the
// next run.
TEST_P(Streams, DeliversExactlyTheGoodFrames) {
    Link link;
    link.Push(GetParam().stream);
    link.Parse();
    EXPECT_EQ(link.got.frames, GetParam().delivered);
    EXPECT_EQ(link.ring.Unread(), 0);
    EXPECT_EQ(link.parser.droppedFrames, GetParam().dropped);
}

INSTANTIATE_TEST_SUITE_P(Parser, Streams, testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

// Both frames are in the ring when kAck is delivered; the reset discards the seven unread bytes of
// kInfoRequest, and the run ends there.
TEST(Parser, AHandlerThatEmptiesTheRingLosesTheFollowingFrame) {
    Link link;
    link.got.resetRing = &link.ring;
    link.Push(Concat({kAck, kInfoRequest}));
    link.Parse();
    EXPECT_EQ(link.got.frames, std::vector<Bytes>{kAck});
}

// Every split of a good frame across two runs, including between the two length bytes,
// delivers it once, at the second run.
TEST(Parser, EverySplitAcrossTwoRunsDeliversOnce) {
    // Cuts 1 to 7 of the eight bytes; cut 3 falls between the length bytes.
    for (std::size_t cut = 1; cut < kAck.size(); ++cut) {
        Link link;
        link.Push(Bytes(kAck.begin(), kAck.begin() + static_cast<long>(cut)));
        link.Parse();
        EXPECT_TRUE(link.got.frames.empty()) << "cut " << cut;
        link.Push(Bytes(kAck.begin() + static_cast<long>(cut), kAck.end()));
        link.Parse();
        EXPECT_EQ(link.got.frames, std::vector<Bytes>{kAck}) << "cut " << cut;
    }
}

// A frame forgotten in its body (its header is gone) is never completed with later bytes: the
// parser looks for a header again, and the next whole frame is delivered. At every cut, with a
// frame whose tail holds a header and a length that must not be taken for its own.
TEST(Parser, AFrameForgottenInItsBodyIsNeverCompleted) {
    // L is 14 and the frame 16 bytes. Up to cut 6 the tail still holds AA 55 FF 7F, a header with
    // length 0x7FFF = 32767, which is over the limit and dropped, so the search reaches kAck. Cuts
    // start at 4, once header and length are parsed.
    const Bytes longRequest = iap::MakeFrame({0xC1, 0xFF, 0xAA, 0x55, 0xFF, 0x7F, 0x00, 0x01, 0x02, 0x03});
    for (std::size_t cut = 4; cut < longRequest.size(); ++cut) {
        Link link;
        link.Push(Bytes(longRequest.begin(), longRequest.begin() + static_cast<long>(cut)));
        link.Parse();
        link.ring.ResetRxRing();
        // The bytes read so far are in the parser, so emptying the ring does not forget them; this
        // call does.
        link.parser.ResetFrame();
        EXPECT_EQ(link.parser.parserState, iap::RX_WAIT_AA) << "cut " << cut;
        link.Push(Concat({Bytes(longRequest.begin() + static_cast<long>(cut), longRequest.end()), kAck}));
        link.Parse();
        EXPECT_EQ(link.got.frames, std::vector<Bytes>{kAck}) << "cut " << cut;
    }
}

// One byte per run, with a lone AA before the first frame and a stray 55 between two frames,
// neither of which may disturb the next header.
TEST(Parser, StateCarriesOverAcrossManySmallRuns) {
    Link link;
    const Bytes stream = Concat({{0x01, 0xAA, 0x02}, kAck, {0x55}, kInfoRequest, kAck});
    for (std::uint8_t b : stream) {
        link.ring.PushRxByte(b);
        link.Parse();
    }
    EXPECT_EQ(link.got.frames, (std::vector<Bytes>{kAck, kInfoRequest, kAck}));
}

// Random payloads, encoded as the host does, un-escaped by the test's decoder, parsed back.
TEST(Parser, RoundTripOfRandomPayloads) {
    // The fixed seed gives the same payloads on every run, so a failing round can be repeated.
    std::mt19937 rng(20261215);
    for (int round = 0; round < 500; ++round) {
        // 0 to 116, as 116 + 4 = 120 is the longest L the parser takes.
        const int length = static_cast<int>(rng() % 117);  // payloads the parser accepts
        Bytes payload(static_cast<std::size_t>(length));
        for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
        iaptest::RecordingSink sink;
        iap::FrameEncoder enc(sink);
        std::copy(payload.begin(), payload.end(), enc.frameBuf.begin() + 4);
        enc.SendFrame(length);
        Link link;
        // The parser expects plain frames, so the host's escaping has to be undone first; the two
        // bytes in front are noise to skip.
        link.Push(Concat({{0x13, 0x37}, iaptest::Unescape(sink.sent.at(0))}));
        link.Parse();
        ASSERT_EQ(link.got.frames.size(), 1u) << "round " << round;
        const Bytes& f = link.got.frames[0];
        EXPECT_EQ(Bytes(f.begin() + 4, f.end() - 2), payload);
    }
}

TEST(Ring, Pushing512WrapsAndPopsInOrder) {
    iap::RxRing ring;
    for (int i = 0; i < 512; ++i) ring.PushRxByte(static_cast<std::uint8_t>(i));
    // After 512 pushes the write index is back where it began, as in an empty ring; only
    // unreadCount tells the two apart.
    EXPECT_EQ(ring.writeIndex, 0);
    EXPECT_EQ(ring.unreadCount, 512);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(ring.PopRxByte(), static_cast<std::uint8_t>(i));
    EXPECT_EQ(ring.Unread(), 0);
}

TEST(Ring, AFullRingDropsItsOldestByte) {
    iap::RxRing ring;
    for (int i = 0; i < 512 + 10; ++i) ring.PushRxByte(static_cast<std::uint8_t>(i % 256));
    EXPECT_EQ(ring.Unread(), 512);
    // Of 522 bytes the first ten are overwritten, so reading starts at 10 and ends with 521 % 256
    // = 9.
    for (int i = 10; i < 512 + 10; ++i) ASSERT_EQ(ring.PopRxByte(), static_cast<std::uint8_t>(i % 256));
    EXPECT_EQ(ring.Unread(), 0);
}

// One push and pop first move the indices off their start. The 0 returned looks like a received
// zero byte, so a caller has to ask Unread() to tell them apart.
TEST(Ring, PopOnEmptyReturnsZeroAndChangesNothing) {
    iap::RxRing ring;
    ring.PushRxByte(7);
    ring.PopRxByte();
    const int w = ring.writeIndex, r = ring.readIndex;
    EXPECT_EQ(ring.PopRxByte(), 0);
    EXPECT_EQ(ring.writeIndex, w);
    EXPECT_EQ(ring.readIndex, r);
    EXPECT_EQ(ring.unreadCount, 0);
}

// Of 608 bytes the last 512 remain: 504 zeros and the whole of kAck.
TEST(Ring, AFrameSurvivesAnOverflowOfNoiseBeforeIt) {
    Link link;
    link.Push(Bytes(600, 0x00));
    link.Push(kAck);
    link.Parse();
    EXPECT_EQ(link.got.frames, std::vector<Bytes>{kAck});
}

}  // namespace
