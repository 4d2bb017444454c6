#include "terminal_view.h"

#include <algorithm>
#include <thread>

#include "activity_log.h"
#include "console.h"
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

void TerminalView::SetProgressPos(int position) {
    progress = position;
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

void TerminalView::Print(const std::string& line) {
    FileOnly(line);
    if (barShown) std::fputs("\r\033[K", out);
    // Names are shown escaped where a line is put together; this keeps any control character
    // that came another way (an error text of the system's) off the terminal too.
    std::fputs(safe_text::PrintableLines(line).c_str(), out);
    std::fputc('\n', out);
    if (barShown) DrawBar();
    std::fflush(out);
}

std::string TerminalView::BarText(int width) const {
    const int total = std::max(progressMax - 2, 0);
    const int done = std::clamp(progress - 2, 0, total);
    const double fraction = total > 0 ? static_cast<double>(done) / total : 0.0;
    char text[160];
    std::snprintf(text, sizeof text, "%d/%d blocks %3d%%", done, total, static_cast<int>(fraction * 100));
    std::string s = text;
    // On a narrow terminal the words come first, and a block asked for again and again before
    // the rate: that is what must show.
    if (width >= kBarWidth + 2 + 40) {
        const auto filled = static_cast<std::size_t>(fraction * kBarWidth);
        std::string bar;
        bar.reserve(kBarWidth + 3 + s.size());
        bar += '[';
        bar.append(filled, '#');
        bar.append(static_cast<std::size_t>(kBarWidth) - filled, '-');
        bar += "] ";
        bar += s;
        s = std::move(bar);
    }
    if (inARow > 1) {
        s += repeatedBlock > 0 ? "  block " + std::to_string(repeatedBlock) : std::string("  information");
        s += " asked " + std::to_string(inARow) + "x in a row";
    }
    if (const auto e = estimate.At(total, Seconds())) {
        std::snprintf(text, sizeof text, "  %.1f KiB/s  %s left", e->bytesPerSecond / 1024.0,
                      Duration(e->secondsLeft).c_str());
        s += text;
    }
    // Never as wide as the terminal: a line that wraps leaves a new line behind at every redraw.
    const std::size_t limit = static_cast<std::size_t>(std::max(width - 1, 1));
    if (s.size() > limit) s.resize(limit);  // ASCII only
    return s;
}

void TerminalView::DrawBar() {
    // The width is asked at every draw: the terminal may have been resized.
    std::fputs("\r\033[K", out);
    std::fputs(BarText(TerminalWidth(out)).c_str(), out);
    std::fflush(out);
    barShown = true;
}

void TerminalView::Finish() {
    if (barShown) {
        std::fputc('\n', out);
        std::fflush(out);
        barShown = false;
    }
}

}  // namespace cli
