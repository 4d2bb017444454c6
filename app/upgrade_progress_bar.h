// The upgrade's progress bar: its percentage, the blocks sent, and what the upgrade is doing
// now (upgrade::UpgradeStatus decides the words); green after an upgrade that succeeded, red
// after one that failed, at any position. The tooltip adds the image's name.
#pragma once

#include <QProgressBar>
#include <QString>

#include "upgrade_status.h"

namespace app {

// The controller's bar runs over 0 .. blocks + PROGRESS_STEPS_BEFORE_BLOCKS: the steps before
// the first block (the query and the firmware information), then one step per block.
inline constexpr int PROGRESS_STEPS_BEFORE_BLOCKS = upgrade::STATUS_STEPS_BEFORE_BLOCKS;

// How the last upgrade ended, as the bar shows it.
enum class ProgressResult {
    None,       // none ended yet, or one is running: the style's colour
    Succeeded,  // green
    Failed,     // red, the frame too, so it shows at 0 %
};

class UpgradeProgressBar : public QProgressBar {
public:
    explicit UpgradeProgressBar(QWidget* parent = nullptr);

    // Reads the controller's state: the phase, the words and the colour follow.
    void UpdateStatus(const upgrade::StatusSnapshot& snapshot);
    const upgrade::UpgradeStatus& Status() const { return status; }

    void ShowResult(ProgressResult result);
    ProgressResult ShownResult() const { return shownResult; }

    // On once the range is an image's (0 .. blocks + PROGRESS_STEPS_BEFORE_BLOCKS).
    void SetCountsBlocks(bool counts);
    // The chosen image's file name, for the tooltip.
    void SetImageName(const QString& name) { imageName = name; }

    // The device asks again for block `block` (0: the firmware information), `inARow` times in
    // a row now; shown after the blocks until ClearRepeat (a line that loses data shows here
    // long before the upgrade gives up on it).
    void ShowRepeat(int block, int inARow);
    void ClearRepeat();
    int RepeatedBlock() const { return status.RepeatedBlock(); }

    // "42%", and while it counts blocks "42%  (13 / 31)": blocks sent of all blocks; then the
    // phase: "42%  (13 / 31)  正在发送 1.8KB/s 剩余35秒  第14块重复请求5次", "28%  (34 / 128)  升级失败".
    QString text() const override;
    // What the bar shows of text(): all of it when it fits the bar's width on one line, else
    // shortened (window_model::FitBarText); the whole text stays in the tooltip.
    QString ShownText() const;
    // The width the words may take: the style's label rectangle, less a margin on either side.
    int TextWidth() const;
    // The text, then "固件: <name>" once an image is chosen.
    QString ToolTipText() const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    upgrade::UpgradeStatus status;  // UI thread
    QString imageName;              // UI thread
    bool countsBlocks = false;      // UI thread
    ProgressResult shownResult = ProgressResult::None;  // UI thread
};

}  // namespace app
