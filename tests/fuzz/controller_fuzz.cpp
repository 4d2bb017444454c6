// Fuzz target for the upgrade controller, driven as its owners drive it: a port and a view that
// record what they are asked, and an event loop of posted parses and posted losses of the line.
//
// The input is a script. Its first byte chooses the reply mode, the image's size and whether to
// run the twin check; the rest is a sequence of events, one opcode byte each with arguments:
// timer ticks (one, or a run of them), replies of the boot loader (one per read, several in one
// read, split anywhere, or the reply that the host's last frame calls for), garbage, the owner's
// event loop running what is posted, a lost line, reopens that fail, presses of the upgrade
// button.
//
// After every event it checks what must hold whatever the device says:
//   - success only after every block 1 .. N was sent at least once and a request past N (or for
//     block 0) was received, and never after a failure report was acted on;
//   - a failure report with code 1 to 3, once handled, ends the upgrade as a device failure;
//   - no block is sent that the device did not ask for in this upgrade;
//   - nothing is sent while no upgrade runs (after its end, before the next press);
// and at the end of the script, with the device silent, that the upgrade ends within the
// longest time-out (2,000 ticks) and the timer stops a tick later.
//
// Twin check: the same replies, each in a read of its own with a tick after it, given to a paced
// and to a reply-driven controller: both end the same way, having sent and logged the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "firmware_image.h"
#include "iap_frame.h"
#include "upgrade_controller.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void Fail() { std::abort(); }
void Check(bool condition) {
    if (!condition) Fail();
}

// A device frame (never escaped on the wire).
Bytes DeviceFrame(std::initializer_list<std::uint8_t> payload) {
    Bytes f(4 + payload.size() + 2);
    f[0] = iap::FRAME_HEADER1;
    f[1] = iap::FRAME_HEADER2;
    std::size_t at = 4;
    for (std::uint8_t b : payload) f[at++] = b;
    f.resize(at);
    const int L = static_cast<int>(at);
    f[2] = static_cast<std::uint8_t>(L & 0xFF);
    f[3] = static_cast<std::uint8_t>(L >> 8);
    std::uint8_t sum = 0;
    for (int i = 2; i < L; ++i) sum = static_cast<std::uint8_t>(sum + f[static_cast<std::size_t>(i)]);
    f.push_back(sum);
    f.push_back(iap::FRAME_TERMINATOR);
    return f;
}
Bytes BlockRequest(int n) {
    return DeviceFrame({iap::IAP_RSP_DATA_REQUEST, static_cast<std::uint8_t>(n & 0xFF),
                        static_cast<std::uint8_t>((n >> 8) & 0xFF)});
}

// What the device told the controller in this upgrade: the frames the parser handed over (the
// parser's own checks are parser_fuzz's), seen before the controller acts on each. Frames may
// have been put together across a ring emptied meanwhile, or from bytes received before the
// press; what counts is what reached the controller.
struct Heard : upgrade::ReplyObserver {
    std::set<int> blocks;        // block numbers asked for
    bool failureReport = false;  // a failure report with code 1, 2 or 3
    void OnReplyFrame(const std::uint8_t* frame, int length) override {
        const int payload = length - 6;
        if (payload < 1) return;
        const std::uint8_t code = frame[4];
        if (code == iap::IAP_RSP_DATA_REQUEST && payload >= 3) {
            blocks.insert(frame[5] | (frame[6] << 8));
        } else if (code == iap::IAP_RSP_ERROR && payload >= 2 && frame[5] >= 1 && frame[5] <= 3) {
            failureReport = true;
        }
    }
};

// What the host sent, decoded from the wire.
struct Sent {
    enum Kind { UpgradeRequest, Query, Information, Data, Other } kind;
    int block = 0;
};
Sent Decode(const std::uint8_t* data, std::size_t count) {
    if (count == 6 && data[3] == 0x0F && data[4] == 0x13) return {Sent::UpgradeRequest};
    // The first seven bytes, un-escaped: header, length, code, block number.
    std::uint8_t head[7] = {};
    std::size_t n = 0;
    for (std::size_t i = 0; i < count && n < sizeof head; ++i) {
        if (i >= 2 && data[i] == iap::ESCAPE_BYTE && i + 1 < count) {
            head[n++] = static_cast<std::uint8_t>(data[++i] ^ iap::ESCAPE_XOR);
        } else {
            head[n++] = data[i];
        }
    }
    if (n < 7) return {n >= 5 && head[4] == iap::IAP_CMD_QUERY ? Sent::Query : Sent::Other};
    switch (head[4]) {
        case iap::IAP_CMD_QUERY: return {Sent::Query};
        case iap::IAP_CMD_FW_INFO: return {Sent::Information};
        case iap::IAP_CMD_DATA: return {Sent::Data, head[5] | (head[6] << 8)};
        default: return {Sent::Other};
    }
}

