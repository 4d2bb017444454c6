#include "console.h"

#include "exit_status.h"

#ifdef _WIN32
// Before <windows.h>, whose EV_* macros would rename serial_port.h's constants.
#include "event_loop.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <io.h>
#include <shellapi.h>

#include <cwchar>

#include <atomic>
#else
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

// After the system's headers: it defines the macro _().
#include "i18n.h"

#include <string>
#include <vector>

namespace cli {

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    std::vector<std::string> out;
#ifdef _WIN32
    int count = 0;
    if (LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) {
            const int length = static_cast<int>(std::wcslen(wide[i]));
            const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], length, nullptr, 0, nullptr, nullptr);
            std::string text(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
            if (bytes > 0) ::WideCharToMultiByte(CP_UTF8, 0, wide[i], length, text.data(), bytes, nullptr, nullptr);
            out.push_back(text);
        }
        ::LocalFree(wide);
        if (static_cast<int>(out.size()) == argc) return out;
        out.clear();  // not the command line the runtime parsed: keep the runtime's
    }
#endif
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

namespace {
constexpr int DEFAULT_WIDTH = 80;
constexpr int DEFAULT_ROWS = 24;
}  // namespace

#ifdef _WIN32

namespace {

// Read by the console handler's thread.
std::atomic<serial::EventLoop*> g_consoleLoop{nullptr};
// The control event that stopped the run; -1 for none.
std::atomic<long> g_stopType{-1};
// Set when the run is over and the port closed; a close of the console waits for it.
HANDLE g_runEnded = nullptr;
// How long a close of the console waits for the port to be closed before Windows ends us.
constexpr DWORD CLOSE_WAIT_MS = 4000;

BOOL WINAPI OnConsoleControl(DWORD type) {
    serial::EventLoop* loop = g_consoleLoop.load();
    if (loop == nullptr) {
        return FALSE;
    }
    long none = -1;
    g_stopType.compare_exchange_strong(none, static_cast<long>(type));
    loop->quitFromSignal(EXIT_INTERRUPTED);
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this returns: give the run the time to close the port.
        ::WaitForSingleObject(g_runEnded, CLOSE_WAIT_MS);
    }
    return TRUE;
}

}  // namespace

bool IsTerminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

// A process has one console: two outputs that are consoles both are that one.
bool SameTerminal(std::FILE* a, std::FILE* b) { return IsTerminal(a) && IsTerminal(b); }

int TerminalRows(std::FILE* stream) {
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (h != INVALID_HANDLE_VALUE && ::GetConsoleScreenBufferInfo(h, &info)) {
        const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        if (rows > 0) return rows;
    }
    return DEFAULT_ROWS;
}

EchoOff::EchoOff(std::FILE* in, std::FILE* out) {
    if (!IsTerminal(in) || !IsTerminal(out)) return;
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(in)));
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode) || (mode & ENABLE_ECHO_INPUT) == 0) return;
    if (!::SetConsoleMode(h, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) return;
    fd_ = ::_fileno(in);
    saved_ = mode;
    active_ = true;
}

EchoOff::~EchoOff() {
    if (!active_) return;
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
    ::SetConsoleMode(h, static_cast<DWORD>(saved_));
}

int TerminalWidth(std::FILE* stream) {
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (h != INVALID_HANDLE_VALUE && ::GetConsoleScreenBufferInfo(h, &info)) {
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width > 0) return width;
    }
    return DEFAULT_WIDTH;
}

void PrepareConsole() {
    ::SetConsoleOutputCP(CP_UTF8);
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out != INVALID_HANDLE_VALUE && ::GetConsoleMode(out, &mode)) {
        ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

ConsoleStop::ConsoleStop(serial::EventLoop& loop) {
    g_stopType.store(-1);
    g_runEnded = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_consoleLoop.store(&loop);
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

ConsoleStop::~ConsoleStop() {
    g_consoleLoop.store(nullptr);
    if (g_runEnded != nullptr) {
        ::SetEvent(g_runEnded);
    }
    ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    // The event stays: a handler that is running may still wait on it.
}

std::string ConsoleStop::Cause() const {
    switch (g_stopType.load()) {
        case -1: return "";
        // The keys by their names in every language.
        case CTRL_C_EVENT: return "Ctrl-C";
        case CTRL_BREAK_EVENT: return "Ctrl-Break";
        case CTRL_CLOSE_EVENT: return _("console closed");
        default: return _("logoff or shutdown");
    }
}

#else

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

bool SameTerminal(std::FILE* a, std::FILE* b) {
    if (!IsTerminal(a) || !IsTerminal(b)) return false;
    struct stat sa {}, sb {};
    if (::fstat(::fileno(a), &sa) != 0 || ::fstat(::fileno(b), &sb) != 0) return false;
    return sa.st_rdev == sb.st_rdev && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int TerminalRows(std::FILE* stream) {
    winsize ws{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
    return DEFAULT_ROWS;
}

EchoOff::EchoOff(std::FILE* in, std::FILE* out) {
    if (!SameTerminal(in, out)) return;
    auto* before = new termios{};
    if (::tcgetattr(::fileno(in), before) != 0 || (before->c_lflag & ECHO) == 0) {
        delete before;
        return;
    }
    termios quiet = *before;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(::fileno(in), TCSANOW, &quiet) != 0) {
        delete before;
        return;
    }
    fd_ = ::fileno(in);
    termios_ = before;
    active_ = true;
}

EchoOff::~EchoOff() {
    auto* before = static_cast<termios*>(termios_);
    if (active_ && before) ::tcsetattr(fd_, TCSANOW, before);
    delete before;
}

int TerminalWidth(std::FILE* stream) {
    winsize ws{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return DEFAULT_WIDTH;
}

void PrepareConsole() {}

#endif

}  // namespace cli
