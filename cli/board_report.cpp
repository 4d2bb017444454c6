#include "board_report.h"

#include <algorithm>
#include <cmath>

#include "activity_log.h"
#include "exit_status.h"
#include "i18n.h"
#include "json_record.h"
#include "live_text.h"
#include "safe_text.h"
#include "terminal_view.h"

namespace cli {

namespace {

constexpr auto REDRAW_EVERY = std::chrono::milliseconds(100);
constexpr int BAR_WIDTH = 20;
constexpr int ROWS_WHEN_UNKNOWN = 24;

// Shorter names of a port for a narrow terminal: without "/dev/" or a URL's scheme, then its
// last part ("/dev/serial/by-id/usb-FC_0001": "serial/by-id/usb-FC_0001", "usb-FC_0001").
std::vector<std::string> ShorterNames(const std::string& name) {
    std::vector<std::string> names{name};
    std::string shorter = name;
    if (shorter.rfind("/dev/", 0) == 0) shorter = shorter.substr(5);
    if (const std::size_t scheme = shorter.find("://"); scheme != std::string::npos) shorter = shorter.substr(scheme + 3);
    if (shorter != names.back() && !shorter.empty()) names.push_back(shorter);
    // A last part of digits alone ("/dev/pts/3": "3") names nothing.
    const std::size_t slash = shorter.find_last_of('/');
    if (slash != std::string::npos && slash + 1 < shorter.size() &&
        shorter.find_first_not_of("0123456789", slash + 1) != std::string::npos)
        names.push_back(shorter.substr(slash + 1));
    return names;
}

// Most serious first.
constexpr int SEVERITY[] = {EXIT_INTERRUPTED,      EXIT_INTERNAL,        EXIT_DEVICE_FAILED, EXIT_COMM_FAULT,
                            EXIT_LINE_UNRELIABLE,  EXIT_ENDED_EARLY,     EXIT_NO_RESPONSE,   EXIT_PORT_UNAVAILABLE,
                            EXIT_FILE_UNREADABLE,  EXIT_BAD_ARGUMENTS,   EXIT_SUSPECT_LINE};

// The buffer bounds the text, as snprintf cuts off what does not fit. Fixed(12.34, 1) gives
// "12.3". Ended() puts such a text into JSON as a bare number, so the process must keep a numeric
// locale with '.' as decimal point.
std::string Fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

// `text` padded with blanks to `columns` columns on the terminal (a Chinese character takes
// two), on the right or, with `right`, on the left; a longer text stays whole.
std::string Padded(const std::string& text, int columns, bool right = false) {
    const std::string blanks(static_cast<std::size_t>(std::max(columns - DisplayWidth(text), 0)), ' ');
    return right ? blanks + text : text + blanks;
}

// What the device asks for again, for the user: "block 6", or the firmware information.
std::string RepeatedShown(int block) {
    return block > 0 ? i18n::Fill(_("block {0}"), {std::to_string(block)}) : std::string(_("information"));
}

}  // namespace

// Picks the status of the whole run from those of its boards. One board flashed, one without
// response and one with a device failure give EXIT_DEVICE_FAILED, as it stands before
// EXIT_NO_RESPONSE in the list. EXIT_SUSPECT_LINE is last there, so any listed failure outranks
// it. An empty list counts as flashed.
int CombinedStatus(const std::vector<int>& statuses) {
    for (int severe : SEVERITY) {
        if (std::find(statuses.begin(), statuses.end(), severe) != statuses.end()) return severe;
    }
    for (int s : statuses) {
        if (s != EXIT_FLASHED) return s;  // a status outside the list still is a failure
    }
    return EXIT_FLASHED;
}

// The returned text includes its quotation marks; callers join it straight into an object.
std::string JsonString(const std::string& text) { return safe_text::JsonString(text); }

std::string AnnouncedName(const std::string& service, const std::string& host) {
    std::string h = host;
    if (!h.empty() && h.back() == '.') h.pop_back();
    return h.empty() ? service : i18n::Fill(_("{0} on {1}"), {service, h});
}

std::string Counted(long long n, const char* singular, const char* plural) {
    const unsigned long count = n < 0 ? 0UL : static_cast<unsigned long>(n);
    return i18n::Fill(i18n::NText(singular, plural, count), {std::to_string(n)});
}

std::string LineDamageWarning(int reasked, int dropped) {
    return i18n::Fill(_("warning: the line damaged data during this upgrade ({0} for the block just sent, {1} "
                        "dropped). The link's 8-bit checksum can let a damaged block through unnoticed, so the "
                        "board may hold a different image: if the board matters, flash it again on a better "
                        "line (a shorter cable, good connectors, away from motors and power wires)"),
                      {Counted(reasked, "{0} request", "{0} requests"),
                       Counted(dropped, "{0} damaged frame", "{0} damaged frames")});
}

BoardReport::BoardReport(std::FILE* out, OutputMode mode, int width)
    : out_(out), mode_(mode), width_(std::max(width, 20)) {}

// Adds an entry the first time a port is named, so the order of first mention is the order of the
// rows on screen. The caller must hold lock_, and should not keep the reference past another
// Find(), which may add to boards_.
BoardReport::Board& BoardReport::Find(const std::string& port) {
    for (Board& b : boards_) {
        if (b.port == port) return b;
    }
    boards_.push_back(Board{});
    boards_.back().port = port;
    boards_.back().started = Clock::now();
    return boards_.back();
}

// Unlike Find(), adds nothing, so asking for the live line of an unknown port does not create a
// row.
const BoardReport::Board* BoardReport::FindConst(const std::string& port) const {
    for (const Board& b : boards_) {
        if (b.port == port) return &b;
    }
    return nullptr;
}

// The text may hold line breaks, as a result followed by its hint does. The caller holds lock_, so
// lines of different boards do not mix.
void BoardReport::Print(const std::string& line) {
    // Names are shown escaped where a line is put together; this keeps any control character
    // that came another way (an error text of the system's) off the terminal too.
    std::fputs(safe_text::PrintableLines(line).c_str(), out_);
    std::fputc('\n', out_);
    // Output to a pipe is normally buffered in blocks; without the flush a program reading the
    // records would get them late.
    std::fflush(out_);
}

void BoardReport::Emit(const std::string& json) { Print(json); }

void BoardReport::PrintError(const std::string& port, const std::string& text, bool onScreen) {
    // Every line of a text of several (the port's error block) says whose it is.
    const std::string prefix = "brenvik-flash: " + (port.empty() ? std::string() : safe_text::Printable(port) + ": ");
    std::string lines;
    std::size_t start = 0;
    do {
        const std::size_t nl = text.find('\n', start);
        const std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty()) lines += prefix + safe_text::Printable(line) + "\n";
        start = nl == std::string::npos ? text.size() : nl + 1;
    } while (start < text.size());
    if (mode_ == OutputMode::Live && onScreen) {
        // The user watches the live lines: above them, and never over them on their terminal.
        std::vector<std::string> above;
        std::size_t from = 0;
        while (from < lines.size()) {
            const std::size_t nl = lines.find('\n', from);
            above.push_back(lines.substr(from, nl - from));
            from = nl + 1;
        }
        Redraw(true, above);
        if (errorsOnScreen_) return;
    }
    if (!err_) return;
    std::fputs(lines.c_str(), err_);
    std::fflush(err_);
}

