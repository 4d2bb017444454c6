// brenvik.exe: the window on Windows. The command line is the Linux window's, less what needs
// Linux (the simulated flight controller on a pseudo-terminal). Automation is a COM local
// server here (automation_win.h) where Linux has the session bus.
#include "brenvik_dlg_win.h"  // first: the core's headers before <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "activity_log.h"
#include "automation_win.h"
#include "dialog_layout.h"
#include "i18n.h"
#include "start_options.h"
#include "text_win.h"

#ifndef BRENVIK_VERSION
#define BRENVIK_VERSION "1.0.0.2"
#endif

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_OLE_FAILED = 1;
constexpr int EXIT_USAGE = 2;

const char* const USAGE_TEXT =
    "Usage: brenvik [--port PORT]... [--paced] [--no-log-file] [FIRMWARE]\n"
    "Rewrites a flight controller's firmware over a serial line.\n"
    "\n"
    "  FIRMWARE          the firmware file (.selk) to choose at start, as if through\n"
    "                    the \"...\" button; a file dropped on the window is chosen\n"
    "                    the same way\n"
    "  --port PORT       add PORT (a serial port, COM7 or \\\\.\\COM12, or a port on\n"
    "                    another machine, rfc2217://HOST:PORT) to the port list,\n"
    "                    after the machine's ports; may be given more than once\n"
    "  --paced           answer the flight controller only at the 50 ms timer's\n"
    "                    ticks (without it, each reply is answered as soon as it has\n"
    "                    arrived)\n"
    "  --no-log-file     write no log file (by default every log line and message\n"
    "                    also goes, with a time stamp and the port, to\n"
    "                    %LOCALAPPDATA%\\brenvik\\brenvik.log)\n"
    "  --version         print the version and exit\n"
    "  -h, --help        print this help and exit\n"
    "\n"
    "Every upgrade leaves a record (when, port, image, outcome) next to the log\n"
    "file, in %LOCALAPPDATA%\\brenvik\\records.jsonl (one line of JSON each);\n"
    "BRENVIK_RECORDS in the environment names a line's database that gets them\n"
    "too.\n"
    "\n"
    "Started with -Embedding or -Automation (as COM starts it for a client of\n"
    "\"Brenvik.Application\"), the window is an automation server and writes no\n"
    "registration; any other start registers the class for this user.\n"
    "The simulated flight controller (--simulate) is available only in the Linux\n"
    "version.\n";

std::string BoxLayout(const std::string& text);

// A program of the window subsystem has no console of its own: --help and --version go to the
// standard output it was given (a redirection, a terminal under Wine), else to the console of
// the program that started it, else into a box.
void Print(const std::string& text) {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        if (::AttachConsole(ATTACH_PARENT_PROCESS))
            out = ::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    DWORD written = 0;
    if (out != nullptr && out != INVALID_HANDLE_VALUE &&
        ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
        return;
    ::MessageBoxW(nullptr, win_app::Wide(BoxLayout(text)).c_str(), win_app::ProgramName().c_str(), MB_OK);
}

// The usage as a box shows it. The text is laid out for a console of 80 columns, which a box
// in a proportional font breaks again at its own width: each option becomes one paragraph
// ("--port PORT: add PORT ..."), and so does each paragraph after the first block; the first
// block (the complaint, the synopsis, the summary) keeps its lines.
std::string BoxLayout(const std::string& text) {
    std::string out;
    std::string paragraph;
    bool firstBlock = true;
    auto end = [&]() {
        if (!paragraph.empty()) out += paragraph + "\n";
        paragraph.clear();
    };
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t stop = text.find('\n', start);
        if (stop == std::string::npos) stop = text.size();
        const std::string line = text.substr(start, stop - start);
        start = stop + 1;
        const std::size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos) {  // a blank line
            end();
            out += "\n";
            firstBlock = false;
        } else if (firstBlock) {
            out += line + "\n";
        } else if (indent == 0 || indent > 2) {  // a paragraph's line, or a description's next line
            paragraph += (paragraph.empty() ? "" : " ") + line.substr(indent);
        } else {  // "  --port PORT       add PORT ...": an option and its description
            end();
            const std::size_t gap = line.find("  ", indent);
            const std::size_t description = gap == std::string::npos ? gap : line.find_first_not_of(' ', gap);
            paragraph = description == std::string::npos
                            ? line.substr(indent)
                            : line.substr(indent, gap - indent) + ": " + line.substr(description);
        }
    }
    end();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A command line that cannot be understood. Started from the desktop, a shortcut or COM, a
// program of the window subsystem has nowhere to print: the usage comes in a box (the title of
// the window's boxes), and the status only once it has been closed. A standard error that was
// handed over (a redirection, a terminal under Wine) gets the same text first.
void ShowUsageError(const std::string& text) {
    HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (error != nullptr && error != INVALID_HANDLE_VALUE)
        ::WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::MessageBoxW(nullptr, win_app::Wide(BoxLayout(text)).c_str(), win_app::ProgramName().c_str(), MB_OK | MB_ICONERROR);
}

