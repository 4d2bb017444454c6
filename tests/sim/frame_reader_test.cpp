// The boot loader's reader of host frames: strict un-escaping and checks of every byte.
#include <gtest/gtest.h>

#include "host_frame_reader.h"
#include "test_host.h"

namespace {

using simtest::Bytes;

// What one run of the reader gave: the finished events in wire order, and apart from them the
// bytes it counted outside any frame.
struct Fed {
    std::vector<sim::HostFrameReader::Event> events;
    Bytes stray;
};

// Feeds byte by byte, and each byte can complete at most one event. Abandon is not called, so a
// wire that ends in mid-frame adds no event for the open frame.
Fed FeedAll(const Bytes& wire) {
    sim::HostFrameReader reader;
    Fed out;
    for (const auto b : wire) {
        if (auto e = reader.Feed(b)) out.events.push_back(std::move(*e));
    }
    out.stray = reader.TakeStray();
    return out;
}

// Wire bytes and the same frame with escapes undone; header and terminator stay in both. A pair 7D
// x stands for x XOR 0x20, so 7D 8A becomes AA. The length field counts everything after the two
// header bytes: 05 for the 7-byte query. The checksum is the low byte of the sum from the length
// field up to the checksum, so 05+00+4E gives 53, and the sum 0x149 in escaped_ff_in_data gives
// 49.
struct GoodCase {
    const char* name;
    Bytes wire;
    Bytes frame;
};

// The host frames worked out byte by byte for the link, as the boot loader takes them.
const GoodCase kGood[] = {
    {"query", {0xAA, 0x55, 0x05, 0x00, 0x4E, 0x53, 0xFF}, {0xAA, 0x55, 0x05, 0x00, 0x4E, 0x53, 0xFF}},
    {"fw_info_3_blocks", {0xAA, 0x55, 0x08, 0x00, 0x40, 0x03, 0x00, 0x01, 0x4C, 0xFF},
     {0xAA, 0x55, 0x08, 0x00, 0x40, 0x03, 0x00, 0x01, 0x4C, 0xFF}},
    {"fw_info_170_blocks_escaped_count", {0xAA, 0x55, 0x08, 0x00, 0x40, 0x7D, 0x8A, 0x00, 0x01, 0xF3, 0xFF},
     {0xAA, 0x55, 0x08, 0x00, 0x40, 0xAA, 0x00, 0x01, 0xF3, 0xFF}},
    {"fw_info_52_blocks_escaped_checksum", {0xAA, 0x55, 0x08, 0x00, 0x40, 0x34, 0x00, 0x01, 0x7D, 0x5D, 0xFF},
     {0xAA, 0x55, 0x08, 0x00, 0x40, 0x34, 0x00, 0x01, 0x7D, 0xFF}},
    {"empty_payload", {0xAA, 0x55, 0x04, 0x00, 0x04, 0xFF}, {0xAA, 0x55, 0x04, 0x00, 0x04, 0xFF}},
    {"escaped_ff_in_data", {0xAA, 0x55, 0x08, 0x00, 0x41, 0x01, 0x00, 0x7D, 0xDF, 0x49, 0xFF},
     {0xAA, 0x55, 0x08, 0x00, 0x41, 0x01, 0x00, 0xFF, 0x49, 0xFF}},
};

class GoodFrames : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodFrames, AreUnescapedAndTaken) {
    const auto& c = GetParam();
    const Fed fed = FeedAll(c.wire);
    // ASSERT rather than EXPECT, because the lines below index events[0].
    ASSERT_EQ(fed.events.size(), 1u);
    EXPECT_TRUE(fed.events[0].good) << fed.events[0].reason;
    EXPECT_EQ(fed.events[0].frame, c.frame);
    EXPECT_EQ(fed.events[0].wire, c.wire);
    EXPECT_TRUE(fed.stray.empty());
}

INSTANTIATE_TEST_SUITE_P(Sim, GoodFrames, ::testing::ValuesIn(kGood),
                         [](const auto& info) { return std::string(info.param.name); });

// The length 125 is 2 length bytes, 1 command, 2 index bytes, 118 data, checksum and terminator;
// with the header the frame has 127 bytes.
TEST(SimReader, DataFrameWhoseLowLengthByteIsEscaped) {
    // 118 data bytes: L = 125 = 0x7D goes out as 7D 5D, and L still counts unescaped bytes.
    const Bytes wire = simtest::DataFrame(1, Bytes(118, 0x11));
    // These two checks make sure the built frame really has the escaped length byte; without it
    // the test would pass without covering the case.
    ASSERT_EQ(wire[2], 0x7D);
    ASSERT_EQ(wire[3], 0x5D);
    const Fed fed = FeedAll(wire);
    ASSERT_EQ(fed.events.size(), 1u);
    ASSERT_TRUE(fed.events[0].good) << fed.events[0].reason;
    EXPECT_EQ(fed.events[0].frame.size(), 127u);
    EXPECT_EQ(fed.events[0].frame[2], 0x7D);
}

// The index and all 512 data bytes are FF, so each doubles on the wire. Unescaped, the frame is
// 2+2+1+2+512+1+1 = 521 bytes.
TEST(SimReader, FullBlockWithEveryByteEscaped) {
    const Bytes wire = simtest::DataFrame(0xFFFF, Bytes(512, 0xFF));
    EXPECT_GE(wire.size(), 1030u);
    const Fed fed = FeedAll(wire);
    ASSERT_EQ(fed.events.size(), 1u);
    ASSERT_TRUE(fed.events[0].good) << fed.events[0].reason;
    EXPECT_EQ(fed.events[0].frame.size(), 521u);
}

