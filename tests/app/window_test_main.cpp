// Runs the window tests inside one QApplication, on Qt's offscreen platform unless another
// platform was asked for (the screenshot is taken under Xvfb with QT_QPA_PLATFORM=xcb).
#include <QApplication>
#include <cstdlib>

#include <gtest/gtest.h>

#include "brenvik_app.h"

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    SetUpApplication(application);
    return RUN_ALL_TESTS();
}
