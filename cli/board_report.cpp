#include "board_report.h"

#include <algorithm>
#include <cmath>

#include "activity_log.h"
#include "exit_status.h"
#include "safe_text.h"

namespace cli {

namespace {

constexpr auto REDRAW_EVERY = std::chrono::milliseconds(100);
constexpr int BAR_WIDTH = 20;

// Most serious first.
constexpr int SEVERITY[] = {EXIT_INTERRUPTED,     EXIT_INTERNAL,    EXIT_DEVICE_FAILED,
                            EXIT_COMM_FAULT,      EXIT_LINE_UNRELIABLE, EXIT_NO_RESPONSE,
                            EXIT_PORT_UNAVAILABLE, EXIT_FILE_UNREADABLE, EXIT_BAD_ARGUMENTS};

std::string Duration(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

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

void BoardReport::Started(const std::string& port) {
    if (activityLog_) activityLog_->Append(port, "started");
    std::lock_guard<std::mutex> g(lock_);
    Board& b = Find(port);
    b = Board{};
    b.port = port;
    b.started = Clock::now();
    switch (mode_) {
        case OutputMode::Json: Emit("{\"event\":\"started\",\"port\":" + JsonString(port) + "}"); break;
        case OutputMode::Lines: Print(safe_text::Printable(port) + ": started"); break;
        case OutputMode::Live: Redraw(true); break;
        case OutputMode::Quiet: break;
    }
}

void BoardReport::Log(const std::string& port, const std::string& text) {
    if (activityLog_) activityLog_->Append(port, text);
    std::lock_guard<std::mutex> g(lock_);
    Find(port);
    switch (mode_) {
        case OutputMode::Json:
            Emit("{\"event\":\"log\",\"port\":" + JsonString(port) + ",\"text\":" + JsonString(text) + "}");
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

void BoardReport::Progress(const std::string& port, int block, int blocks, std::uint64_t bytes) {
    std::lock_guard<std::mutex> g(lock_);
    Board& b = Find(port);
    if (!b.timing) {
        b.timing = true;
        b.firstBlock = Clock::now();
    }
    // Another block went out: the device is no longer asking for the repeated one.
    if (b.inARow > 0 && b.repeated != "block " + std::to_string(block)) b.inARow = 0;
    b.block = block;
    b.blocks = blocks;
    b.bytes = bytes;
    if (mode_ == OutputMode::Json) {
        Emit("{\"event\":\"progress\",\"port\":" + JsonString(port) + ",\"block\":" + std::to_string(block) +
             ",\"blocks\":" + std::to_string(blocks) + ",\"bytes\":" + std::to_string(bytes) + "}");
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
            Emit("{\"event\":\"repeat\",\"port\":" + JsonString(port) + ",\"what\":" + JsonString(what) +
                 ",\"repeats\":" + std::to_string(repeats) + ",\"in_a_row\":" + std::to_string(inARow) + "}");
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
    if (r.status == EXIT_FLASHED) {
        line += "flashed " + std::to_string(r.blocks) + " blocks (" + std::to_string(r.bytes) + " bytes sent) in " +
                Fixed(r.seconds, 1) + " s";
    } else {
        line += "FAILED: " + r.outcome + " (exit status " + std::to_string(r.status) + ") after " +
                Fixed(r.seconds, 1) + " s";
    }
    if (r.repeats > 0) line += ", " + std::to_string(r.repeats) + " repeated requests";
    if (r.dropped > 0) line += ", " + std::to_string(r.dropped) + " dropped frames";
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
    Board& b = Find(r.port);
    b.ended = true;
    b.repeats = r.repeats;
    b.dropped = r.dropped;
    b.result = result;
    switch (mode_) {
        case OutputMode::Json:
            Emit("{\"event\":\"ended\",\"port\":" + JsonString(r.port) + ",\"outcome\":" + JsonString(r.outcome) +
                 ",\"status\":" + std::to_string(r.status) + ",\"seconds\":" + Fixed(r.seconds, 3) +
                 ",\"bytes\":" + std::to_string(r.bytes) + ",\"blocks\":" + std::to_string(r.blocks) +
                 ",\"repeats\":" + std::to_string(r.repeats) + ",\"dropped\":" + std::to_string(r.dropped) + "}");
            break;
        case OutputMode::Lines:
        case OutputMode::Quiet: Print(b.result); break;
        case OutputMode::Live: Redraw(true); break;
    }
}

std::string BoardReport::LineOf(const Board& b) const {
    std::string line;
    if (b.ended) {
        line = b.result.substr(0, b.result.find('\n'));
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
        line = safe_text::Printable(b.port) + "  " + b.state + "  " + bar + " " + percent;
        // Before the rate: on a narrow terminal a line that loses data is what must show.
        if (b.inARow > 1) line += "  " + b.repeated + " " + std::to_string(b.inARow) + "x in a row";
        if (b.timing && b.block > 1) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - b.firstBlock).count();
            const double rate = elapsed > 0 ? (b.block - 1) * 512.0 / elapsed : 0.0;
            if (rate > 0) {
                line += "  " + Fixed(rate / 1024.0, 1) + " KiB/s  " + Duration((b.blocks - b.block) * 512.0 / rate) +
                        " left";
            }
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
