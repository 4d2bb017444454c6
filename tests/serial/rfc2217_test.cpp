// The Telnet com port protocol as byte tables: data with 0xFF doubled both ways, com port
// commands, the negotiation answered once, streams split anywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rfc2217.h"

namespace {

using namespace serial::rfc2217;

struct Collect : Listener {
    Bytes data;
    std::vector<std::pair<std::uint8_t, Bytes>> answers;
    void OnData(std::uint8_t b) override { data.push_back(b); }
    void OnComPort(std::uint8_t command, const Bytes& value) override { answers.emplace_back(command, value); }
};

TEST(Rfc2217Encode, DataAndCommands) {
    const Bytes frameEnd = {0xAA, 0x55, 0x05, 0x00, 0x4E, 0x53, 0xFF};
    EXPECT_EQ(EscapeData(frameEnd.data(), frameEnd.size()), (Bytes{0xAA, 0x55, 0x05, 0x00, 0x4E, 0x53, 0xFF, 0xFF}));
    const Bytes allFF = {0xFF, 0xFF};
    EXPECT_EQ(EscapeData(allFF.data(), allFF.size()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));

    struct Case {
        const char* name;
        Bytes got, expected;
    } cases[] = {
        {"115200", SetBaudRate(115200), {255, 250, 44, 1, 0x00, 0x01, 0xC2, 0x00, 255, 240}},
        {"19200", SetBaudRate(19200), {255, 250, 44, 1, 0x00, 0x00, 0x4B, 0x00, 255, 240}},
        // A value byte 0xFF is doubled inside the subnegotiation too.
        {"rate with an FF byte", SetBaudRate(0x0001FF00), {255, 250, 44, 1, 0x00, 0x01, 0xFF, 0xFF, 0x00, 255, 240}},
        {"8 data bits", SetDataSize(8), {255, 250, 44, 2, 8, 255, 240}},
        {"no parity", SetParity('N'), {255, 250, 44, 3, 1, 255, 240}},
        {"even parity", SetParity('E'), {255, 250, 44, 3, 3, 255, 240}},
        {"one stop bit", SetStopSize(1), {255, 250, 44, 4, 1, 255, 240}},
        {"RTS on", SetControl(CONTROL_RTS_ON), {255, 250, 44, 5, 11, 255, 240}},
        {"purge input", PurgeData(PURGE_RECEIVE), {255, 250, 44, 12, 1, 255, 240}},
        {"greeting", Greeting(), {255, 251, 44, 255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

struct DecodeCase {
    const char* name;
    Bytes stream;
    Bytes data;                                          // data bytes handed on
    std::vector<std::pair<std::uint8_t, Bytes>> answers;  // com port answers
    Bytes reply;                                         // what we send back
};

const DecodeCase kDecode[] = {
    {"plain data", {0x01, 0xAA, 0x7D}, {0x01, 0xAA, 0x7D}, {}, {}},
    {"doubled FF is one data byte", {0xAA, 0xFF, 0xFF, 0x55}, {0xAA, 0xFF, 0x55}, {}, {}},
    {"rate answer", {255, 250, 44, 101, 0, 1, 0xC2, 0, 255, 240, 0x42}, {0x42}, {{101, {0, 1, 0xC2, 0}}}, {}},
    {"FF inside an answer", {255, 250, 44, 101, 0, 1, 255, 255, 0, 255, 240}, {}, {{101, {0, 1, 0xFF, 0}}}, {}},
    // The server agrees to what we asked: nothing to answer.
    {"agreement needs no answer", {255, 253, 44, 255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3}, {}, {}, {}},
    // An option nobody asked for is refused, once.
    {"unknown WILL refused", {255, 251, 1, 255, 251, 1}, {}, {}, {255, 254, 1}},
    {"unknown DO refused", {255, 253, 24}, {}, {}, {255, 252, 24}},
    // A server that turns binary off, then on again: each change answered once.
    {"binary off and on", {255, 251, 0, 255, 252, 0, 255, 251, 0}, {}, {}, {255, 254, 0, 255, 253, 0}},
    // A server that keeps flipping it: answered up to the limit, then no longer followed.
    {"binary flipped for ever",
     {255, 251, 0, 255, 252, 0, 255, 251, 0, 255, 252, 0, 255, 251, 0, 255, 252, 0, 255, 251, 0, 0x34},
     {0x34}, {}, {255, 254, 0, 255, 253, 0, 255, 254, 0, 255, 253, 0}},
    {"NOP and go-ahead ignored", {255, 241, 0x31, 255, 249, 0x32}, {0x31, 0x32}, {}, {}},
    {"other option's subnegotiation ignored", {255, 250, 24, 1, 255, 240, 0x33}, {0x33}, {}, {}},
    // A server that leaves out IAC SE: the command after IAC ends the answer and is read as a
    // command, none of its bytes as data.
    {"answer ended by a negotiation", {255, 250, 44, 101, 0, 1, 255, 251, 1, 0x42}, {0x42}, {{101, {0, 1}}},
     {255, 254, 1}},
    {"answer ended by the next answer", {255, 250, 44, 101, 0, 1, 255, 250, 44, 101, 0, 1, 0xC2, 0, 255, 240},
     {}, {{101, {0, 1}}, {101, {0, 1, 0xC2, 0}}}, {}},
    {"answer ended by NOP", {255, 250, 44, 105, 11, 255, 241, 0x43}, {0x43}, {{105, {11}}}, {}},
};

TEST(Rfc2217Decode, StreamsAsTables) {
    for (const DecodeCase& c : kDecode) {
        SCOPED_TRACE(c.name);
        Decoder decoder;
        Collect got;
        Bytes reply;
        decoder.Feed(c.stream.data(), c.stream.size(), got, reply);
        EXPECT_EQ(got.data, c.data);
        EXPECT_EQ(got.answers, c.answers);
        EXPECT_EQ(reply, c.reply);
    }
}

// Every table stream split at every point into two reads gives the same result.
TEST(Rfc2217Decode, SplitAnywhere) {
    for (const DecodeCase& c : kDecode) {
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
            Decoder decoder;
            Collect got;
            Bytes reply;
            decoder.Feed(c.stream.data(), cut, got, reply);
            decoder.Feed(c.stream.data() + cut, c.stream.size() - cut, got, reply);
            EXPECT_EQ(got.data, c.data);
            EXPECT_EQ(got.answers, c.answers);
            EXPECT_EQ(reply, c.reply);
        }
    }
}

TEST(Rfc2217Decode, NegotiatedStateAndLongSubnegotiations) {
    Decoder decoder;
    Collect got;
    Bytes reply;
    const Bytes agree = {255, 253, 44, 255, 251, 0};
    decoder.Feed(agree.data(), agree.size(), got, reply);
    EXPECT_TRUE(decoder.LocalEnabled(OPT_COM_PORT));
    EXPECT_TRUE(decoder.RemoteEnabled(OPT_BINARY));
    EXPECT_FALSE(decoder.RemoteEnabled(OPT_SUPPRESS_GO_AHEAD));

    // A subnegotiation longer than kept is cut, and the data after it still arrives.
    Bytes longSub = {255, 250, 44, 106};
    longSub.insert(longSub.end(), 200, 0x20);
    longSub.insert(longSub.end(), {255, 240, 0x44});
    decoder.Feed(longSub.data(), longSub.size(), got, reply);
    ASSERT_EQ(got.answers.size(), 1u);
    EXPECT_EQ(got.answers[0].first, 106);
    EXPECT_EQ(got.answers[0].second.size(), MAX_SUBNEGOTIATION - 2);
    EXPECT_EQ(got.data, Bytes{0x44});
}

// Negotiation floods cost a bounded reply, whatever their length.
TEST(Rfc2217Decode, NegotiationFloodsGetBoundedReplies) {
    struct Case {
        const char* name;
        Bytes message;
        std::size_t maxReply;
    } cases[] = {
        {"unwanted offers", {255, 251, 1}, 3},
        {"unwanted requests", {255, 253, 24}, 3},
        {"binary flipped", {255, 252, 0, 255, 251, 0}, 3 * MAX_ANSWERS_PER_OPTION},
        {"our com port option refused and asked again", {255, 254, 44, 255, 253, 44}, 3 * MAX_ANSWERS_PER_OPTION},
        {"NOP", {255, 241}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder decoder;
        Collect got;
        Bytes reply;
        for (int i = 0; i < 10000; ++i) decoder.Feed(c.message.data(), c.message.size(), got, reply);
        EXPECT_LE(reply.size(), c.maxReply);
        EXPECT_TRUE(got.data.empty());
    }
}

// What ser2net says before it closes counts only as the very last bytes, exactly as it says it.
TEST(Rfc2217CloseNotice, OnlyTheServersExactWordsAtTheEnd) {
    const std::string inUse = PORT_IN_USE_TEXT, deviceInUse = DEVICE_IN_USE_TEXT, kicked = KICKED_OFF_TEXT;
    struct Case {
        std::string tail;
        CloseNotice notice;
    } cases[] = {
        {inUse, CloseNotice::PortInUse},
        {deviceInUse, CloseNotice::PortInUse},
        {kicked, CloseNotice::KickedOff},
        {"\x55\xAA" + kicked, CloseNotice::KickedOff},
        {"", CloseNotice::None},
        {"Port already in use", CloseNotice::None},            // cut short of its line end
        {"port already in use\r\n", CloseNotice::None},        // not its words
        {kicked + "\x55", CloseNotice::None},                  // data after it: the board's own
        {"Device open failure: Value or file not found\r\n", CloseNotice::None},
        {kicked.substr(1), CloseNotice::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        EXPECT_EQ(CloseNoticeOf(reinterpret_cast<const std::uint8_t*>(c.tail.data()), c.tail.size()), c.notice);
    }
}

}  // namespace
