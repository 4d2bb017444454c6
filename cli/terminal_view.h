// The controller's view on a terminal: log lines and message texts as lines, and, when the
// output is a terminal, a progress bar with blocks, percent, rate and time left (the seconds
// waited before the board answers, the failure after one) that stays under the lines. On a
// terminal the lines wrap at word boundaries and the bar drops parts until it fits.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "transfer_estimate.h"
#include "upgrade_controller.h"

namespace activity_log {
class ActivityLog;
}

namespace cli {

// A time left as minutes and seconds, "m:ss", rounded to the second.
std::string Duration(double seconds);

class TerminalView : public upgrade::UpgradeView {
public:
    // `interactive`: draw the progress bar (the output is a terminal). Without it every log
    // line is printed, the per-block lines included.
    TerminalView(std::FILE* out, bool interactive) : out(out), interactive(interactive) {}

    // The log file: every line printed goes there too, with `port`, and so do the per-block
    // lines that the progress bar stands for on a terminal. Not owned.
    void SetActivityLog(activity_log::ActivityLog* log, std::string port) {
        activityLog = log;
        logPort = std::move(port);
    }
    // A line for the log file only (nothing when there is none).
    void FileOnly(const std::string& line);

    std::function<void(int periodMs)> onStartTimer;
    std::function<void()> onStopTimer;

    void AppendLog(const std::string& line) override;
    void ShowMessage(const std::string& text) override;
    void EnableButton(upgrade::Button, bool) override {}
    void SetPortButtonText(const std::string&) override {}
    void SetProgressRange(int maximum) override { progressMax = maximum; }
    void SetProgressPos(int position) override;
    void StepProgress() override { SetProgressPos(progress + 1); }
    // On a terminal the bar stands for the per-block lines; elsewhere they are printed.
    void ShowBlockSent(int block, int position, const std::string& logLine, int blocksSent) override;
    // The upgrade starts: the bar counts the seconds until the board answers.
    void StartTimer(int periodMs) override;
    void StopTimer() override {
        if (onStopTimer) onStopTimer();
    }
    void Sleep(int milliseconds) override;
    void SetPathText(const std::string&) override {}
    // On a terminal the bar shows the block asked for again and how often in a row, until
    // another block goes out.
    void ShowRepeatedRequest(int block, int inARow) override;

    // Prints a line of the program's own (errors, hints, summaries) above the bar. Names from
    // outside in it should be escaped already (safe_text::Printable); any other control
    // character but a line feed is escaped on the way out. The log file gets it as one record.
    void Note(const std::string& line);
    // The same on the output only, for a line the log file gets in another form.
    void NoteOnScreen(const std::string& line);
    // A tick of the upgrade's timer: while the board has not answered, the bar's seconds move on.
    void Tick();
    // The upgrade ended: the bar says how (`text`: "flashed", "FAILED: device failure", in the
    // user's language) in place of a rate and a time left; `shortText` when that does not fit
    // ("FAILED").
    void ShowOutcome(const std::string& text, const std::string& shortText);
    // Removes the bar, leaving its last state as a line.
    void Finish();
    // Takes the bar off the screen, leaving nothing of it (a run that ends before its upgrade).
    void RemoveBar();

    // The bar for a terminal `width` columns wide, shorter than that (tests).
    std::string BarText(int width) const;

    const std::vector<std::string>& Messages() const { return messages; }
    // When the first block of the run went out; nothing before it.
    const std::optional<std::chrono::steady_clock::time_point>& FirstBlockSentAt() const { return firstBlockSent; }

private:
    void Print(const std::string& line, bool toFile = true);
    void DrawBar();
    // Takes the bar off the screen, the cursor at the start of its first row.
    std::string EraseBar() const;
    double Seconds() const;  // since the view was made, on the monotonic clock
    long Waited() const;     // whole seconds since the upgrade started

    std::FILE* out;
    bool interactive;
    activity_log::ActivityLog* activityLog = nullptr;
    std::string logPort;
    int progressMax = 0;
    int progress = 0;
    int repeatedBlock = -1;  // what the device asks for again (0: the information); -1 none
    int inARow = 0;
    bool barShown = false;
    bool waiting = false;    // the upgrade runs and the board has not answered yet
    double waitStarted = 0;
    long waitedShown = -1;
    int drawnWidth = 0;        // the terminal's width when the bar was drawn
    std::string outcome;       // how the upgrade ended, for the bar; empty while it runs
    std::string shortOutcome;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    upgrade::TransferEstimate estimate;  // the rate and the time left, from the new blocks
    std::vector<std::string> messages;
    std::optional<std::chrono::steady_clock::time_point> firstBlockSent;
};

}  // namespace cli
