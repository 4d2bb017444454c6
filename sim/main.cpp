// brenvik-sim: a flight controller on a pseudo-terminal.
//
// Prints the terminal-side path on stdout as soon as the device is ready, traces to stderr
// when asked, and ends with a summary on stderr. Exit status 0 only when a whole image was
// received and no frame that the line had changed was taken (4 when one was).
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <pthread.h>

#include "completion.h"
#include "help_words.h"
#include "i18n.h"
#include "simulator.h"

namespace {

constexpr int kExitIncomplete = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSetup = 3;
constexpr int kExitUndetected = 4;

}  // namespace

// Declares and parses the options, converts them into SimOptions, blocks the signals, starts the
// simulator and prints its path. It then waits on this thread while the simulator's own thread
// does the work. The end of the run and a stop signal both lead through the same Stop and summary.
int main(int argc, char** argv) {
    // Comes before the first _() below, because the help texts are fetched as the options are
    // declared.
    i18n::Init();
    sim::SimOptions options;
    CLI::App app{
        _("brenvik-sim: a simulated flight controller on a pseudo-terminal.\n"
          "Its running firmware listens at 19200 bit/s and answers only the six bytes of the upgrade\n"
          "request (AA 55 04 0F 13 FF); after a delay it restarts into its boot loader, which listens\n"
          "at 115200 bit/s, acknowledges the query, asks for the firmware information and then for\n"
          "block 1 .. N and N + 1 (with --restart-at and --verify-pass it reads blocks again, as some\n"
          "boot loaders do by design). Every byte the host sends is checked; bytes sent at a rate other\n"
          "than the one the device listens at arrive garbled. The terminal-side path is printed on\n"
          "stdout (one line) when the device is ready; the trace and the summary go to stderr."),
        "brenvik-sim"};
    i18n::TranslateHelp(app);
    app.get_formatter()->column_width(34);

    // SimOptions holds durations while the command line gives plain numbers, so these locals carry
    // the milliseconds in between. They start from the SimOptions defaults, so an option left out
    // passes its default back unchanged.
    long long bootDelay = options.bootDelay.count();
    long long flashMs = options.flashTime.count();
    long long infoTimeout = options.infoTimeout.count();
    long long blockTimeout = options.blockTimeout.count();
    long long settle = options.settleTime.count();
    long long telemetry = options.telemetryPeriod.count();
    std::string failText;
    std::vector<std::string> flipTexts;
    bool trace = false;

    // The range ends at 600000 ms, ten minutes. The empty description on the check keeps CLI11
    // from adding the range to the help line; the other ranges below do the same.
    app.add_option("--boot-delay", bootDelay,
                   _("milliseconds from the upgrade request to the boot loader listening at 115200 bit/s; "
                     "the running firmware (and its telemetry) goes on until then"))
        ->type_name("MS")->default_val(bootDelay)->check(CLI::Range(0LL, 600000LL).description(""));
    app.add_option("--telemetry-ms", telemetry,
                   _("milliseconds between the running firmware's ASCII status lines at 19200 bit/s (0: none); "
                     "a host that reopens its port only when a byte arrives needs them to switch rates"))
        ->type_name("MS")->default_val(telemetry)->check(CLI::Range(0LL, 600000LL).description(""));
    app.add_flag("--ack-from-app", options.ackFromApp,
                 _("the running firmware first acknowledges the upgrade request (0xFE 0x0F) at 19200 bit/s"));
    app.add_option("--flash-ms", flashMs, _("milliseconds to program one block before asking for the next"))
        ->type_name("MS")->default_val(flashMs)->check(CLI::Range(0LL, 600000LL).description(""));
    app.add_flag("--line-rate", options.lineRate,
                 _("every byte takes 10 bit times at the current rate, in both directions"));
    app.add_option("--fail", failText,
                   _("report IAP_RSP_ERROR with CODE (1 flash programming, 2 verification, 3 receive time-out, "
                     "4 no upgrade request) instead of asking for block BLOCK; 1 to 3 end the upgrade, after 4 "
                     "the block is asked again after the block time-out"))
        ->type_name("CODE@BLOCK");
    app.add_flag("--verify-pass", options.verifyPass,
                 _("after block N (the last) ask for blocks 1 .. N once more and compare each with the block "
                   "held (a block that differs is counted in the summary and programmed again), then for N + 1"));
    app.add_option("--restart-at", options.restartAt,
                   _("once in each upgrade, right after taking block BLOCK throw away what was taken and start "
                     "over from block 1, then go on to N and N + 1 (a BLOCK past the last one never fires)"))
        ->type_name("BLOCK")->check(CLI::Range(1, 65535).description(""));
    app.add_flag("--silent", options.silent, _("never send anything (what arrives is still checked and traced)"));
    app.add_flag("--no-boot", options.noBoot, _("the running firmware ignores the upgrade request"));
    app.add_option("--drop", options.dropProbability, _("probability (0 to 1) of losing each byte, both directions"))
        ->type_name("P")->check(CLI::Range(0.0, 1.0).description(""));
    app.add_option("--corrupt", options.corruptProbability,
                   _("probability (0 to 1) of flipping one bit of each byte, both directions"))
        ->type_name("P")->check(CLI::Range(0.0, 1.0).description(""));
    // Each text adds one LineFlip. Flips that name the same byte are combined by XOR, so masks
    // 0x01 and 0x03 on one byte change it by 0x02.
    app.add_option("--flip", flipTexts,
                   _("change byte N (0 is the first) of those the host sends (host) or the device sends (dev) "
                     "by XOR with MASK (1 to 255, or 0x01 to 0xFF), to replay a corruption exactly; repeatable"))
        ->type_name("DIR:N:MASK");
    app.add_option("--seed", options.seed, _("seed of every random choice (faults, garbling), for repeatable runs"))
        ->type_name("N")->default_val(options.seed);
    app.add_flag("--trace", trace,
                 _("print every frame both ways on stderr: time stamp, direction, hex bytes, meaning"));
    app.add_option("--save", options.savePath, _("write each whole image received to FILE"))->type_name("FILE");
    app.add_flag("--once", options.once,
                 _("end after one upgrade (a whole image received or a failure reported)"));
    app.add_option("--info-timeout", infoTimeout,
                   _("milliseconds after which the boot loader asks again for the firmware information"))
        ->type_name("MS")->default_val(infoTimeout)->check(CLI::Range(1LL, 600000LL).description(""));
    app.add_option("--block-timeout", blockTimeout,
                   _("milliseconds after which the boot loader asks again for a block that did not arrive "
                     "whole and valid"))
        ->type_name("MS")->default_val(blockTimeout)->check(CLI::Range(1LL, 600000LL).description(""));
    app.add_option("--settle-ms", settle,
                   _("milliseconds between the acknowledgement and the first information request, and between "
                     "the firmware information and the first block request"))
        ->type_name("MS")->default_val(settle)->check(CLI::Range(0LL, 600000LL).description(""));
    app.add_option("--link", options.linkPath,
                   _("make a symbolic link PATH to the pseudo-terminal (only a link to /dev/pts/... may be "
                     "replaced; removed at the end)"))
        ->type_name("PATH");
    app.set_version_flag("-V,--version", std::string("brenvik-sim ") + BRENVIK_VERSION,
                         _("Display program version information and exit"));
    completion::AddCompletionOption(app);
    app.footer(
        _("The summary counts, besides the faults, what the link itself cannot see: frames from the\n"
          "host that the device took although the line had changed them (their changes kept the\n"
          "checksum right), and replies changed on the line that still pass the checksum. The file\n"
          "of --save holds what the board holds at the end, after any restart or verify pass.\n\n"
          "Exit status: 0 a whole image was received (and saved), 1 no whole image, 2 wrong usage,\n"
          "3 the pseudo-terminal or the link could not be made, 4 the device took a frame that the\n"
          "line had changed (whatever the result: the image or the block count may be wrong).\n"
          "SIGINT or SIGTERM end the run."));

    // The checks of --fail and --flip sit in the same try block as the parse and throw CLI11's own
    // ValidationError, so a bad value there is reported like a mistake CLI11 finds itself.
    try {
        app.parse(argc, argv);
        if (!failText.empty()) {
            options.fail = sim::ParseFailAt(failText);
            if (!options.fail) {
                throw CLI::ValidationError(
                    "--fail", i18n::Fill(_("expected CODE@BLOCK with CODE 1..4 and BLOCK 1..65535, got {0}"), {failText}));
            }
        }
        for (const std::string& text : flipTexts) {
            const auto flip = sim::ParseLineFlip(text);
            if (!flip) {
                throw CLI::ValidationError(
                    "--flip", i18n::Fill(_("expected host:N:MASK or dev:N:MASK with MASK 1..255, got {0}"), {text}));
            }
            options.flips.push_back(*flip);
        }
    } catch (const CLI::ParseError& e) {
        // CLI11 throws for --help and --version too; app.exit prints what is due and returns 0 for
        // those. Its other codes, such as 105 for a ValidationError, are turned into 2, the one
        // value documented for wrong usage.
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }

    // Has to happen before the Simulator is made: it takes SimOptions by value, so a later change
    // here would not reach it.
    options.bootDelay = std::chrono::milliseconds(bootDelay);
    options.flashTime = std::chrono::milliseconds(flashMs);
    options.infoTimeout = std::chrono::milliseconds(infoTimeout);
    options.blockTimeout = std::chrono::milliseconds(blockTimeout);
    options.settleTime = std::chrono::milliseconds(settle);
    options.telemetryPeriod = std::chrono::milliseconds(telemetry);
    // Without --trace the callback stays empty, and Start then makes its Tracer with tracing off.
    // The callback runs on the simulator's thread, not on this one.
    if (trace) {
        options.trace = [](const std::string& line) {
            std::fputs(line.c_str(), stderr);
            std::fputc('\n', stderr);
        };
    }

    // SIGINT and SIGTERM are taken by sigtimedwait below, on this thread only.
    sigset_t stopSignals;
    // Blocked before Start because a new thread inherits the mask of the one that creates it. Left
    // unblocked, a signal could end the process by its default action, with the link still in
    // place and no summary printed. SIGHUP is in the set too, so closing the controlling terminal
    // ends the run in the same orderly way.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // When the reader of stdout or stderr goes away, the write then fails instead of ending the
    // process before Stop has run.
    std::signal(SIGPIPE, SIG_IGN);

    sim::Simulator simulator(options);
    std::string path;
    try {
        path = simulator.Start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "brenvik-sim: %s\n", e.what());
        return kExitSetup;
    }
    std::printf("%s\n", path.c_str());
    // stdout is fully buffered when it goes to a pipe or a file; without the flush a script
    // waiting for the path would not see it until the program ends.
    std::fflush(stdout);

    // Looks for the end of the run every 100 ms, while a signal ends the wait at once.
    // sigtimedwait returns the signal's number, or -1 when the time is up, and then the loop looks
    // again.
    while (!simulator.Ended()) {
        const timespec tick{0, 100'000'000};
        const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
        if (sig > 0) break;
    }
    // Joins the simulator's thread, so the counts read next are final even when a signal cut the
    // run short.
    simulator.Stop();

    const sim::Summary summary = simulator.GetSummary();
    std::fputs(sim::FormatSummary(summary).c_str(), stderr);
    // Tested before the result, so a whole image that includes one such frame ends with 4 and not
    // 0.
    if (summary.undetectedCorruptions > 0) return kExitUndetected;
    // Results other than Completed end with 1, among them an image that arrived but could not be
    // saved.
    return summary.result == sim::Result::Completed ? 0 : kExitIncomplete;
}
