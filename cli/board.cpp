/*
 * Runs one board's upgrade from start to end on a thread of its own and tells a shared report how
 * it went. Stop may come from another thread and reaches the running loop through a pointer
 * guarded by a lock. Run loads the firmware, opens the port with retries, then lets timer ticks
 * and serial messages drive the upgrade controller on the board's event loop until a tick finds
 * the timer stopped or a stop quits the loop. Every way out fills in one result, which is
 * reported, then recorded, and only then is the board marked as ended.
 */
#include "board.h"

#include <cstring>
#include <optional>

#include "event_loop.h"
#include "exit_status.h"
#include "i18n.h"
#include "iap_frame.h"
#include "json_record.h"
#include "serial_port.h"
#include "serial_upgrade_port.h"
#include "session_lines.h"
#include "sha256.h"
#include "upgrade_records.h"
#include "upgrade_status.h"

namespace cli {

// The advice that follows from the outcome alone, in the user's language. The overload below
// starts from this text and replaces or extends it when it knows more about the port.
const char* HintFor(upgrade::Outcome outcome) {
    switch (outcome) {
        case upgrade::Outcome::NoResponse:
            return _("the flight controller did not answer: check the cable and the port, power the "
                     "board, and run the upgrade again (the board keeps its boot loader until it is "
                     "flashed)");
        case upgrade::Outcome::DeviceFailed:
            return _("the flight controller reported a failure (see the line above); run the upgrade "
                     "again, and if it fails again check the firmware file");
        case upgrade::Outcome::CommunicationFault:
            return _("the port could not be reopened at the other rate: unplug nothing, close other "
                     "programs that use the port, and run the upgrade again");
        case upgrade::Outcome::PortLost:
            return _("the port disappeared during the upgrade (cable unplugged, adapter or board "
                     "powered off): connect it again and run the upgrade again (the board keeps "
                     "its boot loader until it is flashed)");
        case upgrade::Outcome::FinalRequestLost:
            return _("every block was sent, then the flight controller went silent: the board may "
                     "have finished, but its request that ends the upgrade never arrived, so the "
                     "upgrade is not confirmed: run it again before flying the board");
        case upgrade::Outcome::LineUnreliable:
            return _("the flight controller asked for the same block again and again (see the line "
                     "above): it never took the block it was sent, so the line between the computer "
                     "and the flight controller loses or garbles data. Check the cable and its "
                     "connectors, use a shorter cable, keep it away from motors and power wires, and "
                     "run the upgrade again (the board keeps its boot loader until it is flashed)");
        case upgrade::Outcome::Stuck:
            return _("the flight controller kept asking without ever ending the upgrade (see the line "
                     "above): power the board off and on and run the upgrade again (the board keeps "
                     "its boot loader until it is flashed)");
        case upgrade::Outcome::NoBlockRequest:
            return _("the flight controller answered, but asked for no block (see the lines above): "
                     "power the board off and on and run the upgrade again (the board keeps its boot "
                     "loader until it is flashed)");
        case upgrade::Outcome::EndedEarly:
            return _("the flight controller asked past the last block before it had been sent every "
                     "block, and asked nothing more: either that request was damaged on the line, or "
                     "its boot loader skipped blocks. The image on the board is not complete: run the "
                     "upgrade again");
        case upgrade::Outcome::Interrupted:
            return _("the upgrade was stopped and the port closed; the flight controller may wait in "
                     "its boot loader: run the upgrade again");
        // These outcomes need no advice. The empty text is a value callers can test, not a missing
        // case.
        case upgrade::Outcome::Succeeded:
        case upgrade::Outcome::None:
        case upgrade::Outcome::NotStarted: return "";
    }
    // Reached only by a value outside the listed enumerators. The switch has no default, so a
    // compiler that warns about unhandled enumerators can point here when an outcome is added.
    return "";
}

// Starts from the general hint and narrows it in steps. A known cause replaces the text, and the
// network note at the end is appended, so it has to come after every replacement or it would be
// lost.
std::string HintFor(const upgrade::UpgradeController& controller, const std::string& port,
                    const serial::PortError& lastOpenError, serial::LossCause loss) {
    const upgrade::Outcome outcome = controller.outcome;
    std::string hint = HintFor(outcome);
    // A network port's line is the server's connection: its end is the server's, not a cable's.
    if (outcome == upgrade::Outcome::PortLost && loss == serial::LossCause::ServerClosed) {
        hint = i18n::Fill(_("the server at {0} closed the connection during the upgrade (ser2net stopped or "
                            "restarted, its machine went away, or the server gave the port to another client): "
                            "the board keeps its boot loader until it is flashed; flash it again once the server "
                            "is back"),
                          {port});
    } else if (outcome == upgrade::Outcome::PortLost && loss == serial::LossCause::WriteStalled) {
        hint = _("the port stopped taking data: a frame did not go out within its write time-out (1 s "
                 "a byte plus 1 s), so the port was given up (a USB adapter that hangs, flow control "
                 "held off, a driver or server that stopped reading): unplug the adapter and plug it "
                 "in again, or restart the server, and run the upgrade again (the board keeps its "
                 "boot loader until it is flashed)");
    } else if (outcome == upgrade::Outcome::PortLost && loss == serial::LossCause::TakenByOther) {
        hint = i18n::Fill(_("the server at {0} gave the port to another client during the upgrade (another "
                            "station, or a window): set kickolduser: false in its ser2net configuration, and flash "
                            "the board again"),
                          {port});
    }
    // The general text says the board asked past the last block. With a request for block 0 that
    // would be untrue, so this case has its own wording.
    if (outcome == upgrade::Outcome::EndedEarly && controller.EarlyEndRequest() == 0) {
        hint = _("the flight controller asked for block 0 before it had been sent every block, and "
                 "asked nothing more: either that request was damaged on the line, or its boot "
                 "loader gave up. The image on the board is not complete: run the upgrade again");
    }
    // Without a recorded open error there is nothing to fill the placeholders with, and the
    // general text about the other rate stays.
    if (outcome == upgrade::Outcome::CommunicationFault && lastOpenError.failed()) {
        hint = i18n::Fill(_("the port could not be reopened at the other rate: {0}. {1}"),
                          {lastOpenError.text, serial::OpenErrorHint(lastOpenError)});
    }
    // The outcomes in which the line fell silent or misbehaved without the port being lost. On a
    // network port the path to the server can look just the same, so only these get the extra
    // note; a lost port has its server texts above.
    const bool quiet = outcome == upgrade::Outcome::NoResponse || outcome == upgrade::Outcome::FinalRequestLost ||
                       outcome == upgrade::Outcome::LineUnreliable || outcome == upgrade::Outcome::Stuck ||
                       outcome == upgrade::Outcome::NoBlockRequest || outcome == upgrade::Outcome::EndedEarly;
    if (quiet && serial::IsNetworkPortName(port)) {
        // Begins with a full stop because the hints it is joined to end without one.
        hint += i18n::Fill(_(". The port is reached through the server at {0}: the network to it (a link down, a "
                             "partition), the server, its serial port or the board may be at fault"),
                           {port});
    }
    return hint;
}

// Builds the handler that turns the serial owner's messages into controller calls. It takes the
// pointer by reference, since the handler has to exist before the controller does; the caller's
// pointer variable must therefore outlive the handler.
serial::LoopSerialOwner::MessageHandler ControllerMessages(serial::EventLoop& loop,
                                                           upgrade::UpgradeController* const& controller) {
    return [&loop, &controller](unsigned message, std::uintptr_t wParam, std::intptr_t) {
        // Until the caller sets the pointer, messages are dropped.
        if (!controller) return;
        if (message == serial::WM_SERIAL_RXCHAR) {
            // The byte travels in the low 8 bits of wParam. A true result asks for a parse, which
            // is posted to the loop and does not run inside the delivery of the byte.
            if (controller->OnSerialRxChar(static_cast<std::uint8_t>(wParam & 0xFF))) {
                upgrade::UpgradeController* parser = controller;
                loop.post([parser] { parser->OnPostedParse(); });
            }
        } else if (message == serial::WM_SERIAL_LINE_LOST) {
            // Closing the port waits for the monitor that is delivering this: from the loop.
            if (controller->OnSerialLineLost()) {
                // The posted task captures the pointer's value, not the reference, so it needs the
                // controller alive when it runs but not the caller's variable.
                upgrade::UpgradeController* lost = controller;
                loop.post([lost] { lost->OnPortLost(); });
            }
        }
    };
}

namespace {

using Clock = std::chrono::steady_clock;

// The report keeps the word as it is here and shows it in the user's language.
const char* StateWord(int state) {
    switch (state) {
        case upgrade::UPG_REQUESTING: return N_("requesting");
        case upgrade::UPG_BOOT_ACKED: return N_("boot loader");
        case upgrade::UPG_SENDING: return N_("sending");
        case upgrade::UPG_SUCCEEDED: return N_("done");
        case upgrade::UPG_DEVICE_FAILED: return N_("failed");
        default: return N_("starting");
    }
}

// The controller's view for one board: everything goes to the shared report under the port's
// name; the timer is the board's own loop's.
class BoardView : public upgrade::UpgradeView, public upgrade_serial::PortObserver {
public:
    BoardView(BoardReport& report, std::string port, serial::EventLoop& loop)
        : report(report), port(std::move(port)), loop(loop) {}

