#include "flash_run.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "activity_log.h"
#include "session_lines.h"
#include "sha256.h"
#include "board.h"
#include "board_report.h"
#include "console.h"
#include "event_loop.h"
#include "port_holder.h"
#include "port_identity.h"
#include "port_watcher.h"
#ifdef BRENVIK_HAVE_DISCOVERY
#include "network_watcher.h"
#endif
#include "operator_input.h"
#include "slots.h"
#include "station_dashboard.h"
#include "frame_trace.h"
#include "i18n.h"
#include "json_record.h"
#include "port_list.h"
#include "safe_text.h"
#include "serial_port.h"
#include "serial_upgrade_port.h"
#ifdef BRENVIK_HAVE_SIMULATOR
#include "simulator.h"
#endif
#include "terminal_view.h"
#include "upgrade_controller.h"
#include "upgrade_records.h"
#include "upgrade_status.h"

namespace cli {

namespace {

#ifdef _WIN32
// Ctrl-C and the console's close, through the console's control handler.
using StopSignals = ConsoleStop;
// Where the list of ports comes from, for the error texts (shown in the user's language).
const char* const PORT_LIST_SOURCE = N_("the registry's HARDWARE\\DEVICEMAP\\SERIALCOMM");
#else
const char* const PORT_LIST_SOURCE = "/sys/class/tty";

serial::EventLoop* g_signalLoop = nullptr;
// The first stop signal of the run; 0 for none.
volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void OnStopSignal(int signal) {
    if (g_stopSignal == 0) g_stopSignal = signal;
    if (g_signalLoop) g_signalLoop->quitFromSignal(EXIT_INTERRUPTED);
}

// Installs the stop handlers for its lifetime: Ctrl-C, SIGTERM and SIGHUP (the terminal closed)
// end the run the same way, the port closed first.
class StopSignals {
public:
    explicit StopSignals(serial::EventLoop& loop) {
        g_stopSignal = 0;
        g_signalLoop = &loop;
        struct sigaction sa {};
        sa.sa_handler = OnStopSignal;
        sigemptyset(&sa.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &old[i]);
    }
    ~StopSignals() {
        for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old[i], nullptr);
        g_signalLoop = nullptr;
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // What stopped the run; empty when nothing did.
    std::string Cause() const {
        switch (g_stopSignal) {
            case 0: return "";
            case SIGINT: return "Ctrl-C";
            case SIGTERM: return "SIGTERM";
            case SIGHUP: return _("SIGHUP, terminal closed");
            default: return i18n::Fill(_("signal {0}"), {std::to_string(static_cast<int>(g_stopSignal))});
        }
    }

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction old[std::size(kSignals)] {};
};
#endif

// The trace of both directions, and the port's notices as lines of the program's own.
struct PortWatch : upgrade::ReplyObserver, upgrade_serial::PortObserver {
    FrameTrace* trace = nullptr;
    TerminalView* view = nullptr;
    std::function<void(const std::string&)> warn;  // the notice on standard error too
    void OnReplyFrame(const std::uint8_t* frame, int length) override {
        if (trace) trace->Received(frame, length);
    }
    void OnSent(const std::uint8_t* data, std::size_t count, std::uint32_t baudRate) override {
        if (trace) trace->Sent(data, count, baudRate);
    }
    void OnNotice(const std::string& text) override {
        if (view) view->Note("brenvik-flash: " + safe_text::Printable(text));
        if (warn) warn(text);
    }
};

// The run's log file, or none (--no-log-file, or no place for it). A file that cannot be
// written, or that is no regular file of the user's, turns itself off with one line on `err`;
// the run goes on. The default location is used only in a directory of the user's own; a file
// named with --log-file may be anywhere the user can write.
std::unique_ptr<activity_log::ActivityLog> OpenActivityLog(const FlashOptions& options, std::FILE* err) {
    if (options.noLogFile) return nullptr;
    activity_log::LogOptions logOptions;
    logOptions.path = options.logFile.empty() ? activity_log::DefaultLogPath() : options.logFile;
    logOptions.privateDirectory = options.logFile.empty();
    if (logOptions.path.empty()) return nullptr;
    return std::make_unique<activity_log::ActivityLog>(logOptions, [err](const std::string& reason) {
        std::fprintf(err, "brenvik-flash: %s\n", i18n::Fill(_("no log file from here on: {0}"), {reason}).c_str());
        std::fflush(err);
    });
}

#ifndef BRENVIK_VERSION
#define BRENVIK_VERSION "1.0.0.2"
#endif

// The log file's line for the firmware that this run flashes.
std::string FirmwareLine(const std::string& path, const upgrade::FirmwareImage& image) {
    return activity_log::FirmwareChosenLine(path, image.size, image.BlockCount(),
                                            upgrade::Sha256Hex(image.Bytes().data(), image.Bytes().size()));
}

#ifdef BRENVIK_HAVE_SIMULATOR
// What the simulated flight controller received: `bytes`, the same as the file or not.
std::string SimulatedImageLine(std::uint64_t bytes, bool same) {
    return i18n::Fill(same ? _("simulated flight controller: {0} received, identical to the file")
                           : _("simulated flight controller: {0} received, DIFFERENT from the file"),
                      {Counted(static_cast<long long>(bytes), "{0} byte", "{0} bytes")});
}

// The simulated flight controller for --simulate, on a pseudo-terminal of its own; `port` gets
// its path. Throws when it cannot start.
std::unique_ptr<sim::Simulator> StartSimulator(const FlashOptions& options, std::string* port) {
    sim::SimOptions so;
    so.once = true;
    so.flashTime = std::chrono::milliseconds(options.simFlashMs);
    auto simulator = std::make_unique<sim::Simulator>(so);
    *port = simulator->Start();
    return simulator;
}
#endif

// Where this run's records go: --records-file (else the default next to the log file) and
// --records-to (else BRENVIK_RECORDS).
records::StoreSettings RecordStore(const FlashOptions& options) {
    records::StoreSettings settings;
    settings.localPath = options.recordsFile;
    settings.remote = records::RemoteFromOptionOrEnvironment(options.recordsTo);
    return settings;
}

}  // namespace

std::optional<std::string> ChoosePort(const serial::SerialPortList& list, std::FILE* err) {
    if (list.usbPaths.size() == 1) return list.usbPaths.front();
    if (list.usbPaths.empty()) {
        std::fprintf(err, "brenvik-flash: %s\n",
                     _("no USB serial port found. Connect the flight controller's cable, or name the port with "
                       "--port PATH (try --simulate to flash a simulated one)."));
        if (!list.paths.empty()) {
            std::fprintf(err, "brenvik-flash: %s\n", _("other serial ports of this machine (not chosen on their own):"));
            for (const std::string& p : list.paths)
                std::fprintf(err, "brenvik-flash:   %s\n", safe_text::Printable(p).c_str());
        }
    } else {
        std::fprintf(err, "brenvik-flash: %s\n", _("several USB serial ports found; choose one with --port:"));
        for (const std::string& p : list.usbPaths)
            std::fprintf(err, "brenvik-flash:   %s\n", safe_text::Printable(p).c_str());
    }
    if (!list.ok() && !list.sourceMissing) {
        std::fprintf(err, "brenvik-flash: %s\n",
                     i18n::Fill(_("the list of serial ports is incomplete ({0}): {1}"),
                                {_(PORT_LIST_SOURCE), serial::SystemErrorText(list.error)})
                         .c_str());
    }
    return std::nullopt;
}

std::string DescribePortLine(const serial::SerialPortDetails& d) {
    std::string line = d.path;
    auto add = [&line](const std::string& part) {
        if (!part.empty()) line += "  " + part;
    };
    if (!d.usbId.empty()) add("USB " + d.usbId);
    std::string names = d.manufacturer;
    if (!d.product.empty()) names += (names.empty() ? "" : " ") + d.product;
    add(names);
    if (!d.serialNumber.empty()) add(i18n::Fill(_("serial {0}"), {d.serialNumber}));
    add(d.byId);
    // The names and strings come from the device directory and the USB device itself.
    return safe_text::Printable(line);
}

int ListPorts(std::FILE* out, std::FILE* err, const std::string& sysfsRoot, const std::string& devRoot) {
    const serial::SerialPortList list = serial::ListSerialPorts(sysfsRoot, devRoot);
    for (const std::string& p : list.paths) {
        std::fprintf(out, "%s\n", DescribePortLine(serial::DescribeSerialPort(p, sysfsRoot, devRoot)).c_str());
    }
    // A missing source is a machine without serial ports (Windows: no SERIALCOMM key).
    if (!list.ok() && !list.sourceMissing) {
#ifdef _WIN32
        const std::string source = _(PORT_LIST_SOURCE);
#else
        const std::string source = sysfsRoot + "/class/tty";
#endif
        std::fprintf(err, "brenvik-flash: %s\n",
                     i18n::Fill(_("cannot read the list of serial ports ({0}): {1}"),
                                {source, serial::SystemErrorText(list.error)})
                         .c_str());
        return EXIT_INTERNAL;
    }
    if (list.paths.empty()) std::fprintf(err, "brenvik-flash: %s\n", _("no serial port found"));
    return EXIT_FLASHED;
}

int RunFlash(const FlashOptions& options, std::FILE* out, std::FILE* err) {
    // The simulated flight controller, when asked for, on a pseudo-terminal of its own.
#ifdef BRENVIK_HAVE_SIMULATOR
    std::unique_ptr<sim::Simulator> simulator;
#endif
    std::string portPath = options.port;
#ifndef BRENVIK_HAVE_SIMULATOR
    if (options.simulate) {
        std::fprintf(err, "brenvik-flash: %s\n",
                     _("--simulate is not available on this system: the simulated flight controller needs a "
                       "pseudo-terminal. Run brenvik-sim on Linux, or flash a board with --port COMn."));
        return EXIT_BAD_ARGUMENTS;
    }
#endif
    // The records' store before anything else: settings that cannot work are wrong arguments.
    RunRecords runRecords;
    {
        std::string error;
        if (!runRecords.Open(RecordStore(options), error)) {
            std::fprintf(err, "brenvik-flash: %s\n", safe_text::Printable(error).c_str());
            return EXIT_BAD_ARGUMENTS;
        }
    }
#ifdef BRENVIK_HAVE_SIMULATOR
    if (options.simulate) {
        try {
            simulator = StartSimulator(options, &portPath);
        } catch (const std::exception& e) {
            std::fprintf(err, "brenvik-flash: %s\n",
                         i18n::Fill(_("cannot start the simulated flight controller: {0}"), {e.what()}).c_str());
            return EXIT_INTERNAL;
        }
    }
#endif
    if (portPath.empty()) {
        const std::optional<std::string> chosen = ChoosePort(serial::ListSerialPorts(), err);
        if (!chosen) return EXIT_BAD_ARGUMENTS;
        portPath = *chosen;
    }

    PrepareConsole();
    const bool interactive = IsTerminal(out);
    // What the output shows already need not be said again on the same terminal.
    const bool sameTerminal = SameTerminal(out, err);
    const std::unique_ptr<activity_log::ActivityLog> activityLog = OpenActivityLog(options, err);
    // The port and the image as the messages name them: as given, control characters escaped.
    const std::string shownPort = safe_text::Printable(portPath);
    const std::string shownFirmware = safe_text::Printable(options.firmware);
    serial::EventLoop loop;
    TerminalView view(out, interactive);
    view.SetActivityLog(activityLog.get(), portPath);
    view.FileOnly(activity_log::SessionStartLine("brenvik-flash", BRENVIK_VERSION));
    bool simulated = false;
#ifdef BRENVIK_HAVE_SIMULATOR
    simulated = simulator != nullptr;
#endif
#ifdef BRENVIK_HAVE_SIMULATOR
    if (simulator) view.Note(i18n::Fill(_("simulated flight controller on {0}"), {shownPort}));
#endif
    // An error of the run and what to do about it: on `err`, and in the log file (a record
    // each).
    // On the terminal of the bar, in its place, wrapped as the view wraps lines.
    auto fail = [&](const std::string& text, const std::string& hint = std::string()) {
        view.RemoveBar();
        // The log file has the hint as it stands, the screen with the program's name.
        const std::pair<std::string, std::string> lines[] = {
            {text, text}, {hint, hint.empty() ? std::string() : "brenvik-flash: " + hint}};
        for (const auto& [logged, shown] : lines) {
            if (logged.empty()) continue;
            view.FileOnly(logged);
            if (sameTerminal)
                view.NoteOnScreen(safe_text::Printable(shown));
            else
                std::fprintf(err, "%s\n", safe_text::Printable(shown).c_str());
        }
    };
    // A failure reason or warning of the port, on `err` too: each line of it, with the port.
    auto toErr = [&](const std::string& text) {
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t nl = text.find('\n', start);
            if (nl == std::string::npos) nl = text.size();
            if (nl > start) {
                std::fprintf(err, "brenvik-flash: %s: %s\n", shownPort.c_str(),
                             safe_text::Printable(text.substr(start, nl - start)).c_str());
            }
            start = nl + 1;
        }
        std::fflush(err);
    };
    std::optional<FrameTrace> trace;
    if (options.trace) trace.emplace(err);

