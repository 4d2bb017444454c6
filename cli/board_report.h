// What several boards flashed side by side tell the user: one live line per board on a
// terminal, every line prefixed with its port otherwise, only the result lines with --quiet,
// JSON Lines (one object per event) with --json. Every call may come from any board's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "i18n.h"
#include "transfer_estimate.h"

namespace activity_log {
class ActivityLog;
}

namespace cli {

enum class OutputMode {
    Live,   // a terminal: one line per board, redrawn in place
    Lines,  // not a terminal: every log line, prefixed with its port
    Quiet,  // the result line of each board only
    Json,   // JSON Lines on the output
};

// How one board ended.
struct BoardResult {
    std::string port;        // as the user gave it
    int status = 0;          // the board's exit status (0: flashed)
    std::string outcome;     // "flashed", "no response", "device failure", ...
    std::string hint;        // what to do, for a failure
    double seconds = 0;      // from the start of its upgrade to its end
    std::uint64_t bytes = 0; // bytes sent to it
    int blocks = 0;          // blocks of the image sent at least once
    int repeats = 0;         // requests the device made again (a block or the information)
    int dropped = 0;         // frames from the device that failed their checks
    std::string reason{};    // why it failed, as the log said it (the device's report, ...)
    int deviceCode = 0;      // the failure code (1..3) the device reported; 0 for none
    std::string openErrorKind{};  // a port that would not open: serial::PortError::Kind's name
    int openErrorCode = 0;      // ... the system's code (errno, GetLastError())
    std::string openErrorText{};  // ... and its text
    // What the line damaged during the transfer (upgrade::LineDamage), once an upgrade ran.
    bool lineDamageKnown = false;
    int reaskedBlocks = 0;
    int droppedFrames = 0;
    std::string service{};   // an announced board's service name and host (--watch-network)
    std::string host{};
    int attempts = 1;        // the station's attempts at this board (a failed one flashed again)
    std::string recordId{};  // the id of this upgrade's record (records::Record::id); empty: none
    bool LineSuspect() const { return lineDamageKnown && reaskedBlocks + droppedFrames > 0; }
};

// The exit status of a run from its boards' statuses: 0 when every board was flashed,
// otherwise the most serious: interrupted (130), an error of the program (1), a device that
// reported a failure (6), a communication fault (7), a board stuck (8), a device that
// ended early (9), no response (5), a port that could not be opened (3), the firmware file (4),
// the arguments (2), a flashed board on a damaged line with --strict-line (10).
int CombinedStatus(const std::vector<int>& statuses);

// Text of a string as a JSON string literal, quotes included, valid UTF-8 whatever the bytes
// (see safe_text::JsonString: UTF-8 text exactly, a byte that is not UTF-8 as \xNN).
std::string JsonString(const std::string& text);

// The name people see for a board announced on the network: "SERVICE on HOST"
// ("bench1-a on bench1.local", in the user's language), the host without a trailing dot.
std::string AnnouncedName(const std::string& service, const std::string& host);

// The outcome of a board whose port another client of its server held: not flashed here, and
// no failure of the board (the run's status leaves it out).
inline constexpr const char* HELD_OUTCOME = N_("held by another station");
// An outcome's code (OutcomeName, HELD_OUTCOME) in the user's language, for people; the JSON
// Lines keep the code.
std::string OutcomeText(const std::string& code);

// A counted text in the user's language with {0} replaced by `n`: `singular` for 1 and
// `plural` otherwise in English ("{0} request", "{0} requests": "1 request", "2 requests"),
// the catalog's form for n in another language. Both are marks (the catalog's tools know
// Counted as they know NText).
std::string Counted(long long n, const char* singular, const char* plural);

// What a success on a line that damaged data means, and what to do: `reasked` requests for what
// had been sent already, `dropped` damaged frames.
std::string LineDamageWarning(int reasked, int dropped);

class BoardReport {
public:
    // `width`: the terminal's columns, for the live lines (a line never wraps).
    BoardReport(std::FILE* out, OutputMode mode, int width = 80);

