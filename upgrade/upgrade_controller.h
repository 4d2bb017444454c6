// The upgrade conversation with the flight controller, free of any user interface.
//
// The controller owns everything an upgrade works with (frame buffers, receive ring, parser
// state, firmware image, counters and flags) and reaches the outside only through two narrow
// interfaces: the port it drives (UpgradePort) and the view it reports to (UpgradeView).
// Everything runs on one thread, the owner's: button handlers, timer ticks, received bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "firmware_image.h"
#include "iap_frame.h"
#include "rx_ring.h"

namespace upgrade {

enum UpgradeState : int {
    UPG_IDLE = 0,  // before the first upgrade
    UPG_REQUESTING = 1,
    UPG_BOOT_ACKED = 3,
    UPG_SENDING = 4,
    UPG_SUCCEEDED = 7,
    UPG_DEVICE_FAILED = 8,
};

inline constexpr int UPGRADE_TIMER_ID = 1;
inline constexpr int TICK_PERIOD_MS = 50;
inline constexpr std::uint32_t APP_BAUD = 19200;
inline constexpr std::uint32_t BOOT_BAUD = 115200;
inline constexpr int REQUEST_TIMEOUT_TICKS = 500;
inline constexpr int ACKED_TIMEOUT_TICKS = 1000;
inline constexpr int DATA_TIMEOUT_TICKS = 2000;
inline constexpr int REOPEN_FAILURE_LIMIT = 10;
inline constexpr int START_OPEN_ATTEMPTS = 10;
inline constexpr int START_RETRY_PAUSE_MS = 100;

// The device decides the order: blocks may come in any order, backwards, again in a verify
// pass or from block 1 after a restart, and every request is answered with what it names. A
// request *repeats* when it asks for what the request just before it asked for (the same
// block, the firmware information again): the device did not take what it was just sent, or
// it waits (an erasing boot loader polls the information). Any other request is movement.
//
// Stuck: from the first repeat of a run of repeats, nothing but repeats for STUCK_TICKS. The
// repeat that comes once that time has passed ends the upgrade, unanswered: Outcome::
// LineUnreliable for a block (the device keeps refusing what the line brings it),
// Outcome::Stuck for the information. A device that goes silent instead is the data
// time-out's (DATA_TIMEOUT_TICKS after its last request): a repeat after a silence as long as
// the limit starts a run afresh, so a single request after a pause never ends anything.
//
// STUCK_TICKS (90 s) is time, never a count of requests: half as long again as the longest run
// of repeats in an upgrade that got through line faults (scripts/soak.sh, two soaks of 60 runs
// of 4 KiB at 0.0005 to 0.01 faults per byte with the boot loader asking again after 1 s: 57
// and 58 s, a block taken at its 59th or 60th try), and twice an erase that polls the
// information every second for 45 s (44 s from its first repeat to its last, which must pass).
inline constexpr int STUCK_TICKS = 1800;  // 90 s

// Shorter than any board's answer to a block: a block and a request back take 46 ms on a UART
// at 115200 bit/s, and a USB port needs at least two of its 125 µs frames and the board's own
// work. A network link that stalled for 5 s delivered the board's six requests of the stall
// 0.2 ms apart (the farm tests' partition): ten times that.
inline constexpr std::chrono::milliseconds STALE_REPEAT{2};

// Movement that never ends: a device that keeps asking through the image, never for the same
// thing twice and never past the end, is sent at most LOOP_PASSES times the image's blocks by
// movement (repeats are bounded by STUCK_TICKS), then the upgrade ends as Outcome::Stuck. The
// longest order a boot loader has reason for, an interleaved pass that reads each block twice
// (2 N), restarted near its end (2 N more) and followed by a verify pass (N), is 5 N: 6 leaves
// a whole pass to spare.
inline constexpr int LOOP_PASSES = 6;

// A request outside 1 .. N before every block went out is either damaged on the line (the
// device asks again once its own time-out has passed: the simulator's after 1 s) or a boot
// loader that ends the upgrade early. When no request for a block or the information follows
// within EARLY_END_TICKS, the upgrade ends as Outcome::EndedEarly.
inline constexpr int EARLY_END_TICKS = 100;  // 5 s

// The request schedule of UPG_REQUESTING, in ticks since the count was last cleared: the
// upgrade request at every REQUEST_EVERY_TICKS-th tick below REQUEST_PHASE_TICKS (0, 3, 6, 9),
// then the switch to BOOT_BAUD and a query at every QUERY_EVERY_TICKS-th tick above it
// (QUERY_START_TICK = 12, 16, 20, ...).
inline constexpr int REQUEST_PHASE_TICKS = 10;
inline constexpr int REQUEST_EVERY_TICKS = 3;
inline constexpr int QUERY_EVERY_TICKS = 4;
inline constexpr int QUERY_START_TICK = (REQUEST_PHASE_TICKS / QUERY_EVERY_TICKS + 1) * QUERY_EVERY_TICKS;
static_assert(QUERY_START_TICK == 12);

// When a device reply is acted on.
enum class ReplyMode {
    // As soon as its last byte has arrived: the owner posts a parse to its own event loop
    // (OnSerialRxChar says when) and runs OnPostedParse from there. The tick keeps the request
    // schedule and every time-out.
    ReplyDriven,
    // Only at the timer's ticks, each tick parsing what the ring holds before its own work.
    Paced,
};
inline constexpr int FW_INFO_PAUSE_MS = 3;

// The serial port as the controller drives it. Every open uses no parity, 8 data bits,
// 1 stop bit and the controller's own line settings; only the path and the rate vary.
class UpgradePort : public iap::ByteSink {
public:
    // 1 when the port is open afterwards, 0 when not (the implementation shows nothing then).
    virtual int OpenPort(const std::string& path, std::uint32_t baudRate) = 0;
    virtual int StartMonitor() = 0;
    virtual void ShutdownPort() = 0;
    // SendBytes (from iap::ByteSink): copies the bytes and queues them; does not wait.
    // The controller's reply mode, told at its start and whenever it changes: what a write
    // may purge of the bytes received meanwhile depends on it.
    virtual void SetReplyMode(ReplyMode mode) { (void)mode; }
    // After a loss of the line: whether the port gave it up because it took nothing of a write
    // for the write's whole time-out (the line stopped taking data), rather than because it
    // went away.
    virtual bool LineStalled() const { return false; }
};

// The three buttons that an upgrade disables while it runs.
enum class Button { Upgrade, Port, Browse };

// What the controller reports to; the window, the command-line flasher and the tests each
// implement it.
class UpgradeView {
public:
    virtual ~UpgradeView() = default;
    virtual void AppendLog(const std::string& line) = 0;
    // A modal message box; it runs a nested event loop, so ticks and bytes may arrive inside.
    virtual void ShowMessage(const std::string& text) = 0;
    virtual void EnableButton(Button button, bool enabled) = 0;
    virtual void SetPortButtonText(const std::string& text) = 0;
    virtual void SetProgressRange(int maximum) = 0;  // 0 .. maximum, step 1
    virtual void SetProgressPos(int position) = 0;
    virtual void StepProgress() = 0;
    // Block `block` of the image went out: the bar moves to `position` (block + 2) and the log
    // gets `logLine`; `blocksSent` different blocks have now gone out in this upgrade (the
    // progress a rate and a time left are counted from). Views that let the bar stand for the
    // per-block lines leave the line out.
    virtual void ShowBlockSent(int block, int position, const std::string& logLine, int blocksSent) {
        (void)block;
        (void)blocksSent;
        SetProgressPos(position);
        AppendLog(logLine);
    }
    // The upgrade has ended (`outcome` is set), before the buttons are enabled again and
    // before the success box opens.
    virtual void UpgradeEnded() {}
    virtual void StartTimer(int periodMs) = 0;  // UPGRADE_TIMER_ID
    virtual void StopTimer() = 0;
    virtual void Sleep(int milliseconds) = 0;
    // The path box: shows the chosen firmware path (before the file is read).
    virtual void SetPathText(const std::string& path) = 0;
    // The device asked again for what its previous request asked for: block `block` (0: the
    // firmware information), `inARow` times in a row now (2 or more). Called before the request
    // is answered; a bad line shows here long before the upgrade gives up on it. Views that
    // show it forget it when another block goes out (ShowBlockSent) or an upgrade starts.
    virtual void ShowRepeatedRequest(int block, int inARow) {
        (void)block;
        (void)inARow;
    }
};

// How the last upgrade ended, for callers that need more than the log (exit statuses).
enum class Outcome {
    None,                // no upgrade ended yet, or one is running
    Succeeded,           // the device asked past the last block
    NotStarted,          // refused before it started (port closed, no firmware)
    NoResponse,          // a time-out: no acknowledgement, no information request, no block request
    DeviceFailed,        // the device reported failure code 1, 2 or 3
    CommunicationFault,  // the port could not be reopened (faults 0, 1, 2)
    PortLost,            // the port vanished during the upgrade (unplugged, powered off)
    FinalRequestLost,    // every block was sent, but the request that ends the upgrade never came
    LineUnreliable,      // stuck on a block: the device asked for it again and again (a line that loses data)
    Stuck,               // stuck otherwise: the information again and again, or through the image without end
    NoBlockRequest,      // the data time-out, although the device kept sending frames: none asked for a block
    EndedEarly,          // the device asked past the image before every block was sent, and no more
    Interrupted,         // cut short by the owner (window closed, Ctrl-C, a signal)
};

// What the host saw the line damage during the transfer of one upgrade (from the firmware
// information on): requests for the block that was just sent (the device asks for it again
// when it arrived damaged, or when its request was lost), and frames from the device dropped
// as damaged (a failed check, a request that cannot be right). A repeat that arrives within
// STALE_REPEAT of the block going out was on its way before the block could reach the board —
// a network link that stalled, then delivered the board's requests of the stall at once — and
// says nothing of the line. A device that reads old blocks
// again in a pattern of its own is no damage, nor is one that asks for the information again
// while it erases: the information is no part of the image. The link's 8-bit additive
// checksum lets some damage through unnoticed (two flips of one bit in opposite directions
// cancel), so a success on a line that damaged anything may have left a different image:
// `Suspect()`.
struct LineDamage {
    int reaskedBlocks = 0;
    int droppedFrames = 0;
    bool Suspect() const { return reaskedBlocks + droppedFrames > 0; }
};

// Sees every verified frame the device sent, before the controller acts on it (tracing).
class ReplyObserver {
public:
    virtual ~ReplyObserver() = default;
    virtual void OnReplyFrame(const std::uint8_t* frame, int length) = 0;
};

class UpgradeController : private iap::ReplyHandler {
public:
    UpgradeController(UpgradePort& port, UpgradeView& view);