// Only JSON output has a start record; its schema and version let a reader check the format before
// the other records arrive.
void BoardReport::RunStarted() {
    std::lock_guard<std::mutex> g(lock_);
    if (mode_ == OutputMode::Json)
        Emit(JsonRecord("run_start", clock_()).Str("schema", JSON_SCHEMA).Str("version", ProgramVersion()).Text());
}

void BoardReport::Dashboard(const std::string& address) {
    const std::string text = i18n::Fill(_("dashboard: {0}"), {address});
    // The log file, which people send along, gets the address without its token.
    if (activityLog_)
        activityLog_->Append("", "brenvik-flash: " + i18n::Fill(_("dashboard: {0}"), {address.substr(0, address.find('?'))}));
    std::lock_guard<std::mutex> g(lock_);
    if (mode_ == OutputMode::Json) Emit(JsonRecord("dashboard", clock_()).Str("address", address).Text());
    if (mode_ == OutputMode::Live) {
        Redraw(true, {"brenvik-flash: " + text});
        if (errorsOnScreen_) return;
    }
    if (!err_) return;
    std::fputs(("brenvik-flash: " + text + "\n").c_str(), err_);
    std::fflush(err_);
}

// An empty port means the error belongs to no single board, and the record then has no "port".
// With toStderr false, neither the error stream nor the activity log gets the text, only the JSON
// output.
void BoardReport::Error(const std::string& port, const std::string& text, int status, bool toStderr) {
    if (activityLog_ && toStderr) activityLog_->Append(port, "brenvik-flash: " + text);
    std::lock_guard<std::mutex> g(lock_);
    if (toStderr) PrintError(port, text);
    if (mode_ != OutputMode::Json) return;
    JsonRecord record("error", clock_());
    if (!port.empty()) record.Str("port", port);
    Emit(record.Str("text", text).Int("status", status).Text());
}

