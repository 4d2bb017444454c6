// The shared port adapter on a real serial port (a pseudo-terminal): its notices and what it
// counts, and a reply-driven upgrade whose acknowledgement at 19200 bit/s reopens the port from
// the parse that the acknowledgement's bytes posted.
#include "serial_upgrade_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "event_loop.h"
#include "frame_tools.h"
#include "iap_frame.h"
#include "pty_pair.h"
#include "upgrade_controller.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct NullOwner : serial::SerialOwner {
    void deliver(unsigned, std::uintptr_t, std::intptr_t) override {}
    void pumpMessages() override {}
    void reportError(const std::string&) override {}
};

struct Watch : upgrade_serial::PortObserver {
    std::vector<std::string> notices;
    std::vector<std::pair<Bytes, std::uint32_t>> sent;
    void OnSent(const std::uint8_t* data, std::size_t count, std::uint32_t rate) override {
        sent.emplace_back(Bytes(data, data + count), rate);
    }
    void OnNotice(const std::string& text) override { notices.push_back(text); }
};

class TempTree {
public:
    TempTree() : root(fs::temp_directory_path() / ("brenvik-adapter-" + std::to_string(::getpid()))) {
        fs::remove_all(root);
        fs::create_directories(root);
    }
    ~TempTree() { fs::remove_all(root); }
    fs::path root;
};

// A slow latency timer is named once per port, however often the controller reopens it.
TEST(SerialUpgradePort, NamesASlowLatencyTimerOnceAndCountsWhatItSends) {
    serial_test::PtyPair pty;
    TempTree tree;
    const std::string name = fs::path(pty.path).filename().string();
    fs::create_directories(tree.root / "class/tty" / name / "device");
    std::ofstream(tree.root / "class/tty" / name / "device/latency_timer") << "16\n";

    NullOwner owner;
    Watch watch;
    upgrade_serial::SerialUpgradePort port(owner);
    port.SetObserver(&watch);
    port.SetSysfsRoot(tree.root.string());
    ASSERT_EQ(port.OpenPort(pty.path, upgrade::APP_BAUD), 1);
    ASSERT_EQ(port.OpenPort(pty.path, upgrade::BOOT_BAUD), 1);
    ASSERT_EQ(port.OpenPort(pty.path, upgrade::APP_BAUD), 1);
    ASSERT_EQ(watch.notices.size(), 1u);
    EXPECT_NE(watch.notices[0].find("16 ms"), std::string::npos) << watch.notices[0];

    ASSERT_EQ(port.OpenPort(pty.path, upgrade::BOOT_BAUD), 1);
    ASSERT_EQ(port.StartMonitor(), 1);
    const Bytes query = iap::MakeWireFrame({iap::IAP_CMD_QUERY});
    port.SendBytes(query.data(), query.size());
    EXPECT_EQ(pty.read(query.size()), query);
    EXPECT_EQ(port.BytesSent(), query.size());
    EXPECT_EQ(port.Rate(), upgrade::BOOT_BAUD);
    ASSERT_EQ(watch.sent.size(), 1u);
    EXPECT_EQ(watch.sent[0].first, query);
    EXPECT_EQ(watch.sent[0].second, upgrade::BOOT_BAUD);
    port.ShutdownPort();
}

