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
#include "port_identity.h"
#include "port_watcher.h"
#ifdef BRENVIK_HAVE_DISCOVERY
#include "network_watcher.h"
#endif
#include "frame_trace.h"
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
#include "upgrade_status.h"

namespace cli {

namespace {

#ifdef _WIN32
// Ctrl-C and the console's close, through the console's control handler.
using StopSignals = ConsoleStop;
// Where the list of ports comes from, for the error texts.
const std::string PORT_LIST_SOURCE = "the registry's HARDWARE\\DEVICEMAP\\SERIALCOMM";
#else
const std::string PORT_LIST_SOURCE = "/sys/class/tty";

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
            case SIGHUP: return "SIGHUP, terminal closed";
            default: return "signal " + std::to_string(static_cast<int>(g_stopSignal));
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
        std::fprintf(err, "brenvik-flash: no log file from here on: %s\n", reason.c_str());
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

}  // namespace

std::optional<std::string> ChoosePort(const serial::SerialPortList& list, std::FILE* err) {
    if (list.usbPaths.size() == 1) return list.usbPaths.front();
    if (list.usbPaths.empty()) {
        std::fprintf(err,
                     "brenvik-flash: no USB serial port found. Connect the flight controller's cable, "
                     "or name the port with --port PATH (try --simulate to flash a simulated one).\n");
        if (!list.paths.empty()) {
            std::fprintf(err, "brenvik-flash: other serial ports of this machine (not chosen on their own):\n");
            for (const std::string& p : list.paths)
                std::fprintf(err, "brenvik-flash:   %s\n", safe_text::Printable(p).c_str());
        }
    } else {
        std::fprintf(err, "brenvik-flash: several USB serial ports found; choose one with --port:\n");
        for (const std::string& p : list.usbPaths)
            std::fprintf(err, "brenvik-flash:   %s\n", safe_text::Printable(p).c_str());
    }
    if (!list.ok() && !list.sourceMissing) {
        std::fprintf(err, "brenvik-flash: the list of serial ports is incomplete (%s): %s\n",
                     PORT_LIST_SOURCE.c_str(), serial::SystemErrorText(list.error).c_str());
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
    if (!d.serialNumber.empty()) add("serial " + d.serialNumber);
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
        const std::string source = PORT_LIST_SOURCE;
#else
        const std::string source = sysfsRoot + "/class/tty";
#endif
        std::fprintf(err, "brenvik-flash: cannot read the list of serial ports (%s): %s\n",
                     source.c_str(), serial::SystemErrorText(list.error).c_str());
        return EXIT_INTERNAL;
    }
    if (list.paths.empty()) std::fprintf(err, "brenvik-flash: no serial port found\n");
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
        std::fprintf(err,
                     "brenvik-flash: --simulate is not available on this system: the simulated "
                     "flight controller needs a pseudo-terminal. Run brenvik-sim on Linux, or "
                     "flash a board with --port COMn.\n");
        return EXIT_BAD_ARGUMENTS;
    }
#else
    if (options.simulate) {
        try {
            simulator = StartSimulator(options, &portPath);
        } catch (const std::exception& e) {
            std::fprintf(err, "brenvik-flash: cannot start the simulated flight controller: %s\n",
                         e.what());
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
    if (simulator) view.Note("simulated flight controller on " + shownPort);
#endif
    // An error of the run and what to do about it: on `err`, and in the log file (a record
    // each).
    auto fail = [&](const std::string& text, const std::string& hint = std::string()) {
        std::fprintf(err, "%s\n", safe_text::Printable(text).c_str());
        view.FileOnly(text);
        if (hint.empty()) return;
        std::fprintf(err, "brenvik-flash: %s\n", safe_text::Printable(hint).c_str());
        view.FileOnly(hint);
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
        [&view, &toErr](const std::string& text) {
            view.Note("Application Error: " + text);
            toErr("Application Error: " + text);
        });
    upgrade_serial::SerialUpgradePort port(owner);
    PortWatch watch;
    watch.view = &view;
    watch.warn = toErr;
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
            // The tick after the end stops the timer: the run is over.
            if (timerId == 0) loop.quit(0);
        });
    };

    controller.Initialise();

    // The image first: a file that can't be read never touches the port.
    if (controller.OnFirmwareChosen(options.firmware) != upgrade::LoadResult::Loaded) {
        fail("brenvik-flash: cannot use the firmware file " + shownFirmware + ": " + controller.lastLoadError);
        return EXIT_FILE_UNREADABLE;
    }
    view.Note("firmware " + shownFirmware + ": " + std::to_string(controller.image.size) +
              " bytes, " + std::to_string(controller.image.BlockCount()) + " blocks");
    view.FileOnly(FirmwareLine(options.firmware, controller.image));

    controller.OnPortToggle(portPath);
    if (controller.PortClosed()) {
        const serial::PortError& error = port.Serial().LastOpenError();
        const std::string hint = serial::OpenErrorHint(error);
        if (!sameTerminal) {
            toErr((view.Messages().empty() ? std::string("cannot open the port") : view.Messages().back()) + " (" +
                  (error.failed() ? error.text : std::string("not a usable serial port")) + ")");
        }
        fail("brenvik-flash: cannot open " + shownPort + ": " +
                 (error.failed() ? error.text : std::string("not a usable serial port")),
             hint);
        return EXIT_PORT_UNAVAILABLE;
    }
    view.Note("port " + shownPort + " open at 19200 bit/s");
    view.FileOnly(activity_log::PortOpenedLine(upgrade::APP_BAUD, simulated));

    int status;
    {
        StopSignals signals(loop);
        const auto started = std::chrono::steady_clock::now();
        view.FileOnly(activity_log::UpgradeStartedLine(options.paced));
        controller.OnUpgrade();
        int runResult = 0;
        if (controller.UpgradeActive()) runResult = loop.run();
        view.Finish();
        if (runResult == EXIT_INTERRUPTED) {
            view.onStopTimer();
            controller.Interrupt(signals.Cause().empty() ? std::string("stopped") : signals.Cause());
            const std::string note = "interrupted; the upgrade was stopped and the port closed. The flight "
                                     "controller may wait in its boot loader: run the upgrade again.";
            view.Note("brenvik-flash: " + note);
            if (!sameTerminal) {
                toErr(controller.failureText);
                toErr(note);
            }
            status = EXIT_INTERRUPTED;
        } else {
            status = StatusOf(controller.outcome);
            if (status != EXIT_FLASHED) {
                const std::string hint = HintFor(controller, portPath, port.Serial().LastOpenError());
                view.Note("brenvik-flash: " + hint);
                std::string reason = controller.failureText.empty() ? std::string("FAILED: ") +
                                                                          OutcomeName(controller.outcome)
                                                                    : controller.failureText;
                if (controller.outcome == upgrade::Outcome::DeviceFailed)
                    reason += " (device failure code " + std::to_string(controller.deviceFailureCode) + ")";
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
                char figures[160];
                std::snprintf(figures, sizeof figures, " in %.2f s (first block after %.2f s): %s, %.2f ticks per block, %s sent",
                              seconds, start, Counted(ticks, "timer tick").c_str(),
                              blocks ? static_cast<double>(ticks) / blocks : 0.0,
                              Counted(static_cast<long long>(port.BytesSent()), "byte").c_str());
                view.Note("flashed " + Counted(blocks, "block") + " (" + Counted(controller.image.size, "byte") + ")" +
                          figures);
                // The log's line says it in Chinese; the warning says what it means and what to do.
                const upgrade::LineDamage damage = controller.Damage();
                if (damage.Suspect()) {
                    toErr(LineDamageWarning(damage.reaskedBlocks, damage.droppedFrames));
                    if (options.strictLine) status = EXIT_SUSPECT_LINE;
                }
            }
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
            view.Note(std::string("simulated flight controller: ") + std::to_string(summary.bytes) +
                      " bytes received, " + (same ? "identical to the file" : "DIFFERENT from the file"));
            if (!same) status = EXIT_INTERNAL;
        }
    }
