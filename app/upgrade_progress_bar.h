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

    // The device asks again for block `block` (0: the firmware information), `inARow` times in
    // a row now; shown after the blocks until ClearRepeat (a line that loses data shows here
    // long before the upgrade gives up on it).
    void ShowRepeat(int block, int inARow);
    void ClearRepeat();
    int RepeatedBlock() const { return inARow > 1 ? repeatedBlock : -1; }

    // "42%", and while it counts blocks "42%  (13 / 31)": blocks sent of all blocks; while the
    // device asks for the same block again "42%  (13 / 31)  第14块重复请求5次".
    QString text() const override;

private:
    int repeatedBlock = -1;  // UI thread
    int inARow = 0;          // UI thread
    bool countsBlocks = false;  // UI thread
    ProgressResult shownResult = ProgressResult::None;  // UI thread
};

}  // namespace app