class Harness;

class Port : public upgrade::UpgradePort {
public:
    explicit Port(Harness& h) : h(h) {}
    int OpenPort(const std::string&, std::uint32_t) override;
    int StartMonitor() override { return 1; }
    void ShutdownPort() override;
    void SendBytes(const std::uint8_t* data, std::size_t count) override;

    int failingOpens = 0;

private:
    Harness& h;
};

// Folds what it is given into a running hash, so that two runs can be compared cheaply.
void Fold(std::uint64_t& hash, const std::string& text) {
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    hash = (hash ^ 0x0A) * 1099511628211ull;
}

class View : public upgrade::UpgradeView {
public:
    void AppendLog(const std::string& line) override {
        Fold(log, line);
        for (const char* text : {"flash烧写失败", "flash烧写校验失败", "飞控长接收固件超时"})
            if (line.rfind(text, 0) == 0) failureLogged = true;
    }
    void ShowMessage(const std::string& text) override { Fold(log, "box " + text); }
    void EnableButton(upgrade::Button, bool) override {}
    void SetPortButtonText(const std::string&) override {}
    void SetProgressRange(int) override {}
    void SetProgressPos(int) override {}
    void StepProgress() override {}
    void StartTimer(int) override { timerRunning = true; }
    void StopTimer() override { timerRunning = false; }
    void Sleep(int) override {}
    void SetPathText(const std::string&) override {}
    void ShowRepeatedRequest(int block, int inARow) override {
        Check(inARow >= 2 && block >= 0);
    }

    std::uint64_t log = 14695981039346656037ull;  // every line and box, hashed
    bool failureLogged = false;  // a failure report with code 1, 2 or 3 was logged
    bool timerRunning = false;
};

// One controller with its port, view and the owner's queue of posted work.
class Harness {
public:
    Harness(upgrade::ReplyMode mode, const std::string& image) : port(*this), ctl(port, view) {
        // The controller's clock moves with the timer's ticks only, so that twins fed the same
        // script see the same times however busy the machine is.
        ctl.SetClock([this] { return clockNow; });
        ctl.SetReplyMode(mode);
        ctl.SetReplyObserver(&heard);
        ctl.Initialise();
        Check(ctl.OnFirmwareChosen(image) == upgrade::LoadResult::Loaded);
        ctl.OnPortToggle("/dev/ttyFUZZ0");
        Check(!ctl.PortClosed());
    }

    // The device's bytes, one delivery each; what they ask the owner to post is queued.
    void Deliver(const Bytes& bytes) {
        for (std::uint8_t b : bytes) {
            if (ctl.OnSerialRxChar(b)) posted.push_back(Task::Parse);
        }
    }
    void LoseLine() {
        if (ctl.OnSerialLineLost()) posted.push_back(Task::LineLost);
    }
    // The owner's event loop runs what was posted.
    void RunPosted() {
        while (!posted.empty()) {
            const Task t = posted.front();
            posted.pop_front();
            if (t == Task::Parse) {
                ctl.OnPostedParse();
            } else {
                ctl.OnPortLost();
            }
            After();
        }
    }
    void Tick() {
        clockNow += std::chrono::milliseconds(50);
        ctl.OnTimer(upgrade::UPGRADE_TIMER_ID);
        After();
    }
    // The upgrade button, enabled only between upgrades; a port closed by a lost line is
    // opened again first, as the user would.
    void Press() {
        if (ctl.UpgradeActive()) return;
        if (ctl.PortClosed()) ctl.OnPortToggle("/dev/ttyFUZZ0");
        // A new upgrade: what the device says from now on is this upgrade's.
        heard.blocks.clear();
        heard.failureReport = false;
        sentOnce.assign(static_cast<std::size_t>(blocks()) + 1, false);
        failureActedOn = false;
        ctl.OnUpgrade();
        After();
    }

    int blocks() const { return ctl.image.BlockCount(); }

    // The checks that hold after every event.
    void After() {
        if (ctl.UpgradeActive()) {
            ended = false;
            return;
        }
        if (ended) return;
        ended = true;
        using upgrade::Outcome;
        if (ctl.outcome == Outcome::Succeeded) {
            for (int n = 1; n <= blocks(); ++n) Check(sentOnce[static_cast<std::size_t>(n)]);
            bool askedPast = false;
            for (int n : heard.blocks) askedPast |= n < 1 || n > blocks();
            Check(askedPast);
            Check(!failureActedOn);
        }
    }