    upgrade::UpgradeController* controllerPtr = nullptr;
    serial::LoopSerialOwner owner(
        loop,
        ControllerMessages(loop, controllerPtr),
        [&view, &toErr, sameTerminal](const std::string& text) {
            view.Note("Application Error: " + text);
            if (!sameTerminal) toErr("Application Error: " + text);
        });
    upgrade_serial::SerialUpgradePort port(owner);
    PortWatch watch;
    watch.view = &view;
    // On the terminal of the bar the view has said it already; a line written to the error
    // stream there would land on the bar.
    if (!sameTerminal) watch.warn = toErr;
    port.SetObserver(&watch);
    upgrade::UpgradeController controller(port, view);
    controller.SetReplyMode(options.paced ? upgrade::ReplyMode::Paced : upgrade::ReplyMode::ReplyDriven);
    controllerPtr = &controller;
    if (trace) {
        watch.trace = &*trace;
        controller.SetReplyObserver(&watch);
    }

    int timerId = 0;
    long ticks = 0;
    view.onStopTimer = [&] {
        if (timerId) loop.stopTimer(timerId);
        timerId = 0;
    };
    view.onStartTimer = [&](int periodMs) {
        if (timerId) loop.stopTimer(timerId);
        timerId = loop.startTimer(std::chrono::milliseconds(periodMs), [&] {
            ++ticks;
            controller.OnTimer(upgrade::UPGRADE_TIMER_ID);
            view.Tick();
            // The tick after the end stops the timer: the run is over.
            if (timerId == 0) loop.quit(0);
        });
    };

