// The simulated flight controller through its pseudo-terminal, driven by a scripted host.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "frame_tools.h"
#include "iap_frame.h"
#include "simulator.h"
#include "test_host.h"

namespace {

using namespace std::chrono_literals;
using simtest::Bytes;
using simtest::Hex;
using simtest::TestHost;
using Clock = std::chrono::steady_clock;

// The trace of a run, shown when an assertion fails.
class TraceLog {
public:
    // The returned callback holds a bare pointer to this log, so the log must outlive the
    // simulator that calls it. The tests get this by declaring the TraceLog before the Simulator,
    // since locals are destroyed in reverse order.
    sim::TraceSink Sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            // Each line is cut at 240 characters, which keeps the trace of a whole transfer
            // readable in a failure message.
            text_ += line.substr(0, 240) + "\n";
        };
    }
    // The text is copied while the lock is held, so an assertion can print it while the simulator
    // is still adding lines.
    std::string Text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    // Mutable because the const Text() has to lock it too.
    mutable std::mutex mutex_;
    std::string text_;
};

// Short time-outs so the tests run fast; the host answers at once, so nothing races them.
sim::SimOptions FastOptions(TraceLog& log) {
    // The two time-outs of 300 ms are the yardstick for the waits below: a test that expects a
    // repeated request must read for longer than that, and a lower bound on the delay must stay
    // under it. Raising them here means checking those numbers again.
    sim::SimOptions o;
    o.bootDelay = 50ms;
    o.flashTime = 0ms;
    o.infoTimeout = 300ms;
    o.blockTimeout = 300ms;
    o.settleTime = 20ms;
    o.telemetryPeriod = 0ms;  // a quiet line unless a test asks for the telemetry
    o.trace = log.Sink();
    return o;
}

// Polls a fresh summary every 5 ms until the predicate holds or the timeout passes. Tests use it
// to line up with the device's state instead of guessing how long a step takes.
bool WaitFor(const sim::Simulator& s, const std::function<bool(const sim::Summary&)>& pred,
             std::chrono::milliseconds timeout = 5s) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (pred(s.GetSummary())) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, so a state reached during the final sleep still counts.
    return pred(s.GetSummary());
}

bool InBootLoader(const sim::Summary& s) { return s.phase == sim::Phase::BootLoader; }

// The process number in the name keeps test processes that run at the same time from touching each
// other's files.
std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "brenvik_sim_" + std::to_string(::getpid()) + "_" + name;
}

// A path that cannot be opened gives empty Bytes, the same result as an empty file.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// After the start bytes AA 55 comes a length, low byte first, that counts itself, the payload, the
// checksum and the closing FF: here 2 + 2 + 1 + 1 = 6. The checksum is the low byte of the sum
// from the length up to the checksum: 06 + 00 + FE + 0F = 113, so 13.
const Bytes kAck = {0xAA, 0x55, 0x06, 0x00, 0xFE, 0x0F, 0x13, 0xFF};
const Bytes kInfoRequest = {0xAA, 0x55, 0x05, 0x00, 0xC0, 0xC5, 0xFF};
// The block number follows the code C1 with its low byte first. Going from block 1 to block 2
// raises the sum by one, hence C9 here and CA in the next constant.
const Bytes kRequestBlock1 = {0xAA, 0x55, 0x07, 0x00, 0xC1, 0x01, 0x00, 0xC9, 0xFF};
const Bytes kRequestBlock2 = {0xAA, 0x55, 0x07, 0x00, 0xC1, 0x02, 0x00, 0xCA, 0xFF};
const Bytes kQueryWire = {0xAA, 0x55, 0x05, 0x00, 0x4E, 0x53, 0xFF};

// Builds the request for any block number, low byte first. The tests also use it for the number
// one past the last block, which is how the device shows that it has everything.
Bytes RequestFrame(int block) {
    return simtest::DeviceFrame({iap::IAP_RSP_DATA_REQUEST, static_cast<std::uint8_t>(block & 0xFF),
                                 static_cast<std::uint8_t>(block >> 8)});
}

// ---------------------------------------------------------------------------------------------
// Each worked frame of the link, seen from the device: what it takes and what it answers.

struct WorkedCase {
    const char* name;
    // Chooses the path through the test: true means the running firmware acknowledges at 19200 and
    // no query is sent, false means it restarts silently and the boot loader acknowledges a query
    // at 115200.
    bool ackFromApp;
    // FailAt takes the failure code first and the block number second. Without a value the device
    // plays a normal upgrade.
    std::optional<sim::FailAt> fail;
    Bytes infoWire;       // the firmware information as the host puts it on the wire
    int blockCount;       // what the device takes from it
    Bytes answerToInfo;   // the device's next frame
};

// The block counts are picked for escaping, which puts 7D before a byte and flips its bit 0x20.
// 170 is AA and travels as 7D 8A. With 52 blocks the checksum 08 + 40 + 34 + 00 + 01 is 7D and
// travels as 7D 5D. The length stays 08 in both, because it counts the bytes before escaping.
const WorkedCase kWorked[] = {
    {"query_then_3_blocks", false, std::nullopt, {0xAA, 0x55, 0x08, 0x00, 0x40, 0x03, 0x00, 0x01, 0x4C, 0xFF}, 3,
     kRequestBlock1},
    {"ack_from_app_then_170_blocks", true, std::nullopt,
     {0xAA, 0x55, 0x08, 0x00, 0x40, 0x7D, 0x8A, 0x00, 0x01, 0xF3, 0xFF}, 170, kRequestBlock1},
    {"query_then_52_blocks_escaped_checksum", false, std::nullopt,
     {0xAA, 0x55, 0x08, 0x00, 0x40, 0x34, 0x00, 0x01, 0x7D, 0x5D, 0xFF}, 52, kRequestBlock1},
    {"failure_code_1_at_block_1", false, sim::FailAt{1, 1},
     {0xAA, 0x55, 0x08, 0x00, 0x40, 0x03, 0x00, 0x01, 0x4C, 0xFF}, 3,
     {0xAA, 0x55, 0x06, 0x00, 0xC2, 0x01, 0xC9, 0xFF}},
};

class WorkedFrames : public ::testing::TestWithParam<WorkedCase> {};

