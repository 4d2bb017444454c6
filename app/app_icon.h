// The application's icon, drawn in code: a 39 x 39 design, rendered at any size.
#pragma once

#include <QIcon>
#include <QImage>

class QPainter;

namespace app {

// The size the design is drawn at, in pixels; also the size of the window's icon.
inline constexpr int APP_ICON_SIZE = 39;

// Paints the design into the square (0, 0)–(APP_ICON_SIZE, APP_ICON_SIZE) of the painter's
// current coordinate system. data/icons/brenvik.svg is the same picture as a vector file.
void PaintAppIcon(QPainter& painter);
// The picture itself: a circuit board with an arrow pointing up, on a rounded blue tile,
// `size` x `size` pixels (the design scaled when size is not APP_ICON_SIZE).
QImage AppIconImage(int size = APP_ICON_SIZE);
// The window's big and small icon.
QIcon AppIcon();

}  // namespace app
