// The upgrade's progress bar: shows its percentage, and the number of blocks sent, as text;
// green after an upgrade that succeeded, red after one that failed.
#pragma once

#include <QProgressBar>
#include <QString>

namespace app {

// The controller's bar runs over 0 .. blocks + PROGRESS_STEPS_BEFORE_BLOCKS: the steps before
// the first block (the query and the firmware information), then one step per block.
inline constexpr int PROGRESS_STEPS_BEFORE_BLOCKS = 2;

// How the last upgrade ended, as the bar shows it.
enum class ProgressResult {
    None,       // none ended yet, or one is running: the style's colour
    Succeeded,  // green
    Failed,     // red
};

class UpgradeProgressBar : public QProgressBar {
public:
    explicit UpgradeProgressBar(QWidget* parent = nullptr);

    void ShowResult(ProgressResult result);
    ProgressResult ShownResult() const { return shownResult; }

    // On once the range is an image's (0 .. blocks + PROGRESS_STEPS_BEFORE_BLOCKS).
    void SetCountsBlocks(bool counts);

    // "42%", and while it counts blocks "42%  (13 / 31)": blocks sent of all blocks.
    QString text() const override;

private:
    bool countsBlocks = false;  // UI thread
    ProgressResult shownResult = ProgressResult::None;  // UI thread
};

}  // namespace app