// Goes to the error stream alone. Board calls Log() alongside it, which is what brings the same
// text to the activity log and the JSON output.
void BoardReport::Failure(const std::string& port, const std::string& text) {
    std::lock_guard<std::mutex> g(lock_);
    PrintError(port, text);
}

void BoardReport::RecordsFailed(const std::string& text) {
    if (activityLog_) activityLog_->Append("", "brenvik-flash: " + text);
    std::lock_guard<std::mutex> g(lock_);
    PrintError("", text);
    if (mode_ == OutputMode::Json) Emit(JsonRecord("records_failed", clock_()).Str("text", text).Text());
}

void BoardReport::RecordsWaiting(const std::string& text, long long waiting) {
    if (activityLog_) activityLog_->Append("", "brenvik-flash: " + text);
    std::lock_guard<std::mutex> g(lock_);
    PrintError("", text);
    if (mode_ == OutputMode::Json) {
        JsonRecord record("records_waiting", clock_());
        record.Str("text", text);
        if (waiting >= 0) record.Int("waiting", waiting);
        Emit(record.Text());
    }
}

void BoardReport::RunEnded(int status, const std::vector<BoardResult>& results) {
    std::lock_guard<std::mutex> g(lock_);
    if (mode_ != OutputMode::Json) return;
    std::string boards = "[";
    for (const BoardResult& r : results) {
        if (boards.size() > 1) boards += ",";
        boards += "{\"port\":" + JsonString(r.port);
        if (!r.service.empty()) boards += ",\"service\":" + JsonString(r.service) + ",\"host\":" + JsonString(r.host);
        boards += ",\"outcome\":" + JsonString(r.outcome) + ",\"status\":" + std::to_string(r.status) +
                  ",\"attempts\":" + std::to_string(r.attempts);
        if (!r.recordId.empty()) boards += ",\"record_id\":" + JsonString(r.recordId);
        boards += "}";
    }
    boards += "]";
    Emit(JsonRecord("run_end", clock_()).Int("status", status).Raw("boards", boards).Text());
}

void BoardReport::Started(const std::string& port, const std::string& service, const std::string& host,
                          const std::string& label) {
    const std::string announced = service.empty() ? std::string() : AnnouncedName(service, host);
    const std::string started =
        announced.empty() ? std::string(_("started")) : i18n::Fill(_("started: {0}"), {announced});
    if (activityLog_) activityLog_->Append(port, started);
    std::lock_guard<std::mutex> g(lock_);
    Board& b = Find(port);
    b = Board{};
    b.port = port;
    b.shown = announced.empty() ? port : announced;
    b.service = service;
    b.label = label;
    b.started = Clock::now();
    switch (mode_) {
        case OutputMode::Json: {
            JsonRecord record("started", clock_());
            record.Str("port", port);
            if (!service.empty()) record.Str("service", service).Str("host", host);
            if (!label.empty()) record.Str("slot", label);
            Emit(record.Text());
            break;
        }
        case OutputMode::Lines:
            Print(safe_text::Printable(port) + ": " + safe_text::Printable(started));
            break;
        case OutputMode::Live: Redraw(true); break;
        case OutputMode::Quiet: break;
    }
}