// Plays the host by hand with literal bytes, so the exact wire form is tested and not just
// agreement between two helpers. It stops after the first answer to the firmware information and
// sends no data.
TEST_P(WorkedFrames, DeviceTakesAndAnswersExactly) {
    const auto& c = GetParam();
    TraceLog log;
    sim::SimOptions o = FastOptions(log);
    o.ackFromApp = c.ackFromApp;
    o.fail = c.fail;
    sim::Simulator simulator(o);
    const std::string path = simulator.Start();

    TestHost host(path, 19200);
    // The upgrade request has a length of a single byte, unlike the other frames: 04 counts
    // itself, 0F, the checksum and FF, and 04 + 0F gives 13.
    host.Write({0xAA, 0x55, 0x04, 0x0F, 0x13, 0xFF});
    if (c.ackFromApp) {
        // This acknowledgement has to be read before the rate changes, since the running firmware
        // sends it at 19200.
        const auto ack = host.ReadFrame(3s);
        ASSERT_TRUE(ack) << log.Text();
        EXPECT_EQ(*ack, kAck);
        host.Reopen(115200);
    } else {
        // No answer from the running firmware: it restarts into the boot loader.
        EXPECT_FALSE(host.ReadFrame(100ms));
        // The query may go out only once the boot loader is up, because until then the device is
        // not listening at 115200.
        ASSERT_TRUE(WaitFor(simulator, InBootLoader)) << log.Text();
        host.Reopen(115200);
        host.Write(kQueryWire, true);
        const auto ack = host.ReadFrame(3s);
        ASSERT_TRUE(ack) << log.Text();
        EXPECT_EQ(*ack, kAck);
    }
    const auto info = host.ReadFrame(3s);
    ASSERT_TRUE(info) << log.Text();
    EXPECT_EQ(*info, kInfoRequest);

    // The information goes out twice, 3 ms apart. The repeated copy must be counted as a
    // duplicate, neither dropped as a bad frame nor answered as something new.
    host.Write(c.infoWire, true);
    std::this_thread::sleep_for(3ms);
    host.Write(c.infoWire, true);
    const auto answer = host.ReadFrame(3s);
    ASSERT_TRUE(answer) << log.Text();
    EXPECT_EQ(Hex(*answer), Hex(c.answerToInfo)) << log.Text();

    // Taken straight after the answer was read, so the second copy of the information must have
    // been counted by then.
    const sim::Summary s = simulator.GetSummary();
    EXPECT_EQ(s.blockCount, c.blockCount);
    EXPECT_EQ(s.duplicateInfo, 1);
    EXPECT_EQ(s.droppedFrames, 0) << log.Text();
    EXPECT_EQ(s.upgradeRequests, 1);
    EXPECT_EQ(s.queries, c.ackFromApp ? 0 : 1);
    // No data block is ever sent, so without a planned failure the upgrade is left Incomplete.
    EXPECT_EQ(s.result, c.fail ? sim::Result::DeviceFailed : sim::Result::Incomplete);
    // Nothing may have reached the host outside a valid frame: no telemetry, noise or broken
    // piece.
    EXPECT_TRUE(host.Skipped().empty()) << Hex(host.Skipped());
}

INSTANTIATE_TEST_SUITE_P(Sim, WorkedFrames, ::testing::ValuesIn(kWorked),
                         [](const auto& info) { return std::string(info.param.name); });

// Brings a fresh device from its running firmware to its first information request: the upgrade
// request at 19200, the switch to 115200, the query and its acknowledgement.
void ToInformationRequest(const sim::Simulator& simulator, TestHost& host, TraceLog& log) {
    // An ASSERT in here leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. It also sends just one upgrade request and one query, and the byte
    // numbers of the flip tests depend on that.
    host.Write(simtest::UpgradeRequest());
    ASSERT_TRUE(WaitFor(simulator, InBootLoader)) << log.Text();
    host.Reopen(115200);
    host.Write(kQueryWire, true);
    // ReadFrame gives an optional, and an empty one does not equal any frame, so a time-out fails
    // here just like a wrong frame.
    ASSERT_EQ(host.ReadFrame(3s), kAck);
    ASSERT_EQ(host.ReadFrame(3s), kInfoRequest);
}

TEST(SimDevice, DataFrameIsTakenAndTheNextBlockAsked) {
    TraceLog log;
    sim::Simulator simulator(FastOptions(log));
    const std::string path = simulator.Start();
    TestHost host(path, 19200);
    ASSERT_NO_FATAL_FAILURE(ToInformationRequest(simulator, host, log));
    // Announces two blocks. That makes block 2 the last one, which is allowed to be shorter than
    // 512 bytes.
    host.Write(simtest::FwInfoFrame(2), true);
    ASSERT_EQ(host.ReadFrame(3s), kRequestBlock1) << log.Text();
    host.Write(simtest::DataFrame(1, Bytes(512, 0xAA)), true);  // every data byte escaped
    EXPECT_EQ(host.ReadFrame(3s), kRequestBlock2) << log.Text();
    host.Write(simtest::DataFrame(2, Bytes(3, 0x7D)), true);
    // With two blocks announced, the request for block 3 tells the host that the upgrade is
    // complete. It is not a wish for more data.
    EXPECT_EQ(host.ReadFrame(3s), RequestFrame(3)) << log.Text();
    const sim::Summary s = simulator.GetSummary();
    EXPECT_EQ(s.result, sim::Result::Completed);
    // The whole buffer starts as 7D and its first 512 bytes are then overwritten with AA. The size
    // of 515 also checks that the short last block is kept without padding.
    Bytes expected(512 + 3, 0x7D);
    std::fill_n(expected.begin(), 512, 0xAA);
    EXPECT_EQ(s.image, expected);
}

// ---------------------------------------------------------------------------------------------
// The line rate: bytes sent at another rate than the device listens at arrive garbled.

TEST(SimWrongRate, UpgradeRequestAt115200DoesNotReachTheRunningFirmware) {
    TraceLog log;
    sim::Simulator simulator(FastOptions(log));
    const std::string path = simulator.Start();
    TestHost host(path, 115200);
    host.Write(simtest::UpgradeRequest());
    // The upgrade request is 6 bytes long, so this waits until the whole frame has arrived
    // garbled. Without it the zero checked below could simply mean that nothing had arrived yet.
    ASSERT_TRUE(WaitFor(simulator, [](const sim::Summary& s) { return s.garbledBytes == 6; })) << log.Text();
    std::this_thread::sleep_for(200ms);  // well past the boot delay
    sim::Summary s = simulator.GetSummary();
    EXPECT_EQ(s.phase, sim::Phase::RunningFirmware);
    EXPECT_EQ(s.upgradeRequests, 0);

    // The same device must take a proper request afterwards, so the garbled bytes may leave
    // nothing behind that spoils the next frame.
    host.SetRates(19200, 19200);
    host.Write(simtest::UpgradeRequest());
    EXPECT_TRUE(WaitFor(simulator, InBootLoader)) << log.Text();
}

