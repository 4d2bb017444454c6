// brenvik-icon-render: writes the application's icon as hicolor theme PNGs, for installing, or
// as the Windows program's icon file.
// Usage: brenvik-icon-render OUTPUT_DIR SIZE...
//        brenvik-icon-render --ico FILE
// The first form writes OUTPUT_DIR/<SIZE>x<SIZE>/apps/brenvik.png for each SIZE; the second
// writes an .ico with the 39 x 39 picture at 8 bits per pixel (256 colours and a mask) and the
// 16, 24, 32, 48 and 256 pixel pictures at 32 bits (the 256 one as PNG). Both are drawn by the
// same code that draws the window's icon, the same bytes on every run. Run at build time (the
// .ico: by hand, into data/windows/brenvik.ico); not installed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QString>

#include "app_icon.h"
#include "ico_file.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kMinSize = 8;
constexpr int kMaxSize = 1024;

// The sizes of the .ico's 32-bit pictures; the 39 x 39 one comes first, at 8 bits.
constexpr int kIcoSizes[] = {16, 24, 32, 48, 256};
constexpr int kIcoPngSize = 256;

app::ico::Rgba Pixels(int size) {
    const QImage image = app::AppIconImage(size).convertToFormat(QImage::Format_RGBA8888);
    app::ico::Rgba rgba;
    rgba.width = image.width();
    rgba.height = image.height();
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = image.constScanLine(y);
        rgba.pixels.insert(rgba.pixels.end(), row, row + static_cast<std::ptrdiff_t>(image.width()) * 4);
    }
    return rgba;
}

app::ico::Png PngOf(int size) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!app::AppIconImage(size).convertToFormat(QImage::Format_ARGB32).save(&buffer, "PNG"))
        throw std::runtime_error("cannot encode the PNG picture");
    return {size, size, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

int WriteIco(const char* program, const char* path) {
    try {
        std::vector<app::ico::Image> images;
        images.emplace_back(app::ico::Palettise(Pixels(app::APP_ICON_SIZE)));
        for (int size : kIcoSizes) {
            if (size == kIcoPngSize) {
                images.emplace_back(PngOf(size));
            } else {
                images.emplace_back(Pixels(size));
            }
        }
        const std::vector<std::uint8_t> bytes = app::ico::EncodeIco(images);
        QFile file(QString::fromLocal8Bit(path));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) !=
                static_cast<qint64>(bytes.size()) ||
            !file.flush()) {
            std::fprintf(stderr, "%s: cannot write %s\n", program, path);
            return EXIT_FAILURE;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--ico") == 0) return WriteIco(argv[0], argv[2]);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR SIZE...\n       %s --ico FILE\n", argv[0], argv[0]);
        return kExitUsage;
    }
    const QString outputDir = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        char* end = nullptr;
        const long size = std::strtol(argv[i], &end, 10);
        if (end == argv[i] || *end != '\0' || size < kMinSize || size > kMaxSize) {
            std::fprintf(stderr, "%s: not a size from %d to %d: %s\n", argv[0], kMinSize, kMaxSize, argv[i]);
            return kExitUsage;
        }
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(outputDir).arg(size);
        const QString file = dir + QStringLiteral("/brenvik.png");
        if (!QDir().mkpath(dir) || !app::AppIconImage(static_cast<int>(size)).save(file, "PNG")) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(file));
            return EXIT_FAILURE;
        }
    }
    return EXIT_SUCCESS;
}