void BoardReport::Note(const std::string& port, const std::string& text) {
    if (activityLog_) activityLog_->Append(port, text);
    std::lock_guard<std::mutex> g(lock_);
    if (mode_ == OutputMode::Lines) Print(safe_text::Printable(port) + ": " + text);
    if (mode_ == OutputMode::Live) Redraw(true, {safe_text::Printable(port) + ": " + text});
}

void BoardReport::Message(const std::string& text) {
    std::lock_guard<std::mutex> g(lock_);
    Say({text});
}

void BoardReport::Say(const std::vector<std::string>& lines) {
    if (mode_ == OutputMode::Live) {
        Redraw(true, lines);
    } else if (mode_ == OutputMode::Lines) {
        for (const std::string& line : lines) Print(line);
    }
}

// Writes to the activity log whatever the output mode is, and shows nothing on the output.
void BoardReport::FileOnly(const std::string& port, const std::string& text) {
    if (activityLog_) activityLog_->Append(port, text);
}

void BoardReport::Log(const std::string& port, const std::string& text) {
    if (activityLog_) activityLog_->Append(port, text);
    std::lock_guard<std::mutex> g(lock_);
    // Called for its side effect: a port first heard of through a log line gets its entry here.
    Find(port);
    switch (mode_) {
        case OutputMode::Json:
            Emit(JsonRecord("log", clock_()).Str("port", port).Str("text", text).Text());
            break;
        case OutputMode::Lines: Print(safe_text::Printable(port) + ": " + safe_text::Printable(text)); break;
        case OutputMode::Live:
        case OutputMode::Quiet: break;  // the live line and the result line say what matters
    }
}

void BoardReport::State(const std::string& port, const std::string& state) {
    std::lock_guard<std::mutex> g(lock_);
    Board& b = Find(port);
    if (b.state == state) {
        if (mode_ != OutputMode::Live) return;
        // The seconds waited for the board's answer count on the live line; a terminal resized
        // gets lines for its new width at the next tick, however quiet the boards are.
        if (state == "requesting" && static_cast<long>(Seconds(Clock::now()) - Seconds(b.waitingSince)) != b.waitedShown)
            Redraw(false);
        else if (widthSource_ && std::max(widthSource_(), 20) != width_)
            Redraw(true);
        return;
    }
    if (state == "requesting") b.waitingSince = Clock::now();
    b.state = state;
    if (mode_ == OutputMode::Live) Redraw(true);
}

void BoardReport::Progress(const std::string& port, int block, int blocks, int sent, std::uint64_t bytes) {
    if (progressObserver_) progressObserver_(port, block, blocks, sent);
    std::lock_guard<std::mutex> g(lock_);
    Board& b = Find(port);
    b.sent = sent;
    b.estimate.Update(sent, Seconds(Clock::now()));
    // Another block went out: the device is no longer asking for the repeated one.
    if (b.inARow > 0 && b.repeated != block) b.inARow = 0;
    b.block = block;
    b.blocks = blocks;
    b.bytes = bytes;
    if (mode_ == OutputMode::Json) {
        Emit(JsonRecord("progress", clock_())
                 .Str("port", port)
                 .Int("block", block)
                 .Int("blocks", blocks)
                 .Int("sent", sent)
                 .Int("bytes", static_cast<std::int64_t>(bytes))
                 .Text());
    } else if (mode_ == OutputMode::Live) {
        Redraw(false);
    }
}