#endif
    std::string ended = "ended: exit status " + std::to_string(status);
    if (status == EXIT_INTERRUPTED)
        ended += " (interrupted)";
    else if (status == EXIT_SUSPECT_LINE)
        ended += " (flashed on a line that damaged data, --strict-line)";
    else if (status == StatusOf(controller.outcome))
        ended += std::string(" (") + OutcomeName(controller.outcome) + ")";
    view.FileOnly(ended);
    return status;
}

}  // namespace cli

namespace cli {

int RunBoards(const FlashOptions& options, std::FILE* out, std::FILE* err) {
    const std::unique_ptr<activity_log::ActivityLog> activityLog = OpenActivityLog(options, err);
    const OutputMode mode = options.json    ? OutputMode::Json
                            : options.quiet ? OutputMode::Quiet
                            : IsTerminal(out) ? OutputMode::Live
                                                           : OutputMode::Lines;
    PrepareConsole();
    BoardReport report(out, mode, TerminalWidth(out));
    if (mode == OutputMode::Live) report.SetWidthSource([out] { return TerminalWidth(out); });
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

    std::vector<std::string> ports = options.ports;
#ifdef BRENVIK_HAVE_SIMULATOR
    // The simulated flight controller, on a pseudo-terminal of its own; it prints nothing.
    std::unique_ptr<sim::Simulator> simulator;
    if (options.simulate) {
        try {
            ports.resize(1);
            simulator = StartSimulator(options, &ports[0]);
        } catch (const std::exception& e) {
            return refuse(std::string("cannot start the simulated flight controller: ") + e.what(), EXIT_INTERNAL);
        }
    }
#else
    if (options.simulate) {
        return refuse("--simulate is not available on this system: the simulated flight controller needs a "
                      "pseudo-terminal",
                      EXIT_BAD_ARGUMENTS);
    }
#endif
#ifndef BRENVIK_HAVE_DISCOVERY
    if (options.watchNetwork) {
        return refuse("--watch-network is not available in this build: it finds boards through the Avahi "
                      "daemon (DNS-SD), which is built in on Linux only",
                      EXIT_BAD_ARGUMENTS);
    }
#endif
    if (ports.empty() && !station) {
        const serial::SerialPortList list = serial::ListSerialPorts();
        const std::optional<std::string> chosen = ChoosePort(list, err);
        if (!chosen) {
            return refuse(list.usbPaths.empty() ? "no USB serial port found: name the port with --port"
                                                : "several USB serial ports found: choose one with --port",
                          EXIT_BAD_ARGUMENTS, false);
        }
        ports.push_back(*chosen);
    }

    // The image once, before any port is touched; every board checks that it reads the same.
    upgrade::FirmwareImage image;
    std::string loadError;
    if (image.Load(options.firmware, &loadError) != upgrade::LoadResult::Loaded)
        return refuse("cannot use the firmware file " + options.firmware + ": " + loadError, EXIT_FILE_UNREADABLE);
    std::vector<std::uint8_t> bytes = image.Bytes();

    serial::EventLoop loop;
    // A board while it runs: the slot of `results` it fills, and what its port is (PortIdentity).
    struct Running {
        std::unique_ptr<Board> board;
        std::size_t slot;
        std::string identity;
    };
    std::vector<Running> running;
    std::vector<BoardResult> results;  // one per board started, in the order they started
    // The station's ended boards whose ports are still there, by identity: the port as the board
    // knew it. A board that stays plugged in keeps its device, so a name of it that shows up
    // later (a /dev/serial/by-id link) is not a new board.
    std::map<std::string, std::string> settled;
    std::unique_ptr<PortSource> watcher;
    // Ports of running boards that went away (an announcement withdrawn) and have not come back:
    // such a board is not settled when it ends, so that the port's return is a new appearance.
    std::set<std::string> goneWhileRunning;
    bool done = false;

    // On the loop: a board that ended is joined at once, so that a station that runs for days
    // keeps no thread (nor its stack) of a board that is done, only its result.
    auto reap = [&] {
        for (auto it = running.begin(); it != running.end();) {
            if (!it->board->Ended()) {
                ++it;
                continue;
            }
            it->board->Join();
            results[it->slot] = it->board->Result();
            if (station && goneWhileRunning.erase(it->board->Port()) == 0) settled[it->identity] = it->board->Port();
            it = running.erase(it);
        }
    };
    auto check = [&] {
        if (done) return;
        reap();
        if (!running.empty()) return;
        if (!station || (options.count > 0 && static_cast<int>(results.size()) >= options.count)) {
            done = true;
            loop.quit(0);
        }
    };
    auto start = [&](const std::string& port, std::chrono::milliseconds openRetry, std::string identity,
                     const PortSource::Announced& announced = {}) {
        BoardOptions bo;
        bo.port = port;
        bo.service = announced.service;
        bo.host = announced.host;
        bo.firmware = options.firmware;
        bo.image = &bytes;
        bo.openRetry = openRetry;
        bo.paced = options.paced;
        bo.strictLine = options.strictLine;
#ifdef BRENVIK_HAVE_SIMULATOR
        bo.simulated = simulator != nullptr;
#endif
        results.emplace_back();
        results.back().port = port;
        results.back().service = announced.service;
        results.back().host = announced.host;
        running.push_back(Running{std::make_unique<Board>(bo, report), results.size() - 1, std::move(identity)});
        running.back().board->Start([&loop, &check] { loop.post([&check] { check(); }); });
    };
    // The port, by another name, of a board that runs or that stays plugged in after its end;
    // nothing when `identity` is no board's. A name counts while it still leads to that port.
    auto holderOf = [&](const std::string& identity) -> std::optional<std::string> {
        for (const Running& r : running) {
            if (r.identity == identity && PortIdentity(r.board->Port()) == identity) return r.board->Port();
        }
        const auto it = settled.find(identity);
        if (it != settled.end()) return it->second;
        return std::nullopt;
    };

    int status;
    {
        StopSignals signals(loop);
#ifdef BRENVIK_HAVE_SIMULATOR
        if (simulator) report.Log(ports.front(), "simulated flight controller on " + ports.front());
#endif
        for (const std::string& port : ports) start(port, std::chrono::milliseconds(0), PortIdentity(port));
        int timer = 0;
        if (station) {
#ifdef BRENVIK_HAVE_DISCOVERY
            if (options.watchNetwork) watcher = std::make_unique<NetworkWatcher>(options.watchGlobs);
#endif
            if (options.watch)
                watcher = std::make_unique<PortWatcher>(options.watchGlobs.empty() ? DEFAULT_WATCH_PATTERNS
                                                                                   : options.watchGlobs);
            if (mode == OutputMode::Lines || mode == OutputMode::Live) {
                std::fprintf(out, options.watchNetwork
                                      ? "brenvik-flash: waiting for boards announced on the network (Ctrl-C ends)\n"
                                      : "brenvik-flash: waiting for boards (Ctrl-C ends)\n");
                std::fflush(out);
            }
            timer = loop.startTimer(std::chrono::milliseconds(250), [&] {
                if (done) return;
                const PortSource::Change change = watcher->Poll();
                // What the source has to say of itself (no Avahi daemon): one line each, never
                // an end of the station.
                for (const std::string& notice : change.notices) {
                    report.Failure("", notice);
                    report.FileOnly("", "brenvik-flash: " + notice);
                }
                if (change.appeared.empty() && change.vanished.empty()) return;
                // A board unplugged takes its device along; the next one may get its number.
                std::erase_if(settled, [](const auto& entry) { return PortIdentity(entry.second) != entry.first; });
                // A board whose announcement went away is flashed again when it comes back. One
                // that is still running goes on: its connection decides how it ends.
                for (const std::string& port : change.vanished) {
                    std::erase_if(settled, [&port](const auto& entry) { return entry.second == port; });
                    for (const Running& r : running) {
                        if (r.board->Port() == port) goneWhileRunning.insert(port);
                    }
                }
                for (const std::string& port : change.appeared) {
                    goneWhileRunning.erase(port);
                    if (options.count > 0 && static_cast<int>(results.size()) >= options.count) break;
                    std::string identity = PortIdentity(port);
                    if (const std::optional<std::string> holder = holderOf(identity)) {
                        if (activityLog && *holder != port)
                            activityLog->Append(port, "another name of " + *holder + ", which has its board already: left alone");
                        continue;
                    }
                    const auto announced = change.announced.find(port);
                    start(port, std::chrono::milliseconds(3000), std::move(identity),
                          announced == change.announced.end() ? PortSource::Announced{} : announced->second);
                }
            });
        }
        check();
        const int rc = done ? 0 : loop.run();
        if (timer) loop.stopTimer(timer);
        if (rc == EXIT_INTERRUPTED) {
            for (Running& r : running) r.board->Stop(signals.Cause());
        }
        for (Running& r : running) {
            r.board->Join();
            results[r.slot] = r.board->Result();
        }
        running.clear();
        std::vector<int> statuses;
        for (const BoardResult& r : results) statuses.push_back(r.status);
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
            report.Log(ports.front(), std::string("simulated flight controller: ") +
                                          std::to_string(summary.bytes) + " bytes received, " +
                                          (same ? "identical to the file" : "DIFFERENT from the file"));
            if (!same) {
                status = EXIT_INTERNAL;
                report.Error(ports.front(), "the simulated flight controller received an image that differs from the file",
                             status);
            }
        }
    }
#endif
    report.RunEnded(status, results);
    return status;
}

}  // namespace cli
