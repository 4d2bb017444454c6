// The simulated flight controller's state machine on its own: bytes fed in, time passed by
// hand, the frames it sends collected. No pty and no thread, so the order and the times of its
// requests are exact.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "device.h"
#include "frame_tools.h"
#include "iap_frame.h"
#include "test_host.h"

namespace {

using namespace std::chrono_literals;
using simtest::Bytes;
using sim::Clock;

class Board {
public:
    explicit Board(sim::SimOptions options)
        : options_(std::move(options)),
          tracer_(Clock::time_point{}, true),
          device_(
              options_, tracer_, [this](const Bytes& frame, const std::string&) { sent_.push_back(frame); },
              [](const Bytes&) {}) {
        device_.PowerOn(now_);
    }

    void Feed(const Bytes& wire) {
        for (const auto b : wire) device_.OnByte(b, now_);
        device_.EndOfInput(now_);
    }

    // Lets time pass to the device's next timer, and on, until it sends a frame.
    std::optional<Bytes> Next() {
        while (sent_.empty()) {
            const auto due = device_.NextDeadline();
            if (!due || *due - Clock::time_point{} > 1h) break;
            now_ = std::max(now_, *due);
            device_.OnTime(now_);
        }
        if (sent_.empty()) return std::nullopt;
        Bytes frame = std::move(sent_.front());
        sent_.pop_front();
        return frame;
    }

    void Wait(Clock::duration d) {
        now_ += d;
        device_.OnTime(now_);
    }

    Clock::time_point Now() const { return now_; }
    const sim::Device& Device() const { return device_; }

    std::string Trace() {
        for (auto& line : tracer_.Take()) trace_ += line + "\n";
        return trace_;
    }

private:
    sim::SimOptions options_;
    sim::Tracer tracer_;
    sim::Device device_;
    Clock::time_point now_{};
    std::deque<Bytes> sent_;
    std::string trace_;
};

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes Block(const Bytes& image, int n) {
    const std::size_t from = static_cast<std::size_t>(n - 1) * iap::BLOCK_SIZE;
    const std::size_t to = std::min(image.size(), from + iap::BLOCK_SIZE);
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(from), image.begin() + static_cast<std::ptrdiff_t>(to));
}

// The data frame of block `n` with its checksum off by one, escaped for the wire.
Bytes WithBadChecksum(int n, const Bytes& data) {
    Bytes payload{iap::IAP_CMD_DATA, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)};
    payload.insert(payload.end(), data.begin(), data.end());
    Bytes frame = iap::MakeFrame(payload);
    frame[frame.size() - 2] ^= 0x01;
    Bytes wire(2 * frame.size());
    wire.resize(static_cast<std::size_t>(iap::EscapeFrame(frame.data(), wire.data())));
    return wire;
}

// ---------------------------------------------------------------------------------------------
// Boot loaders that read blocks again by design: a verify pass, a restart from block 1. The host
// answers every request for a block with that block; with `otherBytesLater` it sends one
// version of the image the first time a block is asked for and another version every later
// time, so the image held shows which pass each block came from.

constexpr int kBlocks = 3;
constexpr std::size_t kImageSize = 2 * iap::BLOCK_SIZE + 176;  // the last block short

struct RereadCase {
    const char* name;
    bool verifyPass;
    int restartAt;
    bool otherBytesLater;
    int damaged;                // the answer to this request (1 is the first) has a bad checksum; 0: none
    std::vector<int> requests;  // block numbers asked for, in order, to N + 1
    const char* held;           // per block: 'a' the first version, 'b' the later one
    int mismatches;
};

const RereadCase kRereads[] = {
    {"verify_pass", true, 0, false, 0, {1, 2, 3, 1, 2, 3, 4}, "aaa", 0},
    {"verify_pass_other_bytes_programmed_again", true, 0, true, 0, {1, 2, 3, 1, 2, 3, 4}, "bbb", 3},
    {"verify_pass_with_a_damaged_frame", true, 0, false, 5, {1, 2, 3, 1, 2, 2, 3, 4}, "aaa", 0},
    {"restart_at_2", false, 2, true, 0, {1, 2, 1, 2, 3, 4}, "bba", 0},
    {"restart_at_the_last_block", false, 3, true, 0, {1, 2, 3, 1, 2, 3, 4}, "bbb", 0},
    {"restart_past_the_last_block_never_fires", false, 4, true, 0, {1, 2, 3, 4}, "aaa", 0},
    {"restart_with_a_damaged_frame", false, 2, false, 3, {1, 2, 1, 1, 2, 3, 4}, "aaa", 0},
    // Block 3 is held from the second pass only: the first pass's blocks 1 and 2 were thrown away.
    {"restart_then_verify_pass", true, 2, true, 0, {1, 2, 1, 2, 3, 1, 2, 3, 4}, "bbb", 1},
};

