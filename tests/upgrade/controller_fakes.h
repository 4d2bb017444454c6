// Fakes for driving the upgrade controller tick by tick: a port and a view that write every
// call, in order, into one shared journal of readable lines.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame_tools.h"
#include "iap_frame.h"
#include "rx_ring.h"
#include "upgrade_controller.h"

namespace ctltest {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

inline std::string Hex(const std::uint8_t* data, std::size_t count) { return iap::HexBytes(data, count); }

// How a send appears in the journal: short frames whole, long ones by their start and length
// (tests compare the whole bytes of long frames through FakePort::sent).
inline std::string SendLine(const Bytes& bytes) {
    if (bytes.size() <= 16) return "send " + Hex(bytes.data(), bytes.size());
    return "send " + Hex(bytes.data(), 8) + " ... (" + std::to_string(bytes.size()) + " bytes)";
}

struct Journal {
    Lines lines;
    void Add(std::string line) { lines.push_back(std::move(line)); }
    // The lines written since the last Take.
    Lines Take() {
        Lines out;
        out.swap(lines);
        return out;
    }
};

class FakePort : public upgrade::UpgradePort {
public:
    explicit FakePort(Journal& journal) : journal(journal) {}

    int OpenPort(const std::string& path, std::uint32_t baudRate) override {
        const int ok = openResult ? openResult(baudRate) : 1;
        journal.Add("open " + path + " " + std::to_string(baudRate) + (ok ? "" : " failed"));
        if (onOpen) onOpen(baudRate);
        return ok;
    }
    int StartMonitor() override {
        journal.Add("monitor");
        return 1;
    }
    void ShutdownPort() override {
        journal.Add("shutdown");
        if (onShutdown) onShutdown();
    }
    void SendBytes(const std::uint8_t* data, std::size_t count) override {
        Bytes bytes(data, data + count);
        journal.Add(SendLine(bytes));
        sent.push_back(std::move(bytes));
    }

    void SetReplyMode(upgrade::ReplyMode mode) override { replyMode = mode; }

    // The reply mode the controller last told (not journalled); none before.
    std::optional<upgrade::ReplyMode> replyMode;
    // Decides each open by its rate; every open succeeds when unset.
    std::function<int(std::uint32_t)> openResult;
    // Run inside the calls, as the event loop of a real port may run ticks there.
    std::function<void(std::uint32_t)> onOpen;
    std::function<void()> onShutdown;
    std::vector<Bytes> sent;

private:
    Journal& journal;
};

inline const char* ButtonName(upgrade::Button b) {
    switch (b) {
        case upgrade::Button::Upgrade: return "upgrade";
        case upgrade::Button::Port: return "port";
        case upgrade::Button::Browse: return "browse";
    }
    return "?";
}

class FakeView : public upgrade::UpgradeView {
public:
    explicit FakeView(Journal& journal) : journal(journal) {}

    void AppendLog(const std::string& line) override { journal.Add("log " + line); }
    void ShowMessage(const std::string& text) override {
        journal.Add("box " + text);
        if (onShowMessage) onShowMessage();
    }
    void EnableButton(upgrade::Button button, bool enabled) override {
        journal.Add(std::string(enabled ? "enable " : "disable ") + ButtonName(button));
    }
    void SetPortButtonText(const std::string& text) override { journal.Add("port-button " + text); }
    void SetProgressRange(int maximum) override { journal.Add("range " + std::to_string(maximum)); }
    void SetProgressPos(int position) override { journal.Add("pos " + std::to_string(position)); }
    void StepProgress() override { journal.Add("step"); }
    void StartTimer(int periodMs) override { journal.Add("timer start " + std::to_string(periodMs)); }
    void StopTimer() override { journal.Add("timer stop"); }
    void Sleep(int milliseconds) override { journal.Add("sleep " + std::to_string(milliseconds)); }
    void SetPathText(const std::string& path) override { journal.Add("path " + path); }
    void ShowRepeatedRequest(int block, int inARow) override {
        journal.Add("repeat " + std::to_string(block) + " x" + std::to_string(inARow));
    }

    void UpgradeEnded() override { ++endings; }

    // Runs inside the message box, as its nested event loop would.
    std::function<void()> onShowMessage;
    // UpgradeEnded calls so far (not journalled: every ending has one).
    int endings = 0;

private:
    Journal& journal;
};

// A device reply as the flight controller sends it (never escaped).
inline Bytes DeviceFrame(const Bytes& payload) { return iap::MakeFrame(payload); }

inline Bytes Ack(std::uint8_t subCode = iap::IAP_ACK_UPGRADE) { return DeviceFrame({iap::IAP_RSP_ACK, subCode}); }
inline Bytes InfoRequest() { return DeviceFrame({iap::IAP_RSP_INFO_REQUEST}); }
inline Bytes BlockRequest(int n) {
    return DeviceFrame({iap::IAP_RSP_DATA_REQUEST, static_cast<std::uint8_t>(n & 0xFF),
                        static_cast<std::uint8_t>((n >> 8) & 0xFF)});
}
inline Bytes Failure(std::uint8_t code) { return DeviceFrame({iap::IAP_RSP_ERROR, code}); }

// What the host puts on the wire.
inline const Bytes kUpgradeRequestWire = {0xAA, 0x55, 0x04, 0x0F, 0x13, 0xFF};
inline const Bytes kQueryWire = {0xAA, 0x55, 0x05, 0x00, 0x4E, 0x53, 0xFF};
inline Bytes FwInfoWire(int blocks) {
    return iap::MakeWireFrame({iap::IAP_CMD_FW_INFO, static_cast<std::uint8_t>(blocks & 0xFF),
                               static_cast<std::uint8_t>((blocks >> 8) & 0xFF), iap::FW_INFO_FLAG});
}
// Block n (from 1) of `image` as an escaped IAP_CMD_DATA frame.
inline Bytes DataWire(const Bytes& image, int n) {
    const std::size_t from = static_cast<std::size_t>(n - 1) * iap::BLOCK_SIZE;
    const std::size_t length = std::min<std::size_t>(iap::BLOCK_SIZE, image.size() - from);
    Bytes payload(iap::DATA_HEADER_BYTES + length);
    payload[0] = iap::IAP_CMD_DATA;
    payload[1] = static_cast<std::uint8_t>(n & 0xFF);
    payload[2] = static_cast<std::uint8_t>((n >> 8) & 0xFF);
    std::copy(image.begin() + static_cast<std::ptrdiff_t>(from),
              image.begin() + static_cast<std::ptrdiff_t>(from + length), payload.begin() + iap::DATA_HEADER_BYTES);
    return iap::MakeWireFrame(payload);
}

// Image contents that pass through every byte value, so that blocks need escaping.
inline Bytes PatternImage(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3 + i / 256);
    return bytes;
}