    controller.Initialise();

    // The image first: a file that can't be read never touches the port.
    if (controller.OnFirmwareChosen(options.firmware) != upgrade::LoadResult::Loaded) {
        fail("brenvik-flash: " +
             i18n::Fill(_("cannot use the firmware file {0}: {1}"), {shownFirmware, controller.lastLoadError}));
        return EXIT_FILE_UNREADABLE;
    }
    view.Note(i18n::Fill(_("firmware {0}: {1}, {2}"),
                         {shownFirmware, Counted(controller.image.size, "{0} byte", "{0} bytes"),
                          Counted(controller.image.BlockCount(), "{0} block", "{0} blocks")}));
    view.FileOnly(FirmwareLine(options.firmware, controller.image));

    // From here on the board's upgrade has started: however it ends, it leaves a record,
    // written once its end has been told.
    records::Record record = RunRecord(FRONT_END_FLASHER, options.firmware, controller.image.Bytes(),
                                       static_cast<std::uint32_t>(controller.image.BlockCount()));
    record.id = records::NewRecordId();
    record.boardSerial = options.boardSerial;
    record.startedUtc = std::chrono::system_clock::now();
    DescribeRecordPort(record, portPath);
    // A failure to keep it is said as the run's other errors are, once.
    runRecords.SetFailureSay([&fail](const std::string& text) { fail("brenvik-flash: " + text); });
    runRecords.SetWaitingSay([&fail](const std::string& text) { fail("brenvik-flash: " + text); });
    BoardResult ending;  // what the record says of the end
    ending.port = portPath;
    auto keepRecord = [&](int status) {
        ending.status = status;
        SetOutcome(record, ending);
        record.endedUtc = std::chrono::system_clock::now();
        runRecords.Write(record);
    };

    controller.OnPortToggle(portPath);
    if (controller.PortClosed()) {
        const serial::PortError& error = port.Serial().LastOpenError();
        const std::string hint = serial::OpenErrorHint(error);
        // Who holds a port that is in use, as the window says it: what to close.
        const std::string holder =
            error.kind == serial::PortError::Kind::InUse ? serial::PortHolder(portPath) : std::string();
        const std::string heldBy = holder.empty() ? std::string() : i18n::Fill(_("; held by {0}"), {holder});
        const std::string why = error.failed() ? error.text : std::string(_("not a usable serial port"));
        if (!sameTerminal) {
            toErr((view.Messages().empty() ? std::string(_("cannot open the port")) : view.Messages().back()) + " (" +
                  why + ")");
        }
        const std::string cannot = i18n::Fill(_("cannot open {0}: {1}"), {shownPort, why + heldBy});
        fail("brenvik-flash: " + cannot, hint);
        ending.outcome = error.kind == serial::PortError::Kind::HeldByOther ? HELD_OUTCOME : "cannot open";
        ending.reason = cannot;
        keepRecord(EXIT_PORT_UNAVAILABLE);
        return EXIT_PORT_UNAVAILABLE;
    }
    view.Note(i18n::Fill(_("port {0} open at 19200 bit/s"), {shownPort}));
    view.FileOnly(activity_log::PortOpenedLine(upgrade::APP_BAUD, simulated));

