// The icon at the sizes it is installed at: the same design as the window's 39 x 39 icon.
#include <QColor>
#include <QImage>
#include <QPointF>

#include <cstdlib>

#include <gtest/gtest.h>

#include "app_icon.h"

namespace {

struct Sample {
    const char* what;
    QPointF at;     // in the design's 39 x 39 coordinates
    QColor colour;  // alpha 0: transparent
};

// Points well inside one area of the picture at every size down to 16 pixels.
const Sample kSamples[] = {
    {"outside the rounded corner", {0.4, 0.4}, QColor(0, 0, 0, 0)},
    {"the arrow's shaft", {19.5, 14.5}, QColor(0xff, 0xb3, 0x1a)},
    {"the chip", {23.5, 26.0}, QColor(0x1b, 0x1f, 0x27)},
    {"the tile, half-way down", {4.5, 19.5}, QColor(0x22, 0x64, 0xb6)},
};

bool Near(QColor a, QColor b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

class IconSize : public ::testing::TestWithParam<int> {};

TEST_P(IconSize, ScalesTheOneDesign) {
    const int size = GetParam();
    const QImage image = app::AppIconImage(size);
    ASSERT_EQ(image.size(), QSize(size, size));
    const qreal scale = static_cast<qreal>(size) / app::APP_ICON_SIZE;
    // Small sizes blend more of the outlines into each pixel.
    const int tolerance = size < 32 ? 48 : 24;
    for (const Sample& s : kSamples) {
        const QPoint pixel(static_cast<int>(s.at.x() * scale), static_cast<int>(s.at.y() * scale));
        const QColor got = QColor::fromRgba(image.pixel(pixel));
        if (s.colour.alpha() == 0) {
            EXPECT_EQ(got.alpha(), 0) << s.what << " at " << size;
        } else {
            EXPECT_TRUE(Near(got, s.colour, tolerance))
                << s.what << " at " << size << ": got " << got.name(QColor::HexArgb).toStdString() << ", want "
                << s.colour.name(QColor::HexArgb).toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Installed, IconSize, ::testing::Values(16, 22, 32, app::APP_ICON_SIZE, 48, 128, 256));

}  // namespace
