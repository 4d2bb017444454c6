/*
 * Checks how the host turns a payload into a frame and escapes it for the port, and that the
 * checksums of device replies verify. Complete() and Encode() take a payload down two paths: the
 * first gives the plain frame, the second the bytes an encoder hands to a recording sink. The
 * tests compare these with fixed bytes, or with each other through Unescape(). A frame is AA 55, a
 * length L with its low byte first, the payload, a checksum and FF. L is the payload length plus
 * 4; the checksum is the low byte of the sum of length bytes and payload.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "iap_frame.h"
#include "wire.h"

using iaptest::Bytes;
using iaptest::RecordingSink;

namespace {

// The payload is written straight into the encoder's buffer and SendFrame is told its length
// alone. at(0) throws when nothing was sent, so a silent encoder fails the test instead of reading
// past the end.
Bytes Encode(const Bytes& payload) {
    RecordingSink sink;
    iap::FrameEncoder enc(sink);
    std::copy(payload.begin(), payload.end(), enc.frameBuf.begin() + iap::PAYLOAD_OFFSET);
    enc.SendFrame(static_cast<int>(payload.size()));
    EXPECT_EQ(sink.sent.size(), 1u);
    return sink.sent.at(0);
}

// The bytes around the payload start as zero, so CompleteFrame has to write them itself. A payload
// of n bytes gives a frame of n + 6.
Bytes Complete(const Bytes& payload) {
    Bytes frame(payload.size() + iap::FRAME_OVERHEAD);
    std::copy(payload.begin(), payload.end(), frame.begin() + iap::PAYLOAD_OFFSET);
    const int n = iap::CompleteFrame(frame.data(), static_cast<int>(payload.size()));
    EXPECT_EQ(n, static_cast<int>(frame.size()));
    return frame;
}

// An escaped byte goes out as 0x7D and then the value XOR 0x20: AA becomes 7D 8A, FF becomes 7D DF
// and 7D becomes 7D 5D. Length and checksum are worked out before that, on the plain bytes.
struct HostFrameCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    Bytes payload;
    Bytes frame;  // before escaping
    Bytes wire;   // what goes to the port
};

// Every frame the host builds, as the link defines it, and the escaping of each escapable value
// in the length bytes, the payload and the checksum.
const HostFrameCase kHostFrames[] = {
    {"query", {0x4E}, {0xAA, 0x55, 0x05, 0x00, 0x4E, 0x53, 0xFF},
     {0xAA, 0x55, 0x05, 0x00, 0x4E, 0x53, 0xFF}},
    {"fw_info_3", {0x40, 0x03, 0x00, 0x01}, {0xAA, 0x55, 0x08, 0x00, 0x40, 0x03, 0x00, 0x01, 0x4C, 0xFF},
     {0xAA, 0x55, 0x08, 0x00, 0x40, 0x03, 0x00, 0x01, 0x4C, 0xFF}},
    {"fw_info_170_payload_AA", {0x40, 0xAA, 0x00, 0x01},
     {0xAA, 0x55, 0x08, 0x00, 0x40, 0xAA, 0x00, 0x01, 0xF3, 0xFF},
     {0xAA, 0x55, 0x08, 0x00, 0x40, 0x7D, 0x8A, 0x00, 0x01, 0xF3, 0xFF}},
    {"fw_info_52_checksum_7D", {0x40, 0x34, 0x00, 0x01},
     {0xAA, 0x55, 0x08, 0x00, 0x40, 0x34, 0x00, 0x01, 0x7D, 0xFF},
     {0xAA, 0x55, 0x08, 0x00, 0x40, 0x34, 0x00, 0x01, 0x7D, 0x5D, 0xFF}},
    {"empty_payload", {}, {0xAA, 0x55, 0x04, 0x00, 0x04, 0xFF}, {0xAA, 0x55, 0x04, 0x00, 0x04, 0xFF}},
    {"payload_55_unescaped", {0x55}, {0xAA, 0x55, 0x05, 0x00, 0x55, 0x5A, 0xFF},
     {0xAA, 0x55, 0x05, 0x00, 0x55, 0x5A, 0xFF}},
    {"payload_FF", {0xFF}, {0xAA, 0x55, 0x05, 0x00, 0xFF, 0x04, 0xFF},
     {0xAA, 0x55, 0x05, 0x00, 0x7D, 0xDF, 0x04, 0xFF}},
    {"payload_7D", {0x7D}, {0xAA, 0x55, 0x05, 0x00, 0x7D, 0x82, 0xFF},
     {0xAA, 0x55, 0x05, 0x00, 0x7D, 0x5D, 0x82, 0xFF}},
    // 0x05 + 0x00 + 0xA5 = 0xAA: the checksum itself escapes.
    {"checksum_AA", {0xA5}, {0xAA, 0x55, 0x05, 0x00, 0xA5, 0xAA, 0xFF},
     {0xAA, 0x55, 0x05, 0x00, 0xA5, 0x7D, 0x8A, 0xFF}},
    // 0x05 + 0xFA = 0xFF.
    {"checksum_FF", {0xFA}, {0xAA, 0x55, 0x05, 0x00, 0xFA, 0xFF, 0xFF},
     {0xAA, 0x55, 0x05, 0x00, 0xFA, 0x7D, 0xDF, 0xFF}},
};

// GoogleTest finds this overload by the argument's type and prints the name of a failing case
// instead of a dump of its bytes.
void PrintTo(const HostFrameCase& c, std::ostream* os) { *os << c.name; }

// The instantiated cases run as the suite Link/HostFrames, so the plain TESTs named HostFrames
// form a separate suite and do not clash with this fixture.
class HostFrames : public testing::TestWithParam<HostFrameCase> {};

TEST_P(HostFrames, BuildsFrameAndEscapesOnTheWire) {
    const HostFrameCase& c = GetParam();
    EXPECT_EQ(Complete(c.payload), c.frame);
    EXPECT_EQ(Encode(c.payload), c.wire);
    EXPECT_FALSE(iap::FrameChecksumMismatch(c.frame.data()));
}

INSTANTIATE_TEST_SUITE_P(Link, HostFrames, testing::ValuesIn(kHostFrames),
                         [](const auto& info) { return std::string(info.param.name); });

// Length bytes that must escape: L = 0x7D (118 data bytes), 0xAA and 0x1FF. The high byte of a frame
// the host builds (L <= 519) never needs it.
TEST(HostFrames, EscapesEachLengthByte) {
    struct Case {
        int payloadLength;
        Bytes wireStart;
    } cases[] = {
        {0x7D - 4, {0xAA, 0x55, 0x7D, 0x5D, 0x00}},
        {0xAA - 4, {0xAA, 0x55, 0x7D, 0x8A, 0x00}},
        {0x1FF - 4, {0xAA, 0x55, 0x7D, 0xDF, 0x01}},
    };
    for (const Case& c : cases) {
        Bytes payload(static_cast<std::size_t>(c.payloadLength), 0x11);
        const Bytes wire = Encode(payload);
        // std::equal reads as many wire bytes as wireStart holds, so a shorter wire has to stop
        // the test first.
        ASSERT_GE(wire.size(), c.wireStart.size());
        EXPECT_TRUE(std::equal(c.wireStart.begin(), c.wireStart.end(), wire.begin()))
            << "payload length " << c.payloadLength;
        EXPECT_EQ(iaptest::Unescape(wire), Complete(payload));
    }
}

TEST(HostFrames, DataFrameOf118BytesEscapesItsLowLengthByte) {
    Bytes payload = {iap::IAP_CMD_DATA, 0x01, 0x00};
    payload.resize(3 + 118, 0x20);
    const Bytes frame = Complete(payload);
    EXPECT_EQ(iap::FrameLength(frame.data()), 125);  // 0x7D, counts unescaped bytes
    const Bytes wire = Encode(payload);
    EXPECT_EQ(wire[2], 0x7D);
    EXPECT_EQ(wire[3], 0x5D);
    EXPECT_EQ(wire[4], 0x00);
    // One byte longer than the frame: the low length byte is the only one that escapes here, the
    // checksum included.
    EXPECT_EQ(wire.size(), frame.size() + 1);
}

TEST(HostFrames, FullBlockWithEveryByteEscapableIs1036BytesOnTheWire) {
    // Block number 0xFFAA and data bytes all escapable; turning data bytes from 0xAA into 0xFF
    // one by one moves the checksum until it is escapable too.
    Bytes payload = {iap::IAP_CMD_DATA, 0xAA, 0xFF};
    payload.resize(3 + iap::BLOCK_SIZE, 0xAA);
    // Puts the third escapable value among the data; the loop starts behind it and leaves it
    // alone.
    payload[4] = 0x7D;
    Bytes frame;
    // Turning an AA into FF adds 0x55 to the sum. As 0x55 is odd, 256 steps go through every
    // checksum value, and there are 510 positions to change. The break comes before the next
    // change, so payload and frame still match afterwards.
    for (int i = 5; i < 3 + iap::BLOCK_SIZE; ++i) {
        frame = Complete(payload);
        const std::uint8_t sum = frame[519];
        if (sum == 0xAA || sum == 0xFF || sum == 0x7D) break;
        payload[static_cast<std::size_t>(i)] = 0xFF;
    }
    ASSERT_EQ(frame.size(), 521u);
    EXPECT_EQ(frame[2], 0x07);
    EXPECT_EQ(frame[3], 0x02);
    const std::uint8_t sum = frame[519];
    ASSERT_TRUE(sum == 0xAA || sum == 0xFF || sum == 0x7D) << int(sum);
    const Bytes wire = Encode(payload);
    // The two block number bytes, the 512 data bytes and the checksum double: 521 + 515 = 1036.
    EXPECT_EQ(wire.size(), static_cast<std::size_t>(iap::MAX_WIRE_FRAME));
    EXPECT_EQ(iaptest::Unescape(wire), frame);
}

// The payload runs from 0 to 255 and then from 0 to 43, so it holds both AA and FF. A single AA
// and a single FF on the wire can then only be the header's and the terminator's.
TEST(HostFrames, HeaderAndTerminatorAreNeverEscapedAndOnlyOnce) {
    Bytes payload(300);
    std::iota(payload.begin(), payload.end(), 0);  // every byte value
    const Bytes wire = Encode(payload);
    EXPECT_EQ(wire[0], 0xAA);
    EXPECT_EQ(wire[1], 0x55);
    EXPECT_EQ(wire.back(), 0xFF);
    EXPECT_EQ(std::count(wire.begin(), wire.end(), 0xAA), 1);
    EXPECT_EQ(std::count(wire.begin(), wire.end(), 0xFF), 1);
}

// The checksum is 08 + 40 + 34 + 01 = 7D and has to escape. Escaping inside frameBuf would change
// what a second send starts from, so the buffer must stay plain.
TEST(HostFrames, SecondSendOfTheSameBufferProducesTheSameBytes) {
    RecordingSink sink;
    iap::FrameEncoder enc(sink);
    const Bytes info = {0x40, 0x34, 0x00, 0x01};
    std::copy(info.begin(), info.end(), enc.frameBuf.begin() + 4);
    enc.SendFrame(4);
    enc.SendFrame(4);
    ASSERT_EQ(sink.sent.size(), 2u);
    EXPECT_EQ(sink.sent[0], sink.sent[1]);
}

// This frame does not follow the length rule: 04 0F read as a length would be 3844, yet six bytes
// go out. The checksum still fits, as 04 + 0F = 13.
TEST(HostFrames, UpgradeRequestGoesOutAsStored) {
    RecordingSink sink;
    iap::FrameEncoder enc(sink);
    enc.SendUpgradeRequest();
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(sink.sent[0], (Bytes{0xAA, 0x55, 0x04, 0x0F, 0x13, 0xFF}));
}

// Device replies are not escaped; their checksums verify as they stand.
TEST(DeviceFrames, WorkedRepliesVerifyAndAChangedChecksumDoesNot) {
    const Bytes replies[] = {
        {0xAA, 0x55, 0x07, 0x00, 0xC1, 0x01, 0x00, 0xC9, 0xFF},  // block 1 requested
        {0xAA, 0x55, 0x06, 0x00, 0xFE, 0x0F, 0x13, 0xFF},        // upgrade request acknowledged
        {0xAA, 0x55, 0x06, 0x00, 0xC2, 0x01, 0xC9, 0xFF},        // error code 1
        {0xAA, 0x55, 0x05, 0x00, 0xC0, 0xC5, 0xFF},              // firmware information requested
    };
    for (const Bytes& r : replies) {
        EXPECT_FALSE(iap::FrameChecksumMismatch(r.data()));
        // Strips the four bytes before the payload and the two after it; rebuilding must give the
        // device's own bytes, so both directions share one layout and checksum rule.
        Bytes payload(r.begin() + 4, r.end() - 2);
        EXPECT_EQ(Complete(payload), r);
        Bytes bad = r;
        bad[bad.size() - 2] ^= 0x01;
        EXPECT_TRUE(iap::FrameChecksumMismatch(bad.data()));
    }
    // 06 + FE + 0F is 0x113, of which the checksum keeps 13, so 14 must be refused.
    const Bytes ack = {0xAA, 0x55, 0x06, 0x00, 0xFE, 0x0F, 0x14, 0xFF};
    EXPECT_TRUE(iap::FrameChecksumMismatch(ack.data()));
}

}  // namespace
