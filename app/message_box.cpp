#include "message_box.h"

#include <QGridLayout>
#include <QSpacerItem>

namespace app {

int TitleBarWidth(const QMessageBox& box) {
    const QFontMetrics metrics = box.fontMetrics();
    // The icon, and the close button with two more a window manager may add, each about a
    // line and a half square; margins at both ends.
    const int buttons = 4 * metrics.height() * 3 / 2;
    return metrics.horizontalAdvance(box.windowTitle()) + buttons + 2 * metrics.averageCharWidth();
}

void FitTitle(QMessageBox& box) {
    // A spacer across the box's grid sets its minimum width (QMessageBox keeps its own size
    // policy, so a minimum width of the box itself does not hold).
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        grid->addItem(new QSpacerItem(TitleBarWidth(box), 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
}

}  // namespace app
