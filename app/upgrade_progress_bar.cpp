#include "upgrade_progress_bar.h"

#include <algorithm>

#include <QColor>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QPainter>
#include <QPalette>
#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <QToolTip>

#include "bar_text.h"

namespace app {

UpgradeProgressBar::UpgradeProgressBar(QWidget* parent) : QProgressBar(parent) { setAlignment(Qt::AlignCenter); }

namespace {

// Dark enough for white words on them, and the red for red words on white: 6.5 : 1 both.
const QColor SUCCEEDED_COLOUR(0x17, 0x6b, 0x2f);
const QColor FAILED_COLOUR(0xb9, 0x1c, 0x1c);
constexpr int FAILED_FRAME_WIDTH = 2;
// Kept free on either side of the words, inside the style's label rectangle: the failure's
// frame is 2 pixels wide, and a glyph's ink may reach a pixel past its advance.
constexpr int TEXT_MARGIN = 4;

}  // namespace

void UpgradeProgressBar::UpdateStatus(const upgrade::StatusSnapshot& snapshot) {
    status.Update(snapshot);
    ShowResult(status.Failed()      ? ProgressResult::Failed
               : status.Succeeded() ? ProgressResult::Succeeded
                                    : ProgressResult::None);
    update();
}

void UpgradeProgressBar::ShowResult(ProgressResult result) {
    if (result == shownResult) return;
    shownResult = result;
    // The filled part is drawn in the palette's highlight colour; None goes back to the style's.
    // After a failure the words are red too, on the part not filled.
    QPalette colours = QPalette();
    if (result == ProgressResult::Succeeded) colours.setColor(QPalette::Highlight, SUCCEEDED_COLOUR);
    if (result == ProgressResult::Failed) {
        colours.setColor(QPalette::Highlight, FAILED_COLOUR);
        colours.setColor(QPalette::Text, FAILED_COLOUR);
        colours.setColor(QPalette::WindowText, FAILED_COLOUR);
    }
    setPalette(colours);
}

void UpgradeProgressBar::SetCountsBlocks(bool counts) {
    countsBlocks = counts;
    update();
}

void UpgradeProgressBar::ShowRepeat(int block, int count) {
    status.ShowRepeat(block, count);
    update();
}

void UpgradeProgressBar::ClearRepeat() {
    if (status.RepeatedBlock() < 0) return;
    status.ClearRepeat();
    update();
}

QString UpgradeProgressBar::text() const {
    return QString::fromStdString(status.BarText(minimum(), maximum(), value(), countsBlocks));
}

int UpgradeProgressBar::TextWidth() const {
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    const QRect label = style()->subElementRect(QStyle::SE_ProgressBarLabel, &option, this);
    return std::max(0, std::min(label.width(), width()) - 2 * TEXT_MARGIN);
}

QString UpgradeProgressBar::ShownText() const {
    const QFontMetrics metrics(font());
    const int available = TextWidth();
    return QString::fromStdString(window_model::FitBarText(text().toStdString(), [&](const std::string& candidate) {
        return metrics.horizontalAdvance(QString::fromStdString(candidate)) <= available;
    }));
}

QString UpgradeProgressBar::ToolTipText() const {
    QString tip = text();
    if (!imageName.isEmpty()) tip += QStringLiteral("\n固件: ") + imageName;
    return tip;
}

bool UpgradeProgressBar::event(QEvent* event) {
    // The tooltip is made when asked for: the text changes with every tick.
    if (event->type() == QEvent::ToolTip) {
        const QString tip = ToolTipText();
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), tip, this);
        return true;
    }
    return QProgressBar::event(event);
}

void UpgradeProgressBar::paintEvent(QPaintEvent*) {
    // As QProgressBar draws itself, with the words that fit on one line.
    {
        QStylePainter stylePainter(this);
        QStyleOptionProgressBar option;
        initStyleOption(&option);
        option.text = ShownText();
        stylePainter.drawControl(QStyle::CE_ProgressBar, option);
    }
    if (shownResult != ProgressResult::Failed) return;
    // A red frame: a failure at 0 % fills nothing.
    QPainter painter(this);
    QPen pen(FAILED_COLOUR);
    pen.setWidth(FAILED_FRAME_WIDTH);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
}

}  // namespace app
