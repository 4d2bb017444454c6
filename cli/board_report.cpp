#include "board_report.h"

#include <algorithm>
#include <cmath>

#include "activity_log.h"
#include "exit_status.h"
#include "json_record.h"
#include "safe_text.h"
#include "terminal_view.h"

namespace cli {

namespace {

constexpr auto REDRAW_EVERY = std::chrono::milliseconds(100);
constexpr int BAR_WIDTH = 20;

// Most serious first.
constexpr int SEVERITY[] = {EXIT_INTERRUPTED,      EXIT_INTERNAL,        EXIT_DEVICE_FAILED, EXIT_COMM_FAULT,
                            EXIT_LINE_UNRELIABLE,  EXIT_ENDED_EARLY,     EXIT_NO_RESPONSE,   EXIT_PORT_UNAVAILABLE,
                            EXIT_FILE_UNREADABLE,  EXIT_BAD_ARGUMENTS,   EXIT_SUSPECT_LINE};

std::string Fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

}  // namespace

int CombinedStatus(const std::vector<int>& statuses) {
    for (int severe : SEVERITY) {
        if (std::find(statuses.begin(), statuses.end(), severe) != statuses.end()) return severe;
    }
    for (int s : statuses) {
        if (s != EXIT_FLASHED) return s;  // a status outside the list still is a failure
    }
    return EXIT_FLASHED;
}

std::string JsonString(const std::string& text) { return safe_text::JsonString(text); }

std::string AnnouncedName(const std::string& service, const std::string& host) {
    std::string h = host;
    if (!h.empty() && h.back() == '.') h.pop_back();
    return h.empty() ? service : service + " on " + h;
}

std::string Counted(long long n, const std::string& noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string LineDamageWarning(int reasked, int dropped) {
    return "warning: the line damaged data during this upgrade (" + Counted(reasked, "request") +
           " for the block just sent, " + Counted(dropped, "damaged frame") +
           " dropped). The link's 8-bit checksum can let a damaged block through "
           "unnoticed, so the board may hold a different image: if the board matters, flash it "
           "again on a better line (a shorter cable, good connectors, away from motors and power "
           "wires)";
}

BoardReport::BoardReport(std::FILE* out, OutputMode mode, int width)
    : out_(out), mode_(mode), width_(std::max(width, 20)) {}

BoardReport::Board& BoardReport::Find(const std::string& port) {
    for (Board& b : boards_) {
        if (b.port == port) return b;
    }
    boards_.push_back(Board{});
    boards_.back().port = port;
    boards_.back().started = Clock::now();
    return boards_.back();
}

const BoardReport::Board* BoardReport::FindConst(const std::string& port) const {
    for (const Board& b : boards_) {
        if (b.port == port) return &b;
    }
    return nullptr;
}

void BoardReport::Print(const std::string& line) {
    // Names are shown escaped where a line is put together; this keeps any control character
    // that came another way (an error text of the system's) off the terminal too.
    std::fputs(safe_text::PrintableLines(line).c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void BoardReport::Emit(const std::string& json) { Print(json); }

void BoardReport::PrintError(const std::string& port, const std::string& text) {
    if (!err_) return;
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
    std::fputs(lines.c_str(), err_);
    std::fflush(err_);
}

void BoardReport::RunStarted() {
    std::lock_guard<std::mutex> g(lock_);
    if (mode_ == OutputMode::Json)
        Emit(JsonRecord("run_start", clock_()).Str("schema", JSON_SCHEMA).Str("version", ProgramVersion()).Text());
}

void BoardReport::Error(const std::string& port, const std::string& text, int status, bool toStderr) {
    if (activityLog_ && toStderr) activityLog_->Append(port, "brenvik-flash: " + text);
    std::lock_guard<std::mutex> g(lock_);
    if (toStderr) PrintError(port, text);
    if (mode_ != OutputMode::Json) return;
    JsonRecord record("error", clock_());
    if (!port.empty()) record.Str("port", port);
    Emit(record.Str("text", text).Int("status", status).Text());
}

void BoardReport::Failure(const std::string& port, const std::string& text) {
    std::lock_guard<std::mutex> g(lock_);
    PrintError(port, text);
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
                  ",\"attempts\":" + std::to_string(r.attempts) + "}";
    }
    boards += "]";
    Emit(JsonRecord("run_end", clock_()).Int("status", status).Raw("boards", boards).Text());
}

void BoardReport::Started(const std::string& port, const std::string& service, const std::string& host,
                          const std::string& label) {
    const std::string announced = service.empty() ? std::string() : AnnouncedName(service, host);
    if (activityLog_) activityLog_->Append(port, announced.empty() ? "started" : "started: " + announced);
    std::lock_guard<std::mutex> g(lock_);
    Board& b = Find(port);
    b = Board{};
    b.port = port;
    b.shown = announced.empty() ? port : announced;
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
            Print(safe_text::Printable(port) + ": started" +
                  (announced.empty() ? std::string() : ": " + safe_text::Printable(announced)));
            break;
        case OutputMode::Live: Redraw(true); break;
        case OutputMode::Quiet: break;
    }
}

void BoardReport::Note(const std::string& port, const std::string& text) {
    if (activityLog_) activityLog_->Append(port, text);
    std::lock_guard<std::mutex> g(lock_);
    if (mode_ == OutputMode::Lines) Print(safe_text::Printable(port) + ": " + text);
}

void BoardReport::FileOnly(const std::string& port, const std::string& text) {
    if (activityLog_) activityLog_->Append(port, text);
}

void BoardReport::Log(const std::string& port, const std::string& text) {
    if (activityLog_) activityLog_->Append(port, text);
    std::lock_guard<std::mutex> g(lock_);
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
    if (b.state == state) return;
    b.state = state;
    if (mode_ == OutputMode::Live) Redraw(true);
}

void BoardReport::Progress(const std::string& port, int block, int blocks, int sent, std::uint64_t bytes) {
    std::lock_guard<std::mutex> g(lock_);
    Board& b = Find(port);
    b.sent = sent;
    b.estimate.Update(sent, Seconds(Clock::now()));
    // Another block went out: the device is no longer asking for the repeated one.
    if (b.inARow > 0 && b.repeated != "block " + std::to_string(block)) b.inARow = 0;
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

void BoardReport::Repeat(const std::string& port, const std::string& what, int repeats, int inARow) {
    std::lock_guard<std::mutex> g(lock_);
    Board& b = Find(port);
    b.repeats = repeats;
    b.repeated = what;
    b.inARow = inARow;
    switch (mode_) {
        case OutputMode::Json:
            Emit(JsonRecord("repeat", clock_())
                     .Str("port", port)
                     .Str("what", what)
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
    Find(port).dropped = dropped;
    if (mode_ == OutputMode::Live) Redraw(false);
}

std::string BoardReport::ResultText(const BoardResult& r) {
    std::string line;
    if (r.outcome == HELD_OUTCOME) return "held by another station: another client of its server has the port, not flashed here";
    if (r.status == EXIT_FLASHED || r.status == EXIT_SUSPECT_LINE) {
        line += "flashed " + Counted(r.blocks, "block") + " (" + Counted(static_cast<long long>(r.bytes), "byte") + " sent) in " +
                Fixed(r.seconds, 1) + " s";
        if (r.LineSuspect()) line += ", on a line that damaged data";
        if (r.status == EXIT_SUSPECT_LINE) line += " (exit status " + std::to_string(r.status) + ", --strict-line)";
    } else {
        line += "FAILED: " + r.outcome + " (exit status " + std::to_string(r.status) + ") after " +
                Fixed(r.seconds, 1) + " s";
    }
    if (r.repeats > 0) line += ", " + Counted(r.repeats, "repeated request");
    if (r.dropped > 0) line += ", " + Counted(r.dropped, "dropped frame");
    return line;
}

std::string BoardReport::ResultLine(const BoardResult& r) {
    std::string line = safe_text::Printable(r.port) + ": " + ResultText(r);
    if (r.status != EXIT_FLASHED && !r.hint.empty()) line += "\n  " + safe_text::Printable(r.hint);
    return line;
}

void BoardReport::Ended(const BoardResult& r) {
    const std::string result = ResultLine(r);
    // The file names the port in a column of its own; the hint is a record of its own.
    if (activityLog_) {
        activityLog_->Append(r.port, ResultText(r));
        if (r.status != EXIT_FLASHED && !r.hint.empty()) activityLog_->Append(r.port, r.hint);
    }
    std::lock_guard<std::mutex> g(lock_);
    // Why it failed and what to do, on the error stream whatever the output shows; a success on
    // a line that damaged data, as a warning.
    if (r.status == EXIT_FLASHED || r.status == EXIT_SUSPECT_LINE) {
        if (r.LineSuspect()) PrintError(r.port, LineDamageWarning(r.reaskedBlocks, r.droppedFrames));
    } else if (r.outcome == HELD_OUTCOME) {
        PrintError(r.port, ResultText(r));
    } else {
        std::string reason =
            r.reason.empty() ? "FAILED: " + r.outcome + " (exit status " + std::to_string(r.status) + ")" : r.reason;
        if (r.deviceCode != 0) reason += " (device failure code " + std::to_string(r.deviceCode) + ")";
        PrintError(r.port, reason);
        if (!r.hint.empty()) PrintError(r.port, r.hint);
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
        case OutputMode::Live: Redraw(true); break;
    }
}

std::string BoardReport::LineOf(const Board& b) const {
    std::string line;
    if (b.ended) {
        line = (b.label.empty() ? std::string() : "[" + b.label + "] ") + b.result.substr(0, b.result.find('\n'));
    } else {
        const double fraction = b.blocks > 0 ? static_cast<double>(b.block) / b.blocks : 0.0;
        // A block count past the image's (a confused device) must not overfill the bar.
        const int filled = std::clamp(static_cast<int>(fraction * BAR_WIDTH), 0, BAR_WIDTH);
        std::string bar = "[";
        bar.append(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(BAR_WIDTH - filled), '-');
        bar += ']';
        char percent[16];
        std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
        line = safe_text::Printable(b.shown.empty() ? b.port : b.shown) + "  " + b.state + "  " + bar + " " + percent;
        if (!b.label.empty()) line = "[" + b.label + "] " + line;
        // Before the rate: on a narrow terminal a line that loses data is what must show.
        if (b.inARow > 1) line += "  " + b.repeated + " " + std::to_string(b.inARow) + "x in a row";
        if (const auto e = b.estimate.At(b.blocks, Seconds(Clock::now()))) {
            line += "  " + Fixed(e->bytesPerSecond / 1024.0, 1) + " KiB/s  " + Duration(e->secondsLeft) + " left";
        }
        if (b.repeats > 0) line += "  repeats " + std::to_string(b.repeats);
        if (b.dropped > 0) line += "  dropped " + std::to_string(b.dropped);
    }
    // Never wider than the terminal: a wrapped line would break the redraw.
    const std::size_t limit = static_cast<std::size_t>(width_ - 1);
    if (line.size() > limit) {
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
        line.resize(cut);
    }
    return line;
}

std::string BoardReport::LiveLine(const std::string& port) const {
    std::lock_guard<std::mutex> g(lock_);
    const Board* b = FindConst(port);
    return b ? LineOf(*b) : std::string();
}

void BoardReport::Redraw(bool force) {
    const Clock::time_point now = Clock::now();
    if (!force && now - lastDraw_ < REDRAW_EVERY) return;
    lastDraw_ = now;
    if (widthSource_) width_ = std::max(widthSource_(), 20);
    std::string text;
    if (drawnLines_ > 0) text += "\r\033[" + std::to_string(drawnLines_) + "A";
    for (const Board& b : boards_) text += "\r\033[K" + LineOf(b) + "\n";
    drawnLines_ = static_cast<int>(boards_.size());
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
}

void BoardReport::Summary(const std::vector<BoardResult>& results) {
    std::lock_guard<std::mutex> g(lock_);
    if (mode_ == OutputMode::Json || mode_ == OutputMode::Quiet) return;
    if (mode_ == OutputMode::Live) Redraw(true);
    std::size_t portWidth = 4;
    for (const BoardResult& r : results) portWidth = std::max(portWidth, safe_text::Printable(r.port).size());
    char row[512];
    std::snprintf(row, sizeof row, "%-*s  %-18s %8s %10s %8s", static_cast<int>(portWidth), "port", "outcome",
                  "time s", "bytes", "repeats");
    Print(row);
    for (const BoardResult& r : results) {
        std::snprintf(row, sizeof row, "%-*s  %-18s %8.1f %10llu %8d", static_cast<int>(portWidth),
                      safe_text::Printable(r.port).c_str(),
                      r.outcome.c_str(), r.seconds, static_cast<unsigned long long>(r.bytes), r.repeats);
        Print(row);
    }
}

}  // namespace cli