    // The host's frames.
    void OnSent(const std::uint8_t* data, std::size_t count) {
        Check(ctl.UpgradeActive());  // nothing goes out while no upgrade runs
        const Sent s = Decode(data, count);
        lastSent = s;
        if (s.kind == Sent::Data) {
            Check(s.block >= 1 && s.block <= blocks());
            Check(heard.blocks.count(s.block) == 1);  // asked for in this upgrade
            sentOnce[static_cast<std::size_t>(s.block)] = true;
        }
        sends = (sends ^ static_cast<std::uint64_t>(s.kind * 65536 + s.block)) * 1099511628211ull;
        if (show) shown += std::to_string(s.kind) + ":" + std::to_string(s.block) + " ";
    }

    // A failure report that the controller logged has been acted on: once the event is over,
    // the upgrade has ended as a device failure.
    void NoteFailureLogged() {
        if (!view.failureLogged) return;
        view.failureLogged = false;
        failureActedOn = true;
        Check(heard.failureReport);
        Check(!ctl.UpgradeActive());
        Check(ctl.outcome == upgrade::Outcome::DeviceFailed);
    }

    enum class Task { Parse, LineLost };

    Port port;
    View view;
    upgrade::UpgradeController::Clock::time_point clockNow{std::chrono::hours(1)};
    upgrade::UpgradeController ctl;
    std::deque<Task> posted;
    Heard heard;
    std::vector<bool> sentOnce;
    bool failureActedOn = false;
    bool ended = true;
    Sent lastSent{Sent::Other};
    std::uint64_t sends = 14695981039346656037ull;  // every frame sent, hashed
    static inline const bool show = std::getenv("CONTROLLER_FUZZ_SHOW") != nullptr;
    std::string shown;  // the frames sent, readable (CONTROLLER_FUZZ_SHOW)
};

int Port::OpenPort(const std::string&, std::uint32_t) {
    if (failingOpens > 0) {
        --failingOpens;
        return 0;
    }
    return 1;
}
void Port::ShutdownPort() {}
void Port::SendBytes(const std::uint8_t* data, std::size_t count) { h.OnSent(data, count); }

// Reads the script.
class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
    bool More() const { return at < size; }
    std::uint8_t Byte() { return at < size ? data[at++] : 0; }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

// A reply of the boot loader chosen by one script byte and the image's block count.
Bytes Reply(std::uint8_t choice, std::uint8_t argument, int blocks) {
    switch (choice % 8) {
        case 0: return DeviceFrame({iap::IAP_RSP_ACK, argument % 4 == 0 ? std::uint8_t{0x0E} : iap::IAP_ACK_UPGRADE});
        case 1: return DeviceFrame({iap::IAP_RSP_INFO_REQUEST});
        case 2:
        case 3: return BlockRequest(argument % (blocks + 2));  // 0 .. N + 1
        case 4: {
            const int far[] = {258, 0xFFFF, blocks + 1 + argument, 0};
            return BlockRequest(far[argument % 4]);
        }
        case 5: return DeviceFrame({iap::IAP_RSP_ERROR, static_cast<std::uint8_t>(argument % 6)});
        case 6: return DeviceFrame({iap::IAP_RSP_DATA_REQUEST, argument});  // too short
        default: return DeviceFrame({static_cast<std::uint8_t>(0x90 + argument % 16), argument});
    }
}

// What a boot loader answers to the host's last frame, as far as the upgrade has come.
Bytes NaturalReply(const Harness& h) {
    switch (h.ctl.State()) {
        case upgrade::UPG_BOOT_ACKED: return DeviceFrame({iap::IAP_RSP_INFO_REQUEST});
        case upgrade::UPG_SENDING:
            if (h.lastSent.kind == Sent::Data) return BlockRequest(h.lastSent.block + 1);
            return BlockRequest(1);
        default: return DeviceFrame({iap::IAP_RSP_ACK, iap::IAP_ACK_UPGRADE});
    }
}

// The device falls silent: the upgrade ends within the longest time-out, and the timer stops at
// the tick after.
// CONTROLLER_FUZZ_SHOW=1 prints how each input's upgrade ended and what it sent (for seeds).
void Show(const Harness& h) {
    if (Harness::show) std::fprintf(stderr, "outcome %d, sent %s\n", static_cast<int>(h.ctl.outcome), h.shown.c_str());
}

void Silence(Harness& h) {
    h.RunPosted();
    int ticks = 0;
    while (h.ctl.UpgradeActive()) {
        Check(++ticks <= upgrade::DATA_TIMEOUT_TICKS + 1);
        h.Tick();
        h.NoteFailureLogged();
        h.RunPosted();
    }
    h.Tick();
    Check(!h.view.timerRunning);
    h.After();
    Show(h);
}

