// brenvik-flash: flashes a flight controller's firmware over a serial line.
#include <CLI/CLI.hpp>

#include <clocale>
#include <optional>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "activity_log.h"
#include "completion.h"
#include "console.h"
#include "exit_status.h"
#include "flash_run.h"
#include "json_record.h"
#include "port_identity.h"
#include "port_list.h"
#include "port_watcher.h"
#include "records_options.h"
#include "record_store.h"
#include "records_path.h"
#include "safe_text.h"
#include "slots.h"
#include "help_words.h"
#include "i18n.h"
#include "upgrade_controller.h"

namespace {

// The help's words for ports: each platform's own names.
#ifdef _WIN32
constexpr const char* kPortHelp =
    N_("the serial port's name, e.g. COM7 (also \\\\.\\COM12), or a port on another machine served "
    "by ser2net, rfc2217://HOST:PORT; messages name the port as given. Repeat it to flash several "
    "boards at once with the same image, each port once (two names of one port, such as COM12 "
    "and \\\\.\\COM12, are refused)");
// N_ only marks the text for translation. The translation comes from _() where main uses the
// constant, since a constant at namespace scope is set before i18n::Init has chosen a language.
constexpr const char* kListPortsHelp =
    N_("list the serial ports of this machine (the registry's HARDWARE\\DEVICEMAP\\SERIALCOMM) and exit");
// {0} stays in the text through translation; main fills it with JoinedPatterns(), so a translated
// text has to keep the placeholder.
constexpr const char* kWatchGlobHelp =
    N_("with --watch: a pattern of port names to watch (repeatable; `*` and `?`, any case); default {0}; with --watch-network: a pattern of the "
    "announced services' names (`*` and `?`, any case), default every one");
// This text opens the footer and ends with a line feed because the next text is joined straight to
// it; without that feed the two paragraphs would run into one line.
constexpr const char* kChoiceFooter =
    N_("Without --port the machine's only USB serial port is used (the PC's own ports, whose driver\n"
    "is \\Device\\Serial<N>, are never chosen on their own); with none or several, --port is needed.\n");
// A piece of a sentence, not a sentence: it takes the place of {1} in the footer's paragraph on
// records, between "the port" and ", the slot". It therefore starts in lower case and has no full
// stop.
constexpr const char* kRecordedPortHelp = N_("as given (a port on the network: its host)");
#else
// Same place in the footer as the Windows text. The line feed inside it belongs to the footer's
// hand-made line breaks.
constexpr const char* kRecordedPortHelp =
    N_("and what identifies it (USB\n"
       "vendor:product, maker, product, serial number, /dev/serial/by-id name, USB path)");
// Both branches of the #ifdef have to define the same five names, because main uses them without
// asking for the platform. A text added to one branch alone breaks the build on the other.
constexpr const char* kPortHelp =
    N_("the serial port's device path, e.g. /dev/ttyUSB0 or a stable name from /dev/serial/by-id, "
    "or a port on another machine served by ser2net, rfc2217://HOST:PORT; messages name the port "
    "as given. Repeat it to flash several boards at once with the same image, each port once (two "
    "names of one port, such as a device and its /dev/serial/by-id link, are refused)");
constexpr const char* kListPortsHelp =
    N_("list the serial ports of this machine and exit: path, USB vendor:product, manufacturer and "
    "product, serial number, stable /dev/serial/by-id name");
constexpr const char* kWatchGlobHelp =
    N_("with --watch: a pattern of ports to watch (repeatable; `*` and `?` in the last part); default {0}; with --watch-network: a pattern of the "
    "announced services' names (`*` and `?`, any case), default every one");
constexpr const char* kChoiceFooter =
    N_("Without --port the machine's only USB serial port is used (built-in ports such as ttyS0\n"
    "are never chosen on their own); with none or several, --port is needed.\n");
#endif

// A time-out of the controller in whole seconds, for the help text.
std::string Seconds(int ticks) { return std::to_string(ticks * upgrade::TICK_PERIOD_MS / 1000); }

// The default watch patterns as one phrase for the help. It calls _() for the words between them,
// so it gives the user's language only once i18n::Init has run. An empty list gives an empty text.
std::string JoinedPatterns() {
    std::string out;
    for (std::size_t i = 0; i < cli::DEFAULT_WATCH_PATTERNS.size(); ++i) {
        // The first pattern is tested before the last, so a single pattern gets no "and" in front.
        // With three patterns a, b, c the separators are nothing, ", " and " and ", which gives
        // "a, b and c"; with two it is "a and b".
        out += (i == 0 ? "" : i + 1 == cli::DEFAULT_WATCH_PATTERNS.size() ? _(" and ") : _(", "));
        out += cli::DEFAULT_WATCH_PATTERNS[i];
    }
    return out;
}

}  // namespace