    // Start-up of the owner: flags to their first values, ring emptied, port button text.
    void Initialise();

    // The port button: opens `selectedPath` at APP_BAUD when the port is closed (empty path:
    // nothing selected), closes it when open. Shows "串口被占用或者不存在!" when the open fails.
    void OnPortToggle(const std::string& selectedPath);

    // A firmware file was chosen: shows the path, loads the file, sets the progress range.
    // Refuses with "File Open Error!" a file that cannot be opened or read or is not a regular
    // file, with "固件文件为空!" an empty one and with "固件文件过大!" one of more than 65,535
    // blocks. After a refusal the previous image stays, and the path box shows its path again
    // (or nothing when none has loaded): the path shown is always the image that is sent.
    LoadResult OnFirmwareChosen(const std::string& path);

    // The upgrade button. Refuses with "请先打开串口!" while the port is closed, and with
    // "请先打开固件文件!" while no file is chosen or none of the files chosen has loaded.
    void OnUpgrade();
    // The 50 ms timer: parses what the ring holds, then runs one tick, while an upgrade is
    // active; otherwise stops the timer. A tick delivered while another is still running on
    // this thread (from an event loop inside a port call) does nothing.
    void OnTimer(int timerId);
    // One received byte, delivered by the serial monitor on the owner's thread (inside the
    // delivery: nothing else happens here). True when the owner is to post one OnPostedParse
    // to its own event loop: reply-driven mode, an upgrade running, and no parse posted yet
    // (so that a burst of bytes posts one parse).
    [[nodiscard]] bool OnSerialRxChar(std::uint8_t byte);
    // The parse posted after OnSerialRxChar, run from the owner's event loop: hands every
    // complete reply to OnDeviceReply. Inside a running tick or another reply's handling (a
    // port call or a box runs a nested event loop) it is left for that outer handling, which
    // parses again when it ends. Does nothing in paced mode or while no upgrade runs.
    void OnPostedParse();
    // The line hung up (WM_SERIAL_LINE_LOST), delivered by the serial monitor on the owner's
    // thread (inside the delivery: nothing else happens here). True when the owner is to post
    // one OnPortLost to its own event loop: closing the port waits for the monitor thread,
    // which is waiting on this delivery.
    [[nodiscard]] bool OnSerialLineLost();
    // The port vanished (unplugged, powered off), run from the owner's event loop after
    // OnSerialLineLost. An upgrade that runs ends at once with "串口已断开，升级失败，请检查端口
    // 连接情况!" (inside a tick, a reply's handling or a press: when that has ended); between
    // upgrades the log says "串口已断开，请检查端口连接情况!". Either way the port is closed as
    // the port button closes it ("打开串口"); the user opens it again once it is back. A line
    // that stopped taking data (UpgradePort::LineStalled) is said as such: "串口不接收数据(发送
    // 超时)，升级失败，…" / "串口不接收数据(发送超时)，请检查端口连接情况!". A loss reported by a
    // monitor of an earlier open than the current one is ignored.
    void OnPortLost();
    // The owner cuts a running upgrade short (`cause`: what did it, e.g. "Ctrl-C"): the log
    // gets "升级被中断(<cause>)，已发送<k>/<N>块，请重新升级!" and the upgrade ends as
    // Outcome::Interrupted. Nothing happens when no upgrade runs.
    void Interrupt(const std::string& cause);