struct WrongRateCase {
    const char* name;
    // Each rate differs from the 115200 of the boot loader, so the query has to arrive garbled.
    int hostRate;
};

// A pty keeps one rate for both directions of its terminal side.
const WrongRateCase kWrongRate[] = {
    {"host_sends_at_19200", 19200},
    {"host_sends_at_38400", 38400},
    {"host_sends_at_57600", 57600},
    {"host_sends_at_9600", 9600},
};

class WrongRate : public ::testing::TestWithParam<WrongRateCase> {};

// Brings the device into the boot loader at the right rate first, so the rate of the query is the
// only thing wrong.
TEST_P(WrongRate, QueryIsGarbledAndNotAccepted) {
    const auto& c = GetParam();
    TraceLog log;
    sim::Simulator simulator(FastOptions(log));
    const std::string path = simulator.Start();
    TestHost host(path, 19200);
    host.Write(simtest::UpgradeRequest());
    ASSERT_TRUE(WaitFor(simulator, InBootLoader)) << log.Text();

    host.SetRates(c.hostRate, c.hostRate);
    host.Write(kQueryWire, true);
    // The wait is longer than the 300 ms time-outs, so an answer or request sent late by a timer
    // would be caught as well.
    EXPECT_FALSE(host.ReadFrame(400ms)) << log.Text();
    sim::Summary s = simulator.GetSummary();
    EXPECT_EQ(s.queries, 0) << log.Text();
    // The query is 7 bytes long and each of them must be counted as garbled.
    EXPECT_EQ(s.garbledBytes, 7);
    // Garbled bytes may look like noise between frames or like the start of a broken one. How they
    // fall depends on the rate, so only the sum of both counters is checked.
    EXPECT_GT(s.strayBytes + s.droppedFrames, 0);

    // At the right rate the same device answers.
    host.SetRates(115200, 115200);
    host.Write(kQueryWire, true);
    EXPECT_EQ(host.ReadFrame(3s), kAck) << log.Text();
}

TEST(SimWrongRate, AnswerAtTheBootRateIsGarbledForAHostThatStaysAt19200) {
    TraceLog log;
    sim::SimOptions o = FastOptions(log);
    // With the acknowledgement coming from the running firmware at 19200, the host gets a valid
    // answer first and misses only what follows at the other rate.
    o.ackFromApp = true;
    sim::Simulator simulator(o);
    const std::string path = simulator.Start();
    TestHost host(path, 19200);
    host.Write(simtest::UpgradeRequest());
    ASSERT_EQ(host.ReadFrame(3s), kAck) << log.Text();
    // The host does not switch: the boot loader's request comes at 115200 and is noise here.
    ASSERT_TRUE(WaitFor(simulator, [](const sim::Summary& s) { return s.garbledToHost >= 7; })) << log.Text();
    EXPECT_FALSE(host.ReadFrame(100ms));
    // Switched, the host gets the request when it is asked again.
    host.SetRates(115200, 115200);
    // Nothing is written after the switch. The request read here comes from the device's own
    // time-out of 300 ms, which is why exactly one repeat is expected.
    EXPECT_EQ(host.ReadFrame(3s), kInfoRequest) << log.Text();
    EXPECT_EQ(simulator.GetSummary().repeats, 1);
}