// The view of a program without a window: log lines kept, the timer on the event loop.
class LoopView : public upgrade::UpgradeView {
public:
    explicit LoopView(serial::EventLoop& loop) : loop(loop) {}
    void AppendLog(const std::string& line) override { log.push_back(line); }
    void ShowMessage(const std::string& text) override { log.push_back("box " + text); }
    void EnableButton(upgrade::Button, bool) override {}
    void SetPortButtonText(const std::string&) override {}
    void SetProgressRange(int) override {}
    void SetProgressPos(int) override {}
    void StepProgress() override {}
    void StartTimer(int periodMs) override {
        StopTimer();
        timerId = loop.startTimer(std::chrono::milliseconds(periodMs), [this] {
            onTick();
            if (timerId == 0) loop.quit(0);  // the tick after the end stopped the timer
        });
    }
    void StopTimer() override {
        if (timerId) loop.stopTimer(timerId);
        timerId = 0;
    }
    void Sleep(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    void SetPathText(const std::string&) override {}

    std::function<void()> onTick;
    std::vector<std::string> log;

private:
    serial::EventLoop& loop;
    int timerId = 0;
};

// The running firmware acknowledges at 19200 bit/s. The acknowledgement is handled in the parse
// its bytes posted, which reopens the port at 115200 bit/s and so ends the monitor that
// delivered those bytes: it must not run inside the delivery. Then the boot loader asks for the
// information and two blocks, and past the last one.
TEST(SerialUpgradePort, ReplyDrivenUpgradeReopensFromThePostedParseWithoutDeadlock) {
    serial_test::PtyPair pty;
    TempTree tree;
    Bytes image(700);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const std::string imagePath = (tree.root / "fw.selk").string();
    std::ofstream(imagePath, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                      static_cast<std::streamsize>(image.size()));

    serial::EventLoop loop;
    upgrade::UpgradeController* ctl = nullptr;
    int posts = 0;
    serial::LoopSerialOwner owner(loop, [&](unsigned message, std::uintptr_t wParam, std::intptr_t) {
        if (message != serial::WM_SERIAL_RXCHAR || !ctl) return;
        if (ctl->OnSerialRxChar(static_cast<std::uint8_t>(wParam & 0xFF))) {
            ++posts;
            loop.post([&ctl] { ctl->OnPostedParse(); });
        }
    });
    upgrade_serial::SerialUpgradePort port(owner);
    port.SetSysfsRoot(tree.root.string());
    LoopView view(loop);
    upgrade::UpgradeController controller(port, view);
    ctl = &controller;
    controller.SetReplyMode(upgrade::ReplyMode::ReplyDriven);
    view.onTick = [&] { controller.OnTimer(upgrade::UPGRADE_TIMER_ID); };
    controller.Initialise();
    ASSERT_EQ(controller.OnFirmwareChosen(imagePath), upgrade::LoadResult::Loaded);
    controller.OnPortToggle(pty.path);
    ASSERT_FALSE(controller.PortClosed());

    // The device, on the pty's other side.
    std::atomic<bool> stop{false};
    Bytes blocksGot;
    std::thread device([&] {
        const Bytes request(iap::UPGRADE_REQUEST.begin(), iap::UPGRADE_REQUEST.end());
        if (pty.read(request.size(), 5s) != request) return;
        pty.write(iap::MakeFrame({iap::IAP_RSP_ACK, iap::IAP_ACK_UPGRADE}));
        const Bytes info = iap::MakeWireFrame({iap::IAP_CMD_FW_INFO, 2, 0, iap::FW_INFO_FLAG});
        // Asked again until answered, as a boot loader does: the reopen purges what came early.
        Bytes got;
        while (!stop && got.size() < 2 * info.size()) {
            if (pty.rate() == B115200) pty.write(iap::MakeFrame({iap::IAP_RSP_INFO_REQUEST}));
            const Bytes more = pty.read(2 * info.size() - got.size(), 300ms);
            got.insert(got.end(), more.begin(), more.end());
        }
        for (int n = 1; n <= 2 && !stop; ++n) {
            pty.write(iap::MakeFrame({iap::IAP_RSP_DATA_REQUEST, static_cast<std::uint8_t>(n), 0}));
            const std::size_t length = n == 1 ? iap::BLOCK_SIZE : image.size() - iap::BLOCK_SIZE;
            Bytes payload(iap::DATA_HEADER_BYTES + length);
            payload[0] = iap::IAP_CMD_DATA;
            payload[1] = static_cast<std::uint8_t>(n);
            std::copy_n(image.begin() + (n - 1) * iap::BLOCK_SIZE, length, payload.begin() + iap::DATA_HEADER_BYTES);
            const Bytes wire = iap::MakeWireFrame(payload);
            const Bytes block = pty.read(wire.size(), 5s);
            if (block != wire) return;
            blocksGot.insert(blocksGot.end(), block.begin(), block.end());
        }
        pty.write(iap::MakeFrame({iap::IAP_RSP_DATA_REQUEST, 3, 0}));
    });

    const int guard = loop.startTimer(20s, [&] { loop.quit(1); });
    controller.OnUpgrade();
    const int ended = loop.run();
    loop.stopTimer(guard);
    stop = true;
    device.join();
    controller.OnClose();

    EXPECT_EQ(ended, 0) << "the upgrade did not end in time";
    EXPECT_EQ(controller.outcome, upgrade::Outcome::Succeeded);
    const std::vector<std::string> expected = {"请求升级!", "接收升级请求！", "SEND_FIRMWARE_INFO!",
                                               "IAP_ONUPDATE:1", "IAP_ONUPDATE:2", "box 升级成功!"};
    auto at = view.log.begin();
    for (const std::string& line : expected) {
        at = std::find(at, view.log.end(), line);
        ASSERT_NE(at, view.log.end()) << "missing or out of order: " << line;
    }
    EXPECT_EQ(std::count(view.log.begin(), view.log.end(), "查询升级!"), 0);  // the ack came first
    EXPECT_GT(posts, 0);
    EXPECT_FALSE(blocksGot.empty());
}

// The board asks for block 1 within a millisecond of the first copy of the information, while
// the host is in its 3 ms pause before the second copy. The owner's thread is busy then, so the
// monitor, having handed over the request's first byte, waits with the rest of it still in the
// port when the second copy is queued; it writes first. Reply-driven, the rest is delivered
// after that write and the request is answered without being asked again; paced, the write's
// purge throws it away as the tick-only schedule has it.
struct RequestDuringInfoCase {
    upgrade::ReplyMode mode;
    bool wholeRequest;  // the whole request delivered, else its first byte only
};

class RequestDuringInfo : public ::testing::TestWithParam<RequestDuringInfoCase> {};

TEST_P(RequestDuringInfo, ReachesTheOwnerOnlyWhenTheWriteKeepsWhatCameIn) {
    const RequestDuringInfoCase c = GetParam();
    serial_test::PtyPair pty;
    serial::EventLoop loop;
    Bytes delivered;
    int flags = 0;
    serial::LoopSerialOwner owner(loop, [&](unsigned message, std::uintptr_t wParam, std::intptr_t) {
        if (message == serial::WM_SERIAL_RXCHAR) delivered.push_back(static_cast<std::uint8_t>(wParam));
        if (message == serial::WM_SERIAL_RXFLAG) ++flags;
    });
    upgrade_serial::SerialUpgradePort port(owner);
    port.SetReplyMode(c.mode);
    ASSERT_EQ(port.OpenPort(pty.path, upgrade::BOOT_BAUD), 1);
    ASSERT_EQ(port.StartMonitor(), 1);

    const Bytes info = iap::MakeWireFrame({iap::IAP_CMD_FW_INFO, 2, 0, iap::FW_INFO_FLAG});
    const Bytes request = iap::MakeFrame({iap::IAP_RSP_DATA_REQUEST, 1, 0});

    port.SendBytes(info.data(), info.size());
    ASSERT_EQ(pty.read(info.size(), 5s), info);
    pty.write({request[0]});
    // The first byte handed over; the monitor then waits in the delivery that follows a drain.
    ASSERT_TRUE(serial_test::WaitUntil([&] { return loop.pendingCalls() == 1; }));
    loop.processPending();
    ASSERT_EQ(delivered, Bytes{request[0]});
    ASSERT_TRUE(serial_test::WaitUntil([&] { return loop.pendingCalls() == 1 && flags == 0; }));

    pty.write(Bytes(request.begin() + 1, request.end()));
    std::this_thread::sleep_for(20ms);  // in the port's input queue
    port.SendBytes(info.data(), info.size());

    Bytes second;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (second.size() < info.size() && std::chrono::steady_clock::now() < deadline) {
        loop.processEvents(5ms);
        const Bytes more = pty.read(info.size() - second.size(), 5ms);
        second.insert(second.end(), more.begin(), more.end());
    }
    EXPECT_EQ(second, info) << "the second copy goes out whole either way";
    const auto settle = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < settle) loop.processEvents(5ms);
    EXPECT_EQ(delivered, c.wholeRequest ? request : Bytes{request[0]});
    port.ShutdownPort();
}

INSTANTIATE_TEST_SUITE_P(Modes, RequestDuringInfo,
                         ::testing::Values(RequestDuringInfoCase{upgrade::ReplyMode::ReplyDriven, true},
                                           RequestDuringInfoCase{upgrade::ReplyMode::Paced, false}),
                         [](const ::testing::TestParamInfo<RequestDuringInfoCase>& info) {
                             return std::string(info.param.mode == upgrade::ReplyMode::Paced ? "Paced" : "ReplyDriven");
                         });

}  // namespace