void BoardReport::Repeat(const std::string& port, int block, int repeats, int inARow) {
    std::lock_guard<std::mutex> g(lock_);
    Board& b = Find(port);
    b.repeats = repeats;
    b.repeated = block;
    b.inARow = inARow;
    switch (mode_) {
        case OutputMode::Json:
            // What was asked for again, as a code in every language.
            Emit(JsonRecord("repeat", clock_())
                     .Str("port", port)
                     .Str("what", block > 0 ? "block " + std::to_string(block) : std::string("information"))
                     .Int("repeats", repeats)
                     .Int("in_a_row", inARow)
                     .Text());
            break;
        case OutputMode::Live: Redraw(false); break;
        case OutputMode::Lines:
        case OutputMode::Quiet: break;  // the log line of the repeated block says it already
    }
}

void BoardReport::Dropped(const std::string& port, int dropped) {
    std::lock_guard<std::mutex> g(lock_);
    // A new total, not an increment, so it replaces the stored value.
    Find(port).dropped = dropped;
    if (mode_ == OutputMode::Live) Redraw(false);
}

std::string OutcomeText(const std::string& code) { return i18n::Text(code.c_str()); }

std::string BoardReport::ResultText(const BoardResult& r) {
    std::string line;
    if (r.outcome == HELD_OUTCOME)
        return _("held by another station: another client of its server has the port, not flashed here");
    if (r.status == EXIT_FLASHED || r.status == EXIT_SUSPECT_LINE) {
        line += i18n::Fill(_("flashed {0} ({1} sent) in {2} s"),
                           {Counted(r.blocks, "{0} block", "{0} blocks"),
                            Counted(static_cast<long long>(r.bytes), "{0} byte", "{0} bytes"), Fixed(r.seconds, 1)});
        if (r.LineSuspect()) line += _(", on a line that damaged data");
        if (r.status == EXIT_SUSPECT_LINE)
            line += i18n::Fill(_(" (exit status {0}, --strict-line)"), {std::to_string(r.status)});
    } else {
        line += i18n::Fill(_("FAILED: {0} (exit status {1}) after {2} s"),
                           {OutcomeText(r.outcome), std::to_string(r.status), Fixed(r.seconds, 1)});
    }
    if (r.repeats > 0) line += Counted(r.repeats, ", {0} repeated request", ", {0} repeated requests");
    if (r.dropped > 0) line += Counted(r.dropped, ", {0} dropped frame", ", {0} dropped frames");
    return line;
}

std::string BoardReport::ReasonText(const BoardResult& r) {
    if (r.status == EXIT_FLASHED || r.status == EXIT_SUSPECT_LINE)
        return r.LineSuspect() ? LineDamageWarning(r.reaskedBlocks, r.droppedFrames) : std::string();
    if (r.outcome == HELD_OUTCOME) return ResultText(r);
    std::string reason = r.reason.empty()
                             ? i18n::Fill(_("FAILED: {0} (exit status {1})"), {OutcomeText(r.outcome), std::to_string(r.status)})
                             : r.reason;
    if (r.deviceCode != 0) reason += i18n::Fill(_(" (device failure code {0})"), {std::to_string(r.deviceCode)});
    return reason;
}

// The hint goes on a second, indented line. LineOf() relies on that break to cut the hint off in
// the live display, where a board has just one row.
std::string BoardReport::ResultLine(const BoardResult& r) {
    std::string line = safe_text::Printable(r.port) + ": " + ResultText(r);
    if (r.status != EXIT_FLASHED && !r.hint.empty()) line += "\n  " + safe_text::Printable(r.hint);
    return line;
}

