/*
 * Draws the icon with vector calls in a fixed 39-unit design space and turns it into an image or
 * an icon. AppIcon takes its pixels from AppIconImage, which scales a painter and lets
 * PaintAppIcon draw, so the picture is defined in one place.
 */
#include "app_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace app {

void PaintAppIcon(QPainter& p) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);

    // Tile.
    QLinearGradient tile(0, 0, 0, APP_ICON_SIZE);
    tile.setColorAt(0.0, QColor(0x2f, 0x7f, 0xd8));
    tile.setColorAt(1.0, QColor(0x15, 0x4a, 0x94));
    p.setPen(QPen(QColor(0x0e, 0x33, 0x66), 1.0));
    p.setBrush(tile);
    // The half-unit inset keeps the 1-wide outline, centred on the path, exactly inside 0 to 39.
    p.drawRoundedRect(QRectF(0.5, 0.5, APP_ICON_SIZE - 1.0, APP_ICON_SIZE - 1.0), 7, 7);

    // The controller board: a dark chip with pins on two sides.
    const QRectF chip(9.5, 19.5, 20, 13);
    p.setPen(QPen(QColor(0xd9, 0xe6, 0xf5), 1.0));
    for (int i = 0; i < 4; ++i) {
        // The pins stand at x = 13, 17.5, 22 and 26.5.
        const qreal x = chip.left() + 3.5 + i * 4.5;
        p.drawLine(QPointF(x, chip.top() - 3), QPointF(x, chip.top()));
        p.drawLine(QPointF(x, chip.bottom()), QPointF(x, chip.bottom() + 3));
    }
    p.setBrush(QColor(0x1b, 0x1f, 0x27));
    p.drawRoundedRect(chip, 2, 2);
    p.setBrush(QColor(0x6f, 0xd0, 0x6f));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(chip.left() + 4, chip.bottom() - 3.5), 1.6, 1.6);

    // The arrow: new firmware going up into the board.
    QPolygonF arrow;
    // Drawn last, since its foot at y = 17.5 overlaps the tips of the upper pins, which start at
    // 16.5.
    arrow << QPointF(19.5, 3.5) << QPointF(27.5, 11.5) << QPointF(22.5, 11.5)
          << QPointF(22.5, 17.5) << QPointF(16.5, 17.5) << QPointF(16.5, 11.5)
          << QPointF(11.5, 11.5);
    p.setPen(QPen(QColor(0x8a, 0x4b, 0x00), 1.0));
    p.setBrush(QColor(0xff, 0xb3, 0x1a));
    p.drawPolygon(arrow);
    p.restore();
}

QImage AppIconImage(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the tile leaves its corners uncovered.
    image.fill(Qt::transparent);
    QPainter p(&image);
    // Size 78 gives a factor of 2.
    p.scale(static_cast<qreal>(size) / APP_ICON_SIZE, static_cast<qreal>(size) / APP_ICON_SIZE);
    PaintAppIcon(p);
    p.end();
    return image;
}

QIcon AppIcon() {
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(AppIconImage()));
    return icon;
}

}  // namespace app