    // The clock the controller times what the line does by (tests give a clock of their own).
    using Clock = std::chrono::steady_clock;
    void SetClock(std::function<Clock::time_point()> clock) { now = std::move(clock); }

    // Paced mode keeps the tick-only schedule; the default is reply-driven.
    void SetReplyMode(ReplyMode mode) {
        replyMode = mode;
        port.SetReplyMode(mode);
    }
    ReplyMode GetReplyMode() const { return replyMode; }
    // The owner closes: an upgrade that still runs is cut short (Interrupt with `cause`), then
    // the port is shut down, the timer stopped and the image released.
    void OnClose(const std::string& cause = TEXT_WINDOW_CLOSED);
    static constexpr const char* TEXT_WINDOW_CLOSED = "窗口关闭";

    void SetReplyObserver(ReplyObserver* observer) { replyObserver = observer; }

    // Parts of a timer tick, callable on their own.
    void ParseRxFrames() { parser.ParseRxFrames(ring, *this); }
    void OnUpgradeTick();
    void OnDeviceReply(const std::uint8_t* frame) override;
    void ResetRxRing();

    // The controller's state, for the owner's reads and for tests.
    UpgradeState State() const { return upgradeState; }
    int TickCount() const { return tickCount; }
    int ReopenFailures() const { return reopenFailures; }
    int StartRetries() const { return startRetries; }
    // An upgrade runs: from a successful press to its ending or its success tick.
    bool UpgradeActive() const { return upgradeActive; }
    // The controller started the timer and the port button has not closed the port since.
    bool TimerStarted() const { return timerStarted; }
    // The port is taken to be open at BOOT_BAUD.
    bool AtBootRate() const { return atBootRate; }
    // The user has not opened the port (or has closed it).
    bool PortClosed() const { return portClosed; }
    // The line hung up since the port was last opened.
    bool PortLost() const { return portLost; }
    // A chosen file has loaded since start (and since the last close).
    bool ImageLoaded() const { return imageLoaded; }
    // Blocks of the image sent at least once in the current (or last) upgrade.
    int BlocksSent() const { return blocksSent; }
    // The block last sent in the current (or last) upgrade; 0 before the first.
    int LastBlockSent() const { return lastBlockSent; }
    // How often in a row the device has now asked for what it asked for last (0: nothing yet).
    int RequestsInARow() const { return requestsInARow; }
    // What the device asked for last in the current (or last) upgrade: a block, 0 for the
    // firmware information, -1 for nothing yet.
    int LastRequest() const { return lastRequest; }
    // A request past the image came before every block went out, and nothing since.
    bool EarlyEndPending() const { return earlyEndPending; }
    // The block number of the request past the image (or 0) that ended the last upgrade early,
    // or that is pending; -1 when none came.
    int EarlyEndRequest() const { return earlyEndRequest; }
    // What the line damaged in the current (or last) upgrade's transfer.
    LineDamage Damage() const;
    // Requests that asked again for what the one before asked for, in the current (or last)
    // upgrade: how much the line lost.
    int RepeatedRequests() const { return repeatedRequests; }
    // Replies dropped because they cannot be right (a request past the last block before every
    // block was sent), counted over the controller's life like the parser's dropped frames.
    int ImplausibleReplies() const { return implausibleReplies; }