void BoardReport::Ended(const BoardResult& r) {
    const std::string result = ResultLine(r);
    // Who holds a port that was in use, as the window says it: what to close.
    const std::string holder =
        r.openErrorKind == "InUse" && holderOf_ ? holderOf_(r.port) : std::string();
    const std::string heldBy =
        holder.empty() ? std::string() : i18n::Fill(_("held by {0}"), {safe_text::Printable(holder)});
    // The file names the port in a column of its own; the hint is a record of its own.
    if (activityLog_) {
        activityLog_->Append(r.port, ResultText(r));
        if (!heldBy.empty()) activityLog_->Append(r.port, heldBy);
        if (r.status != EXIT_FLASHED && !r.hint.empty()) activityLog_->Append(r.port, r.hint);
    }
    std::lock_guard<std::mutex> g(lock_);
    // Why it failed and what to do, on the error stream whatever the output shows; a success on
    // a line that damaged data, as a warning. On the terminal of the live lines, under the
    // board's result above them.
    std::vector<std::string> why;
    if (r.status == EXIT_FLASHED || r.status == EXIT_SUSPECT_LINE) {
        if (r.LineSuspect()) why.push_back(ReasonText(r));
    } else if (r.outcome == HELD_OUTCOME) {
        if (mode_ != OutputMode::Live || !errorsOnScreen_) PrintError(r.port, ReasonText(r), false);
    } else {
        why.push_back(ReasonText(r));
        if (!heldBy.empty()) why.push_back(heldBy);
        if (!r.hint.empty()) why.push_back(r.hint);
    }
    // With the live lines they follow the result above them; the error stream gets them too
    // when it is not that terminal.
    if (mode_ != OutputMode::Live || !errorsOnScreen_) {
        for (const std::string& line : why) PrintError(r.port, line, false);
    }
    Board& b = Find(r.port);
    b.ended = true;
    b.repeats = r.repeats;
    b.dropped = r.dropped;
    b.result = result;
    switch (mode_) {
        case OutputMode::Json: {
            JsonRecord record("ended", clock_());
            record.Str("port", r.port);
            if (!r.service.empty()) record.Str("service", r.service).Str("host", r.host);
            record.Str("outcome", r.outcome)
                .Int("status", r.status)
                .Raw("seconds", Fixed(r.seconds, 3))
                .Int("bytes", static_cast<std::int64_t>(r.bytes))
                .Int("blocks", r.blocks)
                .Int("repeats", r.repeats)
                .Int("dropped", r.dropped);
            if (r.lineDamageKnown) {
                record.Raw("line_damage", "{\"reasked_blocks\":" + std::to_string(r.reaskedBlocks) +
                                              ",\"dropped_frames\":" + std::to_string(r.droppedFrames) +
                                              ",\"suspect\":" + (r.LineSuspect() ? "true" : "false") + "}");
            }
            if (!r.reason.empty()) record.Str("reason", r.reason);
            if (r.status != EXIT_FLASHED && !r.hint.empty()) record.Str("hint", r.hint);
            if (r.deviceCode != 0) record.Int("device_code", r.deviceCode);
            if (!r.recordId.empty()) record.Str("record_id", r.recordId);
            if (!r.openErrorKind.empty()) {
                record.Raw("open_error", "{\"kind\":" + JsonString(r.openErrorKind) +
                                             ",\"code\":" + std::to_string(r.openErrorCode) +
                                             ",\"text\":" + JsonString(r.openErrorText) + "}");
            }
            Emit(record.Text());
            break;
        }
        case OutputMode::Lines:
        case OutputMode::Quiet: Print(b.result); break;
        case OutputMode::Live: {
            // The board leaves the live lines: its result and why, above them, for good.
            std::vector<std::string> above{(b.label.empty() ? std::string() : "[" + b.label + "] ") +
                                           safe_text::Printable(b.shown.empty() ? r.port : b.shown) + ": " +
                                           ResultText(r)};
            for (const std::string& line : why) above.push_back("  " + safe_text::Printable(line));
            Redraw(true, above);
            break;
        }
    }
}

