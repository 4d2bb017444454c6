// The program's message boxes: at least as wide as their title needs. The window manager draws
// the title (the program's name) in the box's title bar next to its icon and buttons, and a box
// with a short text ("升级成功!") would be so narrow that the title shows as "…".
#pragma once

#include <QMessageBox>

namespace app {

// The width the box's title needs in a title bar: the title in the box's font and room for the
// bar's icon and its buttons.
int TitleBarWidth(const QMessageBox& box);

// Makes `box` at least TitleBarWidth wide; call before exec().
void FitTitle(QMessageBox& box);

}  // namespace app
