#include "upgrade_progress_bar.h"

#include <algorithm>

#include <QColor>
#include <QPalette>

namespace app {

UpgradeProgressBar::UpgradeProgressBar(QWidget* parent) : QProgressBar(parent) { setAlignment(Qt::AlignCenter); }

namespace {

const QColor SUCCEEDED_COLOUR(0x2e, 0xa0, 0x43);
const QColor FAILED_COLOUR(0xcf, 0x22, 0x2e);

}  // namespace

void UpgradeProgressBar::ShowResult(ProgressResult result) {
    if (result == shownResult) return;
    shownResult = result;
    // The filled part is drawn in the palette's highlight colour; None goes back to the style's.
    QPalette colours = QPalette();
    if (result == ProgressResult::Succeeded) colours.setColor(QPalette::Highlight, SUCCEEDED_COLOUR);
    if (result == ProgressResult::Failed) colours.setColor(QPalette::Highlight, FAILED_COLOUR);
    setPalette(colours);
}

void UpgradeProgressBar::SetCountsBlocks(bool counts) {
    countsBlocks = counts;
    update();
}

void UpgradeProgressBar::ShowRepeat(int block, int count) {
    repeatedBlock = block;
    inARow = count;
    update();
}

void UpgradeProgressBar::ClearRepeat() {
    if (inARow == 0) return;
    inARow = 0;
    update();
}

QString UpgradeProgressBar::text() const {
    const int span = maximum() - minimum();
    if (span <= 0) return QString();
    const int position = std::clamp(value(), minimum(), maximum()) - minimum();
    const int percent = static_cast<int>(static_cast<long long>(position) * 100 / span);
    const int blocks = maximum() - PROGRESS_STEPS_BEFORE_BLOCKS;
    QString shown;
    if (!countsBlocks || blocks <= 0) {
        shown = QStringLiteral("%1%").arg(percent);
    } else {
        const int sent = std::clamp(value() - PROGRESS_STEPS_BEFORE_BLOCKS, 0, blocks);
        shown = QStringLiteral("%1%  (%2 / %3)").arg(percent).arg(sent).arg(blocks);
    }
    if (inARow > 1) {
        const QString what = repeatedBlock > 0 ? QStringLiteral("第%1块").arg(repeatedBlock) : QStringLiteral("固件信息");
        shown += QStringLiteral("  %1重复请求%2次").arg(what).arg(inARow);
    }
    return shown;
}

}  // namespace app
