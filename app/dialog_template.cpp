/*
 * Converts a layout in dialog units to pixels and picks the font whose metrics set the scale.
 * FromFont measures a font, such as DialogFont's, and the Map methods scale by the result; a
 * default-made DialogUnits has zero bases and maps everything to 0.
 */
#include "dialog_template.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QStringList>

namespace app {

namespace {

// Rounds a * b / c to the nearest integer, halves away from zero.
int MulDiv(int a, int b, int c) {
    const long long n = static_cast<long long>(a) * b;
    return static_cast<int>(n >= 0 ? (n + c / 2) / c : -((-n + c / 2) / c));
}

}  // namespace

DialogUnits DialogUnits::FromFont(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    DialogUnits units;
    units.baseX = (letters / 26 + 1) / 2;  // average of the 52 letters, rounded
    units.baseY = metrics.height();
    if (units.baseX < 1) units.baseX = 1;
    if (units.baseY < 1) units.baseY = 1;
    return units;
}

int DialogUnits::MapX(int du) const { return MulDiv(du, baseX, 4); }
int DialogUnits::MapY(int du) const { return MulDiv(du, baseY, 8); }

QRect DialogUnits::MapRect(int x, int y, int cx, int cy) const {
    const int left = MapX(x);
    const int top = MapY(y);
    // Equal widths may differ by a pixel: with baseX 7, one unit at x 1 spans 2 to 4, at x 2 it
    // spans 4 to 5.
    return QRect(left, top, MapX(x + cx) - left, MapY(y + cy) - top);
}

QFont DialogFont() {
    QFont font(QStringLiteral("WenQuanYi Micro Hei"), 9);
    // QFont takes the name of a font that is not installed without complaint, so QFontInfo is
    // asked which family was really matched.
    if (QFontInfo(font).family().contains(QStringLiteral("WenQuanYi"), Qt::CaseInsensitive))
        return font;
    const QStringList chinese = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    for (const QString& family : chinese) {
        if (QFontDatabase::isPrivateFamily(family)) continue;
        return QFont(family, 9);
    }
    QFont fallback;
    fallback.setPointSize(9);
    return fallback;
}

}  // namespace app