// Firmware files of 1 to 4 blocks, the last one whole or not, written once per process.
std::string ImageFile(std::uint8_t choice) {
    static std::filesystem::path dir;
    if (dir.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "brenvik-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) Fail();
        dir = pattern;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        for (int blocks = 1; blocks <= 4; ++blocks) {
            for (int shorter : {0, 100}) {
                std::ofstream out(dir / (std::to_string(blocks) + "-" + std::to_string(shorter)), std::ios::binary);
                for (int i = 0; i < blocks * iap::BLOCK_SIZE - shorter; ++i) out.put(static_cast<char>(i * 31 + 7));
            }
        }
    }
    return (dir / (std::to_string(1 + choice % 4) + "-" + (choice & 4 ? "100" : "0"))).string();
}

void RunTwins(Script& script, const std::string& image) {
    Harness paced(upgrade::ReplyMode::Paced, image);
    Harness driven(upgrade::ReplyMode::ReplyDriven, image);
    for (Harness* h : {&paced, &driven}) h->Press();
    while (script.More()) {
        const std::uint8_t op = script.Byte();
        const int count = op < 64 ? 1 : 1 + script.Byte() % 40;  // a run of quiet ticks
        Bytes reply;
        if (op % 4 == 1) reply = Reply(script.Byte(), script.Byte(), paced.blocks());
        if (op % 4 == 2) reply = NaturalReply(driven);
        for (Harness* h : {&paced, &driven}) {
            if (!reply.empty()) {
                h->Deliver(reply);
                h->RunPosted();
                h->NoteFailureLogged();
            }
            for (int i = 0; i < count; ++i) {
                h->Tick();
                h->NoteFailureLogged();
            }
        }
        Check(paced.ctl.UpgradeActive() == driven.ctl.UpgradeActive());
        if (!paced.ctl.UpgradeActive()) break;
    }
    Silence(paced);
    Silence(driven);
    Check(paced.ctl.outcome == driven.ctl.outcome);
    Check(paced.sends == driven.sends);
    Check(paced.view.log == driven.view.log);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    Script script(data, size);
    const std::uint8_t setup = script.Byte();
    const std::string image = ImageFile(script.Byte());
    if (setup & 0x80) {
        RunTwins(script, image);
        return 0;
    }
    Harness h(setup & 1 ? upgrade::ReplyMode::Paced : upgrade::ReplyMode::ReplyDriven, image);
    h.Press();
    Bytes split;  // the rest of a reply that was split
    int tickBudget = 3 * upgrade::DATA_TIMEOUT_TICKS;
    while (script.More()) {
        const std::uint8_t op = script.Byte();
        switch (op % 12) {
            case 0: h.Tick(); break;
            case 1: {  // a run of ticks: enough to reach every time-out, within a budget per input
                const int count = std::min(1 + script.Byte() * 8, tickBudget);
                tickBudget -= count;
                for (int i = 0; i < count && h.ctl.UpgradeActive(); ++i) {
                    h.Tick();
                    h.NoteFailureLogged();
                }
                break;
            }
            case 2: h.RunPosted(); break;
            case 3: {
                const std::uint8_t choice = script.Byte();
                h.Deliver(Reply(choice, script.Byte(), h.blocks()));
                break;
            }
            case 4: {  // two or three replies in one read
                Bytes read;
                const int n = 2 + script.Byte() % 2;
                for (int i = 0; i < n; ++i) {
                    const std::uint8_t choice = script.Byte();
                    const Bytes r = Reply(choice, script.Byte(), h.blocks());
                    read.insert(read.end(), r.begin(), r.end());
                }
                h.Deliver(read);
                break;
            }
            case 5: {  // a reply split: its first part now, the rest at a later event
                const std::uint8_t choice = script.Byte();
                const Bytes r = Reply(choice, script.Byte(), h.blocks());
                const std::size_t cut = script.Byte() % r.size();
                h.Deliver(Bytes(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(cut)));
                split.assign(r.begin() + static_cast<std::ptrdiff_t>(cut), r.end());
                break;
            }
            case 6:
                h.Deliver(split);
                split.clear();
                break;
            case 7: {  // garbage
                Bytes junk(script.Byte() % 16);
                for (auto& b : junk) b = script.Byte();
                h.Deliver(junk);
                break;
            }
            case 8: h.LoseLine(); break;
            case 9: h.port.failingOpens = script.Byte() % 12; break;
            case 10: h.Press(); break;
            default: h.Deliver(NaturalReply(h)); break;
        }
        h.NoteFailureLogged();
        h.After();
    }
    Silence(h);
    return 0;
}
