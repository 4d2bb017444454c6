/*
 * Takes the program from its command line to its exit status. Main answers help and version from a
 * first, lenient parse, builds the QApplication, parses what the toolkit left over strictly, and
 * hands the options to InitInstance. That starts the simulator, then automation, then runs the
 * dialog, and takes them down in the reverse order, because the dialog's destructor still uses the
 * port and the automation proxies. The automation server sits in a pointer of this source file
 * rather than in the class, so there is one per process.
 */
#include "brenvik_app.h"

#include <QApplication>

#include "i18n.h"
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <cstdio>
#include <exception>

#include "brenvik_dlg.h"
#include "dialog_template.h"
#include "message_box.h"
#include "simulator.h"
#ifdef BRENVIK_HAVE_AUTOMATION
#include <QMessageBox>

#include "automation_server.h"
#include "automation_test_hooks.h"
#endif

#ifndef BRENVIK_VERSION
// brenvik_dlg.cpp has the same fallback for its log and upgrade records; change both together, or
// --version and the records disagree.
#define BRENVIK_VERSION "1.0.0.2"
#endif

namespace {

#ifdef BRENVIK_HAVE_AUTOMATION
// The automation side of the run (class factory or activation file): made by StartAutomation,
// gone with StopAutomation once the window has gone.
std::unique_ptr<automation::CAutomationServer> automationServer;
#endif

// New automation objects belong to the main window.
void AttachAutomation(CBrenvikDlg& dlg) {
#ifdef BRENVIK_HAVE_AUTOMATION
    // Hands over the address of dlg.autoProxy as well: a proxy sets that field, and the dialog's
    // CanExit then hides the window instead of ending it.
    if (automationServer) automationServer->AttachMainWindow(dlg);
#else
    (void)dlg;
#endif
}

}  // namespace

// Defined here, not in the header, because unique_ptr needs the complete sim::Simulator, which the
// header only declares.
CBrenvikApp::CBrenvikApp() = default;

CBrenvikApp::~CBrenvikApp() {
    // Covers the return after a failed StartAutomation, where the simulator already runs. After a
    // normal run InitInstance has stopped it before, so Stop must bear a second call.
    if (simulator) simulator->Stop();
}

StartOptions CBrenvikApp::ParseCommandLine(const std::vector<std::string>& arguments, bool strict) {
    return window_model::ParseStartOptions(arguments, strict);
}

std::string CBrenvikApp::UsageText() {
    // Adjacent literals join into one string, which lets the #ifdef add a paragraph in the middle;
    // the semicolon therefore stands alone after the #endif.
    return "Usage: brenvik [--port PATH]... [--simulate] [--paced] [--no-log-file] [FIRMWARE]\n"
           "Rewrites a flight controller's firmware over a serial line.\n"
           "\n"
           "  FIRMWARE          the firmware file (.selk) to choose at start, as if through\n"
           "                    the \"...\" button; a file dropped on the window is chosen\n"
           "                    the same way\n"
           "  --port PATH       add PATH (a serial device, e.g. /dev/ttyUSB0, or a port on\n"
           "                    another machine, rfc2217://HOST:PORT) to the port list; may\n"
           "                    be given more than once; the last one is selected\n"
           "  --simulate        start a simulated flight controller on a pseudo-terminal\n"
           "                    and list its port first, selected\n"
           "  --paced           answer the flight controller only at the 50 ms timer's\n"
           "                    ticks (without it, each reply is answered as soon as it has\n"
           "                    arrived)\n"
           "  --no-log-file     write no log file (by default every log line and message\n"
           "                    also goes, with a time stamp and the port, to\n"
           "                    $XDG_STATE_HOME/brenvik/brenvik.log, else\n"
           "                    ~/.local/state/brenvik/brenvik.log)\n"
           "  --version         print the version and exit\n"
           "  -h, --help        print this help and exit\n"
           "\n"
           "Every upgrade leaves a record (when, port, image, outcome) next to the log\n"
           "file, in $XDG_STATE_HOME/brenvik/records.sqlite3, else\n"
           "~/.local/state/brenvik/records.sqlite3; BRENVIK_RECORDS in the environment\n"
           "names a line's database that gets them too.\n"
           "\n"
           "  -Automation, -Embedding (also /Automation, /Embedding, any case)\n"
           "                    start as the automation server on the D-Bus session bus,\n"
           "                    name Brenvik.Application (the bus starts it so through the\n"
           "                    activation file that every ordinary start writes)\n"
#ifdef BRENVIK_HAVE_DISCOVERY
           "\n"
           "The port list also shows the ports that boards announce on the network by\n"
           "DNS-SD (rfc2217://ADDRESS:PORT, through the Avahi daemon), by service name and\n"
           "host, after the machine's ports, as they come and go.\n"
#endif
           ;
}

std::string CBrenvikApp::VersionText() { return std::string("brenvik ") + BRENVIK_VERSION + "\n"; }

// Empty without a simulator, which the dialog takes to mean that no port is simulated.
std::string CBrenvikApp::SimulatorPort() const { return simulator ? simulator->TerminalPath() : std::string(); }

void SetUpApplication(QApplication& application) {
    // The core's texts and the system's error texts in the user's language (Qt has set the locale).
    i18n::Init();
    // Message boxes take their title from this name, so it has to be set before the first one
    // opens.
    QApplication::setApplicationName(QStringLiteral("brenvik"));
    QApplication::setApplicationVersion(QStringLiteral(BRENVIK_VERSION));
    // The installed desktop entry (data/), so that the desktop shows its name and icon for the window.
    QGuiApplication::setDesktopFileName(QStringLiteral("example.brenvik.Brenvik"));
    // The window ends the program, not the last window closing: a window hidden while an
    // automation client holds it must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    // Boxes and the file dialog use the dialog's font, so Chinese texts render alike.
    QApplication::setFont(app::DialogFont());
    InstallQtTranslation(application, QLocale::system());
}