std::string BoardReport::LineOf(const Board& b) const {
    // Never wider than the terminal: a wrapped line would break the redraw.
    const int columns = width_ - 1;
    if (b.ended) {
        // The result line names the port as given; a shorter name of it when that does not fit.
        const std::string name = safe_text::Printable(b.port);
        std::string result = b.result.substr(0, b.result.find('\n'));
        if (result.rfind(name + ": ", 0) == 0) result = result.substr(name.size() + 2);
        std::vector<std::string> names = ShorterNames(name);
        for (std::string& n : names) n = (b.label.empty() ? std::string() : "[" + b.label + "] ") + n + ":";
        return FitParts({{names}, {{result}}}, {0, 0, 0}, columns);
    }
    enum Part { NAME, STATE, BAR, PERCENT, REPEAT, RATE, LEFT, COUNTS, PARTS };
    std::vector<LinePart> parts(PARTS);
    parts[NAME].forms = ShorterNames(safe_text::Printable(b.shown.empty() ? b.port : b.shown));
    if (!b.service.empty()) parts[NAME].forms.insert(parts[NAME].forms.begin() + 1, safe_text::Printable(b.service));
    // Three forms, whatever the name: the steps below take the name's two shorter ones in turn.
    parts[NAME].forms.resize(3, parts[NAME].forms.back());
    if (!b.label.empty()) {
        // The slot's label in front, the one thing the operator types; it stands for the port
        // when nothing else fits.
        for (std::string& name : parts[NAME].forms) name = "[" + b.label + "] " + name;
        parts[NAME].forms.push_back("[" + b.label + "]");
    }
    if (b.state == "requesting") {
        const long waited = static_cast<long>(Seconds(Clock::now()) - Seconds(b.waitingSince));
        b.waitedShown = waited;
        const std::string s = std::to_string(waited);
        parts[STATE].forms = {i18n::Fill(_("waiting for the board {0} s"), {s}), i18n::Fill(_("waiting {0} s"), {s}),
                              i18n::Fill(_("{0} s"), {s}), ""};
    } else {
        // The state's word is a code (board.cpp's); its text is the user's language's.
        parts[STATE].forms = {_(b.state.c_str()), ""};
    }
    const double fraction = b.blocks > 0 ? static_cast<double>(b.block) / b.blocks : 0.0;
    // A block count past the image's (a confused device) must not overfill the bar.
    const int filled = std::clamp(static_cast<int>(fraction * BAR_WIDTH), 0, BAR_WIDTH);
    std::string bar = "[";
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(BAR_WIDTH - filled), '-');
    bar += ']';
    parts[BAR].forms = {bar, ""};
    char percent[16];
    std::snprintf(percent, sizeof percent, "%d%%", std::clamp(static_cast<int>(fraction * 100), 0, 100));
    parts[PERCENT].forms = {percent};
    if (b.inARow > 1) {
        const std::string what = RepeatedShown(b.repeated);
        const std::string times = std::to_string(b.inARow);
        parts[REPEAT].forms = {i18n::Fill(_("{0} {1}x in a row"), {what, times}),
                               i18n::Fill(_("{0} {1}x"), {what, times}), ""};
    }
    if (const auto e = b.estimate.At(b.blocks, Seconds(Clock::now()))) {
        parts[RATE].forms = {Fixed(e->bytesPerSecond / 1024.0, 1) + " KiB/s", ""};
        parts[LEFT].forms = {i18n::Fill(_("{0} left"), {Duration(e->secondsLeft)}), ""};
    }
    std::string counts;
    if (b.repeats > 0) counts += i18n::Fill(_("repeats {0}"), {std::to_string(b.repeats)});
    if (b.dropped > 0)
        counts += (counts.empty() ? "" : "  ") + i18n::Fill(_("dropped {0}"), {std::to_string(b.dropped)});
    if (!counts.empty()) parts[COUNTS].forms = {counts, ""};
    // What goes first on a narrow terminal: the graphic bar, the rate, the time left, then the
    // port's longer names; a block asked for again and again (a line that loses data) and the
    // percent stay longest.
    const std::vector<int> steps = {BAR, RATE, LEFT, NAME, NAME, COUNTS, STATE, REPEAT, STATE, STATE, NAME, REPEAT};
    return FitParts(parts, steps, columns);
}

std::string BoardReport::LiveLine(const std::string& port) const {
    std::lock_guard<std::mutex> g(lock_);
    const Board* b = FindConst(port);
    return b ? LineOf(*b) : std::string();
}

int BoardReport::LiveRows() const {
    std::lock_guard<std::mutex> g(lock_);
    return drawnRows_;
}