// "/x", "/bogus": a switch in the system's own form that the parser would take for a firmware
// file. A path after '/' ("/tmp/fw.selk" under Wine, "/fw.selk" on the current drive) has a
// further separator or a dot and stays a file.
bool IsUnknownSlashSwitch(const std::string& argument) {
    if (argument.size() < 2 || argument[0] != '/') return false;
    if (argument.find_first_of("/\\.:", 1) != std::string::npos) return false;
    return !window_model::IsStartSwitch(argument, "Embedding") && !window_model::IsStartSwitch(argument, "Automation");
}

std::vector<std::string> Arguments() {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(win_app::Utf8(wide[i]));
    ::LocalFree(wide);
    return arguments;
}

std::string AbsolutePath(const std::string& path) {
    const std::wstring wide = win_app::Wide(path);
    const DWORD length = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (length == 0) return path;
    std::wstring full(length, L'\0');
    const DWORD got = ::GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
    if (got == 0 || got >= length) return path;
    full.resize(got);
    return win_app::Utf8(full);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    i18n::Init();  // the core's texts in the user's UI language
    // Unknown switches after '/' are taken out before the parser sees them (the value of a
    // --port stays whatever it is); the parser's own complaint comes first.
    std::vector<std::string> arguments;
    std::string unknownSwitch;
    for (const std::string& argument : Arguments()) {
        const bool portValue = !arguments.empty() && arguments.back() == "--port";
        if (!portValue && IsUnknownSlashSwitch(argument)) {
            if (unknownSwitch.empty()) unknownSwitch = argument;
        } else {
            arguments.push_back(argument);
        }
    }
    window_model::StartOptions options = window_model::ParseStartOptions(arguments, true);
    if (options.error.empty() && !unknownSwitch.empty()) options.error = "unknown argument: " + unknownSwitch;
    if (options.error.empty() && options.simulate)
        options.error = "--simulate needs a pseudo-terminal: it is available only in the Linux version";
    if (options.showHelp) {
        Print(USAGE_TEXT);
        return EXIT_OK;
    }
    if (options.showVersion) {
        Print(std::string("brenvik ") + BRENVIK_VERSION + "\n");
        return EXIT_OK;
    }
    if (!options.error.empty()) {
        ShowUsageError("brenvik: " + options.error + "\n" + USAGE_TEXT);
        return EXIT_USAGE;
    }

    // OLE first: nothing that may need it (the shell's folders) runs before.
    win_app::automation::OleLibrary ole;
    if (!ole.Initialise()) {
        // Only the box (string 100), then the end, without the window.
        const wchar_t* text = nullptr;
        const int length = ::LoadStringW(instance, window_model::IDS_OLE_INIT_FAILED, reinterpret_cast<LPWSTR>(&text), 0);
        const std::wstring shown = length > 0 ? std::wstring(text, static_cast<std::size_t>(length))
                                              : win_app::Wide(window_model::OLE_INIT_FAILED_TEXT);
        ::MessageBoxW(nullptr, shown.c_str(), win_app::ProgramName().c_str(), MB_OK | MB_ICONWARNING);
        return EXIT_OLE_FAILED;
    }
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);

    // Started by automation: the class object is registered (a refusal is not reported: the
    // window runs without it) and nothing is written. Any other start registers the class anew,
    // for this user and, where allowed, for the machine; a hive that cannot be written is
    // passed over in silence.
    const bool byAutomation = options.embedding || options.automation;
    win_app::automation::AutomationServer automation(ole, byAutomation);
    if (byAutomation) {
        automation.RegisterClassObject();
    } else {
        const std::wstring program = win_app::ProgramPath();
        if (!program.empty()) {
            win_app::automation::WriteClassRegistration(HKEY_CURRENT_USER, program);
            win_app::automation::WriteClassRegistration(HKEY_LOCAL_MACHINE, program);
        }
    }

    win_app::DlgOptions dlgOptions;
    dlgOptions.extraPorts = options.ports;
    dlgOptions.paced = options.paced;
    if (!options.noLogFile) dlgOptions.logFile = activity_log::DefaultLogPath();
    dlgOptions.recordStore.remote = records::RemoteFromOptionOrEnvironment("");
    if (!options.firmwareFile.empty()) dlgOptions.firmwareFile = AbsolutePath(options.firmwareFile);
    win_app::CBrenvikDlg dlg(dlgOptions);
    automation.SetMainWindow(&dlg);
    dlg.DoModal(instance);
    // No client reaches the program any more; OLE ends while the server and the window object
    // that its objects point at are still there.
    automation.SetMainWindow(nullptr);
    automation.RevokeClassObject();
    ole.Uninitialise();
    return EXIT_OK;
}