// The first event must be the bad one. Bytes of a dropped frame belong to its event and are not
// counted in stray.
struct BadCase {
    const char* name;
    Bytes wire;
    const char* reason;  // a word of the reason given
    int goodAfter;       // good frames that follow in the same bytes
    std::size_t stray;   // bytes outside any frame
};

// Each length-field case with a wrong L carries a checksum that matches it (06+4E = 54, 04+4E =
// 52), so only the length can be the reason.
const BadCase kBad[] = {
    {"checksum_off_by_one", {0xAA, 0x55, 0x05, 0x00, 0x4E, 0x54, 0xFF}, "checksum", 0, 0},
    {"length_field_too_large", {0xAA, 0x55, 0x06, 0x00, 0x4E, 0x54, 0xFF}, "length field", 0, 0},
    {"length_field_too_small", {0xAA, 0x55, 0x04, 0x00, 0x4E, 0x52, 0xFF}, "length field", 0, 0},
    {"too_short", {0xAA, 0x55, 0x05, 0xFF}, "too short", 0, 0},
    {"invalid_escape", {0xAA, 0x55, 0x05, 0x00, 0x7D, 0x41, 0x53, 0xFF}, "invalid escape", 0, 0},
    {"escape_before_terminator", {0xAA, 0x55, 0x05, 0x00, 0x4E, 0x7D, 0xFF}, "before the terminator", 0, 0},
    // 255 blocks with the count left unescaped: the raw 0xFF ends the frame early.
    {"unescaped_ff_in_payload", {0xAA, 0x55, 0x08, 0x00, 0x40, 0xFF, 0x00, 0x01, 0x48, 0xFF}, "length field", 0, 4},
    // A header inside a frame breaks it off; the new header's frame is taken.
    {"header_inside_frame",
     {0xAA, 0x55, 0x05, 0x00, 0x4E, 0xAA, 0x55, 0x05, 0x00, 0x4E, 0x53, 0xFF}, "inside the frame", 1, 0},
    {"header_after_escape",
     {0xAA, 0x55, 0x05, 0x00, 0x7D, 0xAA, 0x55, 0x05, 0x00, 0x4E, 0x53, 0xFF}, "after the escape", 1, 0},
};

class BadFrames : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadFrames, AreDroppedWithAReason) {
    const auto& c = GetParam();
    const Fed fed = FeedAll(c.wire);
    ASSERT_EQ(fed.events.size(), 1u + static_cast<std::size_t>(c.goodAfter));
    EXPECT_FALSE(fed.events[0].good);
    EXPECT_NE(fed.events[0].reason.find(c.reason), std::string::npos) << fed.events[0].reason;
    for (int i = 1; i <= c.goodAfter; ++i) EXPECT_TRUE(fed.events[static_cast<std::size_t>(i)].good);
    EXPECT_EQ(fed.stray.size(), c.stray);
}

INSTANTIATE_TEST_SUITE_P(Sim, BadFrames, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return std::string(info.param.name); });

// The 702 bytes before the terminator exceed the 521 of a full block, yet a fully escaped block of
// over 1030 wire bytes is accepted, so the limit has to apply to unescaped bytes. The rest of the
// run must raise no second event, and the query after it must still be read.
TEST(SimReader, FrameWithoutTerminatorIsCutAtTheLargestSize) {
    Bytes wire = {0xAA, 0x55};
    wire.insert(wire.end(), 700, 0x11);
    wire.push_back(0xFF);
    const Bytes query = simtest::QueryFrame();
    wire.insert(wire.end(), query.begin(), query.end());
    const Fed fed = FeedAll(wire);
    ASSERT_EQ(fed.events.size(), 2u);
    EXPECT_FALSE(fed.events[0].good);
    EXPECT_NE(fed.events[0].reason.find("longer than"), std::string::npos);
    EXPECT_TRUE(fed.events[1].good);
}

// The lone AA before 12 is noise, and so is the last one: the query's own AA follows it. A second
// AA must therefore still count as a possible header start, or the query would be lost.
TEST(SimReader, NoiseBeforeAFrameIsStray) {
    Bytes wire = {0x00, 0x13, 0xAA, 0x12, 0xAA};
    const Bytes query = simtest::QueryFrame();
    wire.insert(wire.end(), query.begin(), query.end());
    const Fed fed = FeedAll(wire);
    ASSERT_EQ(fed.events.size(), 1u);
    EXPECT_TRUE(fed.events[0].good);
    EXPECT_EQ(fed.stray, (Bytes{0x00, 0x13, 0xAA, 0x12, 0xAA}));
}

// The five bytes open a full-block frame (L = 0x0207 = 519) and stop after the command. Abandon
// hands back the raw bytes so far and leaves the frame, so a second call has nothing to report.
TEST(SimReader, AbandonDropsAPartialFrame) {
    sim::HostFrameReader reader;
    for (const auto b : Bytes{0xAA, 0x55, 0x07, 0x02, 0x41}) EXPECT_FALSE(reader.Feed(b));
    EXPECT_TRUE(reader.InFrame());
    const auto e = reader.Abandon("given up");
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->good);
    EXPECT_EQ(e->wire, (Bytes{0xAA, 0x55, 0x07, 0x02, 0x41}));
    EXPECT_FALSE(reader.InFrame());
    EXPECT_FALSE(reader.Abandon("nothing"));
}

}  // namespace