    std::string portPath;      // the path of the port button's last open attempt
    std::string firmwarePath;  // the loaded image's path, which the path box shows; empty until one loads
    std::string lastLoadError; // the system's text for the last failed load
    LoadResult lastLoadResult = LoadResult::Loaded;  // how the last chosen file's load ended
    Outcome outcome = Outcome::None;
    // The log line the last upgrade failed with (the device's report, the port that vanished,
    // a time-out, ...); empty while one runs and after a success.
    std::string failureText;
    // The failure code (1..3) the device reported when the last upgrade ended as DeviceFailed;
    // 0 otherwise.
    int deviceFailureCode = 0;

    iap::FrameEncoder encoder;
    iap::RxRing ring;
    iap::FrameParser parser;
    FirmwareImage image;

private:
    // OnUpgrade once its two checks have passed.
    void StartUpgrade();
    void EndUpgrade(Outcome how);
    // A log line that ends the upgrade as a failure: logged, and kept as failureText.
    void LogFailure(const std::string& text);
    // The end a reply decided (UPG_SUCCEEDED, UPG_DEVICE_FAILED), acted on: the success box
    // and the buttons, or the ending steps.
    void FinishSucceeded();
    // Reply-driven mode acts on a decided end as soon as the parse that decided it has ended.
    void ActOnDecidedEnd();
    bool EndDecided() const { return upgradeState == UPG_SUCCEEDED || upgradeState == UPG_DEVICE_FAILED; }
    // Counts a request for `block` (0: the firmware information) against the one before it and
    // shows one asked again in a row. False when it is a repeat that ended the upgrade as
    // stuck (see STUCK_TICKS), unanswered.
    bool CountRequest(int block);
    // Ends the upgrade unanswered, as `how`, with `text`; the bar stands at `block` (0: as it is).
    void EndStuck(Outcome how, const std::string& text, int block);
    // Any handling of this controller (a tick, a reply, a press) runs further up the stack.
    bool Busy() const { return inTick || inReply || inPress; }
    // Runs a port loss that arrived while busy, once the handling has ended.
    void RunDeferredPortLoss();
    int ReopenAt(std::uint32_t baudRate);
    // Reopens the port at BOOT_BAUD; on success writes `logText` (when given), starts the
    // monitor and sets atBootRate. False when the open failed.
    bool SwitchToBootRate(const char* logText);
    // After a handled reply: paced mode empties the ring (what followed the reply is lost);
    // reply-driven mode drops only what came before and with it, which the parser has taken.
    void DropHandledBytes();
    // Parses until no parse was left for it by nested handling.
    void ParsePostedReplies();