// Sets up the process (arguments, language, console, signals), describes every option to the
// parser, then parses and checks what the parser cannot express. Just one of four runs follows:
// the records, the port list, several boards or one board, and its return value is the exit
// status. Refused arguments end in the catch block, before any of these runs has started.
int main(int argc, char** argvGiven) {
    // Every text of the program is UTF-8, the arguments too (on Windows argv is not).
    std::vector<std::string> arguments = cli::Utf8Arguments(argc, argvGiven);
    // These pointers lead into the strings of `arguments`, which therefore must stay alive and
    // unchanged for as long as argv is used. Adding to that vector or lengthening one of its
    // strings could leave a pointer dangling.
    std::vector<char*> argvUtf8;
    for (std::string& a : arguments) argvUtf8.push_back(a.data());
    // C promises a null pointer at argv[argc], and the rebuilt array keeps that promise. The
    // parser and the loop below still count with argc, so Utf8Arguments has to give one string for
    // each argument.
    argvUtf8.push_back(nullptr);
    char** argv = argvUtf8.data();
    // The locale, and the language of the program's own texts.
    i18n::Init();
    // A console shows the help and the refusals as UTF-8 too (the Chinese texts among them).
    cli::PrepareConsole();
    // A closed standard output (brenvik-flash ... | head -2) must not end an upgrade half-way:
    // output errors are ignored, the run goes on and its status tells how it ended.
#ifdef SIGPIPE  // Windows has no SIGPIPE: a failed write there is only an error
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Nor must a file size limit (ulimit -f) that the log file reaches: the write fails, the
    // log turns itself off and says so, the upgrade goes on.
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    // The description is translated as the object is built, so this has to come after i18n::Init.
    // The same holds for every _() in the options below.
    CLI::App app{
        _("brenvik-flash: rewrites a flight controller's firmware over a serial line.\n"
          "Asks the running firmware for its boot loader at 19200 bit/s, switches to 115200 bit/s\n"
          "and sends the image in 512-byte blocks as the boot loader asks for them."),
        "brenvik-flash"};
    i18n::TranslateHelp(app);
    // Where the log file goes on this machine, for the help text.
    std::string logPath = safe_text::Printable(activity_log::DefaultLogPath());
    // With no default path to show, the help names the rule for finding it instead, in the
    // platform's own notation. The text is for reading only: the variables in it are not expanded
    // here and it is not put into the options.
    if (logPath.empty()) {
#ifdef _WIN32
        logPath = "%LOCALAPPDATA%\\brenvik\\brenvik.log";
#else
        logPath = "$XDG_STATE_HOME/brenvik/brenvik.log (or ~/.local/state/brenvik/brenvik.log)";
#endif
    }
    // Where the records go on this machine, for the help text.
    std::string recordsPath = safe_text::Printable(records::DefaultRecordsPath());
    // Handled like the log path: the substitute appears in the footer and nowhere else. It must
    // name the kind of file the platform keeps, .jsonl on Windows and .sqlite3 elsewhere.
    if (recordsPath.empty()) {
#ifdef _WIN32
        recordsPath = "%LOCALAPPDATA%\\brenvik\\records.jsonl";
#else
        recordsPath = "$XDG_STATE_HOME/brenvik/records.sqlite3 (or ~/.local/state/brenvik/records.sqlite3)";
#endif
    }
    // Built once from the values in use, so the help follows the constants: Seconds turns ticks
    // into whole seconds by integer division, and with a tick of 50 ms, 30 ticks (1500 ms) would
    // read as "1". The std::string around the first text makes each + a joining of strings. Each
    // Fill has its own numbering, so {0} is the log path in one paragraph and the records path in
    // the next.
    app.footer(
        std::string(_(kChoiceFooter)) +
        _("On a terminal a progress bar stands for the per-block log lines.\n\n"
          "Several boards (--port A --port B ..., --watch or --watch-network): each board runs on\n"
          "its own, each port once (a port named twice, also through a link, is a wrong argument);\n"
          "on a terminal each has a live line, otherwise every line starts with its port, and a\n"
          "table sums up; a board announced on the network is shown as its service on its host.\n"
          "A station (--watch, --watch-network) keeps a slot for each port, labelled 1-9, a-z, ...\n"
          "in front of its live line: a line on standard input with a slot's label flashes its\n"
          "next board (a failed slot: the same board again), \"all\" every slot that is done;\n"
          "nothing else starts a slot again. \"SLOT SERIAL\" (a scanner typing the board's serial\n"
          "after the label) does the same and puts the serial into the record of the board that\n"
          "starts (another serial than a failed board's is another board); while the slot flashes it\n"
          "is refused, and where the slot's port is not there it goes to the next board plugged in.\n"
          "A port another client of its server holds is left\n"
          "to it, and is no failure.\n"
          "The status is 0 when every board was flashed (each by its last attempt), otherwise the\n"
          "most serious of theirs, in this order: 130, 1, 6, 7, 8, 9, 5, 3, 4, 2, 10.\n\n") +
        i18n::Fill(_("Log file: every line of the run (each board's lines, errors and result) is also\n"
                     "appended, with a time stamp and the port, to\n"
                     "  {0}\n"
                     "which the window writes too; at 1 MiB it becomes brenvik.log.1 (two older files kept).\n"
                     "It is written only as a regular file, never through a symbolic link, and only in a\n"
                     "directory of the user's own that nobody else may write to (--log-file: anywhere).\n"
                     "Names from outside (ports, paths) are shown with control characters escaped.\n"
                     "Send it along when asking for help with a failed upgrade.\n\n"),
                   {logPath}) +
        i18n::Fill(_("Records: every upgrade of a board that started (whatever its end: flashed, failed, a port\n"
                     "that would not open, held by another client, interrupted) leaves one record: its id (the\n"
                     "record_id of --json), start and end (UTC), this machine, the port {1}, the slot,\n"
                     "the board's serial, the image's name, size, blocks and SHA-256, the outcome, exit status\n"
                     "and reason, blocks sent, repeats, dropped frames, attempts. They are kept in\n"
                     "  {0}\n"
                     "(--records-file: another file). A record that cannot be kept is said once and changes\n"
                     "nothing of the upgrade nor its exit status.\n\n"),
                   {recordsPath, _(kRecordedPortHelp)}) +
        i18n::Fill(
            _("Exit status:\n"
              "  0    the flight controller took the whole image\n"
              "  1    an unexpected error of the program\n"
              "  2    wrong arguments (also one port named twice), or no port to choose\n"
              "  3    the port could not be opened (absent, in use, no permission, its network\n"
              "       server refused, did not answer or did not confirm the rate)\n"
              "  4    the firmware file could not be read, is empty or not a regular file, or has more\n"
              "       than 65535 blocks\n"
              "  5    no response from the flight controller in time (also: every block was sent, then\n"
              "       it went silent without the request that ends the upgrade: not confirmed; or it\n"
              "       kept sending frames but asked for no block)\n"
              "  6    the flight controller reported a failure\n"
              "  7    communication fault: the port could not be reopened at the other rate, or it\n"
              "       disappeared during the upgrade\n"
              "  8    stuck: the flight controller asked for the same thing again and again for {0} s\n"
              "       (a block: the line loses data, check the cable, its connectors, its length,\n"
              "       interference; the firmware information: power the board off and on), or kept\n"
              "       asking through the image without ending ({1} times its blocks); blocks asked for\n"
              "       in any order, again or in a verify pass are answered and never stop an upgrade\n"
              "  9    ended early: the flight controller asked past the last block before it had been\n"
              "       sent every block, and nothing more for {2} s; the board's image is not complete\n"
              "  10   with --strict-line: flashed, but on a line that damaged data (the flight\n"
              "       controller asked again for the block just sent, or its frames arrived\n"
              "       damaged); the link's 8-bit checksum can miss a damaged block, so flash\n"
              "       again on a better line\n"
              "  130  interrupted (Ctrl-C, SIGTERM, or SIGHUP when the terminal closes); the port is\n"
              "       closed first, and the log file says how far the upgrade got"),
            {Seconds(upgrade::STUCK_TICKS), std::to_string(upgrade::LOOP_PASSES), Seconds(upgrade::EARLY_END_TICKS)}) +
        "\n" +
        _("  11   --records: the records could not be read (no such file, not a store of records, the\n"
          "       line's database unreachable) or not written out whole; 0 also when none match"));

    // Arguments starting with '/' are paths (also under Wine), not Windows-style options.
    app.allow_windows_style_options(false);

    // The parser keeps references to these fields and writes into them during app.parse, so the
    // object has to outlive the parsing and is of use only after it. A field whose option is not
    // given keeps the value it has here.
    cli::FlashOptions options;
    bool listPorts = false;
    // Deliberately not marked as required: the port list and the records run without an image.
    // Whether it is missing is decided after parsing, when those two are known.
    app.add_option("FIRMWARE", options.firmware, _("the firmware image file (any file, read whole)"))->type_name("FILE");
    // An option that fills a vector would otherwise take all the values that follow it. In "--port
    // A image.bin" the image would become a second port and FIRMWARE would be missing; now each
    // --port takes one value and several ports need several --port.
    app.add_option("-p,--port", options.ports, _(kPortHelp))->type_name("PORT")->allow_extra_args(false);
    app.add_flag("-w,--watch", options.watch,
                 _("station mode: wait for serial ports to appear and flash each new one as soon as it "
                   "appears, in parallel, until Ctrl-C (or --count boards); ports present at the start "
                   "are left alone unless named with --port (a jig's port); a slot's label and Enter on "
                   "standard input flash its next board (a failed one: the same board again), all and "
                   "Enter every slot that is done; a board's serial after the label (SLOT SERIAL, a scanner's "
                   "line) goes into the record of the board that starts, or of the next board plugged in "
                   "where the slot's port is not there"));
    // get_option looks the name up at once and throws when there is no such option, so --watch has
    // to be added before this one. The exclusion works whichever of the two comes first on the
    // command line.
    app.add_flag("--watch-network", options.watchNetwork,
                 _("farm station (Linux): flash every board that ser2net announces on the local network (DNS-SD "
                   "through the Avahi daemon: _iostream._tcp from ser2net with an RFC 2217 stack, and "
                   "_rfc2217._tcp) as rfc2217://ADDRESS:PORT, each service once in the run (announced "
                   "again, it is not flashed again: its next board is a line with its slot's label), in "
                   "parallel, until Ctrl-C (or --count boards); boards announced before the start are "
                   "flashed too; a port another client holds is left to it. "
                   "Without a running Avahi daemon it says so in one line and waits for it. Not with "
                   "--watch"))
        ->excludes(app.get_option("--watch"));
    // One value for each use, as with --port, so that a shell expanding an unquoted pattern cannot
    // make this option swallow several names. The default patterns appear only in the help here;
    // without the option the vector is left as it was.
    app.add_option("--watch-glob", options.watchGlobs,
                   i18n::Fill(_(kWatchGlobHelp), {JoinedPatterns()}))
        ->allow_extra_args(false);
    // The parser itself refuses 0 and values above 1000000. That the option needs a station is
    // checked after parsing, since it depends on two other flags.
    app.add_option("--count", options.count,
                   _("with --watch or --watch-network: end once this many boards have ended (a board "
                     "flashed again counts once)"))
        ->check(CLI::Range(1, 1000000));
    app.add_flag("-q,--quiet", options.quiet,
                 _("print only the result line of each board (errors and failure reasons still go to "
                   "standard error, as always)"));
    app.add_flag("--json", options.json,
                 _("print JSON Lines (schema brenvik-flash/1, described by brenvik-flash-json.schema.json "
                   "in the documentation): one object per event, each with its time stamp (UTC): run_start "
                   "first, then started, log, progress, repeat, ended per board (its record_id names its "
                   "record), error, records_failed once when records cannot be kept, and run_end last with "
                   "the exit status; refused arguments give run_start, error, run_end too. "
                   "Errors and failure reasons also go to standard error. Always valid UTF-8, a byte of a "
                   "name that is not UTF-8 given as the text \\xNN"));
    app.add_flag("-l,--list-ports", listPorts, _(kListPortsHelp));
    app.add_flag("-s,--simulate", options.simulate,
                 _("flash a simulated flight controller on a pseudo-terminal (no hardware needed; not on "
                   "Windows); goes with --json and --quiet, not with --watch, --watch-network or --port"));
    app.add_flag("--paced", options.paced,
                 _("answer the flight controller only at the 50 ms timer's ticks (without it, each reply "
                   "is answered as soon as it has arrived)"));
    app.add_flag("--strict-line", options.strictLine,
                 _("a success on a line that damaged data (the flight controller asked again for the block just sent, "
                   "or its frames arrived damaged) exits with status 10 instead of 0: the link's 8-bit "
                   "checksum can let a damaged block through, and a production script may prefer to "
                   "flash again"));
    app.add_flag("-t,--trace", options.trace,
                 _("print every frame both ways in hex, with a time stamp, on standard error (one board: "
                   "not with --json, --quiet, --watch, --watch-network or several --port)"));
    app.add_flag("-v,--verbose", options.verbose,
                 _("one board: end with the timing's figures too (seconds to the first block, timer ticks, "
                   "ticks per block, bytes sent)"));
    // capture_default_str copies the field's present value into the help, so a default has to be
    // set in FlashOptions and not after this line. 0 is allowed and means no programming time.
    app.add_option("--sim-flash-ms", options.simFlashMs,
                   _("with --simulate: milliseconds the simulated device takes to program a block"))
        ->check(CLI::Range(0, 10000))
        ->capture_default_str();
    // The pointer is kept because --no-log-file names this option as the one it excludes.
    auto* logFileOption = app.add_option("--log-file", options.logFile,
                                         _("append the log to this file instead of the default one (see below): a regular "
                                           "file, not a symbolic link, FIFO or device"))
                              ->type_name("FILE")
                              ->allow_extra_args(false);
    app.add_flag("--no-log-file", options.noLogFile, _("write no log file"))->excludes(logFileOption);
    app.add_option("--dashboard", options.dashboard,
                   _("serve the station's dashboard, a page for a browser, on [ADDRESS:]PORT (PORT alone: this "
                     "machine only, 127.0.0.1; 0: any free port); its address with the token that actions need is "
                     "printed at the start. On an address other than loopback the station's state is shown only "
                     "with the token too. With --watch, --watch-network or several --port"))
        ->type_name("[ADDRESS:]PORT")
        ->allow_extra_args(false);
    app.add_option("--dashboard-token-file", options.dashboardTokenFile,
                   _("with --dashboard: the token is the first line of this file (16 to 256 letters, digits and "
                     "- . _ ~) instead of a new random one"))
        ->type_name("FILE")
        ->allow_extra_args(false);
    // The limit in the help comes from the constant that the refusal below also quotes, so the two
    // texts cannot drift apart.
    app.add_option("--board-serial", options.boardSerial,
                   i18n::Fill(_("the board's serial number (typed or scanned) for the record of its upgrade: one board "
                                "only, not with several --port, --watch or --watch-network (a station takes a board's "
                                "serial on its input line after the slot's label); UTF-8, at most {0} bytes"),
                              {std::to_string(station::MAX_BOARD_SERIAL_BYTES)}))
        ->type_name("SERIAL")
        ->allow_extra_args(false);
    app.add_option("--records-file", options.recordsFile,
                   _("keep the record of each upgrade in this file instead of the default one (see below)"))
        ->type_name("FILE")
        ->allow_extra_args(false);
    app.add_option("--records-to", options.recordsTo,
                   i18n::Fill(_("also write the records to a line's database at this address (postgresql://...); "
                                "default: the environment variable {0}. An address this build cannot write to is a "
                                "wrong argument (status 2), refused before any board is flashed"),
                              {records::RECORDS_ENVIRONMENT_VARIABLE}))
        ->type_name("URL")
        ->allow_extra_args(false);
    // The parser reports --version, like --help, by throwing. Both therefore pass through the
    // catch block below and leave with status 0.
    app.set_version_flag("-V,--version", std::string("brenvik-flash ") + BRENVIK_VERSION,
                         _("Display program version information and exit"));
    // A copy, so that adding the by-id pattern changes what the shell completes but neither the
    // patterns watched by default nor the help that lists them.
    std::vector<std::string> completedPorts = cli::DEFAULT_WATCH_PATTERNS;
    completedPorts.push_back("/dev/serial/by-id/*");
    cli::RecordsOptions recordsOptions;
    // These options join the same parser and must be added before app.parse. The object is filled
    // there, then read by the check inside the try block and by RecordsRequestOf at the end.
    cli::AddRecordsOptions(app, recordsOptions);
    completion::AddCompletionOption(app, completedPorts);

    // Arguments refused before --json is known still give JSON records when it was asked for.
    bool jsonAsked = false;
    // Looks at the raw arguments, because the parser may throw before it reaches the flag: in
    // "--count 0 --json" the refusal concerns --count, yet the caller expects JSON. The search
    // ends at "--", after which a word is an operand and no longer an option.
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) jsonAsked = jsonAsked || std::string(argv[i]) == "--json";
    // CLI::ValidationError and CLI::RequiredError are both kinds of CLI::ParseError, so the checks
    // made here and the parser's own refusals share one catch block and look the same to the user.
    // A check added here should throw one of these types, as another exception would pass the
    // block by.
    try {
        app.parse(argc, argv);
        cli::CheckRecordsOptions(app, recordsOptions, options.firmware);
        // The image is needed unless one of the two runs that flash nothing was asked for. The
        // test stands after the parsing because only then are both flags known.
        if (!listPorts && !recordsOptions.asked && options.firmware.empty()) throw CLI::RequiredError("FIRMWARE");
        // An empty name typically comes from an unset variable in a script, as in --port "$PORT".
        // Refusing it first means that PortNamedTwice never has to compare an empty name.
        for (const std::string& p : options.ports) {
            if (p.empty()) throw CLI::ValidationError(_("--port needs a device path, not an empty text"));
        }
        // One board, one port: a port named twice (also through a link or a stable name) would
        // start two boards on one device, and the second could only fail to open it.
        if (const auto twice = cli::PortNamedTwice(options.ports)) {
            throw CLI::ValidationError(
                i18n::Fill(_("--port {0} and --port {1} name the same port; give each board once"),
                           {twice->first, twice->second}));
        }
        if (options.json && options.quiet) throw CLI::ValidationError(_("--json and --quiet exclude each other"));
        // The variable has the same name as the namespace station. Both work in this block because
        // the lookup of a name in front of :: passes over variables, so station::CheckBoardSerial
        // below still finds the namespace.
        const bool station = options.watch || options.watchNetwork;
        // app.count tells how often an option was given, which the value alone cannot show: a
        // default may equal what a user typed.
        if (!station && (app.count("--watch-glob") > 0 || app.count("--count") > 0))
            throw CLI::ValidationError(_("--watch-glob and --count go with --watch or --watch-network"));
        // Several --port count as a station here, although `station` is false for them. With one
        // port or none there is nothing for the page to sum up, so the option is refused instead
        // of ignored.
        if (app.count("--dashboard") > 0 && !station && options.ports.size() < 2)
            throw CLI::ValidationError(_("--dashboard shows a station: it goes with --watch, --watch-network or "
                                         "several --port"));
        if (app.count("--dashboard-token-file") > 0 && app.count("--dashboard") == 0)
            throw CLI::ValidationError(_("--dashboard-token-file goes with --dashboard"));
        if (options.simulate && station)
            throw CLI::ValidationError(_("--simulate flashes one simulated board; leave out --watch and --watch-network"));
        if (options.simulate && app.count("--port") > 0)
            throw CLI::ValidationError(_("--simulate makes its own port; leave out --port"));
        // Asks whether the option was given, not whether the text is empty. Otherwise
        // --board-serial "" would pass as no serial at all, and the board would be recorded
        // without one unnoticed.
        if (app.count("--board-serial") > 0) {
            if (station || options.ports.size() > 1)
                throw CLI::ValidationError(_("--board-serial is one board's: it goes with neither --watch, "
                                             "--watch-network nor several --port (a station takes a board's serial "
                                             "after the slot's label on its input line)"));
            // The messages quote this copy because the serial itself may hold control characters
            // or bytes that are not UTF-8, which is one of the very cases being refused.
            const std::string shown = safe_text::Printable(options.boardSerial);
            if (options.boardSerial.empty())
                throw CLI::ValidationError(_("--board-serial needs the board's serial, not an empty text"));
            // Each refusing case throws, so none falls through into the next, and Ok goes on to
            // the remaining checks. There is no default: a value added to SerialCheck needs its
            // own case, or it would be accepted like Ok.
            switch (station::CheckBoardSerial(options.boardSerial)) {
                case station::SerialCheck::Ok: break;
                case station::SerialCheck::NotUtf8:
                    throw CLI::ValidationError(i18n::Fill(_("--board-serial {0} is not UTF-8 text"), {shown}));
                case station::SerialCheck::TooLong:
                    throw CLI::ValidationError(i18n::Fill(_("--board-serial {0} is longer than {1} bytes"),
                                                          {shown, std::to_string(station::MAX_BOARD_SERIAL_BYTES)}));
            }
        }
        // A trace goes to standard error beside the log of one board. The lines of several boards
        // would mix there, and --json and --quiet are handled by RunBoards even for a single
        // board.
        if (options.trace && (options.json || options.quiet || station || options.ports.size() > 1))
            throw CLI::ValidationError(_("--trace prints one board's frames next to its log: it goes with neither "
                                         "--json, --quiet, --watch, --watch-network nor several --port"));
    } catch (const CLI::ParseError& e) {
        // An error may quote an argument: shown with its control characters escaped.
        std::ostringstream errors;
        // For --help and --version the parser writes to standard output and returns 0. An error's
        // text goes into the string stream instead, so that it can be given its prefix before
        // anyone sees it.
        const int code = app.exit(e, std::cout, errors);
        // The error says whose it is, each of its lines, as every other error of the program does.
        std::string text = errors.str();
        if (code != 0) {
            std::string prefixed;
            std::size_t start = 0;
            // Takes the text line by line and drops empty lines, which would otherwise become a
            // bare prefix. For "a\n\nb" the line ends are found at 1, 2 and 4: "a" is prefixed,
            // the line from 2 to 2 is skipped, and "b" ends at the text's size because no line
            // feed follows. The next start is 5, past the end, and the loop stops.
            while (start < text.size()) {
                std::size_t nl = text.find('\n', start);
                if (nl == std::string::npos) nl = text.size();
                if (nl > start) prefixed += "brenvik-flash: " + text.substr(start, nl - start) + "\n";
                start = nl + 1;
            }
            text = prefixed;
        }
        std::cerr << safe_text::PrintableLines(text) << std::flush;
        // Goes by jsonAsked because options.json may not have been set when the parser threw. Help
        // and version have code 0 and give no JSON, even next to --json.
        if (code != 0 && jsonAsked) cli::JsonRunRefused(stdout, i18n::ParseErrorText(e.what()), cli::EXIT_BAD_ARGUMENTS);
        // The parser has its own number for each kind of error; all of them become the one status
        // that the help promises for wrong arguments.
        return code == 0 ? 0 : cli::EXIT_BAD_ARGUMENTS;
    }

    // The order decides when several runs are asked for: the records come before the port list,
    // and both come before any flashing. An image given along with --list-ports is therefore left
    // unused.
    if (recordsOptions.asked) return cli::RunRecords(cli::RecordsRequestOf(app, recordsOptions), stdout, stderr);
    if (listPorts) return cli::ListPorts(stdout, stderr);
    // A single board goes this way too when --json or --quiet is set. RunBoards has to take its
    // ports from options.ports, since options.port is filled only after this line.
    if (options.ports.size() > 1 || options.watch || options.watchNetwork || options.json || options.quiet)
        return cli::RunBoards(options, stdout, stderr);
    // At most one port is left at this point, so the first is the only one. With none,
    // options.port keeps its initial value, and RunFlash has to find the port itself or, with
    // --simulate, make one.
    if (!options.ports.empty()) options.port = options.ports.front();
    return cli::RunFlash(options, stdout, stderr);
}