class Rereads : public ::testing::TestWithParam<RereadCase> {};

TEST_P(Rereads, AskInOrderAndHoldWhatCameLast) {
    const auto& c = GetParam();
    sim::SimOptions o;
    o.telemetryPeriod = 0ms;
    o.verifyPass = c.verifyPass;
    o.restartAt = c.restartAt;
    o.savePath = ::testing::TempDir() + "brenvik_simdev_" + std::to_string(::getpid()) + "_" + c.name + ".img";
    ::unlink(o.savePath.c_str());
    Board board(o);
    const Bytes a = simtest::RandomImage(kImageSize, 21);
    const Bytes b = simtest::RandomImage(kImageSize, 22);

    board.Feed(simtest::UpgradeRequest());
    board.Wait(o.bootDelay);
    ASSERT_EQ(board.Device().CurrentPhase(), sim::Phase::BootLoader) << board.Trace();
    board.Feed(simtest::QueryFrame());
    ASSERT_EQ(board.Next(), simtest::DeviceFrame({iap::IAP_RSP_ACK, iap::IAP_ACK_UPGRADE})) << board.Trace();
    ASSERT_EQ(board.Next(), simtest::DeviceFrame({iap::IAP_RSP_INFO_REQUEST})) << board.Trace();
    board.Feed(simtest::FwInfoFrame(kBlocks));

    std::vector<int> requests;
    std::vector<Clock::time_point> times;
    int sent[kBlocks + 1] = {};
    while (requests.size() < 20) {
        const auto f = board.Next();
        ASSERT_TRUE(f) << board.Trace();
        ASSERT_EQ((*f)[4], iap::IAP_RSP_DATA_REQUEST) << simtest::Hex(*f) << "\n" << board.Trace();
        const int n = (*f)[5] | ((*f)[6] << 8);
        requests.push_back(n);
        times.push_back(board.Now());
        if (n < 1 || n > kBlocks) break;
        const Bytes data = Block(c.otherBytesLater && sent[n]++ > 0 ? b : a, n);
        if (static_cast<int>(requests.size()) == c.damaged) board.Feed(WithBadChecksum(n, data));
        else board.Feed(simtest::DataFrame(n, data));
    }
    EXPECT_EQ(requests, c.requests) << board.Trace();

    // Each request follows the block before it by the flash time; the one after a damaged
    // frame, by the block time-out.
    for (std::size_t i = 1; i < times.size(); ++i) {
        const auto gap = static_cast<int>(i) == c.damaged ? o.blockTimeout : o.flashTime;
        EXPECT_EQ(times[i] - times[i - 1], gap) << "request " << i + 1;
    }

    Bytes held;
    for (int n = 1; n <= kBlocks; ++n) {
        const Bytes block = Block(c.held[n - 1] == 'a' ? a : b, n);
        held.insert(held.end(), block.begin(), block.end());
    }
    const sim::Summary& s = board.Device().Counts();
    EXPECT_EQ(s.result, sim::Result::Completed) << board.Trace();
    EXPECT_EQ(s.image, held);
    EXPECT_EQ(ReadFile(o.savePath), held);
    EXPECT_EQ(s.blocks, kBlocks);
    EXPECT_EQ(s.bytes, kImageSize);
    EXPECT_EQ(s.verifyMismatches, c.mismatches) << board.Trace();
    EXPECT_EQ(s.repeats, c.damaged ? 1 : 0);
    EXPECT_EQ(s.droppedFrames, c.damaged ? 1 : 0);
    ::unlink(o.savePath.c_str());
}

INSTANTIATE_TEST_SUITE_P(Sim, Rereads, ::testing::ValuesIn(kRereads),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
