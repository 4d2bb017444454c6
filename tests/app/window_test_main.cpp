// Runs the window tests inside one QApplication, on Qt's offscreen platform unless another
// platform was asked for (the screenshot is taken under Xvfb with QT_QPA_PLATFORM=xcb).
#include <QApplication>
#include <QTemporaryDir>
#include <cstdlib>

#include <gtest/gtest.h>

#include "brenvik_app.h"

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A start-up run here writes the automation activation file under XDG_DATA_HOME: keep it
    // out of the user's own data directory.
    QTemporaryDir dataHome;
    if (dataHome.isValid()) setenv("XDG_DATA_HOME", dataHome.path().toLocal8Bit().constData(), 1);
    // The window remembers the firmware chooser's directory under XDG_CONFIG_HOME: likewise.
    QTemporaryDir configHome;
    if (configHome.isValid()) setenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit().constData(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    SetUpApplication(application);
    return RUN_ALL_TESTS();
}