    int status;
    {
        StopSignals signals(loop);
        const auto started = std::chrono::steady_clock::now();
        view.FileOnly(activity_log::UpgradeStartedLine(options.paced));
        controller.OnUpgrade();
        int runResult = 0;
        if (controller.UpgradeActive()) runResult = loop.run();
        // The bar's last state says how the upgrade ended (a failure by its outcome's code).
        if (runResult == EXIT_INTERRUPTED)
            view.ShowOutcome(i18n::Fill(_("FAILED: {0}"), {OutcomeText(OutcomeName(upgrade::Outcome::Interrupted))}), _("FAILED"));
        else if (controller.outcome == upgrade::Outcome::Succeeded)
            view.ShowOutcome(_("flashed"), _("flashed"));
        else
            view.ShowOutcome(i18n::Fill(_("FAILED: {0}"), {OutcomeText(OutcomeName(controller.outcome))}), _("FAILED"));
        view.Finish();
        if (runResult == EXIT_INTERRUPTED) {
            view.onStopTimer();
            controller.Interrupt(signals.Cause().empty() ? std::string(_("stopped")) : signals.Cause());
            const std::string note = _("interrupted; the upgrade was stopped and the port closed. The flight "
                                       "controller may wait in its boot loader: run the upgrade again.");
            view.Note("brenvik-flash: " + note);
            if (!sameTerminal) {
                toErr(controller.failureText);
                toErr(note);
            }
            status = EXIT_INTERRUPTED;
        } else {
            status = StatusOf(controller.outcome);
            if (status != EXIT_FLASHED) {
                const std::string hint = HintFor(controller, portPath, port.Serial().LastOpenError(), port.Serial().LastLossCause());
                view.Note("brenvik-flash: " + hint);
                std::string reason = controller.failureText.empty()
                                         ? i18n::Fill(_("FAILED: {0}"), {OutcomeText(OutcomeName(controller.outcome))})
                                         : controller.failureText;
                if (controller.outcome == upgrade::Outcome::DeviceFailed)
                    reason += i18n::Fill(_(" (device failure code {0})"),
                                         {std::to_string(controller.deviceFailureCode)});
                if (!sameTerminal) {
                    toErr(reason);
                    toErr(hint);
                }
            } else {
                const auto ended = std::chrono::steady_clock::now();
                const double seconds = std::chrono::duration<double>(ended - started).count();
                const double start =
                    std::chrono::duration<double>(view.FirstBlockSentAt().value_or(ended) - started).count();
                const int blocks = controller.BlocksSent();
                const auto fixed = [](double value, int decimals) {
                    char text[32];
                    std::snprintf(text, sizeof text, "%.*f", decimals, value);
                    return std::string(text);
                };
                view.Note(i18n::Fill(_("flashed {0} ({1}) in {2} s"),
                                     {Counted(blocks, "{0} block", "{0} blocks"),
                                      Counted(controller.image.size, "{0} byte", "{0} bytes"), fixed(seconds, 1)}));
                // The timing's figures, for who measures it (--verbose).
                if (options.verbose) {
                    view.Note(i18n::Fill(
                        _("timing: {0} s, first block after {1} s, {2}, {3} ticks per block, {4} sent"),
                        {fixed(seconds, 2), fixed(start, 2), Counted(ticks, "{0} timer tick", "{0} timer ticks"),
                         fixed(blocks ? static_cast<double>(ticks) / blocks : 0.0, 2),
                         Counted(static_cast<long long>(port.BytesSent()), "{0} byte", "{0} bytes")}));
                }
                // The log's line says it in Chinese; the warning says what it means and what to do.
                const upgrade::LineDamage damage = controller.Damage();
                if (damage.Suspect()) {
                    const std::string warning = LineDamageWarning(damage.reaskedBlocks, damage.droppedFrames);
                    if (sameTerminal)
                        view.Note("brenvik-flash: " + shownPort + ": " + warning);
                    else
                        toErr(warning);
                    if (options.strictLine) status = EXIT_SUSPECT_LINE;
                }
            }
        }
        // What the record says of the transfer.
        ending.outcome = OutcomeName(status == EXIT_INTERRUPTED ? upgrade::Outcome::Interrupted : controller.outcome);
        ending.reason = controller.failureText;
        if (controller.outcome == upgrade::Outcome::DeviceFailed) ending.deviceCode = controller.deviceFailureCode;
        ending.blocks = controller.BlocksSent();
        ending.repeats = controller.RepeatedRequests();
        ending.dropped = controller.parser.droppedFrames + controller.ImplausibleReplies();
        {
            const upgrade::LineDamage damage = controller.Damage();
            ending.lineDamageKnown = true;
            ending.reaskedBlocks = damage.reaskedBlocks;
            ending.droppedFrames = damage.droppedFrames;
        }
        view.FileOnly(activity_log::UpgradeEndedLine(
            upgrade::OutcomeText(controller.outcome),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
            controller.RepeatedRequests()));
        controller.OnClose();
        view.FileOnly(activity_log::PortClosedLine(simulated));
    }

#ifdef BRENVIK_HAVE_SIMULATOR
    if (simulator) {
        // An upgrade that ended lets the simulated board finish its part; a stopped run does not
        // wait for it.
        if (status != EXIT_INTERRUPTED) simulator->WaitForEnd(std::chrono::milliseconds(2000));
        simulator->Stop();
        const sim::Summary summary = simulator->GetSummary();
        if (status == EXIT_FLASHED || status == EXIT_SUSPECT_LINE) {
            std::vector<std::uint8_t> expected;
            upgrade::FirmwareImage again;
            again.Load(options.firmware);
            const bool same = summary.image == again.Bytes();
            view.Note(SimulatedImageLine(summary.bytes, same));
            if (!same) {
                status = EXIT_INTERNAL;
                ending.reason = SimulatedImageLine(summary.bytes, same);
            }
        }
    }
#endif
    keepRecord(status);
    runRecords.Finish();
    if (const std::string waiting = runRecords.WaitingAtEnd(); !waiting.empty()) fail("brenvik-flash: " + waiting);
    std::string ended = i18n::Fill(_("ended: exit status {0}"), {std::to_string(status)});
    if (status == EXIT_INTERRUPTED)
        ended += _(" (interrupted)");
    else if (status == EXIT_SUSPECT_LINE)
        ended += _(" (flashed on a line that damaged data, --strict-line)");
    else if (status == StatusOf(controller.outcome))
        ended += " (" + OutcomeText(OutcomeName(controller.outcome)) + ")";
    view.FileOnly(ended);
    return status;
}

}  // namespace cli