// A directory of its own under the system's temporary directory, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "brenvik-ctl-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string Write(const std::string& name, const Bytes& bytes) const {
        const std::string file = (path_ / name).string();
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return file;
    }
    std::string Path(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline const std::string kPortPath = "/dev/ttyFAKE0";

// A controller with a fake port and view, initialised as the owner's start does. Ticks are
// counted from the last press: tick k is the (k + 1)-th timer message after it.
class ControllerTest : public ::testing::Test {
protected:
    Journal journal;
    FakePort port{journal};
    FakeView view{journal};
    upgrade::UpgradeController ctl{port, view};
    TempDir dir;
    Bytes image;
    std::string imagePath;
    int nextTick = 0;

    void SetUp() override {
        // The tick-by-tick tests run the paced schedule: replies are handled by the ticks.
        ctl.SetReplyMode(upgrade::ReplyMode::Paced);
        // Time as the ticks count it: 50 ms each, whatever the tests' own speed.
        ctl.SetClock([this] {
            return upgrade::UpgradeController::Clock::time_point{} + std::chrono::milliseconds(upgrade::TICK_PERIOD_MS) * nextTick;
        });
        ctl.Initialise();
        journal.Take();
    }

    // Port opened by the user, an image of `imageBytes` chosen; the journal emptied.
    void Ready(std::size_t imageBytes = 2 * iap::BLOCK_SIZE + 100) {
        ctl.OnPortToggle(kPortPath);
        Choose(imageBytes);
        journal.Take();
    }
    void Choose(std::size_t imageBytes, const std::string& name = "fw.selk") {
        image = PatternImage(imageBytes);
        imagePath = dir.Write(name, image);
        ASSERT_EQ(ctl.OnFirmwareChosen(imagePath), upgrade::LoadResult::Loaded);
    }
    int Blocks() const { return static_cast<int>((image.size() + iap::BLOCK_SIZE - 1) / iap::BLOCK_SIZE); }

    void Press() {
        ctl.OnUpgrade();
        nextTick = 0;
    }
    // One timer message; returns what it did.
    Lines Tick() {
        ++nextTick;
        ctl.OnTimer(upgrade::UPGRADE_TIMER_ID);
        return journal.Take();
    }
    // Runs the ticks up to and including tick k; returns what they did.
    Lines TickThrough(int k) {
        Lines all;
        while (nextTick <= k) {
            Lines one = Tick();
            all.insert(all.end(), one.begin(), one.end());
        }
        return all;
    }
    // Bytes arriving from the device, one delivery per byte.
    void Feed(const Bytes& bytes) {
        // Paced: no delivery asks for a parse of its own; the next tick parses.
        for (std::uint8_t b : bytes) EXPECT_FALSE(ctl.OnSerialRxChar(b));
    }

    // Press, the boot loader reached at tick 12, acknowledged at tick 13.
    void RunToAcked() {
        Press();
        TickThrough(12);
        Feed(Ack());
        TickThrough(13);
        ASSERT_EQ(ctl.State(), upgrade::UPG_BOOT_ACKED);
    }
    // ... then asked for the firmware information at tick 14.
    void RunToSending() {
        RunToAcked();
        Feed(InfoRequest());
        TickThrough(14);
        ASSERT_EQ(ctl.State(), upgrade::UPG_SENDING);
    }
    // ... then every block of the image sent once, in order (no request past the last yet).
    void RunToAllSent() {
        RunToSending();
        for (int n = 1; n <= Blocks(); ++n) {
            Feed(BlockRequest(n));
            Tick();
        }
        ASSERT_EQ(ctl.BlocksSent(), Blocks());
    }
    // The device's line goes away: the monitor's delivery, then the handling it posts.
    void LoseLine() {
        ASSERT_TRUE(ctl.OnSerialLineLost());
        ctl.OnPortLost();
    }
    // A whole upgrade to success, with the timer stopped afterwards.
    void RunToSuccess() {
        RunToSending();
        for (int n = 1; n <= Blocks() + 1; ++n) {
            Feed(BlockRequest(n));
            Tick();
        }
        Tick();
        ASSERT_EQ(ctl.outcome, upgrade::Outcome::Succeeded);
        ASSERT_EQ(ctl.UpgradeActive(), 0);
        journal.Take();
        port.sent.clear();
    }
};

inline const Lines kEndLines = {"enable upgrade", "enable port", "enable browse"};

inline Lines Join(std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace ctltest
