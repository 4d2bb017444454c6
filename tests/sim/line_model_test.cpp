// The serial line model: UART sampling at mismatched rates, the generator, option parsing.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "line_model.h"
#include "simulator.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One row of the table: the bytes of sent go out at txRate, a receiver at rxRate samples the line,
// and heard and framingErrors are what it must report.
struct ResampleCase {
    const char* name;
    Bytes sent;
    int txRate;
    int rxRate;
    sim::FramingErrorPolicy policy;
    Bytes heard;
    int framingErrors;
};

// Worked by hand: at 19200 -> 115200 one sent bit lasts six received bits; at 115200 -> 19200
// one received bit spans six sent bits.
const ResampleCase kResampleCases[] = {
    {"same_rate_19200", {0xAA, 0x55, 0x04, 0x0F, 0x13, 0xFF}, 19200, 19200, sim::FramingErrorPolicy::KeepValue,
     {0xAA, 0x55, 0x04, 0x0F, 0x13, 0xFF}, 0},
    {"same_rate_115200", {0x00, 0x7D, 0xFF}, 115200, 115200, sim::FramingErrorPolicy::DeliverZero, {0x00, 0x7D, 0xFF}, 0},
    // The start bit fills the first five data samples; the last three see the 1 bits.
    {"ff_slow_to_fast", {0xFF}, 19200, 115200, sim::FramingErrorPolicy::KeepValue, {0xE0}, 0},
    // Nine low bits: everything sampled low, the stop bit too.
    {"00_slow_to_fast", {0x00}, 19200, 115200, sim::FramingErrorPolicy::KeepValue, {0x00}, 1},
    // Every falling edge is followed by a high level in the middle of the supposed start bit.
    {"55_fast_to_slow", {0x55}, 115200, 19200, sim::FramingErrorPolicy::DeliverZero, {}, 0},
    // The start and data bits pass within the first data sample; the rest is idle line.
    {"00_fast_to_slow", {0x00}, 115200, 19200, sim::FramingErrorPolicy::DeliverZero, {0xFF}, 0},
    {"nothing_sent", {}, 19200, 115200, sim::FramingErrorPolicy::KeepValue, {}, 0},
    {"sender_without_rate", {0x41}, 0, 115200, sim::FramingErrorPolicy::KeepValue, {}, 0},
};

// The fixture holds nothing; TEST_P needs a type of its own to hand out the rows through
// GetParam().
class Resample : public ::testing::TestWithParam<ResampleCase> {};

// In 00_slow_to_fast the line stays low for 9 x 6 = 54 received bits, room for five characters,
// yet one 0x00 and one error are expected: a new character needs a falling edge, so a line that is
// still low must not start another.
TEST_P(Resample, DeliversWhatAUartSamples) {
    const auto& c = GetParam();
    sim::Rng rng(7);
    // Starts at -1 so that a call that leaves the count unwritten fails even in the rows that
    // expect 0.
    int errors = -1;
    const Bytes heard = sim::UartResample(c.sent.data(), c.sent.size(), c.txRate, c.rxRate, c.policy, rng, &errors);
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(errors, c.framingErrors);
}

// The row's name becomes part of the test's name, so names must be unique and use letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Sim, Resample, ::testing::ValuesIn(kResampleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A whole frame: header AA 55, length 5 (low byte first, counting everything after the header),
// the code 4E, the checksum 05 + 00 + 4E = 53, and the terminator FF.
const Bytes kQuery = {0xAA, 0x55, 0x05, 0x00, 0x4E, 0x53, 0xFF};

TEST(SimResample, QueryAtTheWrongRateIsNoLongerAFrame) {
    // The pairs cover a sender 6 times slower, 6 times faster, 3 times slower and 2 times slower
    // than the receiver.
    for (const auto& [tx, rx] : {std::pair{19200, 115200}, std::pair{115200, 19200}, std::pair{38400, 115200},
                                std::pair{9600, 19200}}) {
        // A new generator for each pair keeps its result independent of the pairs before it.
        sim::Rng rng(1);
        const Bytes heard = sim::UartResample(kQuery.data(), kQuery.size(), tx, rx,
                                              sim::FramingErrorPolicy::KeepValue, rng);
        EXPECT_NE(heard, kQuery) << tx << " -> " << rx;
        // Looks for AA 55 anywhere in the result, not just at its start: without that pair a
        // reader of the line finds no place to begin a frame.
        const auto header = std::search(heard.begin(), heard.end(), kQuery.begin(), kQuery.begin() + 2);
        EXPECT_EQ(header, heard.end()) << "a header survived " << tx << " -> " << rx;
    }
}

TEST(SimResample, SlowSenderGivesMoreCharactersWithFramingErrorsFastSenderFewer) {
    sim::Rng rng(3);
    int errors = 0;
    const Bytes slow = sim::UartResample(kQuery.data(), kQuery.size(), 19200, 115200,
                                         sim::FramingErrorPolicy::DeliverZero, rng, &errors);
    // At a sixth of the receiver's rate one sent character lasts 60 received bits, so it can be
    // heard as several characters.
    EXPECT_GT(slow.size(), kQuery.size());
    EXPECT_GT(errors, 0);
    // At least, not exactly: a character with a good stop bit may also read as 0x00.
    EXPECT_GE(std::count(slow.begin(), slow.end(), 0), errors);  // framing errors come as 0x00

    const Bytes fast = sim::UartResample(kQuery.data(), kQuery.size(), 115200, 19200,
                                         sim::FramingErrorPolicy::DeliverZero, rng);
    // The seven characters are 70 sent bits, under 12 bits at the receiver's rate, which leaves
    // room for very few characters.
    EXPECT_LT(fast.size(), kQuery.size());
}