void BoardReport::Redraw(bool force, const std::vector<std::string>& above) {
    const Clock::time_point now = Clock::now();
    if (!force && above.empty() && now - lastDraw_ < REDRAW_EVERY) return;
    lastDraw_ = now;
    if (widthSource_) width_ = std::max(widthSource_(), 20);
    const int rows = rowsSource_ ? rowsSource_() : ROWS_WHEN_UNKNOWN;
    std::string text;
    // Back to the first row of the live lines, and everything from there on erased. No live
    // line was as wide as the terminal, so each took one row. A terminal made narrower since
    // may have rewrapped them into more (some do); moving up over more rows than were drawn
    // would erase lines above them on every terminal that does not, and those lines (results,
    // reasons) must all stay: the rows drawn it is.
    if (drawnRows_ > 0) text += "\033[" + std::to_string(drawnRows_) + "A";
    text += "\r\033[J";
    for (const std::string& line : above) {
        // Continued lines are indented one step further than the line.
        const std::string clean = safe_text::PrintableLines(line);
        const std::string indent(clean.find_first_not_of(' ') == std::string::npos ? 0 : clean.find_first_not_of(' ') + 2, ' ');
        for (const std::string& row : WrapText(clean, width_ - 1, indent)) text += row + "\n";
    }
    std::vector<const Board*> live;
    for (const Board& b : boards_) {
        if (!b.ended) live.push_back(&b);
    }
    // The live lines leave a row of the screen free; boards beyond them are counted.
    const std::size_t room = static_cast<std::size_t>(std::max(rows - 2, 1));
    drawnRows_ = 0;
    for (std::size_t i = 0; i < live.size(); ++i) {
        std::string line;
        const bool last = live.size() > room && i + 1 == room;
        if (last) {
            const auto more = static_cast<long long>(live.size() - i);
            line = FitParts({{{Counted(more, "... {0} more board in progress", "... {0} more boards in progress"),
                               Counted(more, "{0} more", "{0} more")}}},
                            {0}, width_ - 1);
        } else {
            line = LineOf(*live[i]);
        }
        text += line + "\n";
        ++drawnRows_;
        if (last) break;
    }
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
}

void BoardReport::Summary(const std::vector<BoardResult>& results) {
    std::lock_guard<std::mutex> g(lock_);
    if (mode_ == OutputMode::Json || mode_ == OutputMode::Quiet) return;
    if (mode_ == OutputMode::Live && widthSource_) width_ = std::max(widthSource_(), 20);
    // Columns by the terminal's columns, not bytes: the headings may be Chinese. The outcome is
    // its code in every language.
    const std::string heading = _("port");
    int portWidth = DisplayWidth(heading);
    for (const BoardResult& r : results) portWidth = std::max(portWidth, DisplayWidth(safe_text::Printable(r.port)));
    auto row = [&](const std::string& port, const std::string& outcome, const std::string& seconds,
                   const std::string& bytes, const std::string& repeats) {
        return Padded(port, portWidth) + "  " + Padded(outcome, 18) + " " + Padded(seconds, 8, true) + " " +
               Padded(bytes, 10, true) + " " + Padded(repeats, 8, true);
    };
    std::vector<std::string> table;
    table.push_back(row(heading, _("outcome"), _("time s"), _("bytes"), _("repeats")));
    for (const BoardResult& r : results) {
        table.push_back(row(safe_text::Printable(r.port), OutcomeText(r.outcome), Fixed(r.seconds, 1), std::to_string(r.bytes),
                            std::to_string(r.repeats)));
    }
    // A table wider than the terminal would wrap into a jumble: one line per board instead,
    // its port and how it ended, wrapped at word boundaries like every line above the live ones.
    int widest = 0;
    for (const std::string& line : table) widest = std::max(widest, DisplayWidth(line));
    if (mode_ == OutputMode::Live && widest > width_ - 1) {
        table.clear();
        for (const BoardResult& r : results) {
            std::string line = safe_text::Printable(r.port) + ": " + OutcomeText(r.outcome);
            if (r.status != EXIT_FLASHED) line += i18n::Fill(_(" (exit status {0})"), {std::to_string(r.status)});
            table.push_back(line);
        }
    }
    Say(table);
}

}  // namespace cli