    // The log file: every board's start, log lines and result line go there too, whatever
    // the output mode. Not owned; set before the first board starts.
    void SetActivityLog(activity_log::ActivityLog* log) { activityLog_ = log; }
    // Where errors and failure reasons go, in every mode (also with --quiet and --json), each
    // line starting with "brenvik-flash: " and the port; none when not set.
    void SetErrorStream(std::FILE* err) { err_ = err; }
    // The error stream shows on the same terminal as the live lines: what goes there is printed
    // above the live lines instead (a line written to it would be drawn over).
    void SetErrorsOnScreen(bool onScreen) { errorsOnScreen_ = onScreen; }
    // Where the live lines' width comes from at each redraw (a terminal may be resized); the
    // width given to the constructor when not set.
    void SetWidthSource(std::function<int()> width) { widthSource_ = std::move(width); }
    // The terminal's rows at each redraw: the live lines never take more than the screen less
    // one row. 24 when not set.
    void SetRowsSource(std::function<int()> rows) { rowsSource_ = std::move(rows); }
    // Which program holds a port that was in use (serial::PortHolder): the failure says it.
    void SetHolderLookup(std::function<std::string(const std::string& port)> lookup) { holderOf_ = std::move(lookup); }
    // Told of every Progress as well (the station's dashboard), on the board's thread; it must
    // not call the report.
    using ProgressObserver = std::function<void(const std::string& port, int block, int blocks, int sent)>;
    void SetProgressObserver(ProgressObserver observer) { progressObserver_ = std::move(observer); }
    // The clock of the JSON records' time stamps (tests fix it).
    using WallClock = std::function<std::chrono::system_clock::time_point()>;
    void SetClock(WallClock clock) { clock_ = std::move(clock); }

    // JSON: the run's first record, with the schema its records follow.
    void RunStarted();
    // The station's dashboard listens at `address` (the page's, with its token): once, above
    // the live lines or on the error stream, and with JSON as a record too.
    void Dashboard(const std::string& address);
    // An error of the run or of a board (`port`, empty for the run), on the error stream and,
    // with JSON, as an error record with the exit status it leads to.
    // `toStderr` false: a JSON record only, the error stream has been told already.
    void Error(const std::string& port, const std::string& text, int status, bool toStderr = true);
    // A warning or an error message of a board's port, on the error stream only (a JSON log
    // record says it already).
    void Failure(const std::string& port, const std::string& text);
    // The records of upgrades cannot be kept (said once a run): `text` on the error stream
    // (above the live lines when they are shown), in the log file, and with JSON as a
    // records_failed record.
    void RecordsFailed(const std::string& text);
    // Records wait for the line's database (`waiting` of them; negative: not counted): said
    // where errors go, in the log file, and in JSON (records_waiting).
    void RecordsWaiting(const std::string& text, long long waiting = -1);
    // JSON: the run's last record: its exit status and how each board ended.
    void RunEnded(int status, const std::vector<BoardResult>& results);

    // A board started on `port`; one announced on the network also has its `service` name and
    // `host`, which its live line, its "started" line and its records show; a station's board
    // its slot's `label`, which the operator types to flash the slot's next board.
    void Started(const std::string& port, const std::string& service = "", const std::string& host = "",
                 const std::string& label = "");
    // A station's word to the operator about `port` (what to type next): a line of its own
    // with plain lines and above the live lines, in the log file always.
    void Note(const std::string& port, const std::string& text);
    // A line of the program's own for the user (what the station waits for, what the operator
    // typed): printed as it is with plain lines and above the live lines; nothing in the other
    // modes.
    void Message(const std::string& text);
    // A line of the upgrade's log, or of the program's own.
    void Log(const std::string& port, const std::string& text);
    // A line for the log file only (the session's own lines: port opened, upgrade started...).
    void FileOnly(const std::string& port, const std::string& text);
    // The board's state in a word or two ("requesting", "sending", ...), for the live line,
    // which shows it in the user's language (the words are marks where they are made).
    void State(const std::string& port, const std::string& state);
    // Block `block` of `blocks` went out, `sent` different blocks so far; `bytes` sent to the
    // board so far.
    void Progress(const std::string& port, int block, int blocks, int sent, std::uint64_t bytes);
    // The device asked again for what it asked for last: block `block`, or the firmware
    // information for 0; `repeats` the board's repeated requests so far, `inARow` how often in a
    // row it has now asked for it (the upgrade gives up past a limit: a line that loses data).
    void Repeat(const std::string& port, int block, int repeats, int inARow);
    void Dropped(const std::string& port, int dropped);
    void Ended(const BoardResult& result);
    // The table of every board, after the run (not in JSON or quiet mode: their result lines
    // already say it all).
    void Summary(const std::vector<BoardResult>& results);