    UpgradeState upgradeState = UPG_IDLE;
    int tickCount = 0;
    int reopenFailures = 0;
    int startRetries = 0;
    bool upgradeActive = false;
    bool timerStarted = false;
    bool atBootRate = true;
    bool portClosed = true;
    bool portLost = false;        // the line hung up since the port was last opened
    bool imageLoaded = false;     // a chosen file has loaded since start (and since the last close)
    std::vector<bool> blockSentOnce;  // [n]: block n went out in this upgrade (1 .. N)
    int blocksSent = 0;               // blocks of blockSentOnce set
    int lastBlockSent = 0;
    int upgradeTicks = 0;             // ticks of this upgrade: the clock the requests are timed by
    int lastRequest = -1;             // what the last request asked for (0: information); -1 none
    int lastRequestTick = 0;          // upgradeTicks when it came
    int requestsInARow = 0;
    int repeatRunStart = 0;           // upgradeTicks at the first repeat of the run under way
    int repeatedRequests = 0;         // requests in this upgrade that repeated the one before
    int blockRepeats = 0;             // those of them for a block that the line may have damaged
    Clock::time_point lastBlockAt{};  // when the last block was handed to the port
    int movedBlockSends = 0;          // blocks sent for requests that were no repeat
    int framesSinceRequest = 0;       // verified frames since the last request for a block or the information
    bool transferStarted = false;     // the firmware information went out in this upgrade
    int droppedBefore = 0;            // frames dropped (parser and implausible) before the transfer
    bool earlyEndPending = false;     // a request past the image, before every block went out
    int earlyEndTicks = 0;            // ticks since that request
    int earlyEndRequest = -1;         // the block it asked for
    int implausibleReplies = 0;
    // A line loss was delivered and its OnPortLost has not run yet; a successful open since
    // makes it stale.
    bool lineLossPending = false;

    ReplyMode replyMode = ReplyMode::ReplyDriven;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    bool parsePosted = false;    // an OnPostedParse is on its way through the owner's loop
    bool parseDeferred = false;  // a posted parse found handling under way and left it to it
    bool inReply = false;        // OnDeviceReply runs further up this thread's stack

    UpgradePort& port;
    UpgradeView& view;
    ReplyObserver* replyObserver = nullptr;
    bool inTick = false;  // a timer tick is running further up this thread's stack
    bool inPress = false; // OnUpgrade is running further up this thread's stack
    // The port vanished while a tick or a reply's handling ran: that ends the upgrade when done.
    bool portLostInTick = false;
};

}  // namespace upgrade
