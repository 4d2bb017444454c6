// The application's icon, drawn in code: 39 x 39 pixels.
#pragma once

#include <QIcon>
#include <QImage>

namespace app {

inline constexpr int APP_ICON_SIZE = 39;

// The picture itself: a circuit board with an arrow pointing up, on a rounded blue tile.
QImage AppIconImage();
// The window's big and small icon.
QIcon AppIcon();

}  // namespace app