TEST(SimResample, SameSeedSameResult) {
    Bytes sent(64);
    // The factor 37 is odd, so the 64 values are all different after the cut to a byte.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 37 + 11);
    // Two generators with one seed, not one used twice: draws made in the first call would change
    // where the second starts.
    sim::Rng a(99), b(99);
    EXPECT_EQ(sim::UartResample(sent.data(), sent.size(), 19200, 57600, sim::FramingErrorPolicy::KeepValue, a),
              sim::UartResample(sent.data(), sent.size(), 19200, 57600, sim::FramingErrorPolicy::KeepValue, b));
}

TEST(SimRng, RepeatsForASeedAndHonoursTheExtremes) {
    sim::Rng a(42), b(42), c(43);
    bool differs = false;
    for (int i = 0; i < 100; ++i) {
        const auto x = a.Next();
        EXPECT_EQ(x, b.Next());
        // The operator |= does not short-circuit, so c draws in every pass and stays in step with
        // a and b. Single equal draws are allowed; one difference in 100 is enough.
        differs |= x != c.Next();
    }
    EXPECT_TRUE(differs);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_FALSE(a.Chance(0.0));
        EXPECT_TRUE(a.Chance(1.0));
        // The range is half open: 0.0 may come out, 1.0 may not.
        const double u = a.Uniform();
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
        EXPECT_LT(a.Below(8), 8u);
    }
    EXPECT_NE(sim::DeriveSeed(1, 1), sim::DeriveSeed(1, 2));
}

// The termios constants are codes, not rates (on Linux B19200 is 14), so they must be translated
// before any arithmetic on bit times.
TEST(SimRates, TermiosConstantsToBitsPerSecond) {
    EXPECT_EQ(sim::SpeedToRate(B19200), 19200);
    EXPECT_EQ(sim::SpeedToRate(B115200), 115200);
    EXPECT_EQ(sim::SpeedToRate(B38400), 38400);
    // B0 means hang up and becomes rate 0, the rate of the sender_without_rate row above, where
    // nothing is heard.
    EXPECT_EQ(sim::SpeedToRate(B0), 0);
}

// For a text that must be refused, code and block are not compared; the zeros only fill the row.
struct FailCase {
    const char* text;
    bool valid;
    int code;
    int block;
};

TEST(SimParseFailAt, CodeAtBlock) {
    // The rows pin both edges of each range: codes 1 to 4 pass while 0 and 5 fail, blocks 1 to
    // 65535 pass while 0 and 65536 fail. Trailing characters, as in 1@2x, spoil the whole text.
    const FailCase cases[] = {
        {"1@3", true, 1, 3},     {"4@65535", true, 4, 65535}, {"2@1", true, 2, 1},   {"0@1", false, 0, 0},
        {"5@1", false, 0, 0},    {"1@0", false, 0, 0},        {"1@65536", false, 0, 0}, {"x@1", false, 0, 0},
        {"1@", false, 0, 0},     {"@1", false, 0, 0},         {"1", false, 0, 0},    {"1@2x", false, 0, 0},
        {"-1@2", false, 0, 0},   {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        const auto f = sim::ParseFailAt(c.text);
        // ASSERT leaves the test at the first mismatch, so the rows after it are not checked.
        ASSERT_EQ(f.has_value(), c.valid) << c.text;
        if (f) {
            EXPECT_EQ(f->code, c.code) << c.text;
            EXPECT_EQ(f->block, c.block) << c.text;
        }
    }
}

TEST(SimParseLineFlip, DirectionByteAndMask) {
    struct Case {
        const char* text;
        std::optional<sim::LineFlip> expected;
    };
    using sim::Direction;
    // The index counts from 0. The mask may be decimal or 0x hexadecimal, so 255 and 0xFF are
    // equal, and must lie in 1 to 255: a mask of 0 would change nothing, and 256 does not fit a
    // byte.
    const Case cases[] = {
        {"host:30:1", sim::LineFlip{Direction::HostToDevice, 30, 0x01}},
        {"dev:0:0xFF", sim::LineFlip{Direction::DeviceToHost, 0, 0xFF}},
        {"host:542:0x03", sim::LineFlip{Direction::HostToDevice, 542, 0x03}},
        {"host:1:255", sim::LineFlip{Direction::HostToDevice, 1, 0xFF}},
        {"host:1:0", std::nullopt},   {"host:1:256", std::nullopt}, {"host:1:0x100", std::nullopt},
        {"up:1:1", std::nullopt},     {"host:-1:1", std::nullopt},  {"host:1", std::nullopt},
        {"host::1", std::nullopt},    {"host:1:", std::nullopt},    {"host:1:1x", std::nullopt},
        {"host:1:0x", std::nullopt},  {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto f = sim::ParseLineFlip(c.text);
        ASSERT_EQ(f.has_value(), c.expected.has_value()) << c.text;
        // The assertion above has shown that both sides agree, so c.expected holds a value
        // whenever f does.
        if (f) {
            EXPECT_EQ(f->direction, c.expected->direction) << c.text;
            EXPECT_EQ(f->index, c.expected->index) << c.text;
            EXPECT_EQ(f->mask, c.expected->mask) << c.text;
        }
    }
}

}  // namespace
