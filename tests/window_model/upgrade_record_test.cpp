#include "upgrade_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "outcome_codes.h"
#include "upgrade_controller.h"

namespace {

using window_model::ImageFacts;
using window_model::PortFacts;
using window_model::UpgradeEnd;
using window_model::UpgradeRecorder;
using Outcome = upgrade::Outcome;
using std::chrono::system_clock;

// Keeps what it is given.
class KeptRecords : public records::RecordSink {
public:
    bool Write(const records::Record& record) noexcept override {
        kept.push_back(record);
        return true;
    }
    std::vector<records::Record> kept;
};

// A clock that moves on by one second at every reading.
struct SteppingClock {
    system_clock::time_point next = system_clock::time_point(std::chrono::seconds(1'800'000'000));
    system_clock::time_point operator()() {
        const auto now = next;
        next += std::chrono::seconds(1);
        return now;
    }
};

PortFacts UsbPort() {
    return {"/dev/ttyUSB0", "0403:6001", "FTDI", "FT232R USB UART", "A50285BI",
            "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "1-2.4:1.0", "", ""};
}
ImageFacts Image() { return {"flight.selk", 2860, 6, std::string(64, 'a')}; }

TEST(UpgradeRecorder, OneRecordHoldsThePortTheImageTheEndAndTheWindowsOwnFields) {
    KeptRecords sink;
    SteppingClock clock;
    const system_clock::time_point start = clock.next;
    UpgradeRecorder recorder(&sink, "1.0.0.2", "bench-7", [&] { return clock(); });
    recorder.Started(UsbPort(), Image());
    EXPECT_TRUE(recorder.Running());
    EXPECT_TRUE(sink.kept.empty());  // nothing before the end
    EXPECT_TRUE(recorder.Ended({Outcome::DeviceFailed, 3, 2, 1, true, "flash烧写失败,固件升级已停止!"}));
    EXPECT_FALSE(recorder.Running());
    ASSERT_EQ(sink.kept.size(), 1u);
    const records::Record& r = sink.kept[0];
    EXPECT_EQ(r.id.size(), 36u);
    EXPECT_EQ(r.startedUtc, start);
    EXPECT_EQ(r.endedUtc, start + std::chrono::seconds(1));
    EXPECT_EQ(r.machine, "bench-7");
    EXPECT_EQ(r.frontEnd, "window");
    EXPECT_EQ(r.frontEndVersion, "1.0.0.2");
    EXPECT_EQ(r.port, "/dev/ttyUSB0");
    EXPECT_EQ(r.usbId, "0403:6001");
    EXPECT_EQ(r.manufacturer, "FTDI");
    EXPECT_EQ(r.product, "FT232R USB UART");
    EXPECT_EQ(r.serialNumber, "A50285BI");
    EXPECT_EQ(r.byId, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    EXPECT_EQ(r.usbPath, "1-2.4:1.0");
    EXPECT_EQ(r.networkService, "");
    EXPECT_EQ(r.imageName, "flight.selk");
    EXPECT_EQ(r.imageSize, 2860u);
    EXPECT_EQ(r.imageBlocks, 6u);
    EXPECT_EQ(r.imageSha256, std::string(64, 'a'));
    EXPECT_EQ(r.outcome, "device failure");
    EXPECT_EQ(r.exitStatus, upgrade::EXIT_DEVICE_FAILED);
    EXPECT_EQ(r.reason, "flash烧写失败,固件升级已停止!");
    EXPECT_EQ(r.blocksSent, 3u);
    EXPECT_EQ(r.repeats, 2u);
    EXPECT_EQ(r.droppedFrames, 1u);
    EXPECT_TRUE(r.suspect);
    EXPECT_EQ(r.attempts, 1u);
    EXPECT_EQ(r.slotLabel, "");
}

// Every way an upgrade ends has its code (untranslated) and the flasher's exit status for it.
TEST(UpgradeRecorder, EachOutcomeIsWrittenByItsCodeAndExitStatus) {
    const struct {
        Outcome outcome;
        const char* code;
        int status;
    } cases[] = {
        {Outcome::Succeeded, "flashed", 0},
        {Outcome::NoResponse, "no response", 5},
        {Outcome::FinalRequestLost, "not confirmed", 5},
        {Outcome::NoBlockRequest, "no block request", 5},
        {Outcome::DeviceFailed, "device failure", 6},
        {Outcome::CommunicationFault, "communication fault", 7},
        {Outcome::PortLost, "port disappeared", 7},
        {Outcome::LineUnreliable, "line loses data", 8},
        {Outcome::Stuck, "stuck", 8},
        {Outcome::EndedEarly, "ended early", 9},
        {Outcome::Interrupted, "interrupted", 130},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        KeptRecords sink;
        UpgradeRecorder recorder(&sink, "v", "m");
        recorder.Started(UsbPort(), Image());
        recorder.Ended({c.outcome, 0, 0, 0, false, ""});
        ASSERT_EQ(sink.kept.size(), 1u);
        EXPECT_EQ(sink.kept[0].outcome, c.code);
        EXPECT_EQ(sink.kept[0].exitStatus, c.status);
    }
}

// What the window tells the recorder, in order, and how many records that leaves: one for each
// upgrade that started, none for a press that started nothing, whatever else comes.
TEST(UpgradeRecorder, ExactlyOneRecordForEveryUpgradeThatStarted) {
    enum Event { Start, EndFailed, EndSucceeded };
    const struct {
        const char* name;
        std::vector<Event> events;
        std::vector<std::string> outcomes;
    } cases[] = {
        {"a press refused: an end without a start", {EndFailed}, {}},
        {"one upgrade", {Start, EndSucceeded}, {"flashed"}},
        {"its end told twice (the controller's, then the button's)", {Start, EndFailed, EndFailed}, {"no response"}},
        {"a start while one runs", {Start, Start, EndSucceeded}, {"flashed"}},
        {"a failure, then a success", {Start, EndFailed, Start, EndSucceeded}, {"no response", "flashed"}},
        {"an upgrade that never ended", {Start}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeptRecords sink;
        UpgradeRecorder recorder(&sink, "v", "m");
        for (Event e : c.events) {
            if (e == Start) recorder.Started(UsbPort(), Image());
            if (e == EndFailed) recorder.Ended({Outcome::NoResponse, 0, 0, 0, false, "x"});
            if (e == EndSucceeded) recorder.Ended({Outcome::Succeeded, 6, 0, 0, false, ""});
        }
        std::vector<std::string> outcomes;
        for (const auto& r : sink.kept) outcomes.push_back(r.outcome);
        EXPECT_EQ(outcomes, c.outcomes);
        if (sink.kept.size() == 2) {
            EXPECT_NE(sink.kept[0].id, sink.kept[1].id);
        }
    }
}

TEST(UpgradeRecorder, WithoutASinkAnUpgradeStillStartsAndEnds) {
    UpgradeRecorder recorder(nullptr, "v", "m");
    recorder.Started(UsbPort(), Image());
    EXPECT_TRUE(recorder.Ended({Outcome::Succeeded, 6, 0, 0, false, ""}));
}

// A failure of the store and a refused line's database are each said once, in the pane's words,
// and a password in an address never reaches the pane or the log file.
TEST(UpgradeRecorder, FailuresAreSaidOnceWithoutPasswords) {
    UpgradeRecorder recorder(nullptr, "v", "m");
    EXPECT_EQ(recorder.WriteFailed("/s/records.sqlite3: disk I/O error").value_or(""),
              "升级记录保存失败: /s/records.sqlite3: disk I/O error");
    EXPECT_EQ(recorder.WriteFailed("again"), std::nullopt);
    EXPECT_EQ(recorder.RemoteRefused("not supported: postgresql://line:s3cret@db.local:5432/records").value_or(""),
              "记录数据库不可用，升级记录只保存在本机: not supported: postgresql://line@db.local:5432/records");
    EXPECT_EQ(recorder.RemoteRefused("again"), std::nullopt);
    // Records waiting for the line's database are no failure of the store: their own words.
    EXPECT_EQ(recorder.RecordsWaiting("records cannot be sent to postgresql://u:pw@db/r: refused"),
              "记录数据库无响应，升级记录暂存在本机: records cannot be sent to postgresql://u@db/r: refused");
}

TEST(WithoutPasswords, OnlyThePasswordOfAnAddressGoes) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"postgresql://u:p@h/db", "postgresql://u@h/db"},
        {"postgresql://u:p@h", "postgresql://u@h"},
        {"postgresql://u@h:5432/db", "postgresql://u@h:5432/db"},
        {"postgresql://h:5432/db?sslmode=require", "postgresql://h:5432/db?sslmode=require"},
        {"a: postgresql://a:b@h1 and postgres://c:d@h2/x", "a: postgresql://a@h1 and postgres://c@h2/x"},
        {"postgresql://u:p:q@h", "postgresql://u@h"},
        {"no address: a@b:c", "no address: a@b:c"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(window_model::WithoutPasswords(c.in), c.out) << c.in;
}

TEST(PortFactsOf, TheMachinesDetailsOrTheAnnouncementOrTheNamesHost) {
    serial::SerialPortDetails usb{"/dev/ttyACM0", "2e8a:000a", "Maker", "Board", "E66", "/dev/serial/by-id/usb-E66", "1-2.4:1.0"};
    const window_model::NetworkPort announced{"rfc2217://192.0.2.7:4001", "bench1-a", "bench1.local"};
    const struct {
        const char* name;
        std::string path;
        serial::SerialPortDetails details;
        const window_model::NetworkPort* announced;
        PortFacts expected;
    } cases[] = {
        {"a USB port", "/dev/ttyACM0", usb, nullptr,
         {"/dev/ttyACM0", "2e8a:000a", "Maker", "Board", "E66", "/dev/serial/by-id/usb-E66", "1-2.4:1.0", "", ""}},
        {"a port the machine knows nothing of", "/dev/pts/4", {"/dev/pts/4", "", "", "", "", "", ""}, nullptr,
         {"/dev/pts/4", "", "", "", "", "", "", "", ""}},
        {"an announced board", announced.path, {announced.path, "", "", "", "", "", ""}, &announced,
         {announced.path, "", "", "", "", "", "", "bench1-a", "bench1.local"}},
        {"a network port from the command line", "rfc2217://[2001:db8::5]:2000", {}, nullptr,
         {"rfc2217://[2001:db8::5]:2000", "", "", "", "", "", "", "", "2001:db8::5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PortFacts got = window_model::PortFactsOf(c.path, c.details, c.announced);
        const PortFacts& e = c.expected;
        EXPECT_EQ(got.port, e.port);
        EXPECT_EQ(got.usbId, e.usbId);
        EXPECT_EQ(got.manufacturer, e.manufacturer);
        EXPECT_EQ(got.product, e.product);
        EXPECT_EQ(got.serialNumber, e.serialNumber);
        EXPECT_EQ(got.byId, e.byId);
        EXPECT_EQ(got.usbPath, e.usbPath);
        EXPECT_EQ(got.networkService, e.networkService);
        EXPECT_EQ(got.networkHost, e.networkHost);
    }
}

// A controller without a port or a view: only its public state is read.
class IdlePort : public upgrade::UpgradePort {
public:
    int OpenPort(const std::string&, std::uint32_t) override { return 0; }
    int StartMonitor() override { return 0; }
    void ShutdownPort() override {}
    void SendBytes(const std::uint8_t*, std::size_t) override {}
};
class IdleView : public upgrade::UpgradeView {
public:
    void AppendLog(const std::string&) override {}
    void ShowMessage(const std::string&) override {}
    void EnableButton(upgrade::Button, bool) override {}
    void SetPortButtonText(const std::string&) override {}
    void SetProgressRange(int) override {}
    void SetProgressPos(int) override {}
    void StepProgress() override {}
    void StartTimer(int) override {}
    void StopTimer() override {}
    void Sleep(int) override {}
    void SetPathText(const std::string&) override {}
};

TEST(UpgradeEndOf, TheFailuresLineAsThePaneShowsItAndNoneAfterASuccess) {
    IdlePort port;
    IdleView view;
    upgrade::UpgradeController controller(port, view);
    controller.outcome = Outcome::PortLost;
    controller.failureText = "串口已断开\x1b[2J";
    EXPECT_EQ(window_model::UpgradeEndOf(controller).text, "串口已断开\\e[2J");
    EXPECT_EQ(window_model::UpgradeEndOf(controller).outcome, Outcome::PortLost);
    controller.outcome = Outcome::Succeeded;
    controller.failureText = "left from before";
    EXPECT_EQ(window_model::UpgradeEndOf(controller).text, "");
}

TEST(ImageFactsOf, TheFilesNameWithoutItsDirectory) {
    IdlePort port;
    IdleView view;
    upgrade::UpgradeController controller(port, view);
    for (const char* path : {"/home/u/fw/flight.selk", "Z:\\fw\\flight.selk", "flight.selk"}) {
        controller.firmwarePath = path;
        EXPECT_EQ(window_model::ImageFactsOf(controller, "ab").name, "flight.selk") << path;
    }
}

}  // namespace
