// brenvik-icon-render: writes the application's icon as hicolor theme PNGs, for installing.
// Usage: brenvik-icon-render OUTPUT_DIR SIZE...
// Writes OUTPUT_DIR/<SIZE>x<SIZE>/apps/brenvik.png for each SIZE, drawn by the same code that
// draws the window's icon. Run at build time; not installed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QDir>
#include <QImage>
#include <QString>

#include "app_icon.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kMinSize = 8;
constexpr int kMaxSize = 1024;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR SIZE...\n", argv[0]);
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