    // The live line of `port` as it would be drawn now (tests).
    std::string LiveLine(const std::string& port) const;
    // Rows the live lines take on the terminal now (tests).
    int LiveRows() const;

    // One result line, as --quiet prints it: the port and ResultText, then the hint of a
    // failure on a line of its own; names from outside escaped (safe_text::Printable).
    static std::string ResultLine(const BoardResult& result);
    // "flashed 3 blocks (1100 bytes sent) in 1.2 s" or "FAILED: no response (exit status 5)
    // after 25.0 s", with the repeats and dropped frames when any; in the user's language, the
    // outcome named by its code ("no response") in every language.
    static std::string ResultText(const BoardResult& result);
    // Why the board was not flashed, as the error stream says it (the device's report, the
    // port's error, "FAILED: no response (exit status 5)"), with the device's failure code; for
    // a success on a line that damaged data its warning; for a port another client held,
    // ResultText. Empty for a plain success.
    static std::string ReasonText(const BoardResult& result);

private:
    using Clock = std::chrono::steady_clock;
    struct Board {
        std::string port;
        std::string shown;  // what the live line calls it: the port, or an announced board's name
        std::string label;  // the station's slot label, shown in front
        std::string state = "starting";
        int block = 0;
        int blocks = 0;
        int sent = 0;
        upgrade::TransferEstimate estimate;  // the rate and the time left, from the new blocks
        std::uint64_t bytes = 0;
        int repeats = 0;
        int repeated = -1;     // the block the device asks for again and again (0: the information), while inARow > 1
        int inARow = 0;
        int dropped = 0;
        std::string service;  // an announced board's service name
        Clock::time_point waitingSince{};  // when the board began to wait for an answer
        mutable long waitedShown = -1;     // the seconds waited that the live line shows
        bool ended = false;
        std::string result;  // the result line once ended
        Clock::time_point started;
    };
    double Seconds(Clock::time_point when) const { return std::chrono::duration<double>(when - runStarted_).count(); }

    Board& Find(const std::string& port);
    const Board* FindConst(const std::string& port) const;
    std::string LineOf(const Board& board) const;
    // Draws the live lines again in place; with `above`, erases them, prints those lines (each
    // wrapped at word boundaries) and draws the live lines under them.
    void Redraw(bool force, const std::vector<std::string>& above = {});
    // Lines that belong above the live lines (Live) or on the output (other modes).
    void Say(const std::vector<std::string>& lines);
    void Emit(const std::string& json);
    void Print(const std::string& line);
    // On the error stream; with the live lines, above them too unless `onScreen` is false (the
    // caller shows it there itself), and only there when the error stream is their terminal.
    void PrintError(const std::string& port, const std::string& text, bool onScreen = true);

    std::FILE* out_;
    std::FILE* err_ = nullptr;
    WallClock clock_ = [] { return std::chrono::system_clock::now(); };
    activity_log::ActivityLog* activityLog_ = nullptr;  // set before the boards start
    OutputMode mode_;
    int width_;
    std::function<int()> widthSource_;
    std::function<int()> rowsSource_;
    std::function<std::string(const std::string&)> holderOf_;
    ProgressObserver progressObserver_;
    bool errorsOnScreen_ = false;
    mutable std::mutex lock_;
    std::vector<Board> boards_;
    int drawnRows_ = 0;  // rows of the live lines on the screen, above the cursor
    Clock::time_point lastDraw_{};
    Clock::time_point runStarted_ = Clock::now();
};

}  // namespace cli