    // Set by Run once the controller exists; a tick before that does nothing.
    std::function<void()> onTick;
    const upgrade_serial::SerialUpgradePort* adapter = nullptr;
    bool quiet = false;  // open attempts that may be tried again say nothing
    int repeats = 0;

    void AppendLog(const std::string& line) override { report.Log(port, line); }
    // The port's notices (a slow USB latency timer), once per port.
    void OnNotice(const std::string& text) override {
        report.Log(port, text);
        report.Failure(port, text);
    }
    // The text is kept even when quiet, so a failed open that said nothing in the log can still
    // explain itself in the result's reason.
    void ShowMessage(const std::string& text) override {
        lastMessage = text;
        if (!quiet) report.Log(port, text);
    }
    std::string lastMessage;  // the controller's last box text (why a port did not open)
    void EnableButton(upgrade::Button, bool) override {}
    void SetPortButtonText(const std::string&) override {}
    // The bar's range is two longer than the image: a maximum of 514 means 512 blocks. The
    // progress record needs the block count, so the two are taken off.
    void SetProgressRange(int maximum) override { blocks = maximum - 2; }
    // Only a block that went out makes a progress record: the bar's last move at the end (the
    // request past the image) would repeat the last one.
    void SetProgressPos(int position) override {
        if (position < 3) sent = 0;  // a new upgrade
    }
    // The count comes from the controller and is not added up here, so a block sent twice does not
    // count twice. Bytes read as 0 while no adapter is set.
    void ShowBlockSent(int block, int, const std::string& logLine, int blocksSent) override {
        sent = blocksSent;
        report.Progress(port, block, blocks, sent, adapter ? adapter->BytesSent() : 0);
        AppendLog(logLine);
    }
    void StepProgress() override {}
    // Stops a running timer first, so the view has at most one. Otherwise the old id would be
    // overwritten and that timer could no longer be stopped.
    void StartTimer(int periodMs) override {
        StopTimer();
        timerId = loop.startTimer(std::chrono::milliseconds(periodMs), [this] {
            if (onTick) onTick();
        });
    }
    void StopTimer() override {
        if (timerId) loop.stopTimer(timerId);
        // Zero stands for no timer. TimerRunning relies on it, and through it the test that ends
        // the loop.
        timerId = 0;
    }
    bool TimerRunning() const { return timerId != 0; }
    void Sleep(int milliseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
    void SetPathText(const std::string&) override {}

    // The device asking again for what it was sent already: a sign of a poor line.
    void ShowRepeatedRequest(int block, int inARow) override {
        report.Repeat(port, block, ++repeats, inARow);
    }

private:
    BoardReport& report;
    std::string port;
    serial::EventLoop& loop;
    int timerId = 0;
    int blocks = 0;
    int sent = 0;  // different blocks sent in this upgrade
};

}  // namespace

// The names that identify the board are copied into the result at once, so that a board that ends
// early still carries them.
Board::Board(BoardOptions options, BoardReport& report) : options_(std::move(options)), report_(report) {
    result_.port = options_.port;
    result_.service = options_.service;
    result_.host = options_.host;
}

// A joinable std::thread must not be destroyed, so the thread is told to stop and then waited for.
// Destroying a running board therefore interrupts its upgrade and blocks until Run has returned.
Board::~Board() {
    Stop();
    Join();
}

void Board::Start(std::function<void()> onEnd) {
    // Stored before the thread starts, because Run may reach its end, and call it, at any moment
    // after that.
    onEnd_ = std::move(onEnd);
    thread_ = std::thread([this] { Run(); });
}

void Board::Stop(const std::string& cause) {
    std::lock_guard<std::mutex> g(loopLock_);
    // Only the first stop sets the cause. When the destructor calls Stop after an earlier one, the
    // earlier reason stays.
    if (!stopRequested_) stopCause_ = cause;
    stopRequested_ = true;
    // The lock is held over the call. Run clears loop_ under the same lock before the loop is
    // destroyed, so quit cannot reach a loop that is gone.
    if (loop_) loop_->quit(EXIT_INTERRUPTED);
}

void Board::Join() {
    if (thread_.joinable()) thread_.join();
}

// The whole life of the board, on its own thread. The local objects refer to each other, so their
// order of declaration matters: the loop comes first and is destroyed last, and the controller
// goes before the port and view it uses.
void Board::Run() {
    const std::string& portPath = options_.port;
    // The record's id is known from the start: the board's result names it.
    records::Record& record = options_.record;
    if (options_.records) {
        // An id given by the caller is kept; a new one is made only when there is none.
        if (record.id.empty()) record.id = records::NewRecordId();
        record.startedUtc = std::chrono::system_clock::now();
        DescribeRecordPort(record, portPath, options_.service, options_.host);
        result_.recordId = record.id;
    }
    report_.Started(portPath, options_.service, options_.host, options_.label);
    const auto started = Clock::now();
    // The last step on every path. The time counts from the start of the thread, so waiting for a
    // port to open is included.
    auto finish = [&](int status, const std::string& outcome, const std::string& hint) {
        result_.status = status;
        result_.outcome = outcome;
        result_.hint = hint;
        result_.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        report_.Ended(result_);
        // Once the result has been told, and before the board counts as ended: a write that
        // fails is said, and nothing of the result changes.
        if (options_.records) {
            SetOutcome(record, result_);
            record.endedUtc = std::chrono::system_clock::now();
            options_.records->Write(record);
        }
        // Comes after the report and the record, with release order, so that a thread which reads
        // the flag with acquire order and finds it true also sees the finished result.
        ended_.store(true, std::memory_order_release);
        if (onEnd_) onEnd_();
    };

    serial::EventLoop loop;
    {
        std::lock_guard<std::mutex> g(loopLock_);
        // The flag is tested and the loop published under one lock. Either a stop came earlier and
        // is seen here, or it comes later and finds loop_ set; it cannot fall between the two.
        if (stopRequested_) {
            finish(EXIT_INTERRUPTED, "interrupted", "");
            return;
        }
        loop_ = &loop;
    }
    // Takes the loop back on every return below. It is declared after the loop, so its destructor
    // runs first, while the loop still exists.
    struct Unpublish {
        Board& board;
        ~Unpublish() {
            std::lock_guard<std::mutex> g(board.loopLock_);
            board.loop_ = nullptr;
        }
    } unpublish{*this};

    BoardView view(report_, portPath, loop);
    // Null for now: the owner needs its handler at once, but the controller needs the port, which
    // needs the owner. The handler sees the controller as soon as the pointer is set below.
    upgrade::UpgradeController* controllerPtr = nullptr;
    serial::LoopSerialOwner owner(
        loop,
        ControllerMessages(loop, controllerPtr),
        [this, &portPath](const std::string& text) {
            report_.Log(portPath, "Application Error: " + text);
            report_.Failure(portPath, "Application Error: " + text);
        });
    upgrade_serial::SerialUpgradePort port(owner);
    port.SetObserver(&view);
    upgrade::UpgradeController controller(port, view);
    controller.SetReplyMode(options_.paced ? upgrade::ReplyMode::Paced : upgrade::ReplyMode::ReplyDriven);
    controllerPtr = &controller;
    view.adapter = &port;

    int dropped = 0;
    view.onTick = [&] {
        controller.OnTimer(upgrade::UPGRADE_TIMER_ID);
        report_.State(portPath, StateWord(controller.State()));
        // Damaged frames and implausible replies are added together, and the report hears of them
        // only when the sum changes, not on every tick.
        if (controller.parser.droppedFrames + controller.ImplausibleReplies() != dropped) {
            dropped = controller.parser.droppedFrames + controller.ImplausibleReplies();
            report_.Dropped(portPath, dropped);
        }
        if (!view.TimerRunning()) loop.quit(0);  // the tick after the end stopped the timer
    };

    // The session's lines in the log file, as a single-board run writes them.
    bool portOpened = false;
    std::optional<Clock::time_point> upgradeStarted;
    // Collects the controller's and the port's figures, closes, then calls finish. Paths that fail
    // before the upgrade starts come here too, so the parts that need a started upgrade are
    // guarded.
    auto result = [&](int status, const std::string& outcome, std::string hint) {
        if (upgradeStarted)
            report_.FileOnly(portPath, activity_log::UpgradeEndedLine(
                                           upgrade::OutcomeText(controller.outcome),
                                           std::chrono::duration<double>(Clock::now() - *upgradeStarted).count(),
                                           controller.RepeatedRequests()));
        if (upgradeStarted) {
            const upgrade::LineDamage damage = controller.Damage();
            // Set only once an upgrade has started, so zero counts from a board that never got
            // that far are not taken for a good line.
            result_.lineDamageKnown = true;
            result_.reaskedBlocks = damage.reaskedBlocks;
            result_.droppedFrames = damage.droppedFrames;
            // With strictLine, a flashed board whose line looks suspect gets another exit status
            // and a warning as its hint. The outcome word stays as passed in, so status and
            // outcome differ on purpose here.
            if (status == EXIT_FLASHED && options_.strictLine && damage.Suspect()) {
                status = EXIT_SUSPECT_LINE;
                hint = LineDamageWarning(damage.reaskedBlocks, damage.droppedFrames);
            }
        }
        result_.bytes = port.BytesSent();
        result_.blocks = controller.BlocksSent();
        result_.repeats = view.repeats;
        result_.dropped = dropped;
        // The firmware and port paths write their own reason before they come here; the
        // controller's text fills in only when there is none.
        if (status != EXIT_FLASHED && status != EXIT_SUSPECT_LINE && result_.reason.empty())
            result_.reason = controller.failureText;
        if (controller.outcome == upgrade::Outcome::DeviceFailed) result_.deviceCode = controller.deviceFailureCode;
        // The controller is closed before finish, so whoever waits for ended_ or onEnd_ hears of
        // the end only after the close has been handled.
        controller.OnClose();
        if (portOpened) report_.FileOnly(portPath, activity_log::PortClosedLine(options_.simulated));
        finish(status, outcome, hint);
    };

    controller.Initialise();
    // Each board reads the file itself. When the run supplied an image the bytes must match it, so
    // a file replaced halfway cannot give two boards different firmware. The comparison runs only
    // after a successful load.
    if (controller.OnFirmwareChosen(options_.firmware) != upgrade::LoadResult::Loaded ||
        (options_.image && controller.image.Bytes() != *options_.image)) {
        result_.reason = i18n::Fill(_("cannot use the firmware file {0}: {1}"),
                                    {options_.firmware, controller.lastLoadError.empty()
                                                            ? std::string(_("it changed during the run"))
                                                            : controller.lastLoadError});
        result(EXIT_FILE_UNREADABLE, "firmware file",
               i18n::Fill(_("the firmware file could not be read again, or changed during the run: {0}"),
                          {controller.lastLoadError}));
        return;
    }
    report_.FileOnly(portPath, activity_log::FirmwareChosenLine(
                                   options_.firmware, controller.image.size, controller.image.BlockCount(),
                                   upgrade::Sha256Hex(controller.image.Bytes().data(), controller.image.Bytes().size())));

    // The port; a port that has just appeared gets a moment to become ours.
    const auto openDeadline = Clock::now() + options_.openRetry;
    for (;;) {
        // Attempts begun before the deadline are silent. With openRetry at 2 s and a port that
        // fails at once, tries come about every 250 ms, and the first one at or past 2 s speaks.
        // With openRetry at 0 the only try speaks.
        view.quiet = Clock::now() < openDeadline;
        controller.OnPortToggle(portPath);
        view.quiet = false;
        if (!controller.PortClosed() || Clock::now() >= openDeadline) break;
        // A port that has just appeared may still be absent, held (by a prober, or by our
        // previous monitor) or not yet ours to open; anything else will not pass.
        using Kind = serial::PortError::Kind;
        const Kind kind = port.Serial().LastOpenError().kind;
        if (kind != Kind::InUse && kind != Kind::AccessDenied && kind != Kind::Absent) break;
        // Waits by running the loop instead of sleeping, so posted work is still handled between
        // attempts.
        if (loop.processEvents(std::chrono::milliseconds(250)) < 0) break;
        std::lock_guard<std::mutex> g(loopLock_);
        if (stopRequested_) break;
    }
    if (controller.PortClosed()) {
        const serial::PortError& error = port.Serial().LastOpenError();
        const std::string hint = serial::OpenErrorHint(error);
        const std::string why = error.failed() ? error.text : std::string(_("not a usable serial port"));
        // Joins what the controller said with the system's reason, as "message (why)". The
        // fallback texts keep both halves filled when either is missing.
        result_.reason = (view.lastMessage.empty() ? std::string(_("cannot open the port")) : view.lastMessage) + " (" +
                         why + ")";
        if (error.failed()) {
            result_.openErrorKind = PortErrorKindName(error.kind);
            result_.openErrorCode = error.code;
            result_.openErrorText = error.text;
        }
        // Another client of the port's server (another station) has it: no failure of this board.
        const bool held = error.kind == serial::PortError::Kind::HeldByOther;
        // A port held by another client has the same exit status as any other port that cannot be
        // opened; only the outcome word tells them apart.
        result(EXIT_PORT_UNAVAILABLE, held ? HELD_OUTCOME : "cannot open",
               i18n::Fill(hint.empty() ? _("cannot open the port: {0}") : _("cannot open the port: {0}; {1}"),
                          {why, hint}));
        return;
    }

    // From here on the log file has an opening line, so result adds the closing one to match it.
    portOpened = true;
    report_.FileOnly(portPath, activity_log::PortOpenedLine(upgrade::APP_BAUD, options_.simulated));
    report_.FileOnly(portPath, activity_log::UpgradeStartedLine(options_.paced));
    upgradeStarted = Clock::now();
    controller.OnUpgrade();
    int runResult = 0;
    {
        std::lock_guard<std::mutex> g(loopLock_);
        // A stop may have come while the port was being opened or the upgrade started. Asking the
        // flag here skips the loop in that case.
        if (stopRequested_) runResult = EXIT_INTERRUPTED;
    }
    // The loop is left by a tick or by a stop. If the upgrade ended within OnUpgrade there may be
    // no timer left to tick, so the loop is not entered.
    if (runResult == 0 && controller.UpgradeActive()) runResult = loop.run();
    // After a stop the timer may still be running; after a normal end this does nothing.
    view.StopTimer();
    if (runResult == EXIT_INTERRUPTED) {
        std::string cause;
        {
            std::lock_guard<std::mutex> g(loopLock_);
            cause = stopCause_.empty() ? std::string(_("stopped")) : stopCause_;
        }
        // Must come before result, which reads the controller's outcome, counters and failure
        // text.
        controller.Interrupt(cause);
        result(EXIT_INTERRUPTED, OutcomeName(upgrade::Outcome::Interrupted), HintFor(upgrade::Outcome::Interrupted));
        return;
    }
    // The normal end: status, word and hint all come from the controller's outcome, and the port's
    // last open error and loss cause sharpen the hint.
    result(StatusOf(controller.outcome), OutcomeName(controller.outcome),
           HintFor(controller, portPath, port.Serial().LastOpenError(), port.Serial().LastLossCause()));
}

}  // namespace cli