bool InstallQtTranslation(QCoreApplication& application, const QLocale& locale) {
    static const QString translatorName = QStringLiteral("brenvik-qt-translation");
    // The earlier translator goes before the language is checked, so a call for zh_CN followed by
    // one for en_US ends with Qt's English texts and returns false.
    if (auto* previous = application.findChild<QTranslator*>(translatorName, Qt::FindDirectChildrenOnly)) {
        QCoreApplication::removeTranslator(previous);
        delete previous;
    }
    if (locale.language() != QLocale::Chinese) return false;
    // Owned twice for the moment: if loading or installing fails, the unique_ptr deletes the
    // translator, and a deleted QObject takes itself off its parent's list of children.
    auto translator = std::make_unique<QTranslator>(&application);
    translator->setObjectName(translatorName);
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator.get()))
        return false;
    translator.release();  // the application owns it
    return true;
}

int CBrenvikApp::InitInstance(const StartOptions& options) {
    if (options.simulate) {
        try {
            // The member is set before Start runs, so a throw leaves a simulator that never
            // started; the handler drops it to keep the destructor from calling Stop on it.
            simulator = std::make_unique<sim::Simulator>();
            simulator->Start();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "brenvik: cannot start the simulated flight controller: %s\n", e.what());
            simulator.reset();
            return EXIT_START_FAILED;
        }
    }

    if (!StartAutomation(options)) return EXIT_START_FAILED;

    DlgOptions dlgOptions;
    dlgOptions.extraPorts = options.ports;
    // Needs the simulator running already, hence its place at the top of this method.
    dlgOptions.simulatorPort = SimulatorPort();
    dlgOptions.browseNetwork = true;
    dlgOptions.paced = options.paced;
    // A relative name is resolved against the current directory now: "a.selk" started in /tmp
    // becomes "/tmp/a.selk". With no file the option is left alone, and the dialog loads nothing
    // when it is empty.
    if (!options.firmwareFile.empty())
        dlgOptions.firmwareFile = QFile::encodeName(QFileInfo(QFile::decodeName(options.firmwareFile.c_str()))
                                                        .absoluteFilePath())
                                      .toStdString();
    // An empty path makes the dialog create no ActivityLog at all.
    if (options.noLogFile) dlgOptions.logFile.clear();
    {
        CBrenvikDlg dlg(dlgOptions);
        // Set only after construction, so MainWindow() is still null while the constructor fills
        // the port list, which may open a message box.
        mainWindow = &dlg;
        AttachAutomation(dlg);
        // The dialog's result is dropped: once the window has run, the exit status is EXIT_OK,
        // even after a failed upgrade.
        dlg.DoModal();
        mainWindow = nullptr;
    }
    StopAutomation();
    if (simulator) simulator->Stop();
    return EXIT_OK;
}

bool CBrenvikApp::StartAutomation(const StartOptions& options) {
#ifdef BRENVIK_HAVE_AUTOMATION
    // The server reads the same switches from the application's arguments.
    (void)options;
    automation::InstallTestHooks();
    automationServer = std::make_unique<automation::CAutomationServer>();
    // Only a missing session bus on an automation start ends the program. A refused name or an
    // unwritten activation file counts as success here, and the window opens regardless.
    if (automationServer->Start() == automation::AutomationStart::NoBusForAutomation) {
        automationServer.reset();
        QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(),
                        automation::CAutomationServer::InitFailedText(), QMessageBox::Ok);
        app::FitTitle(box);
        box.exec();
        return false;
    }
    return true;
#else
    // Without the automation server every start is an ordinary one: the window runs alone.
    (void)options;
    return true;
#endif
}

void CBrenvikApp::StopAutomation() {
#ifdef BRENVIK_HAVE_AUTOMATION
    // Does nothing when the pointer is already null.
    automationServer.reset();
#endif
}

int CBrenvikApp::Main(int argc, char** argv) {
    // With argc 0 both ends of the range are argv, so the list is empty instead of starting past
    // the end.
    std::vector<std::string> raw(argv + (argc > 0 ? 1 : 0), argv + argc);
    // --help and --version need no display: answer them before the toolkit starts.
    const StartOptions early = ParseCommandLine(raw, false);
    // Checked before the version, so help wins when both are given.
    if (early.showHelp) {
        std::fputs(UsageText().c_str(), stdout);
        return EXIT_OK;
    }
    if (early.showVersion) {
        std::fputs(VersionText().c_str(), stdout);
        return EXIT_OK;
    }

    QApplication application(argc, argv);
    SetUpApplication(application);

    std::vector<std::string> rest;
    const QStringList arguments = QApplication::arguments();  // the toolkit's options taken out
    // Starts at 1 to skip the program's name: "brenvik -style fusion --paced" leaves just
    // "--paced".
    for (int i = 1; i < arguments.size(); ++i) rest.push_back(arguments[i].toLocal8Bit().toStdString());
    const StartOptions options = ParseCommandLine(rest, true);
    // An option that neither the toolkit nor the program knows ends here with status 2, before the
    // simulator, automation or window exists.
    if (!options.error.empty()) {
        std::fprintf(stderr, "brenvik: %s\n%s", options.error.c_str(), UsageText().c_str());
        return EXIT_USAGE;
    }

    // Declared after the QApplication and so destroyed before it: the simulator is stopped while
    // the application object still exists.
    CBrenvikApp app;
    return app.InitInstance(options);
}
