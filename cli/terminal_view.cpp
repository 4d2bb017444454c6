#include "terminal_view.h"

#include <algorithm>
#include <thread>

#include "activity_log.h"
#include "console.h"
#include "i18n.h"
#include "live_text.h"
#include "safe_text.h"

namespace cli {

namespace {
constexpr int kBarWidth = 30;
}  // namespace

std::string Duration(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

void TerminalView::AppendLog(const std::string& line) { Print(line); }

void TerminalView::ShowRepeatedRequest(int block, int count) {
    repeatedBlock = block;
    inARow = count;
    if (interactive) DrawBar();
}

void TerminalView::ShowBlockSent(int block, int position, const std::string& logLine, int blocksSent) {
    if (block != repeatedBlock) inARow = 0;
    if (!firstBlockSent) firstBlockSent = std::chrono::steady_clock::now();
    estimate.Update(blocksSent, Seconds());
    SetProgressPos(position);
    if (!interactive)
        Print(logLine);
    else
        FileOnly(logLine);
}

void TerminalView::FileOnly(const std::string& line) {
    if (activityLog) activityLog->Append(logPort, line);
}

void TerminalView::ShowMessage(const std::string& text) {
    messages.push_back(text);
    Print(text);
}

void TerminalView::Note(const std::string& line) { Print(line); }

void TerminalView::NoteOnScreen(const std::string& line) { Print(line, false); }

void TerminalView::StartTimer(int periodMs) {
    waiting = true;
    waitStarted = Seconds();
    waitedShown = -1;
    outcome.clear();
    if (onStartTimer) onStartTimer(periodMs);
}

long TerminalView::Waited() const { return static_cast<long>(std::max(0.0, Seconds() - waitStarted)); }

void TerminalView::Tick() {
    if (!interactive || !barShown) return;
    // The seconds until the board answers move on; a terminal resized gets a bar for its new
    // width at the next tick, however quiet the upgrade is.
    if ((waiting && Waited() != waitedShown) || TerminalWidth(out) != drawnWidth) DrawBar();
}

void TerminalView::ShowOutcome(const std::string& text, const std::string& shortText) {
    outcome = text;
    shortOutcome = shortText;
    waiting = false;
    if (interactive && barShown) DrawBar();
}

void TerminalView::SetProgressPos(int position) {
    progress = position;
    if (position >= 1) waiting = false;  // the board answered
    // Before the first block (a new upgrade starts at 0): nothing to count from.
    if (position < 3) {
        estimate.Reset();
        inARow = 0;
    }
    if (interactive) DrawBar();
}

double TerminalView::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void TerminalView::Sleep(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void TerminalView::Print(const std::string& line, bool toFile) {
    if (toFile) FileOnly(line);
    // Names are shown escaped where a line is put together; this keeps any control character
    // that came another way (an error text of the system's) off the terminal too.
    const std::string clean = safe_text::PrintableLines(line);
    if (!interactive) {
        std::fputs(clean.c_str(), out);
        std::fputc('\n', out);
        std::fflush(out);
        return;
    }
    // On a terminal a line wraps at word boundaries, the rows after its first indented.
    const int width = TerminalWidth(out);
    const bool redraw = barShown;
    std::string text = barShown ? EraseBar() : std::string();
    barShown = false;
    const std::size_t lead = clean.find_first_not_of(' ');
    const std::string indent((lead == std::string::npos ? 0 : lead) + 2, ' ');
    for (const std::string& row : WrapText(clean, std::max(width - 1, 1), indent)) text += row + "\n";
    std::fputs(text.c_str(), out);
    if (redraw) DrawBar();
    std::fflush(out);
}

std::string TerminalView::EraseBar() const {
    // The bar never reaches the last column, so it took one row. A terminal made narrower since
    // may have rewrapped it into more (some do); erasing more than its row would take the lines
    // above it away on every terminal that does not: its row it is.
    return "\r\033[K";
}

std::string TerminalView::BarText(int width) const {
    const int total = std::max(progressMax - 2, 0);
    const int done = std::clamp(progress - 2, 0, total);
    const double fraction = total > 0 ? static_cast<double>(done) / total : 0.0;
    enum Part { BAR, BLOCKS, PERCENT, WAIT, REPEAT, RATE, LEFT, OUTCOME, PARTS };
    std::vector<LinePart> parts(PARTS);
    const auto filled = static_cast<std::size_t>(fraction * kBarWidth);
    std::string bar = "[";
    bar.append(filled, '#');
    bar.append(static_cast<std::size_t>(kBarWidth) - filled, '-');
    bar += "]";
    parts[BAR].forms = {bar, ""};
    const std::string count = std::to_string(done) + "/" + std::to_string(total);
    parts[BLOCKS].forms = {i18n::Fill(_("{0}/{1} blocks"), {std::to_string(done), std::to_string(total)}), count, ""};
    parts[PERCENT].forms = {std::to_string(static_cast<int>(fraction * 100)) + "%", ""};
    if (waiting) {
        const std::string s = std::to_string(Waited());
        parts[WAIT].forms = {i18n::Fill(_("waiting for the board {0} s"), {s}), i18n::Fill(_("waiting {0} s"), {s}),
                             i18n::Fill(_("{0} s"), {s})};
    }
    if (inARow > 1) {
        const std::string what = repeatedBlock > 0 ? i18n::Fill(_("block {0}"), {std::to_string(repeatedBlock)})
                                                   : std::string(_("information"));
        const std::string times = std::to_string(inARow);
        parts[REPEAT].forms = {i18n::Fill(_("{0} asked {1}x in a row"), {what, times}),
                               i18n::Fill(_("{0} asked {1}x"), {what, times}), i18n::Fill(_("{0} {1}x"), {what, times}),
                               ""};
    }
    if (!outcome.empty()) {
        // At the end the bar says how it ended; the rate and the time left are of no use then.
        parts[OUTCOME].forms = {outcome, shortOutcome};
    } else if (const auto e = estimate.At(total, Seconds())) {
        char rate[64];
        std::snprintf(rate, sizeof rate, "%.1f KiB/s", e->bytesPerSecond / 1024.0);
        parts[RATE].forms = {rate, ""};
        parts[LEFT].forms = {i18n::Fill(_("{0} left"), {Duration(e->secondsLeft)}), ""};
    }
    // What goes first on a narrow terminal: the graphic bar, the rate, the time left; a block
    // asked for again and again before the rest, and how it ended last of all.
    const std::vector<int> steps = {BAR, RATE, LEFT, REPEAT, BLOCKS, WAIT, REPEAT, WAIT, BLOCKS, PERCENT, REPEAT, OUTCOME};
    // Never as wide as the terminal: a line that wraps leaves a new line behind at every redraw.
    return FitParts(parts, steps, std::max(width - 1, 1));
}

void TerminalView::DrawBar() {
    // The width is asked at every draw: the terminal may have been resized.
    const int width = TerminalWidth(out);
    const std::string text = BarText(width);
    std::fputs(EraseBar().c_str(), out);
    std::fputs(text.c_str(), out);
    std::fflush(out);
    barShown = true;
    drawnWidth = width;
    if (waiting) waitedShown = Waited();
}

void TerminalView::RemoveBar() {
    if (!barShown) return;
    std::fputs(EraseBar().c_str(), out);
    std::fflush(out);
    barShown = false;
}

void TerminalView::Finish() {
    if (barShown) {
        DrawBar();  // as it is now, for the terminal's width now
        std::fputc('\n', out);
        std::fflush(out);
        barShown = false;
    }
}

}  // namespace cli
