// Start-up of the program: the command line, the optional simulated flight controller, the
// main window run until it ends.
#pragma once

#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "start_options.h"

class CBrenvikDlg;
class QApplication;
class QCoreApplication;
class QLocale;

namespace sim {
class Simulator;
}

// The command line, shared with the Win32 window.
using window_model::StartOptions;

class CBrenvikApp {
public:
    CBrenvikApp();
    ~CBrenvikApp();
    CBrenvikApp(const CBrenvikApp&) = delete;
    CBrenvikApp& operator=(const CBrenvikApp&) = delete;

    // Reads the arguments after the program's name. Strict: an unknown option is an error.
    // Not strict: unknown options are passed over (they may be the toolkit's own, before the
    // toolkit has taken them out).
    static StartOptions ParseCommandLine(const std::vector<std::string>& arguments, bool strict);
    static std::string UsageText();
    static std::string VersionText();

    // The whole program: answers --help and --version without a display, then makes the
    // application object and runs the main window. Returns the process's exit status.
    static int Main(int argc, char** argv);

    // Sets the toolkit up for the window (name, version, font) and runs the main window until
    // it ends. `options` comes from ParseCommandLine.
    int InitInstance(const StartOptions& options);

    // The window while it runs, else null.
    CBrenvikDlg* MainWindow() const { return mainWindow; }
    // The simulated flight controller's port, when --simulate started one.
    std::string SimulatorPort() const;

    // Process exit statuses.
    static constexpr int EXIT_OK = 0;
    static constexpr int EXIT_START_FAILED = 1;
    static constexpr int EXIT_USAGE = 2;

private:
    // The automation server's part of the start, the one place for the start switches:
    // registers the server when the program was started for automation, or its activation
    // entry on an ordinary start. An ordinary start without the server runs the window alone.
    bool StartAutomation(const StartOptions& options);
    void StopAutomation();

    std::unique_ptr<sim::Simulator> simulator;
    CBrenvikDlg* mainWindow = nullptr;
};

// Applies the program's name, version and the dialog font to the application object, and
// Qt's own translation for the system's language (InstallQtTranslation).
void SetUpApplication(QApplication& application);
// Makes Qt's standard texts (message box buttons, the file dialog) speak Chinese, as the window
// does, when `locale` is Chinese: installs Qt's translation of them for that locale from Qt's
// translations directory (Debian: qt6-translations-l10n). Any other language, or no
// translation installed, leaves Qt's English texts. True when a translation was installed; a
// call replaces the translation of the call before.
bool InstallQtTranslation(QCoreApplication& application, const QLocale& locale);