INSTANTIATE_TEST_SUITE_P(Sim, WrongRate, ::testing::ValuesIn(kWrongRate),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Strict checks of every frame during the transfer: a bad frame is dropped and counted, and the
// block is asked again after the time-out.

Bytes Mutated(const Bytes& payload, const std::function<void(Bytes&)>& mutate, bool escape = true) {
    // Builds a correct frame, lets the caller damage it, and escapes it last, so indexes in the
    // callback refer to the plain bytes. The checksum is not worked out again after the change.
    // With escape set to false the plain bytes go out as they are.
    Bytes frame = iap::MakeFrame(payload);
    mutate(frame);
    if (!escape) return frame;
    // In the worst case each byte becomes two, so twice the size is enough. EscapeFrame returns
    // the length actually used and the buffer is cut to it.
    Bytes wire(2 * frame.size());
    wire.resize(static_cast<std::size_t>(iap::EscapeFrame(frame.data(), wire.data())));
    return wire;
}

// Lays out the command, the block number with its low byte first, and then the data from index 3.
// It does not check the size, so the cases can build blocks that are too short or too long.
Bytes DataPayload(int block, const Bytes& data) {
    Bytes p(3 + data.size());
    p[0] = iap::IAP_CMD_DATA;
    p[1] = static_cast<std::uint8_t>(block & 0xFF);
    p[2] = static_cast<std::uint8_t>(block >> 8);
    std::copy(data.begin(), data.end(), p.begin() + 3);
    return p;
}

// A full block and a block of 100 bytes make up a valid image of two blocks. The strict checks
// announce that count and finish the upgrade with these two.
const Bytes kBlock1 = simtest::RandomImage(512, 11);
const Bytes kBlock2 = simtest::RandomImage(100, 12);

struct BadFrameCase {
    const char* name;
    // A function and not the bytes themselves, so each frame is built when its test runs.
    std::function<Bytes()> wire;
};

// Each entry breaks one rule of the block 1 transfer. In the checksum case size() - 2 is the byte
// before the closing FF. In the length case a full block has the length 519, or 07 02, and writing
// 06 into the low byte makes it claim 518.
const BadFrameCase kBadFrames[] = {
    {"checksum", [] { return Mutated(DataPayload(1, kBlock1), [](Bytes& f) { f[f.size() - 2] ^= 0x01; }); }},
    {"terminator_missing", [] {
         // Only the closing FF is taken away. The length and the checksum stay correct, so the
         // missing end is the one thing wrong.
         Bytes w = simtest::DataFrame(1, kBlock1);
         w.pop_back();
         return w;
     }},
    {"length_field", [] { return Mutated(DataPayload(1, kBlock1), [](Bytes& f) { f[2] = 0x06; }); }},
    {"unescaped_bytes", [] {
         // The data holds an AA that is sent without its escape. The callback changes nothing, so
         // length and checksum fit the plain bytes and only the missing escape is wrong.
         Bytes data(512, 0x11);
         data[10] = 0xAA;
         return Mutated(DataPayload(1, data), [](Bytes&) {}, false);
     }},
    {"invalid_escape", [] {
         // The pair goes into the escaped wire bytes, not the plain frame. Undone with 0x20, 7D 41
         // would give 0x61, and it also adds something the length does not count.
         Bytes w = simtest::DataFrame(1, kBlock1);
         w.insert(w.begin() + 20, {0x7D, 0x41});
         return w;
     }},
    {"wrong_block_number", [] { return simtest::DataFrame(2, kBlock1); }},
    {"block_number_zero", [] { return simtest::DataFrame(0, kBlock1); }},
    {"short_block_not_last", [] { return simtest::DataFrame(1, Bytes(kBlock1.begin(), kBlock1.end() - 1)); }},
    {"block_longer_than_512", [] {
         // DataFrame works out length and checksum for all 513 bytes, so the frame itself is well
         // formed and only the limit of 512 rejects it.
         Bytes data = kBlock1;
         data.push_back(0x00);
         return simtest::DataFrame(1, data);
     }},
    {"no_data", [] { return simtest::DataFrame(1, {}); }},
    {"no_block_number", [] { return simtest::HostFrame({iap::IAP_CMD_DATA}); }},
    {"unknown_command", [] { return simtest::HostFrame({0x42, 0x01, 0x00}); }},
    {"empty_payload", [] { return simtest::HostFrame({}); }},
    {"query_with_extra_byte", [] { return simtest::HostFrame({iap::IAP_CMD_QUERY, 0x00}); }},
    {"other_firmware_information", [] { return simtest::FwInfoFrame(3); }},
    {"firmware_information_flag", [] { return simtest::HostFrame({iap::IAP_CMD_FW_INFO, 0x02, 0x00, 0x02}); }},
    {"upgrade_request_at_boot_rate", [] { return simtest::UpgradeRequest(); }},
    {"frame_broken_off", [] {
         // Only the first 100 bytes are sent and then the line goes quiet. The device has to give
         // up the unfinished frame, or the good block sent later would be read as its
         // continuation.
         Bytes w = simtest::DataFrame(1, kBlock1);
         w.resize(100);
         return w;
     }},
};

class StrictChecks : public ::testing::TestWithParam<BadFrameCase> {};

// Sends one bad frame where block 1 is expected, checks that the only reaction is the same request
// again, and then completes the upgrade to show that the bad frame left no trace.
TEST_P(StrictChecks, BadFrameIsDroppedAndTheBlockAskedAgain) {
    TraceLog log;
    sim::Simulator simulator(FastOptions(log));
    const std::string path = simulator.Start();
    TestHost host(path, 19200);
    ASSERT_NO_FATAL_FAILURE(ToInformationRequest(simulator, host, log));
    // Announces two blocks. The case with other firmware information sends a count of 3 and so
    // contradicts this frame, while an identical copy would count as a duplicate and not as a
    // drop.
    host.Write(simtest::FwInfoFrame(2), true);
    ASSERT_EQ(host.ReadFrame(3s), kRequestBlock1) << log.Text();

    host.Write(GetParam().wire(), true);
    // Waits well beyond the block time-out of 300 ms, since the repeated request comes only after
    // it.
    const auto again = host.ReadFrame(5s);
    ASSERT_TRUE(again) << log.Text();
    EXPECT_EQ(*again, kRequestBlock1) << "the block is asked again, nothing else\n" << log.Text();
    sim::Summary s = simulator.GetSummary();
    // Exactly one: a frame that breaks apart while being read must not be counted once per piece.
    EXPECT_EQ(s.droppedFrames, 1) << log.Text();
    EXPECT_EQ(s.repeats, 1);
    EXPECT_EQ(s.blocks, 0);

    // The upgrade goes on.
    host.Write(simtest::DataFrame(1, kBlock1), true);
    ASSERT_EQ(host.ReadFrame(3s), kRequestBlock2) << log.Text();
    host.Write(simtest::DataFrame(2, kBlock2), true);
    ASSERT_EQ(host.ReadFrame(3s), RequestFrame(3)) << log.Text();
    s = simulator.GetSummary();
    EXPECT_EQ(s.result, sim::Result::Completed);
    Bytes image = kBlock1;
    image.insert(image.end(), kBlock2.begin(), kBlock2.end());
    EXPECT_EQ(s.image, image);
}

INSTANTIATE_TEST_SUITE_P(Sim, StrictChecks, ::testing::ValuesIn(kBadFrames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimDevice, InformationIsAskedAgainWhenNoneComes) {
    TraceLog log;
    sim::Simulator simulator(FastOptions(log));
    const std::string path = simulator.Start();
    TestHost host(path, 19200);
    ASSERT_NO_FATAL_FAILURE(ToInformationRequest(simulator, host, log));
    // The clock starts after the first request has been read, so it can measure slightly less than
    // the 300 ms the device waits. The lower bound of 200 ms leaves room for that.
    const auto first = Clock::now();
    ASSERT_EQ(host.ReadFrame(3s), kInfoRequest) << log.Text();
    EXPECT_GE(Clock::now() - first, 200ms);  // after the time-out, less what reading took
    EXPECT_EQ(simulator.GetSummary().repeats, 1);
    // The information that answers the repeated request is taken.
    host.Write(simtest::FwInfoFrame(1), true);
    EXPECT_EQ(host.ReadFrame(3s), kRequestBlock1) << log.Text();
}

// ---------------------------------------------------------------------------------------------
// Whole upgrades by the scripted host.

struct SizeCase {
    const char* name;
    std::size_t size;
};

// The sizes sit on both sides of the block limit of 512. They need 0, 1, 1, 1, 2 and 6 blocks;
// 2816 bytes are five full blocks and a half one.
const SizeCase kSizes[] = {
    {"empty", 0}, {"one_byte", 1}, {"short_block", 511}, {"one_block", 512},
    {"block_and_a_byte", 513}, {"five_and_a_half_blocks", 2816},
};

class WholeUpgrade : public ::testing::TestWithParam<SizeCase> {};

// Runs a whole upgrade through the scripted host and compares the image three ways: as counters,
// as kept in the summary, and as saved to a file.
TEST_P(WholeUpgrade, SavedImageIsByteIdentical) {
    TraceLog log;
    sim::SimOptions o = FastOptions(log);
    // Any file with this name is removed before the run, so an old result cannot pass for a new
    // one.
    const std::string save = TempPath(std::string(GetParam().name) + ".img");
    ::unlink(save.c_str());
    o.savePath = save;
    // The device plays a single upgrade and then ends by itself, which is what WaitForEnd relies
    // on below.
    o.once = true;
    sim::Simulator simulator(o);
    const std::string path = simulator.Start();
    const Bytes image = simtest::RandomImage(GetParam().size, 5);
    // Rounds up to whole blocks: 513 bytes give 1024 / 512 = 2, and 0 bytes give 511 / 512 = 0.
    const int blocks = static_cast<int>((image.size() + 511) / 512);

    TestHost host;
    const simtest::FlashOutcome out = simtest::Flash(host, path, image);
    ASSERT_TRUE(out.success) << log.Text();
    std::vector<int> expected;
    // The list runs to one past the last block, because that final request reports completion. For
    // the empty image it is just 1.
    for (int n = 1; n <= blocks + 1; ++n) expected.push_back(n);
    EXPECT_EQ(out.requests, expected);
    host.Close();  // the run ends once the host has let go of the line
    EXPECT_TRUE(simulator.WaitForEnd(5s));

    const sim::Summary s = simulator.GetSummary();
    EXPECT_EQ(s.result, sim::Result::Completed) << log.Text();
    EXPECT_EQ(s.phase, sim::Phase::Ended);
    EXPECT_EQ(s.blockCount, blocks);
    EXPECT_EQ(s.blocks, blocks);
    EXPECT_EQ(s.bytes, image.size());
    EXPECT_EQ(s.repeats, 0) << log.Text();
    EXPECT_EQ(s.droppedFrames, 0) << log.Text();
    EXPECT_EQ(s.upgrades, 1);
    EXPECT_EQ(s.image, image);
    // Checked after the run has ended, so the file is expected to be complete by then.
    EXPECT_EQ(ReadFile(save), image);
    struct stat st {};
    // No partial file may be left beside the saved image.
    EXPECT_NE(::stat((save + ".part").c_str(), &st), 0);
    ::unlink(save.c_str());
}

INSTANTIATE_TEST_SUITE_P(Sim, WholeUpgrade, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimDevice, PlaysUntilStoppedAndTakesASecondUpgrade) {
    TraceLog log;
    sim::Simulator simulator(FastOptions(log));
    const std::string path = simulator.Start();
    const Bytes first = simtest::RandomImage(1500, 1);
    const Bytes second = simtest::RandomImage(700, 2);
    {
        // The host lives in its own block so that it is gone before the next one opens the same
        // path.
        TestHost host;
        ASSERT_TRUE(simtest::Flash(host, path, first).success) << log.Text();
    }
    // The new firmware runs at 19200 again after the boot delay.
    ASSERT_TRUE(WaitFor(simulator, [](const sim::Summary& s) { return s.phase == sim::Phase::RunningFirmware; }));
    {
        TestHost host;
        ASSERT_TRUE(simtest::Flash(host, path, second).success) << log.Text();
    }
    // Without the once option a completed upgrade does not end the run, so only Stop() below may
    // do it.
    EXPECT_FALSE(simulator.Ended());
    const sim::Summary s = simulator.GetSummary();
    EXPECT_EQ(s.upgrades, 2);
    // The second image has to replace the first, not follow it.
    EXPECT_EQ(s.image, second);
    EXPECT_EQ(s.result, sim::Result::Completed);
    simulator.Stop();
    EXPECT_TRUE(simulator.Ended());
}

TEST(SimDevice, LineRateMakesABlockTakeItsTimeOnTheWire) {
    TraceLog log;
    sim::SimOptions o = FastOptions(log);
    // Without this option the time on the wire is not modelled, and the reply would come much
    // sooner than the bound checked below.
    o.lineRate = true;
    sim::Simulator simulator(o);
    const std::string path = simulator.Start();
    TestHost host(path, 19200);
    ASSERT_NO_FATAL_FAILURE(ToInformationRequest(simulator, host, log));
    host.Write(simtest::FwInfoFrame(2), true);
    ASSERT_EQ(host.ReadFrame(3s), kRequestBlock1) << log.Text();
    // Taken before the write, so the time needed to send the block belongs to the measurement.
    const auto sent = Clock::now();
    // The value 0x11 needs no escape. The frame is therefore exactly 2 + 2 + 1 + 2 + 512 + 1 + 1 =
    // 521 bytes, the number the bound is worked out from.
    host.Write(simtest::DataFrame(1, Bytes(512, 0x11)), true);
    ASSERT_EQ(host.ReadFrame(3s), kRequestBlock2) << log.Text();
    // 521 bytes in and 9 bytes out, 10 bits each at 115200 bit/s: 46 ms at least.
    EXPECT_GE(Clock::now() - sent, 45ms);
}

TEST(SimDevice, RunningFirmwareSendsTelemetryUntilItRestarts) {
    TraceLog log;
    sim::SimOptions o = FastOptions(log);
    // One telemetry period is 20 ms, so the read of 200 ms below has room for several lines even
    // if the machine is slow.
    o.telemetryPeriod = 20ms;
    o.bootDelay = 3000ms;  // wide enough for a loaded machine
    sim::Simulator simulator(o);
    const std::string path = simulator.Start();
    TestHost host(path, 19200);
    const Bytes before = host.ReadFor(200ms);
    ASSERT_FALSE(before.empty());
    for (const auto b : before) ASSERT_LT(b, 0x80) << "ASCII only: never the start of a frame";
    EXPECT_NE(std::string(before.begin(), before.end()).find("ATT "), std::string::npos);

    host.Write(simtest::UpgradeRequest(), true);
    ASSERT_TRUE(WaitFor(simulator, [](const sim::Summary& s) { return s.phase == sim::Phase::Restarting; }));
    // Where a host switches rates (600 ms after its first request) the line is still busy.
    std::this_thread::sleep_for(600ms);
    // The upgrade request does not silence the telemetry: it goes on while the device waits to
    // restart.
    EXPECT_FALSE(host.ReadFor(100ms).empty());
    // About 700 ms of the 3000 ms boot delay are used up by now, so the phase must not have
    // changed.
    EXPECT_EQ(simulator.GetSummary().phase, sim::Phase::Restarting);

    // The boot loader speaks only when spoken to.
    ASSERT_TRUE(WaitFor(simulator, InBootLoader, 10s)) << log.Text();
    // Clears telemetry that was still in the line. Without this the check for silence could fail
    // on bytes sent before the restart.
    host.ReadFor(50ms);
    EXPECT_TRUE(host.ReadFor(300ms).empty());
}

TEST(SimDevice, StopHangsUpTheTerminalSide) {
    TraceLog log;
    sim::Simulator simulator(FastOptions(log));
    const std::string path = simulator.Start();
    TestHost host(path, 19200);
    simulator.Stop();
    // The host reads once after the stop, to give it the chance to notice that the other side is
    // gone.
    host.ReadFor(100ms);
    EXPECT_TRUE(host.HungUp());
    EXPECT_TRUE(simulator.Ended());
    simulator.Stop();  // again: nothing happens
}

// ---------------------------------------------------------------------------------------------
// Faults on demand.

struct FaultCase {
    const char* name;
    // Changes the fast options before the simulator is built from them.
    std::function<void(sim::SimOptions&)> set;
    std::size_t imageSize;
    simtest::FlashScript script;
    // Receives what the host saw, what the device counted and the image that was sent, so a case
    // can compare both ends of the line.
    std::function<void(const simtest::FlashOutcome&, const sim::Summary&, const Bytes& image)> check;
    bool quietLine = false;  // the host receives no byte at all
};

// Most cases send 1100 bytes, which makes three blocks of 512, 512 and 76 bytes and a completing
// request for block 4. Cases where no acknowledgement can come set a deadline of one second, so
// the host gives up quickly.
const FaultCase kFaults[] = {
    {"silent",
     [](sim::SimOptions& o) {
         o.silent = true;
         // Telemetry is switched on here so that the check for a quiet line has something to
         // prove.
         o.telemetryPeriod = 20ms;  // no telemetry either
     },
     1100, {.deadline = 1000ms},
     [](const simtest::FlashOutcome& out, const sim::Summary& s, const Bytes&) {
         EXPECT_FALSE(out.acknowledged);
         EXPECT_GE(s.upgradeRequests, 1);  // what arrives is still taken
         EXPECT_GE(s.queries, 1);
         EXPECT_EQ(s.result, sim::Result::Incomplete);
     },
     true},
    {"no_boot", [](sim::SimOptions& o) { o.noBoot = true; }, 1100, {.deadline = 1000ms},
     [](const simtest::FlashOutcome& out, const sim::Summary& s, const Bytes&) {
         EXPECT_FALSE(out.acknowledged);
         // Left without an answer, the scripted host sends its upgrade request four times. The
         // byte counts of the two cases that damage everything rest on the same number.
         EXPECT_EQ(s.upgradeRequests, 4);
         EXPECT_EQ(s.phase, sim::Phase::RunningFirmware);
         EXPECT_EQ(s.queries, 0);
         // Requests did arrive, but the device stayed in its firmware. That is reported as
         // NoUpgrade, while a device that restarted and got no further is Incomplete.
         EXPECT_EQ(s.result, sim::Result::NoUpgrade);
     }},
    {"fail_1_at_1", [](sim::SimOptions& o) { o.fail = sim::FailAt{1, 1}; }, 1100, {},
     [](const simtest::FlashOutcome& out, const sim::Summary& s, const Bytes&) {
         EXPECT_EQ(out.errorCode, 1);
         // The failure is sent in place of the first request, so the host is not asked for a
         // single block.
         EXPECT_TRUE(out.requests.empty());
         EXPECT_EQ(s.result, sim::Result::DeviceFailed);
     }},
    {"fail_2_at_2", [](sim::SimOptions& o) { o.fail = sim::FailAt{2, 2}; }, 1100, {},
     [](const simtest::FlashOutcome& out, const sim::Summary& s, const Bytes&) {
         EXPECT_EQ(out.errorCode, 2);
         EXPECT_EQ(out.requests, (std::vector<int>{1}));
         EXPECT_EQ(s.result, sim::Result::DeviceFailed);
         // Block 1 was taken before the failure came in place of the request for block 2, so one
         // block is counted.
         EXPECT_EQ(s.blocks, 1);
     }},
    {"fail_3_at_3", [](sim::SimOptions& o) { o.fail = sim::FailAt{3, 3}; }, 1100, {},
     [](const simtest::FlashOutcome& out, const sim::Summary& s, const Bytes&) {
         EXPECT_EQ(out.errorCode, 3);
         EXPECT_EQ(out.requests, (std::vector<int>{1, 2}));
         EXPECT_EQ(s.result, sim::Result::DeviceFailed);
     }},
    {"fail_4_at_2_goes_on", [](sim::SimOptions& o) { o.fail = sim::FailAt{4, 2}; }, 1100, {},
     [](const simtest::FlashOutcome& out, const sim::Summary& s, const Bytes& image) {
         EXPECT_TRUE(out.success);
         EXPECT_EQ(out.errorCodes, (std::vector<int>{4}));
         // Code 4 does not end the upgrade. It takes the place of the first request for block 2,
         // and the device then asks for that block again. The host therefore sees 2 only once in
         // its list, while the device counts one repeat.
         EXPECT_EQ(out.requests, (std::vector<int>{1, 2, 3, 4}));
         EXPECT_EQ(s.repeats, 1);
         EXPECT_EQ(s.result, sim::Result::Completed);
         EXPECT_EQ(s.image, image);
     }},
    {"fail_past_the_last_block_never_fires", [](sim::SimOptions& o) { o.fail = sim::FailAt{1, 9}; }, 1100, {},
     [](const simtest::FlashOutcome& out, const sim::Summary& s, const Bytes& image) {
         // Three blocks lead to requests up to number 4, so a failure planned for block 9 does not
         // come up.
         EXPECT_TRUE(out.success);
         EXPECT_EQ(s.image, image);
     }},
    {"drop_everything", [](sim::SimOptions& o) { o.dropProbability = 1.0; }, 1100, {.deadline = 1000ms},
     [](const simtest::FlashOutcome& out, const sim::Summary& s, const Bytes&) {
         EXPECT_FALSE(out.acknowledged);
         // Four upgrade requests of 6 bytes each are lost at the least, and none of them reaches
         // the firmware.
         EXPECT_GE(s.lostBytes, 4 * 6);
         EXPECT_EQ(s.upgradeRequests, 0);
     }},
    {"corrupt_everything", [](sim::SimOptions& o) { o.corruptProbability = 1.0; }, 1100, {.deadline = 1000ms},
     [](const simtest::FlashOutcome& out, const sim::Summary& s, const Bytes&) {
         EXPECT_FALSE(out.acknowledged);
         EXPECT_GE(s.corruptedBytes, 4 * 6);
         EXPECT_EQ(s.upgradeRequests, 0);
     }},
    {"drop_some", [](sim::SimOptions& o) { o.dropProbability = 0.002; o.seed = 5; }, 2600, {.deadline = 30s},
     [](const simtest::FlashOutcome& out, const sim::Summary& s, const Bytes& image) {
         EXPECT_TRUE(out.success);
         // These two checks need a run in which some byte is lost and a repeat follows. A new
         // seed, probability or image size can change that, so they belong together.
         EXPECT_GT(s.lostBytes, 0);
         EXPECT_GT(s.repeats, 0);
         EXPECT_EQ(s.image, image);
     }},
    {"corrupt_some", [](sim::SimOptions& o) { o.corruptProbability = 0.002; o.seed = 9; }, 2600, {.deadline = 30s},
     [](const simtest::FlashOutcome& out, const sim::Summary& s, const Bytes& image) {
         EXPECT_TRUE(out.success);
         EXPECT_GT(s.corruptedBytes, 0);
         EXPECT_GT(s.repeats, 0);
         EXPECT_EQ(s.image, image);
     }},
    {"ack_from_app", [](sim::SimOptions& o) { o.ackFromApp = true; }, 1100, {.ackAtAppRate = true},
     [](const simtest::FlashOutcome& out, const sim::Summary& s, const Bytes& image) {
         EXPECT_TRUE(out.success);
         EXPECT_EQ(out.ackBytes, kAck);
         EXPECT_EQ(s.upgradeRequests, 1);  // the host stops asking once acknowledged
         EXPECT_EQ(s.queries, 0);
         EXPECT_EQ(s.image, image);
     }},
    {"line_rate", [](sim::SimOptions& o) { o.lineRate = true; }, 1100, {},
     [](const simtest::FlashOutcome& out, const sim::Summary& s, const Bytes& image) {
         EXPECT_TRUE(out.success);
         // A full block takes about 46 ms at this rate, well inside the block time-out of 300 ms,
         // so real wire time must not cause a repeat.
         EXPECT_EQ(s.repeats, 0);
         EXPECT_EQ(s.image, image);
     }},
    {"host_forgets_to_switch", [](sim::SimOptions&) {}, 1100, {.forgetToSwitch = true, .deadline = 1000ms},
     [](const simtest::FlashOutcome& out, const sim::Summary& s, const Bytes&) {
         EXPECT_FALSE(out.acknowledged);
         EXPECT_EQ(s.queries, 0);
         // The upgrade request got through at 19200 and the device restarted, but the queries came
         // at that same rate and were garbled. That is why the result is Incomplete and not
         // NoUpgrade.
         EXPECT_GT(s.garbledBytes, 0);
         EXPECT_EQ(s.result, sim::Result::Incomplete);
     }},
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

// One body for all faults: set the options, let the scripted host try an upgrade, and hand both
// ends to the check of the case.
TEST_P(Faults, DoWhatTheySay) {
    const auto& c = GetParam();
    TraceLog log;
    sim::SimOptions o = FastOptions(log);
    c.set(o);
    sim::Simulator simulator(o);
    const std::string path = simulator.Start();
    const Bytes image = simtest::RandomImage(c.imageSize, 3);
    // Opened by Flash() and kept after it, because the bytes it skipped are looked at below.
    TestHost host;
    const simtest::FlashOutcome out = simtest::Flash(host, path, image, c.script);
    const sim::Summary s = simulator.GetSummary();
    c.check(out, s, image);
    if (c.quietLine) {
        EXPECT_TRUE(host.Skipped().empty()) << Hex(host.Skipped());
    }
    // The checks of the cases cannot reach the log, so the trace is printed here when one of them
    // has failed.
    if (HasFailure()) std::cerr << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Sim, Faults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimFaults, FailureEndsAOnceRun) {
    TraceLog log;
    sim::SimOptions o = FastOptions(log);
    // Code 2 in place of the first request: a failed upgrade has to end a once run just as a
    // completed one does.
    o.fail = sim::FailAt{2, 1};
    o.once = true;
    sim::Simulator simulator(o);
    const std::string path = simulator.Start();
    TestHost host;
    const auto out = simtest::Flash(host, path, simtest::RandomImage(600, 1));
    EXPECT_EQ(out.errorCode, 2);
    // The device waits for the host to leave the line, so WaitForEnd must come after this.
    host.Close();
    EXPECT_TRUE(simulator.WaitForEnd(5s));
    EXPECT_EQ(simulator.GetSummary().result, sim::Result::DeviceFailed);
}

// ---------------------------------------------------------------------------------------------
// What the link cannot see: changes on the line that keep a frame valid. Flips at fixed byte
// numbers make them exact. The host's bytes are numbered from its first write: the upgrade
// request 0..5, the query 6..12, the firmware information for 1 block 13..22, then the data
// frame of block 1 from 23 (its data from 30, its checksum at 542).

constexpr std::uint64_t kFirstData = 30;
// The data frame starts at 23 with two start bytes, two of length, the command and two of block
// number, which puts the data at 30. Its 512 bytes end at 541 and the checksum follows.
constexpr std::uint64_t kDataChecksum = 542;

// One block whose first two data bytes are 01 02 (sum of the frame's bytes 0x4E); nothing in it
// is escaped, so the byte numbers above hold.
Bytes FlipImage() {
    Bytes data(512, 0x00);
    data[0] = 0x01;
    data[1] = 0x02;
    return data;
}

struct FlipCase {
    const char* name;
    std::vector<sim::LineFlip> flips;
    bool taken;          // the device takes the changed frame and asks for block 2
    // Holds the bytes after the flips, not those that were sent.
    Bytes firstData;     // with taken: the first two bytes the device keeps
};

// The mask is XORed onto the byte with that number: 01 with mask 01 becomes 00, 02 with mask 01
// becomes 03, and 4E with mask 03 becomes 4D.
sim::LineFlip HostFlip(std::uint64_t index, std::uint8_t mask) {
    return {sim::Direction::HostToDevice, index, mask};
}

const FlipCase kFlips[] = {
    // 01 02 -> 00 03: the sum stays, the checksum passes.
    {"offsetting_pair", {HostFlip(kFirstData, 0x01), HostFlip(kFirstData + 1, 0x01)}, true, {0x00, 0x03}},
    // 01 -> 00 and the checksum 4E -> 4D: they agree.
    {"data_and_checksum_agree", {HostFlip(kFirstData, 0x01), HostFlip(kDataChecksum, 0x03)}, true, {0x00, 0x02}},
    {"single_flip_is_caught", {HostFlip(kFirstData, 0x01)}, false, {}},
    // 01 02 -> 00 00: the sum changes by 3.
    {"pair_that_does_not_offset", {HostFlip(kFirstData, 0x01), HostFlip(kFirstData + 1, 0x02)}, false, {}},
};

class Flips : public ::testing::TestWithParam<FlipCase> {};

// The simulator knows which bytes it flipped, so it can count a changed frame that passed the
// checksum, something neither end could tell from the line.
TEST_P(Flips, AChangedFrameTakenIsCountedAsUndetected) {
    const FlipCase& c = GetParam();
    TraceLog log;
    sim::SimOptions o = FastOptions(log);
    o.flips = c.flips;
    sim::Simulator simulator(o);
    const std::string path = simulator.Start();
    TestHost host(path, 19200);
    ASSERT_NO_FATAL_FAILURE(ToInformationRequest(simulator, host, log));
    // Must announce one block: the byte numbers include this frame of 10 bytes, and any extra
    // write before the data would make the flips hit other bytes.
    host.Write(simtest::FwInfoFrame(1), true);
    ASSERT_EQ(host.ReadFrame(3s), kRequestBlock1) << log.Text();
    const Bytes image = FlipImage();
    host.Write(simtest::DataFrame(1, image), true);
    if (c.taken) {
        ASSERT_EQ(host.ReadFrame(3s), kRequestBlock2) << log.Text();
        const sim::Summary s = simulator.GetSummary();
        EXPECT_EQ(s.undetectedCorruptions, 1) << log.Text();
        EXPECT_EQ(s.droppedFrames, 0);
        EXPECT_EQ(s.result, sim::Result::Completed);
        ASSERT_EQ(s.image.size(), image.size());
        EXPECT_EQ(Bytes(s.image.begin(), s.image.begin() + 2), c.firstData);
        // The upgrade counts as completed although the device holds an image other than the one
        // sent.
        EXPECT_NE(s.image, image);
    } else {
        // Dropped, asked again after the block time-out, and taken whole the second time.
        ASSERT_EQ(host.ReadFrame(3s), kRequestBlock1) << log.Text();
        // The second copy has higher byte numbers, so the flips no longer touch it and the same
        // frame now passes.
        host.Write(simtest::DataFrame(1, image), true);
        ASSERT_EQ(host.ReadFrame(3s), kRequestBlock2) << log.Text();
        const sim::Summary s = simulator.GetSummary();
        EXPECT_EQ(s.undetectedCorruptions, 0) << log.Text();
        EXPECT_EQ(s.droppedFrames, 1);
        EXPECT_EQ(s.image, image);
    }
    // Each flip must have struck exactly once. This also shows that its byte number was reached.
    EXPECT_EQ(simulator.GetSummary().corruptedBytes, static_cast<int>(c.flips.size()));
}

INSTANTIATE_TEST_SUITE_P(Sim, Flips, ::testing::ValuesIn(kFlips),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply changed so that it stays a valid frame reaches the host as if the device had sent it.
TEST(SimFlips, ChangedReplyThatStaysValidIsCounted) {
    struct Case {
        std::vector<sim::LineFlip> flips;
        // Compared directly with what ReadFrame returns, so a time-out on the host's side does not
        // match.
        std::optional<Bytes> firstFrame;  // the first valid frame the host reads
        int counted;
    };
    // The device's bytes have their own numbering. With telemetry off the acknowledgement is the
    // first thing it sends, so its code is byte 5 and its checksum byte 6.
    const sim::Direction out = sim::Direction::DeviceToHost;
    const Case cases[] = {
        // The acknowledgement AA 55 06 00 FE 0F 13 FF with its code and checksum both lowered by 1.
        {{{out, 5, 0x01}, {out, 6, 0x01}}, Bytes{0xAA, 0x55, 0x06, 0x00, 0xFE, 0x0E, 0x12, 0xFF}, 1},
        // Only the code: the checksum no longer fits, the host skips it and reads the next frame.
        {{{out, 5, 0x01}}, kInfoRequest, 0},
    };
    for (const Case& c : cases) {
        TraceLog log;
        sim::SimOptions o = FastOptions(log);
        o.flips = c.flips;
        sim::Simulator simulator(o);
        const std::string path = simulator.Start();
        TestHost host(path, 19200);
        host.Write(simtest::UpgradeRequest());
        ASSERT_TRUE(WaitFor(simulator, InBootLoader)) << log.Text();
        host.Reopen(115200);
        host.Write(kQueryWire, true);
        EXPECT_EQ(host.ReadFrame(3s), c.firstFrame) << log.Text();
        EXPECT_EQ(simulator.GetSummary().changedRepliesValid, c.counted) << log.Text();
        // That counter stands for frames the device took from the host. Changes in the other
        // direction must not show up in it.
        EXPECT_EQ(simulator.GetSummary().undetectedCorruptions, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// The symbolic link.

struct LinkCase {
    const char* name;
    // Puts something at the path before the simulator starts, or leaves it free.
    std::function<void(const std::string& path)> prepare;
    bool accepted;
};

// The link may be made where nothing exists or where an old link points to a terminal. A file, a
// directory or a link to anything else must make the start fail and stay in place.
const LinkCase kLinks[] = {
    {"nothing_there", [](const std::string&) {}, true},
    {"stale_link_to_a_pty", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/pts/9999", p.c_str()), 0); }, true},
    {"regular_file", [](const std::string& p) { std::ofstream(p) << "keep me"; }, false},
    {"link_elsewhere", [](const std::string& p) { ASSERT_EQ(::symlink("/etc/hostname", p.c_str()), 0); }, false},
    {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, false},
};

class Link : public ::testing::TestWithParam<LinkCase> {};

TEST_P(Link, MadeOnlyWhereItReplacesNothingButItsOwn) {
    const auto& c = GetParam();
    const std::string link = TempPath(std::string("link_") + c.name);
    ::unlink(link.c_str());
    ::rmdir(link.c_str());
    c.prepare(link);
    // Read with lstat, so for a symbolic link this is the link itself and not what it points to.
    struct stat before {};
    ::lstat(link.c_str(), &before);

    sim::SimOptions o;
    o.linkPath = link;
    sim::Simulator simulator(o);
    if (!c.accepted) {
        // The refusal comes from Start(), not from the constructor, so building the simulator with
        // such a path is still allowed.
        EXPECT_THROW(simulator.Start(), std::runtime_error);
        struct stat after {};
        ASSERT_EQ(::lstat(link.c_str(), &after), 0);
        // The same inode number means that the entry was not deleted and made again under the same
        // name.
        EXPECT_EQ(after.st_ino, before.st_ino);  // left as it was
        ::unlink(link.c_str());
        ::rmdir(link.c_str());
        return;
    }
    const std::string path = simulator.Start();
    // readlink does not write a closing zero. The buffer starts filled with zeros and one byte is
    // held back, so the text is terminated whatever its length.
    char target[256] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), path);
    {
        // The host is closed at the end of this block, before the simulator stops and takes the
        // link away.
        TestHost host(link, 19200);  // usable through the link
        host.Write(simtest::UpgradeRequest());
        EXPECT_TRUE(WaitFor(simulator, [](const sim::Summary& s) { return s.upgradeRequests == 1; }));
    }
    simulator.Stop();
    struct stat after {};
    EXPECT_NE(::lstat(link.c_str(), &after), 0) << "the link is removed at the end";
}

INSTANTIATE_TEST_SUITE_P(Sim, Link, ::testing::ValuesIn(kLinks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