namespace cli {

namespace {

// The station's dashboard for --dashboard, listening; null with why in `error`.
std::unique_ptr<StationDashboard> StartDashboard(const FlashOptions& options, serial::EventLoop& loop,
                                                 StationDashboard::LineHandler onLine, std::string& error) {
    dashboard::ServerSettings settings;
    std::string why;
    if (!dashboard::ParseListen(options.dashboard, settings.listen, why)) {
        error = i18n::Fill(_("--dashboard {0}: {1}"), {options.dashboard, why});
        return nullptr;
    }
    if (options.dashboardTokenFile.empty()) {
        settings.token = dashboard::NewToken();
    } else {
        std::FILE* f = std::fopen(options.dashboardTokenFile.c_str(), "rb");
        char text[512] = {};
        const std::size_t n = f ? std::fread(text, 1, sizeof text - 1, f) : 0;
        if (f) std::fclose(f);
        std::string token(text, n);
        token = token.substr(0, token.find_first_of("\r\n"));
        if (!f || !dashboard::UsableToken(token)) {
            error = i18n::Fill(!f ? _("--dashboard-token-file {0}: cannot be read")
                                  : _("--dashboard-token-file {0}: its first line must be a token of 16 to 256 letters, "
                                      "digits and - . _ ~"),
                               {options.dashboardTokenFile});
            return nullptr;
        }
        settings.token = token;
    }
    dashboard::StationInfo info;
    info.machine = dashboard::MachineName();
    info.version = BRENVIK_VERSION;
    info.mode = options.watchNetwork ? "watch-network" : options.watch ? "watch" : "ports";
    info.startedUtc = std::chrono::system_clock::now();
    info.canAct = options.watch || options.watchNetwork;
    // The records this station keeps, read back for the page's last records and the day.
    const records::StoreSettings store = RecordStore(options);
    auto station = std::make_unique<StationDashboard>(info, settings, store, loop, std::move(onLine));
    if (!station->Start(why)) {
        error = i18n::Fill(_("--dashboard {0}: cannot listen there: {1}"), {options.dashboard, why});
        return nullptr;
    }
    return station;
}

}  // namespace

int RunBoards(const FlashOptions& options, std::FILE* out, std::FILE* err) {
    const std::unique_ptr<activity_log::ActivityLog> activityLog = OpenActivityLog(options, err);
    const OutputMode mode = options.json    ? OutputMode::Json
                            : options.quiet ? OutputMode::Quiet
                            : IsTerminal(out) ? OutputMode::Live
                                                           : OutputMode::Lines;
    PrepareConsole();
    BoardReport report(out, mode, TerminalWidth(out));
    if (mode == OutputMode::Live) {
        report.SetWidthSource([out] { return TerminalWidth(out); });
        report.SetRowsSource([out] { return TerminalRows(out); });
        report.SetErrorsOnScreen(SameTerminal(out, err));
    }
    report.SetHolderLookup([](const std::string& port) { return serial::PortHolder(port); });
    report.SetActivityLog(activityLog.get());
    report.SetErrorStream(err);
    // The session's first line names the port when the run is for one named port.
    const bool station = options.watch || options.watchNetwork;
    report.FileOnly(options.ports.size() == 1 && !station ? options.ports.front() : std::string(),
                    activity_log::SessionStartLine("brenvik-flash", BRENVIK_VERSION));
    report.RunStarted();
    // An error before any board started: the run ends with it.
    auto refuse = [&report](const std::string& text, int status, bool toStderr = true) {
        report.Error("", text, status, toStderr);
        report.RunEnded(status, {});
        return status;
    };
    // One store for every board of the run; settings that cannot work are wrong arguments.
    RunRecords runRecords;
    {
        std::string error;
        if (!runRecords.Open(RecordStore(options), error)) return refuse(error, EXIT_BAD_ARGUMENTS);
        runRecords.SetFailureSay([&report](const std::string& text) { report.RecordsFailed(text); });
        runRecords.SetWaitingSay([&report, &runRecords](const std::string& text) {
            const std::size_t waiting = runRecords.Waiting();
            report.RecordsWaiting(text + " " + i18n::Fill(_("({0} waiting now)"), {std::to_string(waiting)}),
                                  static_cast<long long>(waiting));
        });
    }

    std::vector<std::string> ports = options.ports;
#ifdef BRENVIK_HAVE_SIMULATOR
    // The simulated flight controller, on a pseudo-terminal of its own; it prints nothing.
    std::unique_ptr<sim::Simulator> simulator;
    if (options.simulate) {
        try {
            ports.resize(1);
            simulator = StartSimulator(options, &ports[0]);
        } catch (const std::exception& e) {
            return refuse(i18n::Fill(_("cannot start the simulated flight controller: {0}"), {e.what()}), EXIT_INTERNAL);
        }
    }
#else
    if (options.simulate) {
        return refuse(_("--simulate is not available on this system: the simulated flight controller needs a "
                        "pseudo-terminal"),
                      EXIT_BAD_ARGUMENTS);
    }
#endif
#ifndef BRENVIK_HAVE_DISCOVERY
    if (options.watchNetwork) {
        return refuse(_("--watch-network is not available in this build: it finds boards through the Avahi "
                        "daemon (DNS-SD), which is built in on Linux only"),
                      EXIT_BAD_ARGUMENTS);
    }
#endif
    if (ports.empty() && !station) {
        const serial::SerialPortList list = serial::ListSerialPorts();
        const std::optional<std::string> chosen = ChoosePort(list, err);
        if (!chosen) {
            return refuse(list.usbPaths.empty() ? _("no USB serial port found: name the port with --port")
                                                : _("several USB serial ports found: choose one with --port"),
                          EXIT_BAD_ARGUMENTS, false);
        }
        ports.push_back(*chosen);
    }

    // The image once, before any port is touched; every board checks that it reads the same.
    upgrade::FirmwareImage image;
    std::string loadError;
    if (image.Load(options.firmware, &loadError) != upgrade::LoadResult::Loaded)
        return refuse(i18n::Fill(_("cannot use the firmware file {0}: {1}"), {options.firmware, loadError}),
                      EXIT_FILE_UNREADABLE);
    std::vector<std::uint8_t> bytes = image.Bytes();
    // Several boards, or a station, are the station's records; one board is the flasher's.
    const bool stationRecords = station || ports.size() > 1;
    const records::Record runRecord = RunRecord(stationRecords ? FRONT_END_STATION : FRONT_END_FLASHER, options.firmware,
                                                bytes, static_cast<std::uint32_t>(image.BlockCount()));

    serial::EventLoop loop;
    // Every port the run serves is a slot (station/slots.h): it decides what starts an upgrade.
    station::Slots slots;
    // A board while it runs: its slot, the board it flashes there (in slots.Boards()), and what
    // its port is (PortIdentity).
    struct Running {
        std::unique_ptr<Board> board;
        std::string slot;
        std::size_t boardIndex;
        std::string identity;
    };
    std::vector<Running> running;
    std::vector<BoardResult> results;  // [i]: the last attempt of slots.Boards()[i]
    // An announced board's service and host, by slot.
    std::map<std::string, PortSource::Announced> announcedOf;
    std::unique_ptr<PortSource> watcher;
    std::unique_ptr<StationDashboard> dashboard;  // --dashboard
    bool done = false;
    const auto countReached = [&] { return options.count > 0 && slots.BoardsEnded() >= options.count; };
    // No board beyond --count is started: the next board on a passed slot, or a port that
    // appears, once as many boards have been put on slots.
    const auto roomForBoard = [&] {
        return options.count == 0 || static_cast<int>(slots.Boards().size()) < options.count;
    };

    auto check = [&] {
        if (done) return;
        // On the loop: a board that ended is joined at once, so that a station that runs for
        // days keeps no thread (nor its stack) of a board that is done, only its result.
        for (auto it = running.begin(); it != running.end();) {
            if (!it->board->Ended()) {
                ++it;
                continue;
            }
            it->board->Join();
            BoardResult result = it->board->Result();
            const int attempts = slots.Boards()[it->boardIndex].attempts;
            result.attempts = attempts;
            station::SlotEvent how = station::SlotEvent::Failed;
            if (result.status == EXIT_FLASHED)
                how = station::SlotEvent::Passed;
            else if (result.outcome == HELD_OUTCOME)
                how = station::SlotEvent::HeldByOther;
            slots.Ended(it->slot, how, result.status);
            results[it->boardIndex] = result;
            if (dashboard) {
                dashboard->Ended(it->slot, result, slots);
                dashboard->RecordsWaiting(runRecords.Waiting());
            }
            if (station && (mode == OutputMode::Lines || mode == OutputMode::Live)) {
                if (const station::Slot* slot = slots.Find(it->slot)) {
                    report.Note(result.port, i18n::Fill(how == station::SlotEvent::Passed
                                                            ? _("type {0} and Enter for the next board on it")
                                                            : _("type {0} and Enter to flash this board again"),
                                                        {slot->label}));
                }
            }
            it = running.erase(it);
        }
        if (!running.empty()) return;
        if (!station || countReached()) {
            done = true;
            loop.quit(0);
        }
    };
    // Starts what a slot's event asked for.
    auto act = [&](const station::Command& command) {
        if (dashboard) dashboard->SlotsChanged(slots);
        if (command.action != station::SlotAction::StartNewBoard && command.action != station::SlotAction::StartAgain)
            return;
        const station::Slot& slot = command.slot;
        const std::size_t boardIndex = static_cast<std::size_t>(slot.board);
        const auto a = announcedOf.find(slot.key);
        const PortSource::Announced announced = a == announcedOf.end() ? PortSource::Announced{} : a->second;
        if (dashboard) dashboard->Announced(slot.key, announced.service, announced.host);
        BoardOptions bo;
        bo.port = slot.port;
        bo.label = slot.label;
        bo.service = announced.service;
        bo.host = announced.host;
        bo.firmware = options.firmware;
        bo.image = &bytes;
        // A port that appeared may still be in a prober's hands for a moment.
        bo.openRetry = station ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(0);
        bo.paced = options.paced;
        bo.strictLine = options.strictLine;
#ifdef BRENVIK_HAVE_SIMULATOR
        bo.simulated = simulator != nullptr;
#endif
        const station::BoardRecord& boardOfSlot = slots.Boards()[boardIndex];
        bo.records = &runRecords;
        bo.record = runRecord;
        if (stationRecords) bo.record.slotLabel = slot.label;
        // The serial scanned on the station's line, else --board-serial's (one board only).
        bo.record.boardSerial = boardOfSlot.serial.empty() ? options.boardSerial : boardOfSlot.serial;
        bo.record.attempts = static_cast<std::uint32_t>(boardOfSlot.attempts);
        if (dashboard) dashboard->BoardSerial(slot.key, bo.record.boardSerial);
        if (results.size() <= boardIndex) results.resize(boardIndex + 1);
        results[boardIndex] = BoardResult{};
        results[boardIndex].port = slot.port;
        results[boardIndex].service = announced.service;
        results[boardIndex].host = announced.host;
        results[boardIndex].attempts = slots.Boards()[boardIndex].attempts;
        running.push_back(Running{std::make_unique<Board>(bo, report), slot.key, boardIndex, PortIdentity(slot.port)});
        running.back().board->Start([&loop, &check] { loop.post([&check] { check(); }); });
    };
    // Another name of a port whose board runs, or that stays plugged in after its board ended
    // (a /dev/serial/by-id link, a device and a link to it): not a new board.
    auto aliasOf = [&](const std::string& port) -> std::optional<std::string> {
        const std::string identity = PortIdentity(port);
        for (const station::Slot& s : slots.All()) {
            if (s.key != port && s.present && s.kind == station::SlotKind::Local && PortIdentity(s.port) == identity)
                return s.port;
        }
        return std::nullopt;
    };
    // The operator's line: a slot's label, or "all".
    bool echoShown = false;  // the terminal does not echo: the line typed is shown here
    // Returns what it refused, told to the operator (empty: done); the dashboard's actions
    // come here too.
    auto onOperator = [&](const std::string& line) -> std::string {
        if (done) return _("the station is ending");
        if (echoShown) report.Message("> " + safe_text::Printable(line));
        std::string refused;
        const auto refuse = [&](const std::string& port, const std::string& text) {
            report.Failure(port, text);
            refused += (refused.empty() ? "" : "\n") + text;
        };
        // A slot's label, and the board's serial after it (a scanner's line).
        const station::OperatorLine typed = station::SplitOperatorLine(line);
        const std::string& label = typed.label;
        if (!typed.serial.empty()) {
            const std::string shownSerial = safe_text::Printable(typed.serial);
            const station::SerialCheck check = station::CheckBoardSerial(typed.serial);
            if (label == "all") {
                refuse("", _("a board's serial goes after one slot's label, not after all"));
                return refused;
            }
            if (check != station::SerialCheck::Ok) {
                refuse("", i18n::Fill(check == station::SerialCheck::TooLong
                                          ? _("the serial {0} is longer than {1} bytes: not taken")
                                          : _("the serial {0} is not UTF-8 text: not taken"),
                                      {shownSerial, std::to_string(station::MAX_BOARD_SERIAL_BYTES)}));
                return refused;
            }
        }
        if (label != "all" && !roomForBoard()) {
            const station::Slot* target = nullptr;
            for (const station::Slot& s : slots.All())
                if (s.label == label) target = &s;
            if (target && target->state == station::SlotState::Passed) {
                refuse("", i18n::Fill(_("--count {0} boards have been put on slots: no next board on {1}"),
                                      {std::to_string(options.count), safe_text::Printable(label)}));
                return refused;
            }
        }
        const std::vector<station::Command> commands =
            typed.serial.empty() ? slots.Next(label) : std::vector<station::Command>{slots.Next(label, typed.serial)};
        for (const station::Command& c : commands) {
            if (!c.known) {
                refuse("", i18n::Fill(_("no slot {0}: type a slot's label (shown in front of its port) or all, "
                                        "and Enter"),
                                      {safe_text::Printable(label)}));
            } else if (c.action == station::SlotAction::Refuse) {
                if (!typed.serial.empty() && c.slot.state == station::SlotState::Flashing) {
                    refuse(c.slot.port, i18n::Fill(_("slot {0} is flashing: the serial {1} is not taken; type "
                                                     "it again with the slot's label once the slot has ended"),
                                                   {c.slot.label, safe_text::Printable(typed.serial)}));
                } else {
                    refuse(c.slot.port, i18n::Fill(c.slot.state == station::SlotState::Flashing
                                                       ? _("slot {0} is flashing: its next board waits until it has ended")
                                                       : _("slot {0}: the port is not there"),
                                                   {c.slot.label}));
                }
            } else if (c.action == station::SlotAction::KeepSerial) {
                report.Note(c.slot.port, i18n::Fill(_("slot {0}: the serial {1} goes to the next board put on it"),
                                                    {c.slot.label, safe_text::Printable(typed.serial)}));
            }
            act(c);
        }
        return refused;
    };

    if (!options.dashboard.empty()) {
        std::string error;
        dashboard = StartDashboard(options, loop, onOperator, error);
        if (!dashboard) return refuse(error, EXIT_BAD_ARGUMENTS);
        report.SetProgressObserver([&dashboard](const std::string& port, int block, int blocks, int sent) {
            dashboard->Progress(port, block, blocks, sent);
        });
        report.Dashboard(dashboard->PageAddress());
    }

    int status;
    {
        StopSignals signals(loop);
#ifdef BRENVIK_HAVE_SIMULATOR
        if (simulator) report.Log(ports.front(), i18n::Fill(_("simulated flight controller on {0}"), {ports.front()}));
#endif
        for (const std::string& port : ports) {
            const bool network = serial::IsNetworkPortName(port);
            act(slots.Arrive(port, network ? station::SlotKind::Network : station::SlotKind::Local, port));
        }
        int timer = 0;
        int ticks = 0;  // the timer's, for what it does less often
        std::unique_ptr<OperatorInput> input;
        std::unique_ptr<EchoOff> echoOff;
        // Hosts already said to have lost every announcement at once.
        std::set<std::string> hostsSaidGone;
        std::optional<std::chrono::steady_clock::time_point> lastSourceNotice;
        if (station) {
#ifdef BRENVIK_HAVE_DISCOVERY
            if (options.watchNetwork) watcher = std::make_unique<NetworkWatcher>(options.watchGlobs);
#endif
            if (options.watch)
                watcher = std::make_unique<PortWatcher>(options.watchGlobs.empty() ? DEFAULT_WATCH_PATTERNS
                                                                                   : options.watchGlobs);
            report.Message(std::string("brenvik-flash: ") +
                           (options.watchNetwork ? _("waiting for boards announced on the network (Ctrl-C ends)")
                                                 : _("waiting for boards (Ctrl-C ends)")));
            report.Message(std::string("brenvik-flash: ") +
                           _("next board: its slot's label and Enter (all: every slot done)"));
            // The operator's typing is not echoed under the live lines; the line typed is shown
            // above them.
            if (mode == OutputMode::Live) {
                echoOff = std::make_unique<EchoOff>(stdin, out);
                echoShown = echoOff->Active();
            }
            input = std::make_unique<OperatorInput>(
                [&loop, &onOperator](const std::string& line) { loop.post([&onOperator, line] { onOperator(line); }); });
            timer = loop.startTimer(std::chrono::milliseconds(250), [&] {
                if (done) return;
                // The records waiting for a line's database, for the page: every 2 s.
                if (dashboard && ++ticks % 8 == 0) dashboard->RecordsWaiting(runRecords.Waiting());
                const PortSource::Change change = watcher->Poll();
                // What the source has to say of itself (no Avahi daemon): one line each, never
                // an end of the station.
                for (const std::string& notice : change.notices) {
                    report.Failure("", notice);
                    report.FileOnly("", "brenvik-flash: " + notice);
                }
                if (change.appeared.empty() && change.vanished.empty()) return;
                // Announced boards are slots by service and host; local ones by path.
                auto keyOf = [&](const std::string& port) -> std::optional<std::string> {
                    if (!options.watchNetwork) return port;
                    for (const station::Slot& s : slots.All())
                        if (s.port == port && s.present) return s.key;
                    return std::nullopt;
                };
                // The station's own daemon going away (or coming back) takes every announcement
                // along: that is its notice, not the bench machines', for a few looks around it.
                if (!change.notices.empty()) lastSourceNotice = std::chrono::steady_clock::now();
                const bool ownDaemon = lastSourceNotice &&
                                       std::chrono::steady_clock::now() - *lastSourceNotice < std::chrono::seconds(5);
                std::map<std::string, int> goneOfHost;
                for (const std::string& port : change.vanished) {
                    const std::optional<std::string> key = keyOf(port);
                    if (!key) continue;
                    slots.Vanish(*key);
                    if (const auto a = announcedOf.find(*key); a != announcedOf.end()) ++goneOfHost[a->second.host];
                }
                // Every announcement of a bench machine gone at once: its daemon restarted (and
                // ser2net announces only when it starts) or the machine went away. Said once.
                for (const auto& [host, gone] : goneOfHost) {
                    bool allGone = gone > 0;
                    for (const station::Slot& s : slots.All()) {
                        const auto a = announcedOf.find(s.key);
                        if (a != announcedOf.end() && a->second.host == host && s.present) allGone = false;
                    }
                    if (allGone && gone > 1 && !ownDaemon && hostsSaidGone.insert(host).second) {
                        const std::string notice = i18n::Fill(
                            _("every board announced by {0} went away at once: that machine shut down, or its Avahi "
                              "daemon restarted, after which ser2net announces its ports no more; if the machine is "
                              "up, restart ser2net there once no upgrade runs on it (it cuts the connections it "
                              "serves)"),
                            {safe_text::Printable(host)});
                        report.Failure("", notice);
                        report.FileOnly("", "brenvik-flash: " + notice);
                    }
                }
                for (const std::string& port : change.appeared) {
                    if (options.watchNetwork) {
                        const auto a = change.announced.find(port);
                        const PortSource::Announced announced =
                            a == change.announced.end() ? PortSource::Announced{} : a->second;
                        const std::string key = announced.service.empty() ? port : AnnouncedName(announced.service, announced.host);
                        if (!slots.Find(key) && !roomForBoard()) continue;
                        if (!slots.Find(key)) announcedOf[key] = announced;
                        if (const auto h = hostsSaidGone.find(announced.host); h != hostsSaidGone.end()) hostsSaidGone.erase(h);
                        act(slots.Announce(key, port));
                        continue;
                    }
                    if (const std::optional<std::string> holder = aliasOf(port)) {
                        if (activityLog)
                            activityLog->Append(port, i18n::Fill(_("another name of {0}, which has its board already: "
                                                                   "left alone"),
                                                                 {*holder}));
                        continue;
                    }
                    if (!roomForBoard()) continue;
                    act(slots.Arrive(port, station::SlotKind::Local, port));
                }
            });
        }
        check();
        const int rc = done ? 0 : loop.run();
        input.reset();
        if (timer) loop.stopTimer(timer);
        if (rc == EXIT_INTERRUPTED) {
            for (Running& r : running) r.board->Stop(signals.Cause());
        }
        for (Running& r : running) {
            r.board->Join();
            BoardResult result = r.board->Result();
            result.attempts = slots.Boards()[r.boardIndex].attempts;
            results[r.boardIndex] = result;
        }
        running.clear();
        // The run's status counts boards, by each one's last attempt; a port another station
        // held is no failure of this one.
        for (std::size_t i = 0; i < results.size() && i < slots.Boards().size(); ++i) {
            if (!slots.Boards()[i].ended) slots.Ended(slots.Boards()[i].slot, station::SlotEvent::Failed, results[i].status);
        }
        const std::vector<int> statuses = slots.Statuses();
        if (results.size() > 1) report.Summary(results);
        status = CombinedStatus(statuses);
        if (rc == EXIT_INTERRUPTED && statuses.empty()) status = EXIT_FLASHED;  // a station stopped while idle
    }
#ifdef BRENVIK_HAVE_SIMULATOR
    if (simulator) {
        if (status != EXIT_INTERRUPTED) simulator->WaitForEnd(std::chrono::milliseconds(2000));
        simulator->Stop();
        if (status == EXIT_FLASHED || status == EXIT_SUSPECT_LINE) {
            const sim::Summary summary = simulator->GetSummary();
            const bool same = summary.image == bytes;
            report.Log(ports.front(), SimulatedImageLine(summary.bytes, same));
            if (!same) {
                status = EXIT_INTERNAL;
                report.Error(ports.front(),
                             _("the simulated flight controller received an image that differs from the file"), status);
            }
        }
    }
#endif
    runRecords.Finish();
    if (const std::string waiting = runRecords.WaitingAtEnd(); !waiting.empty())
        report.RecordsWaiting(waiting, static_cast<long long>(runRecords.Waiting()));
    report.RunEnded(status, results);
    return status;
}

}  // namespace cli
